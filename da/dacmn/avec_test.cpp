// Tests of the string vector: growth and its clearing of the flags, the
// bounds of AvecGet, freeing, and the word-file reader with its quoting,
// comments, escapes, word pieces and failures.
#include "dacmn/avec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "dacmn/dacmntest.h"

namespace {

// The loop runs on `count`, so a freed vector (count -1) gives an empty list. An item inside the
// count is never NULL, because AvecAdd refuses a NULL text, so each result can become a
// std::string.
std::vector<std::string> Items(const Avec& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; i++) out.push_back(AvecGet(&v, i));
  return out;
}

TEST(Avec, AddCopiesAndGetAnswersOnlyInsideTheCount) {
  Avec v;
  AvecInit(&v, 2);
  EXPECT_EQ(v.capacity, 2);
  EXPECT_EQ(v.count, 0);
  char text[] = "one";
  AvecAdd(&v, text);
  // Changing the caller's buffer after the add proves the copy: had the vector kept the pointer,
  // item 0 would now read "Xne".
  text[0] = 'X';
  AvecAdd(&v, "");
  EXPECT_EQ(Items(v), (std::vector<std::string>{"one", ""}));
  EXPECT_EQ(AvecGet(&v, -1), nullptr);
  EXPECT_EQ(AvecGet(&v, 2), nullptr);
  EXPECT_EQ(AvecGet(nullptr, 0), nullptr);
  AvecFree(&v);
  EXPECT_EQ(v.capacity, -1);
  EXPECT_EQ(v.count, -1);
  EXPECT_EQ(AvecGet(&v, 0), nullptr);
  // The first call left count at -1 and both array pointers NULL, so this one has nothing to walk
  // or free.
  AvecFree(&v);  // twice is harmless
}

TEST(Avec, GrowingBy50ClearsEveryFlag) {
  Avec v;
  AvecInit(&v, 3);
  // Three items fill capacity 3 exactly. AvecAdd tests for room before it stores, so the third add
  // does not grow the vector yet and the marks set here survive the loop.
  for (int i = 0; i < 3; i++) {
    AvecAdd(&v, std::to_string(i).c_str());
    v.flags[i] = 1;
  }
  EXPECT_EQ(v.capacity, 3);
  AvecAdd(&v, "3");  // full: grows
  EXPECT_EQ(v.capacity, 53);
  // Growing replaces the flag array with a zeroed one instead of copying it, so all 53 slots must
  // read 0, the unused ones included.
  for (int i = 0; i < v.capacity; i++) EXPECT_EQ(v.flags[i], 0) << i;
  v.flags[0] = 1;
  // Items 4 to 52 bring the count to 53, which is again exactly full. The next add is the 54th
  // item and grows the capacity to 103.
  for (int i = 4; i < 53; i++) AvecAdd(&v, std::to_string(i).c_str());
  EXPECT_EQ(v.capacity, 53);
  EXPECT_EQ(v.flags[0], 1);  // no growth, flags kept; a new item's flag is 0
  EXPECT_EQ(v.flags[52], 0);
  AvecAdd(&v, "53");
  EXPECT_EQ(v.capacity, 103);
  EXPECT_EQ(v.flags[0], 0);
  EXPECT_EQ(v.count, 54);
  EXPECT_STREQ(AvecGet(&v, 53), "53");
  AvecFree(&v);

  Avec empty;
  // Capacity 0 leaves both arrays NULL, so the first add has to allocate them itself.
  AvecInit(&empty, 0);
  AvecAdd(&empty, "a");
  EXPECT_EQ(empty.capacity, 50);
  AvecFree(&empty);
}

TEST(AvecDeathTest, MissingVectorOrTextIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Avec v;
  AvecInit(&v, 1);
  // The failing call runs in a child process, so `v` stays intact here and can still be freed at
  // the end.
  EXPECT_DEATH(AvecAdd(nullptr, "x"), "");
  EXPECT_DEATH(AvecAdd(&v, nullptr), "");
  Avec freed;
  AvecInit(&freed, 1);
  AvecFree(&freed);
  EXPECT_DEATH(AvecAdd(&freed, "x"), "");
  AvecFree(&v);
}

// `text` is a std::string so that a case can hold a NUL byte; such a case must pass its length.
struct ReadCase {
  const char* name;
  std::string text;
  std::vector<std::string> words;
};

TEST(AvecRead, WordsOfAFile) {
  // Quotes and backslashes are special only in a word that starts with a quote. In "quote ends at
  // line end" the newline closes the first word, so c" is a plain word that keeps its quote.
  const ReadCase cases[] = {
      {"blanks", "  a\tbb \n\r\v\fccc  ", {"a", "bb", "ccc"}},
      {"comment", "a # b c\n# whole line\nd#e f", {"a", "d#e", "f"}},
      {"quoted", "\"a b\" c \"d\"e", {"a b", "c", "d", "e"}},
      {"quote ends at line end", "\"a b\nc\"", {"a b", "c\""}},
      {"unterminated quote", "\"a b", {"a b"}},
      {"empty quotes", "\"\" x", {"x"}},
      {"escaped quote", "\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"escaped newline", "\"one\\\ntwo\" three", {"one\ntwo", "three"}},
      {"other escapes kept", "\"a\\tb\\\\\" c\\\"d", {"a\\tb\\\\", "c\\\"d"}},
      {"backslash at the end", "\"a\\", {"a\\"}},
      {"hash inside quotes", "\"a # b\"", {"a # b"}},
      {"nul ends a line", std::string("a\0b \"c\0d", 8), {"a", "b", "c", "d"}},
      {"empty file", "", {}},
  };
  zt::TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    zt::WriteFile(dir.file("words"), c.text);
    Avec v;
    AvecInit(&v, 0);
    EXPECT_EQ(AvecRead(&v, dir.file("words").c_str()), (int)c.words.size());
    EXPECT_EQ(Items(v), c.words);
    AvecFree(&v);
  }
}

TEST(AvecRead, LongWordsAreCutInto1022CharacterPiecesQuotedOrNot) {
  zt::TempDir dir;
  // A word of exactly 1022 is handed over when its last character arrives, and the end of the word
  // then adds no empty piece. 1023 gives 1022 + 1, and 2100 gives 1022 + 1022 + 56, so with "x"
  // the file adds 1 + 2 + 3 + 1 = 7 items.
  std::string a(1022, 'a'), b(1023, 'b'), q(2100, 'q');
  zt::WriteFile(dir.file("words"), a + " " + b + " \"" + q + "\" x");
  Avec v;
  AvecInit(&v, 1);
  // The result counts only what the read added: 7, while the vector ends with 8 items.
  AvecAdd(&v, "kept");
  EXPECT_EQ(AvecRead(&v, dir.file("words").c_str()), 7);
  EXPECT_EQ(Items(v), (std::vector<std::string>{"kept", a, std::string(1022, 'b'), "b", std::string(1022, 'q'),
                                                 std::string(1022, 'q'), std::string(56, 'q'), "x"}));
  AvecFree(&v);
}

TEST(AvecRead, AFileThatCannotBeReadIsAWarningAndIsCleared) {
  zt::TempDir dir;
  dt::CaptureReports(dir.file("nls"), {{80, 1200, "Cannot read %s: %s"}});
  Avec v;
  AvecInit(&v, 0);
  std::string missing = dir.file("missing");
  EXPECT_EQ(AvecRead(&v, missing.c_str()), -1);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(dt::Reports(),
            (std::vector<dt::Report>{{"Warning", "Cannot read " + missing + ": [2] No such file or directory"}}));
  EXPECT_EQ(ErhGetError(), 0);

  // A read that fails half-way keeps the words before it.
  dt::Reports().clear();
  std::string words = dir.file("words");
  zt::WriteFile(words, "a b");
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::read, EIO);
    EXPECT_EQ(AvecRead(&v, words.c_str()), -1);
  }
  EXPECT_EQ(dt::Reports(), (std::vector<dt::Report>{{"Warning", "Cannot read " + words + ": [5] Input/output error"}}));
  {
    zt::SysFaults faults;
    faults.Short(CmnSysId::read, 2);  // "a " arrives, then the failure
    faults.Fail(CmnSysId::read, EIO, 2);
    EXPECT_EQ(AvecRead(&v, words.c_str()), -1);
  }
  // The first failed read added nothing. In the second, the blank had already completed "a" before
  // the failure, so it stays although the call returned -1.
  EXPECT_EQ(Items(v), (std::vector<std::string>{"a"}));
  // Interrupted reads are resumed.
  {
    zt::SysFaults faults;
    faults.Interrupt(CmnSysId::read, 2);
    EXPECT_EQ(AvecRead(&v, words.c_str()), 2);
  }
  EXPECT_EQ(Items(v), (std::vector<std::string>{"a", "a", "b"}));
  AvecFree(&v);
}

TEST(AvecRead, NoDescriptorIsLeft) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("words"), "a");
  // Taken after the file is written, so that only descriptors opened by the reads below can make a
  // difference.
  auto before = zt::OpenFds();
  Avec v;
  AvecInit(&v, 0);
  AvecRead(&v, dir.file("words").c_str());
  {
    // A failed read is reported before the descriptor is closed, so this path has to reach the
    // close as well.
    zt::SysFaults faults;
    faults.Fail(CmnSysId::read, EIO);
    AvecRead(&v, dir.file("words").c_str());
  }
  EXPECT_EQ(zt::OpenFds(), before);
  AvecFree(&v);
}

}  // namespace
