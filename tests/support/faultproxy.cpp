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

FaultProxy::~FaultProxy() {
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
