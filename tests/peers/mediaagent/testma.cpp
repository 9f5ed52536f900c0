// The test media agent: the media-agent side of the backup buffer hand-over
// in direct mode, on the project's own IPC library.
//
// It listens on a loopback port the kernel chooses, accepts one connection,
// makes a System V segment for it (a real key, mode 0600, through
// IpcAllocShmem), sends MSG_LISTEN with its seven fields and then serves the
// agent: MSG_OPEN is noted; for every MSG_DATA n it reads the block at the
// buffer's address, checks its 64-byte header (magic words, version, block
// size, bytes used, consecutive sequence numbers), keeps the block (appended
// to the --out file) and answers MSG_DATA n; MSG_STOP is noted (and, with
// --stop-reply, answered with MSG_STOP).  Faults on request: a wrong first message id, a geometry
// that does not fit (--announce-size, --announce-bufnum, --announce-bufsize), an answer with another number, a second answer, a
// MSG_LISTEN or MSG_ABORT instead of the answer, or silence.
//
// Everything it sees goes to the --log file, one line each, flushed at once:
//   READY <port>            listening
//   KEY <key> <shmid>       segment made for the accepted connection
//   MSG <id> <fields...>    a message from the agent (MSG_DATA: with --log-data)
//   BLOCK <n> <seq> <used>  a sound block (with --log-data)
//   BADBLOCK <n> <why>      a block whose header is wrong
//   BADNUM <n>              a buffer number outside the segment
//   CLOSED [reset]          the agent closed the connection (reset: with
//                           answers still unread)
// The segment is removed when the connection ends, and by SIGTERM (sent
// when the parent dies, PR_SET_PDEATHSIG) or SIGINT.
//
// With --restore <file> it serves a restore instead (testmarestore.cpp):
// the blocks of the file go into its buffers, one block per buffer, and are
// announced with MSG_DATA n; --abort-at, --listen-at, --silent-at,
// --bad-number-at/--bad-number, --dup-ack-at (announced twice), --stop-at,
// --msg-at and --close-at (the connection closed instead) then count
// announcements.  With --reopen a MSG_CLOSE (or the agent's close while a
// block was on its way) ends only the connection: the next one starts the
// stream again.
//
// Remote mode (--remote), as a relay child on another host sends and takes
// blocks: backup, every MSG_DATA n is followed by one raw frame of the
// buffer's bytes, read into buffer n before the checks; restore, every
// announcement is followed by the whole buffer as one raw frame.
// --abort-first sends MSG_ABORT instead of MSG_LISTEN.
//
// Reconnects of a backup relay (--reconnect): a connection that breaks (the
// agent resets it, a block's frame is cut, a send fails) or closes before a
// MSG_STOP ends only that connection; the next one gets MSG_LISTEN again and
// is served with the counters kept: blocks received whole and
// acknowledgements sent (one per block taken, counted also when its send
// failed), reported modulo 2 x bufNum in MSG_MA_BUFFER_STATE <blocks> <acks>
// as the answer to MSG_DAMA_RECONNECT.  A block whose sequence number was
// taken before is kept again and logged as DUPBLOCK.  Faults, counted in
// block headers arrived over all connections: --drop-at K resets the
// connection when the Kth header arrives, before its data; --drop-after K
// resets it once the Kth block was handled; from --lose-from K on blocks
// arrive but are dropped (neither counted nor answered), from
// --hold-acks-from K on they are taken but their answers never sent, both
// until the connection breaks.  --reconnect-mute 1 accepts later
// connections and sends nothing, 2 sends MSG_LISTEN but no
// MSG_MA_BUFFER_STATE; --reconnect-bufnum N announces N buffers on them.
// Log lines: BROKEN <why>, RESET <why>, STATE <blocks> <acks>, LOST <n>,
// HELD <n>, DUPBLOCK <n> <seq>.
//
// Exit codes: 0 the agent closed the connection; 2 set-up failure; 3 an
// IPC failure.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "ipc/ipcaccept.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcinst.h"
#include "ipc/ipclisten.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcstrmsg.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "testma.h"

namespace {

struct Options {
  int bufNum = 4;
  int bufSize = 8192;
  int bufOffset = 0;
  int section = 0;
  int sections = 1;        // sections the segment holds (at least section + 1)
  long announceSize = -1;  // shmemSize sent in MSG_LISTEN; -1: the real size
  int announceBufNum = -1;
  long announceBufSize = -1;  // bufSize sent in MSG_LISTEN; -1: the real one
  int listenId = MSG_LISTEN;
  const char* log = nullptr;
  const char* out = nullptr;
  bool logData = false;
  bool stopReply = false;  // answer MSG_STOP with MSG_STOP
  int badNumberAt = 0;     // the nth MSG_DATA is answered with badNumber
  int badNumber = 0;
  int dupAckAt = 0;   // the nth MSG_DATA is answered twice
  int abortAt = 0;    // the nth MSG_DATA is answered with MSG_ABORT
  int listenAt = 0;   // the nth MSG_DATA is answered with MSG_LISTEN
  int silentAt = 0;   // from the nth MSG_DATA on nothing is answered
  int closeAt = 0;    // restore: the nth announcement closes the connection
  int delayAcks = 0;  // answers held back until this many blocks arrived
  const char* protocol = nullptr;  // levels offered in MSG_PROTOCOL first ("50,100")
  bool protocolRefuse = false;     // the offers lack the accepted flag
  const char* restore = nullptr;   // restore mode: the blocks to serve
  bool remote = false;             // blocks travel as a raw frame behind MSG_DATA
  bool reopen = false;             // restore: a closed stream is followed by another
  bool abortFirst = false;         // MSG_ABORT instead of MSG_LISTEN
  int stopAt = 0;                  // restore: the nth announcement is MSG_STOP
  int msgAt = 0;                   // restore: MSG_MSG before the nth announcement
  bool reconnect = false;          // backup: a broken connection is followed by another
  int dropAt = 0;                  // reset when the nth block header arrives
  int dropAfter = 0;               // reset once the nth block was handled
  int loseFrom = 0;                // blocks from the nth on are dropped unanswered
  int holdAcksFrom = 0;            // blocks from the nth on are taken, their answers not sent
  int reconnectMute = 0;           // later connections: 1 nothing sent, 2 no buffer state
  int reconnectBufNum = -1;        // later connections: bufNum announced
};

volatile sig_atomic_t gShmId = -1;
FILE* gLog = nullptr;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  if (gLog == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(gLog, format, args);
  va_end(args);
  fputc('\n', gLog);
  fflush(gLog);
}

void OnSignal(int) {
  if (gShmId >= 0) shmctl(gShmId, IPC_RMID, nullptr);
  _exit(9);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  struct {
    const char* name;
    int* value;
  } ints[] = {{"--bufnum", &o->bufNum},
              {"--bufsize", &o->bufSize},
              {"--bufoffset", &o->bufOffset},
              {"--section", &o->section},
              {"--sections", &o->sections},
              {"--listen-id", &o->listenId},
              {"--announce-bufnum", &o->announceBufNum},
              {"--bad-number-at", &o->badNumberAt},
              {"--bad-number", &o->badNumber},
              {"--dup-ack-at", &o->dupAckAt},
              {"--abort-at", &o->abortAt},
              {"--listen-at", &o->listenAt},
              {"--silent-at", &o->silentAt},
              {"--close-at", &o->closeAt},
              {"--delay-acks", &o->delayAcks},
              {"--stop-at", &o->stopAt},
              {"--msg-at", &o->msgAt},
              {"--drop-at", &o->dropAt},
              {"--drop-after", &o->dropAfter},
              {"--lose-from", &o->loseFrom},
              {"--hold-acks-from", &o->holdAcksFrom},
              {"--reconnect-mute", &o->reconnectMute},
              {"--reconnect-bufnum", &o->reconnectBufNum}};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--log-data" || a == "--stop-reply" || a == "--protocol-refuse" || a == "--remote" || a == "--reopen" ||
        a == "--abort-first" || a == "--reconnect") {
      (a == "--log-data"          ? o->logData
       : a == "--stop-reply"      ? o->stopReply
       : a == "--protocol-refuse" ? o->protocolRefuse
       : a == "--remote"          ? o->remote
       : a == "--reopen"          ? o->reopen
       : a == "--reconnect"       ? o->reconnect
                                  : o->abortFirst) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--log") {
      o->log = v;
    } else if (a == "--out") {
      o->out = v;
    } else if (a == "--protocol") {
      o->protocol = v;
    } else if (a == "--restore") {
      o->restore = v;
    } else if (a == "--announce-size") {
      o->announceSize = strtol(v, nullptr, 0);
    } else if (a == "--announce-bufsize") {
      o->announceBufSize = strtol(v, nullptr, 0);
    } else {
      bool found = false;
      for (auto& e : ints) {
        if (a == e.name) {
          *e.value = (int)strtol(v, nullptr, 0);
          found = true;
        }
      }
      if (!found) return false;
    }
  }
  if (o->sections < o->section + 1) o->sections = o->section + 1;
  return o->bufNum > 0 && o->bufSize > 0;
}

// Sends message `id` with up to two decimal fields (n < 0: none).
int Send(int h, int id, int nFields, long a = 0, long b = 0) {
  StrMsg* m = IpcGetSendStrMsg(h);
  if (m == nullptr || StrMsgStartExL(m, nullptr, 0, id, 0) != 0) return -1;
  if (nFields >= 1 && StrMsgFAppendL(m, "%ld", a) != 0) return -1;
  if (nFields >= 2 && StrMsgFAppendL(m, "%ld", b) != 0) return -1;
  return IpcSendStrMsg(h);
}

// The received message as "id f1 f2 ...".
std::string Fields(StrMsg* m, int id) {
  std::string s = std::to_string(id);
  for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) {
    s += ' ';
    s += f;
  }
  return s;
}

struct Agent {
  Options o;
  int h = -1;
  unsigned char* base = nullptr;
  size_t segSize = 0;
  uint32_t nextSeq = 0;
  int dataCount = 0;
  FILE* out = nullptr;
  int pending[1024];
  int nPending = 0;
  int connections = 0;   // accepted so far
  long blocks = 0;       // blocks received whole and taken (reconnect counters)
  long acks = 0;         // answers due for them, sent or not
  bool faulted = false;  // a drop ended the faults of --lose-from / --hold-acks-from
  bool stopped = false;  // MSG_STOP seen
};

// Messages of the backup relay's reconnect (the relay's own ids).
const int kMsgDamaReconnect = 1051;  // agent id
const int kMsgMaBufferState = 1052;  // blocks and acknowledgements counted

// Serve's result for a connection that broke while --reconnect waits for
// the next one.
const int kBroken = 1;

// Ends the connection with a reset (no orderly close: the peer sees
// ECONNRESET or EPIPE, as after a network failure).
void ResetConnection(Agent* a, const char* why) {
  Log("RESET %s", why);
  struct linger reset = {1, 0};
  setsockopt(IpcGetWriteSocket(a->h), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  IpcCloseConnection(a->h);
  a->h = -1;
  gShmId = -1;
  a->faulted = true;
}

// Checks and keeps the block of buffer n; false when the number is outside
// the segment.
bool TakeBlock(Agent* a, int n) {
  if (n < 0 || n >= a->o.bufNum) {
    Log("BADNUM %d", n);
    return false;
  }
  uint32_t rounded = (uint32_t)DaAlign8((uint64_t)a->o.bufOffset);
  uint32_t blkSize = (uint32_t)a->o.bufSize - rounded;
  const unsigned char* blk =
      a->base + (size_t)a->o.bufSize * a->o.bufNum * a->o.section + (size_t)a->o.bufSize * n + rounded;
  DaBlockHeader h;
  h.magic = DaGetBe32(blk);
  h.magic2 = DaGetBe32(blk + 4);
  h.version = DaGetBe32(blk + 20);
  h.seqNo = DaGetBe32(blk + 24);
  h.blkSize = DaGetBe32(blk + 28);
  h.bytesUsed = DaGetBe32(blk + 32);
  const char* why = nullptr;
  if (h.magic != DA_BLK_MAGIC || h.magic2 != DA_BLK_MAGIC2)
    why = "magic";
  else if (h.version != DA_BLK_VERSION)
    why = "version";
  else if (h.blkSize != blkSize)
    why = "block size";
  else if (h.bytesUsed <= DA_BLK_HDR_SIZE || h.bytesUsed > blkSize)
    why = "bytes used";
  else if (h.seqNo != a->nextSeq && !(a->o.reconnect && h.seqNo < a->nextSeq))
    why = "sequence";
  for (int i = 44; why == nullptr && i < 64; i++)
    if (blk[i] != 0) why = "header tail";
  if (why != nullptr) {
    Log("BADBLOCK %d %s seq %u used %u", n, why, h.seqNo, h.bytesUsed);
  } else if (h.seqNo < a->nextSeq) {
    Log("DUPBLOCK %d %u", n, h.seqNo);
  } else if (a->o.logData) {
    Log("BLOCK %d %u %u", n, h.seqNo, h.bytesUsed);
  }
  if (why != nullptr || h.seqNo >= a->nextSeq) a->nextSeq = h.seqNo + 1;
  if (a->out != nullptr) fwrite(blk, 1, blkSize, a->out);
  return true;
}

// Answers the nth MSG_DATA for buffer n as the options say; -1 when a send
// failed.
int Answer(Agent* a, int n) {
  int count = a->dataCount;
  const Options& o = a->o;
  if (o.silentAt > 0 && count >= o.silentAt) return 0;
  if (o.abortAt == count) return Send(a->h, MSG_ABORT, 0) < 0 ? -1 : 0;
  if (o.listenAt == count) return Send(a->h, MSG_LISTEN, 0) < 0 ? -1 : 0;
  int number = o.badNumberAt == count ? o.badNumber : n;
  a->acks++;
  if (o.holdAcksFrom > 0 && count >= o.holdAcksFrom && !a->faulted) {
    Log("HELD %d", n);
    return 0;
  }
  if (o.delayAcks > 0) {
    if (a->nPending < (int)(sizeof a->pending / sizeof a->pending[0])) a->pending[a->nPending++] = number;
    if (a->nPending < o.delayAcks) return 0;
    for (int i = 0; i < a->nPending; i++)
      if (Send(a->h, MSG_DATA, 1, a->pending[i]) < 0) return -1;
    a->nPending = 0;
    return 0;
  }
  if (o.dupAckAt == count) return tma::SendDataTwice(a->h, number) ? 0 : -1;
  return Send(a->h, MSG_DATA, 1, number) < 0 ? -1 : 0;
}

// Offers the levels of --protocol one after the other in MSG_PROTOCOL (the
// six fields of a protocol-information message, flags 2: accepted) and logs
// each answer; stops after an answer whose last field is 2.  0; -1 when the
// agent did not answer.
int Negotiate(Agent* a) {
  std::string levels = a->o.protocol;
  size_t pos = 0;
  while (pos <= levels.size()) {
    size_t comma = levels.find(',', pos);
    std::string level = levels.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? levels.size() + 1 : comma + 1;
    StrMsg* m = IpcGetSendStrMsg(a->h);
    const char* flags = a->o.protocolRefuse ? "0 " : "2 ";
    if (StrMsgStartExL(m, nullptr, 0, MSG_PROTOCOL, 0) != 0 ||
        StrMsgFAppendL(m, "%s%s%d%s%s%s", level.c_str(), "100", 900, "114", "testma", flags) != 0 ||
        IpcSendStrMsg(a->h) < 0) {
      return -1;
    }
    if (IpcReceiveStrMsg(a->h) <= 0) return -1;
    StrMsg* r = IpcGetRecvStrMsg(a->h);
    int id = StrParseInitL(r, nullptr);
    std::string answer = Fields(r, id);
    Log("MSG %s", answer.c_str());
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, " 2") == 0) return 0;
  }
  return 0;
}

// Remote mode: the raw frame of buffer n's bytes behind its MSG_DATA, read
// into that buffer (a number outside the segment: the frame is dropped).
// 0; -1 when the frame did not come or has the wrong size.
int ReceiveBlock(Agent* a, int n) {
  std::vector<unsigned char> drop;
  unsigned char* at = a->base + (size_t)a->o.bufSize * a->o.bufNum * a->o.section + (size_t)a->o.bufSize * n;
  if (n < 0 || n >= a->o.bufNum) {
    drop.resize((size_t)a->o.bufSize);
    at = drop.data();
  }
  int r = IpcReceiveDataBase(a->h, at, a->o.bufSize);
  if (r != a->o.bufSize) {
    Log("BADFRAME %d %d", n, r);
    return -1;
  }
  return 0;
}

// Answers MSG_DAMA_RECONNECT with the counters (unless muted).  -1 when the
// send failed.
int AnswerReconnect(Agent* a) {
  long m = 2L * a->o.bufNum;
  Log("STATE %ld %ld", a->blocks % m, a->acks % m);
  if (a->o.reconnectMute == 2 && a->connections > 1) return 0;
  return Send(a->h, kMsgMaBufferState, 2, a->blocks % m, a->acks % m) < 0 ? -1 : 0;
}

int Serve(Agent* a) {
  for (;;) {
    int r = IpcReceiveStrMsg(a->h);
    if (a->o.reconnect && r <= 0 && !a->stopped) {
      Log("BROKEN %s", r == 0 ? "closed" : "receive");
      return kBroken;
    }
    if (r < 0 && ErhGetSysErrno() == ECONNRESET) {
      // The agent closed with answers still unread (after an abort).
      Log("CLOSED reset");
      return 0;
    }
    if (r <= 0) {
      Log(r == 0 ? "CLOSED" : "RECEIVE FAILED %d", ErhGetError());
      return r == 0 ? 0 : 3;
    }
    StrMsg* m = IpcGetRecvStrMsg(a->h);
    int id = StrParseInitL(m, nullptr);
    if (id == MSG_DATA || id == MSG_DATA_NOMEMCPY) {
      char* field = StrParseNextL(m);
      int n = field != nullptr ? atoi(field) : -1;
      a->dataCount++;
      if (a->o.logData) Log("MSG %d %d", id, n);
      if (a->o.dropAt == a->dataCount) {
        ResetConnection(a, "at a header");
        return a->o.reconnect ? kBroken : 0;
      }
      if (a->o.remote && ReceiveBlock(a, n) != 0) return a->o.reconnect ? kBroken : 3;
      if (a->o.loseFrom > 0 && a->dataCount >= a->o.loseFrom && !a->faulted) {
        Log("LOST %d", n);
      } else {
        if (!TakeBlock(a, n)) continue;
        a->blocks++;
        if (Answer(a, n) < 0) {
          Log("SEND FAILED %d", ErhGetError());
          return a->o.reconnect ? kBroken : 3;
        }
      }
      if (a->o.dropAfter == a->dataCount) {
        ResetConnection(a, "after a block");
        return a->o.reconnect ? kBroken : 0;
      }
      continue;
    }
    Log("MSG %s", Fields(m, id).c_str());
    if (id == MSG_STOP) a->stopped = true;
    if (id == kMsgDamaReconnect && AnswerReconnect(a) < 0) {
      Log("SEND FAILED %d", ErhGetError());
      return kBroken;
    }
    if (id == MSG_STOP && a->o.stopReply && Send(a->h, MSG_STOP, 0) < 0) Log("SEND FAILED %d", ErhGetError());
  }
}

}  // namespace

// Waits for the next connection on the listen sockets: its handle, or -1.
int AcceptOne(IpcInstance* inst) {
  int socks[2] = {inst->listenSock4, inst->listenSock6};
  pollfd fds[2];
  int n = 0;
  for (int s : socks)
    if (s >= 0) fds[n++] = {s, POLLIN, 0};
  int ready = -1;
  while (ready < 0) {
    if (poll(fds, (nfds_t)n, -1) < 0) return -1;
    for (int i = 0; i < n; i++)
      if (fds[i].revents != 0) ready = fds[i].fd;
  }
  int h = IpcNewConnection(inst, ready);
  if (h < 0 || IpcNewStrMsgs(h) != 0) return -1;
  return h;
}

// One connection: segment, MSG_LISTEN, then serving it.  The exit code, or
// 1 when another connection is to come (--reopen).
int Session(Agent* a, IpcInstance* inst) {
  a->h = AcceptOne(inst);
  if (a->h < 0) return 2;
  a->connections++;
  if (!a->o.reopen && !a->o.reconnect) IpcCancelAccept();
  a->segSize = (size_t)a->o.bufSize * (size_t)a->o.bufNum * (size_t)a->o.sections;
  void* base = nullptr;
  if (IpcAllocShmem(a->h, &base, (int)a->segSize) != 0) return 2;
  a->base = static_cast<unsigned char*>(base);
  int key = IpcGetShmemKey(a->h);
  gShmId = shmget(key, 0, 0);
  Log("KEY %d %d", key, (int)gShmId);

  if (a->o.protocol != nullptr && Negotiate(a) != 0) {
    Log("NEGOTIATION FAILED");
    IpcCloseConnection(a->h);
    gShmId = -1;
    return 3;
  }
  if (a->o.abortFirst) {
    Send(a->h, MSG_ABORT, 0);
    int r = IpcReceiveStrMsg(a->h);  // until the agent closes
    Log(r == 0 ? "CLOSED" : "CLOSED reset");
    IpcCloseConnection(a->h);
    gShmId = -1;
    return 0;
  }
  bool later = a->o.reconnect && a->connections > 1;
  if (later && a->o.reconnectMute == 1) {
    // Accepted, never answered: until the relay gives up on it.
    while (IpcReceiveStrMsg(a->h) > 0) {
    }
    Log("BROKEN mute");
    IpcCloseConnection(a->h);
    gShmId = -1;
    return kBroken;
  }
  StrMsg* m = IpcGetSendStrMsg(a->h);
  char addr[32];
  snprintf(addr, sizeof addr, "%lu", (unsigned long)(uintptr_t)base);
  long size = a->o.announceSize >= 0 ? a->o.announceSize : (long)a->segSize;
  int bufNum = a->o.announceBufNum >= 0 ? a->o.announceBufNum : a->o.bufNum;
  if (later && a->o.reconnectBufNum >= 0) bufNum = a->o.reconnectBufNum;
  long bufSize = a->o.announceBufSize >= 0 ? a->o.announceBufSize : (long)a->o.bufSize;
  if (StrMsgStartExL(m, nullptr, 0, a->o.listenId, 0) != 0 ||
      StrMsgFAppendL(m, "%d%d%s%ld%d%ld%d", a->o.section, key, addr, bufSize, bufNum, size, a->o.bufOffset) != 0 ||
      IpcSendStrMsg(a->h) < 0) {
    Log("SEND FAILED %d", ErhGetError());
    if (!a->o.reconnect) return 3;
    IpcCloseConnection(a->h);
    gShmId = -1;
    return kBroken;
  }
  int rc;
  if (a->o.restore != nullptr) {
    FILE* in = fopen(a->o.restore, "r");
    if (in == nullptr) {
      Log("NO FILE %s", a->o.restore);
      rc = 2;
    } else {
      tma::RestoreFaults f;
      f.badNumberAt = a->o.badNumberAt;
      f.badNumber = a->o.badNumber;
      f.dupAt = a->o.dupAckAt;
      f.abortAt = a->o.abortAt;
      f.listenAt = a->o.listenAt;
      f.stopAt = a->o.stopAt;
      f.msgAt = a->o.msgAt;
      f.silentAt = a->o.silentAt;
      f.closeAt = a->o.closeAt;
      f.remote = a->o.remote;
      f.reopen = a->o.reopen;
      rc = tma::ServeRestore(a->h, a->base, a->o.bufNum, a->o.bufSize, a->o.bufOffset, in, f, Log);
      fclose(in);
    }
  } else {
    rc = Serve(a);
  }
  if (a->h != -1) IpcCloseConnection(a->h);  // removes the segment made for it
  gShmId = -1;
  return rc;
}

int main(int argc, char** argv) {
  Agent a;
  if (!ParseOptions(argc, argv, &a.o)) {
    fprintf(stderr, "testma: bad options\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  gLog = a.o.log != nullptr ? fopen(a.o.log, "a") : nullptr;
  if (a.o.out != nullptr && (a.out = fopen(a.o.out, "w")) == nullptr) return 2;
  if (IpcInit(0) != 0 || IpcAcceptConnectionsDataTransfer(IPC_PORT_LOOPBACK) != 0) return 2;
  Log("READY %d", IpcGetListenPort() & IPC_PORT_MASK);

  IpcInstance* inst = IpcGetInstance("testma");
  int rc;
  while ((rc = Session(&a, inst)) == 1) {
  }
  if (a.out != nullptr) fclose(a.out);
  IpcTerminate();
  return rc;
}
