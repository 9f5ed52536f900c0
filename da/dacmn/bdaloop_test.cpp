// Tests of the agents' frame receives on a TLS connection whose peer renews
// the session: the buffer manager's receive from the media agent (BmReceive)
// and the session-manager receive (RcIpcReceiveData) run the new client
// handshake that MSG_SSL_RECONNECT asks for and return the frame after it,
// never the request itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn/msg/strmsg.h"
#include "dacmn/bdaint.h"
#include "dacmn/breconn.h"
#include "ipc/tlstest.h"

namespace {

class AgentReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
    s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  }
  tt::Setup s_;
};

TEST_F(AgentReceiveTest, ReceivesRenewTheSessionAndReturnTheNextFrame) {
  const std::string renewed = "rc=0 err=0 request=9 accept=0 after=14";
  tt::OverTls(s_, tt::RenewAndSendAfter, [](int h) {
    char buf[64] = {};
    EXPECT_EQ(RcIpcReceiveData(h, buf, sizeof buf), 10);
    EXPECT_STREQ(buf + 3, "after");
  }, renewed);
  tt::OverTls(s_, tt::RenewAndSendAfter, [](int h) {
    EXPECT_EQ(BmReceive(h, nullptr, 0), 10);  // into the handle's receive message
    EXPECT_STREQ(StrMsgTextL(IpcGetRecvStrMsg(h)) + 3, "after");
  }, renewed);
}

}  // namespace
