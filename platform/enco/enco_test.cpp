// The encoding library: its type, the DeInit handshake with its test
// switch, and an in-place transform that keeps the length and encodes every
// piece the same wherever it is cut.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dcdedae.h"

namespace {

// Keeps the test switch set for one scope. DeInit reads the environment at every call, so the
// unset in the destructor restores normal answers even when a failed assertion leaves the test
// early.
class EnvSwitch {
 public:
  explicit EnvSwitch(const char* value) { setenv("ZELT_TEST_ENCO_INIT", value, 1); }
  ~EnvSwitch() { unsetenv("ZELT_TEST_ENCO_INIT"); }
};

TEST(Enco, TypeIsOneThatTheRestoreDecodes) {
  char block[DC_PARAM_LEN] = DC_PARAM_TEXT;
  int type = DeInit(block);
  EXPECT_TRUE(type == 1 || (type >= 50 && type <= 200)) << type;
  EXPECT_NE(type, DAE_TYPE_AES256);
  EXPECT_EQ(type, ENCO_HANDSHAKE);
  EXPECT_STRNE(block, DC_PARAM_TEXT);
  EXPECT_EQ(DeInit(block), ENCO_AGREED);
  DeExit();
}

TEST(Enco, TestSwitchMakesEncodingUnavailableOrTheAnswerWrong) {
  char block[DC_PARAM_LEN] = DC_PARAM_TEXT;
  {
    EnvSwitch s("unavailable");
    EXPECT_EQ(DeInit(block), 0);
  }
  {
    EnvSwitch s("wrong");
    // The wrong value leaves the first call alone and spoils only the second, which returns
    // ENCO_AGREED + 1.
    EXPECT_EQ(DeInit(block), ENCO_HANDSHAKE);
    int answer = DeInit(block);
    EXPECT_NE(answer, ENCO_AGREED);
    EXPECT_NE(answer, 0);
  }
  DeExit();
  EXPECT_EQ(DeInit(block), ENCO_HANDSHAKE);
  // The DeInit above left a handshake pending in process-wide state; without this call the next
  // DeInit in the process would answer ENCO_AGREED.
  DeExit();
}

TEST(Enco, RoundTripInPiecesOfRandomSizes) {
  std::mt19937 rng(5);
  std::vector<unsigned char> data(1 << 20);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> whole = data;
  ASSERT_EQ(DeEncode(whole.data(), whole.size()), 1);
  EXPECT_EQ(whole.size(), data.size());
  size_t same = 0;
  for (size_t i = 0; i < data.size(); ++i) same += whole[i] == data[i];
  // XOR with a non-zero constant can leave no byte as it was: 0x00 becomes 0x5A, and 0x5A becomes
  // 0x00.
  EXPECT_EQ(same, 0u) << "every byte is changed";

  // Encoded in pieces cut anywhere, the result is the same.
  std::vector<unsigned char> pieces = data;
  for (size_t at = 0; at < pieces.size();) {
    // The size is 1 to 70000, never 0, so the loop always advances; the minimum trims the last
    // piece to what is left.
    size_t n = std::min<size_t>(pieces.size() - at, 1 + rng() % 70000);
    ASSERT_EQ(DeEncode(pieces.data() + at, n), 1);
    at += n;
  }
  EXPECT_TRUE(pieces == whole);

  // The generator runs on, so decoding cuts at other places than encoding did.
  for (size_t at = 0; at < pieces.size();) {
    size_t n = std::min<size_t>(pieces.size() - at, 1 + rng() % 70000);
    ASSERT_NE(DeDecode(pieces.data() + at, n), 0);
    at += n;
  }
  EXPECT_TRUE(pieces == data);
}

TEST(Enco, EmptyAndMissingData) {
  // The length is checked before the pointer, so NULL with length 0 succeeds.
  EXPECT_EQ(DeEncode(nullptr, 0), 1);
  EXPECT_NE(DeDecode(nullptr, 0), 0);
  EXPECT_EQ(DeEncode(nullptr, 4), 0);
  EXPECT_EQ(DeDecode(nullptr, 4), 0);
}

TEST(Enco, ExportsItsEntryPoints) {
  void* lib = dlopen(ENCO_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  // C linkage keeps these names unmangled, so dlsym can find them as written.
  for (const char* name : {"DeInit", "DeEncode", "DeDecode", "DeExit"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  dlclose(lib);
}

}  // namespace
