// Tests of the event waits: names, the blocking wait's round robin, priority
// list, listen sockets and failures, the passive reconnect time-out, the wait
// on one handle and the validated waits.  Peers are raw loopback sockets of
// the test and connections it makes to the context's listen socket.
#include "ipc/ipcwait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cmn/core/cmntime.h"
#include "cmn/report/erh.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcfsm.h"
#include "ipc/ipcint.h"
#include "ipc/ipcwaittest.h"

namespace {

using ipt::Conn;

static const char kSrc[] = "$Id: /src/lib/ipc/ipcwait_test.cpp#1 $";

class WaitTest : public ipt::IpcFixture {};

// Receives one frame on `h` into a string (the handle's read-ahead first).
std::string Take(int h) {
  char buf[256];
  int n = IpcReceiveDataBase(h, buf, sizeof buf);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Four blocking waits, each message taken: the handles in the order served.
std::vector<int> ServeFour() {
  std::vector<int> served;
  for (int i = 0; i < 4; i++) {
    int h = IpcWaitForIpcEventTCPIP(5);
    served.push_back(h);
    Take(h);
  }
  return served;
}

TEST(EventName, NamesEveryEventAndNumbersTheRest) {
  struct {
    int event;
    const char* name;
  } cases[] = {{IPC_NO_EVENT, "IPC_NO_EVENT"},
               {IPC_READ_EVENT, "IPC_READ_EVENT"},
               {IPC_WRITE_EVENT, "IPC_WRITE_EVENT"},
               {IPC_READ_OK_EVENT, "IPC_READ_OK_EVENT"},
               {IPC_WRITE_OK_EVENT, "IPC_WRITE_OK_EVENT"},
               {IPC_CONNECT_EVENT, "IPC_CONNECT_EVENT"},
               {IPC_CLOSE_EVENT, "IPC_CLOSE_EVENT"},
               {IPC_RECONNECT_EVENT, "IPC_RECONNECT_EVENT"},
               {IPC_ERROR_EVENT, "IPC_ERROR_EVENT"},
               {IPC_TIMEOUT, "IPC_TIMEOUT"},
               {8, "8"},
               {-3, "-3"},
               {123456, "123456"}};
  for (const auto& c : cases) EXPECT_STREQ(IpcEventName(c.event), c.name) << c.event;
}

TEST(WaitTraced, SetEventMarksEntryAndContextAndTraces) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    Conn c;
    ASSERT_NE(c.e, nullptr);
    IpcEntrySetEvent(c.e, IPC_CLOSE_EVENT);
    EXPECT_EQ(c.e->event, IPC_CLOSE_EVENT);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CLOSE_EVENT);
    EXPECT_EQ(IpcPeekInstance()->lastHandle, c.h);
    IpcEntrySetEvent(nullptr, IPC_READ_EVENT);  // nothing
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CLOSE_EVENT);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("[IpcSetEvent] handle:1 event:IPC_CLOSE_EVENT"), std::string::npos) << r.trace;
}

// ---- Blocking wait ------------------------------------------------------------------

TEST_F(WaitTest, NothingToWaitOnTimesOutAtOnceWhateverTheTimeout) {
  for (int timeout : {5, 0, -1}) {
    zt::FakeClock clock;
    zt::SysFaults faults;
    inst_->lastEvent = IPC_NO_EVENT;
    EXPECT_EQ(IpcWaitForIpcEventTCPIP(timeout), -1) << timeout;
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    EXPECT_EQ(faults.Calls(CmnSysId::poll), 0);
    EXPECT_EQ(clock.ElapsedMs(), 0);
    EXPECT_EQ(ErhGetError(), 0);
  }
}

TEST_F(WaitTest, QuietHandlesTimeOut) {
  Conn a;
  ASSERT_NE(a.e, nullptr);
  ipt::ShortPolls polls;
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(2), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_EQ(polls.Asked(), 2000);
  EXPECT_EQ(inst_->fairToggle, 0);  // nothing found: no flip
}

TEST_F(WaitTest, TwoReadyHandlesAreServedAlternately) {
  Conn a, b;
  ASSERT_NE(a.e, nullptr);
  ASSERT_NE(b.e, nullptr);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(ipt::WriteFrame(a.peer, "a"));
    ASSERT_TRUE(ipt::WriteFrame(b.peer, "b"));
  }
  std::vector<int> served;
  std::string bodies;
  for (int i = 0; i < 4; i++) {
    int h = IpcWaitForIpcEventTCPIP(5);
    served.push_back(h);
    EXPECT_EQ(IpcGetEvent(h), IPC_READ_EVENT);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_READ_EVENT);
    EXPECT_EQ(IpcGetLastIncomingHandle(), h);
    bodies += Take(h);
  }
  EXPECT_EQ(served, (std::vector<int>{a.h, b.h, a.h, b.h}));
  EXPECT_EQ(bodies, "abab");
}

TEST_F(WaitTest, PriorityHandleFirstOnEverySecondWakeUp) {
  Conn a, b, c;
  ASSERT_NE(c.e, nullptr);
  for (Conn* k : {&a, &b, &c}) {
    ASSERT_TRUE(ipt::WriteFrame(k->peer, "1"));
    ASSERT_TRUE(ipt::WriteFrame(k->peer, "2"));
  }
  ASSERT_EQ(IpcSetHandlePriority(c.h, 1), 0);
  std::vector<int> served = ServeFour();
  // c first (toggle 0), then the round robin after c, c again, the round
  // robin after c again.
  EXPECT_EQ(served, (std::vector<int>{c.h, a.h, c.h, a.h}));
}

// The round robin goes by the table's order, which is not the order of the
// numbers once a freed number is given out again (at the end of the table).
TEST_F(WaitTest, RoundRobinFollowsTableOrderAcrossAReusedNumber) {
  Conn a;
  auto x = std::make_unique<Conn>();
  Conn b, c;
  ASSERT_NE(c.e, nullptr);
  const int freed = x->h;
  ASSERT_EQ(IpcCloseConnection(freed), 0);
  x.reset();
  Conn d;
  ASSERT_NE(d.e, nullptr);
  ASSERT_EQ(d.h, freed);  // a number below b's and c's, served after them
  for (Conn* k : {&a, &b, &c, &d}) ASSERT_TRUE(ipt::WriteFrame(k->peer, "1"));
  inst_->lastIncoming = a.h;
  std::vector<int> served;
  for (int i = 0; i < 4; i++) {
    int h = IpcWaitForIpcEventTCPIP(5);
    served.push_back(h);
    EXPECT_EQ(Take(h), "1");
  }
  EXPECT_EQ(served, (std::vector<int>{b.h, c.h, d.h, a.h}));
  // A last handle that names no entry any more: from the head of the table.
  for (Conn* k : {&a, &b}) ASSERT_TRUE(ipt::WriteFrame(k->peer, "2"));
  inst_->lastIncoming = 99;
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), a.h);
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), b.h);
}

// A table larger than the lists the waits keep at hand (64 handles) is
// walked whole, in the round-robin order, by both waits: round the end of
// the table, and to the last handle that room holds or the first past it
// when that one alone has a frame (the move to the larger list keeps both).
TEST_F(WaitTest, RoundRobinOverALargeTable) {
  struct Case {
    const char* what;
    int last;                 // the last handle served, by place in the table; -1: none
    std::vector<int> ready;   // the places of the handles with a frame
    std::vector<int> served;  // the places in the order the waits serve them
  } cases[] = {
      {"round the end of the table", 1, {1, 68}, {68, 1}},
      {"the 64th alone", -1, {63}, {63}},
      {"the 65th alone", -1, {64}, {64}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 70; i++) {
      conns.push_back(std::make_unique<Conn>());
      ASSERT_NE(conns.back()->e, nullptr) << i;
    }
    const int last = k.last >= 0 ? conns[k.last]->h : 0;
    for (int i : k.ready) ASSERT_TRUE(ipt::WriteFrame(conns[i]->peer, "1"));
    inst_->lastIncoming = last;
    for (int i : k.served) {
      EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), conns[i]->h);
      EXPECT_EQ(Take(conns[i]->h), "1");
    }
    // The asynchronous wait runs the receive of the one after the last served.
    for (int i : k.ready) {
      ASSERT_EQ(IpcReceiveAsync(conns[i]->h, nullptr, 0), 0);
      ASSERT_TRUE(ipt::WriteFrame(conns[i]->peer, "2"));
    }
    inst_->lastIncoming = last;
    const int first = conns[k.served.front()]->h;
    EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(5), first);
    EXPECT_EQ(IpcGetEvent(first), IPC_READ_OK_EVENT);
    for (const auto& c : conns) IpcCloseConnection(c->h);
  }
}

// The priority list is examined in the order the handles were put on it.
TEST_F(WaitTest, PriorityListInTheOrderItWasMade) {
  Conn a, b, c;
  ASSERT_NE(c.e, nullptr);
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "1"));
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "2"));
  ASSERT_TRUE(ipt::WriteFrame(b.peer, "1"));
  ASSERT_TRUE(ipt::WriteFrame(c.peer, "1"));
  ASSERT_EQ(IpcSetHandlePriority(c.h, 1), 0);
  ASSERT_EQ(IpcSetHandlePriority(b.h, 1), 0);
  std::vector<int> served = ServeFour();
  // c (first on the list), the round robin after c, b (c has nothing left),
  // the round robin after b.
  EXPECT_EQ(served, (std::vector<int>{c.h, a.h, b.h, a.h}));
}

TEST_F(WaitTest, ToggleFlipsOnlyOnWakeUpsThatFoundSomething) {
  Conn a, b;
  ASSERT_NE(b.e, nullptr);
  ASSERT_EQ(IpcSetHandlePriority(b.h, 1), 0);
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), -1);  // a time-out
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), -1);
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "a"));
  ASSERT_TRUE(ipt::WriteFrame(b.peer, "b"));
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), b.h);  // the priority list comes first
  EXPECT_EQ(Take(b.h), "b");
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), a.h);
}

TEST_F(WaitTest, ExcludedHandlesAreSkipped) {
  struct {
    uint32_t entryFlags;
    uint8_t reconFlags;
  } cases[] = {{IPC_EFLAG_NOWAIT, 0}, {0, IPC_RECON_ERROR}, {0, IPC_RECON_ENABLED | IPC_RECON_ERROR}};
  for (const auto& k : cases) {
    Conn a;
    ASSERT_NE(a.e, nullptr);
    ASSERT_TRUE(ipt::WriteFrame(a.peer, "a"));
    a.e->entryFlags = k.entryFlags;
    a.e->reconFlags = k.reconFlags;
    EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    a.e->entryFlags = 0;
    a.e->reconFlags = 0;
    EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), a.h);
    IpcCloseConnection(a.h);
  }
}

TEST_F(WaitTest, ReadAheadIsReadyWithoutWaiting) {
  Conn a, b;
  ASSERT_NE(b.e, nullptr);
  ASSERT_EQ(IpcPeekDataPush(b.h, "held", 4), 0);
  ipt::ShortPolls polls;
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(-1), b.h);
  EXPECT_EQ(polls.Asked(), 0);
  EXPECT_EQ(IpcGetEvent(b.h), IPC_READ_EVENT);
  EXPECT_EQ(Take(b.h), "held");
}

TEST_F(WaitTest, NewConnectionIsAcceptedUnlessAcceptIsPaused) {
  int port = ipt::ListenOnLoopback(inst_);
  ASSERT_GT(port, 0);
  int client = ipt::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(IpcPauseAccept(1), 0);
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  ASSERT_EQ(IpcPauseAccept(0), 0);
  int h = IpcWaitForIpcEventTCPIP(5);
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcGetEvent(h), IPC_CONNECT_EVENT);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
  EXPECT_STREQ(IpcGetConnectionIP(h), "127.0.0.1");
  ASSERT_TRUE(ipt::WriteFrame(client, "hello"));
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), h);
  EXPECT_EQ(Take(h), "hello");
  close(client);
}

TEST_F(WaitTest, PriorityListComesBeforeNewConnections) {
  int port = ipt::ListenOnLoopback(inst_);
  ASSERT_GT(port, 0);
  Conn a;
  ASSERT_NE(a.e, nullptr);
  ASSERT_EQ(IpcSetHandlePriority(a.h, 1), 0);
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "a"));
  int client = ipt::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), a.h);  // toggle 0: priority list
  int h = IpcWaitForIpcEventTCPIP(5);          // toggle 1: the new connection before a
  EXPECT_NE(h, a.h);
  EXPECT_EQ(IpcGetEvent(h), IPC_CONNECT_EVENT);
  close(client);
}

TEST_F(WaitTest, FailedAcceptAfterWakeUpFindsNothing) {
  int port = ipt::ListenOnLoopback(inst_);
  ASSERT_GT(port, 0);
  int client = ipt::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::accept, ECONNABORTED);
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), -1);
  // The failed accept's mark stands (the first mark wins); the wait itself
  // ends as a wake-up that found nothing.
  EXPECT_EQ(ErhGetError(), IPC_ERR_ACCEPT);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
  EXPECT_EQ(inst_->lastHandle, -1);
  close(client);
}

// Accepts that keep failing (no descriptors left) while a connection waits:
// the asynchronous wait stops watching the listen sockets for the rest of
// the call, serves the other handles and ends at its time-out instead of
// spinning on the listen socket that stays readable.
TEST_F(WaitTest, AsyncWaitDoesNotSpinWhileAcceptsFail) {
  int port = ipt::ListenOnLoopback(inst_);
  ASSERT_GT(port, 0);
  int client = ipt::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  Conn a;
  ASSERT_NE(a.e, nullptr);
  ASSERT_EQ(IpcReceiveAsync(a.h, nullptr, 0), 0);
  zt::FakeClock clock;
  clock.SimulateWaits(50);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::accept, EMFILE, 1, 20000);
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(2), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_LE(faults.Calls(CmnSysId::accept), 2);
  // A frame on another handle is served while the accepts fail.
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "data"));
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(2), a.h);
  EXPECT_EQ(IpcGetEvent(a.h), IPC_READ_OK_EVENT);
  EXPECT_LE(faults.Calls(CmnSysId::accept), 4);
  close(client);
}

// A cache callback run by the asynchronous wait closes a handle that comes
// later in the walk: the walk passes over it instead of using the freed
// entry.
namespace closing {
int victim = -1;
std::vector<int> sent;
int Put(int, void*, int) { return 0; }
void* GetNext(int, int* length) {
  *length = 0;
  return nullptr;
}
void Sent(int handle) {
  sent.push_back(handle);
  if (victim > 0) {
    EXPECT_EQ(IpcCloseConnection(victim), 0);
    victim = -1;
  }
}
const IpcCacheOps kOps = {Put, GetNext, Sent, nullptr};
}  // namespace closing

TEST_F(WaitTest, AsyncWalkPassesOverAHandleClosedByACallback) {
  static const char kBody[] = "x";
  Conn a, b, c;
  ASSERT_NE(c.e, nullptr);
  for (Conn* k : {&a, &b, &c}) {
    IpcSetCache(k->h, nullptr, &closing::kOps);
    ASSERT_EQ(IpcSendAsync(k->h, kBody, 1), 0);
  }
  closing::sent.clear();
  closing::victim = c.h;
  inst_->lastIncoming = 0;
  zt::FakeClock clock;
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(0), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_EQ(closing::sent, (std::vector<int>{a.h, b.h}));
  EXPECT_EQ(IpcIsValidHandle(c.h), 0);
  for (Conn* k : {&a, &b}) {
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(k->peer, &body));
    EXPECT_EQ(body, "x");
  }
}

TEST_F(WaitTest, FailedPollMarks3015) {
  Conn a;
  ASSERT_NE(a.e, nullptr);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::poll, ENOMEM);
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(5), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_POLL);
  EXPECT_EQ(ErhGetSysErrno(), ENOMEM);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
}

TEST_F(WaitTest, PassiveHandleReportedOnlyByAWaitWithDeadline) {
  zt::FakeClock clock;
  const int now = CmnTime();
  struct {
    int timeout;
    int errorAge;  // seconds since the reconnect error
    bool reported;
  } cases[] = {
      {5, 20, true},      // deadline 25 s after the error, time-out 10
      {0, 11, true},      // 11 > 10
      {0, 10, false},     // exactly the time-out: not yet
      {5, 5, false},      // deadline 10 s after the error
      {-1, 1000, false},  // no deadline: never
  };
  for (const auto& c : cases) {
    Conn a;
    ASSERT_NE(a.e, nullptr);
    a.e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR;
    a.e->reconTimeout = 10;
    a.e->reconErrorTime = now - c.errorAge;
    ipt::ShortPolls polls;
    int h = IpcWaitForIpcEventTCPIP(c.timeout);
    if (c.reported) {
      EXPECT_EQ(h, a.h) << c.timeout << " " << c.errorAge;
      EXPECT_EQ(IpcGetEvent(a.h), IPC_ERROR_EVENT);
      EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
    } else {
      EXPECT_EQ(h, -1) << c.timeout << " " << c.errorAge;
      EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    }
    IpcCloseConnection(a.h);
  }
  // Only passive handles whose error is pending are reported.
  Conn b;
  ASSERT_NE(b.e, nullptr);
  b.e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_ERROR;
  b.e->reconTimeout = 10;
  b.e->reconErrorTime = now - 100;
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), -1);
}

TEST_F(WaitTest, NoInstanceFails) {
  IpcTerminate();
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ErhClear(kSrc, __LINE__);
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ASSERT_EQ(IpcInit(0), 0);
}

// ---- Decrypted input held by a TLS connection ------------------------------------

// A TLS connection that holds decrypted bytes which poll cannot see: the
// bound SSL_pending answers for the fake session, reads stay plain (no
// SSL_read bound), and poll finds nothing ready.
class TlsHeldTest : public WaitTest {
 protected:
  void SetUp() override {
    WaitTest::SetUp();
    c_ = std::make_unique<Conn>();
    ASSERT_NE(c_->e, nullptr);
    IpcGetGlobal()->tls.api.SSL_pending = [](const ssl_st*) { return 5; };
    guard_ = std::make_unique<zt::SysTableGuard>();
    cmnSys.poll = [](struct pollfd*, nfds_t, int) { return 0; };
  }
  void TearDown() override {
    guard_.reset();
    IpcGetGlobal()->tls.api.SSL_pending = nullptr;
    if (c_ != nullptr && c_->e != nullptr) c_->e->ssl = nullptr;
    c_.reset();
    WaitTest::TearDown();
  }
  ssl_st* Session() { return reinterpret_cast<ssl_st*>(&session_); }
  std::unique_ptr<zt::SysTableGuard> guard_;
  std::unique_ptr<Conn> c_;
  char session_ = 0;
};

TEST_F(TlsHeldTest, BlockingWaitTakesHeldInputOfReconnectHandles) {
  IpcEntry* e = c_->e;
  e->ssl = Session();
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(0), -1);  // without reconnect the held input is not asked for
  EXPECT_EQ(e->tlsPending, 0);
  // The held input is a frame, which the reconnect read-ahead takes in
  // (without an acknowledgement: 0x10).
  static const char kHeld[] = {0, 0, 0, 2, 'x', 0};
  static size_t taken = 0;
  taken = 0;
  IpcGetGlobal()->tls.api.SSL_read = [](ssl_st*, void* buf, int n) {
    size_t give = std::min(sizeof kHeld - taken, (size_t)n);
    memcpy(buf, kHeld + taken, give);
    taken += give;
    if (give == 0) errno = EAGAIN;
    return give > 0 ? (int)give : -1;
  };
  e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_NOACK;
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(-1), e->handle);
  EXPECT_EQ(e->tlsPending, 1);
  EXPECT_EQ(IpcGetEvent(e->handle), IPC_READ_EVENT);
  EXPECT_EQ(e->peekSize, 2);
  EXPECT_EQ(e->nrecv, 1);
  IpcGetGlobal()->tls.api.SSL_read = nullptr;
  e->reconFlags = 0;
}

TEST_F(TlsHeldTest, AsyncWaitRunsTheReceiveOfAHandleWithHeldInput) {
  IpcEntry* e = c_->e;
  char buf[16];
  ASSERT_EQ(IpcReceiveAsync(e->handle, buf, sizeof buf), 0);
  ASSERT_TRUE(ipt::WriteFrame(c_->peer, "held"));
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(0), -1);  // plain: poll saw nothing
  e->ssl = Session();
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(-1), e->handle);
  EXPECT_EQ(IpcGetEvent(e->handle), IPC_READ_OK_EVENT);
  EXPECT_EQ(std::string(buf, 4), "held");
}

// ---- Wait on one handle -------------------------------------------------------------

TEST_F(WaitTest, OnHandleReportsMessageWritabilityAndTimeOut) {
  Conn a;
  ASSERT_NE(a.e, nullptr);
  {
    ipt::ShortPolls polls;
    EXPECT_EQ(IpcWaitForReadOnHandle(a.h, 1), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    EXPECT_EQ(polls.Asked(), 1000);
  }
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(a.h, 5, IPW_POLL_WRITE), 0);
  EXPECT_EQ(IpcGetEvent(a.h), IPC_WRITE_EVENT);
  EXPECT_EQ(IpcGetLastIncomingHandle(), a.h);
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "x"));
  EXPECT_EQ(IpcWaitForReadOnHandle(a.h, 5), a.h);
  EXPECT_EQ(IpcGetEvent(a.h), IPC_READ_EVENT);
  // Both asked for: writable wins.
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(a.h, 5, IPW_POLL_READ | IPW_POLL_WRITE), 0);
  // The peer's close counts as a message: the receive meets it.
  EXPECT_EQ(Take(a.h), "x");
  a.ClosePeer();
  EXPECT_EQ(IpcWaitForReadOnHandle(a.h, 5), a.h);
  EXPECT_EQ(IpcReceiveDataBase(a.h, nullptr, 0), 0);
}

TEST_F(WaitTest, OnHandleReadAheadAnswersOnlyAWaitForReading) {
  Conn a;
  ASSERT_NE(a.e, nullptr);
  ASSERT_EQ(IpcPeekDataPush(a.h, "held", 4), 0);
  zt::SysFaults faults;
  EXPECT_EQ(IpcWaitForReadOnHandle(a.h, -1), a.h);
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 0);
  EXPECT_EQ(IpcGetEvent(a.h), IPC_READ_EVENT);
  // A wait for room to write polls and finds the handle writable.
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(a.h, 5, IPW_POLL_WRITE), 0);
  EXPECT_EQ(IpcGetEvent(a.h), IPC_WRITE_EVENT);
}

TEST_F(WaitTest, OnHandleWithoutDescriptorTimesOutAtOnce) {
  IpcEntry* e = IpcEntryCreate(inst_);
  ASSERT_NE(e, nullptr);
  e->type = IPC_TYPE_SHM;
  zt::FakeClock clock;
  zt::SysFaults faults;
  EXPECT_EQ(IpcWaitForReadOnHandle(e->handle, -1), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 0);
  Conn a;
  ASSERT_NE(a.e, nullptr);
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(a.h, -1, 0), -1);  // no interest
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 0);
  EXPECT_EQ(clock.ElapsedMs(), 0);
}

TEST_F(WaitTest, OnHandleFailures) {
  EXPECT_EQ(IpcWaitForReadOnHandle(77, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  ErhClear(kSrc, __LINE__);

  Conn a;
  ASSERT_NE(a.e, nullptr);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::poll, EINVAL);
    EXPECT_EQ(IpcWaitForReadOnHandle(a.h, 5), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_POLL);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
  }
  ErhClear(kSrc, __LINE__);
  // Readable, but left out of waits: the wake-up finds nothing.
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "x"));
  a.e->entryFlags |= IPC_EFLAG_NOWAIT;
  EXPECT_EQ(IpcWaitForReadOnHandle(a.h, 5), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTHING);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
  EXPECT_EQ(inst_->lastHandle, -1);
}

TEST_F(WaitTest, IsSignalledChecks) {
  Conn a;
  ASSERT_NE(a.e, nullptr);
  IpcPollSet set = {nullptr, 0};
  EXPECT_EQ(IpcEntryIsSignalled(inst_, nullptr, &set), 0);
  EXPECT_EQ(IpcEntryIsSignalled(inst_, a.e, &set), 0);  // not registered in the set
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "x"));
  a.e->pollReadFd = {a.e->readSock, 0};
  ipw_poll_add(&set, &a.e->pollReadFd, IPW_POLL_READ);
  ASSERT_EQ(IpcSelect(&set, 5000), 1);
  IpcInstance other = {};
  EXPECT_EQ(IpcEntryIsSignalled(&other, a.e, &set), 0);  // another context's entry
  EXPECT_EQ(IpcEntryIsSignalled(inst_, a.e, &set), 1);
  EXPECT_EQ(inst_->lastIncoming, a.h);
  EXPECT_EQ(a.e->event, IPC_READ_EVENT);
  a.e->type = IPC_TYPE_SHM;
  EXPECT_EQ(IpcEntryIsSignalled(inst_, a.e, &set), 0);
  a.e->type = IPC_TYPE_TCP;
}

// ---- A mode switched behind the handle -----------------------------------------------

// The mode of a socket belongs to its open file description, which another
// holder may share (a process that inherited it, a dup) and make blocking
// without the handle learning of it.  A wait with a time-out still ends at
// its deadline: the reads of the reconnect read-ahead and of the receive
// machine do not wait for the rest of half a frame, and the send machine
// does not wait for room a peer that does not read never makes.  The rest
// of the frame, once it comes, completes it.
TEST_F(WaitTest, AModeSwitchedByAnotherHolderDoesNotHoldAWaitPastItsTimeOut) {
  enum Kind { kBlockingWait, kOnHandle, kAsyncReceive, kAsyncSend, kFlush };
  static const char* const kNames[] = {"the blocking wait's read-ahead", "the one-handle wait's read-ahead",
                                       "the asynchronous wait's receive", "the asynchronous wait's send",
                                       "the flush"};
  static const char kHalf[] = {0, 0, 0, 8, 'a', 'b', 'c'};
  const std::string big(1 << 20, 's');
  for (Kind kind : {kBlockingWait, kOnHandle, kAsyncReceive, kAsyncSend, kFlush}) {
    SCOPED_TRACE(kNames[kind]);
    const bool sends = kind == kAsyncSend || kind == kFlush;
    Conn a(sends);
    ASSERT_NE(a.e, nullptr);
    IpcEntry* e = a.e;
    const int other = dup(e->readSock);
    ASSERT_GE(other, 0);
    char buf[16] = {};
    if (kind == kAsyncReceive) {
      ASSERT_EQ(IpcReceiveAsync(a.h, buf, sizeof buf), 0);
    } else if (sends) {
      ASSERT_EQ(IpcSendAsync(a.h, big.data(), (int)big.size()), 0);
    } else {
      e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK;
    }
    IpcEntrySetMode(e, 1);  // what every run of a machine does first
    ipt::SwitchMode(other, false);
    if (!sends) {
      ASSERT_TRUE(ipt::WriteAll(a.peer, kHalf, sizeof kHalf));
    }
    int rc = 0;
    {
      ipt::ShortPolls polls;
      ipt::WaitingCalls waits;
      switch (kind) {
        case kBlockingWait:
          rc = IpcWaitForIpcEventTCPIP(1);
          break;
        case kOnHandle:
          rc = IpcWaitForReadOnHandle(a.h, 1);
          break;
        case kAsyncReceive:
        case kAsyncSend:
          rc = IpcWaitForAsyncIpcEventTCPIP(1);
          break;
        case kFlush:
          rc = IpcFlushAsyncHandle(a.h, 1);
          break;
      }
      EXPECT_EQ(waits.Count(), 0) << "a read or write that waits past the deadline";
    }
    if (kind == kFlush) {
      EXPECT_EQ(rc, 0) << "the flush did not time out";
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    }
    EXPECT_EQ(e->reconFlags & IPC_RECON_ERROR, 0);
    if (!sends) {
      // The description still blocks; the rest of the frame comes.
      ASSERT_TRUE(ipt::WriteAll(a.peer, "defgh", 5));
      if (kind == kAsyncReceive) {
        EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(5), a.h);
        EXPECT_EQ(IpcGetEvent(a.h), IPC_READ_OK_EVENT);
        EXPECT_EQ(std::string(buf, 8), "abcdefgh");
      } else {
        EXPECT_EQ(kind == kBlockingWait ? IpcWaitForIpcEventTCPIP(5) : IpcWaitForReadOnHandle(a.h, 5), a.h);
        EXPECT_EQ(e->peekSize, 8);
        EXPECT_EQ(Take(a.h), "abcdefgh");
      }
    }
    ErhClear(kSrc, __LINE__);
    e->reconFlags = 0;
    a.ClosePeer();
    close(other);
    IpcCloseConnection(a.h);
  }
}

// ---- Validated waits ----------------------------------------------------------------

TEST(WaitTraced, ValidatedWaitDropsSilentConnectionAndKeepsCallersError) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    IpcInstance* inst = IpcPeekInstance();
    int port = ipt::ListenOnLoopback(inst);
    ASSERT_GT(port, 0);
    int probe = ipt::ConnectLoopback(port);
    ASSERT_GE(probe, 0);
    close(probe);
    ErhMark(1234, 5, "caller", ERH_SEV_MINOR, kSrc, __LINE__);
    EXPECT_EQ(IpcWaitForIpcEventValidated(0), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    EXPECT_EQ(ErhGetError(), 1234);
    EXPECT_EQ(ErhGetSysErrno(), 5);
    EXPECT_EQ(inst->IpcHandleTable.count, 0);  // the probe's handle is gone
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.debugLog.find("[IpcValidateConnection] New connection closed without send - possible portscan "
                            "probe from IP: 127.0.0.1 to "),
            std::string::npos)
      << r.debugLog;
}

TEST_F(WaitTest, ValidatedWaitPassesOtherEventsAndKeepsCallersError) {
  Conn a;
  ASSERT_NE(a.e, nullptr);
  ASSERT_TRUE(ipt::WriteFrame(a.peer, "x"));
  ErhMark(1234, 0, "caller", ERH_SEV_MINOR, kSrc, __LINE__);
  EXPECT_EQ(IpcWaitForIpcEventValidated(5), a.h);
  EXPECT_EQ(ErhGetError(), 1234);
  ErhClear(kSrc, __LINE__);
  // A failing wait's own error stands.
  ErhMark(1234, 0, "caller", ERH_SEV_MINOR, kSrc, __LINE__);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::poll, ENOMEM);
    EXPECT_EQ(IpcWaitForIpcEventValidated(5), -1);
  }
  EXPECT_EQ(ErhGetError(), IPC_ERR_POLL);
  EXPECT_EQ(IpcValidateConnection(0, nullptr), -1);
}

TEST_F(WaitTest, ValidatedWaitsGoOnToTheNextConnection) {
  // The asynchronous wait does not pause accepting: with accept paused it
  // still takes the connections.
  struct {
    IpcWaitFn wait;
    int timeout;
    int paused;
  } cases[] = {{IpcWaitForIpcEventValidated, -1, 0}, {IpcWaitForAsyncIpcEventValidated, 5, 1}};
  for (const auto& k : cases) {
    int port = ipt::ListenOnLoopback(inst_);
    ASSERT_GT(port, 0);
    int probe = ipt::ConnectLoopback(port);
    ASSERT_GE(probe, 0);
    close(probe);
    int client = ipt::ConnectLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(ipt::WriteFrame(client, "real"));
    IpcPauseAccept(k.paused);
    ErhMark(1234, 0, "caller", ERH_SEV_MINOR, kSrc, __LINE__);
    int h = k.wait(k.timeout);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IpcGetEvent(h), IPC_CONNECT_EVENT);
    EXPECT_EQ(ErhGetError(), 1234);
    EXPECT_EQ(inst_->IpcHandleTable.count, 1);  // the probe's handle is gone
    EXPECT_EQ(Take(h), "real");
    close(client);
    IpcCloseConnection(h);
    IpcCloseListenSockets(inst_);
    IpcPauseAccept(0);
    ErhClear(kSrc, __LINE__);
  }
}

}  // namespace
