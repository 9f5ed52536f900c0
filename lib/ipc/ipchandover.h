// Handing a connected socket to another process of this host.
//
// The sender makes a rendezvous: an AF_UNIX stream socket listening on
// "<cmnPanTmp>/<GUID text>.xj" (mode 0600), whose path it tells the receiver
// by message.  The receiver connects and sends the 16-byte hand-over token;
// the sender checks the token and the receiver's user (root or its own),
// sends the token back with the descriptor (SCM_RIGHTS), waits until the
// receiver closes its end (up to its deadline), and removes the path in
// every case.  The receiver first checks who listens at the path
// (SO_PEERCRED: its own user or root) and says nothing to anyone else, so a
// fake rendezvous never learns the token; it takes the descriptor only from
// exactly the token and one SOL_SOCKET/SCM_RIGHTS control message of
// IPC_PASS_CMSG_LEN bytes carrying a stream socket, and closes whatever a
// refused message carried.
//
// The token comes from the setting ZR4IPCPASSTOKEN (32 hexadecimal digits);
// without it every program uses the same built-in value.  ZR4IPCPASSANYUSER
// set to a non-zero number gives the rendezvous mode 0666 and lets a
// receiver of any user take the descriptor (services running under
// different users).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "cmn/id/guid.h"

// Size of the hand-over token.
#define IPC_PASS_TOKEN_SIZE 16
// Control length of a message carrying one descriptor (CMSG_LEN of an int).
#define IPC_PASS_CMSG_LEN 20
// Longest rendezvous path (sun_path holds 108 bytes with the NUL).
#define IPC_PASS_PATH_MAX 107

// A rendezvous: the listening socket (-1 when none) and the GUID its path is
// made of (all zero when none).
struct IpcCommPipe {
  int32_t sock;
  Guid guid;
};

// The hand-over token of this process into `token`: ZR4IPCPASSTOKEN when it
// holds exactly 32 hexadecimal digits, else the built-in value.
void IpcPassToken(uint8_t token[IPC_PASS_TOKEN_SIZE]);

// Makes a rendezvous in `pipe` and writes its path into `path` (at least 256
// bytes).  Returns `pipe`: sock >= 0 on success; on failure sock -1, an
// all-zero GUID, an empty path and nothing left in the file system (traced).
IpcCommPipe* IpcCreateCommPipe(IpcCommPipe* pipe, char* path);

// Closes the rendezvous socket and removes its path; failures are traced
// only.  Leaves sock -1 and the GUID zero, so a second call does nothing.
void IpcCloseCommPipe(IpcCommPipe* pipe);

// Hands `sock` to the process that connects to the rendezvous `pipe` within
// `timeout` seconds (0 or less: one day); `targetPid` is traced only.
// 0 passed and the receiver closed its end; -2 passed but the receiver did
// not close in time; -1 not passed.  The rendezvous is closed and its path
// removed in every case; `sock` stays open here.
int IpcPassSocket(int targetPid, IpcCommPipe* pipe, int sock, int timeout);

// Takes a descriptor from the rendezvous at `path`.  The descriptor, or -1
// (traced; every descriptor a refused message carried is closed).
int IpcReceiveSocket(const char* path);

// Reads up to `size` bytes from `fd` (made non-blocking) within `timeoutMs`
// milliseconds into `buffer`, the count read into *count when given.  0 when
// all bytes came or the peer closed (the count tells which); -2 on time-out
// (also at once for a negative time-out); -1 when the wait or a read failed.
int IpcTimedRead(int fd, void* buffer, int size, int timeoutMs, int* count);

// Checks a message received from a rendezvous: `n` data bytes in `data`
// (the receive's result), `msg` the received header with its control data.
// The descriptor it carries, or -1 for anything but exactly the token as
// data and one SOL_SOCKET/SCM_RIGHTS control message of one descriptor.
// Closes nothing.
int IpcPassCheckMessage(const uint8_t* data, long n, const struct msghdr* msg,
                        const uint8_t token[IPC_PASS_TOKEN_SIZE]);

// 1 when `path` is a rendezvous path this host's processes make:
// "<cmnPanTmp>/" followed by a lower-case GUID text and ".xj", nothing else;
// 0 otherwise (NULL included).  A path that arrives by message is checked
// with it before anything connects to it.
int IpcPassPipeIsOurs(const char* path);
