// Helpers of the tests of a passive end under a flood: raw clients of a
// loopback listen connected from a chosen source address (any of 127/8),
// and a flood of them that the accept seam drives, so that it comes exactly
// as fast as the accept loop takes it, however busy the machine is; holders
// of the connections in negotiation that open again each one they lose, a
// forwarder that passes a client's first bytes on a set time after the
// passive end accepted its connection, and sources seen as IPv6 addresses
// through the system-call seam.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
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

// ---- Holders, a forwarder that delays, IPv6 sources -----------------------

// Milliseconds of the machine's monotonic clock (not the time seam).
inline int64_t RealMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// `body` as one frame: its length word and the body.
inline std::string Frame(const std::string& body) {
  uint32_t n = htonl((uint32_t)body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// A request of protocol information with `flags` (IPC_PROTO_SECURE: TLS).
inline std::string Request(int flags) { return ProtoBody(10, 100, 900, "114", "client", std::to_string(flags) + " "); }

// What a holder does on each connection it holds.
enum class Hold {
  kSilent,        // nothing
  kByte,          // one byte
  kTrickle,       // a length word and then a body, a byte at a time, never the last one
  kPartialHello,  // a request for TLS and the start of a TLS ClientHello
  kAgreedTls,     // a request for TLS, then nothing (the handshake never begins)
  kMixture,       // the kinds above in turn
};

// A holder of a passive end's connections in negotiation: `count` raw
// connections to 127.0.0.1:`port` from `sources` in turn, each doing what
// `kind` says.  Round() (the seam calls it) re-opens, from the same source
// and with the same kind, each connection the passive end has closed (when
// `reopen`), and trickles a byte on each trickling connection at most every
// 20 ms.
class Holders {
 public:
  Holders(int port, std::vector<std::string> sources, Hold kind, bool reopen, int count = 64)
      : port_(port), sources_(std::move(sources)), kind_(kind), reopen_(reopen), count_(count) {}
  ~Holders() {
    for (const Conn& c : conns_) ::close(c.fd);
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // Opens them all; false when a connection could not be made.
  bool Open() {
    for (int i = 0; i < count_; i++) {
      const Hold kind = kind_ == Hold::kMixture ? (Hold)(i % (int)Hold::kMixture) : kind_;
      if (!Add((size_t)i % sources_.size(), kind)) return false;
    }
    opened_ = true;
    return true;
  }
  // Opens again the connections it lost while it did not open them again
  // (`reopen` false), so that it holds `count` again.
  bool TopUp() {
    for (size_t i = 0; i < lost_.size(); i++) {
      if (!Add(lost_[i].source, lost_[i].kind)) return false;
    }
    lost_.clear();
    return true;
  }
  void Round() {
    if (!opened_) return;
    std::vector<struct pollfd> fds;
    for (const Conn& c : conns_) fds.push_back({c.fd, POLLRDHUP, 0});
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
      std::vector<Conn> kept;
      std::vector<Conn> gone;
      for (size_t i = 0; i < fds.size(); i++) {
        ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? gone : kept).push_back(conns_[i]);
      }
      conns_.swap(kept);
      for (const Conn& c : gone) {
        ::close(c.fd);
        dropped_++;
        if (reopen_) {
          Add(c.source, c.kind);
        } else {
          lost_.push_back(c);
        }
      }
    }
    const int64_t now = RealMs();
    for (Conn& c : conns_) {
      if (c.kind != Hold::kTrickle || c.sent + 1 >= Bytes(c.kind).size() || now - c.lastMs < 20) continue;
      if (::send(c.fd, Bytes(c.kind).data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) c.sent++;
      c.lastMs = now;
    }
  }
  // Connections the passive end closed, and those held now.
  int Dropped() const { return dropped_; }
  int Held() const { return (int)conns_.size(); }

 private:
  struct Conn {
    int fd;
    size_t source;
    Hold kind;
    size_t sent;
    int64_t lastMs;
  };
  // Everything a connection of `kind` may send (a trickler all but the last).
  static const std::string& Bytes(Hold kind) {
    static const std::string byte(1, '\0');
    static const std::string trickle = Frame(std::string(4000, 'x'));
    static const std::string agreed = Frame(Request(IPC_PROTO_SECURE));
    // A TLS record of 200 bytes announced, a ClientHello begun in it.
    static const std::string hello =
        agreed + std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(32, '\x5a');
    static const std::string none;
    switch (kind) {
      case Hold::kByte:
        return byte;
      case Hold::kTrickle:
        return trickle;
      case Hold::kPartialHello:
        return hello;
      case Hold::kAgreedTls:
        return agreed;
      default:
        return none;
    }
  }
  bool Add(size_t source, Hold kind) {
    int s = ConnectFrom(sources_[source], port_);
    if (s < 0) return false;
    const std::string& bytes = Bytes(kind);
    const size_t first = kind == Hold::kTrickle ? 1 : bytes.size();
    if (first > 0 && ::send(s, bytes.data(), first, MSG_NOSIGNAL) != (ssize_t)first) {
      ::close(s);
      return false;
    }
    conns_.push_back({s, source, kind, first, RealMs()});
    return true;
  }

  int port_;
  std::vector<std::string> sources_;
  Hold kind_;
  bool reopen_;
  int count_;
  bool opened_ = false;
  int dropped_ = 0;
  std::vector<Conn> conns_;
  std::vector<Conn> lost_;  // lost and not opened again
};

// A forwarder, forked, that listens on 127.0.0.1 (the port the kernel
// chose) and connects each connection it takes on to 127.0.0.1:`target` at
// once.  What its client sends goes on only once the passive end has told
// it (Release) when: a chosen number of milliseconds from then; what the
// target sends goes back at once.  An end of either side is passed on as an
// end (the other side shut for writing), a reset as a reset, so that an
// orderly close stays one and a cut stays a cut.  So a client's first bytes
// reach the passive end the chosen time after its accept (real
// milliseconds), however busy the machine is.  Fork it before the passive
// end accepts anything, so that it holds no copy of an accepted connection.
class DelayProxy {
 public:
  explicit DelayProxy(int target) {
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int commands[2];
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd, 64) != 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
        ::pipe2(commands, O_CLOEXEC) != 0) {
      if (listenFd >= 0) ::close(listenFd);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      Run(listenFd, target, commands[0]);
    }
    ::close(commands[0]);
    ::close(listenFd);
    commands_ = commands[1];
    port_ = ntohs(a.sin_port);
  }
  ~DelayProxy() {
    if (commands_ >= 0) ::close(commands_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // What the client of the forwarded connection whose port at the forwarder
  // is `from` sends goes on `delayMs` from now.
  void Release(int from, int delayMs) {
    const std::string line = std::to_string(from) + " " + std::to_string(delayMs) + "\n";
    ssize_t unused = ::write(commands_, line.data(), line.size());
    (void)unused;
  }

 private:
  struct Pair {
    int client;
    int server;
    int from;           // the server side's port here
    int64_t releaseMs;  // when the client's bytes go on (-1: not yet known)
    bool clientEnded = false;
    bool serverEnded = false;
  };
  // Ends `fd` with a reset.
  static void Reset(int fd) {
    struct linger l = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  // Moves what `from` has to `to`: false when `from` ended (an end passed
  // on as an end; a reset as a reset, *reset set).
  static bool Move(int from, int to, bool* reset) {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      *reset = n < 0;
      if (n == 0) ::shutdown(to, SHUT_WR);
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::send(to, buf + done, (size_t)(n - done), MSG_NOSIGNAL);
      if (w <= 0) {
        *reset = true;
        return false;
      }
      done += w;
    }
    return true;
  }
  [[noreturn]] static void Run(int listenFd, int target, int commands) {
    std::vector<Pair> pairs;
    std::string line;
    for (;;) {
      const int64_t now = RealMs();
      int timeout = -1;
      std::vector<struct pollfd> fds = {{listenFd, POLLIN, 0}, {commands, POLLIN, 0}};
      for (const Pair& p : pairs) {
        const bool released = p.releaseMs >= 0 && p.releaseMs <= now;
        if (p.releaseMs > now && (timeout < 0 || p.releaseMs - now < timeout)) timeout = (int)(p.releaseMs - now);
        fds.push_back({p.client, (short)(released && !p.clientEnded ? POLLIN : 0), 0});
        fds.push_back({p.server, (short)(!p.serverEnded ? POLLIN : 0), 0});
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) _exit(1);
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[256];
        ssize_t n = ::read(commands, buf, sizeof buf);
        if (n <= 0) _exit(0);
        line.append(buf, (size_t)n);
        for (size_t at; (at = line.find('\n')) != std::string::npos; line.erase(0, at + 1)) {
          int from = 0, delayMs = 0;
          if (sscanf(line.c_str(), "%d %d", &from, &delayMs) != 2) continue;
          for (Pair& p : pairs) {
            if (p.from == from && p.releaseMs < 0) p.releaseMs = RealMs() + delayMs;
          }
        }
      }
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs.size(); i++) {
        Pair p = pairs[i];
        const short c = fds[2 + 2 * i].revents;
        const short s = fds[3 + 2 * i].revents;
        // One released only now was not polled for: its bytes may wait already.
        const bool polled = (fds[2 + 2 * i].events & POLLIN) != 0;
        const bool released = p.releaseMs >= 0 && p.releaseMs <= RealMs();
        bool reset = false;
        if (released && !p.clientEnded && (c != 0 || !polled)) p.clientEnded = !Move(p.client, p.server, &reset);
        if (!reset && s != 0 && !p.serverEnded) p.serverEnded = !Move(p.server, p.client, &reset);
        if (reset) {
          Reset(p.client);
          Reset(p.server);
        } else if (p.clientEnded && p.serverEnded) {
          ::close(p.client);
          ::close(p.server);
        } else {
          kept.push_back(p);
        }
      }
      pairs.swap(kept);
      if ((fds[0].revents & POLLIN) != 0) {
        int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        int server = client >= 0 ? ConnectFrom("127.0.0.1", target) : -1;
        sockaddr_in a = {};
        socklen_t n = sizeof a;
        if (server < 0 || ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
          if (client >= 0) Reset(client);
          if (server >= 0) ::close(server);
        } else {
          pairs.push_back({client, server, ntohs(a.sin_port), -1});
        }
      }
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int commands_ = -1;
};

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

// While it lives, the accept and poll of the system-call table drive a
// passive end's arrivals: after every accept and before every poll the
// holders take a round; the forwarder is told to pass on what the client
// of a connection from 127.0.0.1 (the forwarder's) sends `delayMs` after
// the poll that follows its accept, so after its first step, or, with 0, at
// once, and then the connection is given to the passive end only once its
// first bytes are there (at most 10 s).  Install it after forking the
// forwarder and the clients.  One at a time.
class Arrivals {
 public:
  Arrivals(DelayProxy* proxy, Holders* holders) : proxy_(proxy), holders_(holders) {
    self_ = this;
    nextAccept_ = cmnSys.accept;
    nextPoll_ = cmnSys.poll;
    cmnSys.accept = &Accept;
    cmnSys.poll = &Poll;
  }
  ~Arrivals() {
    cmnSys.accept = nextAccept_;
    cmnSys.poll = nextPoll_;
    self_ = nullptr;
  }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // The delay of the forwarded connections accepted from now on.
  void Delay(int ms) { delayMs_ = ms; }
  // Connections of the forwarder accepted so far.
  int Forwarded() const { return forwarded_; }

 private:
  static int Accept(int fd, struct sockaddr* address, socklen_t* length) {
    Arrivals* a = self_;
    int r = a->nextAccept_(fd, address, length);
    if (r >= 0 && address != nullptr && address->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      a->forwarded_++;
      const int from = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
      if (a->delayMs_ == 0) {
        a->proxy_->Release(from, 0);
        struct pollfd p = {r, POLLIN, 0};
        ::poll(&p, 1, 10000);
      } else {
        a->told_.push_back(from);
      }
    }
    if (a->holders_ != nullptr) a->holders_->Round();
    return r;
  }
  static int Poll(struct pollfd* fds, nfds_t count, int ms) {
    Arrivals* a = self_;
    for (int from : a->told_) a->proxy_->Release(from, a->delayMs_);
    a->told_.clear();
    if (a->holders_ != nullptr) a->holders_->Round();
    return a->nextPoll_(fds, count, ms);
  }

  DelayProxy* proxy_;
  Holders* holders_;
  int delayMs_ = 0;
  int forwarded_ = 0;
  std::vector<int> told_;  // ports of forwarded connections accepted since the last poll
  zt::SysTableGuard guard_;
  int (*nextAccept_)(int, struct sockaddr*, socklen_t*) = nullptr;
  int (*nextPoll_)(struct pollfd*, nfds_t, int) = nullptr;
  static inline Arrivals* self_ = nullptr;
};

}  // namespace ipt
