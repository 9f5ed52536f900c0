// Fuzz target for the TLS layer's readers of peer data: a certificate in
// memory (SecIpc_SSL_ReadCertBuffer: PEM, subject, SHA-1 fingerprint) and an
// envelope opened with a private key (IpcDecryptBuffer), both through the
// OpenSSL that the binding loads at run time.
//
// The first byte chooses: bit 0 clear, the rest is a certificate buffer;
// set, the rest is an envelope, whose first word is replaced by the key's
// size when bit 1 is set (so that the lengths behind it are reached).  A
// fingerprint must be 20 pairs; an opened envelope never holds more than its
// encrypted part.  A crash, a sanitizer report or a broken rule is a finding.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmn/core/safemem.h"
#include "fuzzcommon.h"
#include "ipc/ipcinst.h"
#include "ipc/secenvelope.h"
#include "ipc/seccert.h"
#include "ipc/secipc.h"

static const char rcsid[] = "secdata_fuzz";

// OPENSSL_INIT_NO_ATEXIT: OpenSSL's own clean-up at exit would unload the
// "legacy" provider and leave its child library context behind, which the
// leak check at exit would count against the target.
#define FUZZ_INIT_NO_ATEXIT 0x00080000UL

// Starts the machine's libcrypto without its clean-up at exit, before the
// binding loads it (the first initialisation decides).
static void NoCleanupAtExit(void) {
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW);
  auto init = crypto != nullptr ? reinterpret_cast<int (*)(uint64_t, const void*)>(dlsym(crypto, "OPENSSL_init_crypto"))
                                : nullptr;
  if (init == nullptr || init(FUZZ_INIT_NO_ATEXIT, nullptr) != 1) abort();
}

// EVP_PKEY_RSA.
#define FUZZ_PKEY_RSA 6

// A 1024-bit RSA key made through the bound table.
static evp_pkey_st* MakeKey(const IpcSslApi* api) {
  rsa_st* rsa = api->RSA_generate_key(1024, 65537, nullptr, nullptr);
  evp_pkey_st* key = api->EVP_PKEY_new();
  if (rsa == nullptr || key == nullptr || api->EVP_PKEY_assign(key, FUZZ_PKEY_RSA, rsa) != 1) abort();
  return key;
}

static void Certificate(const uint8_t* data, size_t size) {
  fz::Exact in(data, size);
  char* subject = nullptr;
  char* fingerprint = nullptr;
  if (SecIpc_SSL_ReadCertBuffer(in.get(), in.size(), &subject, &fingerprint) == 1) {
    if (subject == nullptr || fingerprint == nullptr || strlen(fingerprint) != 60) abort();
    safe_free(subject, rcsid, __LINE__);
    safe_free(fingerprint, rcsid, __LINE__);
  } else if (subject != nullptr || fingerprint != nullptr) {
    abort();
  }
}

static void Envelope(const IpcSslApi* api, evp_pkey_st* key, const uint8_t* data, size_t size, bool fitKey) {
  fz::Exact in(data, size);
  int k = api->EVP_PKEY_size(key);
  if (fitKey && in.size() >= 4) {
    in.bytes[0] = (uint8_t)(k >> 24);
    in.bytes[1] = (uint8_t)(k >> 16);
    in.bytes[2] = (uint8_t)(k >> 8);
    in.bytes[3] = (uint8_t)k;
  }
  int outLength = -1;
  unsigned char* out = IpcDecryptBuffer(reinterpret_cast<unsigned char*>(in.get()), in.size(), key, &outLength);
  if (out != nullptr) {
    if (outLength < 0 || outLength > in.size() - k - 20) abort();
    safe_free(out, rcsid, __LINE__);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const IpcSslApi* api = nullptr;
  static evp_pkey_st* key = nullptr;
  if (api == nullptr) {
    fz::QuietLogs();
    NoCleanupAtExit();
    if (IpcInitSecure() != 0) abort();  // the machine's OpenSSL
    api = IpcGetSslApi();
    key = MakeKey(api);
  }
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    Certificate(data + 1, size - 1);
  } else {
    Envelope(api, key, data + 1, size - 1, (data[0] & 2) != 0);
  }
  fz::Clear();
  return 0;
}
