// Attaching and detaching TLS objects, and the fingerprint of a server's
// certificate.  An entry owns its `ssl` and `sslCtx` (IpcEntryReleaseSSL
// frees them with the entry); detaching hands that ownership back.  The
// fingerprint connects, shakes hands without certificates and closes again
// on every path, so no handle is left behind.
#include "ipc/secsession.h"

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcconnto.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/seccert.h"
#include "ipc/secipc.h"
#include "ipc/sectls.h"

static const char rcsid[] = "$Id: /src/lib/ipc/secsession.cpp#1 $";

int IpcAttachConnectionSSL(int readSock, int writeSock, ssl_st* ssl, ssl_ctx_st* ctx) {
  static const char fn[] = "IpcAttachConnectionSSL";
  DbgFcnIn(rcsid, __LINE__, fn, 60, "%d, %d, %p, %p", readSock, writeSock, (void*)ssl, (void*)ctx);
  int handle = IpcAttachConnectionBase(readSock, writeSock);
  IpcEntry* entry = handle >= 0 ? IpcLookupEntry(handle, fn) : nullptr;
  if (entry == nullptr) {
    DbgFcnOut(rcsid, __LINE__, fn, 60, "(int) %d", -1);
    return -1;
  }
  if (entry->ssl != ssl || entry->sslCtx != ctx) {
    // The same handle given again may hold objects of an earlier attach.
    if (entry->ssl == ssl) entry->ssl = nullptr;
    if (entry->sslCtx == ctx) entry->sslCtx = nullptr;
    IpcEntryReleaseSSL(entry);
    entry->ssl = ssl;
    entry->sslCtx = ctx;
  }
  DbgFcnOut(rcsid, __LINE__, fn, 60, "(int) %d", handle);
  return handle;
}

int IpcDetachSSL(int handle, ssl_st** ssl, ssl_ctx_st** ctx) {
  static const char fn[] = "IpcDetachSSL";
  if (ssl != nullptr) *ssl = nullptr;
  if (ctx != nullptr) *ctx = nullptr;
  IpcEntry* entry = IpcLookupEntry(handle, fn);
  if (entry == nullptr) return -1;
  DbgPlain(60, "[%s] handle:%d ssl:%p ctx:%p", fn, handle, (void*)entry->ssl, (void*)entry->sslCtx);
  if (ssl != nullptr) {
    *ssl = entry->ssl;
    entry->ssl = nullptr;
  }
  if (ctx != nullptr) {
    *ctx = entry->sslCtx;
    entry->sslCtx = nullptr;
  }
  // What the caller did not take would be lost: it is freed with the flag.
  IpcEntryReleaseSSL(entry);
  return 0;
}

int IpcIsConnectionSecure(int handle) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcIsConnectionSecure");
  if (entry == nullptr) return -1;
  return entry->ssl != nullptr ? 1 : 0;
}

int IpcEntryTlsPending(const IpcEntry* entry) {
  if (entry == nullptr || entry->ssl == nullptr) return 0;
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr || global->tls.api.SSL_pending == nullptr) return 0;
  int pending = global->tls.api.SSL_pending(entry->ssl);
  return pending > 0 ? pending : 0;
}

int SecIpcReconnectByConfig(int handle) { return SecIpcReconnect(handle, 0); }

// ---- fingerprint of a server's certificate ----

// The SHA-1 fingerprint text of the peer certificate of TLS handle `handle`,
// or NULL (traced).
static char* PeerFingerprint(const IpcSslApi* api, int handle) {
  static const char fn[] = "SecIpcGetPeerThumbPrint";
  IpcEntry* entry = IpcLookupEntry(handle, fn);
  x509_st* cert = entry != nullptr && entry->ssl != nullptr ? api->SSL_get_peer_certificate(entry->ssl) : nullptr;
  if (cert == nullptr) {
    DbgPlain(60, "[%s] No peer certificate received!", fn);
    return nullptr;
  }
  char* text = nullptr;
  unsigned char digest[64];
  unsigned int count = 0;
  const evp_md_st* md = api->EVP_get_digestbyname("SHA1");
  if (md == nullptr) {
    DbgPlain(60, "[%s] %s failed: %s", fn, "EVP_get_digestbyname",
             api->ERR_reason_error_string(api->ERR_peek_last_error()));
  } else if (api->X509_digest(cert, md, digest, &count) != 1 || count == 0 || count > sizeof digest) {
    DbgPlain(60, "[%s] %s failed: %s", fn, "X509_digest", api->ERR_reason_error_string(api->ERR_peek_last_error()));
  } else {
    text = SecIpcDigestText(digest, count);
  }
  api->X509_free(cert);
  return text;
}

char* IpcGetPeerThumbPrint(const char* host, int portWord, int reinit) {
  static const char fn[] = "IpcGetPeerThumbPrint";
  DbgFcnIn(rcsid, __LINE__, fn, 60, "%s, %d, %d", host != nullptr ? host : "", portWord, reinit);
  bool setUp = false;
  if (reinit != 0) {
    IpcTerminate();
    IpcInitSecure();
    setUp = true;
  } else if (IpcPeekInstance() == nullptr) {
    IpcInitSecure();
    setUp = true;
  }
  char* text = nullptr;
  int handle = IpcConnectTo(host, portWord, 0);
  if (handle >= 0) {
    IpcGlobal* global = IpcPeekGlobal();
    if (SecIpc_SSL_ConnectEx(handle, 0) == 0 && global != nullptr) text = PeerFingerprint(&global->tls.api, handle);
    IpcShutdownAndCloseConnection(handle);
  }
  if (setUp) IpcTerminate();
  DbgFcnOut(rcsid, __LINE__, fn, 60, "(str) %s", text != nullptr ? text : "<null>");
  return text;
}
