// Block header: host-side access and the in-place byte-order conversion of
// its eleven words.  The 20 bytes behind them are never converted.
#include "zr4df/dablk.h"

#include "cmn/report/erh.h"
#include "zr4df/dabyte.h"

static const char rcsid[] = "$Id: /src/lib/zr4df/dablk.cpp#1 $";

void DaBlockHeaderInit(DaBlockHeader* h, uint32_t agentId, uint32_t seqNo, uint32_t blkSize, uint32_t bytesUsed) {
  h->magic = DA_BLK_MAGIC;
  h->magic2 = DA_BLK_MAGIC2;
  h->agentId = agentId;
  h->word3 = 0;
  h->word4 = 1;
  h->version = DA_BLK_VERSION;
  h->seqNo = seqNo;
  h->blkSize = blkSize;
  h->bytesUsed = bytesUsed;
  h->word9 = 0;
  h->word10 = 0;
}

void DaBlockHeaderPut(unsigned char* blk, const DaBlockHeader* h) {
  DaPutHost32(blk + 0, h->magic);
  DaPutHost32(blk + 4, h->magic2);
  DaPutHost32(blk + 8, h->agentId);
  DaPutHost32(blk + 12, h->word3);
  DaPutHost32(blk + 16, h->word4);
  DaPutHost32(blk + 20, h->version);
  DaPutHost32(blk + 24, h->seqNo);
  DaPutHost32(blk + 28, h->blkSize);
  DaPutHost32(blk + 32, h->bytesUsed);
  DaPutHost32(blk + 36, h->word9);
  DaPutHost32(blk + 40, h->word10);
}

void DaBlockHeaderGet(const unsigned char* blk, DaBlockHeader* h) {
  h->magic = DaGetHost32(blk + 0);
  h->magic2 = DaGetHost32(blk + 4);
  h->agentId = DaGetHost32(blk + 8);
  h->word3 = DaGetHost32(blk + 12);
  h->word4 = DaGetHost32(blk + 16);
  h->version = DaGetHost32(blk + 20);
  h->seqNo = DaGetHost32(blk + 24);
  h->blkSize = DaGetHost32(blk + 28);
  h->bytesUsed = DaGetHost32(blk + 32);
  h->word9 = DaGetHost32(blk + 36);
  h->word10 = DaGetHost32(blk + 40);
}

void DaBlkHeaderToNet(unsigned char* blk) {
  if (blk == nullptr) ErhAssert("DaBlkHeaderToNet", rcsid, __LINE__);
  for (int i = 0; i < DA_BLK_WORDS; i++) DaPutBe32(blk + 4 * i, DaGetHost32(blk + 4 * i));
}

void DaBlkHeaderToHost(unsigned char* blk) {
  if (blk == nullptr) ErhAssert("DaBlkHeaderToHost", rcsid, __LINE__);
  for (int i = 0; i < DA_BLK_WORDS; i++) DaPutHost32(blk + 4 * i, DaGetBe32(blk + 4 * i));
}
