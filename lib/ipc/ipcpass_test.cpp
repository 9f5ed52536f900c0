// The socket-passing step of the accepting negotiation in this process: a
// request on a loopback connection whose raw peer end reads the reply, for
// every refusal and every request that becomes an ordinary connection, and
// a take-over from a forked sender.  The whole route between processes
// (client, inet service, target) is tested with the peer program in
// tests/peers/ipcpeer/sockpass_test.cpp.
#include "ipc/ipcpass.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/os/panpaths.h"
#include "ipc/ipchandover.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipctest.h"
#include "testsupport.h"

namespace {

int mapTo = 0;  // the answer of the port map, 0: no map installed
int Map(int) { return mapTo; }

class PassStep : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    memcpy(savedTmp_, cmnPanTmp, sizeof savedTmp_);
    snprintf(cmnPanTmp, sizeof cmnPanTmp, "%s", dir_.path().c_str());
    savedFirewall_ = cmnGlobal->cmnFirewallMode;
    IpcInitProtocolInfo(&own_, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, IPC_PROTO_ACCEPTED);
    IpcInitProtocolInfo(&client_, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, 0);
  }
  void TearDown() override {
    Configure(0, 0);
    cmnGlobal->cmnFirewallMode = savedFirewall_;
    memcpy(cmnPanTmp, savedTmp_, sizeof savedTmp_);
    if (peer_ >= 0) close(peer_);
    ipt::IpcFixture::TearDown();
  }
  // passSockets and the port map (`map` 0: none).
  static void Configure(int passSockets, int map) {
    IpcGlobal* g = IpcGetGlobal();
    g->passSockets = passSockets;
    mapTo = map;
    g->passPortMap = map != 0 ? Map : nullptr;
  }
  // A new connection with the request {mode, port, 5 s, pipe}.
  IpcEntry* Request(int mode, int port, const std::string& pipe) {
    if (peer_ >= 0) close(peer_);
    IpcEntry* e = ipt::LoopbackEntry(&peer_);
    if (e == nullptr) return nullptr;
    e->pass.mode = mode;
    e->pass.port = port;
    e->pass.tmout = 5;
    snprintf(e->pass.pipe, sizeof e->pass.pipe, "%s", pipe.c_str());
    return e;
  }
  // The error of the reply the peer end got; -1 when none came.
  int ReplyError() {
    std::string body;
    if (!ipt::ReadFrame(peer_, &body, 200)) return -1;
    StrMsg m;
    StrMsgInitL(&m);
    IpcProtocolInfo info;
    int id = StrParseInitL(&m, body.data(), (int)body.size());
    int rc = id == MSG_PROTOCOL && IpcParseProtocolInfo(&info, &m) == 0 ? info.error : -1;
    safe_free(info.reconHost, "test", __LINE__);
    StrMsgFreeBuffersL(&m);
    return rc;
  }
  std::string Ours() const { return dir_.path() + "/0a1b2c3d-4e5f-6789-abcd-ef0123456789.xj"; }

  zt::TempDir dir_;
  char savedTmp_[1024];
  int savedFirewall_ = 0;
  int peer_ = -1;
  IpcProtocolInfo own_;
  IpcProtocolInfo client_;
};

TEST_F(PassStep, RequestsAreRefusedOrBecomeOrdinaryConnectionsAsConfigured) {
  int closedPort = ipt::ClosedPort();
  struct Case {
    const char* name;
    int mode, port;
    bool ourPipe;
    int passSockets, map, firewall;
    bool remote;
    int rc;
    int replyError;  // -1: no reply
    int modeAfter;   // when the connection stays
  } cases[] = {
      {"passing not allowed", 1, 7000, false, 0, 0, 0, false, -1, 88, 0},
      {"port 0", 1, 0, false, 1, 0, 0, false, -1, 88, 0},
      {"port 65536", 1, 65536, false, 1, 0, 0, false, -1, 88, 0},
      {"virtual port behind the firewall", 1, 5, false, 1, 0, IPC_FIREWALL_NOPUBLISH, false, 0, -1, 0},
      {"a service without passing", 1, 7000, false, 1, -1, 0, false, 0, -1, 0},
      {"nothing on the mapped port", 1, 7000, false, 1, closedPort, 0, false, -1, ECONNREFUSED, 0},
      {"take-over behind the firewall", 2, 7000, true, 0, 0, IPC_FIREWALL_NOPUBLISH, false, -1, 88, 0},
      {"take-over from another host", 2, 7000, true, 0, 0, 0, true, -1, 88, 0},
      {"take-over from a foreign path", 2, 7000, false, 0, 0, 0, false, -1, 88, 0},
      {"take-over from a rendezvous nobody made", 2, 7000, true, 0, 0, 0, false, -1, ENOENT, 0},
      {"done already", 3, 0, false, 0, 0, 0, false, 0, -1, 3},
      {"no request", 0, 0, false, 0, 0, 0, false, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.passSockets, c.map);
    cmnGlobal->cmnFirewallMode = c.firewall;
    IpcEntry* e = Request(c.mode, c.port, c.ourPipe ? Ours() : "/tmp/0a1b2c3d-4e5f-6789-abcd-ef0123456789.xj");
    ASSERT_NE(e, nullptr);
    if (c.remote) e->isLocal = IPC_LOCAL_REMOTE;
    int h = e->handle;
    ErhClear("test", __LINE__);
    EXPECT_EQ(IpcHandleSocketPassing(&h, e, &own_, &client_), c.rc);
    EXPECT_EQ(ReplyError(), c.replyError);
    EXPECT_EQ(ErhGetError(), 0);  // answered to the peer, nothing marked
    EXPECT_EQ(own_.error, 0);     // the reply went out in a copy
    if (c.rc == 0) {
      EXPECT_EQ(h, e->handle);
      EXPECT_EQ(e->pass.mode, c.modeAfter);
    } else {
      EXPECT_EQ(h, -1);
    }
  }
  // The map's answer replaces the port, -1 included.
  Configure(1, -1);
  IpcEntry* e = Request(1, 7000, "");
  int h = e->handle;
  EXPECT_EQ(IpcHandleSocketPassing(&h, e, &own_, &client_), 0);
  EXPECT_EQ(e->pass.port, -1);
}

TEST_F(PassStep, ATakeOverMakesTheClientsSocketTheEntrysAndDecidesItAgain) {
  int clientEnd, passed;
  ASSERT_TRUE(ipt::LoopbackPair(&clientEnd, &passed));
  IpcCommPipe cp;
  char path[256];
  IpcCreateCommPipe(&cp, path);
  ASSERT_GE(cp.sock, 0);
  ipt::Peer proxy([&] { _exit(IpcPassSocket(0, &cp, passed, 5) == 0 ? 0 : 1); });
  ASSERT_TRUE(proxy.started());
  close(passed);
  close(cp.sock);  // the proxy's now
  cp.sock = -1;
  IpcEntry* e = Request(2, 7000, path);
  ASSERT_NE(e, nullptr);
  int old = e->readSock;
  e->isLocal = IPC_LOCAL_LOCAL;
  snprintf(e->peerHost, sizeof e->peerHost, "stale");
  int h = e->handle;
  setenv("ZR4IPCLINGER", "1", 1);  // linger with the seconds the caller gives
  EXPECT_EQ(IpcHandleSocketPassing(&h, e, &own_, &client_), 0);
  unsetenv("ZR4IPCLINGER");
  EXPECT_EQ(proxy.Wait(), 0);
  EXPECT_EQ(h, e->handle);
  EXPECT_EQ(e->pass.mode, IPC_PASS_DONE);
  EXPECT_STREQ(e->pass.pipe, "");
  EXPECT_NE(e->readSock, old);
  EXPECT_EQ(e->writeSock, e->readSock);
  EXPECT_NE(fcntl(e->readSock, F_GETFD) & FD_CLOEXEC, 0);
  struct linger l = {};
  socklen_t len = sizeof l;
  ASSERT_EQ(getsockopt(e->readSock, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 600);
  int keep = 0;
  len = sizeof keep;
  ASSERT_EQ(getsockopt(e->readSock, SOL_SOCKET, SO_KEEPALIVE, &keep, &len), 0);
  EXPECT_EQ(keep, 1);
  EXPECT_EQ(e->isLocal, IPC_LOCAL_LOCAL);
  EXPECT_STRNE(e->peerHost, "stale");
  EXPECT_STREQ(e->connectionIP, "127.0.0.1");
  // The entry now talks to the client.
  EXPECT_EQ(write(e->writeSock, "c", 1), 1);
  char c = 0;
  EXPECT_EQ(read(clientEnd, &c, 1), 1);
  EXPECT_EQ(c, 'c');
  // The proxy's connection is closed here, without a word.
  struct pollfd p = {peer_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(read(peer_, &c, 1), 0);
  close(clientEnd);
  EXPECT_EQ(ErhGetError(), 0);
}

}  // namespace
