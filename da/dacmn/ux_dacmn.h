// Services of the disk agents that stand on the host's system: the btrfs
// test and pre- and post-execution scripts.
#pragma once

#include "dacmn/dacodes.h"

// statfs type of a btrfs file system.
#define DA_BTRFS_MAGIC 0x9123683Eu

// 1 when `path` lies on a btrfs file system (statfs through the system-call
// table), 0 otherwise, also when statfs fails or `path` is NULL.
int DaIsBtrfs(const char* path);

// Runs a pre- or post-execution script: `command` is split into words, the
// program taken from the installation's lbin directory and vetted with its
// parameters (xtra/scriptcheck.h); `timeout` in seconds, 0 = take
// ZR4SCRIPTOUTPUTTIMEOUT (minutes, default 0: no limit).  Returns the
// script's exit code (that of a failed or timed-out run is not 0); 0 when
// ZR4OEXECOFF is 1 (nothing runs; reported as 80/48 and logged to
// inet.log); -1 when the command is refused (80/49, inet.log) or the program
// does not exist (61/3005).  The detached forms return 0 once started.
int DaRunScript(const char* command, int timeout);
