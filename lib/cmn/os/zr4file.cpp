// Portable file wrappers.
//
// State: only the close-on-exec probe (cached open flag and a done flag, set
// once per process).  Each wrapper makes one system call (through the table
// `cmnSys`) and returns its result, except that reads and writes interrupted
// by a signal are resumed and a short write is continued, so that no caller
// takes part of its data for all of it; failures other than the quiet ones
// are traced by CmnTraceSysFailure, which leaves errno as the failed call set
// it.
#include "cmn/os/zr4file.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

// Handed with a line number to the trace, error-mark and allocation calls, so that a message can
// be led back to its place here.
static const char rcsid[] = "$Id: /src/lib/cmn/zr4file.cpp#1 $";

// ---------------------------------------------------------------------------
// Close-on-exec probe

static std::atomic<int> cloexecValue{-1};
// Needed beside the value, because the value leaves -1 as soon as a probe starts, before the
// answer is known. Only 1 here means that the value may be used.
static std::atomic<int> cloexecDone{0};

// Returns O_CLOEXEC for kernel releases from 2.6.23 on, otherwise 0. "2.6.18" gives 0; "3.10"
// leaves patch at 0 but passes on the major number alone. NULL or text that does not parse leaves
// 0.0.0 and so gives 0, the cautious answer.
int CmnCloexecFlagForRelease(const char* release) {
  int major = 0, minor = 0, patch = 0;
  if (release != nullptr) sscanf(release, "%d.%d.%d", &major, &minor, &patch);
  bool has = major > 2 || (major == 2 && minor > 6) || (major == 2 && minor == 6 && patch >= 23);
  return has ? O_CLOEXEC : 0;
}

// Exactly one caller wins the exchange from -1 to 0 and runs uname; the others find 0, which is
// not yet an answer, and wait for the done flag.
int CmnOpenCloexecFlag(void) {
  int expected = -1;
  if (cloexecValue.compare_exchange_strong(expected, 0)) {
    struct utsname u;
    int flag = uname(&u) == 0 ? CmnCloexecFlagForRelease(u.release) : 0;
    // The value has to be stored before the done flag; in the other order a waiting caller could
    // leave its loop and read the provisional 0.
    cloexecValue.store(flag);
    cloexecDone.store(1);
  }
  while (cloexecDone.load() == 0) {
    // Another caller is probing; the probe takes microseconds.
  }
  return cloexecValue.load();
}

// ---------------------------------------------------------------------------
// Helpers

static const char* PathText(const char* path) { return path != nullptr ? path : "<null>"; }

static void TraceFdFailure(int line, const char* wrapper, const char* call, int fd) {
  CmnTraceSysFailure(rcsid, line, "[%s] %s(%d)", wrapper, call, fd);
}

// Writes for example "[2] No such file or directory", cut to fit the buffer. A buffer under 15
// bytes is left untouched, not even terminated, so the caller must not print it unset. The result
// of strerror_r is used as a pointer, as in the GNU form, which need not fill `text`.
void CmnFormatErrno(int err, char* buffer, size_t size) {
  if (buffer == nullptr || size < 15) return;
  char text[256];
  const char* desc = strerror_r(err, text, sizeof text);
  snprintf(buffer, size, "[%d] %s", err, desc != nullptr ? desc : "");
}

// The record is cleared first, so no bytes of an earlier call stay in it.
static void FillStat(ZR4_STAT* st, const struct stat& sb) {
  memset(st, 0, sizeof *st);
  // Keeps the low 32 bits only: a file of 5368709120 bytes (5 GiB) shows 1073741824 here. Code
  // that may meet large files has to read size64.
  st->size = (uint32_t)(uint64_t)sb.st_size;
  st->size64 = (int64_t)sb.st_size;
  st->mtime = (int64_t)sb.st_mtime;
  switch (sb.st_mode & S_IFMT) {
    case S_IFDIR: st->type = ZR4_TYPE_DIR; break;
    case S_IFREG: st->type = ZR4_TYPE_FILE; break;
    case S_IFIFO: st->type = ZR4_TYPE_FIFO; break;
    case S_IFBLK: st->type = ZR4_TYPE_BDEV; break;
    case S_IFCHR: st->type = ZR4_TYPE_CDEV; break;
    case S_IFLNK: st->type = ZR4_TYPE_SLINK; break;
    case S_IFSOCK: st->type = ZR4_TYPE_SOCKET; break;
    default: st->type = ZR4_TYPE_OTHER; break;
  }
  st->uid = (uint32_t)sb.st_uid;
  st->gid = (uint32_t)sb.st_gid;
  // 0xF000 is the file type part of st_mode, already translated into `type`. What stays are the
  // permission, set-id and sticky bits: 0100644 becomes 0644.
  st->mode = (uint32_t)sb.st_mode & ~0xF000u;
  st->stat = sb;
}

// ---------------------------------------------------------------------------
// Descriptors

int ZR4_InheritHandle(int fd, int inherit) {
  // -1 is accepted as "no descriptor" and succeeds without a system call.
  if (fd == -1) return 0;
  int flags = cmnSys.fcntl(fd, F_GETFD, 0);
  if (flags < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(F_GETFD, handle:%d)", "ZR4_InheritHandle", "fcntl", fd);
    return -1;
  }
  // Only the close-on-exec bit changes; the other descriptor flags read above are written back as
  // they were.
  int wanted = inherit == 0 ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (cmnSys.fcntl(fd, F_SETFD, wanted) < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(F_SETFD, handle:%d)", "ZR4_InheritHandle", "fcntl", fd);
    return -1;
  }
  return 0;
}

// `access` bit 0 asks for writing as well as reading. `word` carries the disposition in its low
// three bits and the permissions from bit 3 up: 0640 << 3 comes back as 0640. Permissions of 0
// become 0600.
int ZR4_OpenFile(const char* path, int access, int word) {
  int flags = (access & 1) ? O_RDWR : O_RDONLY;
  switch (word & 7) {
    case ZR4_OPEN_EXISTING: break;
    case ZR4_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case ZR4_OPEN_ALWAYS: flags |= O_CREAT; break;
    case ZR4_TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    // Every disposition not named above means exclusive creation, so an unknown value fails on an
    // existing file instead of overwriting it.
    default: flags |= O_CREAT | O_EXCL; break;
  }
  mode_t mode = (mode_t)((word >> 3) & 0777);
  if (mode == 0) mode = 0600;
  flags |= CmnOpenCloexecFlag();
  int fd;
  if (flags & O_CREAT) {
    // The umask is cleared so that the file gets exactly `mode`. It belongs to the whole process,
    // so it is changed only around an open that can create. errno is carried over the restore
    // because the check below and the caller read it.
    mode_t old = umask(0);
    fd = cmnSys.open(path, flags, mode);
    int err = errno;
    umask(old);
    errno = err;
  } else {
    fd = cmnSys.open(path, flags, 0);
  }
  if (fd < 0) {
    if (errno != ENOENT && errno != EEXIST)
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_OpenFile", "open", PathText(path));
    return -1;
  }
  // Sets close-on-exec a second way, for kernels where the open flag is 0. A failure here is
  // traced but does not fail the open.
  ZR4_InheritHandle(fd, 0);
  return fd;
}

int ZR4_CloseFile(int fd) {
  // Lets callers close a descriptor that was never opened, as ZR4_CopyFile does when its target
  // could not be created.
  if (fd == -1) return 0;
  int rc = cmnSys.close(fd);
  if (rc != 0) TraceFdFailure(__LINE__, "ZR4_CloseFile", "close", fd);
  return rc;
}

// Only interrupted reads are repeated. A short count is passed on as it is, and 0 means end of
// file; callers that need the full amount use CmnReadFull.
ssize_t ZR4_ReadFile(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = cmnSys.read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) TraceFdFailure(__LINE__, "ZR4_ReadFile", "read", fd);
  return n;
}

ssize_t ZR4_WriteFile(int fd, const void* data, size_t count) {
  size_t written = 0;
  if (CmnWriteFull(fd, data, count, &written) == 0) return (ssize_t)count;
  int err = errno;
  // A non-blocking descriptor that fills up part-way reports what it took: 1000 of 4096 bytes
  // return 1000, untraced. If it took nothing, the same errno falls through to the trace and -1.
  if (written > 0 && (err == EAGAIN || err == EWOULDBLOCK)) return (ssize_t)written;
  TraceFdFailure(__LINE__, "ZR4_WriteFile", "write", fd);
  errno = err;
  return -1;
}

// Moves the pieces of `*iov` (`*count` of them) on past `n` bytes and past
// the empty ones.
static void SkipPieces(struct iovec** iov, int* count, size_t n) {
  // With pieces of 10, 0 and 20 bytes and n = 15, the first is used up (n = 5), the empty one is
  // dropped, and the third moves on by 5 and keeps 15. The test for empty pieces goes on at n = 0,
  // so afterwards the first piece has data or none is left.
  while (*count > 0 && (n > 0 || (*iov)->iov_len == 0)) {
    size_t take = n < (*iov)->iov_len ? n : (*iov)->iov_len;
    (*iov)->iov_base = static_cast<char*>((*iov)->iov_base) + take;
    (*iov)->iov_len -= take;
    n -= take;
    if ((*iov)->iov_len == 0) {
      (*iov)++;
      (*count)--;
    }
  }
}

// Works on the caller's array in place: the pieces are moved on and must not be reused afterwards.
// `written` is set on failure too, so the caller can tell how much went out.
int CmnWriteFullV(int fd, struct iovec* iov, int count, size_t* written) {
  size_t done = 0;
  int rc = 0;
  // Dropping empty pieces first matters: a writev of nothing but empty pieces returns 0, which the
  // loop would take for an error. If all are empty, the call succeeds without a write.
  for (SkipPieces(&iov, &count, 0); count > 0;) {
    // One call takes at most IOV_MAX pieces; the rest follow in later rounds, since SkipPieces
    // moves on by the bytes actually taken.
    ssize_t n = cmnSys.writev(fd, iov, count < IOV_MAX ? count : IOV_MAX);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and names no error would loop for ever.
      if (n == 0) errno = EIO;
      rc = -1;
      break;
    }
    done += (size_t)n;
    SkipPieces(&iov, &count, (size_t)n);
  }
  if (written != nullptr) *written = done;
  return rc;
}

// The read counterpart, which also uses up the caller's array. A result below the total size means
// end of file. After an error only -1 is returned, and the count of bytes already read is lost.
ssize_t CmnReadFullV(int fd, struct iovec* iov, int count) {
  size_t got = 0;
  for (SkipPieces(&iov, &count, 0); count > 0;) {
    ssize_t n = cmnSys.readv(fd, iov, count < IOV_MAX ? count : IOV_MAX);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += (size_t)n;
    SkipPieces(&iov, &count, (size_t)n);
  }
  return (ssize_t)got;
}

// Reads until `count` bytes are there, the file ends or a read fails. At 100 bytes wanted and 60
// available before the end it returns 60. Nothing is traced here; that is left to the caller.
ssize_t CmnReadFull(int fd, void* buffer, size_t count) {
  char* at = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < count) {
    ssize_t n = cmnSys.read(fd, at + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

// Returns 0 only when all bytes are out. A count of 0 makes no system call and succeeds. On -1,
// errno and `written` together describe how far it got, which ZR4_WriteFile uses to accept a
// partial write.
int CmnWriteFull(int fd, const void* data, size_t count, size_t* written) {
  const char* at = static_cast<const char*>(data);
  size_t done = 0;
  int rc = 0;
  while (done < count) {
    ssize_t n = cmnSys.write(fd, at + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and names no error would loop for ever.
      if (n == 0) errno = EIO;
      rc = -1;
      break;
    }
    done += (size_t)n;
  }
  if (written != nullptr) *written = done;
  return rc;
}

int ZR4_FlushFile(int) { return 0; }

// A negative position is the failure sign, so the result doubles as the new offset, counted from
// the start of the file whatever `whence` was.
int64_t ZR4_SeekFile64(int fd, int64_t offset, int whence) {
  off_t pos = cmnSys.lseek(fd, (off_t)offset, whence);
  if (pos < 0) TraceFdFailure(__LINE__, "ZR4_SeekFile64", "lseek", fd);
  return (int64_t)pos;
}

// ---------------------------------------------------------------------------
// Names

int ZR4_DeleteFile(const char* path) {
  // remove(): a file by unlink, an empty directory by rmdir.
  int rc = path != nullptr ? cmnSys.unlink(path) : (errno = EFAULT, -1);
  // Linux answers EISDIR to the unlink of a directory; only then is rmdir tried, which succeeds
  // only on an empty one.
  if (rc != 0 && errno == EISDIR) rc = cmnSys.rmdir(path);
  if (rc == 0) return 0;
  // A file that is already gone counts as deleted, so deleting twice is not an error.
  if (errno == ENOENT) return 0;
  CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_DeleteFile", "remove", PathText(path));
  return -1;
}

int ZR4_RenameFile(const char* from, const char* to) {
  // Unlike most wrappers here, ENOENT is traced as well, and the trace names the source only.
  if (cmnSys.rename(from, to) == 0) return 0;
  CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ZR4_RenameFile", "rename", PathText(from));
  return -1;
}

static int StatCommon(const char* wrapper, const char* call, int rc, const char* path, const struct stat& sb,
                      ZR4_STAT* st, int line) {
  // `rc` and errno come straight from the caller's system call, so nothing may run in between.
  // `sb` is unset when rc is not 0, which is why it is read only further down.
  if (rc != 0) {
    if (errno == ENOENT) return -1;
    CmnTraceSysFailure(rcsid, line, "[%s] %s(%s)", wrapper, call, PathText(path));
    return -2;
  }
  if (st != nullptr) FillStat(st, sb);
  return 0;
}

int ZR4_StatFile(const char* path, ZR4_STAT* st) {
  struct stat sb;
  // A null path never reaches the system call; it is made to look like an EFAULT failure and takes
  // the normal traced way to -2.
  int rc = path != nullptr ? cmnSys.stat(path, &sb) : (errno = EFAULT, -1);
  return StatCommon("ZR4_StatFile", "stat", rc, path, sb, st, __LINE__);
}

int ZR4_LStatFile(const char* path, ZR4_STAT* st) {
  struct stat sb;
  int rc = path != nullptr ? cmnSys.lstat(path, &sb) : (errno = EFAULT, -1);
  return StatCommon("ZR4_LStatFile", "lstat", rc, path, sb, st, __LINE__);
}

int64_t ZR4_FStatFile(int fd, ZR4_STAT* st) {
  struct stat sb;
  if (cmnSys.fstat(fd, &sb) != 0) {
    if (errno == ENOENT) return -1;
    TraceFdFailure(__LINE__, "ZR4_FStatFile", "fstat", fd);
    return -2;
  }
  if (st != nullptr) FillStat(st, sb);
  // Success returns the size, so 0 is an empty file and only negative values are failures. The
  // full 64 bits come back even when `st` is NULL.
  return (int64_t)sb.st_size;
}

// ---------------------------------------------------------------------------
// Locks

int ZR4_LockUnlockRecord(int fd, int operation, int64_t start, int64_t length) {
  struct flock lk;
  memset(&lk, 0, sizeof lk);
  int cmd = F_SETLK;
  // Bit 2 chooses a shared (read) lock over an exclusive (write) one. The low two bits choose the
  // action: 0 unlocks, 1 waits for the lock, 2 and 3 try once. So 5 waits for a read lock, and the
  // default covers 6 and 7, a single try for one.
  switch (operation & 7) {
    case 0:
    case 4: lk.l_type = F_UNLCK; break;
    case 1:
      cmd = F_SETLKW;
      lk.l_type = F_WRLCK;
      break;
    case 2:
    case 3: lk.l_type = F_WRLCK; break;
    case 5:
      cmd = F_SETLKW;
      lk.l_type = F_RDLCK;
      break;
    default: lk.l_type = F_RDLCK; break;
  }
  lk.l_whence = SEEK_SET;
  lk.l_start = (off_t)start;
  lk.l_len = (off_t)length;
  if (cmnSys.fcntl(fd, cmd, (intptr_t)&lk) == 0) return 0;
  // A range held by another process is an expected answer to a single try, so it has its own
  // result, -100, and no trace.
  if (errno == EAGAIN || errno == EACCES) return -100;
  TraceFdFailure(__LINE__, "ZR4_LockUnlockRecord", "fcntl", fd);
  return -1;
}

// Start 0 with length 0 covers the whole file, including what is appended later. Note that the
// argument order differs from ZR4_LockUnlockRecord.
int ZR4_LockUnlock(int operation, int fd) { return ZR4_LockUnlockRecord(fd, operation, 0, 0); }

int ZR4_LockFile(int fd, int operation, int64_t start, int64_t length) {
  DbgFcnIn(rcsid, __LINE__, "ZR4_LockFile", 99, "op:%d, start:%lld, length:%lld", operation, (long long)start,
           (long long)length);
  int rc = ZR4_LockUnlockRecord(fd, operation, start, length);
  // Only a real failure is marked; -100 for a range that is already locked goes back without one.
  // errno is saved because marking the error may change it.
  if (rc == -1) {
    int err = errno;
    ErhMark(ERH_SYSERR, err, "ZR4_LockFile", ERH_SEV_MAJOR, rcsid, __LINE__);
    errno = err;
  }
  DbgFcnOut(rcsid, __LINE__, "ZR4_LockFile", 99, "(int) %d", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Copy

static void MarkCopyFailure(int line) {
  int err = errno;
  ErhMark(ERH_SYSERR, err, "ZR4_CopyFile", ERH_SEV_WARNING, rcsid, line);
  errno = err;
}

// Makes `target` a link whose text is `source` as given, so a relative source is resolved from the
// directory of the target. -1 means that no link was made, -2 that the link exists but its owner
// could not be set.
static int CopyAsLink(const char* source, const char* target, int flags, const struct stat& sb) {
  // symlink never replaces an existing name, so overwriting has to remove the old one first; a
  // target that is not there is fine.
  if ((flags & ZR4_COPY_OVERWRITE) && cmnSys.unlink(target) != 0 && errno != ENOENT) {
    MarkCopyFailure(__LINE__);
    return -1;
  }
  if (cmnSys.symlink(source, target) != 0) {
    MarkCopyFailure(__LINE__);
    return -1;
  }
  if ((flags & ZR4_COPY_KEEP_OWNER) && cmnSys.lchown(target, sb.st_uid, sb.st_gid) != 0) {
    MarkCopyFailure(__LINE__);
    return -2;
  }
  return 0;
}

// Copies the open source into the open target in 4096-byte blocks.  A read
// that fails ends the copy as a failure: a truncated target must not pass for
// a complete copy.
static int CopyBlocks(int in, int out) {
  char* block = static_cast<char*>(safe_malloc(4096, rcsid, __LINE__));
  int rc = 0;
  for (;;) {
    ssize_t n = ZR4_ReadFile(in, block, 4096);
    if (n == 0) break;
    if (n < 0) {
      MarkCopyFailure(__LINE__);
      rc = -1;
      break;
    }
    ssize_t w = ZR4_WriteFile(out, block, (size_t)n);
    // Covers both a failed write (-1, errno already set) and a partial one, which would leave a
    // gap if the loop went on with the next block.
    if (w != n) {
      if (w >= 0) errno = EIO;  // only a full non-blocking target stops part-way
      MarkCopyFailure(__LINE__);
      rc = -1;
      break;
    }
  }
  safe_free(block, rcsid, __LINE__);
  return rc;
}

int ZR4_CopyFile(const char* source, const char* target, int flags) {
  DbgFcnIn(rcsid, __LINE__, "ZR4_CopyFile", 99, "in:%s out:%s flags:0x%x", PathText(source), PathText(target),
           (unsigned)flags);
  struct stat sb;
  memset(&sb, 0, sizeof sb);
  // The owner and mode are read up front. If that fails, the failure is marked and the flag
  // dropped: the copy goes on without them, and the later steps that use `sb` are skipped.
  if ((flags & ZR4_COPY_KEEP_OWNER) && (source == nullptr || cmnSys.stat(source, &sb) != 0)) {
    MarkCopyFailure(__LINE__);
    flags &= ~ZR4_COPY_KEEP_OWNER;
  }
  int rc;
  if (flags & ZR4_COPY_SYMLINK) {
    rc = CopyAsLink(source, target, flags, sb);
  } else {
    // 0 lets ZR4_OpenFile fall back to 0600. Without the keep flag the target is therefore private
    // to its owner, whatever the source allows.
    int mode = (flags & ZR4_COPY_KEEP_OWNER) ? (int)(sb.st_mode & 0777) : 0;
    int in = ZR4_OpenFile(source, 0, ZR4_OPEN_EXISTING);
    int out = -1;
    if (in < 0) {
      MarkCopyFailure(__LINE__);
      rc = -1;
    } else {
      int disp = (flags & ZR4_COPY_OVERWRITE) ? ZR4_CREATE_ALWAYS : ZR4_CREATE_NEW;
      out = ZR4_OpenFile(target, 1, disp | (mode << 3));
      if (out < 0) {
        MarkCopyFailure(__LINE__);
        rc = -1;
      } else {
        rc = CopyBlocks(in, out);
      }
    }
    // rc is 0 only if both files were opened, so `out` is valid here. -2 tells the caller that the
    // data is complete but the mode or owner is not.
    if (rc == 0 && (flags & ZR4_COPY_KEEP_OWNER) &&
        (cmnSys.fchmod(out, sb.st_mode & 07777) != 0 || cmnSys.fchown(out, sb.st_uid, sb.st_gid) != 0)) {
      MarkCopyFailure(__LINE__);
      rc = -2;
    }
    // Either descriptor can still be -1 here, which ZR4_CloseFile accepts, so one exit serves all
    // the cases above.
    ZR4_CloseFile(in);
    ZR4_CloseFile(out);
  }
  DbgFcnOut(rcsid, __LINE__, "ZR4_CopyFile", 99, "(int) %d", rc);
  return rc;
}
