// Stand-ins for services of other modules that the child-program runner and
// the command-line helpers call, until those modules exist: install paths,
// the tick clock, host-name expansion, the variadic catalogue-text front end,
// the trace words handed to child programs, the "-debug" words of a command
// line and the product's version line.  Each says which function replaces it.
// Not part of the library's interface.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cmn/nls.h"
#include "cmn/nlsfmt.h"

#ifndef ZELT_ROOT
#define ZELT_ROOT ""
#endif

// Replaced by the install path global cmnPanLBin.
static inline const char* LocalPanLBin(void) {
  static char lbin[1024] = ZELT_ROOT "/opt/zelt/lbin";
  return lbin;
}

// Replaced by the install path global cmnPanConfig.
static inline const char* LocalPanConfig(void) {
  static char config[1024] = ZELT_ROOT "/etc/opt/zelt/server";
  return config;
}

// Replaced by CmnGetTicks: now in 100-ns ticks since 1601-01-01.
static inline int64_t LocalGetTicks(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 10000000 + (int64_t)tv.tv_usec * 10 + 116444736000000000LL;
}

// Call point of the trace options handed to child programs: replaced by
// DbgGetRanges, DbgGetPostfix and DbgGetSelect ("" while not tracing).
static inline void LocalTraceWords(const char** ranges, const char** postfix, const char** select) {
  *ranges = "";
  *postfix = "";
  *select = "";
}

// Replaced by NlsGetMessage, the variadic front end of NlsGetMessageVA: the
// catalogue text of (set, number) formatted with the arguments, in the
// context's message buffer.
template <class... A>
static inline const char* LocalNlsGetMessage(int set, int number, const A&... args) {
  return NlsGetMessageVA(set, number, NlsMakeArgs(args...));
}

// Replaced by CmnExpandHostname: a name with a domain part stays; a bare
// name becomes its canonical form; the result is lower-cased.  NULL for an
// empty name or one that does not resolve.
static inline const char* LocalExpandHostname(const char* name) {
  static char host[256];
  if (name == nullptr || *name == '\0') return nullptr;
  const char* dot = strchr(name, '.');
  if (dot != nullptr && dot[1] != '\0') {
    snprintf(host, sizeof host, "%s", name);
  } else {
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return nullptr;
    const char* canon = name;
    for (struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_canonname != nullptr) {
        canon = a->ai_canonname;
        break;
      }
    }
    snprintf(host, sizeof host, "%s", canon);
    freeaddrinfo(res);
  }
  for (char* p = host; *p != '\0'; p++) *p = (char)tolower((unsigned char)*p);
  return host;
}

// Replaced by UnpackPatchVersion: the product's version line (empty here).
static inline char* LocalUnpackPatchVersion(int size, char* destination) {
  if (size > 0) destination[0] = '\0';
  return destination;
}

// Replaced by DbgFindDebugArgs: the three words after the first "-debug"
// (each "" when missing) into ranges (1023), postfix (255) and select (255).
// 1 when found, else 0.
static inline int LocalFindDebugArgs(char* ranges, char* postfix, char* select, int argc, const char* const* argv) {
  ranges[0] = postfix[0] = select[0] = '\0';
  for (int i = 0; argv != nullptr && i < argc; i++) {
    if (argv[i] == nullptr || strcmp(argv[i], "-debug") != 0) continue;
    char* parts[3] = {ranges, postfix, select};
    const size_t sizes[3] = {1024, 256, 256};
    for (int k = 0; k < 3; k++)
      if (i + 1 + k < argc && argv[i + 1 + k] != nullptr) snprintf(parts[k], sizes[k], "%s", argv[i + 1 + k]);
    return 1;
  }
  return 0;
}
