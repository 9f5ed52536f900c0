// The raw-volume agent's object preparation on real trees: its conflict
// decisions by mode, the parents it makes, and an object prepared or left.
#include "rda/rawprep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmn/text/strmode.h"
#include "rda/linux.h"
#include "rda/posix.h"
#include "rda/rdatest.h"

namespace {

class RawPrep : public rt::Fixture {
 protected:
  void SetUp() override {
    rt::Fixture::SetUp();
    RdaSwitchInit();
    mkdir(dir.file("d").c_str(), 0755);
    zt::WriteFile(dir.file("f"), "x");
  }
  void TearDown() override {
    if (SysFile.fd >= 0) bdaSwitch.SysCloseFile(&SysFile);
    rt::Fixture::TearDown();
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  zt::TempDir dir;
};

struct ConflictCase {
  const char* what;
  int mode;
  int type;
  std::string path;
  int yes;
  uint32_t status, apply;
  const char* report;  // "" none, NULL: the removal's own reports
};

TEST_F(RawPrep, ConflictsAreDecidedByTheMode) {
  const ConflictCase cases[] = {
      {"missing", RDA_CONFLICT_KEEP, OBJ_FILE, dir.file("none"), 1, SYS_ACT_RESTORE, 0, ""},
      {"a directory over a directory", RDA_CONFLICT_MERGE, OBJ_DIR, dir.file("d"), 0, SYS_ACT_KEEP, 0, ""},
      {"overwrite", RDA_CONFLICT_OVERWRITE, OBJ_FILE, dir.file("f"), 1, SYS_ACT_RESTORE, SYS_ACT_APPLY, nullptr},
      {"no overwrite", RDA_CONFLICT_KEEP, OBJ_FILE, dir.file("f"), 0, SYS_ACT_NOT_RESTORED, 0, "R0|116:"},
      {"old merge, a directory over a file", RDA_CONFLICT_OLD_MERGE, OBJ_DIR, dir.file("f"), 0,
       SYS_ACT_NOT_RESTORED, 0, "R0|117:"},
      {"merge", RDA_CONFLICT_MERGE, OBJ_FILE, dir.file("f"), 0, 0, 0, ""},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.what);
    zt::WriteFile(dir.file("f"), "x");
    opt.conflictMode = c.mode;
    rt::Reports().clear();
    uint32_t status = 0, apply = 0;
    EXPECT_EQ(ResolveConflict(c.type, c.path.c_str(), &status, &apply), c.yes);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(apply, c.apply);
    if (c.report == nullptr) {
    } else if (c.report[0] != '\0') {
      ASSERT_EQ(rt::Reports().size(), 1u);
      EXPECT_EQ(rt::Reports()[0].text, std::string(c.report + 3) + c.path);
    } else {
      EXPECT_TRUE(rt::Reports().empty());
    }
    EXPECT_EQ(Exists(dir.file("f")), c.mode != RDA_CONFLICT_OVERWRITE);
  }
}

// The leading directories are made, the last component is not; under
// -preview nothing is.
TEST_F(RawPrep, ParentsAreCreated) {
  opt.preview = 1;
  RawCreateParents(dir.file("p/q/leaf").c_str());
  EXPECT_FALSE(Exists(dir.file("p")));
  opt.preview = 0;
  RawCreateParents(dir.file("p/q/leaf").c_str());
  EXPECT_TRUE(Exists(dir.file("p/q")));
  EXPECT_FALSE(Exists(dir.file("p/q/leaf")));
}

// A new object is made with its parents and marked for its attributes; an
// existing one under merge is left.
TEST_F(RawPrep, AnObjectIsPreparedOrLeft) {
  std::string path = dir.file("n/m/file");
  SysActEntry e{};
  e.obj.type = OBJ_FILE;
  e.obj.mode = 0600;
  e.obj.path = path.c_str();
  e.obj.name = "file";
  EXPECT_EQ(RawPrepareObject(&e), 1);
  EXPECT_EQ(e.status, static_cast<uint32_t>(SYS_ACT_RESTORE));
  EXPECT_EQ(e.applyAtr, static_cast<uint32_t>(SYS_ACT_APPLY));
  if (SysFile.fd >= 0) bdaSwitch.SysCloseFile(&SysFile);
  EXPECT_TRUE(Exists(path));
  opt.conflictMode = RDA_CONFLICT_MERGE;
  SysActEntry again{};
  again.obj = e.obj;
  EXPECT_EQ(RawPrepareObject(&again), 0);
  EXPECT_EQ(again.applyAtr, 0u);
}

}  // namespace
