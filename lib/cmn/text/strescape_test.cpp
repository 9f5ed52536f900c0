// Escapes in names, URL encoding and hexadecimal text.
#include "cmn/text/strescape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/testing/cmntest.h"

namespace {

// Pins down the escapes and hexadecimal conversions by exact output, including what happens at the
// edges of the input and the buffer. Heap results pass through zt::Take and are compared as
// strings, while NULL results are compared directly. The buffer tests fill an array with a marker
// byte first, so a write beyond the stated size shows up. The scratch test holds one result while
// it asks for another, as a trace line with several values would.
TEST(EscapeTest, TailAndSeparators) {
  EXPECT_STREQ(StrTail("abcdef", 2), "ef");
  EXPECT_STREQ(StrTail("ab", 5), "ab");
  const char* s = "a+b/c";
  EXPECT_EQ(StrFindPathSep(s, 0), s + 1);
  EXPECT_EQ(StrFindPathSep(s, STR_SEP_NO_PLUS_AMP), s + 3);
  EXPECT_EQ(StrFindPathSep("a\\b", STR_SEP_SLASH_ONLY), nullptr);
  EXPECT_NE(StrFindPathSep("a\x01", 0), nullptr);
  EXPECT_EQ(StrFindPathSep("plain-name_1.txt", 0), nullptr);
  // Each separator becomes one underscore, with no merging: the nine characters between 'f' and
  // 'x', the tab included, give nine underscores.
  char name[] = "C:\\dir/f?*\"<>|+&\tx";
  EXPECT_STREQ(StrReplacePathSeparators(name, 0), "C__dir_f_________x");
  char name2[] = "a/b";
  EXPECT_STREQ(StrReplacePathSeparators(name2, '-'), "a-b");
  char sp[] = "a b\tc";
  EXPECT_STREQ(StrSpacesToUnderscores(sp), "a_b_c");
  char empty[] = "";
  EXPECT_EQ(StrSpacesToUnderscores(empty), nullptr);
}

TEST(EscapeTest, FileNameEscapesRoundTrip) {
  // Holds all ten characters the escape rewrites, and a space, which must pass unchanged.
  const char* raw = "a\"b%c*d/e:f<g>h?i\\j|k l";
  std::string esc = zt::Take(StrEscapeFileName(raw));
  EXPECT_EQ(esc, "a%22b%%c%2Ad%2Fe%3Af%3Cg%3Eh%3Fi%5Cj%7Ck l");
  EXPECT_EQ(zt::Take(StrUnescapeFileName(esc.c_str())), raw);
  // Digits of either case are read: 0x41 is 'A' and 0x4a is 'J'.
  EXPECT_EQ(zt::Take(StrUnescapeFileName("%41%4a%%")), "AJ%");
  EXPECT_EQ(zt::Take(StrUnescapeFileName("x%4")), "x%4");  // fewer than two characters: kept
  EXPECT_EQ(zt::Take(StrUnescapeFileName("x%")), "x%");
  EXPECT_EQ(StrUnescapeFileName("%zz"), nullptr);
  EXPECT_EQ(zt::Take(StrEscapeFileName(nullptr)), "");
}

// Encoding works byte by byte, so the two UTF-8 bytes of one letter give two escapes.
TEST(EscapeTest, UrlEncode) { EXPECT_EQ(zt::Take(StrUrlEncode("Az09-._~ /?\xC3\xA9")), "Az09-._~%20%2F%3F%C3%A9"); }

TEST(HexTest, BytesToHexNeverWritesPastTheBuffer) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
  char buf[16];
  EXPECT_EQ(StrBytesToHex(bytes, 4, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "0AFF007B");
  EXPECT_EQ(StrBytesToHex(bytes, 4, buf, 9), 0);  // exactly 2n + 1
  EXPECT_STREQ(buf, "0AFF007B");

  // An even size of 8 holds three bytes and the NUL, not four.
  char guarded[12];
  memset(guarded, '#', sizeof guarded);
  // (8 - 1) / 2 gives 3 bytes, so six digits and a NUL at index 6 are written and the marker at
  // index 8 survives.
  EXPECT_EQ(StrBytesToHex(bytes, 4, guarded, 8), -1);
  EXPECT_STREQ(guarded, "0AFF00");
  EXPECT_EQ(guarded[8], '#');
  memset(guarded, '#', sizeof guarded);
  // A size of 1 has room for the NUL alone.
  EXPECT_EQ(StrBytesToHex(bytes, 4, guarded, 1), -1);
  EXPECT_EQ(guarded[0], '\0');
  EXPECT_EQ(guarded[1], '#');
  EXPECT_EQ(StrBytesToHex(bytes, 0, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(StrBytesToHex(bytes, 1, guarded, 0), -1);
}

TEST(HexTest, HexToBytes) {
  unsigned char buf[4] = {};
  // A start value other than zero shows that the count is set by the call, on failure too.
  size_t count = 99;
  EXPECT_EQ(StrHexToBytes("0aFF", buf, 4, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(StrHexToBytes("0g", buf, 4, &count), -1);
  EXPECT_EQ(count, 0u);
  // The pair "ab" is stored before 'c' meets the NUL, so the count is 1 although the call fails.
  EXPECT_EQ(StrHexToBytes("abc", buf, 4, &count), -1);  // odd: fails on its last digit
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(StrHexToBytes("01020304", buf, 2, &count), 0);  // n bytes stored before the end
  EXPECT_EQ(count, 2u);
  // With no room the loop never starts, and a non-empty text then counts as success.
  EXPECT_EQ(StrHexToBytes("01", buf, 0, &count), 0);
  EXPECT_EQ(StrHexToBytes("", buf, 4, &count), -1);
  EXPECT_EQ(StrHexToBytes(nullptr, buf, 4, nullptr), -1);
}

TEST(HexTest, ScratchForms) {
  const unsigned char bytes[] = {0xDE, 0xAD};
  const char* hex = StrBytesToHexScratch(bytes, 2);
  EXPECT_STREQ(hex, "DEAD");
  size_t n = 0;
  const char* raw = StrHexToBytesScratch("beEF", &n);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ((unsigned char)raw[0], 0xBE);
  EXPECT_EQ((unsigned char)raw[1], 0xEF);
  EXPECT_EQ(raw[2], '\0');
  EXPECT_EQ(raw[3], '\0');
  EXPECT_STREQ(hex, "DEAD");  // still valid after another scratch result
  EXPECT_EQ(StrHexToBytesScratch("", &n), nullptr);
  EXPECT_EQ(StrHexToBytesScratch("abc", &n), nullptr);
  EXPECT_EQ(StrHexToBytesScratch("zz", &n), nullptr);
}

}  // namespace
