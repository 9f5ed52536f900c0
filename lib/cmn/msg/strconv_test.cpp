// Widening, narrowing, byte order, iconv and the nested-message escapes.
#include "cmn/msg/strconv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"

namespace {

// Exercises the conversions on small literals, with exact byte or unit values as expectations.
// Most cases go there and back: widen and narrow, to UTF-8 and from it, escape and unescape. NULL
// arguments and the measuring mode with a count of 0 are checked beside the normal path. The
// string serves as the source name passed to safe_free.
const char* kSrc = "strconv_test";

TEST(Width, WidenSignExtendsAndNarrowRestores) {
  const char text[] = "A\x80\xff";
  uint16_t wide[8];
  // The limit of 10 exceeds the three bytes, so the NUL ends the copy here; the "abcdef" case
  // below is ended by its limit of 2 instead.
  EXPECT_EQ(StrToWStr(wide, text, 10), 3);
  EXPECT_EQ(wide[0], 0x0041);
  EXPECT_EQ(wide[1], 0xFF80);
  EXPECT_EQ(wide[2], 0xFFFF);
  EXPECT_EQ(wide[3], 0);
  char back[8];
  EXPECT_EQ(WStrToStr(back, wide, 10), 3);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(WStrToStr(nullptr, wide, 0), 3);
  EXPECT_EQ(StrToWStr(nullptr, "abcd", 0), 4);
  // NULL is read as an empty text, yet the NUL unit must still be written, which the next check
  // confirms.
  EXPECT_EQ(StrToWStr(wide, nullptr, 5), 0);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(WStrToStr(back, (const uint16_t*)u"abcdef", 2), 2);
  EXPECT_STREQ(back, "ab");
}

TEST(Width, DupsAndLengths) {
  uint16_t* w = StrToWStrDup("xyz");
  EXPECT_EQ(WStrLen(w), 3);
  char* n = WStrToStrDup(w);
  EXPECT_STREQ(n, "xyz");
  safe_free(w, kSrc, __LINE__);
  safe_free(n, kSrc, __LINE__);
  EXPECT_EQ(StrToWStrDupNull(nullptr), nullptr);
  uint16_t* e = StrToWStrDup(nullptr);
  EXPECT_EQ(WStrLen(e), 0);
  safe_free(e, kSrc, __LINE__);
  EXPECT_EQ(WStrToStrDup(nullptr), nullptr);
  EXPECT_EQ(StrLenInt(nullptr), 0);
  EXPECT_EQ(StrLenInt("four"), 4);
  EXPECT_EQ(WStrLen(nullptr), 0);
}

TEST(Width, SwapAndWidenWithBom) {
  uint16_t units[] = {0x1234, 0x00FF};
  EXPECT_EQ(WStrSwapN(units, 2), 1);
  EXPECT_EQ(units[0], 0x3412);
  EXPECT_EQ(units[1], 0xFF00);
  EXPECT_EQ(WStrSwapN(nullptr, 2), -1);
  // The NUL at index 1 separates two strings; those at indexes 3 and 4 together end the list.
  uint16_t list[] = {0x0100, 0, 0x0200, 0, 0, 0x0300};
  EXPECT_EQ(WStrSwapList(list), 1);
  EXPECT_EQ(list[0], 0x0001);
  EXPECT_EQ(list[2], 0x0002);
  EXPECT_EQ(list[5], 0x0300);  // behind the list: untouched

  // The second closing NUL is the literal's own; the octal escape stops before 'c', which is no
  // octal digit.
  char buf[32] = "ab\0c\0";  // the list "ab", "c", ended by two NULs
  EXPECT_EQ(WStrWidenWithBom(buf), 1);
  const unsigned char expected[] = {0xFF, 0xFE, 'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(buf, expected, sizeof expected), 0);
  EXPECT_EQ(WStrWidenWithBom(nullptr), -1);
}

TEST(Words, NextWord) {
  char word[256];
  const char* rest = StrNextWord("alpha beta", word);
  EXPECT_STREQ(word, "alpha");
  EXPECT_STREQ(rest, "beta");
  rest = StrNextWord(rest, word);
  EXPECT_STREQ(word, "beta");
  EXPECT_STREQ(rest, "");
  // 300 characters exceed the word buffer: 255 are stored, while the returned position lies behind
  // all 300.
  std::string longWord(300, 'w');
  rest = StrNextWord(longWord.c_str(), word);
  EXPECT_EQ(strlen(word), 255u);
  EXPECT_STREQ(rest, "");
  EXPECT_STREQ(StrNextWord("x  y", nullptr), " y");
}

TEST(Iconv, ConvertsBothWays) {
  // The single byte 0xE9 becomes the two bytes 0xC3 0xA9, so four bytes grow to five.
  char* utf8 = StrConvToUtf8("caf\xe9", "ISO-8859-1");
  ASSERT_NE(utf8, nullptr);
  EXPECT_STREQ(utf8, "caf\xc3\xa9");
  char* latin = StrConvFromUtf8(utf8, "ISO-8859-1");
  ASSERT_NE(latin, nullptr);
  EXPECT_STREQ(latin, "caf\xe9");
  // These results come from calloc, hence free and not safe_free.
  free(utf8);
  free(latin);
  EXPECT_EQ(StrConvToUtf8(nullptr, "ISO-8859-1"), nullptr);
  EXPECT_EQ(StrConvToUtf8("x", "NO-SUCH-CHARSET"), nullptr);
  EXPECT_EQ(StrConvToUtf8("caf\xe9", "UTF-8"), nullptr);        // invalid input
  EXPECT_EQ(StrConvFromUtf8("\xe2\x82\xac", "ASCII"), nullptr);  // not representable
}

TEST(Iconv, CharsetUsable) {
  EXPECT_EQ(StrCharsetUsable("UTF-8"), 1);
  EXPECT_EQ(StrCharsetUsable("ISO-8859-15"), 1);
  EXPECT_EQ(StrCharsetUsable("NO-SUCH-CHARSET"), 0);
  EXPECT_EQ(StrCharsetUsable(nullptr), 0);
}

TEST(Nested, EscapeAllThenUnescapeRestoresTheFields) {
  // The fields take 3 + 3 + 4 bytes and the final NUL one more, so size is 11.
  char text[] = "15\0 a\0 bc\0";  // with the array's own NUL: the final NUL
  const int size = sizeof text;
  std::string original(text, size);
  ASSERT_EQ(StrMsgSize(text), size);
  StrMsgEscapeAll(text);
  EXPECT_EQ(strlen(text), static_cast<size_t>(size - 1));
  // The explicit size makes the strings compare all 11 bytes, including embedded NULs;
  // EXPECT_STREQ would stop at the first one.
  EXPECT_EQ(std::string(text, size), std::string("15\x03 a\x03 bc\x03\0", size));
  EXPECT_EQ(StrUnescapeFieldEnds(text), size - 1);
  EXPECT_EQ(std::string(text, size), original);
  EXPECT_EQ(StrUnescapeFieldEnds(nullptr), 0);
}

TEST(Nested, EscapeNestedKeepsTheFinalTwoNuls) {
  char text[] = "15\0 a\0 bc\0";
  const int size = sizeof text;
  std::string original(text, size);
  StrMsgEscapeNested(text);
  EXPECT_EQ(std::string(text, size), std::string("15\x03 a\x03 bc\0\0", size));
  // With the last two NULs kept, the escaped text measures the same, which is what lets the
  // unescape cover the same range.
  EXPECT_EQ(StrMsgSize(text), size);
  StrMsgUnescapeNested(text);
  EXPECT_EQ(std::string(text, size), original);
}

}  // namespace
