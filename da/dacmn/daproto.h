// The disk agents' protocol check on a new data connection.
//
// The peer opens with MSG_PROTOCOL offering a level; the agent answers each
// offer with MSG_PROTOCOL and the same level, final when it is 100, and the
// peer either accepts or offers again.  The exchange uses the handle's own
// send and receive messages, and what the peer sends after the final answer
// stays in the receive message for the caller.
#pragma once

// Level that ends the negotiation, and the level and version the answers carry.
#define DA_PROTO_FINAL_LEVEL 100
#define DA_PROTO_OWN_LEVEL 27
#define DA_PROTO_VERSION 900
// Final flag of an answer.
#define DA_PROTO_FINAL 2

// Runs the check on `handle`, whose receive message holds the peer's first
// message.  0 negotiated (the receive message then holds the peer's next
// message); 1 the held message was not MSG_PROTOCOL (nothing sent); -1 the
// handle has no messages, the peer flagged an error (no accepted bit) or a
// send or receive failed.
int DaProtocolCheck(int handle);
