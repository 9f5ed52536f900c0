// Event loop of the restore buffer manager: waits on the session-manager
// and the media-side connections and decides the next state.
//
// Announcements of the media side queue their buffers (a number that is
// not with the media side is refused and aborts, so a buffer is never read
// twice or outside the segment); stop and abort from either side end the
// wait; reports and console lines of the relay child are passed on.  A
// stop signal (dacmn/dastop.h) ends the agent when a wait returns.
#include <cstdint>

#include "cmn/core/codes.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdaint.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacodes.h"
#include "dacmn/danet.h"
#include "dacmn/dastop.h"
#include "dacmn/rdaint.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcnegwait.h"
#include "ipc/ipcstrmsg.h"

static const char rcsid[] = "$Id: /src/da/dacmn/rdaloop.cpp#1 $";
static const char fn[] = "RbmEventLoop";

// The loop's step result when it is to wait again.
static const int kWaitAgain = -1;

template <class... A>
static void Report(int severity, int line, int number, const A&... args) {
  ErhReport(fn, severity, NlsPackMessage(DA_MSG_SET, number, args...), rcsid, line);
}

// A message from the session manager.
static int SessionManagerEvent(DacmnPtd* d, int handle) {
  char* buffer = d->smRecvBuffer;
  int n = BmReceive(handle, buffer, buffer != nullptr ? DACMN_SM_BUFFER_SIZE : 0);
  if (n < 0) {
    DbgPlain(RBM_TRACE, "IPC EVENT (BSM) ==> Read Error");
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_READ, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return RBM_STATE_ABORTED;
  }
  if (n == 0) {
    DbgPlain(RBM_TRACE, "IPC EVENT (BSM) ==> SOCKET CLOSED");
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_CLOSED);
    return RBM_STATE_ABORTED;
  }
  StrMsg own;
  StrMsgInitL(&own);
  StrMsg* m = buffer != nullptr ? &own : IpcGetRecvStrMsg(handle);
  int id = buffer != nullptr ? StrParseInitL(m, buffer, n) : StrParseInitL(m, nullptr);
  int state;
  if (id < 0) {
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_FORMAT);
    state = RBM_STATE_ABORTED;
  } else if (id == MSG_ABORT) {
    DbgPlain(RBM_TRACE, "from RSM: MSG_ABORT");
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_ABORT);
    state = RBM_STATE_ABORTED;
  } else if (id == MSG_RESUME) {
    DbgPlain(RBM_TRACE, "from RSM: MSG_RESUME");
    state = RBM_STATE_RESUME;
  } else {
    DbgPlain(RBM_TRACE, "from RSM: Unknown Message ID: %d", id);
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_UNKNOWN, id);
    state = RBM_STATE_ABORTED;
  }
  if (m == &own) StrMsgFreeBuffersL(&own);
  return state;
}

// A message from the media agent or the relay child, in `state`.
static int MediaEvent(RbmState* r, int handle, int state) {
  int n = BmReceive(handle, nullptr, 0);
  if (n < 0) {
    DbgPlain(RBM_TRACE, "IPC EVENT (NETIO) ==> Read Error  !\n");
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return RBM_STATE_ABORTED;
  }
  if (n == 0) {
    DbgPlain(RBM_TRACE, "IPC EVENT (NETIO) ==> RDA-NET connection closed  !\n");
    DaNetReportPeerEnd(fn, rcsid, __LINE__, 1, 0);
    return RBM_STATE_ABORTED;
  }
  StrMsg* m = IpcGetRecvStrMsg(handle);
  int id = m != nullptr ? StrParseInitL(m, nullptr) : -1;
  switch (id) {
    case MSG_STOP:
      DbgPlain(RBM_TRACE, "from NET: MSG_STOP");
      return RBM_STATE_STOP;
    case MSG_ABORT:
      DbgPlain(RBM_TRACE, "from NET: MSG_ABORT");
      DaNetReportPeerEnd(fn, rcsid, __LINE__, 1, 1);
      return RBM_STATE_ABORTED;
    case MSG_CON: {
      char* line = StrParseNextL(m);
      ErhPrint(line != nullptr ? line : "");
      return kWaitAgain;
    }
    case MSG_MSG: {
      // A plain text: its field is the line.
      char* text = StrParseNextL(m);
      ErhReport(fn, ERH_SEV_LISTLINE, text != nullptr ? text : "", rcsid, __LINE__);
      return kWaitAgain;
    }
    case MSG_MSGFMT:
      // A packed catalogue message travels whole, for the receiver to render.
      ErhReport(fn, ERH_SEV_LISTLINE, StrMsgTextL(m), rcsid, __LINE__);
      return kWaitAgain;
    case MSG_DATA: {
      int number = -1;
      if (StrParseMessageL(m, "%d", &number) != 0) break;
      return RbmAnnounce(r, number) == 1 ? kWaitAgain : RBM_STATE_ABORTED;
    }
    case MSG_LISTEN:
      if (state == RBM_STATE_STOP || state == RBM_STATE_ABORTED) return state;
      if (state == RBM_STATE_START || state == RBM_STATE_RESUME) return RBM_STATE_RUN;
      DbgPlain(-2, "Unexpected MSG_LISTEN while in state %d", state);
      return RBM_STATE_ABORTED;
    default:
      if (id < 0) break;
      DbgPlain(RBM_TRACE, "from NET: Unknown Message ID: %d", id);
      Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_UNKNOWN, id);
      return RBM_STATE_ABORTED;
  }
  // A message that does not parse is reported and the wait goes on.
  Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_FORMAT, ErhGetErrorPacked());
  ErhClear(rcsid, __LINE__);
  return kWaitAgain;
}

int RbmEventLoop(int state) {
  DacmnPtd* d = DacmnGetPtd();
  RbmState* r = RbmGetPtd();
  if (state < RBM_STATE_START || state > RBM_STATE_RESET) ErhAssert(fn, rcsid, __LINE__);
  // The media side is never left waiting for buffers the agent has read:
  // a failed send shows in the wait as the broken connection.
  if (d->maIpcHandle != -1) RbmSendHeld(r, d->maIpcHandle);
  for (;;) {
    int timeout = -1;
    if (state == RBM_STATE_RUN) {
      timeout = r->bufQueue.slots != nullptr && r->bufQueue.head != r->bufQueue.tail ? 0 : -1;
      DbgPlain(RBM_TRACE_BLOCK, "STATE_RUN ...: about to block(%d)", timeout);
    } else {
      DbgPlain(RBM_TRACE, "STATE_%d wait...", state);
    }
    int h = IpcWaitForIpcEvent(timeout);
    // A stop signal ends the agent here, whatever ended the wait: the
    // signal itself, or the relay child that the same Ctrl-C ended.
    DaStopPoll();
    if (state == RBM_STATE_RUN)
      DbgPlain(RBM_TRACE_BLOCK, "EVENT!!!");
    else
      DbgPlain(RBM_TRACE, "Received event.");
    if (h < 0) {
      int event = IpcGetLastIpcEvent();
      if (event == IPC_ERROR_EVENT) {
        DbgPlain(RBM_TRACE, "IPC EVENT ==> IPC_ERROR");
        Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_WAIT, ErhGetErrorPacked());
        ErhClear(rcsid, __LINE__);
        return RBM_STATE_ABORTED;
      }
      if (event == IPC_TIMEOUT) {
        DbgPlain(RBM_TRACE_BLOCK, "IPC EVENT ==> TIMEOUT");
        return RBM_STATE_RUN;
      }
      if (event == IPC_NO_EVENT) {
        DbgPlain(-2, "Unknown handle received. Ignoring");
        Report(ERH_SEV_WARNING, __LINE__, DA_MSG_NO_HANDLE);
        ErhClear(rcsid, __LINE__);
      } else {
        DbgPlain(RBM_TRACE, "Got junk Event. Ignore");
      }
      continue;
    }
    int next;
    if (h > 0 && h == d->smIpcHandle) {
      next = SessionManagerEvent(d, h);
    } else if (h > 0 && h == d->maIpcHandle) {
      next = MediaEvent(r, h, state);
    } else {
      DbgPlain(RBM_TRACE, "Unknown: handle=%d, Sm=%d, Net=%d", h, d->smIpcHandle, d->maIpcHandle);
      return RBM_STATE_ABORTED;
    }
    if (next != kWaitAgain) return next;
  }
}
