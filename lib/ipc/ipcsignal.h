// SIGPIPE and SIGINT handling of the IPC library.
//
// SIGPIPE is ignored from IpcInit on, and every write is wrapped in
// IpcIgnoreSigPipe/IpcEnableSigPipe (IpcSigPipeAround: without system calls
// while the library's own ignoring action is in force), so a vanished peer
// shows as EPIPE instead of ending the process.  Every ignore call overwrites the saved
// action: IpcInit saves the action in force before, the first pair around a
// write saves and restores SIG_IGN, and from then on SIGPIPE stays ignored.
//
// The action is the process's, and a program may set it again after IpcInit
// without the library learning of it.  So the library's writes do not rest
// on it: a thread that writes through the library (or runs a TLS exchange)
// has SIGPIPE blocked from its first such write on (IpcSigPipeShield, one
// pthread_sigmask per thread), and a SIGPIPE that a failed write left
// pending is taken back at once (IpcSigPipeTake), that one only: what the
// program left pending itself stays.  No write of the library raises
// SIGPIPE in its caller, whatever the action, and a packet costs no system
// call for it (but one in a thread that blocked SIGPIPE itself).  The
// shield is the thread's mask: a program's own writes in such a thread fail
// with EPIPE as well, a thread that unblocks SIGPIPE itself after its first
// write through the library takes the shield away again, and IpcExit gives
// the thread back the SIGPIPE bit it had before the library blocked it.
// IpcExit takes nothing pending and does not set SIG_IGN again, which would
// discard a SIGPIPE the program keeps pending.
#pragma once

#include <signal.h>

#include "ipc/ipcrec.h"

// The actions installed and saved (process-wide).
extern struct sigaction IpcSigPipeAction;
extern struct sigaction IpcOldSigPipeAction;
extern struct sigaction IpcSigIntrAction;
extern struct sigaction IpcOldSigIntrAction;

// Ignores SIGPIPE, saving the action in force in IpcOldSigPipeAction.  A
// failing sigaction is traced at level -2 (errno kept) and changes nothing.
void IpcIgnoreSigPipe(void);

// Puts IpcOldSigPipeAction back for SIGPIPE (failure traced as above);
// no system call when it is SIG_IGN and the library's own SIG_IGN is in
// force, which it would only set again.
void IpcEnableSigPipe(void);

// The start of the pair around a write.  While SIGPIPE is ignored by the
// library's own last call (IpcInit's, or a pair's that put SIG_IGN back) the
// pair would change nothing: its saved action is set as the pair would set
// it and 0 returned, no system call made.  Otherwise IpcIgnoreSigPipe and 1:
// the caller then ends the pair with IpcEnableSigPipe.  A program that sets
// SIGPIPE itself after IpcInit need not call IpcIgnoreSigPipe again: the
// shield below keeps the library's writes from raising it.
int IpcSigPipeAround(void);

// Blocks SIGPIPE in the calling thread unless the library did so there
// already (a thread-local flag: no system call after the first).  Returns 1
// when a SIGPIPE is pending already in a thread that blocked SIGPIPE itself
// before the library's first write there (asked with one sigpending per
// call in such a thread only), else 0: the caller passes it to
// IpcSigPipeTake after its write.  A failing pthread_sigmask is traced at
// level -2 and changes nothing.
int IpcSigPipeShield(void);

// After a write that failed with EPIPE and raised SIGPIPE (a plain write,
// not a send with MSG_NOSIGNAL): takes the one SIGPIPE it raised off the
// thread (sigtimedwait without waiting), so that it is never delivered
// later.  Nothing when the thread is not shielded, or when `pendingBefore`
// (IpcSigPipeShield's result before the write) says the program had one
// pending, which the write's merged into.  One taken that no write raised
// (sigqueue, pthread_sigqueue, another process: the program's, merged with
// the write's) is queued to the thread again with its value (SI_QUEUE), so
// later failed writes leave it too.  A SIGPIPE from a failed write of the
// program's own, from raise or from pthread_kill (SI_USER from this process
// on current kernels) in a thread the library shielded looks like the
// library's and may be taken with it.
void IpcSigPipeTake(int pendingBefore);

// IpcExit's end of the shield in the calling thread: SIGPIPE unblocked
// unless it was blocked before the library blocked it; nothing pending is
// taken.  A thread that blocked SIGPIPE again itself after the library's
// first write there (when it was not blocked before) leaves no trace of it
// that the library could see without a system call per write: IpcExit
// unblocks it.
void IpcSigPipeUnshield(void);

// Stores `hook` in the settings record and installs IpcIntrCleanup as the
// SIGINT handler, saving the action in force in IpcOldSigIntrAction.
// Failures of sigemptyset and sigaction are traced at level -2.
void IpcInstallSigIntr(IpcIntrHook hook);

// Puts IpcOldSigIntrAction back for SIGINT and clears the hook.
void IpcRestoreSigIntr(void);
