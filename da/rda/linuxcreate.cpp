// Creation of symbolic links and sockets, and the attributes of the Linux
// layer: ownership, mode, ACLs and times.
//
// A symbolic link belongs to the user who made it, so a root restore gives
// each link to its owner.  On a local volume root makes the link and hands
// it over through the descriptor that holds it (the same link as one the
// owner makes, without the id changes); where root may not give it away
// (its ids mapped), the link is removed again and made as on NFS: as its
// owner where the owner may write the link's directory (the real ids
// switched to the owner for the test of the directory, the effective ids
// for the creation, every switch undone before returning), else by root
// and then handed over.  The directory's mode is never changed for a link.
// Every link made, and every socket, is held right after its creation by a
// descriptor of its own, checked to be what was made (rda/attrat.h); the
// give-away and the attribute step go through it.
//
// A link that stands at its name already with the very text to be made, of
// the maker's (or of its recorded owner's), is taken as made: a restore
// stopped after it made the link and before it gave it its times leaves
// such a link, and a resume makes it again.
//
// Attributes never pass through a final symbolic link: a link put in the
// object's place between its creation and its attributes gets the changes
// itself (or they fail) and what it points at is left alone.  A link gets
// its recorded access and modification times through the descriptor held
// since its making, so that a restore run again finds it as old as in the
// backup.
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
#include "rda/attrat.h"
#include "rda/linux.h"
#include "rda/madelink.h"
#include "rda/rdaat.h"
#include "rda/rdaids.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"

static const char rcsid[] = "$Id: /src/da/rda/linuxcreate.cpp#1 $";

// Permission bits of a mode (the type bits of a stream's mode dropped).
static const mode_t kPermissionBits = 07777;
// -acl bit that lets a process that is neither root nor the owner apply the
// mode and ACLs of another user's object.
static const int32_t kAclForeignOwner = 0x80;
// Trace level of the link creation's failures.
static const int kLinkLevel = 55;

static bool OnNfs(void) { return SysVolume.fsType == SYS_FSTYPE_NFS; }

static bool IsDirType(int type) { return type == OBJ_DIR || type == OBJ_CDF || type == OBJ_DFSMNTPOINT; }

// ---- Symbolic links ----------------------------------------------------------------

// The directory that receives the link `path`, by name, for a link that
// lies above every target: the part before its last '/' (leading slashes
// are not looked at); "/" for "/" and for a link at the top level ("/name");
// "." for a name without '/'.
static std::string LinkDirectory(const char* path) {
  size_t lead = 0;
  while (path[lead] == '/') lead++;
  const char* last = strrchr(path + lead, '/');
  if (last == nullptr) return lead > 0 ? "/" : ".";
  return std::string(path, static_cast<size_t>(last - path));
}

// May the process's real user write the directory that receives the link
// `name`?  Its descriptor below a target, its name above.
static bool LinkDirWritable(const RdaAtName& name, const char* path) {
  if (name.dirfd == AT_FDCWD) return cmnSys.faccessat(AT_FDCWD, LinkDirectory(path).c_str(), W_OK, 0) == 0;
  return cmnSys.faccessat(name.dirfd, "", W_OK, AT_EMPTY_PATH) == 0;
}

// The directory that receives the link exists: 0, or -1 with errno.
static int LinkDirStat(const RdaAtName& name, const char* path, struct stat* st) {
  if (name.dirfd == AT_FDCWD) return cmnSys.stat(LinkDirectory(path).c_str(), st);
  return cmnSys.fstat(name.dirfd, st);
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
static bool SymlinkAsOwner(const char* target, const RdaAtName& name, const char* path, uid_t uid, gid_t gid) {
  if (cmnSys.setreuid(0, uid) != 0) DbgPlain(-2, "setreuid failed: errno = %d", errno);
  if (cmnSys.setregid(0, gid) != 0) DbgPlain(-2, "setregid failed: errno = %d", errno);
  bool made = cmnSys.symlinkat(target, name.dirfd, name.leaf) == 0;
  int err = errno;
  if (!made) LinkFailed(path, target, err);
  // Root again as the effective user, the owner's real ids as before.
  if (cmnSys.setreuid(uid, 0) != 0) DbgPlain(-2, "setreuid failed: errno = %d", errno);
  if (cmnSys.setregid(gid, 0) != 0) DbgPlain(-2, "setregid failed: errno = %d", errno);
  return made;
}

// The link GiveLinkAway gave to its owner last, through its descriptor:
// its attribute step does not give it away again by its name.
static struct {
  std::string path;
  uid_t uid;
  gid_t gid;
} givenLink;

// The link just made at `name`, by `maker`, is held through a descriptor of
// its own (rda/attrat.h), opened without following and checked to be a link
// with one link of the maker's, so a name that a user who may write the
// directory gave to another object meanwhile (another link, or a hard link
// of one) gets nothing of the link's.  The identity it saw is the one
// recorded as made.  1, or 0 when something else stands at its name.
static int HoldLink(const RdaAtName& name, const char* path, uid_t maker, struct stat* st) {
  if (RdaAttrHoldMade(path, name.dirfd, name.leaf, S_IFLNK, OnNfs() ? RDA_ANY_OWNER : maker, st)) {
    RdaMadeLinkMade(path, st->st_dev, st->st_ino);
    return 1;
  }
  DbgPlain(kLinkLevel, "[%s] %s was replaced right after it was made", "LinuxCreateObject", path);
  std::string text = std::string("Not restored: ") + path +
                     " was replaced by another object right after it was made; nothing is set on it\n";
  ErhReport("Creation", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  errno = EEXIST;
  return 0;
}

// The link root has just made at `name` goes to its owner, through its held
// descriptor.  1 when the link stands and is handled, 0 when something else
// stands at its name, -1 when root may not give it away (its ids mapped by
// the server) and `mayRemove`: the link is gone again and the owner is to
// make it.
static int GiveLinkAway(const RdaAtName& name, const char* path, uid_t uid, gid_t gid, bool mayRemove) {
  struct stat st;
  if (!HoldLink(name, path, RdaEffectiveUid(), &st)) return 0;
  int fd = RdaAttrHeldFd(path);
  // Made with its owner and group already (root's link in a folder that
  // gives root's group): nothing to give.
  if ((st.st_uid == uid && st.st_gid == gid) || cmnSys.fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0) {
    givenLink = {path, uid, gid};
    return 1;
  }
  int err = errno;
  struct stat there;
  // Removed only while its name still holds the link made here.
  if (mayRemove && (err == EPERM || err == EACCES) &&
      cmnSys.fstatat(name.dirfd, name.leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
      there.st_ino == st.st_ino && cmnSys.unlinkat(name.dirfd, name.leaf, 0) == 0) {
    RdaAttrRelease();
    RdaMadeLinkMade(nullptr, 0, 0);
    return -1;
  }
  DbgPlain(kLinkLevel, "[%s] lchown %s to %u:%u failed: %s", "LinuxCreateObject", path, static_cast<unsigned>(uid),
           static_cast<unsigned>(gid), ErhStrError(err));
  return 1;
}

// The link at `name` that stands there already (symlinkat said EEXIST): 1
// when it is a link with one link, of `maker` or of the recorded owner
// `owner` (anyone's on NFS, which maps ids), whose text is `target`
// exactly; it is then held and known as made, as a link just made is
// (HoldLink), and one of its recorded owner and group is not given away
// again.  0 with errno EEXIST otherwise (it stays as it is).
static int TakeStandingLink(const RdaAtName& name, const char* path, const char* target, uid_t maker, uid_t owner,
                            gid_t group) {
  int fd = cmnSys.openat(name.dirfd, name.leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  struct stat st;
  bool same = false;
  if (fd >= 0 && cmnSys.fstat(fd, &st) == 0 && S_ISLNK(st.st_mode) && st.st_nlink == 1 &&
      (OnNfs() || st.st_uid == maker || st.st_uid == owner)) {
    size_t n = strlen(target);
    std::string text(n + 1, '\0');
    same = cmnSys.readlinkat(fd, "", text.data(), n + 1) == static_cast<ssize_t>(n) && text.compare(0, n, target) == 0;
  }
  if (fd >= 0) cmnSys.close(fd);
  struct stat held;
  if (!same || !RdaAttrHoldMade(path, name.dirfd, name.leaf, S_IFLNK, st.st_uid, &held) || held.st_dev != st.st_dev ||
      held.st_ino != st.st_ino) {
    if (same) RdaAttrRelease();
    errno = EEXIST;
    return 0;
  }
  DbgPlain(kLinkLevel, "[%s] %s stands already as the link to %s: taken as made", "LinuxCreateObject", path, target);
  RdaMadeLinkMade(path, held.st_dev, held.st_ino);
  if (held.st_uid == owner && held.st_gid == group) givenLink = {path, owner, group};
  return 1;
}

static int CreateSymlink(SysActEntry* entry) {
  const char* path = entry->obj.path;
  const char* target = entry->linkTarget;
  // Only what this creation learns of its own link counts.
  givenLink.path.clear();
  RdaMadeLinkMade(nullptr, 0, 0);
  if (target == nullptr) {
    DbgPlain(-2, "[%s] no link target for %s", "LinuxCreateObject", path);
    errno = EINVAL;
    return 0;
  }
  // The directory is walked to as root, before any id changes.
  RdaAtName name;
  if (!RdaAtResolve(path, &name)) {
    int err = errno;
    LinkFailed(path, target, err);
    errno = err;
    return 0;
  }
  const uid_t uid = entry->obj.uid;
  const gid_t gid = entry->obj.gid;
  // A failed symlinkat: the link that stands there may be the one to make.
  auto failed = [&](int err, uid_t maker) {
    if (err == EEXIST && TakeStandingLink(name, path, target, maker, uid, gid)) return 1;
    LinkFailed(path, target, err);
    errno = err;
    return 0;
  };
  struct stat st;
  if (RdaEffectiveUid() != 0) {
    if (cmnSys.symlinkat(target, name.dirfd, name.leaf) == 0) return HoldLink(name, path, RdaEffectiveUid(), &st);
    return failed(errno, RdaEffectiveUid());
  }
  if (!OnNfs()) {
    if (cmnSys.symlinkat(target, name.dirfd, name.leaf) == 0) {
      // On a local volume the same link as one the owner makes, without the
      // id changes.
      int given = GiveLinkAway(name, path, uid, gid, true);
      if (given >= 0) return given;
    } else if (errno == EEXIST) {
      return failed(EEXIST, 0);
    }
  }
  const SavedIds saved{getuid(), getgid(), getegid()};
  if (cmnSys.setreuid(uid, 0) != 0) {
    int err = errno;
    DbgPlain(-2, "setreuid failed: errno = %d", err);
    errno = err;
    return 0;
  }
  if (cmnSys.setregid(gid, 0) != 0) {
    int err = errno;
    DbgPlain(-2, "setregid failed: errno = %d", err);
    GiveBackIds(saved);
    errno = err;
    return 0;
  }
  // The owner as the real user: may the owner write the directory?
  bool made = false;
  if (LinkDirWritable(name, path)) {
    made = SymlinkAsOwner(target, name, path, uid, gid);
  } else {
    struct stat st;
    if (LinkDirStat(name, path, &st) != 0) {
      int err = errno;
      RDA_REPORT("Creation", ERH_SEV_WARNING, RDA_MSG_LINK_DIR, path, target, ErhStrError(err));
      GiveBackIds(saved);
      errno = err;
      return 0;
    }
    DbgPlain(kLinkLevel, "[%s] the owner %u cannot write the directory of %s: the link is made as root",
             "LinuxCreateObject", static_cast<unsigned>(uid), path);
  }
  GiveBackIds(saved);
  if (made) return HoldLink(name, path, uid, &st);
  if (cmnSys.symlinkat(target, name.dirfd, name.leaf) != 0) {
    int err = errno;
    if (err == EEXIST && TakeStandingLink(name, path, target, 0, uid, gid)) return 1;
    DbgPlain(kLinkLevel, "Failed to create symlink (as root) %s -> %s (%s).", path, target, ErhStrError(err));
    errno = err;
    return 0;
  }
  return GiveLinkAway(name, path, uid, gid, false);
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
  if (RdaMakeNode(entry, S_IFSOCK, entry->obj.mode & kPermissionBits, "Creation")) return 1;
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

bool linuxNoFchmodat2 = false;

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
  const uid_t euid = RdaEffectiveUid();
  const bool mayOwn = euid == 0 || euid == obj.uid;
  if (!opt.noProtection && !mayOwn && !(opt.acl & kAclForeignOwner)) {
    RDA_REPORT("Creation", ERH_SEV_MINOR, RDA_MSG_NOT_OWNER, obj.path);
    // A directory of another owner is finished all the same, without its
    // owner, mode and ACL: it keeps the form it was filled in, and gets its
    // other extended attributes; it is no folder being filled any more.
    RdaAttrPlace place;
    if (!postpone && RdaAttrPlaceOf(&obj, &place)) {
      LinuxApplyXattrs(entry, &place, LINUX_XATTRS_OTHER);
      if (IsDirType(obj.type)) RdaAttrDropFillMark(&place, entry);
    }
    return 0;
  }
  // A link given to this owner through its own descriptor when it was made
  // keeps that owner: no second change by its name.
  const bool given =
      obj.type == OBJ_SLINK && givenLink.path == obj.path && givenLink.uid == obj.uid && givenLink.gid == obj.gid;
  givenLink.path.clear();
  // Through the object's descriptor (the file being written, a directory's),
  // else its name below its parent, never following a final link.
  RdaAttrPlace place;
  if (!RdaAttrPlaceReported(&obj, &place, "ApplyAttributes", ERH_SEV_MINOR, RDA_MSG_CHOWN)) return 1;
  const bool postponedDir = postpone && (obj.type == OBJ_DIR || obj.type == OBJ_CDF);
  // A directory given its own attributes is no longer being filled: its
  // mark goes, root's once its owner and mode are set (a kill in between
  // leaves it known as unfinished), another user's before (her own
  // attribute takes her write permission, which its mode may take away).
  const bool finishing = !postponedDir && IsDirType(obj.type);
  if (finishing && euid != 0) RdaAttrDropFillMark(&place, entry);
  if (!opt.noProtection) {
    mode_t mode = obj.mode & kPermissionBits;
    bool setMode = true;
    if (postponedDir) {
      mode = RdaPostponedDirMode(&place, mode);
    } else if (given) {
      setMode = false;
    } else {
      // A directory's owner and mode are set only where its status, as the
      // check that it still stands at its name found it, differs.  A file
      // written through a user's link stays hers.
      if (mayOwn && RdaFileThroughUsersLink(&obj) == RDA_ANY_OWNER && !RdaAttrHasOwner(&place, obj.uid, obj.gid) &&
          RdaAttrChown(&place, obj.uid, obj.gid) != 0)
        RDA_REPORT("ApplyAttributes", ERH_SEV_MINOR, RDA_MSG_CHOWN, obj.path, ErhStrError(errno));
      // A link has no mode of its own.
      if (obj.type == OBJ_SLINK) setMode = false;
      // The recorded mode's group bits are its ACL's mask: until the ACL is
      // set, and where it is not, the owning group gets its own rights
      // within the mask, never what another entry of the ACL had.  An ACL
      // set afterwards gives the mask back.
      const int rights = LinuxAclGroupRights(entry);
      if (rights >= 0) mode = (mode & ~static_cast<mode_t>(070)) | static_cast<mode_t>(rights) << 3;
    }
    // Its extended attributes after its owner (which takes a file
    // capability away) and before its mode (which may take away the write
    // permission a user's own attributes need).
    if (!postponedDir) LinuxApplyXattrs(entry, &place, LINUX_XATTRS_OTHER);
    if (setMode) {
      if (!RdaAttrHasMode(&place, mode) && RdaAttrChmod(&place, mode) != 0) {
        int err = errno;
        if (nfs)
          DbgPlain(10, "Can not create NFS - obyType: %d\n", obj.type);
        else
          RDA_REPORT("ApplyAttributes", ERH_SEV_MINOR, RDA_MSG_CHMOD, obj.path, ErhStrError(err));
      }
      // A directory being filled gets its ACLs with its own mode, when it
      // is finished: an access ACL sets group and other bits, which would
      // open it to others while another owner's files come.
      if ((obj.objFlags & FLAG_SYS_ATTR) && aclOnVolume && !postponedDir) LinuxApplyAcl(entry);
    }
  } else if (!postponedDir) {
    LinuxApplyXattrs(entry, &place, LINUX_XATTRS_OTHER);
  }
  // An ACL that came only as the attribute records of its names, with the
  // mode (it holds the mode's bits).
  if (!postponedDir) LinuxApplyXattrs(entry, &place, LINUX_XATTRS_ACL);
  if (finishing && euid == 0) RdaAttrDropFillMark(&place, entry);
  if (opt.touch) return 1;
  if (obj.type == OBJ_SLINK) {
    // Its own times, never through it.
    if (!RdaAttrResetTimes(&place, &obj)) DbgPlain(10, "Can not change DTX - objType: %d\n", obj.type);
    return 1;
  }
  if (nfs && !RdaAttrWritable(&place)) {
    DbgPlain(10, "Can not change DTX NFS - obyType: %d\n", obj.type);
    return 1;
  }
  if (!RdaAttrResetTimes(&place, &obj)) DbgPlain(10, "Can not change DTX NFS - obyType: %d\n", obj.type);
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
  // in its place: through its descriptor's name (rda/attrat.h).
  RdaAttrPlace place;
  int rc = -1;
  int err = 0;
  int opened = -1;
  char name[64];
  const char* procName = RdaAttrPlaceOf(&entry->obj, &place) ? RdaAttrProcName(&place, name, sizeof name, &opened) : "";
  if (procName[0] == '\0') {
    err = errno;
  } else {
    rc = LinuxAclSetFile(procName, type, acl);
    err = errno;
  }
  if (opened >= 0) cmnSys.close(opened);
  LinuxAclFree(acl);
  // What is made in the directory from now on inherits its default ACL.
  if (rc == 0 && type == LINUX_ACL_DEFAULT && place.fd >= 0) RdaAtInheritsNow(place.fd, 1);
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
