// Portable directory wrappers.
//
// Recursive removal works on directory descriptors: every subdirectory is
// opened relative to its parent with O_NOFOLLOW|O_DIRECTORY and every entry is
// removed with unlinkat, so a directory swapped for a symbolic link while the
// walk runs is never followed out of the tree.  Paths are still joined for the
// trace lines and for the 1023-character limit of the walk.
#include "cmn/os/zr4dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/os/panmatch.h"
#include "cmn/os/zr4file.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/sysfail.h"

// Creates, enters, empties and removes directories, and searches one directory by a name pattern.
// ZR4_DeleteDirectory classifies the path and passes an open descriptor to DeleteDirEntries, which
// works depth first so that each directory is empty by the time it is removed. A search keeps its
// state in the caller's ZR4_FINDDATA: ZR4_FindFirstFile fills it and ZR4_FindNextFile continues
// it. Reaching the end or failing releases that state, so ZR4_FindClose is needed only for a
// search given up earlier.
static const char rcsid[] = "$Id: /src/lib/cmn/zr4dir.cpp#1 $";

static const char* PathText(const char* path) { return path != nullptr ? path : "<null>"; }

int ZR4_CreateDirectory(const char* path, int mode) {
  // With the mask cleared the mode applies exactly; under a mask of 022 a requested 0775 would
  // become 0755. The mask belongs to the whole process, so it is restored right after the call.
  mode_t old = umask(0);
  // Mode 0 stands for 0755.
  int rc = cmnSys.mkdir(path, mode != 0 ? (mode_t)mode : 0755);
  int err = errno;
  umask(old);
  if (rc == 0) return 0;
  // An existing directory counts as success and keeps its mode. stat follows links, so a link to a
  // directory is accepted too; anything else gives ENOTDIR.
  if (err == EEXIST) {
    struct stat sb;
    if (cmnSys.stat(path, &sb) == 0 && S_ISDIR(sb.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  errno = err;
  // A missing parent directory is left to the caller through errno and not traced.
  if (err != ENOENT) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_CreateDirectory", "mkdir", PathText(path));
  return -1;
}

int ZR4_ChangeDirectory(const char* path) {
  if (chdir(path) == 0) return 0;
  if (errno != ENOENT)
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_ChangeDirectory", "chdir", PathText(path));
  return -1;
}

// Empties the directory open as `dirFd` (which this function takes over);
// `path` names it in trace lines.  Returns 0, or -1 at the first failure
// (entries already removed stay removed).
static int DeleteDirEntries(int dirFd, const std::string& path) {
  // On success the stream owns the descriptor and closedir closes it; after a failure it is still
  // ours to close.
  DIR* dir = cmnSys.fdopendir(dirFd);
  if (dir == nullptr) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "fdopendir", path.c_str());
    cmnSys.close(dirFd);
    return -1;
  }
  int rc = 0;
  for (;;) {
    // readdir returns NULL both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because the calls in the loop body may set it.
    errno = 0;
    struct dirent* de = cmnSys.readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "readdir", path.c_str());
        rc = -1;
      }
      break;
    }
    // Following these two entries would lead back into the same directory or up out of the tree.
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    std::string entry = path + "/" + de->d_name;
    // The joined path may have 1023 characters at most; a longer one stops the walk with -1.
    if (entry.size() > 1023) {
      DbgPlain(-2, "[%s] path too long: %s/%s", "delete_dir_entries", path.c_str(), de->d_name);
      rc = -1;
      break;
    }
    struct stat sb;
    // The entry itself is examined, so a link to a directory is unlinked below like a file and its
    // target stays untouched.
    if (cmnSys.fstatat(dirfd(dir), de->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "stat", entry.c_str());
      rc = -1;
      break;
    }
    if (S_ISDIR(sb.st_mode)) {
      // Each level keeps its own directory open while the one below is emptied, so a deep tree
      // takes one descriptor per level.
      int sub = cmnSys.openat(dirfd(dir), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (sub < 0) {
        if (errno != ENOENT)
          CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "opendir", entry.c_str());
        rc = -1;
        break;
      }
      // The callee takes over `sub` and closes it on success and failure alike, so it must not be
      // closed here.
      if (DeleteDirEntries(sub, entry) != 0) {
        rc = -1;
        break;
      }
      // AT_REMOVEDIR removes only an empty directory, hence the recursion first.
      if (cmnSys.unlinkat(dirfd(dir), de->d_name, AT_REMOVEDIR) != 0) {
        CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "rmdir", entry.c_str());
        rc = -1;
        break;
      }
    } else if (cmnSys.unlinkat(dirfd(dir), de->d_name, 0) != 0) {
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "remove", entry.c_str());
      rc = -1;
      break;
    }
  }
  // A failed close is traced but does not change the result.
  if (cmnSys.closedir(dir) != 0)
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "closedir", path.c_str());
  return rc;
}

int ZR4_DeleteDirectory(const char* path, int flags) {
  struct stat sb;
  if (path == nullptr || cmnSys.lstat(path, &sb) != 0) {
    if (path != nullptr && errno == ENOENT) {
      DbgPlain(10, "[%s] stat/lstat(%s) returned ENOENT", "ZR4_DeleteDirectory", path);
    } else {
      // lstat was not called for a NULL path, so errno is set here for the trace.
      if (path == nullptr) errno = EFAULT;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_DeleteDirectory", "lstat", PathText(path));
    }
    return -1;
  }
  if (!S_ISDIR(sb.st_mode) && !S_ISLNK(sb.st_mode)) {
    DbgPlain(10, "[%s] '%s' is not a directory or symlink! (st_mode=0x%x)", "ZR4_DeleteDirectory", path,
             (unsigned)sb.st_mode);
    return -1;
  }
  if (S_ISDIR(sb.st_mode)) {
    // Without this flag the contents are left alone, and the rmdir below fails on a directory that
    // is not empty.
    if (flags & ZR4_DELDIR_RECURSIVE) {
      // O_NOFOLLOW: should the path have become a link since the lstat, the
      // open fails instead of emptying the link's target.
      int fd = cmnSys.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno != ENOENT) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "delete_dir_entries", "opendir", path);
        return -1;
      }
      // The descriptor now belongs to the callee. A failure leaves the directory in place with
      // whatever was not yet removed.
      if (DeleteDirEntries(fd, path) != 0) return -1;
    }
  } else {
    struct stat target;
    if (cmnSys.stat(path, &target) != 0) {
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_DeleteDirectory", "stat", path);
      return -1;
    }
    if (!S_ISDIR(target.st_mode)) {
      DbgMessageM(rcsid, __LINE__, -2, "");
      DbgPlain(-2, "[%s] symlink '%s' does not point to a directory! (st_mode=0x%x)", "ZR4_DeleteDirectory", path,
               (unsigned)target.st_mode);
      return -1;
    }
  }
  // The directory itself stays: with the recursive flag it has been emptied, without it only the
  // checks above have run.
  if (flags & ZR4_DELDIR_KEEP) return 0;
  if (cmnSys.rmdir(path) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_DeleteDirectory", "rmdir", path);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Directory search

int ZR4_FindClose(ZR4_FINDDATA* search) {
  if (search == nullptr) return 0;
  if (search->dir != nullptr && cmnSys.closedir(search->dir) != 0)
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_FindClose", "closedir", PathText(search->copy));
  if (search->copy != nullptr) safe_free(search->copy, rcsid, __LINE__);
  search->entry = nullptr;
  search->dir = nullptr;
  search->copy = nullptr;
  search->pattern = nullptr;
  return 0;
}

// Returns 0 with a name, -1 when no further entry matches and -2 on an error. The end closes the
// search, so one more call finds no open directory and gives -2, not -1.
int ZR4_FindNextFile(ZR4_FINDDATA* search, char* name) {
  if (search == nullptr || search->dir == nullptr || name == nullptr) return -2;
  for (;;) {
    errno = 0;
    struct dirent* de = cmnSys.readdir(search->dir);
    search->entry = de;
    if (de == nullptr) {
      if (errno == 0) {
        ZR4_FindClose(search);
        return -1;
      }
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(name:%s; pattern:%s)", "ZR4_FindNextFile", "readdir", search->copy,
                         search->pattern);
      int err = errno;
      ZR4_FindClose(search);
      // Closing may overwrite errno, so the saved value is put back for the caller.
      errno = err;
      return -2;
    }
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    if (PanMatch(search->pattern, de->d_name, 0)) {
      // The caller's buffer must hold 1024 bytes.
      snprintf(name, 1024, "%s", de->d_name);
      return 0;
    }
  }
}

// Splits the text at its last slash: "/tmp/a*" searches "/tmp" for "a*". A text without a slash
// gives -2.
int ZR4_FindFirstFile(ZR4_FINDDATA* search, const char* text, char* name) {
  if (search == nullptr || text == nullptr || name == nullptr) return -2;
  // The old contents are overwritten without being released, so a search still open in this record
  // has to be closed first.
  memset(search, 0, sizeof *search);
  size_t len = strlen(text);
  search->copy = static_cast<char*>(safe_malloc(len + 1, rcsid, __LINE__));
  memcpy(search->copy, text, len + 1);
  char* slash = strrchr(search->copy, '/');
  if (slash == nullptr) {
    ZR4_FindClose(search);
    return -2;
  }
  *slash = '\0';
  search->pattern = slash + 1;
  // A pattern right below the root ("/x*") searches "/".
  const char* dirPath = slash == search->copy ? "/" : search->copy;
  search->dir = cmnSys.opendir(dirPath);
  if (search->dir == nullptr) {
    int err = errno;
    if (err != ENOENT) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_FindFirstFile", "opendir", text);
    ZR4_FindClose(search);
    errno = err;
    // A missing directory is reported like a search without matches, -1; other failures give -2.
    return err == ENOENT ? -1 : -2;
  }
  ZR4_InheritHandle(dirfd(search->dir), 0);
  // The first match comes from the same loop as the later ones, so a directory without a match
  // gives -1 with the search already closed.
  return ZR4_FindNextFile(search, name);
}
