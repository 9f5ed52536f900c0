// The attribute record of one object as the object layer reads it
// (`ObjAttrInfo`): filled from the current record for the object being
// decided, and handed to the selection, the hard-link layer and the
// conflict resolution.  `name` and `sysArea` point into storage of the
// caller, valid while the object is decided.
#pragma once

#include <cstdint>

#define OBJ_ATTR_NAME_MAX 1023  // bytes of a backed-up name kept

struct ObjAttrInfo {
  uint32_t recType, subType;
  uint32_t objID, type, objFlags;
  uint32_t uid, gid;
  uint16_t mode;  // permission and file-type bits
  uint32_t time0, ctime, mtime, atime;  // seconds
  int64_t size, allocSize;
  uint16_t nameLen;
  uint32_t rdev;
  const uint8_t* sysArea;  // the 36-byte system-specific area, or NULL
  const char* name;        // the object's name (at most OBJ_ATTR_NAME_MAX bytes)
};

// Storage for the name of one ObjAttrInfo: OBJ_ATTR_NAME_MAX bytes and the NUL.
#define OBJ_ATTR_NAME_BUF (OBJ_ATTR_NAME_MAX + 1)

// RdaObjAttrFill's answer for a name longer than OBJ_ATTR_NAME_MAX bytes.
#define RDA_OBJATTR_LONG_NAME (-1)

// Fills *info from the attribute record `rec` (types 1, 8, 10 and 12, in host
// order after the stream checks; its length is the header's), copying the
// name into `nameBuf` (OBJ_ATTR_NAME_BUF bytes) and pointing sysArea into
// the record.  Returns 1; 0 when the record is of another type, shorter than
// its layout, or its name does not lie inside it with its end (a NUL, or a
// 16-bit NUL for type 8); RDA_OBJATTR_LONG_NAME when the name is longer
// than OBJ_ATTR_NAME_MAX bytes (nameBuf holds its beginning, to name it) -
// but for 1, *info is not to be used.
int RdaObjAttrFill(const unsigned char* rec, ObjAttrInfo* info, char* nameBuf);
