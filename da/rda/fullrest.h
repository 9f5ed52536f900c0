// The full restore (-full): after a directory was restored, what is on disk
// in it but not in its backed-up listing (rda/tapedirent.h) is removed when
// it is older than the -time limit (-full alone removes nothing).  It lists
// and removes only through descriptors of directories opened without
// following (rda/rdaat.h; PosixOpenDir, PosixFullDeleteTree).
#pragma once

#include "rda/sysact.h"

// Compares the entry's directory with the listing: unlisted entries whose
// modification time (lstat) is earlier than opt.time (seconds) are removed
// through SysFullDeleteTree, a refusal reported (84, 123) as a warning; in
// a preview each unlisted entry is only printed (84, 90).  1 when compared,
// 0 when the listing belongs to another directory or the directory cannot
// be opened.
int CheckDirEntry(SysActEntry* entry);
