// Where the attribute calls of a restored object go: through a descriptor of
// the object itself where one is open (the file being written, a directory's
// kept descriptor), else relative to its parent's descriptor without
// following a final link (rda/rdaat.h).  A directory that no longer stands
// at its name (swapped for another object since it was opened), or
// anything else at a directory's name, gets none and is reported: a
// directory never goes by its name.  A directory's owner and mode are set
// only where they differ from its status as the check found it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include "rda/rdaat.h"
#include "rda/sysact.h"

struct RdaAttrPlace {
  int fd;            // the object's own descriptor, or -1
  int dirfd;         // else its parent's (or AT_FDCWD)
  const char* leaf;  // and its name there
  // A directory's status as the check that it still stands at its name
  // found it (known = 1), so that an owner or a mode it already has is not
  // set again.
  int known;
  struct stat st;
  // `fd` is the O_PATH descriptor held for a symbolic link.  Its times are
  // set by its name (`leaf` of `dirfd`, AT_FDCWD when not) where its folder
  // is one this restore made and holds open to its owner alone, in which
  // nobody else can put another object at the name.
  int isLink;
};

// Whether the object at `place` already has the owner `uid`:`gid`, or the
// permission bits `mode`, by the status found; 0 when unknown.
int RdaAttrHasOwner(const RdaAttrPlace* place, uid_t uid, gid_t gid);
int RdaAttrHasMode(const RdaAttrPlace* place, mode_t mode);

// Finds where the attribute calls of `obj` go (the file open in SysFile for
// it, its joined data written first; the descriptor held since its creation;
// a directory's descriptor; else its name below its parent).  1, or 0
// with errno: EXDEV for a directory swapped since it was opened or for
// anything else than a directory at a directory's name (a directory never
// goes by its name), else what the resolution gave.
int RdaAttrPlaceOf(const SysObj* obj, RdaAttrPlace* place);

// RdaAttrPlaceOf, with its failure reported: a swapped directory as
// RdaAttrReportSwapped says, anything else as `number` of set 84 (path,
// system error text) at `severity` under `function`.  1, or 0 with errno.
int RdaAttrPlaceReported(const SysObj* obj, RdaAttrPlace* place, const char* function, int severity, int number);

// Owner (never following a final link, and by a name never of a symbolic
// link this restore did not make: EPERM), mode (a symbolic link has none:
// EOPNOTSUPP) and times; 0, or -1 with errno, as the calls they make.
int RdaAttrChown(const RdaAttrPlace* place, uid_t uid, gid_t gid);

// Whether the existing folder at `place` (its status known) may take the
// objects and the attributes of records of `owner`: 1 when it is root's,
// the restoring user's or `owner`'s.  A third user's folder is neither
// given away nor filled: another owner's data would be hers to keep.
int RdaAttrMayFill(const RdaAttrPlace* place, uid_t owner);
// Names the folder at `path` that RdaAttrMayFill refused (major, once per
// folder) and refuses it for the rest of the run (RdaFillMarkRefuse): no
// object, and no name of a hard-link group, goes into it or below it.
void RdaAttrReportForeignFolder(const char* path, const RdaAttrPlace* place, uid_t owner);
// At the exit: when folders were named by RdaAttrReportForeignFolder, says
// that the restore is not complete (major, under `function`) and turns a
// code of 0 into 1.  Returns the code to end with.
int RdaAttrForeignExitCode(const char* function, int code);
// Forgets the folders named (tests).
void RdaAttrReset(void);
int RdaAttrChmod(const RdaAttrPlace* place, mode_t mode);
int RdaAttrTimes(const RdaAttrPlace* place, const struct timespec times[2]);

// Sets the access and modification times of `obj` (its `atime` and `mtime`,
// whole seconds) at `place`.  1, or 0 with (84, 20) reported as a warning.
int RdaAttrResetTimes(const RdaAttrPlace* place, const SysObj* obj);

// 1 when the process may write the object at `place` (its real ids, as
// access(2) checks).
int RdaAttrWritable(const RdaAttrPlace* place);

// A name of the object for calls that take only names (ACLs): through its
// own descriptor, or a descriptor opened on it without following; "" with
// errno when there is none (a symbolic link: ELOOP).  `*opened` receives a
// descriptor the caller closes (-1 when none was opened).
const char* RdaAttrProcName(const RdaAttrPlace* place, char* buf, size_t size, int* opened);

// The directory at `place` gets its own attributes now: it is no longer a
// folder being filled, and its mark (rda/fillmark.h) goes, through its
// descriptor.  Nothing is asked of a folder that cannot carry one.  The
// attribute step calls it for root after the owner and mode are set (a
// kill in between leaves the folder known as unfinished), for another user
// before (her own attribute takes her write permission, which the mode may
// take away).
// A directory of `entry` (when given) that still owes hard-link names
// (RdaFillMarkOwesNames) keeps its mark in the form of one that owes names
// (RdaFillMarkOwe) instead.
void RdaAttrDropFillMark(const RdaAttrPlace* place, const SysActEntry* entry = nullptr);

// Reports that the directory at `path` was swapped during the restore
// (major, once per directory and call).
void RdaAttrReportSwapped(const char* path);

// The object this restore has just made at `path` (a FIFO, a device node, a
// socket, a symbolic link) is held by a descriptor opened without following
// right after its creation and checked against what was made: its attribute
// calls (RdaAttrPlaceOf) and its hard links go through that descriptor,
// never through its name, which a user who may write the directory could
// have given to another object meanwhile.  One object is held at a time.
//
// Opens `leaf` of `dirfd` with O_PATH|O_NOFOLLOW and holds it when it is of
// the file type `typeBits`, has one link and belongs to `owner` (any owner
// for RDA_ANY_OWNER: on NFS, where the server maps the maker's id).  1 when
// held (its status in *seen when given); 0 with errno EEXIST and nothing
// held when another object stands at the name, or the open's errno.
int RdaAttrHoldMade(const char* path, int dirfd, const char* leaf, mode_t typeBits, uid_t owner,
                    struct stat* seen = nullptr);
// The descriptor held for the object at `path`, or -1.
int RdaAttrHeldFd(const char* path);
// Closes the held descriptor (the object is finished).
void RdaAttrRelease(void);
