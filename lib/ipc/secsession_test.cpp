// TLS objects moved between handles after a real handshake over loopback:
// detached (the handle talks plain and its close frees nothing), attached
// to a new handle (which then talks TLS and owns them), freed when nobody
// takes them; whether a handle is secure; the re-handshake by the
// configuration.
#include "ipc/secsession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "cmn/core/safemem.h"

#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"
#include "ipc/tlstest.h"

namespace {

class SecSession : public ::testing::Test {
 protected:
  SecSession() {
    s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
    s_.Server(tt::Files(s_.pki, "server.pem", "trust.pem"));
  }
  tt::Setup s_;
};

// The server echoes what it reads (up to `count` bytes in all) through its
// TLS connection and then reports it.
std::function<std::string(int)> Echo(int count) {
  return [count](int h) {
    IpcEntry* e = IpcGetEntry(h, 1, "echo");
    std::string got;
    char buf[64];
    while ((int)got.size() < count) {
      int n = ipcI_receivePacket(e, e->readSock, buf, 1, 5, 0);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    }
    ipcI_sendPacket(e, e->writeSock, got.data(), (int)got.size(), 5);
    return "got=" + got;
  };
}

TEST_F(SecSession, DetachAndAttachMoveTheObjects) {
  st::Bound(s_.install, [&](IpcSslApi* api) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a, Echo(4)));
    close(b);
    int h1 = IpcAttachConnectionBase(a, a);
    ASSERT_EQ(SecIpc_SSL_Connect(h1), 0);
    EXPECT_EQ(IpcIsConnectionSecure(h1), 1);
    ssl_st* ssl = nullptr;
    ssl_ctx_st* ctx = nullptr;
    ASSERT_EQ(IpcDetachSSL(h1, &ssl, &ctx), 0);
    ASSERT_NE(ssl, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(IpcIsConnectionSecure(h1), 0) << "plain from now on";
    ssl_st* left = reinterpret_cast<ssl_st*>(0x1);
    IpcGetSSLContext(h1, &left, nullptr);
    EXPECT_EQ(left, nullptr);
    // Closing the plain handle (keeping its socket) frees nothing: the
    // objects are still usable (the sanitizer would see a use after free).
    IpcGetEntry(h1, 1, "t")->entryFlags |= IPC_EFLAG_KEEPSOCK;
    IpcCloseConnection(h1);
    EXPECT_STREQ(api->SSL_get_version(ssl), "TLSv1.2");

    int h2 = IpcAttachConnectionSSL(a, a, ssl, ctx);
    ASSERT_GT(h2, 0);
    EXPECT_EQ(IpcIsConnectionSecure(h2), 1);
    ssl_st* now = nullptr;
    ssl_ctx_st* nowCtx = nullptr;
    IpcGetSSLContext(h2, &now, &nowCtx);
    EXPECT_EQ(now, ssl);
    EXPECT_EQ(nowCtx, ctx);
    EXPECT_EQ(IpcAttachConnectionSSL(a, a, ssl, ctx), h2) << "the same descriptors give the same handle";
    IpcEntry* e = IpcGetEntry(h2, 1, "t");
    EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "ping", 4, 5), 4);
    char buf[8] = "";
    EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf, 4, 5, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(server.Result(), "rc=0 err=0 got=ping");
    EXPECT_EQ(IpcEntryTlsPending(e), 0) << "nothing held back";
    IpcCloseConnection(h2);  // frees both objects
    EXPECT_TRUE(tt::NoLeaks());
  });
}

// Objects that nobody takes are freed; a failed attach leaves them to the
// caller; unknown handles.
TEST_F(SecSession, UntakenObjectsAndFailures) {
  st::Bound(s_.install, [&](IpcSslApi* api) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a));
    close(b);
    int h = IpcAttachConnectionBase(a, a);
    ASSERT_EQ(SecIpc_SSL_Connect(h), 0);
    ssl_ctx_st* ctx = nullptr;
    EXPECT_EQ(IpcDetachSSL(h, nullptr, &ctx), 0);  // the connection is freed here
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(IpcIsConnectionSecure(h), 0);
    api->SSL_CTX_free(ctx);
    IpcCloseConnection(h);
    server.Result();

    ssl_st* ssl = reinterpret_cast<ssl_st*>(0x1);
    ctx = reinterpret_cast<ssl_ctx_st*>(0x1);
    EXPECT_EQ(IpcDetachSSL(99, &ssl, &ctx), -1);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
    ErhClear("t", 0);
    EXPECT_EQ(IpcIsConnectionSecure(99), -1);
    EXPECT_STREQ(ErhGetFunction(), "IpcIsConnectionSecure");
    ErhClear("t", 0);
    ssl_ctx_st* own = api->SSL_CTX_new(api->SSLv23_client_method());
    EXPECT_EQ(IpcAttachConnectionSSL(-1, -1, nullptr, own), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_ATTACH);
    api->SSL_CTX_free(own);  // still the caller's
    EXPECT_TRUE(tt::NoLeaks());
  });
}

// The re-handshake by the configuration: nothing while TLS is off.
TEST_F(SecSession, ReconnectByConfig) {
  tt::Tls off = tt::Files(s_.pki, "server.pem", "trust.pem");
  off.enabled = false;
  s_.Client(off);
  st::Bound(s_.install, [&](IpcSslApi*) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    int h = IpcAttachConnectionBase(a, a);
    EXPECT_EQ(SecIpcReconnectByConfig(h), h);
    EXPECT_EQ(IpcIsConnectionSecure(h), 0);
    char c;
    EXPECT_EQ(recv(b, &c, 1, MSG_DONTWAIT), -1) << "nothing was sent";
    close(b);
    IpcCloseConnection(h);
    EXPECT_EQ(SecIpcReconnectByConfig(99), -1);
  });
}

// The SHA-1 text of DER bytes as the fingerprint gives it.
std::string Sha1Text(const std::string& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  char* text = SecIpcDigestText(digest, SHA_DIGEST_LENGTH);
  std::string out = text;
  safe_free(text, "t", 0);
  return out;
}

// The fingerprint of a TLS server made of the bound table: the server's
// certificate, the connection closed again; one without certificate gives
// NULL and leaves no handle either.
TEST_F(SecSession, FingerprintOfAServersCertificate) {
  st::Bound(s_.install, [&](IpcSslApi*) {
    for (const char* cert : {"server.pem", ""}) {
      ipt::Listener l;
      ASSERT_GE(l.fd(), 0);
      tt::TextPeer server([&] {
        int fd = l.Accept();
        return tt::RawServe(s_.pki, fd, 0, nullptr, cert);
      });
      l.Close();
      IpcInstance* inst = IpcPeekInstance();
      char* text = IpcGetPeerThumbPrint("127.0.0.1", l.port(), 0);
      if (*cert != '\0') {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), Sha1Text(s_.pki.server.der));
        EXPECT_EQ(strlen(text), 60u);
        safe_free(text, "t", 0);
        EXPECT_EQ(server.Result(), "accept=1");
      } else {
        EXPECT_EQ(text, nullptr);
        server.Result();
      }
      EXPECT_EQ(IpcPeekInstance(), inst) << "the context's IPC stays";
      EXPECT_EQ(inst->IpcHandleTable.count, 0) << "no handle is left";
    }
    EXPECT_TRUE(tt::NoLeaks());
  });
}

// Without IPC, or asked to start it again, the fingerprint sets IPC up with
// TLS for itself and tears it down at the end.
TEST_F(SecSession, FingerprintSetsIpcUpForItself) {
  auto r = ipt::Traced([&] {
    st::StartCmn(s_.install);
    for (int reinit : {0, 1}) {
      if (reinit == 1) {
        ASSERT_EQ(IpcInit(0), 0);  // plain: the fingerprint needs TLS
      }
      ipt::Listener l;
      ASSERT_GE(l.fd(), 0);
      tt::TextPeer server([&] {
        int fd = l.Accept();
        IpcTerminate();
        if (IpcInitSecure() != 0) return std::string("no TLS");
        return tt::RawServe(s_.pki, fd, 0);
      });
      l.Close();
      char* text = IpcGetPeerThumbPrint("127.0.0.1", l.port(), reinit);
      ASSERT_NE(text, nullptr) << reinit;
      EXPECT_EQ(std::string(text), Sha1Text(s_.pki.server.der));
      safe_free(text, "t", 0);
      EXPECT_EQ(IpcPeekInstance(), nullptr) << "torn down again";
      server.Result();
    }
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("IpcGetPeerThumbPrint {"), std::string::npos);
}

// Decrypted bytes held by the TLS connection, which a poll cannot see.
TEST_F(SecSession, PendingDecryptedBytes) {
  st::Bound(s_.install, [&](IpcSslApi*) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    tt::TextPeer server(tt::AcceptIn(s_.ServerDir(), b, a, [](int h) {
      IpcEntry* e = IpcGetEntry(h, 1, "t");
      return std::to_string(ipcI_sendPacket(e, e->writeSock, "0123456789", 10, 5));  // one record
    }));
    close(b);
    int h = IpcAttachConnectionBase(a, a);
    ASSERT_EQ(SecIpc_SSL_Connect(h), 0);
    IpcEntry* e = IpcGetEntry(h, 1, "t");
    EXPECT_EQ(server.Result(), "rc=0 err=0 10");
    char c;
    ASSERT_EQ(ipcI_receivePacket(e, e->readSock, &c, 1, 5, 0), 1);
    EXPECT_EQ(IpcEntryTlsPending(e), 9);
    char rest[9];
    ASSERT_EQ(ipcI_receivePacket(e, e->readSock, rest, 9, 5, 0), 9);
    EXPECT_EQ(IpcEntryTlsPending(e), 0);
    IpcCloseConnection(h);
    int other;
    IpcEntry* plain = ipt::TcpPairEntry(&other);
    EXPECT_EQ(IpcEntryTlsPending(plain), 0);
    EXPECT_EQ(IpcEntryTlsPending(nullptr), 0);
    close(other);
  });
}

}  // namespace
