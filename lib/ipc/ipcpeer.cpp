// Peer attributes of an entry (peerType, reconPort) and the address tests.
// The verified peer name compares the addresses a name resolves to with the
// connection's own peer address (ipw_sockaddrcmp, ports ignored).
#include "ipc/ipcpeer.h"

#include <netdb.h>

#include <cstdint>
#include <cstdio>

#include "cmn/cell/cmnaddr.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipchandle.h"
#include "ipc/ipchost.h"
#include "ipc/ipclocal.h"
#include "ipc/ipwrap.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcpeer.cpp#1 $";

int IpcIPIsInRange(const char* address, const char* pattern) {
  static const char fn[] = "IpcIPIsInRange";
  DbgFcnIn(rcsid, __LINE__, fn, 112, "%s, %s", address != nullptr ? address : "", pattern != nullptr ? pattern : "");
  int rc = 0;
  int type = IpcGetAddrType(address);
  uint32_t groups[8] = {};
  if ((type == IPC_ADDR_IPV4 || type == IPC_ADDR_IPV6) && IpcIPToGroups(address, groups) == 0) {
    int count = type == IPC_ADDR_IPV4 ? 4 : 8;
    uint32_t lower[8] = {};
    uint32_t upper[8] = {};
    // 1 for an IPv4 pattern, 2 for IPv6: it must be the address's family.
    int family = pattern != nullptr ? CmnParseAddressPattern(pattern, lower, upper, 8) : 0;
    if (family == (count == 4 ? 1 : 2)) {
      rc = 1;
      for (int i = 0; i < count; i++) {
        if (groups[i] < lower[i] || groups[i] > upper[i]) rc = 0;
      }
    }
  }
  DbgFcnOut(rcsid, __LINE__, fn, 112, "(int) %d", rc);
  return rc;
}

void IpcSetPeerType(int handle, int peerType) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcSetPeerType");
  if (entry != nullptr) entry->peerType = peerType;
}

int IpcGetPeerType(int handle) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcGetPeerType");
  return entry != nullptr ? entry->peerType : -1;
}

int IpcGetPeerPort(int handle) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcGetPeerPort");
  return entry != nullptr ? entry->reconPort : -1;
}

// 1 when one of the addresses `name` resolves to is the entry's peer address.
static int ResolvesBack(IpcEntry* entry, const char* name) {
  bool marked = ErhGetError() != 0;
  const struct addrinfo* list = IpcGetHostInfoEx(name, 1, 0, 1);
  int same = 0;
  for (const struct addrinfo* ai = list; ai != nullptr && !same; ai = ai->ai_next) {
    if (ai->ai_addr != nullptr && ipw_sockaddrcmp(ai->ai_addr, reinterpret_cast<const sockaddr*>(&entry->peerAddr)) == 0) {
      same = 1;
    }
  }
  // A name that does not resolve is an answer here, not a failure.
  if (!marked) ErhClear(rcsid, __LINE__);
  return same;
}

int IpcGetVerifiedPeer(int handle, char* destination) {
  static const char fn[] = "IpcGetVerifiedPeer";
  IpcEntry* entry = IpcLookupEntry(handle, fn);
  if (entry == nullptr) return -1;
  char name[65];
  if (IpcGetPeer(handle, name) != 0) return -1;
  if (entry->isLocal != IPC_LOCAL_LOCAL && IpcGetAddrType(name) == IPC_ADDR_NAME && !ResolvesBack(entry, name)) {
    DbgPlain(60, "[%s] %s does not resolve to %s, using the address", fn, name, entry->connectionIP);
    snprintf(name, sizeof name, "%.64s", entry->connectionIP);
  }
  snprintf(destination, 65, "%s", name);
  return 0;
}
