// Attributes of a handle's peer and address tests: the peer type chosen by
// the application, the peer's reconnect port, a peer host name that the
// security decisions can trust, and whether an address lies in an address
// pattern.
#pragma once

// 1 when the address literal `address` lies inside the address pattern
// `pattern` (CmnParseAddressPattern: four IPv4 or eight IPv6 components,
// each a number, a range "a-b" or "*"); 0 when outside, when either text
// does not parse or when the two are of different families.
int IpcIPIsInRange(const char* address, const char* pattern);

// Stores the application's peer type in the handle's entry (nothing for an
// unknown handle, which marks 3001).
void IpcSetPeerType(int handle, int peerType);

// The handle's peer type (0 until set), -1 for an unknown handle (3001).
int IpcGetPeerType(int handle);

// The handle's reconnect port word, -1 for an unknown handle (3001).
int IpcGetPeerPort(int handle);

// The peer host of a TCP handle for decisions of the security configuration
// into `destination` (65 bytes): IpcGetPeer's name when the peer is local, is
// named by its address, or its name resolves back to the connection's
// address; otherwise the connection's address text (a peer controls its own
// reverse look-up).  0, or -1 with `destination` untouched when IpcGetPeer
// fails (3001, 3034).
int IpcGetVerifiedPeer(int handle, char* destination);
