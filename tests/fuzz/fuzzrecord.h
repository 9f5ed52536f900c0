// Set-up shared by the fuzz targets of the restore's record readers: the
// input is one record in stream order, as it stands in a block behind the
// block header.  It must pass the stream check first, as every record the
// restore reads does; it is then turned to host order and copied to the heap
// with exactly its stated length, so a read or write behind it is a
// sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

namespace fz {

// The record of the input in host order, exactly as long as it says; empty
// when the stream check refuses it (or it is shorter than a header or longer
// than 64 KiB).
inline std::vector<char> CheckedRecord(const uint8_t* data, size_t size) {
  const uint32_t kBlockHeader = 64;
  if (size < DA_REC_HDR_SIZE || size > 65536) return {};
  std::vector<unsigned char> blk(kBlockHeader + size);
  memcpy(blk.data() + kBlockHeader, data, size);
  if (!DaCheckNetRec(blk.data(), static_cast<uint32_t>(blk.size()), kBlockHeader)) return {};
  unsigned char* rec = blk.data() + kBlockHeader;
  NetHostRec(rec);
  DaRecHeader h;
  DaRecHeaderGet(rec, &h);
  if (h.length < DA_REC_HDR_SIZE) return {};
  std::vector<char> copy(rec, rec + h.length);
  copy.shrink_to_fit();
  return copy;
}

}  // namespace fz
