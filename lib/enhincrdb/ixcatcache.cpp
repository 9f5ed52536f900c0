// The directory cache: creation, limits, loading a directory from its row
// and the write-back of all cached directories in one transaction.  Contexts
// and map nodes live in memory from the caller's allocator; an allocation
// failure surfaces as std::bad_alloc and is reported as 200 here.
#include "enhincrdb/ixcatcache.h"

#include <algorithm>

#include "enhincrdb/ixcatdb.h"

// Holds directory contexts in dirMap, which owns them through raw pointers, and turns them into
// database rows and back. A context's state decides its path at write-back: one read from a row
// updates that row, a new one is inserted. Loading and saving both pass through the single
// resident blob buffer, so directories are handled one after another. Contexts are freed only
// after a successful commit, so a failed write-back can be repeated, except through FreeInstance,
// which drops them whatever the result.
static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcatcache.cpp#1 $";

DirectoryContainer* DirectoryContainer::dir = nullptr;
uint64_t (*ixcatDirHashSeam)(const char* path, size_t length) = nullptr;

// A failed allocation leaves dir NULL, so the next call tries again.
DirectoryContainer* DirectoryContainer::GetInstance() {
  if (dir != nullptr) return dir;
  try {
    dir = IxNew<DirectoryContainer>();
  } catch (const std::bad_alloc&) {
    IxTrace("DirectoryContainer::GetInstance --> bad_alloc exception");
    dir = nullptr;
  } catch (...) {
    IxTrace("DirectoryContainer::GetInstance --> unknown exception");
    dir = nullptr;
  }
  return dir;
}

int DirectoryContainer::FreeInstance() {
  if (dir == nullptr) return IXCAT_FAILURE;
  int rc = dir->WriteRecordsToDatabase();
  DropInstance();
  return rc;
}

void DirectoryContainer::DropInstance() {
  IxDelete(dir);
  dir = nullptr;
}

DirectoryContainer::~DirectoryContainer() {
  for (auto& entry : dirMap) IxDelete(entry.second);
}

// Both limits are inclusive: with maxRows 1000 the 1000th directory already reaches it, and
// maxRows 0 is reached by an empty cache.
bool DirectoryContainer::IsCacheLimitreached() const {
  return static_cast<int64_t>(dirMap.size()) >= ixcatSettings.maxRows || cacheBytes >= ixcatSettings.memoryLimit;
}

// The context stays owned by dirMap; the pointer dangles after a successful write-back or
// DropInstance.
SDirectoryContext* DirectoryContainer::Find(const SToken& key) {
  auto it = dirMap.find(key);
  return it == dirMap.end() ? nullptr : it->second;
}

int DirectoryContainer::LoadRecordFromDatabase(const SToken& key) {
  SRecordFields row = {};
  int rc = RetrieveRecord(key.hash, key.crc, &row);
  if (rc != IXCAT_SUCCESS) return rc;
  // Declared outside the try so that the handler can free a context when filling its map or
  // inserting it throws.
  SDirectoryContext* ctx = nullptr;
  try {
    ctx = IxNew<SDirectoryContext>();
    // row.blob points into the resident buffer, so it must be unpacked before anything else uses
    // that buffer.
    PopulateMapFromBlob(ctx->fileMap, row.blob, row.blobLength);
    // The names cross here: column Ctime holds the backup time, while the directory's own ctime is
    // in column Value. InsertintoDB writes them the same way round.
    ctx->backupTime = row.Ctime;
    ctx->attrChecksum = row.Checksum;
    ctx->ctime = row.Value;
    ctx->inode = row.inodeNumber;
    ctx->blobLength = row.blobLength;
    ctx->table = static_cast<uint8_t>(row.table);
    ctx->state = IXCAT_STATE_LOADED;
    ctx->collision = row.collision != 0;
    if (!dirMap.emplace(key, ctx).second) {
      IxTraceFail("[%s] Could not insert into cache\n", "LoadRecordFromDatabase");
      // emplace left the existing entry in place, so this context has no owner yet.
      IxDelete(ctx);
      return IXCAT_FAILURE;
    }
  } catch (const std::bad_alloc&) {
    IxTrace("DirectoryContainer::LoadRecordFromDatabase --> bad_alloc exception");
    IxTraceFail("[%s] new failed\n", "LoadRecordFromDatabase");
    IxDelete(ctx);
    return IXCAT_FAILURE;
  }
  // Counted only once the map owns the context, so a failed load leaves the total alone; 1000
  // files add 60,000 bytes.
  cacheBytes += IXCAT_BYTES_PER_ENTRY * ctx->fileMap.size();
  return IXCAT_SUCCESS;
}

// The map that becomes the directory's blob: the purge map when anything
// was put in purge mode, else the regular map.
static const FileMap& BlobMapOf(const SDirectoryContext& ctx) {
  return ctx.purgeMap.empty() ? ctx.fileMap : ctx.purgeMap;
}

// Serialises the chosen map into the resident blob buffer.  The written
// length is always the whole map, whatever blobLength said at the last put.
static unsigned char* SerialiseBlob(const SDirectoryContext& ctx, uint32_t* length) {
  const FileMap& map = BlobMapOf(ctx);
  *length = GetBlobLength(map);
  // The larger of the two lengths sizes the buffer: blobLength 4000 with a 1000-byte map requests
  // 4000, yet *length stays 1000.
  unsigned char* buffer = GetBlobBuffer(std::max(ctx.blobLength, *length));
  if (buffer == nullptr || !GetBlob(map, buffer)) return nullptr;
  return buffer;
}

static int InsertintoDB(const SToken& key, const SDirectoryContext& ctx) {
  uint32_t length = 0;
  unsigned char* blob = SerialiseBlob(ctx, &length);
  if (blob == nullptr) return IXCAT_FAILURE;
  SRowValues row = {key.hash, key.crc, ctx.backupTime, ctx.attrChecksum, ctx.ctime, ctx.inode};
  int rc = InsertRecord(row, blob, length);
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] InsertRecord() failed\nerror code = %d\n", "InsertintoDB", rc);
  return rc;
}

static int UpdateintoDB(const SToken& key, const SDirectoryContext& ctx) {
  uint32_t length = 0;
  unsigned char* blob = nullptr;
  // An unmodified directory passes no blob, and UpdateRecord then rewrites Ctime alone.
  if (ctx.modified) {
    if (ctx.purgeMap.empty()) IxTrace("[%s] purgeBlobMap is empty. Directory is empty", "UpdateintoDB");
    blob = SerialiseBlob(ctx, &length);
    if (blob == nullptr) return IXCAT_FAILURE;
  }
  int rc = UpdateRecord(key.hash, key.crc, ctx.backupTime, ctx.table, ctx.modified, ctx.collision, blob, length);
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] UpdateRecord() failed\nerror code = %d\n", "UpdateintoDB", rc);
  return rc;
}

static void PrintDebugMessages(int code, bool commit) {
  if (code == IXCAT_FAILURE) {
    IxTraceFail(commit ? "failed to commit the transaction\n" : "failed to start the transaction\n");
  } else if (code == IXCAT_TIMEOUT) {
    IxTraceFail("timeout occured waiting for the database lock\n");
  } else if (commit) {
    IxTraceFail("sqlite error occured during COMMIT, error code = %d\n", code);
  } else {
    IxTraceFail("sqlite error occured during BEGIN TRANSACTION, error code = %d\n", code);
  }
}

int DirectoryContainer::WriteRecordsToDatabase() {
  static const char kFn[] = "WriteRecordsToDatabase";
  // Mode 0 begins an immediate transaction, taking the write lock here, where a busy database is
  // waited for; the row writes themselves do not wait.
  int rc = BeginTransaction(0);
  if (rc != IXCAT_SUCCESS) {
    PrintDebugMessages(rc, false);
    return rc;
  }
  for (const auto& [key, ctx] : dirMap) {
    if (ctx->state == IXCAT_STATE_NEW) {
      IxTrace("[%s] Record to be inserted\n", kFn);
      rc = InsertintoDB(key, *ctx);
    } else if (ctx->state == IXCAT_STATE_LOADED) {
      IxTrace("[%s] Record to be updated\n", kFn);
      rc = UpdateintoDB(key, *ctx);
    } else {
      IxTraceFail("[%s]invalid type in this function\n", kFn);
      rc = IXCAT_FAILURE;
    }
    if (rc != IXCAT_SUCCESS) {
      if (ctx->state == IXCAT_STATE_NEW || ctx->state == IXCAT_STATE_LOADED) {
        IxTraceFail("[%s] Error occured during write operation\n", kFn);
      }
      IxTrace("[%s] perform a rollback\n", kFn);
      // Undoes the rows already written; rc keeps the first error, as the rollback's own result is
      // ignored.
      RollbackTransaction();
      return rc;
    }
  }
  IxTrace("[%s] all records written to disk\nNow commit\n", kFn);
  rc = CommitTransaction();
  if (rc != IXCAT_SUCCESS) {
    // A commit that fails, for instance on a time-out, can leave the transaction open, which would
    // make the next BEGIN fail.
    RollbackTransaction();
    PrintDebugMessages(rc, true);
    return rc;
  }
  for (auto& entry : dirMap) IxDelete(entry.second);
  dirMap.clear();
  cacheBytes = 0;
  IxTrace("[%s] remove all elements from cache\n", kFn);
  return IXCAT_SUCCESS;
}
