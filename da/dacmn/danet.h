// The relay children of the buffer managers: BDA-NET for a backup, RDA-NET
// for a restore.
//
// A buffer manager whose media agent is on another host (or that has none
// and works on a file) forks a relay child without exec and talks to it over
// a pipe pair exactly as it would talk to a media agent on its own host: the
// child owns a shared-memory segment of buffers, tells its geometry in
// MSG_LISTEN and moves buffer numbers both ways in MSG_DATA.  Towards a
// remote media agent the child sends (backup) or receives (restore) each
// block as a header message and one raw frame of the buffer; with a media
// agent on this host it uses that agent's own segment and moves headers
// only; with port -1 and no host it writes the blocks to the output file, or
// reads them from it.
//
// The child drops the context it inherited, keeps only the two descriptors of
// its pipe ends, starts the common library under its own program name and
// sends its reports and console lines to the agent by message.  The agent
// ignores SIGCHLD and never waits for it.  A child ends with DA_NET_EXIT_*.
//
// What the children promise:
// - Buffer numbers.  A number from either peer is taken only when it names
//   a buffer in the right place (with the agent, with the child, with the
//   media agent); anything else is internal error 1007: the agent gets
//   MSG_ABORT and the child ends with 3 (the restore relay once the agent
//   has answered).  A media agent's geometry is checked as the buffer
//   managers check theirs, and its buffer count may not exceed the ring.
// - Segments.  The child's own segment has mode 0600; the agent marks it
//   for removal as soon as it has attached it (DaNetReleaseRelaySegment),
//   so the kernel frees it however either process ends.  A media agent's
//   segment passed on by a relay on its host is left alone.
// - File mode, writing.  The agent opens the file write-only
//   (DaNetOpenRelayFile: a FIFO is waited for a bounded time until it has a
//   reader, whose end then fails the next write with EPIPE).  The blocks
//   handed over together go to the file in one gathered write
//   (CmnWriteFullV), in the order their numbers came; each is written
//   before its buffer goes back, and their acknowledgements leave
//   together, those of blocks written with the stop before the stop's
//   answer.  A failed or short write (the torn block cut
//   off, never below where the run began: the position, or in append mode
//   the size, when the file was taken), a failed fsync of a regular file or
//   block device (EROFS too) and a failed close at the stop are reported
//   (80/1004) and answered with MSG_ABORT, so BmExit fails the backup.
//   /dev/null, a FIFO or a pipe is not synced.
// - File mode, reading.  The input is read in blocks of the size its first
//   block header gives (DaNetInputGeometry), the buffers released together
//   read into with one gathered read; a FIFO or pipe is read in the set size
//   and its first block judged once read.  A failed or short first read is
//   reported and aborts; a last block cut short is not read (80/1006,
//   major); when no whole block is left and every buffer is back the child
//   sends MSG_STOP.
// - Stops and aborts.  A stop the backup relay cannot pass on to its media
//   agent is reported (80/1028) and answered with MSG_ABORT (exit 3).  A
//   media agent's MSG_STOP ends the restore stream as the end of a file
//   does, and its close after that is no failure; its MSG_ABORT is passed
//   on as MSG_ABORT (80/1031 at the agent, exit 1).  Once the agent has the
//   segment's key, a restore child that gives up keeps its segment (and a
//   local media agent's connection) until the agent has answered, at most
//   60 seconds, so the agent reads the child's reason, never a failed attach.
// - Reconnect.  With a reconnect address, the backup relay connects again
//   to a remote media agent whose connection broke with a broken pipe or an
//   error (ReconnectDAMA, reported as 80/1401); an orderly close, the media
//   agent's MSG_ABORT and a media agent on this host are not reconnected.
//   No connection within the limit, a media agent back with other buffers
//   or counters that cannot be end the child with 1; resent or regenerated
//   numbers of buffers not with the media agent with 3.  SIGPIPE is ignored
//   in the child.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>

// Exit codes of a relay child.
#define DA_NET_EXIT_OK 0        // the stop reached the agent
#define DA_NET_EXIT_ABORT 1     // abort, or the media agent gave up first
#define DA_NET_EXIT_SETUP 2     // set-up failed (file, connection, segment)
#define DA_NET_EXIT_PROTOCOL 3  // IPC failure or protocol violation

// Program names of the two children.
#define DA_NET_BDA_NAME "BDA-NET"
#define DA_NET_RDA_NAME "RDA-NET"

// Rings of buffer numbers: the backup relay's hold 64, the restore relay's
// 256; a buffer count above a ring's size is refused at set-up.
#define DA_NET_RING_SIZE 64
#define DA_NET_RRING_SIZE 256

// Block geometry of the file modes (ZR4DABLOCKSIZE, ZR4DABLOCKSPERDA).
#define DA_NET_FILE_BLOCK_MIN 8192
#define DA_NET_FILE_BLOCK_MAX 1048576
#define DA_NET_FILE_BLOCKS_MAX 32
#define DA_NET_FILE_BLOCKS_BACKUP 8    // default buffer count writing a file
#define DA_NET_FILE_BLOCKS_RESTORE 32  // default buffer count reading one

// What the first bytes of an input file say about it (DaNetFileHeader).
#define DA_NET_HEAD_SHORT 0     // fewer bytes than a block header: nothing to learn
#define DA_NET_HEAD_BLOCK 1     // the header of a data block, of a size the file modes read
#define DA_NET_HEAD_FOREIGN -1  // anything else: the file is not a backup stream

// How long the backup waits for a process to open its output FIFO for
// reading (ZR4FIFOTIMEOUT, seconds; 0: not at all), and how often it looks.
#define DA_NET_FIFO_WAIT_DEFAULT 60
#define DA_NET_FIFO_POLL_MS 100

// Idle time after which the backup relay probes a remote media agent.
#define DA_NET_PROBE_SECONDS 120

// Default of ZR4RECONNECT_RETRY for the backup relay's media-agent reconnect,
// the pause between two connects and the wait for each answer of the media
// agent in it.
#define DA_NET_RECONNECT_RETRY_DEFAULT 600
#define DA_NET_RECONNECT_PAUSE_MS 10000
#define DA_NET_RECONNECT_WAIT_SECONDS 600

// Messages between the backup relay and a remote media agent that no other
// peer uses (their ids are taken by cell-service requests elsewhere).
#define MSG_PROBE 1050            // keep-alive after DA_NET_PROBE_SECONDS without events
#define MSG_DAMA_RECONNECT 1051   // media-agent reconnect: agent id
#define MSG_MA_BUFFER_STATE 1052  // the media agent's block and acknowledgement counters

struct IdRing {
  int32_t idBuffer[DA_NET_RING_SIZE];
  int32_t idHead;  // next slot to write
  int32_t idTail;  // next slot to read
  int32_t idSize;  // numbers held
};

struct RIdRing {
  int32_t idBuffer[DA_NET_RRING_SIZE];
  int32_t idHead;
  int32_t idTail;
  int32_t idSize;
};

// Empties the ring.
void IdRingInit(IdRing* ring);
// 1 when the ring holds no number, else 0.
int IdRingIsEmpty(const IdRing* ring);
// Appends `id`: 0, or -1 when the ring is full (nothing changed).
int IdRingPut(IdRing* ring, int id);
// Takes the oldest number; -1 when the ring is empty.
int IdRingGet(IdRing* ring);

// The same over the restore relay's rings of 256 slots.
void RIdRingInit(RIdRing* ring);
int RIdRingIsEmpty(const RIdRing* ring);
int RIdRingPut(RIdRing* ring, int id);
int RIdRingGet(RIdRing* ring);

// Forks the backup relay child BDA-NET with the start values of its common
// library (the agent's -name value, the -debug postfix, ranges and selection,
// the -report level) and the DacmnPtd of this context (media-agent host and
// port, output path, network load, agent id).  In the parent: maIpcHandle is
// the pipe pair and the result 1; 0 on failure (80/1010 or 80/1011
// reported, no child left).  Never returns in the child.  SIGCHLD is ignored
// from here on in the calling process.
int ZR4_CreateBDANetIO(const char* appArg, const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                       int reportLevel);

// The look at the file of a relay in file mode that an agent takes before
// any work (right after its options, and again whenever the path may have
// changed): the backup's output (`output` 1) or the restore's input (0),
// reached as dacmn/linkrule.h reaches an operator's path, but only looked
// at (DaLookOperatorPath): nothing is made, cut or opened to read or write;
// the file is made or cut where the relay child is made (the buffer
// manager's start, after the pre-execution script and the volume check).
// A path that names the agent's own standard output or error (/dev/stdout,
// /dev/fd/1, /proc/self/fd/1 ...), or its standard input for the restore,
// is taken here as the agent holds it (a copy of its descriptor is held:
// its position and append mode stay), and the agent's text that went there
// goes to the other one of the two from now on (under a session manager,
// to /dev/null), so that no word of it reaches the stream.  Refused (-1,
// errno set, `*why` saying why): no path (ENOENT, `*why` naming the missing
// -output or -input FILE); a descriptor of the session
// manager's connection (`ipcMode`); a terminal among the standard
// descriptors; an output that is both the standard output and the
// standard error; a link the rule does not follow; for an output, a file
// with other names and another user's file or FIFO in a sticky folder.  0
// otherwise (also when nothing is there yet: the output is made at its
// open).  A path looked at again is taken as before; another path first
// gives a standard descriptor taken for the last one back its object.
int DaNetLookRelayFile(const char* path, int output, int ipcMode, std::string* why);

// The file of a relay in file mode, opened by the agent when the relay child
// is made (the child gets the descriptor, no path): DaNetLookRelayFile, then,
// unless a standard descriptor is held, the open (`output` 1: write-only,
// made with O_EXCL and mode 0600, or cut, as dacmn/linkrule.h opens an
// operator's path; 0: read-only), refused too when it is a terminal.  An
// output is never opened for reading: a FIFO's reader is then its only
// one, and when that reader goes the relay's write fails (EPIPE) instead of
// filling a buffer nobody reads.  The open does not wait for a FIFO's
// reader (O_NONBLOCK; a character device such as a tape drive is opened
// without it, as its open may wait for the drive); a FIFO that no process
// has open for reading is opened again every DA_NET_FIFO_POLL_MS until one
// does, for at most DaNetReaderWaitSeconds (the notice set by
// DaNetSetReaderWaitNotice is given once first), and a stop signal caught
// meanwhile (dacmn/dastop.h) ends the wait: refused then with ENXIO, or
// EINTR, and `*why` saying so.  Only the FIFO found at the first look is
// opened again, through a descriptor held of it, never made or cut: a FIFO
// removed meanwhile (ENOENT), or replaced by another object (EEXIST: a
// file, a link, another FIFO), ends the wait with nothing opened there, and
// ZR4_CreateBDANetIO reports it (80/1064, 80/1065).
// The descriptor's writes wait as usual.  ZR4_CreateBDANetIO and
// ZR4_CreateRDANetIO call it.  The descriptor, held until the next relay
// child takes it; -1 (errno, `*why`) when refused.
int DaNetOpenRelayFile(const char* path, int output, int ipcMode, std::string* why);

// The longest wait for a FIFO's reader, in seconds: ZR4FIFOTIMEOUT when it
// is a number of 0 or more, else DA_NET_FIFO_WAIT_DEFAULT.
int DaNetReaderWaitSeconds(void);

// Sets what the agent says (a report of its own) when its output is a FIFO
// that no process reads yet and it begins to wait for one: called once per
// open with the path and the most seconds it waits.  NULL: only a trace.
void DaNetSetReaderWaitNotice(void (*notice)(const char* path, int seconds));

// Ignores SIGXFSZ in the calling process (the relay child; the agents at
// their start), so that a write beyond the file-size limit (the output, a
// log) fails with EFBIG and is reported instead of ending the process
// without a word.
void DaNetIgnoreFileSizeSignal(void);

// Closes the held file, if any; a standard descriptor taken as it gets its
// object back (the agent's text goes there again).
void DaNetCloseRelayFile(void);

// In the relay child: the held file's descriptor (the caller owns it), or
// -1 when none was handed over.
int DaNetTakeRelayFile(void);

// 1 once this process made a relay child in file mode (its file may hold
// this run's stream from then on); 0 before: the file was not touched.
int DaNetFileModeStarted(void);

// The same for the restore relay child RDA-NET (RNetMain).
int ZR4_CreateRDANetIO(const char* appArg, const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                       int reportLevel);

// The agent's side, once it has attached the segment that `handle` (the
// pipe pair) announced: a segment the relay child made is marked for
// removal there, so that the kernel frees it when the last side detaches,
// however either process ends.  A segment of a media agent's (passed on
// by a relay on its host) or of any other process is left alone.  Marks no
// error.
void DaNetReleaseRelaySegment(int handle);

// Close the pipe pair maIpcHandle (IpcClosePipes) and set it to -1; the
// restore form returns the close's result (0, or -1 marked).
void DaNetClosePipes(void);
int RDaNetClosePipes(void);

// The child's relay loops (they read DacmnPtd and never return; the child
// ends with NetExit / RNetExit).  NetMain and RNetMain go to the file forms
// when the port is -1 and no host is set.
[[noreturn]] void NetMain(void);
[[noreturn]] void NetMainFile(const char* path);
[[noreturn]] void RNetMain(void);
[[noreturn]] void RNetMainFile(const char* path);

// The backup relay's reconnect to its media agent after the connection
// broke: closes *maHandle, connects again (every DA_NET_RECONNECT_PAUSE_MS
// within ZR4RECONNECT_RETRY seconds), waits for the media agent's MSG_LISTEN
// (its buffer count and size must be `bufNum` and `bufSize`), sends
// MSG_DAMA_RECONNECT with the agent id and takes the media agent's block and
// acknowledgement counters from MSG_MA_BUFFER_STATE.  From the differences
// to *sent and *acked (all counted modulo 2 x bufNum) it queues the lost
// acknowledgements in `toDA` (numbers following *lastAck, the number most
// recently queued there) and moves `toMA` back over the blocks to send
// again; then the counters are the media agent's and the reconnected state
// bit is set in DacmnPtd.  1 done; 0 try again (the send of MSG_DAMA_RECONNECT
// failed or no counters came); -1 give up (no connection within the limit,
// an unexpected message or geometry, counters that do not fit).  *maHandle
// is the new connection (or -1).
int ReconnectDAMA(int* maHandle, IdRing* toMA, IdRing* toDA, int* lastAck, int* sent, int* acked, int bufNum,
                  int bufSize);

// Waits up to `timeout` seconds for a message on `handle` and receives it
// (into `buffer`, at most 1024 bytes, or with NULL into the handle's receive
// StrMsg).  1 a message arrived; 0 the connection closed; -1 time-out or a
// failed receive.
int WaitForMessage(int handle, char* buffer, int timeout);

// The child's report and print hooks: send the report (a packed report goes
// as it is, a plain text as MSG_MSG) or the console line (MSG_CON) to the
// agent on maIpcHandle, asynchronously once the relay loop runs, after a
// send in progress was flushed (at most 60 seconds).  1 sent, -1 failed.
int64_t NetReportHook(const char* text);
int64_t NetConsoleHook(const char* text);
int64_t RNetReportHook(const char* text);
int64_t RNetConsoleHook(const char* text);

// End the child: close maIpcHandle, IpcTerminate, CmnExit, exit with `code`.
[[noreturn]] void NetExit(int code);
[[noreturn]] void RNetExit(int code);

// Looks at the first `n` bytes of an input file (stream order, as read):
// DA_NET_HEAD_BLOCK with the block size of its header in *blockSize when
// they begin with a block header (both magics) whose size lies within
// DA_NET_FILE_BLOCK_MIN and DA_NET_FILE_BLOCK_MAX; DA_NET_HEAD_SHORT when
// there are fewer than a header's bytes; DA_NET_HEAD_FOREIGN otherwise.
// Reads nothing beyond `n` bytes, writes only *blockSize.
int DaNetFileHeader(const unsigned char* head, size_t n, int* blockSize);

// Reports, as critical under `fn` (from `file`, `line`), that the media side
// of a buffer manager ended the session: `aborted` when it sent MSG_ABORT,
// else when it closed the connection.  With a media agent these are 80/1031
// and 80/1029; in file mode (a relay child on the -output or -input file,
// no media agent) the messages name that file, as the input (`restore`) or
// the output.
void DaNetReportPeerEnd(const char* fn, const char* file, int line, int restore, int aborted);
