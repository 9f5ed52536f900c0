// Tests of the session-manager reconnect against the test session manager
// (the program smpeer): this process is the agent, its conIpcHandle a real
// loopback connection that the session manager drops on request.  The 10 s
// pause and the two limits run on the simulated clock.
#include "dacmn/breconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/msg/msgid.h"
#include "cmn/testing/fakeclock.h"
#include "dacmn/dacmn.h"
#include "ipc/ipctest.h"
#include "smpeerctl.h"

namespace {

using Fields = std::vector<std::string>;

// A loopback port that nobody listens on.
int DeadPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(s, (struct sockaddr*)&a, &len) != 0) {
    close(s);
    return 0;
  }
  close(s);
  return ntohs(a.sin_port);
}

class BreconnTest : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("fsbk");
    DacmnPtd* d = DacmnGetPtd();
    d->conIpcHandle = -1;
    d->agentId = 0;
    DaSetReconnectHost("");
    DaSetReconnectPort(0);
    unsetenv("ZR4RECONNECT_RETRY");
    unsetenv("ZR4RECONNECT_ACK");
  }
  void TearDown() override {
    unsetenv("ZR4RECONNECT_RETRY");
    unsetenv("ZR4RECONNECT_ACK");
    ipt::IpcFixture::TearDown();
  }

  // Starts a session manager with `args` and attaches to it (see Attach).
  int Start(const Fields& args = {}, bool reconnect = true) {
    peer_ = std::make_unique<sm::SmPeer>(args);
    return Attach(peer_.get(), reconnect, &ph_);
  }
  // Breaks the session manager's last connection, `handle` here.
  void Break(int handle) { DropAndSettle(peer_.get(), ph_, handle); }

  std::unique_ptr<sm::SmPeer> peer_;
  int ph_ = -1;  // the session manager's number of the last connection

  // Connects to `peer` as the agent's session-manager connection; with
  // `reconnect` the peer's port is also the -lport address.  Returns the
  // handle; *peerHandle gets the peer's number of the connection.
  static int Attach(sm::SmPeer* peer, bool reconnect, int* peerHandle) {
    int h = IpcConnectToProcess("localhost", peer->port(), 5);
    *DaConIpcHandlePtr() = h;
    if (reconnect) {
      DaSetReconnectHost("localhost");
      DaSetReconnectPort(peer->port());
    }
    *peerHandle = peer->ExpectConnect();
    return h;
  }

  // Drops the peer's end and waits until the reset reached this end, so the
  // next transfer fails for sure.
  static void DropAndSettle(sm::SmPeer* peer, int peerHandle, int handle) {
    peer->Drop(peerHandle);
    ASSERT_EQ(peer->Expect("dropped").size(), 2u);
    struct pollfd p = {IpcGetReadSocket(handle), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }

  static std::string Product() {
    char product[512];
    CmnGetProductString(sizeof product, product);
    return product;
  }

  // A string message with `id` and `fields` (freed by the caller).
  static void Build(StrMsg* msg, int id, const Fields& fields) {
    StrMsgInitL(msg);
    ASSERT_EQ(StrMsgStartExL(msg, nullptr, 0, id, 0), 0);
    for (const std::string& f : fields) ASSERT_EQ(StrMsgAppendL(msg, f.c_str()), 0);
  }
};

TEST_F(BreconnTest, AReceiveOnADroppedConnectionReconnectsUnderTheSameNumber) {
  int h = Start();
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  Break(h);

  char buffer[256];
  EXPECT_EQ(RcIpcReceiveData(h, buffer, sizeof buffer), DA_RC_RECONNECTED);
  EXPECT_EQ(*DaConIpcHandlePtr(), h);
  int ph2 = peer.ExpectConnect();
  ASSERT_GT(ph2, 0);
  sm::Message hello = peer.ExpectMessage();
  EXPECT_EQ(hello.handle, ph2);
  // Before the buffer manager started the agent id is 0.
  EXPECT_EQ(hello.id, MSG_RECONNECT);
  EXPECT_EQ(hello.fields, (Fields{"fsbk", Product(), "0", "0", "0"}));

  // The number the caller holds reaches the new connection.
  StrMsg msg;
  Build(&msg, 33, {"status", "ok"});
  EXPECT_GT(RcIpcSendStrMsg(h, &msg), 0);
  StrMsgFreeBuffersL(&msg);
  sm::Message status = peer.ExpectMessage();
  EXPECT_EQ(status.handle, ph2);
  EXPECT_EQ(status.Text(), "33 status ok");
}

TEST_F(BreconnTest, ASendOnADroppedConnectionIsResentOnTheSameNumber) {
  int h = Start();
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  DacmnGetPtd()->agentId = 7;
  Break(h);

  static const char frame[] = "41\0 payload";
  EXPECT_GT(RcIpcSendData(h, frame, sizeof frame), 0);
  EXPECT_EQ(*DaConIpcHandlePtr(), h);
  sm::Message hello = peer.ExpectMessage();
  EXPECT_EQ(hello.Text(), "66 fsbk " + Product() + " 7 0 0");
  sm::Message resent = peer.ExpectMessage();
  EXPECT_EQ(resent.handle, hello.handle);
  EXPECT_EQ(resent.Text(), "41 payload");
}

TEST_F(BreconnTest, AStringReceiveReceivesAgainAfterTheReconnect) {
  int h = Start();
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  Break(h);
  // The session manager speaks once the agent is back.
  std::thread manager([&peer] {
    sm::Message hello = peer.ExpectMessage();
    if (hello.id == MSG_RECONNECT) peer.Send(hello.handle, MSG_STOP, {"now"});
  });
  StrMsg msg;
  StrMsgInitL(&msg);
  int n = RcIpcReceiveStrMsg(h, &msg);
  manager.join();
  ASSERT_GT(n, 0);
  EXPECT_EQ(StrParseInitL(&msg, StrMsgTextL(&msg), n), MSG_STOP);
  StrMsgFreeBuffersL(&msg);
}

TEST_F(BreconnTest, WithoutLportAFailureIsReturnedAtOnce) {
  int h = Start({}, false);
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  Break(h);
  char buffer[64];
  int received = RcIpcReceiveData(h, buffer, sizeof buffer);
  EXPECT_LE(received, 0);
  EXPECT_NE(received, DA_RC_RECONNECTED);
  EXPECT_NE(received, DA_RC_RECONNECT_FAILED);
  EXPECT_EQ(RcIpcSendData(h, "1", 2), -1);
  StrMsg msg;
  StrMsgInitL(&msg);
  EXPECT_LE(RcIpcReceiveStrMsg(h, &msg), 0);
  StrMsgFreeBuffersL(&msg);
  EXPECT_TRUE(peer.Expect("connect", 200).empty());  // nobody came back
  EXPECT_EQ(*DaConIpcHandlePtr(), h);
}

TEST_F(BreconnTest, RetryZeroFailsAtOnceAndTheWrappersSayMinus3) {
  int h = Start();
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  setenv("ZR4RECONNECT_RETRY", "0", 1);
  zt::FakeClock clock;
  EXPECT_EQ(DaReconnect(h), -1);
  EXPECT_EQ(*DaConIpcHandlePtr(), -1);
  EXPECT_EQ(clock.Sleeps(), 0);
  EXPECT_FALSE(IpcIsValidHandle(h));  // the old connection is closed all the same
  EXPECT_TRUE(peer.Expect("connect", 200).empty());

  // The wrappers on a connection that fails.
  int h2 = Attach(&peer, true, &ph_);
  ASSERT_GT(h2, 0);
  Break(h2);
  char buffer[64];
  EXPECT_EQ(RcIpcReceiveData(h2, buffer, sizeof buffer), DA_RC_RECONNECT_FAILED);
  Break(Attach(&peer, true, &ph_));
  EXPECT_EQ(RcIpcSendData(*DaConIpcHandlePtr(), "1", 2), DA_RC_RECONNECT_FAILED);
  int h4 = Attach(&peer, true, &ph_);
  Break(h4);
  StrMsg msg;
  StrMsgInitL(&msg);
  EXPECT_EQ(RcIpcReceiveStrMsg(h4, &msg), DA_RC_RECONNECT_FAILED);
  StrMsgFreeBuffersL(&msg);
  EXPECT_EQ(clock.Sleeps(), 0);
}

// Connects are tried every 10 s while the time since the start is below the
// limit: with 20 s at 0 and 10 s, and the limit ends it after the 2nd pause.
TEST_F(BreconnTest, TheRetryLimitCountsFromTheStart) {
  const struct {
    const char* retry;
    int live;  // ms after which the -lport address answers; -1 never
    int want;
    int sleeps;
  } cases[] = {
      {"20", -1, -1, 2},
      {"25", -1, -1, 3},
      {"25", 15000, 1, 2},  // the third try, at 20 s, reaches the session manager
      {nullptr, 1190000, 1, 119},  // the default limit: 1200 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry != nullptr ? c.retry : "default");
    int h = Start();
    sm::SmPeer& peer = *peer_;
    ASSERT_GT(h, 0);
    int live = peer.port();
    DaSetReconnectPort(DeadPort());
    if (c.retry != nullptr) {
      setenv("ZR4RECONNECT_RETRY", c.retry, 1);
    } else {
      unsetenv("ZR4RECONNECT_RETRY");
    }
    zt::FakeClock clock;
    if (c.live >= 0) clock.At(c.live, [live] { DaSetReconnectPort(live); });
    EXPECT_EQ(DaReconnect(h), c.want);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
    EXPECT_EQ(clock.SleptMs(), c.sleeps * 10000LL);
    EXPECT_EQ(*DaConIpcHandlePtr(), c.want == 1 ? h : -1);
    if (c.want == 1) {
      EXPECT_EQ(peer.ExpectMessage().id, MSG_RECONNECT);
    }
  }
}

TEST_F(BreconnTest, AnyAnswerButReconnectedFails) {
  int h = Start({"-answer", "68"}, true);
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  EXPECT_EQ(DaReconnect(h), -1);
  EXPECT_EQ(peer.ExpectMessage().id, MSG_RECONNECT);
  peer.Answer(67);
  EXPECT_EQ(DaReconnect(*DaConIpcHandlePtr()), 1);
}

TEST_F(BreconnTest, APeerThatGoesInsteadOfAnsweringFails) {
  int h = Start({"-answer", "-1"}, true);
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  EXPECT_EQ(DaReconnect(h), -1);
  EXPECT_EQ(peer.ExpectMessage().id, MSG_RECONNECT);
  EXPECT_EQ(peer.Expect("dropped").size(), 2u);
}

TEST_F(BreconnTest, NoAnswerTimesOutAfterTheAckLimit) {
  int h = Start({"-answer", "0"}, true);
  ASSERT_GT(h, 0);
  setenv("ZR4RECONNECT_ACK", "5", 1);
  zt::FakeClock clock;
  clock.SimulateWaits(50, 500);
  EXPECT_EQ(DaReconnect(h), -1);
  EXPECT_GE(clock.ElapsedMs(), 5000);
  EXPECT_LT(clock.ElapsedMs(), 6000);
}

TEST_F(BreconnTest, OnlyTheSessionManagerConnectionIsReconnected) {
  int h = Start();
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  int other = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(other, 0);
  EXPECT_EQ(DaReconnect(other), -1);
  EXPECT_TRUE(IpcIsValidHandle(other));
  EXPECT_TRUE(IpcIsValidHandle(h));
  EXPECT_EQ(*DaConIpcHandlePtr(), h);
}

// The old number was released before, and another one since: the new
// connection would come under that other number, and the callers would be
// left on a dead one.  The reconnect fails instead and closes what it opened.
TEST_F(BreconnTest, ANewConnectionUnderAnotherNumberIsRefused) {
  int h = Start();
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  int other = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(other, 0);
  ASSERT_GT(peer.ExpectConnect(), 0);
  IpcCloseConnection(h);
  IpcCloseConnection(other);
  EXPECT_EQ(DaReconnect(h), -1);
  EXPECT_EQ(*DaConIpcHandlePtr(), -1);
  EXPECT_FALSE(IpcIsValidHandle(other));
  int z = peer.ExpectConnect();  // it did connect, then let go
  ASSERT_GT(z, 0);
  Fields closed = peer.Expect("closed");
  while (!closed.empty() && closed[1] != std::to_string(z)) closed = peer.Expect("closed");
  EXPECT_FALSE(closed.empty());
}

TEST_F(BreconnTest, AMessageWithoutTextIsRefusedWithoutReconnect) {
  int h = Start();
  sm::SmPeer& peer = *peer_;
  ASSERT_GT(h, 0);
  StrMsg empty;
  StrMsgInitL(&empty);
  EXPECT_EQ(RcIpcSendStrMsg(h, &empty), -1);
  EXPECT_EQ(*DaConIpcHandlePtr(), h);
  EXPECT_TRUE(peer.Expect("connect", 200).empty());
}

}  // namespace
