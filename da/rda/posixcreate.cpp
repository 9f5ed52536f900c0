// Creating objects through the restore switch, their hard links, and the
// attributes the POSIX layer applies (ownership, mode, times).
//
// No object is open to others while the restore fills it: regular files and
// device nodes are created with the owner's permission bits only and no
// set-id bits, and the attribute step sets the full mode afterwards (under
// -no_protect, where no mode follows, they get the entry's mode at once).  A
// directory is made, and keeps while its contents come, its owner's bits
// only (its mode without group and other bits, and with the owner's rwx):
// another owner's files restored into it are never open to a third user,
// and nobody else can put a name into it; its own mode comes when the
// restore leaves it.  A FIFO or a device node is held by a descriptor
// opened without following right after mknodat and checked (rda/attrat.h):
// its attributes and its hard links go through that descriptor.  A file's
// hard links are made from the file's own descriptor.
//
// A file the restore makes comes to its name only when it is finished: it
// is written without a name (O_TMPFILE in its folder) and linked in from
// its descriptor at its end, after its attributes, so that a restore that
// ends before (a signal, a kill, a crash) leaves nothing at the name that a
// later run could take for a user's newer file.  In a folder this run made
// and still holds as its own (owner-only, its ids, with the mark of a
// folder being filled; RdaAtMakesOwnFiles), which nobody else can enter,
// the file is made at its name instead, with a mode that marks it
// unfinished (the sticky bit and its owner's bits only,
// RdaIsUnfinishedFile) until its attributes give it its own: a signal
// removes it, and what a kill or a crash leaves is replaced by the next
// run whatever its conflict mode, known by that mode in a folder that still
// has its mark (a user's file of that mode anywhere is not).  linkat never replaces what
// stands at the name: whatever a user put there after the conflict decision
// stays, and the file written is dropped and named.  Where the file system
// has no O_TMPFILE (NFS, some FUSE, old kernels) the file is written under
// a hidden name of its own in the same folder (with a random part nobody
// can take beforehand) and given its name the same way at its end (from
// its descriptor, or moved where the file system has no hard links, never
// over anything); a killed run's leftover there is removed by the next run
// that writes the same file.  A file written over in
// place through a kept link cannot be given its name at the end: while it
// is filled its modification time says that it is unfinished (the epoch,
// or a second before its recorded time), set again after each write, until
// its attributes give it its own.  What is made in a
// folder with a default ACL loses the ACL entries it inherited at once,
// through its descriptor: it carries the ACL of its record, or none.  A
// btrfs subvolume is made by the btrfs program, run with an argument vector
// through the child-program runner: no shell sees the path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/run/runscript.h"
#include "cmn/trace/dbg.h"
#include "rda/attrat.h"
#include "rda/fillmark.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdaids.h"
#include "rda/rdahlink.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "dacmn/linkrule.h"
#include "shared/daseam.h"

static const char rcsid[] = "$Id: /src/da/rda/posixcreate.cpp#1 $";

// Permission bits of a mode (the type bits of a stream's mode dropped).
static const mode_t kPermissionBits = 07777;
// What an object open to nobody else may have while it is restored.
static const mode_t kOwnerBits = 0700;
// The creation mode of directories and files on NFS (the real mode follows
// with the attributes).
static const mode_t kNfsCreateMode = 0777;
// How the hidden names of files written where there is no O_TMPFILE begin.
static const char kHiddenStem[] = ".zelt-restore-";

static bool OnNfs(void) { return SysVolume.fsType == SYS_FSTYPE_NFS; }

// The owner an object this process makes has: its effective user, or
// whatever the server maps it to on NFS.
static uid_t MakerOnVolume(void) { return OnNfs() ? RDA_ANY_OWNER : RdaEffectiveUid(); }

// The mode a file or device node is created with: the owner's bits only,
// unless no mode is applied afterwards.
static mode_t ProtectedMode(mode_t mode) { return opt.noProtection ? mode : (mode & kOwnerBits); }

// The mode of a file made at its name in a folder of the restore's own
// while it is unfinished (less the umask's owner bits).
static const mode_t kUnfinishedMode = S_ISVTX | S_IRUSR | S_IWUSR;

int RdaIsUnfinishedFile(const struct stat* st) {
  const uid_t maker = MakerOnVolume();
  return S_ISREG(st->st_mode) && (st->st_mode & 07077) == S_ISVTX && st->st_nlink == 1 && maker != RDA_ANY_OWNER &&
                 st->st_uid == maker
             ? 1
             : 0;
}

mode_t RdaFillingDirMode(mode_t mode) { return (mode & ~static_cast<mode_t>(077)) | kOwnerBits; }

mode_t RdaPostponedDirMode(const RdaAttrPlace* place, mode_t mode) {
  // Open to others now: an existing folder of its recorded owner, which
  // keeps its mode with the owner's bits.
  if (place->known && (place->st.st_mode & 077) != 0) return mode | kOwnerBits;
  return RdaFillingDirMode(mode);
}

void RdaStopIfOutOfFiles(int err, const char* path) {
  if (err != EMFILE && err != ENFILE) return;
  std::string text = std::string("The restore cannot open more files (") + ErhStrError(err) + ") at " +
                     (path != nullptr ? path : "") + ": it stops here";
  // The file being written is cut: as at a stop by a signal it gets no
  // name (a file written over in place keeps what it got, marked
  // unfinished), so the run again makes it whole in every mode.
  if (SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0 && SysFile.obj != nullptr && SysFile.obj->path != nullptr &&
      SysFile.obj->type == OBJ_FILE) {
    if (path == nullptr || strcmp(path, SysFile.obj->path) != 0)
      text += std::string(", in the middle of ") + SysFile.obj->path + ", which is not restored";
    // A file finished and named whose other names were being made loses its
    // names made; one still being written gets none.
    if (!HardLinkAbandon(&SysFile)) PosixFileDrop(&SysFile);
  }
  text += "; with a higher limit of open files (ulimit -n) " + RdaRunAgainAdvice() + "\n";
  ErhReport("Creation", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  RdaExit(1);
}

// Reports a creation failure (path, system error text) as minor; a restore
// out of descriptors stops.
static void CreationFailed(int number, const char* path, int err) {
  RdaStopIfOutOfFiles(err, path);
  RDA_REPORT("Creation", ERH_SEV_MINOR, number, path, ErhStrError(err));
}

// The ACLs the directory at `path`, just made by another program in a
// folder with a default ACL, inherited go.  0 (also when nothing stands
// there any more), or -1 with errno.
static int DropInheritedByName(const char* path) {
  int fd = RdaAtDir(path, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  return RdaAtDropInherited(fd, 1);
}

// `btrfs subvolume create <path>`, the program found in PATH.  1 when it
// exited 0; else 0 with (84, 83).
static int CreateSubvolume(const char* path) {
  const char* const argv[] = {"btrfs", "subvolume", "create", path, nullptr};
  RdaAtName name;
  bool inherits = RdaAtResolve(path, &name) && RdaAtInherits(name.dirfd);
  int exitCode = 0;
  int rc = CmnRunScriptSimple(nullptr, 4, argv, nullptr, 0, CMN_RUN_SEARCH_PATH | CMN_RUN_NO_OUTPUT | CMN_RUN_NO_STDERR,
                              &exitCode);
  if (rc == CMN_RUN_OK && exitCode == 0 && inherits && DropInheritedByName(path) != 0) {
    RDA_REPORT("Creation", ERH_SEV_MINOR, RDA_MSG_MKDIR, path, ErhStrError(errno));
    return 0;
  }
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

// mkdir in its parent's descriptor with the form a directory keeps while it
// is filled (the entry's mode, 0777 on NFS, owner-only; the entry's mode as
// it is under -no_protect).  1, or 0 with errno set: EEXIST also when the
// name no longer holds the directory made when it is opened.
static int MakeDirectory(const SysActEntry* entry) {
  mode_t mode = OnNfs() ? kNfsCreateMode : (entry->obj.mode & kPermissionBits);
  if (!opt.noProtection) mode = RdaFillingDirMode(mode);
  RdaAtName name;
  if (!RdaAtResolve(entry->obj.path, &name)) return 0;
  int inherits = RdaAtInherits(name.dirfd);
  if (cmnSys.mkdirat(name.dirfd, name.leaf, mode) != 0) return 0;
  return RdaAtMadeDir(entry->obj.path, MakerOnVolume(), inherits, RdaMadeForOwner(entry));
}

int RdaMayWriteThrough(const char* path, const struct stat* link, const struct stat* to, uid_t owner,
                       const char* function) {
  std::string why;
  if (!S_ISLNK(link->st_mode)) {
    // No link (any more) at the name: only a file of root's or the
    // restoring user's is written over there.
    if (to == nullptr || !DaMayFollowLink(to))
      why = std::string(" is a file of user ") + std::to_string(to != nullptr ? to->st_uid : 0) +
            ", not the symbolic link the restore kept";
    else if (to->st_nlink != 1)
      why = " is a file with " + std::to_string(to->st_nlink) + " links";
  } else if (to == nullptr) {
    if (!DaMayFollowLink(link))
      why = " is a symbolic link of user " + std::to_string(link->st_uid) + " that leads to no file";
  } else if (!DaMayFollowLink(link) && link->st_uid != owner) {
    why = " is a symbolic link of user " + std::to_string(link->st_uid) + ", not of the object's owner " +
          std::to_string(owner);
  } else if (!DaMayFollowLink(link) && link->st_uid != to->st_uid) {
    why = " is a symbolic link of user " + std::to_string(link->st_uid) + " to a file of user " +
          std::to_string(to->st_uid);
  } else if (to->st_nlink != 1) {
    why = " leads to a file with " + std::to_string(to->st_nlink) + " links";
  }
  if (why.empty()) return 1;
  std::string text = std::string("Not restored: ") + path + why + ", which the restore does not write through\n";
  ErhReport(function, ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return 0;
}

int RdaRefusedSwappedLink(const char* path, const char* function) {
  int err = errno;
  if (err != ELOOP || strcmp(RdaAtFailedAt(), path) != 0) return 0;
  std::string text = std::string("Not restored: ") + path +
                     " is no longer the symbolic link the restore looked at, which the restore does not follow\n";
  ErhReport(function, ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  errno = err;
  return 1;
}

// The file of status 43 written over in place: what a symbolic link kept in
// its place leads to (rda/rdaat.h), and only where RdaMayWriteThrough lets
// it for the recorded owner `owner`.  What it leads to is looked at through
// an O_PATH descriptor and opened for writing through that descriptor, so
// no device is opened and nothing but the regular file checked is written;
// a missing file is made (O_EXCL) only through a link of root's or the
// restoring user's, and only through the link judged (held since its
// look), in the directory its text leads to, without the ACL entries that
// directory would hand down.  A descriptor, or -1 with errno; *reported
// when the refusal was reported already; *linkOwner the owner of the link
// written through.
static int OpenInPlace(const char* path, mode_t mode, uid_t owner, bool* reported, uid_t* linkOwner) {
  *reported = false;
  struct stat link {}, to {};
  int held = RdaAtFollow(path, O_PATH, 0, &link);
  *linkOwner = link.st_uid;
  if (held < 0 && errno == ENOENT && S_ISLNK(link.st_mode)) {
    if (!RdaMayWriteThrough(path, &link, nullptr, owner, "Creation")) {
      *reported = true;
      errno = EPERM;
      return -1;
    }
    held = RdaAtFollow(path, O_WRONLY | O_CREAT | O_EXCL, mode, nullptr, &link);
    if (held < 0) {
      *reported = RdaRefusedSwappedLink(path, "Creation") != 0;
    } else if (RdaAtDropInherited(held, 0) != 0) {
      int err = errno;
      cmnSys.close(held);
      held = -1;
      errno = err;
    }
    return held;
  }
  if (held < 0) {
    *reported = RdaRefusedSwappedLink(path, "Creation") != 0;
    return -1;
  }
  int fd = -1;
  int err = EINVAL;
  if (cmnSys.fstat(held, &to) != 0) {
    err = errno;
  } else if (!S_ISREG(to.st_mode)) {
    err = EINVAL;
  } else if (!RdaMayWriteThrough(path, &link, &to, owner, "Creation")) {
    *reported = true;
    err = EPERM;
  } else {
    char name[64];
    fd = cmnSys.open(RdaAtProcName(held, nullptr, name, sizeof name), O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
    err = errno;
  }
  cmnSys.close(held);
  struct stat st;
  if (fd >= 0 && (cmnSys.fstat(fd, &st) != 0 || st.st_dev != to.st_dev || st.st_ino != to.st_ino ||
                  st.st_nlink != 1 || cmnSys.ftruncate(fd, 0) != 0)) {
    err = errno != 0 ? errno : EINVAL;
    cmnSys.close(fd);
    fd = -1;
  }
  errno = err;
  return fd;
}

// The object of the file CreateFile opened last when it was written over in
// place, else null; the owner of the link it was written through when that
// link is another user's than root's or the restoring user's.
static const SysObj* inPlace;
static uid_t inPlaceUsersLink = RDA_ANY_OWNER;

// Only while that file is open: the entry's place in the chain is the
// next object's at that depth once the file is closed (or failed to open).
int RdaFileInPlace(const SysObj* obj) {
  return obj != nullptr && obj == inPlace && SysFile.obj == obj && SysFile.state == SYS_FILE_OPEN ? 1 : 0;
}

uid_t RdaFileThroughUsersLink(const SysObj* obj) { return RdaFileInPlace(obj) ? inPlaceUsersLink : RDA_ANY_OWNER; }

// linkat from the object of descriptor `fd` to `leaf` of `dirfd`: by the
// descriptor itself, or, without the capability that takes (not root), by
// its /proc name.
static int LinkFromFd(int fd, int dirfd, const char* leaf) {
  // Refused once for want of the capability, it is not asked again.
  static bool byProcName = false;
  if (!byProcName) {
    if (cmnSys.linkat(fd, "", dirfd, leaf, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
  }
  char name[64];
  int rc = cmnSys.linkat(AT_FDCWD, RdaAtProcName(fd, nullptr, name, sizeof name), dirfd, leaf, AT_SYMLINK_FOLLOW);
  if (rc == 0) byProcName = true;
  return rc;
}

// ---- How the file being written comes to its name ---------------------------------

namespace {

enum class Naming {
  kNone,     // nothing pending (no file, or given its name already)
  kUnnamed,  // O_TMPFILE: no name yet
  kHidden,   // under its hidden name
  kMarked,   // at its name in a folder of the restore's own, its mode marking it unfinished
  kInPlace,  // at its place, marked unfinished
};

// The file CreateFile opened last, while it is not at its name yet (or,
// written in place, not finished yet): its object, descriptor, how it is
// written and, in place, the modification time that marks it.  A file made
// without a name or under its hidden name keeps its folder's descriptor and
// its name there as the walk gave them (valid while the walk closed no
// folder descriptor: `generation`), its hidden name, and, when it was made
// with the ids and the mode it is to have, those (`made`).  A file made at
// its name with the unfinished mode keeps the mode it is to have less the
// umask (`mode`) and whether it still has the unfinished one (`marked`).
struct Pending {
  const SysObj* obj = nullptr;
  int fd = -1;
  Naming how = Naming::kNone;
  struct timespec mark = {0, 0};
  int dirfd = AT_FDCWD;
  const char* leaf = nullptr;  // in the object's path, which outlives the pending file
  unsigned long generation = 0;
  std::string hidden;
  bool madeKnown = false;
  struct stat made {};
  mode_t mode = 0;
  bool marked = false;
};
Pending pending;

// The pending file is the one open in SysFile for `obj` (any object when
// null).
bool PendingIsOpen(const SysObj* obj) {
  return pending.how != Naming::kNone && pending.obj != nullptr && (obj == nullptr || obj == pending.obj) &&
         SysFile.obj == pending.obj && SysFile.fd == pending.fd && SysFile.state == SYS_FILE_OPEN;
}

// The folder and the name of a path cut by RdaAtResolve.  With the walk off
// (AT_FDCWD and the whole path) the folder is the path's own text before
// its last "/".
struct Place {
  int dirfd;
  std::string folder;  // relative to dirfd: "." below a descriptor
  std::string leaf;    // relative to dirfd
  std::string base;    // the last component
};

Place PlaceOf(const RdaAtName& name) {
  Place p{name.dirfd, ".", name.leaf, name.leaf};
  if (name.dirfd == AT_FDCWD) {
    size_t slash = p.leaf.rfind('/');
    if (slash != std::string::npos) {
      p.folder = slash == 0 ? "/" : p.leaf.substr(0, slash);
      p.base = p.leaf.substr(slash + 1);
    }
  }
  return p;
}

}  // namespace

std::string RdaHiddenPrefix(const char* base) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a of the name
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(base); *c != '\0'; c++) {
    h ^= *c;
    h *= 1099511628211ull;
  }
  char prefix[48];
  snprintf(prefix, sizeof prefix, "%s%016llx-", kHiddenStem, static_cast<unsigned long long>(h));
  return prefix;
}

namespace {

// Hidden names tried for one file at most: each with a random part of its
// own, so a try fails only where something stands at a name nobody could
// guess.
const int kHiddenTries = 16;
// Hex digits of the hash and of the random part of a hidden name.
const size_t kHashDigits = 16, kRandomDigits = 16;

// 16 hex digits of the kernel's random bytes, never waiting for them (an
// early boot that has none yet takes the bytes the kernel has).  false when
// the kernel gives none.
bool RandomPart(std::string* out) {
  unsigned char bytes[kRandomDigits / 2];
  ssize_t n = cmnSys.getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
#ifdef GRND_INSECURE
  if (n < 0 && errno == EAGAIN) n = cmnSys.getrandom(bytes, sizeof bytes, GRND_INSECURE);
#endif
  if (n != static_cast<ssize_t>(sizeof bytes)) return false;
  static const char kHex[] = "0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
  }
  return true;
}

// `name` relative to the descriptor of the place `p`.
std::string At(const Place& p, const std::string& name) {
  if (p.dirfd != AT_FDCWD || p.folder == ".") return name;
  return p.folder + (p.folder == "/" ? "" : "/") + name;
}

bool IsHex(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The hash part of a hidden name the restore makes (".zelt-restore-", 16
// hex digits, "-" and 16 random hex digits; an older restore's with "-" and
// one digit of its attempt, or without either), or "" for any other name.
std::string HiddenKey(const char* name) {
  const size_t stem = sizeof kHiddenStem - 1;
  size_t n = strlen(name);
  if (n < stem + kHashDigits || strncmp(name, kHiddenStem, stem) != 0 || !IsHex(name + stem, kHashDigits)) return "";
  const char* rest = name + stem + kHashDigits;
  size_t more = n - stem - kHashDigits;
  bool known = more == 0 || (more == 2 && rest[0] == '-' && rest[1] >= '1' && rest[1] <= '9') ||
               (more == 1 + kRandomDigits && rest[0] == '-' && IsHex(rest + 1, kRandomDigits));
  return known ? std::string(name, stem + kHashDigits) + "-" : "";
}

// Removes the hidden name `hidden` when it is what a run of the restore
// made: with `made`, the file of that status; without, a leftover of a
// killed run, which is a regular file with that one name whose owner is the
// restore's maker.  Where the maker cannot be told (NFS maps it), nothing
// is taken for a leftover.  0 (also when the name is free), or -1 with
// errno (EEXIST: something else stands there).
int RemoveHidden(int dirfd, const std::string& hidden, const struct stat* made) {
  struct stat st;
  if (cmnSys.fstatat(dirfd, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  const uid_t maker = MakerOnVolume();
  bool ours = made != nullptr ? st.st_dev == made->st_dev && st.st_ino == made->st_ino
                              : S_ISREG(st.st_mode) && st.st_nlink == 1 && maker != RDA_ANY_OWNER && st.st_uid == maker;
  if (!ours) {
    errno = EEXIST;
    return -1;
  }
  DbgPlain(10, "[%s] %s removed", "PosixCreateObject", hidden.c_str());
  return cmnSys.unlinkat(dirfd, hidden.c_str(), 0);
}

// The leftovers of killed runs in the folders where this run wrote a file
// under a hidden name, listed once per folder (by its device and inode)
// when the first such file is made there: the hidden names of regular files
// with one link of the restore's maker, by the hash part of their name.
std::map<std::pair<dev_t, ino_t>, std::map<std::string, std::vector<std::string>>> leftovers;

// Removes what killed runs left in the folder of `p` under the hidden names
// of `base` (its hash part `key`).  Not on NFS, where the maker cannot be
// told: nothing there is taken for a leftover.
void RemoveLeftovers(const Place& p, const std::string& key) {
  const uid_t maker = MakerOnVolume();
  if (maker == RDA_ANY_OWNER) return;
  int fd = cmnSys.openat(p.dirfd, p.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat folder;
  if (cmnSys.fstat(fd, &folder) != 0) {
    cmnSys.close(fd);
    return;
  }
  auto found = leftovers.find({folder.st_dev, folder.st_ino});
  if (found == leftovers.end()) {
    std::map<std::string, std::vector<std::string>> names;
    if (DIR* d = cmnSys.fdopendir(fd)) {
      fd = -1;  // the listing owns it
      for (struct dirent* e = cmnSys.readdir(d); e != nullptr; e = cmnSys.readdir(d)) {
        std::string k = HiddenKey(e->d_name);
        struct stat st;
        if (!k.empty() && cmnSys.fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == maker)
          names[k].push_back(e->d_name);
      }
      cmnSys.closedir(d);
    }
    found = leftovers.emplace(std::make_pair(folder.st_dev, folder.st_ino), std::move(names)).first;
  }
  if (fd >= 0) cmnSys.close(fd);
  auto hit = found->second.find(key);
  if (hit == found->second.end()) return;
  for (const std::string& name : hit->second)
    if (RemoveHidden(p.dirfd, At(p, name), nullptr) != 0)
      DbgPlain(10, "[%s] %s stays: errno %d", "PosixCreateObject", name.c_str(), errno);
  found->second.erase(hit);
}

// What stands at a hidden name, for the report of a file that cannot be
// written: "a symbolic link of user 1000".
std::string WhatStands(const struct stat& st) {
  const char* kind = S_ISLNK(st.st_mode)   ? "a symbolic link"
                     : S_ISDIR(st.st_mode) ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISREG(st.st_mode) && st.st_nlink != 1
                         ? "a file with more than one link"
                     : S_ISREG(st.st_mode) ? "a file"
                                           : "a device node";
  return std::string(kind) + " of user " + std::to_string(st.st_uid);
}

// Test seam: in a build with test seams, ZELT_TEST_NO_TMPFILE set makes
// every file system one without O_TMPFILE.
bool NoTmpfileSeam() {
  static const bool noTmpfile = DaSeamsEnabled() && getenv("ZELT_TEST_NO_TMPFILE") != nullptr;
  return noTmpfile;
}

// Opens the file at `name` for writing without its name: O_TMPFILE in its
// folder (permission bits `unnamedMode`), else (no O_TMPFILE there) under
// a hidden name of its own (`hiddenMode`, RdaHiddenPrefix and a random
// part), made with O_EXCL, after the leftovers of killed runs for the same
// name there are removed; where something stands at it, another random
// part (kHiddenTries in all).  A descriptor (*how says which, *hidden the
// hidden name), or -1 with errno; *reported when it was reported already
// (no name free: major, naming what stands at the first).
int OpenUnnamed(const RdaAtName& name, const char* path, mode_t unnamedMode, mode_t hiddenMode, Naming* how,
                std::string* hidden, bool* reported) {
  const bool noTmpfile = NoTmpfileSeam();
  const int flags = O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC;
  *how = Naming::kUnnamed;
  *reported = false;
  int fd = -1;
  if (noTmpfile)
    errno = EOPNOTSUPP;
  else if (name.dirfd != AT_FDCWD)
    fd = cmnSys.openat(name.dirfd, ".", flags, unnamedMode);
  else
    fd = cmnSys.openat(AT_FDCWD, PlaceOf(name).folder.c_str(), flags, unnamedMode);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  DbgPlain(10, "[%s] no O_TMPFILE for %s (errno %d): a hidden name", "PosixCreateObject", name.leaf, errno);
  *how = Naming::kHidden;
  const Place p = PlaceOf(name);
  const std::string key = RdaHiddenPrefix(p.base.c_str());
  RemoveLeftovers(p, key);
  const int made = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  std::string blocked, part;
  for (int attempt = 0; attempt < kHiddenTries; attempt++) {
    if (!RandomPart(&part)) {
      blocked = "no random bytes of the kernel for its name";
      break;
    }
    *hidden = At(p, key + part);
    fd = cmnSys.openat(p.dirfd, hidden->c_str(), made, hiddenMode);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Something stands at a name nobody could have guessed: it stays, and
    // another name is taken.
    struct stat there {};
    cmnSys.fstatat(p.dirfd, hidden->c_str(), &there, AT_SYMLINK_NOFOLLOW);
    DbgPlain(10, "[%s] %s holds %s: another name", "PosixCreateObject", hidden->c_str(), WhatStands(there).c_str());
    if (blocked.empty()) blocked = "the first, " + key + part + ", holds " + WhatStands(there);
  }
  std::string text = std::string("Not restored: ") + path + " cannot be written: where the file system has no " +
                     "unnamed files, the restore writes it under a hidden name beside it, and it found none free (" +
                     blocked + ")\n";
  ErhReport("Creation", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  *reported = true;
  hidden->clear();
  errno = EEXIST;
  return -1;
}

// The modification time that marks a file written in place as unfinished:
// older than the time it is to get.
struct timespec UnfinishedMark(int64_t mtime) {
  struct timespec mark = {0, 0};
  if (mtime <= 0) mark.tv_sec = static_cast<time_t>(mtime - 1);
  return mark;
}

void MarkUnfinished(int fd, const struct timespec& mark) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mark};
  if (cmnSys.futimens(fd, times) != 0) DbgPlain(-2, "[%s] futimens failed: errno %d", "PosixCreateObject", errno);
}

}  // namespace

// Creates the entry's file without its name (rda/posix.h, PosixFileLinkIn)
// below its parent's descriptor, without the ACL entries a default ACL of
// its folder hands down; `mode` is its permission bits.  A file made without
// a name (O_TMPFILE) is reached by nobody else until it gets one, after its
// attributes: where its folder gives it the process's ids
// (RdaAtMakesOwnFiles) and it has no set-id bits, it is made with its mode
// at once, and the attribute step leaves out the owner and the mode it has
// (RdaAttrPlaceOf).  Under a hidden name it is open to its owner alone
// until its attributes.  *reported when a failure was reported already.
static int CreateNewFile(const SysObj* obj, mode_t mode, bool* reported) {
  *reported = false;
  RdaAtName name;
  if (!RdaAtResolve(obj->path, &name)) return -1;
  int inherits = RdaAtInherits(name.dirfd);
  const bool own = !inherits && !opt.noProtection && !OnNfs() && (mode & 07000) == 0 && RdaAtMakesOwnFiles(name.dirfd);
  Naming how = Naming::kMarked;
  std::string hidden;
  int fd = -1;
  // The test seam that takes O_TMPFILE away takes this way too, so that the
  // hidden names are tried in the folders a restore makes.
  if (own && !NoTmpfileSeam()) {
    fd = cmnSys.openat(name.dirfd, name.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                       kUnfinishedMode);
    // Something there (the walk's view was old): made without a name, so
    // that linkat later refuses to replace it.
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0)
    fd = OpenUnnamed(name, obj->path, own ? mode : ProtectedMode(mode), ProtectedMode(mode), &how, &hidden, reported);
  if (fd >= 0 && inherits && RdaAtDropInherited(fd, 0) != 0) {
    int err = errno;
    cmnSys.close(fd);
    if (how == Naming::kHidden) cmnSys.unlinkat(name.dirfd, hidden.c_str(), 0);
    fd = -1;
    errno = err;
  }
  if (fd >= 0) {
    pending.obj = obj;
    pending.fd = fd;
    pending.how = how;
    pending.dirfd = name.dirfd;
    pending.leaf = name.leaf;
    pending.generation = RdaAtHeldGeneration();
    pending.hidden = hidden;
    pending.madeKnown = (how == Naming::kUnnamed || how == Naming::kMarked) && own;
    pending.mode = mode & ~RdaProcessUmask();
    pending.marked = how == Naming::kMarked;
    if (pending.madeKnown) {
      pending.made.st_uid = RdaEffectiveUid();
      pending.made.st_gid = RdaEffectiveGid();
      pending.made.st_mode = S_IFREG | (pending.marked ? kUnfinishedMode & ~RdaProcessUmask() : pending.mode);
    }
  }
  return fd;
}

int PosixFileMadeAs(const SysObj* obj, struct stat* st) {
  if (!PendingIsOpen(obj) || !pending.madeKnown) return 0;
  *st = pending.made;
  return 1;
}

void PosixFileModeSet(int fd) {
  if (pending.how == Naming::kMarked && fd == pending.fd && PendingIsOpen(nullptr)) pending.marked = false;
}

// The folder and the name where the file `p` (pending until now) gets its
// name: those its creation was given, while the walk closed no folder
// descriptor since; else its path cut again.
static bool PendingPlace(const Pending& p, const char* path, RdaAtName* name) {
  if (p.dirfd != AT_FDCWD && p.generation == RdaAtHeldGeneration()) {
    *name = {p.dirfd, p.leaf, 1};
    return true;
  }
  return RdaAtResolve(path, name) != 0;
}

// Gives the pending file under its hidden name its name where the file
// system makes no second name: moved, never over anything that stands at
// the name, and only while the hidden name holds the file written.  0, or
// -1 with errno.
static int MoveHidden(const Place& p, const std::string& hidden, const struct stat& made) {
  struct stat st;
  if (cmnSys.fstatat(p.dirfd, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (st.st_dev != made.st_dev || st.st_ino != made.st_ino) {
    errno = ENOENT;
    return -1;
  }
  if (renameat2(p.dirfd, hidden.c_str(), p.dirfd, p.leaf.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // No RENAME_NOREPLACE either: moved only while nothing stands there.
  if (cmnSys.fstatat(p.dirfd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return cmnSys.renameat(p.dirfd, hidden.c_str(), p.dirfd, p.leaf.c_str());
}

int PosixFileLinkIn(SysFileRec* file, int whole) {
  if (file != &SysFile || !PendingIsOpen(nullptr)) return 1;
  const Pending was = std::move(pending);
  pending = Pending{};
  const int fd = was.fd;
  const char* path = file->obj->path;
  if (was.how == Naming::kInPlace) {
    // Finished: where its attributes gave it no time of its own (-touch, a
    // volume that refused it), it gets the time of this restore.  Not
    // finished (the stream ended or was damaged in it, the restore was
    // aborted): it keeps the mark, whatever its attributes set.
    struct stat st;
    if (!whole) {
      MarkUnfinished(fd, was.mark);
    } else if (cmnSys.fstat(fd, &st) == 0 && st.st_mtim.tv_sec == was.mark.tv_sec &&
               st.st_mtim.tv_nsec == was.mark.tv_nsec) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      cmnSys.futimens(fd, times);
    }
    return 1;
  }
  PosixFlushData();  // its data is in before it has a name
  if (was.how == Naming::kMarked) {
    // At its name already: not whole, it is marked as a cut file is
    // below; whole, it loses the unfinished mode where its attributes gave
    // it none (they leave out a mode it was made with).
    if (!whole) {
      cmnSys.fchmod(fd, ProtectedMode(was.mode & kPermissionBits));
      MarkUnfinished(fd, UnfinishedMark(file->obj->mtime));
    } else if (was.marked && cmnSys.fchmod(fd, was.mode & kPermissionBits) != 0) {
      CreationFailed(RDA_MSG_OPEN, path, errno);
      return 0;
    }
    return 1;
  }
  // A file that is not whole gets its name with what came of it, marked
  // unfinished by its modification time, so that a restore run again
  // replaces it and never keeps it as the same or a newer file; open to its
  // owner alone, as it would be had it been made so.
  if (!whole) {
    if (was.madeKnown) cmnSys.fchmod(fd, ProtectedMode(was.made.st_mode & kPermissionBits));
    MarkUnfinished(fd, UnfinishedMark(file->obj->mtime));
  }
  RdaAtName name;
  struct stat made;
  int rc = -1;
  int err = EBADF;
  if (was.how == Naming::kHidden && cmnSys.fstat(fd, &made) != 0) {
    err = errno;
  } else if (!PendingPlace(was, path, &name)) {
    err = errno;
  } else {
    rc = LinkFromFd(fd, name.dirfd, name.leaf);
    err = errno;
    if (was.how == Naming::kHidden) {
      const Place p = PlaceOf(name);
      if (rc != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK)) {
        rc = MoveHidden(p, was.hidden, made);
        err = errno;
      }
      // Linked in, or not given its name at all: the hidden name goes (a
      // name moved is gone already).
      if (RemoveHidden(p.dirfd, was.hidden, &made) != 0)
        DbgPlain(-2, "[%s] %s cannot be removed: errno %d", "PosixFileLinkIn", was.hidden.c_str(), errno);
    }
  }
  if (rc == 0) return 1;
  // Something took the name after the conflict decision (or the folder is
  // gone): it stays, and the file written goes with its descriptor.
  CreationFailed(RDA_MSG_OPEN, path, err);
  return 0;
}

void PosixFileDrop(SysFileRec* file) {
  if (file != &SysFile || !PendingIsOpen(nullptr)) return;
  if (pending.how == Naming::kInPlace) {
    // It stays where it is: its data as far as it came, marked unfinished.
    PosixFlushData();
    MarkUnfinished(pending.fd, pending.mark);
  } else if (pending.how == Naming::kHidden) {
    RdaAtName name;
    struct stat made;
    if (cmnSys.fstat(pending.fd, &made) == 0 && PendingPlace(pending, file->obj->path, &name))
      RemoveHidden(name.dirfd, pending.hidden, &made);
  } else if (pending.how == Naming::kMarked) {
    // Its name goes while it still holds the file made.
    RdaAtName name;
    struct stat made, there;
    if (cmnSys.fstat(pending.fd, &made) == 0 && PendingPlace(pending, file->obj->path, &name) &&
        cmnSys.fstatat(name.dirfd, name.leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == made.st_dev &&
        there.st_ino == made.st_ino)
      cmnSys.unlinkat(name.dirfd, name.leaf, 0);
  }
  pending = Pending{};
  PosixCloseFile(file);
}

int PosixFileUnnamedFd(const SysObj* obj) {
  if (!PendingIsOpen(obj) || pending.how == Naming::kInPlace) return -1;
  return pending.fd;
}

void PosixFileWritten(void) {
  if (pending.how == Naming::kInPlace && PendingIsOpen(nullptr)) MarkUnfinished(pending.fd, pending.mark);
}

// Creates (or, for status 43, truncates) the entry's file and makes it the
// file open in SysFile.
static int CreateFile(SysActEntry* entry) {
  PosixFlushData();  // the file open before, if its end did not write it
  const char* path = entry->obj.path;
  const mode_t full = OnNfs() ? kNfsCreateMode : (entry->obj.mode & kPermissionBits);
  const mode_t mode = ProtectedMode(full);
  bool reported = false;
  inPlace = entry->status == SYS_ACT_KEEP ? &entry->obj : nullptr;
  inPlaceUsersLink = RDA_ANY_OWNER;
  uid_t linkOwner = RDA_ANY_OWNER;
  pending = Pending{};
  int fd = inPlace != nullptr ? OpenInPlace(path, mode, entry->obj.uid, &reported, &linkOwner)
                              : CreateNewFile(&entry->obj, full, &reported);
  if (inPlace != nullptr && linkOwner != 0 && linkOwner != RdaEffectiveUid()) inPlaceUsersLink = linkOwner;
  if (inPlace != nullptr && fd >= 0) {
    // Emptied: from now on it is marked unfinished until it is.
    pending.obj = &entry->obj;
    pending.fd = fd;
    pending.how = Naming::kInPlace;
    pending.mark = UnfinishedMark(entry->obj.mtime);
    MarkUnfinished(fd, pending.mark);
  }
  if (fd < 0) {
    int err = errno;
    SysFile.state = SYS_FILE_FAILED;
    SysFile.fd = -1;
    if (!reported) CreationFailed(RDA_MSG_OPEN, path, err);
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

int RdaMakeNode(const SysActEntry* entry, mode_t typeBits, mode_t permissions, const char* function) {
  const char* path = entry->obj.path;
  RdaAtName name;
  const bool resolved = RdaAtResolve(path, &name) != 0;
  const int inherits = resolved ? RdaAtInherits(name.dirfd) : 0;
  if (!resolved ||
      cmnSys.mknodat(name.dirfd, name.leaf, typeBits | permissions, static_cast<dev_t>(entry->obj.rdev)) != 0) {
    int err = errno;
    RdaStopIfOutOfFiles(err, path);
    RDA_REPORT(function, ERH_SEV_MINOR, RDA_MSG_MKNOD, path, ErhStrError(err));
    return 0;
  }
  // Held at once: a name given to another object meanwhile gets nothing.
  if (RdaAttrHoldMade(path, name.dirfd, name.leaf, typeBits, MakerOnVolume())) {
    if (!inherits || RdaAtDropInherited(RdaAttrHeldFd(path), 0) == 0) return 1;
    RDA_REPORT(function, ERH_SEV_MINOR, RDA_MSG_MKNOD, path, ErhStrError(errno));
    RdaAttrRelease();
    return 0;
  }
  std::string text = std::string("Not restored: ") + path +
                     " was replaced by another object right after it was made; nothing is set on it\n";
  ErhReport(function, ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return 0;
}

// mknod of a FIFO or a device node of the entry.
static int MakeNode(const SysActEntry* entry, mode_t typeBits) {
  mode_t permissions = entry->obj.mode & kPermissionBits;
  // A FIFO keeps the entry's mode; a device node is open to its owner only
  // until the attribute step.
  if (typeBits != S_IFIFO) permissions = ProtectedMode(permissions);
  return RdaMakeNode(entry, typeBits, permissions, "Creation");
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

// The descriptor of the object of `entry` as the restore made it: the file
// open for it, or what RdaAttrHoldMade holds; -1 when none.
static int MadeFd(const SysActEntry* entry) {
  if (SysFile.obj == &entry->obj && SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0) return SysFile.fd;
  return RdaAttrHeldFd(entry->obj.path);
}

int RdaMakeHardLink(SysActEntry* entry, const char* newPath, int severity) {
  if (entry == nullptr || entry->obj.path == nullptr || newPath == nullptr)
    ErhAssert("RdaMakeHardLink", rcsid, __LINE__);
  // A file written through a user's link is hers: no other name of the
  // stream (another owner's place) becomes it.
  if (RdaFileThroughUsersLink(&entry->obj) != RDA_ANY_OWNER) {
    RDA_REPORT("Creation of hard links", severity, RDA_MSG_HLINK, newPath, entry->obj.path, ErhStrError(EPERM));
    return 0;
  }
  // From the object's own descriptor, never from its name, which a user who
  // may write its directory could have given to another file; the new name
  // must then hold that very object.
  int fd = MadeFd(entry);
  RdaAtName to;
  struct stat made, there;
  int err = EBADF;
  int rc = -1;
  if (fd >= 0 && cmnSys.fstat(fd, &made) == 0 && RdaAtResolve(newPath, &to)) {
    rc = LinkFromFd(fd, to.dirfd, to.leaf);
    err = errno;
    if (rc == 0 && (cmnSys.fstatat(to.dirfd, to.leaf, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                    there.st_dev != made.st_dev || there.st_ino != made.st_ino)) {
      rc = -1;
      err = EXDEV;
    }
  } else if (fd >= 0) {
    err = errno;
  }
  if (rc != 0) {
    RdaStopIfOutOfFiles(err, newPath);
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
  RdaStopIfOutOfFiles(err, path);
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
  // A directory given its own attributes is no longer being filled: its
  // mark goes (as in the Linux layer: root's after its owner and mode).
  const bool finishing = !postponedDir && (obj.type == OBJ_DIR || obj.type == OBJ_CDF || obj.type == OBJ_DFSMNTPOINT);
  const bool asRoot = RdaEffectiveUid() == 0;
  if (finishing && !asRoot) RdaAttrDropFillMark(&place, entry);
  if (!opt.noProtection) {
    mode_t mode = obj.mode & kPermissionBits;
    if (postponedDir) {
      // The process fills the directory as its owner; one it made, or took
      // over from another owner, nobody else may enter meanwhile.
      mode = RdaPostponedDirMode(&place, mode);
    } else if (!nfs && RdaFileThroughUsersLink(&obj) == RDA_ANY_OWNER && !RdaAttrHasOwner(&place, obj.uid, obj.gid) &&
               RdaAttrChown(&place, obj.uid, obj.gid) != 0) {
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
    if (nfs && !postponedDir && RdaFileThroughUsersLink(&obj) == RDA_ANY_OWNER &&
        RdaAttrChown(&place, obj.uid, obj.gid) != 0)
      DbgPlain(10, "Can not chown - NFS \n");
  }
  if (finishing && asRoot) RdaAttrDropFillMark(&place, entry);
  if (opt.touch) return 1;
  if (nfs && !RdaAttrWritable(&place)) {
    DbgPlain(10, "Can not change DTX - NFS type:%u", SysVolume.fsType);
    return 1;
  }
  if (!RdaAttrResetTimes(&place, &entry->obj)) AttributeFailed(RDA_MSG_ATTR_TIMES, obj.path, errno);
  return 1;
}
