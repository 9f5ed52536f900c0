// Argument vectors: adding, inserting, finding, removing, growth, option files, buffers split into words.
#include "cmn/container/argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/app/argvfile.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/nlstest.h"
#include "testsupport.h"

namespace {

// Checks the vector operations directly, and the two word readers by comparing the resulting items
// with expected lists. Items turns a vector into a list and checks the terminator on the way, so
// the tests that use it also cover that invariant. File reading goes through the ArgvReadTest
// fixture and a temporary folder. The cases that install a message catalogue and a report hook run
// in child processes, which keeps those settings out of the other tests.
const char kTag[] = "$Id: /src/lib/cmn/argv_test.cpp#1 $";

std::vector<std::string> Items(const ArgvVector& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; i++) out.push_back(v.items[i]);
  // The count is tested first because a vector that has had no addition may have no array at all.
  EXPECT_TRUE(v.count == 0 || v.items[v.count] == nullptr);
  return out;
}

using Words = std::vector<std::string>;

TEST(ArgvTest, AddInsertFindRemove) {
  ArgvVector v;
  ArgvInit(&v, 0);
  ArgvAddCopy(&v, "a");
  ArgvAddCopy(&v, nullptr);
  EXPECT_EQ(ArgvAddList(&v, "b", "c", nullptr), 2);
  EXPECT_EQ(Items(v), (Words{"a", "", "b", "c"}));
  // ArgvInit with 0 allocates nothing, so the first addition takes the capacity from 0 to one full
  // step.
  EXPECT_EQ(v.capacity, 50);
  ArgvInsert(&v, "first", 0);
  ArgvInsert(&v, "last", v.count);  // at count: appends
  // This call and the next two must change nothing: an index past the count, a negative index and
  // a NULL text.
  ArgvInsert(&v, "beyond", v.count + 1);
  ArgvInsert(&v, "neg", -1);
  ArgvInsert(&v, nullptr, 0);
  EXPECT_EQ(Items(v), (Words{"first", "a", "", "b", "c", "last"}));
  EXPECT_STREQ(ArgvFind(&v, "b"), "b");
  EXPECT_STREQ(ArgvFind(&v, nullptr), "");
  EXPECT_EQ(ArgvFind(&v, "zz"), nullptr);
  // The pointer is saved before the removal, which drops it from the array without freeing it.
  char* taken = v.items[1];
  ArgvRemove(&v, 1);
  EXPECT_EQ(Items(v), (Words{"first", "", "b", "c", "last"}));
  safe_free(taken, kTag, __LINE__);  // the caller owns a removed item
  ArgvRemove(&v, 99);
  ArgvFree(&v);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.capacity, 0);
  ArgvFree(nullptr);
  EXPECT_EQ(ArgvAdd(nullptr, nullptr), nullptr);
}

TEST(ArgvTest, CapacityGrowsInStepsOfFifty) {
  ArgvVector v;
  ArgvInit(&v, 3);
  for (int i = 0; i < 120; i++) {
    ArgvAddCopy(&v, std::to_string(i).c_str());
    EXPECT_LT(v.count, v.capacity);
    EXPECT_EQ(v.items[v.count], nullptr);
  }
  // Growth happens at counts 2, 52 and 102, each time by 50: 3, 53, 103, 153.
  EXPECT_EQ(v.capacity, 153);
  ArgvReserve(&v, 100);
  // 120 items, 100 more and the terminator need 221 slots.
  EXPECT_GE(v.capacity, 221);
  EXPECT_STREQ(v.items[119], "119");
  ArgvFree(&v);
}

// Writes the given content to a file, reads it with ArgvRead and returns the words, so that each
// expectation below is a single line.
class ArgvReadTest : public ::testing::Test {
 protected:
  Words Read(const std::string& content) {
    zt::WriteFile(dir_.file("opts"), content);
    ArgvVector v;
    ArgvInit(&v, 10);
    ArgvRead(&v, dir_.file("opts").c_str());
    Words w = Items(v);
    ArgvFree(&v);
    return w;
  }
  zt::TempDir dir_;
};

// The file reader differs from ArgvReadFromBuffer in two ways seen here: an empty quoted word is
// dropped, and a bare line feed closes a quoted word. A backslash before a line feed keeps the
// line feed in the word, and a lone backslash at the end of the file is dropped.
TEST_F(ArgvReadTest, WordsQuotesAndComments) {
  EXPECT_EQ(Read("-opt \"two words\" # a comment\n"), (Words{"-opt", "two words"}));
  EXPECT_EQ(Read("\"say \\\"hi\\\"\" x"), (Words{"say \"hi\"", "x"}));
  EXPECT_EQ(Read("\"\" a \"\"\n"), (Words{"a"}));  // empty quoted words are dropped
  EXPECT_EQ(Read("a#b # c\n#whole line\nd"), (Words{"a#b", "d"}));
  EXPECT_EQ(Read("\"a\\nb\" \"c\\\\d\""), (Words{"a\\nb", "c\\\\d"}));
  EXPECT_EQ(Read("\"line\\\nfeed\""), (Words{"line\nfeed"}));
  EXPECT_EQ(Read("\"open\nnext"), (Words{"open", "next"}));  // a line feed ends a quoted word
  EXPECT_EQ(Read("\"ab\"cd"), (Words{"ab", "cd"}));
  EXPECT_EQ(Read("\"end\\"), (Words{"end"}));
  EXPECT_EQ(Read(""), Words{});
}

// Words of 3000 and 3001 characters, plain and quoted, must come back uncut and must not swallow
// the short word after them.
TEST_F(ArgvReadTest, LongWordsStayWhole) {
  std::string plain(3000, 'p');
  std::string quoted = std::string(1500, 'q') + " " + std::string(1500, 'r');
  EXPECT_EQ(Read(plain + " \"" + quoted + "\" tail"), (Words{plain, quoted, "tail"}));
}

std::string reported;
// Report hook that keeps the latest text in `reported`, where the expectations of the same process
// can read it.
int64_t LastReport(const char* text) {
  reported = text != nullptr ? text : "";
  return 0;
}

TEST_F(ArgvReadTest, MissingFileIsReportedAsAWarning) {
  zt::TempDir nls;
  // The report text is catalogue message 12:1033 with the path and the errno
  // text, in a report frame that shows the severity name and the text.
  auto readReporting = [&](const std::string& path, int* count, int reportLevel = ERH_SEV_WARNING) {
    zt::UseTestCatalogue(nls.path(),
                         {{11, 2000, "Warning"}, {12, 1, "%1$s: %5$s"}, {12, 1033, "Cannot open option file %s: %s"}});
    ErhInit(reportLevel);
    ErhSetHooks(LastReport, nullptr);
    ArgvVector v;
    ArgvInit(&v, 1);
    // An item placed beforehand shows that a failed read leaves the vector's content alone: the
    // count must still be 1 afterwards.
    ArgvAddCopy(&v, "kept");
    ArgvRead(&v, path.c_str());
    *count = v.count;
    ArgvFree(&v);
  };
  std::string missing = dir_.file("missing");
  // Expectations that fail inside the child show up here through its exit code, so that code is
  // checked after each run.
  auto r = zt::ChildChecks([&] {
    int count = 0;
    readReporting(missing, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reported, "Warning: Cannot open option file " + missing + ": [2] No such file or directory");
    EXPECT_STREQ(ErhGetErrorPtr()->reportFunction, "ArgvRead");
  });
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  // A file that does not exist gives the warning alone, with nothing on standard error; the next
  // case, with another errno, must also leave a line there.
  EXPECT_EQ(zt::Unexpected(r), "");

  zt::WriteFile(dir_.file("f"), "x");
  // A path below a regular file makes fopen fail with errno 20 rather than 2.
  std::string bad = dir_.file("f") + "/x";
  r = zt::ChildChecks([&] {
    int count = 0;
    readReporting(bad, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reported, "Warning: Cannot open option file " + bad + ": [20] Not a directory");
  });
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_NE(zt::Unexpected(r).find("[ArgvRead] fopen(" + bad + ") failed, errno=[20] "), std::string::npos);

  // A warning: below a report level of minor it is not passed on.
  r = zt::ChildChecks([&] {
    int count = 0;
    // Preset so that a hook that is not called can be told from one called with an empty text.
    reported = "none";
    readReporting(missing, &count, ERH_SEV_MINOR);
    EXPECT_EQ(reported, "none");
  });
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
}

// Here empty quoted words are kept, a quote inside a word is an ordinary character, and either
// kind of quote groups. The returned number must match the words found in the vector.
TEST(ArgvBufferTest, SplitsTextIntoWords) {
  struct Case {
    const char* text;
    Words words;
  } cases[] = {
      {"a 'b c' \"\"", {"a", "b c", ""}},
      {"  x\t\ny  ", {"x", "y"}},
      {"# comment\nword # rest\nnext", {"word", "next"}},
      {"'it\\'s' \"q\\\"\" 'a\\b'", {"it's", "q\"", "a\\b"}},
      {"ab'cd' e", {"ab'cd'", "e"}},
      {"'open", {"open"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    ArgvVector v;
    ArgvInit(&v, 2);
    EXPECT_EQ(ArgvReadFromBuffer(&v, c.text), (int)c.words.size()) << c.text;
    EXPECT_EQ(Items(v), c.words) << c.text;
    ArgvFree(&v);
  }
  ArgvVector v;
  ArgvInit(&v, 2);
  EXPECT_EQ(ArgvReadFromBuffer(&v, nullptr), 0);
  ArgvFree(&v);
}

}  // namespace
