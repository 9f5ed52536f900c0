// scripts/main-job.sh end to end: a tree with every kind of object backed up
// to a file and restored elsewhere through the script itself, and the ways
// the job stops (a missing tree, a folder that takes nothing, a full disk).
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agentrun.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

// The job as a user starts it; `env` goes to the script (and so to both
// agents) besides the build to use.  With `user` (a name) the job runs as
// that user, its temporary files in `tmp`.
// With `pidFile`, the job runs in a session of its own, as a terminal's job
// does, and writes its process id (its process group's) there first.
zt::ChildResult MainJob(const std::vector<std::string>& words, std::vector<std::string> env = {},
                        const char* user = nullptr, const std::string& tmp = "", const std::string& pidFile = "") {
  std::vector<std::string> args = {"/bin/bash", MAIN_JOB_SCRIPT};
  args.insert(args.end(), words.begin(), words.end());
  env.insert(env.end(), {"BUILD_DIR=" MAIN_JOB_BUILD, "ZR4DABLOCKSIZE", "ZR4DABLOCKSPERDA", "ZR4DBG",
                         zt::AgentSanitizerEnv()});
  if (!tmp.empty()) env.push_back("TMPDIR=" + tmp);
  return zt::RunInChild([&args, &env, user, &pidFile]() {
    if (!pidFile.empty()) {
      if (setsid() < 0) return 97;
      zt::WriteFile(pidFile, std::to_string(getpid()));
    }
    if (user != nullptr) {
      const struct passwd* pw = getpwnam(user);
      if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
        return 98;
    }
    zt::ApplyEnvironment(env);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 99;
  }, 120000);
}

void SetTimes(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t - 100, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder that is a mount of its own for the life of the object; `ok` false
// where this process may not mount.
struct SmallMount {
  std::string path;
  bool ok = false;
  SmallMount(const std::string& at, const char* options) : path(at) {
    mkdir(path.c_str(), 0755);
    ok = mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallMount() {
    if (ok) umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(MainJob, EveryKindOfObjectComesBackWhole) {
  zt::TempDir dir;
  // Blanks and quotes in every path the script is given.
  std::string tree = dir.file("the tree 'q\" $(x)");
  ASSERT_EQ(mkdir(tree.c_str(), 0751), 0);
  ASSERT_EQ(mkdir((tree + "/sub dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/sub dir/deeper").c_str(), 0755), 0);
  zt::WriteFile(tree + "/empty", "");
  zt::WriteFile(tree + "/small", "small file\n");
  std::string big;
  for (int i = 0; i < 300000; i++) big += static_cast<char>('a' + i % 23);
  zt::WriteFile(tree + "/sub dir/big", big);
  zt::WriteFile(tree + "/sub dir/deeper/; rm -rf x", "shell-like name");
  chmod((tree + "/small").c_str(), 0604);
  // A file with a hole of 1 MiB between two pieces of data.
  int fd = open((tree + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "tail", 4, 1 << 20), 4);
  close(fd);
  ASSERT_EQ(link((tree + "/small").c_str(), (tree + "/sub dir/hard").c_str()), 0);
  ASSERT_EQ(symlink("sub dir/big", (tree + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/at all", (tree + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0640), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::string sockPath = tree + "/sock";
  ASSERT_LT(sockPath.size(), sizeof a.sun_path);
  memcpy(a.sun_path, sockPath.c_str(), sockPath.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((tree + "/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(chown((tree + "/sub dir/big").c_str(), 4321, 8765), 0);
    ASSERT_EQ(lchown((tree + "/link").c_str(), 1234, 5678), 0);
  }
  // ACLs and attributes travel where the kernel string names a supported
  // distribution: the test build reads it from a file of the test's.
  zt::WriteFile(dir.file("version"), "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12)\n");
  bool xattrs = setxattr((tree + "/small").c_str(), "user.note", "kept", 4, 0) == 0;
  if (xattrs && access("/usr/bin/setfacl", X_OK) == 0) {
    // The tree's name holds quotes: setfacl runs without a shell.
    zt::ChildResult acl = zt::RunInChild([&tree]() {
      execl("/usr/bin/setfacl", "setfacl", "-m", "u:4321:r-x", (tree + "/sub dir/big").c_str(), nullptr);
      return 99;
    });
    ASSERT_EQ(acl.exitCode, 0) << acl.err;
    acl = zt::RunInChild([&tree]() {
      execl("/usr/bin/setfacl", "setfacl", "-d", "-m", "g:99:rwx", (tree + "/sub dir/deeper").c_str(), nullptr);
      return 99;
    });
    ASSERT_EQ(acl.exitCode, 0) << acl.err;
  }
  time_t t = 1600000000;
  for (const char* p : {"/empty", "/small", "/sparse", "/fifo", "/sub dir/big", "/sub dir/deeper/; rm -rf x",
                        "/sub dir/deeper", "/sub dir", ""})
    SetTimes(tree + p, t += 1000);

  std::string backup = dir.file("back up 'file\".stream");
  std::string restore = dir.file("re store");
  zt::ChildResult r = MainJob({tree, backup, restore}, {"ZELT_TEST_PROC_VERSION=" + dir.file("version")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("backed up to " + backup + " and restored into " + restore), std::string::npos) << r.out;
  zt::TreeCompareOptions opts;
  opts.holes = true;
  opts.xattrs = xattrs;
  EXPECT_EQ(zt::CompareTrees(tree, restore, "", opts), "");
}

// The agents report in words from the build's catalogue: an object whose
// path is too long is named in a sentence (and the job ends with 1, as the
// tree is not whole), start and end read as such, and no report falls back
// to its set and number.
TEST(MainJob, ReportsReadAsSentences) {
  zt::TempDir dir;
  std::string tree = dir.file("tree");
  std::string deep = tree;
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  // A folder between 960 and 990 bytes long wherever the build lives: its
  // own path and the kept file's fit, in the tree and restored.
  ASSERT_LT(deep.size(), 900u);
  while (deep.size() < 960) {
    deep += "/" + std::string(std::min<size_t>(60, 990 - deep.size() - 1), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  std::string tooLong = deep + "/" + std::string(1030 - deep.size() - 1, 'f');
  zt::WriteFile(tooLong, "left out");
  zt::WriteFile(deep + "/short", "kept");
  ASSERT_GE(tooLong.size(), 1024u);
  zt::ChildResult r = MainJob({tree, dir.file("stream"), dir.file("restored")});
  // The file left out is an error of the backup: the job does not claim the
  // tree restored.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("main-job: fsbk reported 1 error(s)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("restored into"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tThe path " + tooLong + " is 1024 bytes long or longer: the object is not backed up.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\tCOMPLETED backup of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tCOMPLETED restore on "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("in set"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Catalog not loaded"), std::string::npos) << r.out;
}

// The restore agent by hand, as the README shows it, on the job's file.
zt::ChildResult RestoreByHand(const std::vector<std::string>& words, std::vector<std::string> env = {}) {
  zt::ProgramRun run;
  run.args = {MAIN_JOB_BUILD "/da/rda/fsrs"};
  run.args.insert(run.args.end(), words.begin(), words.end());
  run.env = {"ZR4DABLOCKSIZE", "ZR4DABLOCKSPERDA", "ZR4DBG", zt::AgentSanitizerEnv()};
  run.env.insert(run.env.end(), env.begin(), env.end());
  return zt::RunInPty(run, 120000);
}

// The job writes blocks of 64 KiB; the file is read back by hand without
// repeating that size, since each block's header carries it.  A size set
// otherwise, a file that is no stream and a missing file are each named for
// what they are, never as a fault of the program or of a media agent.
TEST(MainJob, TheBackupFileIsReadBackByHand) {
  zt::TempDir dir;
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  std::string big;
  for (int i = 0; i < 300000; i++) big += static_cast<char>('a' + i % 19);
  zt::WriteFile(tree + "/big", big);
  zt::WriteFile(tree + "/small", "small\n");
  std::string backup = dir.file("job.stream");
  zt::ChildResult r = MainJob({tree, backup, dir.file("restored")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  r = RestoreByHand({"-input", backup, "-trees", tree, "-as", dir.file("by hand")});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(zt::CompareTrees(tree, dir.file("by hand")), "");

  std::string refused;  // what the three refused restores print
  r = RestoreByHand({"-input", backup, "-trees", tree, "-as", dir.file("other size")}, {"ZR4DABLOCKSIZE=8192"});
  refused += r.out;
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(backup + " holds blocks of 65536 bytes, but ZR4DABLOCKSIZE sets 8192 bytes"),
            std::string::npos)
      << r.out;

  std::string random(200000, '\0');
  unsigned x = 92;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  zt::WriteFile(dir.file("random"), random);
  r = RestoreByHand({"-input", dir.file("random"), "-trees", "/", "-as", dir.file("from random")});
  refused += r.out;
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(dir.file("random") + " is not a backup stream"), std::string::npos) << r.out;

  r = RestoreByHand({"-input", dir.file("missing"), "-trees", "/", "-as", dir.file("from missing")});
  refused += r.out;
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(dir.file("missing") + ": No such file or directory"), std::string::npos) << r.out;
  // Refused by the agent before its relay is made: one clear error.
  EXPECT_NE(r.out.find("The data file cannot be used: " + dir.file("missing") + ": No such file or directory"),
            std::string::npos)
      << r.out;

  for (const char* wrong : {"program is at fault", "media agent"}) EXPECT_EQ(refused.find(wrong), std::string::npos) << wrong;
}

// As a user (nobody), the job restores the user's own tree whole; on a tree
// of another owner (root's files, readable by all) the restore refuses
// every file it cannot give its owner, and the job says that the restore
// is not complete and ends with 1 instead of claiming the tree restored.
// It says so from what the restore holds, not only from the words of the
// reports: agents that report in numbers alone (no message catalogue in
// their install tree) end the job with 1 all the same.
TEST(MainJob, AsAUserOnAnotherOwnersFilesTheJobSaysTheRestoreIsNotComplete) {
  if (geteuid() != 0) GTEST_SKIP() << "making another owner's files and running as nobody needs root";
  const struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  zt::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The user's folder for the stream, the restores and the job's own files.
  std::string mine = dir.file("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // An install tree without a catalogue.
  std::string bare = dir.file("bare root");
  ASSERT_EQ(mkdir(bare.c_str(), 0755), 0);
  struct {
    const char* what;
    uid_t owner;
    int code;
    bool numbers;  // the agents report in numbers alone
  } cases[] = {{"the user's own tree", nobody->pw_uid, 0, false},
               {"root's tree", 0, 1, false},
               {"root's tree, reports in numbers", 0, 1, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tree = dir.file(std::string("tree-") + std::to_string(n++));
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    zt::WriteFile(tree + "/a", "a file\n");
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    zt::WriteFile(tree + "/sub/b", "another\n");
    for (const char* p : {"", "/a", "/sub", "/sub/b"}) {
      ASSERT_EQ(chmod((tree + p).c_str(), strcmp(p, "/a") == 0 || strcmp(p, "/sub/b") == 0 ? 0644 : 0755), 0);
      ASSERT_EQ(lchown((tree + p).c_str(), c.owner, c.owner == 0 ? 0 : nobody->pw_gid), 0);
    }
    std::string out = mine + "/out-" + std::to_string(n);
    std::vector<std::string> env;
    if (c.numbers) env.push_back("ZELT_TEST_ROOT=" + bare);
    zt::ChildResult r = MainJob({tree, mine + "/stream-" + std::to_string(n), out}, env, "nobody", mine);
    EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
    if (c.code == 0) {
      EXPECT_NE(r.out.find("restored into " + out), std::string::npos) << r.out;
      EXPECT_EQ(zt::CompareTrees(tree, out), "");
    } else {
      EXPECT_EQ(r.out.find("restored into"), std::string::npos) << r.out;
      if (c.numbers) {
        EXPECT_NE(r.out.find("Catalog not loaded, message #132 in set 84"), std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.err.find("main-job: fsrs reported "), std::string::npos) << r.err;
      }
      EXPECT_NE(r.err.find("main-job: " + out + " holds "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" of the 4 objects " + tree + " held when the job began"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("main-job: " + out + " does not hold all of " + tree), std::string::npos) << r.err;
    }
  }
}

// Waits until the process `pid` (a child of this one) has ended, at most
// zt::kWaitMs: it is gone or a zombie not yet reaped.
void WaitForTheEnd(pid_t pid) {
  for (int waited = 0; waited < zt::kWaitMs; waited += 20) {
    std::string stat = zt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0) return;
    poll(nullptr, 0, 20);
  }
}

// Ctrl-C while the job backs up (SIGINT to the job's process group): the
// backup agent says that the file is not complete, and the job names it
// and ends with its code.  The file is a FIFO whose reader pauses after
// the first blocks, so the Ctrl-C comes in the middle of the stream, and
// reads on only once the job has ended: the Ctrl-C that ptyrun passes on
// reaches the agent before its stream could end, however busy the
// machine.
TEST(MainJob, CtrlCDuringTheBackupSaysTheFileIsNotComplete) {
  zt::TempDir dir;
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + i / 4099);
  zt::WriteFile(tree + "/big", big);
  std::string stream = dir.file("stream");
  zt::ChildResult r;
  {
    std::atomic<bool> signalled{false};
    zt::FifoOutput out(stream, 512 << 10, [&] {
      pid_t job = atoi(zt::ReadFile(dir.file("pid")).c_str());
      kill(-job, SIGINT);
      signalled = true;
      WaitForTheEnd(job);
    });
    r = MainJob({tree, stream, dir.file("restored")}, {}, nullptr, "", dir.file("pid"));
    EXPECT_TRUE(signalled.load());
  }
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("\tThe backup was stopped by SIGINT: the output file " + stream + " is not complete.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("main-job: fsbk failed with exit code 4"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("STARTING restore"), std::string::npos) << r.out;
  // The restore folder that the job made for nothing is gone again.
  EXPECT_NE(access(dir.file("restored").c_str(), F_OK), 0) << "the empty restore folder was left behind";
}

TEST(MainJob, AMissingTreeStopsTheJobBeforeAnyAgent) {
  zt::TempDir dir;
  zt::ChildResult r = MainJob({dir.file("no such tree"), dir.file("f"), dir.file("out")});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("the tree \"" + dir.file("no such tree") + "\" is not a folder"), std::string::npos) << r.err;
  EXPECT_EQ(access(dir.file("f").c_str(), F_OK), -1);
}

TEST(MainJob, AFolderThatTakesNothingIsRefusedBeforeTheBackup) {
  zt::TempDir dir;
  mkdir(dir.file("tree").c_str(), 0755);
  zt::WriteFile(dir.file("tree/a"), "a");
  SmallMount ro(dir.file("ro"), "ro,size=64k");
  if (!ro.ok) GTEST_SKIP() << "this process may not mount a file system (" << strerror(errno) << ")";
  zt::ChildResult r = MainJob({dir.file("tree"), dir.file("f"), ro.path});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("nothing can be written into \"" + ro.path + "\""), std::string::npos) << r.err;
  EXPECT_EQ(access(dir.file("f").c_str(), F_OK), -1) << "the backup ran all the same";
}

TEST(MainJob, AFullDiskStopsTheJobAtTheBackupAgent) {
  zt::TempDir dir;
  mkdir(dir.file("tree").c_str(), 0755);
  std::string data;
  for (int i = 0; i < 600000; i++) data += static_cast<char>(i * 7);
  zt::WriteFile(dir.file("tree/a"), data);
  SmallMount full(dir.file("small"), "size=128k");
  if (!full.ok) GTEST_SKIP() << "this process may not mount a file system (" << strerror(errno) << ")";
  // The restore folder and a folder above it do not exist yet: the job
  // makes them, and removes them again when the backup fails.  A folder
  // that was there before the job stays.
  mkdir(dir.file("kept").c_str(), 0755);
  for (const std::string& restore : {dir.file("new/out"), dir.file("kept")}) {
    SCOPED_TRACE(restore);
    zt::ChildResult r = MainJob({dir.file("tree"), full.path + "/f", restore});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("main-job: fsbk failed with exit code " + std::to_string(r.exitCode)), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("restored into"), std::string::npos);
  }
  EXPECT_NE(access(dir.file("new").c_str(), F_OK), 0) << "the folders made for the restore were left behind";
  EXPECT_EQ(access(dir.file("kept").c_str(), F_OK), 0) << "a folder of the user's was removed";
}

// A second user of a clone that another user built cannot write its build
// folder: the job names that cause (and how to use the build as it is),
// instead of saying that the build failed.  The clone here holds the
// script and a stand-in for the package step (nothing is installed).
TEST(MainJob, ABuildFolderOfAnotherUserIsNamedAsTheCause) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of root's and a run as nobody need root";
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  zt::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (const char* d : {"/scripts", "/build", "/build/rel"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
  zt::WriteFile(dir.file("scripts/main-job.sh"), zt::ReadFile(MAIN_JOB_SCRIPT));
  zt::WriteFile(dir.file("scripts/packages.sh"), "build_packages=()\ninstall_missing() { :; }\n");
  zt::WriteFile(dir.file("build/rel/build.log"), "the first user's build\n");
  chmod(dir.file("build/rel/build.log").c_str(), 0644);
  zt::ChildResult r = zt::RunInChild([&dir]() {
    const struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) return 98;
    zt::ApplyEnvironment({"BUILD_DIR"});
    execl("/bin/bash", "bash", dir.file("scripts/main-job.sh").c_str(), "/tmp", "/tmp/f", "/tmp/out", nullptr);
    return 99;
  });
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("main-job: the build folder " + dir.file("build/rel") +
                       " belongs to root and cannot be written by nobody: run the job as root, or with BUILD_DIR=" +
                       dir.file("build/rel") + " to use its agents as they are"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("the build failed"), std::string::npos) << r.err;
  EXPECT_EQ(zt::ReadFile(dir.file("build/rel/build.log")), "the first user's build\n");
}

}  // namespace
