// Block buffer manager of the backup side: moves the record stream to the
// media agent through the buffers of a System V shared-memory segment.
//
// The media agent (or, with a remote media agent, the relay child) owns the
// segment and tells its geometry in MSG_LISTEN.  Section `shmemSection` of
// the segment holds `bufNum` buffers of `bufSize` bytes; the first
// `bufOffset` bytes of a buffer, rounded up to 8, belong to the peer and the
// data block fills the rest.  The agent takes a free buffer number from its
// queue, builds a block in it record by record (BmAlloc, BmWrite), and hands
// the full block over by sending its number in MSG_DATA; the peer sends the
// number back when the buffer is free again.
//
// Every buffer is in exactly one state: free (its number is in the queue),
// current (the open block lies in it) or handed over (sent, not yet back).
// A number the peer returns must name a buffer that is handed over; anything
// else (out of range, free, current, returned twice) is a protocol violation,
// reported as internal error 1007, that ends the data flow, so the agent
// never writes into a buffer the peer still reads and never outside the
// segment.  A MSG_LISTEN in the middle of the flow that wakes BmGetBlock
// without a buffer coming back is reported the same way.  The geometry is
// taken only from a MSG_LISTEN with all its fields (80/1002 otherwise) and
// checked against the segment before it is attached (80/1003).
//
// Calls return 1 for success and 0 for failure unless said otherwise; every
// failure is reported (catalogue set 80, dacodes.h) or marked.
#pragma once

#include <cstdint>

#include "cmn/container/que.h"
#include "cmn/core/ctx.h"
#include "dacmn/dabatch.h"

// States of BmEventLoop.
#define STATE_INIT 0
#define STATE_RUN 1
#define STATE_STOP 2
#define STATE_DISCONN 4

// Results of BmEventLoop.
#define BM_LOOP_GO 1
#define BM_LOOP_STOP 2
#define BM_LOOP_ABORT 3

// Mode words (BmSetMode): what an event on a foreign handle does.  In
// lenient mode the loop pauses a second before it passes over the event
// (the handle stays readable: without the pause it would spin).
#define BM_MODE_LENIENT 0  // traced and ignored
#define BM_MODE_STRICT 1   // ends the wait as an error (the default)

// A block is closed as soon as fewer than this many bytes remain behind its
// last record.
#define BM_MIN_ROOM 32

// States of a buffer (BdaPtd.bufState).
#define BM_BUF_FREE 0
#define BM_BUF_CURRENT 1
#define BM_BUF_HANDED 2

struct BdaPtd {
  int32_t mode;  // BM_MODE_*
  int32_t shmemKey;
  int32_t shmemSize;
  int32_t shmemSection;
  unsigned char* shmemBasePtr;  // where the segment is attached; NULL when not
  int32_t bufID;                // number of the current buffer
  int32_t bufNum;               // buffers per section
  unsigned char* bufPtr;        // start of the current buffer
  int32_t bufSize;
  int32_t bufOffset;      // bytes at the start of a buffer that belong to the peer
  CmnQueue freeBufQue;    // numbers of the free buffers, capacity bufNum
  unsigned char* blkPtr;  // start of the current block; NULL when none is open
  int32_t blkSize;
  int32_t blkIndex;        // offset of the next record in the block
  uint32_t blkSeqNo;       // next block sequence number
  int32_t lastHandle;      // handle of the last IPC event
  int32_t zeroCopy;        // 1: the current block lies in a caller's buffer (BmAllocShm)
  uint32_t zeroCopyValue;  // sent with MSG_DATA_NOMEMCPY
  uint32_t recSeqNo;       // record sequence counter of the record writer
  uint8_t* bufState;       // bufNum entries of BM_BUF_* (tracked memory)
  DaBatch held;            // MSG_DATA of handed-over buffers not yet sent (relayed mode)
};

// Module data descriptor of slot CMN_SLOT_BDA ("BdaPtd"): a new record is
// zero with the mode word BM_MODE_STRICT; the destroy hook frees the queue
// and the buffer states.
extern const PtdDescriptor BdaPtdDescriptor;

// The record of the current context, made on first use.  Never NULL: a
// process without a slot table gets one process-wide record.
BdaPtd* BdaGetPtd(void);

// Start of the relay child, with the start values of its common library in
// the order of the agent's own CmnInitA call: the -name value, the -debug
// postfix, ranges and selection, the -report level.  Sets maIpcHandle of
// DacmnPtd to the pipe pair and returns 1; 0 on failure (reported).
typedef int (*BmRelayStartFn)(const char* appArg, const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                              int reportLevel);

// The relay start BmInit calls: ZR4_CreateBDANetIO (danet.h); tests may
// replace it.
extern BmRelayStartFn bmRelayStart;

// Connects the manager: stores the start values in DacmnPtd, decides direct
// or relayed mode (IpcIPIsLocal of `host`, overridden by ZR4BDANET), opens
// the connection (direct) or starts the relay child, sends MSG_OPEN (the
// mirror form when `mirror`, a NULL-ended list, has entries; MSG_OPEN_NOMEMCPY
// in direct mode with a non-empty `openName1`), takes the geometry from
// MSG_LISTEN, checks it, attaches the segment, fills the free queue and opens
// the first block.  Note the order of the debug values: ranges before
// postfix, unlike BmRelayStartFn.  `host` NULL or empty: relayed; `outputPath`
// NULL: none.  Returns 1 with a current block; 0 on failure (reported).
int BmInit(const char* appArg, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect, int reportLevel,
           int ipcMode, double netLoad, int smHandle, char* smBuffer, int agentId, const char* host, int port,
           const char* outputPath, const char* openName1, const char* openName2, char** mirror);

// Makes a free buffer the current block, waiting in BmEventLoop(STATE_RUN)
// while none is free.  A current block must not exist.  Returns 1; 0 when
// the wait ended with a stop or an abort (or the peer woke it without
// freeing a buffer: reported as internal error 1007).
int BmGetBlock(void);

// Room for a record of `want` bytes, at least `min` (want >= min): sends the
// current block and takes a new one first when fewer than `min` bytes
// remain.  Returns the record's address in the block and the room in
// *granted (`want`, or less when the block has less left); NULL when no
// block is open, when `min` can never fit a block (80/1005 reported) or when
// no new block was obtained.
unsigned char* BmAlloc(int want, int min, int* granted);

// Commits the record of `n` bytes (at most the room granted) at the
// current position: converts it to stream order and moves the position
// behind it, rounded up to 8.  A block with fewer than BM_MIN_ROOM bytes
// left is sent and a new one taken.  Returns 1; 0 without a block, or when
// the full block's successor could not be obtained.
int BmWrite(int n);

// Closes the current block (fills and converts its header) and hands its
// buffer over with MSG_DATA (MSG_DATA_NOMEMCPY for a caller's buffer).  A
// failed send is traced; the broken connection then ends the next wait.
// Returns 1; 0 when no block is open.
int BmSendBlock(void);

// Sends the open block if it holds records (an empty one goes back to the
// head of the queue), then waits until every buffer has come back.  Returns
// 1 when all are free; 0 when the wait ended otherwise.
int BmFlush(void);

// Ends the connection: detaches the segment, sends MSG_STOP, closes the
// connection (direct) or the pipes (relayed; unless `abortFlag` is set only
// after the relay child answered the stop, its reports passed on) and frees
// the queue.  In IPC mode and unless `abortFlag` is set it then waits for
// the session manager's MSG_STOP.  Returns 1 (also without a connection); 0
// when the stop could not be sent (reported unless `abortFlag` is set), the
// relay child did not answer it with MSG_STOP, or the session manager did
// not stop.
int BmExit(int abortFlag);

// Waits for and handles events on the session-manager and media-agent
// connections in `state` (STATE_*): acknowledgements free their buffers,
// reports of the relay child are passed on.  Returns BM_LOOP_GO,
// BM_LOOP_STOP or BM_LOOP_ABORT.  An unknown state is an internal error.
int BmEventLoop(int state);

// Makes the caller's buffer at `address` the current block (the current
// buffer number stays; a block with records is sent first) for the zero-copy
// form.  Returns the address of the block's first record and the room for
// records in *room; NULL when no block is open or none could be obtained.
unsigned char* BmAllocShm(unsigned char* address, uint32_t value, int* room);

// The buffer size and the offset of the first record in a buffer (bufOffset
// rounded up to 8, plus the block header).  Either pointer may be NULL.
void BmGetBufInfo(int* bufSize, int* firstRecord);

// Sets the mode word (BM_MODE_*).  Returns the old one.
int BmSetMode(int mode);
