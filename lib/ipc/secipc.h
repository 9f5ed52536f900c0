// The TLS binding: run-time loading of the TLS and crypto libraries, the
// table of their entry points (IpcSslApi, ipcsslapi.h) with its reference
// count, the release of a handle's TLS objects and the accessors of a
// handle's TLS objects and of the security configuration.
//
// The libraries and the table are process-wide (IpcGlobal::tls) and shared by
// every IPC instance: SecInit counts, the last SecExit unloads.  A binding
// that failed is not tried again until the count has dropped to 0.  A handle
// uses TLS exactly when its entry's `ssl` is not NULL; the entry owns its
// `ssl` and `sslCtx`, which are freed when it is closed or released
// (IpcEntryReleaseSSL, no shutdown alert).
//
// The first SecInit loads libgcc_s (optional), the crypto and the TLS
// library: each list of names is tried in the install's lib64 directory
// first, then by bare name (the product's names, then this machine's
// OpenSSL 3, "libcrypto.so.3" and "libssl.so.3"), with the four library
// search variables (LD_LIBRARY_PATH, SHLIB_PATH, DYNAMIC_PATH, LIBPATH)
// prefixed by the install's lib64 and lib directories while loading and put
// back afterwards.  On OpenSSL 3 the "legacy" provider (single DES, for the
// envelopes) and the "default" one are loaded once per process.  Without the
// libraries, or with one entry point missing (one "[SecLoadAPI] Error
// dlsym(...)" line in debug.log), SecInit and IpcInit(1) return
// IPC_INIT_NOTLS and IPC runs plain.
#pragma once

#include "ipc/ipcinst.h"
#include "ipc/ipcrec.h"

// One library search variable while the binding loads: the variable's name,
// its previous value (NULL when it was unset; it points into the variable's
// own environment entry) and the entry handed to putenv (owned).
struct SecLibPath {
  const char* name;
  const char* previous;
  char* entry;
};

// Binds TLS for the calling context's IPC instance.  The first call of the
// process (or the first after the count dropped to 0) loads the libraries
// and resolves every entry point; later calls only count and return the
// first result.  Returns 0 when TLS is available, IPC_INIT_NOTLS when not (a
// missing entry point stays marked as 1026 only when the client
// configuration enables TLS).
int SecInit(void);

// Releases one SecInit.  The last one unloads the libraries, clears the TLS
// part of IpcGlobal and puts the settings' load-time defaults back.
// `atExit` is traced only (the process exit runs it).
void SecExit(int atExit);

// The bound table of IpcGlobal (all NULL while TLS is not loaded).  Without
// the settings record it is a fatal assertion (error 1007, abort).
IpcSslApi* IpcGetSslApi(void);

// Prefixes the search variable `name` with the install's lib64 and lib
// directories (keeping a non-empty previous value behind them) and records
// what SecLibPathPop needs in `record`.
void SecLibPathPush(SecLibPath* record, const char* name);

// Puts the variable back as it was before SecLibPathPush (the earlier
// environment entry, or unset) and frees the entry text.
void SecLibPathPop(SecLibPath* record);

// Loads the first library of the NULL-ended `names` found in the lib64
// directory of the install (immediate binding), else the first found by its
// bare name.  The library handle (the caller unloads it), or NULL when none
// loads or the list is NULL or empty.
void* SecLoadLibraryFromList(const char* const* names);

// Resolves the entry points into `tls->api`: the crypto library's first,
// then the TLS library's.  A missing one writes the log line "[SecLoadAPI]
// Error dlsym(...)", leaves 1026 marked and the slots resolved so far filled.
// 0 when every slot is filled, -1 otherwise.
int SecLoadAPI(IpcSslState* tls);

// Frees the entry's TLS connection and context (SSL_free, SSL_CTX_free; no
// shutdown alert), sets both to NULL and clears its data-pending flag.
// Returns 0, or -1 for a NULL entry.
int IpcEntryReleaseSSL(IpcEntry* entry);

// The handle's TLS connection and context into the outputs (either may be
// NULL; an output pointer may be NULL).  0, or -1 for an unknown handle
// (error 3001 under "IpcGetSSLContext").
int IpcGetSSLContext(int handle, ssl_st** ssl, ssl_ctx_st** ctx);

// The security configuration of the calling context's IPC instance
// (borrowed), or NULL without an instance (error 3004 under
// "IpcGetSSLConfig").
Sconfig* IpcGetSSLConfig(void);

// Test hook: replaces the name lists of the compiler support, crypto and TLS
// libraries (NULL-ended; a NULL list restores the built-in one).  The lists
// must stay valid while they are in use.
void SecTestSetLibNames(const char* const* gcc, const char* const* crypto, const char* const* ssl);
