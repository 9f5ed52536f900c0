// Connecting entries on loopback: the local shortcut that drops the passing
// flag, passing kept for virtual ports or by setting (a stand-in inet
// service gets the connection), the firewall's no-passing bit, the skipped
// locality test, refused and silent peers, options after the connect, the
// wait for a non-blocking connect, and attaching descriptors as a handle.
#include "ipc/ipcconnect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/ctx.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipclocal.h"
#include "ipc/ipctest.h"

namespace {

// Drives IpcConnectAt, IpcWaitForConnect and the attach calls against real loopback sockets and
// reads the outcome from the entry's fields, the error handler and the socket options. The fixture
// puts one unconnected entry into the running instance, and tests connect that entry directly.
// Environment variables, the resolver table and the firewall word are shared by the whole process,
// so TearDown resets them before the base fixture ends. Tests that need a fresh process-wide
// setting or a debug log run their body through ipt::Traced and start IPC again there.
class Connecting : public ipt::IpcFixture {
 protected:
  // The base SetUp must run first because the entry is created in inst_. The entry belongs to that
  // instance, so TearDown has no release of its own.
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    e_ = IpcEntryCreate(inst_);
    ASSERT_NE(e_, nullptr);
  }
  void TearDown() override {
    // A setting left behind would change later tests: ZR4IPCLINGER alone would turn linger on
    // where the first test expects it off.
    for (const char* name : {"ZR4IPCLINGER", "ZR4IPCREVERSELOOKUP", "ZR4IPCPASSLOCAL"}) unsetenv(name);
    ipwResolver = ipwResolverDefault;
    cmnGlobal->cmnFirewallMode = 0;
    ipt::IpcFixture::TearDown();
  }
  IpcEntry* e_ = nullptr;
};

// The port of the entry's peer address.
int PeerPort(const IpcEntry* e) { return ipw_getport(reinterpret_cast<const sockaddr*>(&e->peerAddr)); }

TEST_F(Connecting, ALocalHostIsReachedStraightAtItsPortWithoutPassing) {
  ipt::Listener l;
  ASSERT_GE(l.fd(), 0);
  // The flag sits above the 16 port bits: port 40000 (0x9C40) gives the word 0x19C40.
  int word = (int)IPC_PORT_PASSING | l.port();
  EXPECT_EQ(IpcConnectAt(e_, "localhost", word, 5), e_->handle);
  // The connect has already returned: the kernel completes it from the listen queue, so one thread
  // can connect first and accept afterwards.
  int s = l.Accept();
  EXPECT_GE(s, 0);
  EXPECT_EQ(e_->type, IPC_TYPE_TCP);
  EXPECT_EQ(e_->readSock, e_->writeSock);
  EXPECT_EQ(PeerPort(e_), l.port());
  EXPECT_EQ(e_->pass.mode, IPC_PASS_NONE);
  // The reconnect target keeps the whole word, passing flag included, although this connect
  // dropped the flag. Compare the firewall case, where the plain port is stored.
  EXPECT_EQ(e_->reconPort, word);
  EXPECT_STREQ(e_->reconHost, "localhost");
  EXPECT_EQ(e_->isLocal, IPC_LOCAL_LOCAL);
  EXPECT_STREQ(e_->connectionIP, "127.0.0.1");
  EXPECT_STREQ(e_->peerHost, e_->connectionIP);
  EXPECT_STREQ(ErhGetInfo(), "");
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_NE(fcntl(e_->readSock, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ipt::NonBlocking(e_->readSock), 1);  // a time-out makes the connect non-blocking
  // With ZR4IPCLINGER unset no linger is set; keep-alive is on.
  struct linger lg = {1, 1};
  socklen_t len = sizeof lg;
  ASSERT_EQ(getsockopt(e_->readSock, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  // The struct started with linger on, so a 0 here can only come from getsockopt.
  EXPECT_EQ(lg.l_onoff, 0);
  int keepAlive = 0;
  len = sizeof keepAlive;
  ASSERT_EQ(getsockopt(e_->readSock, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len), 0);
  EXPECT_NE(keepAlive, 0);
  // The reconnect host stays the first one given.
  close(s);
}

TEST_F(Connecting, TimeOutZeroConnectsInBlockingModeAndLingerComesFromItsSetting) {
  ipt::Listener l;
  ASSERT_GE(l.fd(), 0);
  setenv("ZR4IPCLINGER", "1", 1);
  // A host already present must survive the connect: IpcConnectAt fills reconHost only while it is
  // empty, so the first name given stays the reconnect target.
  snprintf(e_->reconHost, sizeof e_->reconHost, "first");
  EXPECT_EQ(IpcConnectAt(e_, "127.0.0.1", l.port(), 0), e_->handle);
  EXPECT_EQ(ipt::NonBlocking(e_->readSock), 0);
  EXPECT_STREQ(e_->reconHost, "first");
  struct linger lg = {0, 0};
  socklen_t len = sizeof lg;
  ASSERT_EQ(getsockopt(e_->readSock, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 600);
}

TEST_F(Connecting, VirtualPortsAndTheSettingKeepPassingThroughTheInetService) {
  ipt::Listener inet;
  ASSERT_GE(inet.fd(), 0);
  int inetPort = inet.port();
  // The listener is opened outside and accepted from only after the traced body has ended; until
  // then both connections wait in its queue.
  auto r = ipt::Traced([&] {
    // The inet port is read once per process: this child reads it here.
    setenv("ZR4INETPORT", std::to_string(inetPort).c_str(), 1);
    ASSERT_EQ(IpcInit(0), 0);
    IpcInstance* inst = IpcPeekInstance();
    // A virtual port keeps the flag without the setting.
    IpcEntry* v = IpcEntryCreate(inst);
    EXPECT_EQ(IpcConnectAt(v, "localhost", (int)IPC_PORT_PASSING | 3, 0), v->handle);
    EXPECT_EQ(PeerPort(v), inetPort);
    EXPECT_EQ(v->pass.mode, IPC_PASS_CLIENT);
    EXPECT_EQ(v->pass.port, 3);
    EXPECT_EQ(v->pass.tmout, 0);
    // The setting keeps it for any port: the stand-in gets the connection.
    setenv("ZR4IPCPASSLOCAL", "1", 1);
    ipt::Listener target;
    IpcEntry* e = IpcEntryCreate(inst);
    int word = (int)IPC_PORT_PASSING | target.port();
    EXPECT_EQ(IpcConnectAt(e, "localhost", word, 7), e->handle);
    EXPECT_EQ(PeerPort(e), inetPort);
    EXPECT_EQ(e->pass.mode, IPC_PASS_CLIENT);
    EXPECT_EQ(e->pass.port, target.port());
    EXPECT_EQ(e->pass.tmout, 7);
    EXPECT_EQ(e->reconPort, word);
    struct pollfd p = {target.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing reached the target itself
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Both connections reached the stand-in inet service.
  for (int i = 0; i < 2; i++) {
    int s = inet.Accept();
    EXPECT_GE(s, 0);
    if (s >= 0) close(s);
  }
}

TEST_F(Connecting, TheFirewallNoPassingBitConnectsStraightAndKeepsThePlainPort) {
  ipt::Listener l;
  ASSERT_GE(l.fd(), 0);
  // The firewall bit must win over ZR4IPCPASSLOCAL, which by itself would keep the passing flag
  // and send the connection to the inet service.
  cmnGlobal->cmnFirewallMode = IPC_FIREWALL_NOPASS;
  setenv("ZR4IPCPASSLOCAL", "1", 1);
  EXPECT_EQ(IpcConnectAt(e_, "localhost", (int)IPC_PORT_PASSING | l.port(), 3), e_->handle);
  EXPECT_EQ(PeerPort(e_), l.port());
  EXPECT_EQ(e_->reconPort, l.port());
  EXPECT_EQ(e_->pass.mode, IPC_PASS_NONE);
}

TEST_F(Connecting, WithoutTheLocalityTestTheHostIsResolvedAsGivenAndCountsAsRemote) {
  ipt::Listener l;
  ASSERT_GE(l.fd(), 0);
  // The address is in fact this machine, yet the entry must count as remote, because
  // IPC_PORT_NOLOCAL skips the test that would find out.
  EXPECT_EQ(IpcConnectAt(e_, "127.0.0.1", (int)IPC_PORT_NOLOCAL | l.port(), 2), e_->handle);
  EXPECT_EQ(e_->isLocal, IPC_LOCAL_REMOTE);
  EXPECT_EQ(PeerPort(e_), l.port());
}

TEST_F(Connecting, ARefusedPortFailsWith3012AndTheInfoTextNamesTheTarget) {
  // The inner block closes its listener again, which leaves a port number that nothing listens on,
  // so the connect is refused at once.
  int port;
  {
    ipt::Listener gone;
    port = gone.port();
  }
  // Taken after the temporary listener is closed, so an equal set afterwards shows that the failed
  // connect closed its own socket.
  auto before = zt::OpenFds();
  EXPECT_EQ(IpcConnectAt(e_, "localhost", port, 3), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_CONNECT);
  EXPECT_EQ(ErhGetSysErrno(), ECONNREFUSED);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  // After a failure the target text stays for the report; a successful connect leaves it empty, as
  // the first test checks.
  EXPECT_EQ(std::string(ErhGetInfo()), "localhost:" + std::to_string(port));
  EXPECT_EQ(e_->type, IPC_TYPE_TCP);
  EXPECT_EQ(e_->readSock, -1);
  EXPECT_EQ(e_->writeSock, -1);
  EXPECT_EQ(zt::OpenFds(), before);
}

// Stands in for getaddrinfo. The result is set to null along with the error, so a caller has no
// address list to walk or free.
int FailingResolver(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
  *result = nullptr;
  return EAI_NONAME;
}

TEST_F(Connecting, AnUndecidableLocalityOrAHostWithoutAddressesFails) {
  // The same resolver failure is met at two places. The first call fails while deciding the
  // locality; the second skips that test through IPC_PORT_NOLOCAL and fails when it looks up the
  // addresses. Neither may report 3012, which is kept for addresses that were tried and not
  // connected.
  ipwResolver.getAddrInfo = FailingResolver;
  EXPECT_EQ(IpcConnectAt(e_, "no-such-host", 4000, 1), -1);
  EXPECT_NE(ErhGetError(), IPC_ERR_CONNECT);
  EXPECT_EQ(e_->readSock, -1);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcConnectAt(e_, "other-host", (int)IPC_PORT_NOLOCAL | 4000, 1), -1);
  EXPECT_NE(ErhGetError(), IPC_ERR_CONNECT);
}

// Makes the listener's accept queue full: connections are opened until one
// stays pending.  Returns the connected ones; false when the kernel refused
// at once instead.
bool FillAcceptQueue(int port, std::vector<int>* clients) {
  for (int i = 0; i < 8; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Stored before either return, so the caller can close every socket whatever the result. On
    // true the pending socket is therefore the last element, which the waiting test relies on.
    clients->push_back(s);
    // EINPROGRESS is the normal answer of a non-blocking connect; another error means the kernel
    // refused, and the queue cannot be used to hold a connect pending.
    if (rc != 0 && errno != EINPROGRESS) return false;
    struct pollfd p = {s, POLLOUT, 0};
    // A connect that becomes writable within 100 ms has taken a place in the queue, and the loop
    // goes on to the next one.
    if (rc != 0 && poll(&p, 1, 100) == 0) return true;  // pending: the queue is full
  }
  return false;
}

TEST_F(Connecting, APeerThatDoesNotAnswerEndsTheConnectAtItsTimeOutWith3012) {
  ipt::Listener l(0);
  ASSERT_GE(l.fd(), 0);
  std::vector<int> clients;
  bool full = FillAcceptQueue(l.port(), &clients);
  if (!full) {
    for (int s : clients) close(s);
    GTEST_SKIP() << "the kernel refuses instead of leaving the connect pending";
  }
  {
    ipt::ShortPolls polls;
    // A single IPv4 literal gives one address and so one time-out: 2 seconds must be asked of poll
    // as 2 * 1000 = 2000 ms.
    EXPECT_EQ(IpcConnectAt(e_, "127.0.0.1", (int)IPC_PORT_NOLOCAL | l.port(), 2), -1);
    EXPECT_EQ(polls.Asked(), 2000);
  }
  EXPECT_EQ(ErhGetError(), IPC_ERR_CONNECT);
  EXPECT_EQ(ErhGetSysErrno(), ETIMEDOUT);
  for (int s : clients) close(s);
}

TEST_F(Connecting, WaitingForANonBlockingConnect) {
  ipt::Listener l(0);
  ASSERT_GE(l.fd(), 0);
  e_->type = IPC_TYPE_TCP;
  // Connected.
  e_->readSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)l.port());
  // The result is not checked: the connect may finish at once or still be in progress, and the
  // wait must return 0 in both cases.
  connect(e_->readSock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  EXPECT_EQ(IpcWaitForConnect(e_, 2), 0);
  ipw_close(&e_->readSock);
  // Refused.
  int port;
  {
    ipt::Listener gone;
    port = gone.port();
  }
  e_->readSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  a.sin_port = htons((uint16_t)port);
  // Loopback may report the refusal from connect itself, and then there is nothing left to wait
  // for. errno is zeroed so that ECONNREFUSED must have been set by the wait.
  if (connect(e_->readSock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
    errno = 0;
    EXPECT_EQ(IpcWaitForConnect(e_, 2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  ipw_close(&e_->readSock);
  // Pending: a full accept queue.
  std::vector<int> clients;
  if (FillAcceptQueue(l.port(), &clients)) {
    // The pending socket is the last one stored. It moves to the entry and leaves the vector,
    // otherwise the loop below would close its number a second time.
    e_->readSock = clients.back();
    clients.pop_back();
    errno = 0;
    EXPECT_EQ(IpcWaitForConnect(e_, 0), -2);
    EXPECT_EQ(errno, ETIMEDOUT);
    ipw_close(&e_->readSock);
  }
  for (int s : clients) close(s);
  e_->type = IPC_TYPE_SHM;  // no descriptor: nothing ever becomes ready
  EXPECT_EQ(IpcWaitForConnect(e_, 0), -2);
  // A null entry is reported as a failure, not as a time-out.
  EXPECT_EQ(IpcWaitForConnect(nullptr, 0), -1);
}

TEST_F(Connecting, ReverseLookupNamesThePeerHost) {
  ipt::Listener l;
  ASSERT_GE(l.fd(), 0);
  setenv("ZR4IPCREVERSELOOKUP", "1", 1);
  EXPECT_EQ(IpcConnectAt(e_, "localhost", l.port(), 2), e_->handle);
  // The name of the loopback address differs between machines, so the expected text is taken from
  // IpcGetPeer on the same handle.
  char expected[256] = "";
  ASSERT_EQ(IpcGetPeer(e_->handle, expected), 0);
  EXPECT_STRNE(e_->peerHost, "");
  EXPECT_STREQ(e_->peerHost, expected);
}

// ---- Attached descriptors ------------------------------------------------------------

class Attaching : public ipt::IpcFixture {};

TEST_F(Attaching, TheSamePairGivesTheSameHandle) {
  int a, b;
  ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
  auto r = ipt::Traced([&] {
    ASSERT_EQ(IpcInit(0), 0);
    // Passing one descriptor for both directions is the usual socket case. The second call must
    // find the existing entry, since two handles owning the same descriptor would close it twice.
    int h = IpcAttachConnectionBase(a, a);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IpcAttachConnectionBase(a, a), h);
    IpcEntry* e = IpcLookupEntry(h, "test");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, IPC_TYPE_TCP);
    EXPECT_EQ(e->readSock, a);
    EXPECT_EQ(e->isLocal, IPC_LOCAL_LOCAL);
    int keepAlive = 0;
    socklen_t len = sizeof keepAlive;
    EXPECT_EQ(getsockopt(a, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len), 0);
    EXPECT_NE(keepAlive, 0);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.debugLog.find("already attached, reusing handle"), std::string::npos) << r.debugLog;
  close(a);
  close(b);
}

TEST_F(Attaching, TwoDescriptorsAreBothTuned) {
  int a, b;
  ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
  // dup gives a second number for the same socket, so the options look alike through either one.
  // Only the count of setsockopt calls can show that both descriptors were handled.
  int w = dup(a);
  int h = IpcAttachConnectionBase(a, w);
  ASSERT_GT(h, 0);
  IpcEntry* e = IpcLookupEntry(h, "test");
  EXPECT_EQ(e->readSock, a);
  EXPECT_EQ(e->writeSock, w);
  // Both descriptors are one socket; set SO_KEEPALIVE off and tune again.
  int off = 0;
  setsockopt(a, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
  zt::SysFaults faults;
  IpcEntrySetSockets(e, a, w);
  // ZR4IPCLINGER is unset, so no linger call joins the count: three options on two descriptors
  // make six calls.
  EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 2 * 3);  // idle, interval, keep-alive on each
  close(w);
  // The entry must stop naming the closed number, or its later close would hit whatever descriptor
  // has reused it. The socket itself stays with the entry through a.
  e->writeSock = a;
  close(b);
}

TEST_F(Attaching, OptionFailuresAreClearedAndNeverFailTheAttach) {
  int a, b;
  ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
  // With linger switched on, its setsockopt is among the calls that are made to fail.
  setenv("ZR4IPCLINGER", "1", 1);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::setsockopt, ENOBUFS, 1, 10);
  int h = IpcAttachConnectionBase(a, a);
  unsetenv("ZR4IPCLINGER");
  EXPECT_GT(h, 0);
  EXPECT_EQ(ErhGetError(), 0);
  // Only the far end is closed here, because the new handle owns a.
  close(b);
}

TEST_F(Attaching, MissingOrClosedDescriptorsFailWith3033) {
  EXPECT_EQ(IpcAttachConnectionBase(-1, 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_ATTACH);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  ErhClear(ipt::kTestSource, __LINE__);
  int a, b;
  ASSERT_TRUE(ipt::LoopbackPair(&a, &b));
  // Duplicating and closing at once yields a number that was valid a moment ago and is now not
  // open, so the check fails with EBADF.
  int gone = dup(a);
  close(gone);
  EXPECT_EQ(IpcAttachConnectionBase(a, gone), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_ATTACH);
  EXPECT_EQ(ErhGetSysErrno(), EBADF);
  // A refused attach must not use up a handle, and it does not take ownership either: the test
  // still closes a itself.
  EXPECT_EQ(inst_->IpcHandleTable.count, 0);
  IpcTerminate();
  // The descriptor is still open here, so the failure comes from the ended instance alone.
  EXPECT_EQ(IpcAttachConnectionBase(a, a), -1);
  close(a);
  close(b);
}

}  // namespace
