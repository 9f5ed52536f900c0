// The backup relay's reconnect to its media agent (ReconnectDAMA).
//
// Both sides count modulo M = 2 x bufNum: the relay every block header it
// sent (S) and every message it received from the media agent (K), the
// media agent every block it received whole (B) and every acknowledgement
// it sent (A).  At most bufNum buffers are away from the agent, so after a
// break S - B (mod M) blocks never arrived and A - K (mod M) acknowledgements
// never came back, and neither difference can exceed bufNum.  The lost
// acknowledgements name the buffers that follow the last acknowledged one,
// since the agent hands its buffers over in turn and the media agent answers
// in order; the lost blocks are the last numbers taken from ring toMA, whose
// slots still hold them.
//
// The number of the last acknowledgement queued is kept by the relay
// itself (starting at bufNum - 1, so that the first one generated is buffer
// 0), not read back from the slot before the ring's head: before the first
// acknowledgement that slot was never written.
#include <cstdint>

#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacodes.h"
#include "dacmn/danet.h"
#include "dacmn/danetint.h"
#include "ipc/ipcconnto.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcstrmsg.h"
#include "ipc/ipcwait.h"
#include "ipc/secrecon.h"

static const char rcsid[] = "$Id: /src/da/dacmn/danetrecon.cpp#1 $";

int WaitForMessage(int handle, char* buffer, int timeout) {
  int ready = IpcWaitForReadOnHandle(handle, timeout);
  if (ready != handle) {
    if (IpcGetLastIpcEvent() == IPC_TIMEOUT) {
      DbgPlain(NET_TRACE, "WaitForMessage: Reconnect error!\nTimeout waiting for message!! \n");
      return -1;
    }
    DbgPlain(NET_TRACE, "WaitForMessage: Reconnect error!\nSocket closed while waiting for message!! \n");
    return 0;
  }
  int n = IpcReceiveData(handle, buffer, buffer != nullptr ? 1024 : 0);
  if (n > 0) return 1;
  if (n == 0) {
    DbgPlain(NET_TRACE, "WaitForMessage: Reconnect error!\nSocket closed while waiting for message!! \n");
    return 0;
  }
  DbgPlain(NET_TRACE, "Reconnect error!\n  Error in IpcReceiveData() \n");
  return -1;
}

int DaNetBufferState(StrMsg* m, int modulo, int* blocks, int* acks) {
  int b = -1, a = -1;
  if (StrParseMessageL(m, "%d%d", &b, &a) != 0 || b < 0 || b >= modulo || a < 0 || a >= modulo) return 0;
  *blocks = b;
  *acks = a;
  return 1;
}

int NetFwdAck(IdRing* toDA, int* lastAck, int count, int bufNum) {
  if (count == 0) DbgPlain(NET_TRACE, "%s: All ACKs received", "NetFwdAck");
  int n = (*lastAck + 1) % bufNum;
  for (int i = 0; i < count; i++) {
    if (IdRingPut(toDA, n) != 0) return -1;
    DbgPlain(NET_TRACE, "%s: acknowledgement of buffer %d regenerated", "NetFwdAck", n);
    *lastAck = n;
    n = (n + 1) % bufNum;
  }
  return 0;
}

int NetRewData(IdRing* toMA, int count) {
  if (count == 0)
    DbgPlain(NET_TRACE, "%s: next block that should be send is correct one, proceeding normally [all ACK ok]",
             "NetRewData");
  for (int i = 0; i < count; i++) {
    if (toMA->idSize >= DA_NET_RING_SIZE) {
      DbgPlain(NET_TRACE, "%s: Buffer full", "NetRewData");
      return -1;
    }
    toMA->idTail = (toMA->idTail + DA_NET_RING_SIZE - 1) % DA_NET_RING_SIZE;
    toMA->idSize++;
  }
  return 0;
}

int DaNetResync(IdRing* toMA, IdRing* toDA, int* lastAck, int* sent, int* acked, int bufNum, int blocks, int acks) {
  const int modulo = 2 * bufNum;
  int dataDiff = *sent - blocks;
  if (*sent < blocks) dataDiff += modulo;
  int ackDiff = acks - *acked;
  if (acks < *acked) ackDiff += modulo;
  DbgPlain(NET_TRACE, "Reconnect: data_diff=%d ack_diff=%d\n", dataDiff, ackDiff);
  DbgPlain(NET_TRACE, "Reconnect: DA BUFFER STATE DAblockCRC=%d DAackCRC=%d\n", *sent, *acked);
  // Every lost block and every lost acknowledgement is a buffer away from
  // the agent, and there are only bufNum buffers.
  if (dataDiff + ackDiff > bufNum) {
    DbgPlain(-2, "[%s] Reconnect: the counters do not fit %d buffers (data_diff=%d ack_diff=%d)", "ReconnectDAMA",
             bufNum, dataDiff, ackDiff);
    return 0;
  }
  if (NetFwdAck(toDA, lastAck, ackDiff, bufNum) != 0 || NetRewData(toMA, dataDiff) != 0) return 0;
  *sent = blocks;
  *acked = acks;
  return 1;
}

// Connects again within `limit` seconds, pausing between tries.  The new
// handle, or -1.
static int ConnectAgain(int limit) {
  DacmnPtd* d = DacmnGetPtd();
  int64_t start = CmnMonoMs();
  while (limit > 0 && CmnMonoMs() - start < (int64_t)limit * 1000) {
    int h = IpcConnectToProcessDataTransfer(d->maHost, d->maPort, 0);
    if (h > 0) return h;
    ErhClear(rcsid, __LINE__);
    CmnSleepMs(DA_NET_RECONNECT_PAUSE_MS);
  }
  return -1;
}

int ReconnectDAMA(int* maHandle, IdRing* toMA, IdRing* toDA, int* lastAck, int* sent, int* acked, int bufNum,
                  int bufSize) {
  static const char fn[] = "ReconnectDAMA";
  DacmnPtd* d = DacmnGetPtd();
  int limit = DA_NET_RECONNECT_RETRY_DEFAULT;
  EnvReadInt("ZR4RECONNECT_RETRY", &limit);
  DbgPlain(NET_TRACE, "Reconnect: Closing old conection.\n");
  ErhClear(rcsid, __LINE__);
  if (*maHandle != -1) IpcCloseConnection(*maHandle);
  ErhClear(rcsid, __LINE__);
  *maHandle = ConnectAgain(limit);
  if (*maHandle < 0) {
    DbgPlain(NET_TRACE, "Reconnect: Connect to process failed! Timeout interval for reconnecting elapsed!\n");
    return -1;
  }
  int h = *maHandle;
  if (IpcNewStrMsgs(h) != 0) {
    DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_MSG_SET, DA_MSG_NET_IO, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  DbgPlain(NET_TRACE, "Reconnect: connection succeeded. New MAHandle=%d\n", h);
  DbgPlain(NET_TRACE, " Wait for MSG_LISTEN \n");
  int w = WaitForMessage(h, nullptr, DA_NET_RECONNECT_WAIT_SECONDS);
  if (w < 0) return -1;
  StrMsg* m = IpcGetRecvStrMsg(h);
  int id = w == 1 ? StrParseInitL(m, nullptr) : -1;
  if (id != MSG_LISTEN) {
    DbgPlain(NET_TRACE, "Reconnect: Unexpected msg #%d. Should be MSG_LISTEN!\n", id);
    return -1;
  }
  // The relay's segment and the offsets in it were made for the first
  // geometry: a media agent that comes back with other buffers cannot be
  // served from them.
  BdaPtd g = {};
  const char* bad = DaNetMediaAgentGeometry(m, &g, 0);
  if (bad == nullptr && (g.bufNum != bufNum || g.bufSize != bufSize)) bad = "other buffers than before";
  if (bad != nullptr) {
    DbgPlain(-2, "[%s] Reconnect: the media agent's MSG_LISTEN is refused: %s (bufNum %d, bufSize %d)", fn, bad,
             g.bufNum, g.bufSize);
    ErhClear(rcsid, __LINE__);
    return -1;
  }
  DbgPlain(NET_TRACE, "Reconnect: NETIO sends MSG_DAMA_RECONNECT \n");
  if (DaNetSendSync(h, MSG_DAMA_RECONNECT, 1, d->agentId, 0) < 0) {
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  DbgPlain(NET_TRACE, "Reconnect: Wait for MSG_MA_BUFFER_STATE");
  w = WaitForMessage(h, nullptr, DA_NET_RECONNECT_WAIT_SECONDS);
  if (w < 0) {
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  id = w == 1 ? StrParseInitL(m, nullptr) : -1;
  if (id != MSG_MA_BUFFER_STATE) {
    DbgPlain(NET_TRACE, "Reconnect: Unexpected msg #%d. Should be MSG_MA_BUFFER_STATE\n", id);
    return -1;
  }
  const int modulo = 2 * bufNum;
  int blocks = 0, acks = 0;
  if (DaNetBufferState(m, modulo, &blocks, &acks) != 1) {
    DbgPlain(-2, "[%s] Reconnect: MSG_MA_BUFFER_STATE without two counters below %d", fn, modulo);
    return -1;
  }
  DbgPlain(NET_TRACE, "Reconnect: MSG_MA_BUFFER_STATE MAblockCRC=%d MAackCRC=%d\n", blocks, acks);
  if (DaNetResync(toMA, toDA, lastAck, sent, acked, bufNum, blocks, acks) != 1) return -1;
  DbgPlain(NET_TRACE, "Reconnect: Reconnected successfully!\n");
  ErhClear(rcsid, __LINE__);
  d->state |= DACMN_STATE_MA_RECONNECTED;
  return 1;
}
