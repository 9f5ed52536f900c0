// Clock and sleep of the catalogue library.
//
// The library waits for a locked database one second at a time.  It sleeps,
// and reads the time where it needs it, only through `ixcatClock`, a pair of
// function pointers that starts as the real monotonic clock and nanosleep.
// Tests replace the pair with a simulated clock whose sleep advances its own
// time at once, so a lock wait of many seconds costs none.  The pair is not
// part of the exported interface (hidden like every other internal of the
// shared library); tests reach it through the static variant.
#pragma once

#include <cstdint>

struct IxClock {
  int64_t (*nowMs)();           // monotonic time in milliseconds
  void (*sleepMs)(int64_t ms);  // waits `ms` milliseconds (0 or less: returns at once)
};

// The clock in use.  A test that replaces it restores IxRealClock() after.
extern IxClock ixcatClock;

// The real pair: CLOCK_MONOTONIC, and nanosleep resumed after signals until
// the whole time has passed.  Neither fails.
IxClock IxRealClock();

// Time and sleep through the clock in use.
inline int64_t IxNowMs() { return ixcatClock.nowMs(); }
inline void IxSleepMs(int64_t ms) { ixcatClock.sleepMs(ms); }
