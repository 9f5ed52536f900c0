// The enhanced-incremental client (see enhincr.h).
//
// Invariants: eiBkupState word 0 is 201 exactly while the library holds the
// database open for this agent; every library call goes through
// eiCatalogue and is made only while word 0 is 201 (the calls of the
// contexts) or from EnhIncInit/EnhIncExit.  A directory context is owned by
// its caller; the library keeps nothing of it.
#include "bda/enhincr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>
#include <filesystem>

#include "bda/bdaopt.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/crc.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "dacmn/linkrule.h"
#include "shared/bdamsg.h"

// Decides which files an incremental backup must take when their own times don't show it, by
// keeping a checksum, a change time and an inode for each object in a catalogue per mount point.
// EnhIncInit finds or makes the database folder, clears an older layout and opens the library. The
// walk then gets a directory's state first, passes it on to the file calls that use the
// directory's key, and stores the directory record. EnhIncFileCheck reads the times stamped on the
// file records to pick files. All of them share eiBkupState, which counts errors, can switch the
// feature off in the middle of a session, and decides the flags and closing message of
// EnhIncEndStatus.
static const char rcsid[] = "$Id: /src/da/bda/enhincr.cpp#1 $";

static const char kLogName[] = "enhincr.log";
static const int kTrace = 20;

// The status word is 0 while closed, IXCAT_SUCCESS while usable and -1 once switched off; after a
// failed open it holds the library's error for a moment. The repository word becomes 1 on a
// successful open and -1 when the path or database can't be used. Being a global, the array starts
// as zeros, which reads as closed and not complete.
int32_t eiBkupState[EI_STATE_WORDS];

// The initialiser is positional, so the functions must stay in the order of the struct's fields.
const EnhIncCatalogue eiCatalogueLibrary = {IXCATInit,
                                            IXCATPurgeIXCAT,
                                            IXCATGetDBErrorMsg,
                                            IXCATGetDirectoryRecord,
                                            IXCATCreateDirectoryRecord,
                                            IXCATPutDirectoryRecord,
                                            IXCATGetFileInfo,
                                            IXCATPutFileInfo,
                                            IXCATDirectoryTraversalComplete,
                                            IXCATExit};
// A writable copy of the table above: assigning to it redirects the library calls made in the
// functions below.
EnhIncCatalogue eiCatalogue = eiCatalogueLibrary;

#define EI_LOG(...) DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, kLogName, __VA_ARGS__)

// False for 0 and for -1 alike, so one test covers a database that was never opened and one
// switched off after errors.
static bool IsOpen(void) { return eiBkupState[EI_STATE_STATUS] == IXCAT_SUCCESS; }

// ---- Settings -------------------------------------------------------------------

namespace {

// The limits are inclusive and in the unit the setting is read in; EnhIncFillSettings does the
// conversion afterwards.
struct SettingRow {
  const char* name;
  uint32_t minimum, maximum, fallback;
};

// Units read: days, days, minutes, MiB, rows.
const SettingRow kSettings[] = {
    {"ZR4_ENHINC_DELETE_INTERVAL", 30, 365, 30},      {"ZR4_ENHINC_DELETE_THRESHOLD", 30, 365, 30},
    {"ZR4_ENHINC_LOCK_TIMEOUT", 10, 120, 60},         {"ZR4_ENHINC_MAX_MEMORY_LIMIT", 50, 8192, 100},
    {"ZR4_ENHINC_SQLITE_MAX_ROWS", 1, 1000000, 10000},
};

const SettingRow* FindSetting(const char* name) {
  for (const SettingRow& row : kSettings)
    if (strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

// The fallback is loaded into value before the environment is read, and the result still goes
// through the range check.
uint32_t ReadSetting(const char* name) {
  const SettingRow* row = FindSetting(name);
  int value = row != nullptr ? static_cast<int>(row->fallback) : 0;
  EnvReadInt(name, &value);
  return SetZeltrcVariable(name, value);
}

}  // namespace

// Returns the value to use, not a success code; an unknown name gives 0, which lies below the
// minimum of every row.
uint32_t SetZeltrcVariable(const char* name, int32_t value) {
  const SettingRow* row = FindSetting(name);
  if (row == nullptr) {
    DbgPlain(-2, "[%s] unknown setting %s", "SetZeltrcVariable", name != nullptr ? name : "");
    return 0;
  }
  // Unsigned: a negative value is out of range as well.
  uint32_t u = static_cast<uint32_t>(value);
  // A value out of range is replaced by the fallback, not moved to the nearest limit: a delete
  // interval of 400 becomes 30, not 365.
  if (u < row->minimum || u > row->maximum) {
    DbgPlain(kTrace, "[%s] %s=%d is outside %u..%u, using %u", "SetZeltrcVariable", name, value, row->minimum,
             row->maximum, row->fallback);
    return row->fallback;
  }
  return u;
}

void EnhIncFillSettings(daZeltrcRec* s) {
  *s = daZeltrcRec{};
  // Days become seconds; the largest, 365 * 86400 = 31,536,000, fits 32 bits.
  s->deleteInterval = ReadSetting("ZR4_ENHINC_DELETE_INTERVAL") * 86400u;
  s->deleteThreshold = ReadSetting("ZR4_ENHINC_DELETE_THRESHOLD") * 86400u;
  s->lockTimeout = ReadSetting("ZR4_ENHINC_LOCK_TIMEOUT") * 60u;
  // Widened before the multiplication, because the maximum of 8192 MiB is 8,589,934,592 bytes and
  // would overflow 32 bits.
  s->memoryLimit = static_cast<uint64_t>(ReadSetting("ZR4_ENHINC_MAX_MEMORY_LIMIT")) * 1048576u;
  s->maxRows = static_cast<int32_t>(ReadSetting("ZR4_ENHINC_SQLITE_MAX_ROWS"));
  // From here on the library is handed the agent's own trace, memory, string and checksum
  // functions through the settings record.
  s->traceHeaderFn = DbgMessageM;
  s->traceFn = DbgPlain;
  s->reserved = nullptr;
  s->mallocFn = safe_malloc;
  s->freeFn = safe_free;
  s->strLenFn = StrLen;
  s->crcFn = CmnGenerateCRC;
}

// ---- Messages and errors ----------------------------------------------------------

int EnhIncGetNlsErrorCode(int status) {
  struct Row {
    int status, number, severity;
  };
  static const Row kRows[] = {
      {IXCAT_TIMEOUT, EI_MSG_TIMEOUT, ERH_SEV_MAJOR},     {IXCAT_NOT_FOUND, EI_MSG_NOT_FOUND, ERH_SEV_MINOR},
      {IXCAT_ERR_PERM, EI_MSG_PERM, ERH_SEV_MAJOR},       {IXCAT_ERR_READONLY, EI_MSG_READONLY, ERH_SEV_MAJOR},
      {IXCAT_ERR_IOERR, EI_MSG_IOERR, ERH_SEV_MAJOR},     {IXCAT_ERR_CORRUPT, EI_MSG_CORRUPT, ERH_SEV_MAJOR},
      {IXCAT_ERR_FULL, EI_MSG_FULL, ERH_SEV_MAJOR},       {IXCAT_ERR_NOTADB, EI_MSG_NOTADB, ERH_SEV_MAJOR},
  };
  // A status without a row is still reported, as minor and under the general number.
  int number = EI_MSG_STATUS, severity = ERH_SEV_MINOR;
  for (const Row& r : kRows)
    if (r.status == status) {
      number = r.number;
      severity = r.severity;
    }
  // Reports the status itself and returns the number, so that callers can put it into a second
  // message that says what was being done. One failure therefore usually shows as two reports.
  BDA_REPORT("EnhIncGetNlsErrorCode", severity, number, status);
  return number;
}

// The message number of a library status, reported.
static int MessageOf(int status) { return EnhIncGetNlsErrorCode(eiCatalogue.GetDBErrorMsg(status)); }

// Counts an error against the session and switches the feature off when there are too many. With
// the repository word at -1 nothing is counted: the first call switches off at once, and later
// calls return because the status is already -1.
void EnhIncSeriousError(void) {
  if (eiBkupState[EI_STATE_REPOSITORY] != -1) {
    uint32_t count = static_cast<uint32_t>(++eiBkupState[EI_STATE_SERIOUS]);
    // Once a directory has been stored the database has proved to work, so more errors are
    // tolerated. With none stored, errors 1 to 4 pass and the 5th switches off; otherwise 1 to 19
    // pass and the 20th does.
    uint32_t limit = eiBkupState[EI_STATE_DIRS_STORED] > 0 ? 19u : 4u;
    if (count <= limit) return;
    DbgPlain(-2, "Multiple serious errors (%u times) => disabling further attempts.", count);
    EI_LOG("Multiple serious errors (%u times) => disabling further attempts.", count);
    BDA_REPORT("EnhIncSeriousError", ERH_SEV_MAJOR, EI_MSG_TOO_MANY, static_cast<int>(count));
  } else if (eiBkupState[EI_STATE_STATUS] == -1) {
    return;
  }
  // From here IsOpen fails, so the context calls make no further library calls, and the backup no
  // longer counts as complete.
  eiBkupState[EI_STATE_STATUS] = -1;
  eiBkupState[EI_STATE_COMPLETE] = 0;
}

// ---- Checksum -----------------------------------------------------------------------

static void PutLe(unsigned char* p, uint64_t v, int bytes) {
  // Lowest byte first whatever the machine's byte order, so the checksum doesn't depend on the
  // host.
  for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The result is stored in the catalogue and compared in later sessions, so a change to the
// offsets, widths or block size would make unchanged files look changed. Bytes 28 to 31 and 40 to
// 47 stay zero but are part of the sum. Change time and inode are left out because the records
// hold them separately.
uint32_t EnhIncAttrChecksum(const SysObj* obj) {
  unsigned char block[48] = {};
  uint64_t size = static_cast<uint64_t>(obj->size);
  PutLe(block + 0, static_cast<uint32_t>(obj->type), 4);
  PutLe(block + 4, obj->objFlags, 4);
  PutLe(block + 8, size & 0xFFFFFFFFu, 4);
  PutLe(block + 12, size >> 32, 4);
  PutLe(block + 16, obj->uid, 4);
  PutLe(block + 20, obj->gid, 4);
  PutLe(block + 24, obj->mode, 4);
  PutLe(block + 32, static_cast<uint64_t>(obj->mtime), 8);
  return CmnGenerateCRC(block, sizeof block);
}

// ---- Paths and the old layout ---------------------------------------------------------

// M: the normalised mount point with every '/' turned '_'.
static std::string Mangled(const char* mountPoint) {
  // A mount point normalised to /home/data gives _home_data; a null one is treated as the empty
  // string.
  char normal[1024];
  StrPathNormalize(mountPoint != nullptr ? mountPoint : "", 0, normal);
  std::string m = normal;
  for (char& c : m)
    if (c == '/') c = '_';
  return m;
}

// This is the same folder that holds the new database file, which is why the cleanup removes
// chosen children and not the folder. The buffer must hold 1024 bytes.
void CreateOldRepositoryPath(const char* mountPoint, char* buffer) {
  std::string dir = std::string(cmnPanEnhincrDB) + "/" + Mangled(mountPoint);
  StrCopy(buffer, dir.c_str(), 1023);
}

// For /data the result is _data/EnhInc_data.db below cmnPanEnhincrDB. The path is written only
// when 0 is returned, and its buffer must hold 1024 bytes.
int EnhIncComputeDBFilePath(const char* mountPoint, char* path) {
  std::string m = Mangled(mountPoint);
  std::string dir = std::string(cmnPanEnhincrDB) + "/" + m;
  std::string file = dir + "/EnhInc" + m + ".db";
  // 1023 characters and the terminating zero just fill the callers' buffers.
  if (file.size() > 1023) {
    DbgPlain(-2, "[%s] database path too long for %s", "EnhIncComputeDBFilePath", mountPoint);
    eiBkupState[EI_STATE_REPOSITORY] = -1;
    return 1;
  }
  struct stat st;
  if (cmnSys.stat(dir.c_str(), &st) != 0) {
    // With the feature off no folder is made, and its absence is not an error: the state words
    // stay as they are.
    if (opt.enhIncr == 0) return 1;
    std::string why;
    // Every folder missing on the way (on a fresh host nothing below
    // /var/opt is there) owner-only; the catalogue's own 0600 (its owner is
    // root).
    if (!DaMakeOwnFolders(dir.c_str(), 0600, &why)) {
      BDA_REPORT("EnhIncComputeDBFilePath", ERH_SEV_MAJOR, EI_MSG_MKDIR, dir.c_str(), why.c_str());
      // Must be set before the call below, which then switches off at once and doesn't wait for a
      // fifth error.
      eiBkupState[EI_STATE_REPOSITORY] = -1;
      EnhIncSeriousError();
      return 1;
    }
  }
  memcpy(path, file.c_str(), file.size() + 1);
  return 0;
}

// Returns 0 when the path exists and 1 when stat fails for whatever reason. It is also used on the
// new database file, so 1 there means there is no database yet.
int CheckIfOldEIRepositoryExistsForMntPoint(const char* path) {
  struct stat st;
  return cmnSys.stat(path, &st) != 0 ? 1 : 0;
}

// True when the directory holds any entry but "." and "..".
static bool HoldsEntries(const char* dir) {
  DIR* d = cmnSys.opendir(dir);
  // A folder that can't be opened counts as empty, so no cleanup is tried on it.
  if (d == nullptr) return false;
  bool any = false;
  for (struct dirent* e = cmnSys.readdir(d); e != nullptr && !any; e = cmnSys.readdir(d))
    any = strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  cmnSys.closedir(d);
  return any;
}

// Returns 2 when old data stands in the way of an incremental backup, and 0 otherwise, even if
// some removals failed.
int CleanupUpOldEnhIncrRepository(const char* mountPoint, const char* dbPath) {
  if (opt.enhIncr == 0) return 0;
  char old[1024];
  CreateOldRepositoryPath(mountPoint, old);
  // Entries without a database file are taken as the old layout; once the database exists the
  // folder is left alone.
  if (!HoldsEntries(old) || CheckIfOldEIRepositoryExistsForMntPoint(dbPath) == 0) return 0;
  // Only a full backup may drop the old data. An incremental one leaves it in place, and
  // EnhIncInit reports it and gives up.
  if (opt.boSinceTime != 0) return 2;
  for (int i = 0; i < 256; i++) {
    static const char kHex[] = "0123456789ABCDEF";
    // Builds the folder names 00 to FF from the two hex digits: i = 167 gives A and 7, so A7.
    std::string sub = std::string(old) + "/" + kHex[i >> 4] + kHex[i & 15];
    struct stat st;
    if (cmnSys.lstat(sub.c_str(), &st) != 0) {
      DbgPlain(kTrace, "[%s] %s is missing", "CleanupUpOldEnhIncrRepository", sub.c_str());
      continue;
    }
    std::error_code ec;
    // The error_code form doesn't throw on a file system error, so one stubborn folder is traced
    // and the loop goes on.
    std::filesystem::remove_all(sub, ec);
    if (ec)
      DbgPlain(-2, "[%s] cannot remove %s: %s", "CleanupUpOldEnhIncrRepository", sub.c_str(), ec.message().c_str());
  }
  std::string cts = std::string(old) + "/_0.cts";
  if (cmnSys.unlink(cts.c_str()) != 0)
    DbgPlain(-2, "[%s] cannot remove %s: errno %d", "CleanupUpOldEnhIncrRepository", cts.c_str(), errno);
  return 0;
}

// ---- Opening and closing --------------------------------------------------------------

int EnhIncInit(void) {
  // Returns 0 when the database is open, 2 when an old layout blocks an incremental backup, and 1
  // in the other cases.
  char dbPath[1024];
  if (EnhIncComputeDBFilePath(opt.volume, dbPath) != 0) return 1;
  // Judges by the absence of the database file, so it has to run before Init is called on that
  // path.
  int old = CleanupUpOldEnhIncrRepository(opt.volume, dbPath);
  if (CheckIfOldEIRepositoryExistsForMntPoint(dbPath) == 1) {
    // With the feature off an existing database is still opened, but a missing one is not created.
    if (opt.enhIncr == 0) return 1;
    if (old == 2) {
      BDA_REPORT("EnhIncInit", ERH_SEV_MAJOR, EI_MSG_OLD_LAYOUT, opt.volume != nullptr ? opt.volume : "");
      return 2;
    }
  }
  daZeltrcRec settings;
  EnhIncFillSettings(&settings);
  int status = eiCatalogue.Init(dbPath, &settings, opt.startTime);
  eiBkupState[EI_STATE_STATUS] = status;
  if (status == IXCAT_SUCCESS) {
    eiBkupState[EI_STATE_REPOSITORY] = 1;
    eiBkupState[EI_STATE_COMPLETE] = 1;
    if (opt.enhIncr != 0) {
      int purge = eiCatalogue.Purge(opt.startTime);
      // Not due and done are both normal results. Any other is reported as minor, and the session
      // keeps its open database.
      if (purge != IXCAT_PURGE_NOT_DUE && purge != IXCAT_PURGE_DONE) {
        int number = MessageOf(purge);
        BDA_REPORT("EnhIncInit", ERH_SEV_MINOR, EI_MSG_PURGE, dbPath, number);
      }
    }
    return 0;
  }
  eiBkupState[EI_STATE_FAILED_OPENS]++;
  if (opt.enhIncr < 4) eiBkupState[EI_STATE_COMPLETE] = 0;
  DbgPlain(-2, "Cannot open the repository, errcode=%d  => disabling further attempts", status);
  EI_LOG("Cannot open the repository, errcode=%d  => disabling further attempts", status);
  if (opt.enhIncr == 0) {
    // With the feature off a failed open goes back to plain closed, so EnhIncExit does nothing and
    // EnhIncEndStatus doesn't take it for a switch-off.
    eiBkupState[EI_STATE_STATUS] = 0;
  } else {
    int number = MessageOf(status);
    BDA_REPORT("EnhIncInit", ERH_SEV_MAJOR, EI_MSG_OPEN, dbPath, number);
    // Set first so that EnhIncSeriousError switches off at once and doesn't count this as one
    // error among several.
    eiBkupState[EI_STATE_REPOSITORY] = -1;
    EnhIncSeriousError();
  }
  return 1;
}

void EnhIncExit(void) {
  // A session switched off by too many errors has status -1 but repository 1, so it passes this
  // test and its database is still closed.
  if (eiBkupState[EI_STATE_STATUS] == 0 || eiBkupState[EI_STATE_REPOSITORY] == -1) return;
  // Cleared before the library is closed, so a second call returns early and no context call gets
  // through.
  eiBkupState[EI_STATE_STATUS] = 0;
  int status = eiCatalogue.Exit();
  if (status != IXCAT_SUCCESS) MessageOf(status);
}

// ---- Contexts -------------------------------------------------------------------------

int EnhIncGetSetDirectoryContext(EnhIncDirContext* ctx, const char* path, int mode) {
  // The path is cut to the size of the context's array, and the cut form is what the catalogue is
  // asked for.
  StrCopy(ctx->path, path, sizeof ctx->path - 1);
  if (!IsOpen()) {
    ctx->state = EI_DIR_NONE;
    return EI_DIR_NONE;
  }
  SDirectoryRecord record{};
  int status = eiCatalogue.GetDirectoryRecord(ctx->path, &record, &ctx->key);
  int state = EI_DIR_NONE;
  if (status == IXCAT_SUCCESS) {
    ctx->startTime = static_cast<uint32_t>(opt.startTime);
    // A record older than the base backup can't vouch for what happened since, so its directory is
    // handled as new. With origSinceTime 1000, a record of 1000 is known and one of 999 is new.
    state = static_cast<int64_t>(record.backupTime) >= opt.origSinceTime ? EI_DIR_KNOWN : EI_DIR_NEW;
  } else if (status == IXCAT_NOT_FOUND) {
    if (opt.enhIncr == 0) {
      state = EI_DIR_NONE;
    } else if (mode == EI_MODE_CATALOG) {
      state = EI_DIR_NEW;
    } else if (mode == EI_MODE_BACKUP) {
      // In this mode the record should already exist. A missing one counts as a serious error, the
      // state stays EI_DIR_NONE and the backup is no longer complete.
      int number = EnhIncGetNlsErrorCode(IXCAT_NOT_FOUND);
      BDA_REPORT("EnhIncGetSetDirectoryContext", ERH_SEV_MINOR, EI_MSG_DIR_MISSING, ctx->path, number);
      EnhIncSeriousError();
      eiBkupState[EI_STATE_COMPLETE] = 0;
    } else {
      int created = eiCatalogue.CreateDirectoryRecord(ctx->path, &ctx->key);
      if (created == IXCAT_SUCCESS) {
        state = EI_DIR_NEW;
      } else {
        int number = MessageOf(IXCAT_NOT_FOUND);
        BDA_REPORT("EnhIncGetSetDirectoryContext", ERH_SEV_MINOR, EI_MSG_DIR_CREATE, ctx->path, number);
        EnhIncSeriousError();
      }
    }
  } else {
    int number = MessageOf(status);
    BDA_REPORT("EnhIncGetSetDirectoryContext", ERH_SEV_MINOR, EI_MSG_LOOKUP, ctx->path, number);
  }
  ctx->state = static_cast<uint32_t>(state);
  DbgPlain(kTrace, "[%s] %s mode %d: status %d state %d", "EnhIncGetSetDirectoryContext", ctx->path, mode, status,
           state);
  return state;
}

// Stores the file record of `name`; a failure is reported.
static void StoreFile(EnhIncDirContext* ctx, const char* name, SFileRecord* record) {
  int status = eiCatalogue.PutFileInfo(ctx->key, name, record, 0);
  if (status != IXCAT_SUCCESS) {
    int number = MessageOf(status);
    BDA_REPORT("EnhIncGetSetFileContext", ERH_SEV_MINOR, EI_MSG_STORE, name, number);
  }
}

static void LogNewFile(const SysObj* obj) {
  if ((opt.enhIncrLog & EI_LOG_NEW) != 0) EI_LOG("New file: %s", obj->path);
}

// Brings the record of one file up to date. The start time is written only when the file is new or
// changed, and that stamp is what EnhIncFileCheck later compares.
void EnhIncGetSetFileContext(EnhIncDirContext* ctx, const SysObj* obj, uint32_t startTime, uint32_t state) {
  if (ctx == nullptr || state == EI_DIR_NONE || opt.enhIncr <= 0 || !IsOpen()) return;
  SFileRecord fresh = {startTime, EnhIncAttrChecksum(obj), static_cast<uint32_t>(obj->ctime),
                       static_cast<uint32_t>(obj->objID)};
  if (state == EI_DIR_NEW) {
    LogNewFile(obj);
    // In a new directory the record is written without looking at an earlier one.
    StoreFile(ctx, obj->name, &fresh);
    return;
  }
  if (state != EI_DIR_KNOWN) return;
  SFileRecord stored{};
  int status = eiCatalogue.GetFileInfo(ctx->key, obj->name, &stored);
  if (status == IXCAT_SUCCESS) {
    // The change time counts only when opt.touch is set; the checksum and inode always do.
    bool same = stored.attrChecksum == fresh.attrChecksum && stored.inode == fresh.inode &&
                (!opt.touch || stored.ctime == fresh.ctime);
    // Leaving the record untouched keeps its older time, so an unchanged file isn't selected
    // later.
    if (same) return;
    // Logged only when the modification time is not after boSinceTime, that is, when that time
    // alone would not show the change.
    if (obj->mtime <= opt.boSinceTime && (opt.enhIncrLog & EI_LOG_DETECTIONS) != 0)
      EI_LOG("File properties have changed : %s", obj->path);
    StoreFile(ctx, obj->name, &fresh);
  } else if (status == IXCAT_NOT_FOUND) {
    LogNewFile(obj);
    StoreFile(ctx, obj->name, &fresh);
  } else {
    int number = MessageOf(status);
    BDA_REPORT("EnhIncGetSetFileContext", ERH_SEV_MINOR, EI_MSG_LOOKUP, obj->name, number);
  }
}

void EnhIncPutDirectoryContext(EnhIncDirContext* ctx, const SysObj* dir, uint32_t startTime, uint32_t state) {
  if (ctx == nullptr || !IsOpen()) return;
  // With the feature off, only a directory that is already known gets its record refreshed.
  if ((state == EI_DIR_NEW || state == EI_DIR_NONE) && opt.enhIncr <= 0) return;
  // The start time stored here is what EnhIncGetSetDirectoryContext compares with origSinceTime in
  // a later session.
  SDirectoryRecord record = {startTime, EnhIncAttrChecksum(dir), static_cast<uint32_t>(dir->ctime),
                             static_cast<uint32_t>(dir->objID)};
  int status = eiCatalogue.PutDirectoryRecord(ctx->key, &record);
  if (status == IXCAT_SUCCESS) {
    // The first stored directory also raises the limit in EnhIncSeriousError from 4 errors to 19.
    eiBkupState[EI_STATE_DIRS_STORED]++;
    if (state == EI_DIR_NEW && (opt.enhIncrLog & EI_LOG_NEW) != 0) EI_LOG("New directory: %s", ctx->path);
    return;
  }
  int number = MessageOf(status);
  BDA_REPORT("EnhIncPutDirectoryContext", ERH_SEV_MINOR, EI_MSG_STORE, ctx->path, number);
  EnhIncSeriousError();
}

void EnhIncDirectoryTraversalComplete(EnhIncDirContext* ctx) {
  if (ctx == nullptr || !IsOpen()) return;
  eiCatalogue.DirectoryTraversalComplete(ctx->key);
}

// Returns 1 when the file is to be taken and 0 when the catalogue gives no reason to.
int EnhIncFileCheck(EnhIncDirContext* ctx, const char* name, int mode) {
  // Without a since time the backup is full, so each file is taken without asking the catalogue.
  if (opt.boSinceTime == 0) return 1;
  if (ctx == nullptr || !IsOpen()) return 0;
  SFileRecord record{};
  int status = eiCatalogue.GetFileInfo(ctx->key, name, &record);
  if (status == IXCAT_SUCCESS) {
    // The record's time moves only when the file changes, so a later time means a change after the
    // base backup. With origSinceTime 1000, a record of 1000 gives 0 and one of 1001 gives 1.
    if (static_cast<int64_t>(record.backupTime) <= opt.origSinceTime) return 0;
    if ((opt.enhIncrLog & EI_LOG_DETECTIONS) != 0)
      EI_LOG("Detected via enhanced incremental (%s): %s",
             static_cast<int64_t>(record.backupTime) < opt.boSinceTime ? "old detection" : "new detection", name);
    return 1;
  }
  // Reached when the record is missing or can't be read. Catalogue mode and levels from 3 up take
  // the file to be sure; lower levels pass it over and give up the claim to be complete.
  if (mode == EI_MODE_CATALOG) return 1;
  if (opt.enhIncr < 3) {
    eiBkupState[EI_STATE_COMPLETE] = 0;
    return 0;
  }
  return 1;
}

// ---- End of the session -----------------------------------------------------------------

uint32_t EnhIncEndStatus(void) {
  int32_t full = eiBkupState[EI_STATE_FULL_FILES];
  if (full > 0) {
    EI_LOG("Due to a change of the backup space, %d files were backed up in full mode.", full);
    BDA_REPORT("EnhIncEndStatus", ERH_SEV_WARNING, EI_MSG_FULL_FILES, full);
  }
  uint32_t flags = opt.configuration != 0 ? EI_END_CONFIGURATION : 0;
  // With the feature off and no switch-off, the flags depend only on whether it was requested. A
  // status of -1 goes on to the checks below even then.
  if (opt.enhIncr <= 0 && eiBkupState[EI_STATE_STATUS] != -1)
    return flags | (opt.eiRequested ? EI_END_IN_USE | EI_END_COMPLETE : 0);
  flags |= EI_END_IN_USE;
  if (eiBkupState[EI_STATE_COMPLETE] != 0) {
    flags |= EI_END_COMPLETE;
    // Errors that stayed under the limit leave the backup complete but still deserve a word: a
    // warning for an incremental backup, only a log line for a full one.
    if (eiBkupState[EI_STATE_SERIOUS] > 0 || eiBkupState[EI_STATE_FAILED_OPENS] > 0) {
      if (opt.boSinceTime != 0) {
        EI_LOG("One or more directories were backed up in full mode to prevent potential data loss.");
        BDA_REPORT("EnhIncEndStatus", ERH_SEV_WARNING, EI_MSG_FULL_DIRS);
      } else {
        EI_LOG("Errors in processing the enhanced incremental database while performing a full backup. This may "
               "affect future incremental backups.");
      }
    }
  } else if (opt.enhIncr < 2 && eiBkupState[EI_STATE_STATUS] != -1) {
    EI_LOG("Enhanced incremental detection was only performed where possible.");
    BDA_REPORT("EnhIncEndStatus", ERH_SEV_MINOR, EI_MSG_PARTIAL);
  } else {
    EI_LOG("Due to errors in processing, this backup will not be suitable for object consolidation.");
    BDA_REPORT("EnhIncEndStatus", ERH_SEV_MINOR, EI_MSG_NOT_CONSOL);
  }
  return flags;
}
