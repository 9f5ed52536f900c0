// Helpers of the tests of a passive end under a flood: raw clients of a
// loopback listen connected from a chosen source address (any of 127/8),
// and a flood of them that the accept seam drives, so that it comes exactly
// as fast as the accept loop takes it, however busy the machine is; and
// sources seen as IPv6 addresses through the system-call seam.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcproto.h"
#include "ipc/ipcprototest.h"

namespace ipt {

// A blocking socket connected from `source` (a 127/8 address text) to
// 127.0.0.1:`port`, close-on-exec; -1 when the source cannot be bound or the
// connect failed.
inline int ConnectFrom(const std::string& source, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 || inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Whether 127.0.0.2 can be a source address here.
inline bool SecondLoopbackAddress() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  bool ok = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  return ok;
}

// `count` source addresses 127.0.0.`first`, 127.0.0.`first`+1, ...
inline std::vector<std::string> Sources(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

// Raw clients of the listen at 127.0.0.1:`port` that each announce a first
// message of `length` bytes and send `send` bytes of it as fast as the
// passive end takes them (a passive end that held them would hold `count`
// times `send` bytes at once).  Closed when the object goes.
class BigSenders {
 public:
  BigSenders(int port, int count, uint32_t length, int64_t send) : chunk_(256 << 10, 'm') {
    for (int i = 0; i < count; i++) {
      int s = ConnectFrom("127.0.0.1", port);
      const uint32_t word = htonl(length);
      if (s < 0 || ::write(s, &word, 4) != 4) {
        if (s >= 0) ::close(s);
        ok_ = false;
        return;
      }
      clients_.push_back({s, send});
    }
  }
  ~BigSenders() {
    for (const Client& c : clients_) ::close(c.fd);
  }
  BigSenders(const BigSenders&) = delete;
  BigSenders& operator=(const BigSenders&) = delete;

  bool ok() const { return ok_; }
  // One round: each client writes what its connection takes now and notes
  // whether the passive end has closed it (what that wrote is read and
  // dropped).  True while a client that is open has bytes left to send.
  bool Round() {
    bool more = false;
    for (Client& c : clients_) {
      if (c.closed) continue;
      while (c.left > 0) {
        ssize_t n = ::send(c.fd, chunk_.data(), (size_t)std::min<int64_t>(c.left, (int64_t)chunk_.size()),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.closed = true;
          break;
        }
        c.left -= n;
        sent_ += n;
      }
      char drop[4096];
      for (;;) {
        ssize_t r = ::recv(c.fd, drop, sizeof drop, MSG_DONTWAIT);
        if (r > 0) continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
        break;
      }
      more = more || (!c.closed && c.left > 0);
    }
    return more;
  }
  // Waits up to `ms` for a client with bytes left to be able to write.
  void Poll(int ms) const {
    std::vector<struct pollfd> fds;
    for (const Client& c : clients_) {
      if (!c.closed && c.left > 0) fds.push_back({c.fd, POLLOUT, 0});
    }
    if (!fds.empty()) ::poll(fds.data(), fds.size(), ms);
  }
  int Closed() const {
    int n = 0;
    for (const Client& c : clients_) n += c.closed ? 1 : 0;
    return n;
  }
  int64_t Sent() const { return sent_; }

 private:
  struct Client {
    int fd;
    int64_t left;  // bytes still to send
    bool closed = false;
  };
  std::string chunk_;
  std::vector<Client> clients_;
  int64_t sent_ = 0;
  bool ok_ = true;
};

// While it lives, a flood of raw clients on the listen at 127.0.0.1:`port`:
// `queued` of them wait in the listen's queue, and before every poll and
// after every accept through the system-call table the queue is topped up
// again, so that it never empties and the flood comes as fast as the
// accept loop takes it.  The clients come from `sources` in turn and each
// writes `send` right after its connect (nothing: a silent client); a client
// the passive end has closed is closed here too.  After `limit` accepts, or
// while `more` (when given) says no, it adds none.  One Flood at a time.
class Flood {
 public:
  Flood(int port, std::vector<std::string> sources, std::string send, int queued = 32, int limit = 1 << 30,
        std::function<bool()> more = nullptr)
      : port_(port),
        sources_(std::move(sources)),
        send_(std::move(send)),
        queued_(queued),
        limit_(limit),
        more_(std::move(more)) {
    self_ = this;
    for (int i = 0; i < queued && ok_; i++) ok_ = Add();
    realAccept_ = cmnSys.accept;
    realPoll_ = cmnSys.poll;
    cmnSys.accept = &Accept;
    cmnSys.poll = &Poll;
  }
  ~Flood() {
    cmnSys.accept = realAccept_;
    cmnSys.poll = realPoll_;
    for (int c : clients_) ::close(c);
    self_ = nullptr;
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // False when a client could not be made.
  bool ok() const { return ok_; }
  // Accepts seen so far, and clients made.
  int Accepts() const { return accepts_; }
  int Made() const { return made_; }
  // No more clients from now on.
  void Stop() { stopped_ = true; }

 private:
  bool Add() {
    int s = ConnectFrom(sources_[(size_t)made_ % sources_.size()], port_);
    if (s < 0) return false;
    made_++;
    if (!send_.empty() && ::send(s, send_.data(), send_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      ::close(s);
      return false;
    }
    clients_.push_back(s);
    return true;
  }
  // Closes the clients whose connection the passive end has closed.
  void Reap() {
    std::vector<struct pollfd> fds;
    for (int c : clients_) fds.push_back({c, POLLRDHUP, 0});
    if (fds.empty() || realPoll_(fds.data(), fds.size(), 0) <= 0) return;
    std::vector<int> kept;
    for (const struct pollfd& p : fds) {
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ::close(p.fd);
      } else {
        kept.push_back(p.fd);
      }
    }
    clients_.swap(kept);
  }
  // Fills the queue up to `queued` clients not yet accepted.
  void TopUp() {
    if (!ok_ || stopped_ || accepts_ >= limit_ || made_ - accepts_ >= queued_ || (more_ && !more_())) return;
    Reap();
    while (ok_ && made_ - accepts_ < queued_) ok_ = Add();
  }
  static int Accept(int fd, struct sockaddr* address, socklen_t* length) {
    Flood* f = self_;
    int r = f->realAccept_(fd, address, length);
    if (r >= 0) f->accepts_++;
    f->TopUp();
    return r;
  }
  static int Poll(struct pollfd* fds, nfds_t count, int ms) {
    Flood* f = self_;
    f->TopUp();
    return f->realPoll_(fds, count, ms);
  }

  int port_;
  std::vector<std::string> sources_;
  std::string send_;
  int queued_;
  int limit_;
  std::function<bool()> more_;
  bool ok_ = true;
  bool stopped_ = false;
  int accepts_ = 0;
  int made_ = 0;
  std::vector<int> clients_;
  zt::SysTableGuard guard_;
  int (*realAccept_)(int, struct sockaddr*, socklen_t*) = nullptr;
  int (*realPoll_)(struct pollfd*, nfds_t, int) = nullptr;
  static inline Flood* self_ = nullptr;
};

// ---- Frames, IPv6 sources ---------------------------------------------------------

// `body` as one frame: its length word and the body.
inline std::string Frame(const std::string& body) {
  uint32_t n = htonl((uint32_t)body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// A request of protocol information with `flags` (IPC_PROTO_SECURE: TLS).
inline std::string Request(int flags) { return ProtoBody(10, 100, 900, "114", "client", std::to_string(flags) + " "); }

// While it lives, the accept and the getpeername of the system-call table
// (the calls after them in the table see the connection as the kernel gave
// it) report a connection from 127.0.0.`x` (x of 2 and above) as one from
// the IPv6 address 2001:db8:0:`x`::`port`: each client its own address, the
// clients of one 127.0.0.x in one /64.  One at a time.
class SixSources {
 public:
  SixSources() {
    self_ = this;
    nextAccept_ = cmnSys.accept;
    nextPeer_ = cmnSys.getpeername;
    cmnSys.accept = &Accept;
    cmnSys.getpeername = &PeerName;
  }
  ~SixSources() {
    cmnSys.accept = nextAccept_;
    cmnSys.getpeername = nextPeer_;
    self_ = nullptr;
  }
  SixSources(const SixSources&) = delete;
  SixSources& operator=(const SixSources&) = delete;

 private:
  // The address of 127.0.0.x (x of 2 and above) in `address` made the
  // IPv6 one, where `room` holds it.
  static void Six(struct sockaddr* address, socklen_t* length, socklen_t room) {
    if (address == nullptr || address->sa_family != AF_INET || room < sizeof(sockaddr_in6)) return;
    const sockaddr_in four = *reinterpret_cast<const sockaddr_in*>(address);
    const uint32_t host = ntohl(four.sin_addr.s_addr);
    if ((host >> 24) != 127 || (host & 0xffffff) < 2) return;
    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    six.sin6_port = four.sin_port;
    uint8_t* b = six.sin6_addr.s6_addr;
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8;
    b[6] = (uint8_t)((host >> 8) & 0xff), b[7] = (uint8_t)(host & 0xff);
    b[14] = (uint8_t)(ntohs(four.sin_port) >> 8), b[15] = (uint8_t)(ntohs(four.sin_port) & 0xff);
    memcpy(address, &six, sizeof six);
    *length = sizeof six;
  }
  static int Accept(int fd, struct sockaddr* address, socklen_t* length) {
    const socklen_t room = length != nullptr ? *length : 0;
    int r = self_->nextAccept_(fd, address, length);
    if (r >= 0) Six(address, length, room);
    return r;
  }
  static int PeerName(int fd, struct sockaddr* address, socklen_t* length) {
    const socklen_t room = length != nullptr ? *length : 0;
    int r = self_->nextPeer_(fd, address, length);
    if (r == 0) Six(address, length, room);
    return r;
  }
  int (*nextAccept_)(int, struct sockaddr*, socklen_t*) = nullptr;
  int (*nextPeer_)(int, struct sockaddr*, socklen_t*) = nullptr;
  static inline SixSources* self_ = nullptr;
};

}  // namespace ipt
