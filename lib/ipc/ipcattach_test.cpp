// Attaching a handed-over connection and receiving on it with a time-out.
#include "ipc/ipcattach.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cmn/testing/fakeclock.h"
#include "ipc/ipc.h"
#include "ipc/ipctest.h"

namespace {

class Attach : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
  }
  void TearDown() override {
    if (sv_[1] >= 0) close(sv_[1]);
    ipt::IpcFixture::TearDown();
  }
  // A frame as the peer writes it: the big-endian length, then the body.
  void PeerSends(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    unsigned char word[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    ASSERT_EQ(write(sv_[1], word, 4), 4);
    ASSERT_EQ(write(sv_[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
  }
  int sv_[2] = {-1, -1};
};

TEST_F(Attach, TheHandedOverConnectionCarriesFramesBothWays) {
  int h = IpcAttachConnection(sv_[0], sv_[0]);
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcAttachConnection(sv_[0], sv_[0]), h);  // the same pair: the same handle
  PeerSends(std::string("6\0", 2));
  char buf[16] = {};
  EXPECT_EQ(IpcReceiveDataEx(h, buf, sizeof buf, 1200), 2);
  EXPECT_STREQ(buf, "6");
  EXPECT_EQ(IpcSendData(h, "1\0 3\0", 6), 10);
  char in[10];
  ASSERT_EQ(read(sv_[1], in, sizeof in), 10);
  EXPECT_EQ(std::string(in, 10), std::string("\0\0\0\x06" "1\0 3\0", 10));
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(IpcReceiveDataEx(h, buf, sizeof buf, 1200), 0);  // the peer closed
  IpcCloseConnection(h);
}

TEST_F(Attach, AMissingDescriptorIsRefused) {
  EXPECT_EQ(IpcAttachConnection(-1, 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_ATTACH);
  close(sv_[0]);
}

TEST_F(Attach, ASilentPeerEndsTheReceiveAtItsTimeOut) {
  int h = IpcAttachConnection(sv_[0], sv_[0]);
  ASSERT_GT(h, 0);
  zt::FakeClock clock(1700000000);
  clock.SimulateWaits();
  char buf[16];
  EXPECT_EQ(IpcReceiveDataEx(h, buf, sizeof buf, 1200), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
  EXPECT_GE(clock.ElapsedMs(), 1200000);
  IpcCloseConnection(h);
}

}  // namespace
