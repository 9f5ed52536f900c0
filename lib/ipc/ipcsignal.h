// SIGPIPE and SIGINT handling of the IPC library.
//
// SIGPIPE is ignored from IpcInit on, and every write is wrapped in
// IpcIgnoreSigPipe/IpcEnableSigPipe (IpcSigPipeAround: without system calls
// while the library's own ignoring action is in force), so a vanished peer
// shows as EPIPE instead of ending the process.  Every ignore call overwrites the saved
// action: IpcInit saves the action in force before, the first pair around a
// write saves and restores SIG_IGN, and from then on SIGPIPE stays ignored.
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

// Puts IpcOldSigPipeAction back for SIGPIPE (failure traced as above).
void IpcEnableSigPipe(void);

// The start of the pair around a write.  While SIGPIPE is ignored by the
// library's own last call (IpcInit's, or a pair's that put SIG_IGN back) the
// pair would change nothing: its saved action is set as the pair would set
// it and 0 returned, no system call made.  Otherwise IpcIgnoreSigPipe and 1:
// the caller then ends the pair with IpcEnableSigPipe.  A program that sets
// SIGPIPE itself after IpcInit calls IpcIgnoreSigPipe again before writing.
int IpcSigPipeAround(void);

// Stores `hook` in the settings record and installs IpcIntrCleanup as the
// SIGINT handler, saving the action in force in IpcOldSigIntrAction.
// Failures of sigemptyset and sigaction are traced at level -2.
void IpcInstallSigIntr(IpcIntrHook hook);

// Puts IpcOldSigIntrAction back for SIGINT and clears the hook.
void IpcRestoreSigIntr(void);
