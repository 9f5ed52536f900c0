// The object layer of the restore.  No object is restored yet, so no
// directory attributes wait.
#include "rda/rdaobj.h"

void RdaApplyPendingAttributes(int level) { (void)level; }
