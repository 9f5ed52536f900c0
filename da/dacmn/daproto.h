// The answer of the disk agents to the protocol negotiation that a media
// agent or relay child may open a new data connection with.
#pragma once

// Results of DaProtocolCheck.
#define DA_PROTO_NEGOTIATED 0  // negotiated; the peer's next message is held
#define DA_PROTO_NONE 1        // the held message was no MSG_PROTOCOL
#define DA_PROTO_FAILED (-1)

// Looks at the message held in `handle`'s receive message (received by the
// caller): anything but MSG_PROTOCOL gives DA_PROTO_NONE and stays held.  A
// MSG_PROTOCOL is answered until the peer offers level 100: each offer must
// carry the accepted flag (IPC_PROTO_ACCEPTED), each answer is MSG_PROTOCOL
// with 27, the level (100 for the last), 900, the build, the program name and
// the final flag (2 for the last, else 0), and the peer's next message is
// received.  DA_PROTO_NEGOTIATED with the peer's first message after the
// negotiation held; DA_PROTO_FAILED (traced) when the handle has no
// messages, an offer is refused or malformed, a send or receive failed, or
// the peer made 16 offers without reaching level 100.
int DaProtocolCheck(int handle);
