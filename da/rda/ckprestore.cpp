// Checkpoints of a restore.  None are written yet.
#include "rda/ckprestore.h"

void CkpCtxInit(void) {}

void CkpInitialisation(void) {}
