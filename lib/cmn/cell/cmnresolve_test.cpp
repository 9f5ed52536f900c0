// Name resolution: canonical host names, getaddrinfo, the DNS retry settings and the inet port.
#include "cmn/cell/cmnresolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

TEST(CmnExpandHostname, NamesWithDomainAreOnlyLowerCased) {
  EXPECT_EQ(CmnExpandHostname(nullptr), nullptr);
  EXPECT_EQ(CmnExpandHostname(""), nullptr);
  // No look-up: such a name is taken as fully qualified.
  EXPECT_STREQ(CmnExpandHostname("DB1.Example"), "db1.example");
}

TEST(CmnExpandHostname, BareNameIsResolvedToItsCanonicalForm) {
  setenv("ZR4_IPC_DNSRETRYCOUNT", "0", 1);
  EXPECT_STREQ(CmnExpandHostname("LocalHost"), "localhost");
  char* result = nullptr;
  EXPECT_EQ(CmnExpandHostName("localhost", &result), 1);
  EXPECT_EQ(zt::Take(result), "localhost");
  EXPECT_EQ(CmnExpandHostName(nullptr, &result), -1);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(CmnExpandHostName("zelt-no-such-host-for-tests", &result), 0);
  EXPECT_EQ(zt::Take(result), "zelt-no-such-host-for-tests");
}

TEST(CmnGetAddrInfo, ResolvesLocalNames) {
  setenv("ZR4_IPC_DNSRETRYCOUNT", "0", 1);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  ASSERT_EQ(CmnGetAddrInfo("localhost", nullptr, &hints, &list), 0);
  EXPECT_NE(list, nullptr);
  freeaddrinfo(list);
}

// Each setting is read once per process: one child per case.
TEST(CmnDnsRetry, SettingsAndTheirDefaults) {
  const struct {
    const char* count;
    const char* ms;
    int wantCount;
    int wantMs;
  } cases[] = {
      {nullptr, nullptr, 5, 1000},
      {"2", "250", 2, 250},
      {"-3", "-1", 5, 1000},
      {"0", "0", 0, 0},
      {"many", "x", 5, 1000},
  };
  for (const auto& c : cases) {
    auto r = zt::ChildChecks([&] {
      if (c.count != nullptr) setenv("ZR4_IPC_DNSRETRYCOUNT", c.count, 1);
      else unsetenv("ZR4_IPC_DNSRETRYCOUNT");
      if (c.ms != nullptr) setenv("ZR4_IPC_DNSRETRYTIME", c.ms, 1);
      else unsetenv("ZR4_IPC_DNSRETRYTIME");
      EXPECT_EQ(CmnDnsRetryCount(), c.wantCount);
      EXPECT_EQ(CmnDnsRetryTimeMs(), c.wantMs);
      setenv("ZR4_IPC_DNSRETRYCOUNT", "9", 1);  // read once: no change now
      EXPECT_EQ(CmnDnsRetryCount(), c.wantCount);
    });
    EXPECT_EQ(r.exitCode, 0) << (c.count != nullptr ? c.count : "unset") << "\n" << r.err;
  }
}

// "Try again" from the resolver is retried after the retry time, up to the
// retry count; other answers are returned at once.  The waits run on the
// simulated clock.
TEST(CmnDnsRetry, TryAgainIsRetriedAfterTheRetryTime) {
  auto r = zt::ChildChecks([] {
    setenv("ZR4_IPC_DNSRETRYCOUNT", "3", 1);
    setenv("ZR4_IPC_DNSRETRYTIME", "1500", 1);
    struct addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* list = nullptr;
    zt::FakeClock clock;
    zt::SysFaults faults;
    // Two answers "try again", then the real one.
    faults.Fail(CmnSysId::getaddrinfo, EAI_AGAIN, 1, 2);
    ASSERT_EQ(CmnGetAddrInfo("127.0.0.1", nullptr, &hints, &list), 0);
    freeaddrinfo(list);
    EXPECT_EQ(faults.Calls(CmnSysId::getaddrinfo), 3);
    EXPECT_EQ(clock.SleptMs(), 3000);
    // Always "try again": the first try and three retries.
    faults.Fail(CmnSysId::getaddrinfo, EAI_AGAIN, 1, 100);
    list = nullptr;
    EXPECT_EQ(CmnGetAddrInfo("127.0.0.1", nullptr, &hints, &list), EAI_AGAIN);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(faults.Calls(CmnSysId::getaddrinfo), 3 + 4);
    EXPECT_EQ(clock.SleptMs(), 3000 + 4500);
    // Any other failure is final.
    faults.Clear();
    faults.Fail(CmnSysId::getaddrinfo, EAI_NONAME);
    EXPECT_EQ(CmnGetAddrInfo("127.0.0.1", nullptr, &hints, &list), EAI_NONAME);
    EXPECT_EQ(faults.Calls(CmnSysId::getaddrinfo), 3 + 4 + 1);
    EXPECT_EQ(clock.SleptMs(), 3000 + 4500);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(CmnGetInetPort, EnvironmentThenServicesThenDefault) {
  const struct {
    const char* value;
    int want;
  } cases[] = {
      {"4000", 4000}, {"65535", 65535}, {"0", 0}, {"65536", 0}, {"abc", 0}, {nullptr, 0},
  };
  // The services database of the test host decides what an unset or invalid
  // value gives: its "zelt" entry, else 5555.
  struct servent* entry = getservbyname("zelt", "tcp");
  int fallback = entry != nullptr && ntohs((uint16_t)entry->s_port) != 0 ? ntohs((uint16_t)entry->s_port) : 5555;
  for (const auto& c : cases) {
    auto r = zt::ChildChecks([&] {
      if (c.value != nullptr) setenv("ZR4INETPORT", c.value, 1);
      else unsetenv("ZR4INETPORT");
      EXPECT_EQ(glInetPort, 0);
      int want = c.want != 0 ? c.want : fallback;
      EXPECT_EQ(CmnGetInetPort(), want);
      EXPECT_EQ(glInetPort, want);
      setenv("ZR4INETPORT", "1234", 1);
      EXPECT_EQ(CmnGetInetPort(), want);  // cached
    });
    EXPECT_EQ(r.exitCode, 0) << (c.value != nullptr ? c.value : "unset") << "\n" << r.err;
  }
}

}  // namespace
