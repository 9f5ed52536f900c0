// dvbk as a program: loop devices (skipped with a message where losetup
// cannot attach one) backed up in console mode (a pseudo-terminal as its
// controlling terminal) to an -output file, and in IPC mode under the test
// session manager smpeer to the test media agent; the streams read back with
// the tests' stream reader.  Each run has an install tree of its own (the
// catalogue, the scripts, the logs); every sleep of the agent goes through
// the time seam and is only noted.  Loop devices come from
// tests/support/loopdev.h (attached with losetup, detached at the end); a
// mounted device is told by a fixture mount table (ZELT_TEST_MTAB).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agentrun.h"
#include "bda/bdatest.h"
#include "bda/rawbktest.h"
#include "catwriter.h"
#include "cmn/core/product.h"
#include "cmn/id/obstr.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/nls.h"
#include "dcdedae.h"
#include "loopdev.h"
#include "manifest.h"
#include "shared/dctestdata.h"
#include "smpeerctl.h"
#include "streamread.h"
#include "testmaclient.h"
#include "testsupport.h"

namespace {

using Words = std::vector<std::string>;

using rbt::Catalogue;
using rbt::Pattern;

// The install tree of one run and the agent's environment.
class Agent {
 public:
  Agent() {
    for (const char* d : {"/opt/zelt/lbin", "/opt/zelt/lib/nls", "/etc/opt/zelt/client", "/var/opt/zelt/log",
                          "/var/opt/zelt/tmp", "/trace"})
      std::filesystem::create_directories(root_.path() + d);
    std::vector<zt::CatEntry> entries = Catalogue();
    for (zt::CatEntry& e : entries)
      if (e.set != 11) e.text += "\\n";
    zt::WriteLocaleCatalogue(root_.path() + "/opt/zelt/lib/nls", "C", entries);
  }

  std::string File(const std::string& name) const { return root_.file(name); }
  std::string Sleeps() const { return zt::ReadFile(File("sleeps")); }

  // A script in lbin that notes BDACC in "<name>.seen" and exits with `code`.
  void Script(const std::string& name, int code) {
    std::string path = File("opt/zelt/lbin/" + name);
    zt::WriteFile(path, "#!/bin/sh\necho \"BDACC=$BDACC\" > '" + File(name + ".seen") + "'\nexit " +
                            std::to_string(code) + "\n");
    chmod(path.c_str(), 0755);
  }
  std::string Seen(const std::string& name) const { return zt::ReadFile(File(name + ".seen")); }

  Words Env(const Words& more = {}) const {
    Words env = {"ZELT_TEST_ROOT=" + root_.path(), "ZELT_TEST_SLEEPS=" + File("sleeps"), "LC_ALL=C",
                 "ZR4_IPC_DNSRETRYCOUNT=0", "ZR4DBGDIR=" + File("trace"), zt::AgentSanitizerEnv()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  Words Args(const Words& words) const {
    Words args = {DVBK_PATH};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }
  zt::ProgramRun Run(const Words& words, const Words& env = {}) const {
    zt::ProgramRun run;
    run.args = Args(words);
    run.env = {"LANG", "ZR4FORCEPOSTEXEC", "ZR4DBG", "ZR4OPTS", "ZELT_TEST_MTAB"};
    Words set = Env(env);
    run.env.insert(run.env.end(), set.begin(), set.end());
    return run;
  }

 private:
  zt::TempDir root_;
};

// The numbers of the catalogue messages a console run printed, in order.
Words Numbers(const std::string& out) {
  Words numbers;
  static const std::regex line("(^|[\r\n])([0-9]+):");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) numbers.push_back((*it)[2]);
  return numbers;
}

std::string Product() {
  char product[256];
  CmnGetProductString(255, product);
  return product;
}

class Console : public ::testing::Test {
 protected:
  Agent agent;
  zt::TempDir disks;
  zt::LoopDevices devices{disks};
};

TEST_F(Console, NoArgumentPrintsTheVersion) {
  zt::ChildResult r = zt::RunInPty(agent.Run({}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(": DVBK, internal build "), std::string::npos) << r.out;
}

// One section to a file, the blocks of 1 MiB: the start record of a raw
// volume describing the sections, the section's attribute record under its
// name, its bytes in order in records of 1,047,552 bytes (1023 device
// blocks) but the last, its end record and the session's end.
TEST_F(Console, ASectionToAFile) {
  std::string bytes = Pattern(3 << 20);
  const zt::LoopDevice* dev = devices.Add(bytes);
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  zt::ChildResult r = zt::RunInPty(agent.Run(
      {"-section", "backup1=" + dev->path(), "-name", "raw", "-output", agent.File("out"), "-id", "51"},
      {"ZR4DABLOCKSIZE=1048576"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"13", "308", "14"})) << r.out;
  zt::StreamFile s = zt::ReadStream(agent.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.Types(), (Words{"start", "attr", "data", "data", "data", "data", "objend", "end"}));
  const zt::StreamRecord& start = s.records[0];
  EXPECT_EQ(start.start.objType, 1u);
  EXPECT_EQ(start.start.agentId, 51u);
  EXPECT_EQ(start.boDesc, "-sections\n\t\"backup1\"\n");
  EXPECT_NE(start.boName.find("raw"), std::string::npos) << start.boName;
  EXPECT_EQ(start.appName, "DVBK");
  EXPECT_EQ(start.appDesc, Product());
  EXPECT_EQ(s.records[1].name, "backup1");
  EXPECT_EQ(s.records[1].attr.objType, 4u);
  std::string joined;
  for (size_t i = 2; i < 6; i++) {
    const zt::StreamRecord& d = s.records[i];
    EXPECT_EQ(d.header.subType, 7u);
    EXPECT_EQ(d.data.posLow, joined.size());
    EXPECT_EQ(d.data.encodeWord, 0u);
    EXPECT_EQ(d.bytes.size(), i < 5 ? 1047552u : bytes.size() - 3 * 1047552u);
    if (i < 5) {
      EXPECT_EQ(d.header.length, 88u + 1047552u);
    }
    joined += d.bytes;
  }
  EXPECT_TRUE(joined == bytes);
  EXPECT_EQ(s.records[7].end.agentId, 51u);
}

// Ctrl-C in the middle of a section (SIGINT to the agent's process group,
// its relay child with it): the backup says that its output is not complete
// and ends with 4.  The FIFO's reader pauses after the first blocks, so the
// signal comes while the section is read.
TEST_F(Console, ASectionStoppedByCtrlCSaysItsOutputIsNotComplete) {
  std::string bytes = Pattern(4 << 20);
  const zt::LoopDevice* dev = devices.Add(bytes);
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  std::atomic<pid_t> pid{0};
  zt::ChildResult r;
  {
    zt::FifoOutput out(agent.File("out"), 256 << 10, [&] { kill(-pid.load(), SIGINT); });
    r = zt::RunInPty(agent.Run({"-section", "backup1=" + dev->path(), "-output", agent.File("out")}),
                     zt::kChildTimeoutMs, [&](pid_t p) { pid = p; });
    EXPECT_TRUE(out.called());
    EXPECT_LT(out.bytes(), bytes.size());
  }
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_NE(r.out.find("191:SIGINT|" + agent.File("out")), std::string::npos) << r.out;
  Words numbers = Numbers(r.out);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), "15") << r.out;
}

// Sections that are not usable are refused with their messages and skipped,
// the next one is backed up: a character device (302), a regular file (302),
// a missing path (its stat is reported (76) by both stat calls, then 315;
// the counting pass shows only the critical 315), and a device that the
// mount table lists as mounted (304, backed up all the same).
TEST_F(Console, RefusedSectionsAreSkipped) {
  std::string bytes = Pattern(64 << 10);
  const zt::LoopDevice* dev = devices.Add(bytes);
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  zt::WriteFile(disks.file("plain"), "plain");
  zt::WriteFile(agent.File("mtab"), dev->path() + " /mnt/raw ext4 rw 0 0\n");
  std::string missing = disks.file("missing");
  zt::ChildResult r = zt::RunInPty(agent.Run({"-section", "n=/dev/null", "f=" + disks.file("plain"),
                                              "m=" + missing, "d=" + dev->path(), "-output", agent.File("out")},
                                             {"ZELT_TEST_MTAB=" + agent.File("mtab")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"13", "315", "308", "302", "302", "76", "76", "315", "304", "14"})) << r.out;
  EXPECT_NE(r.out.find("302:/dev/null"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("302:" + disks.file("plain")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("315:" + missing), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("304:" + dev->path()), std::string::npos) << r.out;
  zt::StreamFile s = zt::ReadStream(agent.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.records[0].boDesc, "-sections\n\t\"n\"\n\t\"f\"\n\t\"m\"\n\t\"d\"\n");
  zt::Manifest m = zt::ManifestOf(s);
  ASSERT_TRUE(m.ok) << m.error;
  ASSERT_EQ(m.objects.size(), 1u);
  EXPECT_EQ(m.objects[0].name, "d");
  EXPECT_TRUE(m.objects[0].Data() == bytes);
}

// At a console a backup with no section it can back up (a device that is
// not there, one that is no block device) fails: the reasons as the backup
// pass gives them, critical 47 and exit 4 after the counting pass, before
// any output is made, so that no file looks like a backup.  The start names the host, and "(unnamed)" for a backup
// without -name.
TEST_F(Console, NoSectionToBackUpEndsWith4AndLeavesNoOutput) {
  const struct {
    std::string section;
    Words numbers;
  } cases[] = {{"n=/dev/null", {"13", "302", "47", "15"}},
               {"m=" + disks.file("nonexistent"), {"13", "315", "76", "76", "315", "47", "15"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    Agent t;
    zt::ChildResult r = zt::RunInPty(t.Run({"-section", c.section, "-output", t.File("out")}));
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_EQ(Numbers(r.out), c.numbers) << r.out;
    EXPECT_NE(access(t.File("out").c_str(), F_OK), 0) << "an output was made";
    EXPECT_EQ(r.out.find("13:|"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("|(unnamed)|"), std::string::npos) << r.out;
  }
}

// At a console a backup that counted its section but wrote none whole
// fails: a device that shrinks while it is read (its end comes before the
// size the backup measured) gets an error record (81/306), the backup says
// that it wrote no section (47) and ends with 4, not 0.  The output is a
// FIFO whose reader pauses after the first block until the device has
// shrunk, so the section is being read when it does.
TEST_F(Console, ASectionCountedButNotWrittenEndsWith4) {
  const zt::LoopDevice* dev = devices.Add(Pattern(4 << 20));
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  std::string backing = disks.file("disk0"), path = dev->path();
  std::atomic<bool> shrunk{false};
  zt::ChildResult r;
  {
    zt::FifoOutput out(agent.File("out"), 64 << 10, [&] {
      shrunk = truncate(backing.c_str(), 1 << 20) == 0 && system(("losetup -c " + path).c_str()) == 0;
    });
    r = zt::RunInPty(agent.Run({"-section", "s=" + path, "-output", agent.File("out")}, {"ZR4DABLOCKSIZE=65536"}));
    EXPECT_TRUE(out.called());
  }
  ASSERT_TRUE(shrunk.load()) << "the device could not be shrunk";
  EXPECT_EQ(r.exitCode, 4) << r.out;
  Words numbers = Numbers(r.out);
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), "306"), numbers.end()) << r.out;
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), "47"), numbers.end()) << r.out;
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), "15") << r.out;
}

struct TransformCase {
  const char* name;
  Words words;
  Words reports;
  bool compress, encode;
};

// -compress and -encode: a section of 1024 bytes is never compressed, a
// larger one is; each comes back equal with the libraries.
TEST_F(Console, CompressedAndEncodedSectionsComeBack) {
  std::string small = Pattern(1024, 7);
  std::string large = Pattern(1 << 20) + Pattern(256 << 10, 9);
  const zt::LoopDevice* a = devices.Add(small);
  const zt::LoopDevice* b = a != nullptr ? devices.Add(large) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  const TransformCase cases[] = {
      {"-compress", {"-compress"}, {"13", "1250", "308", "308", "14"}, true, false},
      {"-encode", {"-encode"}, {"13", "1200", "308", "308", "14"}, false, true},
      {"both", {"-compress", "-encode"}, {"13", "1200", "1250", "308", "308", "14"}, true, true},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent t;
    Words words = {"-section", "small=" + a->path(), "large=" + b->path(), "-output", t.File("out")};
    words.insert(words.end(), c.words.begin(), c.words.end());
    zt::ChildResult r = zt::RunInPty(t.Run(words));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Numbers(r.out), c.reports) << r.out;
    zt::StreamFile s = zt::ReadStream(t.File("out"));
    ASSERT_TRUE(s.ok) << s.error;
    zt::Manifest m = zt::ManifestOf(s);
    ASSERT_TRUE(m.ok) << m.error;
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"small", small}, {"large", large}}) {
      SCOPED_TRACE(name);
      const zt::ManifestObject* o = m.Find(name);
      ASSERT_NE(o, nullptr);
      EXPECT_TRUE(o->ended);
      bool compressed = c.compress && name == "large";
      EXPECT_EQ(o->compressWord, compressed ? static_cast<uint32_t>(PAKK_HANDSHAKE) : 0u);
      EXPECT_EQ(o->encodeWord, c.encode ? static_cast<uint32_t>(ENCO_HANDSHAKE) : 0u);
      std::string got = compressed ? o->compressed : o->Data();
      if (c.encode) {
        if (!compressed) {
          EXPECT_FALSE(got == data);
        }
        EXPECT_EQ(DeDecode(got.data(), got.size()), 1);
      }
      if (compressed) {
        EXPECT_EQ(o->dataRecords, 0);
        EXPECT_LT(got.size(), data.size());
        got = dct::Inflate(got);
      }
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
    }
  }
}

// -preview counts the sections (with the profile's amount) and writes no
// record; exit 0.  Without a usable section it says so (46), still 0.  The
// output it is given keeps its bytes, and one that is not there is not made.
TEST_F(Console, APreviewCountsAndWritesNoRecord) {
  const zt::LoopDevice* dev = devices.Add(Pattern(2 << 20));
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  zt::WriteFile(agent.File("out"), "last night's backup");
  zt::ChildResult r =
      zt::RunInPty(agent.Run({"-section", "p=" + dev->path(), "-preview", "-output", agent.File("out")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"13", "308", "314", "14"})) << r.out;
  EXPECT_NE(r.out.find("314:1|  2.00|MB"), std::string::npos) << r.out;
  EXPECT_EQ(zt::ReadFile(agent.File("out")), "last night's backup");

  r = zt::RunInPty(agent.Run({"-section", "n=/dev/null", "-preview", "-output", agent.File("out2")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"13", "302", "314", "46", "14"})) << r.out;
  EXPECT_NE(access(agent.File("out2").c_str(), F_OK), 0) << "a preview made its output";
}

struct ScriptCase {
  const char* name;
  Words env;
  int pre, post, code;
  Words reports;
  const char* postSaw;  // NULL: the post-execution script did not run
};

// A failing pre-execution script ends the agent with its code; the
// post-execution script then runs only with ZR4FORCEPOSTEXEC and sees the
// code in BDACC.
TEST_F(Console, AFailingPreExecutionScript) {
  const ScriptCase cases[] = {
      {"post skipped", {}, 5, 0, 5, {"13", "2026", "17", "50", "15"}, nullptr},
      {"post forced", {"ZR4FORCEPOSTEXEC=1"}, 5, 0, 5, {"13", "2026", "17", "2026", "2027", "15"}, "BDACC=5"},
      {"post forced and failing", {"ZR4FORCEPOSTEXEC=1"}, 5, 2, 7, {"13", "2026", "17", "2026", "18", "15"},
       "BDACC=5"},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent t;
    t.Script("pre.sh", c.pre);
    t.Script("post.sh", c.post);
    zt::ChildResult r = zt::RunInPty(t.Run(
        {"-section", "n=/dev/null", "-pre_exec", "pre.sh", "-post_exec", "post.sh", "-output", t.File("out")},
        c.env));
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(Numbers(r.out), c.reports) << r.out;
    EXPECT_EQ(t.Seen("post.sh"), c.postSaw != nullptr ? std::string(c.postSaw) + "\n" : "");
  }
}

// ---- IPC mode ----------------------------------------------------------------

// The agent's messages under smpeer as short words ("ID", "S" a status,
// "R<number>" a report, "STOP", "ABORT <code>"), and its exit code.
struct SessionLog {
  Words words;
  std::vector<sm::Message> messages;
  int exitCode = -2;
  std::string Joined() const {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
  }
};

std::string Word(const sm::Message& m) {
  switch (m.id) {
    case MSG_ID:
      return "ID";
    case MSG_BDASTATUS:
      return "S";
    case MSG_STOP:
      return "STOP";
    case MSG_ABORT:
      return "ABORT " + (m.fields.empty() ? std::string("-") : m.fields[0]);
    case MSG_MSGFMT: {
      if (m.fields.empty()) return "R?";
      std::string body = std::string("15") + '\0' + ' ' + m.fields[0] + '\0' + '\0';
      std::string text = zt::RenderPacked(body);
      return "R" + text.substr(0, text.find(':'));
    }
    default:
      return std::to_string(m.id);
  }
}

SessionLog Follow(sm::SmPeer* peer, int ms = zt::kWaitMs) {
  SessionLog log;
  for (Words e = peer->Next(ms); !e.empty(); e = peer->Next(ms)) {
    if (e[0] == "exit" && e.size() >= 3) {
      log.exitCode = atoi(e[2].c_str());
      break;
    }
    if (e[0] != "message" || e.size() < 3) continue;
    sm::Message m;
    m.id = atoi(e[2].c_str());
    m.fields.assign(e.begin() + 3, e.end());
    log.messages.push_back(m);
    log.words.push_back(Word(m));
  }
  return log;
}

class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::UseTestCatalogue(nls.path(), Catalogue());
    NlsOpenCatalog();
  }
  void TearDown() override { NlsCloseAll(); }

  // smpeer running the agent; it stops the agent once the media agent's log
  // shows the agent's MSG_STOP.
  std::unique_ptr<sm::SmPeer> Start(const Words& words, const Words& env = {}) {
    Words args = {"-stop-after", agent.File("testma.log"), "-stop-prefix", "MSG 6", "--"};
    Words program = agent.Args(words);
    args.insert(args.end(), program.begin(), program.end());
    return std::make_unique<sm::SmPeer>(args, agent.Env(env));
  }
  zt::TempDir nls;
  Agent agent;
  zt::TempDir disks;
  zt::LoopDevices devices{disks};
};

// A section to the test media agent: MSG_ID with the program and the
// product, the statuses, the reports, the last status with the counts and
// amounts, MSG_STOP, and the pause before the close (10 s, skipped by the
// time seam).
TEST_F(Ipc, ASectionToTheMediaAgent) {
  std::string bytes = Pattern(1 << 20);
  const zt::LoopDevice* dev = devices.Add(bytes);
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  tma::MediaAgent ma(agent.File(""), {}, agent.File("stream"));
  auto peer = Start({"-section", "s=" + dev->path(), "-ma", "localhost", std::to_string(ma.port())});
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 0);
  EXPECT_EQ(log.Joined(), "ID, R13, S, R308, S, S, S, R14, S, STOP");
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages[0].fields, (Words{"DVBK", Product()}));
  // The last status: no warning, no error, one section counted and written,
  // 1024 KB expected and sent.
  const sm::Message& last = log.messages[log.messages.size() - 2];
  ASSERT_EQ(last.fields.size(), 8u);
  EXPECT_EQ(Words(last.fields.begin() + 1, last.fields.end()),
            (Words{"0", "0", "0", "1", "1", "1024 0", "1024 0"}));
  EXPECT_EQ(agent.Sleeps(), "10000\n");
  zt::StreamFile s = zt::ReadStream(agent.File("stream"));
  ASSERT_TRUE(s.ok) << s.error;
  zt::Manifest m = zt::ManifestOf(s);
  ASSERT_TRUE(m.ok) << m.error;
  ASSERT_NE(m.Find("s"), nullptr);
  EXPECT_TRUE(m.Find("s")->Data() == bytes);
}

// A failing pre-execution script in IPC mode: the agent aborts with the
// script's code after the pause.
TEST_F(Ipc, AFailingPreExecutionScriptAborts) {
  Agent& t = agent;
  t.Script("pre.sh", 5);
  tma::MediaAgent ma(t.File(""), {});
  auto peer = Start({"-section", "n=/dev/null", "-pre_exec", "pre.sh"});
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 5);
  EXPECT_EQ(log.Joined(), "ID, R13, R2026, S, R17, R50, R15, S, ABORT 5");
  EXPECT_EQ(t.Sleeps(), "10000\n");
}

// Options of the session manager (MSG_OPTIONS_ADD after -msg_begin) hold
// their words until the very end: the post-execution script named there
// still runs at the exit, with BDACC.
TEST_F(Ipc, APostExecutionScriptFromTheSessionManagerRunsAtTheExit) {
  agent.Script("post.sh", 0);
  tma::MediaAgent ma(agent.File(""), {});
  auto peer = Start({"-msg_begin", "-ma", "localhost", std::to_string(ma.port())});
  sm::Message id = peer->ExpectMessage();
  ASSERT_EQ(id.id, MSG_ID);
  peer->Send(id.handle, MSG_OPTIONS_ADD, {"-section", "n=/dev/null", "-post_exec", "post.sh"});
  peer->Send(id.handle, MSG_BEGIN);
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 0);
  EXPECT_EQ(agent.Seen("post.sh"), "BDACC=0\n");
  EXPECT_EQ(log.Joined(), "R13, S, S, S, S, R302, S, S, R47, R2026, R2027, R14, S, STOP");
}

// Under a session manager a section that is not there is reported and the
// backup ends with 0 (the session manager learns from the reports that no
// section was written); its stream holds the start and the end.
TEST_F(Ipc, NoSectionWrittenEndsWith0) {
  Words args = {"-stop-after", agent.File("out"), "--"};
  Words program = agent.Args({"-section", "m=" + disks.file("nonexistent"), "-output", agent.File("out")});
  args.insert(args.end(), program.begin(), program.end());
  sm::SmPeer peer(args, agent.Env());
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 0) << log.Joined();
  EXPECT_EQ(log.Joined(), "ID, R13, S, S, R315, S, S, R76, R76, R315, S, R47, R14, S, STOP");
  zt::StreamFile s = zt::ReadStream(agent.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.Types(), (Words{"start", "end"}));
}

// -encode aes256 with the key store's key for the object's host: the
// section's encryption record right behind its attribute record, its data
// (encoding 3) decrypts back to the device's bytes, and no key is in the
// stream.
TEST_F(Ipc, AnEncryptedSectionDecryptsWithTheKeyStoresKey) {
  std::string bytes = Pattern(200 << 10, 3);
  const zt::LoopDevice* dev = devices.Add(bytes);
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  char objName[OBJNAME_MAX + 1];
  StrToObjectName(1, "client.test", nullptr, "label", objName);
  Words args = {"-stop-after", agent.File("out"), "--"};
  Words program = agent.Args(
      {"-section", "e=" + dev->path(), "-output", agent.File("out"), "-encode", "aes256", "-objname", objName});
  args.insert(args.end(), program.begin(), program.end());
  sm::SmPeer peer(args, agent.Env({"ZR4_NO_FIPS_MODE=1"}));
  peer.AddKey("client.test", dct::kKeyId, dct::kStoreId, dct::kKeyHex);
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 0) << log.Joined();
  EXPECT_EQ(zt::CountOf(log.Joined(), "R1354"), 1) << log.Joined();
  zt::StreamFile s = zt::ReadStream(agent.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_GE(s.records.size(), 4u);
  EXPECT_EQ(s.Types()[1], "attr");
  EXPECT_EQ(s.Types()[2], "encrypt");
  zt::Manifest m = zt::ManifestOf(s);
  ASSERT_TRUE(m.ok) << m.error;
  const zt::ManifestObject* o = m.Find("e");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->encryptRecords, 1);
  EXPECT_EQ(o->encodeWord, 3u);
  std::string got = o->Data();
  EXPECT_FALSE(got == bytes);
  EXPECT_TRUE(dct::Decrypt(s.records[2].raw, got) == bytes);
  EXPECT_EQ(zt::ReadFile(agent.File("out")).find(dct::FromHex(dct::kKeyHex)), std::string::npos);
}

// -profile: the count with the expected amount after the counting pass, and
// the time and throughput at the end.
TEST_F(Console, TheProfileCountsAndTimes) {
  const zt::LoopDevice* dev = devices.Add(Pattern(1 << 20));
  if (dev == nullptr) GTEST_SKIP() << devices.why();
  zt::ChildResult r =
      zt::RunInPty(agent.Run({"-section", "p=" + dev->path(), "-profile", "-output", agent.File("out")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"13", "308", "314", "104", "14"})) << r.out;
  EXPECT_NE(r.out.find("314:1|  1.00|MB"), std::string::npos) << r.out;
}

}  // namespace
