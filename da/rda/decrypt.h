// Decoding and decryption of data records: the session's encoding and
// compression and the encryption context.  Set up at start-up; released by
// the exit.
#pragma once

#include <cstdint>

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

// 1 until data of an encoding / a compression other than the session's was
// met (reported once); from then on every object counts as restored.
extern int DeErhFirst;
extern int DcErhFirst;

// Decodes or decrypts `length` bytes of `data` in place for the record's
// encoding type `encType`: 0 done (type 0: nothing to do), 1 the type is
// not the session's (84/119 reported once), 4 failure (decoding and
// decryption with the session's libraries are not built yet).
int DecodeDecrypt(uint32_t encType, char* data, uint32_t length);

// Sets up decryption from the encryption record `rec`: 1 when done, 0 on a
// failure.  Not built yet: 0.
int AesRestore(char* rec);
