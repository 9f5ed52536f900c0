// dirlst's switch and volume check (see dirlstlinux.h).  Data: none of its
// own; the volume check fills SysVolume and the two volume flags of the
// Linux layer, which stay 0 because no ACL library is loaded.
#include "bda/dirlstlinux.h"

#include <cstring>

#include "bda/linux.h"
#include "bda/posix.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/aclload.h"
#include "shared/daseam.h"

static const char rcsid[] = "$Id: /src/da/bda/dirlstlinux.cpp#1 $";

// Trace level of the switch's set-up and the volume check.
static const int kLevel = 20;

int DirlstLinuxInit(void) {
  DbgFcnIn(rcsid, __LINE__, "DirlstLinuxInit", kLevel, "%s", "");
  linuxMountTable = DaSeamPath("ZELT_TEST_MTAB", linuxMountTable);
  linuxVolumeType = &SysVolume.fsType;
  bdaSwitch.SysCheckVol = dirlst::LinuxCheckVol;
  bdaSwitch.SysLockFile = LinuxLockFile;
  bdaSwitch.SysReadLink = LinuxReadLink;
  bdaSwitch.SysUnlockFile = LinuxUnlockFile;
  bdaSwitch.SysResetDtx = LinuxResetDtx;
  bdaSwitch.SysStatObj = LinuxStatObj;
  bdaSwitch.SysIsRemote = LinuxIsRemote;
  bdaSwitch.SysCheckDev = LinuxCheckDev;
  bdaSwitch.SysIsMounted = LinuxIsMounted;
  DbgFcnOut(rcsid, __LINE__, "DirlstLinuxInit", kLevel, "(int) %d", 1);
  return 1;
}

namespace dirlst {

void BdaSwitchInit(void) {
  PosixInit();
  DirlstLinuxInit();
}

int LinuxCheckVol(char* volume) {
  if (volume == nullptr) ErhAssert("LinuxCheckVol", rcsid, __LINE__);
  DbgFcnIn(rcsid, __LINE__, "LinuxCheckVol", kLevel, "%s", volume);
  int result = 0;
  if (strcmp(volume, "/CONFIGURATION") == 0 && confCheckVol(volume) == 1)
    result = 1;
  else
    result = LinuxCheckMountVol(volume, 0);
  DbgFcnOut(rcsid, __LINE__, "LinuxCheckVol", kLevel, "(int) %d", result);
  return result;
}

}  // namespace dirlst
