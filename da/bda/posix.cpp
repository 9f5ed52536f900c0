// The file-system switch and its POSIX layer.
//
// The switch's globals (slots, the file being read, the directory stack, the
// path buffer, the volume) are defined here.  Invariants: SysDirNext entries
// of SysDirArray are in use, the top one last; SysPathName always holds a
// terminated text; SysFile.fd is -1 whenever no descriptor is open for it,
// so a descriptor is closed at most once.
//
// Objects are reached through descriptors: an entry of the directory on top
// of the stack from that directory's descriptor, a path given whole one
// component at a time from the volume's descriptor (the root directory's
// outside the volume), the volume itself by its path.  They are opened only as what their stat recorded:
// the open does not follow a final symbolic link unless the stat did (and a
// followed link only beneath the tree's root), takes no controlling terminal
// and does not block on a FIFO, and the descriptor must show the recorded
// device, inode and type (else ESTALE).  The agent runs as root over trees
// that others may change while it reads them.
#include "bda/posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/linux.h"
#include "bda/mountwatch.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/dabatch.h"
#include "shared/bdamsg.h"
#include "shared/capacity.h"
#include "dacmn/linkrule.h"

static const char rcsid[] = "$Id: /src/da/bda/posix.cpp#1 $";

// Trace level of the capacity measurement's steps.
static const int kCapacityLevel = 77;
// Attempts of a read that finds no data ready.
static const int kReadAttempts = 10;
// Pause between two such attempts.
static const int kReadPauseMs = 1000;

BdaSwitch bdaSwitch;
SysFileRec SysFile = {nullptr, SYS_FILE_CLOSED, 0, -1, 0, 0};
SysDirEntry SysDirArray[SYS_DIR_MAX];
uint32_t SysDirNext;
char SysPathName[SYS_PATH_SIZE];
SysVolumeRec SysVolume;
int32_t previewOrBackup = 1;
int32_t showRawCapacity = 0;
int32_t sysWholePathLinks = SYS_LINKS_OWNED;

// ---- Set-up -------------------------------------------------------------------

void BdaSwitchInit(void) {
  DbgFcnIn(rcsid, __LINE__, "BdaSwitchInit", 20, "%s", "");
  PosixInit();
  LinuxInit();
  DbgFcnOut(rcsid, __LINE__, "BdaSwitchInit", 20, "%s", "");
}

// The effective user the walk opens objects as, asked once per run (the
// agents do not change it while they walk); -1 before PosixInit.
static uid_t openerUid = (uid_t)-1;

int PosixInit(void) {
  openerUid = geteuid();
  bdaSwitch.SysCheckVol = PosixCheckVol;
  bdaSwitch.SysOpenDir = PosixOpenDir;
  bdaSwitch.SysReadDir = PosixReadDir;
  bdaSwitch.SysCloseDir = PosixCloseDir;
  bdaSwitch.SysOpenFile = PosixOpenFile;
  bdaSwitch.SysLockFile = PosixLockFile;
  bdaSwitch.SysReadFile = PosixReadFile;
  bdaSwitch.SysReadLink = PosixReadLink;
  bdaSwitch.SysUnlockFile = PosixUnlockFile;
  bdaSwitch.SysCloseFile = PosixCloseFile;
  bdaSwitch.SysDumpAttr = PosixDumpAttr;
  bdaSwitch.SysResetDtx = PosixResetDtx;
  bdaSwitch.SysIsRemote = PosixIsRemote;
  bdaSwitch.SysStatObj = PosixStatObj;
  bdaSwitch.SysCapacity = PosixCapacity;
  bdaSwitch.SysCheckDev = PosixCheckDev;
  bdaSwitch.SysIsMounted = PosixIsMounted;
  return 1;
}

int PosixNoop(void) { return 0; }

// ---- Paths --------------------------------------------------------------------

// Where the directory on top of the stack ends in SysPathName, kept inside
// the buffer.
static size_t DirEnd(const SysDirEntry* dir) {
  return std::min<size_t>(dir->pathLen, SYS_PATH_SIZE - 1);
}

char* SysFullPath(const char* name) {
  const char* text = name != nullptr ? name : "";
  size_t offset = 0;
  if (SysDirNext > 0) {
    offset = DirEnd(&SysDirArray[SysDirNext - 1]);
    if ((offset == 0 || SysPathName[offset - 1] != '/') && offset < SYS_PATH_SIZE - 1) SysPathName[offset++] = '/';
  }
  size_t room = SYS_PATH_SIZE - 1 - offset;
  if (strlen(text) > room) {
    DbgPlain(-2, "[%s] path cut to %d bytes: %.*s... + %s", "SysFullPath", SYS_PATH_SIZE - 1, (int)offset,
             SysPathName, text);
  }
  StrCopy(SysPathName + offset, text, room);
  if (SysDirNext == 0) {
    size_t length = strlen(SysPathName);
    if (length > 1 && SysPathName[length - 1] == '/') SysPathName[length - 1] = '\0';
  }
  return SysPathName;
}

// Drops one final '/' of a path that is not exactly "/".
static void DropFinalSlash(char* path) {
  size_t length = strlen(path);
  if (length > 1 && path[length - 1] == '/') path[length - 1] = '\0';
}

int SysPathCmp(char* a, char* b) {
  if (a != nullptr) DropFinalSlash(a);
  if (b != nullptr) DropFinalSlash(b);
  return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

char* SysMapFakeName(const char* path, char* buffer, const char* oldPrefix, const char* newPrefix) {
  if (buffer == nullptr) ErhAssert("SysMapFakeName", rcsid, __LINE__);
  size_t skip = StrLen(oldPrefix);
  // A path shorter than the prefix has nothing after it.
  const char* tail = StrLen(path) >= skip ? path + skip : "";
  buffer[0] = '\0';
  if (StrLen(newPrefix) + strlen(tail) > SYS_MAPPED_MAX) {
    DbgPlain(-2, "[%s] %s mapped from %s to %s is longer than %d characters", "SysMapFakeName", path, oldPrefix,
             newPrefix, SYS_MAPPED_MAX);
    BDA_REPORT("SysMapFakeName", ERH_SEV_MINOR, BDA_MSG_PATH_TOO_LONG, path);
    return nullptr;
  }
  StrCatBuf(buffer, newPrefix, SYS_MAPPED_MAX);
  StrCatBuf(buffer, tail, SYS_MAPPED_MAX);
  return buffer;
}

// ---- Objects ------------------------------------------------------------------

int SysReportStatFailure(const char* function, const char* path, int err, int severity) {
  if (err == ELOOP && SysRefusedLink()[0] != '\0') {
    // A link on the way that the agent does not follow: the object is not
    // reached, as a directory swapped for a link is not entered.
    DbgPlain(-2, "[%s] %s: the link %s on its path is not followed", function, path, SysRefusedLink());
    BDA_REPORT(function, ERH_SEV_MINOR, BDA_MSG_OPENDIR, path, ErhStrError(err));
  } else if (err != ETIMEDOUT || !MountWatchLeftOut()) {
    // (A mount that did not answer its probe was reported by the probe.)
    BDA_REPORT(function, severity, BDA_MSG_STAT, path, ErhStrError(err));
  }
  errno = err;
  return 0;
}

int PosixStatObj(const char* path, SysObj* obj) {
  if (path == nullptr || obj == nullptr) ErhAssert("PosixStatObj", rcsid, __LINE__);
  struct stat st;
  uint32_t level = 0;
  int followed = 0, root = 0;
  if (SysStatPath(path, 1, &st, &level, &followed, &root) != 0) {
    int err = errno;
    DbgPlain(-2, "%s: stat() %s failed, errno %d", "PosixStatObj", path, err);
    return SysReportStatFailure("PosixStatObj", path, err, err == ESTALE ? ERH_SEV_WARNING : ERH_SEV_MINOR);
  }
  PosixFillObj(path, &st, followed, obj);
  SysObjKeepNsec(obj, &st);
  obj->dirLevel = level;
  obj->mountRoot = root;
  return 1;
}

// ---- The volume's descriptor ----------------------------------------------------

// The volume's directory, opened once its stat checked it: where the paths
// given whole below the volume are reached from.  Valid while SysVolume
// still names that volume.
static int volumeFd = -1;
static std::string volumeFdPath;
static uint64_t volumeFdDev, volumeFdIno;
// The volume as the last check named it (a copy: SysVolume keeps the
// caller's string) and its device; valid while SysVolume shows that device.
static std::string checkedVolume;
static uint64_t checkedDev;
// 1 while PosixCheckVol stats the volume itself.
static int statingVolume = 0;

// `path` without its final '/' (but "/" stays).
static std::string WithoutFinalSlash(const char* path) {
  std::string p = path != nullptr ? path : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

static void KeepVolumeFd(const char* volume, const SysObj& local) {
  if (volumeFd >= 0) cmnSys.close(volumeFd);
  volumeFd = -1;
  int fd = cmnSys.open(volume, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  struct stat st;
  if (fd >= 0 && cmnSys.fstat(fd, &st) == 0 && st.st_dev == local.fullDev && st.st_ino == local.fullIno) {
    volumeFd = fd;
    volumeFdPath = WithoutFinalSlash(volume);
    volumeFdDev = st.st_dev;
    volumeFdIno = st.st_ino;
    return;
  }
  DbgPlain(-2, "[%s] %s: no descriptor of the volume (errno %d): paths below it are reached from /", "PosixCheckVol",
           volume, errno);
  if (fd >= 0) cmnSys.close(fd);
}

// True when `path` is the volume itself (as the volume check named it): it
// is reached by its path, as the operator gave it.
static bool IsVolumePath(const char* path) {
  if (statingVolume) return true;
  const char* volume = SysCheckedVolume();
  return volume[0] != '\0' && WithoutFinalSlash(path) == volume;
}

const char* SysCheckedVolume(void) {
  return SysVolume.fullDev == checkedDev && !checkedVolume.empty() ? checkedVolume.c_str() : "";
}

// The offset in `path` after the volume's path when `path` lies below the
// volume whose descriptor is kept; 0 otherwise.
static size_t BelowVolume(const char* path) {
  if (volumeFd < 0 || volumeFdPath != SysCheckedVolume() || SysVolume.fullDev != volumeFdDev) return 0;
  size_t n = volumeFdPath.size();
  if (volumeFdPath == "/") return path[0] == '/' && path[1] != '\0' ? 1 : 0;
  if (strncmp(path, volumeFdPath.c_str(), n) != 0 || path[n] != '/') return 0;
  size_t at = n;
  while (path[at] == '/') at++;
  return path[at] != '\0' ? at : 0;
}

int PosixCheckVol(char* volume) {
  if (volume == nullptr) ErhAssert("PosixCheckVol", rcsid, __LINE__);
  SysObj local{};
  statingVolume = 1;
  int ok = PosixStatObj(volume, &local);
  statingVolume = 0;
  if (!ok) return 0;
  SysVolume.path = volume;
  SysVolume.dev = local.dev;
  SysVolume.fullDev = local.fullDev;
  checkedVolume = WithoutFinalSlash(volume);
  checkedDev = local.fullDev;
  SysForgetHeldFolders();
  KeepVolumeFd(volume, local);
  return 1;
}

// ---- Paths given whole --------------------------------------------------------------

// Links followed on one path at most, as the kernel does.
static const int kMaxLinks = 40;
// The link the last resolution refused.
static std::string refusedLink;

const char* SysRefusedLink(void) { return refusedLink.c_str(); }

std::string SysAtPath(int dirFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

// Closes `fd` (when open) keeping errno; returns -1.
static int CloseFailing(int fd) {
  int err = errno;
  if (fd >= 0) cmnSys.close(fd);
  errno = err;
  return -1;
}

// Puts the components of `text` in front of `todo`, in their order.
static void PushFront(std::deque<std::string>* todo, const char* text) {
  std::vector<std::string> parts;
  for (const char* p = text; *p != '\0';) {
    while (*p == '/') p++;
    const char* end = strchrnul(p, '/');
    if (end > p) parts.emplace_back(p, end);
    p = end;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo->push_front(*it);
}

static int OpenRoot(void) { return cmnSys.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0); }

// Asks the gate of mounts that can hang (bda/mountwatch.h) about the entry
// `name` of `dirFd` (-1: the whole path `name`): 1 when the caller makes its
// own call; 0 when `*st` holds the stat the probe took of the root of such
// a mount (the caller makes no call on it); -1 with errno set (ETIMEDOUT: a
// mount that did not answer, left out).
static int GateEntry(int dirFd, const char* name, struct stat* st) {
  int err = 0;
  switch (MountWatchGate(dirFd, name, st, &err)) {
    case MOUNT_GATE_OPEN:
      return 1;
    case MOUNT_GATE_SERVED:
      if (err == 0) return 0;
      errno = err;
      return -1;
    default:
      errno = ETIMEDOUT;
      return -1;
  }
}

int SysWholePathParent(const char* path, int followLast, std::string* name, int* followed) {
  refusedLink.clear();
  if (followed != nullptr) *followed = 0;
  const int rule = sysWholePathLinks;
  size_t below = BelowVolume(path);
  int cur;
  std::string at;  // the path reached so far, for the reports
  if (below > 0) {
    cur = static_cast<int>(cmnSys.fcntl(volumeFd, F_DUPFD_CLOEXEC, 0));
    at = volumeFdPath == "/" ? "" : volumeFdPath;
  } else if (rule == SYS_LINKS_NONE || path[0] != '/') {
    // Nothing outside the volume, nor a relative path, is reached so.
    errno = EXDEV;
    return -1;
  } else {
    cur = OpenRoot();
  }
  if (cur < 0) return -1;
  std::deque<std::string> todo;
  PushFront(&todo, path + below);
  int links = 0;
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.pop_front();
    bool last = todo.empty();
    if (part == ".") {
      if (last) break;
      continue;
    }
    if (part == "..") {
      if (rule == SYS_LINKS_NONE) {
        errno = EXDEV;
        return CloseFailing(cur);
      }
      int up = cmnSys.openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
      CloseFailing(cur);
      if (up < 0) return -1;
      cur = up;
      at += "/..";
      if (last) break;
      continue;
    }
    // The last component is the caller's to stat (through the gate).
    if (last && !followLast) {
      *name = part;
      return cur;
    }
    // The root of a mount of a kind that can hang: no call is made on one
    // that did not answer its probe; one that answered is entered on the
    // way, or is no link at the end.
    struct stat st;
    int gate = GateEntry(cur, part.c_str(), &st);
    if (gate < 0) return CloseFailing(cur);
    if (last && gate == 0) {
      *name = part;
      return cur;
    }
    if (!last) {
      // A directory, the common case: one open, which follows no link.
      int next = cmnSys.openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (next >= 0) {
        CloseFailing(cur);
        cur = next;
        at += "/" + part;
        continue;
      }
      if (errno != ENOTDIR && errno != ELOOP) return CloseFailing(cur);
    } else if (cmnSys.fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      // No link at the end: what it is (or that it is missing) is told by
      // the caller's own call.
      *name = part;
      return cur;
    }
    // A link, or something else that is no directory: held, then checked.
    int fd = cmnSys.openat(cur, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 || cmnSys.fstat(fd, &st) != 0) {
      CloseFailing(fd);
      return CloseFailing(cur);
    }
    if (!S_ISLNK(st.st_mode)) {
      CloseFailing(fd);
      if (last) {
        *name = part;
        return cur;
      }
      errno = ENOTDIR;
      return CloseFailing(cur);
    }
    if (rule == SYS_LINKS_NONE || !DaMayFollowLink(&st) || ++links > kMaxLinks) {
      refusedLink = at + "/" + part;
      DbgPlain(-2, "[%s] %s: the link %s (owner %u) is not followed", "SysWholePathParent", path, refusedLink.c_str(),
               static_cast<unsigned>(st.st_uid));
      CloseFailing(fd);
      errno = ELOOP;
      return CloseFailing(cur);
    }
    char target[PATH_MAX + 1];
    ssize_t n = cmnSys.readlinkat(fd, "", target, PATH_MAX);
    CloseFailing(fd);
    if (n < 0 || n >= PATH_MAX) {
      if (n >= 0) errno = ENAMETOOLONG;
      return CloseFailing(cur);
    }
    target[n] = '\0';
    if (last && followed != nullptr) *followed = 1;
    PushFront(&todo, target);
    if (target[0] == '/') {
      CloseFailing(cur);
      cur = OpenRoot();
      if (cur < 0) return -1;
      at.clear();
    }
  }
  name->assign(1, '.');  // (assign(".") draws a false -Wrestrict from GCC 12)
  return cur;
}

// ---- Mount roots -----------------------------------------------------------------

void SysStatFromStatx(const struct statx* sx, struct stat* st) {
  // Every field the switch reads; the padding is left as it is.
  st->st_dev = makedev(sx->stx_dev_major, sx->stx_dev_minor);
  st->st_ino = sx->stx_ino;
  st->st_mode = sx->stx_mode;
  st->st_nlink = sx->stx_nlink;
  st->st_uid = sx->stx_uid;
  st->st_gid = sx->stx_gid;
  st->st_rdev = makedev(sx->stx_rdev_major, sx->stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx->stx_size);
  st->st_blksize = sx->stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(sx->stx_blocks);
  st->st_atim = {sx->stx_atime.tv_sec, sx->stx_atime.tv_nsec};
  st->st_mtim = {sx->stx_mtime.tv_sec, sx->stx_mtime.tv_nsec};
  st->st_ctim = {sx->stx_ctime.tv_sec, sx->stx_ctime.tv_nsec};
}

int SysIsMountRoot(const SysObj* obj) { return obj->dirLevel > 0 && obj->mountRoot ? 1 : 0; }

// ---- Times to the nanosecond ------------------------------------------------------

void SysObjKeepNsec(SysObj* obj, const struct stat* st) {
  SysObjNsec n = {static_cast<uint32_t>(st->st_atim.tv_nsec), static_cast<uint32_t>(st->st_mtim.tv_nsec),
                  static_cast<uint32_t>(st->st_ctim.tv_nsec)};
  static_assert(sizeof n <= sizeof obj->reserved2, "the fractions fit the reserved bytes");
  memcpy(obj->reserved2, &n, sizeof n);
}

SysObjNsec SysObjGetNsec(const SysObj* obj) {
  SysObjNsec n;
  memcpy(&n, obj->reserved2, sizeof n);
  return n;
}

int SysObjUnchanged(const SysObj* obj, const struct stat* st) {
  SysObjNsec n = SysObjGetNsec(obj);
  return st->st_size == obj->size && st->st_mtim.tv_sec == obj->mtime && st->st_mtim.tv_nsec == n.mtime &&
                 st->st_ctim.tv_sec == obj->ctime && st->st_ctim.tv_nsec == n.ctime
             ? 1
             : 0;
}

int PosixIsRemote(SysObj* obj) {
  if (obj == nullptr) ErhAssert("PosixIsRemote", rcsid, __LINE__);
  return obj->dev != SysVolume.dev || obj->fullDev != SysVolume.fullDev ? 1 : 0;
}

// ---- Reaching objects ------------------------------------------------------------

int SysDirFd(uint32_t level) {
  if (level == 0 || level > SysDirNext || SysDirArray[level - 1].handle == nullptr) return -1;
  return SysDirArray[level - 1].handle->fd;
}

const char* SysFdPath(int fd, char* buffer) {
  snprintf(buffer, SYS_FD_PATH_SIZE, "/proc/self/fd/%d", fd);
  return buffer;
}

// The entry name of `path` when it names an entry of the directory on top of
// the stack: that directory's path, one '/' (none after a path ending in
// '/'), then one name that is neither "." nor "..".  NULL otherwise.
static const char* TopEntryName(const char* path) {
  if (SysDirNext == 0) return nullptr;
  const SysDirEntry* top = &SysDirArray[SysDirNext - 1];
  if (top->handle == nullptr || top->obj == nullptr || top->obj->path == nullptr) return nullptr;
  const char* dir = top->obj->path;
  size_t n = strlen(dir);
  if (n == 0 || strncmp(path, dir, n) != 0) return nullptr;
  const char* name = path + n;
  if (dir[n - 1] != '/') {
    if (*name != '/') return nullptr;
    name++;
  }
  if (*name == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return nullptr;
  return name;
}

// Opens `path`, an object below the tree's root directory (the bottom of the
// stack), with `flags`, following links only while they resolve beneath that
// root.  The descriptor; -1 with errno set (EXDEV: a link leads out of the
// tree or the path does not lie below the root; ENOSYS: the kernel resolves
// no paths beneath a directory).
static int OpenBeneathRoot(const char* path, int flags) {
  int rootFd = SysDirFd(1);
  const char* root = rootFd >= 0 && SysDirArray[0].obj != nullptr ? SysDirArray[0].obj->path : nullptr;
  size_t n = root != nullptr ? strlen(root) : 0;
  if (n == 0 || strncmp(path, root, n) != 0 || (root[n - 1] != '/' && path[n] != '/')) {
    errno = EXDEV;
    return -1;
  }
  const char* rest = path + n;
  while (*rest == '/') rest++;
  // With O_PATH the kernel takes no other flags but these.
  if ((flags & O_PATH) != 0) flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return cmnSys.openat2(rootFd, *rest != '\0' ? rest : ".", &how, sizeof how);
}

// The stat of the entry `name` of the directory open at `dirFd`, without
// following a final link, as MountWatchStat takes it (the root of a mount of
// a kind that can hang asks no server): 0, or -1 with errno set (ETIMEDOUT:
// a mount that did not answer, left out); *served 1 when the stat is its
// probe's, *root 1 for the root of a mount.
static int StatEntry(int dirFd, const char* name, struct stat* st, int* served, int* root) {
  int err = 0;
  *served = 0;
  switch (MountWatchStat(dirFd, name, st, root, &err)) {
    case MOUNT_GATE_OPEN:
      break;
    case MOUNT_GATE_SERVED:
      *served = 1;
      break;
    default:
      err = ETIMEDOUT;
  }
  if (err == 0) return 0;
  errno = err;
  return -1;
}

// The folders below the volume that SysStatBelowVolume reached, held as
// places (O_PATH) until SysForgetHeldFolders: a few folders hold most
// later names of hard-link groups.  The newest last; at most kHeldFolders.
namespace {
struct HeldFolder {
  std::string rel;  // its path below the volume
  int fd;
};
std::vector<HeldFolder> heldFolders;
const size_t kHeldFolders = 32;
}  // namespace

void SysForgetHeldFolders(void) {
  for (const HeldFolder& h : heldFolders) cmnSys.close(h.fd);
  heldFolders.clear();
}

// The folder `rel` below the volume ("" the volume), reached in one call
// from the volume's descriptor when no link and no mount lies on its way:
// a descriptor held in heldFolders, or -1 with errno set.
static int HeldFolderFd(const std::string& rel) {
  for (size_t i = heldFolders.size(); i-- > 0;)
    if (heldFolders[i].rel == rel) return heldFolders[i].fd;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  int fd = cmnSys.openat2(volumeFd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  if (fd < 0) return -1;
  if (heldFolders.size() >= kHeldFolders) {
    cmnSys.close(heldFolders.front().fd);
    heldFolders.erase(heldFolders.begin());
  }
  heldFolders.push_back(HeldFolder{rel, fd});
  return fd;
}

int SysStatBelowVolume(const char* path, struct stat* st) {
  size_t below = BelowVolume(path);
  if (below == 0 || sysWholePathLinks != SYS_LINKS_OWNED) {
    errno = EAGAIN;
    return -1;
  }
  const char* rest = path + below;
  for (const char* p = rest; *p != '\0';) {
    const char* end = strchrnul(p, '/');
    size_t n = static_cast<size_t>(end - p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) {
      errno = EAGAIN;
      return -1;
    }
    p = *end == '/' ? end + 1 : end;
  }
  std::string folder = rest;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  size_t slash = folder.rfind('/');
  std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  folder = slash == std::string::npos ? "" : folder.substr(0, slash);
  int dirFd = name.empty() ? -1 : HeldFolderFd(folder);
  if (dirFd < 0) {
    // A link or a mount on the way (or the kernel cannot): component by
    // component.
    errno = EAGAIN;
    return -1;
  }
  // The last component as the walk stats an entry; the root of a mount is
  // left to the component walk and its gate.
  int root = 0, err = 0;
  if (MountWatchStat(dirFd, name.c_str(), st, &root, &err) != MOUNT_GATE_OPEN || root) {
    errno = EAGAIN;
    return -1;
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int SysStatPath(const char* path, int follow, struct stat* st, uint32_t* level, int* followed, int* root) {
  *level = 0;
  *followed = follow;
  int ownRoot = 0;
  if (root == nullptr) root = &ownRoot;
  *root = 0;
  // A refusal is told only of the stat that met it.
  refusedLink.clear();
  const char* name = TopEntryName(path);
  // The root of a mount of a kind that can hang is never stat-ed here: its
  // probe's stat stands for it (a mount root, no link: nothing followed).
  int served = 0;
  if (name == nullptr) {
    if (IsVolumePath(path) || path[0] != '/') {
      int gate = GateEntry(-1, path, st);
      if (gate <= 0) return *followed = 0, gate;
      return follow ? cmnSys.stat(path, st) : cmnSys.lstat(path, st);
    }
    std::string last;
    int dirFd = SysWholePathParent(path, follow, &last, nullptr);
    if (dirFd < 0) return -1;
    int rc = GateEntry(dirFd, last.c_str(), st);
    if (rc == 0) *followed = 0;
    if (rc > 0) rc = cmnSys.lstat(SysAtPath(dirFd, last).c_str(), st);
    CloseFailing(dirFd);
    return rc;
  }
  *level = SysDirNext;
  int dirFd = SysDirFd(*level);
  if (StatEntry(dirFd, name, st, &served, root) != 0) return *followed = 0, -1;
  // The probe's stat, or no link to follow: the stat is the entry's.
  if (served || !follow || !S_ISLNK(st->st_mode)) return *followed = 0, 0;
  int fd = OpenBeneathRoot(path, O_PATH);
  if (fd >= 0) {
    int rc = cmnSys.fstat(fd, st);
    int err = errno;
    cmnSys.close(fd);
    errno = err;
    return rc;
  }
  // A link that leads out of the tree (or a kernel that cannot keep the
  // resolution beneath it) is not followed: the link itself is recorded.
  if (errno != EXDEV && errno != ENOSYS) return -1;
  DbgPlain(-2, "[%s] %s: not followed (errno %d): a link out of the tree is recorded as the link", "SysStatPath",
           path, errno);
  *followed = 0;
  return StatEntry(dirFd, name, st, &served, root);
}

// Opens the entry `name` of the directory open at `dirFd` with `flags`
// without crossing into a mount: a mount made on the entry is refused with
// EXDEV, so an open never waits for the server of one.
static int OpenInMount(int dirFd, const char* name, int flags) {
  if ((flags & O_PATH) != 0) flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  int fd = cmnSys.openat2(dirFd, name, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return fd;
  return cmnSys.openat(dirFd, name, flags, 0);
}

int SysOpenObj(const SysObj* obj, int flags, struct stat* opened) {
  flags |= O_CLOEXEC | O_NOCTTY;
  if (!obj->followed) flags |= O_NOFOLLOW;
  int fd;
  if (obj->dirLevel == 0 && (IsVolumePath(obj->path) || obj->path[0] != '/')) {
    fd = cmnSys.open(obj->path, flags, 0);
  } else if (obj->dirLevel == 0) {
    // Reached again as its stat reached it: the final link (if the stat
    // followed one) resolved by the same rule, the object opened itself.
    std::string last;
    int dirFd = SysWholePathParent(obj->path, obj->followed, &last, nullptr);
    if (dirFd < 0) return -1;
    fd = cmnSys.open(SysAtPath(dirFd, last).c_str(), flags | O_NOFOLLOW, 0);
    int err = errno;
    cmnSys.close(dirFd);
    errno = err;
  } else if (SysDirFd(obj->dirLevel) < 0) {
    DbgPlain(-2, "[%s] %s: the directory it was reached from is no longer open", "SysOpenObj", obj->path);
    errno = ESTALE;
    return -1;
  } else if (obj->followed) {
    fd = OpenBeneathRoot(obj->path, flags);
  } else if (obj->mountRoot) {
    fd = cmnSys.openat(SysDirFd(obj->dirLevel), obj->name, flags, 0);
  } else {
    fd = OpenInMount(SysDirFd(obj->dirLevel), obj->name, flags);
    if (fd < 0 && errno == EXDEV) {
      // A mount made on it since its stat: not what the stat saw, and not
      // reached (its server is asked nothing).
      DbgPlain(-2, "[%s] %s became the root of a mount after its stat: not opened", "SysOpenObj", obj->path);
      errno = ESTALE;
    }
  }
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (cmnSys.fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_dev != obj->fullDev || st.st_ino != obj->fullIno || (st.st_mode & S_IFMT) != (obj->mode & S_IFMT)) {
    DbgPlain(-2, "[%s] %s is no longer the object that was stat-ed (inode %llu, mode %o; now %llu, %o)", "SysOpenObj",
             obj->path, (unsigned long long)obj->fullIno, obj->mode, (unsigned long long)st.st_ino, st.st_mode);
    err = ESTALE;
  }
  if (err != 0) {
    cmnSys.close(fd);
    errno = err;
    return -1;
  }
  if (opened != nullptr) *opened = st;
  return fd;
}

int SysObjFd(const SysObj* obj, int* owned) {
  *owned = 0;
  if (SysFile.obj == obj && SysFile.fd >= 0 && (SysFile.state == SYS_FILE_OPEN || SysFile.state == SYS_FILE_END))
    return SysFile.fd;
  if (SysDirNext > 0 && SysDirArray[SysDirNext - 1].obj == obj && SysDirArray[SysDirNext - 1].handle != nullptr)
    return SysDirArray[SysDirNext - 1].handle->fd;
  int fd = SysOpenObj(obj, O_PATH);
  if (fd >= 0) *owned = 1;
  return fd;
}

// ---- Directories ----------------------------------------------------------------

// The streams of the stack's levels.  A level's records stay allocated for
// the next directory opened at that level, unless they grew large.
static SysDirStream dirStreams[SYS_DIR_MAX];
// Room asked of the kernel per read.
static const size_t kDirReadSize = 32768;
// Records kept allocated for a level after its directory is closed.
static const size_t kDirKeepSize = 1 << 20;

SysDirEntry* SysPushDir(SysObj* obj, int fd) {
  if (SysDirNext >= SYS_DIR_MAX) {
    cmnSys.close(fd);
    errno = EMFILE;
    return nullptr;
  }
  SysDirStream* stream = &dirStreams[SysDirNext];
  stream->fd = fd;
  stream->filled = stream->next = 0;
  stream->atEnd = 0;
  stream->error = 0;
  SysDirEntry* entry = &SysDirArray[SysDirNext];
  *entry = SysDirEntry{};
  entry->obj = obj;
  entry->pathLen = static_cast<uint32_t>(strlen(obj->path));
  entry->handle = stream;
  SysDirNext++;
  return entry;
}

// True when the `n` bytes at `p` are whole directory records, each naming a
// terminated name within itself.
static bool WholeRecords(const unsigned char* p, size_t n) {
  const size_t nameAt = offsetof(struct dirent, d_name);
  while (n > 0) {
    if (n < nameAt + 1) return false;
    const struct dirent* d = reinterpret_cast<const struct dirent*>(p);
    size_t length = d->d_reclen;
    if (length < nameAt + 1 || length > n || length % alignof(struct dirent) != 0) return false;
    if (memchr(d->d_name, '\0', length - nameAt) == nullptr) return false;
    p += length;
    n -= length;
  }
  return true;
}

// The next record of the stream: from what was read, else read from the
// kernel and kept.  NULL at the end (errno untouched) or on a failure (errno
// set); a failed read is tried again at the next call.
static struct dirent* NextRecord(SysDirStream* s) {
  while (s->next >= s->filled) {
    if (s->atEnd) return nullptr;
    if (s->capacity - s->filled < kDirReadSize) {
      size_t want = std::max(s->capacity * 2, s->filled + kDirReadSize);
      void* grown = realloc(s->data, want);
      if (grown == nullptr) {
        errno = ENOMEM;
        return nullptr;
      }
      s->data = static_cast<unsigned char*>(grown);
      s->capacity = want;
    }
    ssize_t n = cmnSys.getdents64(s->fd, s->data + s->filled, s->capacity - s->filled);
    if (n < 0) return nullptr;
    if (n == 0) {
      s->atEnd = 1;
      return nullptr;
    }
    if (static_cast<size_t>(n) > s->capacity - s->filled || !WholeRecords(s->data + s->filled, static_cast<size_t>(n))) {
      errno = EIO;
      return nullptr;
    }
    s->filled += static_cast<size_t>(n);
  }
  struct dirent* d = reinterpret_cast<struct dirent*>(s->data + s->next);
  s->next += d->d_reclen;
  return d;
}

int SysRewindDir(SysDirEntry* dir) {
  if (dir == nullptr) ErhAssert("SysRewindDir", rcsid, __LINE__);
  dir->last = nullptr;
  if (dir->handle == nullptr) return 0;
  dir->handle->next = 0;
  return 1;
}

// Opens `obj` to read it, with O_NOATIME where the process may (it owns the
// object, or is root and so should hold CAP_FOWNER), so that reading it moves
// no access time and the reset after it has nothing to do; where the kernel
// refuses that with EPERM, plainly, and the reset sets the time back.
static int OpenToRead(SysObj* obj, int flags, struct stat* opened) {
  uid_t me = openerUid != (uid_t)-1 ? openerUid : geteuid();
  if (obj->uid == me || me == 0) {
    int fd = SysOpenObj(obj, flags | O_NOATIME, opened);
    if (fd >= 0 || errno != EPERM) {
      obj->atimeKept = fd >= 0 ? 1 : 0;
      return fd;
    }
  }
  obj->atimeKept = 0;
  return SysOpenObj(obj, flags, opened);
}

SysDirEntry* PosixOpenDir(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("PosixOpenDir", rcsid, __LINE__);
  if (SysDirNext >= SYS_DIR_MAX) {
    if (previewOrBackup) {
      BDA_REPORT("PosixOpenDir", ERH_SEV_MAJOR, BDA_MSG_DIR_DEPTH, SYS_DIR_MAX);
      BDA_REPORT("PosixOpenDir", ERH_SEV_WARNING, BDA_MSG_DIR_SKIPPED, obj->path);
    }
    DbgPlain(-2, "%s: directory level too deep, maximum allowed %d", "PosixOpenDir", SYS_DIR_MAX);
    return nullptr;
  }
  int fd = OpenToRead(obj, O_RDONLY | O_DIRECTORY | O_NONBLOCK, nullptr);
  SysDirEntry* entry = fd >= 0 ? SysPushDir(obj, fd) : nullptr;
  if (entry != nullptr) return entry;
  int err = errno;
  DbgPlain(-2, "%s: opendir %s failed, errno %d", "PosixOpenDir", obj->path, err);
  if (err == ENFILE || err == EMFILE) {
    if (!previewOrBackup) {
      errno = err;
      return nullptr;
    }
    // The depth the directory would have had.
    BDA_REPORT("PosixOpenDir", ERH_SEV_MAJOR, BDA_MSG_DIR_DEPTH, static_cast<int>(SysDirNext + 1));
  }
  if (previewOrBackup) BDA_REPORT("PosixOpenDir", ERH_SEV_MINOR, BDA_MSG_OPENDIR, obj->path, ErhStrError(err));
  errno = err;
  return nullptr;
}

char* PosixReadDir(SysDirEntry* dir) {
  if (dir == nullptr) ErhAssert("PosixReadDir", rcsid, __LINE__);
  errno = 0;
  SysPathName[DirEnd(dir)] = '\0';
  if (dir->handle == nullptr) return nullptr;
  for (;;) {
    struct dirent* d = NextRecord(dir->handle);
    if (d == nullptr) break;
    // A record of inode 0 is a removed entry, as the C library's stream
    // skips it.
    if (d->d_ino == 0) continue;
    dir->last = d;
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    return d->d_name;
  }
  if (errno != 0) {
    int err = errno;
    const char* path = dir->obj != nullptr ? dir->obj->path : "";
    DbgPlain(-2, "%s : readdir %s failed! errno %d", "PosixReadDir", path, err);
    // What follows the failure is missing from the backup: said once per
    // open, however often the caller reads (or rewinds and reads) again.
    if (dir->handle->error == 0) {
      dir->handle->error = err;
      BDA_REPORT("PosixReadDir", ERH_SEV_MINOR, BDA_MSG_OPENDIR, path, ErhStrError(err));
    }
    errno = err;
  }
  return nullptr;
}

int SysDirReadError(const SysDirEntry* dir) {
  if (dir == nullptr) ErhAssert("SysDirReadError", rcsid, __LINE__);
  return dir->handle != nullptr ? dir->handle->error : 0;
}

int PosixCloseDir(SysDirEntry* dir) {
  if (dir == nullptr || SysDirNext == 0) ErhAssert("PosixCloseDir", rcsid, __LINE__);
  SysPathName[DirEnd(dir)] = '\0';
  const char* path = dir->obj != nullptr ? dir->obj->path : "";
  if (dir->handle != nullptr) {
    SysDirStream* stream = dir->handle;
    int fd = stream->fd;
    // close releases the descriptor even when it fails: never close it twice.
    dir->handle = nullptr;
    dir->last = nullptr;
    stream->fd = -1;
    stream->filled = stream->next = 0;
    if (stream->capacity > kDirKeepSize) {
      free(stream->data);
      stream->data = nullptr;
      stream->capacity = 0;
    }
    if (cmnSys.close(fd) != 0) {
      int err = errno;
      BDA_REPORT("PosixCloseDir", ERH_SEV_WARNING, BDA_MSG_CLOSE, path, ErhStrError(err));
      DbgPlain(-2, "%s: closedir %s failed! errno %d", "PosixCloseDir", path, err);
      errno = err;
      return 0;
    }
  }
  SysDirNext--;
  return 1;
}

// ---- Files --------------------------------------------------------------------

// The stat of SysFile's descriptor at its open.
static struct stat fileOpenStat;

const struct stat* SysFileOpenStat(void) { return &fileOpenStat; }

SysFileRec* PosixOpenFile(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("PosixOpenFile", rcsid, __LINE__);
  SysFile = SysFileRec{obj, SYS_FILE_OPEN, 0, -1, obj->size, 0};
  fileOpenStat = {};
  int fd = OpenToRead(obj, O_RDONLY | O_NONBLOCK, &fileOpenStat);
  if (fd < 0) {
    int err = errno;
    SysFile.state = SYS_FILE_FAILED;
    SysFile.remaining = 0;
    BDA_REPORT("PosixOpenFile", ERH_SEV_MINOR, BDA_MSG_OPEN, obj->path, ErhStrError(err));
    DbgPlain(-2, "%s: open %s failed (O_RDONLY|O_NONBLOCK), errno %d", "PosixOpenFile", obj->path, err);
    errno = err;
    return &SysFile;
  }
  SysFile.fd = fd;
  return &SysFile;
}

int PosixReadFile(SysFileRec* file, char* buffer, uint32_t length) {
  if (file == nullptr || file->obj == nullptr) ErhAssert("PosixReadFile", rcsid, __LINE__);
  if (file->state != SYS_FILE_OPEN || length == 0) return 0;
  const char* path = file->obj->path;
  int64_t n = std::min<int64_t>({static_cast<int64_t>(length), file->remaining, INT_MAX});
  if (n < 0) n = 0;
  int err = 0;
  for (int attempt = 1; attempt <= kReadAttempts; attempt++) {
    int64_t before = file->done;
    ssize_t r = cmnSys.read(file->fd, buffer, static_cast<size_t>(n));
    if (r > 0) {
      file->remaining -= r;
      file->done += r;
      file->state = file->remaining > 0 ? SYS_FILE_OPEN : SYS_FILE_END;
      return static_cast<int>(r);
    }
    if (r == 0) {
      file->state = SYS_FILE_END;
      return 0;
    }
    err = errno;
    DbgPlain(-2, "%s: read %d bytes on %s failed, errno %d", "PosixReadFile", static_cast<int>(n), path, err);
    if (attempt == kReadAttempts) {
      err = EDEADLK;
      break;
    }
    if (err != EAGAIN) break;
    off_t position = cmnSys.lseek(file->fd, 0, SEEK_CUR);
    if (position == static_cast<off_t>(-1)) {
      int seekErr = errno;
      BDA_REPORT("PosixReadFile", ERH_SEV_MAJOR, BDA_MSG_SEEK, path, StrFromInt64(file->done), ErhStrError(seekErr));
      DbgPlain(-2, "%s: lseek on %s failed, errno %d", "PosixReadFile", path, seekErr);
    } else if (position != before) {
      DbgPlain(-2, "%s\nInconsistent position: old=%lld new=%lld\n", path, static_cast<long long>(before),
               static_cast<long long>(position));
      errno = EAGAIN;
      BDA_REPORT("PosixReadFile", ERH_SEV_CRITICAL, BDA_MSG_POSITION, path);
      file->state = SYS_FILE_FAILED;
      errno = EAGAIN;
      return 0;
    }
    DaSendHeld();
    CmnSleepMs(kReadPauseMs);
  }
  BDA_REPORT("PosixReadFile", ERH_SEV_MINOR, BDA_MSG_READ, path, static_cast<int>(n), StrFromInt64(file->done),
             ErhStrError(err));
  file->state = SYS_FILE_FAILED;
  errno = err;
  return 0;
}

int PosixCloseFile(SysFileRec* file) {
  if (file == nullptr) ErhAssert("PosixCloseFile", rcsid, __LINE__);
  const char* path = file->obj != nullptr ? file->obj->path : "";
  int fd = file->fd;
  switch (file->state) {
    case SYS_FILE_END:
    case SYS_FILE_OPEN:
      file->state = SYS_FILE_CLOSED;
      file->fd = -1;
      if (fd >= 0 && cmnSys.close(fd) != 0) {
        int err = errno;
        BDA_REPORT("PosixCloseFile", ERH_SEV_MINOR, BDA_MSG_CLOSE, path, ErhStrError(err));
        DbgPlain(-2, "%s: close %s failed, errno %d", "PosixCloseFile", path, err);
        errno = err;
        return 0;
      }
      return 1;
    case SYS_FILE_FAILED:
    case SYS_FILE_CLOSED:
      // The descriptor is closed once; after that fd is -1, and a number
      // given to another descriptor since is never closed from here.
      file->fd = -1;
      if (fd >= 0 && cmnSys.close(fd) != 0) DbgPlain(-2, "%s: close %s failed, errno %d", "PosixCloseFile", path, errno);
      return 1;
    default:
      return 1;
  }
}

int PosixSetLock(SysFileRec* file, int lock, const char* reportName, int trace) {
  if (file == nullptr || file->obj == nullptr) ErhAssert(lock ? "PosixLockFile" : "PosixUnlockFile", rcsid, __LINE__);
  if (!lock && file->locked == 0) return 1;
  struct flock range {};
  range.l_type = lock ? F_RDLCK : F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  if (cmnSys.fcntl(file->fd, F_SETLK, reinterpret_cast<intptr_t>(&range)) == -1) {
    int err = errno;
    BDA_REPORT(reportName, ERH_SEV_WARNING, lock ? BDA_MSG_LOCK : BDA_MSG_UNLOCK, file->obj->path, ErhStrError(err));
    if (trace) {
      DbgPlain(-2, lock ? "%s: fcntl (set lock) on %s failed, errno %d" : "%s: fcntl (unlock) on %s failed, errno %d",
               lock ? "PosixLockFile" : "PosixUnlockFile", file->obj->path, err);
    }
    errno = err;
    return 0;
  }
  file->locked = lock ? 1 : 0;
  return 1;
}

int PosixLockFile(SysFileRec* file) { return PosixSetLock(file, 1, "PosixLockFile", 1); }

int PosixUnlockFile(SysFileRec* file) { return PosixSetLock(file, 0, "PosixUnlockFile", 1); }

// The object types the agent opens to read: only these can have had their
// access time moved by it.
static bool ReadByOpening(int type) {
  return type == OBJ_FILE || type == OBJ_DIR || type == OBJ_CDF || type == OBJ_DFSMNTPOINT;
}

// Resets refused with EPERM since the last PosixReportResetTotals.
static int resetsRefused = 0;

int PosixResetDtx(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("PosixResetDtx", rcsid, __LINE__);
  // Read only through descriptors opened with O_NOATIME, or never opened (a
  // FIFO, a socket, a device, a link: the stat moved nothing): nothing to
  // set back, and nothing is touched.
  if (obj->atimeKept || !ReadByOpening(obj->type)) return 1;
  // Through a descriptor of the object that its stat recorded (the open one
  // while it is read, else one opened again and checked), never by name;
  // only the access time goes back, whole to the nanosecond as the stat saw
  // it, and the modification time stays as it is now, so that a change made
  // during the backup still shows to the next incremental one.
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(obj->atime);
  times[0].tv_nsec = static_cast<long>(SysObjGetNsec(obj).atime);
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  int owned = 0;
  int fd = SysObjFd(obj, &owned);
  int rc = -1;
  if (fd >= 0 && owned) {
    char name[SYS_FD_PATH_SIZE];
    rc = cmnSys.utimensat(AT_FDCWD, SysFdPath(fd, name), times, 0);
  } else if (fd >= 0) {
    rc = cmnSys.futimens(fd, times);
  }
  int err = errno;
  if (fd >= 0 && owned) cmnSys.close(fd);
  if (rc != 0) {
    // A user backing up files she does not own is refused every reset: one
    // warning names the first, the total comes at the end.
    if (err != EPERM || resetsRefused++ == 0)
      BDA_REPORT("PosixResetDtx", ERH_SEV_WARNING, BDA_MSG_RESET_TIMES, obj->path, ErhStrError(err));
    DbgPlain(-2, "%s: utime on %s failed, errno %d", "PosixResetDtx", obj->path, err);
    errno = err;
    return 0;
  }
  return 1;
}

void PosixReportResetTotals(void) {
  if (resetsRefused > 1)
    BDA_REPORT("PosixReportResetTotals", ERH_SEV_WARNING, BDA_MSG_RESET_TIMES_MORE, resetsRefused - 1,
               ErhStrError(EPERM));
  resetsRefused = 0;
}

char* PosixReadLink(SysObj* obj) {
  if (obj == nullptr) ErhAssert("PosixReadLink", rcsid, __LINE__);
  return nullptr;
}

int PosixDumpAttr(SysObj* obj) {
  (void)obj;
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

// ---- Capacity of a device ------------------------------------------------------

// Back to where the file was; the device is unusable otherwise.
static void SeekBack(SysFileRec* file, off_t offset) {
  if (cmnSys.lseek(file->fd, offset, SEEK_SET) == static_cast<off_t>(-1)) ErhAssert("PosixCapacity", rcsid, __LINE__);
}

int PosixCapacity(SysFileRec* file) {
  if (file == nullptr || file->obj == nullptr) ErhAssert("PosixCapacity", rcsid, __LINE__);
  DbgFcnIn(rcsid, __LINE__, "PosixCapacity", 20, "%s", file->obj->path);
  const char* path = file->obj->path;
  int nonPosix = 1;
  EnvReadInt("ZR4NONPOSIXLSEEK", &nonPosix);
  DbgPlain(20, nonPosix ? "%s: Switched to non-POSIX lseek() support mode!"
                        : "%s: Expecting POSIX compliant lseek() behaviour!",
           "PosixCapacity");
  int64_t block = opt.blkSize;
  off_t oldOffset = cmnSys.lseek(file->fd, 0, SEEK_CUR);
  if (oldOffset == static_cast<off_t>(-1)) {
    int err = errno;
    BDA_REPORT("PosixCapacity", ERH_SEV_MAJOR, BDA_MSG_SEEK, path, StrFromInt64(file->done), ErhStrError(err));
    DbgPlain(-2, "%s: lseek on %s failed, errno %d", "PosixCapacity", path, err);
    oldOffset = 0;
  }
  // Block numbers are blocks; an offset beyond any file offset counts as
  // past the end.
  const DaCapacityRules rules = {block, block, nonPosix, 1, 1};
  int64_t maxOffset = 0;
  bool failed = !DaCapacitySearch(file->fd, &rules, &maxOffset);
  if (failed) {
    DbgPlain(kCapacityLevel, "err: errno=%d, size=0", errno);
    SeekBack(file, oldOffset);
    DbgFcnOut(rcsid, __LINE__, "PosixCapacity", 20, "(int) %d", 0);
    return 0;
  }
  SeekBack(file, oldOffset);
  file->obj->size = maxOffset;
  file->remaining = maxOffset;
  if (showRawCapacity) BDA_REPORT("PosixCapacity", ERH_SEV_NORMAL, BDA_MSG_CAPACITY, path, StrFromInt64(maxOffset));
  DbgFcnOut(rcsid, __LINE__, "PosixCapacity", 20, "(int) %d", 1);
  return 1;
}
