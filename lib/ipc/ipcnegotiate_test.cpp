// The protocol-information negotiation over loopback connections: the
// connecting side against scripted answers (versions, refusals, errors, the
// answer time-out, what it takes over), the accepting side's decisions
// (plain, refused, reconnect and socket-passing requests, TLS asked for but
// not enabled here), the negotiation by listen flags with what it reads and
// leaves, and both ends of one connection holding the same GUID.  Tests that
// need the security configuration run in a child with an install tree.
#include "ipc/ipcnegotiate.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"
#include "ipc/tlstest.h"

namespace {

static const char kSrc[] = "$Id: /src/lib/ipc/ipcnegotiate_test.cpp#1 $";
static const char kGuid[] = "00112233-4455-6677-8899-aabbccddeeff";

// An answer of a peer: version, flags and the key list.
std::string Answer(int version, int flags, const std::string& keys = "") {
  return ipt::ProtoBody(10, 100, version, "114", "peerprog", std::to_string(flags) + " " + keys);
}

// A request of a client with the flags and keys given.
std::string Request(int flags, const std::string& keys = "{pid=4711;time=5;}") {
  return ipt::ProtoBody(10, 100, 900, "114", "client", std::to_string(flags) + " " + keys);
}

// 1 when something can be read on `fd` within `ms`.
bool Readable(int fd, int ms = 100) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// The flags (leading number of the last field) and the last field of a
// MSG_PROTOCOL body; -1 for another message.
int FlagsOf(const std::string& body, std::string* last = nullptr) {
  std::vector<std::string> f = ipt::Fields(body);
  if (f.size() != 7 || f[0] != "267") return -1;
  if (last != nullptr) *last = f[6];
  return atoi(f[6].c_str());
}

std::string GuidText(const Guid& g) {
  char text[GUID_TEXT_LEN + 1];
  return StrFromGuid(text, &g);
}

// A fresh loopback connection per case: the entry e_ of this context and
// the raw socket peer_ of the other end.
class Negotiation : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("negtest");
    Renew();
  }
  void TearDown() override {
    unsetenv("ZR4_IPC_PROTOCOLINFOTMEOUT");
    if (peer_ >= 0) close(peer_);
    ipt::IpcFixture::TearDown();
  }
  void Renew() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
    h_ = e_->handle;
    snprintf(e_->peerHost, sizeof e_->peerHost, "127.0.0.1");
  }
  // Reads the message this side sent to the peer.
  std::string Sent() {
    std::string body;
    EXPECT_TRUE(ipt::ReadFrame(peer_, &body, 2000));
    return body;
  }
  IpcEntry* e_ = nullptr;
  int h_ = -1;
  int peer_ = -1;
};

// ---- Connecting side ----------------------------------------------------------------

TEST_F(Negotiation, TheAnswerDecidesPlainOrRefusedByVersionAndFlags) {
  struct Case {
    int version;
    int flags;
    int rc;
  };
  const Case cases[] = {
      {619, 0, 0},    // an older peer never sets the bit
      {620, 0, -1},   // a newer one refuses so
      {900, 0, -1},
      {900, 2, 0},    // accepted
      {619, 2, 0},
      {900, 6, -1},   // TLS follows: no handshake with a peer that does not speak it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.flags));
    Renew();
    ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(c.version, c.flags)));
    EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e_, nullptr, IPC_NEG_CONFIG, nullptr), c.rc);
    std::string last;
    EXPECT_EQ(FlagsOf(Sent(), &last), 0);  // TLS is off here: no TLS asked for
    EXPECT_TRUE(IpcIsValidHandle(h_));     // the handle stays open
    ErhClear(kSrc, __LINE__);
  }
}

TEST_F(Negotiation, TheConnectingSideTakesOverThePeersIdentity) {
  StrToGuid(&e_->guid, "00000000-0000-0000-0000-0000000000aa");
  ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(900, 2, "{pid=77;guid='" + std::string(kGuid) +
                                                        "';recon.host='back.example';recon.port=4000;}")));
  IpcProtocolInfo answer;
  EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e_, nullptr, IPC_NEG_CONFIG, &answer), 0);
  EXPECT_EQ(GuidText(e_->guid), kGuid);
  EXPECT_EQ(e_->peerPid, 77);
  EXPECT_STREQ(e_->reconHost, "back.example");
  EXPECT_EQ(e_->reconPort, 4000);
  EXPECT_STREQ(e_->peerProg, "peerprog");
  // The caller's answer record holds the answer and owns its host text.
  EXPECT_EQ(answer.pid, 77);
  ASSERT_NE(answer.reconHost, nullptr);
  EXPECT_STREQ(answer.reconHost, "back.example");
  safe_free(answer.reconHost, kSrc, __LINE__);

  // An answer without GUID and reconnect target leaves the entry's.
  Renew();
  StrToGuid(&e_->guid, kGuid);
  strcpy(e_->reconHost, "mine");
  e_->reconPort = 5;
  ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(900, 2, "{pid=78;recon.host='other';}")));
  EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e_, nullptr, IPC_NEG_CONFIG, nullptr), 0);
  EXPECT_EQ(GuidText(e_->guid), kGuid);
  EXPECT_STREQ(e_->reconHost, "mine");
  EXPECT_EQ(e_->reconPort, 5);
  EXPECT_EQ(e_->peerPid, 78);
}

TEST_F(Negotiation, TheAnswerOfTheFinalServerOfAPassingRouteMarksTheEntry) {
  ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(900, 2, "{pass.mode=3;}")));
  EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e_, nullptr, IPC_NEG_CONFIG, nullptr), 0);
  EXPECT_NE(e_->status & IPC_STATUS_PASSED, 0);
  ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(900, 2, "{pass.mode=2;}")));
  EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e_, nullptr, IPC_NEG_CONFIG, nullptr), 0);
  EXPECT_EQ(e_->status & IPC_STATUS_PASSED, 0);
}

// Which answers say that the accepting side no longer knows the
// connection: only a refusal (by a peer that sets the accept flag) that
// names no connection and reports no error.  Every other refusal names the
// connection's GUID.
TEST_F(Negotiation, OnlyARefusalWithoutGuidSaysThePeerNoLongerKnowsTheConnection) {
  const std::string guid = "{guid='" + std::string(kGuid) + "';}";
  struct Case {
    int version;
    int flags;
    std::string keys;
    int rc;
    bool forgets;
  } cases[] = {
      {900, 0, "", -1, true},
      {620, 0, "{pid=5;}", -1, true},
      {900, 0, guid, -1, false},          // refused for another reason
      {900, 0, "{error=88;}", -1, false},  // a socket-passing error
      {619, 0, "", 0, false},             // an older peer: accepted
      {900, 2, "", 0, false},             // accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.flags) + " " + c.keys);
    Renew();
    ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(c.version, c.flags, c.keys)));
    IpcProtocolInfo answer;
    EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e_, nullptr, IPC_NEG_CONFIG, &answer), c.rc);
    EXPECT_EQ(IpcAnswerForgets(&answer), c.forgets);
    safe_free(answer.reconHost, kSrc, __LINE__);
    ErhClear(kSrc, __LINE__);
  }
  // Nothing received is no answer.
  IpcProtocolInfo none;
  memset(&none, 0, sizeof none);
  EXPECT_FALSE(IpcAnswerForgets(&none));
  EXPECT_FALSE(IpcAnswerForgets(nullptr));
}

TEST_F(Negotiation, APeersSocketPassingErrorIs3012WithItsValue) {
  ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(900, 2, "{error=5;}")));
  EXPECT_EQ(SecIpcNegotiateProtoConnectEx(h_, nullptr, IPC_NEG_CONFIG), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_CONNECT);
  EXPECT_EQ(ErhGetSysErrno(), 5);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  EXPECT_FALSE(IpcIsValidHandle(h_));
}

TEST_F(Negotiation, ARefusalClosesTheHandleWith3039) {
  ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(620, 0)));
  EXPECT_EQ(SecIpcNegotiateProtoConnectEx(h_, nullptr, IPC_NEG_CONFIG), -1);
  EXPECT_FALSE(IpcIsValidHandle(h_));
  EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  // A plain answer keeps the handle.
  Renew();
  ErhClear(kSrc, __LINE__);
  ASSERT_TRUE(ipt::WriteFrame(peer_, Answer(619, 0)));
  EXPECT_EQ(SecIpcNegotiateProtoConnectEx(h_, nullptr, IPC_NEG_CONFIG), 0);
  EXPECT_TRUE(IpcIsValidHandle(h_));
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_EQ(SecIpcNegotiateProtoConnectEx(9999, nullptr, IPC_NEG_CONFIG), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
}

TEST_F(Negotiation, AnAnswerThatIsNotMsgProtocolOrCannotBeReadFails) {
  int fd = peer_;
  IpcEntry* e = e_;
  auto r = ipt::Traced([&] {
    ASSERT_TRUE(ipt::WriteFrame(fd, ipt::MsgBody(5, {"x"})));
    EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e, nullptr, IPC_NEG_CONFIG, nullptr), -1);
    ASSERT_TRUE(ipt::WriteFrame(fd, ipt::MsgBody(267, {"10", "100", "900"})));
    EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e, nullptr, IPC_NEG_CONFIG, nullptr), -1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("Expecting MSG_PROTOCOL. Msg 5 received."), std::string::npos) << r.trace;
  EXPECT_EQ(zt::CountOf(r.debugLog, "IpcParseProtocolInfo error"), 1) << r.debugLog;
}

TEST_F(Negotiation, TheAnswerTimeOutIsTheSettingOrTheEnvironment) {
  struct Case {
    int setting;
    const char* env;  // NULL: unset
    int asked;        // the poll's time-out in ms, INT_MIN: none (blocking read)
  };
  const Case cases[] = {{7, nullptr, 7000}, {7, "3", 3000}, {0, "2", 2000}, {7, "-5", INT_MIN}, {0, nullptr, INT_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + "/" + (c.env != nullptr ? c.env : "unset"));
    Renew();
    IpcGetGlobal()->protocolInfoTimeout = c.setting;
    if (c.env != nullptr) {
      setenv("ZR4_IPC_PROTOCOLINFOTMEOUT", c.env, 1);
    } else {
      unsetenv("ZR4_IPC_PROTOCOLINFOTMEOUT");
    }
    // Without a limit the read blocks: the peer's end of stream ends it.
    if (c.asked == INT_MIN) shutdown(peer_, SHUT_WR);
    ipt::ShortPolls polls;
    EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e_, nullptr, IPC_NEG_CONFIG, nullptr), -1);
    EXPECT_EQ(polls.Asked(), c.asked);
    ErhClear(kSrc, __LINE__);
  }
  IpcGetGlobal()->protocolInfoTimeout = 0;
}

// ---- Connecting side with a security configuration -----------------------------------

class SecureNegotiation : public ::testing::Test {
 protected:
  // Runs `body` in a child with the common library and IPC started on the
  // install tree, on a loopback entry and its raw peer.
  void Child(const std::function<void(IpcEntry*, int)>& body) {
    auto r = ipt::Traced([&] {
      st::StartCmn(install_);
      ASSERT_EQ(IpcInit(0), 0);
      int peer = -1;
      IpcEntry* e = ipt::LoopbackEntry(&peer);
      ASSERT_NE(e, nullptr);
      snprintf(e->peerHost, sizeof e->peerHost, "127.0.0.1");
      body(e, peer);
      close(peer);
      IpcTerminate();
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << r.unexpected;
  }
  st::Install install_;
};

TEST_F(SecureNegotiation, TheRequestAsksForTlsAsTheConfigurationSays) {
  install_.SetTls(true);
  Child([](IpcEntry* e, int peer) {
    IpcProtocolInfo own;
    IpcInitProtocolInfo(&own, 10, 100, 0);
    ASSERT_TRUE(ipt::WriteFrame(peer, Answer(619, 0)));
    SecIpcNegotiateProtoConnectAt(e, &own, IPC_NEG_CONFIG, nullptr);
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(peer, &body));
    EXPECT_EQ(FlagsOf(body), 4);
    EXPECT_EQ(own.flags, 4u);
    // With IPC_NEG_ASGIVEN the record's bit stands as it is.
    IpcInitProtocolInfo(&own, 10, 100, 0);
    ASSERT_TRUE(ipt::WriteFrame(peer, Answer(619, 0)));
    SecIpcNegotiateProtoConnectAt(e, &own, IPC_NEG_ASGIVEN, nullptr);
    ASSERT_TRUE(ipt::ReadFrame(peer, &body));
    EXPECT_EQ(FlagsOf(body), 0);
  });
  install_.SetTls(false);
  Child([](IpcEntry* e, int peer) {
    IpcProtocolInfo own;
    IpcInitProtocolInfo(&own, 10, 100, 4);
    ASSERT_TRUE(ipt::WriteFrame(peer, Answer(900, 2)));
    EXPECT_EQ(SecIpcNegotiateProtoConnectAt(e, &own, IPC_NEG_CONFIG, nullptr), 0);
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(peer, &body));
    EXPECT_EQ(FlagsOf(body), 0);  // cleared: TLS is off here
  });
}

// A plain "accepted" answer to a request for TLS is refused where this
// side's configuration requires TLS for the peer (loopback is this host).
TEST_F(SecureNegotiation, APlainAnswerWhereTlsIsRequiredIsADowngradeAndRefused) {
  install_.SetTls(true);
  Child([](IpcEntry* e, int peer) {
    ASSERT_TRUE(ipt::WriteFrame(peer, Answer(900, 2)));
    EXPECT_EQ(SecIpcNegotiateProtoConnectEx(e->handle, nullptr, IPC_NEG_CONFIG), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  });
  // An exception for the peer lets it answer plain.
  zt::WriteFile(install_.serverFile(), "127.0.0.1={\n\tencryption={\n\t\texception=1;\n\t};\n};\n");
  setenv("ZR4SEC_READ_LOCAL_EXCEPTIONS", "1", 1);
  Child([](IpcEntry* e, int peer) {
    ASSERT_TRUE(ipt::WriteFrame(peer, Answer(900, 2)));
    EXPECT_EQ(SecIpcNegotiateProtoConnectEx(e->handle, nullptr, IPC_NEG_CONFIG), 0);
  });
  unsetenv("ZR4SEC_READ_LOCAL_EXCEPTIONS");
}

// The accepting side where TLS is on: a plain peer of this host (which must
// talk TLS) is refused unless the listen allows plain peers.
TEST_F(SecureNegotiation, APlainPeerThatMustUseTlsIsRefused) {
  install_.SetTls(true);
  Child([](IpcEntry* e, int peer) {
    int h = e->handle;
    ASSERT_TRUE(ipt::WriteFrame(peer, Request(0)));
    ASSERT_GT(IpcReceiveStrMsg(h), 0);
    EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, e->recvMsg, nullptr, nullptr), -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(peer, &body));
    EXPECT_EQ(FlagsOf(body), 0);  // neither bit: the peer learns of the refusal
  });
  Child([](IpcEntry* e, int peer) {
    int h = e->handle;
    e->status |= IPC_STATUS_NOTNEGOT;
    ASSERT_TRUE(ipt::WriteFrame(peer, Request(0)));
    EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_REQUIRED | IPC_PI_PLAIN_ACCEPT, 5), 0);
    EXPECT_EQ(h, e->handle);
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(peer, &body));
    EXPECT_EQ(FlagsOf(body), 2);
  });
  // A peer that does not negotiate is refused without a word.
  Child([](IpcEntry* e, int peer) {
    int h = e->handle;
    ASSERT_TRUE(ipt::WriteFrame(peer, ipt::MsgBody(5, {"hello"})));
    ASSERT_GT(IpcReceiveStrMsg(h), 0);
    EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, e->recvMsg, nullptr, nullptr), -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
    char c;
    EXPECT_EQ(read(peer, &c, 1), 0);  // closed, nothing sent
  });
}

// The accepting side matches a remote peer by the name of its reverse
// look-up only when that name resolves back to the peer's address: a peer
// that names itself after a host with an exception still has to talk TLS.
TEST_F(SecureNegotiation, AReverseNameCountsOnlyWhenItResolvesBack) {
  install_.SetTls(true);
  zt::WriteFile(install_.serverFile(), "far.zelt.test={\n\tencryption={\n\t\texception=1;\n\t};\n};\n");
  struct Case {
    std::vector<std::string> forward;  // what far.zelt.test resolves to
    int flags;                         // of the reply
  };
  for (const Case& c : {Case{{"192.0.2.7"}, 2}, Case{{"192.0.2.99"}, 0}}) {
    auto r = ipt::Traced([&] {
      st::StartCmn(install_);
      ASSERT_EQ(IpcInit(0), 0);
      IpcPeekInstance()->preferredFamily = 0;
      ipt::StubResolver stub;
      ipt::FakeHost host;
      stub.Answer("thishost", {"127.0.0.1"});
      stub.names["192.0.2.7"] = "far.zelt.test";
      stub.Answer("far.zelt.test", c.forward);
      host.peer = "192.0.2.7";
      int other;
      IpcEntry* e = ipt::TcpPairEntry(&other);
      ASSERT_NE(e, nullptr);
      snprintf(e->peerHost, sizeof e->peerHost, "192.0.2.7");
      int h = e->handle;
      ASSERT_TRUE(ipt::WriteFrame(other, Request(0)));
      ASSERT_GT(IpcReceiveStrMsg(h), 0);
      SecIpcNegotiateProtoAccept(&h, e->recvMsg, nullptr, nullptr);
      std::string body;
      ASSERT_TRUE(ipt::ReadFrame(other, &body));
      EXPECT_EQ(FlagsOf(body), c.flags);
      close(other);
      IpcTerminate();
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << r.unexpected;
  }
}

// ---- Both sides in TLS -----------------------------------------------------------------

// The server side of a negotiation in a forked peer with the configuration
// in `dir`: the negotiation by `flags`, then one message echoed.  Its text:
// "rc=<negotiation> err=<mark> secure=<0/1>".
std::function<std::string()> NegotiateIn(const std::string& dir, int fd, int other, int flags) {
  return [=] {
    close(other);
    tt::UseConfig(dir);
    ErhClear(kSrc, __LINE__);
    int h = IpcAttachConnectionBase(fd, fd);
    IpcLookupEntry(h, "test")->status |= IPC_STATUS_NOTNEGOT;
    int rc = SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, flags, 5);
    std::string text = tt::Outcome(rc) + " secure=" + std::to_string(h > 0 ? IpcIsConnectionSecure(h) : -1);
    if (rc == 0 && IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 5) > 0) {
      StrMsg* m = IpcGetRecvStrMsg(h);
      StrMsgSetBufferL(IpcGetSendStrMsg(h), StrMsgTextL(m), 0, 0, STRMSG_SET_MEASURE);
      IpcSendStrMsg(h);
    }
    return text;
  };
}

class TlsNegotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
    s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  }
  // In a child with TLS bound: this side negotiates as the client over a
  // loopback pair with a forked server (IPC_PI_REQUIRED, the server's
  // configuration); `client` gets the handle and the negotiation's result,
  // then the server's text (NegotiateIn) must be `expected`.
  void Both(const std::string& expected, const std::function<void(int, int)>& client) {
    st::Bound(s_.install, [&](IpcSslApi*) {
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      tt::TextPeer server(NegotiateIn(s_.ServerDir(), b, a, IPC_PI_REQUIRED));
      close(b);
      int h = IpcAttachConnectionBase(a, a);
      client(h, SecIpcNegotiateProtoConnectEx(h, nullptr, IPC_NEG_CONFIG));
      EXPECT_EQ(server.Result(), expected);
    });
  }
  tt::Setup s_;
};

TEST_F(TlsNegotiation, SecureOnBothEndsThenData) {
  Both("rc=0 err=0 secure=1", [](int h, int rc) {
    ASSERT_EQ(rc, 0) << ErhGetError();
    EXPECT_EQ(IpcIsConnectionSecure(h), 1);
    StrMsg msg;
    StrMsgInitL(&msg);
    ASSERT_EQ(StrMsgBuildL(&msg, nullptr, 0, 5, "through TLS", nullptr), 0);
    EXPECT_GT(IpcSendStrMsgL(h, &msg), 0);
    StrMsgFreeBuffersL(&msg);
    ASSERT_GT(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 5), 0);
    StrMsg* m = IpcGetRecvStrMsg(h);
    EXPECT_EQ(StrParseInitL(m, nullptr), 5);
    EXPECT_STREQ(StrParseNextL(m), "through TLS");
    IpcCloseConnection(h);
  });
}

// The accepting side refuses when its handshake fails: the client's
// certificate is not trusted there.  The verification's mark comes first
// and stays (3069: the client's authority is unknown there).
TEST_F(TlsNegotiation, AFailedServerHandshakeRefuses) {
  s_.Server(tt::Files(s_.pki, "server.pem", "oldca.pem"));
  Both("rc=-1 err=" + std::to_string(IPC_ERR_CERTSELFSIGNED) + " secure=-1", [](int h, int rc) {
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(IpcIsValidHandle(h));
    EXPECT_NE(ErhGetError(), 0);
  });
}

// A client without TLS meets a server that requires it for this host: the
// refusal (flags 0) closes the connection.
TEST_F(TlsNegotiation, APlainClientWhereTlsIsRequiredIsRefused) {
  tt::Tls off = tt::Files(s_.pki, "client.pem", "trust.pem");
  off.enabled = false;
  s_.Client(off);
  Both("rc=-1 err=" + std::to_string(IPC_ERR_NEGOTIATE) + " secure=-1", [](int, int rc) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
  });
}

// One deadline for a new connection's whole negotiation, the TLS handshake
// in it: a client that asks for TLS at 50 s and then never begins its
// handshake is dropped at 60 s (the limit of a wait without deadline), not
// at 50 s plus a grace period of its own for the handshake (20 s).
TEST_F(TlsNegotiation, TheHandshakeIsWithinTheNegotiationsOneDeadline) {
  st::Bound(s_.install, [&](IpcSslApi*) {
    tt::UseConfig(s_.ServerDir());
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    int h = IpcAttachConnectionBase(a, a);
    IpcLookupEntry(h, "test")->status |= IPC_STATUS_NOTNEGOT;
    const std::string request = Request(IPC_PROTO_SECURE);
    zt::FakeClock clock;
    clock.SimulateWaits();
    clock.At(50000, [&] {
      if (!ipt::WriteFrame(b, request)) abort();
    });
    EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_REQUIRED, -1), -1);
    EXPECT_EQ(clock.ElapsedMs(), 60000);
    EXPECT_EQ(h, -1);
    std::string reply;
    ASSERT_TRUE(ipt::ReadFrame(b, &reply, 2000));
    EXPECT_EQ(FlagsOf(reply), IPC_PROTO_ACCEPTED | IPC_PROTO_SECURE);  // the handshake was to follow
    close(b);
  });
}

// ---- Accepting side -----------------------------------------------------------------

class Accepting : public Negotiation {
 protected:
  void SetUp() override {
    Negotiation::SetUp();
    e_->status |= IPC_STATUS_NOTNEGOT;
  }
  void Renew() {
    Negotiation::Renew();
    e_->status |= IPC_STATUS_NOTNEGOT;
  }
  // Writes `body` as the client and takes it as the first message received.
  StrMsg* Received(const std::string& body) {
    EXPECT_TRUE(ipt::WriteFrame(peer_, body));
    EXPECT_GT(IpcReceiveStrMsg(h_), 0);
    return e_->recvMsg;
  }
};

TEST_F(Accepting, ANewConnectionGetsAGuidThatTheReplyTellsTheClient) {
  int received = -1;
  int h = h_;
  IpcProtocolInfo own;
  IpcInitProtocolInfo(&own, 10, 100, 0);
  StrMsg* m = Received(Request(0, "{pid=4711;time=5;recon.host='cl.example';recon.port=6000;}"));
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, &own, &received), 0);
  EXPECT_EQ(h, h_);
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(GuidIsValid(&e_->guid));
  EXPECT_EQ(memcmp(&own.guid, &e_->guid, sizeof own.guid), 0);
  EXPECT_EQ(e_->peerPid, 4711);
  EXPECT_STREQ(e_->peerProg, "client");
  EXPECT_STREQ(e_->reconHost, "cl.example");
  EXPECT_EQ(e_->reconPort, 6000);
  EXPECT_EQ(e_->status & IPC_STATUS_CANENCRYPT, 0);
  std::string last;
  EXPECT_EQ(FlagsOf(Sent(), &last), 2);
  EXPECT_NE(last.find("guid='" + GuidText(e_->guid) + "'"), std::string::npos) << last;
  EXPECT_EQ(ErhGetError(), 0);

  // The next connection gets another GUID.
  Guid first = e_->guid;
  Renew();
  h = h_;
  m = Received(Request(0));
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, nullptr, nullptr), 0);
  EXPECT_NE(memcmp(&first, &e_->guid, sizeof first), 0);
}

TEST_F(Accepting, APeerAskingForTlsWhereItIsOffIsAcceptedPlainAndMarkedAsAbleToEncrypt) {
  int h = h_;
  StrMsg* m = Received(Request(4));
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, nullptr, nullptr), 0);
  EXPECT_NE(e_->status & IPC_STATUS_CANENCRYPT, 0);
  EXPECT_EQ(FlagsOf(Sent()), 2);
}

TEST_F(Accepting, APeerThatDoesNotNegotiateIsAcceptedWithoutReply) {
  int h = h_;
  int received = -1;
  StrMsg* m = Received(ipt::MsgBody(5, {"hello"}));
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, nullptr, &received), 0);
  EXPECT_EQ(received, 0);
  EXPECT_FALSE(Readable(peer_));
  EXPECT_FALSE(GuidIsValid(&e_->guid));
  h = h_;
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, nullptr, nullptr, nullptr), 0);
}

TEST_F(Accepting, AShortRequestIsReadAsAZeroRecord) {
  int h = h_;
  StrMsg* m = Received(ipt::MsgBody(267, {"10", "100"}));
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, nullptr, nullptr), 0);
  EXPECT_EQ(e_->peerPid, 0);
  EXPECT_STREQ(e_->peerProg, "");
  EXPECT_TRUE(GuidIsValid(&e_->guid));
  EXPECT_EQ(FlagsOf(Sent()), 2);
}

// A reconnect whose GUID names no handle here is refused.  The refusal
// names the GUID (the client takes it as a failed attempt), also where the
// caller's record last answered a new connection with another GUID; the
// caller's record stays as it was.
TEST_F(Accepting, AReconnectRequestOfAnUnknownClientIsRefused) {
  int h = h_;
  int fd = peer_;
  StrMsg* m = Received(Request(0, "{pid=4711;guid='" + std::string(kGuid) + "';}"));
  IpcProtocolInfo own;
  IpcInitProtocolInfo(&own, 10, 100, IPC_PROTO_ACCEPTED);
  StrToGuid(&own.guid, "00000000-0000-0000-0000-0000000000bb");
  auto r = ipt::Traced([&] {
    EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, &own, nullptr), -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    std::string body, last;
    ASSERT_TRUE(ipt::ReadFrame(fd, &body, 2000));
    EXPECT_EQ(FlagsOf(body, &last), 0);
    EXPECT_NE(last.find("guid='" + std::string(kGuid) + "'"), std::string::npos) << last;
    EXPECT_EQ(own.flags, IPC_PROTO_ACCEPTED);
    EXPECT_EQ(GuidText(own.guid), "00000000-0000-0000-0000-0000000000bb");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.debugLog.find("Reconnect request from unknown client. handle:" + std::to_string(h_)), std::string::npos)
      << r.debugLog;
  EXPECT_NE(r.debugLog.find("prog:client; pid:4711, guid:" + std::string(kGuid)), std::string::npos) << r.debugLog;
}

// Only a connection this context closed in order, as the passive end of a
// reconnect whose connection was whole, is remembered: for its reconnect
// time its reconnect is refused with an answer that names no connection
// and carries its counts at the close.  One whose reconnect error was
// pending (given up after a failure), one that was not passive, one asked
// for from another host, and one whose reconnect time has passed are
// unknown: the refusal names the GUID.
TEST_F(Accepting, OnlyAConnectionClosedInOrderIsRefusedAsClosedWithItsCounts) {
  struct Case {
    const char* name;
    uint8_t flags;      // the closed handle's reconnect flags
    const char* from;   // where the closed connection came from
    int64_t laterMs;    // simulated time from the close to the reconnect
    bool closed;        // refused as closed in order
    int32_t reconTimeout = 30;
  } cases[] = {
      {"closed in order", IPC_RECON_ENABLED | IPC_RECON_PASSIVE, "127.0.0.1", 0, true},
      {"just within its reconnect time", IPC_RECON_ENABLED | IPC_RECON_PASSIVE, "127.0.0.1", 29000, true},
      {"after its reconnect time", IPC_RECON_ENABLED | IPC_RECON_PASSIVE, "127.0.0.1", 31000, false},
      {"given up after a failure", IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR, "127.0.0.1", 0, false},
      {"the active end", IPC_RECON_ENABLED, "127.0.0.1", 0, false},
      {"from another host", IPC_RECON_ENABLED | IPC_RECON_PASSIVE, "192.0.2.7", 0, false},
      // The largest reconnect time the environment can give: kept to the
      // end of the clock, not wrapped into the past.
      {"the largest reconnect time", IPC_RECON_ENABLED | IPC_RECON_PASSIVE, "127.0.0.1", 3600000, true, INT32_MAX},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A GUID of its own per case: what one case remembered is not another's.
    const std::string guid = "00112233-4455-6677-8899-aabbccddee0" + std::to_string(n++);
    zt::FakeClock clock;
    IpcEntry* old = e_;
    StrToGuid(&old->guid, guid.c_str());
    old->reconFlags = c.flags;
    old->reconTimeout = c.reconTimeout;
    old->nsent = 7;
    old->nrecv = 5;
    // The closed connection's address and name (the reconnect comes from
    // 127.0.0.1).
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&old->peerAddr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, c.from, &a->sin_addr);
    old->peerAddrLen = sizeof(sockaddr_in);
    snprintf(old->peerHost, sizeof old->peerHost, "%s", c.from);
    ASSERT_EQ(IpcCloseConnection(h_), 0);
    clock.AdvanceMs(c.laterMs);
    Renew();
    int h = h_;
    StrMsg* m = Received(Request(0, "{pid=4711;guid='" + guid + "';}"));
    EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, nullptr, nullptr), -1);
    std::string body, last;
    ASSERT_TRUE(ipt::ReadFrame(peer_, &body, 2000));
    EXPECT_EQ(FlagsOf(body, &last), 0);
    if (c.closed) {
      EXPECT_EQ(last.find("guid"), std::string::npos) << last;
      EXPECT_NE(last.find("nsent=7;"), std::string::npos) << last;
      EXPECT_NE(last.find("nrecv=5;"), std::string::npos) << last;
    } else {
      EXPECT_NE(last.find("guid='" + guid + "'"), std::string::npos) << last;
      EXPECT_EQ(last.find("nsent="), std::string::npos) << last;
    }
    IpcProtocolInfo answer;
    StrMsg parsed;
    StrMsgInitL(&parsed);
    ASSERT_EQ(StrParseInitL(&parsed, body.data(), (int)body.size()), MSG_PROTOCOL);
    ASSERT_EQ(IpcParseProtocolInfo(&answer, &parsed), 0);
    EXPECT_EQ(IpcAnswerForgets(&answer), c.closed);
    safe_free(answer.reconHost, kSrc, __LINE__);
    StrMsgFreeBuffersL(&parsed);
    ErhClear(kSrc, __LINE__);
    Renew();
  }
}

// A reconnecting client whose connection is refused after its request was
// read (here: the reply cannot be sent) leaves the handle it named as it
// was: same number, same connection, every kept copy.
TEST_F(Accepting, ARefusedReconnectLeavesTheHandleItNamedAlone) {
  IpcEntry* old = e_;
  const int oldNumber = h_;
  const int oldPeer = peer_;
  peer_ = -1;
  StrToGuid(&old->guid, kGuid);
  old->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;
  IpcReconKeepSent(old, "f1", 2);
  IpcReconKeepSent(old, "f2", 2);
  old->reconFlags |= IPC_RECON_ERROR;
  const int oldSock = old->readSock;
  Renew();
  const int newNumber = h_;
  int h = h_;
  StrMsg* m = Received(Request(0, "{pid=4711;nrecv=1;guid='" + std::string(kGuid) + "';}"));
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, EPIPE);  // the reply
    EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, nullptr, nullptr), -1);
  }
  EXPECT_EQ(h, -1);
  EXPECT_FALSE(IpcIsValidHandle(newNumber));
  ASSERT_EQ(IpcGetEntry(oldNumber, 1, "test"), old);
  EXPECT_EQ(old->handle, oldNumber);
  EXPECT_EQ(old->readSock, oldSock);
  EXPECT_TRUE(ipt::IsOpen(oldSock));
  EXPECT_EQ(GuidText(old->guid), kGuid);
  EXPECT_EQ(old->nsent, 2);
  EXPECT_EQ(old->wcache.count, 2);
  EXPECT_NE(old->reconFlags & IPC_RECON_ERROR, 0);  // still waiting for its peer
  close(oldPeer);
}

// The reply to a reconnect names the connection's own GUID, also when the
// caller's record last answered a new connection.
TEST_F(Accepting, AReconnectIsAnsweredWithItsOwnGuid) {
  IpcEntry* old = e_;
  const int oldNumber = h_;
  const int oldPeer = peer_;
  peer_ = -1;
  StrToGuid(&old->guid, kGuid);
  old->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR;
  IpcProtocolInfo own;
  IpcInitProtocolInfo(&own, 10, 100, 0);
  Renew();
  int h = h_;
  ASSERT_EQ(SecIpcNegotiateProtoAccept(&h, Received(Request(0)), &own, nullptr), 0);
  const std::string fresh = GuidText(e_->guid);
  Sent();
  Renew();
  h = h_;
  ASSERT_EQ(SecIpcNegotiateProtoAccept(&h, Received(Request(0, "{pid=1;guid='" + std::string(kGuid) + "';}")), &own,
                                       nullptr),
            0);
  EXPECT_EQ(h, oldNumber);  // taken over
  std::string last;
  FlagsOf(Sent(), &last);
  EXPECT_NE(last.find("guid='" + std::string(kGuid) + "'"), std::string::npos) << last;
  EXPECT_EQ(last.find(fresh), std::string::npos) << last;
  close(oldPeer);
}

TEST_F(Accepting, ASocketPassingRequestIsRefusedByConfigurationWithError88) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Renew();
    int h = h_;
    int fd = peer_;
    IpcProtocolInfo own;
    IpcInitProtocolInfo(&own, 10, 100, IPC_PROTO_ACCEPTED);
    StrMsg* m = Received(Request(0, "{pid=1;pass.mode=" + std::to_string(mode) + ";pass.port=7000;}"));
    auto r = ipt::Traced([&] {
      EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, &own, nullptr), -1);
      EXPECT_EQ(h, -1);
      EXPECT_EQ(ErhGetError(), 0);  // a refusal by configuration marks nothing
      std::string body, last;
      ASSERT_TRUE(ipt::ReadFrame(fd, &body));
      EXPECT_EQ(FlagsOf(body, &last), 0);
      EXPECT_NE(last.find("error=88;"), std::string::npos) << last;
      EXPECT_EQ(own.error, 0);  // the caller's record is not changed
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(zt::CountOf(r.debugLog, "security alert: socket passing request disabled. cmnFirewallMode:0, pass_sockets:0"),
              1)
        << r.debugLog;
  }
  // A request already done goes on as a connection to this process.
  Renew();
  int h = h_;
  StrMsg* m = Received(Request(0, "{pid=1;pass.mode=3;}"));
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, m, nullptr, nullptr), 0);
  EXPECT_EQ(e_->pass.mode, 3);
}

TEST_F(Accepting, ASecureConnectionOrAnUnknownHandleIsLeftAlone) {
  int h = 9999;
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(h, 9999);
  ErhClear(kSrc, __LINE__);
  h = h_;
  e_->ssl = reinterpret_cast<ssl_st*>(&h);  // stands for a TLS session
  EXPECT_EQ(SecIpcNegotiateProtoAccept(&h, Received(Request(0)), nullptr, nullptr), 0);
  e_->ssl = nullptr;
  EXPECT_FALSE(Readable(peer_));
  EXPECT_FALSE(GuidIsValid(&e_->guid));
}

// ---- Negotiation by listen flags ---------------------------------------------------

TEST_F(Accepting, NoneAcceptsWithoutReadingAndWinsOverTheOthers) {
  for (int flags : {IPC_PI_NONE, IPC_PI_NONE | IPC_PI_REQUIRED}) {
    SCOPED_TRACE(flags);
    Renew();
    ASSERT_TRUE(ipt::WriteFrame(peer_, Request(0)));
    zt::SysFaults faults;
    int h = h_;
    EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, flags, 5), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::read) + faults.Calls(CmnSysId::recv), 0);
    EXPECT_EQ(e_->status & IPC_STATUS_NOTNEGOT, 0);
    EXPECT_FALSE(Readable(peer_));
    EXPECT_EQ(IpcReceiveStrMsg(h_), (int)Request(0).size());  // still there
  }
}

TEST_F(Accepting, OptionalWithNothingSeenAcceptsAtOnce) {
  ipt::ShortPolls polls;
  int h = h_;
  EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_OPTIONAL, 5), 0);
  EXPECT_EQ(polls.Asked(), INT_MIN);
  EXPECT_FALSE(Readable(peer_));
}

TEST_F(Accepting, OptionalLeavesAnotherMessageForTheApplication) {
  ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(5, {"hello"})));
  e_->status |= IPC_STATUS_PEEKDATA;
  int h = h_;
  EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_OPTIONAL, 5), 0);
  EXPECT_FALSE(Readable(peer_));
  ASSERT_EQ(IpcReceiveStrMsg(h_), (int)ipt::MsgBody(5, {"hello"}).size());
  EXPECT_EQ(StrParseInitL(e_->recvMsg, nullptr), 5);
}

TEST_F(Accepting, TheConsumedProtocolMessageNeverReachesTheApplication) {
  for (int flags : {0, IPC_PI_OPTIONAL, IPC_PI_REQUIRED}) {
    SCOPED_TRACE(flags);
    Renew();
    e_->status |= IPC_STATUS_PEEKDATA;
    ASSERT_TRUE(ipt::WriteFrame(peer_, Request(0)));
    ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(5, {"after"})));
    int h = h_;
    EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, flags, 5), 0);
    EXPECT_EQ(FlagsOf(Sent()), 2);
    ASSERT_GT(IpcReceiveStrMsg(h_), 0);
    EXPECT_EQ(StrParseInitL(e_->recvMsg, nullptr), 5);
  }
}

TEST_F(Accepting, RequiredRefusesAnotherFirstMessage) {
  ASSERT_TRUE(ipt::WriteFrame(peer_, ipt::MsgBody(5, {"hello"})));
  int h = h_;
  EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_REQUIRED, 5), -1);
  EXPECT_FALSE(Readable(peer_));
  // A peer that closed while awaited gives 0.
  Renew();
  shutdown(peer_, SHUT_WR);
  h = h_;
  EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_REQUIRED, 5), 0);
}

// The negotiation waits at least the grace period and at most the limit of
// a reconnect attempt (60 s), also for a caller that waits without a
// deadline (-1) or longer.  The clock is simulated: the wait asks for what
// is left of the negotiation's one deadline, and no real time may pass
// between its start and the wait.
TEST_F(Accepting, TheTimeOutIsAtLeastTheGracePeriodAndAtMostAnAttemptsLimit) {
  struct Case {
    int timeout;
    int asked;
  };
  IpcGetGlobal()->secGracePeriod = 2;
  for (const Case& c : {Case{0, 2000}, Case{1, 2000}, Case{5, 5000}, Case{60, 60000}, Case{61, 60000},
                        Case{3600, 60000}, Case{-1, 60000}}) {
    SCOPED_TRACE(c.timeout);
    Renew();
    // A read that blocks where it should not ends after a second.
    struct timeval tv = {1, 0};
    setsockopt(e_->readSock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    zt::FakeClock clock;
    ipt::ShortPolls polls;
    int h = h_;
    SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_REQUIRED, c.timeout);
    EXPECT_EQ(polls.Asked(), c.asked);
    ErhClear(kSrc, __LINE__);
  }
  IpcGetGlobal()->secGracePeriod = 20;
}

TEST_F(Accepting, TheInstanceGivesFlagsAndRecordWhenTheCallerGivesNone) {
  IpcProtocolInfo listener;
  IpcInitProtocolInfo(&listener, 10, 100, 0);
  strcpy(listener.program, "listener");
  inst_->piValue = &listener;
  inst_->piFlags = IPC_PI_REQUIRED | IPC_PI_PLAIN_ACCEPT;
  ASSERT_TRUE(ipt::WriteFrame(peer_, Request(0)));
  int h = h_;
  EXPECT_EQ(SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, 0, 5), 0);
  EXPECT_NE(e_->status & IPC_STATUS_PLAINOK, 0);
  std::vector<std::string> f = ipt::Fields(Sent());
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[5], "listener");
  EXPECT_EQ(memcmp(&listener.guid, &e_->guid, sizeof listener.guid), 0);
  inst_->piValue = nullptr;
  inst_->piFlags = 0;
}

TEST_F(Accepting, AcceptConnectionNegotiatesOnlyANewOpenConnection) {
  e_->status &= (uint8_t)~IPC_STATUS_NOTNEGOT;
  EXPECT_EQ(SecIpcAcceptConnection(h_, 5, nullptr, IPC_PI_REQUIRED), -2);
  EXPECT_EQ(SecIpcAcceptConnection(9999, 5, nullptr, IPC_PI_REQUIRED), -1);
  ErhClear(kSrc, __LINE__);

  Renew();
  ASSERT_TRUE(ipt::WriteFrame(peer_, Request(0)));
  EXPECT_EQ(SecIpcAcceptConnection(h_, 5, nullptr, IPC_PI_OPTIONAL), h_);  // the probe saw the request
  EXPECT_EQ(FlagsOf(Sent()), 2);
  EXPECT_EQ(e_->status & IPC_STATUS_NOTNEGOT, 0);

  Renew();
  close(peer_);
  peer_ = -1;
  EXPECT_EQ(SecIpcAcceptConnection(h_, 5, nullptr, IPC_PI_REQUIRED), -1);
}

// ---- Both ends -------------------------------------------------------------------------

// A child connects with the agents' connect call and reports what it holds;
// this side accepts with a listen of its own.
TEST_F(Negotiation, BothEndsHoldTheSameGuid) {
  ASSERT_EQ(IpcAcceptConnections((int)IPC_PORT_LOOPBACK), 0);
  int port = IpcGetListenPort() & (int)IPC_PORT_MASK;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  ipt::Peer client([&] {
    close(report[0]);
    CmnSetProgName("client");
    int h = IpcConnectToProcess("localhost", port, 5);
    std::string text = h > 0 ? GuidText(IpcLookupEntry(h, "test")->guid) + " " + IpcLookupEntry(h, "test")->peerProg
                             : "failed";
    if (write(report[1], text.data(), text.size()) != (ssize_t)text.size()) _exit(1);
    close(report[1]);
    char c;
    if (h > 0 && read(IpcLookupEntry(h, "test")->readSock, &c, 1) < 0) _exit(2);  // until this side closes
    _exit(0);
  });
  close(report[1]);
  struct pollfd p[2] = {{inst_->listenSock4, POLLIN, 0}, {inst_->listenSock6, POLLIN, 0}};
  ASSERT_EQ(poll(p, 2, 5000), 1);
  int h = IpcNewConnection(inst_, (p[0].revents & POLLIN) != 0 ? inst_->listenSock4 : inst_->listenSock6);
  ASSERT_GT(h, 0);
  EXPECT_EQ(SecIpcAcceptConnection(h, 5, nullptr, IPC_PI_REQUIRED), h);
  IpcEntry* e = IpcLookupEntry(h, "test");
  char text[128] = "";
  ASSERT_GT(read(report[0], text, sizeof text - 1), 0);
  close(report[0]);
  EXPECT_EQ(std::string(text), GuidText(e->guid) + " negtest");
  EXPECT_STREQ(e->peerProg, "client");
  IpcCloseConnection(h);
  EXPECT_EQ(client.Wait(), 0);
}

}  // namespace
