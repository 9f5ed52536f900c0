// The capacity search: a device of a chosen size in place of a descriptor,
// the rules in which the two sides differ, and offsets at the limit.
#include "shared/capacity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"

namespace {

const int kFd = 1000;
int64_t deviceSize;
int64_t position;
bool readsFailWithEinvalPastTheEnd;
int beyond;  // seeks asked beyond the largest offset

off_t FakeLseek(int fd, off_t offset, int whence) {
  if (fd != kFd) return CmnSysDefaults().lseek(fd, offset, whence);
  if (whence != SEEK_SET || offset < 0) {
    beyond++;
    errno = EINVAL;
    return -1;
  }
  position = offset;
  return offset;
}

ssize_t FakeRead(int fd, void* buffer, size_t count) {
  if (fd != kFd) return CmnSysDefaults().read(fd, buffer, count);
  if (position >= deviceSize) {
    if (!readsFailWithEinvalPastTheEnd) return 0;
    errno = EINVAL;
    return -1;
  }
  int64_t n = std::min<int64_t>((int64_t)count, deviceSize - position);
  memset(buffer, 0, (size_t)n);
  position += n;
  return n;
}

TEST(Capacity, RulesOfBothSides) {
  zt::SysTableGuard guard;
  cmnSys.lseek = FakeLseek;
  cmnSys.read = FakeRead;
  struct Case {
    DaCapacityRules rules;
    int64_t size;
    bool einvalReads;
    int result;
    int err;
  };
  const Case cases[] = {
      {{1024, 1024, 1, 0, 0}, 10240, false, 1, 0},
      {{8192, 1024, 1, 0, 0}, 10240, false, 1, 0},
      {{1024, 1024, 1, 1, 1}, INT64_MAX, false, 1, 0},
      {{2, 2, 1, 1, 1}, 5000, false, 1, 0},
      // POSIX mode: an offset no file can have ends the search, or fails it.
      {{512, 1024, 0, 1, 0}, 5000, false, 1, 0},
      {{512, 1024, 0, 0, 0}, 5000, false, 0, EINVAL},
      // A read past the end that fails with EINVAL.
      {{1024, 1024, 1, 0, 1}, 5000, true, 1, 0},
      {{1024, 1024, 1, 0, 0}, 5000, true, 0, EINVAL},
      {{0, 1024, 1, 0, 0}, 5000, false, 0, EINVAL},
  };
  for (const Case& c : cases) {
    deviceSize = c.size;
    position = 0;
    beyond = 0;
    readsFailWithEinvalPastTheEnd = c.einvalReads;
    int64_t size = -1;
    errno = 0;
    EXPECT_EQ(DaCapacitySearch(kFd, &c.rules, &size), c.result) << c.rules.block << " " << c.size;
    if (c.result) {
      EXPECT_EQ(size, c.size) << c.rules.block << " " << c.size;
    } else {
      EXPECT_EQ(errno, c.err) << c.rules.block;
    }
    EXPECT_EQ(beyond, 0) << c.rules.block;  // never an offset past the largest
  }
}

}  // namespace
