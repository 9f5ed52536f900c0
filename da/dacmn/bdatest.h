// Test helpers of the buffer manager and the record writer: the manager
// connected to memory of the test instead of a media agent's segment, and
// raw string-message frames on the test's end of the connection.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdaint.h"
#include "dacmn/dacmn.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcstrmsg.h"
#include "zr4df/dabyte.h"

namespace dt {

// One string message as the wire carries it: the id, then per field a
// blank, the text and a NUL, then the final NUL.
inline std::string WireMsg(int id, const std::vector<std::string>& fields = {}) {
  std::string s = std::to_string(id);
  s.push_back('\0');
  for (const std::string& f : fields) {
    s.push_back(' ');
    s += f;
    s.push_back('\0');
  }
  s.push_back('\0');
  return s;
}

// The id and fields of a message body as WireMsg builds it; empty when the
// body is not such a message.
inline std::vector<std::string> SplitMsg(const std::string& body) {
  std::vector<std::string> out;
  size_t end = body.find('\0');
  if (end == std::string::npos) return out;
  out.push_back(body.substr(0, end));
  size_t pos = end + 1;
  while (pos + 1 < body.size() && body[pos] == ' ') {
    end = body.find('\0', pos + 1);
    if (end == std::string::npos) return {};
    out.push_back(body.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

// One frame (4-byte big-endian length and the body) written to `fd`.
inline bool WriteFrame(int fd, const std::string& body) {
  unsigned char len[4];
  DaPutBe32(len, (uint32_t)body.size());
  std::string frame(reinterpret_cast<char*>(len), 4);
  frame += body;
  return write(fd, frame.data(), frame.size()) == (ssize_t)frame.size();
}

// Reads exactly n bytes from `fd` within `ms`; false on time-out or close.
inline bool ReadExact(int fd, void* to, size_t n, int ms = 5000) {
  char* p = static_cast<char*>(to);
  while (n > 0) {
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) != 1) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// One frame's body from `fd`; false on time-out or close.
inline bool ReadFrame(int fd, std::string* body, int ms = 5000) {
  unsigned char len[4];
  if (!ReadExact(fd, len, 4, ms)) return false;
  body->assign(DaGetBe32(len), '\0');
  return body->empty() || ReadExact(fd, body->data(), body->size(), ms);
}

// True when `fd` has something to read (or was closed) within `ms`.
inline bool Readable(int fd, int ms = 0) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, ms) == 1;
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
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    handle_ = IpcAttachConnectionBase(sv[0], sv[0]);
    EXPECT_GT(handle_, 0);
    EXPECT_EQ(IpcNewStrMsgs(handle_), 0);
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
  std::vector<std::string> Next(int ms = 5000) {
    std::string body;
    if (!ReadFrame(peer_, &body, ms)) return {};
    return SplitMsg(body);
  }

  // Sends a message to the agent.
  void Send(int id, const std::vector<std::string>& fields = {}) {
    EXPECT_TRUE(WriteFrame(peer_, WireMsg(id, fields)));
  }
  void Ack(int n) { Send(MSG_DATA, {std::to_string(n)}); }

 private:
  size_t size_;
  std::vector<uint64_t> mem_;  // 8-byte aligned, like an attached segment
  int peer_ = -1;
  int handle_ = -1;
  int opened_ = 0;
};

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
