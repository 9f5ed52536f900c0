// Fuzz target for what the restore relay reads of its input file before
// any block: the first block header, from which it takes the block size
// (DaNetFileHeader), the input's geometry read from an open file
// (DaNetInputGeometry, on a memory file holding the input, with
// ZR4DABLOCKSIZE unset), and the judgement of the first block read from a
// FIFO or pipe in the default size (DaNetFirstBlockProblem).
//
// Input: the first bytes of an input file.  A crash, a sanitizer report, a
// block size let through outside the sizes the file modes read, a header
// taken from fewer than its bytes, a geometry that disagrees with the header,
// a read position moved by the look ahead, or a first block passed on or
// refused against its header is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmn/report/erh.h"
#include "dacmn/danet.h"
#include "dacmn/danetint.h"
#include "zr4df/dablk.h"

static int64_t Quiet(const char*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static int fd = -1;
  if (fd < 0) {
    ErhInit(0);
    ErhSetHooks(Quiet, Quiet);
    unsetenv("ZR4DABLOCKSIZE");
    unsetenv("ZR4DABLOCKSPERDA");
    fd = memfd_create("input", 0);
    if (fd < 0) abort();
  }
  int blockSize = -1;
  int kind = DaNetFileHeader(data, size, &blockSize);
  if (kind == DA_NET_HEAD_BLOCK &&
      (size < DA_BLK_HDR_SIZE || blockSize < DA_NET_FILE_BLOCK_MIN || blockSize > DA_NET_FILE_BLOCK_MAX))
    abort();
  if (kind == DA_NET_HEAD_SHORT && size >= DA_BLK_HDR_SIZE) abort();
  if (kind != DA_NET_HEAD_BLOCK && blockSize != -1) abort();
  bool passed = DaNetFirstBlockProblem("input", data, size, DA_NET_FILE_BLOCK_MIN).empty();
  if (passed != (kind == DA_NET_HEAD_SHORT || (kind == DA_NET_HEAD_BLOCK && blockSize == DA_NET_FILE_BLOCK_MIN)))
    abort();

  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size || lseek(fd, 0, SEEK_SET) != 0) abort();
  int size2 = 0, buffers = 0;
  std::string why;
  int ok = DaNetInputGeometry(fd, "input", &size2, &buffers, &why);
  if (lseek(fd, 0, SEEK_CUR) != 0) abort();
  if (ok != (kind != DA_NET_HEAD_FOREIGN ? 1 : 0)) abort();
  if (ok == 1 && size2 != (kind == DA_NET_HEAD_BLOCK ? blockSize : DA_NET_FILE_BLOCK_MIN)) abort();
  if (ok == 0 && why.empty()) abort();
  if (buffers != DA_NET_FILE_BLOCKS_RESTORE) abort();
  return 0;
}
