// The Linux layer of the backup-side switch and the volume check.
//
// Data: the file-system type table, the load flag of the ACL libraries, the
// two volume flags that the volume check sets and the stat slot reads, the
// mount table's path and the buffer of the last link target read.  The
// volume check sets SysVolume and the two flags afresh on every run.
#include "bda/linux.h"

#include <limits.h>
#include <mntent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "bda/acldump.h"
#include "bda/bdaopt.h"
#include "bda/configuration.h"
#include "bda/mountwatch.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "shared/bdamsg.h"
#include "shared/daseam.h"
#include "shared/mounttab.h"

static const char rcsid[] = "$Id: /src/da/bda/linux.cpp#1 $";

// Trace level of the volume check and the mount-table lookups.
static const int kLevel = 20;
// Seconds a stat may hang on a dead mount before the alarm interrupts it.
static const unsigned kStatAlarmSec = 60;
// A path this long or longer is not stat-ed.
static const size_t kPathLimit = 1024;
// Opening the mount table: tries and the pause after each failed one.
static const int kTableTries = 15;
static const int kTablePauseMs = 10000;

const FsTabEntry fsTab[FS_TAB_ROWS + 1] = {
    {"hfs", 11},      {"nfs", 2},   {"iso9660", 12}, {"swap", 1},   {"proc", 39},    {"ext3", 80},
    {"reiserfs", 90}, {"xfs", 54},  {"gfs", 82},     {"gfs2", 83},  {"quarfs", 84},  {"ext4", 85},
    {"ldiskfs", 86},  {"lustre", 87}, {"btrfs", FS_TYPE_BTRFS}, {"", 0},
};

int32_t linuxDLLoadFlag = 0;
int32_t aclFlag = 0;
int32_t attrFlag = 0;
const char* linuxMountTable = "/etc/mtab";
int32_t linuxStatWatchdog = 1;

static char linkTarget[PATH_MAX + 1];
// 1 when LinuxInit found a distribution whose hosts have the ACL libraries;
// 0 when the check kept them from being loaded (said once by the volume check).
static int32_t aclHost = 1;
// Whether this session has said that its host backs up no ACLs.
static bool noAclHostSaid = false;

int LinuxInit(void) {
  DbgFcnIn(rcsid, __LINE__, "LinuxInit", kLevel, "%s", "");
  noAclHostSaid = false;
  linuxMountTable = DaSeamPath("ZELT_TEST_MTAB", linuxMountTable);
  linuxVersionFile = DaSeamPath("ZELT_TEST_PROC_VERSION", linuxVersionFile);
  linuxVolumeType = &SysVolume.fsType;
  bdaSwitch.SysCheckVol = LinuxCheckVol;
  bdaSwitch.SysLockFile = LinuxLockFile;
  bdaSwitch.SysReadLink = LinuxReadLink;
  bdaSwitch.SysUnlockFile = LinuxUnlockFile;
  bdaSwitch.SysDumpAttr = LinuxDumpAttr;
  bdaSwitch.SysResetDtx = LinuxResetDtx;
  bdaSwitch.SysStatObj = LinuxStatObj;
  bdaSwitch.SysIsRemote = LinuxIsRemote;
  bdaSwitch.SysCheckDev = LinuxCheckDev;
  bdaSwitch.SysIsMounted = LinuxIsMounted;
  MountWatchStart();
  aclHost = LinuxCheckDistribution() != 0 ? 1 : 0;
  if (aclHost) {
    linuxDLLoadFlag = LinuxDynLinkAclLib();
    if (linuxDLLoadFlag == 0) {
      BDA_REPORT("LinuxInit", ERH_SEV_WARNING, BDA_MSG_NO_ACL_LIBS);
      DbgPlain(kLevel, "Existing ACLs are not backed up because ACL libraries cannot be loaded.");
    }
  }
  DbgPlain(kLevel, "linuxDLLoadFlag(%p): %d", static_cast<void*>(&linuxDLLoadFlag), linuxDLLoadFlag);
  DbgFcnOut(rcsid, __LINE__, "LinuxInit", kLevel, "(int) %d", 1);
  return 1;
}

// ---- Stat ------------------------------------------------------------------------

// The alarm only has to interrupt a hanging stat.
static void OnStatAlarm(int) {}

// Installs the watchdog's handler once; it stays for the rest of the run, so
// a stat costs two alarm calls and no sigaction.  Without SA_RESTART, so that
// the alarm ends a stat that hangs on a dead mount with EINTR instead of
// restarting it.  A handler someone else installed since is replaced.
static void WatchdogHandler(void) {
  struct sigaction now {};
  if (sigaction(SIGALRM, nullptr, &now) == 0 && now.sa_handler == OnStatAlarm && (now.sa_flags & SA_RESTART) == 0)
    return;
  struct sigaction action {};
  action.sa_handler = OnStatAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGALRM, &action, nullptr);
}

int LinuxFsCanHang(const char* name) {
  // Automounts wait for their daemon, overlays for their layers (which may
  // lie on any of these), and a virtual machine's shared folders for its
  // host.
  static const char* const kRemote[] = {"nfs",    "nfs4",     "cifs",      "smb3", "smbfs", "ncpfs", "afs",
                                        "coda",   "ceph",     "glusterfs", "9p",   "lustre", "gfs",  "gfs2",
                                        "ocfs2",  "davfs",    "fuse",      "fuseblk", "sshfs", "gpfs", "beegfs",
                                        "quarfs", "orangefs", "autofs",    "overlay", "virtiofs", "vboxsf", nullptr};
  if (name == nullptr) return 1;
  if (strncmp(name, "fuse.", 5) == 0) return 1;
  for (int i = 0; kRemote[i] != nullptr; i++)
    if (strcmp(kRemote[i], name) == 0) return 1;
  return 0;
}

int LinuxStatObj(const char* path, SysObj* obj) {
  if (path == nullptr || obj == nullptr) ErhAssert("LinuxStatObj", rcsid, __LINE__);
  if (strlen(path) >= kPathLimit) {
    DbgPlain(-2, "[%s] path of %d characters is too long: %.200s...", "LinuxStatObj", (int)strlen(path), path);
    BDA_REPORT("LinuxStatObj", ERH_SEV_MINOR, BDA_MSG_PATH_TOO_LONG, path);
    return 0;
  }
  // A stat on a local volume cannot hang: no alarm there.
  static bool handlerSet = false;
  bool watched = linuxStatWatchdog != 0;
  if (watched && !handlerSet) {
    WatchdogHandler();
    handlerSet = true;
  }
  struct stat st;
  uint32_t level = 0;
  int followed = 0, root = 0;
  if (watched) alarm(kStatAlarmSec);
  int rc = SysStatPath(path, opt.boType == 3 ? 1 : 0, &st, &level, &followed, &root);
  int err = errno;
  if (watched) alarm(0);
  if (rc != 0) {
    if (err == EINTR) err = EAGAIN;
    return SysReportStatFailure("lstat", path, err, ERH_SEV_MINOR);
  }
  PosixFillObj(path, &st, followed, obj);
  SysObjKeepNsec(obj, &st);
  obj->dirLevel = level;
  obj->mountRoot = root;
  obj->type = LinuxObjType(st.st_mode);
  obj->fakePath = nullptr;
  // What the file system reports as allocated: the product of the two values
  // of the stat, which travels in the attribute record as it is.
  obj->allocSize = static_cast<int64_t>(st.st_blksize) * static_cast<int64_t>(st.st_blocks);
  obj->objFlags = obj->size > obj->allocSize ? FLAG_SPARSE : 0;
  if (obj->type == OBJ_BDEV) {
    obj->size = 0;
    obj->allocSize = 0;
  }
  if (aclFlag) {
    obj->objFlags |= FLAG_SYS_ATTR;
    uint32_t code = SysVolume.fsType;
    for (int i = 0; i < 4; i++) obj->sysArea[SYS_FSTYPE_OFFSET + i] = static_cast<uint8_t>(code >> (8 * i));
  }
  if (attrFlag) obj->objFlags |= FLAG_SYS_ATTR;
  return 1;
}

// ---- Volume check -------------------------------------------------------------

uint32_t LinuxFsType(const char* name) {
  DbgPlain(kLevel, "fsType = %s", name != nullptr ? name : "");
  for (int i = 0; fsTab[i].name[0] != '\0'; i++) {
    if (name != nullptr && strcmp(fsTab[i].name, name) == 0) {
      DbgPlain(kLevel, "Return fsTab[i].fsType = %u\n", fsTab[i].fsType);
      return fsTab[i].fsType;
    }
  }
  return FS_TYPE_NONE;
}

static int CheckVolOut(int result) {
  DbgFcnOut(rcsid, __LINE__, "LinuxCheckVol", kLevel, "(int) %d", result);
  return result;
}

// Where the table `fp` lists a mount of a type where a stat can hang: 2 on
// the directory `volume` itself (the walk makes its calls inside it), 1 only
// below it (the walk meets its mount point, whose stat asks no server, and
// makes calls inside it only where it enters mounts), 0 neither.  Reads the
// table from its start.
static int HangingMountBelow(FILE* fp, const char* volume) {
  rewind(fp);
  std::string base = volume;
  if (base.empty() || base.back() != '/') base += '/';
  std::string line(64 * 1024, '\0');
  struct mntent entry;
  int found = 0;
  while (getmntent_r(fp, &entry, line.data(), static_cast<int>(line.size())) != nullptr) {
    std::string dir = std::string(entry.mnt_dir) + "/";
    if (dir.compare(0, base.size(), base) != 0 || !LinuxFsCanHang(entry.mnt_type)) continue;
    found = std::max(found, dir == base ? 2 : 1);
  }
  return found;
}

// A backup on a host where the distribution check kept the ACL libraries
// from being loaded writes no ACL and no attribute record: said once per
// session (LinuxInit starts one), when its volume is found usable, as a
// warning.
static int UsableVolume(void) {
  if (!aclHost && !noAclHostSaid) {
    noAclHostSaid = true;
    DbgPlain(kLevel, "[%s] %s names no distribution with the ACL libraries: no ACLs or attributes are backed up",
             "LinuxCheckVol", linuxVersionFile);
    BDA_REPORT("LinuxCheckVol", ERH_SEV_WARNING, BDA_MSG_NO_ACL_HOST, linuxVersionFile);
  }
  return CheckVolOut(1);
}

int LinuxCheckVol(char* volume) {
  if (volume == nullptr) ErhAssert("LinuxCheckVol", rcsid, __LINE__);
  DbgFcnIn(rcsid, __LINE__, "LinuxCheckVol", kLevel, "%s", volume);
  if (strcmp(volume, "/CONFIGURATION") == 0 && confCheckVol(volume) == 1) {
    if (opt.enhIncr > 1) opt.eiRequested = 1;
    opt.enhIncr = -1;
    return UsableVolume();
  }
  if (LinuxCheckMountVol(volume, linuxDLLoadFlag) == 0) return CheckVolOut(0);
  return UsableVolume();
}

int LinuxCheckMountVol(char* volume, int32_t loadFlag) {
  if (!PosixCheckVol(volume)) return 0;
  FILE* table = DaMountOpen(linuxMountTable, kTableTries, kTablePauseMs, "LinuxCheckVol");
  if (table == nullptr) {
    BDA_REPORT("setmntent", ERH_SEV_MAJOR, BDA_MSG_MNTTAB_OPEN, ErhStrError(errno));
    return 0;
  }
  DaMountEntry found;
  bool isMountDir = DaMountFind(table, volume, DA_MOUNT_DIR, SysPathCmp, &found);
  int hangsBelow = isMountDir ? HangingMountBelow(table, volume) : 0;
  if (endmntent(table) != 1) BDA_REPORT("endmntent", ERH_SEV_MAJOR, BDA_MSG_MNTTAB_CLOSE, ErhStrError(errno));
  if (!isMountDir) {
    DbgPlain(kLevel, "[%s] %s is not a mount point of %s", "LinuxCheckVol", volume, linuxMountTable);
    return 0;
  }
  SysVolume.fsType = LinuxFsType(found.type.c_str());
  // The stat of a mount root below asks no server (bda/mountwatch.h): only
  // a walk that enters mounts makes its calls inside one.
  bool entersMounts = EnvGetInt("ZR4_ALLOW_REMOTE_MOUNT_POINT") != 0 || opt.boType == 3 || opt.configuration != 0;
  linuxStatWatchdog = LinuxFsCanHang(found.type.c_str()) || hangsBelow == 2 || (hangsBelow == 1 && entersMounts) ? 1 : 0;
  DbgPlain(kLevel, "[%s] %s (%s): the stat watchdog is %s", "LinuxCheckVol", volume, found.type.c_str(),
           linuxStatWatchdog ? "armed" : "off");
  struct mntent view = found.View();
  SetLinuxEAandACLFlags(&view, loadFlag, &attrFlag, &aclFlag);
  if (found.type == "proc") return 0;
  if (found.type == "nfs") {
    bdaSwitch.SysLockFile = PosixLockFile;
    bdaSwitch.SysUnlockFile = PosixUnlockFile;
  }
  // The table lists every option ("ro,relatime"): a read-only volume is one
  // whose options hold "ro".
  if (found.type == "iso9660" || hasmntopt(&view, "ro") != nullptr) {
    opt.touch = 1;
    if (opt.lock) {
      BDA_REPORT("LinuxCheckVol", ERH_SEV_WARNING, BDA_MSG_READONLY_LOCK, volume);
      opt.lock = 0;
    }
  }
  return 1;
}

// ---- The other slots ------------------------------------------------------------

int LinuxIsRemote(SysObj* obj) {
  if (opt.configuration != 0 || opt.boType == 3) return 0;
  return PosixIsRemote(obj);
}

int LinuxCheckDev(SysFileRec* file) {
  (void)file;
  opt.blkSize = 1024;
  return 1;
}

int LinuxIsMounted(SysFileRec* file) {
  if (file == nullptr || file->obj == nullptr || file->obj->path == nullptr) {
    ErhAssert("LinuxIsMounted", rcsid, __LINE__);
  }
  const char* path = file->obj->path;
  FILE* table = cmnSys.setmntent(linuxMountTable, "r");
  if (table == nullptr) {
    DbgPlain(kLevel, "Error in opening the file /etc/mtab");
    return 0;
  }
  DaMountEntry entry;
  std::string key = path;
  int mounted = DaMountFind(table, key.data(), DA_MOUNT_DEVICE, nullptr, &entry) ? 1 : 0;
  if (mounted)
    DbgPlain(kLevel, "Device %s is mounted on %s", entry.fsname.c_str(), entry.dir.c_str());
  else
    DbgPlain(kLevel, "%s is not mounted", path);
  endmntent(table);
  return mounted;
}

int LinuxResetDtx(SysObj* obj) { return PosixResetDtx(obj); }

int LinuxLockFile(SysFileRec* file) { return PosixSetLock(file, 1, "fcntl", 0); }

int LinuxUnlockFile(SysFileRec* file) { return PosixSetLock(file, 0, "fcntl", 0); }

char* LinuxReadLink(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("LinuxReadLink", rcsid, __LINE__);
  // From the directory it was reached from, by its entry name.
  ssize_t n;
  if (obj->dirLevel == 0) {
    // A path given whole: reached again as its stat reached it.
    std::string last;
    int dirFd = SysWholePathParent(obj->path, 0, &last, nullptr);
    n = dirFd < 0 ? -1 : cmnSys.readlink(SysAtPath(dirFd, last).c_str(), linkTarget, PATH_MAX);
    int err = errno;
    if (dirFd >= 0) cmnSys.close(dirFd);
    errno = err;
  } else if (SysDirFd(obj->dirLevel) < 0) {
    errno = ESTALE;
    n = -1;
  } else {
    n = cmnSys.readlinkat(SysDirFd(obj->dirLevel), obj->name, linkTarget, PATH_MAX);
  }
  int err = errno;
  if (n >= PATH_MAX) {
    // The buffer is full: the target may be longer; never record it cut.
    n = -1;
    err = ENAMETOOLONG;
  }
  if (n < 0) {
    BDA_REPORT("readlink", ERH_SEV_MINOR, BDA_MSG_READLINK, obj->path, ErhStrError(err));
    errno = err;
    return nullptr;
  }
  linkTarget[n] = '\0';
  return linkTarget;
}
