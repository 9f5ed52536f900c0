// The Linux restore layer: its slots and the loading of the ACL functions,
// the type table, the volume slots on fixture mount tables, stat, locks,
// sockets and hard links, symbolic links made as their owners (as root),
// and the attributes: ownership, mode, ACLs and times, never through a link
// put in the object's place.
#include "rda/linux.h"
#include "rda/attrat.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <mntent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "rda/linuxtest.h"
#include "rda/madelink.h"
#include "rda/rdaobj.h"
#include "shared/daseam.h"

namespace {

using pt::ErrText;
using pt::OtherProcessCanLock;
using pt::ReportsOf;

// One number serves as user id and as group id. Tests give files to it, record it as an entry's
// owner, and switch child processes to it when a check has to run without root's rights. The ACL
// texts further down name the same number as their extra user.
const uid_t kNobody = 65534;

// Common ground of the tests: entries and mount tables come from the layer fixture, and this class
// adds owners and a stat that does not follow links. Tests that hand files to another user or
// change ids skip, or stop early, when the process is not root, so a run as an ordinary user
// covers less.
class Linux : public lt::Layer {
 protected:
  void SetUp() override {
    lt::Layer::SetUp();
    // Other users (the tests act as nobody) may pass through.
    chmod(dir.path().c_str(), 0755);
  }
  // The file-system type of "/" in the host's mount table.
  static std::string RootType() {
    // The table is read straight from the kernel's list, apart from the code under test, to give
    // an independent expectation. When it cannot be opened the loop is never entered and an empty
    // type is returned.
    FILE* t = setmntent("/proc/mounts", "r");
    std::string type;
    struct mntent* e;
    while (t != nullptr && (e = getmntent(t)) != nullptr) {
      if (strcmp(e->mnt_dir, "/") == 0) type = e->mnt_type;  // the last "/" entry is the one seen
    }
    if (t != nullptr) endmntent(t);
    return type;
  }
  // An entry whose owner is `uid`:`uid`.
  SysActEntry Owned(const std::string& path, int type, unsigned mode, uid_t uid) {
    // The group gets the same number as the user, so a test that finds either id unchanged or
    // changed on disk can compare both with one constant.
    SysActEntry e = Entry(path, type, mode);
    e.obj.uid = uid;
    e.obj.gid = uid;
    return e;
  }
  static struct stat Lstat(const std::string& path) {
    // The structure starts zeroed and the result of lstat is not looked at: a missing path gives
    // mode 0 and owner 0. A test that expects root as owner therefore cannot tell a missing file
    // by the owner alone, while a type test such as S_ISLNK fails for it.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
  }
};

// ---- Slots and loading -----------------------------------------------------------------

TEST_F(Linux, InitStoresThirteenSlotsOverThePosixOnes) {
  // Slots are compared by function address, so a slot left on its POSIX function fails here even
  // where both functions would behave alike. The ACL slot holds LinuxAttrAclRec, not LinuxAclRec:
  // the extended-attribute records come before the ACL records in the stream and have to be
  // consumed first.
  EXPECT_EQ(bdaSwitch.SysCheckVol, LinuxCheckVol);
  EXPECT_EQ(bdaSwitch.SysLockFile, LinuxLockFile);
  EXPECT_EQ(bdaSwitch.SysUnlockFile, LinuxUnlockFile);
  EXPECT_EQ(bdaSwitch.SysStatObj, LinuxStatObj);
  EXPECT_EQ(bdaSwitch.SysCheckDev, LinuxCheckDev);
  EXPECT_EQ(bdaSwitch.SysIsMounted, LinuxIsMounted);
  EXPECT_EQ(bdaSwitch.SysCheckExist, LinuxCheckExist);
  EXPECT_EQ(bdaSwitch.SysCreateHlink, LinuxCreateHlink);
  EXPECT_EQ(bdaSwitch.SysCreateObject, LinuxCreateObject);
  EXPECT_EQ(bdaSwitch.SysApplyAttributes, LinuxApplyAttributes);
  EXPECT_EQ(bdaSwitch.SysAclRec, LinuxAttrAclRec);
  EXPECT_EQ(bdaSwitch.SysCheckForNFS, LinuxCheckForNFS);
  EXPECT_EQ(bdaSwitch.SysCheckMPoint, LinuxCheckMPoint);
  // The others stay POSIX (4 and 5 empty).
  EXPECT_EQ(bdaSwitch.SysOpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.SysOpenFile, PosixOpenFile);
  EXPECT_EQ(bdaSwitch.SysCloseFile, PosixCloseFile);
  EXPECT_EQ(bdaSwitch.SysResetDtx, PosixResetDtx);
  EXPECT_EQ(bdaSwitch.SysCapacity, PosixCapacity);
  EXPECT_EQ(bdaSwitch.SysRestoreRaw, PosixRestoreRaw);
  EXPECT_EQ(bdaSwitch.SysRestoreSFR, PosixRestoreSFR);
  EXPECT_EQ(bdaSwitch.SysFullDeleteTree, PosixFullDeleteTree);
  EXPECT_EQ(bdaSwitch.SysRestoreData, PosixRestoreFSRS);
  EXPECT_EQ(bdaSwitch.reserved4, nullptr);
  EXPECT_EQ(bdaSwitch.reserved5, nullptr);
  // The fixture has already installed the layer, so this is a repeated call. It must succeed as
  // well, because several tests call LinuxInit again to have settings read afresh.
  EXPECT_EQ(LinuxInit(), 1);
}

TEST_F(Linux, WithoutTheDistributionSeamNothingIsLoadedAndNothingSaid) {
  // This kind of machine's kernel string names no distribution.
  EXPECT_EQ(aclLibLoaded, 0);
  EXPECT_EQ(LinuxAclSetFile, nullptr);
  EXPECT_EQ(libaclHandle, nullptr);
  // A host that the distribution check turns down is not a failed load. The 84/98 warning belongs
  // to an accepted host whose libraries cannot be opened, which the next test provokes.
  EXPECT_TRUE(ReportsOf(98).empty());
  EXPECT_EQ(aclMsg, 0);
}

TEST_F(Linux, WithTheDistributionSeamTheLibrariesAreLoaded) {
  Loaded();
  Dl_info info{};
  // dladdr names the shared object that contains the loaded function, which shows that the pointer
  // leads into the system's ACL library and not to some function of the test program. The expected
  // path is that of a 64-bit x86 Debian layout, so the test depends on such a host.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(LinuxAclSetFile), &info), 0);
  EXPECT_STREQ(info.dli_fname, "/lib/x86_64-linux-gnu/libacl.so.1");
  EXPECT_TRUE(ReportsOf(98).empty());
  // A host without the ACL library: warned, nothing loaded.
  ResetLayer();
  Version(lt::kDebianVersion);
  // Both entries are replaced, since one usable path left in the list could still let the load
  // succeed. The host is accepted by the version text set just before, so LinuxInit does get as
  // far as trying to load.
  linuxAclLibraries[0] = linuxAclLibraries[1] = "/nonexistent/libacl.so.1";
  EXPECT_EQ(LinuxInit(), 1);
  EXPECT_EQ(aclLibLoaded, 0);
  // The attribute function stays unset too, although only the ACL library was made unavailable:
  // the two sets of functions count as loaded together or not at all. LinuxInit still returns 1,
  // as a restore can go on without ACLs.
  EXPECT_EQ(LinuxAttrSetxAttr, nullptr);
  auto reports = ReportsOf(98);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[0].function, "LinuxInit");
}

TEST_F(Linux, AclMessagesSettingIsRead) {
  // The variable is read at each LinuxInit and not remembered from an earlier one: once it is
  // unset, the next call brings the value back to 0.
  setenv("ZR4ACL_MSG", "1", 1);
  LinuxInit();
  EXPECT_EQ(aclMsg, 1);
  unsetenv("ZR4ACL_MSG");
  LinuxInit();
  EXPECT_EQ(aclMsg, 0);
}

TEST_F(Linux, AgentsTakeTheirFilesFromTheEnvironmentOnlyWithTestSeams) {
  // A child process does this, so neither the environment nor the two path globals change for the
  // tests that follow. Both globals are first put to the real paths, which makes a replacement
  // visible.
  zt::ChildResult r = zt::RunInChild([] {
    setenv("ZELT_TEST_MTAB", "/some/mtab", 1);
    setenv("ZELT_TEST_PROC_VERSION", "/some/version", 1);
    linuxMountTable = "/etc/mtab";
    linuxVersionFile = "/proc/version";
    LinuxInit();
    bool table = strcmp(linuxMountTable, "/some/mtab") == 0;
    bool version = strcmp(linuxVersionFile, "/some/version") == 0;
    // With the seams built in, both paths must have been replaced; without them, neither may be.
    // If just one of the two followed the environment, the child would exit with 1 in either
    // build.
    return table == (DaSeamsEnabled() != 0) && version == (DaSeamsEnabled() != 0) ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(DaSeamsEnabled(), 1) << "the test build is made with ZELT_TEST_SEAMS";
}

TEST_F(Linux, FileSystemTypeTable) {
  // The rows stand in the table's own order, so the comparison by index also pins the order in
  // which names are looked up. No name and no code occurs twice, which is why the lookup works in
  // both directions for each row, for example "xfs" to 54 and 54 back to "xfs".
  const LinuxFsTypeRow expected[] = {
      {"hfs", 11},  {"nfs", 2},   {"iso9660", 12}, {"swap", 1},   {"proc", 39},   {"lvqfs", 91},
      {"ext2", 81}, {"ext3", 80}, {"reiserfs", 90}, {"xfs", 54},  {"gfs", 82},    {"gfs2", 83},
      {"quarfs", 84}, {"ext4", 85}, {"ldiskfs", 86}, {"lustre", 87}, {"btrfs", 88},
  };
  for (int i = 0; i < LINUX_FS_TYPES; i++) {
    EXPECT_STREQ(linuxFsTab[i].name, expected[i].name) << i;
    EXPECT_EQ(linuxFsTab[i].code, expected[i].code) << i;
    EXPECT_EQ(LinuxFsTypeCode(expected[i].name), expected[i].code);
    EXPECT_STREQ(LinuxFsTypeName(expected[i].code), expected[i].name);
  }
  // The end row stops the search. Names and codes found in no row come back as 0 and as the empty
  // name, and a name that is merely the beginning of a row's name, such as "ext", must not match
  // "ext2".
  EXPECT_STREQ(linuxFsTab[LINUX_FS_TYPES].name, "");
  EXPECT_EQ(linuxFsTab[LINUX_FS_TYPES].code, 0u);
  EXPECT_EQ(LinuxFsTypeCode("tmpfs"), 0u);
  EXPECT_EQ(LinuxFsTypeCode("ext"), 0u);  // equal names only
  EXPECT_STREQ(LinuxFsTypeName(0), "");
  EXPECT_STREQ(LinuxFsTypeName(999), "");
}

// ---- The volume slots ---------------------------------------------------------------------

TEST_F(Linux, TheRealTableGivesTheRootItsTypesCode) {
  EXPECT_EQ(LinuxCheckForNFS("/"), 1);
  EXPECT_STREQ(SysVolume.path, "/");
  // The expected code goes through the same type table, so a root of a type without a row, as an
  // overlay in a container has, is expected to give 0. The type's name is printed on failure to
  // tell such hosts apart.
  EXPECT_EQ(SysVolume.fsType, LinuxFsTypeCode(RootType().c_str())) << RootType();
  EXPECT_EQ(LinuxCheckMPoint("/"), 1);
  EXPECT_EQ(LinuxCheckMPoint(dir.path().c_str()), 0);
  // Not a mount directory: 0, the volume unchanged (the caller goes on with
  // the parent).
  EXPECT_EQ(LinuxCheckForNFS(dir.path().c_str()), 0);
  EXPECT_STREQ(SysVolume.path, "/");
}

// A volume search asks the kernel once whether the table it keeps changed,
// however many folders of the path it tries; when it ends on the volume the
// search before found, nothing of that volume is asked of the disk again.
// A mount made meanwhile (as root, in a mount namespace of a child's own)
// is seen by the next search.
TEST_F(Linux, AVolumeSearchAsksTheKernelOnceAndKnowsTheVolumeItFoundBefore) {
  Dir("a");
  Dir("a/b");
  // The last part of the path is never created. A search for a file still to be restored starts
  // the same way, at a name that does not exist, and climbs to the parents until one is a mount
  // directory.
  std::string deep = Dir("a/b/c") + "/d";
  auto search = [](const std::string& path) {
    // The old path is heap memory held by SysVolume, so it is freed and cleared before each
    // search. Otherwise a search that found nothing would still show the volume of the one before.
    if (SysVolume.path != nullptr) safe_free(SysVolume.path, "linux_test", __LINE__);
    SysVolume.path = nullptr;
    RdaFindVolume(path.c_str());
    return std::string(SysVolume.path != nullptr ? SysVolume.path : "");
  };
  std::string volume = search(deep);
  ASSERT_FALSE(volume.empty());
  const uint32_t type = SysVolume.fsType;
  // The replacement for fstatat is a plain function pointer, so its lambda cannot capture
  // anything. The path to watch for and the counter are static for that reason, and are set anew
  // here. The first search has run by now, so the table and the volume are already kept when
  // counting starts.
  static std::string asked;
  static int askedVolume;
  asked = volume;
  askedVolume = 0;
  zt::SysFaults faults;
  cmnSys.fstatat = [](int fd, const char* name, struct stat* st, int flags) {
    if (asked == name) askedVolume++;
    return CmnSysDefaults().fstatat(fd, name, st, flags);
  };
  EXPECT_EQ(search(deep), volume);
  EXPECT_EQ(search(dir.path() + "/a/b/e"), volume);
  // The two searches start at different depths, and each climbs through several folders, yet only
  // two polls are made. A count that grew with the number of folders would mean that
  // LinuxCheckForNFS asks the kernel for every folder it is given.
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 2) << "one question to the kernel per search";
  EXPECT_EQ(askedVolume, 0) << "the volume found before is not looked up again";
  EXPECT_EQ(SysVolume.fsType, type);
  // Mounting needs root. Everything before this line has been checked for an ordinary user too, so
  // the test ends here without being marked as skipped.
  if (geteuid() != 0) return;
  zt::ChildResult r = zt::RunInChild([&] {
    // The child gets a mount namespace of its own, and its whole tree is made private first: with
    // shared propagation the tmpfs mounted below would also appear in the host's namespace. Exit
    // codes 90 and 91 mean that the host refuses namespaces or mounts, and turn into a skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 90;
    // The table kept so far is the parent's namespace's: read this one's.
    LinuxInit();
    // The folder must not be the volume before the mount, or finding it afterwards would prove
    // nothing. Exit code 2 stands for that case, and 1 for a mount that the later search did not
    // notice.
    if (search(dir.path() + "/a/b/x") == dir.path() + "/a/b") return 2;
    if (mount("tmpfs", (dir.path() + "/a/b").c_str(), "tmpfs", 0, "size=64k") != 0) return 91;
    std::string found = search(dir.path() + "/a/b/x");
    return found == dir.path() + "/a/b" ? 0 : 1;
  });
  if (r.exitCode == 90 || r.exitCode == 91) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.exitCode, 0) << "a mount made meanwhile is seen" << r.out << r.err;
}

TEST_F(Linux, AReadOnlyVolumeIsRefusedAndItsParentTried) {
  std::string parent = Dir("parent");
  std::string ro = Dir("parent/ro");
  struct Case {
    const char* options;
    bool readOnly;
  } cases[] = {{"ro,relatime", true}, {"ro", true}, {"rw,noatime,ro", true}, {"rw,relatime", false},
               {"rw,errors=remount-ro", false}, {"rootcontext=x", false}};
  // The option "ro" counts only as a whole word between commas, at any position: "rw,noatime,ro"
  // is read-only. "errors=remount-ro" and "rootcontext=x" merely contain the two letters, and a
  // plain text search would wrongly refuse both volumes.
  for (const Case& c : cases) {
    rt::Reports().clear();
    // The type is cleared in each round, so the code checked at the end was stored by this round's
    // call and is not left over from the one before.
    SysVolume.fsType = 0;
    Table({"/dev/sda1 " + parent + " xfs rw,relatime 0 0", "/dev/sdb1 " + ro + " ext4 " + c.options + " 0 0"});
    EXPECT_EQ(LinuxCheckForNFS(ro.c_str()), c.readOnly ? 0 : 1) << c.options;
    auto reports = ReportsOf(51);
    if (c.readOnly) {
      ASSERT_EQ(reports.size(), 1u) << c.options;
      EXPECT_EQ(reports[0].text, "51:" + ro);
      EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
      EXPECT_EQ(reports[0].function, "LinuxCheckForNFS");
      // This is the caller's next step after a refusal: it asks for the parent folder. The
      // parent's entry is xfs and writable, so the volume becomes the parent with code 54, and
      // nothing of the refused ext4 entry, code 85, may remain.
      EXPECT_EQ(LinuxCheckForNFS(parent.c_str()), 1);
      EXPECT_EQ(SysVolume.path, parent);
      EXPECT_EQ(SysVolume.fsType, 54u);
    } else {
      EXPECT_TRUE(reports.empty()) << c.options;
      EXPECT_EQ(SysVolume.fsType, 85u);
    }
  }
}

TEST_F(Linux, AnNfsVolumeHasCode2AndNoLocks) {
  std::string data = Dir("data");
  Table({"server:/export " + data + " nfs rw,vers=3 0 0"});
  ASSERT_EQ(LinuxCheckForNFS(data.c_str()), 1);
  EXPECT_EQ(SysVolume.fsType, 2u);
  EXPECT_EQ(SysVolume.path, data);
  std::string file = dir.file("data/f");
  zt::WriteFile(file, "x");
  SysObj obj{};
  obj.path = file.c_str();
  SysFileRec rec{&obj, 1, SYS_FILE_OPEN, 0, 0, 0, open(file.c_str(), O_RDWR), 0};
  EXPECT_EQ(LinuxLockFile(&rec), 1);
  // Another process has to try the lock, because a process's own POSIX record locks never conflict
  // with each other. LinuxLockFile has returned 1 without taking one, so the other process gets
  // it.
  EXPECT_TRUE(OtherProcessCanLock(file)) << "NFS files are not locked";
  EXPECT_EQ(LinuxUnlockFile(&rec), 1);
  close(rec.fd);
  // On NFS a mode that cannot be set is only traced.
  SysActEntry e = Entry(file, OBJ_FILE, 0640);
  {
    zt::SysFaults faults;
    // Both calls have to fail to make the mode fail, since fchmodat is tried after fchmodat2 is
    // refused. The same double failure is repeated below with type 85, where it gives a minor
    // report 73. Only the volume's type decides between the trace and the report.
    faults.Fail(CmnSysId::fchmodat2, EPERM).Fail(CmnSysId::fchmodat, EPERM);
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  }
  EXPECT_TRUE(ReportsOf(73).empty());
  SysVolume.fsType = 85;
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::fchmodat2, EPERM).Fail(CmnSysId::fchmodat, EPERM);
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  }
  auto reports = ReportsOf(73);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "73:" + file + "|" + ErrText(EPERM));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
}

TEST_F(Linux, AnUnopenableTableGives6AndThePosixAnswer) {
  tablePath = dir.file("no-table");
  linuxMountTable = tablePath.c_str();
  std::string data = Dir("data");
  EXPECT_EQ(LinuxCheckForNFS(data.c_str()), 1);  // it exists: PosixCheckForNFS makes it the volume
  EXPECT_EQ(SysVolume.path, data);
  // Without a table nothing is known of the file system, so the type stays 0 although the folder
  // is accepted as the volume.
  EXPECT_EQ(SysVolume.fsType, 0u);
  EXPECT_EQ(LinuxCheckForNFS(dir.file("missing").c_str()), 0);
  EXPECT_EQ(LinuxCheckMPoint(data.c_str()), 1) << "an existing path then counts as a mount point";
  EXPECT_EQ(LinuxCheckMPoint(dir.file("missing").c_str()), 0);
  auto reports = ReportsOf(6);
  // Four calls, four reports: both slots report the table each time they fail to open it, whatever
  // they then answer. The report names setmntent, the call that failed, and not the slot.
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.text, "6:" + ErrText(ENOENT));
    EXPECT_EQ(r.severity, ERH_SEV_MAJOR);
    EXPECT_EQ(r.function, "setmntent");
  }
}

TEST_F(Linux, TheVolumesFlagsComeFromItsProbe) {
  std::string data = Dir("data");
  Table({"/dev/sda1 " + data + " ext4 rw 0 0"});
  ASSERT_EQ(LinuxCheckForNFS(data.c_str()), 1);
  EXPECT_EQ(xattrOnVolume, 0) << "nothing loaded: nothing restored";
  EXPECT_EQ(aclOnVolume, 0);
  Loaded();
  // The flags are set by the volume check and not by the loading, so the slot has to run again
  // after Loaded before they can turn to 1.
  ASSERT_EQ(LinuxCheckForNFS(data.c_str()), 1);
  EXPECT_EQ(xattrOnVolume, 1);
  // What the test folder's file system offers differs between hosts. The expected ACL flag is
  // therefore taken from the library itself, asked about the same folder, while extended
  // attributes are expected to be there.
  acl_t probe = LinuxAclGetFile(data.c_str(), LINUX_ACL_ACCESS);
  EXPECT_EQ(aclOnVolume, probe != nullptr ? 1 : 0);
  if (probe != nullptr) LinuxAclFree(probe);
}

TEST_F(Linux, IsMountedLooksForTheDevice) {
  std::string data = Dir("data");
  Table({"/dev/sdz1 " + data + " ext4 rw 0 0"});
  SysObj obj{};
  SysFileRec file{&obj, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
  // The name stands in the fixture table's device column, and no such device is needed. The
  // neighbouring name is not listed, and the mount directory stands in the other column, so
  // neither of them counts as mounted.
  obj.path = "/dev/sdz1";
  EXPECT_EQ(LinuxIsMounted(&file), 1);
  obj.path = "/dev/sdz2";
  EXPECT_EQ(LinuxIsMounted(&file), 0);
  obj.path = data.c_str();  // a mount directory is no device
  EXPECT_EQ(LinuxIsMounted(&file), 0);
  tablePath = dir.file("none");
  linuxMountTable = tablePath.c_str();
  obj.path = "/dev/sdz1";
  EXPECT_EQ(LinuxIsMounted(&file), 0);
}

TEST_F(Linux, VolumeCheckOfTheTable) {
  std::string data = Dir("data");
  struct Case {
    const char* type;
    const char* options;
    bool readOnly;
  } cases[] = {{"ext4", "rw,relatime", false}, {"iso9660", "rw", true}, {"ext4", "ro,relatime", true},
               {"nfs", "rw", false}};
  for (const Case& c : cases) {
    rt::Reports().clear();
    // Each round starts from a freshly filled switch and with locking on, because the call under
    // test changes both: NFS puts the POSIX lock functions into the slots, and a read-only volume
    // turns the lock option off.
    RdaSwitchInit();
    opt.lock = 1;
    opt.touch = 0;
    Table({"/dev/sr0 " + data + " " + c.type + " " + c.options + " 0 0"});
    // LinuxCheckVol takes a writable char pointer, so the path is copied into a buffer with its
    // own terminating zero instead of casting away the string's const.
    std::vector<char> path(data.begin(), data.end());
    path.push_back('\0');
    EXPECT_EQ(LinuxCheckVol(path.data()), 1) << c.type << " " << c.options;
    EXPECT_EQ(opt.touch, c.readOnly ? 1 : 0) << c.options;
    EXPECT_EQ(opt.lock, c.readOnly ? 0 : 1) << c.options;
    EXPECT_EQ(ReportsOf(86).size(), c.readOnly ? 1u : 0u) << c.options;
    bool nfs = strcmp(c.type, "nfs") == 0;
    EXPECT_EQ(bdaSwitch.SysLockFile == PosixLockFile, nfs);
    EXPECT_EQ(bdaSwitch.SysUnlockFile == PosixUnlockFile, nfs);
  }
  std::string other = Dir("other");
  std::vector<char> path(other.begin(), other.end());
  path.push_back('\0');
  EXPECT_EQ(LinuxCheckVol(path.data()), 0) << "not a mount directory";
  tablePath = dir.file("no-table");
  linuxMountTable = tablePath.c_str();
  // With a real clock the pauses would last 140 seconds. Fifteen tries have fourteen pauses
  // between them: none follows the last one, which goes straight to the major report 71. That
  // report comes once, not once per try.
  zt::FakeClock clock;
  zt::SysFaults faults;
  EXPECT_EQ(LinuxCheckVol(path.data()), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::setmntent), 15);
  EXPECT_EQ(clock.Sleeps(), 14);
  auto reports = ReportsOf(71);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "71:" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR);
}

// ---- Objects -------------------------------------------------------------------------------

TEST_F(Linux, StatDescribesLinksSocketsAndSparseFiles) {
  std::string file = dir.file("f"), link = dir.file("l"), sparse = dir.file("s"), sock = dir.file("sock");
  zt::WriteFile(file, std::string(100, 'x'));
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  // Lengthening an empty file allocates no data blocks. Where the file system reports none,
  // allocSize is 0 against a size of 1048576, and a size larger than allocSize is what sets
  // FLAG_SPARSE.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  // mknod leaves a socket's name in the folder without any process listening on it, which is all
  // that a stat needs.
  ASSERT_EQ(mknod(sock.c_str(), S_IFSOCK | 0600, 0), 0);
  SysObj obj{};
  ASSERT_EQ(LinuxStatObj(link.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_SLINK);
  EXPECT_EQ(obj.size, (int64_t)file.size());  // the link's own size: its target's length
  ASSERT_EQ(LinuxStatObj(sock.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_SOCKET);
  ASSERT_EQ(LinuxStatObj(sparse.c_str(), &obj), 1);
  struct stat st = Lstat(sparse);
  EXPECT_EQ(obj.allocSize, (int64_t)st.st_blksize * st.st_blocks);
  EXPECT_TRUE(obj.objFlags & FLAG_SPARSE);
  ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_FILE);
  EXPECT_FALSE(obj.objFlags & FLAG_SPARSE);
  int type = -1;
  EXPECT_EQ(LinuxCheckExist(link.c_str(), &type), 1);
  EXPECT_EQ(type, OBJ_SLINK);
  EXPECT_EQ(LinuxCheckExist(dir.file("missing").c_str(), &type), 0);
  EXPECT_EQ(LinuxStatObj(dir.file("missing").c_str(), &obj), 0);
  auto reports = ReportsOf(76);
  // Both functions were given the missing path, but only LinuxStatObj reports it. LinuxCheckExist
  // answers a question, and a missing path is an ordinary answer there.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "76:" + dir.file("missing") + "|" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "lstat");
}

TEST_F(Linux, ABlockDeviceHasNoSize) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  std::string dev = dir.file("blk");
  ASSERT_EQ(mknod(dev.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  SysObj obj{};
  // Both sizes start at 5, so the zeros checked below were written by the call. The node is only
  // looked at and never opened, so it does not matter whether a device with these numbers exists.
  obj.size = obj.allocSize = 5;
  ASSERT_EQ(LinuxStatObj(dev.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_BDEV);
  EXPECT_EQ(obj.size, 0);
  EXPECT_EQ(obj.allocSize, 0);
}

TEST_F(Linux, LocksOfAFileThatIsGoneOrThere) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "x");
  SysObj obj{};
  obj.path = file.c_str();
  SysFileRec rec{&obj, 5, SYS_FILE_OPEN, 0, 0, 0, open(file.c_str(), O_RDWR), 0};
  EXPECT_EQ(LinuxLockFile(&rec), 1);
  EXPECT_FALSE(OtherProcessCanLock(file));
  EXPECT_EQ(LinuxUnlockFile(&rec), 1);
  EXPECT_TRUE(OtherProcessCanLock(file));
  // The descriptor stays open and could still be locked. LinuxLockFile goes by the object's path,
  // though, so once the name is gone it returns 0 and clears the flags.
  unlink(file.c_str());
  EXPECT_EQ(LinuxLockFile(&rec), 0);
  EXPECT_EQ(rec.flags, 0u);
  close(rec.fd);
}

// Only a device passes; the block size is set either way.
TEST_F(Linux, CheckDevSetsTheBlockSizeAndWantsADevice) {
  std::string plain = dir.file("plain");
  zt::WriteFile(plain, std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::string path;
    int result;
  } cases[] = {{"character device", "/dev/null", 1}, {"regular file", plain, 0}, {"directory", dir.path(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysFileRec file{nullptr, 0, SYS_FILE_OPEN, 0, 0, 0, open(c.path.c_str(), O_RDONLY | O_CLOEXEC), 0};
    ASSERT_GE(file.fd, 0);
    // A value other than 1024 is set before each call, which shows that the option is changed for
    // refused files as well, not just for the device that passes.
    opt.blockSize = 8192;
    EXPECT_EQ(LinuxCheckDev(&file), c.result);
    EXPECT_EQ(opt.blockSize, 1024);
    close(file.fd);
  }
  SysFileRec closed{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
  EXPECT_EQ(LinuxCheckDev(&closed), 0);
}

TEST_F(Linux, AHardLinkThatCannotBeMadeIsMinor) {
  std::string file = dir.file("f");
  SysActEntry e = Entry(file, OBJ_FILE);
  ASSERT_EQ(LinuxCreateObject(&e), 1);
  // The new file is held through its descriptor and has no name until PosixFileLinkIn gives it
  // one. LinuxCreateHlink works from the entry's path, so this step has to come first.
  ASSERT_EQ(PosixFileLinkIn(&SysFile, 1), 1);
  EXPECT_EQ(LinuxCreateHlink(&e, dir.file("h").c_str()), 1);
  EXPECT_EQ(Lstat(dir.file("h")).st_ino, Lstat(file).st_ino);
  // The same name is asked for twice. The first link shares the file's inode; the second finds its
  // name taken, and the report gives the new name before the existing one.
  EXPECT_EQ(LinuxCreateHlink(&e, dir.file("h").c_str()), 0);
  auto reports = ReportsOf(70);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "70:" + dir.file("h") + "|" + file + "|" + ErrText(EEXIST));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
}

TEST_F(Linux, Sockets) {
  SysActEntry e = Entry(dir.file("sock"), OBJ_SOCKET, 0640);
  ASSERT_EQ(LinuxCreateObject(&e), 1);
  struct stat st = Lstat(dir.file("sock"));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(LinuxCreateObject(&e), 0);  // exists
  // On an NFS volume a socket is refused with ENOTSUP before anything is made, hence the check
  // that no name was left behind. The type goes back to 0 further down, before an ordinary file is
  // created through the same slot.
  SysVolume.fsType = SYS_FSTYPE_NFS;
  SysActEntry n = Entry(dir.file("nfs-sock"), OBJ_SOCKET, 0640);
  EXPECT_EQ(LinuxCreateObject(&n), 0);
  EXPECT_FALSE(Exists(dir.file("nfs-sock")));
  auto reports = ReportsOf(71);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text, "71:" + dir.file("sock") + "|" + ErrText(EEXIST));
  EXPECT_EQ(reports[1].text, "71:" + dir.file("nfs-sock") + "|" + ErrText(ENOTSUP));
  for (const auto& r : reports) EXPECT_EQ(r.severity, ERH_SEV_MINOR);
  // Other types go to the POSIX layer.
  SysActEntry f = Entry(dir.file("file"), OBJ_FILE, 0640);
  SysVolume.fsType = 0;
  EXPECT_EQ(LinuxCreateObject(&f), 1);
  PosixCloseFile(&SysFile);
  EXPECT_TRUE(Exists(dir.file("file")));
}

// ---- Symbolic links as their owners ----------------------------------------------------

// Records the effective user of every symlink call and of the directory
// test, and counts the mode changes.
struct IdWatch {
  // The hooks are plain function pointers without an object, so their lists live in static
  // functions and outlast each test. The constructor clears them for that reason.
  static std::vector<uid_t>& SymlinkEuids() {
    static std::vector<uid_t> v;
    return v;
  }
  static std::vector<std::string>& AccessPaths() {
    static std::vector<std::string> v;
    return v;
  }
  static int Symlink(const char* target, int dirfd, const char* path) {
    SymlinkEuids().push_back(geteuid());
    return CmnSysDefaults().symlinkat(target, dirfd, path);
  }
  static int Access(int dirfd, const char* path, int mode, int flags) {
    AccessPaths().push_back(path);
    return CmnSysDefaults().faccessat(dirfd, path, mode, flags);
  }
  IdWatch() {
    SymlinkEuids().clear();
    AccessPaths().clear();
    cmnSys.symlinkat = Symlink;
    cmnSys.faccessat = Access;
  }
  // Being a member, the guard is built before the constructor's body runs. It therefore sees the
  // call table as it was before the two hooks go in, and its own end comes with the watch's.
  zt::SysTableGuard guard;
};

// All three user and group ids of the process are root's.
bool IdsAreRoot() {
  // The saved ids are compared as well. setreuid and setregid can change them, and a process whose
  // effective id is root's again may still hold another user's id there.
  uid_t r, e, s;
  gid_t gr, ge, gs;
  getresuid(&r, &e, &s);
  getresgid(&gr, &ge, &gs);
  return r == 0 && e == 0 && s == 0 && gr == 0 && ge == 0 && gs == 0;
}

class Links : public Linux {
 protected:
  void SetUp() override {
    Linux::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "links made as their owners need root";
    ASSERT_TRUE(IdsAreRoot());
    // Links are made as their owners where the server maps root's ids.
    SysVolume.fsType = SYS_FSTYPE_NFS;
  }
  void TearDown() override {
    // TearDown also runs after a test that SetUp skipped, so the ids are only held to root's when
    // the process is root. For every test of this class that does run, it checks that no creation
    // left another user's ids behind.
    EXPECT_TRUE(geteuid() != 0 || IdsAreRoot());
    Linux::TearDown();
  }
  SysActEntry LinkEntry(const std::string& path, const char* target, uid_t owner = kNobody) {
    SysActEntry e = Owned(path, OBJ_SLINK, 0777, owner);
    targets.push_back(target);
    e.linkTarget = targets.back().data();
    return e;
  }
  // The entries point into these strings. A deque leaves its elements in place when another is
  // appended, whereas a vector could move them and leave an earlier entry's linkTarget dangling. A
  // test may therefore build several entries and use them in any order.
  std::deque<std::string> targets;
};

TEST_F(Links, IntoADirectoryTheOwnerCannotWriteTheLinkIsMadeAsRootAndGivenAway) {
  std::string d = Dir("rootdir", 0755);
  SysActEntry e = LinkEntry(d + "/link", "target");
  {
    zt::SysFaults faults;
    EXPECT_EQ(LinuxCreateObject(&e), 1);
    EXPECT_EQ(faults.Calls(CmnSysId::chmod), 0) << "the directory's mode never changes";
    EXPECT_EQ(faults.Calls(CmnSysId::fchmodat), 0);
    // The folder belongs to root with mode 0755, so its owner-to-be cannot create the link there.
    // Root makes it, and exactly one change of owner follows. Loosening the folder for a moment
    // would show up in the two counts above.
    EXPECT_EQ(faults.Calls(CmnSysId::fchownat), 1);
  }
  struct stat st = Lstat(d + "/link");
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(Lstat(d).st_mode & 07777, 0755u);
  EXPECT_TRUE(IdsAreRoot());
}

TEST_F(Links, IntoADirectoryTheOwnerMayWriteTheLinkIsMadeAsTheOwner) {
  std::string d = Dir("open", 0777);
  SysActEntry e = LinkEntry(d + "/link", "../target");
  IdWatch watch;
  EXPECT_EQ(LinuxCreateObject(&e), 1);
  ASSERT_EQ(IdWatch::SymlinkEuids().size(), 1u);
  EXPECT_EQ(IdWatch::SymlinkEuids()[0], kNobody);
  struct stat st = Lstat(d + "/link");
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  char text[64] = {};
  // readlink adds no terminating zero, so one byte less than the zeroed buffer is offered. The 9
  // characters of "../target" come back as they were recorded: the text is stored without being
  // resolved.
  EXPECT_EQ(readlink((d + "/link").c_str(), text, sizeof text - 1), 9);
  EXPECT_STREQ(text, "../target");
  EXPECT_EQ(Lstat(d).st_mode & 07777, 0777u);
  EXPECT_TRUE(IdsAreRoot());
}

TEST_F(Links, AFailedCreationAsTheOwnerIsRepeatedAsRoot) {
  std::string d = Dir("open", 0777);
  SysActEntry e = LinkEntry(d + "/link", "target");
  IdWatch watch;
  zt::SysFaults faults;  // wraps the watch
  faults.Fail(CmnSysId::symlinkat, EIO);
  EXPECT_EQ(LinuxCreateObject(&e), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::symlinkat), 2);
  // The fault table was built after the watch and lies over it, so the refused first call is
  // counted there but never reaches the watch. The one id recorded is that of the second call,
  // which shows that root's ids were back before the retry.
  ASSERT_EQ(IdWatch::SymlinkEuids().size(), 1u) << "the failed call never reached the system";
  EXPECT_EQ(IdWatch::SymlinkEuids()[0], 0u) << "the second is made as root";
  EXPECT_TRUE(IdsAreRoot()) << "the ids are back after the failure";
  EXPECT_EQ(Lstat(d + "/link").st_uid, kNobody);
  // Both fail: 0, ids back.
  SysActEntry again = LinkEntry(d + "/link2", "target");
  // The two numbers make the next two calls fail, the owner's and root's, so no way is left. The
  // result is 0, and nothing may stand at the name.
  faults.Fail(CmnSysId::symlinkat, EIO, 1, 2);
  EXPECT_EQ(LinuxCreateObject(&again), 0);
  EXPECT_FALSE(Exists(d + "/link2"));
  EXPECT_TRUE(IdsAreRoot());
}

TEST_F(Links, IdChangesThatFailAreUndone) {
  std::string d = Dir("open", 0777);
  {
    SysActEntry e = LinkEntry(d + "/a", "target");
    zt::SysFaults faults;
    // When one of the two id changes fails, the other must not stay in force, as every later file
    // operation would run with a mixture of ids. No link is attempted with half-changed ids, and
    // the creation fails instead.
    faults.Fail(CmnSysId::setreuid, EPERM);
    EXPECT_EQ(LinuxCreateObject(&e), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::symlinkat), 0);
  }
  EXPECT_TRUE(IdsAreRoot());
  {
    SysActEntry e = LinkEntry(d + "/b", "target");
    zt::SysFaults faults;
    faults.Fail(CmnSysId::setregid, EPERM);
    EXPECT_EQ(LinuxCreateObject(&e), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::symlinkat), 0);
  }
  EXPECT_TRUE(IdsAreRoot());
  EXPECT_FALSE(Exists(d + "/a"));
  EXPECT_FALSE(Exists(d + "/b"));
}

TEST_F(Links, ALinksDirectoryThatIsGoneIsWarned) {
  std::string path = dir.file("gone/link");
  SysActEntry e = LinkEntry(path, "target");
  EXPECT_EQ(LinuxCreateObject(&e), 0);
  EXPECT_TRUE(IdsAreRoot());
  auto reports = ReportsOf(81);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "81:" + path + "|target|" + ErrText(ENOENT));
  EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(reports[0].function, "Creation");
}

TEST_F(Links, ALinkAtTheTopLevelUsesTheRootDirectory) {
  std::string path = "/zelt-r42-no-such-link-" + std::to_string(getpid());
  SysActEntry e = LinkEntry(path, "target");
  IdWatch watch;
  zt::SysFaults faults;
  // Both attempts, as the owner and as root, are made to fail, because a successful one would
  // leave a link in the host's real root directory. The process id in the name keeps it from
  // matching something already there.
  faults.Fail(CmnSysId::symlinkat, EROFS, 1, 2);  // nothing is made in "/"
  EXPECT_EQ(LinuxCreateObject(&e), 0);
  ASSERT_EQ(IdWatch::AccessPaths().size(), 1u);
  // Cutting "/name" at its last slash leaves nothing in front of it. The folder asked about must
  // then be "/" and not an empty path, which names no folder at all.
  EXPECT_EQ(IdWatch::AccessPaths()[0], "/");
  EXPECT_TRUE(IdsAreRoot());
}

// On a local volume root makes the link and gives it to its owner: no id
// changes.  Where root may not give it away, the owner makes it.
TEST_F(Links, OnALocalVolumeRootMakesTheLinkAndGivesItAway) {
  SysVolume.fsType = 0;
  std::string d = Dir("open", 0777);
  SysActEntry e = LinkEntry(d + "/link", "../target");
  IdWatch watch;
  zt::SysFaults faults;
  EXPECT_EQ(LinuxCreateObject(&e), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::setreuid) + faults.Calls(CmnSysId::setregid), 0);
  ASSERT_EQ(IdWatch::SymlinkEuids().size(), 1u);
  EXPECT_EQ(IdWatch::SymlinkEuids()[0], 0u);
  struct stat st = Lstat(d + "/link");
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  char text[64] = {};
  EXPECT_EQ(readlink((d + "/link").c_str(), text, sizeof text - 1), 9);
  EXPECT_STREQ(text, "../target");

  SysActEntry refused = LinkEntry(d + "/link2", "target");
  // Refusing the change of owner stands for a volume on which root may not give files away. The
  // watch then holds three calls in all: the first link's by root, root's attempt for the second
  // link, and the attempt with the owner's ids.
  faults.Fail(CmnSysId::fchownat, EPERM);
  EXPECT_EQ(LinuxCreateObject(&refused), 1);
  ASSERT_EQ(IdWatch::SymlinkEuids().size(), 3u);
  EXPECT_EQ(IdWatch::SymlinkEuids()[1], 0u);
  EXPECT_EQ(IdWatch::SymlinkEuids()[2], kNobody) << "made again by its owner";
  EXPECT_EQ(Lstat(d + "/link2").st_uid, kNobody);
  EXPECT_TRUE(IdsAreRoot());
}

// Between the link's creation and its change of owner someone who may
// write the directory puts a hard link to root's file at its name: on a
// local volume, and on NFS into a directory the owner cannot write (the
// link is made by root there too).  Root's file is never given away.
TEST_F(Links, ALinkSwappedBeforeItIsGivenAwayGivesNothingAway) {
  static std::string victim, swapped;
  victim = dir.file("victim");
  zt::WriteFile(victim, "root's");
  auto swap = [] {
    if (swapped.empty()) return;
    unlink(swapped.c_str());
    // A hard link shares the victim's inode, so a change of owner made through the swapped name
    // would show on the victim itself. That is what the two owner checks at the end look for.
    EXPECT_EQ(link(victim.c_str(), swapped.c_str()), 0);
    // Clearing the name makes the swap happen once only, and lets the test see afterwards that it
    // happened at all. Without that check a creation that never met the swap would pass unnoticed.
    swapped.clear();
  };
  static void (*swapNow)() = nullptr;
  swapNow = swap;
  for (bool nfs : {false, true}) {
    SCOPED_TRACE(nfs ? "on NFS, a directory the owner cannot write" : "on a local volume");
    SysVolume.fsType = nfs ? SYS_FSTYPE_NFS : 0;
    std::string d = Dir(nfs ? "closed" : "open", nfs ? 0755 : 0777);
    swapped = d + "/link";
    SysActEntry e = LinkEntry(swapped, "target");
    zt::SysTableGuard guard;
    // The swap comes before the link is opened or given away, whichever
    // comes first.
    cmnSys.fchownat = [](int fd, const char* name, uid_t uid, gid_t gid, int flags) {
      swapNow();
      return CmnSysDefaults().fchownat(fd, name, uid, gid, flags);
    };
    cmnSys.openat = [](int fd, const char* name, int flags, mode_t mode) {
      // A symbolic link itself can only be opened with O_PATH, so this flag marks the open that
      // takes hold of the new link. Other opens, such as that of the folder, pass without a swap.
      if (flags & O_PATH) swapNow();
      return CmnSysDefaults().openat(fd, name, flags, mode);
    };
    // The result is left unchecked: whether the creation fails or not is not the point here, only
    // that the victim still belongs to root.
    LinuxCreateObject(&e);
    EXPECT_TRUE(swapped.empty()) << "the swap was not reached";
    EXPECT_EQ(Lstat(victim).st_uid, 0u);
    EXPECT_EQ(Lstat(victim).st_gid, 0u);
    EXPECT_TRUE(IdsAreRoot());
  }
}

TEST_F(Links, NotAsRootTheLinkIsMadePlainly) {
  std::string d = Dir("open", 0777);
  std::string path = d + "/link";
  SysActEntry e = LinkEntry(path, "target", 1234);
  zt::ChildResult r = zt::RunInChild([&] {
    // The group ids are changed first, because a process that has given up root's user id may no
    // longer change its groups. Exit code 10 tells a failed switch apart from a failed check.
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 10;
    int made = LinuxCreateObject(&e);
    RdaAttrRelease();
    // It stands now with its text: taken as made (a resumed restore makes
    // again the links its stopped session made).  With another text it is
    // not the link to make.
    int again = LinuxCreateObject(&e);
    RdaAttrRelease();
    SysActEntry other = LinkEntry(path, "elsewhere", 1234);
    int refused = LinuxCreateObject(&other);
    // errno is read directly after the refused creation, with no other system call of the test in
    // between. A link with a different text at the name must come out as EEXIST and must not be
    // replaced.
    return made == 1 && again == 1 && refused == 0 && errno == EEXIST ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Lstat(path).st_uid, kNobody) << "made by the process's own user";
}

// ---- Attributes ------------------------------------------------------------------------------

TEST_F(Linux, OwnershipComesBeforeTheModeSoSetIdBitsStay) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  std::string file = dir.file("f");
  // Linux takes the set-user-ID and set-group-ID bits off an executable file when its owner
  // changes. If the mode came first, 06755 would end up as 0755, so the full value below proves
  // the order.
  SysActEntry e = Owned(file, OBJ_FILE, 06755, kNobody);
  e.obj.mtime = 1000000000;
  e.obj.atime = 1100000000;
  ASSERT_EQ(LinuxCreateObject(&e), 1);
  struct stat made {};
  // The file has no name yet at this point, so the mode while it is open is read through the
  // descriptor.
  ASSERT_EQ(fstat(SysFile.fd, &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u) << "open to its owner only until the attributes";
  // Through its descriptor, before it has its name; the name keeps them.
  EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  EXPECT_EQ(PosixFileLinkIn(&SysFile, 1), 1);
  PosixCloseFile(&SysFile);
  struct stat st = Lstat(file);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_atime, 1100000000);
  EXPECT_TRUE(rt::Reports().empty());
}

// The mode is set by the kernel's fchmodat2 in one call; when that fails,
// the C library's fchmodat decides; a kernel without the call is asked
// once.
TEST_F(Linux, TheModeTakesOneCallAndTheCLibraryDecidesWhenItFails) {
  struct Case {
    const char* name;
    int fchmodat2Error;  // 0: the real call
    int fchmodatError;
    int fchmodat2Calls, fchmodatCalls;
    bool reported;
    bool noFchmodat2After;
  } cases[] = {
      {"the kernel's call alone", 0, 0, 1, 0, false, false},
      {"no fchmodat2 in the kernel", ENOSYS, 0, 1, 1, false, true},
      {"fchmodat2 refused (a filter), fchmodat works", EPERM, 0, 1, 1, false, false},
      {"both refuse: fchmodat's error is reported", EPERM, EACCES, 1, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark outlives a single object, and the ENOSYS round sets it. It is cleared for each
    // round, or the rounds after that one would never try fchmodat2.
    linuxNoFchmodat2 = false;
    std::string file = dir.file(std::string("f-") + std::to_string(&c - cases));
    zt::WriteFile(file, "x");
    chmod(file.c_str(), 0600);
    SysActEntry e = Entry(file, OBJ_FILE, 0751);
    {
      zt::SysFaults faults;
      if (c.fchmodat2Error != 0) faults.Fail(CmnSysId::fchmodat2, c.fchmodat2Error);
      if (c.fchmodatError != 0) faults.Fail(CmnSysId::fchmodat, c.fchmodatError);
      EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
      EXPECT_EQ(faults.Calls(CmnSysId::fchmodat2), c.fchmodat2Calls);
      EXPECT_EQ(faults.Calls(CmnSysId::fchmodat), c.fchmodatCalls);
    }
    EXPECT_EQ(ModeOf(file), c.reported ? 0600 : 0751);
    auto reports = ReportsOf(73);
    if (c.reported) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].text, "73:" + file + "|" + ErrText(EACCES));
    } else {
      EXPECT_TRUE(reports.empty());
    }
    rt::Reports().clear();
    EXPECT_EQ(linuxNoFchmodat2, c.noFchmodat2After);
    // The next object: fchmodat2 again unless the kernel lacks it.
    chmod(file.c_str(), 0600);
    // This second table injects no failure and merely counts. After ENOSYS fchmodat2 is left
    // alone, so its count is 0; after EPERM it is tried again, because a refusal for one object
    // says nothing about the next.
    zt::SysFaults next;
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
    EXPECT_EQ(ModeOf(file), 0751);
    EXPECT_EQ(next.Calls(CmnSysId::fchmodat2), c.noFchmodat2After ? 0 : 1);
  }
  LinuxInit();
  EXPECT_FALSE(linuxNoFchmodat2) << "LinuxInit asks the kernel again";
}

// The existence check at the start of the attributes only feeds its trace
// line: without that trace level no lstat is made.
TEST_F(Linux, TheAttributesLookAtTheObjectOnlyForTheTrace) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "x");
  SysActEntry e = Entry(file, OBJ_FILE, 0640);
  {
    zt::SysFaults faults;
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
    EXPECT_EQ(faults.Calls(CmnSysId::fstatat), 0);
    EXPECT_EQ(ModeOf(file), 0640);
  }
  zt::TracedResult r = zt::RunTraced(
      [&] {
        zt::SysFaults faults;
        LinuxApplyAttributes(&e, 0);
        // The count comes back as the exit code of the traced run, so the 1 expected below is a
        // single lstat, made for the trace line. The untraced run above made none.
        return faults.Calls(CmnSysId::fstatat);
      },
      "77");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.trace.find("Type of file is : 2"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("opt.noProtection=0"), std::string::npos) << r.trace;
}

TEST_F(Linux, APostponedDirectoryStaysWritableForItsOwner) {
  std::string d = dir.file("d");
  SysActEntry e = Owned(d, OBJ_DIR, 0555, geteuid() == 0 ? kNobody : geteuid());
  ASSERT_EQ(LinuxCreateObject(&e), 1);
  uid_t before = Lstat(d).st_uid;
  // The recorded mode 0555 would keep an ordinary owner from creating anything in the folder.
  // While it is being filled it has 0700, and the second call, with postpone 0, brings 0555 and
  // the recorded owner.
  EXPECT_EQ(LinuxApplyAttributes(&e, 1), 1);
  EXPECT_EQ(ModeOf(d), 0700) << "its owner's bits only, not | 0777";
  EXPECT_EQ(Lstat(d).st_uid, before) << "ownership untouched while postponed";
  EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  EXPECT_EQ(ModeOf(d), 0555);
  EXPECT_EQ(Lstat(d).st_uid, e.obj.uid);
}

// A link the restore made (as the creation records it) gets its owner and
// its recorded times by its name without following it, and nothing else:
// no mode, and nothing of what it leads to changes.
TEST_F(Linux, ALinkGetsItsOwnerAndItsTimesOnly) {
  std::string target = dir.file("target");
  zt::WriteFile(target, "x");
  chmod(target.c_str(), 0600);
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link is made by the test itself, so it has to be entered as one made by the restore: a
  // symbolic link not recorded as made is not given an owner.
  RdaMadeLinkAdd(link.c_str());
  struct stat before = Lstat(target);
  SysActEntry e = Owned(link, OBJ_SLINK, 0777, geteuid() == 0 ? kNobody : geteuid());
  e.obj.mtime = 5;
  e.obj.atime = 7;
  zt::SysFaults faults;
  EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::fchownat), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::fchmodat), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::utimensat), 1);
  EXPECT_EQ(Lstat(link).st_uid, e.obj.uid);
  EXPECT_EQ(Lstat(link).st_mtime, 5);
  EXPECT_EQ(Lstat(link).st_atime, 7);
  struct stat after = Lstat(target);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  RdaMadeLinkFree();
}

// The file of the entry being given attributes, swapped for a link to an
// outside file right before the ownership is set (its look, or the first
// fchownat by its name).
struct Swap {
  static std::string& Path() {
    static std::string p;
    return p;
  }
  static std::string& Outside() {
    static std::string p;
    return p;
  }
  static bool Now(const char* path) {
    // The swap fires only when a hooked call gets exactly the stored path, and clearing that path
    // limits it to one time. A failed swap returns false, which makes the hooked call fail with -1
    // instead of going on with the unswapped file.
    if (Path() != path) return true;
    unlink(path);
    if (symlink(Outside().c_str(), path) != 0) return false;
    Path().clear();
    return true;
  }
  static int Chown(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
    if (!Now(path)) return -1;
    return CmnSysDefaults().fchownat(dirfd, path, uid, gid, flags);
  }
  static int Look(int dirfd, const char* path, int flags, mode_t mode) {
    if ((flags & O_PATH) != 0 && !Now(path)) return -1;
    return CmnSysDefaults().openat(dirfd, path, flags, mode);
  }
  Swap(const std::string& path, const std::string& outside) {
    Path() = path;
    Outside() = outside;
    cmnSys.fchownat = Chown;
    cmnSys.openat = Look;
  }
  zt::SysTableGuard guard;
};

TEST_F(Linux, AFileSwappedForALinkLeavesTheOutsideFileAlone) {
  std::string outside = dir.file("outside"), file = dir.file("f");
  zt::WriteFile(outside, "secret");
  chmod(outside.c_str(), 0600);
  // The outside file gets times far from the 5 recorded in the entry, a mode other than the
  // entry's 0777, and no ACL. Whatever passes through the link would therefore change one of the
  // values checked below.
  struct timespec old[2] = {{1200000000, 0}, {1200000000, 0}};
  utimensat(AT_FDCWD, outside.c_str(), old, 0);
  zt::WriteFile(file, "data");
  chmod(file.c_str(), 0700);
  Loaded();
  lt::AclTools tools;
  std::string acl = tools.External("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
  ASSERT_FALSE(acl.empty());
  SysActEntry e = Owned(file, OBJ_FILE, 0777, geteuid());
  e.obj.mtime = e.obj.atime = 5;
  e.obj.objFlags = FLAG_SYS_ATTR;
  e.aclAccess = lt::Buffer(acl);
  aclOnVolume = 1;
  {
    Swap swap(file, outside);
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  }
  struct stat st = Lstat(outside);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_atime, 1200000000);
  EXPECT_EQ(lt::Xattr(outside, "system.posix_acl_access"), "-") << "no ACL reached the outside file";
  // The name must be a link by now. This shows that the swap really took place and that the checks
  // above were not passed by a run that never met it.
  EXPECT_TRUE(S_ISLNK(Lstat(file).st_mode));
  LinuxFreeAcls(&e);
}

TEST_F(Linux, NeitherRootNorTheOwnerNeedsAcl0x80) {
  std::string d = Dir("open", 0777);
  std::string theirs = d + "/theirs";
  zt::WriteFile(theirs, "x");
  chmod(theirs.c_str(), 0644);
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  chown(theirs.c_str(), 0, 0);
  struct Case {
    int32_t acl;
    bool refused;
  } cases[] = {{0, true}, {0x7f, true}, {0x80, false}};
  // Only bit 0x80 counts: 0x7f has all seven lower bits set and is refused like 0. In the accepted
  // round the process may still do no more than the system allows, so its own file gets mode 0640,
  // while root's file fails with EPERM.
  for (const Case& c : cases) {
    std::string mine = d + "/mine" + std::to_string(c.acl);
    zt::WriteFile(mine, "x");
    chmod(mine.c_str(), 0600);
    chown(mine.c_str(), kNobody, kNobody);
    opt.acl = c.acl;
    SysActEntry e = Owned(mine, OBJ_FILE, 0640, 1234);  // recorded owner: neither the process nor root
    SysActEntry f = Owned(theirs, OBJ_FILE, 0600, 1234);
    zt::ChildResult r = zt::RunInChild([&] {
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 10;
      int mineResult = LinuxApplyAttributes(&e, 0);
      int theirsResult = LinuxApplyAttributes(&f, 0);
      // Both results travel in one exit code: 0 when both calls are refused, 11 when both return
      // 1. The second call returns 1 even though its mode could not be set, since that failure is
      // only reported.
      return mineResult * 10 + theirsResult;
    });
    std::vector<std::string> lines = rt::ReportLines(r.out);
    if (c.refused) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      ASSERT_EQ(lines.size(), 2u) << r.out;
      EXPECT_EQ(lines[0], "R" + std::to_string(ERH_SEV_MINOR) + "|85:" + mine);
      EXPECT_EQ(ModeOf(mine), 0600);
    } else {
      // The mode of its own file is applied; the other user's file fails
      // as the system says (no permission), as a minor report.
      EXPECT_EQ(r.exitCode, 11) << r.out;
      EXPECT_EQ(ModeOf(mine), 0640);
      EXPECT_EQ(Lstat(mine).st_uid, kNobody) << "no lchown for someone else";
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(r.out.find("73:" + theirs + "|" + ErrText(EPERM)), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("|85:"), std::string::npos) << r.out;
    }
  }
}

TEST_F(Linux, TouchNoProtectionAndFailures) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "x");
  chmod(file.c_str(), 0600);
  struct stat before = Lstat(file);
  SysActEntry e = Owned(file, OBJ_FILE, 0644, geteuid());
  e.obj.mtime = e.obj.atime = 7;
  opt.touch = 1;
  EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  EXPECT_EQ(ModeOf(file), 0644);
  EXPECT_EQ(Lstat(file).st_mtime, before.st_mtime) << "-touch: the times stay";
  opt.touch = 0;
  opt.noProtection = 1;
  // The mode is put back first, because the call before had already set 0644 and an unchanged 0600
  // would otherwise prove nothing.
  chmod(file.c_str(), 0600);
  EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  EXPECT_EQ(ModeOf(file), 0600) << "-no_protect: no mode";
  EXPECT_EQ(Lstat(file).st_mtime, 7) << "but the times";
  opt.noProtection = 0;
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::fchownat, EPERM);
    EXPECT_EQ(LinuxApplyAttributes(&e, 0), 1);
  }
  auto reports = ReportsOf(72);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "72:" + file + "|" + ErrText(EPERM));
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "ApplyAttributes");
}

// ---- ACLs -----------------------------------------------------------------------------------

TEST_F(Linux, AccessAndDefaultAclsAreSet) {
  Loaded();
  lt::AclTools tools;
  // Written as a mode this ACL is 0750: rwx for the owner, the mask r-x in the group's place,
  // nothing for others. The entries below record the same 0750, so the ACL and the mode agree. The
  // default ACL differs from it, so exchanging the two buffers would be noticed.
  std::string access = tools.External("u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
  std::string deflt = tools.External("u::rwx,u:65534:rwx,g::---,m::rwx,o::---");
  ASSERT_FALSE(access.empty());
  std::string d = dir.file("d"), f = dir.file("f");
  mkdir(d.c_str(), 0700);
  zt::WriteFile(f, "x");
  // What the library sets directly, to compare with.
  std::string ref = dir.file("ref"), refDir = dir.file("refdir");
  zt::WriteFile(ref, "x");
  mkdir(refDir.c_str(), 0700);
  acl_t a = LinuxAclCopyInt(access.data());
  acl_t b = LinuxAclCopyInt(deflt.data());
  // The library sets the same ACLs on reference objects first. A refusal here means that the file
  // system takes no ACLs, and the test is skipped. Comparing the stored attributes spares the test
  // any knowledge of their binary form.
  if (LinuxAclSetFile(ref.c_str(), LINUX_ACL_ACCESS, a) != 0) GTEST_SKIP() << "no ACLs on this file system";
  ASSERT_EQ(LinuxAclSetFile(refDir.c_str(), LINUX_ACL_ACCESS, a), 0);
  ASSERT_EQ(LinuxAclSetFile(refDir.c_str(), LINUX_ACL_DEFAULT, b), 0);
  LinuxAclFree(a);
  LinuxAclFree(b);
  aclOnVolume = 1;
  SysActEntry file = Entry(f, OBJ_FILE, 0750);
  file.obj.objFlags = FLAG_SYS_ATTR;
  file.aclAccess = lt::Buffer(access);
  file.aclDefault = lt::Buffer(deflt);  // a file takes no default ACL
  EXPECT_EQ(LinuxApplyAttributes(&file, 0), 1);
  EXPECT_EQ(lt::Xattr(f, "system.posix_acl_access"), lt::Xattr(ref, "system.posix_acl_access"));
  EXPECT_EQ(lt::Xattr(f, "system.posix_acl_default"), "-");
  SysActEntry dirEntry = Entry(d, OBJ_DIR, 0750);
  dirEntry.obj.objFlags = FLAG_SYS_ATTR;
  dirEntry.aclAccess = lt::Buffer(access);
  dirEntry.aclDefault = lt::Buffer(deflt);
  // While it is filled (its attributes postponed) a directory stays open to
  // its owner alone: its ACLs come with its own mode.
  EXPECT_EQ(LinuxApplyAttributes(&dirEntry, 1), 1);
  EXPECT_EQ(ModeOf(d), 0700);
  EXPECT_EQ(lt::Xattr(d, "system.posix_acl_access"), "-");
  EXPECT_EQ(lt::Xattr(d, "system.posix_acl_default"), "-");
  EXPECT_EQ(LinuxApplyAttributes(&dirEntry, 0), 1);
  EXPECT_EQ(lt::Xattr(d, "system.posix_acl_access"), lt::Xattr(refDir, "system.posix_acl_access"));
  EXPECT_EQ(lt::Xattr(d, "system.posix_acl_default"), lt::Xattr(refDir, "system.posix_acl_default"));
  EXPECT_TRUE(rt::Reports().empty());
  // Without FLAG_SYS_ATTR, or on a volume without ACLs, nothing is set.
  std::string g = dir.file("g");
  zt::WriteFile(g, "x");
  SysActEntry plain = Entry(g, OBJ_FILE, 0750);
  // The entry holds an ACL, but without the flag it is not used. Then the flag is set and the
  // volume is said to take no ACLs, so each of the two conditions is shown to hold the ACL back by
  // itself.
  plain.aclAccess = lt::Buffer(access);
  EXPECT_EQ(LinuxApplyAttributes(&plain, 0), 1);
  plain.obj.objFlags = FLAG_SYS_ATTR;
  aclOnVolume = 0;
  EXPECT_EQ(LinuxApplyAttributes(&plain, 0), 1);
  EXPECT_EQ(lt::Xattr(g, "system.posix_acl_access"), "-");
  for (SysActEntry* e : {&file, &dirEntry, &plain}) LinuxFreeAcls(e);
  EXPECT_EQ(file.aclAccess, nullptr);
  EXPECT_EQ(file.aclDefault, nullptr);
}

TEST_F(Linux, AnAclThatCannotBeSetIsWarnedOnceUnlessAskedForEach) {
  Loaded();
  lt::AclTools tools;
  std::string access = tools.External("u::rwx,g::r-x,o::---");
  ASSERT_FALSE(access.empty());
  // The external form carries its own length, so leaving out the last byte gives a buffer that
  // claims more than it holds. It has to be refused before the library reads beyond its end.
  std::string shortened = access.substr(0, access.size() - 1);  // holds less than its size says
  std::string bad = "\x01\x02\x03";
  for (int each : {0, 1}) {
    rt::Reports().clear();
    aclMsg = each;
    // The mark that a warning was already shown is kept for the process, so it is cleared for each
    // round. Three failures then give one report when aclMsg is 0, and three when it is 1.
    aclMsgShown = 0;
    for (const std::string& bytes : {shortened, bad, access}) {
      std::string f = dir.file("f" + std::to_string(each) + std::to_string(bytes.size()));
      zt::WriteFile(f, "x");
      SysActEntry e = Entry(f, OBJ_FILE, 0750);
      e.obj.objFlags = FLAG_SYS_ATTR;
      e.aclAccess = lt::Buffer(bytes);
      bool good = bytes == access;
      // A file that is gone makes the good ACL fail at the setting.
      if (good) unlink(f.c_str());
      EXPECT_EQ(LinuxSetAcl(&e, LINUX_ACL_ACCESS), 0);
      EXPECT_EQ(e.obj.objFlags & FLAG_SYS_ATTR, 0u) << "nothing more is applied";
      LinuxFreeAcls(&e);
    }
    auto reports = ReportsOf(99);
    ASSERT_EQ(reports.size(), each ? 3u : 1u);
    EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
    EXPECT_EQ(reports[0].function, "LinuxSetAcl");
  }
  SysActEntry e = Entry(dir.file("x"), OBJ_FILE);
  e.aclAccess = lt::Buffer(access);
  EXPECT_EQ(LinuxSetAcl(&e, 0x2000), 0) << "another type";
  LinuxFreeAcls(&e);
}

// ---- Traces --------------------------------------------------------------------------------

TEST_F(Linux, HexDumpStaysInItsArea) {
  const unsigned char bytes[] = {0, 1, 2, 3, 4, 0xab, 6, 7, 8};
  EXPECT_STREQ(LinuxHexDump(bytes, 9), "00010203 04ab0607 08");
  std::string row(33, '\x11');
  std::string text = LinuxHexDump(row.data(), 33);
  // Byte 32 begins a new line, and the line break takes the place of the blank that would stand
  // before each fourth byte. No separator comes before byte 0.
  EXPECT_EQ(text, "11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111\n11");
  std::string big(5000, '\x7f');
  text = LinuxHexDump(big.data(), static_cast<int>(big.size()));
  // In full, 5000 bytes would take 10000 digits and 1249 separators, more than the area of 9000.
  // The text stops short of that and leaves room for its terminating zero, yet fills the area to
  // within a few characters.
  EXPECT_LT(text.size(), 9000u);
  EXPECT_GT(text.size(), 8990u);
  // The area is shared by all calls, so a count of 0 has to empty it; otherwise the text of the
  // call before would come back.
  EXPECT_STREQ(LinuxHexDump(bytes, 0), "");
  LinuxNoop();
}

}  // namespace
