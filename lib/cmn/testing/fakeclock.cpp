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

// The table entries are plain functions without an object, so they reach the live clock through
// this pointer. It is read without a lock: make and destroy the clock while no other thread is
// inside one of these calls.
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
    // With 2.5 s elapsed a monotonic clock adds up to 1002500000000 ns, which splits into tv_sec
    // 1002 and tv_nsec 500000000.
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
      // Counted in a scope of its own because Move takes the same non-recursive mutex; a hook run
      // during this sleep already sees it in the totals.
      std::lock_guard<std::mutex> lock(c->mutex_);
      c->sleptNs_ += ns;
      c->sleeps_++;
    }
    c->Move(ns);
    if (left != nullptr) *left = {0, 0};
    return 0;
  }

  // One wait of poll, ppoll or select: `attempt(realMs)` makes the real
  // call with that real time-out (-1: none); `timeoutNs` is the caller's
  // simulated time-out (-1: none).
  template <class Attempt>
  static int Wait(int64_t timeoutNs, Attempt attempt) {
    FakeClock* c = g_clock;
    // A look without waiting comes first: ready descriptors or an error return before simulated
    // time moves.
    int r = attempt(0);
    if (r != 0 || timeoutNs == 0) return r;
    int64_t deadline = timeoutNs < 0 ? -1 : c->ElapsedNs() + timeoutNs;
    int realMs = c->quietMs_;
    for (;;) {
      r = attempt(realMs);
      if (r != 0) return r;
      int64_t hook = c->NextHook();
      // With a time-out at 5 s and hooks at 2 s and 7 s, the first runs at 2 s; the second lies
      // beyond, so time then goes to 5 s and 0 is returned. A hook exactly at the deadline still
      // runs.
      if (hook >= 0 && (deadline < 0 || hook <= deadline)) {
        int64_t now = c->ElapsedNs();
        // An overdue hook gives Move(0), which still runs and removes it; otherwise this loop
        // would find it again forever.
        c->Move(hook > now ? hook - now : 0);
        realMs = c->reactMs_;
        continue;
      }
      if (deadline < 0) return attempt(-1);
      int64_t now = c->ElapsedNs();
      // Another thread may have moved time past the deadline during the real wait.
      if (deadline > now) c->Move(deadline - now);
      return 0;
    }
  }

  static int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    const CmnSysTable& real = g_clock->saved_;
    // Widened before multiplying, since from 2148 ms on the nanoseconds no longer fit an int.
    return Wait(timeoutMs < 0 ? -1 : (int64_t)timeoutMs * 1000000,
                [&](int ms) { return real.poll(fds, count, ms); });
  }

  static int Ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    const CmnSysTable& real = g_clock->saved_;
    int64_t ns = timeout == nullptr ? -1 : (int64_t)timeout->tv_sec * 1000000000LL + timeout->tv_nsec;
    return Wait(ns, [&](int ms) {
      struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
      return real.ppoll(fds, count, ms < 0 ? nullptr : &ts, mask);
    });
  }

  static int Select(int nfds, fd_set* in, fd_set* out, fd_set* err, struct timeval* timeout) {
    const CmnSysTable& real = g_clock->saved_;
    int64_t ns = timeout == nullptr ? -1 : (int64_t)timeout->tv_sec * 1000000000LL + (int64_t)timeout->tv_usec * 1000;
    // select overwrites the sets: every attempt starts from the caller's.
    fd_set in0, out0, err0;
    if (in != nullptr) in0 = *in;
    if (out != nullptr) out0 = *out;
    if (err != nullptr) err0 = *err;
    int r = Wait(ns, [&](int ms) {
      if (in != nullptr) *in = in0;
      if (out != nullptr) *out = out0;
      if (err != nullptr) *err = err0;
      struct timeval tv = {ms / 1000, (suseconds_t)(ms % 1000) * 1000};
      return real.select(nfds, in, out, err, ms < 0 ? nullptr : &tv);
    });
    // Only a time-out clears the remaining time; when descriptors are ready the caller's value
    // stays as it was.
    if (r == 0 && timeout != nullptr) *timeout = {0, 0};
    return r;
  }
};

FakeClock::FakeClock(time_t wallSeconds) : saved_(cmnSys), wallStart_{wallSeconds, 0} {
  // A second clock would save the first one's entries as the real ones.
  if (g_clock != nullptr) {
    fprintf(stderr, "zt::FakeClock: a second FakeClock while one is alive\n");
    abort();
  }
  g_clock = this;
  cmnSys.clock_gettime = FakeClockAccess::GetTime;
  cmnSys.nanosleep = FakeClockAccess::Sleep;
}

FakeClock::~FakeClock() {
  // Only the replaced entries go back, so changes made to other table entries meanwhile survive.
  cmnSys.clock_gettime = saved_.clock_gettime;
  cmnSys.nanosleep = saved_.nanosleep;
  if (waits_) {
    cmnSys.poll = saved_.poll;
    cmnSys.ppoll = saved_.ppoll;
    cmnSys.select = saved_.select;
  }
  g_clock = nullptr;
}

void FakeClock::SimulateWaits(int quietMs, int reactMs) {
  // Clamped because a negative real time-out would make poll wait without end.
  quietMs_ = quietMs < 0 ? 0 : quietMs;
  reactMs_ = reactMs < 0 ? 0 : reactMs;
  waits_ = true;
  cmnSys.poll = FakeClockAccess::Poll;
  cmnSys.ppoll = FakeClockAccess::Ppoll;
  cmnSys.select = FakeClockAccess::Select;
}

int64_t FakeClock::NextHook() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hooks_.empty() ? -1 : hooks_.begin()->first;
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
    // Looked up afresh each round, since a hook may have added an earlier one while the mutex was
    // free.
    auto first = hooks_.begin();
    if (first == hooks_.end() || first->first > end) break;
    if (first->first > elapsedNs_) elapsedNs_ = first->first;
    // Taken out of the map before unlocking, so no other thread can run the same hook again.
    std::function<void()> hook = std::move(first->second);
    hooks_.erase(first);
    lock.unlock();
    hook();
    lock.lock();
  }
  // A hook or another thread may have moved time beyond `end`; the clock must not go back.
  if (end > elapsedNs_) elapsedNs_ = end;
}

void FakeClock::At(int64_t atMs, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Hooks with equal instants run in the order they were added, as a multimap keeps insertion
  // order among equal keys.
  hooks_.emplace(atMs * 1000000, std::move(hook));
}

int64_t FakeClock::ElapsedNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return elapsedNs_;
}

int64_t FakeClock::SleptMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sum is rounded down, not each sleep: three sleeps of 400000 ns give 1.
  return sleptNs_ / 1000000;
}

int FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

}  // namespace zt
