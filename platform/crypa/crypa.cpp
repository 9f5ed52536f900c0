// Encryption library libcrypa_64bit: AES-256 in counter mode on OpenSSL's
// EVP interface, with keys that only ever come through the caller's key
// callback.
//
// A context (CrypaCtx, in locked pages that core dumps leave out) holds one
// key at a time with its key id, key-store id and initialisation vector.
// Each DaeRefreshEncryptCtx replaces the key and restarts the keystream; the
// encrypt and decrypt calls continue it.  The stream position is kept at the
// fixed offset DAE_CTX_POS_OFFSET as a 64-bit byte count (fields 0 and 1, low
// word first; fields 2 and 3 stay 0) beside a private copy of where the
// cipher really stands: when a caller changes the position (zeroing it means
// "start again"), the next call moves the counter there first.
//
// The buffer modes (129, 130) encrypt many short, separate buffers under one
// entity key and store nothing beside them, so one keystream for all of them
// would give away the XOR of any two.  There the 16 bytes at
// DAE_CTX_POS_OFFSET are the buffer's tweak, a value the caller chooses per
// buffer and knows again when it decrypts (a record number, a nonce kept with
// the text): each call runs counter mode from an IV that a PRF makes of the
// tweak, HMAC-SHA-256 under a key derived from the entity key, so distinct
// tweaks get unrelated keystreams whose overlap is as likely as guessing a
// 128-bit value.  The caller must never use one tweak for two buffers under
// one key; the length stays as it is.
//
// The data stream has no integrity check: counter mode turns a changed
// ciphertext bit into the same changed plaintext bit, and the record format
// has no room for a tag.
//
// Invariants: haveKey is 1 only after a refresh succeeded, and the cipher
// then holds exactly `key` (and, in the buffer modes, `tweakKey` the key
// derived from it); a failed refresh leaves no key.  The key is never
// traced, logged or kept outside the context, the key callback's record and
// the caller's meta-data area, and every copy made here is wiped after use.
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypaint.h"
#include "dcdedae.h"

namespace {

constexpr uint32_t kMagic = 0x43525950;  // "CRYP": a live context
constexpr int kTraceLevel = 150;
constexpr const char* kCipher = "AES-256-CTR";

struct CtxHead {
  uint32_t magic;
  unsigned char mode;
  unsigned char ivLocal;
  unsigned char fips;
  unsigned char haveKey;
  unsigned char haveMeta;  // meta items passed in for the next refresh
  int32_t keyType;
  int32_t keyFlag;
  DaeKeyInfoFn keyInfo;
  DaeTraceFn trace;
  void* userCtx;
  EVP_CIPHER_CTX* evp;
  EVP_CIPHER* cipher;
  OSSL_LIB_CTX* fipsLib;    // the FIPS provider's library context, when in use
  OSSL_PROVIDER* fipsProv;
  unsigned char key[DAE_KEY_LEN];
  unsigned char iv[DAE_IV_LEN];
  unsigned char keyId[DAE_KEY_ID_LEN];
  unsigned char storeId[DAE_STORE_ID_LEN];
  unsigned char meta[DAE_META_SEND_LEN - 1];  // the three items, as passed in
  unsigned char staging[DAE_KEY_LEN];         // the key callback writes here
  unsigned char tweakKey[DAE_KEY_LEN];        // buffer modes: the PRF key of the tweaks
  char error[256];
};

struct CrypaCtx {
  CtxHead h;
  unsigned char pad[DAE_CTX_POS_OFFSET - sizeof(CtxHead)];
  uint32_t pos[DAE_CTX_POS_LEN / 4];     // the callers' view of the position
  uint32_t shadow[DAE_CTX_POS_LEN / 4];  // where the cipher stands
};

static_assert(offsetof(CrypaCtx, pos) == DAE_CTX_POS_OFFSET, "position at its fixed offset");

CrypaCtx* Live(void* ctx) {
  CrypaCtx* c = static_cast<CrypaCtx*>(ctx);
  return c != nullptr && c->h.magic == kMagic ? c : nullptr;
}

void Trace(const CrypaCtx* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace(const CrypaCtx* c, const char* format, ...) {
  if (c->h.trace == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  c->h.trace(kTraceLevel, "%s", line);
}

// Records the last error (kept for DaeGetError) and traces it.  OpenSSL's
// error queue, when it holds something, is added and then cleared.
void Fail(CrypaCtx* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fail(CrypaCtx* c, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(c->h.error, sizeof c->h.error, format, args);
  va_end(args);
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && n >= 0 && static_cast<size_t>(n) < sizeof c->h.error - 3) {
    char ossl[160];
    ERR_error_string_n(e, ossl, sizeof ossl);
    snprintf(c->h.error + n, sizeof c->h.error - n, " (%s)", ossl);
  }
  ERR_clear_error();
  Trace(c, "[libcrypa] %s", c->h.error);
}

void DropKey(CrypaCtx* c) {
  OPENSSL_cleanse(c->h.key, sizeof c->h.key);
  OPENSSL_cleanse(c->h.staging, sizeof c->h.staging);
  OPENSSL_cleanse(c->h.tweakKey, sizeof c->h.tweakKey);
  c->h.haveKey = 0;
}

bool BufferMode(const CrypaCtx* c) {
  return c->h.mode == DAE_MODE_BUF_ENCRYPT || c->h.mode == DAE_MODE_BUF_DECRYPT;
}

// HMAC-SHA-256 of `data` under `key` (DAE_KEY_LEN bytes) into `out`, which
// takes 32 bytes.
bool Hmac(CrypaCtx* c, const unsigned char* key, const unsigned char* data, size_t len, unsigned char* out) {
  size_t outl = 0;
  bool ok = EVP_Q_mac(c->h.fipsLib, "HMAC", nullptr, "SHA2-256", nullptr, key, DAE_KEY_LEN, data, len, out, 32,
                      &outl) != nullptr &&
            outl == 32;
  if (!ok) ERR_clear_error();
  return ok;
}

void SetPosition(CrypaCtx* c, uint64_t bytes) {
  c->pos[0] = static_cast<uint32_t>(bytes);
  c->pos[1] = static_cast<uint32_t>(bytes >> 32);
  c->pos[2] = 0;
  c->pos[3] = 0;
  memcpy(c->shadow, c->pos, sizeof c->shadow);
}

// Moves the cipher to the callers' position when it differs from where the
// cipher stands: the counter block is the IV plus the block number (a
// 128-bit big-endian sum, as the counter mode itself counts), and the bytes
// of a partly used block are run through and dropped.
bool Seek(CrypaCtx* c) {
  if (memcmp(c->pos, c->shadow, sizeof c->pos) == 0) return true;
  uint64_t bytes = static_cast<uint64_t>(c->pos[1]) << 32 | c->pos[0];
  unsigned char counter[DAE_IV_LEN];
  memcpy(counter, c->h.iv, sizeof counter);
  uint64_t add = bytes / 16;
  for (int i = DAE_IV_LEN - 1; i >= 0 && add != 0; --i) {
    uint64_t sum = counter[i] + (add & 0xff);
    counter[i] = static_cast<unsigned char>(sum);
    add = (add >> 8) + (sum >> 8);
  }
  bool ok = EVP_EncryptInit_ex2(c->h.evp, nullptr, nullptr, counter, nullptr) == 1;
  unsigned char skip[16] = {0};
  int outl = 0;
  if (ok && bytes % 16 != 0) {
    ok = EVP_EncryptUpdate(c->h.evp, skip, &outl, skip, static_cast<int>(bytes % 16)) == 1;
  }
  OPENSSL_cleanse(skip, sizeof skip);
  if (!ok) {
    Fail(c, "the cipher could not be moved to the stream position");
    return false;
  }
  SetPosition(c, bytes);
  return true;
}

// Runs `len` bytes at `p` through the cipher as it stands.
bool Update(CrypaCtx* c, unsigned char* p, size_t len) {
  while (len > 0) {
    int n = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    int outl = 0;
    // Counter mode is its own inverse: decryption runs the same transform.
    if (EVP_EncryptUpdate(c->h.evp, p, &outl, p, n) != 1 || outl != n) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One buffer of the buffer modes, from the start of the keystream of the
// tweak at DAE_CTX_POS_OFFSET; the tweak is left as the caller set it.
int CryptBuffer(CrypaCtx* c, unsigned char* p, size_t len, const char* what) {
  unsigned char md[32];
  bool ok = Hmac(c, c->h.tweakKey, reinterpret_cast<const unsigned char*>(c->pos), DAE_CTX_POS_LEN, md);
  ok = ok && EVP_EncryptInit_ex2(c->h.evp, nullptr, nullptr, md, nullptr) == 1 && Update(c, p, len);
  OPENSSL_cleanse(md, sizeof md);
  if (!ok) {
    Fail(c, "%s of a buffer failed", what);
    return DAE_FAILURE;
  }
  return DAE_SUCCESS;
}

int Crypt(void* ctx, void* data, size_t len, const char* what) {
  CrypaCtx* c = Live(ctx);
  if (c == nullptr) return DAE_FAILURE;
  if (!c->h.haveKey) {
    Fail(c, "%s: no key in the context", what);
    return DAE_FAILURE;
  }
  if (len == 0) return DAE_SUCCESS;
  if (data == nullptr) {
    Fail(c, "%s: no data", what);
    return DAE_FAILURE;
  }
  if (BufferMode(c)) return CryptBuffer(c, static_cast<unsigned char*>(data), len, what);
  if (!Seek(c)) return DAE_FAILURE;
  uint64_t bytes = static_cast<uint64_t>(c->pos[1]) << 32 | c->pos[0];
  if (!Update(c, static_cast<unsigned char*>(data), len)) {
    Fail(c, "%s failed", what);
    SetPosition(c, bytes);
    c->shadow[2] = ~0u;  // the cipher's state is unknown: seek next time
    return DAE_FAILURE;
  }
  SetPosition(c, bytes + len);
  return DAE_SUCCESS;
}

// The buffer modes' PRF key: HMAC-SHA-256 of a fixed label under the entity
// key, so that the tweaks' IVs never come from the key that encrypts.
bool DeriveTweakKey(CrypaCtx* c) {
  static const char kLabel[] = "libcrypa buffer tweak key";
  return Hmac(c, c->h.key, reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1, c->h.tweakKey);
}

// Asks the key callback for one key; the key lands in `key`.
bool FetchKey(CrypaCtx* c, int handle, char* buffer, const DaeEntityRecord* entity) {
  DaeKeyInfo info;
  memset(&info, 0, sizeof info);
  info.key = c->h.staging;
  int action = DAE_ACTION_BY_KEYID;
  if (entity != nullptr) {
    action = DAE_ACTION_BY_ENTITY;
    size_t len = strnlen(entity->name, ENTITY_LEN);
    if (entity->type != DAE_ENTITY_TYPE_1 && entity->type != DAE_ENTITY_TYPE_2) {
      Fail(c, "key entity of unknown type %d", entity->type);
      return false;
    }
    if (len == 0 || len >= ENTITY_LEN) {
      Fail(c, "key entity name empty or not terminated");
      return false;
    }
    memcpy(info.entity, entity->name, len + 1);
  } else {
    memcpy(info.keyId, c->h.meta + DAE_META_ITEM1 - 1, DAE_KEY_ID_LEN);
    memcpy(info.storeId, c->h.meta + DAE_META_ITEM2 - 1, DAE_STORE_ID_LEN);
  }
  int r = c->h.keyInfo(handle, buffer, &info, action, c->h.userCtx);
  bool ok = r == DAE_KEYINFO_KEY_REPLY;
  if (ok) {
    memcpy(c->h.key, c->h.staging, DAE_KEY_LEN);
    memcpy(c->h.keyId, info.keyId, DAE_KEY_ID_LEN);
    memcpy(c->h.storeId, info.storeId, DAE_STORE_ID_LEN);
    c->h.keyType = info.keyType;
    c->h.keyFlag = info.keyFlag;
  }
  OPENSSL_cleanse(c->h.staging, sizeof c->h.staging);
  OPENSSL_cleanse(&info, sizeof info);
  if (!ok) {
    Fail(c, "the key request (%s) failed with %d",
         action == DAE_ACTION_BY_ENTITY ? "by entity" : "by key id", r);
  }
  return ok;
}

// Obtains the IV of a new key: from the meta data of a restore, none for the
// buffer modes (their tweak key instead), made here with the IV-local flag,
// else from the session manager through the key callback.
bool FetchIv(CrypaCtx* c, int handle, char* buffer, bool fromMeta) {
  if (fromMeta) {
    memcpy(c->h.iv, c->h.meta + DAE_META_ITEM3 - 1, DAE_IV_LEN);
    return true;
  }
  if (BufferMode(c)) {
    // Each buffer's IV comes from its tweak; the context's own stays zero.
    memset(c->h.iv, 0, sizeof c->h.iv);
    if (DeriveTweakKey(c)) return true;
    Fail(c, "the key of the buffer tweaks could not be derived");
    return false;
  }
  if (c->h.ivLocal) {
    if (RAND_bytes(c->h.iv, DAE_IV_LEN) == 1) return true;
    Fail(c, "no random bytes for the IV");
    return false;
  }
  DaeKeyInfo info;
  memset(&info, 0, sizeof info);
  info.randCount = DAE_IV_LEN;
  int r = c->h.keyInfo(handle, buffer, &info, DAE_ACTION_RANDOM, c->h.userCtx);
  if (r != DAE_KEYINFO_RANDOM_REPLY) {
    Fail(c, "the request for random bytes failed with %d", r);
    return false;
  }
  memcpy(c->h.iv, &info, DAE_IV_LEN);  // the reply overlays the record's start
  OPENSSL_cleanse(&info, sizeof info);
  return true;
}

// Gives the cipher the context's key and IV from the start of the stream
// (the buffer modes' tweak field is the caller's and stays).
bool Install(CrypaCtx* c) {
  if (EVP_EncryptInit_ex2(c->h.evp, c->h.cipher, c->h.key, c->h.iv, nullptr) != 1) {
    Fail(c, "the key could not be set in the cipher");
    return false;
  }
  if (!BufferMode(c)) SetPosition(c, 0);
  return true;
}

}  // namespace

extern "C" void* DaeInit(const DaeStartRecord* start) {
  if (start == nullptr || start->type != DAE_TYPE_AES256 ||
      start->version != DAE_START_VERSION || start->keyInfo == nullptr || start->ivLocal > 1 ||
      (start->mode != DAE_MODE_BACKUP && start->mode != DAE_MODE_RESTORE &&
       start->mode != DAE_MODE_BUF_ENCRYPT && start->mode != DAE_MODE_BUF_DECRYPT)) {
    errno = EINVAL;
    return nullptr;
  }
  CrypaCtx* c = static_cast<CrypaCtx*>(CrypaSecureAlloc(sizeof(CrypaCtx)));
  if (c == nullptr) return nullptr;
  c->h.mode = start->mode;
  c->h.ivLocal = start->ivLocal;
  c->h.keyInfo = start->keyInfo;
  c->h.trace = start->trace;
  c->h.userCtx = start->userCtx;
  c->h.evp = EVP_CIPHER_CTX_new();
  c->h.cipher = EVP_CIPHER_fetch(nullptr, kCipher, nullptr);
  if (c->h.evp == nullptr || c->h.cipher == nullptr) {
    ERR_clear_error();
    EVP_CIPHER_CTX_free(c->h.evp);
    EVP_CIPHER_free(c->h.cipher);
    CrypaSecureFree(c, sizeof(CrypaCtx));
    errno = EIO;
    return nullptr;
  }
  c->h.magic = kMagic;
  Trace(c, "[DaeInit] AES-256-CTR context, mode %d, local IV %d", c->h.mode, c->h.ivLocal);
  return c;
}

extern "C" int DaeSetFIPSMode(void* ctx) {
  CrypaCtx* c = Live(ctx);
  if (c == nullptr) return 0;
  if (c->h.fips) return 1;
  // A library context of its own, configured like the process's default one,
  // so that the FIPS provider is used only by this context and only when it
  // really loads.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  if (lib == nullptr) {
    Fail(c, "FIPS mode not set: no library context");
    return 0;
  }
  char* conf = CONF_get1_default_config_file();
  if (conf != nullptr) {
    (void)OSSL_LIB_CTX_load_config(lib, conf);
    OPENSSL_free(conf);
  }
  ERR_clear_error();
  OSSL_PROVIDER* prov = OSSL_PROVIDER_load(lib, "fips");
  EVP_CIPHER* cipher =
      prov != nullptr ? EVP_CIPHER_fetch(lib, kCipher, "fips=yes") : nullptr;
  if (cipher == nullptr) {
    Fail(c, prov == nullptr ? "FIPS mode not set: no FIPS provider is available"
                            : "FIPS mode not set: the FIPS provider has no AES-256-CTR");
    if (prov != nullptr) OSSL_PROVIDER_unload(prov);
    OSSL_LIB_CTX_free(lib);
    return 0;
  }
  EVP_CIPHER_free(c->h.cipher);
  c->h.cipher = cipher;
  c->h.fipsLib = lib;
  c->h.fipsProv = prov;
  c->h.fips = 1;
  if (c->h.haveKey) {
    uint64_t bytes = static_cast<uint64_t>(c->pos[1]) << 32 | c->pos[0];
    if (!Install(c)) {
      DropKey(c);
    } else if (!BufferMode(c)) {
      SetPosition(c, bytes);
      c->shadow[2] = ~0u;  // the new cipher is at the start: seek next time
    }
  }
  Trace(c, "[DaeSetFIPSMode] FIPS provider in use");
  return 1;
}

extern "C" int DaeFIPSModeSet(void* ctx) {
  CrypaCtx* c = Live(ctx);
  return c != nullptr && c->h.fips ? 1 : 0;
}

extern "C" char* DaeGetError(void* ctx) {
  CrypaCtx* c = Live(ctx);
  if (c == nullptr || c->h.error[0] == '\0') return nullptr;
  return strdup(c->h.error);
}

extern "C" int DaeRefreshEncryptCtx(void* ctx, int handle, char* buffer,
                                    const DaeEntityRecord* entity) {
  CrypaCtx* c = Live(ctx);
  if (c == nullptr) return DAE_FAILURE;
  DropKey(c);
  bool fromMeta = entity == nullptr;
  bool ok = true;
  if (fromMeta && !c->h.haveMeta) {
    Fail(c, "no key entity and no meta data to name the key");
    ok = false;
  }
  ok = ok && FetchKey(c, handle, buffer, entity) && FetchIv(c, handle, buffer, fromMeta) &&
       Install(c);
  c->h.haveMeta = 0;
  if (!ok) {
    DropKey(c);
    return DAE_FAILURE;
  }
  c->h.haveKey = 1;
  Trace(c, "[DaeRefreshEncryptCtx] new key in the context (%s), key type %d, key flag %d",
        fromMeta ? "by key id" : "by entity", c->h.keyType, c->h.keyFlag);
  return DAE_SUCCESS;
}

extern "C" int DaeEncryptData(void* ctx, void* data, size_t len) {
  return Crypt(ctx, data, len, "encryption");
}

extern "C" int DaeDecryptData(void* ctx, void* data, size_t len) {
  return Crypt(ctx, data, len, "decryption");
}

extern "C" int DaeRecvEncryptMetaData(void* ctx, unsigned char* meta) {
  CrypaCtx* c = Live(ctx);
  if (c == nullptr || meta == nullptr) return DAE_FAILURE;
  if (!c->h.haveKey) {
    Fail(c, "meta data asked for before a key was set");
    return DAE_FAILURE;
  }
  meta[DAE_META_TYPE] = DAE_TYPE_AES256;
  memcpy(meta + DAE_META_ITEM1, c->h.keyId, DAE_META_ITEM_LEN);
  memcpy(meta + DAE_META_ITEM2, c->h.storeId, DAE_META_ITEM_LEN);
  memcpy(meta + DAE_META_ITEM3, c->h.iv, DAE_META_ITEM_LEN);
  memcpy(meta + DAE_META_KEY, c->h.key, DAE_KEY_LEN);
  return DAE_SUCCESS;
}

extern "C" int DaeSendEncryptMetaData(void* ctx, const unsigned char* meta) {
  CrypaCtx* c = Live(ctx);
  if (c == nullptr || meta == nullptr) return DAE_FAILURE;
  if (meta[DAE_META_TYPE] != DAE_TYPE_AES256) {
    Fail(c, "meta data of unknown encryption type %d", meta[DAE_META_TYPE]);
    return DAE_FAILURE;
  }
  memcpy(c->h.meta, meta + DAE_META_ITEM1, sizeof c->h.meta);
  c->h.haveMeta = 1;
  return DAE_SUCCESS;
}

extern "C" void DaeExit(void** ctxp) {
  if (ctxp == nullptr) return;
  CrypaCtx* c = Live(*ctxp);
  *ctxp = nullptr;
  if (c == nullptr) return;
  // Freeing the cipher context also wipes its key schedule.
  EVP_CIPHER_CTX_free(c->h.evp);
  EVP_CIPHER_free(c->h.cipher);
  if (c->h.fipsProv != nullptr) OSSL_PROVIDER_unload(c->h.fipsProv);
  OSSL_LIB_CTX_free(c->h.fipsLib);
  CrypaSecureFree(c, sizeof(CrypaCtx));
}
