// The kept effective user id (see rdaids.h).  `known` says whether `euid`
// holds the process's id; a fork handler clears it in every child, so a
// child that changes its ids before it restores reads its own.
#include "rda/rdaids.h"

#include <pthread.h>
#include <unistd.h>

static uid_t euid;
static bool known;

static void ForgetInChild(void) { known = false; }

uid_t RdaEffectiveUid(void) {
  if (!known) {
    static const bool handlerSet = pthread_atfork(nullptr, nullptr, ForgetInChild) == 0;
    euid = geteuid();
    // Without the handler a child could see its parent's id: read each time.
    known = handlerSet;
  }
  return euid;
}

void RdaEffectiveUidChanged(void) { known = false; }
