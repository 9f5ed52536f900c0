// Pieces shared by the two child-program runners (runscript.cpp,
// runscript1.cpp, runscript2.cpp).  Not part of the library's interface.
#pragma once

#include <csignal>
#include <sys/types.h>

#include <cstddef>

#include "cmn/run/runscript.h"

// Builds the program path: "%s/%s" of dir and name when dir is given (runner
// 2 only when it is not empty: `nonEmptyDir`), a name starting with "/" as it
// is, a name used as it stands with CMN_RUN_SEARCH_PATH, else "%s/%s" of the
// lbin directory and the name.  Returns 0, or -1 with errno ENAMETOOLONG.
int RunBuildPath(const CmnRunScriptParams* params, const char* name, bool nonEmptyDir, char path[1024]);

// Traces the standard-input text and the arguments at `level`: the text is
// left out with CMN_RUN_HIDE_STDIN or CMN_RUN_HIDE_ARGS, the arguments with
// CMN_RUN_HIDE_ARGS.
void RunTraceInputs(const CmnRunScriptParams* params, int argc, const char* const* argv, int level);

// The default output callback of both runners (see CmnRunScriptOutput,
// without the dropping).
int RunDefaultOutput(void* context, const char* line);

// Copies the cell's script user (global option ScriptUser) into `out` (256
// bytes): the user a run falls back to when its own user is unknown.
void RunScriptUserFallback(char* out);

// A user of a run, looked up by the parent before the fork: the child of a
// process that may hold locks of the user database (or other threads' locks
// in a host program) makes only system calls.
struct RunUser {
  bool found;        // an entry was found (`user`, else `fallback`)
  int lookupErrno;   // errno the failed look-up left (0: none)
  uid_t uid;
  gid_t gid;
  int groupCount;    // supplementary groups; -1 when not set (unprivileged)
  gid_t* groups;     // tracked heap array of groupCount entries, or NULL
};

// In the parent: looks up `user`, else `fallback` when `user` is unknown,
// and, when the process is privileged, that user's group list.  Returns 0
// with `out` filled, or -1 with `out->found` false and errno in
// `out->lookupErrno`.  Free the result with RunUserFree.
int RunLookUpUser(const char* user, const char* fallback, RunUser* out);

// Frees the group list of `u` (any state, also a zeroed record).
void RunUserFree(RunUser* u);

// In the child: switches to the user looked up before the fork: setgroups
// (when a group list was taken), setgid, setuid, each checked.  Returns 0,
// or -1 with errno set (the look-up's errno, possibly 0, for an unknown user).
int RunSwitchUser(const RunUser* u);

// In the child: makes `fd` the descriptor `target` (open across exec) and
// closes the original.  Returns 0 or -1 (errno set).
int RunMoveFd(int fd, int target);

// In the child: moves each of the `n` descriptors in `fds` that lies below 3
// (and is not -1) above 2, so that redirecting 0, 1 and 2 cannot overwrite
// one of them.  Returns 0 or -1 (errno set).
int RunLiftFds(int* fds[], int n);

// Writes `len` bytes of `text` to the non-blocking pipe `inFd` while
// collecting whatever the program writes meanwhile on `*outFd` (-1: none)
// into `early`, so that a program that answers before it has read all of its
// input cannot block the run.  `*outFd` becomes -1 when the output ends.
// `seconds` > 0 bounds each wait.  Returns CMN_RUN_OK, CMN_RUN_FAILED (errno
// set) when the text cannot be written, CMN_RUN_TIMEOUT on time-out.  When
// the program closed its input (EPIPE), what it had written is in `early`.
int RunWriteInput(int inFd, const char* text, size_t len, int* outFd, CmnBuffer* early, int seconds);

// After a run: when the handler of the run saw a SIGCHLD of a child the run
// did not start and the caller's action `old` is a handler, the signal is
// raised again so that the caller's handler hears of its child.
void RunForwardSigchld(const struct sigaction* old, int foreignSeen);

// Async-signal-safe: waitpid(pid, WNOHANG), repeated when interrupted.
// Returns its result (the pid, 0 while it runs, -1 with errno set).
pid_t RunReapNoHang(pid_t pid, int* status);

// Async-signal-safe: write, repeated when interrupted.  Returns its result.
ssize_t RunWriteRetry(int fd, const void* data, size_t size);
