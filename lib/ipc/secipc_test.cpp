// The TLS binding: loading this machine's OpenSSL with every slot filled, the
// adapters and aliases at work, counting and unloading with the settings'
// defaults put back, a TLS library without SSL_certs_clear, no libraries at
// all, the library search path during and after loading, the load passes,
// the release of a handle's TLS objects and the accessors.
#include "ipc/secipc.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/os/cmnlib.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"

namespace {

const char* const kNone[] = {"libzelt-none.so.0", nullptr};

// The hexadecimal text of n bytes.
std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// The bytes of a hexadecimal text.
std::string Bytes(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    out += (char)std::stoi(std::string(hex + i, 2), nullptr, 16);
  }
  return out;
}

class SecInitTest : public ::testing::Test {
 protected:
  st::Install install_;
};

TEST_F(SecInitTest, ThisMachinesOpenSslFillsEverySlot) {
  auto r = ipt::Traced([&] {
    st::StartCmn(install_);
    ASSERT_EQ(IpcInitSecure(), 0);
    EXPECT_EQ(ErhGetError(), 0);
    IpcGlobal* g = IpcPeekGlobal();
    EXPECT_NE(g->tls.hlibssl, nullptr);
    EXPECT_NE(g->tls.hlibcrypto, nullptr);
    EXPECT_EQ(g->tls.sslRefCount, 1);
    EXPECT_EQ(g->tls.sslInitResult, 0);
    EXPECT_EQ(st::NullSlots(g->tls.api), "");
    EXPECT_EQ(IpcGetSslApi(), &g->tls.api);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The identity lines in 1.0's numbering: version, platform, build, flags.
  for (const char* line :
       {"[SecInit] OpenSSL info (version) : OpenSSL 3",
        "[SecInit] OpenSSL info (platform): platform: ", "[SecInit] OpenSSL info (built on): built on: ",
        "[SecInit] OpenSSL info (cflags)  : compiler: ", "[SecInit] sslRefCount=0"}) {
    EXPECT_NE(r.trace.find(line), std::string::npos) << line << "\n" << r.trace;
  }
  EXPECT_EQ(r.trace.find("not loaded"), std::string::npos) << r.trace;
}

// Debian's names are found by their bare names after the lib64 directory.
TEST_F(SecInitTest, DebianNamesLoadInTheBareNamePass) {
  auto r = ipt::Traced([&] {
    st::StartCmn(install_);
    ASSERT_EQ(IpcInitSecure(), 0);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string lib64 = install_.lib64();
  EXPECT_NE(r.trace.find("Error loading " + lib64 + "/libzeltcrypto.so.1.0.0"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("Error loading " + lib64 + "/libcrypto.so.3"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("Error loading libzeltcrypto_64.so"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("Loaded 'libcrypto.so.3'"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("Loaded 'libssl.so.3'"), std::string::npos) << r.trace;
  EXPECT_LT(r.trace.find("Error loading " + lib64 + "/libcrypto.so.3"), r.trace.find("Loaded 'libcrypto.so.3'"));
}

TEST_F(SecInitTest, LaterStartsCountAndTheLastReleaseUnloadsAndRestoresTheDefaults) {
  auto r = ipt::Traced([&] {
    st::StartCmn(install_);
    ASSERT_EQ(IpcInitSecure(), 0);
    IpcGlobal* g = IpcPeekGlobal();
    void* ssl = g->tls.hlibssl;
    EXPECT_EQ(SecInit(), 0);
    EXPECT_EQ(SecInit(), 0);
    EXPECT_EQ(g->tls.sslRefCount, 3);
    EXPECT_EQ(g->tls.hlibssl, ssl);

    g->netBandwidth = 7;
    g->keepAlive = 0;
    g->secGracePeriod = 0;
    SecExit(0);
    SecExit(0);
    EXPECT_EQ(g->tls.sslRefCount, 1);
    EXPECT_NE(g->tls.hlibssl, nullptr);
    EXPECT_EQ(g->netBandwidth, 7);
    SecExit(0);
    EXPECT_EQ(g->tls.sslRefCount, 0);
    EXPECT_EQ(g->tls.hlibssl, nullptr);
    EXPECT_EQ(g->tls.hlibcrypto, nullptr);
    EXPECT_EQ(g->tls.hlibgcc, nullptr);
    EXPECT_EQ(st::NullSlots(g->tls.api).size() > 0, true);
    EXPECT_EQ(g->tls.api.SSL_new, nullptr);
    EXPECT_EQ(g->tls.api.EVP_PKEY_size, nullptr);
    // The settings' load-time defaults, not zeros.
    ipt::ExpectDefaultSettings(g);
    SecExit(0);  // never below 0
    EXPECT_EQ(g->tls.sslRefCount, 0);

    // The next start loads again.
    EXPECT_EQ(SecInit(), 0);
    EXPECT_EQ(st::NullSlots(g->tls.api), "");
    EXPECT_EQ(g->tls.sslRefCount, 1);
    IpcTerminate();
    EXPECT_EQ(g->tls.sslRefCount, 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.trace, "[SecExit] Unloading shared libs ..."), 2) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "Loaded 'libssl.so.3'"), 2) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "[SecInit] sslRefCount=2"), 1) << r.trace;
}

// The settings a context changed do not outlive the TLS binding's last
// release: a later start finds the defaults.
TEST_F(SecInitTest, AStartAfterTheTeardownWithTlsFindsTheDefaultSettings) {
  auto r = ipt::Traced([&] {
    st::StartCmn(install_);
    for (const char* name : {"ZR4IPCNETBANDW", "ZR4IPCKEEPALIVE", "ZR4IPCSECGRACEPERIOD", "ZR4IPCKEEPALIVETIME"}) {
      unsetenv(name);
    }
    ASSERT_EQ(IpcInitSecure(), 0);
    IpcConfig config = {};
    config.protocolInfoTimeout = 3;
    IpcSetConfig(&config);
    IpcGlobal* g = IpcPeekGlobal();
    EXPECT_EQ(g->secGracePeriod, 3);
    g->netBandwidth = 0;
    g->keepAliveTime = 0;
    EXPECT_EQ(IpcTerminate(), 0);
    ASSERT_EQ(IpcInit(0), 0);
    ipt::ExpectDefaultSettings(g);
    EXPECT_EQ(g->tls.sslRefCount, 0);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A TLS library without SSL_certs_clear, found in the lib64 directory under
// the install's own name: the binding stops at that name, writes one log
// line and reports a marked error only when the client configuration wants
// TLS.
TEST_F(SecInitTest, ATlsLibraryWithoutOneEntryPointFailsTheBinding) {
  std::filesystem::copy_file(ZELT_TLS_STUB, install_.lib64() + "/libzeltssl.so.1.0.0");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "encryption on" : "encryption off");
    install_.SetTls(tls);
    auto r = ipt::Traced([&] {
      st::StartCmn(install_);
      EXPECT_EQ(IpcInitSecure(), IPC_INIT_NOTLS);
      EXPECT_EQ(ErhGetError(), tls ? ERH_SYSERR : 0);
      IpcGlobal* g = IpcPeekGlobal();
      EXPECT_EQ(g->tls.sslInitResult, IPC_INIT_NOTLS);
      EXPECT_EQ(g->tls.sslRefCount, 1);
      EXPECT_NE(g->tls.hlibssl, nullptr);  // stays loaded until the last release
      // Every crypto slot and the TLS slots before SSL_certs_clear are filled,
      // none after it.
      EXPECT_NE(g->tls.api.sk_value, nullptr);
      EXPECT_NE(g->tls.api.SSL_get_error, nullptr);
      EXPECT_EQ(g->tls.api.SSL_certs_clear, nullptr);
      EXPECT_EQ(g->tls.api.SSL_set_cipher_list, nullptr);
      EXPECT_EQ(g->tls.api.SSL_get_wbio, nullptr);
      // A later start returns the first result without loading.
      ErhClear(st::kTestSource, __LINE__);
      EXPECT_EQ(SecInit(), IPC_INIT_NOTLS);
      EXPECT_EQ(ErhGetError(), 0);
      SecExit(0);
      IpcTerminate();
      EXPECT_EQ(g->tls.hlibssl, nullptr);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.trace.find("Loaded '" + install_.lib64() + "/libzeltssl.so.1.0.0'"), std::string::npos) << r.trace;
    EXPECT_EQ(zt::CountOf(r.debugLog, "Error dlsym("), 1) << r.debugLog;
    EXPECT_EQ(zt::CountOf(r.debugLog, "[SecLoadAPI] Error dlsym(hlibssl:"), 1) << r.debugLog;
    EXPECT_NE(r.debugLog.find(",SSL_certs_clear): "), std::string::npos) << r.debugLog;
    EXPECT_NE(r.debugLog.find("undefined symbol: SSL_certs_clear"), std::string::npos) << r.debugLog;
    EXPECT_EQ(zt::CountOf(r.trace, "Loaded '"), 3) << r.trace;  // gcc, crypto, the stand-in: once
  }
}

// glibc reads LD_LIBRARY_PATH only at start-up; the binding still sets it
// while it loads (the stand-in records it when it is loaded) and puts it
// back afterwards: unset, empty or a value of its own.
TEST_F(SecInitTest, TheLibrarySearchPathDuringAndAfterLoading) {
  std::filesystem::copy_file(ZELT_TLS_STUB, install_.lib64() + "/libzeltssl.so.1.0.0");
  std::string dirs = install_.lib64() + ":" + install_.root().file("lib");
  struct Case {
    const char* before;  // nullptr: unset
    std::string during;
  } cases[] = {{nullptr, dirs}, {"", dirs}, {"/usr/local/lib", dirs + ":/usr/local/lib"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before != nullptr ? c.before : "(unset)");
    auto r = ipt::Traced([&] {
      st::StartCmn(install_);
      if (c.before == nullptr) {
        unsetenv("LD_LIBRARY_PATH");
      } else {
        setenv("LD_LIBRARY_PATH", c.before, 1);
      }
      setenv("SHLIB_PATH", "/x", 1);
      unsetenv("LIBPATH");
      EXPECT_EQ(IpcInitSecure(), IPC_INIT_NOTLS);
      const char* recorded = static_cast<const char*>(dlsym(IpcPeekGlobal()->tls.hlibssl, "zelt_stub_ld_library_path"));
      ASSERT_NE(recorded, nullptr);
      EXPECT_EQ(std::string(recorded), c.during);
      const char* after = getenv("LD_LIBRARY_PATH");
      if (c.before == nullptr) {
        EXPECT_EQ(after, nullptr);
      } else {
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(after, c.before);
      }
      EXPECT_STREQ(getenv("SHLIB_PATH"), "/x");
      EXPECT_EQ(getenv("LIBPATH"), nullptr);
      IpcTerminate();
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

TEST_F(SecInitTest, WithoutLibrariesTheSecureStartRunsPlain) {
  for (bool tls : {false, true}) {
    install_.SetTls(tls);
    auto r = ipt::Traced([&] {
      st::StartCmn(install_);
      SecTestSetLibNames(kNone, kNone, kNone);
      EXPECT_EQ(IpcInitSecure(), IPC_INIT_NOTLS);
      // Libraries that were not found count as nothing marked.
      EXPECT_EQ(ErhGetError(), 0);
      IpcGlobal* g = IpcPeekGlobal();
      EXPECT_EQ(g->tls.hlibssl, nullptr);
      EXPECT_EQ(g->tls.api.SSL_library_init, nullptr);
      // Plain IPC goes on.
      int peer = -1;
      IpcEntry* e = ipt::TcpPairEntry(&peer);
      ASSERT_NE(e, nullptr);
      int sock = e->readSock;
      EXPECT_EQ(IpcCloseConnection(e->handle), 0);
      EXPECT_FALSE(ipt::IsOpen(sock));
      close(peer);
      IpcTerminate();
      SecTestSetLibNames(nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.debugLog.find("Error dlsym"), std::string::npos) << r.debugLog;
  }
}

TEST_F(SecInitTest, ALibraryListLoadsFromLib64FirstAndNothingForAnEmptyList) {
  std::filesystem::copy_file(ZELT_TLS_STUB, install_.lib64() + "/libtest.so");
  auto r = ipt::Traced([&] {
    install_.Use();
    EXPECT_EQ(SecLoadLibraryFromList(nullptr), nullptr);
    const char* const empty[] = {nullptr};
    EXPECT_EQ(SecLoadLibraryFromList(empty), nullptr);
    const char* const names[] = {"libzelt-none.so.0", "libtest.so", nullptr};
    void* handle = SecLoadLibraryFromList(names);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(dlsym(handle, "zelt_stub_ld_library_path"), nullptr);
    ZR4_FreeLibrary(&handle);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("Loaded '" + install_.lib64() + "/libtest.so'"), std::string::npos) << r.trace;
  EXPECT_EQ(r.trace.find("Error loading libzelt-none.so.0"), std::string::npos) << r.trace;
}

TEST_F(SecInitTest, ASecureStartBeforeTheCommonLibraryStartsIt) {
  auto r = ipt::Traced([&] {
    install_.Use();
    ASSERT_EQ(CmnIsInitialized(), 0);
    EXPECT_EQ(IpcInitSecure(), 0);
    EXPECT_EQ(CmnIsInitialized(), 1);
    EXPECT_STREQ(CmnGetProgName(), "SecLibIpc");
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "ipc initialized before cmn!"), 1) << r.debugLog;
}

// ---- the slots at work ----

class BoundTest : public ::testing::Test {
 protected:
  zt::TracedResult Bound(const std::function<void(IpcSslApi*)>& body) { return st::Bound(install_, body); }
  st::Install install_;
};

// OpenSSL 1.0's numbers of the identity texts reach the right texts of
// OpenSSL 3, whose numbers differ.
TEST_F(BoundTest, TheIdentityTextsByTheOldNumbers) {
  Bound([](IpcSslApi* api) {
    struct {
      int type;
      const char* prefix;
    } cases[] = {{0, "OpenSSL 3"},    {2, "compiler: "},    {3, "built on: "},   {4, "platform: "},
                 {5, "OPENSSLDIR: "}, {1, "not available"}, {9, "not available"}};
    for (const auto& c : cases) {
      std::string text = api->SSLeay_version(c.type);
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.type << ": " << text;
    }
  });
}

// AES in counter mode over the block function (NIST SP 800-38A, F.5.1).
TEST_F(BoundTest, AesCounterModeOverTheBlockFunction) {
  Bound([](IpcSslApi* api) {
    std::string key = Bytes("2b7e151628aed2a6abf7158809cf4f3c");
    std::string plain = Bytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    alignas(16) unsigned char schedule[512];  // larger than AES_KEY
    aes_key_st* k = reinterpret_cast<aes_key_st*>(schedule);
    ASSERT_EQ(api->AES_set_encrypt_key(reinterpret_cast<const unsigned char*>(key.data()), 128, k), 0);
    std::string counter = Bytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    unsigned char ivec[16], ecount[16] = {};
    memcpy(ivec, counter.data(), 16);
    unsigned int num = 0;
    unsigned char out[32];
    // In two calls of 20 and 12 bytes: the position inside a block carries over.
    api->AES_ctr128_encrypt(reinterpret_cast<const unsigned char*>(plain.data()), out, 20, k, ivec, ecount, &num);
    EXPECT_EQ(num, 4u);
    api->AES_ctr128_encrypt(reinterpret_cast<const unsigned char*>(plain.data()) + 20, out + 20, 12, k, ivec, ecount,
                            &num);
    EXPECT_EQ(Hex(out, 32), "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
  });
}

// HMAC and cipher contexts from the added _new slots, reset by init and
// cleanup; the DES envelope needs the legacy provider.
TEST_F(BoundTest, ContextsResetByInitAndCleanupAndAnEnvelopeRoundTrip) {
  Bound([](IpcSslApi* api) {
    hmac_ctx_st* h = api->HMAC_CTX_new();
    ASSERT_NE(h, nullptr);
    api->HMAC_CTX_init(h);
    const char* text = "The quick brown fox jumps over the lazy dog";
    unsigned char mac[64];
    unsigned int macLen = 0;
    for (int round = 0; round < 2; round++) {  // the second round after a cleanup
      ASSERT_EQ(api->HMAC_Init_ex(h, "key", 3, api->EVP_md5(), nullptr), 1);
      ASSERT_EQ(api->HMAC_Update(h, reinterpret_cast<const unsigned char*>(text), strlen(text)), 1);
      ASSERT_EQ(api->HMAC_Final(h, mac, &macLen), 1);
      EXPECT_EQ(Hex(mac, macLen), "80070713463e7749b90c2dc24911e275");
      api->HMAC_CTX_cleanup(h);
    }
    api->HMAC_CTX_free(h);

    rsa_st* rsa = api->RSA_generate_key(1024, 65537, nullptr, nullptr);
    ASSERT_NE(rsa, nullptr);
    evp_pkey_st* key = api->EVP_PKEY_new();
    ASSERT_EQ(api->EVP_PKEY_assign(key, 6 /* EVP_PKEY_RSA */, rsa), 1);
    EXPECT_EQ(api->EVP_PKEY_size(key), 128);
    evp_cipher_ctx_st* c = api->EVP_CIPHER_CTX_new();
    api->EVP_CIPHER_CTX_init(c);
    unsigned char ekBuf[256];
    unsigned char* ek = ekBuf;
    int ekLen = 0;
    unsigned char iv[16] = {};
    ASSERT_EQ(api->EVP_SealInit(c, api->EVP_des_cbc(), &ek, &ekLen, iv, &key, 1), 1);
    EXPECT_EQ(api->EVP_CIPHER_CTX_block_size(c), 8);
    unsigned char sealed[64];
    int n1 = 0, n2 = 0;
    ASSERT_EQ(api->EVP_EncryptUpdate(c, sealed, &n1, reinterpret_cast<const unsigned char*>("thirteen byte"), 13), 1);
    ASSERT_EQ(api->EVP_SealFinal(c, sealed + n1, &n2), 1);
    EXPECT_EQ(n1 + n2, 16);
    EXPECT_EQ(api->EVP_CIPHER_CTX_cleanup(c), 1);
    api->EVP_CIPHER_CTX_init(c);
    ASSERT_EQ(api->EVP_OpenInit(c, api->EVP_des_cbc(), ek, ekLen, iv, key), 1);
    unsigned char opened[64];
    int m1 = 0, m2 = 0;
    ASSERT_EQ(api->EVP_DecryptUpdate(c, opened, &m1, sealed, n1 + n2), 1);
    ASSERT_EQ(api->EVP_OpenFinal(c, opened + m1, &m2), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), (size_t)(m1 + m2)), "thirteen byte");
    api->EVP_CIPHER_CTX_cleanup(c);
    api->EVP_CIPHER_CTX_free(c);
    api->EVP_PKEY_free(key);
  });
}

// OpenSSL 3 ignores options given through SSL_CTX_ctrl; the added slot sets
// them.  Modes still go through SSL_ctrl.
TEST_F(BoundTest, OptionsThroughTheirOwnSlotAndModesThroughCtrl) {
  Bound([](IpcSslApi* api) {
    ssl_ctx_st* ctx = api->SSL_CTX_new(api->SSLv23_client_method());
    ASSERT_NE(ctx, nullptr);
    const uint64_t noTls1 = 0x04000000;
    api->SSL_CTX_ctrl(ctx, IPC_SSL_CTRL_OPTIONS, (long)noTls1, nullptr);
    EXPECT_EQ(api->SSL_CTX_set_options(ctx, 0) & noTls1, 0u);
    EXPECT_EQ(api->SSL_CTX_set_options(ctx, noTls1) & noTls1, noTls1);
    EXPECT_EQ(api->SSL_CTX_set_options(ctx, 0) & noTls1, noTls1);
    ssl_st* ssl = api->SSL_new(ctx);
    const long autoRetry = 4;
    EXPECT_EQ(api->SSL_ctrl(ssl, IPC_SSL_CTRL_MODE, autoRetry, nullptr) & autoRetry, autoRetry);
    EXPECT_EQ(api->SSL_get_peer_certificate(ssl), nullptr);
    api->SSL_free(ssl);
    api->SSL_CTX_free(ctx);
    EXPECT_NE(api->SSLv23_server_method(), nullptr);
  });
}

TEST_F(BoundTest, TheRsaKeyTest) {
  Bound([](IpcSslApi*) { EXPECT_EQ(SconfigTestRsaKeyGen(), 1); });
  auto r = ipt::Traced([] { EXPECT_EQ(SconfigTestRsaKeyGen(), 0); });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("RSA_generate_key: err: "), std::string::npos) << r.trace;
  EXPECT_EQ(SconfigCertVerifyDepth(), 9);
}

// ---- a handle's TLS objects and the accessors ----

TEST_F(BoundTest, ReleasingAHandlesTlsObjects) {
  auto r = Bound([](IpcSslApi* api) {
    int peer = -1;
    IpcEntry* e = ipt::TcpPairEntry(&peer);
    ASSERT_NE(e, nullptr);
    e->tlsPending = 1;
    EXPECT_EQ(IpcEntryReleaseSSL(e), 0);  // plain: only the flag
    EXPECT_EQ(e->tlsPending, 0);
    EXPECT_EQ(IpcEntryReleaseSSL(nullptr), -1);

    e->sslCtx = api->SSL_CTX_new(api->SSLv23_server_method());
    e->ssl = api->SSL_new(e->sslCtx);
    e->tlsPending = 1;
    ssl_st* ssl = nullptr;
    ssl_ctx_st* ctx = nullptr;
    EXPECT_EQ(IpcGetSSLContext(e->handle, &ssl, &ctx), 0);
    EXPECT_EQ(ssl, e->ssl);
    EXPECT_EQ(ctx, e->sslCtx);
    EXPECT_EQ(IpcEntryReleaseSSL(e), 0);
    EXPECT_EQ(e->ssl, nullptr);
    EXPECT_EQ(e->sslCtx, nullptr);
    EXPECT_EQ(e->tlsPending, 0);
    EXPECT_EQ(IpcGetSSLContext(e->handle, &ssl, &ctx), 0);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(ctx, nullptr);

    // Closing a handle and releasing an entry free them too (the leak check
    // of the build sees it otherwise).
    e->sslCtx = api->SSL_CTX_new(api->SSLv23_server_method());
    e->ssl = api->SSL_new(e->sslCtx);
    EXPECT_EQ(IpcCloseConnection(e->handle), 0);
    close(peer);
    IpcEntry* kept = IpcEntryCreate(IpcPeekInstance());
    kept->sslCtx = api->SSL_CTX_new(api->SSLv23_client_method());
    kept->ssl = api->SSL_new(kept->sslCtx);
    EXPECT_EQ(IpcEntryRelease(kept), 0);
  });
  // The release, the close and the release of the entry made again as 1.
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcEntryReleaseSSL] handle:1, ssl:"), 3) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcEntryReleaseSSL] handle:1, sslCtx:"), 3) << r.trace;
}

TEST(SecAccessors, UnknownHandlesAndNoInstance) {
  auto r = ipt::Traced([] {
    ssl_st* ssl = reinterpret_cast<ssl_st*>(1);
    EXPECT_EQ(IpcGetSSLConfig(), nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
    EXPECT_STREQ(ErhGetFunction(), "IpcGetSSLConfig");
    ErhClear(st::kTestSource, __LINE__);
    ASSERT_EQ(IpcInit(0), 0);
    EXPECT_EQ(IpcGetSSLConfig(), &IpcPeekInstance()->sconfig);
    EXPECT_EQ(IpcGetSSLContext(5, &ssl, nullptr), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
    EXPECT_STREQ(ErhGetFunction(), "IpcGetSSLContext");
    EXPECT_EQ(ssl, reinterpret_cast<ssl_st*>(1));
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(SecAccessors, TheTableWithoutSettingsIsAFatalAssertion) {
  auto r = ipt::Traced([] {
    if (cmnGlobal != nullptr) cmnGlobal->ipcGlobal = nullptr;
    IpcGetSslApi();
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  EXPECT_NE(r.trace.find("IpcGetSslApi"), std::string::npos) << r.trace;
}

}  // namespace
