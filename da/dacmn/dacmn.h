// The disk-agent record of a context (DacmnPtd, slot 13) and its accessors.
//
// The record carries what the parts of the disk-agent library share across
// one agent: its connections (media agent or relay child, session manager),
// the start values the buffer managers are given and the session-manager
// reconnect address.  It holds plain values only (the receive buffer is
// owned by whoever set it), so that a relay child can take a copy of the
// whole record into its fresh context.
#pragma once

#include <cstdint>

#include "cmn/core/catsets.h"
#include "cmn/core/ctx.h"

#define DACMN_HOST_MAX 64    // host names: at most this many characters
#define DACMN_PATH_MAX 1023  // the output path: at most this many characters

// Catalogue messages of the wait for MSG_BEGIN: DA_MSG_BEGIN_* of set 12
// (cmn/core/msg12.def).
#define DA_BEGIN_MSG_SET CMN_MSG_SET

// Size of the buffer for messages from the session manager.
#define DACMN_SM_BUFFER_SIZE 102400

// Bits of DacmnPtd.state.
#define DACMN_STATE_MA_RECONNECTED 0x2u  // a media-agent reconnect succeeded and is still to be reported

struct DacmnPtd {
  int32_t maIpcHandle;   // media-agent connection or pipe pair to a relay child; -1 none
  int32_t ipcMode;       // 1: the agent runs under a session manager
  int32_t smIpcHandle;   // the session-manager handle the buffer managers watch
  char* smRecvBuffer;    // DACMN_SM_BUFFER_SIZE bytes for session-manager messages (not owned)
  double netLoad;        // network-load limit handed to the relay child
  int32_t agentId;       // the -id value handed to the buffer manager (0 before it starts)
  char maHost[DACMN_HOST_MAX + 1];
  int32_t maPort;        // -1 with no host: file mode
  char outputPath[DACMN_PATH_MAX + 1];
  int32_t netIO;         // 1: the data go through a relay child
  int32_t reconnect;     // copy of the reconnect port taken when the buffer manager starts; 0 = off
  int32_t conIpcHandle;  // the session-manager connection attached at start; -1 none
  char reconHost[DACMN_HOST_MAX + 1];  // -lport host
  int32_t reconPort;     // -lport port; 0 = no reconnect (cleared after a failed one)
  int32_t optAgentId;    // the -id value stored while the options are parsed
  int32_t bdaNetHooks;   // the backup relay reports asynchronously
  int32_t rdaNetHooks;   // the restore relay reports asynchronously
  uint32_t state;        // DACMN_STATE_*
};

// Module data descriptor of slot CMN_SLOT_DACMN ("DacmnPtd"); a new record
// has both handles -1 and everything else zero.
extern const PtdDescriptor DacmnPtdDescriptor;

// The record of the current context, made on first use.  Never NULL: a
// process without a slot table gets one process-wide record.
DacmnPtd* DacmnGetPtd(void);

// Stores the options' agent id (optAgentId).
void DaSetAgentId(int id);

// Store the -lport values: the host is copied (at most DACMN_HOST_MAX
// characters, NULL as ""), the port as given (0 turns reconnecting off).
void DaSetReconnectHost(const char* host);
void DaSetReconnectPort(int port);

// The stored -lport values; the host text belongs to the record.
const char* DaGetReconnectHost(void);
int DaGetReconnectPort(void);

// The address of conIpcHandle, into which an agent attaches its
// session-manager connection.  Valid as long as the context.
int* DaConIpcHandlePtr(void);

// maIpcHandle (-1 when there is no media-agent connection).
int DaGetMaIpcHandle(void);
