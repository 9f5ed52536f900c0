// dvrs as a program in console mode (a pseudo-terminal as its controlling
// terminal) and under the test session manager, restoring streams of dvbk
// and crafted streams from -input files to loop devices (skipped with a
// message where losetup cannot attach one); under smpeer also encrypted
// sections with its key store, MSG_ABORT and a media agent's abort; a trace
// past the file-size limit.
// Each run has an install tree of its own; the catalogue shows each message
// as "<set>/<number>:<arguments>" for set 85 and "<number>:..." for others.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agentrun.h"
#include "catwriter.h"
#include "cmn/id/obstr.h"
#include "cmn/msg/msgid.h"
#include "cmn/text/strmode.h"
#include "loopdev.h"
#include "rda/rdatest.h"
#include "shared/dctestdata.h"
#include "smpeerctl.h"
#include "streamcraft.h"
#include "testmaclient.h"
#include "testsupport.h"

namespace {

using Words = std::vector<std::string>;

std::vector<zt::CatEntry> Catalogue() {
  std::vector<zt::CatEntry> c = rt::Catalogue();
  c.insert(c.end(), {{85, 20, "85/20:%s|%s"},     {85, 23, "85/23:"},          {85, 39, "85/39:"},
                     {85, 60, "85/60:%s|%s"},     {85, 100, "85/100:"},        {85, 109, "85/109:%s"},
                     {85, 122, "85/122:"},        {85, 131, "85/131:%s|%s|%s"}, {85, 132, "85/132:%s|%s"},
                     {85, 133, "85/133:%s|%s"},   {85, 140, "85/140:%d|%d|%s"}, {85, 148, "85/148:%s"},
                     {85, 149, "85/149:%s"},      {85, 150, "85/150:%d"},      {85, 210, "85/210:%s"},
                     {85, 300, "85/300:%s"},      {85, 302, "85/302:%s"}});
  return c;
}

// The install tree of one run and the agents' environment.
class Agent {
 public:
  Agent() {
    for (const char* d : {"/opt/zelt/lbin", "/opt/zelt/lib/nls", "/etc/opt/zelt/client", "/var/opt/zelt/log",
                          "/var/opt/zelt/tmp"})
      std::filesystem::create_directories(root_.path() + d);
    std::vector<zt::CatEntry> entries = Catalogue();
    for (zt::CatEntry& e : entries)
      if (e.set != 11) e.text += "\\n";
    zt::WriteLocaleCatalogue(root_.path() + "/opt/zelt/lib/nls", "C", entries);
    zt::WriteFile(File("mtab"), "");
  }

  std::string File(const std::string& name) const { return root_.file(name); }
  const zt::TempDir& root() const { return root_; }

  zt::ProgramRun Run(const char* program, const Words& words, const Words& env = {}, const Words& prefix = {}) const {
    zt::ProgramRun run;
    run.args = prefix;
    run.args.push_back(program);
    run.args.insert(run.args.end(), words.begin(), words.end());
    run.env = {"ZELT_TEST_ROOT=" + root_.path(), "ZELT_TEST_SLEEPS=" + File("sleeps"), "LC_ALL=C", "LANG",
               "ZR4_IPC_DNSRETRYCOUNT=0", "ZR4DBG", "ZR4OPTS", "ZR4DABLOCKSIZE=65536",
               "ZELT_TEST_MTAB=" + File("mtab"), zt::AgentSanitizerEnv()};
    run.env.insert(run.env.end(), env.begin(), env.end());
    return run;
  }

  // dvbk's stream of `sections` ("name=device") in the file "stream".
  std::string Backup(const Words& sections) const {
    Words words = {"-section"};
    words.insert(words.end(), sections.begin(), sections.end());
    words.insert(words.end(), {"-output", File("stream")});
    zt::ChildResult r = zt::RunInPty(Run(DVBK_PATH, words));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return File("stream");
  }

  zt::ChildResult Restore(const Words& words, const Words& env = {}, const Words& prefix = {}) const {
    return zt::RunInPty(Run(DVRS_PATH, words, env, prefix));
  }

 private:
  zt::TempDir root_;
};

// The catalogue messages of a console run in order, without arguments.
Words Numbers(const std::string& out) {
  Words numbers;
  static const std::regex line("(^|[\r\n])([0-9]+(/[0-9]+)?):");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) numbers.push_back((*it)[2]);
  return numbers;
}

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>("raw section "[i % 12] + i / 4096 % 7 + seed);
  return s;
}

class Console : public ::testing::Test {
 protected:
  Agent agent;
  zt::TempDir disks;
  zt::LoopDevices devices{disks};
};

// dvbk backs a device up, dvrs writes it to another one: the section's bytes
// at its start, the bytes behind them untouched.
TEST_F(Console, ASectionComesBackOnAnotherDevice) {
  const std::string bytes = Pattern((1 << 20) + 3072);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* b = a != nullptr ? devices.Add(std::string(2 << 20, 'Z')) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  std::string stream = agent.Backup({"sda1=" + a->path()});
  zt::ChildResult r = agent.Restore({"-raw", "-section", "sda1", "-as", b->path(), "-input", stream});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"85/131", "85/132"})) << r.out;
  std::string got = b->Contents();
  EXPECT_TRUE(got.substr(0, bytes.size()) == bytes);
  EXPECT_EQ(got.substr(bytes.size()), std::string((2 << 20) - bytes.size(), 'Z'));
}

// A trace file that passes the process's file-size limit (ulimit -f) does
// not end the restore by SIGXFSZ: the trace stops growing, the section
// comes back whole and the run ends with 0.
TEST_F(Console, ATracePastTheFileSizeLimitDoesNotEndTheRestore) {
  const std::string bytes = Pattern((1 << 20) + 3072);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* b = a != nullptr ? devices.Add(std::string(2 << 20, 'Z')) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  std::string stream = agent.Backup({"sda1=" + a->path()});
  const std::string traces = agent.File("traces");
  ASSERT_EQ(mkdir(traces.c_str(), 0755), 0);
  zt::ChildResult r =
      agent.Restore({"-debug", "1-1023", "t", "-raw", "-section", "sda1", "-as", b->path(), "-input", stream},
                    {"ZR4DBGDIR=" + traces}, {"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\""});
  EXPECT_EQ(r.signal, 0) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(b->Contents().substr(0, bytes.size()) == bytes);
}

// Compressed and encoded sections come back equal, the libraries started
// at the start-up (84/1250 shows the compression once).
TEST_F(Console, CompressedAndEncodedSectionsComeBack) {
  const std::string bytes = Pattern((1 << 20) + 3072);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* b = a != nullptr ? devices.Add(std::string(2 << 20, 'Z')) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  for (const Words& more : {Words{"-compress"}, Words{"-encode"}, Words{"-compress", "-encode"}}) {
    SCOPED_TRACE(testing::PrintToString(more));
    Agent t;
    Words words = {"-section", "sda1=" + a->path(), "-output", t.File("stream")};
    words.insert(words.end(), more.begin(), more.end());
    zt::ChildResult bk = zt::RunInPty(t.Run(DVBK_PATH, words));
    ASSERT_EQ(bk.exitCode, 0) << bk.out;
    zt::WriteFile(b->path(), std::string(2 << 20, 'Z'));
    zt::ChildResult r = t.Restore({"-raw", "-section", "sda1", "-as", b->path(), "-input", t.File("stream")});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(Has(r.out, "114:")) << r.out;
    EXPECT_EQ(Has(r.out, "1250:"), more[0] == "-compress") << r.out;
    std::string got = b->Contents();
    EXPECT_TRUE(got.substr(0, bytes.size()) == bytes);
    EXPECT_EQ(got.substr(bytes.size()), std::string((2 << 20) - bytes.size(), 'Z'));
    // A preview writes nothing and shows the encoding once.
    zt::WriteFile(b->path(), std::string(2 << 20, 'Z'));
    zt::ChildResult p =
        t.Restore({"-raw", "-preview", "-section", "sda1", "-as", b->path(), "-input", t.File("stream")});
    EXPECT_EQ(p.exitCode, 0) << p.out;
    size_t shown = 0;
    for (size_t at = p.out.find("1200:"); at != std::string::npos; at = p.out.find("1200:", at + 1)) shown++;
    EXPECT_EQ(shown, more.back() == "-encode" ? 1u : 0u) << p.out;
    EXPECT_EQ(b->Contents(), std::string(2 << 20, 'Z'));
  }
}

struct RefusalCase {
  const char* what;
  std::string target;
  std::string mtab;
  std::string report;
};

// A target that cannot take the section is refused with its message, the
// next section is still restored, and the refused one is listed at the exit.
TEST_F(Console, UnusableTargetsAreRefused) {
  const std::string bytes = Pattern(64 << 10);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* ok = a != nullptr ? devices.Add(std::string(64 << 10, 'Z')) : nullptr;
  const zt::LoopDevice* small = ok != nullptr ? devices.Add(std::string(32 << 10, 'S')) : nullptr;
  const zt::LoopDevice* listed = small != nullptr ? devices.Add(std::string(64 << 10, 'L')) : nullptr;
  if (listed == nullptr) GTEST_SKIP() << devices.why();
  std::string stream = agent.Backup({"first=" + a->path(), "second=" + a->path()});
  std::string plain = disks.file("plain");
  zt::WriteFile(plain, std::string(64 << 10, 'P'));
  const RefusalCase cases[] = {
      {"missing", disks.file("missing"), "", "85/20:" + disks.file("missing") + "|"},
      {"listed as mounted", listed->path(), listed->path() + " /mnt/x ext4 rw 0 0\n", "85/300:" + listed->path()},
      {"a regular file", plain, "", "85/302:" + plain},
      {"a smaller device", small->path(), "", "85/60:" + small->path() + "|first"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    zt::WriteFile(agent.File("mtab"), c.mtab);
    zt::WriteFile(ok->path(), std::string(64 << 10, 'Z'));
    zt::ChildResult r = agent.Restore(
        {"-raw", "-section", "first", "-as", c.target, "-section", "second", "-as", ok->path(), "-input", stream});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Has(r.out, c.report)) << r.out;
    EXPECT_TRUE(Has(r.out, "85/148:first\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "85/148:second")) << r.out;
    EXPECT_TRUE(ok->Contents() == bytes);
    EXPECT_EQ(zt::ReadFile(plain), std::string(64 << 10, 'P'));
    EXPECT_EQ(small->Contents(), std::string(32 << 10, 'S'));
    EXPECT_EQ(listed->Contents(), std::string(64 << 10, 'L'));
  }
}

// A loop device with a mounted file system counts as mounted by its device
// number although the table names it otherwise.
TEST_F(Console, AMountedDeviceIsFoundByItsNumber) {
  const std::string bytes = Pattern(1 << 20);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* m = a != nullptr ? devices.Add(std::string(1 << 20, '\0')) : nullptr;
  if (m == nullptr) GTEST_SKIP() << devices.why();
  std::string stream = agent.Backup({"first=" + a->path()});
  zt::ChildResult mk = zt::RunInPty(zt::ProgramRun{{"/usr/sbin/mkfs.ext2", "-q", "-F", m->path()}, {}});
  if (mk.exitCode != 0) GTEST_SKIP() << "mkfs.ext2: " << mk.out;
  std::string dir = disks.file("mnt");
  mkdir(dir.c_str(), 0755);
  if (mount(m->path().c_str(), dir.c_str(), "ext2", 0, nullptr) != 0) GTEST_SKIP() << "mount: " << strerror(errno);
  zt::WriteFile(agent.File("mtab"), "/dev/root " + dir + " ext2 rw 0 0\n");
  zt::ChildResult r = agent.Restore({"-raw", "-section", "first", "-as", m->path(), "-input", stream});
  // The table through a link: the device's number is all that matches.
  zt::WriteFile(agent.File("mtab"), "");
  zt::ChildResult busy = agent.Restore({"-raw", "-section", "first", "-as", m->path(), "-input", stream});
  std::string after = m->Contents();
  umount(dir.c_str());
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_TRUE(Has(r.out, "85/300:" + m->path())) << r.out;
  EXPECT_EQ(busy.exitCode, 4) << busy.out;
  EXPECT_TRUE(Has(busy.out, "85/300:" + m->path())) << busy.out;
  // Nothing of the section reached the device.
  EXPECT_EQ(after.find(bytes.substr(0, 4096)), std::string::npos);
}

// A stream that never ends: the loop stops once the last section is done.
TEST_F(Console, TheLoopEndsAfterTheLastSection) {
  const zt::LoopDevice* b = devices.Add(std::string(64 << 10, 'Z'));
  if (b == nullptr) GTEST_SKIP() << devices.why();
  sc::Stream s(65536);
  s.Start(1, "host:raw", "DVBK");
  s.ObjAttr(7, 4, "first", 0, 5000);
  s.Data(7, Pattern(5000));
  s.ObjEnd(7);
  s.ObjAttr(8, 4, "second", 0, 5000);
  s.Data(8, Pattern(5000, 1));
  s.ObjEnd(8);
  zt::WriteFile(agent.File("crafted"), s.Bytes());
  zt::ChildResult r = agent.Restore({"-raw", "-section", "first", "-as", b->path(), "-input", agent.File("crafted")});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"85/131", "85/132"})) << r.out;
  std::string got = b->Contents();
  EXPECT_TRUE(got.substr(0, 5000) == Pattern(5000));
  EXPECT_EQ(got.substr(5120), std::string((64 << 10) - 5120, 'Z'));
}

// A section whose object end never comes, cut by the next section's
// attributes: it is finished before the next one begins (its staged tail
// written to its device, its descriptor closed), both sections come back,
// and the damaged stream ends with 1 and the count of damaged objects.
TEST_F(Console, ASectionCutByTheNextIsFinishedFirst) {
  const zt::LoopDevice* a = devices.Add(std::string(64 << 10, 'Z'));
  const zt::LoopDevice* b = a != nullptr ? devices.Add(std::string(64 << 10, 'Z')) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  sc::Stream s(65536);
  s.Start(1, "host:raw", "DVBK");
  s.ObjAttr(7, OBJ_BDEV, "first", 0, 5000);
  s.Data(7, Pattern(5000));
  s.ObjAttr(8, OBJ_BDEV, "second", 0, 5000);
  s.Data(8, Pattern(5000, 1));
  s.ObjEnd(8);
  s.End();
  zt::WriteFile(agent.File("crafted"), s.Bytes());
  zt::ChildResult r = agent.Restore({"-raw", "-section", "first", "-as", a->path(), "-section", "second", "-as",
                                     b->path(), "-input", agent.File("crafted")});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"85/131", "126", "85/133"})) << r.out;
  EXPECT_TRUE(Has(r.out, "126:1\n")) << r.out;
  EXPECT_TRUE(a->Contents().substr(0, 5000) == Pattern(5000));
  EXPECT_TRUE(b->Contents().substr(0, 5000) == Pattern(5000, 1));
}

// -verify alone only counts and passes the section check; -preview writes
// nothing and the section counts as previewed.
TEST_F(Console, VerifyAndPreview) {
  const std::string bytes = Pattern(64 << 10);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* b = a != nullptr ? devices.Add(std::string(64 << 10, 'Z')) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  std::string stream = agent.Backup({"first=" + a->path()});
  zt::ChildResult v = agent.Restore({"-raw", "-verify", "-input", stream});
  EXPECT_EQ(v.exitCode, 0) << v.out;
  EXPECT_EQ(Numbers(v.out), (Words{"85/131", "85/132"})) << v.out;
  zt::ChildResult p = agent.Restore({"-raw", "-preview", "-section", "first", "-as", b->path(), "-input", stream});
  EXPECT_EQ(p.exitCode, 0) << p.out;
  EXPECT_EQ(Numbers(p.out), (Words{"85/131", "85/132"})) << p.out;
  EXPECT_EQ(b->Contents(), std::string(64 << 10, 'Z'));
}

// In IPC mode under the test session manager, the stream from the test
// media agent: the section comes back, the agent ends with MSG_STOP and 0.
TEST_F(Console, ASectionComesBackUnderTheSessionManager) {
  const std::string bytes = Pattern((256 << 10) + 1024);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* b = a != nullptr ? devices.Add(std::string(512 << 10, 'Z')) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  std::string stream = agent.Backup({"sda1=" + a->path()});
  tma::MediaAgent ma(agent.root().path(), {"--restore", stream, "--bufnum", "2", "--bufsize", "65536"});
  zt::ProgramRun run = agent.Run(DVRS_PATH, {"-raw", "-section", "sda1", "-as", b->path(), "-name", "raw", "-ma",
                                             "localhost", std::to_string(ma.port())});
  Words env;
  for (const std::string& e : run.env)
    if (e.find('=') != std::string::npos) env.push_back(e);
  Words args = {"--"};
  args.insert(args.end(), run.args.begin(), run.args.end());
  sm::SmPeer peer(args, env);
  Words e, messages;
  for (e = peer.Next(); !e.empty() && e[0] != "exit"; e = peer.Next())
    if (e[0] == "message" && e.size() >= 3) messages.push_back(e[2]);
  ASSERT_GE(e.size(), 3u) << testing::PrintToString(peer.Log());
  EXPECT_EQ(e[2], "0") << testing::PrintToString(peer.Log());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), std::to_string(MSG_ID));
  EXPECT_EQ(messages.back(), std::to_string(MSG_STOP)) << testing::PrintToString(peer.Log());
  EXPECT_EQ(ma.WaitExit(), 0);
  std::string got = b->Contents();
  EXPECT_TRUE(got.substr(0, bytes.size()) == bytes);
  EXPECT_EQ(got.substr(bytes.size()), std::string((512 << 10) - bytes.size(), 'Z'));
}

// A crafted stream in the file "crafted": the block-device section `first`
// (Pattern(5000)), then the section `second` of `type` (Pattern(5000, 1)).
void TwoSections(const Agent& agent, const std::string& first, uint32_t type, const std::string& second) {
  sc::Stream s(65536);
  s.Start(1, "host:raw", "DVBK");
  s.ObjAttr(7, OBJ_BDEV, first, 0, 5000);
  s.Data(7, Pattern(5000));
  s.ObjEnd(7);
  s.ObjAttr(8, type, second, 0, 5000);
  s.Data(8, Pattern(5000, 1));
  s.ObjEnd(8);
  s.End();
  zt::WriteFile(agent.File("crafted"), s.Bytes());
}

// -type 5 takes character-device sections only: a block-device section is
// refused with 85/210 and listed at the exit, the next one still restored.
TEST_F(Console, TypeFiveRefusesSectionsOfOtherDevices) {
  const zt::LoopDevice* b1 = devices.Add(std::string(64 << 10, 'Z'));
  const zt::LoopDevice* b2 = b1 != nullptr ? devices.Add(std::string(64 << 10, 'Z')) : nullptr;
  if (b2 == nullptr) GTEST_SKIP() << devices.why();
  TwoSections(agent, "blk", OBJ_CDEV, "chr");
  zt::ChildResult r = agent.Restore({"-raw", "-type", "5", "-section", "blk", "-as", b1->path(), "-section", "chr",
                                     "-as", b2->path(), "-input", agent.File("crafted")});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Numbers(r.out), (Words{"85/131", "85/210", "85/148", "85/132"})) << r.out;
  EXPECT_TRUE(Has(r.out, "85/210:blk\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "85/148:blk\n")) << r.out;
  EXPECT_EQ(b1->Contents(), std::string(64 << 10, 'Z'));
  EXPECT_TRUE(b2->Contents().substr(0, 5000) == Pattern(5000, 1));
}

// -log lists each section written whole (85/140 with 99, 0 and the target),
// never a refused one.
TEST_F(Console, LogListsTheSectionsWrittenWhole) {
  const zt::LoopDevice* b = devices.Add(std::string(64 << 10, 'Z'));
  if (b == nullptr) GTEST_SKIP() << devices.why();
  TwoSections(agent, "first", OBJ_BDEV, "second");
  const std::string missing = disks.file("missing");
  for (bool log : {true, false}) {
    SCOPED_TRACE(log ? "-log" : "no -log");
    zt::WriteFile(b->path(), std::string(64 << 10, 'Z'));
    Words words = {"-raw", "-section", "first", "-as", b->path(), "-section", "second", "-as", missing,
                   "-input", agent.File("crafted")};
    if (log) words.push_back("-log");
    zt::ChildResult r = agent.Restore(words);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    if (log) {
      EXPECT_EQ(Numbers(r.out), (Words{"85/131", "85/140", "85/20", "85/148", "85/132"})) << r.out;
      EXPECT_TRUE(Has(r.out, "85/140:99|0|" + b->path() + "\n")) << r.out;
    } else {
      EXPECT_EQ(Numbers(r.out), (Words{"85/131", "85/20", "85/148", "85/132"})) << r.out;
    }
    EXPECT_TRUE(b->Contents().substr(0, 5000) == Pattern(5000));
  }
}

// A program run under the test session manager: the ids of the messages it
// sent, the fields of the last one, and its exit code.
struct SmRun {
  std::vector<int> ids;
  Words lastFields;
  int exitCode = -2;
  Words log;
};

SmRun UnderSm(const Agent& agent, Words smArgs, const char* program, const Words& words, const Words& more = {},
              const std::string* keyHost = nullptr) {
  zt::ProgramRun run = agent.Run(program, words, more);
  Words env;
  for (const std::string& e : run.env)
    if (e.find('=') != std::string::npos) env.push_back(e);
  smArgs.push_back("--");
  smArgs.insert(smArgs.end(), run.args.begin(), run.args.end());
  sm::SmPeer peer(smArgs, env);
  if (keyHost != nullptr) peer.AddKey(*keyHost, dct::kKeyId, dct::kStoreId, dct::kKeyHex);
  SmRun out;
  for (Words e = peer.Next(); !e.empty(); e = peer.Next()) {
    if (e[0] == "exit" && e.size() >= 3) {
      out.exitCode = atoi(e[2].c_str());
      break;
    }
    if (e[0] != "message" || e.size() < 3) continue;
    out.ids.push_back(atoi(e[2].c_str()));
    out.lastFields.assign(e.begin() + 3, e.end());
  }
  out.log = peer.Log();
  return out;
}

// dvbk -encode aes256 with the key store's key, dvrs under the session
// manager: the encryption record fetches the key and the section comes back
// in clear.
TEST_F(Console, AnEncryptedSectionComesBackWithTheKeyStoresKey) {
  const std::string bytes = Pattern((200 << 10) + 1024, 3);
  const zt::LoopDevice* a = devices.Add(bytes);
  const zt::LoopDevice* b = a != nullptr ? devices.Add(std::string(256 << 10, 'Z')) : nullptr;
  if (b == nullptr) GTEST_SKIP() << devices.why();
  char objName[OBJNAME_MAX + 1];
  StrToObjectName(1, "client.test", nullptr, "label", objName);
  const std::string stream = agent.File("stream");
  const std::string host = "client.test";
  SmRun bk = UnderSm(agent, {"-stop-after", stream}, DVBK_PATH,
                     {"-section", "e=" + a->path(), "-output", stream, "-encode", "aes256", "-objname", objName},
                     {"ZR4_NO_FIPS_MODE=1"}, &host);
  ASSERT_EQ(bk.exitCode, 0) << testing::PrintToString(bk.log);
  // The section is not in the stream in clear.
  ASSERT_EQ(zt::ReadFile(stream).find(bytes.substr(4096, 4096)), std::string::npos);
  const std::string any;
  SmRun r = UnderSm(agent, {}, DVRS_PATH, {"-raw", "-section", "e", "-as", b->path(), "-name", "raw", "-input", stream},
                    {"ZR4_NO_FIPS_MODE=1"}, &any);
  EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(r.log);
  ASSERT_FALSE(r.ids.empty());
  EXPECT_EQ(r.ids.back(), MSG_STOP);
  std::string got = b->Contents();
  EXPECT_TRUE(got.substr(0, bytes.size()) == bytes);
  EXPECT_EQ(got.substr(bytes.size()), std::string((256 << 10) - bytes.size(), 'Z'));
}

// In IPC mode a failed restore ends with MSG_ABORT and its code: here the
// only section's target is missing, so no section was restored (4).
TEST_F(Console, AFailedRestoreAbortsTheSession) {
  sc::Stream s(65536);
  s.Start(1, "host:raw", "DVBK");
  s.ObjAttr(7, OBJ_BDEV, "first", 0, 5000);
  s.Data(7, Pattern(5000));
  s.ObjEnd(7);
  s.End();
  zt::WriteFile(agent.File("crafted"), s.Bytes());
  SmRun r = UnderSm(agent, {}, DVRS_PATH,
                    {"-raw", "-section", "first", "-as", disks.file("missing"), "-name", "raw", "-input",
                     agent.File("crafted")});
  EXPECT_EQ(r.exitCode, 4) << testing::PrintToString(r.log);
  ASSERT_FALSE(r.ids.empty());
  EXPECT_EQ(r.ids.front(), MSG_ID);
  EXPECT_EQ(r.ids.back(), MSG_ABORT) << testing::PrintToString(r.log);
  EXPECT_EQ(r.lastFields, (Words{"4"})) << testing::PrintToString(r.log);
  EXPECT_EQ(std::count(r.ids.begin(), r.ids.end(), MSG_STOP), 0);
}

// The media agent aborts while the second section's data is awaited: the
// read ends the agent with 1 (MSG_ABORT 1); the first section is restored,
// the second listed.
TEST_F(Console, AnAbortedReadEndsWithOne) {
  const zt::LoopDevice* b1 = devices.Add(std::string(64 << 10, 'Z'));
  const zt::LoopDevice* b2 = b1 != nullptr ? devices.Add(std::string(64 << 10, 'Z')) : nullptr;
  if (b2 == nullptr) GTEST_SKIP() << devices.why();
  sc::Stream s(65536);
  s.Start(1, "host:raw", "DVBK");
  s.ObjAttr(7, OBJ_BDEV, "first", 0, 5000);
  s.Data(7, Pattern(5000));
  s.ObjEnd(7);
  s.ObjAttr(8, OBJ_BDEV, "second", 0, 15000);
  for (int i = 0; i < 3; i++) {
    sc::DataOpts o;
    o.pos = 5000u * i;
    s.Data(8, Pattern(5000, 1), o);
    s.EndBlock();
  }
  s.ObjEnd(8);
  s.End();
  const std::string stream = agent.File("crafted");
  zt::WriteFile(stream, s.Bytes());
  tma::MediaAgent ma(agent.root().path(),
                     {"--restore", stream, "--bufnum", "2", "--bufsize", "65536", "--abort-at", "3"});
  SmRun r = UnderSm(agent, {}, DVRS_PATH,
                    {"-raw", "-section", "first", "-as", b1->path(), "-section", "second", "-as", b2->path(), "-name",
                     "raw", "-ma", "localhost", std::to_string(ma.port())});
  EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(r.log);
  ASSERT_FALSE(r.ids.empty());
  EXPECT_EQ(r.ids.back(), MSG_ABORT) << testing::PrintToString(r.log);
  EXPECT_EQ(r.lastFields, (Words{"1"})) << testing::PrintToString(r.log);
  ma.WaitExit();
  EXPECT_TRUE(b1->Contents().substr(0, 5000) == Pattern(5000));
  // The second section's data never reached its device.
  EXPECT_EQ(b2->Contents(), std::string(64 << 10, 'Z'));
}

struct StartCase {
  const char* what;
  Words words;
  Words prefix;
  int code;
  Words reports;
};

// dvrs shares the restore's options: alone at a console it prints its
// version and the usage text, and --help the usage text.
TEST_F(Console, AloneTheVersionAndTheUsageHelpWithTwoDashes) {
  zt::ChildResult help = agent.Restore({"-raw", "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.out;
  EXPECT_TRUE(Has(help.out, "Options:\n\t-help")) << help.out;
  zt::ChildResult alone = agent.Restore({});
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_TRUE(Has(alone.out, ": DVRS, internal build 114, built on ")) << alone.out;
  EXPECT_EQ(alone.out.substr(alone.out.find('\n') + 1), help.out);
}

// Start-up refusals: each ends with 4 before a record is restored.
TEST_F(Console, StartUpRefusals) {
  sc::Stream fs(65536);
  fs.Start(2, "host:/data", "FSBK");
  fs.End();
  zt::WriteFile(agent.File("fsbk"), fs.Bytes());
  sc::Stream raw(65536);
  raw.Start(1, "host:raw", "DVBK");
  raw.End();
  zt::WriteFile(agent.File("raw"), raw.Bytes());
  const std::string in = agent.File("raw");
  // The install tree must be readable by the user the test drops to.
  chmod(agent.root().path().c_str(), 0755);
  const StartCase cases[] = {
      {"no -raw", {"-section", "a", "-input", in}, {}, 4, {"85/131", "85/100", "85/148", "140", "85/133"}},
      {"-sfr_raw", {"-sfr_raw", "-section", "a", "-input", in}, {}, 4, {"85/131", "85/122", "85/133"}},
      {"no section", {"-raw", "-input", in}, {}, 4, {"85/131", "85/39", "140", "85/133"}},
      {"-as first", {"-raw", "-as", "/dev/x", "-section", "a", "-input", in}, {}, 4, {"1", "140", "85/133"}},
      {"a stream of fsbk", {"-raw", "-section", "a", "-input", agent.File("fsbk")}, {}, 4,
       {"85/131", "85/109", "85/148", "140", "85/133"}},
      {"not root", {"-raw", "-section", "a", "-input", in},
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 4,
       {"85/131", "85/23", "85/148", "140", "85/133"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    zt::ChildResult r = agent.Restore(c.words, {}, c.prefix);
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(Numbers(r.out), c.reports) << r.out;
  }
}

}  // namespace
