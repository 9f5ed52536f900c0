// The backup relay child BDA-NET: relays full blocks from the agent to a
// media agent (NetMain), or writes them to the output file (NetMainFile).
//
// Every buffer is in one place at a time: with the agent, with the child
// (waiting to be sent, or written), with the media agent (announced, not yet
// acknowledged), or acknowledged and waiting to go back to the agent.  A
// number from the agent or the media agent that does not name a buffer in
// the right place is a protocol violation: reported, MSG_ABORT to the agent,
// exit 3.  Both handles have at most one send in flight (NetSender); what is
// due next goes out when the send before it has completed.
//
// When the connection to a remote media agent breaks (a broken pipe, or an
// error event) and the agent was given a reconnect address, the relay
// reconnects (ReconnectDAMA) within ZR4RECONNECT_RETRY seconds, both ways of
// breaking under the same limit; the acknowledgements that the media agent
// sent but that were lost are queued for the agent, the blocks that never
// reached it go out again.  The buffers these name must be with the media
// agent, else the counters are taken as a protocol violation.  A media agent
// that closes in order, or aborts, or one on this host (whose own segment the
// relay used) is not reconnected: the agent is told to abort.
//
// In file mode a block is written before its buffer goes back; a failed or
// short write, a failed sync of a file or block device and a failed close of
// the file at the stop are reported and answered with MSG_ABORT instead, so
// that a backup cut short by a full disk never ends as a success.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/codes.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdaint.h"
#include "dacmn/breconn.h"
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

static const char rcsid[] = "$Id: /src/da/dacmn/bdanet.cpp#1 $";

namespace {

// Where a buffer is (NetMain).
enum Place : uint8_t { AT_AGENT = 0, IN_CHILD, AT_MA, ACKED };

template <class... A>
void Report(const char* fn, int line, int number, const A&... args) {
  DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, line, DA_MSG_SET, number, args...);
}

// Sends MSG_LISTEN with the six fields of the relay to the agent.

// ---- File mode ----------------------------------------------------------------------------

struct FileRelay {
  NetSender pipe;
  int fd = -1;
  unsigned char* base = nullptr;
  int bufSize = 0;
  int bufNum = 0;
  IdRing toDA;
  std::vector<uint8_t> held;  // 1 while the child holds the buffer (handed over, not yet returned)
  std::vector<int> unwritten;  // buffers handed over, in their order, not yet in the file
  std::vector<struct iovec> pieces;
  NetFrames acks;  // the acknowledgements on their way
  int stopState = 0;
  int64_t blocks = 0;  // whole blocks this run wrote
  // Where this run's stream begins in the file: 0 in a file the agent made
  // or cut, the position (or, in append mode, the size) that the agent's
  // own standard descriptor had; -1 where the output has no such place (a
  // pipe, a FIFO, a device).
  off_t start = -1;
};

const char fileFn[] = "NetMainFile";

[[noreturn]] void FileExit(FileRelay* r, int code) {
  if (r->fd != -1) ZR4_CloseFile(r->fd);
  r->fd = -1;
  NetExit(code);
}

// The file cannot take the stream: reported, the agent aborts, exit 3.
[[noreturn]] void FileFailed(FileRelay* r, int line, const char* what, int err) {
  std::string text = std::string(what) + ": " + (err != 0 ? strerror(err) : "short write");
  DbgPlain(-2, "[%s] %s", fileFn, text.c_str());
  Report(fileFn, line, DA_MSG_FILE, text.c_str());
  ErhClear(rcsid, line);
  DaNetAbortAgent(r->pipe.handle);
  FileExit(r, DA_NET_EXIT_PROTOCOL);
}

// A peer broke the hand-over: reported, the agent aborts, exit 3.
[[noreturn]] void FileViolation(FileRelay* r, int line, const char* what, int value) {
  DaNetViolation(fileFn, line, what, value);
  DaNetAbortAgent(r->pipe.handle);
  FileExit(r, DA_NET_EXIT_PROTOCOL);
}

// Writes the blocks handed over so far, in their order, with as few writes
// as the system allows (the file grows in large sequential pieces), and
// queues their acknowledgements.  A write that fails or takes nothing
// leaves a regular file cut back to the whole blocks of this run, never
// below where the run began: what the file held before (an archive the
// stream is appended to) stays.  Reported, exit 3.
void FileWriteBlocks(FileRelay* r) {
  if (r->unwritten.empty()) return;
  r->pieces.clear();
  for (int n : r->unwritten) r->pieces.push_back({r->base + (size_t)r->bufSize * (size_t)n, (size_t)r->bufSize});
  size_t written = 0;
  if (CmnWriteFullV(r->fd, r->pieces.data(), (int)r->pieces.size(), &written) != 0) {
    int err = errno;
    // A torn last block is cut off: the file ends with whole blocks.
    int64_t whole = r->blocks + (int64_t)(written / (size_t)r->bufSize);
    if (r->start >= 0 && cmnSys.ftruncate(r->fd, r->start + (off_t)(whole * r->bufSize)) != 0)
      ErhClear(rcsid, __LINE__);
    FileFailed(r, __LINE__, "writing the output file", err);
  }
  r->blocks += (int64_t)r->unwritten.size();
  for (int n : r->unwritten) IdRingPut(&r->toDA, n);  // never full: at most bufNum (<= 32) numbers
  r->unwritten.clear();
}

// The stop is answered only once the file is on its storage: a write-back
// error (a full thin-provisioned volume, a network file system, a file
// system turned read-only after an error) shows only in fsync, after the
// writes have succeeded.  Only a regular file or a block device has storage
// to sync; the output may as well be /dev/null, a FIFO or a pipe with a
// reader, where the data is gone once written and no sync is possible
// (fsync would fail with EINVAL): such an output is not synced.  For a file
// or a block device every error of its sync fails the backup (EROFS too:
// the output was opened for writing, so its file system was writable then
// and turned read-only since, and the data may never reach it).
void FileSync(FileRelay* r) {
  struct stat st;
  if (cmnSys.fstat(r->fd, &st) != 0) FileFailed(r, __LINE__, "writing the output file to its storage", errno);
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    DbgPlain(NET_TRACE, "%s: the output is no file or block device (mode %o): nothing to sync", fileFn, st.st_mode);
    return;
  }
  if (cmnSys.fsync(r->fd) == 0) return;
  FileFailed(r, __LINE__, "writing the output file to its storage", errno);
}

void FileMessage(FileRelay* r, StrMsg* m) {
  int id = StrParseInitL(m, nullptr);
  if (id < 0) {
    ErhPrint("NET MSG format error\n");
    return;
  }
  switch (id) {
    case MSG_ABORT:
      DbgPlain(NET_TRACE, "%s: BDA -> NET: MSG_ABORT", fileFn);
      FileExit(r, DA_NET_EXIT_ABORT);
    case MSG_STOP: {
      DbgPlain(NET_TRACE, "%s: BDA -> NET: MSG_STOP", fileFn);
      if (r->fd != -1) FileWriteBlocks(r);
      if (r->fd != -1) FileSync(r);
      int fd = r->fd;
      r->fd = -1;
      if (fd != -1 && ZR4_CloseFile(fd) != 0) FileFailed(r, __LINE__, "closing the output file", errno);
      r->stopState = 2;
      return;
    }
    case MSG_DATA: {
      int n = DaNetBufferNumber(m, 0, r->bufNum);
      if (n < 0) FileViolation(r, __LINE__, "MSG_DATA without a buffer number in range", n);
      if (r->held[n]) FileViolation(r, __LINE__, "buffer handed over twice", n);
      if (r->fd == -1) FileViolation(r, __LINE__, "block after the stop", n);
      // Written once the messages that came with it are taken: blocks
      // handed over together go to the file in one write.
      r->held[n] = 1;
      r->unwritten.push_back(n);
      return;
    }
    case MSG_OPEN:
      return;
    default:
      DbgPlain(NET_TRACE, "%s: protocol error: message %d ignored", fileFn, id);
      return;
  }
}

// Where the stream begins in the regular file open at `fd` (FileRelay's
// start): in append mode every write goes to the end, so the file's size;
// else the descriptor's position.  -1 for anything but a regular file.
off_t StreamStart(int fd) {
  struct stat st;
  if (cmnSys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int flags = static_cast<int>(cmnSys.fcntl(fd, F_GETFL, 0));
  off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : cmnSys.lseek(fd, 0, SEEK_CUR);
  DbgPlain(NET_TRACE, "%s: the stream begins at offset %lld of the file", fileFn, static_cast<long long>(at));
  return at;
}

// Moves the pipe's sends on: the stop answer, then acknowledgements.
void FileSettle(FileRelay* r) {
  for (;;) {
    int done = DaNetCompleted(&r->pipe);
    if (done == NET_SENT_STOP) FileExit(r, DA_NET_EXIT_OK);
    if (r->pipe.inflight != NET_SENT_NONE) return;
    int rc;
    // The blocks written with the stop are acknowledged before it; the
    // acknowledgements of blocks written together leave together.
    if (!IdRingIsEmpty(&r->toDA)) {
      r->acks.used = 0;
      rc = 0;
      while (rc == 0 && !IdRingIsEmpty(&r->toDA)) {
        int n = r->toDA.idBuffer[r->toDA.idTail];  // taken once its frame fits
        int added = DaNetAddFrame(&r->acks, r->pipe.handle, MSG_DATA, n);
        if (added < 0) rc = NET_SEND_FAILED;
        if (added <= 0) break;
        IdRingGet(&r->toDA);
        r->held[n] = 0;
        DbgPlain(NET_TRACE_BLOCK, "Sending to DA id=%d", n);
      }
      if (rc == 0) rc = DaNetSendFrames(&r->pipe, NET_SENT_ACK, r->acks.bytes, r->acks.used);
    } else if (r->stopState == 2) {
      r->stopState = 1;
      DbgPlain(NET_TRACE, "%s: NET -> BDA: MSG_STOP", fileFn);
      rc = DaNetMessage(r->pipe.handle, MSG_STOP, 0, 0, 0) != nullptr ? DaNetSend(&r->pipe, NET_SENT_STOP, nullptr, 0)
                                                                     : NET_SEND_FAILED;
    } else {
      return;
    }
    if (rc == NET_SEND_FAILED) {
      ErhPrint("NET close\n");
      FileExit(r, DA_NET_EXIT_PROTOCOL);
    }
  }
}

}  // namespace

void NetMainFile(const char* path) {
  DacmnPtd* d = DacmnGetPtd();
  FileRelay r;
  r.pipe = {d->maIpcHandle, NET_SENT_NONE};
  IdRingInit(&r.toDA);
  DaNetIgnoreFileSizeSignal();
  // A link a user put on the way to the output is not followed, and a file
  // with another name is not written (dacmn/linkrule.h).
  std::string why;
  // The agent opened it before the child was made (DaNetOpenRelayFile).
  r.fd = DaNetTakeRelayFile();
  if (r.fd < 0) r.fd = DaOpenOperatorPath(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, &why);
  if (r.fd < 0) {
    Report(fileFn, __LINE__, DA_MSG_FILE, DaNetFileError(path, errno, why).c_str());
    ErhClear(rcsid, __LINE__);
    NetExit(DA_NET_EXIT_SETUP);
  }
  r.start = StreamStart(r.fd);
  DaNetFileGeometry(DA_NET_FILE_BLOCKS_BACKUP, &r.bufSize, &r.bufNum, 0);
  int size = r.bufNum * r.bufSize + 16;
  r.base = DaNetMakeSegment(r.pipe.handle, size);
  if (r.base == nullptr) {
    Report(fileFn, __LINE__, DA_MSG_ATTACH, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    FileExit(&r, DA_NET_EXIT_SETUP);
  }
  r.held.assign((size_t)r.bufNum, 0);
  int key = IpcGetShmemKey(r.pipe.handle);
  if (IpcNewStrMsgs(r.pipe.handle) != 0) {
    Report(fileFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    FileExit(&r, DA_NET_EXIT_PROTOCOL);
  }
  if (DaNetSendListen(r.pipe.handle, key, size, 0, r.bufNum, r.bufSize, 0) < 0) {
    Report(fileFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    FileExit(&r, DA_NET_EXIT_PROTOCOL);
  }
  d->bdaNetHooks = 1;
  if (IpcReceiveAsync(r.pipe.handle, nullptr, 0) != 0) FileExit(&r, DA_NET_EXIT_PROTOCOL);
  for (;;) {
    int e = DaNetFileEvent(r.pipe.handle, fileFn);
    if (e < 0) FileExit(&r, DA_NET_EXIT_PROTOCOL);
    if (e == 1) {
      FileMessage(&r, IpcGetRecvStrMsg(r.pipe.handle));
      if (IpcReceiveAsync(r.pipe.handle, nullptr, 0) != 0) FileExit(&r, DA_NET_EXIT_PROTOCOL);
    }
    // More messages already read from the pipe are taken first; then the
    // blocks they handed over are written together.
    if (IpcReadAheadBytes(r.pipe.handle) > 0) continue;
    FileWriteBlocks(&r);
    FileSettle(&r);
  }
}

// ---- Relay to a media agent ----------------------------------------------------------------

namespace {

const char netFn[] = "NetMain";

struct Relay {
  NetSender pipe;
  NetSender ma;
  int local = 0;
  unsigned char* base = nullptr;
  BdaPtd geo = {};           // the media agent's geometry (MSG_LISTEN)
  std::vector<size_t> offset;  // of each buffer in the segment
  std::vector<uint8_t> place;
  IdRing toMA;
  IdRing toDA;
  int lastAck = 0;    // the number most recently put into toDA (bufNum - 1 before the first)
  int sendState = 1;  // 1: a header is next, 2: the data of lastSent
  int lastSent = -1;
  int sent = 0;   // headers sent, modulo 2 x bufNum
  int acked = 0;  // acknowledgements received, modulo 2 x bufNum
  int stopState = 0;
  int abortState = 0;
};

[[noreturn]] void Violation(Relay* r, int line, const char* what, int value) {
  DaNetViolation(netFn, line, what, value);
  DaNetAbortAgent(r->pipe.handle);
  NetExit(DA_NET_EXIT_PROTOCOL);
}

// The media agent is gone and not to be reconnected: its connection is
// closed and the agent told to abort.
void MediaAgentGone(Relay* r) {
  if (r->ma.handle != -1) IpcCloseConnection(r->ma.handle);
  ErhClear(rcsid, __LINE__);
  r->ma.handle = -1;
  r->ma.inflight = NET_SENT_NONE;
  r->abortState = 2;
}

// After a reconnect: the acknowledgements queued anew (the last `acks` of
// toDA) and the blocks to send again (the first `blocks` of toMA) must name
// buffers with the media agent.
void CheckResync(Relay* r, int acks, int blocks) {
  for (int i = 0; i < acks; i++) {
    int n = r->toDA.idBuffer[(r->toDA.idHead - acks + i + DA_NET_RING_SIZE) % DA_NET_RING_SIZE];
    if (n < 0 || n >= r->geo.bufNum || r->place[n] != AT_MA)
      Violation(r, __LINE__, "acknowledgement regenerated for a buffer not sent", n);
    r->place[n] = ACKED;
  }
  for (int i = 0; i < blocks; i++) {
    int n = r->toMA.idBuffer[(r->toMA.idTail + i) % DA_NET_RING_SIZE];
    if (r->place[n] != AT_MA) Violation(r, __LINE__, "block to send again that the media agent returned", n);
  }
}

// Reconnects until it succeeds or `limit` seconds have passed; gives up
// with exit code 1.
void Reconnect(Relay* r, int limit) {
  int64_t start = CmnMonoMs();
  r->ma.inflight = NET_SENT_NONE;
  for (;;) {
    int acks = r->toDA.idSize, blocks = r->toMA.idSize;
    int rc = ReconnectDAMA(&r->ma.handle, &r->toMA, &r->toDA, &r->lastAck, &r->sent, &r->acked, r->geo.bufNum,
                           r->geo.bufSize);
    if (rc < 0) NetExit(DA_NET_EXIT_ABORT);
    if (rc > 0) {
      CheckResync(r, r->toDA.idSize - acks, r->toMA.idSize - blocks);
      break;
    }
    int64_t elapsed = (CmnMonoMs() - start) / 1000;
    DbgPlain(NET_TRACE, "Reconnect attempt faild - probably because of network error. Try again! \n");
    DbgPlain(NET_TRACE, "Reconnect attempt faild -Elapsed Time: [%ld] Connection Timeout: [%ld]\n", (long)elapsed,
             (long)limit);
    if (elapsed >= limit) NetExit(DA_NET_EXIT_ABORT);
  }
  ErhClear(rcsid, __LINE__);
  r->sendState = 1;
  if (IpcReceiveAsync(r->ma.handle, nullptr, 0) != 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    DaNetAbortAgent(r->pipe.handle);
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
}

// The media agent's connection broke with `event` (IPC_CLOSE_EVENT or
// IPC_ERROR_EVENT, also for a send that failed so).  A broken pipe or an
// error is reconnected when reconnecting is on and the media agent is
// remote; any other close ends the flow (the agent aborts), any other error
// the relay.
void MediaAgentBroken(Relay* r, int event) {
  DacmnPtd* d = DacmnGetPtd();
  int limit = DA_NET_RECONNECT_RETRY_DEFAULT;
  EnvReadInt("ZR4RECONNECT_RETRY", &limit);
  bool reconnect = d->reconnect != 0 && !r->local;
  if (event == IPC_CLOSE_EVENT) {
    int err = ErhGetSysErrno();
    DbgPlain(NET_TRACE, "ThisErh->erhStat.erhSysErrno = %d, ThisDa->net.reconn = %d", err, d->reconnect);
    if (err != EPIPE || !reconnect) {
      MediaAgentGone(r);
      return;
    }
  } else {
    DbgPlain(NET_TRACE, "Got IPC_ERROR_EVENT net.reconn=%d", d->reconnect);
    if (!reconnect) {
      Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
      DaNetAbortAgent(r->pipe.handle);
      NetExit(DA_NET_EXIT_PROTOCOL);
    }
    ErhClear(rcsid, __LINE__);
    DaNetReport(netFn, ERH_SEV_WARNING, rcsid, __LINE__, DA_MSG_SET, DA_MSG_MA_LOST, d->maHost);
  }
  if (limit <= 0) {
    DbgPlain(NET_TRACE, "%s: ZR4RECONNECT_RETRY=%d: no reconnect", netFn, limit);
    NetExit(DA_NET_EXIT_ABORT);
  }
  Reconnect(r, limit);
}

// How a send on the media agent's handle failed: IPC_CLOSE_EVENT for a
// broken pipe, else IPC_ERROR_EVENT.
int SendFailure(Relay* r) {
  IpcEntry* e = IpcGetEntry(r->ma.handle, 0, netFn);
  return e != nullptr && e->event == IPC_CLOSE_EVENT ? IPC_CLOSE_EVENT : IPC_ERROR_EVENT;
}

void PipeMessage(Relay* r, StrMsg* m) {
  int id = StrParseInitL(m, nullptr);
  if (id < 0) {
    ErhPrint("NET MSG format error\n");
    return;
  }
  switch (id) {
    case MSG_ABORT:
      DbgPlain(NET_TRACE, "%s: BDA -> NET: MSG_ABORT", netFn);
      NetExit(DA_NET_EXIT_ABORT);
    case MSG_STOP:
      DbgPlain(NET_TRACE, "%s: BDA -> NET: MSG_STOP", netFn);
      {
        // Without the stop the media agent never learns where the stream
        // ends: the backup is not complete, and the agent must not say so.
        std::string why;
        if (DaNetForwardStop(&r->ma, m, netFn, "BMA", &why) == 0) {
          Report(netFn, __LINE__, DA_MSG_NET_IO, why.c_str());
          DaNetAbortAgent(r->pipe.handle);
          NetExit(DA_NET_EXIT_PROTOCOL);
        }
      }
      r->stopState = 2;
      return;
    case MSG_DATA: {
      int n = DaNetBufferNumber(m, 0, r->geo.bufNum);
      if (n < 0) Violation(r, __LINE__, "MSG_DATA without a buffer number in range", n);
      if (r->place[n] != AT_AGENT) Violation(r, __LINE__, "buffer handed over twice", n);
      r->place[n] = IN_CHILD;
      IdRingPut(&r->toMA, n);  // never full: bufNum <= 64
      return;
    }
    default:
      DbgPlain(-2, "%s: protocol error: message %d from the agent", netFn, id);
      Report(netFn, __LINE__, DA_MSG_NET_UNKNOWN, id);
      DaNetAbortAgent(r->pipe.handle);
      NetExit(DA_NET_EXIT_PROTOCOL);
  }
}

void MediaAgentMessage(Relay* r, StrMsg* m) {
  int id = StrParseInitL(m, nullptr);
  int n = -1;
  if (id == MSG_ABORT) {
    // The media agent gives up: the agent is told as for a lost connection.
    DbgPlain(NET_TRACE, "%s: MSG_ABORT from MA", netFn);
    MediaAgentGone(r);
    return;
  }
  if (id >= 0) n = DaNetBufferNumber(m, 0, r->geo.bufNum);
  DbgPlain(NET_TRACE_BLOCK, "MSG_DATA from MA id=%d", n);
  if (n < 0) Violation(r, __LINE__, "message without a buffer number in range from MA", id);
  if (r->place[n] != AT_MA) Violation(r, __LINE__, "buffer returned that was not sent", n);
  r->place[n] = ACKED;
  IdRingPut(&r->toDA, n);
  r->lastAck = n;
  r->acked = (r->acked + 1) % (2 * r->geo.bufNum);
}

// Moves both handles' sends on (see the module comment).
void Settle(Relay* r) {
  DacmnPtd* d = DacmnGetPtd();
  for (bool moved = true; moved;) {
    moved = false;
    // The agent's pipe.
    int done = DaNetCompleted(&r->pipe);
    if (done == NET_SENT_ABORT && r->abortState == 1) r->abortState = 0;
    if (done == NET_SENT_STOP) NetExit(DA_NET_EXIT_OK);
    if (r->pipe.inflight == NET_SENT_NONE) {
      int rc = NET_SEND_DONE;
      bool sending = true;
      if (r->abortState == 2) {
        r->abortState = 1;
        rc = DaNetMessage(r->pipe.handle, MSG_ABORT, 0, 0, 0) ? DaNetSend(&r->pipe, NET_SENT_ABORT, nullptr, 0)
                                                               : NET_SEND_FAILED;
      } else if (r->stopState == 2) {
        r->stopState = 1;
        rc = DaNetMessage(r->pipe.handle, MSG_STOP, 0, 0, 0) ? DaNetSend(&r->pipe, NET_SENT_STOP, nullptr, 0)
                                                              : NET_SEND_FAILED;
      } else if (d->state & DACMN_STATE_MA_RECONNECTED) {
        d->state &= ~DACMN_STATE_MA_RECONNECTED;
        DaNetReport(netFn, ERH_SEV_NORMAL, rcsid, __LINE__, DA_MSG_SET, DA_MSG_MA_RECONNECTED, d->maHost);
      } else if (!IdRingIsEmpty(&r->toDA)) {
        int n = IdRingGet(&r->toDA);
        r->place[n] = AT_AGENT;
        DbgPlain(NET_TRACE_BLOCK, "Sending to DA id=%d", n);
        rc = DaNetMessage(r->pipe.handle, MSG_DATA, 1, n, 0) ? DaNetSend(&r->pipe, NET_SENT_ACK, nullptr, 0)
                                                              : NET_SEND_FAILED;
      } else {
        sending = false;
      }
      if (rc == NET_SEND_FAILED) NetExit(r->stopState != 0 ? DA_NET_EXIT_OK : DA_NET_EXIT_PROTOCOL);
      if (sending) moved = true;
    }
    // The media agent.
    if (r->ma.handle == -1) continue;
    DaNetCompleted(&r->ma);
    if (r->ma.inflight != NET_SENT_NONE) continue;
    int rc = NET_SEND_DONE;
    if (r->sendState == 2) {
      r->sendState = 1;
      DbgPlain(NET_TRACE_BLOCK, "Sending to MA bufID= %d - data", r->lastSent);
      rc = DaNetSend(&r->ma, NET_SENT_DATA, r->base + r->offset[r->lastSent], r->geo.bufSize);
      moved = true;
    } else if (!IdRingIsEmpty(&r->toMA)) {
      int n = IdRingGet(&r->toMA);
      r->sent = (r->sent + 1) % (2 * r->geo.bufNum);
      r->place[n] = AT_MA;
      r->lastSent = n;
      r->sendState = r->local ? 1 : 2;
      DbgPlain(NET_TRACE_BLOCK, "Sending to MA bufID= %d - hdr", n);
      rc = DaNetMessage(r->ma.handle, MSG_DATA, 1, n, 0) ? DaNetSend(&r->ma, NET_SENT_HEADER, nullptr, 0)
                                                          : NET_SEND_FAILED;
      moved = true;
    }
    if (rc == NET_SEND_FAILED) {
      MediaAgentBroken(r, SendFailure(r));
      moved = true;
    }
  }
}

// Set-up: the agent's MSG_OPEN, the media agent's connection and geometry,
// the segment, MSG_LISTEN to the agent and MSG_OPEN to the media agent.
void SetUp(Relay* r) {
  DacmnPtd* d = DacmnGetPtd();
  int pipe = r->pipe.handle;
  if (IpcNewStrMsgs(pipe) != 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  int length = BmReceive(pipe, nullptr, 0);
  if (length <= 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  StrMsg* m = IpcGetRecvStrMsg(pipe);
  int id = StrParseInitL(m, nullptr);
  if (id != MSG_OPEN) {
    Report(netFn, __LINE__, DA_MSG_NET_UNKNOWN, id);
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  std::string open(StrMsgTextL(m), (size_t)length);

  int ma = IpcConnectToProcessDataTransfer(d->maHost, d->maPort, 0);
  if (ma < 0) {
    Report(netFn, __LINE__, DA_MSG_CONNECT, d->maHost, d->maPort, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_SETUP);
  }
  r->ma = {ma, NET_SENT_NONE};
  if (IpcNewStrMsgs(ma) != 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  if (BmReceive(ma, nullptr, 0) <= 0) {
    Report(netFn, __LINE__, DA_MSG_FIRST_MSG, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_SETUP);
  }
  DbgPlain(NET_TRACE, "Got packet from MA");
  if (StrParseInitL(IpcGetRecvStrMsg(ma), nullptr) == MSG_ABORT) NetExit(DA_NET_EXIT_ABORT);
  int pc = DaProtocolCheck(ma);
  if (pc != DA_PROTO_NEGOTIATED && pc != DA_PROTO_NONE) {
    DaNetReport(netFn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_CMN_MSG_SET, DA_MSG_PROTOCOL);
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  BdaPtd& g = r->geo;
  const char* bad = DaNetMediaAgentGeometry(IpcGetRecvStrMsg(ma), &g, 0);
  DbgPlain(NET_TRACE, "Got %d %d %p %d %d %d %d", g.shmemSection, g.shmemKey, (void*)nullptr, g.bufSize, g.bufNum,
           g.shmemSize, g.bufOffset);
  if (bad != nullptr) {
    DbgPlain(-2, "[%s] geometry refused: %s", netFn, bad);
    Report(netFn, __LINE__, strcmp(bad, "no MSG_LISTEN") == 0 ? DA_MSG_FIRST_MSG : DA_MSG_ATTACH, bad);
    NetExit(DA_NET_EXIT_SETUP);
  }

  int forced = 0;
  int key = g.shmemKey, size = g.shmemSize, section = g.shmemSection;
  if (EnvReadInt("ZR4BDANET", &forced) == 1 && forced != 0) {
    DbgPlain(NET_TRACE, "Forced the remote DA.");
  } else if (IpcHandleIsLocal(ma) == 1) {
    DbgPlain(NET_TRACE, "Local");
    void* base = nullptr;
    if (IpcAttachShmem(ma, g.shmemKey, &base, g.shmemSize) != 0) {
      Report(netFn, __LINE__, DA_MSG_ATTACH, ErhGetErrorPacked());
      NetExit(DA_NET_EXIT_SETUP);
    }
    r->base = static_cast<unsigned char*>(base);
    r->local = 1;
  }
  ErhClear(rcsid, __LINE__);
  if (!r->local) {
    DbgPlain(NET_TRACE, "Remote");
    section = 0;
    // The media agent's geometry is the peer's: its product must not wrap.
    int64_t need = (int64_t)g.bufNum * (int64_t)g.bufSize + 16;
    if (need > INT32_MAX) {
      DbgPlain(-2, "[%s] geometry refused: %d buffers of %d bytes", netFn, g.bufNum, g.bufSize);
      Report(netFn, __LINE__, DA_MSG_ATTACH, "the relay's segment would exceed 2147483647 bytes");
      NetExit(DA_NET_EXIT_SETUP);
    }
    size = (int)need;
    r->base = DaNetMakeSegment(pipe, size);
    if (r->base == nullptr) {
      Report(netFn, __LINE__, DA_MSG_ATTACH, ErhGetErrorPacked());
      NetExit(DA_NET_EXIT_SETUP);
    }
    key = IpcGetShmemKey(pipe);
  }
  DbgPlain(NET_TRACE, "Shmem Allocated");
  if (DaNetSendListen(pipe, key, size, section, g.bufNum, g.bufSize, g.bufOffset) < 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  DbgPlain(NET_TRACE, "Notice to xBDA");
  if (IpcSendData(ma, open.data(), (int)open.size()) < 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  DbgPlain(NET_TRACE, "MSG_OPEN %d to MA", d->agentId);
  for (int i = 0; i < g.bufNum; i++) {
    size_t at = (size_t)g.bufSize * (size_t)i;
    if (r->local) at += (size_t)g.bufNum * (size_t)g.bufSize * (size_t)g.shmemSection;
    r->offset.push_back(at);
  }
  r->place.assign((size_t)g.bufNum, AT_AGENT);
  r->lastAck = g.bufNum - 1;
}

}  // namespace

void NetMain(void) {
  DacmnPtd* d = DacmnGetPtd();
  DbgPlain(NET_TRACE, "Entering NetMain\n");
  ErhSetHooks(NetReportHook, NetConsoleHook);
  if (IpcSetMaxNetLoad(d->netLoad) != 0) ErhClear(rcsid, __LINE__);
  if (d->maPort == -1 && d->maHost[0] == '\0') NetMainFile(d->outputPath);
  // A write to a media agent that went away must fail with EPIPE (and lead
  // to the reconnect), not end the child.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  cmnSys.sigaction(SIGPIPE, &ignore, nullptr);

  Relay r;
  r.pipe = {d->maIpcHandle, NET_SENT_NONE};
  r.ma = {-1, NET_SENT_NONE};
  IdRingInit(&r.toMA);
  IdRingInit(&r.toDA);
  SetUp(&r);
  d->bdaNetHooks = 1;
  if (IpcReceiveAsync(r.pipe.handle, nullptr, 0) != 0 || IpcReceiveAsync(r.ma.handle, nullptr, 0) != 0) {
    Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
    NetExit(DA_NET_EXIT_PROTOCOL);
  }
  for (;;) {
    int h = IpcWaitForAsyncIpcEvent(DA_NET_PROBE_SECONDS);
    if (h < 0) {
      if (IpcGetLastIpcEvent() != IPC_TIMEOUT) {
        Report(netFn, __LINE__, DA_MSG_WAIT, ErhGetErrorPacked());
        DaNetAbortAgent(r.pipe.handle);
        NetExit(DA_NET_EXIT_PROTOCOL);
      }
      ErhClear(rcsid, __LINE__);
      if (r.ma.handle != -1 && r.ma.inflight == NET_SENT_NONE && r.sendState == 1 && !r.local) {
        DbgPlain(NET_TRACE, "MSG_PROBE to MA");
        if (DaNetMessage(r.ma.handle, MSG_PROBE, 0, 0, 0) == nullptr ||
            DaNetSend(&r.ma, NET_SENT_OTHER, nullptr, 0) == NET_SEND_FAILED)
          MediaAgentBroken(&r, SendFailure(&r));
      }
      Settle(&r);
      continue;
    }
    int event = IpcGetLastIpcEvent();
    if (h == r.pipe.handle) {
      if (event == IPC_READ_OK_EVENT) {
        StrMsg* m = IpcGetRecvStrMsg(h);
        PipeMessage(&r, m);
        if (IpcReceiveAsync(h, nullptr, 0) != 0) NetExit(DA_NET_EXIT_PROTOCOL);
      } else if (event == IPC_CLOSE_EVENT) {
        if (r.stopState != 0) NetExit(DA_NET_EXIT_OK);
        Report(netFn, __LINE__, DA_MSG_NET_CLOSED);
        NetExit(DA_NET_EXIT_PROTOCOL);
      } else if (event == IPC_ERROR_EVENT) {
        Report(netFn, __LINE__, DA_MSG_NET_IO, ErhGetErrorPacked());
        NetExit(DA_NET_EXIT_PROTOCOL);
      }
    } else if (h == r.ma.handle) {
      if (event == IPC_READ_OK_EVENT) {
        MediaAgentMessage(&r, IpcGetRecvStrMsg(h));
        if (r.ma.handle != -1 && IpcReceiveAsync(h, nullptr, 0) != 0) MediaAgentBroken(&r, IPC_ERROR_EVENT);
      } else if (event == IPC_CONNECT_EVENT) {
        DbgPlain(NET_TRACE, "Got IPC_CONNECT_EVENT ???");
      } else if (event == IPC_CLOSE_EVENT || event == IPC_ERROR_EVENT) {
        MediaAgentBroken(&r, event);
      }
    } else {
      DbgPlain(-2, "%s: Wrong handle!! %d", netFn, h);
      BmReportInternal(netFn, __LINE__, "event on an unknown handle", h);
      DaNetAbortAgent(r.pipe.handle);
      NetExit(DA_NET_EXIT_PROTOCOL);
    }
    Settle(&r);
  }
}
