// Fuzz target for what the relay children read from their peers: the
// buffer number of a message (an acknowledgement or header of the media
// agent, a hand-over or release of the agent) and the media agent's
// MSG_LISTEN as the relay takes it (geometry and ring limit).
//
// Input: byte 0 chooses the reader (0 and 1: a buffer number behind 0 or 1
// more fields, 2: the backup relay's MSG_LISTEN, 3: the restore relay's),
// byte 1 the buffer count for the numbers (1 to 256); the rest is the
// message body as it arrives.  A crash, a sanitizer report, a number outside
// the buffers, or a geometry let through whose buffers do not lie inside the
// segment or exceed a ring is a finding.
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
  int mode = data[0] % 4;
  int bufNum = data[1] + 1;
  std::vector<char> body(data + 2, data + size);
  StrMsg m;
  StrMsgInitL(&m);
  int id = StrParseInitL(&m, body.data(), (int)body.size());
  if (id >= 0) {
    if (mode < 2) {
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
