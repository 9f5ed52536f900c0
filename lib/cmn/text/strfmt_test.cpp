// The quick formatter and scanner against vsnprintf and sscanf themselves.
#include "cmn/text/strfmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// StrFormatQuick with the arguments themselves.
int QuickOf(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int q = StrFormatQuick(buffer, size, format, ap);
  va_end(ap);
  return q;
}

// `make(buffer, size)` against snprintf at every buffer size from 0 to the
// whole text and beyond: the same result and the same bytes, the bytes
// after the end untouched.
template <class Make, class... A>
void ExpectLikeSnprintf(const char* what, Make make, const char* format, A... args) {
  char whole[512];
  int n = snprintf(whole, sizeof whole, format, args...);
  ASSERT_GE(n, 0);
  for (size_t size = 0; size <= static_cast<size_t>(n) + 2; size++) {
    char want[512];
    char got[512];
    memset(want, 0x5A, sizeof want);
    memset(got, 0x5A, sizeof got);
    int r = snprintf(want, size, format, args...);
    EXPECT_EQ(make(got, size), r) << what << ", size " << size;
    EXPECT_EQ(memcmp(want, got, sizeof want), 0)
        << what << ", size " << size << ": \"" << std::string(got, size) << "\"";
  }
}

// Both formatters on the same arguments: StrFormatQuick, and the values
// StrFormatCapture takes now with the text StrFormatCaptured makes later
// (a format with "%s" is not taken).
template <class... A>
void ExpectSame(const char* format, A... args) {
  SCOPED_TRACE(format);
  ExpectLikeSnprintf(
      "quick", [&](char* buffer, size_t size) { return QuickOf(buffer, size, format, args...); }, format, args...);
  uint64_t values[8];
  auto capture = [&](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int c = StrFormatCapture(f, ap, values, 8);
    va_end(ap);
    return c;
  };
  int count = capture(format, args...);
  if (strstr(format, "%s") != nullptr) {
    EXPECT_EQ(count, -1);
    return;
  }
  ASSERT_GE(count, 0);
  ExpectLikeSnprintf(
      "captured", [&](char* buffer, size_t size) { return StrFormatCaptured(buffer, size, format, values, count); },
      format, args...);
}

// StrFormatCapture's count, with room for `max` values.
int Capture(int max, const char* format, ...) {
  uint64_t values[4];
  va_list ap;
  va_start(ap, format);
  int c = StrFormatCapture(format, ap, values, max);
  va_end(ap);
  return c;
}

// The result of a format.
int Quick(const char* format, ...) {
  char buffer[64];
  va_list ap;
  va_start(ap, format);
  int q = StrFormatQuick(buffer, sizeof buffer, format, ap);
  va_end(ap);
  return q;
}

// StrFormatQuick, then vsnprintf on the same list when it gave up.
std::string QuickThenVsnprintf(const char* format, ...) {
  char buffer[64];
  va_list ap;
  va_start(ap, format);
  if (StrFormatQuick(buffer, sizeof buffer, format, ap) < 0) vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  return buffer;
}

}  // namespace

TEST(StrFormatQuick, WritesWhatVsnprintfWrites) {
  ExpectSame("plain text, no conversion");
  ExpectSame("");
  ExpectSame("type:%s, flags:%d", "%d%u", 0);
  ExpectSame("(int) %d", INT_MIN);
  ExpectSame("%d %i %d", INT_MAX, -1, 0);
  ExpectSame("%u|%x|%X", UINT_MAX, 0xdeadbeefu, 0xabcdef12u);
  ExpectSame("%ld %lu %lx %lX", LONG_MIN, ULONG_MAX, 0x1234abcdUL, 0xfUL);
  ExpectSame("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0ULL);
  ExpectSame("%zu %zd %zx", static_cast<size_t>(SIZE_MAX), static_cast<ptrdiff_t>(-5), static_cast<size_t>(255));
  ExpectSame("%zd %zd", static_cast<ptrdiff_t>(PTRDIFF_MIN), static_cast<ptrdiff_t>(1) << 40);
  ExpectSame("[%c%c%c]", 'a', 0x1ff, '%');
  ExpectSame("%s|%s|%s", "", static_cast<const char*>(nullptr), "tail");
  ExpectSame("%p %p", static_cast<void*>(nullptr), static_cast<void*>(&errno));
  ExpectSame("100%% and %%%d%%", 7);
  ExpectSame("%s", std::string(300, 'x').c_str());
}

TEST(StrFormatQuick, ACharacterNulIsWrittenAndCounted) {
  // vsnprintf writes the NUL of "%c" like any other byte.
  ExpectSame("a%cb", 0);
}

TEST(StrFormatQuick, LeavesEveryOtherFormatToVsnprintf) {
  const char* others[] = {"%5d", "%-d", "%+d", "% d", "%05d", "%.3s", "%*d", "%hd",  "%hhu", "%jd",    "%f",    "%e",
                          "%g",  "%o",  "%n",  "%ls", "%lc",  "%zs",  "%lp", "%1$d", "%#x",  "text %", "%llld", "%q"};
  for (const char* f : others) EXPECT_EQ(Quick(f, 1, 2, 3), -1) << f;
  EXPECT_EQ(Quick(nullptr), -1);
  // One conversion it cannot do keeps the whole format from it, and the
  // arguments before it are still there for vsnprintf.
  EXPECT_EQ(Quick("%d %x %5d", 1, 2, 3), -1);
  EXPECT_EQ(QuickThenVsnprintf("%d %s %5d|%s", 1, "x", 3, "end"), "1 x     3|end");
}

TEST(StrFormatQuick, RandomFormatsOfItsConversions) {
  std::mt19937 gen(20261215);
  const char* pieces[] = {"%d", "%u", "%x", "%X", "%i", "%c", "%%", "ab", " ", ":", "%%d"};
  for (int round = 0; round < 300; round++) {
    std::string f;
    int count = static_cast<int>(gen() % 6);
    for (int k = 0; k < count; k++) f += pieces[gen() % (sizeof pieces / sizeof *pieces)];
    // Every conversion here reads an int: six of them cover any format.
    int v[6];
    for (int& x : v) x = static_cast<int>(gen());
    ExpectSame(f.c_str(), v[0], v[1], v[2], v[3], v[4], v[5]);
  }
}

TEST(StrFormatCapture, TakesOnlyWhatItCanFormatLater) {
  EXPECT_EQ(Capture(4, "no conversion, 100%%"), 0);
  EXPECT_EQ(Capture(4, "%d %u %p %c", 1, 2u, static_cast<void*>(nullptr), 'x'), 4);
  EXPECT_EQ(Capture(3, "%d %u %p %c", 1, 2u, static_cast<void*>(nullptr), 'x'), -1);
  EXPECT_EQ(Capture(4, "%d %s", 1, "text"), -1);
  EXPECT_EQ(Capture(4, "%d %5d", 1, 2), -1);
  EXPECT_EQ(Capture(4, nullptr), -1);
  EXPECT_EQ(Capture(1, "%d%%", 1), 1);
  // Fewer values than the format asks for, or a text conversion, is refused.
  uint64_t values[2] = {7, 8};
  char buffer[32];
  EXPECT_EQ(StrFormatCaptured(buffer, sizeof buffer, "%d %d %d", values, 2), -1);
  EXPECT_EQ(StrFormatCaptured(buffer, sizeof buffer, "%d %s", values, 2), -1);
  EXPECT_EQ(StrFormatCaptured(buffer, sizeof buffer, nullptr, values, 2), -1);
  EXPECT_EQ(StrFormatCaptured(buffer, sizeof buffer, "%d-%x", values, 2), 3);
  EXPECT_STREQ(buffer, "7-8");
}

TEST(StrIntText, WritesWhatPrintfWrites) {
  const long long values[] = {0, 1, -1, 9, 10, 2147483647LL, -2147483648LL, LLONG_MAX, LLONG_MIN};
  for (long long v : values) {
    char got[21];
    char want[32];
    snprintf(want, sizeof want, "%lld", v);
    EXPECT_EQ(StrIntText(got, v), static_cast<int>(strlen(want)));
    EXPECT_STREQ(got, want);
  }
  char got[21];
  EXPECT_EQ(StrUIntText(got, ULLONG_MAX), 20);
  EXPECT_STREQ(got, "18446744073709551615");
}

TEST(StrScanQuick, ReadsPlainDigitsAsSscanfDoesAndLeavesTheRest) {
  struct Case {
    const char* field;
    int quickInt;  // 1 when the quick scan reads it as "%d"
    int quickUInt;
  } cases[] = {
      {"0", 1, 1},          {"7", 1, 1},          {"-7", 1, 0}, {"123456789", 1, 1}, {"-123456789", 1, 0},
      {"1234567890", 0, 0}, {"4294967295", 0, 0}, {"", 0, 0},   {"-", 0, 0},         {" 5", 0, 0},
      {"+5", 0, 0},         {"5 ", 0, 0},         {"5x", 0, 0}, {"0x10", 0, 0},      {"--1", 0, 0},
      {"000000001", 1, 1},  {"0000000001", 0, 0}, {"-0", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    int i = 12345;
    EXPECT_EQ(StrScanQuickInt(c.field, &i), c.quickInt);
    if (c.quickInt) {
      int want;
      ASSERT_EQ(sscanf(c.field, "%d", &want), 1);
      EXPECT_EQ(i, want);
    } else {
      EXPECT_EQ(i, 12345);
    }
    unsigned u = 54321;
    EXPECT_EQ(StrScanQuickUInt(c.field, &u), c.quickUInt);
    if (c.quickUInt) {
      unsigned want;
      ASSERT_EQ(sscanf(c.field, "%u", &want), 1);
      EXPECT_EQ(u, want);
    } else {
      EXPECT_EQ(u, 54321u);
    }
  }
  int i;
  EXPECT_EQ(StrScanQuickInt(nullptr, &i), 0);
}
