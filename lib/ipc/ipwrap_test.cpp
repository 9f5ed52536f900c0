// Socket, resolver and limit wrappers: address comparison, ports, close,
// descriptor waits, rlimit traces and the retries of address-to-name lookups.
#include "ipc/ipwrap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipctest.h"

namespace {

// Exercises the wrappers on real pipes and on addresses that Addr builds from text, where "unix"
// gives a non-IP family and a colon selects IPv6. Failures that the system will not produce on
// demand come from zt::SysFaults or from stubs placed in ipwResolver. Checks of log output run
// inside ipt::Traced and then inspect the texts it returns. The resolver slots and `stub` are
// process-wide, so a test that replaces a slot must put the default back before it ends.
struct sockaddr_storage Addr(const char* text) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  if (strcmp(text, "unix") == 0) {
    ss.ss_family = AF_UNIX;
  } else if (strchr(text, ':') != nullptr) {
    auto* a6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a6->sin6_addr), 1) << text;
  } else {
    auto* a4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &a4->sin_addr), 1) << text;
  }
  return ss;
}

// sockaddr_storage is large enough and aligned for both families, so the casts to sockaddr hold
// for any text Addr accepts.
int Cmp(const char* a, const char* b) {
  struct sockaddr_storage x = Addr(a), y = Addr(b);
  return ipw_sockaddrcmp(reinterpret_cast<struct sockaddr*>(&x), reinterpret_cast<struct sockaddr*>(&y));
}

TEST(IpwSockaddrCmp, TableOfFamiliesAndEmbeddedIPv4Forms) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // 0 equal, -1 not comparable, 2 different (any non-zero)
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", 0},
      {"10.1.2.3", "10.1.2.4", 2},
      {"fe80::1", "fe80::1", 0},
      {"fe80::1", "fe80::2", 2},
      {"10.1.2.3", "::ffff:10.1.2.3", 0},
      {"::ffff:10.1.2.3", "10.1.2.3", 0},
      {"10.1.2.3", "::10.1.2.3", 0},
      {"::10.1.2.3", "10.1.2.3", 0},
      {"10.1.2.3", "::ffff:10.1.2.4", 2},
      {"0.0.0.0", "::", -1},
      {"0.0.0.1", "::1", -1},
      {"::1", "0.0.0.1", -1},
      {"0.0.0.2", "::0.0.0.2", 0},
      {"10.1.2.3", "1::ffff:10.1.2.3", -1},
      {"10.1.2.3", "::fffe:10.1.2.3", -1},
      {"unix", "10.1.2.3", -1},
      {"unix", "unix", -1},
      {"::1", "unix", -1},
  };
  for (const Case& c : cases) {
    int rc = Cmp(c.a, c.b);
    if (c.expected == 2) {
      EXPECT_NE(rc, 0) << c.a << " vs " << c.b;
    } else {
      EXPECT_EQ(rc, c.expected) << c.a << " vs " << c.b;
    }
  }
  EXPECT_EQ(ipw_sockaddrcmp(nullptr, nullptr), -1);
}

TEST(IpwSockaddr, LengthsFamiliesAndPorts) {
  struct sockaddr_storage v4 = Addr("127.0.0.1"), v6 = Addr("::1"), un = Addr("unix");
  auto* s4 = reinterpret_cast<struct sockaddr*>(&v4);
  auto* s6 = reinterpret_cast<struct sockaddr*>(&v6);
  auto* su = reinterpret_cast<struct sockaddr*>(&un);
  EXPECT_EQ(ipw_sockaddrlen(s4), 16);
  EXPECT_EQ(ipw_sockaddrlen(s6), 28);
  EXPECT_EQ(ipw_sockaddrlen(su), 0);
  EXPECT_EQ(ipw_isinet(s4), 1);
  EXPECT_EQ(ipw_isinet(s6), 1);
  EXPECT_EQ(ipw_isinet(su), 0);
  ipw_setport(s4, 5555);
  // The highest port shows that the value comes back unsigned; read as a signed 16-bit number it
  // would be -1.
  ipw_setport(s6, 65535);
  // The raw field is compared with htons(5555), since a setter and getter that both forgot the
  // byte order would still agree with each other.
  EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(&v4)->sin_port, htons(5555));
  EXPECT_EQ(ipw_getport(s4), 5555);
  EXPECT_EQ(ipw_getport(s6), 65535);
}

TEST(IpwSockaddr, ForeignFamilyIsLoggedAndRefused) {
  auto r = ipt::Traced([] {
    struct sockaddr_storage un = Addr("unix"), before = un;
    auto* su = reinterpret_cast<struct sockaddr*>(&un);
    EXPECT_EQ(ipw_getport(su), -1);
    ipw_setport(su, 7);
    // The whole storage is compared, so a write at any offset would show, not just one to a port
    // field.
    EXPECT_EQ(memcmp(&un, &before, sizeof un), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[ipw_getport] invalid sa_family=1!"), 1) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[ipw_setport] invalid sa_family=1!"), 1) << r.debugLog;
}

TEST(IpwClose, MinusOneIsLeftAloneAndARealCloseClearsTheVariable) {
  int none = -1;
  EXPECT_EQ(ipw_close(&none), 0);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(ipw_close(nullptr), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // ipw_close overwrites p[0], so the number is kept to ask afterwards whether the descriptor is
  // open.
  int fd = p[0];
  EXPECT_EQ(ipw_close(&p[0]), 0);
  EXPECT_EQ(p[0], -1);
  EXPECT_FALSE(ipt::IsOpen(fd));
  close(p[1]);
}

TEST(IpcWaitFd, IdlePipeTimesOutWithETIMEDOUTAndDataIsReadable) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Cleared first, so that ETIMEDOUT below can only come from this wait.
  errno = 0;
  // A time-out of 0 checks once and returns, which keeps the test free of real waiting.
  EXPECT_EQ(IpcWaitFd(p[0], 0), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  // Masked because the result may carry other bits besides IPW_POLL_READ.
  EXPECT_EQ(IpcWaitFd(p[0], 0) & IPW_POLL_READ, IPW_POLL_READ);
  close(p[0]);
  close(p[1]);
}

TEST(IpcUnblockFd, SetsNonBlockingAndTracesAFailure) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(IpcUnblockFd(p[0]), 0);
  EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
  close(p[0]);
  close(p[1]);
  auto r = ipt::Traced([] {
    errno = 0;
    // 999 is expected not to be open, so F_GETFL already fails and F_SETFL is not tried. The errno
    // check after it proves that tracing left the value alone.
    EXPECT_EQ(IpcUnblockFd(999), -1);
    EXPECT_EQ(errno, EBADF);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.unexpected.find("[IpcUnblockFd] fcntl(fd:999, F_GETFL) failed, errno=[9]"), std::string::npos)
      << r.unexpected;
}

TEST(IpcUnblockFd, AFailedSetIsTracedAndLeavesTheDescriptorBlocking) {
  auto r = ipt::Traced([] {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
      zt::SysFaults faults;
      // The 2 picks the second fcntl call: F_GETFL succeeds and F_SETFL fails, which the trace
      // text expected below confirms.
      faults.Fail(CmnSysId::fcntl, EPERM, 2);
      EXPECT_EQ(IpcUnblockFd(p[0]), -1);
      EXPECT_EQ(errno, EPERM);
    }
    // Asks the system directly, not through the wrapper, whether the flag stayed off.
    EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    close(p[0]);
    close(p[1]);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.unexpected.find("[IpcUnblockFd] fcntl(fd:"), std::string::npos) << r.unexpected;
  EXPECT_NE(r.unexpected.find(", F_SETFL, O_NONBLOCK) failed, errno=[1]"), std::string::npos) << r.unexpected;
}

TEST(IpwClose, AFailedCloseIsReportedAndTheVariableStillCleared) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int fd = p[0];
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::close, EIO);
    EXPECT_EQ(ipw_close(&p[0]), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(p[0], -1);
  // The saved number is needed here, as p[0] already holds -1.
  close(fd);
  close(p[1]);
}

TEST(OsRlimit, SuccessAndFailureTraces) {
  auto r = ipt::Traced([] {
    struct rlimit lim;
    // Reading the limits first gives `lower` the present hard limit, so only the soft one changes.
    // ASSERT_EQ leaves just the lambda; the rest of the test still runs.
    ASSERT_EQ(os_getrlimit(RLIMIT_NOFILE, &lim, "RLIMIT_NOFILE"), 0);
    struct rlimit lower = lim;
    lower.rlim_cur = 200;
    EXPECT_EQ(os_setrlimit(RLIMIT_NOFILE, &lower, "RLIMIT_NOFILE"), 0);
    struct rlimit bad = lower;
    // The soft limit must end up above the new hard limit of 100: a hard limit of 4096 gives 4097.
    // RLIM_INFINITY is kept as it is, because adding 1 would wrap it to 0, a valid soft limit.
    bad.rlim_cur = bad.rlim_max == RLIM_INFINITY ? RLIM_INFINITY : bad.rlim_max + 1;
    bad.rlim_max = 100;  // below the soft limit: EINVAL for everyone
    errno = 0;
    EXPECT_EQ(os_setrlimit(RLIMIT_NOFILE, &bad, "RLIMIT_NOFILE"), -1);
    EXPECT_EQ(errno, EINVAL);
    struct rlimit out;
    // The fill pattern makes the zeros checked below proof that os_getrlimit cleared the
    // structure, even though the call failed.
    memset(&out, 0x5a, sizeof out);
    EXPECT_EQ(os_getrlimit(9999, &out, "BOGUS"), -1);
    EXPECT_EQ(out.rlim_cur, 0u);
    EXPECT_EQ(out.rlim_max, 0u);
    EXPECT_EQ(errno, EINVAL);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("[os_setrlimit] set RLIMIT_NOFILE to rlim_cur:200, rlim_max:"), std::string::npos)
      << r.trace;
  EXPECT_NE(r.unexpected.find("[os_setrlimit] setrlimit(RLIMIT_NOFILE, rlim_cur:"), std::string::npos)
      << r.unexpected;
  EXPECT_NE(r.unexpected.find("rlim_max:100) failed, errno=[22]"), std::string::npos) << r.unexpected;
  EXPECT_NE(r.trace.find("[os_getrlimit] getrlimit([9999] BOGUS) failed, errno=[22]"), std::string::npos) << r.trace;
}

// ---- Resolver seam ----------------------------------------------------------

struct StubCalls {
  int calls = 0;
  int againFor = 0;  // answer EAI_AGAIN to this many calls, then succeed
  // A copy, because the hints passed in are a local variable of ipw_getaddrinfo and are gone once
  // it returns.
  struct addrinfo hints;
};
// Global because the resolver slots are plain function pointers, with no argument through which a
// test could pass its own state.
StubCalls stub;

int NameInfoStub(const struct sockaddr*, socklen_t, char* host, socklen_t hostSize, char*, socklen_t, int) {
  stub.calls++;
  // The call is counted before the comparison: with againFor 1, call 1 answers EAI_AGAIN and call
  // 2 succeeds.
  if (stub.calls <= stub.againFor) return EAI_AGAIN;
  snprintf(host, hostSize, "stub-host");
  return 0;
}

int AddrInfoStub(const char*, const char*, const struct addrinfo* hints, struct addrinfo** result) {
  stub.calls++;
  stub.hints = *hints;
  *result = reinterpret_cast<struct addrinfo*>(0x1);  // must be cleared on failure
  return EAI_NONAME;
}

class ResolverSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts each test with zero counts and empty hints, whatever the previous one left.
    stub = StubCalls();
    ipwResolver.getNameInfo = NameInfoStub;
    ipwResolver.getAddrInfo = AddrInfoStub;
  }
  void TearDown() override { ipwResolver = ipwResolverDefault; }
};

// Runs ipw_getnameinfo in a child (the retry settings are read once per
// process) on a simulated clock and returns "<rc> <calls> <sleeps> <ms slept>".
std::string NameInfoInChild(const char* count, const char* ms, int againFor) {
  // The environment is set before the first lookup in the child and leaves the parent's unchanged.
  // The child's counts do not reach the parent's `stub` either, so they travel back as printed
  // text.
  auto r = zt::RunInChild([&] {
    setenv("ZR4_IPC_DNSRETRYCOUNT", count, 1);
    setenv("ZR4_IPC_DNSRETRYTIME", ms, 1);
    stub.againFor = againFor;
    zt::FakeClock clock;
    struct sockaddr_storage v4 = Addr("127.0.0.1");
    char host[64] = "";
    int rc = ipw_getnameinfo(reinterpret_cast<struct sockaddr*>(&v4), 16, host, sizeof host, nullptr, 0, 0);
    printf("%d %d %d %lld", rc, stub.calls, clock.Sleeps(), (long long)clock.SleptMs());
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST_F(ResolverSeam, GetnameinfoRetriesTryAgainAsConfigured) {
  std::string again = std::to_string(EAI_AGAIN);
  // No retries: one call, no sleep. Next, 2 retries of 1000 ms make 3 calls and 2000 ms. Last, one
  // EAI_AGAIN needs a single sleep of 250 ms, and the other four retries stay unused.
  EXPECT_EQ(NameInfoInChild("0", "1000", 100), again + " 1 0 0");
  EXPECT_EQ(NameInfoInChild("2", "1000", 100), again + " 3 2 2000");
  EXPECT_EQ(NameInfoInChild("5", "250", 1), "0 2 1 250");
}

TEST_F(ResolverSeam, GetaddrinfoBuildsTheHintsAndClearsTheResultOnFailure) {
  struct addrinfo* list = nullptr;
  EXPECT_EQ(ipw_getaddrinfo("host", "80", AF_INET6, SOCK_STREAM, IPPROTO_TCP, AI_CANONNAME, &list), EAI_NONAME);
  // The stub stored the address 0x1, so a null pointer here shows that the wrapper cleared it.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(stub.calls, 1);
  EXPECT_EQ(stub.hints.ai_family, AF_INET6);
  EXPECT_EQ(stub.hints.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(stub.hints.ai_protocol, IPPROTO_TCP);
  EXPECT_EQ(stub.hints.ai_flags, AI_CANONNAME);
  // Stands for the hint fields the wrapper does not take as arguments, which must be zero.
  EXPECT_EQ(stub.hints.ai_addr, nullptr);
}

// Leaves text in the buffer and then fails, to show that ipw_getnumerichost does not pass such
// text on.
int FailingNameInfo(const struct sockaddr*, socklen_t, char* host, socklen_t hostSize, char*, socklen_t, int) {
  snprintf(host, hostSize, "partial");
  return EAI_FAIL;
}

TEST(IpwNumericHost, LiteralNullAndFailedLookup) {
  struct sockaddr_storage v6 = Addr("fe80::1");
  char text[64] = "junk";
  EXPECT_STREQ(ipw_getnumerichost(reinterpret_cast<struct sockaddr*>(&v6), 28, text), "fe80::1");
  snprintf(text, sizeof text, "junk");
  EXPECT_STREQ(ipw_getnumerichost(nullptr, 0, text), "");
  // This test has no fixture, so it restores the resolver itself. EXPECT_STREQ carries on after a
  // mismatch, so the restoring line is still reached.
  ipwResolver.getNameInfo = FailingNameInfo;
  snprintf(text, sizeof text, "junk");
  EXPECT_STREQ(ipw_getnumerichost(reinterpret_cast<struct sockaddr*>(&v6), 28, text), "");
  ipwResolver = ipwResolverDefault;
}

TEST(IpwGetaddrinfo, ResolvesALiteralThroughTheDefaultResolver) {
  struct addrinfo* list = nullptr;
  // AI_NUMERICHOST forbids a name lookup, so the test needs no name server. The list comes from
  // the real resolver and has to be released with freeaddrinfo.
  ASSERT_EQ(ipw_getaddrinfo("127.0.0.1", nullptr, AF_INET, SOCK_STREAM, 0, AI_NUMERICHOST, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, AF_INET);
  freeaddrinfo(list);
}

}  // namespace
