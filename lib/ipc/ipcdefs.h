// Constants of the IPC library: events, handle kinds and the bits of an
// entry's flag words and of the port word.  Each has this one name.
#pragma once

// Events: the last thing that happened on a handle (IpcEntry::event) and in
// the context (IpcInstance::lastEvent with lastHandle).
enum IpcEvent {
  IPC_NO_EVENT = 0,         // created, closed or released
  IPC_READ_EVENT = 1,       // a message (or read-ahead) is ready
  IPC_WRITE_EVENT = 2,      // the single-handle wait found the handle writable
  IPC_READ_OK_EVENT = 3,    // the asynchronous receive completed a frame
  IPC_WRITE_OK_EVENT = 4,   // the asynchronous send completed a frame
  IPC_CONNECT_EVENT = 5,    // a new connection was accepted
  IPC_CLOSE_EVENT = 6,      // an asynchronous transfer met the peer's close
  IPC_RECONNECT_EVENT = 7,  // a peer took the handle over by reconnecting
  IPC_ERROR_EVENT = -1,     // a failure (unknown handle, transfer error, ...)
  IPC_TIMEOUT = -2          // a wait ended without an event (context only)
};

// Handle kinds (IpcEntry::type).
#define IPC_TYPE_NONE (-1)  // created, not connected yet
#define IPC_TYPE_PIPE 0     // a pair of pipes to a forked child
#define IPC_TYPE_TCP 1      // a TCP socket (or two attached descriptors)
#define IPC_TYPE_SHM 2      // a shared-memory segment only

// Locality of the peer (IpcEntry::isLocal).
#define IPC_LOCAL_UNKNOWN (-1)
#define IPC_LOCAL_REMOTE 0
#define IPC_LOCAL_LOCAL 1

// Sides of a pipe pair (IpcEntry::pipeSide).
#define IPC_PIPE_BOTH 1    // right after creation: all four ends open
#define IPC_PIPE_PARENT 2  // reads pipe A, writes pipe B
#define IPC_PIPE_CHILD 3   // reads pipe B, writes pipe A

// Bytes a pipe-pair entry reads ahead of the frames asked for (IpcIO_Recv).
#define IPC_PIPE_AHEAD 1024

// Entry flags word (IpcEntry::entryFlags); the other bits belong to callers.
#define IPC_EFLAG_NOWAIT 0x01u     // left out of the event waits
#define IPC_EFLAG_KEEPSOCK 0x02u   // closing the entry leaves its TCP socket open
#define IPC_EFLAG_KEEPENTRY 0x04u  // releasing the entry keeps it and its number
#define IPC_EFLAG_READAHEAD 0x08u  // the receive machine carries a frame an event wait began to read ahead
#define IPC_EFLAG_ENDED 0x10u      // the peer refused a reconnect as a connection it closed in order
#define IPC_EFLAG_LOST 0x20u       // ... with frames lost on the way: every later transfer fails

// Status byte (IpcEntry::status).
#define IPC_STATUS_CANENCRYPT 0x02u  // the peer can encrypt
#define IPC_STATUS_NOTNEGOT 0x04u    // accepted, protocol information not negotiated yet
#define IPC_STATUS_NODELAY 0x08u     // TCP_NODELAY is set already
#define IPC_STATUS_PEEKDATA 0x10u    // the open probe saw data waiting
#define IPC_STATUS_PLAINOK 0x20u     // a plain accept is allowed
#define IPC_STATUS_PASSED 0x40u      // the connection came through socket passing

// Reconnect flag byte (IpcEntry::reconFlags).
#define IPC_RECON_ENABLED 0x01u  // reconnect enabled
#define IPC_RECON_PASSIVE 0x02u  // this end waits for the peer to come back
#define IPC_RECON_ERROR 0x04u    // a reconnect error is pending
#define IPC_RECON_KEEP 0x08u     // keep the write cache and read-ahead while closed
#define IPC_RECON_NOACK 0x10u    // neither count nor keep sends, send no acknowledgements

// Port word: the TCP port in the low 16 bits and these flags.
#define IPC_PORT_MASK 0xFFFFu
#define IPC_PORT_PASSING 0x10000u   // reached through the inet service with socket passing
#define IPC_PORT_LOOPBACK 0x20000u  // listen on the loopback address only
#define IPC_PORT_NOLOCAL 0x40000u   // connect without testing whether the host is this one
#define IPC_PORT_NONE 0xFFFF        // not listening, no port

// Interest and result bits of the poll set and ipw_poll_fd.
#define IPW_POLL_READ 0x1
#define IPW_POLL_WRITE 0x2
#define IPW_POLL_ERROR 0x4

// Bits of the firewall word (cmnGlobal->cmnFirewallMode) that IPC reads.
#define IPC_FIREWALL_LOOPBACK 0x01   // listen sockets on the loopback address only
#define IPC_FIREWALL_NOPASS 0x20     // connect straight to the port, never through the inet service
#define IPC_FIREWALL_NOPUBLISH 0x80  // the listen port is not offered for socket passing

// Accept-side negotiation flags of a listening context (IpcInstance::piFlags).
#define IPC_PI_NONE 0x1          // no exchange: every new connection is plain
#define IPC_PI_OPTIONAL 0x2      // exchange only when the peer has sent something
#define IPC_PI_REQUIRED 0x4      // the first message must be the protocol information
#define IPC_PI_PLAIN_ACCEPT 0x8  // a peer that does not ask for TLS is accepted in plain text

// Modes of a socket-passing request (IpcPassInfo::mode).
#define IPC_PASS_NONE 0
#define IPC_PASS_CLIENT 1  // connect to the inet service, which passes the connection on
#define IPC_PASS_PROXY 2
#define IPC_PASS_DONE 3
