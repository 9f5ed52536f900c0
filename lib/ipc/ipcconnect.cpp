// Connecting an entry and attaching descriptors.  A connect leaves the entry
// a TCP entry whatever happens; its peer address, locality, peer host and
// reconnect target are fixed when the connection stands.
#include "ipc/ipcconnect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmn/cell/cmnresolve.h"
#include "cmn/container/link.h"
#include "cmn/core/cmndefine.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipccodes.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipchost.h"
#include "ipc/ipclocal.h"
#include "ipc/ipcsockopt.h"
#include "ipc/ipwrap.h"

// Gives an entry its sockets in one of two ways. IpcConnectAt resolves a host, decides between the
// wanted port and the inet service's port, and tries the addresses in turn, leaving unfinished
// connects to IpcWaitForConnect, which hands the cause of a failure back in errno.
// IpcAttachConnectionBase instead takes descriptors that are already open and stores them through
// IpcEntrySetSockets. Both ways end in the same socket tuning and return the entry's handle, or
// -1.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcconnect.cpp#1 $";

// Waits up to `timeout` seconds for a started connect. Returns 0 when it stands, -1 on failure and
// -2 when the time ran out, with errno set to ETIMEDOUT. The entry's type and sockets must be
// filled in before the call.
int IpcWaitForConnect(IpcEntry* entry, int timeout) {
  if (entry == nullptr) return -1;
  int fd = entry->type == IPC_TYPE_TCP ? entry->readSock : entry->type == IPC_TYPE_PIPE ? entry->pipeReadFd : -1;
  // Seconds become milliseconds without overflow: 2147483 is the largest value that can be
  // multiplied, and 2147484 already becomes INT_MAX. Negative values stay negative, which makes
  // poll wait without limit.
  int ms = timeout > INT_MAX / 1000 ? INT_MAX : timeout < -(INT_MAX / 1000) ? -1 : timeout * 1000;
  struct pollfd p = {fd, POLLOUT | POLLPRI, 0};
  int rc = cmnSys.poll(&p, 1, ms);
  if (rc < 0) return -1;
  if (rc == 0) {
    errno = ETIMEDOUT;
    return -2;
  }
  // poll also wakes up when the connect has failed; only SO_ERROR tells the two outcomes apart.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (cmnSys.getsockopt(entry->readSock, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] getsockopt(%d, SOL_SOCKET, SO_ERROR, %p, optlen=%lu) failed (errno=%d)", "IpcWaitForConnect",
               entry->readSock, (void*)&soError, (unsigned long)len, errno);
    soError = 0;
  }
  if (soError != 0) {
    errno = soError;
    return -1;
  }
  return 0;
}

// Linger and keep-alive on one socket; a connection never fails for them.
static void TuneSocket(int sock) {
  // The clear removes the error mark a failed option may have left, which a caller would otherwise
  // find after a successful connect.
  if (IpcSocketSetLinger(sock, 600) != 0) ErhClear(rcsid, __LINE__);
  if (IpcSocketSetKeepAlive(sock) != 0) ErhClear(rcsid, __LINE__);
}

// Takes the caller's line, so the trace shows which exit was used.
static int ConnectFails(int line) {
  DbgFcnOut(rcsid, line, "IpcConnectAt", 60, "(int) %d", -1);
  return -1;
}

// `portWord` holds the port in its low bits and the passing and no-local flags above them. Returns
// the entry's handle or -1. `timeout` is in seconds and applies to each address, not to the whole
// call.
int IpcConnectAt(IpcEntry* entry, const char* host, int portWord, int timeout) {
  if (entry == nullptr) return -1;
  if (host == nullptr) host = "";
  unsigned word = (unsigned)portWord;
  int port = portWord == -1 ? -1 : (int)(word & IPC_PORT_MASK);
  ErhSetInfoF("%s:%d", host, portWord);
  DbgFcnIn(rcsid, __LINE__, "IpcConnectAt", 60, "%s, %d, %d", host, portWord, timeout);
  IpcInstance* inst = entry->owner != nullptr ? entry->owner : IpcPeekInstance();

  // Keeps the flags, so that a reconnect asks for passing again; the firewall mode below reduces
  // it to the bare port.
  entry->reconPort = portWord;
  if (entry->reconHost[0] == '\0') snprintf(entry->reconHost, sizeof entry->reconHost, "%.64s", host);
  // The host the server's certificate must name is the one the connection
  // was first made to: a reconnect goes where the peer's clear-text answer
  // pointed, and the check must not follow it there.
  if (entry->connectedHost[0] == '\0') snprintf(entry->connectedHost, sizeof entry->connectedHost, "%.64s", host);
  // Clears the low four status bits and keeps the upper four.
  entry->status &= (uint8_t)~0x0Fu;
  int firewall = cmnGlobal != nullptr ? cmnGlobal->cmnFirewallMode : 0;
  if ((firewall & IPC_FIREWALL_NOPASS) != 0) {
    entry->reconPort = port;
    word &= ~IPC_PORT_PASSING;
  }

  int local = 0;
  const struct addrinfo* list;
  // With the no-local flag the check is skipped, so the host's own addresses are used and the
  // entry counts as remote.
  if ((word & IPC_PORT_NOLOCAL) == 0) {
    local = IpcIPIsLocal(host);
    if (local == -1) {
      DbgPlain(60, "[%s] IpcIPIsLocal() failed authoritatively.", "IpcConnectAt");
      return ConnectFails(__LINE__);
    }
  }
  if (local == 1) {
    // A peer on this host is reached directly; only virtual ports go
    // through the inet service unless passing is asked for locally too.
    if (!(port >= 1 && port <= 9) && EnvGetInt("ZR4IPCPASSLOCAL") == 0) word &= IPC_PORT_MASK;
    list = IpcGetHostInfo("localhost");
  } else {
    list = IpcGetHostInfo(host);
  }
  if (list == nullptr) return ConnectFails(__LINE__);

  DbgPlain(60, "[%s] Connect loop:", "IpcConnectAt");
  // `port` stays the port the caller wants, `target` is the one connected to. If 7001 is wanted
  // with passing and the inet port is 5555, the connect goes to 5555 and pass.port remembers 7001.
  // A wanted port of 5555 needs no detour.
  int target = port;
  if ((word & IPC_PORT_PASSING) != 0) {
    int inetPort = CmnGetInetPort();
    if (port != inetPort) {
      DbgPlain(60, "[%s] socket_passing.redirect_to_inet. hostname:%s, port:%d, inetPort:%d", "IpcConnectAt", host,
               port, inetPort);
      entry->pass.mode = IPC_PASS_CLIENT;
      entry->pass.port = port;
      entry->pass.tmout = timeout > 0 ? timeout : 0;
      target = inetPort;
    }
  }

  bool connected = false;
  int lastErr = 0;
  for (const struct addrinfo* ai = list; ai != nullptr && !connected; ai = ai->ai_next) {
    // An address larger than peerAddr would overrun the entry in the copy below.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof entry->peerAddr) continue;
    DbgPlain(60, "  -> %s", IpcSockAddrToStr(inst, ai->ai_addr, ai->ai_addrlen));
    // Set before the connect, because IpcWaitForConnect chooses the descriptor by type.
    entry->type = IPC_TYPE_TCP;
    int sock = cmnSys.socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0) {
      // Saved at once, since the logging call may change errno.
      lastErr = errno;
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] socket(%d, %d, %d) failed (errno=%d)",
                 "IpcConnectAt", ai->ai_family, ai->ai_socktype, ai->ai_protocol, lastErr);
      continue;
    }
    IpcNoInheritHandle(sock);
    DbgPlain(60, "    ...socket created: %d", sock);
    entry->readSock = sock;
    entry->writeSock = sock;
    // Cleared for each attempt, so a shorter address keeps no bytes of a longer one tried before.
    // The port goes into this copy and leaves the resolver's list unchanged.
    memset(&entry->peerAddr, 0, sizeof entry->peerAddr);
    memcpy(&entry->peerAddr, ai->ai_addr, ai->ai_addrlen);
    struct sockaddr* peer = reinterpret_cast<struct sockaddr*>(&entry->peerAddr);
    ipw_setport(peer, target);
    entry->peerAddrLen = (int32_t)ai->ai_addrlen;
    snprintf(entry->connectionIP, sizeof entry->connectionIP, "%s", IpcSockAddrToStr(inst, peer, ai->ai_addrlen));
    IpcSetBlocking(sock, timeout > 0 ? 1 : 0);
    if (ipw_connect(sock, peer, ai->ai_addrlen) == 0) {
      DbgPlain(60, "    ...connected!");
      connected = true;
      break;
    }
    int err = errno;
    // An interrupted connect goes on in the kernel, so it is waited for and not started again; a
    // time-out of 0 becomes 60 seconds here.
    if (err == EINTR && cmnDefine_ORACLE_SIGNALS != 0) {
      DbgPlain(60, "[%s] EINTR caught, going to IpcWaitForConnect()", "IpcConnectAt");
      if (IpcWaitForConnect(entry, timeout != 0 ? timeout : 60) == 0) {
        connected = true;
        break;
      }
      err = errno;
    } else if (err == EINPROGRESS && timeout > 0) {
      if (IpcWaitForConnect(entry, timeout) == 0) {
        DbgPlain(60, "[%s] Connection completed before timeout!", "IpcConnectAt");
        connected = true;
        break;
      }
      err = errno;
    }
    DbgPlain(5, "    connect(%d, (\"%s\"->\"%s\"), %u) failed (errno=%d)", sock, host, entry->connectionIP,
             (unsigned)target, err);
    // Both fields hold the same descriptor, so it is closed once and the other field is only
    // reset.
    ipw_close(&entry->readSock);
    entry->writeSock = -1;
    // Only the error of the last address tried reaches the mark below.
    lastErr = err;
  }
  if (!connected) {
    DbgPlain(60, "[%s] Connect failed: %s,%d,%d", "IpcConnectAt", host, portWord, timeout);
    ErhMark(IPC_ERR_CONNECT, lastErr, "IpcConnectAt", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return ConnectFails(__LINE__);
  }

  TuneSocket(entry->writeSock);
  // The name lookup is made only on request; otherwise the address text stands in for the peer's
  // name.
  if (EnvGetInt("ZR4IPCREVERSELOOKUP") != 0) {
    IpcGetPeer(entry->handle, entry->peerHost);
  } else {
    snprintf(entry->peerHost, sizeof entry->peerHost, "%.64s", entry->connectionIP);
  }
  entry->isLocal = local == 1 ? IPC_LOCAL_LOCAL : IPC_LOCAL_REMOTE;
  // Removes the host and port noted at the start, so that later errors do not carry them.
  ErhSetInfo("");
  DbgFcnOut(rcsid, __LINE__, "IpcConnectAt", 60, "(int) %d", entry->handle);
  return entry->handle;
}

void IpcEntrySetSockets(IpcEntry* entry, int readSock, int writeSock) {
  if (entry == nullptr) return;
  entry->type = IPC_TYPE_TCP;
  entry->readSock = readSock;
  entry->writeSock = writeSock;
  IpcEntryIsLocal(entry);
  TuneSocket(readSock);
  // One socket used in both directions is tuned once.
  if (writeSock != readSock) TuneSocket(writeSock);
}

int IpcAttachConnectionBase(int readSock, int writeSock) {
  IpcInstance* inst = IpcGetInstance("IpcAttachConnectionBase");
  if (inst == nullptr) return -1;
  if (readSock == -1 || writeSock == -1) {
    ErhMark(IPC_ERR_ATTACH, 0, "IpcAttachConnectionBase", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  // Attaching a pair again returns the handle it already has, so two entries never hold the same
  // pair; both descriptors and the owner have to match.
  LinkIter it;
  link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    IpcEntry* e = static_cast<IpcEntry*>(it.payload);
    if (e != nullptr && e->owner == inst && e->type == IPC_TYPE_TCP && e->readSock == readSock &&
        e->writeSock == writeSock) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
                 "[%s] socket (read:%d, write:%d) already attached, reusing handle %d", "IpcAttachConnectionBase",
                 readSock, writeSock, e->handle);
      return e->handle;
    }
  }
  // Reading the flags changes nothing and fails for a descriptor that is not open. It comes before
  // the entry is created, so there is nothing to undo.
  if (cmnSys.fcntl(readSock, F_GETFL, 0) < 0 || cmnSys.fcntl(writeSock, F_GETFL, 0) < 0) {
    int err = errno;
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] failed to verify sockets %d and %d (errno=%d)",
               "IpcAttachConnectionBase", readSock, writeSock, err);
    ErhMark(IPC_ERR_ATTACH, err, "IpcAttachConnectionBase", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  IpcEntry* e = IpcEntryCreate(inst);
  if (e == nullptr) return -1;
  IpcEntrySetSockets(e, readSock, writeSock);
  return e->handle;
}
