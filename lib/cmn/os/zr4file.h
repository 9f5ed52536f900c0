// Portable file wrappers.
//
// A thin layer over the POSIX file, lock and stat calls.  Every descriptor
// opened here is close-on-exec; every unexpected failure is traced once at
// level -2 (header, function stack, "[wrapper] call(arg) failed, errno=...")
// with errno restored; ENOENT (for creation also EEXIST) is the quiet case with
// a result of its own.  The low-level wrappers mark nothing in the error
// handler; ZR4_LockFile and ZR4_CopyFile mark error 1026.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "cmn/core/codes.h"

// Type codes of ZR4_STAT.type.
enum Zr4FileType {
  ZR4_TYPE_OTHER = 0,
  ZR4_TYPE_DIR = 1,
  ZR4_TYPE_FILE = 2,
  ZR4_TYPE_FIFO = 3,
  ZR4_TYPE_BDEV = 4,
  ZR4_TYPE_CDEV = 5,
  ZR4_TYPE_SLINK = 6,
  ZR4_TYPE_SOCKET = 7
};

// The portable stat record; zeroed before it is filled.
struct ZR4_STAT {
  uint32_t size;   // file size, low 32 bits
  int64_t size64;  // file size
  int64_t mtime;   // modification time, seconds since 1970
  int32_t type;    // Zr4FileType
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;     // st_mode without the file-type bits (0xF000)
  struct stat stat;  // the system's record, unchanged
};

// Dispositions of ZR4_OpenFile (low three bits of its word); the permission
// mode of a created file sits in bits 3..11 (0 means 0600).
#define ZR4_OPEN_EXISTING 0
#define ZR4_CREATE_ALWAYS 1
#define ZR4_OPEN_ALWAYS 2
#define ZR4_TRUNCATE_EXISTING 3
#define ZR4_CREATE_NEW 4

// Flags of ZR4_CopyFile.
#define ZR4_COPY_OVERWRITE 1
#define ZR4_COPY_SYMLINK 2
#define ZR4_COPY_KEEP_OWNER 4

// The open flag that makes a descriptor close-on-exec on this kernel
// (O_CLOEXEC, or 0 on kernels before 2.6.23); probed once per process.
int CmnOpenCloexecFlag(void);

// The probe's rule applied to a kernel release text such as "2.6.23":
// O_CLOEXEC or 0.  Missing numbers count as 0.
int CmnCloexecFlagForRelease(const char* release);

// Opens `path`; access bit 0 selects read-write (else read-only), `word`
// holds the disposition and the creation mode (see above).  Returns a
// close-on-exec descriptor, or -1 (ENOENT and EEXIST untraced).
int ZR4_OpenFile(const char* path, int access, int word);

// Closes `fd`; -1 is accepted and gives 0.  Returns 0 or -1 (traced).
int ZR4_CloseFile(int fd);

// One read, resumed when a signal interrupts it; returns the bytes read (0
// at the end, fewer than `count` when no more are there yet) or -1 (traced).
ssize_t ZR4_ReadFile(int fd, void* buffer, size_t count);

// Writes all `count` bytes: a write cut short by the system or a signal is
// continued.  Returns `count`, or -1 (traced, errno set) when a write fails;
// on a non-blocking descriptor that is full after part of the data, the part
// written (less than `count`, errno EAGAIN) as write itself would.
ssize_t ZR4_WriteFile(int fd, const void* data, size_t count);

// Reads until `count` bytes have come or the file ends, resuming interrupted
// reads.  Returns the bytes read (fewer than `count` only at the end of the
// file), or -1 with errno set when a read fails.  Traces nothing.
ssize_t CmnReadFull(int fd, void* buffer, size_t count);

// CmnReadFull into the `count` pieces of `iov` in their order, as few readv
// calls as the system allows.  `iov` is used up as CmnWriteFullV's.
ssize_t CmnReadFullV(int fd, struct iovec* iov, int count);

// Writes all `count` bytes, continuing short and interrupted writes.
// Returns 0, or -1 with errno set (EIO when the system takes no byte);
// *written (may be NULL) gets the bytes written either way.  Traces nothing.
int CmnWriteFull(int fd, const void* data, size_t count, size_t* written);

// CmnWriteFull of the `count` pieces of `iov` in their order, as few writev
// calls as the system allows (IOV_MAX pieces at most per call).  `iov` is
// used up: the pieces are moved on past what was written.
int CmnWriteFullV(int fd, struct iovec* iov, int count, size_t* written);

// Written data are already with the system: always 0.
int ZR4_FlushFile(int fd);

// lseek; returns the new position or -1 (traced).
int64_t ZR4_SeekFile64(int fd, int64_t offset, int whence);

// Removes a file; a missing file counts as success.  Returns 0 or -1.
int ZR4_DeleteFile(const char* path);

// rename; returns 0 or -1 (traced with the source path).
int ZR4_RenameFile(const char* from, const char* to);

// stat (following links) into `st` when not NULL.  Returns 0, -1 when the
// path does not exist (untraced), -2 on any other failure (traced).
int ZR4_StatFile(const char* path, ZR4_STAT* st);

// As ZR4_StatFile without following a final symbolic link.
int ZR4_LStatFile(const char* path, ZR4_STAT* st);

// fstat into `st` when not NULL.  Returns the 64-bit file size, -1 for
// ENOENT (untraced) or -2 on any other failure (traced).
int64_t ZR4_FStatFile(int fd, ZR4_STAT* st);

// Record lock on [start, start+length) from the file start (length 0: to the
// end).  Operation: 0/4 unlock, 1 exclusive waiting, 2/3 exclusive, 5 shared
// waiting, 6/7 shared.  Returns 0, -100 when another process holds the lock
// (untraced), -1 on failure (traced).
int ZR4_LockUnlockRecord(int fd, int operation, int64_t start, int64_t length);

// ZR4_LockUnlockRecord over the whole file.
int ZR4_LockUnlock(int operation, int fd);

// ZR4_LockUnlockRecord with function trace; -1 marks error 1026 (severity 2).
int ZR4_LockFile(int fd, int operation, int64_t start, int64_t length);

// inherit 0 sets close-on-exec on `fd`, any other value clears it.  -1 as
// descriptor gives 0.  Returns 0 or -1 (traced).
int ZR4_InheritHandle(int fd, int inherit);

// Copies (or, with ZR4_COPY_SYMLINK, links) `source` to `target`.  Returns 0,
// -1 when the copy failed, -2 when only the mode or owner could not be set.
// Every failure marks error 1026.
int ZR4_CopyFile(const char* source, const char* target, int flags);

// Writes "[err] " and the system's text for `err` into `buffer` (at most
// size - 1 characters); does nothing when size is below 15.
void CmnFormatErrno(int err, char* buffer, size_t size);
