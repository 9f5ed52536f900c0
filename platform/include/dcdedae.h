/* Interface of the three data-stream libraries that every agent links:
 * compression (libpakk_64bit, functions Dc...), encoding (libenco_64bit,
 * functions De...) and encryption (libcrypa_64bit, functions Dae... and
 * SHA1_encode).  The agents and the libraries both include this header, so
 * the records that pass between them (parameter block, start record,
 * key-information record, key entity record, meta-data area, SHA-1 pieces)
 * are pinned here once, with their byte offsets checked at compile time.
 *
 * The records below live only in the memory of one process (they carry
 * function and data pointers); the stream format never holds them as they
 * are.  Plain C, usable from C and C++. */
#ifndef ZELT_DCDEDAE_H
#define ZELT_DCDEDAE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define DCDEDAE_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define DCDEDAE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* Entry points are exported from the libraries even when they are built with
 * hidden symbols by default. */
#define DCDEDAE_API __attribute__((visibility("default")))

/* ------------------------------------------------------------------------
 * Start-up parameter block of DcInit and DeInit
 * ------------------------------------------------------------------------ */

/* Size of the block; the caller zeroes it and puts DC_PARAM_TEXT at its
 * start.  A library may replace the text by its own name (NUL-terminated,
 * within the block), which the agents report. */
#define DC_PARAM_LEN 126
#define DC_PARAM_TEXT "Unknown"

/* ------------------------------------------------------------------------
 * Compression library libpakk_64bit
 * ------------------------------------------------------------------------ */

/* Handshake of DcInit: the first call returns PAKK_HANDSHAKE, which is also
 * the compression type written into every compressed data record; a second
 * call with the same block returns PAKK_AGREED.  0 means unavailable. */
#define PAKK_HANDSHAKE 0x7A6C6962 /* "zlib" */
#define PAKK_AGREED 0x70616B6B    /* "pakk" */

/* Results of DcDecompress. */
#define DC_FAILURE 0    /* corrupt data, unknown type, or the output callback failed */
#define DC_COMPLETE 1   /* the compressed data ended cleanly and all of it was delivered */
#define DC_INCOMPLETE 2 /* the input ended before the compressed data did; what could
                           be decompressed was delivered */
#define DC_TRAILING 3   /* complete, but bytes followed the end of the compressed data;
                           they were read and dropped */

/* Input callback: put up to `len` bytes into `buf` and return their number,
 * 0 at the end of the object's data, or a negative value on failure. */
typedef long (*DcReadFn)(void* buf, size_t len);

/* Output callback: take `len` bytes (len > 0).  Any non-zero result is
 * success; 0 stops the call that is running with a failure. */
typedef long (*DcWriteFn)(const void* buf, size_t len);

/* Starts the library.  `block` (DC_PARAM_LEN bytes, may be NULL) receives
 * the library's name.  Returns PAKK_HANDSHAKE on a first call, PAKK_AGREED on
 * the call that follows it, 0 when compression is unavailable. */
DCDEDAE_API int DcInit(char* block);

/* Compresses one object: reads `rd` until it returns 0 and hands the
 * compressed bytes to `wr` in pieces.  Returns 1 on success, 0 when a
 * callback failed (negative read, zero write) or memory ran out.  One call at
 * a time per process (the callbacks carry no context). */
DCDEDAE_API int DcCompress(DcReadFn rd, DcWriteFn wr);

/* Decompresses one object: reads `rd` until it returns 0 (also after the
 * compressed data has ended, so the caller's input is left after the object)
 * and hands the bytes to `wr`.  `type` must be PAKK_HANDSHAKE.  Returns one
 * of DC_FAILURE, DC_COMPLETE, DC_INCOMPLETE, DC_TRAILING. */
DCDEDAE_API int DcDecompress(DcReadFn rd, DcWriteFn wr, int type);

/* Releases what the library holds; the next DcInit starts a new handshake. */
DCDEDAE_API void DcExit(void);

/* ------------------------------------------------------------------------
 * Encoding library libenco_64bit
 * ------------------------------------------------------------------------ */

/* Handshake of DeInit, as for DcInit.  ENCO_HANDSHAKE is the encoding type
 * written into every data record: 1 or 50..200, never 3 (AES). */
#define ENCO_HANDSHAKE 1
#define ENCO_AGREED 0x656E636F /* "enco" */

/* Starts the library; `block` as for DcInit.  Returns ENCO_HANDSHAKE on a
 * first call, ENCO_AGREED on the call that follows it, 0 when unavailable. */
DCDEDAE_API int DeInit(char* block);

/* Encodes `len` bytes in place; the same length comes out, and every byte is
 * encoded on its own, so any split of the data encodes the same.  Returns 1,
 * or 0 for NULL data with a non-zero length.  The encoding hides nothing from
 * anyone who has this library: it is not encryption. */
DCDEDAE_API int DeEncode(void* data, size_t len);

/* Undoes DeEncode in place.  Returns 1, or 0 for NULL data with len > 0. */
DCDEDAE_API int DeDecode(void* data, size_t len);

/* Ends the library; the next DeInit starts a new handshake. */
DCDEDAE_API void DeExit(void);

/* ------------------------------------------------------------------------
 * Encryption library libcrypa_64bit
 * ------------------------------------------------------------------------ */

#define DAE_TYPE_AES256 3   /* the only encryption type: AES-256 in CTR mode */
#define DAE_START_VERSION 2 /* byte 1 of the start record */

/* Modes, byte 2 of the start record. */
#define DAE_MODE_BACKUP 1      /* data encryption of a backup */
#define DAE_MODE_RESTORE 2     /* data decryption of a restore */
#define DAE_MODE_BUF_ENCRYPT 129
#define DAE_MODE_BUF_DECRYPT 130

/* Fixed lengths of the key material. */
#define DAE_IV_LEN 16
#define DAE_KEY_ID_LEN 16
#define DAE_STORE_ID_LEN 16
#define DAE_KEY_LEN 32
#define ENTITY_LEN 512 /* entity name field: at most 511 characters and a NUL */

/* Results of DaeRefreshEncryptCtx, DaeEncryptData, DaeDecryptData and the
 * meta-data calls. */
#define DAE_SUCCESS 1
#define DAE_FAILURE 0

/* Actions the library asks of the key callback. */
#define DAE_ACTION_RANDOM 0    /* 16 random bytes (an initialisation vector) */
#define DAE_ACTION_BY_ENTITY 1 /* the key of the entity named in the record */
#define DAE_ACTION_BY_KEYID 2  /* the key with the key id and key-store id given */
#define DAE_ACTION_CREATE 3    /* a new key for the entity */

/* Successful results of the key callback: the ids of the session manager's
 * replies (random bytes; key). */
#define DAE_KEYINFO_RANDOM_REPLY 1124
#define DAE_KEYINFO_KEY_REPLY 1117

/* Key-information record, filled by the library and completed by the key
 * callback.  For DAE_ACTION_RANDOM the callback writes the DAE_IV_LEN random
 * bytes over the start of the record itself (bytes 0..15, in place of keyType,
 * keyFlag and key).  For the key actions it fills keyType, keyFlag, keyId,
 * storeId and the DAE_KEY_LEN bytes at `key`; for DAE_ACTION_BY_KEYID the
 * library puts the wanted keyId and storeId in first, for the entity actions
 * the entity name. */
typedef struct DaeKeyInfo {
  int32_t keyType;                       /* 0: from the reply */
  int32_t keyFlag;                       /* 4: from the reply */
  unsigned char* key;                    /* 8: buffer of DAE_KEY_LEN bytes (library's) */
  int32_t randCount;                     /* 16: random bytes asked for */
  unsigned char reserved[20];            /* 20: the library's */
  unsigned char keyId[DAE_KEY_ID_LEN];   /* 40 */
  unsigned char storeId[DAE_STORE_ID_LEN]; /* 56 */
  char entity[ENTITY_LEN];               /* 72: NUL-terminated entity name */
} DaeKeyInfo;

DCDEDAE_STATIC_ASSERT(offsetof(DaeKeyInfo, keyFlag) == 4, "key flag at 4");
DCDEDAE_STATIC_ASSERT(offsetof(DaeKeyInfo, key) == 8, "key buffer at 8");
DCDEDAE_STATIC_ASSERT(offsetof(DaeKeyInfo, randCount) == 16, "random count at 16");
DCDEDAE_STATIC_ASSERT(offsetof(DaeKeyInfo, keyId) == 40, "key id at 40");
DCDEDAE_STATIC_ASSERT(offsetof(DaeKeyInfo, storeId) == 56, "key-store id at 56");
DCDEDAE_STATIC_ASSERT(offsetof(DaeKeyInfo, entity) == 72, "entity name at 72");

/* Key callback (the agents' DaeGetKeyInfo): obtains what `action` asks for
 * over the session-manager connection `handle`, building its messages in
 * `buffer` (the caller's, or NULL).  `userCtx` is the start record's.
 * Returns DAE_KEYINFO_RANDOM_REPLY or DAE_KEYINFO_KEY_REPLY on success, -1 on
 * failure.  It must never write key material to a trace or a file. */
typedef int (*DaeKeyInfoFn)(int handle, char* buffer, DaeKeyInfo* info, int action,
                            void* userCtx);

/* Trace callback (the agents' DbgPlain): one line at `level`. */
typedef void (*DaeTraceFn)(int level, const char* format, ...);

/* Start record given to DaeInit (48 bytes, zeroed before it is filled). */
typedef struct DaeStartRecord {
  unsigned char type;         /* 0: DAE_TYPE_AES256 */
  unsigned char version;      /* 1: DAE_START_VERSION */
  unsigned char mode;         /* 2: DAE_MODE_... */
  unsigned char ivLocal;      /* 3: 1 = make initialisation vectors locally */
  unsigned char reserved[20]; /* 4..23: zero */
  DaeKeyInfoFn keyInfo;       /* 24: key callback */
  DaeTraceFn trace;           /* 32: trace callback, may be NULL */
  void* userCtx;              /* 40: handed back to the key callback */
} DaeStartRecord;

DCDEDAE_STATIC_ASSERT(sizeof(DaeStartRecord) == 48, "start record is 48 bytes");
DCDEDAE_STATIC_ASSERT(offsetof(DaeStartRecord, keyInfo) == 24, "key callback at 24");
DCDEDAE_STATIC_ASSERT(offsetof(DaeStartRecord, trace) == 32, "trace callback at 32");
DCDEDAE_STATIC_ASSERT(offsetof(DaeStartRecord, userCtx) == 40, "user context at 40");

/* Entity types of the key entity record. */
#define DAE_ENTITY_TYPE_1 1
#define DAE_ENTITY_TYPE_2 2 /* the kind the backup uses for its host entity */

/* Key entity record given to DaeRefreshEncryptCtx (520 bytes, zeroed first). */
typedef struct DaeEntityRecord {
  int32_t type;           /* 0: DAE_ENTITY_TYPE_1 or _2 */
  char name[ENTITY_LEN];  /* 4: NUL-terminated, at most ENTITY_LEN - 1 characters */
  int32_t nameLen;        /* 516: length of the name */
} DaeEntityRecord;

DCDEDAE_STATIC_ASSERT(sizeof(DaeEntityRecord) == 520, "entity record is 520 bytes");
DCDEDAE_STATIC_ASSERT(offsetof(DaeEntityRecord, nameLen) == 516, "name length at 516");

/* Meta-data area of DaeRecvEncryptMetaData (byte offsets).  The items are
 * the key id, the key-store id and the initialisation vector of the current
 * key; the key itself follows them.  DaeSendEncryptMetaData reads only the
 * first DAE_META_SEND_LEN bytes. */
#define DAE_META_LEN 81
#define DAE_META_TYPE 0
#define DAE_META_ITEM1 1  /* key id */
#define DAE_META_ITEM2 17 /* key-store id */
#define DAE_META_ITEM3 33 /* initialisation vector */
#define DAE_META_ITEM_LEN 16
#define DAE_META_KEY 49
#define DAE_META_SEND_LEN 49

/* Stream position inside the library's context: DAE_CTX_POS_LEN bytes at
 * DAE_CTX_POS_OFFSET.  Zeroing them makes the next encryption or decryption
 * start again at the beginning of the current key's keystream.
 *
 * In the buffer modes (DAE_MODE_BUF_ENCRYPT, DAE_MODE_BUF_DECRYPT) the same
 * bytes are the tweak of the next buffer instead, set by the caller before
 * each call and left as they are by it: each call encrypts or decrypts one
 * whole buffer under a keystream that the tweak chooses (counter mode from an
 * IV made of the tweak by a keyed PRF).  Distinct tweaks never share a
 * keystream; the same tweak under the same key gives the same one, so a
 * caller must never use a tweak twice for two buffers under one key. */
#define DAE_CTX_POS_OFFSET 712
#define DAE_CTX_POS_LEN 16

/* Creates a context from `start`.  Returns it, or NULL with errno set
 * (EINVAL for a record this library cannot serve, ENOMEM, EIO when the
 * cipher could not be set up).  End it with DaeExit. */
DCDEDAE_API void* DaeInit(const DaeStartRecord* start);

/* Switches the context to a FIPS provider.  Returns 1 when the context now
 * works in FIPS mode; 0 when no FIPS provider could be used (DaeGetError
 * tells why); the context then keeps working as before. */
DCDEDAE_API int DaeSetFIPSMode(void* ctx);

/* Returns non-zero while the context works in FIPS mode. */
DCDEDAE_API int DaeFIPSModeSet(void* ctx);

/* Returns a heap copy of the text of the context's last error (the caller
 * frees it with free), or NULL when there was none. */
DCDEDAE_API char* DaeGetError(void* ctx);

/* Puts a fresh key in the context and restarts its keystream.  With
 * `entity` the key of that entity is fetched (DAE_ACTION_BY_ENTITY); without
 * it, the key named by the meta data that DaeSendEncryptMetaData passed in
 * (DAE_ACTION_BY_KEYID).  `handle` and `buffer` are handed to the key
 * callback.  Returns DAE_SUCCESS, or DAE_FAILURE with no key left in the
 * context. */
DCDEDAE_API int DaeRefreshEncryptCtx(void* ctx, int handle, char* buffer,
                                     const DaeEntityRecord* entity);

/* Encrypts `len` bytes in place, continuing the keystream of the current
 * key (in the buffer modes: one buffer under the tweak at
 * DAE_CTX_POS_OFFSET).  Same length: nothing protects the data against
 * change.  Returns DAE_SUCCESS, or DAE_FAILURE (no key, bad arguments). */
DCDEDAE_API int DaeEncryptData(void* ctx, void* data, size_t len);

/* Decrypts `len` bytes in place; as DaeEncryptData. */
DCDEDAE_API int DaeDecryptData(void* ctx, void* data, size_t len);

/* Fills the DAE_META_LEN bytes at `meta` with the type, the three items and
 * the current key.  The area then holds the key: the caller wipes it after
 * use.  Returns DAE_SUCCESS, or DAE_FAILURE when the context has no key. */
DCDEDAE_API int DaeRecvEncryptMetaData(void* ctx, unsigned char* meta);

/* Takes the type and the three items (DAE_META_SEND_LEN bytes at `meta`) for
 * the next DaeRefreshEncryptCtx without an entity.  Returns DAE_SUCCESS, or
 * DAE_FAILURE for a type other than DAE_TYPE_AES256. */
DCDEDAE_API int DaeSendEncryptMetaData(void* ctx, const unsigned char* meta);

/* Ends the context at *ctxp: wipes the key and everything else it held,
 * frees it and sets *ctxp to NULL.  NULL or a NULL context does nothing. */
DCDEDAE_API void DaeExit(void** ctxp);

/* One piece of the data that SHA1_encode digests. */
typedef struct Sha1Piece {
  const void* data;
  size_t len;
} Sha1Piece;

#define DAE_SHA1_LEN 20

/* Puts into `digest` the SHA-1 of the `count` pieces taken in order.
 * Returns 1, or 0 for a piece with NULL data and a non-zero length. */
DCDEDAE_API int SHA1_encode(const Sha1Piece* pieces, size_t count,
                            unsigned char digest[DAE_SHA1_LEN]);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_DCDEDAE_H */
