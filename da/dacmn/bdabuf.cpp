// Block buffer manager of the backup side: connection, geometry, blocks.
//
// BdaPtd (slot 12) holds the segment's geometry, the free-buffer queue, the
// state of every buffer, the open block and the two sequence counters.  The
// invariants: a buffer number is in the queue exactly when its state is
// BM_BUF_FREE; at most one buffer is BM_BUF_CURRENT, the one `blkPtr` lies
// in; a number the peer returns must be BM_BUF_HANDED (bdaloop.cpp checks
// it).  The geometry is checked once, before the segment is attached, so
// every block address computed afterwards lies inside the segment.
#include "dacmn/bdabuf.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/codes.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/bdaint.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacodes.h"
#include "dacmn/danet.h"
#include "dacmn/daproto.h"
#include "ipc/ipcconnto.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipclocal.h"
#include "ipc/ipcpipe.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"
#include "ipc/ipcstrmsg.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/dacmn/bdabuf.cpp#1 $";

// ---- Module record ------------------------------------------------------------------

static void BdaPtdInit(void* instance) { static_cast<BdaPtd*>(instance)->mode = BM_MODE_STRICT; }

static void BdaPtdDestroy(void* instance, int) { BmFreeBuffers(static_cast<BdaPtd*>(instance)); }

const PtdDescriptor BdaPtdDescriptor = {"BdaPtd", nullptr, sizeof(BdaPtd), BdaPtdInit, nullptr, BdaPtdDestroy, nullptr};

BdaPtd* BdaGetPtd(void) {
  BdaPtd* b = static_cast<BdaPtd*>(CmnCtxGet(&BdaPtdDescriptor, CMN_SLOT_BDA));
  if (b != nullptr) return b;
  static BdaPtd fallback;
  static bool made = false;
  if (!made) {
    BdaPtdInit(&fallback);
    made = true;
  }
  return &fallback;
}

void BmFreeBuffers(BdaPtd* b) {
  QueFree(&b->freeBufQue.slots);
  b->freeBufQue = CmnQueue{};
  safe_free(b->bufState, rcsid, __LINE__);
  b->bufState = nullptr;
  DaBatchInit(&b->held, 1);
}

uint32_t BmQueueCount(const BdaPtd* b) {
  const CmnQueue& q = b->freeBufQue;
  if (q.slots == nullptr || q.slotCount == 0) return 0;
  return (q.tail + q.slotCount - q.head) % q.slotCount;
}

// ---- Reports ----------------------------------------------------------------------

// Reports catalogue message set/number with `args` under `function`.
template <class... A>
static void Report(const char* function, int severity, int line, int set, int number, const A&... args) {
  ErhReport(function, severity, NlsPackMessage(set, number, args...), rcsid, line);
}

void BmReportInternal(const char* function, int line, const char* what, int value) {
  ErhMark(ERH_INTERNAL, 0, function, ERH_SEV_CRITICAL, rcsid, line);
  ErhSetInfoF("%s: %d", what, value);
  DbgPlain(-2, "[%s] internal error: %s: %d", function, what, value);
  ErhReportMarked(function, rcsid, line);
  ErhClear(rcsid, line);
}

// ---- The relay start -----------------------------------------------------------------

BmRelayStartFn bmRelayStart = ZR4_CreateBDANetIO;

// ---- Messages -----------------------------------------------------------------------

// Starts message `id` in the send message of `handle`; NULL when the handle
// has none.
static StrMsg* StartMsg(int handle, int id) {
  StrMsg* m = IpcGetSendStrMsg(handle);
  if (m == nullptr || StrMsgStartExL(m, nullptr, 0, id, 0) != 0) return nullptr;
  return m;
}

// Sends message `id` with `fields` (0 to 2) fields: `first` as a signed and
// `second` as an unsigned number.  The send's result, -1 when the message
// cannot be built.
static int SendMsg(int handle, int id, int fields, int first, uint32_t second) {
  StrMsg* m = StartMsg(handle, id);
  if (m == nullptr) return -1;
  int r = 0;
  if (fields == 1) r = StrMsgFAppendL(m, "%d", first);
  if (fields == 2) r = StrMsgFAppendL(m, "%d%u", first, (unsigned)second);
  if (r != 0) return -1;
  return IpcSendStrMsg(handle);
}

// ---- Geometry -------------------------------------------------------------------------

const char* BmCheckGeometry(int32_t section, int32_t bufNum, int32_t bufSize, int32_t bufOffset, int32_t shmemSize) {
  if (bufNum < 1) return "no buffer";
  if (section < 0 || bufSize < 1 || bufOffset < 0 || shmemSize < 1) return "a negative or zero value";
  uint64_t rounded = DaAlign8((uint64_t)bufOffset);
  if (rounded + DA_BLK_HDR_SIZE + BM_MIN_ROOM > (uint64_t)bufSize) return "no room for a block header and a record";
  if ((uint64_t)bufSize * (uint64_t)bufNum * ((uint64_t)section + 1) > (uint64_t)shmemSize) {
    return "the buffers do not fit the segment";
  }
  return nullptr;
}

int BmParseListen(StrMsg* m, BdaPtd* b, int relay) {
  int id = StrParseInitL(m, nullptr);
  int r = -1;
  if (id == MSG_LISTEN && relay) {
    r = StrParseMessageL(m, "%d%d%d%d%d%d", &b->shmemKey, &b->shmemSize, &b->shmemSection, &b->bufNum, &b->bufSize,
                         &b->bufOffset);
  } else if (id == MSG_LISTEN) {
    // The third field, the media agent's own attach address, is not used.
    r = StrParseMessageL(m, "%d%d%*%d%d%d%d", &b->shmemSection, &b->shmemKey, &b->bufSize, &b->bufNum, &b->shmemSize,
                         &b->bufOffset);
  }
  if (r == 0) return 1;
  DbgPlain(-2, "[BmInit] the %s's message (id %d) is not a MSG_LISTEN of %d fields",
           relay ? "relay child" : "media agent", id, relay ? 6 : 7);
  b->bufNum = 0;
  return 0;
}

// Traces the geometry, checks it and attaches the segment; 1 or 0 (reported).
static int AttachSegment(BdaPtd* b, int handle) {
  static const char fn[] = "BmInit";
  DbgPlain(BM_TRACE, "shmemKey\t= %d", b->shmemKey);
  DbgPlain(BM_TRACE, "shmemSize\t= %d", b->shmemSize);
  DbgPlain(BM_TRACE, "shmemSection\t= %d", b->shmemSection);
  DbgPlain(BM_TRACE, "shmemBasePtr\t= 0x%p", (void*)b->shmemBasePtr);
  DbgPlain(BM_TRACE, "bufNum\t\t=%d", b->bufNum);
  DbgPlain(BM_TRACE, "bufSize\t\t=%d", b->bufSize);
  DbgPlain(BM_TRACE, "bufOffset\t=%d", b->bufOffset);
  const char* bad = BmCheckGeometry(b->shmemSection, b->bufNum, b->bufSize, b->bufOffset, b->shmemSize);
  if (bad != nullptr) {
    DbgPlain(-2, "[%s] geometry refused: %s (section %d, bufNum %d, bufSize %d, bufOffset %d, shmemSize %d)", fn, bad,
             b->shmemSection, b->bufNum, b->bufSize, b->bufOffset, b->shmemSize);
    b->bufNum = 0;
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_ATTACH, bad);
    return 0;
  }
  void* base = nullptr;
  if (IpcAttachShmem(handle, b->shmemKey, &base, b->shmemSize) < 0) {
    b->bufNum = 0;
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_ATTACH, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  b->shmemBasePtr = static_cast<unsigned char*>(base);
  DaNetReleaseRelaySegment(handle);
  return 1;
}

void BmMakeQueue(BdaPtd* b) {
  BmFreeBuffers(b);
  if (QueInit(&b->freeBufQue, (uint32_t)b->bufNum) != 1) ErhAssert("BmInit", rcsid, __LINE__);
  b->bufState = static_cast<uint8_t*>(safe_calloc((size_t)b->bufNum, 1, rcsid, __LINE__));
  for (int32_t i = 0; i < b->bufNum; i++) {
    if (QuePut(&b->freeBufQue, (uint32_t)i) != 1) ErhAssert("BmInit", rcsid, __LINE__);
    b->bufState[i] = BM_BUF_FREE;
  }
}

// ---- Connecting ---------------------------------------------------------------------

// Direct mode: connection, first message, protocol check, MSG_LISTEN's seven
// fields.  1 or 0 (reported).
static int ConnectDirect(DacmnPtd* d, BdaPtd* b) {
  static const char fn[] = "BmInit";
  int h = IpcConnectToProcessDataTransfer(d->maHost, d->maPort, 0);
  if (h < 0) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_CONNECT, d->maHost, d->maPort, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  d->maIpcHandle = h;
  if (IpcNewStrMsgs(h) < 0) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  if (BmReceive(h, nullptr, 0) <= 0) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_FIRST_MSG, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  // Negotiated, or no negotiation offered; anything else is a failure.
  int pc = DaProtocolCheck(h);
  if (pc != DA_PROTO_NEGOTIATED && pc != DA_PROTO_NONE) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_CMN_MSG_SET, DA_MSG_PROTOCOL);
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  if (BmParseListen(IpcGetRecvStrMsg(h), b, 0) != 1) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_FIRST_MSG, "no MSG_LISTEN");
    return 0;
  }
  return 1;
}

// Relayed mode: the relay child and the pipe pair's messages.  1 or 0.
static int StartRelay(DacmnPtd* d, const char* appArg, const char* dbgRanges, const char* dbgPostfix,
                      const char* dbgSelect, int reportLevel) {
  if (bmRelayStart(appArg, dbgPostfix, dbgRanges, dbgSelect, reportLevel) != 1) return 0;
  if (IpcNewStrMsgs(d->maIpcHandle) < 0) {
    Report("BmInit", ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  return 1;
}

// Relayed mode: the child's MSG_LISTEN with six fields.  1 or 0.
static int ListenRelay(DacmnPtd* d, BdaPtd* b) {
  static const char fn[] = "BmInit";
  if (BmEventLoop(STATE_INIT) != BM_LOOP_GO) return 0;
  if (BmParseListen(IpcGetRecvStrMsg(d->maIpcHandle), b, 1) != 1) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_FIRST_MSG, "no MSG_LISTEN");
    return 0;
  }
  return 1;
}

// Sends the open message.  1 or 0 (reported).  To a relay child (`relayed`)
// that has already ended the send meets a closed pipe: that is no failure of
// its own, since the child's report of why it ended waits in the other pipe
// and the listen that follows reads it and the pipe's end.
static int SendOpen(DacmnPtd* d, BdaPtd* b, const char* openName1, const char* openName2, char** mirror,
                    bool relayed) {
  static const char fn[] = "BmInit";
  int h = d->maIpcHandle;
  StrMsg* m = nullptr;
  int r = 0;
  if (d->netIO == 0 && openName1 != nullptr && openName1[0] != '\0') {
    DbgPlain(BM_TRACE, " sending MSG_OPEN_NOMEMCPY %s", openName1);
    m = StartMsg(h, MSG_OPEN_NOMEMCPY);
    r = m == nullptr ? -1 : StrMsgFAppendL(m, "%d%s%s", d->agentId, openName1, openName2 != nullptr ? openName2 : "");
    b->zeroCopy = 1;
  } else {
    DbgPlain(BM_TRACE, " sending MSG_OPEN");
    m = StartMsg(h, MSG_OPEN);
    if (m == nullptr) {
      r = -1;
    } else if (mirror != nullptr && mirror[0] != nullptr) {
      r = StrMsgFAppendL(m, "%d%d%s%d%s%d%d", d->agentId, -1, CmnGetProgName(), 0, "", 0, b->bufNum);
      if (r == 0) r = d->netIO == 0 ? StrMsgFAppendL(m, "%d%d%d", 3, 0, 0) : StrMsgFAppendL(m, "%d", 1);
      for (char** s = mirror; r == 0 && *s != nullptr; s++) r = StrMsgAppendL(m, *s);
    } else {
      r = StrMsgFAppendL(m, "%d", d->agentId);
    }
  }
  if (r != 0) {
    BmReportInternal(fn, __LINE__, "the open message cannot be built for agent", d->agentId);
    return 0;
  }
  StrParseMessageToDebugsL(m, nullptr, BM_TRACE, nullptr, " ", 0);
  if (IpcSendStrMsg(h) < 0) {
    if (relayed && ErhGetSysErrno() == EPIPE) {
      DbgPlain(BM_TRACE, " the relay child ended before the open message");
      ErhClear(rcsid, __LINE__);
      return 1;
    }
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  return 1;
}

int BmInit(const char* appArg, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect, int reportLevel,
           int ipcMode, double netLoad, int smHandle, char* smBuffer, int agentId, const char* host, int port,
           const char* outputPath, const char* openName1, const char* openName2, char** mirror) {
  static const char fn[] = "BmInit";
  DbgFcnIn(rcsid, __LINE__, fn, BM_TRACE, "host:%s, port:%d, agent id:%d", host != nullptr ? host : "", port, agentId);
  DacmnPtd* d = DacmnGetPtd();
  BdaPtd* b = BdaGetPtd();
  d->ipcMode = ipcMode;
  d->smIpcHandle = smHandle;
  d->smRecvBuffer = smBuffer;
  d->agentId = agentId;
  StrCopy(d->maHost, host != nullptr ? host : "", DACMN_HOST_MAX);
  d->maPort = port;
  StrCopy(d->outputPath, outputPath != nullptr ? outputPath : "", DACMN_PATH_MAX);
  d->netLoad = netLoad;
  d->reconnect = d->reconPort;
  d->netIO = 1;
  BmFreeBuffers(b);
  b->bufNum = 0;
  b->blkPtr = nullptr;
  b->zeroCopy = 0;
  b->shmemBasePtr = nullptr;

  bool haveHost = d->maHost[0] != '\0';
  if (haveHost) {
    int local = IpcIPIsLocal(d->maHost);
    if (local < 0) {
      DbgPlain(BM_TRACE, "IpcIPIsLocal failed! errno %d\n", ErhGetSysErrno());
      ErhClear(rcsid, __LINE__);
    } else {
      d->netIO = local == 1 ? 0 : 1;
    }
    DbgPlain(BM_TRACE, "Local host backup for %s => %s\n", d->maHost, d->netIO == 0 ? "TRUE" : "FALSE");
  }
  int forced = d->netIO;
  if (EnvReadInt("ZR4BDANET", &forced) == 1) {
    d->netIO = forced;
    DbgPlain(BM_TRACE, "Local backup overridden by environment option => NetIO=%d\n", d->netIO);
  }

  int ok;
  if (haveHost && d->netIO == 0) {
    ok = ConnectDirect(d, b) && SendOpen(d, b, openName1, openName2, mirror, false);
  } else {
    ok = StartRelay(d, appArg, dbgRanges, dbgPostfix, dbgSelect, reportLevel) &&
         SendOpen(d, b, openName1, openName2, mirror, true) && ListenRelay(d, b);
  }
  ok = ok && AttachSegment(b, d->maIpcHandle);
  if (ok) {
    BmMakeQueue(b);
    DaBatchInit(&b->held, DaBatchLimit(!(haveHost && d->netIO == 0), b->bufNum, b->bufSize, DA_BATCH_WRITE));
    b->blkPtr = nullptr;
    b->blkSeqNo = 0;
    ok = BmGetBlock();
  }
  DbgFcnOut(rcsid, __LINE__, fn, BM_TRACE, "(int) %d", ok);
  return ok;
}

// ---- Blocks -------------------------------------------------------------------------

// Opens the block of buffer `id` at `bufPtr`.
static void OpenBlock(BdaPtd* b, unsigned char* bufPtr) {
  uint32_t rounded = (uint32_t)DaAlign8((uint64_t)b->bufOffset);
  b->bufPtr = bufPtr;
  b->blkPtr = bufPtr + rounded;
  b->blkSize = b->bufSize - (int32_t)rounded;
  b->blkIndex = DA_BLK_HDR_SIZE;
}

int BmGetBlock(void) {
  static const char fn[] = "BmGetBlock";
  BdaPtd* b = BdaGetPtd();
  if (b->blkPtr != nullptr || b->bufState == nullptr) ErhAssert(fn, rcsid, __LINE__);
  if (BmQueueCount(b) == 0) {
    int r = BmEventLoop(STATE_RUN);
    if (r == BM_LOOP_STOP) {
      DacmnPtd* d = DacmnGetPtd();
      DbgPlain(BM_TRACE, "%s: Got unexpected STATE_STOP from BmEventLoop state %d", fn, STATE_RUN);
      DbgPlain(BM_TRACE, "Ipc handle %d, Sm handle=%d, Net handle=%d", b->lastHandle, d->smIpcHandle, d->maIpcHandle);
      return 0;
    }
    if (r != BM_LOOP_GO) return 0;
    if (BmQueueCount(b) == 0) {
      // Woken without a buffer coming back: the peer broke the hand-over
      // (a MSG_LISTEN in the middle of the flow).
      BmReportInternal(fn, __LINE__, "no buffer free after the wait, last handle", b->lastHandle);
      return 0;
    }
  }
  uint32_t id = 0;
  QueGet(&b->freeBufQue, &id);
  b->bufID = (int32_t)id;
  b->bufState[id] = BM_BUF_CURRENT;
  uint64_t at =
      (uint64_t)b->bufSize * (uint64_t)b->bufNum * (uint64_t)b->shmemSection + (uint64_t)b->bufSize * (uint64_t)id;
  OpenBlock(b, b->shmemBasePtr + at);
  b->zeroCopy = 0;
  DbgPlain(BM_TRACE_BLOCK, "%s: bufID=%d bufPtr=%p blkPtr=%p blkSize=%d blkIndex=%d", fn, b->bufID, (void*)b->bufPtr,
           (void*)b->blkPtr, b->blkSize, b->blkIndex);
  return 1;
}

unsigned char* BmAlloc(int want, int min, int* granted) {
  static const char fn[] = "BmAlloc";
  if (granted != nullptr) *granted = 0;
  if (want < min) ErhAssert(fn, rcsid, __LINE__);
  BdaPtd* b = BdaGetPtd();
  if (b->blkPtr == nullptr) return nullptr;
  if (b->blkSize - b->blkIndex < min) {
    if (b->blkSize - (int)DA_BLK_HDR_SIZE < min) {
      Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_REC_SIZE, min, b->blkSize - (int)DA_BLK_HDR_SIZE);
      return nullptr;
    }
    if (BmSendBlock() != 1 || BmGetBlock() != 1) return nullptr;
  }
  if (b->blkSize - b->blkIndex < want) want = b->blkSize - b->blkIndex;
  if (granted != nullptr) *granted = want;
  return b->blkPtr + b->blkIndex;
}

int BmWrite(int n) {
  static const char fn[] = "BmWrite";
  BdaPtd* b = BdaGetPtd();
  if (b->blkPtr == nullptr) return 0;
  if (n < (int)DA_REC_HDR_SIZE || n > b->blkSize - b->blkIndex) ErhAssert(fn, rcsid, __LINE__);
  HostNetRec(b->blkPtr + b->blkIndex);
  uint64_t next = (uint64_t)b->blkIndex + DaAlign8((uint64_t)n);
  b->blkIndex = next < (uint64_t)b->blkSize ? (int32_t)next : b->blkSize;
  if (b->blkSize - b->blkIndex >= BM_MIN_ROOM) return 1;
  return BmSendBlock() == 1 && BmGetBlock() == 1 ? 1 : 0;
}

int BmSendBlock(void) {
  static const char fn[] = "BmSendBlock";
  BdaPtd* b = BdaGetPtd();
  if (b->blkPtr == nullptr) return 0;
  DacmnPtd* d = DacmnGetPtd();
  DbgPlain(BM_TRACE_BLOCK, "send (%2d)", b->bufID);
  memset(b->blkPtr, 0, DA_BLK_HDR_SIZE);
  DaBlockHeader h;
  DaBlockHeaderInit(&h, (uint32_t)d->agentId, b->blkSeqNo++, (uint32_t)b->blkSize, (uint32_t)b->blkIndex);
  DaBlockHeaderPut(b->blkPtr, &h);
  DaBlkHeaderToNet(b->blkPtr);
  b->blkPtr = nullptr;
  b->bufState[b->bufID] = BM_BUF_HANDED;
  int r;
  if (b->zeroCopy) {
    BmSendHeld(b, d->maIpcHandle);  // the blocks before it leave first
    DbgPlain(BM_TRACE_BLOCK, "BDA -> BMA-NET: MSG_DATA_NOMEMCPY (%2d, %x)", b->bufID, b->zeroCopyValue);
    r = SendMsg(d->maIpcHandle, MSG_DATA_NOMEMCPY, 2, b->bufID, b->zeroCopyValue);
  } else {
    DbgPlain(BM_TRACE_BLOCK, "BDA -> BMA-NET: MSG_DATA (%2d)", b->bufID);
    r = DaBatchAdd(&b->held, d->maIpcHandle, MSG_DATA, 1, b->bufID, 0);
  }
  if (r < 0) {
    // The broken connection ends the next wait (80/1028 or 80/1029); the
    // block itself is not sent again.
    DbgPlain(-2, "[%s] MSG_DATA (%d) could not be sent on handle %d: error %d", fn, b->bufID, d->maIpcHandle,
             ErhGetError());
    ErhClear(rcsid, __LINE__);
  }
  return 1;
}

void BmSendHeld(BdaPtd* b, int handle) {
  if (DaBatchSend(&b->held, handle) != 0) {
    // As for a single MSG_DATA: the broken connection ends the next wait.
    DbgPlain(-2, "[BmSendHeld] MSG_DATA could not be sent on handle %d: error %d", handle, ErhGetError());
    ErhClear(rcsid, __LINE__);
  }
}

int BmFlush(void) {
  static const char fn[] = "BmFlush";
  BdaPtd* b = BdaGetPtd();
  DbgFcnIn(rcsid, __LINE__, fn, BM_TRACE, "blocks sent: %u", b->blkSeqNo);
  if (b->blkPtr != nullptr) {
    if (b->blkIndex > (int)DA_BLK_HDR_SIZE) {
      BmSendBlock();
    } else {
      if (QuePutFront(&b->freeBufQue, (uint32_t)b->bufID) != 1) ErhAssert(fn, rcsid, __LINE__);
      b->bufState[b->bufID] = BM_BUF_FREE;
      b->blkPtr = nullptr;
    }
  }
  int r = BM_LOOP_GO;
  while (b->bufState != nullptr && BmQueueCount(b) < (uint32_t)b->bufNum) {
    r = BmEventLoop(STATE_RUN);
    if (r != BM_LOOP_GO) break;
    uint32_t count = BmQueueCount(b);
    if (count < (uint32_t)b->bufNum) {
      DbgPlain(BM_TRACE, "Waiting for buffer ack, remaining %d", b->bufNum - (int)count);
      // At most a second until the next look, but no longer than the next
      // acknowledgement takes to arrive.
      if (IpcWaitForReadOnHandle(DacmnGetPtd()->maIpcHandle, 1) < 0) ErhClear(rcsid, __LINE__);
    }
  }
  int ok = r == BM_LOOP_GO && b->bufState != nullptr && BmQueueCount(b) == (uint32_t)b->bufNum ? 1 : 0;
  DbgFcnOut(rcsid, __LINE__, fn, BM_TRACE, "(int) %d", ok);
  return ok;
}

// Relayed mode, after MSG_STOP: the relay child's answer.  Its reports are
// passed on while it comes.  1 for its MSG_STOP; 0 for anything else (an
// abort, a close, a message that breaks the hand-over), reported.
static int RelayAnswer(BdaPtd* b, int h) {
  static const char fn[] = "BmExit";
  for (;;) {
    int r = BmReceive(h, nullptr, 0);
    if (r <= 0) {
      if (r == 0) {
        DaNetReportPeerEnd(fn, rcsid, __LINE__, 0, 0);
      } else {
        Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_NET_IO, ErhGetErrorPacked());
      }
      ErhClear(rcsid, __LINE__);
      return 0;
    }
    int result = BmNetMessage(b, IpcGetRecvStrMsg(h), STATE_STOP);
    if (result == BM_LOOP_STOP) return 1;
    if (result != BM_LOOP_WAIT) return 0;
  }
}

int BmExit(int abortFlag) {
  static const char fn[] = "BmExit";
  DacmnPtd* d = DacmnGetPtd();
  BdaPtd* b = BdaGetPtd();
  int h = d->maIpcHandle;
  if (h == -1) return 1;
  DbgFcnIn(rcsid, __LINE__, fn, BM_TRACE, "abort:%d", abortFlag);
  if (IpcDetachShmem(h) < 0) ErhClear(rcsid, __LINE__);
  b->shmemBasePtr = nullptr;
  b->blkPtr = nullptr;
  BmSendHeld(b, h);
  DbgPlain(BM_TRACE, "BmExit :  MSG_STOP send to BMA-NET");
  int sent = SendMsg(h, MSG_STOP, 0, 0, 0) >= 0 ? 1 : 0;
  if (!sent && !abortFlag) {
    // The end of the stream never reached the other side: the backup is
    // not complete.
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_SET, DA_MSG_NET_IO, ErhGetErrorPacked());
  }
  if (!sent) ErhClear(rcsid, __LINE__);
  int ok;
  if (d->netIO == 0) {
    IpcCloseConnection(h);
    ok = sent;
  } else {
    // The relay child answers the stop only when the blocks are safe (the
    // output file closed, or the stop passed to the media agent): a backup
    // is complete only with that answer.
    ok = sent && (abortFlag || RelayAnswer(b, h));
    DaNetClosePipes();
  }
  ErhClear(rcsid, __LINE__);
  d->maIpcHandle = -1;
  BmFreeBuffers(b);
  b->bufNum = 0;
  int result = 1;
  if (!abortFlag && !ok) {
    result = 0;
  } else if (d->ipcMode && !abortFlag) {
    result = BmEventLoop(STATE_DISCONN) == BM_LOOP_STOP ? 1 : 0;
  }
  DbgFcnOut(rcsid, __LINE__, fn, BM_TRACE, "(int) %d", result);
  return result;
}

unsigned char* BmAllocShm(unsigned char* address, uint32_t value, int* room) {
  static const char fn[] = "BmAllocShm";
  if (room != nullptr) *room = 0;
  if (address == nullptr) ErhAssert(fn, rcsid, __LINE__);
  BdaPtd* b = BdaGetPtd();
  if (b->blkPtr == nullptr) return nullptr;
  if (b->blkIndex > (int)DA_BLK_HDR_SIZE && (BmSendBlock() != 1 || BmGetBlock() != 1)) return nullptr;
  OpenBlock(b, address);
  b->zeroCopyValue = value;
  b->zeroCopy = 1;
  if (room != nullptr) *room = b->blkSize - (int)DA_BLK_HDR_SIZE;
  return b->blkPtr + DA_BLK_HDR_SIZE;
}

void BmGetBufInfo(int* bufSize, int* firstRecord) {
  BdaPtd* b = BdaGetPtd();
  if (bufSize != nullptr) *bufSize = b->bufSize;
  if (firstRecord != nullptr) *firstRecord = (int)DaAlign8((uint64_t)b->bufOffset) + (int)DA_BLK_HDR_SIZE;
}

int BmSetMode(int mode) {
  BdaPtd* b = BdaGetPtd();
  int old = b->mode;
  b->mode = mode;
  return old;
}
