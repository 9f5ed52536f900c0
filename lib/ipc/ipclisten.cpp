// Listen sockets and accept.  The two sockets of a context always share one
// port number; the instance holds them from the listen until IpcCancelAccept
// or the teardown closes them.
#include "ipc/ipclisten.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/cmndefine.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaccept.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipchost.h"
#include "ipc/ipcsockopt.h"
#include "ipc/ipwrap.h"

// Opens TCP listen sockets for an IpcInstance, one for IPv4 and one for IPv6, and closes them
// again on cancel. IpcAcceptConnectionsBase reads a port word, fetches address lists and then
// takes one of three paths: a fixed port, a search through a configured range, or a port picked by
// the kernel. All three end in CreateListen, whose error code tells the two searches whether
// another attempt is worthwhile. The instance carries the state: listenPort must be IPC_PORT_NONE
// before a listen and is set only once at least one socket exists, so a failed attempt can be
// repeated.
static const char rcsid[] = "$Id: /src/lib/ipc/ipclisten.cpp#1 $";

// IpcCreateListenSocket, also telling the code it marked (0 when none: an
// empty list or no socket could be made).
static int CreateListen(const struct addrinfo* list, int port, int flags, int* boundPort, int* code) {
  *boundPort = IPC_PORT_NONE;
  *code = 0;
  if (list == nullptr) return -1;
  ErhClear(rcsid, __LINE__);
  // Only a failed socket() call moves on to the next entry. Once a socket exists, a failure in a
  // later required step ends the search with -1.
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // With neither family flag the first usable entry of either family is taken; with both flags
    // each IPv4 or IPv6 entry is skipped.
    if ((flags & IPC_LISTEN_IPV4) != 0 && ai->ai_family != AF_INET) continue;
    if ((flags & IPC_LISTEN_IPV6) != 0 && ai->ai_family != AF_INET6) continue;
    // The length test protects the memcpy into the fixed-size address below.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
    int sock = cmnSys.socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0) {
      DbgPlain(112, "[%s] socket(%d, %d, %d) failed (errno=%d)", "IpcCreateListenSocket", ai->ai_family,
               ai->ai_socktype, ai->ai_protocol, errno);
      continue;
    }
    int one = 1;
    // Without V6ONLY an IPv6 wildcard socket can also claim the IPv4 side of the port, and the
    // separate IPv4 bind to that port would then fail. A failure here is only logged.
    if (ai->ai_family == AF_INET6 && cmnSys.setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      DbgPlain(112, "[%s] ipw_setsockopt(IPV6_V6ONLY) failed (errno=%d)", "IpcCreateListenSocket", errno);
    }
    IpcNoInheritHandle(sock);
    // Work on a copy, because the port is written into it and getsockname overwrites it, while the
    // callers pass the same list again for further ports.
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    memcpy(&address, ai->ai_addr, ai->ai_addrlen);
    socklen_t length = ai->ai_addrlen;
    struct sockaddr* sa = reinterpret_cast<struct sockaddr*>(&address);
    const char* step = nullptr;
    int failCode = 0;
    if ((flags & IPC_LISTEN_REUSE) != 0 && cmnSys.setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      step = "\"setsockopt(SOL_SOCKET,SO_REUSEADDR,1)\"";
      failCode = IPC_ERR_SOCKOPT;
    }
    if (step == nullptr) {
      ipw_setport(sa, port);
      if (ipw_bind(sock, sa, length) != 0) {
        step = "\"bind\"";
        failCode = IPC_ERR_BIND;
      }
    }
    if (step == nullptr) {
      // For port 0 the kernel chooses the number during bind, so it has to be read back. The
      // length must now give the size of the whole buffer, not of the bound address.
      length = sizeof address;
      if (cmnSys.getsockname(sock, sa, &length) != 0) {
        step = "\"getsockname\"";
        failCode = IPC_ERR_LISTEN;
      }
    }
    if (step == nullptr && cmnSys.listen(sock, 128) != 0) {
      step = "\"listen\"";
      failCode = IPC_ERR_LISTEN;
    }
    if (step != nullptr) {
      // Logging and closing may change errno, so it is saved here and put back before the return;
      // IpcListenInRange reads it after the call.
      int err = errno;
      DbgPlain(60, "[%s] fd:%d, %s failed. errno:%d", "IpcCreateListenSocket", sock, step, err);
      ErhMark(failCode, err, "IpcCreateListenSocket", ERH_SEV_WARNING, rcsid, __LINE__);
      ipw_close(&sock);
      *code = failCode;
      errno = err;
      return -1;
    }
    *boundPort = ipw_getport(sa);
    return sock;
  }
  return -1;
}

int IpcCreateListenSocket(const struct addrinfo* list, int port, int flags, int* boundPort) {
  int code = 0;
  int dummy = 0;
  return CreateListen(list, port, flags, boundPort != nullptr ? boundPort : &dummy, &code);
}

int IpcListenInRange(IpcInstance* inst, const struct addrinfo* list4, const struct addrinfo* list6, int low, int high,
                     int* port) {
  int sock4 = -1, sock6 = -1;
  int port4 = IPC_PORT_NONE, port6 = IPC_PORT_NONE;
  int lastErr = 0;
  // Means that a port was obtained, not that it is occupied. Only a bind failure rejects a port:
  // for a range 5000-5002 where IPv6 binds 5000 but IPv4 cannot, both sockets are closed and 5001
  // is tried. A family with no list gives code 0 and so does not hold up the search.
  bool taken = false;
  for (int p = low; p <= high && !taken; p++) {
    ipw_close(&sock6);
    ipw_close(&sock4);
    int code6 = 0, code4 = 0;
    sock6 = CreateListen(list6, p, IPC_LISTEN_IPV6 | IPC_LISTEN_NOREUSE, &port6, &code6);
    if (code6 != 0) lastErr = errno;
    sock4 = CreateListen(list4, p, IPC_LISTEN_IPV4 | IPC_LISTEN_NOREUSE, &port4, &code4);
    if (code4 != 0) lastErr = errno;
    taken = code6 != IPC_ERR_BIND && code4 != IPC_ERR_BIND;
  }
  // Also reached when low is greater than high, since the loop then never runs. The warnings of
  // the single ports give way to one critical error carrying the last errno seen.
  if (!taken) {
    ErhClear(rcsid, __LINE__);
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] all ports in port range %d-%d are occupied",
               "IpcAcceptConnectionsBase", low, high);
    ErhMark(IPC_ERR_PORTRANGE, lastErr, "IpcAcceptConnectionsBase", ERH_SEV_CRITICAL, rcsid, __LINE__);
    ipw_close(&sock6);
    ipw_close(&sock4);
  }
  inst->listenSock4 = sock4;
  inst->listenSock6 = sock6;
  *port = sock6 != -1 ? port6 : port4;
  return taken ? 0 : -1;
}

// The ephemeral-port search: the IPv6 socket takes a port from the kernel,
// the IPv4 socket the same one; a pass whose IPv4 bind fails starts again.
// Bounded, so that a host without IPv6 whose ephemeral range is used up
// cannot hold the caller for ever.
static int ListenEphemeral(IpcInstance* inst, const struct addrinfo* list4, const struct addrinfo* list6) {
  int reuse = EnvGetInt("ZR4IPCREUSEADDR");
  int flags6 = IPC_LISTEN_IPV6 | (reuse != 0 ? IPC_LISTEN_REUSE : IPC_LISTEN_NOREUSE);
  int flags4 = IPC_LISTEN_IPV4 | (reuse != 0 ? IPC_LISTEN_REUSE : IPC_LISTEN_NOREUSE);
  int sock4 = -1, sock6 = -1;
  int port4 = IPC_PORT_NONE, port6 = IPC_PORT_NONE;
  bool done = false;
  for (int pass = 0; pass < IPC_LISTEN_MAX_PASSES && !done; pass++) {
    ipw_close(&sock6);
    ipw_close(&sock4);
    int code6 = 0, code4 = 0;
    sock6 = CreateListen(list6, 0, flags6, &port6, &code6);
    // If IPv6 got port 40000, IPv4 must bind 40000 too; with no IPv6 socket it asks the kernel for
    // a port of its own.
    sock4 = CreateListen(list4, sock6 != -1 ? port6 : 0, flags4, &port4, &code4);
    // Failures other than bind end the search, as another port would not cure them; the IPv6
    // socket, if there is one, is then kept alone.
    done = sock4 != -1 || code4 != IPC_ERR_BIND;
  }
  if (!done) {
    DbgPlain(60, "[%s] no common port after %d passes", "IpcAcceptConnectionsBase", IPC_LISTEN_MAX_PASSES);
    ipw_close(&sock6);
    ipw_close(&sock4);
    ErhClear(rcsid, __LINE__);
  }
  inst->listenSock4 = sock4;
  inst->listenSock6 = sock6;
  return sock6 != -1 ? port6 : port4;
}

int IpcAcceptConnectionsBase(IpcInstance* inst, int portWord) {
  if (inst == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "IpcAcceptConnectionsBase", 60, "portWord:%#x", (unsigned)portWord);
  int port = portWord == -1 ? -1 : (int)((unsigned)portWord & IPC_PORT_MASK);
  int firewall = cmnGlobal != nullptr ? cmnGlobal->cmnFirewallMode : 0;
  // Loopback is chosen by the caller's bit, or by the firewall mode for any port other than the
  // one from CmnGetInetPort.
  bool loopback = ((unsigned)portWord & IPC_PORT_LOOPBACK) != 0 ||
                  ((firewall & IPC_FIREWALL_LOOPBACK) != 0 && port != CmnGetInetPort());
  DbgPlain(60, "xlistenPort:%x, bindToLoopback:%d", (unsigned)portWord, loopback ? 1 : 0);
  if (inst->listenPort != IPC_PORT_NONE) {
    ErhMark(IPC_ERR_LISTENING, 0, "IpcAcceptConnectionsBase", ERH_SEV_MAJOR, rcsid, __LINE__);
    DbgFcnOut(rcsid, __LINE__, "IpcAcceptConnectionsBase", 60, "(int) %d", -1);
    return -1;
  }
  struct addrinfo* list4 = nullptr;
  struct addrinfo* list6 = nullptr;
  if (loopback) {
    // One list serves both families; the family flags given to CreateListen pick the matching
    // entries.
    list4 = list6 = IpcGetHostInfo("localhost");
  } else {
    if (IpcGetAddrInfo(nullptr, "0", AF_INET, SOCK_STREAM, IPPROTO_TCP, AI_PASSIVE, &list4) != 0) {
      DbgPlain(60, "[%s] ipw_getaddrinfo(IPv4) failed (errno=%d)", "IpcAcceptConnectionsBase", errno);
      list4 = nullptr;
    }
    if (IpcGetAddrInfo(nullptr, "0", AF_INET6, SOCK_STREAM, IPPROTO_TCP, AI_PASSIVE, &list6) != 0) {
      DbgPlain(60, "[%s] ipw_getaddrinfo(IPv6) failed (errno=%d)", "IpcAcceptConnectionsBase", errno);
      list6 = nullptr;
    }
  }
  int bound = IPC_PORT_NONE;
  if (port != 0) {
    int port6 = IPC_PORT_NONE, port4 = IPC_PORT_NONE;
    // One family is enough here: if IPv6 fails and IPv4 succeeds, the listen goes ahead on IPv4
    // alone.
    inst->listenSock6 = IpcCreateListenSocket(list6, port, IPC_LISTEN_REUSE | IPC_LISTEN_IPV6, &port6);
    inst->listenSock4 = IpcCreateListenSocket(list4, port, IPC_LISTEN_REUSE | IPC_LISTEN_IPV4, &port4);
    bound = inst->listenSock6 != -1 ? port6 : port4;
  } else {
    int low = 0, high = 0;
    if (IpcGetPortRange(&low, &high) == 1) {
      DbgPlain(60, "[%s] Port range: %d to %d", "IpcAcceptConnectionsBase", low, high);
      // The result can be ignored, because a failed search shows up below as two missing sockets.
      IpcListenInRange(inst, list4, list6, low, high, &bound);
    } else {
      bound = ListenEphemeral(inst, list4, list6);
    }
  }
  // In the loopback case both pointers name the same list, so freeing each would free it twice.
  // The wildcard lists are separate and belong to this function.
  if (!loopback) {
    if (list4 != nullptr) freeaddrinfo(list4);
    if (list6 != nullptr) freeaddrinfo(list6);
  }
  if (inst->listenSock4 == -1 && inst->listenSock6 == -1) {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] no listen sockets created",
               "IpcAcceptConnectionsBase");
    ErhMark(IPC_ERR_ACCEPT, 0, "IpcAcceptConnectionsBase", ERH_SEV_CRITICAL, rcsid, __LINE__);
    DbgFcnOut(rcsid, __LINE__, "IpcAcceptConnectionsBase", 60, "(int) %d", -1);
    return -1;
  }
  // Drops warnings left by a family that failed while the other one succeeded.
  ErhClear(rcsid, __LINE__);
  DbgPlain(60, "[%s] listening on port %d:", "IpcAcceptConnectionsBase", bound);
  if (inst->listenSock4 != -1) DbgPlain(60, "  socket %d (IPv4)", inst->listenSock4);
  if (inst->listenSock6 != -1) DbgPlain(60, "  socket %d (IPv6)", inst->listenSock6);
  inst->piValue = nullptr;
  inst->piFlags = IPC_PI_NONE;
  // This tests the caller's bit, not the loopback variable, so a listen confined to loopback by
  // the firewall mode alone still gets the flag. listenPort can therefore hold more than the bare
  // port number.
  if (((unsigned)portWord & IPC_PORT_LOOPBACK) == 0 && (firewall & IPC_FIREWALL_NOPUBLISH) == 0) {
    bound |= (int)IPC_PORT_PASSING;
  }
  inst->listenPort = bound;
  DbgFcnOut(rcsid, __LINE__, "IpcAcceptConnectionsBase", 60, "(int) %d", 0);
  return 0;
}

int IpcAcceptRetry(int sock, struct sockaddr* address, socklen_t* length) {
  int rc;
  do {
    // An interrupted accept is repeated only while cmnDefine_ORACLE_SIGNALS is nonzero; otherwise
    // the caller gets the negative result with errno EINTR.
    rc = cmnSys.accept(sock, address, length);
  } while (rc < 0 && errno == EINTR && cmnDefine_ORACLE_SIGNALS != 0);
  return rc;
}

int IpcCancelAccept(void) {
  IpcInstance* inst = IpcGetInstance("IpcCancelAccept");
  if (inst == nullptr) return -1;
  if (inst->listenPort != IPC_PORT_NONE && (inst->listenSock4 != -1 || inst->listenSock6 != -1)) {
    IpcCloseListenSockets(inst);
    // Resetting the port is what lets IpcAcceptConnectionsBase accept a new listen on this
    // instance. A second cancel in a row ends in the error below.
    inst->listenPort = IPC_PORT_NONE;
    return 0;
  }
  ErhMark(IPC_ERR_LISTENING, 0, "IpcCancelAccept", ERH_SEV_MAJOR, rcsid, __LINE__);
  return -1;
}
