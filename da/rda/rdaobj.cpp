// The object layer's state for the process, freed at the exit.
#include "rda/rdaobj.h"

#include "rda/conflict.h"
#include "rda/linux.h"
#include "rda/madelink.h"
#include "rda/rdaat.h"
#include "rda/rdahlink.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"

void RdaObjectLayerFree(void) {
  for (int i = 0; SysActArray != nullptr && i < SysActSize; i++) {
    LinuxFreeAcls(&SysActArray[i]);
    LinuxFreeXattrs(&SysActArray[i]);
  }
  SysActFree();
  HardLinkFree();
  TapeDirEntFree(&TapeDirEnt);
  NoOverNameFree();
  RdaMadeLinkFree();
  RdaAtFree();
}
