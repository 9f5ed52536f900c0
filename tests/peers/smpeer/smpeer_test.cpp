// The test session manager run as a program of its own: this process plays
// the agent with the library's connect and transfer calls and scripts the
// session manager through the helper class.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "ipc/ipctest.h"
#include "smline.h"
#include "peermsg.h"
#include "smpeerctl.h"
#include "testsupport.h"

namespace {

using Fields = std::vector<std::string>;

class SmPeerTest : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("agenttest");
  }
  static bool Send(int handle, int id, const Fields& fields) { return peers::SendFields(handle, id, fields); }
  // The id and fields of the next message on `handle`; empty when none came.
  static Fields Receive(int handle) { return peers::ReceiveFields(handle, 5); }
};

TEST(SmLine, FieldsTravelIntact) {
  const Fields cases[] = {{"send", "3", "7", "a b", ""}, {"x\ty", "back\\slash", "two\nlines"}, {""}, {"\\t"}};
  for (const Fields& c : cases) {
    std::string line = sm::JoinLine(c);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(sm::SplitLine(line), c) << line;
  }
}

TEST_F(SmPeerTest, RecordsMessagesSendsScriptedOnesAndAnswersReconnect) {
  sm::SmPeer peer;
  ASSERT_GT(peer.port(), 0);
  int h = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(h, 0);
  int ph = peer.ExpectConnect();
  ASSERT_GT(ph, 0);

  ASSERT_TRUE(Send(h, 33, {"a b", "", "tab\there"}));
  sm::Message m = peer.ExpectMessage();
  EXPECT_EQ(m.handle, ph);
  EXPECT_EQ(m.id, 33);
  EXPECT_EQ(m.fields, (Fields{"a b", "", "tab\there"}));

  peer.Send(ph, MSG_OPTIONS_ADD, {"-trees", "/a b"});
  EXPECT_EQ(Receive(h), (Fields{"269", "-trees", "/a b"}));

  ASSERT_TRUE(Send(h, MSG_RECONNECT, {"fsbk", "product", "0", "0", "0"}));
  EXPECT_EQ(peer.ExpectMessage().Text(), "66 fsbk product 0 0 0");
  EXPECT_EQ(Receive(h), (Fields{"67"}));

  // Another answer id, then none at all.
  peer.Answer(70);
  ASSERT_TRUE(Send(h, MSG_RECONNECT, {"x"}));
  EXPECT_EQ(Receive(h), (Fields{"70"}));
  peer.Answer(0);
  ASSERT_TRUE(Send(h, MSG_RECONNECT, {"x"}));
  ASSERT_TRUE(Send(h, 5, {"after"}));
  peer.Send(ph, 6, {"only this"});
  EXPECT_EQ(Receive(h), (Fields{"6", "only this"}));

  peer.Exit();
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SmPeerTest, AnOfferRunsUntilAFinalAnswerAndHoldsLaterCommands) {
  sm::SmPeer peer;
  int h = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(h, 0);
  int ph = peer.ExpectConnect();
  peer.Offer(ph, {"50", "100/6"});
  peer.Send(ph, 9, {"next"});  // waits for the offer's end

  Fields first = Receive(h);
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(Fields(first.begin(), first.begin() + 4), (Fields{"267", "50", "100", "900"}));
  EXPECT_EQ(first[5], "smpeer");
  EXPECT_EQ(first[6], "2 ");  // accepted, no key list
  ASSERT_TRUE(Send(h, MSG_PROTOCOL, {"27", "50", "900", "114", "agenttest", "0"}));
  Fields second = Receive(h);
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[1], "100");
  EXPECT_EQ(second[6], "6 ");
  ASSERT_TRUE(Send(h, MSG_PROTOCOL, {"27", "100", "900", "114", "agenttest", "2"}));
  EXPECT_EQ(Receive(h), (Fields{"9", "next"}));
  EXPECT_EQ(peer.Expect("offered"), (Fields{"offered", std::to_string(ph), "final"}));
}

TEST_F(SmPeerTest, AnOfferWithoutFinalAnswerEndsOpenAndAnUnaskedProtocolIsAnswered) {
  sm::SmPeer peer;
  int h = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(h, 0);
  int ph = peer.ExpectConnect();
  peer.Offer(ph, {"40"});
  EXPECT_EQ(Receive(h)[1], "40");
  ASSERT_TRUE(Send(h, MSG_PROTOCOL, {"27", "40", "900", "114", "agenttest", "0"}));
  EXPECT_EQ(peer.Expect("offered"), (Fields{"offered", std::to_string(ph), "open"}));

  ASSERT_TRUE(Send(h, MSG_PROTOCOL, {"23", "100", "900", "114", "agenttest", "1"}));
  Fields answer = Receive(h);
  ASSERT_EQ(answer.size(), 7u);
  EXPECT_EQ(answer[1], "100");
  EXPECT_EQ(answer[6], "2 ");
}

TEST_F(SmPeerTest, ADropResetsTheConnectionAndANewOneIsTaken) {
  sm::SmPeer peer;
  int h = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(h, 0);
  int ph = peer.ExpectConnect();
  peer.Drop(ph);
  EXPECT_EQ(peer.Expect("dropped"), (Fields{"dropped", std::to_string(ph)}));
  struct pollfd p = {IpcGetReadSocket(h), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);  // a reset, not an orderly end
  EXPECT_TRUE(Receive(h).empty());
  IpcCloseConnection(h);

  int h2 = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(h2, 0);
  EXPECT_GT(peer.ExpectConnect(), 0);
  peer.Drop(99);
  EXPECT_EQ(peer.Expect("error").size(), 2u);
}

TEST_F(SmPeerTest, StartsAnAgentOnASocketPairInASessionOfItsOwn) {
  zt::TempDir dir;
  // The agent: its session id, then one frame "6" with a field " 7" out, then
  // the first frame it gets into a file, then the end.
  std::string script = "cut -d' ' -f6 /proc/$$/stat > '" + dir.file("sid") + "'; printf '\\000\\000\\000\\005\\066\\000 7\\000'; " +
                       "head -c 12 > '" + dir.file("got") + "'";
  sm::SmPeer peer({"--", "/bin/sh", "-c", script});
  ASSERT_GT(peer.port(), 0);
  std::vector<std::string> agent = peer.Expect("agent");
  ASSERT_EQ(agent.size(), 3u);
  sm::Message m = peer.ExpectMessage();
  EXPECT_EQ(m.Text(), "6 7");
  peer.Send(m.handle, MSG_OPTIONS_ADD, {"-trees", "/a"});
  // The agent's end may be reaped before its connection is seen closed, or
  // after: both lines are taken in either order.
  std::map<std::string, Fields> ends;
  for (Fields e = peer.Next(); !e.empty() && ends.size() < 2; e = ends.size() < 2 ? peer.Next() : Fields{}) {
    if (e[0] == "closed" || e[0] == "exit") ends[e[0]] = e;
  }
  EXPECT_EQ(ends["closed"], (Fields{"closed", agent[1]}));
  EXPECT_EQ(ends["exit"], (Fields{"exit", agent[2], "0"}));
  EXPECT_EQ(zt::ReadFile(dir.file("got")), std::string("\0\0\0\x11" "269\0 -tr", 12));
  EXPECT_EQ(atoi(zt::ReadFile(dir.file("sid")).c_str()), atoi(agent[2].c_str()));  // its own session
}

TEST_F(SmPeerTest, TheKeyStoreAnswersRandomBytesKeysByEntityAndIdAndCreation) {
  sm::SmPeer peer;
  int h = IpcConnectToProcess("localhost", peer.port(), 5);
  ASSERT_GT(h, 0);
  peer.ExpectConnect();
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string store = "FFEEDDCCBBAA99887766554433221100";
  const std::string key(64, 'A');
  peer.AddKey("client.test", id, store, key, 7, 9);

  ASSERT_TRUE(Send(h, 1123, {"0", "16"}));
  Fields rand = Receive(h);
  ASSERT_EQ(rand.size(), 2u);
  EXPECT_EQ(rand[0], "1124");
  EXPECT_EQ(rand[1].size(), 32u);
  EXPECT_EQ(rand[1].find_first_not_of("0123456789ABCDEF"), std::string::npos);

  const Fields reply = {"1117", id, store, "7", "9", key};
  ASSERT_TRUE(Send(h, 1116, {"0", "1", "3", "client.test", "", ""}));
  EXPECT_EQ(Receive(h), reply);
  // By key id: asked in upper case, stored in lower case.
  ASSERT_TRUE(Send(h, 1116, {"0", "2", "3", "", "00112233445566778899AABBCCDDEEFF", store}));
  EXPECT_EQ(Receive(h), reply);

  // Missing keys: MSG_RESULT in the error-transfer form, 1005 or the code set.
  ASSERT_TRUE(Send(h, 1116, {"0", "1", "3", "other.test", "", ""}));
  Fields missing = Receive(h);
  ASSERT_EQ(missing.size(), 5u);
  EXPECT_EQ(missing[0], "5");
  EXPECT_EQ(missing[1], "1005");
  EXPECT_EQ(missing[2].substr(0, 2), "2 ");
  peer.KeyMissing(17002);
  ASSERT_TRUE(Send(h, 1116, {"0", "2", "3", "", store, id}));
  EXPECT_EQ(Receive(h)[1], "17002");

  // Creation makes the entity's key, found by entity and by key id later.
  ASSERT_TRUE(Send(h, 1112, {"3", "u.g@h", "other.test", "Automatic password key creation"}));
  Fields made = Receive(h);
  ASSERT_EQ(made.size(), 6u);
  EXPECT_EQ(made[0], "1117");
  EXPECT_EQ(made[5].size(), 64u);
  ASSERT_TRUE(Send(h, 1116, {"0", "1", "3", "other.test", "", ""}));
  EXPECT_EQ(Receive(h), made);
  ASSERT_TRUE(Send(h, 1116, {"0", "2", "3", "", made[1], made[2]}));
  EXPECT_EQ(Receive(h), made);
  peer.KeyCreate(1006);
  ASSERT_TRUE(Send(h, 1112, {"3", "u.g@h", "third.test", "Automatic password key creation"}));
  EXPECT_EQ(Receive(h)[1], "1006");

  // Switched off, key requests are only recorded.
  peer.Keys(false);
  ASSERT_TRUE(Send(h, 1123, {"0", "16"}));
  peer.Send(peer.ExpectMessage().handle, 9, {"scripted"});
  EXPECT_EQ(Receive(h), (Fields{"9", "scripted"}));
  // No key text in the event lines.
  for (const std::string& line : peer.Log()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(made[5]), std::string::npos) << line;
  }
}

// The events up to and including the next message of `id`, as "kind id"
// words ("sent 33", "stopped", "message 6").
std::vector<std::string> EventsUntil(sm::SmPeer* peer, int id) {
  std::vector<std::string> words;
  for (Fields e = peer->Next(); !e.empty(); e = peer->Next()) {
    words.push_back(e[0] == "stopped" ? e[0] : e[0] + " " + (e.size() > 2 ? e[2] : ""));
    if (e[0] == "message" && e.size() > 2 && e[2] == std::to_string(id)) break;
  }
  return words;
}

TEST_F(SmPeerTest, StopsTheAgentWhenItsFileWasClosedAfterWriting) {
  zt::TempDir dir;
  std::string out = dir.file("out");
  // The agent echoes every frame it gets, so each message comes back.
  sm::SmPeer peer({"-stop-after", out, "--", "/bin/cat"});
  std::vector<std::string> agent = peer.Expect("agent");
  ASSERT_EQ(agent.size(), 3u);
  int h = atoi(agent[1].c_str());
  // Another file closed after writing, and the file opened without writing:
  // no stop.
  zt::WriteFile(dir.file("other"), "x");
  int fd = open(out.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  peer.Send(h, 33, {"a"});
  EXPECT_EQ(EventsUntil(&peer, 33), (std::vector<std::string>{"sent 33", "message 33"}));
  zt::WriteFile(out, "blocks");
  EXPECT_EQ(EventsUntil(&peer, MSG_STOP), (std::vector<std::string>{"sent 6", "stopped", "message 6"}));
  // Once only.
  zt::WriteFile(out, "again");
  peer.Send(h, 33, {"b"});
  EXPECT_EQ(EventsUntil(&peer, 33), (std::vector<std::string>{"sent 33", "message 33"}));
}

TEST_F(SmPeerTest, StopsTheAgentWhenItsFileHoldsTheLine) {
  zt::TempDir dir;
  std::string log = dir.file("testma.log");
  sm::SmPeer peer({"-stop-after", log, "-stop-prefix", "MSG 6", "--", "/bin/cat"});
  std::vector<std::string> agent = peer.Expect("agent");
  ASSERT_EQ(agent.size(), 3u);
  int h = atoi(agent[1].c_str());
  zt::WriteFile(log, "READY 1\nMSG 24 0\nMSG 61\n");
  peer.Send(h, 33, {"a"});
  EXPECT_EQ(EventsUntil(&peer, 33), (std::vector<std::string>{"sent 33", "message 33"}));
  zt::WriteFile(log, "READY 1\nMSG 24 0\nMSG 6\n");
  EXPECT_EQ(EventsUntil(&peer, MSG_STOP), (std::vector<std::string>{"sent 6", "stopped", "message 6"}));
}

// With -reconnect the agent's connection is the passive end of a transport
// reconnect.  When it breaks under the handle (a reset both ends see) the
// handle is kept, as a session manager keeps it ("broken"): an agent that
// comes back takes it over ("reconnected") and goes on, and what it sends
// arrives on the same handle; one that does not come back within the
// reconnect time (1 s here) has its handle closed ("failed").  The agent
// (echoagent, reconnect time 30 s) meets the break only once the test lets
// it, after the handle was seen broken.
TEST_F(SmPeerTest, AReconnectConnectionThatBreaksIsKeptUntilTheAgentComesBack) {
  for (bool back : {true, false}) {
    SCOPED_TRACE(back ? "the agent comes back" : "the agent is gone");
    zt::TempDir dir;
    const std::string gate = dir.file("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    sm::SmPeer peer({"-tcp", "-reconnect", "--", ECHOAGENT_PATH},
                    {"ZR4RECONNECT_RETRY=" + std::string(back ? "30" : "1"), "ECHOAGENT_GATE=" + gate});
    Fields agent = peer.Expect("agent");
    ASSERT_EQ(agent.size(), 3u);
    const int h = atoi(agent[1].c_str());
    peer.Send(h, 9, {"one"});
    EXPECT_EQ(peer.ExpectMessage().Text(), "9 one");
    peer.Cut(h);
    Fields broken = peer.Next();
    EXPECT_EQ(broken, (Fields{"broken", agent[1]}));
    if (!back) {
      kill(atoi(agent[2].c_str()), SIGKILL);
      EXPECT_EQ(peer.Expect("failed"), (Fields{"failed", agent[1]}));
      continue;
    }
    int g = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(g, 0);
    ASSERT_EQ(write(g, "g", 1), 1);
    close(g);
    EXPECT_EQ(peer.Expect("reconnected"), (Fields{"reconnected", agent[1]}));
    peer.Send(h, 9, {"two"});
    sm::Message two = peer.ExpectMessage();
    EXPECT_EQ(two.handle, h);
    EXPECT_EQ(two.Text(), "9 two");
    peer.Close(h);
    EXPECT_EQ(peer.Expect("exit"), (Fields{"exit", agent[2], "0"}));
  }
}

TEST_F(SmPeerTest, BadArgumentsEndWithCode2) {
  sm::SmPeer peer({"-answer"});
  EXPECT_EQ(peer.port(), 0);
  EXPECT_EQ(peer.Wait(), 2);
}

}  // namespace
