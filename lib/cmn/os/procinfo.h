// Process information from the Linux /proc file system: one record per
// process (times, state, command, I/O counters, memory, owner), the list of
// the host's processes, the own executable's name, and the machine
// description line of the trace banner.
#pragma once

#include <cstdint>

#include "cmn/container/array.h"

// Times of a process, all in 100-ns ticks (start and current time since
// 1601).  CmnGetProcessTimes of the trace module fills the same record for
// the own process.
struct CmnProcTimes {
  int64_t startTime;
  int64_t reserved;        // not set here
  int64_t cpuTime;         // user + system
  int64_t userTime;
  int64_t sysTime;
  int64_t elapsedTime;     // current - start
  int64_t cpuTicksPerSec;  // unit of the cpu times: 10,000,000
  int64_t currentTime;
  int64_t ticksPerSec;     // 10,000,000
};

// Valid bits of CmnProcInfo.valid; the request bits of CmnGetProcInfo use
// the same values.
#define CMN_PROC_TIMES 0x01u
#define CMN_PROC_IO 0x02u
#define CMN_PROC_COMMAND 0x08u
#define CMN_PROC_OWNER 0x10u
#define CMN_PROC_PEAKVM 0x20u

// Bits of CmnProcInfo.state.
#define CMN_PROC_ZOMBIE 0x01u
#define CMN_PROC_EXITED 0x02u

// What is known of one process; zeroed by every fill.
struct CmnProcInfo {
  uint32_t valid;          // CMN_PROC_* bits of the fields filled
  int64_t pid;
  int64_t ppid;
  uint8_t state;           // CMN_PROC_ZOMBIE, CMN_PROC_EXITED
  char command[1024];      // process name, or the command line when asked
  CmnProcTimes times;
  int64_t readBytes;       // rchar
  int64_t writtenBytes;    // wchar
  int64_t virtualSize;     // bytes
  int64_t peakVirtual;     // bytes
  int64_t residentBytes;   // resident pages x page size
  int64_t ownerUid;
  int64_t ownerGid;
};

// The processes of the host at the time of the call, walked by CmnNextProc.
struct CmnProcList {
  array_t pids;  // 64-bit process ids
  int32_t cursor;
};

// Fills `info` for process `pid` (-1: the own process).  Times, state, name
// and memory sizes are always read; `request` adds CMN_PROC_IO,
// CMN_PROC_COMMAND (the command line, else the executable's path),
// CMN_PROC_OWNER and CMN_PROC_PEAKVM.  Returns 0 (also for a process whose
// /proc entry cannot be read: then only the pid, and for the own process the
// times, are known), -1 for a process that is gone or a zombie (state bit
// set, command "[<name>] <defunct>"), -2 when the process cannot be probed.
int CmnGetProcInfo(int64_t pid, uint32_t request, CmnProcInfo* info);

// The processes now in /proc; NULL when /proc cannot be opened (traced).
// Release with CmnCloseProcList.
CmnProcList* CmnOpenProcList(void);

// The next process of `list`: returns 1 with `info` zeroed, its pid set and,
// when `request` is not 0, filled by CmnGetProcInfo; 0 at the end (the ids
// are then released and the cursor reset) and for a NULL list.
int CmnNextProc(CmnProcList* list, uint32_t request, CmnProcInfo* info);

// Frees the list and clears *holder; accepts NULL.
void CmnCloseProcList(CmnProcList** holder);

// The file name of the own executable (the last component of the real path
// of the first word of the command line) into `destination` (256 bytes).
// Returns 0, or -1 when the result is empty or the destination NULL.
int CmnGetOwnExeName(char* destination);

// "<sysname> <nodename> <release> <version> <machine> " of uname (the empty
// sixth field leaves a trailing blank), at most 255 characters, into
// `destination` (256 bytes); "UNKNOWN" when uname fails (traced).
void CmnGetMachineInfoString(char* destination);
