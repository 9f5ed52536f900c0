// The sections of dvrs in-process on loop devices (skipped with a message
// where losetup cannot attach one): the staged writes of a section counted
// through the system-call table (full blocks, then the tail in pieces), a
// device end on the last piece (EINVAL, or ENOSPC at a device) padded and
// written again, a doubled piece, a device end with too much still expected,
// a real device end met by more data than the device holds; the selection of
// a section.
#include "rda/rawrest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "cmn/text/strutil.h"
#include "loopdev.h"
#include "rda/linux.h"
#include "rda/posix.h"
#include "rda/rdatest.h"
#include "zr4df/darec.h"

namespace {

// An attribute record in host order: a section `name` of `size` bytes.
std::vector<char> Attr(const std::string& name, uint64_t size, uint32_t objType = 4, uint32_t id = 7) {
  uint32_t length = DA_OBJATTR_FIXED + static_cast<uint32_t>(name.size()) + 1;
  std::vector<char> rec(length);
  unsigned char* r = reinterpret_cast<unsigned char*>(rec.data());
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_OBJ_ATTR, 0, 1, length);
  DaRecHeaderPut(r, &h);
  DaObjAttrRecord a{};
  a.objId = id;
  a.objType = objType;
  a.mode = 060640;
  a.sizeLow = static_cast<uint32_t>(size);
  a.sizeHigh = static_cast<uint32_t>(size >> 32);
  a.allocLow = a.sizeLow;
  a.nameSize = static_cast<uint16_t>(name.size() + 1);
  a.nameOff = DA_OBJATTR_FIXED;
  DaObjAttrRecPut(r, &a);
  memcpy(rec.data() + DA_OBJATTR_FIXED, name.c_str(), name.size() + 1);
  return rec;
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 23 + i / 65536);
  return s;
}

// The lengths of the writes to the device, and a planned failure.
std::vector<size_t> writes;
int deviceFd = -1;
size_t failAt = 0;       // 1-based write to the device that fails with failErrno; 0 none
int failErrno = EINVAL;  // how the device refuses that write
bool echoWrites;         // each write also shows as "W<length>" on stdout (in a child)

ssize_t CountingWrite(int fd, const void* data, size_t length) {
  if (fd == deviceFd) {
    writes.push_back(length);
    if (echoWrites) {
      printf("W%zu\n", length);
      fflush(stdout);
    }
    if (writes.size() == failAt) {
      errno = failErrno;
      return -1;
    }
  }
  return write(fd, data, length);
}

// The "W<length>" lines of a child's output.
std::vector<size_t> WritesIn(const std::string& out) {
  std::vector<size_t> seen;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    if (out[pos] == 'W') seen.push_back(std::stoul(out.substr(pos + 1, nl - pos - 1)));
    pos = nl + 1;
  }
  return seen;
}

class RawRest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<zt::CatEntry> catalogue = rt::Catalogue();
    catalogue.push_back({85, 150, "150:%d"});
    zt::StartCapturing(nls.path(), catalogue, rt::CaptureReport);
    static const char* const args[] = {"dvrs", "-name", "test", nullptr};
    OptInit(3, const_cast<char**>(args));
    prof = RdaProfRec{};
    RsmIpcHandle = -1;
    CmnSetProgName("DVRS");
    zt::WriteFile(table, "");
    linuxMountTable = table.c_str();
    RdaSwitchInit();
    RawMgrInit();
    writes.clear();
    failAt = 0;
    failErrno = EINVAL;
    echoWrites = false;
    drCompleted = 0;
  }
  void TearDown() override {
    RawFree();
    deviceFd = -1;
    OptFree();
    ErhExit();
    NlsCloseAll();
  }

  // Makes `target` the new name of a section "sda1" and hands RawObjAttr
  // the section's attribute record.
  int Select(const std::string& target, uint64_t size) {
    OptAddFileItem(&opt.sections, "sda1");
    opt.sections.entries[opt.sections.count].newName = StrDup(target.c_str());
    opt.sections.count++;
    attr = Attr("sda1", size);
    curRec = attr.data();
    int r = RawObjAttr();
    deviceFd = SysFile.fd;
    return r;
  }

  zt::TempDir nls;
  zt::TempDir dir;
  std::string table = dir.file("mtab");
  std::vector<char> attr;
  zt::SysTableGuard guard;
};

// 200000 bytes: three blocks of 65536, then 3392 bytes in pieces of 1024,
// the last 320; the bytes behind the section stay as they were.
TEST_F(RawRest, ASectionIsWrittenInBlocksThenPieces) {
  zt::LoopDevice dev(dir.file("disk"), std::string(256 << 10, 'Z'));
  if (!dev.ok()) GTEST_SKIP() << dev.why();
  ASSERT_EQ(Select(dev.path(), 200000), 1);
  cmnSys.write = CountingWrite;
  std::string data = Bytes(200000);
  for (size_t off = 0; off < data.size(); off += 70000) {
    size_t n = std::min<size_t>(70000, data.size() - off);
    EXPECT_EQ(WriteBlock(data.data() + off, n), 1);
  }
  EXPECT_EQ(writes, (std::vector<size_t>{65536, 65536, 65536}));
  EXPECT_EQ(RawFinishRestore(), 1);
  EXPECT_EQ(writes, (std::vector<size_t>{65536, 65536, 65536, 1024, 1024, 1024, 320}));
  EXPECT_EQ(prof.objects, 7);
  EXPECT_EQ(opt.sections.entries[0].flag, 0);
  EXPECT_EQ(drCompleted, 1);
  EXPECT_EQ(opt.selSection, -1);
  EXPECT_EQ(SysFile.fd, -1);
  std::string got = dev.Contents();
  EXPECT_TRUE(got.substr(0, 200000) == data);
  EXPECT_EQ(got.substr(200000), std::string((256 << 10) - 200000, 'Z'));
  EXPECT_TRUE(rt::ReportsOf(150).empty());
  EXPECT_TRUE(rt::ReportsOf(113).empty());
}

// The device ends at the last piece: it is padded with zeros to 1024 bytes
// and written again; the section counts as restored with the warning 150.
TEST_F(RawRest, ADeviceEndPadsTheLastPiece) {
  zt::LoopDevice dev(dir.file("disk"), std::string(256 << 10, 'Z'));
  if (!dev.ok()) GTEST_SKIP() << dev.why();
  ASSERT_EQ(Select(dev.path(), 200000), 1);
  cmnSys.write = CountingWrite;
  failAt = 7;
  std::string data = Bytes(200000);
  WriteBlock(data.data(), data.size());
  EXPECT_EQ(RawFinishRestore(), 1);
  EXPECT_EQ(writes, (std::vector<size_t>{65536, 65536, 65536, 1024, 1024, 1024, 320, 1024}));
  std::string got = dev.Contents();
  EXPECT_TRUE(got.substr(0, 200000) == data);
  EXPECT_EQ(got.substr(200000, 704), std::string(704, '\0'));
  EXPECT_EQ(got.substr(200704), std::string((256 << 10) - 200704, 'Z'));
  ASSERT_EQ(rt::ReportsOf(150).size(), 1u);
  EXPECT_EQ(rt::ReportsOf(150)[0].text, "150:1024");
  EXPECT_EQ(opt.sections.entries[0].flag, 0);
}

// A block device reports its end with ENOSPC: the last piece is padded and
// written again as after EINVAL (in a child: a write failure that is no
// device end ends the process).
TEST_F(RawRest, NoSpaceAtTheDeviceIsItsEndToo) {
  zt::LoopDevice dev(dir.file("disk"), std::string(256 << 10, 'Z'));
  if (!dev.ok()) GTEST_SKIP() << dev.why();
  ASSERT_EQ(Select(dev.path(), 200000), 1);
  std::string data = Bytes(200000);
  zt::ChildResult r = zt::RunInChild([&] {
    cmnSys.write = CountingWrite;
    echoWrites = true;
    failAt = 7;
    failErrno = ENOSPC;
    WriteBlock(data.data(), data.size());
    RawFinishRestore();
    return opt.sections.entries[0].flag == 0 ? 0 : 10;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(WritesIn(r.out), (std::vector<size_t>{65536, 65536, 65536, 1024, 1024, 1024, 320, 1024})) << r.out;
  EXPECT_EQ(rt::ReportLines(r.out), (std::vector<std::string>{"R0|150:1024"})) << r.out;
  std::string got = dev.Contents();
  EXPECT_TRUE(got.substr(0, 200000) == data);
  EXPECT_EQ(got.substr(200000, 704), std::string(704, '\0'));
}

// A loop device of 391 sectors, its section as large, but the stream brings
// 512 bytes more: the piece that crosses the end is written short, the
// kernel refuses the rest with ENOSPC, and the piece goes back to where it
// began.  No padding gets past the end, so the tail cannot be written (exit
// 4, the section incomplete), without a report of a full disk; the
// section's own bytes are on the device.
TEST_F(RawRest, MoreDataThanTheDeviceHoldsEndsAtItsEnd) {
  const size_t size = 391 * 512;
  zt::LoopDevice dev(dir.file("disk"), std::string(size, 'Z'));
  if (!dev.ok()) GTEST_SKIP() << dev.why();
  ASSERT_EQ(dev.Contents().size(), size);
  ASSERT_EQ(Select(dev.path(), size), 1);
  std::string data = Bytes(size + 512);
  zt::ChildResult r = zt::RunInChild([&] {
    cmnSys.write = CountingWrite;
    echoWrites = true;
    WriteBlock(data.data(), data.size());
    RawFinishRestore();
    return 0;
  });
  EXPECT_EQ(r.exitCode, 4) << r.out;
  // Each try: the piece, then the rest of it behind the 512 bytes that fit.
  EXPECT_EQ(WritesIn(r.out), (std::vector<size_t>{65536, 65536, 65536, 1024, 1024, 1024, 1024, 512, 2048, 1536,
                                                  4096, 3584, 8192, 7680}))
      << r.out;
  EXPECT_EQ(rt::ReportLines(r.out), (std::vector<std::string>{"R2|113:" + dev.path()})) << r.out;
  EXPECT_TRUE(dev.Contents() == data.substr(0, size));
}

// A device end with a remainder of a piece or more but below 8192 bytes:
// the piece is doubled and the remainder padded to whole pieces.
TEST_F(RawRest, ADeviceEndWithALargerRemainderDoublesThePiece) {
  zt::LoopDevice dev(dir.file("disk"), std::string(256 << 10, 'Z'));
  if (!dev.ok()) GTEST_SKIP() << dev.why();
  ASSERT_EQ(Select(dev.path(), 200000), 1);
  cmnSys.write = CountingWrite;
  failAt = 4;
  std::string data = Bytes(200000);
  WriteBlock(data.data(), data.size());
  EXPECT_EQ(RawFinishRestore(), 1);
  EXPECT_EQ(writes, (std::vector<size_t>{65536, 65536, 65536, 1024, 2048, 2048}));
  std::string got = dev.Contents();
  EXPECT_TRUE(got.substr(0, 200000) == data);
  EXPECT_EQ(got.substr(200000, 704), std::string(704, '\0'));
}

// A device end with more than 8192 bytes of the section still expected
// (the stream brought less than the section's size) fails with 4, although
// the staged remainder alone could be padded.
TEST_F(RawRest, ADeviceEndFarFromTheSectionEndFails) {
  zt::LoopDevice dev(dir.file("disk"), std::string(256 << 10, 'Z'));
  if (!dev.ok()) GTEST_SKIP() << dev.why();
  ASSERT_EQ(Select(dev.path(), 210000), 1);
  zt::ChildResult r = zt::RunInChild([&] {
    cmnSys.write = CountingWrite;
    failAt = 4;
    std::string data = Bytes(200000);
    WriteBlock(data.data(), data.size());
    RawFinishRestore();
    return 0;
  });
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_EQ(r.out.find("150:"), std::string::npos) << r.out;
}

// A record whose name is no section's is passed over: nothing is opened.
TEST_F(RawRest, AnotherNameSelectsNothing) {
  OptAddFileItem(&opt.sections, "sda1");
  opt.sections.count++;
  attr = Attr("sda2", 100);
  curRec = attr.data();
  EXPECT_EQ(RawObjAttr(), 0);
  EXPECT_EQ(opt.selSection, -1);
  EXPECT_EQ(SysFile.fd, -1);
  EXPECT_EQ(opt.sections.entries[0].flag, 1);
  attr = Attr("sda1", 100);
  EXPECT_EQ(RawSelectSection(attr.data()), 1);
  EXPECT_EQ(opt.selSection, 0);
  EXPECT_EQ(SysFile.state, static_cast<uint32_t>(SYS_FILE_OPEN));
}

}  // namespace
