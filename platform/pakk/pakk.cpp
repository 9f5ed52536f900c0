// Compression library libpakk_64bit: zlib streams (deflate level 1 with the
// zlib wrapper, whose Adler-32 check catches damaged data) pulled through the
// caller's read callback and pushed through its write callback.
//
// State: one deflate and one inflate stream with their buffers, made on first
// use and reset for every object, so that many small files do not pay for a
// new stream each; DcExit frees them.  `handshakePending` is set between the
// first DcInit and the second one that completes the handshake.  The
// callbacks carry no context, so the library serves one object at a time.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "dcdedae.h"

namespace {

constexpr int kLevel = Z_BEST_SPEED;
constexpr size_t kInLen = 256 * 1024;
constexpr size_t kOutLen = 256 * 1024;

// Test switch: "unavailable" makes DcInit answer 0, "wrong" makes the second
// call of the handshake give a wrong answer.  Read at every DcInit.
constexpr const char* kTestSwitch = "ZELT_TEST_PAKK_INIT";

struct Stream {
  z_stream z{};
  bool ready = false;
  std::unique_ptr<unsigned char[]> in;
  std::unique_ptr<unsigned char[]> out;
};

Stream gDeflate;
Stream gInflate;
bool gHandshakePending = false;

bool SwitchIs(const char* value) {
  const char* v = getenv(kTestSwitch);
  return v != nullptr && strcmp(v, value) == 0;
}

bool Buffers(Stream& s) {
  if (!s.in) s.in.reset(new (std::nothrow) unsigned char[kInLen]);
  if (!s.out) s.out.reset(new (std::nothrow) unsigned char[kOutLen]);
  return s.in && s.out;
}

bool StartDeflate() {
  if (!Buffers(gDeflate)) return false;
  if (gDeflate.ready) return deflateReset(&gDeflate.z) == Z_OK;
  gDeflate.z = z_stream{};
  gDeflate.ready = deflateInit(&gDeflate.z, kLevel) == Z_OK;
  return gDeflate.ready;
}

bool StartInflate() {
  if (!Buffers(gInflate)) return false;
  if (gInflate.ready) return inflateReset(&gInflate.z) == Z_OK;
  gInflate.z = z_stream{};
  gInflate.ready = inflateInit(&gInflate.z) == Z_OK;
  return gInflate.ready;
}

// Reads one piece into `buf`; false for a failed or oversized read.
bool ReadPiece(DcReadFn rd, unsigned char* buf, size_t* n) {
  long r = rd(buf, kInLen);
  if (r < 0 || static_cast<size_t>(r) > kInLen) return false;
  *n = static_cast<size_t>(r);
  return true;
}

}  // namespace

extern "C" int DcInit(char* block) {
  if (SwitchIs("unavailable")) {
    gHandshakePending = false;
    return 0;
  }
  if (block != nullptr) {
    // The name the agents report; it always fits the block.
    snprintf(block, DC_PARAM_LEN, "zlib %s compression, level %d", zlibVersion(), kLevel);
  }
  if (gHandshakePending) {
    gHandshakePending = false;
    return SwitchIs("wrong") ? PAKK_AGREED + 1 : PAKK_AGREED;
  }
  gHandshakePending = true;
  return PAKK_HANDSHAKE;
}

extern "C" int DcCompress(DcReadFn rd, DcWriteFn wr) {
  if (rd == nullptr || wr == nullptr || !StartDeflate()) return 0;
  z_stream& z = gDeflate.z;
  unsigned char* in = gDeflate.in.get();
  unsigned char* out = gDeflate.out.get();
  z.next_out = out;
  z.avail_out = kOutLen;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    size_t n = 0;
    if (!ReadPiece(rd, in, &n)) return 0;
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in;
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      int r = deflate(&z, flush);
      if (r == Z_STREAM_ERROR) return 0;
      // A full output buffer goes out at once; a partly filled one waits for
      // more, so that the writer sees large pieces.
      if (z.avail_out == 0) {
        if (wr(out, kOutLen) == 0) return 0;
        z.next_out = out;
        z.avail_out = kOutLen;
        continue;
      }
      if (flush == Z_FINISH ? r == Z_STREAM_END : z.avail_in == 0) break;
    }
  }
  size_t have = kOutLen - z.avail_out;
  if (have > 0 && wr(out, have) == 0) return 0;
  return 1;
}

extern "C" int DcDecompress(DcReadFn rd, DcWriteFn wr, int type) {
  if (rd == nullptr || wr == nullptr || type != PAKK_HANDSHAKE || !StartInflate()) {
    return DC_FAILURE;
  }
  z_stream& z = gInflate.z;
  unsigned char* in = gInflate.in.get();
  unsigned char* out = gInflate.out.get();
  // Input left over from an object that failed must not be taken as this
  // object's start.
  z.next_in = nullptr;
  z.avail_in = 0;
  z.next_out = out;
  z.avail_out = kOutLen;
  bool ended = false;
  bool trailing = false;
  for (;;) {
    if (z.avail_in == 0) {
      size_t n = 0;
      if (!ReadPiece(rd, in, &n)) return DC_FAILURE;
      if (n == 0) break;
      if (ended) {
        // Bytes after the end are read so that the caller's input is left
        // after the object, but they are not data.
        trailing = true;
        continue;
      }
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
    }
    int r = inflate(&z, Z_NO_FLUSH);
    if (z.avail_out == 0 || (r == Z_STREAM_END && z.avail_out < kOutLen)) {
      if (wr(out, kOutLen - z.avail_out) == 0) return DC_FAILURE;
      z.next_out = out;
      z.avail_out = kOutLen;
    }
    if (r == Z_STREAM_END) {
      ended = true;
      if (z.avail_in > 0) trailing = true;
      z.avail_in = 0;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return DC_FAILURE;  // Z_DATA_ERROR, Z_NEED_DICT, Z_MEM_ERROR
    }
  }
  if (!ended) {
    // The input ended early: deliver what was decompressed before saying so.
    size_t have = kOutLen - z.avail_out;
    if (have > 0 && wr(out, have) == 0) return DC_FAILURE;
    return DC_INCOMPLETE;
  }
  return trailing ? DC_TRAILING : DC_COMPLETE;
}

extern "C" void DcExit(void) {
  if (gDeflate.ready) deflateEnd(&gDeflate.z);
  if (gInflate.ready) inflateEnd(&gInflate.z);
  gDeflate = Stream{};
  gInflate = Stream{};
  gHandshakePending = false;
}
