// The function stack: entry and exit lines, repairs, stack dumps, timing and the dump helpers.
#include "cmn/trace/dbgstack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmn/core/ctx.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/trace/dbg.h"
#include "testsupport.h"

namespace {

// The entry and exit regexes below expect the path "/lib/cmn/dbgstack_test.cpp", which is this
// string without its leading "$Id: /src" and its trailing "#1 $". Changing the text here breaks
// those matches.
const char rcsid[] = "$Id: /src/lib/cmn/dbgstack_test.cpp#1 $";

// Passing these arrays gives an entry and its exit the same name address as well as the same text.
// SameNameTextMatchesWithoutTheSameAddress covers a name that is equal in text only.
const char kOuter[] = "Outer";
const char kInner[] = "Inner";

// The trace of a child that ran `body` with the given ranges, read back
// after the body (the end of the trace is not part of it).
zt::TracedResult Traced(const char* ranges, const std::function<void()>& body) {
  // The body runs in a child, so a failed EXPECT there does not fail the parent's test by itself.
  // It reaches the parent as exit code 1, which is why the tests check r.exitCode and print r.out.
  // A failed ASSERT leaves only the body, and the check for failures after it still runs.
  return zt::RunTraced(
      [&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      ranges);
}

// Looks the stack up through the global slot table at each call, so that a body can check depth
// and the raw bytes of an entry directly.
DbgStack* Stack() { return static_cast<DbgStack*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DBGSTACK)); }

// Runs each result form in a child of its own, so every case starts from an empty stack and its
// trace holds one entry and one exit.
TEST(DbgFcnTest, EntryAndExitLinesWithEachResultForm) {
  // The exit call is wrapped in a function because the type of its variadic value differs from
  // case to case.
  struct Case {
    std::function<void()> exit;
    const char* retVal;
  } cases[] = {
      {[] { DbgFcnOut(rcsid, 1, kOuter, 99, "(int) %d", -3); }, "(int) -3"},
      {[] { DbgFcnOut(rcsid, 1, kOuter, 99, "(unsigned) %u", 4000000000u); }, "(unsigned) 4000000000"},
      {[] { DbgFcnOut(rcsid, 1, kOuter, 99, "(str) %s", "text"); }, "(str) text"},
      {[] { DbgFcnOut(rcsid, 1, kOuter, 99, "(ptr) %p", (void*)0x1234); }, "(ptr) 0x1234"},
      {[] { DbgFcnOut(rcsid, 1, kOuter, 99, "(bool) %s", "TRUE"); }, "(bool) TRUE"},
      {[] { DbgFcnOut(rcsid, 1, kOuter, 99, "(sock) %lld", 12LL); }, "(sock) 12"},
  };
  for (const auto& c : cases) {
    // The number of the line with the DbgFcnIn call, two below this one. A line put in between,
    // even a comment, makes the entry regex look for the wrong number.
    const int line = __LINE__ + 2;
    auto r = Traced("1-99", [&] {
      EXPECT_EQ(DbgFcnIn(rcsid, __LINE__, kOuter, 99, "a=%d b=%s", 1, "x"), 0);
      c.exit();
      EXPECT_EQ(Stack()->depth, 0);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The date and time vary, so a character class stands in for them, while the level, nesting
    // depth, name and argument text must match exactly.
    std::regex entry("\n\\[ 99\\] [-0-9: .]+ \\(\"/lib/cmn/dbgstack_test.cpp\":" + std::to_string(line) +
                     "\\)\n\\[ 99\\] ===>> \\(0\\) Outer \\{\n\\[ 99\\]   Args: a=1 b=x\n\\[ 99\\] \n");
    EXPECT_TRUE(std::regex_search(r.trace, entry)) << r.trace;
    // The parentheses of the result text are escaped, so "(int) -3" becomes "\(int\) -3".
    // Unescaped they would form a group and the regex would look for "int -3".
    std::regex exit(
        "\\(\"/lib/cmn/dbgstack_test.cpp\":1\\)\n\\[ 99\\] <<=== \\(0\\) \\}  /\\* Outer \\*/\n\\[ 99\\]   RetVal: " +
        std::regex_replace(std::string(c.retVal), std::regex("[()]"), "\\$&") + "\n\\[ 99\\] \n");
    EXPECT_TRUE(std::regex_search(r.trace, exit)) << c.retVal << "\n" << r.trace;
    EXPECT_EQ(r.unexpected, "");
  }
}

// With -3 added to the ranges, entry and exit take one line each instead of the framed blocks of
// the test above.
TEST(DbgFcnTest, CompactLinesAndTheLevelOfTheEntry) {
  auto r = Traced("1-99,-3", [] {
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "%s", "arg");
    DbgFcnIn(rcsid, __LINE__, kInner, 99, " ");  // a lone blank is no argument text
    DbgFcnOut(rcsid, 77, kInner, 99, nullptr);
    DbgFcnOut(rcsid, 78, kOuter, 5000, "(int) %d", 0);  // the entry's level counts, not the caller's
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // A null result format leaves out the "ret:" part, as in "@77". The last line is still tagged 99
  // although its exit passed 5000, a level outside the range 1-99.
  std::regex lines(
      "\\[ 99\\] \\[Outer\\]\\[entry\\]\\[[-0-9: .]+\\] arg\n"
      "\\[ 99\\] \\[Inner\\]\\[entry\\]\\[[-0-9: .]+\\] \n"
      "\\[ 99\\] \\[Inner\\]\\[exit\\]\\[[-0-9: .]+\\] @77\n\n"
      "\\[ 99\\] \\[Outer\\]\\[exit\\]\\[[-0-9: .]+\\] @78 ret:\\(int\\) 0\n\n");
  EXPECT_TRUE(std::regex_search(r.trace, lines)) << r.trace;
}

// Only level 1 is on, so an entry at level 99 writes no line, but its argument text can still be
// asked for later.
TEST(DbgFcnTest, LevelOffKeepsTheValuesTheEntryHad) {
  auto r = Traced("1", [] {
    int n = 1;
    void* p = &n;
    char want[128];
    // The expected text is made while n is still 1. The entry has to give "n=1" even after n
    // becomes 2 below.
    snprintf(want, sizeof want, "n=%d p=%p u=%u x=%lX c=%c %%", n, p, 3000000000u, 0xabcUL, 'q');
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "n=%d p=%p u=%u x=%lX c=%c %%", n, p, 3000000000u, 0xabcUL, 'q');
    n = 2;
    EXPECT_STREQ(DbgGetParmsFromStack(), want);
    // Asking a second time gives the same text, so reading does not use up the kept values.
    EXPECT_STREQ(DbgGetParmsFromStack(), want);
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
    // The next entry at the same depth has its own values, and a text
    // argument is taken as it is at the entry.
    char text[] = "before";
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "%d %s", -5, text);
    // Both words have six letters, so the new text fits the array exactly. The entry must not
    // follow the pointer again when it is read.
    strcpy(text, "after!");
    EXPECT_STREQ(DbgGetParmsFromStack(), "-5 before");
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "%d", 7);
    EXPECT_STREQ(DbgGetParmsFromStack(), "7");
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    // An entry left unread and replaced at its level by a text entry,
    // with the level off and with it on: each shows its own text.
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "%d", 1);
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    // The argument itself contains "%d". Its finished text must be returned as it is and not be
    // taken for a format with the value 1 left over from the entry before.
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "%s", "a %d");
    EXPECT_STREQ(DbgGetParmsFromStack(), "a %d");
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "%d", 2);
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    // Level 1 is on, so this entry also writes its line to the trace. The text "b %d" must come
    // back unexpanded in this case too.
    DbgFcnIn(rcsid, __LINE__, kInner, 1, "%s", "b %d");
    EXPECT_STREQ(DbgGetParmsFromStack(), "b %d");
    DbgFcnOut(rcsid, __LINE__, kInner, 1, "(int) %d", 0);
    // More values than an entry keeps, and a format longer than its text:
    // made at once, cut at 255 characters, the rest of the entry intact.
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "%d%d%d%d%d%d%d%d%d%d", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_STREQ(DbgGetParmsFromStack(), "0123456789");
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    // The lengths surround the cut. 254 dots and "7" make exactly 255 characters, with 255 dots
    // the "7" is already lost, and 300 dots are cut to 255.
    for (size_t length : {230u, 248u, 253u, 254u, 255u, 256u, 300u}) {
      std::string longer = std::string(length, '.') + "%d";
      DbgFcnIn(rcsid, __LINE__, kInner, 99, longer.c_str(), 7);
      std::string want = (std::string(length, '.') + "7").substr(0, 255);
      EXPECT_EQ(DbgGetParmsFromStack(), want) << length;
      EXPECT_STREQ(DbgGetFcnFromStack(0), "Inner") << length;
      DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    }
    // A format that does not outlive the entry: the text is still made
    // from it as it was.
    {
      // The string object itself is allocated with new, so its characters are on the heap even if
      // the library stores short texts inside the object.
      std::string* format = new std::string("short-lived %d");
      DbgFcnIn(rcsid, __LINE__, kInner, 99, format->c_str(), 9);
      delete format;
      // This temporary is longer than the freed text and may take over the freed memory, so an
      // entry that still pointed there could show other text.
      std::string("overwrites the heap %d %d %d");
      EXPECT_STREQ(DbgGetParmsFromStack(), "short-lived 9");
      DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    }
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// An entry at depth 1 with a format the caller may change after it: the
// format is copied into the entry, and its text stays the one it had.
void ExpectCopiedFormat(char* format, int value, const char* want) {
  // Saved first because the caller's array is changed below, and the entry must still hold the
  // text from before that change.
  std::string before(format);
  DbgFcnIn(rcsid, __LINE__, kInner, 99, format, value);
  // The entry holds the format with its "%d" still in place, as the text is made only when it is
  // asked for. Reading levels[1] requires that the caller has exactly one function entered.
  EXPECT_STREQ(Stack()->levels[1].args, before.c_str());
  // If the entry pointed at the caller's array, "g=4" would now read "x=4".
  format[0] = 'x';
  EXPECT_STREQ(DbgGetParmsFromStack(), want);
  DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
}

// A format among the program's constants is kept by its address, its shape
// by that address; any other format is copied, so that what the caller
// changes or frees after the entry does not change the entry's text.
TEST(DbgFcnTest, ConstantFormatsAreKeptByAddressOthersCopied) {
  auto r = Traced("1", [] {
    // String literals keep one address for the whole run, so the second round meets the same
    // addresses as the first.
    static const char* const kFormats[] = {"a=%d", "b=%u %p", "c=%lx %lld %zu", "d=%s", "e=%c%%", "f=%X %i %ld"};
    char text[] = "t";
    int depth = DbgFcnIn(rcsid, __LINE__, kOuter, 99, "%d", 0);
    // The checks below read levels[1], which is the inner entry only if this one is at depth 0.
    // The ASSERT ends the body at once if it is not.
    ASSERT_EQ(depth, 0);
    // Each format twice, in turns: the second time its shape is known.
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 6; i++) {
        const char* f = kFormats[i];
        char want[128];
        switch (i) {
          case 0:
            snprintf(want, sizeof want, f, -round);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, -round);
            break;
          case 1:
            snprintf(want, sizeof want, f, 7u + round, static_cast<void*>(want));
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, 7u + round, static_cast<void*>(want));
            break;
          case 2:
            snprintf(want, sizeof want, f, 0xfUL, -1LL, size_t{3});
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, 0xfUL, -1LL, size_t{3});
            break;
          case 3:
            snprintf(want, sizeof want, f, text);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, text);
            break;
          case 4:
            snprintf(want, sizeof want, f, 'z');
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, 'z');
            break;
          default:
            // Three conversions of different type and size in one format. The values give "f=FF -9
            // -2", which comes out wrong if one value is read with the width of another.
            snprintf(want, sizeof want, f, 255u, -9, -2L);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, 255u, -9, -2L);
            break;
        }
        const char* args = Stack()->levels[1].args;
        const char* kept = nullptr;
        // An entry kept by address has the pointer in the first bytes of args. memcpy reads it
        // from the char array without assuming its alignment. For the text entry "d=t" the result
        // means nothing and is not used.
        memcpy(&kept, args, sizeof kept);
        if (i == 3) {
          EXPECT_STREQ(args, "d=t");  // a text argument: made at once
        } else {
          // EXPECT_EQ on two char pointers compares the addresses. EXPECT_STREQ would also accept
          // a copy.
          EXPECT_EQ(kept, f) << f;  // by address, not a copy of the text
          // The last byte of args tells how the entry is kept: 2 for a format kept by address, 1
          // for a copied one, as ADamagedKeptEntryReadsEmpty checks for both.
          EXPECT_EQ(args[DBG_STACK_ARGS - 1], 2) << f;
        }
        EXPECT_STREQ(DbgGetParmsFromStack(), want) << f;
        DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
      }
    }
    // A format on the stack is copied.
    char format[] = "g=%d";
    // A local array may change after the entry, so it has to be copied although its text looks
    // like the constants above. The outer entry is still open, which puts this one at depth 1.
    ExpectCopiedFormat(format, 4, "g=4");
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// More constant formats than the table of shapes has slots, of five shapes,
// made at compile time among the program's constants.
struct ManyFormats {
  char text[320][24];
};

constexpr ManyFormats MakeManyFormats() {
  const char* shapes[] = {"=%d", "=%lx %u", "=%p %c", "=%%%zu", "=%lld %X %i"};
  // Zeroing the whole object also ends every text, since the loop below does not write a
  // terminator.
  ManyFormats m{};
  for (int i = 0; i < 320; i++) {
    char* t = m.text[i];
    int n = 0;
    t[n++] = 'f';
    // Three digits make each text unique. For i = 207 they are 2, 0 and 7, and 207 % 5 picks shape
    // 2, so the row reads "f207=%p %c".
    t[n++] = static_cast<char>('0' + i / 100);
    t[n++] = static_cast<char>('0' + i / 10 % 10);
    t[n++] = static_cast<char>('0' + i % 10);
    for (const char* c = shapes[i % 5]; *c != '\0'; c++) t[n++] = *c;
  }
  return m;
}

// Being constexpr puts the table among the program's constants, which the check for a format kept
// by address depends on.
constexpr ManyFormats kManyFormats = MakeManyFormats();

// A format in the program's writable data: copied like any other that may
// change after the entry.
char writableFormat[] = "w=%d";

// With more formats than slots, some must share or replace a slot. Each must still be read with
// its own shape and not with that of another format.
TEST(DbgFcnTest, EveryConstantFormatReadsWithItsOwnShape) {
  auto r = Traced("1", [] {
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "%d", 0);
    int v = 0;
    for (int round = 0; round < 2; round++) {
      for (int k = 0; k < 320; k++) {
        // The second round runs backwards, from 319 down to 0, so the formats meet the table of
        // shapes in a different order.
        int i = round == 0 ? k : 319 - k;
        const char* f = kManyFormats.text[i];
        char want[96];
        // v rises through both rounds, from 1 to 640, so the value of an earlier entry cannot pass
        // for the current one.
        v++;
        // The cases have to stay in the order of the shapes in MakeManyFormats, because both are
        // chosen by i % 5. A mismatch would pass arguments that do not fit the format.
        switch (i % 5) {
          case 0:
            snprintf(want, sizeof want, f, -v);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, -v);
            break;
          case 1:
            snprintf(want, sizeof want, f, 0x1234UL + v, 5u);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, 0x1234UL + v, 5u);
            break;
          case 2:
            snprintf(want, sizeof want, f, static_cast<void*>(&v), 'a' + v % 26);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, static_cast<void*>(&v), 'a' + v % 26);
            break;
          case 3:
            // Shifting by 33 puts the value beyond 32 bits. For v = 1 it is 8589934592, so a
            // size_t read as a 32-bit value would show.
            snprintf(want, sizeof want, f, static_cast<size_t>(v) << 33);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, static_cast<size_t>(v) << 33);
            break;
          default:
            snprintf(want, sizeof want, f, -1LL - v, 0xbeefu, v);
            DbgFcnIn(rcsid, __LINE__, kInner, 99, f, -1LL - v, 0xbeefu, v);
            break;
        }
        // ASSERT ends the body at the first wrong format instead of reporting up to 640 of them.
        ASSERT_EQ(Stack()->levels[1].args[DBG_STACK_ARGS - 1], 2) << f;
        ASSERT_STREQ(DbgGetParmsFromStack(), want) << f;
        DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
      }
    }
    // This array belongs to the program too but is writable, so lying in the program's own data is
    // not enough to be kept by address.
    ExpectCopiedFormat(writableFormat, 5, "w=5");
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// A damaged entry (a count above what an entry holds, an address that is not
// the program's) reads as an empty text, nothing read beyond it.
TEST(DbgFcnTest, ADamagedKeptEntryReadsEmpty) {
  auto r = Traced("1", [] {
    // The text of a std::string is not one of the program's constants, so the outer entry is a
    // copied one. The inner entry uses a literal, and so both ways of keeping a format are damaged
    // below.
    std::string copied("c=%d %d");
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, copied.c_str(), 1, 2);
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "k=%d %d", 3, 4);
    EXPECT_STREQ(DbgGetParmsFromStack(), "k=3 4");
    char* outer = Stack()->levels[0].args;
    char* inner = Stack()->levels[1].args;
    ASSERT_EQ(outer[DBG_STACK_ARGS - 1], 1);
    ASSERT_EQ(inner[DBG_STACK_ARGS - 1], 2);
    // The byte before the last one holds the number of kept values. -1 covers the count as a
    // negative number, or as 255 where char is unsigned.
    for (char count : {9, 31, -1}) {
      outer[DBG_STACK_ARGS - 2] = count;
      inner[DBG_STACK_ARGS - 2] = count;
      EXPECT_STREQ(DbgGetParmsFromStack(), "") << int(count);
      // DbgGetParmsFromStack reads only the top entry. The dump walks both levels and so reads the
      // damaged copied entry as well.
      DbgDumpStack(1);
    }
    // The right count is put back first, so that the address alone is wrong in the next check.
    inner[DBG_STACK_ARGS - 2] = 2;
    const char* elsewhere = copied.c_str();
    // Replaces the kept address with that of a readable text that is not a program constant. The
    // result must be empty and not "c=" with values.
    memcpy(inner, &elsewhere, sizeof elsewhere);
    EXPECT_STREQ(DbgGetParmsFromStack(), "");
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The dump still lists both functions, with nothing between the parentheses, so a damaged entry
  // loses its arguments but not its name.
  EXPECT_NE(r.trace.find("\tLevel  1: Inner()\n[  1] \tLevel  0: Outer()\n"), std::string::npos) << r.trace;
}

// A dump may come from a signal handler that interrupted another reader of
// the stack: reading leaves every entry as it was.
TEST(DbgFcnTest, ReadingTheStackLeavesItsEntriesAsTheyWere) {
  auto r = Traced("1", [] {
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "x=%d %%d", 5);
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "y=%u%%", 50u);
    // Takes the raw bytes of the two entries in use. Text made inside an entry while reading it
    // would show as a difference, even if later reads gave the right result.
    std::vector<char> before(reinterpret_cast<const char*>(Stack()->levels),
                             reinterpret_cast<const char*>(Stack()->levels + 2));
    EXPECT_STREQ(DbgGetParmsFromStack(), "y=50%");
    DbgDumpStack(1);
    std::vector<char> after(reinterpret_cast<const char*>(Stack()->levels),
                            reinterpret_cast<const char*>(Stack()->levels + 2));
    EXPECT_TRUE(before == after);
    EXPECT_STREQ(DbgGetParmsFromStack(), "y=50%");
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    // With Inner gone, Outer is on top again. The "%%d" of its format comes out as "%d" and is not
    // expanded a second time.
    EXPECT_STREQ(DbgGetParmsFromStack(), "x=5 %d");
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.trace.find("\tLevel  1: Inner(y=50%)\n[  1] \tLevel  0: Outer(x=5 %d)\n"), std::string::npos) << r.trace;
}

TEST(DbgFcnTest, LevelOffKeepsTheArgumentsAndWritesNothing) {
  auto r = Traced("1", [] {
    std::string big(400, 'a');
    // The text argument forces the text to be made at the entry. 400 letters do not fit, so it is
    // cut to 255 characters and the 7 is lost.
    EXPECT_EQ(DbgFcnIn(rcsid, __LINE__, kOuter, 99, "%s%d", big.c_str(), 7), 0);
    EXPECT_EQ(strlen(DbgGetParmsFromStack()), 255u);
    EXPECT_EQ(DbgFcnIn(rcsid, __LINE__, kInner, 99, "n=%d s=%s", 5, "v"), 1);
    EXPECT_STREQ(DbgGetParmsFromStack(), "n=5 s=v");
    // The index counts down from the top of the stack: 0 is Inner and 1 is Outer. Index 2 lies
    // below the bottom and -1 above the top, and both give the overflow text.
    EXPECT_STREQ(DbgGetFcnFromStack(0), "Inner");
    EXPECT_STREQ(DbgGetFcnFromStack(1), "Outer");
    EXPECT_STREQ(DbgGetFcnFromStack(2), "#DbgFcnStack overflow#");
    EXPECT_STREQ(DbgGetFcnFromStack(-1), "#DbgFcnStack overflow#");
    DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
    // An empty stack has no top entry, so this gives the same text as an index out of range.
    EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgFcnStack overflow#");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.trace.find("Outer"), std::string::npos) << r.trace;
  EXPECT_EQ(r.unexpected, "");
}

// Without slots an entry returns -1 instead of a depth, an exit does nothing harmful to the
// caller, and both readers return a fixed text instead of null.
TEST(DbgFcnTest, WithoutSlotsThereIsNoStack) {
  auto r = zt::RunInChild([] {
    CmnSlot* saved = cmnGlobal->slots;
    cmnGlobal->slots = nullptr;
    EXPECT_EQ(DbgFcnIn(rcsid, __LINE__, kOuter, 1, "x"), -1);
    DbgFcnOut(rcsid, __LINE__, kOuter, 1, "(int) %d", 0);
    EXPECT_STREQ(DbgGetFcnFromStack(0), "#DbgGetParmsFromStack - no stack.#");
    EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgGetParmsFromStack - no stack.#");
    // Put back so that whatever still runs in the child finds its slots again.
    cmnGlobal->slots = saved;
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// An exit whose name is not on top is searched for further down. If it is found, the entries above
// it are dropped along with it. If not, the stack stays as it is.
TEST(DbgFcnTest, SkippedExitIsRepairedAndExcessiveExitPopsNothing) {
  auto r = Traced("1", [] {
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "o");
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "i");
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);  // Inner's exit was skipped
    // One exit removed two entries: Inner, whose own exit never came, and Outer itself.
    EXPECT_EQ(Stack()->depth, 0);
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "o");
    DbgFcnOut(rcsid, __LINE__, "Stranger", 99, "(int) %d", 0);
    EXPECT_EQ(Stack()->depth, 1);
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
    // A second exit for the same function finds the stack empty. It is reported and depth stays at
    // 0 instead of going negative.
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
    EXPECT_EQ(Stack()->depth, 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string& u = r.unexpected;
  EXPECT_NE(u.find("DbgStack: DbgFcnOut() function does not match function on stack!\n"
                   "    ExitFcn=\"Outer\", StackFcn=\"Inner\"\n"),
            std::string::npos)
      << u;
  // The stack is listed before the repair, so Inner is still shown on top as the function whose
  // exit is missing.
  EXPECT_NE(u.find("Function trace (currentLevel=1):\n\tLevel  1: Inner(i)\n\tLevel  0: Outer(o)\n"), std::string::npos)
      << u;
  EXPECT_NE(u.find("\"Outer\" found on stack, adjusted level to 0 (one or more DbgFcnOut() calls missing)\n"),
            std::string::npos);
  EXPECT_NE(u.find("\"Stranger\" not found on stack, this was an excessive DbgFcnOut() call\n"), std::string::npos);
  EXPECT_NE(u.find("DbgStack: DbgFcnOut() and level already 0!\n    ExitFcn=\"Outer\"\n"), std::string::npos);
}

TEST(DbgFcnTest, SameNameTextMatchesWithoutTheSameAddress) {
  auto r = Traced("1", [] {
    // An array of its own, so its address differs from that of kOuter. The names must then be
    // compared by text, without reporting a mismatch.
    char copy[] = "Outer";
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "o");
    DbgFcnOut(rcsid, __LINE__, copy, 99, "(int) %d", 0);
    EXPECT_EQ(Stack()->depth, 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.unexpected, "");
}

TEST(DbgFcnTest, HundredthNestedEntryIsCountedNotRecorded) {
  auto r = Traced("1-50", [] {
    // The calls return 0 to 99. The last one is beyond the 99 recorded levels, but it still raises
    // depth to 100 so that its exit can be matched by count.
    for (int i = 0; i < 100; i++) EXPECT_EQ(DbgFcnIn(rcsid, __LINE__, kOuter, 99, "depth %d", i), i);
    EXPECT_EQ(Stack()->depth, 100);
    // The top is the unrecorded entry, so there is no argument text to return for it.
    EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgFcnStack overflow#");
    // The unrecorded top exits with the caller's level (30 is on).
    DbgFcnOut(rcsid, __LINE__, kOuter, 30, "(int) %d", 1);
    EXPECT_EQ(Stack()->depth, 99);
    // The recorded entries were made at level 99, which is off in the range 1-50, so these exits
    // write nothing. The check for "(98)" at the end confirms it.
    for (int i = 0; i < 99; i++) DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
    EXPECT_EQ(Stack()->depth, 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The message has the text "depth 99" although the entry was not recorded, so it is made from
  // the arguments of the call itself.
  EXPECT_EQ(zt::CountOf(r.unexpected, "DbgStack: stack overflow!\n    Function: Outer(depth 99)\n"), 1) << r.unexpected;
  EXPECT_NE(r.unexpected.find("Function trace (currentLevel=98):\n\tLevel 98: Outer(depth 98)\n"), std::string::npos);
  EXPECT_NE(r.trace.find("[ 30] <<=== (99) }  /* Outer */\n[ 30]   RetVal: (int) 1\n"), std::string::npos) << r.trace;
  EXPECT_EQ(r.trace.find("<<=== (98)"), std::string::npos);
}

// The three levels take different ways: -2 writes an unexpected message with the command name, 1
// writes to the trace, and 50 is off.
TEST(DbgStackDumpTest, UnexpectedDumpNamesTheExecutable) {
  auto r = Traced("1", [] {
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, "x=%d", 1);
    DbgFcnIn(rcsid, __LINE__, kInner, 99, "x=%d", 2);
    DbgDumpStack(-2);
    DbgDumpStack(1);
    DbgDumpStack(50);  // off
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The command name is that of this test's executable, so renaming the build target changes the
  // expected text.
  EXPECT_NE(r.unexpected.find("cmd:zelt_cmn_dbgstack_test\nFunction trace (currentLevel=1):\n"
                              "\tLevel  1: Inner(x=2)\n\tLevel  0: Outer(x=1)\n\n"),
            std::string::npos)
      << r.unexpected;
  EXPECT_NE(r.trace.find("[  1] Function trace (currentLevel=1):\n[  1] \tLevel  1: Inner(x=2)\n"
                         "[  1] \tLevel  0: Outer(x=1)\n[  1] \n"),
            std::string::npos)
      << r.trace;
  // The unexpected dump is in the trace too, so it counts together with the dump at level 1. The
  // one at level 50 adds nothing.
  EXPECT_EQ(zt::CountOf(r.trace, "Function trace"), 2);
}

TEST(DbgStackDumpTest, EmptyStackAndNestedDumps) {
  auto r = Traced("1", [] {
    DbgDumpStack(1);  // no function entered yet
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, nullptr);
    // Set by hand to stand for dumps nested in one another. With three in progress the next one
    // must write nothing, so the count below stays at 1.
    Stack()->dumpGuard = 3;  // three dumps in progress
    DbgDumpStack(1);
    Stack()->dumpGuard = 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // currentLevel is the index of the top entry, one less than depth, and so -1 for an empty stack.
  EXPECT_NE(r.trace.find("[  1] Function trace (currentLevel=-1):\n[  1] \n"), std::string::npos) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "Function trace"), 1);
}

TEST(DbgStackDumpTest, UnwindKeepsTheTargetOnTop) {
  auto r = Traced("1-99", [] {
    const char* names[] = {"F0", "F1", "F2", "F3"};
    for (const char* n : names) DbgFcnIn(rcsid, __LINE__, n, 99, nullptr);
    // Level 1 is F1 itself. F3 and F2 are removed and F1 stays on top, which leaves a depth of 2.
    // The lines carry level 5 from this call and not the entries' 99.
    DbgUnwindStack(rcsid, __LINE__, "F1", 5, 1);
    EXPECT_EQ(Stack()->depth, 2);
    // The next three calls are refused for a negative target, a target above the current top, and
    // a name that differs from the one at the target level. Depth has to stay at 2 after them.
    DbgUnwindStack(rcsid, __LINE__, "F1", 5, -1);
    DbgUnwindStack(rcsid, __LINE__, "F1", 5, 3);
    DbgUnwindStack(rcsid, __LINE__, "Fx", 5, 0);
    EXPECT_EQ(Stack()->depth, 2);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.trace.find("[  5] Unwinding DbgStack to level 1:\n[  5] <<=== (3) }  /* F3 */\n"
                         "[  5] <<=== (2) }  /* F2 */\n"),
            std::string::npos)
      << r.trace;
  EXPECT_NE(r.unexpected.find("DbgStack: DbgUnwindStack(): invalid target level -1\n"), std::string::npos);
  EXPECT_NE(r.unexpected.find("DbgStack: DbgUnwindStack(): level 1 already below target level 3\n"), std::string::npos);
  EXPECT_NE(r.unexpected.find("DbgStack: DbgUnwindStack() target function name does not match function name on "
                              "stack!\n    TargetFcn=\"Fx\", StackFcn=\"F0\"\n"),
            std::string::npos);
}

TEST(DbgTimingTest, TraceKeywordCountsCallsAndChildTicks) {
  auto r = Traced("1,trace", [] {
    for (int i = 0; i < 2; i++) {
      DbgFcnIn(rcsid, __LINE__, kOuter, 99, nullptr);
      DbgFcnIn(rcsid, __LINE__, kInner, 99, nullptr);
      // The value goes to the function on top, which is Inner. Two rounds of 2048 make 4096 there,
      // and Outer keeps 0.
      DbgAddUserValue(2048);
      usleep(1000);
      DbgFcnOut(rcsid, __LINE__, kInner, 99, "(int) %d", 0);
      DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
    }
    DbgTraceDump(1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.trace.find("[  1] ============== Trace Dump ================\ntickFreq:1000000000\n"
                         " #call        ticks     cldticks    uservalue        speed function\n"),
            std::string::npos)
      << r.trace;
  long long calls[2] = {}, ticks[2] = {}, cld[2] = {}, user[2] = {};
  const char* names[2] = {"Outer", "Inner"};
  std::istringstream in(r.trace);
  std::string line;
  while (std::getline(in, line)) {
    long long c, t, d, u;
    double speed;
    char name[64];
    // Only the lines of the table have five numbers and a name, so this skips the headings and the
    // rest of the trace. The width 63 leaves room for the end of name.
    if (sscanf(line.c_str(), "%lld %lld %lld %lld %lf %63s", &c, &t, &d, &u, &speed, name) != 6) continue;
    for (int k = 0; k < 2; k++) {
      if (strcmp(name, names[k]) != 0) continue;
      calls[k] = c;
      ticks[k] = t;
      cld[k] = d;
      user[k] = u;
    }
  }
  EXPECT_EQ(calls[0], 2);
  EXPECT_EQ(calls[1], 2);
  // At 1000000000 ticks per second a millisecond is 1000000 ticks. usleep waits at least the time
  // asked for, so this is a lower bound and not an equality.
  EXPECT_GE(ticks[1], 2000000);  // two sleeps of a millisecond
  // The values are exactly equal because the time of a call is measured once and added to both the
  // function and its caller.
  EXPECT_EQ(cld[0], ticks[1]);   // Outer's callees: exactly Inner
  EXPECT_GE(ticks[0], cld[0]);
  EXPECT_EQ(user[1], 4096);
  EXPECT_EQ(user[0], 0);
}

TEST(DbgTimingTest, UntracedTableGoesToTheSharedLog) {
  zt::TempDir dir;
  // The body calls DbgInit itself with its own settings, so it runs in a plain child and not
  // through Traced.
  auto r = zt::RunInChild([&] {
    zt::LogsInto(dir.path());
    setenv("ZR4DBG_PATH", dir.path().c_str(), 1);
    DbgInit("t.txt", "trace,C:8", "", "PROG", 0);  // no level: not traced, timing on
    DbgFcnIn(rcsid, __LINE__, kOuter, 99, nullptr);
    DbgFcnOut(rcsid, __LINE__, kOuter, 99, "(int) %d", 0);
    // The table has to be written before the child ends, as the parent reads the log file only
    // afterwards.
    DbgExit();
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  std::string log = zt::ReadFile(dir.file("log/fcntrace.txt"));
  // The entry's header names the program of the stack, the process and thread 0.
  EXPECT_TRUE(std::regex_search(log, std::regex(" PROG\\.\\d+\\.0 \\[\"/lib/cmn/dbgstack.cpp\":\\d+\\]"))) << log;
  // This form of the table has no speed column, unlike the dump into the trace in the test above.
  EXPECT_NE(log.find("\n============== Trace Dump ================\ntickFreq:1000000000\n"
                     " #call        ticks     cldticks    uservalue function\n     1 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Outer\n"), std::string::npos);
}

TEST(DbgDumpTest, MemoryLinesArePaddedToTheWidth) {
  auto r = Traced("1-9", [] {
    unsigned char data[30];
    for (int i = 0; i < 30; i++) data[i] = (unsigned char)(0x41 + i);
    // 30 bytes from 0x41 upwards, with the last replaced by one that cannot be printed, so that
    // the text column has to show a dot for it.
    data[29] = 0x01;
    // The first count is the number of bytes shown and the second the full size, so the heading
    // reads "30/40 bytes".
    DbgDumpMemDefault(5, "title", data, 30, 40);
    DbgDumpBuffer(5, "ab", 2);
    DbgDumpMem(50, "off", data, 30, 30, 24);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::string first = "[  5] \t";
  for (int i = 0; i < 24; i++) {
    char b[4];
    snprintf(b, sizeof b, "%02X ", 0x41 + i);
    first += b;
  }
  first += "  ABCDEFGHIJKLMNOPQRSTUVWX\n";
  // A line holds 24 bytes, so 6 are left for the second one. The 18 missing bytes are filled with
  // three blanks each, which keeps the text column in line with the first.
  std::string second = "[  5] \t59 5A 5B 5C 5D 01 " + std::string(18 * 3, ' ') + "  YZ[\\].\n";
  EXPECT_NE(r.trace.find("[  5] [DbgDumpMem] 30/40 bytes title\n" + first + second), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[  5] [DbgDumpMem] 2/2 bytes \n[  5] \t61 62 "), std::string::npos);
  EXPECT_EQ(r.trace.find("bytes off"), std::string::npos);
}

TEST(DbgDumpTest, LimitsStartupAndVariables) {
  auto r = Traced("1-9", [] {
    DbgDumpLimits(5);
    // The count of 3 leaves out the closing null pointer. envp is passed without a count, so its
    // null pointer is what marks its end.
    const char* argv[] = {"prog", "-password", "secret", nullptr};
    const char* envp[] = {"A=1", nullptr};
    // The mask "-PASS" matches "-password" although the case differs, and the whole argument is
    // replaced by "****".
    DbgDumpStartupMasked(5, 3, const_cast<char**>(argv), const_cast<char**>(envp), "-PASS");
    DbgDumpStartup(5, 3, const_cast<char**>(argv), const_cast<char**>(envp));
    DbgVarExceeded(5, "Caller", "ZR4X", 7, 3);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // A limit may be printed as a negative number, hence the optional minus signs. A dot does not
  // match a line break here, so all the limits have to be on one line.
  std::regex limits(
      "\\[  5\\] \\[DbgDumpLimits\\] RLIMIT_AS:-?\\d+/-?\\d+, RLIMIT_CORE:.*RLIMIT_RSS:.*"
      "RLIMIT_STACK:-?\\d+/-?\\d+, \n");
  EXPECT_TRUE(std::regex_search(r.trace, limits)) << r.trace;
  EXPECT_NE(r.trace.find("[  5] Dump startup parameters\n[  5] argv[0] prog\n[  5] argv[1] ****\n"
                         "[  5] argv[2] secret\n[  5] envp[0] A=1\n"),
            std::string::npos)
      << r.trace;
  EXPECT_NE(r.trace.find("[  5] Startup arguments\n[  5] argv[0] prog\n[  5] argv[1] -password\n"
                         "[  5] argv[2] secret\n[  5] Environment\n[  5] envp[0] A=1\n"),
            std::string::npos);
  EXPECT_NE(r.trace.find("[  5] [Caller] variable value exceeded, type=global name=ZR4X value=7 default=3\n"),
            std::string::npos);
}

TEST(DbgDumpTest, ProcessTimesMetricsAndTimers) {
  CmnProcTimes untouched;
  // Filled with a pattern instead of zeros, so that even a field set to zero by the call would
  // show in the memcmp.
  memset(&untouched, 0x5a, sizeof untouched);
  CmnProcTimes copy = untouched;
  EXPECT_EQ(CmnGetProcessTimes(1, &untouched), 0);
  EXPECT_EQ(memcmp(&untouched, &copy, sizeof copy), 0);

  auto r = Traced("1-9", [] {
    // With no start time set, the elapsed time has to be 0 and not the whole current time.
    cmnGlobal->startTime = 0;
    CmnProcTimes t;
    memset(&t, 0, sizeof t);
    EXPECT_EQ(CmnGetProcessTimes(-1, &t), 1);
    EXPECT_EQ(t.ticksPerSec, 10000000);
    EXPECT_EQ(t.cpuTicksPerSec, 10000000);
    EXPECT_EQ(t.cpuTime, t.userTime + t.sysTime);
    EXPECT_GT(t.currentTime, 116444736000000000LL);
    EXPECT_EQ(t.startTime, 0);
    EXPECT_EQ(t.elapsedTime, 0);
    cmnGlobal->startTime = (uint64_t)(t.currentTime - 20000000);  // started two seconds ago
    memset(&t, 0, sizeof t);
    CmnGetProcessTimesNow(&t);
    EXPECT_GE(t.elapsedTime, 20000000);
    CmnGetProcessTimesNow(nullptr);

    DbgDumpProcMetrics(5, -1);
    // The timer's clock is simulated: what it adds up does not depend on
    // how busy the machine is.
    zt::FakeClock clock;
    DbgTimer timer;
    // The timer adds to what it already holds, so its total and count must start from zero.
    memset(&timer, 0, sizeof timer);
    CmnGetProcessTimesNow(&timer.start);
    clock.AdvanceMs(1500);
    DbgTimerAccumulate(&timer);
    // A null timer is ignored. The count in the report is therefore 1 and not 2.
    DbgTimerAccumulate(nullptr);
    DbgTimerReport(5, &timer, "Waits");
    DbgTimerPrint(5, &timer.start, nullptr);
    CmnProcTimes g;
    memset(&g, 0, sizeof g);
    // Level 50 is outside the range 1-9, so the zeroed struct must stay zero. The same call at
    // level 5 then fills it.
    DbgGetProcessTimes(50, &g);  // level off: nothing
    EXPECT_EQ(g.currentTime, 0);
    DbgGetProcessTimes(5, &g);
    EXPECT_GT(g.currentTime, 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::regex metrics(
      "\\[  5\\] \\[DbgDumpProcMetrics\\] elapsed:[0-9.]+ user:[0-9.]+% system:[0-9.]+%\n"
      "\\[  5\\] \\[DbgDumpProcMetrics\\] read:\\d+, write:\\d+, other:0\n"
      "\\[  5\\] \\[DbgDumpProcMetrics\\] utime:\\d+, stime:\\d+, maxrss:\\d+, .* nivcsw:\\d+ \n");
  EXPECT_TRUE(std::regex_search(r.trace, metrics)) << r.trace;
  // The 1500 milliseconds of the simulated clock appear as exactly 1.500 seconds, which a real
  // clock could not guarantee.
  EXPECT_NE(r.trace.find("[  5] Waits\n\t Total: 1.500 seconds\n\t Count: 1 times\n"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[  5] Timer (<null>)\telapsed: "), std::string::npos);
}

TEST(DbgDumpTest, MessageFieldsInAFrame) {
  // DbgDumpMsg takes no level and writes at level 10, so the range has to reach 10 here.
  auto r = Traced("1-10", [] {
    // The fields follow one another, each ended by a zero byte. The last written zero and the one
    // the literal adds itself make an empty field, which ends the message.
    const char msg[] = "15\0 -opt\0 value\0";
    DbgDumpMsg("Sent", msg);
    const char unnamed[] = "99999\0 x\0";
    DbgDumpMsg(nullptr, unnamed);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The first field is the message number, shown with its name. An option starts at the left and
  // values are indented by two more blanks, and the blank stored before a field is not shown.
  EXPECT_NE(r.trace.find("[ 10] \t+-------------------------------\n\t| Sent (msg MSG_MSGFMT[15])\n\t|\n"
                         "[ 10] \t|   \"15\"\n[ 10] \t| \"-opt\"\n[ 10] \t|   \"value\"\n"
                         "[ 10] \t+-------------------------------\n\n"),
            std::string::npos)
      << r.trace;
  // A number without a known name is shown as "msg no.". The null title leaves its place empty,
  // hence the two blanks after the bar.
  EXPECT_NE(r.trace.find("\t|  (msg no. 99999)\n"), std::string::npos) << r.trace;
}

}  // namespace
