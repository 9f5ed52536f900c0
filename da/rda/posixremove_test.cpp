// Removing an object before another is restored in its place: trees with
// hostile names, links to the outside and mount points inside, previews,
// mount points, the replace warning, and busy files moved aside.
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "rda/ckprestore.h"
#include "rda/posixtest.h"
#include "rda/rdaat.h"

namespace {

using pt::ReportsOf;

// A tmpfs mounted at a directory while the object lives (when the test may
// mount); unmounted also when the test fails.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& at) : at_(at) {
    mounted_ = mount("none", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

class Remove : public pt::Switch {
 protected:
  void SetUp() override {
    pt::Switch::SetUp();
    opt.full = 1;  // no replace warning unless a test asks for it
    fnptr_ckp = nullptr;
  }
  void TearDown() override {
    RdaAtEnable(0);
    fnptr_ckp = nullptr;
    pt::Switch::TearDown();
  }
  void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
  // A tree below `root`: files, a nested directory, an empty one, a FIFO, a
  // read-only directory, a link to `outside`.
  void MakeTree(const std::string& root, const std::string& outside) {
    MakeDir(root);
    zt::WriteFile(root + "/a file", "1");
    MakeDir(root + "/sub");
    zt::WriteFile(root + "/sub/deeper;x", "2");
    MakeDir(root + "/sub/empty");
    ASSERT_EQ(mkfifo((root + "/sub/fifo").c_str(), 0600), 0);
    MakeDir(root + "/ro");
    zt::WriteFile(root + "/ro/kept?", "3");
    ASSERT_EQ(chmod((root + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
  }
};

TEST_F(Remove, AHostileNameLinksOutsideAndAMountInsideAreLeftAlone) {
  std::string outside = dir.file("outside");
  MakeDir(outside);
  zt::WriteFile(outside + "/precious", "keep");
  std::string root = dir.file("d a;b $(touch x) `touch y` 'q\" \nz");
  MakeTree(root, outside);
  MakeDir(root + "/mnt");
  TmpfsMount mnt(root + "/mnt");
  if (mnt.mounted()) zt::WriteFile(root + "/mnt/on tmpfs", "4");

  EXPECT_EQ(PosixFullDeleteTree(root.c_str()), mnt.mounted() ? 0 : 1);
  EXPECT_EQ(zt::ReadFile(outside + "/precious"), "keep");
  EXPECT_FALSE(Exists(dir.file("x")));
  EXPECT_FALSE(Exists(dir.file("y")));
  EXPECT_FALSE(Exists("x"));
  EXPECT_FALSE(Exists("y"));
  EXPECT_FALSE(Exists(root + "/a file"));
  EXPECT_FALSE(Exists(root + "/sub"));
  EXPECT_FALSE(Exists(root + "/ro"));
  EXPECT_FALSE(Exists(root + "/link"));
  if (mnt.mounted()) {
    // The mount point kept the directory; the mount's contents are untouched.
    EXPECT_EQ(zt::ReadFile(root + "/mnt/on tmpfs"), "4");
    EXPECT_TRUE(Exists(root));
  } else {
    EXPECT_FALSE(Exists(root));
  }
}

TEST_F(Remove, APlainTreeGoesAndAPreviewKeepsIt) {
  std::string outside = dir.file("outside");
  MakeDir(outside);
  std::string root = dir.file("tree");
  MakeTree(root, outside);
  for (int which : {1, 2}) {
    opt.preview = which == 1;
    opt.verify = which == 2;
    EXPECT_EQ(PosixFullDeleteTree(root.c_str()), 1);
    EXPECT_TRUE(Exists(root + "/sub/deeper;x"));
  }
  opt.preview = opt.verify = 0;
  EXPECT_EQ(PosixFullDeleteTree((root + "/").c_str()), 1);
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(outside));
  // Nothing there: nothing to remove.
  EXPECT_EQ(PosixFullDeleteTree(root.c_str()), 1);
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Remove, ALinkIsRemovedNotWhatItPointsAt) {
  std::string target = dir.file("target");
  MakeDir(target);
  zt::WriteFile(target + "/f", "keep");
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(PosixFullDeleteTree(dir.file("link").c_str()), 1);
  EXPECT_FALSE(Exists(dir.file("link")));
  EXPECT_EQ(zt::ReadFile(target + "/f"), "keep");
  zt::WriteFile(dir.file("file"), "");
  EXPECT_EQ(PosixFullDeleteTree(dir.file("file").c_str()), 1);
  EXPECT_FALSE(Exists(dir.file("file")));
}

TEST_F(Remove, AMountPointIsNeverRemoved) {
  std::string at = dir.file("mnt");
  MakeDir(at);
  TmpfsMount mnt(at);
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  zt::WriteFile(at + "/f", "keep");
  EXPECT_EQ(PosixFullDeleteTree(at.c_str()), 0);
  EXPECT_EQ(zt::ReadFile(at + "/f"), "keep");

  // The mount-point slot, when a layer fills it, refuses first.
  std::string plain = dir.file("plain");
  MakeDir(plain);
  bdaSwitch.SysCheckMPoint = [](const char*) { return 1; };
  EXPECT_EQ(PosixFullDeleteTree(plain.c_str()), 0);
  EXPECT_TRUE(Exists(plain));
  bdaSwitch.SysCheckMPoint = nullptr;
  EXPECT_EQ(PosixFullDeleteTree("/"), 0);
  EXPECT_EQ(PosixFullDeleteTree("///"), 0);
}

TEST_F(Remove, TheReplaceWarning) {
  struct Case {
    int full;
    int conflictMode;
    int (*hook)(void);
    size_t warnings;
  };
  const Case cases[] = {
      {1, RDA_CONFLICT_OVERWRITE, nullptr, 0},
      {0, RDA_CONFLICT_MERGE, nullptr, 0},
      {0, RDA_CONFLICT_OVERWRITE, nullptr, 1},
      {0, RDA_CONFLICT_OVERWRITE, [] { return 0; }, 1},
      {0, RDA_CONFLICT_OVERWRITE, [] { return 1; }, 0},
  };
  for (const Case& c : cases) {
    rt::Reports().clear();
    opt.full = c.full;
    opt.conflictMode = c.conflictMode;
    fnptr_ckp = c.hook;
    zt::WriteFile(dir.file("f"), "");
    EXPECT_EQ(PosixFullDeleteTree(dir.file("f").c_str()), 1);
    auto reports = ReportsOf(69);
    ASSERT_EQ(reports.size(), c.warnings) << c.full << " " << c.conflictMode;
    if (c.warnings) {
      EXPECT_EQ(reports[0].text, "69:" + dir.file("f"));
      EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
      EXPECT_EQ(reports[0].function, "PosixFullDeleteTree");
    }
  }
}

TEST_F(Remove, ABusyFileIsMovedAsideWithMoveBusy) {
  std::string a = dir.file("a");
  MakeDir(a);
  zt::WriteFile(a + "/b", "busy");
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::unlinkat, EBUSY);
    EXPECT_EQ(PosixFullDeleteTree((a + "/b").c_str()), 0);
  }
  EXPECT_EQ(zt::ReadFile(a + "/b"), "busy");
  opt.moveBusy = 1;
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::unlinkat, EBUSY);
    EXPECT_EQ(PosixFullDeleteTree((a + "/b").c_str()), 1);
  }
  EXPECT_FALSE(Exists(a + "/b"));
  EXPECT_EQ(zt::ReadFile(a + "/#b"), "busy");
  // A move that fails says so.
  zt::WriteFile(a + "/c", "busy");
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::unlinkat, EBUSY);
    faults.Fail(CmnSysId::renameat, EXDEV);
    EXPECT_EQ(PosixFullDeleteTree((a + "/c").c_str()), 0);
  }
  EXPECT_EQ(zt::ReadFile(a + "/c"), "busy");
}

TEST_F(Remove, AStepThatFailsLeavesTheResultToTheFinalLook) {
  std::string root = dir.file("tree");
  MakeDir(root);
  zt::WriteFile(root + "/stays", "");
  zt::WriteFile(root + "/goes", "");
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::unlinkat, EACCES).Path("stays");
    EXPECT_EQ(PosixFullDeleteTree(root.c_str()), 0);
  }
  EXPECT_TRUE(Exists(root + "/stays"));
  EXPECT_FALSE(Exists(root + "/goes"));
  EXPECT_EQ(PosixFullDeleteTree(root.c_str()), 1);
  EXPECT_FALSE(Exists(root));
}

// Below a target (the restore reaches objects through the directories it
// walked, rdaat.h) a directory removed is forgotten with its walk: one of
// the same name made again is walked anew, so what comes into it lands in
// it, and it gets its own attributes.
TEST_F(Remove, ADirectoryMadeAgainAfterItsRemovalIsWalkedAnew) {
  std::string target = dir.file("target");
  MakeDir(target);
  const std::vector<const char*> argv{"fsrs", "-trees", "/t", "-into", target.c_str()};
  OptParseOptionsR(static_cast<int>(argv.size()), argv.data());
  opt.selTree = 0;
  RdaAtEnable(1);
  const std::string d = target + "/d";
  auto make = [&](SysActEntry* e) {
    int made = PosixCreateObject(e);
    if (SysFile.fd >= 0) PosixCloseFile(&SysFile);
    return made;
  };
  SysActEntry first = Entry(d, OBJ_DIR, 0750), a = Entry(d + "/a", OBJ_FILE);
  ASSERT_EQ(make(&first), 1);
  ASSERT_EQ(make(&a), 1);
  EXPECT_EQ(PosixFullDeleteTree(d.c_str()), 1);
  EXPECT_FALSE(Exists(d));
  SysActEntry again = Entry(d, OBJ_DIR, 0750), b = Entry(d + "/b", OBJ_FILE);
  again.obj.mtime = again.obj.atime = 1500000000;
  EXPECT_EQ(make(&again), 1);
  EXPECT_EQ(make(&b), 1);
  EXPECT_TRUE(Exists(d + "/b"));
  EXPECT_EQ(PosixApplyAttributes(&again, 0), 1);
  struct stat st {};
  ASSERT_EQ(lstat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 1500000000);
}

// A level of the tree moved or swapped while it is removed (by a user who
// owns the tree, at the exact call) leads the removal nowhere else: the way
// up from a level moved out of the tree is its "..", which is not the level
// above any more, so the removal stops there, and a directory swapped in
// at a name between its look and its opening is not entered, below the top
// or at the top itself.  What stands outside the tree stays; the object
// stays and is reported.
TEST_F(Remove, ALevelMovedOrSwappedDuringItsRemovalLeadsNowhereElse) {
  static std::string top, outside;
  static bool done;
  struct Case {
    const char* what;
    void (*hook)();  // points the call the user acts at to her change
    const char* kept;  // what stays outside the tree, where the user moved it
  } cases[] = {
      {"b moved out of the tree before its last file goes",
       [] {
         cmnSys.unlinkat = [](int fd, const char* name, int flags) {
           if (!done && std::string(name) == "f") {
             done = true;
             EXPECT_EQ(rename((top + "/a/b").c_str(), (outside + "/b").c_str()), 0);
           }
           return CmnSysDefaults().unlinkat(fd, name, flags);
         };
       },
       "/b"},
      {"another folder swapped in for b between its look and its opening",
       [] {
         cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
           if (!done && std::string(name) == "b") {
             done = true;
             EXPECT_EQ(rename((top + "/a/b").c_str(), (top + "/a.b").c_str()), 0);
             EXPECT_EQ(rename((outside + "/keep").c_str(), (top + "/a/b").c_str()), 0);
           }
           return CmnSysDefaults().openat(fd, name, flags, mode);
         };
       },
       ""},
      {"another folder swapped in for the top between its look and its opening",
       [] {
         cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
           if (!done && top.substr(top.rfind('/') + 1) == name) {
             done = true;
             EXPECT_EQ(rename(top.c_str(), (top + ".old").c_str()), 0);
             EXPECT_EQ(rename((outside + "/keep").c_str(), top.c_str()), 0);
           }
           return CmnSysDefaults().openat(fd, name, flags, mode);
         };
       },
       ""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    top = dir.file("tree" + std::to_string(n));
    outside = dir.file("outside" + std::to_string(n++));
    MakeDir(outside);
    MakeDir(outside + "/keep");
    zt::WriteFile(outside + "/keep/precious", "x");
    MakeDir(top);
    MakeDir(top + "/a");
    MakeDir(top + "/a/b");
    zt::WriteFile(top + "/a/b/f", "f");
    rt::Reports().clear();
    done = false;
    {
      zt::SysTableGuard guard;
      c.hook();
      EXPECT_EQ(PosixFullDeleteTree(top.c_str()), 0);
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(Exists(top));
    if (c.kept[0] != '\0') {
      EXPECT_TRUE(Exists(outside + c.kept)) << "removed outside the tree";
      bool reported = false;
      for (const rt::Report& r : rt::Reports())
        reported = reported || r.text.find("Not removed: " + top + " holds directories more than") != std::string::npos;
      EXPECT_TRUE(reported);
    } else {
      std::string swappedIn = Exists(top + "/a/b") ? top + "/a/b" : top;
      EXPECT_EQ(zt::ReadFile(swappedIn + "/precious"), "x") << "the folder swapped in was emptied";
    }
  }
}

// A tree far deeper than any a restore makes (as a user may leave where the
// stream puts an object) costs neither the stack nor the descriptors: up to
// its bound of 4096 levels below the object it goes whole; deeper, the
// removal stops, the object stays and is reported.  The removal runs in a
// child, on a thread with a stack of 1 MiB, so that a stack growing with
// the depth shows as a crash, and with at most 256 descriptors, so that
// descriptors held per level show as a removal that fails.
TEST_F(Remove, ADeepTreeGoesWithinTheBoundAndIsReportedBeyondIt) {
  struct Case {
    const char* what;
    int levels;  // directories below the object
    int result;
  } cases[] = {{"4096 levels", 4096, 1}, {"10000 levels", 10000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string top = dir.file(std::string("deep") + std::to_string(c.levels));
    MakeDir(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < c.levels && fd >= 0; i++) {
      int next = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    zt::WriteFile("/proc/self/fd/" + std::to_string(fd) + "/bottom", "x");
    close(fd);
    zt::ChildResult r = zt::RunInChild([&] {
      // Its stack may not grow with the depth: a thread of 1 MiB holds
      // 10000 levels only at less than 105 bytes a level.  Nor may its
      // descriptors: 256 hold no tree of 4096 levels open.
      static const char* path;
      static int removed;
      path = top.c_str();
      const struct rlimit few = {256, 256};
      if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 98;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 1 << 20);
      pthread_t thread;
      if (pthread_create(&thread, &attr, [](void*) -> void* {
            removed = PosixFullDeleteTree(path);
            return nullptr;
          }, nullptr) != 0)
        return 99;
      pthread_join(thread, nullptr);
      for (const rt::Report& report : rt::Reports()) printf("%s\n", report.text.c_str());
      // Apart from a crash's exit code (the sanitizer's 1).
      return 10 + removed;
    });
    EXPECT_EQ(r.signal, 0) << "the removal crashed";
    EXPECT_EQ(r.exitCode, 10 + c.result) << "the removal crashed or stopped short\n" << r.out << r.err.substr(0, 2000);
    EXPECT_EQ(Exists(top), c.result == 0);
    if (c.result == 0) {
      EXPECT_NE(r.out.find("Not removed: " + top + " holds directories more than 4096 levels deep"), std::string::npos)
          << r.out;
      // The test's own removal: down to the bottom, then up level by level.
      struct stat topStat {}, at {};
      ASSERT_EQ(stat(top.c_str(), &topStat), 0);
      int here = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int next; (next = openat(here, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; here = next) close(here);
      unlinkat(here, "bottom", 0);
      while (fstat(here, &at) == 0 && at.st_ino != topStat.st_ino) {
        int up = openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(here);
        here = up;
        if (here < 0 || unlinkat(here, "d", AT_REMOVEDIR) != 0) break;
      }
      if (here >= 0) close(here);
      EXPECT_EQ(rmdir(top.c_str()), 0);
    }
  }
}

}  // namespace
