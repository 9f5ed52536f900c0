// fsbk as a program, in console mode (a pseudo-terminal as its controlling
// terminal) and in IPC mode (under the test session manager smpeer,
// tests/peers/smpeer): the texts it prints, its reports and messages in order,
// the wait for MSG_BEGIN, the stream it writes to the test media agent (read
// back with the tests' stream reader), and its exit codes with pre- and
// post-execution scripts from its own install tree.  Every sleep of the agent
// goes through the time seam and is only noted; the session manager's MSG_STOP
// comes when the media agent has the agent's own MSG_STOP, never after a
// guessed time.
//
// Console runs go through a pseudo-terminal (zt::RunInPty,
// tests/support/agentrun.h); each run has an install tree of its own
// holding the catalogue and the scripts, backs up a folder of it with its
// mount point as -vol, and reads the stream back with the tests' stream
// reader (tests/support/streamread.h); a fixture tree with every kind of
// object and name is compared object by object with lstat.  The resume
// tests run a full backup and resumed ones over the same tree and compare
// the streams object by object.  The configuration object runs in console
// mode, in preview and under smpeer -tcp (the connection on loopback TCP),
// the pieces the session manager received compared with the stream.  A
// mount that stops answering is backed up over, its sleeps only noted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agentrun.h"
#include "bda/mountwatch.h"
#include "bda/bdatest.h"
#include "bda/configuration.h"
#include "catwriter.h"
#include "cmn/core/product.h"
#include "cmn/id/obstr.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/nls.h"
#include "cmn/text/crc.h"
#include "dacmn/dae.h"
#include "dcdedae.h"
#include "hungfuse.h"
#include "manifest.h"
#include "shared/dctestdata.h"
#include "smpeerctl.h"
#include "streamread.h"
#include "testmaclient.h"
#include "testsupport.h"

namespace {

using Words = std::vector<std::string>;
using dct::Decrypt;
using dct::FromHex;
using dct::Inflate;
using dct::Noise;
using dct::kKeyHex;
using dct::kKeyId;
using dct::kStoreId;

// An install tree of the agent's own (lbin with scripts, a catalogue whose
// texts show each message's number and arguments, logs), a tree to back up
// on its mount point, and the environment that points the agent at them and
// makes its sleeps return at once, noting them in the file "sleeps".
class AgentTree {
 public:
  AgentTree() {
    for (const char* d : {"/opt", "/opt/zelt", "/opt/zelt/lbin", "/opt/zelt/lib", "/opt/zelt/lib/nls", "/etc",
                          "/etc/opt", "/etc/opt/zelt", "/etc/opt/zelt/client", "/etc/opt/zelt/server", "/var",
                          "/var/opt", "/var/opt/zelt", "/var/opt/zelt/log", "/var/opt/zelt/tmp", "/tree", "/trace"})
      mkdir((root_.path() + d).c_str(), 0755);
    std::vector<zt::CatEntry> entries = bt::Catalogue();
    for (zt::CatEntry& e : entries)
      if (e.set != 11) e.text += "\\n";
    zt::WriteLocaleCatalogue(root_.path() + "/opt/zelt/lib/nls", "C", entries);
    // The kernel version the agent reads: one that names no distribution
    // with the ACL libraries, whatever the host's says (a test that wants
    // them names a version file of its own).
    zt::WriteFile(root_.file("plain-version"), "Linux version 6.1.0 (builder@host) (gcc 12.2.0) #1 SMP\n");
  }

  // A script in lbin: records BDACC in "<name>.seen", then exits with `code`.
  // A script that notes BDACC and ends with `code`, or with a negative
  // `code` is killed by the signal -code.
  void Script(const std::string& name, int code) {
    std::string path = root_.path() + "/opt/zelt/lbin/" + name;
    zt::WriteFile(path, "#!/bin/sh\necho \"BDACC=$BDACC\" > '" + root_.file(name + ".seen") + "'\n" +
                            (code < 0 ? "kill -" + std::to_string(-code) + " $$\n" : "exit " + std::to_string(code) + "\n"));
    chmod(path.c_str(), 0755);
  }
  std::string Seen(const std::string& name) const { return zt::ReadFile(root_.file(name + ".seen")); }
  std::string Sleeps() const { return zt::ReadFile(root_.file("sleeps")); }
  std::string Tree() const { return root_.file("tree"); }
  std::string Mount() const { return zt::MountOf(Tree()); }
  std::string TraceDir() const { return root_.file("trace"); }
  std::string File(const std::string& name) const { return root_.file(name); }

  // Every trace file's text.
  std::string Traces() const {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(TraceDir())) all += zt::ReadFile(f.path().string());
    return all;
  }

  // The environment of the agent.
  Words Env(const Words& more = {}) const {
    Words env = {"ZELT_TEST_ROOT=" + root_.path(), "ZELT_TEST_SLEEPS=" + root_.file("sleeps"), "LC_ALL=C",
                 "ZELT_TEST_PROC_VERSION=" + root_.file("plain-version"),
                 "ZR4_IPC_DNSRETRYCOUNT=0", "ZR4DBGDIR=" + TraceDir(), zt::AgentSanitizerEnv()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // The program's command line: FSBK_PATH and `words`.
  Words Args(const Words& words) const {
    Words args = {FSBK_PATH};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }

  zt::ProgramRun Run(const Words& words, const Words& env = {}) const {
    zt::ProgramRun run;
    run.args = Args(words);
    run.env = {"LANG", "ZR4FORCEPOSTEXEC", "ZR4FSBKSLEEPBEFORECLOSE", "ZR4DBG", "ZR4OPTS", "ZR4CHKMOUNTRETRY",
               "ZR4CHKMOUNTSLEEP", "ZR4ENHINCR"};
    Words set = Env(env);
    run.env.insert(run.env.end(), set.begin(), set.end());
    return run;
  }

 private:
  zt::TempDir root_;
};

// ---- The fixture tree ------------------------------------------------------------

// A tree with every kind of object and name the walk must carry as it is.
struct FixtureTree {
  std::string root;
  std::string tooLong;  // a file whose path has 1024 bytes or more: left out
  std::string beside;   // a file in the same directory: backed up
  std::string tooDeep;  // the directory below 100 open ones: an error record
  std::vector<std::string> links;  // three links of one file, in walk order
  std::string sparse;
  bool devices = false;  // mknod made the device nodes
};

FixtureTree MakeFixture(const std::string& root) {
  FixtureTree f;
  f.root = root;
  for (const char* d : {"/d", "/other"}) mkdir((root + d).c_str(), 0755);
  zt::WriteFile(root + "/d/empty", "");
  zt::WriteFile(root + "/d/small", "hello\n");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  zt::WriteFile(root + "/d/big", big);
  f.sparse = root + "/d/sparse";
  int fd = open(f.sparse.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) {
    EXPECT_EQ(pwrite(fd, "begin", 5, 0), 5);
    EXPECT_EQ(pwrite(fd, "end", 3, (4 << 20) - 3), 3);
    close(fd);
  }
  f.links = {root + "/d/hl_a", root + "/d/hl_b", root + "/other/hl_c"};
  zt::WriteFile(f.links[0], "linked data\n");
  EXPECT_EQ(link(f.links[0].c_str(), f.links[1].c_str()), 0);
  EXPECT_EQ(link(f.links[0].c_str(), f.links[2].c_str()), 0);
  EXPECT_EQ(symlink("/no/such", (root + "/dangling").c_str()), 0);
  EXPECT_EQ(symlink("d", (root + "/todir").c_str()), 0);
  EXPECT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
  EXPECT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(mknod((root + "/sock").c_str(), S_IFSOCK | 0644, 0), 0);
  f.devices = mknod((root + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
              mknod((root + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
  for (const std::string& name : {std::string("with blank"), std::string("new\nline"), std::string("\xff\xfe"),
                                  std::string("*?[x]"), std::string(255, 'n')})
    zt::WriteFile(root + "/" + name, name);
  std::string chain = root;
  for (char c : {'L', 'M', 'N', 'O'}) {
    chain += "/" + std::string(200, c);
    mkdir(chain.c_str(), 0755);
  }
  f.tooLong = chain + "/" + std::string(250, 'f');
  f.beside = chain + "/s";
  zt::WriteFile(f.tooLong, "long");
  zt::WriteFile(f.beside, "beside");
  std::string deep = root;
  for (int i = 0; i < 103; i++) {
    deep += "/x";
    mkdir(deep.c_str(), 0755);
    if (i == 99) f.tooDeep = deep;
  }
  return f;
}

// Compares the stream's objects with the fixture tree on the disk, object by
// object: every object is in the stream once, as lstat and its contents show
// it, except the path that is too long; the first two links carry their
// attributes only, the last one the data; the directory too deep has an error
// record instead of its listing.
void CheckFixture(const FixtureTree& f, const zt::StreamFile& s) {
  zt::Manifest m = zt::ManifestOf(s);
  ASSERT_TRUE(m.ok) << m.error;
  size_t seen = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& path) {
    SCOPED_TRACE(path);
    const zt::ManifestObject* o = m.Find(path);
    if (path.size() >= 1024) {
      EXPECT_EQ(o, nullptr);
      return;
    }
    ASSERT_NE(o, nullptr);
    seen++;
    zt::ManifestObject d = zt::ManifestOfPath(path);
    uint32_t mask = ~0u;
    if (path == f.links[0] || path == f.links[1]) {
      EXPECT_EQ(o->flags & 3u, 2u);
      d.data.clear();
      d.ended = false;
      mask = ~3u;
    } else if (path == f.links[2]) {
      EXPECT_EQ(o->flags & 3u, 1u);
      mask = ~3u;
    } else if (path == f.tooDeep) {
      d.error = true;
      d.ended = false;
      d.listing.clear();
    }
    EXPECT_EQ(zt::Differences(*o, d, mask), "");
    if (d.type != 1 || path == f.tooDeep) return;
    for (const auto& e : std::filesystem::directory_iterator(path)) visit(e.path().string());
  };
  visit(f.root);
  EXPECT_EQ(seen, m.objects.size());
  const zt::ManifestObject* sparse = m.Find(f.sparse);
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->flags & 0x8u, 0x8u);
}

// The catalogue messages of the walk's limits in a run's reports.
void CheckLimits(const FixtureTree& f, const std::string& out) {
  EXPECT_EQ(zt::CountOf(out, "95:" + f.tooLong), 1) << out;
  EXPECT_EQ(zt::CountOf(out, "74:100"), 1) << out;
  EXPECT_EQ(zt::CountOf(out, "96:" + f.tooDeep), 1) << out;
}

// The catalogue messages of a console output ("<number>:..." lines; a
// progress line ends in a carriage return).
Words MessageNumbers(const std::string& out) {
  Words numbers;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0 && line.find_first_not_of("0123456789") == colon)
      numbers.push_back(line.substr(0, colon));
    pos = end + 1;
  }
  return numbers;
}

std::string Product() {
  char product[256];
  CmnGetProductString(255, product);
  return product;
}

// The usage text, byte for byte.
const char kUsage[] =
    "Options:\n"
    "\t-help\t\t\t\tprint out option description\n"
    "\t-ver[sion\t\t\tprint out module build version\n\n"
    "\t-name <name>\t\t\tbackup object name\n\n"
    "\t-vol[ume <pathname>\t\tfilesystem mountpoint\n"
    "\t-trees {<pathname>}\t\ttraversal starting point(s)\n"
    "\t-exclude {<pathname>}\t\texclude from traversal\n"
    "\t-only {<pattern>}\t\tinclusive pattern match\n"
    "\t-skip {<pattern>}\t\texclusive pattern match\n\n"
    "\t-sec[tions {<pathname>}\t\tsection device files\n\n"
    "\t-size <lower> <upper>\t\tfile size range\n"
    "\t-since <time_t>\t\t\tincremental backup start time\n"
    "\t-[no_]lock\t\t\tforce shared locking during backup\n"
    "\t-[no_]touch\t\t\tdon't reset files' time attributes\n"
    "\t-[no_]hlink\t\t\tscan filesystem for hardlinks\n"
    "\t-[no_]preview\t\t\tno physical backup, just fake\n"
    "\t-[no_]profile\t\t\treport profiling statistics\n"
    "\t-[no_]encode\t\t\tenable data encoding\n"
    "\t-[no_]encrypt\t\t\tenable advanced Data Encryption\n"
    "\t-[no_]compress\t\t\tenable data compression\n\n"
    "\t-ma <host> <port>\t\tbackup server listen address\n"
    "\t-report <level>\t\t\treport messages of level and above\n"
    "\t-debug <range> <suffix>\t\tenable debugging of given range\n"
    "\t-read <pathname>\t\tmerge options from given file\n"
    "\t-var[iable <name=value>\t\tuser defined options\n";

// The tree of the resume tests: a, b/{w,x,y}, c, all modified long ago.
void MakeResumeTree(const std::string& root) {
  mkdir((root + "/b").c_str(), 0755);
  for (const char* name : {"a", "b/w", "b/x", "b/y", "c"}) {
    std::string path = root + "/" + name;
    zt::WriteFile(path, name);
    struct timeval times[2] = {{1000, 0}, {1000, 0}};
    utimes(path.c_str(), times);
  }
}

// The paths of a stream's objects, in stream order.
Words ObjectNames(const std::string& file) {
  zt::StreamFile s = zt::ReadStream(file);
  EXPECT_TRUE(s.ok) << s.error;
  zt::Manifest m = zt::ManifestOf(s);
  Words names;
  for (const zt::ManifestObject& o : m.objects) names.push_back(o.name);
  return names;
}

// A kernel version that names a distribution with the ACL libraries.
const char kDebianVersion[] = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12)\n";

class Console : public ::testing::Test {
 protected:
  AgentTree tree;
};

// Alone at a console the program prints its version and how to use it;
// -version prints the version alone, -help and --help the usage text.
TEST_F(Console, NoArgumentAndVersionPrintTheVersionHelpTheUsage) {
  zt::ChildResult version = zt::RunInPty(tree.Run({"-version"}));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find(": FSBK, internal build 114, built on "), std::string::npos) << version.out;
  EXPECT_EQ(zt::CountOf(version.out, "\n"), 1) << version.out;
  for (const char* word : {"-ver", "-version"}) {
    zt::ChildResult r = zt::RunInPty(tree.Run({"-name", "x", word}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, version.out);
  }
  zt::ChildResult alone = zt::RunInPty(tree.Run({}));
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_EQ(alone.out, version.out + kUsage);
  for (const char* word : {"-help", "--help"}) {
    zt::ChildResult help = zt::RunInPty(tree.Run({"-trees", "/a", word}));
    EXPECT_EQ(help.exitCode, 0) << word;
    EXPECT_EQ(help.out, kUsage) << word;
  }
}

// At a console a word the agent cannot take (a misspelt option and the
// value it left behind, an unknown option, a stray word, an option it has
// no use for) ends the run with 4 before any work: nothing is started,
// walked or written, and each word is named.
TEST_F(Console, AWordThatIsNoOptionEndsTheRunBeforeAnyWork) {
  const Words cases[] = {{"-ouput", "x"}, {"-bogus"}, {"stray"}, {"-encrypt"}};
  for (const Words& bad : cases) {
    SCOPED_TRACE(bad[0]);
    Words words = {"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out")};
    words.insert(words.end(), bad.begin(), bad.end());
    zt::ChildResult r = zt::RunInPty(tree.Run(words));
    EXPECT_EQ(r.exitCode, 4) << r.out;
    Words numbers(bad.size(), "1");
    numbers.push_back("190");
    EXPECT_EQ(MessageNumbers(r.out), numbers) << r.out;
    for (const std::string& w : bad) EXPECT_NE(r.out.find("1:" + w + "\n"), std::string::npos) << w << r.out;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    EXPECT_NE(access(tree.File("out").c_str(), F_OK), 0) << "the backup ran";
  }
}

// At a console an option that needs a value and has none (the file name
// after -output forgotten, at the end or before another option), or whose
// value does not parse (a time that is no number, refused with what a time
// is: seconds since 1970), ends the run with 4 before any work, naming the
// option: the stream does not go to /dev/null,
// nor does an incremental become a full backup.
TEST_F(Console, AnOptionWithoutItsValueOrWithOneItCannotTakeEndsTheRunBeforeAnyWork) {
  const struct {
    Words bad;
    const char* report;
  } cases[] = {{{"-output"}, "1034:-output"},
               {{"-output", "-profile"}, "1034:-output"},
               {{"-since", "yesterday"}, "195:yesterday|-since"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    Words words = {"-vol", tree.Mount(), "-trees", tree.Tree()};
    words.insert(words.end(), c.bad.begin(), c.bad.end());
    zt::ChildResult r = zt::RunInPty(tree.Run(words));
    EXPECT_EQ(r.exitCode, 4) << r.out;
    std::string number = c.report;
    EXPECT_EQ(MessageNumbers(r.out), (Words{number.substr(0, number.find(':')), "190"})) << r.out;
    EXPECT_NE(("\n" + r.out).find(std::string("\n") + c.report + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
  }
}

// A tree on another file system than the volume is backed up without its
// contents: a tree outside the volume is named as such (81/193), a tree
// that is a mount point below the volume as a mount point (81/60).
TEST_F(Console, ATreeOutsideTheVolumeIsNamedAsSuch) {
  zt::WriteFile(tree.File("mtab"), "/dev/root / ext4 rw 0 0\n/dev/fake " + tree.Tree() + " ext4 rw 0 0\n");
  const struct {
    std::string volume;
    const char* number;
  } cases[] = {{tree.Tree(), "193"}, {"/", "60"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    unlink(tree.File("out").c_str());
    zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", c.volume, "-trees", "/proc", "-output", tree.File("out")},
                                              {"ZELT_TEST_MTAB=" + tree.File("mtab")}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", c.number, "14"})) << r.out;
    EXPECT_NE(r.out.find(std::string("\n") + c.number + ":/proc\n"), std::string::npos) << r.out;
  }
}

// A backup stopped by Ctrl-C (SIGINT to its process group, its relay child
// with it) or by SIGTERM to the agent in the middle of its stream says that
// its output is not complete and ends with 4; stopped by SIGTERM before the
// walk (from its pre-execution script), before its output was opened, it
// says that the output was not touched (81/196).  The stream goes into a
// FIFO whose reader pauses after its first blocks, so the signal comes
// while the backup is under way, however fast the machine.
TEST_F(Console, ABackupStoppedByASignalSaysItsOutputIsNotComplete) {
  struct {
    const char* what;
    int sig;
    bool group;      // to the process group, as the terminal sends Ctrl-C
    bool preExec;    // sent by the pre-execution script instead
    const char* name;
  } cases[] = {{"Ctrl-C", SIGINT, true, false, "SIGINT"},
               {"SIGTERM to the agent", SIGTERM, false, false, "SIGTERM"},
               {"SIGTERM before the walk", SIGTERM, false, true, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + i / 4099);
    zt::WriteFile(t.Tree() + "/big", big);
    zt::WriteFile(t.File("opt/zelt/lbin/stop.sh"), "#!/bin/sh\nkill -TERM $PPID\n");
    chmod(t.File("opt/zelt/lbin/stop.sh").c_str(), 0755);
    std::atomic<pid_t> agent{0};
    Words words = {"-vol", t.Mount(), "-trees", t.Tree(), "-output", t.File("out")};
    if (c.preExec) words.insert(words.end(), {"-pre_exec", "stop.sh"});
    zt::ChildResult r;
    {
      zt::FifoOutput out(t.File("out"), 256 << 10, [&] {
        if (!c.preExec) kill(c.group ? -agent.load() : agent.load(), c.sig);
      });
      r = zt::RunInPty(t.Run(words), zt::kChildTimeoutMs, [&](pid_t pid) { agent = pid; });
      EXPECT_EQ(out.called(), !c.preExec) << out.bytes();
      EXPECT_LT(out.bytes(), big.size());
    }
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_NE(r.out.find((c.preExec ? "196:" : "191:") + std::string(c.name) + "|" + t.File("out") + "\n"),
              std::string::npos)
        << r.out;
    Words numbers = MessageNumbers(r.out);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), "15") << r.out;
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "14"), 0) << r.out;
  }
}

// A backup of an empty tree to the test media agent: the start record names
// the object and describes the trees, the tree's directory follows (no
// listing), then the end record; exit 0.
TEST_F(Console, AnEmptyTreeToTheMediaAgent) {
  tma::MediaAgent ma(tree.File(""), {}, tree.File("stream"));
  zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree(), "-name", "label", "-ma",
                                             "localhost", std::to_string(ma.port()), "-id", "77"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "14"})) << r.out;
  EXPECT_EQ(ma.WaitExit(), 0);
  zt::StreamFile s = zt::ReadStream(tree.File("stream"));
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.Types(), (Words{"start", "attr", "objend", "end"}));
  EXPECT_EQ(s.records[1].name, tree.Tree());
  const zt::StreamRecord& start = s.records[0];
  EXPECT_EQ(start.boName.rfind("02 ", 0), 0u) << start.boName;
  EXPECT_NE(start.boName.find(":" + tree.Mount() + " // label"), std::string::npos) << start.boName;
  EXPECT_EQ(start.boDesc, "-trees\n\t\"" + tree.Tree() + "\"\n");
  EXPECT_EQ(start.appName, "FSBK");
  EXPECT_EQ(start.appDesc, Product());
  EXPECT_EQ(start.start.agentId, 77u);
  EXPECT_EQ(start.start.objType, 2u);
  EXPECT_EQ(s.records[3].end.agentId, 77u);
  EXPECT_EQ(s.blocks[0].agentId, 77u);
}

// The same to a file, without a media agent: the relay child writes the
// blocks into the -output file (mode 0600).
TEST_F(Console, AnEmptyTreeToAFile) {
  zt::ChildResult r = zt::RunInPty(tree.Run(
      {"-vol", tree.Mount(), "-trees", tree.Tree(), "-name", "label", "-output", tree.File("out"), "-id", "78"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "14"})) << r.out;
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.Types(), (Words{"start", "attr", "objend", "end"}));
  EXPECT_EQ(s.records[0].boDesc, "-trees\n\t\"" + tree.Tree() + "\"\n");
  EXPECT_NE(s.records[0].boName.find(":" + tree.Mount() + " // label"), std::string::npos) << s.records[0].boName;
  EXPECT_EQ(s.records[0].start.agentId, 78u);
  EXPECT_EQ(s.records[3].end.agentId, 78u);
  EXPECT_EQ(s.blocks[0].agentId, 78u);
  struct stat st;
  ASSERT_EQ(stat(tree.File("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An -output in a sticky folder that others may write (as /tmp): a file or
// a FIFO that another user made at the name first (here nobody's) is
// refused with a clear error before anything is written, and the backup
// fails; she reads nothing of root's stream from either.  An output of
// root's own there is written, also when the same backup runs twice.
TEST_F(Console, AnOutputAnotherUserHoldsInAStickyFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the output to another user";
  zt::WriteFile(tree.Tree() + "/secret", "root's secret");
  ASSERT_EQ(chmod((tree.Tree() + "/secret").c_str(), 0600), 0);
  std::string shared = tree.File("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string img = shared + "/backup.img", fifo = shared + "/fifo";
  zt::WriteFile(img, "hers");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& p : {img, fifo}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  // She drains her FIFO.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::atomic<bool> done{false};
  std::atomic<long> drained{0};
  std::thread drain([&] {
    char buffer[65536];
    while (!done) {
      struct pollfd p = {reader, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(reader, buffer, sizeof buffer);
      if (n > 0) drained += n;
    }
  });
  for (const std::string& out : {img, fifo}) {
    SCOPED_TRACE(out);
    zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", out}));
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(out + " belongs to user 65534 in a sticky folder that others may write, and is not written"),
              std::string::npos)
        << r.out;
  }
  done = true;
  drain.join();
  close(reader);
  EXPECT_EQ(zt::ReadFile(img), "hers");
  EXPECT_EQ(drained, 0);
  // Root's own output in the same folder, written twice.
  std::string mine = shared + "/mine.img";
  for (int run = 0; run < 2; run++) {
    zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", mine}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
  EXPECT_EQ(ObjectNames(mine), (Words{tree.Tree(), tree.Tree() + "/secret"}));
}

// Without -output and without a media agent the stream goes to /dev/null,
// the default output: nothing to sync there, and the backup ends as a
// success.
TEST_F(Console, ABackupToTheDefaultOutputEndsAsASuccess) {
  zt::WriteFile(tree.Tree() + "/f", "data");
  zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree()}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "14"})) << r.out;
}

// On a host whose kernel version names no distribution with the ACL
// libraries the session says once that it backs up no ACLs and no
// attributes (81/98, a warning); on a host of a known distribution it does
// not.
TEST_F(Console, AHostWithoutTheAclLibrariesIsToldOnce) {
  zt::WriteFile(tree.Tree() + "/f", "data");
  zt::WriteFile(tree.File("debian"), kDebianVersion);
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "a known distribution" : "no known distribution");
    Words env;
    if (known) env.push_back("ZELT_TEST_PROC_VERSION=" + tree.File("debian"));
    zt::ChildResult r = zt::RunInPty(
        tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out")}, env));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    Words numbers = MessageNumbers(r.out);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "98"), known ? 0 : 1) << r.out;
  }
}

// A FUSE file system whose server answers INIT and then nothing, mounted in
// the tree before the backup starts (in a mount namespace of the test's
// own): its root is probed once, given up when the bound has passed (the
// agent's sleeps go through the time seam and are only noted: with the
// real time the run took they make up the bound, less the first quarter
// second waited for at once), and it is left out with one report (81/99);
// the backup writes the rest and ends with 0.
TEST_F(Console, AMountThatDoesNotAnswerIsLeftOutWithinTheBound) {
  zt::WriteFile(tree.Tree() + "/a", "data");
  std::string m = tree.Tree() + "/m";
  mkdir(m.c_str(), 0755);
  zt::ChildResult can = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    zt::HungFuse fuse(m);
    return fuse.ok() ? 0 : 78;
  });
  if (can.exitCode != 0) GTEST_SKIP() << "no FUSE mount in a namespace of its own here";
  zt::ChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
               [&] {
                 zt::HungFuse fuse(m);
                 ASSERT_TRUE(fuse.ok()) << fuse.why();
                 auto start = std::chrono::steady_clock::now();
                 zt::ChildResult r = zt::RunInPty(
                     tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out")}), 60000);
                 auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                 EXPECT_EQ(r.exitCode, 0) << r.out;
                 Words numbers = MessageNumbers(r.out);
                 EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "99"), 1) << r.out;
                 EXPECT_NE(r.out.find("99:" + m + "|fuse.zelthung|60"), std::string::npos) << r.out;
                 int slept = 0;
                 std::string sleeps = tree.Sleeps();
                 for (size_t at = 0; at < sleeps.size();) {
                   size_t nl = sleeps.find('\n', at);
                   slept += atoi(sleeps.substr(at, nl - at).c_str());
                   at = nl == std::string::npos ? sleeps.size() : nl + 1;
                 }
                 EXPECT_LE(slept, MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS) << sleeps;
                 EXPECT_GE(slept + took.count(), MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS) << sleeps;
               });
  EXPECT_EQ(ObjectNames(tree.File("out")), (Words{tree.Tree(), tree.Tree() + "/a"}));
}

// A backup that writes no object (its only tree cannot be stat-ed: 81/76 in
// the backup pass) warns 81/47 and ends with 0.
TEST_F(Console, ABackupThatWroteNothingWarns) {
  zt::ChildResult r = zt::RunInPty(
      tree.Run({"-vol", tree.Mount(), "-trees", tree.File("none"), "-output", tree.File("out")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "76", "47", "14"})) << r.out;
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.Types(), (Words{"start", "end"}));
}

// A user who backs up files she does not own cannot set their access times
// back: the first file is named (81/80), the others are told once with their
// number at the end (81/194), not one warning per file; the catalogue pass,
// whose reports are not shown, does not take the first one away.
TEST_F(Console, ResetsRefusedToAUserAreNamedOnceAndCounted) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(chmod(tree.File("").c_str(), 0777), 0);
  ASSERT_EQ(chmod(tree.Tree().c_str(), 0755), 0);
  for (int i = 0; i < 5; i++) zt::WriteFile(tree.Tree() + "/f" + std::to_string(i), "data");
  zt::ProgramRun run = tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out")});
  run.args.insert(run.args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  zt::ChildResult r = zt::RunInPty(run);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The tree's folder and its five files, in the walk's order.
  EXPECT_EQ(zt::CountOf(r.out, "80:"), 1) << r.out;
  EXPECT_EQ(zt::CountOf(r.out, "194:5|"), 1) << r.out;
}

// The fixture tree to a file: every object as it is on the disk, the long
// path and the deep directory reported, exit 0.
TEST_F(Console, TheFixtureTreeToAFile) {
  FixtureTree f = MakeFixture(tree.Tree());
  zt::ChildResult r =
      zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  CheckLimits(f, r.out);
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  CheckFixture(f, s);
}

TEST_F(Console, TheDescriptionListsNineteenTreesNotTwenty) {
  for (int count : {19, 20}) {
    SCOPED_TRACE(count);
    AgentTree t;
    tma::MediaAgent ma(t.File(""), {}, t.File("stream"));
    Words words = {"-vol", t.Mount(), "-ma", "localhost", std::to_string(ma.port()), "-trees", t.Tree()};
    for (int i = 1; i < count; i++) words.push_back("/no/such/tree" + std::to_string(i));
    zt::ChildResult r = zt::RunInPty(t.Run(words));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    zt::StreamFile s = zt::ReadStream(t.File("stream"));
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_FALSE(s.records.empty());
    EXPECT_EQ(zt::CountOf(s.records[0].boDesc, "\n"), count == 19 ? 20 : 1) << s.records[0].boDesc;
  }
}

// Nineteen trees of 100,000 bytes from a file: nothing overflows, and the
// start record refuses a description of that size.
TEST_F(Console, ADescriptionTooLongForTheStartRecordEndsWith4) {
  std::string words;
  for (int i = 0; i < 19; i++) words += "/" + std::string(99999, static_cast<char>('a' + i)) + "\n";
  zt::WriteFile(tree.File("trees"), words);
  tma::MediaAgent ma(tree.File(""), {}, tree.File("stream"));
  zt::ChildResult r = zt::RunInPty(tree.Run(
      {"-vol", tree.Mount(), "-ma", "localhost", std::to_string(ma.port()), "-trees", "<" + tree.File("trees")}));
  EXPECT_EQ(r.exitCode, 4) << r.out.substr(0, 2000);
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "34", "15"}));
}

// A resumed session on the command line: what sorts before the point and
// was not modified after its time is not written again.  A mark too long
// for the walk ends the agent with 3.
TEST_F(Console, AResumePointOnTheCommandLine) {
  MakeResumeTree(tree.Tree());
  const std::string t = tree.Tree();
  zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", t, "-output", tree.File("out"),
                                             "-resume_point", "2000", t + "/b/x"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ObjectNames(tree.File("out")), (Words{t, t + "/b", t + "/b/x", t + "/b/y", t + "/c"}));

  // Two points that both skip a: the last in the list (by time) decides and
  // is named in the trace, once per pass.
  r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", t, "-output", tree.File("out1"), "-resume_point",
                             "2000", t + "/b/x", "-resume_point", "1500", t + "/c", "-debug", "170-170", "rs"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ObjectNames(tree.File("out1")), (Words{t, t + "/b", t + "/c"}));
  std::string traces = tree.Traces();
  EXPECT_EQ(zt::CountOf(traces, "Resume point: 2000 " + t + "/b/x\nSession resume is skipping object '" + t + "/a'"),
            2)
      << traces;
  EXPECT_EQ(zt::CountOf(traces, "Resume point: 1500 " + t + "/c\nSession resume is skipping object '" + t + "/a'"),
            0);

  std::string tooLong = t + "/" + std::string(32767 - t.size() - 1, 'm');
  r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", t, "-output", tree.File("out2"), "-resume_point",
                             "2000", tooLong}));
  EXPECT_EQ(r.exitCode, 3) << r.out.substr(0, 2000);
}

// Trees are walked in their sorted order: "/p/q" before "/p-q"; a tree and
// a tree below it keep the order given.
TEST_F(Console, TreesAreWalkedInTheirSortedOrder) {
  const std::string t = tree.Tree();
  for (const char* d : {"/p", "/p/q", "/p-q"}) mkdir((t + d).c_str(), 0755);
  zt::ChildResult r = zt::RunInPty(
      tree.Run({"-vol", tree.Mount(), "-trees", t + "/p-q", t + "/p/q", "-output", tree.File("out")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ObjectNames(tree.File("out")), (Words{t + "/p/q", t + "/p-q"}));
  r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", t + "/p/q", t + "/p", "-output", tree.File("out2")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ObjectNames(tree.File("out2")), (Words{t + "/p/q", t + "/p", t + "/p/q"}));
}

struct VolumeCase {
  const char* name;
  Words env;
  int checks;
  const char* sleeps;
};

// The volume check is repeated as configured; then 81/52 and exit 1.
TEST_F(Console, TheVolumeCheckIsRepeated) {
  const VolumeCase cases[] = {
      {"once by default", {}, 1, ""},
      {"two retries without a pause", {"ZR4CHKMOUNTRETRY=2", "ZR4CHKMOUNTSLEEP=0"}, 3, ""},
      {"two retries with pauses", {"ZR4CHKMOUNTRETRY=2", "ZR4CHKMOUNTSLEEP=1"}, 3, "1000\n1000\n"},
      {"a negative pause is 20 seconds", {"ZR4CHKMOUNTRETRY=1", "ZR4CHKMOUNTSLEEP=-1"}, 2, "20000\n"},
      {"an unreadable count is none", {"ZR4CHKMOUNTRETRY=x", "ZR4CHKMOUNTSLEEP=0"}, 1, ""},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    zt::ChildResult r = zt::RunInPty(t.Run({"-vol", t.Tree(), "-debug", "1-99", "vc"}, c.env));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "52", "15"})) << r.out;
    EXPECT_EQ(zt::CountOf(t.Traces(), " is not a mount point of "), c.checks);
    EXPECT_EQ(t.Sleeps(), c.sleeps);
  }
}

struct ExitCase {
  const char* name;
  Words words;
  Words env;
  int pre, post, code;
  Words reports;
  const char* preSaw;   // NULL: the pre-execution script did not run
  const char* postSaw;  // the same for the post-execution script
};

TEST_F(Console, ExitCodesWithScripts) {
  const std::vector<ExitCase> cases = {
      {"scripts succeed", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"}, {}, 0, 0, 0,
       {"13", "2026", "2027", "98", "2026", "2027", "14"}, "BDACC=", "BDACC=0"},
      {"the post-execution script fails", {"-post_exec", "post.sh"}, {}, 0, 2, 2, {"13", "98", "2026", "18", "15"},
       nullptr, "BDACC=0"},
      {"the pre-execution script fails", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"}, {}, 5, 0, 5,
       {"13", "2026", "17", "50", "15"}, "BDACC=", nullptr},
      {"the pre-execution script fails, post forced", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"},
       {"ZR4FORCEPOSTEXEC=1"}, 5, 2, 7, {"13", "2026", "17", "2026", "18", "15"}, "BDACC=", "BDACC=5"},
      {"-no_exec", {"-pre_exec", "pre.sh", "-post_exec", "post.sh", "-no_exec"}, {}, 5, 5, 0, {"13", "98", "14"},
       nullptr, nullptr},
      // A script without an exit code of its own: its end in words, and 4
      // (never 1000 + the signal or -1 cut to a byte).
      {"the pre-execution script is killed", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"}, {}, -9, 0, 4,
       {"13", "2026", "199", "50", "15"}, "BDACC=", nullptr},
      {"the pre-execution script is missing", {"-pre_exec", "none.sh", "-post_exec", "post.sh"}, {}, 0, 0, 4,
       {"13", "2026", "3005", "200", "50", "15"}, nullptr, nullptr},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    t.Script("pre.sh", c.pre);
    t.Script("post.sh", c.post);
    tma::MediaAgent ma(t.File(""), {});
    Words words = {"-vol", t.Mount(), "-trees", t.Tree(), "-ma", "localhost", std::to_string(ma.port())};
    words.insert(words.end(), c.words.begin(), c.words.end());
    zt::ChildResult r = zt::RunInPty(t.Run(words, c.env));
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), c.reports) << r.out;
    EXPECT_EQ(t.Seen("pre.sh"), c.preSaw != nullptr ? std::string(c.preSaw) + "\n" : "");
    EXPECT_EQ(t.Seen("post.sh"), c.postSaw != nullptr ? std::string(c.postSaw) + "\n" : "");
  }
}

// Preview counts, writes no start record, pauses, and ends with 4 when it
// counted nothing (a tree that cannot be stat-ed), else with 0; with -log
// it lists what it counted.  An output file it is given (last night's
// backup, say) keeps its bytes: a preview makes and empties nothing.
TEST_F(Console, APreviewCountsAndWritesNoStream) {
  {
    tma::MediaAgent ma(tree.File(""), {}, tree.File("stream"));
    zt::ChildResult r = zt::RunInPty(tree.Run(
        {"-vol", tree.Mount(), "-trees", tree.File("none"), "-preview", "-ma", "localhost", std::to_string(ma.port())}));
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "76", "102", "46", "15"})) << r.out;
    EXPECT_NE(r.out.find("102:0|0|0|0|0|0|0|0|0|0|  0.00|KB"), std::string::npos) << r.out;
    EXPECT_EQ(tree.Sleeps(), "5000\n");
    EXPECT_EQ(ma.WaitExit(), 0);
    zt::StreamFile s = zt::ReadStream(tree.File("stream"));
    EXPECT_TRUE(s.ok) << s.error;
    EXPECT_TRUE(s.records.empty());
  }
  AgentTree t;
  zt::WriteFile(t.Tree() + "/f", std::string(5000, 'x'));
  zt::WriteFile(t.File("out"), "last night's backup");
  zt::ChildResult r =
      zt::RunInPty(t.Run({"-vol", t.Mount(), "-trees", t.Tree(), "-preview", "-log", "-output", t.File("out")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "51", "51", "102", "14"})) << r.out;
  EXPECT_NE(r.out.find("51:d|2|" + t.Tree() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("51:f|1|" + t.Tree() + "/f\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("102:1|1|0|0|0|0|0|0|0|2|"), std::string::npos) << r.out;
  EXPECT_EQ(zt::ReadFile(t.File("out")), "last night's backup");
  r = zt::RunInPty(t.Run({"-vol", t.Mount(), "-trees", t.Tree(), "-preview", "-output", t.File("new")}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(access(t.File("new").c_str(), F_OK), 0) << "a preview made its output";
}

// At a console a short -mirror is an option without its values: the run
// ends with 4 before any work (under a session manager it stops the parse,
// Ipc.AShortMirrorBeforeTheVolumeEndsCleanly).
TEST_F(Console, AShortMirrorEndsTheRunBeforeAnyWork) {
  zt::ChildResult r = zt::RunInPty(tree.Run({"-mirror", "a", "b", "-vol", tree.Tree()}));
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"1034", "190"})) << r.out;
  EXPECT_NE(r.out.find("1034:-mirror\n"), std::string::npos) << r.out;
}

struct LibraryCase {
  const char* name;
  Words words;
  Words env;
  int code;
  Words reports;
};

// The data-stream libraries start after the pre-execution script: each
// feature is announced; encryption needs a key from the session manager,
// which a console run has not, so a preview (which asks for its key at
// once) ends with 4.  The trees hold only their (empty) root directory,
// which needs no key.
TEST_F(Console, TheDataStreamLibrariesStart) {
  const std::vector<LibraryCase> cases = {
      {"compression", {"-compress"}, {}, 0, {"13", "1250", "98", "14"}},
      {"encoding", {"-encode"}, {}, 0, {"13", "1200", "98", "14"}},
      {"both", {"-encode", "-compress"}, {}, 0, {"13", "1200", "1250", "98", "14"}},
      {"encryption without FIPS mode", {"-encode", "aes256"}, {"ZR4_NO_FIPS_MODE=1"}, 0, {"13", "98", "14"}},
      {"encryption in a preview", {"-encode", "aes256", "-preview"}, {"ZR4_NO_FIPS_MODE=1"}, 4, {"13", "1352", "15"}},
  };
  for (const LibraryCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    tma::MediaAgent ma(t.File(""), {}, t.File("stream"));
    Words words = {"-vol", t.Mount(), "-trees", t.Tree(), "-ma", "localhost", std::to_string(ma.port())};
    words.insert(words.end(), c.words.begin(), c.words.end());
    zt::ChildResult r = zt::RunInPty(t.Run(words, c.env));
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), c.reports) << r.out;
  }
}

TEST_F(Console, WithoutACatalogueReportsTravelAsCodes) {
  unlink((tree.File("opt/zelt/lib/nls/C/zelt.cat")).c_str());
  zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", tree.Tree()}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("\tCannot open message catalog => switching to codes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("message #52 in set 81"), std::string::npos) << r.out;
}

// ---- IPC mode ----------------------------------------------------------------

// The agent under smpeer: its messages in order as short words ("ID", "S" a
// status, "R<number>" a report, "STOP", "ABORT <code>", or the id), whether
// the session manager sent its own stop (smpeer notices the media agent's
// log line and the agent's messages in no fixed order), and its exit code.
struct SessionLog {
  Words words;
  bool stopped = false;
  std::vector<sm::Message> messages;
  int exitCode = -2;
  std::string Joined() const {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
  }
};

std::string Rendered(const sm::Message& m) {
  if (m.fields.empty()) return "";
  std::string body = "15";
  body += '\0';
  body += ' ';
  body += m.fields[0];
  body += '\0';
  body += '\0';
  return zt::RenderPacked(body);
}

// Reads smpeer's events until the agent's exit.
SessionLog Follow(sm::SmPeer* peer, int ms = zt::kWaitMs) {
  SessionLog log;
  for (Words e = peer->Next(ms); !e.empty(); e = peer->Next(ms)) {
    if (e[0] == "stopped") log.stopped = true;
    if (e[0] == "exit" && e.size() >= 3) {
      log.exitCode = atoi(e[2].c_str());
      break;
    }
    if (e[0] != "message" || e.size() < 3) continue;
    sm::Message m;
    m.id = atoi(e[2].c_str());
    m.fields.assign(e.begin() + 3, e.end());
    log.messages.push_back(m);
    switch (m.id) {
      case MSG_ID:
        log.words.push_back("ID");
        break;
      case MSG_BDASTATUS:
        log.words.push_back("S");
        break;
      case MSG_MSGFMT: {
        std::string text = Rendered(m);
        log.words.push_back("R" + text.substr(0, text.find(':')));
        break;
      }
      case MSG_STOP:
        log.words.push_back("STOP");
        break;
      case MSG_ABORT:
        log.words.push_back("ABORT " + (m.fields.empty() ? std::string("-") : m.fields[0]));
        break;
      default:
        log.words.push_back(std::to_string(m.id));
    }
  }
  return log;
}

class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::UseTestCatalogue(nls.path(), bt::Catalogue());
    NlsOpenCatalog();
  }
  void TearDown() override { NlsCloseAll(); }

  // smpeer running the agent with `words`; the session manager stops the
  // agent once the media agent's log shows the agent's MSG_STOP.
  std::unique_ptr<sm::SmPeer> Start(const AgentTree& t, const tma::MediaAgent& ma, const Words& words,
                                    const Words& env = {}) {
    Words args = {"-stop-after", t.File("testma.log"), "-stop-prefix", "MSG 6", "--"};
    Words agent = t.Args(words);
    args.insert(args.end(), agent.begin(), agent.end());
    (void)ma;
    return std::make_unique<sm::SmPeer>(args, t.Env(env));
  }
  zt::TempDir nls;
  AgentTree tree;
};

TEST_F(Ipc, AnEmptyTreeToTheMediaAgent) {
  tma::MediaAgent ma(tree.File(""), {}, tree.File("stream"));
  auto peer = Start(tree, ma,
                    {"-vol", tree.Mount(), "-trees", tree.Tree(), "-ma", "localhost", std::to_string(ma.port())});
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 0);
  EXPECT_EQ(log.Joined(), "ID, R13, R98, S, S, S, S, R14, S, STOP");
  EXPECT_TRUE(log.stopped);
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages[0].fields, (Words{"FSBK", Product()}));
  // The last status: one warning (this host's ACLs are not backed up), no
  // error, one object counted and written.
  const sm::Message& last = log.messages[log.messages.size() - 2];
  ASSERT_EQ(last.fields.size(), 8u);
  EXPECT_EQ(Words(last.fields.begin() + 1, last.fields.end()), (Words{"0", "1", "0", "1", "1", "4 0", "4 0"}));
  zt::StreamFile s = zt::ReadStream(tree.File("stream"));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.Types(), (Words{"start", "attr", "objend", "end"}));
}

// The same to a file under the session manager, which sends its MSG_STOP
// when the relay child has closed the output file.
TEST_F(Ipc, AnEmptyTreeToAFile) {
  Words args = {"-stop-after", tree.File("out"), "--"};
  Words agent = tree.Args({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out")});
  args.insert(args.end(), agent.begin(), agent.end());
  sm::SmPeer peer(args, tree.Env());
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 0);
  EXPECT_EQ(log.Joined(), "ID, R13, R98, S, S, S, S, R14, S, STOP");
  EXPECT_TRUE(log.stopped);
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.Types(), (Words{"start", "attr", "objend", "end"}));
}

// A session manager may pass words of a newer version: under one, a word
// the agent does not know is a warning and the backup runs.
TEST_F(Ipc, AnUnknownWordIsAWarningUnderTheSessionManager) {
  Words args = {"-stop-after", tree.File("out"), "--"};
  Words agent = tree.Args({"-vol", tree.Mount(), "-trees", tree.Tree(), "-newer_option", "-output", tree.File("out")});
  args.insert(args.end(), agent.begin(), agent.end());
  sm::SmPeer peer(args, tree.Env());
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 0);
  EXPECT_EQ(log.Joined(), "ID, R1, R13, R98, S, S, S, S, R14, S, STOP");
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
}

// Under a session manager an option without its value keeps its rule: a
// second -output followed by another option is dropped (the stream goes to
// the first one's file, -profile counts), and a time that is no number is
// read as 0, so "-since yesterday" backs up the file the times would leave
// out.  Nothing is refused.
TEST_F(Ipc, AnOptionWithoutItsValueKeepsItsRuleUnderTheSessionManager) {
  zt::WriteFile(tree.Tree() + "/old", "old file\n");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tree.Tree() + "/old").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  Words args = {"-stop-after", tree.File("out"), "--"};
  Words agent = tree.Args({"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out"), "-since",
                           "yesterday", "-output", "-profile"});
  args.insert(args.end(), agent.begin(), agent.end());
  sm::SmPeer peer(args, tree.Env());
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 0) << log.Joined();
  std::string joined = log.Joined();
  EXPECT_NE(joined.find("R102"), std::string::npos) << joined;
  for (const char* refused : {"R1032", "R1034", "R190", "R1,"}) EXPECT_EQ(joined.find(refused), std::string::npos) << joined;
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.Types(), (Words{"start", "attr", "data", "objend", "attr", "data", "objend", "end"}));
  EXPECT_EQ(s.records[4].name, tree.Tree() + "/old");
}

// A short -mirror under a session manager stops the parse before -vol: the
// volume of the pre-parse is used and the run ends cleanly (that it is the
// record's own copy is pinned by OptParse.TheVolumeOfThePreParseIsFreedCleanly:
// the program's arguments are heap copies of the start-up, so here a wrong
// free would pass unseen).
TEST_F(Ipc, AShortMirrorBeforeTheVolumeEndsCleanly) {
  sm::SmPeer peer({"--", FSBK_PATH, "-mirror", "a", "b", "-vol", tree.Tree()}, tree.Env());
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 1) << log.Joined();
  EXPECT_EQ(log.Joined(), "ID, R1032, R13, S, R52, R15, S, ABORT 1");
}

// The fixture tree to the test media agent, directly and through the relay
// child (ZR4BDANET=1); the reports travel to the session manager.
TEST_F(Ipc, TheFixtureTreeToTheMediaAgent) {
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay" : "direct");
    AgentTree t;
    FixtureTree f = MakeFixture(t.Tree());
    tma::MediaAgent ma(t.File(""), relay ? Words{"--remote"} : Words{}, t.File("stream"));
    auto peer = Start(t, ma, {"-vol", t.Mount(), "-trees", t.Tree(), "-ma", "localhost", std::to_string(ma.port())},
                      {relay ? "ZR4BDANET=1" : "ZR4BDANET=0"});
    SessionLog log = Follow(peer.get());
    EXPECT_EQ(log.exitCode, 0);
    EXPECT_TRUE(log.stopped);
    for (const char* report : {"R95", "R74", "R96"})
      EXPECT_EQ(std::count(log.words.begin(), log.words.end(), report), 1) << report << ": " << log.Joined();
    zt::StreamFile s = zt::ReadStream(t.File("stream"));
    ASSERT_TRUE(s.ok) << s.error;
    CheckFixture(f, s);
  }
}

TEST_F(Ipc, AFailingPreExecutionScriptAborts) {
  tree.Script("pre.sh", 5);
  tree.Script("post.sh", 0);
  tma::MediaAgent ma(tree.File(""), {});
  auto peer = Start(tree, ma, {"-vol", tree.Mount(), "-pre_exec", "pre.sh", "-post_exec", "post.sh"},
                    {"ZR4FSBKSLEEPBEFORECLOSE=3"});
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 5);
  EXPECT_EQ(log.Joined(), "ID, R13, R2026, S, R17, R50, R15, S, ABORT 5");
  EXPECT_EQ(tree.Seen("post.sh"), "");
  EXPECT_EQ(tree.Sleeps(), "3000\n");
}

TEST_F(Ipc, TheOptionsOfTheSessionManagerAndItsBegin) {
  tma::MediaAgent ma(tree.File(""), {}, tree.File("stream"));
  auto peer = Start(tree, ma, {"-vol", tree.Mount(), "-msg_begin", "-ma", "localhost", std::to_string(ma.port())});
  sm::Message id = peer->ExpectMessage();
  ASSERT_EQ(id.id, MSG_ID);
  // An offer of smpeer: its answer is taken without a further answer.
  peer->Offer(id.handle, {"10"});
  EXPECT_EQ(peer->ExpectMessage().Text(), "267 23 100 900 114 FSBK 1");
  EXPECT_EQ(peer->Expect("offered"), (Words{"offered", std::to_string(id.handle), "open"}));
  // -name counts only on the command line: its value here is consumed.
  peer->Send(id.handle, MSG_OPTIONS_ADD, {"-name", "fromsm", "-trees", "/x"});
  peer->Send(id.handle, MSG_BEGIN);
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 0);
  EXPECT_EQ(log.Joined(), "R13, R98, S, S, S, S, R76, S, R47, R14, S, STOP");  // 76: no /x here
  EXPECT_TRUE(log.stopped);
  zt::StreamFile s = zt::ReadStream(tree.File("stream"));
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.Types(), (Words{"start", "end"}));
  EXPECT_EQ(s.records[0].boDesc, "-trees\n\t\"/x\"\n");
  EXPECT_EQ(s.records[0].boName.find("fromsm"), std::string::npos) << s.records[0].boName;
}

struct WaitEnd {
  const char* name;
  int id;             // sent instead of MSG_BEGIN; -1: the connection is dropped
  const char* words;  // what the agent sends then
};

// Every other ending of the wait leaves with status 0.
TEST_F(Ipc, TheWaitForBeginEndsWithStatus0) {
  const WaitEnd cases[] = {
      {"abort", MSG_ABORT, "R16001, STOP"},
      {"stop", MSG_STOP, "R16002, STOP"},
      {"unknown message", 999, "S, R16004, ABORT 3"},
      {"closed connection", -1, ""},
  };
  for (const WaitEnd& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    tma::MediaAgent ma(t.File(""), {});
    auto peer = Start(t, ma, {"-vol", t.Mount(), "-msg_begin"});
    sm::Message id = peer->ExpectMessage();
    ASSERT_EQ(id.id, MSG_ID);
    if (c.id >= 0)
      peer->Send(id.handle, c.id);
    else
      peer->Drop(id.handle);
    SessionLog log = Follow(peer.get());
    EXPECT_EQ(log.exitCode, 0);
    EXPECT_EQ(log.Joined(), c.words);
    EXPECT_EQ(t.Sleeps(), "");
    if (c.id < 0) {
      EXPECT_NE(zt::ReadFile(t.File("var/opt/zelt/log/debug.log"))
                    .find("[AgentIdentificationLoop] IPC error while waiting on MSG_BEGIN."),
                std::string::npos);
    }
  }
}

// The session manager hands the connection over for reconnect (its GUID,
// its own port as the target), reads the agent's first messages of a
// backup with a line per object (-log) and closes the connection in order
// with the lines after them unread, while the agent goes on writing them:
// the agent meets a reset, in a write or in its wait, whichever comes
// first.  The session manager no longer knows the connection and refuses
// the agent's one reconnect attempt as such: the agent ends at once with
// the code of a session that closed (4), instead of trying again until its
// reconnect time (30 s here) is up.
TEST_F(Ipc, TheSessionManagerClosingWhileTheAgentWritesEndsItAtOnce) {
  const std::string pad(150, 'f');
  for (int i = 0; i < 3000; i++) zt::WriteFile(tree.Tree() + "/" + std::to_string(i) + pad, "");
  tma::MediaAgent ma(tree.File(""), {});
  Words args = {"-tcp", "-reconnect", "--"};
  Words agent = tree.Args({"-vol", tree.Mount(), "-trees", tree.Tree(), "-log", "-ma", "localhost",
                           std::to_string(ma.port())});
  args.insert(args.end(), agent.begin(), agent.end());
  sm::SmPeer peer(args, tree.Env({"ZR4RECONNECT_RETRY=30"}));
  sm::Message id = peer.ExpectMessage();
  ASSERT_EQ(id.id, MSG_ID);
  peer.Hold(id.handle, 10);
  for (int i = 0; i < 10; i++) ASSERT_NE(peer.ExpectMessage().id, -1);
  peer.Close(id.handle);
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 4);
  EXPECT_EQ(std::count(peer.Log().begin(), peer.Log().end(), "refused"), 1) << testing::PrintToString(peer.Log());
  EXPECT_EQ(tree.Sleeps(), "");  // no pause between reconnect attempts
}

// The session manager aborts while the agent waits for the media agent to
// free a buffer: the record being written cannot be (81/33) and the agent
// ends with 4.
TEST_F(Ipc, AnAbortOfTheSessionManagerMidRun) {
  tma::MediaAgent ma(tree.File(""), {"--silent-at", "1", "--log-data"});
  zt::WriteFile(tree.Tree() + "/f", std::string(1 << 20, 'x'));
  Words args = {"--"};
  Words agent = tree.Args({"-vol", tree.Mount(), "-trees", tree.Tree(), "-ma", "localhost", std::to_string(ma.port())});
  args.insert(args.end(), agent.begin(), agent.end());
  sm::SmPeer peer(args, tree.Env());
  sm::Message id = peer.ExpectMessage();
  ASSERT_EQ(id.id, MSG_ID);
  ASSERT_FALSE(ma.WaitFor("MSG 24").empty());
  peer.Send(id.handle, MSG_ABORT);
  SessionLog log = Follow(&peer);
  EXPECT_EQ(log.exitCode, 4);
  ASSERT_FALSE(log.words.empty());
  EXPECT_EQ(log.words.back(), "ABORT 4") << log.Joined();
  EXPECT_NE(log.Joined().find("R33"), std::string::npos) << log.Joined();
}

// Resume points given by the session manager (MSG_OPTIONS_ADD) skip what
// the same points on the command line skip.
TEST_F(Ipc, AResumePointFromTheSessionManager) {
  MakeResumeTree(tree.Tree());
  const std::string t = tree.Tree();
  zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", tree.Mount(), "-trees", t, "-output", tree.File("cli"),
                                             "-resume_point", "2000", t + "/b/x", "-resume_point", "2000", t + "/0"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  Words fromLine = ObjectNames(tree.File("cli"));
  EXPECT_EQ(fromLine, (Words{t, t + "/b", t + "/b/x", t + "/b/y", t + "/c"}));

  tma::MediaAgent ma(tree.File(""), {}, tree.File("stream"));
  auto peer = Start(tree, ma, {"-vol", tree.Mount(), "-msg_begin", "-ma", "localhost", std::to_string(ma.port())});
  sm::Message id = peer->ExpectMessage();
  ASSERT_EQ(id.id, MSG_ID);
  peer->Send(id.handle, MSG_OPTIONS_ADD,
             {"-trees", t, "-resume_point", "2000", t + "/b/x", "-resume_point", "2000", t + "/0"});
  peer->Send(id.handle, MSG_BEGIN);
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 0);
  EXPECT_TRUE(log.stopped);
  EXPECT_EQ(ObjectNames(tree.File("stream")), fromLine);
}

// ---- Compressed, encoded and encrypted data ------------------------------------------

std::string Decode(std::string s) {
  EXPECT_EQ(DeDecode(s.data(), s.size()), 1);
  return s;
}

// A small tree of files around the 1024-byte limit, one larger than a
// record after compression, and a link.
struct DataTree {
  std::map<std::string, std::string> files;  // path -> contents
  std::string link;
};
DataTree MakeDataTree(const std::string& root) {
  DataTree t;
  t.files[root + "/exact1024"] = Noise(1024, 1);
  t.files[root + "/just1025"] = Noise(1025, 2);
  t.files[root + "/big"] = Noise((3u << 20) / 2, 3);
  t.files[root + "/text"] = std::string(200000, 'a') + "end";
  t.files[root + "/empty"] = "";
  for (const auto& [path, data] : t.files) zt::WriteFile(path, data);
  t.link = root + "/ln";
  EXPECT_EQ(symlink("just1025", t.link.c_str()), 0);
  return t;
}

// Every record of the stream carries the next number.
void CheckNumbering(const zt::StreamFile& s) {
  for (size_t i = 0; i < s.records.size(); i++) ASSERT_EQ(s.records[i].header.seqNo, i);
}

struct TransformCase {
  const char* name;
  Words words;
  Words reports;
  bool compress, encode;
};

// -compress and -encode to an -output file: files of at most 1024 bytes
// travel at their offsets, larger ones compressed (in numbered records, the
// compression type at 48), every file record carries the encoding at 52;
// everything comes back with the libraries; the link target is in clear.
TEST_F(Console, CompressedAndEncodedDataComesBack) {
  const TransformCase cases[] = {
      {"-compress", {"-compress"}, {"13", "1250", "98", "14"}, true, false},
      {"-encode", {"-encode"}, {"13", "1200", "98", "14"}, false, true},
      {"both", {"-compress", "-encode"}, {"13", "1200", "1250", "98", "14"}, true, true},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    DataTree d = MakeDataTree(t.Tree());
    Words words = {"-vol", t.Mount(), "-trees", t.Tree(), "-output", t.File("out")};
    words.insert(words.end(), c.words.begin(), c.words.end());
    zt::ChildResult r = zt::RunInPty(t.Run(words));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), c.reports) << r.out;
    zt::StreamFile s = zt::ReadStream(t.File("out"));
    ASSERT_TRUE(s.ok) << s.error;
    CheckNumbering(s);
    zt::Manifest m = zt::ManifestOf(s);
    ASSERT_TRUE(m.ok) << m.error;
    for (const auto& [path, data] : d.files) {
      SCOPED_TRACE(path);
      const zt::ManifestObject* o = m.Find(path);
      ASSERT_NE(o, nullptr);
      if (data.empty()) {
        EXPECT_EQ(o->dataRecords + o->compressedRecords, 0);
        continue;
      }
      bool compressed = c.compress && data.size() > 1024;
      EXPECT_EQ(o->compressWord, compressed ? static_cast<uint32_t>(PAKK_HANDSHAKE) : 0u);
      EXPECT_EQ(o->encodeWord, c.encode ? static_cast<uint32_t>(ENCO_HANDSHAKE) : 0u);
      std::string got = compressed ? o->compressed : o->Data();
      if (c.encode) {
        EXPECT_NE(got, data);
        got = Decode(got);
      }
      if (compressed) {
        EXPECT_EQ(o->dataRecords, 0);
        got = Inflate(got);
      }
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      if (compressed && path == t.Tree() + "/big") {
        EXPECT_GE(o->compressedRecords, 2);
      }
      if (compressed && path == t.Tree() + "/text") {
        EXPECT_LT(o->compressed.size(), data.size() / 10);
      }
    }
    const zt::ManifestObject* l = m.Find(d.link);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->linkTarget, std::string("just1025", 9));
    EXPECT_EQ(l->encodeWord, 0u);
  }
}


// -encode aes256 under the session manager, whose key store holds the key
// of the object's host: an encryption record behind the attribute record of
// every file and device, the data records with encoding 3 decrypt back with
// that key, the link target stays in clear; the cipher is named once.
TEST_F(Ipc, EncryptedDataDecryptsWithTheKeyStoresKey) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "-compress" : "plain");
    AgentTree t;
    DataTree d = MakeDataTree(t.Tree());
    std::string device = t.Tree() + "/chr";
    bool devices = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    char objName[OBJNAME_MAX + 1];
    StrToObjectName(2, "client.test", t.Mount().c_str(), "label", objName);
    Words args = {"-stop-after", t.File("out"), "--"};
    Words words = {"-vol", t.Mount(), "-trees", t.Tree(), "-output", t.File("out"), "-encode", "aes256",
                   "-objname", objName};
    if (compress) words.push_back("-compress");
    Words agent = t.Args(words);
    args.insert(args.end(), agent.begin(), agent.end());
    sm::SmPeer peer(args, t.Env({"ZR4_NO_FIPS_MODE=1"}));
    peer.AddKey("client.test", kKeyId, kStoreId, kKeyHex);
    SessionLog log = Follow(&peer, 60000);
    EXPECT_EQ(log.exitCode, 0) << log.Joined();
    EXPECT_EQ(zt::CountOf(log.Joined(), "R1354"), 1) << log.Joined();
    zt::StreamFile s = zt::ReadStream(t.File("out"));
    ASSERT_TRUE(s.ok) << s.error;
    CheckNumbering(s);
    // The encryption record of each object, right behind its attribute record.
    std::map<std::string, const zt::StreamRecord*> keys;
    for (size_t i = 1; i < s.records.size(); i++) {
      if (s.records[i].header.type != DA_REC_ENCRYPT) continue;
      ASSERT_EQ(s.records[i - 1].header.type, static_cast<uint32_t>(DA_REC_OBJ_ATTR));
      keys[s.records[i - 1].name] = &s.records[i];
    }
    size_t expected = d.files.size() + (devices ? 1 : 0);
    EXPECT_EQ(keys.size(), expected);
    if (devices) {
      EXPECT_EQ(keys.count(device), 1u);
    }
    zt::Manifest m = zt::ManifestOf(s);
    ASSERT_TRUE(m.ok) << m.error;
    for (const auto& [path, data] : d.files) {
      SCOPED_TRACE(path);
      const zt::ManifestObject* o = m.Find(path);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->encryptRecords, 1);
      ASSERT_EQ(keys.count(path), 1u);
      if (data.empty()) continue;
      EXPECT_EQ(o->encodeWord, 3u);
      bool compressed = compress && data.size() > 1024;
      std::string got = compressed ? o->compressed : o->Data();
      EXPECT_FALSE(got == data);
      got = Decrypt(keys[path]->raw, got);
      if (compressed) got = Inflate(got);
      EXPECT_TRUE(got == data);
    }
    const zt::ManifestObject* l = m.Find(d.link);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->encryptRecords, 0);
    EXPECT_EQ(l->linkTarget, std::string("just1025", 9));
    // No key in the stream.
    std::string all = zt::ReadFile(t.File("out"));
    EXPECT_EQ(all.find(FromHex(kKeyHex)), std::string::npos);
  }
}

// Without a session manager no key comes: the first file ends the run with
// 4 behind its attribute record, before any of its data.
TEST_F(Console, EncryptionWithoutASessionManagerEndsBeforeAnyData) {
  zt::WriteFile(tree.Tree() + "/secret", "secret data");
  zt::ChildResult r = zt::RunInPty(tree.Run(
      {"-vol", tree.Mount(), "-trees", tree.Tree(), "-output", tree.File("out"), "-encode", "aes256"},
      {"ZR4_NO_FIPS_MODE=1"}));
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "1352", "15"})) << r.out;
  std::string all = zt::ReadFile(tree.File("out"));
  EXPECT_EQ(all.find("secret data"), std::string::npos);
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  zt::Manifest m = zt::ManifestOf(s);
  ASSERT_TRUE(m.ok) << m.error;
  const zt::ManifestObject* o = m.Find(tree.Tree() + "/secret");
  if (o != nullptr) {
    EXPECT_EQ(o->dataRecords + o->compressedRecords + o->encryptRecords, 0);
  }
}

// ---- ACLs and attributes end to end -----------------------------------------------------


// The host's ACL library, for making ACLs and reading their external form.
// The library's own external form holds its entry objects with their
// padding, which it leaves uninitialised (the agent clears those bytes in
// its records): an ACL on the disk and one in the stream compare by their
// entries (Entries).
struct AclLib {
  void* handle = dlopen("/lib/x86_64-linux-gnu/libacl.so.1", RTLD_NOW);
  void* (*fromText)(const char*) = handle ? reinterpret_cast<void* (*)(const char*)>(dlsym(handle, "acl_from_text")) : nullptr;
  int (*setFile)(const char*, unsigned, void*) =
      handle ? reinterpret_cast<int (*)(const char*, unsigned, void*)>(dlsym(handle, "acl_set_file")) : nullptr;
  void* (*getFile)(const char*, unsigned) =
      handle ? reinterpret_cast<void* (*)(const char*, unsigned)>(dlsym(handle, "acl_get_file")) : nullptr;
  ssize_t (*size)(void*) = handle ? reinterpret_cast<ssize_t (*)(void*)>(dlsym(handle, "acl_size")) : nullptr;
  ssize_t (*copyExt)(void*, void*, ssize_t) =
      handle ? reinterpret_cast<ssize_t (*)(void*, void*, ssize_t)>(dlsym(handle, "acl_copy_ext")) : nullptr;
  int (*release)(void*) = handle ? reinterpret_cast<int (*)(void*)>(dlsym(handle, "acl_free")) : nullptr;
  void* (*copyInt)(const void*) =
      handle ? reinterpret_cast<void* (*)(const void*)>(dlsym(handle, "acl_copy_int")) : nullptr;
  char* (*toText)(void*, ssize_t*) =
      handle ? reinterpret_cast<char* (*)(void*, ssize_t*)>(dlsym(handle, "acl_to_text")) : nullptr;
  ~AclLib() {
    if (handle != nullptr) dlclose(handle);
  }
  bool ok() const { return fromText && setFile && getFile && size && copyExt && release && copyInt && toText; }
  bool Set(const std::string& path, unsigned type, const char* text) {
    void* acl = fromText(text);
    if (acl == nullptr) return false;
    int rc = setFile(path.c_str(), type, acl);
    release(acl);
    return rc == 0;
  }
  std::string External(const std::string& path, unsigned type) {
    void* acl = getFile(path.c_str(), type);
    if (acl == nullptr) return "";
    std::string bytes(static_cast<size_t>(size(acl)), '\0');
    copyExt(bytes.data(), acl, static_cast<ssize_t>(bytes.size()));
    release(acl);
    return bytes;
  }
  // The entries of an ACL in external form, as the library's text (one
  // "tag:qualifier:permissions" line each); "" for no ACL, "?" for bytes
  // the library does not take as an ACL.
  std::string Entries(const std::string& external) {
    if (external.empty()) return "";
    void* acl = copyInt(external.data());
    if (acl == nullptr) return "?";
    char* text = toText(acl, nullptr);
    std::string entries = text != nullptr ? text : "?";
    if (text != nullptr) release(text);
    release(acl);
    return entries;
  }
};

// The fixture tree with attributes (one of 3000 bytes) and access and
// default ACLs, backed up in IPC mode with the distribution seam naming a
// distribution that has the libraries: every object is flagged and its
// attributes and ACLs are in the stream exactly as on the disk.
TEST_F(Ipc, TheFixtureTreeWithAttributesAndAcls) {
  AclLib acl;
  if (!acl.ok()) GTEST_SKIP() << "no ACL library on this host";
  FixtureTree f = MakeFixture(tree.Tree());
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 253);
  std::string small = tree.Tree() + "/d/small";
  if (setxattr(small.c_str(), "user.big", big.data(), big.size(), 0) != 0 ||
      setxattr(small.c_str(), "user.empty", "", 0, 0) != 0 ||
      setxattr((tree.Tree() + "/d").c_str(), "user.dir", "v", 1, 0) != 0)
    GTEST_SKIP() << "user attributes refused here";
  if (!acl.Set(tree.Tree() + "/d", 0x8000, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---") ||
      !acl.Set(tree.Tree() + "/d", 0x4000, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---") ||
      !acl.Set(small, 0x8000, "u::rw-,u:65534:r--,g::r--,m::r--,o::---"))
    GTEST_SKIP() << "ACLs refused here";
  zt::WriteFile(tree.File("version"), kDebianVersion);
  tma::MediaAgent ma(tree.File(""), {}, tree.File("stream"));
  auto peer = Start(tree, ma, {"-vol", tree.Mount(), "-trees", tree.Tree(), "-ma", "localhost",
                               std::to_string(ma.port())},
                    {"ZELT_TEST_PROC_VERSION=" + tree.File("version")});
  SessionLog log = Follow(peer.get());
  EXPECT_EQ(log.exitCode, 0) << log.Joined();
  zt::StreamFile s = zt::ReadStream(tree.File("stream"));
  ASSERT_TRUE(s.ok) << s.error;
  zt::Manifest m = zt::ManifestOf(s);
  ASSERT_TRUE(m.ok) << m.error;
  if (m.objects.empty() || (m.objects[0].flags & 0x4u) == 0) GTEST_SKIP() << "the volume allows no ACLs or attributes";
  size_t acls = 0;
  for (const zt::ManifestObject& o : m.objects) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(o.flags & 0x4u, 0x4u);
    if (o.flags & 0x2u) {
      // A hard link that carries its attributes only: no ACLs, no attributes.
      EXPECT_TRUE(o.xattrs.empty() && o.aclAccess.empty());
      continue;
    }
    zt::ManifestObject disk = zt::ManifestOfPath(o.name);
    EXPECT_TRUE(o.xattrs == disk.xattrs) << o.xattrs.size() << " attributes, " << disk.xattrs.size() << " on the disk";
    if (o.type == 6) {
      EXPECT_TRUE(o.aclAccess.empty());
      continue;
    }
    EXPECT_EQ(o.aclAccess.size(), acl.External(o.name, 0x8000).size());
    EXPECT_EQ(acl.Entries(o.aclAccess), acl.Entries(acl.External(o.name, 0x8000)));
    EXPECT_NE(acl.Entries(o.aclAccess), "?");
    EXPECT_EQ(acl.Entries(o.aclDefault), o.type == 1 ? acl.Entries(acl.External(o.name, 0x4000)) : std::string());
    acls++;
  }
  EXPECT_GT(acls, 0u);
  const zt::ManifestObject* o = m.Find(small);
  ASSERT_NE(o, nullptr);
  bool seenBig = false, seenEmpty = false;
  for (const auto& [name, value] : o->xattrs) {
    if (name == "user.big") seenBig = value == big;
    if (name == "user.empty") seenEmpty = value.empty();
  }
  EXPECT_TRUE(seenBig);
  EXPECT_TRUE(seenEmpty);
  EXPECT_GT(o->aclAccess.size(), acl.External(tree.Tree() + "/d/empty", 0x8000).size()) << "the extended ACL";
}

// ---- The configuration object ----------------------------------------------------

// Puts the stand-in system-recovery module into the agent's install tree,
// asks for it in zelt_info, names the cell manager "unnamed" and gives the
// agent a mount table without /CONFIGURATION; the module notes its calls in
// "calls".  The agent's environment settings for it, and `more`.
Words ConfigurationTree(const AgentTree& t, const Words& more = {}) {
  std::filesystem::copy_file(REKV_PATH, t.File("opt/zelt/lib/librekv.so"));
  zt::WriteFile(t.File("etc/opt/zelt/client/zelt_info"), "autokrv\n");
  zt::WriteFile(t.File("etc/opt/zelt/client/cell_server"), "unnamed\n");
  zt::WriteFile(t.File("mtab"), "/dev/sda1 / ext4 rw 0 0\n");
  Words env = {"ZELT_TEST_MTAB=" + t.File("mtab"), "ZELT_REKV_LOG=" + t.File("calls")};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The recovery objects of a stream: name, flags and whether they ended.
Words RecoveryObjects(const zt::Manifest& m) {
  Words out;
  for (const zt::ManifestObject& o : m.objects) {
    char flags[16];
    snprintf(flags, sizeof flags, " %x", o.flags);
    out.push_back(o.name + flags + (o.ended ? " end" : ""));
  }
  return out;
}

const Words kRecoveryStream = {"/CONFIGURATION/SystemRecoveryData 8000 end",
                               "/CONFIGURATION/SystemRecoveryData/recovery.srd 8000 end",
                               "/CONFIGURATION/SystemRecoveryData/recovery.p1s 8000 end",
                               "/CONFIGURATION/SystemRecoveryData/recovery.img 8000 end"};

// The files left in the agent's temporary folder.
std::string TmpLeft(const AgentTree& t) {
  std::string left;
  for (const auto& e : std::filesystem::directory_iterator(t.File("var/opt/zelt/tmp")))
    left += e.path().filename().string() + " ";
  return left;
}

// Console mode: the recovery data is assembled and backed up under the fake
// names with flag 0x8000; the end record says that the configuration object
// was backed up; the temporary directory is gone.
TEST_F(Console, TheConfigurationObjectToAFile) {
  Words env = ConfigurationTree(tree, {"ZELT_REKV_IMAGE_SIZE=70000"});
  zt::ChildResult r = zt::RunInPty(tree.Run({"-vol", "/CONFIGURATION", "-output", tree.File("out")}, env));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (Words{"13", "98", "144", "156", "158", "14"})) << r.out;
  EXPECT_NE(r.out.find("\tRecovery set collected by the stand-in module.\n"), std::string::npos) << r.out;
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  ASSERT_TRUE(s.ok) << s.error;
  zt::Manifest m = zt::ManifestOf(s);
  EXPECT_EQ(RecoveryObjects(m), kRecoveryStream);
  ASSERT_EQ(s.Types().back(), "end");
  EXPECT_EQ(s.records.back().end.endStatus & 0x10u, 0x10u);
  const zt::ManifestObject* img = m.Find("/CONFIGURATION/SystemRecoveryData/recovery.img");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Data().size(), 70000u);
  EXPECT_EQ(TmpLeft(tree), "");
  // Console mode has no session manager: the module works for the cell
  // manager of the installation.
  EXPECT_EQ(zt::CountOf(zt::ReadFile(tree.File("calls")), "init unnamed\n"), 2);
}

// Preview: the data is assembled and counted, nothing is written; a missing
// recovery.p1s is reported (151) and the rest still counted.
TEST_F(Console, TheConfigurationObjectInPreview) {
  Words env = ConfigurationTree(tree, {"ZELT_REKV_NO_P1S=1"});
  zt::ChildResult r =
      zt::RunInPty(tree.Run({"-vol", "/CONFIGURATION", "-preview", "-output", tree.File("out")}, env));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  Words numbers = MessageNumbers(r.out);
  EXPECT_EQ(numbers, (Words{"13", "98", "144", "156", "158", "76", "151", "102", "14"})) << r.out;
  // The recovery directory and the two files that were there.
  EXPECT_NE(r.out.find("102:1|2|0|0|0|0|0|0|0|3|"), std::string::npos) << r.out;
  zt::StreamFile s = zt::ReadStream(tree.File("out"));
  EXPECT_TRUE(s.records.empty());
  EXPECT_EQ(TmpLeft(tree), "");
}

// IPC mode on a loopback TCP connection: the recovery files go to the
// session manager as a header and raw pieces of 65536 bytes (the image only
// with -storekrvi), the module works for the session manager's host, and the
// stream holds the same files.
TEST_F(Ipc, TheConfigurationObjectIsSentAndBackedUp) {
  for (bool krvi : {true, false}) {
    SCOPED_TRACE(krvi ? "-storekrvi" : "without the image");
    AgentTree t;
    Words env = ConfigurationTree(t, {"ZELT_REKV_IMAGE_SIZE=131072"});
    Words args = {"-tcp", "-stop-after", t.File("out"), "--"};
    Words words = {"-vol", "/CONFIGURATION", "-output", t.File("out")};
    if (krvi) words.push_back("-storekrvi");
    Words agent = t.Args(words);
    args.insert(args.end(), agent.begin(), agent.end());
    sm::SmPeer peer(args, t.Env(env));
    Words transfer;
    int exitCode = -2;
    bool stopped = false;
    for (Words e = peer.Next(); !e.empty(); e = peer.Next()) {
      if (e[0] == "stopped") stopped = true;
      if (e[0] == "message" && e.size() == 6 && e[2] == "191") transfer.push_back(e[3] + " " + e[4] + " " + e[5]);
      if (e[0] == "piece" && e.size() == 4) transfer.push_back("piece " + e[2] + " " + e[3]);
      if (e[0] == "exit" && e.size() >= 3) {
        exitCode = atoi(e[2].c_str());
        break;
      }
    }
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(stopped);
    zt::StreamFile s = zt::ReadStream(t.File("out"));
    ASSERT_TRUE(s.ok) << s.error;
    zt::Manifest m = zt::ManifestOf(s);
    EXPECT_EQ(RecoveryObjects(m), kRecoveryStream);
    EXPECT_EQ(s.records.back().end.endStatus & 0x10u, 0x10u);
    // What the session manager must have received: each file's header and
    // pieces, as the stream holds the files.
    Words expected;
    const std::pair<const char*, const char*> files[] = {{"srd", "46"}, {"p1s", "48"}, {"img", "49"}};
    for (const auto& [suffix, type] : files) {
      if (std::string(suffix) == "img" && !krvi) continue;
      const zt::ManifestObject* o = m.Find(std::string(CONF_RECOVERY_DIR) + "/recovery." + suffix);
      ASSERT_NE(o, nullptr) << suffix;
      std::string data = o->Data();
      expected.push_back(std::string(type) + " 65536 " + std::to_string(data.size()));
      for (size_t off = 0; off < data.size(); off += 65536) {
        std::string piece = data.substr(off, 65536);
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", CmnGenerateCRC(piece.data(), piece.size()));
        expected.push_back("piece " + std::to_string(piece.size()) + " " + crc);
      }
    }
    EXPECT_EQ(transfer, expected);
    // The image of 131072 bytes: a header and two pieces of 65536.
    if (krvi) {
      ASSERT_GE(transfer.size(), 3u);
      EXPECT_EQ(transfer[transfer.size() - 3], "49 65536 131072");
      EXPECT_EQ(transfer[transfer.size() - 2].substr(0, 12), "piece 65536 ");
      EXPECT_EQ(transfer[transfer.size() - 1].substr(0, 12), "piece 65536 ");
    }
    // The check ran for the installation's cell manager, the assembly for
    // the session manager's host.
    std::string calls = zt::ReadFile(t.File("calls"));
    EXPECT_EQ(calls.rfind("init unnamed\nhas_krvi\nfree\ninit ", 0), 0u) << calls;
    size_t second = calls.find("\ninit ", 1);
    ASSERT_NE(second, std::string::npos);
    std::string host = calls.substr(second + 6, calls.find('\n', second + 1) - second - 6);
    EXPECT_FALSE(host.empty());
    EXPECT_NE(host, "unnamed");
    EXPECT_EQ(calls, "init unnamed\nhas_krvi\nfree\ninit " + host +
                         "\ncollect 1\nverify 1\naction 10 1\nregister\ncollect 4\naction 34 4\naction 35 4\n"
                         "action 10 4\naction 26 4\ndiscard 4\ndiscard 1\nfree\n");
    EXPECT_EQ(TmpLeft(t), "");
  }
}

}  // namespace
