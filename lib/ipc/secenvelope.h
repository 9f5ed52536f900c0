// Envelope encryption of a buffer for the holder of an RSA key, random bytes
// and the scrubbing free of secrets, on the bound OpenSSL table.
//
// Envelope (all lengths in bytes, K = EVP_PKEY_size of the key):
//   0       4   K, unsigned big-endian
//   4       K   the DES key sealed with the recipient's public key
//   4+K     16  the 8-byte DES-CBC IV, then 8 zero bytes
//   20+K    D   the data in DES-CBC with PKCS padding, D = 8 * (n / 8 + 1)
#pragma once

struct evp_pkey_st;

// The envelope of `length` bytes at `data` for `publicKey` (an RSA key), in
// a heap buffer (caller frees with safe_free) of *outLength = K + D + 20
// bytes; NULL (nothing written) without a bound table or when a step fails.
unsigned char* IpcEncryptBuffer(const unsigned char* data, int length, evp_pkey_st* publicKey, int* outLength);

// The data of an envelope of `length` bytes, opened with `privateKey`, in a
// heap buffer (caller frees with safe_free) of *outLength bytes.  NULL for an
// envelope whose first word is not the key's size, one shorter than
// 4 + K + 16 + 8 bytes, or one that does not open (traced).
unsigned char* IpcDecryptBuffer(const unsigned char* envelope, int length, evp_pkey_st* privateKey, int* outLength);

// Fills `length` bytes with random bytes: OpenSSL's RAND_bytes, else
// RAND_pseudo_bytes (when it answers 1), else the kernel's getrandom.  When none gives bytes the
// process ends with a fatal assertion (1007) rather than go on with
// predictable ones.
void IpcRandomBytes(unsigned char* buffer, int length);

// Overwrites `length` bytes with random bytes and frees the tracked buffer
// (safe_free).  Nothing for NULL or length 0; a negative length frees
// without overwriting.
void IpcSecureFree(void* buffer, int length);
