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
#include "rda/attrat.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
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

// mkdir with the entry's mode (0777 on NFS) in its parent's descriptor.  1,
// or 0 with errno set.
static int MakeDirectory(const SysActEntry* entry) {
  mode_t mode = OnNfs() ? kNfsCreateMode : (entry->obj.mode & kPermissionBits);
  RdaAtName name;
  if (!RdaAtResolve(entry->obj.path, &name)) return 0;
  if (cmnSys.mkdirat(name.dirfd, name.leaf, mode) != 0) return 0;
  RdaAtMadeDir(entry->obj.path);
  return 1;
}

// The file of status 43 written over in place: what stands there, or what a
// symbolic link kept in its place leads to (rda/rdaat.h), never anything but
// a regular file.  A descriptor, or -1 with errno.
static int OpenInPlace(const char* path, mode_t mode) {
  int fd = RdaAtFollow(path, O_WRONLY | O_CREAT, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (cmnSys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || cmnSys.ftruncate(fd, 0) != 0) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    cmnSys.close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Creates (or, for status 43, truncates) the entry's file and makes it the
// file open in SysFile.
static int CreateFile(SysActEntry* entry) {
  PosixFlushData();  // the file open before, if its end did not write it
  const char* path = entry->obj.path;
  mode_t mode = ProtectedMode(OnNfs() ? kNfsCreateMode : (entry->obj.mode & kPermissionBits));
  int fd = entry->status == SYS_ACT_KEEP ? OpenInPlace(path, mode)
                                         : RdaAtOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, mode);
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
  RdaAtName name;
  if (RdaAtResolve(entry->obj.path, &name) &&
      cmnSys.mknodat(name.dirfd, name.leaf, typeBits | permissions, static_cast<dev_t>(entry->obj.rdev)) == 0)
    return 1;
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

int RdaMakeHardLink(SysActEntry* entry, const char* newPath, int severity) {
  if (entry == nullptr || entry->obj.path == nullptr || newPath == nullptr)
    ErhAssert("RdaMakeHardLink", rcsid, __LINE__);
  // Both names below their parents' descriptors; the first one is kept
  // open while the second is walked.
  RdaAtName from, to;
  int fromDir = -1;
  int rc = -1;
  if (RdaAtResolve(entry->obj.path, &from)) {
    fromDir = from.dirfd == AT_FDCWD ? AT_FDCWD : cmnSys.openat(from.dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if ((fromDir >= 0 || fromDir == AT_FDCWD) && RdaAtResolve(newPath, &to))
      rc = cmnSys.linkat(fromDir, from.leaf, to.dirfd, to.leaf, 0);
  }
  int err = errno;
  if (fromDir >= 0) cmnSys.close(fromDir);
  if (rc != 0) {
    RDA_REPORT("Creation of hard links", severity, RDA_MSG_HLINK, newPath, entry->obj.path, ErhStrError(err));
    return 0;
  }
  DbgPlain(10, "Creation of Hlink OK \n");
  return 1;
}

int PosixCreateHlink(SysActEntry* entry, const char* newPath) {
  return RdaMakeHardLink(entry, newPath, ERH_SEV_MAJOR);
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
  RdaAttrPlace place;
  if (!RdaAttrPlaceReported(&obj, &place, "PosixApplyAttributes", ERH_SEV_MINOR, RDA_MSG_CHMOD)) return 1;
  const bool nfs = OnNfs();
  const bool postponedDir = postpone && (obj.type == OBJ_DIR || obj.type == OBJ_CDF);
  if (!opt.noProtection) {
    mode_t mode = obj.mode & kPermissionBits;
    if (postponedDir) {
      // The process fills the directory as its owner; nobody else may write
      // there meanwhile.
      mode |= kOwnerBits;
    } else if (!nfs && !RdaAttrHasOwner(&place, obj.uid, obj.gid) && RdaAttrChown(&place, obj.uid, obj.gid) != 0) {
      AttributeFailed(RDA_MSG_CHOWN, obj.path, errno);
    }
    // A directory's mode is set only where its status differs.
    if (!RdaAttrHasMode(&place, mode) && RdaAttrChmod(&place, mode) != 0) {
      int err = errno;
      if (nfs)
        DbgPlain(10, "Can not create - NFS type:%u", SysVolume.fsType);
      else
        AttributeFailed(RDA_MSG_CHMOD, obj.path, err);
    }
    if (nfs && !postponedDir && RdaAttrChown(&place, obj.uid, obj.gid) != 0) DbgPlain(10, "Can not chown - NFS \n");
  }
  if (opt.touch) return 1;
  if (nfs && !RdaAttrWritable(&place)) {
    DbgPlain(10, "Can not change DTX - NFS type:%u", SysVolume.fsType);
    return 1;
  }
  if (!RdaAttrResetTimes(&place, &entry->obj)) AttributeFailed(RDA_MSG_ATTR_TIMES, obj.path, errno);
  return 1;
}
