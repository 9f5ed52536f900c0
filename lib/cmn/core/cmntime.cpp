// The 100-ns tick time base, the clocks, sleeping and the local-time buffer
// of the context.  The tick count is unsigned; times before 1601 do not
// occur.  The clocks and sleeps go through the system-call table only.
#include "cmn/core/cmntime.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"

// Reading a clock that exists does not fail; a seam that fails it reads 0.
static struct timespec ClockNow(clockid_t clock) {
  struct timespec ts = {0, 0};
  if (cmnSys.clock_gettime(clock, &ts) != 0) ts = {0, 0};
  return ts;
}

struct timespec CmnWallNow(void) { return ClockNow(CLOCK_REALTIME); }

time_t CmnNow(void) { return ClockNow(CLOCK_REALTIME).tv_sec; }

int64_t CmnMonoNs(void) {
  struct timespec ts = ClockNow(CLOCK_MONOTONIC);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t CmnMonoMs(void) { return CmnMonoNs() / 1000000LL; }

uint64_t CmnGetTicks(void) {
  struct timespec ts = CmnWallNow();
  return (uint64_t)ts.tv_sec * CMN_TICKS_PER_SECOND + (uint64_t)(ts.tv_nsec / 1000) * 10u + CMN_TICKS_EPOCH_OFFSET;
}

uint64_t CmnTimeToTicks(time_t t) {
  if (t == 0) return 0;
  return (uint64_t)((int64_t)t * (int64_t)CMN_TICKS_PER_SECOND + (int64_t)CMN_TICKS_EPOCH_OFFSET);
}

time_t CmnTicksToTime(uint64_t ticks) {
  if (ticks == 0) return 0;
  int64_t seconds = ((int64_t)ticks - (int64_t)CMN_TICKS_EPOCH_OFFSET) / (int64_t)CMN_TICKS_PER_SECOND;
  if (seconds < INT32_MIN || seconds > INT32_MAX) return -1;
  return (time_t)seconds;
}

double CmnGetTimeSec(void) {
  struct timespec ts = CmnWallNow();
  return (double)ts.tv_sec + (double)(ts.tv_nsec / 1000) / 1000000.0;
}

int32_t CmnTime(void) { return (int32_t)CmnNow(); }

int CmnTimedOut(time_t start, int timeout, int pauseMs) {
  if (timeout <= 0) return 1;
  if (pauseMs > 0) CmnSleepMs(pauseMs);
  return CmnNow() - start >= timeout ? 1 : 0;
}

// Sleeps the whole interval, going on after interrupting signals.
static void SleepFully(time_t seconds, long nanoseconds) {
  struct timespec want = {seconds, nanoseconds};
  struct timespec left = want;
  while (cmnSys.nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void CmnSleepMs(int ms) {
  if (ms <= 0) return;
  int saved = errno;
  if (ms >= 1000) SleepFully(ms / 1000, 0);
  if (ms % 1000 != 0) SleepFully(0, (long)(ms % 1000) * 1000000L);
  errno = saved;
}

void CmnSleepOrSignalMs(int ms) {
  if (ms <= 0) return;
  int saved = errno;
  struct timespec want = {ms / 1000, (long)(ms % 1000) * 1000000L};
  cmnSys.nanosleep(&want, nullptr);
  errno = saved;
}

void CmnSleepStep(int step) {
  static const long kMicros[] = {1, 1000000, 100000, 10000, 1000, 100};
  long us = step >= 1 && step <= 5 ? kMicros[step] : 1;
  int saved = errno;
  SleepFully(us / 1000000, (us % 1000000) * 1000L);
  errno = saved;
}

struct tm* CmnLocalTime(time_t t) {
  struct tm* broken = &CmnGetPtd()->localTimeBuf;
  memset(broken, 0, sizeof *broken);
  return localtime_r(&t, broken);
}
