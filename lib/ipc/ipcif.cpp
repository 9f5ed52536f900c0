// The interface list of the context's instance and the preferred address
// family.  getifaddrs, the SIOCGIFCONF requests and their socket go through
// the system-call table, so tests can fail or answer them.
#include "ipc/ipcif.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcinst.h"
#include "ipc/ipwrap.h"

// Builds the instance's list of up IPv4 and IPv6 addresses, then derives from it which family to
// prefer. IpcGetInterfaceList drives a refresh: the getifaddrs pass empties the list and fills it,
// the SIOCGIFCONF pass appends to that same list when the first one added nothing, and the family
// choice reads the result. Both passes store their records through IpcInterfaceListAdd. The choice
// must come after the listing, which resets the family to 0.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcif.cpp#1 $";

// The SIOCGIFCONF request buffer starts at this size and grows by it.
static const int kIfconfStep = 8192;

IpcInterface* IpcInterfaceListAdd(IpcInstance* inst, const char* name, const struct sockaddr* address,
                                  socklen_t length, uint32_t flags) {
  if (inst == nullptr || address == nullptr) return nullptr;
  IpcInterface record;
  memset(&record, 0, sizeof record);
  snprintf(record.name, sizeof record.name, "%s", name != nullptr ? name : "");
  // Bounds the copy to the storage; a 16-byte IPv4 address leaves the rest zero from the memset.
  size_t copy = length < sizeof record.addr ? length : sizeof record.addr;
  memcpy(&record.addr, address, copy);
  record.addrLen = (uint32_t)length;
  record.flags = flags;
  snprintf(record.addrText, sizeof record.addrText, "%s",
           IpcSockAddrToStr(inst, reinterpret_cast<const struct sockaddr*>(&record.addr), length));
  // Setting the element at index count appends: with two records listed, the new one gets index 2.
  return static_cast<IpcInterface*>(array_set(&inst->ifList, inst->ifList.count, &record));
}

int Ipc_listifs_getifaddrs(IpcInstance* inst) {
  if (inst == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "Ipc_listifs_getifaddrs", 60, "%s", "");
  // Emptied before the system call, so a failed getifaddrs leaves no old records and the fallback
  // starts from an empty list.
  array_free(&inst->ifList);
  array_init(&inst->ifList, ARRAY_OWNED, (int)sizeof(IpcInterface), nullptr);
  inst->preferredFamily = 0;
  int listed = 0;
  struct ifaddrs* list = nullptr;
  if (cmnSys.getifaddrs(&list) == 0) {
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      // getifaddrs may report an interface that has no address, so this comes before any use of
      // ifa_addr.
      if (ifa->ifa_addr == nullptr) {
        DbgPlain(112, "ifa->ifa_addr is NULL");
        continue;
      }
      if ((ifa->ifa_flags & IFF_UP) == 0 || ipw_isinet(ifa->ifa_addr) == 0) continue;
      socklen_t length = (socklen_t)ipw_sockaddrlen(ifa->ifa_addr);
      if (IpcInterfaceListAdd(inst, ifa->ifa_name, ifa->ifa_addr, length, ifa->ifa_flags) != nullptr) listed++;
    }
    freeifaddrs(list);
  } else {
    DbgPlain(30, "[%s] getifaddrs() failed, errno=%d", "Ipc_listifs_getifaddrs", errno);
  }
  // Also reached when getifaddrs succeeded but gave only down or non-IP entries. The fallback's
  // count is dropped, so rc speaks for getifaddrs alone.
  if (listed == 0) Ipc_listifs_SIOCGIFCONF(inst);
  int rc = listed > 0 ? 0 : -1;
  DbgFcnOut(rcsid, __LINE__, "Ipc_listifs_getifaddrs", 60, "(int) %d", rc);
  return rc;
}

// Appends the up interfaces among the `length` bytes of request records.
static int AddIfconfRecords(IpcInstance* inst, int sock, const char* records, int length) {
  int added = 0;
  // Takes whole records only: an answer of 20 bytes, shorter than one ifreq, gives no pass through
  // the loop.
  for (int offset = 0; offset + (int)sizeof(struct ifreq) <= length; offset += (int)sizeof(struct ifreq)) {
    struct ifreq request;
    memcpy(&request, records + offset, sizeof request);
    int family = request.ifr_addr.sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // A name of IFNAMSIZ characters has no terminator in the record; the extra byte supplies one.
    char name[IFNAMSIZ + 1] = "";
    memcpy(name, request.ifr_name, IFNAMSIZ);
    // The flags share a union with the address, so asking through `request` itself would overwrite
    // the address still needed below.
    struct ifreq flagsRequest;
    memset(&flagsRequest, 0, sizeof flagsRequest);
    memcpy(flagsRequest.ifr_name, request.ifr_name, IFNAMSIZ);
    if (cmnSys.ioctl(sock, SIOCGIFFLAGS, &flagsRequest) != 0) {
      DbgPlain(30, "[%s] ioctl(SIOCGIFFLAGS, %s) failed, errno=%d", "Ipc_listifs_SIOCGIFCONF", name, errno);
      continue;
    }
    // ifr_flags is a signed short. Without the cast, 0x9043 would widen to 0xFFFF9043.
    uint32_t flags = (uint16_t)flagsRequest.ifr_flags;
    if ((flags & IFF_UP) == 0) continue;
    // The record holds only as much address as its union has room for.
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    // With a 24-byte union, as on 64-bit Linux, this covers the whole IPv6 address, and the scope
    // id after it stays 0.
    memcpy(&address, &request.ifr_addr, sizeof request.ifr_ifru);
    socklen_t length6or4 = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    if (IpcInterfaceListAdd(inst, name, reinterpret_cast<struct sockaddr*>(&address), length6or4, flags) != nullptr) {
      added++;
    }
  }
  return added;
}

int Ipc_listifs_SIOCGIFCONF(IpcInstance* inst) {
  if (inst == nullptr) return -1;
  int sock = cmnSys.socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    DbgPlain(30, "[%s] socket(AF_INET, SOCK_DGRAM) failed, errno=%d", "Ipc_listifs_SIOCGIFCONF", errno);
    return -1;
  }
  std::vector<char> buffer;
  int size = kIfconfStep;
  int length = 0;
  for (;;) {
    buffer.assign((size_t)size, 0);
    // Rebuilt each round: ifc_len goes in as the buffer's size and comes back as the bytes used,
    // and assign may have moved the buffer.
    struct ifconf conf;
    memset(&conf, 0, sizeof conf);
    conf.ifc_len = size;
    conf.ifc_buf = buffer.data();
    if (cmnSys.ioctl(sock, SIOCGIFCONF, &conf) != 0) {
      DbgPlain(30, "[%s] ioctl(SIOCGIFCONF) failed, errno=%d", "Ipc_listifs_SIOCGIFCONF", errno);
      ipw_close(&sock);
      return -1;
    }
    length = conf.ifc_len;
    if (length <= 0) {
      // No configured interface: nothing to list, and growing would not help.
      DbgPlain(30, "[%s] ifc_len = %d, prevsize=%d", "Ipc_listifs_SIOCGIFCONF", length, size);
      ipw_close(&sock);
      return 0;
    }
    if (length < size) break;
    size += kIfconfStep;
  }
  DbgPlain(112, "[%s] ifc_len = %d, prevsize=%d", "Ipc_listifs_SIOCGIFCONF", length, size);
  // The socket stays open until here because each record needs a SIOCGIFFLAGS request on it.
  int added = AddIfconfRecords(inst, sock, buffer.data(), length);
  ipw_close(&sock);
  return added;
}

void IpcChooseAddressFamily(IpcInstance* inst) {
  if (inst == nullptr) return;
  bool v4 = false, v6 = false;
  if (DbgIsLevelOn(112)) DbgPlain(112, "=== Interface list ===");
  for (int i = 0; i < inst->ifList.count; i++) {
    const IpcInterface* r = static_cast<const IpcInterface*>(array_get(&inst->ifList, i));
    int family = r->addr.ss_family;
    v4 = v4 || family == AF_INET;
    v6 = v6 || family == AF_INET6;
    DbgPlain(112, "  if[%d]='%s' family=%-3d (%s) flags=0x%x ip:%s", i, r->name, family,
             family == AF_INET ? "IPv4" : "IPv6", r->flags, r->addrText);
  }
  if (DbgIsLevelOn(112)) DbgPlain(112, "===");
  // An empty list leaves both flags false and so falls through to AF_INET6.
  inst->preferredFamily = v4 && v6 ? 0 : v4 ? AF_INET : AF_INET6;
  DbgPlain(60, "ai_family set to: %d", inst->preferredFamily);
}

// The returned pointer is the instance's own list, so a later refresh changes what the caller
// sees; record pointers taken before it must not be used afterwards.
array_t* IpcGetInterfaceList(int refresh) {
  IpcInstance* inst = IpcGetInstance("IpcGetInterfaceList");
  if (inst == nullptr) return nullptr;
  if (refresh != 0) {
    IpcInterfaceListClear(inst);
    Ipc_listifs_getifaddrs(inst);
    IpcChooseAddressFamily(inst);
  }
  return &inst->ifList;
}

// The text lies inside the record and lasts only as long as it does.
const char* IpcInterfaceGetIP(const IpcInterface* record) { return record != nullptr ? record->addrText : nullptr; }

int IpcIPIsMapped(const IpcInterface* record) {
  if (record == nullptr) return 0;
  DbgPlain(112, "ip: %s", record->addrText);
  if (record->addr.ss_family != AF_INET6) return 0;
  const uint8_t* b = reinterpret_cast<const struct sockaddr_in6*>(&record->addr)->sin6_addr.s6_addr;
  // Both forms need ten leading zero bytes; bytes 10 and 11 then tell them apart, FF FF for mapped
  // and 00 00 for compatible.
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return 0;
  }
  if (b[10] == 0xFF && b[11] == 0xFF) return 1;
  if (b[10] != 0 || b[11] != 0) return 0;
  uint32_t last = ((uint32_t)b[12] << 24) | ((uint32_t)b[13] << 16) | ((uint32_t)b[14] << 8) | b[15];
  return last > 1 ? 1 : 0;
}
