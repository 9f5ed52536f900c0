// The forwarder of FaultProxy: one connection at a time, poll on both
// sockets, copy what arrives, reset both when the limit is reached.
#include "faultproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>

namespace zt {

namespace {

// Small writes go out at once, as the ends' own sockets send them.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Reset(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= (size_t)w;
  }
  return true;
}

// Forwards between `a` and `b` until one side closes or fails, or `limit`
// bytes (negative: no limit) have gone through.  True when the limit ended it.
bool Forward(int a, int b, int64_t limit) {
  int64_t moved = 0;
  char buf[16384];
  for (;;) {
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; i++) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      size_t want = sizeof buf;
      if (limit >= 0) want = (size_t)std::min<int64_t>((int64_t)want, limit - moved);
      ssize_t r = recv(from, buf, want, 0);
      if (r <= 0) return false;
      if (!WriteAll(to, buf, (size_t)r)) return false;
      moved += r;
      if (limit >= 0 && moved >= limit) return true;
    }
  }
}

// A command of the scripted proxy as it travels on its pipe.
struct Command {
  int64_t bytes;
  int fault;   // FaultProxy::Fault
  int queued;  // 1: behind the fault armed now (Then), 0: in its place (After)
};

// The scripted proxy's state: the fault to come, as a limit on the bytes
// moved on the connection it is for, and the faults queued behind it.
struct Script {
  bool armed = false;
  int64_t limit = 0;
  int fault = 0;
  std::deque<Command> next;
  std::vector<int> stalled;  // both sockets of every stalled connection
};

// Takes one command (the pipe is readable): the fault counts from `moved`
// (a queued one from the start of the connection after the fault before
// it); stalled connections are closed; the command is confirmed.
bool TakeCommand(int cmd, int taken, int64_t moved, Script* s) {
  Command c;
  ssize_t r = read(cmd, &c, sizeof c);
  if (r != (ssize_t)sizeof c) return false;
  for (int fd : s->stalled) Reset(fd);
  s->stalled.clear();
  if (c.queued != 0) {
    s->next.push_back(c);
  } else {
    s->armed = true;
    s->limit = moved + c.bytes;
    s->fault = c.fault;
    s->next.clear();
  }
  char ok = 'a';
  return write(taken, &ok, 1) == 1;
}

// After a fault hit: the first queued one is armed for the next connection.
void ArmNext(Script* s) {
  s->armed = false;
  if (s->next.empty()) return;
  s->armed = true;
  s->limit = s->next.front().bytes;
  s->fault = s->next.front().fault;
  s->next.pop_front();
}

enum Outcome { kClosed, kReset, kFaulted, kGone };

// Forwards between `a` and `b` until one side closes (kClosed) or fails
// (kReset: the other side is to be reset too), the armed fault hits
// (kFaulted) or the command pipe ends (kGone).
Outcome ForwardScripted(int a, int b, int cmd, int taken, Script* s) {
  int64_t moved = 0;
  char buf[16384];
  for (;;) {
    if (s->armed && moved >= s->limit) return kFaulted;
    struct pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {cmd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return kClosed;
    }
    if ((p[2].revents & (POLLIN | POLLHUP)) != 0) {
      if (!TakeCommand(cmd, taken, moved, s)) return kGone;
      continue;
    }
    for (int i = 0; i < 2; i++) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      size_t want = sizeof buf;
      if (s->armed) want = (size_t)std::min<int64_t>((int64_t)want, s->limit - moved);
      ssize_t r = recv(from, buf, want, 0);
      if (r == 0) return kClosed;
      if (r < 0 || !WriteAll(to, buf, (size_t)r)) return kReset;
      moved += r;
      if (s->armed && moved >= s->limit) return kFaulted;
    }
  }
}

// The scripted forwarder: one connection at a time; a cut resets both
// sides, an end closes both in order, a stall keeps them open and forwards
// nothing more.
[[noreturn]] void RunScripted(int listener, int targetPort, int cmd, int taken, int report) {
  Script s;
  for (;;) {
    struct pollfd p[2] = {{listener, POLLIN, 0}, {cmd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
      if (!TakeCommand(cmd, taken, 0, &s)) _exit(0);
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (s.armed && s.fault == (int)FaultProxy::Fault::kHole) {
      // Taken and held, never connected on: the target knows nothing of it.
      s.stalled.push_back(client);
      ArmNext(&s);
      char mark = 'h';
      (void)!write(report, &mark, 1);
      continue;
    }
    int server = LoopbackConnect(targetPort);
    if (server < 0) {
      Reset(client);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    Outcome o = ForwardScripted(client, server, cmd, taken, &s);
    if (o == kGone) _exit(0);
    if (o == kClosed || o == kReset) {
      // A failure on one side reaches the other as a failure, not as an
      // orderly end.
      if (o == kReset) {
        Reset(client);
        Reset(server);
      } else {
        close(client);
        close(server);
      }
      s.armed = false;
      s.next.clear();
      continue;
    }
    char mark = s.fault == (int)FaultProxy::Fault::kCut ? 'c' : s.fault == (int)FaultProxy::Fault::kEnd ? 'e' : 's';
    if (s.fault == (int)FaultProxy::Fault::kCut) {
      Reset(client);
      Reset(server);
    } else if (s.fault == (int)FaultProxy::Fault::kEnd) {
      close(client);
      close(server);
    } else {
      s.stalled.push_back(client);
      s.stalled.push_back(server);
    }
    ArmNext(&s);
    (void)!write(report, &mark, 1);
  }
}

}  // namespace

int LoopbackListen(int* port, int backlog) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

int LoopbackConnect(int port) {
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

std::vector<int64_t> FaultProxy::Limits(uint32_t seed, int64_t minBytes, int64_t maxBytes, int count) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int64_t> draw(minBytes, maxBytes);
  std::vector<int64_t> out;
  for (int i = 0; i < count; i++) out.push_back(draw(gen));
  return out;
}

FaultProxy::FaultProxy(int targetPort, uint32_t seed, int64_t minBytes, int64_t maxBytes, int maxCuts) : seed_(seed) {
  int port = 0;
  int listener = LoopbackListen(&port);
  int pipeFds[2] = {-1, -1};
  if (listener < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (listener >= 0) close(listener);
    return;
  }
  port_ = port;
  pid_ = fork();
  if (pid_ == 0) {
    close(pipeFds[0]);
    std::vector<int64_t> limits = Limits(seed, minBytes, maxBytes, maxCuts);
    size_t next = 0;
    for (;;) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      int server = LoopbackConnect(targetPort);
      if (server < 0) {
        Reset(client);
        continue;
      }
      NoDelay(client);
      NoDelay(server);
      int64_t limit = next < limits.size() ? limits[next] : -1;
      if (Forward(client, server, limit)) {
        next++;
        Reset(client);
        Reset(server);
        char mark = 'c';
        (void)!write(pipeFds[1], &mark, 1);
      } else {
        close(client);
        close(server);
      }
    }
  }
  close(listener);
  close(pipeFds[1]);
  report_ = pipeFds[0];
  if (pid_ > 0) fcntl(report_, F_SETFL, O_NONBLOCK);
}

FaultProxy::FaultProxy(int targetPort) {
  int port = 0;
  int listener = LoopbackListen(&port);
  int reportFds[2] = {-1, -1};
  int commandFds[2] = {-1, -1};
  int takenFds[2] = {-1, -1};
  if (listener < 0 || pipe2(reportFds, O_CLOEXEC) != 0 || pipe2(commandFds, O_CLOEXEC) != 0 ||
      pipe2(takenFds, O_CLOEXEC) != 0) {
    for (int fd : {listener, reportFds[0], reportFds[1], commandFds[0], commandFds[1], takenFds[0], takenFds[1]}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  port_ = port;
  pid_ = fork();
  if (pid_ == 0) {
    close(reportFds[0]);
    close(commandFds[1]);
    close(takenFds[0]);
    RunScripted(listener, targetPort, commandFds[0], takenFds[1], reportFds[1]);
  }
  close(listener);
  close(reportFds[1]);
  close(commandFds[0]);
  close(takenFds[1]);
  report_ = reportFds[0];
  command_ = commandFds[1];
  taken_ = takenFds[0];
  if (pid_ > 0) fcntl(report_, F_SETFL, O_NONBLOCK);
}

bool FaultProxy::After(int64_t bytes, Fault fault) { return Give(bytes, fault, false); }

bool FaultProxy::Then(int64_t bytes, Fault fault) { return Give(bytes, fault, true); }

bool FaultProxy::Give(int64_t bytes, Fault fault, bool queued) {
  if (command_ < 0) return false;
  Command c = {bytes, (int)fault, queued ? 1 : 0};
  if (write(command_, &c, sizeof c) != (ssize_t)sizeof c) return false;
  // The forwarder confirms at once; the bound only keeps a dead forwarder
  // from hanging the test.
  struct pollfd p = {taken_, POLLIN, 0};
  char ok = 0;
  return poll(&p, 1, 30000) == 1 && read(taken_, &ok, 1) == 1 && ok == 'a';
}

FaultProxy::~FaultProxy() {
  if (command_ >= 0) close(command_);
  if (taken_ >= 0) close(taken_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) close(report_);
}

int FaultProxy::Cuts() {
  char buf[64];
  ssize_t n;
  while (report_ >= 0 && (n = read(report_, buf, sizeof buf)) > 0) cuts_ += (int)n;
  return cuts_;
}

}  // namespace zt
