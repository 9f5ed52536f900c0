// dvbk's sections in the test's process: a loop device (skipped with a
// message where losetup cannot attach one) backed up through the buffer
// manager on memory of the test, read back with the stream reader.  Faults
// of the device come through the system-call table, the clock is held by a
// fake one; the paths that end the agent run in death tests.  The record
// writer is also run on a sparse file read from beyond 4 GiB, which needs
// no device.
#include "bda/rawbk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "bda/bdadc.h"
#include "bda/bdadctest.h"
#include "bda/bdatest.h"
#include "bda/rawbktest.h"
#include "bda/fsbkmain.h"
#include "cmn/core/cmntime.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipc.h"
#include "loopdev.h"
#include "manifest.h"
#include "testsupport.h"

namespace {

using bt::ReportsOf;

using rbt::Pattern;

// What a test plans once the section's size is measured (the measuring
// itself seeks and reads), given the device's descriptor: faults are aimed
// at it, since other code of the process reads files too (the buffer
// manager reads /proc on some hosts).
std::function<void(int fd)>& AfterCapacity() {
  static std::function<void(int fd)> plan;
  return plan;
}
int CapacityThenPlan(SysFileRec* file) {
  int ok = PosixCapacity(file);
  if (AfterCapacity()) AfterCapacity()(file->fd);
  return ok;
}

// BdaExit of the death tests: the reports so far on standard error, then the
// code.
void ExitWithReports(int code) {
  for (const bt::Report& r : bt::Reports()) fprintf(stderr, "[%s]\n", r.text.c_str());
  fflush(stderr);
  _exit(code);
}

class Sections : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    NlsCloseAll();
    zt::StartCapturing(nls.path(), rbt::Catalogue(), bt::CaptureReport);
    ASSERT_EQ(IpcInit(0), 0);
    BdaExit = ExitWithReports;
    BdaSwitchInit();
    dcRec = DcRec{};
  }
  void TearDown() override {
    AfterCapacity() = nullptr;
    seg.reset();
    IpcTerminate();
    bt::Fixture::TearDown();
  }
  // A loop device holding `bytes`; false (the test skips) where none can be
  // attached.
  bool Device(const std::string& bytes) {
    dev = std::make_unique<zt::LoopDevice>(dir.file("disk"), bytes);
    return dev->ok();
  }
  void Section(const std::string& entry) {
    ASSERT_EQ(OptParseOptionsR(3, Args({"dvbk", "-section", entry}).data()), 0);
  }
  // argv of `words`, alive as long as the fixture.
  std::vector<const char*> Args(const std::vector<std::string>& words) {
    argWords.insert(argWords.end(), words.begin(), words.end());
    std::vector<const char*> argv;
    for (size_t i = argWords.size() - words.size(); i < argWords.size(); i++) argv.push_back(argWords[i].c_str());
    return argv;
  }
  void Segment(int bufNum, int bufSize) {
    seg = std::make_unique<dt::MemSegment>(bufNum, bufSize);
    ASSERT_TRUE(seg->opened());
  }
  zt::Manifest Backup() {
    rawSectionProc = RawBackupObj;
    result = RawBackup(0);
    zt::StreamFile s = bdc::SegmentStream(*seg);
    EXPECT_TRUE(s.ok) << s.error;
    stream = s;
    return zt::ManifestOf(s);
  }

  std::unique_ptr<zt::LoopDevice> dev;
  std::unique_ptr<dt::MemSegment> seg;
  std::deque<std::string> argWords;
  zt::StreamFile stream;
  int result = -1;
};

// Data records of 88 bytes and whole device blocks, as many as the block has
// room for: with 64 KiB blocks each record is cut to what is left of its
// block, rounded down to 1024-byte device blocks; the pieces follow one
// another at their positions and hold the device's bytes.
TEST_F(Sections, RecordsHoldWholeDeviceBlocksAtTheirPositions) {
  std::string bytes = Pattern(300 * 1024);
  if (!Device(bytes)) GTEST_SKIP() << dev->why();
  Section("s1=" + dev->path());
  Segment(16, 65536);
  zt::Manifest m = Backup();
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(m.ok) << m.error;
  const zt::ManifestObject* o = m.Find("s1");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->ended);
  EXPECT_FALSE(o->error);
  EXPECT_EQ(o->type, static_cast<uint32_t>(OBJ_BDEV));
  std::string gap;
  EXPECT_TRUE(o->Data(&gap) == bytes) << gap;
  EXPECT_GE(o->dataRecords, 5);
  uint64_t position = 0;
  for (const zt::StreamRecord& r : bdc::Records(stream, DA_REC_OBJ_DATA)) {
    uint32_t length = DaObjDataLength(&r.data);
    EXPECT_EQ((r.header.length - 88) % 1024, 0u) << r.header.length;
    EXPECT_LE(length, r.header.length - 88);
    EXPECT_EQ(r.data.posLow, position);
    EXPECT_EQ(r.data.dataOff, 88u);
    EXPECT_EQ(r.data.compressWord, 0u);
    // The room past the data carries zeros, never stale bytes.
    EXPECT_EQ(r.raw.find_first_not_of('\0', 88 + length), std::string::npos);
    position += length;
  }
  EXPECT_EQ(prof.objDone, 1);
  EXPECT_EQ(SysFile.state, SYS_FILE_CLOSED);
}

// A section whose data lies beyond 4 GiB: every data record carries both
// words of its position.  The record writer reads a sparse file of the test
// from 5 GiB and 1 KiB on (no device needed, so the test always runs).
TEST_F(Sections, PositionsBeyond4GiBCarryTheirHighWord) {
  const int64_t start = (int64_t{5} << 30) + 1024;
  const std::string bytes = Pattern(200 * 1024);
  std::string path = dir.file("sparse");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closeIt{fd};
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), start), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(lseek(fd, start, SEEK_SET), start);
  SysObj obj{};
  obj.path = path.c_str();
  obj.objID = 7;
  obj.type = OBJ_BDEV;
  obj.size = static_cast<int64_t>(bytes.size());
  SysFileRec file = {&obj, SYS_FILE_OPEN, 0, fd, static_cast<int64_t>(bytes.size()), start};
  opt.blkSize = 1024;
  Segment(16, 65536);
  RawDumpSection(&file);
  zt::StreamFile s = bdc::SegmentStream(*seg);
  ASSERT_TRUE(s.ok) << s.error;
  std::vector<zt::StreamRecord> records = bdc::Records(s, DA_REC_OBJ_DATA);
  ASSERT_GE(records.size(), 3u);
  uint64_t position = static_cast<uint64_t>(start);
  std::string data;
  for (const zt::StreamRecord& r : records) {
    EXPECT_EQ(r.data.posHigh, 1u) << "5 GiB: the high word is 1";
    EXPECT_EQ((static_cast<uint64_t>(r.data.posHigh) << 32) | r.data.posLow, position);
    uint32_t length = DaObjDataLength(&r.data);
    data += r.raw.substr(88, length);
    position += length;
  }
  EXPECT_EQ(position, static_cast<uint64_t>(start) + bytes.size());
  EXPECT_TRUE(data == bytes);
}

// A device that cannot be positioned at its start is an open failure: an
// error record with the system error and no data, reported (81, 90), not
// counted as done.  The fault hits the first seek after the size was
// measured.
TEST_F(Sections, ASeekFailureAtTheStartGivesAnErrorRecordAndNoData) {
  if (!Device(Pattern(8192))) GTEST_SKIP() << dev->why();
  Section("s1=" + dev->path());
  Segment(8, 65536);
  zt::SysFaults faults;
  AfterCapacity() = [&faults](int fd) { faults.Fail(CmnSysId::lseek, EIO).Fd(fd); };
  bdaSwitch.SysCapacity = CapacityThenPlan;
  zt::Manifest m = Backup();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(faults.Injected(CmnSysId::lseek), 1);
  ASSERT_TRUE(m.ok) << m.error;
  const zt::ManifestObject* o = m.Find("s1");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->error);
  EXPECT_EQ(o->errCode, static_cast<uint32_t>(EIO));
  EXPECT_FALSE(o->ended);
  EXPECT_EQ(o->dataRecords, 0);
  EXPECT_EQ(ReportsOf(90).size(), 1u);
  EXPECT_EQ(prof.objDone, 0);
}

// A read that fails in the middle: what was read stays, (81, 306) says the
// section is short, and the error record carries the read's error.
TEST_F(Sections, AFailingReadEndsTheSectionWithAnErrorRecord) {
  std::string bytes = Pattern(200 * 1024);
  if (!Device(bytes)) GTEST_SKIP() << dev->why();
  Section("s1=" + dev->path());
  Segment(16, 65536);
  zt::SysFaults faults;
  AfterCapacity() = [&faults](int fd) { faults.Fail(CmnSysId::read, EIO, 2).Fd(fd); };
  bdaSwitch.SysCapacity = CapacityThenPlan;
  zt::Manifest m = Backup();
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(m.ok) << m.error;
  const zt::ManifestObject* o = m.Find("s1");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->error);
  EXPECT_EQ(o->errCode, static_cast<uint32_t>(EIO));
  EXPECT_EQ(o->dataRecords, 1);
  std::string got = o->Data();
  EXPECT_TRUE(got == bytes.substr(0, got.size()));
  EXPECT_LT(got.size(), bytes.size());
  ASSERT_EQ(ReportsOf(306).size(), 1u);
  EXPECT_EQ(ReportsOf(306)[0].text, "306:s1");
  EXPECT_EQ(prof.objDone, 0);
}

// A device that ends before its measured size (its reads give nothing past
// a point): what was read stays, (81, 306) says the section is short, and the
// section ends with an error record, not counted as done, plainly written or
// compressed alike.
TEST_F(Sections, ADeviceThatEndsEarlyEndsTheSectionWithAnErrorRecord) {
  std::string bytes = Pattern(200 * 1024);
  if (!Device(bytes)) GTEST_SKIP() << dev->why();
  for (int compress : {0, 1}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    bt::Reports().clear();
    prof = ProfRec{};
    opt.compress = compress;
    if (compress) {
      ASSERT_EQ(DcStartLibraries(), 1);
    } else {
      Section("s1=" + dev->path());
    }
    Segment(16, 65536);
    zt::SysFaults faults;
    // The first read gives 64 KiB, every later one the end.
    AfterCapacity() = [&faults](int fd) {
      faults.Short(CmnSysId::read, 65536, 1, 1).Fd(fd);
      faults.Short(CmnSysId::read, 0, 2, 1000).Fd(fd);
    };
    bdaSwitch.SysCapacity = CapacityThenPlan;
    zt::Manifest m = Backup();
    if (compress) {
      DcEndLibraries();
    }
    opt.compress = 0;
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(m.ok) << m.error;
    const zt::ManifestObject* o = m.Find("s1");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->error);
    EXPECT_FALSE(o->ended);
    EXPECT_EQ(o->errCode, static_cast<uint32_t>(EIO));
    ASSERT_EQ(ReportsOf(306).size(), 1u);
    EXPECT_EQ(ReportsOf(306)[0].severity, ERH_SEV_MAJOR);
    EXPECT_EQ(prof.objDone, 0);
    seg.reset();
  }
}

// The counting pass counts each section with its measured size, reports the
// size while showRawCapacity is on, and writes nothing.
TEST_F(Sections, TheCountingPassCountsSizes) {
  if (!Device(Pattern(64 * 1024))) GTEST_SKIP() << dev->why();
  Section("s1=" + dev->path());
  Section("s2=" + dev->path());
  Segment(4, 65536);
  rawSectionProc = DvbkCloseObj;
  showRawCapacity = 1;
  EXPECT_EQ(RawBackup(0), 1);
  EXPECT_EQ(RawBackup(1), 1);
  EXPECT_EQ(prof.objCount, 2);
  EXPECT_EQ(ProfTotalKB(), 128);
  EXPECT_EQ(ReportsOf(308).size(), 2u);
  EXPECT_EQ(SysFile.state, SYS_FILE_CLOSED);
  EXPECT_TRUE(bdc::SegmentStream(*seg).records.empty());
}

// A section whose device path is a name only (no "="): the name is the
// device and the record's name.
TEST_F(Sections, ASectionWithoutADeviceIsReadByItsName) {
  if (!Device(Pattern(4096))) GTEST_SKIP() << dev->why();
  Section(dev->path());
  Segment(4, 65536);
  zt::Manifest m = Backup();
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(m.ok) << m.error;
  ASSERT_NE(m.Find(dev->path()), nullptr);
  EXPECT_EQ(m.Find(dev->path())->Data(), Pattern(4096));
}

// The refusals, each with its message and no record.
TEST_F(Sections, RefusedSectionsWriteNothing) {
  zt::WriteFile(dir.file("plain"), "plain");
  struct Case {
    std::string entry;
    int number;
    std::string text;
  } cases[] = {
      {"n=/dev/null", 302, "302:/dev/null"},
      {"f=" + dir.file("plain"), 302, "302:" + dir.file("plain")},
      {"m=" + dir.file("missing"), 315, "315:" + dir.file("missing")},
  };
  Segment(4, 65536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    OptSetDefaults();
    bt::Reports().clear();
    Section(c.entry);
    rawSectionProc = RawBackupObj;
    EXPECT_EQ(RawBackup(0), 0);
    ASSERT_EQ(ReportsOf(c.number).size(), 1u);
    EXPECT_EQ(ReportsOf(c.number)[0].text, c.text);
  }
  EXPECT_TRUE(bdc::SegmentStream(*seg).records.empty());
}

// A device that fails its check (303) or cannot be measured (305, with the
// system error) is refused: closed again, nothing written, not counted.
TEST_F(Sections, ADeviceThatFailsItsCheckOrItsSizeIsRefused) {
  if (!Device(Pattern(4096))) GTEST_SKIP() << dev->why();
  Section("s1=" + dev->path());
  Segment(4, 65536);
  struct Case {
    const char* name;
    void (*spoil)(void);
    std::string text;
  } cases[] = {
      {"check", [] { bdaSwitch.SysCheckDev = [](SysFileRec*) { return 0; }; }, "303:" + dev->path()},
      {"size",
       [] {
         bdaSwitch.SysCapacity = [](SysFileRec*) {
           errno = EIO;
           return 0;
         };
       },
       "305:" + dev->path() + "|" + bt::ErrText(EIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BdaSwitchInit();
    c.spoil();
    bt::Reports().clear();
    std::set<int> before = zt::OpenFds();
    rawSectionProc = DvbkCloseObj;
    EXPECT_EQ(RawBackup(0), 0);
    ASSERT_EQ(bt::Reports().size(), 1u);
    EXPECT_EQ(bt::Reports()[0].text, c.text);
    EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_CRITICAL);
    EXPECT_EQ(zt::OpenFds(), before);
    EXPECT_EQ(prof.objCount, 0);
  }
}

// The time of the last status as each record's read begins.
std::vector<int64_t>& StatusTimes() {
  static std::vector<int64_t> times;
  return times;
}
int ReadNotingStatus(SysFileRec* file, char* buffer, uint32_t length) {
  StatusTimes().push_back(prof.lastStatusTime);
  return PosixReadFile(file, buffer, length);
}

// The status is looked at every 8 records and sent when the last one is
// more than 9 seconds old (the clock stands still): after the eighth record,
// once; at 9 seconds, never.
TEST_F(Sections, AStatusEveryEightRecordsAfterNineSeconds) {
  if (!Device(Pattern(1 << 20))) GTEST_SKIP() << dev->why();
  zt::FakeClock clock;
  opt.ipcMode = 1;  // the status goes nowhere (no connection); its time is kept
  bdaSwitch.SysReadFile = ReadNotingStatus;
  for (int age : {10, 9}) {
    SCOPED_TRACE(age);
    OptSetDefaults();
    opt.ipcMode = 1;
    Section("s1=" + dev->path());
    Segment(24, 65536);
    StatusTimes().clear();
    int64_t old = CmnNow() - age;
    prof.lastStatusTime = old;
    Backup();
    ASSERT_GE(StatusTimes().size(), 17u);
    for (size_t i = 0; i < StatusTimes().size(); i++) {
      bool sent = age == 10 && i >= 8;
      EXPECT_EQ(StatusTimes()[i], sent ? CmnNow() : old) << "read " << i + 1;
    }
    seg.reset();
  }
}

// No room for a data record ends the agent with (81, 34) and 4.
TEST_F(Sections, NoRoomForARecordEndsWith4) {
  if (!Device(Pattern(8192))) GTEST_SKIP() << dev->why();
  Section("s1=" + dev->path());
  Segment(4, 1024);  // a block cannot hold a device block and its header
  EXPECT_EXIT(
      {
        rawSectionProc = RawBackupObj;
        RawBackup(0);
        _exit(99);
      },
      ::testing::ExitedWithCode(4), "\\[34:\\]");
}

}  // namespace
