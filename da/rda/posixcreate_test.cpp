// Creating objects through the restore switch: each type with its creation
// mode (owner-only until the attributes), a file without its name until it
// is finished (O_TMPFILE, a hidden name where there is none, a file written
// in place marked unfinished), existing files, NFS, btrfs subvolumes through
// a stand-in btrfs program, hard links, and the attributes of the POSIX
// layer.  The restore stops on EMFILE and ENFILE (and not on another
// error).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "rda/attrat.h"
#include "rda/posixtest.h"
#include "rda/rdaat.h"

namespace {

using pt::ErrText;
using pt::ReportsOf;

class Create : public pt::Switch {
 protected:
  void TearDown() override {
    RdaAttrRelease();
    RdaAtEnable(0);
    pt::Switch::TearDown();
  }
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
  }
  // Closes the file open in SysFile as the end of its object does: it
  // gets its name first.
  void CloseFile() { PosixCloseFile(&SysFile); }
  // What stands in the test's folder.
  std::set<std::string> Names() {
    std::set<std::string> names;
    DIR* d = opendir(dir.path().c_str());
    for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  }
};

TEST_F(Create, EachTypeWithItsCreationMode) {
  struct Case {
    const char* name;
    int type;
    unsigned mode;
    int noProtect;
    int result;
    mode_t kind;  // S_IF* of what is made, 0: nothing
    int created;  // permission bits made
  };
  const Case cases[] = {
      // A directory is its owner's alone while it is filled.
      {"dir", OBJ_DIR, 0750, 0, 1, S_IFDIR, 0700},
      {"open dir", OBJ_DIR, 0750, 1, 1, S_IFDIR, 0750},
      {"file", OBJ_FILE, 0644, 0, 1, S_IFREG, 0600},
      {"setuid", OBJ_FILE, S_IFREG | 04755, 0, 1, S_IFREG, 0700},
      {"open", OBJ_FILE, 0644, 1, 1, S_IFREG, 0644},
      {"fifo", OBJ_FIFO, 0640, 0, 1, S_IFIFO, 0640},
  };
  for (const Case& c : cases) {
    opt.noProtection = c.noProtect;
    SysActEntry e = Entry(dir.file(c.name), c.type, c.mode);
    EXPECT_EQ(PosixCreateObject(&e), c.result) << c.name;
    if (c.type == OBJ_FILE) {
      // Nothing at its name until it is finished.
      EXPECT_FALSE(Exists(dir.file(c.name))) << c.name;
      EXPECT_EQ(SysFile.state, (uint32_t)SYS_FILE_OPEN) << c.name;
      EXPECT_EQ(SysFile.obj, &e.obj) << c.name;
      EXPECT_EQ(SysFile.pendingSeek, 0) << c.name;
      EXPECT_EQ(SysFile.locked, 0u) << c.name;
      EXPECT_GE(SysFile.fd, 0) << c.name;
      CloseFile();
    }
    struct stat st = Lstat(dir.file(c.name));
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.name;
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.created) << c.name;
  }
  EXPECT_TRUE(rt::Reports().empty());

  // The attribute step gives a file its full mode, set-id bits included.
  opt.noProtection = 0;
  SysActEntry e = Entry(dir.file("setuid"), OBJ_FILE, S_IFREG | 04755);
  EXPECT_EQ(PosixApplyAttributes(&e, 0), 1);
  EXPECT_EQ(ModeOf(dir.file("setuid")), 04755);
}

TEST_F(Create, TypesThatCannotBeMadeAreReported) {
  for (int type : {(int)OBJ_NETSPEC, (int)OBJ_ALIAS, (int)OBJ_DOOR, (int)OBJ_SLINK, (int)OBJ_UNKNOWN, 99}) {
    rt::Reports().clear();
    SysActEntry e = Entry(dir.file("t" + std::to_string(type)), type);
    EXPECT_EQ(PosixCreateObject(&e), 0) << type;
    EXPECT_FALSE(Exists(dir.file("t" + std::to_string(type)))) << type;
    auto reports = ReportsOf(22);
    ASSERT_EQ(reports.size(), 1u) << type;
    EXPECT_EQ(reports[0].text, "22:" + dir.file("t" + std::to_string(type)) + "|" + ErrText(ENOTSUP));
    EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
    EXPECT_EQ(reports[0].function, "Creation");
  }
  // A context-dependent file is made as a directory and reported all the same.
  rt::Reports().clear();
  SysActEntry cdf = Entry(dir.file("cdf"), OBJ_CDF, 0755);
  EXPECT_EQ(PosixCreateObject(&cdf), 0);
  EXPECT_TRUE(S_ISDIR(Lstat(dir.file("cdf")).st_mode));
  EXPECT_EQ(ReportsOf(22).size(), 1u);
}

// What stands at a file's name when it is to get it (a user's, put there
// after the conflict decision) stays: the file written is dropped, and the
// name reported.  A file written over in place is written there.
TEST_F(Create, AnExistingNameStaysUnlessTheObjectIsWrittenOverInPlace) {
  zt::WriteFile(dir.file("f"), "old contents");
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  EXPECT_EQ(PosixCreateObject(&e), 1);
  ASSERT_EQ(write(SysFile.fd, "new", 3), 3);
  EXPECT_EQ(PosixFileLinkIn(&SysFile, 1), 0);
  CloseFile();
  EXPECT_EQ(SysFile.state, (uint32_t)SYS_FILE_CLOSED);
  EXPECT_EQ(SysFile.fd, -1);
  EXPECT_EQ(zt::ReadFile(dir.file("f")), "old contents");
  EXPECT_EQ(Names(), (std::set<std::string>{"f"}));
  auto reports = ReportsOf(13);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "13:" + dir.file("f") + "|" + ErrText(EEXIST));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "Creation");

  e.status = SYS_ACT_KEEP;
  EXPECT_EQ(PosixCreateObject(&e), 1);
  EXPECT_EQ(SysFile.state, (uint32_t)SYS_FILE_OPEN);
  ASSERT_EQ(write(SysFile.fd, "new", 3), 3);
  CloseFile();
  EXPECT_EQ(zt::ReadFile(dir.file("f")), "new");

  // Directories and FIFOs that exist fail too.
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  SysActEntry d = Entry(dir.file("d"), OBJ_DIR);
  EXPECT_EQ(PosixCreateObject(&d), 0);
  ASSERT_EQ(ReportsOf(83).size(), 1u);
  EXPECT_EQ(ReportsOf(83)[0].text, "83:" + dir.file("d") + "|" + ErrText(EEXIST));
  SysActEntry p = Entry(dir.file("d"), OBJ_FIFO);
  EXPECT_EQ(PosixCreateObject(&p), 0);
  ASSERT_EQ(ReportsOf(71).size(), 1u);
  EXPECT_EQ(ReportsOf(71)[0].function, "Creation");
}

// Out of descriptors, of the process (EMFILE) or of the system (ENFILE),
// the restore cannot go on object by object: it stops at once, named as
// major, with exit code 1.  Any other error of a creation is the object's
// own: reported as minor, and the restore goes on.
TEST_F(Create, OutOfDescriptorsTheRestoreStops) {
  const struct {
    int err;
    bool stops;
  } cases[] = {{EMFILE, true}, {ENFILE, true}, {EACCES, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ErrText(c.err));
    const std::string path = dir.file("f" + std::to_string(c.err));
    zt::ChildResult r = zt::RunInChild([&] {
      SysActEntry e = Entry(path, OBJ_FILE, 0640);
      zt::SysFaults faults;
      faults.Fail(CmnSysId::openat, c.err, 1, 100);
      int made = PosixCreateObject(&e);
      return 50 + made;  // only when the restore goes on
    });
    const std::vector<std::string> lines = rt::ReportLines(r.out);
    if (c.stops) {
      EXPECT_EQ(r.exitCode, 1) << r.out;
      ASSERT_EQ(lines.size(), 1u) << r.out;
      EXPECT_EQ(lines[0].rfind("R2|The restore cannot open more files (" + ErrText(c.err) + ") at " + path, 0), 0u)
          << r.out;
    } else {
      EXPECT_EQ(r.exitCode, 50) << r.out;
      EXPECT_EQ(lines, std::vector<std::string>{"R1|13:" + path + "|" + ErrText(c.err)}) << r.out;
    }
  }
}

// Out of descriptors in the middle of a file (another object's call fails),
// the file being written is cut: it gets no name, nor keeps the hidden name
// it was written under where the file system has no unnamed files, so that
// nothing a later run could keep (-no_overwrite) stands for it; the report
// names it.
TEST_F(Create, OutOfDescriptorsInTheMiddleOfAFileItGetsNoName) {
  cmnSys.openat = [](int dirfd, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return CmnSysDefaults().openat(dirfd, path, flags, mode);
  };
  const std::string path = dir.file("cut");
  zt::ChildResult r = zt::RunInChild([&] {
    SysActEntry e = Entry(path, OBJ_FILE, 0640);
    e.obj.size = 6;
    if (PosixCreateObject(&e) != 1 || PosixRestoreFSRS(&e, "abc", 3) != 1 || Names().size() != 1) return 10;
    RdaStopIfOutOfFiles(EMFILE, dir.file("other").c_str());
    return 11;
  });
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Names(), std::set<std::string>{}) << "the cut file stays";
  const std::vector<std::string> lines = rt::ReportLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_NE(lines[0].find(", in the middle of " + path + ", which is not restored"), std::string::npos) << r.out;
}

TEST_F(Create, WithLockTheNewFileIsLocked) {
  opt.lock = 1;
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  EXPECT_EQ(PosixCreateObject(&e), 1);
  EXPECT_EQ(SysFile.locked, 1u);
  ASSERT_EQ(PosixFileLinkIn(&SysFile, 1), 1);
  EXPECT_FALSE(pt::OtherProcessCanLock(dir.file("f")));
}

// ---- A file comes to its name when it is finished ---------------------------------------

// Written without a name, the file is linked in whole, from its descriptor;
// closed before (dropped: the restore ends in its middle) it leaves nothing.
TEST_F(Create, AFileComesToItsNameWhenItIsFinished) {
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE, 0640);
  e.obj.size = 6;
  ASSERT_EQ(PosixCreateObject(&e), 1);
  EXPECT_EQ(PosixRestoreFSRS(&e, "abc", 3), 1);
  EXPECT_EQ(PosixFileUnnamedFd(&e.obj), SysFile.fd);
  EXPECT_EQ(Names(), std::set<std::string>{});
  EXPECT_EQ(PosixRestoreFSRS(&e, "def", 3), 1);
  EXPECT_EQ(PosixFileLinkIn(&SysFile, 1), 1);
  EXPECT_EQ(PosixFileUnnamedFd(&e.obj), -1);
  EXPECT_EQ(zt::ReadFile(dir.file("f")), "abcdef");
  EXPECT_EQ(PosixFileLinkIn(&SysFile, 1), 1);  // once
  CloseFile();
  EXPECT_EQ(Names(), (std::set<std::string>{"f"}));

  SysActEntry g = Entry(dir.file("g"), OBJ_FILE, 0640);
  g.obj.size = 6;
  ASSERT_EQ(PosixCreateObject(&g), 1);
  EXPECT_EQ(PosixRestoreFSRS(&g, "abc", 3), 1);
  PosixFileDrop(&SysFile);
  EXPECT_EQ(SysFile.state, (uint32_t)SYS_FILE_CLOSED);
  EXPECT_EQ(Names(), (std::set<std::string>{"f"}));

  // Given its end while not whole (the stream ended or was damaged in it),
  // it gets its name with what came, marked unfinished by its modification
  // time whatever its attributes set, so that a restore run again replaces
  // it.
  SysActEntry h = Entry(dir.file("h"), OBJ_FILE, 0640);
  h.obj.size = 6;
  h.obj.mtime = h.obj.atime = 1500000000;
  ASSERT_EQ(PosixCreateObject(&h), 1);
  EXPECT_EQ(PosixRestoreFSRS(&h, "abc", 3), 1);
  PosixApplyAttributes(&h, 0);
  EXPECT_EQ(PosixFileLinkIn(&SysFile, 0), 1);
  CloseFile();
  EXPECT_EQ(zt::ReadFile(dir.file("h")), "abc");
  EXPECT_EQ(Lstat(dir.file("h")).st_mtime, 0);
  EXPECT_TRUE(rt::Reports().empty());
}

// Without O_TMPFILE (NFS, some FUSE, old kernels) the file is written under
// a hidden name of its own, with a random part, which goes when it gets its
// name or is dropped; what a killed run left there is removed by the next
// run that writes the same file there, but not a file of another user at
// such a name.  Where the file system makes no second name it is moved,
// never over what stands at its name.
TEST_F(Create, WithoutUnnamedFilesAHiddenNameOfItsOwn) {
  static int refused;
  cmnSys.openat = [](int dirfd, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = refused;
      return -1;
    }
    return CmnSysDefaults().openat(dirfd, path, flags, mode);
  };
  // The names in the folder `folder` of the test's, and its hidden ones.
  auto names = [&](const std::string& folder) {
    std::set<std::string> all;
    DIR* d = opendir(dir.file(folder).c_str());
    for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) all.insert(e->d_name);
    if (d != nullptr) closedir(d);
    return all;
  };
  auto hidden = [&](const std::string& folder) {
    std::set<std::string> found;
    for (const std::string& n : names(folder))
      if (n.rfind(RdaHiddenPrefix("g"), 0) == 0 || n.rfind(RdaHiddenPrefix("f"), 0) == 0 ||
          n.rfind(RdaHiddenPrefix("h"), 0) == 0 || n.rfind(RdaHiddenPrefix("h2"), 0) == 0)
        found.insert(n);
    return found;
  };
  enum End { kFinished, kDropped, kKilled };
  // Restores "abc" as `name` in `folder`, ended so.
  auto restore = [&](const std::string& folder, const char* name, End end) {
    SysActEntry e = Entry(dir.file(folder + "/" + name), OBJ_FILE, 0640);
    e.obj.size = 3;
    if (PosixCreateObject(&e) != 1) return false;
    EXPECT_EQ(PosixRestoreFSRS(&e, "abc", 3), 1);
    EXPECT_EQ(hidden(folder).size(), 1u);
    EXPECT_FALSE(Exists(dir.file(folder + "/" + name)));
    if (end == kFinished) CloseFile();
    if (end == kDropped) PosixFileDrop(&SysFile);
    if (end == kKilled) {
      close(SysFile.fd);
      SysFile.fd = -1;
      SysFile.state = SYS_FILE_CLOSED;
    }
    return true;
  };
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
  for (int err : {EOPNOTSUPP, EISDIR, EINVAL}) {
    SCOPED_TRACE(err);
    refused = err;
    ASSERT_TRUE(restore("a", "f", kFinished));
    EXPECT_EQ(names("a"), (std::set<std::string>{"f"}));
    EXPECT_EQ(zt::ReadFile(dir.file("a/f")), "abc");
    ASSERT_EQ(unlink(dir.file("a/f").c_str()), 0);
  }
  ASSERT_TRUE(restore("a", "g", kDropped));
  EXPECT_EQ(names("a"), std::set<std::string>{});
  // Killed: a run of its own (a process that ends in the middle of the
  // file), which leaves its hidden name behind.
  ASSERT_EQ(mkdir(dir.file("k").c_str(), 0755), 0);
  zt::ChildResult killed = zt::RunInChild([&] { return restore("k", "g", kKilled) && !HasFailure() ? 0 : 1; });
  ASSERT_EQ(killed.exitCode, 0) << killed.out;
  std::set<std::string> left = hidden("k");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(names("k"), left);
  const std::string name = *left.begin();
  EXPECT_EQ(name.size(), std::string(".zelt-restore-").size() + 16 + 1 + 16) << name;
  // The next run that writes the file there removes it.
  ASSERT_TRUE(restore("k", "g", kFinished));
  EXPECT_EQ(names("k"), (std::set<std::string>{"g"}));
  EXPECT_EQ(zt::ReadFile(dir.file("k/g")), "abc");
  EXPECT_TRUE(rt::Reports().empty());

  // Another user's file at such a name stays as it is, in a run that
  // writes the same file there; the file is written under a name of the
  // restore's own.
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(dir.file("u").c_str(), 0755), 0);
    const std::string at = dir.file("u/" + name);
    zt::WriteFile(at, "hers");
    ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
    zt::ChildResult r = zt::RunInChild([&] {
      SysActEntry g = Entry(dir.file("u/g"), OBJ_FILE, 0640);
      g.obj.size = 3;
      if (PosixCreateObject(&g) != 1) return 10;
      if (PosixRestoreFSRS(&g, "abc", 3) != 1 || hidden("u").size() != 2) return 11;
      CloseFile();
      return zt::ReadFile(dir.file("u/g")) == "abc" && hidden("u") == std::set<std::string>{name} ? 0 : 12;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(zt::ReadFile(at), "hers");
  }

  // No second name on this file system: moved, and never over a name taken.
  cmnSys.linkat = [](int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  };
  ASSERT_TRUE(restore("a", "h", kFinished));
  EXPECT_EQ(zt::ReadFile(dir.file("a/h")), "abc");
  EXPECT_EQ(hidden("a"), std::set<std::string>{});
  SysActEntry e = Entry(dir.file("a/h2"), OBJ_FILE, 0640);
  ASSERT_EQ(PosixCreateObject(&e), 1);
  ASSERT_EQ(write(SysFile.fd, "new", 3), 3);
  zt::WriteFile(dir.file("a/h2"), "a user's");
  EXPECT_EQ(PosixFileLinkIn(&SysFile, 1), 0);
  CloseFile();
  EXPECT_EQ(zt::ReadFile(dir.file("a/h2")), "a user's");
  EXPECT_EQ(hidden("a"), std::set<std::string>{});
  ASSERT_EQ(ReportsOf(13).size(), 1u);
  EXPECT_EQ(ReportsOf(13)[0].text, "13:" + dir.file("a/h2") + "|" + ErrText(EEXIST));
}

// A file written over in place keeps its place: while it is filled its
// modification time marks it unfinished (older than the time it is to
// get), after every write; finished, its attributes give it its time, or
// the restore's own when they give none; dropped, or given its end while
// not whole (after its attributes), it keeps the mark.
TEST_F(Create, AFileWrittenInPlaceIsMarkedUnfinishedWhileItIsFilled) {
  enum End { kWithItsTime, kWithoutTimes, kDropped, kNotWhole };
  struct Case {
    const char* name;
    int64_t mtime;  // recorded
    End end;
  };
  const Case cases[] = {{"finished", 1500000000, kWithItsTime},
                        {"touch", 1500000000, kWithoutTimes},
                        {"dropped", 1500000000, kDropped},
                        {"of the epoch, dropped", 0, kDropped},
                        {"not whole, its times set", 1500000000, kNotWhole}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const time_t mark = c.mtime > 0 ? 0 : static_cast<time_t>(c.mtime - 1);
    std::string path = dir.file(c.name);
    zt::WriteFile(path, "old contents, longer");
    SysActEntry e = Entry(path, OBJ_FILE, 0640);
    e.status = SYS_ACT_KEEP;
    e.obj.size = 40000;
    e.obj.mtime = e.obj.atime = c.mtime;
    ASSERT_EQ(PosixCreateObject(&e), 1);
    EXPECT_EQ(Lstat(path).st_mtime, mark);
    EXPECT_EQ(Lstat(path).st_size, 0);
    ASSERT_EQ(PosixRestoreFSRS(&e, std::string(40000, 'x').data(), 40000), 1);  // written at once
    EXPECT_EQ(Lstat(path).st_size, 40000);
    EXPECT_EQ(Lstat(path).st_mtime, mark);
    const time_t before = time(nullptr);
    if (c.end == kWithItsTime || c.end == kNotWhole) PosixApplyAttributes(&e, 0);
    if (c.end == kDropped)
      PosixFileDrop(&SysFile);
    else
      EXPECT_EQ(PosixFileLinkIn(&SysFile, c.end == kNotWhole ? 0 : 1), 1);
    CloseFile();
    struct stat st = Lstat(path);
    EXPECT_EQ(st.st_size, 40000);
    if (c.end == kWithItsTime) {
      EXPECT_EQ(st.st_mtime, c.mtime);
    } else if (c.end == kWithoutTimes) {
      EXPECT_GE(st.st_mtime, before);
    } else {
      EXPECT_EQ(st.st_mtime, mark);
    }
  }
}

TEST_F(Create, DeviceNodesAreOpenToTheirOwnerOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  struct Case {
    const char* name;
    int type;
    int noProtect;
    mode_t kind;
    int created;
  };
  for (Case c : {Case{"b", OBJ_BDEV, 0, S_IFBLK, 0600}, Case{"c", OBJ_CDEV, 0, S_IFCHR, 0600},
                 Case{"c2", OBJ_CDEV, 1, S_IFCHR, 0666}, Case{"b2", OBJ_BDEV, 0, S_IFBLK, 0600}}) {
    opt.noProtection = c.noProtect;
    SysActEntry e = Entry(dir.file(c.name), c.type, 0666);
    e.obj.rdev = static_cast<uint32_t>(makedev(1, 3));
    EXPECT_EQ(PosixCreateObject(&e), 1) << c.name;
    struct stat st = Lstat(dir.file(c.name));
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.name;
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.created) << c.name;
    EXPECT_EQ(st.st_rdev, makedev(1, 3)) << c.name;
  }
}

TEST_F(Create, OnNfsDirectoriesAreOwnerOnlyAndDevicesAreNotMade) {
  SysVolume.fsType = SYS_FSTYPE_NFS;
  SysActEntry d = Entry(dir.file("d"), OBJ_DIR, 0500);
  EXPECT_EQ(PosixCreateObject(&d), 1);
  EXPECT_EQ(ModeOf(dir.file("d")), 0700);
  SysActEntry f = Entry(dir.file("f"), OBJ_FILE, 0600);
  EXPECT_EQ(PosixCreateObject(&f), 1);
  CloseFile();
  EXPECT_EQ(ModeOf(dir.file("f")), 0700);
  SysActEntry b = Entry(dir.file("b"), OBJ_BDEV, 0600);
  EXPECT_EQ(PosixCreateObject(&b), 0);
  EXPECT_FALSE(Exists(dir.file("b")));
  EXPECT_TRUE(rt::Reports().empty());
}

// ---- btrfs subvolumes ------------------------------------------------------------

class Btrfs : public Create {
 protected:
  void SetUp() override {
    Create::SetUp();
    bin = dir.file("bin");
    log = dir.file("args");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // Records its arguments one a line and exits with the code in "code".
    zt::WriteFile(bin + "/btrfs",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\nexit $(cat '" +
                      dir.file("code") + "')\n");
    ASSERT_EQ(chmod((bin + "/btrfs").c_str(), 0755), 0);
    const char* path = getenv("PATH");
    oldPath = path != nullptr ? path : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    Create::TearDown();
  }
  std::string bin, log, oldPath;
};

TEST_F(Btrfs, ASubvolumeIsMadeByTheProgramWithTheWholePathAsOneArgument) {
  zt::WriteFile(dir.file("code"), "0");
  SysActEntry e = Entry(dir.file("sub vol;$(touch x)"), OBJ_DIR, 0755);
  e.obj.objFlags = FLAG_BTRFS_SUBVOL;
  EXPECT_EQ(PosixCreateObject(&e), 1);
  EXPECT_EQ(zt::ReadFile(log), "subvolume\ncreate\n" + dir.file("sub vol;$(touch x)") + "\n");
  EXPECT_FALSE(Exists(dir.file("x")));
  EXPECT_TRUE(rt::Reports().empty());
  EXPECT_TRUE(zt::NoChildrenLeft());
}

TEST_F(Btrfs, AFailingOrMissingProgramIsReported) {
  zt::WriteFile(dir.file("code"), "1");
  SysActEntry e = Entry(dir.file("sub"), OBJ_DIR, 0755);
  e.obj.objFlags = FLAG_BTRFS_SUBVOL;
  EXPECT_EQ(PosixCreateObject(&e), 0);
  auto reports = ReportsOf(83);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "83:" + dir.file("sub") + "|btrfs exited with 1");
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "Creation");

  rt::Reports().clear();
  setenv("PATH", dir.file("nowhere").c_str(), 1);
  EXPECT_EQ(PosixCreateObject(&e), 0);
  EXPECT_EQ(ReportsOf(83).size(), 1u);
  EXPECT_TRUE(zt::NoChildrenLeft());
}

// ---- Hard links --------------------------------------------------------------------

// The links of a file are made from the descriptor it was made with.
TEST_F(Create, HardLinks) {
  SysActEntry e = Entry(dir.file("f"), OBJ_FILE);
  ASSERT_EQ(PosixCreateObject(&e), 1);
  ASSERT_EQ(PosixFileLinkIn(&SysFile, 1), 1);
  EXPECT_EQ(PosixCreateHlink(&e, dir.file("g").c_str()), 1);
  EXPECT_EQ(Lstat(dir.file("g")).st_ino, Lstat(dir.file("f")).st_ino);
  EXPECT_EQ(PosixCreateHlink(&e, dir.file("g").c_str()), 0);
  auto reports = ReportsOf(70);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "70:" + dir.file("g") + "|" + dir.file("f") + "|" + ErrText(EEXIST));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR);
  EXPECT_EQ(reports[0].function, "Creation of hard links");
}

// Making hard links leaves no descriptor open: a few of a file and of a FIFO
// (held since it was made), made by the switch alone and below a target
// reached through its descriptors as fsrs does.
TEST_F(Create, HardLinksLeaveNoDescriptorOpen) {
  for (bool below : {false, true}) {
    SCOPED_TRACE(below ? "below a target" : "the switch alone");
    const std::string d = dir.file(below ? "walked" : "plain");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    if (below) {
      const std::vector<const char*> argv{"fsrs", "-trees", "/t", "-into", dir.path().c_str()};
      OptParseOptionsR(static_cast<int>(argv.size()), argv.data());
      opt.selTree = 0;
      RdaAtEnable(1);
    }
    SysActEntry f = Entry(d + "/f", OBJ_FILE), q = Entry(d + "/q", OBJ_FIFO);
    ASSERT_EQ(PosixCreateObject(&f), 1);
    ASSERT_EQ(PosixFileLinkIn(&SysFile, 1), 1);
    std::set<int> open = zt::OpenFds();
    for (const char* n : {"/g", "/h", "/i"}) EXPECT_EQ(PosixCreateHlink(&f, (d + n).c_str()), 1) << n;
    EXPECT_EQ(PosixCreateHlink(&f, (d + "/g").c_str()), 0) << "a name taken";
    EXPECT_EQ(zt::OpenFds(), open);
    CloseFile();
    ASSERT_EQ(PosixCreateObject(&q), 1);
    open = zt::OpenFds();
    for (const char* n : {"/q1", "/q2"}) EXPECT_EQ(PosixCreateHlink(&q, (d + n).c_str()), 1) << n;
    EXPECT_EQ(zt::OpenFds(), open);
    EXPECT_EQ(Lstat(d + "/q2").st_ino, Lstat(d + "/q").st_ino);
    EXPECT_EQ(Lstat(d + "/i").st_nlink, 4u);
    RdaAttrRelease();
    RdaAtEnable(0);
  }
}

// ---- Attributes ----------------------------------------------------------------------

// The ownership and mode calls in order ("chown", "chmod"), whichever form
// (by name below the parent, through a descriptor) they take.
static std::vector<std::string> attributeCalls;
static int RecordChownAt(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  attributeCalls.push_back("chown");
  return CmnSysDefaults().fchownat(dirfd, path, uid, gid, flags);
}
static int RecordFchown(int fd, uid_t uid, gid_t gid) {
  attributeCalls.push_back("chown");
  return CmnSysDefaults().fchown(fd, uid, gid);
}
static int RecordChmodAt(int dirfd, const char* path, mode_t mode, int flags) {
  attributeCalls.push_back("chmod");
  return CmnSysDefaults().fchmodat2(dirfd, path, mode, flags);
}
static int RecordFchmod(int fd, mode_t mode) {
  attributeCalls.push_back("chmod");
  return CmnSysDefaults().fchmod(fd, mode);
}
// Records every form of the two calls from now on.
static void RecordAttributeCalls(void) {
  cmnSys.fchownat = RecordChownAt;
  cmnSys.fchown = RecordFchown;
  cmnSys.fchmodat2 = RecordChmodAt;
  cmnSys.fchmod = RecordFchmod;
}

class Attributes : public Create {
 protected:
  // A directory or file of `type` with mode 0555, owned by 4321:4322 when
  // the test runs as root, times 1e9 / 1.1e9.
  SysActEntry Made(const char* name, int type) {
    if (type == OBJ_DIR)
      mkdir(dir.file(name).c_str(), 0700);
    else
      zt::WriteFile(dir.file(name), "x");
    SysActEntry e = Entry(dir.file(name), type, 0555);
    if (geteuid() == 0) {
      e.obj.uid = 4321;
      e.obj.gid = 4322;
    }
    e.obj.atime = 1000000000;
    e.obj.mtime = 1100000000;
    return e;
  }
};

TEST_F(Attributes, OwnershipModeAndTimes) {
  zt::SysTableGuard guard;
  RecordAttributeCalls();
  struct Case {
    const char* name;
    int type;
    int postpone;
    int nfs;
    std::vector<std::string> calls;
    int mode;
    bool owned;  // the ownership was set
  };
  const Case cases[] = {
      {"file", OBJ_FILE, 0, 0, {"chown", "chmod"}, 0555, true},
      {"dir", OBJ_DIR, 0, 0, {"chown", "chmod"}, 0555, true},
      // Postponed: open to its owner only, ownership left.
      {"postponed", OBJ_DIR, 1, 0, {"chmod"}, 0700, false},
      {"postponed file", OBJ_FILE, 1, 0, {"chown", "chmod"}, 0555, true},
      // On NFS the ownership follows the mode.
      {"nfs", OBJ_FILE, 0, 1, {"chmod", "chown"}, 0555, true},
      {"nfs postponed", OBJ_DIR, 1, 1, {"chmod"}, 0700, false},
  };
  for (const Case& c : cases) {
    SysVolume.fsType = c.nfs ? SYS_FSTYPE_NFS : 0;
    SysActEntry e = Made(c.name, c.type);
    attributeCalls.clear();
    EXPECT_EQ(PosixApplyAttributes(&e, c.postpone), 1) << c.name;
    EXPECT_EQ(attributeCalls, c.calls) << c.name;
    struct stat st = Lstat(dir.file(c.name));
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.mode) << c.name;
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid == 4321, c.owned) << c.name;
    }
    EXPECT_EQ(st.st_atime, 1000000000) << c.name;
    EXPECT_EQ(st.st_mtime, 1100000000) << c.name;
  }
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Attributes, LinksSpecialFilesAndTheOptionsThatLeaveThingsAlone) {
  zt::SysTableGuard guard;
  RecordAttributeCalls();
  attributeCalls.clear();
  for (int type : {OBJ_SLINK, OBJ_FIFO, OBJ_BDEV, OBJ_CDEV, OBJ_SOCKET}) {
    SysActEntry e = Entry(dir.file("none"), type, 0555);
    EXPECT_EQ(PosixApplyAttributes(&e, 0), 1) << type;
  }
  EXPECT_TRUE(attributeCalls.empty());

  // -no_protect: no ownership and no mode, the times all the same.
  opt.noProtection = 1;
  SysActEntry open = Made("open", OBJ_FILE);
  EXPECT_EQ(PosixApplyAttributes(&open, 0), 1);
  EXPECT_TRUE(attributeCalls.empty());
  EXPECT_EQ(Lstat(dir.file("open")).st_mtime, 1100000000);
  opt.noProtection = 0;

  // -touch: no times.
  opt.touch = 1;
  SysActEntry touched = Made("touched", OBJ_FILE);
  EXPECT_EQ(PosixApplyAttributes(&touched, 0), 1);
  EXPECT_EQ(ModeOf(dir.file("touched")), 0555);
  EXPECT_NE(Lstat(dir.file("touched")).st_mtime, 1100000000);
  opt.touch = 0;

  // NFS and not writable: no times.
  SysVolume.fsType = SYS_FSTYPE_NFS;
  SysActEntry locked = Made("locked", OBJ_FILE);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::faccessat, EACCES);
    EXPECT_EQ(PosixApplyAttributes(&locked, 0), 1);
  }
  EXPECT_NE(Lstat(dir.file("locked")).st_mtime, 1100000000);
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Attributes, FailuresAreReportedAsMinorOffNfsAndOnlyTracedOnIt) {
  for (int nfs : {0, 1}) {
    rt::Reports().clear();
    SysVolume.fsType = nfs ? SYS_FSTYPE_NFS : 0;
    SysActEntry e = Made(nfs ? "n" : "l", OBJ_FILE);
    zt::SysFaults faults;
    faults.Fail(CmnSysId::fchownat, EPERM, 1, 2);
    faults.Fail(CmnSysId::fchmodat2, EPERM);
    faults.Fail(CmnSysId::fchmodat, EPERM);
    faults.Fail(CmnSysId::utimensat, EROFS);
    EXPECT_EQ(PosixApplyAttributes(&e, 0), 1);
    std::string path = dir.file(nfs ? "n" : "l");
    EXPECT_EQ(ReportsOf(72).size(), nfs ? 0u : 1u);
    EXPECT_EQ(ReportsOf(73).size(), nfs ? 0u : 1u);
    if (!nfs) {
      EXPECT_EQ(ReportsOf(72)[0].text, "72:" + path + "|" + ErrText(EPERM));
      EXPECT_EQ(ReportsOf(73)[0].text, "73:" + path + "|" + ErrText(EPERM));
      EXPECT_EQ(ReportsOf(73)[0].function, "PosixApplyAttributes");
    }
    auto times = ReportsOf(76);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].text, "76:" + path + "|" + ErrText(EROFS));
    EXPECT_EQ(times[0].severity, ERH_SEV_MINOR);
    EXPECT_EQ(times[0].function, "PosixApplyAttributes");
    EXPECT_EQ(ReportsOf(20).size(), 1u);
  }
}

}  // namespace
