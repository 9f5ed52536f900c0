// Creating objects through the restore switch, their hard links, and the
// attributes the POSIX layer applies (ownership, mode, times).
//
// No object is open to others while the restore fills it: regular files and
// device nodes are created with the owner's permission bits only and no
// set-id bits, and the attribute step sets the full mode afterwards (under
// -no_protect, where no mode follows, they get the entry's mode at once).  A
// directory whose attributes are postponed is made writable for its owner
// (the restoring process), not for everyone.  A btrfs subvolume is made by
// the btrfs program, run with an argument vector through the child-program
// runner: no shell sees the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cmn/core/cmnsys.h"
#include "cmn/run/runscript.h"
#include "cmn/trace/dbg.h"
#include "rda/posix.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"

static const char rcsid[] = "$Id: /src/da/rda/posixcreate.cpp#1 $";

// Permission bits of a mode (the type bits of a stream's mode dropped).
static const mode_t kPermissionBits = 07777;
// What an object open to nobody else may have while it is restored.
static const mode_t kOwnerBits = 0700;
// The creation mode of directories and files on NFS (the real mode follows
// with the attributes).
static const mode_t kNfsCreateMode = 0777;

static bool OnNfs(void) { return SysVolume.fsType == SYS_FSTYPE_NFS; }

// The mode a file or device node is created with: the owner's bits only,
// unless no mode is applied afterwards.
static mode_t ProtectedMode(mode_t mode) { return opt.noProtection ? mode : (mode & kOwnerBits); }

// Reports a creation failure (path, system error text) as minor.
static void CreationFailed(int number, const char* path, int err) {
  RDA_REPORT("Creation", ERH_SEV_MINOR, number, path, ErhStrError(err));
}

// `btrfs subvolume create <path>`, the program found in PATH.  1 when it
// exited 0; else 0 with (84, 83).
static int CreateSubvolume(const char* path) {
  const char* const argv[] = {"btrfs", "subvolume", "create", path, nullptr};
  int exitCode = 0;
  int rc = CmnRunScriptSimple(nullptr, 4, argv, nullptr, 0, CMN_RUN_SEARCH_PATH | CMN_RUN_NO_OUTPUT | CMN_RUN_NO_STDERR,
                              &exitCode);
  if (rc == CMN_RUN_OK && exitCode == 0) return 1;
  DbgPlain(-2, "[%s] btrfs subvolume create %s: result %d, exit code %d", "PosixCreateObject", path, rc, exitCode);
  char text[64];
  if (rc == CMN_RUN_OK)
    snprintf(text, sizeof text, "btrfs exited with %d", exitCode);
  else
    snprintf(text, sizeof text, "%s", ErhStrError(exitCode));
  RDA_REPORT("Creation", ERH_SEV_MINOR, RDA_MSG_MKDIR, path, text);
  return 0;
}

// mkdir with the entry's mode (0777 on NFS).  1, or 0 with errno set.
static int MakeDirectory(const SysActEntry* entry) {
  mode_t mode = OnNfs() ? kNfsCreateMode : (entry->obj.mode & kPermissionBits);
  return cmnSys.mkdir(entry->obj.path, mode) == 0 ? 1 : 0;
}

// Creates (or, for status 43, truncates) the entry's file and makes it the
// file open in SysFile.
static int CreateFile(SysActEntry* entry) {
  const char* path = entry->obj.path;
  int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  flags |= entry->status == SYS_ACT_KEEP ? O_TRUNC : O_EXCL;
  mode_t mode = ProtectedMode(OnNfs() ? kNfsCreateMode : (entry->obj.mode & kPermissionBits));
  int fd = cmnSys.open(path, flags, mode);
  if (fd < 0) {
    int err = errno;
    SysFile.state = SYS_FILE_FAILED;
    SysFile.fd = -1;
    CreationFailed(RDA_MSG_OPEN, path, err);
    return 0;
  }
  SysFile.state = SYS_FILE_OPEN;
  SysFile.fd = fd;
  SysFile.obj = &entry->obj;
  SysFile.pendingSeek = 0;
  SysFile.locked = 0;
  if (opt.lock) SysFile.locked = bdaSwitch.SysLockFile(&SysFile) ? 1 : 0;
  return 1;
}

// mknod of a FIFO or a device node of the entry.
static int MakeNode(const SysActEntry* entry, mode_t typeBits) {
  mode_t permissions = entry->obj.mode & kPermissionBits;
  // A FIFO keeps the entry's mode; a device node is open to its owner only
  // until the attribute step.
  if (typeBits != S_IFIFO) permissions = ProtectedMode(permissions);
  if (cmnSys.mknod(entry->obj.path, typeBits | permissions, static_cast<dev_t>(entry->obj.rdev)) == 0) return 1;
  CreationFailed(RDA_MSG_MKNOD, entry->obj.path, errno);
  return 0;
}

int PosixCreateObject(SysActEntry* entry) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("PosixCreateObject", rcsid, __LINE__);
  const char* path = entry->obj.path;
  switch (entry->obj.type) {
    case OBJ_DIR:
      if (entry->obj.objFlags & FLAG_BTRFS_SUBVOL) return CreateSubvolume(path);
      if (MakeDirectory(entry)) return 1;
      CreationFailed(RDA_MSG_MKDIR, path, errno);
      return 0;
    case OBJ_FILE:
      return CreateFile(entry);
    case OBJ_FIFO:
      return MakeNode(entry, S_IFIFO);
    case OBJ_BDEV:
    case OBJ_CDEV:
      if (OnNfs()) {
        DbgPlain(10, "Can not create - NFS type:%u", SysVolume.fsType);
        return 0;
      }
      return MakeNode(entry, entry->obj.type == OBJ_BDEV ? S_IFBLK : S_IFCHR);
    case OBJ_CDF:
      // Made as a directory, and reported all the same: the type has no
      // meaning here.
      MakeDirectory(entry);
      CreationFailed(RDA_MSG_BAD_TYPE, path, ENOTSUP);
      return 0;
    default:
      CreationFailed(RDA_MSG_BAD_TYPE, path, ENOTSUP);
      return 0;
  }
}

int PosixCreateHlink(SysActEntry* entry, const char* newPath) {
  if (entry == nullptr || entry->obj.path == nullptr || newPath == nullptr)
    ErhAssert("PosixCreateHlink", rcsid, __LINE__);
  if (cmnSys.link(entry->obj.path, newPath) != 0) {
    RDA_REPORT("Creation of hard links", ERH_SEV_MAJOR, RDA_MSG_HLINK, newPath, entry->obj.path, ErhStrError(errno));
    return 0;
  }
  DbgPlain(10, "Creation of Hlink OK \n");
  return 1;
}

// Reports an attribute failure (path, system error text) as minor.
static void AttributeFailed(int number, const char* path, int err) {
  RDA_REPORT("PosixApplyAttributes", ERH_SEV_MINOR, number, path, ErhStrError(err));
}

int PosixApplyAttributes(SysActEntry* entry, int postpone) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("PosixApplyAttributes", rcsid, __LINE__);
  const SysObj& obj = entry->obj;
  switch (obj.type) {
    case OBJ_SLINK:
      DbgPlain(10, "File is Symbolic Link ! \n ");
      return 1;
    case OBJ_FIFO:
    case OBJ_BDEV:
    case OBJ_CDEV:
    case OBJ_SOCKET:
      DbgPlain(10, "File is special !\n");
      return 1;
    default:
      break;
  }
  const bool nfs = OnNfs();
  if (!opt.noProtection) {
    const bool postponedDir = postpone && (obj.type == OBJ_DIR || obj.type == OBJ_CDF);
    mode_t mode = obj.mode & kPermissionBits;
    if (postponedDir) {
      // The process fills the directory as its owner; nobody else may write
      // there meanwhile.
      mode |= kOwnerBits;
    } else if (!nfs && cmnSys.chown(obj.path, obj.uid, obj.gid) != 0) {
      AttributeFailed(RDA_MSG_CHOWN, obj.path, errno);
    }
    if (cmnSys.chmod(obj.path, mode) != 0) {
      int err = errno;
      if (nfs)
        DbgPlain(10, "Can not create - NFS type:%u", SysVolume.fsType);
      else
        AttributeFailed(RDA_MSG_CHMOD, obj.path, err);
    }
    if (nfs && !postponedDir && cmnSys.chown(obj.path, obj.uid, obj.gid) != 0) DbgPlain(10, "Can not chown - NFS \n");
  }
  if (opt.touch) return 1;
  if (nfs && cmnSys.access(obj.path, W_OK) != 0) {
    DbgPlain(10, "Can not change DTX - NFS type:%u", SysVolume.fsType);
    return 1;
  }
  if (!PosixResetDtx(&entry->obj)) AttributeFailed(RDA_MSG_ATTR_TIMES, obj.path, errno);
  return 1;
}
