// Helpers of the IPC tests that use real connections: loopback TCP pairs on
// ports the kernel chooses, entries made from them, forked peers that are
// always reaped, and a poll whose long waits are cut short while the time-out
// it was asked for is recorded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "faultproxy.h"
#include "ipc/ipc.h"

namespace ipt {

// A socket listening on 127.0.0.1 on a port the kernel chose (port()), or
// -1 in fd() when that failed.
class Listener {
 public:
  explicit Listener(int backlog = 16) { fd_ = zt::LoopbackListen(&port_, backlog); }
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
inline int ConnectLoopback(int port) { return zt::LoopbackConnect(port); }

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

// While it lives, a read or write through the system-call table that would
// wait for the peer fails with EIO instead and is counted (Count()), so that
// a test of a time-out sees such a call rather than hang in it.  A call
// waits when its description blocks, it is not made with MSG_DONTWAIT, and
// there is nothing to read, or no room for all of its bytes: a write is
// made without waiting, and when it took fewer bytes than it was given, a
// blocking write would have waited for the rest (what it took is gone).
class WaitingCalls {
 public:
  WaitingCalls() {
    count_ = 0;
    read_ = cmnSys.read;
    recv_ = cmnSys.recv;
    write_ = cmnSys.write;
    send_ = cmnSys.send;
    cmnSys.read = &Read;
    cmnSys.recv = &Recv;
    cmnSys.write = &Write;
    cmnSys.send = &Send;
  }
  WaitingCalls(const WaitingCalls&) = delete;
  WaitingCalls& operator=(const WaitingCalls&) = delete;
  int Count() const { return count_; }

 private:
  static bool Blocks(int fd, int flags) {
    return (flags & MSG_DONTWAIT) == 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
  }
  static bool Ready(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    return ::poll(&p, 1, 0) != 0;
  }
  static ssize_t Waits() {
    count_++;
    errno = EIO;
    return -1;
  }
  static ssize_t Read(int fd, void* buffer, size_t n) {
    return Blocks(fd, 0) && !Ready(fd, POLLIN) ? Waits() : read_(fd, buffer, n);
  }
  static ssize_t Recv(int fd, void* buffer, size_t n, int flags) {
    return Blocks(fd, flags) && !Ready(fd, POLLIN) ? Waits() : recv_(fd, buffer, n, flags);
  }
  static ssize_t Put(int fd, const void* data, size_t n, int flags, bool plain) {
    if (!Blocks(fd, flags)) return plain ? write_(fd, data, n) : send_(fd, data, n, flags);
    ssize_t w = send_(fd, data, n, flags | MSG_DONTWAIT);
    if (w < 0 && errno == ENOTSOCK) return Ready(fd, POLLOUT) ? write_(fd, data, n) : Waits();
    if (w == (ssize_t)n || (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return w;
    return Waits();
  }
  static ssize_t Write(int fd, const void* data, size_t n) { return Put(fd, data, n, 0, true); }
  static ssize_t Send(int fd, const void* data, size_t n, int flags) { return Put(fd, data, n, flags, false); }

  zt::SysTableGuard guard_;
  static inline int count_ = 0;
  static inline ssize_t (*read_)(int, void*, size_t) = nullptr;
  static inline ssize_t (*recv_)(int, void*, size_t, int) = nullptr;
  static inline ssize_t (*write_)(int, const void*, size_t) = nullptr;
  static inline ssize_t (*send_)(int, const void*, size_t, int) = nullptr;
};

// Switches the blocking mode of the description behind `fd` as another
// holder of it would, without the library learning of it.
inline void SwitchMode(int fd, bool nonBlocking) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// 1 when O_NONBLOCK is set on `fd`.
inline int NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? 1 : 0; }

}  // namespace ipt
