// Small file services.  readfile is the one reader of /proc entries and the
// cell files: one open, reads until the buffer is full or the file ends, and
// a result code that tells a missing file from other failures.
#include "cmn/os/cmnfiledir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/os/cmnfile.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/text/path.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/cmnfiledir.cpp#1 $";

// Traces an unexpected readfile failure at level 30; errno is kept.
static void TraceReadFailure(const char* call, const char* path, int err) {
  DbgPlain(30, "[%s] %s(path:%s) failed, errno=%s", "readfile", call, path, ErhStrError(err));
  errno = err;
}

int readfile(const char* path, char* buffer, size_t length) {
  if (path == nullptr || buffer == nullptr || length == 0) return -2;
  int fd = cmnSys.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return -1;
    if (err != EACCES && err != EPERM) TraceReadFailure("open", path, err);
    return -2;
  }
  size_t have = 0;
  int result = 0;
  while (have < length) {
    ssize_t n = cmnSys.read(fd, buffer + have, length - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      TraceReadFailure("read", path, errno);
      result = -2;
      break;
    }
    if (n == 0) break;
    have += (size_t)n;
  }
  int err = errno;
  cmnSys.close(fd);
  errno = err;
  if (result < 0) return result;
  return have > 0 ? (int)have : -2;
}

char* CmnGetFileInDir(const char* directory, const char* name) {
  char path[1024];
  if (PathJoin(path, directory, name, 1023) == nullptr) return nullptr;
  return CmnGetFileString(path);
}

int CmnPutFileInDir(const char* directory, const char* name, const char* text) {
  char path[1024];
  if (PathJoin(path, directory, name, 1023) == nullptr) return -1;
  return CmnPutFile(path, text, 0, CMN_PUTFILE_STRLEN | 0644);
}

char* CmnTempFileName(char* destination, const char* prefix, const char* extension) {
  std::string name = std::string(cmnPanTmp) + "/zr4_" + (prefix != nullptr ? prefix : "") + "_" +
                     std::to_string(getpid()) + "_" + std::to_string(random()) + "." +
                     (extension != nullptr ? extension : "");
  StrCopy(destination, name.c_str(), 1023);
  return destination;
}
