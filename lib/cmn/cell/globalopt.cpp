// The cell's global options record.
//
// One static block, zeroed at load; the context's global-options field points
// at it once CmnGlobalOptionsEnsure ran.  The reader (globaldispatch.cpp)
// fills it; without the reader every number stays 0 and every text empty.
#include "cmn/cell/globalopt.h"

#include "cmn/core/ctx.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/globalopt.cpp#1 $";

static GlobalOptions globalOptionsRec;

GlobalOptions* CmnGlobalOptionsEnsure(void) {
  if (cmnGlobal == nullptr) return &globalOptionsRec;
  if (cmnGlobal->globalOptions == nullptr) cmnGlobal->globalOptions = &globalOptionsRec;
  return static_cast<GlobalOptions*>(cmnGlobal->globalOptions);
}
