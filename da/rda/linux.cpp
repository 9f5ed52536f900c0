// The Linux restore layer.  Nothing is stored over the POSIX slots yet.
#include "rda/linux.h"

void LinuxInit(void) {}
