// The enhanced-incremental client, not usable yet (see enhincr.h).
#include "bda/enhincr.h"

int32_t eiBkupState[EI_STATE_WORDS];

#include "cmn/trace/dbg.h"

int EnhIncInit(void) {
  DbgPlain(10, "[%s] enhanced incremental is not usable in this build", "EnhIncInit");
  return 1;
}

void EnhIncExit(void) {}

uint32_t EnhIncEndStatus(void) { return 0; }
