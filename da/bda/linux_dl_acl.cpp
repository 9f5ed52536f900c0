// ACL and extended-attribute access of the Linux layer: inert entry points
// (nothing loaded, both volume flags 0, no records) that the switch and the
// volume check call in their places.
#include "bda/linux_dl_acl.h"

#include "cmn/trace/dbg.h"

int LinuxCheckDistribution(void) { return 0; }

int LinuxDynLinkAclLib(void) { return 0; }

void SetLinuxEAandACLFlags(const struct mntent* mnt, int loadFlag, int32_t* attrFlagOut, int32_t* aclFlagOut) {
  if (attrFlagOut != nullptr) *attrFlagOut = 0;
  if (aclFlagOut != nullptr) *aclFlagOut = 0;
  if (mnt == nullptr) {
    DbgPlain(30, "[%s] mnt equals NULL!.", "SetLinuxEAandACLFlags");
    return;
  }
  (void)loadFlag;
  DbgPlain(30, "[%s] Volume type=%d for volume=%s aclFlag=%d and attrFlag=%d\n", "SetLinuxEAandACLFlags",
           (int)SysVolume.fsType, mnt->mnt_dir, 0, 0);
}

int LinuxDumpAttr(SysObj* obj) {
  (void)obj;
  return 1;
}
