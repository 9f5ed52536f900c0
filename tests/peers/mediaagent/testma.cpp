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
// that does not fit, an answer with another number, a second answer, a
// MSG_LISTEN or MSG_ABORT instead of the answer, or silence.
//
// Remote mode (--remote): every MSG_DATA n is followed by one raw frame of
// the buffer's bytes, which the media agent reads into buffer n of its own
// segment before it checks the block, as a relay child on another host
// sends it.  Restore mode (--restore FILE): after MSG_LISTEN it waits for
// MSG_OPEN "<id>", then fills free buffers with the blocks of FILE (each
// bufSize - bufOffset rounded up to 8 bytes, behind that offset) and
// announces them with MSG_DATA n (with --remote followed by the whole buffer
// as one raw frame); "24 <id> n" releases buffer n; MSG_CLOSE ends the
// connection and the next one starts the stream again; MSG_STOP is noted.
// --abort-first sends MSG_ABORT instead of MSG_LISTEN.
//
// Everything it sees goes to the --log file, one line each, flushed at once:
//   READY <port>            listening
//   KEY <key> <shmid>       segment made for the accepted connection
//   MSG <id> <fields...>    a message from the agent (MSG_DATA: with --log-data)
//   BLOCK <n> <seq> <used>  a sound block (with --log-data)
//   BADBLOCK <n> <why>      a block whose header is wrong
//   BADNUM <n>              a buffer number outside the segment
//   SENT <n>                a block announced (restore mode, with --log-data)
//   CLOSED [reset]          the agent closed the connection (reset: with
//                           answers still unread)
// The segment is removed when the connection ends, and by SIGTERM (sent
// when the parent dies, PR_SET_PDEATHSIG) or SIGINT.
//
// Exit codes: 0 the agent closed the connection; 2 set-up failure; 3 an
// IPC failure.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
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

namespace {

struct Options {
  int bufNum = 4;
  int bufSize = 8192;
  int bufOffset = 0;
  int section = 0;
  int sections = 1;        // sections the segment holds (at least section + 1)
  long announceSize = -1;  // shmemSize sent in MSG_LISTEN; -1: the real size
  int announceBufNum = -1;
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
  int delayAcks = 0;  // answers held back until this many blocks arrived
  const char* protocol = nullptr;  // levels offered in MSG_PROTOCOL first ("50,100")
  bool protocolRefuse = false;     // the offers lack the accepted flag
  bool remote = false;             // blocks travel as a raw frame behind MSG_DATA
  const char* restore = nullptr;   // restore mode: the blocks to send
  bool abortFirst = false;         // MSG_ABORT instead of MSG_LISTEN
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
              {"--delay-acks", &o->delayAcks}};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--log-data" || a == "--stop-reply" || a == "--protocol-refuse" || a == "--remote" ||
        a == "--abort-first") {
      (a == "--log-data"          ? o->logData
       : a == "--stop-reply"      ? o->stopReply
       : a == "--protocol-refuse" ? o->protocolRefuse
       : a == "--remote"          ? o->remote
                                  : o->abortFirst) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--log") {
      o->log = v;
    } else if (a == "--out") {
      o->out = v;
    } else if (a == "--restore") {
      o->restore = v;
    } else if (a == "--protocol") {
      o->protocol = v;
    } else if (a == "--announce-size") {
      o->announceSize = strtol(v, nullptr, 0);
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
};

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
  else if (h.seqNo != a->nextSeq)
    why = "sequence";
  for (int i = 44; why == nullptr && i < 64; i++)
    if (blk[i] != 0) why = "header tail";
  if (why != nullptr) {
    Log("BADBLOCK %d %s seq %u used %u", n, why, h.seqNo, h.bytesUsed);
  } else if (a->o.logData) {
    Log("BLOCK %d %u %u", n, h.seqNo, h.bytesUsed);
  }
  a->nextSeq = h.seqNo + 1;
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
  if (o.delayAcks > 0) {
    if (a->nPending < (int)(sizeof a->pending / sizeof a->pending[0])) a->pending[a->nPending++] = number;
    if (a->nPending < o.delayAcks) return 0;
    for (int i = 0; i < a->nPending; i++)
      if (Send(a->h, MSG_DATA, 1, a->pending[i]) < 0) return -1;
    a->nPending = 0;
    return 0;
  }
  if (o.dupAckAt == count) {
    // Both answers in one write, so that they arrive together: a second
    // answer that came after the buffer was handed over again could not be
    // told from the answer to that hand-over.
    std::string frame = std::to_string(MSG_DATA) + '\0' + ' ' + std::to_string(number) + '\0' + '\0';
    unsigned char len[4];
    DaPutBe32(len, (uint32_t)frame.size());
    std::string two = std::string(reinterpret_cast<char*>(len), 4) + frame;
    two += two;
    return write(IpcGetWriteSocket(a->h), two.data(), two.size()) == (ssize_t)two.size() ? 0 : -1;
  }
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

int Serve(Agent* a) {
  for (;;) {
    int r = IpcReceiveStrMsg(a->h);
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
      if (a->o.remote && ReceiveBlock(a, n) != 0) return 3;
      if (!TakeBlock(a, n)) continue;
      if (Answer(a, n) < 0) {
        Log("SEND FAILED %d", ErhGetError());
        return 3;
      }
      continue;
    }
    Log("MSG %s", Fields(m, id).c_str());
    if (id == MSG_STOP && a->o.stopReply && Send(a->h, MSG_STOP, 0) < 0) Log("SEND FAILED %d", ErhGetError());
  }
}

}  // namespace

// Restore mode: fills free buffers with the blocks of the --restore file and
// announces them; releases free them.  0 when the agent stopped or closed,
// 1 after MSG_CLOSE or a close while sending (the next connection starts
// again), 3 on a failure.
int ServeRestore(Agent* a) {
  FILE* in = fopen(a->o.restore, "rb");
  if (in == nullptr) return 3;
  const Options& o = a->o;
  uint32_t rounded = (uint32_t)DaAlign8((uint64_t)o.bufOffset);
  size_t blkSize = (size_t)o.bufSize - rounded;
  std::vector<int> freeBufs;
  for (int i = 0; i < o.bufNum; i++) freeBufs.push_back(i);
  bool opened = false, ended = false, stopped = false;
  int rc = 0;
  for (;;) {
    while (opened && !ended && !freeBufs.empty()) {
      int n = freeBufs.front();
      unsigned char* buf = a->base + (size_t)o.bufSize * n;
      if (fread(buf + rounded, 1, blkSize, in) != blkSize) {
        ended = true;
        Log("END");
        break;
      }
      freeBufs.erase(freeBufs.begin());
      if (o.logData) Log("SENT %d", n);
      if (Send(a->h, MSG_DATA, 1, n) < 0 || (o.remote && IpcSendData(a->h, buf, o.bufSize) < 0)) {
        // The agent may close a stream at any time (MSG_CLOSE, then its
        // close): another connection may follow.
        Log("CLOSED while sending %d", ErhGetError());
        fclose(in);
        return 1;
      }
    }
    int r = IpcReceiveStrMsg(a->h);
    if (r <= 0) {
      // After its stop the agent's relay may close with data unread (a reset).
      Log(r == 0 || stopped ? "CLOSED" : "RECEIVE FAILED %d", ErhGetError());
      rc = r == 0 || stopped || ErhGetSysErrno() == ECONNRESET ? 0 : 3;
      break;
    }
    StrMsg* m = IpcGetRecvStrMsg(a->h);
    int id = StrParseInitL(m, nullptr);
    std::string fields = Fields(m, id);
    if (id == MSG_DATA) {
      if (o.logData) Log("MSG %s", fields.c_str());
      size_t blank = fields.rfind(' ');
      int n = blank == std::string::npos ? -1 : atoi(fields.c_str() + blank + 1);
      if (n < 0 || n >= o.bufNum) {
        Log("BADNUM %d", n);
      } else {
        freeBufs.push_back(n);
      }
      continue;
    }
    Log("MSG %s", fields.c_str());
    if (id == MSG_OPEN) opened = true;
    if (id == MSG_STOP) stopped = true;
    if (id == MSG_STOP && o.stopReply && Send(a->h, MSG_STOP, 0) < 0) Log("SEND FAILED %d", ErhGetError());
    if (id == MSG_CLOSE) {
      rc = 1;
      break;
    }
  }
  fclose(in);
  return rc;
}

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

// One connection: segment, MSG_LISTEN, then serving it.  As ServeRestore
// (1: another connection is to come).
int Session(Agent* a, IpcInstance* inst) {
  a->h = AcceptOne(inst);
  if (a->h < 0) return 2;
  if (a->o.restore == nullptr) IpcCancelAccept();
  a->nextSeq = 0;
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
    int rc = IpcReceiveStrMsg(a->h);  // until the peer closes
    Log(rc == 0 ? "CLOSED" : "CLOSED reset");
    IpcCloseConnection(a->h);
    gShmId = -1;
    return 0;
  }
  StrMsg* m = IpcGetSendStrMsg(a->h);
  char addr[32];
  snprintf(addr, sizeof addr, "%lu", (unsigned long)(uintptr_t)base);
  long size = a->o.announceSize >= 0 ? a->o.announceSize : (long)a->segSize;
  int bufNum = a->o.announceBufNum >= 0 ? a->o.announceBufNum : a->o.bufNum;
  if (StrMsgStartExL(m, nullptr, 0, a->o.listenId, 0) != 0 ||
      StrMsgFAppendL(m, "%d%d%s%d%d%ld%d", a->o.section, key, addr, a->o.bufSize, bufNum, size, a->o.bufOffset) != 0 ||
      IpcSendStrMsg(a->h) < 0) {
    Log("SEND FAILED %d", ErhGetError());
    return 3;
  }
  int rc = a->o.restore != nullptr ? ServeRestore(a) : Serve(a);
  IpcCloseConnection(a->h);  // removes the segment made for it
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
