// Session, key and medium ids as text.
#include "cmn/id/sessid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "testsupport.h"

namespace {

// Runs the session, key and medium id functions over tables that pair an input with its expected
// text, null where the input must be refused. Where the trace matters, the body runs inside
// RunTraced and turns its failures into an exit code, which is checked outside together with the
// trace text. The helper gives a null pointer a visible name, so that results compare by content
// and a null one cannot reach std::string.
std::string Or(const char* s) { return s != nullptr ? s : "<NULL>"; }

TEST(SessionIdTest, ToUserSessionId) {
  struct Case {
    const char* text;
    const char* out;
  };
  auto r = zt::RunTraced([] {
    // The date 2017/01/30 uses up all 10 characters, and the x makes it 11. Extra blanks before
    // the number are skipped and text behind it is ignored.
    for (const Case& c : {Case{"2017/01/30 5", "2017/01/30-5"}, Case{"2017/01/30   12 rest", "2017/01/30-12"},
                          Case{"2017/01/30x 5", nullptr},  // a date longer than 10 characters
                          Case{"2017/01/30", nullptr}, Case{"", nullptr}, Case{nullptr, nullptr}}) {
      EXPECT_EQ(Or(StrToUserSessionId(c.text)), Or(c.out)) << Or(c.text);
    }
    // This compares addresses, not texts: the result must be the context's own buffer and not a
    // copy of it.
    EXPECT_EQ(StrToUserSessionId("2017/01/30 5"), CmnGetPtd()->sessionIdText);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("  StrToUserSessionId: \"<null>\": not in correct format\n"),
            std::string::npos)
      << r.trace;
  EXPECT_NE(zt::Unexpected(r).find("  StrToUserSessionId: \"2017/01/30\": not in correct format\n"), std::string::npos);
}

TEST(SessionIdTest, FromUserSessionIdDisplayForm) {
  // "Today" on a simulated clock, so that midnight cannot fall between the
  // test's date and the one the conversion reads.
  const time_t now = 1700000000;
  zt::FakeClock clock(now);
  struct tm local;
  // The expected date has to be the local one: 1700000000 is 22:13:20 UTC on 14 November 2023,
  // which is already the 15th two hours east of UTC.
  localtime_r(&now, &local);
  char today[32];
  snprintf(today, sizeof today, "%4d/%02d/%02d 0005", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  struct Case {
    const char* text;
    const char* out;
  };
  // The years 69 and 70 sit on both sides of the pivot. Year 100 is kept as it stands and gets its
  // leading blank from the width of 4, while 12345 shows that four digits are a minimum and cut
  // nothing.
  for (const Case& c : {Case{"17/1/30 5", "2017/01/30 0005"}, Case{"2017/01/30-12345", "2017/01/30 12345"},
                        Case{"69/12/31 1", "2069/12/31 0001"}, Case{"70/1/1 1", "1970/01/01 0001"},
                        Case{"99/1/1 1", "1999/01/01 0001"}, Case{"-5/1/1 1", "1970/01/01 0001"},
                        Case{"100/1/1 1", " 100/01/01 0001"}, Case{"5", today}, Case{" 5 ", today},
                        Case{"2017/01/30", nullptr}, Case{"5 x", nullptr}, Case{"x", nullptr}, Case{"", nullptr},
                        Case{nullptr, nullptr}}) {
    EXPECT_EQ(Or(StrFromUserSessionId(c.text)), Or(c.out)) << Or(c.text);
  }
}

// Bad input compares as equal (0) and never reads unset data.
TEST(SessionIdTest, CompareSessions) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  auto r = zt::RunTraced([] {
    // 4294967295 against 0 must stay positive: forced into a 32-bit int, that difference would be
    // -1 and turn the order round.
    for (const Case& c : {Case{"2017/01/30 5", "2017/01/30 5", 0}, Case{"2017/01/30 5", "2017/01/30 7", -1},
                          Case{"2017/01/31 1", "2017/01/30 9", 1}, Case{"2016/12/31 9", "2017/01/01 1", -1},
                          Case{"2017/01/30 4294967295", "2017/01/30 0", 1}, Case{nullptr, "2017/01/30 5", 0},
                          Case{"2017/01/30 5", nullptr, 0}, Case{"garbage", "2017/01/30 5", 0},
                          Case{"2017/01/30 5", "2017/01/30", 0}, Case{"", "", 0}}) {
      int rc = StrCompareSessions(c.a, c.b);
      EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << Or(c.a) << " vs " << Or(c.b);
    }
    EXPECT_EQ(StrCompareSessions("2017/01/30 5", "2017/01/30 7"), -2);  // the difference of the numbers
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("  StrCompareSessions: \"garbage\" and/or \"2017/01/30 5\" not in correct format\n"),
            std::string::npos)
      << r.trace;
}

TEST(KeyIdTest, WriteAndRead) {
  struct tm when = {};
  when.tm_year = 117;
  when.tm_mon = 0;
  when.tm_mday = 30;
  when.tm_hour = 12;
  // A negative value lets mktime find out whether daylight saving time applies; the 0 left by the
  // initialiser would claim standard time.
  when.tm_isdst = -1;
  time_t t = mktime(&when);
  char out[KID_MAX + 1];
  EXPECT_EQ(StrToKID("abc", t, out), 16);
  EXPECT_STREQ(out, "R-2017/01/30-abc");
  EXPECT_EQ(StrToKIDNum(12, t, out), 15);
  EXPECT_STREQ(out, "R-2017/01/30-12");
  // The prefix "R-2017/01/30-" takes 13 characters, so 53 of the 100 letters fit into 66. The
  // returned length is that of the cut text, not the 113 of the full one.
  EXPECT_EQ(StrToKID(std::string(100, 'k').c_str(), t, out), KID_MAX);
  EXPECT_EQ(strlen(out), (size_t)KID_MAX);

  struct Case {
    const char* kid;
    int rc;
    const char* out;
  };
  for (const Case& c : {Case{"R-2017/01/30-12", 0, "12"}, Case{"R-2017/01/30-a-b", 0, "a-b"}, Case{"R-nodash", 0, "nodash"},
                        Case{"R-", 0, ""}, Case{"X-1", -1, ""}, Case{"r-1-2", -1, ""}, Case{"", -1, ""},
                        Case{nullptr, -1, ""}}) {
    char back[KID_MAX + 1] = "junk";
    EXPECT_EQ(StrFromKID(back, c.kid), c.rc) << Or(c.kid);
    EXPECT_STREQ(back, c.out) << Or(c.kid);
  }
  char back[KID_MAX + 1];
  std::string longKid = "R-d-" + std::string(100, 'x');
  EXPECT_EQ(StrFromKID(back, longKid.c_str()), 0);
  EXPECT_EQ(strlen(back), (size_t)KID_MAX);
}

TEST(MediumIdTest, AddressTimePidAndCounter) {
  auto r = zt::RunTraced([] {
    // A dotted address lets gethostbyname() answer without a name lookup, so the result does not
    // depend on the network.
    snprintf(cmnGlobal->hostName, sizeof cmnGlobal->hostName, "%s", "127.0.0.1");
    // The stamp is the wall clock's seconds, read here on a simulated clock:
    // the real one, read by the test through time(), is a coarser clock that
    // can still show the last second when the id's stamp shows the next.
    zt::FakeClock clock(1700000000);
    std::string first = StrGenerateMediumId();
    std::string second = StrGenerateMediumId();
    EXPECT_EQ(StrGenerateMediumId(), CmnGetPtd()->mediumId);
    unsigned address = 0, stamp = 0, pid = 0, counter = 0;
    EXPECT_EQ(sscanf(first.c_str(), "%8x:%8x:%4x:%4x", &address, &stamp, &pid, &counter), 4) << first;
    EXPECT_EQ(first.size(), 27u);
    EXPECT_EQ(first.substr(0, 9), "0100007f:");  // 127.0.0.1 read in host byte order
    EXPECT_EQ(stamp, 1700000000u);
    // The id holds only the low 16 bits of the process id: 70000 would appear as 1170.
    EXPECT_EQ(pid, (unsigned)(getpid() & 0xFFFF));
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(second.substr(second.size() - 5), ":0002");

    cmnGlobal->hostName[0] = '\0';  // no address: 0, traced
    std::string third = StrGenerateMediumId();
    EXPECT_EQ(third.substr(0, 9), "00000000:");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("[StrGenerateMediumId] gethostbyname() failed, errno="),
            std::string::npos)
      << r.trace;
}

}  // namespace
