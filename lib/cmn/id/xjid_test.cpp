// XJIDs: the three text forms, rotating scratch texts, normalising, hashing and comparing.
#include "cmn/id/xjid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn/container/hash.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Pins the text forms of one sample XJID and checks that reading, normalising, hashing and
// comparing agree with them. The sample's bytes run from 00 to FF in equal steps, so a swapped
// byte shows in the text, and its number needs more than 32 bits, so both halves count. The tests
// that read unreadable text do so inside RunTraced or RunInChild and pass their failures out as an
// exit code.
XJID Sample() {
  XJID x;
  for (int i = 0; i < 16; i++) x.id[i] = (uint8_t)(i * 0x11);
  x.number = 1234567890123ull;
  return x;
}

const char kCurrent[] = "00112233-4455-6677-8899-AABBCCDDEEFF/1234567890123";
// 1234567890123 is 287 * 4294967296 + 1912276171, and the low half is written first.
const char kCompat[] = "1912276171 287 00112233-4455-6677-8899-AABBCCDDEEFF";

TEST(XjidTest, WritesTheThreeForms) {
  XJID x = Sample();
  EXPECT_STREQ(StrFromXJID(&x), kCurrent);
  EXPECT_STREQ(StrFromXJIDCompat(&x), kCompat);
  EXPECT_STREQ(StrFromXJIDId(&x), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_STREQ(StrFromXJID(nullptr), "00000000-0000-0000-0000-000000000000/0");
}

TEST(XjidTest, ScratchTextsRotate) {
  XJID x = Sample();
  const char* first = StrFromXJID(&x);
  std::string kept = first;
  // Together with the first text these make 16, the last count at which that one must still be
  // intact.
  for (int i = 0; i < 15; i++) StrFromXJIDId(&x);
  EXPECT_EQ(std::string(first), kept);  // still valid after 15 further texts
}

TEST(XjidTest, ReadsEachFormWhole) {
  XJID sample = Sample();
  XJID zero = {};
  struct Case {
    const char* text;
    int rc;
    XJID expect;
  };
  XJID seven = {};
  seven.number = 7;  // with the context's database id, all zero here
  XJID big = sample;
  // A high half with all bits set shows that the reader widens it to 64 bits before shifting.
  big.number = 0xFFFFFFFFull << 32 | 5;
  const Case cases[] = {
      {kCurrent, 0, sample},
      {"00112233-4455-6677-8899-aabbccddeeff/1234567890123", 0, sample},
      {kCompat, 0, sample},
      {"5 4294967295 00112233-4455-6677-8899-AABBCCDDEEFF", 0, big},
      {"0", 0, zero},
      {"7", 0, seven},
      {" 7 ", 0, seven},
      {"00112233-4455-6677-8899-AABBCCDDEEFF/1234567890123 more", -1, zero},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", -1, zero},
      {"1912276171 287 00112233-4455-6677-8899-AABBCCDDEEFF x", -1, zero},
      {"7 x", -1, zero},
      {"junk", -1, zero},
      {"", -1, zero},
      {nullptr, -1, zero},
  };
  auto r = zt::RunTraced([&] {
    for (const Case& c : cases) {
      XJID x;
      // The fill proves that a failed read zeroes the record instead of leaving it as it was.
      memset(&x, 0x77, sizeof x);
      EXPECT_EQ(StrToXJID(&x, c.text), c.rc) << (c.text ? c.text : "NULL");
      EXPECT_EQ(XJIDCompare(&x, &c.expect), 0) << (c.text ? c.text : "NULL") << " read as " << StrFromXJID(&x);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("[StrToXJID] invalid string:junk\n"), std::string::npos) << r.trace;
  EXPECT_NE(zt::Unexpected(r).find("[StrToXJID] invalid string:7 x\n"), std::string::npos) << r.trace;
  EXPECT_EQ(zt::Unexpected(r).find("str: null"), std::string::npos);  // level 199: not in the always-on trace
}

TEST(XjidTest, NormaliseGivesTheCurrentForm) {
  EXPECT_STREQ(StrNormalizeXJID(kCompat), kCurrent);
  EXPECT_STREQ(StrNormalizeXJID("00112233-4455-6677-8899-aabbccddeeff/1234567890123"), kCurrent);
  auto r = zt::RunInChild([] {
    EXPECT_STREQ(StrNormalizeXJID("junk"), "00000000-0000-0000-0000-000000000000/0");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(XjidTest, HashIsTheStringHashOfTheCompatibleForm) {
  XJID a = Sample(), b = Sample();
  // The expected text is a fixed one, so a change to the compatible form, which would change the
  // hashes, fails here.
  EXPECT_EQ(XJIDHash(&a), hashfn_tstring(kCompat));
  EXPECT_EQ(XJIDHash(&a), XJIDHash(&b));
  // FF becomes FE, which alters only the last character of the hashed text.
  b.id[15] ^= 1;
  EXPECT_NE(XJIDHash(&a), XJIDHash(&b));
}

TEST(XjidTest, CompareNumbersThenUnsignedBytes) {
  XJID a = Sample(), b = Sample();
  EXPECT_EQ(XJIDCompare(&a, &b), 0);
  b.number = a.number + 1;
  b.id[0] = 0;  // the number decides first
  a.id[0] = 0xFF;
  EXPECT_EQ(XJIDCompare(&a, &b), -1);
  EXPECT_EQ(XJIDCompare(&b, &a), 1);
  // The copy makes the numbers equal again, so that the bytes decide.
  b = a;
  b.id[3] = 0x80;  // bytes compare unsigned
  a.id[3] = 0x7F;
  EXPECT_EQ(XJIDCompare(&a, &b), -1);
  b.number = 1ull << 63;  // numbers compare unsigned
  a.number = 1;
  EXPECT_EQ(XJIDCompare(&a, &b), -1);
  EXPECT_EQ(XJIDCompare(nullptr, &a), -1);
  EXPECT_EQ(XJIDCompare(&a, nullptr), 1);
  EXPECT_EQ(XJIDCompare(nullptr, nullptr), 0);
}

}  // namespace
