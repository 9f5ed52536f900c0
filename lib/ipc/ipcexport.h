// Handing a connected TCP handle to a program this process starts, and the
// reconnect error mark of a handle.
//
// The started program inherits the descriptors; the handle's reconnect state
// (connection GUID, reconnect target, message counters, peer process, TLS
// or not) goes with them as the one environment variable
// ZR4ATTACHED_HANDLE_METADATA, a keyed list in the variant text notation
// without braces:
//   guid="<GUID text>";recon.host="<host>";recon.port=<port word>;
//   recon.nsent=<n>;recon.nrecv=<n>;recon.pid=<pid>;secure=<0|1>
// (one line, in this order).  IpcExport writes it; IpcReadHandleMetadata
// reads it back for IpcAttachConnection and accepts only what IpcExport can
// have written, since the text comes from outside the process.
#pragma once

#include <cstdint>

#include "cmn/container/argv.h"
#include "cmn/id/guid.h"
#include "ipc/ipcrec.h"

// The environment variable of the hand-over text.
#define IPC_METADATA_ENV "ZR4ATTACHED_HANDLE_METADATA"

// Longest hand-over text (characters, without the NUL).
#define IPC_METADATA_MAX 1023

// Longest reconnect host kept (characters, without the NUL).
#define IPC_RECON_HOST_MAX 64

// The reconnect state a hand-over text carries.
struct IpcHandleMetadata {
  Guid guid;                             // never all zero
  char reconHost[IPC_RECON_HOST_MAX + 1];
  int32_t reconPort;                     // the whole port word; 0 or less: no target
  int64_t nsent;                         // >= 0
  int64_t nrecv;                         // >= 0
  int64_t peerPid;                       // >= 0
  int32_t secure;                        // 0 or 1
};

// Writes the hand-over text of a TCP handle into `list` (a sorted NAME=value
// list, CmnEnvAdd: an earlier entry of the same name is replaced) or, with
// `list` NULL, into the process environment (overwriting).  0, also for a
// handle of another kind (nothing written); -1 for an unknown handle (3001)
// or a handle without GUID.
int IpcExport(int handle, ArgvVector* list);

// Sets (bit 0 of `error` set) or clears the reconnect error flag of the
// entry (IPC_RECON_ERROR); its time becomes the current time in seconds
// when `error` is non-zero, else 0.  Always 0 (nothing for NULL).
int IpcReconnectSetErrorAt(IpcEntry* entry, int error);

// Makes the handle's kind IPC_TYPE_NONE again, so that the next connect on
// the entry sets it afresh.  0; -1 for an unknown handle (3001).
int IpcFixHandleForReconnect(int handle);

// Reads a hand-over text into *out (zeroed first).  0 when the text is one
// IpcExport writes: at most IPC_METADATA_MAX characters, a list holding each of
// the seven keys once (names compared without regard to case, other keys
// ignored; texts double-quoted without quotes, backslashes or control
// characters inside, numbers in decimal) with a GUID text of a non-zero GUID, a
// host of at most 64 characters, a port word within 32 bits, counters and a
// process id from 0 to 2^63-1 and secure 0 or 1.  -1 otherwise, with the
// reason traced at level 60; *out is then zero.  The text itself is not
// changed.
int IpcReadHandleMetadata(const char* text, IpcHandleMetadata* out);
