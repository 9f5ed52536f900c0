// Writing through the restore switch: the write loop's errno policy by
// program (a full disk ends the restore with exit code 4, in a child), short
// and interrupted writes, the sparse algorithm record by record (bytes, the
// writes and seeks it makes, real holes), and the raw and offset writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/testing/sysfault.h"
#include "rda/attrat.h"
#include "rda/posixtest.h"
#include "rda/sysact.h"

namespace {

using pt::ErrText;
using pt::ReportsOf;

class Write : public pt::Switch {
 protected:
  // A new empty file open for writing as the file of `entry`.
  void OpenFor(SysActEntry* entry) {
    int fd = open(entry->obj.path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    SysFile = SysFileRec{&entry->obj, 0, SYS_FILE_OPEN, 0, 0, 0, fd, 0};
  }
  // What the end of a sparse object does: the carried zeros up to the final
  // size, by writing the last byte there.
  void FinishSparse() {
    if (SysFile.pendingSeek > 0) {
      ASSERT_NE(lseek(SysFile.fd, SysFile.pendingSeek - 1, SEEK_END), -1);
      ASSERT_EQ(write(SysFile.fd, &lastBytePrevRec, 1), 1);
    }
    close(SysFile.fd);
    SysFile.fd = -1;
  }
};

// ---- The write loop ------------------------------------------------------------

TEST_F(Write, ShortAndInterruptedWritesAreCompleted) {
  std::string path = dir.file("f");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string data(1000, 'q');
  {
    zt::SysFaults faults;
    faults.Short(CmnSysId::write, 10, 1, 3);
    faults.Interrupt(CmnSysId::write, 2, 2);
    EXPECT_EQ(PosixWrite(fd, path.c_str(), data.data(), data.size()), 0);
    EXPECT_EQ(PosixWrite(fd, path.c_str(), data.data(), 0), 0);
  }
  close(fd);
  EXPECT_EQ(zt::ReadFile(path), data);
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Write, InTheFileSystemRestoreAnErrorIsReportedAndReturned) {
  std::string path = dir.file("f");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, EIO);
    EXPECT_EQ(PosixWrite(fd, path.c_str(), "abc", 3), -1);
    faults.Fail(CmnSysId::write, EINVAL);
    EXPECT_EQ(PosixWrite(fd, path.c_str(), "abc", 3), -1);
  }
  close(fd);
  auto reports = ReportsOf(120);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text, "120:" + path + "|" + ErrText(EIO));
  EXPECT_EQ(reports[1].text, "120:" + path + "|" + ErrText(EINVAL));
  for (const auto& r : reports) {
    EXPECT_EQ(r.severity, ERH_SEV_MAJOR);
    EXPECT_EQ(r.function, "PosixWrite");
  }
}

// A write of more bytes than asked for cannot be trusted.
static ssize_t WriteTooMuch(int, const void*, size_t count) { return static_cast<ssize_t>(count + 1); }

TEST_F(Write, AWriteLargerThanAskedIsAFailure) {
  zt::SysTableGuard guard;
  cmnSys.write = WriteTooMuch;
  EXPECT_EQ(PosixWrite(99, "/x", "abc", 3), -1);
  cmnSys = CmnSysDefaults();
  ASSERT_EQ(ReportsOf(120).size(), 1u);
  EXPECT_EQ(ReportsOf(120)[0].severity, ERH_SEV_MAJOR);
}

TEST_F(Write, TheRawVolumeRestoreTakesEinvalAsTheDeviceEnd) {
  CmnSetProgName("DVRS");
  std::string path = dir.file("f");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, EINVAL);
    EXPECT_EQ(PosixWrite(fd, path.c_str(), "abc", 3), SYS_WRITE_DEVICE_END);
  }
  close(fd);
  EXPECT_TRUE(rt::Reports().empty());
}

// Runs PosixWrite of 3 bytes to `target` as `program` in a child with a
// fault of `err` (0: none); the child's exit code and report lines.
static zt::ChildResult WriteInChild(const char* program, const std::string& target, int err) {
  return zt::RunInChild([&] {
    CmnSetProgName(program);
    int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return 90;
    zt::SysFaults faults;
    if (err != 0) faults.Fail(CmnSysId::write, err);
    int r = PosixWrite(fd, target.c_str(), "abc", 3);
    return 50 + r;  // only when PosixWrite returned
  });
}

// A device that has no room left (ENOSPC, as a block device at its end) is
// the device end of the raw-volume restore too; a full file system is not.
TEST_F(Write, TheRawVolumeRestoreTakesNoSpaceAtADeviceAsItsEnd) {
  zt::ChildResult r = WriteInChild("DVRS", "/dev/full", 0);
  EXPECT_EQ(r.exitCode, 50 + SYS_WRITE_DEVICE_END) << r.out;
  EXPECT_TRUE(rt::ReportLines(r.out).empty()) << r.out;
}

TEST_F(Write, AFullDiskEndsTheRestoreWithExitCodeFour) {
  struct Case {
    const char* program;
    std::string target;
    int err;
    std::vector<std::string> lines;
  };
  std::string f = dir.file("f");
  const Case cases[] = {
      {"FSRS", f, ENOSPC, {"R3|120:" + f + "|" + ErrText(ENOSPC), "R2|125:"}},
      {"FSRS", "/dev/full", 0, {"R3|120:/dev/full|" + ErrText(ENOSPC), "R2|125:"}},
      {"DVRS", f, ENOSPC, {"R3|120:" + f + "|" + ErrText(ENOSPC), "R2|125:"}},
      // In the raw-volume restore every other failure ends it too, without the no-space report.
      {"DVRS", f, EIO, {"R3|120:" + f + "|" + ErrText(EIO)}},
  };
  for (const Case& c : cases) {
    zt::ChildResult r = WriteInChild(c.program, c.target, c.err);
    EXPECT_EQ(r.exitCode, 4) << c.program << " " << c.target << " " << c.err;
    EXPECT_EQ(rt::ReportLines(r.out), c.lines) << c.program << " " << c.target;
  }
}

// ---- Sparse writing ----------------------------------------------------------------

// The writes ("W<bytes>") and seeks past the end ("S<distance>") made on one
// descriptor.
static int watchedFd = -1;
static std::vector<std::string> calls;

static ssize_t WatchWrite(int fd, const void* buffer, size_t count) {
  if (fd == watchedFd) calls.push_back("W" + std::to_string(count));
  return CmnSysDefaults().write(fd, buffer, count);
}

static off_t WatchLseek(int fd, off_t offset, int whence) {
  if (fd == watchedFd) calls.push_back((whence == SEEK_END ? "S" : "s?") + std::to_string(offset));
  return CmnSysDefaults().lseek(fd, offset, whence);
}

// Records the writes and seeks of `fd` while it lives.
class Watch {
 public:
  explicit Watch(int fd) {
    cmnSys.write = WatchWrite;
    cmnSys.lseek = WatchLseek;
    watchedFd = fd;
    calls.clear();
  }
  ~Watch() { watchedFd = -1; }

 private:
  zt::SysTableGuard guard_;
};

static std::string Bytes(char c, size_t n) { return std::string(n, c); }
static std::string Zeros(size_t n) { return std::string(n, '\0'); }

TEST_F(Write, SparseRecordsBecomeDataAndSeeksPastTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::vector<std::string> calls;  // made while the records were written
    int64_t pending;                 // zeros carried after the last record
  };
  const Case cases[] = {
      {"511 zeros between data are written", {Bytes('a', 100) + Zeros(511) + Bytes('b', 100)}, {"W711"}, 0},
      {"512 zeros between data become a hole",
       {Bytes('a', 100) + Zeros(512) + Bytes('b', 100)},
       {"W100", "S512", "W100"},
       0},
      {"all-zero records only grow the carried zeros", {Zeros(4096), Zeros(100)}, {}, 4196},
      {"trailing and leading zeros of two records give one seek",
       {Bytes('a', 10) + Zeros(300), Zeros(300) + Bytes('b', 10)},
       {"W10", "S600", "W10"},
       0},
      {"leading zeros of the first record", {Zeros(700) + Bytes('c', 5)}, {"S700", "W5"}, 0},
      {"short zero runs and a trailing run",
       {Bytes('a', 3) + Zeros(20) + Bytes('b', 3) + Zeros(1000) + Bytes('c', 1) + Zeros(7)},
       {"W26", "S1000", "W1"},
       7},
      {"an empty record changes nothing", {Bytes('a', 4), "", Bytes('b', 4)}, {"W4", "W4"}, 0},
  };
  opt.sparse = 1;
  for (const Case& c : cases) {
    SysActEntry e = Entry(dir.file("sparse"), OBJ_FILE);
    e.obj.objFlags = FLAG_SPARSE;
    OpenFor(&e);
    Watch watch(SysFile.fd);
    std::string expected;
    for (const std::string& record : c.records) {
      EXPECT_EQ(PosixRestoreFSRS(&e, record.data(), static_cast<uint32_t>(record.size())), 1) << c.what;
      if (!record.empty()) {
        EXPECT_EQ(lastBytePrevRec, record.back()) << c.what;
      }
      expected += record;
    }
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(SysFile.pendingSeek, c.pending) << c.what;
    EXPECT_EQ(e.restored, (int64_t)expected.size()) << c.what;
    watchedFd = -1;
    FinishSparse();
    EXPECT_EQ(zt::ReadFile(dir.file("sparse")), expected) << c.what;
  }
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Write, LargeZeroRunsLeaveRealHoles) {
  opt.sparse = 1;
  SysActEntry e = Entry(dir.file("holes"), OBJ_FILE);
  e.obj.objFlags = FLAG_SPARSE;
  OpenFor(&e);
  const size_t mib = 1 << 20;
  std::string first = Bytes('x', 4096) + Zeros(mib);
  std::string second = Zeros(mib) + Bytes('y', 4096) + Zeros(mib);
  ASSERT_EQ(PosixRestoreFSRS(&e, first.data(), first.size()), 1);
  ASSERT_EQ(PosixRestoreFSRS(&e, second.data(), second.size()), 1);
  FinishSparse();
  std::string all = first + second;
  EXPECT_EQ(zt::ReadFile(dir.file("holes")), all);
  int fd = open(dir.file("holes").c_str(), O_RDONLY);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, (off_t)all.size());
  EXPECT_LT(st.st_blocks * 512, (blkcnt_t)(all.size() / 4));
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 4096);
  EXPECT_EQ(lseek(fd, 4096, SEEK_DATA), (off_t)(4096 + 2 * mib) / 4096 * 4096);
  close(fd);
}

TEST_F(Write, PlainWritingWithoutTheOptionOrTheFlag) {
  for (int sparse : {0, 1}) {
    opt.sparse = sparse;
    SysActEntry e = Entry(dir.file("plain"), OBJ_FILE);
    e.obj.objFlags = sparse ? 0 : FLAG_SPARSE;
    OpenFor(&e);
    Watch watch(SysFile.fd);
    std::string record = Bytes('a', 10) + Zeros(2000);
    EXPECT_EQ(PosixRestoreFSRS(&e, record.data(), record.size()), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"W2010"}));
    EXPECT_EQ(SysFile.pendingSeek, 0);
    watchedFd = -1;
    close(SysFile.fd);
    SysFile.fd = -1;
    EXPECT_EQ(zt::ReadFile(dir.file("plain")), record);
  }
}

TEST_F(Write, ARecordForAnotherObjectWritesNothing) {
  opt.sparse = 1;
  SysActEntry open = Entry(dir.file("f"), OBJ_FILE, 0644, 7);
  open.obj.objFlags = FLAG_SPARSE;
  OpenFor(&open);
  SysFile.pendingSeek = 40;
  SysActEntry other = Entry(dir.file("f"), OBJ_FILE, 0644, 8);
  other.obj.objFlags = FLAG_SPARSE;
  lastBytePrevRec = 'z';
  EXPECT_EQ(PosixRestoreFSRS(&other, "abc", 3), 0);
  EXPECT_EQ(other.restored, 0);
  EXPECT_EQ(other.status, 0u);
  EXPECT_EQ(SysFile.pendingSeek, 40);
  EXPECT_EQ(lastBytePrevRec, 0);
  close(SysFile.fd);
  SysFile.fd = -1;
  EXPECT_EQ(zt::ReadFile(dir.file("f")), "");
  SysFile.obj = nullptr;  // no file open at all
  EXPECT_EQ(PosixRestoreFSRS(&open, "abc", 3), 0);
}

TEST_F(Write, AFailingSeekOrWriteAbandonsTheObjectsData) {
  opt.sparse = 1;
  struct Case {
    const char* what;
    CmnSysId call;
    int nth;
    std::string record;
  };
  const Case cases[] = {
      {"the seek over leading zeros", CmnSysId::lseek, 1, Zeros(600) + "ab"},
      {"a seek over a hole between data", CmnSysId::lseek, 1, "ab" + Zeros(600) + "cd"},
      {"a write of data", CmnSysId::write, 2, "ab" + Zeros(600) + "cd"},
  };
  for (const Case& c : cases) {
    SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
    e.obj.objFlags = FLAG_SPARSE;
    OpenFor(&e);
    rt::Reports().clear();
    {
      zt::SysFaults faults;
      faults.Fail(c.call, EIO, c.nth);
      EXPECT_EQ(PosixRestoreFSRS(&e, c.record.data(), c.record.size()), 0) << c.what;
      EXPECT_EQ(faults.Injected(), 1) << c.what;
    }
    EXPECT_EQ(e.status, (uint32_t)SYS_ACT_DATA_FAILED) << c.what;
    EXPECT_EQ(e.restored, 0) << c.what;
    auto reports = ReportsOf(120);
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_EQ(reports[0].text, "120:" + dir.file("f") + "|" + ErrText(EIO)) << c.what;
    EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR) << c.what;
    close(SysFile.fd);
    SysFile.fd = -1;
  }
  // Plain writing too.
  opt.sparse = 0;
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  OpenFor(&e);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EIO);
  EXPECT_EQ(PosixRestoreFSRS(&e, "abc", 3), 0);
  EXPECT_EQ(e.status, (uint32_t)SYS_ACT_DATA_FAILED);
}

// ---- Joined plain data ------------------------------------------------------------

// Records of `size` bytes each, the i-th filled with the byte 'A' + i % 26.
static std::vector<std::string> Records(int count, size_t size) {
  std::vector<std::string> records;
  for (int i = 0; i < count; i++) records.emplace_back(size, static_cast<char>('A' + i % 26));
  return records;
}

static std::string Joined(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  return all;
}

// A file read back from small blocks comes in many records; it is written
// 64 KiB at a time, not once per record.  Large records, and a file in one
// record, are written as they come.
TEST_F(Write, PlainDataIsWrittenInPiecesOfUpTo64KiB) {
  struct Case {
    const char* what;
    int records;
    size_t size;       // of each record
    int64_t declared;  // the object's size; 0: the sum of the records
    int writes;
  };
  const Case cases[] = {
      {"25 records of 8,000 bytes: 3 x 64,000 and 8,000", 25, 8000, 0, 4},
      {"a file in one record", 1, 5000, 0, 1},
      {"records of 40,000 bytes, each as it comes", 3, 40000, 0, 3},
      {"4 records of 20,000 bytes: 60,000 and 20,000", 4, 20000, 0, 2},
      // Less data than the object's size: the rest waits for the object's end.
      {"data that stops short", 3, 8000, 100000, 0},
  };
  opt.sparse = 1;  // a file without the sparse flag is written plainly all the same
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
    std::vector<std::string> records = Records(c.records, c.size);
    std::string all = Joined(records);
    e.obj.size = c.declared != 0 ? c.declared : static_cast<int64_t>(all.size());
    OpenFor(&e);
    std::vector<size_t> writes;
    {
      zt::SysFaults faults;
      for (const std::string& r : records) ASSERT_EQ(PosixRestoreFSRS(&e, r.data(), r.size()), 1);
      EXPECT_EQ(faults.Calls(CmnSysId::write), c.writes);
    }
    EXPECT_EQ(e.restored, static_cast<int64_t>(all.size()));
    EXPECT_EQ(PosixFlushData(), 1);  // what the end of the object does
    close(SysFile.fd);
    SysFile.fd = -1;
    EXPECT_EQ(zt::ReadFile(dir.file("f")), all);
    EXPECT_TRUE(rt::Reports().empty());
  }
}

// Joined data reaches the file before anything else uses it: attributes
// through its descriptor (a write after them would clear set-id bits and
// capabilities), its close, and the next file.
TEST_F(Write, JoinedDataIsWrittenBeforeTheFileIsUsedOtherwise) {
  opt.sparse = 0;
  const std::string record(8000, 'j');
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  e.obj.size = 100000;
  OpenFor(&e);
  ASSERT_EQ(PosixRestoreFSRS(&e, record.data(), record.size()), 1);
  EXPECT_EQ(zt::ReadFile(dir.file("f")), "");  // joined, not written yet
  RdaAttrPlace place;
  ASSERT_EQ(RdaAttrPlaceOf(&e.obj, &place), 1);
  EXPECT_EQ(place.fd, SysFile.fd);
  EXPECT_EQ(zt::ReadFile(dir.file("f")), record);

  ASSERT_EQ(PosixRestoreFSRS(&e, record.data(), record.size()), 1);
  EXPECT_EQ(PosixCloseFile(&SysFile), 1);
  EXPECT_EQ(zt::ReadFile(dir.file("f")), record + record);

  // A file given up without a close: what was joined for it is never
  // written through a descriptor that may be another file's by now.
  SysActEntry a = Entry(dir.file("a"), OBJ_FILE);
  a.obj.size = 100000;
  OpenFor(&a);
  ASSERT_EQ(PosixRestoreFSRS(&a, record.data(), record.size()), 1);
  int fd = SysFile.fd;
  close(fd);
  SysActEntry b = Entry(dir.file("b"), OBJ_FILE, 0644, 8);
  OpenFor(&b);
  ASSERT_EQ(SysFile.fd, fd);  // the same number
  EXPECT_EQ(PosixFlushData(), 0);
  EXPECT_EQ(zt::ReadFile(dir.file("a")), "");
  EXPECT_EQ(zt::ReadFile(dir.file("b")), "");
  EXPECT_EQ(PosixFlushData(), 1);  // nothing is left
}

// Joined data is written while its entry is still where it was: before the
// entries move (a deeper level makes the array grow) or are freed (the end
// of the restore frees them before it closes the file).
TEST_F(Write, JoinedDataIsWrittenBeforeItsEntryMovesOrIsFreed) {
  opt.sparse = 0;
  const std::string record(8000, 'm');
  for (bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "freed" : "moved");
    std::string path = dir.file(freed ? "freed" : "moved");
    SysActPush();
    SysActEntry* e = &SysActArray[SysActNext];
    char* kept = static_cast<char*>(safe_malloc(path.size() + 1, "posixwrite_test", __LINE__));
    memcpy(kept, path.c_str(), path.size() + 1);
    e->obj.path = kept;
    e->obj.type = OBJ_FILE;
    e->obj.objID = 7;
    e->obj.size = 100000;
    OpenFor(e);
    ASSERT_EQ(PosixRestoreFSRS(e, record.data(), record.size()), 1);
    EXPECT_EQ(zt::ReadFile(path), "");
    if (freed) {
      SysActFree();
    } else {
      while (SysActNext + 1 < SysActSize) SysActPush();
      SysActPush();  // the array grows and may move
    }
    EXPECT_EQ(zt::ReadFile(path), record);
    EXPECT_EQ(PosixCloseFile(&SysFile), 1);
    EXPECT_EQ(zt::ReadFile(path), record);
    SysActFree();
  }
  EXPECT_TRUE(rt::Reports().empty());
}

// A joined write that fails fails the entry and is reported with the file's
// path, whether the next record or the object's end makes it.
TEST_F(Write, AFailingJoinedWriteFailsTheEntry) {
  opt.sparse = 0;
  const std::string record(8000, 'k');
  for (bool atTheEnd : {false, true}) {
    SCOPED_TRACE(atTheEnd ? "at the end" : "at the ninth record");
    rt::Reports().clear();
    SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
    e.obj.size = 200000;
    OpenFor(&e);
    for (int i = 0; i < (atTheEnd ? 3 : 8); i++) ASSERT_EQ(PosixRestoreFSRS(&e, record.data(), record.size()), 1);
    {
      zt::SysFaults faults;
      faults.Fail(CmnSysId::write, EIO);
      if (atTheEnd)
        EXPECT_EQ(PosixFlushData(), 0);
      else
        EXPECT_EQ(PosixRestoreFSRS(&e, record.data(), record.size()), 0);
      EXPECT_EQ(faults.Injected(), 1);
    }
    EXPECT_EQ(e.status, (uint32_t)SYS_ACT_DATA_FAILED);
    auto reports = ReportsOf(120);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "120:" + dir.file("f") + "|" + ErrText(EIO));
    EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR);
    EXPECT_EQ(PosixFlushData(), 1);  // nothing is left to write
    close(SysFile.fd);
    SysFile.fd = -1;
  }
}

// ---- Raw and offset writing ----------------------------------------------------------

TEST_F(Write, RawWritingCountsBytesAndStopsAtTheDeviceEnd) {
  CmnSetProgName("DVRS");
  SysActEntry dev = Entry(dir.file("dev"), OBJ_BDEV);
  OpenFor(&dev);
  dev.obj.size = 100000;
  SysFile.size = 0;
  EXPECT_EQ(PosixRestoreRaw(&SysFile, "abcd", 4), 1);
  EXPECT_EQ(SysFile.size, 4);
  struct Case {
    int64_t written;  // SysFile.size before the write that meets the end
    int result;
    uint32_t state;
    int64_t after;
  };
  // Within 8192 bytes of the object's size the device end completes the
  // object; further away the bytes are lost and the write fails.
  for (Case c : {Case{100000 - 8192, 0, SYS_FILE_DEVICE_END, 100000 - 8192},
                 Case{100000 - 8193, 0, SYS_FILE_OPEN, 100000 - 8193}}) {
    SysFile.state = SYS_FILE_OPEN;
    SysFile.size = c.written;
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, EINVAL);
    EXPECT_EQ(PosixRestoreRaw(&SysFile, "abcd", 4), c.result) << c.written;
    EXPECT_EQ(SysFile.state, c.state) << c.written;
    EXPECT_EQ(SysFile.size, c.after) << c.written;
  }
  CmnSetProgName("FSRS");
  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EIO);
  SysFile.size = 10;
  EXPECT_EQ(PosixRestoreRaw(&SysFile, "abcd", 4), 0);
  EXPECT_EQ(SysFile.size, 10);
}

TEST_F(Write, OffsetWritingSeeksWithSixtyFourBits) {
  SysActEntry e = Entry(dir.file("sfr"), OBJ_FILE);
  zt::WriteFile(dir.file("sfr"), "");
  const uint64_t offset = (uint64_t)5 << 30;  // beyond 32 bits
  EXPECT_EQ(PosixRestoreSFR(&e, offset, "xyz", 3), 1);
  EXPECT_EQ(e.restored, 3);
  struct stat st;
  ASSERT_EQ(stat(dir.file("sfr").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t)(offset + 3));
  int fd = open(dir.file("sfr").c_str(), O_RDONLY);
  char back[3];
  ASSERT_EQ(pread(fd, back, 3, offset), 3);
  close(fd);
  EXPECT_EQ(std::string(back, 3), "xyz");

  EXPECT_EQ(PosixRestoreSFR(&e, (uint64_t)1 << 63, "xyz", 3), 0);
  auto seek = ReportsOf(90);
  ASSERT_EQ(seek.size(), 1u);
  EXPECT_EQ(seek[0].text, "90:" + dir.file("sfr") + "|9223372036854775808|" + ErrText(EINVAL));
  EXPECT_EQ(seek[0].severity, ERH_SEV_MAJOR);
  EXPECT_EQ(seek[0].function, "PosixRestoreSFR");

  SysActEntry missing = Entry(dir.file("none"), OBJ_FILE);
  EXPECT_EQ(PosixRestoreSFR(&missing, 0, "xyz", 3), 0);
  auto open = ReportsOf(13);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].text, "13:" + dir.file("none") + "|" + ErrText(ENOENT));
  EXPECT_EQ(open[0].function, "PosixRestoreSFR");

  zt::SysFaults faults;
  faults.Fail(CmnSysId::write, EIO);
  EXPECT_EQ(PosixRestoreSFR(&e, 0, "xyz", 3), 0);
  EXPECT_EQ(e.restored, 3);
}

}  // namespace
