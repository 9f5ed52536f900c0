// The object layer's state for the process, freed at the exit.
#include "rda/rdaobj.h"

#include "rda/conflict.h"
#include "rda/madelink.h"
#include "rda/rdahlink.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"

void RdaObjectLayerFree(void) {
  SysActFree();
  HardLinkFree();
  TapeDirEntFree(&TapeDirEnt);
  NoOverNameFree();
  RdaMadeLinkFree();
}
