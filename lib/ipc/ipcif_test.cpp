// The interface list: built by IpcInit from getifaddrs, the SIOCGIFCONF
// fallback with its growing buffer (answered through the system-call table),
// the preferred address family and its effect on lookups, and the mapped
// test of a record.
#include "ipc/ipcif.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipctest.h"

namespace {

class Interfaces : public ipt::IpcFixture {
 protected:
  // Replaces the list with records of the given literals.
  void ListOf(const std::vector<std::string>& addrs) {
    // Records are named t0, t1 and so on in the order given, and all carry IFF_UP. A failed ASSERT
    // leaves only this helper, not the calling test.
    IpcInterfaceListClear(inst_);
    int n = 0;
    for (const std::string& text : addrs) {
      struct sockaddr_storage a = ipt::SockAddr(text.c_str());
      socklen_t length = a.ss_family == AF_INET ? 16 : 28;
      ASSERT_NE(IpcInterfaceListAdd(inst_, ("t" + std::to_string(n++)).c_str(), reinterpret_cast<sockaddr*>(&a),
                                    length, IFF_UP),
                nullptr);
    }
  }
  const IpcInterface* At(int i) { return static_cast<const IpcInterface*>(array_get(&inst_->ifList, i)); }
  // Matches the address text exactly and returns the first hit; NULL means the address is not
  // listed.
  const IpcInterface* Find(const char* text) {
    for (int i = 0; i < inst_->ifList.count; i++) {
      if (strcmp(At(i)->addrText, text) == 0) return At(i);
    }
    return nullptr;
  }
};

TEST_F(Interfaces, IpcInitListsTheLoopbackInterface) {
  const IpcInterface* lo = Find("127.0.0.1");
  ASSERT_NE(lo, nullptr);
  EXPECT_STREQ(lo->name, "lo");
  EXPECT_EQ(lo->addrLen, 16u);
  EXPECT_EQ(lo->addr.ss_family, AF_INET);
  EXPECT_NE(lo->flags & IFF_UP, 0u);
  EXPECT_NE(lo->flags & IFF_LOOPBACK, 0u);
  EXPECT_STREQ(IpcInterfaceGetIP(lo), "127.0.0.1");
  // Whatever else the host has, no down or non-IP entry may have passed the filter.
  for (int i = 0; i < inst_->ifList.count; i++) {
    EXPECT_NE(At(i)->flags & IFF_UP, 0u);
    EXPECT_EQ(ipw_isinet(reinterpret_cast<const sockaddr*>(&At(i)->addr)), 1);
  }
}

TEST_F(Interfaces, AddKeepsNameAddressLengthAndFlags) {
  IpcInterfaceListClear(inst_);
  struct sockaddr_storage a = ipt::SockAddr("fe80::7");
  // 300 characters exceed the 256-byte name field, so 255 and the terminator are kept.
  std::string longName(300, 'x');
  IpcInterface* r = IpcInterfaceListAdd(inst_, longName.c_str(), reinterpret_cast<sockaddr*>(&a), 28, 0x1043);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(inst_->ifList.count, 1);
  EXPECT_EQ(std::string(r->name), std::string(255, 'x'));
  EXPECT_STREQ(r->addrText, "fe80::7");
  EXPECT_EQ(r->addrLen, 28u);
  EXPECT_EQ(r->flags, 0x1043u);
  EXPECT_EQ(memcmp(&r->addr, &a, 28), 0);
}

TEST_F(Interfaces, ThePreferredFamilyFollowsTheList) {
  struct Case {
    std::vector<std::string> addrs;
    int family;
  } cases[] = {
      {{"10.0.0.1", "127.0.0.1"}, AF_INET},
      {{"::1", "fe80::1"}, AF_INET6},
      {{"10.0.0.1", "::1"}, 0},
      {{}, AF_INET6},
  };
  for (const Case& c : cases) {
    ListOf(c.addrs);
    // -7 is no possible outcome, so a choice that left the field alone would show.
    inst_->preferredFamily = -7;
    IpcChooseAddressFamily(inst_);
    EXPECT_EQ(inst_->preferredFamily, c.family) << c.addrs.size();
  }
}

TEST_F(Interfaces, AnIPv4OnlyHostDoesNotAskForIPv6) {
  ipt::StubResolver stub;
  stub.Answer("both", {"10.1.1.1", "fe80::1"});
  ListOf({"10.0.0.1"});
  IpcChooseAddressFamily(inst_);
  // A non-null start value proves that the lookup itself sets the list to NULL.
  struct addrinfo* list = reinterpret_cast<struct addrinfo*>(0x1);
  // Asking for the family the host lacks succeeds with an empty result and does not reach the
  // resolver.
  EXPECT_EQ(IpcGetAddrInfo("both", nullptr, AF_INET6, SOCK_STREAM, IPPROTO_TCP, 0, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(stub.calls, 0);
  // With family 0 the resolver is asked, but of its two answers only the IPv4 one comes back.
  ASSERT_EQ(IpcGetAddrInfo("both", nullptr, 0, SOCK_STREAM, IPPROTO_TCP, 0, &list), 0);
  EXPECT_EQ(ipt::Texts(list), (std::vector<std::string>{"10.1.1.1"}));
  freeaddrinfo(list);
  // The reverse case: on an IPv6-only list an IPv4 request is answered without the resolver, so
  // calls stays at 1.
  ListOf({"::1"});
  IpcChooseAddressFamily(inst_);
  EXPECT_EQ(IpcGetAddrInfo("both", nullptr, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(stub.calls, 1);
}

TEST_F(Interfaces, RefreshRebuildsTheListAndTheFamily) {
  // This address stands for an outdated entry: it must survive a plain read and be gone after a
  // refresh.
  ListOf({"10.99.0.1"});
  inst_->preferredFamily = -7;
  EXPECT_EQ(IpcGetInterfaceList(0), &inst_->ifList);
  EXPECT_EQ(inst_->ifList.count, 1) << "no refresh: the list stays";
  EXPECT_EQ(inst_->preferredFamily, -7);
  EXPECT_EQ(IpcGetInterfaceList(1), &inst_->ifList);
  EXPECT_EQ(Find("10.99.0.1"), nullptr);
  EXPECT_NE(Find("127.0.0.1"), nullptr);
  EXPECT_NE(inst_->preferredFamily, -7);
}

TEST_F(Interfaces, WithoutInstanceThereIsNoList) {
  IpcTerminate();
  // Clears the error first, so the code read below can only come from IpcGetInterfaceList.
  ErhClear("t", 0);
  EXPECT_EQ(IpcGetInterfaceList(1), nullptr);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
}

TEST_F(Interfaces, AFailedGetifaddrsFallsBackToSIOCGIFCONF) {
  zt::SysFaults faults;
  // Only getifaddrs fails here; the fallback's ioctl requests still reach the real system.
  faults.Fail(CmnSysId::getifaddrs, ENOMEM);
  inst_->preferredFamily = -7;
  EXPECT_EQ(Ipc_listifs_getifaddrs(inst_), -1) << "-1 whatever the fallback found";
  // The listing resets the family to 0 and does not choose one; that is left to
  // IpcChooseAddressFamily.
  EXPECT_EQ(inst_->preferredFamily, 0);
  EXPECT_EQ(faults.Calls(CmnSysId::ioctl) >= 2, true) << "SIOCGIFCONF, then SIOCGIFFLAGS";
  const IpcInterface* lo = Find("127.0.0.1");
  ASSERT_NE(lo, nullptr);
  EXPECT_STREQ(lo->name, "lo");
  EXPECT_EQ(lo->addrLen, 16u);
  EXPECT_NE(lo->flags & IFF_UP, 0u);
}

// ---- SIOCGIFCONF answered by the test -------------------------------------------------

struct IfconfPlan {
  int fullAnswers = 0;   // answer this many SIOCGIFCONF requests with a full buffer
  int length = -1;       // then this length (-1: the records below)
  bool fail = false;     // SIOCGIFCONF fails
  std::vector<int> sizes;  // buffer sizes asked
  // SIOCGIFFLAGS requests received, which shows how many records got past the family check.
  int flagCalls = 0;
};
// Global because FakeIoctl is a plain function with no object to hold state; Ifconf's SetUp resets
// it for each test.
IfconfPlan plan;

// Builds one request record; the word "unix" in place of an address gives a non-IP record.
struct ifreq Record(const char* name, const char* addr) {
  struct ifreq r;
  memset(&r, 0, sizeof r);
  snprintf(r.ifr_name, IFNAMSIZ, "%s", name);
  if (strcmp(addr, "unix") == 0) {
    r.ifr_addr.sa_family = AF_UNIX;
  } else {
    struct sockaddr_storage a = ipt::SockAddr(addr);
    // Only sizeof(sockaddr), 16 bytes, is copied: enough for an IPv4 literal, while an IPv6 one
    // would be cut.
    memcpy(&r.ifr_addr, &a, sizeof r.ifr_addr);
  }
  return r;
}

int FakeIoctl(int, unsigned long request, void* arg) {
  if (request == SIOCGIFCONF) {
    auto* conf = static_cast<struct ifconf*>(arg);
    // Noted before ifc_len is overwritten, while it still holds the caller's buffer size.
    plan.sizes.push_back(conf->ifc_len);
    // The plan's fields are tried in order: fail, then fullAnswers, then length, and the three
    // records last.
    if (plan.fail) {
      errno = EINVAL;
      return -1;
    }
    if (plan.fullAnswers > 0) {
      plan.fullAnswers--;
      return 0;  // ifc_len stays the buffer size: the list may be cut
    }
    if (plan.length >= 0) {
      conf->ifc_len = plan.length;
      return 0;
    }
    struct ifreq records[3] = {Record("fake0", "10.7.7.7"), Record("fake1", "10.8.8.8"), Record("fake2", "unix")};
    memcpy(conf->ifc_buf, records, sizeof records);
    conf->ifc_len = sizeof records;
    return 0;
  }
  if (request == SIOCGIFFLAGS) {
    auto* r = static_cast<struct ifreq*>(arg);
    plan.flagCalls++;
    // Only fake0 is up, so of the two IP records just one may be listed.
    r->ifr_flags = strcmp(r->ifr_name, "fake0") == 0 ? (IFF_UP | IFF_RUNNING) : 0;
    return 0;
  }
  errno = EINVAL;
  return -1;
}

class Ifconf : public Interfaces {
 protected:
  void SetUp() override {
    // The base class goes first, since the lines below use inst_. Clearing the list afterwards
    // drops the host's interfaces, so counts cover only faked records.
    Interfaces::SetUp();
    plan = IfconfPlan();
    cmnSys.ioctl = FakeIoctl;
    IpcInterfaceListClear(inst_);
  }
  // As a member it is constructed before SetUp replaces ioctl and destroyed after the test has
  // ended.
  zt::SysTableGuard guard_;
};

TEST_F(Ifconf, TheBufferGrowsWhileTheAnswerFillsIt) {
  // Two full answers take the size from 8192 to 16384 to 24576; the third answer, three records,
  // is shorter than the buffer and ends the loop.
  plan.fullAnswers = 2;
  EXPECT_EQ(Ipc_listifs_SIOCGIFCONF(inst_), 1);
  EXPECT_EQ(plan.sizes, (std::vector<int>{8192, 16384, 24576}));
  ASSERT_EQ(inst_->ifList.count, 1) << "fake1 is down, fake2 is not IP";
  EXPECT_STREQ(At(0)->name, "fake0");
  EXPECT_STREQ(At(0)->addrText, "10.7.7.7");
  EXPECT_EQ(At(0)->addrLen, 16u);
  EXPECT_EQ(At(0)->flags, (uint32_t)(IFF_UP | IFF_RUNNING));
  // fake0 and fake1 were asked for their flags; fake2 was dropped by its family before that.
  EXPECT_EQ(plan.flagCalls, 2);
}

TEST_F(Ifconf, AnEmptyAnswerOrAFailureListsNothing) {
  plan.length = 0;
  EXPECT_EQ(Ipc_listifs_SIOCGIFCONF(inst_), 0);
  EXPECT_EQ(plan.sizes, (std::vector<int>{8192})) << "no endless growth";
  // A fresh plan is needed for each case, or the previous length would still apply.
  plan = IfconfPlan();
  plan.fail = true;
  EXPECT_EQ(Ipc_listifs_SIOCGIFCONF(inst_), -1);
  EXPECT_EQ(inst_->ifList.count, 0);
  plan = IfconfPlan();
  plan.length = 20;  // less than one record
  EXPECT_EQ(Ipc_listifs_SIOCGIFCONF(inst_), 0);
  EXPECT_EQ(inst_->ifList.count, 0);
}

TEST_F(Ifconf, TheSocketIsClosedAndItsFailureListsNothing) {
  // The socket is real even though ioctl is faked, so comparing open descriptors shows whether it
  // was closed.
  std::set<int> before = zt::OpenFds();
  EXPECT_EQ(Ipc_listifs_SIOCGIFCONF(inst_), 1);
  EXPECT_EQ(zt::OpenFds(), before);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::socket, EMFILE);
  EXPECT_EQ(Ipc_listifs_SIOCGIFCONF(inst_), -1);
  // The one record is from the first call: a failed socket neither adds to the list nor clears it.
  EXPECT_EQ(inst_->ifList.count, 1);
}

TEST_F(Ifconf, GetifaddrsFailingGivesTheFallbackList) {
  zt::SysFaults faults;
  faults.Fail(CmnSysId::getifaddrs, EACCES);
  // The result is -1 although fake0 gets listed, because only getifaddrs' own entries count.
  EXPECT_EQ(Ipc_listifs_getifaddrs(inst_), -1);
  ASSERT_EQ(inst_->ifList.count, 1);
  EXPECT_STREQ(At(0)->name, "fake0");
}

// ---- Mapped addresses and the trace of the list ---------------------------------------

TEST_F(Interfaces, MappedAndCompatibleIPv6Records) {
  struct Case {
    const char* addr;
    int mapped;
  } cases[] = {
      {"::ffff:10.1.1.1", 1}, {"::10.1.1.1", 1}, {"::0.0.0.2", 1}, {"::1", 0},         {"::", 0},
      {"10.1.1.1", 0},        {"fe80::1", 0},    {"::1:0:0", 0},   {"1::ffff:10.1.1.1", 0},
  };
  for (const Case& c : cases) {
    ListOf({c.addr});
    EXPECT_EQ(IpcIPIsMapped(At(0)), c.mapped) << c.addr;
  }
  EXPECT_EQ(IpcIPIsMapped(nullptr), 0);
}

TEST_F(Interfaces, Level112TracesTheListAndTheChoice) {
  ListOf({"10.1.1.1", "fe80::9"});
  auto r = ipt::Traced([this] {
    IpcChooseAddressFamily(inst_);
    IpcIPIsMapped(At(1));
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.trace, "=== Interface list ==="), 1) << r.trace;
  // The family is padded to three characters, hence the extra spaces after 2; 10 is Linux's
  // AF_INET6, and 0x1 is the IFF_UP set by ListOf.
  EXPECT_EQ(zt::CountOf(r.trace, "  if[0]='t0' family=2   (IPv4) flags=0x1 ip:10.1.1.1"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "  if[1]='t1' family=10  (IPv6) flags=0x1 ip:fe80::9"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "ai_family set to: 0"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "ip: fe80::9"), 1) << r.trace;
}

}  // namespace
