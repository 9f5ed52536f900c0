// Locality and peers: whether the peer of a handle or a named host is this
// very host, whether two names denote one host, and who sits at the other end
// of a handle.
//
// A TCP entry's locality is decided once and cached in the entry (remote is
// cached before the tests, so a failing test leaves "remote"); pipe-pair and
// shared-memory entries are always local.  An address is local when it equals
// an address of the interface list or of the local host name (IPv4 equal to
// its IPv4-mapped and IPv4-compatible IPv6 forms).
#pragma once

#include "ipc/ipcrec.h"

// 1 when the entry's peer runs on this host, 0 when remote, when a test
// fails (cached) or for an entry of no kind (not cached).  A TCP entry's peer
// address and connection IP text are filled from getpeername on the way.
int IpcEntryIsLocal(IpcEntry* entry);

// IpcEntryIsLocal of the handle's entry; -1 for an unknown handle (3001).
int IpcHandleIsLocal(int handle);

// 1 when `name` denotes this host ("localhost" at once, else an address of it
// equals an interface's or the local host name's, or it is the local host
// name), 0 when not, -1 when it cannot be decided (no IPC instance, empty
// name, a failed lookup or gethostname).
int IpcIPIsLocal(const char* name);

// 1 when the names are equal (CmnHostNameCmp) or share an address, 0 when
// not, -1 when a lookup fails.
int IpcIsSameHost(const char* first, const char* second);

// The host name of a TCP handle's peer (at most 64 characters) into
// `destination` (65 bytes): the canonical local host name for a local peer,
// else the name of its connection IP.  0, or -1 for an unknown handle (3001),
// a handle that is not TCP (3034, severity 0) or when the local host name
// cannot be read.
int IpcGetPeer(int handle, char* destination);

// A TCP handle's peer host name, the context's host name for another kind;
// NULL for an unknown handle (3001).  The text belongs to the entry/context.
const char* IpcGetPeerHost(int handle);

// The peer's program name from its protocol information; NULL for an
// unknown handle (3001, reported under IpcGetPeerHost).
const char* IpcGetPeerProgram(int handle);
