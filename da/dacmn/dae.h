// The key exchange of the encryption library and the disk-agent library's
// own use of it: the module record DaePtd (context slot 30), the key
// callback DaeGetKeyInfo that obtains random bytes and keys from the session
// manager by message, and the operations that encrypt or decrypt a buffer or
// a short text under a named key entity.
//
// Keys come only from the session manager, through DaeGetKeyInfo; none is
// built in, read from a file or written to a trace, a log or a file.  The
// reply's text is wiped from the message buffer as soon as it is decoded
// or refused, and a refused key reply leaves the caller's key buffer
// zeroed.  Nothing detects a changed ciphertext: there is no integrity
// check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmn/core/ctx.h"
#include "dcdedae.h"

// Key messages to and from the session manager (string messages).
#define MSG_KEYCREATE 1112     // create a key for an entity
#define MSG_KEYGET 1116        // the key of an entity, or of a key id
#define MSG_KEYREPLY 1117      // reply to MSG_KEYGET and MSG_KEYCREATE
#define MSG_KEYRANDBYTES 1123  // random bytes
#define MSG_KEYRANDREPLY 1124  // reply to MSG_KEYRANDBYTES

// The key callback answers with the reply's id.
static_assert(MSG_KEYREPLY == DAE_KEYINFO_KEY_REPLY, "key reply id");
static_assert(MSG_KEYRANDREPLY == DAE_KEYINFO_RANDOM_REPLY, "random-bytes reply id");

// Session-manager errors (MSG_RESULT) that say the entity has no key yet;
// under auto-create the request is repeated once as MSG_KEYCREATE.
#define DAE_SM_ERR_NO_KEY 1005
#define DAE_SM_ERR_KMS_NO_KEY 17002

// Entity used when a caller names none.
#define DAE_DEFAULT_ENTITY "Quorvan Passwords"

// Text of the key-creation request.
#define DAE_KEYCREATE_TEXT "Automatic password key creation"

// Flags of DaeCreateCtx and DaeEncryptDecryptBuffer.
#define DAE_FLAG_DECRYPT 0x1   // decrypt (else encrypt)
#define DAE_FLAG_IV_LOCAL 0x2  // the start record's IV-local flag
#define DAE_FLAG_ENTITY1 0x4   // entity type 1 (else 2)

// The random nonce in front of the bytes of an encrypted text.
#define DAE_STRING_NONCE_LEN 16

// Module record of slot CMN_SLOT_DAE.  The entry points are the encryption
// library's functions, filled once by DaeCreateCtx.
struct DaePtd {
  void* context;         // the library's context; NULL until created
  int64_t initialised;   // 1 once the entry points are filled
  void* (*DaeInit)(const DaeStartRecord*);
  void (*DaeExit)(void**);
  int (*DaeRefreshEncryptCtx)(void*, int, char*, const DaeEntityRecord*);
  int (*DaeEncryptData)(void*, void*, size_t);
  int (*DaeDecryptData)(void*, void*, size_t);
  int (*DaeSendEncryptMetaData)(void*, const unsigned char*);
  int (*DaeRecvEncryptMetaData)(void*, unsigned char*);
  int32_t autoCreate;    // set while encrypting: a missing key may be created
};

// Module data descriptor of slot CMN_SLOT_DAE ("DaePtd"): a static record
// whose destroy hook ends the library context (DaPtdDestroy).
extern const PtdDescriptor DaePtdDescriptor;

// The record of the current context, made on first use.  Never NULL: a
// process without a slot table gets one process-wide record.
DaePtd* DaeGetPtd(void);

// The key callback of every library context.  Builds the request for
// `action` (DAE_ACTION_*) in `buffer` (DACMN_SM_BUFFER_SIZE bytes; NULL: a
// buffer of its own, wiped and freed before it returns), sends it on
// `handle`, waits for the reply and completes `info` from it.  `userCtx` is
// the DaePtd record or NULL (NULL: no auto-create).  Returns
// DAE_KEYINFO_RANDOM_REPLY or DAE_KEYINFO_KEY_REPLY, or -1 (a session-manager
// error is left marked in the error handler).
int DaeGetKeyInfo(int handle, char* buffer, DaeKeyInfo* info, int action, void* userCtx);

// Fills the entry points once and creates a buffer context (DAE_FLAG_DECRYPT
// chooses mode 130 over 129, DAE_FLAG_IV_LOCAL sets the IV-local flag) whose
// key callback gets the DaePtd record.  A context already there is ended
// first.  Returns the new context (also in DaePtd.context), or NULL with
// errno set by the library.
void* DaeCreateCtx(int flags);

// Fetches the key of entity `name` (NULL: DAE_DEFAULT_ENTITY) of `type`
// (DAE_ENTITY_TYPE_*) into `ctx` over the session-manager connection
// `handle`.  Returns 1, or -1 for no context, an empty name, a name of
// ENTITY_LEN characters or more, or a failed refresh.
int DaeClientSetEntity(void* ctx, int handle, int type, const char* name);

// Encrypts or decrypts (DAE_FLAG_*) `size` bytes of `buffer` in place under
// the key of entity `name`, with the tweak zero: every buffer under one key
// gets the same keystream, so use it for one buffer per key only and
// DaeEncryptDecryptBufferTweak for more.  The record's context is created on
// first use; encrypting may create the entity's key.  Returns 1; 0 when the
// library failed; -1 for no context or no key for the entity.
int DaeEncryptDecryptBuffer(int flags, int handle, const char* name, void* buffer, size_t size);

// DaeEncryptDecryptBuffer under the buffer's tweak: `tweakLen` bytes (at
// most DAE_CTX_POS_LEN, zero-filled to it) at `tweak`, which the caller
// knows again when it decrypts (a record number, a nonce stored beside the
// bytes) and never uses for two buffers under one key.  The length stays;
// nothing protects the bytes against change.  -1 also for a longer tweak.
int DaeEncryptDecryptBufferTweak(int flags, int handle, const char* name, void* buffer, size_t size,
                                 const void* tweak, size_t tweakLen);

// Base64 text of a fresh random nonce (DAE_STRING_NONCE_LEN bytes) followed
// by `text` encrypted under entity `name` with the nonce as its tweak (a
// text shorter than 32 bytes is padded with zero bytes to 32).  NULL text:
// NULL; "": a copy.  A new text (safe_free), or NULL on failure.
char* DaeEncryptString(int handle, const char* name, const char* text);

// The text of a DaeEncryptString result: the bytes behind its nonce
// decrypted under entity `name`, NUL-terminated.  NULL text: NULL; "": a
// copy.  A new buffer (safe_free), or NULL on failure (also for a text no
// longer than the nonce).
char* DaeDecryptString(int handle, const char* name, const char* text);

// DAE_TYPE_AES256 for exactly "aes256", else 0 (also for NULL).
int DaeEncryptionType(const char* value);

// Ends the record's library context (DaeExit through the stored entry point)
// when there is one; the record stays usable.  NULL does nothing.
void DaPtdDestroy(DaePtd* dae);
