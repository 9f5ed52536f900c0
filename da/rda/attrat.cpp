// Attribute calls through descriptors.  A descriptor opened with O_PATH (a
// directory the process may not read) takes no fchown, fchmod or futimens:
// those go through its empty name (AT_EMPTY_PATH) or its /proc name, which
// both stand for the descriptor's own object.
#include "rda/attrat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "rda/fillmark.h"
#include "rda/linux.h"
#include "rda/madelink.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdaids.h"
#include "rda/rdamsg.h"

static const char rcsid[] = "$Id: /src/da/rda/attrat.cpp#1 $";

static bool IsDir(int type) { return type == OBJ_DIR || type == OBJ_CDF || type == OBJ_DFSMNTPOINT; }

static void HeldByName(RdaAttrPlace* place);

int RdaAttrPlaceOf(const SysObj* obj, RdaAttrPlace* place) {
  *place = {-1, AT_FDCWD, obj->path, 0, {}, 0};
  if (SysFile.obj == obj && SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0) {
    // The data comes before any attribute: a write after them would clear
    // set-id bits and file capabilities again.
    PosixFlushData();
    place->fd = SysFile.fd;
    // Made with the ids and the mode it is to have, where that is known:
    // the attribute step leaves them out.
    if (PosixFileMadeAs(obj, &place->st)) place->known = 1;
    return 1;
  }
  int held = RdaAttrHeldFd(obj->path);
  if (held >= 0) {
    place->fd = held;
    place->isLink = obj->type == OBJ_SLINK ? 1 : 0;
    if (place->isLink) HeldByName(place);
    return 1;
  }
  if (IsDir(obj->type) && RdaAtEnabled()) {
    int fd = RdaAtDir(obj->path, 1, &place->st);
    if (fd >= 0) {
      place->fd = fd;
      place->known = 1;
      return 1;
    }
    // Something else stands at its name (a link, a file): it is not the
    // directory, and gets nothing by its name.
    if (errno == ELOOP || errno == ENOTDIR) errno = EXDEV;
    return 0;
  }
  RdaAtName name;
  if (!RdaAtResolve(obj->path, &name)) return 0;
  place->dirfd = name.dirfd;
  place->leaf = name.leaf;
  return 1;
}

int RdaAttrPlaceReported(const SysObj* obj, RdaAttrPlace* place, const char* function, int severity, int number) {
  if (RdaAttrPlaceOf(obj, place)) return 1;
  int err = errno;
  if (err == EXDEV)
    RdaAttrReportSwapped(obj->path);
  else
    RDA_REPORT(function, severity, number, obj->path, ErhStrError(err));
  errno = err;
  return 0;
}

int RdaAttrHasOwner(const RdaAttrPlace* place, uid_t uid, gid_t gid) {
  return place->known && place->st.st_uid == uid && place->st.st_gid == gid ? 1 : 0;
}

int RdaAttrHasMode(const RdaAttrPlace* place, mode_t mode) {
  return place->known && (place->st.st_mode & 07777) == mode ? 1 : 0;
}

// The /proc name of the descriptor `fd`.
static std::string ProcOf(int fd) {
  char buf[64];
  return RdaAtProcName(fd, nullptr, buf, sizeof buf);
}

int RdaAttrChown(const RdaAttrPlace* place, uid_t uid, gid_t gid) {
  if (place->fd < 0) {
    // By its name: through a descriptor of what stands there, and never a
    // symbolic link this restore did not make (a user's link stays hers).
    int fd = cmnSys.openat(place->dirfd, place->leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    int rc = -1;
    if (cmnSys.fstat(fd, &st) != 0)
      rc = -1;
    else if (S_ISLNK(st.st_mode) && !RdaMadeLinkIsId(st.st_dev, st.st_ino))
      errno = EPERM;
    else
      rc = cmnSys.fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
    int err = errno;
    cmnSys.close(fd);
    errno = err;
    return rc;
  }
  int rc = cmnSys.fchown(place->fd, uid, gid);
  if (rc != 0 && errno == EBADF) rc = cmnSys.fchownat(place->fd, "", uid, gid, AT_EMPTY_PATH);
  // A folder of the walk no longer has the ids it was made with.
  if (rc == 0) RdaAtFolderChanged(place->fd);
  return rc;
}

int RdaAttrMayFill(const RdaAttrPlace* place, uid_t owner) {
  if (!place->known) return 1;
  uid_t has = place->st.st_uid;
  return has == 0 || has == RdaEffectiveUid() || has == owner ? 1 : 0;
}

// The folders RdaAttrReportForeignFolder named.
static std::set<std::string> foreignFolders;

void RdaAttrReportForeignFolder(const char* path, const RdaAttrPlace* place, uid_t owner) {
  RdaFillMarkRefuse(path);
  if (!foreignFolders.insert(path).second) return;
  std::string text = std::string("Not restored: the folder ") + path + " belongs to user " +
                     std::to_string(place->st.st_uid) + ", neither root nor the restoring user nor its owner " +
                     std::to_string(owner) + " in the backup; it is neither given away nor filled\n";
  ErhReport("ApplyAttributes", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
}

int RdaAttrForeignExitCode(const char* function, int code) {
  if (foreignFolders.empty()) return code;
  const size_t n = foreignFolders.size();
  std::string text = "The restore is not complete: " + std::to_string(n) +
                     (n == 1 ? " folder of another user was" : " folders of other users were") +
                     " neither given away nor filled, and what the backup holds in " + (n == 1 ? "it" : "them") +
                     " is not restored (named above)\n";
  ErhReport(function, ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return code == 0 ? 1 : code;
}

void RdaAttrReset(void) { foreignFolders.clear(); }

int RdaAttrChmod(const RdaAttrPlace* place, mode_t mode) {
  if (place->fd >= 0) {
    int rc = cmnSys.fchmod(place->fd, mode);
    if (rc != 0 && errno == EBADF) rc = cmnSys.chmod(ProcOf(place->fd).c_str(), mode);
    if (rc == 0) {
      RdaAtFolderChanged(place->fd);
      PosixFileModeSet(place->fd);
    }
    return rc;
  }
  // The kernel's fchmodat2 takes "do not follow" in one call; the C
  // library's fchmodat does the same through a descriptor of its own.
  // When fchmodat2 fails, fchmodat's answer counts, so results and errors
  // stay the C library's; a kernel without fchmodat2 is asked once.
  if (!linuxNoFchmodat2) {
    if (cmnSys.fchmodat2(place->dirfd, place->leaf, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno == ENOSYS) linuxNoFchmodat2 = true;
  }
  return cmnSys.fchmodat(place->dirfd, place->leaf, mode, AT_SYMLINK_NOFOLLOW);
}

int RdaAttrTimes(const RdaAttrPlace* place, const struct timespec times[2]) {
  if (place->fd < 0) return cmnSys.utimensat(place->dirfd, place->leaf, times, AT_SYMLINK_NOFOLLOW);
  // A descriptor held for a symbolic link is O_PATH, which futimens never
  // takes: its name where nobody else can have put another object there,
  // else its /proc name, which stands for the link itself.
  if (place->isLink && place->dirfd != AT_FDCWD)
    return cmnSys.utimensat(place->dirfd, place->leaf, times, AT_SYMLINK_NOFOLLOW);
  if (place->isLink) return cmnSys.utimensat(AT_FDCWD, ProcOf(place->fd).c_str(), times, 0);
  if (cmnSys.futimens(place->fd, times) == 0) return 0;
  if (errno != EBADF) return -1;
  return cmnSys.utimensat(AT_FDCWD, ProcOf(place->fd).c_str(), times, 0);
}

int RdaAttrResetTimes(const RdaAttrPlace* place, const SysObj* obj) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(obj->atime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(obj->mtime);
  times[1].tv_nsec = 0;
  if (RdaAttrTimes(place, times) == 0) return 1;
  int err = errno;
  RDA_REPORT("utime", ERH_SEV_WARNING, RDA_MSG_TIMES, obj->path, ErhStrError(err));
  errno = err;
  return 0;
}

int RdaAttrWritable(const RdaAttrPlace* place) {
  if (place->fd >= 0) return cmnSys.access(ProcOf(place->fd).c_str(), W_OK) == 0 ? 1 : 0;
  return cmnSys.faccessat(place->dirfd, place->leaf, W_OK, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

const char* RdaAttrProcName(const RdaAttrPlace* place, char* buf, size_t size, int* opened) {
  *opened = -1;
  if (place->fd >= 0) return RdaAtProcName(place->fd, nullptr, buf, size);
  int fd = cmnSys.openat(place->dirfd, place->leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return "";
  struct stat st;
  if (cmnSys.fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    int err = S_ISLNK(st.st_mode) ? ELOOP : errno;
    cmnSys.close(fd);
    errno = err;
    return "";
  }
  *opened = fd;
  return RdaAtProcName(fd, nullptr, buf, size);
}

void RdaAttrDropFillMark(const RdaAttrPlace* place, const SysActEntry* entry) {
  if (place->fd < 0 || !place->known) return;
  if (entry != nullptr && RdaFillMarkOwesNames(entry->obj.path))
    RdaFillMarkOwe(place->fd, &place->st, entry->obj.path);
  else
    RdaFillMarkDrop(place->fd, &place->st);
}

void RdaAttrReportSwapped(const char* path) {
  std::string text = "Not completed: the directory ";
  text += path;
  text += " was replaced by another object during the restore; its owner, mode and times are not set\n";
  ErhReport("ApplyAttributes", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
}

// The object held since its creation: its path and descriptor; and, where
// its folder is one this restore made and holds open to its owner alone
// (RdaAtOwnerOnlyFolder), that folder's descriptor and the object's name
// there, valid while the walk closed no folder descriptor (`generation`).
static struct {
  std::string path;
  int fd = -1;
  int dirfd = AT_FDCWD;
  std::string leaf;
  unsigned long generation = 0;
} held;

// The held link's place by its name, where that is as sure as its
// descriptor.
static void HeldByName(RdaAttrPlace* place) {
  if (held.dirfd == AT_FDCWD || held.generation != RdaAtHeldGeneration()) return;
  place->dirfd = held.dirfd;
  place->leaf = held.leaf.c_str();
}

int RdaAttrHoldMade(const char* path, int dirfd, const char* leaf, mode_t typeBits, uid_t owner, struct stat* seen) {
  RdaAttrRelease();
  int fd = cmnSys.openat(dirfd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct stat st;
  if (cmnSys.fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != typeBits || st.st_nlink != 1 ||
      (owner != RDA_ANY_OWNER && st.st_uid != owner)) {
    cmnSys.close(fd);
    errno = EEXIST;
    return 0;
  }
  if (seen != nullptr) *seen = st;
  held.path = path;
  held.fd = fd;
  if (dirfd != AT_FDCWD && RdaAtOwnerOnlyFolder(dirfd)) {
    held.dirfd = dirfd;
    held.leaf = leaf;
    held.generation = RdaAtHeldGeneration();
  }
  return 1;
}

int RdaAttrHeldFd(const char* path) { return held.fd >= 0 && path != nullptr && held.path == path ? held.fd : -1; }

void RdaAttrRelease(void) {
  if (held.fd >= 0) cmnSys.close(held.fd);
  held.fd = -1;
  held.path.clear();
  held.dirfd = AT_FDCWD;
}
