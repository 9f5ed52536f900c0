// The object record `SysObj`: one file-system object as the stat slot of a
// file-system switch fills it, and as the tree walk, the per-object
// procedures and the record writer read it.
//
// The record lives here, below the backup and the restore agents, because
// both sides read objects in this layout (the restore side's active entries
// begin with it) and the record writer of this library turns it into an
// attribute record.  Texts are pointers into the caller's buffers; the record
// owns nothing.
#pragma once

#include <cstdint>

#include "cmn/text/strmode.h"  // ObjType: the codes of `type`

#define SYSOBJ_SYSAREA 36  // bytes of the system-specific area

struct SysObj {
  uint32_t objID;      // inode number, low 32 bits
  int32_t type;        // ObjType code
  uint32_t objFlags;   // flag bits carried in the attribute record
  uint32_t reserved1;  // 0
  char* name;          // last path component, inside `path`
  char* path;          // the path as given to the stat slot
  char* fakePath;      // the name the object is recorded under; NULL: `path`
  unsigned char reserved2[16];
  uint32_t dev;  // st_dev
  uint32_t nlink;
  int64_t size;       // bytes
  int64_t allocSize;  // allocated bytes
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;      // st_mode with the type bits
  int64_t firstTime;  // 0 from the stat slots
  int64_t ctime;      // seconds since 1970
  int64_t mtime;
  int64_t atime;
  uint32_t rdev;                          // device number of a device node
  unsigned char sysArea[SYSOBJ_SYSAREA];  // copied into the attribute record as bytes
};
