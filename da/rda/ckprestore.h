// Checkpoints of a restore, so that an interrupted restore can resume.
#pragma once

// Clears the checkpoint context (before the options are parsed).
void CkpCtxInit(void);

// Starts checkpointing once the stream is open.  For now nothing is kept.
void CkpInitialisation(void);
