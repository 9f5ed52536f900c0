// The active entry `SysActEntry`: one level of the chain of entries from an
// output path's first component down to the object being restored.
//
// Its first part is the object record (`SysObj`, dacmn/sysobj.h) in the
// layout both switches read and write; the restore switch (rda/posix.h) is
// handed the entry, or the address of that first part where a slot takes an
// object record.  An entry owns its `obj.path` and `linkTarget` (heap texts)
// and the extended attributes kept for its attribute step (`xattrs`, freed
// by LinuxFreeXattrs, rda/linux.h);
// `obj.name` and `obj.dev` are not set by the restore.  The chain itself
// (the array and its indices) belongs to the object layer.
#pragma once

#include <cstdint>

#include "dacmn/sysobj.h"

// Conflict status of an entry (`status`).
#define SYS_ACT_RESTORE 42           // the object is restored
#define SYS_ACT_KEEP 43              // the existing object stays (a file is written over in place)
#define SYS_ACT_NOT_OVERWRITTEN 45   // not restored under no-overwrite
#define SYS_ACT_CREATE_FAILED 47     // the object could not be created
#define SYS_ACT_NOT_RESTORED 48      // not restored
#define SYS_ACT_DATA_FAILED 60       // the object's data is abandoned

// What the attribute step does for an entry (`applyAtr`).
#define SYS_ACT_APPLY_NONE 0     // nothing
#define SYS_ACT_APPLY 1          // ownership, mode, ACLs, times
#define SYS_ACT_APPLY_TIMES 128  // only the times (set by a resumed restore)

struct AclBuffer;    // an ACL read from the stream (the Linux restore layer)
struct LinuxXattrs;  // extended attributes read from the stream, kept for the attribute step

struct SysActEntry {
  SysObj obj;  // objID, type, objFlags, path (owned), nlink (hard links made), sizes, owner, mode, times, rdev, sysArea
  AclBuffer* aclAccess;
  AclBuffer* aclDefault;
  uint32_t status;     // SYS_ACT_* conflict status
  uint32_t applyAtr;   // SYS_ACT_APPLY_*
  char* linkTarget;    // heap text: the target of a symbolic link
  int64_t restored;    // bytes written so far
  uint16_t placeholder;  // 1: recorded for a directory that is not restored itself
  LinuxXattrs* xattrs;   // the object's extended-attribute records until its attribute step, or NULL
};

// ---- The chain of active entries (sysact.cpp) ---------------------------------------
//
// Entry 0 holds an output path's first component, entry SysActNext the
// object being restored; the next object reuses the chain as far as the two
// paths agree.  The array grows by SYS_ACT_STEP zeroed entries and never
// shrinks until SysActFree.

#define SYS_ACT_STEP 10

extern SysActEntry* SysActArray;  // SysActSize entries, NULL before the first push
extern int SysActSize;            // capacity of SysActArray
extern int SysActNext;            // index of the active object, -1 when none
extern int OldSysActNext;         // index of the last finished object (0 at first)
extern int DirActNext;            // an existing directory kept in place that may take ACL records, -1

// Makes room and advances SysActNext by one: the first call allocates
// SYS_ACT_STEP zeroed entries; when SysActNext + 1 reaches SysActSize the
// array grows by SYS_ACT_STEP zeroed entries (entries keep their contents;
// pointers into the array do not survive a growth).
void SysActPush(void);

// Frees the paths and link targets of every entry and the array; the
// indices return to their starting values.  Safe to call again.
void SysActFree(void);
