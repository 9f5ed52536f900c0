// The session-manager reconnect and the retrying wrappers around every send
// and receive that an agent makes on its session-manager connection.
//
// When the agent was given a reconnect address (-lport, kept in DacmnPtd as
// reconHost/reconPort; port 0 = off), a failed transfer on conIpcHandle
// closes it, connects to that address again (retrying every 10 seconds up
// to ZR4RECONNECT_RETRY seconds), announces the agent with MSG_RECONNECT and
// waits for MSG_RECONNECTED (up to ZR4RECONNECT_ACK seconds).  Callers keep
// using the handle number they hold, so the new connection must come back
// under the old number (the IPC handle table gives the most recently
// released number out first): DaReconnect checks that and fails otherwise.
#pragma once

#include "cmn/msg/strmsg.h"

// Defaults of the settings, in seconds, and the pause between two connects.
#define DA_RECONNECT_RETRY_DEFAULT 1200  // ZR4RECONNECT_RETRY: time spent connecting
#define DA_RECONNECT_ACK_DEFAULT 300     // ZR4RECONNECT_ACK: wait for MSG_RECONNECTED
#define DA_RECONNECT_PAUSE_MS 10000

// Results of the wrappers besides the IPC results.
#define DA_RC_RECONNECTED (-2)        // RcIpcReceiveData: reconnected, receive again
#define DA_RC_RECONNECT_FAILED (-3)   // a reconnect was tried and failed

// Replaces the broken session-manager connection `handle`, which must be
// conIpcHandle: 1 when a new connection under the same number has answered
// MSG_RECONNECT with MSG_RECONNECTED; -1 otherwise (conIpcHandle is then -1
// unless the handle was not conIpcHandle).  Blocks for up to the two limits.
int DaReconnect(int handle);

// IpcSendData of `length` bytes, repeated after each successful reconnect
// while the send fails.  The last send's result (above 0 on success); the
// failed result at once when reconnecting is off; DA_RC_RECONNECT_FAILED.
int RcIpcSendData(int handle, const void* data, int length);

// One IpcReceiveData into `buffer` of `size` bytes.  Its result when above 0
// or when reconnecting is off; after a failure DA_RC_RECONNECTED when the
// reconnect succeeded (a message in flight may be lost: receive again) or
// DA_RC_RECONNECT_FAILED.
int RcIpcReceiveData(int handle, void* buffer, int size);

// RcIpcSendData of the text of `msg` with its final NUL.
int RcIpcSendStrMsg(int handle, StrMsg* msg);

// IpcReceiveStrMsgL into `msg`, repeated after each successful reconnect
// while it fails.  As RcIpcSendData.
int RcIpcReceiveStrMsg(int handle, StrMsg* msg);
