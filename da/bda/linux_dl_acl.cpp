// The dump slot of the Linux layer: inert until the ACL and attribute
// records are written (it writes nothing and succeeds).
#include "bda/linux_dl_acl.h"

int LinuxDumpAttr(SysObj* obj) {
  (void)obj;
  return 1;
}
