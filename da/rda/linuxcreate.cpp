// Creation of symbolic links and sockets, and the attributes of the Linux
// layer: ownership, mode, ACLs and times.
//
// A symbolic link belongs to the user who made it, so a root restore makes
// a link as its owner where the owner may write the link's directory (the
// real ids switched to the owner for the test of the directory, the
// effective ids for the creation, every switch undone before returning);
// where the owner may not, root makes the link and hands it over with
// lchown.  The directory's mode is never changed for a link.
//
// Attributes never pass through a final symbolic link: a link put in the
// object's place between its creation and its attributes gets the changes
// itself (or they fail) and what it points at is left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/trace/dbg.h"
#include "dacmn/aclload.h"
#include "rda/linux.h"
#include "rda/rdaids.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"

static const char rcsid[] = "$Id: /src/da/rda/linuxcreate.cpp#1 $";

// Permission bits of a mode (the type bits of a stream's mode dropped).
static const mode_t kPermissionBits = 07777;
// What a postponed directory gets on top of its mode: its owner (the
// restoring process) may fill it.
static const mode_t kOwnerBits = 0700;
// -acl bit that lets a process that is neither root nor the owner apply the
// mode and ACLs of another user's object.
static const int32_t kAclForeignOwner = 0x80;
// Trace level of the link creation's failures.
static const int kLinkLevel = 55;

static bool OnNfs(void) { return SysVolume.fsType == SYS_FSTYPE_NFS; }

// ---- Symbolic links ----------------------------------------------------------------

// The directory that receives the link `path`: the part before its last '/'
// (leading slashes are not looked at); "/" for "/" and for a link at the
// top level ("/name"); "." for a name without '/'.
static std::string LinkDirectory(const char* path) {
  size_t lead = 0;
  while (path[lead] == '/') lead++;
  const char* last = strrchr(path + lead, '/');
  if (last == nullptr) return lead > 0 ? "/" : ".";
  return std::string(path, static_cast<size_t>(last - path));
}

static void LinkFailed(const char* path, const char* target, int err) {
  DbgPlain(kLinkLevel, "Failed to create symlink %s -> %s (%s).", path, target, ErhStrError(err));
  DbgPlain(kLinkLevel, "Will retry later as root (if possible).");
}

// The real ids and the effective group id that a link creation gives back.
struct SavedIds {
  uid_t ruid;
  gid_t rgid;
  gid_t egid;
};

// Back to the saved ids (root effective); failures are only traced.
static void GiveBackIds(const SavedIds& saved) {
  if (cmnSys.setreuid(saved.ruid, 0) != 0) DbgPlain(-2, "setreuid failed: errno = %d", errno);
  if (cmnSys.setregid(saved.rgid, saved.egid) != 0) DbgPlain(-2, "setregid failed: errno = %d", errno);
  // A switch that failed half-way may have left another effective user.
  RdaEffectiveUidChanged();
}

// Makes the link with the owner as the effective user, from real ids that
// are already the owner's; the real ids stay the owner's afterwards.
// Returns true when the link was made.
static bool SymlinkAsOwner(const char* target, const char* path, uid_t uid, gid_t gid) {
  if (cmnSys.setreuid(0, uid) != 0) DbgPlain(-2, "setreuid failed: errno = %d", errno);
  if (cmnSys.setregid(0, gid) != 0) DbgPlain(-2, "setregid failed: errno = %d", errno);
  bool made = cmnSys.symlink(target, path) == 0;
  int err = errno;
  if (!made) LinkFailed(path, target, err);
  // Root again as the effective user, the owner's real ids as before.
  if (cmnSys.setreuid(uid, 0) != 0) DbgPlain(-2, "setreuid failed: errno = %d", errno);
  if (cmnSys.setregid(gid, 0) != 0) DbgPlain(-2, "setregid failed: errno = %d", errno);
  return made;
}

static int CreateSymlink(SysActEntry* entry) {
  const char* path = entry->obj.path;
  const char* target = entry->linkTarget;
  if (target == nullptr) {
    DbgPlain(-2, "[%s] no link target for %s", "LinuxCreateObject", path);
    return 0;
  }
  if (RdaEffectiveUid() != 0) {
    if (cmnSys.symlink(target, path) == 0) return 1;
    LinkFailed(path, target, errno);
    return 0;
  }
  const uid_t uid = entry->obj.uid;
  const gid_t gid = entry->obj.gid;
  const std::string dir = LinkDirectory(path);
  const SavedIds saved{getuid(), getgid(), getegid()};
  if (cmnSys.setreuid(uid, 0) != 0) {
    DbgPlain(-2, "setreuid failed: errno = %d", errno);
    return 0;
  }
  if (cmnSys.setregid(gid, 0) != 0) {
    DbgPlain(-2, "setregid failed: errno = %d", errno);
    GiveBackIds(saved);
    return 0;
  }
  // The owner as the real user: may the owner write the directory?
  bool made = false;
  if (cmnSys.access(dir.c_str(), W_OK) == 0) {
    made = SymlinkAsOwner(target, path, uid, gid);
  } else {
    struct stat st;
    if (cmnSys.stat(dir.c_str(), &st) != 0) {
      int err = errno;
      RDA_REPORT("Creation", ERH_SEV_WARNING, RDA_MSG_LINK_DIR, path, target, ErhStrError(err));
      GiveBackIds(saved);
      return 0;
    }
    DbgPlain(kLinkLevel, "[%s] the owner %u cannot write %s: the link is made as root", "LinuxCreateObject",
             static_cast<unsigned>(uid), dir.c_str());
  }
  GiveBackIds(saved);
  if (made) return 1;
  if (cmnSys.symlink(target, path) != 0) {
    DbgPlain(kLinkLevel, "Failed to create symlink (as root) %s -> %s (%s).", path, target, ErhStrError(errno));
    return 0;
  }
  if (cmnSys.lchown(path, uid, gid) != 0)
    DbgPlain(kLinkLevel, "[%s] lchown %s to %u:%u failed: %s", "LinuxCreateObject", path, static_cast<unsigned>(uid),
             static_cast<unsigned>(gid), ErhStrError(errno));
  return 1;
}

// ---- Sockets -------------------------------------------------------------------------

static int CreateSocket(SysActEntry* entry) {
  const char* path = entry->obj.path;
  if (OnNfs()) {
    RDA_REPORT("Creation", ERH_SEV_MINOR, RDA_MSG_MKNOD, path, ErhStrError(ENOTSUP));
    DbgPlain(49, "Mknod error !!! %s\n", path);
    DbgPlain(3, "Can not create NFS - objType: %d\n", entry->obj.type);
    return 0;
  }
  mode_t mode = S_IFSOCK | (entry->obj.mode & kPermissionBits);
  if (cmnSys.mknod(path, mode, static_cast<dev_t>(entry->obj.rdev)) == 0) return 1;
  RDA_REPORT("Creation", ERH_SEV_MINOR, RDA_MSG_MKNOD, path, ErhStrError(errno));
  DbgPlain(49, "Mknod error !!! %s\n", path);
  return 0;
}

int LinuxCreateObject(SysActEntry* entry) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("LinuxCreateObject", rcsid, __LINE__);
  DbgPlain(10, "[%s] CREATION Type: %d Name: %s \n", "LinuxCreateObject", entry->obj.type, entry->obj.path);
  switch (entry->obj.type) {
    case OBJ_SLINK:
      return CreateSymlink(entry);
    case OBJ_SOCKET:
      return CreateSocket(entry);
    default:
      return PosixCreateObject(entry);
  }
}

// ---- Attributes ----------------------------------------------------------------------

// fchmodat without following a final link: the kernel's fchmodat2 (one
// call), else the C library's fchmodat (which looks at the object through a
// descriptor of its own and changes it by its /proc name: four calls).  When
// fchmodat2 fails, fchmodat's answer counts, so results and errors stay the
// C library's; a kernel without fchmodat2 is asked once.
bool linuxNoFchmodat2 = false;

static int ChangeModeNoFollow(const char* path, mode_t mode) {
  if (!linuxNoFchmodat2) {
    if (cmnSys.fchmodat2(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno == ENOSYS) linuxNoFchmodat2 = true;
  }
  return cmnSys.fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}

int LinuxApplyAttributes(SysActEntry* entry, int postpone) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("LinuxApplyAttributes", rcsid, __LINE__);
  SysObj& obj = entry->obj;
  // The existence check only feeds its trace line: it runs when that line
  // is written.
  if (DbgIsLevelOn(77)) {
    int existing = OBJ_UNKNOWN;
    LinuxCheckExist(obj.path, &existing);
  }
  DbgPlain(77, "opt.noProtection=%d", opt.noProtection);
  const bool nfs = OnNfs();
  if (!opt.noProtection) {
    const uid_t euid = RdaEffectiveUid();
    const bool mayOwn = euid == 0 || euid == obj.uid;
    if (!mayOwn && !(opt.acl & kAclForeignOwner)) {
      RDA_REPORT("Creation", ERH_SEV_MINOR, RDA_MSG_NOT_OWNER, obj.path);
      return 0;
    }
    mode_t mode = obj.mode & kPermissionBits;
    bool setMode = true;
    if (postpone && (obj.type == OBJ_DIR || obj.type == OBJ_CDF)) {
      mode |= kOwnerBits;
    } else {
      if (mayOwn && cmnSys.lchown(obj.path, obj.uid, obj.gid) != 0)
        RDA_REPORT("ApplyAttributes", ERH_SEV_MINOR, RDA_MSG_CHOWN, obj.path, ErhStrError(errno));
      // A link has no mode of its own.
      if (obj.type == OBJ_SLINK) setMode = false;
    }
    if (setMode) {
      if (ChangeModeNoFollow(obj.path, mode) != 0) {
        int err = errno;
        if (nfs)
          DbgPlain(10, "Can not create NFS - obyType: %d\n", obj.type);
        else
          RDA_REPORT("ApplyAttributes", ERH_SEV_MINOR, RDA_MSG_CHMOD, obj.path, ErhStrError(err));
      }
      if ((obj.objFlags & FLAG_SYS_ATTR) && aclOnVolume) LinuxApplyAcl(entry);
    }
  }
  if (opt.touch || obj.type == OBJ_SLINK) return 1;
  if (nfs && cmnSys.access(obj.path, W_OK) != 0) {
    DbgPlain(10, "Can not change DTX NFS - obyType: %d\n", obj.type);
    return 1;
  }
  if (!PosixResetDtx(&obj)) DbgPlain(10, "Can not change DTX NFS - obyType: %d\n", obj.type);
  return 1;
}

// ---- ACLs ----------------------------------------------------------------------------

// The first warning of an ACL problem, and the rest only with ZR4ACL_MSG.
static bool ShowAclWarning(void) { return !aclMsgShown; }
static void AclWarningShown(void) { aclMsgShown = aclMsg == 0 ? 1 : 0; }

// A failed ACL: the warning (once, unless ZR4ACL_MSG), FLAG_SYS_ATTR dropped
// so that nothing more is applied, the trace.  Returns 0.
static int AclFailed(SysActEntry* entry, const char* trace, int err) {
  if (ShowAclWarning()) {
    RDA_REPORT("LinuxSetAcl", ERH_SEV_WARNING, RDA_MSG_ACL_SET);
    AclWarningShown();
  }
  entry->obj.objFlags &= ~FLAG_SYS_ATTR;
  DbgPlain(-2, trace, entry->obj.path, err);
  return 0;
}

// Whether `buffer` holds an ACL of the library's external form that lies
// within its bytes: the form starts with its own size (a native size_t),
// which the library trusts.
static bool AclFitsItsBuffer(const AclBuffer* buffer) {
  uint64_t size = 0;
  if (buffer->data == nullptr || buffer->length < sizeof size) return false;
  memcpy(&size, buffer->data, sizeof size);
  return size >= sizeof size && size <= buffer->length;
}

int LinuxSetAcl(SysActEntry* entry, uint32_t type) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("LinuxSetAcl", rcsid, __LINE__);
  AclBuffer* buffer;
  if (type == LINUX_ACL_ACCESS)
    buffer = entry->aclAccess;
  else if (type == LINUX_ACL_DEFAULT)
    buffer = entry->aclDefault;
  else
    return 0;
  if (buffer == nullptr || LinuxAclCopyInt == nullptr) return 0;
  static const char copyTrace[] =
      " Dump Acl : LinuxAclCopyInt() : failed Oject Name = %s                               Errno Value = %d \n";
  static const char setTrace[] =
      " Dump Acl : LinuxAclSetFile() : failed Oject Name = %s                                Errno Value = %d \n";
  if (!AclFitsItsBuffer(buffer)) return AclFailed(entry, copyTrace, EINVAL);
  acl_t acl = LinuxAclCopyInt(buffer->data);
  if (acl == nullptr) return AclFailed(entry, copyTrace, errno);
  // The ACL goes to the object that was restored, never through a link put
  // in its place: the name is resolved once without following, and the ACL
  // set through that descriptor's name.
  int fd = cmnSys.open(entry->obj.path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  int rc = -1;
  int err = 0;
  struct stat st;
  if (fd < 0) {
    err = errno;
  } else if (cmnSys.fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISLNK(st.st_mode)) {
    err = ELOOP;
  } else {
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    rc = LinuxAclSetFile(name, type, acl);
    err = errno;
  }
  if (fd >= 0) cmnSys.close(fd);
  LinuxAclFree(acl);
  if (rc == 0) return 1;
  return AclFailed(entry, setTrace, err);
}

void LinuxApplyAcl(SysActEntry* entry) {
  if (entry->aclAccess != nullptr) LinuxSetAcl(entry, LINUX_ACL_ACCESS);
  if (entry->obj.type == OBJ_DIR && entry->aclDefault != nullptr && (entry->obj.objFlags & FLAG_SYS_ATTR))
    LinuxSetAcl(entry, LINUX_ACL_DEFAULT);
}

void LinuxFreeAcls(SysActEntry* entry) {
  for (AclBuffer** holder : {&entry->aclAccess, &entry->aclDefault}) {
    AclBuffer* buffer = *holder;
    if (buffer == nullptr) continue;
    if (buffer->data != nullptr) safe_free(buffer->data, rcsid, __LINE__);
    safe_free(buffer, rcsid, __LINE__);
    *holder = nullptr;
  }
}
