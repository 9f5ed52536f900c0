// Locality and peers: entries over a real loopback connection and with peer
// addresses and host names answered through the system-call table, names
// answered by the table resolver, host comparison across an expired cache,
// and the peer names of a handle.
#include "ipc/ipclocal.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/ctx.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipctest.h"

namespace {

// A connected loopback TCP pair: the accepted end and the connecting end.
struct LoopbackPair {
  // Both stay -1 until opened, so the destructor closes only what exists, and a test can tell a
  // failed set-up from server being -1.
  int server = -1, client = -1;
  LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The port in the address is 0, so bind picks a free one; getsockname then writes that port
    // back into the same address, which connect uses below.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection through the listen queue, so one thread can connect
    // first and accept afterwards without blocking for good.
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) server = accept(listener, nullptr, nullptr);
    // The accepted socket is independent of the listener, so closing the listener leaves the pair
    // connected.
    close(listener);
  }
  ~LoopbackPair() {
    if (server >= 0) close(server);
    if (client >= 0) close(client);
  }
};

class Locality : public ipt::IpcFixture {
 protected:
  // The base set-up has to come first, because inst_ is written right after it.
  void SetUp() override {
    IpcFixture::SetUp();
    inst_->preferredFamily = 0;
  }
  // Replaces the interface list with records of the given literals.
  void Interfaces(const std::vector<std::string>& addrs) {
    IpcInterfaceListClear(inst_);
    for (const std::string& text : addrs) {
      struct sockaddr_storage a = ipt::SockAddr(text.c_str());
      // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6; a literal that is not IPv4 is
      // taken as IPv6.
      IpcInterfaceListAdd(inst_, "t", reinterpret_cast<sockaddr*>(&a), a.ss_family == AF_INET ? 16 : 28, IFF_UP);
    }
  }
  // A TCP entry on descriptor `fd` (not owned).
  IpcEntry* Tcp(int fd) {
    // Tests that fake getpeername pass -1 as descriptor. With a real one, the flag leaves closing
    // to the owner, here LoopbackPair, which would otherwise close it a second time.
    IpcEntry* e = IpcEntryCreate(inst_);
    e->type = IPC_TYPE_TCP;
    e->readSock = e->writeSock = fd;
    e->entryFlags |= IPC_EFLAG_KEEPSOCK;
    return e;
  }
  ipt::StubResolver stub_;  // names outside its table do not resolve
};

TEST_F(Locality, ALoopbackConnectionIsLocalAndCached) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  IpcEntry* e = Tcp(pair.server);
  EXPECT_EQ(e->isLocal, IPC_LOCAL_UNKNOWN);
  EXPECT_EQ(IpcHandleIsLocal(e->handle), 1);
  EXPECT_EQ(e->isLocal, IPC_LOCAL_LOCAL);
  EXPECT_STREQ(e->connectionIP, "127.0.0.1");
  EXPECT_EQ(e->peerAddrLen, 16);
  EXPECT_EQ(stub_.calls, 0) << "the interface list decided";
  // Installed only after the first decision, so its count covers the second call alone: 0
  // getpeername calls means the answer came from the entry.
  zt::SysFaults faults;
  EXPECT_EQ(IpcEntryIsLocal(e), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::getpeername), 0);
}

TEST_F(Locality, PeerAddressesAgainstTheInterfaceList) {
  struct Case {
    const char* peer;
    std::vector<std::string> interfaces;
    int local;
  } cases[] = {
      {"::ffff:127.0.0.1", {"127.0.0.1"}, 1},
      {"::127.0.0.1", {"10.0.0.1", "127.0.0.1"}, 1},
      {"127.0.0.1", {"::ffff:127.0.0.1"}, 1},
      {"fe80::4", {"10.0.0.1", "fe80::4"}, 1},
      {"::ffff:127.0.0.2", {"127.0.0.1"}, 0},
      {"::1", {"127.0.0.1"}, 0},
      {"10.0.0.1", {}, 0},
  };
  ipt::FakeHost host;
  host.hostName = "";  // the local host name cannot help
  for (const Case& c : cases) {
    Interfaces(c.interfaces);
    host.peer = c.peer;
    // Each case needs a fresh entry, since a reused one would return the locality cached for the
    // case before.
    IpcEntry* e = Tcp(-1);
    EXPECT_EQ(IpcEntryIsLocal(e), c.local) << c.peer;
    EXPECT_EQ(e->isLocal, c.local) << c.peer;
    EXPECT_STREQ(e->connectionIP, c.peer);
    IpcEntryRelease(e);
  }
}

TEST_F(Locality, TheAddressesOfTheLocalHostNameDecideWhenNoInterfaceMatches) {
  ipt::FakeHost host;
  host.peer = "203.0.113.7";
  Interfaces({"127.0.0.1"});
  struct Case {
    std::vector<std::string> own;  // addresses of "thishost"; empty: it does not resolve
    int local;
  } cases[] = {{{"10.0.0.1", "203.0.113.7"}, 1}, {{"203.0.113.8"}, 0}, {{}, 0}};
  for (const Case& c : cases) {
    if (c.own.empty()) {
      stub_.Fail("thishost", EAI_NONAME);
    } else {
      stub_.Answer("thishost", c.own);
    }
    // Without emptying the cache the later cases would be answered from the first lookup of
    // "thishost"; the 3 resolver calls expected at the end, one a case, rely on this.
    IpcHostInfoCacheFree(&inst_->hostCache);
    IpcEntry* e = Tcp(-1);
    EXPECT_EQ(IpcEntryIsLocal(e), c.local);
    EXPECT_EQ(e->isLocal, c.local);
    IpcEntryRelease(e);
  }
  EXPECT_EQ(stub_.CallsFor("thishost"), 3);
}

TEST_F(Locality, FailuresLeaveRemoteCached) {
  ipt::FakeHost host;
  host.peer = "";  // getpeername fails
  IpcEntry* e = Tcp(-1);
  EXPECT_EQ(IpcEntryIsLocal(e), 0);
  EXPECT_EQ(e->isLocal, IPC_LOCAL_REMOTE);
  // The peer would now count as local, but the entry keeps the remote it cached when getpeername
  // failed, and getpeername is not called again.
  host.peer = "127.0.0.1";
  EXPECT_EQ(IpcEntryIsLocal(e), 0);
  EXPECT_EQ(host.peerCalls, 1) << "decided once";
  IpcEntry* f = Tcp(-1);  // gethostname fails after no interface matched
  host.peer = "203.0.113.7";
  host.hostName = "";
  EXPECT_EQ(IpcEntryIsLocal(f), 0);
  EXPECT_EQ(f->isLocal, IPC_LOCAL_REMOTE);
  // The one call belongs to the second entry; the first had already failed at getpeername and
  // never got as far as the host name.
  EXPECT_EQ(host.hostNameCalls, 1);
}

// A cached value of -1 means the locality is still undecided. That is left for IPC_TYPE_NONE and
// for a type outside the known kinds (7), although the caller gets 0 as for a remote peer.
TEST_F(Locality, PipesAndSharedMemoryAreLocalAnEntryOfNoKindIsNotDecided) {
  zt::SysFaults faults;
  struct Case {
    int type;
    int result;
    int cached;
  } cases[] = {{IPC_TYPE_PIPE, 1, 1}, {IPC_TYPE_SHM, 1, 1}, {IPC_TYPE_NONE, 0, -1}, {7, 0, -1}};
  for (const Case& c : cases) {
    IpcEntry* e = IpcEntryCreate(inst_);
    e->type = c.type;
    EXPECT_EQ(IpcEntryIsLocal(e), c.result) << c.type;
    EXPECT_EQ(e->isLocal, c.cached) << c.type;
    IpcEntryRelease(e);
  }
  EXPECT_EQ(faults.Calls(CmnSysId::getpeername), 0);
  // The preset cache is enough: the descriptor is -1, and getpeername is still not asked.
  IpcEntry* cachedLocal = Tcp(-1);
  cachedLocal->isLocal = IPC_LOCAL_LOCAL;
  EXPECT_EQ(IpcEntryIsLocal(cachedLocal), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::getpeername), 0);
}

TEST_F(Locality, UnknownHandleAndTraces) {
  EXPECT_EQ(IpcHandleIsLocal(77), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  auto r = ipt::Traced([this] {
    ipt::FakeHost host;
    host.peer = "::ffff:127.0.0.1";
    Interfaces({"127.0.0.1"});
    IpcEntry* e = Tcp(-1);
    EXPECT_EQ(IpcEntryIsLocal(e), 1);
    // A new entry has type -1 until one is set, which is the number the trace shows below.
    IpcEntry* f = IpcEntryCreate(inst_);
    EXPECT_EQ(IpcEntryIsLocal(f), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcEntryIsLocal] ConnectionIP=::ffff:127.0.0.1"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "(str) IPC_LOCAL"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcEntryIsLocal] invalid handle type -1"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "(str) IPC_REMOTE"), 1) << r.trace;
}

// ---- IpcIPIsLocal ---------------------------------------------------------------------

class NameLocality : public Locality {
 protected:
  void SetUp() override {
    Locality::SetUp();
    Interfaces({"127.0.0.1", "::1"});
    // Capitals matter here: only "localhost" is decided at once, so this spelling goes through the
    // resolver and matches by its address.
    stub_.Answer("LOCALHOST", {"127.0.0.1"});
    stub_.Answer("far", {"203.0.113.7"});
    stub_.Answer("thishost", {"203.0.113.9"});
    // The second address is the one "thishost" has and neither is an interface's, so "alias" is
    // local only through the local host name.
    stub_.Answer("alias", {"10.0.0.3", "203.0.113.9"});
  }
  ipt::FakeHost host_;  // gethostname gives "thishost"
};

// The rows share one host cache, so their order is part of the test. "alias" costs one call
// because "thishost" was looked up in the row before; the other way round it would cost two.
TEST_F(NameLocality, TheTestsInTheirOrder) {
  struct Case {
    const char* name;
    int local;
    int calls;  // resolver calls it makes
  } cases[] = {
      {"localhost", 1, 0},  // at once
      {"LOCALHOST", 1, 1},  // an interface address
      {"thishost", 1, 1},   // the local host name
      {"alias", 1, 1},      // shares an address with the local host name (cached by now)
      {"far", 0, 1},
      {"gone", -1, 1},
  };
  for (const Case& c : cases) {
    int before = stub_.calls;
    EXPECT_EQ(IpcIPIsLocal(c.name), c.local) << c.name;
    EXPECT_EQ(stub_.calls - before, c.calls) << c.name;
  }
  EXPECT_EQ(stub_.CallsFor("thishost"), 1);
}

TEST_F(NameLocality, UndecidedCases) {
  EXPECT_EQ(IpcIPIsLocal(""), -1);
  EXPECT_EQ(IpcIPIsLocal(nullptr), -1);
  host_.hostName = "";
  EXPECT_EQ(IpcIPIsLocal("far"), -1);
  host_.hostName = "thishost";
  // A local host name that does not resolve leaves the question undecided (-1), whereas
  // IpcEntryIsLocal turns the same failure into 0.
  stub_.Fail("thishost", EAI_NONAME);
  EXPECT_EQ(IpcIPIsLocal("far"), -1);
  // Clears what the failed lookups above may have left, so the 0 checked at the end speaks for the
  // last call only.
  ErhClear("t", 0);
  IpcTerminate();
  EXPECT_EQ(IpcIPIsLocal("far"), -1);
  EXPECT_EQ(ErhGetError(), 0) << "no instance is not an error here";
}

// EAI_AGAIN is retried, while EAI_NONAME in the other tests is not. 30 tries have 29 pauses of
// 1000 ms between them, hence 29000 ms, which the fake clock passes without real waiting.
TEST_F(NameLocality, TheLocalNameIsLookedUpThirtyTimesASecondApart) {
  stub_.Fail("thishost", EAI_AGAIN);
  zt::FakeClock clock;
  EXPECT_EQ(IpcIPIsLocal("far"), -1);
  EXPECT_EQ(stub_.CallsFor("thishost"), 30);
  EXPECT_EQ(clock.SleptMs(), 29000);
}

TEST_F(NameLocality, EmptyNamesAndAFailedGethostnameAreLogged) {
  auto r = ipt::Traced([this] {
    EXPECT_EQ(IpcIPIsLocal(""), -1);
    host_.hostName = "";
    EXPECT_EQ(IpcIPIsLocal("far"), -1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcIPIsLocal] empty_ip"), 1) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcIPIsLocal] gethostname() failed! errno=" + std::to_string(EFAULT)), 1)
      << r.debugLog;
  // One for each of the two calls: both the empty name and the failed gethostname end undecided.
  EXPECT_EQ(zt::CountOf(r.trace, "(str) IPC_UNKNOWN"), 2) << r.trace;
}

// The first name's list must survive the second lookup, which comes after
// the cache has expired: only the keep-cache flag keeps it from being freed
// (AddressSanitizer reports the use after free otherwise).
TEST_F(NameLocality, TheFirstListSurvivesTheSecondLookupOfAnExpiredCache) {
  zt::FakeClock clock;
  IpcGetHostInfo("alias");                                       // stamps the cache
  clock.AdvanceMs(10000);
  // The clock moves inside the resolver call: the cache is 10 s old when the lookup of "far"
  // starts and 10 + 55 = 65 s old when "thishost" is looked up, so it expires exactly between the
  // two.
  stub_.answers["far"].during = [&clock] { clock.AdvanceMs(55000); };  // 65 s old after it
  // Gives "far" the address of "thishost", so the result is 1 only if the first list can still be
  // read after the second lookup.
  stub_.answers["far"].addrs = {"203.0.113.9"};
  EXPECT_EQ(IpcIPIsLocal("far"), 1);
  // The three are "alias", "far" and "thishost".
  EXPECT_EQ(inst_->hostCache.count, 3u) << "the cache was not emptied";
}

// ---- IpcIsSameHost ---------------------------------------------------------------------

TEST_F(NameLocality, SameHostByNameOrByAddress) {
  struct Case {
    const char* first;
    const char* second;
    int same;
    int calls;
  } cases[] = {
      {"HostA", "hosta", 1, 0}, {"thishost", "alias", 1, 2}, {"far", "alias", 0, 1},
      {"gone", "far", -1, 1},   {"far", "gone2", -1, 1},
  };
  for (const Case& c : cases) {
    int before = stub_.calls;
    EXPECT_EQ(IpcIsSameHost(c.first, c.second), c.same) << c.first << "/" << c.second;
    EXPECT_EQ(stub_.calls - before, c.calls) << c.first << "/" << c.second;
  }
}

TEST_F(NameLocality, SameHostKeepsTheFirstListAcrossAnExpiredCache) {
  zt::FakeClock clock;
  IpcGetHostInfo("LOCALHOST");  // stamps the cache
  clock.AdvanceMs(10000);
  // As above, the cache passes from 10 s to 65 s during the first lookup, so only the second one
  // meets an expired cache.
  stub_.answers["thishost"].during = [&clock] { clock.AdvanceMs(55000); };
  EXPECT_EQ(IpcIsSameHost("thishost", "alias"), 1);
  EXPECT_EQ(inst_->hostCache.count, 3u) << "the second lookup did not empty the cache";
  EXPECT_EQ(IpcIsSameHost("far", "alias"), 0);
  // The first lookup, of "far", finds the cache 65 s old and empties it; "alias" is then resolved
  // anew, which makes two entries in place of the three before.
  EXPECT_EQ(inst_->hostCache.count, 2u) << "emptied by the first lookup only";
}

TEST_F(NameLocality, SameHostGivesTheSecondLookupThirtyTries) {
  stub_.Fail("down", EAI_AGAIN);
  zt::FakeClock clock;
  EXPECT_EQ(IpcIsSameHost("far", "down"), -1);
  EXPECT_EQ(stub_.CallsFor("down"), 30);
}

// ---- Peer names ---------------------------------------------------------------------------

// The common library's getaddrinfo entry (CmnExpandHostname resolves through
// it): every name is this host with the canonical name "Box.Example".
int CanonicalBox(const char*, const char*, const struct addrinfo* hints, struct addrinfo** result) {
  // The hints are const, so the flag goes into a copy. With AI_NUMERICHOST the literal is
  // converted without asking a name server.
  struct addrinfo h = *hints;
  h.ai_flags |= AI_NUMERICHOST;
  int rc = getaddrinfo("127.0.0.1", nullptr, &h, result);
  // The name is present only when the hints asked for AI_CANONNAME; other lookups pass through
  // unchanged.
  if (rc == 0 && (*result)->ai_canonname != nullptr) {
    free((*result)->ai_canonname);  // glibc's freeaddrinfo frees the name with free()
    (*result)->ai_canonname = strdup("Box.Example");
  }
  return rc;
}

TEST_F(Locality, GetPeerNamesTheLocalHostCanonicallyAndRemotePeersByAddress) {
  ipt::FakeHost host;
  cmnSys.getaddrinfo = CanonicalBox;  // put back by host's guard
  char name[65] = "junk";
  host.peer = "::ffff:127.0.0.1";
  host.hostName = "box";
  Interfaces({"127.0.0.1"});
  IpcEntry* local = Tcp(-1);
  EXPECT_EQ(IpcGetPeer(local->handle, name), 0);
  EXPECT_STREQ(name, "box.example") << "made canonical and lower-cased";
  host.hostName = "";
  // The entry's locality was cached by the first call, so it still counts as local and the failure
  // is that of reading the host name.
  EXPECT_EQ(IpcGetPeer(local->handle, name), -1) << "no local host name";

  stub_.names["203.0.113.7"] = "far.example";
  host.peer = "203.0.113.7";
  // The host name is still unreadable here, which makes this peer remote; its name then comes from
  // looking up the connection IP, filled in by the locality test.
  IpcEntry* remote = Tcp(-1);
  EXPECT_EQ(IpcGetPeer(remote->handle, name), 0);
  EXPECT_STREQ(name, "far.example");
  EXPECT_STREQ(remote->connectionIP, "203.0.113.7");
}

TEST_F(Locality, GetPeerRefusesHandlesThatAreNotTcp) {
  IpcEntry* pipeEntry = IpcEntryCreate(inst_);
  pipeEntry->type = IPC_TYPE_PIPE;
  char name[65] = "junk";
  EXPECT_EQ(IpcGetPeer(pipeEntry->handle, name), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTTCP);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
  EXPECT_EQ(ErhGetSysErrno(), 0);
  // Without this the check after the next call could see the error of the pipe handle.
  ErhClear("t", 0);
  EXPECT_EQ(IpcGetPeer(99, name), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
}

TEST_F(Locality, PeerHostAndProgram) {
  IpcEntry* tcp = Tcp(-1);
  snprintf(tcp->peerHost, sizeof tcp->peerHost, "peer.example");
  snprintf(tcp->peerProg, sizeof tcp->peerProg, "TESTPROG");
  IpcEntry* pipeEntry = IpcEntryCreate(inst_);
  pipeEntry->type = IPC_TYPE_PIPE;
  // The host name is process-wide, so it is saved here and put back at the end for later tests.
  // The checks in between are EXPECT, which do not leave the test early.
  std::string saved = cmnGlobal->hostName;
  snprintf(cmnGlobal->hostName, sizeof cmnGlobal->hostName, "own.example");
  EXPECT_STREQ(IpcGetPeerHost(tcp->handle), "peer.example");
  EXPECT_STREQ(IpcGetPeerProgram(tcp->handle), "TESTPROG");
  EXPECT_STREQ(IpcGetPeerHost(pipeEntry->handle), "own.example");
  for (int which = 0; which < 2; which++) {
    // Cleared in each round, so the second function has to report the error itself; both report it
    // under the name IpcGetPeerHost.
    ErhClear("t", 0);
    EXPECT_EQ(which == 0 ? IpcGetPeerHost(99) : IpcGetPeerProgram(99), nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
    EXPECT_STREQ(ErhGetFunction(), "IpcGetPeerHost");
  }
  snprintf(cmnGlobal->hostName, sizeof cmnGlobal->hostName, "%s", saved.c_str());
}

}  // namespace
