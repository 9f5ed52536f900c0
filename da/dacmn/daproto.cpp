// The protocol check of a new data connection: the answering side of the
// protocol-information exchange that a media agent or a relay child opens
// with, before its MSG_LISTEN.
//
// Each offer is a MSG_PROTOCOL of the peer's (IpcParseProtocolInfo reads
// it); the agent answers with the peer's level until the peer offers 100,
// which the agent answers as the last one.  The message held afterwards is
// the peer's next one, which the caller reads on.  A peer that has not
// offered 100 after DA_PROTO_MAX_ROUNDS offers fails the check.
#include "dacmn/daproto.h"

#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcproto.h"
#include "ipc/ipcstrmsg.h"

static const char rcsid[] = "$Id: /src/da/dacmn/daproto.cpp#1 $";

#define DA_PROTO_TRACE 25
#define DA_PROTO_ANSWER_LEVEL 27  // first field of the agents' answer
#define DA_PROTO_FINAL_LEVEL 100  // the level that ends the negotiation
#define DA_PROTO_FINAL_FLAG 2     // last field of the last answer
#define DA_PROTO_MAX_ROUNDS 16    // offers answered before the check gives up

int DaProtocolCheck(int handle) {
  static const char fn[] = "DaProtocolCheck";
  StrMsg* send = IpcGetSendStrMsg(handle);
  StrMsg* recv = IpcGetRecvStrMsg(handle);
  if (send == nullptr || recv == nullptr) {
    DbgPlain(DA_PROTO_TRACE, "%s: IpcGet[Receive]StrMsg returned error, checking protocol will not be possible", fn);
    ErhClear(rcsid, __LINE__);
    return DA_PROTO_FAILED;
  }
  StrParseMessageToDebugsL(recv, nullptr, DA_PROTO_TRACE, nullptr, " ", 0);
  if (StrParseInitL(recv, nullptr) != MSG_PROTOCOL) return DA_PROTO_NONE;
  for (int round = 0;; round++) {
    // A peer that never offers the final level would keep the start-up
    // negotiating for ever.
    if (round == DA_PROTO_MAX_ROUNDS) {
      DbgPlain(DA_PROTO_TRACE, "Protocol negotiation with NET did not end within %d rounds.", DA_PROTO_MAX_ROUNDS);
      return DA_PROTO_FAILED;
    }
    IpcProtocolInfo peer;
    int parsed = IpcParseProtocolInfo(&peer, recv);
    safe_free(peer.reconHost, rcsid, __LINE__);
    if (parsed != 0 || (peer.flags & IPC_PROTO_ACCEPTED) == 0) {
      DbgPlain(DA_PROTO_TRACE, "Protocol negotiation error flagged by NET.");
      return DA_PROTO_FAILED;
    }
    bool last = peer.level == DA_PROTO_FINAL_LEVEL;
    int level = last ? DA_PROTO_FINAL_LEVEL : peer.level;
    if (StrMsgStartExL(send, nullptr, 0, MSG_PROTOCOL, 0) != 0 ||
        StrMsgFAppendL(send, "%d%d%d%s%s%d", DA_PROTO_ANSWER_LEVEL, level, IPC_PROTO_VERSION, bldNoStr,
                       CmnGetProgName(), last ? DA_PROTO_FINAL_FLAG : 0) != 0 ||
        IpcSendStrMsg(handle) < 0) {
      DbgPlain(DA_PROTO_TRACE, "Error sending MSG_PROTOCOL to NET.");
      ErhClear(rcsid, __LINE__);
      return DA_PROTO_FAILED;
    }
    if (IpcReceiveStrMsg(handle) <= 0) {
      DbgPlain(DA_PROTO_TRACE, "Error receiving MSG_PROTOCOL from NET.");
      ErhClear(rcsid, __LINE__);
      return DA_PROTO_FAILED;
    }
    int id = StrParseInitL(recv, nullptr);
    if (last) return DA_PROTO_NEGOTIATED;
    if (id != MSG_PROTOCOL) {
      DbgPlain(DA_PROTO_TRACE, "Protocol negotiation error flagged by NET.");
      return DA_PROTO_FAILED;
    }
  }
}
