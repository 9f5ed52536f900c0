// Conflict resolution: what happens at an output path where something
// already exists, by the conflict mode of the option record
// (RDA_CONFLICT_*, rda/rdaopt.h), for every level of an output path before
// it is created.
//
// A decision is a result (1: create the object at the path; 0: do not) and
// the caller's entry fields `status` (SYS_ACT_*) and `applyAtr`.  What is
// "at the path" is asked with the switch's SysCheckExist (a final symbolic
// link not followed); whether a link leads to a directory with stat, so the
// working directory never moves.  A symbolic link this restore made
// (rda/madelink.h) is never kept in place of a directory nor written
// through, and a path that passes through one is refused with a report.
#pragma once

#include <cstdint>

// The last name refused in no-overwrite mode (heap), or NULL: names below
// it are refused without a further report.
extern char* NoOverName;

// Decides for `path` (see the top); `type`, `mtime` and `objFlags` are the
// incoming object's, `flag` is not used (0).  The active entry
// (SysActArray[SysActNext], when there is one) gives the size counted as
// replaced and the recorded owner.  Reports warnings (84: 68, 69, 116, 117,
// 122) under "ResolveConflict".
int ResolveConflict(int type, const char* path, uint32_t* status, uint32_t* applyAtr, int flag, int64_t mtime,
                    uint32_t objFlags);

// 1 when the last decision kept a symbolic link as the directory's way (43
// with no attributes: the link keeps its own, the directory it leads to its
// own); else 0.
int RdaConflictKeptLink(void);

// 1 when `path` is shorter than the output root of the current tree (a
// directory on the way to it); else 0, and in no-overwrite mode the path is
// refused: reported (84, 116) once for it and everything below it.
int CheckNoOverwrite(const char* path);

// Frees NoOverName.
void NoOverNameFree(void);
