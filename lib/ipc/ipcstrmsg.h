// The two string messages of a handle and its read-ahead (peek) data.
//
// A new entry sends and receives through the context's own StrMsg record;
// IpcNewStrMsgs gives it two heap records of its own, which the entry then
// owns (they are deleted when replaced or when the entry is released).  The
// read-ahead is one message that was read early: its bytes sit in the
// entry's peek record and peekSize says how many (0 none, unless peekEmpty
// says that the message held is an empty frame), and the next receive
// returns them before it reads the connection again.
#pragma once

#include "cmn/msg/strmsg.h"
#include "ipc/ipcrec.h"

// The handle's send (receive) StrMsg, owned by the entry or the context's
// own record.  NULL for an unknown handle, and NULL with 3032 (3031) marked
// under "IpcGetStrMsg" (severity 3) while an asynchronous send (receive) is
// in progress.
StrMsg* IpcGetSendStrMsg(int handle);
StrMsg* IpcGetRecvStrMsg(int handle);

// Installs `send` and `recv` (NULL: the context's own record) as the
// handle's messages after deleting the old ones (a record installed for both
// is deleted once; a record installed again is kept; the context's own record
// is never freed).  The entry owns what it holds.  0; -1 for an unknown
// handle, or with 3032 / 3031 (severity 3) while a transfer is in progress.
int IpcSetStrMsg(int handle, StrMsg* send, StrMsg* recv);

// IpcSetStrMsg with two new heap records (StrMsgNew).  0, or -1 (nothing
// changed, the new records freed again).
int IpcNewStrMsgs(int handle);

// The address of the shared-memory segment attached to the handle, NULL
// when none is attached or the handle is unknown.
void* IpcGetShmBuffer(int handle);

// The read-ahead size of the entry (0 none); with `buffer` given and bytes
// held, also copies them when `size` can take them, else -1 and nothing is
// copied.  The read-ahead stays held either way.
int ipc_getpeekeddata(IpcEntry* entry, void* buffer, int size);

// Stores `size` bytes as the handle's read-ahead (0: an empty frame, which
// the next receive returns as such) and, unless they already are the text
// of its receive StrMsg, copies them there too (both records marked large,
// STRMSG_LARGE, when reconnect is enabled).  0; -1 for an unknown
// handle or when a record cannot be sized for `size` bytes (the read-ahead
// then stays as it was).
int IpcPeekDataPush(int handle, const void* data, int size);
