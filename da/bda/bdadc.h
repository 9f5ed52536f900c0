// Compression, encoding and encryption of the backup data stream: the
// agent's side of the three data-stream libraries (dcdedae.h).
//
// `dcRec` is the compression state of the file being compressed: the data
// record open in the current block (outRec, outPtr, maxOut data bytes of
// room, nextOut used), the bytes produced for the file, and the two state
// words of the session that every data record carries.  The walk resets the
// per-file fields and sets `file` before each file; DcWrite fills records
// straight in the block and DcFlush completes them: encoded, then encrypted,
// in place, the header in clear.  A record holds at most 1 MiB.  Files of
// at most DC_PLAIN_MAX bytes are not compressed; link targets are written
// by the walk and never encoded or encrypted.  A record whose data cannot
// be encoded or encrypted ends the agent with 4 before it is committed, so
// no data leaves in clear.
//
// Encryption (AES-256, with -encode aes256): `daeCtx` is the library's context
// of the backup, started by AesBackup; CreateEncryptRec fetches a fresh key
// from the session manager (through the key callback DaeGetKeyInfo,
// dacmn/dae.h) before each file or device and writes its encryption record.
// No key is built in, read from a file or traced: without the session manager
// no key comes and the agent ends before any data of the object.
//
// The libraries are called through `bdaDcLib`, which starts at their real
// functions; a test may replace an entry to inject a failure.  Fatal
// failures end the agent through BdaExit (bda/fsbkmain.h) with code 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bda/posix.h"
#include "dcdedae.h"

// Largest data record, header included.
#define DC_RECORD_MAX 1048576
// Files of at most this many bytes are written uncompressed.
#define DC_PLAIN_MAX 1024
// encodeWord once AES encryption is set up.
#define DC_ENCODE_AES 3

struct DcRec {
  uint8_t reserved[8];
  unsigned char* outRec;  // the data record being filled in the current block, NULL when none
  unsigned char* outPtr;  // next free byte of its data area
  uint32_t maxOut;        // data room of the record: granted size - 88
  uint32_t nextOut;       // data bytes already in it
  uint32_t totalOut;      // compressed bytes produced for the current file
  uint32_t compressWord;  // DcInit's result, carried by every compressed record
  uint32_t encodeWord;    // DeInit's result, or DC_ENCODE_AES; carried by every data record
  SysFileRec* file;       // the file being compressed
};

extern DcRec dcRec;

// The encryption library's context of the backup; NULL when not set up.
extern void* daeCtx;
// The key entity of the backup (kind 2, the host's name).
extern DaeEntityRecord inCtx;
// 1 until the cipher in use has been reported (once per process).
extern int32_t DaeIdShown;

// The library functions the module calls; they start at the real ones.
struct BdaDcLib {
  int (*DcInit)(char*);
  int (*DcCompress)(DcReadFn, DcWriteFn);
  void (*DcExit)(void);
  int (*DeInit)(char*);
  int (*DeEncode)(void*, size_t);
  void (*DeExit)(void);
  void* (*DaeInit)(const DaeStartRecord*);
  int (*DaeSetFIPSMode)(void*);
  char* (*DaeGetError)(void*);
  int (*DaeFIPSModeSet)(void*);
  int (*DaeRefreshEncryptCtx)(void*, int, char*, const DaeEntityRecord*);
  int (*DaeEncryptData)(void*, void*, size_t);
  void (*DaeExit)(void**);
};
extern BdaDcLib bdaDcLib;

// Starts the compression state for `file`: no open record, the counters
// cleared, the session's state words kept.
void DcStartFile(SysFileRec* file);

// Read callback of the compression library: up to `length` bytes of
// dcRec.file through the switch's SysReadFile.  The bytes read; 0 at the end
// or after a read failure (the file's state tells which).  Counts them as
// transferred and sends a status at most every 9 s.
long DcRead(void* buffer, size_t length);

// Write callback of the compression library: appends `length` bytes to the
// open compressed record, completing full ones and opening new ones in the
// block.  Returns 1 (0 bytes: nothing happens).  No room for a record ends
// the agent ((81, 34) critical, exit 4).
long DcWrite(const void* buffer, size_t length);

// Completes the open compressed record, if any: header, encoding, encryption,
// commit.  Returns 1.  A failed encoding ((81, 1201)), encryption ((81,
// 1352)) or commit ((81, 33)) ends the agent with 4.
int DcFlush(void);

// Encodes (with -encode) and encrypts (with encryption on) `n` data bytes in
// place, as every data record of a file is.  Returns 1; a failure is reported
// under `function` ((81, 1201) or (81, 1352), critical) and ends the agent
// with 4.
int DcTransform(unsigned char* data, uint32_t n, const char* function);

// Starts the encryption library for the backup: the start record, the key
// entity, FIPS mode unless ZR4_NO_FIPS_MODE (a refusal is only warned,
// (81, 1355)), encodeWord := 3, and in preview mode the key at once.  Returns
// daeCtx; NULL on failure (reported: (81, 1351), (81, 1352), or the text of
// an algorithm of 0).
void* AesBackup(void);

// Fresh key for the next object from the session manager, and its
// encryption record.  1; 0 with (81, 1352) or (81, 1353) reported as
// critical.  Reports the cipher ((81, 1354)) the first time.
int CreateEncryptRec(void);

// Start-up steps of the backup agents, in this order: encoding with
// -encode, encryption (AesBackup) when opt.encrypt is set, compression with
// -compress.  An unavailable library switches its feature off with a warning
// ((81, 1270), (81, 1271)); a library that breaks its handshake is a fatal
// internal error.  Returns 1; 0 when encryption could not be set up (the
// caller ends with 4).
int DcStartLibraries(void);

// The end of the libraries at the agent's exit: DcExit, DeExit and DaeExit
// for whatever is on.
void DcEndLibraries(void);
