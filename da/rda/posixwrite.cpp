// Writing data through the restore switch: the write loop every data write
// goes through, the data writer of the file-system restore with its sparse
// algorithm, and the raw and offset writers.
//
// Sparse writing keeps the file growing strictly at its end: each zero run
// of at least the option record's sparseBlockSize bytes between data becomes
// a seek past the end, and zeros at the end of a record are only counted in
// SysFile.pendingSeek, so that a hole may span records; the end of the
// object writes the last byte (lastBytePrevRec) at the final size.  A seek
// that fails is a failed write: the data after it would land at the wrong
// offset.
//
// Plain (not sparse) data of a file is joined: a record that neither ends
// the file nor is large by itself is copied into one buffer of
// kJoinBytes, which is written when the next record would not fit, when
// the file's last record is in it, and before anything else touches the
// file (PosixFlushData: the end of the object, its attributes through the
// descriptor, the close).  So a file read back from small blocks costs one
// write per kJoinBytes rather than one per record.  A joined write that
// fails is reported and fails the entry as a failed record write did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/rda/posixwrite.cpp#1 $";

// The raw-volume restore agent's program name: its write failures end the
// restore, and EINVAL, or ENOSPC at a device, is its device end.
static const char kRawProgram[] = "DVRS";

static bool IsRawProgram(void) {
  const char* name = CmnGetProgName();
  return name != nullptr && strcmp(name, kRawProgram) == 0;
}

// True when `fd` is a block or character device.  A Linux block device
// reports its end with ENOSPC (after a short write of what still fits); on a
// file ENOSPC is a full file system.
static bool IsDevice(int fd) {
  struct stat st;
  if (cmnSys.fstat(fd, &st) != 0) return false;
  return S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
}

// The device end of the raw-volume restore: the bytes of this call already
// written are taken back (the position returns to where the call began), so
// that the caller's retry of the whole piece lands at its place.  False when
// the position cannot be restored.
static bool BackToTheStart(int fd, size_t done) {
  if (done == 0) return true;
  return cmnSys.lseek(fd, -static_cast<off_t>(done), SEEK_CUR) != static_cast<off_t>(-1);
}

int PosixWrite(int fd, const char* path, const char* data, size_t length) {
  DbgPlain(2, "Write: %u", static_cast<unsigned>(length));
  if (length == 0) return 0;
  if (path == nullptr) path = "";
  size_t done = 0;
  for (;;) {
    size_t want = length - done;
    ssize_t r = cmnSys.write(fd, data + done, want);
    if (r >= 0 && static_cast<size_t>(r) == want) return 0;
    if (r > 0 && static_cast<size_t>(r) > want) {
      RDA_REPORT("PosixWrite", ERH_SEV_MAJOR, RDA_MSG_WRITE, path, ErhStrError(EIO));
      return -1;
    }
    if (r > 0) {
      done += static_cast<size_t>(r);
      DbgPlain(2, "Written %lu; writing again %lu", static_cast<unsigned long>(r),
               static_cast<unsigned long>(length - done));
      continue;
    }
    // Nothing was written.  A signal before the first byte: again.  A write
    // that moves nothing without an error cannot go on either.
    if (r == -1 && errno == EINTR) continue;
    int err = r == 0 ? EIO : errno;
    DbgPlain(2, "ERRNO : %d ** WANT TO RESTORE : %lu ** RESTORED: %ld \n", err, static_cast<unsigned long>(length),
             static_cast<long>(done));
    bool raw = IsRawProgram();
    if (raw && (err == EINVAL || (err == ENOSPC && IsDevice(fd))) && BackToTheStart(fd, done))
      return SYS_WRITE_DEVICE_END;
    if (err == ENOSPC || raw) {
      RDA_REPORT("PosixWrite", ERH_SEV_CRITICAL, RDA_MSG_WRITE, path, ErhStrError(err));
      DbgPlain(2, "Restore must be aborted ! \n");
      if (err == ENOSPC) RDA_REPORT("PosixWrite", ERH_SEV_MAJOR, RDA_MSG_NO_SPACE);
      RdaExit(4);
    }
    RDA_REPORT("PosixWrite", ERH_SEV_MAJOR, RDA_MSG_WRITE, path, ErhStrError(err));
    return -1;
  }
}

// Seeks `distance` bytes past the end of the open file.  A failure is
// reported as a failed write of the entry (status SYS_ACT_DATA_FAILED).
static bool SeekPastEnd(SysActEntry* entry, int64_t distance) {
  if (cmnSys.lseek(SysFile.fd, static_cast<off_t>(distance), SEEK_END) != static_cast<off_t>(-1)) return true;
  int err = errno;
  DbgPlain(-2, "lseek failed! errno = %d", err);
  RDA_REPORT("PosixRestoreFSRS", ERH_SEV_MAJOR, RDA_MSG_WRITE, entry->obj.path, ErhStrError(err));
  entry->status = SYS_ACT_DATA_FAILED;
  return false;
}

// Writes data[from, to) at the current position; a failure marks the entry.
static bool WritePart(SysActEntry* entry, const char* data, uint32_t from, uint32_t to) {
  DbgPlain(3, "write: %d", static_cast<int>(to - from));
  if (PosixWrite(SysFile.fd, entry->obj.path, data + from, to - from) < 0) {
    entry->status = SYS_ACT_DATA_FAILED;
    return false;
  }
  PosixFileWritten();
  SysFile.pendingSeek = 0;
  return true;
}

// The sparse form of one record (not empty).  False when a write or a seek
// failed (the entry is marked).
static bool WriteSparse(SysActEntry* entry, const char* data, uint32_t length) {
  const uint32_t minZero = opt.sparseBlockSize > 0 ? static_cast<uint32_t>(opt.sparseBlockSize) : 1;
  uint32_t lead = 0;
  while (lead < length && data[lead] == 0) lead++;
  if (lead == length) {
    SysFile.pendingSeek += length;
    return true;
  }
  // The zeros before the record's first data byte join those carried over;
  // pendingSeek keeps its value until the first write clears it.
  if (SysFile.pendingSeek + lead > 0 && !SeekPastEnd(entry, SysFile.pendingSeek + lead)) return false;
  uint32_t de = lead, dsStart = lead, ds = lead;
  // Each pass writes the data before the next hole and seeks over the hole;
  // it ends at the end of the record, after the last data is written.
  for (;;) {
    // The next zero run long enough to seek over, or the zeros at the end.
    for (;;) {
      while (ds < length && data[ds] == 0) ds++;
      if (ds == length) break;
      if (ds - dsStart >= minZero) {
        DbgPlain(3, "Zero part size[%d] larger or equal to FS block size[%d]", static_cast<int>(ds - dsStart),
                 static_cast<int>(minZero));
        break;
      }
      DbgPlain(3, "Zero part to small(%d), do not seek over it", static_cast<int>(ds - dsStart));
      while (ds < length && data[ds] != 0) ds++;
      dsStart = ds;
    }
    if (dsStart > de && !WritePart(entry, data, de, dsStart)) return false;
    if (ds == length) {
      SysFile.pendingSeek += ds - dsStart;
      break;
    }
    if (!SeekPastEnd(entry, SysFile.pendingSeek + (ds - dsStart))) return false;
    SysFile.pendingSeek = 0;
    uint32_t e = ds;
    while (e < length && data[e] != 0) e++;
    de = ds;
    ds = dsStart = e;
  }
  return true;
}

// The data joined for the file open in SysFile: the entry and descriptor it
// belongs to and `used` bytes not yet written.
namespace {
constexpr uint32_t kJoinBytes = 65536;
constexpr uint32_t kJoinDirect = kJoinBytes / 2;  // records of this size or more are written as they come
struct JoinedData {
  SysActEntry* entry;
  const SysObj* obj;  // &entry->obj, compared with SysFile.obj
  int fd;
  uint32_t used;
  char data[kJoinBytes];
};
JoinedData joined = {nullptr, nullptr, -1, 0, {}};
}  // namespace

int PosixFlushData(void) {
  if (joined.used == 0) return 1;
  uint32_t used = joined.used;
  joined.used = 0;  // cleared first: a failure that ends the process comes back here through the close
  if (SysFile.state != SYS_FILE_OPEN || SysFile.fd != joined.fd || SysFile.obj != joined.obj) {
    // Every close and every new file of SysFile writes what is joined first,
    // so this is a file given up without either: its descriptor (and entry)
    // may be another's by now, and nothing is written through it.
    DbgPlain(-2, "[PosixFlushData] %u bytes joined for a file no longer open are dropped", used);
    return 0;
  }
  SysActEntry* entry = joined.entry;
  if (PosixWrite(joined.fd, entry->obj.path, joined.data, used) < 0) {
    entry->status = SYS_ACT_DATA_FAILED;
    return 0;
  }
  PosixFileWritten();
  return 1;
}

// Plain writing of one record: joined, or written as it is.
static bool WritePlain(SysActEntry* entry, const char* data, uint32_t length) {
  if (joined.used > 0 && joined.entry != entry) PosixFlushData();  // another entry's: it answers for itself
  if (joined.used > 0 && joined.used + length > kJoinBytes && !PosixFlushData()) return false;
  bool last = entry->restored + static_cast<int64_t>(length) >= entry->obj.size;
  if (joined.used == 0 && (last || length >= kJoinDirect)) {
    if (PosixWrite(SysFile.fd, entry->obj.path, data, length) < 0) {
      entry->status = SYS_ACT_DATA_FAILED;
      return false;
    }
    PosixFileWritten();
    return true;
  }
  joined.entry = entry;
  joined.obj = &entry->obj;
  joined.fd = SysFile.fd;
  memcpy(joined.data + joined.used, data, length);
  joined.used += length;
  return !last || PosixFlushData();
}

int PosixRestoreFSRS(SysActEntry* entry, const char* data, uint32_t length) {
  if (entry == nullptr || (data == nullptr && length > 0)) ErhAssert("PosixRestoreFSRS", rcsid, __LINE__);
  lastBytePrevRec = 0;
  DbgPlain(3, "Restore on disk: %s - %d ", entry->obj.path, static_cast<int>(length));
  uint32_t openID = SysFile.obj != nullptr ? SysFile.obj->objID : 0;
  if (SysFile.obj == nullptr || openID != entry->obj.objID) {
    DbgPlain(3, "objID has changed: %u - %u \n", openID, entry->obj.objID);
    return 0;
  }
  if (!opt.sparse || (entry->obj.objFlags & FLAG_SPARSE) == 0) {
    DbgPlain(3, "Write: %d", static_cast<int>(length));
    if (length > 0 && !WritePlain(entry, data, length)) return 0;
  } else if (length > 0) {
    PosixFlushData();  // another entry's (a sparse entry joins nothing): it answers for itself
    if (!WriteSparse(entry, data, length)) return 0;
    lastBytePrevRec = data[length - 1];
  }
  entry->restored += length;
  DbgPlain(15, "Restored: %lld \n", static_cast<long long>(entry->restored));
  return 1;
}

int PosixRestoreRaw(SysFileRec* file, const char* data, uint32_t length) {
  if (file == nullptr || file->obj == nullptr) ErhAssert("PosixRestoreRaw", rcsid, __LINE__);
  int r = PosixWrite(file->fd, file->obj->path, data, length);
  if (r < 0) {
    DbgPlain(2, "Bytes restored: %lld \n", static_cast<long long>(file->size));
    return 0;
  }
  if (r == SYS_WRITE_DEVICE_END) {
    if (file->obj->size - file->size <= SYS_RAW_END_SLACK) {
      file->state = SYS_FILE_DEVICE_END;
      return 0;
    }
    // The device ends well before the object: these bytes were not written.
    DbgPlain(-2, "[%s] device end with %lld bytes still expected", "PosixRestoreRaw",
             static_cast<long long>(file->obj->size - file->size));
    return 0;
  }
  file->size += length;
  return 1;
}

int PosixRestoreSFR(SysActEntry* entry, uint64_t offset, const char* data, uint32_t length) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("PosixRestoreSFR", rcsid, __LINE__);
  const char* path = entry->obj.path;
  int fd = RdaAtOpen(path, O_WRONLY | O_NOCTTY, 0);
  if (fd < 0) {
    RDA_REPORT("PosixRestoreSFR", ERH_SEV_MAJOR, RDA_MSG_OPEN, path, ErhStrError(errno));
    return 0;
  }
  bool sought = offset <= static_cast<uint64_t>(INT64_MAX) &&
                cmnSys.lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
  if (!sought) {
    int err = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
    char decimal[24];
    snprintf(decimal, sizeof decimal, "%llu", static_cast<unsigned long long>(offset));
    RDA_REPORT_SET("PosixRestoreSFR", ERH_SEV_MAJOR, BDA_MSG_SET, BDA_MSG_SEEK, path, decimal, ErhStrError(err));
    cmnSys.close(fd);
    return 0;
  }
  if (PosixWrite(fd, path, data, length) != 0) {
    DbgPlain(2, "Bytes restored: %lld \n", static_cast<long long>(entry->restored));
    cmnSys.close(fd);
    return 0;
  }
  entry->restored += length;
  cmnSys.close(fd);
  return 1;
}
