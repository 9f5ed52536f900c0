// Time stamps as text and texts read back as times.
#include "cmn/text/strtime.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

const time_t kT = 1700000000;  // Tue 2023-11-14 22:13:20 UTC

// Time texts depend on the zone and the locale: every case runs in UTC and
// the C locale unless it sets another zone itself.
class StrTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC"); }
  void TearDown() override { SetZone("UTC"); }
  // tzset makes the C library take up the changed TZ, and the C locale fixes what %x, %X and %c
  // print. TearDown goes back to UTC so that a zone set inside one case does not reach the next.
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    setlocale(LC_ALL, "C");
  }
};

// The types 9 and -1 lie outside 1..8 on either side and must give the same text as type 0.
TEST_F(StrTimeTest, FormatTypes) {
  struct Case {
    int type;
    const char* text;
  } cases[] = {
      {0, "11/14/23 22:13:20"},
      {1, "Tue Nov 14 22:13:20 2023"},
      {2, "11/14/2023 22:13:20"},
      {3, "2023-11-14 22:13:20"},
      {4, "11/14/23 22:13"},
      {5, "Tue Nov 14 22:13:20 2023"},
      {6, "11/14/23 22:13:20"},
      {7, "2023-11-14 22:13"},
      {8, "2023-11-14 22:13:20Z"},
      {9, "11/14/23 22:13:20"},
      {-1, "11/14/23 22:13:20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    char buf[64];
    EXPECT_EQ(StrFromTimeEx(buf, sizeof buf, c.type, kT), (int)strlen(c.text));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST_F(StrTimeTest, ZeroTimeIsADash) {
  // The buffer starts with other text, so the dash is shown to be written rather than left over.
  char buf[64] = "junk";
  EXPECT_EQ(StrFromTimeEx(buf, sizeof buf, 3, 0), 0);
  EXPECT_STREQ(buf, "-");
  EXPECT_STREQ(StrFromTimeType(0, 1), "-");
}

TEST_F(StrTimeTest, FormattingFailureLeavesADashAndIsTraced) {
  auto r = zt::RunTraced([] {
    // Type 3 needs 19 characters and a terminator, so five bytes make strftime fail while "-"
    // still fits.
    char buf[5] = "junk";
    EXPECT_EQ(StrFromTimeEx(buf, sizeof buf, 3, kT), 0);
    EXPECT_STREQ(buf, "-");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The searched text stops before the errno value, which is thereby left open.
  EXPECT_NE(zt::Unexpected(r).find("[StrFromTimeEx] strftime(fmt:%Y-%m-%d %H:%M:%S, t:1700000000) failed, errno=["),
            std::string::npos)
      << r.trace;
}

TEST_F(StrTimeTest, UtcTypeShowsUtcFieldsInAnyZone) {
  // The rule text spells out the zone: five hours behind UTC, and four from the second Sunday in
  // March to the first Sunday in November. 14 November is past that, so type 3 shows 22:13 as
  // 17:13.
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  char buf[64];
  StrFromTimeEx(buf, sizeof buf, 8, kT);
  EXPECT_STREQ(buf, "2023-11-14 22:13:20Z");
  StrFromTimeEx(buf, sizeof buf, 8, 1690000000);  // summer time in the zone
  EXPECT_STREQ(buf, "2023-07-22 04:26:40Z");
  StrFromTimeEx(buf, sizeof buf, 3, kT);
  EXPECT_STREQ(buf, "2023-11-14 17:13:20");
}

TEST_F(StrTimeTest, HookReplacesTheFormatter) {
  static char seen[64];
  // The hook is a plain function pointer, so the lambda cannot capture anything and reports
  // through the static `seen`. Passing t = 0 also shows that the hook runs before the dash rule
  // for a zero time.
  strFromTimeExHook = [](char* buf, size_t size, int type, time_t t) {
    snprintf(seen, sizeof seen, "%zu/%d/%lld", size, type, (long long)t);
    snprintf(buf, size, "hooked");
    return 42;
  };
  char buf[16];
  int len = StrFromTimeEx(buf, sizeof buf, 3, 0);
  // Taken out before the checks, because the pointer is global and later cases need the built-in
  // formatter.
  strFromTimeExHook = nullptr;
  EXPECT_EQ(len, 42);
  EXPECT_STREQ(buf, "hooked");
  EXPECT_STREQ(seen, "16/3/0");
}

TEST_F(StrTimeTest, ContextBufferForms) {
  EXPECT_STREQ(StrFromTime(kT), "Tue Nov 14 22:13:20 2023");
  EXPECT_STREQ(StrFromTimeShort(kT), "11/14/23 22:13:20");
  EXPECT_STREQ(StrFromTimeDefault(kT), "11/14/23 22:13:20");
  char* a = StrFromTimeType(kT, 7);
  EXPECT_STREQ(a, "2023-11-14 22:13");
  // EXPECT_EQ on two char pointers compares addresses, not text. The call overwrites what `a`
  // points to, so the text of `a` is checked first.
  EXPECT_EQ(StrFromTime(kT), a);  // one shared buffer
}

TEST_F(StrTimeTest, AscTimeWithoutLineEnd) {
  char* a = StrFromTimeAsc(kT);
  // Both results are fetched before either is compared; with one shared buffer the first
  // comparison would see the later second.
  char* b = StrFromTimeAsc(kT + 1);
  EXPECT_STREQ(a, "Tue Nov 14 22:13:20 2023");
  EXPECT_STREQ(b, "Tue Nov 14 22:13:21 2023");  // a further scratch string
}

TEST_F(StrTimeTest, DayStart) {
  // 22:13:20 is 80000 seconds into the day, and 1700000000 - 80000 = 1699920000. A time that is
  // already midnight must come back unchanged.
  EXPECT_EQ(StrDayStart(kT), 1699920000);
  EXPECT_EQ(StrDayStart(1699920000), 1699920000);
  // 2024-03-31 12:00 summer time; that day's midnight was still winter time.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The two times are 39600 seconds apart, eleven hours and not twelve, because the clock skipped
  // an hour that morning. Subtracting the shown time of day would land an hour too early.
  EXPECT_EQ(StrDayStart(1711879200), 1711839600);
}

TEST_F(StrTimeTest, TextToTime) {
  struct Case {
    const char* text;
    time_t t;
  } cases[] = {
      {"99/12/31", 946598400},
      {"2024-02-29T12:30:45", 1709209845},
      {"2024-02-29 12.30.45", 1709209845},
      {"2024/2/29  12:30:45", 1709209845},
      {"24-2-29", 1709164800},
      {"2024-02-29x", 1709164800},  // the date alone is read
      {"0-1-1", 946684800},
      {"70-1-2", 86400},
      {"2037-12-31 23:59:59", 2145916799},
      {"2024-13-01", 1735689600},  // month and day are not checked
      {"69-01-01", 0},
      {"1969-12-31", 0},
      {"2038-01-01 00:00:00", 0},
      {"2024-02-29 12:30", 0},
      {"2024-02-29 12", 0},
      {"2024-02", 0},
      {"abc", 0},
      {"", 0},
      {nullptr, 0},
      {"99999999999-1-1", 0},
  };
  for (const auto& c : cases) {
    // The table holds a null text, which must not be streamed into the trace as a string.
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(StrToTime(c.text), c.t);
  }
}

TEST_F(StrTimeTest, TextToTimeIsLocal) {
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  // 1709209845 is this clock reading taken as UTC. A zone five hours behind reaches the same
  // reading five hours later, and in July, with summer time, four hours later.
  EXPECT_EQ(StrToTime("2024-02-29 12:30:45"), 1709209845 + 5 * 3600);
  EXPECT_EQ(StrToTime("2024-07-01"), 1719792000 + 4 * 3600);
}

}  // namespace
