// Tests of the protocol check of a new data connection: no negotiation
// offered, level 100 at once, another level first, an offer without the
// accepted flag, a malformed offer, a peer that leaves during the exchange,
// a handle without messages.  The peer is the test, on the other end of a
// socket pair.
#include "dacmn/daproto.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "dacmn/bdatest.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcstrmsg.h"

namespace {

static const char src[] = "$Id: /src/da/dacmn/daproto_test.cpp#1 $";

using Fields = std::vector<std::string>;

class ProtocolCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ErhClear(src, __LINE__);
    ASSERT_EQ(IpcInit(0), 0);
    h_ = dt::PairHandle(&peer_);
    ASSERT_GT(h_, 0);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    IpcTerminate();
    ErhClear(src, __LINE__);
  }

  // A MSG_PROTOCOL offer of `level` with the flags text `flags`.
  void Offer(const std::string& level, const std::string& flags = "2 ") {
    ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(MSG_PROTOCOL, {level, "100", "900", "114", "mediaagent", flags})));
  }
  // Receives the message the peer sent first, as the buffer manager does.
  void Hold() { ASSERT_GT(IpcReceiveDataBase(h_, nullptr, 0), 0); }
  // The agent's answer to an offer of `level`: `last` for level 100.
  Fields Answer(const std::string& level, bool last) {
    return {"267", "27", level, "900", bldNoStr, CmnGetProgName(), last ? "2" : "0"};
  }
  Fields Next() {
    std::string body;
    return ipt::ReadFrame(peer_, &body, zt::kWaitMs) ? ipt::Fields(body) : Fields{};
  }
  int HeldId() { return StrParseInitL(IpcGetRecvStrMsg(h_), nullptr); }

  int peer_ = -1;
  int h_ = -1;
};

TEST_F(ProtocolCheck, NoNegotiationOffered) {
  ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(MSG_LISTEN, {"0", "1", "x", "8192", "2", "16384", "0"})));
  Hold();
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_NONE);
  EXPECT_EQ(HeldId(), MSG_LISTEN);  // still held for the caller
  EXPECT_FALSE(dt::Readable(peer_));
}

TEST_F(ProtocolCheck, LevelHundredAtOnce) {
  Offer("100");
  ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(MSG_LISTEN, {"0"})));
  Hold();
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_NEGOTIATED);
  EXPECT_EQ(Next(), Answer("100", true));
  EXPECT_EQ(HeldId(), MSG_LISTEN);  // the peer's next message
}

TEST_F(ProtocolCheck, AnotherLevelFirst) {
  Offer("50");
  Offer("100");
  ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(MSG_LISTEN, {"0"})));
  Hold();
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_NEGOTIATED);
  EXPECT_EQ(Next(), Answer("50", false));
  EXPECT_EQ(Next(), Answer("100", true));
  EXPECT_EQ(HeldId(), MSG_LISTEN);
}

// A peer that keeps offering another level: the check gives up after a cap
// of rounds instead of negotiating for ever, and answers no more offers.
TEST_F(ProtocolCheck, EndlessOffersEndAfterTheCap) {
  const int cap = 16;
  for (int i = 0; i < cap + 4; i++) Offer("50");
  Offer("100");
  ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(MSG_LISTEN, {"0"})));
  Hold();
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_FAILED);
  for (int i = 0; i < cap; i++) EXPECT_EQ(Next(), Answer("50", false)) << "round " << i;
  EXPECT_FALSE(dt::Readable(peer_));
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(ProtocolCheck, FailuresOfTheExchange) {
  struct {
    const char* what;
    std::vector<std::string> frames;  // the peer's messages, the first held
    int answers;                      // answers the peer then finds
  } cases[] = {
      {"not accepted", {ipt::MsgBody(MSG_PROTOCOL, {"100", "100", "900", "114", "ma", "0 "})}, 0},
      {"malformed", {ipt::MsgBody(MSG_PROTOCOL, {"100", "100"})}, 0},
      {"something else in between",
       {ipt::MsgBody(MSG_PROTOCOL, {"50", "100", "900", "114", "ma", "2 "}), ipt::MsgBody(MSG_LISTEN, {"0"})},
       1},
      {"peer gone", {ipt::MsgBody(MSG_PROTOCOL, {"50", "100", "900", "114", "ma", "2 "})}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const std::string& f : c.frames) ASSERT_TRUE(ipt::WriteFrame(peer_, f));
    Hold();
    if (std::string(c.what) == "peer gone") shutdown(peer_, SHUT_WR);
    EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_FAILED);
    for (int i = 0; i < c.answers; i++) EXPECT_EQ(Next()[0], "267");
    EXPECT_FALSE(dt::Readable(peer_));
    EXPECT_EQ(ErhGetError(), 0);
  }
}

TEST_F(ProtocolCheck, AHandleWithoutMessages) {
  EXPECT_EQ(DaProtocolCheck(4711), DA_PROTO_FAILED);
  EXPECT_EQ(ErhGetError(), 0);
}

}  // namespace
