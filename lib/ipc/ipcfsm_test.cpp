// Tests of the asynchronous machines, the wait that drives them, the cached
// send and the flush.  Both ends of a loopback connection are handles of the
// test's context where a wait drives both machines; forked readers play the
// peer where the peer must go on by itself.
#include "ipc/ipcfsm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cmn/core/cmndefine.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/report/erh.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcint.h"
#include "ipc/ipcwaittest.h"
#include "testsupport.h"

namespace {

using ipt::Conn;

static const char kSrc[] = "$Id: /src/lib/ipc/ipcfsm_test.cpp#1 $";

class FsmTest : public ipt::IpcFixture {
 protected:
  void TearDown() override {
    IpcGetGlobal()->noSendRecvLoop = 0;
    cmnDefine_ORACLE_SIGNALS = 0;
    IpcFixture::TearDown();
  }
  // The peer end of `c` made a handle of the context too.
  IpcEntry* Adopt(Conn* c) {
    IpcEntry* e = IpcEntryCreate(inst_);
    if (e == nullptr) return nullptr;
    e->type = IPC_TYPE_TCP;
    e->readSock = e->writeSock = c->peer;
    c->peer = -1;  // closed with the handle now
    return e;
  }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
  return s;
}

// ---- Send machine -------------------------------------------------------------------

TEST_F(FsmTest, ShortFrameLeavesInOneStep) {
  Conn c;
  ASSERT_NE(c.e, nullptr);
  ASSERT_EQ(IpcSendAsync(c.h, "abc", 3), 0);
  EXPECT_EQ(IpcSendAsyncCallBack(c.e), c.h);
  EXPECT_EQ(c.e->event, IPC_WRITE_OK_EVENT);
  EXPECT_EQ(c.e->sendState, 0);
  EXPECT_EQ(IpcGetSendPacketSize(c.h), 7);
  EXPECT_EQ(ipt::NonBlocking(c.e->readSock), 1);
  EXPECT_NE(c.e->status & IPC_STATUS_NODELAY, 0);
  std::string body;
  ASSERT_TRUE(ipt::ReadFrame(c.peer, &body));
  EXPECT_EQ(body, "abc");
}

TEST_F(FsmTest, LongFrameGivesWayAfterEachStepOnlyWhenAsked) {
  const std::string data = Pattern(5000);
  struct {
    int noLoop;
    bool tls;
    int steps;
  } cases[] = {{0, false, 1}, {1, false, 2}, {1, true, 1}};
  for (const auto& k : cases) {
    Conn c;
    ASSERT_NE(c.e, nullptr);
    IpcGetGlobal()->noSendRecvLoop = k.noLoop;
    static char fakeSession;
    if (k.tls) c.e->ssl = reinterpret_cast<ssl_st*>(&fakeSession);  // only tested for NULL here
    ASSERT_EQ(IpcSendAsync(c.h, data.data(), (int)data.size()), 0);
    int steps = 0, r;
    do {
      r = IpcSendAsyncCallBack(c.e);
      steps++;
      if (r == -2) {
        EXPECT_EQ(c.e->sendState, 2);  // the length word is out
      }
    } while (r == -2 && steps < 10);
    c.e->ssl = nullptr;
    EXPECT_EQ(r, c.h);
    EXPECT_EQ(steps, k.steps) << k.noLoop << " " << k.tls;
    EXPECT_EQ(c.e->event, IPC_WRITE_OK_EVENT);
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(c.peer, &body));
    EXPECT_EQ(body, data);
  }
}

// A fault of a machine run: the plan, cmnDefine_ORACLE_SIGNALS, and the
// result (1: the handle, or -2), event and mark expected.
struct FaultCase {
  const char* what;
  std::function<void(zt::SysFaults&)> plan;
  int oracle;
  int result;
  int event;
  int code;
};

// Runs `machine` once on `e` under the case's faults and checks what it did.
void RunFaulted(const FaultCase& k, IpcEntry* e, int (*machine)(IpcEntry*)) {
  cmnDefine_ORACLE_SIGNALS = k.oracle;
  int r;
  {
    zt::SysFaults faults;
    k.plan(faults);
    r = machine(e);
  }
  EXPECT_EQ(r, k.result == 1 ? e->handle : -2) << k.what;
  EXPECT_EQ(e->event, k.event) << k.what;
  EXPECT_EQ(ErhGetError(), k.code) << k.what;
  if (k.code != 0) {
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL) << k.what;
  }
}

TEST_F(FsmTest, SendFailures) {
  std::vector<FaultCase> cases = {
      {"EIO", [](zt::SysFaults& f) { f.Fail(CmnSysId::send, EIO); }, 0, 1, IPC_ERROR_EVENT, IPC_ERR_SEND},
      {"nothing written", [](zt::SysFaults& f) { f.Short(CmnSysId::send, 0); }, 0, 1, IPC_CLOSE_EVENT, IPC_ERR_SEND},
      {"peer gone", [](zt::SysFaults&) {}, 0, 1, IPC_CLOSE_EVENT, IPC_ERR_SEND},
      {"EINTR", [](zt::SysFaults& f) { f.Interrupt(CmnSysId::send); }, 0, 1, IPC_ERROR_EVENT, IPC_ERR_SEND},
      {"EINTR repeated", [](zt::SysFaults& f) { f.Interrupt(CmnSysId::send); }, 1, 1, IPC_WRITE_OK_EVENT, 0},
      {"would block", [](zt::SysFaults& f) { f.Fail(CmnSysId::send, EAGAIN); }, 0, -2, IPC_NO_EVENT, 0},
  };
  for (const auto& k : cases) {
    // A stream socket pair: a write after the peer's close fails at once.
    int peer = -1;
    IpcEntry* e = ipt::TcpPairEntry(&peer);
    ASSERT_NE(e, nullptr);
    e->status |= IPC_STATUS_NODELAY;  // no TCP_NODELAY on a socket pair (its failure would be logged)
    const bool gone = strcmp(k.what, "peer gone") == 0;
    if (gone) close(peer);
    ASSERT_EQ(IpcSendAsync(e->handle, "hello", 5), 0);
    uint64_t blocked = inst_->send.nblocked;
    RunFaulted(k, e, IpcSendAsyncCallBack);
    if (k.result == -2) {
      EXPECT_EQ(inst_->send.nblocked, blocked + 1) << k.what;
      EXPECT_EQ(e->sendState, 2) << k.what;  // still armed
    } else {
      EXPECT_EQ(e->sendState, 0) << k.what;
    }
    ErhClear(kSrc, __LINE__);
    IpcCloseConnection(e->handle);
    if (!gone) close(peer);
  }
}

TEST_F(FsmTest, SendMachineInvalidState) {
  Conn c;
  ASSERT_NE(c.e, nullptr);
  c.e->sendState = 7;
  EXPECT_EQ(IpcSendAsyncCallBack(c.e), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SENDSTATE);
  ErhClear(kSrc, __LINE__);
  EXPECT_EQ(IpcSendAsyncCallBack(nullptr), -1);
  c.e->sendState = 0;
}

// ---- Receive machine ----------------------------------------------------------------

TEST_F(FsmTest, ReceiveIntoBufferAndIntoStrMsg) {
  Conn c;
  ASSERT_NE(c.e, nullptr);
  char buf[16] = {};
  ASSERT_EQ(IpcReceiveAsync(c.h, buf, sizeof buf), 0);
  ASSERT_TRUE(ipt::WriteFrame(c.peer, "frame"));
  EXPECT_EQ(IpcReceiveAsyncCallBack(c.e), c.h);
  EXPECT_EQ(c.e->event, IPC_READ_OK_EVENT);
  EXPECT_EQ(std::string(buf, 5), "frame");
  EXPECT_EQ(c.e->recvLength, 5);
  EXPECT_EQ(IpcGetReceivePacketSize(c.h), 9);
  EXPECT_EQ(c.e->recvState, 0);
  EXPECT_EQ(c.e->recvRoom, 0);  // idle: not watched any more
  EXPECT_EQ(ipt::NonBlocking(c.e->readSock), 1);

  ASSERT_EQ(IpcNewStrMsgs(c.h), 0);
  c.e->reconFlags = IPC_RECON_ENABLED;
  ASSERT_EQ(IpcReceiveAsync(c.h, nullptr, 0), 0);
  ASSERT_TRUE(ipt::WriteFrame(c.peer, std::string("1\0two\0", 6)));
  EXPECT_EQ(IpcReceiveAsyncCallBack(c.e), c.h);
  EXPECT_EQ(c.e->event, IPC_READ_OK_EVENT);
  EXPECT_STREQ(StrMsgTextL(c.e->recvMsg), "1");
  EXPECT_STREQ(StrMsgTextL(c.e->recvMsg) + 2, "two");
  EXPECT_NE(c.e->recvMsg->flags & STRMSG_LARGE, 0u);
  c.e->reconFlags = 0;

  // A frame of length 0 is complete with its length word.
  ASSERT_EQ(IpcReceiveAsync(c.h, buf, sizeof buf), 0);
  ASSERT_TRUE(ipt::WriteFrame(c.peer, ""));
  EXPECT_EQ(IpcReceiveAsyncCallBack(c.e), c.h);
  EXPECT_EQ(c.e->event, IPC_READ_OK_EVENT);
  EXPECT_EQ(c.e->recvLength, 0);
}

TEST_F(FsmTest, ReceiveGivesWayAfterEachStepOnlyWhenAsked) {
  const std::string data = Pattern(3000);
  for (int noLoop : {0, 1}) {
    Conn c;
    ASSERT_NE(c.e, nullptr);
    IpcGetGlobal()->noSendRecvLoop = noLoop;
    std::vector<char> buf(4096);
    ASSERT_EQ(IpcReceiveAsync(c.h, buf.data(), (int)buf.size()), 0);
    ASSERT_TRUE(ipt::WriteFrame(c.peer, data));
    int steps = 0, r;
    do {
      r = IpcReceiveAsyncCallBack(c.e);
      steps++;
    } while (r == -2 && steps < 10);
    EXPECT_EQ(r, c.h);
    EXPECT_EQ(steps, noLoop == 0 ? 1 : 2);
    EXPECT_EQ(std::string(buf.data(), data.size()), data);
  }
}

TEST_F(FsmTest, ReceiveFailures) {
  std::vector<FaultCase> cases = {
      {"EIO", [](zt::SysFaults& f) { f.Fail(CmnSysId::recv, EIO); }, 0, 1, IPC_ERROR_EVENT, IPC_ERR_RECV},
      {"end of stream", [](zt::SysFaults&) {}, 0, 1, IPC_CLOSE_EVENT, 0},
      {"EINTR", [](zt::SysFaults& f) { f.Interrupt(CmnSysId::recv); }, 0, 1, IPC_ERROR_EVENT, IPC_ERR_RECV},
      {"EINTR repeated later", [](zt::SysFaults& f) { f.Interrupt(CmnSysId::recv); }, 1, -2, IPC_NO_EVENT, 0},
      {"nothing there", [](zt::SysFaults&) {}, 0, -2, IPC_NO_EVENT, 0},
  };
  for (const auto& k : cases) {
    Conn c;
    ASSERT_NE(c.e, nullptr);
    char buf[8];
    ASSERT_EQ(IpcReceiveAsync(c.h, buf, sizeof buf), 0);
    // The machine reads a socket without waiting (recv): the end of the
    // stream is the peer's own close.
    if (strcmp(k.what, "end of stream") == 0) c.ClosePeer();
    inst_->lastIncoming = 0;
    uint64_t blocked = inst_->recv.nblocked;
    RunFaulted(k, c.e, IpcReceiveAsyncCallBack);
    if (k.result == -2) {
      EXPECT_EQ(inst_->lastIncoming, c.h) << k.what;
      EXPECT_EQ(c.e->recvState, 1) << k.what;
      EXPECT_EQ(inst_->recv.nblocked, blocked + (k.oracle == 0 ? 1 : 0)) << k.what;
    } else {
      EXPECT_EQ(c.e->recvState, 0) << k.what;
    }
    ErhClear(kSrc, __LINE__);
    IpcCloseConnection(c.h);
  }
}

TEST(FsmTraced, FrameTheTargetCannotTakeIsAnError) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    const uint32_t huge = (uint32_t)DynBufGetMax() + 1;
    struct {
      int room;  // 0: the receive StrMsg
      uint32_t length;
    } cases[] = {{8, 100}, {8, huge}, {0, 0x7fffffffu}};
    for (const auto& k : cases) {
      Conn c;
      ASSERT_NE(c.e, nullptr);
      char buf[8];
      ASSERT_EQ(IpcReceiveAsync(c.h, k.room > 0 ? buf : nullptr, k.room), 0);
      uint32_t word = htonl(k.length);
      ASSERT_TRUE(ipt::WriteAll(c.peer, &word, 4));
      EXPECT_EQ(IpcReceiveAsyncCallBack(c.e), c.h);
      EXPECT_EQ(c.e->event, IPC_ERROR_EVENT);
      EXPECT_EQ(c.e->recvState, 0);
      EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
      EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
      ErhClear(kSrc, __LINE__);
      IpcCloseConnection(c.h);
    }
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog,
                        "[IpcReceiveAsyncCallBack] buffer 8 bytes too small to receive data 100 bytes "
                        "=> fail with ERROR"),
            1)
      << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcReceiveAsyncCallBack] invalid IPC packet header ("), 2) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.unexpected, "Dump of the first 4 bytes"), 2) << r.unexpected;
  EXPECT_NE(r.unexpected.find("[IpcReceiveAsyncCallBack] from connectionIP:["), std::string::npos);
}

// After a frame the target could not take, its body is still on the
// stream: the handle is broken, so that no receive, armed again or
// blocking, reads body bytes as the next length word.
TEST_F(FsmTest, AFrameTheTargetCannotTakeBreaksTheHandle) {
  for (int room : {8, 0}) {
    Conn c;
    ASSERT_NE(c.e, nullptr);
    char buf[8];
    ASSERT_EQ(IpcReceiveAsync(c.h, room > 0 ? buf : nullptr, room), 0);
    // A body that holds what looks like a short frame of its own.
    std::string body = std::string("\0\0\0\3abc", 7) + std::string(93, 'x');
    uint32_t word = htonl(room > 0 ? 100 : 0x7ffffff0u);
    ASSERT_TRUE(ipt::WriteAll(c.peer, &word, 4));
    ASSERT_TRUE(ipt::WriteAll(c.peer, body.data(), body.size()));
    EXPECT_EQ(IpcReceiveAsyncCallBack(c.e), c.h);
    EXPECT_EQ(c.e->event, IPC_ERROR_EVENT);
    ErhClear(kSrc, __LINE__);
    EXPECT_EQ(IpcReceiveAsync(c.h, buf, sizeof buf), -1) << room;
    EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH) << room;
    EXPECT_EQ(c.e->recvState, 0) << room;  // nothing armed
    EXPECT_EQ(ipc_receiveDataExBase(c.h, buf, sizeof buf, 1), -1) << room;
    ErhClear(kSrc, __LINE__);
    IpcCloseConnection(c.h);
  }
}

TEST(FsmTraced, MachinesRunWithNothingArmedLogTenTimesPerProcess) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    Conn c;
    ASSERT_NE(c.e, nullptr);
    IpcInstance* inst = IpcPeekInstance();
    for (int i = 1; i <= 12; i++) {
      inst->lastIncoming = 0;
      EXPECT_EQ(IpcReceiveAsyncCallBack(c.e), -2);
      EXPECT_EQ(inst->lastIncoming, c.h);
      EXPECT_EQ(ErhGetError(), i <= 10 ? IPC_ERR_NOTHING : 0) << i;
      ErhClear(kSrc, __LINE__);
      EXPECT_EQ(IpcSendAsyncCallBack(c.e), -2);
      EXPECT_EQ(ErhGetError(), i <= 10 ? IPC_ERR_NOTHING : 0) << i;
      ErhClear(kSrc, __LINE__);
    }
    c.e->recvState = 9;
    EXPECT_EQ(IpcReceiveAsyncCallBack(c.e), -2);
    EXPECT_EQ(ErhGetError(), IPC_ERR_RECVSTATE);
    c.e->recvState = 0;
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "IPC_FSM_NO_RECEIVE (handle=1, fd="), 10) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "IPC_FSM_NO_SEND (handle=1, fd="), 10) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "EIPCINVFSMREADSTATE"), 1) << r.debugLog;
}

// ---- The asynchronous wait ----------------------------------------------------------

TEST(FsmWait, NothingToWaitOnSleepsTheTimeOut) {
  ASSERT_EQ(IpcInit(0), 0);
  {
    zt::FakeClock clock;
    clock.SimulateWaits(10);
    EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(3), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    EXPECT_EQ(clock.ElapsedMs(), 3000);
  }
  IpcTerminate();
}

struct Transfer {
  int polls = 0;
  uint64_t sendBlocked = 0;
  uint64_t recvBlocked = 0;
};

// One 1 MiB frame from one handle to another over a loopback connection
// with small buffers, both machines driven by the asynchronous wait.
void MoveMiB(IpcInstance* inst, IpcEntry* from, IpcEntry* to, Transfer* t) {
  const std::string data = Pattern(1 << 20);
  std::vector<char> buf(data.size());
  ASSERT_EQ(IpcSendAsync(from->handle, data.data(), (int)data.size()), 0);
  ASSERT_EQ(IpcReceiveAsync(to->handle, buf.data(), (int)buf.size()), 0);
  inst->send.nblocked = inst->recv.nblocked = 0;
  zt::SysFaults faults;
  std::vector<int> got;
  while (got.size() < 2) {
    int h = IpcWaitForAsyncIpcEventTCPIP(10);
    ASSERT_TRUE(h == from->handle || h == to->handle) << h;
    got.push_back(IpcGetEvent(h));
  }
  t->polls = faults.Calls(CmnSysId::poll);
  t->sendBlocked = inst->send.nblocked;
  t->recvBlocked = inst->recv.nblocked;
  EXPECT_EQ(got, (std::vector<int>{IPC_WRITE_OK_EVENT, IPC_READ_OK_EVENT}));
  EXPECT_EQ(from->event, IPC_WRITE_OK_EVENT);
  EXPECT_EQ(to->event, IPC_READ_OK_EVENT);
  EXPECT_TRUE(std::string(buf.data(), buf.size()) == data);
}

TEST_F(FsmTest, MiBFrameThroughTheMachinesWithAndWithoutGivingWay) {
  Transfer loop, noLoop;
  for (int setting : {1, 0}) {
    IpcGetGlobal()->noSendRecvLoop = setting;
    Conn c(true);
    ASSERT_NE(c.e, nullptr);
    IpcEntry* other = Adopt(&c);
    ASSERT_NE(other, nullptr);
    MoveMiB(inst_, c.e, other, setting != 0 ? &noLoop : &loop);
    IpcCloseConnection(other->handle);
  }
  // Giving way: one step per wake-up, never a write or read that would
  // block, more rounds.
  EXPECT_GT(noLoop.polls, 20);
  EXPECT_EQ(noLoop.sendBlocked, 0u);
  EXPECT_EQ(noLoop.recvBlocked, 0u);
  EXPECT_GT(loop.sendBlocked, 0u);
  EXPECT_GT(loop.recvBlocked, 0u);
  // How many rounds either needs depends on the scheduler (on a busy machine
  // each wake-up finds little to move, looping or not); the blocked counts
  // above tell the two apart; looping never takes more rounds.
  EXPECT_LE(loop.polls, noLoop.polls);
}

TEST_F(FsmTest, PeerClosingDuringReceiveIsCloseEvent) {
  for (int part : {0, 2, 7}) {  // bytes of the frame that came before the close
    Conn c;
    ASSERT_NE(c.e, nullptr);
    ASSERT_EQ(IpcReceiveAsync(c.h, nullptr, 0), 0);
    std::string frame = std::string("\0\0\0\x08", 4) + "payload!";
    ASSERT_TRUE(ipt::WriteAll(c.peer, frame.data(), (size_t)part));
    c.ClosePeer();
    EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(5), c.h) << part;
    EXPECT_EQ(IpcGetEvent(c.h), IPC_CLOSE_EVENT) << part;
    EXPECT_EQ(c.e->recvState, 0);
    IpcCloseConnection(c.h);
  }
}

TEST_F(FsmTest, AsyncWaitDeadlineHoldsAcrossRoundsThatGaveWay) {
  // A frame that trickles in a byte at a time keeps the receive machine
  // giving way; the wait still ends at the caller's deadline.
  Conn c;
  ASSERT_NE(c.e, nullptr);
  char buf[64];
  ASSERT_EQ(IpcReceiveAsync(c.h, buf, sizeof buf), 0);
  ASSERT_TRUE(ipt::WriteAll(c.peer, "\0\0\0\x30", 4));  // 48 bytes announced
  zt::FakeClock clock;
  clock.SimulateWaits(10, 200);
  int sent = 0;
  for (int at = 400; at <= 6000; at += 400) {
    clock.At(at, [&] {
      if (ipt::WriteAll(c.peer, "x", 1)) sent++;
    });
  }
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(2), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_GE(clock.ElapsedMs(), 2000);
  EXPECT_LT(clock.ElapsedMs(), 2500);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(c.e->recvState, 2);
}

TEST_F(FsmTest, AsyncWaitAcceptsEvenWhenAcceptIsPaused) {
  int port = ipt::ListenOnLoopback(inst_);
  ASSERT_GT(port, 0);
  IpcPauseAccept(1);
  int client = ipt::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  int h = IpcWaitForAsyncIpcEventTCPIP(5);
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcGetEvent(h), IPC_CONNECT_EVENT);
  close(client);
}

TEST_F(FsmTest, AsyncWaitFailedPoll) {
  Conn c;
  ASSERT_NE(c.e, nullptr);
  char buf[8];
  ASSERT_EQ(IpcReceiveAsync(c.h, buf, sizeof buf), 0);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::poll, ENOMEM);
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(5), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_POLL);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
}

TEST_F(FsmTest, PipePairAcrossAFork) {
  int h = IpcOpenPipes();
  ASSERT_GT(h, 0);
  ipt::Peer child([h] {
    if (IpcPrepareChildPipesAfterFork(h) != 0) _exit(1);
    for (const char* text : {"one", "two"}) {
      if (IpcSendData(h, text, 3) != 7) _exit(2);
    }
    char buf[8];
    _exit(IpcReceiveDataBase(h, buf, sizeof buf) == 4 && memcmp(buf, "back", 4) == 0 ? 0 : 3);
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  std::string got;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(IpcWaitForIpcEventTCPIP(10), h);
    char buf[8];
    ASSERT_EQ(IpcReceiveDataBase(h, buf, sizeof buf), 3);
    got.append(buf, 3);
  }
  EXPECT_EQ(got, "onetwo");
  ASSERT_EQ(IpcSendAsync(h, "back", 4), 0);
  EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(10), h);
  EXPECT_EQ(IpcGetEvent(h), IPC_WRITE_OK_EVENT);
  EXPECT_EQ(child.Wait(), 0);
}

// ---- Cached send --------------------------------------------------------------------

// A user cache: a queue of copies; getNext hands out the front, which stays
// alive until the next getNext.
struct Queue {
  std::deque<std::string> items;
  std::string current;
  int sent = 0;
  int ends = 0;
  bool broken = false;
};
Queue* queue = nullptr;

int QueuePut(int, void* buffer, int length) {
  if (length <= 0) return 0;
  queue->items.emplace_back(static_cast<char*>(buffer), (size_t)length);
  return 1;
}
void* QueueNext(int, int* length) {
  if (queue->broken) {
    *length = -1;
    return nullptr;
  }
  if (queue->items.empty()) {
    queue->ends++;
    *length = 0;
    return nullptr;
  }
  queue->current = queue->items.front();
  queue->items.pop_front();
  *length = (int)queue->current.size();
  return &queue->current[0];
}
void QueueSent(int) { queue->sent++; }
const IpcCacheOps kQueueOps = {QueuePut, QueueNext, QueueSent, nullptr};

TEST_F(FsmTest, CacheSourceSendsASeriesAndReportsTheEnd) {
  Queue q;
  queue = &q;
  Conn c(true);
  ASSERT_NE(c.e, nullptr);
  // The third frame comes from the send StrMsg (message 1 with field x and
  // its final NUL), built while no send is in progress.
  ASSERT_EQ(IpcNewStrMsgs(c.h), 0);
  StrMsg* msg = IpcGetSendStrMsg(c.h);
  ASSERT_EQ(StrMsgBuildL(msg, nullptr, 0, 1, "x", (char*)nullptr), 0);
  const std::vector<std::string> frames = {Pattern(300000), "small", std::string(msg->buf, (size_t)msg->len + 1),
                                           Pattern(70000)};
  ipt::Peer reader([&] {
    for (const std::string& want : frames) {
      std::string body;
      if (!ipt::ReadFrame(c.peer, &body) || body != want) _exit(1);
    }
    _exit(ipt::WriteFrame(c.peer, "4") ? 0 : 2);
  });
  ASSERT_TRUE(reader.started());
  c.ClosePeer();  // the reader's end only: a reader that fails closes the connection
  IpcSetCache(c.h, &q, &kQueueOps);
  ASSERT_EQ(IpcSendCached(c.h, frames[0].data(), (int)frames[0].size()), 0);
  ASSERT_EQ(IpcSendCached(c.h, frames[1].data(), (int)frames[1].size()), 0);
  ASSERT_EQ(IpcSendCached(c.h, nullptr, 0), 0);
  ASSERT_EQ(IpcSendCached(c.h, frames[3].data(), (int)frames[3].size()), 0);
  int h = -1;
  for (int i = 0; i < 100 && h != c.h; i++) h = IpcWaitForAsyncIpcEventTCPIP(10);
  ASSERT_EQ(h, c.h);
  EXPECT_EQ(IpcGetEvent(c.h), IPC_READ_EVENT);  // the reader's answer
  EXPECT_EQ(reader.Wait(), 0);
  char buf[8];
  ASSERT_EQ(IpcReceiveDataBase(c.h, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '4');
  EXPECT_EQ(q.sent, 4);
  EXPECT_TRUE(q.items.empty());
  EXPECT_GE(q.ends, 1);
  IpcSetCache(c.h, nullptr, nullptr);
  queue = nullptr;
}

TEST_F(FsmTest, CachedSendRefusals) {
  Queue q;
  queue = &q;
  Conn c;
  ASSERT_NE(c.e, nullptr);
  EXPECT_EQ(IpcSendCached(c.h, "x", 1), -1);  // no cache ops
  IpcSetCache(c.h, &q, &kQueueOps);
  EXPECT_EQ(IpcSendCached(c.h, "x", 0), -1);  // put refuses
  EXPECT_EQ(IpcSendCached(99, "x", 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  ErhClear(kSrc, __LINE__);
  q.broken = true;  // getNext reports an error
  EXPECT_EQ(IpcSendCached(c.h, "x", 1), -1);
  EXPECT_EQ(c.e->event, IPC_ERROR_EVENT);
  q.broken = false;
  EXPECT_EQ(IpcSendCached(c.h, "y", 1), 0);
  EXPECT_EQ(c.e->event, IPC_WRITE_OK_EVENT);
  std::string body;
  ASSERT_TRUE(ipt::ReadFrame(c.peer, &body));
  EXPECT_EQ(body, "x");  // the queue still held it
  ASSERT_TRUE(ipt::ReadFrame(c.peer, &body));
  EXPECT_EQ(body, "y");
  IpcSetCache(c.h, nullptr, nullptr);
  queue = nullptr;
}

// A cache whose callback closes its own handle: the machine must not touch
// the released entry afterwards, and whoever drove it gets -1 with the
// handle named as gone.  Each way of driving the machine, and each callback.
int closeIn = 0;  // 1: in sent, 2: in getNext, 3: in put
int given = 0;    // the frame was handed out and not yet followed by the end
int ClosingPut(int handle, void*, int length) {
  if (closeIn == 3) IpcCloseConnection(handle);
  return length > 0 ? 1 : 0;
}
void* ClosingNext(int handle, int* length) {
  static char frame[] = "frame";
  *length = 0;
  if (closeIn == 2 && given > 0) {
    given = 0;
    IpcCloseConnection(handle);
    return nullptr;
  }
  if (given > 0) {
    given = 0;
    return nullptr;
  }
  given = 1;
  *length = (int)sizeof frame;
  return frame;
}
void ClosingSent(int handle) {
  if (closeIn == 1) IpcCloseConnection(handle);
}
const IpcCacheOps kClosingOps = {ClosingPut, ClosingNext, ClosingSent, nullptr};

TEST_F(FsmTest, ACacheCallbackThatClosesItsHandleEndsTheMachine) {
  for (int where : {1, 2, 3}) {
    for (int driver : {0, 1, 2}) {  // IpcSendCached, the wait, the flush
      if (where == 3 && driver != 0) continue;  // only IpcSendCached puts
      SCOPED_TRACE(std::to_string(where) + " " + std::to_string(driver));
      closeIn = where;
      given = 0;
      Conn c;
      ASSERT_NE(c.e, nullptr);
      const int h = c.h;
      IpcSetCache(h, nullptr, &kClosingOps);
      ErhClear(kSrc, __LINE__);
      if (driver == 0) {
        EXPECT_EQ(IpcSendCached(h, "x", 1), -1);
      } else {
        int length = 0;
        void* first = ClosingNext(h, &length);
        ASSERT_EQ(IpcSendAsync(h, first, length), 0);
        if (driver == 1) {
          EXPECT_EQ(IpcWaitForAsyncIpcEventTCPIP(10), -1);
        } else {
          EXPECT_EQ(IpcFlushAsyncHandle(h, 10), -1);
        }
      }
      EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
      EXPECT_EQ(IpcIsValidHandle(h), 0);
      std::string body;
      if (where == 3) {
        EXPECT_FALSE(ipt::ReadFrame(c.peer, &body));  // closed before anything was sent
      } else {
        ASSERT_TRUE(ipt::ReadFrame(c.peer, &body));
        EXPECT_EQ(body, std::string("frame", 6));
      }
      c.e = nullptr;
    }
  }
  closeIn = 0;
}

// ---- Flush --------------------------------------------------------------------------

TEST_F(FsmTest, FlushWithNothingPendingDoesNotWait) {
  Conn c;
  ASSERT_NE(c.e, nullptr);
  zt::SysFaults faults;
  EXPECT_EQ(IpcFlushAsyncHandle(c.h, -1), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 0);
  EXPECT_EQ(IpcFlushAsyncHandle(99, 0), -1);
}

// A frame of `bytes` armed on a loopback handle with small buffers and
// flushed to a forked reader that checks it.  With `readAhead` the handle
// holds read-ahead first, which must neither stop the flush nor be lost.
void FlushToReader(size_t bytes, bool readAhead) {
  Conn c(true);
  ASSERT_NE(c.e, nullptr);
  const std::string data = Pattern(bytes);
  ipt::Peer reader([&] {
    std::string body;
    _exit(ipt::ReadFrame(c.peer, &body) && body == data ? 0 : 1);
  });
  ASSERT_TRUE(reader.started());
  if (readAhead) {
    ASSERT_EQ(IpcPeekDataPush(c.h, "held", 4), 0);
  }
  ASSERT_EQ(IpcSendAsync(c.h, data.data(), (int)data.size()), 0);
  EXPECT_EQ(IpcFlushAsyncHandle(c.h, 10), 1);
  EXPECT_EQ(c.e->sendState, 0);
  EXPECT_EQ(c.e->event, IPC_WRITE_OK_EVENT);
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(c.e->peekSize, readAhead ? 4 : 0);
}

TEST_F(FsmTest, FlushDrivesThePendingSendToAForkedReader) { FlushToReader(400000, false); }

// 1 MiB of send pending on a handle with small buffers.
const std::string& MiB() {
  static const std::string data = Pattern(1 << 20);
  return data;
}

TEST_F(FsmTest, FlushTimesOutWhenNobodyReads) {
  Conn c(true);
  ASSERT_NE(c.e, nullptr);
  ASSERT_EQ(IpcSendAsync(c.h, MiB().data(), (int)MiB().size()), 0);
  ipt::ShortPolls polls;
  EXPECT_EQ(IpcFlushAsyncHandle(c.h, 3), 0);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_EQ(polls.Asked(), 3000);
  EXPECT_NE(c.e->sendState, 0);
}

TEST_F(FsmTest, FlushAfterThePeerResetTheConnectionFails) {
  Conn c(true);
  ASSERT_NE(c.e, nullptr);
  ASSERT_EQ(IpcSendAsync(c.h, MiB().data(), (int)MiB().size()), 0);
  ASSERT_EQ(IpcSendAsyncCallBack(c.e), -2);  // some of it is out, the rest pending
  struct linger cut = {1, 0};
  ASSERT_EQ(setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &cut, sizeof cut), 0);
  c.ClosePeer();  // reset
  EXPECT_EQ(IpcFlushAsyncHandle(c.h, 5), -1);
  EXPECT_TRUE(c.e->event == IPC_CLOSE_EVENT || c.e->event == IPC_ERROR_EVENT) << c.e->event;
  EXPECT_EQ(ErhGetError(), IPC_ERR_SEND);
  EXPECT_EQ(c.e->sendState, 0);
}

TEST(FsmTraced, FlushOfAHandleWithReadAheadCompletes) {
  // In a child: a flush that never ends would be killed and reported.
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    FlushToReader(200000, true);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
