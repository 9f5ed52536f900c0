// Checkpoints of a restore.  None are written yet.
#include "rda/ckprestore.h"

void CkpCtxInit(void) {}

void CkpInitialisation(void) {}

int (*fnptr_ckp)(void);

int CkpCallHook(void) { return fnptr_ckp != nullptr ? fnptr_ckp() : 0; }

int Ckp_OverrideObjSelected(const char* name) {
  (void)name;
  return 0;
}

int Ckp_OverrideResolveConflict(const char* path, int* result, uint32_t* status, uint32_t* applyAtr) {
  (void)path;
  (void)result;
  (void)status;
  (void)applyAtr;
  return 0;
}

void CkpWriteObjectState(const char* path, uint32_t status, uint32_t applyAtr) {
  (void)path;
  (void)status;
  (void)applyAtr;
}

void Ckp_IncHardlinksPending(void) {}

void Ckp_SetHardlinksPending(int count) { (void)count; }

void Ckp_SetCurrentObject(const char* name) { (void)name; }

void CkpWriteObjectEnd(void) {}
