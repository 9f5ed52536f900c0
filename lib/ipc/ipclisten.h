// The listen sockets of a context and the accept call.
//
// A listening context has one IPv6 socket (IPv6 only) and one IPv4 socket on
// the same port, both close-on-exec with a backlog of 128, bound to the
// wildcard addresses or, for IPC_PORT_LOOPBACK or the firewall's loopback
// bit, to the addresses of "localhost".  The instance's listenPort is the
// bound port with IPC_PORT_PASSING added (peers then come through the inet
// service) unless the word asked for loopback or the firewall word forbids
// socket passing; IPC_PORT_NONE while not listening.  On port 0 without a
// configured range the kernel chooses the IPv6 socket's port and the IPv4
// socket takes the same one; a port the IPv4 socket cannot bind starts
// another pass, at most IPC_LISTEN_MAX_PASSES, then the listen fails (3016).
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "ipc/ipcrec.h"

// Flags of IpcCreateListenSocket.
#define IPC_LISTEN_REUSE 0x1     // set SO_REUSEADDR
#define IPC_LISTEN_IPV4 0x2      // use IPv4 addresses of the list only
#define IPC_LISTEN_IPV6 0x4      // use IPv6 addresses of the list only
#define IPC_LISTEN_NOREUSE 0x8   // marks the requests made without SO_REUSEADDR; no effect

// Passes of the ephemeral-port search before a listen gives up.
#define IPC_LISTEN_MAX_PASSES 100

// A listening socket on `port` (0: the kernel chooses) for the first address
// of `list` the flags allow and a socket can be made for; its bound port in
// *boundPort.  Returns the socket, or -1 with *boundPort 0xFFFF (an empty
// list; no socket could be made; 3035, 3008 or 3010 marked with severity 0
// when SO_REUSEADDR, bind or getsockname/listen failed).
int IpcCreateListenSocket(const struct addrinfo* list, int port, int flags, int* boundPort);

// Starts listening for the instance on the port of `portWord` (0: the first
// free port of the configured range, IpcGetPortRange, or without a range one
// port the kernel chooses for both sockets).  0; -1 with 3006 (severity 2)
// when already listening, or with 3016 (severity 3) when no socket could be
// made (an earlier mark of the cause, such as 3038 for a range whose ports
// are all taken, stays first).
int IpcAcceptConnectionsBase(IpcInstance* inst, int portWord);

// accept on `sock`, repeated after EINTR only with cmnDefine_ORACLE_SIGNALS.
// Returns the new socket, or -1 with errno set.
int IpcAcceptRetry(int sock, struct sockaddr* address, socklen_t* length);

// Stops listening: closes both listen sockets and sets the listen port to
// IPC_PORT_NONE.  0; -1 without instance (3004), or with 3006 (severity 2)
// when the context is not listening.
int IpcCancelAccept(void);
