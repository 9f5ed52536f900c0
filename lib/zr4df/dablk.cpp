// Block header: host-side access and the in-place byte-order conversion of
// its eleven words, both through the block-header table of dalayout.h (the
// 20 bytes behind the words are a reserved row, never converted).
#include "zr4df/dablk.h"

#include "cmn/report/erh.h"
#include "zr4df/dalayout.h"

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

void DaBlockHeaderPut(unsigned char* blk, const DaBlockHeader* h) { DaLayoutPut<daBlkHeaderLayout>(blk, h); }

void DaBlockHeaderGet(const unsigned char* blk, DaBlockHeader* h) { DaLayoutGet<daBlkHeaderLayout>(blk, h); }

void DaBlkHeaderToNet(unsigned char* blk) {
  if (blk == nullptr) ErhAssert("DaBlkHeaderToNet", rcsid, __LINE__);
  DaLayoutToNet<daBlkHeaderLayout>(blk, DA_BLK_HDR_SIZE);
}

void DaBlkHeaderToHost(unsigned char* blk) {
  if (blk == nullptr) ErhAssert("DaBlkHeaderToHost", rcsid, __LINE__);
  DaLayoutToHost<daBlkHeaderLayout>(blk, DA_BLK_HDR_SIZE);
}
