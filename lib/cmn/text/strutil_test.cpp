// Text utilities: copies, appends, case, white space, host names, numbers, paths, formats, tokens, versions.
#include "cmn/text/strutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/strutf.h"
#include "cmn/report/nls.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/nlstest.h"
#include "testsupport.h"

namespace {

// Goes with __LINE__ to the safe_free calls below; the tag and the line are the two arguments
// after the pointer.
const char kTag[] = "$Id: /src/lib/cmn/strutil_test.cpp#1 $";

// What `body` writes at level -2, run in a traced child so that the trace
// can be read back.
std::string TraceOf(const std::function<void()>& body) {
  // A failed expectation inside `body` is recorded in the child's memory, out of the parent's
  // reach. The exit code carries it over: 1 for a failure, which the check on r.exitCode then
  // reports together with the child's output.
  auto r = zt::RunTraced([&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return zt::Unexpected(r);
}

// Makes texts that may be NULL comparable and printable. NULL gives (null) without quotes while an
// empty text gives '', so the two stay distinct; comparing the raw pointers with EXPECT_EQ would
// compare addresses instead.
std::string Show(const char* s) {
  if (s == nullptr) return "(null)";
  std::string shown = "'";
  shown.append(s).append("'");
  return shown;
}

// ---- copy ----

TEST(StrUtilCopyTest, CopyIsBoundedAndTerminated) {
  char buf[16];
  // Without this fill a missing terminator could go unnoticed: after copying "abc" with limit 3,
  // buf[3] has to be a NUL and no longer an 'x'.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(StrCopy(buf, "abcdef", 3), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(StrCopy(buf, nullptr, 3), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(StrCopy(buf, "ab", 10), 2);
  EXPECT_STREQ(buf, "ab");

  // Source and destination share one array, the source two bytes further on. The limit 10 exceeds
  // the 9 bytes of the array, yet the copy stops at the end of the source, so 6 characters and a
  // NUL are written.
  char overlap[] = "xxabcdef";
  EXPECT_EQ(StrCopy(overlap, overlap + 2, 10), 6);
  EXPECT_STREQ(overlap, "abcdef");
}

TEST(StrUtilCopyTest, NCopyMovesExactlyTheCountedBytes) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // min(5, 6) = 5 bytes move, the NUL at index 2 among them, and the terminator lands at index 5.
  // The comparison below names a length of 6 because a plain string comparison would stop at the
  // inner NUL.
  EXPECT_EQ(StrNCopy(buf, "ab\0cd", 5, 6), 5);
  EXPECT_EQ(std::string(buf, 6), std::string("ab\0cd\0", 6));
  EXPECT_EQ(StrNCopy(buf, "abcdef", 6, 2), 2);
  EXPECT_STREQ(buf, "ab");
}

TEST(StrUtilCopyTest, CpyNsReturnsTheEnd) {
  char buf[16];
  char* end = StrCpyNS(buf, "abc");
  EXPECT_EQ(end, buf + 3);
  // The returned pointer is the place to go on from, which allows chained copies. A NULL source
  // writes an empty text there, so the end stays at buf + 3 and "abc" survives.
  end = StrCpyNS(end, nullptr);
  EXPECT_EQ(end, buf + 3);
  EXPECT_STREQ(buf, "abc");
}

TEST(StrUtilCopyTest, NullDestinationIsWarnedAndNeverWritten) {
  // `name` is the tag expected in brackets in the warning; `call` is true when the function gave
  // its own failure result, -1 or NULL.
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"StrCopy", [] { return StrCopy(nullptr, "a", 3) == -1; }},
      {"StrNCopy", [] { return StrNCopy(nullptr, "a", 1, 3) == -1; }},
      {"StrCpyNS", [] { return StrCpyNS(nullptr, "a") == nullptr; }},
      {"StrCatEx", [] { return StrCatEx(nullptr, "a", 3, nullptr) == -1; }},
  };
  for (const auto& c : cases) {
    // Each function runs in a traced child of its own, so a warning found in `err` cannot come
    // from an earlier case.
    std::string err = TraceOf([&] { EXPECT_TRUE(c.call()); });
    EXPECT_NE(err.find(std::string("[") + c.name + "] WARNING: got NULL pointer for destination!"), std::string::npos)
        << err;
  }
}

// ---- append ----

TEST(StrUtilAppendTest, CatExSeriesThroughOneEnd) {
  // 11 bytes for a limit of 10. The zeroed record makes StrCatEx look for the end itself (8), and
  // 10 - 8 - 2 = 0: an exact fit, with nothing cut.
  char buf[11] = "12345678";
  StrCatEnd end = {0, 0};
  EXPECT_EQ(StrCatEx(buf, "ab", 10, &end), 0);
  EXPECT_STREQ(buf, "12345678ab");

  char buf2[11] = "12345678";
  StrCatEnd end2 = {0, 0};
  std::string err = TraceOf([&] {
    // 10 - 8 - 3 = -1, so two of the three characters fit. The record then holds 11, the length
    // the full text would have had, and the append of "z" gives 10 - 11 - 1 = -2 although one
    // character is all it asks for.
    EXPECT_EQ(StrCatEx(buf2, "abc", 10, &end2), -1);
    EXPECT_STREQ(buf2, "12345678ab");
    // The end now lies behind the limit: the next append is refused.
    EXPECT_EQ(StrCatEx(buf2, "z", 10, &end2), -2);
    EXPECT_STREQ(buf2, "12345678ab");
  });
  EXPECT_NE(err.find("[StrCatEx] WARNING: destination buffer does not have enough space. Source string ='abc' will "
                     "be truncated at 2!"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[StrCatEx] WARNING: destination buffer is FULL. Ignored string='z'!"), std::string::npos) << err;
}

TEST(StrUtilAppendTest, CatExWithoutEndScansAndNullSourceAppendsNothing) {
  char buf[11] = "abc";
  // Room left is the limit minus old length minus appended length: 10 - 3 - 2 = 5, then 10 - 5 - 0
  // = 5 for the NULL source, then 10 - 5 - 3 = 2.
  EXPECT_EQ(StrCatEx(buf, "de", 10, nullptr), 5);
  EXPECT_EQ(StrCatEx(buf, nullptr, 10, nullptr), 5);
  EXPECT_EQ(StrCatBuf(buf, "fgh", 10), 2);
  EXPECT_STREQ(buf, "abcdefgh");
  // A kept end is not rescanned: the append lands where the record says.
  StrCatEnd end = {2, 1};
  // The record says 2 although the text is 8 long. The "Z" goes to index 2 and its NUL to index 3,
  // which drops the rest of the old text; the room is 10 - 2 - 1 = 7.
  EXPECT_EQ(StrCatEx(buf, "Z", 10, &end), 7);
  EXPECT_STREQ(buf, "abZ");
  EXPECT_EQ(end.used, 3);
}

TEST(StrUtilAppendTest, ConcatReportsLengthOrShortfall) {
  char buf[1024];
  // The empty text in the middle adds nothing and does not end the list; the NULL at the end does.
  EXPECT_EQ(StrConcat(buf, "a", "bc", "", "d", nullptr), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(StrConcat(buf, nullptr), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(StrConcat(nullptr, "a", nullptr), 0);

  std::string big(1000, 'x');
  std::string more(100, 'y');
  // The returned trace is not used here. TraceOf still reports a failed expectation of the child
  // through its exit code.
  TraceOf([&] {
    char local[1024];
    // 1000 + 100 leaves -77; the last text is refused and counted: -82.
    EXPECT_EQ(StrConcat(local, big.c_str(), more.c_str(), "12345", nullptr), -82);
    EXPECT_EQ(strlen(local), 1023u);
    // 1023 - 1000 = 23 characters of the second text fitted before the limit.
    EXPECT_EQ(std::string(local + 1000), std::string(23, 'y'));
  });
}

TEST(StrUtilAppendTest, AppendReallocGrowsAHeapText) {
  char* s = StrAppendRealloc(nullptr, "ab");
  // The result has to replace the old pointer, because growing may move the block. With a NULL
  // source nothing is grown, so the next line can compare the pointers.
  s = StrAppendRealloc(s, "cd");
  EXPECT_EQ(StrAppendRealloc(s, nullptr), s);
  EXPECT_STREQ(s, "abcd");
  safe_free(s, kTag, __LINE__);
}

// ---- length and heap copies ----

TEST(StrUtilDupTest, LengthsReadNullAsEmpty) {
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrLen("abc"), 3u);
  EXPECT_EQ(StrNLen("abcdef", 4), 4u);
  EXPECT_EQ(StrNLen(nullptr, 4), 0u);
  // The test is for strictly more than the limit: three characters exceed 2 but not 3, and NULL,
  // with length 0, does not exceed 0.
  EXPECT_EQ(StrExceeds("abc", 2), 1);
  EXPECT_EQ(StrExceeds("abc", 3), 0);
  EXPECT_EQ(StrExceeds(nullptr, 0), 0);
}

TEST(StrUtilDupTest, DupGroupEndsWithTwoNuls) {
  char* a = StrDup("ab");
  char* b = StrDup(nullptr);
  char* c = StrDupLen("x\0y", 3);
  char* d = StrNDup("abcdef", 3);
  char* e = StrNDup(nullptr, 3);
  char* f = StrDupLen(nullptr, 0);
  // The explicit lengths take in both closing NULs, which EXPECT_STREQ would not look at. For `c`
  // that is 3 copied bytes, one of them a NUL, and 2 more, so 5.
  EXPECT_EQ(std::string(a, 4), std::string("ab\0\0", 4));
  EXPECT_EQ(std::string(b, 2), std::string("\0\0", 2));
  EXPECT_EQ(std::string(c, 5), std::string("x\0y\0\0", 5));
  EXPECT_EQ(std::string(d, 5), std::string("abc\0\0", 5));
  EXPECT_STREQ(e, "");
  EXPECT_STREQ(f, "");
  for (char* p : {a, b, c, d, e, f}) safe_free(p, kTag, __LINE__);
}

TEST(StrUtilDupTest, DupExConvertsWideText) {
  // h, e-acute, U+1F600 as a surrogate pair, the raw-byte carrier of 0xFF.
  const uint16_t wide[] = {'h', 0x00E9, 0xD83D, 0xDE00, 0xEEFF, 0};
  // In these calls the second argument 1 goes with 16-bit text and 0 with plain bytes.
  char* utf8 = StrDupEx(wide, 1);
  // Eight bytes: one for h, C3 A9 for U+00E9, F0 9F 98 80 for the surrogate pair joined to
  // U+1F600, and the single byte FF, which 0xEEFF carries unchanged rather than as a three-byte
  // sequence.
  EXPECT_EQ(std::string(utf8), std::string("h\xC3\xA9\xF0\x9F\x98\x80\xFF"));
  char* plain = StrDupEx("abc", 0);
  char* none = StrDupEx(nullptr, 1);
  EXPECT_STREQ(plain, "abc");
  EXPECT_STREQ(none, "");
  for (char* p : {utf8, plain, none}) safe_free(p, kTag, __LINE__);
}

// AddressSanitizer's runtime asks a function of this name for default options. By default it ends
// the process itself on an oversized request; with this option malloc returns NULL, so the test
// below reaches safe_malloc's own handling of a failed allocation.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

TEST(StrUtilDupTest, HeapCopyThatCannotBeAllocatedEndsTheProcess) {
  zt::ChildResult r = zt::RunInChild([] {
    // 2^62 bytes are beyond what an allocation can deliver. The source holds just two bytes, so
    // the copy must not be reached.
    char* p = StrDupLen("x", (size_t)1 << 62);
    return p == nullptr ? 10 : 11;  // never reached: the allocator does not return
  });
  // 3 is the code the process ends with when the allocation fails; 10 or 11 would mean that
  // StrDupLen had returned.
  EXPECT_EQ(r.exitCode, 3) << r.err;
}

TEST(StrUtilDupTest, NullSafeSearches) {
  char text[] = "a,b";
  // The order of these three calls matters. The call without delimiters leaves `text` uncut, the
  // next one starts the walk, and the NULL text in the last continues from the position strtok
  // keeps inside the library.
  EXPECT_EQ(StrTokNS(text, nullptr), nullptr);
  EXPECT_STREQ(StrTokNS(text, ","), "a");
  EXPECT_STREQ(StrTokNS(nullptr, ","), "b");
  EXPECT_EQ(StrChrNS(nullptr, 'a'), nullptr);
  EXPECT_EQ(StrRChrNS(nullptr, 'a'), nullptr);
  const char* s = "abcabc";
  EXPECT_EQ(StrChrNS(s, 'b'), s + 1);
  EXPECT_EQ(StrRChrNS(s, 'b'), s + 4);
  EXPECT_EQ(StrStrNS(s, "ca"), s + 2);
  EXPECT_EQ(StrStrNS(nullptr, "a"), nullptr);
  EXPECT_EQ(StrStrNS(s, nullptr), nullptr);
}

// ---- case and white space ----

TEST(StrUtilCaseTest, UpperLowerAndScratch) {
  char s[] = "MiXed 1";
  EXPECT_EQ(StrToUpper(s), s);
  EXPECT_STREQ(s, "MIXED 1");
  EXPECT_STREQ(StrToLower(s), "mixed 1");
  EXPECT_EQ(StrToUpper(nullptr), nullptr);
  char dst[8] = "keep";
  // The old content "keep" makes a write visible: with a NULL source the destination must stay as
  // it was.
  EXPECT_EQ(StrToLowerCopy(dst, nullptr), nullptr);
  EXPECT_STREQ(dst, "keep");
  EXPECT_STREQ(StrToLowerCopy(dst, "ABC"), "abc");
  // Both calls come before the first comparison. With a single shared scratch string `first` would
  // read "two" by then.
  char* first = StrToLowerScratch("ONE");
  char* second = StrToLowerScratch("TWO");
  EXPECT_STREQ(first, "one");
  EXPECT_STREQ(second, "two");
}

TEST(StrUtilCaseTest, LowerCopyNReportsCompleteCopies) {
  // The limit in the test is 64, so 63 is the longest source reported as complete. A source of 64
  // is copied in full and still gives 0, just as the 70 characters cut to 64 do; 0 therefore does
  // not mean that nothing was copied.
  std::string s63(63, 'A');
  std::string s64(64, 'A');
  std::string s70(70, 'A');
  struct Case {
    const char* src;
    int result;
    std::string out;
  } cases[] = {
      {"HostA", 5, "hosta"},
      {"", 0, ""},
      {nullptr, 0, ""},  // converts the destination in place (prepared below)
      {"\xC4-B", 3, "\xC4-b"},
      {s63.c_str(), 63, std::string(63, 'a')},
      {s64.c_str(), 0, std::string(64, 'a')},
      {s70.c_str(), 0, std::string(64, 'a')},
  };
  // `dst` has 65 bytes for the limit 64 and starts empty, so the NULL case converts an empty text
  // and returns 0. The case with byte 0xC4 shows that characters outside A-Z pass through
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.src));
    char dst[65] = "";
    EXPECT_EQ(StrLowerCopyN(dst, c.src, 64), c.result);
    EXPECT_EQ(std::string(dst), c.out);
  }
  char inPlace[65] = "ABC";
  EXPECT_EQ(StrLowerCopyN(inPlace, nullptr, 64), 3);
  EXPECT_STREQ(inPlace, "abc");
}

TEST(StrUtilCaseTest, WhiteSpaceHandling) {
  EXPECT_EQ(StrSkipSpace(nullptr), nullptr);
  EXPECT_STREQ(StrSkipSpace(" \t\n\v\f\rx "), "x ");

  // Carriage returns and line feeds go in whatever mix they end the text, not just as pairs.
  char chomp[] = "line\r\n\n\r";
  EXPECT_STREQ(StrChomp(chomp), "line");

  struct Case {
    const char* in;
    const char* right;    // StrTrimRight result, NULL when none
    const char* trimmed;  // StrTrim result
  } cases[] = {
      {"   ", nullptr, nullptr},     {"", nullptr, nullptr},          {"a b \t\n", "a b", "a b"},
      {"  a b ", "  a b", "a b"},    {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.in));
    // The trimming functions write into their argument, so they get a writable copy of the
    // literal. StrTrim gets a second copy further down because StrTrimRight may already have cut
    // this one.
    std::string a = c.in;
    char* right = StrTrimRight(a.data());
    EXPECT_EQ(Show(right), Show(c.right));
    if (right == nullptr) {
      // c_str() takes the text up to its first NUL. For "   " a NUL written at the front would
      // show up as a shorter text here, which comparing the std::string itself would mix with its
      // stored size.
      EXPECT_EQ(std::string(a.c_str()), std::string(c.in));  // left alone
    }
    std::string b = c.in;
    EXPECT_EQ(Show(StrTrim(b.data())), Show(c.trimmed));

    char* skip = StrDupSkipSpace(c.in);
    char* dupRight = StrDupTrimRight(c.in);
    char* dupBoth = StrDupTrimmed(c.in);
    const char* skipped = StrSkipSpace(c.in);
    // The two differ when nothing remains: StrSkipSpace returns a pointer to the closing NUL,
    // while StrDupSkipSpace returns NULL. The expected value is translated accordingly.
    EXPECT_EQ(Show(skip), *skipped != '\0' ? Show(skipped) : Show(nullptr));
    EXPECT_EQ(Show(dupRight), Show(c.right));
    EXPECT_EQ(Show(dupBoth), Show(c.trimmed));
    for (char* p : {skip, dupRight, dupBoth}) {
      if (p != nullptr) safe_free(p, kTag, __LINE__);
    }
  }
  EXPECT_EQ(StrTrimRight(nullptr), nullptr);
  EXPECT_EQ(StrTrim(nullptr), nullptr);
  EXPECT_EQ(StrDupTrimmed(nullptr), nullptr);
}

// ---- host names: the mode is read once per process, so each case forks ----

int HostCompareIn(const char* mode, const char* a, const char* b) {
  // The variable is set in the child, so neither the parent nor the next case sees it. Without a
  // mode it is removed, since the child would otherwise inherit a value from the test's own
  // environment.
  zt::ChildResult r = zt::RunInChild([&] {
    if (mode != nullptr) {
      setenv("ZR4_HOSTCMPINSENSITIVE", mode, 1);
    } else {
      unsetenv("ZR4_HOSTCMPINSENSITIVE");
    }
    int c = CmnHostNameCmp(a, b);
    // An exit code cannot carry a negative number, so equal, less and greater travel as 0, 1 and 2
    // and are turned back into 0, -1 and 1 below. 99 stands for any other ending of the child.
    return c == 0 ? 0 : c < 0 ? 1 : 2;
  });
  return r.exitCode == 0 ? 0 : r.exitCode == 1 ? -1 : r.exitCode == 2 ? 1 : 99;
}

TEST(StrUtilHostTest, ComparisonModes) {
  // Names on both sides of a 64-character boundary that differ in case alone. In the default mode
  // 63 characters compare equal, while 64 and the 72 of `long1` do not; mode "1" equates the long
  // ones too.
  std::string long1 = std::string(64, 'h') + ".example";
  std::string long2 = std::string(64, 'H') + ".example";
  std::string exact64a(64, 'a');
  std::string exact64b(64, 'A');
  std::string short63a(63, 'a');
  std::string short63b(63, 'A');
  struct Case {
    const char* mode;
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {nullptr, "HostA", "hosta", true},
      {nullptr, short63a.c_str(), short63b.c_str(), true},
      {nullptr, exact64a.c_str(), exact64b.c_str(), false},
      {nullptr, long1.c_str(), long2.c_str(), false},
      {nullptr, nullptr, "", true},
      {"0", "HostA", "hosta", false},
      {"0", "hosta", "hosta", true},
      {"1", "HostA", "hosta", true},
      {"1", long1.c_str(), long2.c_str(), true},
      {"yes", long1.c_str(), long2.c_str(), true},  // the word reads as 1
      {"2", "HostA", "hosta", true},
      {"7", long1.c_str(), long2.c_str(), false},
      {"junk", "HostA", "hosta", true},  // not a value: the default stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.mode) + " " + Show(c.a) + " " + Show(c.b));
    EXPECT_EQ(HostCompareIn(c.mode, c.a, c.b) == 0, c.equal);
  }
  EXPECT_EQ(HostCompareIn("0", "a", "b"), -1);
  // Shows that the sign follows the folded letters: as bytes 'B' (66) comes before 'a' (97), which
  // would give -1, but 'b' comes after 'a'.
  EXPECT_EQ(HostCompareIn(nullptr, "B", "a"), 1);
}

TEST(StrUtilHostTest, ModeIsReadOncePerProcess) {
  zt::ChildResult r = zt::RunInChild([] {
    setenv("ZR4_HOSTCMPINSENSITIVE", "0", 1);
    EXPECT_NE(CmnHostNameCmp("A", "a"), 0);
    // Comes too late to matter: the comparison above has already fixed the mode for this process,
    // so the names still differ.
    setenv("ZR4_HOSTCMPINSENSITIVE", "1", 1);
    EXPECT_NE(CmnHostNameCmp("A", "a"), 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(StrUtilHostTest, ExpandedNamesAreLowerCasedAndCut) {
  zt::ChildResult r = zt::RunInChild([] {
    // Mode 0 respects case, so the equal results of CmnHostNameCmpExpanded below must come from
    // its own lower-casing and not from the comparison mode.
    setenv("ZR4_HOSTCMPINSENSITIVE", "0", 1);
    // Names with a domain part are kept as they are, then lower-cased.
    EXPECT_NE(CmnHostNameCmp("Host.Example.COM", "host.example.com"), 0);
    EXPECT_EQ(CmnHostNameCmpExpanded("Host.Example.COM", "host.example.com"), 0);
    // Both names are 72 characters long. "x." and 62 times 'a' make the 64 they have in common;
    // the eight 'b' that follow lie behind the cut.
    std::string a = "x." + std::string(70, 'a');
    std::string b = "x." + std::string(62, 'a') + "bbbbbbbb";
    EXPECT_EQ(CmnHostNameCmpExpanded(a.c_str(), b.c_str()), 0);  // equal in their first 64 characters
    EXPECT_NE(CmnHostNameCmpExpanded("a.example", "b.example"), 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// ---- numbers from text ----

// A reader of an int with a count: the count is returned and stored, and the
// value is written only when a number was read.
struct IntCase {
  const char* s;
  // The value expected both as the return and in *count.
  int count;
  // Compared just when `count` is 1; otherwise the target has to keep its old content.
  int value;
};

// Taking the table by reference lets N be deduced, so one helper serves StrToIntEx and
// StrToIntBool, which share a signature.
template <size_t N>
void ExpectCountedInts(int (*reader)(const char*, int*, int*), const IntCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.s));
    // 4242 shows whether the reader wrote the value without having read one. 99 is not a count
    // used in the tables, so finding the expected count proves that it was stored.
    int v = 4242;
    int count = 99;
    EXPECT_EQ(reader(c.s, &v, &count), c.count);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(v, c.count == 1 ? c.value : 4242);
  }
}

TEST(StrUtilNumberTest, ScanfStyleReadersWithRangeErrors) {
  // -1 and 0 are different failures: blank text gives -1, while "x" or a lone "-" gives 0. Reading
  // stops at the first other character, so "12abc" is 12. The limits are read, and one step beyond
  // them counts as not read.
  const IntCase ints[] = {
      {"12", 1, 12},         {" -7 ", 1, -7},       {"+3", 1, 3},   {"", -1, 0},    {"   ", -1, 0},
      {nullptr, -1, 0},      {"x", 0, 0},           {"-", 0, 0},    {"12abc", 1, 12},
      {"2147483647", 1, INT_MAX}, {"-2147483648", 1, INT_MIN}, {"2147483648", 0, 0}, {"-2147483649", 0, 0},
      {"99999999999999999999", 0, 0},
  };
  ExpectCountedInts(StrToIntEx, ints);

  // A minus sign is accepted for unsigned targets and wraps, so "-1" gives 4294967295, but
  // "-4294967296" is out of range and refused.
  struct UCase {
    const char* s;
    int count;
    unsigned value;
  } uints[] = {
      {"4294967295", 1, 4294967295u}, {"4294967296", 0, 0}, {"-1", 1, 4294967295u}, {"-4294967296", 0, 0},
      {" 7", 1, 7},                   {"", -1, 0},
  };
  for (const auto& c : uints) {
    SCOPED_TRACE(Show(c.s));
    unsigned v = 4242;
    EXPECT_EQ(StrToUIntEx(c.s, &v, nullptr), c.count);
    EXPECT_EQ(v, c.count == 1 ? c.value : 4242u);
    // StrToUInt has no separate result for blank text: both -1 and 0 of StrToUIntEx become 0.
    EXPECT_EQ(StrToUInt(c.s, &v), c.count == 1 ? 1 : 0);
  }

  int64_t i64 = 0;
  EXPECT_EQ(StrToInt64Ex("9223372036854775807", &i64, nullptr), 1);
  EXPECT_EQ(i64, INT64_MAX);
  EXPECT_EQ(StrToInt64Ex("-9223372036854775808", &i64, nullptr), 1);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(StrToInt64Ex("9223372036854775808", &i64, nullptr), 0);
  // The out-of-range read above must leave the target alone, so it still holds INT64_MIN from the
  // read before it.
  EXPECT_EQ(i64, INT64_MIN);
  uint64_t u64 = 0;
  EXPECT_EQ(StrToUInt64Ex("18446744073709551615", &u64, nullptr), 1);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(StrToUInt64Ex("-1", &u64, nullptr), 1);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(StrToUInt64Ex("18446744073709551616", &u64, nullptr), 0);
  EXPECT_EQ(StrToUInt64Ex("", &u64, nullptr), -1);
}

TEST(StrUtilNumberTest, PointerReadsWhatPercentPWrites) {
  int local = 0;
  char text[32];
  snprintf(text, sizeof text, "%p", static_cast<void*>(&local));
  int ok = 0;
  EXPECT_EQ(StrToPointer(text, &ok), &local);
  EXPECT_EQ(ok, 1);
  snprintf(text, sizeof text, "%p", static_cast<void*>(nullptr));
  // Reset so that the 1 expected below comes from this read. The returned NULL does not tell a
  // written null pointer from a failure; *ok does.
  ok = 0;
  EXPECT_EQ(StrToPointer(text, &ok), nullptr);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(StrToPointer("zz", &ok), nullptr);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(StrToPointer(nullptr, &ok), nullptr);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(StrToPointer("0x1f", nullptr), reinterpret_cast<void*>(0x1f));
}

TEST(StrUtilNumberTest, IntBoolReadsNumbersAndWords) {
  // The number is tried first and the words afterwards. The empty text counts as 1, but blanks
  // alone are not recognised, and neither is " yes", because leading white space is not skipped
  // for words. A number too large for an int is not a word either, hence 0.
  const IntCase cases[] = {
      {"12", 1, 12}, {"12abc", 1, 12}, {"-3", 1, -3},  {"", 1, 1},      {"yes", 1, 1},   {"ON", 1, 1},
      {"True", 1, 1}, {"off", 1, 0},   {"No", 1, 0},   {"FALSE", 1, 0}, {"abc", 0, 0},   {"  ", 0, 0},
      {" yes", 0, 0}, {nullptr, 0, 0}, {"99999999999", 0, 0},
  };
  ExpectCountedInts(StrToIntBool, cases);
}

TEST(StrUtilNumberTest, UInt64PairJoinsHalves) {
  // A result of -1 is ambiguous, and `count` settles it: for "-1", "-1" it is the low half read
  // (count 1), for an empty low half it is the failed read (count -1). 77 marks an untouched
  // target. With a high half, "5" and "1" give 1 * 4294967296 + 5.
  struct Case {
    const char* lo;
    const char* hi;
    int result;
    int count;
    uint64_t value;
  } cases[] = {
      {"5", "1", 5, 1, (1ull << 32) | 5},
      {"-1", "-1", -1, 1, UINT64_MAX},
      {"5", nullptr, 5, 1, 5},
      {"4294967295", nullptr, -1, 1, 4294967295u},
      {"x", "1", 0, 0, 77},
      {"5", "x", 0, 0, 77},
      {"", "1", -1, -1, 77},
      {"4294967295", "0", 0, 0, 77},  // each half is a signed 32-bit number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.lo) + " " + Show(c.hi));
    uint64_t v = 77;
    int count = 99;
    EXPECT_EQ(StrToUInt64Pair(c.lo, c.hi, &v, &count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(v, c.value);
  }
}

TEST(StrUtilNumberTest, WholeTextNumbers) {
  // The whole-text readers refuse "12x", while StrToInt64 takes the leading 12. 2147483648 passes
  // as 64-bit but not as 32-bit, so StrToIntDef falls back to 7.
  struct Case {
    const char* s;
    int is64;
    int is32;
    int64_t value;  // StrToInt64
    int def;        // StrToIntDef(s, 7)
  } cases[] = {
      {" 12 ", 1, 1, 12, 12},
      {"12x", 0, 0, 12, 7},
      {"12 x", 0, 0, 12, 7},
      {"2147483648", 1, 0, 2147483648LL, 7},
      {"-2147483648", 1, 1, INT32_MIN, INT32_MIN},
      {"-2147483649", 1, 0, -2147483649LL, 7},
      {"99999999999999999999", 0, 0, 0, 7},
      {"", 0, 0, 0, 7},
      {nullptr, 0, 0, 0, 7},
      {"x", 0, 0, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.s));
    EXPECT_EQ(StrIsInt64(c.s), c.is64);
    EXPECT_EQ(StrIsInt32(c.s), c.is32);
    EXPECT_EQ(StrToInt64(c.s), c.value);
    EXPECT_EQ(StrToIntDef(c.s, 7), c.def);
  }
}

TEST(StrUtilNumberTest, Int64mReadsOneNumberOrAPair) {
  const int64_t untouched = 4242;
  // A negative single number other than -1 is taken as a 32-bit low half: "-2" gives 4294967296 -
  // 2 = 4294967294. A pair is high * 4294967296 + low, so "4294967295 1" gives 8589934591. A pair
  // reaching 2^63 is refused, with the one exception of the pair that stands for -1.
  struct Case {
    const char* s;
    int result;
    int64_t value;
  } cases[] = {
      {"-1", 1, -1},
      {"-2", 1, 4294967294LL},
      {"-2147483648", 1, 2147483648LL},
      {"12", 1, 12},
      {" 12 ", 1, 12},
      {"4294967295", 1, 4294967295LL},
      {"4294967295 1", 1, 8589934591LL},
      {"5 0", 1, 5},
      {"4294967295 4294967295", 1, -1},  // the pair form of -1 round-trips
      {"9223372036854775807", 1, INT64_MAX},
      {"18446744073709551615", 1, -1},  // read again as unsigned
      {"18446744073709551614", 1, 4294967294LL},
      {"1 x", 1, 1},  // a single half
      {"0 2147483648", 0, untouched},
      {"4294967294 4294967295", 0, untouched},
      {"-2147483649", 0, untouched},
      {"-99999999999999999999", 0, untouched},
      {"9223372036854775808", 0, untouched},
      {"99999999999999999999", 0, untouched},
      {"1 99999999999", 0, untouched},
      {"1 2 3", 0, untouched},
      {"", 0, untouched},
      {nullptr, 0, untouched},
      {"abc", 0, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.s));
    int64_t v = untouched;
    EXPECT_EQ(StrToInt64m(c.s, &v), c.result);
    EXPECT_EQ(v, c.value);
  }
  // With a NULL target the text is still checked and the result still reports it.
  EXPECT_EQ(StrToInt64m("3", nullptr), 1);
}

TEST(StrUtilNumberTest, Int64mTracesValuesOutOfRange) {
  std::string err = TraceOf([] {
    int64_t v = 0;
    // The high half 2147483648 shifted up by 32 bits is 2^63, which printed as a signed number is
    // the -9223372036854775808 expected in the trace.
    EXPECT_EQ(StrToInt64m("0 2147483648", &v), 0);
    EXPECT_EQ(StrToInt64m("-2147483649", &v), 0);
    EXPECT_EQ(StrToInt64m("1 2 3", &v), 0);  // not a number form: no trace
  });
  EXPECT_NE(err.find("[StrToInt64m] exception when parsing message '0 2147483648': value:-9223372036854775808 is out "
                     "of range."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[StrToInt64m] exception when parsing message '-2147483649': value:-2147483649 is out of range."),
            std::string::npos)
      << err;
  EXPECT_EQ(zt::CountOf(err, "exception when parsing"), 2) << err;
}

TEST(StrUtilNumberTest, SizesWithUnitsAndSuffixes) {
  // A suffix replaces the unit and does not multiply it, so "10K" with unit 7 is 10 * 1024 =
  // 10240. White space may lead but not follow, and one letter is the limit. A count of 0 gives
  // the product 0, below the unit, and so -1.
  struct Case {
    const char* s;
    int64_t unit;
    int suffixes;
    int64_t result;
  } cases[] = {
      {"10k", 1, 1, 10240},
      {"10K", 7, 1, 10240},
      {"2m", 7, 1, 2097152},
      {"2G", 1, 1, 2147483648LL},
      {"3", 512, 0, 1536},
      {" 5", 1, 0, 5},
      {"10kb", 1, 1, -1},
      {"10k", 1, 0, -1},
      {"10x", 1, 1, -1},
      {"5 ", 1, 1, -1},
      {"0", 1, 0, -1},
      {"-3", 1, 0, -1},
      {"9223372036854775807", 2, 0, -1},
      {"9000000000k", 1, 1, 9216000000000LL},
      {"9223372036854775807k", 1, 1, -1},
      {"x", 1, 1, -1},
      {"", 1, 1, -1},
      {nullptr, 1, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.s));
    EXPECT_EQ(StrToSize(c.s, c.unit, c.suffixes), c.result);
  }
}

// ---- numbers to text ----

TEST(StrUtilNumberTest, DecimalTexts) {
  EXPECT_STREQ(StrFromInt64(INT64_MIN), "-9223372036854775808");
  EXPECT_STREQ(StrFromInt64(42), "42");
  EXPECT_STREQ(StrFromUInt64(UINT64_MAX), "-1");  // printed signed
  // Both halves have all 32 bits set, so the joined value has all 64 set and prints as -1. The
  // next line joins 1 * 4294967296 + 5.
  EXPECT_STREQ(StrFromUIntPair("4294967295", "4294967295"), "-1");
  EXPECT_STREQ(StrFromUIntPair("5", "1"), "4294967301");
  EXPECT_STREQ(StrFromUIntPair("5", nullptr), "5");
  // Compares pointers, not texts: the second call has overwritten the result of the first.
  EXPECT_EQ(StrFromInt64(1), StrFromUInt64(2));  // one shared buffer
}

TEST(StrUtilNumberTest, DecimalRingHoldsSixteenResults) {
  std::vector<char*> slots;
  // The ring is filled completely before a slot is read back, so a slot reused too early would
  // show the wrong number. The values run from -5 to 145 and do not repeat.
  for (int i = 0; i < 16; i++) slots.push_back(StrFromIntRing(i * 10 - 5));
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(std::string(slots[i]), std::to_string(i * 10 - 5));
    for (int j = 0; j < i; j++) EXPECT_NE(slots[i], slots[j]);
  }
  EXPECT_EQ(StrFromIntRing(INT_MIN), slots[0]);  // the seventeenth call reuses the first slot
  EXPECT_STREQ(slots[0], "-2147483648");
  // Slot 0 now holds an 11-character text, and its neighbour must still have its own.
  EXPECT_STREQ(slots[1], "5");
}

TEST(StrUtilNumberTest, ScaleBytes) {
  struct Case {
    double value;
    int unit;
    int target;
    int start;
    double outValue;
    int outUnit;
  } cases[] = {
      {1500, 0, -1, -1, 1500.0 / 1024, 1},
      {999.99, 0, -1, -1, 999.99, 0},
      {999.995, 0, -1, -1, 999.995 / 1024, 1},
      {5.0 * 1024 * 1024, 0, -1, -1, 5, 2},
      {2048, 0, -1, 1, 2, 1},
      {10, 0, -1, 1, 0.01, 1},  // below 0.01 in a unit above bytes
      {0.001, 0, -1, -1, 1.0, 0},
      {0, 0, -1, -1, 0, 0},
      {1 << 30, 0, 1, -1, 1048576, 1},
      {100, 0, 0, 2, 0.01, 2},  // target raised to the start unit
      {3, 1, 0, -1, 3, 1},      // already above the target
      {5000, 1, -2, -1, 5000, 1},
      {2048, 1, -1, -1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " unit " + std::to_string(c.unit) + " target " + std::to_string(c.target) +
                 " start " + std::to_string(c.start));
    double v = c.value;
    int unit = c.unit;
    EXPECT_EQ(StrScaleBytes(&v, &unit, c.target, c.start), c.outUnit);
    EXPECT_EQ(unit, c.outUnit);
    EXPECT_DOUBLE_EQ(v, c.outValue);
  }
  // Infinity divided by 1024 is still infinity, so a loop waiting for a value below 999.995 would
  // not end by itself.
  double inf = INFINITY;
  int unit = 0;
  EXPECT_EQ(StrScaleBytes(&inf, &unit, -1, -1), 0);  // returns instead of dividing forever
}

// ---- paths ----

TEST(StrUtilPathTest, BaseDirectoryExtensionAndKind) {
  // Dots count in the base name alone, so the one in "/d.x" is ignored, but a leading dot counts
  // and ".bashrc" has the extension "bashrc". A trailing separator leaves an empty base name, and
  // the directory is what stands before it.
  struct Case {
    const char* path;
    const char* base;
    const char* dir;  // NULL: no separator
    const char* ext;
    int kind;
  } cases[] = {
      {"/a/b", "b", "/a", nullptr, 0},
      {"/x", "x", "/", nullptr, 0},
      {"/", "", "/", nullptr, 0},
      {"a\\b\\c.txt", "c.txt", "a\\b", "txt", 2},
      {"a/b/", "", "a/b", nullptr, 2},
      {"/d.x/file.tar.gz", "file.tar.gz", "/d.x", "gz", 0},
      {"name", "name", nullptr, nullptr, 5},
      {".bashrc", ".bashrc", nullptr, "bashrc", 5},
      {"\\\\srv\\share", "share", "\\\\srv", nullptr, 2},
      {"", "", nullptr, nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.path));
    EXPECT_EQ(Show(StrPathBaseName(c.path)), Show(c.base));
    // The old content shows that the buffer is emptied even when the path has no separator and the
    // result is NULL.
    char dir[1024] = "junk";
    char* r = StrPathDirNameTo(c.path, dir);
    EXPECT_EQ(Show(r), Show(c.dir));
    EXPECT_EQ(std::string(dir), c.dir != nullptr ? c.dir : "");
    EXPECT_EQ(Show(StrPathDirName(c.path)), Show(c.dir));
    EXPECT_EQ(Show(StrPathExtension(c.path)), Show(c.ext));
    EXPECT_EQ(StrPathKind(c.path), c.kind);
  }
  EXPECT_EQ(StrPathBaseName(nullptr), nullptr);
  EXPECT_EQ(StrPathExtension(nullptr), nullptr);
  EXPECT_EQ(StrPathKind(nullptr), -1);
  // The inner call leaves "/a/b" in the context's buffer, and the outer one reads from and writes
  // to that same buffer.
  EXPECT_STREQ(StrPathDirName(StrPathDirName("/a/b/c")), "/a");  // its own buffer as input
  std::string longPath = "/" + std::string(1500, 'd') + "/f";
  char dir[1024];
  EXPECT_STREQ(StrPathDirNameTo(longPath.c_str(), dir), "/");  // cut to 1023 characters before the search
}

TEST(StrUtilPathTest, NormalizeFlags) {
  // Combined flags: 0x09 keeps the leading pair and writes backslashes, 0x18 accepts both
  // separators but writes '/', since 0x10 wins over 0x08. With 0x04 the first separator decides:
  // "a\b/c" is changed, whereas in "a/b\c" the backslash stays as an ordinary character.
  struct Case {
    const char* src;
    int flags;
    const char* out;
  } cases[] = {
      {"a//b/", 0, "a/b"},
      {"/", 0, "/"},
      {"///", 0, "/"},
      {"", 0, ""},
      {nullptr, 0, ""},
      {"//a", 0, "/a"},
      {"a/", 0x20, "a/"},
      {"a///", 0x20, "a/"},
      {"a\\\\b\\", 0, "a\\\\b\\"},  // backslash is an ordinary character
      {"c:\\x\\\\y", 0x02, "c:/x/y"},
      {"\\\\srv\\\\share/x", 0x09, "\\\\srv\\share\\x"},
      {"///srv//x/", 0x01, "//srv/x"},
      {"//", 0x01, "//"},
      {"/srv", 0x01, "/srv"},
      {"a\\b/c", 0x08, "a\\b\\c"},
      {"a\\b/c", 0x18, "a/b/c"},
      {"a\\b/c", 0x04, "a/b/c"},    // the first separator is a backslash
      {"a/b\\c", 0x04, "a/b\\c"},   // the first separator is a slash
      {"\\\\srv\\x", 0x05, "//srv/x"},
      {"\\", 0x02, "/"},
      {"\\", 0x0A, "\\"},
      {"a/b/", 0x28, "a\\b\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.src) + " flags " + std::to_string(c.flags));
    char out[1024] = "junk";
    EXPECT_EQ(StrPathNormalize(c.src, c.flags, out), out);
    EXPECT_STREQ(out, c.out);
    EXPECT_STREQ(StrPathConvert(c.src, c.flags), c.out);
  }
  EXPECT_STREQ(StrPathToSlash("a\\\\b//c"), "a/b/c");
  char out[1024];
  EXPECT_STREQ(StrPathToSlashTo("\\x\\", out), "/x");
}

TEST(StrUtilPathTest, NormalizeLimitsOutputButNotInPlace) {
  std::string longPath;
  // 600 * 4 = 2400 characters, which normalize to 600 * 3 - 1 = 1799: each "//" shrinks to one
  // separator and the last one is dropped. That is above the 1023 of a separate destination, so
  // the limit shows there and its absence shows in place.
  for (int i = 0; i < 600; i++) longPath += "ab//";
  char out[1024];
  StrPathNormalize(longPath.c_str(), 0, out);
  EXPECT_EQ(strlen(out), 1023u);
  EXPECT_EQ(std::string(out, 6), "ab/ab/");

  std::string inPlace = longPath;
  StrPathNormalize(inPlace.data(), 0, inPlace.data());
  // Measured with strlen because the std::string still has its old size of 2400; the normalized
  // text simply ends earlier inside it.
  EXPECT_EQ(strlen(inPlace.c_str()), 600u * 3 - 1);

  char small[] = "//a//b//";
  EXPECT_STREQ(StrPathNormalize(small, 0x01, small), "//a/b");
}

TEST(StrUtilPathTest, RealPathResolvesLinks) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("target"), "x");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  // The expected path is resolved too, since the temporary directory may itself lie behind a link.
  char* expected = realpath(dir.file("target").c_str(), nullptr);
  ASSERT_NE(expected, nullptr);

  char buf[PATH_MAX];
  EXPECT_STREQ(StrRealPath((dir.path() + "/./link").c_str(), buf), expected);
  char* heap = StrRealPath(dir.file("link").c_str(), nullptr);
  EXPECT_STREQ(heap, expected);
  // The two results have different owners: StrRealPath's copy goes back through safe_free, the C
  // library's own realpath result through free.
  safe_free(heap, kTag, __LINE__);
  free(expected);

  // Makes the clearing visible: a NULL path has to leave an empty text, not an old path that looks
  // valid.
  strcpy(buf, "stale");
  EXPECT_EQ(StrRealPath(nullptr, buf), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(StrRealPath(dir.file("missing").c_str(), nullptr), nullptr);
  // Read straight after the failing call, because later library calls may change errno.
  EXPECT_EQ(errno, ENOENT);
}

// ---- formatting, tokens and the rest ----

TEST(StrUtilFormatTest, BoundedFormatting) {
  char buf[16];
  // The limit 5 uses six bytes of the buffer. A cut text gives the limit here and -1 in the strict
  // form, with the same five characters left in the buffer both times.
  EXPECT_EQ(StrFormat(buf, 5, "%s", "abcdefgh"), 5);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(StrFormatStrict(buf, 5, "%s", "abcdefgh"), -1);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(StrFormat(buf, 5, "%d-%d", 1, 2), 3);
  // A text of exactly the limit is not a cut one, so the strict form returns 5 as well.
  EXPECT_EQ(StrFormatStrict(buf, 5, "%s", "abcde"), 5);
  // With a limit of 0 nothing is formatted, but the old text still has to go.
  strcpy(buf, "old");
  EXPECT_EQ(StrFormat(buf, 0, "%s", "a"), 0);
  EXPECT_STREQ(buf, "");
  strcpy(buf, "old");
  EXPECT_EQ(StrFormatStrict(buf, 0, "%s", "a"), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(StrFormat(nullptr, 5, "%s", "a"), 0);
  EXPECT_EQ(StrFormatStrict(nullptr, 5, "%s", "a"), -1);
}

std::vector<std::string> Tokens(const char* text, const char* delims) {
  std::vector<std::string> out;
  // The tokenizer ends tokens by writing into the text, so it works on a copy, which must outlive
  // the loop because the tokens point into it.
  std::string copy = text;
  char* cursor = nullptr;
  for (char* t = StrTokEx(copy.data(), delims, &cursor); t != nullptr; t = StrTokEx(nullptr, delims, &cursor)) {
    out.push_back(t);
    // Ends the loop at the eleventh token, so a tokenizer that fails to finish makes the
    // comparison fail instead of hanging the test.
    if (out.size() > 10) break;
  }
  return out;
}

TEST(StrUtilFormatTest, TokenizerYieldsAFinalEmptyToken) {
  using V = std::vector<std::string>;
  // Leading delimiters are skipped and a run of them separates once. A text ending in a delimiter
  // yields one more, empty token, and an empty text yields just that one.
  EXPECT_EQ(Tokens("  a b ", " "), (V{"a", "b", ""}));
  EXPECT_EQ(Tokens("a,,b", ","), (V{"a", "b"}));
  EXPECT_EQ(Tokens("a,", ","), (V{"a", ""}));
  EXPECT_EQ(Tokens("", ","), (V{""}));
  EXPECT_EQ(Tokens("a;b,c", ",;"), (V{"a", "b", "c"}));

  char text[] = "a b";
  // The cursor points at usable text, so the NULL results below come from the missing argument and
  // not from an exhausted text.
  char* cursor = text;
  EXPECT_EQ(StrTokEx(text, nullptr, &cursor), nullptr);
  EXPECT_EQ(StrTokEx(text, " ", nullptr), nullptr);
  cursor = nullptr;
  EXPECT_EQ(StrTokEx(nullptr, " ", &cursor), nullptr);
}

TEST(StrUtilFormatTest, CountTranslateAndSearchLists) {
  EXPECT_EQ(StrCountChar("a/b/c", '/'), 2);
  EXPECT_EQ(StrCountChar(nullptr, '/'), 0);
  EXPECT_EQ(StrCountChar("abc", '\0'), 0);

  // An index beyond the end of `to` uses its last character: in "abc" to "XY" the 'c' has index 2,
  // min(2, 1) = 1, and becomes 'Y'. With an empty or NULL `to` the characters are deleted.
  struct Case {
    const char* s;
    const char* from;
    const char* to;
    int result;
    const char* out;
  } cases[] = {
      {"a-b_c", "-_", "..", 2, "a.b.c"}, {"abc", "abc", "x", 3, "xxx"}, {"abc", "abc", "XY", 3, "XYY"},
      {"a-b", "-", "", 1, "ab"},         {"a-b", "-", nullptr, 1, "ab"}, {"abc", "", "x", -1, "abc"},
      {"abc", nullptr, "x", -1, "abc"},  {"abc", "z", "x", 0, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.s) + " " + Show(c.from) + " " + Show(c.to));
    std::string s = c.s;
    int len = -7;
    EXPECT_EQ(StrTranslateChars(s.data(), c.from, c.to, &len), c.result);
    EXPECT_STREQ(s.c_str(), c.out);
    // The length is stored even when the result is -1 for a missing `from`; the -7 set before
    // would show a call that skipped it.
    EXPECT_EQ(len, (int)strlen(c.out));
    std::string t = c.s;
    EXPECT_EQ(StrTranslate(t.data(), c.from, c.to), c.result);
  }
  EXPECT_EQ(StrTranslateChars(nullptr, "a", "b", nullptr), 0);

  EXPECT_EQ(StrContainsAny("backup.tmp", ".log", ".tmp", nullptr), 1);
  EXPECT_EQ(StrContainsAny("backup", ".log", ".tmp", nullptr), 0);
  EXPECT_EQ(StrContainsAny(nullptr, "a", nullptr), 0);
  EXPECT_EQ(StrEqualsAny("b", "a", "b", nullptr), 1);
  EXPECT_EQ(StrEqualsAny("ab", "a", "b", nullptr), 0);
  // NULL reads as an empty text and so equals the second candidate.
  EXPECT_EQ(StrEqualsAny(nullptr, "x", "", nullptr), 1);
}

TEST(StrUtilFormatTest, LongestCommonSubsequence) {
  // The common characters keep their order but need not be adjacent: "ABCBDAB" and "BDCABA" share
  // "BCBA", for example, which gives 4. The last two cases swap the arguments and expect the same
  // length.
  struct Case {
    const char* a;
    const char* b;
    int length;
  } cases[] = {
      {"ABCBDAB", "BDCABA", 4}, {"abc", "abc", 3}, {"abc", "def", 0}, {"", "a", 0},
      {nullptr, "a", 0},        {"a", nullptr, 0}, {"axbycz", "abc", 3}, {"abc", "axbycz", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.a) + " " + Show(c.b));
    EXPECT_EQ(StrLcsLength(c.a, c.b), c.length);
  }
}

TEST(StrUtilFormatTest, UnescapeLine) {
  // A real line feed ends the result, while one made from a backslash and 'n' stays: "a",
  // backslash, "n", line feed, "b" gives "a" and one line feed. A backslash right before a real
  // line feed is dropped, and the text ends there.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\nb\\tc", "a\nb\tc"}, {"a\\\\b", "a\\b"}, {"a\\qb", "aqb"},     {"ab\\", "ab"},
      {"ab\ncd", "ab"},         {"a\\\ncd", "a"},   {"a\\n\nb", "a\n"},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.in));
    std::string s = c.in;
    EXPECT_STREQ(StrUnescapeLine(s.data()), c.out);
  }
  EXPECT_EQ(StrUnescapeLine(nullptr), nullptr);
}

TEST(StrUtilFormatTest, CrLfConversion) {
  char out[32];
  // Of the three line feeds the second already follows a carriage return, so two bytes are added:
  // 7 + 2 = 9.
  EXPECT_EQ(StrToCrLf(out, "a\nb\r\nc\n", 7), 9);
  EXPECT_STREQ(out, "a\r\nb\r\nc\r\n");
  EXPECT_EQ(StrToCrLf(out, "\n\n", 2), 4);
  EXPECT_STREQ(out, "\r\n\r\n");
  // The byte count governs the copy, so a NUL inside the data passes through and does not end it.
  EXPECT_EQ(StrToCrLf(out, "a\0b", 3), 3);
  EXPECT_EQ(std::string(out, 4), std::string("a\0b\0", 4));
}

TEST(StrUtilFormatTest, PeerTypeNames) {
  char out[256];
  EXPECT_EQ(StrPeerTypeName(-1, out), out);
  EXPECT_STREQ(out, "<invalid peer type -1>");
  // Other types name keyword 7400 + type of catalogue set 11.
  zt::TempDir nls;
  // Works in a child because the catalogue path and the open catalogues are state of the whole
  // process and would otherwise carry over into other tests.
  auto r = zt::ChildChecks([&] {
    // The entry is set 11, message 7400 + 3 = 7403 and its text.
    zt::UseTestCatalogue(nls.path(), {{11, 7403, "peer three"}});
    char name[256];
    EXPECT_STREQ(StrPeerTypeName(3, name), "peer three");
    // Without a message catalogue the lookup yields its failure text.
    NlsCloseAll();
    snprintf(cmnPanNls, sizeof cmnPanNls, "%s", nls.file("none").c_str());
    EXPECT_STREQ(StrPeerTypeName(3, name), "Catalog not loaded, message #7403 in set 11");
  });
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
}

TEST(StrUtilFormatTest, Versions) {
  // A leading letter is passed over, so "A.09.00" is 9 and 0. Letter and number are taken only
  // behind a third component, whose own value is not kept: "1.2.3b4" gives 'b' and 4, but "2.1b5"
  // keeps the defaults 'Z' and 0.
  struct Parse {
    const char* s;
    StrVersion v;
  } parses[] = {
      {"1.2.3b4", {1, 2, 'b', 4}},   {"A.09.00", {9, 0, 'Z', 0}}, {"2.1.0A5", {2, 1, 'A', 5}},
      {"2.1b5", {2, 1, 'Z', 0}},     {"7", {7, 0, 'Z', 0}},       {"7.", {7, 0, 'Z', 0}},
      {"", {0, 0, 'Z', 0}},          {nullptr, {0, 0, 'Z', 0}},   {"1.2.3", {1, 2, 'Z', 0}},
      {"1.2.3c", {1, 2, 'c', 0}},    {"x10.20", {10, 20, 'Z', 0}},
  };
  for (const auto& c : parses) {
    SCOPED_TRACE(Show(c.s));
    // None of the expected fields is -1, so a default that StrParseVersion failed to write would
    // show.
    StrVersion v = {-1, -1, -1, -1};
    StrParseVersion(&v, c.s);
    EXPECT_EQ(v.major, c.v.major);
    EXPECT_EQ(v.minor, c.v.minor);
    EXPECT_EQ(v.letter, c.v.letter);
    EXPECT_EQ(v.number, c.v.number);
  }

  // A version without a letter counts as 'Z' (90), which ranks above 'A' (65) but below 'b' (98),
  // hence the opposite results for "2.1". The letter decides before the number, and numbers
  // compare by value, so 5 is below 10.
  struct Compare {
    const char* a;
    const char* b;
    int result;
  } compares[] = {
      {"A.09.00", "A.10.00", -1}, {"1.2.3b4", "1.2.3a9", 1}, {"1.2b3", "1.2a9", 0}, {"2.1", "2.1.0A5", 1},
      {"2.1", "2.1.0b5", -1},     {"2.1b5", "2.1", 0},       {"10.0", "9.9", 1},    {nullptr, nullptr, 0},
      {"1.2.3a5", "1.2.3a10", -1},
  };
  for (const auto& c : compares) {
    SCOPED_TRACE(Show(c.a) + " " + Show(c.b));
    EXPECT_EQ(StrCompareVersions(c.a, c.b), c.result);
  }
}

}  // namespace
