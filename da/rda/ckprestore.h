// Checkpoints of a restore, so that an interrupted restore can resume.
#pragma once

#include <cstdint>

// Clears the checkpoint context (before the options are parsed).
void CkpCtxInit(void);

// Starts checkpointing once the stream is open.  For now nothing is kept.
void CkpInitialisation(void);

// The checkpoint hook: asked before an existing object is replaced whether
// the restore has passed its resume point.  Unset (NULL) for now.
extern int (*fnptr_ckp)(void);

// The hook's answer, or 0 when it is unset.
int CkpCallHook(void);

// ---- What the selection and the conflict resolution ask of the checkpoints ----
// Until checkpoints are written these keep nothing and answer 0.

// Non-zero when a resumed restore already restored `name`: it is then not
// selected again.
int Ckp_OverrideObjSelected(const char* name);

// Non-zero when a resumed restore decided `path` before; it then fills the
// decision's `result` (1 restore, 0 not), `status` and `applyAtr`.
int Ckp_OverrideResolveConflict(const char* path, int* result, uint32_t* status, uint32_t* applyAtr);

// Records a decision for `path`, so that a resumed restore can replay it.
void CkpWriteObjectState(const char* path, uint32_t status, uint32_t applyAtr);

// One more hard-link group waits for its member / `count` groups still wait.
void Ckp_IncHardlinksPending(void);
void Ckp_SetHardlinksPending(int count);

// The object whose attribute record is being handled / the end of the
// active object, for the checkpoint of a later resume.  Nothing is kept yet.
void Ckp_SetCurrentObject(const char* name);
void CkpWriteObjectEnd(void);
