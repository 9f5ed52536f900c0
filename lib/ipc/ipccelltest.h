// A stand-in for a host's inet service in the IPC tests: a forked child on a
// loopback listener (a port the kernel chose) that takes one connection at a
// time, reads one request frame, reports it to the test and sends the answer
// the test's function gives.  Frames are written and read by hand (4-byte
// big-endian length, then the body), so the stand-in depends on nothing of
// the IPC library under test.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmn/msg/strmsg.h"
#include "ipc/ipcnettest.h"

namespace ipt {

// The body of a string message with `id` and `fields`, as it travels.
inline std::string MsgBody(int id, const std::vector<std::string>& fields) {
  StrMsg m;
  StrMsgInitL(&m);
  StrMsgStartExL(&m, nullptr, 0, id, 0);
  for (const std::string& f : fields) StrMsgAppendL(&m, f.c_str());
  std::string body(StrMsgTextL(&m), (size_t)m.len + 1);
  StrMsgFreeBuffersL(&m);
  return body;
}

// The fields of a message body (the id first).
inline std::vector<std::string> MsgFields(const std::string& body) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < body.size() && body[p] != '\0') {
    size_t end = body.find('\0', p);
    if (end == std::string::npos) end = body.size();
    std::string f = body.substr(p, end - p);
    if (!out.empty() && !f.empty() && f[0] == ' ') f.erase(0, 1);
    out.push_back(f);
    p = end + 1;
  }
  return out;
}

inline bool ReadAll(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

inline bool WriteAll(int fd, const void* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = write(fd, static_cast<const char*>(buf) + put, n - put);
    if (w <= 0) return false;
    put += (size_t)w;
  }
  return true;
}

// One frame's body; false at the end of the stream.
inline bool ReadFrame(int fd, std::string* body) {
  uint32_t be;
  if (!ReadAll(fd, &be, 4)) return false;
  uint32_t n = ntohl(be);
  if (n > (1u << 24)) return false;
  body->assign(n, '\0');
  return n == 0 || ReadAll(fd, body->data(), n);
}

inline bool WriteFrame(int fd, const std::string& body) {
  uint32_t be = htonl((uint32_t)body.size());
  return WriteAll(fd, &be, 4) && WriteAll(fd, body.data(), body.size());
}

class InetStandIn {
 public:
  // `answer` maps a request body to the answer body; "" closes the
  // connection without an answer.  It runs in the child.
  explicit InetStandIn(std::function<std::string(const std::string&)> answer)
      : reports_{-1, -1}, peer_(nullptr) {
    if (listener_.fd() < 0 || pipe(reports_) != 0) return;
    int lfd = listener_.fd();
    int rfd = reports_[1];
    peer_ = new Peer([lfd, rfd, answer] {
      for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) _exit(2);
        std::string request;
        if (ReadFrame(c, &request)) {
          WriteFrame(rfd, request);
          std::string reply = answer(request);
          if (!reply.empty() && WriteFrame(c, reply)) {
            // Wait for the client's close, so that it reads the answer first.
            char rest[64];
            while (read(c, rest, sizeof rest) > 0) {
            }
          }
        }
        close(c);
      }
    });
    close(reports_[1]);
    reports_[1] = -1;
    listener_.Close();  // the child listens
  }
  ~InetStandIn() {
    delete peer_;
    if (reports_[0] >= 0) close(reports_[0]);
  }
  InetStandIn(const InetStandIn&) = delete;
  InetStandIn& operator=(const InetStandIn&) = delete;

  bool started() const { return peer_ != nullptr && peer_->started(); }
  int port() const { return port_; }
  // The fields of the next request the stand-in got (empty when none came).
  // Waits at most 10 seconds.
  std::vector<std::string> NextRequest() {
    std::string body;
    struct pollfd p = {reports_[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return {};
    return ReadFrame(reports_[0], &body) ? MsgFields(body) : std::vector<std::string>{};
  }

 private:
  Listener listener_;
  int port_ = listener_.port();
  int reports_[2];
  Peer* peer_;
};

}  // namespace ipt
