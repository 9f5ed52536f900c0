// The disk agents' protocol check (see daproto.h).
#include "dacmn/daproto.h"

#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipc.h"

static const char rcsid[] = "$Id: /src/da/dacmn/daproto.cpp#1 $";

static const char fn[] = "DaProtocolCheck";

// Trace level of the check's failures.
#define PC_TRACE 20

static int Leave(int rc) {
  DbgFcnOut(rcsid, __LINE__, fn, 60, "(int) %d", rc);
  return rc;
}

int DaProtocolCheck(int handle) {
  DbgFcnIn(rcsid, __LINE__, fn, 60, "handle:%d", handle);
  StrMsg* send = IpcGetSendStrMsg(handle);
  StrMsg* recv = send != nullptr ? IpcGetRecvStrMsg(handle) : nullptr;
  if (recv == nullptr) {
    DbgPlain(PC_TRACE, "%s: IpcGet[Receive]StrMsg returned error, checking protocol will not be possible", fn);
    ErhClear(rcsid, __LINE__);
    return Leave(-1);
  }
  IpcParseMessageToDebugsL(handle, recv, nullptr, 0, "id", "level", "levelMax", "version", "build", "program",
                           "flags", nullptr);
  if (StrParseInitL(recv, nullptr) != MSG_PROTOCOL) return Leave(1);
  while (true) {
    IpcProtocolInfo peer;
    int parsed = IpcParseProtocolInfo(&peer, recv);
    safe_free(peer.reconHost, rcsid, __LINE__);
    if (parsed != 0 || (peer.flags & IPC_PROTO_ACCEPTED) == 0) {
      DbgPlain(PC_TRACE, "Protocol negotiation error flagged by NET.");
      return Leave(-1);
    }
    bool final = peer.level == DA_PROTO_FINAL_LEVEL;
    if (StrMsgStartExL(send, nullptr, 0, MSG_PROTOCOL, 0) != 0 ||
        StrMsgFAppendL(send, "%d%d%d%s%s%d", DA_PROTO_OWN_LEVEL, peer.level, DA_PROTO_VERSION, bldNoStr,
                       CmnGetProgName(), final ? DA_PROTO_FINAL : 0) != 0 ||
        IpcSendStrMsgL(handle, send) <= 0) {
      DbgPlain(PC_TRACE, "Error sending MSG_PROTOCOL to NET.");
      return Leave(-1);
    }
    if (IpcReceiveStrMsgL(handle, recv) <= 0) {
      DbgPlain(PC_TRACE, "Error receiving MSG_PROTOCOL from NET.");
      return Leave(-1);
    }
    StrParseInitL(recv, nullptr);
    if (final) return Leave(0);
  }
}
