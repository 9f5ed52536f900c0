// Hard-link groups on real files: the links of a restored member, the
// directories on the way, refused names, and the choice of a member's name.
// A stop for want of descriptors while the names are made leaves none of
// them.  A group counts as done once however often it is asked; only a
// level of the member's chain that the restore made or entered is taken as
// decided (not one refused, not entered, failed, a placeholder or a link).
#include "rda/rdahlink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "rda/ckprestore.h"
#include "rda/conflicttest.h"

namespace {

class HardLinks : public ct::Conflict {
 protected:
  void SetUp() override {
    ct::Conflict::SetUp();
    base = root + "/out";
    mkdir(base.c_str(), 0755);
    Options({"-trees", "/a", "-into", base});
    MakeDir(base + "/a");
  }
  // The restored member at `name` (under base) as the active entry.
  SysActEntry Member(const std::string& name, int64_t mtime = ct::kDiskTime + 100) {
    std::string path = base + name;
    size_t slash = path.rfind('/');
    mkdir(path.substr(0, slash).c_str(), 0755);
    zt::WriteFile(path, "data");
    SysActEntry entry = Entry(path, OBJ_FILE, 0644, 7);
    entry.obj.mtime = mtime;
    entry.applyAtr = 1;
    return entry;
  }
  // The member's file open for it, as its creation leaves it: its links
  // are made from that descriptor.
  static void Opened(SysActEntry* entry) {
    SysFile.fd = open(entry->obj.path, O_WRONLY | O_CLOEXEC);
    SysFile.state = SYS_FILE_OPEN;
    SysFile.obj = &entry->obj;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static int64_t MTime(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  std::string base;
};

TEST_F(HardLinks, ThreeSelectedNamesMakeOneInodeWithTwoLinks) {
  for (const char* n : {"/a/d1/f", "/a/d2/g", "/a/d3/h"}) HardLinkAddName(7, n);
  ASSERT_EQ(HardLinkCount, 1);
  SysActEntry entry = Member("/a/d1/f");
  Opened(&entry);
  MakeDir(base + "/a/d2");
  Age(base + "/a/d1");
  CreateHardLinks(&entry);
  EXPECT_EQ(entry.obj.nlink, 2u);
  ino_t inode = Inode(base + "/a/d1/f");
  EXPECT_EQ(Inode(base + "/a/d2/g"), inode);
  EXPECT_EQ(Inode(base + "/a/d3/h"), inode);
  struct stat st;
  ASSERT_EQ(stat((base + "/a/d1/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
  // The directories keep their times around each link.
  EXPECT_EQ(MTime(base + "/a/d1"), ct::kDiskTime);
  EXPECT_EQ(MTime(base + "/a/d2"), ct::kDiskTime);
  // A directory made on the way is no wider than 0755.
  EXPECT_EQ(ModeOf(base + "/a/d3"), 0755);
  EXPECT_EQ(HardLinkFirstPending(), -1);
  EXPECT_EQ(HardLinkNextName(7, 0), nullptr);  // every name taken
  EXPECT_TRUE(rt::Reports().empty());
  EXPECT_EQ(DirActNext, -1);
  ExpectSameDirectory("links");
}

// Out of descriptors while the names are made (the way to the third name
// cannot be made): the restore stops, and neither the names made nor the
// member's own stays, so that the run again makes the group whole.
TEST_F(HardLinks, OutOfDescriptorsWhileTheNamesAreMadeNoneStays) {
  for (const char* n : {"/a/d1/f", "/a/d2/g", "/a/d3/h"}) HardLinkAddName(7, n);
  SysActEntry entry = Member("/a/d1/f");
  MakeDir(base + "/a/d2");
  zt::ChildResult r = zt::RunInChild([&] {
    Opened(&entry);
    zt::SysFaults faults;
    faults.Fail(CmnSysId::mkdirat, EMFILE, 1, 100);
    CreateHardLinks(&entry);
    return 10;  // only when the restore goes on
  });
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("The restore cannot open more files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in the middle of " + base + "/a/d1/f, which is not restored"), std::string::npos) << r.out;
  for (const char* n : {"/a/d1/f", "/a/d2/g", "/a/d3/h"})
    EXPECT_NE(access((base + n).c_str(), F_OK), 0) << n << " stays";
}

// The umask is read once per process: the case runs in a process of its
// own (the binary started again), whatever ran before it.
TEST_F(HardLinks, WayDirectoriesFollowTheUmask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        umask(027);
        HardLinkAddName(7, "/a/d1/f");
        HardLinkAddName(7, "/a/new/g");
        SysActEntry entry = Member("/a/d1/f");
        Opened(&entry);
        CreateHardLinks(&entry);
        int code = entry.obj.nlink != 1u ? 2 : ModeOf(base + "/a/new") != 0750 ? 3 : 0;
        // The process ends here: the folders its fixture made go with it.
        std::error_code ec;
        for (const zt::TempDir* made : {&dir, &nls}) std::filesystem::remove_all(made->path(), ec);
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HardLinks, ANameWhoseDirectoryIsRefusedIsPassedOver) {
  for (const char* n : {"/a/d1/f", "/a/blk/g", "/a/ml/z", "/a/d2/h"}) HardLinkAddName(7, n);
  SysActEntry entry = Member("/a/d1/f", ct::kDiskTime - 100);
  Opened(&entry);
  MakeFile(base + "/a/blk");  // newer than the member: stays, and refuses the directory
  MakeDir(base + "/target");
  MakeLink(base + "/target", base + "/a/ml");
  RdaMadeLinkAdd((base + "/a/ml").c_str());
  CreateHardLinks(&entry);
  EXPECT_EQ(entry.obj.nlink, 1u);
  EXPECT_EQ(Inode(base + "/a/d2/h"), Inode(base + "/a/d1/f"));
  EXPECT_EQ(zt::ReadFile(base + "/a/blk"), "old");
  EXPECT_FALSE(Exists(base + "/target/z"));
  EXPECT_EQ(ReportNumbers(), (std::vector<int>{68, 68}));
}

TEST_F(HardLinks, ChooseNameTakesTheOwnNameOrTheFirstFreeFurtherName) {
  for (const char* n : {"/a/one", "/a/two", "/a/three"}) HardLinkAddName(7, n);
  MakeFile(base + "/a/one");  // in the way, and newer than the member
  ObjAttrInfo info{};
  info.objID = 7;
  info.type = OBJ_FILE;
  info.mtime = ct::kDiskTime - 100;
  info.name = "/a/two";
  OldSelTreeNo = 0;
  char* out = HardLinkChooseName(&info, 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), base + "/a/two");
  out = HardLinkChooseName(&info, 1);  // "/a/one" is refused, "/a/two" is free
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), base + "/a/two");
  out = HardLinkChooseName(&info, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), base + "/a/three");
  EXPECT_EQ(HardLinkChooseName(&info, 1), nullptr);
}

// A group is counted done once, however often its names are asked for or
// its member's links made: the groups still pending stay right, so the
// first pending group is found (a selective restore ends only when none
// is left) and a checkpoint records the groups that are pending.
TEST_F(HardLinks, AGroupIsCountedDoneOnce) {
  HardLinkAddName(7, "/a/d1/f");
  HardLinkAddName(7, "/a/d2/g");
  HardLinkAddName(8, "/a/d1/x");
  HardLinkAddName(8, "/a/d2/y");
  ASSERT_EQ(HardLinkFirstPending(), 0);
  for (int i = 0; i < 3; i++) HardLinkNextName(7, 0);
  EXPECT_EQ(HardLinkFirstPending(), 1) << "group 8 is still pending";
  SysActEntry entry = Member("/a/d1/f");
  Opened(&entry);
  CreateHardLinks(&entry);
  CreateHardLinks(&entry);
  EXPECT_EQ(CkpCtx.hardlinksPending, 1);
  EXPECT_EQ(HardLinkFirstPending(), 1);
  HardLinkNextName(8, 0);
  EXPECT_EQ(HardLinkFirstPending(), -1);
  HardLinkNextName(8, 0);
  EXPECT_EQ(HardLinkFirstPending(), -1);
}

// The levels of the member's own chain stand for their directories only
// when the restore made or entered them (statuses 42 and 43, a directory
// with its own path, no placeholder): a level refused, whose creation
// failed, that no-overwrite did not enter, a placeholder or a link is not
// taken as decided.  Under no-overwrite the existing folder of such a level
// is then refused by the conflict resolution, and no name of the group is
// linked below it.
TEST_F(HardLinks, OnlyALevelTheRestoreMadeOrEnteredIsTakenAsDecided) {
  Only({"-trees", "/a", "-into", base, "-no_overwrite"});
  const struct {
    const char* what;
    uint32_t status;
    int32_t type;
    uint16_t placeholder;
    bool linked;
  } cases[] = {{"made", SYS_ACT_RESTORE, OBJ_DIR, 0, true},
               {"entered", SYS_ACT_KEEP, OBJ_DIR, 0, true},
               {"refused", SYS_ACT_NOT_RESTORED, OBJ_DIR, 0, false},
               {"not entered under no-overwrite", SYS_ACT_NOT_OVERWRITTEN, OBJ_DIR, 0, false},
               {"its creation failed", SYS_ACT_CREATE_FAILED, OBJ_DIR, 0, false},
               {"a placeholder", SYS_ACT_RESTORE, OBJ_DIR, 1, false},
               {"a link", SYS_ACT_KEEP, OBJ_SLINK, 0, false}};
  uint32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = base + "/a/d" + std::to_string(id);
    MakeDir(d);
    HardLinkAddName(id, ("/a/d" + std::to_string(id) + "/f").c_str());
    HardLinkAddName(id, ("/a/d" + std::to_string(id) + "/g").c_str());
    // The member's chain as the object layer built it: every component of
    // its output path, the level of its folder as the case has it.
    const std::string path = d + "/f";
    zt::WriteFile(path, "data");
    SysActFree();
    std::vector<std::string> levels;
    for (size_t i = 1; i <= path.size(); i++)
      if (i == path.size() || path[i] == '/') levels.push_back(path.substr(0, i));
    for (size_t i = 0; i < levels.size(); i++) {
      SysActPush();  // SysActNext becomes i
      SysActEntry& e = SysActArray[SysActNext];
      paths.push_back(levels[i]);
      e.obj.path = paths.back().c_str();
      e.obj.type = i + 1 == levels.size() ? OBJ_FILE : OBJ_DIR;
      e.status = SYS_ACT_KEEP;
      if (levels[i] == d) {
        e.status = c.status;
        e.obj.type = c.type;
        e.placeholder = c.placeholder;
      }
    }
    SysActEntry& member = SysActArray[SysActNext];
    member.obj.objID = id;
    member.obj.uid = geteuid();
    member.obj.gid = getegid();
    member.obj.mtime = ct::kDiskTime + 100;
    member.status = SYS_ACT_RESTORE;
    Opened(&member);
    CreateHardLinks(&member);
    close(SysFile.fd);
    SysFile.fd = -1;
    SysFile.state = SYS_FILE_CLOSED;
    EXPECT_EQ(Exists(d + "/g"), c.linked);
    // The chain's paths are the fixture's: nothing of it is freed.
    for (int i = 0; i <= SysActNext; i++) SysActArray[i].obj.path = nullptr;
    SysActNext = -1;
    id++;
  }
}

TEST_F(HardLinks, GroupsGrowByAHundred) {
  for (uint32_t id = 0; id < 150; id++) HardLinkAddName(id, "/a/x");
  HardLinkAddName(149, "/a/y");
  EXPECT_EQ(HardLinkCount, 150);
  EXPECT_EQ(HardLinkCapacity, 200);
  EXPECT_EQ(HardLinkGroups[149].names.count, 2);
  EXPECT_EQ(HardLinkFind(149), 149);
  EXPECT_EQ(HardLinkFind(150), -1);
  EXPECT_EQ(HardLinkFirstPending(), 0);
}

}  // namespace
