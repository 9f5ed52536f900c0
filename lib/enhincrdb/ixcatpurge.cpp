// The periodic purge of old directory rows, in one exclusive transaction.
// Rows of ENHINCTABLE whose Ctime (the last backup that saw the directory)
// is older than the cut-off go in one range delete; then each OFTABLE row is
// settled against its hash's ENHINCTABLE row: old overflow rows go (clearing
// the main row's collision flag when they were the last), recent ones whose
// main row went take its place.  The overflow rows are collected before any
// of them is acted on, since changing a table while a select still walks it
// would skip or repeat rows.
#include <vector>

#include "enhincrdb/ixcatdb.h"
#include "enhincrdb/ixcattrc.h"

static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcatpurge.cpp#1 $";

namespace {

struct OfRowKey {
  uint64_t hash;
  uint32_t crc;
  int64_t ctime;
};

using OfRowKeys = std::vector<OfRowKey, IxAllocator<OfRowKey>>;

int DeleteOldDirRows(int64_t cutoff) {
  sqlite3_stmt* stmt = IxStmt(delete_from_eitable);
  if (stmt == nullptr) return IXCAT_FAILURE;
  int rc = IxBindInt64(stmt, 1, cutoff);
  if (rc != IXCAT_SUCCESS) {
    IxTraceFail("Could not bind Ctime to delete statement\n");
  } else {
    rc = ExecuteQuery(stmt, IXQ_DELETE, nullptr, nullptr);
  }
  ResetStatement(stmt);
  return rc;
}

// Reads (hash, CRC, Ctime) of every OFTABLE row.
int CollectOverflowRows(OfRowKeys& rows) {
  sqlite3_stmt* stmt = IxStmt(select_all_oftable);
  if (stmt == nullptr) return IXCAT_FAILURE;
  int rc;
  try {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      rows.push_back(OfRowKey{static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)),
                              static_cast<uint32_t>(sqlite3_column_int64(stmt, 1)), sqlite3_column_int64(stmt, 2)});
    }
  } catch (const std::bad_alloc&) {
    ResetStatement(stmt);
    IxTraceFail("[%s] no memory for the overflow rows\n", "CollectOverflowRows");
    return IXCAT_FAILURE;
  }
  ResetStatement(stmt);
  if (rc != SQLITE_DONE) {
    IxTraceFail("[%s] sqlite3_step() failed while executing Select, error code=%d\n", "CollectOverflowRows", rc);
    return rc;
  }
  return IXCAT_SUCCESS;
}

int CountOverflowRows(uint64_t hash, int* count) {
  sqlite3_stmt* stmt = nullptr;
  int rc = PrepareStatement("SELECT COUNT(*) FROM OFTABLE WHERE DirHash=?", &stmt);
  if (rc != IXCAT_SUCCESS) return rc;
  rc = IxBindInt64(stmt, 1, static_cast<int64_t>(hash));
  if (rc == IXCAT_SUCCESS) {
    int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) {
      *count = sqlite3_column_int(stmt, 0);
    } else {
      IxTraceFail("[%s] sqlite3_step() failed while executing Select, error code=%d\n", "CountOverflowRows", step);
      rc = step;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

int DeleteOverflowRow(uint64_t hash, uint32_t crc) {
  sqlite3_stmt* stmt = IxStmt(delete_recs_from_oftable);
  int rc = IxBindInt64(stmt, 1, static_cast<int64_t>(hash));
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 2, crc);
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, IXQ_DELETE, nullptr, nullptr);
  ResetStatement(stmt);
  return rc;
}

// A recent overflow row whose main row was purged becomes the main row.
int PromoteOverflowRow(const OfRowKey& key) {
  SRecordFields of = {};
  int rc = SelectDirRow(select_all_fields_oftable, key.hash, key.crc, &of, IXQ_SELECT_ROW);
  if (rc != IXCAT_SUCCESS) return rc;
  sqlite3_stmt* stmt = IxStmt(insert_into_eitable);
  uint32_t field = of.blobLength | (of.collision ? IXCAT_COLLISION_BIT : 0);
  rc = IxBindInt64(stmt, 1, static_cast<int64_t>(key.hash));
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 2, of.CRC);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 3, of.Ctime);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 4, of.Checksum);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 5, of.Value);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 6, of.inodeNumber);
  if (rc == IXCAT_SUCCESS) rc = IxBindBlob(stmt, 7, of.blob, of.blobLength);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt(stmt, 8, static_cast<int32_t>(field));
  if (rc == IXCAT_SUCCESS) rc = IxBindBlob(stmt, 9, nullptr, 0);
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, IXQ_INSERT, nullptr, nullptr);
  ResetStatement(stmt);
  if (rc != IXCAT_SUCCESS) {
    IxTraceFail("[%s] error inserting into ENHINCTABLE\nerror code = %d\n", "MoveDirRecFromOFTableAfterPurge", rc);
    return rc;
  }
  rc = DeleteOverflowRow(key.hash, key.crc);
  if (rc != IXCAT_SUCCESS) {
    IxTraceFail("[%s] error deleting from OFTABLE\nerror code = %d\n", "MoveDirRecFromOFTableAfterPurge", rc);
  }
  return rc;
}

// Settles one overflow row against its hash's main row.
int SettleOverflowRow(const OfRowKey& key, int64_t cutoff) {
  SRecordFields main = {};
  int rc = SelectDirRow(select_all_fields_eitable, key.hash, 0, &main, IXQ_SELECT_ROW_KEYS);
  if (rc == IXCAT_SUCCESS) {
    if (key.ctime >= cutoff) return UpdateRecordwithCBit(key.hash, 1);
    int count = 0;
    rc = CountOverflowRows(key.hash, &count);
    if (rc == IXCAT_SUCCESS) rc = DeleteOverflowRow(key.hash, key.crc);
    if (rc == IXCAT_SUCCESS && count == 1) rc = UpdateRecordwithCBit(key.hash, 0);
    return rc;
  }
  if (rc == IXCAT_NOT_FOUND) {
    return key.ctime < cutoff ? DeleteOverflowRow(key.hash, key.crc) : PromoteOverflowRow(key);
  }
  IxTraceFail("[%s] failed, could not check for record in ENHINCTABLE, error code=%d\n",
              "MoveDirRecFromOFTableAfterPurge", rc);
  return rc;
}

// The overflow pass; any row that cannot be settled ends it, so that the
// purge is rolled back instead of committed half done.
int MoveDirRecFromOFTableAfterPurge(int64_t cutoff) {
  OfRowKeys rows;
  int rc = CollectOverflowRows(rows);
  for (size_t i = 0; rc == IXCAT_SUCCESS && i < rows.size(); i++) rc = SettleOverflowRow(rows[i], cutoff);
  return rc;
}

int RollbackWith(int rc) {
  RollbackTransaction();
  return rc;
}

}  // namespace

extern "C" IXCAT_EXPORT int IXCATPurgeIXCAT(int64_t now) {
  int rc = BeginTransaction(1);
  if (rc != IXCAT_SUCCESS) {
    IxTraceFail("[%s] Failed to start the transaction\nerror code = %d\n", "IXCATPurgeIXCAT", rc);
    return rc;
  }
  SConfigValues config = {};
  rc = RetrieveConfigTableValues(&config);
  if (rc == IXCAT_NOT_FOUND) IxTrace("[%s] LastPurgeTime field not found in the database.\n", "IXCATPurgeIXCAT");
  if (rc != IXCAT_SUCCESS) return RollbackWith(rc);
  if (static_cast<int64_t>(config.lastPurgeTime) + static_cast<int64_t>(ixcatSettings.deleteInterval) >= now) {
    IxTrace("[%s] Time not reached to purge the database.\n", "IXCATPurgeIXCAT");
    rc = CommitTransaction();
    return rc == IXCAT_SUCCESS ? IXCAT_PURGE_NOT_DUE : RollbackWith(rc);
  }
  int64_t cutoff = now - static_cast<int64_t>(ixcatSettings.deleteThreshold);
  rc = DeleteOldDirRows(cutoff);
  if (rc == IXCAT_SUCCESS) rc = MoveDirRecFromOFTableAfterPurge(cutoff);
  if (rc == IXCAT_SUCCESS) rc = UpdateLastPurgeTime(now);
  if (rc == IXCAT_SUCCESS) rc = CommitTransaction();
  if (rc != IXCAT_SUCCESS) return RollbackWith(rc);
  IxTrace("[%s] purge done, cut-off = %lld\n", "IXCATPurgeIXCAT", static_cast<long long>(cutoff));
  return IXCAT_PURGE_DONE;
}
