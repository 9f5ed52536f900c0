// The exported interface of the catalogue library: start-up and exit, the
// per-directory and per-file calls over the directory cache, and the error
// code mapping.  A directory's key is the 64-bit hash of its path with the
// caller's CRC of the path beside it; a file's key within its directory is
// the hash of its name.
#include "enhincrdb/ixcat.h"

#include <cstddef>

#include "enhincrdb/ixcatcache.h"
#include "enhincrdb/ixcatdb.h"
#include "enhincrdb/ixcathash.h"
#include "enhincrdb/ixcattrc.h"

// Callers identify a directory by the token that the get or create call hands out, and the later
// calls use it to find the cached context. Reads try the cache first and load a missing directory
// from the database, while puts change only a directory that is already cached. Changed entries
// stay in memory until a limit check or the final flush writes them back. The calls share the
// global settings record, the single cache instance and the open database, so a successful
// start-up must come before them and the exit call must come last.
static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcat.cpp#1 $";

// A const at namespace scope has internal linkage in C++ by default; the extern here is what lets
// the symbol be exported.
extern "C" IXCAT_EXPORT const uint32_t libVersionNumber = 1;

// The settings record is ten 8-byte slots: the agent fills it field by field
// with its own callbacks, so its layout is part of the interface.
static_assert(sizeof(daZeltrcRec) == 80);
// The four leading 4-byte fields fill bytes 0 to 15, so memoryLimit starts at 16. The two trace
// callbacks follow at 24 and 32, the reserved slot at 40, and the last four callbacks run from 48
// to 72, ending at 80.
static_assert(offsetof(daZeltrcRec, memoryLimit) == 16 && offsetof(daZeltrcRec, traceHeaderFn) == 24 &&
              offsetof(daZeltrcRec, mallocFn) == 48 && offsetof(daZeltrcRec, crcFn) == 72);

static SToken DirectoryKey(const char* path) {
  size_t length = ixcatSettings.strLenFn(path);
  SToken key;
  // When the seam pointer is set, it replaces the hash for directories only; file keys do not pass
  // through it.
  key.hash = ixcatDirHashSeam != nullptr ? ixcatDirHashSeam(path, length) : Generate64bitHashValue(path, length);
  key.crc = ixcatSettings.crcFn(path, length);
  IxTrace("[%s] hash = %llu, crc = %u\n", path, static_cast<unsigned long long>(key.hash), key.crc);
  return key;
}

// The key depends on the name alone, so equal names in different directories get the same key. The
// directory's context must therefore be chosen before the key is used.
static uint64_t FileKey(const char* name) { return Generate64bitHashValue(name, ixcatSettings.strLenFn(name)); }

// Writes the cache back when a limit is reached; the write-back's code, or
// `status` when no write-back ran.
static int WriteBackAtLimit(DirectoryContainer* cache, int status, const char* fn) {
  if (!cache->IsCacheLimitreached()) return status;
  IxTrace("[%s] write all records from cache to database\n", fn);
  // A write-back takes directories out of the cache, so context pointers and iterators obtained
  // before this call must not be used after it.
  return cache->WriteRecordsToDatabase();
}

// Releases what a failed start-up made, so that nothing stays open or
// allocated when the caller gives up on the catalogue.
static void ReleaseAfterFailedInit() {
  // Statements go before the connection, because SQLite cannot fully close a connection while
  // statements on it are still unfinalized.
  DeletePreparedStatements();
  CloseDB();
  FreeBlobBuffer();
  DirectoryContainer::DropInstance();
}

extern "C" IXCAT_EXPORT int IXCATInit(const char* dbPath, daZeltrcRec* settings, int64_t now) {
  // The check comes before the copy, so a rejected record leaves the current settings as they were
  // and nothing needs releasing.
  if (settings == nullptr || settings->mallocFn == nullptr || settings->freeFn == nullptr ||
      settings->strLenFn == nullptr || settings->crcFn == nullptr) {
    return IXCAT_FAILURE;
  }
  // The copy has to precede the steps below, since they get their memory and trace output through
  // these callbacks.
  ixcatSettings = *settings;
  int rc = IXCAT_FAILURE;
  // A null path skips the database steps with rc still IXCAT_FAILURE, so it goes through the same
  // clean-up as a step that failed.
  if (DirectoryContainer::GetInstance() != nullptr && GetBlobBuffer(IXCAT_BLOB_INITIAL_REQUEST) != nullptr &&
      dbPath != nullptr) {
    rc = OpenDB(dbPath);
    // Each step runs only if the one before it succeeded, so rc ends as the first failing code.
    // The tables must exist before the statements are prepared, because SQLite resolves table
    // names when it compiles a statement.
    if (rc == IXCAT_SUCCESS) rc = SetDBPragma();
    if (rc == IXCAT_SUCCESS) rc = CreateTables(IXCAT_CONFIGTABLE, IXCAT_ENHINCTABLE, IXCAT_OFTABLE);
    if (rc == IXCAT_SUCCESS) rc = PrepareSQLStatements(IXCAT_CONFIGTABLE, IXCAT_ENHINCTABLE, IXCAT_OFTABLE);
    if (rc == IXCAT_SUCCESS) rc = CreateIndex(IXCAT_EIINDEX, IXCAT_ENHINCTABLE);
    if (rc == IXCAT_SUCCESS) rc = CreateIndex(IXCAT_OFINDEX, IXCAT_OFTABLE);
    if (rc == IXCAT_SUCCESS) rc = InitConfigTable(GetLibraryVersion(), now);
  }
  if (rc != IXCAT_SUCCESS) {
    IxTraceFail("[%s] failed, error code = %d\n", "IXCATInit", rc);
    ReleaseAfterFailedInit();
  }
  return rc;
}

extern "C" IXCAT_EXPORT int IXCATGetDBErrorMsg(int code) { return GetSqliteErrorMsg(code); }

extern "C" IXCAT_EXPORT int IXCATGetDirectoryRecord(const char* dirPath, SDirectoryRecord* record, SToken* key) {
  static const char kFn[] = "IXCATGetDirectoryRecord";
  DirectoryContainer* cache = DirectoryContainer::GetInstance();
  if (cache == nullptr) return IXCAT_FAILURE;
  if (dirPath == nullptr || record == nullptr || key == nullptr) return IXCAT_FAILURE;
  // The limit check runs before the lookup, so the iterator found below cannot be invalidated by a
  // write-back.
  int status = WriteBackAtLimit(cache, IXCAT_SUCCESS, kFn);
  SToken wanted = DirectoryKey(dirPath);
  auto it = cache->dirMap.find(wanted);
  if (it == cache->dirMap.end()) {
    IxTrace("[%s] look for directory record in DB\n", kFn);
    status = cache->LoadRecordFromDatabase(wanted);
    if (status != IXCAT_SUCCESS) return status;
    IxTrace("[%s] directory record found in database\n", kFn);
    // The search is repeated because the load places the directory in dirMap; the dereference
    // below relies on finding it there under the same token.
    it = cache->dirMap.find(wanted);
  } else {
    IxTrace("[%s] directory record found in cache\n", kFn);
  }
  const SDirectoryContext& ctx = *it->second;
  *key = it->first;
  *record = SDirectoryRecord{ctx.backupTime, ctx.attrChecksum, ctx.ctime, ctx.inode};
  return status;
}

extern "C" IXCAT_EXPORT int IXCATCreateDirectoryRecord(const char* dirPath, SToken* key) {
  static const char kFn[] = "IXCATCreateDirectoryRecord";
  DirectoryContainer* cache = DirectoryContainer::GetInstance();
  if (cache == nullptr) return IXCAT_FAILURE;
  if (dirPath == nullptr || key == nullptr) return IXCAT_FAILURE;
  SDirectoryContext* ctx = nullptr;
  try {
    ctx = IxNew<SDirectoryContext>();
    ctx->table = 1;
    ctx->state = IXCAT_STATE_NEW;
    *key = DirectoryKey(dirPath);
    // The map takes the pointer only when the token is new. For a duplicate, ctx still belongs to
    // this function and is deleted, and the cached context stays unchanged; *key has been written
    // by then.
    if (!cache->dirMap.emplace(*key, ctx).second) {
      IxTraceFail("[%s] Directory record already exists in the cache\n", kFn);
      IxDelete(ctx);
      return IXCAT_FAILURE;
    }
  } catch (const std::bad_alloc&) {
    IxTrace("DirectoryContainer::CreateDirectoryRecord --> bad_alloc exception");
    IxTraceFail("[%s] new failed\n", kFn);
    IxDelete(ctx);
    return IXCAT_FAILURE;
  }
  IxTrace("[%s] Directory record added to cache\n", kFn);
  return IXCAT_SUCCESS;
}

extern "C" IXCAT_EXPORT int IXCATPutDirectoryRecord(SToken key, SDirectoryRecord* record) {
  static const char kFn[] = "IXCATPutDirectoryRecord";
  DirectoryContainer* cache = DirectoryContainer::GetInstance();
  if (cache == nullptr) return IXCAT_FAILURE;
  if (record == nullptr) return IXCAT_FAILURE;
  int status = IXCAT_FAILURE;
  SDirectoryContext* ctx = cache->Find(key);
  if (ctx != nullptr) {
    IxTrace("[%s] found in cache\nupdate attributes\n", kFn);
    ctx->backupTime = record->backupTime;
    ctx->attrChecksum = record->attrChecksum;
    ctx->ctime = record->ctime;
    ctx->inode = record->inode;
    size_t entries;
    // Purge entries take precedence: if there are any, they alone determine the blob length.
    // Otherwise the regular map does, and the length is zero only when that map is empty too.
    if (!ctx->purgeMap.empty()) {
      IxTrace("[%s] backup in purge mode. Directory has files\n", kFn);
      entries = ctx->purgeMap.size();
    } else {
      IxTrace("[%s] Directory is empty. Write empty blob\n", kFn);
      entries = ctx->fileMap.size();
    }
    // With the 24-byte signature entries, a directory of 3 files gets a blob length of 72.
    ctx->blobLength = static_cast<uint32_t>(entries * IXCAT_BLOB_ENTRY);
    cache->cacheBytes += IXCAT_BYTES_PER_ENTRY * entries;
    status = IXCAT_SUCCESS;
  }
  // This comes last because the new attributes must be in the context before a write-back can
  // store them, and ctx may be gone afterwards.
  return WriteBackAtLimit(cache, status, kFn);
}

// Looks a file up in a cached directory: 201, 214 when the directory has no
// such file, 205 when the directory is not cached.
static int LookupCachedFile(DirectoryContainer* cache, const SToken& key, uint64_t fileKey, SFileRecord* out) {
  static const char kFn[] = "IXCATGetFileInfo";
  const SDirectoryContext* ctx = cache->Find(key);
  if (ctx == nullptr) {
    IxTrace("[%s] Directory record notfound in cache\n", kFn);
    return IXCAT_NOT_FOUND;
  }
  bool found;
  // In purge mode a file may not have been carried over yet, so a miss in the purge map falls back
  // to the regular map. A file present in both is answered from the purge map.
  if (!ctx->purgeMap.empty()) {
    IxTrace("[%s] backup in purge mode\n", kFn);
    found = BlobLookup(ctx->purgeMap, fileKey, out);
    if (!found) {
      IxTrace("[%s] not found in purge blob\nlook up in regular blob\n", kFn);
      found = BlobLookup(ctx->fileMap, fileKey, out);
    }
  } else {
    found = BlobLookup(ctx->fileMap, fileKey, out);
  }
  if (!found) {
    IxTrace("[%s] File record notfound in directory record\n", kFn);
    return IXCAT_FILE_NOT_IN_DIR;
  }
  IxTrace("[%s] File record found in the directory record\n", kFn);
  return IXCAT_SUCCESS;
}

extern "C" IXCAT_EXPORT int IXCATGetFileInfo(SToken key, const char* fileName, SFileRecord* record) {
  static const char kFn[] = "IXCATGetFileInfo";
  DirectoryContainer* cache = DirectoryContainer::GetInstance();
  if (cache == nullptr) return IXCAT_FAILURE;
  if (fileName == nullptr || record == nullptr) return IXCAT_FAILURE;
  uint64_t fileKey = FileKey(fileName);
  int rc = LookupCachedFile(cache, key, fileKey, record);
  // Only 205 leads to a load. A 214 means that the directory is already cached without this file,
  // so the database is not asked, and the caller receives 205 at the end.
  if (rc == IXCAT_NOT_FOUND) {
    IxTrace("[%s] look for directory record in database\n", kFn);
    rc = cache->LoadRecordFromDatabase(key);
    if (rc != IXCAT_SUCCESS) return rc;
    IxTrace("[%s] again search in cache\n", kFn);
    rc = LookupCachedFile(cache, key, fileKey, record);
  }
  return rc == IXCAT_FILE_NOT_IN_DIR ? IXCAT_NOT_FOUND : rc;
}

extern "C" IXCAT_EXPORT int IXCATPutFileInfo(SToken key, const char* fileName, SFileRecord* record, int mode) {
  static const char kFn[] = "IXCATPutFileInfo";
  DirectoryContainer* cache = DirectoryContainer::GetInstance();
  if (cache == nullptr) return IXCAT_FAILURE;
  if (fileName == nullptr || record == nullptr) return IXCAT_FAILURE;
  uint64_t fileKey = FileKey(fileName);
  SDirectoryContext* ctx = cache->Find(key);
  // Unlike the lookup, a put does not load the directory; it must have been fetched or created
  // first and still be cached.
  if (ctx == nullptr) return IXCAT_FAILURE;
  // Set before the insert, this flag makes IXCATDirectoryTraversalComplete keep the maps, even if
  // the insert then fails.
  ctx->modified = 1;
  try {
    InsertIntoBlobMap(mode == IXCAT_PUT_PURGE ? ctx->purgeMap : ctx->fileMap, fileKey, record);
  } catch (const std::bad_alloc&) {
    IxTraceFail("[%s] new failed\n", kFn);
    return IXCAT_FAILURE;
  }
  IxTrace("[%s] inserted into blob map\n", kFn);
  return IXCAT_SUCCESS;
}

// Call this after the last file lookup in the directory. The context stays cached with empty maps,
// so a later IXCATGetFileInfo would find the directory and report 205 without reloading it.
extern "C" IXCAT_EXPORT void IXCATDirectoryTraversalComplete(SToken key) {
  DirectoryContainer* cache = DirectoryContainer::GetInstance();
  if (cache == nullptr) return;
  SDirectoryContext* ctx = cache->Find(key);
  // A modified directory keeps its maps for the write-back.
  if (ctx == nullptr || ctx->modified) return;
  // The estimate is reduced before the maps are cleared, because the amount is computed from their
  // sizes.
  cache->cacheBytes -= IXCAT_BYTES_PER_ENTRY * (ctx->fileMap.size() + ctx->purgeMap.size());
  IxTrace("[%s] free the blob\n", "IXCATDirectoryTraversalComplete");
  ctx->fileMap.clear();
  ctx->purgeMap.clear();
}

extern "C" IXCAT_EXPORT int FlushCacheToDisk(void) { return DirectoryContainer::FreeInstance(); }

extern "C" IXCAT_EXPORT int IXCATExit(void) {
  static const char kFn[] = "IXCATExit";
  int result = IXCAT_SUCCESS;
  // The flush comes first because the write-back needs the database open. Its failure does not end
  // the function early, so the buffer, statements and connection are still released.
  int rc = FlushCacheToDisk();
  if (rc != IXCAT_SUCCESS) {
    IxTrace("writetoDB = %d\n", rc);
    result = rc;
  }
  FreeBlobBuffer();
  DeletePreparedStatements();
  rc = CloseDB();
  if (rc != IXCAT_SUCCESS) {
    IxTrace("closedatabase = %d\n", rc);
    // A failed close replaces an earlier write-back code; if the flush gives 204 and the close
    // succeeds, the result stays 204.
    result = rc;
  }
  IxTrace("[%s] ret = %d\n", kFn, result);
  return result;
}
