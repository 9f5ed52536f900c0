// The test media agent's restore mode (direct): blocks from a file into the
// buffers of its segment, announced one by one and refilled as the agent
// releases them.
//
// With remote set every announcement is followed by the whole buffer as one
// raw frame (a relay child on another host receives it so).
//
// Log lines of this mode:
//   MSG <id> <fields...>  a message from the agent (MSG_OPEN, MSG_DATA, MSG_STOP ...)
//   ANNOUNCE <n>          buffer n announced
//   RELEASE <n>           buffer n released by the agent
//   BADRELEASE <n>        a release of a buffer that was not announced
//   EOF                   the file holds no more blocks
//   END                   MSG_STOP sent: no more blocks, every buffer back
//   CLOSE <k>             the connection closed in place of announcement k
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcstrmsg.h"
#include "testma.h"
#include "zr4df/dabyte.h"

namespace tma {

namespace {

struct Restore {
  int h;
  unsigned char* base;
  int bufNum, bufSize;
  uint32_t rounded;
  FILE* in;
  RestoreFaults faults;
  void (*log)(const char*, ...);
  std::vector<bool> announced;
  int count = 0;  // announcements so far
  bool silent = false;
  bool closing = false;  // closeAt reached: the connection is to be closed
  bool eof = false;
  bool sendFailed = false;  // the agent's side was gone while we sent
};

int Send(int h, int id, const std::vector<std::string>& fields) {
  StrMsg* m = IpcGetSendStrMsg(h);
  if (m == nullptr || StrMsgStartExL(m, nullptr, 0, id, 0) != 0) return -1;
  for (const std::string& f : fields)
    if (StrMsgAppendL(m, f.c_str()) != 0) return -1;
  return IpcSendStrMsg(h);
}

// Reads the next block of the file into buffer n; false at the end.
bool Fill(Restore* r, int n) {
  if (r->eof) return false;
  size_t want = (size_t)r->bufSize - r->rounded;
  unsigned char* blk = r->base + (size_t)r->bufSize * n + r->rounded;
  size_t got = fread(blk, 1, want, r->in);
  if (got < want) {
    r->eof = true;
    r->log("EOF");
    if (got == 0) return false;
    memset(blk + got, 0, want - got);  // a cut block: the rest is zero
  }
  return true;
}

// Announces buffer n as the faults say; -1 when a send failed.
int Announce(Restore* r, int n) {
  if (r->silent) return 0;
  int k = ++r->count;
  const RestoreFaults& f = r->faults;
  if (f.silentAt > 0 && k >= f.silentAt) {
    r->silent = true;
    return 0;
  }
  if (f.closeAt == k) {
    r->log("CLOSE %d", k);
    r->silent = true;
    r->closing = true;
    return 0;
  }
  if (f.msgAt == k && Send(r->h, MSG_MSG, {"from the media agent"}) < 0) return -1;
  if (f.abortAt == k) return Send(r->h, MSG_ABORT, {}) < 0 ? -1 : 0;
  if (f.listenAt == k) return Send(r->h, MSG_LISTEN, {}) < 0 ? -1 : 0;
  if (f.stopAt == k) return Send(r->h, MSG_STOP, {}) < 0 ? -1 : 0;
  int number = f.badNumberAt == k ? f.badNumber : n;
  r->announced[n] = true;
  r->log("ANNOUNCE %d", number);
  if (f.dupAt == k) return SendDataTwice(r->h, number) ? 0 : -1;
  if (Send(r->h, MSG_DATA, {std::to_string(number)}) < 0) return -1;
  // Remote: the block itself behind its announcement.
  if (f.remote && IpcSendData(r->h, r->base + (size_t)r->bufSize * n, r->bufSize) < 0) return -1;
  return 0;
}

std::string Fields(StrMsg* m, int id) {
  std::string s = std::to_string(id);
  for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) s += std::string(" ") + f;
  return s;
}

}  // namespace

int ServeRestore(int h, unsigned char* base, int bufNum, int bufSize, int bufOffset, FILE* in,
                 const RestoreFaults& faults, void (*log)(const char* format, ...)) {
  Restore r{h, base, bufNum, bufSize, (uint32_t)DaAlign8((uint64_t)bufOffset), in, faults, log,
            std::vector<bool>(bufNum, false)};
  bool opened = false;
  for (;;) {
    if (r.closing) return 0;
    int n = IpcReceiveStrMsg(h);
    if (n < 0 && ErhGetSysErrno() == ECONNRESET && !(faults.reopen && r.sendFailed)) {
      // The agent closed with a message of ours unread (the answer to its
      // stop).
      log("CLOSED reset");
      return 0;
    }
    if (n <= 0 && faults.reopen && r.sendFailed) {
      // The agent closed the stream while a block was on its way.
      log("CLOSED while sending");
      return 1;
    }
    if (n <= 0) {
      log(n == 0 ? "CLOSED" : "RECEIVE FAILED %d", ErhGetError());
      return n == 0 ? 0 : 3;
    }
    StrMsg* m = IpcGetRecvStrMsg(h);
    int id = StrParseInitL(m, nullptr);
    std::string text = Fields(m, id);
    log("MSG %s", text.c_str());
    if (id == MSG_OPEN && !opened) {
      opened = true;
      for (int b = 0; b < bufNum && Fill(&r, b); b++)
        if (Announce(&r, b) < 0) {
          log("SEND FAILED %d", ErhGetError());
          r.sendFailed = true;
        }
    } else if (id == MSG_DATA) {
      // "24 <id> <n>": the agent released buffer n.
      size_t blank = text.rfind(' ');
      int b = blank == std::string::npos ? -1 : atoi(text.c_str() + blank + 1);
      if (b < 0 || b >= bufNum || !r.announced[b]) {
        log("BADRELEASE %d", b);
        continue;
      }
      log("RELEASE %d", b);
      r.announced[b] = false;
      // A send that fails (the agent has gone) is logged; the next receive
      // sees the end of the connection.
      if (Fill(&r, b)) {
        if (Announce(&r, b) < 0) {
          log("SEND FAILED %d", ErhGetError());
          r.sendFailed = true;
        }
      } else if (std::find(r.announced.begin(), r.announced.end(), true) == r.announced.end() && !r.silent) {
        // Nothing left to read and every buffer back: the stream has ended.
        log("END");
        if (Send(h, MSG_STOP, {}) < 0) log("SEND FAILED %d", ErhGetError());
        r.silent = true;
      }
    } else if (id == MSG_STOP) {
      if (Send(h, MSG_STOP, {}) < 0) log("SEND FAILED %d", ErhGetError());
    } else if (id == MSG_CLOSE && faults.reopen) {
      return 1;
    }
  }
}

}  // namespace tma
