// Helpers of the TLS tests: certificates made by the test (tests/support/
// testcerts.h), client configurations that name them, a process switching to
// another configuration (the server side of a handshake in a forked peer),
// peers that report a text back through a pipe, and the two ends of a
// handshake over a loopback pair.
//
// A test runs in a traced child (st::Bound: the common library and IPC with
// TLS bound); the server side of a handshake runs in a peer forked from that
// child with its own configuration directory.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "ipc/ipc.h"
#include "ipc/ipcnettest.h"
#include "ipc/sectest.h"
#include "testcerts.h"

// LeakSanitizer's check on demand (weak: absent without the sanitizer).
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

namespace tt {

// True when nothing allocated so far has leaked (or without the sanitizer).
// The test children leave with _exit, which skips the check at exit.
inline bool NoLeaks() { return __lsan_do_recoverable_leak_check == nullptr || __lsan_do_recoverable_leak_check() == 0; }

// A client security configuration: the files as full paths; a version text
// "" leaves the key out.
struct Tls {
  std::string chain;
  std::string key;
  std::string trust;
  std::string min;
  std::string max;
  bool enabled = true;
  int checkHost = -1;  // "check_host": -1 leaves the key out
};

// The configuration of a certificate file of `pki` that holds chain and key,
// trusting the file `trust` of `pki`.
inline Tls Files(const tc::Pki& pki, const std::string& cert, const std::string& trust) {
  Tls t;
  t.chain = pki.File(cert);
  t.key = pki.File(cert);
  t.trust = pki.File(trust);
  return t;
}

// The text of the client configuration file for `t`.
inline std::string ConfigText(const Tls& t) {
  std::string s = "encryption={\n";
  if (t.enabled) s += "\tenabled=1;\n";
  if (!t.chain.empty()) s += "\tcertificate_chain_file='" + t.chain + "';\n";
  if (!t.key.empty()) s += "\tprivate_key_file='" + t.key + "';\n";
  if (!t.trust.empty()) s += "\ttrusted_certificates_file='" + t.trust + "';\n";
  if (!t.min.empty()) s += "\ttls_version_min='" + t.min + "';\n";
  if (!t.max.empty()) s += "\ttls_version_max='" + t.max + "';\n";
  if (t.checkHost >= 0) s += "\tcheck_host=" + std::to_string(t.checkHost) + ";\n";
  return s + "};\n";
}

// Writes `dir`/config (the directory exists) for `t`.
inline void WriteConfig(const std::string& dir, const Tls& t) { zt::WriteFile(dir + "/config", ConfigText(t)); }

// Points the calling process's client configuration at `dir`/config; the
// next use reads it.
inline void UseConfig(const std::string& dir) {
  snprintf(cmnPanConfigClient, 1024, "%s", dir.c_str());
  Sconfig_free(IpcGetSSLConfig());
}

// A forked peer whose body's text comes back through a pipe.  The
// destructor kills it if it still runs and reaps it.
class TextPeer {
 public:
  explicit TextPeer(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string text = body();
      ssize_t unused = write(fds[1], text.data(), text.size());
      (void)unused;
      _exit(0);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~TextPeer() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TextPeer(const TextPeer&) = delete;
  TextPeer& operator=(const TextPeer&) = delete;

  // Whether it still runs (reaped once it ended; Result still reads its
  // text).
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // Everything the body wrote, once it ended (at most 10 s, then killed).
  std::string Result() {
    std::string out;
    char buf[4096];
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// "rc=<rc> err=<marked code>" after a step.
inline std::string Outcome(int rc) { return "rc=" + std::to_string(rc) + " err=" + std::to_string(ErhGetError()); }

// The server side of a handshake on `fd` in a forked peer with the
// configuration in `dir`: SecIpc_SSL_Accept, then `after` (when the
// handshake succeeded) with the handle.  The peer's text is Outcome of the
// handshake followed by what `after` returns.  `other` is the client's end,
// closed in the peer.
inline std::function<std::string()> AcceptIn(const std::string& dir, int fd, int other,
                                             const std::function<std::string(int)>& after = nullptr) {
  return [=] {
    close(other);
    UseConfig(dir);
    ErhClear("tlstest", __LINE__);
    int h = IpcAttachConnectionBase(fd, fd);
    int rc = SecIpc_SSL_Accept(h);
    std::string text = Outcome(rc);
    if (rc == 0 && after) text += " " + after(h);
    return text;
  };
}

// A TLS server of the test made of the bound table directly on `fd`: the
// certificate file `cert` of `pki` ("" none), no version options (TLS 1.3
// allowed), the client's certificate asked for with `verifyMode` (0: not
// asked; trust.pem trusted).  "accept=<result>" and what `after` returns.
inline std::string RawServe(const tc::Pki& pki, int fd, int verifyMode,
                            const std::function<std::string(const IpcSslApi*, ssl_st*)>& after = nullptr,
                            const std::string& cert = "server.pem") {
  const IpcSslApi* api = IpcGetSslApi();
  ssl_ctx_st* ctx = api->SSL_CTX_new(api->SSLv23_server_method());
  if (!cert.empty()) {
    api->SSL_CTX_use_certificate_chain_file(ctx, pki.File(cert).c_str());
    api->SSL_CTX_use_PrivateKey_file(ctx, pki.File(cert).c_str(), IPC_SSL_FILETYPE_PEM);
  }
  if (verifyMode != 0) {
    api->SSL_CTX_load_verify_locations(ctx, pki.File("trust.pem").c_str(), nullptr);
    api->SSL_CTX_set_verify(ctx, verifyMode, nullptr);
  }
  ssl_st* ssl = api->SSL_new(ctx);
  api->SSL_set_fd(ssl, fd);
  int r = api->SSL_accept(ssl);
  std::string text = "accept=" + std::to_string(r);
  if (r > 0 && after) text += " " + after(api, ssl);
  api->SSL_free(ssl);
  api->SSL_CTX_free(ctx);
  return text;
}

// A handshake test's set-up: certificates and two configuration directories
// (client: the install's own client directory; server: srv/).
class Setup {
 public:
  Setup() : pki(certs_.path()) { mkdir(install.root().file("srv").c_str(), 0755); }
  std::string ClientDir() const { return install.root().file("client"); }
  std::string ServerDir() const { return install.root().file("srv"); }
  void Client(const Tls& t) const { WriteConfig(ClientDir(), t); }
  void Server(const Tls& t) const { WriteConfig(ServerDir(), t); }

  st::Install install;

 private:
  zt::TempDir certs_;

 public:
  tc::Pki pki;
};

// In a traced child with TLS bound (the configurations of `s`): a TLS
// connection over a loopback pair whose server side, a forked peer, runs
// `server` on its handle after the first handshake, while `client` runs on
// this side's handle.  The server's text must be `expected` (not checked
// when empty); nothing may leak.
inline void OverTls(const Setup& s, const std::function<std::string(int)>& server,
                    const std::function<void(int)>& client, const std::string& expected = "") {
  st::Bound(s.install, [&](IpcSslApi*) {
    int a, b;
    ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
    TextPeer peer(AcceptIn(s.ServerDir(), b, a, server));
    close(b);
    int h = IpcAttachConnectionBase(a, a);
    ASSERT_GT(h, 0);
    ASSERT_EQ(SecIpc_SSL_Connect(h), 0) << ErhGetError();
    client(h);
    IpcCloseConnection(h);
    std::string text = peer.Result();
    if (!expected.empty()) {
      EXPECT_EQ(text, expected);
    }
    EXPECT_TRUE(NoLeaks());
  });
}

// The handing side of a session renewal on the server handle `h`:
// MSG_SSL_RECONNECT through the old session, a fresh server handshake, then
// the string message 9 "after" in the new session; returns once the client
// closed.  The text "request=<send> accept=<handshake> after=<send>".
inline std::string RenewAndSendAfter(int h) {
  std::string text = "request=" + std::to_string(SecIpcSendReconnect(h));
  text += " accept=" + std::to_string(SecIpc_SSL_Accept(h));
  std::string after("9\0 after\0\0", 10);
  text += " after=" + std::to_string(IpcSendData(h, after.data(), (int)after.size()));
  char c;
  ssize_t unused = read(IpcGetEntry(h, 1, "tlstest")->readSock, &c, 1);  // until the client is done
  (void)unused;
  return text;
}

}  // namespace tt
