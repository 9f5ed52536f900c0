// The Linux layer: its slots, the stat under the alarm with sparse files and object types, link targets, and the volume check on fixture mount tables.
#include "bda/linux.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "cmn/core/cmnsys.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "shared/daseam.h"
#include "testsupport.h"

namespace {

using bt::ErrText;
using bt::ReportsOf;

class Linux : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    BdaSwitchInit();
  }
  // A mount table of `lines` in the test's directory, used from now on.
  void Table(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    zt::WriteFile(dir.file("mtab"), text);
    tablePath = dir.file("mtab");
    linuxMountTable = tablePath.c_str();
  }
  // A directory of the test's folder (made when missing); its path.
  std::string Dir(const std::string& name) {
    std::string path = dir.file(name);
    mkdir(path.c_str(), 0700);
    return path;
  }
  // A writable copy of `text` that lives until the end of the test.
  char* Text(const std::string& text) {
    texts.emplace_back(text.begin(), text.end());
    texts.back().push_back('\0');
    return texts.back().data();
  }
  std::string tablePath;
  std::deque<std::vector<char>> texts;
};

// ---- Slots ----------------------------------------------------------------------

TEST_F(Linux, InitReplacesTenSlots) {
  EXPECT_EQ(bdaSwitch.SysCheckVol, LinuxCheckVol);
  EXPECT_EQ(bdaSwitch.SysLockFile, LinuxLockFile);
  EXPECT_EQ(bdaSwitch.SysReadLink, LinuxReadLink);
  EXPECT_EQ(bdaSwitch.SysUnlockFile, LinuxUnlockFile);
  EXPECT_NE(bdaSwitch.SysDumpAttr, PosixDumpAttr);
  EXPECT_NE(bdaSwitch.SysDumpAttr, nullptr);
  EXPECT_EQ(bdaSwitch.SysResetDtx, LinuxResetDtx);
  EXPECT_EQ(bdaSwitch.SysStatObj, LinuxStatObj);
  EXPECT_EQ(bdaSwitch.SysIsRemote, LinuxIsRemote);
  EXPECT_EQ(bdaSwitch.SysCheckDev, LinuxCheckDev);
  EXPECT_EQ(bdaSwitch.SysIsMounted, LinuxIsMounted);
  // The seven POSIX slots stay, the three unused ones stay empty.
  EXPECT_EQ(bdaSwitch.SysOpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.SysReadDir, PosixReadDir);
  EXPECT_EQ(bdaSwitch.SysCloseDir, PosixCloseDir);
  EXPECT_EQ(bdaSwitch.SysOpenFile, PosixOpenFile);
  EXPECT_EQ(bdaSwitch.SysReadFile, PosixReadFile);
  EXPECT_EQ(bdaSwitch.SysCloseFile, PosixCloseFile);
  EXPECT_EQ(bdaSwitch.SysCapacity, PosixCapacity);
  EXPECT_EQ(bdaSwitch.unused4, nullptr);
  EXPECT_EQ(bdaSwitch.unused5, nullptr);
  EXPECT_EQ(bdaSwitch.unused12, nullptr);
  // Nothing loaded: no distribution check passes yet, and nothing is reported.
  EXPECT_EQ(linuxDLLoadFlag, 0);
  EXPECT_TRUE(bt::Reports().empty());
  EXPECT_STREQ(linuxMountTable, "/etc/mtab");
}

TEST_F(Linux, InitLoadsTheLibrariesWhereTheDistributionHasThem) {
  struct Case {
    const char* version;
    bool aclLibrary;
    int loaded;
    size_t warnings;
  } cases[] = {
      {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)", true, 1, 0},
      {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)", false, 0, 1},
      {"Linux version 6.18.44-fc-v1607 (builder@sandboxing)", true, 0, 0},
  };
  for (const Case& c : cases) {
    bt::Fixture::ResetSwitch();
    bt::Reports().clear();
    zt::WriteFile(dir.file("version"), c.version);
    std::string version = dir.file("version");
    linuxVersionFile = version.c_str();
    if (!c.aclLibrary) linuxAclLibraries[0] = linuxAclLibraries[1] = "/nonexistent/libacl.so.1";
    EXPECT_EQ(LinuxInit(), 1);
    EXPECT_EQ(linuxDLLoadFlag, c.loaded) << c.version;
    EXPECT_EQ(LinuxAclSetFile != nullptr, c.loaded == 1) << c.version;
    EXPECT_EQ(ReportsOf(97).size(), c.warnings) << c.version;
  }
}

TEST_F(Linux, AgentsTakeTheVersionFileFromTheEnvironmentOnlyWithTestSeams) {
  zt::ChildResult r = zt::RunInChild([] {
    setenv("ZELT_TEST_PROC_VERSION", "/some/version", 1);
    LinuxInit();
    bool replaced = strcmp(linuxVersionFile, "/some/version") == 0;
    return replaced == (DaSeamsEnabled() != 0) ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(Linux, CheckDevSetsTheBlockSize) {
  opt.blkSize = 512;
  EXPECT_EQ(LinuxCheckDev(&SysFile), 1);
  EXPECT_EQ(opt.blkSize, 1024);
}

TEST_F(Linux, RemoteMeansAnotherDeviceThanTheVolume) {
  struct Case {
    uint32_t dev;
    uint64_t fullDev;
    int boType, configuration;
    int remote;
  };
  const Case cases[] = {
      {5, 5, 2, 0, 0},
      {6, 6, 2, 0, 1},
      {5, 5 + (1ull << 32), 2, 0, 1},  // differs above the low 32 bits
      {6, 6, 3, 0, 0},                 // type 3: never remote
      {6, 6, 2, 1, 0},                 // the configuration object: never remote
  };
  SysVolume.dev = 5;
  SysVolume.fullDev = 5;
  for (const Case& c : cases) {
    SysObj obj{};
    obj.dev = c.dev;
    obj.fullDev = c.fullDev;
    opt.boType = c.boType;
    opt.configuration = c.configuration;
    EXPECT_EQ(LinuxIsRemote(&obj), c.remote) << c.dev << " " << c.fullDev << " " << c.boType << c.configuration;
  }
}

// ---- Stat -------------------------------------------------------------------------

TEST_F(Linux, StatTellsLinksSocketsAndDevicesApart) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "12345");
  std::string link = dir.file("l");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  std::string sock = dir.file("s");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  SysObj obj;
  memset(&obj, 0x5a, sizeof obj);
  ASSERT_EQ(LinuxStatObj(link.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_SLINK);
  EXPECT_EQ(obj.fakePath, nullptr);
  EXPECT_EQ(obj.followed, 0);
  EXPECT_STREQ(obj.name, "l");
  ASSERT_EQ(LinuxStatObj(sock.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_SOCKET);
  ASSERT_EQ(LinuxStatObj(dir.path().c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_DIR);
  // Type 3 follows the link.
  opt.boType = 3;
  ASSERT_EQ(LinuxStatObj(link.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_FILE);
  EXPECT_EQ(obj.size, 5);
  EXPECT_EQ(obj.followed, 1);
  EXPECT_TRUE(bt::Reports().empty());
}

// What the next lstat through the table reports in place of the real values.
struct StatOverride {
  mode_t mode = 0;  // 0: keep
  off_t size = 0;
  blksize_t blksize = 0;
  blkcnt_t blocks = 0;
};
StatOverride statOverride;
int (*realLstat)(const char*, struct stat*);

int OverriddenLstat(const char* path, struct stat* st) {
  int rc = realLstat(path, st);
  if (rc == 0) {
    if (statOverride.mode != 0) st->st_mode = statOverride.mode;
    st->st_size = statOverride.size;
    st->st_blksize = statOverride.blksize;
    st->st_blocks = statOverride.blocks;
  }
  return rc;
}

TEST_F(Linux, SparseIsASizeAboveTheBlockSizeTimesTheBlocks) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "x");
  struct Case {
    blkcnt_t blocks;
    int64_t allocSize;
    bool sparse;
  };
  const Case cases[] = {{8, 32768, true}, {200, 819200, true}, {256, 1048576, false}, {257, 1052672, false}};
  zt::SysTableGuard guard;
  realLstat = cmnSys.lstat;
  cmnSys.lstat = OverriddenLstat;
  for (const Case& c : cases) {
    statOverride = StatOverride{0, 1048576, 4096, c.blocks};
    SysObj obj{};
    ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
    EXPECT_EQ(obj.size, 1048576);
    EXPECT_EQ(obj.allocSize, c.allocSize) << c.blocks << " blocks";
    EXPECT_EQ((obj.objFlags & FLAG_SPARSE) != 0, c.sparse) << c.blocks << " blocks";
  }
  // A block device shows neither size nor allocation.
  statOverride = StatOverride{S_IFBLK | 0600, 5000, 4096, 8};
  SysObj obj{};
  ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
  EXPECT_EQ(obj.type, OBJ_BDEV);
  EXPECT_EQ(obj.size, 0);
  EXPECT_EQ(obj.allocSize, 0);
}

TEST_F(Linux, TheVolumeFlagsMarkEveryObject) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "x");
  SysVolume.fsType = 85;
  SysObj obj{};
  ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
  EXPECT_EQ(obj.objFlags & FLAG_SYS_ATTR, 0u);
  attrFlag = 1;
  ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
  EXPECT_EQ(obj.objFlags & FLAG_SYS_ATTR, static_cast<uint32_t>(FLAG_SYS_ATTR));
  EXPECT_EQ(obj.sysArea[SYS_FSTYPE_OFFSET], 0);
  attrFlag = 0;
  aclFlag = 1;
  ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
  EXPECT_EQ(obj.objFlags & FLAG_SYS_ATTR, static_cast<uint32_t>(FLAG_SYS_ATTR));
  const uint8_t code[4] = {85, 0, 0, 0};
  EXPECT_EQ(memcmp(obj.sysArea + SYS_FSTYPE_OFFSET, code, 4), 0);
}

TEST_F(Linux, AnInterruptedStatIsReportedAsNotReady) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "x");
  SysObj obj{};
  {
    zt::SysFaults faults;
    faults.Interrupt(CmnSysId::lstat);
    EXPECT_EQ(LinuxStatObj(file.c_str(), &obj), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::lstat), 1);
  }
  EXPECT_EQ(errno, EAGAIN);
  auto reports = ReportsOf(76);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "lstat");
  EXPECT_EQ(reports[0].text, "76:" + file + "|" + ErrText(EAGAIN));
  // The alarm is off again; its handler stays for the next stat, and does
  // not restart an interrupted call.
  EXPECT_EQ(alarm(0), 0u);
  struct sigaction now {};
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
}

// What a stat saw of the watchdog: the seconds left on the alarm and the
// SIGALRM handler in place while the stat ran.
unsigned alarmLeft = 0;
struct sigaction alarmAction {};

TEST_F(Linux, TheWatchdogIsArmedOnlyOnVolumesWhereAStatCanHang) {
  std::string data = Dir("data");
  std::string file = dir.file("data/f");
  zt::WriteFile(file, "x");
  struct Case {
    const char* type;
    bool armed;
  };
  const Case cases[] = {{"nfs", true},      {"nfs4", true},  {"cifs", true}, {"fuse.sshfs", true},
                        {"ceph", true},     {"ext4", false}, {"xfs", false}, {"tmpfs", false},
                        {"btrfs", false},   {"iso9660", false}};
  zt::SysTableGuard guard;
  cmnSys.lstat = [](const char* p, struct stat* st) -> int {
    alarmLeft = alarm(0);
    if (alarmLeft != 0) alarm(alarmLeft);
    sigaction(SIGALRM, nullptr, &alarmAction);
    return lstat(p, st);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Table({"server:/export " + data + " " + c.type + " rw 0 0"});
    ASSERT_EQ(LinuxCheckVol(Text(data)), 1);
    EXPECT_EQ(linuxStatWatchdog, c.armed ? 1 : 0);
    for (int round = 0; round < 2; round++) {
      alarmLeft = 0;
      alarmAction = {};
      SysObj obj{};
      ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
      if (c.armed) {
        EXPECT_GT(alarmLeft, 50u);
        EXPECT_LE(alarmLeft, 60u);
        EXPECT_NE(alarmAction.sa_handler, SIG_DFL);
        EXPECT_EQ(alarmAction.sa_flags & SA_RESTART, 0);
      } else {
        EXPECT_EQ(alarmLeft, 0u);
      }
      EXPECT_EQ(alarm(0), 0u);  // never left running after the stat
    }
  }
}

// A local volume with a network mount below it: the walk meets that mount
// point, whose stat asks no server, so the watchdog stays off unless the
// walk enters mounts (ZR4_ALLOW_REMOTE_MOUNT_POINT) and so makes its calls
// inside one; a mount over the volume itself arms it.
TEST_F(Linux, TheWatchdogIsArmedOnALocalVolumeWithANetworkMountBelowIt) {
  std::string data = Dir("data");
  struct Case {
    std::string other;  // the second line of the table
    bool armed;         // without and with ZR4_ALLOW_REMOTE_MOUNT_POINT
    bool enteredArmed;
  };
  const Case cases[] = {
      {"server:/export " + data + "/sub/nfs nfs rw 0 0", false, true},
      {"server:/export " + data + " nfs4 rw 0 0", true, true},  // mounted over the volume later
      {"sshfs#u@h: " + data + "/s fuse.sshfs rw 0 0", false, true},
      {"server:/export " + data + "x nfs rw 0 0", false, false},  // beside it, not below
      {"server:/export /elsewhere nfs rw 0 0", false, false},
      {"/dev/sdb1 " + data + "/sub ext4 rw 0 0", false, false},
  };
  for (const Case& c : cases) {
    for (bool entered : {false, true}) {
      SCOPED_TRACE(c.other + (entered ? ", mounts entered" : ""));
      if (entered)
        setenv("ZR4_ALLOW_REMOTE_MOUNT_POINT", "1", 1);
      else
        unsetenv("ZR4_ALLOW_REMOTE_MOUNT_POINT");
      Table({"/dev/sda1 " + data + " ext4 rw 0 0", c.other});
      ASSERT_EQ(LinuxCheckVol(Text(data)), 1);
      EXPECT_EQ(SysVolume.fsType, 85u);  // the first entry is the volume's
      EXPECT_EQ(linuxStatWatchdog, (entered ? c.enteredArmed : c.armed) ? 1 : 0);
    }
  }
  unsetenv("ZR4_ALLOW_REMOTE_MOUNT_POINT");
}

TEST(LinuxFsCanHang, NetworkClusterAndFuseTypesAndNothingElse) {
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "fuse", "fuse.sshfs", "fuseblk", "glusterfs", "9p", "lustre"})
    EXPECT_EQ(LinuxFsCanHang(t), 1) << t;
  for (const char* t : {"ext4", "ext3", "xfs", "btrfs", "tmpfs", "iso9660", "vfat", "reiserfs", "", "nfsd"})
    EXPECT_EQ(LinuxFsCanHang(t), 0) << t;
}

// The read end of a pipe that nobody writes to.
int silentPipe = -1;

TEST_F(Linux, TheAlarmInterruptsAHangingStat) {
  // A stat that blocks in a call the kernel would restart after a handler
  // installed with SA_RESTART stands for one hanging on a dead mount.
  zt::ChildResult r = zt::RunInChild(
      [] {
        int fds[2];
        if (pipe(fds) != 0) return 2;
        silentPipe = fds[0];
        zt::SysTableGuard guard;
        cmnSys.lstat = [](const char*, struct stat*) -> int {
          ualarm(50000, 0);  // the agent's 60 seconds, shortened to 50 ms
          char c;
          return read(silentPipe, &c, 1) < 0 ? -1 : 0;
        };
        SysObj obj{};
        int rc = LinuxStatObj("/", &obj);
        return rc == 0 && errno == EAGAIN ? 0 : 1;
      },
      5000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.signal, 0);
}

TEST_F(Linux, PathsOf1024CharactersAreRefused) {
  std::string base = dir.path() + "/";
  std::string p1023 = base + std::string(1023 - base.size(), 'p');
  std::string p1024 = p1023 + "q";
  SysObj obj{};
  zt::SysFaults faults;
  EXPECT_EQ(LinuxStatObj(p1024.c_str(), &obj), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::lstat), 0);
  EXPECT_EQ(LinuxStatObj(p1023.c_str(), &obj), 0);  // stat-ed: it does not exist
  EXPECT_EQ(faults.Calls(CmnSysId::lstat), 1);
  auto reports = ReportsOf(95);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].text, "95:" + p1024);
  EXPECT_EQ(ReportsOf(76).size(), 1u);
}

// ---- Link targets -----------------------------------------------------------------

TEST_F(Linux, ReadLinkReadsLongTargetsWhole) {
  std::string target = "/" + std::string(1499, 't');
  std::string link = dir.file("l");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  SysObj obj{};
  ASSERT_EQ(LinuxStatObj(link.c_str(), &obj), 1);
  char* read = LinuxReadLink(&obj);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(strlen(read), 1500u);
  EXPECT_EQ(std::string(read), target);
  EXPECT_TRUE(bt::Reports().empty());
}

ssize_t FullReadlink(const char*, char* buffer, size_t size) {
  memset(buffer, 'f', size);
  return static_cast<ssize_t>(size);
}

TEST_F(Linux, ATargetThatFillsTheBufferOrCannotBeReadFails) {
  std::string file = dir.file("f");
  zt::WriteFile(file, "x");
  SysObj obj{};
  ASSERT_EQ(LinuxStatObj(file.c_str(), &obj), 1);
  EXPECT_EQ(LinuxReadLink(&obj), nullptr);  // not a link
  {
    zt::SysTableGuard guard;
    cmnSys.readlink = FullReadlink;
    EXPECT_EQ(LinuxReadLink(&obj), nullptr);
  }
  auto reports = ReportsOf(85);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_MINOR);
  EXPECT_EQ(reports[0].function, "readlink");
  EXPECT_EQ(reports[0].text, "85:" + file + "|" + ErrText(EINVAL));
  EXPECT_EQ(reports[1].text, "85:" + file + "|" + ErrText(ENAMETOOLONG));
}

// A link given by its whole path is read as its stat reached it: a folder
// on its way that a user swapped for a link of hers (to a folder holding a
// link of the same name) after the stat is not followed, and her link's
// text is not read in its place (81/85, ELOOP).
TEST_F(Linux, ReadLinkOfAPathGivenWholeFollowsNoUsersLinkOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  std::string d = Dir("d"), other = Dir("other");
  ASSERT_EQ(symlink("mine", (d + "/l").c_str()), 0);
  ASSERT_EQ(symlink("theirs", (other + "/l").c_str()), 0);
  char* path = Text(d + "/l");
  SysObj obj{};
  ASSERT_EQ(LinuxStatObj(path, &obj), 1);
  ASSERT_EQ(obj.type, OBJ_SLINK);
  ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), d.c_str()), 0);
  ASSERT_EQ(lchown(d.c_str(), 65534, 65534), 0);
  EXPECT_EQ(LinuxReadLink(&obj), nullptr);
  auto reports = ReportsOf(85);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, std::string("85:") + path + "|" + ErrText(ELOOP));
}

// ---- The volume check -------------------------------------------------------------

TEST_F(Linux, FileSystemTypeTable) {
  struct Case {
    const char* name;
    uint32_t code;
  };
  const Case cases[] = {{"hfs", 11},      {"nfs", 2},   {"iso9660", 12}, {"swap", 1},   {"proc", 39},
                        {"ext3", 80},     {"reiserfs", 90}, {"xfs", 54},  {"gfs", 82},   {"gfs2", 83},
                        {"quarfs", 84},   {"ext4", 85}, {"ldiskfs", 86}, {"lustre", 87}, {"btrfs", 88},
                        {"ext2", 0},      {"", 0},      {"EXT4", 0},     {"ext", 0}};
  for (const Case& c : cases) EXPECT_EQ(LinuxFsType(c.name), c.code) << c.name;
  EXPECT_EQ(LinuxFsType(nullptr), 0u);
  EXPECT_STREQ(fsTab[FS_TAB_ROWS].name, "");
}

TEST_F(Linux, TheVolumeMustBeAMountDirectoryOfTheTable) {
  std::string data = Dir("data");
  std::string sub = Dir("data/sub");
  Table({"/dev/sda1 / ext4 rw,relatime 0 0", "/dev/sdb1 " + data + " ext4 rw,relatime 0 0"});
  char* volume = Text(data + "/");
  EXPECT_EQ(LinuxCheckVol(volume), 1);
  EXPECT_EQ(std::string(volume), data);  // the final '/' is gone
  EXPECT_EQ(SysVolume.path, volume);
  EXPECT_EQ(SysVolume.fsType, 85u);
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(SysVolume.fullDev, st.st_dev);
  EXPECT_EQ(opt.touch, 0);
  EXPECT_EQ(LinuxCheckVol(Text(sub)), 0);
  // A volume that cannot be stat-ed is not checked against the table.
  EXPECT_EQ(LinuxCheckVol(Text(dir.file("missing"))), 0);
  EXPECT_EQ(ReportsOf(76).size(), 1u);
  EXPECT_EQ(ReportsOf(71).size(), 0u);
}

TEST_F(Linux, TypesOfTheVolume) {
  std::string data = Dir("data");
  struct Case {
    const char* type;
    int result;
    uint32_t code;
  };
  const Case cases[] = {{"ext2", 1, 0}, {"ext4", 1, 85}, {"proc", 0, 39}, {"btrfs", 1, 88}};
  for (const Case& c : cases) {
    Table({"none " + data + " " + c.type + " rw 0 0"});
    SysVolume.fsType = 1234;
    EXPECT_EQ(LinuxCheckVol(Text(data)), c.result) << c.type;
    EXPECT_EQ(SysVolume.fsType, c.code) << c.type;
  }
}

TEST_F(Linux, AnNfsVolumeLocksWithThePosixFunctions) {
  std::string data = Dir("data");
  Table({"server:/export " + data + " nfs rw,vers=3 0 0"});
  EXPECT_EQ(LinuxCheckVol(Text(data)), 1);
  EXPECT_EQ(bdaSwitch.SysLockFile, PosixLockFile);
  EXPECT_EQ(bdaSwitch.SysUnlockFile, PosixUnlockFile);
  EXPECT_EQ(bdaSwitch.SysStatObj, LinuxStatObj);
  EXPECT_EQ(SysVolume.fsType, 2u);
}

TEST_F(Linux, ReadOnlyVolumesAreNeitherLockedNorTouched) {
  std::string data = Dir("data");
  struct Case {
    const char* type;
    const char* options;
    bool readOnly;
  };
  const Case cases[] = {
      {"iso9660", "rw", true},           {"ext4", "ro,relatime", true}, {"ext4", "ro", true},
      {"ext4", "relatime,ro", true},     {"ext4", "rw,relatime", false}, {"ext4", "rootcontext=x", false},
      {"ext4", "errors=remount-ro", false},
  };
  for (const Case& c : cases) {
    for (int lock : {1, 0}) {
      bt::Reports().clear();
      opt.lock = lock;
      opt.touch = 0;
      Table({"/dev/sr0 " + data + " " + c.type + " " + c.options + " 0 0"});
      EXPECT_EQ(LinuxCheckVol(Text(data)), 1);
      EXPECT_EQ(opt.touch, c.readOnly ? 1 : 0) << c.type << " " << c.options;
      EXPECT_EQ(opt.lock, c.readOnly ? 0 : lock) << c.type << " " << c.options;
      auto reports = ReportsOf(86);
      if (c.readOnly && lock) {
        ASSERT_EQ(reports.size(), 1u) << c.options;
        EXPECT_EQ(reports[0].severity, ERH_SEV_WARNING);
        EXPECT_EQ(reports[0].text, "86:" + data);
      } else {
        EXPECT_TRUE(reports.empty()) << c.options;
      }
    }
  }
}

TEST_F(Linux, AnUnopenableTableIsTriedFifteenTimes) {
  std::string data = Dir("data");
  tablePath = dir.file("no-such-table");
  linuxMountTable = tablePath.c_str();
  zt::FakeClock clock;
  zt::SysFaults faults;
  EXPECT_EQ(LinuxCheckVol(Text(data)), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::setmntent), 15);
  EXPECT_EQ(clock.Sleeps(), 14);
  EXPECT_EQ(clock.SleptMs(), 140000);
  auto reports = ReportsOf(71);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].severity, ERH_SEV_MAJOR);
  EXPECT_EQ(reports[0].function, "setmntent");
  EXPECT_EQ(reports[0].text, "71:" + ErrText(ENOENT));
}

TEST_F(Linux, ATableThatOpensOnALaterTryIsRead) {
  std::string data = Dir("data");
  Table({"none " + data + " xfs rw 0 0"});
  zt::FakeClock clock;
  zt::SysFaults faults;
  faults.Fail(CmnSysId::setmntent, EIO, 1, 14);
  EXPECT_EQ(LinuxCheckVol(Text(data)), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::setmntent), 15);
  EXPECT_EQ(SysVolume.fsType, 54u);
  EXPECT_TRUE(ReportsOf(71).empty());
}

// A host whose kernel version names no distribution with the ACL libraries
// loads none, so no ACL or attribute record is written: the first usable
// volume of the run says so once, as a warning naming the version file (a
// volume that is not usable says nothing of it); a host of a known
// distribution is not warned.
TEST_F(Linux, AHostWithoutTheAclLibrariesIsWarnedOncePerRun) {
  std::string data = Dir("data");
  Table({"/dev/sdb1 " + data + " ext4 rw 0 0"});
  std::string plain = dir.file("plain"), debian = dir.file("debian");
  zt::WriteFile(plain, "Linux version 6.1.0 (builder@host) (gcc 12.2.0) #1 SMP\n");
  zt::WriteFile(debian, "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12) #1 SMP Debian\n");
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "a known distribution" : "no known distribution");
    zt::ChildResult r = zt::RunInChild([&] {
      linuxVersionFile = known ? debian.c_str() : plain.c_str();
      LinuxInit();
      linuxVersionFile = known ? debian.c_str() : plain.c_str();
      if (LinuxCheckVol(Text(dir.file("missing"))) != 0) return 2;
      if (!ReportsOf(98).empty()) return 3;
      for (int i = 0; i < 2; i++)
        if (LinuxCheckVol(Text(data)) != 1) return 4;
      std::vector<bt::Report> warned = ReportsOf(98);
      if (known) return warned.empty() ? 0 : 5;
      if (warned.size() != 1) return 6;
      if (warned[0].severity != ERH_SEV_WARNING) return 7;
      if (warned[0].text != "98:" + plain) return 8;
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

TEST_F(Linux, TheConfigurationObjectIsCheckedAsAMountPointUntilItIsBuilt) {
  opt.enhIncr = 3;
  EXPECT_EQ(LinuxCheckVol(Text("/CONFIGURATION")), 0);
  EXPECT_EQ(opt.enhIncr, 3);
  EXPECT_EQ(opt.eiRequested, 0);
}

TEST_F(Linux, IsMountedLooksForTheDeviceInTheTable) {
  std::string data = Dir("data");
  Table({"/dev/sdz9 " + data + " ext4 rw 0 0"});
  SysObj obj{};
  SysFileRec file{&obj, SYS_FILE_OPEN, 0, -1, 0, 0};
  obj.path = "/dev/sdz9";
  EXPECT_EQ(LinuxIsMounted(&file), 1);
  obj.path = "/dev/sdz1";
  EXPECT_EQ(LinuxIsMounted(&file), 0);
  obj.path = data.c_str();  // a mount directory is not a device
  EXPECT_EQ(LinuxIsMounted(&file), 0);
  tablePath = dir.file("none");
  linuxMountTable = tablePath.c_str();
  obj.path = "/dev/sdz9";
  EXPECT_EQ(LinuxIsMounted(&file), 0);
}

TEST_F(Linux, AgentsTakeTheTableFromTheEnvironmentOnlyWithTestSeams) {
  zt::ChildResult r = zt::RunInChild([] {
    setenv("ZELT_TEST_MTAB", "/some/fixture", 1);
    LinuxInit();
    bool replaced = strcmp(linuxMountTable, "/some/fixture") == 0;
    return replaced == (DaSeamsEnabled() != 0) ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(DaSeamsEnabled(), 1) << "the test build is made with ZELT_TEST_SEAMS";
}

}  // namespace
