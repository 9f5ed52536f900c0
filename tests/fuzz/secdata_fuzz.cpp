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
//
// The key is a fixed test key built into the target, so that seeds can hold
// envelopes made for it and reach the code that opens them.  With
// SECDATA_FUZZ_SEEDS=DIR set, the first input writes such seeds into DIR
// (envelopes of a few plain texts, and a certificate) and the target ends.
#include <dlfcn.h>

#include <cstdio>
#include <string>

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

// The fixed 1024-bit RSA test key of this target (made for it; it protects
// nothing).
static const char kTestKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdAIBADANBgkqhkiG9w0BAQEFAASCAl4wggJaAgEAAoGBAJzUVVwBmSV80s+A\n"
    "V9tKELNRd9wKR0DRTPkGuCR1rcNGu5PD8rUdt++JO9QHkLrCBhDp6CU3ztw9RLi+\n"
    "szrS4sBe9WLRKaAaQlaP5qISl1yEyBeq6SqLtwxcJr61ZFWDK9/tAiR+jKDfM5Ok\n"
    "MsN1F5CbBm+YmygwuepfvguGOpVXAgMBAAECfx/bAXuu12zF7gw4BaCFat8BrVcE\n"
    "v3RrDzeGJeFCBgmkVHWvV51ya+o79esbnkpRHupQmNb2fw49Y7gjBETukSAwvOE+\n"
    "UVDdIA7ehyQkwu4WAxGHIXKqS+c3+yJ+v0Ou2wmU5ioiJYdCXuu5kAWuEtDh+6nB\n"
    "qDeDrnGEy13+igECQQDNVeL93nHdhqNRemJ6UX+gdkv4q3hsVBtx63FYSD8QstvN\n"
    "0xSHMRgRdS++6nQiHt+xoli3odQ8osYZwBSaJO4XAkEAw4aJw41Zpt6L4uwycV4d\n"
    "pJrhp2ofb2n9JeDyZ4mUVFfuRuGK4iIfa8dZlCIrqx2iW5x6n2XEVw2A05ckRSla\n"
    "wQJANlzhzwLAtLy7qouzXN0M5CfNr1V+eXe/GGcUSCJAiCRCa3jR+4T08VJMRMh/\n"
    "3LS91qK7yEpRDYiu2Axxp+nVGwJAKJoCd4odqMoj0D5uBx6dFzZWT3Z5CqC+waPh\n"
    "kmB+XblYsH1bYrPlRHNEBb/Gw6TGtzFaQUlXqSATtVx4WqhIwQJBAMiaDpeOD8J6\n"
    "nW5w2QbFI5CQGBTMg2BLcM0oXPQQi7XtiRThjxvVXpR0xjDJdjy0qPI+heAfTTe8\n"
    "nn/rdAH6Itw=\n"
    "-----END PRIVATE KEY-----\n";

// The test key through the bound table.
static evp_pkey_st* LoadKey(const IpcSslApi* api) {
  FILE* text = fmemopen(const_cast<char*>(kTestKey), sizeof kTestKey - 1, "r");
  evp_pkey_st* key = text != nullptr ? api->PEM_read_PrivateKey(text, nullptr, nullptr, nullptr) : nullptr;
  if (text != nullptr) fclose(text);
  if (key == nullptr) abort();
  return key;
}

static void WriteSeed(const std::string& dir, const std::string& name, const std::string& bytes) {
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

// Envelopes of a few plain texts for the test key, each behind the selector
// byte of an envelope (bit 0), and one behind the byte that also fits the
// key's size into its first word (bit 1).
static void WriteSeeds(evp_pkey_st* key, const char* dir) {
  const std::string texts[] = {"", "x", "a secret of the session", std::string(300, 'k')};
  int n = 0;
  for (const std::string& t : texts) {
    int length = -1;
    unsigned char* e = IpcEncryptBuffer(reinterpret_cast<const unsigned char*>(t.data()), (int)t.size(), key, &length);
    if (e == nullptr || length <= 0) abort();
    std::string sealed(reinterpret_cast<char*>(e), (size_t)length);
    safe_free(e, rcsid, __LINE__);
    WriteSeed(dir, "valid-envelope-" + std::to_string(n), std::string(1, '\x01') + sealed);
    WriteSeed(dir, "valid-envelope-fit-" + std::to_string(n), std::string(1, '\x03') + sealed);
    n++;
  }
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
    key = LoadKey(api);
    const char* seeds = getenv("SECDATA_FUZZ_SEEDS");
    if (seeds != nullptr) {
      WriteSeeds(key, seeds);
      exit(0);
    }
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
