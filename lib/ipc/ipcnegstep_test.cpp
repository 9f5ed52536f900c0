// A passive end under a flood: which connection in negotiation goes at the
// bound (an address beyond its share its own, otherwise one of an address
// holding more than the newcomer's; the lowest rank, of one rank the one
// that reached it first), the budget of the first messages' bytes and the
// refusal of a length word that cannot be MSG_PROTOCOL, a first frame that
// is refused where MSG_PROTOCOL is required and read where it is not, a
// client that agrees to TLS and then says nothing, healthy TLS clients and
// a TLS reconnect served under floods of clients that are silent or send a
// little, and the table of arrivals: healthy clients whose first bytes come
// 0 to 100 ms after their accept, against holders of every kind.  Clients
// are raw sockets of this process, connected from addresses of 127/8, or
// forked children that connect with the library, directly or through a
// forwarder that holds their first bytes; the floods and holders come
// through the system-call seam (ipcfloodtest.h), as fast as the accept
// loop takes them.
#include "ipc/ipcnegstep.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/testing/fakeclock.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipcfloodtest.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipctest.h"
#include "ipc/tlstest.h"
#include "peermsg.h"

namespace {

static const char kSrc[] = "$Id: /src/lib/ipc/ipcnegstep_test.cpp#1 $";

using ipt::Frame;
using ipt::Request;

// Whether the passive end has closed the connection of client `fd` (its
// replies, if any, read and dropped).
bool ClosedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    if (n < 0) return false;
  }
}

// Waits until the listen of this context has a connection queued.
bool ListenReady(IpcInstance* inst) {
  struct pollfd p[2] = {{inst->listenSock4, POLLIN, 0}, {inst->listenSock6, POLLIN, 0}};
  return poll(p, 2, 5000) >= 1;
}

class NegBound : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("boundtest");
    ASSERT_EQ(IpcAcceptConnectionsPIDefault((int)IPC_PORT_LOOPBACK), 0);
    port_ = IpcGetListenPort() & (int)IPC_PORT_MASK;
  }
  int port_ = 0;
};

// Connections in arrival order, each from a source address (an IPv4
// address of 127/8, or through the system-call seam an IPv6 address: each
// client its own, the clients of one 127.0.0.x in one /64) with the bytes
// it sends at once; at the bound (64) one more comes.  An address that
// holds more than its share (16) gives up one of its own; otherwise the
// one that goes comes from the addresses holding more than the newcomer's
// (as many when none holds more).  Of those the lowest rank goes, and of
// one rank the one that reached it first: bytes of a first message that is
// not whole count for nothing, so of the connections waiting for their
// first message the one accepted first goes.  The one dropped is closed;
// the other 64 wait on, unanswered.
TEST_F(NegBound, AtTheBoundTheConnectionThatCameFurthestStays) {
  if (!ipt::SecondLoopbackAddress()) GTEST_SKIP() << "127.0.0.2 cannot be a source address here";
  struct Group {
    int count;
    std::string source;  // "spread F N": 127.0.0.F .. 127.0.0.F+N-1 in turn
    std::string bytes;
  };
  const std::string part = std::string("\0\0", 2);  // part of a length word
  const std::string byte = std::string(1, '\0');
  struct Case {
    const char* name;
    std::vector<Group> before;  // the 64 at the bound, in order
    Group next;                 // the one that comes after them
    int dropped;                // its index in arrival order (64: the new one)
    bool six = false;           // the sources seen as IPv6 addresses
  } cases[] = {
      {"silent ones: the oldest goes", {{64, "127.0.0.1", ""}}, {1, "127.0.0.1", ""}, 0},
      {"part of a length word counts for nothing: the oldest goes",
       {{1, "127.0.0.1", part}, {63, "127.0.0.1", ""}},
       {1, "127.0.0.1", ""},
       0},
      {"a silent newcomer among those that sent a byte stays, the oldest goes",
       {{64, "127.0.0.1", part}},
       {1, "127.0.0.1", ""},
       0},
      {"of those that sent part of their message the first goes", {{64, "127.0.0.1", part}}, {1, "127.0.0.1", part}, 0},
      {"a silent one that came first from the only other address stays",
       {{1, "127.0.0.1", ""}, {63, "127.0.0.2", ""}},
       {1, "127.0.0.2", ""},
       1},
      {"one address beyond its share gives up its own that sent something",
       {{1, "127.0.0.1", part}, {63, "127.0.0.2", part}},
       {1, "127.0.0.2", part},
       1},
      {"within their share the newcomer's address, holding the most, gives up its own",
       {{64, "spread 2 8", ""}},
       {1, "127.0.0.2", ""},
       0},
      {"four addresses that sent a byte each hold exactly their share: a silent newcomer from a fifth stays",
       {{64, "spread 2 4", byte}},
       {1, "127.0.0.6", ""},
       0},
      {"a newcomer of an address holding the most pushes out none of a lighter address",
       {{1, "127.0.0.6", ""}, {63, "spread 2 4", byte}},
       {1, "127.0.0.5", byte},
       1},
      {"an address holding exactly its share keeps them all: one of an address holding fewer goes",
       {{10, "127.0.0.2", byte}, {16, "127.0.0.9", byte}, {38, "spread 10 19", byte}},
       {1, "127.0.0.30", byte},
       0},
      {"IPv6 sources in one /64 hold one address's share: beyond it they give up their own",
       {{47, "spread 2 4", byte}, {17, "127.0.0.9", byte}},
       {1, "127.0.0.9", byte},
       47,
       true},
      {"IPv6 addresses in /64s of their own are as many addresses",
       {{64, "spread 2 4", byte}},
       {1, "127.0.0.6", ""},
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeClock clock;
    std::unique_ptr<ipt::SixSources> six;
    if (c.six) six = std::make_unique<ipt::SixSources>();
    std::vector<int> clients;
    std::vector<Group> all = c.before;
    all.push_back(c.next);
    for (const Group& g : all) {
      int first = 0, spread = 0;
      if (sscanf(g.source.c_str(), "spread %d %d", &first, &spread) != 2) spread = 0;
      for (int i = 0; i < g.count; i++) {
        const std::string source = spread > 0 ? "127.0.0." + std::to_string(first + i % spread) : g.source;
        int s = ipt::ConnectFrom(source, port_);
        ASSERT_GE(s, 0) << source;
        ASSERT_EQ(write(s, g.bytes.data(), g.bytes.size()), (ssize_t)g.bytes.size());
        clients.push_back(s);
        ASSERT_TRUE(ListenReady(inst_));
        EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
        EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);  // a connection dropped at the bound is no concern of the caller
        clock.AdvanceMs(10);
      }
    }
    EXPECT_EQ(IpcNegPending(inst_), IPC_NEG_PENDING_MAX);
    for (size_t i = 0; i < clients.size(); i++) {
      EXPECT_EQ(ClosedByPeer(clients[i]), (int)i == c.dropped) << "client " << i;
    }
    for (int s : clients) close(s);
    // The passive end sees the others go.
    for (int i = 0; i < 4 && inst_->IpcHandleTable.count > 0; i++) IpcWaitForIpcEvent(0);
    ipt::CloseEveryHandle(inst_);
    ErhClear(kSrc, __LINE__);
  }
}

// Where the first message must be MSG_PROTOCOL, a connection whose first
// frame is anything else is refused: the wait returns -1 (not a time-out)
// and the client sees the close.  An empty frame is no protocol message;
// a length word above the largest one is refused as it comes, before any
// of its body.
TEST_F(NegBound, WhereProtocolInformationIsRequiredAnythingElseFirstIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"MSG_PROTOCOL", Frame(Request(0)), false},
      {"an empty frame", Frame(""), true},
      {"another message", Frame(ipt::MsgBody(5, {"hello"})), true},
      {"an empty frame, then MSG_PROTOCOL", Frame("") + Frame(Request(0)), true},
      {"a length word above the largest MSG_PROTOCOL", Frame(std::string(IPC_NEG_PROTO_MAX + 1, 'p')).substr(0, 8),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int s = ipt::ConnectLoopback(port_);
    ASSERT_GE(s, 0);
    ASSERT_EQ(write(s, c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
    ASSERT_TRUE(ListenReady(inst_));
    int h = IpcWaitForIpcEvent(5);
    if (c.refused) {
      EXPECT_EQ(h, -1);
      EXPECT_NE(IpcGetLastIpcEvent(), IPC_TIMEOUT);
      EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
      EXPECT_EQ(inst_->IpcHandleTable.count, 0u);
      EXPECT_TRUE(ClosedByPeer(s) || (usleep(100000), ClosedByPeer(s)));
    } else {
      ASSERT_GT(h, 0);
      EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
      IpcCloseConnection(h);
    }
    close(s);
    ErhClear(kSrc, __LINE__);
  }
}

// A first frame larger than any MSG_PROTOCOL (9 KiB) is refused at its
// length word only where MSG_PROTOCOL is required.  Where the listen lets a
// client that does not negotiate talk plain (IPC_PI_OPTIONAL, the open probe
// having seen the frame) or takes any first message, it is read, the 1 KiB
// beyond a message's own 8 KiB charged to the budget while it comes, and
// the connection accepted with the frame kept for the application; with a
// byte less left of the budget it is refused.  Nothing stays held.
TEST_F(NegBound, AFirstFrameAboveTheLargestProtocolMessageIsRefusedOnlyWhereThatIsRequired) {
  const std::string body = ipt::MsgBody(5, {std::string(9 * 1024 - 5, 'b')});
  ASSERT_EQ(body.size(), 9u * 1024);
  const int64_t beyond = (int64_t)body.size() - IPC_NEG_PROTO_MAX;
  struct Case {
    const char* name;
    int flags;
    int64_t budget;
    bool accepted;
  } cases[] = {
      {"IPC_PI_OPTIONAL", IPC_PI_OPTIONAL, IPC_NEG_BUDGET, true},
      {"IPC_PI_OPTIONAL, what it needs left of the budget", IPC_PI_OPTIONAL, beyond, true},
      {"IPC_PI_OPTIONAL, a byte less left of the budget", IPC_PI_OPTIONAL, beyond - 1, false},
      {"any first message", IPC_PI_PLAIN_ACCEPT, IPC_NEG_BUDGET, true},
      {"IPC_PI_REQUIRED", IPC_PI_REQUIRED, IPC_NEG_BUDGET, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inst_->negBudget = c.budget;
    int s = ipt::ConnectLoopback(port_);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(ipt::WriteFrame(s, body));
    ASSERT_TRUE(ListenReady(inst_));
    int h = IpcNewConnection(inst_, inst_->listenSock4);
    ASSERT_GT(h, 0);
    const int r = SecIpcAcceptConnection(h, 5, nullptr, c.flags);
    EXPECT_EQ(IpcNegHeld(inst_), 0);
    if (c.accepted) {
      EXPECT_EQ(r, h);
      EXPECT_EQ(IpcReceiveStrMsg(h), (int)body.size());  // kept for the application
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_NE(ErhGetError(), 0);
    }
    IpcCloseConnection(h);
    close(s);
    ErhClear(kSrc, __LINE__);
  }
  inst_->negBudget = IPC_NEG_BUDGET;
}

// 64 raw clients each announce a first message of 16 MiB (the largest a
// receive takes, less a byte) and send it as fast as the passive end takes
// it.  Where MSG_PROTOCOL is required each is refused at its length word;
// on a plain listen (any first message) what their buffers hold beyond
// their own 8 KiB comes from the one budget of 4 MiB, looked at after every
// read, and a message that does not fit is dropped.  Either way every
// client is closed and nothing stays held.  (The peer's size under such a
// flood: ipcpeer_test.)
TEST(NegBudget, SixtyFourFloodingClientsHoldNoMoreThanTheBudget) {
  struct Case {
    const char* name;
    int (*listen)(int);
  } cases[] = {{"protocol information required", IpcAcceptConnectionsPIDefault}, {"plain listen", IpcAcceptConnections}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ChildResult r = zt::RunInChild(
        [&] {
          if (IpcInit(0) != 0 || c.listen((int)IPC_PORT_LOOPBACK) != 0) return 10;
          IpcInstance* inst = IpcPeekInstance();
          const int port = IpcGetListenPort() & (int)IPC_PORT_MASK;
          // The largest first message a receive takes: 16 MiB less a byte.
          const uint32_t length = (uint32_t)DynBufGetMax();
          if (length < (16u << 20) - 1) return 18;
          ipt::BigSenders senders(port, 64, length, length);
          if (!senders.ok()) return 11;
          // What the negotiations hold, looked at after every read.
          static IpcInstance* watched = nullptr;
          static int64_t held = 0;
          static ssize_t (*realRecv)(int, void*, size_t, int) = nullptr;
          static ssize_t (*realRead)(int, void*, size_t) = nullptr;
          watched = inst;
          held = 0;
          zt::SysTableGuard guard;
          realRecv = cmnSys.recv;
          realRead = cmnSys.read;
          cmnSys.recv = [](int fd, void* b, size_t n, int flags) {
            ssize_t r = realRecv(fd, b, n, flags);
            held = std::max(held, IpcNegHeld(watched));
            return r;
          };
          cmnSys.read = [](int fd, void* b, size_t n) {
            ssize_t r = realRead(fd, b, n);
            held = std::max(held, IpcNegHeld(watched));
            return r;
          };
          const int32_t end = CmnTime() + 120;
          while (senders.Round() && CmnTime() < end) {
            if (IpcWaitForIpcEvent(0) > 0) return 13;  // no such message is ever taken
          }
          // What the last round sent is read and dropped.
          for (int i = 0; i < 100 && senders.Closed() < 64; i++) {
            if (IpcWaitForIpcEvent(0) > 0) return 13;
            senders.Round();
          }
          printf("closed %d of 64, held at most %lld bytes\n", senders.Closed(), (long long)held);
          if (senders.Closed() != 64) return 14;
          if (held > IPC_NEG_BUDGET) return 15;
          if (IpcNegHeld(inst) != 0) return 17;
          IpcTerminate();
          return 0;
        },
        180000);
    printf("%s: %s", c.name, r.out.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

// ---- TLS ----------------------------------------------------------------------------

// A forked client with the library, with the client configuration of
// `dir`; its text comes back as TextPeer's.
std::function<std::string()> ClientIn(const std::string& dir, const std::function<std::string()>& body) {
  return [dir, body] {
    tt::UseConfig(dir);
    ErhClear(kSrc, __LINE__);
    return body();
  };
}

// From now on the first write of this process through the table that goes
// out whole (a request of the library; TLS writes pass the table by) is
// followed by a byte on `signal`: the request has reached the passive end's
// socket, before that end can accept it.
void SignalFirstWrite(int signal) {
  static int fd = -1;
  static ssize_t (*realWrite)(int, const void*, size_t) = nullptr;
  static ssize_t (*realSend)(int, const void*, size_t, int) = nullptr;
  fd = signal;
  realWrite = cmnSys.write;
  realSend = cmnSys.send;
  auto after = [](ssize_t r, size_t n) {
    if (fd >= 0 && r == (ssize_t)n && n >= 4) {
      ssize_t unused = ::write(fd, "s", 1);
      (void)unused;
      fd = -1;
    }
    return r;
  };
  static decltype(after) note = after;
  cmnSys.write = [](int f, const void* b, size_t n) { return note(realWrite(f, b, n), n); };
  cmnSys.send = [](int f, const void* b, size_t n, int flags) { return note(realSend(f, b, n, flags), n); };
}

// Whether `count` bytes have come on the pipe `fd` by now (counted in *got).
bool Signalled(int fd, int count, int* got) {
  char buf[16];
  struct pollfd p = {fd, POLLIN, 0};
  while (*got < count && poll(&p, 1, 0) == 1) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    *got += (int)n;
  }
  return *got >= count;
}

// The body of a forked client (run it with ClientIn) of the passive end at
// 127.0.0.1:`port` whose connection has TLS and reconnect on (reconnect
// time 25 s): it connects and sends "one"; once a byte comes on `go` it
// runs `beforeCut` (when given), cuts its connection and sends "two", which
// reconnects, and then reads once (the passive end's answer or close).  Its
// text: "back tls" (or "back plain"), or what failed.
std::function<std::string()> Reconnecting(int port, int go, const std::function<void()>& beforeCut = nullptr) {
  return [port, go, beforeCut] {
    setenv("ZR4RECONNECT_RETRY", "25", 1);
    int h = IpcConnectToProcess("127.0.0.1", port, 30);
    if (h <= 0) return std::string("connect failed");
    IpcReconnectInfo target = {"127.0.0.1", port, nullptr};
    if (IpcIsConnectionSecure(h) != 1 || IpcEnableReconnect(h, &target) != 0) return std::string("no reconnect");
    if (IpcSendData(h, "5\0 one\0", 8) <= 0) return std::string("send one");
    char c;
    if (read(go, &c, 1) != 1) return std::string("no go");
    if (beforeCut) beforeCut();
    peers::BreakConnection(IpcGetReadSocket(h));
    if (IpcSendData(h, "5\0 two\0", 8) <= 0) return "reconnect failed " + std::to_string(ErhGetError());
    char buf[64];
    const int n = IpcReceiveDataBase(h, buf, sizeof buf);
    return std::string(n < 0 ? "not answered " : "back ") + (IpcIsConnectionSecure(h) == 1 ? "tls" : "plain");
  };
}

class TlsFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
    s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  }
  // In a child with TLS bound: this process listens with protocol
  // information and TLS (the server's configuration) on loopback, and
  // `body` runs with the port.  The names of peers are looked up on this
  // machine only (the accepting side asks for the name of each client that
  // sends a request).
  void Passive(const std::function<void(int)>& body) {
    zt::TracedResult r = st::Bound(
        s_.install,
        [&](IpcSslApi*) {
          tt::UseConfig(s_.ServerDir());
          ASSERT_EQ(IpcAcceptConnectionsPIDefault((int)IPC_PORT_LOOPBACK), 0);
          ipt::StubResolver names;
          body(IpcGetListenPort() & (int)IPC_PORT_MASK);
        },
        "");
    printf("%s", r.out.c_str());
  }
  tt::Setup s_;
};

// A client that asks for TLS, gets the accepting reply and never begins its
// handshake is dropped at its deadline by the wait (60 s, the limit of a
// wait without one), once: the wait does not return it again and again.
// Run with a bound on the polls: a wait that returned it at every round
// would spin.
TEST_F(TlsFlood, AClientThatAgreesToTlsAndSaysNothingIsTimedOutByTheWait) {
  Passive([&](int port) {
    int s = ipt::ConnectLoopback(port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(ipt::WriteFrame(s, Request(IPC_PROTO_SECURE)));
    IpcInstance* inst = IpcPeekInstance();
    ASSERT_TRUE(ListenReady(inst));
    zt::FakeClock clock;
    clock.SimulateWaits(50);
    static int (*simulated)(struct pollfd*, nfds_t, int) = nullptr;
    static int polls = 0;
    simulated = cmnSys.poll;
    polls = 0;
    zt::SysTableGuard guard;
    cmnSys.poll = [](struct pollfd* fds, nfds_t n, int ms) {
      if (++polls > 10000) abort();
      return simulated(fds, n, ms);
    };
    EXPECT_EQ(IpcWaitForIpcEvent(-1), -1);
    EXPECT_NE(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    EXPECT_EQ(clock.ElapsedMs(), IPC_RECON_ATTEMPT_LIMIT * 1000);
    EXPECT_LT(polls, 10);
    EXPECT_EQ(inst->IpcHandleTable.count, 0u);
    std::string reply;
    ASSERT_TRUE(ipt::ReadFrame(s, &reply, 2000));
    EXPECT_TRUE(ClosedByPeer(s) || (usleep(100000), ClosedByPeer(s)));
    close(s);
    ErhClear(kSrc, __LINE__);
  });
}

// The clients of a flood: the bytes each sends at once, and where from.
struct FloodKind {
  const char* name;
  std::string bytes;
  std::vector<std::string> sources;
};

std::vector<FloodKind> FloodKinds() {
  return {
      {"silent, from 8 addresses", "", ipt::Sources(2, 8)},
      {"a byte each, from 8 addresses", std::string(1, '\0'), ipt::Sources(2, 8)},
      {"a length word each, from 8 addresses", std::string("\0\0\0\x40", 4), ipt::Sources(2, 8)},
      {"silent, from the clients' own address", "", {"127.0.0.1"}},
      {"asking for TLS and no more, from one address", Frame(Request(IPC_PROTO_SECURE)), {"127.0.0.2"}},
  };
}

// Eight TLS clients connect while a flood runs that comes as fast as the
// accept loop takes it: silent clients, clients that send a byte or a
// length word and no more (from 8 addresses, within the share of each), or
// that ask for TLS and never begin a handshake (from one address, beyond
// its share).  Every TLS client is served: connections in negotiation are
// stepped before the next accept, and one that has made progress is never
// dropped for one that has sent less.  The flood grows once the clients'
// requests have gone out (32 of it wait ahead of them from the start): a
// client whose request comes after its accept ranks with the silent ones.
TEST_F(TlsFlood, HealthyTlsClientsAreServedUnderAFlood) {
  if (!ipt::SecondLoopbackAddress()) GTEST_SKIP() << "127.0.0.2 cannot be a source address here";
  const int kClients = 8;
  for (const FloodKind& kind : FloodKinds()) {
    SCOPED_TRACE(kind.name);
    Passive([&](int port) {
      std::vector<std::unique_ptr<tt::TextPeer>> clients;
      const int32_t end = CmnTime() + 60;
      int sent[2];
      ASSERT_EQ(pipe(sent), 0);
      int requests = 0;
      // The flood grows once every request has gone out, and goes on while
      // a client runs, at most a minute.
      auto running = [&] {
        bool any = false;
        for (auto& c : clients) any = any || c->Running();
        return any && CmnTime() < end;
      };
      auto more = [&] { return Signalled(sent[0], kClients, &requests) && running(); };
      ipt::Flood flood(port, kind.sources, kind.bytes, 32, 1 << 30, more);
      ASSERT_TRUE(flood.ok());
      for (int i = 0; i < kClients; i++) {
        const int signal = sent[1];
        clients.push_back(std::make_unique<tt::TextPeer>(ClientIn(s_.ClientDir(), [port, signal] {
          SignalFirstWrite(signal);
          int h = IpcConnectToProcess("127.0.0.1", port, 60);
          if (h <= 0) return "failed " + std::to_string(ErhGetError());
          std::string secure = IpcIsConnectionSecure(h) == 1 ? "ok" : "plain";
          IpcCloseConnection(h);
          return secure;
        })));
      }
      close(sent[1]);
      int served = 0;
      while (served < kClients && running()) {
        int h = IpcWaitForIpcEvent(1);
        if (h > 0 && IpcGetLastIpcEvent() == IPC_CONNECT_EVENT) {
          if (IpcIsConnectionSecure(h) == 1) served++;
          IpcCloseConnection(h);
        }
        ErhClear(kSrc, __LINE__);
      }
      flood.Stop();
      close(sent[0]);
      int ok = 0;
      for (auto& c : clients) ok += c->Result() == "ok" ? 1 : 0;
      printf("%s: %d of %d TLS clients served, %d accepts\n", kind.name, served, kClients, flood.Accepts());
      EXPECT_EQ(served, kClients);
      EXPECT_EQ(ok, kClients);
    });
  }
}

// A TLS connection with reconnect on (this process the passive end) is cut
// while a flood runs as fast as the accept loop takes it; the client's
// reconnect presents the connection's GUID, asks for TLS again and takes
// its handle over, and the frame the cut took arrives on the old handle.
// The flood grows once the reconnect's request has gone out (32 of it wait
// ahead of it from the start).
TEST_F(TlsFlood, ATlsReconnectIsServedUnderAFlood) {
  if (!ipt::SecondLoopbackAddress()) GTEST_SKIP() << "127.0.0.2 cannot be a source address here";
  for (const FloodKind& kind : FloodKinds()) {
    SCOPED_TRACE(kind.name);
    Passive([&](int port) {
      int go[2];
      int sent[2];
      ASSERT_EQ(pipe(go), 0);
      ASSERT_EQ(pipe(sent), 0);
      const int signal = sent[1];
      tt::TextPeer client(ClientIn(s_.ClientDir(), Reconnecting(port, go[0], [signal] { SignalFirstWrite(signal); })));
      close(go[0]);
      close(sent[1]);
      int h = IpcWaitForIpcEvent(30);
      ASSERT_GT(h, 0);
      ASSERT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
      ASSERT_EQ(IpcIsConnectionSecure(h), 1);
      ASSERT_EQ(IpcEnableServerReconnect(h), 0);
      char buf[64];
      ASSERT_EQ(IpcWaitForIpcEvent(30), h);
      ASSERT_EQ(IpcReceiveDataBase(h, buf, sizeof buf), 8);
      EXPECT_STREQ(buf + 3, "one");
      const int32_t end = CmnTime() + 60;
      int request = 0;
      ipt::Flood flood(port, kind.sources, kind.bytes, 32, 1 << 30,
                       [&] { return Signalled(sent[0], 1, &request) && CmnTime() < end && client.Running(); });
      ASSERT_TRUE(flood.ok());
      ASSERT_EQ(write(go[1], "g", 1), 1);
      close(go[1]);
      bool two = false;
      while (!two && CmnTime() < end && client.Running()) {
        int w = IpcWaitForIpcEvent(1);
        if (w == h && IpcGetLastIpcEvent() == IPC_READ_EVENT) {
          int n = IpcReceiveDataBase(h, buf, sizeof buf);
          two = n == 8 && strcmp(buf + 3, "two") == 0;
        } else if (w > 0 && w != h) {
          IpcCloseConnection(w);
        }
        ErhClear(kSrc, __LINE__);
      }
      flood.Stop();
      close(sent[0]);
      const int accepts = flood.Accepts();
      IpcCloseConnection(h);
      std::string text = client.Result();
      printf("%s: reconnect %s after %d accepts (client: %s)\n", kind.name, two ? "served" : "not served", accepts,
             text.c_str());
      EXPECT_TRUE(two);
      EXPECT_EQ(text, "back tls");
    });
  }
}

// ---- The table of arrivals --------------------------------------------------------------

// The passive end under load, one row a case: healthy clients (plain
// clients, TLS clients, or the TLS reconnects of connections made before)
// come through a forwarder that passes their first bytes on 0, 1, 10 and
// 100 ms after the passive end accepted their connection (0: the bytes are
// there at the accept), one delay after the other, while a holder keeps 64
// connections in negotiation that are silent, sent a byte, trickle a
// length word and a body, sent a request for TLS and the start of a
// ClientHello, or a request for TLS and nothing after its answer, or a
// mixture of these, from 1, 4 or 16 addresses (127.0.0.2 and on, or,
// through the system-call seam, as many IPv6 /64s), and that opens again,
// from the same address, each connection the passive end drops (or does
// so only before the next client).  Every healthy client is served (it
// negotiates and gets the passive end's word) and every reconnect comes
// back within its reconnect time (25 s), the frame the cut took delivered
// on the old handle.  The holder's connections have 60 s for their
// negotiation, as under a wait without limit.
//
// Each row sweeps the delays.  Every healthy client meets every holder with
// the holder that broke the passive end before (4 addresses, 16
// connections each, opening again what it loses: a connection that has
// sent a byte no longer outranks one whose request is on its way, and a
// holder that opens again what it loses, from few addresses or many,
// pushes out only connections of addresses that hold as many as its own).
// The other addresses, the IPv6 sources and the holder that does not open
// again are sampled: each holder kind meets each of them once, with the
// healthy clients in turn, since they behave as the rows of the full sweep
// do (the share of an address and the protection of a lighter one are rows
// of AtTheBoundTheConnectionThatCameFurthestStays).  Real milliseconds on
// loopback; the order of the events is fixed by the test (the holder is in
// place before a client comes, the forwarder counts from the accept), and
// "served" has a generous bound, so the verdict does not depend on how busy
// the machine is.

enum class Healthy { kPlain, kTls, kReconnect };

struct Arrival {
  Healthy healthy;
  ipt::Hold hold;
  int addresses;  // of the holder
  bool six;       // its addresses seen as IPv6 /64s
  bool reopen;    // it opens again what it loses at once
};

const int kDelays[] = {0, 1, 10, 100};

std::string RowName(const Arrival& a) {
  static const char* const kHealthy[] = {"Plain", "Tls", "TlsReconnect"};
  static const char* const kHold[] = {"Silent",          "OneByte", "TrickledLengthWord", "PartialClientHello",
                                      "AgreedTlsSilent", "Mixture"};
  return std::string(kHealthy[(int)a.healthy]) + "_" + kHold[(int)a.hold] + "_" + std::to_string(a.addresses) +
         (a.six ? "v6" : "v4") + (a.reopen ? "_Reopened" : "_Kept");
}

// The row's name in the test's name.
void PrintTo(const Arrival& a, std::ostream* os) { *os << RowName(a); }

std::vector<Arrival> ArrivalRows() {
  const Healthy healthy[] = {Healthy::kPlain, Healthy::kTls, Healthy::kReconnect};
  const ipt::Hold holds[] = {ipt::Hold::kSilent,       ipt::Hold::kByte,      ipt::Hold::kTrickle,
                             ipt::Hold::kPartialHello, ipt::Hold::kAgreedTls, ipt::Hold::kMixture};
  std::vector<Arrival> rows;
  for (Healthy h : healthy) {
    for (ipt::Hold hold : holds) rows.push_back({h, hold, 4, false, true});
  }
  struct Sample {
    int addresses;
    bool six;
    bool reopen;
  };
  const Sample samples[] = {{1, false, true}, {16, false, true}, {4, true, true}, {16, true, false}, {4, false, false}};
  int turn = 0;
  for (ipt::Hold hold : holds) {
    for (const Sample& x : samples) rows.push_back({healthy[turn++ % 3], hold, x.addresses, x.six, x.reopen});
  }
  return rows;
}

class ArrivalTable : public TlsFlood, public ::testing::WithParamInterface<Arrival> {
 protected:
  void SetUp() override {
    TlsFlood::SetUp();
    mkdir(s_.install.root().file("plain").c_str(), 0755);
    tt::Tls off;
    off.enabled = false;
    tt::WriteConfig(PlainDir(), off);
  }
  std::string PlainDir() const { return s_.install.root().file("plain"); }
};

// The body of a forked client (run it with ClientIn) of the passive end at
// 127.0.0.1:`port`: once a byte comes on `go` it connects and reads the
// passive end's word.  Its text: "served tls" (or "served plain"), or what
// failed.
std::function<std::string()> Served(int port, int go) {
  return [port, go] {
    char c;
    if (read(go, &c, 1) != 1) return std::string("no go");
    int h = IpcConnectToProcess("127.0.0.1", port, 30);
    if (h <= 0) return "failed " + std::to_string(ErhGetError());
    const std::string how = IpcIsConnectionSecure(h) == 1 ? "tls" : "plain";
    char buf[64];
    const int n = IpcReceiveDataBase(h, buf, sizeof buf);
    IpcCloseConnection(h);
    return (n > 0 ? "served " : "not answered ") + how;
  };
}

TEST_P(ArrivalTable, EveryHealthyClientIsServed) {
  if (!ipt::SecondLoopbackAddress()) GTEST_SKIP() << "127.0.0.2 cannot be a source address here";
  const Arrival row = GetParam();
  const size_t kRounds = sizeof kDelays / sizeof kDelays[0];
  Passive([&](int port) {
    IpcInstance* inst = IpcPeekInstance();
    // Every connection has 60 s for its negotiation, as under a wait
    // without limit: the holder's outlive a reconnect's time (25 s).
    IpcGetGlobal()->secGracePeriod = IPC_RECON_ATTEMPT_LIMIT;
    // The plain clients talk plain to a passive end with TLS on.
    const int flags = IPC_PI_REQUIRED | IPC_PI_PLAIN_ACCEPT;
    auto wait = [flags](int timeout) { return SecIpcWaitForIpcEvent(timeout, nullptr, flags); };
    // The forwarder and the clients are forked before anything is accepted.
    ipt::DelayProxy proxy(port);
    ASSERT_TRUE(proxy.ok());
    std::vector<int> go;
    std::vector<std::unique_ptr<tt::TextPeer>> clients;
    const std::string dir = row.healthy == Healthy::kPlain ? PlainDir() : s_.ClientDir();
    for (size_t k = 0; k < kRounds; k++) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      clients.push_back(std::make_unique<tt::TextPeer>(ClientIn(
          dir, row.healthy == Healthy::kReconnect ? Reconnecting(proxy.port(), p[0]) : Served(proxy.port(), p[0]))));
      close(p[0]);
      go.push_back(p[1]);
    }
    ipt::Holders holders(port, ipt::Sources(2, row.addresses), row.hold, row.reopen);
    ipt::Arrivals arrivals(&proxy, &holders);
    std::unique_ptr<ipt::SixSources> six;
    if (row.six) six = std::make_unique<ipt::SixSources>();
    char buf[64];
    std::vector<int> old(kRounds, -1);
    if (row.healthy == Healthy::kReconnect) {
      // The connections that will be cut, made before the holder comes, each
      // with its first frame.
      size_t made = 0, ones = 0;
      for (const int64_t end = ipt::RealMs() + 30000; ones < kRounds && ipt::RealMs() < end;) {
        int h = wait(1);
        if (h > 0 && IpcGetLastIpcEvent() == IPC_CONNECT_EVENT && made < kRounds) {
          ASSERT_EQ(IpcIsConnectionSecure(h), 1);
          ASSERT_EQ(IpcEnableServerReconnect(h), 0);
          old[made++] = h;
        } else if (h > 0 && IpcGetLastIpcEvent() == IPC_READ_EVENT) {
          ASSERT_EQ(IpcReceiveDataBase(h, buf, sizeof buf), 8);
          EXPECT_STREQ(buf + 3, "one");
          ones++;
        }
      }
      ASSERT_EQ(ones, kRounds);
    }
    ASSERT_TRUE(holders.Open());
    for (size_t k = 0; k < kRounds; k++) {
      const int delay = kDelays[k];
      const std::string name = RowName(row) + " at " + std::to_string(delay) + " ms";
      SCOPED_TRACE(name);
      arrivals.Delay(delay);
      // The holder in place: 64 connections in negotiation.
      ASSERT_TRUE(holders.TopUp());
      const int64_t begin = ipt::RealMs();
      for (const int64_t end = begin + 30000; IpcNegPending(inst) < IPC_NEG_PENDING_MAX && ipt::RealMs() < end;) {
        EXPECT_EQ(wait(0), -1);
        ErhClear(kSrc, __LINE__);
      }
      ASSERT_EQ(IpcNegPending(inst), IPC_NEG_PENDING_MAX);
      if (k == 0)
        printf("%s: the holder in place after %lld ms\n", RowName(row).c_str(), (long long)(ipt::RealMs() - begin));
      const int lost = holders.Dropped();
      tt::TextPeer& client = *clients[k];
      ASSERT_EQ(write(go[k], "g", 1), 1);
      const int64_t start = ipt::RealMs();
      int64_t servedMs = -1;
      for (const int64_t end = start + 60000; servedMs < 0 && client.Running() && ipt::RealMs() < end;) {
        int h = wait(1);
        const int event = IpcGetLastIpcEvent();
        auto taken = std::find(old.begin(), old.end(), h);
        if (h > 0 && event == IPC_READ_EVENT && taken != old.end()) {
          // A reconnect's frame on the handle it took over; the answer, and
          // the connection is done.
          if (IpcReceiveDataBase(h, buf, sizeof buf) == 8 && strcmp(buf + 3, "two") == 0) {
            servedMs = ipt::RealMs();
            IpcSendData(h, "5\0 back\0", 9);
          }
          IpcCloseConnection(h);
          *taken = -1;
        } else if (h > 0 && event == IPC_CONNECT_EVENT && row.healthy != Healthy::kReconnect) {
          // None of the holder's connections ever completes.
          if (IpcSendData(h, "5\0 served\0", 10) > 0) servedMs = ipt::RealMs();
          IpcCloseConnection(h);
        } else if (h > 0) {
          ADD_FAILURE() << "handle " << h << " event " << event;
          IpcCloseConnection(h);
        }
        ErhClear(kSrc, __LINE__);
      }
      const std::string text = client.Result();
      printf("%s: %s after %lld ms; the holder lost %d connections meanwhile, %d in negotiation\n", name.c_str(),
             text.c_str(), servedMs < 0 ? -1LL : (long long)(servedMs - start), holders.Dropped() - lost,
             IpcNegPending(inst));
      EXPECT_GE(servedMs, 0) << text;
      EXPECT_EQ(text, row.healthy == Healthy::kPlain ? "served plain"
                      : row.healthy == Healthy::kTls ? "served tls"
                                                     : "back tls");
      close(go[k]);
      ErhClear(kSrc, __LINE__);
    }
    ipt::CloseEveryHandle(inst);
    ErhClear(kSrc, __LINE__);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, ArrivalTable, ::testing::ValuesIn(ArrivalRows()),
                         [](const ::testing::TestParamInfo<Arrival>& info) { return RowName(info.param); });

}  // namespace
