// A simulated clock for tests, on top of the system-call table.
//
// While a FakeClock lives, `cmnSys.clock_gettime` reads simulated time and
// `cmnSys.nanosleep` advances it at once instead of sleeping, so the
// library's time-outs, retries and waits (everything that goes through
// cmntime.h) run in no real time:
//
//   zt::FakeClock clock;                  // wall time 1700000000, monotonic 1000 s
//   clock.At(2500, [] { ... });           // runs when 2.5 s have passed
//   RunSomethingThatRetriesForTenSeconds();
//   EXPECT_EQ(clock.SleptMs(), 10000);
//
// Both clocks move together; the wall clock (CLOCK_REALTIME and its coarse
// form) starts at `wallSeconds`, the monotonic clocks (CLOCK_MONOTONIC, its
// raw and coarse forms, CLOCK_BOOTTIME) at 1000 s; other clocks (CPU time)
// are read for real.  A sleep advances time by what it asks for and returns
// 0; a hook whose instant falls within a sleep runs in the sleeping thread at
// that instant (the clocks read it), in the order of the instants.  Time moves
// only by sleeps, Advance and (with SimulateWaits) the time-outs of waits.
// Time-outs kept by alarm() (runner 1 of run/runscript.h, command mode of
// app/clicmdmode.h) stay real.  One FakeClock at a time; a SysFaults (see
// sysfault.h) may be made before or after it and is kept.  The entries are
// put back when the object goes out of scope.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "cmn/core/cmnsys.h"

namespace zt {

class FakeClock {
 public:
  // Replaces the two entries.  Ends the process with a message when another
  // FakeClock is alive.
  explicit FakeClock(time_t wallSeconds = 1700000000);
  // Puts the two entries back as they stood at construction.
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Moves time forward by `ms` (or `ns`) without a sleep, running the hooks
  // that fall due.  A negative amount does nothing.
  void AdvanceMs(int64_t ms) { AdvanceNs(ms * 1000000); }
  void AdvanceNs(int64_t ns);

  // Runs `hook` once when `atMs` milliseconds of simulated time have passed
  // since construction (at once, on the next sleep or Advance, when that
  // instant is already past).  A hook may add hooks and read the clocks; it
  // must not sleep.
  void At(int64_t atMs, std::function<void()> hook);

  // Makes the time-outs of poll, ppoll and select simulated too, for code
  // that waits for real descriptors (pipes of a child program, sockets) with
  // a time-out.  A wait returns what is ready at once; otherwise it runs the
  // hooks that fall before its time-out, each at its instant, giving the
  // descriptors up to `reactMs` of real time after each hook to become ready
  // (a hook typically makes a peer write); when nothing comes and no hook is
  // left before the time-out, it looks `quietMs` of real time more, then
  // advances to the time-out and returns 0.  A wait without time-out and
  // without hooks left waits for real.  The entries are put back with the
  // clock's.
  void SimulateWaits(int quietMs = 100, int reactMs = 2000);

  // Simulated time since construction, in milliseconds and nanoseconds.
  int64_t ElapsedMs() const { return ElapsedNs() / 1000000; }
  int64_t ElapsedNs() const;

  // Time slept (by nanosleep through the table) and the number of sleeps.
  int64_t SleptMs() const;
  int Sleeps() const;

 private:
  friend struct FakeClockAccess;
  void Move(int64_t ns);
  // The instant of the first hook, ns since construction; -1 without one.
  int64_t NextHook() const;
  CmnSysTable saved_;
  bool waits_ = false;
  int quietMs_ = 100;
  int reactMs_ = 2000;
  mutable std::mutex mutex_;
  struct timespec wallStart_;
  int64_t elapsedNs_ = 0;
  int64_t sleptNs_ = 0;
  int sleeps_ = 0;
  std::multimap<int64_t, std::function<void()>> hooks_;  // by instant, ns since construction
};

}  // namespace zt
