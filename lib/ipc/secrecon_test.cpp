// Tests of the MSG_SSL_RECONNECT calls: on plain connections nothing is
// sent, nothing is consumed and every receive passes through unchanged; on
// TLS connections (certificates made by the test, the server side in a
// forked peer) the request renews the session where it arrives.
#include "ipc/secrecon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"
#include "ipc/ipcwaittest.h"
#include "ipc/sectest.h"
#include "ipc/tlstest.h"

namespace {

using ipt::IpcFixture;


// The entry under test is one end of a loopback connection without a TLS session, and peer_ is the
// bare descriptor of the other end. The tests write frames to it and check that nothing comes out
// of it.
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
  void PeerSends(const std::vector<std::string>& bodies) {
    for (const std::string& b : bodies) ASSERT_TRUE(ipt::WriteFrame(peer_, b));
  }
  bool PeerHasNothing() {
    struct pollfd p = {peer_, POLLIN, 0};
    // poll returns 0 only when the 100 ms pass without an event. Data or a closed connection would
    // make it return 1.
    return poll(&p, 1, 100) == 0;
  }
  IpcEntry* e_ = nullptr;
  int peer_ = -1;
};

// The explicit length keeps the NUL bytes; without it the string would end after "400". In kData
// the id "9", a NUL and a space take three bytes, "data" four and the closing NULs two, which
// makes 9.
const std::string kReconnect("400\0\0", 5);
const std::string kData("9\0 data\0\0", 9);

TEST_F(PlainReconnectTest, SendReconnectSendsNothing) {
  EXPECT_EQ(SecIpcSendReconnect(e_->handle), 0);
  EXPECT_TRUE(PeerHasNothing());
  EXPECT_EQ(SecIpcSendReconnect(999), -1);
  EXPECT_EQ(ErhGetError(), 3001);
}

TEST_F(PlainReconnectTest, ExpectAndCheckReadNothing) {
  // A frame is already waiting, so a call that read from the socket would find it. The peekSize of
  // 0 and the full receive below show that neither call did.
  PeerSends({kData});
  EXPECT_EQ(SecIpcExpectReconnect(e_->handle, 1), 0);
  EXPECT_EQ(SecIpcCheckReconnect(e_->handle, 1), 1);
  EXPECT_EQ(e_->peekSize, 0);
  EXPECT_EQ(IpcReceiveStrMsg(e_->handle), (int)kData.size());
  EXPECT_EQ(SecIpcExpectReconnect(999, 1), -1);
  EXPECT_EQ(SecIpcCheckReconnect(999, 1), -1);
}

TEST_F(PlainReconnectTest, ReceivesDeliverTheRequestUnchanged) {
  // Four frames for four ways to receive: into a buffer, into the handle's StrMsg, into the
  // caller's StrMsg and through the reconnect call. Each takes one, in order.
  PeerSends({kReconnect, kData, kReconnect, kData});
  char buf[64];
  EXPECT_EQ(IpcReceiveData(e_->handle, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), kReconnect);
  EXPECT_EQ(IpcReceiveDataEx(e_->handle, nullptr, 0, 1), (int)kData.size());
  StrMsg msg;
  StrMsgInitL(&msg);
  EXPECT_EQ(IpcReceiveStrMsgL(e_->handle, &msg), 5);
  // The message does hold the request, but without a session the loop is not entered and the given
  // 5 comes back.
  EXPECT_EQ(SecIpcHandleReconnectStrMsg(5, e_->handle, &msg, 1), 5);
  StrMsgFreeBuffersL(&msg);
  EXPECT_EQ(SecIpcHandleReconnectMsgData(e_->handle, buf, sizeof buf, 1), (int)kData.size());
  // The unknown handle decides, even though the result passed in is positive.
  EXPECT_EQ(SecIpcHandleReconnectStrMsg(5, 999, nullptr, 1), -1);
  EXPECT_EQ(SecIpcHandleReconnectMsgData(999, buf, sizeof buf, 1), -1);
}

// ---- TLS connections -----------------------------------------------------------------

class TlsReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
    s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  }
  void Run(const std::function<std::string(int)>& server, const std::function<void(int)>& client,
           const std::string& expected = "") {
    tt::OverTls(s_, server, client, expected);
  }
  tt::Setup s_;
};

// The server side: `before` frames, then the renewal and the frame "after".
std::function<std::string(int)> RenewingServer(int before) {
  // The count is captured by value because the returned function runs after this one has ended.
  return [before](int h) {
    std::string text;
    // Each send reports the 9 bytes of kData plus 4 more for the frame, which gives the "data=13"
    // expected below.
    for (int i = 0; i < before; i++) text += "data=" + std::to_string(IpcSendData(h, kData.data(), (int)kData.size())) + " ";
    return text + tt::RenewAndSendAfter(h);
  };
}

TEST_F(TlsReconnectTest, ExpectToleratesOneFrameAndDeliversItAfterwards) {
  Run(RenewingServer(1), [](int h) {
    // Kept only to compare addresses; the old session must not be used after the renewal.
    ssl_st* before = IpcGetEntry(h, 1, "test")->ssl;
    EXPECT_EQ(SecIpcExpectReconnect(h, 5), 0);
    EXPECT_NE(IpcGetEntry(h, 1, "test")->ssl, before);  // a new session
    // The frame that came before the request is delivered first, and "after" follows it, so the
    // order of sending is kept.
    EXPECT_EQ(IpcReceiveStrMsg(h), (int)kData.size());
    // The offset 3 skips the id "9", its NUL and the space in front of the text.
    EXPECT_STREQ(StrMsgTextL(IpcGetRecvStrMsg(h)) + 3, "data");
    EXPECT_EQ(IpcReceiveStrMsg(h), 10);
    EXPECT_STREQ(StrMsgTextL(IpcGetRecvStrMsg(h)) + 3, "after");
  }, "rc=0 err=0 data=13 request=9 accept=0 after=14");
}

TEST_F(TlsReconnectTest, ExpectRefusesTwoFramesBeforeTheRequest) {
  Run(RenewingServer(2), [](int h) {
    // The first frame is set aside and the second is again not the request, so the wait ends
    // before any handshake.
    EXPECT_EQ(SecIpcExpectReconnect(h, 5), -1);
  });
}

TEST_F(TlsReconnectTest, ReceivesRenewTheSessionAndGoOn) {
  // Each run opens a connection of its own, so every receive call meets the request as the first
  // frame. The 10 is the size of the "after" frame: three bytes in front, five of text and two
  // NULs.
  Run(RenewingServer(0), [](int h) {
    EXPECT_EQ(IpcReceiveStrMsg(h), 10);
    EXPECT_STREQ(StrMsgTextL(IpcGetRecvStrMsg(h)) + 3, "after");
  }, "rc=0 err=0 request=9 accept=0 after=14");
  Run(RenewingServer(0), [](int h) {
    char buf[64];
    EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), 10);
    EXPECT_STREQ(buf + 3, "after");
  });
  Run(RenewingServer(0), [](int h) {
    EXPECT_EQ(SecIpcCheckReconnect(h, 5), 2);
    // The check only peeks, so the receive below still gets all 10 bytes.
    EXPECT_EQ(SecIpcCheckReconnect(h, 5), 1);  // "after" waits
    EXPECT_EQ(IpcReceiveDataEx(h, nullptr, 0, 5), 10);
  });
}

TEST_F(TlsReconnectTest, OnAReconnectHandleTheRequestIsNeitherCountedNorKept) {
  Run(
      [](int h) {
        IpcEntry* e = IpcGetEntry(h, 1, "test");
        // These two flags make 3. IPC_RECON_NOACK is left out, so the "flags=3" in the expected
        // text shows that the send took its temporary bit away again.
        e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;
        int rc = SecIpcSendReconnect(h);
        std::string text = "request=" + std::to_string(rc) + " nsent=" + std::to_string(e->nsent) +
                           " kept=" + std::to_string(e->wcache.count) + " flags=" + std::to_string(e->reconFlags);
        // Accept has to follow the request, because the client starts its handshake only when it
        // reads it.
        text += " accept=" + std::to_string(SecIpc_SSL_Accept(h));
        std::string after("9\0 after\0\0", 10);
        text += " after=" + std::to_string(IpcSendData(h, after.data(), (int)after.size()));
        // Now 1: the ordinary message is counted, while the request before it left the count at 0.
        text += " nsent=" + std::to_string(e->nsent);
        char c;
        // Waits until the client sends something or closes, so that this end stays open while the
        // client is still receiving.
        ssize_t unused = read(e->readSock, &c, 1);
        (void)unused;
        return text;
      },
      [](int h) {
        IpcEntry* e = IpcGetEntry(h, 1, "test");
        e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK;
        EXPECT_EQ(IpcReceiveStrMsg(h), 10);  // the request consumed by the filter, the session renewed
        // Two frames arrived, the request and "after", but only the second one is counted.
        EXPECT_EQ(e->nrecv, 1);
      },
      "rc=0 err=0 request=9 nsent=0 kept=0 flags=3 accept=0 after=14 nsent=1");
}

}  // namespace
