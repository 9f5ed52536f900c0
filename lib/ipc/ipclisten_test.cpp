// Listen sockets on loopback: one port for both sockets, the published port
// word and its flag, loopback by the word or the firewall word, a second
// listen and a cancel, the bounded search for a common port, the failures of
// each step of a listen socket, a port range, and accept after a signal.
// The wildcard lookup of a listen is answered by the resolver seam with
// loopback addresses, so nothing ever listens beyond this host.
#include "ipc/ipclisten.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmndefine.h"
#include "cmn/core/ctx.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

// The passive lookups a listen made, and whether IPv6 is answered.
struct PassiveLookups {
  // The three vectors grow together, so families[i], services[i] and flags[i] describe the same
  // lookup i.
  std::vector<int> families;
  std::vector<std::string> services;
  std::vector<int> flags;
  // When false, the IPv6 lookup is still recorded but fails, as on a host without IPv6.
  bool answerIPv6 = true;
};
// The resolver seam takes a plain function with no context argument, so the running fixture lends
// its lookups_ through this pointer. It is null outside a Listening test, and LoopbackResolver
// writes through it unchecked.
PassiveLookups* lookups = nullptr;

// Answers a passive lookup (no host) with the loopback address of the family
// asked for; everything else goes to the real resolver.
int LoopbackResolver(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  // A lookup with a host, such as "localhost", is passed on and not recorded. The loopback tests
  // rely on this when they expect an empty list of families.
  if (host != nullptr || hints == nullptr || (hints->ai_flags & AI_PASSIVE) == 0) {
    return ipwResolverDefault.getAddrInfo(host, service, hints, result);
  }
  lookups->families.push_back(hints->ai_family);
  lookups->services.push_back(service != nullptr ? service : "");
  lookups->flags.push_back(hints->ai_flags);
  if (hints->ai_family == AF_INET6 && !lookups->answerIPv6) return EAI_NONAME;
  // The copy keeps the family, socket type and protocol asked for. Replacing the flags drops
  // AI_PASSIVE and makes the resolver parse the address text without a name lookup.
  struct addrinfo h = *hints;
  h.ai_flags = AI_NUMERICHOST;
  return getaddrinfo(hints->ai_family == AF_INET6 ? "::1" : "127.0.0.1", service, &h, result);
}

// Binds a socket to ::1 instead of only making one, because a host can support the IPv6 family and
// still have no loopback address configured. The port stays 0, so a port in use cannot make the
// probe fail.
bool HaveIPv6Loopback() {
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The bound address of a socket.
struct Bound {
  int family = 0;
  int port = -1;
  bool loopback = false;
};
// Reads the address back from the kernel with getsockname. If that fails, the defaults come back
// (family 0, port -1), which no bound TCP socket matches, so the caller's expectations fail.
Bound BoundOf(int sock) {
  Bound b;
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return b;
  b.family = ss.ss_family;
  b.port = ipw_getport(reinterpret_cast<sockaddr*>(&ss));
  if (ss.ss_family == AF_INET) {
    b.loopback = ntohl(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24 == 127;
  } else if (ss.ss_family == AF_INET6) {
    b.loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
  }
  return b;
}

class Listening : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    // Set before the resolver is installed, since the first passive lookup writes through this
    // pointer.
    lookups = &lookups_;
    ipwResolver.getAddrInfo = LoopbackResolver;
  }
  void TearDown() override {
    // The default resolver goes back in before the pointer is cleared, so that no passive lookup
    // can reach LoopbackResolver with a null pointer.
    ipwResolver = ipwResolverDefault;
    lookups = nullptr;
    // The firewall word and the environment variable are process-wide. Single tests change them,
    // so they are reset here for the tests that follow.
    cmnGlobal->cmnFirewallMode = 0;
    unsetenv("ZR4IPCREUSEADDR");
    ipt::IpcFixture::TearDown();
  }
  PassiveLookups lookups_;
};

TEST_F(Listening, PortZeroGivesBothSocketsOneEphemeralPortAndPublishesPassing) {
  // The comparison of the two ports needs both sockets; without ::1 the listen would have only the
  // IPv4 one.
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(IpcAcceptConnectionsBase(inst_, 0), 0);
  ASSERT_NE(inst_->listenSock4, -1);
  ASSERT_NE(inst_->listenSock6, -1);
  Bound b4 = BoundOf(inst_->listenSock4), b6 = BoundOf(inst_->listenSock6);
  EXPECT_EQ(b4.family, AF_INET);
  EXPECT_EQ(b6.family, AF_INET6);
  EXPECT_GT(b4.port, 0);
  EXPECT_EQ(b4.port, b6.port);
  EXPECT_EQ(inst_->listenPort, b6.port | (int)IPC_PORT_PASSING);
  EXPECT_EQ(IpcGetListenPort(), inst_->listenPort);
  EXPECT_EQ(inst_->piFlags, 1);
  EXPECT_EQ(inst_->piValue, nullptr);
  EXPECT_EQ(ErhGetError(), 0);
  // The wildcard lookups: service "0", passive, one per family.
  ASSERT_EQ(lookups_.families.size(), 2u);
  // The IPv4 lookup comes first, although it is the IPv6 socket whose port the kernel chooses.
  EXPECT_EQ(lookups_.families[0], AF_INET);
  EXPECT_EQ(lookups_.families[1], AF_INET6);
  EXPECT_EQ(lookups_.services[0], "0");
  EXPECT_NE(lookups_.flags[1] & AI_PASSIVE, 0);
  // Both close-on-exec; the IPv6 socket takes IPv6 only.
  EXPECT_NE(fcntl(inst_->listenSock4, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(inst_->listenSock6, F_GETFD) & FD_CLOEXEC, 0);
  int v6only = 0;
  socklen_t len = sizeof v6only;
  // Without IPV6_V6ONLY a wildcard IPv6 socket can also claim the port for IPv4, and the bind of
  // the IPv4 socket to the same port would then fail.
  ASSERT_EQ(getsockopt(inst_->listenSock6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 1);
  // A client reaches it.
  int c = ipt::ConnectLoopback(b4.port);
  EXPECT_GE(c, 0);
  int s = IpcAcceptRetry(inst_->listenSock4, nullptr, nullptr);
  EXPECT_GE(s, 0);
  close(c);
  close(s);
}

TEST_F(Listening, TheFirewallWordKeepsThePortFromBeingOfferedForPassing) {
  cmnGlobal->cmnFirewallMode = IPC_FIREWALL_NOPUBLISH;
  ASSERT_EQ(IpcAcceptConnectionsBase(inst_, 0), 0);
  // On a host without IPv6 only the IPv4 socket exists, so the port is read from whichever socket
  // was made. Equality with the bare port below shows that no flag bit is set.
  int port = inst_->listenSock6 != -1 ? BoundOf(inst_->listenSock6).port : BoundOf(inst_->listenSock4).port;
  EXPECT_EQ(inst_->listenPort, port);
}

TEST_F(Listening, LoopbackWordListensOnLocalhostAtTheGivenPortWithoutPassing) {
  // A port the kernel chose for this context first.
  ASSERT_EQ(IpcAcceptConnectionsBase(inst_, (int)IPC_PORT_LOOPBACK), 0);
  int port = inst_->listenPort;
  EXPECT_EQ(port & (int)IPC_PORT_PASSING, 0);
  EXPECT_TRUE(lookups_.families.empty());  // "localhost" is resolved, no wildcard
  // The port has to be released first, because the next listen asks for the same number and a
  // context that still listens is refused.
  ASSERT_EQ(IpcCancelAccept(), 0);
  ASSERT_EQ(IpcAcceptConnectionsBase(inst_, (int)IPC_PORT_LOOPBACK | port), 0);
  EXPECT_EQ(inst_->listenPort, port);
  for (int sock : {inst_->listenSock4, inst_->listenSock6}) {
    // "localhost" may resolve to one family only, so a missing socket is skipped here; the check
    // after the loop makes sure that at least one socket was examined.
    if (sock == -1) continue;
    Bound b = BoundOf(sock);
    EXPECT_TRUE(b.loopback);
    EXPECT_EQ(b.port, port);
  }
  EXPECT_TRUE(inst_->listenSock4 != -1 || inst_->listenSock6 != -1);
}

TEST_F(Listening, TheFirewallLoopbackBitAlsoListensOnLocalhostButStillPublishesPassing) {
  // Only the listening address changes with this bit. Unlike IPC_PORT_LOOPBACK in the port word,
  // it leaves the passing flag in the published port.
  cmnGlobal->cmnFirewallMode = IPC_FIREWALL_LOOPBACK;
  ASSERT_EQ(IpcAcceptConnectionsBase(inst_, 0), 0);
  EXPECT_TRUE(lookups_.families.empty());
  for (int sock : {inst_->listenSock4, inst_->listenSock6}) {
    if (sock != -1) {
      EXPECT_TRUE(BoundOf(sock).loopback);
    }
  }
  EXPECT_NE(inst_->listenPort & (int)IPC_PORT_PASSING, 0);
}

TEST_F(Listening, ASecondListenFailsWith3006AndTheFirstSocketsStillAccept) {
  // With the loopback word listenPort carries no passing flag, so it can be handed to
  // ConnectLoopback as a plain port number below.
  ASSERT_EQ(IpcAcceptConnectionsBase(inst_, (int)IPC_PORT_LOOPBACK), 0);
  int port = inst_->listenPort;
  int sock4 = inst_->listenSock4;
  ASSERT_NE(sock4, -1);
  EXPECT_EQ(IpcAcceptConnectionsBase(inst_, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LISTENING);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  EXPECT_EQ(inst_->listenPort, port);
  EXPECT_EQ(inst_->listenSock4, sock4);
  int c = ipt::ConnectLoopback(port);
  ASSERT_GE(c, 0);
  struct sockaddr_storage peer;
  // On input the length is the room in `peer`; accept replaces it with the size of the address
  // written, which for an IPv4 peer is that of sockaddr_in.
  socklen_t len = sizeof peer;
  int s = IpcAcceptRetry(sock4, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_GE(s, 0);
  EXPECT_EQ(len, (socklen_t)sizeof(sockaddr_in));
  close(c);
  close(s);
}

TEST_F(Listening, CancelClosesBothSocketsOnceAndThenRefusesWith3006) {
  ASSERT_EQ(IpcAcceptConnectionsBase(inst_, (int)IPC_PORT_LOOPBACK), 0);
  // Kept aside because the cancel overwrites the field with -1, and the descriptor itself is to be
  // checked as closed.
  int sock4 = inst_->listenSock4;
  EXPECT_EQ(IpcCancelAccept(), 0);
  EXPECT_EQ(inst_->listenPort, IPC_PORT_NONE);
  EXPECT_EQ(inst_->listenSock4, -1);
  EXPECT_EQ(inst_->listenSock6, -1);
  EXPECT_FALSE(ipt::IsOpen(sock4));
  EXPECT_EQ(IpcCancelAccept(), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LISTENING);
  IpcTerminate();
  // Without an instance the cancel has 3004 to mark, but 3006 from the call before is still there.
  EXPECT_EQ(IpcCancelAccept(), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LISTENING);  // the first mark stays
}

TEST_F(Listening, TheSearchForACommonPortEndsAfterItsPassesWith3016) {
  for (bool ipv6 : {false, true}) {
    lookups_.answerIPv6 = ipv6;
    auto before = zt::OpenFds();
    zt::SysFaults faults;
    // Every bind of the search fails, as 100000 failures are far more than it can use up.
    faults.Fail(CmnSysId::bind, EADDRINUSE, 1, 100000);
    EXPECT_EQ(IpcAcceptConnectionsBase(inst_, 0), -1) << ipv6;
    // Each pass tries one bind per family answered: 100 passes make 200 binds with IPv6 and 100
    // without.
    EXPECT_EQ(faults.Calls(CmnSysId::bind), IPC_LISTEN_MAX_PASSES * (ipv6 ? 2 : 1)) << ipv6;
    EXPECT_EQ(ErhGetError(), IPC_ERR_ACCEPT) << ipv6;
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    EXPECT_EQ(inst_->listenPort, IPC_PORT_NONE);
    EXPECT_EQ(inst_->listenSock4, -1);
    EXPECT_EQ(inst_->listenSock6, -1);
    EXPECT_EQ(zt::OpenFds(), before);
    // The first mark stays until it is cleared, so without this the second round would pass on the
    // error of the first.
    ErhClear(ipt::kTestSource, __LINE__);
  }
}

TEST_F(Listening, ReuseAddressFollowsItsSettingOnTheEphemeralSearch) {
  for (const char* reuse : {"0", "1"}) {
    setenv("ZR4IPCREUSEADDR", reuse, 1);
    // Another process may take the kernel's IPv6 port on IPv4 first; the
    // search then makes a second pass with new sockets.  Only a search that
    // took one pass is counted.
    bool counted = false;
    for (int attempt = 0; attempt < 5 && !counted; attempt++) {
      // No fault is set here; the object only counts the socket and setsockopt calls of this one
      // listen.
      zt::SysFaults faults;
      ASSERT_EQ(IpcAcceptConnectionsBase(inst_, 0), 0);
      int sockets = (inst_->listenSock4 != -1 ? 1 : 0) + (inst_->listenSock6 != -1 ? 1 : 0);
      int v6only = inst_->listenSock6 != -1 ? 1 : 0;
      if (faults.Calls(CmnSysId::socket) == sockets) {
        // IPV6_V6ONLY costs one call for the IPv6 socket and SO_REUSEADDR one for each socket.
        // With both sockets that is 1 call for "0" and 1 + 2 = 3 for "1".
        EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), v6only + (reuse[0] == '1' ? sockets : 0)) << reuse;
        counted = true;
      }
      // Needed before the next attempt, since a listen on a context that already listens fails
      // with 3006.
      ASSERT_EQ(IpcCancelAccept(), 0);
    }
    EXPECT_TRUE(counted) << reuse;
  }
}

TEST(ListeningLog, NoSocketAtAllIsLoggedAndMarked3016) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    zt::SysFaults faults;
    // Enough failures to cover each address of "localhost", so neither family gets a socket.
    faults.Fail(CmnSysId::socket, EMFILE, 1, 1000);
    EXPECT_EQ(IpcAcceptConnectionsBase(IpcPeekInstance(), (int)IPC_PORT_LOOPBACK), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_ACCEPT);
    EXPECT_EQ(IpcPeekInstance()->listenPort, IPC_PORT_NONE);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.debugLog.find("[IpcAcceptConnectionsBase] no listen sockets created"), std::string::npos) << r.debugLog;
}

// ---- One listen socket --------------------------------------------------------------

class ListenSocket : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    struct addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ASSERT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &first_), 0);
    ASSERT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &second_), 0);
    // Joins two lists of one numeric address each, so that a test can tell whether the search went
    // on to a second address.
    first_->ai_next = second_;
  }
  void TearDown() override {
    // freeaddrinfo frees a whole chain. The lists are separated first, or second_ would be freed
    // twice.
    first_->ai_next = nullptr;
    freeaddrinfo(first_);
    freeaddrinfo(second_);
    ipt::IpcFixture::TearDown();
  }
  struct addrinfo* first_ = nullptr;
  struct addrinfo* second_ = nullptr;
};

int backlogSeen = -1;
int (*realListen)(int, int) = nullptr;
// Notes the backlog and passes the call on, so the socket under test really listens.
int RecordListen(int fd, int backlog) {
  backlogSeen = backlog;
  return realListen(fd, backlog);
}

TEST_F(ListenSocket, ListensWithBacklog128AndReportsTheBoundPort) {
  zt::SysTableGuard guard;
  // The real function is saved before the table entry is replaced; in the other order RecordListen
  // would call itself without end.
  realListen = cmnSys.listen;
  cmnSys.listen = RecordListen;
  int port = 0;
  int s = IpcCreateListenSocket(first_, 0, IPC_LISTEN_REUSE | IPC_LISTEN_IPV4, &port);
  ASSERT_GE(s, 0);
  EXPECT_EQ(backlogSeen, 128);
  EXPECT_EQ(BoundOf(s).port, port);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);
  EXPECT_EQ(first_->ai_addr->sa_family, AF_INET);
  EXPECT_EQ(ipw_getport(first_->ai_addr), 0);  // the caller's list is left as it was
  close(s);
}

TEST_F(ListenSocket, EmptyOrUnsuitableListsGiveNoSocket) {
  int port = 0;
  EXPECT_EQ(IpcCreateListenSocket(nullptr, 0, 0, &port), -1);
  EXPECT_EQ(port, IPC_PORT_NONE);
  // Reset so that the value left by the first call cannot satisfy the second check.
  port = 0;
  // The list holds IPv4 addresses only, so the flag rules out each one. Like the empty list, this
  // returns -1 without marking an error.
  EXPECT_EQ(IpcCreateListenSocket(first_, 0, IPC_LISTEN_IPV6, &port), -1);
  EXPECT_EQ(port, IPC_PORT_NONE);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(ListenSocket, ASocketThatCannotBeMadeMovesOnToTheNextAddress) {
  zt::SysFaults faults;
  faults.Fail(CmnSysId::socket, EMFILE);
  int port = 0;
  int s = IpcCreateListenSocket(first_, 0, 0, &port);
  EXPECT_GE(s, 0);
  // One failed call for the first address and one that succeeds for the second.
  EXPECT_EQ(faults.Calls(CmnSysId::socket), 2);
  close(s);
}

TEST_F(ListenSocket, AFailedStepEndsTheSearchClosesTheSocketAndMarksItsCode) {
  struct Case {
    CmnSysId call;
    int nth;  // of that call
    // The setsockopt case needs IPC_LISTEN_REUSE, because an IPv4 socket made without it has no
    // option to set.
    int flags;
    int code;
  } cases[] = {{CmnSysId::setsockopt, 1, IPC_LISTEN_REUSE, IPC_ERR_SOCKOPT},
               {CmnSysId::bind, 1, 0, IPC_ERR_BIND},
               {CmnSysId::getsockname, 1, 0, IPC_ERR_LISTEN},
               {CmnSysId::listen, 1, 0, IPC_ERR_LISTEN}};
  // Only a failing socket() moves on to the next address. Once a socket exists, a failure in any
  // later step closes it and ends the search.
  for (const Case& c : cases) {
    ErhMark(1026, 0, "earlier", ERH_SEV_MINOR, ipt::kTestSource, __LINE__);  // cleared first
    auto before = zt::OpenFds();
    zt::SysFaults faults;
    faults.Fail(c.call, EACCES, c.nth);
    int port = 0;
    EXPECT_EQ(IpcCreateListenSocket(first_, 0, c.flags, &port), -1) << (int)c.call;
    EXPECT_EQ(port, IPC_PORT_NONE);
    EXPECT_EQ(ErhGetError(), c.code) << (int)c.call;
    EXPECT_EQ(ErhGetSysErrno(), EACCES);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
    EXPECT_EQ(faults.Calls(CmnSysId::socket), 1);  // the second address is not tried
    EXPECT_EQ(zt::OpenFds(), before);
    ErhClear(ipt::kTestSource, __LINE__);
  }
}

TEST_F(ListenSocket, APortInUseFailsTheBindWith3008) {
  ipt::Listener taken;
  ASSERT_GE(taken.fd(), 0);
  int port = 0;
  // SO_REUSEADDR does not help against a port that another socket is listening on, so the bind
  // still fails.
  EXPECT_EQ(IpcCreateListenSocket(first_, taken.port(), IPC_LISTEN_REUSE, &port), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_BIND);
  EXPECT_EQ(ErhGetSysErrno(), EADDRINUSE);
}

TEST_F(ListenSocket, APortRangeTakesTheFirstFreePortOrFailsWith3038) {
  ipt::Listener taken;
  ASSERT_GE(taken.fd(), 0);
  int p = taken.port();
  int port = 0;
  auto r = ipt::Traced([&] {
    ASSERT_EQ(IpcInit(0), 0);
    // The range p to p holds a single port, which `taken` occupies, so the search runs out at
    // once.
    EXPECT_EQ(IpcListenInRange(IpcPeekInstance(), first_, first_, p, p, &port), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_PORTRANGE);
    EXPECT_EQ(ErhGetSysErrno(), EADDRINUSE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    EXPECT_EQ(IpcPeekInstance()->listenSock4, -1);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.debugLog.find("all ports in port range " + std::to_string(p) + "-" + std::to_string(p) +
                            " are occupied"),
            std::string::npos)
      << r.debugLog;
  taken.Close();
  // With the port free again the same range succeeds. The missing IPv6 list leaves listenSock6 at
  // -1 and is no error.
  EXPECT_EQ(IpcListenInRange(inst_, first_, nullptr, p, p, &port), 0);
  EXPECT_GE(inst_->listenSock4, 0);
  EXPECT_EQ(inst_->listenSock6, -1);
  EXPECT_EQ(port, p);
  EXPECT_EQ(BoundOf(inst_->listenSock4).port, p);
}

TEST_F(ListenSocket, AcceptIsRepeatedAfterASignalOnlyWithTheSwitch) {
  int port = 0;
  int s = IpcCreateListenSocket(first_, 0, 0, &port);
  ASSERT_GE(s, 0);
  // The connection waits in the backlog, so the accept calls below have something to take and do
  // not block.
  int c = ipt::ConnectLoopback(port);
  ASSERT_GE(c, 0);
  {
    zt::SysFaults faults;
    faults.Interrupt(CmnSysId::accept);
    // Cleared so that an EINTR left from earlier cannot pass for the one expected here.
    errno = 0;
    EXPECT_EQ(IpcAcceptRetry(s, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINTR);
  }
  cmnDefine_ORACLE_SIGNALS = 1;
  zt::SysFaults faults;
  // Two interrupted calls and then the real one make the three calls counted below.
  faults.Interrupt(CmnSysId::accept, 2);
  int a = IpcAcceptRetry(s, nullptr, nullptr);
  // The switch is process-wide, so it is put back right after the call, before anything is
  // checked.
  cmnDefine_ORACLE_SIGNALS = 0;
  EXPECT_GE(a, 0);
  EXPECT_EQ(faults.Calls(CmnSysId::accept), 3);
  close(a);
  close(c);
  close(s);
}

}  // namespace
