// The restore switch: its slots, the open file, locks, stat and existence,
// times, the directory slots, the volume and the capacity of a device.
#include "rda/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "rda/posixtest.h"

namespace {

using pt::ErrText;
using pt::OtherProcessCanLock;
using pt::ReportsOf;

// Adds nothing to the base fixture, which supplies `dir` and Entry; a name of its own keeps these
// tests in a group apart from Capacity, whose fixture has state and a helper of its own.
class Posix : public pt::Switch {};

// Starts from a dirty state: SysFile claims an open descriptor 5 and the switch is emptied, so the
// values seen afterwards can only come from RdaSwitchInit. The Posix* functions are expected in
// all filled slots, so the test holds only with a LinuxInit that replaces none of them.
TEST_F(Posix, SwitchInitResetsTheFileAndFillsTheSlots) {
  SysFile.fd = 5;
  SysFile.state = SYS_FILE_OPEN;
  bdaSwitch = RdaSwitch{};
  EXPECT_EQ(RdaSwitchInit(), 1);
  EXPECT_EQ(SysFile.fd, -1);
  EXPECT_EQ(SysFile.state, (uint32_t)SYS_FILE_CLOSED);
  EXPECT_EQ(bdaSwitch.SysCheckVol, PosixCheckVol);
  EXPECT_EQ(bdaSwitch.SysOpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.SysReadDir, PosixReadDir);
  EXPECT_EQ(bdaSwitch.SysCloseDir, PosixCloseDir);
  EXPECT_EQ(bdaSwitch.reserved4, nullptr);
  EXPECT_EQ(bdaSwitch.reserved5, nullptr);
  EXPECT_EQ(bdaSwitch.SysOpenFile, PosixOpenFile);
  EXPECT_EQ(bdaSwitch.SysLockFile, PosixLockFile);
  EXPECT_EQ(bdaSwitch.SysUnlockFile, PosixUnlockFile);
  EXPECT_EQ(bdaSwitch.SysCloseFile, PosixCloseFile);
  EXPECT_EQ(bdaSwitch.SysResetDtx, PosixResetDtx);
  EXPECT_EQ(bdaSwitch.SysStatObj, PosixStatObj);
  EXPECT_EQ(bdaSwitch.SysCapacity, PosixCapacity);
  EXPECT_EQ(bdaSwitch.SysCheckDev, PosixCheckDev);
  EXPECT_EQ(bdaSwitch.SysIsMounted, PosixIsMounted);
  EXPECT_EQ(bdaSwitch.SysRestoreRaw, PosixRestoreRaw);
  EXPECT_EQ(bdaSwitch.SysRestoreSFR, PosixRestoreSFR);
  EXPECT_EQ(bdaSwitch.SysFullDeleteTree, PosixFullDeleteTree);
  EXPECT_EQ(bdaSwitch.SysCreateObject, PosixCreateObject);
  EXPECT_EQ(bdaSwitch.SysApplyAttributes, PosixApplyAttributes);
  EXPECT_EQ(bdaSwitch.SysAclRec, PosixAclRec);
  EXPECT_EQ(bdaSwitch.SysCreateHlink, PosixCreateHlink);
  EXPECT_EQ(bdaSwitch.SysRestoreData, PosixRestoreFSRS);
  EXPECT_EQ(bdaSwitch.SysCheckExist, PosixCheckExist);
  EXPECT_EQ(bdaSwitch.SysCheckForNFS, PosixCheckForNFS);
  EXPECT_EQ(bdaSwitch.SysCheckMPoint, nullptr);
  // The record consists of function pointers alone, so its size is the slot count times the
  // pointer size; a slot added or dropped without care for the fixed order of 26 shows up here.
  EXPECT_EQ(sizeof(RdaSwitch), 26 * sizeof(void*));
  EXPECT_EQ(RdaNoop(), 0);
  // Both arguments are null, so the call must answer 0 without reading the record or the entry.
  EXPECT_EQ(PosixAclRec(nullptr, nullptr), 0);
  EXPECT_EQ(PosixCheckDev(&SysFile), 0);
  EXPECT_EQ(PosixIsMounted(&SysFile), 0);
}

// The same link is looked at both ways: PosixStatObj reports the file behind it, while
// PosixCheckExist reports the link itself as OBJ_UNKNOWN.
TEST_F(Posix, StatFollowsLinksAndCheckExistDoesNot) {
  zt::WriteFile(dir.file("f"), "12345");
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.file("f").c_str(), dir.file("l").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("p").c_str(), 0600), 0);
  // Kept in a named string because `obj` stores the pointer it is given; the text has to live as
  // long as `obj` is used.
  std::string link = dir.file("l");
  SysObj obj{};
  ASSERT_EQ(PosixStatObj(link.c_str(), &obj), 1);
  struct stat st;
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(obj.type, OBJ_FILE);
  // objID is 32 bits wide, so the inode number is compared by its low 32 bits.
  EXPECT_EQ(obj.objID, (uint32_t)st.st_ino);
  EXPECT_EQ(obj.size, 5);
  // allocSize is the length in bytes, 5 here, and not the disk blocks the file takes up.
  EXPECT_EQ(obj.allocSize, 5);
  // Compares addresses, not text: the path is not copied, so the record is valid only while the
  // caller's string is.
  EXPECT_EQ(obj.path, link.c_str());
  EXPECT_STREQ(obj.name, "l");
  EXPECT_EQ(obj.objFlags, 0u);
  EXPECT_EQ(obj.firstTime, 0);
  EXPECT_EQ(obj.mtime, st.st_mtime);
  EXPECT_EQ(obj.mode, st.st_mode);

  struct Case {
    const char* name;
    int exists;
    int type;
  };
  for (Case c : {Case{"f", 1, OBJ_FILE}, Case{"d", 1, OBJ_DIR}, Case{"l", 1, OBJ_UNKNOWN}, Case{"p", 1, OBJ_FIFO},
                 Case{"none", 0, -5}}) {
    // -5 is a marker: for the missing name it must still be there afterwards, which shows that
    // `type` is written only when the object exists.
    int type = -5;
    EXPECT_EQ(PosixCheckExist(dir.file(c.name).c_str(), &type), c.exists) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }

  std::string missing = dir.file("none");
  EXPECT_EQ(PosixStatObj(missing.c_str(), &obj), 0);
  auto reports = ReportsOf(17);
  ASSERT_EQ(reports.size(), 1u);
  // An expected report text is the message number, a colon, and the message's arguments joined by
  // "|": here the path and the error text.
  EXPECT_EQ(reports[0].text, "17:" + missing + "|" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "stat");
}

TEST_F(Posix, OpenAnExistingObjectReadWrite) {
  zt::WriteFile(dir.file("f"), "abc");
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  e.obj.size = 3;
  // Leftovers of an earlier file. The open has to clear both, or zero bytes still pending from one
  // sparse file would be carried into the next.
  SysFile.pendingSeek = 99;
  SysFile.locked = 1;
  SysFileRec* file = PosixOpenFile(&e.obj);
  ASSERT_EQ(file, &SysFile);
  EXPECT_EQ(file->state, (uint32_t)SYS_FILE_OPEN);
  EXPECT_EQ(file->size, 3);
  EXPECT_EQ(file->locked, 0u);
  EXPECT_EQ(file->pendingSeek, 0);
  EXPECT_EQ(file->obj, &e.obj);
  ASSERT_GE(file->fd, 0);
  ASSERT_EQ(write(file->fd, "X", 1), 1);  // opened for writing, not truncated
  EXPECT_EQ(PosixCloseFile(file), 1);
  EXPECT_EQ(zt::ReadFile(dir.file("f")), "Xbc");
  EXPECT_EQ(file->fd, -1);
  EXPECT_EQ(file->state, (uint32_t)SYS_FILE_CLOSED);
  EXPECT_EQ(PosixCloseFile(file), 1);  // closed: nothing more

  SysActEntry missing = Entry(dir.file("none"), OBJ_FILE);
  // The record says 10 bytes, but after the failed open file->size must be 0, so the recorded size
  // is not taken over.
  missing.obj.size = 10;
  file = PosixOpenFile(&missing.obj);
  EXPECT_EQ(file->state, (uint32_t)SYS_FILE_FAILED);
  EXPECT_EQ(file->fd, -1);
  EXPECT_EQ(file->size, 0);
  // The object is noted even though the open failed, so SysFile still tells which object it was
  // about.
  EXPECT_EQ(file->obj, &missing.obj);
  auto reports = ReportsOf(13);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "13:" + dir.file("none") + "|" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR);
  EXPECT_EQ(reports[0].function, "open");
  EXPECT_EQ(PosixCloseFile(file), 1);  // failed: nothing to close
  EXPECT_TRUE(ReportsOf(15).empty());
}

TEST_F(Posix, AFailedCloseIsReportedAndTheDescriptorIsNotClosedAgain) {
  zt::WriteFile(dir.file("f"), "abc");
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  PosixOpenFile(&e.obj);
  // Saved now because PosixCloseFile sets SysFile.fd to -1, and the number is needed below to ask
  // whether the descriptor is really gone.
  int fd = SysFile.fd;
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::close, EIO);
    EXPECT_EQ(PosixCloseFile(&SysFile), 0);
    // The count is taken after the failed close and compared after the second call, so the second
    // PosixCloseFile must return 1 without a further close. Closing the same number again could
    // hit a descriptor that was opened in the meantime.
    int closes = faults.Calls(CmnSysId::close);
    EXPECT_EQ(PosixCloseFile(&SysFile), 1);
    EXPECT_EQ(faults.Calls(CmnSysId::close), closes);
    EXPECT_EQ(faults.Injected(CmnSysId::close), 1);
  }
  // F_GETFD fails on a number that is not open, so -1 here means that the descriptor was released
  // although close reported EIO.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // released all the same
  auto reports = ReportsOf(15);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "15:" + dir.file("f") + "|" + ErrText(EIO));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "close");
}

// The probe runs in another process because fcntl locks belong to the process: a second request
// from this one would succeed whether the file is locked or not.
TEST_F(Posix, LockTakesAWriteLockThatUnlockReleases) {
  zt::WriteFile(dir.file("f"), "abc");
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  PosixOpenFile(&e.obj);
  EXPECT_EQ(PosixUnlockFile(&SysFile), 1);  // not locked: nothing to do
  EXPECT_TRUE(OtherProcessCanLock(dir.file("f")));
  EXPECT_EQ(PosixLockFile(&SysFile), 1);
  EXPECT_EQ(SysFile.locked, 1u);
  EXPECT_FALSE(OtherProcessCanLock(dir.file("f")));
  EXPECT_EQ(PosixUnlockFile(&SysFile), 1);
  EXPECT_EQ(SysFile.locked, 0u);
  EXPECT_TRUE(OtherProcessCanLock(dir.file("f")));
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Posix, LockFailuresAreWarnings) {
  zt::WriteFile(dir.file("f"), "abc");
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  PosixOpenFile(&e.obj);
  zt::SysFaults faults;
  // The fault hits one fcntl call only: the first lock fails with EAGAIN and leaves `locked` at 0,
  // and the same request succeeds right after it.
  faults.Fail(CmnSysId::fcntl, EAGAIN);
  EXPECT_EQ(PosixLockFile(&SysFile), 0);
  EXPECT_EQ(SysFile.locked, 0u);
  ASSERT_EQ(PosixLockFile(&SysFile), 1);
  faults.Fail(CmnSysId::fcntl, EBADF);
  EXPECT_EQ(PosixUnlockFile(&SysFile), 0);
  // Stays 1 because the lock was not released; with 0, a later PosixUnlockFile would return 1 at
  // once, as for a file that was never locked.
  EXPECT_EQ(SysFile.locked, 1u);
  auto lock = ReportsOf(11);
  auto unlock = ReportsOf(16);
  ASSERT_EQ(lock.size(), 1u);
  ASSERT_EQ(unlock.size(), 1u);
  EXPECT_EQ(lock[0].text, "11:" + dir.file("f") + "|" + ErrText(EAGAIN));
  EXPECT_EQ(unlock[0].text, "16:" + dir.file("f") + "|" + ErrText(EBADF));
  for (const auto& r : {lock[0], unlock[0]}) {
    EXPECT_EQ(r.severity, ERH_SEV_WARNING);
    EXPECT_EQ(r.function, "fcntl");
  }
}

TEST_F(Posix, ResetDtxSetsBothTimesAndNeverThoseOfALinksTarget) {
  zt::WriteFile(dir.file("f"), "abc");
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  // The two times differ so that an exchange of access and modification time would be noticed.
  e.obj.atime = 1000000000;
  e.obj.mtime = 1100000000;
  EXPECT_EQ(PosixResetDtx(&e.obj), 1);
  struct stat st;
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1100000000);

  // A link swapped in at the path gets the times; what it points at keeps its own.
  ASSERT_EQ(symlink(dir.file("f").c_str(), dir.file("l").c_str()), 0);
  // Entered as OBJ_FILE although a link stands at the path: the record describes what was
  // restored, not what has taken its place.
  SysActEntry l = Entry(dir.file("l"), OBJ_FILE);
  l.obj.atime = 1200000000;
  l.obj.mtime = 1300000000;
  EXPECT_EQ(PosixResetDtx(&l.obj), 1);
  // stat goes through the link and shows the target's time, still 1100000000; the lstat below
  // shows the link's own, now 1300000000.
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1100000000);
  ASSERT_EQ(lstat(dir.file("l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1300000000);

  SysActEntry missing = Entry(dir.file("none"), OBJ_FILE);
  EXPECT_EQ(PosixResetDtx(&missing.obj), 0);
  auto reports = ReportsOf(20);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "20:" + dir.file("none") + "|" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[0].function, "utime");
}

TEST_F(Posix, DirectorySlotsUseTheFirstEntryAndCutThePathBuffer) {
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  zt::WriteFile(dir.file("d/a"), "");
  zt::WriteFile(dir.file("d/b"), "");
  SysActEntry d = Entry(dir.file("d"), OBJ_DIR);
  // A stale count: the open must ignore it and use the first entry, which leaves SysDirNext at 1
  // rather than 8.
  SysDirNext = 7;
  SysDirEntry* entry = PosixOpenDir(&d.obj);
  ASSERT_EQ(entry, &SysDirArray[0]);
  EXPECT_EQ(SysDirNext, 1u);
  EXPECT_EQ(entry->pathLen, (int32_t)dir.file("d").size());
  // Puts a child's name behind the directory's path. The first read has to cut the buffer back to
  // pathLen characters, leaving the bare directory path to which the next name can be added.
  snprintf(SysPathName, sizeof SysPathName, "%s/older", dir.file("d").c_str());
  std::set<std::string> names;
  while (char* name = PosixReadDir(entry)) {
    EXPECT_EQ(std::string(SysPathName), dir.file("d"));
    EXPECT_STREQ(entry->entry->d_name, name);
    // Copied at once, since the name lies in the stream's buffer and the next read may overwrite
    // it.
    names.insert(name);
  }
  // A set, because readdir promises no order; the exact match also proves that "." and ".." were
  // left out.
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(PosixCloseDir(entry), 1);
  EXPECT_EQ(SysDirNext, 0u);

  // A directory that cannot be opened still counts.
  SysActEntry missing = Entry(dir.file("none"), OBJ_DIR);
  EXPECT_EQ(PosixOpenDir(&missing.obj), nullptr);
  EXPECT_EQ(SysDirNext, 1u);
  // The slot itself reports nothing when the open fails; the NULL it returns is the caller's only
  // sign.
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Posix, APathLongerThanTheBufferIsNeverCutOutsideIt) {
  std::string longPath = dir.path() + "/" + std::string(1500, 'x');
  SysObj obj{};
  obj.path = longPath.c_str();
  // The entry is built by hand, without a stream, with a pathLen above 1500. Cutting at that index
  // would write beyond the 1024 bytes of SysPathName.
  SysDirArray[0] = SysDirEntry{&obj, static_cast<int32_t>(longPath.size()), nullptr, nullptr};
  SysDirNext = 1;
  // Filled with 1023 characters and a terminator, so that a cut anywhere inside the buffer would
  // shorten the length measured below.
  memset(SysPathName, 'y', sizeof SysPathName - 1);
  SysPathName[sizeof SysPathName - 1] = '\0';
  EXPECT_EQ(PosixReadDir(&SysDirArray[0]), nullptr);
  EXPECT_EQ(strlen(SysPathName), sizeof SysPathName - 1);
  EXPECT_EQ(PosixCloseDir(&SysDirArray[0]), 1);
}

TEST_F(Posix, AFailedCloseDirIsAWarningAndTheStreamIsNotClosedTwice) {
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  SysActEntry d = Entry(dir.file("d"), OBJ_DIR);
  SysDirEntry* entry = PosixOpenDir(&d.obj);
  ASSERT_NE(entry, nullptr);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::closedir, EIO);
    EXPECT_EQ(PosixCloseDir(entry), 0);
    // After the failure the entry is still counted but its stream is NULL; the second
    // PosixCloseDir therefore only pops it and makes no closedir call.
    EXPECT_EQ(SysDirNext, 1u);
    EXPECT_EQ(entry->dir, nullptr);
    int closes = faults.Calls(CmnSysId::closedir);
    EXPECT_EQ(PosixCloseDir(entry), 1);
    EXPECT_EQ(faults.Calls(CmnSysId::closedir), closes);
  }
  EXPECT_EQ(SysDirNext, 0u);
  auto reports = ReportsOf(15);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "15:" + dir.file("d") + "|" + ErrText(EIO));
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[0].function, "closedir");
}

TEST_F(Posix, VolumePathsAreHeapCopies) {
  std::string volume = dir.path();
  // A writable copy with its own terminator, so the caller's text can be changed later to show
  // that the volume does not share it.
  std::vector<char> caller(volume.begin(), volume.end());
  caller.push_back('\0');
  // Planted so that the type 0 seen after the call must have been set by it.
  SysVolume.fsType = 2;
  EXPECT_EQ(PosixCheckForNFS(caller.data()), 1);
  EXPECT_EQ(SysVolume.fsType, 0u);
  ASSERT_NE(SysVolume.path, nullptr);
  EXPECT_NE(SysVolume.path, caller.data());
  EXPECT_EQ(std::string(SysVolume.path), volume);
  caller[0] = 'Z';  // the caller's text may change or go
  EXPECT_EQ(std::string(SysVolume.path), volume);

  // A path that does not exist leaves the current volume as it was; PosixCheckVol is held to the
  // same rule below.
  EXPECT_EQ(PosixCheckForNFS(dir.file("none").c_str()), 0);
  EXPECT_EQ(std::string(SysVolume.path), volume);

  std::string other = dir.file("v");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  struct stat st;
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(PosixCheckVol(other.data()), 1);
  EXPECT_NE(SysVolume.path, other.c_str());
  EXPECT_EQ(std::string(SysVolume.path), other);
  EXPECT_EQ(SysVolume.dev, (uint32_t)st.st_dev);
  std::string missing = dir.file("none");
  EXPECT_EQ(PosixCheckVol(missing.data()), 0);
  EXPECT_EQ(std::string(SysVolume.path), other);
}

// ---- Capacity ------------------------------------------------------------------

class Capacity : public pt::Switch {
 protected:
  // Opens `path` read-only into SysFile.
  void Open(const std::string& path) {
    // SysFile is filled by hand because PosixOpenFile would open read-write. The ASSERT below ends
    // only this helper: after a failed open the calling test still goes on.
    e = Entry(path, OBJ_FILE);
    SysFile.obj = &e.obj;
    SysFile.fd = open(path.c_str(), O_RDONLY);
    SysFile.state = SYS_FILE_OPEN;
    ASSERT_GE(SysFile.fd, 0);
  }
  // A member rather than a local of Open, because SysFile.obj points into it for the rest of the
  // test.
  SysActEntry e{};
};

TEST_F(Capacity, ATenBlockFileMeasuresItsSizeAndKeepsThePosition) {
  zt::WriteFile(dir.file("f"), std::string(10240, 'd'));
  // 10240 bytes are ten blocks of 1024 but one and a quarter of 8192, so the measure must come out
  // exact with and without a partial last block.
  for (int block : {8192, 1024}) {
    Open(dir.file("f"));
    opt.blockSize = block;
    // 123 lies on no block boundary, so finding it again shows that the position was put back and
    // not just left where a read ended.
    ASSERT_EQ(lseek(SysFile.fd, 123, SEEK_SET), 123);
    EXPECT_EQ(PosixCapacity(&SysFile), 1) << block;
    EXPECT_EQ(SysFile.size, 10240) << block;
    EXPECT_EQ(lseek(SysFile.fd, 0, SEEK_CUR), 123) << block;
    // Closed by hand, since the next round's Open overwrites SysFile.fd; the -1 then keeps the
    // number from being taken for an open file.
    close(SysFile.fd);
    SysFile.fd = -1;
  }
  EXPECT_TRUE(rt::Reports().empty());
}

// A device of kDeviceSize bytes in place of a descriptor: seeks anywhere up
// to the largest offset, reads what lies below its end.
static const int kFakeFd = 1000;
// The fake's state is static because plain functions stored in cmnSys cannot carry any of their
// own; each case sets it anew.
static int64_t deviceSize;
static int64_t devicePosition;
static std::vector<uint64_t> seeks;

// Other descriptors go on to the default call. SEEK_CUR serves only as a question for the position
// and ignores `offset`; negative offsets and other `whence` values fail with EINVAL, unrecorded
// and without moving the device.
static off_t FakeLseek(int fd, off_t offset, int whence) {
  if (fd != kFakeFd) return CmnSysDefaults().lseek(fd, offset, whence);
  if (whence == SEEK_CUR) return devicePosition;
  if (whence != SEEK_SET || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  seeks.push_back(static_cast<uint64_t>(offset));
  devicePosition = offset;
  return offset;
}

static ssize_t FakeRead(int fd, void* buffer, size_t count) {
  if (fd != kFakeFd) return CmnSysDefaults().read(fd, buffer, count);
  if (devicePosition >= deviceSize) return 0;
  // Reads end at the device's end: with 10240 bytes, a request for 8192 at position 8192 yields
  // 2048. The position is below the end here, so the difference is positive and the sum below
  // cannot overflow.
  int64_t n = std::min<int64_t>(static_cast<int64_t>(count), deviceSize - devicePosition);
  memset(buffer, 1, static_cast<size_t>(n));
  devicePosition += n;
  return n;
}

TEST_F(Capacity, OffsetsNearTheLargestFileOffsetNeverOverflow) {
  zt::SysTableGuard guard;
  // The slots make their system calls through cmnSys, so replacing these two entries is enough to
  // put the fake device under PosixCapacity.
  cmnSys.lseek = FakeLseek;
  cmnSys.read = FakeRead;
  SysActEntry dev = Entry("/dev/fake", OBJ_BDEV);
  struct Case {
    int block;
    int64_t size;
  };
  // 1024-byte blocks: the first seek lands just below 2^63, reads there, and
  // the search grows past every file offset; 512-byte blocks start beyond it.
  for (Case c : {Case{1024, INT64_MAX}, Case{1024, (int64_t)1 << 62}, Case{512, ((int64_t)1 << 62) + 5000},
                 Case{8192, 10240}}) {
    deviceSize = c.size;
    devicePosition = 777;
    seeks.clear();
    opt.blockSize = c.block;
    // Set field by field in the order of SysFileRec: the object, no flags, open, size, block size
    // and lock all 0, the fake descriptor, no pending seek.
    SysFile = SysFileRec{&dev.obj, 0, SYS_FILE_OPEN, 0, 0, 0, kFakeFd, 0};
    EXPECT_EQ(PosixCapacity(&SysFile), 1) << c.block << " " << c.size;
    EXPECT_EQ(SysFile.size, c.size) << c.block;
    EXPECT_EQ(devicePosition, 777) << c.block;
    ASSERT_FALSE(seeks.empty());
    if (c.block == 1024) {
      // That is (2^53 - 1) * 1024, the last block start a 64-bit signed offset can hold. A device
      // of INT64_MAX bytes still has 1023 bytes there; one of 2^62 bytes has none.
      EXPECT_EQ(seeks[0], ((uint64_t)1 << 63) - 1024);
    }
    for (uint64_t s : seeks) EXPECT_LE(s, (uint64_t)INT64_MAX);
  }
  SysFile.fd = -1;
}

TEST_F(Capacity, APositionThatCannotBeReadIsReportedAndZeroIsUsed) {
  zt::WriteFile(dir.file("f"), std::string(3000, 'd'));
  Open(dir.file("f"));
  opt.blockSize = 1024;
  {
    zt::SysFaults faults;
    // Only the first lseek fails, the one that asks for the current position. The measurement
    // still goes on and returns 1: 3000 bytes are two blocks of 1024 and 952 bytes more.
    faults.Fail(CmnSysId::lseek, ESPIPE);
    errno = 0;
    EXPECT_EQ(PosixCapacity(&SysFile), 1) << errno << " " << faults.Calls(CmnSysId::lseek);
  }
  EXPECT_EQ(SysFile.size, 3000);
  auto reports = ReportsOf(90);
  ASSERT_EQ(reports.size(), 1u);
  // The middle argument is the position used in place of the one that could not be read, 0.
  EXPECT_EQ(reports[0].text, "90:" + dir.file("f") + "|0|" + ErrText(ESPIPE));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR);
  EXPECT_EQ(reports[0].function, "PosixCapacity");
}

TEST_F(Capacity, AnUnexpectedReadFailureGivesUpWithErrnoKept) {
  zt::WriteFile(dir.file("f"), std::string(3000, 'd'));
  Open(dir.file("f"));
  opt.blockSize = 1024;
  ASSERT_EQ(lseek(SysFile.fd, 10, SEEK_SET), 10);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::read, EBADF);
  // Cleared first, so that EBADF can only come from the call. It must also outlast the seek that
  // puts the position back to 10 after the failed read.
  errno = 0;
  EXPECT_EQ(PosixCapacity(&SysFile), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(SysFile.size, 0);
  EXPECT_EQ(lseek(SysFile.fd, 0, SEEK_CUR), 10);
}

}  // namespace
