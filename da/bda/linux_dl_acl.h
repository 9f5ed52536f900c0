// ACL and extended-attribute access of the Linux layer: the distribution
// check, the loading of the libraries, the per-volume probe and the dump slot.
//
// Until the ACL records are built these are inert: the distribution check
// answers 0, so nothing is loaded, the probe leaves both volume flags at 0
// and the dump slot writes nothing.
#pragma once

#include <mntent.h>

#include <cstdint>

#include "bda/posix.h"

// 1 when the host's distribution has the ACL libraries that the agents load;
// 0 here: nothing is loaded.
int LinuxCheckDistribution(void);

// Loads the ACL and extended-attribute functions.  1 when all were found;
// 0 here.
int LinuxDynLinkAclLib(void);

// Probes the volume of the mount entry `mnt` for readable ACLs and extended
// attributes and sets *aclFlagOut and *attrFlagOut (both 0 without the
// libraries, i.e. when `loadFlag` is 0).
void SetLinuxEAandACLFlags(const struct mntent* mnt, int loadFlag, int32_t* attrFlagOut, int32_t* aclFlagOut);

// Dump slot of the Linux layer: the ACL and extended-attribute records of
// `obj`.  1; nothing is written here.
int LinuxDumpAttr(SysObj* obj);
