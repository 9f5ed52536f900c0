// The event waits that negotiate: a new connection comes back negotiated,
// its MSG_PROTOCOL never surfaces, a refused one never reaches the caller,
// the listen's flags and the wrappers' additions decide, and the
// asynchronous wait does the same.  New connections are negotiated in
// steps: a silent or trickling client holds no wait (a poll returns at
// once) and no client behind it, its negotiation has one deadline (the
// grace period for a poll, the limit of a reconnect attempt for a wait
// without one), and the connections in negotiation are bounded.  Clients
// are forked children, or raw sockets of this process, connecting to this
// context's loopback listen.
#include "ipc/ipcnegwait.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/testing/fakeclock.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipcfloodtest.h"
#include "ipc/ipcnegstep.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipctest.h"

namespace {

static const char kSrc[] = "$Id: /src/lib/ipc/ipcnegwait_test.cpp#1 $";

class NegotiatingWait : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("waittest");
  }
  // Listens on loopback with `listen` (an IpcAcceptConnections* call).
  void Listen(int (*listen)(int)) {
    ASSERT_EQ(listen((int)IPC_PORT_LOOPBACK), 0);
    port_ = IpcGetListenPort() & (int)IPC_PORT_MASK;
  }
  // The text of the first message on `handle`, "" when none came.
  static std::string Text(int handle) {
    int n = IpcReceiveStrMsgExL(handle, IpcGetRecvStrMsg(handle), 5);
    if (n <= 0) return "";
    StrMsg* m = IpcGetRecvStrMsg(handle);
    std::string out = std::to_string(StrParseInitL(m, StrMsgTextL(m), n));
    for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) out += std::string(" ") + f;
    return out;
  }
  // A child that connects with the agents' connect call, sends "5 hello"
  // and waits until this side closes.
  std::function<void()> Negotiating() {
    int port = port_;
    return [port] {
      CmnSetProgName("client");
      int h = IpcConnectToProcess("localhost", port, 5);
      if (h <= 0) _exit(1);
      StrMsg msg;
      StrMsgInitL(&msg);
      StrMsgBuildL(&msg, nullptr, 0, 5, "hello", nullptr);
      IpcSendStrMsgL(h, &msg);
      char c;
      if (read(IpcLookupEntry(h, "t")->readSock, &c, 1) < 0) _exit(2);
      _exit(0);
    };
  }
  // A child that connects without negotiating and sends `body` (none when
  // empty), then waits until this side closes.
  std::function<void()> Plain(const std::string& body) {
    int port = port_;
    return [port, body] {
      int s = ipt::ConnectLoopback(port);
      if (s < 0 || (!body.empty() && !ipt::WriteFrame(s, body))) _exit(1);
      char c;
      if (read(s, &c, 1) < 0) _exit(2);
      _exit(0);
    };
  }
  // A client that does not negotiate sends a message; `wait` (requiring the
  // protocol information) closes its connection and returns -1.
  void ExpectRefusedBy(int (*wait)(int)) {
    ipt::Peer client(Plain(ipt::MsgBody(5, {"hello"})));
    EXPECT_EQ(wait(5), -1);
    EXPECT_EQ(inst_->IpcHandleTable.count, 0u);  // closed
    EXPECT_EQ(client.Wait(), 0);                 // it saw the close
    ErhClear(kSrc, __LINE__);
  }
  int port_ = 0;
};

TEST_F(NegotiatingWait, ANewConnectionComesBackNegotiatedAndItsProtocolMessageNeverSurfaces) {
  Listen(IpcAcceptConnectionsPIDefault);
  ipt::Peer client(Negotiating());
  int h = IpcWaitForIpcEvent(5);
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
  IpcEntry* e = IpcLookupEntry(h, "test");
  EXPECT_TRUE(GuidIsValid(&e->guid));
  EXPECT_STREQ(e->peerProg, "client");
  EXPECT_EQ(e->status & IPC_STATUS_NOTNEGOT, 0);
  EXPECT_EQ(IpcWaitForIpcEvent(5), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_READ_EVENT);
  EXPECT_EQ(Text(h), "5 hello");
  IpcCloseConnection(h);
  EXPECT_EQ(client.Wait(), 0);
}

TEST_F(NegotiatingWait, ARefusedConnectionNeverReachesTheCaller) {
  Listen(IpcAcceptConnectionsPIDefault);
  ExpectRefusedBy(IpcWaitForIpcEvent);
}

// The plain listen (flags 0) lets a client that does not negotiate through
// with its first message; the ...Pi wait requires the protocol information.
TEST_F(NegotiatingWait, TheListensFlagsAndThePiFormsDecide) {
  Listen(IpcAcceptConnections);
  EXPECT_EQ(inst_->piFlags, 0);
  {
    ipt::Peer client(Plain(ipt::MsgBody(5, {"hello"})));
    int h = IpcWaitForIpcEvent(5);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
    EXPECT_FALSE(GuidIsValid(&IpcLookupEntry(h, "test")->guid));
    EXPECT_EQ(IpcWaitForIpcEvent(5), h);  // its message was kept as read-ahead
    EXPECT_EQ(Text(h), "5 hello");
    IpcCloseConnection(h);
    EXPECT_EQ(client.Wait(), 0);
  }
  ExpectRefusedBy(IpcWaitForIpcEventPi);
  {
    // The caller's record answers the client.
    IpcProtocolInfo own;
    IpcInitProtocolInfo(&own, 10, 100, 0);
    strcpy(own.program, "answering");
    int port = port_;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ipt::Peer client([port, report] {
      int h = IpcConnectToProcess("localhost", port, 5);
      std::string prog = h > 0 ? IpcLookupEntry(h, "t")->peerProg : "failed";
      if (write(report[1], prog.data(), prog.size()) < 0) _exit(1);
      char c;
      if (h > 0 && read(IpcLookupEntry(h, "t")->readSock, &c, 1) < 0) _exit(2);
      _exit(0);
    });
    close(report[1]);
    int h = IpcWaitForIpcEventPiEx(5, &own);
    ASSERT_GT(h, 0);
    char prog[64] = "";
    EXPECT_GT(read(report[0], prog, sizeof prog - 1), 0);
    close(report[0]);
    EXPECT_STREQ(prog, "answering");
    EXPECT_EQ(memcmp(&own.guid, &IpcLookupEntry(h, "test")->guid, sizeof own.guid), 0);
    IpcCloseConnection(h);
    EXPECT_EQ(client.Wait(), 0);
  }
}

// The raw socket of a client of this context's listen, connected and
// waiting in the listen's queue (its accept may follow at once).
int Queued(int port) {
  int s = ipt::ConnectLoopback(port);
  IpcInstance* inst = IpcPeekInstance();
  struct pollfd p[2] = {{inst->listenSock4, POLLIN, 0}, {inst->listenSock6, POLLIN, 0}};
  if (s < 0 || poll(p, 2, 5000) < 1) return -1;
  return s;
}

// A poll (time-out 0) returns at once, also with a new connection that has
// said nothing yet: its negotiation goes on in later waits, and it still
// has the grace period for it.  A wait once that has passed drops it (-1,
// not a time-out); a wait before it just times out.
TEST_F(NegotiatingWait, APollReturnsAtOnceAndASilentConnectionKeepsItsGracePeriod) {
  IpcGetGlobal()->secGracePeriod = 2;
  Listen(IpcAcceptConnectionsPIDefault);
  int silent = Queued(port_);
  ASSERT_GE(silent, 0);
  {
    zt::FakeClock clock;
    clock.SimulateWaits();
    EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    EXPECT_EQ(clock.ElapsedMs(), 0);
    EXPECT_EQ(inst_->IpcHandleTable.count, 1u);  // in negotiation
    EXPECT_EQ(IpcWaitForIpcEvent(1), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    EXPECT_EQ(inst_->IpcHandleTable.count, 1u);
    EXPECT_EQ(IpcWaitForIpcEvent(10), -1);
    EXPECT_NE(IpcGetLastIpcEvent(), IPC_TIMEOUT);  // dropped
    EXPECT_EQ(clock.ElapsedMs(), 2000);
  }
  EXPECT_EQ(inst_->IpcHandleTable.count, 0u);
  char c;
  EXPECT_EQ(read(silent, &c, 1), 0);  // it saw the close
  close(silent);
  IpcGetGlobal()->secGracePeriod = 20;
  ErhClear(kSrc, __LINE__);
}

// A client that connects and says nothing holds neither a wait (also one
// without deadline) nor a client that connects after it: the wait goes on
// with the silent one in negotiation and serves the other as soon as its
// negotiation is through, long before the silent one's deadline; that one
// is dropped when its limit (a reconnect attempt's, 60 s, also for a wait
// without limit) has passed.  The same for the wait of the asynchronous
// machines.  In a child with a bound: a wait that held the silent client
// would wait for it.
TEST_F(NegotiatingWait, ASilentClientHoldsNeitherTheWaitNorAClientBehindIt) {
  Listen(IpcAcceptConnectionsPIDefault);
  for (auto wait : {IpcWaitForIpcEvent, IpcWaitForAsyncIpcEvent}) {
    zt::ChildResult r = zt::RunInChild(
        [&] {
          int silent = Queued(port_);
          if (silent < 0) return 10;
          // Forked before this process accepts anything: the client holds
          // no copy of the silent one's socket.
          ipt::Peer client(Negotiating());
          zt::FakeClock clock;
          clock.SimulateWaits();
          int served = -1;
          for (int i = 0; i < 40 && served < 0; i++) {
            int h = wait(1);
            if (h > 0 && IpcGetLastIpcEvent() == IPC_CONNECT_EVENT) served = h;
            if (h == -1 && IpcGetLastIpcEvent() != IPC_TIMEOUT) return 12;  // the silent one went first
          }
          if (served <= 0) return 13;
          if (clock.ElapsedMs() >= IPC_RECON_ATTEMPT_LIMIT * 1000) return 14;
          if (Text(served) != "5 hello") return 15;
          if (inst_->IpcHandleTable.count != 2) return 16;  // the silent one still in negotiation
          // The silent one: dropped at its deadline, by a wait without limit.
          clock.AdvanceMs(IPC_RECON_ATTEMPT_LIMIT * 1000 - clock.ElapsedMs());
          if (wait(-1) != -1 || IpcGetLastIpcEvent() == IPC_TIMEOUT) return 17;
          if (inst_->IpcHandleTable.count != 1) return 18;
          char c;
          if (read(silent, &c, 1) != 0) return 19;
          IpcCloseConnection(served);
          if (client.Wait() != 0) return 20;
          return 0;
        },
        30000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

// A client that sends its request a few bytes at a time is negotiated as
// its bytes come: no wait holds for the rest (a poll returns at once), and
// the wait that finds the last bytes returns the connection negotiated,
// its reply sent.
TEST_F(NegotiatingWait, ATricklingClientIsNegotiatedAsItsBytesCome) {
  Listen(IpcAcceptConnectionsPIDefault);
  int s = Queued(port_);
  ASSERT_GE(s, 0);
  std::string frame;
  {
    std::string body = ipt::ProtoBody(10, 100, 900, "114", "trickler", "0 {pid=5;}");
    uint32_t n = htonl((uint32_t)body.size());
    frame.assign(reinterpret_cast<const char*>(&n), 4);
    frame += body;
  }
  zt::FakeClock clock;
  clock.SimulateWaits();
  size_t at = 0;
  int h = -1;
  for (size_t piece : {2, 3, 10, 20}) {
    ASSERT_LT(at + piece, frame.size());
    ASSERT_EQ(write(s, frame.data() + at, piece), (ssize_t)piece);
    at += piece;
    EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  }
  ASSERT_EQ(write(s, frame.data() + at, frame.size() - at), (ssize_t)(frame.size() - at));
  h = IpcWaitForIpcEvent(5);
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
  EXPECT_STREQ(IpcLookupEntry(h, "test")->peerProg, "trickler");
  EXPECT_EQ(clock.ElapsedMs(), 0);
  std::string reply;
  ASSERT_TRUE(ipt::ReadFrame(s, &reply, 2000));
  EXPECT_EQ(ipt::Fields(reply).at(0), "267");
  IpcCloseConnection(h);
  close(s);
}

// One deadline for a new connection's whole negotiation: a client that
// sends its length word just before the limit (55 s of 60) gets no fresh
// limit for the body; it is dropped at 60 s.
TEST_F(NegotiatingWait, OneDeadlineCoversTheLengthWordAndTheBody) {
  Listen(IpcAcceptConnectionsPIDefault);
  int s = Queued(port_);
  ASSERT_GE(s, 0);
  zt::FakeClock clock;
  clock.SimulateWaits();
  clock.At(55000, [s] {
    uint32_t n = htonl(100);
    if (write(s, &n, 4) != 4) abort();
  });
  EXPECT_EQ(IpcWaitForIpcEvent(-1), -1);
  EXPECT_NE(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_EQ(clock.ElapsedMs(), IPC_RECON_ATTEMPT_LIMIT * 1000);
  EXPECT_EQ(inst_->IpcHandleTable.count, 0u);
  close(s);
  ErhClear(kSrc, __LINE__);
}

// At most IPC_NEG_PENDING_MAX connections are negotiated at a time: the
// one after them drops the one whose deadline comes first, so that silent
// clients cannot take every handle of the context.
TEST_F(NegotiatingWait, TheConnectionsInNegotiationAreBounded) {
  Listen(IpcAcceptConnectionsPIDefault);
  zt::FakeClock clock;
  std::vector<int> clients;
  for (int i = 0; i <= IPC_NEG_PENDING_MAX; i++) {
    int s = Queued(port_);
    ASSERT_GE(s, 0);
    clients.push_back(s);
    EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
    clock.AdvanceMs(10);  // the first comes first
  }
  EXPECT_EQ(inst_->IpcHandleTable.count, (unsigned)IPC_NEG_PENDING_MAX);
  char c;
  EXPECT_EQ(read(clients[0], &c, 1), 0);  // the first was dropped
  struct pollfd p = {clients[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // the others wait
  for (int s : clients) close(s);
  ErhClear(kSrc, __LINE__);
}

// A flood of silent clients comes as fast as the accept loop takes it (from
// another address than the rest: a connection whose request is not whole
// ranks with the silent ones, and a flood from its own address would push
// it out once 64 of the flood came after it).  While it runs, after its
// 200th accept, a client that sent the first 10 bytes of its request before
// the flood sends the rest, or a client negotiated before it sends a
// message.  Either is served within a few accepts after that: a connection
// in negotiation whose bytes came is stepped before the next accept, and
// after a wake-up that took a new connection the others are served first.
// Both waits; the flood stops after 3000 accepts.
TEST_F(NegotiatingWait, UnderAFloodARequestAndTheTrafficAreServedBeforeTheNextAccept) {
  if (!ipt::SecondLoopbackAddress()) GTEST_SKIP() << "127.0.0.2 cannot be a source address here";
  Listen(IpcAcceptConnectionsPIDefault);
  // The asynchronous wait asks for the name of every client it accepts: on
  // this machine only.
  ipt::StubResolver names;
  const std::string request = ipt::ProtoBody(10, 100, 900, "114", "split", "0 {pid=5;}");
  std::string frame;
  {
    uint32_t n = htonl((uint32_t)request.size());
    frame.assign(reinterpret_cast<const char*>(&n), 4);
    frame += request;
  }
  struct Case {
    const char* name;
    int (*wait)(int);
    bool traffic;  // a message on a negotiated connection, else the rest of a request
  } cases[] = {
      {"the rest of a request, blocking wait", IpcWaitForIpcEvent, false},
      {"the rest of a request, asynchronous wait", IpcWaitForAsyncIpcEvent, false},
      {"a message, blocking wait", IpcWaitForIpcEvent, true},
      {"a message, asynchronous wait", IpcWaitForAsyncIpcEvent, true},
  };
  const int kAt = 200;
  const int kLimit = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int s = Queued(port_);
    ASSERT_GE(s, 0);
    int h = -1;
    std::string rest;
    if (c.traffic) {
      ASSERT_EQ(write(s, frame.data(), frame.size()), (ssize_t)frame.size());
      h = c.wait(5);
      ASSERT_GT(h, 0);
      ASSERT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
      if (c.wait == IpcWaitForAsyncIpcEvent) {
        ASSERT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
      }
      rest = std::string("\0\0\0\x09" "5\0 hello\0", 13);
    } else {
      ASSERT_EQ(write(s, frame.data(), 10), 10);
      ASSERT_EQ(c.wait(0), -1);  // accepted, in negotiation
      rest = frame.substr(10);
    }
    int servedAt = -1;
    bool written = false;
    const ipt::Flood* running = nullptr;
    ipt::Flood flood(port_, {"127.0.0.2"}, "", 32, kLimit, [&] {
      if (running != nullptr && !written && running->Accepts() >= kAt) {
        if (write(s, rest.data(), rest.size()) != (ssize_t)rest.size()) abort();
        written = true;
      }
      return true;
    });
    running = &flood;
    ASSERT_TRUE(flood.ok());
    for (int round = 0; round < 100 && servedAt < 0 && (round == 0 || flood.Accepts() < kLimit); round++) {
      int w = c.wait(1);
      const int event = IpcGetLastIpcEvent();
      if (w > 0 && (c.traffic ? w == h && event != IPC_CONNECT_EVENT : event == IPC_CONNECT_EVENT)) {
        servedAt = flood.Accepts();
        if (!c.traffic) h = w;
      }
      ErhClear(kSrc, __LINE__);
    }
    printf("%s: served at accept %d of the flood\n", c.name, servedAt);
    EXPECT_GE(servedAt, kAt);
    EXPECT_LT(servedAt, kAt + 5);
    if (h > 0) {
      EXPECT_STREQ(IpcLookupEntry(h, "test")->peerProg, "split");
      IpcCloseConnection(h);
    }
    flood.Stop();
    close(s);
    // The flood's connections still queued and in negotiation go.
    for (int i = 0; i < 1000; i++) {
      struct pollfd p[2] = {{inst_->listenSock4, POLLIN, 0}, {inst_->listenSock6, POLLIN, 0}};
      if (poll(p, 2, 0) == 0) break;
      int w = IpcWaitForIpcEvent(0);
      if (w > 0) IpcCloseConnection(w);
    }
    ipt::CloseEveryHandle(inst_);
    ErhClear(kSrc, __LINE__);
  }
}

// A flood of silent clients that comes as fast as the accept loop takes it
// (for 30 s at most) does not hold a wait of a second past its time: it
// ends with its time-out while the flood still runs.  Both waits; real time,
// since the flood is real.
TEST_F(NegotiatingWait, AFloodDoesNotHoldAWaitPastItsTimeOut) {
  Listen(IpcAcceptConnectionsPIDefault);
  for (auto wait : {IpcWaitForIpcEvent, IpcWaitForAsyncIpcEvent}) {
    const time_t begin = time(nullptr);
    bool running = true;
    ipt::Flood flood(port_, {"127.0.0.1"}, "", 32, 1 << 30, [&] { return running = time(nullptr) < begin + 30; });
    ASSERT_TRUE(flood.ok());
    EXPECT_EQ(wait(1), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    const bool stillRunning = running;
    printf("returned after %ld s and %d accepts of the flood\n", (long)(time(nullptr) - begin), flood.Accepts());
    EXPECT_TRUE(stillRunning);
    EXPECT_LT(time(nullptr) - begin, 20);
    flood.Stop();
    for (int i = 0; i < 1000; i++) {
      struct pollfd p[2] = {{inst_->listenSock4, POLLIN, 0}, {inst_->listenSock6, POLLIN, 0}};
      if (poll(p, 2, 0) == 0) break;
      int w = IpcWaitForIpcEvent(0);
      if (w > 0) IpcCloseConnection(w);
    }
    ipt::CloseEveryHandle(inst_);
    ErhClear(kSrc, __LINE__);
  }
}

TEST_F(NegotiatingWait, TheAsynchronousWaitNegotiatesToo) {
  Listen(IpcAcceptConnectionsPIDefault);
  {
    ipt::Peer client(Negotiating());
    int h = IpcWaitForAsyncIpcEventPi(5);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
    EXPECT_TRUE(GuidIsValid(&IpcLookupEntry(h, "test")->guid));
    EXPECT_EQ(Text(h), "5 hello");
    IpcCloseConnection(h);
    EXPECT_EQ(client.Wait(), 0);
  }
  ExpectRefusedBy(IpcWaitForAsyncIpcEvent);
}

TEST(NegotiatingWaitWithoutIpc, FailsWith3004) {
  ErhClear(kSrc, __LINE__);
  EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ErhClear(kSrc, __LINE__);
}

}  // namespace
