// The full restore's comparison of a restored directory with its listing:
// no -time, -time T, a preview, a mount point, and a listing of another
// directory.
#include "rda/fullrest.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rda/conflicttest.h"
#include "rda/tapedirent.h"

namespace {

// Runs CheckDirEntry on a small directory tree and checks which entries survive, what is printed
// and what is reported. SetUp builds the tree and a listing that names keep1 and keep2, the tests
// vary opt.time, opt.preview, the mount table or the entry, and Left reads back what remains.
// CapturePrint is installed as the print hook and collects texts in the static list returned here,
// which outlives a test and so is emptied in SetUp.
std::vector<std::string>& Printed() {
  static std::vector<std::string> printed;
  return printed;
}

// A null text is kept as an empty one, so the call still shows up as a print.
int64_t CapturePrint(const char* text) {
  Printed().push_back(zt::RenderPacked(text != nullptr ? text : ""));
  return 1;
}

class FullRestore : public ct::Conflict {
 protected:
  void SetUp() override {
    ct::Conflict::SetUp();
    ErhSetHooks(rt::CaptureReport, CapturePrint);
    Printed().clear();
    opt.full = 1;
    opt.conflictMode = RDA_CONFLICT_OVERWRITE;
    path = root + "/d";
    MakeDir(path);
    for (const char* n : {"keep1", "old", "new"}) MakeFile(path + "/" + n);
    MakeDir(path + "/keep2");
    MakeDir(path + "/olddir");
    MakeFile(path + "/olddir/inner");
    Age(path + "/keep1", 1000);
    Age(path + "/old", 1000);
    // Aged only after inner exists, since creating an entry in a directory renews its mtime.
    Age(path + "/olddir", 1000);
    Age(path + "/new", 9000);
    entry = Entry(path, OBJ_DIR, 0755, 11);
    // Two names of five characters, each with its NUL, make the 12 bytes; the literal holds NULs
    // inside, so its length is given.
    TapeDirEntFromNames(&entry, "keep1\0keep2\0", 12);
  }
  void TearDown() override {
    TapeDirEntFree(&TapeDirEnt);
    ct::Conflict::TearDown();
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    // Probed in a fixed order, so the result compares directly with an expected list.
    for (const char* n : {"keep1", "keep2", "old", "new", "olddir"})
      if (Exists(path + "/" + n)) names.push_back(n);
    return names;
  }
  std::string path;
  SysActEntry entry{};
};

TEST_F(FullRestore, WithoutATimeNothingIsRemoved) {
  EXPECT_EQ(CheckDirEntry(&entry), 1);
  EXPECT_EQ(Left(), (std::vector<std::string>{"keep1", "keep2", "old", "new", "olddir"}));
  EXPECT_TRUE(rt::Reports().empty());
  EXPECT_EQ(SysDirNext, 0u);
}

TEST_F(FullRestore, UnlistedEntriesOlderThanTheTimeAreRemoved) {
  // old and olddir (1000) are below the limit and new (9000) is not; keep1 is just as old but
  // listed.
  opt.time = 5000;
  EXPECT_EQ(CheckDirEntry(&entry), 1);
  EXPECT_EQ(Left(), (std::vector<std::string>{"keep1", "keep2", "new"}));
  EXPECT_TRUE(rt::Reports().empty());
  EXPECT_TRUE(Printed().empty());
}

TEST_F(FullRestore, AnEntryAsOldAsTheTimeStays) {
  opt.time = 1000;
  EXPECT_EQ(CheckDirEntry(&entry), 1);
  EXPECT_EQ(Left(), (std::vector<std::string>{"keep1", "keep2", "old", "new", "olddir"}));
}

TEST_F(FullRestore, APreviewOnlyListsWhatWouldGo) {
  opt.time = 5000;
  opt.preview = 1;
  EXPECT_EQ(CheckDirEntry(&entry), 1);
  EXPECT_EQ(Left(), (std::vector<std::string>{"keep1", "keep2", "old", "new", "olddir"}));
  std::vector<std::string> printed = Printed();
  // The order in which a directory is read is not fixed.
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, (std::vector<std::string>{"90:" + path + "/new", "90:" + path + "/old", "90:" + path + "/olddir"}));
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(FullRestore, AMountPointIsNotRemovedAndReported) {
  opt.time = 5000;
  // With olddir as a mount point its removal is refused, which must give one warning while old
  // still goes.
  Table({"/dev/sda1 / ext4 rw 0 0", "/dev/sdb1 " + path + "/olddir ext4 rw 0 0"});
  EXPECT_EQ(CheckDirEntry(&entry), 1);
  EXPECT_EQ(Left(), (std::vector<std::string>{"keep1", "keep2", "new", "olddir"}));
  ASSERT_EQ(rt::ReportsOf(123).size(), 1u);
  EXPECT_EQ(rt::ReportsOf(123)[0].text, "123:" + path + "/olddir");
  EXPECT_EQ(rt::ReportsOf(123)[0].severity, ERH_SEV_WARNING);
}

TEST_F(FullRestore, AListingOfAnotherDirectoryOrAMissingDirectoryCompareNothing) {
  opt.time = 5000;
  SysActEntry other = Entry(path, OBJ_DIR, 0755, 12);
  EXPECT_EQ(CheckDirEntry(&other), 0);
  // This entry carries the listing's 11, so it passes the objID check and fails at opening.
  SysActEntry missing = Entry(root + "/none", OBJ_DIR, 0755, 11);
  EXPECT_EQ(CheckDirEntry(&missing), 0);
  EXPECT_EQ(SysDirNext, 0u);
  EXPECT_EQ(Left(), (std::vector<std::string>{"keep1", "keep2", "old", "new", "olddir"}));
}

}  // namespace
