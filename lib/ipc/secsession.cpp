// Attaching and detaching TLS objects.  An entry owns its `ssl` and
// `sslCtx` (IpcEntryReleaseSSL frees them with the entry); detaching hands
// that ownership back.
#include "ipc/secsession.h"

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipchandle.h"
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

int SecIpcReconnectByConfig(int handle) { return SecIpcReconnect(handle, 0); }
