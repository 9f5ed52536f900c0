// Test helpers of the buffer manager and the record writer: the manager
// connected to memory of the test instead of a media agent's segment, and a
// handle whose peer is the test; raw frames on the test's end are written
// and read with the helpers of ipc/ipcprototest.h.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdaint.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipcstrmsg.h"
#include "testsupport.h"
#include "zr4df/dabyte.h"
#include "zr4df/darec.h"

namespace dt {

// A record of `n` bytes committed at the current position: a filler whose
// header the test writes.  BmWrite's result; 0 when no room was granted.
inline int Commit(int n) {
  int granted = 0;
  unsigned char* rec = BmAlloc(n, n, &granted);
  if (rec == nullptr || granted != n) return 0;
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_PAD, DA_SUB_PAD, (*RmGetRecSeqPtr())++, (uint32_t)n);
  DaRecHeaderPut(rec, &h);
  return BmWrite(n);
}

// True when `fd` has something to read (or was closed) within `ms`.
inline bool Readable(int fd, int ms = 0) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, ms) == 1;
}

// A handle of this context on one end of a socket pair, with its own
// string messages; the other end goes to *peer (closed by the caller).
// -1 when the handle could not be made.
inline int PairHandle(int* peer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  *peer = sv[1];
  int h = IpcAttachConnectionBase(sv[0], sv[0]);
  if (h < 0) close(sv[0]);
  return h > 0 && IpcNewStrMsgs(h) == 0 ? h : -1;
}

// The buffer manager of this context connected to memory of the test:
// `sections` sections of `bufNum` buffers of `bufSize` bytes, filled with
// `fill`, this agent using section `section`, and the first block open.
// maIpcHandle is one end of a socket pair with its own messages; the test
// reads the agent's messages from peer() and answers there.  Needs IPC
// started; everything is released by the destructor.
class MemSegment {
 public:
  MemSegment(int bufNum, int bufSize, int bufOffset = 0, int section = 0, unsigned char fill = 0xEE, int agentId = 7)
      : size_((size_t)bufSize * (size_t)bufNum * (size_t)(section + 1)) {
    mem_.assign(size_ / 8 + 1, 0);
    memset(Base(), fill, size_);
    handle_ = PairHandle(&peer_);
    EXPECT_GT(handle_, 0);
    DacmnPtd* d = DacmnGetPtd();
    d->maIpcHandle = handle_;
    d->agentId = agentId;
    d->netIO = 0;
    BdaPtd* b = BdaGetPtd();
    b->shmemBasePtr = Base();
    b->shmemSize = (int32_t)size_;
    b->shmemSection = section;
    b->bufNum = bufNum;
    b->bufSize = bufSize;
    b->bufOffset = bufOffset;
    b->blkPtr = nullptr;
    b->blkSeqNo = 0;
    b->zeroCopy = 0;
    b->recSeqNo = 0;
    BmMakeQueue(b);
    opened_ = BmGetBlock();
  }
  ~MemSegment() {
    BdaPtd* b = BdaGetPtd();
    BmFreeBuffers(b);
    b->blkPtr = nullptr;
    b->shmemBasePtr = nullptr;
    b->bufNum = 0;
    // The manager may have closed its end already (BmExit); its number may
    // belong to another handle by now.
    DacmnPtd* d = DacmnGetPtd();
    if (d->maIpcHandle == handle_) {
      IpcCloseConnection(handle_);
      d->maIpcHandle = -1;
    }
    close(peer_);
  }
  MemSegment(const MemSegment&) = delete;
  MemSegment& operator=(const MemSegment&) = delete;

  bool opened() const { return opened_ == 1; }
  int peer() const { return peer_; }
  int handle() const { return handle_; }
  unsigned char* Base() { return reinterpret_cast<unsigned char*>(mem_.data()); }
  size_t size() const { return size_; }

  // The next message the agent sent, as id and fields; empty when none
  // arrived within `ms`.
  std::vector<std::string> Next(int ms = zt::kWaitMs) {
    std::string body;
    if (!ipt::ReadFrame(peer_, &body, ms)) return {};
    return ipt::Fields(body);
  }

  // Sends a message to the agent.
  void Send(int id, std::initializer_list<std::string> fields = {}) {
    EXPECT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(id, fields)));
  }
  void Ack(int n) { Send(MSG_DATA, {std::to_string(n)}); }

 private:
  size_t size_;
  std::vector<uint64_t> mem_;  // 8-byte aligned, like an attached segment
  int peer_ = -1;
  int handle_ = -1;
  int opened_ = 0;
};

// What the relay start that a test put in place (RecordRelay) was given:
// name, postfix, ranges, selection, report level.
inline std::vector<std::string>& RelayArgs() {
  static std::vector<std::string> args;
  return args;
}

// A relay start for both buffer managers' seams that only records its
// arguments and fails.
inline int RecordRelay(const char* name, const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                       int reportLevel) {
  RelayArgs() = {name, dbgPostfix, dbgRanges, dbgSelect, std::to_string(reportLevel)};
  return 0;
}

// Bytes of `p` as lower-case hexadecimal, two digits per byte.
inline std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Hexadecimal text written in groups, without the blanks between them.
inline std::string H(const std::string& grouped) {
  std::string s;
  for (char c : grouped)
    if (c != ' ') s.push_back(c);
  return s;
}

}  // namespace dt
