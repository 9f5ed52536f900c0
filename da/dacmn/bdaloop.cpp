// Event loop of the backup buffer manager: waits on the session-manager and
// the media-agent (or relay-child) connections and handles what arrives.
//
// Acknowledgements put buffers back into the free queue; a number that does
// not name a buffer handed over to the peer is a protocol violation and ends
// the flow before anything is written into that buffer.  Stop and abort from
// either side end the wait with BM_LOOP_STOP or BM_LOOP_ABORT, reports and
// console lines of the relay child are passed on.
#include <cstdint>

#include "cmn/core/cmntime.h"
#include "cmn/core/codes.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdaint.h"
#include "dacmn/breconn.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacodes.h"
#include "dacmn/danet.h"
#include "dacmn/dastop.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcnegwait.h"
#include "ipc/ipcstrmsg.h"
#include "ipc/secrecon.h"

static const char rcsid[] = "$Id: /src/da/dacmn/bdaloop.cpp#1 $";
static const char fn[] = "BmEventLoop";

template <class... A>
static void Report(int severity, int line, int number, const A&... args) {
  ErhReport(fn, severity, NlsPackMessage(DA_MSG_SET, number, args...), rcsid, line);
}

int BmReceive(int handle, void* buffer, int size) { return IpcReceiveData(handle, buffer, size); }

// The session-manager reconnect lies under this receive: -2 and -3 come from
// it.
int BmSmReceive(int handle, void* buffer, int size) { return RcIpcReceiveData(handle, buffer, size); }

// What a step of the loop decided: a result, or wait again.
static const int kWaitAgain = BM_LOOP_WAIT;
// Lenient mode: the pause before an event on a foreign handle is passed over.
static const int BM_LENIENT_PAUSE_MS = 1000;

// A message from the session manager.
static int SessionManagerEvent(DacmnPtd* d, int handle, int state) {
  char* buffer = d->smRecvBuffer;
  int r = BmSmReceive(handle, buffer, buffer != nullptr ? DACMN_SM_BUFFER_SIZE : 0);
  if (r == 0) {
    DbgPlain(BM_TRACE, "IPC EVENT (BSM) ==> SOCKET CLOSED");
    return state == STATE_STOP ? kWaitAgain : BM_LOOP_ABORT;
  }
  if (r == -3) {
    d->reconPort = 0;
    return BM_LOOP_ABORT;
  }
  if (r == -2) return state == STATE_STOP || state == STATE_DISCONN ? BM_LOOP_STOP : kWaitAgain;
  if (r < 0) {
    DbgPlain(BM_TRACE, "IPC EVENT (BSM) ==> READ ERROR");
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_READ, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return BM_LOOP_ABORT;
  }
  StrMsg own;
  StrMsgInitL(&own);
  StrMsg* m = buffer != nullptr ? &own : IpcGetRecvStrMsg(handle);
  int id = buffer != nullptr ? StrParseInitL(m, buffer, r) : StrParseInitL(m, nullptr);
  int result;
  if (id < 0) {
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_FORMAT);
    result = BM_LOOP_ABORT;
  } else if (id == MSG_ABORT) {
    DbgPlain(BM_TRACE, "from BSM: MSG_ABORT");
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_ABORT);
    result = BM_LOOP_ABORT;
  } else if (id == MSG_STOP) {
    DbgPlain(BM_TRACE, "from BSM: MSG_STOP");
    result = BM_LOOP_STOP;
  } else {
    DbgPlain(BM_TRACE, "from BSM: Unknown Message ID: %d", id);
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_SM_UNKNOWN, id);
    result = BM_LOOP_ABORT;
  }
  if (m == &own) StrMsgFreeBuffersL(&own);
  return result;
}

// An acknowledgement: buffer `n` is free again.
static int Acknowledge(BdaPtd* b, int n) {
  if (n < 0 || n >= b->bufNum || b->bufState == nullptr) {
    BmReportInternal(fn, __LINE__, "buffer number out of range", n);
    return BM_LOOP_ABORT;
  }
  if (b->bufState[n] != BM_BUF_HANDED) {
    BmReportInternal(fn, __LINE__, "buffer returned that was not handed over", n);
    return BM_LOOP_ABORT;
  }
  DbgPlain(BM_TRACE_BLOCK, "ack (%2d)", n);
  if (QuePut(&b->freeBufQue, (uint32_t)n) != 1) {
    DbgPlain(-2, "%s: QuePut (freeBufQue) buffer %ul failed!", fn, (unsigned)n);
    DbgPlain(-2, "Queue size: %d, front : %d, rear: %d", (int)b->freeBufQue.slotCount, (int)b->freeBufQue.head,
             (int)b->freeBufQue.tail);
    ErhAssert(fn, rcsid, __LINE__);
  }
  b->bufState[n] = BM_BUF_FREE;
  return kWaitAgain;
}

int BmNetMessage(BdaPtd* b, StrMsg* m, int state) {
  (void)state;
  int id = StrParseInitL(m, nullptr);
  switch (id) {
    case MSG_ABORT:
      DbgPlain(BM_TRACE, "from NET: MSG_ABORT");
      DaNetReportPeerEnd(fn, rcsid, __LINE__, 0, 1);
      return BM_LOOP_ABORT;
    case MSG_MSG:
    case MSG_MSGFMT:
      // The relay child's report, passed on as it came.
      DbgPlain(BM_TRACE, id == MSG_MSG ? "from NET: MSG_MSG" : "from NET: MSG_MSGFMT");
      ErhReport(fn, ERH_SEV_LISTLINE, StrMsgTextL(m), rcsid, __LINE__);
      return kWaitAgain;
    case MSG_STOP:
      DbgPlain(BM_TRACE, "from NET: MSG_STOP");
      return BM_LOOP_STOP;
    case MSG_CON: {
      DbgPlain(BM_TRACE, "from NET: MSG_CON");
      char* line = StrParseNextL(m);
      ErhPrint(line != nullptr ? line : "");
      return kWaitAgain;
    }
    case MSG_LISTEN:
      DbgPlain(BM_TRACE, "from NET: MSG_LISTEN");
      return BM_LOOP_GO;
    case MSG_DATA: {
      int n = -1;
      if (StrParseMessageL(m, "%d", &n) != 0) break;
      return Acknowledge(b, n);
    }
    default:
      if (id < 0) break;
      DbgPlain(BM_TRACE, "from NET: Unknown Message ID: %d", id);
      Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_UNKNOWN, id);
      return BM_LOOP_ABORT;
  }
  // A message that does not parse is reported and the wait goes on.
  Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_FORMAT, ErhGetErrorPacked());
  return kWaitAgain;
}

// A message from the media agent or the relay child.
static int MediaAgentEvent(BdaPtd* b, int handle, int state) {
  int r = BmReceive(handle, nullptr, 0);
  if (r < 0) {
    Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return BM_LOOP_ABORT;
  }
  if (r == 0) {
    if (state == STATE_DISCONN) return kWaitAgain;
    DaNetReportPeerEnd(fn, rcsid, __LINE__, 0, 0);
    return BM_LOOP_ABORT;
  }
  DbgPlain(BM_TRACE_BLOCK, "IPC EVENT (NETIO) ==> DATA-READY");
  return BmNetMessage(b, IpcGetRecvStrMsg(handle), state);
}

int BmEventLoop(int state) {
  DacmnPtd* d = DacmnGetPtd();
  BdaPtd* b = BdaGetPtd();
  // The peer is never left waiting for buffers the agent has given up.
  if (d->maIpcHandle != -1) BmSendHeld(b, d->maIpcHandle);
  for (;;) {
    // A stop signal ends the agent here, before it waits again.
    DaStopPoll();
    int timeout = -1;
    switch (state) {
      case STATE_INIT:
        DbgPlain(BM_TRACE, "STATE_INIT ...");
        break;
      case STATE_RUN:
        DbgPlain(BM_TRACE_BLOCK, "STATE_RUN ...: block=%d ---->wait", (int)b->blkSeqNo);
        timeout = BmQueueCount(b) == 0 ? -1 : 0;
        break;
      case STATE_STOP:
        DbgPlain(BM_TRACE, "STATE_STOP ...");
        break;
      case STATE_DISCONN:
        DbgPlain(BM_TRACE, "STATE_DISCONN ...");
        break;
      default:
        ErhAssert(fn, rcsid, __LINE__);
    }
    int h = IpcWaitForIpcEvent(timeout);
    b->lastHandle = h;
    if (h < 0) {
      int event = IpcGetLastIpcEvent();
      if (event == IPC_ERROR_EVENT) {
        DaStopPoll();  // the wait was cut short by a stop signal: no failure of its own
        Report(ERH_SEV_CRITICAL, __LINE__, DA_MSG_WAIT, ErhGetErrorPacked());
        ErhClear(rcsid, __LINE__);
        return BM_LOOP_ABORT;
      }
      if (event == IPC_NO_EVENT) {
        DbgPlain(BM_TRACE, "Unknown handle received. Ignoring");
        Report(ERH_SEV_WARNING, __LINE__, DA_MSG_NO_HANDLE);
        ErhClear(rcsid, __LINE__);
        continue;
      }
      if (event == IPC_TIMEOUT) {
        DbgPlain(BM_TRACE_BLOCK, "IPC EVENT ==> TIMEOUT");
        return BM_LOOP_GO;
      }
      DbgPlain(BM_TRACE, "Got junk Event. Ignore");
    }
    int r;
    if (h > 0 && h == d->smIpcHandle) {
      r = SessionManagerEvent(d, h, state);
    } else if (h > 0 && h == d->maIpcHandle) {
      r = MediaAgentEvent(b, h, state);
    } else if (b->mode == BM_MODE_STRICT) {
      DbgPlain(BM_TRACE, "%s: Unknown handle=%d, Sm=%d, Net=%d", fn, h, d->smIpcHandle, d->maIpcHandle);
      return BM_LOOP_ABORT;
    } else {
      DbgPlain(BM_TRACE, "%s: Unknown handle=%d, Sm=%d, Net=%d, sleep.", fn, h, d->smIpcHandle, d->maIpcHandle);
      // The foreign handle stays readable: without the pause the loop
      // would spin on it at full speed.
      CmnSleepMs(BM_LENIENT_PAUSE_MS);
      continue;
    }
    if (r != kWaitAgain) return r;
  }
}
