// Path and file-name hash of the catalogue: Bob Jenkins' lookup3 hash.
#pragma once

#include <cstddef>
#include <cstdint>

// lookup3's hashlittle2 over `length` bytes: *pc and *pb carry the two
// initial values in and the primary (c) and secondary (b) results out.
void IxHashLittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb);

// The 64-bit key of a path or file name: hashlittle2 with both initial values
// 0xdeadbeef, c + (b << 32).  0 for NULL data or length 0.
uint64_t Generate64bitHashValue(const void* data, size_t length);
