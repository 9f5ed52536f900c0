// Fuzz target for the restore's readers of encrypted and encoded data: the
// encryption record (AesRestore: the three items found through the record's
// offsets and lengths) and the data record's framing (RdaDataOf: where the
// data lies, then DecodeDecrypt over it in place), each behind the stream
// check (fuzzrecord.h).  The
// encryption library's entries are replaced: the meta data handed over is
// touched byte by byte and the key always "matches" nothing in particular.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzcommon.h"
#include "fuzzrecord.h"
#include "rda/decrypt.h"
#include "rda/rdadecode.h"
#include "zr4df/darec.h"

// Nothing here ends the process; a call would be a finding.
[[noreturn]] void RdaExit(int) { abort(); }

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
  std::vector<char> copy = fz::CheckedRecord(data, size);
  if (copy.empty()) return 0;
  DaRecHeader h;
  DaRecHeaderGet(reinterpret_cast<const unsigned char*>(copy.data()), &h);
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
