// Decoding and decryption of data records: the session's encoding and
// compression and the encryption context.  Set up at start-up; released by
// the exit.
#pragma once

// Encoding of the session: the encoding library's type, or 3 once AES is set
// up (DE_TYPE_AES); 0 none.
extern int DeType;

// Compression of the session: the compression library's type; 0 none.
extern int DcType;

// The encryption library's context, NULL until the first encryption record.
extern void* daeCtx;

// ZR4_OLD_AES_ASYNC_RESTORE: 1 leaves AES data as it is stored.
extern int dontDecrypt;

// DeType of AES encryption.
#define DE_TYPE_AES 3
