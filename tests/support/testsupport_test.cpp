// The test helpers: child processes with captured output and exit and the time limit that kills a hung child;
// programs run on a pseudo-terminal or in a session of their own; the fault-injection proxy.
#include "testsupport.h"
#include "agentrun.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "faultproxy.h"
#include "treecmp.h"
#include "loopdev.h"

namespace {

TEST(RunInChildTest, CapturesOutputAndExitCode) {
  zt::ChildResult r = zt::RunInChild([] {
    printf("out");
    fprintf(stderr, "err");
    return 7;
  });
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

// A child that outlives its time limit is killed and fails the test;
// without the limit this child would end normally after 120 seconds, which
// no load makes its kill take.
TEST(RunInChildTest, HungChildIsKilledAndFailsTheTest) {
  zt::ChildResult r;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(r = zt::RunInChild(
                              [] {
                                sleep(120);
                                return 0;
                              },
                              200),
                          "did not end within 200 ms");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(took, std::chrono::seconds(100));
}

// Console mode: the program has a terminal, and its bytes arrive unchanged
// (no carriage returns added).
// The guard of paths a test writes to without having made them: only the
// build folder and the temporary folders pass, also when a link or ".."
// leads out of them.
TEST(TestAreaTest, OnlyTheBuildAndTemporaryFoldersPass) {
  zt::TempDir dir;
  ASSERT_EQ(symlink("/var", dir.file("out").c_str()), 0);
  const struct {
    std::string path;
    bool inside;
  } cases[] = {
      {dir.file("new/file"), true},
      {zt::TempRoot() + "/x", true},
      {ZELT_TEST_BUILD_DIR_FOR_TEST "/root/var/opt/zelt/tmp/CRS.pid", true},
      {"/var/opt/zelt/tmp/CRS.pid", false},
      {"/etc/opt/zelt/client", false},
      {dir.file("out/opt/zelt/tmp"), false},
      {dir.file("../../../../../../../../../../var/x"), false},
      {ZELT_TEST_BUILD_DIR_FOR_TEST, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::InTestArea(c.path), c.inside) << c.path;
}

TEST(AgentRunTest, APseudoTerminalIsTheControllingTerminal) {
  zt::ProgramRun run{{"/bin/sh", "-c", "if (exec </dev/tty) 2>/dev/null; then printf 'tty\\n'; fi; exit $CODE"},
                     {"CODE=6"}};
  zt::ChildResult r = zt::RunInPty(run);
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.out, "tty\n");
}

// IPC mode: no terminal, the socket pair on 0 and 1, standard error kept.
TEST(AgentRunTest, ASessionOfItsOwnWithTheSocketOnZeroAndOne) {
  zt::ProgramRun run{
      {"/bin/sh", "-c", "if (exec </dev/tty) 2>/dev/null; then echo tty >&2; else echo none >&2; fi; read w; echo \"<$w>\""},
      {}};
  zt::SessionRun agent(run);
  ASSERT_EQ(write(agent.socket(), "hi\n", 3), 3);
  char buf[16] = {};
  size_t got = 0;
  while (got < 5) {
    ssize_t n = read(agent.socket(), buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_STREQ(buf, "<hi>\n");
  zt::ChildResult r = agent.Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "none\n");
}

// A program still running when its run is dropped is killed and reaped.
TEST(AgentRunTest, ADroppedSessionRunLeavesNoChild) {
  pid_t pid;
  {
    zt::SessionRun agent(zt::ProgramRun{{"/bin/sleep", "30"}, {}});
    pid = agent.pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace

// ---- FaultProxy ---------------------------------------------------------------------

namespace {

// Bytes read from `fd` until it ends or fails; *reset says whether it failed
// with ECONNRESET.
int64_t Drain(int fd, bool* reset) {
  int64_t total = 0;
  char buf[4096];
  *reset = false;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      total += r;
      continue;
    }
    *reset = r < 0 && errno == ECONNRESET;
    return total;
  }
}

}  // namespace

TEST(FaultProxyTest, CutsEachConnectionAtTheLimitsOfItsSeed) {
  int port = 0;
  int target = zt::LoopbackListen(&port);
  ASSERT_GE(target, 0);
  const uint32_t seed = 4711;
  zt::FaultProxy proxy(port, seed, 1000, 5000, 2);
  ASSERT_TRUE(proxy.ok());
  SCOPED_TRACE("proxy seed " + std::to_string(proxy.seed()));
  std::vector<int64_t> limits = zt::FaultProxy::Limits(seed, 1000, 5000, 2);
  ASSERT_EQ(limits, zt::FaultProxy::Limits(seed, 1000, 5000, 2));  // the same seed, the same cuts
  std::string data(20000, 'd');
  for (int i = 0; i < 3; i++) {
    int client = zt::LoopbackConnect(proxy.port());
    ASSERT_GE(client, 0);
    int server = accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    // The client's bytes go through until the cut; the server's read then
    // fails with a reset.  The third connection is not cut.
    ssize_t sent = send(client, data.data(), data.size(), MSG_NOSIGNAL);
    EXPECT_GT(sent, 0);
    if (i == 2) shutdown(client, SHUT_WR);
    bool reset = false;
    int64_t got = Drain(server, &reset);
    if (i < 2) {
      EXPECT_EQ(got, limits[i]) << i;
      EXPECT_TRUE(reset) << i;
    } else {
      EXPECT_EQ(got, (int64_t)data.size());
      EXPECT_FALSE(reset);
    }
    close(server);
    close(client);
  }
  EXPECT_EQ(proxy.Cuts(), 2);
  close(target);
}

// ---- The tree comparer ---------------------------------------------------------

namespace {

void SetTimes(const std::string& path, time_t mtime) {
  struct timespec ts[2] = {{1500000000, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void MakeTree(const std::string& top) {
  mkdir(top.c_str(), 0755);
  mkdir((top + "/d").c_str(), 0750);
  zt::WriteFile(top + "/d/f", "contents");
  zt::WriteFile(top + "/g", "contents");  // as /d/f: only the link groups tell them apart
  int fd = open((top + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(pwrite(fd, "x", 1, 1 << 20), 1);
  close(fd);
  EXPECT_EQ(link((top + "/d/f").c_str(), (top + "/h1").c_str()), 0);
  EXPECT_EQ(link((top + "/g").c_str(), (top + "/h2").c_str()), 0);
  EXPECT_EQ(symlink("d/f", (top + "/l").c_str()), 0);
  EXPECT_EQ(mknod((top + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  for (const char* p : {"/d/f", "/g", "/sparse", "/dev", "/l", "/d", ""}) SetTimes(top + p, 1500000500);
}

// Two copies of one small tree, then one change to the second copy per case:
// the comparer names that change and nothing else.
TEST(TreeCompareTest, EachDifferenceIsNamed) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string diff;
    bool all;  // atime, holes and attributes compared too
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, "", true},
      {"contents", [](const std::string& t) { zt::WriteFile(t + "/g", "G"); }, "mtime /g\ncontents /g\nmtime /h2\ncontents /h2\n", false},
      {"mode", [](const std::string& t) { chmod((t + "/d").c_str(), 0755); }, "mode /d\n", false},
      {"owner", [](const std::string& t) { lchown((t + "/l").c_str(), 12, 34); }, "owner /l\n", false},
      {"target",
       [](const std::string& t) {
         unlink((t + "/l").c_str());
         symlink("d/g", (t + "/l").c_str());
         SetTimes(t + "/l", 1500000500);
         SetTimes(t, 1500000500);
       },
       "target /l\n", false},
      {"mtime of a link", [](const std::string& t) { SetTimes(t + "/l", 1500000501); }, "mtime /l\n", false},
      {"mtime of a directory", [](const std::string& t) { SetTimes(t + "/d", 1500000501); }, "mtime /d\n", false},
      {"atime",
       [](const std::string& t) {
         struct timespec ts[2] = {{1500000001, 0}, {0, UTIME_OMIT}};
         utimensat(AT_FDCWD, (t + "/sparse").c_str(), ts, 0);
       },
       "atime /sparse\n", true},
      {"holes filled",
       [](const std::string& t) {
         std::string data(1 << 20, '\0');
         int fd = open((t + "/sparse").c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
         close(fd);
         SetTimes(t + "/sparse", 1500000500);
       },
       "holes /sparse\n", true},
      {"device",
       [](const std::string& t) {
         unlink((t + "/dev").c_str());
         mknod((t + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 5));
         SetTimes(t + "/dev", 1500000500);
         SetTimes(t, 1500000500);
       },
       "device /dev\n", false},
      {"hard links regrouped",
       [](const std::string& t) {
         // Same counts, other partners: /h1 now shares /g's inode.
         unlink((t + "/h1").c_str());
         unlink((t + "/h2").c_str());
         link((t + "/g").c_str(), (t + "/h1").c_str());
         link((t + "/d/f").c_str(), (t + "/h2").c_str());
         SetTimes(t, 1500000500);
       },
       "link group /h1\nlink group /h2\n", false},
      {"an extra name",
       [](const std::string& t) {
         zt::WriteFile(t + "/d/new", "");
         SetTimes(t + "/d", 1500000500);
       },
       "names /d\n", false},
      {"an attribute", [](const std::string& t) { lsetxattr((t + "/g").c_str(), "user.t", "v", 1, 0); },
       "xattrs /g\nxattrs /h2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir t;
    MakeTree(t.file("a"));
    MakeTree(t.file("b"));
    c.change(t.file("b"));
    zt::TreeCompareOptions opts;
    opts.atime = opts.holes = opts.xattrs = c.all;
    std::string diff = zt::CompareTrees(t.file("a"), t.file("b"), "", opts);
    EXPECT_EQ(diff, c.diff);
  }
}

TEST(TreeCompareTest, DataSegmentsFollowTheHoles) {
  zt::TempDir t;
  int fd = open(t.file("f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "x", 1, 4 << 20), 1);
  close(fd);
  zt::WriteFile(t.file("full"), "abc");
  EXPECT_EQ(zt::DataSegments(t.file("full")), "0-3,");
  std::string s = zt::DataSegments(t.file("f"));
  EXPECT_EQ(s.find("0-"), std::string::npos) << s;
  EXPECT_NE(s.find("-4194305,"), std::string::npos) << s;
  EXPECT_EQ(zt::DataSegments(t.file("none")), "?");
}

}  // namespace
// The attachments of the file `file` that losetup lists: each device's
// name and whether it is to be cleared at its last close ("1").
std::vector<std::pair<std::string, std::string>> Attachments(const std::string& file) {
  zt::ChildResult listed = zt::RunInChild([&]() {
    execlp("losetup", "losetup", "--list", "--noheadings", "--output", "NAME,AUTOCLEAR", "-j", file.c_str(),
           static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::vector<std::pair<std::string, std::string>> all;
  std::istringstream lines(listed.out);
  std::string name, autoclear;
  while (lines >> name >> autoclear) all.emplace_back(name, autoclear);
  return all;
}

// The processes that hold the block device `dev` open, as "pid command"
// lines: who a device that stays attached waits for.
std::string Holders(const std::string& dev) {
  struct stat want;
  if (stat(dev.c_str(), &want) != 0) return "";
  std::string all;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      struct stat st;
      if (stat(fd.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != want.st_rdev) continue;
      std::string cmd = zt::ReadFile(proc.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      all += pid + " " + cmd + "\n";
    }
  }
  return all;
}

// A loop device reads what its file holds and is detached after its scope;
// where none can be attached the reason is given.  Detached means that the
// kernel took the detach: while another process has the device open then,
// the kernel clears it only at that process's last close and lists it
// meanwhile with autoclear on, which counts as detached.  The test holds the
// device open itself for the second case, and its close must then clear
// it: no other process may hold a test's device.  (One did: another test's
// losetup -f that asked for a free device at the same moment, lost the bind
// to this one, and held this device open through its 200 ms pause before
// asking again; the helper now attaches one device at a time.)
TEST(LoopDevice, AttachesReadsAndDetaches) {
  zt::TempDir dir;
  std::string bytes(128 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i % 253);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "open elsewhere when detached" : "detached alone");
    const std::string file = dir.file(held ? "held" : "disk");
    int fd = -1;
    std::string path;
    {
      zt::LoopDevice dev(file, bytes);
      path = dev.path();
      if (!dev.ok()) {
        EXPECT_FALSE(dev.why().empty());
        GTEST_SKIP() << dev.why();
      }
      EXPECT_EQ(dev.path().rfind("/dev/loop", 0), 0u) << dev.path();
      EXPECT_TRUE(dev.Contents() == bytes);
      if (held) fd = open(dev.path().c_str(), O_RDONLY | O_CLOEXEC);
    }
    for (const auto& a : Attachments(file)) EXPECT_EQ(a.second, "1") << a.first << " still attached to the file";
    if (fd >= 0) {
      EXPECT_FALSE(Attachments(file).empty()) << "cleared while open";
      close(fd);
      EXPECT_TRUE(Attachments(file).empty()) << "not cleared at its last close; held by:\n" << Holders(path);
    }
  }
}
