#include "enhincrdb/ixcathash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char kFourScore[] = "Four score and seven years ago";

// Reference values of lookup3's own self-test.
TEST(IxcatHashTest, HashLittle2MatchesLookup3ReferenceValues) {
  struct Case {
    const char* text;
    uint32_t c, b, wantC, wantB;
  } cases[] = {
      {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
      {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
      {kFourScore, 0, 0, 0x17770551, 0xce7226e6},
      {kFourScore, 0, 1, 0xe3607cae, 0xbd371de4},
      {kFourScore, 1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const auto& t : cases) {
    uint32_t c = t.c, b = t.b;
    IxHashLittle2(t.text, strlen(t.text), &c, &b);
    EXPECT_EQ(c, t.wantC) << t.text << " " << t.c << " " << t.b;
    EXPECT_EQ(b, t.wantB) << t.text << " " << t.c << " " << t.b;
  }
}

TEST(IxcatHashTest, SixtyFourBitValueIsPrimaryPlusSecondaryShifted) {
  uint32_t c = 0xdeadbeef, b = 0xdeadbeef;
  IxHashLittle2(kFourScore, strlen(kFourScore), &c, &b);
  EXPECT_EQ(Generate64bitHashValue(kFourScore, strlen(kFourScore)), uint64_t(c) | (uint64_t(b) << 32));
}

TEST(IxcatHashTest, NoBytesHashToZero) {
  EXPECT_EQ(Generate64bitHashValue(nullptr, 5), 0u);
  EXPECT_EQ(Generate64bitHashValue("abc", 0), 0u);
}

// Every tail length (0 to 12 bytes after full blocks) and every alignment
// gives the same value for the same bytes.
TEST(IxcatHashTest, ValueDoesNotDependOnAlignment) {
  std::string text = "/var/opt/zelt/enhincrdb/some/longer/path/name";
  for (size_t len = 1; len <= text.size(); len++) {
    uint64_t want = Generate64bitHashValue(text.data(), len);
    for (size_t shift = 1; shift < 4; shift++) {
      std::string moved(shift, '#');
      moved += text;
      EXPECT_EQ(Generate64bitHashValue(moved.data() + shift, len), want) << len << " " << shift;
    }
  }
}

}  // namespace
