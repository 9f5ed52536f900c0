// Closing and releasing handles, and the teardown of a context's IPC state:
// at exit, on SIGINT and from the at-exit handler.
//
// IpcCloseAt (ipcentry.h) releases what an entry holds (its segment, its
// descriptors unless IPC_EFLAG_KEEPSOCK, TLS objects, messages, user cache,
// and unless IPC_RECON_KEEP the write cache and read-ahead); IpcEntryRelease
// frees the entry and its number unless IPC_EFLAG_KEEPENTRY;
// IpcCloseConnection does both.  Every close and release goes through
// IpcEntryReleaseHeld, so nothing an entry holds is released twice or left
// behind, and no descriptor number stays in an entry that a later send could
// write to.
//
// IpcTerminate runs IpcExit and frees the slot (destroy hook
// IpcInstanceFree); IpcInit registers IpcAtExit, which runs it at process
// exit.  A forked child leaving its context runs the exit hook
// IpcInstanceExitHook (IpcExit only with cmnDefine_IPC_FREE_CONTEXT), then
// IpcInstanceFree.
#pragma once

#include "ipc/ipcrec.h"

// Non-zero: the exit hook of the instance's slot (run when a forked child
// leaves its context) tears the IPC state down with IpcExit.  0 by default;
// the agents leave it 0.
extern int cmnDefine_IPC_FREE_CONTEXT;

// Frees what the entry owns and drops its number: event IPC_NO_EVENT (also
// the owner's last event), the TLS connection and context, the cache's free
// slot, the messages and the
// certificate name, and unless reconnect flag IPC_RECON_KEEP the write cache
// and the read-ahead; then, unless the flags word has IPC_EFLAG_KEEPENTRY,
// takes the number off the priority list, removes it from the owner's table
// and frees the record.  Does not
// close descriptors (IpcCloseAt does).  Returns 0 (also for NULL).
int IpcEntryRelease(IpcEntry* entry);

// Closes and releases an entry of the calling context (IpcCloseAt, then
// IpcEntryRelease) and returns IpcCloseAt's result.  A passive reconnect
// handle whose connection was whole is remembered as closed in order first
// (IpcReconRememberClosed).  An entry owned by another instance is left alone:
// only its number is removed from the calling context's table (when that
// element holds it), and the result is 0.
int IpcEntryClose(IpcEntry* entry);

// Closes the connection of `handle` and releases it.  0 without an IPC
// instance, for handle -1 and for a handle unknown to the calling context
// (looked up quietly); otherwise IpcEntryClose's result.
int IpcCloseConnection(int handle);

// The orderly close of `handle`: a shared-memory segment it created is
// removed; a TCP connection is shut down with `flags` and drained for up to
// `timeout` seconds (IpcShutdownAndDiscard; nothing of it when both are 0),
// its linger set to 0 and its socket closed (a failing close marks 3014,
// severity 0); another kind is closed as by IpcEntryClose.  The entry is
// released.  0 (also for handle -1); -1 for a handle unknown to the calling
// context (looked up quietly); IpcEntryClose's result for a kind other than TCP.
int IpcShutdownAndCloseConnectionEx(int handle, int flags, int timeout);

// IpcShutdownAndCloseConnectionEx with the flags of ZR4SHUTDOWNFLAGS
// (default 1: shut the sending side down, then drain) and the time-out of
// ZR4SHUTDOWNTIMEOUT (default 60 seconds), both read at every call.
int IpcShutdownAndCloseConnection(int handle);

// Releases the entry of `handle` without closing its descriptors (its number
// becomes free).  0, or -1 for an unknown handle (3001 marked).
int IpcReleaseIpcHandle(int handle);

// Tears down the IPC state of `inst` (nothing but traces for NULL): puts the
// saved SIGPIPE action back, writes the statistics at level -1, closes and
// releases every entry in table order (clearing IPC_EFLAG_KEEPENTRY and
// IPC_RECON_KEEP first), empties the handle table and the priority list,
// frees the security configuration, closes the listen sockets, empties the
// interface list, frees the poll array and releases the TLS binding once
// (SecExit).  Errors marked by the teardown are cleared unless an error was
// marked when it began, so a caller's error survives.  The record stays.
void IpcExit(IpcInstance* inst);

// IpcExit on the calling context's instance, then the release of its slot
// (destroy hook IpcInstanceFree, then the record).  Returns 0.  A later
// IpcInit makes a fresh instance.
int IpcTerminate(void);

// Exit hook of the instance's slot: IpcExit(inst) only when
// cmnDefine_IPC_FREE_CONTEXT is set.
void IpcInstanceExitHook(IpcInstance* inst);

// The process exit handler that IpcInit registers: IpcTerminate with the
// at-exit flag set, so that a missing instance is not reported meanwhile.
void IpcAtExit(void);

// 1 while IpcAtExit runs, else 0.
int IpcAtExitRunning(void);

// The SIGINT handler of IpcInstallSigIntr: writes "IPC - SIGINT caught!
// Exiting..." to standard error, tears the calling context's IPC state down
// (IpcTerminate) from inside the handler, then calls the settings' interrupt
// hook; when the hook returns 0 the handler returns and the process goes on
// without IPC state, otherwise (or without hook) the process exits with code
// 1.  The teardown is not async-signal-safe; no agent installs this handler.
void IpcIntrCleanup(int signal);
