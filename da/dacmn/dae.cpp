// The key exchange and the buffer operations of the encryption library (see
// dae.h).
//
// DaeGetKeyInfo runs inside a library call that needs key material, on the
// caller's session-manager connection: one request out, one reply in (two of
// each when a missing key is created under auto-create).  Key material only
// passes through the reply text in the message buffer, which is wiped once
// the reply is decoded or refused, and through the library's own key buffer;
// traces name the steps and sizes, never the bytes.
#include "dacmn/dae.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/codes.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/text/encode_base64.h"
#include "cmn/text/strescape.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dabatch.h"
#include "dacmn/dacmn.h"
#include "ipc/ipc.h"

static const char rcsid[] = "$Id: /src/da/dacmn/dae.cpp#1 $";

// Trace levels: the steps of the exchange, and the failures, which are also
// kept in debug.log.
#define DAE_TRACE 60
#define DAE_TRACE_FAIL (-2)

// A text shorter than this is padded with zero bytes before it is encrypted,
// so the length of a short secret does not show.
#define DAE_STRING_MIN 32

static DaePtd daePtdBlock;

static void DaePtdDestroyHook(void* instance, int) { DaPtdDestroy(static_cast<DaePtd*>(instance)); }

const PtdDescriptor DaePtdDescriptor = {"DaePtd", &daePtdBlock, sizeof(DaePtd), nullptr, nullptr, DaePtdDestroyHook,
                                        nullptr};

DaePtd* DaeGetPtd(void) {
  DaePtd* d = static_cast<DaePtd*>(CmnCtxGet(&DaePtdDescriptor, CMN_SLOT_DAE));
  if (d != nullptr) return d;
  static DaePtd fallback;
  return &fallback;
}

// The failure trace of a broken condition, with the marked error.
static void AssertTrace(const char* function, const char* condition) {
  DbgPlain(DAE_TRACE_FAIL, "[%s] DAE assert! Failed condition: \"%s\". ErhErrno=%d %s", function, condition,
           ErhGetError(), ErhGetError() != 0 ? ErhGetErrorText() : "");
}

// ---- Key callback -----------------------------------------------------------

// Decodes the hexadecimal `text` into exactly `want` bytes at `dst`.  A text
// of another length is refused before anything is written, so a longer
// value is never taken cut.  *size gets the byte count the text holds.
static bool DecodeExactly(const char* text, void* dst, size_t want, size_t* size) {
  size_t len = text != nullptr ? strlen(text) : 0;
  *size = len / 2;
  if (len != 2 * want) return false;
  size_t stored = 0;
  bool ok = StrHexToBytes(text, dst, want, &stored) == 0 && stored == want;
  if (!ok) {
    explicit_bzero(dst, want);
    *size = stored;
  }
  return ok;
}

// A decimal field of the reply into *value; false for anything else.
static bool DecimalField(const char* text, int32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = (int32_t)v;
  return true;
}

// The owner text of the process for a key creation: user, a dot, group, the
// at sign, host; the parts cut to 60, 60 and 64 characters.
static void OwnerText(char* out, size_t size) {
  const CmnGlobalRec* g = CmnGetGlobal();
  snprintf(out, size, "%.60s.%.60s@%.64s", g != nullptr ? g->userName : "", g != nullptr ? g->groupName : "",
           g != nullptr ? g->hostName : "");
}

// Builds the request of `action` in `msg`; false for an unknown action or a
// field that does not fit.
static bool BuildRequest(StrMsg* msg, char* buffer, const DaeKeyInfo* info, int action) {
  const char* fn = "DaeGetKeyInfo";
  char entity[ENTITY_LEN];
  size_t entityLen = strnlen(info->entity, ENTITY_LEN - 1);
  memcpy(entity, info->entity, entityLen);
  entity[entityLen] = '\0';
  switch (action) {
    case DAE_ACTION_RANDOM:
      DbgPlain(DAE_TRACE, "\tSend MSG_KEYRANDBYTES");
      return StrMsgStartL(msg, buffer, DACMN_SM_BUFFER_SIZE, MSG_KEYRANDBYTES) == 0 &&
             StrMsgFAppendL(msg, "%d%d", 0, info->randCount) == 0;
    case DAE_ACTION_BY_ENTITY:
      DbgPlain(DAE_TRACE, "\tSend MSG_KEYGET (DAE_GET_KEY_BY_ENTITY)");
      return StrMsgStartL(msg, buffer, DACMN_SM_BUFFER_SIZE, MSG_KEYGET) == 0 &&
             StrMsgFAppendL(msg, "%d%d%d%s%s%s", 0, 1, 3, entity, "", "") == 0;
    case DAE_ACTION_BY_KEYID: {
      DbgPlain(DAE_TRACE, "\tSend MSG_KEYGET (DAE_GET_KEY_BY_KEYID)");
      char keyId[2 * DAE_KEY_ID_LEN + 1];
      char storeId[2 * DAE_STORE_ID_LEN + 1];
      StrBytesToHex(info->keyId, DAE_KEY_ID_LEN, keyId, sizeof keyId);
      StrBytesToHex(info->storeId, DAE_STORE_ID_LEN, storeId, sizeof storeId);
      return StrMsgStartL(msg, buffer, DACMN_SM_BUFFER_SIZE, MSG_KEYGET) == 0 &&
             StrMsgFAppendL(msg, "%d%d%d%s%s%s", 0, 2, 3, "", keyId, storeId) == 0;
    }
    case DAE_ACTION_CREATE: {
      DbgPlain(DAE_TRACE, "\tSend MSG_KEYCREATE");
      char owner[60 + 1 + 60 + 1 + 64 + 1];
      OwnerText(owner, sizeof owner);
      return StrMsgStartL(msg, buffer, DACMN_SM_BUFFER_SIZE, MSG_KEYCREATE) == 0 &&
             StrMsgFAppendL(msg, "%d%s%s%s", 3, owner, entity, DAE_KEYCREATE_TEXT) == 0;
    }
    default:
      DbgPlain(DAE_TRACE_FAIL, "[%s] Invalid action: %d", fn, action);
      return false;
  }
}

// Completes `info` from a key reply whose fields follow the cursor of `msg`.
// Returns MSG_KEYREPLY, or -1 (traced) for a missing or malformed field.
static int TakeKeyReply(StrMsg* msg, DaeKeyInfo* info, int id, int sent) {
  const char* fn = "DaeGetKeyInfo";
  char* f[5] = {};
  for (char*& field : f) {
    field = StrParseNextL(msg);
    if (field == nullptr) {
      DbgPlain(DAE_TRACE_FAIL, "[%s] Invalid msg ID received: %d. Sent: %d", fn, id, sent);
      return -1;
    }
  }
  size_t retSize = 0;
  if (!DecodeExactly(f[0], info->keyId, DAE_KEY_ID_LEN, &retSize)) {
    AssertTrace(fn, "retSize == DAE_KEY_ID_LEN");
    return -1;
  }
  if (!DecodeExactly(f[1], info->storeId, DAE_STORE_ID_LEN, &retSize)) {
    AssertTrace(fn, "retSize == DAE_STORE_ID_LEN");
    return -1;
  }
  int32_t keyType = 0;
  int32_t keyFlag = 0;
  if (!DecimalField(f[2], &keyType) || !DecimalField(f[3], &keyFlag)) {
    DbgPlain(DAE_TRACE_FAIL, "[%s] Invalid msg ID received: %d. Sent: %d", fn, id, sent);
    return -1;
  }
  info->keyType = keyType;
  DbgPlain(DAE_TRACE, " keyType = %d", keyType);
  info->keyFlag = keyFlag;
  DbgPlain(DAE_TRACE, " keyFlag = %d", keyFlag);
  if (info->key == nullptr || !DecodeExactly(f[4], info->key, DAE_KEY_LEN, &retSize)) {
    AssertTrace(fn, "retSize == DAE_KEY_LEN");
    return -1;
  }
  return MSG_KEYREPLY;
}

// One exchange in `buffer` (DACMN_SM_BUFFER_SIZE bytes).
static int Exchange(int handle, char* buffer, DaeKeyInfo* info, int action, DaePtd* dae) {
  const char* fn = "DaeGetKeyInfo";
  StrMsg msg;
  StrMsgInitL(&msg);
  if (!BuildRequest(&msg, buffer, info, action)) {
    StrMsgFreeBuffersL(&msg);
    return -1;
  }
  int sent = action == DAE_ACTION_RANDOM ? MSG_KEYRANDBYTES : action == DAE_ACTION_CREATE ? MSG_KEYCREATE : MSG_KEYGET;
  int size = StrMsgSendSizeL(&msg);
  StrMsgFreeBuffersL(&msg);
  DaSendHeld();  // the key may take a while: the relay child is not kept waiting
  if (IpcSendData(handle, buffer, size) <= 0) {
    DbgPlain(DAE_TRACE_FAIL, "[%s] IpcSendData failed, err=%d", fn, ErhGetError());
    return -1;
  }
  int r = IpcReceiveData(handle, buffer, DACMN_SM_BUFFER_SIZE);
  if (r <= 0) {
    AssertTrace(fn, "r > 0");
    return -1;
  }
  StrMsgInitL(&msg);
  int id = StrParseInitL(&msg, buffer, r);
  DbgPlain(DAE_TRACE, "[%s] got msg no. %d", fn, id);
  int rc = -1;
  int code = 0;
  if (id == MSG_KEYREPLY && action != DAE_ACTION_RANDOM) {
    rc = TakeKeyReply(&msg, info, id, sent);
  } else if (id == MSG_KEYRANDREPLY && action == DAE_ACTION_RANDOM) {
    size_t retSize = 0;
    if (DecodeExactly(StrParseNextL(&msg), info, DAE_IV_LEN, &retSize)) {
      rc = MSG_KEYRANDREPLY;
    } else {
      AssertTrace(fn, "retSize == DAE_IV_LEN");
    }
  } else if (id == MSG_RESULT) {
    code = ErhUnpackFromMsg(&msg, fn, rcsid, __LINE__);
    DbgPlain(DAE_TRACE, "[%s] session manager error %d", fn, code);
  } else {
    DbgPlain(DAE_TRACE_FAIL, "[%s] Invalid msg ID received: %d. Sent: %d", fn, id, sent);
  }
  // The reply may have been taken into a converted copy (a UTF-16 body):
  // that copy goes the same way as the buffer.
  if (msg.received != nullptr && msg.received != buffer && msg.receivedSize > 0) {
    explicit_bzero(msg.received, (size_t)msg.receivedSize);
  }
  StrMsgFreeBuffersL(&msg);
  explicit_bzero(buffer, (size_t)r);
  if (rc < 0 && action != DAE_ACTION_RANDOM && info->key != nullptr) explicit_bzero(info->key, DAE_KEY_LEN);

  if (id == MSG_RESULT && action == DAE_ACTION_BY_ENTITY && dae != nullptr && dae->autoCreate != 0 &&
      (code == DAE_SM_ERR_NO_KEY || code == DAE_SM_ERR_KMS_NO_KEY)) {
    DbgPlain(DAE_TRACE, "[%s] no key for the entity yet: creating one", fn);
    ErhClear(rcsid, __LINE__);
    dae->autoCreate = 0;
    return Exchange(handle, buffer, info, DAE_ACTION_CREATE, dae);
  }
  return rc;
}

int DaeGetKeyInfo(int handle, char* buffer, DaeKeyInfo* info, int action, void* userCtx) {
  if (info == nullptr) {
    AssertTrace("DaeGetKeyInfo", "keyInfo");
    return -1;
  }
  // A caller without a message buffer (a refresh asked for without one) gets
  // one for this exchange.
  char* own = nullptr;
  if (buffer == nullptr) {
    own = static_cast<char*>(safe_malloc(DACMN_SM_BUFFER_SIZE, rcsid, __LINE__));
    buffer = own;
  }
  int rc = Exchange(handle, buffer, info, action, static_cast<DaePtd*>(userCtx));
  if (own != nullptr) {
    explicit_bzero(own, DACMN_SM_BUFFER_SIZE);
    safe_free(own, rcsid, __LINE__);
  }
  return rc;
}

// ---- Context and entity -----------------------------------------------------

void* DaeCreateCtx(int flags) {
  DaePtd* dae = DaeGetPtd();
  if (dae->initialised == 0) {
    dae->DaeInit = ::DaeInit;
    dae->DaeExit = ::DaeExit;
    dae->DaeRefreshEncryptCtx = ::DaeRefreshEncryptCtx;
    dae->DaeEncryptData = ::DaeEncryptData;
    dae->DaeDecryptData = ::DaeDecryptData;
    dae->DaeSendEncryptMetaData = ::DaeSendEncryptMetaData;
    dae->DaeRecvEncryptMetaData = ::DaeRecvEncryptMetaData;
    dae->initialised = 1;
  }
  // A second context would leave the first one, and its key, behind.
  if (dae->context != nullptr) dae->DaeExit(&dae->context);
  DaeStartRecord start;
  memset(&start, 0, sizeof start);
  start.type = DAE_TYPE_AES256;
  start.version = DAE_START_VERSION;
  start.mode = (flags & DAE_FLAG_DECRYPT) != 0 ? DAE_MODE_BUF_DECRYPT : DAE_MODE_BUF_ENCRYPT;
  start.ivLocal = (flags & DAE_FLAG_IV_LOCAL) != 0 ? 1 : 0;
  start.keyInfo = DaeGetKeyInfo;
  start.trace = DbgPlain;
  start.userCtx = dae;
  dae->context = dae->DaeInit(&start);
  DbgPlain(DAE_TRACE, "[DaeCreateCtx] flags:%x context %s", (unsigned)flags,
           dae->context != nullptr ? "created" : "not created");
  return dae->context;
}

int DaeClientSetEntity(void* ctx, int handle, int type, const char* name) {
  const char* fn = "DaeClientSetEntity";
  if (name == nullptr) name = DAE_DEFAULT_ENTITY;
  if (ctx == nullptr) {
    AssertTrace(fn, "daeCtx");
    return -1;
  }
  size_t entityLen = strnlen(name, ENTITY_LEN);
  if (entityLen == 0) {
    AssertTrace(fn, "entityLen");
    return -1;
  }
  if (entityLen >= ENTITY_LEN) {
    AssertTrace(fn, "entityLen < ENTITY_LEN");
    return -1;
  }
  DaeEntityRecord entity;
  memset(&entity, 0, sizeof entity);
  entity.type = type;
  memcpy(entity.name, name, entityLen);
  entity.nameLen = (int32_t)entityLen;
  DaePtd* dae = DaeGetPtd();
  int (*refresh)(void*, int, char*, const DaeEntityRecord*) =
      dae->DaeRefreshEncryptCtx != nullptr ? dae->DaeRefreshEncryptCtx : ::DaeRefreshEncryptCtx;
  int r = refresh(ctx, handle, nullptr, &entity);
  if (r != DAE_SUCCESS) {
    AssertTrace(fn, "DAE_SUCCESS == r");
    return -1;
  }
  return 1;
}

// ---- Buffers and texts --------------------------------------------------------

int DaeEncryptDecryptBufferTweak(int flags, int handle, const char* name, void* buffer, size_t size,
                                 const void* tweak, size_t tweakLen) {
  const char* fn = "DaeEncryptDecryptBuffer";
  if (tweakLen > DAE_CTX_POS_LEN || (tweakLen > 0 && tweak == nullptr)) {
    AssertTrace(fn, "tweakLen <= DAE_CTX_POS_LEN");
    return -1;
  }
  DaePtd* dae = DaeGetPtd();
  if (dae->context == nullptr && DaeCreateCtx(flags) == nullptr) {
    AssertTrace(fn, "dae->daeCtx");
    return -1;
  }
  bool decrypt = (flags & DAE_FLAG_DECRYPT) != 0;
  if (!decrypt) dae->autoCreate = 1;
  int r = DaeClientSetEntity(dae->context, handle,
                             (flags & DAE_FLAG_ENTITY1) != 0 ? DAE_ENTITY_TYPE_1 : DAE_ENTITY_TYPE_2, name);
  dae->autoCreate = 0;
  if (r != 1) return r;
  // The buffer's tweak (zero-filled) chooses its keystream in the library's
  // buffer modes; zero there is the start of the key's keystream otherwise.
  unsigned char* field = static_cast<unsigned char*>(dae->context) + DAE_CTX_POS_OFFSET;
  memset(field, 0, DAE_CTX_POS_LEN);
  if (tweakLen > 0) memcpy(field, tweak, tweakLen);
  r = decrypt ? dae->DaeDecryptData(dae->context, buffer, size) : dae->DaeEncryptData(dae->context, buffer, size);
  if (r != DAE_SUCCESS) {
    DbgPlain(DAE_TRACE_FAIL, "[%s] Encryption/decryption failed. flags:%x, bufferSize:%lld", fn, (unsigned)flags,
             (long long)size);
    return 0;
  }
  return 1;
}

int DaeEncryptDecryptBuffer(int flags, int handle, const char* name, void* buffer, size_t size) {
  return DaeEncryptDecryptBufferTweak(flags, handle, name, buffer, size, nullptr, 0);
}

// A heap copy of "" for the empty-text cases.
static char* EmptyText(void) {
  char* copy = static_cast<char*>(safe_malloc(1, rcsid, __LINE__));
  copy[0] = '\0';
  return copy;
}

// A text is stored as its nonce (DAE_STRING_NONCE_LEN fresh random bytes,
// the buffer's tweak) followed by its encrypted bytes: two texts under one
// key never share a keystream, even when they are equal.
char* DaeEncryptString(int handle, const char* name, const char* text) {
  if (text == nullptr) return nullptr;
  if (*text == '\0') return EmptyText();
  size_t len = strlen(text);
  size_t size = len < DAE_STRING_MIN ? DAE_STRING_MIN : len;
  size_t total = DAE_STRING_NONCE_LEN + size;
  unsigned char* copy = static_cast<unsigned char*>(safe_malloc(total, rcsid, __LINE__));
  memset(copy, 0, total);
  memcpy(copy + DAE_STRING_NONCE_LEN, text, len);
  char* out = nullptr;
  if (cmnSys.getrandom(copy, DAE_STRING_NONCE_LEN, 0) != (ssize_t)DAE_STRING_NONCE_LEN) {
    DbgPlain(DAE_TRACE_FAIL, "[DaeEncryptString] no random nonce (err=%d)", errno);
  } else if (DaeEncryptDecryptBufferTweak(0, handle, name, copy + DAE_STRING_NONCE_LEN, size, copy,
                                          DAE_STRING_NONCE_LEN) == 1) {
    out = CmnBase64Encode(copy, total, 0);
  }
  explicit_bzero(copy, total);
  safe_free(copy, rcsid, __LINE__);
  return out;
}

char* DaeDecryptString(int handle, const char* name, const char* text) {
  if (text == nullptr) return nullptr;
  if (*text == '\0') return EmptyText();
  size_t len = 0;
  // base64decode writes a NUL behind the bytes, which the decryption leaves,
  // so the result is always a terminated text.
  char* bytes = base64decode(text, &len);
  if (bytes == nullptr) return nullptr;
  if (len <= DAE_STRING_NONCE_LEN ||
      DaeEncryptDecryptBufferTweak(DAE_FLAG_DECRYPT, handle, name, bytes + DAE_STRING_NONCE_LEN,
                                   len - DAE_STRING_NONCE_LEN, bytes, DAE_STRING_NONCE_LEN) != 1) {
    explicit_bzero(bytes, len);
    safe_free(bytes, rcsid, __LINE__);
    return nullptr;
  }
  // The text moves over its nonce, with the NUL behind it.
  memmove(bytes, bytes + DAE_STRING_NONCE_LEN, len - DAE_STRING_NONCE_LEN + 1);
  explicit_bzero(bytes + len - DAE_STRING_NONCE_LEN + 1, DAE_STRING_NONCE_LEN);
  return bytes;
}

int DaeEncryptionType(const char* value) {
  return value != nullptr && strcmp(value, "aes256") == 0 ? DAE_TYPE_AES256 : 0;
}

void DaPtdDestroy(DaePtd* dae) {
  if (dae == nullptr || dae->context == nullptr) return;
  if (dae->DaeExit != nullptr) {
    dae->DaeExit(&dae->context);
  } else {
    ::DaeExit(&dae->context);
  }
}
