// fsrs on trees backed up by fsbk, in the runs a user meets: one -trees per
// file of many folders under a low limit of open files, a shared folder
// where another user has put something at the hidden name of a file (a file
// system without O_TMPFILE), the same restore run again and a later backup
// restored over it (merge), and a restore stopped after its links were made
// and resumed.  Cases: 150 files in folders of their own restored in place
// with a -trees each under a limit of 64 open files (all come back), and a
// tree deeper than that limit allows (the restore stops, exit 1); a sticky
// shared folder without O_TMPFILE (the seam) where another user's link,
// FIFO or folder, or a file of root's with a second name, stands at one or
// all eight of the names an older restore took for bob's file, which anyone
// could work out (bob's file comes back under a random hidden name, what
// stood there stays); a user's key file of mode 01600 (the unfinished mode)
// rewritten since its backup, kept by merge and -no_overwrite and replaced
// only by -overwrite, as root and as nobody, and one an earlier restore
// made in a finished folder of mode 0700 kept by merge and -no_overwrite;
// nobody's restore of root's folders, uninterrupted and killed and run
// again, leaving none of them marked; links restored with their times, the
// same restore again silent and a later backup's changed link replacing
// the old one in merge; a restore killed after its links were made (their
// times also taken away) resumed without a report; files of thirteen modes
// restored into a folder the restore made under the umasks 022, 077 and 0,
// each with its recorded mode and none with the unfinished mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agentrun.h"
#include "rda/fsrstest.h"
#include "rda/posix.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

const uid_t kNobody = 65534;

void SetTimes(const std::string& path, time_t mtime) {
  struct timespec ts[2] = {{mtime - 100, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

std::string LinkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// Lines of `out` that hold `text`.
int Lines(const std::string& out, const std::string& text) { return zt::CountOf(out, text); }

class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tree.root().file("src");
    mkdir(src.c_str(), 0755);
    // Everyone may walk down to the test's folders.
    chmod(tree.root().path().c_str(), 0755);
  }

  // fsbk backs the trees `trees` up to the file `stream`.
  void Backup(const std::vector<std::string>& trees, const std::string& stream) {
    std::vector<std::string> words = {"-vol", zt::MountOf(src), "-trees"};
    words.insert(words.end(), trees.begin(), trees.end());
    words.insert(words.end(), {"-output", stream, "-id", "5"});
    zt::ProgramRun bk = tree.Run(words);
    bk.args[0] = FSBK_PATH;
    zt::ChildResult b = zt::RunInPty(bk);
    ASSERT_EQ(b.exitCode, 0) << b.out;
  }

  // fsrs with `words`; with `files` above 0, under that limit of open
  // files (set in the shell that starts it).
  zt::ChildResult Fsrs(const std::vector<std::string>& words, const std::vector<std::string>& env = {}, int files = 0) {
    std::vector<std::string> e = {"ZELT_TEST_NO_TMPFILE", "ZELT_TEST_CKP_KILL", "ZR4CHECKPOINTDIR",
                                  "ZR4CHECKPOINTFLUSHINTERVAL"};
    e.insert(e.end(), env.begin(), env.end());
    zt::ProgramRun run = tree.Run(words, e);
    if (files > 0)
      run.args.insert(run.args.begin(),
                      {"/bin/sh", "-c", "ulimit -n " + std::to_string(files) + " && exec \"$@\"", "sh"});
    return zt::RunInPty(run);
  }

  AgentTree tree;
  std::string src;
};

// ---- More trees than descriptors ---------------------------------------------------

// 150 files, each in its own folder, restored in place with a -trees each
// under a limit of 64 open files: every tree's target is its own folder,
// and the restore holds only the targets in use, so every file comes back.
// A tree deeper than the limit allows (the walk holds a descriptor per
// level) stops the restore loudly, as aborted (exit 1, never a report per
// object and a success).
TEST_F(Runs, ManyTreesUnderALowLimitOfOpenFiles) {
  const int kFolders = 150;
  std::vector<std::string> trees;
  for (int i = 0; i < kFolders; i++) {
    std::string d = src + "/d" + std::to_string(i);
    mkdir(d.c_str(), 0755);
    zt::WriteFile(d + "/f", "file " + std::to_string(i));
    trees.push_back(d + "/f");
  }
  const std::string stream = tree.root().file("F");
  Backup({src}, stream);
  for (const std::string& t : trees) ASSERT_EQ(unlink(t.c_str()), 0);
  std::vector<std::string> words = {"-input", stream, "-trees"};
  words.insert(words.end(), trees.begin(), trees.end());
  zt::ChildResult r = Fsrs(words, {}, 64);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(rt::MessageNumbers(r.out), (std::vector<std::string>{"131", "132"})) << r.out;
  int back = 0;
  for (int i = 0; i < kFolders; i++) back += zt::ReadFile(trees[i]) == "file " + std::to_string(i) ? 1 : 0;
  EXPECT_EQ(back, kFolders) << r.out;

  // 80 levels below the target, restored into an empty folder.
  std::string deep = src + "/deep";
  mkdir(deep.c_str(), 0755);
  for (int i = 0; i < 80; i++) {
    deep += "/l" + std::to_string(i);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  zt::WriteFile(deep + "/bottom", "at the bottom");
  const std::string deepStream = tree.root().file("D");
  Backup({src + "/deep"}, deepStream);
  const std::string out = tree.root().file("out");
  mkdir(out.c_str(), 0755);
  r = Fsrs({"-input", deepStream, "-trees", src + "/deep", "-into", out}, {}, 64);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Lines(r.out, "The restore cannot open more files ("), 1) << r.out;
  EXPECT_EQ(rt::MessageNumbers(r.out), (std::vector<std::string>{"131", "133"})) << r.out;
}

// ---- Modes of files made in the restore's own folders ----------------------------

// A file made in a folder the restore made is made at its name with the
// mode that marks it unfinished, which its attributes replace with its
// recorded mode: every mode comes back as it was backed up, whatever the
// agent's umask takes away from a file it makes, and no file keeps the
// mark.
TEST_F(Runs, FilesInAFolderTheRestoreMadeGetTheirRecordedModes) {
  const mode_t modes[] = {0666, 0664, 0755, 0750, 0700, 0644, 0640, 0604, 0600, 0444, 0400, 0200, 0};
  const std::string m = src + "/m";
  mkdir(m.c_str(), 0755);
  for (mode_t mode : modes) {
    const std::string f = m + "/f" + std::to_string(mode);
    zt::WriteFile(f, "mode " + std::to_string(mode));
    ASSERT_EQ(chmod(f.c_str(), mode), 0);
  }
  const std::string stream = tree.root().file("F");
  Backup({m}, stream);
  for (const char* mask : {"022", "077", "0"}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    const std::string out = tree.root().file(std::string("out") + mask);
    mkdir(out.c_str(), 0755);
    zt::ProgramRun run = tree.Run({"-input", stream, "-trees", m, "-into", out},
                                  {"ZELT_TEST_NO_TMPFILE", "ZELT_TEST_CKP_KILL", "ZR4CHECKPOINTDIR"});
    run.args.insert(run.args.begin(), {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$@\"", "sh"});
    zt::ChildResult r = zt::RunInPty(run);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (mode_t mode : modes) {
      struct stat st = Lstat(out + m + "/f" + std::to_string(mode));
      EXPECT_EQ(st.st_mode & 07777, mode) << "f" << std::to_string(mode);
    }
    EXPECT_EQ(zt::CompareTrees(m, out + m), "") << r.out;
  }
}

// ---- A file whose mode is the one that marks an unfinished file -----------------------

// Runs fsrs with `words` on a pseudo-terminal, as nobody when `nobody`.
zt::ChildResult FsrsAs(const AgentTree& tree, const std::vector<std::string>& words, bool nobody) {
  return RunAs(tree.Run(words, {"ZELT_TEST_NO_TMPFILE", "ZELT_TEST_CKP_KILL", "ZR4CHECKPOINTDIR"}), nobody);
}

// A user's file whose mode happens to be the one that marks a file the
// restore is writing at its name (01600: the sticky bit, its owner's read
// and write), in a folder open to its owner alone, rewritten since its
// backup (newer, the same mode): a restore in place keeps it under merge
// (saying that the one on disk is newer) and -no_overwrite (saying that it
// exists), and only -overwrite replaces it; as root, and as nobody on her
// own file.  So does root's merge with a file of that mode that an earlier
// restore made (its recorded mode) in a folder it made and finished.
TEST_F(Runs, AUsersFileOfTheUnfinishedModeGoesThroughItsMode) {
  for (bool nobody : {false, true}) {
    if (nobody && geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as the user running the test");
    const uid_t owner = nobody ? kNobody : geteuid();
    const std::string keys = src + (nobody ? "/nkeys" : "/keys");
    const std::string key = keys + "/k.key";
    ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
    zt::WriteFile(key, "the old key");
    ASSERT_EQ(chmod(key.c_str(), 01600), 0);
    ASSERT_EQ(chown(keys.c_str(), owner, owner), 0);
    ASSERT_EQ(chown(key.c_str(), owner, owner), 0);
    SetTimes(key, 1500000000);
    SetTimes(keys, 1500000100);
    const std::string stream = tree.root().file(nobody ? "NK" : "K");
    Backup({keys}, stream);
    ASSERT_EQ(chmod(stream.c_str(), 0644), 0);
    const struct {
      const char* mode;
      const char* after;
      const char* report;  // "" none
    } cases[] = {{"-merge_new", "the new key", "68:" }, {"-no_overwrite", "the new key", "116:"},
                 {"-overwrite", "the old key", ""}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      // Rewritten since the backup: newer, its mode as it was.
      zt::WriteFile(key, "the new key");
      ASSERT_EQ(chmod(key.c_str(), 01600), 0);
      ASSERT_EQ(chown(key.c_str(), owner, owner), 0);
      SetTimes(key, 1600000000);
      // The file itself as the tree: its folder lies above the output
      // root, where every mode enters it.
      zt::ChildResult r = FsrsAs(tree, {"-input", stream, "-trees", key, c.mode}, nobody);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(zt::ReadFile(key), c.after) << r.out;
      if (c.report[0] != '\0') {
        EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
      }
      EXPECT_EQ(Lstat(key).st_mode & 07777, 01600u);
    }
  }
  // Made by an earlier restore with its recorded mode, in a folder it made
  // (its maker's, open to its owner alone, as it was backed up) and
  // finished; rewritten since.
  const std::string keys = src + "/keys";
  const std::string out = tree.root().file("earlier");
  mkdir(out.c_str(), 0755);
  const std::string stream = tree.root().file("K");
  zt::ChildResult r = FsrsAs(tree, {"-input", stream, "-trees", keys, "-into", out}, false);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string key = out + keys + "/k.key";
  ASSERT_EQ(zt::ReadFile(key), "the old key");
  ASSERT_EQ(Lstat(key).st_mode & 07777, 01600u);
  ASSERT_EQ(Lstat(out + keys).st_mode & 07777, 0700u);
  for (const char* mode : {"-merge_new", "-no_overwrite"}) {
    SCOPED_TRACE(std::string("made by an earlier restore, ") + mode);
    zt::WriteFile(key, "the new key");
    SetTimes(key, 1600000000);
    r = FsrsAs(tree, {"-input", stream, "-trees", keys + "/k.key", "-into", out, mode}, false);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(zt::ReadFile(key), "the new key") << r.out;
  }
}

// A user's restore of folders of another owner (root's: she may make them,
// not give them their owner) finishes them without their attributes, as a
// user's restore always did: none of them keeps the mark of a folder being
// filled, uninterrupted or killed and run again.
TEST_F(Runs, AUsersRestoreOfAnotherOwnersFoldersLeavesNoneMarked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and another user";
  const std::string top = src + "/roots";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  for (const char* d : {"/d1", "/d1/d2", "/d3"}) ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
  for (const char* f : {"/d1/d2/f", "/d3/g"}) {
    zt::WriteFile(top + f, std::string(f) + " of nobody");
    ASSERT_EQ(chown((top + f).c_str(), kNobody, kNobody), 0);
  }
  const std::string stream = tree.root().file("R");
  Backup({top}, stream);
  ASSERT_EQ(chmod(stream.c_str(), 0644), 0);
  const std::vector<std::string> ends = {"", "ZELT_TEST_CKP_KILL=object:5"};
  for (const std::string& end : ends) {
    SCOPED_TRACE(end.empty() ? "uninterrupted" : "killed and run again");
    const std::string out = tree.root().file(end.empty() ? "uout" : "kout");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0);
    std::vector<std::string> words = {"-input", stream, "-trees", top, "-into", out};
    if (!end.empty()) {
      zt::ChildResult killed = RunAs(tree.Run(words, {"ZELT_TEST_NO_TMPFILE", end}), true);
      ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
    }
    zt::ChildResult r = RunAs(tree.Run(words, {"ZELT_TEST_NO_TMPFILE", "ZELT_TEST_CKP_KILL"}), true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(zt::ReadFile(out + top + "/d1/d2/f"), "/d1/d2/f of nobody") << r.out;
    EXPECT_EQ(zt::ReadFile(out + top + "/d3/g"), "/d3/g of nobody") << r.out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
      for (const auto& a : zt::PathAttributes(e.path()))
        EXPECT_EQ(a.first.find("zelt"), std::string::npos) << a.first << " left on " << e.path();
  }
}

// ---- A hidden name another user took -----------------------------------------------

// The hidden names an older restore tried for a file named `base`, one
// after another: ".zelt-restore-", 16 hex digits of the FNV-1a hash of the
// name, and "-1" to "-7" after the first.  Anyone could work them out.
std::string PredictableName(const std::string& base, int attempt) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : base) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  snprintf(name, sizeof name, ".zelt-restore-%016llx", static_cast<unsigned long long>(h));
  return attempt == 0 ? name : std::string(name) + "-" + std::to_string(attempt);
}

// Without O_TMPFILE (the test seam) bob's file is written under a hidden
// name beside its own, in a shared sticky folder; its name has a random
// part, so nobody can take it beforehand.  What another user put at the
// names a restore could be expected to take (her link, her FIFO, her
// folder, or a file of root's with another link), at one of them or at
// all eight, stays as it is, and bob's file comes back; nothing of the
// restore's own is left beside it.
TEST_F(Runs, AnotherUsersObjectAtTheHiddenNameDoesNotStopAFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and two users";
  const uid_t kBob = 4321;
  const std::string shared = src + "/shared";
  mkdir(shared.c_str(), 0755);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string bob = shared + "/bob.txt";
  zt::WriteFile(bob, "bob's words");
  ASSERT_EQ(chown(bob.c_str(), kBob, kBob), 0);
  ASSERT_EQ(chmod(bob.c_str(), 0600), 0);
  SetTimes(bob, 1500000000);
  const std::string stream = tree.root().file("F");
  Backup({shared}, stream);
  struct Case {
    const char* what;
    // Puts something at the name `at`, as nobody (0) or as root.
    std::function<int(const std::string& at)> put;
    bool asNobody;
  };
  const std::string elsewhere = tree.root().file("hers");
  zt::WriteFile(elsewhere, "hers");
  chown(elsewhere.c_str(), kNobody, kNobody);
  const Case cases[] = {
      {"her symbolic link", [&](const std::string& at) { return symlink(elsewhere.c_str(), at.c_str()); }, true},
      {"her FIFO", [](const std::string& at) { return mkfifo(at.c_str(), 0644); }, true},
      {"her folder", [](const std::string& at) { return mkdir(at.c_str(), 0755); }, true},
      {"a file of root's with another name",
       [&](const std::string& at) {
         if (access((shared + "/other").c_str(), F_OK) != 0) zt::WriteFile(shared + "/other", "root's");
         return link((shared + "/other").c_str(), at.c_str());
       },
       false},
  };
  for (int taken : {1, 8}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (taken == 1 ? " at the first name" : " at all eight names"));
      unlink(bob.c_str());
      zt::ChildResult put = zt::RunInChild([&] {
        if (c.asNobody && (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0))
          return 10;
        for (int i = 0; i < taken; i++)
          if (c.put(shared + "/" + PredictableName("bob.txt", i)) != 0) return 11;
        return 0;
      });
      ASSERT_EQ(put.exitCode, 0);
      std::vector<struct stat> before;
      for (int i = 0; i < taken; i++) before.push_back(Lstat(shared + "/" + PredictableName("bob.txt", i)));
      zt::ChildResult r = Fsrs({"-input", stream, "-trees", shared, "-overwrite"}, {"ZELT_TEST_NO_TMPFILE=1"});
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(rt::MessageNumbers(r.out), (std::vector<std::string>{"131", "132"})) << r.out;
      EXPECT_EQ(zt::ReadFile(bob), "bob's words") << r.out;
      EXPECT_EQ(Lstat(bob).st_uid, kBob);
      EXPECT_EQ(Lstat(bob).st_mode & 07777, 0600u);
      // What stood at the names stands there still, untouched.
      for (int i = 0; i < taken; i++) {
        struct stat after = Lstat(shared + "/" + PredictableName("bob.txt", i));
        EXPECT_EQ(after.st_ino, before[i].st_ino) << i;
        EXPECT_EQ(after.st_mode, before[i].st_mode) << i;
        EXPECT_EQ(after.st_uid, before[i].st_uid) << i;
        EXPECT_EQ(after.st_nlink, before[i].st_nlink) << i;
      }
      EXPECT_EQ(zt::ReadFile(elsewhere), "hers");
      // Nothing of the restore's own is left beside it.
      size_t hidden = 0;
      for (const auto& e : std::filesystem::directory_iterator(shared))
        hidden += e.path().filename().string().rfind(".zelt-restore-", 0) == 0 ? 1 : 0;
      EXPECT_EQ(hidden, static_cast<size_t>(taken));
      for (int i = 0; i < taken; i++) std::filesystem::remove_all(shared + "/" + PredictableName("bob.txt", i));
      unlink((shared + "/other").c_str());
    }
  }
}

// ---- Symbolic links, their times, and a restore run again ----------------------------

// A restored link has its recorded access and modification times (what it
// leads to keeps its own), so the same restore run again (merge) is silent
// and changes nothing; a later backup in which the link leads elsewhere,
// with a newer time, restored over it (merge) replaces the link.
TEST_F(Runs, ALinkHasItsOwnTimesAndAMergeReplacesAChangedOne) {
  const std::string top = src + "/tree";
  mkdir(top.c_str(), 0755);
  zt::WriteFile(top + "/a", "a");
  zt::WriteFile(top + "/b", "b");
  ASSERT_EQ(symlink("a", (top + "/l").c_str()), 0);
  mkdir((top + "/d").c_str(), 0755);
  ASSERT_EQ(symlink("../a", (top + "/d/up").c_str()), 0);
  SetTimes(top + "/a", 1500000000);
  SetTimes(top + "/b", 1500001000);
  SetTimes(top + "/l", 1400000000);
  SetTimes(top + "/d/up", 1400001000);
  SetTimes(top + "/d", 1500002000);
  SetTimes(top, 1500003000);
  const std::string first = tree.root().file("F1");
  Backup({top}, first);
  const std::string out = tree.root().file("out");
  mkdir(out.c_str(), 0755);
  const std::vector<std::string> words = {"-trees", top, "-into", out};
  auto restore = [&](const std::string& stream) {
    std::vector<std::string> w = words;
    w.insert(w.end(), {"-input", stream});
    return Fsrs(w);
  };
  zt::ChildResult r = restore(first);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Lstat(out + top + "/l").st_mtime, 1400000000);
  EXPECT_EQ(Lstat(out + top + "/l").st_atime, 1400000000 - 100);
  EXPECT_EQ(Lstat(out + top + "/d/up").st_mtime, 1400001000);
  EXPECT_EQ(Lstat(out + top + "/a").st_mtime, 1500000000) << "what the link leads to keeps its own";
  EXPECT_EQ(zt::CompareTrees(top, out + top), "") << r.out;

  struct stat before = Lstat(out + top + "/l");
  r = restore(first);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(rt::MessageNumbers(r.out), (std::vector<std::string>{"131", "132"})) << "silent\n" << r.out;
  struct stat again = Lstat(out + top + "/l");
  EXPECT_EQ(again.st_ino, before.st_ino);
  EXPECT_EQ(again.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the link was made again";

  // The link leads to b now, newer.
  ASSERT_EQ(unlink((top + "/l").c_str()), 0);
  ASSERT_EQ(symlink("b", (top + "/l").c_str()), 0);
  SetTimes(top + "/l", 1600000000);
  SetTimes(top, 1500003000);
  const std::string second = tree.root().file("F2");
  Backup({top}, second);
  r = restore(second);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(LinkOf(out + top + "/l"), "b") << r.out;
  EXPECT_EQ(Lstat(out + top + "/l").st_mtime, 1600000000);
  EXPECT_EQ(zt::CompareTrees(top, out + top), "") << r.out;
}

// A restore with checkpoints stopped (killed) after it made a tree's links,
// then resumed: no link is reported as one that cannot be made, every
// report of a failure would carry its reason, and the tree comes back with
// its links' times.  Also where the stopped session made the links and gave
// them no times yet (their times are taken away here, as an older restore
// left them): a link that stands with its recorded target is done.
TEST_F(Runs, AResumeGivesNoWarningForLinksAlreadyMade) {
  const std::string top = src + "/tree";
  mkdir(top.c_str(), 0755);
  time_t t = 1500000000;
  std::vector<std::string> links;
  for (int i = 0; i < 20; i++) {
    std::string l = top + "/l" + std::to_string(i);
    zt::WriteFile(top + "/f" + std::to_string(i), std::string(10 + i, 'x'));
    ASSERT_EQ(symlink(("f" + std::to_string(i)).c_str(), l.c_str()), 0);
    SetTimes(top + "/f" + std::to_string(i), t += 10);
    SetTimes(l, t += 10);
    links.push_back(l);
  }
  mkdir((top + "/z").c_str(), 0755);
  for (int i = 0; i < 5; i++) zt::WriteFile(top + "/z/g" + std::to_string(i), "late");
  SetTimes(top + "/z", t += 10);
  SetTimes(top, t += 10);
  const std::string stream = tree.root().file("F");
  Backup({top}, stream);
  // Killed at the object the stream holds last: every link is made by then.
  const std::string bytes = zt::ReadFile(stream);
  std::string last;
  size_t lastAt = 0;
  for (int i = 0; i < 20; i++)
    for (const std::string& name : {"/f" + std::to_string(i), "/l" + std::to_string(i)}) {
      size_t at = bytes.find(top + name + std::string(1, '\0'));
      ASSERT_NE(at, std::string::npos) << name;
      if (at > lastAt) lastAt = at, last = name;
    }
  for (int i = 0; i < 5; i++) {
    std::string name = "/z/g" + std::to_string(i);
    size_t at = bytes.find(top + name + std::string(1, '\0'));
    ASSERT_NE(at, std::string::npos) << name;
    if (at > lastAt) lastAt = at, last = name;
  }
  int n = 0;
  for (bool timesTaken : {false, true}) {
    SCOPED_TRACE(timesTaken ? "the links' times taken away" : "as the stopped session left them");
    const std::string out = tree.root().file("out" + std::to_string(n));
    const std::string session = "S" + std::to_string(n++);
    mkdir(out.c_str(), 0755);
    std::vector<std::string> words = {"-trees", top, "-into", out, "-input", stream, "-start_time", "1700000000"};
    std::vector<std::string> first = words;
    first.insert(first.end(), {"-session_id", session + "a"});
    zt::ChildResult r = Fsrs(first, {"ZELT_TEST_CKP_KILL=name:" + last});
    ASSERT_EQ(r.signal, SIGKILL) << r.out;
    for (const std::string& l : links) {
      if (l == top + last) continue;
      ASSERT_TRUE(S_ISLNK(Lstat(out + l).st_mode)) << l;
      if (timesTaken) {
        struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        ASSERT_EQ(utimensat(AT_FDCWD, (out + l).c_str(), now, AT_SYMLINK_NOFOLLOW), 0);
      }
    }
    std::vector<std::string> resume = words;
    resume.insert(resume.end(), {"-session_id", session + "b", "-resume", session + "a"});
    r = Fsrs(resume);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(rt::MessageNumbers(r.out), (std::vector<std::string>{"131", "132"})) << r.out;
    EXPECT_EQ(zt::CompareTrees(top, out + top), "") << r.out;
  }
}

}  // namespace
