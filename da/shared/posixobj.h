// Filling the object record `SysObj` (dacmn/sysobj.h) from a stat: the part
// of the POSIX layers that the backup switch (bda/posix.h) and the restore
// switch (rda/posix.h) share.  The two switches are otherwise separate
// records and never linked together.
#pragma once

#include <sys/stat.h>

#include "dacmn/sysobj.h"

// The object type of the mode's type bits: regular 2, directory 1, character
// device 5, block device 4, FIFO 3, any other 0 (OBJ_UNKNOWN).
int PosixObjType(unsigned mode);

// The object type on Linux: PosixObjType, and for what that leaves unknown
// a symbolic link 6 (OBJ_SLINK) or a socket 7 (OBJ_SOCKET); else 0.
int LinuxObjType(unsigned mode);

// Fills `obj` from `st` as the stat slots do: type by PosixObjType, both
// sizes st_size, flags, reserved fields and the first time stamp 0, `name`
// the part after the last '/' of `path`, `path` the pointer given (not
// copied), `followed` as given.  Leaves the system-specific area alone.
void PosixFillObj(const char* path, const struct stat* st, int followed, SysObj* obj);
