// The conflict resolution on real objects in a temporary folder: the
// decision table row for row, remote directories, -slink, links this
// restore made, no-overwrite's single report per refused subtree and
// ZR4NOOVERWRITE_TRAVERSEDIROBJ.  The working directory never moves.  A
// killed run's marked leftover is decided in every mode (replaced, no
// report) in a folder the restore made and left marked, beside files that
// differ from it in one respect, and the same file in a folder it finished
// or in one of the same form it did not make (decided as any); a marked
// folder is entered in every mode, below and above the output root, where
// the same folder without the mark goes through the table.
#include "rda/conflict.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rda/conflicttest.h"
#include "rda/fillmark.h"

namespace {

// What is at the path before the decision.
enum Disk { kNothing, kDir, kLinkDirAtRoot, kLinkDirBelow, kFile, kLinkFile, kDiskKinds };
const char* const kDiskNames[] = {"nothing", "directory", "link to a directory at the root",
                                  "link to a directory below the root", "file", "link to a file"};
enum Incoming { kInDir, kInFile };
enum Age { kNewer, kEqual, kOlder };
constexpr int kAny = -1;
// The caller's applyAtr before the decision: a decision that keeps it leaves it.
constexpr uint32_t kCallerApply = 5;

struct Row {
  int disk, incoming, mode, age, merge;  // kAny matches every value
  int result;
  uint32_t status, applyAtr;
  std::vector<int> reports;
  bool removed;
};

// First matching row wins.
const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {kNothing, kAny, kAny, kAny, kAny, 1, 42, 1, {}, false},
      // A directory meets a directory.
      {kDir, kInDir, 1, kAny, kAny, 0, 43, 0, {}, false},
      {kDir, kInDir, 2, kAny, kAny, 0, 43, kCallerApply, {}, false},
      {kDir, kInDir, 3, kAny, kAny, 0, 45, 0, {116}, false},
      {kDir, kInDir, 4, kAny, kAny, 0, 43, kCallerApply, {}, false},
      // A link to a directory at the output root is used as the way to the
      // directory (no-overwrite keeps only what lies above the root); the
      // link gets no attributes of the record, in any mode.
      {kLinkDirAtRoot, kInDir, 1, kAny, kAny, 0, 43, 0, {}, false},
      {kLinkDirAtRoot, kInDir, 2, kAny, kAny, 0, 43, 0, {}, false},
      {kLinkDirAtRoot, kInDir, 4, kAny, kAny, 0, 43, 0, {}, false},
      // Anything else, by mode.
      {kAny, kInDir, 1, kAny, kAny, 0, 48, 0, {117}, false},
      {kAny, kInFile, 1, kAny, kAny, 0, 48, 0, {116}, false},
      {kAny, kAny, 2, kAny, kAny, 1, 42, 1, {69}, true},
      {kAny, kAny, 3, kAny, kAny, 0, 48, 0, {116}, false},
      {kDir, kAny, 4, kNewer, kAny, 0, 48, 0, {122}, false},
      {kDir, kAny, 4, kEqual, 1, 0, 48, 0, {122}, false},
      {kAny, kAny, 4, kNewer, kAny, 1, 42, 1, {}, true},
      {kAny, kAny, 4, kEqual, 1, 1, 42, 1, {}, true},
      {kAny, kAny, 4, kEqual, 0, 0, 48, 0, {}, false},
      {kAny, kAny, 4, kOlder, kAny, 0, 48, 0, {68}, false},
  };
  return rows;
}

bool Matches(int want, int have) { return want == kAny || want == have; }

const Row* Find(int disk, int incoming, int mode, int age, int merge) {
  for (const Row& r : Table())
    if (Matches(r.disk, disk) && Matches(r.incoming, incoming) && Matches(r.mode, mode) && Matches(r.age, age) &&
        Matches(r.merge, merge))
      return &r;
  return nullptr;
}

// Where the folder at base/a comes from.
enum FolderKind {
  kMadeByTheRestore,   // made by a restore that never finished it (its mark)
  kFinishedByIt,       // made by a restore and given its attributes since
  kLookAlike,          // of the same form (its maker's, owner-only), not made by a restore
};
const char* const kFolderNames[] = {"a folder the restore made and never finished", "a folder the restore finished",
                                    "a folder of the same form the restore did not make"};

class Resolve : public ct::Conflict {
 protected:
  // A fresh option record with tree /a (or `tree`) restored into `base`,
  // and `mode`.
  void Fresh(const std::string& base, int mode, int merge, int slink, const char* tree = "/a") {
    static const char* const args[] = {"fsrs", "-name", "test", nullptr};
    OptFree();
    OptInit(3, const_cast<char**>(args));
    Options({"-trees", tree, "-into", base});
    RdaAtFree();
    opt.conflictMode = mode;
    opt.merge = merge;
    opt.slink = slink;
    NoOverNameFree();
    rt::Reports().clear();
  }
  // Makes `disk` in `base` (with the link targets base/target and
  // base/target.f) and returns the path to decide.
  std::string Make(const std::string& base, int disk) {
    mkdir(base.c_str(), 0755);
    MakeDir(base + "/target");
    MakeFile(base + "/target.f", "target");
    if (disk == kLinkDirAtRoot) {
      MakeLink("target", base + "/a");
      return base + "/a";
    }
    MakeDir(base + "/a");
    std::string path = base + "/a/x";
    if (disk == kDir) MakeDir(path);
    if (disk == kLinkDirBelow) MakeLink("../target", path);
    if (disk == kFile) MakeFile(path);
    if (disk == kLinkFile) MakeLink("../target.f", path);
    return path;
  }
  // The folder at `path` as `folder` says: made by the restore (through its
  // switch, in the form it fills a folder in, with its mark) and left so,
  // as a stopped run leaves it, or given its attributes since; or made
  // here in the same form.  The walk then forgets it, as a new run does.
  void Folder(const std::string& path, int folder) {
    if (folder == kLookAlike) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      SysActEntry e = Entry(path, OBJ_DIR, 0700);
      ASSERT_EQ(bdaSwitch.SysCreateObject(&e), 1);
      if (folder == kFinishedByIt) bdaSwitch.SysApplyAttributes(&e, 0);
    }
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0700u) << "the form of a folder being filled";
    ASSERT_EQ(st.st_uid, geteuid());
    Age(path);
    RdaAtFree();
    RdaFillMarkReset();
  }
};

TEST_F(Resolve, TheDecisionTableRowForRow) {
  int n = 0;
  for (int disk = 0; disk < kDiskKinds; disk++)
    for (int incoming : {kInDir, kInFile})
      for (int mode = 1; mode <= 4; mode++)
        for (int age : {kNewer, kEqual, kOlder})
          for (int merge : {0, 1}) {
            std::string base = root + "/r" + std::to_string(n++);
            Fresh(base, mode, merge, 0);
            std::string path = Make(base, disk);
            const Row* row = Find(disk, incoming, mode, age, merge);
            std::string what = std::string(kDiskNames[disk]) + (incoming == kInDir ? ", dir in" : ", file in") +
                               ", mode " + std::to_string(mode) + ", age " + std::to_string(age) + ", merge " +
                               std::to_string(merge);
            ASSERT_NE(row, nullptr) << what;
            int64_t mtime = ct::kDiskTime + (age == kNewer ? 10 : age == kOlder ? -10 : 0);
            uint32_t status = 0, applyAtr = kCallerApply;
            int result = ResolveConflict(incoming == kInDir ? OBJ_DIR : OBJ_FILE, path.c_str(), &status, &applyAtr, 0,
                                         mtime, 0);
            EXPECT_EQ(result, row->result) << what;
            EXPECT_EQ(status, row->status) << what;
            EXPECT_EQ(applyAtr, row->applyAtr) << what;
            EXPECT_EQ(ReportNumbers(), row->reports) << what;
            if (disk != kNothing) {
              EXPECT_EQ(!Exists(path), row->removed) << what;
            }
            // Link targets are never removed through the link.
            EXPECT_TRUE(Exists(base + "/target")) << what;
            EXPECT_EQ(zt::ReadFile(base + "/target.f"), "target") << what;
            ExpectSameDirectory(what);
          }
}

// A file a killed run was making at its name (the restoring user's, one
// link, the sticky bit and owner bits only, in a folder the restore made
// and still marks as one it fills) is replaced in every mode, even where it
// is newer than the object that comes; a file that differs in any of these,
// or lies in a folder without the mark (one the restore finished, or one
// of the same form that it did not make), is a user's: the table decides.
TEST_F(Resolve, AFileAKilledRunLeftUnfinishedIsReplacedInEveryMode) {
  const struct {
    const char* what;
    mode_t mode;
    bool secondLink;
    uid_t owner;  // as root: another user's
    bool unfinished;
  } cases[] = {{"left unfinished", 01600, false, 0, true},
               {"left unfinished, no bits at all", 01000, false, 0, true},
               {"with a group bit", 01640, false, 0, false},
               {"without the sticky bit", 0600, false, 0, false},
               {"with a second link", 01600, true, 0, false},
               {"another user's", 01600, false, 65534, false}};
  int n = 0;
  for (int folder : {kMadeByTheRestore, kFinishedByIt, kLookAlike})
    for (const auto& c : cases)
      for (int mode = 1; mode <= 4; mode++) {
        if (c.owner != 0 && geteuid() != 0) continue;
        const std::string what = std::string(c.what) + " in " + kFolderNames[folder] + ", mode " + std::to_string(mode);
        SCOPED_TRACE(what);
        std::string base = root + "/u" + std::to_string(n++);
        Fresh(base, mode, 0, 0);
        mkdir(base.c_str(), 0755);
        Folder(base + "/a", folder);
        std::string path = Make(base, kFile);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.secondLink) {
          ASSERT_EQ(link(path.c_str(), (base + "/other").c_str()), 0);
        }
        if (c.owner != 0) {
          ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        }
        uint32_t status = 0, applyAtr = kCallerApply;
        // Newer on disk than the file that comes.
        int result = ResolveConflict(OBJ_FILE, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime - 10, 0);
        const bool replaced = c.unfinished && folder == kMadeByTheRestore;
        const Row* row = replaced ? nullptr : Find(kFile, kInFile, mode, kOlder, 0);
        EXPECT_EQ(result, row != nullptr ? row->result : 1);
        EXPECT_EQ(status, row != nullptr ? row->status : 42u);
        EXPECT_EQ(applyAtr, row != nullptr ? row->applyAtr : 1u);
        EXPECT_EQ(ReportNumbers(), row != nullptr ? row->reports : std::vector<int>{});
        EXPECT_EQ(!Exists(path), row != nullptr ? row->removed : true);
      }
}

// A folder the restore made and never finished (a run stopped or killed
// while it filled it) is entered in every mode, no-overwrite and old merge
// too, without a report, and gets its attributes when the restore leaves
// it; above the output root too (a folder on the way to the -into target).
// A folder of the same form that carries no mark (one a restore finished,
// one the restore did not make) is decided by the table.
TEST_F(Resolve, AFolderTheRestoreNeverFinishedIsEnteredInEveryMode) {
  int n = 0;
  for (int folder : {kMadeByTheRestore, kFinishedByIt, kLookAlike})
    for (bool above : {false, true})
      for (int mode = 1; mode <= 4; mode++) {
        const std::string what =
            std::string(kFolderNames[folder]) + (above ? " above the output root" : "") + ", mode " + std::to_string(mode);
        SCOPED_TRACE(what);
        std::string base = root + "/f" + std::to_string(n++);
        // Tree /a into base: base/a is the output root; with /a/b as the
        // tree, base/a lies above it.
        Fresh(base, mode, 0, 0, above ? "/a/b" : "/a");
        mkdir(base.c_str(), 0755);
        const std::string path = base + "/a";
        Folder(path, folder);
        uint32_t status = 0, applyAtr = above ? 0u : kCallerApply;
        EXPECT_EQ(ResolveConflict(OBJ_DIR, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0), 0);
        if (folder == kMadeByTheRestore) {
          EXPECT_EQ(status, 43u);
          EXPECT_EQ(applyAtr, 1u);
          EXPECT_EQ(ReportNumbers(), std::vector<int>{});
        } else if (above) {
          EXPECT_EQ(status, 43u);
          EXPECT_EQ(applyAtr, 0u);
          EXPECT_EQ(ReportNumbers(), std::vector<int>{});
        } else {
          const Row* row = Find(kDir, kInDir, mode, kEqual, 0);
          ASSERT_NE(row, nullptr);
          EXPECT_EQ(status, row->status);
          EXPECT_EQ(applyAtr, row->applyAtr);
          EXPECT_EQ(ReportNumbers(), row->reports);
        }
      }
}

TEST_F(Resolve, ARemoteDirectoryIsNeverRestoredOverAnExistingOne) {
  for (int mode = 1; mode <= 4; mode++) {
    std::string base = root + "/m" + std::to_string(mode);
    Fresh(base, mode, 0, 0);
    std::string path = Make(base, kDir);
    uint32_t status = 0, applyAtr = kCallerApply;
    EXPECT_EQ(ResolveConflict(OBJ_DIR, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime, FLAG_MOUNT_POINT), 0);
    EXPECT_EQ(status, static_cast<uint32_t>(SYS_ACT_NOT_RESTORED)) << mode;
    EXPECT_EQ(applyAtr, 0u) << mode;
    EXPECT_TRUE(rt::Reports().empty()) << mode;
  }
}

TEST_F(Resolve, SlinkKeepsALinkThatWasThereBefore) {
  std::string base = root + "/f";
  Fresh(base, RDA_CONFLICT_OVERWRITE, 0, 1);
  std::string path = Make(base, kLinkFile);
  uint32_t status = 0, applyAtr = 0;
  EXPECT_EQ(ResolveConflict(OBJ_FILE, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0), 1);
  EXPECT_EQ(status, static_cast<uint32_t>(SYS_ACT_KEEP));
  EXPECT_EQ(applyAtr, 1u);
  EXPECT_EQ(ReportNumbers(), std::vector<int>{69});
  EXPECT_EQ(rt::Reports()[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(ModeOf(path) >= 0 && Exists(path), true);

  base = root + "/d";
  Fresh(base, RDA_CONFLICT_OVERWRITE, 0, 1);
  path = Make(base, kLinkDirBelow);
  applyAtr = kCallerApply;
  EXPECT_EQ(ResolveConflict(OBJ_DIR, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0), 0);
  EXPECT_EQ(status, static_cast<uint32_t>(SYS_ACT_KEEP));
  EXPECT_EQ(applyAtr, 0u) << "the link kept as the way gets no attributes";
  EXPECT_TRUE(rt::Reports().empty());
  ExpectSameDirectory("slink");
}

struct MadeCase {
  int disk, incoming, mode, slink;
  int result;
  uint32_t status;
  std::vector<int> reports;
  bool removed;
};

TEST_F(Resolve, ALinkThisRestoreMadeIsNeverFollowed) {
  const MadeCase cases[] = {
      {kLinkFile, kInFile, RDA_CONFLICT_OVERWRITE, 1, 1, 42, {69}, true},
      {kLinkDirBelow, kInDir, RDA_CONFLICT_OVERWRITE, 1, 1, 42, {69}, true},
      {kLinkDirAtRoot, kInDir, RDA_CONFLICT_OVERWRITE, 0, 1, 42, {69}, true},
      {kLinkDirAtRoot, kInDir, RDA_CONFLICT_MERGE, 0, 1, 42, {}, true},
      {kLinkDirAtRoot, kInDir, RDA_CONFLICT_OLD_MERGE, 0, 0, 48, {117}, false},
  };
  int n = 0;
  for (const MadeCase& c : cases) {
    std::string base = root + "/c" + std::to_string(n++);
    Fresh(base, c.mode, 0, c.slink);
    std::string path = Make(base, c.disk);
    RdaMadeLinkAdd(path.c_str());
    uint32_t status = 0, applyAtr = kCallerApply;
    int type = c.incoming == kInDir ? OBJ_DIR : OBJ_FILE;
    EXPECT_EQ(ResolveConflict(type, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime + 10, 0), c.result) << n;
    EXPECT_EQ(status, c.status) << n;
    EXPECT_EQ(ReportNumbers(), c.reports) << n;
    EXPECT_EQ(!Exists(path), c.removed) << n;
    EXPECT_EQ(zt::ReadFile(base + "/target.f"), "target") << n;
    ExpectSameDirectory(std::to_string(n));
  }
}

TEST_F(Resolve, APathThroughALinkThisRestoreMadeIsRefused) {
  std::string base = root + "/p";
  Fresh(base, RDA_CONFLICT_OVERWRITE, 0, 0);
  std::string link = Make(base, kLinkDirBelow);
  MakeFile(base + "/target/y", "precious");
  RdaMadeLinkAdd(link.c_str());
  uint32_t status = 0, applyAtr = kCallerApply;
  std::string path = link + "/y";
  EXPECT_EQ(ResolveConflict(OBJ_FILE, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime + 10, 0), 0);
  EXPECT_EQ(status, static_cast<uint32_t>(SYS_ACT_NOT_RESTORED));
  EXPECT_EQ(applyAtr, 0u);
  ASSERT_EQ(ReportNumbers(), std::vector<int>{-1});
  EXPECT_EQ(rt::Reports()[0].severity, ERH_SEV_MAJOR);
  EXPECT_NE(rt::Reports()[0].text.find(path), std::string::npos);
  EXPECT_EQ(zt::ReadFile(base + "/target/y"), "precious");
  // The same link from before the restore, kept as a directory on the way
  // (-slink), is passed: the level is decided first, as the chain is built.
  RdaMadeLinkFree();
  rt::Reports().clear();
  EXPECT_EQ(ResolveConflict(OBJ_FILE, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime + 10, 0), 0)
      << "not kept: not passed";
  opt.slink = 1;
  rt::Reports().clear();
  EXPECT_EQ(ResolveConflict(OBJ_DIR, link.c_str(), &status, &applyAtr, 0, ct::kDiskTime + 10, 0), 0);
  EXPECT_EQ(status, static_cast<uint32_t>(SYS_ACT_KEEP));
  EXPECT_EQ(ResolveConflict(OBJ_FILE, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime + 10, 0), 1);
  EXPECT_EQ(status, static_cast<uint32_t>(SYS_ACT_RESTORE));
}

TEST_F(Resolve, ThreeFilesUnderOneRefusedDirectoryGiveOneReport) {
  std::string base = root + "/n";
  Fresh(base, RDA_CONFLICT_KEEP, 0, 0);
  Make(base, kDir);
  for (const char* f : {"f1", "f2", "f3"}) MakeFile(base + "/a/x/" + f);
  // Each file's output path is decided level by level, as the chain is
  // built, and stops at the first level refused.
  for (const char* f : {"f1", "f2", "f3"}) {
    for (const std::string& level : {base + "/a", base + "/a/x", base + "/a/x/" + f}) {
      uint32_t status = 0, applyAtr = 0;
      int type = level.size() > (base + "/a/x").size() ? OBJ_FILE : OBJ_DIR;
      if (ResolveConflict(type, level.c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0) == 0 &&
          status != SYS_ACT_KEEP)
        break;
    }
  }
  // The tree's root itself lies at the output root: it is the refused one.
  EXPECT_EQ(ReportNumbers(), std::vector<int>{116});
  EXPECT_EQ(rt::ReportsOf(116)[0].text, "116:" + base + "/a");
  EXPECT_STREQ(NoOverName, (base + "/a").c_str());
  ExpectSameDirectory("no-overwrite");
}

TEST_F(Resolve, ABrotherOfARefusedNameIsReportedItself) {
  std::string base = root + "/b";
  Fresh(base, RDA_CONFLICT_KEEP, 0, 0);
  Make(base, kDir);
  MakeDir(base + "/a/xy");
  uint32_t status = 0, applyAtr = 0;
  ResolveConflict(OBJ_DIR, (base + "/a/x").c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0);
  ResolveConflict(OBJ_DIR, (base + "/a/xy").c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0);
  EXPECT_EQ(ReportNumbers(), (std::vector<int>{116, 116}));
}

TEST_F(Resolve, TraverseDirObjEntersAnExistingDirectoryOfAPlainTree) {
  for (int traverse : {0, 1}) {
    std::string base = root + "/t" + std::to_string(traverse);
    Fresh(base, RDA_CONFLICT_KEEP, 0, 0);
    mkdir(base.c_str(), 0755);
    MakeDir(base + "/src");
    MakeDir(base + "/src/x");
    Options({"-trees", base + "/src"});
    opt.selTree = 1;
    traverseDirObj = traverse;
    uint32_t status = 0, applyAtr = kCallerApply;
    EXPECT_EQ(ResolveConflict(OBJ_DIR, (base + "/src/x").c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0), 0);
    EXPECT_EQ(status, traverse ? 43u : 45u);
    EXPECT_EQ(applyAtr, 0u);
    EXPECT_EQ(ReportNumbers(), traverse ? std::vector<int>{} : std::vector<int>{116});
  }
}

TEST_F(Resolve, OverwriteCountsTheActiveObjectAsReplaced) {
  std::string base = root + "/o";
  Fresh(base, RDA_CONFLICT_OVERWRITE, 0, 0);
  std::string path = Make(base, kFile);
  SysActPush();
  SysActArray[0].obj.size = 4096;
  uint32_t status = 0, applyAtr = 0;
  EXPECT_EQ(ResolveConflict(OBJ_FILE, path.c_str(), &status, &applyAtr, 0, ct::kDiskTime, 0), 1);
  EXPECT_EQ(ProfOverwriteKB(), 4);
}

}  // namespace
