// Basic text comparisons, prefix tests and small in-place edits.
#include "cmn/text/strbase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn/core/safemem.h"

namespace {

// Checks the strbase functions by their results, with plain calls and no fixture, so no test
// depends on another. The prefix cases run from one table through the three case-handling entries,
// which keeps their shared NULL rule in one place. The in-place edits and the write through a
// suffix pointer use local arrays, since a literal must not be written to. The tag below goes with
// the line number to safe_free for the two heap copies.
const char kTag[] = "$Id: /src/lib/cmn/strbase_test.cpp#1 $";

TEST(StrBaseTest, ComparisonsReadNullAsEmpty) {
  EXPECT_EQ(StrCmpA(nullptr, ""), 0);
  EXPECT_EQ(StrCmpA(nullptr, nullptr), 0);
  EXPECT_LT(StrCmpA(nullptr, "a"), 0);
  EXPECT_GT(StrCmpA("a", nullptr), 0);
  EXPECT_EQ(StrICmpA("HostA", "hosta"), 0);
  EXPECT_EQ(StrICmpA(nullptr, ""), 0);
  EXPECT_EQ(StrNCmpA("abcX", "abcY", 3), 0);
  EXPECT_NE(StrNCmpA("abcX", "abcY", 4), 0);
  EXPECT_EQ(StrNICmpA("ABCx", "abcy", 3), 0);
  EXPECT_LT(StrNICmpA(nullptr, "a", 1), 0);
}

// One row of the prefix table: `exact` is expected from StrStartsWith, `ignoringCase` from both
// StrIStartsWith and StrIHasPrefix.
struct PrefixCase {
  const char* text;
  const char* prefix;
  int exact;
  int ignoringCase;
};

TEST(StrBaseTest, PrefixTestsFollowTheNullRule) {
  const PrefixCase cases[] = {
      {"abc", "ab", 1, 1},     {"abc", "abc", 1, 1},   {"ab", "abc", 0, 0},    {"abc", "AB", 0, 1},
      {"abc", "", 1, 1},       {"abc", nullptr, 0, 0}, {nullptr, "", 1, 1},    {nullptr, nullptr, 1, 1},
      {"", nullptr, 1, 1},     {nullptr, "a", 0, 0},   {"", "", 1, 1},         {"", "a", 0, 0},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a NULL pointer, so NULL rows are shown as "(null)" in
    // the failure message.
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.prefix ? c.prefix : "(null)"));
    EXPECT_EQ(StrStartsWith(c.text, c.prefix), c.exact);
    EXPECT_EQ(StrIStartsWith(c.text, c.prefix), c.ignoringCase);
    EXPECT_EQ(StrIHasPrefix(c.text, c.prefix), c.ignoringCase);
  }
}

TEST(StrBaseTest, WidePrefixTests) {
  const uint16_t text[] = {'a', 'b', 0x00E9, 0};
  const uint16_t ab[] = {'a', 'b', 0};
  const uint16_t abe[] = {'a', 'b', 0x00E9, 0};
  const uint16_t empty[] = {0};
  EXPECT_EQ(WStrStartsWith(text, ab), 1);
  EXPECT_EQ(WStrStartsWith(text, abe), 1);
  // The text is shorter than the prefix: its closing 0 is compared with 0x00E9, and that
  // difference ends the loop before it can pass the end.
  EXPECT_EQ(WStrStartsWith(ab, abe), 0);
  EXPECT_EQ(WStrStartsWith(nullptr, empty), 1);
  EXPECT_EQ(WStrStartsWith(text, nullptr), 0);

  EXPECT_EQ(StrStartsWithW("abc", ab), 1);
  EXPECT_EQ(StrStartsWithW("a", ab), 0);
  EXPECT_EQ(StrStartsWithW(nullptr, empty), 1);
  // A byte 0xE9 reads as a negative character and never equals the unit U+00E9.
  const uint16_t latin[] = {0x00E9, 0};
  EXPECT_EQ(StrStartsWithW("\xE9", latin), 0);
}

TEST(StrBaseTest, EndsWithPointsIntoTheText) {
  const char* text = "archive.tar.gz";
  EXPECT_EQ(StrEndsWith(text, ".gz"), text + 11);
  // An empty suffix matches at the terminator, here index 14, and not at the start.
  EXPECT_EQ(StrEndsWith(text, ""), text + 14);
  EXPECT_EQ(StrEndsWith(text, ".tar"), nullptr);
  // The suffix of four characters exceeds the text of three, so the length check answers before
  // any tail is computed.
  EXPECT_EQ(StrEndsWith(".gz", "x.gz"), nullptr);
  EXPECT_EQ(StrEndsWith(nullptr, ""), nullptr);
  char buf[] = "name.tmp";
  *StrEndsWith(buf, ".tmp") = '\0';
  EXPECT_STREQ(buf, "name");
}

TEST(StrBaseTest, BaseDupsAndNull) {
  EXPECT_EQ(StrBaseDup(nullptr), nullptr);
  char* a = StrBaseDup("xyz");
  char* b = StrBaseDupSafe(nullptr);
  EXPECT_STREQ(a, "xyz");
  EXPECT_STREQ(b, "");
  safe_free(a, kTag, __LINE__);
  safe_free(b, kTag, __LINE__);
}

TEST(StrBaseTest, ReplaceAndRemoveInPlace) {
  char path[] = "a\\b\\c";
  StrReplaceChar(path, '\\', '/');
  EXPECT_STREQ(path, "a/b/c");
  // Equal characters make the call return at once, so the text stays as it was.
  StrReplaceChar(path, '/', '/');
  StrReplaceChar(nullptr, 'a', 'b');
  EXPECT_STREQ(path, "a/b/c");

  // Leading, doubled and trailing marks make the write position fall behind the read position by
  // different amounts, and the NUL must move too.
  char text[] = "--a-b--c-";
  StrRemoveChar(text, '-');
  EXPECT_STREQ(text, "abc");
  StrRemoveChar(nullptr, '-');
}

}  // namespace
