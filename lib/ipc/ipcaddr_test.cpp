// Address texts: classification, groups, ranges, the filtered address lists
// of a host, the numeric text of a socket address and the lookup clock.
#include "ipc/ipcaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/testing/fakeclock.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipctest.h"

namespace {

using Strings = std::vector<std::string>;

// Checks the address text functions against literal expectations. The classification, group and
// range tests need no resolver, while the AddressLists fixture installs a StubResolver whose table
// holds a host with addresses of both families and both classes. Range and List turn the returned
// arrays into string vectors and free them, so that the tests compare plain values. Trace output
// is checked by running a call under ipt::Traced and counting the expected texts, and the clock
// test drives a fake clock.
TEST(IpcGetAddrType, TableOfTexts) {
  struct Case {
    const char* text;
    int type;
  } cases[] = {
      {"10.1.2.3", 1},      {"fe80::1", 2},    {"fe80::1%eth0", -1}, {"my-host", 0},     {"host_1", 0},
      {"10.1.2", -1},       {"10.1.2.3x", 0},  {"10.1.2.3 x", 0},    {"1.2.3.4.5", -1},  {"999.1.1.1", 1},
      {"::ffff:1.2.3.4", 2}, {"2001:DB8::a", 2}, {"g::1", -1},        {"", -1},           {"1.2.3.4/8", -1},
      {"host.example", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IpcGetAddrType(c.text), c.type) << c.text;
  EXPECT_EQ(IpcGetAddrType(nullptr), -1);
}

TEST(IpcIPToGroups, FourBytesOrEightGroupsMostSignificantFirst) {
  uint32_t g[8] = {0};
  ASSERT_EQ(IpcIPToGroups("10.1.2.250", g), 0);
  EXPECT_EQ(std::vector<uint32_t>(g, g + 4), (std::vector<uint32_t>{10, 1, 2, 250}));
  // The "::" stands for the four zero groups that bring the text up to eight.
  ASSERT_EQ(IpcIPToGroups("2001:db8::ff:1", g), 0);
  EXPECT_EQ(std::vector<uint32_t>(g, g + 8), (std::vector<uint32_t>{0x2001, 0xdb8, 0, 0, 0, 0, 0xff, 1}));
  EXPECT_EQ(IpcIPToGroups("999.1.1.1", g), -1);
  EXPECT_EQ(IpcIPToGroups("fe80::1%eth0", g), -1);
  EXPECT_EQ(IpcIPToGroups(nullptr, g), -1);
}

Strings Range(const char* first, const char* last) {
  // Items copies the strings, so the array can be freed before the result is returned.
  array_t arr = IpcGetIPRangeList(first, last);
  Strings out = ipt::Items(arr);
  array_free(&arr);
  return out;
}

TEST(IpcGetIPRangeList, EnumeratesWithTheCarryAndThePerGroupEndRule) {
  Strings s = Range("10.0.0.250", "10.0.1.2");
  EXPECT_EQ(s, (Strings{"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.0.255",
                        "10.0.1.0", "10.0.1.1", "10.0.1.2"}));
  // With no end the count limit stops the list: 255 addresses from .1 end at .255, just before a
  // carry.
  s = Range("10.0.0.1", nullptr);
  ASSERT_EQ(s.size(), 255u);
  EXPECT_EQ(s.front(), "10.0.0.1");
  EXPECT_EQ(s.back(), "10.0.0.255");
  EXPECT_EQ(Range("10.0.0.1", ""), s);
  EXPECT_EQ(Range("10.0.0.9", "10.0.0.5"), (Strings{"10.0.0.9"}));
  // Each group of 10.0.1.x is compared with its own group of the end.
  EXPECT_EQ(Range("10.0.1.0", "10.0.0.5"),
            (Strings{"10.0.1.0", "10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5"}));
  // The enumeration stops after six texts, because the carry runs through all groups and pushes
  // the first one past 255.
  EXPECT_EQ(Range("255.255.255.250", nullptr), (Strings{"255.255.255.250", "255.255.255.251", "255.255.255.252",
                                                        "255.255.255.253", "255.255.255.254", "255.255.255.255"}));
  s = Range("10.0.0.0", "10.0.5.0");
  ASSERT_EQ(s.size(), 255u);
  EXPECT_EQ(s.back(), "10.0.0.254");
}

TEST(IpcGetIPRangeList, IPv6CountsInTheLastGroupWithoutLeadingZeros) {
  EXPECT_EQ(Range("2001:db8::fffe", "2001:db8::1:1"),
            (Strings{"2001:db8:0:0:0:0:0:fffe", "2001:db8:0:0:0:0:0:ffff", "2001:db8:0:0:0:0:1:0",
                     "2001:db8:0:0:0:0:1:1"}));
  Strings s = Range("fe80::0a", nullptr);
  ASSERT_EQ(s.size(), 255u);
  // The 255th address lies 254 above the first: 0x0a + 0xfe = 0x108.
  EXPECT_EQ(s.back(), "fe80:0:0:0:0:0:0:108");
}

TEST(IpcGetIPRangeList, BadEndsGiveAnEmptyArrayAndError3011) {
  struct Case {
    const char* first;
    const char* last;
  } cases[] = {
      {"10.0.0.1", "fe80::1"}, {"", nullptr}, {nullptr, "10.0.0.1"}, {"host", "10.0.0.1"},
      {"10.0.0.1", "host"},    {"1.2.3", nullptr}, {"999.1.1.1", "10.0.0.1"}, {"10.0.0.1", "10.0.0.256"},
  };
  for (const Case& c : cases) {
    // The error is cleared before each case, so that one case cannot pass on the error left by the
    // case before it.
    ErhClear("t", 0);
    EXPECT_TRUE(Range(c.first, c.last).empty()) << (c.first ? c.first : "NULL");
    EXPECT_EQ(ErhGetError(), IPC_ERR_RESOLVE) << (c.first ? c.first : "NULL");
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  }
  ErhClear("t", 0);
}

TEST(IpcGetIPRangeList, TracesTheTypesOfMixedEnds) {
  auto r = ipt::Traced([] { EXPECT_TRUE(Range("10.0.0.1", "fe80::1").empty()); });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The numbers are the kinds of the two ends, 1 for IPv4 and 2 for IPv6.
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetIPRangeList] invalid address type(s)! from=1 to=2"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "(array.len) 0"), 1) << r.trace;
}

class AddressLists : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    // No preferred family, so that the lookup returns both the IPv4 and the IPv6 entries of the
    // table.
    inst_->preferredFamily = 0;
    stub_.Answer("multi", {"127.0.0.1", "::1", "fe80::1", "10.1.2.3", "2001:db8::1"});
  }
  Strings List(const char* host, int flags) {
    array_t arr = IpcResolveIPAddressList(host, flags);
    Strings out = ipt::Items(arr);
    array_free(&arr);
    return out;
  }
  // As a member the stub is in the resolver seam before SetUp runs, and its destructor puts the
  // default resolver back after each test.
  ipt::StubResolver stub_;
};

TEST_F(AddressLists, FlagsChooseTheClassesAndTheGroupForm) {
  EXPECT_EQ(List("multi", 0x2), (Strings{"10.1.2.3", "2001:db8::1"}));
  EXPECT_EQ(List("multi", 0x1), (Strings{"127.0.0.1", "::1", "fe80::1"}));
  // 0x6 joins the other class with the group form, which changes the IPv6 text and leaves the IPv4
  // text as it is.
  EXPECT_EQ(List("multi", 0x6), (Strings{"10.1.2.3", "2001:db8:0:0:0:0:0:1"}));
  EXPECT_EQ(List("multi", 0x5), (Strings{"127.0.0.1", "0:0:0:0:0:0:0:1", "fe80:0:0:0:0:0:0:1"}));
  EXPECT_EQ(List("multi", 0x3).size(), 5u);
  EXPECT_TRUE(List("multi", 0).empty());
  // The last request still has no flags, which shows that a successful lookup is not followed by
  // the numeric one.
  EXPECT_EQ(stub_.hints.back().ai_flags, 0);
  EXPECT_EQ(stub_.hints.back().ai_socktype, SOCK_STREAM);
  EXPECT_EQ(stub_.hints.back().ai_protocol, IPPROTO_TCP);
}

TEST_F(AddressLists, AnUnknownNameIsAskedAgainNumerically) {
  EXPECT_TRUE(List("nowhere", 0x3).empty());
  // The name is not in the table, so the stub answers EAI_NONAME to both the plain and the numeric
  // request.
  ASSERT_EQ(stub_.calls, 2);
  EXPECT_EQ(stub_.hints[0].ai_flags, 0);
  EXPECT_EQ(stub_.hints[1].ai_flags, AI_NUMERICHOST);
  stub_.Fail("down", EAI_FAIL);
  EXPECT_TRUE(List("down", 0x3).empty());
  // EAI_FAIL does not say that the name is unknown, so there is no second request.
  EXPECT_EQ(stub_.CallsFor("down"), 1);
  EXPECT_EQ(List("10.9.8.7", 0x2), (Strings{"10.9.8.7"}));
}

TEST_F(AddressLists, FirstAddressAndTracedList) {
  char text[65] = "junk";
  EXPECT_STREQ(IpcGetIPAddress("multi", text, 0x2), "10.1.2.3");
  EXPECT_STREQ(IpcGetIPAddress("nowhere", text, 0x3), "");
  auto r = ipt::Traced([] {
    array_t arr = IpcGetIPAddressList("multi", 0x2);
    EXPECT_EQ(arr.count, 2);
    array_free(&arr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.trace, "  IP addresses: array_dump("), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "|array_t[1]='2001:db8::1'"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "(array.len) 2"), 1) << r.trace;
}

TEST_F(AddressLists, SockAddrToStrFillsTheInstanceScratchText) {
  struct sockaddr_storage a = ipt::SockAddr("fe80::5");
  // 28 is the size of a sockaddr_in6.
  const char* text = IpcSockAddrToStr(inst_, reinterpret_cast<struct sockaddr*>(&a), 28);
  EXPECT_STREQ(text, "fe80::5");
  EXPECT_EQ(text, inst_->addrText);
  EXPECT_STREQ(IpcSockAddrToStr(nullptr, reinterpret_cast<struct sockaddr*>(&a), 28), "");
}

TEST(IpcTimeNow, WallSecondsWithMilliseconds) {
  zt::FakeClock clock(1700000000);
  clock.AdvanceMs(1234);
  // 1700000000 s plus 1234 ms gives 1700000001.234; doubles of this size lie about 2.4e-7 apart,
  // hence the tolerance of 1e-6.
  double now = IpcTimeNow();
  EXPECT_NEAR(now, 1700000001.234, 1e-6);
  clock.AdvanceNs(999999);  // below a millisecond: not seen
  EXPECT_EQ(IpcTimeNow(), now);
  // This nanosecond completes the millisecond begun by the 999999 before it, so the result moves
  // on by 0.001.
  clock.AdvanceNs(1);
  EXPECT_NEAR(IpcTimeNow() - now, 0.001, 1e-6);
}

}  // namespace
