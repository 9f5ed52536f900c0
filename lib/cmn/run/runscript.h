// Running child programs: scripts, helper programs and commands whose output
// is collected.
//
// A program is started with fork and exec, never through a shell.  The caller
// describes one run in a zeroed CmnRunScriptParams record: an optional text
// for the program's standard input, a callback for each line of its output
// (or the default one, which collects into `collected` with
// CMN_RUN_COLLECT), an inactivity time-out and an optional user to run as.
// The runner reports how the program ended in exitCode.
//
// Two runners share that record.  Runner 2 (CmnRunScript2, the default)
// learns about a failed exec through a close-on-exec control pipe and about
// the program's exit through a notice pipe that its SIGCHLD handler writes,
// so one wait covers output and exit together.  Runner 1 (CmnRunScript1) reads
// the output with stdio under an alarm and learns about a failed exec from a
// "Cookie_error" line.  CmnRunScriptEx picks one by ZR4RUNSCRIPT.
//
// The runners change the SIGCHLD action and the signal mask only while a run
// lasts, reap only the program they started, and hand the program the signal
// mask the process had before the run; afterwards a SIGCHLD of another child
// seen meanwhile is raised again for the caller's handler.  One run at a
// time per process: an output callback must not start another run.  A user
// to run as is looked up before the fork, and that user's own groups
// replace the caller's.  ZR4EXECTIMEOUT, when set, replaces the time-out in
// seconds (never a detached start's).
#pragma once

#include <csignal>
#include <cstdint>

#include "cmn/container/cmnbuffer.h"
#include "cmn/var/var.h"

// Flags of CmnRunScriptParams.flags.
#define CMN_RUN_NO_STDERR 0x2          // runner 2: stderr to /dev/null; runner 1: stderr inherited
#define CMN_RUN_COLLECT 0x80           // default callback appends lines to `collected`
#define CMN_RUN_SCRIPT 0x100           // set by the disk agents' script runner; no runner reads it
#define CMN_RUN_QUIET_LINES 0x800      // runner 1: no "Got -%s-" line per output line
#define CMN_RUN_NO_OUTPUT 0x1000       // output not read (it goes to /dev/null); only wait for the exit
#define CMN_RUN_SAME_PROCESS 0x2000    // exec in the calling process, no fork
#define CMN_RUN_SEARCH_PATH 0x4000     // a name without "/" is used as it stands (PATH search)
#define CMN_RUN_HIDE_STDIN 0x8000      // the standard-input text is not traced
#define CMN_RUN_HIDE_ARGS 0x10000      // the arguments (and the standard-input text) are not traced
#define CMN_RUN_PASS_DEBUG 0x40000     // runner 2: hand the trace options to the program
#define CMN_RUN_TRACE_LINES 0x100000   // runner 2: trace every line read
#define CMN_RUN_DROP_LINES 0x200000    // CmnRunScriptOutput drops lines instead of printing them

// CmnRunScriptParams.timeout of a detached start: the program is started and
// not waited for.
#define CMN_RUN_DETACHED (-1)

// Results of the runners (CmnRunScriptEx and the functions built on it).
#define CMN_RUN_OK 0            // the program ran: see exitCode
#define CMN_RUN_FAILED (-1)     // a set-up, read or wait failure
#define CMN_RUN_TIMEOUT (-2)    // the time-out passed
#define CMN_RUN_NOSTART (-3)    // the program could not be started or fed
#define CMN_RUN_NOPROGRAM (-4)  // no program was given

// exitCode of a program ended by a signal: this plus the signal number.
#define CMN_RUN_SIGNAL_BASE 1000

// Runner 1 only: exitCode of a program ended by a signal is this plus the
// signal number, and CMN_RUN1_INTERRUPTED when the wait for it was
// interrupted (the run's result is then CMN_RUN_TIMEOUT).
#define CMN_RUN1_SIGNAL_BASE 100
#define CMN_RUN1_INTERRUPTED 4

// Exit status of a child that cannot switch to the user it is to run as.
#define CMN_RUN_EXIT_NOUSER 13

// Results of pswait.
#define PSWAIT_ERROR (-1)    // the wait failed (errno set)
#define PSWAIT_NOTICE 0      // the exit notice was read
#define PSWAIT_READABLE 1    // the output descriptor is readable
#define PSWAIT_TIMEOUT 258   // nothing happened within the time

// Status bits of CmnRunScriptParams.status.
#define CMN_RUN_STATUS_EXITED 0x1  // the program's exit has been seen (runner 2)

// Output callback: called with each line (its "\n" kept, except on a final
// unterminated piece); the result is ignored.
typedef int (*CmnRunOutputFn)(void* context, const char* line);

struct CmnRunScriptParams;

// State of runner 2's line reader while a run lasts.
struct CmnRunLineState {
  int32_t fd;                   // output pipe's read end, -1 once the output has ended
  CmnBuffer pending;            // output not yet returned; readPosition = next unreturned byte
  CmnRunScriptParams* params;   // the record this state belongs to
  Variant* line;                // string Variant holding the last line returned
};

struct CmnRunScriptParams {
  const char* dir;           // in: directory of the program, or NULL
  const char* stdinText;     // in: text for standard input; NULL keeps the caller's
  int32_t timeout;           // in: seconds; CMN_RUN_DETACHED; 0 or other negative: no limit
  uint32_t flags;            // in: CMN_RUN_*
  const char* user;          // in: run as this user; NULL keeps the caller's
  int64_t extra;             // in: the caller's word; no runner reads it
  CmnRunOutputFn output;     // in: line callback; NULL selects the default
  void* outputContext;       // in: first argument of output
  int32_t exitCode;          // out: exit status, CMN_RUN_SIGNAL_BASE + signal, or errno of a failed step
  uint32_t status;           // out: CMN_RUN_STATUS_*
  int32_t procfd;            // internal: read end of the exit-notice pipe, -1 once read
  CmnBuffer collected;       // out: output with CMN_RUN_COLLECT; free with CmnBufferFree
  int64_t pid;               // out: the program's process id (runner 2)
  int64_t startTime;         // out: ticks since 1601 when the exec succeeded (runner 2)
  int32_t readerResult;      // internal: CMN_RUN_FAILED or CMN_RUN_TIMEOUT of the line reader
  CmnRunLineState lineState;  // internal: runner 2's line reader
};

// Runs argv[0] with the arguments argv[1..argc-1] as `params` says (NULL:
// all defaults).  Runner 2 unless ZR4RUNSCRIPT holds a number other than 0
// and 2.  Results: CMN_RUN_OK the program ran (see exitCode), CMN_RUN_FAILED a
// set-up, read or wait failure, CMN_RUN_TIMEOUT, CMN_RUN_NOSTART the program
// could not be started or fed, CMN_RUN_NOPROGRAM.  A failed run never leaves
// exitCode 0 (it becomes EINVAL, 22).
int CmnRunScriptEx(int argc, const char* const* argv, CmnRunScriptParams* params);

// The two runners behind CmnRunScriptEx; same arguments and results.
int CmnRunScript2(int argc, const char* const* argv, CmnRunScriptParams* params);
int CmnRunScript1(int argc, const char* const* argv, CmnRunScriptParams* params);

// CmnRunScriptEx with a record filled from the arguments; the program's
// exitCode goes to *exitCodeOut when that is not NULL.
int CmnRunScriptSimple(const char* dir, int argc, const char* const* argv, const char* stdinText, int timeout,
                       unsigned flags, int* exitCodeOut);

// CmnRunScriptSimple with a user to run as; `extra` is stored in the
// record's extra word.
int CmnRunScriptUser(const char* dir, int argc, const char* const* argv, const char* stdinText, int timeout,
                     unsigned flags, const char* user, int64_t extra, int* exitCodeOut);

// CmnRunScriptEx with the arguments `first`, ... up to a NULL (at most 1024;
// further ones are ignored).
int CmnRunScriptVA(CmnRunScriptParams* params, const char* first, ...) __attribute__((sentinel));

// Output callback for callers: with a record whose flags have
// CMN_RUN_COLLECT the line is appended to its collected buffer; with
// CMN_RUN_DROP_LINES it is dropped; otherwise it is printed through the error
// handler's print hook.  `context` is a CmnRunScriptParams.  Returns 0.
int CmnRunScriptOutput(void* context, const char* line);

// The next output line of runner 2's running program, or NULL at the end of
// the output or on a reader failure (then readerResult is -1 or -2).  The
// text stays valid until the next call or the end of the run.
const char* CmnRunReadLine(CmnRunScriptParams* params);

// One read of the output pipe into the free space of the pending buffer,
// after waiting (within the record's time-out) for output or the exit
// notice.  Returns the bytes read (not yet counted in `used`), 0 at the end of
// the output, CMN_RUN_FAILED on failure (exitCode = errno), CMN_RUN_TIMEOUT on
// time-out.
int CmnPipeRead(CmnRunLineState* state);

// Waits up to `ticks` (100-ns units, -1 for no limit) for the exit notice on
// `procfd` or data on `fd` (either may be -1).  Returns PSWAIT_NOTICE,
// PSWAIT_READABLE, PSWAIT_TIMEOUT or PSWAIT_ERROR.
int pswait(int64_t ticks, int procfd, int fd);

// Decodes a wait status: the exit status (0..255), CMN_RUN_SIGNAL_BASE + the
// signal that killed the process, or -1 for a stopped process.  Traces the
// decoding.
int ProcUnpackStatus(int64_t pid, int status);

// SIGCHLD handlers of runner 2 and runner 1.  They reap only the awaited
// program and only store state (runner 2 also writes the exit notice); the
// runners trace what they saw.
void OnChildExit(int signal, siginfo_t* info, void* context);
void ChildExit(int signal);

// Traced system-call wrappers of runner 2.  Each traces a failure at level -2
// under the names given and keeps errno.
// Creates a close-on-exec pipe into fds[0] (read) and fds[1] (write); 0 or -1.
int OS_CreatePipe(int fds[2], const char* name);
// Closes *fd unless fd is NULL or *fd is -1, then sets *fd to -1.
void OS_CloseHandle(int* fd, const char* name);
// ORs `bits` into the descriptor flags (command 2) or the status flags
// (command 4) of fd; 0, or -1 (also for another command).
int OS_SetFileFlag(int fd, int command, int bits, const char* function, const char* name);
// Sets the action of `signal` (empty mask, the given flags and handler) and
// stores the old one in *old when not NULL.  With SA_SIGINFO in flags the
// handler is a three-argument handler cast to this type.  Returns
// sigaction's result.
int OS_Sigaction(int signal, int flags, void (*handler)(int), struct sigaction* old, const char* function,
                 const char* name);
// Blocks (how 0) or unblocks (how 1) one signal; the old mask goes to *old
// when not NULL.  Returns sigprocmask's result.
int OS_SigBlock(int signal, int how, sigset_t* old, const char* function, const char* name);
