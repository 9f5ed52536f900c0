// Tests of the transport reconnect machinery that needs no second process:
// the control-frame filter, counting and keeping sent frames, the
// acknowledgements, enabling either end, the resend, the takeover and the
// active end's reconnect loop against targets that refuse.
#include "ipc/ipcrecon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn/container/cmnbuffer.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "cmn/cell/cmnresolve.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipccelltest.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipctest.h"

namespace {

using ipt::IpcFixture;

// A string message as it travels.
std::string Msg(int id, std::initializer_list<std::string> fields = {}) { return ipt::MsgBody(id, fields); }

// Frames written by the raw peer, each as one frame.
void SendFrames(int fd, const std::vector<std::string>& bodies) {
  for (const std::string& b : bodies) ASSERT_TRUE(ipt::WriteFrame(fd, b));
}

// The next frame's body from the peer's end; false when none comes in time.
bool ReadFrame(int fd, std::string* body) { return ipt::ReadFrame(fd, body, 2000); }

// The bytes of one frame: the big-endian length word and the body.
std::string FrameBytes(const std::string& body) {
  uint32_t word = htonl((uint32_t)body.size());
  return std::string(reinterpret_cast<const char*>(&word), 4) + body;
}

std::vector<std::string> CacheOf(IpcEntry* e) {
  std::vector<std::string> out;
  LinkIter it;
  link_iter_init(&it, &e->wcache, LINK_ITER_LIST);
  while (link_iter_next(&it)) {
    const CmnBuffer* b = static_cast<const CmnBuffer*>(it.payload);
    out.emplace_back(b->data != nullptr ? b->data : "", b->used);
  }
  return out;
}

class ReconTest : public IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    unsetenv("ZR4RECONNECT_RETRY");
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    unsetenv("ZR4RECONNECT_RETRY");
    IpcFixture::TearDown();
  }
  // `n` kept copies "f1".."fn" after `before` frames already acknowledged.
  void Keep(int n, int before) {
    e_->reconFlags = IPC_RECON_ENABLED;
    e_->nsent = before;
    for (int i = 1; i <= n; i++) {
      std::string body = "f" + std::to_string(i);
      IpcReconKeepSent(e_, body.data(), (int)body.size());
    }
  }
  // Reconnect flags, time-out and the target 127.0.0.1:`port` of the entry.
  void Target(uint8_t flags, int timeout, int port) {
    e_->reconFlags = flags;
    e_->reconTimeout = timeout;
    snprintf(e_->reconHost, sizeof e_->reconHost, "127.0.0.1");
    e_->reconPort = port;
  }
  // Frees every kept copy; nothing counted.
  void DropAll() {
    LinkIter it;
    link_iter_init(&it, &e_->wcache, LINK_ITER_LIST);
    while (link_iter_next(&it)) CmnBufferFree(static_cast<CmnBuffer*>(it.payload));
    link_clear(&e_->wcache);
    e_->nsent = 0;
  }
  int Oob(const std::string& body) { return IpcOOB(e_, nullptr, body.data(), (int)body.size()); }
  bool PeerHasNothing(int ms = 100) {
    struct pollfd p = {peer_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  IpcEntry* e_ = nullptr;
  int peer_ = -1;
};

TEST_F(ReconTest, AckFreesTheCopiesThePeerHas) {
  struct Case {
    std::string count;
    std::vector<std::string> left;
  } cases[] = {{"8", {"f4", "f5"}},
               {"10", {}},
               {"4", {"f1", "f2", "f3", "f4", "f5"}},
               {"5", {"f1", "f2", "f3", "f4", "f5"}},
               {"6", {"f2", "f3", "f4", "f5"}},
               {"12", {}}};
  for (const Case& c : cases) {
    link_clear(&e_->wcache);
    Keep(5, 5);
    ASSERT_EQ(e_->nsent, 10);
    e_->peekSize = 9;
    EXPECT_EQ(Oob(Msg(MSG_ACK, {c.count})), -2) << c.count;
    EXPECT_EQ(CacheOf(e_), c.left) << c.count;
    EXPECT_EQ(e_->peekSize, 0);
    EXPECT_EQ(e_->nrecv, 0);
    EXPECT_EQ(e_->nsent, 10);
    DropAll();
  }
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(ReconTest, AckWithoutACountIsDelivered) {
  for (const std::string& body : {Msg(MSG_ACK, {"abc"}), Msg(MSG_ACK), Msg(MSG_ACK, {"-1"}), Msg(MSG_ACK, {"8x"}),
                                  Msg(MSG_ACK, {" 8"}), Msg(MSG_ACK, {"99999999999999999999"})}) {
    link_clear(&e_->wcache);
    Keep(5, 5);
    e_->reconFlags |= IPC_RECON_NOACK;
    EXPECT_EQ(Oob(body), 1);
    EXPECT_EQ(CacheOf(e_).size(), 5u);
    DropAll();
  }
}

TEST_F(ReconTest, ControlFramesAndWhatIsCounted) {
  e_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_NOACK;
  struct Case {
    std::string body;
    int rc;
    int64_t counted;
  } cases[] = {
      {Msg(MSG_PROTOCOL, {"10", "100", "900", "b", "p", "0 "}), 1, 0},
      {Msg(MSG_ACK, {"0"}), -2, 0},
      {Msg(MSG_META, {"{recon.ack=0;}"}), -2, 1},
      {Msg(9, {"data"}), 1, 1},
      {std::string("\x01\x02\x03", 3), 1, 1},  // raw bytes
      {std::string("13", 2), 1, 1},            // no NUL within the frame: not an acknowledgement
      {std::string("267", 3), 1, 1},
      {Msg(-1), 1, 1},
  };
  for (const Case& c : cases) {
    int64_t before = e_->nrecv;
    EXPECT_EQ(Oob(c.body), c.rc) << c.body;
    EXPECT_EQ(e_->nrecv - before, c.counted) << c.body;
  }
  // NOACK kept by the metadata without "recon.ack" above 0.
  EXPECT_NE(e_->reconFlags & IPC_RECON_NOACK, 0);
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(ReconTest, MetaAskingForAcksClearsNoAck) {
  e_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK;
  ErhClear("test", __LINE__);
  EXPECT_EQ(Oob(Msg(MSG_META, {"{recon.ack"})), -2);  // broken list: nothing changes, nothing marked
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_NE(e_->reconFlags & IPC_RECON_NOACK, 0);
  EXPECT_EQ(Oob(Msg(MSG_META, {"{recon.ack=1;}"})), -2);
  EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED | IPC_RECON_PASSIVE);
  EXPECT_EQ(e_->nrecv, 2);
  EXPECT_TRUE(PeerHasNothing());  // the metadata is never acknowledged
}

TEST_F(ReconTest, DataIsAcknowledgedWithTheRunningCount) {
  e_->reconFlags = IPC_RECON_ENABLED;
  e_->nrecv = 41;
  EXPECT_EQ(Oob(Msg(9, {"x"})), 1);
  std::string ack;
  ASSERT_TRUE(ReadFrame(peer_, &ack));
  EXPECT_EQ(ack, Msg(MSG_ACK, {"42"}));
  // The acknowledgement is neither counted nor kept, and NOACK is clear again.
  EXPECT_EQ(e_->nsent, 0);
  EXPECT_EQ(e_->wcache.count, 0);
  EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED);
  // A peer that is gone: the acknowledgement fails, so does the frame.
  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EPIPE, 1, 1);
  EXPECT_EQ(Oob(Msg(9, {"y"})), -1);
  EXPECT_EQ(ErhGetError(), 3019);
}

TEST_F(ReconTest, ReceiveReturnsOnlyDataFrames) {
  e_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK;
  IpcReconKeepSent(e_, "kept", 4);  // NOACK: nothing kept
  EXPECT_EQ(e_->wcache.count, 0);
  e_->reconFlags &= (uint8_t)~IPC_RECON_NOACK;
  IpcReconKeepSent(e_, "kept", 4);
  ASSERT_EQ(e_->nsent, 1);
  std::string raw(300, 'r');
  SendFrames(peer_, {Msg(MSG_META, {"{recon.ack=1;}"}), Msg(MSG_ACK, {"1"}), Msg(9, {"hello"}), Msg(MSG_ACK, {"1"}), raw});
  ASSERT_EQ(IpcReceiveStrMsg(e_->handle), (int)Msg(9, {"hello"}).size());
  EXPECT_STREQ(StrMsgTextL(e_->recvMsg) + 3, "hello");
  EXPECT_EQ(e_->wcache.count, 0);  // the acknowledgement freed the copy
  std::vector<char> buffer(400);
  ASSERT_EQ(IpcReceiveDataBase(e_->handle, buffer.data(), (int)buffer.size()), 300);
  EXPECT_EQ(std::string(buffer.data(), 300), raw);
  EXPECT_EQ(e_->nrecv, 3);
  std::string ack;
  ASSERT_TRUE(ReadFrame(peer_, &ack));
  EXPECT_EQ(ack, Msg(MSG_ACK, {"2"}));
  ASSERT_TRUE(ReadFrame(peer_, &ack));
  EXPECT_EQ(ack, Msg(MSG_ACK, {"3"}));
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(ReconTest, PassiveEndCountsButNeitherAcksNorKeepsBeforeMeta) {
  ASSERT_EQ(IpcEnableServerReconnect(e_->handle), 0);
  SendFrames(peer_, {Msg(9, {"a"})});
  ASSERT_GT(IpcReceiveStrMsg(e_->handle), 0);
  EXPECT_EQ(e_->nrecv, 1);
  EXPECT_TRUE(PeerHasNothing());
  ASSERT_GT(IpcSendData(e_->handle, "out", 3), 0);
  EXPECT_EQ(e_->nsent, 0);
  EXPECT_EQ(e_->wcache.count, 0);
  std::string body;
  ASSERT_TRUE(ReadFrame(peer_, &body));
  EXPECT_EQ(body, "out");

  SendFrames(peer_, {Msg(MSG_META, {"{recon.ack=1;}"}), Msg(9, {"b"})});
  ASSERT_GT(IpcReceiveStrMsg(e_->handle), 0);
  EXPECT_EQ(e_->nrecv, 3);
  ASSERT_TRUE(ReadFrame(peer_, &body));
  EXPECT_EQ(body, Msg(MSG_ACK, {"3"}));
  ASSERT_GT(IpcSendData(e_->handle, "out", 3), 0);
  EXPECT_EQ(e_->nsent, 1);
  EXPECT_EQ(CacheOf(e_), std::vector<std::string>{"out"});
}

TEST_F(ReconTest, SendsAreCountedAndKeptOnlyWithReconnectAndAcks) {
  std::string longBody(1000, 'L');
  struct Case {
    uint8_t flags;
    bool kept;
  } cases[] = {{0, false}, {IPC_RECON_ENABLED, true}, {IPC_RECON_ENABLED | IPC_RECON_NOACK, false},
               {IPC_RECON_NOACK, false}};
  for (const Case& c : cases) {
    link_clear(&e_->wcache);
    e_->nsent = 0;
    e_->reconFlags = c.flags;
    ASSERT_EQ(IpcSendData(e_->handle, "short", 5), 9);
    ASSERT_EQ(IpcSendData(e_->handle, longBody.data(), (int)longBody.size()), 1000);
    ASSERT_EQ(IpcSendData(e_->handle, "", 0), 4);
    std::string body;
    for (int i = 0; i < 3; i++) ASSERT_TRUE(ReadFrame(peer_, &body));
    if (c.kept) {
      EXPECT_EQ(e_->nsent, 3);
      EXPECT_EQ(CacheOf(e_), (std::vector<std::string>{"short", longBody, ""}));
    } else {
      EXPECT_EQ(e_->nsent, 0);
      EXPECT_EQ(e_->wcache.count, 0);
    }
    DropAll();
  }
}

TEST_F(ReconTest, EnableReconnectSendsMetaFirst) {
  setenv("ZR4RECONNECT_RETRY", "77", 1);
  IpcReconnectInfo target = {"peer.example", 4711, nullptr};
  ASSERT_EQ(IpcEnableReconnect(e_->handle, &target), 0);
  std::string body;
  ASSERT_TRUE(ReadFrame(peer_, &body));
  EXPECT_EQ(body, Msg(MSG_META, {"{recon.ack=1;}"}));
  EXPECT_EQ(body.substr(0, 11), std::string("1296389185\0", 11));
  EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED);
  EXPECT_EQ(e_->nsent, 1);
  EXPECT_EQ(CacheOf(e_), std::vector<std::string>{body});
  EXPECT_STREQ(e_->reconHost, "peer.example");
  EXPECT_EQ(e_->reconPort, 4711);
  EXPECT_EQ(e_->reconTimeout, 77);
  EXPECT_EQ(IpcReconnectEnabled(e_->handle), 1);
  EXPECT_EQ(IpcGetReconnectTimeout(e_->handle), 77);

  // A time-out already set stays; no target keeps the entry's.
  e_->reconTimeout = 5;
  ASSERT_EQ(IpcEnableReconnect(e_->handle, nullptr), 0);
  EXPECT_EQ(e_->reconTimeout, 5);
  EXPECT_STREQ(e_->reconHost, "peer.example");
  EXPECT_EQ(e_->nsent, 2);
}

TEST_F(ReconTest, MetaThatCannotBeSentLeavesReconnectOff) {
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, EPIPE, 1, 1);
    EXPECT_EQ(IpcEnableReconnect(e_->handle, nullptr), -1);
  }
  EXPECT_EQ(e_->reconFlags & IPC_RECON_ENABLED, 0);
  EXPECT_EQ(IpcReconnectEnabled(e_->handle), 0);
  ErhClear("test", __LINE__);
  EXPECT_EQ(IpcEnableReconnect(999, nullptr), -1);
  EXPECT_EQ(ErhGetError(), 3001);
}

TEST_F(ReconTest, ServerReconnectFlagsAndTimeouts) {
  struct Case {
    const char* env;
    int timeout;
  } cases[] = {{nullptr, 1200}, {"abc", 1200}, {"0", 1200}, {"30", 30}, {"-4", -4}, {"12x", 1200}};
  for (const Case& c : cases) {
    if (c.env != nullptr) {
      setenv("ZR4RECONNECT_RETRY", c.env, 1);
    } else {
      unsetenv("ZR4RECONNECT_RETRY");
    }
    EXPECT_EQ(IpcGetReconnectTimeout(-1), c.timeout) << (c.env ? c.env : "unset");
    e_->reconTimeout = 0;
    e_->reconFlags = 0;
    ASSERT_EQ(IpcEnableServerReconnect(e_->handle), 0);
    EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK);
    EXPECT_EQ(e_->reconTimeout, c.timeout);
  }
  e_->reconTimeout = 9;
  ASSERT_EQ(IpcEnableServerReconnect(e_->handle), 0);
  EXPECT_EQ(e_->reconTimeout, 9);
  EXPECT_TRUE(PeerHasNothing());
  EXPECT_EQ(IpcEnableServerReconnect(999), -1);
  EXPECT_EQ(IpcGetReconnectTimeout(999), -1);
  EXPECT_EQ(ErhGetError(), 3001);
}

void Switched(int, int) {}

TEST_F(ReconTest, SettersAndAccessors) {
  IpcReconnectInfo info = {"first.example", 100, Switched};
  ASSERT_EQ(IpcSetReconnectInfo(e_->handle, &info), 0);
  IpcReconnectInfo partial = {nullptr, 0, nullptr};
  ASSERT_EQ(IpcSetReconnectInfo(e_->handle, &partial), 0);
  EXPECT_STREQ(e_->reconHost, "first.example");
  EXPECT_EQ(e_->reconPort, 100);
  EXPECT_EQ(e_->switchCallback, &Switched);
  std::string longHost(70, 'h');
  IpcReconnectInfo other = {longHost.c_str(), 200, nullptr};
  ASSERT_EQ(IpcSetReconnectInfo(e_->handle, &other), 0);
  EXPECT_EQ(std::string(e_->reconHost), std::string(64, 'h'));
  EXPECT_EQ(e_->reconPort, 200);
  EXPECT_EQ(IpcSetReconnectInfo(e_->handle, nullptr), -1);
  EXPECT_EQ(IpcSetReconnectInfo(999, &info), -1);

  IpcSetInstanceReconnectTarget(longHost.c_str(), 6000);
  EXPECT_EQ(std::string(inst_->ownReconHost), std::string(64, 'h'));
  EXPECT_EQ(inst_->ownReconPort, 6000);

  ErhClear("test", __LINE__);
  EXPECT_EQ(IpcReconnectEnabled(999), 0);
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_EQ(IpcReconnectSetError(e_->handle, 1), 0);
  EXPECT_NE(e_->reconFlags & IPC_RECON_ERROR, 0);
  EXPECT_NE(e_->reconErrorTime, 0);
  EXPECT_EQ(IpcReconnectSetError(e_->handle, 0), 0);
  EXPECT_EQ(e_->reconFlags & IPC_RECON_ERROR, 0);
  EXPECT_EQ(IpcReconnectSetError(999, 1), -1);
}

TEST_F(ReconTest, DetachReadCacheHandsTheReadAheadOver) {
  StrMsg msg;
  StrMsgInitL(&msg);
  EXPECT_EQ(IpcDetachReadCache(e_->handle, &msg), -1);  // reconnect off
  e_->reconFlags = IPC_RECON_ENABLED;
  std::string held = Msg(9, {"ahead"});
  ASSERT_EQ(IpcPeekDataPush(e_->handle, held.data(), (int)held.size()), 0);
  EXPECT_EQ(IpcDetachReadCache(e_->handle, &msg), (int)held.size());
  EXPECT_EQ(std::string(msg.buf, held.size()), held);
  EXPECT_EQ(e_->peekSize, 0);
  EXPECT_EQ(e_->peekMsg.buf, nullptr);
  StrMsgFreeBuffersL(&msg);
  EXPECT_EQ(IpcDetachReadCache(e_->handle, &msg), 0);
  EXPECT_EQ(IpcDetachReadCache(e_->handle, nullptr), -1);
  EXPECT_EQ(IpcDetachReadCache(999, &msg), -1);
}

TEST_F(ReconTest, ResendSendsWhatThePeerLacksOldestFirst) {
  struct Case {
    int toResend;
    std::vector<std::string> sent;
    std::vector<std::string> left;
  } cases[] = {{2, {"f4", "f5"}, {"f4", "f5"}},
               {5, {"f1", "f2", "f3", "f4", "f5"}, {"f1", "f2", "f3", "f4", "f5"}},
               {0, {}, {"f1", "f2", "f3", "f4", "f5"}},
               {-3, {}, {"f1", "f2", "f3", "f4", "f5"}}};
  for (const Case& c : cases) {
    link_clear(&e_->wcache);
    Keep(5, 5);
    e_->nToResend = c.toResend;
    int rc = IpcResend(e_->handle);
    if (c.sent.empty()) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, 6);  // the last frame: 2 bytes in one write
    }
    std::vector<std::string> got;
    std::string body;
    while (got.size() < c.sent.size() && ReadFrame(peer_, &body)) got.push_back(body);
    EXPECT_EQ(got, c.sent) << c.toResend;
    EXPECT_EQ(CacheOf(e_), c.left) << c.toResend;
    EXPECT_EQ(e_->nsent, 10);  // resent frames are not counted again
    EXPECT_EQ(e_->nToResend, c.toResend > 0 ? 0 : c.toResend);
    EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED);
    DropAll();
  }
  EXPECT_TRUE(PeerHasNothing());

  // A resend that fails keeps its count.
  Keep(2, 0);
  e_->nToResend = 2;
  e_->reconFlags |= IPC_RECON_PASSIVE;  // so the failure does not reconnect
  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EPIPE, 1, 1);
  EXPECT_LT(IpcResend(e_->handle), 0);
  EXPECT_EQ(e_->nToResend, 2);
  EXPECT_EQ(e_->wcache.count, 2);
  EXPECT_EQ(IpcResend(999), -1);
}

// A peer that lacks more frames than the cache still holds (copies that a
// hand-over or an acknowledgement took away) cannot be made whole: the
// resend sends nothing, fails with 3041 and leaves the handle dead, instead
// of sending what it has and reporting success.
TEST_F(ReconTest, AResendThatLacksCopiesFailsAndSendsNothing) {
  Keep(5, 5);
  e_->nToResend = 7;
  EXPECT_EQ(IpcResend(e_->handle), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RESEND);
  EXPECT_TRUE(PeerHasNothing());
  EXPECT_EQ(e_->peekSize, -1);
  EXPECT_EQ(e_->reconFlags & IPC_RECON_ENABLED, 0);
  EXPECT_EQ(IpcReceiveStrMsgExL(e_->handle, IpcGetRecvStrMsg(e_->handle), 1), -1);
}

// A resend inside the send of an acknowledgement (the acknowledgement's
// write failed and the connection was made again) leaves it uncounted: the
// no-acknowledgement flag stays as the resend found it.
TEST_F(ReconTest, AResendKeepsTheNoAckFlagItFound) {
  Keep(1, 0);
  e_->nToResend = 1;
  e_->reconFlags |= IPC_RECON_NOACK;
  EXPECT_GT(IpcResend(e_->handle), 0);
  EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED | IPC_RECON_NOACK);
  e_->reconFlags = IPC_RECON_ENABLED;
  e_->nToResend = 1;
  EXPECT_GT(IpcResend(e_->handle), 0);
  EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED);
}

// A frame whose acknowledgement cannot be written is not counted as
// received: the peer, told the count at its reconnect, sends it again.
TEST_F(ReconTest, AFrameWhoseAcknowledgementFailsIsNotCounted) {
  e_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;  // fails without reconnecting
  e_->nrecv = 4;
  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EPIPE);
  EXPECT_EQ(Oob(Msg(9, {"y"})), -1);
  EXPECT_EQ(e_->nrecv, 4);
}

// ---- The active end against targets that refuse ---------------------------------------

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  ipt::Listener l;
  return l.port();
}

TEST_F(ReconTest, ReconnectWithoutTargetMarks3011) {
  e_->reconFlags = IPC_RECON_ENABLED;
  EXPECT_EQ(IpcReconnectAt(e_), -1);
  EXPECT_EQ(ErhGetError(), 3011);
  EXPECT_EQ(ErhGetSeverity(), 3);
  EXPECT_EQ(e_->peekSize, 0);  // no target is no failed reconnect
  EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED);
  ErhClear("test", __LINE__);
  e_->reconFlags = 0;
  EXPECT_EQ(IpcReconnectAt(e_), -1);
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_EQ(IpcReconnectAt(nullptr), -1);
  EXPECT_EQ(IpcReconnect(999), -1);
}

class ActiveEndTest : public ReconTest {
 protected:
  // A reconnect-enabled entry whose target refuses, and a receive that
  // fails with a reset connection.
  int ReceiveAfterReset(int timeout, int* connects, zt::FakeClock* clock) {
    Target(IPC_RECON_ENABLED, timeout, ClosedPort());
    zt::SysFaults faults;
    faults.Fail(CmnSysId::read, ECONNRESET, 1, 1);
    int rc = IpcReceiveStrMsg(e_->handle);
    *connects = faults.Calls(CmnSysId::connect);
    (void)clock;
    return rc;
  }
};

TEST_F(ActiveEndTest, TimeoutBelowTenSecondsMakesOneAttemptAndLeavesTheHandleDead) {
  zt::FakeClock clock;
  int sock = e_->readSock;
  int connects = 0;
  EXPECT_EQ(ReceiveAfterReset(9, &connects, &clock), -1);
  EXPECT_GE(connects, 1);
  EXPECT_EQ(clock.Sleeps(), 0);
  EXPECT_EQ(e_->peekSize, -1);
  EXPECT_EQ(e_->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR), 0);
  EXPECT_FALSE(ipt::IsOpen(sock));  // the old socket is closed
  EXPECT_EQ(ErhGetError(), 3012);   // the reason of the last attempt

  // Every later receive fails at once, and nothing reconnects again.
  zt::SysFaults faults;
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), -1);
  EXPECT_EQ(IpcReceiveDataBase(e_->handle, nullptr, 0), -1);
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::read) + faults.Calls(CmnSysId::recv), 0);
}

TEST_F(ActiveEndTest, OneAttemptPerTenSecondsUntilLessThanTenRemain) {
  struct Case {
    int timeout;
    int sleeps;
  } cases[] = {{10, 1}, {19, 1}, {20, 2}, {25, 2}, {35, 3}};
  for (const Case& c : cases) {
    zt::FakeClock clock;
    int connects = 0;
    int oneAttempt = 0;
    {
      // The connects of one attempt (one per address of the target).
      ipt::Listener l;
      int port = l.port();
      l.Close();
      IpcEntry* e = IpcEntryCreate(inst_);
      zt::SysFaults faults;
      IpcConnectAt(e, "127.0.0.1", port, 0);
      oneAttempt = faults.Calls(CmnSysId::connect);
      IpcCloseConnection(e->handle);
    }
    EXPECT_EQ(ReceiveAfterReset(c.timeout, &connects, &clock), -1) << c.timeout;
    EXPECT_EQ(clock.Sleeps(), c.sleeps) << c.timeout;
    EXPECT_EQ(clock.SleptMs(), c.sleeps * 10000) << c.timeout;
    EXPECT_EQ(connects, (c.sleeps + 1) * oneAttempt) << c.timeout;
    // Fresh entry for the next case.
    IpcCloseConnection(e_->handle);
    close(peer_);
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
  }
}

TEST_F(ActiveEndTest, APeerProcessThatNoLongerRunsEndsTheLoop) {
  // The peer host's inet service is asked after a failed connect when the
  // peer's process id is known; only "not running" ends the loop early.
  struct Case {
    const char* name;
    std::string answer;
    int sleeps;
    int error;
  } cases[] = {
      {"does not run", ipt::MsgBody(MSG_RESULT, {"1026", "2", "kill", "No such process"}), 0, 1026},
      {"another error", ipt::MsgBody(MSG_RESULT, {"1007", "3", "ps", ""}), 1, 3012},
  };
  const int savedInet = glInetPort;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    ipt::InetStandIn inet([answer](const std::string&) { return answer; });
    ASSERT_TRUE(inet.started());
    glInetPort = inet.port();
    zt::FakeClock clock;
    e_->peerPid = 4242;
    int connects = 0;
    EXPECT_EQ(ReceiveAfterReset(15, &connects, &clock), -1);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
    EXPECT_EQ(ErhGetError(), c.error);
    std::vector<std::string> request = inet.NextRequest();
    ASSERT_EQ(request.size(), 8u);
    EXPECT_EQ(request[6], "55");
    EXPECT_EQ(request[7], "4242");
    IpcCloseConnection(e_->handle);
    close(peer_);
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
  }
  glInetPort = savedInet;
}

TEST_F(ActiveEndTest, SendFailureReconnectsToo) {
  zt::FakeClock clock;
  Target(IPC_RECON_ENABLED, 1, ClosedPort());
  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EPIPE, 1, 1);
  EXPECT_LT(IpcSendData(e_->handle, "x", 1), 0);
  EXPECT_GE(faults.Calls(CmnSysId::connect), 1);
  EXPECT_EQ(e_->peekSize, -1);
  EXPECT_EQ(e_->nsent, 1);  // counted and kept before the reconnect
  EXPECT_EQ(e_->wcache.count, 1);
}

TEST_F(ActiveEndTest, PassiveEndMarksTheErrorAndWaits) {
  Target(IPC_RECON_ENABLED | IPC_RECON_PASSIVE, 0, ClosedPort());
  zt::FakeClock clock;
  zt::SysFaults faults;
  faults.Fail(CmnSysId::read, ECONNRESET, 1, 1);
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), -1);
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
  EXPECT_NE(e_->reconFlags & IPC_RECON_ERROR, 0);
  EXPECT_EQ(e_->reconErrorTime, (int32_t)CmnTime());
  EXPECT_EQ(e_->peekSize, 0);
}

// ---- The ends of a reconnect stream -----------------------------------------------------

// How a test takes the next frame of a handle: the direct receive, or the
// receive after the wait over all handles or the wait on the one handle,
// each with a deadline and without one.
enum class Path { kReceive, kWait, kWaitForever, kWaitOnHandle, kWaitOnHandleForever };
const Path kPaths[] = {Path::kReceive, Path::kWait, Path::kWaitForever, Path::kWaitOnHandle,
                       Path::kWaitOnHandleForever};

std::string PathName(Path p) {
  switch (p) {
    case Path::kReceive:
      return "receive";
    case Path::kWait:
      return "wait 5 s, receive";
    case Path::kWaitForever:
      return "wait without limit, receive";
    case Path::kWaitOnHandle:
      return "wait on the handle 5 s, receive";
    case Path::kWaitOnHandleForever:
      return "wait on the handle without limit, receive";
  }
  return "";
}

// The receive of handle `h` after the wait of `path`; -2 when the wait did
// not return the handle.  The caller cuts polls short (ShortPolls), so that
// a wait without limit that finds nothing ends instead of hanging the test.
int ReceiveBy(int h, Path path, char* buffer, int size) {
  int w = h;
  switch (path) {
    case Path::kReceive:
      break;
    case Path::kWait:
      w = IpcWaitForIpcEventTCPIP(5);
      break;
    case Path::kWaitForever:
      w = IpcWaitForIpcEventTCPIP(-1);
      break;
    case Path::kWaitOnHandle:
      w = IpcWaitForReadOnHandle(h, 5);
      break;
    case Path::kWaitOnHandleForever:
      w = IpcWaitForReadOnHandle(h, -1);
      break;
  }
  if (w != h) return -2;
  return IpcReceiveDataBase(h, buffer, size);
}

class StreamEndTest : public ReconTest {
 protected:
  // A fresh entry on a new loopback pair, reconnect on with `flags` and a
  // target that refuses.
  void Fresh(uint8_t flags) {
    IpcCloseConnection(e_->handle);
    if (peer_ >= 0) close(peer_);
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
    Target(flags, 1200, ClosedPort());
  }
  static uint8_t Flags(bool passive) { return passive ? IPC_RECON_ENABLED | IPC_RECON_PASSIVE : IPC_RECON_ENABLED; }
  // Runs `row` for either end and every receive path, each on a fresh entry
  // with the simulated clock and short polls.
  void EveryEndAndPath(const std::function<void(Path, const zt::FakeClock&)>& row) {
    for (bool passive : {false, true}) {
      for (Path path : kPaths) {
        SCOPED_TRACE(std::string(passive ? "passive, " : "active, ") + PathName(path));
        Fresh(Flags(passive));
        ErhClear("test", __LINE__);
        zt::FakeClock clock;
        ipt::ShortPolls polls(200);
        row(path, clock);
      }
    }
  }
};

// The peer closes the connection in order after a frame: the end of the
// stream at a frame boundary is its close, on a reconnect handle too, on
// either end and on every receive path.  The frame comes, then the receive
// returns 0 at once with the handle's event IPC_CLOSE_EVENT; nothing
// reconnects or waits, nothing is marked, and reconnect is off from then
// on: sends to the peer that ended the connection fail as on any
// connection, without a reconnect.
TEST_F(StreamEndTest, AnOrderlyCloseIsTheEndOnEitherEndAndEveryPath) {
  EveryEndAndPath([&](Path path, const zt::FakeClock& clock) {
    const std::string last = Msg(9, {"last"});
    SendFrames(peer_, {last});
    close(peer_);
    peer_ = -1;
    zt::SysFaults faults;
    char buffer[64];
    EXPECT_EQ(ReceiveBy(e_->handle, path, buffer, sizeof buffer), (int)last.size());
    EXPECT_EQ(std::string(buffer, last.size()), last);
    EXPECT_EQ(ReceiveBy(e_->handle, path, buffer, sizeof buffer), 0) << ErhGetError();
    EXPECT_EQ(IpcGetEvent(e_->handle), IPC_CLOSE_EVENT);
    // Read again, the end stays the end.
    EXPECT_EQ(ReceiveBy(e_->handle, path, buffer, sizeof buffer), 0);
    EXPECT_EQ(ErhGetError(), 0);
    EXPECT_EQ(e_->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR), 0);
    EXPECT_EQ(e_->peekSize, 0);
    EXPECT_EQ(e_->nrecv, 1);
    // The first send may still leave (the peer's host answers it with a
    // reset), the second fails.
    IpcSendData(e_->handle, "x", 1);
    EXPECT_EQ(IpcSendData(e_->handle, "x", 1), -1);
    EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
    EXPECT_EQ(clock.Sleeps(), 0);
  });
}

// A connection that ends inside a frame (in its length word or its body)
// is cut, not closed: the active end reconnects (here to a target that
// refuses, which leaves the handle dead), the passive end marks the
// reconnect error and waits for its peer; the receive fails (3017 with
// ECONNRESET on the passive end), on the direct receive and after the wait.
TEST_F(StreamEndTest, AConnectionThatEndsInsideAFrameIsACut) {
  const std::string frame = FrameBytes(Msg(9, {"cut short"}));
  for (bool passive : {false, true}) {
    for (size_t cut : {size_t{2}, size_t{7}}) {
      for (Path path : {Path::kReceive, Path::kWait}) {
        SCOPED_TRACE(std::string(passive ? "passive, " : "active, ") + PathName(path) + ", " + std::to_string(cut) +
                     " bytes");
        Fresh(Flags(passive));
        e_->reconTimeout = 9;
        zt::FakeClock clock;
        ipt::ShortPolls polls(200);
        ASSERT_EQ(write(peer_, frame.data(), cut), (ssize_t)cut);
        close(peer_);
        peer_ = -1;
        zt::SysFaults faults;
        char buffer[64];
        int rc = ReceiveBy(e_->handle, path, buffer, sizeof buffer);
        if (passive) {
          EXPECT_EQ(rc, path == Path::kReceive ? -1 : -2);
          EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
          EXPECT_EQ(ErhGetSysErrno(), ECONNRESET);
          EXPECT_NE(e_->reconFlags & IPC_RECON_ERROR, 0);
          EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
        } else {
          EXPECT_EQ(rc, -1);
          EXPECT_GE(faults.Calls(CmnSysId::connect), 1);
          EXPECT_EQ(e_->peekSize, -1);  // the target refuses: the handle is dead
        }
        if (path == Path::kReceive) {
          EXPECT_NE(IpcGetEvent(e_->handle), IPC_CLOSE_EVENT);
        }
        ErhClear("test", __LINE__);
      }
    }
  }
}

// A passive handle whose connection already failed under a send (its
// reconnect error is pending) reads the end of that connection as the cut
// it is, not as a close: the error stays, and the handle waits for its peer.
TEST_F(StreamEndTest, TheEndOfAConnectionThatFailedUnderASendIsACut) {
  Fresh(Flags(true));
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, EPIPE, 1, 1);
    EXPECT_LT(IpcSendData(e_->handle, "x", 1), 0);
  }
  ASSERT_NE(e_->reconFlags & IPC_RECON_ERROR, 0);
  close(peer_);
  peer_ = -1;
  ErhClear("test", __LINE__);
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
  EXPECT_EQ(ErhGetSysErrno(), ECONNRESET);
  EXPECT_NE(e_->reconFlags & IPC_RECON_ERROR, 0);
  EXPECT_EQ(e_->reconFlags & IPC_RECON_ENABLED, IPC_RECON_ENABLED);
}

// An empty frame (a length word of 0) is a frame on a reconnect stream:
// counted and acknowledged once and delivered as 0 bytes, with the handle's
// event IPC_READ_OK_EVENT (not IPC_CLOSE_EVENT), on the direct receive and
// after the waits' read-ahead alike, on either end; the frame behind it
// comes next, and nothing reconnects.
TEST_F(StreamEndTest, AnEmptyFrameIsDeliveredOnceOnEveryPath) {
  const std::string after = Msg(9, {"after"});
  EveryEndAndPath([&](Path path, const zt::FakeClock& clock) {
    SendFrames(peer_, {"", after});
    zt::SysFaults faults;
    char buffer[64];
    EXPECT_EQ(ReceiveBy(e_->handle, path, buffer, sizeof buffer), 0) << ErhGetError();
    EXPECT_EQ(IpcGetEvent(e_->handle), IPC_READ_OK_EVENT);
    EXPECT_EQ(e_->nrecv, 1);
    std::string ack;
    ASSERT_TRUE(ReadFrame(peer_, &ack));
    EXPECT_EQ(ack, Msg(MSG_ACK, {"1"}));
    EXPECT_EQ(ReceiveBy(e_->handle, path, buffer, sizeof buffer), (int)after.size());
    EXPECT_EQ(std::string(buffer, after.size()), after);
    EXPECT_EQ(e_->nrecv, 2);
    ASSERT_TRUE(ReadFrame(peer_, &ack));
    EXPECT_EQ(ack, Msg(MSG_ACK, {"2"}));
    EXPECT_TRUE(PeerHasNothing());
    EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
    EXPECT_EQ(clock.Sleeps(), 0);
    EXPECT_EQ(ErhGetError(), 0);
    EXPECT_EQ(e_->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_ERROR), IPC_RECON_ENABLED);
  });
}

// The string receive takes an empty frame the same way, and a peek keeps it
// for the next receive without counting it twice.
TEST_F(StreamEndTest, AnEmptyFrameIntoTheStringMessageAndAPeekOfIt) {
  zt::FakeClock clock;
  Fresh(Flags(false));
  const std::string after = Msg(9, {"after"});
  SendFrames(peer_, {"", "", after});
  StrMsg* msg = IpcGetRecvStrMsg(e_->handle);
  EXPECT_EQ(IpcReceiveStrMsgExL(e_->handle, msg, 5), 0);
  EXPECT_EQ(IpcGetEvent(e_->handle), IPC_READ_OK_EVENT);
  EXPECT_EQ(ipc_peekDataEx(e_->handle, nullptr, 0, 5), 0);
  EXPECT_EQ(IpcGetEvent(e_->handle), IPC_READ_OK_EVENT);
  EXPECT_EQ(e_->nrecv, 2);
  EXPECT_EQ(IpcReceiveStrMsgExL(e_->handle, msg, 5), 0);
  EXPECT_EQ(e_->nrecv, 2);
  EXPECT_EQ(IpcReceiveStrMsgExL(e_->handle, msg, 5), (int)after.size());
  EXPECT_EQ(e_->nrecv, 3);
  EXPECT_EQ(ErhGetError(), 0);
}

// A reconnect that gives up says why, also when its last attempt failed
// without a mark of its own: a target that takes the request and closes
// without an answer (as a peer that no longer knows the connection does).
TEST_F(ActiveEndTest, AReconnectThatGivesUpMarksItsError) {
  ipt::Listener target;
  ASSERT_GE(target.fd(), 0);
  int fd = target.fd();
  ipt::Peer closer([fd] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) _exit(1);
      char buf[512];
      if (read(c, buf, sizeof buf) < 0) _exit(1);
      close(c);
    }
  });
  zt::FakeClock clock;
  Target(IPC_RECON_ENABLED, 15, target.port());
  EXPECT_EQ(IpcReconnectAt(e_), -1);
  EXPECT_EQ(clock.Sleeps(), 1);  // two attempts
  EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
  EXPECT_EQ(e_->peekSize, -1);
}

// A reconnect refused as a connection the peer closed in order (an answer
// that names no GUID) ends as that close only when the peer's counts are
// this end's own: it received the 5 frames this end sent and sent the 3
// this end received.  Frames of this end it never served fail the receive
// with 3019, frames of its own that never came here with 3017; counts above
// what this end sent, or below what it received, which the end that had the
// connection cannot report (a program that took the peer's port), with
// 3039.  None of them is a close, and each ends the loop at its one attempt.
// The refusals come from a stand-in on the target port that answers every
// connection so.
TEST_F(ActiveEndTest, AClosedInOrderRefusalIsACloseOnlyWithTheCountsOfThisEnd) {
  struct Case {
    const char* name;
    int64_t peerNrecv, peerNsent;
    int error;  // 0: the orderly close
    int sysErrno;
  } cases[] = {
      {"the same counts", 5, 3, 0, 0},
      {"a frame of this end unserved", 4, 3, IPC_ERR_EPIPE, EPIPE},
      {"a frame of the peer never received", 5, 4, IPC_ERR_RECV, ECONNRESET},
      {"both", 4, 4, IPC_ERR_EPIPE, EPIPE},
      {"more received than this end sent", 6, 3, IPC_ERR_NEGOTIATE, 0},
      {"fewer sent than this end received", 5, 2, IPC_ERR_NEGOTIATE, 0},
      {"far above", 1000000, 3, IPC_ERR_NEGOTIATE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipt::Listener target;
    ASSERT_GE(target.fd(), 0);
    const int fd = target.fd();
    const std::string refusal = ipt::ProtoBody(10, 100, 900, "114", "taker",
                                               "0 {nrecv=" + std::to_string(c.peerNrecv) +
                                                   ";nsent=" + std::to_string(c.peerNsent) + ";}");
    ipt::Peer stand([fd, refusal] {
      for (;;) {
        int s = accept(fd, nullptr, nullptr);
        std::string request;
        if (s < 0 || !ipt::ReadFrame(s, &request, 5000) || !ipt::WriteFrame(s, refusal)) _exit(1);
        close(s);
      }
    });
    const int port = target.port();
    target.Close();  // the stand-in holds it
    Target(IPC_RECON_ENABLED, 1200, port);
    e_->nsent = 5;
    e_->nrecv = 3;
    zt::FakeClock clock;
    zt::SysFaults faults;
    faults.Fail(CmnSysId::read, ECONNRESET, 1, 1);
    const int rc = IpcReceiveStrMsg(e_->handle);
    EXPECT_EQ(faults.Calls(CmnSysId::connect), 1);  // one attempt, ended there
    EXPECT_EQ(clock.Sleeps(), 0);
    EXPECT_EQ(IpcReconnectEnabled(e_->handle), 0);
    if (c.error == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(IpcGetEvent(e_->handle), IPC_CLOSE_EVENT);
      EXPECT_EQ(ErhGetError(), 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(IpcGetEvent(e_->handle), IPC_CLOSE_EVENT);
      EXPECT_EQ(ErhGetError(), c.error);
      if (c.sysErrno != 0) {
        EXPECT_EQ(ErhGetSysErrno(), c.sysErrno);
      }
      ErhClear("test", __LINE__);
      // No later receive reads it as a close either.
      EXPECT_EQ(IpcReceiveStrMsg(e_->handle), -1);
      EXPECT_NE(IpcGetEvent(e_->handle), IPC_CLOSE_EVENT);
    }
    ErhClear("test", __LINE__);
    IpcCloseConnection(e_->handle);
    close(peer_);
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
  }
}

TEST_F(ActiveEndTest, FramingErrorFailsWithoutReconnecting) {
  ipt::Listener target;
  Target(IPC_RECON_ENABLED | IPC_RECON_NOACK, 0, target.port());
  SendFrames(peer_, {std::string(100, 'b'), Msg(9, {"next"})});
  char small[10];
  zt::SysFaults faults;
  EXPECT_EQ(IpcReceiveDataBase(e_->handle, small, sizeof small), -1);
  EXPECT_EQ(ErhGetError(), 3030);
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
  EXPECT_EQ(e_->reconFlags & IPC_RECON_ERROR, 0);
  EXPECT_EQ(e_->reconFlags & IPC_RECON_ENABLED, IPC_RECON_ENABLED);
  // The stream is still in step.
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), (int)Msg(9, {"next"}).size());
}

// A target that accepts and never answers: every connect and every answer
// waited for inside the loop is bounded by what is left of the reconnect
// time-out, so the reconnect fails within it (simulated time) instead of
// waiting for ever.  Run in a child that an alarm ends if it blocks.
TEST_F(ActiveEndTest, ASilentTargetDoesNotHoldTheReconnectPastItsTimeOut) {
  ipt::Listener silent;
  ASSERT_GE(silent.fd(), 0);
  Target(IPC_RECON_ENABLED, 25, silent.port());
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    zt::FakeClock clock;
    clock.SimulateWaits(50);
    int rc = IpcReconnectAt(e_);
    _exit(rc == -1 && e_->peekSize == -1 && clock.ElapsedMs() <= 26000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// One attempt that stalls inside its negotiation (the target takes the
// connection and the request, and never answers) is bounded by a limit of
// its own, not by the whole reconnect time: a further attempt follows and,
// answered, reconnects well within that time.
TEST_F(ActiveEndTest, AStalledAttemptIsFollowedByOneThatSucceeds) {
  ipt::Listener target;
  ASSERT_GE(target.fd(), 0);
  const int fd = target.fd();
  e_->nsent = 3;
  // The first connection is black-holed; the second gets an accepting
  // answer saying the peer has every frame.
  const std::string answer = ipt::ProtoBody(10, 100, 900, "114", "peer", "2 {nrecv=3;}");
  ipt::Peer server([fd, answer] {
    int first = accept(fd, nullptr, nullptr);
    char buf[1024];
    if (first < 0 || read(first, buf, sizeof buf) <= 0) _exit(1);
    int second = accept(fd, nullptr, nullptr);
    if (second < 0 || read(second, buf, sizeof buf) <= 0 || !ipt::WriteFrame(second, answer)) _exit(2);
    while (read(second, buf, sizeof buf) > 0) {
    }
    _exit(0);
  });
  zt::FakeClock clock;
  clock.SimulateWaits(50);
  Target(IPC_RECON_ENABLED, 600, target.port());
  zt::SysFaults faults;
  EXPECT_EQ(IpcReconnectAt(e_), 0) << ErhGetError();
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 2);
  EXPECT_LT(clock.ElapsedMs(), 600000 / 2);
  EXPECT_EQ(e_->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_ERROR), IPC_RECON_ENABLED);
  EXPECT_EQ(e_->peekSize, 0);
}

// ---- The takeover ----------------------------------------------------------------------

class TakeoverTest : public ReconTest {
 protected:
  void SetUp() override {
    ReconTest::SetUp();
    ASSERT_EQ(StrToGuid(&guid_, "11111111-2222-3333-4444-555555555555"), 1);
    old_ = e_;
    oldPeer_ = peer_;
    old_->guid = guid_;
    Keep(3, 7);  // nsent 10, copies f1..f3
    old_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR;
    old_->reconTimeout = 300;
    old_->nrecv = 20;
    now_ = ipt::LoopbackEntry(&nowPeer_);
    ASSERT_NE(now_, nullptr);
    SetPeer(old_, "10.1.2.3", "client.example");
    SetPeer(now_, "10.1.2.3", "client.example");
  }
  void TearDown() override {
    if (nowPeer_ >= 0) close(nowPeer_);
    ReconTest::TearDown();
  }
  static void SetPeer(IpcEntry* e, const char* ip, const char* host) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e->peerAddr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
    e->peerAddrLen = sizeof(sockaddr_in);
    snprintf(e->connectionIP, sizeof e->connectionIP, "%s", ip);
    snprintf(e->peerHost, sizeof e->peerHost, "%s", host);
  }
  Guid guid_;
  IpcEntry* old_ = nullptr;
  IpcEntry* now_ = nullptr;
  int oldPeer_ = -1;
  int nowPeer_ = -1;
};

TEST_F(TakeoverTest, NewConnectionTakesTheOldNumberAndState) {
  const int oldNumber = old_->handle;
  const int newNumber = now_->handle;
  now_->nrecv = 1;  // what the new connection counted already
  int handle = newNumber;
  ASSERT_EQ(IpcReconnectTakeover(&handle, &guid_, 8), 0);
  EXPECT_EQ(handle, oldNumber);
  IpcEntry* e = IpcGetEntry(oldNumber, 1, "test");
  ASSERT_EQ(e, now_);
  EXPECT_EQ(e->handle, oldNumber);
  EXPECT_EQ(memcmp(&e->guid, &guid_, sizeof guid_), 0);
  EXPECT_EQ(e->nrecv, 21);
  EXPECT_EQ(e->nsent, 10);
  EXPECT_EQ(e->nToResend, 2);
  EXPECT_EQ(e->reconTimeout, 300);
  EXPECT_EQ(e->reconFlags, IPC_RECON_ENABLED | IPC_RECON_PASSIVE);  // error cleared
  EXPECT_EQ(CacheOf(e), (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(e->event, IPC_RECONNECT_EVENT);
  // The new number is released and the old connection closed.
  EXPECT_EQ(IpcGetEntry(newNumber, 1, "test"), nullptr);
  char c;
  EXPECT_EQ(read(oldPeer_, &c, 1), 0);
  // The resend gives the peer what it lacks.
  ASSERT_EQ(IpcResend(oldNumber), 6);
  std::string body;
  ASSERT_TRUE(ReadFrame(nowPeer_, &body));
  EXPECT_EQ(body, "f2");
  ASSERT_TRUE(ReadFrame(nowPeer_, &body));
  EXPECT_EQ(body, "f3");
  e_ = nullptr;
}

TEST_F(TakeoverTest, UnknownGuidIsRefused) {
  Guid other;
  ASSERT_EQ(StrToGuid(&other, "99999999-2222-3333-4444-555555555555"), 1);
  int handle = now_->handle;
  EXPECT_EQ(IpcReconnectTakeover(&handle, &other, 0), -1);
  EXPECT_EQ(handle, now_->handle);
  Guid zero = {};
  EXPECT_EQ(IpcReconnectTakeover(&handle, &zero, 0), -1);
  EXPECT_EQ(old_->nsent, 10);
  EXPECT_EQ(IpcGetEntry(old_->handle, 1, "test"), old_);
}

TEST_F(TakeoverTest, OnlyTheSameHostMayTakeOver) {
  ipt::StubResolver resolver;
  resolver.Answer("client.example", {"10.1.2.3"});
  resolver.Answer("alias.example", {"10.1.2.3"});
  resolver.Answer("other.example", {"10.9.9.9"});
  struct Case {
    const char* ip;
    const char* host;
    int rc;
  } cases[] = {{"10.1.2.4", "other.example", -1},
               {"10.1.2.4", "", -1},
               {"10.1.2.3", "other.example", 0},     // the same address
               {"10.1.2.4", "alias.example", 0},     // a name of the same host
               {"10.1.2.4", "client.example", 0}};
  for (const Case& c : cases) {
    SetPeer(now_, c.ip, c.host);
    int handle = now_->handle;
    int oldNumber = old_->handle;
    EXPECT_EQ(IpcReconnectTakeover(&handle, &guid_, 0), c.rc) << c.ip << " " << c.host;
    if (c.rc == 0) {
      // Undo for the next case: the taken-over entry is the old one now.
      EXPECT_EQ(handle, oldNumber);
      old_ = now_;
      e_ = old_;
      close(oldPeer_);
      oldPeer_ = nowPeer_;
      peer_ = oldPeer_;
      now_ = ipt::LoopbackEntry(&nowPeer_);
      ASSERT_NE(now_, nullptr);
      SetPeer(old_, "10.1.2.3", "client.example");
    } else {
      EXPECT_EQ(old_->nsent, 10);
    }
  }
}

}  // namespace

// ---- The waits' read-ahead ---------------------------------------------------------------

namespace {

class WaitReadAheadTest : public ReconTest {};

TEST_F(WaitReadAheadTest, AcknowledgementsAloneDoNotWakeTheWait) {
  Keep(2, 0);
  ipt::ShortPolls polls(100);
  SendFrames(peer_, {Msg(MSG_ACK, {"1"})});
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(1), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
  EXPECT_EQ(CacheOf(e_), std::vector<std::string>{"f2"});  // consumed by the wait
  EXPECT_EQ(e_->peekSize, 0);
  // The acknowledgement and a data frame behind it: the wait wakes for the
  // data, which the receive then returns from the read-ahead.
  SendFrames(peer_, {Msg(MSG_ACK, {"2"}), Msg(9, {"x"})});
  int h = -1;
  for (int i = 0; i < 5 && h == -1; i++) h = IpcWaitForIpcEventTCPIP(1);
  ASSERT_EQ(h, e_->handle);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_READ_EVENT);
  EXPECT_EQ(e_->wcache.count, 0);
  EXPECT_EQ(e_->peekSize, (int)Msg(9, {"x"}).size());
  EXPECT_EQ(e_->nrecv, 1);
  std::string ack;
  ASSERT_TRUE(ReadFrame(peer_, &ack));  // acknowledged when it was read ahead
  EXPECT_EQ(ack, Msg(MSG_ACK, {"1"}));
  ASSERT_EQ(IpcReceiveStrMsg(e_->handle), (int)Msg(9, {"x"}).size());
  EXPECT_STREQ(StrMsgTextL(e_->recvMsg) + 3, "x");
  EXPECT_EQ(e_->nrecv, 1);  // not counted twice
}

TEST_F(WaitReadAheadTest, APassiveHandleThatFailsWaitsForItsPeer) {
  e_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;
  e_->reconTimeout = 100;
  ipt::ShortPolls polls(100);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::recv, ECONNRESET, 1, 1);  // the read-ahead reads without waiting
  SendFrames(peer_, {Msg(9, {"x"})});
  EXPECT_EQ(IpcWaitForIpcEventTCPIP(1), -1);
  EXPECT_NE(e_->reconFlags & IPC_RECON_ERROR, 0);
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
  EXPECT_EQ(e_->reconFlags & IPC_RECON_ENABLED, IPC_RECON_ENABLED);
}

TEST_F(WaitReadAheadTest, AnActiveHandleWhoseReconnectFailsWakesTheCallerToFail) {
  zt::FakeClock clock;
  Target(IPC_RECON_ENABLED, 5, ClosedPort());
  zt::SysFaults faults;
  faults.Fail(CmnSysId::recv, ECONNRESET, 1, 1);  // the read-ahead reads without waiting
  SendFrames(peer_, {Msg(9, {"x"})});
  int h = -1;
  for (int i = 0; i < 5 && h == -1; i++) h = IpcWaitForIpcEventTCPIP(1);
  ASSERT_EQ(h, e_->handle);
  EXPECT_GE(faults.Calls(CmnSysId::connect), 1);
  EXPECT_EQ(e_->peekSize, -1);
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), -1);
}

// A length word that does not fit, read ahead by the wait, is a framing
// error and no broken connection: the handle is broken and the caller woken
// to fail, without a reconnect (a hostile peer could force one per word).
TEST_F(WaitReadAheadTest, ABadLengthReadAheadBreaksTheHandleWithoutReconnecting) {
  zt::FakeClock clock;
  Target(IPC_RECON_ENABLED, 100, ClosedPort());
  zt::SysFaults faults;
  uint32_t word = htonl(0x7ffffff0u);
  ASSERT_EQ(write(peer_, &word, 4), 4);
  int h = -1;
  for (int i = 0; i < 5 && h == -1; i++) h = IpcWaitForIpcEventTCPIP(1);
  EXPECT_EQ(h, e_->handle);
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
  EXPECT_EQ(e_->peekSize, -1);
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), -1);
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
}

// The wait's time runs out while it reads a frame ahead: the blocking
// receive after it finishes that frame and returns it, and the one after
// reads the next frame.
TEST_F(WaitReadAheadTest, AFrameTheWaitBeganIsFinishedByTheReceive) {
  e_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_NOACK;
  const std::string first = Msg(9, {"first frame"});
  const std::string second = Msg(9, {"second"});
  uint32_t word = htonl((uint32_t)first.size());
  std::string bytes = std::string(reinterpret_cast<const char*>(&word), 4) + first;
  for (size_t cut : {2, 6}) {
    ASSERT_EQ(write(peer_, bytes.data(), cut), (ssize_t)cut);
    {
      zt::FakeClock clock;
      clock.SimulateWaits(50);
      EXPECT_EQ(IpcWaitForIpcEventTCPIP(1), -1) << cut;
      EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT);
    }
    ASSERT_EQ(write(peer_, bytes.data() + cut, bytes.size() - cut), (ssize_t)(bytes.size() - cut));
    SendFrames(peer_, {second});
    ASSERT_EQ(IpcReceiveStrMsg(e_->handle), (int)first.size()) << cut << " " << ErhGetError();
    EXPECT_EQ(std::string(StrMsgTextL(e_->recvMsg), first.size()), first);
    ASSERT_EQ(IpcReceiveStrMsg(e_->handle), (int)second.size()) << cut;
    EXPECT_EQ(std::string(StrMsgTextL(e_->recvMsg), second.size()), second);
  }
}

}  // namespace
