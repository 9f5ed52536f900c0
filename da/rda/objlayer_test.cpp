// The object layer in-process over the POSIX switch: the end of a sparse
// file whose last byte cannot be written, and the order in which directory
// attributes are applied as the chain moves on.
#include "rda/rdaobj.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "rda/decrypt.h"
#include "rda/objattr.h"
#include "rda/posixtest.h"
#include "rda/sysact.h"

namespace {

class ObjLayer : public pt::Switch {
 protected:
  void SetUp() override {
    pt::Switch::SetUp();
    const char* words[] = {"fsrs", "-trees", "/", "-into", "/"};
    OptParseOptionsR(5, const_cast<char**>(words));
    opt.selTree = 0;
    curRec = nullptr;
  }
  void TearDown() override {
    SysActFree();
    pt::Switch::TearDown();
  }
  ObjAttrInfo Info(uint32_t id, uint32_t type, const char* name, int64_t size, uint32_t mtime) {
    ObjAttrInfo info{};
    info.objID = id;
    info.type = type;
    info.mode = type == OBJ_DIR ? 0755 : 0644;
    info.uid = geteuid();
    info.gid = getegid();
    info.mtime = info.atime = mtime;
    info.size = info.allocSize = size;
    info.name = name;
    return info;
  }
  static time_t MtimeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mtime;
  }
};

// Writes 2 bytes and 8 zero bytes of a sparse file, then ends it while the
// write or seek of its last byte fails as `fail` says.
TEST_F(ObjLayer, ASparseFileWhoseLastByteCannotBeWrittenIsReportedAndNotCounted) {
  struct Case {
    const char* what;
    int fail;  // 0 nothing, 1 the write, 2 the seek
    bool counts;
  };
  const Case cases[] = {{"written", 0, true}, {"the write fails", 1, false}, {"the seek fails", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prof = RdaProfRec{};
    rt::Reports().clear();
    opt.sparse = 1;
    std::string path = dir.path() + "/sparse" + std::to_string(c.fail);
    ObjAttrInfo info = Info(20 + c.fail, OBJ_FILE, path.c_str(), 10, 1500000000);
    info.objFlags = FLAG_SPARSE;
    ASSERT_EQ(BuildOutputName(&info, path.c_str()), 1);
    SysActEntry* e = &SysActArray[SysActNext];
    ASSERT_EQ(SysFile.state, static_cast<uint32_t>(SYS_FILE_OPEN));
    ASSERT_EQ(bdaSwitch.SysRestoreData(e, std::string("ab\0\0\0\0\0\0\0\0", 10).data(), 10), 1);
    {
      zt::SysFaults faults;
      if (c.fail == 1) faults.Fail(CmnSysId::write, EIO);
      if (c.fail == 2) faults.Fail(CmnSysId::lseek, EIO);
      FinishActiveRestore();
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.counts ? 10 : 2);
    EXPECT_EQ(prof.objects, c.counts ? 1 : 0);
    EXPECT_EQ(pt::ReportsOf(113).size(), c.counts ? 0u : 1u);
    EXPECT_EQ(SysActNext, -1);
  }
}

// After data of a foreign encoding or compression lengths say nothing, but
// a file whose data could not be written is still no restored object.
TEST_F(ObjLayer, AFailedWriteDoesNotCountAfterForeignData) {
  struct Case {
    const char* what;
    int* first;  // the flag an earlier object's foreign data cleared
    bool fail;
    bool joined;  // the data is still joined when the object ends (a size above it)
    bool counts;
  };
  const Case cases[] = {{"foreign encoding, written", &DeErhFirst, false, false, true},
                        {"foreign encoding, the write fails", &DeErhFirst, true, false, false},
                        {"foreign compression, the write fails", &DcErhFirst, true, false, false},
                        {"foreign compression, the joined write fails at the end", &DcErhFirst, true, true, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prof = RdaProfRec{};
    rt::Reports().clear();
    opt.sparse = 0;
    *c.first = 0;
    std::string path = dir.path() + "/plain" + std::to_string(n);
    ObjAttrInfo info = Info(30 + n++, OBJ_FILE, path.c_str(), c.joined ? 100000 : 4, 1500000000);
    ASSERT_EQ(BuildOutputName(&info, path.c_str()), 1);
    SysActEntry* e = &SysActArray[SysActNext];
    {
      zt::SysFaults faults;
      if (c.fail) faults.Fail(CmnSysId::write, EIO);
      bdaSwitch.SysRestoreData(e, "data", 4);
      // The end of the object writes what is joined before it judges it.
      if (c.joined) FinishActiveRestore();
    }
    if (!c.joined) FinishActiveRestore();
    DeErhFirst = DcErhFirst = 1;
    EXPECT_EQ(prof.objects, c.counts ? 1 : 0);
    EXPECT_EQ(pt::ReportsOf(120).size(), c.fail ? 1u : 0u);
  }
}

// /a/b/f then /a/c/g: leaving /a/b applies its attributes (its time comes
// back after f was made in it); /a waits until the end.
TEST_F(ObjLayer, LeavingALevelAppliesItsAttributesDeepestFirst) {
  std::string a = dir.path() + "/a";
  std::vector<std::pair<std::string, ObjAttrInfo>> objects;
  ObjAttrInfo da = Info(1, OBJ_DIR, "a", 0, 1400000000);
  ASSERT_EQ(BuildOutputName(&da, a.c_str()), 1);
  FinishActiveRestore();
  ObjAttrInfo db = Info(2, OBJ_DIR, "b", 0, 1410000000);
  ASSERT_EQ(BuildOutputName(&db, (a + "/b").c_str()), 1);
  FinishActiveRestore();
  ObjAttrInfo f = Info(3, OBJ_FILE, "f", 0, 1420000000);
  ASSERT_EQ(BuildOutputName(&f, (a + "/b/f").c_str()), 1);
  FinishActiveRestore();
  EXPECT_NE(MtimeOf(a + "/b"), 1410000000);  // f changed it; not applied yet
  ObjAttrInfo g = Info(4, OBJ_FILE, "g", 0, 1430000000);
  ASSERT_EQ(BuildOutputName(&g, (a + "/c/g").c_str()), 1);
  FinishActiveRestore();
  EXPECT_EQ(MtimeOf(a + "/b"), 1410000000);
  EXPECT_NE(MtimeOf(a), 1400000000);
  // /a/c was made on the way with g's time and 0755 at most.
  EXPECT_EQ(ModeOf(a + "/c") & 022, 0);
  RdaApplyPendingAttributes(0);
  EXPECT_EQ(MtimeOf(a), 1400000000);
  EXPECT_EQ(MtimeOf(a + "/c"), 1430000000);
}

// A level whose creation failed, or that was refused (or whose record was
// cut), is another object's: on leaving it gets none of its recorded
// attributes, whatever its apply flag says (a resumed restore gives the
// levels above the recorded object theirs, the times alone or all of
// them).  A level the restore made gets them.
TEST_F(ObjLayer, ALevelThatFailedOrWasRefusedGetsNothingOnLeaving) {
  struct Case {
    const char* what;
    uint32_t status, applyAtr;
    bool applied;
  };
  const Case cases[] = {
      {"made", SYS_ACT_RESTORE, SYS_ACT_APPLY, true},
      {"its creation failed", SYS_ACT_CREATE_FAILED, SYS_ACT_APPLY, false},
      {"its creation failed, times only", SYS_ACT_CREATE_FAILED, SYS_ACT_APPLY_TIMES, false},
      {"refused", SYS_ACT_NOT_RESTORED, SYS_ACT_APPLY, false},
      {"refused, times only", SYS_ACT_NOT_RESTORED, SYS_ACT_APPLY_TIMES, false},
      {"its record cut", SYS_ACT_DATA_FAILED, SYS_ACT_APPLY, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = dir.path() + "/a" + std::to_string(n++);
    ObjAttrInfo da = Info(1, OBJ_DIR, "a", 0, 1400000000);
    da.mode = 0751;
    ASSERT_EQ(BuildOutputName(&da, a.c_str()), 1);
    FinishActiveRestore();
    // What stands at its name now: a folder of its own mode and time.
    ASSERT_EQ(chmod(a.c_str(), 0705), 0);
    struct timespec own[2] = {{1300000000, 0}, {1300000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), own, 0), 0);
    ASSERT_GE(OldSysActNext, 0);
    SysActEntry* level = &SysActArray[OldSysActNext];
    ASSERT_EQ(std::string(level->obj.path), a);
    level->status = c.status;
    level->applyAtr = c.applyAtr;
    RdaApplyPendingAttributes(0);
    EXPECT_EQ(MtimeOf(a), c.applied ? 1400000000 : 1300000000);
    EXPECT_EQ(ModeOf(a), c.applied ? 0751 : 0705);
    SysActFree();
  }
}

TEST_F(ObjLayer, FillingAnEntry) {
  ObjAttrInfo info = Info(9, OBJ_FILE, "f", 12, 1500000000);
  info.objFlags = FLAG_SPARSE;
  info.mode = 04750;
  struct Case {
    const char* what;
    uint32_t subType, uid;
    int isLeaf;
    uint32_t wantUid, wantMode, wantFlags;
    int wantType;
  };
  const uint32_t none = 4294967294u;
  const Case cases[] = {
      {"the object itself", 10, 1234, 1, 1234, 04750, FLAG_SPARSE, OBJ_FILE},
      {"a directory on the way", 10, 1234, 0, 1234, 0755, 0, OBJ_DIR},
      {"subtype 15 without an owner: the restoring user", 15, none, 1, static_cast<uint32_t>(geteuid()), 04750,
       FLAG_SPARSE, OBJ_FILE},
      {"subtype 15 with an owner", 15, 1234, 1, 1234, 04750, FLAG_SPARSE, OBJ_FILE},
      {"another subtype without an owner", 10, none, 1, none, 04750, FLAG_SPARSE, OBJ_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SysActEntry e{};
    info.subType = c.subType;
    info.uid = c.uid;
    FillActiveRestore(&e, &info, c.isLeaf);
    EXPECT_EQ(e.obj.uid, c.wantUid);
    EXPECT_EQ(e.obj.mode, c.wantMode);
    EXPECT_EQ(e.obj.objFlags, c.wantFlags);
    EXPECT_EQ(e.obj.type, c.wantType);
    EXPECT_EQ(e.obj.mtime, 1500000000);
    EXPECT_EQ(e.obj.size, 12);
  }
}

}  // namespace
