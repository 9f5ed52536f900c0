// The ACL and extended-attribute libraries that both agents load at run time
// on the distributions that have them.
#pragma once

// Unloads the ACL and extended-attribute libraries and clears their
// functions.  Nothing to do while none is loaded (as now: nothing loads yet).
void LinuxDynUnlinkAclLib(void);
