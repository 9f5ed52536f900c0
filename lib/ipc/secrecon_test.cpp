// Tests of the MSG_SSL_RECONNECT calls on plain connections: nothing is
// sent, nothing is consumed, every receive passes through unchanged.
#include "ipc/secrecon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

using ipt::IpcFixture;

std::string Frame(const std::string& body) {
  uint32_t n = htonl((uint32_t)body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

class PlainReconnectTest : public IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
  }
  void TearDown() override {
    close(peer_);
    IpcFixture::TearDown();
  }
  void PeerSends(const std::string& bytes) { ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  bool PeerHasNothing() {
    struct pollfd p = {peer_, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
  }
  IpcEntry* e_ = nullptr;
  int peer_ = -1;
};

const std::string kReconnect("400\0\0", 5);
const std::string kData("9\0 data\0\0", 9);

TEST_F(PlainReconnectTest, SendReconnectSendsNothing) {
  EXPECT_EQ(SecIpcSendReconnect(e_->handle), 0);
  EXPECT_TRUE(PeerHasNothing());
  EXPECT_EQ(SecIpcSendReconnect(999), -1);
  EXPECT_EQ(ErhGetError(), 3001);
}

TEST_F(PlainReconnectTest, ExpectAndCheckReadNothing) {
  PeerSends(Frame(kData));
  EXPECT_EQ(SecIpcExpectReconnect(e_->handle, 1), 0);
  EXPECT_EQ(SecIpcCheckReconnect(e_->handle, 1), 1);
  EXPECT_EQ(e_->peekSize, 0);
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), (int)kData.size());
  EXPECT_EQ(SecIpcExpectReconnect(999, 1), -1);
  EXPECT_EQ(SecIpcCheckReconnect(999, 1), -1);
}

TEST_F(PlainReconnectTest, ReceivesDeliverTheRequestUnchanged) {
  PeerSends(Frame(kReconnect) + Frame(kData) + Frame(kReconnect) + Frame(kData));
  char buf[64];
  EXPECT_EQ(IpcReceiveData(e_->handle, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), kReconnect);
  EXPECT_EQ(IpcReceiveDataEx(e_->handle, nullptr, 0, 1), (int)kData.size());
  StrMsg msg;
  StrMsgInitL(&msg);
  EXPECT_EQ(IpcReceiveStrMsgL(e_->handle, &msg), 5);
  EXPECT_EQ(SecIpcHandleReconnectStrMsg(5, e_->handle, &msg, 1), 5);
  StrMsgFreeBuffersL(&msg);
  EXPECT_EQ(SecIpcHandleReconnectMsgData(e_->handle, buf, sizeof buf, 1), (int)kData.size());
  EXPECT_EQ(SecIpcHandleReconnectStrMsg(5, 999, nullptr, 1), -1);
  EXPECT_EQ(SecIpcHandleReconnectMsgData(999, buf, sizeof buf, 1), -1);
}

}  // namespace
