// The object record `SysObj`: one file-system object as the stat slot of the
// backup agents' file-system switch (bda/posix.h) fills it, and as the tree
// walk, the per-object procedures and the record writer (bdarec.h) read it.
//
// It lives in the disk-agent library because the record writer turns it
// into an attribute record, and both sides' switches read and write objects
// in this layout (on the restore side it is the first part of an active
// entry, rda/sysact.h).  The object-type codes (OBJ_*) are the common
// library's (cmn/text/strmode.h); the flag bits are named here.  Texts are
// pointers into the caller's buffers; the record owns nothing (an active
// entry owns its path).
#pragma once

#include <cstdint>

#include "cmn/text/strmode.h"  // OBJ_* object-type codes

// Bits of SysObj::objFlags.
#define FLAG_HLINK_DATA 0x1      // hard link: this occurrence carries the data
#define FLAG_HLINK_ATTR 0x2      // hard link: attributes only, the data goes with another
#define FLAG_SYS_ATTR 0x4        // ACL or extended-attribute records follow
#define FLAG_SPARSE 0x8          // fewer bytes allocated than the size
#define FLAG_MOUNT_POINT 0x10    // mount point or remote directory, written without contents
#define FLAG_BTRFS_SUBVOL 0x800  // root of a btrfs subvolume
#define FLAG_SYS_AREA 0x4000     // the system-specific area is filled
#define FLAG_CONFIG_OBJ 0x8000   // object of the configuration backup

#define SYS_SPECIFIC_SIZE 36  // bytes of the system-specific area

struct SysObj {
  uint32_t objID;     // inode number, low 32 bits
  int32_t type;       // object type code (OBJ_*)
  uint32_t objFlags;  // flag bits (FLAG_*), carried in the attribute record
  uint32_t reserved1;
  const char* name;      // last path component (points into path)
  const char* path;      // the path given to the stat slot (the caller's buffer)
  const char* fakePath;  // the path the object is recorded under; NULL: path
  uint8_t reserved2[16];
  uint32_t dev;  // st_dev, low 32 bits
  uint32_t nlink;
  int64_t size;       // bytes
  int64_t allocSize;  // bytes allocated
  uint32_t uid, gid, mode;
  int64_t firstTime;                   // 0 from the stat slots
  int64_t ctime, mtime, atime;         // seconds
  uint32_t rdev;                       // device number of a device node
  uint8_t sysArea[SYS_SPECIFIC_SIZE];  // system-specific area, copied as bytes into the attribute record
  // Our own fields; nothing of them goes on the wire.
  uint64_t fullIno;  // st_ino, all 64 bits
  uint64_t fullDev;  // st_dev, all 64 bits
  int32_t followed;  // 1: the stat followed a symbolic link at the end of the path
  // The backup switch's directory stack (bda/posix.h): 1 + the index of the
  // open directory whose descriptor reached the object as its entry `name`;
  // 0 when the object was reached by its whole path.
  uint32_t dirLevel;
  // 1 while every descriptor that read the object was opened with O_NOATIME:
  // its access time has not moved, so nothing has to be set back.  The stat
  // clears it.
  int32_t atimeKept;
  // 1 when the backup switch's stat found the object to be the root of a
  // mount (its mount id is not its directory's); 0 otherwise.  An object
  // that was none is opened without crossing into a mount (bda/posix.h).
  int32_t mountRoot;
};
