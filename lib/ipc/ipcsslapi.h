// The table of TLS entry points that the IPC library binds at run time.
//
// The library never links OpenSSL: the TLS binding loads the TLS and crypto
// libraries by name and fills this table, one function pointer per entry
// point; every TLS call of the library goes through it.  Every slot is NULL
// while TLS is not loaded.  The TLS objects are named by their OpenSSL
// structure tags only, so the records that hold them need no OpenSSL header.
#pragma once

#include <cstdint>

struct ssl_st;      // SSL: a TLS connection
struct ssl_ctx_st;  // SSL_CTX: a TLS context

// The slots that the handle code uses (release of a handle's TLS objects, the
// data-pending test of the waits); the binding adds the rest of its entry
// points here.
struct IpcSslApi {
  void (*SSL_free)(ssl_st* ssl);
  void (*SSL_CTX_free)(ssl_ctx_st* ctx);
  int (*SSL_pending)(const ssl_st* ssl);
};

// The TLS part of the process-wide IPC settings (IpcGlobal::tls).
struct IpcSslState {
  void* hlibssl;          // the loaded TLS library, NULL when not loaded
  void* hlibcrypto;       // the loaded crypto library, NULL when not loaded
  void* hlibgcc;          // the optional compiler support library
  int32_t sslRefCount;    // TLS set-ups not yet released; never below 0
  int32_t sslInitResult;  // 0 binding complete, -2 failed; returned again by later set-ups
  IpcSslApi api;          // the bound entry points
};
