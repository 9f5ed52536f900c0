// Socket passing and the inet-service queries between real processes: this
// process is the client, one ipcpeer plays the host's inet service (it
// passes sockets when told so, maps ports, answers port and process
// queries) and another one the target service.  Everything runs on
// loopback with ports the kernel chose; both peers share a temporary folder
// of the test for their rendezvous sockets and write their shared logs
// there.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/cmnptd.h"
#include "ipc/ipccell.h"
#include "ipc/ipctest.h"
#include "ipcpeerprog.h"
#include "testsupport.h"

namespace {

using ipcpeer::PeerProgram;

const unsigned kService = 7000;  // the port the client asks the inet service for

class SocketPassing : public ipt::IpcFixture, public ipcpeer::PeerMessages {
 public:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("client");
    savedInet_ = glInetPort;
    // This host's services are reached through the inet service as well.
    setenv("ZR4IPCPASSLOCAL", "1", 1);
  }
  void TearDown() override {
    unsetenv("ZR4IPCPASSLOCAL");
    glInetPort = savedInet_;
    ipt::IpcFixture::TearDown();
  }
  // Arguments every peer of the test gets: negotiating listen, the shared
  // temporary and log folders.
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"-listen", "pi", "-tmp", dir_.path(), "-log", dir_.path()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string DebugLog() const { return zt::ReadFile(dir_.file("debug.log")); }
  // The client's connect to the service port through the inet service.
  static int ConnectThroughInet(unsigned port) { return IpcConnectToProcess("localhost", (int)(port | IPC_PORT_PASSING), 5); }

  zt::TempDir dir_;
  int savedInet_ = 0;
};

TEST_F(SocketPassing, TheInetServiceHandsTheClientToTheTargetWhichAnswersWithModeThree) {
  PeerProgram target(Args({}));
  int targetPort = target.Port();
  ASSERT_GT(targetPort, 0);
  PeerProgram inet(Args({"-pass-sockets", "1", "-port-map", std::to_string(kService) + "=" + std::to_string(targetPort)}));
  glInetPort = inet.Port();
  ASSERT_GT(glInetPort, 0);

  int h = ConnectThroughInet(kService);
  ASSERT_GT(h, 0) << ErhGetError() << " " << DebugLog();
  IpcEntry* e = IpcLookupEntry(h, "test");
  EXPECT_NE(e->status & IPC_STATUS_PASSED, 0);  // the answer carried pass.mode 3
  // The target holds the client's own connection: the same GUID on both ends.
  std::string connect = target.Line();
  ASSERT_EQ(connect.rfind("connect ", 0), 0u) << connect;
  EXPECT_EQ(connect.substr(connect.rfind(' ') + 1), GuidOf(h));
  // The inet service kept nothing: its negotiation handed the connection on.
  EXPECT_EQ(inet.Line(), "refused");

  ASSERT_TRUE(Send(h, 4, {"info"}));
  std::vector<std::string> info = Receive(h);
  ASSERT_EQ(info.size(), 7u);
  EXPECT_EQ(info[2], "client");                   // the client's record came with the hand-over
  EXPECT_EQ(info[3], std::to_string(getpid()));   // and its process
  ASSERT_TRUE(Send(h, 4, {"echo", "through"}));
  EXPECT_EQ(Receive(h), (std::vector<std::string>{"4", "echo", "through"}));
  // No rendezvous is left behind.
  EXPECT_EQ(system(("test -z \"$(ls '" + dir_.path() + "' | grep '\\.xj$')\"").c_str()), 0);
  IpcCloseConnection(h);
}

TEST_F(SocketPassing, AnInetServiceThatDoesNotPassSocketsRefusesWith88) {
  PeerProgram inet(Args({}));
  glInetPort = inet.Port();
  ASSERT_GT(glInetPort, 0);
  EXPECT_EQ(ConnectThroughInet(kService), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_CONNECT);
  EXPECT_EQ(ErhGetSysErrno(), 88);
  EXPECT_EQ(inet.Line(), "refused");
  EXPECT_EQ(zt::CountOf(DebugLog(), "security alert: socket passing request disabled. cmnFirewallMode:0, pass_sockets:0"),
            1)
      << DebugLog();
}

TEST_F(SocketPassing, APortWithoutPassingOrAVirtualPortBehindTheFirewallIsAnOrdinaryConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> inetArgs;
    unsigned port;
  } cases[] = {
      {"the port map answers -1", {"-pass-sockets", "1", "-port-map", std::to_string(kService) + "=-1"}, kService},
      {"virtual port under firewall 0x80", {"-pass-sockets", "1", "-firewall", "0x80"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProgram inet(Args(c.inetArgs));
    glInetPort = inet.Port();
    ASSERT_GT(glInetPort, 0);
    int h = ConnectThroughInet(c.port);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IpcLookupEntry(h, "test")->status & IPC_STATUS_PASSED, 0);
    EXPECT_EQ(inet.Line().rfind("connect ", 0), 0u);  // the inet service itself serves it
    ASSERT_TRUE(Send(h, 4, {"echo", "inet"}));
    EXPECT_EQ(Receive(h), (std::vector<std::string>{"4", "echo", "inet"}));
    IpcCloseConnection(h);
  }
}

TEST_F(SocketPassing, ATakeOverFromAPathThatIsNoRendezvousOfThisHostIsRefused) {
  PeerProgram target(Args({}));
  int port = target.Port();
  ASSERT_GT(port, 0);
  const std::string ours = dir_.path() + "/0a1b2c3d-4e5f-6789-abcd-ef0123456789.xj";
  struct Case {
    const char* name;
    std::string pipe;
    int error;
  } cases[] = {
      {"a path elsewhere", "/tmp/0a1b2c3d-4e5f-6789-abcd-ef0123456789.xj", 88},
      {"a path out of the folder", dir_.path() + "/../x.xj", 88},
      {"a rendezvous of the right form that nobody made", ours, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This process plays a proxy that asks the target to take a socket over.
    int h = IpcConnectToPlain("localhost", port, 5);
    ASSERT_GT(h, 0);
    IpcEntry* e = IpcLookupEntry(h, "test");
    e->pass.mode = IPC_PASS_PROXY;
    e->pass.port = port;
    e->pass.tmout = 5;
    snprintf(e->pass.pipe, sizeof e->pass.pipe, "%s", c.pipe.c_str());
    ErhClear("test", __LINE__);
    EXPECT_EQ(SecIpcNegotiateProtoConnectEx(h, nullptr, 0), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_CONNECT);
    EXPECT_EQ(ErhGetSysErrno(), c.error);
    EXPECT_EQ(target.Line(), "refused");
  }
  EXPECT_EQ(zt::CountOf(DebugLog(), "security alert: socket passing request disabled"), 2) << DebugLog();
}

TEST_F(SocketPassing, TheInetServiceAnswersPortAndProcessQueries) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);  // a process that ran and is gone
  PeerProgram inet(Args({"-cell-ports", "71091,0,5570,1,7116,7117,0", "-gone", "424242"}));
  glInetPort = inet.Port();
  ASSERT_GT(glInetPort, 0);

  int h = IpcConnectToProcessNeg("localhost", glInetPort, 5);
  ASSERT_GT(h, 0);
  IpcCellPorts p;
  EXPECT_EQ(IpcGetCellPortsByHandle(h, &p), 0);
  EXPECT_EQ(p.crsPort, 5555);  // "socket_pass" 0: the flag of 71091 is taken off
  EXPECT_EQ(p.mmdPort, 0);
  EXPECT_EQ(p.kmsPort, 5570);
  EXPECT_EQ(p.wsSPort, 7117);
  IpcCloseConnection(h);

  CmnProcInfo info = {};
  EXPECT_EQ(IpcGetRemoteProcessInfo("localhost", getpid(), &info), 1);
  EXPECT_EQ(info.pid, getpid());
  for (int64_t pid : {(int64_t)424242, (int64_t)gone}) {
    ErhClear("test", __LINE__);
    EXPECT_EQ(IpcGetRemoteProcessInfo("localhost", pid, nullptr), 0);
    EXPECT_EQ(ErhGetError(), 1026);
  }
}

}  // namespace
