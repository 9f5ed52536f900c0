// Locality of entries and names, host comparison and peer names.  The only
// state is the locality cached in each entry; the address lists come from
// the host-information cache (ipchost), whose rule that a list stays valid
// until the next emptying is kept here by making every second lookup with
// the keep-cache flag.
#include "ipc/ipclocal.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipchandle.h"
#include "ipc/ipchost.h"
#include "ipc/ipcif.h"
#include "ipc/ipcinst.h"
#include "ipc/ipwrap.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipclocal.cpp#1 $";

// Tries and pause of the lookup of the local host name that follows the
// lookup of another name.
static const int kSecondLookupTries = 30;
static const int kSecondLookupPauseSec = 1;

#define IPC_LOG(...) DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, __VA_ARGS__)

static const char* LocalityText(int result) {
  return result == 1 ? "IPC_LOCAL" : result == 0 ? "IPC_REMOTE" : "IPC_UNKNOWN";
}

// 1 when `address` equals an address of the interface list.
static int MatchesInterface(const IpcInstance* inst, const struct sockaddr* address) {
  for (int i = 0; i < inst->ifList.count; i++) {
    const IpcInterface* r = static_cast<const IpcInterface*>(array_get(&inst->ifList, i));
    if (ipw_sockaddrcmp(address, reinterpret_cast<const struct sockaddr*>(&r->addr)) == 0) return 1;
  }
  return 0;
}

// 1 when `address` equals an address of `list`.
static int MatchesList(const struct addrinfo* list, const struct sockaddr* address) {
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ipw_sockaddrcmp(ai->ai_addr, address) == 0) return 1;
  }
  return 0;
}

// The first address of `list` that equals one of `other`, NULL when none.
static const struct addrinfo* SharedAddress(const struct addrinfo* list, const struct addrinfo* other) {
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (MatchesList(other, ai->ai_addr)) return ai;
  }
  return nullptr;
}

// The locality tests of a TCP entry (its 0 is cached already).
static int TcpPeerIsLocal(IpcEntry* entry) {
  socklen_t length = sizeof entry->peerAddr;
  auto* peer = reinterpret_cast<struct sockaddr*>(&entry->peerAddr);
  if (cmnSys.getpeername(entry->readSock, peer, &length) != 0) return 0;
  entry->peerAddrLen = (int32_t)length;
  ipw_getnumerichost(peer, length, entry->connectionIP);
  DbgPlain(112, "[%s] ConnectionIP=%s", "IpcEntryIsLocal", entry->connectionIP);
  IpcInstance* inst = entry->owner != nullptr ? entry->owner : IpcPeekInstance();
  if (inst != nullptr && MatchesInterface(inst, peer)) return 1;
  char name[1024];
  memset(name, 0, sizeof name);
  if (cmnSys.gethostname(name, sizeof name - 1) != 0) return 0;
  return MatchesList(IpcGetHostInfo(name), peer);
}

int IpcEntryIsLocal(IpcEntry* entry) {
  if (entry == nullptr) return 0;
  if (entry->isLocal == IPC_LOCAL_REMOTE || entry->isLocal == IPC_LOCAL_LOCAL) return entry->isLocal;
  DbgFcnIn(rcsid, __LINE__, "IpcEntryIsLocal", 112, "handle=%d", entry->handle);
  int result = 0;
  if (entry->type == IPC_TYPE_PIPE || entry->type == IPC_TYPE_SHM) {
    result = entry->isLocal = IPC_LOCAL_LOCAL;
  } else if (entry->type == IPC_TYPE_TCP) {
    entry->isLocal = IPC_LOCAL_REMOTE;
    if (TcpPeerIsLocal(entry)) result = entry->isLocal = IPC_LOCAL_LOCAL;
  } else {
    DbgPlain(30, "[%s] invalid handle type %d", "IpcEntryIsLocal", entry->type);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcEntryIsLocal", 112, "(str) %s", LocalityText(result));
  return result;
}

int IpcHandleIsLocal(int handle) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcHandleIsLocal");
  return entry != nullptr ? IpcEntryIsLocal(entry) : -1;
}

// IpcIPIsLocal's tests after the trace and the instance check.
static int NameIsLocal(IpcInstance* inst, const char* name) {
  if (name == nullptr || name[0] == '\0') {
    IPC_LOG("[%s] empty_ip", "IpcIPIsLocal");
    return -1;
  }
  if (strcmp(name, "localhost") == 0) return 1;
  const struct addrinfo* list = IpcGetHostInfo(name);
  if (list == nullptr) return -1;
  for (int i = 0; i < inst->ifList.count; i++) {
    const IpcInterface* r = static_cast<const IpcInterface*>(array_get(&inst->ifList, i));
    if (MatchesList(list, reinterpret_cast<const struct sockaddr*>(&r->addr))) return 1;
  }
  char local[256];
  memset(local, 0, sizeof local);
  if (cmnSys.gethostname(local, sizeof local - 1) != 0) {
    IPC_LOG("[%s] gethostname() failed! errno=%d", "IpcIPIsLocal", errno);
    return -1;
  }
  if (strcmp(local, name) == 0) return 1;
  // The keep-cache flag: this lookup must not empty the cache that holds `list`.
  const struct addrinfo* own = IpcGetHostInfoEx(local, kSecondLookupTries, kSecondLookupPauseSec, 1);
  if (own == nullptr) return -1;
  return SharedAddress(list, own) != nullptr ? 1 : 0;
}

int IpcIPIsLocal(const char* name) {
  DbgFcnIn(rcsid, __LINE__, "IpcIPIsLocal", 60, "ip:%s", name != nullptr ? name : "NULL");
  IpcInstance* inst = IpcPeekInstance();
  int result = inst != nullptr ? NameIsLocal(inst, name) : -1;
  DbgFcnOut(rcsid, __LINE__, "IpcIPIsLocal", 60, "(str) %s", LocalityText(result));
  return result;
}

int IpcIsSameHost(const char* first, const char* second) {
  DbgFcnIn(rcsid, __LINE__, "IpcIsSameHost", 60, "host1:%s, host2:%s", first != nullptr ? first : "NULL",
           second != nullptr ? second : "NULL");
  int result = 0;
  if (CmnHostNameCmp(first, second) == 0) {
    result = 1;
  } else {
    const struct addrinfo* list = IpcGetHostInfo(first);
    // The keep-cache flag keeps `list` valid during the second lookup.
    const struct addrinfo* other =
        list != nullptr ? IpcGetHostInfoEx(second, kSecondLookupTries, kSecondLookupPauseSec, 1) : nullptr;
    if (list == nullptr || other == nullptr) {
      result = -1;
    } else {
      const struct addrinfo* shared = SharedAddress(list, other);
      if (shared != nullptr) {
        char text[64];
        DbgPlain(60, "[%s] %s and %s share the address %s", "IpcIsSameHost", first, second,
                 ipw_getnumerichost(shared->ai_addr, shared->ai_addrlen, text));
        result = 1;
      }
    }
  }
  DbgFcnOut(rcsid, __LINE__, "IpcIsSameHost", 60, "(int) %d", result);
  return result;
}

int IpcGetPeer(int handle, char* destination) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcGetPeer");
  if (entry == nullptr) return -1;
  if (entry->type != IPC_TYPE_TCP) {
    ErhMark(IPC_ERR_NOTTCP, 0, "IpcGetPeer", ERH_SEV_WARNING, rcsid, __LINE__);
    return -1;
  }
  destination[0] = '\0';
  if (IpcEntryIsLocal(entry) == IPC_LOCAL_LOCAL) {
    char name[1024];
    memset(name, 0, sizeof name);
    if (cmnSys.gethostname(name, sizeof name - 1) != 0) {
      DbgPlain(30, "[%s] gethostname() failed, errno=%d", "IpcGetPeer", errno);
      return -1;
    }
    const char* canonical = CmnExpandHostname(name);
    snprintf(destination, 65, "%.64s", canonical != nullptr ? canonical : name);
    return 0;
  }
  IpcGetHostname(entry->connectionIP, destination);
  return 0;
}

const char* IpcGetPeerHost(int handle) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcGetPeerHost");
  if (entry == nullptr) return nullptr;
  if (entry->type == IPC_TYPE_TCP) return entry->peerHost;
  return cmnGlobal != nullptr ? cmnGlobal->hostName : nullptr;
}

const char* IpcGetPeerProgram(int handle) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcGetPeerHost");
  return entry != nullptr ? entry->peerProg : nullptr;
}
