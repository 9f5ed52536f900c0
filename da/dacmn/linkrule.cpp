// Which symbolic links an agent follows on a path users may own, and the
// open of an operator's path by that rule.
#include "dacmn/linkrule.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"

int DaMayFollowLink(const struct stat* link) {
  return link->st_uid == 0 || link->st_uid == geteuid() ? 1 : 0;
}

namespace {

const int kMaxLinks = 40;
const long kProcMagic = 0x9fa0;  // PROC_SUPER_MAGIC
const int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The components of `text` pushed in front of `todo`, in their order; an
// absolute text also says so.
bool PushFront(const std::string& text, std::deque<std::string>* todo) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) parts.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  todo->insert(todo->begin(), parts.begin(), parts.end());
  return !text.empty() && text[0] == '/';
}

// Replaces the descriptor `*cur` by `next`.
void Move(int* cur, int next) {
  int err = errno;
  cmnSys.close(*cur);
  *cur = next;
  errno = err;
}

// The link `name` of `dir` when the rule lets it be followed: its text;
// else false with errno set (ELOOP and `*why` for a link refused).
bool FollowableLink(int dir, const std::string& name, const std::string& shown, std::string* text, std::string* why) {
  struct stat st;
  if (cmnSys.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (!DaMayFollowLink(&st)) {
    if (why != nullptr)
      *why = shown + " is a symbolic link of user " + std::to_string(st.st_uid) + ", which is not followed";
    errno = ELOOP;
    return false;
  }
  char buf[4096];
  ssize_t n = cmnSys.readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  if (n == 0 || n == static_cast<ssize_t>(sizeof buf)) {
    errno = n == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

// A regular file with other names is not written: writing it would change
// the file of those names too.  EMLINK with `*why`, else 0.
int OtherNames(const struct stat& st, const std::string& shown, std::string* why) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return 0;
  if (why != nullptr) *why = shown + " is a file with " + std::to_string(st.st_nlink) + " names";
  return EMLINK;
}

// An existing regular file or FIFO `st` in the folder `folder`, which is
// sticky and others may write, is written only when root, the process's
// effective user or the folder's owner owns it, as the kernel's
// protected_regular and protected_fifos rule it (which a host may have
// switched off): another user could read what is written into hers.
// EACCES with `*why`, else 0.
int AnotherUsersFile(const struct stat& st, const struct stat& folder, const std::string& shown, std::string* why) {
  if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && (folder.st_mode & S_ISVTX) != 0 &&
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && st.st_uid != 0 && st.st_uid != geteuid() &&
      st.st_uid != folder.st_uid) {
    if (why != nullptr)
      *why = shown + " belongs to user " + std::to_string(st.st_uid) +
             " in a sticky folder that others may write, and is not written";
    return EACCES;
  }
  return 0;
}

// The last component opened: its descriptor checked and cut as `flags` ask,
// or -1 with errno.
int Finish(int fd, int flags, const std::string& shown, std::string* why) {
  struct stat st;
  int err = 0;
  bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (cmnSys.fstat(fd, &st) != 0) {
    err = errno;
  } else if (writing && (err = OtherNames(st, shown, why)) != 0) {
  } else if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && cmnSys.ftruncate(fd, 0) != 0) {
    err = errno;
  }
  if (err == 0) return fd;
  cmnSys.close(fd);
  errno = err;
  return -1;
}

// 1 when `dir` lies on the proc file system, whose links in a process's
// fd folder name an open file (a pipe, a socket, a deleted file) rather than
// a path: only the kernel can follow them.
bool OnProc(int dir) {
  struct statfs fs;
  return fstatfs(dir, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// Opens the last component `name` of `dir` for an output (`flags` holds
// O_CREAT): a file made by this open is made with O_EXCL and `mode`, so it is
// the agent's own; an existing one is taken only as AnotherUsersFile lets
// it.  The descriptor; -1 with errno (EACCES and `*why` for such an object,
// ELOOP for a link, which the caller follows by its rule).
int OpenOutput(int dir, const std::string& name, int flags, mode_t mode, const std::string& shown, std::string* why) {
  // A name removed between the two opens is made again; a few times at most.
  for (int tries = 0; tries < 8; tries++) {
    int fd = cmnSys.openat(dir, name.c_str(), flags | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    fd = cmnSys.openat(dir, name.c_str(), flags & ~O_CREAT, 0);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return -1;
    struct stat st, folder;
    int err = 0;
    if (cmnSys.fstat(fd, &st) != 0 || cmnSys.fstat(dir, &folder) != 0) {
      err = errno;
    } else {
      err = AnotherUsersFile(st, folder, shown, why);
    }
    if (err == 0) return fd;
    cmnSys.close(fd);
    errno = err;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// What a look (nothing opened to read or write) finds at the last
// component: the O_PATH descriptor `fd` of the object in the folder `dir`,
// for an `output` checked as an output's open would check it, or -1 with
// errno.
int LookFinish(int dir, int fd, int output, const std::string& shown, std::string* why) {
  struct stat st, folder;
  int err = 0;
  if (!output) return fd;
  if (cmnSys.fstat(fd, &st) != 0 || cmnSys.fstat(dir, &folder) != 0) {
    err = errno;
  } else if ((err = OtherNames(st, shown, why)) == 0) {
    err = AnotherUsersFile(st, folder, shown, why);
  }
  if (err == 0) return fd;
  cmnSys.close(fd);
  errno = err;
  return -1;
}

// The walk of DaOpenOperatorPath; with `look` the last component is only
// looked at (DaLookOperatorPath), as an output's when `flags` holds O_CREAT.
int OpenOrLook(const char* path, int flags, mode_t mode, std::string* why, bool look) {
  int output = (flags & O_CREAT) != 0 ? 1 : 0;
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  std::deque<std::string> todo;
  bool absolute = PushFront(path, &todo);
  int cur = cmnSys.open(absolute ? "/" : ".", kDirFlags, 0);
  if (cur < 0) return -1;
  if (todo.empty()) todo.push_back(".");  // "/" itself
  std::string shown = absolute ? "" : ".";  // the path walked so far, for a report
  int links = 0;
  int lastFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  while (!todo.empty()) {
    std::string c = todo.front();
    todo.pop_front();
    bool last = todo.empty();
    if (c == "." && !last) continue;
    std::string here = c == "." ? (shown.empty() ? "/" : shown) : shown + "/" + c;
    if (last && look) {
      // O_PATH with O_NOFOLLOW stands on a link itself: a link is followed
      // below by the rule, as the open follows it.
      int fd = cmnSys.openat(cur, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
      struct stat st;
      if (fd >= 0 && (c == "." || (cmnSys.fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)))) {
        fd = LookFinish(cur, fd, output, here, why);
        Move(&cur, -1);
        return fd;
      }
      if (fd >= 0) {
        cmnSys.close(fd);
        errno = ELOOP;
      }
    } else if (last) {
      // "." names the directory reached, which no link can stand for.
      int fd = c == "." || (lastFlags & O_CREAT) == 0 ? cmnSys.openat(cur, c.c_str(), lastFlags & ~O_CREAT, mode)
                                                        : OpenOutput(cur, c, lastFlags, mode, here, why);
      if (fd >= 0) {
        Move(&cur, -1);
        return Finish(fd, flags, here, why);
      }
    } else {
      int fd = cmnSys.openat(cur, c.c_str(), kDirFlags | O_NOFOLLOW, 0);
      if (fd >= 0) {
        Move(&cur, fd);
        shown = here;
        continue;
      }
    }
    if (errno != ELOOP && errno != ENOTDIR) break;
    std::string text;
    if (!FollowableLink(cur, c, here, &text, why)) break;
    if (++links > kMaxLinks) {
      errno = ELOOP;
      break;
    }
    if (OnProc(cur)) {
      // The rule let this link pass; the kernel follows it to the open file
      // it stands for, never through another link.
      int fd = cmnSys.openat(cur, c.c_str(), !last ? kDirFlags : look ? O_PATH | O_CLOEXEC : (lastFlags & ~O_NOFOLLOW),
                             mode);
      if (fd < 0) break;
      if (last) {
        if (look) fd = LookFinish(cur, fd, output, here, why);
        Move(&cur, -1);
        return look ? fd : Finish(fd, flags, here, why);
      }
      Move(&cur, fd);
      shown = here;
      continue;
    }
    if (PushFront(text, &todo)) {
      int root = cmnSys.open("/", kDirFlags, 0);
      if (root < 0) break;
      Move(&cur, root);
      shown = "";
    }
    if (todo.empty()) todo.push_back(".");  // a link to "/"
  }
  int err = errno;
  cmnSys.close(cur);
  errno = err;
  return -1;
}

}  // namespace

int DaOpenOperatorPath(const char* path, int flags, mode_t mode, std::string* why) {
  return OpenOrLook(path, flags, mode, why, false);
}

int DaLookOperatorPath(const char* path, int output, std::string* why) {
  return OpenOrLook(path, output ? O_CREAT : 0, 0, why, true);
}

int DaMakeOwnFolders(const char* path, mode_t lastMode, std::string* why) {
  std::string own;
  if (why == nullptr) why = &own;
  why->clear();
  const std::string dir = path != nullptr ? path : "";
  std::vector<std::string> parts;
  for (size_t at = 0; at <= dir.size();) {
    size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    if (slash > at) parts.push_back(dir.substr(at, slash - at));
    at = slash + 1;
  }
  std::string prefix = !dir.empty() && dir[0] == '/' ? "/" : ".";
  // Each folder is held as a place (O_PATH): making a folder in one needs
  // only its search and write permission, as mkdir's does, not reading it.
  int fd = DaOpenOperatorPath(prefix.c_str(), kDirFlags, 0, why);
  size_t i = 0;
  // Down the folders that exist.
  while (fd >= 0 && i < parts.size()) {
    std::string next = prefix + (prefix.back() == '/' ? "" : "/") + parts[i];
    int below = DaOpenOperatorPath(next.c_str(), kDirFlags, 0, why);
    if (below < 0) {
      if (errno != ENOENT || !why->empty()) {
        int err = errno;
        cmnSys.close(fd);
        fd = -1;
        errno = err;
      }
      break;
    }
    cmnSys.close(fd);
    fd = below;
    prefix = next;
    i++;
  }
  // The missing ones, each in the one made before it.
  for (; fd >= 0 && i < parts.size(); i++) {
    bool last = i + 1 == parts.size();
    int below = -1;
    if (cmnSys.mkdirat(fd, parts[i].c_str(), last ? lastMode : 0700) == 0 || errno == EEXIST)
      below = cmnSys.openat(fd, parts[i].c_str(), kDirFlags | O_NOFOLLOW, 0);
    int err = errno;
    cmnSys.close(fd);
    fd = below;
    errno = err;
  }
  if (fd < 0) {
    if (why->empty()) *why = ErhStrError(errno);
    return 0;
  }
  cmnSys.close(fd);
  return 1;
}
