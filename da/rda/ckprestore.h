// Checkpoints of a restore, so that an interrupted restore can resume.
#pragma once

// Clears the checkpoint context (before the options are parsed).
void CkpCtxInit(void);

// Starts checkpointing once the stream is open.  For now nothing is kept.
void CkpInitialisation(void);

// The checkpoint hook: asked before an existing object is replaced whether
// the restore has passed its resume point.  Unset (NULL) for now.
extern int (*fnptr_ckp)(void);

// The hook's answer, or 0 when it is unset.
int CkpCallHook(void);
