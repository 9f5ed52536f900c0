// The dump slot of the Linux layer for ACLs and extended attributes.  The
// loading of the libraries, the distribution check and the volume probe are
// the disk-agent library's (dacmn/linux_dl_acl.h), shared with the restore.
//
// Until the ACL and attribute records are written the dump slot writes
// nothing.
#pragma once

#include "bda/posix.h"
#include "dacmn/linux_dl_acl.h"

// Dump slot of the Linux layer: the ACL and extended-attribute records of
// `obj`.  1; nothing is written here.
int LinuxDumpAttr(SysObj* obj);
