// The walk below the restore's targets in-process: links on the way (kept,
// made by the restore, leading outside, absolute), the walk without
// openat2, what a followed link may open (no FIFO blocks), a directory
// swapped for a link found when it is finished, and the races of the object
// layer through the system-call seam: a directory swapped for a link to a
// victim between two objects, as root and as nobody; a directory stays
// root's until its contents are restored.
#include "rda/rdaat.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "rda/conflicttest.h"
#include "rda/madelink.h"
#include "rda/objattr.h"
#include "rda/rdaobj.h"
#include "zr4df/darec.h"

namespace {

const uid_t kNobody = 65534;

class At : public ct::Conflict {
 protected:
  void SetUp() override {
    ct::Conflict::SetUp();
    target = Dir("target");
    outside = Dir("outside");
    zt::WriteFile(outside + "/victim", "precious");
    Options({"-trees", "/t", "-into", target});
    RdaAtEnable(1);
  }
  void TearDown() override {
    RdaAtEnable(0);
    ct::Conflict::TearDown();
  }
  // The option record of `fsrs words...` alone (no tree of before).
  void Only(const std::vector<std::string>& words) {
    OptFree();
    static const char* const args[] = {"fsrs", "-name", "test", nullptr};
    OptInit(3, const_cast<char**>(args));
    Options(words);
    RdaAtFree();
  }
  std::string target, outside;
};

TEST_F(At, AWalkFollowsOnlyTheLinksTheConflictResolutionKept) {
  mkdir((target + "/a").c_str(), 0755);
  ASSERT_EQ(symlink("a", (target + "/l").c_str()), 0);
  RdaAtName n;
  errno = 0;
  EXPECT_EQ(RdaAtResolve((target + "/l/x").c_str(), &n), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(std::string(RdaAtFailedAt()), target + "/l");
  RdaAtAllowLink((target + "/l").c_str());
  const std::string x = target + "/l/x";
  ASSERT_EQ(RdaAtResolve(x.c_str(), &n), 1);
  EXPECT_STREQ(n.leaf, "x");
  ASSERT_EQ(mkdirat(n.dirfd, n.leaf, 0755), 0);
  EXPECT_TRUE(Exists(target + "/a/x"));
}

// Each link kept all the same: never followed when it leads outside the
// target, is absolute, or was made by this restore.
TEST_F(At, AKeptLinkLeadsNowhereOutsideTheTarget) {
  struct Case {
    const char* what;
    std::string text;
    bool made;
    int err;
  };
  mkdir((target + "/a").c_str(), 0755);
  const Case cases[] = {
      {"above the target", "../outside", false, EXDEV},
      {"absolute", outside, false, EXDEV},
      {"through another link above", "b", false, EXDEV},
      {"made by the restore", "a", true, ELOOP},
  };
  ASSERT_EQ(symlink("../../outside", (target + "/b").c_str()), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string link = target + "/k" + std::to_string(n++);
    ASSERT_EQ(symlink(c.text.c_str(), link.c_str()), 0);
    if (c.made) RdaMadeLinkAdd(link.c_str());
    RdaAtAllowLink(link.c_str());
    RdaAtName name;
    errno = 0;
    EXPECT_EQ(RdaAtResolve((link + "/victim").c_str(), &name), 0);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(RdaAtFollow(link.c_str(), O_PATH | O_DIRECTORY, 0), -1);
  }
}

// In place (no -into) the host's links lead where they lead, but never one
// the restore made.
TEST_F(At, InPlaceTheHostsLinksAreFollowed) {
  Only({"-trees", target + "/t"});
  ASSERT_EQ(symlink(outside.c_str(), (target + "/t").c_str()), 0);
  RdaAtAllowLink((target + "/t").c_str());
  RdaAtName n;
  const std::string victim = target + "/t/victim";
  ASSERT_EQ(RdaAtResolve(victim.c_str(), &n), 1);
  struct stat st;
  EXPECT_EQ(fstatat(n.dirfd, n.leaf, &st, AT_SYMLINK_NOFOLLOW), 0);
  RdaMadeLinkAdd((target + "/t").c_str());
  RdaAtForget(target.c_str());
  EXPECT_EQ(RdaAtResolve((target + "/t/victim").c_str(), &n), 0);
}

// Without openat2 (an older kernel) the walk opens one directory at a time,
// with the same refusals.
TEST_F(At, WithoutOpenat2TheWalkIsTheSame) {
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) mkdir((target + d).c_str(), 0755);
  ASSERT_EQ(symlink("../../outside", (target + "/a/b/l").c_str()), 0);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::openat2, ENOSYS, 1, 100);
  RdaAtName n;
  const std::string f = target + "/a/b/c/f";
  ASSERT_EQ(RdaAtResolve(f.c_str(), &n), 1);
  struct stat walked {}, there {};
  ASSERT_EQ(fstat(n.dirfd, &walked), 0);
  ASSERT_EQ(stat((target + "/a/b/c").c_str(), &there), 0);
  EXPECT_EQ(walked.st_ino, there.st_ino);
  EXPECT_EQ(RdaAtResolve((target + "/a/b/l/f").c_str(), &n), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_GE(faults.Calls(CmnSysId::openat), 3);
}

// What a followed link leads to is opened without blocking: a FIFO with no
// reader fails at once.
TEST_F(At, AFollowedLinkToAFifoDoesNotBlock) {
  ASSERT_EQ(mkfifo((target + "/q").c_str(), 0644), 0);
  ASSERT_EQ(symlink("q", (target + "/p").c_str()), 0);
  zt::ChildResult r = zt::RunInChild([&] {
    int fd = RdaAtFollow((target + "/p").c_str(), O_WRONLY | O_CREAT, 0600);
    return fd < 0 && errno == ENXIO ? 0 : 1;
  });
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(At, ADirectorySwappedForALinkIsFound) {
  std::string d = target + "/d";
  mkdir(d.c_str(), 0755);
  ASSERT_GE(RdaAtDir(d.c_str(), 1), 0);
  ASSERT_EQ(rename(d.c_str(), (target + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), d.c_str()), 0);
  errno = 0;
  EXPECT_EQ(RdaAtDir(d.c_str(), 1), -1);
  EXPECT_EQ(errno, EXDEV);
}

// ---- The object layer ----------------------------------------------------------

class Objects : public At {
 protected:
  ObjAttrInfo Info(uint32_t id, uint32_t type, const char* name, uid_t owner, int64_t size = 0) {
    ObjAttrInfo info{};
    info.objID = id;
    info.type = type;
    info.mode = type == OBJ_DIR ? 0755 : 0644;
    info.uid = info.gid = owner;
    info.mtime = info.atime = 1500000000;
    info.size = info.allocSize = size;
    info.name = name;
    return info;
  }
  // The object `info` at `out`, its data and its end record, as the record
  // loop hands them over.
  void Restore(const ObjAttrInfo& info, const std::string& out, const std::string& data = "") {
    ASSERT_EQ(BuildOutputName(&info, out.c_str()), 1) << out;
    if (!data.empty()) bdaSwitch.SysRestoreData(&SysActArray[SysActNext], data.data(), data.size());
    curRec = endRecord;
    FinishActiveRestore();
    curRec = nullptr;
  }
  void SetUp() override {
    At::SetUp();
    DaRecHeader h;
    DaRecHeaderInit(&h, DA_REC_OBJ_END, 0, 1, sizeof endRecord);
    DaRecHeaderPut(reinterpret_cast<unsigned char*>(endRecord), &h);
  }
  char endRecord[64] = {};
};

// Run as root: a directory of nobody's stays root's while its contents are
// restored; nobody gets it when the restore leaves it.
TEST_F(Objects, ADirectoryIsHandedToItsOwnerWhenItIsFinished) {
  if (geteuid() != 0) GTEST_SKIP() << "giving objects other owners needs root";
  Restore(Info(1, OBJ_DIR, "/t", kNobody), target + "/t");
  Restore(Info(2, OBJ_DIR, "/t/d", kNobody), target + "/t/d");
  struct stat st {};
  ASSERT_EQ(lstat((target + "/t/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "handed over at its end record, before its contents";
  Restore(Info(3, OBJ_FILE, "/t/d/f", kNobody, 1), target + "/t/d/f", "f");
  Restore(Info(4, OBJ_FILE, "/t/g", kNobody, 1), target + "/t/g", "g");
  ASSERT_EQ(lstat((target + "/t/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// Between two objects of a directory the restore made, the directory is
// swapped for a link to the victim folder (the seam runs the swap at the
// creation of the second file): the second file lands in the directory the
// restore made, nothing in the victim, and the swap is reported when the
// directory is finished.  As root and as nobody.
TEST_F(Objects, ADirectorySwappedBetweenTwoObjectsLeadsNowhere) {
  for (bool nobody : {false, true}) {
    if (nobody && geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    std::string t = target + (nobody ? "/n" : "/r");
    chmod(dir.path().c_str(), 0755);
    mkdir(t.c_str(), 0777);
    chmod(t.c_str(), 0777);
    chmod(outside.c_str(), 0777);
    chmod((outside + "/victim").c_str(), 0666);
    zt::ChildResult r = zt::RunInChild([&] {
      if (nobody && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                     setresuid(kNobody, kNobody, kNobody) != 0))
        return 90;
      uid_t me = geteuid();
      Only({"-trees", "/t", "-into", t});
      Restore(Info(1, OBJ_DIR, "/t", me), t + "/t");
      Restore(Info(2, OBJ_DIR, "/t/d", me), t + "/t/d");
      Restore(Info(3, OBJ_FILE, "/t/d/f1", me, 2), t + "/t/d/f1", "f1");
      // The swap comes at the first open of a name ending in "f2", whether
      // by its whole path or below its directory's descriptor.
      static std::string dir, moved, victim;
      dir = t + "/t/d";
      moved = t + "/t/moved";
      victim = outside;
      static auto swapAt = [](const char* name) {
        const char* slash = strrchr(name, '/');
        if (strcmp(slash != nullptr ? slash + 1 : name, "f2") != 0 || dir.empty()) return;
        rename(dir.c_str(), moved.c_str());
        symlink(victim.c_str(), dir.c_str());
        dir.clear();
      };
      zt::SysTableGuard guard;
      cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
        swapAt(name);
        return CmnSysDefaults().openat(fd, name, flags, mode);
      };
      cmnSys.open = [](const char* name, int flags, mode_t mode) {
        swapAt(name);
        return CmnSysDefaults().open(name, flags, mode);
      };
      Restore(Info(4, OBJ_FILE, "/t/d/f2", me, 2), t + "/t/d/f2", "f2");
      Restore(Info(5, OBJ_FILE, "/t/d/f3", me, 2), t + "/t/d/f3", "f3");
      Restore(Info(6, OBJ_FILE, "/t/g", me, 1), t + "/t/g", "g");
      RdaApplyPendingAttributes(0);
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const char* f : {"/f1", "/f2", "/f3"}) EXPECT_FALSE(Exists(outside + f)) << f;
    EXPECT_EQ(zt::ReadFile(outside + "/victim"), "precious");
    EXPECT_EQ(zt::ReadFile(t + "/t/moved/f2"), "f2");
    EXPECT_EQ(zt::ReadFile(t + "/t/moved/f3"), "f3");
    EXPECT_EQ(zt::CountOf(r.out, "/t/d was replaced by another object during the restore"), 1) << r.out;
  }
}

// In a directory the restore made, a name is known to be missing the first
// time it is asked about: no lookup before the object is made.  Asked again
// (the stream names it twice), the disk answers, so -overwrite replaces
// what the first object made.  In a directory that was there before, every
// name is looked up.
TEST_F(Objects, NamesInADirectoryTheRestoreMadeAreLookedUpOnlyWhenAskedAgain) {
  Only({"-trees", "/t", "-into", target, "-overwrite"});
  uid_t me = geteuid();
  mkdir((target + "/t").c_str(), 0755);
  mkdir((target + "/t/old").c_str(), 0755);
  // The names looked up below a directory's descriptor.
  static std::vector<std::string> looked;
  looked.clear();
  zt::SysTableGuard guard;
  cmnSys.fstatat = [](int fd, const char* name, struct stat* st, int flags) {
    if (fd != AT_FDCWD && name[0] != '\0') looked.push_back(name);
    return CmnSysDefaults().fstatat(fd, name, st, flags);
  };
  auto lookedUp = [](const std::string& name) { return std::count(looked.begin(), looked.end(), name); };
  Restore(Info(1, OBJ_FILE, "/t/old/f", me, 1), target + "/t/old/f", "1");
  EXPECT_EQ(lookedUp("f"), 1) << "/t/old was there before: its names are looked up";
  Restore(Info(2, OBJ_DIR, "/t/d", me), target + "/t/d");
  looked.clear();
  Restore(Info(3, OBJ_FILE, "/t/d/f", me, 1), target + "/t/d/f", "a");
  Restore(Info(4, OBJ_FILE, "/t/d/g", me, 1), target + "/t/d/g", "b");
  EXPECT_EQ(lookedUp("f") + lookedUp("g"), 0) << "names in a directory the restore made";
  Restore(Info(5, OBJ_FILE, "/t/d/f", me, 1), target + "/t/d/f", "c");
  EXPECT_GE(lookedUp("f"), 1) << "a name asked about again";
  RdaApplyPendingAttributes(0);
  EXPECT_EQ(zt::ReadFile(target + "/t/d/f"), "c");
  EXPECT_EQ(zt::ReadFile(target + "/t/d/g"), "b");
  EXPECT_EQ(zt::ReadFile(target + "/t/old/f"), "1");
}

}  // namespace

// A directory the restore made gets its owner and mode only where they
// differ from what the check that it still stands at its name found: at its
// end record the form it keeps while its contents come (its mode with the
// owner's bits), when the restore leaves it its own.  Its times come both
// times.
TEST_F(Objects, ADirectoryGetsOnlyTheAttributesItLacks) {
  mode_t mask = umask(022);
  Restore(Info(1, OBJ_DIR, "/t", geteuid()), target + "/t");
  struct Counts {
    int chmods, chowns, times;
  };
  auto counted = [](const zt::SysFaults& f) {
    return Counts{f.Calls(CmnSysId::fchmod) + f.Calls(CmnSysId::fchmodat) + f.Calls(CmnSysId::fchmodat2) +
                      f.Calls(CmnSysId::chmod),
                  f.Calls(CmnSysId::fchown) + f.Calls(CmnSysId::fchownat),
                  f.Calls(CmnSysId::futimens) + f.Calls(CmnSysId::utimensat)};
  };
  // What a file costs, for the files that make the restore leave each
  // directory below.
  uint32_t id = 2;
  Counts file;
  {
    zt::SysFaults faults;
    Restore(Info(id++, OBJ_FILE, "/t/f", geteuid(), 1), target + "/t/f", "f");
    file = counted(faults);
  }
  struct Case {
    const char* name;
    mode_t mode;
    int chmods;
  } cases[] = {{"/t/a", 0755, 0}, {"/t/b", 0555, 2}, {"/t/c", 0700, 0}, {"/t/d", 0775, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjAttrInfo info = Info(id++, OBJ_DIR, c.name, geteuid());
    info.gid = getegid();
    info.mode = c.mode;
    zt::SysFaults faults;
    Restore(info, target + c.name);
    // A file beside it: the restore leaves the directory.
    std::string next = std::string(c.name) + "f";
    Restore(Info(id++, OBJ_FILE, next.c_str(), geteuid(), 1), target + next, "f");
    Counts n = counted(faults);
    EXPECT_EQ(n.chmods - file.chmods, c.chmods);
    EXPECT_EQ(n.chowns - file.chowns, 0);
    EXPECT_EQ(n.times - file.times, 2) << "at its end record and when the restore leaves it";
    struct stat st {};
    ASSERT_EQ(lstat((target + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
  }
  umask(mask);
}

// Root makes a symbolic link in a directory it made: its name is not looked
// up (the link's creation, when its target comes, asks about it again), the
// link is recorded as made by the identity its own descriptor saw, and it is
// given to its owner once, through that descriptor, never again by its name.
TEST_F(Objects, ALinkInADirectoryTheRestoreMadeCostsNoLookupAndOneHandOver) {
  if (geteuid() != 0) GTEST_SKIP() << "giving links other owners needs root";
  Restore(Info(1, OBJ_DIR, "/t", 0), target + "/t");
  Restore(Info(2, OBJ_DIR, "/t/d", 0), target + "/t/d");
  static std::vector<std::string> looked, chowned;
  looked.clear();
  chowned.clear();
  zt::SysTableGuard guard;
  cmnSys.fstatat = [](int fd, const char* name, struct stat* st, int flags) {
    if (fd != AT_FDCWD && name[0] != '\0') looked.push_back(name);
    return CmnSysDefaults().fstatat(fd, name, st, flags);
  };
  cmnSys.fchownat = [](int fd, const char* name, uid_t uid, gid_t gid, int flags) {
    chowned.push_back(name);
    return CmnSysDefaults().fchownat(fd, name, uid, gid, flags);
  };
  const std::string link = target + "/t/d/l";
  ObjAttrInfo info = Info(3, OBJ_SLINK, "/t/d/l", kNobody);
  ASSERT_EQ(BuildOutputName(&info, link.c_str()), 1);
  const std::string text = "../elsewhere";
  std::vector<char> rec(88 + text.size() + 1);
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_OBJ_DATA, 0, 2, static_cast<uint32_t>(rec.size()));
  DaRecHeaderPut(reinterpret_cast<unsigned char*>(rec.data()), &h);
  DaObjDataRecord d{};
  d.objId = 3;
  d.lenLow = static_cast<uint16_t>(text.size() + 1);
  d.dataOff = 88;
  DaObjDataRecPut(reinterpret_cast<unsigned char*>(rec.data()), &d);
  memcpy(rec.data() + 88, text.c_str(), text.size() + 1);
  curRec = rec.data();
  RdaObjDataRec();
  curRec = endRecord;
  FinishActiveRestore();
  curRec = nullptr;
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(std::count(looked.begin(), looked.end(), "l"), 0) << "no lookup of the link's name";
  EXPECT_EQ(chowned, std::vector<std::string>{""}) << "given away once, through its own descriptor";
  EXPECT_EQ(RdaMadeLinkIs(link.c_str()), 1);
}

// A directory the restore made is asked about its status twice in all: at
// its end record one fstat of the descriptor it was just opened as (nothing
// walked since, so the name still leads to it), which keeps its identity;
// when the restore leaves it, one lookup of its name, compared with that
// identity.
TEST_F(Objects, ADirectoryTheRestoreMadeIsCheckedOnceAtItsEndAndOnceWhenLeft) {
  uid_t me = geteuid();
  mkdir((target + "/t").c_str(), 0755);
  // The identities every status call saw: the directory's are counted.
  static std::vector<ino_t> seen;
  seen.clear();
  zt::SysTableGuard guard;
  cmnSys.fstatat = [](int fd, const char* name, struct stat* st, int flags) {
    int rc = CmnSysDefaults().fstatat(fd, name, st, flags);
    if (rc == 0) seen.push_back(st->st_ino);
    return rc;
  };
  cmnSys.fstat = [](int fd, struct stat* st) {
    int rc = CmnSysDefaults().fstat(fd, st);
    if (rc == 0) seen.push_back(st->st_ino);
    return rc;
  };
  ObjAttrInfo info = Info(1, OBJ_DIR, "/t/d", me);
  info.gid = getegid();
  Restore(info, target + "/t/d");
  // Its contents, then an object beside it: the restore leaves it.
  Restore(Info(2, OBJ_FILE, "/t/d/f", me, 1), target + "/t/d/f", "f");
  Restore(Info(3, OBJ_FILE, "/t/g", me, 1), target + "/t/g", "g");
  struct stat st {};
  ASSERT_EQ(lstat((target + "/t/d").c_str(), &st), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), st.st_ino), 2) << "an fstat at its end, a lookup when left";
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(zt::ReadFile(target + "/t/d/f"), "f");
}

// The identity a check keeps finds a directory swapped for another
// directory as surely as for a link.
TEST_F(At, ADirectorySwappedForAnotherDirectoryIsFound) {
  std::string d = target + "/d";
  mkdir(d.c_str(), 0755);
  ASSERT_GE(RdaAtDir(d.c_str(), 1), 0);
  ASSERT_GE(RdaAtDir(d.c_str(), 1), 0) << "still there";
  ASSERT_EQ(rename(d.c_str(), (target + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(RdaAtDir(d.c_str(), 1), -1);
  EXPECT_EQ(errno, EXDEV);
}

// The volume of an object in a directory is the directory's: the restore
// looks for it once, for the directory, and not again for the objects in it
// (the first one included).  An object in another directory is looked for
// again.
TEST_F(Objects, TheObjectsOfADirectoryTakeItsVolume) {
  uid_t me = geteuid();
  mkdir((target + "/t").c_str(), 0755);
  static std::vector<std::string> asked;
  asked.clear();
  static int (*real)(const char*);
  real = bdaSwitch.SysCheckForNFS;
  struct Restorer {
    ~Restorer() { bdaSwitch.SysCheckForNFS = real; }
  } restorer;
  bdaSwitch.SysCheckForNFS = [](const char* path) {
    asked.push_back(path);
    return real(path);
  };
  Restore(Info(1, OBJ_DIR, "/t/d", me), target + "/t/d");
  ASSERT_FALSE(asked.empty()) << "the directory's volume is looked for";
  EXPECT_EQ(asked.front(), target + "/t/d");
  asked.clear();
  Restore(Info(2, OBJ_FILE, "/t/d/f", me, 1), target + "/t/d/f", "f");
  Restore(Info(3, OBJ_FILE, "/t/d/g", me, 1), target + "/t/d/g", "g");
  EXPECT_EQ(asked, std::vector<std::string>{}) << "its files take the directory's volume";
  ASSERT_NE(SysVolume.path, nullptr);
  asked.clear();
  Restore(Info(4, OBJ_DIR, "/t/e", me), target + "/t/e");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), target + "/t/e");
  asked.clear();
  // A file of another directory: its own volume.
  Restore(Info(5, OBJ_FILE, "/t/d/h", me, 1), target + "/t/d/h", "h");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), target + "/t/d/h");
  RdaApplyPendingAttributes(0);
  EXPECT_EQ(zt::ReadFile(target + "/t/d/f"), "f");
}
