// Fuzz target for the restore buffer manager's walk over a block: the check
// and conversion of the block header (RbmTakeBlock, RbmCheckDAblk) and of
// each record (RbmRead, RbmCheckDArec), over a buffer given as bytes.
//
// Input: one flag byte (bit 0 strict sequencing, bit 1 a block number and
// bit 2 a record number already expected, bits 3-5 the buffer offset in
// units of 8), then the buffer.  The buffer is the whole segment, allocated
// to its exact size, so the sanitizer sees any read outside it.  Every
// record RbmRead returns must lie inside the block's used bytes, and the
// data and texts it names inside the record.  A crash, a sanitizer report
// or an area outside is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dacmn/dacmn.h"
#include "dacmn/rdabuf.h"
#include "dacmn/rdaint.h"
#include "zr4df/dabyte.h"
#include "zr4df/darec.h"

static volatile unsigned sink;

static void Area(const unsigned char* rec, uint32_t length, uint64_t off, uint64_t size) {
  if (off + size > length) abort();
  for (uint64_t i = 0; i < size; i++) sink = sink + rec[off + i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  uint8_t flags = data[0];
  size_t n = size - 1;
  unsigned char* seg = static_cast<unsigned char*>(malloc(n));
  memcpy(seg, data + 1, n);
  DacmnGetPtd()->maIpcHandle = -1;  // hand-backs fail: one block is walked
  RbmState* r = RbmGetPtd();
  RbmFreeBuffers(r);
  *r = RbmState{};
  r->shmBase = seg;
  r->shmSize = (int32_t)n;
  r->bufNum = 1;
  r->bufSize = (int32_t)n;
  r->bufOffset = ((flags >> 3) & 7) * 8;
  r->strictSequence = flags & 1;
  r->blkSeq = (flags & 2) ? 5 : 0;
  r->recSeq = (flags & 4) ? 5 : 0;
  RbmMakeQueue(r);
  // The geometry check of RbmInit: room for a block header behind the offset.
  if ((size_t)r->bufOffset + 64 + 32 <= n && RbmAnnounce(r, 0) == 1 && RbmTakeBlock(r) != 0) {
    const unsigned char* blkEnd = r->blkPtr + (r->blkEnd > 0 ? r->blkEnd : 0);
    for (int count = 0; count < 100000; count++) {
      char* got = RbmRead();
      if (got == nullptr) break;
      const unsigned char* rec = reinterpret_cast<const unsigned char*>(got);
      DaRecHeader h;
      DaRecHeaderGet(rec, &h);
      if (rec + (h.length < 32 ? 32 : h.length) > blkEnd) abort();
      if ((h.type == DA_REC_OBJ_DATA || h.type == DA_REC_TYPE9) && h.length >= DA_OBJDATA_FIXED) {
        DaObjDataRecord d;
        DaObjDataRecGet(rec, &d);
        Area(rec, h.length, d.dataOff, DaObjDataLengthOf(&d, h.version));
      } else if (h.type == DA_REC_START && h.length >= DA_START_FIXED) {
        DaStartRecord s;
        DaStartRecGet(rec, &s);
        Area(rec, h.length, s.boNameOff, s.boNameSize);
        if (s.boNameSize > 0 && rec[s.boNameOff + s.boNameSize - 1] != 0) abort();
      } else if (h.type == DA_REC_OBJ_ERR && h.length >= DA_OBJERR_FIXED) {
        DaObjErrRecord e;
        DaObjErrRecGet(rec, &e);
        Area(rec, h.length, e.pathOff, e.pathSize);
      }
    }
  }
  RbmFreeBuffers(r);
  *r = RbmState{};
  free(seg);
  return 0;
}
