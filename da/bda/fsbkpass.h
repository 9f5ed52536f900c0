// The tree walks of fsbk's main: the trees (or the volume) of the catalogue
// pass, and the backup pass with the configuration object's branches.
#pragma once

#include "bda/tw_unix.h"

// Stats `path` through the switch and walks it with `traverse` (2: a tree
// root); a regular file is counted with the simulated size.  Nothing is
// walked when the stat slot answers 0 (ConfStatObj fills no record).
void FsbkWalkRoot(TwTraverseFn traverse, const char* path);

// Walks the volume, or each tree that begins with '/' (others reported as
// (81, 59) minor, and trees of 1024 characters or more as (81, 95) minor),
// mapped to the real volume when one is faked.
void FsbkWalkTrees(TwTraverseFn traverse);

// The backup pass: TwProcSwitch := TwBackupObj; with a configuration state
// the volume is stat-ed once (ConfStatObj backs the configuration up); then
// the trees or the volume are walked as the state says ("/CONFIGURATION"
// and its recovery directory are left to the configuration object, the
// recovery directory of a real mount in state 3 is excluded); last, the
// hard-link groups left without their data get it (TwFinishHardLinks).
void FsbkBackupPass(TwTraverseFn traverse);
