// Directory wrappers: creation, recursive deletion, symbolic links and the search of matching names.
#include "cmn/os/zr4dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

// A directory `name` in `dir` holding the file "keep".
std::string DirWithKeep(const zt::TempDir& dir, const char* name) {
  std::string path = dir.file(name);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function has to
  // return the path.
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  zt::WriteFile(path + "/keep", "k");
  return path;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. The delete tests
// depend on this: they ask whether the entry itself is still there, not what it points to.
bool Exists(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

TEST(Zr4DirTest, CreateDirectory) {
  zt::TempDir dir;
  std::string d = dir.file("d");
  // With this umask a plain mkdir of 0750 would give 0750 & ~0077 = 0700, so the 0750 expected
  // below proves that the mode is not cut. The old mask is put back before the checks, so later
  // files are created as usual.
  mode_t old = umask(0077);
  EXPECT_EQ(ZR4_CreateDirectory(d.c_str(), 0750), 0);
  umask(old);
  struct stat sb;
  ASSERT_EQ(stat(d.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);              // exactly, whatever the umask
  // The mode argument 0 stands for 0755, but the directory is already there, so this call only has
  // to report success.
  EXPECT_EQ(ZR4_CreateDirectory(d.c_str(), 0), 0);  // exists: success
  EXPECT_EQ(ZR4_CreateDirectory(dir.file("e").c_str(), 0), 0);
  ASSERT_EQ(stat(dir.file("e").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);

  zt::WriteFile(dir.file("f"), "x");
  auto r = zt::ChildChecks([&] {
    // The name is taken by a regular file. The wrapper has to tell this from an existing directory
    // and turn it into ENOTDIR, where a bare mkdir would say EEXIST.
    EXPECT_EQ(ZR4_CreateDirectory(dir.file("f").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The parent "no" does not exist and is not created on the way: one call makes one level.
    EXPECT_EQ(ZR4_CreateDirectory(dir.file("no/such").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ZR4_ChangeDirectory(dir.file("missing").c_str()), -1);
  });
  EXPECT_EQ(r.exitCode, 0);
  // None of the three failures above may leave an unexpected trace; callers are meant to learn of
  // them from the result and errno alone.
  EXPECT_EQ(zt::Unexpected(r), "");

  r = zt::ChildChecks([&] {
    EXPECT_EQ(ZR4_ChangeDirectory(d.c_str()), 0);
    char cwd[1024];
    // getcwd gives the path with symbolic links resolved, so the expected side goes through
    // canonical; otherwise a temporary directory reached through a link would fail the comparison.
    EXPECT_EQ(std::string(getcwd(cwd, sizeof cwd)), std::filesystem::canonical(d).string());
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Zr4DirTest, DeleteMissingPathIsMinusOneWithoutTrace) {
  zt::TempDir dir;
  auto r = zt::ChildChecks([&] {
    EXPECT_EQ(ZR4_DeleteDirectory(dir.file("missing").c_str(), 0), -1);
    EXPECT_EQ(ZR4_DeleteDirectory(dir.file("missing").c_str(), ZR4_DELDIR_RECURSIVE), -1);
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(zt::Unexpected(r), "");
  zt::WriteFile(dir.file("f"), "x");
  // A regular file is refused even with the recursive flag, and the next check makes sure that the
  // refusal did not remove it.
  EXPECT_EQ(ZR4_DeleteDirectory(dir.file("f").c_str(), ZR4_DELDIR_RECURSIVE), -1);  // not a directory
  EXPECT_TRUE(Exists(dir.file("f")));
}

TEST(Zr4DirTest, RecursiveDeleteNeverLeavesTheTree) {
  zt::TempDir dir;
  std::string outside = DirWithKeep(dir, "outside");

  std::string top = dir.file("top");
  std::filesystem::create_directories(top + "/a/b/c");
  zt::WriteFile(top + "/a/b/c/file", "1");
  // A name with a leading dot: the walk may skip only "." and "..", or the rmdir of "a" would
  // later find it not empty.
  zt::WriteFile(top + "/a/.hidden", "2");
  // Opening a FIFO for reading blocks until a writer appears, so a walk that opened each entry to
  // see what it is would hang here.
  ASSERT_EQ(mkfifo((top + "/a/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(outside.c_str(), (top + "/a/b/link").c_str()), 0);  // link to a directory outside
  // A dangling link fails a stat with ENOENT although its entry is there, so it has to be judged
  // and removed as the link itself.
  ASSERT_EQ(symlink("/nonexistent", (top + "/dangling").c_str()), 0);

  // Both flags together: everything below "top" goes and "top" stays, which lets the next step
  // fill it again.
  EXPECT_EQ(ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE | ZR4_DELDIR_KEEP), 0);
  EXPECT_TRUE(Exists(top));
  EXPECT_TRUE(std::filesystem::is_empty(top));
  EXPECT_EQ(zt::ReadFile(outside + "/keep"), "k");  // the link was removed, not followed

  std::filesystem::create_directories(top + "/x");
  EXPECT_EQ(ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE), 0);
  EXPECT_FALSE(Exists(top));

  // Without the recursive flag a non-empty directory stays and the failure is traced.
  std::filesystem::create_directories(top + "/y");
  auto r = zt::ChildChecks([&] { EXPECT_EQ(ZR4_DeleteDirectory(top.c_str(), 0), -1); });
  // errno 39 is ENOTEMPTY on Linux. The trace has to name the wrapper, the failed call and the
  // path, so the whole text is compared up to the error description.
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_DeleteDirectory] rmdir(" + top + ") failed, errno=[39] "), std::string::npos)
      << r.err;
  EXPECT_TRUE(Exists(top + "/y"));
}

TEST(Zr4DirTest, SymbolicLinksAreCheckedButNeverEmptied) {
  zt::TempDir dir;
  std::string target = DirWithKeep(dir, "target");
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  // With the keep flag nothing is left to remove, so a link to a directory is only checked and the
  // result is 0. The recursive flag must not reach through it: "keep" in the target survives.
  EXPECT_EQ(ZR4_DeleteDirectory(link.c_str(), ZR4_DELDIR_RECURSIVE | ZR4_DELDIR_KEEP), 0);
  EXPECT_EQ(zt::ReadFile(target + "/keep"), "k");
  // Without ZR4_DELDIR_KEEP the link itself reaches rmdir, which refuses it.
  auto r = zt::ChildChecks([&] { EXPECT_EQ(ZR4_DeleteDirectory(link.c_str(), ZR4_DELDIR_RECURSIVE), -1); });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(zt::ReadFile(target + "/keep"), "k");

  zt::WriteFile(dir.file("file"), "f");
  std::string fileLink = dir.file("flink");
  ASSERT_EQ(symlink(dir.file("file").c_str(), fileLink.c_str()), 0);
  // The keep flag does not make every link succeed: one that leads to a regular file is still
  // refused, with a trace of its own.
  r = zt::ChildChecks([&] { EXPECT_EQ(ZR4_DeleteDirectory(fileLink.c_str(), ZR4_DELDIR_KEEP), -1); });
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_DeleteDirectory] symlink '" + fileLink + "' does not point to a directory!"),
            std::string::npos)
      << r.err;
}

TEST(Zr4DirTest, RecursiveDeleteStopsAtTheFirstFailure) {
  // An immutable-free way to make removal fail for root too: a mount point is
  // not available, so use a path of more than 1023 characters inside the tree.
  zt::TempDir dir;
  std::string top = dir.file("t");
  std::string deep = top;
  std::filesystem::create_directories(top);
  while (deep.size() < 1100) deep += "/" + std::string(100, 'd');
  // Each round adds 101 characters, so a top path of 20 characters ends at 20 + 11 * 101 = 1131.
  // Each name stays under the 255 byte limit and the path under PATH_MAX, so creating the tree
  // works while its full path is longer than 1023.
  std::filesystem::create_directories(deep);
  auto r = zt::ChildChecks([&] { EXPECT_EQ(ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE), -1); });
  EXPECT_EQ(r.exitCode, 0);
  // Only the top is checked; how much of the tree is left after the failure is not fixed by this
  // test.
  EXPECT_TRUE(Exists(top));
}

TEST(Zr4DirTest, FindWalksMatchingNames) {
  zt::TempDir dir;
  // The two dot files are there to show that a leading dot gets no special treatment, unlike in
  // shell patterns.
  for (const char* n : {"a.c", "b.c", "c.h", ".dot.c", ".profile"}) zt::WriteFile(dir.file(n), "");
  ZR4_FINDDATA fd;
  char name[1024];
  std::set<std::string> all;
  // First and next share the result 0 for "a name was delivered", so one loop can drive both. The
  // names go into a set because directory order is not defined.
  for (int rc = ZR4_FindFirstFile(&fd, (dir.path() + "/*").c_str(), name); rc == 0; rc = ZR4_FindNextFile(&fd, name))
    all.insert(name);
  EXPECT_EQ(all, (std::set<std::string>{"a.c", "b.c", "c.h", ".dot.c", ".profile"}));  // never "." or ".."
  EXPECT_EQ(fd.dir, nullptr);                                                          // closed at the end
  EXPECT_EQ(fd.copy, nullptr);

  std::set<std::string> cfiles;
  for (int rc = ZR4_FindFirstFile(&fd, (dir.path() + "/*.c").c_str(), name); rc == 0; rc = ZR4_FindNextFile(&fd, name))
    cfiles.insert(name);
  // "*.c" takes ".dot.c" as well, since the star also matches a leading dot.
  EXPECT_EQ(cfiles, (std::set<std::string>{"a.c", "b.c", ".dot.c"}));

  // "?" stands for exactly one character, so a.c, b.c and c.h match and ".dot.c" does not. Only
  // the first match is fetched, which leaves the search open for the checks below.
  ASSERT_EQ(ZR4_FindFirstFile(&fd, (dir.path() + "/?.[ch]").c_str(), name), 0);
  EXPECT_NE(fd.dir, nullptr);
  EXPECT_NE(fcntl(dirfd(fd.dir), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ZR4_FindClose(&fd), 0);  // closed early
  EXPECT_EQ(fd.dir, nullptr);
  EXPECT_EQ(fd.pattern, nullptr);

  EXPECT_EQ(ZR4_FindFirstFile(&fd, (dir.path() + "/*.x").c_str(), name), -1);  // no match
  // The search without a match has closed itself, so going on with the same record is a bad
  // argument (-2) and not another end of search (-1).
  EXPECT_EQ(ZR4_FindNextFile(&fd, name), -2);                                  // closed search
}

TEST(Zr4DirTest, FindArgumentsAndMissingDirectories) {
  zt::TempDir dir;
  ZR4_FINDDATA fd;
  char name[1024];
  auto r = zt::ChildChecks([&] {
    // Without a "/" the text has no directory part, and the search does not fall back to the
    // current directory.
    EXPECT_EQ(ZR4_FindFirstFile(&fd, "nodirectorypart", name), -2);
    EXPECT_EQ(ZR4_FindFirstFile(nullptr, "/x", name), -2);
    EXPECT_EQ(ZR4_FindFirstFile(&fd, nullptr, name), -2);
    EXPECT_EQ(ZR4_FindFirstFile(&fd, "/x", nullptr), -2);
    // A missing directory counts as "nothing found" (-1) and stays quiet, whereas the regular file
    // used as a directory further down gives -2 and a trace.
    EXPECT_EQ(ZR4_FindFirstFile(&fd, (dir.path() + "/missing/*").c_str(), name), -1);
    EXPECT_EQ(ZR4_FindNextFile(nullptr, name), -2);
    EXPECT_EQ(ZR4_FindClose(nullptr), 0);
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(zt::Unexpected(r), "");

  zt::WriteFile(dir.file("plain"), "");
  r = zt::ChildChecks([&] { EXPECT_EQ(ZR4_FindFirstFile(&fd, (dir.file("plain") + "/*").c_str(), name), -2); });
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_FindFirstFile] opendir(" + dir.file("plain") + "/*) failed, errno=[20] "),
            std::string::npos);

  // Directly below the root.
  ASSERT_EQ(ZR4_FindFirstFile(&fd, "/tm[p]", name), 0);
  // Cutting "/tm[p]" at its last "/" leaves nothing before it, which has to mean the root and not
  // an empty path. The pattern matches the single name "tmp", so the test needs a /tmp on the
  // machine.
  EXPECT_STREQ(name, "tmp");
  ZR4_FindClose(&fd);
}

// System-call faults under the directory wrappers: the result, what is left
// of the tree, the trace, and that every directory stream and descriptor of
// a walk that stopped is closed again.
TEST(Zr4DirTest, SystemCallFaults) {
  using Id = CmnSysId;
  // One row per failing call: `plan` arms the fault, `op` runs the wrapper on a fresh tree, and
  // `want` and `traced` are what must come back.
  struct Case {
    const char* what;
    std::function<void(zt::SysFaults&)> plan;
    std::function<int(const std::string& top)> op;  // on a tree top/{a/{keep},b/{keep}}
    int want;
    const char* traced;  // a level -2 text expected ("": none at all)
  } cases[] = {
      {"a subdirectory that cannot be opened stops the walk",
       [](zt::SysFaults& f) { f.Fail(Id::openat, EMFILE); },
       [](const std::string& top) { return ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE); }, -1,
       "[delete_dir_entries] opendir("},
      {"a directory stream that cannot be made", [](zt::SysFaults& f) { f.Fail(Id::fdopendir, ENOMEM); },
       [](const std::string& top) { return ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE); }, -1,
       "[delete_dir_entries] fdopendir("},
      {"a failed read of the directory", [](zt::SysFaults& f) { f.Fail(Id::readdir, EIO, 2); },
       [](const std::string& top) { return ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE); }, -1,
       "[delete_dir_entries] readdir("},
      {"an entry that cannot be removed", [](zt::SysFaults& f) { f.Fail(Id::unlinkat, EPERM); },
       [](const std::string& top) { return ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE); }, -1,
       "[delete_dir_entries] remove("},
      {"the emptied top that cannot be removed", [](zt::SysFaults& f) { f.Fail(Id::rmdir, EBUSY); },
       [](const std::string& top) { return ZR4_DeleteDirectory(top.c_str(), ZR4_DELDIR_RECURSIVE); }, -1,
       "[ZR4_DeleteDirectory] rmdir("},
      {"a search whose directory cannot be opened", [](zt::SysFaults& f) { f.Fail(Id::opendir, EMFILE); },
       [](const std::string& top) {
         ZR4_FINDDATA search;
         char name[1024];
         return ZR4_FindFirstFile(&search, (top + "/*").c_str(), name);
       },
       -2, "[ZR4_FindFirstFile] opendir("},
      {"a search whose read fails closes itself", [](zt::SysFaults& f) { f.Fail(Id::readdir, EIO); },
       [](const std::string& top) {
         ZR4_FINDDATA search;
         char name[1024];
         int rc = ZR4_FindFirstFile(&search, (top + "/*").c_str(), name);
         // 99 is no row's expected result, so a stream left open after the failed read shows up as
         // a wrong return value.
         return rc == -2 && search.dir == nullptr ? rc : 99;
       },
       -2, "[ZR4_FindNextFile] readdir("},
      {"a directory that cannot be made", [](zt::SysFaults& f) { f.Fail(Id::mkdir, ENOSPC); },
       [](const std::string& top) { return ZR4_CreateDirectory((top + "/new").c_str(), 0700); }, -1,
       "[ZR4_CreateDirectory] mkdir("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    std::string top = dir.file("top");
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    std::string a = top + "/a", b = top + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    zt::WriteFile(a + "/keep", "k");
    zt::WriteFile(b + "/keep", "k");
    auto r = zt::ChildChecks([&] {
      // Taken before any fault is armed, as the baseline for the leak check after the operation.
      std::set<int> before = zt::OpenFds();
      {
        zt::SysFaults faults;
        c.plan(faults);
        EXPECT_EQ(c.op(top), c.want);
        // Proves that the planned fault really fired, and once only; a wrapper that no longer made
        // this call would otherwise be tested without any fault.
        EXPECT_EQ(faults.Injected(), 1);
      }
      // Compared after the inner block, when `faults` has been destroyed, so the listing is not
      // made under it. A descriptor the stopped walk kept open would be an extra member of the
      // set.
      EXPECT_EQ(zt::OpenFds(), before);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Exists(top));  // nothing failed is taken for done
    EXPECT_NE(zt::Unexpected(r).find(c.traced), std::string::npos) << zt::Unexpected(r);
  }
}

}  // namespace
