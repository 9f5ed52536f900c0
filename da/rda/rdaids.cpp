// The kept effective user and group ids (see rdaids.h).  `known` says
// whether `euid` and `egid` hold the process's ids; a fork handler clears it in every child, so a
// child that changes its ids before it restores reads its own.
#include "rda/rdaids.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

static uid_t euid;
static gid_t egid;
static bool known;

static void ForgetInChild(void) { known = false; }

uid_t RdaEffectiveUid(void) {
  if (!known) {
    static const bool handlerSet = pthread_atfork(nullptr, nullptr, ForgetInChild) == 0;
    euid = geteuid();
    egid = getegid();
    // Without the handler a child could see its parent's id: read each time.
    known = handlerSet;
  }
  return euid;
}

gid_t RdaEffectiveGid(void) {
  RdaEffectiveUid();
  return egid;
}

void RdaEffectiveUidChanged(void) { known = false; }

mode_t RdaProcessUmask(void) {
  static int mask = -1;
  if (mask < 0) {
    mode_t m = umask(022);
    umask(m);
    mask = static_cast<int>(m);
  }
  return static_cast<mode_t>(mask);
}
