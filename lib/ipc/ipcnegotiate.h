// The protocol-information exchange that follows a new connection.
//
// Only the connecting side's entry point stands so far, with its final
// form: it finds the handle and reports a plain connection; the exchange of
// MSG_PROTOCOL and the choice of TLS come with the negotiation itself.
#pragma once

#include "ipc/ipcrec.h"

// Flags of the connecting side's negotiation.
#define IPC_NEG_CONFIG 0x4   // ask for TLS as the client's security configuration says
#define IPC_NEG_ASGIVEN 0x8  // the record's TLS request as it stands (the data-transfer connect)

// Negotiates protocol information on the new connection `handle` as the
// connecting side, sending `own` (NULL: a record made here) with the
// negotiation `flags`.  0 for a plain connection; -1 for an unknown handle
// (3001).  A failed exchange closes the handle and marks 3039 (severity 2)
// unless an error is already marked.
int SecIpcNegotiateProtoConnectEx(int handle, IpcProtocolInfo* own, int flags);
