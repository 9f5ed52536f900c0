// The tree walk of the backup agents: the per-object procedure of each pass,
// the traversal main calls for every tree root, and the hard-link catalogue.
//
// For now the walk visits nothing: TwInitTraverseFunction always gives
// TwTraverse, which returns at once, so a backup writes its start and end
// records only.  The catalogue stays empty.
#pragma once

#include <cstdint>

#include "dacmn/avec.h"
#include "dacmn/sysobj.h"

// The per-object procedure of a pass: 1 when the object was handled, 0 when
// it failed.
typedef int (*TwProcFn)(SysObj* obj);

// The traversal of one tree root: the root's object record and the new-tree
// flag (2 at a root).
typedef void (*TwTraverseFn)(SysObj* obj, int newTree);

// The procedure of the pass that runs: TwBuildCatalog or TwBackupObj.
extern TwProcFn TwProcSwitch;

// One entry of the hard-link catalogue: an inode and the paths seen with it.
struct TwCatEntry {
  uint32_t inode;
  Avec paths;
};

// The hard-link catalogue: NULL while empty; catNext entries in use.
extern TwCatEntry* catArray;
extern int32_t catNext;

// The traversal for `volume` and the since time: TwTraverse.  NULL when no
// traversal can be used (the agent then ends with 3).
TwTraverseFn TwInitTraverseFunction(const char* volume, int64_t sinceTime);

// Walks one tree root (nothing yet).
void TwTraverse(SysObj* obj, int newTree);

// The catalogue pass's procedure: counts the object.  Returns 1.
int TwBuildCatalog(SysObj* obj);

// The backup pass's procedure: nothing is written yet.  Returns 1.
int TwBackupObj(SysObj* obj);
