// What the restore programs (fsrs, dvrs) share around their main: the
// program's globals, the report and print hooks, and the exit function each
// program defines.
//
// The session-manager connection is -1 in console mode.  Messages to the
// session manager are built in the context's own string message and sent
// from it; `RsmIpcBuffer` is never given storage.  The user and group entries
// are copies owned by this module, so later look-ups of other users (the
// owners of restored objects) never change them.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <cstdint>

// The program name: "FSRS" (dvrs sets "DVRS" before anything else runs).
extern const char* AppProgname;

// The session-manager connection, -1 when none (console mode).
extern int RsmIpcHandle;

// Buffer for messages to the session manager: never given storage (see
// above); RDA_SM_BUFFER_SIZE is passed along with it.
extern char* RsmIpcBuffer;

// The current record as RbmRead returned it (host order), valid until the
// next RbmRead; NULL when the stream has ended.
extern char* curRec;

// 1 once the end record was met or every tree was restored.
extern int drCompleted;

// 1: the record loop reads the next record after dispatching one.
extern int readNext;

// 1: decompression starts with the record in hand.
extern int first;

// The restoring user and its primary group (NULL until looked up, and
// proc_grp NULL when the group is unknown).
extern struct passwd* proc_uid;
extern struct group* proc_grp;

// 1 when the pre-execution script failed: no post-execution script then.
extern int preExecFailed;

// ZR4NOOVERWRITE_TRAVERSEDIROBJ.
extern int traverseDirObj;

// Orderly exit with `code` as the process status.  Each restore program
// defines its own; every module that gives up calls it.  Never returns.
[[noreturn]] void RdaExit(int code);

// Report hook: counts the report (severity 0 a warning, 1 to 3 an error),
// raises prof.level (sending the status at once when it rises), and sends
// the packed message unchanged to the session manager in IPC mode or prints
// it in console mode.  Returns 1.
int64_t RdaReportHook(const char* packed);

// Print hook: MSG_MSGFMT with `text` as its field to the session manager in
// IPC mode, else `text` on standard output.  Returns 1.
int64_t RdaConsoleHook(const char* text);

// Looks up the restoring user: ZR4RUID as a decimal number when set, else
// the effective user, and its primary group, into proc_uid and proc_grp.
// 1 on success; 0 when the user is unknown (proc_uid NULL).  An unknown group
// is only traced.
int RdaLookupUser(void);

// The change-log provider's post-restore hook for the object just restored
// at `path`; nothing when no provider is loaded.
void ClpRestorePostExec(const char* path);

// Builds message `id` with the fields of `type` (a StrMsgFAppendL type text,
// NULL: none) in the context's message and sends it to the session manager.
// A failed send is traced under `function` and its mark cleared.
void RdaSendToManager(const char* function, int id, const char* type, ...);

// Runs the pre-execution script of -pre_exec, when one was given: (61, 2026)
// before, (61, 2027) after it; a non-zero result sets preExecFailed, reports
// (84, 180) and ends through RdaExit with the result.
void RdaRunPreExec(void);

// Runs the post-execution script of -post_exec with the exit code `code` in
// BDACC (skipped with (61, 2030) after a failed pre-execution script unless
// ZR4FORCEPOSTEXEC): (84, 181) for a non-zero result; (61, 2027) after a
// success, or after any result when `doneAlways`.  Returns the script's
// result, 0 when none ran.
int RdaRunPostExec(int code, int doneAlways);

// The session part of a restore program's start-up, after CmnInitA (whose
// result is `initRc`) and IpcInitSecure: in IPC mode ends the agent with 4
// when descriptors 0 and 1 cannot be a session manager's connection (a pipe
// or a file: no terminal and no session manager; said on standard error,
// 81/197, nothing written on them, DaRequireManager); attaches the session
// manager's connection (descriptors 0 and 1) into RsmIpcHandle; sets the
// report and print hooks; reports a catalogue that could not be opened
// (-1: major, 1: minor); in IPC mode sends MSG_ID with AppProgname and the
// product string.  A failed attach is traced and leaves RsmIpcHandle -1.
void RdaStartSession(int initRc);
