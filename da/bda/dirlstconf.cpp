// dirlst's view of the configuration object "/CONFIGURATION": the state is
// decided as for a backup (configuration.cpp), but dirlst only lists, so it
// reports nothing about the trees or a fake directory found on a real mount,
// and it never installs the configuration backup in the stat slot.
//
// Data: none of its own; it sets opt.configuration and mntptExists.
#include <sys/stat.h>

#include "bda/bdaopt.h"
#include "bda/configuration.h"
#include "bda/confint.h"
#include "bda/dirlstlinux.h"
#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/da/bda/dirlstconf.cpp#1 $";

static const int kLevel = 20;

namespace dirlst {

int confCheckVol(char* volume) {
  DbgFcnIn(rcsid, __LINE__, "confCheckVol", kLevel, "%s", volume != nullptr ? volume : "");
  if (!ConfModuleAndMount(volume)) {
    DbgFcnOut(rcsid, __LINE__, "confCheckVol", kLevel, "(int) %d", 0);
    return 0;
  }
  if (mntptExists) {
    // Trees that do not concern the configuration object leave the state
    // as it was.
    struct stat st;
    bool fakeDirExists = cmnSys.stat(CONF_RECOVERY_DIR, &st) == 0;
    bool confData, userData;
    ConfClassifyTrees(&confData, &userData);
    if (confData) opt.configuration = fakeDirExists ? 3 : userData ? 2 : 1;
  } else {
    // Without a real mount only the object itself can be shown.
    opt.configuration = 1;
  }
  DbgPlain(kLevel, "[%s] configuration state %d, mount point %d", "confCheckVol", opt.configuration, mntptExists);
  int result = opt.configuration >= 1 && opt.configuration <= 3 && !mntptExists ? 1 : 0;
  DbgFcnOut(rcsid, __LINE__, "confCheckVol", kLevel, "(int) %d", result);
  return result;
}

}  // namespace dirlst
