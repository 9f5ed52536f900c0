// Decoding and decryption of data records: the session's encoding and
// compression and the encryption context.  Set up at start-up (encoding and
// compression) and by the first encryption record (AES); released by the
// exit.  The shown / first-time flags change once each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dcdedae.h"

// Size of the identification texts DeId and DcId.
#define RDA_LIB_ID_LEN DC_PARAM_LEN

// Encoding of the session: the encoding library's type, or 3 once AES is set
// up (DE_TYPE_AES); 0 none.
extern int DeType;
// The encoding library's identification ("Unknown" until DeInit names it).
extern char DeId[RDA_LIB_ID_LEN];
// 1 once the encoding in use was reported.
extern int DeIdShown;

// Compression of the session: the compression library's type; 0 none.
extern int DcType;
extern char DcId[RDA_LIB_ID_LEN];
extern int DcIdShown;

// The encryption library's context, NULL until the first encryption record.
extern void* daeCtx;
// 1 once the AES mode was reported.
extern int DaeIdShown;

// ZR4_OLD_AES_ASYNC_RESTORE: 1 leaves AES data as it is stored.
extern int dontDecrypt;

// DeType of AES encryption.
#define DE_TYPE_AES 3

// 1 until data of an encoding / a compression other than the session's was
// met (reported once); from then on every object counts as restored.
extern int DeErhFirst;
extern int DcErhFirst;

// The library functions this module and the data path call; they start at
// the real ones.  A test replaces an entry to make a library fail.
struct RdaDcLib {
  int (*DcInit)(char*);
  int (*DcDecompress)(DcReadFn, DcWriteFn, int);
  int (*DeInit)(char*);
  int (*DeDecode)(void*, size_t);
  void* (*DaeInit)(const DaeStartRecord*);
  int (*DaeSetFIPSMode)(void*);
  int (*DaeFIPSModeSet)(void*);
  char* (*DaeGetError)(void*);
  int (*DaeRefreshEncryptCtx)(void*, int, char*, const DaeEntityRecord*);
  int (*DaeDecryptData)(void*, void*, size_t);
  int (*DaeSendEncryptMetaData)(void*, const unsigned char*);
  int (*DaeRecvEncryptMetaData)(void*, unsigned char*);
};
extern RdaDcLib rdaDcLib;

// Decodes or decrypts `length` bytes of `data` in place for the record's
// encoding type `encType`: 0 done (type 0, or AES under dontDecrypt: nothing
// to do), 1 the type is not the session's (84/119 reported once), 4 failure
// (84/1201 for a failed decoding; a failed decryption or an unknown session
// type only traced).  The session's encoding library (types 1 and 50-200)
// is named once (84/1200), the AES mode once (84/1303, with FIPS and the
// compatibility mode of ZR4_AES_COMPATIBILITY_MODE).  The caller ends the
// agent with a non-zero result.
int DecodeDecrypt(uint32_t encType, char* data, uint32_t length);

// Under -preview: reports once which encoding (type 1: 84/1200) or
// encryption (type 3: 84/1303) the data uses.  Other types: nothing.
void DispEncrPrevMsg(uint32_t encType);

// Sets up decryption from the encryption record `rec` (host order; NULL:
// none; aesrestore.cpp): each item the record uses must be 16 bytes long
// inside the record; the library starts at the first record (84/1300 when
// it cannot), in FIPS mode unless ZR4_NO_FIPS_MODE (84/1305, a warning,
// when it cannot be set); the key of every record is fetched by its key id
// through the session manager (84/1301 when none comes) and, where the
// record carries its third item (the half-word at offset 34), checked
// against the record's CRC-32 of the key (84/1302).  No key reaches a
// trace, a report or a file, and the stack areas that held meta data are
// wiped.  Returns the context, or NULL on failure (reported as critical;
// an invalid record with a plain report); the caller ends with 4.
void* AesRestore(const char* rec);

// Start-up of the encoding and compression libraries: DeType := DeInit(DeId)
// and DcType := DcInit(DcId), each with its handshake.  An unavailable
// library is a warning (84/1270, 84/1271) and the session goes on without
// it; a library that breaks its handshake ends the process (ErhAssert).
void RdaStartLibraries(void);
