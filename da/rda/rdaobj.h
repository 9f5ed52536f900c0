// The object layer of the restore: attributes, creation and the active
// objects from an output path's first component to the object restored.
#pragma once

// Applies the postponed attributes of the directories from the deepest
// active level down to `level`.  For now there are none.
void RdaApplyPendingAttributes(int level);

// Frees what the object layer keeps for the process: the chain of active
// entries, the hard-link groups, the directory listing, the refused name of
// no-overwrite mode and the record of links made.
void RdaObjectLayerFree(void);
