// Whole-file reading and writing.
//
// A read returns one heap block: the data, then two NUL bytes, so that text
// files can be used as C strings at once (and UTF-16 text ends in a NUL
// unit).  Every failure after a successful open marks 1026 at the failing step
// and restates it as 1012, so callers always find 1012.
#include "cmn/os/cmnfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/strutf.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

// Moves whole files between disk and memory, by path or by an already open descriptor. The path
// variants open and close the file themselves, while the descriptor variants leave the descriptor
// open for their caller. Writing by path is built from the open step and the descriptor write, but
// reading by path has its own code, which accepts a file that ends early where the descriptor read
// refuses it. The cause of a failure travels in errno, so it is marked or saved before cleanup
// calls can change it.
static const char rcsid[] = "$Id: /src/lib/cmn/cmnfile.cpp#1 $";

// Keeps a NULL path away from the %s of the trace formats, where it would be undefined behaviour.
static const char* PathText(const char* path) { return path != nullptr ? path : "<null>"; }

// Marks `code` with the current errno, keeping errno.
static void MarkErrno(int code, const char* function, int line) {
  // Saved first because the marking call may itself change errno, which callers still read after
  // the failure.
  int err = errno;
  ErhMark(code, err, function, ERH_SEV_WARNING, rcsid, line);
  errno = err;
}

char* CmnGetFile(const char* path, int64_t* length, int flags) {
  DbgFcnIn(rcsid, __LINE__, "CmnGetFile", 99, "path:%s", PathText(path));
  if (length != nullptr) *length = 0;
  // A NULL path never reaches the system call; it takes the same failure branch as a refused open,
  // with EFAULT as its cause.
  int fd = path != nullptr ? cmnSys.open(path, O_RDONLY | CmnOpenCloexecFlag(), 0) : (errno = EFAULT, -1);
  if (fd < 0) {
    int err = errno;
    // A missing file is an ordinary answer for many callers, so ENOENT alone skips the trace; it
    // is still marked like other open failures.
    if (err != ENOENT) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnGetFile", "open", PathText(path));
    if (err == ENOENT && length != nullptr) *length = CMN_ERR_NOFILE;
    MarkErrno(CMN_ERR_FILE, "CmnGetFile", __LINE__);
    DbgFcnOut(rcsid, __LINE__, "CmnGetFile", 99, "(ptr) %p", (void*)nullptr);
    return nullptr;
  }
  ZR4_InheritHandle(fd, 0);
  // Declared ahead of the first goto, since C++ forbids jumping past an initialised variable into
  // its scope; buf starts as NULL so that the cleanup knows whether there is a block to free.
  char* buf = nullptr;
  struct stat sb;
  ssize_t n = 0;
  if (cmnSys.fstat(fd, &sb) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnGetFile", "fstat", path);
    // This name differs from the one used for a failed read, so the mark tells the two steps
    // apart; the tests compare it.
    MarkErrno(ERH_SYSERR, "CmnGetAsciiFile", __LINE__);
    goto fail;
  }
  // The two extra bytes hold the terminators, so even an empty file gets a valid block. The size
  // is fixed here: bytes appended to the file later are not read.
  buf = static_cast<char*>(safe_malloc((size_t)sb.st_size + 2, rcsid, __LINE__));
  // One read may bring less than asked (a signal, or more than 2 GiB).
  n = CmnReadFull(fd, buf, (size_t)sb.st_size);
  if (n < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnGetFile", "read", path);
    MarkErrno(ERH_SYSERR, "CmnGetFile", __LINE__);
    goto fail;
  }
  // Terminated at n, not at the fstat size, because a file that shrank meanwhile yields fewer
  // bytes and is still accepted.
  buf[n] = '\0';
  buf[n + 1] = '\0';
  if (flags & CMN_GETFILE_UTF16) {
    // The converter is handed the data and their terminating zero bytes.
    int64_t size = n + (StrUtf16BomType(buf) != 0 ? 2 : 1);
    // Passed by address because the conversion may put another block in place of buf; the success
    // return and the cleanup both use the pointer as it stands afterwards.
    if (CmnFileFromUtf16(&buf, &size, CMN_UTF16_WHOLE_FILE | CMN_UTF16_SHRINK) < 0) goto fail;
  }
  // Counts the bytes read from the file, even when conversion has changed the length of the text.
  if (length != nullptr) *length = n;
  // The data are already in memory, so a failed close is only traced and the read still succeeds.
  if (cmnSys.close(fd) != 0) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnGetFile", "close", path);
  DbgPlain(199, "[%s] size:%lld", "CmnGetFile", (long long)n);
  DbgFcnOut(rcsid, __LINE__, "CmnGetFile", 99, "(ptr) %p", (void*)buf);
  return buf;

fail : {
  // Freeing and closing may overwrite errno, so the cause is held here and put back for the
  // caller.
  int err = errno;
  if (buf != nullptr) safe_free(buf, rcsid, __LINE__);
  cmnSys.close(fd);
  ErhPromoteError(CMN_ERR_FILE, rcsid, __LINE__);
  errno = err;
}
  DbgFcnOut(rcsid, __LINE__, "CmnGetFile", 99, "(ptr) %p", (void*)nullptr);
  return nullptr;
}

// Without a length, a caller has to look at errno or the marked error to tell a missing file from
// an unreadable one.
char* CmnGetFileString(const char* path) { return CmnGetFile(path, nullptr, CMN_GETFILE_UTF16); }

char* CmnGetFileLen(const char* path, int64_t* length) { return CmnGetFile(path, length, 0); }

char* CmnGetFileByHandle(int fd, const char* path, int64_t* length) {
  struct stat sb;
  if (cmnSys.fstat(fd, &sb) != 0) {
    int err = errno;
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "%s: fstat() failed, errcode=%d [file=%s]", "CmnGetFileByHandle", err, PathText(path));
    errno = err;
    MarkErrno(ERH_SYSERR, "CmnGetAsciiFileByHandle", __LINE__);
    ErhPromoteError(CMN_ERR_FILE, rcsid, __LINE__);
    return nullptr;
  }
  char* buf = static_cast<char*>(safe_malloc((size_t)sb.st_size + 4, rcsid, __LINE__));
  ssize_t n = CmnReadFull(fd, buf, (size_t)sb.st_size);
  // The expected size is that of the whole file while reading starts at the current position, so a
  // descriptor already moved forward fails here. On failure *length is left untouched.
  if (n == (ssize_t)sb.st_size) {
    buf[n] = '\0';
    if (length != nullptr) *length = n;
    return buf;
  }
  if (n < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(path:%s)", "CmnGetFileByHandle", "read", PathText(path));
    MarkErrno(ERH_SYSERR, "CmnGetFileByHandle", __LINE__);
  } else {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(size mismatch. stat:%lld; read:%lld; path:%s)", "CmnGetFileByHandle",
                       "read", (long long)sb.st_size, (long long)n, PathText(path));
    // A short read is no system error, so 0 is marked instead of whatever errno happens to hold.
    ErhMark(ERH_SYSERR, 0, "CmnGetFileByHandle", ERH_SEV_WARNING, rcsid, __LINE__);
  }
  safe_free(buf, rcsid, __LINE__);
  ErhPromoteError(CMN_ERR_FILE, rcsid, __LINE__);
  return nullptr;
}

int CmnPutFileOpen(const char* path, uint64_t options) {
  int flags = O_WRONLY | O_CREAT | ((options & CMN_PUTFILE_APPEND) ? O_APPEND : O_TRUNC) | CmnOpenCloexecFlag();
  // Only the low half is the mode: 0644 | CMN_PUTFILE_STRLEN is 0x2000001A4, which leaves 0x1A4,
  // that is 0644. The process umask still applies, and an existing file keeps its mode.
  mode_t mode = (mode_t)(options & 0xFFFFFFFFu);
  if (mode == 0) mode = 0644;
  int fd = path != nullptr ? cmnSys.open(path, flags, mode) : (errno = EFAULT, -1);
  if (fd < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnPutFileOpen", "open", PathText(path));
    MarkErrno(CMN_ERR_FILE, "CmnPutFileOpen", __LINE__);
    return -1;
  }
  ZR4_InheritHandle(fd, 0);
  return fd;
}

int CmnPutFileByHandle(int fd, const char* path, const void* data, int64_t length, uint64_t options) {
  // Length 0 is ambiguous: with the option bit it means "measure the text", without it nothing is
  // written. Binary data of length 0 must therefore come without the bit.
  if (length == 0 && (options & CMN_PUTFILE_STRLEN) && data != nullptr) length = (int64_t)strlen((const char*)data);
  // Short and interrupted writes are continued; what stops the loop is an
  // error (a full disk after part of the data, say), reported with its errno.
  size_t written = 0;
  if (CmnWriteFull(fd, data, (size_t)length, &written) == 0) return 0;
  int err = errno;
  // Progress selects the message: a failure on the first byte is traced as a plain failed call, a
  // later one with both sizes, such as size=6, writeSize=2.
  if (written == 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnPutFileByHandle", "write", PathText(path));
  } else {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "%s: write() cannot write file [file=%s]\n   Size mismatch: size=%lu, writeSize=%lu",
             "CmnPutFileByHandle", PathText(path), (unsigned long)length, (unsigned long)written);
  }
  ErhMark(ERH_SYSERR, err, "CmnPutFileByHandle", ERH_SEV_WARNING, rcsid, __LINE__);
  ErhPromoteError(CMN_ERR_FILE, rcsid, __LINE__);
  errno = err;
  return -1;
}

int CmnPutFile(const char* path, const void* data, int64_t length, uint64_t options) {
  DbgFcnIn(rcsid, __LINE__, "CmnPutFile", 99, "path:%s", PathText(path));
  int rc = -1;
  // Truncation happens in this open, before any data are written, so a write that fails afterwards
  // has already lost the old content.
  int fd = CmnPutFileOpen(path, options);
  if (fd >= 0) {
    rc = CmnPutFileByHandle(fd, path, data, length, options);
    if (cmnSys.close(fd) != 0 && rc == 0)
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnPutFile", "close", PathText(path));
  }
  DbgFcnOut(rcsid, __LINE__, "CmnPutFile", 99, "(int) %d", rc);
  return rc;
}

int CmnPutFileSimple(const char* path, const void* data, int64_t length) {
  // The mode carries no option bits, so length 0 gives an empty file even when data points to
  // text.
  return CmnPutFile(path, data, length, 0644);
}
