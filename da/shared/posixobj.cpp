// The object record filled from a stat (both sides' POSIX layers).
#include "shared/posixobj.h"

#include <cstring>

// Copies a stat result into the object record by plain assignment, without allocation or a failure
// path. The Linux mapping runs the generic one first and looks for links and sockets only when
// that gives OBJ_UNKNOWN. PosixFillObj uses the generic mapping, so it records a link or socket as
// OBJ_UNKNOWN.
int PosixObjType(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return OBJ_FILE;
    case S_IFDIR: return OBJ_DIR;
    case S_IFCHR: return OBJ_CDEV;
    case S_IFBLK: return OBJ_BDEV;
    case S_IFIFO: return OBJ_FIFO;
    default: return OBJ_UNKNOWN;
  }
}

int LinuxObjType(unsigned mode) {
  int type = PosixObjType(mode);
  if (type != OBJ_UNKNOWN) return type;
  switch (mode & S_IFMT) {
    case S_IFLNK: return OBJ_SLINK;
    case S_IFSOCK: return OBJ_SOCKET;
    default: return OBJ_UNKNOWN;
  }
}

void PosixFillObj(const char* path, const struct stat* st, int followed, SysObj* obj) {
  const char* slash = strrchr(path, '/');
  obj->objID = static_cast<uint32_t>(st->st_ino);
  obj->type = PosixObjType(st->st_mode);
  obj->objFlags = 0;
  obj->reserved1 = 0;
  obj->atimeKept = 0;
  // "/a/b" gives "b", "b" itself, and "/a/" an empty name. The pointer goes into the caller's
  // string, which must outlive the record.
  obj->name = slash != nullptr ? slash + 1 : path;
  obj->path = path;
  obj->dev = static_cast<uint32_t>(st->st_dev);
  obj->nlink = static_cast<uint32_t>(st->st_nlink);
  obj->size = st->st_size;
  obj->allocSize = st->st_size;
  obj->uid = st->st_uid;
  obj->gid = st->st_gid;
  obj->mode = st->st_mode;
  obj->firstTime = 0;
  obj->ctime = st->st_ctime;
  obj->mtime = st->st_mtime;
  obj->atime = st->st_atime;
  obj->rdev = static_cast<uint32_t>(st->st_rdev);
  obj->fullIno = st->st_ino;
  obj->fullDev = st->st_dev;
  obj->followed = followed;
}
