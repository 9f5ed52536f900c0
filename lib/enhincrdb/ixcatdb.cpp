// Connection, schema, statements and execution of the catalogue database.
// Module state: the one connection `db`, the prepared statements (all NULL
// while closed) and the resident blob buffer through which every blob is read
// and written.  A locked database is waited for here, one second per try on
// the library's clock (ixcattime.h), and never through SQLite's own busy
// handler, so the wait follows lockTimeout.
#include "enhincrdb/ixcatdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "enhincrdb/ixcatsys.h"
#include "enhincrdb/ixcattime.h"
#include "enhincrdb/ixcattrc.h"

static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcatdb.cpp#1 $";

static sqlite3* db = nullptr;
static sqlite3_stmt* stmts[IX_STMT_COUNT] = {};
static unsigned char* resident_blob_buffer = nullptr;
static uint32_t bufferSize = 0;

// Statement texts; %s is the table name of the statement's group.
enum IxTableGroup { IX_GROUP_CONFIG, IX_GROUP_ENHINC, IX_GROUP_OF };
static const struct {
  IxStmtId id;
  IxTableGroup group;
  const char* format;
} kStatements[] = {
    {insert_into_cftable, IX_GROUP_CONFIG, "INSERT INTO %s VALUES (?, ?, ?, ?);"},
    {select_all_cftable, IX_GROUP_CONFIG, "SELECT * FROM %s;"},
    {update_ver_cftable, IX_GROUP_CONFIG, "UPDATE %s SET Version=?;"},
    {update_purge_cftable, IX_GROUP_CONFIG, "UPDATE %s SET LastPurgingTime=?;"},
    {insert_into_eitable, IX_GROUP_ENHINC, "INSERT INTO %s VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);"},
    {update_bloblen_eitable, IX_GROUP_ENHINC, "UPDATE %s SET BlobLength=? WHERE DirHash=?;"},
    {select_all_fields_eitable, IX_GROUP_ENHINC, "SELECT * FROM %s WHERE DirHash=?;"},
    {update_blob_len_ctime_eitable, IX_GROUP_ENHINC,
     "UPDATE %s SET FileData=?, Ctime=?, BlobLength=? WHERE DirHash=?;"},
    {update_dirctime_eitable, IX_GROUP_ENHINC, "UPDATE %s SET Ctime=? WHERE DirHash=?;"},
    {delete_from_eitable, IX_GROUP_ENHINC, "DELETE FROM %s WHERE Ctime<?"},
    {select_all_eitable, IX_GROUP_ENHINC, "SELECT * FROM %s;"},
    {insert_into_oftable, IX_GROUP_OF, "INSERT INTO %s VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);"},
    {select_all_fields_oftable, IX_GROUP_OF, "SELECT * FROM %s WHERE DirHash=? AND CRC=?;"},
    {update_blob_len_ctime_oftable, IX_GROUP_OF,
     "UPDATE %s SET FileData=?, Ctime=?, BlobLength=? WHERE DirHash=? AND CRC=?;"},
    {update_dirctime_oftable, IX_GROUP_OF, "UPDATE %s SET Ctime=? WHERE DirHash=? AND CRC=?;"},
    {select_all_oftable, IX_GROUP_OF, "SELECT * FROM %s;"},
    {delete_recs_from_oftable, IX_GROUP_OF, "DELETE FROM %s WHERE DirHash=? AND CRC=?"},
    {delete_from_oftable, IX_GROUP_OF, "DELETE FROM %s WHERE Ctime<?"},
};

static const char kCreateTable[] = "CREATE TABLE IF NOT EXISTS";
static const char kCreateIndex[] = "CREATE INDEX IF NOT EXISTS";
static const char kConfigColumns[] =
    "%s %s (Version INTEGER, LastPurgingTime INTEGER, Platform INTEGER, Endianness INTEGER);";
static const char kEnhincColumns[] =
    "%s %s (DirHash     INTEGER PRIMARY KEY, CRC         INTEGER, Ctime       INTEGER, "
    "Checksum    INTEGER, Value       INTEGER, inodeNumber INTEGER, FileData    BLOB, "
    "BlobLength  INTEGER, Padding     BLOB);";
static const char kOfColumns[] =
    "%s %s (DirHash     INTEGER, CRC         INTEGER, Ctime       INTEGER, Checksum    INTEGER, "
    "Value       INTEGER, inodeNumber INTEGER, FileData    BLOB, BlobLength  INTEGER, "
    "Padding     BLOB, PRIMARY KEY(DirHash, CRC));";

// printf into a std::string (formats and arguments are the library's own).
template <class... Args>
static std::string Format(const char* format, Args... args) {
  int n = snprintf(nullptr, 0, format, args...);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

// One step of a lock wait (the clock of ixcattime.h, simulated in tests).
static void SleepOneSecond() { IxSleepMs(1000); }

// Tries on a locked database: lockTimeout, 0 counting as 1.
static uint32_t LockTries() {
  uint32_t tries = ixcatSettings.lockTimeout;
  if (tries == 0) {
    IxTrace("lock time-out = %lu\n", static_cast<unsigned long>(tries));
    tries = 1;
  }
  return tries;
}

sqlite3* IxDatabase() { return db; }

sqlite3_stmt* IxStmt(IxStmtId id) { return (id >= 0 && id < IX_STMT_COUNT) ? stmts[id] : nullptr; }

// Makes the missing database file, empty (SQLite takes an empty file for a
// new database), with mode 0600 from its first moment whatever the umask, so
// that it is never readable by others.  The file is made here only, never
// through a symbolic link and never over one that appeared in the meantime.
// A failure leaves the open that follows to fail and report it.  Another
// process that made the file first (EEXIST) is no failure: SQLite opens what
// it made, as any existing database.  A failing fchmod leaves the mode the
// creation gave, 0600 less the umask, so never wider than 0600.
static void CreateDatabaseFile(const char* path) {
  int fd = ixcatSys.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) {
      IxTrace("[%s] %s was made by another process meanwhile\n", "OpenDB", path);
    } else {
      IxTraceFail("[%s] creating %s failed, errno=%d\n", "OpenDB", path, errno);
    }
    return;
  }
  // The umask may have taken the owner's write bit; put back exactly 0600.
  if (ixcatSys.fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    IxTraceFail("[%s] fchmod(%s, 0600) failed, errno=%d\n", "OpenDB", path, errno);
  }
  // Nothing was written, so a failing close loses nothing; it is not
  // repeated, as the descriptor is gone even then.
  if (ixcatSys.close(fd) != 0) IxTraceFail("[%s] close(%s) failed, errno=%d\n", "OpenDB", path, errno);
}

int OpenDB(const char* path) {
  IxTrace("[%s] database = %s\n", "OpenDB", path != nullptr ? path : "(null)");
  if (path == nullptr) return IXCAT_FAILURE;
  struct stat st;
  if (ixcatSys.stat(path, &st) != 0) {
    int err = errno;
    IxTrace("[%s] stat(%s) failed, errno=%d\n", "OpenDB", path, err);
    if (err == ENOENT) CreateDatabaseFile(path);
  }
  // Without SQLITE_OPEN_CREATE: SQLite opens the file made above (or one
  // that existed) and never creates one with its own, wider mode.
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    IxTraceFail("[%s] sqlite3_open() failed (dbname=%s)!, error code=%d\n", "OpenDB", path, rc);
    if (handle == nullptr) return IXCAT_FAILURE;
    // SQLite hands out a connection even when the open fails; it must still
    // be closed or it leaks with its file.
    sqlite3_close(handle);
    return rc;
  }
  db = handle;
  return IXCAT_SUCCESS;
}

int CloseDB() {
  if (db == nullptr) return IXCAT_FAILURE;
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    IxTraceFail("[%s] sqlite3_close() failed, error code=%d\n", "CloseDB", rc);
    return rc;
  }
  db = nullptr;
  return IXCAT_SUCCESS;
}

int ExecuteDatabaseQuery(const char* sql) {
  if (sql == nullptr || db == nullptr) return IXCAT_FAILURE;
  uint32_t tries = LockTries();
  for (uint32_t attempts = 1;; attempts++) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      IxTrace("%s query successful\n", sql);
      return IXCAT_SUCCESS;
    }
    if (rc != SQLITE_BUSY) {
      IxTraceFail("[%s] sqlite3_exec() failed while executing query %s, error code=%d\n", "ExecuteDatabaseQuery",
                  sql, sqlite3_errcode(db));
      return rc;
    }
    IxTrace("%s query WAIT for lock!!!\n", sql);
    SleepOneSecond();
    IxTrace("%s query try again!!!\n", sql);
    if (attempts >= tries) {
      IxTraceFail("[%s] sqlite3_exec() timedout while executing %s query, error code=%d\n", "ExecuteDatabaseQuery",
                  sql, rc);
      return IXCAT_TIMEOUT;
    }
  }
}

int SetDBPragma() {
  int rc = ExecuteDatabaseQuery("PRAGMA auto_vacuum=FULL");
  if (rc == IXCAT_SUCCESS) rc = ExecuteDatabaseQuery("PRAGMA cache_size=50000");
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] failed\n", "SetDBPragma");
  return rc;
}

int CreateTables(const char* configTable, const char* enhincTable, const char* ofTable) {
  if (configTable == nullptr || enhincTable == nullptr || ofTable == nullptr) return IXCAT_FAILURE;
  int rc = ExecuteDatabaseQuery(Format(kConfigColumns, kCreateTable, configTable).c_str());
  if (rc != IXCAT_SUCCESS) {
    IxTraceFail("[%s] while creating CONFIGTABLE table\nerror code = %d\n", "CreateTables", rc);
    return rc;
  }
  rc = ExecuteDatabaseQuery(Format(kEnhincColumns, kCreateTable, enhincTable).c_str());
  if (rc != IXCAT_SUCCESS) {
    IxTraceFail("[%s] while creating ENHINC table\nerror code = %d\n", "CreateTables", rc);
    return rc;
  }
  rc = ExecuteDatabaseQuery(Format(kOfColumns, kCreateTable, ofTable).c_str());
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] while creating OFTABLE table\nerror code = %d\n", "CreateTables", rc);
  return rc;
}

int CreateIndex(const char* indexName, const char* tableName) {
  if (indexName == nullptr || tableName == nullptr) return IXCAT_FAILURE;
  int rc = ExecuteDatabaseQuery(Format("%s %s ON %s(Ctime)", kCreateIndex, indexName, tableName).c_str());
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] failed\ncould not create index -> error code = %d\n", "CreateIndex", rc);
  return rc;
}

int PrepareStatement(const char* sql, sqlite3_stmt** slot) {
  if (sql == nullptr || slot == nullptr || db == nullptr) return IXCAT_FAILURE;
  int rc = sqlite3_prepare_v2(db, sql, -1, slot, nullptr);
  if (rc != SQLITE_OK) {
    IxTraceFail("[%s] sqlite3_prepare_v2() failed while preparing statement %s, error code=%d\n",
                "PrepareStatement", sql, rc);
    *slot = nullptr;
    return rc;
  }
  return IXCAT_SUCCESS;
}

int PrepareSQLStatements(const char* configTable, const char* enhincTable, const char* ofTable) {
  const char* tables[] = {configTable, enhincTable, ofTable};
  static const char* const kGroupFailure[] = {
      "[%s] failed while preparing statements for config table, error code=%d\n",
      "[%s] failed while preparing statements for EnhInc table, error code=%d\n",
      "[%s] failed while preparing statements for OF table, error code=%d\n",
  };
  for (const auto& s : kStatements) {
    const char* table = tables[s.group];
    int rc = table == nullptr ? IXCAT_FAILURE : PrepareStatement(Format(s.format, table).c_str(), &stmts[s.id]);
    if (rc != IXCAT_SUCCESS) {
      IxTraceFail(kGroupFailure[s.group], "PrepareSQLStatements", rc);
      IxTraceFail("[%s] failed while preparing statements, error code=%d\n", "PrepareSQLStatements", rc);
      return rc;
    }
  }
  return IXCAT_SUCCESS;
}

void DeletePreparedStatements() {
  for (auto& s : stmts) {
    if (s != nullptr) sqlite3_finalize(s);
    s = nullptr;
  }
}

void ResetStatement(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  int rc = sqlite3_reset(stmt);
  if (rc != SQLITE_OK) IxTraceFail("[%s] previous sqlite3_step() failed, error code=%d\n", "ResetStatement", rc);
}

int BeginTransaction(int mode) {
  const char* sql = mode == 0 ? "BEGIN IMMEDIATE TRANSACTION"
                    : mode == 1 ? "BEGIN EXCLUSIVE TRANSACTION"
                                : "BEGIN TRANSACTION";
  int rc = ExecuteDatabaseQuery(sql);
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] failed\nerror = %d\n", "BeginTransaction", rc);
  return rc;
}

int CommitTransaction() {
  int rc = ExecuteDatabaseQuery("COMMIT TRANSACTION");
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] failed\nerror code = %d\n", "CommitTransaction", rc);
  return rc;
}

int RollbackTransaction() {
  int rc = ExecuteDatabaseQuery("ROLLBACK TRANSACTION");
  if (rc != IXCAT_SUCCESS) IxTraceFail("[%s] failed\nerror = %d\n", "RollbackTransaction", rc);
  return rc;
}

// Copies the current row of a directory select into *row; with the blob
// buffer unless keysOnly.
static int CopyDirRow(sqlite3_stmt* stmt, SRecordFields* row, bool keysOnly) {
  row->CRC = static_cast<uint32_t>(sqlite3_column_int64(stmt, 1));
  row->Ctime = static_cast<uint32_t>(sqlite3_column_int64(stmt, 2));
  row->Checksum = static_cast<uint32_t>(sqlite3_column_int64(stmt, 3));
  row->Value = static_cast<uint32_t>(sqlite3_column_int64(stmt, 4));
  row->inodeNumber = static_cast<uint32_t>(sqlite3_column_int64(stmt, 5));
  uint32_t blobLength = static_cast<uint32_t>(sqlite3_column_int(stmt, 7));
  row->collision = (blobLength & IXCAT_COLLISION_BIT) != 0;
  row->blobLength = blobLength & ~IXCAT_COLLISION_BIT;
  row->blob = nullptr;
  if (keysOnly) return IXCAT_SUCCESS;
  const void* data = sqlite3_column_blob(stmt, 6);
  uint32_t stored = static_cast<uint32_t>(sqlite3_column_bytes(stmt, 6));
  // Never read past the stored bytes, and size the buffer by what is copied:
  // a damaged BlobLength must not grow the buffer to gigabytes.
  if (stored < row->blobLength) row->blobLength = stored;
  unsigned char* buffer = GetBlobBuffer(row->blobLength);
  if (buffer == nullptr) return IXCAT_FAILURE;
  if (row->blobLength > 0) memcpy(buffer, data, row->blobLength);
  row->blob = buffer;
  return IXCAT_SUCCESS;
}

int ExecuteQuery(sqlite3_stmt* stmt, int kind, SRecordFields* row, SConfigValues* config) {
  if (stmt == nullptr) return IXCAT_FAILURE;
  switch (kind) {
    case IXQ_INSERT:
    case IXQ_UPDATE:
    case IXQ_DELETE: {
      // No waiting: these run inside a transaction that already holds the
      // lock, or at initialisation.
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return IXCAT_SUCCESS;
      if (rc == SQLITE_CONSTRAINT) {
        IxTrace("Primary key violation occured\nindicates collision\n");
        return IXCAT_COLLISION;
      }
      IxTraceFail("[%s] sqlite3_step() failed while executing Insert/Update, error code=%d\nDo a rollback",
                  "ExecuteQuery", rc);
      return rc;
    }
    case IXQ_SELECT_ROW:
    case IXQ_SELECT_ROW_KEYS: {
      if (row == nullptr) return IXCAT_FAILURE;
      uint32_t retries = LockTries();
      for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return CopyDirRow(stmt, row, kind == IXQ_SELECT_ROW_KEYS);
        if (rc == SQLITE_DONE) {
          IxTrace("Could not find record in table\n");
          return IXCAT_NOT_FOUND;
        }
        if (rc != SQLITE_BUSY) {
          IxTraceFail("[%s] sqlite3_step() failed while executing Select, error code=%d\n", "ExecuteQuery", rc);
          return rc;
        }
        IxTrace("database is BUSY\nwait!!!!\n");
        SleepOneSecond();
        if (retries == 0) {
          IxTraceFail("[%s] sqlite3_step() timeout while executing Select, error code=%d\n", "ExecuteQuery", rc);
          return IXCAT_TIMEOUT;
        }
        retries--;
      }
    }
    case IXQ_SELECT_CONFIG: {
      if (config == nullptr) return IXCAT_FAILURE;
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        config->version = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
        config->lastPurgeTime = static_cast<uint32_t>(sqlite3_column_int64(stmt, 1));
        return IXCAT_SUCCESS;
      }
      if (rc == SQLITE_DONE) {
        IxTrace("Could not find record in table\n");
        return IXCAT_NOT_FOUND;
      }
      IxTraceFail("[%s] sqlite3_step() failed while executing Select, error code=%d\n", "ExecuteQuery", rc);
      return rc;
    }
    default:
      return IXCAT_FAILURE;
  }
}

// Status of one bind: 201, or the SQLite code after a trace.
static int BindResult(int rc, const char* fn) {
  if (rc == SQLITE_OK) return IXCAT_SUCCESS;
  IxTraceFail("[%s] failed\nError = %d\n", fn, rc);
  return rc;
}

int IxBindInt(sqlite3_stmt* stmt, int index, int32_t value) {
  if (stmt == nullptr) return IXCAT_FAILURE;
  return BindResult(sqlite3_bind_int(stmt, index, value), "IxBindInt");
}

int IxBindInt64(sqlite3_stmt* stmt, int index, int64_t value) {
  if (stmt == nullptr) return IXCAT_FAILURE;
  return BindResult(sqlite3_bind_int64(stmt, index, value), "IxBindInt64");
}

int IxBindBlob(sqlite3_stmt* stmt, int index, const unsigned char* blob, uint32_t length) {
  if (stmt == nullptr) return IXCAT_FAILURE;
  // An empty map is an empty blob, never NULL.
  if (length == 0 || blob == nullptr) return BindResult(sqlite3_bind_zeroblob(stmt, index, 0), "IxBindBlob");
  return BindResult(sqlite3_bind_blob(stmt, index, blob, static_cast<int>(length), SQLITE_STATIC), "IxBindBlob");
}

unsigned char* GetBlobBuffer(uint32_t length) {
  if (length > bufferSize) {
    uint32_t newSize = length < IXCAT_BLOB_DOUBLING_LIMIT ? length * 2 : length;
    IxFree(resident_blob_buffer, rcsid, __LINE__);
    resident_blob_buffer = static_cast<unsigned char*>(IxMalloc(newSize, rcsid, __LINE__));
    bufferSize = resident_blob_buffer != nullptr ? newSize : 0;
  }
  return resident_blob_buffer;
}

void FreeBlobBuffer() {
  IxFree(resident_blob_buffer, rcsid, __LINE__);
  resident_blob_buffer = nullptr;
  bufferSize = 0;
}

uint32_t IxBlobBufferSize() { return bufferSize; }

int GetSqliteErrorMsg(int code) {
  switch (code) {
    case SQLITE_PERM: return IXCAT_ERR_PERM;
    case SQLITE_READONLY: return IXCAT_ERR_READONLY;
    case SQLITE_IOERR: return IXCAT_ERR_IOERR;
    case SQLITE_CORRUPT: return IXCAT_ERR_CORRUPT;
    case SQLITE_FULL: return IXCAT_ERR_FULL;
    case SQLITE_NOTADB: return IXCAT_ERR_NOTADB;
    case IXCAT_TIMEOUT: return IXCAT_TIMEOUT;
    default: return IXCAT_ERR_SQLITE;
  }
}
