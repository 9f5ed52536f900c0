// The restore switch, its globals and the POSIX slots that open, close, lock,
// stat and list objects, and the capacity of a device.
//
// Invariants: SysFile.fd is -1 whenever no descriptor is open for it (a
// descriptor is closed once); SysVolume.path is NULL or a heap copy that this
// module replaces and the exit frees; SysPathName always holds a terminated
// text and is cut only inside its SYS_PATH_SIZE bytes.  The writing slots
// live in posixwrite.cpp, creation and attributes in posixcreate.cpp,
// removal in posixremove.cpp.
#include "rda/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "rda/attrat.h"
#include "rda/linux.h"
#include "rda/rdaat.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"
#include "shared/bdamsg.h"
#include "shared/capacity.h"

static const char rcsid[] = "$Id: /src/da/rda/posix.cpp#1 $";

// Trace level of the capacity measurement's steps.
static const int kCapacityLevel = 77;
// The capacity search seeks in steps of this many bytes, whatever the block
// size it reads.
static const int64_t kCapacitySeekUnit = 1024;

RdaSwitch bdaSwitch;
SysFileRec SysFile = {nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
SysVolumeRec SysVolume;
SysDirEntry SysDirArray[SYS_DIR_MAX];
uint32_t SysDirNext;
char SysPathName[SYS_PATH_SIZE];
char lastBytePrevRec;

// ---- Set-up -------------------------------------------------------------------

int RdaSwitchInit(void) {
  DbgFcnIn(rcsid, __LINE__, "RdaSwitchInit", 20, "%s", "");
  SysFile.fd = -1;
  SysFile.state = SYS_FILE_CLOSED;
  PosixInit();
  LinuxInit();
  DbgFcnOut(rcsid, __LINE__, "RdaSwitchInit", 20, "(int) %d", 1);
  return 1;
}

int PosixInit(void) {
  bdaSwitch.SysCheckVol = PosixCheckVol;
  bdaSwitch.SysOpenDir = PosixOpenDir;
  bdaSwitch.SysReadDir = PosixReadDir;
  bdaSwitch.SysCloseDir = PosixCloseDir;
  bdaSwitch.SysOpenFile = PosixOpenFile;
  bdaSwitch.SysLockFile = PosixLockFile;
  bdaSwitch.SysUnlockFile = PosixUnlockFile;
  bdaSwitch.SysCloseFile = PosixCloseFile;
  bdaSwitch.SysResetDtx = PosixResetDtx;
  bdaSwitch.SysStatObj = PosixStatObj;
  bdaSwitch.SysCapacity = PosixCapacity;
  bdaSwitch.SysCheckDev = PosixCheckDev;
  bdaSwitch.SysIsMounted = PosixIsMounted;
  bdaSwitch.SysRestoreRaw = PosixRestoreRaw;
  bdaSwitch.SysRestoreSFR = PosixRestoreSFR;
  bdaSwitch.SysFullDeleteTree = PosixFullDeleteTree;
  bdaSwitch.SysCreateObject = PosixCreateObject;
  bdaSwitch.SysApplyAttributes = PosixApplyAttributes;
  bdaSwitch.SysRestoreData = PosixRestoreFSRS;
  bdaSwitch.SysCreateHlink = PosixCreateHlink;
  bdaSwitch.SysAclRec = PosixAclRec;
  bdaSwitch.SysCheckForNFS = PosixCheckForNFS;
  bdaSwitch.SysCheckExist = PosixCheckExist;
  return 1;
}

int RdaNoop(void) { return 0; }

// ---- The volume -----------------------------------------------------------------

// Makes a heap copy of `path` the volume's path, freeing the one before.
static void SetVolumePath(const char* path) {
  char* copy = StrDup(path);
  if (SysVolume.path != nullptr) safe_free(SysVolume.path, rcsid, __LINE__);
  SysVolume.path = copy;
}

int PosixCheckVol(char* path) {
  if (path == nullptr) ErhAssert("PosixCheckVol", rcsid, __LINE__);
  SysObj local{};
  if (!bdaSwitch.SysStatObj(path, &local)) return 0;
  SetVolumePath(path);
  SysVolume.dev = local.dev;
  return 1;
}

int PosixCheckForNFS(const char* path) {
  if (path == nullptr) ErhAssert("PosixCheckForNFS", rcsid, __LINE__);
  DbgPlain(30, "name = %s ", path);
  int type = OBJ_UNKNOWN;
  if (!bdaSwitch.SysCheckExist(path, &type)) return 0;
  PosixSetVolume(path);
  return 1;
}

void PosixSetVolume(const char* path) {
  SysVolume.fsType = 0;
  SetVolumePath(path);
}

// ---- Objects ---------------------------------------------------------------------

int PosixStatObj(const char* path, SysObj* obj) {
  if (path == nullptr || obj == nullptr) ErhAssert("PosixStatObj", rcsid, __LINE__);
  // Below a target a final link is not followed either.
  struct stat st;
  RdaAtName name;
  if (!RdaAtResolve(path, &name) || cmnSys.fstatat(name.dirfd, name.leaf, &st, name.beneath ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    int err = errno;
    RDA_REPORT("stat", ERH_SEV_MINOR, RDA_MSG_STAT, path, ErhStrError(err));
    errno = err;
    return 0;
  }
  PosixFillObj(path, &st, 1, obj);
  return 1;
}

int PosixCheckExist(const char* path, int* type) {
  if (path == nullptr || type == nullptr) ErhAssert("PosixCheckExist", rcsid, __LINE__);
  struct stat st;
  if (RdaAtLstatToMake(path, &st) != 0) return 0;
  *type = PosixObjType(st.st_mode);
  return 1;
}

int PosixResetDtx(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("PosixResetDtx", rcsid, __LINE__);
  // Through the object's descriptor or its name below its parent: a
  // symbolic link put in its place never passes the times on.
  RdaAttrPlace place;
  if (!RdaAttrPlaceReported(obj, &place, "utime", ERH_SEV_WARNING, RDA_MSG_TIMES)) return 0;
  return RdaAttrResetTimes(&place, obj);
}

int PosixAclRec(char* record, SysActEntry* entry) {
  (void)record;
  (void)entry;
  DbgPlain(10, "ACL record is incompatibile with version of UNIX ! \n");
  return 0;
}

int PosixCheckDev(SysFileRec* file) {
  (void)file;
  return 0;
}

int PosixIsMounted(SysFileRec* file) {
  (void)file;
  return 0;
}

// ---- The open file -----------------------------------------------------------------

SysFileRec* PosixOpenFile(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("PosixOpenFile", rcsid, __LINE__);
  PosixFlushData();  // the file open before, if its end did not write it
  int fd = cmnSys.open(obj->path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  int err = errno;
  SysFile.obj = obj;
  SysFile.locked = 0;
  SysFile.pendingSeek = 0;
  SysFile.fd = fd;
  if (fd < 0) {
    SysFile.state = SYS_FILE_FAILED;
    SysFile.size = 0;
    RDA_REPORT("open", ERH_SEV_MAJOR, RDA_MSG_OPEN, obj->path, ErhStrError(err));
    errno = err;
  } else {
    SysFile.state = SYS_FILE_OPEN;
    SysFile.size = obj->size;
  }
  return &SysFile;
}

int PosixCloseFile(SysFileRec* file) {
  if (file == nullptr) ErhAssert("PosixCloseFile", rcsid, __LINE__);
  if (file->state == SYS_FILE_FAILED || file->state == SYS_FILE_CLOSED) return 1;
  if (file == &SysFile) {
    PosixFlushData();  // a failure is the entry's, reported there
    PosixFileLinkIn(file, 0);
  }
  int fd = file->fd;
  file->state = SYS_FILE_CLOSED;
  file->fd = -1;
  if (fd >= 0 && cmnSys.close(fd) != 0) {
    int err = errno;
    RDA_REPORT("close", ERH_SEV_MINOR, RDA_MSG_CLOSE, file->obj != nullptr ? file->obj->path : "", ErhStrError(err));
    errno = err;
    return 0;
  }
  return 1;
}

// Sets (F_WRLCK) or releases (F_UNLCK) the lock over the whole file.
static int SetLock(SysFileRec* file, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  return cmnSys.fcntl(file->fd, F_SETLK, reinterpret_cast<intptr_t>(&range));
}

int PosixLockFile(SysFileRec* file) {
  if (file == nullptr || file->obj == nullptr) ErhAssert("PosixLockFile", rcsid, __LINE__);
  if (SetLock(file, F_WRLCK) == -1) {
    int err = errno;
    RDA_REPORT("fcntl", ERH_SEV_WARNING, RDA_MSG_LOCK, file->obj->path, ErhStrError(err));
    errno = err;
    return 0;
  }
  file->locked = 1;
  return 1;
}

int PosixUnlockFile(SysFileRec* file) {
  if (file == nullptr || file->obj == nullptr) ErhAssert("PosixUnlockFile", rcsid, __LINE__);
  if (file->locked == 0) return 1;
  if (SetLock(file, F_UNLCK) == -1) {
    int err = errno;
    RDA_REPORT("fcntl", ERH_SEV_WARNING, RDA_MSG_UNLOCK, file->obj->path, ErhStrError(err));
    errno = err;
    return 0;
  }
  file->locked = 0;
  return 1;
}

// ---- Directories -----------------------------------------------------------------

// Cuts SysPathName back to a directory's path, never past its end.
static void CutPathName(const SysDirEntry* dir) {
  if (dir->pathLen >= 0 && dir->pathLen < SYS_PATH_SIZE) SysPathName[dir->pathLen] = '\0';
}

SysDirEntry* PosixOpenDir(SysObj* dir) {
  if (dir == nullptr || dir->path == nullptr) ErhAssert("PosixOpenDir", rcsid, __LINE__);
  SysDirNext = 0;
  SysDirEntry* entry = &SysDirArray[0];
  entry->obj = dir;
  size_t length = strlen(dir->path);
  entry->pathLen = length > INT_MAX ? INT_MAX : static_cast<int32_t>(length);
  entry->entry = nullptr;
  // The directory's own descriptor, never through a link standing in its
  // place; the stream reads a descriptor of its own.
  entry->dir = nullptr;
  int fd = RdaAtDir(dir->path, 1);
  int own = fd >= 0 ? cmnSys.openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0) : -1;
  if (own >= 0) {
    entry->dir = cmnSys.fdopendir(own);
    if (entry->dir == nullptr) cmnSys.close(own);
  }
  SysDirNext++;
  if (entry->dir == nullptr) {
    DbgPlain(10, "Cannot open Dir : %s", dir->path);
    return nullptr;
  }
  return entry;
}

char* PosixReadDir(SysDirEntry* dir) {
  if (dir == nullptr) ErhAssert("PosixReadDir", rcsid, __LINE__);
  errno = 0;
  CutPathName(dir);
  if (dir->dir == nullptr) return nullptr;
  for (;;) {
    struct dirent* entry = cmnSys.readdir(dir->dir);
    if (entry == nullptr) return nullptr;
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    dir->entry = entry;
    return entry->d_name;
  }
}

int PosixCloseDir(SysDirEntry* dir) {
  if (dir == nullptr || SysDirNext == 0) ErhAssert("PosixCloseDir", rcsid, __LINE__);
  CutPathName(dir);
  DIR* stream = dir->dir;
  // closedir frees the stream even when it fails: it is dropped at once, so
  // that a second close never frees it again.
  dir->dir = nullptr;
  dir->entry = nullptr;
  if (stream != nullptr && cmnSys.closedir(stream) != 0) {
    int err = errno;
    RDA_REPORT("closedir", ERH_SEV_WARNING, RDA_MSG_CLOSE, dir->obj != nullptr ? dir->obj->path : "",
               ErhStrError(err));
    errno = err;
    return 0;
  }
  SysDirNext--;
  return 1;
}

// ---- Capacity of a device ------------------------------------------------------

// Back to where the file was; the device is unusable otherwise.
static void SeekBack(int fd, off_t offset) {
  if (cmnSys.lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1)) ErhAssert("PosixCapacity", rcsid, __LINE__);
}

int PosixCapacity(SysFileRec* file) {
  if (file == nullptr || file->obj == nullptr) ErhAssert("PosixCapacity", rcsid, __LINE__);
  DbgFcnIn(rcsid, __LINE__, "PosixCapacity", 20, "%s", file->obj->path);
  int nonPosix = 1;
  EnvReadInt("ZR4NONPOSIXLSEEK", &nonPosix);
  DbgPlain(20, nonPosix ? "%s: Switched to non-POSIX lseek() support mode!"
                        : "%s: Expecting POSIX compliant lseek() behaviour!",
           "PosixCapacity");
  off_t oldOffset = cmnSys.lseek(file->fd, 0, SEEK_CUR);
  if (oldOffset == static_cast<off_t>(-1)) {
    int err = errno;
    RDA_REPORT_SET("PosixCapacity", ERH_SEV_MAJOR, BDA_MSG_SET, BDA_MSG_SEEK, file->obj->path, "0", ErhStrError(err));
    oldOffset = 0;
  }
  // The search seeks in steps of 1 KiB whatever the block size it reads; an
  // offset beyond any file offset fails as the kernel fails it (EINVAL).
  const DaCapacityRules rules = {opt.blockSize, kCapacitySeekUnit, nonPosix, 0, 0};
  int64_t size = 0;
  if (!DaCapacitySearch(file->fd, &rules, &size)) {
    int err = errno;
    DbgPlain(kCapacityLevel, "err: errno=%d, size=0", err);
    SeekBack(file->fd, oldOffset);
    errno = err;
    DbgFcnOut(rcsid, __LINE__, "PosixCapacity", 20, "(int) %d", 0);
    return 0;
  }
  SeekBack(file->fd, oldOffset);
  file->size = size;
  DbgPlain(kCapacityLevel, "ret: maxOffset=%lli", (long long)size);
  DbgFcnOut(rcsid, __LINE__, "PosixCapacity", 20, "(int) %d", 1);
  return 1;
}
