// TLS contexts and handshakes.  Each handshake builds its own context (the
// configuration may have changed since the last one), attaches the entry's
// descriptors and hands the finished connection and context to the entry;
// on failure both are freed here.  The server side runs a blocking
// handshake; the client side a non-blocking one polled until the security
// grace period has passed.
#include "ipc/sectls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/os/panpaths.h"
#include "cmn/trace/dbglog.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcint.h"
#include "ipc/ipcpeer.h"
#include "ipc/ipcsignal.h"
#include "ipc/seccert.h"
#include "ipc/secipc.h"
#include "ipc/seclog.h"
#include "ipc/sconfig.h"
#include "ipc/sconfigpeer.h"
#include "ipc/ipwpoll.h"

static const char rcsid[] = "$Id: /src/lib/ipc/sectls.cpp#1 $";

// Protocol numbers of the configuration.
#define SEC_TLS1 0x301
#define SEC_TLS1_1 0x302
#define SEC_TLS1_2 0x303

// The bound table, or NULL while TLS is not loaded.
static const IpcSslApi* Api(void) {
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr || global->tls.api.SSL_CTX_new == nullptr) return nullptr;
  return &global->tls.api;
}

// ---- version options ----

unsigned long SecIpc_SSL_GetVersionOptions(void) {
  static const char fn[] = "SecIpc_SSL_GetVersionOptions";
  Sconfig* s = IpcGetSSLConfig();
  int min = Sconfig_getTlsVersion(s, "tls_version_min");
  int max = Sconfig_getTlsVersion(s, "tls_version_max");
  if (min == 0) min = SEC_TLS1;
  // An unset maximum is TLS 1.2: current libraries refuse TLS 1.0 and 1.1 at
  // their default security level, so a window ending at 1.1 would meet no
  // peer.
  if (max == 0) max = SEC_TLS1_2;
  DbgPlain(260, "[%s] effective tls_version_min: 0x%x", fn, min);
  DbgPlain(260, "[%s] effective tls_version_max: 0x%x", fn, max);
  unsigned long options = IPC_SSL_OP_NO_SSLv2 | IPC_SSL_OP_NO_SSLv3;
  if (min > SEC_TLS1 || max <= 0x300) options |= IPC_SSL_OP_NO_TLSv1;
  if (min > SEC_TLS1_1 || max <= SEC_TLS1) options |= IPC_SSL_OP_NO_TLSv1_1;
  if (min > SEC_TLS1_2 || max <= SEC_TLS1_1) options |= IPC_SSL_OP_NO_TLSv1_2;
  DbgPlain(260, "[%s] found options: 0x%lx", fn, options);
  return options;
}

uint64_t SecIpcApplyContextOptions(ssl_ctx_st* ctx, unsigned long options) {
  const IpcSslApi* api = Api();
  if (api == nullptr || ctx == nullptr) return 0;
  uint64_t word = options;
  // OPENSSL_init_ssl exists from 1.1 on: there the first bit is no longer
  // SSLv2 and TLS 1.3 must be refused for the maximum to hold.
  if (api->OPENSSL_init_ssl != nullptr) word = (word & ~(uint64_t)IPC_SSL_OP_NO_SSLv2) | IPC_SSL_OP_NO_TLSv1_3;
  // Providers came with OpenSSL 3, and with them the unexpected-EOF error.
  if (api->OSSL_PROVIDER_load != nullptr) word |= IPC_SSL_OP_IGNORE_UNEXPECTED_EOF;
  api->SSL_CTX_set_options(ctx, word);
  DbgPlain(260, "[%s] options applied: 0x%llx", "SecIpcApplyContextOptions", (unsigned long long)word);
  return word;
}

// ---- certificates and verification ----

int SecIpc_SSL_ApplyCertConfig(ssl_ctx_st* ctx) {
  static const char fn[] = "SecIpc_SSL_ApplyCertConfig";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "%p", (void*)ctx);
  const IpcSslApi* api = Api();
  Sconfig* s = SecIpcConfigNow();
  const char* chain = Sconfig_getCertificateChainFile(s);
  const char* key = Sconfig_getPrivateKeyFile(s);
  const char* trust = Sconfig_getTrustedCertificatesFile(s);
  DbgPlain(260, "[%s] cert chain: %s", fn, chain != nullptr ? chain : "");
  DbgPlain(260, "[%s] priv key:   %s", fn, key != nullptr ? key : "");
  DbgPlain(260, "[%s] trust cert: %s", fn, trust != nullptr ? trust : "");
  int rc = -1;
  if (api == nullptr || ctx == nullptr || chain == nullptr || key == nullptr || trust == nullptr) {
    DbgFcnOut(rcsid, __LINE__, fn, 260, "(int) %d", rc);
    return rc;
  }
  int r = api->SSL_CTX_use_certificate_chain_file(ctx, chain);
  if (r <= 0) {
    SecIpcLogSslError(fn, "SSL_CTX_use_certificate_chain_file", nullptr, r);
  } else if ((r = api->SSL_CTX_use_PrivateKey_file(ctx, key, IPC_SSL_FILETYPE_PEM)) <= 0) {
    SecIpcLogSslError(fn, "SSL_CTX_use_PrivateKey_file", nullptr, r);
  } else if ((r = api->SSL_CTX_load_verify_locations(ctx, trust, nullptr)) <= 0) {
    SecIpcLogSslError(fn, "SSL_CTX_load_verify_locations", nullptr, r);
  } else {
    api->SSL_CTX_set_verify_depth(ctx, SconfigCertVerifyDepth() + 1);
    api->SSL_CTX_set_verify(ctx, IPC_SSL_VERIFY_PEER_ALL, SecIPC_SSL_verify_callback);
    X509_VERIFY_PARAM_st* param = api->X509_VERIFY_PARAM_new();
    if (param != nullptr) {
      api->X509_VERIFY_PARAM_set_flags(param, IPC_X509_V_FLAGS_CRL_TRUSTED);
      api->SSL_CTX_set1_param(ctx, param);
      api->X509_VERIFY_PARAM_free(param);
    }
    rc = 0;
  }
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(int) %d", rc);
  return rc;
}

int SecIPC_SSL_verify_callback(int preverifyOk, x509_store_ctx_st* store) {
  static const char fn[] = "SecIPC_SSL_verify_callback";
  const IpcSslApi* api = Api();
  if (api == nullptr || store == nullptr) return 0;
  x509_st* cert = api->X509_STORE_CTX_get_current_cert(store);
  int code = api->X509_STORE_CTX_get_error(store);
  int depth = api->X509_STORE_CTX_get_error_depth(store);
  char subject[257] = "";
  char issuer[257] = "";
  if (cert != nullptr) {
    api->X509_NAME_oneline(api->X509_get_subject_name(cert), subject, 256);
    api->X509_NAME_oneline(api->X509_get_issuer_name(cert), issuer, 256);
  }
  int ok = preverifyOk;
  if (depth > SconfigCertVerifyDepth()) {
    // The configured limit holds whatever OpenSSL's own depth check decided.
    code = IPC_X509_V_ERR_CERT_CHAIN_TOO_LONG;
    api->X509_STORE_CTX_set_error(store, code);
    ok = 0;
  } else if (ok) {
    DbgPlain(260, "[%s] verify ok: %s", fn, subject);
    return 1;
  }
  DbgPlain(60, "[%s] verify error: num=%d:\"%s\" depth=%d:%s", fn, code, api->X509_verify_cert_error_string(code),
           depth, subject);
  if (code == IPC_X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) DbgPlain(60, "[%s] issuer name: %s", fn, issuer);
  if (code == IPC_X509_V_ERR_UNABLE_TO_GET_CRL) {
    DbgPlain(60, "[%s] no CRL for certificate, issued by %s", fn, issuer);
    DbgPlain(60, "[%s] ignoring this as error, continue", fn);
    return 1;
  }
  SecIpcMarkVerifyError(code, fn);
  return 0;
}

// ---- handshakes ----

// The descriptors a handshake runs on: the sockets of a TCP entry, the
// active pipe ends of a pipe pair.
static void EntryFds(const IpcEntry* entry, int* readFd, int* writeFd) {
  if (entry->type == IPC_TYPE_PIPE) {
    *readFd = entry->pipeReadFd;
    *writeFd = entry->pipeWriteFd;
  } else {
    *readFd = entry->readSock;
    *writeFd = entry->writeSock;
  }
}

// Both sockets of a TCP entry non-blocking or blocking.
static void SetMode(const IpcEntry* entry, int nonBlocking) {
  if (entry->type != IPC_TYPE_TCP) return;
  IpcSetBlocking(entry->readSock, nonBlocking);
  if (entry->writeSock != entry->readSock) IpcSetBlocking(entry->writeSock, nonBlocking);
}

// Attaches the descriptors to the connection: one for both directions when
// they are the same, otherwise each on its own.
static void Attach(const IpcSslApi* api, ssl_st* ssl, int readFd, int writeFd) {
  if (readFd == writeFd) {
    api->SSL_set_fd(ssl, readFd);
  } else {
    api->SSL_set_rfd(ssl, readFd);
    api->SSL_set_wfd(ssl, writeFd);
  }
}

// A new connection on a fresh context of the server or client method with
// the version options and, with `withCert`, the certificate configuration.
// NULL when a step fails (traced; *ctx then holds the context if one was
// made, for Discard).
static ssl_st* Prepare(const IpcSslApi* api, bool server, bool withCert, const char* fn, ssl_ctx_st** ctx) {
  *ctx = nullptr;
  if (api == nullptr) return nullptr;
  *ctx = api->SSL_CTX_new(server ? api->SSLv23_server_method() : api->SSLv23_client_method());
  if (*ctx == nullptr) {
    DbgPlain(60, "[%s] err: %s", fn, api->ERR_reason_error_string(api->ERR_get_error()));
    return nullptr;
  }
  SecIpcApplyContextOptions(*ctx, SecIpc_SSL_GetVersionOptions());
  if (withCert && SecIpc_SSL_ApplyCertConfig(*ctx) != 0) return nullptr;
  ssl_st* ssl = api->SSL_new(*ctx);
  if (ssl == nullptr) DbgPlain(60, "[%s] err: %s", fn, api->ERR_reason_error_string(api->ERR_get_error()));
  return ssl;
}

// Traces the protocol and cipher of a finished handshake and hands both
// objects to the entry, freeing those a former handshake left there (they
// are never used again).
static void Finish(const IpcSslApi* api, IpcEntry* entry, ssl_ctx_st* ctx, ssl_st* ssl, const char* fn) {
  int version = api->SSL_version != nullptr ? api->SSL_version(ssl) : 0;
  DbgPlain(60, "[%s] TLS version: 0x%x %s", fn, version, api->SSL_get_version(ssl));
  const ssl_cipher_st* cipher = api->SSL_get_current_cipher(ssl);
  DbgPlain(60, "[%s] TLS cipher: %s", fn, cipher != nullptr ? api->SSL_CIPHER_get_name(cipher) : "");
  if (entry->ssl != nullptr || entry->sslCtx != nullptr) IpcEntryReleaseSSL(entry);
  entry->sslCtx = ctx;
  entry->ssl = ssl;
}

// Frees what a failed handshake made.
static void Discard(const IpcSslApi* api, ssl_ctx_st* ctx, ssl_st* ssl) {
  if (ssl != nullptr) api->SSL_free(ssl);
  if (ctx != nullptr) api->SSL_CTX_free(ctx);
}

static bool HandshakeNB(const IpcSslApi* api, IpcEntry* entry, ssl_st* ssl, bool server);

// A server connection on the entry's descriptors (made non-blocking or
// blocking), ready for its handshake; NULL when it cannot be set up (*ctx
// then holds the context if one was made, for Discard).
static ssl_st* PrepareAccept(const IpcSslApi* api, IpcEntry* entry, int nonBlocking, const char* fn,
                             ssl_ctx_st** ctx) {
  ssl_st* ssl = Prepare(api, true, true, fn, ctx);
  if (ssl == nullptr) return nullptr;
  int readFd, writeFd;
  EntryFds(entry, &readFd, &writeFd);
  SetMode(entry, nonBlocking);
  Attach(api, ssl, readFd, writeFd);
  api->SSL_ctrl(ssl, IPC_SSL_CTRL_MODE, IPC_SSL_MODE_AUTO_RETRY, nullptr);
  SecIpcSetBioCallbacks(ssl, fn);
  return ssl;
}

int SecIpc_SSL_Accept(int handle) {
  static const char fn[] = "SecIpc_SSL_Accept";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "handle:%d", handle);
  IpcEntry* entry = IpcLookupEntry(handle, fn);
  const IpcSslApi* api = Api();
  ssl_ctx_st* ctx = nullptr;
  ssl_st* ssl = entry != nullptr ? PrepareAccept(api, entry, 0, fn, &ctx) : nullptr;
  int rc = -1;
  if (ssl != nullptr) {
    // A client that asks for TLS and then stays silent must not hold the
    // accepting process: the handshake has the grace period the client
    // side has.
    if (HandshakeNB(api, entry, ssl, true)) {
      Finish(api, entry, ctx, ssl, fn);
      rc = 0;
    }
  }
  if (rc != 0 && api != nullptr) Discard(api, ctx, ssl);
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(int) %d", rc);
  return rc;
}

// One call of the server handshake on the connection's non-blocking
// descriptors: 1 finished, 0 it waits for *interest, -1 failed (traced).
static int AcceptOnce(const IpcSslApi* api, ssl_st* ssl, int* interest) {
  const char* fn = "SSL_AcceptStep";
  const int pendingBefore = IpcSigPipeShield();  // the handshake writes too
  errno = 0;
  int r = api->SSL_accept(ssl);
  if (r > 0) return 1;
  if (errno == EPIPE) IpcSigPipeTake(pendingBefore);
  int code = api->SSL_get_error(ssl, r);
  if (code == IPC_SSL_ERROR_WANT_READ) {
    *interest = IPW_POLL_READ;
    return 0;
  }
  if (code == IPC_SSL_ERROR_WANT_WRITE) {
    *interest = IPW_POLL_WRITE;
    return 0;
  }
  SecIpcLogSslError(fn, "SSL_accept", ssl, r);
  return -1;
}

int SecIpc_SSL_AcceptBegin(IpcEntry* entry, ssl_ctx_st** ctx, ssl_st** ssl) {
  static const char fn[] = "SecIpc_SSL_AcceptBegin";
  *ctx = nullptr;
  *ssl = nullptr;
  const IpcSslApi* api = Api();
  if (entry == nullptr || api == nullptr) return -1;
  ssl_st* made = PrepareAccept(api, entry, 1, fn, ctx);
  if (made == nullptr) {
    Discard(api, *ctx, nullptr);
    *ctx = nullptr;
    return -1;
  }
  *ssl = made;
  return 0;
}

int SecIpc_SSL_AcceptStep(IpcEntry* entry, ssl_ctx_st** ctx, ssl_st** ssl, int* interest) {
  static const char fn[] = "SecIpc_SSL_AcceptStep";
  const IpcSslApi* api = Api();
  if (api == nullptr || entry == nullptr || *ssl == nullptr) {
    SecIpc_SSL_AcceptDiscard(ctx, ssl);
    return -1;
  }
  int r = AcceptOnce(api, *ssl, interest);
  if (r == 0) return 0;
  if (r > 0) {
    Finish(api, entry, *ctx, *ssl, fn);
    *ctx = nullptr;
    *ssl = nullptr;
    return 1;
  }
  SecIpc_SSL_AcceptDiscard(ctx, ssl);
  return -1;
}

void SecIpc_SSL_AcceptDiscard(ssl_ctx_st** ctx, ssl_st** ssl) {
  const IpcSslApi* api = Api();
  if (api != nullptr) Discard(api, *ctx, *ssl);
  *ctx = nullptr;
  *ssl = nullptr;
}

// The handshake (the server's with `server`, else the client's) on
// non-blocking descriptors, bounded by the security grace period.  True
// when it finished.
static bool HandshakeNB(const IpcSslApi* api, IpcEntry* entry, ssl_st* ssl, bool server) {
  const char* fn = server ? "SSL_AcceptNB" : "SSL_ConnectNB";
  const char* step = server ? "SSL_accept" : "SSL_connect";
  DbgFcnIn(rcsid, __LINE__, fn, 112, "handle:%d", entry->handle);
  IpcGlobal* global = IpcGetGlobal();
  int limit = global != nullptr ? global->secGracePeriod : 0;
  DbgPlain(112, "timeout=%d", limit);
  time_t deadline = CmnTime() + limit;
  SetMode(entry, limit > 0 ? 1 : 0);
  int readFd, writeFd;
  EntryFds(entry, &readFd, &writeFd);
  int remaining = limit;
  bool done = false;
  for (;;) {
    const int pendingBefore = IpcSigPipeShield();  // the handshake writes too
    errno = 0;
    int r = server ? api->SSL_accept(ssl) : api->SSL_connect(ssl);
    if (r > 0) {
      done = true;
      break;
    }
    if (errno == EPIPE) IpcSigPipeTake(pendingBefore);
    int code = api->SSL_get_error(ssl, r);
    int interest;
    int fd = readFd;
    if (code == IPC_SSL_ERROR_WANT_READ) {
      interest = IPW_POLL_READ | IPW_POLL_ERROR;
    } else if (code == IPC_SSL_ERROR_WANT_WRITE) {
      interest = IPW_POLL_WRITE | IPW_POLL_ERROR;
      fd = writeFd;
    } else {
      SecIpcLogSslError(fn, step, ssl, r);
      if (!server) ErhMark(IPC_ERR_SSLCONNECT, 0, fn, ERH_SEV_WARNING, rcsid, __LINE__);
      break;
    }
    int bits = ipw_poll_fd(fd, interest, remaining > 0 ? remaining * 1000 : remaining);
    if (bits < 0 || (bits & IPW_POLL_ERROR) != 0) {
      DbgPlain(60, "[%s] poll failed or error on %d: %d, errno=%d", fn, fd, bits, errno);
      break;
    }
    remaining = (int)(deadline - CmnTime());
    if (remaining < 1) {
      DbgPlain(60, "[%s] Timeout (%d sec) exceeded. ", fn, limit);
      break;
    }
  }
  DbgFcnOut(rcsid, __LINE__, fn, 112, "(bool) %s", done ? "TRUE" : "FALSE");
  return done;
}

// The host the server's certificate must name: the name or address this
// side first connected to (a reconnect keeps it, wherever the peer's answer
// sent it), else the peer's address.
static void ConnectedHost(const IpcEntry* entry, char* host, size_t size) {
  const char* known = entry->connectedHost[0] != '\0' ? entry->connectedHost : entry->connectionIP;
  snprintf(host, size, "%s", known);
  if (host[0] != '\0') return;
  int fd = entry->type == IPC_TYPE_TCP ? entry->readSock : -1;
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (fd >= 0 && cmnSys.getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0) {
    const char* text = IpcSockAddrToStr(entry->owner, reinterpret_cast<struct sockaddr*>(&peer), len);
    snprintf(host, size, "%s", text != nullptr ? text : "");
  }
}

// The server's certificate names the host first connected to (a name by the
// certificate's names, an address by its addresses) on a TCP connection,
// unless the security
// configuration turns the check off for a cell whose certificates name no
// hosts.  A refusal is logged naming that setting and marks 1037.
static bool HostMatches(const IpcSslApi* api, const IpcEntry* entry, ssl_st* ssl, const char* fn) {
  // A pipe pair joins two processes of this host that one of them started:
  // no host was connected to.
  if (entry->type != IPC_TYPE_TCP) return true;
  if (Sconfig_isHostCheckEnabled(SecIpcConfigNow()) == 0) {
    DbgPlain(60, "[%s] host check off (encryption.%s)", fn, SCONFIG_CHECK_HOST);
    return true;
  }
  char host[256];
  ConnectedHost(entry, host, sizeof host);
  bool ok = false;
  x509_st* cert = api->SSL_get_peer_certificate(ssl);
  if (cert != nullptr && host[0] != '\0') {
    ok = IpcGetAddrType(host) == IPC_ADDR_NAME ? api->X509_check_host(cert, host, strlen(host), 0, nullptr) == 1
                                                : api->X509_check_ip_asc(cert, host, 0) == 1;
  }
  if (cert != nullptr) api->X509_free(cert);
  if (!ok) {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] the server's certificate does not name the host '%s': refused. In a cell whose certificates "
               "name no hosts, set %s to 0 in the \"encryption\" section of the client security configuration "
               "(%s/%s)",
               fn, host, SCONFIG_CHECK_HOST, cmnPanConfigClient, SconfigClientFileName());
    ErhMark(IPC_ERR_CERTIFICATE, 0, fn, ERH_SEV_MAJOR, rcsid, __LINE__);
  }
  return ok;
}

int SecIpc_SSL_ConnectEx(int handle, int flags) {
  static const char fn[] = "SecIpc_SSL_ConnectEx";
  DbgFcnIn(rcsid, __LINE__, fn, 112, "handle:%d", handle);
  int disableCheck = 0;
  EnvReadInt("ZR4IPDISABLECERTCHECK", &disableCheck);
  bool withCert = (flags & SEC_CONNECT_CERT) != 0;
  if (withCert && disableCheck == 0 && SecIpc_SSL_ValidateCertificate() != 0) {
    DbgFcnOut(rcsid, __LINE__, fn, 112, "(int) %d", -1);
    return -1;
  }
  IpcEntry* entry = IpcLookupEntry(handle, fn);
  const IpcSslApi* api = Api();
  ssl_ctx_st* ctx = nullptr;
  ssl_st* ssl = entry != nullptr ? Prepare(api, false, withCert, fn, &ctx) : nullptr;
  int rc = -1;
  if (ssl != nullptr) {
    int readFd, writeFd;
    EntryFds(entry, &readFd, &writeFd);
    SetMode(entry, 0);
    DbgPlain(112, "[%s] %p %p SSL_set_fd(%d, %d)", fn, (void*)ctx, (void*)ssl, readFd, writeFd);
    Attach(api, ssl, readFd, writeFd);
    SecIpcSetBioCallbacks(ssl, fn);
    if (HandshakeNB(api, entry, ssl, false) && (!withCert || HostMatches(api, entry, ssl, fn))) {
      Finish(api, entry, ctx, ssl, fn);
      rc = 0;
    }
  }
  if (rc != 0 && api != nullptr) Discard(api, ctx, ssl);
  DbgFcnOut(rcsid, __LINE__, fn, 112, "(int) %d", rc);
  return rc;
}

int SecIpc_SSL_Connect(int handle) { return SecIpc_SSL_ConnectEx(handle, SEC_CONNECT_CERT); }

// ---- after a reconnect ----

int SecIpcReconnect(int handle, int force) {
  static const char fn[] = "SecIpcReconnect";
  DbgFcnIn(rcsid, __LINE__, fn, 60, "handle:%d", handle);
  IpcEntry* entry = IpcLookupEntry(handle, fn);
  if (entry == nullptr) {
    DbgFcnOut(rcsid, __LINE__, fn, 60, "(int) %d", -1);
    return -1;
  }
  if (force == 0) {
    Sconfig* s = IpcGetSSLConfig();
    if (!Sconfig_isSecureEnabled(s)) {
      DbgFcnOut(rcsid, __LINE__, fn, 60, "(int) %d", handle);
      return handle;
    }
    if (IpcGetAddrType(entry->peerHost) != IPC_ADDR_NAME) IpcGetVerifiedPeer(handle, entry->peerHost);
    int type = Sconfig_peerType(s, entry->peerHost);
    DbgPlain(260, "[%s] peerType=%d", fn, type);
    if (type != 1) {
      DbgFcnOut(rcsid, __LINE__, fn, 60, "(int) %d", handle);
      return handle;
    }
  }
  int rc = handle;
  if (SecIpc_SSL_Accept(handle) != 0) {
    ErhMark(IPC_ERR_NEGOTIATE, 0, fn, ERH_SEV_CRITICAL, rcsid, __LINE__);
    rc = -1;
  }
  DbgFcnOut(rcsid, __LINE__, fn, 60, "(int) %d", rc);
  return rc;
}
