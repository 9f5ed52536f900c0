// Fuzz target for what the relay children read from their peers: the
// buffer number of a message (an acknowledgement or header of the media
// agent, a hand-over or release of the agent) and the media agent's
// MSG_LISTEN as the relay takes it (geometry and ring limit), and the media
// agent's counters after a reconnect with the relay's state stepped to them.
//
// Input: byte 0 chooses the reader (0 and 1: a buffer number behind 0 or 1
// more fields, 2: the backup relay's MSG_LISTEN, 3: the restore relay's,
// 4: MSG_MA_BUFFER_STATE and the resynchronisation), byte 1 the buffer
// count for the numbers (1 to 256; 1 to 64 for mode 4); mode 4 takes four
// more bytes for the relay's state (sent and acknowledgement counters, the
// last acknowledged number, the numbers ring toMA gave out); the rest is
// the message body as it arrives.  A crash, a sanitizer report, a number
// outside the buffers, a geometry let through whose buffers do not lie
// inside the segment or exceed a ring, or a resynchronisation that leaves
// counters or queued numbers out of range or a ring overfull is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "dacmn/danetint.h"

static int64_t Quiet(const char*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  static bool started = false;
  if (!started) {
    ErhInit(0);
    ErhSetHooks(Quiet, Quiet);
    started = true;
  }
  int mode = data[0] % 5;
  int bufNum = mode == 4 ? data[1] % DA_NET_RING_SIZE + 1 : data[1] + 1;
  size_t skip = mode == 4 ? 6 : 2;
  if (size < skip) return 0;
  std::vector<char> body(data + skip, data + size);
  StrMsg m;
  StrMsgInitL(&m);
  int id = StrParseInitL(&m, body.data(), (int)body.size());
  if (id >= 0) {
    if (mode == 4) {
      const int modulo = 2 * bufNum;
      int blocks = -1, acks = -1;
      if (DaNetBufferState(&m, modulo, &blocks, &acks) == 1) {
        if (blocks < 0 || blocks >= modulo || acks < 0 || acks >= modulo) abort();
        int sent = data[2] % modulo, acked = data[3] % modulo, lastAck = data[4] % bufNum;
        IdRing toMA, toDA;
        IdRingInit(&toMA);
        IdRingInit(&toDA);
        for (int i = 0; i < data[5]; i++) {
          IdRingPut(&toMA, i % bufNum);
          IdRingGet(&toMA);
        }
        if (DaNetResync(&toMA, &toDA, &lastAck, &sent, &acked, bufNum, blocks, acks) == 1) {
          if (sent != blocks || acked != acks || lastAck < 0 || lastAck >= bufNum) abort();
          if (toMA.idSize + toDA.idSize > bufNum || toMA.idTail < 0 || toMA.idTail >= DA_NET_RING_SIZE) abort();
          while (IdRingIsEmpty(&toDA) == 0) {
            int n = IdRingGet(&toDA);
            if (n < 0 || n >= bufNum) abort();
          }
        }
      }
    } else if (mode < 2) {
      int n = DaNetBufferNumber(&m, mode, bufNum);
      if (n < -1 || n >= bufNum) abort();
    } else {
      BdaPtd g = {};
      if (DaNetMediaAgentGeometry(&m, &g, mode == 3) == nullptr) {
        uint64_t first = mode == 3 ? 0 : (uint64_t)g.bufSize * (uint64_t)g.bufNum * (uint64_t)g.shmemSection;
        if (g.bufNum < 1 || g.bufSize < 1 || first + (uint64_t)g.bufSize * (uint64_t)g.bufNum > (uint64_t)g.shmemSize)
          abort();
        if (g.bufNum > (mode == 3 ? DA_NET_RRING_SIZE : DA_NET_RING_SIZE)) abort();
      }
    }
  }
  StrMsgFreeBuffersL(&m);
  ErhClear("danetmsg_fuzz", __LINE__);
  return 0;
}
