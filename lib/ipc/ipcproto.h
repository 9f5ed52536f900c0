// The protocol-information record and its message, MSG_PROTOCOL (267): what
// each end of a new connection tells the other about itself (levels,
// version, build, program, negotiation flags) and a keyed list of facts
// (process, time, reconnect counters and target, connection GUID, a
// socket-passing request, an error).
//
// The message has six fields, "%d%d%d%s%s%s": level, levelMax, version,
// build, program, and a last field made of the flags in decimal and one
// blank, followed, when there is any, by the key list in the variant text
// notation written on one line ("{pid=4242;time=133...;}").  A key is
// written only when its value is not zero or empty.  The reader takes
// whatever the peer sent: texts are cut to their buffers, numbers that are
// not numbers read as 0, missing keys as 0 or empty, and only a message with
// fewer than six fields is refused.
#pragma once

#include <cstdint>

#include "cmn/id/guid.h"
#include "cmn/msg/strmsg.h"
#include "ipc/ipcrec.h"

// Protocol flags of the record (IpcProtocolInfo::flags).
#define IPC_PROTO_ACCEPTED 0x2u  // reply only: the connection is accepted
#define IPC_PROTO_SECURE 0x4u    // request: the sender wants TLS; reply: TLS follows

// The values every caller gives IpcInitProtocolInfo, and the version sent.
#define IPC_PROTO_LEVEL 10
#define IPC_PROTO_LEVELMAX 100
#define IPC_PROTO_VERSION 900

// Longest build and program texts carried (characters, without the NUL).
#define IPC_PROTO_BUILD_MAX 32
#define IPC_PROTO_PROGRAM_MAX 255

// One exchange's record, zero-filled before use; filled from the local
// defaults (IpcInitProtocolInfo) or from a received message
// (IpcParseProtocolInfo).  `reconHost` is a heap text owned by whoever filled
// the record (free with safe_free); everything else is held by value.
struct IpcProtocolInfo {
  int32_t level;         // field 1
  int32_t levelMax;      // field 2
  int32_t version;       // field 3
  char build[40];        // field 4, at most 32 characters
  char program[256];     // field 5, at most 255 characters
  uint32_t flags;        // leading number of field 6: IPC_PROTO_*
  int32_t error;         // "error": a refused socket-passing request
  int64_t pid;           // "pid"
  int64_t tid;           // "tid" (always 0 here)
  int64_t time;          // "time": 100-ns ticks since 1601
  int64_t nsent;         // "nsent"
  int64_t nrecv;         // "nrecv"
  Guid guid;             // "guid", all zero for none
  char* reconHost;       // "recon.host", NULL for none
  int32_t reconPort;     // "recon.port"
  IpcPassInfo pass;      // "pass.mode", "pass.port", "pass.tmout", "pass.pipe"
};
static_assert(sizeof(IpcProtocolInfo) == 1424, "the protocol-information record keeps its size");

// Zeroes `info` and fills the local defaults: the levels and flags given,
// version 900, the build number text (bldNoStr), this program's name, this
// process's id, thread id 0 and the current time (CmnGetTicks).
void IpcInitProtocolInfo(IpcProtocolInfo* info, int level, int levelMax, uint32_t flags);

// Sends MSG_PROTOCOL for `info` on `entry`: fields 1 to 5 and the flags from
// the record, "pid", "tid", "time", "guid" and "error" from the record,
// "nrecv"/"nsent" from the entry's counters (copied into the record first),
// "recon.host"/"recon.port" from the instance's own reconnect target and the
// "pass.*" keys from the entry's socket-passing request.  The entry's
// reconnect flag is off for the duration of the send, so the message is never
// counted, kept in the write cache or resent.  0; -1 when the send failed
// (marked by the sender).
int IpcSendProtocolInfo(IpcEntry* entry, IpcProtocolInfo* info);

// Fills `info` from a received MSG_PROTOCOL whose id has already been read
// (StrParseInitL): the record is zeroed first, then the six fields and the
// keys (looked up without regard to case) are taken as described at the top.
// The caller owns `info->reconHost` afterwards.  0; -1 when the message has
// fewer than six further fields (the record is then zero).
int IpcParseProtocolInfo(IpcProtocolInfo* info, StrMsg* msg);
