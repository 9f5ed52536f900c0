// Name resolution: the preferred family of IpcGetAddrInfo, host information
// with its retries, cache, expiry and overrides, and the host name of an
// address.  The resolver is the table stub of ipcaddrtest.h and time the fake
// clock, so retries and expiry run in no real time.
#include "ipc/ipchost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmn/core/cmntime.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipctest.h"

namespace {

using Strings = std::vector<std::string>;

// The fake clock of a traced child, for stub answers that take time.
zt::FakeClock* clock_ = nullptr;

// A hook that lets `ms` of simulated time pass.
std::function<void()> Takes(int ms) {
  // The hook reads clock_ when it is called, not when it is made, so it can be installed before
  // the clock exists and does nothing while there is none.
  return [ms] {
    if (clock_ != nullptr) clock_->AdvanceMs(ms);
  };
}

// Fixture with a running instance and a stub resolver that knows two names: "a" with one IPv4
// address and a canonical name, and "b" with one address of each family. Tests compare the stub's
// call counts and recorded hints with what the cache should have spared.
class HostInfo : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    unsetenv("ZR4_DNSTIMEOUT");
    IpcFixture::SetUp();
    // Replaces whatever family IpcInit chose on this machine, so that results do not depend on its
    // interfaces.
    inst_->preferredFamily = 0;
    stub_.Answer("a", {"10.1.1.1"}, "a.example");
    stub_.Answer("b", {"10.2.2.2", "fe80::2"});
  }
  void TearDown() override {
    // Also cleared here so that a test that ends early does not pass its number of tries on to the
    // next one.
    unsetenv("ZR4_DNSTIMEOUT");
    IpcFixture::TearDown();
  }
  int Cached(const char* host) {
    HashPos pos;
    // Searches the table directly, without a lookup that could empty it. Gives 1 for a cached
    // failure too, since that is an entry whose value is NULL.
    return hash_find(&pos, &inst_->hostCache, host);
  }
  ipt::StubResolver stub_;
};

// ---- IpcGetAddrInfo and the preferred family ------------------------------------

TEST_F(HostInfo, PreferenceRefusesTheOtherFamilyWithoutALookup) {
  // Two rows are refused; the others reach the resolver, including both with preference 0, which
  // excludes nothing.
  struct Case {
    int preference;
    int family;
    bool asked;
  } cases[] = {
      {AF_INET, AF_INET6, false}, {AF_INET6, AF_INET, false}, {AF_INET, AF_INET, true},
      {AF_INET6, AF_INET6, true}, {0, AF_INET, true},         {0, AF_INET6, true},
  };
  for (const Case& c : cases) {
    inst_->preferredFamily = c.preference;
    int before = stub_.calls;
    // A non-NULL start value proves that a refusal writes NULL itself and does not merely leave
    // the caller's variable alone.
    struct addrinfo* list = reinterpret_cast<struct addrinfo*>(0x1);
    int rc = IpcGetAddrInfo("b", nullptr, c.family, SOCK_STREAM, IPPROTO_TCP, 0, &list);
    EXPECT_EQ(stub_.calls - before, c.asked ? 1 : 0) << c.preference << "/" << c.family;
    EXPECT_EQ(rc, 0);
    if (c.asked) {
      EXPECT_NE(list, nullptr);
      freeaddrinfo(list);
    } else {
      EXPECT_EQ(list, nullptr);
    }
  }
}

TEST_F(HostInfo, FamilyZeroIsChosenFromTheHostText) {
  // The first two rows show a literal overriding the opposite preference. "1.2.3" is neither a
  // literal nor a name and the last host is empty, so both are asked for with family 0 in spite of
  // the preference.
  struct Case {
    const char* host;
    int preference;
    int family;  // what the resolver is asked for
  } cases[] = {
      {"10.1.2.3", AF_INET6, AF_INET}, {"::1", AF_INET, AF_INET6}, {"a", AF_INET, AF_INET},
      {"a", AF_INET6, AF_INET6},       {"a", 0, 0},                {"1.2.3", AF_INET, 0},
      {"", AF_INET, 0},
  };
  for (const Case& c : cases) {
    inst_->preferredFamily = c.preference;
    struct addrinfo* list = nullptr;
    IpcGetAddrInfo(c.host, nullptr, 0, SOCK_STREAM, IPPROTO_TCP, 0, &list);
    if (list != nullptr) freeaddrinfo(list);
    EXPECT_EQ(stub_.hints.back().ai_family, c.family) << c.host << " pref " << c.preference;
  }
}

TEST_F(HostInfo, WithoutInstanceTheArgumentsPassUnchanged) {
  // With this preference a live instance would refuse the AF_INET6 request below. After
  // IpcTerminate the request must reach the resolver, and the family 0 of the second one must stay
  // 0.
  inst_->preferredFamily = AF_INET;
  IpcTerminate();
  struct addrinfo* list = nullptr;
  EXPECT_EQ(IpcGetAddrInfo("b", nullptr, AF_INET6, SOCK_STREAM, IPPROTO_TCP, 0, &list), 0);
  ASSERT_NE(list, nullptr);
  freeaddrinfo(list);
  IpcGetAddrInfo("a", nullptr, 0, SOCK_STREAM, IPPROTO_TCP, 0, &list);
  freeaddrinfo(list);
  EXPECT_EQ(stub_.hints.back().ai_family, 0);
  EXPECT_EQ(stub_.calls, 2);
}

// ---- IpcGetHostInfoEx: lookups, cache and retries ----------------------------------

TEST_F(HostInfo, ResolvesOnceAndAnswersFromTheCache) {
  struct addrinfo* a = IpcGetHostInfo("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ipt::Texts(a), (Strings{"10.1.1.1"}));
  EXPECT_STREQ(a->ai_canonname, "a.example");
  EXPECT_EQ(stub_.hints.back().ai_flags, AI_CANONNAME);
  EXPECT_EQ(stub_.hints.back().ai_socktype, SOCK_STREAM);
  EXPECT_EQ(stub_.hints.back().ai_protocol, IPPROTO_TCP);
  // Equal pointers show that the cached list itself is handed out and not a copy, which is why the
  // test frees nothing.
  EXPECT_EQ(IpcGetHostInfo("a"), a);
  EXPECT_EQ(IpcGetHostInfoEx("a", 1, 0, 1), a);
  EXPECT_EQ(stub_.calls, 1);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(HostInfo, NameErrorsAreNotRetriedAndStayFailedInTheCache) {
  for (int rc : {EAI_NONAME, EAI_NODATA}) {
    // Each code gets its own host name, because the first failure would otherwise be answered from
    // the cache.
    std::string host = "gone" + std::to_string(rc);
    stub_.Fail(host, rc);
    ErhClear("t", 0);
    EXPECT_EQ(IpcGetHostInfo(host.c_str()), nullptr);
    EXPECT_EQ(stub_.CallsFor(host), 1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_RESOLVE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    EXPECT_EQ(Cached(host.c_str()), 1);
    // The error is cleared so that the check after the second lookup can tell a newly marked error
    // from the old one.
    ErhClear("t", 0);
    EXPECT_EQ(IpcGetHostInfo(host.c_str()), nullptr);
    EXPECT_EQ(stub_.CallsFor(host), 1);
    EXPECT_EQ(ErhGetError(), 0) << "a cached failure marks nothing";
  }
}

TEST_F(HostInfo, TryAgainIsTriedSixTimesWithFivePauses) {
  stub_.Fail("flaky", EAI_AGAIN);
  zt::FakeClock clock;
  EXPECT_EQ(IpcGetHostInfo("flaky"), nullptr);
  EXPECT_EQ(stub_.CallsFor("flaky"), 6);
  // Six tries have five gaps of 1 second, hence 5000 ms; there is no pause after the last failure.
  EXPECT_EQ(clock.Sleeps(), 5);
  EXPECT_EQ(clock.SleptMs(), 5000);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RESOLVE);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
}

TEST_F(HostInfo, TriesArgumentAndItsReplacementByTheEnvironment) {
  // Sleep is the pause times one less than the calls: 3 tries 2 seconds apart give 4000 ms. Tries
  // of 0 still make one call. The variable both lowers the argument (6 to 1) and raises it (1 to
  // 4), and a pause of 0 retries without sleeping.
  struct Case {
    const char* env;  // ZR4_DNSTIMEOUT, NULL unset
    int tries;
    int pause;
    int calls;
    int sleptMs;
  } cases[] = {
      {nullptr, 3, 2, 3, 4000}, {nullptr, 1, 1, 1, 0}, {nullptr, 0, 1, 1, 0},
      {"1", 6, 1, 1, 0},        {"3", 6, 1, 3, 2000}, {"4", 1, 0, 4, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string host = "flaky" + std::to_string(n++);
    // EAI_FAIL is retried just like EAI_AGAIN; only the two name errors end the loop early.
    stub_.Fail(host, EAI_FAIL);
    if (c.env != nullptr) setenv("ZR4_DNSTIMEOUT", c.env, 1);
    zt::FakeClock clock;
    EXPECT_EQ(IpcGetHostInfoRetry(host.c_str(), c.tries, c.pause), nullptr);
    EXPECT_EQ(stub_.CallsFor(host), c.calls) << host;
    EXPECT_EQ(clock.SleptMs(), c.sleptMs) << host;
    unsetenv("ZR4_DNSTIMEOUT");
  }
}

TEST_F(HostInfo, RetriesAndFailuresAreTracedAndLogged) {
  stub_.Fail("flaky", EAI_AGAIN);
  stub_.Fail("gone", EAI_NONAME);
  auto r = ipt::Traced([this] {
    zt::FakeClock clock;
    EXPECT_EQ(IpcGetHostInfo("flaky"), nullptr);
    EXPECT_EQ(IpcGetHostInfo("gone"), nullptr);
    EXPECT_EQ(IpcGetHostInfo(""), nullptr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.trace, "hostname='flaky', retry=6, delay_sec=1"), 1) << r.trace;
  // The trace counts what is left after the failed try, so six tries give lines from 5 down to 1;
  // the sixth failure goes to debug.log instead.
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetHostInfoEx] error=" + std::to_string(EAI_AGAIN) + ", 5 retries left"), 1);
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetHostInfoEx] error=" + std::to_string(EAI_AGAIN) + ", 1 retries left"), 1);
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcGetHostInfoEx] getaddrinfo(flaky) returned " + std::to_string(EAI_AGAIN)),
            1)
      << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetHostInfoEx] getaddrinfo() returned EAI_NONAME -> don't retry"), 1);
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcGetHostInfoEx] empty_hostname"), 1) << r.debugLog;
}

TEST_F(HostInfo, AnEmptyNameIsRefusedAndNotCached) {
  // An empty text and a null pointer take the same path: error marked, resolver not asked and no
  // entry made.
  for (const char* host : {"", static_cast<const char*>(nullptr)}) {
    ErhClear("t", 0);
    EXPECT_EQ(IpcGetHostInfo(host), nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_RESOLVE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  }
  EXPECT_EQ(stub_.calls, 0);
  EXPECT_EQ(inst_->hostCache.count, 0u);
}

TEST_F(HostInfo, AnEmptyAnswerIsAFailureAndCached) {
  // The stub reports success without any address, which Resolve turns into a marked failure. The
  // second lookup is then answered by the cached NULL, so one call remains.
  stub_.Answer("empty", {});
  EXPECT_EQ(IpcGetHostInfo("empty"), nullptr);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RESOLVE);
  EXPECT_EQ(IpcGetHostInfo("empty"), nullptr);
  EXPECT_EQ(stub_.CallsFor("empty"), 1);
}

TEST_F(HostInfo, TheCacheIsEmptiedWhenItsStampIsOverSixtySecondsOld) {
  zt::FakeClock clock;
  stub_.Fail("gone", EAI_NONAME);
  struct addrinfo* first = IpcGetHostInfo("a");
  EXPECT_EQ(IpcGetHostInfo("gone"), nullptr);
  // At exactly 60 seconds the difference is not above the limit, so both the list and the cached
  // failure are still used and the count stays at 2.
  clock.AdvanceMs(60000);
  EXPECT_EQ(IpcGetHostInfo("a"), first);
  EXPECT_EQ(IpcGetHostInfo("gone"), nullptr);
  EXPECT_EQ(stub_.calls, 2);
  clock.AdvanceMs(1000);  // 61 s since the stamp
  // The old list is freed by this call, so the result is compared with NULL only and never with
  // first.
  EXPECT_NE(IpcGetHostInfo("a"), nullptr);
  EXPECT_EQ(stub_.CallsFor("a"), 2);
  // Asking for "a" dropped this entry as well, and it returns only when its own name is looked up
  // again.
  EXPECT_EQ(Cached("gone"), 0) << "emptied as a whole";
  EXPECT_EQ(IpcGetHostInfo("gone"), nullptr);
  EXPECT_EQ(stub_.CallsFor("gone"), 2);
}

TEST_F(HostInfo, TheKeepCacheFlagNeverEmptiesTheCache) {
  zt::FakeClock clock;
  struct addrinfo* first = IpcGetHostInfo("a");
  clock.AdvanceMs(120000);
  // The stamp is 120 seconds old, yet the flag keeps the first list valid, and the new name is
  // added beside it.
  EXPECT_EQ(IpcGetHostInfoEx("a", 1, 0, 1), first);
  EXPECT_NE(IpcGetHostInfoEx("b", 1, 0, 1), nullptr);
  EXPECT_EQ(stub_.calls, 2);
  EXPECT_EQ(inst_->hostCache.count, 2u);
  // The same lookup without the flag finds the old stamp, empties both entries and stores only "a"
  // again.
  IpcGetHostInfo("a");
  EXPECT_EQ(stub_.CallsFor("a"), 2);
  EXPECT_EQ(inst_->hostCache.count, 1u);
}

TEST_F(HostInfo, AfterEmptyingTheStampIsTheEndOfTheLookup) {
  zt::FakeClock clock;
  IpcGetHostInfo("b");
  clock.AdvanceMs(61000);
  // The lookup starts at 61 seconds, empties the cache and ends at 66, which becomes the stamp. At
  // 126 the difference is 60 and the list is still cached; a stamp from the start would give 65
  // and force a second call.
  stub_.answers["a"].during = [&clock] { clock.AdvanceMs(5000); };  // a slow lookup
  IpcGetHostInfo("a");
  EXPECT_EQ(inst_->hostCacheTime, (int64_t)CmnNow());
  clock.AdvanceMs(60000);  // 65 s after the lookup began, 60 after it ended
  IpcGetHostInfo("a");
  EXPECT_EQ(stub_.CallsFor("a"), 1);
}

TEST_F(HostInfo, SlowLookupsWriteAWarningAndLevel112ListsTheResult) {
  // 600 ms is above the limit of half a second and 400 ms below it, so only the first name may
  // appear in debug.log, while both results are traced.
  stub_.answers["a"].during = Takes(600);
  stub_.Answer("quick", {"10.3.3.3"});
  stub_.answers["quick"].during = Takes(400);
  auto r = ipt::Traced([] {
    zt::FakeClock clock;
    // The pointer is set inside the traced function because the clock lives there; it is cleared
    // again before that clock goes out of scope.
    clock_ = &clock;
    EXPECT_NE(IpcGetHostInfo("a"), nullptr);
    EXPECT_NE(IpcGetHostInfo("quick"), nullptr);
    clock_ = nullptr;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "ipw_getaddrinfo(a) Network performance warning: took 0.600000 sec"), 1)
      << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "ipw_getaddrinfo(quick)"), 0) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.trace, "=== Host info ==="), 2) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "ai_socktype=1   ai_protocol=6   ai_addrlen=16  ai_canonname='a.example' "
                                 "ai_addr=10.1.1.1"),
            1)
      << r.trace;
}

TEST_F(HostInfo, WithoutInstanceNothingIsResolved) {
  IpcTerminate();
  ErhClear("t", 0);
  EXPECT_EQ(IpcGetHostInfo("a"), nullptr);
  // The missing instance is reported by its own error and not as a failed resolution, and the
  // function returns before the resolver is reached.
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  EXPECT_EQ(stub_.calls, 0);
}

// ---- ZELT_HOSTS ---------------------------------------------------------------------

class HostOverrides : public ::testing::Test {
 protected:
  // The variable has to be set before IpcInit, which is what reads it into the table. That is why
  // each test starts the instance itself with its own value.
  void Start(const char* value) {
    setenv("ZELT_HOSTS", value, 1);
    ErhClear("t", 0);
    ASSERT_EQ(IpcInit(0), 0);
    inst_ = IpcPeekInstance();
    inst_->preferredFamily = 0;
  }
  void TearDown() override {
    IpcTerminate();
    unsetenv("ZELT_HOSTS");
    ErhClear("t", 0);
  }
  IpcInstance* inst_ = nullptr;
  ipt::StubResolver stub_;
};

TEST_F(HostOverrides, LiteralsAnswerWithoutTheResolverAndAreNeverCached) {
  // Two tokens are valid; "bad" has no colon and "x:name" has no address literal, so neither of
  // these makes a record.
  Start("db:10.0.0.5,host6:[::1],bad,x:name");
  stub_.failAll = EAI_AGAIN;  // the resolver is down
  zt::FakeClock clock;
  // The second round shows that nothing changed after the first: the same records answer and the
  // cache stays empty.
  for (int round = 0; round < 2; round++) {
    struct addrinfo* db = IpcGetHostInfo("db");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->ai_family, AF_INET);
    EXPECT_EQ(db->ai_flags, AI_PASSIVE);
    EXPECT_EQ(db->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(db->ai_protocol, IPPROTO_TCP);
    EXPECT_EQ(db->ai_addrlen, 16u);
    EXPECT_STREQ(db->ai_canonname, "db");
    EXPECT_EQ(db->ai_next, nullptr);
    EXPECT_EQ(ipt::Texts(db), (Strings{"10.0.0.5"}));
    EXPECT_EQ(ipw_getport(db->ai_addr), 0);
    struct addrinfo* h6 = IpcGetHostInfo("host6");
    ASSERT_NE(h6, nullptr);
    EXPECT_EQ(h6->ai_family, AF_INET6);
    EXPECT_EQ(h6->ai_addrlen, 28u);
    EXPECT_EQ(ipt::Texts(h6), (Strings{"::1"}));
  }
  EXPECT_EQ(stub_.calls, 0);
  EXPECT_EQ(inst_->hostCache.count, 0u);
  EXPECT_EQ(inst_->hostOverrides.count, 2u);
  EXPECT_EQ(IpcGetHostInfo("bad"), nullptr);
  EXPECT_EQ(IpcGetHostInfo("x"), nullptr);
  // Skipped tokens leave their names to the resolver, which is down, so each name uses all six
  // tries on the fake clock.
  EXPECT_EQ(stub_.CallsFor("bad"), 6);
  EXPECT_EQ(stub_.CallsFor("x"), 6);
}

TEST_F(HostOverrides, BracketsBlanksAndRepeatedNames) {
  // Covers leading blanks, an IPv6 text with and without brackets, a missing closing bracket, a
  // repeated name, a bracketed IPv4 text and an empty name. The last three tokens are no valid
  // literals and must be skipped.
  Start("  b1:[fe80::1],b2:fe80::1,b3:[::2,dup:10.0.0.1,dup:10.0.0.2,v4:[10.9.9.9],:10.0.0.3,bad:1.2.3,"
        "far:999.1.1.1,scoped:fe80::1%eth0");
  EXPECT_EQ(ipt::Texts(IpcGetHostInfo("b1")), (Strings{"fe80::1"}));
  EXPECT_EQ(ipt::Texts(IpcGetHostInfo("b2")), (Strings{"fe80::1"}));
  EXPECT_EQ(ipt::Texts(IpcGetHostInfo("b3")), (Strings{"::2"}));
  // The later token replaced the earlier record, so the name has one entry holding the second
  // address.
  EXPECT_EQ(ipt::Texts(IpcGetHostInfo("dup")), (Strings{"10.0.0.2"}));
  EXPECT_EQ(ipt::Texts(IpcGetHostInfo("v4")), (Strings{"10.9.9.9"}));
  EXPECT_EQ(stub_.calls, 0);
  EXPECT_EQ(inst_->hostOverrides.count, 6u);  // b1 b2 b3 dup v4 and the empty name
  EXPECT_EQ(IpcGetHostInfo("bad"), nullptr);
  EXPECT_EQ(IpcGetHostInfo("far"), nullptr);
  EXPECT_EQ(IpcGetHostInfo("scoped"), nullptr);
  // One call for each of the three skipped names: the stub has no answer for them, and that
  // failure is not retried.
  EXPECT_EQ(stub_.calls, 3);
}

TEST_F(HostOverrides, UnsetOrEmptyGivesAnEmptyTable) {
  Start("");
  EXPECT_EQ(inst_->hostOverrides.count, 0u);
  setenv("ZELT_HOSTS", "a:10.0.0.1,b:10.0.0.2", 1);
  // Loading works on a running instance as well, and the result counts both stored tokens.
  EXPECT_EQ(IpcLoadHostsFromEnv(inst_), 2);
  EXPECT_NE(IpcGetHostFromEnv(inst_, "b"), nullptr);
  EXPECT_EQ(IpcGetHostFromEnv(inst_, "c"), nullptr);
  IpcHostOverridesFree(inst_);
  EXPECT_EQ(inst_->hostOverrides.count, 0u);
  // A search after the release must find nothing, which shows that the table can still be used.
  EXPECT_EQ(IpcGetHostFromEnv(inst_, "b"), nullptr);
}

TEST_F(HostOverrides, AHitIsTracedAtLevel80) {
  Start("db:10.0.0.5");
  auto r = ipt::Traced([] { EXPECT_NE(IpcGetHostInfo("db"), nullptr); }, "80");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The line ends with the name and not the address, because the trace prints the record's
  // canonical name.
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetHostFromEnv] overriding host db with environment variable ZELT_HOSTS: db"),
            1)
      << r.trace;
}

// ---- IpcGetHostname ----------------------------------------------------------------

class HostName : public HostInfo {
 protected:
  std::string Name(const char* address) {
    // The buffer starts with other text, so an empty result proves that IpcGetHostname cleared it.
    // Its 65 bytes are the smallest size the function writes into.
    char text[65] = "junk";
    EXPECT_EQ(IpcGetHostname(address, text), text);
    return text;
  }
  ipt::FakeHost host_;
};

TEST_F(HostName, NamesAddressesAndCanonicalNames) {
  stub_.names["10.2.2.2"] = "named.example";
  EXPECT_EQ(Name("10.2.2.2"), "named.example");
  EXPECT_EQ(Name("10.4.4.4"), "10.4.4.4") << "an address without a name gives its numeric text";
  EXPECT_EQ(Name("a"), "a.example") << "a name gives its canonical name";
  // The name "a" needed two requests: the numeric one failed, and the next asked for the canonical
  // name. The last two recorded hints show that order.
  EXPECT_EQ(stub_.hints[stub_.hints.size() - 2].ai_flags, AI_NUMERICHOST);
  EXPECT_EQ(stub_.hints.back().ai_flags, AI_CANONNAME);
  stub_.names["10.5.5.5"] = std::string(100, 'n');
  // A name of 100 characters is cut to 64, leaving one byte of the buffer for the terminator.
  EXPECT_EQ(Name("10.5.5.5"), std::string(64, 'n'));
  EXPECT_EQ(host_.byAddrCalls, 0);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(HostName, GethostbyaddrIsTheLastResortForIPv4LiteralsOnly) {
  // Each address still parses, but naming it fails, so IpcGetHostname has to fall back to
  // gethostbyaddr.
  stub_.nameRc = EAI_FAIL;
  host_.byAddrName = "byaddr.example";
  EXPECT_EQ(Name("10.3.3.4"), "byaddr.example");
  EXPECT_EQ(host_.byAddrCalls, 1);
  EXPECT_EQ(host_.byAddrBytes, (std::vector<uint8_t>{10, 3, 3, 4}));
  // None of these passes the IPv4 check in NameByAddr, so destination stays empty and the error is
  // marked.
  for (const char* text : {"2001:db8::5", "999.1.1.1", "nowhere", ""}) {
    ErhClear("t", 0);
    EXPECT_EQ(Name(text), "") << text;
    EXPECT_EQ(ErhGetError(), IPC_ERR_RESOLVE) << text;
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  }
  EXPECT_EQ(host_.byAddrCalls, 1) << "an IPv6 text, a bad literal or a name never reach gethostbyaddr";
  // An empty name from gethostbyaddr counts as no answer. The call is made, but the error carries
  // the EAI_FAIL of the step before it.
  host_.byAddrName = "";
  ErhClear("t", 0);
  EXPECT_EQ(Name("10.3.3.5"), "");
  EXPECT_EQ(host_.byAddrCalls, 2);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RESOLVE);
  EXPECT_EQ(ErhGetSysErrno(), EAI_FAIL) << "the last resolver code";
}

TEST_F(HostName, SlowStepsAreLogged) {
  stub_.nameRc = EAI_FAIL;
  host_.byAddrName = "byaddr.example";
  auto r = ipt::Traced([this] {
    zt::FakeClock clock;
    clock_ = &clock;
    // The three steps take different times, so each warning can be matched to its own step by the
    // seconds it reports.
    stub_.onCall = Takes(600);
    stub_.onName = Takes(700);
    host_.onByAddr = Takes(800);
    EXPECT_EQ(Name("10.3.3.4"), "byaddr.example");
    // Exactly 500 ms in each step: the limit is tested with a strict comparison, so this address
    // must not appear in debug.log at all.
    stub_.onCall = Takes(500);
    stub_.onName = Takes(500);
    host_.onByAddr = Takes(500);
    EXPECT_EQ(Name("10.3.3.5"), "byaddr.example");
    clock_ = nullptr;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "ipw_getaddrinfo(10.3.3.4) .Network performance warning: took 0.600000 sec"), 1)
      << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "ipw_getnameinfo(10.3.3.4) .Network performance warning: took 0.700000 sec"), 1)
      << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "gethostbyaddr(10.3.3.4) .Network performance warning: took 0.800000 sec"), 1)
      << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "10.3.3.5"), 0) << "half a second is not slow";
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetHostname] Using gethostbyaddr"), 2) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetHostname] hostname=byaddr.example"), 2) << r.trace;
}

}  // namespace
