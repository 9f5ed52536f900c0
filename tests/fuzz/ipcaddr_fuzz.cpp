// Fuzz target for the readers of address texts: the host override list of
// ZELT_HOSTS, the classification and parsing of address literals, and the
// enumeration of an address range.
//
// The input is one text (cut at its first NUL).  It is taken as the value of
// ZELT_HOSTS and loaded into the override table, whose records must then be
// well formed; it is classified and parsed; and its two lines are taken as the
// ends of a range, which must give at most 255 texts that classify as the
// first end does, and as an address and an address pattern (IpcIPIsInRange:
// 0 or 1, and 1 only for an address literal).  A crash, a sanitizer report or
// a broken rule is a finding.
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/report/erh.h"
#include "fuzzcommon.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipchost.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcpeer.h"

// Every stored override: one element, its family's address length, a name.
static void CheckOverrides(IpcInstance* inst) {
  HashPos pos;
  for (int more = hash_begin(&pos, &inst->hostOverrides); more; more = hash_next(&pos)) {
    const struct addrinfo* record = static_cast<const struct addrinfo*>((*pos.link)->value);
    const char* name = static_cast<const char*>((*pos.link)->key);
    if (record == nullptr || record->ai_next != nullptr || record->ai_canonname == nullptr) abort();
    if (strcmp(record->ai_canonname, name) != 0) abort();
    if (IpcGetHostFromEnv(inst, name) != record) abort();
    if (record->ai_family == AF_INET) {
      if (record->ai_addrlen != sizeof(struct sockaddr_in)) abort();
    } else if (record->ai_family == AF_INET6) {
      if (record->ai_addrlen != sizeof(struct sockaddr_in6)) abort();
    } else {
      abort();
    }
    if (record->ai_addr->sa_family != record->ai_family) abort();
  }
}

static void CheckRange(const std::string& text) {
  size_t newline = text.find('\n');
  std::string first = text.substr(0, newline);
  std::string last = newline == std::string::npos ? "" : text.substr(newline + 1);
  // The same two lines as an address and an address pattern.
  int in = IpcIPIsInRange(first.c_str(), last.c_str());
  if (in != 0 && in != 1) abort();
  if (in == 1 && IpcGetAddrType(first.c_str()) != 1 && IpcGetAddrType(first.c_str()) != 2) abort();
  array_t range = IpcGetIPRangeList(first.c_str(), last.c_str());
  if (range.count > 255) abort();
  int type = IpcGetAddrType(first.c_str());
  for (int i = 0; i < range.count; i++) {
    if (IpcGetAddrType(static_cast<const char*>(array_get(&range, i))) != type) abort();
  }
  array_free(&range);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IpcInstance* inst = nullptr;
  if (inst == nullptr) {
    fz::QuietLogs();
    unsetenv("ZELT_HOSTS");
    if (IpcInit(0) != 0) abort();
    inst = IpcPeekInstance();
  }
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  setenv("ZELT_HOSTS", text.c_str(), 1);
  int stored = IpcLoadHostsFromEnv(inst);
  if (stored < 0 || (uint64_t)stored < inst->hostOverrides.count) abort();
  CheckOverrides(inst);
  IpcHostOverridesFree(inst);

  int type = IpcGetAddrType(text.c_str());
  if (type < -1 || type > 2) abort();
  uint32_t groups[8] = {0};
  if (IpcIPToGroups(text.c_str(), groups) == 0 && type != 1 && type != 2) {
    // inet_pton only takes literals, which classify as such.
    abort();
  }
  CheckRange(text);
  fz::Clear();
  return 0;
}
