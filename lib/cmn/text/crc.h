// CRC-32 of the disk-agent records, the attribute checksum and the
// incremental catalogue: the reflected polynomial 0xEDB88320 (the IEEE 802.3
// table), started from a seed and never inverted at either end.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of `len` bytes of `data`, started from 0.  An empty buffer gives 0.
// `data` may be NULL only when `len` is 0.
uint32_t CmnGenerateCRC(const void* data, size_t len);

// CRC-32 of `len` bytes continuing from `seed` (a value returned earlier), so
// that a buffer may be checked in pieces.  `len` 0 returns `seed`.
uint32_t CmnGenerateCRCEx(uint32_t seed, const void* data, size_t len);
