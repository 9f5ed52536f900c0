// Services around TLS connections: attaching a connection that is already
// secured to a new handle and taking the TLS objects away from a handle
// again, whether a handle talks TLS, securing a connection as the security
// configuration asks, and the fingerprint of a server's certificate.
#pragma once

#include "ipc/ipcrec.h"

// A handle on the descriptors (IpcAttachConnectionBase: an existing TCP
// handle on exactly these two is returned again) whose entry owns `ssl` and
// `ctx` from now on (objects it held before are freed).  The handle, or -1
// (3033 for descriptors that are -1 or not open, 3004 without instance);
// the caller keeps the objects then.
int IpcAttachConnectionSSL(int readSock, int writeSock, ssl_st* ssl, ssl_ctx_st* ctx);

// Takes the TLS objects away from the handle, which talks plain from now
// on: they go to *ssl and *ctx (the caller frees them), or are freed here
// when the output pointer is NULL.  0, or -1 for an unknown handle (3001;
// the outputs are set to NULL first).
int IpcDetachSSL(int handle, ssl_st** ssl, ssl_ctx_st** ctx);

// 1 when the handle talks TLS, 0 when plain, -1 for an unknown handle (3001).
int IpcIsConnectionSecure(int handle);

// The decrypted bytes the entry's TLS connection holds already (SSL_pending),
// which a poll on its descriptor cannot see: the waits count such a handle
// as readable.  0 for a NULL or plain entry or without a bound table.
int IpcEntryTlsPending(const IpcEntry* entry);

// SecIpcReconnect without force: the server handshake when TLS is enabled in
// the client configuration and the peer must talk TLS.  The handle, or -1
// (3039).
int SecIpcReconnectByConfig(int handle);

// The SHA-1 fingerprint of the certificate of the TLS server at host:port
// (port word), as SecIpc_SSL_ReadCertBuffer gives one (60 characters with
// the newline), in a heap text the caller frees with safe_free; NULL when
// the connect or the handshake (no own certificate, no checks) fails or the
// server sends no certificate.  With `reinit` the context's IPC is torn down
// and set up again with TLS first; IPC set up here (so also without an
// instance before) is torn down at the end.  The connection is closed on
// every path.
char* IpcGetPeerThumbPrint(const char* host, int portWord, int reinit);
