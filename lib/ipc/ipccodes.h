// Error codes of the IPC library (catalogue set 12, range 3001..3041 and
// 3068..3069, the general certificate error 1037, and 1602).  Each code has
// this one name; the severity a mark uses is given where the code is marked.
#pragma once

#define IPC_ERR_NOHANDLE 3001        // a handle names no entry of the calling context
#define IPC_ERR_TABLEFULL 3002       // the handle table holds as many entries as the limit
#define IPC_ERR_NOTINIT 3004         // the context has no IPC instance (EIPCNOTINIT)
#define IPC_ERR_LISTENING 3006       // listen while listening, or cancel while not listening
#define IPC_ERR_MAGICPACKET 3007     // the socket of a Wake-on-LAN packet could not be made
#define IPC_ERR_BIND 3008            // bind of a listen socket failed
#define IPC_ERR_LISTEN 3010          // getsockname or listen failed
#define IPC_ERR_RESOLVE 3011         // a host name or address could not be resolved
#define IPC_ERR_CONNECT 3012         // no address of the host could be connected
#define IPC_ERR_SHUTDOWN 3013        // shutdown failed
#define IPC_ERR_CLOSE 3014           // closing a socket failed
#define IPC_ERR_POLL 3015            // poll failed while waiting
#define IPC_ERR_ACCEPT 3016          // accept failed, or no listen socket could be made
#define IPC_ERR_RECV 3017            // a read failed or its time-out expired
#define IPC_ERR_SEND 3018            // a write failed, wrote nothing or its time-out expired
#define IPC_ERR_EPIPE 3019           // the peer closed the connection under a write
#define IPC_ERR_SHMCREATE 3021       // no shared-memory segment could be created
#define IPC_ERR_SHMATTACH 3022       // a segment could not be found or attached
#define IPC_ERR_SHMFREE 3023         // freeing a segment not created here, or its removal failed
#define IPC_ERR_SHMNONE 3024         // no segment is attached to the handle
#define IPC_ERR_PIPEA 3025           // the first pipe of a pipe pair could not be made
#define IPC_ERR_PIPEB 3026           // the second pipe could not be made
#define IPC_ERR_NOTPIPE 3027         // a pipe operation on a handle that is not a pipe pair
#define IPC_ERR_RECVSTATE 3028       // the receive machine is in an invalid state
#define IPC_ERR_SENDSTATE 3029       // the send machine is in an invalid state
#define IPC_ERR_LENGTH 3030          // an invalid length or a buffer too small for a frame
#define IPC_ERR_RECVBUSY 3031        // an asynchronous receive is in progress
#define IPC_ERR_SENDBUSY 3032        // an asynchronous send is in progress
#define IPC_ERR_ATTACH 3033          // attaching descriptors that are -1 or not open
#define IPC_ERR_NOTTCP 3034          // a TCP-only operation on another kind of handle
#define IPC_ERR_SOCKOPT 3035         // a socket option could not be set
#define IPC_ERR_NOTHING 3036         // a wake-up found nothing, a machine ran with nothing armed, shmdt failed
#define IPC_ERR_EINTR 3037           // a transfer was interrupted by a signal
#define IPC_ERR_PORTRANGE 3038       // every port of the configured range is taken
#define IPC_ERR_NEGOTIATE 3039       // the protocol negotiation or a TLS re-handshake failed
#define IPC_ERR_SSLCONNECT 3040      // a TLS client handshake failed
#define IPC_ERR_RESEND 3041          // after a reconnect the peer lacks frames no longer kept for a resend
#define IPC_ERR_CERTUNTRUSTED 3068   // the peer's certificate is not trusted
#define IPC_ERR_CERTSELFSIGNED 3069  // a self-signed certificate in the peer's chain
// A certificate failed verification for another reason; marked with system
// error ERH_ERRNO_TEXT_ONLY and the verification text as system error text.
#define IPC_ERR_CERTIFICATE 1037
#define IPC_ERR_CELLUNREACH 1602     // the inet service of a host could not be reached for its cell ports
