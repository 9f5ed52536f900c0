// The ACL and extended-attribute libraries.  Nothing is loaded yet, so there
// is nothing to unload.
#include "dacmn/linux_dl_acl.h"

void LinuxDynUnlinkAclLib(void) {}
