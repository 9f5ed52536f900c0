// The object layer of the restore.  No object is restored yet, so no
// directory attributes wait.
#include "rda/rdaobj.h"

#include "rda/conflict.h"
#include "rda/madelink.h"
#include "rda/rdahlink.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"

void RdaApplyPendingAttributes(int level) { (void)level; }

void RdaObjectLayerFree(void) {
  SysActFree();
  HardLinkFree();
  TapeDirEntFree(&TapeDirEnt);
  NoOverNameFree();
  RdaMadeLinkFree();
}
