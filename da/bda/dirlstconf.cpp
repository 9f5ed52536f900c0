// dirlst's view of the configuration object "/CONFIGURATION".  Until the
// system-recovery module can be asked, the configuration state stays 0 and
// "/CONFIGURATION" is checked as an ordinary mount point.
#include "bda/dirlstlinux.h"

namespace dirlst {

int confCheckVol(char* volume) {
  (void)volume;
  return 0;
}

}  // namespace dirlst
