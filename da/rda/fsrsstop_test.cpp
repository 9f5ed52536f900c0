// fsrs stopped in the middle of a large file, then run again: the restore's
// life, pinned by one table of cases, and the ways a stop reaches it.
//
// The table (Life): a tree that holds what changes an object between its
// making and its finish (a file and a folder with an access ACL, a folder
// with a default ACL, extended attributes, a file capability, hard-link
// groups across folders
// made earlier in the stream, before and after the stop, a symbolic link, a
// sparse file, a large file in the ACL's folder that the stop cuts) x the
// conflict modes (merge, -overwrite, -no_overwrite, old merge) x the stop
// (none; Ctrl-C to the process group, SIGTERM to the agent or SIGKILL, at a
// write of the large file through the seam) x root or a user (nobody, her
// own tree).  The stopped run names the file it cut and says what completes
// the restore, and leaves every folder it was filling open to its owner
// alone and without an ACL, and no cut file at its name but one marked
// unfinished in such a folder.  Then the same command (or the report's
// advice, followed): exit 0, the tree equal to the source (extended
// attributes and ACLs among it) and to what the command makes uninterrupted
// (the folders on the way among it; after an orderly stop those have their
// mode already), no folder marked, no file marked unfinished, no hidden
// leftover, another owner's file beside it unchanged.  Rows beyond: a user
// who owns the target renames a stopped root restore's folder of a third
// user to her own folder's name (the run again names it and gives it to
// nobody; removed as it says, the same command completes); a file system
// without extended attributes (ramfs: a folder in the filling form that the
// run again refuses or leaves so is named, the run does not end with 0, and
// each advice works when followed; the stop report's advice after Ctrl-C
// too); the marks taken away by the seam (files are made without a name, so
// a kill's cut file is never at its name); root in a user namespace, where
// trusted attributes are refused (the marks take the user name); a restore
// with checkpoints killed in the large file or at the folder after it,
// resumed in each mode (the folders above the point of the kill get their
// ACLs and attributes, and those the old session made on the way their
// mode); a stream whose tree root cannot be made (84/22: the folder on the
// way gets its mode); stopped (Ctrl-C, SIGTERM and SIGKILL, one row for the
// three) at a hard-link group's data, where the folder of its first name is
// finished and the name waits for the data, in every mode, root and a user
// (-no_overwrite enters that folder by its mark of one owing names and
// makes the name), and a look-alike the user puts in its place with a copy
// of that mark (refused, nothing made in it); -no_protect in every mode,
// stopped by Ctrl-C, SIGTERM and SIGKILL (one row for the three): the stop
// report's advice, followed, completes the restore; after a kill merge and
// -overwrite complete it, and -no_overwrite and old merge end with 0 short
// of it, as docs/limits.md says, and a merge run completes it; a file-size
// limit below the large file's size (the file named, no success, no
// SIGXFSZ; the same command without the limit completes); no descriptor
// left (the seam) while a finished file gets its other hard-link name, in
// every mode (the file named as not restored, none of the group's names
// left; the same command completes).  Every run of an agent is bounded, and
// so are a row's runs together, below the test runner's time: one that
// does not end is killed and fails the row.
//
// The ways a stop comes (Stop): the input is a FIFO whose writer pauses
// until the relay has taken what it was given; the signal is sent once the
// agent is found waiting for the rest, with the file open and no read or
// write of it or its relay between two looks in /proc, so it comes in the
// wait whatever the load: a stop, never a failed wait.  The interrupted run
// names the file it cut and ends with a failure, leaves nothing unfinished
// at the file's name (nor at the other names of its hard-link group; a file
// written over in place through a kept link is marked unfinished), its
// relay child ends and no segment stays; the run again gives every file
// whole.  Cases: the file made at its name with the unfinished mark in the
// folder the restore made (run again with the default options and with
// -merge), or, with ZELT_TEST_NO_TMPFILE (which also takes that way away),
// under its hidden name; a hard-link group; a file written in place through
// a kept link under -overwrite -slink; a stream that ends in the file; a
// resume after Ctrl-C.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentrun.h"
#include "cmn/text/strmode.h"
#include "hungfuse.h"
#include "rda/fsrstest.h"
#include "streamcraft.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

const size_t kBig = 4u << 20;
// The bound of one run of an agent (a run takes seconds; one still going
// after this is killed and fails the test), and of all the runs of a row of
// the table, below the time the test runner gives a test.
const int kRunMs = 120000;
const auto kRowBound = std::chrono::seconds(480);

void SetTimes(const std::string& path, time_t mtime) {
  struct timespec ts[2] = {{mtime - 100, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names in the folder `dir`.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The shared-memory segments of the test's IPC namespace (each test program
// runs in one of its own).
size_t Segments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  size_t n = 0;
  std::getline(in, line);
  while (std::getline(in, line))
    if (line.find_first_not_of(' ') != std::string::npos) n++;
  return n;
}

// Whether a process of the group `group` still runs (one that ended and
// waits to be reaped by the test's subreaper does not).
bool GroupRuns(pid_t group) {
  bool runs = false;
  if (DIR* d = opendir("/proc")) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
      // pid (comm) state ppid pgrp ...
      std::istringstream rest(line.substr(line.rfind(')') + 1));
      std::string state;
      long ppid = 0, pgrp = 0;
      if (rest >> state >> ppid >> pgrp && pgrp == group && state != "Z") runs = true;
    }
    closedir(d);
  }
  return runs;
}

// What /proc tells of the process `pid`: its state letter, the system call
// it sleeps in (-1 when running), and its counts of read and write calls.
struct ProcLook {
  char state = '?';
  long syscall = -2;
  long reads = -1, writes = -1;
  bool operator==(const ProcLook& o) const {
    return state == o.state && syscall == o.syscall && reads == o.reads && writes == o.writes;
  }
};

ProcLook Look(pid_t pid) {
  ProcLook l;
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (std::getline(stat, line) && line.rfind(')') != std::string::npos && line.rfind(')') + 2 < line.size())
    l.state = line[line.rfind(')') + 2];
  std::ifstream sc(dir + "/syscall");
  if (!(sc >> l.syscall)) l.syscall = -2;
  std::ifstream io(dir + "/io");
  std::string key;
  long value;
  while (io >> key >> value) {
    if (key == "syscr:") l.reads = value;
    if (key == "syscw:") l.writes = value;
  }
  return l;
}

// The children of `pid`.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> kids;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t kid;
  while (in >> kid) kids.push_back(kid);
  return kids;
}

// Whether `pid` has big open in the folder `dir`: a file without a name
// there, or big at its name (in a folder the restore made).
bool HasBigOpenIn(pid_t pid, const std::string& dir) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool found = false;
  if (DIR* d = opendir(fds.c_str())) {
    while (struct dirent* e = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      const bool deleted = t.size() > 10 && t.compare(t.size() - 10, 10, " (deleted)") == 0;
      if (t.rfind(dir + "/", 0) == 0 && (deleted || t == dir + "/big")) found = true;
    }
    closedir(d);
  }
  return found;
}

// Waits until the agent `pid` is stuck in its wait for the stream with a
// file being written in `dir`: the file is open, the agent sleeps in a
// poll-type call, its relay child sleeps too (the FIFO it reads is empty:
// the feed pauses), and neither made a read or write call between two
// looks.  Neither can go on before the feed does, so a signal sent then
// reaches the agent in its wait, whatever the machine's load.  Looked at
// every 5 ms, for at most a minute however long each look takes; false
// when it never came.
bool StuckInTheWait(pid_t pid, const std::string& dir) {
  auto look = [&](std::vector<ProcLook>* all) {
    all->clear();
    all->push_back(Look(pid));
    for (pid_t kid : Children(pid)) all->push_back(Look(kid));
  };
  auto inPoll = [](long nr) { return nr == 7 || nr == 23 || nr == 232 || nr == 270 || nr == 271 || nr == 281 || nr == 441; };
  std::vector<ProcLook> before, after;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    look(&before);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!HasBigOpenIn(pid, dir)) continue;
    look(&after);
    if (before.size() < 2 || before != after || !inPoll(after[0].syscall)) continue;
    bool asleep = true;
    for (const ProcLook& l : after) asleep = asleep && l.state == 'S' && l.syscall >= 0;
    if (asleep) return true;
  }
  return false;
}

// True once nothing of the process group `group` runs any more (its relay
// child among them), within a minute however long each look takes.
bool GroupEnded(pid_t group) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (!GroupRuns(group)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A source tree below src/tree of the agent's tree (a few small files, a
// large one, big, and the folder d), its times in the past, backed up by
// fsbk to the file F.
class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tree.root().file("src");
    top = src + "/tree";
    stream = tree.root().file("F");
    mkdir(src.c_str(), 0755);
    mkdir(top.c_str(), 0755);
    mkdir((top + "/d").c_str(), 0755);
    zt::WriteFile(top + "/a", "contents of a");
    zt::WriteFile(top + "/d/b", "contents of b");
    std::string big(kBig, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + i / 4099);
    zt::WriteFile(top + "/big", big);
  }

  void Backup() {
    time_t t = 1500000000;
    for (const char* p : {"/a", "/d/b", "/big", "/d", ""})
      if (access((top + p).c_str(), F_OK) == 0) SetTimes(top + p, t += 1000);
    zt::ProgramRun bk = tree.Run({"-vol", zt::MountOf(top), "-trees", top, "-output", stream});
    bk.args[0] = FSBK_PATH;
    zt::ChildResult b = zt::RunInPty(bk, kRunMs);
    ASSERT_EQ(b.exitCode, 0) << b.out;
    bytes = zt::ReadFile(stream);
  }

  // Where big's data begins in the stream: its attribute record.
  size_t BigAt() const {
    size_t at = bytes.find(top + "/big" + std::string(1, '\0'));
    EXPECT_NE(at, std::string::npos);
    return at;
  }

  zt::ProgramRun Restore(const std::string& out, const std::string& input, std::vector<std::string> more = {},
                         const std::vector<std::string>& env = {}) const {
    std::vector<std::string> words = {"-trees", top, "-into", out, "-input", input};
    words.insert(words.end(), more.begin(), more.end());
    std::vector<std::string> e = {"ZELT_TEST_CKP_KILL", "ZELT_TEST_NO_TMPFILE", "ZR4CHECKPOINTDIR"};
    e.insert(e.end(), env.begin(), env.end());
    return tree.Run(words, e);
  }

  // The restore of `run` again: it ends with 0, and what it made equals the
  // source.
  void RunAgain(const zt::ProgramRun& run, const std::string& out, const std::string& what) {
    zt::ChildResult again = zt::RunInPty(run, kRunMs);
    EXPECT_EQ(again.exitCode, 0) << what << "\n" << again.out;
    EXPECT_EQ(zt::CompareTrees(top, out + top), "") << what << "\n" << again.out;
    EXPECT_EQ(again.out.find("68:"), std::string::npos) << "kept as newer\n" << again.out;
  }

  // Ctrl-C (SIGINT to the process group) or `sig` to the agent alone, in
  // the middle of big, in a restore into `out` (made here) from a FIFO at
  // `input` with `more` options: the signal comes once the agent waits for
  // the rest of big's data (StuckInTheWait).  The run is a stop, not a
  // failed wait: it names big as cut, says how the restore is completed and
  // ends with 1; nothing stands at big's name, nor any hidden leftover; the
  // relay ends and leaves no segment.  `input` is then the whole stream as
  // a file.
  void StopInBig(const std::string& out, const std::string& input, int sig, bool group,
                 const std::vector<std::string>& more, const std::vector<std::string>& env = {}) {
    mkdir(out.c_str(), 0755);
    std::atomic<pid_t> agent{0};
    std::atomic<bool> stuck{false};
    zt::ChildResult r;
    {
      zt::FifoInput feed(input, bytes, BigAt() + (2u << 20), [&] {
        stuck = StuckInTheWait(agent.load(), out + top);
        kill(group ? -agent.load() : agent.load(), sig);
      });
      r = zt::RunInPty(Restore(out, input, more, env), kRunMs, [&](pid_t pid) { agent = pid; });
      EXPECT_TRUE(feed.called());
      EXPECT_TRUE(GroupEnded(agent.load())) << "the relay child still runs";
    }
    EXPECT_TRUE(stuck.load()) << "the agent was not found waiting in the middle of big\n" << r.out;
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(std::string("The restore was stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                         " in the middle of " + out + top + "/big: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; the same command run again completes the restore"), std::string::npos) << r.out;
    // A stop, and no failed wait (80/1023) or any other report.
    EXPECT_EQ(rt::MessageNumbers(r.out), (std::vector<std::string>{"131", "133"})) << r.out;
    EXPECT_EQ(Names(out + top).count("big"), 0u) << "a cut file at its name";
    for (const std::string& name : Names(out + top)) EXPECT_TRUE(name == "a" || name == "d") << name;
    EXPECT_EQ(Segments(), 0u);
    unlink(input.c_str());
    zt::WriteFile(input, bytes);
  }

  AgentTree tree;
  std::string src, top, stream, bytes;
};

// Ctrl-C (SIGINT to the process group, the relay child with it, as a
// terminal sends it) and SIGTERM to the agent alone, in the middle of big:
// the input is a FIFO whose writer stops 2 MiB into big's data until the
// relay has taken all of it (the relay reads at most its buffers ahead), so
// the signal comes with big open and not finished.  The run names big as
// cut and ends with 1; nothing stands at big's name; the relay ends and
// leaves no segment.  The same command again makes big whole, where the
// merge would otherwise keep a cut big as newer on disk.
TEST_F(Stop, AFileCutByCtrlCOrSigtermIsNotKeptAndARunAgainMakesItWhole) {
  Backup();
  const struct {
    const char* what;
    int sig;
    bool group;
  } cases[] = {{"Ctrl-C", SIGINT, true}, {"SIGTERM to the agent", SIGTERM, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = tree.root().file("out" + std::to_string(n));
    const std::string input = tree.root().file("in" + std::to_string(n++));
    StopInBig(out, input, c.sig, c.group, {});
    // The same options, the input now the whole file.
    RunAgain(Restore(out, input), out, c.what);
    if (HasFailure()) return;
  }
}

// A stream that ends in the middle of big: big keeps what came, at its name,
// but marked unfinished by its modification time, so that the same command
// on the whole stream replaces it (the merge would keep a cut big that has
// its recorded time, or the time of the cut run, as the same or newer).
TEST_F(Stop, AFileCutByTheEndOfTheStreamIsReplacedByARunAgain) {
  Backup();
  const std::string out = tree.root().file("out");
  const std::string input = tree.root().file("in");
  mkdir(out.c_str(), 0755);
  zt::WriteFile(input, bytes.substr(0, BigAt() + (2u << 20)));
  zt::ChildResult cut = zt::RunInPty(Restore(out, input), kRunMs);
  EXPECT_NE(cut.exitCode, 0) << cut.out;
  struct stat st {};
  ASSERT_EQ(stat((out + top + "/big").c_str(), &st), 0) << cut.out;
  EXPECT_LT(static_cast<size_t>(st.st_size), kBig);
  EXPECT_LT(st.st_mtime, 1500000000) << "a cut file is marked unfinished";
  zt::WriteFile(input, bytes);
  RunAgain(Restore(out, input), out, "");
}

// A restore with checkpoints stopped by Ctrl-C in the middle of big, then
// resumed (-resume of the stopped session): big is whole, as is the rest.
TEST_F(Stop, AFileCutByCtrlCIsWholeAfterAResume) {
  Backup();
  const std::string out = tree.root().file("out");
  const std::string input = tree.root().file("in");
  StopInBig(out, input, SIGINT, true, {"-start_time", "1700000000", "-session_id", "S1"});
  RunAgain(Restore(out, input, {"-start_time", "1700000000", "-session_id", "S2", "-resume", "S1"}), out, "resumed");
}

// What a kill left at `path` of a file the restore was making: nothing, or,
// in a folder the restore made, the file with the mode that marks it
// unfinished (the sticky bit, its owner's bits only), its folder still open
// to its owner alone, so that nobody else reaches it.
void ExpectNothingOrUnfinished(const std::string& path) {
  struct stat st {}, dir {};
  if (lstat(path.c_str(), &st) != 0) return;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_mode & 07077, static_cast<mode_t>(S_ISVTX)) << path << " not marked unfinished";
  EXPECT_EQ(st.st_uid, geteuid()) << path;
  ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 077, 0u) << "the folder of the cut " << path << " is open to others";
}

// Killed (SIGKILL through the seam) at a write of big's data, written at
// its name in the folder the restore made (marked unfinished by its mode),
// or, where the file system has no O_TMPFILE, under its hidden name:
// nothing but the marked file (or the hidden name's leftover) stands, and
// the same command again (also with -merge, which replaces a file only
// when the one in the backup is as new or newer) makes big whole and
// removes the leftover.
TEST_F(Stop, AFileCutByAKillIsNotKeptAndARunAgainMakesItWhole) {
  Backup();
  for (bool hidden : {false, true}) {
    for (const std::string mode : {"", "-merge"}) {
      SCOPED_TRACE(std::string(hidden ? "under a hidden name" : "at its name, marked") + ", again with " +
                   (mode.empty() ? "the default options" : mode));
      const std::string out = tree.root().file(std::string(hidden ? "hidden" : "marked") + mode);
      mkdir(out.c_str(), 0755);
      std::vector<std::string> env;
      if (hidden) env.push_back("ZELT_TEST_NO_TMPFILE=1");
      std::vector<std::string> killed = env;
      killed.push_back("ZELT_TEST_CKP_KILL=write:40");
      zt::ChildResult r = zt::RunInPty(Restore(out, stream, {}, killed), kRunMs);
      ASSERT_EQ(r.signal, SIGKILL) << r.out;
      std::set<std::string> left = Names(out + top);
      if (hidden)
        EXPECT_EQ(left.count("big"), 0u);
      else
        ExpectNothingOrUnfinished(out + top + "/big");
      size_t hiddenNames = 0;
      for (const std::string& name : left) hiddenNames += name.rfind(".zelt-restore-", 0) == 0 ? 1 : 0;
      EXPECT_EQ(hiddenNames, hidden ? 1u : 0u);
      std::vector<std::string> again;
      if (!mode.empty()) again.push_back(mode);
      RunAgain(Restore(out, stream, again, env), out, "");
      for (const std::string& name : Names(out + top)) EXPECT_NE(name.rfind(".zelt-restore-", 0), 0u) << "left over";
      if (HasFailure()) return;
    }
  }
}

// big with another name, d/big2, killed in the middle of its data: the
// name it is made under stands at most marked unfinished, the other not at
// all (its other names come only once it is whole); the same command again
// makes the group whole.
TEST_F(Stop, AHardLinkGroupCutInTheMiddleGetsNoName) {
  ASSERT_EQ(link((top + "/big").c_str(), (top + "/d/big2").c_str()), 0);
  Backup();
  const std::string out = tree.root().file("out");
  mkdir(out.c_str(), 0755);
  zt::ChildResult r = zt::RunInPty(Restore(out, stream, {}, {"ZELT_TEST_CKP_KILL=write:40"}), kRunMs);
  ASSERT_EQ(r.signal, SIGKILL) << r.out;
  // The group is made under the first of its names the stream brings.
  ExpectNothingOrUnfinished(out + top + "/big");
  ExpectNothingOrUnfinished(out + top + "/d/big2");
  EXPECT_FALSE(access((out + top + "/big").c_str(), F_OK) == 0 && access((out + top + "/d/big2").c_str(), F_OK) == 0)
      << "a second name of a cut file";
  RunAgain(Restore(out, stream), out, "");
  struct stat st {};
  ASSERT_EQ(stat((out + top + "/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

// -overwrite -slink writes big through the link that stands at its name to
// the file it leads to (elsewhere/big), in place.  Killed in the middle,
// that file keeps what it got, with a modification time older than big's
// backed-up one, so a merge restore of big to that place replaces it,
// where it would otherwise keep a cut file as newer on disk.
TEST_F(Stop, AFileCutWhileWrittenThroughAKeptLinkIsMarkedUnfinished) {
  Backup();
  const std::string cutStream = tree.root().file("cut");
  zt::WriteFile(cutStream, bytes.substr(0, BigAt() + (2u << 20)));
  // Killed at a write of big's data, and cut by the end of the stream.
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "the stream ends");
    const std::string out = tree.root().file(killed ? "out" : "out-cut");
    const std::string elsewhere = out + "/elsewhere";
    std::filesystem::create_directories(out + top);
    mkdir(elsewhere.c_str(), 0755);
    zt::WriteFile(elsewhere + "/big", "the old contents");
    // A link in the target leads only within it: from out/<top> up to out.
    std::string up;
    for (char ch : top) up += ch == '/' ? "../" : "";
    ASSERT_EQ(symlink((up + "elsewhere/big").c_str(), (out + top + "/big").c_str()), 0);
    zt::ChildResult r =
        killed ? zt::RunInPty(Restore(out, stream, {"-overwrite", "-slink"}, {"ZELT_TEST_CKP_KILL=write:40"}), kRunMs)
               : zt::RunInPty(Restore(out, cutStream, {"-overwrite", "-slink"}), kRunMs);
    if (killed)
      ASSERT_EQ(r.signal, SIGKILL) << r.out;
    else
      EXPECT_NE(r.exitCode, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(lstat((elsewhere + "/big").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(st.st_size, static_cast<off_t>(kBig));
    struct stat source {};
    ASSERT_EQ(lstat((top + "/big").c_str(), &source), 0);
    EXPECT_LT(st.st_mtime, source.st_mtime) << "marked unfinished";
    // The merge restore of the tree onto the folder the link leads to.
    zt::ChildResult merge = zt::RunInPty(tree.Run({"-trees", top, "-as", elsewhere, "-input", stream}), kRunMs);
    EXPECT_EQ(merge.exitCode, 0) << merge.out;
    EXPECT_TRUE(zt::ReadFile(elsewhere + "/big") == zt::ReadFile(top + "/big")) << merge.out;
    EXPECT_EQ(merge.out.find("68:"), std::string::npos) << merge.out;
  }
}

// ---- The restore's life: one table of cases ---------------------------------------


const uid_t kNobody = 65534;
const uid_t kCarol = 4321;    // a third user: her private folder is filled
const uid_t kAlice = 4300;    // owns the folder a restore goes into
const uid_t kOther = 4322;    // another owner in the tree
const uid_t kAclUser = 4400;  // named in the ACLs
// A kernel string of a distribution whose ACLs and attributes the agents
// keep (the distribution check reads it through the seam).
const char kDebianVersion[] = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12)\n";

enum Mode { kMerge, kOverwrite, kNoOverwrite, kOldMerge };
// kSigkillNext: killed at the attribute record of the folder after the
// large file's, whose files are all whole by then.  kEachSignal: Ctrl-C,
// SIGTERM and SIGKILL, each on a target of its own (one row for the three,
// which share the fixture and the uninterrupted run).  kFileSizeLimit: no
// signal, but a file-size limit (ulimit -f) below the large file's size.
// kOutOfFiles: no descriptor left (the seam) while the first hard-link
// group's data file, finished and named, gets its other name (e1/n1).
// kStreamCut: no signal, but a stream that ends 2 MiB into the large file's
// data; the same command then reads the whole stream.
enum Halt { kNone, kSigint, kSigterm, kSigkill, kSigkillNext, kEachSignal, kFileSizeLimit, kOutOfFiles, kStreamCut };
// Where the stop comes: in a write of the large file, or at the attribute
// record of the first hard-link group's data (its last name, e2/n2), when
// the folder of its first name (e1) is finished and the name waits for the
// data.
enum At { kInBig, kAtLinkData };
enum User { kRoot, kUser, kRootInUserNs };
// Where the restore goes: the test's folder; the same with the marks taken
// away by the seam; a ramfs, which keeps no extended attributes; the test's
// folder with -no_protect (folders made with their modes, no marks).
enum Place { kHere, kNoMarks, kRamfs, kNoProtect };
enum Tree {
  kFull,          // the fixture tree, -into the target
  kFullAs,        // the same, -as a folder of the target
  kTwoOwners,     // a third user's folder and the target owner's, each -as a folder of hers
  kRootOfNoType,  // a crafted stream whose tree root is of a type that cannot be made
};
// What happens between the stopped run and the next: nothing; the target's
// owner renames a third user's folder (kTwoOwners); the restoring user
// replaces the finished folder e1 by a look-alike of her own (its mode,
// and a copy of its mark).
enum Between { kNothing, kRenamedToHers, kLookAlike };
// What comes after the stop: the same command, or, where the run names
// folders, the advice it gives (remove them, or run again in merge), or a
// resume of the stopped session.
enum Then { kSame, kRemoveNamed, kInMerge, kResume };

struct Row {
  const char* name;
  Mode mode;
  Halt stop;
  User user;
  Place place = kHere;
  Tree tree = kFull;
  Between between = kNothing;
  Then then = kSame;
  At at = kInBig;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const char* const kModeNames[] = {"merge", "overwrite", "nooverwrite", "oldmerge"};
const char* const kStopNames[] = {"none",     "sigint",     "sigterm",   "sigkill",
                                  "sigkillnext", "eachstop", "fsizelimit", "outoffiles", "streamcut"};
const char* const kUserNames[] = {"root", "nobody", "userns"};

std::vector<Row> Rows() {
  static std::vector<std::string> names;
  std::vector<Row> rows;
  auto add = [&](const std::string& name, Row row) {
    names.push_back(name);
    rows.push_back(row);
  };
  // The table: every mode, stop and user on the fixture tree.
  for (int m = kMerge; m <= kOldMerge; m++)
    for (int s = kNone; s <= kSigkill; s++)
      for (int u = kRoot; u <= kUser; u++)
        add(std::string(kModeNames[m]) + "_" + kStopNames[s] + "_" + kUserNames[u],
            Row{nullptr, static_cast<Mode>(m), static_cast<Halt>(s), static_cast<User>(u)});
  // A user who owns the folder root restores into renames a stopped run's
  // folder of a third user to her own folder's name.
  for (int m = kMerge; m <= kOldMerge; m++)
    add(std::string("renamed_") + kModeNames[m] + "_sigkill_root",
        Row{nullptr, static_cast<Mode>(m), kSigkill, kRoot, kHere, kTwoOwners, kRenamedToHers, kRemoveNamed});
  // No marks on the file system: the run again names what it cannot know.
  // -into: the folders on the way are named (no mode gives them their
  // attributes); -as: the tree's own folder, which a merge completes too.
  for (int m = kMerge; m <= kOldMerge; m++)
    add(std::string("ramfs_") + kModeNames[m] + "_sigkill_root_removed",
        Row{nullptr, static_cast<Mode>(m), kSigkill, kRoot, kRamfs, kFull, kNothing, kRemoveNamed});
  for (Mode m : {kNoOverwrite, kOldMerge})
    for (Then t : {kRemoveNamed, kInMerge})
      add(std::string("ramfs_") + kModeNames[m] + "_sigkill_root_as_" + (t == kRemoveNamed ? "removed" : "inmerge"),
          Row{nullptr, m, kSigkill, kRoot, kRamfs, kFullAs, kNothing, t});
  // After Ctrl-C the stop report's advice: the same command, or where the
  // mode would refuse the folders it made, the same once they are removed.
  for (int m = kMerge; m <= kOldMerge; m++)
    add(std::string("ramfs_") + kModeNames[m] + "_sigint_root_advised",
        Row{nullptr, static_cast<Mode>(m), kSigint, kRoot, kRamfs, kFull, kNothing, kRemoveNamed});
  add("nomarks_merge_sigkill_root", Row{nullptr, kMerge, kSigkill, kRoot, kNoMarks, kFullAs});
  add("userns_nooverwrite_sigkill", Row{nullptr, kNoOverwrite, kSigkill, kRootInUserNs});
  for (Mode m : {kMerge, kOverwrite, kNoOverwrite, kOldMerge})
    for (Halt h : {kSigkill, kSigkillNext})
      add(std::string("resumed_") + kModeNames[m] + (h == kSigkill ? "_sigkill_root" : "_sigkillnext_root"),
          Row{nullptr, m, h, kRoot, kHere, kFull, kNothing, kResume});
  add("rootofnotype_merge_root", Row{nullptr, kMerge, kNone, kRoot, kHere, kRootOfNoType});
  // Stopped where the folder of a hard-link group's first name is finished
  // and the name waits for the group's data: every mode, Ctrl-C, SIGTERM and
  // SIGKILL in one row, root and a user.
  for (int m = kMerge; m <= kOldMerge; m++)
    for (int u = kRoot; u <= kUser; u++)
      add(std::string("linkdata_") + kModeNames[m] + "_eachstop_" + kUserNames[u],
          Row{nullptr, static_cast<Mode>(m), kEachSignal, static_cast<User>(u), kHere, kFull, kNothing, kSame,
              kAtLinkData});
  // The same under -no_overwrite where the user put a look-alike of her own
  // in place of that folder: refused, as any folder of hers.
  // -no_protect: after Ctrl-C or SIGTERM the stop report's advice, followed,
  // completes the restore in every mode; after a kill the same command does
  // in merge and -overwrite, and -no_overwrite and old merge end with 0
  // short of the source, as documented, and a merge run completes it.
  for (int m = kMerge; m <= kOldMerge; m++)
    add(std::string("noprotect_") + kModeNames[m] + "_eachstop_root_advised",
        Row{nullptr, static_cast<Mode>(m), kEachSignal, kRoot, kNoProtect, kFull, kNothing, kRemoveNamed});
  // Out of descriptors while a finished file gets its other names.
  for (int m = kMerge; m <= kOldMerge; m++)
    add(std::string("outoffiles_") + kModeNames[m] + "_root",
        Row{nullptr, static_cast<Mode>(m), kOutOfFiles, kRoot, kHere, kFullAs});
  // A file-size limit below the large file's size: the file is named and
  // the run fails; the same command without the limit completes.
  for (int u = kRoot; u <= kUser; u++)
    add(std::string("fsizelimit_merge_") + kUserNames[u],
        Row{nullptr, kMerge, kFileSizeLimit, static_cast<User>(u), kHere, kFullAs});
  // A stream that ends in the large file: the file is named (84/124) with
  // the modes whose run again replaces it; merge and -overwrite complete the
  // restore from the whole stream, -no_overwrite and old merge keep the cut
  // file (84/116), and the merge the report names completes it.
  for (int m = kMerge; m <= kOldMerge; m++)
    add(std::string("streamcut_") + kModeNames[m] + "_root", Row{nullptr, static_cast<Mode>(m), kStreamCut, kRoot});
  add("linkdata_nooverwrite_sigkill_nobody_lookalike",
      Row{nullptr, kNoOverwrite, kSigkill, kUser, kHere, kFull, kLookAlike, kSame, kAtLinkData});
  for (size_t i = 0; i < rows.size(); i++) rows[i].name = names[i].c_str();
  return rows;
}

// An ACL as the system keeps it in the attributes "system.posix_acl_access"
// and "system.posix_acl_default": version 2, then each entry's tag, its
// permissions (4 read, 2 write, 1 execute) and its user or group id, in the
// order of the tags (owner, named users, owning group, mask, others).
// Entries: the owner's, the user `user`'s, the owning group's, the mask and
// the others' permissions.
int SetAcl(const std::string& path, const char* name, unsigned owner, uid_t user, unsigned named, unsigned group,
           unsigned mask, unsigned other) {
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, static_cast<uint16_t>(owner), 0xffffffffu},
                 {0x02, static_cast<uint16_t>(named), static_cast<uint32_t>(user)},
                 {0x04, static_cast<uint16_t>(group), 0xffffffffu},
                 {0x10, static_cast<uint16_t>(mask), 0xffffffffu},
                 {0x20, static_cast<uint16_t>(other), 0xffffffffu}};
  std::string value(4, '\0');
  value[0] = 2;
  for (const auto& e : entries) {
    unsigned char bytes[8] = {static_cast<unsigned char>(e.tag), static_cast<unsigned char>(e.tag >> 8),
                              static_cast<unsigned char>(e.perm), static_cast<unsigned char>(e.perm >> 8),
                              static_cast<unsigned char>(e.id), static_cast<unsigned char>(e.id >> 8),
                              static_cast<unsigned char>(e.id >> 16), static_cast<unsigned char>(e.id >> 24)};
    value.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  return setxattr(path.c_str(), name, value.data(), value.size(), 0);
}

// Whether the folder at `path` has the restore's mark of a folder being
// filled (not the form a finished folder keeps while it owes hard-link
// names, whose value begins "ZFL2").
bool FillMarked(const std::string& path) {
  for (const auto& a : zt::PathAttributes(path))
    if (a.first.find("zelt.filling") != std::string::npos && a.second.rfind("ZFL2", 0) != 0) return true;
  return false;
}

// What a restore left of its own below `root`: a folder with the mark of
// one being filled, a file with the mode that marks it unfinished, a hidden
// name of a file being written; one line each.
std::string MarksLeft(const std::string& root) {
  std::string left;
  for (const std::string& p : Below(root)) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 07077) == S_ISVTX) left += "marked file " + p + "\n";
    if (HasAttribute(p, "zelt.filling")) left += "marked folder " + p + "\n";
    if (p.substr(p.rfind('/') + 1).rfind(".zelt-restore-", 0) == 0) left += "hidden leftover " + p + "\n";
  }
  return left;
}

// What a stopped run may leave: every folder it was filling (its mark, or
// on a file system without marks its form) open to its maker alone and
// without an ACL; a file marked unfinished only in such a folder, without
// an ACL either.
std::string OpenWhileFilled(const std::string& root, uid_t maker) {
  std::string wrong;
  for (const std::string& p : Below(root)) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    const bool acl = HasAttribute(p, "system.posix_acl_");
    if (S_ISDIR(st.st_mode) && FillMarked(p)) {
      if ((st.st_mode & 077) != 0 || st.st_uid != maker) wrong += "open while filled: " + p + "\n";
      if (acl) wrong += "an ACL while filled: " + p + "\n";
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & 07077) == S_ISVTX) {
      struct stat dir {};
      std::string folder = p.substr(0, p.rfind('/'));
      if (acl) wrong += "an ACL on a file being written: " + p + "\n";
      if (lstat(folder.c_str(), &dir) != 0 || (dir.st_mode & 077) != 0 || !FillMarked(folder))
        wrong += "a file being written in a folder open to others or unmarked: " + p + "\n";
    }
  }
  return wrong;
}

// The folders a report names "Not completed: <path> has the form..." or
// "Not restored: <path> is a folder a stopped restore made...", and those a
// stop report names to remove ("...once the folders it made are removed:
// <a>, <b> (the file system ...").
std::vector<std::string> NamedFolders(const std::string& out) {
  std::vector<std::string> named;
  for (const char* lead : {"Not completed: ", "Not restored: "}) {
    for (size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at + 1)) {
      size_t from = at + strlen(lead), end = out.find(' ', from);
      std::string rest = out.substr(end, 60);
      if (rest.rfind(" has the form of a folder a stopped restore", 0) == 0 ||
          rest.rfind(" is a folder a stopped restore made", 0) == 0)
        named.push_back(out.substr(from, end - from));
    }
  }
  const std::string removed = "once the folders it made are removed: ";
  size_t at = out.find(removed);
  if (at != std::string::npos) {
    size_t from = at + removed.size(), end = out.find(" (the file system", from);
    std::string list = out.substr(from, end - from);
    for (size_t p = 0; p <= list.size();) {
      size_t comma = list.find(", ", p);
      if (comma == std::string::npos) comma = list.size();
      named.push_back(list.substr(p, comma - p));
      p = comma + 2;
    }
  }
  return named;
}

// The status of an object that must not change: its identity, owner, mode,
// size, times and contents.
std::string Fingerprint(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + " " + std::to_string(st.st_ctim.tv_sec) +
         "." + std::to_string(st.st_ctim.tv_nsec) + " " + zt::ReadFile(path);
}

// A ramfs at `dir` in the test's own mount namespace, unmounted when it
// goes (before the test's folders are removed).
class Ramfs {
 public:
  explicit Ramfs(const std::string& dir) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    mounted_ = geteuid() == 0 && zt::PrivateMounts() && mount("none", dir.c_str(), "ramfs", 0, "mode=0755") == 0;
  }
  ~Ramfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class Life : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row& row = GetParam();
    until_ = std::chrono::steady_clock::now() + kRowBound;
    if (row.user != kRoot && geteuid() != 0) GTEST_SKIP() << "needs root for another user";
    if (row.tree == kTwoOwners && geteuid() != 0) GTEST_SKIP() << "needs root for other owners";
    chmod(tree.root().path().c_str(), 0755);
    src = tree.root().file("src");
    top = src + "/tree";
    stream = tree.root().file("F");
    version = tree.root().file("version");
    zt::WriteFile(version, kDebianVersion);
    chmod(version.c_str(), 0644);
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    if (row.place == kRamfs) {
      ramfs = std::make_unique<Ramfs>(tree.root().file("ramfs"));
      if (!ramfs->mounted()) GTEST_SKIP() << "no ramfs of the test's own";
      base = tree.root().file("ramfs");
    } else {
      base = tree.root().path();
    }
    if (row.user == kRootInUserNs) {
      for (const char* u : {"/usr/bin/unshare", "/bin/unshare"})
        if (access(u, X_OK) == 0) unshare = u;
      zt::ChildResult probe = zt::RunInChild([&] {
        execl(unshare.c_str(), "unshare", "--user", "--map-root-user", "/bin/true", static_cast<char*>(nullptr));
        return 127;
      });
      if (unshare.empty() || probe.exitCode != 0) GTEST_SKIP() << "no user namespace of the test's own";
    }
    owner = row.user == kUser ? kNobody : 0;
    maker = owner;
    if (row.tree == kRootOfNoType) {
      CraftRootOfNoType();
    } else if (row.tree == kTwoOwners) {
      MakeTwoOwners();
      Backup(src);
    } else {
      MakeFixture(row.user == kRootInUserNs ? 0 : kAclUser, row.user == kRoot);
      Backup(top);
    }
    chmod(stream.c_str(), 0644);
  }

  // The fixture tree at top, every object of `owner`'s (some of others'
  // where `others`); the ACLs name `aclUser`.
  void MakeFixture(uid_t aclUser, bool others) {
    const char* const kAccess = "system.posix_acl_access";
    const char* const kDefault = "system.posix_acl_default";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    // A file with an access ACL and attributes.
    zt::WriteFile(top + "/a_acl", "a file with an ACL");
    chmod((top + "/a_acl").c_str(), 0640);
    ASSERT_EQ(SetAcl(top + "/a_acl", kAccess, 6, aclUser, 6, 4, 6, 0), 0);
    ASSERT_EQ(setxattr((top + "/a_acl").c_str(), "user.one", "1", 1, 0), 0);
    // A folder with a default ACL (and an access one), and a file made in
    // it after, which carries what it inherited.
    ASSERT_EQ(mkdir((top + "/b_dflt").c_str(), 0750), 0);
    ASSERT_EQ(SetAcl(top + "/b_dflt", kAccess, 7, aclUser, 5, 5, 5, 0), 0);
    ASSERT_EQ(SetAcl(top + "/b_dflt", kDefault, 7, aclUser, 7, 5, 7, 0), 0);
    zt::WriteFile(top + "/b_dflt/f", "inherits");
    // A private folder with a large attribute.
    ASSERT_EQ(mkdir((top + "/c_attr").c_str(), 0700), 0);
    ASSERT_EQ(setxattr((top + "/c_attr").c_str(), "user.dir", std::string(3000, 'v').data(), 3000, 0), 0);
    zt::WriteFile(top + "/c_attr/g", "in a private folder");
    // A program file (root's gets a capability below).
    zt::WriteFile(top + "/d_cap", std::string(70000, 'p'));
    chmod((top + "/d_cap").c_str(), 0755);
    // A hard-link group whose first name lies in a folder before the one
    // that carries its data, both before the stop.
    for (const char* d : {"/e1", "/e2"}) ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
    zt::WriteFile(top + "/e2/n2", "the first group");
    ASSERT_EQ(link((top + "/e2/n2").c_str(), (top + "/e1/n1").c_str()), 0);
    // The folder with an ACL and attributes that the stop finds filled, the
    // large file with its own in it, and three files after it.
    ASSERT_EQ(mkdir((top + "/m_acl").c_str(), 0750), 0);
    ASSERT_EQ(SetAcl(top + "/m_acl", kAccess, 7, aclUser, 7, 5, 7, 0), 0);
    ASSERT_EQ(setxattr((top + "/m_acl").c_str(), "user.m", "folder", 6, 0), 0);
    std::string big(kBig, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + i / 4099);
    zt::WriteFile(top + "/m_acl/big", big);
    chmod((top + "/m_acl/big").c_str(), 0640);
    ASSERT_EQ(SetAcl(top + "/m_acl/big", kAccess, 6, aclUser, 4, 4, 4, 0), 0);
    ASSERT_EQ(setxattr((top + "/m_acl/big").c_str(), "user.big", "large", 5, 0), 0);
    for (const char* z : {"/z1", "/z2", "/z3"}) zt::WriteFile(top + "/m_acl" + z, z);
    // A hard-link group across folders after the stop.
    for (const char* d : {"/p1", "/p2"}) ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
    zt::WriteFile(top + "/p2/n4", "the second group");
    ASSERT_EQ(link((top + "/p2/n4").c_str(), (top + "/p1/n3").c_str()), 0);
    // A sparse file and a symbolic link.
    int fd = open((top + "/s_sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, (2 << 20) - 4), 4);
    close(fd);
    ASSERT_EQ(symlink("a_acl", (top + "/t_link").c_str()), 0);
    for (const std::string& p : Below(top)) ASSERT_EQ(lchown(p.c_str(), owner, owner), 0) << p;
    if (others) {
      for (const char* p : {"/a_acl", "/c_attr", "/c_attr/g", "/m_acl", "/m_acl/big", "/m_acl/z1", "/t_link"})
        ASSERT_EQ(lchown((top + p).c_str(), kCarol, kCarol), 0) << p;
      for (const char* p : {"/b_dflt/f", "/e2/n2"}) ASSERT_EQ(lchown((top + p).c_str(), kOther, kOther), 0) << p;
      ASSERT_EQ(setxattr((top + "/a_acl").c_str(), "trusted.kept", "root's", 6, 0), 0);
      // CAP_NET_RAW permitted and effective (a revision 2 capability; an
      // owner change or a write takes it away).
      const unsigned char cap[20] = {1, 0, 0, 2, 0, 0x20, 0, 0};
      ASSERT_EQ(setxattr((top + "/d_cap").c_str(), "security.capability", cap, sizeof cap, 0), 0);
    }
    time_t t = 1500000000;
    for (const std::string& p : Below(top)) SetTimes(p, t += 1000);
  }

  // A third user's private folder with the large file, and the folder of
  // the user who owns the target, later in the stream.
  void MakeTwoOwners() {
    for (const char* d : {"/m_carol", "/p_alice"}) ASSERT_EQ(mkdir((src + d).c_str(), 0700), 0);
    std::string big(kBig, 'c');
    zt::WriteFile(src + "/m_carol/big", big);
    zt::WriteFile(src + "/m_carol/secret", "carol's");
    zt::WriteFile(src + "/p_alice/hers", "alice's");
    for (const char* p : {"/m_carol", "/m_carol/big", "/m_carol/secret"})
      ASSERT_EQ(chown((src + p).c_str(), kCarol, kCarol), 0);
    for (const char* p : {"/p_alice", "/p_alice/hers"}) ASSERT_EQ(chown((src + p).c_str(), kAlice, kAlice), 0);
    chmod((src + "/m_carol/big").c_str(), 0600);
    chmod((src + "/m_carol/secret").c_str(), 0600);
    time_t t = 1500000000;
    for (const std::string& p : Below(src)) SetTimes(p, t += 1000);
  }

  // /x, then its /x/y of a type nothing makes.
  void CraftRootOfNoType() {
    sc::Stream s(8192);
    s.Start(2);
    s.ObjAttr(1, OBJ_DIR, "/x");
    s.ObjEnd(1);
    s.ObjAttr(2, OBJ_DOOR, "/x/y");
    s.ObjEnd(2);
    s.End();
    zt::WriteFile(stream, s.Bytes());
  }

  void Backup(const std::string& what) {
    zt::ProgramRun bk =
        tree.Run({"-vol", zt::MountOf(what), "-trees", what, "-output", stream}, {"ZELT_TEST_PROC_VERSION=" + version});
    bk.args[0] = FSBK_PATH;
    zt::ChildResult b = zt::RunInPty(bk, kRunMs);
    ASSERT_EQ(b.exitCode, 0) << b.out;
  }

  // The target of a run: a folder of the restoring user's (the target
  // owner's for kTwoOwners) with another owner's file in it.
  std::string Target(const std::string& name) {
    const Row& row = GetParam();
    std::string out = base + "/" + name;
    EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
    const uid_t holder = row.tree == kTwoOwners ? kAlice : owner;
    EXPECT_EQ(chown(out.c_str(), holder, holder), 0);
    const std::string bystander = out + "/zz_bystander";
    zt::WriteFile(bystander, "not the restore's");
    const uid_t other = owner == 0 ? kOther : 0;
    EXPECT_EQ(chown(bystander.c_str(), other, other), 0);
    chmod(bystander.c_str(), 0644);
    return out;
  }

  std::vector<std::string> Words(const std::string& out, Mode mode) const {
    const Row& row = GetParam();
    std::vector<std::string> w = {"-input", stream};
    switch (row.tree) {
      case kFull:
        w.insert(w.end(), {"-trees", top, "-into", out});
        break;
      case kFullAs:
        w.insert(w.end(), {"-trees", top, "-as", out + "/t"});
        break;
      case kTwoOwners:
        w.insert(w.end(), {"-trees", src + "/m_carol", "-as", out + "/c", "-trees", src + "/p_alice", "-as",
                           out + "/a"});
        break;
      case kRootOfNoType:
        w.insert(w.end(), {"-trees", "/x/y", "-into", out});
        break;
    }
    if (mode == kOverwrite) w.push_back("-overwrite");
    if (mode == kNoOverwrite) w.push_back("-no_overwrite");
    if (mode == kOldMerge) w.push_back("-merge_new");
    if (row.place == kNoProtect) w.push_back("-no_protect");
    return w;
  }

  // A run of fsrs with `words` as the row's user, `stop` at a write of the
  // large file, with `env`.
  zt::ChildResult Fsrs(std::vector<std::string> words, Mode mode, Halt stop,
                       std::vector<std::string> env = {}) const {
    const Row& row = GetParam();
    env.insert(env.end(), {"ZELT_TEST_PROC_VERSION=" + version, "ZR4CHECKPOINTDIR", "ZELT_TEST_NO_TMPFILE",
                           mode == kOldMerge ? "ZR4OLDMERGE=1" : "ZR4OLDMERGE"});
    if (row.place == kNoMarks) env.push_back("ZELT_TEST_NO_MARK=1");
    if (stop == kSigkillNext) {
      env.insert(env.end(), {"ZELT_TEST_CKP_KILL=name:/p1", "ZELT_TEST_CKP_SIGNAL"});
    } else if (stop == kOutOfFiles) {
      // The second decision for e1: its own, then the way to its name.
      env.insert(env.end(), {"ZELT_TEST_CKP_KILL=emfile:2:/e1", "ZELT_TEST_CKP_SIGNAL"});
    } else if (stop != kNone && stop != kFileSizeLimit && stop != kStreamCut) {
      const std::string big = row.tree == kTwoOwners ? "/m_carol/big" : "/m_acl/big";
      env.push_back(row.at == kAtLinkData ? "ZELT_TEST_CKP_KILL=name:/e2/n2" : "ZELT_TEST_CKP_KILL=write:3:" + big);
      env.push_back(std::string("ZELT_TEST_CKP_SIGNAL=") + (stop == kSigint ? "INT" : stop == kSigterm ? "TERM" : "KILL"));
    } else {
      env.insert(env.end(), {"ZELT_TEST_CKP_KILL", "ZELT_TEST_CKP_SIGNAL"});
    }
    zt::ProgramRun run = tree.Run(words, env);
    // Within the row's bound.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now()).count();
    if (left < 1000) {
      ADD_FAILURE() << "the row's runs went past its bound: fsrs not run again";
      zt::ChildResult none;
      none.exitCode = -1;
      none.timedOut = true;
      return none;
    }
    if (stop == kFileSizeLimit) run.args.insert(run.args.begin(), {"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\""});
    if (row.user == kRootInUserNs) run.args.insert(run.args.begin(), {unshare, "--user", "--map-root-user"});
    return RunAs(run, row.user == kUser, static_cast<int>(std::min<long long>(kRunMs, left)));
  }

  // The trees restored below `out` against their sources, "" when alike.
  // Where the file system keeps no ACLs, an object with one gives its owning
  // group its entry's rights within the mask, not the mask its mode holds
  // in the source (docs/limits.md): a mode that differs so is no difference.
  std::string Compared(const std::string& out) const {
    const Row& row = GetParam();
    zt::TreeCompareOptions o;
    o.xattrs = row.place != kRamfs;
    auto compare = [&](const std::string& from, const std::string& to) {
      const std::string diff = zt::CompareTrees(from, to, "", o);
      return row.place == kRamfs ? WithoutAclModes(diff, from, to) : diff;
    };
    if (row.tree == kTwoOwners) return compare(src + "/m_carol", out + "/c") + compare(src + "/p_alice", out + "/a");
    if (row.tree == kFullAs) return compare(top, out + "/t");
    return compare(top, out + top);
  }

  // The lines of `diff` (of the trees `from` and `to`) but those of a mode
  // that is the source's with the owning group's rights within its ACL's
  // mask.
  static std::string WithoutAclModes(const std::string& diff, const std::string& from, const std::string& to) {
    std::istringstream lines(diff);
    std::string line, kept;
    while (std::getline(lines, line)) {
      struct stat a {}, b {};
      const std::string rel = line.substr(line.find(' ') + 1);
      if (line.rfind("mode ", 0) == 0 && lstat((from + rel).c_str(), &a) == 0 && lstat((to + rel).c_str(), &b) == 0) {
        int rights = -1;
        for (const auto& at : zt::PathAttributes(from + rel))
          if (at.first == "system.posix_acl_access") rights = AclGroupWithinMask(at.second);
        if (rights >= 0 && (b.st_mode & 07777) == ((a.st_mode & 07707) | static_cast<mode_t>(rights) << 3)) continue;
      }
      kept += line + "\n";
    }
    return kept;
  }

  void Live(const std::string& name, Halt stop, const std::string& whole);

  AgentTree tree;
  std::unique_ptr<Ramfs> ramfs;
  std::string src, top, stream, version, base, unshare;
  uid_t owner = 0, maker = 0;
  std::chrono::steady_clock::time_point until_;
};

TEST_P(Life, Row) {
  const Row& row = GetParam();
  if (row.tree == kRootOfNoType) {
    const std::string out = Target("out");
    const std::vector<std::string> words = Words(out, row.mode);
    // The object cannot be made (84/22): the folder made on the way to it
    // gets its mode and loses its mark all the same.
    zt::ChildResult r = Fsrs(words, row.mode, kNone);
    EXPECT_NE(r.out.find("22:"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(lstat((out + "/x").c_str(), &st), 0) << r.out;
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << r.out;
    EXPECT_EQ(MarksLeft(out), "") << r.out;
    return;
  }

  // What the command makes uninterrupted, the folders on the way among it.
  std::string whole;
  if (row.tree == kFull) {
    whole = Target("whole");
    zt::ChildResult r = Fsrs(Words(whole, row.mode), row.mode, kNone);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // (-no_protect makes objects with their modes open to all, and gives
    // them no owner: the uninterrupted run is the measure.)
    if (row.place != kNoProtect) {
      EXPECT_EQ(Compared(whole), "") << "uninterrupted\n" << r.out;
    }
  }
  if (row.stop != kEachSignal) {
    Live("out", row.stop, whole);
    return;
  }
  for (Halt stop : {kSigint, kSigterm, kSigkill}) {
    SCOPED_TRACE(kStopNames[stop]);
    Live(std::string("out_") + kStopNames[stop], stop, whole);
    if (HasFailure()) return;
  }
}

// The row's life on the target `name`, stopped by `stop`; `whole` holds
// what the command makes uninterrupted ("" when not made).
void Life::Live(const std::string& name, Halt stop, const std::string& whole) {
  const Row& row = GetParam();
  const std::string out = Target(name);
  const std::vector<std::string> words = Words(out, row.mode);
  const std::string bystander = out + "/zz_bystander";
  const std::string before = Fingerprint(bystander);

  std::vector<std::string> first = words;
  if (row.then == kResume) first.insert(first.end(), {"-session_id", "S1", "-start_time", "1700000000"});
  if (stop == kStreamCut) {
    // The stream as far as 2 MiB into the large file's data.
    const std::string bytes = zt::ReadFile(stream);
    const size_t at = bytes.find(top + "/m_acl/big" + std::string(1, '\0'));
    ASSERT_NE(at, std::string::npos);
    first[1] = base + "/" + name + ".cut";
    zt::WriteFile(first[1], bytes.substr(0, at + (2u << 20)));
  }
  zt::ChildResult r = Fsrs(first, row.mode, stop, {"ZR4CHECKPOINTFLUSHINTERVAL=0"});
  const std::string cut = row.tree == kTwoOwners     ? out + "/c/big"
                          : row.tree == kFullAs && stop == kOutOfFiles ? out + "/t/e2/n2"
                          : row.tree == kFullAs     ? out + "/t/m_acl/big"
                          : row.at == kAtLinkData ? out + top + "/e2/n2"
                                                    : out + top + "/m_acl/big";
  switch (stop) {
    case kNone:
      ASSERT_EQ(r.exitCode, 0) << r.out;
      break;
    case kSigint:
    case kSigterm:
      ASSERT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.out.find(std::string("The restore was stopped by ") + (stop == kSigint ? "SIGINT" : "SIGTERM") +
                           " in the middle of " + cut + ": "),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("; the same command run again completes the restore"), std::string::npos) << r.out;
      EXPECT_NE(access(cut.c_str(), F_OK), 0) << "a cut file at its name";
      break;
    case kSigkill:
    case kSigkillNext:
      ASSERT_EQ(r.signal, SIGKILL) << r.out;
      break;
    case kFileSizeLimit:
      // The write past the limit fails: the file is named, the run does not
      // end with 0, and no signal ends it.
      EXPECT_EQ(r.signal, 0) << r.out;
      EXPECT_NE(r.exitCode, 0) << r.out;
      EXPECT_NE(r.out.find("120:" + cut + "|"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("The restore is not complete: "), std::string::npos) << r.out;
      break;
    case kOutOfFiles:
      // The file whose names were being made is named as the one not
      // restored, and none of its names stands.
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.out.find("The restore cannot open more files ("), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(", in the middle of " + cut + ", which is not restored"), std::string::npos) << r.out;
      EXPECT_NE(access(cut.c_str(), F_OK), 0) << "a name of a group whose names were not all made\n" << r.out;
      break;
    case kStreamCut:
      // Named with what replaces it; the run does not end with 0.
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.out.find("124:" + cut + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(access(cut.c_str(), F_OK), 0) << "the cut file at its name, as far as it came";
      break;
    case kEachSignal:
      break;
  }
  if (row.at == kAtLinkData) {
    // The stop came where the folder of the group's first name is finished
    // (its mode as the source's) and the name waits for the data.
    struct stat got {}, want {};
    ASSERT_EQ(lstat((out + top + "/e1").c_str(), &got), 0) << r.out;
    ASSERT_EQ(lstat((top + "/e1").c_str(), &want), 0);
    EXPECT_EQ(got.st_mode, want.st_mode) << "e1 not finished before the stop\n" << r.out;
    EXPECT_NE(access((out + top + "/e1/n1").c_str(), F_OK), 0) << r.out;
  }
  // Nothing of another owner reached while it was filled.
  EXPECT_EQ(OpenWhileFilled(out, maker), "") << r.out;
  if (!whole.empty() && (stop == kSigint || stop == kSigterm)) {
    // The folders on the way got their mode, as an uninterrupted run gives
    // them at its end.
    for (std::string way = out + top.substr(0, top.rfind('/')); way.size() > out.size();
         way = way.substr(0, way.rfind('/'))) {
      struct stat got {}, want {};
      ASSERT_EQ(lstat(way.c_str(), &got), 0) << way;
      ASSERT_EQ(lstat((whole + way.substr(out.size())).c_str(), &want), 0) << way;
      EXPECT_EQ(got.st_mode, want.st_mode) << way;
      EXPECT_EQ(got.st_uid, want.st_uid) << way;
    }
  }
  if (row.user == kRootInUserNs) {
    // Root whose trusted attributes are refused marks with the user name.
    bool userMark = false;
    for (const std::string& p : Below(out))
      for (const auto& a : zt::PathAttributes(p)) userMark = userMark || a.first == "user.zelt.filling";
    EXPECT_TRUE(userMark) << "no folder marked";
  }
  std::vector<std::string> stopNamed = NamedFolders(r.out);

  if (row.between == kRenamedToHers) {
    // The target's owner renames the third user's folder, which the stopped
    // run filled, to the name of her own folder in the backup.
    zt::ChildResult renamed = zt::RunInChild([&] {
      if (setgroups(0, nullptr) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 ||
          setresuid(kAlice, kAlice, kAlice) != 0)
        return 10;
      return rename((out + "/c").c_str(), (out + "/a").c_str()) == 0 ? 0 : 11;
    });
    ASSERT_EQ(renamed.exitCode, 0);
  }
  if (row.between == kLookAlike) {
    // The user puts a folder of her own in place of the finished e1: its
    // mode, and a copy of the attribute the stopped run left on it.  (A
    // folder made after e1 is removed may get its inode number again: the
    // restoring user's own folder she gives the mark of her restore is
    // taken as its own, as a folder being filled is.)
    const std::string e1 = out + top + "/e1";
    std::vector<std::pair<std::string, std::string>> marks;
    for (const auto& a : zt::PathAttributes(e1))
      if (a.first.find("zelt.filling") != std::string::npos) marks.push_back(a);
    EXPECT_FALSE(marks.empty()) << "no mark on the finished folder that owes a name";
    zt::ChildResult swapped = zt::RunInChild([&] {
      if (setgroups(0, nullptr) != 0 || setresgid(owner, owner, owner) != 0 || setresuid(owner, owner, owner) != 0)
        return 10;
      // Made while e1 still stands, so that it is another folder.
      const std::string hers = e1 + "x";
      if (mkdir(hers.c_str(), 0755) != 0 || chmod(hers.c_str(), 0755) != 0) return 11;
      for (const auto& a : marks)
        if (setxattr(hers.c_str(), a.first.c_str(), a.second.data(), a.second.size(), 0) != 0) return 12;
      return rmdir(e1.c_str()) == 0 && rename(hers.c_str(), e1.c_str()) == 0 ? 0 : 13;
    });
    ASSERT_EQ(swapped.exitCode, 0);
  }

  // The same command, or the resume, or the stop report's advice.
  std::vector<std::string> again = words;
  if (row.then == kResume)
    again.insert(again.end(), {"-session_id", "S2", "-resume", "S1", "-start_time", "1700000000"});
  if (row.then == kRemoveNamed && !stopNamed.empty())
    for (const std::string& p : stopNamed) std::filesystem::remove_all(p);
  zt::ChildResult next = Fsrs(again, row.mode, kNone);
  if (row.between == kLookAlike) {
    // Her folder is refused, as -no_overwrite refuses any, and nothing is
    // made in it.
    EXPECT_NE(next.out.find(out + top + "/e1"), std::string::npos) << next.out;
    const std::vector<std::string> numbers = rt::MessageNumbers(next.out);
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), "116"), numbers.end()) << next.out;
    EXPECT_EQ(Names(out + top + "/e1"), std::set<std::string>{}) << next.out;
    return;
  }
  if (row.place == kNoProtect && stop == kSigkill && (row.mode == kNoOverwrite || row.mode == kOldMerge)) {
    // Nothing tells the killed run's folders from a user's: -no_overwrite
    // refuses them, old merge leaves them without their attributes, and
    // the run ends with 0 short of the source (docs/limits.md); a merge run
    // completes the restore.
    EXPECT_EQ(next.exitCode, 0) << next.out;
    EXPECT_NE(zt::CompareTrees(whole, out, top.substr(0, top.find('/', 1))), "") << next.out;
    next = Fsrs(Words(out, kMerge), kMerge, kNone);
  }
  if (stop == kStreamCut && (row.mode == kNoOverwrite || row.mode == kOldMerge)) {
    // The cut file is kept and named, as any file of that name; the merge
    // the first run named completes the restore.
    EXPECT_EQ(next.exitCode, 0) << next.out;
    EXPECT_NE(next.out.find("116:" + cut + "\n"), std::string::npos) << next.out;
    next = Fsrs(Words(out, kMerge), kMerge, kNone);
  }
  // After a kill on a file system without marks, the folders on the way
  // (-into) and the tree's folder where the mode would refuse it or leave it
  // so (-as; a merge gives it its attributes).
  const bool named = row.between == kRenamedToHers ||
                     (row.place == kRamfs && row.stop == kSigkill && (row.tree == kFull || row.mode != kMerge));
  if (named) {
    // What the run cannot know as its own is named with what to do, and the
    // run does not end with 0.
    EXPECT_EQ(next.exitCode, 1) << next.out;
    std::vector<std::string> names = NamedFolders(next.out);
    EXPECT_FALSE(names.empty()) << next.out;
    EXPECT_NE(next.out.find("The restore is not complete: "), std::string::npos) << next.out;
    if (row.between == kRenamedToHers) {
      // The third user's folder was given to nobody.
      EXPECT_EQ(names, std::vector<std::string>{out + "/a"}) << next.out;
      for (const std::string& p : Below(out + "/a")) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_NE(st.st_uid, kAlice) << p << " given to the target's owner\n" << next.out;
      }
      struct stat a {};
      ASSERT_EQ(lstat((out + "/a").c_str(), &a), 0);
      EXPECT_EQ(a.st_mode & 077, 0u) << "open to others";
    }
    if (row.then == kRemoveNamed) {
      for (const std::string& p : names) std::filesystem::remove_all(p);
      next = Fsrs(words, row.mode, kNone);
    } else {
      next = Fsrs(Words(out, kMerge), kMerge, kNone);
    }
  }
  EXPECT_EQ(next.exitCode, 0) << next.out;
  EXPECT_EQ(next.out.find("68:"), std::string::npos) << "kept as newer\n" << next.out;
  if (row.place != kNoProtect) {
    EXPECT_EQ(Compared(out), "") << next.out;
  }
  if (!whole.empty()) {
    // From the first folder the restore made in the target down; after a
    // kill under -no_protect from the tree down: the folders on the way keep
    // the times the killed run left them (nothing tells them from a user's).
    const bool fromTree = row.place == kNoProtect && stop == kSigkill;
    EXPECT_EQ(zt::CompareTrees(whole, out, fromTree ? top : top.substr(0, top.find('/', 1))), "")
        << "not as an uninterrupted run\n"
        << next.out;
  }
  EXPECT_EQ(MarksLeft(out), "") << next.out;
  EXPECT_EQ(Fingerprint(bystander), before) << "another owner's file changed";
}

INSTANTIATE_TEST_SUITE_P(Table, Life, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
