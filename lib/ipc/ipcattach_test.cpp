// Tests of the hand-over of a connection to a started program: attaching the
// inherited descriptors with and without the exported reconnect state, and
// receiving on an attached connection with a time-out.
#include "ipc/ipcattach.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/testing/fakeclock.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"
#include "ipc/tlstest.h"

namespace {

using ipt::IpcFixture;

// Each test attaches mine_ and plays the other process on peer_. The variable is cleared before
// and after a test, because an attach takes its state from the environment and a text left behind
// would change the next test. TearDown closes peer_ but not mine_, which goes with the handle that
// took it.
class AttachTest : public IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    unsetenv(IPC_METADATA_ENV);
    ASSERT_TRUE(ipt::LoopbackPair(&mine_, &peer_));
  }
  void TearDown() override {
    close(peer_);
    unsetenv(IPC_METADATA_ENV);
    IpcFixture::TearDown();
  }
  // The next frame's body on the peer's end, "" when none comes in 200 ms.
  std::string PeerFrame() {
    struct pollfd p = {peer_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return "";
    uint32_t n = 0;
    // The length arrives in network order: the bytes 00 00 00 1c announce a body of 28. A short
    // length gives the same "" as no frame at all.
    if (read(peer_, &n, 4) != 4) return "";
    std::string body(ntohl(n), '\0');
    size_t done = 0;
    // A stream may deliver the body in pieces, so reading goes on until the announced length is
    // complete; an end or error before that gives "".
    while (done < body.size()) {
      ssize_t r = read(peer_, body.data() + done, body.size() - done);
      if (r <= 0) return "";
      done += (size_t)r;
    }
    return body;
  }
  int mine_ = -1;
  int peer_ = -1;
};

// The %d takes the reconnect port. The sent counter is above the signed 32-bit range, so a counter
// cut to 32 bits would show up. The value of "secure" must stay the last character, because
// AttachTlsTest::Attach replaces it there.
const char kMeta[] =
    "guid=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\";recon.host=\"sm.example\";recon.port=%d;"
    "recon.nsent=3000000000;recon.nrecv=12;recon.pid=777;secure=0";

std::string MetaWithPort(int port) {
  char text[512];
  snprintf(text, sizeof text, kMeta, port);
  return text;
}

TEST_F(AttachTest, WithoutMetadataThePlainConnection) {
  int h = IpcAttachConnection(mine_, mine_);
  ASSERT_GT(h, 0);
  IpcEntry* e = IpcGetEntry(h, 1, "test");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, IPC_TYPE_TCP);
  EXPECT_EQ(e->reconFlags, 0);
  EXPECT_FALSE(GuidIsValid(&e->guid));
  // No text means no reconnect port is restored, so the attach never gets to IpcEnableReconnect
  // and the peer receives no MSG_META.
  EXPECT_EQ(PeerFrame(), "");
}

TEST_F(AttachTest, MetadataRestoresTheStateAndEnablesReconnect) {
  setenv(IPC_METADATA_ENV, MetaWithPort(5555).c_str(), 1);
  int h = IpcAttachConnection(mine_, mine_);
  ASSERT_GT(h, 0);
  EXPECT_EQ(getenv(IPC_METADATA_ENV), nullptr);
  IpcEntry* e = IpcGetEntry(h, 1, "test");
  ASSERT_NE(e, nullptr);
  char guid[GUID_TEXT_LEN + 1];
  EXPECT_STREQ(StrFromGuid(guid, &e->guid), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_STREQ(e->reconHost, "sm.example");
  EXPECT_EQ(e->reconPort, 5555);
  EXPECT_EQ(e->nrecv, 12);
  EXPECT_EQ(e->peerPid, 777);
  // MSG_META is the first frame, counted after the restored 3000000000.
  EXPECT_EQ(e->reconFlags, IPC_RECON_ENABLED);
  EXPECT_EQ(e->nsent, 3000000001LL);
  EXPECT_EQ(e->reconTimeout, IPC_RECON_TIMEOUT_DEFAULT);
  std::string meta = PeerFrame();
  // The explicit length is needed because the body contains NULs: 10 digits, a NUL, a blank, 14
  // characters in braces and two NULs make 28.
  EXPECT_EQ(meta, std::string("1296389185\0 {recon.ack=1;}\0\0", 28));
}

TEST_F(AttachTest, MetadataWithoutPortLeavesReconnectOff) {
  setenv(IPC_METADATA_ENV, MetaWithPort(0).c_str(), 1);
  int h = IpcAttachConnection(mine_, mine_);
  ASSERT_GT(h, 0);
  IpcEntry* e = IpcGetEntry(h, 1, "test");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(GuidIsValid(&e->guid));
  // With port 0 no metadata message is sent, so the counter is exactly the restored one, not one
  // higher as with port 5555.
  EXPECT_EQ(e->nsent, 3000000000LL);
  EXPECT_EQ(e->reconFlags, 0);
  EXPECT_EQ(PeerFrame(), "");
  EXPECT_EQ(getenv(IPC_METADATA_ENV), nullptr);
}

TEST_F(AttachTest, MetadataThatIsNotAnExportIsRefused) {
  // A valid text followed by a second, negative recon.nrecv: the extra field makes the whole text
  // refused, and nothing of it is used.
  setenv(IPC_METADATA_ENV, (MetaWithPort(5555) + ";recon.nrecv=-1").c_str(), 1);
  ErhClear("test", __LINE__);
  EXPECT_EQ(IpcAttachConnection(mine_, mine_), -1);
  EXPECT_EQ(ErhGetError(), 3033);
  // The variable is removed before its text is parsed, so it is gone after a refusal too.
  EXPECT_EQ(getenv(IPC_METADATA_ENV), nullptr);
  EXPECT_FALSE(ipt::IsOpen(mine_));  // the connection is closed, the peer sees it
  char c;
  EXPECT_EQ(read(peer_, &c, 1), 0);
}

TEST_F(AttachTest, ExportedStateGoesOnInTheAttachedHandle) {
  int sv[2];
  ASSERT_TRUE(ipt::LoopbackPair(&sv[0], &sv[1]));
  int from = IpcAttachConnectionBase(sv[0], sv[0]);
  ASSERT_GT(from, 0);
  IpcEntry* src = IpcGetEntry(from, 1, "test");
  ASSERT_EQ(StrToGuid(&src->guid, "99999999-8888-7777-6666-555555555555"), 1);
  snprintf(src->reconHost, sizeof src->reconHost, "%s", "back.example");
  src->reconPort = 7000;
  src->nsent = 40;
  src->nrecv = 41;
  src->peerPid = 42;
  // SetUp cleared the variable, so the values found in the second handle can only have come
  // through this export.
  ASSERT_EQ(IpcExport(from, nullptr), 0);
  int h = IpcAttachConnection(mine_, mine_);
  ASSERT_GT(h, 0);
  IpcEntry* e = IpcGetEntry(h, 1, "test");
  EXPECT_EQ(memcmp(&e->guid, &src->guid, sizeof e->guid), 0);
  EXPECT_STREQ(e->reconHost, "back.example");
  EXPECT_EQ(e->reconPort, 7000);
  EXPECT_EQ(e->nsent, 41);  // 40 and the metadata message
  EXPECT_EQ(e->nrecv, 41);
  EXPECT_EQ(e->peerPid, 42);
  close(sv[1]);
}

TEST_F(AttachTest, DescriptorTextsAreReadStrictly) {
  struct Case {
    const char* text;
    int read;
    int write;
  } cases[] = {{"5.6", 5, 6},       {"5", 5, -1},          {"", -1, -1},      {nullptr, -1, -1},
               {"a.b", -1, -1},     {"7.x", 7, -1},        {" 3.4", 3, 4},    {"3. 4", 3, 4},
               {"99999999999.1", -1, -1}, {"1.99999999999", 1, -1}, {"-1.2", -1, 2}, {"3,4", 3, -1}};
  for (const Case& c : cases) {
    // Both start at 0, a value no case expects, so an expected -1 proves that the parser wrote it.
    // In "99999999999.1" the first number does not fit, so the second is not read; in "-1.2" the
    // -1 is a number that was read, and the 2 behind the dot follows.
    int r = 0, w = 0;
    IpcAttachParseFds(c.text, &r, &w);
    EXPECT_EQ(r, c.read) << (c.text ? c.text : "NULL");
    EXPECT_EQ(w, c.write) << (c.text ? c.text : "NULL");
  }
  std::string text = std::to_string(mine_) + "." + std::to_string(mine_);
  int h = IpcAttachConnectionStr(text.c_str());
  EXPECT_GT(h, 0);
  EXPECT_EQ(IpcAttachConnectionStr(text.c_str()), h);  // the same descriptors: the same handle
  // With no dot the write descriptor is -1, which the attach refuses.
  EXPECT_EQ(IpcAttachConnectionStr("17"), -1);
  EXPECT_EQ(ErhGetError(), 3033);
}

// ---- A TLS connection handed over --------------------------------------------------

class AttachTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
    s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  }
  // Attaches one end of a loopback pair with the hand-over text `secure`
  // set, while a forked peer on the other end runs `peer` (with the client
  // configuration).  `check` gets the attach's result.
  void Attach(int secure, const std::function<std::string(int)>& peer, const std::function<void(int)>& check,
              const std::string& expected) {
    st::Bound(s_.install, [&](IpcSslApi*) {
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      // The fork leaves both processes with both descriptors, so each closes the one it does not
      // use. If this process kept `a` open, the peer's close would not reach `b` as an end of the
      // stream, and the failed handshake test depends on that.
      tt::TextPeer client([&] {
        close(b);
        return peer(a);
      });
      close(a);
      tt::UseConfig(s_.ServerDir());
      std::string text = MetaWithPort(0);
      // Turns the final "secure=0" into, for example, "secure=1"; this works because the value is
      // the last character. Port 0 keeps MSG_META out of the exchange.
      text.replace(text.size() - 1, 1, std::to_string(secure));
      setenv(IPC_METADATA_ENV, text.c_str(), 1);
      ErhClear("test", __LINE__);
      check(IpcAttachConnection(b, b));
      EXPECT_EQ(client.Result(), expected);
      EXPECT_TRUE(tt::NoLeaks());
    });
  }
  tt::Setup s_;
};

TEST_F(AttachTlsTest, SecureHandOverRunsTheServerHandshakeAtOnce) {
  Attach(
      1,
      [](int fd) {
        // The peer uses the base attach, which takes no hand-over text, and then runs the client
        // half of the handshake itself.
        int h = IpcAttachConnectionBase(fd, fd);
        return tt::Outcome(SecIpc_SSL_Connect(h));
      },
      [](int h) {
        ASSERT_GT(h, 0);
        EXPECT_NE(IpcGetEntry(h, 1, "test")->ssl, nullptr);
        EXPECT_EQ(IpcIsConnectionSecure(h), 1);
      },
      "rc=0 err=0");
}

TEST_F(AttachTlsTest, AFailedHandshakeFailsTheAttach) {
  // The peer goes away without a handshake, so the server side fails, and the attach must report
  // that instead of returning a plain handle.
  Attach(
      1, [](int fd) { close(fd); return std::string("closed"); },
      [](int h) {
        EXPECT_EQ(h, -1);
        EXPECT_EQ(ErhGetError(), 3039);
      },
      "closed");
}

// ---- Attached connections without hand-over text ----------------------------------

class Attach : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
  }
  void TearDown() override {
    // A test that closes the peer's end itself sets it to -1, so that the number, perhaps reused
    // by then, is not closed a second time.
    if (sv_[1] >= 0) close(sv_[1]);
    ipt::IpcFixture::TearDown();
  }
  // A frame as the peer writes it: the big-endian length, then the body.
  void PeerSends(const std::string& body) {
    // Shifts give the same byte order on every host: a body of 2 bytes is sent behind 00 00 00 02.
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
  // The length 2 keeps the NUL in the frame, so the received bytes are already a C string.
  PeerSends(std::string("6\0", 2));
  char buf[16] = {};
  EXPECT_EQ(IpcReceiveDataEx(h, buf, sizeof buf, 1200), 2);
  EXPECT_STREQ(buf, "6");
  // The six bytes are the five written in the literal and its own terminator; the result 10
  // includes the 4-byte length.
  EXPECT_EQ(IpcSendData(h, "1\0 3\0", 6), 10);
  char in[10];
  ASSERT_EQ(read(sv_[1], in, sizeof in), 10);
  // The literal is split after \x06 because the following 1 would otherwise be read as another hex
  // digit.
  EXPECT_EQ(std::string(in, 10), std::string("\0\0\0\x06" "1\0 3\0", 10));
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(IpcReceiveDataEx(h, buf, sizeof buf, 1200), 0);  // the peer closed
  IpcCloseConnection(h);
}

TEST_F(Attach, AMissingDescriptorIsRefused) {
  EXPECT_EQ(IpcAttachConnection(-1, 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_ATTACH);
  // The refused attach was never given this descriptor, so no handle closes it.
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
  // The time-out of 1200 is in seconds, hence 1200000 ms; the simulated waits move the fake clock,
  // so the test does not really wait.
  EXPECT_GE(clock.ElapsedMs(), 1200000);
  IpcCloseConnection(h);
}

}  // namespace
