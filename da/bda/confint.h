// What the configuration object's files share among themselves.
#pragma once

#include "bda/posix.h"

// The stat slot that confCheckVol replaced by ConfStatObj (NULL before).
extern int (*confFormerStat)(const char* path, SysObj* obj);

// The cell manager host name of the common context ("" without one).
const char* ConfCellManager(void);

// Which data the trees of opt.fsTrees ask for when "/CONFIGURATION" is a real
// mount: *confData for the object itself or its fake directory, *userData for
// the object or any other tree; both with no trees.
void ConfClassifyTrees(bool* confData, bool* userData);

// The start of the state's decision: false when the system-recovery module
// cannot be used (ConfKRVMExists; nothing changed); else true with
// mntptExists set for `volume`.
bool ConfModuleAndMount(const char* volume);
