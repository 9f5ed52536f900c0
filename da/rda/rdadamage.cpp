// The damage count of the restore: a mark on the active object (its index
// and object id, so that a mark never passes to the next object on the same
// index) and the count of damaged objects and lost places.
#include "rda/rdadamage.h"

#include "cmn/trace/dbg.h"
#include "dacmn/rdabuf.h"
#include "rda/rdamsg.h"

static const char rcsid[] = "$Id: /src/da/rda/rdadamage.cpp#1 $";

static int damaged;          // objects damaged and places lost
static int lossesSeen;       // the buffer manager's loss count at the last look
static int markIndex = -1;   // the damaged active entry, -1 when none
static uint32_t markObjId;   // its object id

void RdaDamageActive(void) {
  if (SysActNext < 0 || SysActArray == nullptr) return;
  markIndex = SysActNext;
  markObjId = SysActArray[SysActNext].obj.objID;
}

void RdaDamageNoteRead(void) {
  int losses = RbmGetLosses();
  if (losses == lossesSeen) return;
  // The buffer manager starts again from 0 with a new stream.
  bool grew = losses > lossesSeen;
  lossesSeen = losses;
  if (!grew) return;
  if (SysActNext >= 0) {
    DbgPlain(10, "[%s] data lost in the stream while object %d is active", "RdaDamageNoteRead", SysActNext);
    RdaDamageActive();
  } else {
    DbgPlain(10, "[%s] data lost in the stream between objects", "RdaDamageNoteRead");
    damaged++;
  }
}

bool RdaDamageTake(const SysActEntry* e) {
  if (markIndex < 0 || SysActArray == nullptr || e != &SysActArray[markIndex] || e->obj.objID != markObjId)
    return false;
  markIndex = -1;
  damaged++;
  return true;
}

void RdaDamageCountOne(void) { damaged++; }

int RdaDamageCount(void) { return damaged; }

int RdaDamageExitCode(const char* function, int code) {
  if (damaged == 0) return code;
  RDA_REPORT(function, ERH_SEV_MAJOR, RDA_MSG_DAMAGED_COUNT, damaged);
  return code == 0 ? 1 : code;
}

void RdaDamageReset(void) {
  damaged = 0;
  lossesSeen = 0;
  markIndex = -1;
  markObjId = 0;
}
