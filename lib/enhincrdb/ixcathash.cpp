// lookup3 (hashlittle2) by Bob Jenkins, the key function of directory rows
// and file entries.  The bytes are read one at a time and assembled as
// little-endian words, which gives the same values as lookup3's aligned-word
// paths on a little-endian host, on any alignment and any host.
#include "enhincrdb/ixcathash.h"

static inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

static inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}

static inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}

static inline uint32_t Word(const uint8_t* k) {
  return uint32_t(k[0]) | (uint32_t(k[1]) << 8) | (uint32_t(k[2]) << 16) | (uint32_t(k[3]) << 24);
}

void IxHashLittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + *pc;
  c += *pb;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  while (length > 12) {
    a += Word(k);
    b += Word(k + 4);
    c += Word(k + 8);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last 0 to 12 bytes, zero-padded; an empty tail skips the final mix.
  switch (length) {
    case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
    case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    case 0: *pc = c; *pb = b; return;
  }
  Final(a, b, c);
  *pc = c;
  *pb = b;
}

uint64_t Generate64bitHashValue(const void* data, size_t length) {
  if (data == nullptr || length == 0) return 0;
  uint32_t c = 0xdeadbeefu, b = 0xdeadbeefu;
  IxHashLittle2(data, length, &c, &b);
  return uint64_t(c) + (uint64_t(b) << 32);
}
