// The extended-attribute and ACL records of the Linux restore layer, read
// through the restore buffer manager from blocks of the stream crafter in
// memory of the test (exactly one buffer, so a read outside it is the
// sanitizer's to see): attributes kept for the attribute step and set there
// create-only (those of the ACL's names only where no ACL records came, or
// under -no_protect), ACL pieces joined per type and applied, records of another file-system type or kind passed over
// with their warnings, the stream ending inside the records, and records
// whose fields point outside themselves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmn/msg/msgid.h"
#include "dacmn/bdatest.h"
#include "dacmn/dacmn.h"
#include "dacmn/rdaint.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcprototest.h"
#include "rda/linuxtest.h"
#include "streamcraft.h"
#include "zr4df/dabyte.h"
#include "zr4df/darec.h"

namespace {

using pt::ReportsOf;

const uint32_t kExt4 = 85, kXfs = 54;
const uint32_t kBlock = 16384;

// A stream of the crafter with ACL and attribute records, whose bodies the
// crafter leaves zero and which are filled in here (little-endian, as a
// backup writes them).
class Craft {
 public:
  Craft() : s(kBlock) { s.Start(2); }
  // An attribute record; `nameLen` and `valueLen` (when not ~0u) replace the
  // true lengths in the fields.
  size_t Xattr(const std::string& name, const std::string& value, uint32_t nameLen = ~0u, uint32_t valueLen = ~0u) {
    uint32_t nl = static_cast<uint32_t>(name.size()) + 1;
    uint32_t length = DA_SYSXATTR_FIXED + nl + static_cast<uint32_t>(value.size());
    std::vector<unsigned char> rec(length, 0);
    DaSysXattrRecord x{5, nameLen != ~0u ? nameLen : nl, DA_SYSXATTR_FIXED,
                       valueLen != ~0u ? valueLen : static_cast<uint32_t>(value.size()), DA_SYSXATTR_FIXED + nl};
    DaSysXattrRecPut(rec.data(), &x);
    memcpy(rec.data() + DA_SYSXATTR_FIXED, name.c_str(), nl);
    memcpy(rec.data() + DA_SYSXATTR_FIXED + nl, value.data(), value.size());
    return Add(DA_SUB_SYS_XATTR, rec);
  }
  // One ACL piece.
  size_t Acl(uint32_t fsType, uint32_t aclType, const std::string& piece, uint32_t subType = DA_SUB_SYS_ACL) {
    uint32_t length = DA_SYSACL_FIXED + static_cast<uint32_t>(piece.size());
    std::vector<unsigned char> rec(length, 0);
    DaSysAclRecord a{5, fsType, aclType, static_cast<uint32_t>(piece.size()), DA_SYSACL_FIXED};
    DaSysAclRecPut(rec.data(), &a);
    memcpy(rec.data() + DA_SYSACL_FIXED, piece.data(), piece.size());
    return Add(subType, rec);
  }
  // An ACL in pieces of at most `cut` bytes.
  void AclPieces(uint32_t fsType, uint32_t aclType, const std::string& acl, size_t cut) {
    for (size_t at = 0; at < acl.size(); at += cut) Acl(fsType, aclType, acl.substr(at, cut));
  }
  std::vector<unsigned char> Block() {
    s.Hook([this](std::vector<std::vector<unsigned char>>& blocks) {
      for (const Body& b : bodies_) {
        unsigned char* rec = blocks[s.BlockOf(b.index)].data() + s.OffsetOf(b.index);
        memcpy(rec + DA_REC_HDR_SIZE, b.bytes.data(), b.bytes.size());
      }
    });
    std::vector<std::vector<unsigned char>> blocks = s.Blocks();
    EXPECT_EQ(blocks.size(), 1u);
    return blocks.at(0);
  }
  sc::Stream s;

 private:
  struct Body {
    size_t index;
    std::vector<unsigned char> bytes;
  };
  size_t Add(uint32_t subType, const std::vector<unsigned char>& rec) {
    size_t index = s.Raw(DA_REC_OBJ_SYS, subType, static_cast<uint32_t>(rec.size()));
    bodies_.push_back({index, std::vector<unsigned char>(rec.begin() + DA_REC_HDR_SIZE, rec.end())});
    return index;
  }
  std::vector<Body> bodies_;
};

uint32_t TypeOf(const char* rec) {
  DaRecHeader h{};
  DaRecHeaderGet(reinterpret_cast<const unsigned char*>(rec), &h);
  return h.type;
}

class Records : public lt::Layer {
 protected:
  void SetUp() override {
    lt::Layer::SetUp();
    ASSERT_EQ(IpcInit(0), 0);
    DacmnPtd* d = DacmnGetPtd();
    d->smIpcHandle = -1;
    d->maIpcHandle = -1;
  }
  void TearDown() override {
    TearDownStream();
    IpcTerminate();
    lt::Layer::TearDown();
  }
  // Ends the stream of Stream (the media side, the buffer, the connection).
  void TearDownStream() {
    if (feeder_.joinable()) {
      shutdown(maPeer_, SHUT_RDWR);
      feeder_.join();
    }
    RbmState* r = RbmGetPtd();
    RbmFreeBuffers(r);
    *r = RbmState{};
    if (maHandle_ > 0) IpcCloseConnection(maHandle_);
    maHandle_ = -1;
    DacmnGetPtd()->maIpcHandle = -1;
    if (maPeer_ >= 0) close(maPeer_);
    maPeer_ = -1;
    curRec = nullptr;
  }
  // The buffer manager reading `block` from one buffer of exactly its size;
  // the media side stops once the buffer comes back.  The current record is
  // the first one of type 2 (or whatever RbmRead gave when none came).
  void Stream(const std::vector<unsigned char>& block) {
    mem_ = block;
    maHandle_ = dt::PairHandle(&maPeer_);
    ASSERT_GT(maHandle_, 0);
    DacmnPtd* d = DacmnGetPtd();
    d->maIpcHandle = maHandle_;
    d->agentId = 1;
    d->netIO = 0;
    RbmState* r = RbmGetPtd();
    *r = RbmState{};
    r->shmBase = mem_.data();
    r->shmSize = static_cast<int32_t>(mem_.size());
    r->bufNum = 1;
    r->bufSize = static_cast<int32_t>(mem_.size());
    r->bufOffset = 0;
    r->blkIndex = -1;
    RbmMakeQueue(r);
    ASSERT_TRUE(ipt::WriteFrame(maPeer_, ipt::MsgBody(MSG_DATA, {"0"})));
    int peer = maPeer_;
    feeder_ = std::thread([peer] {
      std::string body;
      while (ipt::ReadFrame(peer, &body, 5000)) {
        std::vector<std::string> f = ipt::Fields(body);
        if (!f.empty() && f[0] == std::to_string(MSG_DATA)) {
          ipt::WriteFrame(peer, ipt::MsgBody(MSG_STOP, {}));
          return;
        }
      }
    });
    ASSERT_NE(RbmGetBlock(), 0);
    for (curRec = RbmRead(); curRec != nullptr && TypeOf(curRec) != DA_REC_OBJ_SYS; curRec = RbmRead()) {
    }
  }
  // A file or directory entry with FLAG_SYS_ATTR on a volume of `fsType`
  // whose flags are on.
  SysActEntry Target(const std::string& path, int type, uint32_t fsType = kExt4) {
    SysActEntry e = Entry(path, type, 0750);
    e.obj.objFlags = FLAG_SYS_ATTR;
    SysVolume.fsType = fsType;
    xattrOnVolume = aclOnVolume = 1;
    return e;
  }
  std::vector<unsigned char> mem_;
  int maHandle_ = -1, maPeer_ = -1;
  std::thread feeder_;
};

// The records of a folder being filled change nothing of it: its
// attributes and ACLs wait for its attribute step, none comes with the
// postponed step at its end record (it stays open to its owner alone), and
// the attribute records of the ACL's names (a backup writes them beside the
// ACL records) are not set as attributes: the ACL comes from its records.
TEST_F(Records, AttributesAndAclsOfADirectoryAreRestored) {
  Loaded();
  lt::AclTools tools;
  std::string access = tools.External("u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
  std::string deflt = tools.External("u::rwx,g::r-x,g:65534:rwx,m::rwx,o::---");
  ASSERT_FALSE(access.empty());
  std::string d = dir.file("d"), ref = dir.file("ref"), open = dir.file("open");
  mkdir(d.c_str(), 0700);
  mkdir(ref.c_str(), 0700);
  mkdir(open.c_str(), 0700);
  if (setxattr(d.c_str(), "user.kept", "old", 3, 0) != 0) GTEST_SKIP() << "no user attributes here";
  acl_t a = LinuxAclCopyInt(access.data()), b = LinuxAclCopyInt(deflt.data());
  int refA = LinuxAclSetFile(ref.c_str(), LINUX_ACL_ACCESS, a), refB = LinuxAclSetFile(ref.c_str(), LINUX_ACL_DEFAULT, b);
  LinuxAclFree(a);
  LinuxAclFree(b);
  if (refA != 0 || refB != 0) GTEST_SKIP() << "no ACLs here";
  // What the attribute records of the ACL's names hold here: another ACL
  // (in the form the system keeps), which would open the folder to all.
  acl_t o = tools.fromText("u::rwx,u:65534:rwx,g::rwx,m::rwx,o::rwx");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(LinuxAclSetFile(open.c_str(), LINUX_ACL_ACCESS, o), 0);
  ASSERT_EQ(LinuxAclSetFile(open.c_str(), LINUX_ACL_DEFAULT, o), 0);
  LinuxAclFree(o);
  const std::string otherAccess = lt::Xattr(open, "system.posix_acl_access");
  const std::string otherDefault = lt::Xattr(open, "system.posix_acl_default");
  Craft c;
  c.s.ObjAttr(5, OBJ_DIR, "d", FLAG_SYS_ATTR);
  c.Xattr("user.kept", "new");
  c.Xattr("user.new", std::string("v\0w", 3));
  c.Xattr("user.empty", "");
  c.Xattr("system.posix_acl_access", otherAccess);
  c.Xattr("system.posix_acl_default", otherDefault);
  c.AclPieces(kExt4, DA_ACL_ACCESS, access, 20);
  c.AclPieces(kExt4, DA_ACL_DEFAULT, deflt, 64);
  c.Acl(kExt4, DA_ACL_DEFAULT, "");  // an empty piece adds nothing
  c.s.ObjEnd(5);
  c.s.End();
  Stream(c.Block());
  ASSERT_NE(curRec, nullptr);
  SysActEntry e = Target(d, OBJ_DIR);
  EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 1);
  ASSERT_NE(curRec, nullptr);
  EXPECT_EQ(TypeOf(curRec), (uint32_t)DA_REC_OBJ_END) << "the next record stays current";
  ASSERT_NE(e.aclAccess, nullptr);
  ASSERT_NE(e.aclDefault, nullptr);
  EXPECT_EQ(std::string(e.aclAccess->data, e.aclAccess->length), access);
  EXPECT_EQ(std::string(e.aclDefault->data, e.aclDefault->length), deflt);
  EXPECT_EQ(e.aclAccess->objID, 5u);
  // While it is filled (the records read, its end record's postponed step)
  // nothing of them is on it.
  for (int postponed : {0, 1}) {
    if (postponed) {
      EXPECT_EQ(LinuxApplyAttributes(&e, 1), 1);
    }
    SCOPED_TRACE(postponed ? "after the postponed step" : "after the records");
    EXPECT_EQ(lt::Xattr(d, "user.new"), "-");
    EXPECT_EQ(lt::Xattr(d, "system.posix_acl_access"), "-");
    EXPECT_EQ(lt::Xattr(d, "system.posix_acl_default"), "-");
    struct stat st {};
    ASSERT_EQ(lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "open to others while it is filled";
  }
  EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  EXPECT_EQ(lt::Xattr(d, "user.kept"), "old") << "an existing attribute is kept";
  EXPECT_EQ(lt::Xattr(d, "user.new"), std::string("v\0w", 3));
  EXPECT_EQ(lt::Xattr(d, "user.empty"), "");
  EXPECT_EQ(lt::Xattr(d, "system.posix_acl_access"), lt::Xattr(ref, "system.posix_acl_access"));
  EXPECT_EQ(lt::Xattr(d, "system.posix_acl_default"), lt::Xattr(ref, "system.posix_acl_default"));
  EXPECT_TRUE(rt::Reports().empty());
  LinuxFreeAcls(&e);
  LinuxFreeXattrs(&e);
}

// A stream whose ACL came only as the attribute records of its names (no
// ACL records) keeps it: they are set at the object's attribute step, with
// its mode; as they are under -no_protect, where the ACL records are not
// applied, and where the ACL records are of another file-system type.  A
// file being written gets none before.
TEST_F(Records, AnAclThatCameOnlyAsAttributesIsSetAtTheAttributeStep) {
  Loaded();
  lt::AclTools tools;
  std::string access = tools.External("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  ASSERT_FALSE(access.empty());
  std::string ref = dir.file("ref");
  zt::WriteFile(ref, "r");
  acl_t a = LinuxAclCopyInt(access.data());
  int refA = LinuxAclSetFile(ref.c_str(), LINUX_ACL_ACCESS, a);
  LinuxAclFree(a);
  if (refA != 0) GTEST_SKIP() << "no ACLs here";
  for (bool noProtection : {false, true}) {
    for (uint32_t aclRecords : {0u, kExt4, kXfs}) {
      if (aclRecords == kExt4 && !noProtection) continue;  // the directory case above
      SCOPED_TRACE(std::string(noProtection ? "-no_protect" : "") +
                   (aclRecords == kExt4 ? " with ACL records" : aclRecords == kXfs ? " with xfs's ACL records" : ""));
      opt.noProtection = noProtection ? 1 : 0;
      std::string f = dir.file(std::string("f") + (noProtection ? "n" : "") + std::to_string(aclRecords));
      zt::WriteFile(f, "x");
      chmod(f.c_str(), 0600);
      Craft c;
      c.Xattr("system.posix_acl_access", lt::Xattr(ref, "system.posix_acl_access"));
      if (aclRecords != 0) c.Acl(aclRecords, DA_ACL_ACCESS, access);
      c.s.ObjEnd(5);
      Stream(c.Block());
      SysActEntry e = Target(f, OBJ_FILE);
      e.obj.mode = 0640;
      e.obj.uid = geteuid();
      e.obj.gid = getegid();
      EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 1);
      EXPECT_EQ(lt::Xattr(f, "system.posix_acl_access"), "-") << "set before the attribute step";
      EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
      EXPECT_EQ(lt::Xattr(f, "system.posix_acl_access"), lt::Xattr(ref, "system.posix_acl_access"));
      LinuxFreeAcls(&e);
      LinuxFreeXattrs(&e);
      TearDownStream();
    }
  }
  opt.noProtection = 0;
}

// Where an object's ACL is not set (the volume takes none), its mode gives
// the owning group the rights of its ACL entry within the mask, not the
// mask the recorded mode's group bits hold: from the ACL records that the
// record loop passes over, from the attribute record of the access ACL
// (noted where the volume keeps no attributes); an ACL without a mask
// leaves the mode as it is.  The volume is named once (84/97).  Where the
// attribute that holds the ACL is set after all (this folder's file system
// takes it), it gives the recorded mode back.
TEST_F(Records, WhereNoAclIsSetTheGroupGetsItsEntryWithinTheMask) {
  Loaded();
  lt::AclTools tools;
  const std::string masked = tools.External("u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
  const std::string plain = tools.External("u::rw-,g::r--,o::---");
  ASSERT_FALSE(masked.empty());
  std::string ref = dir.file("ref");
  zt::WriteFile(ref, "r");
  acl_t a = LinuxAclCopyInt(masked.data());
  int refA = LinuxAclSetFile(ref.c_str(), LINUX_ACL_ACCESS, a);
  LinuxAclFree(a);
  if (refA != 0) GTEST_SKIP() << "no ACLs here";
  const std::string attribute = lt::Xattr(ref, "system.posix_acl_access");
  const struct {
    const char* what;
    bool records, attributes;  // which records the stream has
    int32_t xattrs;            // the volume keeps attributes
    std::string acl;
    mode_t mode;  // the object's mode after its attribute step
    bool set;     // with the ACL
  } cases[] = {
      {"ACL records", true, false, 1, masked, 0640, false},
      {"its attribute record, set after all", false, true, 1, masked, 0660, true},
      {"its attribute record, on a volume without attributes", false, true, 0, masked, 0640, false},
      {"both", true, true, 0, masked, 0640, false},
      {"an ACL without a mask", true, false, 0, plain, 0660, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = dir.file("g" + std::to_string(n++));
    zt::WriteFile(f, "x");
    chmod(f.c_str(), 0600);
    Craft k;
    if (c.attributes) k.Xattr("system.posix_acl_access", attribute);
    if (c.records) k.AclPieces(kExt4, DA_ACL_ACCESS, c.acl, 24);
    k.s.ObjEnd(5);
    Stream(k.Block());
    SysActEntry e = Target(f, OBJ_FILE);
    xattrOnVolume = c.xattrs;
    aclOnVolume = 0;
    e.obj.mode = 0660;
    e.obj.uid = geteuid();
    e.obj.gid = getegid();
    // The record loop hands each record it passes over to the slot.
    while (curRec != nullptr && TypeOf(curRec) == DA_REC_OBJ_SYS) {
      char* before = curRec;
      ASSERT_EQ(LinuxAttrAclRec(curRec, &e), 1);
      if (curRec == before) curRec = RbmRead();
    }
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
    struct stat st {};
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(lt::Xattr(f, "system.posix_acl_access"), c.set ? attribute : "-");
    LinuxFreeAcls(&e);
    LinuxFreeXattrs(&e);
    TearDownStream();
  }
  auto reports = ReportsOf(97);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "97:ext4");
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
}

// The owning group's rights that a recorded access ACL gives: its entry
// within the mask, from the library's external form or the attribute's;
// nothing from a form that does not hold its own length or has an entry of
// no known tag, nor from an ACL without a mask.
TEST_F(Records, TheGroupsRightsComeFromEitherFormOfTheAcl) {
  Loaded();
  lt::AclTools tools;
  const std::string masked = tools.External("u::rwx,u:65534:rwx,g::r-x,m::rw-,o::---");
  ASSERT_FALSE(masked.empty());
  SysActEntry e{};
  EXPECT_EQ(LinuxAclGroupRights(&e), -1) << "no ACL";
  e.aclAccess = lt::Buffer(masked);
  EXPECT_EQ(LinuxAclGroupRights(&e), 4);
  LinuxFreeAcls(&e);
  std::string cut = masked.substr(0, masked.size() - 1);
  e.aclAccess = lt::Buffer(cut);
  EXPECT_EQ(LinuxAclGroupRights(&e), -1) << "shorter than it says";
  LinuxFreeAcls(&e);
  std::string odd = masked;
  odd[8] = 0x40;  // the first entry's tag
  e.aclAccess = lt::Buffer(odd);
  EXPECT_EQ(LinuxAclGroupRights(&e), -1) << "a tag no ACL has";
  LinuxFreeAcls(&e);
  e.aclAccess = lt::Buffer(tools.External("u::rw-,g::rw-,o::r--"));
  EXPECT_EQ(LinuxAclGroupRights(&e), -1) << "no mask";
  LinuxFreeAcls(&e);
  // The attribute's form: version 2, then tag, permissions and id.
  auto entry = [](uint16_t tag, uint16_t perm) {
    const char bytes[8] = {static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(perm), 0,
                           '\xff', '\xff', '\xff', '\xff'};
    return std::string(bytes, 8);
  };
  e.xattrs = new LinuxXattrs;
  e.xattrs->accessAcl = std::string("\2\0\0\0", 4) + entry(1, 6) + entry(4, 6) + entry(0x10, 2) + entry(0x20, 0);
  EXPECT_EQ(LinuxAclGroupRights(&e), 2);
  e.xattrs->items.emplace_back("system.posix_acl_access", e.xattrs->accessAcl);
  e.xattrs->accessAcl[0] = 1;
  EXPECT_EQ(LinuxAclGroupRights(&e), -1) << "another version";
  e.xattrs->accessAcl.clear();
  EXPECT_EQ(LinuxAclGroupRights(&e), 2) << "the attribute kept to be set";
  LinuxFreeXattrs(&e);
}

TEST_F(Records, APreviewSetsNoAttribute) {
  Loaded();
  std::string f = dir.file("f");
  zt::WriteFile(f, "x");
  if (setxattr(f.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  Craft c;
  c.Xattr("user.a", "1");
  c.Xattr("user.b", "2");
  c.s.ObjEnd(5);
  Stream(c.Block());
  opt.preview = 1;
  SysActEntry e = Target(f, OBJ_FILE);
  EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 1);
  EXPECT_EQ(TypeOf(curRec), (uint32_t)DA_REC_OBJ_END);
  EXPECT_EQ(lt::Xattr(f, "user.a"), "-");
  EXPECT_EQ(lt::Xattr(f, "user.b"), "-");
}

TEST_F(Records, WithoutTheLibrariesTheRecordsAreLeftToTheRecordLoop) {
  // This machine's kind: nothing loaded, so the volume takes neither.
  std::string f = dir.file("f");
  zt::WriteFile(f, "x");
  Table({"/dev/sda1 " + dir.path() + " ext4 rw 0 0"});
  ASSERT_EQ(LinuxCheckForNFS(dir.path().c_str()), 1);
  ASSERT_EQ(xattrOnVolume, 0);
  ASSERT_EQ(aclOnVolume, 0);
  Craft c;
  c.Xattr("user.a", "1");
  c.Acl(kExt4, DA_ACL_ACCESS, "0123456789");
  c.s.ObjEnd(5);
  Stream(c.Block());
  char* first = curRec;
  SysActEntry e = Entry(f, OBJ_FILE);
  e.obj.objFlags = FLAG_SYS_ATTR;
  EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 1);
  EXPECT_EQ(curRec, first) << "nothing consumed";
  EXPECT_EQ(lt::Xattr(f, "user.a"), "-");
  EXPECT_EQ(e.aclAccess, nullptr);
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Records, AclsOfAnotherFileSystemTypeAreWarnedOnceUnlessAskedForEach) {
  Loaded();
  for (int each : {0, 1}) {
    aclMsg = each;
    aclMsgShown = 0;
    rt::Reports().clear();
    for (int object = 0; object < 2; object++) {
      Craft c;
      c.Acl(kExt4, DA_ACL_ACCESS, "0123456789");
      c.Acl(kExt4, DA_ACL_DEFAULT, "0123456789");
      c.s.ObjEnd(5);
      Stream(c.Block());
      SysActEntry e = Target(dir.file("f"), OBJ_FILE, kXfs);
      EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 1);
      EXPECT_EQ(TypeOf(curRec), (uint32_t)DA_REC_OBJ_END) << "the records are passed over";
      EXPECT_EQ(e.obj.objFlags & FLAG_SYS_ATTR, 0u);
      // Joined all the same, for the owning group's rights, but not taken
      // as the ACL's records: its attributes bring it.
      EXPECT_NE(e.aclAccess, nullptr);
      EXPECT_TRUE(e.xattrs == nullptr || !e.xattrs->aclRecords);
      LinuxFreeAcls(&e);
      LinuxFreeXattrs(&e);
      TearDownStream();
    }
    auto reports = ReportsOf(96);
    ASSERT_EQ(reports.size(), each ? 2u : 1u);
    EXPECT_EQ(reports[0].text, "96:ext4|xfs");
    EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
    EXPECT_EQ(reports[0].function, "ApplyAttributes");
  }
}

TEST_F(Records, RecordsOfAnotherKindAreWarnedAndPassedOver) {
  Loaded();
  Craft c;
  c.Acl(kExt4, DA_ACL_ACCESS, "0123456789", 20);  // another platform's subtype
  c.Acl(kExt4, DA_ACL_ACCESS, "0123456789");
  c.s.ObjEnd(5);
  Stream(c.Block());
  SysActEntry e = Target(dir.file("f"), OBJ_FILE);
  EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 1);
  EXPECT_EQ(TypeOf(curRec), (uint32_t)DA_REC_OBJ_END);
  EXPECT_EQ(e.aclAccess, nullptr) << "everything after it is passed over";
  EXPECT_EQ(e.obj.objFlags & FLAG_SYS_ATTR, 0u);
  LinuxFreeXattrs(&e);
  auto reports = ReportsOf(95);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].function, "LinuxAclRec");
}

TEST_F(Records, AnUnknownAclTypeEndsTheRecords) {
  Loaded();
  Craft c;
  c.Acl(kExt4, 0x2000, "0123456789");
  c.s.ObjEnd(5);
  Stream(c.Block());
  SysActEntry e = Target(dir.file("f"), OBJ_FILE);
  EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 0);
  LinuxFreeAcls(&e);
  LinuxFreeXattrs(&e);
}

TEST_F(Records, TheStreamEndingInsideTheRecordsIsCritical) {
  Loaded();
  for (bool acl : {false, true}) {
    rt::Reports().clear();
    Craft c;
    c.s.ObjAttr(5, OBJ_FILE, "f", FLAG_SYS_ATTR);
    if (acl)
      c.Acl(kExt4, DA_ACL_ACCESS, "0123456789");
    else
      c.Xattr("user.a", "1");
    Stream(c.Block());
    SysActEntry e = Target(dir.file("f"), OBJ_FILE);
    zt::WriteFile(dir.file("f"), "x");
    EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 0);
    EXPECT_EQ(curRec, nullptr);
    auto reports = ReportsOf(111);
    ASSERT_EQ(reports.size(), 1u) << acl;
    EXPECT_EQ(reports[0].severity, ERH_SEV_CRITICAL);
    EXPECT_EQ(reports[0].function, "ReadData");
    LinuxFreeAcls(&e);
    LinuxFreeXattrs(&e);
    TearDownStream();
  }
}

TEST_F(Records, RecordsPointingOutsideThemselvesAreRefusedByTheStreamChecks) {
  Loaded();
  std::string f = dir.file("f");
  zt::WriteFile(f, "x");
  if (setxattr(f.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  struct Case {
    const char* what;
    uint32_t nameLen, valueLen;
  } cases[] = {
      {"a name without its NUL", 6, ~0u},         // "user.b" counted without the NUL
      {"a value past the record", ~0u, 1000},
      {"a name past the record", 4000, ~0u},
  };
  for (const Case& k : cases) {
    rt::Reports().clear();
    Craft c;
    c.Xattr("user.a", "1");
    size_t last = c.Xattr("user.b", "2", k.nameLen, k.valueLen);
    c.s.ObjEnd(5);
    (void)last;
    Stream(c.Block());
    SysActEntry e = Target(f, OBJ_FILE);
    EXPECT_EQ(LinuxAttrAclRec(curRec, &e), 0) << k.what;
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1) << k.what;
    LinuxFreeXattrs(&e);
    EXPECT_EQ(lt::Xattr(f, "user.a"), "1") << k.what;
    EXPECT_EQ(lt::Xattr(f, "user.b"), "-") << k.what;
    EXPECT_EQ(ReportsOf(111).size(), 1u) << k.what;
    removexattr(f.c_str(), "user.a");
    TearDownStream();
  }
}

TEST_F(Records, FieldsAreCheckedAgainstTheRecordAlsoWhenHandedOverDirectly) {
  Loaded();
  std::string f = dir.file("f");
  zt::WriteFile(f, "x");
  if (setxattr(f.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  SysActEntry e = Target(f, OBJ_FILE);
  // Records in heap buffers of their exact size whose fields point past
  // them: the sanitizer sees any read outside.
  auto record = [](uint32_t subType, uint32_t length) {
    auto* rec = new std::vector<char>(length, 0);
    DaRecHeader h{};
    DaRecHeaderInit(&h, DA_REC_OBJ_SYS, subType, 3, length);
    DaRecHeaderPut(reinterpret_cast<unsigned char*>(rec->data()), &h);
    return rec;
  };
  // An ACL piece running one byte past its record: refused before anything
  // is joined or the next record read.
  std::vector<char>* acl = record(DA_SUB_SYS_ACL, DA_SYSACL_FIXED + 4);
  DaSysAclRecord a{5, kExt4, DA_ACL_ACCESS, 5, DA_SYSACL_FIXED};
  DaSysAclRecPut(reinterpret_cast<unsigned char*>(acl->data()), &a);
  EXPECT_EQ(LinuxAclRec(acl->data(), &e), 0);
  EXPECT_EQ(e.aclAccess, nullptr);
  delete acl;
  // Attribute records whose name runs past the record, or lacks its NUL, or
  // whose value runs past it: not set; the next record comes from the
  // stream as usual.
  struct Case {
    uint32_t nameLen, valueLen;
    bool nul;
  } cases[] = {{9, 1, true}, {7, 1, false}, {7, 2, true}};
  for (const Case& k : cases) {
    Craft c;
    c.Xattr("user.z", "1");
    c.s.ObjEnd(5);
    Stream(c.Block());
    ASSERT_NE(curRec, nullptr);
    std::vector<char>* x = record(DA_SUB_SYS_XATTR, DA_SYSXATTR_FIXED + 7 + 1);
    DaSysXattrRecord r{5, k.nameLen, DA_SYSXATTR_FIXED, k.valueLen, DA_SYSXATTR_FIXED + 7};
    DaSysXattrRecPut(reinterpret_cast<unsigned char*>(x->data()), &r);
    memcpy(x->data() + DA_SYSXATTR_FIXED, k.nul ? "user.b\0" "v" : "user.bbv", 8);
    EXPECT_EQ(LinuxAttrAclRec(x->data(), &e), 1);
    EXPECT_EQ(TypeOf(curRec), (uint32_t)DA_REC_OBJ_END);
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
    LinuxFreeXattrs(&e);
    EXPECT_EQ(lt::Xattr(f, "user.b"), "-");
    EXPECT_EQ(lt::Xattr(f, "user.bbv"), "-");
    delete x;
    TearDownStream();
  }
}

}  // namespace
