// Envelopes, random bytes and scrubbing.  The cipher context of an envelope
// comes from EVP_CIPHER_CTX_new and is reset (the 1.0 init and cleanup
// slots) and freed on every path; single DES lives in OpenSSL 3's "legacy"
// provider, which the binding loads.  The envelope is read field by field
// and every length in it is checked against the envelope before use.
#include "ipc/secenvelope.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcglobal.h"

static const char rcsid[] = "$Id: /src/lib/ipc/secenvelope.cpp#1 $";

// Bytes of the IV field and of the DES block.
#define SEC_IV_FIELD 16
#define SEC_DES_BLOCK 8

// The bound table, or NULL while TLS is not loaded.
static const IpcSslApi* Api(void) {
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr || global->tls.api.EVP_SealInit == nullptr || global->tls.api.EVP_CIPHER_CTX_new == nullptr) {
    return nullptr;
  }
  return &global->tls.api;
}

static void PutBe32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static uint32_t GetBe32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// A fresh cipher context, NULL when none can be made.
static evp_cipher_ctx_st* NewCtx(const IpcSslApi* api) {
  evp_cipher_ctx_st* ctx = api->EVP_CIPHER_CTX_new();
  if (ctx != nullptr) api->EVP_CIPHER_CTX_init(ctx);
  return ctx;
}

static void FreeCtx(const IpcSslApi* api, evp_cipher_ctx_st* ctx) {
  if (ctx == nullptr) return;
  api->EVP_CIPHER_CTX_cleanup(ctx);
  api->EVP_CIPHER_CTX_free(ctx);
}

unsigned char* IpcEncryptBuffer(const unsigned char* data, int length, evp_pkey_st* publicKey, int* outLength) {
  static const char fn[] = "IpcEncryptBuffer";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "length:%d", length);
  const IpcSslApi* api = Api();
  if (api == nullptr || publicKey == nullptr || length < 0 || (data == nullptr && length > 0)) {
    DbgFcnOut(rcsid, __LINE__, fn, 260, "(ptr) %p", nullptr);
    return nullptr;
  }
  static const unsigned char kNothing[1] = {0};
  if (data == nullptr) data = kNothing;
  evp_cipher_ctx_st* ctx = NewCtx(api);
  int keySize = api->EVP_PKEY_size(publicKey);
  unsigned char* sealedKey = keySize > 0 ? static_cast<unsigned char*>(safe_malloc((size_t)keySize, rcsid, __LINE__))
                                         : nullptr;
  unsigned char iv[SEC_IV_FIELD] = {};
  unsigned char* body = nullptr;
  unsigned char* envelope = nullptr;
  int sealedLength = 0;
  unsigned char* keys[1] = {sealedKey};
  evp_pkey_st* recipients[1] = {publicKey};
  if (ctx != nullptr && sealedKey != nullptr &&
      api->EVP_SealInit(ctx, api->EVP_des_cbc(), keys, &sealedLength, iv, recipients, 1) == 1 &&
      sealedLength == keySize) {
    int block = api->EVP_CIPHER_CTX_block_size(ctx);
    body = static_cast<unsigned char*>(safe_malloc((size_t)length + (size_t)(block > 0 ? block : SEC_DES_BLOCK),
                                                   rcsid, __LINE__));
    int n1 = 0;
    int n2 = 0;
    if (api->EVP_EncryptUpdate(ctx, body, &n1, data, length) == 1 && api->EVP_SealFinal(ctx, body + n1, &n2) == 1) {
      int total = keySize + n1 + n2 + 4 + SEC_IV_FIELD;
      envelope = static_cast<unsigned char*>(safe_malloc((size_t)total, rcsid, __LINE__));
      PutBe32(envelope, (uint32_t)keySize);
      memcpy(envelope + 4, sealedKey, (size_t)keySize);
      memcpy(envelope + 4 + keySize, iv, SEC_IV_FIELD);
      memcpy(envelope + 4 + keySize + SEC_IV_FIELD, body, (size_t)(n1 + n2));
      if (outLength != nullptr) *outLength = total;
    } else {
      DbgPlain(60, "[%s] EVP_SealFinal() failed", fn);
    }
  } else {
    DbgPlain(60, "[%s] EVP_SealInit() failed", fn);
  }
  if (envelope == nullptr && api->ERR_clear_error != nullptr) api->ERR_clear_error();
  if (body != nullptr) safe_free(body, rcsid, __LINE__);
  if (sealedKey != nullptr) safe_free(sealedKey, rcsid, __LINE__);
  FreeCtx(api, ctx);
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(ptr) %p", (void*)envelope);
  return envelope;
}

unsigned char* IpcDecryptBuffer(const unsigned char* envelope, int length, evp_pkey_st* privateKey, int* outLength) {
  static const char fn[] = "IpcDecryptBuffer";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "length:%d", length);
  const IpcSslApi* api = Api();
  if (api == nullptr || envelope == nullptr || privateKey == nullptr || length < 4) {
    DbgFcnOut(rcsid, __LINE__, fn, 260, "(ptr) %p", nullptr);
    return nullptr;
  }
  uint32_t keySize = GetBe32(envelope);
  int expected = api->EVP_PKEY_size(privateKey);
  // At least the key, the IV field and one block: a shorter envelope would
  // leave a negative data length and reads beyond it.
  if (expected <= 0 || keySize != (uint32_t)expected ||
      (int64_t)length < 4 + (int64_t)keySize + SEC_IV_FIELD + SEC_DES_BLOCK) {
    DbgPlain(60, "[%s] invalid envelope: key length %u, envelope %d bytes", fn, keySize, length);
    DbgFcnOut(rcsid, __LINE__, fn, 260, "(ptr) %p", nullptr);
    return nullptr;
  }
  int k = (int)keySize;
  int dataLength = length - k - 4 - SEC_IV_FIELD;
  unsigned char* key = static_cast<unsigned char*>(safe_malloc((size_t)k, rcsid, __LINE__));
  memcpy(key, envelope + 4, (size_t)k);
  const unsigned char* iv = envelope + 4 + k;
  const unsigned char* data = iv + SEC_IV_FIELD;
  // Room for one block more than the data: an update may write up to that.
  unsigned char* out = static_cast<unsigned char*>(safe_malloc((size_t)dataLength + SEC_DES_BLOCK, rcsid, __LINE__));
  evp_cipher_ctx_st* ctx = NewCtx(api);
  int n1 = 0;
  int n2 = 0;
  const char* failed = nullptr;
  if (ctx == nullptr || api->EVP_OpenInit(ctx, api->EVP_des_cbc(), key, k, iv, privateKey) == 0) {
    failed = "[%s] EVP_OpenInit() failed";
  } else if (api->EVP_DecryptUpdate(ctx, out, &n1, data, dataLength) != 1) {
    failed = "[%s] EVP_OpenUpdate() failed";
  } else if (api->EVP_OpenFinal(ctx, out + n1, &n2) != 1) {
    failed = "[%s] EVP_OpenFinal() failed";
  }
  if (failed != nullptr) {
    DbgPlain(60, failed, fn);
    api->ERR_clear_error();
    safe_free(out, rcsid, __LINE__);
    out = nullptr;
  } else if (outLength != nullptr) {
    *outLength = n1 + n2;
  }
  safe_free(key, rcsid, __LINE__);
  FreeCtx(api, ctx);
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(ptr) %p", (void*)out);
  return out;
}

// The kernel's random bytes; false when it cannot give them.
static bool KernelRandom(unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = cmnSys.getrandom(buffer + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

void IpcRandomBytes(unsigned char* buffer, int length) {
  static const char fn[] = "IpcRandomBytes";
  if (buffer == nullptr || length <= 0) return;
  IpcGlobal* global = IpcPeekGlobal();
  const IpcSslApi* api = global != nullptr ? &global->tls.api : nullptr;
  if (api != nullptr && api->RAND_bytes != nullptr && api->RAND_bytes(buffer, length) >= 1) return;
  // Only 1 means strong bytes: OpenSSL 3 answers 0 for a failure without
  // filling the buffer (1.0's 0 meant weak bytes).
  if (api != nullptr && api->RAND_pseudo_bytes != nullptr && api->RAND_pseudo_bytes(buffer, length) >= 1) return;
  DbgPlain(60, "[%s] no random bytes from the TLS library, taking the kernel's", fn);
  if (KernelRandom(buffer, (size_t)length)) return;
  // Predictable bytes would end up as keys and nonces: better no process.
  DbgPlain(-2, "[%s] getrandom() failed, errno=%d", fn, errno);
  ErhAssertText(fn, rcsid, __LINE__);
}

void IpcSecureFree(void* buffer, int length) {
  if (buffer == nullptr || length == 0) return;
  if (length > 0) IpcRandomBytes(static_cast<unsigned char*>(buffer), length);
  safe_free(buffer, rcsid, __LINE__);
}
