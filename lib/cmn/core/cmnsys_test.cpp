// The system-call table: its entries start as the real calls, an override is
// seen by the library's callers, and a reset puts the real calls back.
#include "cmn/core/cmnsys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/core/cmntime.h"
#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

TEST(CmnSys, EntriesStartAsTheRealCalls) {
  zt::TempDir dir;
  std::string path = dir.file("f");
  int fd = cmnSys.open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cmnSys.write(fd, "abc", 3), 3);
  EXPECT_EQ(cmnSys.fsync(fd), 0);
  EXPECT_EQ(cmnSys.close(fd), 0);
  struct stat st;
  ASSERT_EQ(cmnSys.stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  // The mode travels through the fixed parameter of the variadic open.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
  // fcntl's integer argument reaches the call.
  fd = cmnSys.open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cmnSys.fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(cmnSys.fcntl(fd, F_GETFD, 0), FD_CLOEXEC);
  char buf[8] = {};
  EXPECT_EQ(cmnSys.pread(fd, buf, sizeof buf, 1), 2);
  EXPECT_STREQ(buf, "bc");
  EXPECT_EQ(cmnSys.close(fd), 0);
  // A failure keeps the C library's result and errno.
  errno = 0;
  EXPECT_EQ(cmnSys.unlink(dir.file("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cmnSys.opendir(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(cmnSys.shmat(-1, nullptr, 0), (void*)-1);
}

TEST(CmnSys, NamesAndNumbers) {
  EXPECT_STREQ(CmnSysName(CmnSysId::read), "read");
  EXPECT_STREQ(CmnSysName(CmnSysId::shmctl), "shmctl");
  EXPECT_STREQ(CmnSysName(CmnSysId::count), "?");
  EXPECT_STREQ(CmnSysName((CmnSysId)-1), "?");
  EXPECT_EQ(CmnSysFind("rename"), CmnSysId::rename);
  EXPECT_EQ(CmnSysFind("nanosleep"), CmnSysId::nanosleep);
  EXPECT_EQ(CmnSysFind("renam"), CmnSysId::count);
  EXPECT_EQ(CmnSysFind(nullptr), CmnSysId::count);
  for (int i = 0; i < (int)CmnSysId::count; i++) EXPECT_EQ(CmnSysFind(CmnSysName((CmnSysId)i)), (CmnSysId)i);
}

TEST(CmnSys, Fchmodat2ChangesAModeWithoutFollowingALink) {
  zt::TempDir dir;
  std::string file = dir.file("f"), link = dir.file("l");
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  if (cmnSys.fchmodat2(AT_FDCWD, file.c_str(), 0640, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOSYS)
    GTEST_SKIP() << "the kernel has no fchmodat2";
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  errno = 0;
  EXPECT_EQ(cmnSys.fchmodat2(AT_FDCWD, link.c_str(), 0666, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the link's target stays as it was";
  // Without the flag the link is followed, as chmod does.
  EXPECT_EQ(cmnSys.fchmodat2(AT_FDCWD, link.c_str(), 0604, 0), 0);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  errno = 0;
  EXPECT_EQ(cmnSys.fchmodat2(AT_FDCWD, dir.file("missing").c_str(), 0600, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, ENOENT);
}

int g_sleeps;
int CountingSleep(const struct timespec*, struct timespec*) {
  g_sleeps++;
  return 0;
}
int FixedClock(clockid_t, struct timespec* ts) {
  ts->tv_sec = 1000;
  ts->tv_nsec = 123456789;
  return 0;
}

TEST(CmnSys, AnOverrideIsSeenByTheLibraryAndResetPutsTheRealCallBack) {
  zt::SysTableGuard guard;  // a failed expectation leaves no override behind
  cmnSys.nanosleep = CountingSleep;
  cmnSys.clock_gettime = FixedClock;
  g_sleeps = 0;
  CmnSleepMs(5000);  // whole seconds only: one sleep, not a real one
  EXPECT_EQ(g_sleeps, 1);
  CmnSleepMs(1500);  // the whole second, then the rest
  EXPECT_EQ(g_sleeps, 3);
  EXPECT_EQ(CmnNow(), 1000);
  EXPECT_EQ(CmnMonoMs(), 1000123);
  EXPECT_EQ(CmnGetTicks(), 1000ULL * CMN_TICKS_PER_SECOND + 1234560 + CMN_TICKS_EPOCH_OFFSET);
  CmnSysReset();
  EXPECT_NE(cmnSys.nanosleep, CountingSleep);
  EXPECT_EQ(cmnSys.nanosleep, CmnSysDefaults().nanosleep);
  EXPECT_GT(CmnNow(), 1000);
}

}  // namespace
