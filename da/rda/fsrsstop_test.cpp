// fsrs stopped in the middle of a large file (Ctrl-C to its process group,
// SIGTERM to the agent alone, SIGKILL through the test seam), then run again
// with the same options: the interrupted run names the file it cut and ends
// with a failure, leaves nothing unfinished at the file's name (nor at the
// other names of its hard-link group; a file written over in place through
// a kept link is marked unfinished), its relay child ends and no segment
// stays; the run again gives every file whole.
//
// The input is a FIFO whose writer pauses until the relay has taken what it
// was given; the signal is sent once the agent is found waiting for the
// rest, with the file open and no read or write of it or its relay between
// two looks in /proc, so it comes in the wait whatever the load: a stop,
// never a failed wait.  Cases: the file made at its name with the
// unfinished mark in the folder the restore made (run again with the
// default options and with -merge), or, with ZELT_TEST_NO_TMPFILE (which
// also takes that way away), under its hidden name; a hard-link group; a
// file written in place through a kept link under -overwrite -slink; a
// resume after Ctrl-C.  In each conflict mode (merge, -overwrite,
// -no_overwrite, old merge), stopped by Ctrl-C, SIGTERM or a kill and run
// again with the same command, the target equals what the uninterrupted
// command makes (the folders on the way to the -into folder with their
// owners, modes and times among it; after an orderly stop those already),
// and nothing is left marked.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentrun.h"
#include "rda/fsrstest.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

const size_t kBig = 4u << 20;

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
// every 5 ms, within a bound; false when it never came.
bool StuckInTheWait(pid_t pid, const std::string& dir) {
  auto look = [&](std::vector<ProcLook>* all) {
    all->clear();
    all->push_back(Look(pid));
    for (pid_t kid : Children(pid)) all->push_back(Look(kid));
  };
  auto inPoll = [](long nr) { return nr == 7 || nr == 23 || nr == 232 || nr == 270 || nr == 271 || nr == 281 || nr == 441; };
  std::vector<ProcLook> before, after;
  for (int i = 0; i < 4000; i++) {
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
// child among them), within a bound.
bool GroupEnded(pid_t group) {
  for (int i = 0; i < 1000; i++) {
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
    zt::ChildResult b = zt::RunInPty(bk);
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
    zt::ChildResult again = zt::RunInPty(run);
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
      r = zt::RunInPty(Restore(out, input, more, env), zt::kChildTimeoutMs, [&](pid_t pid) { agent = pid; });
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
  zt::ChildResult cut = zt::RunInPty(Restore(out, input));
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

// The folders and files below `root`: a file left with the mode that marks
// it unfinished (the sticky bit, nothing but its owner's bits), or a folder
// with the mark of a folder being filled, one line each.
std::string MarksLeft(const std::string& root) {
  std::string left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 07077) == S_ISVTX) left += "marked file " + e.path().string() + "\n";
    if (S_ISDIR(st.st_mode))
      for (const auto& a : zt::PathAttributes(e.path()))
        if (a.first.find("zelt") != std::string::npos) left += a.first + " on " + e.path().string() + "\n";
  }
  return left;
}

// Stopped by Ctrl-C, by SIGTERM or killed in the middle of big, in every
// conflict mode (merge, -overwrite, -no_overwrite and old merge), then the
// same command again: the target equals what an uninterrupted restore with
// that command makes, the folders on the way to the -into target and the
// tree's own with their owners, modes and times among it, the tree equals
// the backup, and nothing is left marked.  The stopped run says so; an
// orderly stop gives the folders on the way their mode before it ends.
TEST_F(Stop, TheSameCommandCompletesAStoppedRestoreInEveryMode) {
  Backup();
  const struct {
    const char* what;
    std::vector<std::string> words;
    std::vector<std::string> env;
  } modes[] = {{"merge", {}, {}},
               {"-overwrite", {"-overwrite"}, {}},
               {"-no_overwrite", {"-no_overwrite"}, {}},
               {"old merge", {"-merge_new"}, {"ZR4OLDMERGE=1"}}};
  enum End { kCtrlC, kSigterm, kKill };
  int n = 0;
  for (const auto& m : modes) {
    // What the same command makes uninterrupted.
    const std::string whole = tree.root().file("whole" + std::to_string(n));
    mkdir(whole.c_str(), 0755);
    zt::ChildResult r = zt::RunInPty(Restore(whole, stream, m.words, m.env));
    ASSERT_EQ(r.exitCode, 0) << m.what << "\n" << r.out;
    ASSERT_EQ(zt::CompareTrees(top, whole + top), "") << m.what;
    for (End end : {kCtrlC, kSigterm, kKill}) {
      const std::string what = std::string(m.what) + (end == kCtrlC ? ", Ctrl-C" : end == kSigterm ? ", SIGTERM" : ", killed");
      SCOPED_TRACE(what);
      const std::string out = tree.root().file("out" + std::to_string(n));
      const std::string input = tree.root().file("in" + std::to_string(n++));
      if (end == kKill) {
        mkdir(out.c_str(), 0755);
        std::vector<std::string> env = m.env;
        env.push_back("ZELT_TEST_CKP_KILL=write:40");
        r = zt::RunInPty(Restore(out, stream, m.words, env));
        ASSERT_EQ(r.signal, SIGKILL) << r.out;
        zt::WriteFile(input, bytes);
      } else {
        StopInBig(out, input, end == kCtrlC ? SIGINT : SIGTERM, end == kCtrlC, m.words, m.env);
        // The folders on the way got their mode, as an uninterrupted run
        // gives them at its end.
        for (std::string way = out + top.substr(0, top.rfind('/')); way.size() > out.size();
             way = way.substr(0, way.rfind('/'))) {
          struct stat got {}, want {};
          ASSERT_EQ(lstat(way.c_str(), &got), 0) << way;
          ASSERT_EQ(lstat((whole + way.substr(out.size())).c_str(), &want), 0) << way;
          EXPECT_EQ(got.st_mode, want.st_mode) << way;
          EXPECT_EQ(got.st_uid, want.st_uid) << way;
        }
      }
      zt::ChildResult again = zt::RunInPty(Restore(out, input, m.words, m.env));
      EXPECT_EQ(again.exitCode, 0) << again.out;
      EXPECT_EQ(zt::CompareTrees(top, out + top), "") << again.out;
      // From the first folder the restore made in the -into folder down.
      EXPECT_EQ(zt::CompareTrees(whole, out, top.substr(0, top.find('/', 1))), "") << "not as an uninterrupted run\n"
                                                                                   << again.out;
      EXPECT_EQ(MarksLeft(out), "");
      if (HasFailure()) return;
    }
  }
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
      zt::ChildResult r = zt::RunInPty(Restore(out, stream, {}, killed));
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
  zt::ChildResult r = zt::RunInPty(Restore(out, stream, {}, {"ZELT_TEST_CKP_KILL=write:40"}));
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
        killed ? zt::RunInPty(Restore(out, stream, {"-overwrite", "-slink"}, {"ZELT_TEST_CKP_KILL=write:40"}))
               : zt::RunInPty(Restore(out, cutStream, {"-overwrite", "-slink"}));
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
    zt::ChildResult merge = zt::RunInPty(tree.Run({"-trees", top, "-as", elsewhere, "-input", stream}));
    EXPECT_EQ(merge.exitCode, 0) << merge.out;
    EXPECT_TRUE(zt::ReadFile(elsewhere + "/big") == zt::ReadFile(top + "/big")) << merge.out;
    EXPECT_EQ(merge.out.find("68:"), std::string::npos) << merge.out;
  }
}

}  // namespace
