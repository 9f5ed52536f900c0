// Checkpoints of a restore.  None are written yet.
#include "rda/ckprestore.h"

void CkpCtxInit(void) {}

void CkpInitialisation(void) {}

int (*fnptr_ckp)(void);

int CkpCallHook(void) { return fnptr_ckp != nullptr ? fnptr_ckp() : 0; }
