// Envelopes for an RSA key made by the test, refused envelopes, random
// bytes with the TLS library's generator failing (the kernel's then, and no
// process when that fails too) and the scrubbing free.
#include "ipc/secenvelope.h"

#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"
#include "ipc/tlstest.h"
#include "testcerts.h"

namespace {

static const char kSrc[] = "secenvelope_test";

class SecEnvelope : public ::testing::Test {
 protected:
  st::Install install_;
};

TEST_F(SecEnvelope, RoundTripsAndSizes) {
  st::Bound(install_, [&](IpcSslApi* api) {
    evp_pkey_st* key = tc::MakeRsaKey(2048);
    int k = api->EVP_PKEY_size(key);
    ASSERT_EQ(k, 256);
    struct {
      int length;
      int envelope;  // K + D + 20
    } cases[] = {{13, 256 + 16 + 20}, {0, 256 + 28}, {8, 256 + 16 + 20}, {7, 256 + 8 + 20}, {1000, 256 + 1008 + 20}};
    for (const auto& c : cases) {
      std::vector<unsigned char> plain((size_t)c.length);
      for (int i = 0; i < c.length; i++) plain[(size_t)i] = (unsigned char)(i * 7 + 1);
      int envLength = -1;
      unsigned char* env = IpcEncryptBuffer(plain.data(), c.length, key, &envLength);
      ASSERT_NE(env, nullptr) << c.length;
      EXPECT_EQ(envLength, c.envelope) << c.length;
      EXPECT_EQ(env[0], 0);
      EXPECT_EQ(env[1], 0);
      EXPECT_EQ(env[2], 1);
      EXPECT_EQ(env[3], 0) << "K = 256, big-endian";
      EXPECT_EQ(std::string(reinterpret_cast<char*>(env) + 4 + k + 8, 8), std::string(8, '\0')) << "IV field tail";
      int outLength = -1;
      unsigned char* out = IpcDecryptBuffer(env, envLength, key, &outLength);
      ASSERT_NE(out, nullptr) << c.length;
      EXPECT_EQ(outLength, c.length);
      if (c.length > 0) {
        EXPECT_EQ(memcmp(out, plain.data(), (size_t)c.length), 0);
      }
      safe_free(out, kSrc, __LINE__);
      safe_free(env, kSrc, __LINE__);
    }
    // A NULL data pointer is the empty buffer.
    int envLength = 0;
    unsigned char* env = IpcEncryptBuffer(nullptr, 0, key, &envLength);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(envLength, k + 28);
    safe_free(env, kSrc, __LINE__);
    EXPECT_EQ(IpcEncryptBuffer(nullptr, 5, key, &envLength), nullptr);
    EXPECT_EQ(IpcEncryptBuffer(reinterpret_cast<const unsigned char*>("x"), 1, nullptr, &envLength), nullptr);
    tc::FreeKey(key);
    EXPECT_TRUE(tt::NoLeaks());
  });
}

// Envelopes that do not fit the key or are too short are refused before any
// decryption; a damaged body does not open.  Nothing is returned for them.
TEST_F(SecEnvelope, RefusedEnvelopes) {
  auto r = st::Bound(install_, [&](IpcSslApi* api) {
    evp_pkey_st* key = tc::MakeRsaKey(2048);
    evp_pkey_st* other = tc::MakeRsaKey(1024);
    int k = api->EVP_PKEY_size(key);
    const unsigned char data[14] = "thirteen byte";
    int envLength = 0;
    unsigned char* env = IpcEncryptBuffer(data, 13, key, &envLength);
    ASSERT_NE(env, nullptr);
    std::string good(reinterpret_cast<char*>(env), (size_t)envLength);
    safe_free(env, kSrc, __LINE__);
    auto open = [&](const std::string& e, evp_pkey_st* with) {
      int outLength = -7;
      unsigned char* out =
          IpcDecryptBuffer(reinterpret_cast<const unsigned char*>(e.data()), (int)e.size(), with, &outLength);
      bool opened = out != nullptr;
      if (out != nullptr) safe_free(out, kSrc, __LINE__);
      if (!opened) {
        EXPECT_EQ(outLength, -7) << "the out length stays";
      }
      return opened;
    };
    EXPECT_TRUE(open(good, key));
    std::string wrongWord = good;
    wrongWord[3] = 1;  // 257
    EXPECT_FALSE(open(wrongWord, key));
    EXPECT_FALSE(open(good, other)) << "the key's size is not the first word";
    // The shortest an envelope may be: the key, the IV field and one block.
    EXPECT_FALSE(open(good.substr(0, (size_t)(4 + k + 16 + 7)), key)) << "shorter than one block";
    EXPECT_FALSE(open(good.substr(0, (size_t)(4 + k + 16)), key)) << "no data at all";
    EXPECT_FALSE(open(good.substr(0, 4), key));
    EXPECT_FALSE(open(good.substr(0, 3), key));
    EXPECT_FALSE(open(std::string(), key));
    EXPECT_FALSE(open(good.substr(0, good.size() - 1), key)) << "not whole blocks";
    std::string sealed = good;
    sealed[4 + 10] ^= 0x55;  // the sealed key
    EXPECT_FALSE(open(sealed, key));
    std::string big = good;
    big[0] = (char)0xff;  // K far beyond the envelope
    EXPECT_FALSE(open(big, key));
    tc::FreeKey(other);
    tc::FreeKey(key);
    EXPECT_TRUE(tt::NoLeaks()) << "refused envelopes free what they made";
  });
  EXPECT_NE(r.trace.find("[IpcDecryptBuffer] EVP_Open"), std::string::npos);
}

// The TLS library's generators failing (through the table), the kernel's
// bytes are taken.
TEST_F(SecEnvelope, RandomBytesFallBackToTheKernel) {
  auto r = st::Bound(install_, [&](IpcSslApi* api) {
    unsigned char a[64] = {};
    IpcRandomBytes(a, sizeof a);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(sizeof a, '\0'));

    static int strong = 0, pseudo = 0;
    api->RAND_bytes = [](unsigned char*, int) { return strong++, 0; };
    api->RAND_pseudo_bytes = [](unsigned char*, int) { return pseudo++, 0; };  // 3.x: failed, nothing filled
    zt::SysFaults faults;
    unsigned char b[600] = {};
    IpcRandomBytes(b, sizeof b);
    EXPECT_EQ(strong, 1);
    EXPECT_EQ(pseudo, 1);
    EXPECT_GE(faults.Calls(CmnSysId::getrandom), 1);
    EXPECT_NE(std::string(reinterpret_cast<char*>(b), sizeof b), std::string(sizeof b, '\0'));
    // Short and interrupted answers of the kernel are continued.
    faults.Short(CmnSysId::getrandom, 100).Interrupt(CmnSysId::getrandom, 1, 2);
    unsigned char c[300] = {};
    IpcRandomBytes(c, sizeof c);
    EXPECT_NE(std::string(reinterpret_cast<char*>(c + 200), 100), std::string(100, '\0')) << "the end filled too";
    IpcRandomBytes(nullptr, 10);
    IpcRandomBytes(c, 0);
  });
  EXPECT_NE(r.trace.find("[IpcRandomBytes] no random bytes from the TLS library, taking the kernel's"),
            std::string::npos);
}

// When the kernel fails as well there are no predictable bytes: the process
// ends with a fatal assertion.
TEST_F(SecEnvelope, NoRandomBytesAtAllEndsTheProcess) {
  auto r = ipt::Traced([&] {
    st::StartCmn(install_);
    ASSERT_EQ(IpcInitSecure(), 0);
    IpcSslApi* api = IpcGetSslApi();
    api->RAND_bytes = [](unsigned char*, int) { return 0; };
    api->RAND_pseudo_bytes = [](unsigned char*, int) { return -1; };
    zt::SysFaults faults;
    faults.Fail(CmnSysId::getrandom, EIO);
    unsigned char b[16];
    IpcRandomBytes(b, sizeof b);
    ADD_FAILURE() << "went on without random bytes";
  });
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.trace.find("[IpcRandomBytes] getrandom() failed, errno=5"), std::string::npos);
}

TEST_F(SecEnvelope, SecureFreeOverwritesThenFrees) {
  st::Bound(install_, [&](IpcSslApi* api) {
    static unsigned char* seen = nullptr;
    static int length = 0;
    auto* buffer = static_cast<unsigned char*>(safe_malloc(32, kSrc, __LINE__));
    memset(buffer, 'S', 32);
    api->RAND_bytes = [](unsigned char* b, int n) {
      seen = b;
      length = n;
      memset(b, 0, (size_t)n);
      return 1;
    };
    IpcSecureFree(buffer, 32);
    EXPECT_EQ(seen, buffer) << "overwritten before it was freed";
    EXPECT_EQ(length, 32);
    seen = nullptr;
    IpcSecureFree(nullptr, 32);
    auto* other = static_cast<unsigned char*>(safe_malloc(8, kSrc, __LINE__));
    IpcSecureFree(other, 0);  // nothing: still ours
    EXPECT_EQ(seen, nullptr);
    other[0] = 1;
    safe_free(other, kSrc, __LINE__);
  });
}

}  // namespace
