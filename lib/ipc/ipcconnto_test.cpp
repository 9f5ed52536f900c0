// Connect calls on loopback with real sockets: a new handle to a listener of
// the same process, the by-name form that skips the locality test, and
// failed connects (with and without negotiation) that leave no handle and
// no descriptor behind.
#include "ipc/ipcconnto.h"

#include <cerrno>
#include <functional>
#include <string>

#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

// Runs the connect calls end to end within one process and one thread, so connections wait in a
// listener's queue until the test accepts them. The first test plays both client and server and
// moves frames in both directions; the others use a bare listener or a port nobody listens on.
// Failures are judged by what is left behind: the handle count, the set of open descriptors and
// the next handle number.
class ConnectingTo : public ipt::IpcFixture {
 protected:
  IpcEntry* Entry(int handle) { return IpcGetEntry(handle, 1, "test"); }
};

TEST_F(ConnectingTo, AListenerOfThisContextAcceptsAndFramesGoBothWays) {
  ASSERT_EQ(IpcAcceptConnections((int)IPC_PORT_LOOPBACK), 0);
  int port = IpcGetListenPort();
  int client = IpcConnectTo("localhost", port, 5);
  ASSERT_GT(client, 0);
  // Either address family may be the one listening, so the IPv4 socket is used when there is one
  // and the IPv6 socket otherwise.
  int server = IpcNewConnection(inst_, inst_->listenSock4 >= 0 ? inst_->listenSock4 : inst_->listenSock6);
  ASSERT_GT(server, 0);
  EXPECT_NE(client, server);
  EXPECT_EQ(Entry(client)->type, IPC_TYPE_TCP);
  EXPECT_EQ(Entry(client)->isLocal, IPC_LOCAL_LOCAL);

  ASSERT_EQ(StrMsgBuild(nullptr, 0, 12, "request", (char*)nullptr), 0);
  int total = StrMsgGetPtd()->len + 1;
  // The sent count is 4 bytes higher than the count the receiver reports for the same message.
  EXPECT_EQ(IpcSendStrMsgL(client, nullptr), total + 4);
  StrMsg* in = StrMsgNew();
  EXPECT_EQ(IpcReceiveStrMsgL(server, in), total);
  EXPECT_EQ(StrParseInitL(in, nullptr), 12);
  EXPECT_STREQ(StrParseNextL(in), "request");
  std::string block(100000, 'd');
  // The send returns in full before the same thread begins to receive, so the block has to fit
  // into the buffers between the two ends.
  EXPECT_EQ(IpcSendData(server, block.data(), (int)block.size()), (int)block.size());
  std::string back(block.size(), '\0');
  EXPECT_EQ(IpcReceiveDataBase(client, back.data(), (int)back.size()), (int)block.size());
  EXPECT_EQ(back, block);
  // The server's orderly close (shutdown, no drain) reads as a close on the
  // client.
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(server, 1, 0), 0);
  // Receiving 0 is the orderly close, which must not mark an error; the final ErhGetError check
  // covers this.
  EXPECT_EQ(IpcReceiveStrMsgL(client, in), 0);
  EXPECT_EQ(IpcCloseConnection(client), 0);
  StrMsgDelete(&in);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(ConnectingTo, ByNameSkipsTheLocalityTestAndPlainIsTheSameConnect) {
  ipt::Listener l;
  ASSERT_GE(l.fd(), 0);
  int h = IpcConnectToByName("localhost", l.port(), 5);
  ASSERT_GT(h, 0);
  // The stored word keeps the added flag, so a port of 40000 is remembered as 0x49C40.
  EXPECT_EQ((unsigned)Entry(h)->reconPort, IPC_PORT_NOLOCAL | (unsigned)l.port());
  EXPECT_EQ(Entry(h)->isLocal, IPC_LOCAL_REMOTE);
  int plain = IpcConnectToPlain("localhost", l.port(), 5);
  ASSERT_GT(plain, 0);
  EXPECT_EQ(Entry(plain)->reconPort, l.port());
  EXPECT_EQ(Entry(plain)->isLocal, IPC_LOCAL_LOCAL);
  int a = l.Accept(), b = l.Accept();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  close(a);
  close(b);
}

TEST_F(ConnectingTo, AFailedConnectLeavesNoHandleAndNoDescriptor) {
  // The listener lives only inside the block, so its port is known to the test but refuses
  // connections afterwards.
  int port;
  {
    ipt::Listener gone;
    port = gone.port();
  }
  struct Case {
    const char* name;
    // Wrapping each call hides the different parameter lists, so one loop can put all eight
    // through the same checks.
    std::function<int()> call;
  } cases[] = {
      {"IpcConnectTo", [port] { return IpcConnectTo("localhost", port, 2); }},
      {"IpcConnectToByName", [port] { return IpcConnectToByName("localhost", port, 2); }},
      {"IpcConnectToPlain", [port] { return IpcConnectToPlain("localhost", port, 2); }},
      {"SecIpcConnectToProcess", [port] { return SecIpcConnectToProcess("localhost", port, 2, nullptr, 4); }},
      {"IpcConnectToProcess", [port] { return IpcConnectToProcess("localhost", port, 2); }},
      {"IpcConnectToProcessEx", [port] { return IpcConnectToProcessEx("localhost", port, 2, nullptr); }},
      {"IpcConnectToProcessNeg", [port] { return IpcConnectToProcessNeg("localhost", port, 2); }},
      {"IpcConnectToProcessDataTransfer", [port] { return IpcConnectToProcessDataTransfer("localhost", port, 2); }},
  };
  auto before = zt::OpenFds();
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    // The negotiating variants must also report the connect's error: they stop before the exchange
    // when there is no handle.
    EXPECT_EQ(ErhGetError(), IPC_ERR_CONNECT) << c.name;
    EXPECT_EQ(ErhGetSysErrno(), ECONNREFUSED) << c.name;
    EXPECT_EQ(inst_->IpcHandleTable.count, 0u) << c.name;
    EXPECT_EQ(zt::OpenFds(), before) << c.name;
    // Cleared after each case, so that the next one cannot pass on an error left by its
    // predecessor.
    ErhClear(ipt::kTestSource, __LINE__);
  }
  // The numbers were given back: the next handle is the first.
  int h = IpcOpenPipes();
  EXPECT_EQ(h, 1);
}

// Uses no fixture, so no instance exists and the call fails before it could create an entry or
// open a socket.
TEST(ConnectingWithoutIpc, FailsWith3004) {
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcConnectTo("localhost", 1, 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcConnectToProcess("localhost", 1, 1), -1);
  ErhClear(ipt::kTestSource, __LINE__);
}

}  // namespace
