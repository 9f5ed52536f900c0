// The real clock and sleep behind `ixcatClock` (see ixcattime.h).
#include "enhincrdb/ixcattime.h"

#include <time.h>

#include <cerrno>

// Fills the replaceable clock pair with monotonic time in milliseconds and a sleep.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcattime.cpp#1 $";

static int64_t RealNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void RealSleepMs(int64_t ms) {
  if (ms <= 0) return;
  timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
  // nanosleep writes the unslept remainder back into `left`, so a wait interrupted by a signal
  // goes on for just that remainder.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

IxClock ixcatClock = {RealNowMs, RealSleepMs};

IxClock IxRealClock() { return IxClock{RealNowMs, RealSleepMs}; }
