// The backup pass: the records of each object, its data and its listing.
//
// Records are written through the record writer (bdarec.h) into the current
// block; data and listing records are reserved and filled in place, then
// committed (BmWrite converts them to stream order).  A record that cannot
// be written is fatal (81/33, no room 81/34): the agent leaves through
// BdaExit with 4.  Objects are never opened beyond what their stat showed:
// FIFOs, sockets and devices get their attributes only, links are read, not
// followed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bda/bdadc.h"
#include "bda/bdaopt.h"
#include "bda/enhincr.h"
#include "bda/fsbkmain.h"
#include "bda/status.h"
#include "bda/tw_unix.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdabuf.h"
#include "dacmn/dabatch.h"
#include "dacmn/bdarec.h"
#include "shared/bdamsg.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/bda/tw_backup.cpp#1 $";

// A data or listing record is at most this long, header included.
static const int kMaxRecord = 1 << 20;
// Records between two status checks, and the seconds that must pass.
static const int kCountdown = 8;
static const int64_t kStatusSeconds = 9;
// The pause of the lock test hook (ZR4LOCKTEST), milliseconds.
static const int kLockTestPauseMs = 10000;

static int dataCountdown = kCountdown;

// Reports a record that could not be written and ends the agent.
static void Fatal(const char* function, int number) {
  BDA_REPORT(function, ERH_SEV_CRITICAL, number);
  BdaExit(4);
}

static void Must(int ok, const char* function) {
  if (ok != 1) Fatal(function, BDA_MSG_WRITE_END);
}

static void StatusCheck(void) {
  if (BdaStatusShown() && CmnNow() - prof.lastStatusTime > kStatusSeconds) BdaUpdateStatus();
}

// The ACL and extended-attribute records of `obj` when its stat found some.
static void DumpAttributes(SysObj* obj) {
  if ((obj->objFlags & FLAG_SYS_ATTR) != 0) bdaSwitch.SysDumpAttr(obj);
}

// The encryption record follows the attribute record of files and devices
// while encryption is on: a fresh key from the session manager for the
// object's data.  Without one the agent ends before any data of it.
static void EncryptionRecord(const SysObj* obj) {
  if (opt.encrypt == 0) return;
  if (obj->type != OBJ_FILE && obj->type != OBJ_BDEV && obj->type != OBJ_CDEV) return;
  if (CreateEncryptRec() != 1) BdaExit(4);
}

char TwTypeLetter(int type) {
  switch (type) {
    case OBJ_DIR:
    case OBJ_DFSMNTPOINT:
      return 'd';
    case OBJ_FILE:
      return 'f';
    case OBJ_FIFO:
      return 'p';
    case OBJ_BDEV:
      return 'b';
    case OBJ_CDEV:
      return 'c';
    case OBJ_SLINK:
      return 'l';
    case OBJ_SOCKET:
      return 's';
    case OBJ_CDF:
      return 'H';
    case OBJ_DOOR:
      return 'D';
    case OBJ_ALIAS:
      return 'a';
    default:
      return '?';
  }
}

void TwListObj(SysObj* obj) {
  char letter[2] = {TwTypeLetter(obj->type), '\0'};
  BDA_REPORT("TwListObj", ERH_SEV_LISTLINE, BDA_MSG_LIST_LINE, letter, static_cast<int>(obj->nlink),
             obj->fakePath != nullptr ? obj->fakePath : obj->path);
}

int TwBackupMntPoint(SysObj* obj) {
  obj->objFlags |= FLAG_MOUNT_POINT;
  Must(RmWriteObjAttr(obj), "TwBackupMntPoint");
  DumpAttributes(obj);
  Must(RmWriteObjEnd(obj, 0), "TwBackupMntPoint");
  prof.objDone++;
  return 1;
}

// ---- Data ---------------------------------------------------------------------

// 81/93 (fewer) or 81/92 (more) with the path, the size of the stat and
// `size`, both as decimal texts.
static void ReportSizeChange(const SysObj* obj, int64_t size, const char* function) {
  // Decimal texts of their own: StrFromInt64 returns one scratch buffer.
  std::string recorded = std::to_string(obj->size), now = std::to_string(size);
  BDA_REPORT(function, ERH_SEV_MINOR, size < obj->size ? BDA_MSG_SHRANK : BDA_MSG_GREW, obj->path, recorded.c_str(),
             now.c_str());
}

// A file read to the size of its stat that changed meanwhile: 81/92 with
// the size of the stat and the bytes written when it is larger now (`size`,
// its size now), else 81/91 with the bytes written (rewritten in place at
// the same size, say): it changed while it was read.
static void ReportChanged(const SysObj* obj, int64_t size, int64_t sent) {
  std::string recorded = std::to_string(obj->size), written = std::to_string(sent);
  if (size > obj->size)
    BDA_REPORT("TwBackupObj", ERH_SEV_MINOR, BDA_MSG_GREW, obj->path, recorded.c_str(), std::to_string(size).c_str());
  else
    BDA_REPORT("TwBackupObj", ERH_SEV_MINOR, BDA_MSG_CHANGED, obj->path, written.c_str());
}

// After a file was read to the size of its stat: when its size is no longer
// that of the stat (it grew since), or its change time moved while it was
// read (since its open: rewritten in place, say), what was written may not
// be what the file holds, so it is reported (ReportChanged).  The change
// time is compared with the open's, to the nanosecond, so that the agent's
// own setting back of an earlier name's times never counts.
static void ReportChangeWhileRead(const SysObj* obj, const SysFileRec* file) {
  struct stat st;
  if (file->fd < 0 || cmnSys.fstat(file->fd, &st) != 0) return;
  const struct stat* opened = SysFileOpenStat();
  bool rewritten = st.st_ctim.tv_sec != opened->st_ctim.tv_sec || st.st_ctim.tv_nsec != opened->st_ctim.tv_nsec;
  if (st.st_size == obj->size && !rewritten) return;
  DbgPlain(-2, "[%s] %s changed while it was read: size %lld, now %lld%s", "TwBackupObj", obj->path,
           static_cast<long long>(obj->size), static_cast<long long>(st.st_size),
           rewritten ? "; its change time moved" : "");
  ReportChanged(obj, st.st_size, file->done);
}

// With small blocks a record takes a few KiB of a file's data at a time; a
// larger file is read in pieces of this size, each copied into as many
// records as it fills, so that the file costs one read per piece and not one
// per block.
static const int kReadPiece = 65536;

// Fills `room` bytes at `data` with the file's next bytes, as one read into
// the record would: first what is left of the piece, then straight from the
// file when the rest of the room is a piece or more or holds the rest of the
// file, else from a new piece.  The bytes filled; fewer than `room` only at
// the file's end or after a failed read (reported by the read).
static int FillFromFile(SysFileRec* file, char* data, int room, int* pieceAt, int* pieceEnd) {
  static std::vector<char> piece(kReadPiece);
  int n = 0;
  while (n < room) {
    if (*pieceAt < *pieceEnd) {
      int take = std::min(room - n, *pieceEnd - *pieceAt);
      memcpy(data + n, piece.data() + *pieceAt, static_cast<size_t>(take));
      *pieceAt += take;
      n += take;
      continue;
    }
    if (file->state != SYS_FILE_OPEN || file->remaining <= 0) break;
    int rest = room - n;
    if (rest >= kReadPiece || file->remaining <= rest) {
      int got = bdaSwitch.SysReadFile(file, data + n, static_cast<uint32_t>(rest));
      if (got > 0) n += got;
      break;
    }
    uint32_t size = static_cast<uint32_t>(std::min<int64_t>(file->remaining, kReadPiece));
    int got = bdaSwitch.SysReadFile(file, piece.data(), size);
    *pieceAt = 0;
    *pieceEnd = got > 0 ? got : 0;
    if (got <= 0) break;
  }
  return n;
}

void TwDumpFile(SysFileRec* file) {
  SysObj* obj = file->obj;
  if (opt.simulateData) BDA_REPORT("TwDumpFile", ERH_SEV_WARNING, BDA_MSG_SIMULATED, obj->path);
  int pieceAt = 0, pieceEnd = 0;  // the bytes of the piece not yet in a record
  int64_t at = file->done;        // offset of the next byte in the file
  int64_t sent = 0;
  while (pieceAt < pieceEnd || (file->state == SYS_FILE_OPEN && file->remaining > 0)) {
    int64_t left = (pieceEnd - pieceAt) + (file->state == SYS_FILE_OPEN ? file->remaining : 0);
    int want = static_cast<int>(std::min<int64_t>(left, kMaxRecord - DA_OBJDATA_FIXED));
    int room = 0;
    unsigned char* data = RmAllocObjData(want, &room);
    if (data == nullptr) {
      Fatal("TwDumpFile", BDA_MSG_WRITE_START);
      return;
    }
    int64_t offset = at;
    int n;
    if (opt.simulateData) {
      // Nothing is read: the whole area counts as the file's data.
      n = room;
      file->remaining -= n;
      file->done += n;
      file->state = file->remaining > 0 ? SYS_FILE_OPEN : SYS_FILE_END;
    } else {
      n = FillFromFile(file, reinterpret_cast<char*>(data), room, &pieceAt, &pieceEnd);
    }
    if (n <= 0) break;  // the end, or a failure (reported): nothing committed
    at += n;
    // Encoded, then encrypted, in place; the header stays in clear.
    DcTransform(data, static_cast<uint32_t>(n), "TwDumpFile");
    Must(RmWriteObjData(data, obj->objID, static_cast<uint32_t>(n), static_cast<uint32_t>(offset),
                        static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32), 0, dcRec.encodeWord),
         "TwDumpFile");
    sent += n;
    ProfAddDone(n);
    if (--dataCountdown <= 0) {
      dataCountdown = kCountdown;
      StatusCheck();
    }
  }
  if (file->state == SYS_FILE_END && sent != obj->size) ReportSizeChange(obj, sent, "TwDumpFile");
}

// ---- Listings -----------------------------------------------------------------

namespace {

// A listing record being filled: its start in the block, the room granted
// and the name bytes so far.
struct Listing {
  unsigned char* rec = nullptr;
  int room = 0;
  uint32_t used = 0;
};

// The bitmap of a listing record: bit i (bit i % 8 of byte i / 8) is 1 when
// the i-th name of the record is not part of the backup.  Nothing is
// allocated while only 0 bits were appended; the first 1 bit allocates whole
// 256-byte units, zeroed, and growth adds 256 zeroed bytes at a time.
struct ListBitmap {
  std::vector<unsigned char> bytes;
  uint32_t count = 0;
  bool any = false;
};

const uint32_t kBitmapUnit = 256;
const uint32_t kMaxListedNames = 65535;

// The bitmap bytes a record needs with the next bit appended: 0 while no 1
// bit is in it and the next one is 0.
uint32_t EnhIncBitmapBytes(const ListBitmap& b, int nextBit) {
  if (!b.any && nextBit == 0) return 0;
  return (b.count + 8) / 8;
}

void AppendBit(ListBitmap* b, int bit) {
  uint32_t need = b->count / 8 + 1;
  if (bit != 0 && !b->any) {
    b->bytes.assign((need + kBitmapUnit - 1) / kBitmapUnit * kBitmapUnit, 0);
    b->any = true;
  }
  if (b->any) {
    // 0 bits after the first 1 bit need their bytes as well.
    while (b->bytes.size() < need) b->bytes.resize(b->bytes.size() + kBitmapUnit, 0);
    if (bit != 0) b->bytes[b->count / 8] |= static_cast<unsigned char>(1u << (b->count % 8));
  }
  b->count++;
}

void CompleteListing(Listing* l, ListBitmap* bits, const SysObj* dir) {
  uint32_t mapBytes = 0;
  uint16_t mapBits = 0;
  if (opt.enhIncr > 0 && bits->any) {
    mapBytes = (bits->count + 7) / 8;
    mapBits = static_cast<uint16_t>(bits->count);
    memcpy(l->rec + DA_OBJDATA_FIXED + l->used, bits->bytes.data(), mapBytes);
  }
  uint32_t total = DA_OBJDATA_FIXED + l->used + mapBytes;
  uint32_t* seq = RmGetRecSeqPtr();
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_OBJ_DATA, DA_SUB_DIR_LIST, (*seq)++, total);
  DaRecHeaderPut(l->rec, &h);
  DaObjDataRecord b = {dir->objID,
                       0,
                       0,
                       static_cast<uint16_t>(l->used & 0xFFFFu),
                       static_cast<uint16_t>(DA_OBJDATA_FIXED),
                       0,
                       0,
                       static_cast<uint16_t>(l->used >> 16),
                       mapBits};
  DaObjDataRecPut(l->rec, &b);
  Must(BmWrite(static_cast<int>(total)), "TwDumpDir");
  *l = Listing{};
  std::fill(bits->bytes.begin(), bits->bytes.end(), 0);
  bits->count = 0;
  bits->any = false;
}

bool IsDirectoryType(int type) { return type == OBJ_DIR || type == OBJ_CDF || type == OBJ_DFSMNTPOINT; }

// The listing's stat results per directory (device, inode), by entry name.
using StatKey = std::pair<uint64_t, uint64_t>;
std::map<StatKey, std::unordered_map<std::string, SysObj>> listingStats;

StatKey KeyOf(const SysObj* dir) { return {dir->fullDev, dir->fullIno}; }

// The bit of the listed entry `name` (1: not part of the backup); an entry
// that belongs to it is compared with its catalogue record first.
int EntryBit(const SysObj* dir, const char* name, EnhIncDirContext* ctx) {
  std::string path = SysFullPath(name);
  SysObj o{};
  if (bdaSwitch.SysStatObj(path.c_str(), &o) == 0) return 1;
  TwKeepListingStat(dir, name, &o);
  if (TwIsExcluded(path.c_str())) return 1;
  if (IsDirectoryType(o.type)) {
    if (opt.skipDirectory && TwIsSkip(&o)) return 1;
  } else if (!TwIsOnly(&o) || TwIsSkip(&o)) {
    return 1;
  }
  EnhIncGetSetFileContext(ctx, &o, static_cast<uint32_t>(opt.startTime), ctx->state);
  return 0;
}

// Reserves a listing record with room for at least `bytes` after its
// header; false when the block has none (reported; the agent ends).
bool Reserve(Listing* l, uint32_t bytes) {
  l->rec = BmAlloc(kMaxRecord, static_cast<int>(DA_OBJDATA_FIXED + bytes), &l->room);
  if (l->rec != nullptr) return true;
  Fatal("TwDumpDir", BDA_MSG_WRITE_START);
  return false;
}

}  // namespace

void TwKeepListingStat(const SysObj* dir, const char* name, const SysObj* obj) {
  SysObj kept = *obj;
  kept.path = kept.name = kept.fakePath = nullptr;
  listingStats[KeyOf(dir)][name] = kept;
}

int TwTakeListingStat(const SysObj* dir, const char* name, SysObj* out) {
  auto d = listingStats.find(KeyOf(dir));
  if (d == listingStats.end()) return 0;
  auto e = d->second.find(name);
  if (e == d->second.end()) return 0;
  *out = e->second;
  d->second.erase(e);
  return 1;
}

void TwDropListingStats(const SysObj* dir) { listingStats.erase(KeyOf(dir)); }

void TwDumpDir(SysDirEntry* dir) {
  const SysObj* obj = dir->obj;
  Listing l;
  ListBitmap bits;
  bool ei = opt.enhIncr >= 0;
  bool keepBits = opt.enhIncr > 0;
  EnhIncDirContext ctx{};
  if (ei) EnhIncGetSetDirectoryContext(&ctx, obj->path, EI_MODE_LISTING);
  TwDropListingStats(obj);
  for (const char* name = bdaSwitch.SysReadDir(dir); name != nullptr; name = bdaSwitch.SysReadDir(dir)) {
    uint32_t n = static_cast<uint32_t>(strlen(name)) + 1;
    int bit = 0;
    if (keepBits) {
      if (bits.count >= kMaxListedNames && l.rec != nullptr) CompleteListing(&l, &bits, obj);
      // The stat of the entry may reuse SysPathName: the name is kept.
      std::string copy = name;
      bit = EntryBit(obj, copy.c_str(), &ctx);
      SysPathName[dir->pathLen < SYS_PATH_SIZE ? dir->pathLen : SYS_PATH_SIZE - 1] = '\0';
      if (l.rec != nullptr && DA_OBJDATA_FIXED + l.used + n + EnhIncBitmapBytes(bits, bit) >= static_cast<uint32_t>(l.room))
        CompleteListing(&l, &bits, obj);
      if (l.rec == nullptr && !Reserve(&l, n + EnhIncBitmapBytes(bits, bit))) return;
      memcpy(l.rec + DA_OBJDATA_FIXED + l.used, copy.c_str(), n);
    } else {
      if (l.rec != nullptr && DA_OBJDATA_FIXED + l.used + n >= static_cast<uint32_t>(l.room))
        CompleteListing(&l, &bits, obj);
      if (l.rec == nullptr && !Reserve(&l, n)) return;
      memcpy(l.rec + DA_OBJDATA_FIXED + l.used, name, n);
    }
    l.used += n;
    if (keepBits) AppendBit(&bits, bit);
  }
  if (l.rec != nullptr && l.used > 0) CompleteListing(&l, &bits, obj);
  if (ei) EnhIncPutDirectoryContext(&ctx, obj, static_cast<uint32_t>(opt.startTime), ctx.state);
}

// ---- Objects ------------------------------------------------------------------

// The data of an open file: with -compress a file above 1024 bytes goes
// through the compression library into compressed records, which carry no
// offsets; otherwise records at their offsets (TwDumpFile, which reports a
// size that changed).  True when TwDumpFile wrote it.
static bool DumpData(const SysObj* obj, SysFileRec* file) {
  if (!opt.compress) {
    TwDumpFile(file);
    return true;
  }
  DcStartFile(file);
  if (obj->size <= DC_PLAIN_MAX) {
    TwDumpFile(file);
    return true;
  }
  if (bdaDcLib.DcCompress(DcRead, DcWrite) == 0) Fatal("TwBackupObj", BDA_MSG_COMPRESS_FAILED);
  DcFlush();
  return false;
}

// After a file was read to the size of its stat, when the open found it
// changed since its stat (rewritten in place at the same size, say): its
// data is newer than the attributes recorded from the stat, so it is
// reported as one that changed while it was read (ReportChanged: 81/91, or
// 81/92 when it had grown).
static void ReportChangeBeforeOpen(const SysObj* obj, const SysFileRec* file) {
  DbgPlain(-2, "[%s] %s changed between its stat and its open (size %lld, now %lld)", "TwBackupObj", obj->path,
           static_cast<long long>(obj->size), static_cast<long long>(SysFileOpenStat()->st_size));
  ReportChanged(obj, SysFileOpenStat()->st_size, file->done);
}

// The records of a regular file that carries its data: 1 when it was
// handled, 0 when it could not be opened (reported by the open).
static int BackupFileData(SysObj* obj) {
  SysFileRec* file = bdaSwitch.SysOpenFile(obj);
  if (file->state == SYS_FILE_FAILED) return 0;  // reported by the open
  // The open's own stat of the descriptor against the walk's: size,
  // modification and change time to the nanosecond.
  bool changedBeforeOpen = SysObjUnchanged(obj, SysFileOpenStat()) == 0;
  if ((obj->objFlags & FLAG_HLINK_DATA) != 0) TwNoteHardLink(obj, FLAG_HLINK_DATA);
  Must(RmWriteObjAttr(obj), "TwBackupObj");
  EncryptionRecord(obj);
  DumpAttributes(obj);
  if (opt.lock) {
    bdaSwitch.SysLockFile(file);
    if (lockTestFile != nullptr) {
      DbgPlain(14, "[%s] lock test: %s held for %d ms", "TwBackupObj", obj->path, kLockTestPauseMs);
      DaSendHeld();
      CmnSleepMs(kLockTestPauseMs);
    }
  }
  bool plain = DumpData(obj, file);
  int failed = file->state == SYS_FILE_FAILED;
  int err = errno;
  if (file->state == SYS_FILE_END && !opt.simulateData) {
    if (file->done != obj->size) {
      if (!plain) ReportSizeChange(obj, file->done, "TwBackupObj");
    } else if (changedBeforeOpen) {
      ReportChangeBeforeOpen(obj, file);
    } else {
      ReportChangeWhileRead(obj, file);
    }
  }
  if (opt.lock) bdaSwitch.SysUnlockFile(file);
  // The access time goes back through the descriptor that read the file,
  // before it is closed.
  if (!opt.touch) bdaSwitch.SysResetDtx(obj);
  bdaSwitch.SysCloseFile(file);
  if (failed) {
    Must(RmWriteObjErr(obj, static_cast<uint32_t>(err)), "TwBackupObj");
  } else {
    Must(RmWriteObjEnd(obj, 0), "TwBackupObj");
    prof.objDone++;
  }
  return 1;
}

// A regular file: its hard-link flag (unless `carrier` gave it already),
// then its attribute record alone or its records with the data.  1 when it
// was handled, 0 when it could not be opened.
static int BackupFile(SysObj* obj, bool carrier) {
  if (!carrier && obj->nlink > 1) obj->objFlags |= static_cast<uint32_t>(TwSearchCatalog(obj));
  if ((obj->objFlags & FLAG_HLINK_ATTR) != 0) {
    Must(RmWriteObjAttr(obj), "TwBackupObj");
    EncryptionRecord(obj);
    TwNoteHardLink(obj, FLAG_HLINK_ATTR);
    return 1;
  }
  return BackupFileData(obj);
}

// A symbolic link: its target with the NUL in one data record, never
// encoded or encrypted.
static void BackupLink(SysObj* obj) {
  Must(RmWriteObjAttr(obj), "TwBackupObj");
  DumpAttributes(obj);
  const char* target = bdaSwitch.SysReadLink(obj);
  if (target == nullptr) {
    Must(RmWriteObjErr(obj, static_cast<uint32_t>(errno)), "TwBackupObj");
    return;
  }
  int n = static_cast<int>(strlen(target)) + 1;
  int length = static_cast<int>(DA_OBJDATA_FIXED) + n;
  int granted = 0;
  unsigned char* rec = BmAlloc(length, length, &granted);
  if (rec == nullptr) {
    Fatal("TwBackupObj", BDA_MSG_WRITE_START);
    return;
  }
  memcpy(rec + DA_OBJDATA_FIXED, target, static_cast<size_t>(n));
  Must(RmWriteObjData(rec + DA_OBJDATA_FIXED, obj->objID, static_cast<uint32_t>(n), 0, 0, 0, 0), "TwBackupObj");
  Must(RmWriteObjEnd(obj, 0), "TwBackupObj");
  prof.objDone++;
}

// The last directory whose listing the backup pass wrote (device, inode):
// the walk opens it again right after, and reports when it cannot.
static std::pair<uint64_t, uint64_t> lastListed;

int TwWasListed(const SysObj* dir) { return lastListed == std::make_pair(dir->fullDev, dir->fullIno) ? 1 : 0; }

// The directory whose listing the walk asked to be left open, and its stack
// entry once it was.
static const SysObj* keepOpenFor;
static SysDirEntry* keptOpen;

void TwKeepListingOpen(const SysObj* dir) { keepOpenFor = dir; }

SysDirEntry* TwTakeListingOpen(const SysObj* dir) {
  SysDirEntry* entry = keptOpen;
  keptOpen = nullptr;
  keepOpenFor = nullptr;
  if (entry == nullptr) return nullptr;
  // Left open just before, with nothing opened above it since.
  if (entry->obj != dir || SysDirNext == 0 || &SysDirArray[SysDirNext - 1] != entry)
    ErhAssert("TwTakeListingOpen", rcsid, __LINE__);
  SysRewindDir(entry);
  return entry;
}

// The records of `obj` by its type; `carrier`: a hard-linked file or device
// written as the occurrence that carries its group (FLAG_HLINK_DATA set).
static int BackupObj(SysObj* obj, bool carrier) {
  bool config = opt.configuration == 1 || opt.configuration == 2;
  switch (obj->type) {
    case OBJ_DIR:
    case OBJ_CDF:
    case OBJ_DFSMNTPOINT: {
      if (config) obj->objFlags |= FLAG_CONFIG_OBJ;
      lastListed = {};
      Must(RmWriteObjAttr(obj), "TwBackupObj");
      // Opened first, so that its ACLs are read through its descriptor.
      SysDirEntry* dir = TwOpenDir(obj);
      int err = errno;
      DumpAttributes(obj);
      if (dir == nullptr) {
        Must(RmWriteObjErr(obj, static_cast<uint32_t>(err)), "TwBackupObj");
        break;
      }
      TwDumpDir(dir);
      // A read that failed part-way (reported by the switch) cut the
      // listing: the directory ends with the error, as one that cannot be
      // opened does, and the walk still takes the names read before it.
      int readErr = SysDirReadError(dir);
      // The walk of its entries reads the same stream again when it asked.
      if (keepOpenFor == obj)
        keptOpen = dir;
      else
        TwCloseDir(dir);
      lastListed = {obj->fullDev, obj->fullIno};
      if (readErr != 0) {
        Must(RmWriteObjErr(obj, static_cast<uint32_t>(readErr)), "TwBackupObj");
        break;
      }
      Must(RmWriteObjEnd(obj, 0), "TwBackupObj");
      prof.objDone++;
      break;
    }
    case OBJ_FILE:
      if (config) obj->objFlags |= FLAG_CONFIG_OBJ;
      if (BackupFile(obj, carrier) == 0) return 0;
      if ((obj->objFlags & FLAG_HLINK_ATTR) != 0) return 1;
      break;
    case OBJ_FIFO:
    case OBJ_BDEV:
    case OBJ_CDEV:
    case OBJ_SOCKET:
    case OBJ_NETSPEC:
    case OBJ_DOOR:
      if (!carrier && obj->nlink > 1) obj->objFlags |= static_cast<uint32_t>(TwSearchCatalog(obj));
      TwNoteHardLink(obj, obj->objFlags & (FLAG_HLINK_DATA | FLAG_HLINK_ATTR));
      Must(RmWriteObjAttr(obj), "TwBackupObj");
      EncryptionRecord(obj);
      DumpAttributes(obj);
      Must(RmWriteObjEnd(obj, 0), "TwBackupObj");
      if (!opt.touch) bdaSwitch.SysResetDtx(obj);
      prof.objDone++;
      break;
    case OBJ_SLINK:
    case OBJ_ALIAS:
      BackupLink(obj);
      break;
    default:
      BDA_REPORT("TwBackupObj", ERH_SEV_WARNING, BDA_MSG_UNKNOWN_TYPE, obj->path);
      return 0;
  }
  if ((obj->objFlags & FLAG_HLINK_ATTR) == 0 && obj->type != OBJ_FILE) ProfAddDone(obj->size);
  if (opt.log) TwListObj(obj);
  StatusCheck();
  return 1;
}

int TwBackupObj(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("TwBackupObj", rcsid, __LINE__);
  return BackupObj(obj, false);
}

// ---- Hard-link groups left without their data ------------------------------------

// Writes the object `path` names as the occurrence that carries the group
// `e`, when it still is the group's object: true when it was written.  The
// name is reached as a path given whole (the walk is over: from the
// volume's descriptor, following only the links the rule allows), checked
// quietly first, and opened only as the group's device and inode.
static bool CarryGroupAs(const TwCatEntry* e, const char* path) {
  struct stat st;
  uint32_t level = 0;
  int followed = 0;
  if (SysStatPath(path, 0, &st, &level, &followed) != 0 || static_cast<uint64_t>(st.st_dev) != e->fullDev ||
      static_cast<uint64_t>(st.st_ino) != e->fullIno)
    return false;
  std::string name = path;
  SysObj obj{};
  if (bdaSwitch.SysStatObj(name.c_str(), &obj) == 0 || obj.fullDev != e->fullDev || obj.fullIno != e->fullIno)
    return false;
  char fake[SYS_MAPPED_MAX + 1];
  if (opt.fakeVolume != nullptr) {
    obj.fakePath = SysMapFakeName(obj.path, fake, opt.volume, opt.fakeVolume);
    if (obj.fakePath == nullptr) return false;  // too long to record: reported
  }
  if (obj.type == OBJ_FILE && opt.simulateData != 0 && opt.simulatedFileSize != 0)
    obj.size = static_cast<int64_t>(opt.simulatedFileSize) << 20;
  obj.objFlags |= FLAG_HLINK_DATA;
  DbgPlain(-2, "[%s] %s carries the data of its hard-link group", "TwFinishHardLinks", path);
  return BackupObj(&obj, true) == 1;
}

void TwFinishHardLinks(void) {
  if (!opt.hlink) return;
  for (int32_t i = 0; i < catNext; i++) {
    const TwCatEntry* e = &catArray[i];
    if (e->carried) continue;
    bool announced = false;
    for (int j = 0; j < e->paths.count; j++) announced = announced || e->paths.flags[j] != 0;
    if (!announced) continue;
    bool carried = false;
    for (int j = 0; j < e->paths.count && !carried; j++) carried = CarryGroupAs(e, e->paths.items[j]);
    if (carried) continue;
    // No name leads to the object any more: every name written with its
    // attributes only is left without data.
    for (int j = 0; j < e->paths.count; j++)
      if (e->paths.flags[j] != 0)
        BDA_REPORT("TwFinishHardLinks", ERH_SEV_MINOR, BDA_MSG_HLINK_MISSING, e->paths.items[j], catNext);
  }
}
