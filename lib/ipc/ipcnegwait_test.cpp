// The event waits that negotiate: a new connection comes back negotiated,
// its MSG_PROTOCOL never surfaces, a refused one never reaches the caller,
// the listen's flags and the wrappers' additions decide, the negotiation
// time-out of a poll is the grace period, and the asynchronous wait does
// the same; a client that stays silent in its negotiation holds no wait,
// also one without a deadline.  Clients are forked children connecting to
// this context's loopback listen.
#include "ipc/ipcnegwait.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipctest.h"

namespace {

static const char kSrc[] = "$Id: /src/lib/ipc/ipcnegwait_test.cpp#1 $";

class NegotiatingWait : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("waittest");
  }
  // Listens on loopback with `listen` (an IpcAcceptConnections* call).
  void Listen(int (*listen)(int)) {
    ASSERT_EQ(listen((int)IPC_PORT_LOOPBACK), 0);
    port_ = IpcGetListenPort() & (int)IPC_PORT_MASK;
  }
  // The text of the first message on `handle`, "" when none came.
  static std::string Text(int handle) {
    int n = IpcReceiveStrMsgExL(handle, IpcGetRecvStrMsg(handle), 5);
    if (n <= 0) return "";
    StrMsg* m = IpcGetRecvStrMsg(handle);
    std::string out = std::to_string(StrParseInitL(m, StrMsgTextL(m), n));
    for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) out += std::string(" ") + f;
    return out;
  }
  // A child that connects with the agents' connect call, sends "5 hello"
  // and waits until this side closes.
  std::function<void()> Negotiating() {
    int port = port_;
    return [port] {
      CmnSetProgName("client");
      int h = IpcConnectToProcess("localhost", port, 5);
      if (h <= 0) _exit(1);
      StrMsg msg;
      StrMsgInitL(&msg);
      StrMsgBuildL(&msg, nullptr, 0, 5, "hello", nullptr);
      IpcSendStrMsgL(h, &msg);
      char c;
      if (read(IpcLookupEntry(h, "t")->readSock, &c, 1) < 0) _exit(2);
      _exit(0);
    };
  }
  // A child that connects without negotiating and sends `body` (none when
  // empty), then waits until this side closes.
  std::function<void()> Plain(const std::string& body) {
    int port = port_;
    return [port, body] {
      int s = ipt::ConnectLoopback(port);
      if (s < 0 || (!body.empty() && !ipt::WriteFrame(s, body))) _exit(1);
      char c;
      if (read(s, &c, 1) < 0) _exit(2);
      _exit(0);
    };
  }
  // A client that does not negotiate sends a message; `wait` (requiring the
  // protocol information) closes its connection and returns -1.
  void ExpectRefusedBy(int (*wait)(int)) {
    ipt::Peer client(Plain(ipt::MsgBody(5, {"hello"})));
    EXPECT_EQ(wait(5), -1);
    EXPECT_EQ(inst_->IpcHandleTable.count, 0u);  // closed
    EXPECT_EQ(client.Wait(), 0);                 // it saw the close
    ErhClear(kSrc, __LINE__);
  }
  int port_ = 0;
};

TEST_F(NegotiatingWait, ANewConnectionComesBackNegotiatedAndItsProtocolMessageNeverSurfaces) {
  Listen(IpcAcceptConnectionsPIDefault);
  ipt::Peer client(Negotiating());
  int h = IpcWaitForIpcEvent(5);
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
  IpcEntry* e = IpcLookupEntry(h, "test");
  EXPECT_TRUE(GuidIsValid(&e->guid));
  EXPECT_STREQ(e->peerProg, "client");
  EXPECT_EQ(e->status & IPC_STATUS_NOTNEGOT, 0);
  EXPECT_EQ(IpcWaitForIpcEvent(5), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_READ_EVENT);
  EXPECT_EQ(Text(h), "5 hello");
  IpcCloseConnection(h);
  EXPECT_EQ(client.Wait(), 0);
}

TEST_F(NegotiatingWait, ARefusedConnectionNeverReachesTheCaller) {
  Listen(IpcAcceptConnectionsPIDefault);
  ExpectRefusedBy(IpcWaitForIpcEvent);
}

// The plain listen (flags 0) lets a client that does not negotiate through
// with its first message; the ...Pi wait requires the protocol information.
TEST_F(NegotiatingWait, TheListensFlagsAndThePiFormsDecide) {
  Listen(IpcAcceptConnections);
  EXPECT_EQ(inst_->piFlags, 0);
  {
    ipt::Peer client(Plain(ipt::MsgBody(5, {"hello"})));
    int h = IpcWaitForIpcEvent(5);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
    EXPECT_FALSE(GuidIsValid(&IpcLookupEntry(h, "test")->guid));
    EXPECT_EQ(IpcWaitForIpcEvent(5), h);  // its message was kept as read-ahead
    EXPECT_EQ(Text(h), "5 hello");
    IpcCloseConnection(h);
    EXPECT_EQ(client.Wait(), 0);
  }
  ExpectRefusedBy(IpcWaitForIpcEventPi);
  {
    // The caller's record answers the client.
    IpcProtocolInfo own;
    IpcInitProtocolInfo(&own, 10, 100, 0);
    strcpy(own.program, "answering");
    int port = port_;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ipt::Peer client([port, report] {
      int h = IpcConnectToProcess("localhost", port, 5);
      std::string prog = h > 0 ? IpcLookupEntry(h, "t")->peerProg : "failed";
      if (write(report[1], prog.data(), prog.size()) < 0) _exit(1);
      char c;
      if (h > 0 && read(IpcLookupEntry(h, "t")->readSock, &c, 1) < 0) _exit(2);
      _exit(0);
    });
    close(report[1]);
    int h = IpcWaitForIpcEventPiEx(5, &own);
    ASSERT_GT(h, 0);
    char prog[64] = "";
    EXPECT_GT(read(report[0], prog, sizeof prog - 1), 0);
    close(report[0]);
    EXPECT_STREQ(prog, "answering");
    EXPECT_EQ(memcmp(&own.guid, &IpcLookupEntry(h, "test")->guid, sizeof own.guid), 0);
    IpcCloseConnection(h);
    EXPECT_EQ(client.Wait(), 0);
  }
}

// A poll (time-out 0) still gives a silent new connection the grace period
// to send its protocol information.
TEST_F(NegotiatingWait, APollGivesASilentConnectionTheGracePeriod) {
  IpcGetGlobal()->secGracePeriod = 2;
  Listen(IpcAcceptConnectionsPIDefault);
  ipt::Peer client(Plain(""));
  // The connection waits on the listen socket before the poll looks.
  struct pollfd p[2] = {{inst_->listenSock4, POLLIN, 0}, {inst_->listenSock6, POLLIN, 0}};
  ASSERT_EQ(poll(p, 2, 5000), 1);
  ipt::ShortPolls polls;
  EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
  EXPECT_EQ(polls.Asked(), 2000);
  EXPECT_EQ(inst_->IpcHandleTable.count, 0u);
  IpcGetGlobal()->secGracePeriod = 20;
  ErhClear(kSrc, __LINE__);
}

// A client that connects and then says nothing holds a passive end that
// waits without a deadline no longer than the limit of a reconnect attempt
// (60 s, cut short here): its connection is dropped, and a client behind it
// that negotiates is served.  In a child with a bound: a negotiation
// without a limit would wait for the silent client for ever.
TEST_F(NegotiatingWait, ASilentClientDoesNotHoldAWaitWithoutDeadline) {
  Listen(IpcAcceptConnectionsPIDefault);
  zt::ChildResult r = zt::RunInChild(
      [&] {
        ipt::Peer silent(Plain(""));
        // It is in the listen's queue before the other one.
        struct pollfd p[2] = {{inst_->listenSock4, POLLIN, 0}, {inst_->listenSock6, POLLIN, 0}};
        if (poll(p, 2, 5000) != 1) return 10;
        ipt::Peer client(Negotiating());
        ipt::ShortPolls polls;
        int refused = 0;
        int served = -1;
        for (int i = 0; i < 2; i++) {
          int h = IpcWaitForIpcEvent(-1);
          if (h == -1) {
            refused++;
            ErhClear(kSrc, __LINE__);
          } else if (IpcGetLastIpcEvent() == IPC_CONNECT_EVENT) {
            served = h;
          }
        }
        if (refused != 1 || served <= 0) return 11;
        if (polls.Asked() != IPC_RECON_ATTEMPT_LIMIT * 1000) return 12;
        if (Text(served) != "5 hello") return 13;
        IpcCloseConnection(served);
        if (client.Wait() != 0 || silent.Wait() != 0) return 14;
        return 0;
      },
      30000);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(NegotiatingWait, TheAsynchronousWaitNegotiatesToo) {
  Listen(IpcAcceptConnectionsPIDefault);
  {
    ipt::Peer client(Negotiating());
    int h = IpcWaitForAsyncIpcEventPi(5);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
    EXPECT_TRUE(GuidIsValid(&IpcLookupEntry(h, "test")->guid));
    EXPECT_EQ(Text(h), "5 hello");
    IpcCloseConnection(h);
    EXPECT_EQ(client.Wait(), 0);
  }
  ExpectRefusedBy(IpcWaitForAsyncIpcEvent);
}

TEST(NegotiatingWaitWithoutIpc, FailsWith3004) {
  ErhClear(kSrc, __LINE__);
  EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ErhClear(kSrc, __LINE__);
}

}  // namespace
