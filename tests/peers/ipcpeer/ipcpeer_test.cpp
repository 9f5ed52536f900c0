// The general IPC peer run as a program of its own: this process connects
// with the library's connect calls and scripts the exchange; the peer
// reports what it does on its standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <cstdlib>
#include <ctime>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "faultproxy.h"
#include "ipc/ipcfloodtest.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipctest.h"
#include "ipc/tlstest.h"
#include "ipcpeerprog.h"

namespace {

using ipcpeer::PeerProgram;

class IpcPeerTest : public ipt::IpcFixture, public ipcpeer::PeerMessages {
 public:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("peertest");
  }
};

TEST_F(IpcPeerTest, NegotiatesThenEchoesAnswersAndCloses) {
  PeerProgram peer({"-listen", "pi"});
  int port = peer.Port();
  ASSERT_GT(port, 0);
  int h = IpcConnectToProcess("localhost", port, 5);
  ASSERT_GT(h, 0);
  std::string connect = peer.Line();
  ASSERT_EQ(connect.rfind("connect ", 0), 0u) << connect;
  EXPECT_EQ(connect.substr(connect.rfind(' ') + 1), GuidOf(h));  // both ends hold the same GUID
  EXPECT_STREQ(IpcLookupEntry(h, "test")->peerProg, "ipcpeer");

  ASSERT_TRUE(Send(h, 4, {"info"}));
  std::vector<std::string> info = Receive(h);
  ASSERT_EQ(info.size(), 7u);
  EXPECT_EQ(info[1], GuidOf(h));
  EXPECT_EQ(info[2], "peertest");
  EXPECT_EQ(info[3], std::to_string(getpid()));
  EXPECT_EQ(info[4], "0");  // plain

  ASSERT_TRUE(Send(h, 4, {"echo", "a b", ""}));
  EXPECT_EQ(Receive(h), (std::vector<std::string>{"4", "echo", "a b", ""}));
  ASSERT_TRUE(Send(h, 4, {"answer", "77", "x", "y"}));
  EXPECT_EQ(Receive(h), (std::vector<std::string>{"77", "x", "y"}));
  ASSERT_TRUE(Send(h, 4, {"close"}));
  EXPECT_TRUE(Receive(h).empty());  // closed by the peer
  IpcCloseConnection(h);

  int h2 = IpcConnectToProcess("localhost", port, 5);
  ASSERT_GT(h2, 0);
  ASSERT_TRUE(Send(h2, 4, {"exit"}));
  EXPECT_TRUE(Receive(h2).empty());
  EXPECT_EQ(peer.Wait(), 0);
}

// The plain listen serves clients that negotiate and clients that do not.
TEST_F(IpcPeerTest, APlainListenServesBothKindsOfClients) {
  PeerProgram peer({"-listen", "plain"});
  int port = peer.Port();
  ASSERT_GT(port, 0);
  int plain = IpcConnectTo("localhost", port, 5);
  ASSERT_GT(plain, 0);
  ASSERT_TRUE(Send(plain, 5, {"hello"}));  // its first message stays for the peer's application
  EXPECT_EQ(Receive(plain), (std::vector<std::string>{"5", "hello"}));
  EXPECT_FALSE(GuidIsValid(&IpcLookupEntry(plain, "test")->guid));

  int negotiated = IpcConnectToProcess("localhost", port, 5);
  ASSERT_GT(negotiated, 0);
  EXPECT_TRUE(GuidIsValid(&IpcLookupEntry(negotiated, "test")->guid));
  ASSERT_TRUE(Send(negotiated, 6, {"echo"}));
  EXPECT_EQ(Receive(negotiated), (std::vector<std::string>{"6", "echo"}));
  ASSERT_TRUE(Send(negotiated, 6, {"exit"}));
  EXPECT_EQ(peer.Wait(), 0);
}

// A listen with protocol information refuses a client that sends anything else.
TEST_F(IpcPeerTest, AListenWithProtocolInformationRefusesAPlainClient) {
  PeerProgram peer({"-listen", "pi", "-timeout", "1"});
  int port = peer.Port();
  ASSERT_GT(port, 0);
  int plain = IpcConnectTo("localhost", port, 5);
  ASSERT_GT(plain, 0);
  ASSERT_TRUE(Send(plain, 5, {"hello"}));
  std::string line;
  for (line = peer.Line(); line.rfind("message", 0) == 0; line = peer.Line()) {
  }
  EXPECT_EQ(line, "refused");
  EXPECT_TRUE(Receive(plain).empty());
}

// TLS on both ends: this side's client configuration (the test authority's
// client certificate) and a configuration folder for the peer (its server
// certificate), with the environment the peer runs in.
struct PeerTls {
  PeerTls() {
    s.Client(tt::Files(s.pki, "client.pem", "trust.pem"));
    mkdir(folder.file("client").c_str(), 0755);
    mkdir(folder.file("server").c_str(), 0755);
    tt::WriteConfig(folder.file("client"), tt::Files(s.pki, "server.pem", "trust.pem"));
    // OpenSSL keeps its process-wide state (providers, error strings) to the
    // end, as the TLS binding leaves it loaded: not the peer's leaks.
    zt::WriteFile(folder.file("lsan.supp"), "leak:libcrypto.so\nleak:libssl.so\n");
    lsan = "LSAN_OPTIONS=suppressions=" + folder.file("lsan.supp");
  }
  tt::Setup s;
  zt::TempDir folder;
  std::string lsan;
};

// TLS from a configuration folder: the peer presents the test authority's
// server certificate, this side its client certificate; both ends agree on
// TLS in the negotiation and the connection carries data.
TEST(IpcPeerTls, SecureFromAConfigurationFolder) {
  PeerTls tls;
  st::Bound(tls.s.install, [&](IpcSslApi*) {
    PeerProgram peer({"-listen", "pi", "-config", tls.folder.path()}, {tls.lsan});
    int port = peer.Port();
    ASSERT_GT(port, 0);
    int h = IpcConnectToProcess("localhost", port, 5);
    ASSERT_GT(h, 0) << ErhGetError();
    EXPECT_EQ(IpcIsConnectionSecure(h), 1);
    ASSERT_TRUE(IpcPeerTest::Send(h, 4, {"info"}));
    std::vector<std::string> info = IpcPeerTest::Receive(h);
    ASSERT_EQ(info.size(), 7u);
    EXPECT_EQ(info[4], "1");
    ASSERT_TRUE(IpcPeerTest::Send(h, 4, {"exit"}));
    EXPECT_EQ(peer.Wait(), 0);
    IpcCloseConnection(h);
  });
}

TEST_F(IpcPeerTest, BadArgumentsEndWithCode2) {
  PeerProgram peer({"-listen", "nonsense"});
  EXPECT_EQ(peer.Wait(), 2);
}

// ---- Transport reconnect through a proxy that cuts connections -----------------------

// The seed of the proxy's cuts: ZELT_PROXY_SEED when set (to repeat a
// failure), else one of its own.
uint32_t ProxySeed(int run) {
  const char* given = getenv("ZELT_PROXY_SEED");
  if (given != nullptr) return (uint32_t)strtoul(given, nullptr, 0) + (uint32_t)run;
  return (uint32_t)time(nullptr) * 2654435761u + (uint32_t)getpid() + (uint32_t)run;
}

// Numbered messages go to the passive end (ipcpeer -reconnect 1) and come
// back, through a proxy that resets both connections at seeded byte counts.
// Each reconnect of this (active) end presents the connection's GUID, the
// peer's wait takes the handle over and both ends resend what the other
// lacks: every message arrives once and in order, and neither end's handle
// number changes.
TEST_F(IpcPeerTest, ReconnectThroughAProxyThatCutsLosesNothing) {
  const int kMessages = 1500;
  for (int run = 0; run < 3; run++) {
    const uint32_t seed = ProxySeed(run);
    SCOPED_TRACE("proxy seed " + std::to_string(seed) + " (ZELT_PROXY_SEED=" + std::to_string(seed - run) + ")");
    PeerProgram peer({"-listen", "pi", "-reconnect", "1"});
    int port = peer.Port();
    ASSERT_GT(port, 0);
    zt::FaultProxy proxy(port, seed, 1500, 12000, 10);
    ASSERT_TRUE(proxy.ok());
    zt::FakeClock clock;  // the pause between two attempts passes at once
    int h = IpcConnectToProcess("127.0.0.1", proxy.port(), 5);
    ASSERT_GT(h, 0);
    const std::string guid = GuidOf(h);
    IpcReconnectInfo target = {"127.0.0.1", proxy.port(), nullptr};
    ASSERT_EQ(IpcEnableReconnect(h, &target), 0);
    for (int i = 1; i <= kMessages; i++) {
      std::string n = std::to_string(i);
      std::string pad((size_t)(i % 97), 'p');
      ASSERT_TRUE(Send(h, 9, {"echo", n, pad})) << i;
      std::vector<std::string> back;
      int got = IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 30);
      ASSERT_GT(got, 0) << i;
      StrMsg* m = IpcGetRecvStrMsg(h);
      back.push_back(std::to_string(StrParseInitL(m, StrMsgTextL(m), got)));
      for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) back.push_back(f);
      ASSERT_EQ(back, (std::vector<std::string>{"9", "echo", n, pad})) << i;
    }
    EXPECT_GE(proxy.Cuts(), 3);
    IpcEntry* e = IpcLookupEntry(h, "test");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GuidOf(h), guid);
    EXPECT_EQ(e->reconFlags & IPC_RECON_ENABLED, IPC_RECON_ENABLED);
    EXPECT_EQ(e->nrecv, kMessages);
    EXPECT_EQ(e->nsent, kMessages + 1);  // and MSG_META
    ASSERT_TRUE(Send(h, 9, {"exit"}));

    // The peer served every message on the one handle it accepted.
    std::string connect = peer.Line();
    ASSERT_EQ(connect.rfind("connect ", 0), 0u) << connect;
    std::string passive = connect.substr(8, connect.find(' ', 8) - 8);
    EXPECT_EQ(connect.substr(connect.rfind(' ') + 1), guid);
    int served = 0;
    for (std::string line = peer.Line(); !line.empty(); line = peer.Line()) {
      if (line.rfind("broken ", 0) == 0) {
        EXPECT_EQ(line, "broken " + passive);
        continue;
      }
      if (line == "closed " + passive) continue;  // after "exit"
      ASSERT_EQ(line, "message " + passive + " 9") << served;
      served++;
    }
    EXPECT_EQ(served, kMessages + 1);
    EXPECT_EQ(peer.Wait(), 0);
    IpcCloseConnection(h);
  }
}

// ---- Reliable delivery at every cut point ---------------------------------------------

// The acknowledgement that fails on this (the active) end, counted down; 0:
// none.  It fails as on a broken connection: the connection is reset and the
// write returns EPIPE.
long ownAcksToFail = 0;
ssize_t (*ownRealWrite)(int, const void*, size_t) = nullptr;

ssize_t OwnFaultyWrite(int fd, const void* data, size_t n) {
  if (ownAcksToFail > 0 && peers::IsAckFrame(data, n) && --ownAcksToFail == 0) {
    peers::BreakConnection(fd);
    errno = EPIPE;
    return -1;
  }
  return ownRealWrite(fd, data, n);
}

// One fault of an exchange, given before message `before` (1 = before the
// metadata message that turns reconnect on): the proxy cuts, stalls or ends
// (closes in order) after `bytes` more bytes, or cuts `bytes` bytes into
// the connection after the fault before (kThen: inside the recovery from
// it), or takes that connection and never connects it on (kThenHole), or
// the `bytes`-th acknowledgement from then on fails at this end or at the
// peer.
struct Step {
  enum Kind { kCut, kStall, kOwnAck, kPeerAck, kThen, kEnd, kThenHole, kThenStall } kind;
  int before;
  int64_t bytes;
};

std::string Describe(const std::vector<Step>& steps, bool wait) {
  static const char* names[] = {"cut", "stall", "own ack", "peer ack", "then cut", "end", "then hole", "then stall"};
  std::string out = wait ? "wait then receive:" : "receive:";
  for (const Step& s : steps) {
    out += std::string(" ") + names[s.kind] + " " + std::to_string(s.bytes) + " before " + std::to_string(s.before);
  }
  return out;
}

class DeliveryTest : public IpcPeerTest {
 protected:
  void SetUp() override {
    IpcPeerTest::SetUp();
    unsetenv("ZR4RECONNECT_RETRY");
    peer_.reset(new PeerProgram(PeerArgs(), PeerEnv()));
    port_ = peer_->Port();
    ASSERT_GT(port_, 0);
    proxy_.reset(new zt::FaultProxy(port_));
    ASSERT_TRUE(proxy_->ok());
  }
  virtual std::vector<std::string> PeerArgs() const { return {"-listen", "pi", "-reconnect", "1"}; }
  virtual std::vector<std::string> PeerEnv() const { return {}; }
  void TearDown() override {
    proxy_.reset();
    peer_.reset();
    IpcPeerTest::TearDown();
  }

  // The pads of the messages: one frame longer than an inline frame, so
  // that a cut can fall between its length word and its body.
  const std::vector<size_t> pads_ = {1, 300, 2};

  // Echoes the messages through the proxy with reconnect on and the faults
  // of `steps`; each reply is received at once or (`wait`) after the event
  // wait on the handle.  "ok" when every reply came once and in order and
  // the peer had nothing more to say, "error" when a call failed after
  // everything before it came once and in order, else what went wrong.
  // The peer's lines of the exchange are left in lines_ (for an exchange
  // that went well up to the peer's close of its handle); passive_ is the
  // peer's handle of the connection.
  std::string Exchange(const std::vector<Step>& steps, bool wait) {
    lines_.clear();
    passive_.clear();
    int h = IpcConnectToProcess("127.0.0.1", proxy_->port(), 5);
    if (h <= 0) return "no connection";
    std::string outcome = Run(h, steps, wait);
    if (outcome == "ok") {
      // The peer ends its side in order (no fault left to hit it): a close
      // without a word would be a cut to it.
      proxy_->After(kNever, zt::FaultProxy::Fault::kCut);
      Send(h, 9, {"close"});
    }
    IpcCloseConnection(h);
    ErhClear("test", __LINE__);
    for (std::string line = peer_->Line(outcome == "ok" ? zt::kWaitMs : 0); !line.empty();
         line = peer_->Line(outcome == "ok" && !Ended("closed") ? zt::kWaitMs : 0)) {
      lines_.push_back(line);
      if (line.rfind("connect ", 0) == 0) passive_ = line.substr(8, line.find(' ', 8) - 8);
    }
    return outcome;
  }

  // Whether the peer said `what` about the connection's handle.
  bool Ended(const std::string& what) const {
    for (const std::string& l : lines_) {
      if (!passive_.empty() && l == what + " " + passive_) return true;
    }
    return false;
  }

  static constexpr int64_t kNever = int64_t{1} << 40;

  std::string Run(int h, const std::vector<Step>& steps, bool wait) {
    zt::SysTableGuard table;
    ownAcksToFail = 0;
    ownRealWrite = cmnSys.write;
    cmnSys.write = OwnFaultyWrite;
    size_t count = pads_.size();
    for (size_t i = 0; i <= count; i++) {
      for (const Step& s : steps) {
        if (s.before != (int)i + 1) continue;
        if (s.kind == Step::kCut || s.kind == Step::kStall || s.kind == Step::kEnd) {
          const zt::FaultProxy::Fault fault = s.kind == Step::kCut   ? zt::FaultProxy::Fault::kCut
                                              : s.kind == Step::kEnd ? zt::FaultProxy::Fault::kEnd
                                                                     : zt::FaultProxy::Fault::kStall;
          if (!proxy_->After(s.bytes, fault)) return "proxy";
        } else if (s.kind == Step::kThen || s.kind == Step::kThenHole || s.kind == Step::kThenStall) {
          const zt::FaultProxy::Fault fault = s.kind == Step::kThen       ? zt::FaultProxy::Fault::kCut
                                              : s.kind == Step::kThenHole ? zt::FaultProxy::Fault::kHole
                                                                          : zt::FaultProxy::Fault::kStall;
          if (!proxy_->Then(s.bytes, fault)) return "proxy";
        } else if (s.kind == Step::kOwnAck) {
          ownAcksToFail = s.bytes;
        }
      }
      if (i == 0) {
        IpcReconnectInfo target = {"127.0.0.1", proxy_->port(), nullptr};
        if (IpcEnableReconnect(h, &target) != 0) return "error";
      }
      // The peer's fault is asked for on the reconnect stream, where both
      // ends count the request.
      for (const Step& s : steps) {
        if (s.before != (int)i + 1 || s.kind != Step::kPeerAck) continue;
        if (!Send(h, 9, {"failack", std::to_string(s.bytes)}) ||
            Receive(h) != std::vector<std::string>{"9", "failack", std::to_string(s.bytes)}) {
          return "failack";
        }
      }
      if (i == 0) continue;
      std::vector<std::string> sent = {"echo", std::to_string(i), std::string(pads_[i - 1], 'p')};
      if (!Send(h, 9, sent)) return Failed("send", i);
      if (wait && IpcWaitForReadOnHandle(h, 30) != h) return Failed("wait", i);
      int n = IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 30);
      if (n == 0) return "orderly close at message " + std::to_string(i);
      if (n < 0) return Failed("receive", i);
      std::vector<std::string> back;
      int id = peers::ParseFields(IpcGetRecvStrMsg(h), n, &back);
      back.insert(back.begin(), std::to_string(id));
      while (back.size() < 3) back.push_back("");
      sent.insert(sent.begin(), "9");
      if (back != sent) return "reply " + std::to_string(i) + ": " + back[0] + " " + back[1] + " " + back[2];
    }
    // Nothing more is on its way: a frame the peer got twice would have
    // been echoed twice.
    if (!Send(h, 9, {"answer", "77", "end"})) return "error";
    std::vector<std::string> last = Receive(h);
    if (last.empty()) return "error";
    if (last != std::vector<std::string>{"77", "end"}) return "after the last reply: " + last[0] + " " + last[1];
    IpcEntry* e = IpcLookupEntry(h, "test");
    if (e == nullptr || (e->reconFlags & IPC_RECON_ENABLED) == 0) return "reconnect off";
    return "ok";
  }

  // "error", and on the trace what failed where; a failure that marks no
  // error is none the caller could report.
  static std::string Failed(const char* what, size_t i) {
    printf("%s of message %zu failed: error %d, system error %d\n", what, i, ErhGetError(), ErhGetSysErrno());
    if (ErhGetError() == 0) return std::string(what) + " of message " + std::to_string(i) + " failed without a mark";
    return "error";
  }

  std::unique_ptr<PeerProgram> peer_;
  std::unique_ptr<zt::FaultProxy> proxy_;
  int port_ = 0;
  std::vector<std::string> lines_;
  std::string passive_;
};

// The proxy cuts the connection after every byte of the exchange in turn:
// the ends reconnect and resend what the other lacks, and every message and
// every reply arrives once and in order; the same with the replies read
// ahead by the event wait.
TEST_F(DeliveryTest, EveryCutPointDeliversEachFrameOnceAndInOrder) {
  zt::FakeClock clock;  // the pause between two attempts passes at once
  for (bool wait : {false, true}) {
    int runs = 0;
    for (int64_t k = 0;; k++) {
      int before = proxy_->Cuts();
      std::vector<Step> steps = {{Step::kCut, 1, k}};
      EXPECT_EQ(Exchange(steps, wait), "ok") << Describe(steps, wait);
      if (proxy_->Cuts() == before) break;  // past the last byte
      runs++;
    }
    EXPECT_GT(runs, 300);
  }
}

// A connection that stops carrying bytes without breaking: the receive's
// time-out makes this end reconnect, and nothing is lost or doubled.
TEST_F(DeliveryTest, AStalledConnectionIsReplacedWithoutLossOrDuplicate) {
  zt::FakeClock clock;
  clock.SimulateWaits(300);
  for (int64_t k : {0, 9, 30, 200, 320, 400}) {
    std::vector<Step> steps = {{Step::kStall, 1, k}};
    EXPECT_EQ(Exchange(steps, false), "ok") << Describe(steps, false);
  }
}

// A reconnect time shorter than an attempt's own limit (40 s, and 60 s per
// attempt): the connection is cut, and the first attempt's connection is
// taken on the path and never answered (a black hole).  That attempt ends
// after half the reconnect time, and the second one, on a connection that
// works, makes the exchange whole.  With the whole time given to the first
// attempt, no second one would be made.
TEST_F(DeliveryTest, AStalledAttemptLeavesRoomForAnotherInAShortReconnectTime) {
  zt::FakeClock clock;
  clock.SimulateWaits(300);
  setenv("ZR4RECONNECT_RETRY", "40", 1);
  for (int64_t k : {9, 40, 320}) {
    const int faults = proxy_->Cuts();
    std::vector<Step> steps = {{Step::kCut, 1, k}, {Step::kThenHole, 1, 0}};
    EXPECT_EQ(Exchange(steps, false), "ok") << Describe(steps, false);
    EXPECT_EQ(proxy_->Cuts(), faults + 2) << Describe(steps, false);  // the cut and the hole
  }
  unsetenv("ZR4RECONNECT_RETRY");
}

// The same short reconnect time, and the first attempt's connection
// reaches the peer but stops inside its request (after 0, 2 or 30 bytes:
// before its length word, inside it, inside the body), so the peer holds
// an attempt of this very connection that never completes.  The second
// attempt is served all the same, at once: the peer negotiates each
// connection on its own, and one that stalls holds no other.
TEST_F(DeliveryTest, AnAttemptThatStallsAtThePeerHoldsNotTheNextOne) {
  zt::FakeClock clock;
  clock.SimulateWaits(2000);  // an answer of the peer's has 2 s of real time
  setenv("ZR4RECONNECT_RETRY", "40", 1);
  for (int64_t stall : {0, 2, 30}) {
    std::vector<Step> steps = {{Step::kCut, 1, 40}, {Step::kThenStall, 1, stall}};
    EXPECT_EQ(Exchange(steps, false), "ok") << Describe(steps, false);
  }
  unsetenv("ZR4RECONNECT_RETRY");
}

// The proxy ends the connection in order after every 5th byte of the
// exchange: each end reads the end of the stream wherever it falls.  At a
// frame boundary it is a close, reported as such by the receive (0, no
// reconnect); inside a frame it is a cut, which the active end mends, or
// fails with its error marked when the peer has taken the end for a close
// and ended its handle.  No frame is lost, doubled or reordered, and no
// failure is without its mark.
TEST_F(DeliveryTest, AnOrderlyEndAtAnyPointIsACloseOrACutNeverALoss) {
  zt::FakeClock clock;                    // the pause between two attempts passes at once
  setenv("ZR4RECONNECT_RETRY", "30", 1);  // a refused reconnect gives up after three attempts
  int closed = 0;
  int delivered = 0;
  int failed = 0;
  for (bool wait : {false, true}) {
    for (int64_t k = 0;; k += 5) {
      int before = proxy_->Cuts();
      std::vector<Step> steps = {{Step::kEnd, 1, k}};
      std::string outcome = Exchange(steps, wait);
      if (outcome.rfind("orderly close at message ", 0) == 0) {
        closed++;
      } else if (outcome == "ok") {
        delivered++;
      } else if (outcome == "error") {
        failed++;
      } else {
        ADD_FAILURE() << Describe(steps, wait) << ": " << outcome;
      }
      if (proxy_->Cuts() == before) break;  // past the last byte
    }
  }
  unsetenv("ZR4RECONNECT_RETRY");
  printf("orderly ends: %d closes seen, %d exchanges whole, %d failed with their mark\n", closed, delivered, failed);
  EXPECT_GT(closed, 0);
  EXPECT_GT(delivered, 0);
}

// An acknowledgement whose write fails, at this end or at the peer, breaks
// the connection under it: the frame it acknowledges is delivered once,
// also when a cut follows later in the exchange.
TEST_F(DeliveryTest, AFailedAcknowledgementWriteLosesAndDoublesNothing) {
  zt::FakeClock clock;
  for (bool wait : {false, true}) {
    for (int nth = 1; nth <= 3; nth++) {
      for (Step::Kind kind : {Step::kOwnAck, Step::kPeerAck}) {
        for (int64_t later : {-1, 0, 5, 40}) {
          std::vector<Step> steps = {{kind, 1, nth}};
          if (later >= 0) steps.push_back({Step::kCut, 3, later});
          EXPECT_EQ(Exchange(steps, wait), "ok") << Describe(steps, wait);
        }
      }
    }
  }
}

// ---- A fault inside the reconnect, at the exact call --------------------------------

// Faults of this end, given at its system calls.  The first write after
// `breakNext` is set breaks the connection under it (EPIPE, the peer sees a
// reset).  In the first attempt of the reconnect that follows (its
// MSG_PROTOCOL request written), the chosen place fails as on a connection
// cut there: the read of the answer after its length word, or the write of
// the resend.  `eofNext` makes the next read meet the end of a connection
// that broke (a reset whose error was taken before: reads give 0).
struct ReconnectFaults {
  enum Where { kNone, kInAnswer, kInResend } where = kNone;
  bool breakNext = false;
  bool eofNext = false;
  int requests = 0;
  bool lengthRead = false;
  int cuts = 0;
};
ReconnectFaults rf;
ssize_t (*rfWrite)(int, const void*, size_t) = nullptr;
ssize_t (*rfRead)(int, void*, size_t) = nullptr;
ssize_t (*rfRecv)(int, void*, size_t, int) = nullptr;

// A MSG_PROTOCOL frame (its length word and body, or the body alone).
bool IsRequest(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  return (n >= 8 && memcmp(p + 4, "267", 4) == 0) || (n >= 4 && memcmp(p, "267", 4) == 0);
}

// Breaks the connection on `fd`; its reads give 0 from then on.
void BreakToEnd(int fd) {
  peers::BreakConnection(fd);
  shutdown(fd, SHUT_RD);
}

ssize_t RfWrite(int fd, const void* data, size_t n) {
  if (rf.breakNext) {
    rf.breakNext = false;
    peers::BreakConnection(fd);
    errno = EPIPE;
    return -1;
  }
  if (IsRequest(data, n)) {
    rf.requests++;
  } else if (rf.where == ReconnectFaults::kInResend && rf.requests == 1 && rf.cuts == 0) {
    rf.cuts++;
    BreakToEnd(fd);
    errno = EPIPE;
    return -1;
  }
  return rfWrite(fd, data, n);
}

// Before a read: true (errno set) when it is to fail.
bool ReadFails(int fd) {
  if (rf.eofNext) {
    rf.eofNext = false;
    BreakToEnd(fd);
    return false;  // the read itself meets the end
  }
  if (rf.where == ReconnectFaults::kInAnswer && rf.requests == 1 && rf.cuts == 0 && rf.lengthRead) {
    rf.cuts++;
    peers::BreakConnection(fd);
    errno = ECONNRESET;
    return true;
  }
  return false;
}

// After a read of `asked` bytes that gave `got`.
void ReadDone(size_t asked, ssize_t got) {
  if (rf.where == ReconnectFaults::kInAnswer && rf.requests == 1 && asked == 4 && got == 4) rf.lengthRead = true;
}

ssize_t RfRead(int fd, void* buffer, size_t n) {
  if (ReadFails(fd)) return -1;
  ssize_t r = rfRead(fd, buffer, n);
  ReadDone(n, r);
  return r;
}

ssize_t RfRecv(int fd, void* buffer, size_t n, int flags) {
  if (ReadFails(fd)) return -1;
  ssize_t r = rfRecv(fd, buffer, n, flags);
  ReadDone(n, r);
  return r;
}

// This end is the active end of a reconnect handle on the peer (passive),
// its pauses between attempts on the simulated clock and its reads and
// writes through the faults above.
class ReconnectFaultTest : public IpcPeerTest {
 protected:
  void SetUp() override {
    IpcPeerTest::SetUp();
    unsetenv("ZR4RECONNECT_RETRY");
    rf = ReconnectFaults();
    peer_.reset(new PeerProgram({"-listen", "pi", "-reconnect", "1"}));
    int port = peer_->Port();
    ASSERT_GT(port, 0);
    h_ = IpcConnectToProcess("127.0.0.1", port, 5);
    ASSERT_GT(h_, 0);
    std::string connect = peer_->Line();
    ASSERT_EQ(connect.rfind("connect ", 0), 0u) << connect;
    passive_ = connect.substr(8, connect.find(' ', 8) - 8);
    IpcReconnectInfo target = {"127.0.0.1", port, nullptr};
    ASSERT_EQ(IpcEnableReconnect(h_, &target), 0);
    ASSERT_TRUE(Send(h_, 9, {"echo", "before"}));
    ASSERT_EQ(Receive(h_), (std::vector<std::string>{"9", "echo", "before"}));
    table_.reset(new zt::SysTableGuard);
    rfWrite = cmnSys.write;
    rfRead = cmnSys.read;
    rfRecv = cmnSys.recv;
    cmnSys.write = RfWrite;
    cmnSys.read = RfRead;
    cmnSys.recv = RfRecv;
  }
  void TearDown() override {
    table_.reset();
    if (h_ > 0) IpcCloseConnection(h_);
    peer_.reset();
    IpcPeerTest::TearDown();
  }
  // The peer's lines so far about its handle of the connection.
  std::vector<std::string> PeerSaid() {
    std::vector<std::string> out;
    for (std::string line = peer_->Line(200); !line.empty(); line = peer_->Line(200)) {
      if (line.size() > passive_.size() && line.compare(line.size() - passive_.size(), passive_.size(), passive_) == 0 &&
          line[line.size() - passive_.size() - 1] == ' ') {
        out.push_back(line.substr(0, line.size() - passive_.size() - 1));
      }
    }
    return out;
  }
  zt::FakeClock clock_;
  std::unique_ptr<PeerProgram> peer_;
  std::unique_ptr<zt::SysTableGuard> table_;
  int h_ = -1;
  std::string passive_;
};

// The connection breaks under a send; the answer to the reconnect's first
// attempt is cut after its length word.  That attempt fails, and the next
// one starts on a clean stream: it reads its own answer, and the send goes
// through on the new connection (the peer took its handle over twice and
// never saw an orderly close).
TEST_F(ReconnectFaultTest, ACutInsideTheAnswerLeavesTheNextAttemptClean) {
  rf.where = ReconnectFaults::kInAnswer;
  rf.breakNext = true;
  ASSERT_TRUE(Send(h_, 9, {"echo", "after"})) << ErhGetError();
  EXPECT_EQ(rf.cuts, 1);
  EXPECT_EQ(rf.requests, 2);
  EXPECT_EQ(clock_.Sleeps(), 1);
  EXPECT_EQ(Receive(h_), (std::vector<std::string>{"9", "echo", "after"}));
  IpcEntry* e = IpcLookupEntry(h_, "test");
  EXPECT_EQ(e->peekSize, 0);
  EXPECT_EQ(e->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_ERROR), IPC_RECON_ENABLED);
  for (const std::string& said : PeerSaid()) EXPECT_TRUE(said == "message" || said == "broken") << said;
}

// The resend on the new connection fails (the connection breaks again, and
// its reads end as after a reset): the attempt fails instead of reporting
// the send done, and the next attempt resends; the reply comes on the
// connection after it, nothing is read as the peer's close.
TEST_F(ReconnectFaultTest, AResendThatFailsIsAFailedAttemptNotASuccess) {
  rf.where = ReconnectFaults::kInResend;
  rf.breakNext = true;
  ASSERT_TRUE(Send(h_, 9, {"echo", "after"})) << ErhGetError();
  EXPECT_EQ(rf.cuts, 1);
  EXPECT_EQ(rf.requests, 2) << "the send came back before its frame had left on a connection";
  EXPECT_EQ(Receive(h_), (std::vector<std::string>{"9", "echo", "after"}));
  IpcEntry* e = IpcLookupEntry(h_, "test");
  EXPECT_EQ(e->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_ERROR), IPC_RECON_ENABLED);
  EXPECT_EQ(e->nsent, 3);  // MSG_META and the two echoes, each counted once
  for (const std::string& said : PeerSaid()) EXPECT_TRUE(said == "message" || said == "broken") << said;
}

// The end of the stream at a frame boundary is the peer's close, also on a
// reconnect handle, even where the connection broke under it unseen (reads
// of 0 after a reset that nothing here wrote into): the receive returns 0
// at once and nothing reconnects.  Whoever ends a connection without a word
// has ended it; a cut that loses frames shows as a reset or inside a frame.
// In a child with a bound: a receive that took the end for a cut would
// reconnect, wait for a frame that never comes, and reconnect again.
TEST_F(ReconnectFaultTest, TheEndOfAReconnectStreamAtAFrameBoundaryIsAClose) {
  zt::ChildResult r = zt::RunInChild(
      [&] {
        rf.eofNext = true;
        if (IpcReceiveStrMsgExL(h_, IpcGetRecvStrMsg(h_), 5) != 0) return 1;
        if (IpcGetEvent(h_) != IPC_CLOSE_EVENT) return 2;
        if (rf.requests != 0 || clock_.Sleeps() != 0) return 3;
        IpcEntry* e = IpcLookupEntry(h_, "test");
        return (e->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_ERROR)) == 0 ? 0 : 4;
      },
      60000);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// ---- The ends of a connection with reconnect on, against the real peer ----------------

// This end (active) and the peer (passive, listening on `port`) with
// reconnect on; the peer's handle number of the connection into *passive.
int ConnectReconnecting(PeerProgram* peer, int port, std::string* passive) {
  if (port <= 0) return -1;
  int h = IpcConnectToProcess("127.0.0.1", port, 5);
  if (h <= 0) return -1;
  std::string connect = peer->Line();
  if (connect.rfind("connect ", 0) != 0) return -1;
  *passive = connect.substr(8, connect.find(' ', 8) - 8);
  IpcReconnectInfo target = {"127.0.0.1", port, nullptr};
  return IpcEnableReconnect(h, &target) == 0 ? h : -1;
}

// ConnectReconnecting, then one message echoed; the connection has TLS
// when `secure` says so.  The handle, or -1 (the failure recorded).
int ConnectedAndEchoed(PeerProgram* peer, bool secure, std::string* passive) {
  int h = ConnectReconnecting(peer, peer->Port(), passive);
  EXPECT_GT(h, 0) << ErhGetError();
  if (h <= 0) return -1;
  if (IpcIsConnectionSecure(h) != (secure ? 1 : 0)) {
    ADD_FAILURE() << (secure ? "no TLS" : "TLS where none was asked for");
    return -1;
  }
  if (!IpcPeerTest::Send(h, 9, {"echo", "one"}) ||
      IpcPeerTest::Receive(h) != std::vector<std::string>{"9", "echo", "one"}) {
    ADD_FAILURE() << "no echo: " << ErhGetError();
    return -1;
  }
  return h;
}

// The peer's next line that is not a served message.
std::string NextEvent(PeerProgram* peer) {
  std::string line;
  for (line = peer->Line(); line.rfind("message ", 0) == 0; line = peer->Line()) {
  }
  return line;
}

// The peer ends the connection in order ("close"): this end's receive, with
// or without the wait before it, returns 0 at once with the event
// IPC_CLOSE_EVENT; no reconnect is tried, neither then nor by a send after
// it (as an agent sends its last report).  This end ends it in order (the
// shutdown and its drain): the peer reports its handle closed, not broken,
// and closes it, which ends the drain.  The peer runs with `args` and `env`
// added; `secure`: the connection must have TLS.
void EitherEndSeesTheOthersCloseAtOnce(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       bool secure) {
  const char* ends[] = {"the peer closes, receive", "the peer closes, wait, receive", "this end closes"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    std::vector<std::string> all = {"-listen", "pi", "-reconnect", "1"};
    all.insert(all.end(), args.begin(), args.end());
    PeerProgram peer(all, env);
    std::string passive;
    int h = ConnectedAndEchoed(&peer, secure, &passive);
    ASSERT_GT(h, 0);
    if (end == ends[2]) {
      EXPECT_EQ(IpcShutdownAndCloseConnectionEx(h, 1, 10), 0);
      EXPECT_EQ(NextEvent(&peer), "closed " + passive);
      continue;
    }
    zt::FakeClock clock;
    zt::SysFaults faults;
    ASSERT_TRUE(IpcPeerTest::Send(h, 9, {"close"}));
    if (end == ends[1]) {
      EXPECT_EQ(IpcWaitForReadOnHandle(h, -1), h);
    }
    EXPECT_EQ(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 30), 0) << ErhGetError();
    EXPECT_EQ(IpcGetEvent(h), IPC_CLOSE_EVENT);
    IpcPeerTest::Send(h, 9, {"report"});
    EXPECT_FALSE(IpcPeerTest::Send(h, 9, {"report"}));
    EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
    EXPECT_EQ(clock.Sleeps(), 0);
    EXPECT_EQ(NextEvent(&peer), "closed " + passive);
    IpcCloseConnection(h);
  }
}

TEST_F(IpcPeerTest, EitherEndOfAReconnectConnectionSeesTheOthersCloseAtOnce) {
  EitherEndSeesTheOthersCloseAtOnce({}, {}, false);
}

// The peer closes the connection in order while this end is not reading
// (an agent writing a long listing to a session manager that has gone):
// the transfer that meets the close fails as a cut, and the reconnect
// finds a peer that closed the connection in order.  Its refusal names no
// connection and carries the peer's counts of it, and this end stops there
// after one attempt, whatever its reconnect time (1200 s here).  When the
// close came to this end as a reset (a receive, also behind the wait) and
// the peer had every frame of this end, it is the orderly close: the
// receive returns 0 with IPC_CLOSE_EVENT, nothing marked.  When frames of
// this end were on their way (the reports written after the peer closed)
// the peer never served them: no orderly close, the send fails with 3019
// (EPIPE) and every receive after it with 3017 (ECONNRESET).  From then on
// nothing reconnects again.  The peer runs with `args` and `env` added;
// `secure`: the connection must have TLS, whose reads go past the
// system-call table, so only a send meets the close there.
void APeerThatClosedEndsTheReconnectAtOnce(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                           bool secure) {
  unsetenv("ZR4RECONNECT_RETRY");
  const char* metBy[] = {"a send", "a receive", "the wait"};
  for (const char* by : metBy) {
    if (secure && by != metBy[0]) continue;
    SCOPED_TRACE(by);
    std::vector<std::string> all = {"-listen", "pi", "-reconnect", "1"};
    all.insert(all.end(), args.begin(), args.end());
    PeerProgram peer(all, env);
    std::string passive;
    int h = ConnectedAndEchoed(&peer, secure, &passive);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(IpcPeerTest::Send(h, 9, {"close"}));
    ASSERT_EQ(NextEvent(&peer), "closed " + passive);
    zt::FakeClock clock;
    zt::SysFaults faults;
    if (by == metBy[0]) {
      // The peer's end is gone: within a few writes one fails.
      bool failed = false;
      for (int i = 0; i < 100 && !failed; i++) failed = IpcSendData(h, "report", 7) < 0;
      ASSERT_TRUE(failed);
      EXPECT_EQ(ErhGetError(), IPC_ERR_EPIPE);
      EXPECT_EQ(ErhGetSysErrno(), EPIPE);
      ErhClear("test", __LINE__);
    } else {
      // The close reaches this end as a reset (the peer closed with bytes
      // unread): the read fails with ECONNRESET.
      faults.Fail(CmnSysId::recv, ECONNRESET).Fd(IpcGetReadSocket(h));
      if (by == metBy[2]) {
        EXPECT_EQ(IpcWaitForReadOnHandle(h, -1), h);
      }
    }
    // The reports the peer never read: frames lost, no orderly close.
    const bool lost = by == metBy[0];
    for (int round = 0; round < 2; round++) {
      if (lost) {
        EXPECT_EQ(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 30), -1);
        EXPECT_NE(IpcGetEvent(h), IPC_CLOSE_EVENT);
        EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
        EXPECT_EQ(ErhGetSysErrno(), ECONNRESET);
        ErhClear("test", __LINE__);
      } else {
        EXPECT_EQ(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 30), 0) << ErhGetError();
        EXPECT_EQ(IpcGetEvent(h), IPC_CLOSE_EVENT);
        EXPECT_EQ(ErhGetError(), 0);
      }
      if (round == 1) break;
      EXPECT_EQ(NextEvent(&peer), "refused");  // the one attempt
      EXPECT_EQ(faults.Calls(CmnSysId::connect), 1);
      EXPECT_EQ(clock.Sleeps(), 0);
      EXPECT_EQ(IpcReconnectEnabled(h), 0);
      // Ended from now on: a send fails at once, a receive as above,
      // nothing reconnects.
      EXPECT_LT(IpcSendData(h, "last", 5), 0);
      EXPECT_EQ(ErhGetError(), IPC_ERR_EPIPE);
      ErhClear("test", __LINE__);
    }
    EXPECT_EQ(IpcWaitForReadOnHandle(h, 0), h);
    EXPECT_EQ(faults.Calls(CmnSysId::connect), 1);
    IpcCloseConnection(h);
  }
}

TEST_F(IpcPeerTest, AReconnectToAPeerThatClosedTheConnectionEndsAtOnceAsAClose) {
  APeerThatClosedEndsTheReconnectAtOnce({}, {}, false);
}

// A connection whose GUID the passive end does not know (here: never
// gave), also while the connection the peer knows is alive: each attempt
// is refused with an answer that names the GUID, a failed attempt like any
// other, so the active end tries once per 10 s until less than 10 s of its
// reconnect time (30 s) remain and then fails with its mark (3039): the
// handle is dead, never read as closed in order.
TEST_F(IpcPeerTest, TheRefusalOfAnUnknownGuidIsAFailedAttemptNeverAClose) {
  setenv("ZR4RECONNECT_RETRY", "30", 1);
  PeerProgram peer({"-listen", "pi", "-reconnect", "1"});
  std::string passive;
  int h = ConnectReconnecting(&peer, peer.Port(), &passive);
  unsetenv("ZR4RECONNECT_RETRY");
  ASSERT_GT(h, 0) << ErhGetError();
  IpcEntry* e = IpcLookupEntry(h, "test");
  StrToGuid(&e->guid, "0badc0de-0000-4000-8000-000000000001");
  zt::FakeClock clock;
  zt::SysFaults faults;
  EXPECT_EQ(IpcReconnect(h), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
  EXPECT_EQ(faults.Calls(CmnSysId::connect), 4);  // at 0, 10, 20 and 30 s
  for (int i = 0; i < 4; i++) EXPECT_EQ(NextEvent(&peer), "refused") << i;
  ErhClear("test", __LINE__);
  EXPECT_EQ(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 30), -1);
  EXPECT_NE(IpcGetEvent(h), IPC_CLOSE_EVENT);
  EXPECT_EQ(IpcReconnectEnabled(h), 0);
  IpcCloseConnection(h);
}

// ---- A reconnect to a peer that no longer holds the connection ------------------------

// This end's connection through the proxy to a peer with reconnect on
// (passive); one message echoed.  The peer's handle into *passive.
int ThroughProxy(PeerProgram* peer, zt::FaultProxy* proxy, std::string* passive) {
  int h = ConnectReconnecting(peer, proxy->port(), passive);
  if (h <= 0) return -1;
  if (!IpcPeerTest::Send(h, 9, {"echo", "one"}) ||
      IpcPeerTest::Receive(h) != std::vector<std::string>{"9", "echo", "one"}) {
    return -1;
  }
  return h;
}

// The frame after `h`'s echo is cut on the way (the proxy resets both
// ends inside it) and the first attempt of the reconnect is taken on the
// path and never answered, while `meanwhile` runs (at 5 s simulated time).
// The reconnect (60 s) then reaches a peer that does not know the
// connection: each attempt refused with the GUID named.  The receive fails
// with its mark (3039) after the reconnect time, never 0 or
// IPC_CLOSE_EVENT, and the frame the cut took is never reported as sent in
// order: the handle is dead (receives -1, sends fail).
void CutThenForgotten(int h, zt::FaultProxy* proxy, const std::function<void()>& meanwhile) {
  ASSERT_TRUE(proxy->After(12, zt::FaultProxy::Fault::kCut));
  ASSERT_TRUE(proxy->Then(0, zt::FaultProxy::Fault::kHole));
  zt::FakeClock clock;
  clock.SimulateWaits(300);
  clock.At(5000, meanwhile);
  IpcPeerTest::Send(h, 9, {"echo", "two", std::string(40, 'p')});
  EXPECT_EQ(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 90), -1);
  EXPECT_NE(IpcGetEvent(h), IPC_CLOSE_EVENT);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NEGOTIATE);
  EXPECT_GE(clock.ElapsedMs(), 50000);  // the reconnect time, not one refused attempt
  ErhClear("test", __LINE__);
  EXPECT_EQ(IpcReconnectEnabled(h), 0);
  EXPECT_EQ(IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 5), -1);
  EXPECT_LT(IpcSendData(h, "last", 5), 0);
  ErhClear("test", __LINE__);
}

// The peer gives the cut connection up after its own reconnect time (1 s;
// its wait with a deadline of a second reports it) while this end's first
// attempt is held on the path.  It no longer knows the connection and did
// not close it in order: this end's reconnect fails, it is no close.
TEST_F(IpcPeerTest, AReconnectToAPeerThatGaveTheConnectionUpFailsAndIsNoClose) {
  setenv("ZR4RECONNECT_RETRY", "60", 1);
  PeerProgram peer({"-listen", "pi", "-reconnect", "1", "-timeout", "1"}, {"ZR4RECONNECT_RETRY=1"});
  const int port = peer.Port();
  ASSERT_GT(port, 0);
  zt::FaultProxy proxy(port);
  ASSERT_TRUE(proxy.ok());
  std::string passive;
  int h = ThroughProxy(&peer, &proxy, &passive);
  unsetenv("ZR4RECONNECT_RETRY");
  ASSERT_GT(h, 0) << ErhGetError();
  bool gaveUp = false;
  CutThenForgotten(h, &proxy, [&] {
    for (int i = 0; i < 40 && !gaveUp; i++) gaveUp = peer.Line(500) == "failed " + passive;
  });
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(NextEvent(&peer), "refused");
  IpcCloseConnection(h);
}

// The peer is killed while this end's first attempt is held on the path,
// and started again on the same port: the new process never knew the
// connection.  This end's reconnect fails, it is no close.
TEST_F(IpcPeerTest, AReconnectToAPeerStartedAgainOnTheSamePortFailsAndIsNoClose) {
  setenv("ZR4RECONNECT_RETRY", "60", 1);
  auto peer = std::make_unique<PeerProgram>(std::vector<std::string>{"-listen", "pi", "-reconnect", "1"});
  const int port = peer->Port();
  ASSERT_GT(port, 0);
  zt::FaultProxy proxy(port);
  ASSERT_TRUE(proxy.ok());
  std::string passive;
  int h = ThroughProxy(peer.get(), &proxy, &passive);
  unsetenv("ZR4RECONNECT_RETRY");
  ASSERT_GT(h, 0) << ErhGetError();
  int again = 0;
  CutThenForgotten(h, &proxy, [&] {
    peer.reset();
    peer = std::make_unique<PeerProgram>(std::vector<std::string>{
        "-listen", "pi", "-reconnect", "1", "-port", std::to_string((int)IPC_PORT_LOOPBACK | port)});
    again = peer->Port();
  });
  EXPECT_EQ(again, port);
  EXPECT_EQ(NextEvent(peer.get()), "refused");
  IpcCloseConnection(h);
}

// ---- Clients that hold the passive end ------------------------------------------------

// Two raw connections that say nothing and one that stops inside its
// request wait at the peer ahead of everything else; then this end's
// connection (reconnect time 60 s) breaks under a send.  Its reconnect is
// served at once, the send goes through and the echo comes back; a new
// client is served at once too.  A peer that negotiated one connection at
// a time would hold both behind the silent ones past every attempt's limit.
TEST_F(IpcPeerTest, SilentAndTricklingClientsHoldNeitherAReconnectNorANewClient) {
  setenv("ZR4RECONNECT_RETRY", "60", 1);
  PeerProgram peer({"-listen", "pi", "-reconnect", "1"});
  const int port = peer.Port();
  std::string passive;
  int h = ConnectReconnecting(&peer, port, &passive);
  unsetenv("ZR4RECONNECT_RETRY");
  ASSERT_GT(h, 0) << ErhGetError();
  ASSERT_TRUE(Send(h, 9, {"echo", "one"}));
  ASSERT_EQ(Receive(h), (std::vector<std::string>{"9", "echo", "one"}));
  int silent1 = zt::LoopbackConnect(port);
  int silent2 = zt::LoopbackConnect(port);
  int trickler = zt::LoopbackConnect(port);
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  ASSERT_GE(trickler, 0);
  const std::string request = ipt::ProtoBody(10, 100, 900, "114", "trickler", "0 {pid=5;}");
  const uint32_t word = htonl((uint32_t)request.size());
  ASSERT_EQ(write(trickler, &word, 4), 4);
  ASSERT_EQ(write(trickler, request.data(), 10), 10);

  zt::FakeClock clock;
  clock.SimulateWaits(3000);  // an answer of the peer's has 3 s of real time
  peers::BreakConnection(IpcGetReadSocket(h));
  ASSERT_TRUE(Send(h, 9, {"echo", "two"})) << ErhGetError();
  EXPECT_EQ(Receive(h), (std::vector<std::string>{"9", "echo", "two"}));
  EXPECT_LT(clock.ElapsedMs(), 10000);
  ASSERT_EQ(write(trickler, request.data() + 10, 1), 1);  // still trickling

  const int limitBefore = IpcSetAnswerLimit(IPC_RECON_ATTEMPT_LIMIT);
  int other = IpcConnectToProcess("127.0.0.1", port, 5);
  IpcSetAnswerLimit(limitBefore);
  ASSERT_GT(other, 0) << ErhGetError();
  ASSERT_TRUE(Send(other, 9, {"echo", "new"}));
  EXPECT_EQ(Receive(other), (std::vector<std::string>{"9", "echo", "new"}));
  EXPECT_LT(clock.ElapsedMs(), 10000);
  IpcCloseConnection(other);
  IpcCloseConnection(h);
  close(silent1);
  close(silent2);
  close(trickler);
}

// The peak resident size of process `pid` in kB (VmHWM), -1 unknown.
long PeakKbOf(pid_t pid) {
  std::string status = zt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// 64 raw clients each announce a first message of 16 MiB (the largest a
// receive takes, less a byte) and send all of it but its last byte as fast
// as the peer takes it, so that a peer that held the bytes would hold them
// all at once.  Where the listen requires protocol information each is
// refused at its length word; on a plain listen (any first message may
// come) the bytes the first messages in negotiation hold together are
// bounded, and each that does not fit is dropped.  Every client is closed,
// and the peer's peak size grows by little (holding them would take a
// gigabyte).  The peer runs without the address sanitizer's quarantine,
// which would keep every buffer it freed in its size.
TEST_F(IpcPeerTest, SixtyFourClientsSendingSixteenMegabytesEachAreNotHeld) {
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string options =
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
  for (const char* listen : {"pi", "plain"}) {
    SCOPED_TRACE(listen);
    PeerProgram peer({"-listen", listen}, {options});
    const int port = peer.Port();
    ASSERT_GT(port, 0);
    const long before = PeakKbOf(peer.pid());
    ASSERT_GT(before, 0);
    const uint32_t length = (16u << 20) - 1;
    ipt::BigSenders senders(port, 64, length, (int64_t)length - 1);
    ASSERT_TRUE(senders.ok());
    const time_t end = time(nullptr) + 120;
    while (senders.Round() && time(nullptr) < end) senders.Poll(100);
    // The peer's size once it has read what the connections still carry
    // (it no longer grows for a second).
    long peak = PeakKbOf(peer.pid());
    for (int still = 0; still < 10 && time(nullptr) < end; still++) {
      usleep(100000);
      const long now = PeakKbOf(peer.pid());
      if (now != peak) still = 0;
      peak = now;
    }
    senders.Round();
    const long grown = peak - before;
    printf("%s: %d of 64 closed, %lld MB sent, the peer's peak size grew by %ld kB\n", listen, senders.Closed(),
           (long long)(senders.Sent() >> 20), grown);
    EXPECT_EQ(senders.Closed(), 64);
    EXPECT_LT(grown, 64 * 1024);
  }
}

// Empty frames (a length word of 0) travel both ways on a reconnect
// connection as frames: the peer reports the one it gets and serves the
// message behind it; this end receives the one the peer sends as 0 bytes
// (event IPC_READ_OK_EVENT) and the echo behind it, without a reconnect.
// Run in a child with a bound: an end that took the empty frame for a cut
// would reconnect for ever, the peer resending it first every time.
TEST_F(IpcPeerTest, EmptyFramesTravelBothWaysOnAReconnectConnection) {
  PeerProgram peer({"-listen", "pi", "-reconnect", "1"});
  int port = peer.Port();
  ASSERT_GT(port, 0);
  zt::ChildResult r = zt::RunInChild(
      [&] {
        std::string passive;
        int h = ConnectReconnecting(&peer, port, &passive);
        if (h <= 0) return 10;
        zt::FakeClock clock;
        zt::SysFaults faults;
        if (IpcSendData(h, "", 0) != 4 || !Send(h, 9, {"echo", "after"})) return 11;
        if (Receive(h) != std::vector<std::string>{"9", "echo", "after"}) return 12;
        if (peer.Line() != "empty " + passive || peer.Line() != "message " + passive + " 9") return 13;
        if (!Send(h, 9, {"empty", "x"})) return 14;
        if (IpcReceiveStrMsgExL(h, IpcGetRecvStrMsg(h), 30) != 0) return 15;
        if (IpcGetEvent(h) != IPC_READ_OK_EVENT) return 16;
        if (Receive(h) != std::vector<std::string>{"9", "empty", "x"}) return 17;
        IpcEntry* e = IpcLookupEntry(h, "test");
        if (e->nrecv != 3 || e->nsent != 4) return 18;  // MSG_META, the empty frame, two messages
        if (faults.Calls(CmnSysId::connect) != 0 || clock.Sleeps() != 0) return 19;
        return 0;
      },
      60000);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A connection that had TLS is taken over only by one that negotiates TLS
// again.  The GUID travels in clear in MSG_PROTOCOL, and where the peer's
// configuration lets this host talk plain (here the listen's
// IPC_PI_PLAIN_ACCEPT) a plain connection that presents it would otherwise
// get the handle, and with it the frames not yet acknowledged, in clear.
// It is refused, and the secure connection goes on.
TEST(IpcPeerTls, APlainConnectionDoesNotTakeOverASecureHandle) {
  PeerTls tls;
  st::Bound(tls.s.install, [&](IpcSslApi*) {
    PeerProgram peer({"-listen", "pi", "-reconnect", "1", "-flags",
                      std::to_string(IPC_PI_REQUIRED | IPC_PI_PLAIN_ACCEPT), "-config", tls.folder.path()},
                     {tls.lsan});
    const int port = peer.Port();
    std::string passive;
    int h = ConnectReconnecting(&peer, port, &passive);
    ASSERT_GT(h, 0) << ErhGetError();
    ASSERT_EQ(IpcIsConnectionSecure(h), 1);
    ASSERT_TRUE(IpcPeerTest::Send(h, 9, {"echo", "one"}));
    ASSERT_EQ(IpcPeerTest::Receive(h), (std::vector<std::string>{"9", "echo", "one"}));

    int other = IpcConnectTo("127.0.0.1", port, 5);
    ASSERT_GT(other, 0);
    IpcProtocolInfo own;
    IpcInitProtocolInfo(&own, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, 0);  // no TLS asked for
    own.guid = IpcLookupEntry(h, "test")->guid;
    IpcProtocolInfo answer;
    EXPECT_EQ(SecIpcNegotiateProtoConnectAt(IpcLookupEntry(other, "test"), &own, IPC_NEG_ASGIVEN, &answer), -1);
    // The refusal names the connection: the peer knows it and keeps it, so
    // a reconnect that asks for TLS may still take it back.
    EXPECT_EQ(memcmp(&answer.guid, &own.guid, sizeof own.guid), 0);
    EXPECT_FALSE(IpcAnswerForgets(&answer));
    safe_free(answer.reconHost, "test", __LINE__);
    EXPECT_EQ(NextEvent(&peer), "refused");
    IpcCloseConnection(other);

    ASSERT_TRUE(IpcPeerTest::Send(h, 9, {"echo", "still"}));
    EXPECT_EQ(IpcPeerTest::Receive(h), (std::vector<std::string>{"9", "echo", "still"}));
    EXPECT_EQ(IpcIsConnectionSecure(h), 1);
    ASSERT_TRUE(IpcPeerTest::Send(h, 9, {"exit"}));
    EXPECT_EQ(peer.Wait(), 0);
    IpcCloseConnection(h);
  });
}

// Over TLS the orderly close is seen as on a plain connection: a peer that
// closes its handle sends no TLS close alert, the stream just ends.
TEST(IpcPeerTls, EitherEndOfASecureReconnectConnectionSeesTheOthersCloseAtOnce) {
  PeerTls tls;
  st::Bound(tls.s.install, [&](IpcSslApi*) {
    EitherEndSeesTheOthersCloseAtOnce({"-config", tls.folder.path()}, {tls.lsan}, true);
  });
}

// A secure connection's reconnect asks for TLS again; the peer that closed
// the connection refuses it in its answer, before any handshake: a send
// that meets the close ends the connection at once as a close there too.
TEST(IpcPeerTls, AReconnectToAPeerThatClosedASecureConnectionEndsAtOnceAsAClose) {
  PeerTls tls;
  st::Bound(tls.s.install, [&](IpcSslApi*) {
    APeerThatClosedEndsTheReconnectAtOnce({"-config", tls.folder.path()}, {tls.lsan}, true);
  });
}

// ---- Two faults in one exchange ----------------------------------------------------

// The seed of the double-cut sweep: ZELT_PROXY_SEED when set (to repeat or
// widen it), else a fixed one, so that every run cuts at the same places.
uint32_t SweepSeed() {
  const char* given = getenv("ZELT_PROXY_SEED");
  return given != nullptr ? (uint32_t)strtoul(given, nullptr, 0) : 271828u;
}

// The peer gives a reconnect handle whose peer stayed away for 5 seconds
// up (its wait, with a deadline of a second, reports it): a failure of the
// exchange shows on both ends.
class DoubleCutTest : public DeliveryTest {
 protected:
  std::vector<std::string> PeerArgs() const override {
    return {"-listen", "pi", "-reconnect", "1", "-timeout", "1"};
  }
  std::vector<std::string> PeerEnv() const override { return {"ZR4RECONNECT_RETRY=5"}; }

  // Reads the peer's lines until it said `what` about the connection's
  // handle (at most 20 s); whether it did.
  bool AwaitPeer(const std::string& what) {
    for (int i = 0; i < 40 && !Ended(what); i++) {
      std::string line = peer_->Line(500);
      if (!line.empty()) lines_.push_back(line);
    }
    return Ended(what);
  }

  // The bytes of an exchange through the proxy, up to its last reply.
  static constexpr int64_t kExchangeBytes = 1100;
};

// Two cuts inside one exchange, the second 100 to 700 bytes after the first,
// so that it falls into the reconnect that the first one set off (its
// connect, the negotiation, the resends) or just after it; each run draws
// both places from the seed.  Every run delivers every frame once and in
// order, and the peer closes its handle in order when told to.  No run ends
// with an orderly close of either end, or with a success while frames are
// missing.  A run that fails must fail with its error marked and the peer
// must report the failure of its handle too; and since the proxy forwards
// without limit after its two cuts and the peer waits 5 s for a reconnect
// that comes at once, every run here can be made whole: a failure fails
// the sweep.
TEST_F(DoubleCutTest, TwoCutsInOneExchangeDeliverEveryFrameOnceOrFailOnBothEnds) {
  zt::FakeClock clock;  // the pause between two attempts passes at once
  const uint32_t seed = SweepSeed();
  SCOPED_TRACE("sweep seed " + std::to_string(seed) + " (ZELT_PROXY_SEED)");
  std::mt19937 draw(seed);
  std::uniform_int_distribution<int64_t> first(0, kExchangeBytes);
  std::uniform_int_distribution<int64_t> gap(100, 700);
  const int kRuns = 300;
  const int cutsBefore = proxy_->Cuts();
  int delivered = 0;
  int failed = 0;
  int twice = 0;
  for (int run = 0; run < kRuns; run++) {
    const bool wait = run % 2 == 1;
    const int64_t at = first(draw);
    std::vector<Step> steps = {{Step::kCut, 1, at}, {Step::kThen, 1, gap(draw)}};
    const int cuts = proxy_->Cuts();
    std::string outcome = Exchange(steps, wait);
    const std::string what = Describe(steps, wait) + " (run " + std::to_string(run) + ", " +
                             std::to_string(proxy_->Cuts() - cuts) + " cuts)";
    if (proxy_->Cuts() - cuts == 2) twice++;
    if (outcome == "ok") {
      delivered++;
      EXPECT_TRUE(Ended("closed")) << what << ": the peer did not end its handle in order";
      EXPECT_FALSE(Ended("failed")) << what;
    } else if (outcome == "error") {
      failed++;
      EXPECT_TRUE(AwaitPeer("failed")) << what << ": the peer did not report the failure";
      EXPECT_FALSE(Ended("closed")) << what << ": the peer saw an orderly close";
      ADD_FAILURE() << what << ": failed on both ends, though the connection could be made whole";
    } else {
      ADD_FAILURE() << what << ": " << outcome;
    }
    if (HasFailure()) break;
  }
  printf("%d runs: %d delivered, %d failed on both ends; %d cuts, %d runs cut twice\n", kRuns, delivered, failed,
         proxy_->Cuts() - cutsBefore, twice);
  if (!HasFailure()) {
    EXPECT_GT(twice, kRuns / 2) << "the second cut falls inside most exchanges";
  }
}

// The switch callback sees the old and the new socket while both are open;
// the old one is closed after it.
int switchedOld = -1;
int switchedNew = -1;
bool bothOpenInCallback = false;
void Switched(int oldSock, int newSock) {
  switchedOld = oldSock;
  switchedNew = newSock;
  bothOpenInCallback = ipt::IsOpen(oldSock) && ipt::IsOpen(newSock);
}

TEST_F(IpcPeerTest, TheSwitchCallbackSeesBothSocketsBeforeTheOldOneCloses) {
  PeerProgram peer({"-listen", "pi", "-reconnect", "1"});
  int port = peer.Port();
  ASSERT_GT(port, 0);
  // One cut, after the first exchange has gone through.
  const uint32_t seed = ProxySeed(0);
  SCOPED_TRACE("proxy seed " + std::to_string(seed));
  zt::FaultProxy proxy(port, seed, 700, 700, 1);
  ASSERT_TRUE(proxy.ok());
  zt::FakeClock clock;
  int h = IpcConnectToProcess("127.0.0.1", proxy.port(), 5);
  ASSERT_GT(h, 0);
  IpcReconnectInfo info = {"127.0.0.1", proxy.port(), Switched};
  ASSERT_EQ(IpcEnableReconnect(h, &info), 0);
  ASSERT_EQ(IpcSetReconnectInfo(h, &info), 0);
  int before = IpcLookupEntry(h, "test")->readSock;
  std::string pad(300, 'p');
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(Send(h, 9, {"echo", pad}));
    EXPECT_EQ(Receive(h), (std::vector<std::string>{"9", "echo", pad})) << i;
  }
  EXPECT_EQ(proxy.Cuts(), 1);
  EXPECT_EQ(switchedOld, before);
  EXPECT_EQ(switchedNew, IpcLookupEntry(h, "test")->readSock);
  EXPECT_NE(switchedNew, before);
  EXPECT_TRUE(bothOpenInCallback);
  EXPECT_FALSE(ipt::IsOpen(before));
  IpcCloseConnection(h);
}

// A connection from another address that presents a handle's GUID is
// refused: the GUID travels in clear, so it alone proves nothing.
TEST_F(IpcPeerTest, ATakeoverFromAnotherAddressIsRefused) {
  PeerProgram peer({"-listen", "pi", "-reconnect", "1"});
  int port = peer.Port();
  ASSERT_GT(port, 0);
  int h = IpcConnectToProcess("127.0.0.1", port, 5);
  ASSERT_GT(h, 0);
  ASSERT_EQ(peer.Line().rfind("connect ", 0), 0u);
  IpcReconnectInfo target = {"127.0.0.1", port, nullptr};
  ASSERT_EQ(IpcEnableReconnect(h, &target), 0);

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(s);
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int other = IpcAttachConnectionBase(s, s);
  ASSERT_GT(other, 0);
  IpcEntry* o = IpcLookupEntry(other, "test");
  IpcProtocolInfo own;
  IpcInitProtocolInfo(&own, IPC_PROTO_LEVEL, IPC_PROTO_LEVELMAX, 0);
  own.guid = IpcLookupEntry(h, "test")->guid;
  EXPECT_EQ(SecIpcNegotiateProtoConnectAt(o, &own, IPC_NEG_CONFIG, nullptr), -1);
  EXPECT_EQ(peer.Line(), "refused");
  IpcCloseConnection(other);

  // The handle stays with its own connection.
  ASSERT_TRUE(Send(h, 9, {"echo", "still"}));
  EXPECT_EQ(Receive(h), (std::vector<std::string>{"9", "echo", "still"}));
  EXPECT_EQ(IpcLookupEntry(h, "test")->reconFlags & IPC_RECON_ENABLED, IPC_RECON_ENABLED);
  IpcCloseConnection(h);
}

}  // namespace

