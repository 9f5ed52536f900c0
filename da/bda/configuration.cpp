// The configuration object: the volume check's entry point, inert until the
// configuration backup is built (the volume is then checked as a mount point).
#include "bda/configuration.h"

int confCheckVol(char* volume) {
  (void)volume;
  return 0;
}
