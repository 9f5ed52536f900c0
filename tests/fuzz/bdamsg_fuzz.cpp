// Fuzz target for the backup buffer manager's reader of media-agent and
// relay-child messages: the geometry of MSG_LISTEN (both forms, then the
// geometry check) and every message of the data flow (BmNetMessage).
//
// Input: byte 0 chooses the reader (0: the relay child's MSG_LISTEN, 1: the
// media agent's, else a message of the flow), byte 1 the number of buffers
// (1 to 16), bytes 2 and 3 which of them are handed over to the peer (the
// others are free); the rest is the message body as it arrives.  A crash, a
// sanitizer report, a free queue that disagrees with the buffer states, or a
// geometry let through whose buffers do not lie inside the segment is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmn/container/que.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdaint.h"
#include "zr4df/dabyte.h"

static const char rcsid[] = "$Id: /src/tests/fuzz/bdamsg_fuzz.cpp#1 $";

static int64_t Quiet(const char*) { return 0; }

// The geometry let through must put every buffer of the section, and its
// block, inside the segment.
static void CheckGeometry(const BdaPtd* b) {
  if (BmCheckGeometry(b->shmemSection, b->bufNum, b->bufSize, b->bufOffset, b->shmemSize) != nullptr) return;
  uint64_t sectionStart = (uint64_t)b->bufSize * (uint64_t)b->bufNum * (uint64_t)b->shmemSection;
  uint64_t lastEnd = sectionStart + (uint64_t)b->bufSize * (uint64_t)b->bufNum;
  if (lastEnd > (uint64_t)b->shmemSize) abort();
  if (DaAlign8((uint64_t)b->bufOffset) + 64 + 32 > (uint64_t)b->bufSize) abort();
}

static void CheckQueue(BdaPtd* b) {
  uint32_t free = 0;
  for (int i = 0; i < b->bufNum; i++) {
    if (b->bufState[i] > BM_BUF_HANDED) abort();
    if (b->bufState[i] == BM_BUF_FREE) free++;
  }
  if (BmQueueCount(b) != free) abort();
  uint32_t n = 0;
  while (QueGet(&b->freeBufQue, &n) == 1) {
    if (n >= (uint32_t)b->bufNum || b->bufState[n] != BM_BUF_FREE) abort();
    b->bufState[n] = BM_BUF_CURRENT;  // each number once
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 65536) return 0;
  static bool started = false;
  if (!started) {
    ErhInit(0);
    ErhSetHooks(Quiet, Quiet);
    started = true;
  }
  // An exact-size heap copy of the body: any read past it is a report.
  std::vector<char> body(data + 4, data + size);
  StrMsg m;
  StrMsgInitL(&m);
  if (body.empty() || StrParseInitL(&m, body.data(), (int)body.size()) < 0) {
    StrMsgFreeBuffersL(&m);
    ErhClear(rcsid, __LINE__);
    return 0;
  }
  BdaPtd* b = BdaGetPtd();
  BmFreeBuffers(b);
  *b = BdaPtd{};
  b->mode = BM_MODE_STRICT;
  if (data[0] <= 1) {
    if (BmParseListen(&m, b, data[0] == 0) == 1) CheckGeometry(b);
  } else {
    b->bufNum = 1 + data[1] % 16;
    QueInit(&b->freeBufQue, (uint32_t)b->bufNum);
    b->bufState = static_cast<uint8_t*>(calloc((size_t)b->bufNum, 1));
    uint32_t handed = (uint32_t)data[2] | (uint32_t)data[3] << 8;
    for (int i = 0; i < b->bufNum; i++) {
      if (handed & (1u << i)) {
        b->bufState[i] = BM_BUF_HANDED;
      } else {
        QuePut(&b->freeBufQue, (uint32_t)i);
      }
    }
    int r = BmNetMessage(b, &m, STATE_RUN);
    if (r != BM_LOOP_WAIT && r != BM_LOOP_GO && r != BM_LOOP_STOP && r != BM_LOOP_ABORT) abort();
    CheckQueue(b);
    free(b->bufState);
    b->bufState = nullptr;
    QueFree(&b->freeBufQue.slots);
  }
  *b = BdaPtd{};
  StrMsgFreeBuffersL(&m);
  ErhClear(rcsid, __LINE__);
  return 0;
}
