// The TLS binding.  SecInit loads the compiler support, crypto and TLS
// libraries (the install's lib64 directory first, then by bare name) and
// fills IpcSslApi slot by slot: each slot takes its OpenSSL 1.0 name, else
// the newer name of the same form, else an adapter of this module over the
// newer calls (OpenSSL 3 no longer exports 18 of the names).  The table,
// the library handles, the count and the first result live in IpcGlobal's
// TLS part and are process-wide.
#include "ipc/secipc.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/cmnlib.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/text/path.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/sconfig.h"

static const char rcsid[] = "$Id: /src/lib/ipc/secipc.cpp#1 $";

// ---- library names ----

static const char* const kGccNames[] = {"libgcc_s.so.1", "libgcc_s.sl", "libgcc_s.so", nullptr};
static const char* const kCryptoNames[] = {"libzeltcrypto.so.1.0.0", "libzeltcrypto.sl.1.0.0", "libzeltcrypto.so",
                                           "libzeltcrypto_64.so",    "libcrypto.so.3",         nullptr};
static const char* const kSslNames[] = {"libzeltssl.so.1.0.0", "libzeltssl.sl.1.0.0", "libzeltssl.so",
                                        "libzeltssl_64.so",    "libssl.so.3",         nullptr};

static const char* const* gccNames = kGccNames;
static const char* const* cryptoNames = kCryptoNames;
static const char* const* sslNames = kSslNames;

void SecTestSetLibNames(const char* const* gcc, const char* const* crypto, const char* const* ssl) {
  gccNames = gcc != nullptr ? gcc : kGccNames;
  cryptoNames = crypto != nullptr ? crypto : kCryptoNames;
  sslNames = ssl != nullptr ? ssl : kSslNames;
}

// The search variables pushed while the libraries load, in this order.
static const char* const kPathVariables[] = {"LD_LIBRARY_PATH", "SHLIB_PATH", "DYNAMIC_PATH", "LIBPATH"};

// ---- adapters ----
// They read the table they were bound into; it stays bound while they are.

static const IpcSslApi* bound = nullptr;

static int AdSslLibraryInit(void) { return bound->OPENSSL_init_ssl(0, nullptr); }

static void AdSslLoadErrorStrings(void) {
  bound->OPENSSL_init_ssl(IPC_OSSL_INIT_LOAD_SSL_STRINGS | IPC_OSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// OpenSSL 1.0 numbers its information texts 0 version, 2 compiler flags, 3
// build date, 4 platform, 5 directory; OpenSSL 3 numbers the same texts 0, 1,
// 2, 3, 4.  Other numbers give 1.0's answer.
static const char* AdSslEayVersion(int type) {
  switch (type) {
    case 0:
      return bound->OpenSSL_version(0);
    case 2:
    case 3:
    case 4:
    case 5:
      return bound->OpenSSL_version(type - 1);
    default:
      return "not available";
  }
}

static void AdAddAllAlgorithmsConf(void) {
  bound->OPENSSL_init_crypto(IPC_OSSL_INIT_ADD_ALL_CIPHERS | IPC_OSSL_INIT_ADD_ALL_DIGESTS | IPC_OSSL_INIT_LOAD_CONFIG,
                             nullptr);
}

static void AdAddAllAlgorithmsNoconf(void) {
  bound->OPENSSL_init_crypto(IPC_OSSL_INIT_ADD_ALL_CIPHERS | IPC_OSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

static void AdLoadCryptoStrings(void) { bound->OPENSSL_init_crypto(IPC_OSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

static void AdCipherCtxInit(evp_cipher_ctx_st* ctx) { bound->EVP_CIPHER_CTX_reset(ctx); }

static int AdCipherCtxCleanup(evp_cipher_ctx_st* ctx) { return bound->EVP_CIPHER_CTX_reset(ctx); }

static void AdHmacCtxInit(hmac_ctx_st* ctx) { bound->HMAC_CTX_reset(ctx); }

static void AdHmacCtxCleanup(hmac_ctx_st* ctx) { bound->HMAC_CTX_reset(ctx); }

static void AdAesCtr128Encrypt(const unsigned char* in, unsigned char* out, size_t length, const aes_key_st* schedule,
                               unsigned char ivec[16], unsigned char ecountBuf[16], unsigned int* num) {
  // AES_encrypt is the block function of the counter mode, as OpenSSL 1.0's
  // own AES_ctr128_encrypt passes it.
  bound->CRYPTO_ctr128_encrypt(in, out, length, schedule, ivec, ecountBuf, num,
                               reinterpret_cast<IpcBlock128Fn>(bound->AES_encrypt));
}

static uint64_t AdCtxSetOptions(ssl_ctx_st* ctx, uint64_t options) {
  return (uint64_t)bound->SSL_CTX_ctrl(ctx, IPC_SSL_CTRL_OPTIONS, (long)options, nullptr);
}

// ---- the slots ----

// One slot: its OpenSSL 1.0 name, a newer name of the same form (or NULL),
// its place in the table and the installer of its adapter (or NULL), which
// fills the slot and returns true when the calls it needs are bound.
struct SlotSpec {
  const char* name;
  const char* alias;
  size_t offset;
  bool (*adapt)(IpcSslApi* api);
};

// clang-format off
#define SLOT(n) {#n, nullptr, offsetof(IpcSslApi, n), nullptr}
#define ALIAS(n, a) {#n, #a, offsetof(IpcSslApi, n), nullptr}
#define ADAPT(n, need, fn) \
  {#n, nullptr, offsetof(IpcSslApi, n), [](IpcSslApi* api) { return api->need != nullptr && (api->n = fn, true); }}
// clang-format on

// Newer calls the adapters stand on; a library may lack any of them.
static const SlotSpec kCryptoAdded[] = {
    SLOT(OPENSSL_init_crypto), SLOT(EVP_CIPHER_CTX_new), SLOT(EVP_CIPHER_CTX_free), SLOT(EVP_CIPHER_CTX_reset),
    SLOT(HMAC_CTX_new),        SLOT(HMAC_CTX_free),      SLOT(HMAC_CTX_reset),      SLOT(CRYPTO_ctr128_encrypt),
    SLOT(AES_encrypt),         SLOT(OpenSSL_version),    SLOT(BIO_method_name),     SLOT(BIO_method_type),
    SLOT(OSSL_PROVIDER_load),  SLOT(X509_get0_notBefore), SLOT(X509_get0_notAfter),
};
static const SlotSpec kSslAdded[] = {SLOT(OPENSSL_init_ssl), SLOT(SSL_version)};

// The crypto library's entry points, in the order they are resolved.
static const SlotSpec kCryptoSlots[] = {
    // library and errors
    ADAPT(SSLeay_version, OpenSSL_version, AdSslEayVersion),
    ADAPT(OPENSSL_add_all_algorithms_conf, OPENSSL_init_crypto, AdAddAllAlgorithmsConf),
    ADAPT(OPENSSL_add_all_algorithms_noconf, OPENSSL_init_crypto, AdAddAllAlgorithmsNoconf),
    ADAPT(ERR_load_crypto_strings, OPENSSL_init_crypto, AdLoadCryptoStrings),
    SLOT(ERR_get_error),
    SLOT(ERR_peek_last_error),
    SLOT(ERR_clear_error),
    SLOT(ERR_error_string),
    SLOT(ERR_error_string_n),
    SLOT(ERR_reason_error_string),
    // I/O objects
    SLOT(BIO_new),
    SLOT(BIO_new_mem_buf),
    SLOT(BIO_free),
    SLOT(BIO_read),
    SLOT(BIO_puts),
    SLOT(BIO_ctrl),
    SLOT(BIO_s_file),
    SLOT(BIO_s_mem),
    SLOT(BIO_get_callback),
    SLOT(BIO_set_callback),
    // certificates
    SLOT(X509_new),
    SLOT(X509_free),
    SLOT(X509_get_serialNumber),
    SLOT(X509_gmtime_adj),
    SLOT(X509_set_pubkey),
    SLOT(X509_set_version),
    SLOT(X509_sign),
    SLOT(X509_get_pubkey),
    SLOT(X509_get_issuer_name),
    SLOT(X509_get_subject_name),
    SLOT(X509_NAME_oneline),
    SLOT(X509_NAME_get_entry),
    SLOT(X509_NAME_get_index_by_NID),
    SLOT(X509_NAME_ENTRY_get_data),
    SLOT(X509_digest),
    SLOT(X509_cmp_time),
    SLOT(X509_cmp_current_time),
    SLOT(X509_verify_cert_error_string),
    SLOT(PEM_read_X509),
    SLOT(PEM_read_bio_X509),
    SLOT(PEM_read_PrivateKey),
    // verification
    SLOT(X509_STORE_new),
    SLOT(X509_STORE_free),
    SLOT(X509_STORE_add_cert),
    SLOT(X509_STORE_CTX_new),
    SLOT(X509_STORE_CTX_free),
    SLOT(X509_STORE_CTX_init),
    SLOT(X509_STORE_CTX_get_error),
    SLOT(X509_STORE_CTX_set_error),
    SLOT(X509_STORE_CTX_get_error_depth),
    SLOT(X509_STORE_CTX_get_current_cert),
    SLOT(X509_verify_cert),
    SLOT(X509_VERIFY_PARAM_new),
    SLOT(X509_VERIFY_PARAM_free),
    SLOT(X509_VERIFY_PARAM_set_flags),
    SLOT(X509_check_host),
    SLOT(X509_check_ip_asc),
    // ASN.1 values
    SLOT(ASN1_STRING_data),
    SLOT(ASN1_TIME_print),
    SLOT(ASN1_TIME_set),
    SLOT(ASN1_INTEGER_set),
    // keys
    SLOT(EVP_PKEY_new),
    SLOT(EVP_PKEY_free),
    SLOT(EVP_PKEY_assign),
    ALIAS(EVP_PKEY_size, EVP_PKEY_get_size),
    SLOT(EVP_PKEY_type),
    SLOT(RSA_generate_key),
    SLOT(RSA_free),
    // envelopes and ciphers
    SLOT(EVP_SealInit),
    SLOT(EVP_SealFinal),
    SLOT(EVP_OpenInit),
    SLOT(EVP_OpenFinal),
    SLOT(EVP_des_cbc),
    ADAPT(EVP_CIPHER_CTX_init, EVP_CIPHER_CTX_reset, AdCipherCtxInit),
    ADAPT(EVP_CIPHER_CTX_cleanup, EVP_CIPHER_CTX_reset, AdCipherCtxCleanup),
    ALIAS(EVP_CIPHER_CTX_block_size, EVP_CIPHER_CTX_get_block_size),
    SLOT(EVP_EncryptUpdate),
    SLOT(EVP_DecryptUpdate),
    SLOT(AES_set_encrypt_key),
    SLOT(AES_set_decrypt_key),
    SLOT(AES_ecb_encrypt),
    {"AES_ctr128_encrypt", nullptr, offsetof(IpcSslApi, AES_ctr128_encrypt),
     [](IpcSslApi* api) {
       return api->CRYPTO_ctr128_encrypt != nullptr && api->AES_encrypt != nullptr &&
              (api->AES_ctr128_encrypt = AdAesCtr128Encrypt, true);
     }},
    // digests and MACs
    SLOT(EVP_md5),
    SLOT(EVP_sha256),
    SLOT(EVP_get_digestbyname),
    SLOT(SHA1_Init),
    SLOT(SHA1_Update),
    SLOT(SHA1_Final),
    ADAPT(HMAC_CTX_init, HMAC_CTX_reset, AdHmacCtxInit),
    ADAPT(HMAC_CTX_cleanup, HMAC_CTX_reset, AdHmacCtxCleanup),
    SLOT(HMAC_Init_ex),
    SLOT(HMAC_Update),
    SLOT(HMAC_Final),
    // random numbers and stacks
    SLOT(RAND_bytes),
    SLOT(RAND_pseudo_bytes),
    ALIAS(sk_num, OPENSSL_sk_num),
    ALIAS(sk_value, OPENSSL_sk_value),
};

// The TLS library's entry points, in the order they are resolved.
static const SlotSpec kSslSlots[] = {
    // library set-up
    ADAPT(SSL_library_init, OPENSSL_init_ssl, AdSslLibraryInit),
    ADAPT(SSL_load_error_strings, OPENSSL_init_ssl, AdSslLoadErrorStrings),
    SLOT(ERR_load_SSL_strings),
    // methods and contexts
    ALIAS(SSLv23_client_method, TLS_client_method),
    ALIAS(SSLv23_server_method, TLS_server_method),
    SLOT(SSL_CTX_new),
    SLOT(SSL_CTX_free),
    SLOT(SSL_CTX_ctrl),
    SLOT(SSL_CTX_set_verify),
    SLOT(SSL_CTX_set_verify_depth),
    SLOT(SSL_CTX_set1_param),
    SLOT(SSL_CTX_load_verify_locations),
    SLOT(SSL_CTX_use_certificate_chain_file),
    SLOT(SSL_CTX_use_PrivateKey_file),
    SLOT(SSL_CTX_use_RSAPrivateKey),
    SLOT(SSL_CTX_use_certificate),
    // connections
    SLOT(SSL_new),
    SLOT(SSL_free),
    SLOT(SSL_set_fd),
    SLOT(SSL_set_rfd),
    SLOT(SSL_set_wfd),
    SLOT(SSL_ctrl),
    SLOT(SSL_accept),
    SLOT(SSL_connect),
    SLOT(SSL_set_connect_state),
    SLOT(SSL_read),
    SLOT(SSL_write),
    SLOT(SSL_pending),
    SLOT(SSL_shutdown),
    SLOT(SSL_get_error),
    SLOT(SSL_certs_clear),
    SLOT(SSL_set_cipher_list),
    // inspection
    ALIAS(SSL_get_peer_certificate, SSL_get1_peer_certificate),
    SLOT(SSL_get_current_cipher),
    SLOT(SSL_CIPHER_get_name),
    SLOT(SSL_CIPHER_get_bits),
    SLOT(SSL_get_version),
    SLOT(SSL_get_rbio),
    SLOT(SSL_get_wbio),
    // added: options no longer go through SSL_CTX_ctrl in newer libraries
    ADAPT(SSL_CTX_set_options, SSL_CTX_ctrl, AdCtxSetOptions),
};

#undef SLOT
#undef ALIAS
#undef ADAPT

static_assert(sizeof kCryptoSlots / sizeof kCryptoSlots[0] == 97, "the crypto library's entry points");
static_assert(sizeof kSslSlots / sizeof kSslSlots[0] == 40, "the TLS library's entry points and SSL_CTX_set_options");

// dlsym without marking an error; the address or NULL.
static void* QuietSym(void* handle, const char* name) {
  dlerror();
  return dlsym(handle, name);
}

static void Store(IpcSslApi* api, size_t offset, void* address) {
  memcpy(reinterpret_cast<char*>(api) + offset, &address, sizeof address);
}

static bool Filled(const IpcSslApi* api, size_t offset) {
  void* address;
  memcpy(&address, reinterpret_cast<const char*>(api) + offset, sizeof address);
  return address != nullptr;
}

// Fills the optional slots that the library has.
static void ResolveAdded(IpcSslApi* api, void* handle, const SlotSpec* slots, size_t count) {
  for (size_t i = 0; i < count; i++) Store(api, slots[i].offset, QuietSym(handle, slots[i].name));
}

// Fills the slots in order; the first that cannot be filled writes the log
// line, leaves 1026 marked and ends the resolution.  True when all are filled.
static bool ResolveAll(IpcSslApi* api, void* handle, const char* libName, const SlotSpec* slots, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const SlotSpec& slot = slots[i];
    void* address = QuietSym(handle, slot.name);
    if (address == nullptr && slot.alias != nullptr) address = QuietSym(handle, slot.alias);
    if (address != nullptr) {
      Store(api, slot.offset, address);
      continue;
    }
    if (slot.adapt != nullptr && slot.adapt(api) && Filled(api, slot.offset)) continue;
    // Looked up once more through the library wrapper, which marks 1026 with
    // the loader's text.
    dlerror();
    dlsym(handle, slot.name);
    const char* err = dlerror();
    std::string loaderText = err != nullptr ? err : "";
    ZR4_GetProcAddress(handle, slot.name);
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] Error dlsym(%s:%p,%s): %s", "SecLoadAPI",
               libName, handle, slot.name, loaderText.c_str());
    return false;
  }
  return true;
}

int SecLoadAPI(IpcSslState* tls) {
  if (tls == nullptr || tls->hlibcrypto == nullptr || tls->hlibssl == nullptr) return -1;
  IpcSslApi* api = &tls->api;
  bound = api;
  ResolveAdded(api, tls->hlibcrypto, kCryptoAdded, sizeof kCryptoAdded / sizeof kCryptoAdded[0]);
  if (!ResolveAll(api, tls->hlibcrypto, "hlibeay", kCryptoSlots, sizeof kCryptoSlots / sizeof kCryptoSlots[0])) {
    return -1;
  }
  ResolveAdded(api, tls->hlibssl, kSslAdded, sizeof kSslAdded / sizeof kSslAdded[0]);
  if (!ResolveAll(api, tls->hlibssl, "hlibssl", kSslSlots, sizeof kSslSlots / sizeof kSslSlots[0])) return -1;
  return 0;
}

// ---- library search path ----

void SecLibPathPush(SecLibPath* record, const char* name) {
  if (record == nullptr || name == nullptr) return;
  const char* previous = getenv(name);
  std::string text = std::string(name) + "=" + cmnPanLib64 + ":" + cmnPanLib;
  if (previous != nullptr && *previous != '\0') text += std::string(":") + previous;
  record->name = name;
  record->previous = previous;
  record->entry = static_cast<char*>(safe_malloc(text.size() + 1, rcsid, __LINE__));
  memcpy(record->entry, text.c_str(), text.size() + 1);
  putenv(record->entry);
}

void SecLibPathPop(SecLibPath* record) {
  if (record == nullptr || record->name == nullptr || record->entry == nullptr) return;
  if (record->previous != nullptr) {
    // The earlier entry "NAME=value" is still where the previous value points.
    putenv(const_cast<char*>(record->previous - strlen(record->name) - 1));
  } else {
    UnsetEnv(record->name);
  }
  safe_free(record->entry, rcsid, __LINE__);
  record->entry = nullptr;
}

void* SecLoadLibraryFromList(const char* const* names) {
  if (names == nullptr || names[0] == nullptr) return nullptr;
  char path[1024];
  for (const char* const* n = names; *n != nullptr; n++) {
    if (PathJoin(path, cmnPanLib64, *n, 1023) == nullptr) continue;
    void* handle = ZR4_LoadLibrary(path, RTLD_NOW);
    if (handle != nullptr) return handle;
  }
  for (const char* const* n = names; *n != nullptr; n++) {
    void* handle = ZR4_LoadLibrary(*n, RTLD_NOW);
    if (handle != nullptr) return handle;
  }
  return nullptr;
}

// ---- set-up and release ----

// The providers of OpenSSL 3 that the system's ciphers need, loaded once per
// process: "legacy" holds single DES (the envelopes), and "default" must be
// loaded by name once another provider is.  Libraries without providers
// have no OSSL_PROVIDER_load.
static void LoadProviders(const IpcSslApi* api) {
  static bool loaded = false;
  if (loaded || api->OSSL_PROVIDER_load == nullptr) return;
  loaded = true;
  for (const char* name : {"legacy", "default"}) {
    if (api->OSSL_PROVIDER_load(nullptr, name) == nullptr) {
      DbgPlain(30, "[%s] OpenSSL provider %s not loaded", "SecInit", name);
      api->ERR_clear_error();
    }
  }
}

// Step 8 of a complete binding: OpenSSL's own set-up and its identity.
static void StartLibrary(const IpcSslApi* api) {
  api->SSL_library_init();
  api->SSL_load_error_strings();
  api->ERR_load_SSL_strings();
  api->OPENSSL_add_all_algorithms_noconf();
  DbgPlain(30, "[%s] OpenSSL info (version) : %s", "SecInit", api->SSLeay_version(0));
  DbgPlain(30, "[%s] OpenSSL info (platform): %s", "SecInit", api->SSLeay_version(4));
  DbgPlain(30, "[%s] OpenSSL info (built on): %s", "SecInit", api->SSLeay_version(3));
  DbgPlain(30, "[%s] OpenSSL info (cflags)  : %s", "SecInit", api->SSLeay_version(2));
  LoadProviders(api);
}

int SecInit(void) {
  IpcInstance* inst = IpcGetInstance("SecInit");
  if (!CmnIsInitialized()) {
    CmnInitA("SecLibIpc", "", "", "", "", 0);
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "ipc initialized before cmn!");
    DbgDumpStack(-2);
  }
  IpcGlobal* global = IpcGetGlobal();
  if (global == nullptr) return IPC_INIT_NOTLS;
  IpcSslState* tls = &global->tls;
  DbgFcnIn(rcsid, __LINE__, "SecInit", 30, "%s", "");
  DbgPlain(30, "[%s] sslRefCount=%d", "SecInit", tls->sslRefCount);
  if (tls->sslRefCount > 0) {
    tls->sslRefCount++;
    DbgFcnOut(rcsid, __LINE__, "SecInit", 30, "(int) %d", tls->sslInitResult);
    return tls->sslInitResult;
  }

  const size_t nVars = sizeof kPathVariables / sizeof kPathVariables[0];
  SecLibPath paths[nVars] = {};
  for (size_t i = 0; i < nVars; i++) SecLibPathPush(&paths[i], kPathVariables[i]);
  tls->hlibgcc = SecLoadLibraryFromList(gccNames);
  tls->hlibcrypto = SecLoadLibraryFromList(cryptoNames);
  tls->hlibssl = SecLoadLibraryFromList(sslNames);
  for (size_t i = 0; i < nVars; i++) SecLibPathPop(&paths[i]);
  // A library not found under one of its names marked 1026; that is expected.
  ErhClear(rcsid, __LINE__);

  int rc = 0;
  if (tls->hlibssl == nullptr || tls->hlibcrypto == nullptr || SecLoadAPI(tls) != 0) rc = IPC_INIT_NOTLS;
  if (rc == 0) {
    StartLibrary(&tls->api);
  } else if (!Sconfig_isSecureEnabled(inst != nullptr ? &inst->sconfig : nullptr)) {
    // An installation without TLS reports nothing.
    ErhClear(rcsid, __LINE__);
  }
  tls->sslInitResult = rc;
  tls->sslRefCount++;
  DbgFcnOut(rcsid, __LINE__, "SecInit", 30, "(int) %d", rc);
  return rc;
}

void SecExit(int atExit) {
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr) return;
  IpcSslState* tls = &global->tls;
  DbgFcnIn(rcsid, __LINE__, "SecExit", 30, "atExit=%d", atExit);
  tls->sslRefCount--;
  if (tls->sslRefCount == 0) {
    DbgPlain(30, "[%s] Unloading shared libs ...", "SecExit");
    ZR4_FreeLibrary(&tls->hlibssl);
    ZR4_FreeLibrary(&tls->hlibcrypto);
    ZR4_FreeLibrary(&tls->hlibgcc);
    bound = nullptr;
    // The TLS part is cleared so that the next SecInit loads again; the
    // settings get their load-time defaults back (all zero would mean a
    // bandwidth of 0, keep-alive off and unbounded handshakes).
    *tls = IpcSslState{};
    IpcGlobalSetDefaults(global);
  } else if (tls->sslRefCount < 0) {
    tls->sslRefCount = 0;
  }
  DbgFcnOut(rcsid, __LINE__, "SecExit", 30, "%s", "");
}

IpcSslApi* IpcGetSslApi(void) {
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr) ErhAssertText("IpcGetSslApi", rcsid, __LINE__);
  return &global->tls.api;
}

// ---- a handle's TLS objects ----

int IpcEntryReleaseSSL(IpcEntry* entry) {
  if (entry == nullptr) return -1;
  IpcGlobal* global = IpcPeekGlobal();
  const IpcSslApi* api = global != nullptr ? &global->tls.api : nullptr;
  if (entry->ssl != nullptr) {
    DbgPlain(260, "[%s] handle:%d, ssl:%p", "IpcEntryReleaseSSL", entry->handle, (void*)entry->ssl);
    if (api != nullptr && api->SSL_free != nullptr) api->SSL_free(entry->ssl);
    entry->ssl = nullptr;
  }
  if (entry->sslCtx != nullptr) {
    DbgPlain(260, "[%s] handle:%d, sslCtx:%p", "IpcEntryReleaseSSL", entry->handle, (void*)entry->sslCtx);
    if (api != nullptr && api->SSL_CTX_free != nullptr) api->SSL_CTX_free(entry->sslCtx);
    entry->sslCtx = nullptr;
  }
  entry->tlsPending = 0;
  return 0;
}

int IpcGetSSLContext(int handle, ssl_st** ssl, ssl_ctx_st** ctx) {
  IpcEntry* entry = IpcLookupEntry(handle, "IpcGetSSLContext");
  if (entry == nullptr) return -1;
  if (ssl != nullptr) *ssl = entry->ssl;
  if (ctx != nullptr) *ctx = entry->sslCtx;
  return 0;
}

Sconfig* IpcGetSSLConfig(void) {
  IpcInstance* inst = IpcGetInstance("IpcGetSSLConfig");
  return inst != nullptr ? &inst->sconfig : nullptr;
}
