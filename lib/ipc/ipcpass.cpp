// Socket-passing requests on the accepting side; see ipcpass.h.
#include "ipc/ipcpass.h"

#include <unistd.h>

#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcglobal.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcpass.cpp#1 $";

int IpcHandleSocketPassing(int* handle, IpcEntry* entry, const IpcProtocolInfo* own) {
  int mode = entry->pass.mode;
  if (mode != IPC_PASS_CLIENT && mode != IPC_PASS_PROXY) return 0;
  if (mode == IPC_PASS_CLIENT) {
    DbgPlain(260, "[%s] socket_passing. mode:IPC_PASS_CLIENT, pass.port:%d", "IpcHandleSocketPassing",
             entry->pass.port);
  } else {
    DbgPlain(260, "[%s] socket_passing. mode:IPC_PASS_PROXY", "IpcHandleSocketPassing");
  }
  const IpcGlobal* g = IpcPeekGlobal();
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
             "[%s] security alert: socket passing request disabled. cmnFirewallMode:%x, pass_sockets:%d",
             "IpcHandleSocketPassing", cmnGlobal != nullptr ? (unsigned)cmnGlobal->cmnFirewallMode : 0u,
             g != nullptr ? g->passSockets : 0);
  // The refusal goes out in a copy: `own` may be the listener's record,
  // which later connections answer with.
  IpcProtocolInfo reply = *own;
  reply.error = IPC_PASS_ERR_DISABLED;
  reply.flags &= ~(IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE);
  memset(&entry->pass, 0, sizeof entry->pass);
  IpcSendProtocolInfo(entry, &reply);
  IpcCloseConnection(*handle);
  *handle = -1;
  return -1;
}
