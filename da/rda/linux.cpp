// The Linux restore layer: its slots, the volume slots over the mount table,
// and the ACL state.
//
// Invariants: every slot stored here leaves the process's user and group ids
// as it found them; SysVolume.fsType, xattrOnVolume and aclOnVolume change
// together, only in a successful LinuxCheckForNFS.  Creation and attributes
// live in linuxcreate.cpp, the ACL and attribute records in linuxrec.cpp.
#include "rda/linux.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/env/env.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/aclload.h"
#include "rda/rdamsg.h"
#include "rda/rdaat.h"
#include "rda/rdaopt.h"
#include "shared/bdamsg.h"
#include "shared/daseam.h"
#include "shared/mounttab.h"

static const char rcsid[] = "$Id: /src/da/rda/linux.cpp#1 $";

// Trace level of the mount-table lookups.
static const int kLevel = 71;
// Opening the mount table for the volume check: tries and the pause after
// each failed one.
static const int kTableTries = 15;
static const int kTablePauseMs = 10000;
// Room of LinuxHexDump's text.
static const size_t kHexDumpSize = 9000;

const LinuxFsTypeRow linuxFsTab[LINUX_FS_TYPES + 1] = {
    {"hfs", 11},      {"nfs", SYS_FSTYPE_NFS}, {"iso9660", 12}, {"swap", 1},    {"proc", 39},     {"lvqfs", 91},
    {"ext2", 81},     {"ext3", 80},            {"reiserfs", 90}, {"xfs", 54},    {"gfs", 82},      {"gfs2", 83},
    {"quarfs", 84},   {"ext4", 85},            {"ldiskfs", 86}, {"lustre", 87}, {"btrfs", 88},    {"", 0},
};

int32_t aclMsg = 0;
int32_t aclLibLoaded = 0;
int32_t xattrOnVolume = 0;
int32_t aclOnVolume = 0;
int32_t aclMsgShown = 0;
const char* linuxMountTable = "/etc/mtab";

// The volume the last successful LinuxCheckForNFS made current, with what it
// learnt of it, valid while the kept entries of that reading stand.
struct KnownVolume {
  std::string dir;
  unsigned reading = 0;
  uint32_t fsType = 0;
  int32_t xattr = 0, acl = 0;
  std::string typeName;
};
static KnownVolume knownVolume;
// The mount table's type name of the current volume ("" before the first
// volume is found).
static std::string volumeTypeName;
static DaMountCache mountCache;

int LinuxInit(void) {
  DbgFcnIn(rcsid, __LINE__, "LinuxInit", 20, "%s", "");
  linuxMountTable = DaSeamPath("ZELT_TEST_MTAB", linuxMountTable);
  linuxVersionFile = DaSeamPath("ZELT_TEST_PROC_VERSION", linuxVersionFile);
  linuxVolumeType = &SysVolume.fsType;
  linuxNoFchmodat2 = false;
  knownVolume = {};
  volumeTypeName.clear();
  // Nothing of a mount table is kept from before (a process that moved to
  // another mount namespace reads its own).
  if (mountCache.fd >= 0) cmnSys.close(mountCache.fd);
  mountCache = DaMountCache{};
  bdaSwitch.SysCheckVol = LinuxCheckVol;
  bdaSwitch.SysLockFile = LinuxLockFile;
  bdaSwitch.SysUnlockFile = LinuxUnlockFile;
  bdaSwitch.SysStatObj = LinuxStatObj;
  bdaSwitch.SysCheckDev = LinuxCheckDev;
  bdaSwitch.SysIsMounted = LinuxIsMounted;
  bdaSwitch.SysCheckExist = LinuxCheckExist;
  bdaSwitch.SysCreateHlink = LinuxCreateHlink;
  bdaSwitch.SysCreateObject = LinuxCreateObject;
  bdaSwitch.SysApplyAttributes = LinuxApplyAttributes;
  bdaSwitch.SysAclRec = LinuxAttrAclRec;
  bdaSwitch.SysCheckForNFS = LinuxCheckForNFS;
  bdaSwitch.SysCheckMPoint = LinuxCheckMPoint;
  int value = 0;
  EnvReadInt("ZR4ACL_MSG", &value);
  aclMsg = value;
  DbgPlain(20, " ZR4ACL_MSG =[%d]", aclMsg);
  if (LinuxCheckDistribution()) {
    aclLibLoaded = LinuxDynLinkAclLib();
    if (!aclLibLoaded) {
      RDA_REPORT("LinuxInit", ERH_SEV_WARNING, RDA_MSG_NO_ACL_LIBS);
      DbgPlain(2, " Existing ACLs are not restored, because ACL libraries cannot be loaded.");
    }
  }
  DbgFcnOut(rcsid, __LINE__, "LinuxInit", 20, "(int) %d", 1);
  return 1;
}

uint32_t LinuxFsTypeCode(const char* name) {
  if (name == nullptr) return 0;
  for (int i = 0; linuxFsTab[i].name[0] != '\0'; i++) {
    if (strcmp(linuxFsTab[i].name, name) == 0) return linuxFsTab[i].code;
  }
  return 0;
}

const char* LinuxFsTypeName(uint32_t code) {
  for (int i = 0; linuxFsTab[i].name[0] != '\0'; i++) {
    if (linuxFsTab[i].code == code) return linuxFsTab[i].name;
  }
  return "";
}

const char* LinuxVolumeTypeName(void) { return volumeTypeName.c_str(); }

// ---- The volume slots --------------------------------------------------------------

// Inside one volume search (LinuxVolumeSearch): the kernel was asked once
// whether the table changed, and the search's other folders are looked up
// in the kept entries without asking again.
static bool inSearch, checkedInSearch;
// Counts the readings of the table: kept entries of the same reading are
// the same table.
static unsigned tableReading;

void LinuxVolumeSearch(int starting) {
  inSearch = starting != 0;
  checkedInSearch = false;
}

// The entries of the table are kept (a lookup asks whether they are still
// the kernel's).
static bool TableKept(void) { return mountCache.fd >= 0 && mountCache.table == linuxMountTable; }

// The table's entry whose mount directory is `path`.  Sets *found; false
// when the table cannot be opened (errno kept).  A failing close is
// reported as `closeNumber` of `closeSet` under "endmntent".
// With `keep` the entries are kept between calls while the kernel marks no
// change of the table (the volume search asks for each folder of a
// restore, several times each).
static bool FindMountDir(const char* path, int tries, int pauseMs, const char* who, int closeSet, int closeNumber,
                         DaMountEntry* entry, bool* found, bool keep = false) {
  if (keep && inSearch && checkedInSearch && TableKept()) {
    *found = false;
    for (const DaMountEntry& e : mountCache.entries) {
      if (e.dir != path) continue;
      *entry = e;
      *found = true;
      break;
    }
    return true;
  }
  if (keep && DaMountCacheFind(&mountCache, linuxMountTable, path, entry, found)) {
    checkedInSearch = true;
    return true;
  }
  FILE* table = DaMountOpen(linuxMountTable, tries, pauseMs, who);
  if (table == nullptr) return false;
  tableReading++;
  std::string key = path;
  if (!keep || !DaMountCacheFill(&mountCache, linuxMountTable, table, path, entry, found))
    *found = DaMountFind(table, key.data(), DA_MOUNT_DIR, nullptr, entry);
  else
    checkedInSearch = true;
  if (endmntent(table) != 1)
    RDA_REPORT_SET("endmntent", ERH_SEV_MAJOR, closeSet, closeNumber, ErhStrError(errno));
  return true;
}

// Read-only by the entry's options: "ro" among them, whatever else they list.
static bool ReadOnly(DaMountEntry* entry) {
  struct mntent view = entry->View();
  return hasmntopt(&view, "ro") != nullptr;
}

int LinuxCheckVol(char* path) {
  if (path == nullptr) ErhAssert("LinuxCheckVol", rcsid, __LINE__);
  if (!PosixCheckVol(path)) return 0;
  DaMountEntry entry;
  bool found = false;
  if (!FindMountDir(path, kTableTries, kTablePauseMs, "LinuxCheckVol", BDA_MSG_SET, BDA_MSG_MNTTAB_CLOSE, &entry,
                    &found)) {
    RDA_REPORT_SET("setmntent", ERH_SEV_MAJOR, BDA_MSG_SET, BDA_MSG_MNTTAB_OPEN, ErhStrError(errno));
    return 0;
  }
  if (!found) return 0;
  if (entry.type == "nfs") {
    bdaSwitch.SysLockFile = PosixLockFile;
    bdaSwitch.SysUnlockFile = PosixUnlockFile;
  }
  if (entry.type == "iso9660" || ReadOnly(&entry)) {
    opt.touch = 1;
    if (opt.lock) {
      RDA_REPORT_SET("LinuxCheckVol", ERH_SEV_WARNING, BDA_MSG_SET, BDA_MSG_READONLY_LOCK, path);
      opt.lock = 0;
    }
  }
  return 1;
}

int LinuxCheckForNFS(const char* path) {
  if (path == nullptr) ErhAssert("LinuxCheckForNFS", rcsid, __LINE__);
  DaMountEntry entry;
  bool found = false;
  if (!FindMountDir(path, 1, 0, "LinuxCheckForNFS", RDA_MSG_SET, RDA_MSG_MNTTAB_CLOSE, &entry, &found, true)) {
    RDA_REPORT("setmntent", ERH_SEV_MAJOR, RDA_MSG_MNTTAB_OPEN, ErhStrError(errno));
    // A volume of no known type.
    int made = PosixCheckForNFS(path);
    if (made) volumeTypeName.clear();
    return made;
  }
  if (!found) return 0;
  if (ReadOnly(&entry)) {
    RDA_REPORT("LinuxCheckForNFS", ERH_SEV_WARNING, RDA_MSG_READ_ONLY, path);
    return 0;
  }
  // The volume the last search found, from the same reading of a table
  // the kernel keeps: it still exists (a mount directory cannot be removed
  // while it is mounted) and is what it was, so neither the existence check
  // nor the probe of its attributes asks the disk again.
  if (TableKept() && knownVolume.reading == tableReading && knownVolume.dir == path) {
    PosixSetVolume(path);
    SysVolume.fsType = knownVolume.fsType;
    xattrOnVolume = knownVolume.xattr;
    aclOnVolume = knownVolume.acl;
    volumeTypeName = knownVolume.typeName;
    DbgPlain(2, "FS type : %d \n", static_cast<int>(SysVolume.fsType));
    return 1;
  }
  if (!PosixCheckForNFS(path)) return 0;
  SysVolume.fsType = LinuxFsTypeCode(entry.type.c_str());
  volumeTypeName = entry.type;
  struct mntent view = entry.View();
  SetLinuxEAandACLFlags(&view, aclLibLoaded, &xattrOnVolume, &aclOnVolume);
  DbgPlain(2, "FS type : %d \n", static_cast<int>(SysVolume.fsType));
  if (TableKept())
    knownVolume = {path, tableReading, SysVolume.fsType, xattrOnVolume, aclOnVolume, volumeTypeName};
  else
    knownVolume = {};
  return 1;
}

int LinuxCheckMPoint(const char* path) {
  if (path == nullptr) ErhAssert("LinuxCheckMPoint", rcsid, __LINE__);
  DaMountEntry entry;
  bool found = false;
  if (!FindMountDir(path, 1, 0, "LinuxCheckMPoint", RDA_MSG_SET, RDA_MSG_MNTTAB_CLOSE, &entry, &found, true)) {
    RDA_REPORT("setmntent", ERH_SEV_MAJOR, RDA_MSG_MNTTAB_OPEN, ErhStrError(errno));
    return PosixCheckForNFS(path);
  }
  return found ? 1 : 0;
}

// The device number LinuxIsMounted looks for among the mount points.
static dev_t mountedDev;

// DaMountFind's comparison: 0 (a match) when the mount directory `dir` lies
// on mountedDev.
static int MountDirOnDev(char* dir, char*) {
  struct stat st;
  if (dir == nullptr || cmnSys.lstat(dir, &st) != 0) return 1;
  return st.st_dev == mountedDev ? 0 : 1;
}

int LinuxIsMounted(SysFileRec* file) {
  if (file == nullptr || file->obj == nullptr || file->obj->path == nullptr)
    ErhAssert("LinuxIsMounted", rcsid, __LINE__);
  const char* path = file->obj->path;
  FILE* table = DaMountOpen(linuxMountTable, 1, 0, "LinuxIsMounted");
  if (table == nullptr) {
    DbgPlain(kLevel, "Error in opening the file /etc/mtab");
    return 0;
  }
  std::string key = path;
  DaMountEntry entry;
  int mounted = DaMountFind(table, key.data(), DA_MOUNT_DEVICE, nullptr, &entry) ? 1 : 0;
  // Tables name devices in other ways (/dev/root, links under /dev/disk): a
  // block device also counts as mounted when a mount point lives on its
  // device number.
  struct stat st;
  if (!mounted && cmnSys.lstat(path, &st) == 0 && S_ISBLK(st.st_mode)) {
    rewind(table);
    mountedDev = st.st_rdev;
    std::string none;
    if (DaMountFind(table, none.data(), DA_MOUNT_DIR, MountDirOnDev, &entry)) mounted = 1;
  }
  if (mounted)
    DbgPlain(kLevel, "%s is mounted on %s", path, entry.dir.c_str());
  endmntent(table);
  // What the table does not show the kernel still knows: a mounted block
  // device refuses an exclusive open.
  if (!mounted && file->fd >= 0 && cmnSys.fstat(file->fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    int fd = cmnSys.open(path, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0 && errno == EBUSY) {
      DbgPlain(kLevel, "%s is busy", path);
      mounted = 1;
    }
    if (fd >= 0) cmnSys.close(fd);
  }
  if (!mounted) DbgPlain(kLevel, "%s is not mounted", path);
  return mounted;
}

// ---- Objects ----------------------------------------------------------------------

int LinuxLockFile(SysFileRec* file) {
  if (file == nullptr || file->obj == nullptr || file->obj->path == nullptr)
    ErhAssert("LinuxLockFile", rcsid, __LINE__);
  struct stat st;
  // A file being written without its name is there all the same.
  if (PosixFileUnnamedFd(file->obj) < 0 && RdaAtLstat(file->obj->path, &st) != 0) {
    file->flags = 0;
    return 0;
  }
  if (SysVolume.fsType == SYS_FSTYPE_NFS) return 1;
  return PosixLockFile(file);
}

int LinuxUnlockFile(SysFileRec* file) {
  if (SysVolume.fsType == SYS_FSTYPE_NFS) return 1;
  return PosixUnlockFile(file);
}

int LinuxStatObj(const char* path, SysObj* obj) {
  if (path == nullptr || obj == nullptr) ErhAssert("LinuxStatObj", rcsid, __LINE__);
  struct stat st;
  if (RdaAtLstat(path, &st) != 0) {
    int err = errno;
    RDA_REPORT_SET("lstat", ERH_SEV_MINOR, BDA_MSG_SET, BDA_MSG_STAT, path, ErhStrError(err));
    errno = err;
    return 0;
  }
  PosixFillObj(path, &st, 0, obj);
  obj->type = LinuxObjType(st.st_mode);
  obj->allocSize = static_cast<int64_t>(st.st_blksize) * static_cast<int64_t>(st.st_blocks);
  if (obj->size > obj->allocSize) obj->objFlags |= FLAG_SPARSE;
  if (obj->type == OBJ_BDEV) {
    obj->size = 0;
    obj->allocSize = 0;
  }
  return 1;
}

int LinuxCheckDev(SysFileRec* file) {
  opt.blockSize = 1024;
  // Only a block or character device is written raw: a regular file of the
  // right size would otherwise be taken for the device.
  struct stat st;
  if (file == nullptr || file->fd < 0 || cmnSys.fstat(file->fd, &st) != 0) return 0;
  if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    DbgPlain(kLevel, "not a device: mode %o", static_cast<unsigned>(st.st_mode));
    return 0;
  }
  return 1;
}

int LinuxCheckExist(const char* path, int* type) {
  if (path == nullptr || type == nullptr) ErhAssert("LinuxCheckExist", rcsid, __LINE__);
  struct stat st;
  if (RdaAtLstatToMake(path, &st) != 0) return 0;
  *type = LinuxObjType(st.st_mode);
  DbgPlain(77, "Type of file is : %d \n", *type);
  return 1;
}

int LinuxCreateHlink(SysActEntry* entry, const char* newPath) {
  return RdaMakeHardLink(entry, newPath, ERH_SEV_MINOR);
}

// ---- Traces -------------------------------------------------------------------------

char* LinuxHexDump(const void* data, int count) {
  static char text[kHexDumpSize];
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t used = 0;
  text[0] = '\0';
  for (int i = 0; bytes != nullptr && i < count; i++) {
    // A separator, two digits and the final NUL must fit.
    if (used + 4 > sizeof text) break;
    if (i > 0 && i % 32 == 0)
      text[used++] = '\n';
    else if (i > 0 && i % 4 == 0)
      text[used++] = ' ';
    snprintf(text + used, sizeof text - used, "%02x", bytes[i]);
    used += 2;
  }
  return text;
}

void LinuxNoop(void) {}
