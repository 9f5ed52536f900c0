// Tests of the protocol check against the test session manager (smpeer):
// this process is the agent on a loopback connection, the session manager
// offers the levels the test scripts.
#include "dacmn/daproto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipctest.h"
#include "smpeerctl.h"

namespace {

using Fields = std::vector<std::string>;

class DaProtocolCheckTest : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("fsrs");
    h_ = IpcConnectToProcess("localhost", peer_.port(), 5);
    ASSERT_GT(h_, 0);
    ph_ = peer_.ExpectConnect();
    ASSERT_GT(ph_, 0);
  }
  // Receives the peer's first message into the handle's receive message, as
  // the agent does before the check.
  bool Hold() { return IpcReceiveStrMsg(h_) > 0; }
  // The answer the agent sends for `level`.
  static Fields Answer(const std::string& level, const std::string& final) {
    return {"27", level, "900", bldNoStr, "fsrs", final};
  }
  sm::SmPeer peer_;
  int h_ = -1;
  int ph_ = -1;
};

TEST_F(DaProtocolCheckTest, Level100IsNegotiatedInOneRound) {
  peer_.Offer(ph_, {"100"});
  peer_.Send(ph_, 44, {"listen", "data"});
  ASSERT_TRUE(Hold());
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_NEGOTIATED);
  // The peer's next message is held, its id read.
  StrMsg* held = IpcGetRecvStrMsg(h_);
  char* field = StrParseNextL(held);
  ASSERT_NE(field, nullptr);
  EXPECT_STREQ(field, "listen");
  sm::Message answer = peer_.ExpectMessage();
  EXPECT_EQ(answer.id, MSG_PROTOCOL);
  EXPECT_EQ(answer.fields, Answer("100", "2"));
  EXPECT_EQ(peer_.Expect("offered"), (Fields{"offered", std::to_string(ph_), "final"}));
}

TEST_F(DaProtocolCheckTest, AnotherLevelIsEchoedAndAskedAgain) {
  peer_.Offer(ph_, {"50", "70", "100"});
  peer_.Send(ph_, 44, {"listen"});
  ASSERT_TRUE(Hold());
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_NEGOTIATED);
  EXPECT_EQ(peer_.ExpectMessage().fields, Answer("50", "0"));
  EXPECT_EQ(peer_.ExpectMessage().fields, Answer("70", "0"));
  EXPECT_EQ(peer_.ExpectMessage().fields, Answer("100", "2"));
  EXPECT_EQ(StrParseInitL(IpcGetRecvStrMsg(h_), nullptr), 44);
}

TEST_F(DaProtocolCheckTest, AnotherFirstMessageIsLeftAlone) {
  peer_.Send(ph_, 44, {"listen"});
  ASSERT_TRUE(Hold());
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_NONE);
  EXPECT_EQ(StrParseInitL(IpcGetRecvStrMsg(h_), nullptr), 44);
  EXPECT_TRUE(peer_.Expect("message", 200).empty());  // nothing answered
}

TEST_F(DaProtocolCheckTest, AnOfferWithoutTheAcceptedBitFails) {
  peer_.Offer(ph_, {"100/4"});
  ASSERT_TRUE(Hold());
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_FAILED);
  EXPECT_TRUE(peer_.Expect("message", 200).empty());
}

TEST_F(DaProtocolCheckTest, ALostPeerFailsTheCheck) {
  // The peer takes one answer, has nothing more to offer and goes.
  peer_.Offer(ph_, {"50"});
  peer_.Drop(ph_);
  ASSERT_TRUE(Hold());
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_FAILED);
  EXPECT_EQ(peer_.ExpectMessage().fields, Answer("50", "0"));
}

TEST_F(DaProtocolCheckTest, AFailedSendFailsTheCheck) {
  peer_.Offer(ph_, {"100"});
  ASSERT_TRUE(Hold());
  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EPIPE);
  EXPECT_EQ(DaProtocolCheck(h_), DA_PROTO_FAILED);
}

TEST_F(DaProtocolCheckTest, AnUnknownHandleFails) { EXPECT_EQ(DaProtocolCheck(h_ + 50), DA_PROTO_FAILED); }

}  // namespace
