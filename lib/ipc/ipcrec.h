// The records of the IPC library: the process-wide settings (IpcGlobal), the
// IPC state of a context (IpcInstance, module data slot CMN_SLOT_IPC) with its
// handle table, and the per-handle entry (IpcEntry).
//
// Handles are small integers: a handle is the 1-based storage position of its
// element in the instance's handle table (a link_t of IpcEntry pointers), so
// 0 and -1 never name an entry, and a freed number is reused first (most
// recently freed first).  An entry belongs to the instance in its `owner`;
// only that instance's context may use it.  Every field below exists from the
// start; the modules that use a field say so where they fill it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "cmn/container/array.h"
#include "cmn/container/hash.h"
#include "cmn/container/link.h"
#include "cmn/core/varrec.h"
#include "cmn/id/guid.h"
#include "cmn/msg/strmsg.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcsslapi.h"
#include "ipc/sconfig.h"

struct IpcEntry;
struct IpcInstance;
struct IpcProtocolInfo;  // the protocol-information record of the negotiation
struct IpcNegState;      // a new connection's negotiation in progress (ipcnegstep.h)
struct IpcClosedConn;    // a connection closed in order, remembered (ipcrecon.h)

// A descriptor variable of a poll set: the descriptor (-1 none) and the
// 1-based slot it was registered in (0 none).
struct IpcPollVar {
  int32_t fd;
  int32_t slot;
};

// The pollfd array of a poll set: grown by doubling from 4 entries.
struct IpcPollHolder {
  int32_t capacity;
  struct pollfd* fds;
};

// Application hook of the SIGINT handler: 0 lets the process go on.
typedef int (*IpcIntrHook)(void);

// Port map of socket passing: the local port for a port word, -1 for none.
typedef int (*IpcPortMapFn)(int portWord);

// Called after a successful reconnect with the old and the new socket,
// before the old socket is closed.
typedef void (*IpcSwitchCallback)(int oldSock, int newSock);

// The per-handle user cache.  put hands a buffer to the cache (non-zero:
// taken); getNext gives the next buffer to send (NULL for none; *length -1
// marks an error); sent says the last buffer has gone out; free releases the
// cache when the entry is released.
struct IpcCacheOps {
  int (*put)(int handle, void* buffer, int length);
  void* (*getNext)(int handle, int* length);
  void (*sent)(int handle);
  void (*free)(void* cache);
};

// A socket-passing request (mode 0 none, 1 client, 2 proxy, 3 done).
struct IpcPassInfo {
  int32_t mode;
  int32_t port;       // the requested port word
  int32_t tmout;      // seconds
  char pipe[1024];    // path of the rendezvous socket (at most 255 characters used)
};

// Process-wide IPC settings, reached through cmnGlobal->ipcGlobal.  IpcInit
// points a context that has none at a static record holding the defaults
// (IpcGlobalSetDefaults).
struct IpcGlobal {
  int32_t netSleep;             // ZR4IPCNETSLEEP, -1; reserved, read by nothing
  int32_t netBandwidth;         // ZR4IPCNETBANDW, 100: line speed of the load throttle
  int32_t secGracePeriod;       // ZR4IPCSECGRACEPERIOD, 20: seconds for TLS handshakes
  int32_t keepAlive;            // ZR4IPCKEEPALIVE, 1: 0 switches TCP keep-alive off
  int32_t keepAliveTime;        // ZR4IPCKEEPALIVETIME, 600: seconds before the first probe
  int32_t keepAliveInterval;    // ZR4IPCKEEPALIVEINTERVAL, 600: seconds between probes
  int32_t noSendRecvLoop;       // ZR4IPCNOSENDRECVLOOP, 0: machines return after one step
  int32_t protocolInfoTimeout;  // 0; set by IpcSetConfig: connect-side negotiation time-out
  IpcIntrHook intrHook;         // run by the SIGINT handler (IpcInstallSigIntr)
  IpcSslState tls;              // TLS libraries, their reference count and the bound table
  IpcPortMapFn passPortMap;     // NULL; copied from IpcConfig by IpcSetConfig
  int32_t passSockets;          // 0; non-zero permits socket passing on accepted connections
};

// Kernel and process limits and the settings of IpcSetConfig, in this order.
struct IpcConfig {
  int32_t somaxconn;            // net/core/somaxconn
  int32_t nofileCur;            // descriptor soft limit
  int32_t nofileMax;            // descriptor hard limit
  int32_t tcpMaxSynBacklog;     // net/ipv4/tcp_max_syn_backlog
  int32_t fileMax;              // fs/file-max
  int32_t protocolInfoTimeout;  // negotiation time-out (also the TLS grace period)
  int32_t passSockets;
  IpcPortMapFn passPortMap;
};

// A pair of transfer counters of the statistics.
struct IpcCounter {
  uint64_t count;     // calls of the read or write primitive
  uint64_t nblocked;  // transfers that would have blocked
};

// The IPC state of a context (heap record of slot CMN_SLOT_IPC).
struct IpcInstance {
  link_t IpcHandleTable;         // IpcEntry pointers; a handle is an element's index
  link_t priorityList;           // handle numbers (int32) examined first by the waits
  int32_t fairToggle;            // flipped by the event wait; 1: priority list first
  int32_t acceptPaused;          // non-zero: the event wait does not watch the listen sockets
  int32_t listenPort;            // port word with flag bits; IPC_PORT_NONE when not listening
  int32_t listenSock4;           // IPv4 listen socket, -1 none
  int32_t listenSock6;           // IPv6 listen socket, -1 none (adjacent to listenSock4)
  IpcPollVar pollListen4;        // poll variables of the two listen sockets
  IpcPollVar pollListen6;
  int32_t lastEvent;             // last event kind of the context
  int32_t lastHandle;            // the handle it happened on, -1 none
  int32_t lastIncoming;          // last handle served or accepted, 0 none
  double netLoad;                // network-load fraction, 1.0 = no throttle
  char addrText[65];             // scratch numeric address text
  hash_t hostCache;              // host name -> address list (NULL: failed)
  int64_t hostCacheTime;         // seconds of the last emptying, 0 never
  array_t ifList;                // interface records of the host
  hash_t hostOverrides;          // host name -> address record from ZELT_HOSTS
  Sconfig sconfig;               // the security configuration
  IpcProtocolInfo* piValue;      // listener protocol-information record, NULL none
  int32_t piFlags;               // listener protocol-information flags
  int32_t preferredFamily;       // 0 both, AF_INET or AF_INET6
  IpcPollHolder pollHolder;      // the poll array every wait of the context reuses
  char ownReconHost[65];         // where this context can be reached again
  int32_t ownReconPort;          // 0 = none
  IpcCounter recv;               // recv.count, recv.nblocked
  IpcCounter send;               // send.count, send.nblocked
  // the passive reconnect connections this context closed in order, kept
  // for their reconnect time (ipcrecon.h); NULL until the first one
  IpcClosedConn* closed;
  int32_t closedCount;
  // new connections in negotiation (ipcnegstep.h): the bytes of first
  // messages they hold beyond each one's own allowance, and the most they
  // may hold together
  int64_t negHeld;
  int64_t negBudget;
  // the wait's last wake-up served a new connection or a negotiation's
  // step: the next one serves the other handles first (ipcwait.h)
  int32_t trafficDue;
};

// One handle (a zeroed tracked allocation).
struct IpcEntry {
  // identity
  IpcInstance* owner;  // the instance whose context may use it; NULL while detached
  int32_t handle;
  int32_t type;        // IPC_TYPE_*
  int32_t isLocal;     // IPC_LOCAL_*: the cached locality of the peer

  // messages: the context's own StrMsg record, or the handle's own two
  StrMsg* sendMsg;
  StrMsg* recvMsg;

  // socket: one descriptor for a connection made or accepted here, possibly
  // two for attached descriptors
  int32_t readSock;
  int32_t writeSock;
  struct sockaddr_storage peerAddr;
  int32_t peerAddrLen;
  char connectionIP[65];  // numeric peer address text

  // event
  int32_t event;  // IpcEvent

  // asynchronous receive (state 0 idle, 1 length word, 2 body)
  int32_t recvState;
  int32_t recvLeft;      // bytes still missing in the current step
  int32_t recvTotal;     // bytes received of the frame
  int32_t recvRoom;      // room left in the target
  int32_t recvLength;    // length of the message (from its length word)
  int32_t recvLast;      // result of the last read
  char* recvBuf;         // the caller's buffer, NULL for recvMsg
  char* recvPtr;         // where the next byte goes
  uint32_t recvHeader;   // the length word as it arrived (big-endian)

  // asynchronous send (state 0 idle, 1 length word, 2 body)
  int32_t sendState;
  int32_t sendLast;       // result of the last write
  int32_t sendTotal;      // bytes sent of the frame
  int32_t sendLeft;       // bytes left in the current step
  int32_t sendBodyLeft;   // body bytes left
  const char* sendPtr;    // the next byte to write
  const char* sendBody;   // the caller's body (valid until the send is done)
  uint32_t sendHeader;    // the length word (big-endian)
  uint8_t sendInline[256];  // inline frame: 4-byte big-endian length, up to 252 body bytes

  // shared memory
  int32_t shmAttached;
  int32_t shmCreated;  // created here
  int32_t shmSize;
  int32_t shmId;
  void* shmAddr;
  int32_t shmKey;

  // pipes: [0] read end, [1] write end of each pipe
  int32_t pipeSide;  // IPC_PIPE_*
  int32_t pipeA[2];
  int32_t pipeB[2];
  int32_t pipeReadFd;   // active read descriptor
  int32_t pipeWriteFd;  // active write descriptor
  // bytes a read of the pipe took beyond what was asked (IpcIO_Recv): the
  // next reads are served from here, and the waits count them as readable
  int32_t aheadPos;
  int32_t aheadEnd;
  uint8_t ahead[IPC_PIPE_AHEAD];

  // the blocking mode the packet calls last gave the descriptors
  // (IpcEntrySetMode); it holds while modeGen equals ipcFdModeGen
  int32_t modeReadFd;
  int32_t modeWriteFd;
  int32_t modeNonBlocking;
  uint32_t modeGen;
  // a read and a write descriptor of a TCP entry that proved to be no
  // socket (attached descriptors may be pipes): read and written plainly,
  // -1 none; they hold while plainGen equals ipcFdModeGen (a descriptor the
  // library closed may come back as a socket under the same number)
  int32_t plainReadFd;
  int32_t plainWriteFd;
  uint32_t plainGen;

  // poll variables, refreshed from the descriptors by the waits
  IpcPollVar pollReadFd;
  IpcPollVar pollWriteFd;

  // flags
  uint32_t entryFlags;  // IPC_EFLAG_* and the callers' bits
  uint8_t status;       // IPC_STATUS_*
  char peerHost[65];
  char peerProg[256];

  // reconnect group: `guid` up to `wcache`, contiguous; a takeover moves it
  // between entries as one block
  Guid guid;
  int32_t reconTimeout;  // seconds
  IpcSwitchCallback switchCallback;
  char reconHost[65];
  int64_t peerPid;
  int32_t reconPort;       // whole port word
  int32_t peerType;
  int32_t reconErrorTime;  // seconds
  uint8_t reconFlags;      // IPC_RECON_*
  int64_t nrecv;
  int64_t nsent;
  int32_t nToResend;
  StrMsg peekMsg;          // read-ahead
  int32_t peekSize;        // 0 none, > 0 bytes held, -1 reconnect failed
  int32_t peekEmpty;       // 1: an empty frame is held (peekSize 0)
  link_t wcache;           // CmnBuffer copies of sent messages, oldest first

  // socket passing
  IpcPassInfo pass;

  // TLS
  Variant certName;   // peer certificate common name
  ssl_ctx_st* sslCtx;
  ssl_st* ssl;        // the handle uses TLS exactly when this is not NULL
  int32_t tlsPending; // the session holds decrypted input not yet read

  // priority
  int32_t priorityPos;  // element of the instance's priority list, 0 = not listed

  // user cache
  void* cache;
  const IpcCacheOps* cacheOps;

  // the name or address this side first connected to ("" for an accepted or
  // attached connection until it reconnects): the host the peer's
  // certificate must name, on every later reconnect too
  char connectedHost[65];

  // the negotiation of a new connection that the event waits run in steps
  // (ipcnegstep.h); NULL when none is in progress
  IpcNegState* neg;
};
