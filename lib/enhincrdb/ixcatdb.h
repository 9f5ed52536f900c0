// Storage layer of the catalogue: the SQLite connection, its schema and
// prepared statements, execution with waiting for a locked database,
// transactions, directory rows, the configuration row and the one resident
// blob buffer.  One process serves one database at a time; every function
// returns a status code of ixcat.h (or an SQLite code below 200) unless said
// otherwise, and every value reaches SQL as a bound parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>

// Table and index names (part of the file format).
#define IXCAT_CONFIGTABLE "CONFIGTABLE"
#define IXCAT_ENHINCTABLE "ENHINCTABLE"
#define IXCAT_OFTABLE "OFTABLE"
#define IXCAT_EIINDEX "EIindex"
#define IXCAT_OFINDEX "OFindex"

// Bit 31 of the BlobLength column: an OFTABLE row with this DirHash may exist.
#define IXCAT_COLLISION_BIT 0x80000000u

// Blob buffer sizing: twice the request below this size, exactly it above.
#define IXCAT_BLOB_DOUBLING_LIMIT 0x3200000u
#define IXCAT_BLOB_INITIAL_REQUEST 0xA00000u

// The prepared statements, all made by PrepareSQLStatements.
enum IxStmtId {
  insert_into_cftable,
  select_all_cftable,
  update_ver_cftable,
  update_purge_cftable,
  insert_into_eitable,
  update_bloblen_eitable,
  select_all_fields_eitable,
  update_blob_len_ctime_eitable,
  update_dirctime_eitable,
  delete_from_eitable,
  select_all_eitable,
  insert_into_oftable,
  select_all_fields_oftable,
  update_blob_len_ctime_oftable,
  update_dirctime_oftable,
  select_all_oftable,
  delete_recs_from_oftable,
  delete_from_oftable,
  IX_STMT_COUNT
};

// Kinds of ExecuteQuery.  IXQ_SELECT_ROW_KEYS reads a directory row like
// IXQ_SELECT_ROW but leaves the blob buffer alone (blob stays NULL).
enum IxQueryKind {
  IXQ_INSERT = 0,
  IXQ_UPDATE = 1,
  IXQ_SELECT_ROW = 2,
  IXQ_DELETE = 3,
  IXQ_SELECT_CONFIG = 5,
  IXQ_SELECT_ROW_KEYS = 6
};

// Image of one selected directory row.  `blob` points into the resident
// blob buffer and stays valid until the next blob-buffer use.
struct SRecordFields {
  uint32_t CRC;
  uint32_t Ctime;
  uint32_t Checksum;
  uint32_t Value;
  uint32_t inodeNumber;
  uint32_t blobLength;  // bits 0 to 30 of BlobLength
  unsigned char* blob;
  int table;            // 0 not found, 1 ENHINCTABLE, 2 OFTABLE
  int collision;        // bit 31 of BlobLength
};

// Values of a directory row to insert (the columns before FileData).
struct SRowValues {
  uint64_t hash;
  uint32_t crc;
  uint32_t ctime;
  uint32_t checksum;
  uint32_t value;
  uint32_t inode;
};

// The configuration row as read back.
struct SConfigValues {
  uint32_t version;
  uint32_t lastPurgeTime;
};

// Connection.  OpenDB creates a missing file itself, with mode 0600 from the
// start and never through a symbolic link, and lets SQLite open it; a failed
// open leaves nothing open.  201, 200 (no path, no connection object) or the
// SQLite code.  CloseDB: 201, 200 when nothing is open, or the SQLite code.
int OpenDB(const char* path);
int CloseDB();
sqlite3* IxDatabase();  // the open connection or NULL

// Schema: pragmas, the three tables, an index on a table's Ctime.
int SetDBPragma();
int CreateTables(const char* configTable, const char* enhincTable, const char* ofTable);
int CreateIndex(const char* indexName, const char* tableName);

// Statements: prepare all (stops at the first failure), finalize all, the
// statement of a slot (NULL when not prepared).
int PrepareSQLStatements(const char* configTable, const char* enhincTable, const char* ofTable);
void DeletePreparedStatements();
sqlite3_stmt* IxStmt(IxStmtId id);
int PrepareStatement(const char* sql, sqlite3_stmt** slot);
void ResetStatement(sqlite3_stmt* stmt);

// Runs SQL text, waiting one second per try while the database is busy, up
// to lockTimeout tries (0 counts as 1): 201, 204 on time-out, 200 without
// text or connection, or the SQLite code.
int ExecuteDatabaseQuery(const char* sql);

// Transactions: mode 0 immediate, 1 exclusive, other deferred.
int BeginTransaction(int mode);
int CommitTransaction();
int RollbackTransaction();

// Steps a bound statement of the given kind (IxQueryKind).  Row selects
// fill *row (201, 205 no row, 204 busy past the lock time-out); the
// configuration select fills *config; writes give 201 or 203 for a
// primary-key violation.  200 for a missing statement or output.
int ExecuteQuery(sqlite3_stmt* stmt, int kind, SRecordFields* row, SConfigValues* config);

// Binding helpers: 201 or the SQLite code (traced); 200 for a NULL statement.
int IxBindInt(sqlite3_stmt* stmt, int index, int32_t value);
int IxBindInt64(sqlite3_stmt* stmt, int index, int64_t value);
int IxBindBlob(sqlite3_stmt* stmt, int index, const unsigned char* blob, uint32_t length);

// Selects a directory row by hash (ENHINCTABLE statement) or by hash and
// CRC (OFTABLE statement), binding every parameter of the statement, then
// resets it.  kind is IXQ_SELECT_ROW or IXQ_SELECT_ROW_KEYS.
int SelectDirRow(IxStmtId id, uint64_t hash, uint32_t crc, SRecordFields* row, int kind);

// Directory rows.  InsertRecord resolves a hash collision through OFTABLE;
// RetrieveRecord finds a directory in ENHINCTABLE or OFTABLE (sets
// row->table); UpdateRecord rewrites blob, Ctime and BlobLength
// (writeBlob) or Ctime alone; UpdateRecordwithCBit sets (1) or clears (0)
// the collision flag of the ENHINCTABLE row.
int InsertRecord(const SRowValues& row, const unsigned char* blob, uint32_t blobLength);
int RetrieveRecord(uint64_t hash, uint32_t crc, SRecordFields* row);
int UpdateRecord(uint64_t hash, uint32_t crc, uint32_t ctime, int table, bool writeBlob, bool collision,
                 const unsigned char* blob, uint32_t blobLength);
int UpdateRecordwithCBit(uint64_t hash, int set);

// Configuration row: read (205 when none), create or bring to `version`,
// set the last purge time.
int RetrieveConfigTableValues(SConfigValues* out);
int InitConfigTable(uint32_t version, int64_t now);
int UpdateLastPurgeTime(int64_t now);
uint32_t GetLibraryVersion();

// The resident blob buffer: grown (never shrunk) to hold at least `length`
// bytes, its old content dropped; NULL when no memory came.  FreeBlobBuffer
// releases it.  IxBlobBufferSize: its current size.
unsigned char* GetBlobBuffer(uint32_t length);
void FreeBlobBuffer();
uint32_t IxBlobBufferSize();

// Maps an SQLite code to the status codes 204, 207 to 213.
int GetSqliteErrorMsg(int code);
