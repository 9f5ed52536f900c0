// Certificate checks and utilities of the TLS layer: the texts and error
// codes of OpenSSL's verification results, the local check of the configured
// certificates before a client handshake, the validity of a certificate
// file, common names and the SHA-1 fingerprint of a certificate.
//
// Everything goes through the bound table (IpcGetSslApi); without a bound
// TLS library the functions fail (0, -1 or NULL as each says).  Certificate
// files are the client security configuration's (Sconfig_get*File).
#pragma once

#include "ipc/ipcrec.h"

// The text of verification code `code`: "<constant name>: \n<description>"
// for the codes 2 to 28, "Unknown X509 error." for any other.  Static text.
const char* IpcSslVerifyText(int code);

// The error code a verification code is reported with: 3068 for 18, 3069
// for 19, 0 for any other (meaning: 1037 with the verification text).
int IpcSslVerifyNlsId(int code);

// Marks verification code `code` under `function` (severity 0): 3068 or
// 3069 by IpcSslVerifyNlsId, otherwise 1037 with system error 1037 and the
// verification text as the system error text.  The text is set only when
// this mark is the first of the record.
void SecIpcMarkVerifyError(int code, const char* function);

// The local check of the client's certificates before a handshake: the
// first certificate of the trusted-certificates file verified against a
// store of itself and the first certificate of the chain file.  An
// unreadable file, or one without a certificate, passes.  Clears the error
// mark; returns 0 (passed) or the verification code (marked as by
// SecIpcMarkVerifyError).
int SecIpc_SSL_ValidateCertificate(void);

// 1 when the first certificate of the PEM file `file` is inside its
// validity period now, also when the file cannot be read or holds no
// certificate (traced); 0 when it is not yet or no longer valid.
int SecIpc_SSL_IsCertificateValid(const char* file);

// The validity period of the first certificate of `file` as OpenSSL prints
// it: 0 with heap texts in *from and *to (the caller frees them with
// safe_free), or -1 with the outputs untouched.
int SecIpc_SSL_GetCertificateValidity(const char* file, char** from, char** to);

// OpenSSL's printed form of an ASN.1 time ("Mar  1 12:00:00 2025 GMT") into
// `destination` (at most `size` characters and a NUL).  1, or 0 when it does
// not print (the destination then is empty).
int SecIpcAsn1TimeToStr(const asn1_string_st* time, char* destination, int size);

// A heap copy (caller frees with safe_free) of the first common name of the
// certificate's subject, or NULL: for a NULL certificate ("[%s] No
// certificate!") or a subject without common name (traced at level 60).
char* SecIpcGetCertCommonName(x509_st* cert);

// The common name of the peer certificate of a TLS handle, cached in the
// entry (the text belongs to the entry).  NULL for an unknown handle (3001),
// a plain handle, or a peer without certificate or common name.
const char* IpcGetPeerCommonName(int handle);

// A heap copy (caller frees with safe_free) of the common name of the first
// certificate of the configured chain file, or NULL when the file cannot be
// read or has none.
char* IpcGetCertFileCommonName(void);

// Parses the first PEM certificate of `length` bytes at `buffer`.  1 with
// heap texts (caller frees with safe_free) in *subject (the one-line subject)
// and *fingerprint (its SHA-1 as lower-case hexadecimal pairs joined by ':'
// and ended by a newline); 0 with the outputs untouched when the buffer
// holds no certificate or a step fails (traced).
int SecIpc_SSL_ReadCertBuffer(const char* buffer, int length, char** subject, char** fingerprint);

// The fingerprint text of `count` digest bytes: "%02x:" for each byte but
// the last, "%02x\n" for the last.  A heap text (caller frees with
// safe_free); "" for no bytes.
char* SecIpcDigestText(const unsigned char* digest, unsigned int count);
