// The IPC instance of a context: start-up and access.
//
// A context has no instance until IpcInit; the instance is the heap record of
// module data slot CMN_SLOT_IPC (descriptor IpcInstancePtd: exit hook
// IpcInstanceExitHook, destroy hook IpcInstanceFree) and lives until
// IpcTerminate (or the at-exit teardown) or until the context releases its
// slots.
#pragma once

#include "cmn/core/ctx.h"
#include "ipc/ipcrec.h"

// Result of a secure start when TLS cannot be used; the instance is made all
// the same and IPC runs plain.
#define IPC_INIT_NOTLS (-2)

// The descriptor of slot CMN_SLOT_IPC (name "IpcInstance", no static block,
// no init or inherit hook).
extern const PtdDescriptor IpcInstancePtd;

// Starts IPC for the calling context: points a context without settings
// record at the defaults (every call), then, unless the context already has
// an instance (0 at once), creates it with the empty security
// configuration, reads the ZR4IPC* settings, sets ZR4IPCFIREWALL's loopback
// bit, ignores SIGPIPE, binds TLS when `secure` is non-zero (SecInit) and
// registers the at-exit teardown.  Returns 0; with `secure` non-zero
// SecInit's result (IPC_INIT_NOTLS without TLS libraries).  -1 only without a
// context.
int IpcInit(int secure);

// IpcInit(1): the call every agent makes once after CmnInit.
int IpcInitSecure(void);

// The calling context's instance, or NULL with error 3004 (severity 3, marked
// under `caller`), the line "[IpcGetInstance] EIPCNOTINIT, caller:<caller>"
// in debug.log and the function stack; quietly NULL while the at-exit
// teardown runs.
IpcInstance* IpcGetInstance(const char* caller);

// 1 when the calling context has an instance, else 0; marks nothing.
int IpcIsInitialized(void);

// The calling context's instance or NULL; marks nothing, creates nothing.
IpcInstance* IpcPeekInstance(void);

// Destroy hook of the slot (nothing for NULL): closes every entry's read
// socket, frees each entry's TLS objects, user cache, string messages, certificate name
// and (unless reconnect flag IPC_RECON_KEEP) write cache and read-ahead,
// frees the entries, empties the handle table and the priority list, closes
// both listen sockets and frees the poll array and the security
// configuration.  The record itself is freed by the slot.
void IpcInstanceFree(IpcInstance* inst);
