#include "enhincrdb/ixcathash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// Keys of 11, 12, 13, 24 and 25 bytes (the prefixes of kFourScore) sit just
// below, at and just above the 12-byte blocks, where the block loop hands the
// tail over.  Stored catalogues depend on each value.  The values come from a
// separate implementation of lookup3's hashlittle2 (its word-at-a-time path
// with masked tails), checked first against lookup3's self-test values above.
TEST(IxcatHashTest, KeyLengthsAroundTheTwelveByteBlocks) {
  struct Case {
    size_t length;
    uint64_t key;          // Generate64bitHashValue: both initial values 0xdeadbeef
    uint32_t zeroC, zeroB;  // hashlittle2 with both initial values 0
  } cases[] = {
      {11, 0x2112beab4b97d009ull, 0x17f84daf, 0xe7d4c1a5},
      {12, 0x5e49e59f0b1e6136ull, 0xccda323b, 0x1989c1e7},
      {13, 0xfe047e7c5c3f9f0aull, 0x114345a2, 0xfdd181f5},
      {24, 0x76e5c4c30b8fd561ull, 0x4eaa9b13, 0x36091d4d},
      {25, 0xd6772e3b49deb9e6ull, 0x2b885021, 0x4410ddb2},
  };
  for (const auto& t : cases) {
    // An exact-size heap copy: a read past the key is a sanitizer report.
    std::unique_ptr<char[]> key(new char[t.length]);
    memcpy(key.get(), kFourScore, t.length);
    EXPECT_EQ(Generate64bitHashValue(key.get(), t.length), t.key) << t.length;
    uint32_t c = 0, b = 0;
    IxHashLittle2(key.get(), t.length, &c, &b);
    EXPECT_EQ(c, t.zeroC) << t.length;
    EXPECT_EQ(b, t.zeroB) << t.length;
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
