// The restore relay child RDA-NET: takes full blocks from a media agent
// (RNetMain) or reads them from the input file (RNetMainFile), announces
// each buffer to the restore agent and passes the agent's releases back.
//
// A buffer is on the media side (it may be filled), queued or announced to
// the agent, or released by the agent (its release on the way to the media
// agent).  A number from either peer that does not name a buffer in the
// right place is a protocol violation: reported, MSG_ABORT to the agent,
// exit 3 once the agent has answered.  A media agent's MSG_ABORT is no
// violation: it is passed on as the media agent's abort (exit 1).  Once
// the agent has been sent MSG_LISTEN, every abort of the child waits for
// the agent's answer with the segment in place, so the agent, attached
// before or after, reads the child's reason instead of failing its attach.
// A segment into which a block may still be arriving is released only once
// its media-agent connection is closed.
//
// Reading a file, the child announces as many blocks as it has free
// buffers.  A failed or short first read is reported and aborts; the child
// ends once the agent has answered (its segment stays until then).  When the
// file has no whole block left, no block waits to be announced and every
// buffer is back, the child tells the agent that the input has ended with
// MSG_STOP: an agent still waiting for records ends its stream as
// incomplete, one that has read the end record takes it as the answer to its
// own stop.
//
// A media agent ends its stream the same way: its MSG_STOP is passed on to
// the agent as MSG_STOP once every block it sent has been announced and
// every buffer is back; its close after that is no failure.
#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmntime.h"
#include "cmn/core/codes.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdaint.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacodes.h"
#include "dacmn/danet.h"
#include "dacmn/danetint.h"
#include "dacmn/linkrule.h"
#include "dacmn/daproto.h"
#include "ipc/ipcconnto.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcfsm.h"
#include "ipc/ipcframe.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcio.h"
#include "ipc/ipcload.h"
#include "ipc/ipclocal.h"
#include "ipc/ipcnegwait.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcstrmsg.h"

static const char rcsid[] = "$Id: /src/da/dacmn/rdanet.cpp#1 $";

namespace {

// Where a buffer is.
enum Place : uint8_t { MEDIA_SIDE = 0, QUEUED, ANNOUNCED, RELEASED };

template <class... A>
void Report(const char* fn, int line, int number, const A&... args) {
  DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, line, DA_MSG_SET, number, args...);
}


// ---- File mode ------------------------------------------------------------------------

const char fileFn[] = "RNetMainFile";

struct FileRelay {
  NetSender pipe;
  std::string path;  // the input file, for the reports
  int fd = -1;
  unsigned char* base = nullptr;
  int bufSize = 0;
  int bufNum = 0;
  RIdRing freeRing;
  RIdRing toDA;
  std::vector<uint8_t> place;
  int stopState = 0;
  bool ended = false;       // no whole block left in the file
  bool endNoticed = false;  // MSG_STOP sent for the end of the input
  bool first = true;        // the first read is still to come
  std::vector<int> filling;  // the buffers of the read under way, in their order
  std::vector<struct iovec> pieces;
  NetFrames announce;  // the announcements on their way
};

[[noreturn]] void FileExit(FileRelay* r, int code) {
  if (r->fd != -1) ZR4_CloseFile(r->fd);
  r->fd = -1;
  RNetExit(code);
}

[[noreturn]] void FileViolation(FileRelay* r, int line, const char* what, int value) {
  DaNetViolation(fileFn, line, what, value);
  DaNetAbortAgent(r->pipe.handle);
  FileExit(r, DA_NET_EXIT_PROTOCOL);
}

// After the abort, how long the relay waits for the agent to answer it.
const int kAgentAnswerSeconds = 60;

// Waits until the agent on `pipe` has answered the relay's abort: its own
// abort or stop, the close of the pipe, or kAgentAnswerSeconds.  Until then
// the segment stays (and the media agent's connection, whose segment the
// agent may have been given): an agent that has the key from MSG_LISTEN but
// has not attached yet still attaches it, and then reads the relay's report
// and abort, which wait in the pipe.  Were the segment gone first, the agent
// would fail its attach and report that instead of the relay's reason.
// What comes from the media agent meanwhile is no answer and is left
// unread; a media agent that closes or fails is let go.
void AwaitAgentAnswer(int pipe, const char* fn) {
  const int h = pipe;
  const int32_t end = CmnTime() + kAgentAnswerSeconds;
  for (int32_t left = kAgentAnswerSeconds; left > 0; left = end - CmnTime()) {
    if (IpcCanReceiveAsync(h) == 1 && IpcReceiveAsync(h, nullptr, 0) != 0) break;
    int got = IpcWaitForAsyncIpcEvent(left);
    int event = IpcGetLastIpcEvent();
    if (got < 0) {
      if (event == IPC_TIMEOUT) continue;
      break;
    }
    if (got != h) {
      // A receive or send on the media agent's connection that was under
      // way: it ends with this event and is not armed again.
      if (event == IPC_CLOSE_EVENT || event == IPC_ERROR_EVENT) IpcCloseConnection(got);
      ErhClear(rcsid, __LINE__);
      continue;
    }
    if (event == IPC_CLOSE_EVENT || event == IPC_ERROR_EVENT) break;
    // Releases of buffers announced before are no answer; anything else
    // (the agent's abort or stop) is.
    if (event == IPC_READ_OK_EVENT && StrParseInitL(IpcGetRecvStrMsg(h), nullptr) != MSG_DATA) break;
  }
  DbgPlain(NET_TRACE, "[%s] the agent has answered the abort, or its time is up", fn);
  ErhClear(rcsid, __LINE__);
}

// The input cannot be read: reported, the agent aborts, exit 3 once the
// agent has answered (its segment may still be on the way to it).
[[noreturn]] void FileFailed(FileRelay* r, int line, const std::string& text) {
  DbgPlain(-2, "[%s] %s", fileFn, text.c_str());
  Report(fileFn, line, DA_MSG_FILE, text.c_str());
  ErhClear(rcsid, line);
  DaNetAbortAgent(r->pipe.handle);
  AwaitAgentAnswer(r->pipe.handle, fileFn);
  FileExit(r, DA_NET_EXIT_PROTOCOL);
}

// Reads blocks into free buffers while the file has whole blocks: every
// free buffer at once, in one read where the system allows.
void FileFill(FileRelay* r) {
  if (r->ended || RIdRingIsEmpty(&r->freeRing)) return;
  r->filling.clear();
  r->pieces.clear();
  while (!RIdRingIsEmpty(&r->freeRing)) {
    int n = RIdRingGet(&r->freeRing);
    r->filling.push_back(n);
    r->pieces.push_back({r->base + (size_t)r->bufSize * (size_t)n, (size_t)r->bufSize});
  }
  ssize_t got = CmnReadFullV(r->fd, r->pieces.data(), (int)r->pieces.size());
  int err = errno;
  if (r->first && got > 0) {
    // A FIFO or pipe was not looked into before: its first block is judged
    // here, before any block is handed on.
    std::string why = DaNetFirstBlockProblem(r->path.c_str(), r->base + (size_t)r->bufSize * (size_t)r->filling[0],
                                             std::min((size_t)got, (size_t)r->bufSize), r->bufSize);
    if (!why.empty()) FileFailed(r, __LINE__, why);
  }
  size_t whole = got > 0 ? (size_t)got / (size_t)r->bufSize : 0;
  for (size_t i = 0; i < r->filling.size(); i++) {
    int n = r->filling[i];
    if (i < whole && got >= 0) {
      r->place[n] = QUEUED;
      RIdRingPut(&r->toDA, n);
    } else {
      RIdRingPut(&r->freeRing, n);
    }
  }
  if (whole > 0 && got >= 0) r->first = false;
  if (got >= 0 && whole == r->filling.size()) return;
  if (r->first) {
    if (got < 0) DbgPlain(NET_TRACE, "Panic: cannot read from file");
    FileFailed(r, __LINE__,
               got < 0 ? "reading the input file " + r->path + ": " + strerror(err)
                       : "the input file " + r->path + " holds no whole block (" + std::to_string(got) + " bytes)");
  }
  if (got < 0) FileFailed(r, __LINE__, "reading the input file " + r->path + ": " + strerror(err));
  int tail = (int)((size_t)got % (size_t)r->bufSize);
  DbgPlain(NET_TRACE, "READ FAILED! ret = %d errno=%d\n", tail, 0);
  // A last block cut short is never read: the stream the agent gets ends
  // before it, and the bytes left out are named.
  if (tail > 0) DaNetReport(fileFn, ERH_SEV_MAJOR, rcsid, __LINE__, DA_MSG_SET, DA_MSG_INPUT_TAIL, tail);
  r->ended = true;
}

void FileMessage(FileRelay* r, StrMsg* m) {
  int id = StrParseInitL(m, nullptr);
  if (id < 0) {
    ErhPrint("NET MSG format error\n");
    return;
  }
  switch (id) {
    case MSG_ABORT:
      DbgPlain(NET_TRACE, "DA Handle: RDA-> NET: Receive MSG_ABORT");
      FileExit(r, DA_NET_EXIT_ABORT);
    case MSG_STOP:
      DbgPlain(NET_TRACE, "DA Handle: RDA-> NET: Receive MSG_STOP");
      r->stopState = 2;
      return;
    case MSG_DATA: {
      // "<agent id> <buffer>"
      int n = DaNetBufferNumber(m, 1, r->bufNum);
      DbgPlain(NET_TRACE_BLOCK, "GOT ACK from DA = %d", n);
      if (n < 0) FileViolation(r, __LINE__, "release without a buffer number in range", n);
      if (r->place[n] != ANNOUNCED) FileViolation(r, __LINE__, "buffer released that was not announced", n);
      r->place[n] = MEDIA_SIDE;
      // Filled once the messages that came with this one are taken:
      // buffers released together are read into at once.
      RIdRingPut(&r->freeRing, n);
      return;
    }
    default:
      DbgPlain(NET_TRACE, "Protocol error!");
      return;
  }
}

void FileSettle(FileRelay* r) {
  for (;;) {
    int done = DaNetCompleted(&r->pipe);
    if (done == NET_SENT_STOP && r->stopState == 1) FileExit(r, DA_NET_EXIT_OK);
    if (r->pipe.inflight != NET_SENT_NONE) return;
    int rc;
    if (r->stopState == 2) {
      r->stopState = 1;
      DbgPlain(NET_TRACE, "DA Handle: NET-> RDA: Send MSG_STOP ack");
      rc = DaNetMessage(r->pipe.handle, MSG_STOP, 0, 0, 0) ? DaNetSend(&r->pipe, NET_SENT_STOP, nullptr, 0)
                                                            : NET_SEND_FAILED;
    } else if (!RIdRingIsEmpty(&r->toDA)) {
      // The blocks read together are announced together.
      r->announce.used = 0;
      rc = 0;
      while (rc == 0 && !RIdRingIsEmpty(&r->toDA)) {
        int n = r->toDA.idBuffer[r->toDA.idTail];  // taken once its frame fits
        int added = DaNetAddFrame(&r->announce, r->pipe.handle, MSG_DATA, n);
        if (added < 0) rc = NET_SEND_FAILED;
        if (added <= 0) break;
        RIdRingGet(&r->toDA);
        r->place[n] = ANNOUNCED;
        DbgPlain(NET_TRACE_BLOCK, "Sending to RDA\n");
      }
      if (rc == 0) rc = DaNetSendFrames(&r->pipe, NET_SENT_ACK, r->announce.bytes, r->announce.used);
    } else if (r->ended && !r->endNoticed && r->stopState == 0 && r->freeRing.idSize == r->bufNum) {
      // Nothing left to hand over and every buffer back: the input ended.
      r->endNoticed = true;
      DbgPlain(NET_TRACE, "DA Handle: NET-> RDA: end of the input, Send MSG_STOP");
      rc = DaNetMessage(r->pipe.handle, MSG_STOP, 0, 0, 0) ? DaNetSend(&r->pipe, NET_SENT_OTHER, nullptr, 0)
                                                            : NET_SEND_FAILED;
    } else {
      return;
    }
    if (rc == NET_SEND_FAILED) {
      ErhPrint("NET close\n");
      FileExit(r, r->stopState != 0 ? DA_NET_EXIT_OK : DA_NET_EXIT_PROTOCOL);
    }
  }
}

}  // namespace

void RNetMainFile(const char* path) {
  DacmnPtd* d = DacmnGetPtd();
  FileRelay r;
  r.pipe = {d->maIpcHandle, NET_SENT_NONE};
  r.path = path != nullptr ? path : "";
  RIdRingInit(&r.freeRing);
  RIdRingInit(&r.toDA);
  // A link a user put on the way to the input is not followed
  // (dacmn/linkrule.h).
  std::string why;
  // The agent opened it before the child was made (DaNetOpenRelayFile).
  r.fd = DaNetTakeRelayFile();
  if (r.fd < 0) r.fd = DaOpenOperatorPath(path, O_RDONLY, 0, &why);
  // The blocks are read in the size the file was written with.
  if (r.fd < 0 || DaNetInputGeometry(r.fd, path, &r.bufSize, &r.bufNum, &why) == 0) {
    Report(fileFn, __LINE__, DA_MSG_FILE, DaNetFileError(path, errno, why).c_str());
    ErhClear(rcsid, __LINE__);
    FileExit(&r, DA_NET_EXIT_SETUP);
  }
  DbgPlain(NET_TRACE, "Remote\n");
  int size = r.bufNum * r.bufSize;
  r.base = DaNetMakeSegment(r.pipe.handle, size);
  if (r.base == nullptr) {
    Report(fileFn, __LINE__, DA_MSG_ATTACH, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    FileExit(&r, DA_NET_EXIT_SETUP);
  }
  DbgPlain(NET_TRACE, "Shmem Allocated\n");
  if (IpcNewStrMsgs(r.pipe.handle) != 0 ||
      DaNetSendListen(r.pipe.handle, IpcGetShmemKey(r.pipe.handle), size, 0, r.bufNum, r.bufSize, 0) < 0) {
    Report(fileFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    FileExit(&r, DA_NET_EXIT_PROTOCOL);
  }
  DbgPlain(NET_TRACE, "Notice to xRDA\n");
  d->rdaNetHooks = 1;
  if (IpcReceiveAsync(r.pipe.handle, nullptr, 0) != 0) FileExit(&r, DA_NET_EXIT_PROTOCOL);
  r.place.assign((size_t)r.bufNum, MEDIA_SIDE);
  for (int i = 0; i < r.bufNum; i++) RIdRingPut(&r.freeRing, i);
  FileFill(&r);
  FileSettle(&r);
  for (;;) {
    int e = DaNetFileEvent(r.pipe.handle, fileFn);
    if (e < 0) FileExit(&r, DA_NET_EXIT_PROTOCOL);
    if (e == 1) {
      FileMessage(&r, IpcGetRecvStrMsg(r.pipe.handle));
      if (IpcReceiveAsync(r.pipe.handle, nullptr, 0) != 0) FileExit(&r, DA_NET_EXIT_PROTOCOL);
    }
    // More messages already read from the pipe are taken first.
    if (IpcReadAheadBytes(r.pipe.handle) > 0) continue;
    FileFill(&r);
    FileSettle(&r);
  }
}

// ---- Relay from a media agent ----------------------------------------------------------------

namespace {

const char netFn[] = "RNetMain";

struct Relay {
  NetSender pipe;
  NetSender ma;
  int local = 0;
  unsigned char* base = nullptr;
  bool ownSegment = false;  // the segment was made on the pipe handle
  BdaPtd geo = {};
  RIdRing toDA;
  RIdRing acks;
  std::vector<uint8_t> place;
  int recvState = 1;  // 1: a header is next, 2: the data of `filling`
  int filling = -1;
  int stopState = 0;
  int abortState = 0;
  int closeState = 0;  // 2: MSG_CLOSE due, 1: sent, the connection to be closed next
  bool maEnded = false;     // the media agent stopped: its stream has no more blocks
  bool endNoticed = false;  // MSG_STOP sent to the agent for that end
};

// Tells the agent to abort and ends the child with `code` once the agent
// has answered (AwaitAgentAnswer): until then the segment of the stream and
// the media agent's connection stay, so that an agent that has MSG_LISTEN
// but has not attached yet still attaches and reads why the relay ended,
// whatever came first.
[[noreturn]] void AbortAgentAndEnd(Relay* r, int code) {
  DaNetAbortAgent(r->pipe.handle);
  AwaitAgentAnswer(r->pipe.handle, netFn);
  RNetExit(code);
}

// A peer broke the protocol: reported, the agent aborts, exit 3.
[[noreturn]] void Violation(Relay* r, int line, const char* what, int value) {
  DaNetViolation(netFn, line, what, value);
  AbortAgentAndEnd(r, DA_NET_EXIT_PROTOCOL);
}

// Closes the media-agent connection and, unless `keepSegment`, releases the
// segment of its stream (nothing can arrive into it any more).  A segment
// kept goes with the child, or with the next stream's opening.
void CloseStream(Relay* r, bool keepSegment = false) {
  if (r->ma.handle != -1) IpcCloseConnection(r->ma.handle);  // detaches the media agent's own segment
  r->ma = {-1, NET_SENT_NONE};
  if (r->ownSegment && !keepSegment) {
    DaNetFreeOwnSegment(r->pipe.handle);
    r->ownSegment = false;
    r->base = nullptr;
  }
  ErhClear(rcsid, __LINE__);
  if (!r->ownSegment) r->base = nullptr;
  r->recvState = 1;
}

// Opens a stream on a new media-agent connection: its geometry, the
// segment, MSG_LISTEN to the agent, MSG_OPEN to the media agent.
void OpenStream(Relay* r) {
  DacmnPtd* d = DacmnGetPtd();
  int pipe = r->pipe.handle;
  d->rdaNetHooks = 0;
  if (IpcCanSendAsync(pipe) == 0) IpcFlushAsyncHandle(pipe, 60);
  r->pipe.inflight = NET_SENT_NONE;
  CloseStream(r);
  int ma = IpcConnectToProcessDataTransfer(d->maHost, d->maPort, 0);
  if (ma < 0) {
    Report(netFn, __LINE__, DA_MSG_CONNECT, d->maHost, d->maPort, ErhGetErrorPacked());
    RNetExit(DA_NET_EXIT_SETUP);
  }
  r->ma = {ma, NET_SENT_NONE};
  if (IpcNewStrMsgs(ma) != 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    RNetExit(DA_NET_EXIT_PROTOCOL);
  }
  if (BmReceive(ma, nullptr, 0) <= 0) {
    Report(netFn, __LINE__, DA_MSG_FIRST_MSG, ErhGetErrorPacked());
    RNetExit(DA_NET_EXIT_SETUP);
  }
  if (StrParseInitL(IpcGetRecvStrMsg(ma), nullptr) == MSG_ABORT) {
    // Passed on, so that the agent names the media agent's abort rather
    // than the end of the pipe.  No segment was announced yet: nothing to
    // wait for.
    DbgPlain(NET_TRACE, "Got MSG_ABORT from RMA\n");
    DaNetAbortAgent(pipe);
    RNetExit(DA_NET_EXIT_ABORT);
  }
  DbgPlain(NET_TRACE, "Got SHMEM packet from RMA\n");
  int pc = DaProtocolCheck(ma);
  if (pc != DA_PROTO_NEGOTIATED && pc != DA_PROTO_NONE) {
    DaNetReport(netFn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_CMN_MSG_SET, DA_MSG_PROTOCOL);
    RNetExit(DA_NET_EXIT_PROTOCOL);
  }
  BdaPtd& g = r->geo;
  const char* bad = DaNetMediaAgentGeometry(IpcGetRecvStrMsg(ma), &g, 1);
  if (bad != nullptr) {
    DbgPlain(-2, "[%s] geometry refused: %s", netFn, bad);
    Report(netFn, __LINE__, strcmp(bad, "no MSG_LISTEN") == 0 ? DA_MSG_FIRST_MSG : DA_MSG_ATTACH, bad);
    RNetExit(DA_NET_EXIT_SETUP);
  }
  int forced = 0;
  int key = g.shmemKey;
  r->local = 0;
  if (EnvReadInt("ZR4RDANET", &forced) == 1 && forced != 0) {
    DbgPlain(NET_TRACE, "Forcing DA to be remote.");
  } else if (IpcHandleIsLocal(ma) == 1) {
    DbgPlain(NET_TRACE, "Local\n");
    void* base = nullptr;
    if (IpcAttachShmem(ma, g.shmemKey, &base, g.shmemSize) != 0) {
      Report(netFn, __LINE__, DA_MSG_ATTACH, ErhGetErrorPacked());
      RNetExit(DA_NET_EXIT_SETUP);
    }
    r->base = static_cast<unsigned char*>(base);
    r->local = 1;
  }
  ErhClear(rcsid, __LINE__);
  if (!r->local) {
    DbgPlain(NET_TRACE, "Remote\n");
    r->base = DaNetMakeSegment(pipe, g.shmemSize);
    if (r->base == nullptr) {
      Report(netFn, __LINE__, DA_MSG_ATTACH, ErhGetErrorPacked());
      RNetExit(DA_NET_EXIT_SETUP);
    }
    r->ownSegment = true;
    key = IpcGetShmemKey(pipe);
  }
  DbgPlain(NET_TRACE, "Shmem Allocated\n");
  if (DaNetSendListen(pipe, key, g.shmemSize, g.shmemSection, g.bufNum, g.bufSize, g.bufOffset) < 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    RNetExit(DA_NET_EXIT_PROTOCOL);
  }
  DbgPlain(NET_TRACE, "Notice to xRDA\n");
  // From here on the agent has the segment's key: a failure is reported and
  // aborts it, and the segment stays until it has answered.
  if (DaNetSendSync(ma, MSG_OPEN, 1, d->agentId, 0) < 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    AbortAgentAndEnd(r, DA_NET_EXIT_PROTOCOL);
  }
  DbgPlain(NET_TRACE, "MSG_OPEN %d to MA\n", d->agentId);
  d->rdaNetHooks = 1;
  if (IpcReceiveAsync(ma, nullptr, 0) != 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    AbortAgentAndEnd(r, DA_NET_EXIT_PROTOCOL);
  }
  RIdRingInit(&r->toDA);
  RIdRingInit(&r->acks);
  r->place.assign((size_t)g.bufNum, MEDIA_SIDE);
  r->recvState = 1;
  r->closeState = 0;
  r->maEnded = false;
  r->endNoticed = false;
}

// The media-agent connection ended (closed, or a send failed).  Quietly
// during a close or after the media agent's own stop; otherwise the agent
// is told to abort.
// When the agent is told to abort, the stream's segment stays until the
// child ends or the next stream opens: the agent may have its key from
// MSG_LISTEN and not have attached it yet, and is to read the abort, not a
// failed attach.
void MediaAgentGone(Relay* r) {
  bool quiet = r->closeState != 0 || r->maEnded;
  CloseStream(r, !quiet);
  r->closeState = 0;
  if (!quiet) r->abortState = 2;
}

// True when a buffer is queued for the agent or announced to it.
bool WithAgent(const Relay* r) {
  for (uint8_t p : r->place)
    if (p == QUEUED || p == ANNOUNCED) return true;
  return false;
}

// A block is in buffer n: queued for the agent, the next header awaited.
void BlockArrived(Relay* r, int n) {
  r->recvState = 1;
  r->place[n] = QUEUED;
  RIdRingPut(&r->toDA, n);
  if (IpcReceiveAsync(r->ma.handle, nullptr, 0) != 0) Violation(r, __LINE__, "the next header cannot be awaited", n);
}

void MediaAgentRead(Relay* r) {
  int h = r->ma.handle;
  if (r->recvState == 2) {
    int n = r->filling;
    DbgPlain(NET_TRACE_BLOCK, "Got DATA from MA buf=%d", n);
    if (IpcGetEntry(h, 1, netFn)->recvLength != r->geo.bufSize) Violation(r, __LINE__, "block data of a wrong size for", n);
    if (r->closeState != 0) {
      IpcReceiveAsync(h, nullptr, 0);
      r->recvState = 1;
      return;
    }
    BlockArrived(r, n);
    return;
  }
  StrMsg* m = IpcGetRecvStrMsg(h);
  int id = StrParseInitL(m, nullptr);
  if (id == MSG_ABORT) {
    // The media agent gave the session up: no breach of the protocol, its
    // abort is passed on as its own, and the agent names it.
    DbgPlain(NET_TRACE, "Got MSG_ABORT from RMA\n");
    AbortAgentAndEnd(r, DA_NET_EXIT_ABORT);
  }
  if (id == MSG_STOP) {
    // The media agent has no more blocks (or answers the agent's stop): the
    // end of the input, passed on once every block has been read.
    DbgPlain(NET_TRACE, "Got MSG_STOP from MA: the stream has ended");
    r->maEnded = true;
    IpcReceiveAsync(h, nullptr, 0);
    return;
  }
  int n = id == MSG_DATA ? DaNetBufferNumber(m, 0, r->geo.bufNum) : -1;
  DbgPlain(NET_TRACE_BLOCK, "Got INFO from MA buf=%d", n);
  if (n < 0) Violation(r, __LINE__, "header that is no MSG_DATA with a buffer number in range from MA", id);
  if (r->place[n] != MEDIA_SIDE) Violation(r, __LINE__, "buffer filled that was not released", n);
  if (r->local) {
    if (r->closeState != 0) {
      IpcReceiveAsync(h, nullptr, 0);
      return;
    }
    BlockArrived(r, n);
    return;
  }
  DbgPlain(NET_TRACE_BLOCK, "Preparing for DATA buf=%d", n);
  r->recvState = 2;
  r->filling = n;
  if (IpcReceiveAsync(h, r->base + (size_t)r->geo.bufSize * (size_t)n, r->geo.bufSize) != 0)
    Violation(r, __LINE__, "the block cannot be awaited", n);
}

void PipeMessage(Relay* r, StrMsg* m) {
  int id = StrParseInitL(m, nullptr);
  if (id < 0) {
    ErhPrint("NET MSG format error\n");
    return;
  }
  switch (id) {
    case MSG_ABORT:
      DbgPlain(NET_TRACE, "DA Handle: RDA-> NET: Receive MSG_ABORT");
      RNetExit(DA_NET_EXIT_ABORT);
    case MSG_STOP:
      DbgPlain(NET_TRACE, "DA Handle: RDA-> NET: Receive MSG_STOP");
      DaNetForwardStop(&r->ma, m, netFn, "RMA");
      r->stopState = 2;
      return;
    case MSG_DATA: {
      int n = DaNetBufferNumber(m, 1, r->geo.bufNum);
      DbgPlain(NET_TRACE_BLOCK, "GOT ACK from DA = %d", n);
      if (n < 0) Violation(r, __LINE__, "release without a buffer number in range", n);
      if (r->place[n] != ANNOUNCED) Violation(r, __LINE__, "buffer released that was not announced", n);
      r->place[n] = RELEASED;
      RIdRingPut(&r->acks, n);  // never full: bufNum <= 256
      return;
    }
    case MSG_OPEN:
      OpenStream(r);
      return;
    case MSG_CLOSE:
      DbgPlain(NET_TRACE, "DA Handle: RDA-> NET: Receive MSG_CLOSE");
      r->closeState = 2;
      r->maEnded = false;  // the agent closed the stream: its end is no news
      RIdRingInit(&r->toDA);
      RIdRingInit(&r->acks);
      return;
    default:
      return;
  }
}

void Settle(Relay* r) {
  for (bool moved = true; moved;) {
    moved = false;
    int done = DaNetCompleted(&r->pipe);
    if (done == NET_SENT_ABORT && r->abortState == 1) r->abortState = 0;
    if (done == NET_SENT_STOP && r->stopState == 1) RNetExit(DA_NET_EXIT_OK);
    if (r->pipe.inflight == NET_SENT_NONE) {
      int rc = NET_SEND_DONE;
      if (r->abortState == 2) {
        r->abortState = 1;
        DbgPlain(NET_TRACE, "DA Handle: NET-> RDA: Send MSG_ABORT 2.nd time");
        rc = DaNetMessage(r->pipe.handle, MSG_ABORT, 0, 0, 0) ? DaNetSend(&r->pipe, NET_SENT_ABORT, nullptr, 0)
                                                               : NET_SEND_FAILED;
        moved = true;
      } else if (r->stopState == 2) {
        r->stopState = 1;
        DbgPlain(NET_TRACE, "DA Handle: NET-> RDA: Send MSG_STOP 2.nd time");
        rc = DaNetMessage(r->pipe.handle, MSG_STOP, 0, 0, 0) ? DaNetSend(&r->pipe, NET_SENT_STOP, nullptr, 0)
                                                              : NET_SEND_FAILED;
        moved = true;
      } else if (!RIdRingIsEmpty(&r->toDA)) {
        int n = RIdRingGet(&r->toDA);
        r->place[n] = ANNOUNCED;
        DbgPlain(NET_TRACE_BLOCK, "Sending to RDA\n");
        rc = DaNetMessage(r->pipe.handle, MSG_DATA, 1, n, 0) ? DaNetSend(&r->pipe, NET_SENT_ACK, nullptr, 0)
                                                              : NET_SEND_FAILED;
        moved = true;
      } else if (r->maEnded && !r->endNoticed && r->stopState == 0 && r->closeState == 0 && !WithAgent(r)) {
        // Every block read and every buffer back: the input has ended.  A
        // stop, not an abort: an agent that has read the end record takes it
        // as the answer to its own stop.
        r->endNoticed = true;
        DbgPlain(NET_TRACE, "DA Handle: NET-> RDA: end of the stream, Send MSG_STOP");
        rc = DaNetMessage(r->pipe.handle, MSG_STOP, 0, 0, 0) ? DaNetSend(&r->pipe, NET_SENT_OTHER, nullptr, 0)
                                                              : NET_SEND_FAILED;
        moved = true;
      }
      if (rc == NET_SEND_FAILED) {
        ErhPrint("NET close\n");
        RNetExit(r->stopState != 0 ? DA_NET_EXIT_OK : DA_NET_EXIT_PROTOCOL);
      }
    }
    if (r->ma.handle == -1) continue;
    done = DaNetCompleted(&r->ma);
    if (done == NET_SENT_CLOSE && r->closeState == 1) {
      CloseStream(r);
      r->closeState = 0;
      continue;
    }
    if (r->ma.inflight != NET_SENT_NONE) continue;
    int rc = NET_SEND_DONE;
    if (r->closeState == 2) {
      r->closeState = 1;
      DbgPlain(NET_TRACE, "MA Handle: NET-> RMA: Send MSG_CLOSE");
      rc = DaNetMessage(r->ma.handle, MSG_CLOSE, 0, 0, 0) ? DaNetSend(&r->ma, NET_SENT_CLOSE, nullptr, 0)
                                                           : NET_SEND_FAILED;
      moved = true;
    } else if (r->closeState == 0 && !RIdRingIsEmpty(&r->acks)) {
      int n = RIdRingGet(&r->acks);
      r->place[n] = MEDIA_SIDE;
      DbgPlain(NET_TRACE_BLOCK, "Sending to MA ACK=%d", n);
      rc = DaNetMessage(r->ma.handle, MSG_DATA, 2, DacmnGetPtd()->agentId, n)
               ? DaNetSend(&r->ma, NET_SENT_ACK, nullptr, 0)
               : NET_SEND_FAILED;
      moved = true;
    }
    if (rc == NET_SEND_FAILED) MediaAgentGone(r);  // handled as its close
  }
}

}  // namespace

void RNetMain(void) {
  DacmnPtd* d = DacmnGetPtd();
  DbgPlain(NET_TRACE, "Entering NetMain; maPort = %d maHost = %s\n", d->maPort, d->maHost);
  ErhSetHooks(RNetReportHook, RNetConsoleHook);
  if (IpcSetMaxNetLoad(d->netLoad) != 0) ErhClear(rcsid, __LINE__);
  if (d->maPort == -1 && d->maHost[0] == '\0') {
    DbgPlain(NET_TRACE, "Entering RNetMainFile file = %s\n", d->outputPath);
    RNetMainFile(d->outputPath);
  }
  Relay r;
  r.pipe = {d->maIpcHandle, NET_SENT_NONE};
  r.ma = {-1, NET_SENT_NONE};
  if (IpcNewStrMsgs(r.pipe.handle) != 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    RNetExit(DA_NET_EXIT_PROTOCOL);
  }
  OpenStream(&r);
  if (IpcReceiveAsync(r.pipe.handle, nullptr, 0) != 0) RNetExit(DA_NET_EXIT_PROTOCOL);
  for (;;) {
    int h = IpcWaitForAsyncIpcEvent(-1);
    if (h < 0) {
      if (IpcGetLastIpcEvent() == IPC_TIMEOUT) continue;
      Report(netFn, __LINE__, DA_MSG_WAIT, ErhGetErrorPacked());
      DaNetAbortAgent(r.pipe.handle);
      RNetExit(DA_NET_EXIT_PROTOCOL);
    }
    int event = IpcGetLastIpcEvent();
    if (h == r.ma.handle) {
      if (event == IPC_READ_OK_EVENT) {
        MediaAgentRead(&r);
      } else if (event == IPC_CONNECT_EVENT) {
        BmReportInternal(netFn, __LINE__, "RNetMain - got unallowed connection", h);
      } else if (event == IPC_CLOSE_EVENT) {
        MediaAgentGone(&r);
      } else if (event == IPC_ERROR_EVENT) {
        DbgPlain(NET_TRACE, "IPC_ERROR_EVENT");
        Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
        ErhClear(rcsid, __LINE__);
        AbortAgentAndEnd(&r, DA_NET_EXIT_PROTOCOL);
      }
    } else if (h == r.pipe.handle) {
      if (event == IPC_READ_OK_EVENT) {
        PipeMessage(&r, IpcGetRecvStrMsg(h));
        if (IpcReceiveAsync(h, nullptr, 0) != 0) RNetExit(DA_NET_EXIT_PROTOCOL);
      } else if (event == IPC_CLOSE_EVENT) {
        DbgPlain(NET_TRACE, "DA Handle: IPC Close Event !");
        ErhPrint("NET close\n");
        RNetExit(r.stopState != 0 ? DA_NET_EXIT_OK : DA_NET_EXIT_PROTOCOL);
      } else if (event == IPC_ERROR_EVENT) {
        DbgPlain(NET_TRACE, "IPC_ERROR_EVENT");
        ErhPrint("NET read error\n");
        RNetExit(DA_NET_EXIT_PROTOCOL);
      }
    } else {
      DbgPlain(NET_TRACE, "Wrong handle!");
    }
    Settle(&r);
  }
}
