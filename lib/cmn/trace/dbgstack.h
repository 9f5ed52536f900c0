// Trace function stack, timing and dumps.
//
// Every non-trivial function announces its entry (DbgFcnIn) and its exit
// (DbgFcnOut) with its own name; the per-context stack of up to 99 levels lets
// any failure print the chain of active functions (DbgDumpStack).  With the
// "trace" keyword of the -debug option the time spent in each function is
// measured as well (DbgTraceDump).  Callers never pass key material or
// passwords as argument texts: the stack is dumped into debug.log on failures.
#pragma once

#include <cstdint>

#include "cmn/os/procinfo.h"

#define DBG_STACK_LEVELS 99      // recorded levels of the function stack
#define DBG_STACK_ARGS 256       // argument text kept per level (255 characters)
#define DBG_TIMING_RECORDS 1000  // functions the timing table can hold
#define DBG_STACK_TIMING 1       // DbgStack flags: timing on

// Timing of one traced function, identified by the address of its name.
struct DbgFcnTiming {
  const char* name;
  int64_t start;     // monotonic clock at the last entry, nanoseconds
  int64_t ticks;     // nanoseconds spent in the function
  int64_t cldticks;  // nanoseconds spent in the functions it called
  int64_t calls;
  int64_t userValue;  // added by DbgAddUserValue
};

// With its level off an entry whose format has only numbers and pointers
// keeps the format and the values in `args` (dbgstack.cpp) and the text is
// made when the stack is read; read it through DbgDumpStack or
// DbgGetParmsFromStack, not from `args`.
struct DbgStackEntry {
  char args[DBG_STACK_ARGS];  // first 255 characters of the argument text
  const char* name;           // the caller's name constant, compared by address first
  DbgFcnTiming* timing;       // NULL when not timed
  int32_t level;              // trace level of the entry
};

// The function stack of the context (heap record of slot 0).  `depth` counts
// the entries not yet matched by an exit; it may grow beyond the recorded
// levels, which then only count.
struct DbgStack {
  char progName[256];
  DbgStackEntry levels[DBG_STACK_LEVELS];
  DbgFcnTiming* timing;  // DBG_TIMING_RECORDS records, allocated on the first timed entry
  int32_t depth;
  int32_t timingCount;
  int32_t dumpGuard;  // nesting of DbgDumpStack
  int32_t flags;      // DBG_STACK_TIMING
};

// The descriptor of slot 0 (destroy DbgStackDestroy).
extern const struct PtdDescriptor DbgStackDescriptor;

// A wall-clock timer: the caller zeroes it and fills `start` with
// CmnGetProcessTimesNow.
struct DbgTimer {
  CmnProcTimes start;
  double total;  // seconds
  int64_t count;
};

// Traces the entry of `function` and pushes a level.  Returns the depth
// before the push (0 for the outermost function), or -1 without a stack.
// The argument text is kept on the stack even when the level is off: a
// format of numbers and pointers only keeps its values, formatted when the
// stack is read, which keeps the per-block paths of the agents cheap.  A
// format among the program's own constants is kept by its address; any
// other is copied into the entry, so a caller may change or free it after.
int DbgFcnIn(const char* source, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Traces the exit of `function` with the result text (a format with one
// argument such as "(int) %d") and pops the level; an unbalanced stack is
// repaired and reported at level -2.
void DbgFcnOut(const char* source, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Prints the chain of active functions at `level` (at -2 headed by the name
// of the executable).  Nests at most three deep.
void DbgDumpStack(int level);

// Pops the stack down to `target` (the target function stays on top).
// Invalid targets and name mismatches are reported at level -2.
void DbgUnwindStack(const char* source, int line, const char* function, int level, int target);

// The argument text of the top level, or a marker text when there is no
// stack or no recorded top.  Valid until the next call or the next entry at
// that level.
const char* DbgGetParmsFromStack(void);

// The function name `k` levels below the top of the stack (0 = the top), or
// a marker text when there is no stack or no such level.
const char* DbgGetFcnFromStack(int k);

// Adds `value` to the user value of the top level's timing record, if any.
void DbgAddUserValue(int64_t value);

// The timing table: to the trace when `level` is on, else to the shared log
// fcntrace.txt.  Nothing without timing records.
void DbgTraceDump(int level);

// Hex dump of min(length, size) bytes of `data` under a title line, in lines
// of `bytesPerLine` bytes, when `level` is on.
void DbgDumpMem(int level, const char* title, const void* data, int length, int size, int bytesPerLine);

// DbgDumpMem with 24 bytes per line.
void DbgDumpMemDefault(int level, const char* title, const void* data, int length, int size);

// DbgDumpMemDefault with an empty title and size = length.
void DbgDumpBuffer(int level, const void* data, int length);

// One line with the soft and hard resource limits of the process.
void DbgDumpLimits(int level);

// Elapsed, user and system time, I/O counters and (own process, pid -1) the
// resource usage, when `level` is on.
void DbgDumpProcMetrics(int level, int64_t pid);

// Fills `times` for the own process (pid -1) and returns 1; any other pid
// returns 0 and leaves the record untouched.  A record whose start time is 0
// takes the context's start time.
int CmnGetProcessTimes(int64_t pid, CmnProcTimes* times);

// CmnGetProcessTimes for the own process; nothing for NULL.
void CmnGetProcessTimesNow(CmnProcTimes* times);

// CmnGetProcessTimesNow, only when a trace is open and `level` is on.
void DbgGetProcessTimes(int level, CmnProcTimes* times);

// "Timer (name)\telapsed: ..., CPU time: ..." since `start`, when a trace is
// open and `level` is on.
void DbgTimerPrint(int level, const CmnProcTimes* start, const char* name);

// Adds the wall time since the timer's start to its total and counts one.
void DbgTimerAccumulate(DbgTimer* timer);

// The total and count of a timer under `title`.
void DbgTimerReport(int level, const DbgTimer* timer, const char* title);

// Reports a setting whose value exceeds its limit.
void DbgVarExceeded(int level, const char* caller, const char* name, int value, int defaultValue);

// The start-up arguments and the environment (envp, or the process
// environment when NULL).
void DbgDumpStartup(int level, int argc, char** argv, char** envp);

// As DbgDumpStartup, with every argument that begins with `prefix` (ignoring
// case) shown as "****"; the environment only when envp is given.
void DbgDumpStartupMasked(int level, int argc, char** argv, char** envp, const char* prefix);

// The fields of a string message (NULL: the context's current message) in a
// frame, at level 10.
void DbgDumpMsg(const char* title, const char* message);
