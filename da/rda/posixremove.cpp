// Removing an existing object before another is restored in its place.
//
// Removal runs in this process, never through a shell: a directory is
// emptied depth first, each step relative to a descriptor of the directory
// it works in, so no path is resolved twice and no name needs quoting.  The
// walk keeps its levels on a stack of its own and one directory open, so a
// deep tree costs neither the process's stack nor its descriptors; beyond
// kMaxRemoveDepth levels it stops, and the object is reported and stays.  A
// symbolic link is removed, never entered; a directory on another file
// system (a mount point inside the tree, or the object itself) is never
// entered, and stays.  Whether the object went is decided at the end by
// lstat of the path, not by the steps.  A file that cannot be removed is,
// with -move_busy, renamed to "#name" in its own directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"
#include "rda/ckprestore.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"

static const char rcsid[] = "$Id: /src/da/rda/posixremove.cpp#1 $";

static const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// How deep below the object removed the removal goes: far deeper than any
// path a restore makes (1022 bytes), bounded so that a tree a user left
// costs bounded memory.
static const size_t kMaxRemoveDepth = 4096;

// The names in the directory open at `fd` (without "." and ".."); false when
// it cannot be read.  Read whole before anything is removed from it.
static bool ListNames(int fd, std::vector<std::string>* names) {
  int copy = cmnSys.openat(fd, ".", kDirFlags, 0);
  if (copy < 0) return false;
  DIR* dir = cmnSys.fdopendir(copy);
  if (dir == nullptr) {
    cmnSys.close(copy);
    return false;
  }
  errno = 0;
  bool ok = true;
  for (;;) {
    struct dirent* entry = cmnSys.readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  cmnSys.closedir(dir);
  return ok;
}

// One directory of the tree being removed: its identity, its name in the
// directory above, the names read from it and the next one to take.
struct Level {
  dev_t dev;
  ino_t ino;
  std::string name;
  std::vector<std::string> names;
  size_t next;
};

// Where the directory at the top of `stack` lies, for traces: the object
// removed and the depth below it (a whole path would cost the depth again
// at every level).
static std::string PathOf(const std::string& top, const std::vector<Level>& stack) {
  return stack.size() <= 1 ? top : top + " (" + std::to_string(stack.size() - 1) + " levels below)";
}

// Empties the directory `leaf` of the directory open at `parent`, which
// must be the one `seen`, depth first, without recursion: the levels are a
// stack of their own, and only the directory worked in is open (the way up
// is its "..", checked to be the level above, so a level moved meanwhile
// ends the removal).  A directory more than kMaxRemoveDepth levels below the
// top is left with what it holds, and the removal says so (false).  Every
// other failure is traced and the removal goes on with the rest.
static bool EmptyTree(int parent, const char* leaf, const struct stat& seen, const std::string& path) {
  int fd = cmnSys.openat(parent, leaf, kDirFlags, 0);
  struct stat opened;
  if (fd < 0 || cmnSys.fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    DbgPlain(-2, "[%s] cannot open %s, errno %d", "PosixFullDeleteTree", path.c_str(), errno);
    if (fd >= 0) cmnSys.close(fd);
    return true;
  }
  const dev_t dev = seen.st_dev;
  std::vector<Level> stack;
  stack.push_back({seen.st_dev, seen.st_ino, leaf, {}, 0});
  if (!ListNames(fd, &stack.back().names))
    DbgPlain(-2, "[%s] cannot list %s, errno %d", "PosixFullDeleteTree", path.c_str(), errno);
  bool whole = true;
  while (fd >= 0) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      // This level is empty (as far as it goes): up, and it goes.
      if (stack.size() == 1) break;
      Level done = std::move(stack.back());
      stack.pop_back();
      int up = cmnSys.openat(fd, "..", kDirFlags, 0);
      struct stat st;
      if (up < 0 || cmnSys.fstat(up, &st) != 0 || st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) {
        DbgPlain(-2, "[%s] %s was moved during its removal: stopped", "PosixFullDeleteTree",
                 PathOf(path, stack).c_str());
        if (up >= 0) cmnSys.close(up);
        whole = false;
        break;
      }
      cmnSys.close(fd);
      fd = up;
      if (cmnSys.unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0)
        DbgPlain(-2, "[%s] rmdir %s/%s failed, errno %d", "PosixFullDeleteTree", PathOf(path, stack).c_str(),
                 done.name.c_str(), errno);
      continue;
    }
    std::string name = level.names[level.next++];
    struct stat st;
    if (cmnSys.fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      DbgPlain(-2, "[%s] lstat %s/%s failed, errno %d", "PosixFullDeleteTree", PathOf(path, stack).c_str(),
               name.c_str(), errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (cmnSys.unlinkat(fd, name.c_str(), 0) != 0)
        DbgPlain(-2, "[%s] unlink %s/%s failed, errno %d", "PosixFullDeleteTree", PathOf(path, stack).c_str(),
                 name.c_str(), errno);
      continue;
    }
    if (st.st_dev != dev) {
      DbgPlain(-2, "[%s] %s/%s is on another file system: left", "PosixFullDeleteTree", PathOf(path, stack).c_str(),
               name.c_str());
      continue;
    }
    if (stack.size() > kMaxRemoveDepth) {
      whole = false;
      continue;
    }
    int child = cmnSys.openat(fd, name.c_str(), kDirFlags, 0);
    // The directory opened must be the one just seen (not one swapped in).
    if (child < 0 || cmnSys.fstat(child, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      DbgPlain(-2, "[%s] cannot open %s/%s, errno %d", "PosixFullDeleteTree", PathOf(path, stack).c_str(),
               name.c_str(), errno);
      if (child >= 0) cmnSys.close(child);
      continue;
    }
    cmnSys.close(fd);
    fd = child;
    stack.push_back({st.st_dev, st.st_ino, name, {}, 0});
    if (!ListNames(fd, &stack.back().names))
      DbgPlain(-2, "[%s] cannot list %s, errno %d", "PosixFullDeleteTree", PathOf(path, stack).c_str(), errno);
  }
  if (fd >= 0) cmnSys.close(fd);
  return whole;
}

// Removes the directory `leaf` of the directory open at `parent` with its
// tree (`path` names it in traces).  A tree deeper than the removal goes is
// reported and stays (in part).
static void RemoveTree(int parent, const char* leaf, const struct stat& seen, const std::string& path) {
  struct stat parentStat;
  if (cmnSys.fstat(parent, &parentStat) != 0 || parentStat.st_dev != seen.st_dev) {
    DbgPlain(-2, "[%s] %s is on another file system: left", "PosixFullDeleteTree", path.c_str());
    return;
  }
  if (!EmptyTree(parent, leaf, seen, path)) {
    std::string text = "Not removed: " + path + " holds directories more than " + std::to_string(kMaxRemoveDepth) +
                       " levels deep, or was moved while it was removed\n";
    ErhReport("PosixFullDeleteTree", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
    return;
  }
  if (cmnSys.unlinkat(parent, leaf, AT_REMOVEDIR) != 0)
    DbgPlain(-2, "[%s] rmdir %s failed, errno %d", "PosixFullDeleteTree", path.c_str(), errno);
}

// Renames a file that cannot be removed to "#name" beside it.  1 when moved.
static int MoveAside(int dirfd, const char* leaf, const std::string& path) {
  std::string moved = std::string("#") + leaf;
  DbgPlain(10, "Try to move %s to %s!! \n", path.c_str(), moved.c_str());
  if (cmnSys.renameat(dirfd, leaf, dirfd, moved.c_str()) != 0) {
    DbgPlain(-2, "Move Error !! errno = %d\n", errno);
    return 0;
  }
  return 1;
}

// Removes what stands at `leaf` of the directory `dirfd` (a directory with
// its tree).  1 when nothing stands there afterwards.
static int RemoveAt(int dirfd, const char* leaf, const std::string& path, bool moveBusy) {
  struct stat st;
  if (cmnSys.fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 1 : 0;
  if (S_ISDIR(st.st_mode)) {
    DbgPlain(10, "About to remove the tree: %s", path.c_str());
    RemoveTree(dirfd, leaf, st, path);
    struct stat after;
    if (cmnSys.fstatat(dirfd, leaf, &after, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return 1;
    DbgPlain(-2, "Delete Error !! errno = %d\n", errno);
    return 0;
  }
  if (cmnSys.unlinkat(dirfd, leaf, 0) == 0) return 1;
  DbgPlain(-2, "[%s] unlink %s failed, errno %d", "PosixFullDeleteTree", path.c_str(), errno);
  return moveBusy ? MoveAside(dirfd, leaf, path) : 0;
}

// The parent of `path` as a descriptor and its last component: below a
// target from the walk (kept there, *own -1), above every target by its name
// (*own the descriptor the caller closes; with `noFollow` never through a
// link in its last component).  false with errno.
static bool ParentOf(const std::string& path, bool noFollow, int* dirfd, std::string* leaf, int* own) {
  *own = -1;
  RdaAtName name;
  if (!RdaAtResolve(path.c_str(), &name)) return false;
  if (name.dirfd != AT_FDCWD) {
    *dirfd = name.dirfd;
    *leaf = name.leaf;
    return true;
  }
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  *own = cmnSys.open(parent.c_str(), noFollow ? kDirFlags : (O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC), 0);
  *dirfd = *own;
  return *own >= 0;
}

int PosixFullDeleteTree(const char* given) {
  if (given == nullptr) ErhAssert("PosixFullDeleteTree", rcsid, __LINE__);
  if (bdaSwitch.SysCheckMPoint != nullptr && bdaSwitch.SysCheckMPoint(given)) {
    DbgPlain(10, " Mount point for Delete : %s \n", given);
    return 0;
  }
  if (opt.preview || opt.verify) return 1;
  if (!opt.full && opt.conflictMode != RDA_CONFLICT_MERGE && !CkpCallHook())
    RDA_REPORT("PosixFullDeleteTree", ERH_SEV_WARNING, RDA_MSG_REPLACE, given);
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root directory is never removed (as the removal command refused).
  if (path.empty() || path == "/") return 0;
  int dirfd = -1, own = -1;
  std::string leaf;
  if (!ParentOf(path, false, &dirfd, &leaf, &own)) {
    // Nothing stands there when the way to it is missing.
    if (errno == ENOENT) return 1;
    RDA_REPORT("stat", ERH_SEV_MINOR, RDA_MSG_STAT, given, ErhStrError(errno));
    return 0;
  }
  struct stat st;
  int result = 0;
  if (cmnSys.fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
    RDA_REPORT("stat", ERH_SEV_MINOR, RDA_MSG_STAT, given, ErhStrError(errno));
  else
    result = RemoveAt(dirfd, leaf.c_str(), path, opt.moveBusy != 0);
  if (own >= 0) cmnSys.close(own);
  RdaAtForget(path.c_str());
  return result;
}

int PosixRemoveQuietly(const char* given) {
  if (given == nullptr) return 0;
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return 0;
  int dirfd = -1, own = -1;
  std::string leaf;
  if (!ParentOf(path, true, &dirfd, &leaf, &own)) return errno == ENOENT ? 1 : 0;
  int result = RemoveAt(dirfd, leaf.c_str(), path, false);
  if (own >= 0) cmnSys.close(own);
  RdaAtForget(path.c_str());
  return result;
}
