// Object preparation of the raw-volume agent: its own conflict resolution
// and the creation of an object with its parent directories.  Nothing in
// dvrs calls them yet (a section is always an existing device); they stay
// with the agent's sources because fsrs has a ResolveConflict of its own
// (another overload).  They reach the file system through bdaSwitch.
#pragma once

#include <cstdint>

#include "rda/sysact.h"

// Decides whether an object of `type` may be put at `path` by the conflict
// mode: 1 yes, 0 no; *status becomes SYS_ACT_RESTORE, SYS_ACT_KEEP or
// SYS_ACT_NOT_RESTORED, *apply SYS_ACT_APPLY where the overwrite mode says
// so.  A missing path is always yes; an existing directory where a directory
// comes is kept.
int ResolveConflict(int type, const char* path, uint32_t* status, uint32_t* apply);

// Creates the directories leading to `path` that the conflict resolution
// allows (mode 0777 less the umask), nothing under -preview.  Returns 1.
int RawCreateParents(const char* path);

// Prepares `object` (its obj.type and obj.path): 0 when the conflict
// resolution says no (the attributes applied when its apply flag is set);
// else its parents made and, unless -preview, the object created (a failure
// sets the status SYS_ACT_CREATE_FAILED), its apply flag set, and 1.
int RawPrepareObject(SysActEntry* object);
