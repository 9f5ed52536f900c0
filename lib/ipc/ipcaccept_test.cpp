// Listen calls, the port range and the accept into a handle, on loopback
// with real sockets: the negotiation flags each listen call leaves, a second
// listen, the published port word, the port-range settings (a table run in
// traced children), a listen over a range whose first ports the test holds,
// connections accepted into handles that then carry frames both ways, and
// accept failures.  Listens use the loopback bit of the port word, so
// nothing listens beyond this host.
#include "ipc/ipcaccept.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

// Checks the listen and accept calls against real sockets and the fields they leave in the
// instance and its entries. Tests on the Accepting fixture run in this process, with its TearDown
// undoing environment settings and closing sockets. Those that change the program name, inject
// faults or read log output run in a child through ipt::Traced, and the parent checks its exit
// code, debug log and trace. Fields are often preset to values no call would leave, so that an
// untouched field is told from a written one.
const int kLoopback = (int)IPC_PORT_LOOPBACK;

// A loopback socket bound (not listening) to `port` of 127.0.0.1, -1 when the
// port is in use.
int Hold(int port) {
  // Being bound is enough to make a later bind to the same address and port fail; no listen is
  // needed. Port 0 lets the kernel pick one.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    s = -1;
  }
  return s;
}

// Three consecutive loopback ports held by the test: the first one the
// kernel chose, the next two free after it.  Their sockets in held[0..2].
bool HoldThree(int* low, int held[3]) {
  // A neighbour of the kernel's choice may be in use, so the search starts again from another
  // port, up to 50 times.
  for (int tries = 0; tries < 50; tries++) {
    held[0] = Hold(0);
    if (held[0] < 0) return false;
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    // Asks for the number the kernel assigned, since the bind was to port 0.
    getsockname(held[0], reinterpret_cast<sockaddr*>(&a), &len);
    *low = ntohs(a.sin_port);
    // The limit keeps low + 2 within 65535: 65533 is the highest start that can work. A failed
    // step leaves -1, which the cleanup below skips.
    held[1] = *low < 65534 ? Hold(*low + 1) : -1;
    held[2] = held[1] >= 0 ? Hold(*low + 2) : -1;
    // The third socket is tried only once the second is held, so this one test covers all three.
    if (held[2] >= 0) return true;
    // Releases what this try got, or failed tries would keep ports and descriptors in use.
    for (int i = 0; i < 3; i++) {
      if (held[i] >= 0) close(held[i]);
    }
  }
  return false;
}

class Accepting : public ipt::IpcFixture {
 protected:
  // The environment belongs to the whole process, so a setting left behind would steer the listens
  // of later tests. The base fixture is torn down last.
  void TearDown() override {
    for (const char* name : {"ZR4PORTRANGE", "ZR4PORTRANGESPEC", "ZR4IPCREVERSELOOKUP", "ZR4IPCLINGER"}) {
      unsetenv(name);
    }
    for (int s : held_) {
      if (s >= 0) close(s);
    }
    if (client_ >= 0) close(client_);
    ipt::IpcFixture::TearDown();
  }
  IpcEntry* Entry(int handle) { return IpcGetEntry(handle, 1, "test"); }
  // Listens on loopback, connects a plain socket (in client_) and accepts
  // it with `accept`; the new handle.
  int AcceptOne(int (*accept)(IpcInstance*, int)) {
    // One thread can do both ends, because the kernel completes the connection from the listen
    // queue before accept is called. The client stays open in client_ until TearDown, so the
    // accepted side keeps its peer during the test.
    if (IpcAcceptConnections(kLoopback) != 0) return -1;
    client_ = ipt::ConnectLoopback(IpcGetListenPort() & (int)IPC_PORT_MASK);
    if (client_ < 0) return -1;
    return accept(inst_, inst_->listenSock4);
  }
  static int Blocking(IpcInstance* inst, int sock) { return IpcNewConnection(inst, sock); }
  // Drops the instance, which the asynchronous call looks up for itself; the wrapper just gives
  // both accepts the same signature.
  static int Async(IpcInstance*, int sock) { return IpcAcceptAsyncCallBack(sock); }
  int client_ = -1;
  std::vector<int> held_;
};

// ---- Listen calls -------------------------------------------------------------------

TEST_F(Accepting, EachListenCallLeavesItsNegotiationFlags) {
  // Stands in for a listener record; the listen call stores the pointer and the test compares it,
  // so the contents do not matter.
  char record[64];
  IpcProtocolInfo* info = reinterpret_cast<IpcProtocolInfo*>(record);
  // The flags are written as numbers, so a changed constant makes the test fail: 4 is
  // IPC_PI_REQUIRED, 10 is IPC_PI_OPTIONAL with IPC_PI_PLAIN_ACCEPT.
  struct Case {
    const char* name;
    std::function<int()> listen;
    IpcProtocolInfo* value;
    int flags;
  } cases[] = {{"IpcAcceptConnections", [] { return IpcAcceptConnections(kLoopback); }, nullptr, 0},
               {"IpcAcceptConnectionsPI", [&] { return IpcAcceptConnectionsPI(kLoopback, info); }, info, 4},
               {"IpcAcceptConnectionsPIDefault", [] { return IpcAcceptConnectionsPIDefault(kLoopback); }, nullptr, 4},
               {"IpcAcceptConnectionsDataTransfer", [] { return IpcAcceptConnectionsDataTransfer(kLoopback); },
                nullptr, 10}};
  for (const Case& c : cases) {
    // Neither this pointer nor 77 is an expected result, so each must be overwritten. The data
    // transfer call sets only the flags, so there the NULL record has to come from the underlying
    // listen.
    inst_->piValue = reinterpret_cast<IpcProtocolInfo*>(&cases);
    inst_->piFlags = 77;
    ASSERT_EQ(c.listen(), 0) << c.name;
    EXPECT_EQ(inst_->piValue, c.value) << c.name;
    EXPECT_EQ(inst_->piFlags, c.flags) << c.name;
    EXPECT_GE(inst_->listenSock4, 0) << c.name;
    // Listening once more fails (3006) and leaves the flags, except the data
    // transfer's, which sets them whatever the result.
    inst_->piFlags = 77;
    EXPECT_EQ(c.listen(), -1) << c.name;
    EXPECT_EQ(ErhGetError(), IPC_ERR_LISTENING) << c.name;
    EXPECT_EQ(inst_->piFlags, c.flags == 10 ? 10 : 77) << c.name;
    // Clears the expected error and ends the listen, so that the next case starts from a context
    // that can listen again.
    ErhClear(ipt::kTestSource, __LINE__);
    ASSERT_EQ(IpcCancelAccept(), 0) << c.name;
  }
}

TEST_F(Accepting, OpenListenPortListensOnceAndPublishesOneWord) {
  int first = IpcOpenListenPort(kLoopback);
  ASSERT_NE(first, IPC_PORT_NONE);
  EXPECT_EQ(first & ~(int)IPC_PORT_MASK, 0);  // loopback: not offered for passing
  int sock = inst_->listenSock4;
  // The same word, the same socket and no error show that the second call did not try to listen: a
  // try would have marked IPC_ERR_LISTENING, as the test above shows.
  EXPECT_EQ(IpcOpenListenPort(kLoopback), first);
  EXPECT_EQ(inst_->listenSock4, sock);
  EXPECT_EQ(ErhGetError(), 0);
}

// Uses no fixture and does not call IpcInit, so the calling context has no instance.
TEST(ListenCallsWithoutIpc, FailWithoutInstance) {
  // Drops any error left by an earlier test, so that the one read below comes from this listen.
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcAcceptConnections(kLoopback), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcAcceptConnectionsDataTransfer(kLoopback), -1);
  // The socket number 3 is not used: both accept calls return on the missing instance before they
  // reach accept.
  EXPECT_EQ(IpcAcceptAsyncCallBack(3), -1);
  EXPECT_EQ(IpcNewConnection(nullptr, 3), -1);
  ErhClear(ipt::kTestSource, __LINE__);
}

// ---- Port range ---------------------------------------------------------------------

struct RangeCase {
  const char* program;
  const char* spec;   // ZR4PORTRANGESPEC, NULL unset
  const char* range;  // ZR4PORTRANGE, NULL unset
  int result;
  int low, high;     // when 1
  const char* line;  // in debug.log, NULL none
};

TEST(PortRange, TheSettingsForThisProgram) {
  const char* spec = "xBK:5000-5010;FSBK:6000-6010";
  // FSBK and VBKA both contain "BK" and match the pattern, while FSRS does not and gets 0. The
  // rows with both orders of pattern and exact name must give the same range, and "fsbk" shows
  // that names are compared with case.
  const RangeCase cases[] = {
      {"FSBK", spec, nullptr, 1, 6000, 6010, nullptr},
      {"VBKA", spec, nullptr, 1, 5000, 5010, nullptr},
      {"FSRS", spec, nullptr, 0, 0, 0, nullptr},
      {"FSBK", "FSBK:6000-6010, xBK:5000-5010", nullptr, 1, 6000, 6010, nullptr},
      {"FSBK", "  FSBK:1-2;\tFSBK:3-4", nullptr, 1, 3, 4, nullptr},
      {"FSBK", "fsbk:1-2", nullptr, 0, 0, 0, nullptr},
      {"FSBK", "FSBK:6010-6000", nullptr, -1, 0, 0, "[IpcGetPortRange] ZR4PORTRANGESPEC. End should be bigger than start: 6010-6000"},
      {"FSBK", "FSBK:6010-6000", "7000-7005", 1, 7000, 7005, "End should be bigger than start: 6010-6000"},
      {"FSBK", "FSBK:abc", nullptr, -1, 0, 0, "[IpcGetPortRange] ZR4PORTRANGESPEC. Error parsing: abc"},
      {"FSBK", "FSBK:1-2;FSBK:9-8", nullptr, 1, 1, 2, "End should be bigger than start: 9-8"},
      {"FSBK", "nocolon;FSBK:1-2", nullptr, 1, 1, 2, "[IpcGetPortRange] ZR4PORTRANGESPEC. Error parsing: nocolon"},
      {"FSBK", ":1-2", nullptr, 0, 0, 0, "[IpcGetPortRange] ZR4PORTRANGESPEC. Error parsing: :1-2"},
      {"FSBK", "OTHER:1-x", nullptr, 0, 0, 0, nullptr},  // an entry that does not apply is not read
      {"FSBK", "", "7000-7005", 1, 7000, 7005, nullptr},
      {"FSBK", nullptr, nullptr, 0, 0, 0, nullptr},
      {"FSBK", nullptr, "7000", -1, 0, 0, "[IpcGetPortRange] ZR4PORTRANGE. Error parsing \"7000\""},
      {"FSBK", nullptr, "7005-7000", -1, 0, 0,
       "[IpcGetPortRange] ZR4PORTRANGE. end should be bigger than start: \"7005-7000\""},
  };
  for (const RangeCase& c : cases) {
    std::string what = std::string(c.program) + " spec=" + (c.spec ? c.spec : "(unset)") +
                       " range=" + (c.range ? c.range : "(unset)");
    // Each row gets its own child, so its program name and environment cannot reach the next row,
    // and its log holds the lines of that row alone.
    auto r = ipt::Traced(
        [&] {
          ASSERT_EQ(IpcInit(0), 0);
          CmnSetProgName(c.program);
          if (c.spec != nullptr) setenv("ZR4PORTRANGESPEC", c.spec, 1);
          if (c.range != nullptr) setenv("ZR4PORTRANGE", c.range, 1);
          // -7 shows whether the call wrote its outputs: on 0 or -1 both must still hold it.
          int low = -7, high = -7;
          EXPECT_EQ(IpcGetPortRange(&low, &high), c.result);
          EXPECT_EQ(low, c.result == 1 ? c.low : -7);
          EXPECT_EQ(high, c.result == 1 ? c.high : -7);
          IpcTerminate();
        },
        "60");
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.err;
    if (c.line != nullptr) {
      EXPECT_NE(r.debugLog.find(c.line), std::string::npos) << what << "\n" << r.debugLog;
    } else {
      // The shorter name is a prefix of ZR4PORTRANGESPEC, so this one search rules out messages
      // about either setting.
      EXPECT_EQ(r.debugLog.find("ZR4PORTRANGE"), std::string::npos) << what << "\n" << r.debugLog;
    }
    std::string traced = "[IpcGetPortRange] Port range: " + std::to_string(c.low) + "-" + std::to_string(c.high);
    // Compares two truth values, so the trace line must be there with a range and must be absent
    // without one.
    EXPECT_EQ(r.trace.find(traced) != std::string::npos, c.result == 1) << what << "\n" << r.trace;
  }
}

TEST_F(Accepting, AListenOnPortZeroTakesTheFirstFreePortOfTheRange) {
  int low = 0;
  int held[3];
  ASSERT_TRUE(HoldThree(&low, held));
  held_.assign(held, held + 3);
  // Frees the last port of the range, so low + 2 is the one the listen has to reach after failing
  // on the two still held. The socket was never connected, so the port can be bound again at once.
  close(held_[2]);
  // Keeps TearDown from closing this descriptor number, which may by then belong to another
  // socket.
  held_[2] = -1;
  std::string range = std::to_string(low) + "-" + std::to_string(low + 2);
  setenv("ZR4PORTRANGE", range.c_str(), 1);
  ASSERT_EQ(IpcAcceptConnections(kLoopback), 0);
  EXPECT_EQ(IpcGetListenPort(), low + 2);
  int c = ipt::ConnectLoopback(low + 2);
  ASSERT_GE(c, 0);
  int h = IpcNewConnection(inst_, inst_->listenSock4);
  EXPECT_GT(h, 0);
  close(c);
  // A port given in the word is taken as it is.
  ASSERT_EQ(IpcCancelAccept(), 0);
  // The temporary listener is destroyed at the end of this statement, leaving just its port
  // number. ZR4PORTRANGE is still set, so the result also shows that a port in the word bypasses
  // the range.
  int any = ipt::Listener().port();
  ASSERT_EQ(IpcAcceptConnections(kLoopback | any), 0);
  EXPECT_EQ(IpcGetListenPort(), any);
}

TEST_F(Accepting, ARangeWhosePortsAreAllTakenFailsWith3038) {
  int low = 0;
  int held[3];
  ASSERT_TRUE(HoldThree(&low, held));
  held_.assign(held, held + 3);
  std::string range = std::to_string(low) + "-" + std::to_string(low + 2);
  setenv("ZR4PORTRANGE", range.c_str(), 1);
  // Compared after the failure to show that the sockets tried for the three ports were all closed
  // again.
  auto before = zt::OpenFds();
  EXPECT_EQ(IpcAcceptConnections(kLoopback), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_PORTRANGE);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  EXPECT_EQ(inst_->listenSock4, -1);
  EXPECT_EQ(inst_->listenSock6, -1);
  EXPECT_EQ(zt::OpenFds(), before);
  // Tries the listen once more, fails the same way and reports that through the port word.
  EXPECT_EQ(IpcOpenListenPort(kLoopback), IPC_PORT_NONE);
  // A range that cannot be read is no range: the kernel chooses.
  ErhClear(ipt::kTestSource, __LINE__);
  setenv("ZR4PORTRANGE", "garbage", 1);
  EXPECT_EQ(IpcAcceptConnections(kLoopback), 0);
  int port = IpcGetListenPort();
  // The test still holds all three ports of the former range, so the kernel cannot have chosen one
  // of them.
  EXPECT_TRUE(port < low || port > low + 2) << port;
}

// ---- Accept -------------------------------------------------------------------------

TEST_F(Accepting, AnAcceptedConnectionIsAHandleThatCarriesFrames) {
  int h = AcceptOne(Blocking);
  ASSERT_GT(h, 0);
  int c = client_;
  IpcEntry* e = Entry(h);
  EXPECT_EQ(e->type, IPC_TYPE_TCP);
  EXPECT_EQ(e->readSock, e->writeSock);
  EXPECT_NE(e->status & IPC_STATUS_NOTNEGOT, 0u);
  EXPECT_EQ(e->status & IPC_STATUS_NODELAY, 0u);
  EXPECT_EQ(e->isLocal, IPC_LOCAL_LOCAL);
  EXPECT_STREQ(e->connectionIP, "127.0.0.1");
  EXPECT_STREQ(e->peerHost, "127.0.0.1");
  // The length is the one accept filled in, that of an IPv4 address, and not the size of the whole
  // peerAddr field.
  EXPECT_EQ(e->peerAddrLen, (int)sizeof(struct sockaddr_in));
  EXPECT_EQ(e->event, IPC_CONNECT_EVENT);
  EXPECT_EQ(inst_->lastEvent, IPC_CONNECT_EVENT);
  EXPECT_EQ(inst_->lastHandle, h);
  EXPECT_NE(fcntl(e->readSock, F_GETFD) & FD_CLOEXEC, 0);
  int keepAlive = 0;
  socklen_t len = sizeof keepAlive;
  ASSERT_EQ(getsockopt(e->readSock, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len), 0);
  EXPECT_NE(keepAlive, 0);
  EXPECT_EQ(ErhGetError(), 0);

  // A frame is a four-byte length, high byte first, then the data: 6 counts "hello" with its
  // terminating zero, so 4 + 6 = 10 bytes are written and the receive returns 6.
  const char frame[] = "\x00\x00\x00\x06hello";
  ASSERT_EQ(write(c, frame, 10), 10);
  char buf[16] = {};
  EXPECT_EQ(IpcReceiveDataBase(h, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello");
  // Returns the bytes sent with the length field: 4 + 5 for "back" and its zero.
  EXPECT_EQ(IpcSendData(h, "back", 5), 9);
  char in[9];
  ASSERT_EQ(recv(c, in, sizeof in, MSG_WAITALL), 9);
  // The literal is split because 'b' is a hex digit and would be read as part of the \x05 escape.
  // The explicit 9 is needed since the text holds zero bytes.
  EXPECT_EQ(std::string(in, 9), std::string("\x00\x00\x00\x05" "back\0", 9));
  // The orderly close ends the peer's stream.
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(h, 0, 0), 0);
  // A receive of 0 bytes is the end of the stream; a reset connection would give -1.
  EXPECT_EQ(recv(c, in, sizeof in, 0), 0);
}

TEST_F(Accepting, LingerAndTheReverseLookupFollowTheirSettings) {
  setenv("ZR4IPCLINGER", "1", 1);
  setenv("ZR4IPCREVERSELOOKUP", "1", 1);
  int h = AcceptOne(Blocking);
  ASSERT_GT(h, 0);
  struct linger lg = {};
  socklen_t len = sizeof lg;
  ASSERT_EQ(getsockopt(Entry(h)->readSock, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 600);
  // A local peer is named by this host's name, not by its address.
  char expected[256] = "";
  // The expected name is looked up by the test itself, so it does not depend on the host the test
  // runs on.
  ASSERT_EQ(IpcGetPeer(h, expected), 0);
  EXPECT_STREQ(Entry(h)->peerHost, expected);
  EXPECT_STRNE(Entry(h)->peerHost, "127.0.0.1");
  EXPECT_STREQ(Entry(h)->connectionIP, "127.0.0.1");
}

TEST_F(Accepting, TheAsynchronousAcceptLeavesTheStatusAndAlwaysLooksThePeerUp) {
  int h = AcceptOne(Async);
  ASSERT_GT(h, 0);
  // The blocking accept would have set IPC_STATUS_NOTNEGOT here; this path leaves the byte of the
  // new entry at 0.
  EXPECT_EQ(Entry(h)->status, 0u);
  EXPECT_EQ(Entry(h)->type, IPC_TYPE_TCP);
  char expected[256] = "";
  ASSERT_EQ(IpcGetPeer(h, expected), 0);
  // ZR4IPCREVERSELOOKUP is not set in this test, so the name shows that this path does not ask for
  // the setting.
  EXPECT_STREQ(Entry(h)->peerHost, expected);
  EXPECT_STRNE(Entry(h)->peerHost, "127.0.0.1");
  EXPECT_EQ(inst_->lastEvent, IPC_CONNECT_EVENT);
}

TEST(AcceptFailure, IsLoggedMarked3016AndLeavesNoHandle) {
  for (bool async : {false, true}) {
    auto r = ipt::Traced([async] {
      ASSERT_EQ(IpcInit(0), 0);
      IpcInstance* inst = IpcPeekInstance();
      ASSERT_EQ(IpcAcceptConnections(kLoopback), 0);
      uint32_t entries = inst->IpcHandleTable.count;
      // Preset to another event, so the IPC_NO_EVENT found below must have been written by the
      // failing accept.
      inst->lastEvent = IPC_READ_EVENT;
      zt::SysFaults faults;
      // Injected after the listen is up, so the accept is the call that fails; no client is
      // needed, as no connection is taken.
      faults.Fail(CmnSysId::accept, EMFILE);
      int h = async ? IpcAcceptAsyncCallBack(inst->listenSock4) : IpcNewConnection(inst, inst->listenSock4);
      EXPECT_EQ(h, -1);
      EXPECT_EQ(ErhGetError(), IPC_ERR_ACCEPT);
      EXPECT_EQ(ErhGetSysErrno(), EMFILE);
      EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
      EXPECT_STREQ(ErhGetFunction(), async ? "IpcAcceptAsyncCallBack" : "IpcNewConnection");
      EXPECT_EQ(inst->lastEvent, IPC_NO_EVENT);
      // The entry is made before the accept, so an unchanged count shows that it was released
      // again.
      EXPECT_EQ(inst->IpcHandleTable.count, entries);
      IpcTerminate();
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // On the blocking path the log line and the error mark carry different names:
    // IpcEntryAcceptConnection in the log, IpcNewConnection in the mark checked above.
    std::string name = async ? "[IpcAcceptAsyncCallBack]" : "[IpcEntryAcceptConnection]";
    EXPECT_NE(r.debugLog.find(name + " accept("), std::string::npos) << r.debugLog;
    EXPECT_NE(r.debugLog.find(") failed (errno=" + std::to_string(EMFILE) + ")"), std::string::npos) << r.debugLog;
  }
}

TEST(AcceptTrace, TheNewConnectionLines) {
  auto r = ipt::Traced(
      [] {
        ASSERT_EQ(IpcInit(0), 0);
        ASSERT_EQ(IpcAcceptConnections(kLoopback), 0);
        IpcInstance* inst = IpcPeekInstance();
        int c = ipt::ConnectLoopback(IpcGetListenPort());
        ASSERT_GE(c, 0);
        int h = IpcNewConnection(inst, inst->listenSock4);
        // The first handle of a fresh context is 1, which the trace text searched for below relies
        // on.
        EXPECT_EQ(h, 1);
        close(c);
        IpcTerminate();
      },
      "60");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.trace.find("[IpcNewConnection] new socket "), std::string::npos) << r.trace;
  // The socket number before this text varies from run to run, so the line is checked in two
  // pieces around it.
  EXPECT_NE(r.trace.find(" on handle 1, host='127.0.0.1' (local)"), std::string::npos) << r.trace;
}

}  // namespace
