// The walk below the restore's targets in-process: links on the way (kept,
// made by the restore, leading outside, absolute), the walk without
// openat2, what a followed link may open (no FIFO blocks), a directory
// swapped for a link found when it is finished, and the races of the object
// layer through the system-call seam: a directory swapped for a link to a
// victim between two objects, as root and as nobody; a directory stays
// root's until its contents are restored.
//
// A local user (nobody, a child of race::Racer, racetest.h, acting at the
// exact system call through the seam) prepares or races a root restore:
// her links at and above an in-place root (one swapped in after its look,
// one root's link leads to or through); her link to root's file under
// -overwrite -slink; her link swapped in for root's kept link after the look
// that approved it, only around the walk's open of it, between the walk's
// look and the read of its text, or right after the look that keeps it as a
// folder; a kept link she removes and makes again as her own with its inode
// number (on a fresh ext4 volume, race::FreshVolume, where
// race::RecycleLink gets the number back unless the restore holds the
// link): her link kept as her folder, root's link at a tree's root in her
// folder, root's link to a missing file after the look that approved it;
// objects swapped in after mknodat and before a link's give-away (or the
// link its owner makes where root may not give it away) that each pass all
// but one check of the object held (type, one link, its maker), or her
// link to a FIFO that would pass them all; a file swapped in before linkat
// or at the new name right after it; a folder planted in a 01777 folder or
// swapped in right after mkdirat; a third user's folder (uid 1000) she
// renamed to a name of the backup, and her own folder where the backup has
// another owner's (neither given away nor filled, in merge, -overwrite and
// old merge); root's folder filled with another owner's files, probed from
// her process while it is filled; a file written in place that gets another
// name right before it is opened or while it is written; a third user's
// file and folder and a hard-link group through her links under -overwrite
// -slink; her link to a third user's folder where a folder comes; her
// default ACLs (set through system.posix_acl_default) on a folder taken
// over; her folder as a tree's root and as the -into target; a folder made
// that cannot be opened; a link kept as a tree's root folder; and a file
// planted at the name of one made at its name in the restore's own folder
// (never written into).
#include "rda/rdaat.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "rda/conflicttest.h"
#include "rda/madelink.h"
#include "rda/objattr.h"
#include "rda/racetest.h"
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
  // The directory `d`, checked before (twice: the second check asks only
  // its name) or only walked into, is moved away and `swap` puts something
  // else at its name: the next check finds it (-1, EXDEV).
  static void ExpectSwapFound(const std::string& d, bool checked, const std::function<void()>& swap) {
    mkdir(d.c_str(), 0755);
    RdaAtName n;
    if (checked) {
      ASSERT_GE(RdaAtDir(d.c_str(), 1), 0);
      ASSERT_GE(RdaAtDir(d.c_str(), 1), 0) << "still there";
    } else {
      ASSERT_EQ(RdaAtResolve((d + "/x").c_str(), &n), 1);
    }
    ASSERT_EQ(rename(d.c_str(), (d + ".moved").c_str()), 0);
    swap();
    errno = 0;
    EXPECT_EQ(RdaAtDir(d.c_str(), 1), -1);
    EXPECT_EQ(errno, EXDEV);
  }
  std::string target, outside;
};

// A link inside the target is not walked through, one level below it or
// several (those in one openat2 call), until the conflict resolution keeps
// it; once it is recorded as made by this restore, not even then.
TEST_F(At, AWalkFollowsOnlyTheLinksTheConflictResolutionKept) {
  mkdir((target + "/a").c_str(), 0755);
  mkdir((target + "/a/b").c_str(), 0755);
  ASSERT_EQ(symlink("a", (target + "/l").c_str()), 0);
  const struct {
    const char* what;
    std::string path, made;  // resolved below the link; made there once it is kept
  } cases[] = {{"one level", target + "/l/x", target + "/a/x"},
               {"several levels", target + "/l/b/y", target + "/a/b/y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RdaAtFree();
    RdaMadeLinkFree();
    RdaAtName n;
    {
      zt::SysFaults faults;
      errno = 0;
      EXPECT_EQ(RdaAtResolve(c.path.c_str(), &n), 0);
      EXPECT_EQ(errno, ELOOP);
      EXPECT_EQ(std::string(RdaAtFailedAt()), target + "/l");
      if (c.path == target + "/l/b/y") {
        EXPECT_GE(faults.Calls(CmnSysId::openat2), 1) << "several levels go to openat2 first";
      }
    }
    RdaAtAllowLink((target + "/l").c_str());
    ASSERT_EQ(RdaAtResolve(c.path.c_str(), &n), 1);
    EXPECT_STREQ(n.leaf, c.path.substr(c.path.rfind('/') + 1).c_str());
    ASSERT_EQ(mkdirat(n.dirfd, n.leaf, 0755), 0);
    EXPECT_TRUE(Exists(c.made));
    // Recorded as made (the walk kept so far forgotten, as the restore
    // forgets a path it changes): refused again.
    RdaMadeLinkAdd((target + "/l").c_str());
    RdaAtForget(target.c_str());
    errno = 0;
    EXPECT_EQ(RdaAtResolve(c.path.c_str(), &n), 0);
    EXPECT_EQ(errno, ELOOP);
  }
}

// Each link kept all the same: never followed when it leads outside the
// target, is absolute, or was made by this restore; nor when another link on
// its way (a folder of its text) leads outside, or was made by this restore.
TEST_F(At, AKeptLinkLeadsNowhereOutsideTheTarget) {
  struct Case {
    const char* what;
    std::string text;
    bool made;
    int err;
  };
  mkdir((target + "/a").c_str(), 0755);
  mkdir((outside + "/in").c_str(), 0755);
  const Case cases[] = {
      {"above the target", "../outside", false, EXDEV},
      {"absolute", outside, false, EXDEV},
      {"through another link above", "b", false, EXDEV},
      {"made by the restore", "a", true, ELOOP},
      {"through another link on its way", "c/in", false, EXDEV},
      {"through a link the restore made", "m", false, ELOOP},
  };
  ASSERT_EQ(symlink("../../outside", (target + "/b").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (target + "/c").c_str()), 0);
  ASSERT_EQ(symlink("a", (target + "/m").c_str()), 0);
  RdaMadeLinkAdd((target + "/m").c_str());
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

// A directory swapped for a link is found by the next check of it: also by
// the first one, when the directory was only walked into before.
TEST_F(At, ADirectorySwappedForALinkIsFound) {
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked before the swap" : "walked into before the swap");
    std::string d = target + (checked ? "/d" : "/e");
    ExpectSwapFound(d, checked, [&] { ASSERT_EQ(symlink(outside.c_str(), d.c_str()), 0); });
  }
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
  // The data record of the symbolic link `id` holding its target `text`,
  // handed to the data path as the record loop hands it over.
  void LinkTarget(uint32_t id, const std::string& text) {
    std::vector<char> rec(88 + text.size() + 1);
    DaRecHeader h;
    DaRecHeaderInit(&h, DA_REC_OBJ_DATA, 0, 2, static_cast<uint32_t>(rec.size()));
    DaRecHeaderPut(reinterpret_cast<unsigned char*>(rec.data()), &h);
    DaObjDataRecord d{};
    d.objId = id;
    d.lenLow = static_cast<uint16_t>(text.size() + 1);
    d.dataOff = 88;
    DaObjDataRecPut(reinterpret_cast<unsigned char*>(rec.data()), &d);
    memcpy(rec.data() + 88, text.c_str(), text.size() + 1);
    curRec = rec.data();
    RdaObjDataRec();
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
      // The swap comes at the creation of f2: the first file made from here
      // on (without its name, in its folder), or the first open of a name
      // ending in "f2", by its whole path or below its directory's
      // descriptor.
      static std::string dir, moved, victim;
      dir = t + "/t/d";
      moved = t + "/t/moved";
      victim = outside;
      static auto swapAt = [](const char* name, int flags) {
        const char* slash = strrchr(name, '/');
        if ((strcmp(slash != nullptr ? slash + 1 : name, "f2") != 0 && (flags & O_TMPFILE) != O_TMPFILE) ||
            dir.empty())
          return;
        rename(dir.c_str(), moved.c_str());
        symlink(victim.c_str(), dir.c_str());
        dir.clear();
      };
      zt::SysTableGuard guard;
      cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
        swapAt(name, flags);
        return CmnSysDefaults().openat(fd, name, flags, mode);
      };
      cmnSys.open = [](const char* name, int flags, mode_t mode) {
        swapAt(name, flags);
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

// In a folder the restore made and holds as its own, a file is made at its
// name, with O_EXCL: where something stands at the name by then (the walk
// takes a name there for free without a look), it is never opened and
// written into with the tail it had; the file written goes, named, and
// what stood there stays as it was.
TEST_F(Objects, AFileMadeAtItsNameNeverWritesIntoWhatStandsThere) {
  const uid_t me = geteuid();
  Restore(Info(1, OBJ_DIR, "/t", me), target + "/t");
  static std::string planted;
  static int atName;
  planted = target + "/t/f";
  atName = 0;
  zt::SysTableGuard guard;
  cmnSys.openat = [](int dirfd, const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && (flags & O_TMPFILE) != O_TMPFILE && strcmp(path, "f") == 0) {
      atName++;
      zt::WriteFile(planted, "what stood there, with its tail");
    }
    return CmnSysDefaults().openat(dirfd, path, flags, mode);
  };
  Restore(Info(2, OBJ_FILE, "/t/f", me, 3), target + "/t/f", "new");
  EXPECT_EQ(atName, 1) << "not made at its name";
  EXPECT_EQ(zt::ReadFile(planted), "what stood there, with its tail");
  EXPECT_EQ(ReportNumbers(), std::vector<int>{13});
}

// A directory the restore made gets its owner and mode only where they
// differ from what the check that it still stands at its name found: it is
// made in the form it keeps while its contents come (its owner's bits
// only), so its end record sets no mode, and when the restore leaves it its
// own mode comes where that differs.  Its times come both times.  The
// comparison takes the set-id and sticky bits too: a directory made in a
// set-gid folder (mkdir hands the bit down) and an existing one with such
// bits end with the recorded mode alone.
TEST_F(Objects, ADirectoryGetsOnlyTheAttributesItLacks) {
  mode_t mask = umask(022);
  // /t was there before, so the existing directories planted in it are
  // looked up as such.
  ASSERT_EQ(mkdir((target + "/t").c_str(), 0755), 0);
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
    mode_t existing;    // the mode of the directory there before; 0: made by the restore
    bool setgidParent;  // made while /t is set-gid
  } cases[] = {{"/t/a", 0755, 1, 0, false},    {"/t/b", 0555, 1, 0, false},   {"/t/c", 0700, 0, 0, false},
               {"/t/d", 0775, 1, 0, false},    {"/t/e", 0755, 2, 0, true},    {"/t/g", 0700, 1, 0, true},
               {"/t/h", 0755, 1, 02755, false}, {"/t/i", 0755, 1, 01755, false}, {"/t/j", 0755, 1, 01777, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing != 0) {
      ASSERT_EQ(mkdir((target + c.name).c_str(), 0700), 0);
      ASSERT_EQ(chmod((target + c.name).c_str(), c.existing), 0);
    }
    ASSERT_EQ(chmod((target + "/t").c_str(), c.setgidParent ? 02755 : 0755), 0);
    ObjAttrInfo info = Info(id++, OBJ_DIR, c.name, geteuid());
    info.gid = getegid();
    info.mode = c.mode;
    zt::SysFaults faults;
    Restore(info, target + c.name);
    if (c.setgidParent) {
      ASSERT_EQ(chmod((target + "/t").c_str(), 0755), 0);
    }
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
  LinkTarget(3, "../elsewhere");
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
// directory as surely as for a link; so does the first check of a directory
// only walked into before.
TEST_F(At, ADirectorySwappedForAnotherDirectoryIsFound) {
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked before the swap" : "walked into before the swap");
    std::string d = target + (checked ? "/d" : "/e");
    ExpectSwapFound(d, checked, [&] { ASSERT_EQ(mkdir(d.c_str(), 0755), 0); });
  }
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

// ---- A local user who prepares or races the restore ------------------------------
//
// Root restores into a tree where a user (nobody, a child of race::Racer)
// owns folders or may write them.  What the user prepares she makes as
// herself before the restore; what she races she does at the exact system
// call of the restore, through the seam: the hook has the change made, then
// lets the call go on.

namespace {

const uid_t kOther = 4321;  // the backed-up owner of another user's objects
const uid_t kThird = 1000;  // a third user, beside nobody and root

// The hook of the system calls Users::Install points at Users::At: the
// racer's act runs when a call of a kind names a leaf (before it is made or
// after), each time (`every`) or only the first; `results` collects the
// acts' answers.
struct Rule {
  std::string call, leaf;
  bool before;
  size_t act;
  bool every;
};
struct RaceHook {
  race::Racer* racer = nullptr;
  std::vector<Rule> rules;
  std::vector<int> results;
  std::set<size_t> done;
  void Clear() { *this = RaceHook(); }
};
RaceHook hook;

class Users : public Objects {
 protected:
  void SetUp() override {
    Objects::SetUp();
    // Everyone may walk down to the test's folders.
    chmod(dir.path().c_str(), 0755);
    chmod(target.c_str(), 0755);
    chmod(outside.c_str(), 0755);
  }
  void TearDown() override {
    hook.Clear();
    Objects::TearDown();
  }
  // The object `info` at `out` as the record loop hands it over; the
  // object layer's answer (0: not restored).
  int Try(const ObjAttrInfo& info, const std::string& out, const std::string& data = "") {
    int r = BuildOutputName(&info, out.c_str());
    if (r == 1 && !data.empty()) bdaSwitch.SysRestoreData(&SysActArray[SysActNext], data.data(), data.size());
    if (r != 1) SysActNext = -1;
    curRec = endRecord;
    FinishActiveRestore();
    curRec = nullptr;
    return r;
  }
  ObjAttrInfo Owned(uint32_t id, uint32_t type, const char* name, uid_t owner, unsigned mode, int64_t size = 0) {
    ObjAttrInfo info = Info(id, type, name, owner, size);
    info.mode = mode;
    return info;
  }
  // A report holding `text`.
  static bool Reported(const std::string& text) {
    for (const rt::Report& r : rt::Reports())
      if (r.text.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string AllReports() {
    std::string all;
    for (const rt::Report& r : rt::Reports()) all += r.text + "\n";
    return all;
  }
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
  }
  static void At(const char* call, const char* name, bool before) {
    const char* slash = name != nullptr ? strrchr(name, '/') : nullptr;
    std::string leaf = slash != nullptr ? slash + 1 : (name != nullptr ? name : "");
    for (size_t i = 0; i < hook.rules.size(); i++) {
      const Rule& r = hook.rules[i];
      if (r.call != call || r.leaf != leaf || r.before != before || (!r.every && hook.done.count(i) != 0)) continue;
      hook.done.insert(i);
      hook.results.push_back(hook.racer->Do(r.act));
    }
  }
  // A case of its own: no reports yet, and the calls `rules` name handed to
  // At, which has `user` act there.  The caller's SysTableGuard restores
  // the calls.
  static void Arm(race::Racer* user, std::vector<Rule> rules) {
    rt::Reports().clear();
    hook.Clear();
    hook.racer = user;
    hook.rules = std::move(rules);
    Install();
  }
  // Points the calls the rules name at At.
  static void Install() {
    cmnSys.mknodat = [](int fd, const char* name, mode_t mode, dev_t dev) {
      At("mknodat", name, true);
      int rc = CmnSysDefaults().mknodat(fd, name, mode, dev);
      At("mknodat", name, false);
      return rc;
    };
    cmnSys.mkdirat = [](int fd, const char* name, mode_t mode) {
      At("mkdirat", name, true);
      int rc = CmnSysDefaults().mkdirat(fd, name, mode);
      At("mkdirat", name, false);
      return rc;
    };
    cmnSys.symlinkat = [](const char* text, int fd, const char* name) {
      At("symlinkat", name, true);
      int rc = CmnSysDefaults().symlinkat(text, fd, name);
      At("symlinkat", name, false);
      return rc;
    };
    cmnSys.linkat = [](int fromfd, const char* from, int tofd, const char* to, int flags) {
      At("linkat", to, true);
      int rc = CmnSysDefaults().linkat(fromfd, from, tofd, to, flags);
      At("linkat", to, false);
      return rc;
    };
    cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
      At("openat", name, true);
      int rc = CmnSysDefaults().openat(fd, name, flags, mode);
      At("openat", name, false);
      return rc;
    };
    cmnSys.fstatat = [](int fd, const char* name, struct stat* st, int flags) {
      At("fstatat", name, true);
      int rc = CmnSysDefaults().fstatat(fd, name, st, flags);
      At("fstatat", name, false);
      return rc;
    };
  }
};

// errno of a failed call, 0 for success: the racer's answer.
int Errno(int rc) { return rc == 0 ? 0 : (errno != 0 ? errno : 255); }

// What the user can do with the file `path` in the folder `folder` being
// filled, when she can see it at all: 1 read it, 2 move it away (and back),
// 4 find the folder open to others (group or other bits).
int Probe(const std::string& path, const std::string& folder) {
  struct stat seen {};
  if (lstat(path.c_str(), &seen) != 0) return 0;
  int can = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    can |= 1;
    close(fd);
  }
  std::string moved = path + ".moved";
  if (rename(path.c_str(), moved.c_str()) == 0) {
    can |= 2;
    rename(moved.c_str(), path.c_str());
  }
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && access(folder.c_str(), X_OK) == 0) can |= 4;
  return can;
}

}  // namespace

// A user's symbolic link at or above the root of a restore in place is not
// followed: it is refused with a report naming it, and nothing is made or
// changed where it leads; also when she swaps it in for a folder above the
// root right after the restore looked at the folder.  Under -overwrite
// -slink a user's link to a file of root's (or to a missing one in root's
// folder) is not written through, and her link below the root to a folder
// of root's is not kept as a folder; one of root's to a missing file makes
// it.  A link of root's on the way (as
// /home -> /export/home) keeps working, but not through a user's link it
// leads to, nor through one on the way its text names.
TEST_F(Users, AUsersLinkAtOrAboveAnInPlaceRootIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string secret = Dir("rootonly", 0700);
  ASSERT_EQ(mkdir((secret + "/keep").c_str(), 0700), 0);
  zt::WriteFile(secret + "/file", "root's");
  chmod((secret + "/file").c_str(), 0600);
  const std::string home = Dir("home");
  const std::string x = home + "/alice/x";
  mkdir((home + "/alice").c_str(), 0755);
  mkdir(x.c_str(), 0755);
  chown((home + "/alice").c_str(), race::kNobody, race::kNobody);
  chown(x.c_str(), race::kNobody, race::kNobody);
  ASSERT_EQ(symlink(home.c_str(), (root + "/hostlink").c_str()), 0);
  const std::string sub = x + "/sub", hostX = root + "/hostlink/alice/x", swapped = x + "/swapped";
  // Her folder, which she swaps for a link while the restore walks past it.
  ASSERT_EQ(mkdir(swapped.c_str(), 0755), 0);
  chown(swapped.c_str(), race::kNobody, race::kNobody);
  // Links of root's in her folder, to a name she holds and through it.
  ASSERT_EQ(symlink("shared", (x + "/byroot").c_str()), 0);
  ASSERT_EQ(symlink("shared/keep", (x + "/byroot2").c_str()), 0);
  // One of root's to a file not there yet.
  ASSERT_EQ(symlink("plan.txt", (x + "/.plan").c_str()), 0);
  race::Racer user({[&] { return Errno(symlink(secret.c_str(), (x + "/sub").c_str())); },
                    [&] { return Errno(symlink((secret + "/file").c_str(), (x + "/.bashrc").c_str())); },
                    [&] { return Errno(symlink(secret.c_str(), (x + "/shared").c_str())); },
                    [&] {
                      if (rename(swapped.c_str(), (swapped + ".old").c_str()) != 0) return Errno(-1);
                      return Errno(symlink(secret.c_str(), swapped.c_str()));
                    },
                    [&] { return Errno(symlink(secret.c_str(), (x + "/lower").c_str())); },
                    [&] { return Errno(symlink((secret + "/made").c_str(), (x + "/.profile").c_str())); }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  ASSERT_EQ(user.Do(0), 0);
  ASSERT_EQ(user.Do(1), 0);
  ASSERT_EQ(user.Do(2), 0);
  ASSERT_EQ(user.Do(4), 0);
  ASSERT_EQ(user.Do(5), 0);
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::vector<std::tuple<uint32_t, std::string, uid_t>> objects;  // type, path, owner
    int restored;        // how many the object layer takes
    std::string report;  // a report that names the link
    std::vector<Rule> race;  // when the user acts
  } cases[] = {
      {"a user's link at the root", {"-trees", sub},
       {{OBJ_DIR, sub, 0}, {OBJ_DIR, sub + "/keep", race::kNobody}, {OBJ_FILE, sub + "/new", race::kNobody}}, 0,
       sub + " is a symbolic link of user 65534, which the restore does not follow", {}},
      {"a user's link above the root", {"-trees", sub + "/t"},
       {{OBJ_DIR, sub + "/t", 0}, {OBJ_FILE, sub + "/t/f", race::kNobody}}, 0,
       sub + " is a symbolic link of user 65534, which the restore does not follow", {}},
      {"-overwrite -slink: a user's link to root's file", {"-trees", x, "-overwrite", "-slink"},
       {{OBJ_FILE, x + "/.bashrc", race::kNobody}}, 0,
       x + "/.bashrc is a symbolic link of user 65534 to a file of user 0", {}},
      {"root's link on the way", {"-trees", hostX + "/d"},
       {{OBJ_DIR, hostX + "/d", race::kNobody}, {OBJ_FILE, hostX + "/d/f", race::kNobody}}, 2, "", {}},
      {"a user's link swapped in above the root after its look", {"-trees", swapped + "/t"},
       {{OBJ_DIR, swapped + "/t", 0}, {OBJ_FILE, swapped + "/t/f", race::kNobody}}, 0,
       swapped + "/t lies beyond the symbolic link " + swapped + ", which the restore does not follow",
       {{"fstatat", "swapped", false, 3, false}}},
      {"root's link at the root, leading through a user's link", {"-trees", x + "/byroot"},
       {{OBJ_DIR, x + "/byroot", 0}, {OBJ_FILE, x + "/byroot/f", race::kNobody}}, 0, "", {}},
      {"root's link at the root, leading on through a user's link", {"-trees", x + "/byroot2"},
       {{OBJ_DIR, x + "/byroot2", 0}, {OBJ_FILE, x + "/byroot2/f", race::kNobody}}, 0, "", {}},
      // Replaced by a folder, as without -slink: the stream's folder and what
      // it holds are restored there.
      {"-overwrite -slink: a user's link below the root to root's folder", {"-trees", x, "-overwrite", "-slink"},
       {{OBJ_DIR, x + "/lower", race::kNobody}, {OBJ_DIR, x + "/lower/keep", race::kNobody},
        {OBJ_FILE, x + "/lower/new", race::kNobody}}, 3, "", {}},
      {"-overwrite -slink: a user's link to a missing file in root's folder", {"-trees", x, "-overwrite", "-slink"},
       {{OBJ_FILE, x + "/.profile", race::kNobody}}, 0,
       x + "/.profile is a symbolic link of user 65534 that leads to no file", {}},
      {"-overwrite -slink: root's link to a missing file", {"-trees", x, "-overwrite", "-slink"},
       {{OBJ_FILE, x + "/.plan", race::kNobody}}, 1, "", {}},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A restore of its own.
    Only(c.words);
    SysActFree();
    zt::SysTableGuard guard;
    Arm(&user, c.race);
    int restored = 0;
    for (const auto& [type, path, owner] : c.objects) {
      ObjAttrInfo info = Owned(id++, type, path.c_str(), owner, type == OBJ_DIR ? 0755 : 0644, 4);
      restored += Try(info, path, type == OBJ_FILE ? "evil" : "");
    }
    RdaApplyPendingAttributes(0);
    EXPECT_EQ(hook.results, std::vector<int>(c.race.size(), 0)) << "the user's change";
    EXPECT_EQ(restored, c.restored) << AllReports();
    if (!c.report.empty()) {
      EXPECT_TRUE(Reported(c.report)) << AllReports();
    }
    // Where the user's links lead nothing was made or changed.
    struct stat keep = Lstat(secret + "/keep"), file = Lstat(secret + "/file");
    EXPECT_EQ(keep.st_uid, 0u);
    EXPECT_EQ(keep.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(zt::ReadFile(secret + "/file"), "root's");
    for (const char* n : {"/new", "/t", "/f", "/made", "/keep/f"}) EXPECT_FALSE(Exists(secret + n)) << n;
  }
  EXPECT_EQ(zt::ReadFile(x + "/d/f"), "evil") << "through root's link";
  EXPECT_EQ(zt::ReadFile(x + "/lower/new"), "evil") << "in the folder that replaced her link";
  EXPECT_EQ(zt::ReadFile(x + "/plan.txt"), "evil") << "made through root's link";
  EXPECT_TRUE(S_ISLNK(Lstat(x + "/.plan").st_mode));
}

// Another object, swapped in by a user who may write the folder right after
// mknodat made a FIFO there, gets none of the FIFO's owner, mode and times:
// the node is held by the descriptor opened right after it was made, and
// checked to be a FIFO with one link of root's; the swap is reported.  Each
// row passes all but one of those checks: a hard link of root's file, her
// own FIFO, a second name of root's FIFO elsewhere (a hard link root made
// there) and a file of root's with one name, each moved to the FIFO's name;
// and her symbolic link to a FIFO of root's with one name, which is held as
// the link it is, never as what it leads to.
TEST_F(Users, AnObjectSwappedInAfterMknodatGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string shared = target + "/t/shared", victim = outside + "/victim";
  const std::string rootFifo = outside + "/fifo", rootFile = shared + "/rootfile", lone = outside + "/lone";
  mkdir((target + "/t").c_str(), 0755);
  mkdir(shared.c_str(), 0777);
  chmod(shared.c_str(), 0777);
  chmod(victim.c_str(), 0666);
  ASSERT_EQ(mkfifo(rootFifo.c_str(), 0600), 0);
  ASSERT_EQ(link(rootFifo.c_str(), (shared + "/spare").c_str()), 0);
  ASSERT_EQ(mkfifo(lone.c_str(), 0600), 0);
  zt::WriteFile(rootFile, "root's");
  chmod(rootFile.c_str(), 0600);
  race::Racer user({[&] {
                      if (link(victim.c_str(), (shared + "/tmp").c_str()) != 0) return Errno(-1);
                      return Errno(rename((shared + "/tmp").c_str(), (shared + "/n").c_str()));
                    },
                    [&] {
                      if (mkfifo((shared + "/mine").c_str(), 0600) != 0) return Errno(-1);
                      return Errno(rename((shared + "/mine").c_str(), (shared + "/n2").c_str()));
                    },
                    [&] { return Errno(rename((shared + "/spare").c_str(), (shared + "/n3").c_str())); },
                    [&] { return Errno(rename(rootFile.c_str(), (shared + "/n4").c_str())); },
                    [&] {
                      if (symlink(lone.c_str(), (shared + "/mine").c_str()) != 0) return Errno(-1);
                      return Errno(rename((shared + "/mine").c_str(), (shared + "/n5").c_str()));
                    }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  const struct {
    const char* what;
    const char* name;     // the FIFO's
    size_t act;           // the user's swap
    uid_t owner;          // the FIFO's backed-up owner
    std::string swapped;  // a name of what she swapped in
    uid_t uid;            // its owner and mode, which stay
    mode_t mode;
  } cases[] = {{"a hard link of root's file", "n", 0, race::kNobody, victim, 0, 0666},
               {"her own FIFO", "n2", 1, kOther, shared + "/n2", race::kNobody, 0600},
               {"a second name of root's FIFO", "n3", 2, kOther, rootFifo, 0, 0600},
               {"root's file with one name", "n4", 3, kOther, shared + "/n4", 0, 0600},
               {"her link to root's FIFO with one name", "n5", 4, kOther, lone, 0, 0600}};
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::SysTableGuard guard;
    Arm(&user, {{"mknodat", c.name, false, c.act, false}});
    const std::string n = shared + "/" + c.name;
    Try(Owned(id++, OBJ_FIFO, ("/t/shared/" + std::string(c.name)).c_str(), c.owner, 0640), n);
    ASSERT_EQ(hook.results, std::vector<int>{0}) << "the user could not swap (protected_hardlinks?)";
    struct stat st = Lstat(c.swapped);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.uid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_TRUE(Reported(n + " was replaced by another object right after it was made")) << AllReports();
  }
  EXPECT_EQ(zt::ReadFile(victim), "precious");
  EXPECT_EQ(zt::ReadFile(shared + "/n4"), "root's");
}

// The other names of a hard-link group are linked from the descriptor of
// the file just made: a file a user swaps in at the first name before the
// link is made gets no name in a folder she cannot write, and the failure
// is reported.  The new name is checked to hold the file once it is made:
// a file she moves there right after linkat (in a folder she may write) is
// reported as the link not made, and keeps her data.
TEST_F(Users, AFileSwappedInBeforeLinkatGetsNoName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string d = target + "/t/d", e = target + "/t/e", e2 = target + "/t/e2";
  mkdir((target + "/t").c_str(), 0755);
  mkdir(d.c_str(), 0777);
  chmod(d.c_str(), 0777);
  mkdir(e.c_str(), 0755);
  mkdir(e2.c_str(), 0777);
  chmod(e2.c_str(), 0777);
  race::Racer user({[&] {
                      zt::WriteFile(d + "/mine", "hers");
                      return Errno(rename((d + "/mine").c_str(), (d + "/f").c_str()));
                    },
                    [&] {
                      zt::WriteFile(e2 + "/mine", "hers");
                      return Errno(rename((e2 + "/mine").c_str(), (e2 + "/g").c_str()));
                    }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  const struct {
    const char* what;
    uint32_t id;
    const char* first;  // the group's names
    const char* other;
    Rule race;
  } cases[] = {{"her file at the first name before linkat", 9, "/t/d/f", "/t/e/g", {"linkat", "g", true, 0, false}},
               {"her file at the new name after linkat", 10, "/t/d/f2", "/t/e2/g", {"linkat", "g", false, 1, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = target + c.first, other = target + c.other;
    HardLinkAddName(c.id, c.first);
    HardLinkAddName(c.id, c.other);
    zt::SysTableGuard guard;
    Arm(&user, {c.race});
    ObjAttrInfo info = Owned(c.id, OBJ_FILE, c.first, 0, 0644, 4);
    info.objFlags = FLAG_HLINK_DATA;
    ASSERT_EQ(BuildOutputName(&info, first.c_str()), 1);
    // As the end of the object does it: the file gets its name, then its
    // other names.
    bdaSwitch.SysRestoreData(&SysActArray[SysActNext], "data", 4);
    PosixFileLinkIn(&SysFile, 1);
    CreateHardLinks(&SysActArray[SysActNext]);
    curRec = endRecord;
    FinishActiveRestore();
    curRec = nullptr;
    ASSERT_EQ(hook.results, std::vector<int>{0});
    if (c.id == 9) {
      struct stat g {};
      if (lstat(other.c_str(), &g) == 0) {
        EXPECT_NE(g.st_uid, race::kNobody);
        EXPECT_EQ(zt::ReadFile(other), "data");
      } else {
        EXPECT_TRUE(Reported("70:" + other + "|" + first + "|")) << AllReports();
      }
      EXPECT_EQ(Lstat(first).st_nlink, 1u) << "her file has no other name";
    } else {
      EXPECT_TRUE(Reported("70:" + other + "|" + first + "|")) << AllReports();
      EXPECT_EQ(Lstat(other).st_uid, race::kNobody);
      EXPECT_EQ(zt::ReadFile(other), "hers");
      EXPECT_EQ(zt::ReadFile(first), "data");
    }
  }
}

// The give-away of a symbolic link root has just made takes nothing but that
// link, held and checked to be a link with one link of root's: a link
// swapped in at its name keeps its owner, whether a hard link of her own
// link, her own link with one name, or a second name of root's link
// elsewhere (a hard link root made there).  Where root may not give a link
// away (fchownat through its descriptor refused, as on a volume whose
// server maps ids), the link root made goes again and its owner makes it:
// that link is held right after symlinkat as well, checked to be of its
// owner's, and the same swaps right after it get nothing.
TEST_F(Users, TheLinkGiveAwayTakesNoSwappedInLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string d = target + "/t/d", rootLink = outside + "/rootlink";
  mkdir((target + "/t").c_str(), 0755);
  mkdir(d.c_str(), 0777);
  chmod(d.c_str(), 0777);
  ASSERT_EQ(symlink("somewhere", rootLink.c_str()), 0);
  // Her swaps, once for each way the link is made (names ending in "" and "o").
  std::vector<std::function<int()>> acts{[&] { return Errno(symlink("anywhere", (d + "/hers").c_str())); }};
  for (const std::string way : {"", "o"}) {
    ASSERT_EQ(link(rootLink.c_str(), (d + "/spare" + way).c_str()), 0);
    acts.push_back([=] {
      if (link((d + "/hers").c_str(), (d + "/tmp").c_str()) != 0) return Errno(-1);
      return Errno(rename((d + "/tmp").c_str(), (d + "/l" + way).c_str()));
    });
    acts.push_back([=] {
      if (symlink("anywhere", (d + "/mine").c_str()) != 0) return Errno(-1);
      return Errno(rename((d + "/mine").c_str(), (d + "/l2" + way).c_str()));
    });
    acts.push_back([=] { return Errno(rename((d + "/spare" + way).c_str(), (d + "/l3" + way).c_str())); });
  }
  race::Racer user(acts);
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  ASSERT_EQ(user.Do(0), 0);
  const struct {
    const char* what;
    std::string name;     // the link's
    size_t act;           // the user's swap
    std::string swapped;  // a name of what she swapped in
    uid_t uid;            // its owner, which stays
  } rows[] = {{"a hard link of her own link", "l", 1, d + "/hers", race::kNobody},
              {"her own link", "l2", 2, "l2", race::kNobody},
              {"a second name of root's link", "l3", 3, rootLink, 0}};
  static struct {
    size_t act;
    std::string name;
    int made;   // symlinkat calls for the name
    int after;  // the one her swap comes after
  } swap;
  uint32_t id = 3;
  for (bool asOwner : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (asOwner ? ", made as its owner" : ", given away by root"));
      const std::string name = row.name + (asOwner ? "o" : "");
      const std::string swapped = row.swapped[0] == '/' ? row.swapped : d + "/" + name;
      zt::SysTableGuard guard;
      Arm(&user, {});
      swap = {row.act + (asOwner ? 3 : 0), name, 0, asOwner ? 2 : 1};
      if (asOwner) {
        // Root may not hand a link over through its descriptor.
        cmnSys.fchownat = [](int fd, const char* path, uid_t uid, gid_t gid, int flags) {
          if ((flags & AT_EMPTY_PATH) != 0) {
            errno = EPERM;
            return -1;
          }
          return CmnSysDefaults().fchownat(fd, path, uid, gid, flags);
        };
      }
      // Root's link, and where root may not give it away its owner's: her
      // swap right after the one that stays.
      cmnSys.symlinkat = [](const char* text, int fd, const char* path) {
        int rc = CmnSysDefaults().symlinkat(text, fd, path);
        int err = errno;
        if (swap.name == path && ++swap.made == swap.after) hook.results.push_back(hook.racer->Do(swap.act));
        errno = err;
        return rc;
      };
      const std::string link = d + "/" + name;
      ObjAttrInfo info = Owned(id, OBJ_SLINK, ("/t/d/" + name).c_str(), kOther, 0777);
      ASSERT_EQ(BuildOutputName(&info, link.c_str()), 1);
      LinkTarget(id++, "../elsewhere");
      curRec = endRecord;
      FinishActiveRestore();
      curRec = nullptr;
      ASSERT_EQ(hook.results, std::vector<int>{0}) << "her swap";
      EXPECT_EQ(Lstat(swapped).st_uid, row.uid) << "what she swapped in was given away";
      EXPECT_EQ(Lstat(link).st_uid, row.uid);
      EXPECT_TRUE(Reported(link + " was replaced by another object right after it was made")) << AllReports();
    }
  }
}

// A folder holding another owner's restored files is never open to a third
// user while it is filled: a folder the restore makes (here a backed-up
// 01777 one) is its owner's alone until the restore leaves it, and a folder
// a user plants at a name in a folder she may write (an existing 01777
// one) is not entered, nor one she swaps in for the folder just made (in an
// existing 0777 one, right after mkdirat).  The user probes the file and
// its folder from her own process once the file stands at its name
// (made there, or given its name with its attributes, while the folder is
// still filled).
TEST_F(Users, AFolderBeingFilledIsNeverOpenToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string pub = target + "/t/pub";
  mkdir((target + "/t").c_str(), 0755);
  race::Racer user({[&] { return Errno(mkdir((pub + "/d").c_str(), 0777)); },
                    [&] { return Probe(pub + "/d/secret", pub + "/d"); },
                    [&] {
                      if (mkdir((pub + "/mine").c_str(), 0777) != 0) return Errno(-1);
                      return Errno(rename((pub + "/mine").c_str(), (pub + "/d").c_str()));
                    }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  const struct {
    const char* what;
    mode_t existing;  // the mode of pub there before; 0: backed up
    bool before;      // her folder comes before mkdirat, else right after it
    size_t act;
  } cases[] = {{"a backed-up 01777 folder", 0, true, 0},
               {"an existing 01777 folder", 01777, true, 0},
               {"an existing 0777 folder, her folder swapped in after mkdirat", 0777, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool existing = c.existing != 0;
    PosixRemoveQuietly(pub.c_str());
    if (existing) {
      mkdir(pub.c_str(), c.existing);
      chmod(pub.c_str(), c.existing);
    }
    Only({"-trees", "/t", "-into", target});
    zt::SysTableGuard guard;
    // The probes: right after the file is made (at its name in a folder
    // the restore made) and once it has its name.
    Arm(&user, {{"mkdirat", "d", c.before, c.act, false},
                {"openat", "secret", false, 1, true},
                {"linkat", "secret", false, 1, true},
                {"linkat", "z", false, 1, true}});
    if (!existing) Try(Owned(1, OBJ_DIR, "/t/pub", 0, 01777), pub);
    Try(Owned(2, OBJ_DIR, "/t/pub/d", kOther, 0700), pub + "/d");
    Try(Owned(3, OBJ_FILE, "/t/pub/d/secret", kOther, 0644, 6), pub + "/d/secret", "secret");
    Try(Owned(4, OBJ_FILE, "/t/pub/z", 0, 0644, 1), pub + "/z", "z");
    hook.rules.clear();
    RdaApplyPendingAttributes(0);
    ASSERT_GE(hook.results.size(), 2u);
    bool planted = hook.results[0] == 0;
    for (size_t i = 1; i < hook.results.size(); i++) EXPECT_EQ(hook.results[i], 0) << "probe " << i;
    if (planted) {
      // Her folder holds nothing of the stream, and its creation is named.
      struct stat st = Lstat(pub + "/d");
      EXPECT_EQ(st.st_uid, race::kNobody);
      EXPECT_FALSE(Exists(pub + "/d/secret"));
      EXPECT_TRUE(Reported("83:" + pub + "/d|")) << AllReports();
    } else {
      EXPECT_EQ(zt::ReadFile(pub + "/d/secret"), "secret");
    }
    EXPECT_EQ(existing, planted) << "a folder the restore makes takes no planted name";
  }
}

// An existing folder that gets the backed-up attributes of another owner's
// folder: root's is taken over, the recorded owner's and open to nobody
// else while that owner's files are restored into it (its own mode and
// times come when the restore leaves it), in merge and in old merge (which
// otherwise keeps a folder as it is); a third user's (neither root, nor the
// restoring user, nor the recorded owner) is neither given away nor
// filled, and is named: one of uid 1000 that she renamed in her folder to
// the name of one of hers in the backup, in merge, -overwrite and old
// merge, and her own folder where the backup has another owner's.
TEST_F(Users, AThirdUsersFolderIsNeitherGivenAwayNorFilled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string hers = target + "/t/hers";
  mkdir((target + "/t").c_str(), 0755);
  race::Racer user({[&] { return Probe(hers + "/home/f", hers + "/home"); },
                    [&] { return Errno(rename((hers + "/third").c_str(), (hers + "/home").c_str())); }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  const struct {
    const char* what;
    int mode;          // conflict mode
    uid_t owner;       // the folder's before the restore (kThird: renamed in by her)
    mode_t perms;
    uid_t recorded;    // the backed-up owner of the folder and its files
    bool filled;
  } cases[] = {
      {"merge, a third user's folder renamed in", RDA_CONFLICT_MERGE, kThird, 0700, race::kNobody, false},
      {"-overwrite, a third user's folder renamed in", RDA_CONFLICT_OVERWRITE, kThird, 0700, race::kNobody, false},
      {"old merge, a third user's folder renamed in", RDA_CONFLICT_OLD_MERGE, kThird, 0700, race::kNobody, false},
      {"merge, her folder where the backup has another owner's", RDA_CONFLICT_MERGE, race::kNobody, 0755, kOther,
       false},
      {"merge, root's folder open to all", RDA_CONFLICT_MERGE, 0, 0777, kOther, true},
      {"old merge, root's folder open to all", RDA_CONFLICT_OLD_MERGE, 0, 0777, kOther, true},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PosixRemoveQuietly(hers.c_str());
    mkdir(hers.c_str(), 0755);
    chown(hers.c_str(), race::kNobody, race::kNobody);
    const std::string folder = hers + "/home";
    if (c.owner == kThird) {
      const std::string third = hers + "/third";
      mkdir(third.c_str(), c.perms);
      zt::WriteFile(third + "/diary", "third's");
      chmod((third + "/diary").c_str(), 0600);
      for (const std::string& p : {third, third + "/diary"}) chown(p.c_str(), kThird, kThird);
      ASSERT_EQ(user.Do(1), 0) << "her rename";
    } else {
      mkdir(folder.c_str(), c.perms);
      chmod(folder.c_str(), c.perms);
      chown(folder.c_str(), c.owner, c.owner);
    }
    Only({"-trees", "/t", "-into", target});
    opt.conflictMode = c.mode;
    SysActFree();
    // Each case a run of its own: nothing refused before.
    RdaFillMarkReset();
    RdaAttrReset();
    zt::SysTableGuard guard;
    Arm(&user, {{"linkat", "f", false, 0, true}, {"linkat", "g", false, 0, true}});
    ObjAttrInfo info = Owned(id++, OBJ_DIR, "/t/hers/home", c.recorded, 0755);
    Try(info, folder);
    Try(Owned(id++, OBJ_FILE, "/t/hers/home/f", c.recorded, 0644, 4), folder + "/f", "data");
    Try(Owned(id++, OBJ_FILE, "/t/hers/home/g", c.recorded, 0644, 1), folder + "/g", "g");
    hook.rules.clear();
    RdaApplyPendingAttributes(0);
    struct stat st = Lstat(folder);
    if (c.filled) {
      ASSERT_EQ(hook.results.size(), 2u);
      for (int r : hook.results) EXPECT_EQ(r, 0) << "what she could do while it was filled";
      EXPECT_EQ(st.st_uid, c.recorded);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "its own mode once the restore left it";
      EXPECT_EQ(zt::ReadFile(folder + "/f"), "data");
    } else {
      EXPECT_EQ(st.st_uid, c.owner) << "given away";
      EXPECT_EQ(st.st_mode & 07777, c.perms);
      EXPECT_FALSE(Exists(folder + "/f")) << "filled";
      EXPECT_TRUE(Reported("Not restored: the folder " + folder + " belongs to user " + std::to_string(c.owner)))
          << AllReports();
      if (c.owner == kThird) {
        EXPECT_EQ(zt::ReadFile(folder + "/diary"), "third's");
      }
    }
  }
}

// A file written in place through a kept link (-overwrite -slink, the
// user's link to her own file, for an object of hers) gets nothing once it
// has another name: a
// hard link she makes of it right before it is opened for writing finds the
// descriptor opened refused (nothing is written into a file that also
// stands elsewhere), one she makes while it is written finds its owner,
// mode and times not set (they would go along with her name).  Each
// refusal is reported.
TEST_F(Users, AFileWrittenInPlaceThatGetsAnotherNameGetsNoAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string d = target + "/t/d", d2 = target + "/t/d2";
  mkdir((target + "/t").c_str(), 0755);
  for (const std::string& folder : {d, d2}) {
    mkdir(folder.c_str(), 0777);
    chmod(folder.c_str(), 0777);
  }
  auto prepare = [](const std::string& folder) {
    zt::WriteFile(folder + "/f", "old");
    return Errno(symlink("f", (folder + "/x").c_str()));
  };
  race::Racer user({[&] { return prepare(d); },
                    [&] { return Errno(link((d + "/f").c_str(), (d + "/mine").c_str())); },
                    [&] { return prepare(d2); },
                    [&] { return Errno(link((d2 + "/f").c_str(), (d2 + "/mine").c_str())); }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  ASSERT_EQ(user.Do(0), 0);
  ASSERT_EQ(user.Do(2), 0);
  Only({"-trees", "/t", "-into", target, "-overwrite", "-slink"});
  const struct {
    const char* what;
    std::string folder;
    bool whileWritten;  // else right before it is opened for writing
    std::string data;   // what her file holds afterwards
    std::string report;
  } cases[] = {{"while it is written", d, true, "new", d + "/x got another link while it was written in place"},
               {"right before it is opened for writing", d2, false, "old", "13:" + d2 + "/x|"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::SysTableGuard guard;
    Arm(&user, {});
    if (c.whileWritten) {
      cmnSys.ftruncate = [](int fd, off_t length) {
        int rc = CmnSysDefaults().ftruncate(fd, length);
        if (hook.results.empty()) hook.results.push_back(hook.racer->Do(1));
        return rc;
      };
    } else {
      cmnSys.open = [](const char* path, int flags, mode_t mode) {
        if (hook.results.empty() && strncmp(path, "/proc/self/fd/", 14) == 0 && (flags & O_ACCMODE) == O_WRONLY)
          hook.results.push_back(hook.racer->Do(3));
        return CmnSysDefaults().open(path, flags, mode);
      };
    }
    Try(Owned(c.whileWritten ? 1 : 2, OBJ_FILE, (c.folder.substr(target.size()) + "/x").c_str(), race::kNobody, 0600,
              3),
        c.folder + "/x", "new");
    ASSERT_EQ(hook.results, std::vector<int>{0});
    struct stat st = Lstat(c.folder + "/mine");
    EXPECT_EQ(st.st_uid, race::kNobody) << "given away with her name";
    EXPECT_NE(st.st_mode & 07777, 0600u);
    EXPECT_EQ(zt::ReadFile(c.folder + "/mine"), c.data);
    EXPECT_TRUE(Reported(c.report)) << AllReports();
  }
}

// A kept link (-overwrite -slink) is followed only while it is the link the
// restore looked at, and only by the text read through the descriptor whose
// identity was checked.  A user who owns the folder swaps in her own link
// to a root-only folder (one rename and one symlink): in place, right after
// the look that approved root's link to a missing file, before the file is
// made through it; below an -into target, only around the walk's open of
// root's link to her file, with root's link back before each look at its
// name; in place, right after the walk looked at root's link, before its
// text is read.  Where the restore meets her link it is refused and named,
// and the object is not restored; where it comes after the look, the text
// of root's link is followed.  Where her link leads nothing is made or
// changed.
TEST_F(Users, AKeptLinkSwappedAfterItsLookIsNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string secret = Dir("rootonly", 0700), home = Dir("home");
  mkdir((target + "/t").c_str(), 0755);
  const std::string vault = target + "/t/vault";
  mkdir(vault.c_str(), 0700);
  zt::WriteFile(vault + "/secret", "root's");
  chmod((vault + "/secret").c_str(), 0600);
  enum When { kAfterTheApproval, kAroundTheWalksOpen, kBeforeItsText };
  struct Case {
    const char* what;
    When when;
    std::string folder;      // hers; root's link "link" in it
    std::string linkText;    // root's link's
    std::string herText;     // her link's
    std::string victim;      // where it leads: never made (nor changed when it is root's file)
    std::string object;      // the backed-up name
    std::vector<std::string> words;
    int restored;
    std::string report;
    std::string madeThroughRoots;  // what root's link leads to, made with the stream's data ("" none)
  } cases[] = {
      {"in place, after the look that approved root's link to a missing file", kAfterTheApproval, home + "/a",
       "plan.txt", secret + "/made", secret + "/made", home + "/a/link",
       {"-trees", home + "/a", "-overwrite", "-slink"}, 0,
       home + "/a/link is no longer the symbolic link the restore looked at", ""},
      {"-into, only around the walk's open of root's link", kAroundTheWalksOpen, target + "/t/d", "f",
       "../vault/secret", vault + "/secret", "/t/d/link", {"-trees", "/t", "-into", target, "-overwrite", "-slink"},
       0, target + "/t/d/link is no longer the symbolic link the restore looked at", ""},
      {"in place, after the walk's look at root's link, before its text", kBeforeItsText, home + "/c", "plan.txt",
       secret + "/made2", secret + "/made2", home + "/c/link", {"-trees", home + "/c", "-overwrite", "-slink"}, 1,
       "", home + "/c/plan.txt"},
  };
  // When the hooks have the user act.
  static struct {
    When when;
    int looks;   // opens of the missing file that are no creation
    bool armed;  // the creating open met the link
  } swap;
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string link = c.folder + "/link", out = c.when == kAroundTheWalksOpen ? target + c.object : c.object;
    mkdir(c.folder.c_str(), 0755);
    chown(c.folder.c_str(), race::kNobody, race::kNobody);
    zt::WriteFile(c.folder + "/f", "hers");
    chown((c.folder + "/f").c_str(), race::kNobody, race::kNobody);
    ASSERT_EQ(symlink(c.linkText.c_str(), link.c_str()), 0);  // root's
    race::Racer user({[&] {
                        if (rename(link.c_str(), (link + ".root").c_str()) != 0) return Errno(-1);
                        return Errno(symlink(c.herText.c_str(), link.c_str()));
                      },
                      [&] { return Errno(rename((link + ".root").c_str(), link.c_str())); }});
    if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
    Only(c.words);
    SysActFree();
    zt::SysTableGuard guard;
    Arm(&user, c.when == kAroundTheWalksOpen ? std::vector<Rule>{{"fstatat", "link", true, 1, true}}
                                             : std::vector<Rule>{});
    swap = {c.when, 0, false};
    if (c.when == kAroundTheWalksOpen) {
      // Her link for the walk's open of the link (O_NONBLOCK, as every last
      // component the walk opens), root's back for every look at it.
      cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
        if (strcmp(name, "link") == 0) hook.results.push_back(hook.racer->Do((flags & O_NONBLOCK) != 0 ? 0 : 1));
        return CmnSysDefaults().openat(fd, name, flags, mode);
      };
    } else {
      cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
        int rc = CmnSysDefaults().openat(fd, name, flags, mode);
        int err = errno;
        bool act = false;
        if (swap.when == kAfterTheApproval) {
          // The conflict resolution's look, then the creation's, which
          // approves the link.
          act = strcmp(name, "plan.txt") == 0 && (flags & O_CREAT) == 0 && ++swap.looks == 2;
        } else if (strcmp(name, "link") == 0) {
          act = swap.armed && (flags & O_PATH) != 0;
          swap.armed = swap.armed || ((flags & O_CREAT) != 0 && rc < 0 && err == EEXIST);
        }
        if (act && hook.results.empty()) hook.results.push_back(hook.racer->Do(0));
        errno = err;
        return rc;
      };
      cmnSys.fstatat = [](int fd, const char* name, struct stat* st, int flags) {
        int rc = CmnSysDefaults().fstatat(fd, name, st, flags);
        int err = errno;
        if (swap.when == kBeforeItsText && swap.armed && strcmp(name, "link") == 0 && hook.results.empty())
          hook.results.push_back(hook.racer->Do(0));
        errno = err;
        return rc;
      };
    }
    int restored = Try(Owned(id++, OBJ_FILE, c.object.c_str(), kOther, 0644, 4), out, "evil");
    hook.rules.clear();
    ASSERT_NE(std::find(hook.results.begin(), hook.results.end(), 0), hook.results.end()) << "the user's swap";
    EXPECT_EQ(restored, c.restored) << AllReports();
    if (!c.report.empty()) {
      EXPECT_TRUE(Reported(c.report)) << AllReports();
    }
    // Nothing made or changed where her link leads.
    if (c.victim == vault + "/secret") {
      struct stat st = Lstat(c.victim);
      EXPECT_EQ(zt::ReadFile(c.victim), "root's");
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_FALSE(Exists(c.victim));
    }
    EXPECT_EQ(zt::ReadFile(c.folder + "/f"), "hers");
    if (!c.madeThroughRoots.empty()) {
      EXPECT_EQ(zt::ReadFile(c.madeThroughRoots), "evil");
    } else {
      EXPECT_FALSE(Exists(c.folder + "/plan.txt"));
    }
  }
}

// A link the conflict resolution judged is followed only as that very link,
// held since its look: a user who removes it and makes her own link to a
// root-only folder at its name gets nothing made there, also when the
// volume gives her link the removed link's inode number (a fresh volume,
// race::RecycleLink: the number comes back unless the restore holds the
// link).  In place under -overwrite -slink, her link kept as her folder; in
// merge, root's link at a tree's root in her folder (she may remove it
// there); under -overwrite -slink, root's link to a missing file, swapped
// right after the look that approved the file's creation through it.
TEST_F(Users, AKeptLinkWhoseNumberComesBackOnHerLinkIsNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  race::FreshVolume vol(dir.path());
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  const std::string v = vol.path(), secret = v + "/rootonly";
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  const std::string a = v + "/a/her", b = v + "/b/her", c = v + "/c/her";
  struct Case {
    const char* what;
    std::string home;      // her folder
    std::string link;      // the link judged
    std::string linkText;  // its text
    uid_t linkOwner;
    std::vector<std::string> words;
    std::vector<std::pair<uint32_t, std::string>> objects;  // all of hers
    size_t swapBefore;     // her swap comes before this object
    bool duringIt;         // or while it is made, right after the look that approves the link
    std::string herText;   // her new link's text
    std::string victim;    // what must not be made
    std::string report;
  };
  const std::vector<Case> cases = {
      {"in place, -overwrite -slink: her link kept as her folder", a, a + "/x", "d", race::kNobody,
       {"-trees", a, "-overwrite", "-slink"}, {{OBJ_DIR, a}, {OBJ_DIR, a + "/x"}, {OBJ_FILE, a + "/x/f"}}, 2, false, secret,
       secret + "/f", a + "/x/f lies beyond the symbolic link " + a + "/x"},
      {"in place, merge: root's link at the tree's root in her folder", b, b + "/r", "d", 0, {"-trees", b + "/r"},
       {{OBJ_DIR, b + "/r"}, {OBJ_FILE, b + "/r/f"}}, 1, false, secret, secret + "/f",
       b + "/r/f lies beyond the symbolic link " + b + "/r"},
      {"in place, -overwrite -slink: root's link to a missing file", c, c + "/.plan", "plan.txt", 0,
       {"-trees", c, "-overwrite", "-slink"}, {{OBJ_DIR, c}, {OBJ_FILE, c + "/.plan"}}, 1, true, secret + "/new",
       secret + "/new", c + "/.plan is no longer the symbolic link the restore looked at"},
  };
  std::vector<std::function<int()>> acts;
  for (const Case& k : cases) acts.push_back([&k] { return race::RecycleLink(k.link, k.herText); });
  for (const Case& k : cases) {
    ASSERT_EQ(mkdir(k.home.substr(0, k.home.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(k.home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((k.home + "/d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(k.linkText.c_str(), k.link.c_str()), 0);
    ASSERT_EQ(lchown(k.link.c_str(), k.linkOwner, k.linkOwner), 0);
    for (const std::string& p : {k.home, k.home + "/d"}) ASSERT_EQ(chown(p.c_str(), race::kNobody, race::kNobody), 0);
  }
  race::Racer user(acts);
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  // Her swap and what it found: the number back (0), or held by the restore.
  static struct {
    race::Racer* user;
    size_t act;
    std::string link;
    int looks;
    int result;
    bool held;
  } swap;
  auto doSwap = [] {
    struct stat old {};
    lstat(swap.link.c_str(), &old);
    swap.result = swap.user->Do(swap.act);
    swap.held = swap.result == 1 && race::Holds(old);
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    Only(k.words);
    SysActFree();
    zt::SysTableGuard guard;
    Arm(&user, {});
    swap = {&user, i, k.link, 0, -1, false};
    static void (*during)() = nullptr;
    during = doSwap;
    if (k.duringIt) {
      // The conflict resolution's look at the missing file, then the
      // creation's, which approves the link: her swap right after it.
      cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
        int rc = CmnSysDefaults().openat(fd, name, flags, mode);
        int err = errno;
        if (strcmp(name, "plan.txt") == 0 && (flags & O_CREAT) == 0 && ++swap.looks == 2) during();
        errno = err;
        return rc;
      };
    }
    uint32_t id = 100 * static_cast<uint32_t>(i + 1);
    int restored = 0;
    for (size_t n = 0; n < k.objects.size(); n++) {
      if (n == k.swapBefore && !k.duringIt) doSwap();
      const auto& [type, path] = k.objects[n];
      restored += Try(Owned(id++, type, path.c_str(), race::kNobody, type == OBJ_DIR ? 0755 : 0644, 4), path,
                      type == OBJ_FILE ? "evil" : "");
    }
    ASSERT_TRUE(swap.result == 0 || swap.held)
        << "her link got another number (" << swap.result << ") while the restore holds nothing of the removed one";
    EXPECT_LT(restored, static_cast<int>(k.objects.size())) << AllReports();
    EXPECT_TRUE(Reported(k.report)) << AllReports();
    EXPECT_FALSE(Exists(k.victim));
  }
  struct stat st = Lstat(secret);
  EXPECT_EQ(st.st_nlink, 2u) << "nothing made in the root-only folder";
}

// Under -overwrite -slink a user's link is written through or entered only
// for an object of hers: a third user's lost 0600 file whose name is her
// link to her own file, and that user's lost 0700 folder whose name is her
// link to her folder, are restored in place of her links (as without
// -slink), and nothing of theirs reaches her file or folder; her link to
// her file where the backup has a file of hers is written through, but the
// file gets no other name of its hard-link group (root's etc/app.conf stays
// root's own file).
TEST_F(Users, AnotherOwnersObjectNeverGoesThroughAUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string her = target + "/t/her", etc = target + "/t/etc";
  for (const std::string& d : {target + "/t", her, etc, her + "/mydir"}) mkdir(d.c_str(), 0755);
  zt::WriteFile(etc + "/app.conf", "root's");
  for (const char* f : {"/mine", "/mine2"}) zt::WriteFile(her + f, "hers");
  ASSERT_EQ(symlink("mine", (her + "/x").c_str()), 0);
  ASSERT_EQ(symlink("mydir", (her + "/y").c_str()), 0);
  ASSERT_EQ(symlink("mine2", (her + "/z").c_str()), 0);
  for (const char* p : {"", "/mydir", "/mine", "/mine2", "/x", "/y", "/z"})
    ASSERT_EQ(lchown((her + p).c_str(), race::kNobody, race::kNobody), 0);
  Only({"-trees", "/t", "-into", target, "-overwrite", "-slink"});
  rt::Reports().clear();
  // The third user's file and folder.
  EXPECT_EQ(Try(Owned(1, OBJ_FILE, "/t/her/x", kThird, 0600, 6), her + "/x", "theirs"), 1);
  EXPECT_EQ(Try(Owned(2, OBJ_DIR, "/t/her/y", kThird, 0700), her + "/y"), 1);
  EXPECT_EQ(Try(Owned(3, OBJ_FILE, "/t/her/y/f", kThird, 0600, 6), her + "/y/f", "theirs"), 1);
  // Hers, with a second name in root's etc.
  HardLinkAddName(4, "/t/her/z");
  HardLinkAddName(4, "/t/etc/app.conf");
  ObjAttrInfo info = Owned(4, OBJ_FILE, "/t/her/z", race::kNobody, 0644, 3);
  info.objFlags = FLAG_HLINK_DATA;
  ASSERT_EQ(BuildOutputName(&info, (her + "/z").c_str()), 1);
  CreateHardLinks(&SysActArray[SysActNext]);
  bdaSwitch.SysRestoreData(&SysActArray[SysActNext], "new", 3);
  curRec = endRecord;
  FinishActiveRestore();
  curRec = nullptr;
  RdaApplyPendingAttributes(0);
  // Her file and folder hold nothing of the third user's.
  EXPECT_EQ(zt::ReadFile(her + "/mine"), "hers");
  EXPECT_FALSE(Exists(her + "/mydir/f"));
  struct stat mydir = Lstat(her + "/mydir");
  EXPECT_EQ(mydir.st_uid, race::kNobody);
  EXPECT_EQ(mydir.st_mode & 07777, 0755u);
  // Restored in place of her links, as the third user's.
  for (const char* p : {"/x", "/y", "/y/f"}) {
    struct stat st = Lstat(her + p);
    EXPECT_FALSE(S_ISLNK(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, kThird) << p;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
  }
  EXPECT_EQ(zt::ReadFile(her + "/x"), "theirs");
  EXPECT_EQ(zt::ReadFile(her + "/y/f"), "theirs");
  // Her own file written through her link, and no other name of it.
  EXPECT_TRUE(S_ISLNK(Lstat(her + "/z").st_mode));
  EXPECT_EQ(zt::ReadFile(her + "/mine2"), "new");
  struct stat mine2 = Lstat(her + "/mine2"), conf = Lstat(etc + "/app.conf");
  EXPECT_EQ(mine2.st_nlink, 1u);
  EXPECT_NE(conf.st_ino, mine2.st_ino);
  EXPECT_EQ(conf.st_uid, 0u);
  EXPECT_EQ(zt::ReadFile(etc + "/app.conf"), "root's");
  EXPECT_TRUE(Reported("Not restored: " + etc + "/app.conf, a hard link of " + her + "/z")) << AllReports();
}

// A file written through her link keeps her as its owner, but only that
// file: the objects restored after it in the same folder (a FIFO, a folder,
// each taking the chain's place the file had) get their recorded owners
// and their hard links as any other.
TEST_F(Users, OnlyTheFileWrittenThroughAUsersLinkStaysHers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string her = target + "/t/her";
  for (const std::string& d : {target + "/t", her}) mkdir(d.c_str(), 0755);
  zt::WriteFile(her + "/mine", "hers");
  ASSERT_EQ(symlink("mine", (her + "/z").c_str()), 0);
  for (const char* p : {"", "/mine", "/z"}) ASSERT_EQ(lchown((her + p).c_str(), race::kNobody, race::kNobody), 0);
  Only({"-trees", "/t", "-into", target, "-overwrite", "-slink"});
  rt::Reports().clear();
  EXPECT_EQ(Try(Owned(1, OBJ_FILE, "/t/her/z", race::kNobody, 0644, 3), her + "/z", "new"), 1);
  EXPECT_EQ(zt::ReadFile(her + "/mine"), "new");
  // After it, at its place in the chain: a FIFO with a second name, and a
  // folder.
  HardLinkAddName(2, "/t/her/p");
  HardLinkAddName(2, "/t/her/p2");
  ObjAttrInfo fifo = Owned(2, OBJ_FIFO, "/t/her/p", kThird, 0600);
  fifo.objFlags = FLAG_HLINK_DATA;
  ASSERT_EQ(BuildOutputName(&fifo, (her + "/p").c_str()), 1);
  CreateHardLinks(&SysActArray[SysActNext]);
  curRec = endRecord;
  FinishActiveRestore();
  curRec = nullptr;
  EXPECT_EQ(Try(Owned(3, OBJ_DIR, "/t/her/q", kThird, 0700), her + "/q"), 1);
  RdaApplyPendingAttributes(0);
  for (const char* p : {"/p", "/p2", "/q"}) {
    struct stat st = Lstat(her + p);
    EXPECT_EQ(st.st_uid, kThird) << p;
  }
  EXPECT_EQ(Lstat(her + "/p2").st_ino, Lstat(her + "/p").st_ino);
  EXPECT_EQ(Lstat(her + "/mine").st_uid, race::kNobody);
  EXPECT_FALSE(Reported("Not restored")) << AllReports();
}

// Under -overwrite -slink her relative link to a third user's folder, where
// the backup has a folder of root's, is replaced by that folder, as without
// -slink (-slink keeps links only where files come): with a stream that
// names an object below it, then one beside it, then again one below it,
// nothing is lost (each object restored) and nothing in the third user's
// folder changes; no link of hers is given to root on the way.
TEST_F(Users, AUsersFolderLinkWhereAFolderComesIsReplacedNotLost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string t = target + "/t", third = t + "/third";
  for (const std::string& d : {t, third}) mkdir(d.c_str(), 0755);
  zt::WriteFile(third + "/f", "third's f");
  zt::WriteFile(third + "/g", "third's g");
  for (const std::string& p : {third, third + "/f", third + "/g"}) ASSERT_EQ(chown(p.c_str(), kThird, kThird), 0);
  ASSERT_EQ(symlink("third", (t + "/x").c_str()), 0);
  for (const std::string& p : {t, t + "/x"}) ASSERT_EQ(lchown(p.c_str(), race::kNobody, race::kNobody), 0);
  auto manifest = [&] {
    std::string m;
    for (const char* p : {"", "/f", "/g"}) {
      struct stat st = Lstat(third + p);
      m += std::string(p) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_mtime) + " " + (S_ISREG(st.st_mode) ? zt::ReadFile(third + p) : "") + "\n";
    }
    return m;
  };
  const std::string before = manifest();
  Only({"-trees", "/t", "-into", target, "-overwrite", "-slink"});
  rt::Reports().clear();
  EXPECT_EQ(Try(Owned(1, OBJ_DIR, "/t/x", 0, 0755), t + "/x"), 1) << AllReports();
  EXPECT_EQ(Try(Owned(2, OBJ_FILE, "/t/x/f", 0, 0644, 4), t + "/x/f", "evil"), 1) << AllReports();
  EXPECT_EQ(Try(Owned(3, OBJ_FILE, "/t/y", 0, 0644, 4), t + "/y", "side"), 1) << AllReports();
  EXPECT_EQ(Try(Owned(4, OBJ_FILE, "/t/x/g", 0, 0644, 4), t + "/x/g", "evil"), 1) << AllReports();
  RdaApplyPendingAttributes(0);
  EXPECT_EQ(manifest(), before) << "the third user's folder changed";
  struct stat x = Lstat(t + "/x");
  EXPECT_TRUE(S_ISDIR(x.st_mode)) << "her link replaced by the folder";
  EXPECT_EQ(x.st_uid, 0u);
  EXPECT_EQ(zt::ReadFile(t + "/x/f"), "evil");
  EXPECT_EQ(zt::ReadFile(t + "/x/g"), "evil");
  EXPECT_FALSE(Reported("83:")) << AllReports();
}

namespace {

// An ACL in the form of its extended attribute (version 2, then tag,
// permissions and id of each entry, little-endian) that gives `user` rwx
// beside an owner, group and mask of rwx and nothing to others.
std::string AclFor(uid_t user) {
  std::string x;
  auto put = [&x](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) x += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const uint32_t kNoId = 0xffffffffu;
  put(2, 4);
  const uint32_t entries[][3] = {{0x01, 7, kNoId}, {0x02, 7, user}, {0x04, 7, kNoId}, {0x10, 7, kNoId}, {0x20, 0, kNoId}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return x;
}

// Whether `path` has the ACL attribute `name`.
bool HasAcl(const std::string& path, const char* name) { return lgetxattr(path.c_str(), name, nullptr, 0) > 0; }

}  // namespace

// What the restore makes carries exactly its recorded ACL: with no ACL
// record, none of the entries a default ACL of its folder hands down (a
// file, a FIFO, a folder); and a folder taken over loses its own.  A user
// (nobody) cannot read a third user's restored 0640 file by an entry of
// hers in a default ACL: of a
// folder of root's taken over for another owner (its access ACL too), of
// her own folder as the tree's root, or of her folder as the -into target,
// which is named.  Where the volume has no ACLs, the test skips.
TEST_F(Users, RestoredObjectsInheritNoUsersDefaultAcl) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string acl = AclFor(race::kNobody), hers = Dir("hers");
  const std::string taken = target + "/t/taken", mine = target + "/t/mine";
  for (const std::string& d : {target + "/t", taken, mine}) mkdir(d.c_str(), 0755);
  for (const std::string& d : {mine, hers}) ASSERT_EQ(chown(d.c_str(), race::kNobody, race::kNobody), 0);
  for (const std::string& d : {taken, mine, hers}) {
    if (setxattr(d.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "no ACLs on this volume: errno " << errno;
  }
  ASSERT_EQ(setxattr(taken.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  race::Racer user({[&] { return Errno(access((taken + "/secret").c_str(), R_OK)); },
                    [&] { return Errno(access((mine + "/secret").c_str(), R_OK)); },
                    [&] { return Errno(access((hers + "/t/secret").c_str(), R_OK)); }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  const struct {
    const char* what;
    std::string into;     // the -into folder
    std::string base;     // the backed-up name of the folder that holds the third user's file
    uid_t owner;          // its backed-up owner
    bool made;            // made by the restore
    size_t probe;
    std::string report;
  } cases[] = {
      {"root's folder taken over", target, "/t/taken", kOther, false, 0, ""},
      {"her own folder as the tree's root", target, "/t/mine", race::kNobody, false, 1, ""},
      {"her folder as the -into target", hers, "/t", 0, true, 2,
       "The folder " + hers + ", into which a tree is restored, belongs to user 65534"},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = c.into + c.base;
    ASSERT_TRUE(zt::InTestArea(folder)) << folder;
    Only({"-trees", c.base, "-into", c.into});
    SysActFree();
    rt::Reports().clear();
    Try(Owned(id++, OBJ_DIR, c.base.c_str(), c.owner, 0755), folder);
    Try(Owned(id++, OBJ_FILE, (c.base + "/secret").c_str(), kThird, 0640, 6), folder + "/secret", "secret");
    Try(Owned(id++, OBJ_FIFO, (c.base + "/pipe").c_str(), kThird, 0640), folder + "/pipe");
    RdaApplyPendingAttributes(0);
    ASSERT_EQ(zt::ReadFile(folder + "/secret"), "secret");
    EXPECT_EQ(Lstat(folder + "/secret").st_mode & 07777, 0640u);
    EXPECT_NE(user.Do(c.probe), 0) << "she read the third user's file";
    EXPECT_FALSE(HasAcl(folder + "/secret", "system.posix_acl_access"));
    EXPECT_TRUE(S_ISFIFO(Lstat(folder + "/pipe").st_mode));
    EXPECT_FALSE(HasAcl(folder + "/pipe", "system.posix_acl_access")) << "a FIFO, held by an O_PATH descriptor";
    if (c.made) {
      EXPECT_FALSE(HasAcl(folder, "system.posix_acl_access"));
      EXPECT_FALSE(HasAcl(folder, "system.posix_acl_default"));
    }
    if (folder == taken) {
      EXPECT_FALSE(HasAcl(taken, "system.posix_acl_access"));
      EXPECT_FALSE(HasAcl(taken, "system.posix_acl_default"));
      EXPECT_EQ(Lstat(taken).st_uid, kOther);
    }
    if (!c.report.empty()) {
      EXPECT_TRUE(Reported(c.report)) << AllReports();
    }
  }
}

// A link kept as a folder is let by the link the conflict resolution looked
// at, never by what stands at its name when it is let: root's link at an
// in-place tree's root in her folder, which she swaps for her own link to a
// root-only folder right after the look that found it leading to a folder
// (the look's own fstat of that folder), is not followed, and what comes
// below it is not restored and is named.
TEST_F(Users, AFolderLinkSwappedRightAfterItsLookIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string secret = Dir("rootonly", 0700), home = Dir("home"), her = home + "/her", r = her + "/r";
  for (const std::string& d : {her, her + "/d"}) {
    mkdir(d.c_str(), 0755);
    ASSERT_EQ(chown(d.c_str(), race::kNobody, race::kNobody), 0);
  }
  ASSERT_EQ(symlink("d", r.c_str()), 0);  // root's
  race::Racer user({[&] {
    if (rename(r.c_str(), (r + ".root").c_str()) != 0) return Errno(-1);
    return Errno(symlink(secret.c_str(), r.c_str()));
  }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  static struct {
    dev_t dev;
    ino_t ino;
    int seen;
  } folder;
  struct stat d = Lstat(her + "/d");
  folder = {d.st_dev, d.st_ino, 0};
  Only({"-trees", r});
  SysActFree();
  zt::SysTableGuard guard;
  Arm(&user, {});
  // The walk's look at the folder the link leads to, then the conflict
  // resolution's: her swap right after it.
  cmnSys.fstat = [](int fd, struct stat* st) {
    int rc = CmnSysDefaults().fstat(fd, st);
    if (rc == 0 && st->st_dev == folder.dev && st->st_ino == folder.ino && ++folder.seen == 2)
      hook.results.push_back(hook.racer->Do(0));
    return rc;
  };
  Try(Owned(1, OBJ_DIR, r.c_str(), race::kNobody, 0755), r);
  EXPECT_EQ(Try(Owned(2, OBJ_FILE, (r + "/f").c_str(), race::kNobody, 0644, 4), r + "/f", "evil"), 0);
  ASSERT_EQ(hook.results, std::vector<int>{0}) << "her swap";
  EXPECT_TRUE(Reported(r + "/f lies beyond the symbolic link " + r)) << AllReports();
  EXPECT_FALSE(Exists(secret + "/f"));
  EXPECT_FALSE(Exists(her + "/d/f"));
}

// A folder the restore made and cannot open (no memory left, say) is
// reported with that error, not as one that exists, and does not stay
// behind, root's and empty.  (Out of descriptors, the restore stops:
// fsrs_test's Descriptors.)  A link of root's kept as a tree's root folder gets none of the
// record's attributes: no mode it cannot have (84/73), no owner; the folder
// it leads to keeps its own.
TEST_F(Users, SmallerOnesAFolderThatCannotBeOpenedAndAKeptFolderLink) {
  if (geteuid() != 0) GTEST_SKIP() << "giving objects other owners needs root";
  const std::string t = target + "/t";
  mkdir(t.c_str(), 0755);
  {
    SCOPED_TRACE("a folder that cannot be opened");
    Only({"-trees", "/t", "-into", target});
    zt::SysTableGuard guard;
    rt::Reports().clear();
    cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
      if (strcmp(name, "d") == 0 && (flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0) {
        errno = ENOMEM;
        return -1;
      }
      return CmnSysDefaults().openat(fd, name, flags, mode);
    };
    EXPECT_EQ(Try(Owned(1, OBJ_DIR, "/t/d", kOther, 0755), t + "/d"), 0);
    EXPECT_TRUE(Reported("83:" + t + "/d|" + ErhStrError(ENOMEM))) << AllReports();
    EXPECT_FALSE(Reported(ErhStrError(EEXIST))) << AllReports();
    EXPECT_FALSE(Exists(t + "/d")) << "left behind";
  }
  {
    SCOPED_TRACE("a link of root's kept as a tree's root folder");
    mkdir((t + "/to").c_str(), 0750);
    ASSERT_EQ(symlink("to", (t + "/k").c_str()), 0);
    Only({"-trees", "/t/k", "-into", target});
    rt::Reports().clear();
    EXPECT_EQ(Try(Owned(2, OBJ_DIR, "/t/k", kOther, 0755), t + "/k"), 1);
    EXPECT_EQ(Try(Owned(3, OBJ_FILE, "/t/k/f", kOther, 0644, 1), t + "/k/f", "f"), 1);
    RdaApplyPendingAttributes(0);
    EXPECT_FALSE(Reported("73:")) << AllReports();
    struct stat link = Lstat(t + "/k"), to = Lstat(t + "/to");
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(link.st_uid, 0u);
    EXPECT_EQ(to.st_uid, 0u);
    EXPECT_EQ(to.st_mode & 07777, 0750u);
    EXPECT_EQ(zt::ReadFile(t + "/to/f"), "f");
  }
}

// Her link x kept as her folder (in place, -overwrite -slink) is followed
// only while it leads to a folder of hers: a root-only folder left in her
// home (holding a file of hers), which she renames to the name her link
// leads to after the restore kept it, gets nothing, whether the walk meets
// x as a level of the object's path (her/x/f) or inside a path, as the
// text of her link y leads through it to a file of hers (her/y, written
// through y); what comes there is named, and the file keeps its data.
TEST_F(Users, AUsersLinkKeptAsHerFolderLeadsOnlyToAFolderOfHers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  struct Case {
    const char* what;
    const char* object;  // below her home
    const char* refused;  // the report's text after "Not restored: " and her home
  };
  const Case cases[] = {{"a level of the path", "/x/f", "/x/f lies beyond the symbolic link "},
                        {"inside a path, through another link's text", "/y", "/y "}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = Dir("home" + std::to_string(n++)), her = home + "/her", rootDir = her + "/rootdir";
    for (const std::string& d : {her, her + "/d"}) {
      mkdir(d.c_str(), 0755);
      ASSERT_EQ(chown(d.c_str(), race::kNobody, race::kNobody), 0);
    }
    ASSERT_EQ(mkdir(rootDir.c_str(), 0700), 0);
    for (const std::string& f : {her + "/d/f", rootDir + "/f"}) {
      zt::WriteFile(f, "hers");
      ASSERT_EQ(chown(f.c_str(), race::kNobody, race::kNobody), 0);
    }
    ASSERT_EQ(symlink("d", (her + "/x").c_str()), 0);
    ASSERT_EQ(symlink("x/f", (her + "/y").c_str()), 0);
    for (const char* l : {"/x", "/y"}) ASSERT_EQ(lchown((her + l).c_str(), race::kNobody, race::kNobody), 0);
    race::Racer user({[&] {
      if (rename((her + "/d").c_str(), (her + "/d.old").c_str()) != 0) return Errno(-1);
      return Errno(rename(rootDir.c_str(), (her + "/d").c_str()));
    }});
    if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
    Only({"-trees", her, "-overwrite", "-slink"});
    SysActFree();
    rt::Reports().clear();
    EXPECT_EQ(Try(Owned(1, OBJ_DIR, her.c_str(), race::kNobody, 0755), her), 1);
    EXPECT_EQ(Try(Owned(2, OBJ_DIR, (her + "/x").c_str(), race::kNobody, 0755), her + "/x"), 1) << AllReports();
    ASSERT_EQ(user.Do(0), 0) << "her rename";
    const std::string object = her + c.object;
    EXPECT_EQ(Try(Owned(3, OBJ_FILE, object.c_str(), race::kNobody, 0644, 4), object, "evil"), 0);
    EXPECT_TRUE(Reported("Not restored: " + her + c.refused)) << AllReports();
    struct stat rootOnly = Lstat(her + "/d");
    EXPECT_EQ(rootOnly.st_uid, 0u);
    EXPECT_EQ(rootOnly.st_nlink, 2u) << "something made in the root-only folder";
    EXPECT_EQ(zt::ReadFile(her + "/d/f"), "hers");
    EXPECT_TRUE(S_ISLNK(Lstat(her + "/y").st_mode));
    SysActFree();
  }
}

// Beyond 64 links kept as folders, the oldest that is not on the way to the
// newest is let go: in her home, restored in place under -overwrite -slink,
// her first link kept, which the newest lies below, stays held, so what
// comes below the newest is restored through both (the walk there, from
// the root in place, follows her links only while they are kept).
TEST_F(Users, BeyondSixtyFourKeptLinksOneOnTheWayToTheNewestStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string home = Dir("home"), her = home + "/her";
  std::vector<std::string> hers = {her, her + "/ra", her + "/ra/rz"};
  for (int i = 0; i < 63; i++) hers.push_back(her + "/ra/rs" + std::to_string(i));
  for (const std::string& d : hers) {
    mkdir(d.c_str(), 0755);
    ASSERT_EQ(chown(d.c_str(), race::kNobody, race::kNobody), 0);
  }
  // Her links: a, and below it z and 63 others.
  std::vector<std::pair<std::string, std::string>> links = {{"ra", her + "/a"}, {"rz", her + "/ra/z"}};
  for (int i = 0; i < 63; i++) links.push_back({"rs" + std::to_string(i), her + "/ra/s" + std::to_string(i)});
  for (const auto& l : links) {
    ASSERT_EQ(symlink(l.first.c_str(), l.second.c_str()), 0);
    ASSERT_EQ(lchown(l.second.c_str(), race::kNobody, race::kNobody), 0);
  }
  Only({"-trees", her, "-overwrite", "-slink"});
  SysActFree();
  rt::Reports().clear();
  uint32_t id = 1;
  auto dir = [&](const std::string& path) {
    return Try(Owned(id++, OBJ_DIR, path.c_str(), race::kNobody, 0755), path);
  };
  EXPECT_EQ(dir(her), 1);
  EXPECT_EQ(dir(her + "/a"), 1);
  for (int i = 0; i < 63; i++) EXPECT_EQ(dir(her + "/a/s" + std::to_string(i)), 1) << i;
  // The 65th: a, the oldest, is on its way.
  EXPECT_EQ(dir(her + "/a/z"), 1) << AllReports();
  EXPECT_EQ(Try(Owned(id++, OBJ_FILE, (her + "/a/z/f").c_str(), race::kNobody, 0644, 1), her + "/a/z/f", "f"), 1)
      << AllReports();
  EXPECT_EQ(zt::ReadFile(her + "/ra/rz/f"), "f");
  EXPECT_TRUE(S_ISLNK(Lstat(her + "/a").st_mode));
  EXPECT_FALSE(Reported("lies beyond the symbolic link")) << AllReports();
}

namespace {

// The racer whose act 0 the report hook below runs at the first report of
// a link kept in place of a file (84/69): right after the decision.
race::Racer* atDecision;

int64_t SwapAtTheDecision(const char* text) {
  int64_t rc = rt::CaptureReport(text);
  if (atDecision != nullptr && rt::Reports().back().text.rfind("69:", 0) == 0) {
    race::Racer* user = atDecision;
    atDecision = nullptr;
    hook.results.push_back(user->Do(0));
  }
  return rc;
}

}  // namespace

// Under -overwrite -slink a link of root's where the backup has another
// owner's file is kept, to be written through; when a link of hers to a
// file of hers is swapped in for it right after that decision, the file is
// not opened through her link: another owner's data never goes into her
// file, which keeps its data, and the refusal is named.
TEST_F(Users, AUsersLinkSwappedInAfterTheDecisionIsNotWrittenThroughForAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a user";
  const std::string t = target + "/t", her = t + "/her";
  mkdir(t.c_str(), 0755);
  mkdir(her.c_str(), 0755);
  ASSERT_EQ(chown(her.c_str(), race::kNobody, race::kNobody), 0);
  zt::WriteFile(her + "/rootfile", "root's");
  zt::WriteFile(her + "/mine", "hers");
  ASSERT_EQ(chown((her + "/mine").c_str(), race::kNobody, race::kNobody), 0);
  ASSERT_EQ(symlink("rootfile", (her + "/r").c_str()), 0);
  race::Racer user({[&] {
    if (unlink((her + "/r").c_str()) != 0) return Errno(-1);
    return Errno(symlink("mine", (her + "/r").c_str()));
  }});
  if (!user.Ready()) GTEST_SKIP() << "the ids cannot be dropped";
  Only({"-trees", "/t", "-into", target, "-overwrite", "-slink"});
  SysActFree();
  rt::Reports().clear();
  hook.Clear();
  EXPECT_EQ(Try(Owned(1, OBJ_DIR, "/t/her", race::kNobody, 0755), her), 1);
  atDecision = &user;
  ErhSetHooks(SwapAtTheDecision, nullptr);
  int r = Try(Owned(2, OBJ_FILE, "/t/her/r", kOther, 0600, 6), her + "/r", "bob's!");
  ErhSetHooks(rt::CaptureReport, nullptr);
  atDecision = nullptr;
  ASSERT_EQ(hook.results, std::vector<int>{0}) << "her swap, right after the decision\n" << AllReports();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(zt::ReadFile(her + "/mine"), "hers");
  EXPECT_EQ(zt::ReadFile(her + "/rootfile"), "root's");
  EXPECT_TRUE(Reported("Not restored: " + her + "/r is a symbolic link of user 65534, not of the object's owner 4321"))
      << AllReports();
}
