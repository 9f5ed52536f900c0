// The restore switch and its POSIX layer.  No slot is filled yet.
#include "rda/posix.h"

int RdaSwitchInit(void) { return 1; }
