// Fuzz target for the restore's readers of encrypted and encoded data: the
// encryption record (AesRestore: the three items found through the record's
// offsets and lengths) and the data record's framing (RdaDataOf: where the
// data lies, then DecodeDecrypt over it in place).  The input is one record
// in stream order, as it stands in a block behind the block header.  It
// passes the stream check first, as every record the restore reads does, is
// turned to host order and copied to the heap with exactly its stated
// length, so a read or write behind it is a sanitizer report.  The
// encryption library's entries are replaced: the meta data handed over is
// touched byte by byte and the key always "matches" nothing in particular.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzcommon.h"
#include "rda/decrypt.h"
#include "rda/rdadecode.h"
#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

// Nothing here ends the process; a call would be a finding.
[[noreturn]] void RdaExit(int) { abort(); }

static const uint32_t kBlockHeader = 64;
static char ctxByte;
static volatile unsigned sink;

static void* FakeInit(const DaeStartRecord*) { return &ctxByte; }
static int FakeSetFips(void*) { return 1; }
static int FakeRefresh(void*, int, char*, const DaeEntityRecord*) { return DAE_SUCCESS; }
static int FakeSend(void*, const unsigned char* meta) {
  unsigned sum = 0;
  for (int i = 0; i < DAE_META_SEND_LEN; i++) sum += meta[i];
  sink = sum;
  return DAE_SUCCESS;
}
static int FakeRecv(void*, unsigned char* meta) {
  memset(meta, 0x5a, DAE_META_LEN);
  return DAE_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    rdaDcLib.DaeInit = FakeInit;
    rdaDcLib.DaeSetFIPSMode = FakeSetFips;
    rdaDcLib.DaeRefreshEncryptCtx = FakeRefresh;
    rdaDcLib.DaeSendEncryptMetaData = FakeSend;
    rdaDcLib.DaeRecvEncryptMetaData = FakeRecv;
    setenv("ZR4_NO_FIPS_MODE", "1", 1);
    return true;
  }();
  (void)ready;
  if (size < DA_REC_HDR_SIZE || size > 65536) return 0;
  std::vector<unsigned char> blk(kBlockHeader + size);
  memcpy(blk.data() + kBlockHeader, data, size);
  uint32_t blkEnd = static_cast<uint32_t>(blk.size());
  if (!DaCheckNetRec(blk.data(), blkEnd, kBlockHeader)) return 0;
  unsigned char* rec = blk.data() + kBlockHeader;
  NetHostRec(rec);
  DaRecHeader h;
  DaRecHeaderGet(rec, &h);
  if (h.length < DA_REC_HDR_SIZE) return 0;
  std::vector<char> copy(rec, rec + h.length);
  copy.shrink_to_fit();
  if (h.type == DA_REC_ENCRYPT) {
    (void)AesRestore(copy.data());
  } else if (h.type == DA_REC_OBJ_DATA) {
    uint32_t objId = 0, length = 0, encodeWord = 0;
    char* d = nullptr;
    if (RdaDataOf(copy.data(), &objId, &d, &length, &encodeWord)) {
      // Decoded in place with the session's encoding (the record's own type,
      // so the foreign-type branch is not all that runs).
      DeType = ENCO_HANDSHAKE;
      if (DecodeDecrypt(encodeWord, d, length) == 4) abort();
    }
  }
  return 0;
}
