// Byte-order access to fields inside a record or block buffer.
//
// Every multi-byte field of the stream is read and written through these
// helpers, one field at a time, at its byte offset: big-endian (stream order),
// little-endian (the writer's order of ACL and extended-attribute bodies) or
// host order (a record being built or read by an agent).  They never assume an
// alignment of the buffer and never cast a structure onto it.
#pragma once

#include <cstdint>
#include <cstring>

// Big-endian 32-bit value at `p`.  `p` must point to 4 readable bytes.
inline uint32_t DaGetBe32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Stores `v` big-endian at `p` (4 writable bytes).
inline void DaPutBe32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// Big-endian 16-bit value at `p` (2 readable bytes).
inline uint16_t DaGetBe16(const unsigned char* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Stores `v` big-endian at `p` (2 writable bytes).
inline void DaPutBe16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

// Little-endian 32-bit value at `p` (4 readable bytes).
inline uint32_t DaGetLe32(const unsigned char* p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | (uint32_t)p[0];
}

// Stores `v` little-endian at `p` (4 writable bytes).
inline void DaPutLe32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

// 32-bit value at `p` in the byte order of this host (4 readable bytes).
inline uint32_t DaGetHost32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Stores `v` in host order at `p` (4 writable bytes).
inline void DaPutHost32(unsigned char* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// 16-bit value at `p` in host order (2 readable bytes).
inline uint16_t DaGetHost16(const unsigned char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Stores `v` in host order at `p` (2 writable bytes).
inline void DaPutHost16(unsigned char* p, uint16_t v) { memcpy(p, &v, sizeof v); }

// `n` rounded up to the next multiple of 8 (records start on such offsets).
inline uint64_t DaAlign8(uint64_t n) { return (n + 7) & ~(uint64_t)7; }
