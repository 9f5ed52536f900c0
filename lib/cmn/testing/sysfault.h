// Faults of system calls for tests, on top of the system-call table.
//
// A SysFaults object wraps every entry of `cmnSys` while it lives: each call
// is counted by kind, and a planned fault replaces the call.  A plan names
// the call and which of its calls from now on are hit (the `nth`, 1 = the
// next one, and `count` in a row):
//
//   zt::SysFaults faults;
//   faults.Fail(CmnSysId::rename, ENOSPC);         // the next rename fails
//   faults.Interrupt(CmnSysId::write, 2);          // two EINTRs, then real
//   faults.Short(CmnSysId::write, 3, /*nth=*/2);   // the 2nd write moves 3 bytes
//   faults.Fail(CmnSysId::open, EACCES).Path("/log/");  // the next open below a log/
//   faults.Fail(CmnSysId::read, EIO, 2).Fd(fd);    // the 2nd read of descriptor fd
//   ... run the code under test ...
//   EXPECT_EQ(faults.Injected(), 4);
//
// A failed call returns the call's failure value (-1, NULL, (void*)-1) with
// errno set and does nothing (a call that returns its error code, such as
// getaddrinfo, returns the code given to Fail instead), except that a failed
// close or closedir still releases the descriptor as Linux does; a short call is made for real with its
// length cut (read, write, pread, pwrite, send, recv, sendmsg, recvmsg); the
// calls that are not hit go to the entry as it stood when the object was
// made.  The table is put back when the object goes out of scope, also when
// the test fails.  A forked child inherits the plans and counts as they
// stand at the fork (an exec fault is planned in the parent and hits in the
// child).  One SysFaults at a time; a FakeClock (fakeclock.h) may be made
// before or after it and is kept.  Plans are set while no other thread of
// the process makes calls; the counting itself may run in any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"

namespace zt {

// Keeps the whole system-call table as it stands and puts it back at the end
// of the scope: for a test that points an entry at a function of its own.
class SysTableGuard {
 public:
  SysTableGuard() : saved_(cmnSys) {}
  ~SysTableGuard() { cmnSys = saved_; }
  SysTableGuard(const SysTableGuard&) = delete;
  SysTableGuard& operator=(const SysTableGuard&) = delete;

 private:
  CmnSysTable saved_;
};

class SysFaults {
 public:
  // Wraps every entry of the table.  Ends the process with a message when
  // another SysFaults is alive.
  SysFaults();
  // Puts the table back as it stood at construction.
  ~SysFaults();
  SysFaults(const SysFaults&) = delete;
  SysFaults& operator=(const SysFaults&) = delete;

  // The `nth` call of `call` from now on (1 = the next) and the `count` - 1
  // calls after it fail with `err`.  Returns the object for chaining.
  SysFaults& Fail(CmnSysId call, int err, int nth = 1, int count = 1);

  // The `nth` call from now on and the `times` - 1 after it fail with EINTR.
  SysFaults& Interrupt(CmnSysId call, int times = 1, int nth = 1);

  // The `nth` call from now on and the `count` - 1 after it move at most
  // `bytes` bytes (0 makes a read see the end of the file).  Only for the
  // calls that can be short (see the top); ends the process for another.
  SysFaults& Short(CmnSysId call, size_t bytes, int nth = 1, int count = 1);

  // Drops every plan that has not hit yet; the counts go on.
  void Clear();

  // Calls of `call` made since construction, those that a fault hit included.
  int Calls(CmnSysId call) const;

  // Faults that hit so far: of every call, or of `call`.
  int Injected() const;
  int Injected(CmnSysId call) const;

  // The entry as it stood at construction: the real call (or a fake clock's)
  // for a test that wants to go around its own plans.
  const CmnSysTable& Saved() const { return saved_; }

  // Limits the plan made last to the calls whose first text parameter (the
  // path of open, stat, rename, mkostemp, execve...; the host of
  // getaddrinfo) contains `part`; its nth and count then count only those
  // calls.  Ends the process when no plan was made yet.
  SysFaults& Path(const char* part);

  // Limits the plan made last to the calls whose first parameter is the
  // descriptor `fd` (read, write, lseek, fstat, close ...); its nth and count
  // then count only those calls, so a call on another descriptor (a file of
  // /proc the code reads on some hosts) neither takes nor moves the fault.
  // Ends the process when no plan was made yet or `fd` is negative.
  SysFaults& Fd(int fd);

  struct Rule {
    enum Action { kFail, kShort } action;
    int err;
    size_t bytes;
    long first, last;          // the matching calls hit, counted from 1 since the plan was made
    std::string part;          // "" matches every call
    int fd = -1;               // -1 matches every call
    std::atomic<long> seen{0};  // matching calls so far
  };

 private:
  friend struct SysFaultAccess;
  SysFaults& Add(CmnSysId call, Rule::Action action, int err, size_t bytes, int nth, int count);
  CmnSysTable saved_;
  std::vector<std::unique_ptr<Rule>> rules_[(int)CmnSysId::count];
  Rule* last_ = nullptr;
  std::atomic<long> calls_[(int)CmnSysId::count];
  std::atomic<long> injected_[(int)CmnSysId::count];
};

// The descriptors open in this process (from /proc/self/fd, without the one
// used to read it).  Compare before and after to show that none leaked.
std::set<int> OpenFds();

// True when this process has no child left; false when one still runs or
// was left unreaped (such a zombie is reaped by the check).
bool NoChildrenLeft();

}  // namespace zt
