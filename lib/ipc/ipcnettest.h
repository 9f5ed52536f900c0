// Helpers of the IPC tests that use real connections: loopback TCP pairs on
// ports the kernel chooses, entries made from them, forked peers that are
// always reaped, and a poll whose long waits are cut short while the time-out
// it was asked for is recorded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipc.h"

namespace ipt {

// A socket listening on 127.0.0.1 on a port the kernel chose (port()), or
// -1 in fd() when that failed.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Hands the socket over to the caller (who closes it); -1 when none.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The next connection, -1 when none came.
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on any more (one the kernel chose a
// moment ago).
inline int ClosedPort() {
  Listener gone;
  return gone.port();
}

// A blocking socket connected to 127.0.0.1:port, -1 on failure.
inline int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    s = -1;
  }
  return s;
}

// A connected loopback TCP pair: *a the connecting end, *b the accepted end.
inline bool LoopbackPair(int* a, int* b) {
  Listener l;
  *a = l.fd() >= 0 ? ConnectLoopback(l.port()) : -1;
  *b = *a >= 0 ? l.Accept() : -1;
  if (*b < 0 && *a >= 0) close(*a);
  return *a >= 0 && *b >= 0;
}

// A new TCP entry of the calling context on one end of a loopback pair; the
// other end goes to *peer (closed by the caller).
inline IpcEntry* LoopbackEntry(int* peer) {
  int a, b;
  if (!LoopbackPair(&a, &b)) return nullptr;
  IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
  if (e == nullptr) {
    close(a);
    close(b);
    return nullptr;
  }
  e->type = IPC_TYPE_TCP;
  e->readSock = a;
  e->writeSock = a;
  *peer = b;
  return e;
}

// Waits for the process *pid to end and forgets it (*pid -1): its exit code,
// or -1 when a signal ended it or it was not there.
inline int ReapExit(pid_t* pid) {
  int status = 0;
  if (*pid <= 0 || waitpid(*pid, &status, 0) != *pid) return -1;
  *pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked peer running `body`, then _exit(0).  The destructor kills it if
// it still runs and reaps it.
class Peer {
 public:
  explicit Peer(const std::function<void()>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      body();
      _exit(0);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits for the end; the exit code, or -1 when a signal ended it.
  int Wait() { return ReapExit(&pid_); }

 private:
  pid_t pid_ = -1;
};

// While it lives, every poll through the system-call table that asks for
// more than `capMs` milliseconds (or without limit) waits at most `capMs`
// for real; the largest time-out asked for is kept.  So a time-out of whole
// seconds is exercised in a fraction of one.
class ShortPolls {
 public:
  explicit ShortPolls(int capMs = 150) {
    cap_ = capMs;
    asked_ = INT_MIN;
    real_ = cmnSys.poll;
    cmnSys.poll = &Poll;
  }
  ~ShortPolls() {}
  ShortPolls(const ShortPolls&) = delete;
  ShortPolls& operator=(const ShortPolls&) = delete;
  // The largest time-out asked for (-1 stands for "without limit"), INT_MIN
  // when no poll was made.
  int Asked() const { return asked_; }

 private:
  static int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    asked_ = timeoutMs < 0 ? (asked_ == INT_MIN ? -1 : asked_) : std::max(asked_, timeoutMs);
    int wait = timeoutMs < 0 || timeoutMs > cap_ ? cap_ : timeoutMs;
    return real_(fds, count, wait);
  }
  zt::SysTableGuard guard_;
  static inline int cap_ = 150;
  static inline int asked_ = INT_MIN;
  static inline int (*real_)(struct pollfd*, nfds_t, int) = nullptr;
};

// 1 when O_NONBLOCK is set on `fd`.
inline int NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? 1 : 0; }

}  // namespace ipt
