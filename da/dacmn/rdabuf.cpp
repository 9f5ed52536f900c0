// The restore block buffer manager: connection, geometry, blocks, records.
//
// RbmState (slot 11) holds the segment's geometry, the queue of announced
// buffers, where every buffer is, the held block and the two sequence
// counters.  The invariants: a buffer number is in bufQueue exactly when its
// place is RBM_BUF_QUEUED; at most one buffer is RBM_BUF_HELD, the one
// blkPtr lies in; the geometry was checked before the segment was attached,
// so every block address lies inside the segment; a block's used bytes and
// each record were checked (dacheck.h) before they are converted, so every
// record returned lies inside the used bytes of its block.
#include "dacmn/rdabuf.h"

#include <cstdint>
#include <cstring>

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
#include "dacmn/rdaint.h"
#include "ipc/ipcconnto.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipclocal.h"
#include "ipc/ipcpipe.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcstrmsg.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"
#include "zr4df/dalayout.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/dacmn/rdabuf.cpp#1 $";

// ---- Module record ------------------------------------------------------------------

static RbmState rbmStatic;

const PtdDescriptor RdaPtdDescriptor = {"RdaPtd", &rbmStatic, sizeof(RbmState), nullptr, nullptr, nullptr, nullptr};

RbmState* RbmGetPtd(void) {
  RbmState* r = static_cast<RbmState*>(CmnCtxGet(&RdaPtdDescriptor, CMN_SLOT_RDA));
  return r != nullptr ? r : &rbmStatic;
}

void RbmFreeBuffers(RbmState* r) {
  QueFree(&r->bufQueue.slots);
  r->bufQueue = CmnQueue{};
  safe_free(r->bufWhere, rcsid, __LINE__);
  r->bufWhere = nullptr;
  r->blkPtr = nullptr;
  DaBatchInit(&r->held, 1);
}

void RbmMakeQueue(RbmState* r) {
  RbmFreeBuffers(r);
  if (QueInit(&r->bufQueue, (uint32_t)r->bufNum) != 1) ErhAssert("RbmInit", rcsid, __LINE__);
  r->bufWhere = static_cast<uint8_t*>(safe_calloc((size_t)r->bufNum, 1, rcsid, __LINE__));
}

static bool QueueEmpty(const RbmState* r) { return r->bufQueue.slots == nullptr || r->bufQueue.head == r->bufQueue.tail; }

int RbmAnnounce(RbmState* r, int n) {
  static const char fn[] = "RbmEventLoop";
  if (n < 0 || n >= r->bufNum || r->bufWhere == nullptr) {
    BmReportInternal(fn, __LINE__, "announced buffer number out of range", n);
    return 0;
  }
  if (r->bufWhere[n] != RBM_BUF_MEDIA) {
    BmReportInternal(fn, __LINE__, "buffer announced again before it was released", n);
    return 0;
  }
  DbgPlain(RBM_TRACE_BLOCK, "ack (%2d)", n);
  // Every number is queued at most once, so the queue of bufNum places
  // cannot be full here.
  if (QuePut(&r->bufQueue, (uint32_t)n) != 1) ErhAssert(fn, rcsid, __LINE__);
  r->bufWhere[n] = RBM_BUF_QUEUED;
  return 1;
}

// ---- Reports ----------------------------------------------------------------------

template <class... A>
static void Report(const char* function, int severity, int line, int number, const A&... args) {
  ErhReport(function, severity, NlsPackMessage(DA_MSG_SET, number, args...), rcsid, line);
}

// Reports the error a stream check marked (critical) and clears it.
static void ReportRefused(const char* function, int line) {
  ErhReportMarked(function, rcsid, line);
  ErhClear(rcsid, line);
}

// ---- The relay start -----------------------------------------------------------------

RbmRelayStartFn rbmRelayStart = ZR4_CreateRDANetIO;

// ---- Messages -----------------------------------------------------------------------

// Sends `id` on `handle` with no field, one ("%d") or two ("%d%d").  The
// send's result; -1 when the message cannot be built.
static int SendMsg(int handle, int id, int fields, int first = 0, int second = 0) {
  StrMsg* m = IpcGetSendStrMsg(handle);
  if (m == nullptr || StrMsgStartExL(m, nullptr, 0, id, 0) != 0) return -1;
  int r = 0;
  if (fields == 1) r = StrMsgFAppendL(m, "%d", first);
  if (fields == 2) r = StrMsgFAppendL(m, "%d%d", first, second);
  if (r != 0) return -1;
  return IpcSendStrMsg(handle);
}

// ---- Geometry -------------------------------------------------------------------------

// Parses the buffer parameters held in the receive message of `handle`: the
// media agent's seven (its id not checked), or the relay child's MSG_LISTEN
// with six.  1, or 0 when fields are missing.
static int ParseParameters(RbmState* r, int handle, bool relay) {
  StrMsg* m = IpcGetRecvStrMsg(handle);
  if (m == nullptr) return 0;
  int id = StrParseInitL(m, nullptr);
  int rc;
  if (relay) {
    rc = id == MSG_LISTEN ? StrParseMessageL(m, "%d%d%d%d%d%d", &r->shmKey, &r->shmSize, &r->shmSection, &r->bufNum,
                                             &r->bufSize, &r->bufOffset)
                          : -1;
  } else {
    // The third field, the media agent's own attach address, is not used.
    rc = id < 0 ? -1
                : StrParseMessageL(m, "%d%d%*%d%d%d%d", &r->shmSection, &r->shmKey, &r->bufSize, &r->bufNum,
                                   &r->shmSize, &r->bufOffset);
  }
  if (rc == 0) return 1;
  DbgPlain(-2, "[RbmInit] the %s's message (id %d) does not hold the %d buffer parameters",
           relay ? "relay child" : "media agent", id, relay ? 6 : 7);
  r->bufNum = 0;
  return 0;
}

// Traces the parameters, checks the geometry against the segment and
// attaches it.  1 or 0 (reported critical 80/1003).
static int AttachSegment(RbmState* r, int handle, const char* fn) {
  DbgPlain(RBM_TRACE, "shmemKey\t= %d", r->shmKey);
  DbgPlain(RBM_TRACE, "shmemSize\t= %d", r->shmSize);
  DbgPlain(RBM_TRACE, "shmemSection\t= %d", r->shmSection);
  DbgPlain(RBM_TRACE, "shmemBasePtr\t= 0x%p", (void*)r->shmBase);
  DbgPlain(RBM_TRACE, "bufNum\t\t=%d", r->bufNum);
  DbgPlain(RBM_TRACE, "bufSize\t\t=%d", r->bufSize);
  DbgPlain(RBM_TRACE, "bufOffset\t=%d", r->bufOffset);
  // The buffers are counted from the segment's start whatever the section.
  const char* bad = BmCheckGeometry(0, r->bufNum, r->bufSize, r->bufOffset, r->shmSize);
  if (bad != nullptr) {
    DbgPlain(-2, "[%s] geometry refused: %s (bufNum %d, bufSize %d, bufOffset %d, shmemSize %d)", fn, bad, r->bufNum,
             r->bufSize, r->bufOffset, r->shmSize);
    r->bufNum = 0;
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_ATTACH, bad);
    return 0;
  }
  void* base = nullptr;
  if (IpcAttachShmem(handle, r->shmKey, &base, r->shmSize) < 0) {
    r->bufNum = 0;
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_ATTACH, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  r->shmBase = static_cast<unsigned char*>(base);
  DaNetReleaseRelaySegment(handle);
  DbgPlain(RBM_TRACE, "Attached shmemBasePtr\t= %p", base);
  return 1;
}

// ---- Connecting ---------------------------------------------------------------------

// Direct path: connection, its messages, the first message, the protocol
// check, the seven parameters.  1 or 0 (reported).
static int ConnectDirect(DacmnPtd* d, RbmState* r) {
  static const char fn[] = "RbmInit";
  int h = IpcConnectToProcessDataTransfer(d->maHost, d->maPort, 0);
  if (h < 0) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_CONNECT, d->maHost, d->maPort, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  d->maIpcHandle = h;
  if (IpcNewStrMsgs(h) < 0) {
    Report("NetMain", ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  DbgPlain(25, "[%s] Succesfully set handle [maIpcHandle] %d to aync dyn mode", fn, h);
  if (BmReceive(h, nullptr, 0) <= 0) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_FIRST_MSG, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  int pc = DaProtocolCheck(h);
  if (pc == DA_PROTO_NEGOTIATED) {
    ErhReport(fn, ERH_SEV_NORMAL, "\tSuccessfully negotiated protocol version with Media Agent.\n", rcsid, __LINE__);
  } else if (pc != DA_PROTO_NONE) {
    ErhClear(rcsid, __LINE__);
    ErhReport(fn, ERH_SEV_CRITICAL, "\tFailed to negotiate protocol version with Media Agent.\n", rcsid, __LINE__);
    return 0;
  }
  if (ParseParameters(r, h, false) != 1) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_FIRST_MSG, "no buffer parameters");
    return 0;
  }
  return 1;
}

// Relay path: the child, its messages, its MSG_LISTEN.  1 or 0 (reported).
static int StartRelay(DacmnPtd* d, RbmState* r, const char* name, const char* dbgRanges, const char* dbgPostfix,
                      const char* dbgSelect, int reportLevel) {
  static const char fn[] = "RbmInit";
  if (rbmRelayStart(name, dbgPostfix, dbgRanges, dbgSelect, reportLevel) != 1) return 0;
  if (IpcNewStrMsgs(d->maIpcHandle) < 0) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  r->state = RbmEventLoop(RBM_STATE_START);
  if (r->state == RBM_STATE_ABORTED) {
    DbgPlain(RBM_TRACE, "Got STATE_ABORT from RbmEventLoop in RbmInit");
    return 0;
  }
  if (r->state != RBM_STATE_RUN) ErhAssert(fn, rcsid, __LINE__);
  if (ParseParameters(r, d->maIpcHandle, true) != 1) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_FIRST_MSG, "no buffer parameters");
    return 0;
  }
  return 1;
}

// True when `text` (NULL: "") fits a field of `max` characters; a longer
// one is refused rather than cut, since a cut name would name another host
// or file.
static bool Fits(const char* text, size_t max, const char* what) {
  if (text == nullptr || strlen(text) <= max) return true;
  DbgPlain(-2, "[RbmInit] %s of %zu characters refused (at most %zu)", what, strlen(text), max);
  return false;
}

int RbmInit(const char* name, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect, int reportLevel,
            int ipcMode, double load, int smHandle, char* smBuffer, int agentId, const char* maHost, int maPort,
            const char* input) {
  static const char fn[] = "RbmInit";
  DbgFcnIn(rcsid, __LINE__, fn, RBM_TRACE, "host:%s, port:%d, agent id:%d", maHost != nullptr ? maHost : "", maPort,
           agentId);
  DacmnPtd* d = DacmnGetPtd();
  RbmState* r = RbmGetPtd();
  RbmFreeBuffers(r);
  *r = RbmState{};
  d->ipcMode = ipcMode;
  d->smIpcHandle = smHandle;
  d->smRecvBuffer = smBuffer;
  d->netLoad = load;
  d->agentId = agentId;
  d->maPort = maPort;
  d->netIO = 1;
  int ok = 1;
  if (!Fits(maHost, DACMN_HOST_MAX, "host name")) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_CONNECT, maHost, maPort, "the host name is too long");
    ok = 0;
  } else if (!Fits(input, DACMN_PATH_MAX, "input path")) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_INPUT_PATH, "the input path is too long");
    ok = 0;
  }
  StrCopy(d->maHost, ok && maHost != nullptr ? maHost : "", DACMN_HOST_MAX);
  StrCopy(d->outputPath, ok && input != nullptr ? input : "", DACMN_PATH_MAX);
  bool haveHost = d->maHost[0] != '\0';
  if (ok && haveHost) {
    int local = IpcIPIsLocal(d->maHost);
    if (local < 0) {
      DbgPlain(20, "IpcIPIsLocal failed! errno %d\n", ErhGetSysErrno());
      ErhClear(rcsid, __LINE__);
    } else {
      d->netIO = local == 1 ? 0 : 1;
    }
    DbgPlain(RBM_TRACE, "Local host backup for %s => %s\n", d->maHost, d->netIO == 0 ? "TRUE" : "FALSE");
  }
  int forced = 0;
  if (ok && EnvReadInt("ZR4RDANET", &forced) == 1) {
    d->netIO = forced;
    DbgPlain(RBM_TRACE, "Local backup overridden by environment option => NetIO=%d\n", d->netIO);
  }
  bool direct = haveHost && d->netIO == 0;
  if (ok) {
    ok = direct ? ConnectDirect(d, r) : StartRelay(d, r, name, dbgRanges, dbgPostfix, dbgSelect, reportLevel);
  }
  ok = ok && AttachSegment(r, d->maIpcHandle, fn);
  int rc = 0;
  if (ok) {
    RbmMakeQueue(r);
    DaBatchInit(&r->held, DaBatchLimit(!direct, r->bufNum, r->bufSize, DA_BATCH_READ));
    r->blkIndex = -1;
    r->blkSeq = 0;
    r->recSeq = 0;
    if (direct) {
      DbgPlain(RBM_TRACE, " sending MSG_OPEN %d", d->agentId);
      if (SendMsg(d->maIpcHandle, MSG_OPEN, 1, d->agentId) < 0) {
        Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
        ErhClear(rcsid, __LINE__);
        ok = 0;
      }
    }
    if (ok) rc = RbmGetBlock();
  }
  DbgFcnOut(rcsid, __LINE__, fn, RBM_TRACE, "(int) %d", rc);
  return rc;
}

// ---- Blocks -------------------------------------------------------------------------

int RbmCheckDAblk(void) {
  static const char fn[] = "RbmCheckDAblk";
  RbmState* r = RbmGetPtd();
  DaBlockHeader h;
  DaBlockHeaderGet(r->blkPtr, &h);
  if (h.magic != DA_BLK_MAGIC) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_BAD_FORMAT);
    DbgPlain(-2, "%s: Wrong magic cookie %X", fn, h.magic);
  }
  if (h.version > DA_BLK_VERSION) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_BAD_FORMAT);
    DbgPlain(-2, "%s: Wrong DA block version %d", fn, (int)h.version);
    r->blkEnd = -1;
    return 0;
  }
  // The writer's counter is unsigned and wraps: the number after this one
  // is taken the same way, never as an overflow of a signed number.
  int32_t seq = (int32_t)h.seqNo;
  int32_t next = (int32_t)(h.seqNo + 1u);
  if (seq == r->blkSeq || r->blkSeq == 0) {
    r->blkSeq = next;
  } else if (next == r->blkSeq) {
    // The block before, again (a repeated tape block): handed back unread.
    Report(fn, ERH_SEV_WARNING, __LINE__, DA_MSG_BLK_SEQ, r->blkSeq, next);
    r->blkEnd = 0;
    return -1;
  } else if (r->strictSequence || seq < r->blkSeq) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_BLK_SEQ, r->blkSeq, next);
    r->blkEnd = -1;
    return 0;
  } else {
    // A gap: blocks lost on the way.  The stream goes on from here, but what
    // the lost blocks held is counted as lost.
    DbgPlain(-2, "%s: block %d expected, block %d found: blocks lost", fn, r->blkSeq, seq);
    r->losses++;
    r->blkSeq = next;
  }
  // The stream check kept the bytes used within the block, so the top bit
  // cannot be set here; the test stays for a caller that skipped it.
  r->blkEnd = (int32_t)h.bytesUsed;
  if (h.bytesUsed == 0) return -1;
  if (h.bytesUsed & 0x80000000u) return 0;
  return 1;
}

int RbmTakeBlock(RbmState* r) {
  static const char fn[] = "RbmGetBlock";
  uint32_t id = 0;
  if (QueGet(&r->bufQueue, &id) != 1) ErhAssert(fn, rcsid, __LINE__);
  r->bufID = (int32_t)id;
  r->bufWhere[id] = RBM_BUF_HELD;
  uint32_t rounded = (uint32_t)DaAlign8((uint64_t)r->bufOffset);
  r->bufPtr = r->shmBase + (size_t)r->bufSize * id;
  r->blkPtr = r->bufPtr + rounded;
  r->blkSize = r->bufSize - (int32_t)rounded;
  r->blkIndex = DA_BLK_HDR_SIZE;
  DbgPlain(RBM_TRACE_BLOCK, "RbmGetBlock: shmemBasePtr = 0x%p", (void*)r->shmBase);
  DbgPlain(RBM_TRACE_BLOCK, "\tbufID\t= %d", r->bufID);
  DbgPlain(RBM_TRACE_BLOCK, "\tbufPtr\t= 0x%p", (void*)r->bufPtr);
  DbgPlain(RBM_TRACE_BLOCK, "\tblkPtr\t= 0x%p", (void*)r->blkPtr);
  DbgPlain(RBM_TRACE_BLOCK, "\tblkSize\t= %d", r->blkSize);
  DbgPlain(RBM_TRACE_BLOCK, "\tblkIndex\t= %d", r->blkIndex);
  // The used bytes must lie inside the block before anything reads them; a
  // wrong magic is left to RbmCheckDAblk, which reports it and reads on.
  uint32_t found = 0;
  if (DaCheckNetBlockEx(r->blkPtr, (uint32_t)r->blkSize, DA_CHECK_MAGIC, &found) != 1) {
    ReportRefused(fn, __LINE__);
    r->blkEnd = -1;
    return 0;
  }
  DaBlkHeaderToHost(r->blkPtr);
  return RbmCheckDAblk();
}

int RbmGetBlock(void) {
  static const char fn[] = "RbmGetBlock";
  RbmState* r = RbmGetPtd();
  if (r->blkPtr != nullptr || r->bufWhere == nullptr) ErhAssert(fn, rcsid, __LINE__);
  while (QueueEmpty(r)) {
    r->state = RbmEventLoop(RBM_STATE_RUN);
    if (r->state == RBM_STATE_ABORTED) {
      DbgPlain(RBM_TRACE, "Got STATE_ABORT from RbmEventLoop in RbmGetBlock");
      return 0;
    }
    if (r->state != RBM_STATE_RUN) {
      // A stop from the media side (the input has ended) or a resume from
      // the session manager while a block is awaited: the stream ends here,
      // without a record.
      DbgPlain(RBM_TRACE, "%s: the wait for a block ended in state %d", fn, r->state);
      return 0;
    }
  }
  return RbmTakeBlock(r);
}

int RbmPutBlock(void) {
  static const char fn[] = "RbmPutBlock";
  RbmState* r = RbmGetPtd();
  if (r->blkPtr == nullptr) return 0;
  DacmnPtd* d = DacmnGetPtd();
  DbgPlain(RBM_TRACE_BLOCK, "RbmPutBlock: bufID = %d ", r->bufID);
  r->blkPtr = nullptr;
  if (r->bufWhere != nullptr) r->bufWhere[r->bufID] = RBM_BUF_MEDIA;
  if (DaBatchAdd(&r->held, d->maIpcHandle, MSG_DATA, 2, d->agentId, r->bufID) < 0) {
    DbgPlain(-2, "[%s] MSG_DATA (%d) could not be sent on handle %d: error %d", fn, r->bufID, d->maIpcHandle,
             ErhGetError());
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  return 1;
}

int RbmSendHeld(RbmState* r, int handle) {
  if (DaBatchSend(&r->held, handle) == 0) return 0;
  DbgPlain(-2, "[RbmSendHeld] MSG_DATA could not be sent on handle %d: error %d", handle, ErhGetError());
  ErhClear(rcsid, __LINE__);
  return -1;
}

// ---- Records ------------------------------------------------------------------------

int RbmCheckDArec(const unsigned char* rec) {
  static const char fn[] = "RbmCheckDArec";
  RbmState* r = RbmGetPtd();
  DaRecHeader h;
  DaRecHeaderGet(rec, &h);
  if (h.magic != DA_REC_MAGIC) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_BAD_FORMAT);
    DbgPlain(-2, "%s: Wrong record header magic cookie %X", fn, h.magic);
  }
  if (h.version > DA_REC_VERSION) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_BAD_FORMAT);
    DbgPlain(-2, "%s: Wrong record header version %d", fn, (int)h.version);
    return 0;
  }
  int32_t seq = (int32_t)h.seqNo;
  int32_t next = (int32_t)(h.seqNo + 1u);  // wrapping, as for the blocks
  if (seq == r->recSeq || r->recSeq == 0) {
    r->recSeq = next;
  } else if (next == r->recSeq) {
    DbgPlain(-2, "ERROR: Doubled block found on tape, recSeqNo= %d. Skipping it", seq);
    Report(fn, ERH_SEV_WARNING, __LINE__, DA_MSG_REC_SEQ, r->recSeq, next);
    return -1;
  } else {
    // Records lost (a number above the expected one) or out of order (below
    // it): both reported and counted as a loss, the record is still read.
    Report(fn, ERH_SEV_MAJOR, __LINE__, DA_MSG_REC_SEQ, r->recSeq, next);
    DbgPlain(-2, "%s: \tRecord sequence error!\n", fn);
    r->losses++;
    r->recSeq = next;
  }
  return 1;
}

// Hands the used-up (or skipped) block back and takes the next one to read.
// true with a block to read, false when the stream has no more.
static bool NextBlock(void) {
  for (;;) {
    if (RbmPutBlock() != 1) return false;
    int got = RbmGetBlock();
    if (got == 1) return true;
    if (got == 0) return false;
  }
}

char* RbmRead(void) {
  static const char fn[] = "RbmRead";
  RbmState* r = RbmGetPtd();
  for (;;) {
    if (r->blkPtr == nullptr) return nullptr;
    if (r->blkEnd != 0 && r->blkIndex > r->blkEnd) {
      Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_BLK_OVERRUN, r->blkIndex, r->blkEnd);
      return nullptr;
    }
    if (r->blkIndex == r->blkEnd || r->blkEnd == 0) {
      if (!NextBlock()) return nullptr;
      continue;
    }
    unsigned char* rec = r->blkPtr + r->blkIndex;
    uint32_t found = 0;
    if (DaCheckNetRecEx(r->blkPtr, (uint32_t)r->blkEnd, (uint32_t)r->blkIndex, DA_CHECK_MAGIC | DA_CHECK_UNKNOWN_TYPE,
                        &found) != 1) {
      ReportRefused(fn, __LINE__);
      return nullptr;
    }
    if (found & DA_CHECK_UNKNOWN_TYPE)
      DaLayoutToHost<daRecHeaderLayout>(rec, DA_REC_HDR_SIZE);  // its body has no layout
    else
      NetHostRec(rec);
    int checked = RbmCheckDArec(rec);
    if (checked == 0) return nullptr;
    uint32_t length = DaGetHost32(rec + daRecLengthField.off);
    if (checked == -1 || length == 0) {
      r->blkIndex = r->blkEnd;  // the rest of the block is not read
      continue;
    }
    // The check kept the record inside the used bytes, so the length has
    // its top bit clear and the next place fits an int.
    r->blkIndex += (int32_t)DaAlign8(length);
    r->recPtr = rec;
    return reinterpret_cast<char*>(rec);
  }
}

int RbmGetState(void) { return RbmGetPtd()->state; }

int RbmGetLosses(void) { return RbmGetPtd()->losses; }

void RbmSetStrictSequence(int flag) { RbmGetPtd()->strictSequence = flag; }

// ---- Ending and reset ---------------------------------------------------------------

int RbmExit(int code) {
  static const char fn[] = "RbmExit";
  DacmnPtd* d = DacmnGetPtd();
  RbmState* r = RbmGetPtd();
  int h = d->maIpcHandle;
  if (h == -1) {
    DbgPlain(25, "%s: maIpcHandle is -1.", fn);
    return 1;
  }
  DbgFcnIn(rcsid, __LINE__, fn, RBM_TRACE, "code:%d", code);
  if (IpcDetachShmem(h) < 0) ErhClear(rcsid, __LINE__);
  r->shmBase = nullptr;
  if (IpcGetSendStrMsg(h) == nullptr) {
    DbgPlain(RBM_TRACE, "%s: Could not get StrMsg from maIpcHandle (probably cannot send async).", fn);
    ErhClear(rcsid, __LINE__);
    return 1;
  }
  bool abort = code != 0;
  if (r->blkPtr != nullptr) {
    DbgPlain(RBM_TRACE, "%s: Sending the ack for the last buffer.", fn);
    if (RbmPutBlock() != 1) {
      DbgPlain(RBM_TRACE, "%s: Failed to send the last ack.", fn);
      abort = true;
    }
  }
  if (RbmSendHeld(r, h) != 0) abort = true;
  int result;
  if (!abort) {
    DbgPlain(RBM_TRACE, "%s :  MSG_STOP send to RMA-NET\n", fn);
    if (SendMsg(h, MSG_STOP, 0) < 0) {
      DbgPlain(RBM_TRACE, "%s: IpcSendData(MSG_STOP) to maIpcHandle failed.", fn);
      ErhClear(rcsid, __LINE__);
      result = 0;
    } else if (d->netIO != 0) {
      // The relay child answers the stop; its notice that the input has
      // ended is a MSG_STOP too and counts as that answer.
      int state = RbmEventLoop(RBM_STATE_STOP);
      result = state == RBM_STATE_STOP ? 1 : 0;
      if (result == 0) DbgPlain(RBM_TRACE, "%s: RbmEventLoop returned value != STATE_STOP.", fn);
    } else {
      result = 0;
    }
  } else {
    DbgPlain(RBM_TRACE, "RbmExit : MSG_ABORT send to RDA-NET and Exit immediately !\n");
    if (SendMsg(h, MSG_ABORT, 0) < 0) {
      DbgPlain(RBM_TRACE, "%s: IpcSendData(MSG_ABORT) to maIpcHandle failed.", fn);
      ErhClear(rcsid, __LINE__);
    }
    result = 1;
  }
  if (d->netIO == 0) {
    DbgPlain(RBM_TRACE, "RbmExit : --> Close RDA-NET connection  !\n");
    IpcCloseConnection(h);
  } else {
    DbgPlain(RBM_TRACE, "RbmExit:  --> Close RDA-NET connection ( ZR4_ShutdownRDANetIO ) !\n");
    RDaNetClosePipes();
  }
  ErhClear(rcsid, __LINE__);
  d->maIpcHandle = -1;
  RbmFreeBuffers(r);
  DbgPlain(RBM_TRACE, "RbmExit : --> EXIT  !\n");
  DbgFcnOut(rcsid, __LINE__, fn, RBM_TRACE, "(int) %d", result);
  return result;
}

int RbmReset(void) {
  static const char fn[] = "RbmReset";
  DacmnPtd* d = DacmnGetPtd();
  RbmState* r = RbmGetPtd();
  int h = d->maIpcHandle;
  r->blkSeq = 0;
  r->recSeq = 0;
  DbgPlain(RBM_TRACE, "RESET !!! \n");
  if (IpcDetachShmem(h) < 0) return 0;
  r->shmBase = nullptr;
  if (RbmSendHeld(r, h) != 0) return 0;
  DbgPlain(RBM_TRACE, " IPC CLOSE : %d \n", h);
  if (SendMsg(h, MSG_CLOSE, 0) < 0) return 0;
  if (d->smIpcHandle != -1) {
    DbgPlain(RBM_TRACE, "RSM IPC RESET: %d \n", d->smIpcHandle);
    if (SendMsg(d->smIpcHandle, MSG_RESET, 0) < 0) return 0;
    r->state = RbmEventLoop(RBM_STATE_RESET);
    if (r->state != RBM_STATE_RESUME) return 0;
  }
  if (SendMsg(h, MSG_OPEN, 0) < 0) return 0;
  r->state = RbmEventLoop(RBM_STATE_RESUME);
  if (r->state == RBM_STATE_ABORTED) {
    DbgPlain(RBM_TRACE, "Got STATE_ABORT from RbmEventLoop in RbmReset");
    return 0;
  }
  if (r->state != RBM_STATE_RUN) ErhAssert(fn, rcsid, __LINE__);
  DbgPlain(RBM_TRACE, " STATE RUN ipc %d\n", h);
  if (ParseParameters(r, h, true) != 1) {
    Report(fn, ERH_SEV_CRITICAL, __LINE__, DA_MSG_FIRST_MSG, "no buffer parameters");
    return 0;
  }
  if (AttachSegment(r, h, fn) != 1) return 0;
  RbmMakeQueue(r);
  DaBatchInit(&r->held, DaBatchLimit(!(d->maHost[0] != '\0' && d->netIO == 0), r->bufNum, r->bufSize, DA_BATCH_READ));
  r->blkIndex = -1;
  r->blkSeq = 0;
  if (d->netIO == 0 && SendMsg(h, MSG_OPEN, 1, d->agentId) < 0) return 0;
  DbgPlain(RBM_TRACE, "RBM_GETBLOCK  \n");
  return RbmGetBlock();
}
