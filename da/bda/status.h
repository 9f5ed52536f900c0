// Transfer statistics and status of the backup-side agents.
//
// One record, `prof`, holds the agent's progress: times, report counts by
// severity, object counts, the expected and the transferred amount of data
// (each as whole KiB and a byte remainder 0..1023, so that totals of many
// terabytes fit) and per-type object counts.  It starts zeroed; the
// catalogue pass fills the counts and the expected amount, the backup pass
// adds the transferred amount.  BdaUpdateStatus tells the session manager
// (MSG_BDASTATUS) or, in console mode, prints a progress line.
#pragma once

#include <cstdint>

struct StrMsg;

struct ProfRec {
  int64_t startTime;       // seconds: start of the agent, reset before the backup pass
  int64_t elapsed;         // seconds: duration of the backup pass
  int64_t lastStatusTime;  // seconds: the last status sent or printed
  int32_t maxSeverity;     // highest severity reported so far, normal excluded
  int32_t warnings;        // reports of severity 0
  int32_t errors;          // reports of severity 1 to 3
  int32_t objCount;        // objects counted by the catalogue pass
  int32_t objDone;         // objects backed up
  int64_t totalKB, totalRest;  // expected amount
  int64_t doneKB, doneRest;    // transferred amount
  // Per-type counts.
  int32_t files;    // regular files
  int32_t dirs;     // types 1, 9, 11
  int32_t links;    // symbolic links
  int32_t sockets;
  int32_t fifos;
  int32_t blockDevs;
  int32_t charDevs;
  int32_t unusedCount;  // nothing counts here
  int32_t aliases;      // type 13
  int32_t others;       // every other type
};

extern ProfRec prof;

// Size of the buffer in which the status message is built.
#define BDA_STATUS_MSG_SIZE 102400

// Adds `bytes` to the expected amount.
void ProfAddTotal(int64_t bytes);

// Adds `bytes` to the transferred amount; when an expected amount is known
// and the transferred KiB pass it, the expected amount is raised to the
// transferred one (a percentage never exceeds 100).
void ProfAddDone(int64_t bytes);

// The expected / transferred amount in KiB, rounded up.
int64_t ProfTotalKB(void);
int64_t ProfDoneKB(void);

// The expected / transferred amount in KiB with the fraction.
double ProfTotalKBf(void);
double ProfDoneKBf(void);

// Transferred MiB per second of `elapsed`; the transferred MiB when `elapsed`
// is 0.
double ProfMBPerSec(void);

// In IPC mode builds MSG_BDASTATUS in maIpcBuffer and sends it to the session manager (a
// failed send is traced and cleared, never fatal) and records the time.  In
// console mode with -profile and without -log prints the progress line to
// standard error.  Nothing to return.
void BdaUpdateStatus(void);

// 1 when BdaUpdateStatus has somewhere to put the progress (IPC mode, or a
// console run with -profile and without -log), else 0: the data path's
// checks then leave the clock alone.
int BdaStatusShown(void);

// Builds MSG_BDASTATUS ("%d%d%d%d%d%d%O%O": now, maxSeverity, warnings,
// errors, objCount, objDone, ProfTotalKB, ProfDoneKB) in `msg` on the caller's
// `buffer` of `size` bytes.  0, or -1 when it does not fit.
int BdaStatusBuild(StrMsg* msg, char* buffer, int size);

// Sends a built status message to the session manager (the connection the
// agent attached, DaConIpcHandlePtr) with RcIpcSendStrMsg.  Above 0 on
// success; 0 or less on failure (-1 without a connection), with the reason
// marked.
int BdaStatusSend(StrMsg* msg);
