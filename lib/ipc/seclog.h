// Diagnostics shared by every TLS call of the IPC library: the OpenSSL
// failure state after a failed call, and the trace of a TLS connection's BIO
// traffic at trace level 280.  Both only trace; they change nothing that the
// TLS connection does.
#pragma once

#include "ipc/ipcsslapi.h"

// Trace level of the BIO trace.
#define SEC_BIO_TRACE_LEVEL 280

// Writes the failure of OpenSSL call `call` (its result `result`) in
// `function` as three lines at level 260: SSL_get_error of `ssl` (when not
// NULL), the oldest error of OpenSSL's queue (which it removes) and errno,
// each with its text.  errno is kept.  Nothing without a bound table.
void SecIpcLogSslError(const char* function, const char* call, const ssl_st* ssl, int result);

// When level 280 is on, traces the connection's read and write BIOs with
// their current callbacks and installs SecIpcBioTraceCallback on each that
// exists; otherwise nothing.  `name` names the caller in the trace.
void SecIpcSetBioCallbacks(ssl_st* ssl, const char* name);

// The BIO callback: one trace line at level 280 "BIO[<bio>]:" and the
// operation (a dump of up to 256 bytes after reads and writes).  Returns
// `result` for the after-operation calls (bit 0x80 of `operation`), else 1,
// so the BIO works as without it.
long SecIpcBioTraceCallback(bio_st* bio, int operation, const char* data, int length, long argument, long result);
