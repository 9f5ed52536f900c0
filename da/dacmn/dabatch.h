// Buffer numbers that a buffer manager hands to its own relay child, held
// back so that several leave in one write.
//
// The relay child sleeps until a message comes; with small blocks a message
// for every block wakes it for every block, and on a machine where a wake-up
// costs more than writing the block that is most of the hand-over's time.
// The manager keeps the messages of a few buffers (DaBatchLimit) and sends
// them together: each buffer still has its own MSG_DATA, in the same order
// and with the same fields; only the moment they leave changes.  Whatever is
// held leaves before the manager waits for anything and before its last
// message, so the peer never waits for a buffer the manager has already
// given up.
#pragma once

struct DaBatch {
  int limit;   // messages held at most; 1: each leaves at once
  int count;   // messages held
  int used;    // bytes of their frames
  char bytes[1024];
};

// How many buffer messages a manager holds back: as many as make up `bytes`
// of blocks (DA_BATCH_WRITE or DA_BATCH_READ), but at most half the buffers
// (the peer works on the other half meanwhile); 1 with a media agent on this
// host (`relayed` 0), whose timing is its own affair.
int DaBatchLimit(int relayed, int bufNum, int bufSize, int bytes);

// The blocks whose messages leave together.  Each message wakes the relay
// child, which has mostly finished the last ones by then.  A restore's relay
// child fills the buffers it is given and sleeps until the next ones come:
// 256 KiB took a restore's wake-ups with 64 KiB blocks from about 8,000 to
// 2,500 and its processor time down by a tenth (64 KiB before; 1 MiB gained
// nothing more).  A backup's relay child is mostly still writing when the
// next buffer comes; there larger batches saved nothing and only started the
// writes later.
#define DA_BATCH_WRITE 65536
#define DA_BATCH_READ 262144

// Empties `b` and sets its limit (a zeroed DaBatch holds nothing back).
void DaBatchInit(DaBatch* b, int limit);

// Adds message `id` with `fields` numbers (0 to 2: `a`, then `c`), built in
// the send message of `handle`, to the held ones and sends them all on
// `handle` when `limit` of them are held.  0 when held or
// sent; -1 when the message cannot be built or the send failed (marked; what
// was held is dropped with the broken connection).
int DaBatchAdd(DaBatch* b, int handle, int id, int fields, long a, long c);

// Sends what the buffer managers of this context hold back on their
// connection (maIpcHandle), before the agent blocks outside their event
// loops: an exchange with the session manager (the RcIpc* wrappers, the key
// exchange), a pause of the backup agent.  A failed send is
// traced and cleared; the broken connection ends the next wait.
void DaSendHeld(void);

// Sends the held messages on `handle`, in one write where it takes them so.  0,
// also when none are held; -1 when the send failed (marked).
int DaBatchSend(DaBatch* b, int handle);
