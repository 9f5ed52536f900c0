// The dump slot of the Linux layer on real files of the test's folder: the
// attribute and ACL records it writes into the buffer manager's blocks (on
// memory of the test), read back with the tests' stream reader.  The ACL and
// attribute functions are the host's, loaded with the distribution seam
// naming a distribution that has them; ACLs are made with the same library's
// acl_from_text and acl_set_file, attributes with setxattr.  Where the test's
// file system refuses them the test is skipped with a message.  Also an
// entry whose directory was swapped for a link to a folder outside after the
// walk opened it: nothing is read from outside.
#include "bda/acldump.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bda/bdadctest.h"
#include "bda/bdatest.h"
#include "bda/linux.h"
#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipc.h"
#include "testsupport.h"

namespace {

using bt::ErrText;
using bt::ReportsOf;

const char kDebianVersion[] = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12)\n";

class Dump : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    ASSERT_EQ(IpcInit(0), 0);
    zt::WriteFile(dir.file("version"), kDebianVersion);
    versionPath = dir.file("version");
    linuxVersionFile = versionPath.c_str();
    BdaSwitchInit();
    if (linuxDLLoadFlag != 1) GTEST_SKIP() << "the host's ACL and attribute libraries cannot be loaded";
    fromText = reinterpret_cast<acl_t (*)(const char*)>(dlsym(libaclHandle, "acl_from_text"));
    ASSERT_NE(fromText, nullptr);
    // The volume: the test's folder, probed as the volume check does.
    volume = dir.file("vol");
    mkdir(volume.c_str(), 0755);
    zt::WriteFile(dir.file("mtab"), "/dev/test " + volume + " ext4 rw 0 0\n");
    tablePath = dir.file("mtab");
    linuxMountTable = tablePath.c_str();
    std::vector<char> v(volume.begin(), volume.end());
    v.push_back('\0');
    ASSERT_EQ(LinuxCheckVol(v.data()), 1);
    EXPECT_EQ(SysVolume.fsType, 85u);
    Segment(8, 65536);
  }
  void TearDown() override {
    seg.reset();
    IpcTerminate();
    bt::Fixture::TearDown();
  }
  void Segment(int bufNum, int bufSize) {
    seg.reset();
    seg = std::make_unique<dt::MemSegment>(bufNum, bufSize);
    ASSERT_TRUE(seg->opened());
  }
  // The object at `path` as the stat slot records it.
  SysObj Stat(const std::string& path) {
    SysObj obj{};
    paths.push_back(path);
    EXPECT_EQ(LinuxStatObj(paths.back().c_str(), &obj), 1);
    return obj;
  }
  // A file of the volume with attributes; skips the test when the file
  // system takes none.
  std::string FileWith(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs) {
    std::string path = volume + "/" + name;
    zt::WriteFile(path, "data");
    for (const auto& [key, value] : attrs) {
      if (setxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
        skipped = "user attributes refused here: " + ErrText(errno);
        return path;
      }
    }
    return path;
  }
  // Sets the ACL `text` of `type` on `path`; false when the file system
  // refuses it.
  bool SetAcl(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = fromText(text);
    if (acl == nullptr) return false;
    int rc = LinuxAclSetFile(path.c_str(), type, acl);
    LinuxAclFree(acl);
    return rc == 0;
  }
  // The external form of the ACL of `type` on `path` as the library gives
  // it, with the bytes it leaves undefined cleared (as a record carries it).
  std::string External(const std::string& path, acl_type_t type) {
    acl_t acl = LinuxAclGetFile(path.c_str(), type);
    if (acl == nullptr) return "";
    ssize_t n = LinuxAclSize(acl);
    std::string bytes(static_cast<size_t>(n), '\0');
    EXPECT_GE(LinuxAclCopyExt(bytes.data(), acl, n), 0);
    LinuxAclFree(acl);
    EXPECT_EQ(LinuxAclClearUndefined(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), 1);
    return bytes;
  }
  zt::StreamFile Stream() { return bdc::SegmentStream(*seg); }

  std::string versionPath, tablePath, volume, skipped;
  std::vector<std::string> paths{};
  acl_t (*fromText)(const char*) = nullptr;
  std::unique_ptr<dt::MemSegment> seg;
};

// The names of `path`'s attributes in the order the system lists them.
std::vector<std::string> ListOrder(const std::string& path) {
  char list[4096];
  ssize_t n = llistxattr(path.c_str(), list, sizeof list);
  std::vector<std::string> names;
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(list + at)) + 1) names.push_back(list + at);
  return names;
}

TEST_F(Dump, EveryAttributeIsOneRecordInListOrderWithExactLengths) {
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  std::string file = FileWith("f", {{"user.alpha", "one"}, {"user.empty", ""}, {"user.big", big}});
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(attrFlag, 1);
  SysObj obj = Stat(file);
  ASSERT_NE(obj.objFlags & FLAG_SYS_ATTR, 0u);
  ASSERT_EQ(LinuxDumpxAttr(&obj), 1);
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  std::vector<zt::StreamRecord> recs = bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR);
  std::vector<std::string> order = ListOrder(file);
  ASSERT_EQ(recs.size(), order.size());
  std::map<std::string, std::string> values = {{"user.alpha", "one"}, {"user.empty", ""}, {"user.big", big}};
  for (size_t i = 0; i < recs.size(); i++) {
    bdc::Attribute a = bdc::AttributeOf(recs[i]);
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(a.name, order[i]);
    EXPECT_EQ(a.value, values[order[i]]);
    EXPECT_EQ(a.fields.inode, obj.objID);
    EXPECT_EQ(a.fields.nameLen, order[i].size() + 1);
    EXPECT_EQ(a.fields.nameOff, 72u);
    EXPECT_EQ(a.fields.valueLen, values[order[i]].size());
    EXPECT_EQ(a.fields.valueOff, 72u + order[i].size() + 1);
    EXPECT_EQ(recs[i].header.length, 72u + order[i].size() + 1 + values[order[i]].size());
    EXPECT_EQ(recs[i].raw[72 + order[i].size()], '\0');
  }
  // The body words are stored little-endian: the name offset 72 reads so.
  const unsigned char* b = bdc::Bytes(recs[0]);
  EXPECT_EQ(b[40], 72);
  EXPECT_EQ(b[41] | b[42] | b[43], 0);
  // Consecutive numbers.
  for (size_t i = 1; i < recs.size(); i++) EXPECT_EQ(recs[i].header.seqNo, recs[i - 1].header.seqNo + 1);
  EXPECT_TRUE(bt::Reports().empty());
}

TEST_F(Dump, AFileWithoutAttributesGivesNoRecord) {
  std::string file = FileWith("plain", {});
  SysObj obj = Stat(file);
  std::vector<std::string> order = ListOrder(file);
  if (!order.empty()) GTEST_SKIP() << "the file system gives every file attributes";
  EXPECT_EQ(LinuxDumpxAttr(&obj), 0);
  EXPECT_TRUE(Stream().records.empty());
}

TEST_F(Dump, ADirectoryGetsItsAccessAndDefaultAclsWhole) {
  std::string d = volume + "/d";
  mkdir(d.c_str(), 0750);
  if (!SetAcl(d, LINUX_ACL_ACCESS, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---") ||
      !SetAcl(d, LINUX_ACL_DEFAULT, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---"))
    GTEST_SKIP() << "ACLs refused here";
  ASSERT_EQ(aclFlag, 1);
  SysObj obj = Stat(d);
  EXPECT_EQ(LinuxDumpAttr(&obj), 1);
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  std::vector<zt::StreamRecord> acls = bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL);
  ASSERT_EQ(acls.size(), 2u);
  bdc::AclPiece access = bdc::AclPieceOf(acls[0]), deflt = bdc::AclPieceOf(acls[1]);
  EXPECT_EQ(access.fields.aclType, LINUX_ACL_ACCESS);
  EXPECT_EQ(deflt.fields.aclType, LINUX_ACL_DEFAULT);
  for (const bdc::AclPiece* a : {&access, &deflt}) {
    EXPECT_EQ(a->fields.inode, obj.objID);
    EXPECT_EQ(a->fields.fsType, 85u);
    EXPECT_EQ(a->fields.aclOff, 64u);
  }
  EXPECT_EQ(acls[0].header.length, 64u + access.fields.aclLen);
  EXPECT_EQ(access.piece, External(d, LINUX_ACL_ACCESS));
  EXPECT_EQ(deflt.piece, External(d, LINUX_ACL_DEFAULT));
  EXPECT_FALSE(access.piece.empty());
  // Attribute records of the ACLs themselves may come first (the system
  // lists them as attributes); the ACL records follow them.
  EXPECT_EQ(s.Types().back(), "sys");
  EXPECT_TRUE(bt::Reports().empty());
}

TEST_F(Dump, AnAclSplitAcrossANearlyFullBlockJoinsBack) {
  std::string f = volume + "/f";
  zt::WriteFile(f, "x");
  if (!SetAcl(f, LINUX_ACL_ACCESS, "u::rw-,u:65534:r--,u:65533:rw-,g::r--,m::rw-,o::---"))
    GTEST_SKIP() << "ACLs refused here";
  std::string ext = External(f, LINUX_ACL_ACCESS);
  ASSERT_GT(ext.size(), 20u);
  // Left in the block before the ACL: the fixed part and 12 bytes, or the
  // fixed part alone (an empty first piece).
  for (int left : {64 + 16, 64}) {
    SCOPED_TRACE(left);
    Segment(4, 4096);
    ASSERT_EQ(dt::Commit(4096 - 64 - left), 1);
    ASSERT_EQ(BdaGetPtd()->blkSize - BdaGetPtd()->blkIndex, left);
    SysObj obj = Stat(f);
    ASSERT_EQ(LinuxDumpAcl(&obj, LINUX_ACL_ACCESS), 1);
    zt::StreamFile s = Stream();
    ASSERT_TRUE(s.ok) << s.error;
    std::vector<zt::StreamRecord> acls = bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL);
    ASSERT_EQ(acls.size(), 2u);
    EXPECT_EQ(acls[0].block, 0);
    EXPECT_EQ(acls[1].block, 1);
    EXPECT_EQ(bdc::AclPieceOf(acls[0]).fields.aclLen, static_cast<uint32_t>(left - 64));
    EXPECT_EQ(acls[1].header.seqNo, acls[0].header.seqNo + 1);
    EXPECT_EQ(bdc::JoinedAcl(s, LINUX_ACL_ACCESS), ext);
  }
}

TEST_F(Dump, LinksGetNoAclAndMountPointsOffBtrfsNothing) {
  std::string target = volume + "/t";
  zt::WriteFile(target, "x");
  std::string link = volume + "/l";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  SysObj obj = Stat(link);
  ASSERT_EQ(obj.type, OBJ_SLINK);
  EXPECT_EQ(LinuxDumpAttr(&obj), 1);
  EXPECT_TRUE(bdc::Records(Stream(), DA_REC_OBJ_SYS, DA_SUB_SYS_ACL).empty());

  Segment(8, 65536);
  std::string d = volume + "/m";
  mkdir(d.c_str(), 0755);
  std::string file = FileWith("m/f", {{"user.x", "1"}});
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  SysObj mount = Stat(d);
  setxattr(d.c_str(), "user.x", "1", 1, 0);
  mount.objFlags |= FLAG_MOUNT_POINT;
  EXPECT_EQ(LinuxDumpAttr(&mount), 0);
  EXPECT_TRUE(Stream().records.empty());
  EXPECT_TRUE(bt::Reports().empty());
}

// A link and a FIFO are read through a descriptor opened for the dump alone
// (O_PATH, checked against the stat): their attribute is recorded and the
// descriptor is closed again, so the process holds the same descriptors
// after the dump as before it.  The kernel refuses user attributes on
// either kind: the attribute is a trusted one, which root may set.
TEST_F(Dump, ALinkOrAFifoWithAnAttributeLeavesNoDescriptorOpen) {
  struct Case {
    const char* kind;
    uint32_t type;
  };
  const Case cases[] = {{"link", OBJ_SLINK}, {"fifo", OBJ_FIFO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Segment(8, 65536);
    std::string path = volume + "/" + c.kind;
    if (c.type == OBJ_SLINK) {
      ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (lsetxattr(path.c_str(), "trusted.zelt", "v1", 2, 0) != 0)
      GTEST_SKIP() << "trusted attributes refused here: " << ErrText(errno);
    ASSERT_EQ(attrFlag, 1);
    SysObj obj = Stat(path);
    ASSERT_EQ(obj.type, c.type);
    std::set<int> before = zt::OpenFds();
    EXPECT_EQ(LinuxDumpAttr(&obj), 1);
    EXPECT_EQ(zt::OpenFds(), before) << "a descriptor of the dump is left open";
    std::map<std::string, std::string> values;
    for (const zt::StreamRecord& r : bdc::Records(Stream(), DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR))
      values[bdc::AttributeOf(r).name] = bdc::AttributeOf(r).value;
    EXPECT_EQ(values["trusted.zelt"], "v1");
    EXPECT_TRUE(bt::Reports().empty()) << bt::Reports()[0].text;
  }
}

// ---- Values that change between the size query and the read -----------------------------

// The attribute calls the dump makes (through the system-call table): the
// host's, with the sizes a test makes them answer.
ssize_t (*realGet)(const char*, const char*, void*, size_t);
ssize_t (*realList)(const char*, char*, size_t);
ssize_t sizeDelta = 0;
ssize_t ShiftedGet(const char* path, const char* name, void* value, size_t size) {
  ssize_t n = realGet(path, name, value, size);
  return size == 0 && n >= 0 ? n + sizeDelta : n;
}
ssize_t ShiftedList(const char* path, char* list, size_t size) {
  ssize_t n = realList(path, list, size);
  return size == 0 && n >= 0 ? n + sizeDelta : n;
}

TEST_F(Dump, AValueThatShrankIsCarriedAtItsReadLength) {
  std::string file = FileWith("f", {{"user.a", "abc"}, {"user.b", "defgh"}});
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  SysObj obj = Stat(file);
  zt::SysTableGuard guard;
  realGet = cmnSys.getxattr;
  realList = cmnSys.listxattr;
  sizeDelta = 6;  // the queries answered more than the reads give
  cmnSys.getxattr = ShiftedGet;
  cmnSys.listxattr = ShiftedList;
  int rc = LinuxDumpxAttr(&obj);
  cmnSys.getxattr = realGet;
  cmnSys.listxattr = realList;
  ASSERT_EQ(rc, 1);
  zt::StreamFile s = Stream();
  std::vector<zt::StreamRecord> recs = bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR);
  ASSERT_EQ(recs.size(), 2u) << "names only from the bytes the list read gave";
  for (const zt::StreamRecord& r : recs) {
    bdc::Attribute a = bdc::AttributeOf(r);
    EXPECT_EQ(a.value, a.name == "user.a" ? "abc" : "defgh");
    EXPECT_EQ(r.header.length, 72u + a.name.size() + 1 + a.value.size());
  }
}

TEST_F(Dump, AValueOrListThatGrewIsReportedAndTheAclsStillFollow) {
  std::string file = FileWith("f", {{"user.a", "abcdef"}});
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  SysObj obj = Stat(file);
  zt::SysTableGuard guard;
  realGet = cmnSys.getxattr;
  realList = cmnSys.listxattr;
  sizeDelta = -2;  // the queries answered less than the reads need
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    bt::Reports().clear();
    Segment(8, 65536);
    if (which == 0) cmnSys.getxattr = ShiftedGet;
    if (which == 1) cmnSys.listxattr = ShiftedList;
    int rc = LinuxDumpAttr(&obj);
    cmnSys.getxattr = realGet;
    cmnSys.listxattr = realList;
    EXPECT_EQ(rc, 0);
    auto reports = ReportsOf(1300);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "1300:" + file + "|" + ErrText(ERANGE));
    EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
    EXPECT_EQ(reports[0].function, "LinuxDumpXAttr");
    zt::StreamFile s = Stream();
    EXPECT_TRUE(bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR).empty());
    if (aclFlag) {
      EXPECT_EQ(bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL).size(), 1u);
    }
  }
}

TEST_F(Dump, AnAttributeLargerThanABlockIsRefusedAndReported) {
  std::string big(3000, 'v');
  std::string file = FileWith("f", {{"user.small", "s"}, {"user.big", big}});
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  Segment(8, 2048);
  SysObj obj = Stat(file);
  EXPECT_EQ(LinuxDumpAttr(&obj), 0);
  auto reports = ReportsOf(1300);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "1300:" + file + "|" + ErrText(EMSGSIZE));
  EXPECT_EQ(ReportsOf(1005).size(), 1u) << "the buffer manager names the size";
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  if (aclFlag) {
    EXPECT_EQ(bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL).size(), 1u) << "the ACL is written";
  }
}

TEST_F(Dump, AnAclThatCannotBeReadIsWarnedExceptOnAMountPoint) {
  std::string file = volume + "/gone";
  zt::WriteFile(file, "x");
  SysObj obj = Stat(file);
  unlink(file.c_str());
  EXPECT_EQ(LinuxDumpAcl(&obj, LINUX_ACL_ACCESS), 0);
  auto reports = ReportsOf(84);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "84:" + file + "|" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[0].function, "LinuxAclGetFile");
  obj.objFlags |= FLAG_MOUNT_POINT;
  EXPECT_EQ(LinuxDumpAcl(&obj, LINUX_ACL_ACCESS), 0);
  EXPECT_EQ(ReportsOf(84).size(), 1u) << "a mount point is only traced";
  EXPECT_TRUE(Stream().records.empty());
}

// An entry of the directory on top of the walk's stack: its attributes and
// ACL are read through a descriptor opened from that directory's, so when
// the directory is swapped for a link to a folder outside holding an entry
// of the same name (attributes and ACL of its own), the entry's own are
// recorded and nothing of the outside one.
TEST_F(Dump, AnEntryOfASwappedDirectoryGivesItsOwnAttributesAndAcl) {
  std::string sub = volume + "/sub", moved = volume + "/moved", outside = dir.file("outside");
  mkdir(sub.c_str(), 0755);
  mkdir(outside.c_str(), 0755);
  std::string inner = FileWith("sub/f", {{"user.v", "inside"}});
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  zt::WriteFile(outside + "/f", "x");
  ASSERT_EQ(setxattr((outside + "/f").c_str(), "user.v", "SECRET", 6, 0), 0);
  if (!SetAcl(inner, LINUX_ACL_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---") ||
      !SetAcl(outside + "/f", LINUX_ACL_ACCESS, "u::rw-,u:65533:rw-,g::---,m::rw-,o::---"))
    GTEST_SKIP() << "ACLs refused here";
  ASSERT_EQ(attrFlag, 1);
  ASSERT_EQ(aclFlag, 1);
  std::string expected = External(inner, LINUX_ACL_ACCESS);
  SysObj d = Stat(sub);
  SysDirEntry* open = bdaSwitch.SysOpenDir(&d);
  ASSERT_NE(open, nullptr);
  SysObj obj = Stat(inner);
  ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), sub.c_str()), 0);
  EXPECT_EQ(LinuxDumpAttr(&obj), 1);
  bdaSwitch.SysCloseDir(open);
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  std::vector<zt::StreamRecord> attrs = bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR);
  std::map<std::string, std::string> values;
  for (const zt::StreamRecord& r : attrs) values[bdc::AttributeOf(r).name] = bdc::AttributeOf(r).value;
  EXPECT_EQ(values["user.v"], "inside");
  std::vector<zt::StreamRecord> acls = bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL);
  ASSERT_EQ(acls.size(), 1u);
  EXPECT_EQ(bdc::AclPieceOf(acls[0]).piece, expected);
  for (const zt::StreamRecord& r : s.records) EXPECT_EQ(r.raw.find("SECRET"), std::string::npos);
  EXPECT_TRUE(bt::Reports().empty()) << bt::Reports()[0].text;
}

// ---- What an ACL record holds ------------------------------------------------------------

// The ACL records of one dump joined: the bytes after each record's header.
std::string AclBytes(const zt::StreamFile& s) {
  std::string bytes;
  for (const zt::StreamRecord& r : bdc::Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL)) bytes += r.raw.substr(32);
  return bytes;
}

// Heap blocks of the sizes the ACL library allocates, filled with `fill` and
// freed, so that what it leaves undefined shows the fill.
void DirtyTheHeap(unsigned char fill) {
  std::vector<void*> blocks;
  for (size_t size = 16; size <= 512; size += 8) {
    for (int i = 0; i < 8; i++) {
      void* p = malloc(size);
      memset(p, fill, size);
      blocks.push_back(p);
    }
  }
  for (void* p : blocks) free(p);
}

// Two dumps of one ACL, each after the heap was filled with another byte:
// the records are equal byte for byte, every byte the ACL library leaves
// undefined (the entries' padding, the unused half of their prefixes) is
// zero, and the library reads the form back as the same ACL.
TEST_F(Dump, TwoDumpsOfOneAclGiveTheSameBytesWithoutResidue) {
  std::string file = volume + "/acl";
  zt::WriteFile(file, "x");
  if (!SetAcl(file, LINUX_ACL_ACCESS, "u::rw-,u:65534:r--,g::r--,g:65534:rw-,m::rw-,o::---"))
    GTEST_SKIP() << "ACLs refused here";
  SysObj obj = Stat(file);
  std::vector<std::string> dumps;
  for (unsigned char fill : {0xA5, 0x5A}) {
    Segment(8, 65536);
    DirtyTheHeap(fill);
    ASSERT_EQ(LinuxDumpAcl(&obj, LINUX_ACL_ACCESS), 1);
    dumps.push_back(AclBytes(Stream()));
  }
  ASSERT_EQ(dumps[0].size(), 32u + 8u + 6u * 40u) << "the fixed part and six entries";
  EXPECT_EQ(dumps[0], dumps[1]);
  std::string ext = dumps[0].substr(32);
  for (size_t at = 8; at < ext.size(); at += 40) {
    for (size_t i : {4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31, 36, 37, 38, 39})
      EXPECT_EQ(ext[at + i], '\0') << "entry at " << at << ", byte " << i;
  }
  acl_t (*copyInt)(const void*) = LinuxAclCopyInt;
  acl_t back = copyInt(ext.data());
  ASSERT_NE(back, nullptr);
  std::string again(static_cast<size_t>(LinuxAclSize(back)), '\0');
  ASSERT_GE(LinuxAclCopyExt(again.data(), back, static_cast<ssize_t>(again.size())), 0);
  LinuxAclFree(back);
  ASSERT_TRUE(LinuxAclClearUndefined(reinterpret_cast<unsigned char*>(again.data()), again.size()));
  EXPECT_EQ(again, ext) << "read back as the same ACL";
}

// The form is cleared only when it is the one this platform's library
// writes: its byte count, whole entries, known tags.
TEST(AclForm, OnlyTheKnownFormIsCleared) {
  auto form = [](size_t entries, uint64_t count, uint32_t tag) {
    std::vector<unsigned char> b(8 + 40 * entries, 0xEE);
    for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = static_cast<unsigned char>(count >> (8 * i));
    for (size_t e = 0; e < entries; e++)
      for (int i = 0; i < 4; i++) b[8 + 40 * e + static_cast<size_t>(i)] = static_cast<unsigned char>(tag >> (8 * i));
    return b;
  };
  std::vector<unsigned char> good = form(2, 88, 0x10);
  ASSERT_EQ(LinuxAclClearUndefined(good.data(), good.size()), 1);
  EXPECT_EQ(good[12], 0);
  EXPECT_EQ(good[8 + 40 + 36], 0);
  EXPECT_EQ(good[8 + 16], 0xEE) << "the qualifier stays";
  std::vector<unsigned char> wrongCount = form(2, 87, 0x10);
  EXPECT_EQ(LinuxAclClearUndefined(wrongCount.data(), wrongCount.size()), 0);
  EXPECT_EQ(wrongCount[12], 0xEE) << "nothing changed";
  std::vector<unsigned char> cut = form(2, 87, 0x10);
  EXPECT_EQ(LinuxAclClearUndefined(cut.data(), cut.size() - 1), 0);
  std::vector<unsigned char> unknownTag = form(1, 48, 0x40);
  EXPECT_EQ(LinuxAclClearUndefined(unknownTag.data(), unknownTag.size()), 0);
  EXPECT_EQ(LinuxAclClearUndefined(good.data(), 4), 0);
}

TEST(XattrNames, OnlyTheBytesGivenAreParsed) {
  struct Case {
    std::string list;
    size_t len;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::string("a\0bc\0", 5), 5, {"a", "bc"}},
      {std::string("a\0bc", 4), 4, {"a", "bc"}},  // the last name ends at the end
      {std::string("\0\0a\0", 4), 4, {"a"}},    // empty names are passed over
      {std::string(), 0, {}},
      {std::string("abc\0", 4), 2, {"ab"}},      // never beyond the length given
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    size_t pos = 0, n = 0;
    for (const char* name = LinuxNextxAttrName(c.list.data(), c.len, &pos, &n); name != nullptr;
         name = LinuxNextxAttrName(c.list.data(), c.len, &pos, &n))
      got.push_back(std::string(name, n));
    EXPECT_EQ(got, c.names) << c.list.size();
    EXPECT_EQ(pos, c.len);
  }
}

}  // namespace
