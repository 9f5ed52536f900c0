// Object type codes and the one-line type and permission text of an object.
#pragma once

// Object type codes.
enum ObjType {
  OBJ_UNKNOWN = 0,
  OBJ_DIR = 1,
  OBJ_FILE = 2,
  OBJ_FIFO = 3,
  OBJ_BDEV = 4,
  OBJ_CDEV = 5,
  OBJ_SLINK = 6,
  OBJ_SOCKET = 7,
  OBJ_NETSPEC = 8,
  OBJ_CDF = 9,
  OBJ_XNAM = 10,
  OBJ_DFSMNTPOINT = 11,
  OBJ_DOOR = 12,
  OBJ_ALIAS = 13
};

#define STR_MODE_WINATTR 0x10  // `bits` are Windows file attributes

// The 10-character text of an object's type and permissions ("drwxr-xr-x"),
// or with STR_MODE_WINATTR its attribute letters padded with blanks, in the
// context's mode-text buffer (valid until the next call).
const char* StrModeString(int type, int flags, unsigned bits);
