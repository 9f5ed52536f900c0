// Fuzz target for the decompression of object data (DcDecompress).
//
// The first input byte chooses the size of the pieces the input callback
// serves (as data records of any size would come); the rest is the object's
// compressed data.  It is decompressed as it stands, which must end with one
// of the four results and never read or write outside the pieces; then it is
// compressed and decompressed again, which must give it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcdedae.h"

namespace {

const uint8_t* gIn = nullptr;
size_t gInLen = 0;
size_t gAt = 0;
size_t gPiece = 1;
std::vector<uint8_t> gOut;

long Serve(void* buf, size_t len) {
  size_t n = gInLen - gAt;
  if (n > gPiece) n = gPiece;
  if (n > len) n = len;
  memcpy(buf, gIn + gAt, n);
  gAt += n;
  return static_cast<long>(n);
}

long Take(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  gOut.insert(gOut.end(), p, p + len);
  return static_cast<long>(len);
}

void From(const uint8_t* data, size_t size) {
  gIn = data;
  gInLen = size;
  gAt = 0;
  gOut.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  gPiece = 1 + static_cast<size_t>(data[0]) * 97;
  ++data;
  --size;

  From(data, size);
  int r = DcDecompress(Serve, Take, PAKK_HANDSHAKE);
  if (r < DC_FAILURE || r > DC_TRAILING) abort();
  if (r != DC_FAILURE && gAt != gInLen) abort();  // every result but a failure drains the input

  From(data, size);
  if (DcCompress(Serve, Take) != 1) abort();
  std::vector<uint8_t> packed = gOut;
  From(packed.data(), packed.size());
  if (DcDecompress(Serve, Take, PAKK_HANDSHAKE) != DC_COMPLETE) abort();
  if (gOut.size() != size || (size > 0 && memcmp(gOut.data(), data, size) != 0)) abort();
  return 0;
}
