// The restore block buffer manager: delivers the record stream of a restore
// one record at a time, in host byte order, from the blocks a media agent
// fills in a System V shared-memory segment.
//
// The media side (the media agent on this host, or the relay child RDA-NET
// that receives the blocks from a remote media agent or reads an input file)
// owns the segment and tells its geometry; it announces each filled buffer
// by number (MSG_DATA n), and the agent hands each buffer back when it has
// read it (MSG_DATA "<id> <n>").  A buffer is with the media side, announced
// (its number in `bufQueue`) or held (the block being read); a number the
// media side announces must be one that is with it, so the agent never reads
// a buffer the media side may still fill, nor outside the segment.  The
// geometry is checked against the segment before it is attached, and every
// block and record goes through the stream checks of lib/zr4df before it is
// converted or read; a wrong magic is reported (80/1106) and read on.  A
// stop from the media side or a resume from the session manager while a
// block is awaited ends the stream without a record.
//
// Calls return 1 for success and 0 for failure unless said otherwise; every
// failure is reported (catalogue set 80, dacodes.h) and makes RbmRead return
// NULL; RbmGetState tells whether the session was aborted.
#pragma once

#include <cstdint>

#include "cmn/container/que.h"
#include "cmn/core/ctx.h"
#include "dacmn/dabatch.h"

// States of the event loop (RbmEventLoop, RbmGetState).
#define RBM_STATE_START 0    // waiting for the buffer parameters
#define RBM_STATE_RUN 1      // blocks flow
#define RBM_STATE_STOP 2     // MSG_STOP from the media side
#define RBM_STATE_ABORTED 3  // any error, MSG_ABORT from either side
#define RBM_STATE_RESUME 4   // MSG_RESUME from the session manager
#define RBM_STATE_RESET 5    // RbmReset waits for the session manager

// Where a buffer is (RbmState.bufWhere).
#define RBM_BUF_MEDIA 0   // with the media side: it may fill it
#define RBM_BUF_QUEUED 1  // announced, its number in bufQueue
#define RBM_BUF_HELD 2    // the block being read

// The manager's record, module data of context slot CMN_SLOT_RDA ("RdaPtd").
struct RbmState {
  int32_t shmKey;
  int32_t shmSize;
  int32_t shmSection;       // announced with the segment; traced, not used
  unsigned char* shmBase;   // where the segment is attached; NULL when not
  int32_t bufID;            // number of the buffer being read
  int32_t bufNum;
  unsigned char* bufPtr;    // shmBase + bufSize * bufID
  int32_t bufSize;
  int32_t bufOffset;        // bytes at the start of a buffer before the block
  CmnQueue bufQueue;        // announced buffer numbers, oldest first, bufNum places
  unsigned char* blkPtr;    // the block in the held buffer; NULL when none is held
  int32_t blkSize;          // bufSize minus bufOffset rounded up to 8
  int32_t blkIndex;         // offset in the block of the next record
  int32_t blkSeq;           // block sequence number expected next (0: none seen yet)
  int32_t blkEnd;           // bytes used of the block; 0 a block to skip, -1 a bad block
  int32_t recSeq;           // record sequence number expected next (0: none seen yet)
  int32_t state;            // RBM_STATE_*: the last state the event loop gave
  unsigned char* recPtr;    // the record last returned
  int32_t strictSequence;   // 1: a gap in the block numbers is an error
  uint8_t* bufWhere;        // bufNum entries of RBM_BUF_* (tracked memory)
  int32_t losses;           // places where the stream lost data: a gap in the block or record numbers,
                            // a record out of order
  DaBatch held;             // MSG_DATA of handed-back buffers not yet sent (relayed mode)
};

// Module data descriptor of slot CMN_SLOT_RDA: a static, zeroed record.
extern const PtdDescriptor RdaPtdDescriptor;

// The record of the current context.  Never NULL.
RbmState* RbmGetPtd(void);

// Start of the relay child RDA-NET with the start values of its common
// library: the object name, the -debug postfix, ranges and selection, the
// report level.  Sets maIpcHandle of DacmnPtd to the pipe pair and returns
// 1; 0 on failure (reported).
typedef int (*RbmRelayStartFn)(const char* name, const char* dbgPostfix, const char* dbgRanges,
                               const char* dbgSelect, int reportLevel);

// The relay start RbmInit calls: ZR4_CreateRDANetIO (danet.h); tests may
// replace it.
extern RbmRelayStartFn rbmRelayStart;

// Starts the stream: stores the start values in DacmnPtd, chooses the
// direct path (a media agent on this host, or ZR4RDANET=0) or the relay
// child, takes and checks the geometry, attaches the segment, opens the
// stream (MSG_OPEN with the agent id, direct path) and takes the first
// block.  `maHost` NULL or empty: the relay child (with `input` as its
// file when the port is -1).  Note the order of the debug values: ranges
// before postfix.  A host longer than 64 characters or an input path longer
// than 1023 is refused.  1 first block ready, -1 first block to be skipped,
// 0 failure (reported).
int RbmInit(const char* name, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect, int reportLevel,
            int ipcMode, double load, int smHandle, char* smBuffer, int agentId, const char* maHost, int maPort,
            const char* input);

// The next record, converted to host order in place in the segment and
// valid until the next call; NULL at the end of the stream or on failure
// (RbmGetState tells which).  A record of type 13 or more has only its
// header converted.
char* RbmRead(void);

// The state the event loop gave last (RBM_STATE_ABORTED: aborted).
int RbmGetState(void);

// How many places of the stream so far showed lost data: a gap in the block
// or record numbers, or a record out of order.  The restore compares it
// between reads to learn that the data it reads on from is not whole.
int RbmGetLosses(void);

// Ends the stream: hands back a held buffer, sends MSG_STOP (code 0) or
// MSG_ABORT (any other code), waits for the relay child's MSG_STOP (code 0),
// detaches the segment and closes the connection or the pipes.  1 or 0; 1
// also when there is no connection.
int RbmExit(int code);

// Takes the oldest announced buffer (waiting for one in the event loop) and
// checks its block.  A block must not be held.  1 a block to read, -1 a
// block to skip (repeated, or empty), 0 none (the wait ended without a
// buffer, or a bad block: reported).
int RbmGetBlock(void);

// Checks the host-order header of the held block: magic (reported, read
// on), version, sequence; sets blkEnd.  1, -1 or 0 as RbmGetBlock.
int RbmCheckDAblk(void);

// Checks the host-order record at `rec` (magic reported and read on,
// version, sequence).  1 to return it, -1 to skip the rest of the block (a
// repeated record), 0 none (a version the agent cannot read: reported).
int RbmCheckDArec(const unsigned char* rec);

// Hands the held buffer back (MSG_DATA with the agent id and its number).
// 1 when a held buffer was handed back and the send succeeded, 0 otherwise.
int RbmPutBlock(void);

// Waits for events on the session-manager and media-side handles in
// `state` (RBM_STATE_*) until one decides the next state, and returns it.
// A state above RBM_STATE_RESET is an internal error that ends the process.
int RbmEventLoop(int state);

// Sets strict sequencing (1: a gap in the block numbers is an error).
void RbmSetStrictSequence(int flag);

// Re-opens the stream after a reset agreed with the session manager
// (MSG_CLOSE, MSG_RESET, MSG_RESUME, MSG_OPEN, MSG_LISTEN).  As RbmGetBlock.
int RbmReset(void);
