// The file-system switch and its POSIX layer: paths, the slots, reading files under faults, objects swapped between stat and open, the directory stack, times, locks and the capacity of a device.
#include "bda/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "bda/linux.h"
#include "cmn/core/cmnsys.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "hungfuse.h"
#include "testsupport.h"

namespace {

using bt::ErrText;
using bt::ReportsOf;

class Posix : public bt::Fixture {
 protected:
  // A file of `bytes` bytes ('a' + offset % 26) in the test's directory.
  std::string MakeFile(const std::string& name, size_t bytes) {
    std::string content(bytes, 'x');
    for (size_t i = 0; i < bytes; i++) content[i] = static_cast<char>('a' + i % 26);
    zt::WriteFile(dir.file(name), content);
    return dir.file(name);
  }
  // Stats `path` with the switch's POSIX stat slot into `obj`.
  void Stat(const std::string& path, SysObj* obj) {
    paths.push_back(path);
    ASSERT_EQ(PosixStatObj(paths.back().c_str(), obj), 1);
  }
  // Stats without following a final link (the Linux stat slot).
  void LStat(const std::string& path, SysObj* obj) {
    paths.push_back(path);
    ASSERT_EQ(LinuxStatObj(paths.back().c_str(), obj), 1);
  }
  // Stats `path` and opens it through the switch's POSIX slots.
  SysFileRec* OpenFresh(const std::string& path) {
    Stat(path, &fresh);
    return PosixOpenFile(&fresh);
  }
  // The stat slots keep a pointer to the path: each lives here until the end.
  std::deque<std::string> paths;
  SysObj fresh{};
};

// ---- Paths --------------------------------------------------------------------

TEST_F(Posix, FullPathWithAndWithoutOpenDirectories) {
  struct Case {
    const char* dirPath;  // NULL: no open directory
    const char* inBuffer;  // what SysPathName holds before (the directory's path and more)
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "", "/", "/"},
      {nullptr, "", "/data/", "/data"},
      {nullptr, "", "/data", "/data"},
      {nullptr, "", "a/", "a"},
      {nullptr, "", "", ""},
      {"/", "/", "x", "/x"},
      {"/a", "/a", "x", "/a/x"},
      {"/a", "/a/older/entry", "x", "/a/x"},
      {"/a/", "/a/", "x", "/a/x"},
  };
  for (const Case& c : cases) {
    SysDirNext = 0;
    snprintf(SysPathName, sizeof SysPathName, "%s", c.inBuffer);
    if (c.dirPath != nullptr) {
      SysDirArray[0] = SysDirEntry{};
      SysDirArray[0].pathLen = static_cast<uint32_t>(strlen(c.dirPath));
      SysDirNext = 1;
    }
    EXPECT_EQ(SysFullPath(c.name), SysPathName);
    EXPECT_STREQ(SysPathName, c.expected) << "name " << c.name << " below " << (c.dirPath ? c.dirPath : "nothing");
  }
  SysDirNext = 0;
}

TEST_F(Posix, FullPathIsBoundedByItsBuffer) {
  std::string dirPath = "/" + std::string(2040, 'd');
  snprintf(SysPathName, sizeof SysPathName, "%s", dirPath.c_str());
  SysDirArray[0] = SysDirEntry{};
  SysDirArray[0].pathLen = static_cast<uint32_t>(dirPath.size());
  SysDirNext = 1;
  std::string name(100, 'n');
  SysFullPath(name.c_str());
  EXPECT_EQ(strlen(SysPathName), static_cast<size_t>(SYS_PATH_SIZE - 1));
  EXPECT_EQ(std::string(SysPathName).substr(0, dirPath.size() + 1), dirPath + "/");
  // A name alone longer than the buffer.
  SysDirNext = 0;
  std::string longName(3000, 'l');
  SysFullPath(longName.c_str());
  EXPECT_EQ(strlen(SysPathName), static_cast<size_t>(SYS_PATH_SIZE - 1));
}

TEST_F(Posix, PathCmpDropsOneFinalSlashInPlace) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
    const char* aAfter;
    const char* bAfter;
  };
  const Case cases[] = {
      {"/a/", "/a", 0, "/a", "/a"},  {"/a", "/a/", 0, "/a", "/a"},    {"/", "/", 0, "/", "/"},
      {"/a//", "/a/", 1, "/a/", "/a"}, {"/a", "/b", -1, "/a", "/b"}, {"/data/", "/data/", 0, "/data", "/data"},
  };
  for (const Case& c : cases) {
    std::vector<char> a(c.a, c.a + strlen(c.a) + 1), b(c.b, c.b + strlen(c.b) + 1);
    int r = SysPathCmp(a.data(), b.data());
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_STREQ(a.data(), c.aAfter);
    EXPECT_STREQ(b.data(), c.bAfter);
  }
  char empty[] = "";
  EXPECT_EQ(SysPathCmp(nullptr, empty), 0);
}

TEST_F(Posix, MapFakeNameReplacesThePrefix) {
  struct Case {
    std::string path, oldPrefix, newPrefix;
    const char* expected;  // NULL: refused
  };
  std::string tail1023 = "/" + std::string(1023 - 5 - 1, 't');  // "/data" + tail = 1023 characters
  const Case cases[] = {
      {"/mnt/x/a/b", "/mnt/x", "/data", "/data/a/b"},
      {"/mnt/x", "/mnt/x", "/data", "/data"},
      {"/data/f", "/data", "/mnt/x", "/mnt/x/f"},
      {"/m", "/mnt/x", "/data", "/data"},  // shorter than the old prefix: nothing after it
      {"", "/mnt/x", "/d", "/d"},
      {"/mnt/x" + tail1023, "/mnt/x", "/data", nullptr},  // 1023 characters: kept whole
      {"/mnt/x" + tail1023 + "u", "/mnt/x", "/data", nullptr},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case& c = cases[i];
    bt::Reports().clear();
    char buffer[SYS_MAPPED_MAX + 1];
    char* r = SysMapFakeName(c.path.c_str(), buffer, c.oldPrefix.c_str(), c.newPrefix.c_str());
    if (i == 5) {
      ASSERT_EQ(r, buffer);
      EXPECT_EQ(strlen(buffer), 1023u);
      EXPECT_EQ(std::string(buffer), "/data" + tail1023);
      EXPECT_TRUE(bt::Reports().empty());
    } else if (i == 6) {
      EXPECT_EQ(r, nullptr);
      EXPECT_STREQ(buffer, "");
      auto reports = ReportsOf(95);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
      EXPECT_EQ(reports[0].text, "95:" + c.path);
    } else {
      ASSERT_EQ(r, buffer) << c.path;
      EXPECT_STREQ(buffer, c.expected);
      EXPECT_TRUE(bt::Reports().empty());
    }
  }
}

// ---- The switch ---------------------------------------------------------------

TEST_F(Posix, InitFillsSeventeenSlotsAndLeavesThreeEmpty) {
  EXPECT_EQ(PosixInit(), 1);
  EXPECT_EQ(bdaSwitch.SysCheckVol, PosixCheckVol);
  EXPECT_EQ(bdaSwitch.SysOpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.SysReadDir, PosixReadDir);
  EXPECT_EQ(bdaSwitch.SysCloseDir, PosixCloseDir);
  EXPECT_EQ(bdaSwitch.SysOpenFile, PosixOpenFile);
  EXPECT_EQ(bdaSwitch.SysLockFile, PosixLockFile);
  EXPECT_EQ(bdaSwitch.SysReadFile, PosixReadFile);
  EXPECT_EQ(bdaSwitch.SysReadLink, PosixReadLink);
  EXPECT_EQ(bdaSwitch.SysUnlockFile, PosixUnlockFile);
  EXPECT_EQ(bdaSwitch.SysCloseFile, PosixCloseFile);
  EXPECT_EQ(bdaSwitch.SysDumpAttr, PosixDumpAttr);
  EXPECT_EQ(bdaSwitch.SysResetDtx, PosixResetDtx);
  EXPECT_EQ(bdaSwitch.SysIsRemote, PosixIsRemote);
  EXPECT_EQ(bdaSwitch.SysStatObj, PosixStatObj);
  EXPECT_EQ(bdaSwitch.SysCapacity, PosixCapacity);
  EXPECT_EQ(bdaSwitch.SysCheckDev, PosixCheckDev);
  EXPECT_EQ(bdaSwitch.SysIsMounted, PosixIsMounted);
  EXPECT_EQ(bdaSwitch.unused4, nullptr);
  EXPECT_EQ(bdaSwitch.unused5, nullptr);
  EXPECT_EQ(bdaSwitch.unused12, nullptr);
  EXPECT_EQ(sizeof(BdaSwitch), 20 * sizeof(void*));
}

TEST_F(Posix, ObjectTypesOfTheModeBits) {
  EXPECT_EQ(PosixObjType(S_IFREG | 0644), OBJ_FILE);
  EXPECT_EQ(PosixObjType(S_IFDIR | 0755), OBJ_DIR);
  EXPECT_EQ(PosixObjType(S_IFCHR), OBJ_CDEV);
  EXPECT_EQ(PosixObjType(S_IFBLK), OBJ_BDEV);
  EXPECT_EQ(PosixObjType(S_IFIFO), OBJ_FIFO);
  EXPECT_EQ(PosixObjType(S_IFLNK | 0777), OBJ_UNKNOWN);
  EXPECT_EQ(PosixObjType(S_IFSOCK), OBJ_UNKNOWN);
}

TEST_F(Posix, StatFillsTheRecordAndReportsFailures) {
  std::string path = MakeFile("f", 123);
  SysObj obj;
  memset(&obj, 0x5a, sizeof obj);
  Stat(path, &obj);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(obj.type, OBJ_FILE);
  EXPECT_EQ(obj.objID, static_cast<uint32_t>(st.st_ino));
  EXPECT_EQ(obj.fullIno, st.st_ino);
  EXPECT_EQ(obj.fullDev, st.st_dev);
  EXPECT_EQ(obj.size, 123);
  EXPECT_EQ(obj.allocSize, 123);
  EXPECT_EQ(obj.objFlags, 0u);
  EXPECT_EQ(obj.firstTime, 0);
  EXPECT_EQ(obj.mtime, st.st_mtime);
  EXPECT_STREQ(obj.name, "f");
  EXPECT_EQ(obj.path, paths.back().c_str());
  EXPECT_EQ(obj.followed, 1);

  std::string missing = dir.file("missing");
  EXPECT_EQ(PosixStatObj(missing.c_str(), &obj), 0);
  {
    zt::SysFaults faults;
    // The stat that follows a final link follows it itself (by the rule of
    // links), then stats what it reached without following.
    faults.Fail(CmnSysId::lstat, ESTALE);
    EXPECT_EQ(PosixStatObj(path.c_str(), &obj), 0);
  }
  auto reports = ReportsOf(76);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].text, "76:" + missing + "|" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].function, "PosixStatObj");
  EXPECT_EQ(reports[1].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[1].text, "76:" + path + "|" + ErrText(ESTALE));
}

// A path given whole follows at most forty links on its way, as the kernel
// does: a chain of forty links (root's, which the rule follows) is followed
// to the file, one of forty-one is refused as a loop is (81/75, ELOOP).
TEST_F(Posix, AWholePathFollowsFortyLinksAndNoMore) {
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  MakeFile("t/f", 10);
  // prefix1 -> prefix2 -> ... -> prefixN -> t
  for (const auto& [prefix, n] : {std::pair<std::string, int>{"a", 40}, {"b", 41}}) {
    for (int i = 1; i <= n; i++) {
      std::string target = i == n ? "t" : prefix + std::to_string(i + 1);
      ASSERT_EQ(symlink(target.c_str(), dir.file(prefix + std::to_string(i)).c_str()), 0);
    }
  }
  SysObj obj;
  Stat(dir.file("a1/f"), &obj);
  EXPECT_EQ(obj.size, 10);
  EXPECT_TRUE(bt::Reports().empty());
  paths.push_back(dir.file("b1/f"));
  EXPECT_EQ(PosixStatObj(paths.back().c_str(), &obj), 0);
  EXPECT_EQ(errno, ELOOP);
  auto reports = ReportsOf(75);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "75:" + paths.back() + "|" + ErrText(ELOOP));
}

// ---- Reading files ------------------------------------------------------------

// The first `times` reads of one descriptor through the system-call table
// fail with `err`, later ones are real; all are counted.  Other descriptors
// read for real.
struct FdReads {
  static int fd;
  static int err;
  static int times;
  static int calls;
  static ssize_t (*real)(int, void*, size_t);
  static ssize_t Read(int f, void* buffer, size_t n) {
    if (f != fd) return real(f, buffer, n);
    if (++calls > times) return real(f, buffer, n);
    errno = err;
    return -1;
  }
  FdReads(int f, int e, int n = 1000) {
    fd = f;
    err = e;
    times = n;
    calls = 0;
    real = cmnSys.read;
    cmnSys.read = Read;
  }
  zt::SysTableGuard guard;
};
int FdReads::fd, FdReads::err, FdReads::times, FdReads::calls;
ssize_t (*FdReads::real)(int, void*, size_t);

TEST_F(Posix, NoDataOnEveryReadGivesTenReadsNinePausesAndDeadlock) {
  std::string path = MakeFile("f", 100);
  SysFileRec* file = OpenFresh(path);
  ASSERT_EQ(file, &SysFile);
  ASSERT_EQ(file->state, SYS_FILE_OPEN);
  char buffer[64];
  zt::FakeClock clock;
  FdReads reads(file->fd, EAGAIN);
  EXPECT_EQ(PosixReadFile(file, buffer, 50), 0);
  EXPECT_EQ(FdReads::calls, 10);
  EXPECT_EQ(clock.Sleeps(), 9);
  EXPECT_EQ(clock.SleptMs(), 9000);
  EXPECT_EQ(file->state, SYS_FILE_FAILED);
  auto reports = ReportsOf(78);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].text, "78:" + path + "|50|0|" + ErrText(EDEADLK));
  EXPECT_TRUE(ReportsOf(89).empty());
}

TEST_F(Posix, OtherReadErrorsFailAtOnce) {
  std::string path = MakeFile("f", 100);
  SysFileRec* file = OpenFresh(path);
  char buffer[64];
  ASSERT_EQ(PosixReadFile(file, buffer, 10), 10);
  zt::FakeClock clock;
  FdReads reads(file->fd, EIO);
  EXPECT_EQ(PosixReadFile(file, buffer, 64), 0);
  EXPECT_EQ(FdReads::calls, 1);
  EXPECT_EQ(clock.Sleeps(), 0);
  EXPECT_EQ(file->state, SYS_FILE_FAILED);
  auto reports = ReportsOf(78);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "78:" + path + "|64|10|" + ErrText(EIO));
  // A failed file reads nothing more.
  EXPECT_EQ(PosixReadFile(file, buffer, 64), 0);
  EXPECT_EQ(FdReads::calls, 1);
}

off_t MovedPosition(int, off_t, int) { return 7; }

TEST_F(Posix, AMovedPositionFailsTheFileAsCritical) {
  std::string path = MakeFile("f", 100);
  SysFileRec* file = OpenFresh(path);
  char buffer[64];
  zt::SysTableGuard guard;
  cmnSys.lseek = MovedPosition;
  zt::FakeClock clock;
  FdReads reads(file->fd, EAGAIN, 1);
  EXPECT_EQ(PosixReadFile(file, buffer, 64), 0);
  EXPECT_EQ(file->state, SYS_FILE_FAILED);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(clock.Sleeps(), 0);
  auto reports = ReportsOf(89);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_CRITICAL);
  EXPECT_EQ(reports[0].text, "89:" + path);
  EXPECT_TRUE(ReportsOf(78).empty());
}

TEST_F(Posix, AFailingPositionCheckIsReportedAndTheReadGoesOn) {
  std::string path = MakeFile("f", 100);
  SysFileRec* file = OpenFresh(path);
  char buffer[64];
  zt::FakeClock clock;
  FdReads reads(file->fd, EAGAIN, 1);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::lseek, EBADF);
  EXPECT_EQ(PosixReadFile(file, buffer, 64), 64);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(file->state, SYS_FILE_OPEN);
  EXPECT_EQ(clock.Sleeps(), 1);
  auto reports = ReportsOf(90);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR);
  EXPECT_EQ(reports[0].text, "90:" + path + "|0|" + ErrText(EBADF));
}

TEST_F(Posix, AShrinkingFileEndsEarlyAndAGrowingOneAtItsStatSize) {
  std::string shrinking = MakeFile("shrinking", 1000);
  SysObj obj;
  Stat(shrinking, &obj);
  SysFileRec* file = PosixOpenFile(&obj);
  ASSERT_EQ(truncate(shrinking.c_str(), 300), 0);
  std::vector<char> buffer(4096);
  EXPECT_EQ(PosixReadFile(file, buffer.data(), 4096), 300);
  EXPECT_EQ(file->state, SYS_FILE_OPEN);
  EXPECT_EQ(PosixReadFile(file, buffer.data(), 4096), 0);
  EXPECT_EQ(file->state, SYS_FILE_END);
  EXPECT_EQ(file->remaining, 700);
  EXPECT_EQ(file->done, 300);
  EXPECT_EQ(PosixCloseFile(file), 1);

  std::string growing = MakeFile("growing", 1000);
  Stat(growing, &obj);
  file = PosixOpenFile(&obj);
  {
    int fd = open(growing.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, std::string(500, 'z').data(), 500), 500);
    close(fd);
  }
  int64_t total = 0;
  for (int r; (r = PosixReadFile(file, buffer.data(), 400)) > 0;) total += r;
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(file->state, SYS_FILE_END);
  EXPECT_EQ(file->remaining, 0);
  EXPECT_EQ(PosixCloseFile(file), 1);
}

TEST_F(Posix, ClosingAFileClosesItsDescriptorOnce) {
  std::string path = MakeFile("f", 10);
  SysFileRec* file = OpenFresh(path);
  int fd = file->fd;
  EXPECT_EQ(PosixCloseFile(file), 1);
  EXPECT_EQ(file->state, SYS_FILE_CLOSED);
  EXPECT_EQ(file->fd, -1);
  // The number goes to another descriptor, which a second close must leave alone.
  int other = open(path.c_str(), O_RDONLY);
  if (other != fd) {
    ASSERT_EQ(dup2(other, fd), fd);
    close(other);
    other = fd;
  }
  EXPECT_EQ(PosixCloseFile(file), 1);
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  close(other);

  // A file whose read failed still gets its descriptor closed.
  file = PosixOpenFile(&fresh);
  fd = file->fd;
  {
    FdReads reads(fd, EIO);
    char b[4];
    PosixReadFile(file, b, 4);
  }
  ASSERT_EQ(file->state, SYS_FILE_FAILED);
  EXPECT_EQ(PosixCloseFile(file), 1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(ReportsOf(79).empty());
}

// ---- Objects swapped between the stat and the open ------------------------------

TEST_F(Posix, AFileReplacedBeforeItsOpenIsRefused) {
  enum Swap { kLink, kFifo, kOtherFile };
  for (Swap swap : {kLink, kFifo, kOtherFile}) {
    bt::Reports().clear();
    std::string path = MakeFile("f", 100);
    std::string target = MakeFile("target", 50);
    SysObj obj;
    LStat(path, &obj);
    std::string keep = dir.file("kept");
    ASSERT_EQ(rename(path.c_str(), keep.c_str()), 0);
    if (swap == kLink) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    if (swap == kFifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (swap == kOtherFile) {
      // Made before the old file is gone, so that it cannot get its inode.
      ASSERT_EQ(link(target.c_str(), dir.file("f").c_str()), 0);
    }
    // A FIFO opened for reading must not block: the open is non-blocking.
    zt::ChildResult child = zt::RunInChild([&] {
      SysFileRec* file = PosixOpenFile(&obj);
      return file->state == SYS_FILE_FAILED && file->fd == -1 && file->remaining == 0 ? 0 : 1;
    }, 10000);
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode, 0) << "swap " << swap;
    if (child.timedOut) continue;
    SysFileRec* file = PosixOpenFile(&obj);
    EXPECT_EQ(file->state, SYS_FILE_FAILED);
    auto reports = ReportsOf(77);
    ASSERT_EQ(reports.size(), 1u) << "swap " << swap;
    EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
    EXPECT_EQ(reports[0].text, "77:" + path + "|" + ErrText(swap == kLink ? ELOOP : ESTALE));
    unlink(path.c_str());
    unlink(target.c_str());
    unlink(keep.c_str());
  }
}

// A mount made on an entry after its stat is not crossed by the entry's
// open (the open would ask that mount's server, which may never answer):
// the open is refused as of an object changed since its stat (ESTALE).
// Here the mount is a bind mount of the entry onto itself, the very object
// its stat saw, so that only the crossing tells.
TEST_F(Posix, TheOpenDoesNotCrossIntoAMountMadeOnTheEntrySinceItsStat) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  std::string d = dir.file("d"), f = MakeFile("d/f", 100);
  zt::ChildResult r = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    BdaSwitchInit();
    SysObj dirObj{}, obj{};
    if (bdaSwitch.SysStatObj(d.c_str(), &dirObj) != 1 || bdaSwitch.SysOpenDir(&dirObj) == nullptr) return 10;
    if (bdaSwitch.SysStatObj(f.c_str(), &obj) != 1 || obj.dirLevel == 0 || obj.mountRoot) return 11;
    if (mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0) return 78;
    int fd = SysOpenObj(&obj, O_RDONLY);
    if (fd >= 0) return 12;
    return errno == ESTALE ? 0 : 13;
  });
  if (r.exitCode == 77 || r.exitCode == 78) GTEST_SKIP() << "no bind mount in a namespace of its own here";
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A path given whole is opened as its stat reached it, from the folder the
// walk of its path holds: a folder on its way that is swapped for a link of
// a user (to a folder holding a file of the same name) between the stat and
// the open is not followed, and the open is refused for the link (81/77,
// ELOOP).
TEST_F(Posix, AFolderOnTheWaySwappedForAUsersLinkBeforeTheOpenIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
  std::string path = MakeFile("d/f", 100);
  MakeFile("other/f", 50);
  SysObj obj;
  LStat(path, &obj);
  ASSERT_EQ(rename(dir.file("d").c_str(), dir.file("d.old").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("other").c_str(), dir.file("d").c_str()), 0);
  ASSERT_EQ(lchown(dir.file("d").c_str(), 65534, 65534), 0);
  SysFileRec* file = PosixOpenFile(&obj);
  EXPECT_EQ(file->state, SYS_FILE_FAILED);
  auto reports = ReportsOf(77);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "77:" + path + "|" + ErrText(ELOOP));
}

// The entry `name` of the folder a whole path's open reaches it from, swapped
// for a link to `target` at the open's own call (a racing user), before the
// call proceeds.
struct SwapAtOpen {
  static std::string path, target;
  static int (*real)(const char*, int, mode_t);
  static int calls;
  static int Open(const char* p, int flags, mode_t mode) {
    std::string at = p;
    std::string name = path.substr(path.rfind('/'));
    if (at.rfind("/proc/self/fd/", 0) == 0 && at.size() > name.size() &&
        at.compare(at.size() - name.size(), name.size(), name) == 0 && calls++ == 0) {
      EXPECT_EQ(rename(path.c_str(), (path + ".kept").c_str()), 0);
      EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    return real(p, flags, mode);
  }
};
std::string SwapAtOpen::path, SwapAtOpen::target;
int (*SwapAtOpen::real)(const char*, int, mode_t);
int SwapAtOpen::calls;

// A path given whole whose stat followed links is opened as that stat
// reached it: a file swapped for a link at the open's own call, after the
// resolution of its path found none there, is not followed by the open
// (81/77, ELOOP), and the link's target is never opened.
TEST_F(Posix, AWholePathsFileSwappedForALinkAtItsOpenIsNotFollowed) {
  std::string path = MakeFile("f", 100);
  std::string other = MakeFile("other", 100);
  SysObj obj;
  Stat(path, &obj);
  ASSERT_EQ(obj.followed, 1);
  SysFileRec* file;
  {
    zt::SysTableGuard guard;
    SwapAtOpen::path = path;
    SwapAtOpen::target = other;
    SwapAtOpen::real = cmnSys.open;
    SwapAtOpen::calls = 0;
    cmnSys.open = SwapAtOpen::Open;
    file = PosixOpenFile(&obj);
  }
  EXPECT_EQ(SwapAtOpen::calls, 1);
  EXPECT_EQ(file->state, SYS_FILE_FAILED);
  auto reports = ReportsOf(77);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "77:" + path + "|" + ErrText(ELOOP));
}

// `ts` one nanosecond later.
void NanoLater(struct timespec* ts) {
  if (++ts->tv_nsec == 1000000000) {
    ts->tv_nsec = 0;
    ts->tv_sec++;
  }
}

// The open's own stat of the descriptor against the walk's: the file is the
// same while its size, modification time and change time are, each to the
// nanosecond; any one of them moved says it changed in between (a rewrite
// in place at the same size, its modification time put back to the second).
// Its access time alone does not.
TEST_F(Posix, TheOpenSeesAChangeSinceTheStatToTheNanosecond) {
  std::string path = MakeFile("f", 100);
  struct timespec t[2] = {{1000000000, 500}, {1000000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  SysFileRec* file = OpenFresh(path);
  ASSERT_EQ(file->state, SYS_FILE_OPEN);
  const struct stat opened = *SysFileOpenStat();
  PosixCloseFile(file);
  EXPECT_EQ(SysObjUnchanged(&fresh, &opened), 1);
  struct Case {
    const char* what;
    void (*change)(struct stat*);
    int unchanged;
  };
  const Case cases[] = {
      {"size", [](struct stat* st) { st->st_size++; }, 0},
      {"modification second", [](struct stat* st) { st->st_mtim.tv_sec++; }, 0},
      {"modification nanosecond", [](struct stat* st) { NanoLater(&st->st_mtim); }, 0},
      {"change second", [](struct stat* st) { st->st_ctim.tv_sec++; }, 0},
      {"change nanosecond", [](struct stat* st) { NanoLater(&st->st_ctim); }, 0},
      {"access time", [](struct stat* st) { st->st_atim.tv_sec++; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st = opened;
    c.change(&st);
    EXPECT_EQ(SysObjUnchanged(&fresh, &st), c.unchanged);
  }
}

TEST_F(Posix, WithTypeThreeTheOpenFollowsTheLinkTheStatFollowed) {
  std::string target = MakeFile("target", 50);
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  opt.boType = 3;
  SysObj obj;
  LStat(link, &obj);
  EXPECT_EQ(obj.type, OBJ_FILE);
  SysFileRec* file = PosixOpenFile(&obj);
  ASSERT_EQ(file->state, SYS_FILE_OPEN);
  char buffer[64];
  EXPECT_EQ(PosixReadFile(file, buffer, 64), 50);
  EXPECT_EQ(PosixCloseFile(file), 1);
  // The link now names another file: refused all the same.
  std::string other = MakeFile("other", 50);
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  file = PosixOpenFile(&obj);
  EXPECT_EQ(file->state, SYS_FILE_FAILED);
  EXPECT_EQ(ReportsOf(77).size(), 1u);
}

TEST_F(Posix, ADirectoryReplacedBeforeItsOpenIsRefused) {
  std::string other = dir.file("other");
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  for (bool fifo : {false, true}) {
    bt::Reports().clear();
    std::string path = dir.file("d");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    SysObj obj;
    LStat(path, &obj);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
    }
    zt::ChildResult child = zt::RunInChild([&] { return PosixOpenDir(&obj) == nullptr && SysDirNext == 0 ? 0 : 1; },
                                           10000);
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode, 0);
    if (child.timedOut) continue;
    EXPECT_EQ(PosixOpenDir(&obj), nullptr);
    EXPECT_EQ(SysDirNext, 0u);
    auto reports = ReportsOf(75);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
    // O_DIRECTORY refuses a link (not followed) and a FIFO alike.
    EXPECT_EQ(reports[0].text, "75:" + path + "|" + ErrText(ENOTDIR));
    unlink(path.c_str());
  }
}

// ---- Times ----------------------------------------------------------------------

void SetTimes(const std::string& path, time_t atime, time_t mtime, int flags = 0) {
  struct timespec t[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, flags), 0);
}

TEST_F(Posix, ResetSetsBackTheAccessTimeAndKeepsANewModificationTime) {
  std::string path = MakeFile("f", 10);
  SetTimes(path, 1000000000, 1000000000);
  SysObj obj;
  LStat(path, &obj);
  {
    // Read and written after the stat.
    int fd = open(path.c_str(), O_RDWR | O_APPEND);
    char b[4];
    ASSERT_EQ(read(fd, b, 4), 4);
    ASSERT_EQ(write(fd, "more", 4), 4);
    close(fd);
  }
  SetTimes(path, 1500000000, 1700000000);  // what the reader and the writer left
  EXPECT_EQ(PosixResetDtx(&obj), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_TRUE(bt::Reports().empty());
}

TEST_F(Posix, ResetNeverSetsTheTimesOfALinksTarget) {
  std::string path = MakeFile("f", 10);
  std::string target = MakeFile("target", 10);
  SetTimes(path, 1000000000, 1000000000);
  SetTimes(target, 1600000000, 1600000000);
  SysObj obj;
  LStat(path, &obj);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  PosixResetDtx(&obj);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1600000000);
  EXPECT_EQ(st.st_mtime, 1600000000);
}

TEST_F(Posix, AFailedResetIsAWarning) {
  std::string path = MakeFile("f", 10);
  SysObj obj;
  LStat(path, &obj);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(PosixResetDtx(&obj), 0);
  auto reports = ReportsOf(80);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[0].text, "80:" + path + "|" + ErrText(ENOENT));
}

// The file a reset's call finds in the place of a file it sets back: made
// there (renamed over it) at the reset's first utimensat, before the call
// proceeds.
struct SwapAtReset {
  static std::string from, to;
  static int (*real)(int, const char*, const struct timespec*, int);
  static int calls;
  static int Utimensat(int d, const char* p, const struct timespec* t, int f) {
    if (calls++ == 0) {
      EXPECT_EQ(rename(from.c_str(), to.c_str()), 0);
    }
    return real(d, p, t, f);
  }
};
std::string SwapAtReset::from, SwapAtReset::to;
int (*SwapAtReset::real)(int, const char*, const struct timespec*, int);
int SwapAtReset::calls;

// An object that is not open is set back through a descriptor opened again
// and checked against its stat, never by name: a file put in its place
// keeps its access and change times, whether it came before the reset (which
// then fails with a warning, 81/80, ESTALE) or at the reset's own call
// (which sets the times of the file the descriptor holds).
TEST_F(Posix, AResetOfAFileReplacedSinceItsStatTouchesNothing) {
  for (bool atTheCall : {false, true}) {
    SCOPED_TRACE(atTheCall ? "replaced at the reset's call" : "replaced before the reset");
    bt::Reports().clear();
    std::string path = MakeFile("f", 10);
    std::string other = MakeFile("other", 10);
    SetTimes(path, 1000000000, 1000000000);
    SetTimes(other, 1600000000, 1600000000);
    SysObj obj;
    LStat(path, &obj);
    int rc;
    {
      zt::SysTableGuard guard;
      if (atTheCall) {
        SwapAtReset::from = other;
        SwapAtReset::to = path;
        SwapAtReset::real = cmnSys.utimensat;
        SwapAtReset::calls = 0;
        cmnSys.utimensat = SwapAtReset::Utimensat;
      } else {
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
      }
      rc = PosixResetDtx(&obj);
    }
    if (atTheCall) {
      EXPECT_EQ(SwapAtReset::calls, 1);
    }
    // The file in the place of f now, its times as the rename left them.
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(after.st_atim.tv_nsec, 0);
    EXPECT_GT(after.st_ctim.tv_sec, 1600000000);
    auto reports = ReportsOf(80);
    if (atTheCall) {
      EXPECT_EQ(rc, 1);
      EXPECT_TRUE(reports.empty());
    } else {
      EXPECT_EQ(rc, 0);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
      EXPECT_EQ(reports[0].text, "80:" + path + "|" + ErrText(ESTALE));
    }
    unlink(path.c_str());
  }
}

// ---- Access times kept by O_NOATIME ---------------------------------------------

// The access time of `path`, whole.
struct timespec AccessTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_atim;
}

// Old access times with a fraction, older than the modification time, so that
// any plain read moves them (also under relatime).
void SetOldTimes(const std::string& path) {
  struct timespec t[2] = {{1000000000, 123456789}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Opens and reads `obj` to the end through the switch, resets its times
// (through the descriptor that read it, as the backup pass does) and closes
// it.  Returns the reset's result.
int ReadAndReset(SysObj* obj) {
  SysFileRec* file = PosixOpenFile(obj);
  EXPECT_EQ(file->state, SYS_FILE_OPEN);
  char b[64];
  while (PosixReadFile(file, b, sizeof b) > 0) {
  }
  EXPECT_EQ(file->state, SYS_FILE_END);
  int rc = PosixResetDtx(obj);
  PosixCloseFile(file);
  return rc;
}

// No reset was made, and the access time SetOldTimes left is there whole, not
// set back to whole seconds.
void ExpectUntouched(const std::string& path, zt::SysFaults& faults) {
  EXPECT_EQ(faults.Calls(CmnSysId::utimensat), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::futimens), 0);
  struct timespec a = AccessTime(path);
  EXPECT_EQ(a.tv_sec, 1000000000);
  EXPECT_EQ(a.tv_nsec, 123456789);
}

TEST_F(Posix, AFileReadWithNoAtimeKeepsItsAccessTimeWithoutAReset) {
  std::string path = MakeFile("f", 100);
  SetOldTimes(path);
  SysObj obj;
  LStat(path, &obj);
  zt::SysFaults faults;
  EXPECT_EQ(ReadAndReset(&obj), 1);
  ExpectUntouched(path, faults);
  EXPECT_TRUE(bt::Reports().empty());
}

TEST_F(Posix, ADirectoryReadWithNoAtimeKeepsItsAccessTimeWithoutAReset) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  MakeFile("d/x", 1);
  SetOldTimes(d);
  SysObj obj;
  LStat(d, &obj);
  zt::SysFaults faults;
  SysDirEntry* entry = PosixOpenDir(&obj);
  ASSERT_NE(entry, nullptr);
  while (PosixReadDir(entry) != nullptr) {
  }
  PosixCloseDir(entry);
  EXPECT_EQ(PosixResetDtx(&obj), 1);
  ExpectUntouched(d, faults);
}

// A kernel that refuses O_NOATIME (EPERM: neither owner nor CAP_FOWNER): the
// file is read all the same, and the reset sets its access time back.
TEST_F(Posix, WhereNoAtimeIsRefusedTheFileIsReadAndTheResetSetsTheTimeBack) {
  std::string path = MakeFile("f", 100);
  SetOldTimes(path);
  SysObj obj;
  LStat(path, &obj);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::open, EPERM);
  EXPECT_EQ(ReadAndReset(&obj), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::open), 2);
  EXPECT_EQ(faults.Calls(CmnSysId::futimens), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::utimensat), 0);
  // Set back whole, to the nanosecond the stat saw.
  EXPECT_EQ(AccessTime(path).tv_sec, 1000000000);
  EXPECT_EQ(AccessTime(path).tv_nsec, 123456789);
  EXPECT_TRUE(bt::Reports().empty());
}

// The same without a fault: an unprivileged process reading a file of
// another owner may not use O_NOATIME; it reads the file plainly and tries
// the reset, which the kernel refuses to it as well (a warning).
TEST_F(Posix, AFileOfAnotherOwnerIsReadPlainlyByAnUnprivilegedProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  std::string path = MakeFile("f", 100);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  SetOldTimes(path);
  zt::ChildResult r = zt::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 77;
    SysObj obj;
    std::string p = path;
    if (PosixStatObj(p.c_str(), &obj) != 1) return 2;
    zt::SysFaults faults;
    PosixInit();  // a run of this user: it asks who it is
    SysFileRec* file = PosixOpenFile(&obj);
    if (file->state != SYS_FILE_OPEN) return 3;
    char b[200];
    if (PosixReadFile(file, b, sizeof b) != 100) return 4;
    PosixCloseFile(file);
    if (faults.Calls(CmnSysId::open) != 1) return 5;  // no O_NOATIME attempt
    if (PosixResetDtx(&obj) != 0 || faults.Calls(CmnSysId::utimensat) != 1) return 6;
    if (ReportsOf(80).size() != 1) return 7;
    return 0;
  });
  if (r.exitCode == 77) GTEST_SKIP() << "cannot drop to nobody";
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A user who backs up files she does not own is refused the reset of every
// one of them: the first is named (81/80), the others are counted and told
// once at the end (81/194), not one warning per file.  Another failure is
// still reported for each object.
TEST_F(Posix, ResetsRefusedToANonOwnerAreNamedOnceAndCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::vector<std::string> paths;
  for (const char* name : {"a", "b", "c", "d"}) {
    paths.push_back(MakeFile(name, 10));
    ASSERT_EQ(chmod(paths.back().c_str(), 0644), 0);
    SetOldTimes(paths.back());
  }
  zt::ChildResult r = zt::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 77;
    PosixInit();
    for (const std::string& p : paths) {
      SysObj obj;
      if (PosixStatObj(p.c_str(), &obj) != 1) return 2;
      SysFileRec* file = PosixOpenFile(&obj);
      if (file->state != SYS_FILE_OPEN) return 3;
      PosixCloseFile(file);
      if (PosixResetDtx(&obj) != 0) return 4;
    }
    auto first = ReportsOf(80);
    if (first.size() != 1 || first[0].text != "80:" + paths[0] + "|" + ErrText(EPERM)) return 5;
    if (!ReportsOf(194).empty()) return 6;
    PosixReportResetTotals();
    auto total = ReportsOf(194);
    if (total.size() != 1 || total[0].severity != ERH_SEV_WARNING || total[0].text != "194:3|" + ErrText(EPERM))
      return 7;
    PosixReportResetTotals();  // counted again from 0: nothing more to tell
    if (ReportsOf(194).size() != 1) return 8;
    return 0;
  });
  if (r.exitCode == 77) GTEST_SKIP() << "cannot drop to nobody";
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(Posix, ResetsThatFailForAnotherReasonAreEachReported) {
  std::vector<std::string> paths = {MakeFile("a", 1), MakeFile("b", 1)};
  for (const std::string& p : paths) {
    SysObj obj;
    LStat(p, &obj);
    ASSERT_EQ(unlink(p.c_str()), 0);
    EXPECT_EQ(PosixResetDtx(&obj), 0);
  }
  EXPECT_EQ(ReportsOf(80).size(), 2u);
  PosixReportResetTotals();
  EXPECT_TRUE(ReportsOf(194).empty());
}

// ---- Directories ----------------------------------------------------------------

TEST_F(Posix, ReadDirListsTheEntriesWithoutDotsAndCutsThePath) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  zt::WriteFile(d + "/a", "");
  zt::WriteFile(d + "/b", "");
  SysObj obj;
  SysFullPath(d.c_str());
  ASSERT_EQ(PosixStatObj(SysPathName, &obj), 1);
  SysDirEntry* entry = PosixOpenDir(&obj);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry, &SysDirArray[0]);
  EXPECT_EQ(SysDirNext, 1u);
  EXPECT_EQ(entry->pathLen, d.size());
  std::set<std::string> names;
  for (char* name; (name = PosixReadDir(entry)) != nullptr;) {
    EXPECT_STREQ(SysPathName, d.c_str());  // cut back before each name
    names.insert(name);
    SysFullPath(name);
    EXPECT_EQ(std::string(SysPathName), d + "/" + name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(PosixCloseDir(entry), 1);
  EXPECT_EQ(SysDirNext, 0u);
  EXPECT_STREQ(SysPathName, d.c_str());
}

// The names of `path` as the C library's stream gives them.
std::vector<std::string> DirectoryOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
}

// Every name of `entry` from where its stream stands; each checked against
// the entry read last.
std::vector<std::string> ReadAll(SysDirEntry* entry) {
  std::vector<std::string> names;
  for (char* name; (name = PosixReadDir(entry)) != nullptr;) {
    EXPECT_EQ(entry->last != nullptr ? entry->last->d_name : nullptr, name);
    names.push_back(name);
  }
  return names;
}

// A directory whose records take several reads: it is opened with one
// check of its descriptor and no further calls, read in the order the
// kernel gives, and read again after a rewind from what was read, without
// asking the kernel a second time.
TEST_F(Posix, ADirectoryIsReadOnceAndRewoundFromMemory) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  for (int i = 0; i < 3000; i++) zt::WriteFile(d + "/" + std::to_string(i) + std::string(60, 'n'), "");
  std::vector<std::string> expected = DirectoryOrder(d);
  ASSERT_EQ(expected.size(), 3000u);
  SysObj obj;
  Stat(d, &obj);
  zt::SysFaults faults;
  SysDirEntry* entry = PosixOpenDir(&obj);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(faults.Calls(CmnSysId::fstat), 1) << "the identity check alone";
  EXPECT_EQ(faults.Calls(CmnSysId::fcntl), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::fdopendir), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::getdents64), 0);
  EXPECT_EQ(ReadAll(entry), expected);
  int reads = faults.Calls(CmnSysId::getdents64);
  EXPECT_GE(reads, 2) << "the records and the end";
  EXPECT_EQ(PosixReadDir(entry), nullptr);
  EXPECT_EQ(faults.Calls(CmnSysId::getdents64), reads) << "the end is not asked again";
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(SysRewindDir(entry), 1);
    EXPECT_EQ(ReadAll(entry), expected);
  }
  EXPECT_EQ(faults.Calls(CmnSysId::getdents64), reads);
  EXPECT_EQ(PosixCloseDir(entry), 1);
  EXPECT_EQ(SysRewindDir(entry), 0);
}

// A failing read of a directory ends its names with the error (traced); the
// next read asks the kernel again and goes on where the stream stood, and a
// rewind gives every name once.  The kernel gives at most 4 KiB a read here.
CmnSysTable gRealDents;
int gDentsCalls;
ssize_t SmallDents(int fd, void* buf, size_t count) {
  if (++gDentsCalls == 2) return errno = EIO, -1;
  return gRealDents.getdents64(fd, buf, std::min<size_t>(count, 4096));
}

TEST_F(Posix, AFailedDirectoryReadEndsTheNamesAndIsTriedAgain) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  for (int i = 0; i < 200; i++) zt::WriteFile(d + "/" + std::to_string(i) + std::string(60, 'n'), "");
  std::vector<std::string> expected = DirectoryOrder(d);
  SysObj obj;
  Stat(d, &obj);
  SysDirEntry* entry = PosixOpenDir(&obj);
  ASSERT_NE(entry, nullptr);
  zt::SysTableGuard guard;
  gRealDents = cmnSys;
  gDentsCalls = 0;
  cmnSys.getdents64 = SmallDents;
  std::vector<std::string> first = ReadAll(entry);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(gDentsCalls, 2);
  ASSERT_LT(first.size(), expected.size());
  EXPECT_GT(first.size(), 0u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
  std::vector<std::string> rest = ReadAll(entry);
  EXPECT_EQ(errno, 0);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, expected);
  EXPECT_EQ(SysRewindDir(entry), 1);
  EXPECT_EQ(ReadAll(entry), expected);
  EXPECT_EQ(PosixCloseDir(entry), 1);
}

// A failed read of a directory is reported once per open (81/75 with its
// path and the error, minor), however often it is asked again, and the
// stream tells the error; a new open starts without it.
TEST_F(Posix, AFailedDirectoryReadIsReportedOncePerOpen) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  zt::WriteFile(d + "/f", "");
  SysObj obj;
  Stat(d, &obj);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    bt::Reports().clear();
    SysDirEntry* entry = PosixOpenDir(&obj);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(SysDirReadError(entry), 0);
    {
      zt::SysFaults faults;
      faults.Fail(CmnSysId::getdents64, EIO, 1, 2);
      EXPECT_EQ(PosixReadDir(entry), nullptr);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(SysRewindDir(entry), 1);
      EXPECT_EQ(PosixReadDir(entry), nullptr);
      EXPECT_EQ(faults.Injected(CmnSysId::getdents64), 2);
    }
    EXPECT_EQ(SysDirReadError(entry), EIO);
    ASSERT_EQ(bt::Reports().size(), 1u);
    EXPECT_EQ(bt::Reports()[0].text, "75:" + d + "|" + bt::ErrText(EIO));
    EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_MINOR);
    // Tried again, the read gives the rest; the error stays told.
    EXPECT_STREQ(PosixReadDir(entry), "f");
    EXPECT_EQ(SysDirReadError(entry), EIO);
    EXPECT_EQ(PosixCloseDir(entry), 1);
  }
}

// Records the kernel would never give (a length of 0, one past what was
// read, a name without its end): the read fails with EIO and nothing of them
// is handed out.
std::string gBadRecord;
ssize_t BadDents(int fd, void* buf, size_t count) {
  (void)fd;
  if (gBadRecord.size() > count) return errno = EINVAL, -1;
  memcpy(buf, gBadRecord.data(), gBadRecord.size());
  return static_cast<ssize_t>(gBadRecord.size());
}

TEST_F(Posix, ADirectoryReadOfBrokenRecordsFailsWithoutHandingThemOut) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  SysObj obj;
  Stat(d, &obj);
  const size_t nameAt = offsetof(struct dirent, d_name);
  auto record = [&](uint16_t length, const std::string& name, size_t bytes) {
    std::string r(bytes, '\0');
    memcpy(&r[offsetof(struct dirent, d_reclen)], &length, sizeof length);
    memcpy(&r[nameAt], name.data(), std::min(name.size(), bytes - nameAt));
    return r;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a length of 0", record(0, "a", 24)},
      {"a length past what was read", record(32, "a", 24)},
      {"a name without its end", record(24, "abcdefgh", 24)},
      {"a length that is not whole records", record(21, "a", 24) + std::string(3, '\0')},
      {"a piece of a record", std::string(10, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysDirEntry* entry = PosixOpenDir(&obj);
    ASSERT_NE(entry, nullptr);
    {
      zt::SysTableGuard guard;
      gBadRecord = c.bytes;
      cmnSys.getdents64 = BadDents;
      EXPECT_EQ(PosixReadDir(entry), nullptr);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(entry->last, nullptr);
    }
    EXPECT_EQ(PosixCloseDir(entry), 1);
  }
}

TEST_F(Posix, TheHundredAndFirstDirectoryIsRefused) {
  // 101 levels, each opened as the walk does.
  std::string path = dir.path();
  std::vector<SysObj> objs(SYS_DIR_MAX + 1);
  std::vector<std::string> dirPaths;
  for (int i = 0; i <= SYS_DIR_MAX; i++) {
    path += "/d";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    dirPaths.push_back(path);
  }
  for (int reporting : {1, 0}) {
    bt::Reports().clear();
    previewOrBackup = reporting;
    for (int i = 0; i < SYS_DIR_MAX; i++) {
      ASSERT_EQ(PosixStatObj(dirPaths[i].c_str(), &objs[i]), 1);
      ASSERT_NE(PosixOpenDir(&objs[i]), nullptr) << i;
    }
    EXPECT_EQ(SysDirNext, static_cast<uint32_t>(SYS_DIR_MAX));
    ASSERT_EQ(PosixStatObj(dirPaths[SYS_DIR_MAX].c_str(), &objs[SYS_DIR_MAX]), 1);
    EXPECT_EQ(PosixOpenDir(&objs[SYS_DIR_MAX]), nullptr);
    EXPECT_EQ(SysDirNext, static_cast<uint32_t>(SYS_DIR_MAX));
    if (reporting) {
      ASSERT_EQ(bt::Reports().size(), 2u);
      EXPECT_EQ(bt::Reports()[0].text, "74:100");
      EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_MAJOR);
      EXPECT_EQ(bt::Reports()[1].text, "96:" + dirPaths[SYS_DIR_MAX]);
      EXPECT_EQ(bt::Reports()[1].severity, ERH_SEV_WARNING);
    } else {
      EXPECT_TRUE(bt::Reports().empty());
    }
    for (int i = SYS_DIR_MAX - 1; i >= 0; i--) ASSERT_EQ(PosixCloseDir(&SysDirArray[i]), 1);
    EXPECT_EQ(SysDirNext, 0u);
  }
}

TEST_F(Posix, NoDescriptorsLeftAtOpendir) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  SysObj obj;
  Stat(d, &obj);
  for (int reporting : {0, 1}) {
    bt::Reports().clear();
    previewOrBackup = reporting;
    zt::SysFaults faults;
    // The directory is opened (from the descriptor of the directory that
    // holds it) by a path ending in its name.
    faults.Fail(CmnSysId::open, EMFILE).Path("/d");
    EXPECT_EQ(PosixOpenDir(&obj), nullptr);
    EXPECT_EQ(faults.Injected(), 1);
    EXPECT_EQ(SysDirNext, 0u);
    if (reporting) {
      ASSERT_EQ(bt::Reports().size(), 2u);
      EXPECT_EQ(bt::Reports()[0].text, "74:1");
      EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_MAJOR);
      EXPECT_EQ(bt::Reports()[1].text, "75:" + d + "|" + ErrText(EMFILE));
      EXPECT_EQ(bt::Reports()[1].severity, ERH_SEV_MINOR);
    } else {
      EXPECT_TRUE(bt::Reports().empty());
    }
  }
}

TEST_F(Posix, AFailedCloseKeepsTheEntryAndNeverClosesTwice) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  SysObj obj;
  Stat(d, &obj);
  SysDirEntry* entry = PosixOpenDir(&obj);
  ASSERT_NE(entry, nullptr);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::close, EIO).Fd(SysDirFd(1));
    EXPECT_EQ(PosixCloseDir(entry), 0);
    EXPECT_EQ(faults.Injected(), 1);
  }
  EXPECT_EQ(SysDirNext, 1u);
  auto reports = ReportsOf(79);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[0].text, "79:" + d + "|" + ErrText(EIO));
  // Closing it again (as the exit does) pops it without touching the stream.
  zt::SysFaults faults;
  EXPECT_EQ(PosixCloseDir(entry), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::close), 0);
  EXPECT_EQ(SysDirNext, 0u);
}

// ---- Locks ----------------------------------------------------------------------

// 1 when another process can take a write lock on `path` now.
int OthersCanWriteLock(const std::string& path) {
  zt::ChildResult r = zt::RunInChild([&] {
    int fd = open(path.c_str(), O_RDWR);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &range) == 0 ? 0 : 1;
  });
  return r.exitCode == 0 ? 1 : 0;
}

TEST_F(Posix, LockAndUnlock) {
  std::string path = MakeFile("f", 10);
  SysFileRec* file = OpenFresh(path);
  EXPECT_EQ(OthersCanWriteLock(path), 1);
  EXPECT_EQ(PosixLockFile(file), 1);
  EXPECT_EQ(file->locked, 1);
  EXPECT_EQ(OthersCanWriteLock(path), 0);
  EXPECT_EQ(PosixUnlockFile(file), 1);
  EXPECT_EQ(file->locked, 0);
  EXPECT_EQ(OthersCanWriteLock(path), 1);
  {
    // Not locked: nothing to release.
    zt::SysFaults faults;
    EXPECT_EQ(PosixUnlockFile(file), 1);
    EXPECT_EQ(faults.Calls(CmnSysId::fcntl), 0);
  }
  EXPECT_TRUE(bt::Reports().empty());
  PosixCloseFile(file);
}

TEST_F(Posix, LockFailuresAreWarningsUnderTheLayersName) {
  std::string path = MakeFile("f", 10);
  SysFileRec* file = OpenFresh(path);
  struct Case {
    int (*call)(SysFileRec*);
    int lockedBefore;
    int number;
    const char* function;
  };
  const Case cases[] = {{PosixLockFile, 0, 82, "PosixLockFile"},
                        {PosixUnlockFile, 1, 81, "PosixUnlockFile"},
                        {LinuxLockFile, 0, 82, "fcntl"},
                        {LinuxUnlockFile, 1, 81, "fcntl"}};
  for (const Case& c : cases) {
    bt::Reports().clear();
    file->locked = c.lockedBefore;
    zt::SysFaults faults;
    faults.Fail(CmnSysId::fcntl, EAGAIN);
    EXPECT_EQ(c.call(file), 0);
    EXPECT_EQ(file->locked, c.lockedBefore);
    ASSERT_EQ(bt::Reports().size(), 1u);
    EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_WARNING);
    EXPECT_EQ(bt::Reports()[0].function, c.function);
    EXPECT_EQ(bt::Reports()[0].text, std::to_string(c.number) + ":" + path + "|" + ErrText(EAGAIN));
  }
  file->locked = 0;
  PosixCloseFile(file);
}

// ---- Capacity -------------------------------------------------------------------

TEST_F(Posix, CapacityOfTenBlocksKeepsThePosition) {
  std::string path = MakeFile("device", 10 * 1024);
  opt.blkSize = 1024;
  SysObj obj;
  Stat(path, &obj);
  obj.size = 0;
  SysFileRec* file = PosixOpenFile(&obj);
  ASSERT_EQ(lseek(file->fd, 3000, SEEK_SET), 3000);
  EXPECT_EQ(PosixCapacity(file), 1);
  EXPECT_EQ(obj.size, 10240);
  EXPECT_EQ(file->remaining, 10240);
  EXPECT_EQ(lseek(file->fd, 0, SEEK_CUR), 3000);
  EXPECT_TRUE(bt::Reports().empty());
  // The raw-volume agent has the size reported; an odd tail is counted too.
  PosixCloseFile(file);
  path = MakeFile("device", 10 * 1024 + 100);
  Stat(path, &obj);
  file = PosixOpenFile(&obj);
  showRawCapacity = 1;
  EXPECT_EQ(PosixCapacity(file), 1);
  EXPECT_EQ(obj.size, 10340);
  auto reports = ReportsOf(308);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_NORMAL);
  EXPECT_EQ(reports[0].text, "308:" + path + "|10340");
  PosixCloseFile(file);
}

TEST_F(Posix, CapacityWithANonsenseBlockSizeFails) {
  std::string path = MakeFile("device", 1024);
  SysFileRec* file = OpenFresh(path);
  opt.blkSize = 0;
  EXPECT_EQ(PosixCapacity(file), 0);
  EXPECT_EQ(fresh.size, 1024);
  PosixCloseFile(file);
}

}  // namespace
