// The system's time base, the clocks and sleeping.
//
// This is the library's time seam: every reading of "now" and every sleep of
// its time-outs, retries and waits comes through here, and these read the
// clocks and sleep only through the system-call table (`cmnSys.clock_gettime`,
// `cmnSys.nanosleep`).  A test that replaces those two entries (the fake
// clock of lib/cmn/testing/fakeclock.h) moves the library's time without
// sleeping.
//
// Times travel as 64-bit counts of 100-nanosecond ticks since 1601-01-01:
// Unix seconds x 10,000,000 + 116444736000000000.  A time of 0 means "no
// time" and converts to 0 in both directions.
#pragma once

#include <cstdint>
#include <ctime>

// Ticks between 1601-01-01 and 1970-01-01.
#define CMN_TICKS_EPOCH_OFFSET 116444736000000000ULL
// Ticks per second.
#define CMN_TICKS_PER_SECOND 10000000ULL

// Wall-clock now (CLOCK_REALTIME).
struct timespec CmnWallNow(void);

// Wall-clock now in Unix seconds: the library's time(NULL).
time_t CmnNow(void);

// Monotonic now (CLOCK_MONOTONIC) in nanoseconds and in milliseconds, for
// measuring intervals and time-outs; the start point is arbitrary.
int64_t CmnMonoNs(void);
int64_t CmnMonoMs(void);

// Now in ticks: seconds x 10,000,000 + microseconds x 10 + the epoch offset.
uint64_t CmnGetTicks(void);

// Unix seconds -> ticks; 0 stays 0.
uint64_t CmnTimeToTicks(time_t t);

// Ticks -> Unix seconds; 0 stays 0; a result outside the signed 32-bit range
// (before 1901 or after 2038) gives -1.
time_t CmnTicksToTime(uint64_t ticks);

// Now as floating seconds with microseconds.
double CmnGetTimeSec(void);

// CmnNow() as a 32-bit integer.
int32_t CmnTime(void);

// 1 at once when `timeout` is 0 or less.  Otherwise sleeps `pauseMs`
// milliseconds first when positive and returns 1 when at least `timeout`
// seconds have passed since `start` (seconds as from CmnTime), else 0.
int CmnTimedOut(time_t start, int timeout, int pauseMs);

// Sleeps `ms` milliseconds: the whole seconds first (resumed after signals
// until slept), then the rest.  0 or less returns at once.  errno is kept.
void CmnSleepMs(int ms);

// Sleeps up to `ms` milliseconds, but returns as soon as a signal arrives:
// for a loop that waits for a flag that a signal handler sets.  0 or less
// returns at once.  errno is kept.
void CmnSleepOrSignalMs(int ms);

// Sleeps one step: 1 -> 1 s, 2 -> 100 ms, 3 -> 10 ms, 4 -> 1 ms, 5 -> 100 us,
// any other -> 1 us.
void CmnSleepStep(int step);

// Broken-down local time of `t` in the context's buffer (cleared first),
// valid until the next call; NULL when the time cannot be broken down.
struct tm* CmnLocalTime(time_t t);
