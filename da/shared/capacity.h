// The capacity search of an open device (or file): how many bytes can be
// read from it, found by a binary search over block numbers followed by
// sequential reads.  Both sides' POSIX layers measure with it; each keeps
// its own reports, its own way of remembering and restoring the position,
// and the few rules in which the two differ.
//
// Every offset is computed unsigned and bounded: an offset beyond the
// largest file offset is never handed to lseek, and the growing upper
// bound saturates.
#pragma once

#include <cstdint>

struct DaCapacityRules {
  int64_t block;         // bytes read per probe (> 0)
  int64_t seekUnit;      // bytes between two block numbers of the search (> 0)
  int nonPosix;          // a seek failing with EINVAL means past the end (ZR4NONPOSIXLSEEK)
  int beyondIsEnd;       // an offset beyond the largest file offset is past the end; else it fails
                         // as a seek with EINVAL would
  int readEinvalIsEnd;   // a read failing with EINVAL means past the end
};

// Measures the device open at `fd` by `rules` into *size (bytes).  Leaves
// the file position anywhere.  1 on success; 0 on an unexpected seek or read
// failure (errno kept) or a block or unit that is not positive (EINVAL).
// Traces every step at level 77 under `function`.
int DaCapacitySearch(int fd, const DaCapacityRules* rules, int64_t* size);
