// The capacity search shared by both sides' POSIX layers.
#include "shared/capacity.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"

// Trace level of the search's steps.
static const int kCapacityLevel = 77;

// One read of a block, repeated while no data is ready.
static ssize_t ReadBlock(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t r = cmnSys.read(fd, buffer, size);
    // Only EAGAIN repeats the read, at once and without a pause; other failures go back with errno
    // set for the caller to judge.
    if (r != -1 || errno != EAGAIN) return r;
    DbgPlain(kCapacityLevel, " EAGAIN !! \n");
  }
}

// Seek failures that still let the search read (devices report these).
static bool ToleratedSeekError(int err) { return err == ENOENT || err == ENXIO || err == ENOSPC; }

// Seeks to `offset` from the start; an offset no file can have fails with
// EINVAL without a call.
static off_t SeekTo(int fd, uint64_t offset) {
  // Checked before the cast, which would turn such an offset into a negative one.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return static_cast<off_t>(-1);
  }
  return cmnSys.lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

int DaCapacitySearch(int fd, const DaCapacityRules* rules, int64_t* size) {
  const int64_t block = rules->block;
  // Both values are divisors below, so zero must be turned away here; `*size` stays untouched.
  if (block <= 0 || rules->seekUnit <= 0) {
    errno = EINVAL;
    return 0;
  }
  const uint64_t unit = static_cast<uint64_t>(rules->seekUnit);
  std::vector<char> buffer(static_cast<size_t>(block));
  const uint64_t blocks = UINT64_MAX / static_cast<uint64_t>(block);
  int64_t low = 0;
  // A first guess, not a proven limit: a block of 1024 gives 2^54 - 1, and a block of 1 is capped
  // at INT64_MAX.
  int64_t high = blocks > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(blocks);
  bool narrowed = false;
  uint64_t maxOffset = 0;
  // After a readable probe `low` is one past that block and `maxOffset` is its offset. The loop
  // may end with one candidate unprobed; the sequential reads at the end make up for it.
  while (low < high) {
    int64_t mid = low + (high - low) / 2;
    // Saturates instead of wrapping, as a wrapped product could look like a small, readable
    // offset.
    uint64_t offset = static_cast<uint64_t>(mid) > UINT64_MAX / unit ? UINT64_MAX : static_cast<uint64_t>(mid) * unit;
    if (offset > static_cast<uint64_t>(INT64_MAX) && rules->beyondIsEnd) {
      high = mid - 1;
      narrowed = true;
      continue;
    }
    off_t position = SeekTo(fd, offset);
    DbgPlain(kCapacityLevel, "loop: low=%lli, high=%lli, mid=%lli, seek=%lli", (long long)low, (long long)high,
             (long long)mid, (long long)position);
    if (position == static_cast<off_t>(-1)) {
      // An offset too large for SeekTo arrives here as EINVAL as well, so with `nonPosix` set it
      // also lowers the upper bound.
      if (rules->nonPosix && errno == EINVAL) {
        high = mid - 1;
        narrowed = true;
        continue;
      }
      if (!ToleratedSeekError(errno)) return 0;
    }
    ssize_t r = ReadBlock(fd, buffer.data(), buffer.size());
    DbgPlain(kCapacityLevel, "read: mid=%lli, result=%lli", (long long)mid, (long long)r);
    // EIO, ENXIO and ENOSPC count as past the end, like a read of 0 bytes; EINVAL does so only by
    // rule.
    if (r == -1 && errno != EIO && errno != ENXIO && errno != ENOSPC && !(rules->readEinvalIsEnd && errno == EINVAL))
      return 0;
    if (r <= 0) {
      high = mid - 1;
      narrowed = true;
    } else {
      low = mid + 1;
      maxOffset = offset;
      // Until a probe has failed, `high` may be too small, so it doubles. After a failure it is a
      // real bound and must not grow again.
      if (!narrowed) high = high > INT64_MAX / 2 ? INT64_MAX : 2 * high;
    }
  }
  DbgPlain(kCapacityLevel, "out: maxOffset=%lli", (long long)maxOffset);
  // The probes moved the position, so counting restarts at the last readable block, or at 0 if
  // none was readable.
  if (SeekTo(fd, maxOffset) == static_cast<off_t>(-1) && !ToleratedSeekError(errno)) return 0;
  for (;;) {
    ssize_t r = ReadBlock(fd, buffer.data(), buffer.size());
    if (r <= 0) break;
    if (r < block) DbgPlain(kCapacityLevel, "READ: %d    ATTEMPTED TO READ: %d\n", (int)r, (int)block);
    // Tested before adding, so the sum can't pass INT64_MAX. For 5000 bytes with block 512 and
    // unit 1024, counting from 4096 adds 512 and then 392.
    if (maxOffset > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(r)) break;
    maxOffset += static_cast<uint64_t>(r);
  }
  *size = static_cast<int64_t>(maxOffset);
  return 1;
}
