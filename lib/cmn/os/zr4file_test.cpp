// File wrappers: close-on-exec, open dispositions, stat, locks, rename, copy and traced failures.
#include "cmn/os/zr4file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

// Runs the file wrappers against real files in temporary directories and checks return values,
// errno, file contents and modes. Calls that are expected to trace or to mark an error run inside
// zt::ChildChecks: expectations in the lambda show up in the exit code, and the parent then
// searches the text from zt::Unexpected. System-call faults are described by a table of
// WrapperFault rows, each pairing a fault plan with one operation. The vector tests instead put
// their own readv and writev into cmnSys and steer them through the gVec globals, which have to be
// set before each transfer.
mode_t ModeOf(const std::string& path) {
  struct stat sb;
  EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
  return sb.st_mode & 07777;
}

// The numbers are compared from the left: 2.7.0 gets the flag although its last number, 0, is
// below 23, and 2.6.22 misses it by one. Text without leading numbers counts as 0 and so falls on
// the old side, as a null release does.
TEST(Zr4FileTest, CloexecProbeFollowsTheKernelRelease) {
  struct Case {
    const char* release;
    int flag;
  } cases[] = {
      {"2.6.23", O_CLOEXEC},         {"2.6.22", 0}, {"3.0", O_CLOEXEC}, {"2.7.0", O_CLOEXEC}, {"2.4.37-smp", 0},
      {"6.1.0-18-amd64", O_CLOEXEC}, {"", 0},       {"garbage", 0},     {nullptr, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(CmnCloexecFlagForRelease(c.release), c.flag) << (c.release ? c.release : "NULL");
  EXPECT_EQ(CmnOpenCloexecFlag(), O_CLOEXEC);  // any kernel this runs on
  EXPECT_EQ(CmnOpenCloexecFlag(), O_CLOEXEC);  // cached
}

TEST(Zr4FileTest, OpenDispositionsAndExactModes) {
  zt::TempDir dir;
  std::string f = dir.file("f");
  // With umask 0077 a plain open would cut mode 0644 down to 0600, so the check on g below proves
  // that the wrapper sets the requested mode exactly. The umask belongs to the whole process,
  // hence the old value is put back afterwards.
  mode_t old = umask(0077);
  int fd = ZR4_OpenFile(f.c_str(), 1, ZR4_CREATE_ALWAYS);  // mode bits 0: 0600
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ZR4_WriteFile(fd, "abc", 3), 3);
  EXPECT_EQ(ZR4_CloseFile(fd), 0);
  EXPECT_EQ(ModeOf(f), 0600u);

  std::string g = dir.file("g");
  // 0644 is 420, shifted left by three it is 3360, and with the disposition 4 the word is 3364.
  // The low three bits give back 4, the rest gives back 0644.
  fd = ZR4_OpenFile(g.c_str(), 1, ZR4_CREATE_NEW | (0644 << 3));  // umask 077 does not apply
  ASSERT_GE(fd, 0);
  ZR4_CloseFile(fd);
  EXPECT_EQ(ModeOf(g), 0644u);
  umask(old);

  fd = ZR4_OpenFile(f.c_str(), 0, ZR4_OPEN_EXISTING);
  char buf[8] = {};
  EXPECT_EQ(ZR4_ReadFile(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  // Position 1 leaves "bc", so the next read gives 2 bytes although 8 are asked for, and the one
  // after it gives 0 for the end of the file.
  EXPECT_EQ(ZR4_SeekFile64(fd, 1, SEEK_SET), 1);
  EXPECT_EQ(ZR4_ReadFile(fd, buf, sizeof buf), 2);
  EXPECT_EQ(ZR4_ReadFile(fd, buf, sizeof buf), 0);
  ZR4_CloseFile(fd);

  fd = ZR4_OpenFile(f.c_str(), 1, ZR4_TRUNCATE_EXISTING);
  ZR4_CloseFile(fd);
  EXPECT_EQ(zt::ReadFile(f), "");
  fd = ZR4_OpenFile(dir.file("h").c_str(), 1, ZR4_OPEN_ALWAYS);
  EXPECT_GE(fd, 0);
  ZR4_CloseFile(fd);
  EXPECT_EQ(ZR4_CloseFile(-1), 0);
  // Nothing here opened 12345; the flush result does not depend on the descriptor.
  EXPECT_EQ(ZR4_FlushFile(12345), 0);
}

TEST(Zr4FileTest, MissingAndExistingAreQuietOtherFailuresTraced) {
  zt::TempDir dir;
  std::string f = dir.file("f");
  zt::WriteFile(f, "x");
  auto r = zt::ChildChecks([&] {
    // Cleared first, so that the ENOENT seen below must come from the call itself.
    errno = 0;
    EXPECT_EQ(ZR4_OpenFile(dir.file("missing").c_str(), 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ZR4_OpenFile(f.c_str(), 1, ZR4_CREATE_NEW), -1);
    EXPECT_EQ(errno, EEXIST);
    // The same missing path is a success for the delete but -1 for both stat calls, and none of
    // them may trace.
    EXPECT_EQ(ZR4_DeleteFile(dir.file("missing").c_str()), 0);
    EXPECT_EQ(ZR4_StatFile(dir.file("missing").c_str(), nullptr), -1);
    EXPECT_EQ(ZR4_LStatFile(dir.file("missing").c_str(), nullptr), -1);
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(zt::Unexpected(r), "");

  std::string below = f + "/x";  // a path through a regular file
  r = zt::ChildChecks([&] {
    // The path cannot exist, yet the system answers ENOTDIR and not ENOENT. That must take the
    // traced route: -2 from the stat instead of the quiet -1, and -1 from the delete instead of 0.
    EXPECT_EQ(ZR4_OpenFile(below.c_str(), 0, 0), -1);
    EXPECT_EQ(errno, ENOTDIR);  // restored after the trace
    EXPECT_EQ(ZR4_StatFile(below.c_str(), nullptr), -2);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ZR4_ReadFile(-5, nullptr, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ZR4_DeleteFile(below.c_str()), -1);
  });
  EXPECT_EQ(r.exitCode, 0);
  const std::string& t = zt::Unexpected(r);
  EXPECT_NE(t.find("[ZR4_OpenFile] open(" + below + ") failed, errno=[20] Not a directory"), std::string::npos) << t;
  EXPECT_NE(t.find("[ZR4_StatFile] stat(" + below + ") failed, errno=[20] "), std::string::npos) << t;
  // Calls on a descriptor show its number in the parentheses, calls on a name show the path.
  EXPECT_NE(t.find("[ZR4_ReadFile] read(-5) failed, errno=[9] Bad file descriptor"), std::string::npos) << t;
  EXPECT_NE(t.find("[ZR4_DeleteFile] remove(" + below + ") failed"), std::string::npos) << t;
}

TEST(Zr4FileTest, DescriptorsAreCloseOnExecUnlessInherited) {
  zt::TempDir dir;
  int fd = ZR4_OpenFile(dir.file("f").c_str(), 1, ZR4_CREATE_ALWAYS);
  ASSERT_GE(fd, 0);
  // The flag is read back here, and its effect is checked separately by asking whether the
  // descriptor is still open after an exec. InheritHandle then has to turn that effect on and off
  // again.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(zt::OpenAfterExec(fd), 0);
  EXPECT_EQ(ZR4_InheritHandle(fd, 1), 0);
  EXPECT_EQ(zt::OpenAfterExec(fd), 1);
  EXPECT_EQ(ZR4_InheritHandle(fd, 0), 0);
  EXPECT_EQ(zt::OpenAfterExec(fd), 0);
  EXPECT_EQ(ZR4_InheritHandle(-1, 1), 0);
  ZR4_CloseFile(fd);
}

TEST(Zr4FileTest, StatFillsThePortableRecord) {
  zt::TempDir dir;
  std::string f = dir.file("f");
  zt::WriteFile(f, "12345");
  chmod(f.c_str(), 0640);
  // The link points at f, so one path shows both behaviours: ZR4_StatFile reports the file behind
  // it, ZR4_LStatFile the link itself.
  ASSERT_EQ(symlink(f.c_str(), dir.file("l").c_str()), 0);

  ZR4_STAT st;
  ASSERT_EQ(ZR4_StatFile(f.c_str(), &st), 0);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.size64, 5);
  EXPECT_EQ(st.type, ZR4_TYPE_FILE);
  // The raw st_mode of this file is 0100640, or 0x81A0; without the 0xF000 bits 0x1A0 remains,
  // which is 0640.
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.uid, getuid());
  EXPECT_EQ(st.mtime, (int64_t)st.stat.st_mtime);

  ASSERT_EQ(ZR4_StatFile(dir.file("l").c_str(), &st), 0);
  EXPECT_EQ(st.type, ZR4_TYPE_FILE);
  ASSERT_EQ(ZR4_LStatFile(dir.file("l").c_str(), &st), 0);
  EXPECT_EQ(st.type, ZR4_TYPE_SLINK);
  ASSERT_EQ(ZR4_StatFile(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.type, ZR4_TYPE_DIR);
  EXPECT_EQ(st.mode & 0xF000u, 0u);

  int fd = ZR4_OpenFile(f.c_str(), 0, 0);
  EXPECT_EQ(ZR4_FStatFile(fd, &st), 5);
  // The size is the return value, so it comes back without a record too. Failures are negative and
  // cannot be taken for a size.
  EXPECT_EQ(ZR4_FStatFile(fd, nullptr), 5);
  ZR4_CloseFile(fd);
  auto r = zt::ChildChecks([] { EXPECT_EQ(ZR4_FStatFile(-3, nullptr), -2); });
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_FStatFile] fstat(-3) failed"), std::string::npos);
}

// Holds a lock from another process while `body` runs.
void WithLockHeldElsewhere(const std::string& path, int operation, const std::function<void()>& body) {
  // Record locks belong to a process, and a second lock taken by the same process would not
  // conflict, so the holder has to be a fork. The ready pipe tells the parent that the lock is
  // held; the done pipe keeps the child alive until body has run.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ZR4_OpenFile(path.c_str(), 1, 0);
    // Start 10 and length 5 lock the bytes 10 to 14; the ranges tried by the callers are chosen
    // around these.
    int rc = ZR4_LockUnlockRecord(fd, operation, 10, 5);
    char c = rc == 0 ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &c, 1);
    // The child blocks here with the lock held. Its exit, not an unlock call, gives the lock back.
    ignored = read(done[0], &c, 1);
    (void)ignored;
    // Leaves without running exit handlers or flushing stdio buffers that were copied from the
    // parent by the fork.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  body();
  ASSERT_EQ(write(done[1], "x", 1), 1);
  // Waiting for the child's end makes sure the lock is gone before the caller takes its next one.
  waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(Zr4FileTest, LocksHeldElsewhereGiveMinus100Quietly) {
  zt::TempDir dir;
  std::string f = dir.file("lock");
  zt::WriteFile(f, std::string(100, 'x'));
  int fd = ZR4_OpenFile(f.c_str(), 1, 0);
  WithLockHeldElsewhere(f, 2, [&] {
    // The checks run in yet another process, so locks taken in here do not stay with the test
    // process.
    auto r = zt::ChildChecks([&] {
      EXPECT_EQ(ZR4_LockUnlockRecord(fd, 2, 0, 0), -100);   // whole file overlaps
      // Byte 12 lies inside the held range 10 to 14, and a shared lock cannot join an exclusive
      // one.
      EXPECT_EQ(ZR4_LockUnlockRecord(fd, 6, 12, 1), -100);  // shared against exclusive
      EXPECT_EQ(ZR4_LockUnlockRecord(fd, 2, 0, 10), 0);     // range before it is free
      EXPECT_EQ(ZR4_LockUnlockRecord(fd, 0, 0, 10), 0);
      // Byte 14 is the last one held, so a range from 14 to the end just touches the lock.
      EXPECT_EQ(ZR4_LockFile(fd, 3, 14, 0), -100);
      EXPECT_EQ(ErhGetError(), 0);  // -100 marks nothing
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(zt::Unexpected(r), "");
  });
  WithLockHeldElsewhere(f, 6, [&] {
    // Operation 7 covers the whole file including bytes 10 to 14, and is granted because the
    // holder asked for a shared lock with operation 6.
    EXPECT_EQ(ZR4_LockUnlockRecord(fd, 7, 0, 0), 0);  // shared with shared
    EXPECT_EQ(ZR4_LockUnlock(4, fd), 0);
  });
  // Operation 1 would block for as long as another process held a lock; the helper has already
  // waited for its child, so it returns at once.
  EXPECT_EQ(ZR4_LockUnlock(1, fd), 0);  // waiting lock, nobody else holds one
  EXPECT_EQ(ZR4_LockUnlock(0, fd), 0);
  ZR4_CloseFile(fd);
}

TEST(Zr4FileTest, LockFailureMarks1026) {
  auto r = zt::ChildChecks([] {
    EXPECT_EQ(ZR4_LockFile(-7, 2, 0, 0), -1);
    // errno has to come through both the trace and the marking unchanged, and the same number has
    // to stand in the record.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ErhGetError(), ERH_SYSERR);
    EXPECT_EQ(ErhGetErrorPtr()->severity, ERH_SEV_MAJOR);
    EXPECT_EQ(ErhGetErrorPtr()->sysErrno, EBADF);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_LockUnlockRecord] fcntl(-7) failed, errno=[9] "), std::string::npos);
}

TEST(Zr4FileTest, RenameTracesTheSource) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("a"), "1");
  EXPECT_EQ(ZR4_RenameFile(dir.file("a").c_str(), dir.file("b").c_str()), 0);
  EXPECT_EQ(zt::ReadFile(dir.file("b")), "1");
  // The first rename has moved this file away, so the name is now missing. Unlike an open, a
  // rename traces ENOENT, and the trace names the source and not the target.
  std::string missing = dir.file("a");
  auto r = zt::ChildChecks([&] { EXPECT_EQ(ZR4_RenameFile(missing.c_str(), "/x"), -1); });
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_RenameFile] rename(" + missing + ") failed"), std::string::npos);
}

TEST(Zr4FileTest, CopyFileCopiesLinksAndKeepsModes) {
  zt::TempDir dir;
  std::string src = dir.file("src");
  std::string big(10000, 'q');
  // The two odd bytes sit at the end of the first 4096 bytes and at the very end, so a piece that
  // is lost, repeated or shifted shows up in the comparison.
  big[4095] = 'A';
  big[9999] = 'Z';
  zt::WriteFile(src, big);
  chmod(src.c_str(), 0751);

  EXPECT_EQ(ZR4_CopyFile(src.c_str(), dir.file("t1").c_str(), 0), 0);
  EXPECT_EQ(zt::ReadFile(dir.file("t1")), big);
  // Without ZR4_COPY_KEEP_OWNER the source's 0751 is not taken over; the copy gets the default
  // 0600.
  EXPECT_EQ(ModeOf(dir.file("t1")), 0600u);

  EXPECT_EQ(ZR4_CopyFile(src.c_str(), dir.file("t2").c_str(), ZR4_COPY_KEEP_OWNER), 0);
  EXPECT_EQ(ModeOf(dir.file("t2")), 0751u);

  EXPECT_EQ(ZR4_CopyFile(src.c_str(), dir.file("t3").c_str(), ZR4_COPY_SYMLINK), 0);
  // readlink writes no terminator. The zeroed buffer and the size less one supply it.
  char target[1024] = {};
  ASSERT_GT(readlink(dir.file("t3").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), src);
  // t3 already exists as a link from the step before, so this succeeds only because the overwrite
  // flag is given as well.
  EXPECT_EQ(ZR4_CopyFile(dir.file("t1").c_str(), dir.file("t3").c_str(), ZR4_COPY_SYMLINK | ZR4_COPY_OVERWRITE), 0);

  zt::WriteFile(dir.file("t4"), "old");
  // The refused copy marks an error, and in the child that mark does not stay in the test
  // process's own record. The target must still hold "old" afterwards.
  auto r = zt::ChildChecks([&] {
    EXPECT_EQ(ZR4_CopyFile(src.c_str(), dir.file("t4").c_str(), 0), -1);  // exists, no overwrite
    EXPECT_EQ(ErhGetError(), ERH_SYSERR);
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "ZR4_CopyFile");
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(zt::ReadFile(dir.file("t4")), "old");
  EXPECT_EQ(ZR4_CopyFile(src.c_str(), dir.file("t4").c_str(), ZR4_COPY_OVERWRITE), 0);
  EXPECT_EQ(zt::ReadFile(dir.file("t4")), big);
}

TEST(Zr4FileTest, CopyFileFailsWhenAReadFails) {
  // A directory opens for reading, but reading it fails (EISDIR): the copy
  // must not pass for a complete one.
  zt::TempDir dir;
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  auto r = zt::ChildChecks([&] {
    EXPECT_EQ(ZR4_CopyFile(sub.c_str(), dir.file("t").c_str(), 0), -1);
    EXPECT_EQ(ErhGetError(), ERH_SYSERR);
    // The errno of the failed read has to reach the mark, whatever the copy closes or removes
    // before it marks.
    EXPECT_EQ(ErhGetErrorPtr()->sysErrno, EISDIR);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_ReadFile] read("), std::string::npos);
}

// System-call faults under the read, write and name wrappers: what each
// wrapper returns, what the file holds afterwards and what is traced.
struct WrapperFault {
  const char* what;
  // Sets up the faults before the operation starts; an empty plan lets every call through.
  std::function<void(zt::SysFaults&)> plan;
  // Compared with the number really injected, so a wrapper that gives up early or never makes the
  // expected call fails its row even if the result happens to match.
  int hits;                                            // faults the plan must inject
  // Must leave errno as the wrapper set it, because the loop reads it straight after the call.
  std::function<ssize_t(const std::string& dir)> op;  // runs in the traced child
  ssize_t want;
  int wantErrno;           // errno after a failure (0: not checked)
  const char* wantFile;    // what dir/f holds afterwards (NULL: not checked)
  const char* wantTrace;   // a level -2 text expected ("": none at all)
};

// Opens dir/f for writing (new, empty) or reading.
int OpenF(const std::string& dir, bool write) {
  std::string f = dir + "/f";
  // Readers need contents to read, so the six bytes are put there before the file is opened.
  if (!write) zt::WriteFile(f, "abcdef");
  return ZR4_OpenFile(f.c_str(), write ? 1 : 0, write ? ZR4_CREATE_ALWAYS : ZR4_OPEN_EXISTING);
}
ssize_t WriteSix(const std::string& dir) {
  int fd = OpenF(dir, true);
  ssize_t n = ZR4_WriteFile(fd, "abcdef", 6);
  // The close could change errno, and the table compares the value left by the write.
  int err = errno;
  ZR4_CloseFile(fd);
  errno = err;
  return n;
}
ssize_t ReadSix(const std::string& dir) {
  int fd = OpenF(dir, false);
  char buf[16] = {};
  ssize_t n = ZR4_ReadFile(fd, buf, sizeof buf);
  int err = errno;
  ZR4_CloseFile(fd);
  errno = err;
  return n;
}

TEST(Zr4FileTest, SystemCallFaults) {
  using Id = CmnSysId;
  // In the completed short write the calls take 2, 1 and then the remaining 3 bytes, 6 in all.
  // With ENOSPC on the second call the file keeps "ab" but the result is -1, whereas EAGAIN after
  // 4 bytes gives 4, since the caller can go on from there.
  const WrapperFault cases[] = {
      {"interrupted writes are resumed", [](zt::SysFaults& f) { f.Interrupt(Id::write, 2); }, 2, WriteSix, 6, 0,
       "abcdef", ""},
      {"a short write is completed", [](zt::SysFaults& f) { f.Short(Id::write, 2).Short(Id::write, 1, 2); }, 2, WriteSix,
       6, 0, "abcdef", ""},
      {"a full disk after part of the data is a failure",
       [](zt::SysFaults& f) { f.Short(Id::write, 2).Fail(Id::write, ENOSPC, 2); }, 2, WriteSix, -1, ENOSPC, "ab",
       "[ZR4_WriteFile] write("},
      {"a write that takes nothing is a failure, not a loop", [](zt::SysFaults& f) { f.Short(Id::write, 0); }, 1,
       WriteSix, -1, EIO, "", "[ZR4_WriteFile] write("},
      {"a full non-blocking descriptor gives the part written",
       [](zt::SysFaults& f) { f.Short(Id::write, 4).Fail(Id::write, EAGAIN, 2); }, 2, WriteSix, 4, EAGAIN, "abcd", ""},
      {"interrupted reads are resumed", [](zt::SysFaults& f) { f.Interrupt(Id::read, 3); }, 3, ReadSix, 6, 0, "abcdef",
       ""},
      {"a failed read is traced", [](zt::SysFaults& f) { f.Fail(Id::read, EIO); }, 1, ReadSix, -1, EIO, "abcdef",
       "[ZR4_ReadFile] read("},
      {"a failed open is traced", [](zt::SysFaults& f) { f.Fail(Id::open, EMFILE); }, 1,
       [](const std::string& dir) { return (ssize_t)OpenF(dir, true); }, -1, EMFILE, nullptr,
       "[ZR4_OpenFile] open("},
      {"a failed close is traced",
       [](zt::SysFaults& f) { f.Fail(Id::close, EIO); }, 1,
       [](const std::string& dir) {
         // The open descriptors are compared after each row, so this one has to be gone even
         // though its close reports EIO.
         int fd = ZR4_OpenFile((dir + "/f").c_str(), 1, ZR4_CREATE_ALWAYS);
         return (ssize_t)ZR4_CloseFile(fd);
       },
       -1, EIO, "", "[ZR4_CloseFile] close("},
      {"a failed rename is traced", [](zt::SysFaults& f) { f.Fail(Id::rename, EXDEV); }, 1,
       [](const std::string& dir) {
         zt::WriteFile(dir + "/f", "x");
         return (ssize_t)ZR4_RenameFile((dir + "/f").c_str(), (dir + "/g").c_str());
       },
       -1, EXDEV, "x", "[ZR4_RenameFile] rename("},
      {"a failed stat is traced and told from a missing file", [](zt::SysFaults& f) { f.Fail(Id::stat, EIO); }, 1,
       [](const std::string& dir) { return (ssize_t)ZR4_StatFile(dir.c_str(), nullptr); }, -2, EIO, nullptr,
       "[ZR4_StatFile] stat("},
      {"a directory is removed by rmdir", [](zt::SysFaults&) {}, 0,
       [](const std::string& dir) {
         mkdir((dir + "/d").c_str(), 0700);
         ssize_t rc = ZR4_DeleteFile((dir + "/d").c_str());
         struct stat st;
         // -9 stands for both a delete that failed and a directory that is still there; it cannot
         // be mistaken for the expected 0.
         return rc == 0 && stat((dir + "/d").c_str(), &st) != 0 ? (ssize_t)0 : (ssize_t)-9;
       },
       0, 0, nullptr, ""},
      {"a failed unlink is traced", [](zt::SysFaults& f) { f.Fail(Id::unlink, EACCES); }, 1,
       [](const std::string& dir) {
         zt::WriteFile(dir + "/f", "x");
         return (ssize_t)ZR4_DeleteFile((dir + "/f").c_str());
       },
       -1, EACCES, "x", "[ZR4_DeleteFile] remove("},
  };
  for (const WrapperFault& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    auto r = zt::ChildChecks([&] {
      std::set<int> before = zt::OpenFds();
      ssize_t got;
      int err;
      {
        // The inner block limits the faults to the operation, so that the descriptor listing after
        // it works with the real calls.
        zt::SysFaults faults;
        c.plan(faults);
        got = c.op(dir.path());
        // Taken before any other call, as the checks that follow may change errno.
        err = errno;
        EXPECT_EQ(faults.Injected(), c.hits);
      }
      EXPECT_EQ(got, c.want);
      if (c.wantErrno != 0) {
        EXPECT_EQ(err, c.wantErrno);
      }
      EXPECT_EQ(zt::OpenFds(), before);  // nothing left open on any path
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (c.wantFile != nullptr) {
      EXPECT_EQ(zt::ReadFile(dir.file("f")), c.wantFile);
    }
    if (*c.wantTrace == '\0') {
      EXPECT_EQ(zt::Unexpected(r), "");
    } else {
      EXPECT_NE(zt::Unexpected(r).find(c.wantTrace), std::string::npos) << zt::Unexpected(r);
    }
  }
}

// The vector forms move at most `gVecStep` bytes per call (after one EINTR
// when `gVecInterrupt`), and report a call that moves nothing as the
// system would.
size_t gVecStep = 0;
// Works once: the step function clears it when it reports EINTR, so it has to be set again before
// the next transfer.
bool gVecInterrupt = false;
// Filled before the table is altered. The step functions go through this copy, because a call
// through cmnSys would come back to themselves.
CmnSysTable gVecReal;

// Copies of the first `step` bytes of `iov`, for a cut call.
std::vector<struct iovec> CutPieces(const struct iovec* iov, int n, size_t step) {
  std::vector<struct iovec> cut;
  // For pieces of 3, 0 and 5 bytes a step of 3 yields the first piece alone, and a step of 100
  // yields all three unchanged. The caller's pieces are not touched.
  for (int i = 0; i < n && step > 0; i++) {
    size_t take = std::min(step, iov[i].iov_len);
    cut.push_back({iov[i].iov_base, take});
    step -= take;
  }
  return cut;
}
ssize_t StepWritev(int fd, const struct iovec* iov, int n) {
  if (gVecInterrupt) {
    gVecInterrupt = false;
    errno = EINTR;
    return -1;
  }
  std::vector<struct iovec> cut = CutPieces(iov, n, gVecStep);
  // With a step of 0 no piece is left, and the result is 0 without the descriptor being used at
  // all.
  return cut.empty() ? 0 : gVecReal.writev(fd, cut.data(), (int)cut.size());
}
ssize_t StepReadv(int fd, const struct iovec* iov, int n) {
  if (gVecInterrupt) {
    gVecInterrupt = false;
    errno = EINTR;
    return -1;
  }
  std::vector<struct iovec> cut = CutPieces(iov, n, gVecStep);
  return cut.empty() ? 0 : gVecReal.readv(fd, cut.data(), (int)cut.size());
}

TEST(Zr4FileTest, VectorWritesAndReadsAreCompletedPieceByPiece) {
  zt::TempDir dir;
  const std::string f = dir.file("v");
  zt::SysTableGuard guard;
  gVecReal = cmnSys;
  cmnSys.writev = StepWritev;
  cmnSys.readv = StepReadv;
  // For the 8 bytes written, a step of 1 needs eight calls that move data, a step of 3 needs three
  // (3, 3 and 2), and a step of 100 needs one. Each round begins with an interrupted call on top.
  for (size_t step : {(size_t)1, (size_t)3, (size_t)100}) {
    SCOPED_TRACE(step);
    gVecStep = step;
    gVecInterrupt = true;
    char a[] = "abc", b[] = "", c[] = "defgh";
    // The empty piece in the middle must be stepped over and not be taken for a call without
    // progress.
    struct iovec out[] = {{a, 3}, {b, 0}, {c, 5}};
    int fd = open(f.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    size_t written = 0;
    EXPECT_EQ(CmnWriteFullV(fd, out, 3, &written), 0);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(zt::ReadFile(f), "abcdefgh");
    // Read back into pieces of 2, 0 and 9 bytes: the file ends in the last.
    char x[2], y[1], z[9];
    struct iovec in[] = {{x, 2}, {y, 0}, {z, 9}};
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // Set again, since the write above has used it up.
    gVecInterrupt = true;
    // The pieces have room for 11 bytes but the file holds 8, so the read goes on until a call
    // gives 0 and then returns 8: 2 bytes in x and 6 in z.
    EXPECT_EQ(CmnReadFullV(fd, in, 3), 8);
    EXPECT_EQ(std::string(x, 2) + std::string(z, 6), "abcdefgh");
    close(fd);
  }
  // A write that takes nothing fails with EIO after the bytes it did take;
  // a failed read fails.
  gVecStep = 0;
  char a[] = "abc";
  struct iovec one[] = {{a, 3}};
  int fd = open(f.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Starts at 99 to show that the count is stored on failure too.
  size_t written = 99;
  errno = 0;
  EXPECT_EQ(CmnWriteFullV(fd, one, 1, &written), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(written, 0u);
  close(fd);
  struct iovec none[] = {{a, 3}};
  EXPECT_EQ(CmnReadFullV(-1, none, 1), 0);  // stepped to nothing: the end of the file
  // With the real readv back in place the bad descriptor reaches the system, and what was the end
  // of the file becomes EBADF. The piece can be used again because nothing was moved into it.
  cmnSys.readv = gVecReal.readv;
  errno = 0;
  EXPECT_EQ(CmnReadFullV(-1, none, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Zr4FileTest, FormatErrnoIsBoundedAndNeedsFifteenBytes) {
  char buf[64];
  CmnFormatErrno(ENOENT, buf, sizeof buf);
  EXPECT_STREQ(buf, "[2] No such file or directory");
  char small[16];
  memset(small, 'x', sizeof small);
  // 16 bytes hold 15 characters: "[2] " takes 4 and leaves 11 for "No such fil".
  CmnFormatErrno(ENOENT, small, sizeof small);
  EXPECT_STREQ(small, "[2] No such fil");
  char tiny[14];
  memset(tiny, 'x', sizeof tiny);
  // 14 is one below the smallest accepted size, so the buffer must keep its first 'x'.
  CmnFormatErrno(ENOENT, tiny, sizeof tiny);
  EXPECT_EQ(tiny[0], 'x');
}

}  // namespace
