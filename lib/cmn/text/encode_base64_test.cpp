// Base64 and the 6-bit encoding.
#include "cmn/text/encode_base64.h"

#include <gtest/gtest.h>

#include <string>

#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"

namespace {

// Checks both encodings against fixed texts, by round trips and, for base64, with input that must
// be refused. Encoded and decoded results are heap texts, so the tests release them with safe_free
// and give kSrc as the source name. Failure tests clear the error state before decoding, so that
// the 1009 they read belongs to that call. Trace output is checked in a child run, whose captured
// error text is searched for the expected line.
const char* kSrc = "encode_base64_test";

// Copies the heap result into a string and frees it, so that callers can compare in one
// expression. A NULL result shows up as "(null)". The length is passed explicitly, so zero bytes
// inside `data` are encoded too.
std::string Encode(const std::string& data, int flags = 0) {
  char* text = CmnBase64Encode(data.data(), data.size(), flags);
  std::string out = text != nullptr ? text : "(null)";
  safe_free(text, kSrc, __LINE__);
  return out;
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Encode("f"), "Zg==");
  EXPECT_EQ(Encode("fo"), "Zm8=");
  EXPECT_EQ(Encode("foo"), "Zm9v");
  EXPECT_EQ(Encode("foobar"), "Zm9vYmFy");
  // The explicit length 3 keeps the zero byte in the middle. The bits of FF 00 FE split into 63,
  // 48, 3 and 62, which are '/', 'w', 'D' and '+'.
  EXPECT_EQ(Encode(std::string("\xff\x00\xfe", 3)), "/wD+");
}

TEST(Base64, NoDataOrLengthGivesNothing) {
  EXPECT_EQ(CmnBase64Encode(nullptr, 3, 0), nullptr);
  EXPECT_EQ(CmnBase64Encode("abc", 0, 0), nullptr);
  char* text = CmnBase64Encode("foo", 0, 1);  // flag 1: length from strlen
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Zm9v");
  safe_free(text, kSrc, __LINE__);
}

TEST(Base64, LineBreaksEvery76Characters) {
  std::string data(57, 'a');  // exactly 76 characters
  std::string one = Encode(data, 4);
  // 57 bytes make 19 groups of 4 characters. The break is written as soon as the 76th character is
  // out, even when nothing follows, hence 78.
  EXPECT_EQ(one.size(), 78u);
  EXPECT_EQ(one.substr(76), "\r\n");
  // 100 bytes give 136 characters: one full line and a rest of 60, which gets no break of its own.
  std::string two = Encode(std::string(100, 'b'), 4);
  EXPECT_EQ(two.substr(76, 2), "\r\n");
  EXPECT_EQ(two.find("\r\n", 78), std::string::npos);
}

TEST(Base64, DecodesAndCounts) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {{"Zm9v", "foo"}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"", ""}, {"/wD+", std::string("\xff\x00\xfe", 3)}};
  for (const auto& c : cases) {
    // The preset 99 shows that the count is really stored, also for the empty text, where it must
    // become 0.
    size_t len = 99;
    char* out = base64decode(c.text, &len);
    ASSERT_NE(out, nullptr) << c.text;
    EXPECT_EQ(std::string(out, len), c.bytes) << c.text;
    EXPECT_EQ(out[len], '\0');
    safe_free(out, kSrc, __LINE__);
  }
}

TEST(Base64, BadInputMarks1009) {
  // A CR is skipped only with its LF; nothing may follow a group that ends in
  // padding, one "=" or two.
  for (const char* bad :
       {"Zm9", "Zm9v=", "Zg=A", "Z!9v", "Zm!v", "Zg==Zg==", "Zm8=Zm8=", "Zm9v\r\n", "Zm\r9v", "Zm9v\rxZm9v"}) {
    ErhClear(kSrc, __LINE__);
    size_t len = 77;
    EXPECT_EQ(base64decode(bad, &len), nullptr) << bad;
    // The count is stored only on success, so the preset 77 has to survive a refused text.
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(ErhGetError(), 1009) << bad;
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "base64decode");
  }
  ErhClear(kSrc, __LINE__);
}

// Characters left over behind the last group are traced with what remains;
// a bad character inside a group is reported by the mark alone.
TEST(Base64, OnlyLeftOverCharactersAreTraced) {
  struct Case {
    const char* text;
    const char* line;  // the level -2 line, or NULL for none
  } cases[] = {
      {"Zm9", "ncypher:3, nplain:0, cypher:Zm9"},
      {"Zm9v=", "ncypher:1, nplain:3, cypher:="},
      {"Zg==Zg==", "ncypher:4, nplain:1, cypher:Zg=="},
      {"Z!9v", nullptr},
      {"Zm!v", nullptr},
      {"Zg=A", nullptr},
      {"Zm9vZ!9v", nullptr},
  };
  for (const auto& c : cases) {
    auto r = zt::RunTraced([&] {
      ErhClear(kSrc, __LINE__);
      EXPECT_EQ(base64decode(c.text, nullptr), nullptr);
      EXPECT_EQ(ErhGetError(), 1009);
      // A failed expectation inside the child run is passed on through the exit code, which is
      // checked below.
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exitCode, 0) << c.text;
    std::string unexpected = zt::Unexpected(r);
    if (c.line != nullptr) {
      EXPECT_NE(unexpected.find(c.line), std::string::npos) << c.text << "\n" << unexpected;
    } else {
      EXPECT_EQ(unexpected.find("ncypher:"), std::string::npos) << c.text << "\n" << unexpected;
    }
  }
}

TEST(Base64, LineBrokenTextRoundTrips) {
  std::string data;
  // Steps of 7 modulo 256 reach every byte value within 256 steps, so the 300 bytes include zero
  // and values above 127.
  for (int i = 0; i < 300; i++) data += static_cast<char>(i * 7);
  char* text = CmnBase64Encode(data.data(), data.size(), 4);
  ASSERT_NE(text, nullptr);
  std::string t = text;
  safe_free(text, kSrc, __LINE__);
  ASSERT_NE(t.find("\r\n"), std::string::npos);
  // Five full lines take 380 characters and leave 20. The length matters: the decoder takes a CR
  // LF only in front of a group and would refuse one at the end.
  ASSERT_NE(t.substr(t.size() - 2), "\r\n");  // 400 characters: no trailing break
  size_t len = 0;
  char* out = base64decode(t.c_str(), &len);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, len), data);
  safe_free(out, kSrc, __LINE__);
}

TEST(SixBit, RoundTripsPrintably) {
  // Lengths 0 to 3 cover the empty text, both short groups and a full one. For "a" the four
  // characters decode to 'a' and two zero bytes, which the comparison as C text does not see.
  for (const char* text : {"", "a", "ab", "abc", "Hello, world!\x7f\x80\xff"}) {
    char* enc = nullptr;
    ASSERT_EQ(StrSixBitEncode(text, &enc), 0);
    ASSERT_NE(enc, nullptr);
    for (const char* p = enc; *p; p++) {
      // Six-bit values 0 to 63 are shifted up by 32, which gives the range from space (32) to '_'
      // (95).
      EXPECT_GE(*p, ' ');
      EXPECT_LE(*p, '_');
    }
    char* dec = nullptr;
    ASSERT_EQ(StrSixBitDecode(enc, &dec), 0);
    EXPECT_STREQ(dec, text);
    safe_free(enc, kSrc, __LINE__);
    safe_free(dec, kSrc, __LINE__);
  }
  char* enc = nullptr;
  StrSixBitEncode("abc", &enc);
  EXPECT_EQ(std::string(enc).size(), 4u);
  safe_free(enc, kSrc, __LINE__);
}

}  // namespace
