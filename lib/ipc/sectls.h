// TLS on a connection: a fresh context per handshake built from the client
// security configuration (protocol versions, this host's certificate chain,
// key and trusted certificates, verification of the peer), the server and
// client handshakes on a handle's descriptors, and the server handshake
// again after a transport reconnect.
//
// Every handshake builds a fresh context from the client configuration,
// read again first when its file changed: the protocol window (unset
// minimum TLS 1.0, unset maximum TLS 1.2, TLS 1.3 refused), the chain, key
// and trusted files, and the verification of the peer's chain both ways
// (depth at most 9, revocation lists of the trusted file checked, a missing
// list accepted; untrusted self-signed certificates give 3068/3069, other
// failures 1037 with the verification text).  Both sides run a non-blocking
// handshake polled until the grace period (secGracePeriod,
// ZR4IPCSECGRACEPERIOD, 20 s) has passed, so a client that asks for TLS and
// stays silent does not hold the accepting process.  The handshakes run on
// the sockets of a TCP handle, or the active ends of a pipe pair.
//
// Host check: on a TCP connection the client that presents its certificate
// (SEC_CONNECT_CERT) takes the server's certificate only when it names the
// host connected to (a name by the certificate's names, an address by its
// addresses; the peer's address for an attached connection).  A transport
// reconnect goes to the target the peer's MSG_PROTOCOL answer named, which
// travels in clear before TLS starts, so the check does not follow it: the
// server's certificate of every reconnect must name the host the connection
// was first made to, the host the first handshake verified (connectedHost
// is set by the first connect of an entry and kept by its reconnects; an
// attached connection keeps the target of its hand-over from its first
// reconnect on).  A connection that was secure must be secure again: a
// plain answer to its reconnect is refused (3039).  So whoever rewrites the
// answer on the path gets neither the reconnect nor the resent frames, even
// with a certificate of the cell's authority for a host of their own.
// Otherwise the handshake fails with 1037 and debug.log says which setting
// to change: a cell whose certificates name no hosts turns the check off
// with check_host=0 in the "encryption" section of the client configuration
// (Sconfig_isHostCheckEnabled).  A pipe pair has no host to check.
//
// A successful handshake leaves its TLS connection and context in the
// handle's entry, which owns them from then on (IpcIO_Send/IpcIO_Recv use
// them); objects a handshake replaces are freed.  A failed one stores
// nothing and frees what it made.  Every call needs the bound table
// (IpcInitSecure); without it the handshakes fail.
#pragma once

#include <cstdint>

#include "ipc/ipcrec.h"

// Flag of SecIpc_SSL_ConnectEx: present this host's certificate (the
// certificate configuration) and check the configured certificates locally
// before the handshake.
#define SEC_CONNECT_CERT 0x1

// The protocol-version option word of the configuration: SSLv2 and SSLv3
// always refused, TLS 1.0, 1.1 and 1.2 refused outside "tls_version_min"
// (unset: TLS 1.0) .. "tls_version_max" (unset: TLS 1.2).  In OpenSSL 1.0's
// bits (0x03000000 with nothing configured).
unsigned long SecIpc_SSL_GetVersionOptions(void);

// Applies the version options to `ctx` through SSL_CTX_set_options.  On
// OpenSSL 1.1 and later the word goes without 1.0's SSLv2 bit (anti-replay
// there) and with TLS 1.3 refused, which no configurable maximum reaches; on
// OpenSSL 3 a close without close-notify alert reads as the end of the
// stream, as it did in 1.0 (the library closes without alert).  Returns the
// word applied, 0 without a bound table or context.
uint64_t SecIpcApplyContextOptions(ssl_ctx_st* ctx, unsigned long options);

// Loads the configured certificate chain, private key and trusted
// certificates into `ctx` and sets the verification of the peer (depth 10,
// mode 7 with SecIPC_SSL_verify_callback, flags 0x800C).  0, or -1 when a
// file does not load (OpenSSL's error traced; what loaded before stays).
int SecIpc_SSL_ApplyCertConfig(ssl_ctx_st* ctx);

// OpenSSL's verification callback: 1 accepts the certificate, 0 rejects it
// (marking 3068, 3069 or 1037 with the verification text).  A chain deeper
// than 9 is rejected with code 22; a missing CRL (code 3) is accepted.
int SecIPC_SSL_verify_callback(int preverifyOk, x509_store_ctx_st* store);

// The server handshake on a handle, on non-blocking descriptors polled
// until the grace period has passed.  0, or -1 for an unknown handle (3001),
// a context or certificate that cannot be set up, a failed handshake or one
// not finished within the grace period.
int SecIpc_SSL_Accept(int handle);

// The server handshake in steps, for a caller that waits for the socket
// itself (the event waits, which negotiate new connections without holding
// each other).  Begin prepares it on the entry's descriptors (made
// non-blocking) into *ctx and *ssl: 0, or -1 when the context, the
// certificate configuration or the connection cannot be set up (nothing
// kept).  Step runs it as far as the socket allows: 1 finished (connection
// and context now belong to the entry, *ctx and *ssl NULL), 0 it waits for
// *interest (IPW_POLL_READ or IPW_POLL_WRITE) before the next step, -1
// failed (both freed, NULL).  Discard frees a handshake left unfinished.
int SecIpc_SSL_AcceptBegin(IpcEntry* entry, ssl_ctx_st** ctx, ssl_st** ssl);
int SecIpc_SSL_AcceptStep(IpcEntry* entry, ssl_ctx_st** ctx, ssl_st** ssl, int* interest);
void SecIpc_SSL_AcceptDiscard(ssl_ctx_st** ctx, ssl_st** ssl);

// The client handshake, bounded by the security grace period.  With
// SEC_CONNECT_CERT: the local check first (unless ZR4IPDISABLECERTCHECK is
// non-zero; a failure marks as the verification does and sends nothing) and
// this host's certificate presented.  0, or -1 (3040 for a handshake error,
// nothing marked for a time-out).
int SecIpc_SSL_ConnectEx(int handle, int flags);

// SecIpc_SSL_ConnectEx with SEC_CONNECT_CERT.
int SecIpc_SSL_Connect(int handle);

// The server handshake again after a transport reconnect: unless `force`,
// only when the client configuration enables TLS and the peer's host must
// talk TLS (Sconfig_peerType 1; the host as IpcGetVerifiedPeer names it).
// The handle when nothing was to be done or the handshake succeeded; -1 for
// an unknown handle or a failed handshake (3039, severity 3).
int SecIpcReconnect(int handle, int force);
