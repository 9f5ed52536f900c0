// TLS contexts and handshakes between two processes over loopback: the
// version words and the options a context gets, a mutual handshake with
// data through IpcIO_Send/IpcIO_Recv, every verification failure with its
// mark, the grace period, the local pre-check and its switch, a handshake
// without own certificate, and the server handshake after a reconnect.
#include "ipc/sectls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/fakeclock.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"
#include "ipc/tlstest.h"

namespace {

class SecTls : public ::testing::Test {
 protected:
  // The client (this process) and the server (srv/) with the usual files:
  // each presents its certificate of the test authority and trusts it.
  void Usual() {
    s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
    s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  }
  tt::Setup s_;
};

TEST_F(SecTls, VersionWordsOfTheConfiguration) {
  struct {
    const char* min;
    const char* max;
    unsigned long word;
  } cases[] = {
      {"", "", 0x03000000UL},                // unset maximum: TLS 1.2
      {"TLSv1.2", "TLSv1.2", 0x17000000UL},  // TLS 1.2 only
      {"TLSv1.2", "TLSv1.1", 0x1F000000UL},  // nothing allowed
      {"TLSv1.3", "TLSv1.3", 0x03000000UL},  // unknown texts count as unset
      {"TLSv1.1", "", 0x07000000UL},
      {"", "TLSv1.1", 0x0B000000UL},  // the window of an unset maximum in 1.0
      {"TLSv1", "TLSv1", 0x1B000000UL},
      {"", "TLSv1.2", 0x03000000UL},
  };
  st::Bound(s_.install, [&](IpcSslApi*) {
    for (const auto& c : cases) {
      tt::Tls t = tt::Files(s_.pki, "client.pem", "trust.pem");
      t.min = c.min;
      t.max = c.max;
      s_.Client(t);
      tt::UseConfig(s_.ClientDir());
      EXPECT_EQ(SecIpc_SSL_GetVersionOptions(), c.word) << c.min << " " << c.max;
    }
  });
}

// OpenSSL 3 takes the word through SSL_CTX_set_options, without 1.0's SSLv2
// bit (anti-replay there), with TLS 1.3 refused and a close without alert
// read as the end.
TEST_F(SecTls, TheContextGetsTheWordInTheLibrarysBits) {
  st::Bound(s_.install, [&](IpcSslApi* api) {
    auto getOptions = reinterpret_cast<uint64_t (*)(const ssl_ctx_st*)>(
        dlsym(IpcPeekGlobal()->tls.hlibssl, "SSL_CTX_get_options"));
    ASSERT_NE(getOptions, nullptr);
    ssl_ctx_st* ctx = api->SSL_CTX_new(api->SSLv23_client_method());
    uint64_t before = getOptions(ctx);
    uint64_t word = SecIpcApplyContextOptions(ctx, 0x0B000000UL);
    EXPECT_EQ(word, 0x0A000000ULL | IPC_SSL_OP_NO_TLSv1_3 | IPC_SSL_OP_IGNORE_UNEXPECTED_EOF);
    EXPECT_EQ(getOptions(ctx), before | word);
    EXPECT_EQ(getOptions(ctx) & IPC_SSL_OP_NO_SSLv2, 0u) << "anti-replay is not asked for";
    api->SSL_CTX_free(ctx);
  });
}

// Both sides present and verify certificates; the objects stay in the
// entries; data goes through SSL_write/SSL_read; a close reads as the end.
TEST_F(SecTls, MutualHandshakeCarriesData) {
  Usual();
  auto r = st::Bound(s_.install, [&](IpcSslApi* api) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a, [](int h) {
      IpcEntry* e = IpcGetEntry(h, 1, "test");
      char buf[32] = "";
      int n = ipcI_receivePacket(e, e->readSock, buf, 5, 5, 0);
      std::string text = "got=" + std::string(buf, n > 0 ? (size_t)n : 0);
      ipcI_sendPacket(e, e->writeSock, "WORLD", 5, 5);
      const char* cn = IpcGetPeerCommonName(h);
      return text + " cn=" + (cn != nullptr ? cn : "<null>");
    }));
    close(b);
    int h = IpcAttachConnectionBase(a, a);
    ASSERT_GT(h, 0);
    ASSERT_EQ(SecIpc_SSL_Connect(h), 0) << ErhGetError();
    EXPECT_EQ(ErhGetError(), 0);
    ssl_st* ssl = nullptr;
    ssl_ctx_st* ctx = nullptr;
    ASSERT_EQ(IpcGetSSLContext(h, &ssl, &ctx), 0);
    ASSERT_NE(ssl, nullptr);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(api->SSL_version(ssl), 0x303) << "both ends at their defaults: TLS 1.2, never 1.3";
    IpcEntry* e = IpcGetEntry(h, 1, "test");
    EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "hello", 5, 5), 5);
    char buf[32] = "";
    EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf, 5, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "WORLD");
    EXPECT_STREQ(IpcGetPeerCommonName(h), "server.zelt.test");
    EXPECT_EQ(IpcGetPeerCommonName(h), IpcGetPeerCommonName(h)) << "cached in the entry";
    EXPECT_EQ(server.Result(), "rc=0 err=0 got=hello cn=client.zelt.test");
    // The server is gone without a close-notify alert: the end of the stream.
    EXPECT_EQ(IpcIO_Recv(e, e->readSock, buf, sizeof buf), 0);
    IpcCloseConnection(h);
    EXPECT_TRUE(tt::NoLeaks());
  });
  for (const char* line : {"[SecIpc_SSL_ConnectEx] TLS version: 0x303 TLSv1.2", "[SecIpc_SSL_Accept] TLS cipher: ",
                           "] SSL_write(", "] SSL_read(", "[SecIPC_SSL_verify_callback] verify ok: ",
                           "[SecIPC_SSL_verify_callback] no CRL for certificate, issued by ",
                           "[SecIpc_SSL_GetVersionOptions] found options: 0x3000000"}) {
    EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  }
  EXPECT_NE(r.trace.find("[IpcIO_Send] (1 "), std::string::npos);
  EXPECT_NE(r.trace.find("[CRYPT]"), std::string::npos);
}

// The server's certificate must name the host the client connected to
// (here its loopback address): one of the cell's authority for another
// host is refused, and so is one that names no host, with a log line that
// names the setting; a configuration that turns the check off (a cell whose
// certificates name no hosts) accepts that one.
TEST_F(SecTls, TheServersCertificateMustNameTheHostConnectedTo) {
  struct Case {
    const char* serverCert;
    int checkHost;  // -1: the setting left out
    int rc;
  } cases[] = {{"server.pem", -1, 0},
               {"otherhost.pem", -1, -1},
               {"nohost.pem", -1, -1},
               {"nohost.pem", 0, 0},
               {"otherhost.pem", 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serverCert) + " check_host " + std::to_string(c.checkHost));
    tt::Tls client = tt::Files(s_.pki, "client.pem", "trust.pem");
    client.checkHost = c.checkHost;
    s_.Client(client);
    s_.Server(tt::Files(s_.pki, c.serverCert, "trust.pem"));
    auto r = st::Bound(s_.install, [&](IpcSslApi*) {
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a));
      close(b);
      int h = IpcAttachConnectionBase(a, a);
      ErhClear("t", __LINE__);
      EXPECT_EQ(SecIpc_SSL_Connect(h), c.rc);
      if (c.rc != 0) {
        EXPECT_EQ(ErhGetError(), IPC_ERR_CERTIFICATE);
        EXPECT_EQ(IpcIsConnectionSecure(h), 0);
      }
      IpcCloseConnection(h);
      server.Result();
    });
    if (c.rc != 0) {
      EXPECT_NE(r.debugLog.find("the server's certificate does not name the host '127.0.0.1': refused"),
                std::string::npos)
          << r.debugLog;
      EXPECT_NE(r.debugLog.find("set check_host to 0 in the \"encryption\" section of the client security "
                                "configuration"),
                std::string::npos)
          << r.debugLog;
    }
  }
}

// A reconnect goes where the peer's answer pointed, and that answer travels
// in clear before TLS starts: the server's certificate must still name the
// host the connection was first made to.  A server answers with another
// host as the reconnect target, and a server there holds the authority's
// certificate for that host (or, where that host may talk plain, answers
// plain): after the first connection breaks, every attempt is refused, the
// other server gets nothing of what this side resends, and the receive
// fails with the reason (1037, or 3039 for the plain answer).
TEST_F(SecTls, AReconnectChecksTheHostFirstConnectedToNotTheTargetTheAnswerNamed) {
  Usual();
  const std::string otherDir = s_.install.root().file("srv2");
  mkdir(otherDir.c_str(), 0755);
  tt::WriteConfig(otherDir, tt::Files(s_.pki, "otherhost.pem", "trust.pem"));
  zt::WriteFile(s_.install.serverFile(), "127.0.0.1={\n\tencryption={\n\t\texception=1;\n\t};\n};\n");
  setenv("ZELT_HOSTS", "other.zelt.test:127.0.0.1", 1);
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "the other server answers plain" : "the other server holds a certificate for its host");
    if (plain) setenv("ZR4SEC_READ_LOCAL_EXCEPTIONS", "1", 1);
    auto r = st::Bound(s_.install, [&](IpcSslApi*) {
      ipt::Listener first;
      ipt::Listener other;
      ASSERT_GE(first.fd(), 0);
      ASSERT_GE(other.fd(), 0);
      // The first server: negotiates TLS with its own certificate, names
      // the other host as the reconnect target, takes two frames and breaks
      // the connection.
      tt::TextPeer server([&] {
        tt::UseConfig(s_.ServerDir());
        int fd = first.Accept();
        int h = IpcAttachConnectionBase(fd, fd);
        IpcLookupEntry(h, "test")->status |= IPC_STATUS_NOTNEGOT;
        IpcSetInstanceReconnectTarget("other.zelt.test", other.port());
        int rc = SecIpcNegotiateProtoAcceptPeekEx(&h, nullptr, IPC_PI_REQUIRED, 5);
        std::string text = "negotiated=" + std::to_string(rc);
        for (int i = 0; rc == 0 && i < 2; i++) {
          text += " got=" + std::to_string(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 5) > 0);
        }
        struct linger cut = {1, 0};  // the close resets the connection
        setsockopt(IpcLookupEntry(h, "test")->readSock, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
        IpcCloseConnection(h);
        return text;
      });
      // The other server: answers each reconnect request as accepted (and
      // secure, with its certificate), then reports what comes.
      tt::TextPeer elsewhere([&] {
        tt::UseConfig(otherDir);
        std::string text;
        for (int attempt = 0; attempt < 2; attempt++) {
          int fd = other.Accept();
          int h = IpcAttachConnectionBase(fd, fd);
          StrMsg* msg = IpcGetRecvStrMsg(h);
          IpcProtocolInfo request;
          int got = IpcReceiveStrMsgExL(h, msg, 5);
          if (got <= 0 || StrParseInitL(msg, StrMsgTextL(msg), got) != MSG_PROTOCOL ||
              IpcParseProtocolInfo(&request, msg) != 0) {
            return text + " no request";
          }
          safe_free(request.reconHost, "test", __LINE__);
          IpcProtocolInfo answer;
          IpcInitProtocolInfo(&answer, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, 0);
          answer.guid = request.guid;
          answer.flags = IPC_PROTO_ACCEPTED | (plain ? 0 : IPC_PROTO_SECURE);
          IpcSendProtocolInfo(IpcLookupEntry(h, "test"), &answer);
          text += " accept=" + std::to_string(plain ? 0 : SecIpc_SSL_Accept(h));
          for (int n; (n = IpcReceiveStrMsgExL(h, msg, 5)) > 0;) {
            std::string last = "?";
            StrParseInitL(msg, StrMsgTextL(msg), n);
            for (char* f = StrParseNextL(msg); f != nullptr; f = StrParseNextL(msg)) last = f;
            text += " got=" + last;
          }
          IpcCloseConnection(h);
        }
        return text;
      });
      zt::FakeClock clock;  // the pause between two attempts passes at once
      int h = IpcConnectToProcess("127.0.0.1", first.port(), 5);
      ASSERT_GT(h, 0) << ErhGetError();
      ASSERT_EQ(IpcIsConnectionSecure(h), 1);
      IpcEntry* e = IpcLookupEntry(h, "test");
      EXPECT_STREQ(e->reconHost, "other.zelt.test");
      ASSERT_EQ(IpcEnableReconnect(h, nullptr), 0);
      e->reconTimeout = 15;  // two attempts
      StrMsg secret;
      StrMsgInitL(&secret);
      ASSERT_EQ(StrMsgBuildL(&secret, nullptr, 0, 9, "secret", nullptr), 0);
      EXPECT_GT(IpcSendStrMsgL(h, &secret), 0);
      StrMsgFreeBuffersL(&secret);
      EXPECT_EQ(server.Result(), "negotiated=0 got=1 got=1");
      ErhClear("test", __LINE__);
      EXPECT_EQ(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 5), -1);
      EXPECT_EQ(ErhGetError(), plain ? IPC_ERR_NEGOTIATE : IPC_ERR_CERTIFICATE);
      EXPECT_EQ(e->peekSize, -1);
      EXPECT_EQ(elsewhere.Result(), plain ? " accept=0 accept=0" : " accept=0 accept=0");
      IpcCloseConnection(h);
    });
    if (!plain) {
      EXPECT_NE(r.debugLog.find("the server's certificate does not name the host '127.0.0.1': refused"),
                std::string::npos)
          << r.debugLog;
    }
    unsetenv("ZR4SEC_READ_LOCAL_EXCEPTIONS");
  }
  unsetenv("ZELT_HOSTS");
}

// The client's verification of the server's certificate: each failure
// rejects the handshake with its mark; the entry keeps no TLS objects.
TEST_F(SecTls, VerificationFailuresOfTheServersCertificate) {
  struct {
    const char* serverCert;
    const char* clientTrust;
    int code;
    int verify;  // the verification code whose text is the system error text, 0 none
  } cases[] = {
      {"selfsigned.pem", "trust.pem", IPC_ERR_CERTUNTRUSTED, 0},
      {"selfroot.pem", "trust.pem", IPC_ERR_CERTSELFSIGNED, 0},
      {"expired.pem", "trust.pem", IPC_ERR_CERTIFICATE, IPC_X509_V_ERR_CERT_HAS_EXPIRED},
      {"future.pem", "trust.pem", IPC_ERR_CERTIFICATE, 9},
      {"deep.pem", "deep-trust.pem", IPC_ERR_CERTIFICATE, IPC_X509_V_ERR_CERT_CHAIN_TOO_LONG},
      {"deep9.pem", "deep-trust.pem", 0, 0},  // the deepest chain allowed
      {"revoked.pem", "trust-crl.pem", IPC_ERR_CERTIFICATE, IPC_X509_V_ERR_CERT_REVOKED},
      {"server.pem", "trust-crl.pem", 0, 0},  // a CRL that does not list it
  };
  auto r = st::Bound(s_.install, [&](IpcSslApi*) {
    for (const auto& c : cases) {
      s_.Client(tt::Files(s_.pki, "client.pem", c.clientTrust));
      s_.Server(tt::Files(s_.pki, c.serverCert, "trust.pem"));
      tt::UseConfig(s_.ClientDir());
      ErhClear("t", __LINE__);
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a));
      close(b);
      int h = IpcAttachConnectionBase(a, a);
      int rc = SecIpc_SSL_Connect(h);
      EXPECT_EQ(rc, c.code == 0 ? 0 : -1) << c.serverCert;
      EXPECT_EQ(ErhGetError(), c.code) << c.serverCert;
      if (c.verify != 0) {
        EXPECT_STREQ(ErhGetSysErrText(), IpcSslVerifyText(c.verify)) << c.serverCert;
        EXPECT_EQ(ErhGetSysErrno(), ERH_ERRNO_TEXT_ONLY);
      }
      if (c.code != 0) {
        EXPECT_STREQ(ErhGetFunction(), "SecIPC_SSL_verify_callback") << c.serverCert;
        EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
        EXPECT_EQ(IpcIsConnectionSecure(h), 0) << "nothing stored";
      }
      IpcCloseConnection(h);
      std::string text = server.Result();
      EXPECT_EQ(text.rfind(c.code == 0 ? "rc=0" : "rc=-1", 0), 0u) << c.serverCert << ": " << text;
    }
    EXPECT_TRUE(tt::NoLeaks()) << "failed handshakes free what they made";
  });
  EXPECT_NE(r.trace.find("[SecIPC_SSL_verify_callback] verify error: num=22:"), std::string::npos);
  EXPECT_NE(r.trace.find("depth=10:/O=Zelt Tests/CN=Deep Root"), std::string::npos) << "rejected at depth 10";
  EXPECT_NE(r.trace.find("[SecIPC_SSL_verify_callback] ignoring this as error, continue"), std::string::npos);
}

// The server's side of the verification: a client whose certificate has
// expired is refused there and marked there.
TEST_F(SecTls, TheServerVerifiesTheClient) {
  s_.Client(tt::Files(s_.pki, "expired.pem", "trust.pem"));
  s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  st::Bound(s_.install, [&](IpcSslApi*) {
    setenv("ZR4IPDISABLECERTCHECK", "1", 1);  // the client's own check looks at the trust file only
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a));
    close(b);
    int h = IpcAttachConnectionBase(a, a);
    EXPECT_EQ(SecIpc_SSL_Connect(h), -1);
    IpcCloseConnection(h);
    EXPECT_EQ(server.Result(), "rc=-1 err=1037");
  });
}

// A server that never speaks TLS: the handshake gives up when the grace
// period has passed, traces the time-out and marks nothing.
TEST_F(SecTls, TheGracePeriodBoundsTheClientHandshake) {
  Usual();
  auto r = ipt::Traced([&] {
    setenv("ZR4IPCSECGRACEPERIOD", "2", 1);
    st::StartCmn(s_.install);
    ASSERT_EQ(IpcInitSecure(), 0);
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    int h = IpcAttachConnectionBase(a, a);
    zt::FakeClock clock;
    clock.SimulateWaits(50);
    EXPECT_EQ(SecIpc_SSL_Connect(h), -1);
    EXPECT_GE(clock.ElapsedMs(), 2000);
    EXPECT_LT(clock.ElapsedMs(), 3000);
    EXPECT_EQ(ErhGetError(), 0) << "a time-out marks nothing";
    EXPECT_EQ(IpcIsConnectionSecure(h), 0);
    EXPECT_EQ(ipt::NonBlocking(a), 1) << "the socket stays in the handshake's mode";
    char hello[5];
    EXPECT_EQ(read(b, hello, sizeof hello), 5) << "the ClientHello went out";
    close(b);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("timeout=2"), std::string::npos);
  EXPECT_NE(r.trace.find("[SSL_ConnectNB] Timeout (2 sec) exceeded. "), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("/* SSL_ConnectNB */\n[112]   RetVal: (bool) FALSE"), std::string::npos);
}

// A client that asks for TLS and then stays silent: the server's handshake
// gives up when the grace period has passed instead of holding the
// accepting process.  The child's alarm ends a handshake that would block.
TEST_F(SecTls, TheGracePeriodBoundsTheServerHandshake) {
  Usual();
  auto r = ipt::Traced([&] {
    alarm(60);
    setenv("ZR4IPCSECGRACEPERIOD", "2", 1);
    st::StartCmn(s_.install);
    ASSERT_EQ(IpcInitSecure(), 0);
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    int h = IpcAttachConnectionBase(b, b);  // this side accepts; `a` never speaks
    zt::FakeClock clock;
    clock.SimulateWaits(50);
    EXPECT_EQ(SecIpc_SSL_Accept(h), -1);
    EXPECT_GE(clock.ElapsedMs(), 2000);
    EXPECT_LT(clock.ElapsedMs(), 3000);
    EXPECT_EQ(IpcIsConnectionSecure(h), 0);
    close(a);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("[SSL_AcceptNB] Timeout (2 sec) exceeded. "), std::string::npos) << r.trace;
}

// The server demands the client's certificate: a client that presents none
// is refused there.
TEST_F(SecTls, TheServerRefusesAClientWithoutCertificate) {
  Usual();
  st::Bound(s_.install, [&](IpcSslApi*) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a));
    close(b);
    int h = IpcAttachConnectionBase(a, a);
    SecIpc_SSL_ConnectEx(h, 0);  // presents no certificate
    IpcCloseConnection(h);
    std::string result = server.Result();
    EXPECT_EQ(result.rfind("rc=-1", 0), 0u) << result;
  });
}

// Any other handshake error is 3040: here the server closes at once.
TEST_F(SecTls, AHandshakeErrorIs3040) {
  Usual();
  st::Bound(s_.install, [&](IpcSslApi*) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    close(b);
    int h = IpcAttachConnectionBase(a, a);
    EXPECT_EQ(SecIpc_SSL_Connect(h), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_SSLCONNECT);
    EXPECT_STREQ(ErhGetFunction(), "SSL_ConnectNB");
    EXPECT_EQ(ErhGetSysErrno(), 0);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
    IpcCloseConnection(h);
    EXPECT_TRUE(tt::NoLeaks());
  });
}

// The local check of the client's own files: an expired trusted certificate
// fails the connect before any byte reaches the server, unless the check is
// switched off; flags 0 skip it and present no certificate.
TEST_F(SecTls, TheLocalCheckComesBeforeAnyTraffic) {
  s_.Client(tt::Files(s_.pki, "client.pem", "oldca.pem"));
  st::Bound(s_.install, [&](IpcSslApi*) {
    for (const char* disable : {"", "1"}) {
      if (*disable != '\0') setenv("ZR4IPDISABLECERTCHECK", disable, 1);
      ErhClear("t", __LINE__);
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      // The server reports the size of the first thing it reads, then closes.
      tt::TextPeer server([&] {
        close(a);
        char buf[4096];
        ssize_t n = read(b, buf, sizeof buf);
        return std::to_string(n);
      });
      close(b);
      int h = IpcAttachConnectionBase(a, a);
      EXPECT_EQ(SecIpc_SSL_Connect(h), -1);
      IpcCloseConnection(h);
      std::string got = server.Result();
      if (*disable == '\0') {
        EXPECT_EQ(got, "0") << "nothing was sent";
        EXPECT_EQ(ErhGetError(), IPC_ERR_CERTIFICATE);
        EXPECT_STREQ(ErhGetFunction(), "SecIpc_SSL_ValidateCertificate");
        EXPECT_STREQ(ErhGetSysErrText(), IpcSslVerifyText(IPC_X509_V_ERR_CERT_HAS_EXPIRED));
      } else {
        EXPECT_GT(atoi(got.c_str()), 0) << "the ClientHello reached the server";
      }
    }
    unsetenv("ZR4IPDISABLECERTCHECK");
  });
}

TEST_F(SecTls, WithoutFlagsNoCertificateIsPresentedNorChecked) {
  s_.Client(tt::Files(s_.pki, "client.pem", "oldca.pem"));  // would fail the local check
  st::Bound(s_.install, [&](IpcSslApi* api) {
    for (int flags : {0, SEC_CONNECT_CERT}) {
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      tt::TextPeer server([&] {
        close(a);
        // Asks for the client's certificate without demanding it.
        return tt::RawServe(s_.pki, b, 1, [](const IpcSslApi* sapi, ssl_st* ssl) {
          x509_st* cert = sapi->SSL_get_peer_certificate(ssl);
          if (cert != nullptr) sapi->X509_free(cert);
          return std::string(cert != nullptr ? "cert" : "nocert");
        });
      });
      close(b);
      int h = IpcAttachConnectionBase(a, a);
      ErhClear("t", __LINE__);
      int rc = SecIpc_SSL_ConnectEx(h, flags);
      if (flags == 0) {
        EXPECT_EQ(rc, 0);
        ssl_st* ssl = nullptr;
        IpcGetSSLContext(h, &ssl, nullptr);
        ASSERT_NE(ssl, nullptr);
        EXPECT_EQ(api->SSL_version(ssl), 0x303) << "TLS 1.3 is refused even when the server offers it";
        EXPECT_EQ(server.Result(), "accept=1 nocert");
        IpcCloseConnection(h);
      } else {
        EXPECT_EQ(rc, -1) << "the local check refuses the expired trust";
        IpcCloseConnection(h);
        EXPECT_EQ(server.Result(), "accept=-1");
      }
    }
  });
}

// A maximum of TLS 1.2 reaches a server that allows nothing else: the unset
// maximum is TLS 1.2, so both ends at their defaults meet such a server too.
TEST_F(SecTls, VersionWindowsMeetOrMiss) {
  struct {
    const char* clientMax;
    const char* serverMin;
    const char* serverMax;
    int rc;
  } cases[] = {
      {"", "TLSv1.2", "TLSv1.2", 0},
      {"TLSv1.2", "TLSv1.2", "TLSv1.2", 0},
      {"", "TLSv1.2", "TLSv1.1", -1},  // the server allows nothing
      {"TLSv1.1", "TLSv1.2", "", -1},  // the client stops below the server
  };
  st::Bound(s_.install, [&](IpcSslApi*) {
    for (const auto& c : cases) {
      tt::Tls client = tt::Files(s_.pki, "client.pem", "trust.pem");
      client.max = c.clientMax;
      tt::Tls server = tt::Files(s_.pki, "server.pem", "trust.pem");
      server.min = c.serverMin;
      server.max = c.serverMax;
      s_.Client(client);
      s_.Server(server);
      tt::UseConfig(s_.ClientDir());
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      tt::TextPeer peer(tt::AcceptIn(s_.ServerDir(), b, a));
      close(b);
      int h = IpcAttachConnectionBase(a, a);
      EXPECT_EQ(SecIpc_SSL_Connect(h), c.rc) << c.clientMax << " " << c.serverMin << "-" << c.serverMax;
      IpcCloseConnection(h);
      peer.Result();
    }
  });
}

// A pipe pair carries TLS too: the handshakes run on its active ends.
TEST_F(SecTls, HandshakeOverAPipePair) {
  Usual();
  st::Bound(s_.install, [&](IpcSslApi*) {
    int toServer[2], toClient[2];
    ASSERT_EQ(pipe(toServer), 0);
    ASSERT_EQ(pipe(toClient), 0);
    auto pipeEntry = [](int readFd, int writeFd) {
      IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
      e->type = IPC_TYPE_PIPE;
      e->pipeReadFd = readFd;
      e->pipeWriteFd = writeFd;
      return e;
    };
    tt::TextPeer server([&] {
      close(toServer[1]);
      close(toClient[0]);
      tt::UseConfig(s_.ServerDir());
      IpcEntry* e = pipeEntry(toServer[0], toClient[1]);
      int rc = SecIpc_SSL_Accept(e->handle);
      std::string text = tt::Outcome(rc);
      char buf[8] = "";
      if (rc == 0 && ipcI_receivePacket(e, e->pipeReadFd, buf, 4, 5, 0) == 4) text += " got=" + std::string(buf, 4);
      return text;
    });
    close(toServer[0]);
    close(toClient[1]);
    IpcEntry* e = pipeEntry(toClient[0], toServer[1]);
    ASSERT_EQ(SecIpc_SSL_Connect(e->handle), 0);
    EXPECT_EQ(IpcIsConnectionSecure(e->handle), 1);
    EXPECT_EQ(ipcI_sendPacket(e, e->pipeWriteFd, "pipe", 4, 5), 4);
    EXPECT_EQ(server.Result(), "rc=0 err=0 got=pipe");
    close(toClient[0]);
    close(toServer[1]);
    IpcEntryReleaseSSL(e);
  });
}

// TLS writes to a peer that is gone, with SIGPIPE put back to its default
// after IpcInit: each fails and raises no signal, and leaves none pending.
// A server handshake is the first write of a thread that takes a connection
// over (a secure hand-over runs it at once): its client wrote its hello and
// closed.  A send after the handshake to a server that went away fails as a
// plain one does, with 3019 and EPIPE as the write left it.
TEST_F(SecTls, TlsWritesToAGonePeerRaiseNoSignal) {
  Usual();
  struct Case {
    const char* what;
    std::function<void(IpcSslApi*, int, int)> run;  // on the two ends of a socket pair
  } cases[] = {
      {"the server handshake",
       [&](IpcSslApi* api, int own, int other) {
         ssl_ctx_st* ctx = api->SSL_CTX_new(api->SSLv23_client_method());
         ssl_st* ssl = api->SSL_new(ctx);
         api->SSL_set_fd(ssl, other);
         ASSERT_EQ(fcntl(other, F_SETFL, O_NONBLOCK), 0);
         EXPECT_LE(api->SSL_connect(ssl), 0);  // the hello written, the answer not there
         api->SSL_free(ssl);
         api->SSL_CTX_free(ctx);
         close(other);
         signal(SIGPIPE, SIG_DFL);
         tt::UseConfig(s_.ServerDir());
         int h = IpcAttachConnectionBase(own, own);
         ASSERT_GT(h, 0);
         EXPECT_EQ(SecIpc_SSL_Accept(h), -1);
         IpcCloseConnection(h);
       }},
      {"a send after the handshake",
       [&](IpcSslApi*, int own, int other) {
         tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), other, own));
         close(other);
         int h = IpcAttachConnectionBase(own, own);
         ASSERT_GT(h, 0);
         ASSERT_EQ(SecIpc_SSL_Connect(h), 0) << ErhGetError();
         EXPECT_EQ(server.Result(), "rc=0 err=0");  // its end of the connection closed with it
         signal(SIGPIPE, SIG_DFL);
         ErhClear("test", __LINE__);
         EXPECT_EQ(IpcSendData(h, "x", 1), -1);
         EXPECT_EQ(ErhGetError(), IPC_ERR_EPIPE);
         EXPECT_EQ(ErhGetSysErrno(), EPIPE);
         IpcCloseConnection(h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = st::Bound(s_.install, [&](IpcSslApi* api) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      c.run(api, sv[0], sv[1]);
      sigset_t pending;
      sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    });
    EXPECT_EQ(r.signal, 0);
  }
}

// A certificate file that does not load fails the context: -1 before any
// handshake, the OpenSSL error traced, nothing marked.
TEST_F(SecTls, ACertificateThatDoesNotLoadFailsTheContext) {
  tt::Tls t = tt::Files(s_.pki, "client.pem", "trust.pem");
  t.key = s_.pki.File("server.pem");  // another certificate's key
  s_.Client(t);
  auto r = st::Bound(s_.install, [&](IpcSslApi* api) {
    ssl_ctx_st* ctx = api->SSL_CTX_new(api->SSLv23_client_method());
    EXPECT_EQ(SecIpc_SSL_ApplyCertConfig(ctx), -1);
    api->SSL_CTX_free(ctx);
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    int h = IpcAttachConnectionBase(a, a);
    EXPECT_EQ(SecIpc_SSL_Accept(h), -1);
    EXPECT_EQ(ErhGetError(), 0);
    char c;
    EXPECT_EQ(recv(b, &c, 1, MSG_DONTWAIT), -1) << "nothing was sent";
    close(b);
    IpcCloseConnection(h);
    EXPECT_EQ(SecIpc_SSL_Accept(99), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
    EXPECT_TRUE(tt::NoLeaks());
  });
  EXPECT_NE(r.trace.find("[SecIpc_SSL_ApplyCertConfig] SSL_CTX_use_PrivateKey_file("), std::string::npos);
  EXPECT_NE(r.trace.find("[SecIpc_SSL_ApplyCertConfig] priv key:   " + s_.pki.File("server.pem")), std::string::npos);
}

// After a reconnect: nothing to do while TLS is off (unless forced), the
// server handshake when the peer must talk TLS, 3039 when it fails.
TEST_F(SecTls, ReconnectRunsTheServerHandshakeWhenAsked) {
  s_.Client(tt::Files(s_.pki, "server.pem", "trust.pem"));  // this process is the server here
  s_.Server(tt::Files(s_.pki, "client.pem", "trust.pem"));
  auto r = st::Bound(s_.install, [&](IpcSslApi*) {
    // This host is "thishost" (127.0.0.1), so the peer's host is this host,
    // which must talk TLS.
    ipt::FakeHost host;
    host.peer = "127.0.0.1";
    ipt::StubResolver stub;
    stub.Answer("thishost", {"127.0.0.1"});
    // The client side in a peer: its handshake, or only what it reads.
    auto connectIn = [&](int fd, int other) {
      return [=, this] {
        close(other);
        tt::UseConfig(s_.ServerDir());
        int h = IpcAttachConnectionBase(fd, fd);
        return tt::Outcome(SecIpc_SSL_Connect(h));
      };
    };
    struct {
      bool tls;  // "enabled" in this process's configuration
      int force;
      bool peerConnects;
      int rc;  // 1: the handle
    } cases[] = {
        {false, 0, false, 1},  // nothing to do
        {false, 1, true, 1},   // forced
        {true, 0, true, 1},    // this host must talk TLS
        {false, 1, false, -1},
    };
    for (const auto& c : cases) {
      tt::Tls t = tt::Files(s_.pki, "server.pem", "trust.pem");
      t.enabled = c.tls;
      s_.Client(t);
      tt::UseConfig(s_.ClientDir());
      ErhClear("t", __LINE__);
      int a, b;
      ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
      std::function<std::string()> body = connectIn(a, b);
      if (!c.peerConnects && c.rc == 1) {
        body = [&] {  // reads what comes until the end
          close(b);
          char buf[64];
          return std::to_string(read(a, buf, sizeof buf));
        };
      } else if (!c.peerConnects) {
        body = [&] {  // goes away at once
          close(b);
          close(a);
          return std::string("closed");
        };
      }
      tt::TextPeer peer(body);
      close(a);
      int h = IpcAttachConnectionBase(b, b);
      int rc = SecIpcReconnect(h, c.force);
      EXPECT_EQ(rc, c.rc == 1 ? h : -1) << c.tls << c.force;
      if (c.rc == -1) {
        EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
        EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
        EXPECT_STREQ(ErhGetFunction(), "SecIpcReconnect");
      }
      EXPECT_EQ(IpcIsConnectionSecure(h), c.peerConnects ? 1 : 0);
      if (c.tls) {
        EXPECT_STREQ(IpcGetEntry(h, 1, "t")->peerHost, "thishost") << "the peer host was looked up";
      }
      IpcCloseConnection(h);
      std::string text = peer.Result();
      if (c.peerConnects) {
        EXPECT_EQ(text, "rc=0 err=0");
      } else if (c.rc == 1) {
        EXPECT_EQ(text, "0") << "no handshake was tried";
      }
    }
    ErhClear("t", __LINE__);
    EXPECT_EQ(SecIpcReconnect(99, 1), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  });
  EXPECT_NE(r.trace.find("[SecIpcReconnect] peerType=1"), std::string::npos);
}

}  // namespace
