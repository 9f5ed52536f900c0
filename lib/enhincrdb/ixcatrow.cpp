// Directory rows and the configuration row.  A directory lives in
// ENHINCTABLE under the 64-bit hash of its path; when another directory
// already owns that hash, it goes to OFTABLE under (hash, CRC) and the
// ENHINCTABLE row gets bit 31 of BlobLength, the collision flag, so lookups
// know to look there.  Every statement gets every parameter bound on every
// use: SQLite keeps old bindings across a reset, so a parameter left out
// would match the row of a previous call.
#include <cstring>

#include "enhincrdb/ixcatdb.h"
#include "enhincrdb/ixcattrc.h"

static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcatrow.cpp#1 $";

enum { IXCAT_LIBRARY_VERSION = 1, IXCAT_PLATFORM = 3, IXCAT_ENDIANNESS = 0 };

uint32_t GetLibraryVersion() { return IXCAT_LIBRARY_VERSION; }

// Binds the nine columns of a directory row; `blobLengthField` is the full
// BlobLength value (length and collision flag).
static int BindDirRow(sqlite3_stmt* stmt, const SRowValues& row, const unsigned char* blob, uint32_t blobLength,
                      uint32_t blobLengthField) {
  int rc = IxBindInt64(stmt, 1, static_cast<int64_t>(row.hash));
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 2, row.crc);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 3, row.ctime);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 4, row.checksum);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 5, row.value);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 6, row.inode);
  if (rc == IXCAT_SUCCESS) rc = IxBindBlob(stmt, 7, blob, blobLength);
  if (rc == IXCAT_SUCCESS) rc = IxBindInt(stmt, 8, static_cast<int32_t>(blobLengthField));
  if (rc == IXCAT_SUCCESS) rc = IxBindBlob(stmt, 9, nullptr, 0);
  return rc;
}

// Binds and runs one write statement, then resets it.
static int RunDirRowInsert(IxStmtId id, const SRowValues& row, const unsigned char* blob, uint32_t blobLength,
                           uint32_t blobLengthField) {
  sqlite3_stmt* stmt = IxStmt(id);
  if (stmt == nullptr) return IXCAT_FAILURE;
  int rc = BindDirRow(stmt, row, blob, blobLength, blobLengthField);
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, IXQ_INSERT, nullptr, nullptr);
  ResetStatement(stmt);
  return rc;
}

int SelectDirRow(IxStmtId id, uint64_t hash, uint32_t crc, SRecordFields* row, int kind) {
  sqlite3_stmt* stmt = IxStmt(id);
  if (stmt == nullptr || row == nullptr) return IXCAT_FAILURE;
  int rc = IxBindInt64(stmt, 1, static_cast<int64_t>(hash));
  // The OFTABLE select takes the CRC too, also when it is 0.
  if (rc == IXCAT_SUCCESS && id == select_all_fields_oftable) rc = IxBindInt64(stmt, 2, crc);
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, kind, row, nullptr);
  ResetStatement(stmt);
  return rc;
}

// A row with this DirHash exists: either it is this very directory (same
// CRC) and is updated in place, or the new row goes to OFTABLE.  The look-up
// reads only the existing row's CRC and flag, so the blob being inserted,
// which lives in the resident blob buffer, stays intact.
static int ResolveCollision(const SRowValues& row, const unsigned char* blob, uint32_t blobLength) {
  SRecordFields existing = {};
  if (SelectDirRow(select_all_fields_eitable, row.hash, 0, &existing, IXQ_SELECT_ROW_KEYS) != IXCAT_SUCCESS) {
    return IXCAT_FAILURE;
  }
  if (existing.CRC == row.crc) {
    return UpdateRecord(row.hash, row.crc, row.ctime, 1, true, existing.collision != 0, blob, blobLength);
  }
  int rc = RunDirRowInsert(insert_into_oftable, row, blob, blobLength, blobLength);
  if (rc == IXCAT_SUCCESS) return UpdateRecordwithCBit(row.hash, 1);
  if (rc == IXCAT_COLLISION) {
    IxTrace("update existing record in OFTABLE\n");
    return UpdateRecord(row.hash, row.crc, row.ctime, 2, true, false, blob, blobLength);
  }
  IxTraceFail("error inserting into OFTABLE\nerror = %d\n", rc);
  return rc;
}

int InsertRecord(const SRowValues& row, const unsigned char* blob, uint32_t blobLength) {
  int rc = RunDirRowInsert(insert_into_eitable, row, blob, blobLength, blobLength);
  if (rc == IXCAT_SUCCESS) return rc;
  if (rc == IXCAT_COLLISION) {
    IxTrace("a collision has occurred\ninsert into OFTable\n");
    rc = ResolveCollision(row, blob, blobLength);
    if (rc != IXCAT_SUCCESS) {
      IxTraceFail("[%s] Inserting into Overflow table failed\nerror code = %d\n", "InsertRecord", rc);
    }
    return rc;
  }
  IxTraceFail("[%s] Inserting into EnhInc table failed\nerror code = %d\n", "InsertRecord", rc);
  return rc;
}

int RetrieveRecord(uint64_t hash, uint32_t crc, SRecordFields* row) {
  if (row == nullptr) return IXCAT_FAILURE;
  row->table = 0;
  int rc = SelectDirRow(select_all_fields_eitable, hash, 0, row, IXQ_SELECT_ROW);
  if (rc != IXCAT_SUCCESS) return rc;
  if (row->CRC == crc) {
    IxTrace("record in EnhInc table\n");
    row->table = 1;
    return IXCAT_SUCCESS;
  }
  if (!row->collision) return IXCAT_NOT_FOUND;
  rc = SelectDirRow(select_all_fields_oftable, hash, crc, row, IXQ_SELECT_ROW);
  if (rc == IXCAT_SUCCESS) {
    IxTrace("record in Overflow table\n");
    row->table = 2;
  }
  return rc;
}

int UpdateRecord(uint64_t hash, uint32_t crc, uint32_t ctime, int table, bool writeBlob, bool collision,
                 const unsigned char* blob, uint32_t blobLength) {
  if (table != 1 && table != 2) return IXCAT_FAILURE;
  sqlite3_stmt* stmt;
  int rc;
  int next;
  if (writeBlob) {
    stmt = IxStmt(table == 1 ? update_blob_len_ctime_eitable : update_blob_len_ctime_oftable);
    uint32_t field = blobLength | (collision ? IXCAT_COLLISION_BIT : 0);
    rc = IxBindBlob(stmt, 1, blob, blobLength);
    if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 2, ctime);
    if (rc == IXCAT_SUCCESS) rc = IxBindInt(stmt, 3, static_cast<int32_t>(field));
    next = 4;
  } else {
    stmt = IxStmt(table == 1 ? update_dirctime_eitable : update_dirctime_oftable);
    rc = IxBindInt64(stmt, 1, ctime);
    next = 2;
  }
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, next, static_cast<int64_t>(hash));
  if (rc == IXCAT_SUCCESS && table == 2) rc = IxBindInt64(stmt, next + 1, crc);
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, IXQ_UPDATE, nullptr, nullptr);
  ResetStatement(stmt);
  return rc;
}

int UpdateRecordwithCBit(uint64_t hash, int set) {
  SRecordFields row = {};
  int rc = SelectDirRow(select_all_fields_eitable, hash, 0, &row, IXQ_SELECT_ROW_KEYS);
  if (rc != IXCAT_SUCCESS) return rc;
  uint32_t field = row.blobLength | (set ? IXCAT_COLLISION_BIT : 0);
  sqlite3_stmt* stmt = IxStmt(update_bloblen_eitable);
  rc = IxBindInt(stmt, 1, static_cast<int32_t>(field));
  if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 2, static_cast<int64_t>(hash));
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, IXQ_UPDATE, nullptr, nullptr);
  ResetStatement(stmt);
  return rc;
}

int RetrieveConfigTableValues(SConfigValues* out) {
  sqlite3_stmt* stmt = IxStmt(select_all_cftable);
  if (stmt == nullptr || out == nullptr) return IXCAT_FAILURE;
  int rc = ExecuteQuery(stmt, IXQ_SELECT_CONFIG, nullptr, out);
  ResetStatement(stmt);
  return rc;
}

int InitConfigTable(uint32_t version, int64_t now) {
  SConfigValues config = {};
  int rc = RetrieveConfigTableValues(&config);
  if (rc == IXCAT_NOT_FOUND) {
    sqlite3_stmt* stmt = IxStmt(insert_into_cftable);
    rc = IxBindInt(stmt, 1, static_cast<int32_t>(version));
    if (rc == IXCAT_SUCCESS) rc = IxBindInt64(stmt, 2, now);
    if (rc == IXCAT_SUCCESS) rc = IxBindInt(stmt, 3, IXCAT_PLATFORM);
    if (rc == IXCAT_SUCCESS) rc = IxBindInt(stmt, 4, IXCAT_ENDIANNESS);
    if (rc != IXCAT_SUCCESS) {
      IxTraceFail("[%s] sqlite3_bind() failed while binding values in insert for config table, error code=%d\n",
                  "InitConfigTable", rc);
    } else {
      rc = ExecuteQuery(stmt, IXQ_INSERT, nullptr, nullptr);
    }
    ResetStatement(stmt);
    return rc;
  }
  if (rc != IXCAT_SUCCESS || config.version == version) return rc;
  sqlite3_stmt* stmt = IxStmt(update_ver_cftable);
  rc = IxBindInt(stmt, 1, static_cast<int32_t>(version));
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, IXQ_UPDATE, nullptr, nullptr);
  ResetStatement(stmt);
  return rc;
}

int UpdateLastPurgeTime(int64_t now) {
  sqlite3_stmt* stmt = IxStmt(update_purge_cftable);
  int rc = IxBindInt64(stmt, 1, static_cast<uint32_t>(now));
  if (rc == IXCAT_SUCCESS) rc = ExecuteQuery(stmt, IXQ_UPDATE, nullptr, nullptr);
  ResetStatement(stmt);
  return rc;
}
