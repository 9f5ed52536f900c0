// The general IPC peer run as a program of its own: this process connects
// with the library's connect calls and scripts the exchange; the peer
// reports what it does on its standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/msg/strmsg.h"
#include "ipc/ipcnettest.h"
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

// TLS from a configuration folder: the peer presents the test authority's
// server certificate, this side its client certificate; both ends agree on
// TLS in the negotiation and the connection carries data.
TEST(IpcPeerTls, SecureFromAConfigurationFolder) {
  tt::Setup s;
  s.Client(tt::Files(s.pki, "client.pem", "trust.pem"));
  zt::TempDir folder;
  mkdir(folder.file("client").c_str(), 0755);
  mkdir(folder.file("server").c_str(), 0755);
  tt::WriteConfig(folder.file("client"), tt::Files(s.pki, "server.pem", "trust.pem"));
  // OpenSSL keeps its process-wide state (providers, error strings) to the
  // end, as the TLS binding leaves it loaded: not the peer's leaks.
  zt::WriteFile(folder.file("lsan.supp"), "leak:libcrypto.so\nleak:libssl.so\n");
  std::string lsan = "LSAN_OPTIONS=suppressions=" + folder.file("lsan.supp");
  st::Bound(s.install, [&](IpcSslApi*) {
    PeerProgram peer({"-listen", "pi", "-config", folder.path()}, {lsan});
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

}  // namespace
