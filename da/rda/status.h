// Restore statistics and the status message of the restore agents.
//
// One record, `prof`, holds the progress of a restore: times, report counts
// by severity, restored objects, three amounts of data (expected, written,
// replaced) each as whole KiB and a byte remainder 0..1023 (so that totals
// of many terabytes fit; the arithmetic is shared with the backup side,
// shared/profcalc.h), and per-type counts.  It starts zeroed.
// DaUpdateStatus tells the session manager (MSG_BDASTATUS); in console mode
// it does nothing.
#pragma once

#include <cstdint>

struct StrMsg;

struct RdaProfRec {
  int64_t startTime;           // seconds: set before the restore starts
  int64_t elapsed;             // seconds from start to exit (-profile)
  int64_t lastStatus;          // seconds: the last MSG_BDASTATUS
  int32_t level;               // highest severity reported so far (normal excluded)
  int32_t warnings;            // reports of severity 0
  int32_t errors;              // reports of severity 1 to 3
  int32_t objects;             // objects restored
  int32_t restored;            // 1 once any object was restored
  int64_t totalKB, totalRest;  // expected amount
  int64_t doneKB, doneRest;    // written amount
  int64_t overwriteKB, overwriteRest;  // amount of existing objects replaced
  int32_t files;    // type 2
  int32_t dirs;     // types 1, 9, 11
  int32_t links;    // type 6
  int32_t sockets;  // type 7
  int32_t type3, type4, type5;
  int32_t type13;
  int32_t type0;
};

extern RdaProfRec prof;

// Size of the buffer in which the status message is built.
#define RDA_STATUS_MSG_SIZE 102400

// Add `bytes` to the expected, written and replaced amounts.  None of them
// touches another pair.  ProfAddOverwrite multiplies the sum by
// ZR4TESTMULTIPLYSIZE when that is set to a value other than 0 (read on the
// first call of the process).
void ProfAddTotal(int64_t bytes);
void ProfAddDone(int64_t bytes);
void ProfAddOverwrite(int64_t bytes);

// The amounts in KiB, rounded up.
int64_t ProfTotalKB(void);
int64_t ProfDoneKB(void);
int64_t ProfOverwriteKB(void);

// The expected / written amount in KiB with the fraction.
double ProfTotalKBf(void);
double ProfDoneKBf(void);

// Written MiB per second of `elapsed`; the written MiB when it is 0.
double ProfMBPerSec(void);

// Copy one pair onto the other.
void ProfSetTotalToDone(void);
void ProfSetDoneToTotal(void);

// Builds MSG_BDASTATUS in `msg` on the caller's `buffer` of `size` bytes:
// "%d%d%d%d%d%d%O%O%d%d%O" = now, level, warnings, errors, objects,
// restored, ProfTotalKB, ProfDoneKB, dirs, files, ProfOverwriteKB.  0, or -1
// when it does not fit.
int RdaStatusBuild(StrMsg* msg, char* buffer, int size);

// In IPC mode sends MSG_BDASTATUS to the session manager (RsmIpcHandle) and
// sets lastStatus to now, also when the send failed (the failure is traced
// and its mark cleared).  In console mode nothing happens.
void DaUpdateStatus(void);
