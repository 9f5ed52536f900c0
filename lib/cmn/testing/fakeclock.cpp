// The simulated clock: elapsed nanoseconds since construction under a mutex,
// hooks ordered by their instant.  A hook runs with the mutex released, after
// the time has been set to its instant, so it can read the clocks and add
// hooks.
#include "cmn/testing/fakeclock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace zt {

static FakeClock* g_clock = nullptr;

static constexpr int64_t kMonoStartNs = 1000LL * 1000000000LL;

struct FakeClockAccess {
  static int GetTime(clockid_t clock, struct timespec* ts) {
    FakeClock* c = g_clock;
    int64_t base;
    switch (clock) {
      case CLOCK_REALTIME:
      case CLOCK_REALTIME_COARSE:
        base = (int64_t)c->wallStart_.tv_sec * 1000000000LL + c->wallStart_.tv_nsec;
        break;
      case CLOCK_MONOTONIC:
      case CLOCK_MONOTONIC_RAW:
      case CLOCK_MONOTONIC_COARSE:
      case CLOCK_BOOTTIME:
        base = kMonoStartNs;
        break;
      default:
        return c->saved_.clock_gettime(clock, ts);
    }
    if (ts == nullptr) {
      errno = EFAULT;
      return -1;
    }
    int64_t now = base + c->ElapsedNs();
    ts->tv_sec = (time_t)(now / 1000000000LL);
    ts->tv_nsec = (long)(now % 1000000000LL);
    return 0;
  }

  static int Sleep(const struct timespec* want, struct timespec* left) {
    if (want == nullptr || want->tv_sec < 0 || want->tv_nsec < 0 || want->tv_nsec > 999999999L) {
      errno = want == nullptr ? EFAULT : EINVAL;
      return -1;
    }
    FakeClock* c = g_clock;
    int64_t ns = (int64_t)want->tv_sec * 1000000000LL + want->tv_nsec;
    {
      std::lock_guard<std::mutex> lock(c->mutex_);
      c->sleptNs_ += ns;
      c->sleeps_++;
    }
    c->Move(ns);
    if (left != nullptr) *left = {0, 0};
    return 0;
  }
};

FakeClock::FakeClock(time_t wallSeconds) : saved_(cmnSys), wallStart_{wallSeconds, 0} {
  if (g_clock != nullptr) {
    fprintf(stderr, "zt::FakeClock: a second FakeClock while one is alive\n");
    abort();
  }
  g_clock = this;
  cmnSys.clock_gettime = FakeClockAccess::GetTime;
  cmnSys.nanosleep = FakeClockAccess::Sleep;
}

FakeClock::~FakeClock() {
  cmnSys.clock_gettime = saved_.clock_gettime;
  cmnSys.nanosleep = saved_.nanosleep;
  g_clock = nullptr;
}

void FakeClock::AdvanceNs(int64_t ns) {
  if (ns < 0) return;
  Move(ns);
}

// Moves to now + ns, stopping at each hook's instant on the way.
void FakeClock::Move(int64_t ns) {
  std::unique_lock<std::mutex> lock(mutex_);
  int64_t end = elapsedNs_ + ns;
  for (;;) {
    auto first = hooks_.begin();
    if (first == hooks_.end() || first->first > end) break;
    if (first->first > elapsedNs_) elapsedNs_ = first->first;
    std::function<void()> hook = std::move(first->second);
    hooks_.erase(first);
    lock.unlock();
    hook();
    lock.lock();
  }
  if (end > elapsedNs_) elapsedNs_ = end;
}

void FakeClock::At(int64_t atMs, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_.emplace(atMs * 1000000, std::move(hook));
}

int64_t FakeClock::ElapsedNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return elapsedNs_;
}

int64_t FakeClock::SleptMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleptNs_ / 1000000;
}

int FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

}  // namespace zt
