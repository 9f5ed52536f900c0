// The session-manager reconnect (see breconn.h).
//
// The reconnect runs inside the call that met the failure; nothing of it
// survives the call but conIpcHandle (the new connection, or -1 after a
// failure) in the context's DacmnPtd.  MSG_RECONNECT and MSG_RECONNECTED
// travel in a message of their own, so the handle's and the context's
// messages keep what the caller had in them.
#include "dacmn/breconn.h"

#include <cstdint>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/product.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dabatch.h"
#include "dacmn/dacmn.h"
#include "ipc/ipc.h"

static const char rcsid[] = "$Id: /src/da/dacmn/breconn.cpp#1 $";

// Trace level of the reconnect's lines: they tell why an agent stalled or
// ended, so they are on in every ordinary trace.
#define RC_TRACE 20

// The same-number check: the handle table gives the most recently released
// number out first, so the connection opened right after the close gets the
// old number; anything else (the old number was released earlier and another
// one since) would leave the callers on a dead number.
static bool SameNumber(int oldHandle, int newHandle) {
  if (newHandle == oldHandle) return true;
  DbgPlain(RC_TRACE, "Reconnect: new handle %d is not the old handle %d; giving up.\n", newHandle, oldHandle);
  return false;
}

int DaReconnect(int handle) {
  DacmnPtd* d = DacmnGetPtd();
  if (handle != d->conIpcHandle) {
    DbgPlain(RC_TRACE, "Reconnect: handle=%d != ConIpcHandle=%d", handle, d->conIpcHandle);
    return -1;
  }
  int retry = DA_RECONNECT_RETRY_DEFAULT;
  int ack = DA_RECONNECT_ACK_DEFAULT;
  EnvReadInt("ZR4RECONNECT_RETRY", &retry);
  EnvReadInt("ZR4RECONNECT_ACK", &ack);

  DbgPlain(RC_TRACE, "Reconnect: Closing old conection.\n");
  ErhClear(rcsid, __LINE__);
  IpcCloseConnection(d->conIpcHandle);
  DbgPlain(RC_TRACE, "Reconnect: establishing new connection\n");

  int64_t start = CmnMonoMs();
  d->conIpcHandle = -1;
  while (CmnMonoMs() - start < (int64_t)retry * 1000) {
    d->conIpcHandle = IpcConnectToProcess(d->reconHost, d->reconPort, 0);
    if (d->conIpcHandle > 0) break;
    ErhClear(rcsid, __LINE__);
    CmnSleepMs(DA_RECONNECT_PAUSE_MS);
  }
  if (d->conIpcHandle <= 0) {
    d->conIpcHandle = -1;
    DbgPlain(RC_TRACE, "Reconnect: Connect to process failed!\n");
    return -1;
  }
  DbgPlain(RC_TRACE, "Reconnect: connection succeeded. New ConIpcHandle=%d\n", d->conIpcHandle);
  if (!SameNumber(handle, d->conIpcHandle)) {
    IpcCloseConnection(d->conIpcHandle);
    d->conIpcHandle = -1;
    return -1;
  }

  StrMsg msg;
  StrMsgInitL(&msg);
  char product[512];
  CmnGetProductString(sizeof product, product);
  int rc = -1;
  if (StrMsgStartExL(&msg, nullptr, 0, MSG_RECONNECT, 0) != 0 ||
      StrMsgFAppendL(&msg, "%s%s%d%d%d", CmnGetProgName(), product, d->agentId, 0, 0) != 0 ||
      IpcSendStrMsgL(handle, &msg) <= 0) {
    DbgPlain(RC_TRACE, "Reconnect error!\nMSG_RECONNECT message not sent - IpcSendData failed\n");
  } else {
    DbgPlain(RC_TRACE, "Reconnect: Sending MSG_RECONNECT \n");
    int ready = IpcWaitForReadOnHandle(handle, ack);
    int n = 0;
    if (ready != handle && IpcGetLastIpcEvent() == IPC_TIMEOUT) {
      DbgPlain(RC_TRACE, "Reconnect error!\nTimeout waiting for MSG_RECONNECTED!! \n");
    } else if (ready != handle) {
      DbgPlain(RC_TRACE, "Reconnect error!\nSocket closed while waiting for MSG_RECONNECTED!! \n");
    } else if ((n = IpcReceiveStrMsgL(handle, &msg)) <= 0) {
      DbgPlain(RC_TRACE, "Reconnect error!\n  Error reading MSG_RECONNECTED!! \n");
    } else {
      int id = StrParseInitL(&msg, StrMsgTextL(&msg), n);
      if (id != MSG_RECONNECTED) {
        DbgPlain(RC_TRACE, "Reconnect: Unexpected msg #%d. Should be MSG_RECONNECTED!\n", id);
      } else {
        DbgPlain(RC_TRACE, "Reconnect: Got MSG_RECONNECTED => reconnected successfully!\n");
        ErhClear(rcsid, __LINE__);
        rc = 1;
      }
    }
  }
  StrMsgFreeBuffersL(&msg);
  return rc;
}

// Whether a failure on the session-manager connection is to be repaired.
static bool ReconnectOn(void) { return DacmnGetPtd()->reconPort != 0; }

int RcIpcSendData(int handle, const void* data, int length) {
  DaSendHeld();  // the answer may take a while: the relay child is not kept waiting
  while (true) {
    int rc = IpcSendData(handle, data, length);
    if (rc > 0) return rc;
    DbgPlain(RC_TRACE, "RcIpcSendData failed!\n");
    if (!ReconnectOn()) return rc;
    if (DaReconnect(handle) < 0) return DA_RC_RECONNECT_FAILED;
  }
}

int RcIpcReceiveData(int handle, void* buffer, int size) {
  DaSendHeld();
  int rc = IpcReceiveData(handle, buffer, size);
  if (rc > 0) return rc;
  DbgPlain(RC_TRACE, "RcIpcReceiveData failed!\n");
  if (!ReconnectOn()) return rc;
  return DaReconnect(handle) > 0 ? DA_RC_RECONNECTED : DA_RC_RECONNECT_FAILED;
}

int RcIpcSendStrMsg(int handle, StrMsg* msg) {
  StrMsg* m = msg != nullptr ? msg : StrMsgGetPtd();
  // A message without text is the caller's fault, not the connection's: it
  // is refused by the send (3030) and never leads to a reconnect.
  if (StrMsgTextL(m) == nullptr || StrMsgSendSizeL(m) <= 0) return IpcSendStrMsgL(handle, m);
  return RcIpcSendData(handle, StrMsgTextL(m), StrMsgSendSizeL(m));
}

int RcIpcReceiveStrMsg(int handle, StrMsg* msg) {
  DaSendHeld();
  while (true) {
    int rc = IpcReceiveStrMsgL(handle, msg);
    if (rc > 0) return rc;
    DbgPlain(RC_TRACE, "IpcReceiveStrMsgL failed!\n");
    if (!ReconnectOn()) return rc;
    if (DaReconnect(handle) < 0) return DA_RC_RECONNECT_FAILED;
  }
}
