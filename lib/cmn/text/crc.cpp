// CRC-32 without inversion.
//
// zlib's crc32 computes the same reflected CRC of polynomial 0xEDB88320 but
// inverts the register before the first and after the last byte.  For a raw
// register value r, zlib(c) = ~raw(~c), so raw(seed) = ~zlib(~seed): the
// optimised zlib code does the work and two inversions undo its own.
#include "cmn/text/crc.h"

#include <zlib.h>

uint32_t CmnGenerateCRCEx(uint32_t seed, const void* data, size_t len) {
  if (len == 0 || data == nullptr) return seed;
  return ~static_cast<uint32_t>(crc32_z(~seed & 0xFFFFFFFFul, static_cast<const Bytef*>(data), len));
}

uint32_t CmnGenerateCRC(const void* data, size_t len) { return CmnGenerateCRCEx(0, data, len); }
