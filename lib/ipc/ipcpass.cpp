// Socket-passing requests on the accepting side; see ipcpass.h.
#include "ipc/ipcpass.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcconnto.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipchandover.h"
#include "ipc/ipclocal.h"
#include "ipc/ipcsockopt.h"
#include "ipc/ipwrap.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcpass.cpp#1 $";

static int FirewallMode(void) { return cmnGlobal != nullptr ? cmnGlobal->cmnFirewallMode : 0; }

static void SecurityAlert(void) {
  const IpcGlobal* g = IpcPeekGlobal();
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
             "[%s] security alert: socket passing request disabled. cmnFirewallMode:%x, pass_sockets:%d",
             "IpcHandleSocketPassing", (unsigned)FirewallMode(), g != nullptr ? g->passSockets : 0);
}

// Refuses the request: replies with `error` (IPC_PASS_ERR_DISABLED when no
// step failed) in a copy of `own`, closes the handle and sets it to -1.
static int Refuse(int* handle, IpcEntry* entry, const IpcProtocolInfo* own, int error) {
  // The refusal goes out in a copy: `own` may be the listener's record,
  // which later connections answer with.
  IpcProtocolInfo reply = *own;
  reply.error = error != 0 ? error : IPC_PASS_ERR_DISABLED;
  reply.flags &= ~(IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE);
  DbgPlain(260, "[%s] refused, error:%d", "IpcHandleSocketPassing", reply.error);
  memset(&entry->pass, 0, sizeof entry->pass);
  IpcSendProtocolInfo(entry, &reply);
  IpcCloseConnection(*handle);
  *handle = -1;
  return -1;
}

// The system error of the step that failed last (the mark's, else errno),
// with the mark the step left cleared: the refusal reports it to the peer.
static int StepError(void) {
  int err = ErhGetSysErrno() != 0 ? ErhGetSysErrno() : errno;
  ErhClear(rcsid, __LINE__);
  return err;
}

// Mode 1: this process is the host's inet service and hands the client's
// connection to the local service on the requested port.
static int PassOn(int* handle, IpcEntry* entry, const IpcProtocolInfo* own, const IpcProtocolInfo* client) {
  DbgPlain(260, "[%s] socket_passing. mode:IPC_PASS_CLIENT, pass.port:%d", "IpcHandleSocketPassing",
           entry->pass.port);
  const IpcGlobal* g = IpcPeekGlobal();
  int port = entry->pass.port;
  if (g == nullptr || g->passSockets == 0 || port < 1 || port > 65535) {
    SecurityAlert();
    return Refuse(handle, entry, own, 0);
  }
  if (port >= 1 && port <= 9 && (FirewallMode() & IPC_FIREWALL_NOPUBLISH) != 0) {
    DbgPlain(260, "[%s] socket passing request disabled. cmnFirewallMode:%x", "IpcHandleSocketPassing",
             (unsigned)FirewallMode());
    entry->pass.mode = IPC_PASS_NONE;
    return 0;
  }
  int mapped = g->passPortMap != nullptr ? g->passPortMap(port) : port;
  entry->pass.port = mapped;
  if (mapped == -1) {
    DbgPlain(260, "[%s] server does not support socket passing", "IpcHandleSocketPassing");
    entry->pass.mode = IPC_PASS_NONE;
    return 0;
  }
  int tmout = entry->pass.tmout;
  int proxy = IpcConnectTo("localhost", (int)((unsigned)mapped & IPC_PORT_MASK), tmout);
  if (proxy == -1) return Refuse(handle, entry, own, StepError());
  IpcEntry* p = IpcLookupEntry(proxy, "IpcHandleSocketPassing");
  p->pass.mode = IPC_PASS_PROXY;
  p->pass.port = mapped;
  p->pass.tmout = tmout;
  IpcCommPipe rendezvous;
  IpcCreateCommPipe(&rendezvous, p->pass.pipe);
  int error = 0;
  if (rendezvous.sock < 0) {
    error = StepError();
  } else {
    // The target sees the client's program, process, flags and GUID.
    IpcProtocolInfo forwarded = *client;
    if (IpcSendProtocolInfo(p, &forwarded) != 0) {
      error = StepError();
    } else if (IpcPassSocket((int)p->peerPid, &rendezvous, entry->readSock, tmout) == -1) {
      error = errno != 0 ? errno : EPROTO;
    }
  }
  IpcCloseCommPipe(&rendezvous);
  IpcCloseConnection(proxy);
  if (error != 0) return Refuse(handle, entry, own, error);
  // The client now talks to the target; this process keeps nothing of it.
  DbgPlain(260, "[%s] socket passed to port %d", "IpcHandleSocketPassing", mapped);
  IpcCloseConnection(*handle);
  *handle = -1;
  return -1;
}

// Mode 2: the connection comes from a proxy (the host's inet service), and
// this process takes the client's connection over from the rendezvous.
static int TakeOver(int* handle, IpcEntry* entry, const IpcProtocolInfo* own) {
  DbgPlain(260, "[%s] socket_passing. mode:IPC_PASS_PROXY", "IpcHandleSocketPassing");
  // Only a proxy of this host may hand a connection over, and only through
  // a rendezvous of the form its processes make: the path comes from the
  // network.
  if ((FirewallMode() & IPC_FIREWALL_NOPUBLISH) != 0 || IpcEntryIsLocal(entry) != IPC_LOCAL_LOCAL ||
      IpcPassPipeIsOurs(entry->pass.pipe) != 1) {
    SecurityAlert();
    return Refuse(handle, entry, own, 0);
  }
  entry->pass.mode = IPC_PASS_NONE;
  char path[sizeof entry->pass.pipe];
  memcpy(path, entry->pass.pipe, sizeof path);
  memset(&entry->pass, 0, sizeof entry->pass);
  int fd = IpcReceiveSocket(path);
  if (fd < 0) return Refuse(handle, entry, own, errno != 0 ? errno : EPROTO);
  ipw_close(&entry->readSock);
  entry->writeSock = -1;
  IpcNoInheritHandle(fd);
  entry->isLocal = IPC_LOCAL_UNKNOWN;
  // Linger 600 and keep-alive, locality decided again for the client.
  IpcEntrySetSockets(entry, fd, fd);
  IpcGetPeer(entry->handle, entry->peerHost);
  ErhClear(rcsid, __LINE__);
  entry->pass.mode = IPC_PASS_DONE;
  DbgPlain(260, "[%s] socket received: %d, peer:%s", "IpcHandleSocketPassing", fd, entry->peerHost);
  return 0;
}

int IpcHandleSocketPassing(int* handle, IpcEntry* entry, const IpcProtocolInfo* own, const IpcProtocolInfo* received) {
  if (entry->pass.mode == IPC_PASS_CLIENT) return PassOn(handle, entry, own, received);
  if (entry->pass.mode == IPC_PASS_PROXY) return TakeOver(handle, entry, own);
  return 0;
}
