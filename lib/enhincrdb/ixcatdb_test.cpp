#include "enhincrdb/ixcatdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "enhincrdb/ixcat_testenv.h"

namespace {

using ixt::CatalogueTest;
using ixt::Db;

class IxcatDbTest : public CatalogueTest {};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(IxcatDbTest, NewDatabaseHasTheSchemaAndConfigurationRow) {
  const int64_t now = 5000000000;  // beyond 32 bits: the first row keeps all 64
  ASSERT_EQ(Init(now), IXCAT_SUCCESS);
  Db raw(path);
  auto master = raw.Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  std::vector<std::vector<std::string>> want = {
      {"table", "CONFIGTABLE", "CONFIGTABLE",
       "CREATE TABLE CONFIGTABLE (Version INTEGER, LastPurgingTime INTEGER, Platform INTEGER, Endianness INTEGER)"},
      {"table", "ENHINCTABLE", "ENHINCTABLE",
       "CREATE TABLE ENHINCTABLE (DirHash     INTEGER PRIMARY KEY, CRC         INTEGER, Ctime       INTEGER, "
       "Checksum    INTEGER, Value       INTEGER, inodeNumber INTEGER, FileData    BLOB, BlobLength  INTEGER, "
       "Padding     BLOB)"},
      {"table", "OFTABLE", "OFTABLE",
       "CREATE TABLE OFTABLE (DirHash     INTEGER, CRC         INTEGER, Ctime       INTEGER, Checksum    INTEGER, "
       "Value       INTEGER, inodeNumber INTEGER, FileData    BLOB, BlobLength  INTEGER, Padding     BLOB, "
       "PRIMARY KEY(DirHash, CRC))"},
      {"index", "sqlite_autoindex_OFTABLE_1", "OFTABLE", "NULL"},
      {"index", "EIindex", "ENHINCTABLE", "CREATE INDEX EIindex ON ENHINCTABLE(Ctime)"},
      {"index", "OFindex", "OFTABLE", "CREATE INDEX OFindex ON OFTABLE(Ctime)"},
  };
  EXPECT_EQ(master, want);
  EXPECT_EQ(raw.Rows("SELECT * FROM CONFIGTABLE"),
            (std::vector<std::vector<std::string>>{{"1", "5000000000", "3", "0"}}));
  EXPECT_EQ(raw.Value("PRAGMA auto_vacuum"), "1");
  ASSERT_NE(IxDatabase(), nullptr);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(IxDatabase(), "PRAGMA cache_size", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 50000);
  sqlite3_finalize(st);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(IxcatDbTest, StatementTextsAreTheCatalogueOnes) {
  ASSERT_EQ(Init(), IXCAT_SUCCESS);
  struct {
    IxStmtId id;
    const char* sql;
  } want[] = {
      {insert_into_cftable, "INSERT INTO CONFIGTABLE VALUES (?, ?, ?, ?);"},
      {select_all_cftable, "SELECT * FROM CONFIGTABLE;"},
      {update_ver_cftable, "UPDATE CONFIGTABLE SET Version=?;"},
      {update_purge_cftable, "UPDATE CONFIGTABLE SET LastPurgingTime=?;"},
      {insert_into_eitable, "INSERT INTO ENHINCTABLE VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);"},
      {update_bloblen_eitable, "UPDATE ENHINCTABLE SET BlobLength=? WHERE DirHash=?;"},
      {select_all_fields_eitable, "SELECT * FROM ENHINCTABLE WHERE DirHash=?;"},
      {update_blob_len_ctime_eitable, "UPDATE ENHINCTABLE SET FileData=?, Ctime=?, BlobLength=? WHERE DirHash=?;"},
      {update_dirctime_eitable, "UPDATE ENHINCTABLE SET Ctime=? WHERE DirHash=?;"},
      {delete_from_eitable, "DELETE FROM ENHINCTABLE WHERE Ctime<?"},
      {select_all_eitable, "SELECT * FROM ENHINCTABLE;"},
      {insert_into_oftable, "INSERT INTO OFTABLE VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);"},
      {select_all_fields_oftable, "SELECT * FROM OFTABLE WHERE DirHash=? AND CRC=?;"},
      {update_blob_len_ctime_oftable,
       "UPDATE OFTABLE SET FileData=?, Ctime=?, BlobLength=? WHERE DirHash=? AND CRC=?;"},
      {update_dirctime_oftable, "UPDATE OFTABLE SET Ctime=? WHERE DirHash=? AND CRC=?;"},
      {select_all_oftable, "SELECT * FROM OFTABLE;"},
      {delete_recs_from_oftable, "DELETE FROM OFTABLE WHERE DirHash=? AND CRC=?"},
      {delete_from_oftable, "DELETE FROM OFTABLE WHERE Ctime<?"},
  };
  static_assert(sizeof want / sizeof want[0] == IX_STMT_COUNT);
  for (const auto& w : want) {
    ASSERT_NE(IxStmt(w.id), nullptr) << w.sql;
    EXPECT_STREQ(sqlite3_sql(IxStmt(w.id)), w.sql);
  }
  IXCATExit();
  for (const auto& w : want) EXPECT_EQ(IxStmt(w.id), nullptr);
}

TEST_F(IxcatDbTest, ExistingFileKeepsItsModeAndOldVersionIsRaised) {
  {
    Db raw(path);
    ASSERT_EQ(raw.Exec("CREATE TABLE CONFIGTABLE (Version INTEGER, LastPurgingTime INTEGER, Platform INTEGER, "
                       "Endianness INTEGER); INSERT INTO CONFIGTABLE VALUES (7, 1234, 3, 0);"),
              SQLITE_OK);
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(Init(), IXCAT_SUCCESS);
  EXPECT_EQ(ModeOf(path), 0644u);
  Db raw(path);
  EXPECT_EQ(raw.Rows("SELECT Version, LastPurgingTime FROM CONFIGTABLE"),
            (std::vector<std::vector<std::string>>{{"1", "1234"}}));
}

// Wraps SQLite's default file layer to record the mode of every file just
// after SQLite has opened (or created) it: a database file that is made with
// a wider mode and narrowed afterwards shows here.
class ModeWatch {
 public:
  ModeWatch() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "modewatch";
    vfs_.xOpen = Open;
    seen_.clear();
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~ModeWatch() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  static const std::vector<std::pair<std::string, mode_t>>& seen() { return seen_; }

 private:
  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    int rc = real_->xOpen(real_, name, file, flags, outFlags);
    struct stat st;
    if (rc == SQLITE_OK && name != nullptr && stat(name, &st) == 0) seen_.emplace_back(name, st.st_mode & 07777);
    return rc;
  }
  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_;
  static inline std::vector<std::pair<std::string, mode_t>> seen_;
};

// Sets the process umask for a scope.
struct Umask {
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

// A new database file is 0600 at every moment SQLite sees it (its journal
// too), whatever the umask, and stays writable when the umask takes the
// owner's write bit.
TEST_F(IxcatDbTest, NewDatabaseFileIsNeverWiderThan0600) {
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    std::string file = dir.file("new" + std::to_string(mask) + ".db");
    {
      Umask m(mask);
      ModeWatch watch;
      ASSERT_EQ(IXCATInit(file.c_str(), &settings, kNow), IXCAT_SUCCESS);
      ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
      ASSERT_FALSE(ModeWatch::seen().empty());
      EXPECT_EQ(ModeWatch::seen()[0].first, file);
      for (const auto& [name, mode] : ModeWatch::seen()) EXPECT_EQ(mode, 0600u) << name;
    }
    EXPECT_EQ(ModeOf(file), 0600u);
    Db raw(file);
    EXPECT_EQ(raw.Value("SELECT Version FROM CONFIGTABLE"), "1");
  }
}

// A symbolic link that points nowhere is not followed to create its target:
// the open fails and nothing appears.
TEST_F(IxcatDbTest, DanglingLinkIsNotFollowedToCreateTheDatabase) {
  std::string target = dir.file("target.db");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(Init(), SQLITE_CANTOPEN);
  EXPECT_EQ(IxDatabase(), nullptr);
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A link to an existing database is opened as before; the file keeps its mode.
TEST_F(IxcatDbTest, LinkToAnExistingDatabaseIsOpened) {
  std::string target = dir.file("target.db");
  { Db raw(target); ASSERT_EQ(raw.Exec("CREATE TABLE t (x INTEGER)"), SQLITE_OK); }
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(Init(), IXCAT_SUCCESS);
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(Db(target).Value("SELECT Version FROM CONFIGTABLE"), "1");
}

// A failed open must not leave the connection behind (the leak checker of
// the test build sees it otherwise) and a later open works.
TEST_F(IxcatDbTest, FailedOpenClosesTheConnectionAndLeavesNothingOpen) {
  std::string missing = dir.file("no/such/dir/EnhInc.db");
  EXPECT_EQ(IXCATInit(missing.c_str(), &settings, kNow), SQLITE_CANTOPEN);
  EXPECT_EQ(IxDatabase(), nullptr);
  EXPECT_EQ(IXCATGetDBErrorMsg(SQLITE_CANTOPEN), IXCAT_ERR_SQLITE);
  EXPECT_NE(ixt::traceLog.find("sqlite3_open() failed"), std::string::npos);
  EXPECT_NE(ixt::traceLog.find("[header -2 $Id: /src/lib/enhincrdb/ixcatdb.cpp#1 $:"), std::string::npos);
  ASSERT_EQ(Init(), IXCAT_SUCCESS);
}

TEST_F(IxcatDbTest, FileThatIsNoDatabaseFailsInitAndStaysClosed) {
  zt::WriteFile(path, std::string(4096, 'x'));
  int rc = Init();
  EXPECT_EQ(rc, SQLITE_NOTADB);
  EXPECT_EQ(IXCATGetDBErrorMsg(rc), IXCAT_ERR_NOTADB);
  EXPECT_EQ(IxDatabase(), nullptr);
  EXPECT_EQ(IxStmt(insert_into_cftable), nullptr);
  EXPECT_EQ(IxBlobBufferSize(), 0u);
  EXPECT_EQ(DirectoryContainer::dir, nullptr);
}

TEST_F(IxcatDbTest, InitRefusesMissingSettingsPathOrCallbacks) {
  EXPECT_EQ(IXCATInit(path.c_str(), nullptr, kNow), IXCAT_FAILURE);
  EXPECT_EQ(IXCATInit(nullptr, &settings, kNow), IXCAT_FAILURE);
  EXPECT_EQ(IxDatabase(), nullptr);
  daZeltrcRec noCrc = settings;
  noCrc.crcFn = nullptr;
  EXPECT_EQ(IXCATInit(path.c_str(), &noCrc, kNow), IXCAT_FAILURE);
  ixt::failAllocsAfter = 0;  // neither cache nor blob buffer
  EXPECT_EQ(Init(), IXCAT_FAILURE);
  ixt::failAllocsAfter = -1;
  EXPECT_EQ(IxDatabase(), nullptr);
}

TEST_F(IxcatDbTest, SqliteCodesMapToStatusCodes) {
  struct {
    int code, status;
  } cases[] = {{SQLITE_PERM, 207},    {SQLITE_READONLY, 208}, {SQLITE_IOERR, 209}, {SQLITE_CORRUPT, 210},
               {SQLITE_FULL, 211},    {SQLITE_NOTADB, 212},   {IXCAT_TIMEOUT, 204}, {SQLITE_ERROR, 213},
               {SQLITE_BUSY, 213},    {IXCAT_NOT_FOUND, 213}};
  for (const auto& c : cases) EXPECT_EQ(IXCATGetDBErrorMsg(c.code), c.status) << c.code;
}

TEST_F(IxcatDbTest, BlobBufferDoublesBelowFiftyMebibytesAndNeverShrinks) {
  EXPECT_NE(GetBlobBuffer(100), nullptr);
  EXPECT_EQ(IxBlobBufferSize(), 200u);
  GetBlobBuffer(50);
  EXPECT_EQ(IxBlobBufferSize(), 200u);
  GetBlobBuffer(30u << 20);
  EXPECT_EQ(IxBlobBufferSize(), 60u << 20);
  GetBlobBuffer(60u << 20);
  EXPECT_EQ(IxBlobBufferSize(), 60u << 20);
  GetBlobBuffer(70u << 20);
  EXPECT_EQ(IxBlobBufferSize(), 70u << 20);
  FreeBlobBuffer();
  EXPECT_EQ(IxBlobBufferSize(), 0u);
  ixt::failAllocsAfter = 0;
  EXPECT_EQ(GetBlobBuffer(10), nullptr);
  EXPECT_EQ(IxBlobBufferSize(), 0u);
}

// Rows written and read through the storage layer.
class IxcatRowTest : public IxcatDbTest {
 protected:
  void SetUp() override {
    IxcatDbTest::SetUp();
    ASSERT_EQ(Init(), IXCAT_SUCCESS);
  }
  static constexpr uint64_t kHash = 0x8000000000000042ull;  // negative as a signed column

  int Insert(uint64_t hash, uint32_t crc, uint32_t ctime, const std::vector<unsigned char>& blob) {
    SRowValues row = {hash, crc, ctime, crc + 1, crc + 2, crc + 3};
    // Like the cache, hand the blob over in the resident buffer.
    unsigned char* buffer = GetBlobBuffer(static_cast<uint32_t>(blob.size()));
    if (!blob.empty()) memcpy(buffer, blob.data(), blob.size());
    return InsertRecord(row, buffer, static_cast<uint32_t>(blob.size()));
  }
};

TEST_F(IxcatRowTest, InsertThenRetrieveAndUpdate) {
  std::vector<unsigned char> blob(48, 0x5a);
  ASSERT_EQ(Insert(kHash, 11, 1000, blob), IXCAT_SUCCESS);
  SRecordFields row = {};
  ASSERT_EQ(RetrieveRecord(kHash, 11, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.table, 1);
  EXPECT_EQ(row.Ctime, 1000u);
  EXPECT_EQ(row.Checksum, 12u);
  EXPECT_EQ(row.Value, 13u);
  EXPECT_EQ(row.inodeNumber, 14u);
  EXPECT_EQ(row.blobLength, 48u);
  EXPECT_EQ(row.collision, 0);
  EXPECT_EQ(std::vector<unsigned char>(row.blob, row.blob + 48), blob);
  EXPECT_EQ(RetrieveRecord(kHash + 1, 11, &row), IXCAT_NOT_FOUND);
  EXPECT_EQ(row.table, 0);

  std::vector<unsigned char> shorter(24, 0x33);
  ASSERT_EQ(UpdateRecord(kHash, 11, 2000, 1, true, false, shorter.data(), 24), IXCAT_SUCCESS);
  ASSERT_EQ(UpdateRecord(kHash, 11, 3000, 1, false, false, nullptr, 0), IXCAT_SUCCESS);
  ASSERT_EQ(RetrieveRecord(kHash, 11, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.Ctime, 3000u);
  EXPECT_EQ(row.Checksum, 12u);  // kept from the insert
  EXPECT_EQ(std::vector<unsigned char>(row.blob, row.blob + row.blobLength), shorter);
  EXPECT_EQ(UpdateRecord(kHash, 11, 1, 0, false, false, nullptr, 0), IXCAT_FAILURE);

  Db raw(path);
  EXPECT_EQ(raw.Rows("SELECT DirHash, CRC, BlobLength, Padding FROM ENHINCTABLE"),
            (std::vector<std::vector<std::string>>{{std::to_string(static_cast<int64_t>(kHash)), "11", "24", "x''"}}));
}

TEST_F(IxcatRowTest, EmptyBlobIsStoredAsEmptyBlob) {
  ASSERT_EQ(Insert(kHash, 11, 1000, {}), IXCAT_SUCCESS);
  Db raw(path);
  EXPECT_EQ(raw.Value("SELECT quote(FileData) FROM ENHINCTABLE"), "X''");
  SRecordFields row = {};
  ASSERT_EQ(RetrieveRecord(kHash, 11, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.blobLength, 0u);
}

// A stored blob shorter than BlobLength says never yields more bytes than
// it holds; a longer one is cut to BlobLength.
TEST_F(IxcatRowTest, BlobLengthAndStoredBytesDisagree) {
  ASSERT_EQ(Insert(kHash, 11, 1000, std::vector<unsigned char>(48, 1)), IXCAT_SUCCESS);
  Db raw(path);
  ASSERT_EQ(raw.Exec("UPDATE ENHINCTABLE SET BlobLength=96"), SQLITE_OK);
  SRecordFields row = {};
  ASSERT_EQ(RetrieveRecord(kHash, 11, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.blobLength, 48u);
  ASSERT_EQ(raw.Exec("UPDATE ENHINCTABLE SET BlobLength=-2147483624"), SQLITE_OK);  // flag + 24
  ASSERT_EQ(RetrieveRecord(kHash, 11, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.blobLength, 24u);
  EXPECT_EQ(row.collision, 1);
  // A damaged length far beyond the stored bytes reads the stored bytes and
  // leaves the resident buffer at its size.
  uint32_t size = IxBlobBufferSize();
  ASSERT_EQ(raw.Exec("UPDATE ENHINCTABLE SET BlobLength=2147483000"), SQLITE_OK);
  ASSERT_EQ(RetrieveRecord(kHash, 11, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.blobLength, 48u);
  EXPECT_EQ(std::vector<unsigned char>(row.blob, row.blob + row.blobLength), std::vector<unsigned char>(48, 1));
  EXPECT_EQ(IxBlobBufferSize(), size);
}

TEST_F(IxcatRowTest, CollisionGoesToOverflowTableAndSetsTheFlag) {
  ASSERT_EQ(Insert(kHash, 11, 1000, std::vector<unsigned char>(24, 0xaa)), IXCAT_SUCCESS);
  // Another directory with the same hash and no flag yet: not found.
  SRecordFields row = {};
  EXPECT_EQ(RetrieveRecord(kHash, 22, &row), IXCAT_NOT_FOUND);
  ASSERT_EQ(Insert(kHash, 22, 2000, std::vector<unsigned char>(48, 0xbb)), IXCAT_SUCCESS);
  ASSERT_EQ(RetrieveRecord(kHash, 22, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.table, 2);
  EXPECT_EQ(row.Ctime, 2000u);
  EXPECT_EQ(std::vector<unsigned char>(row.blob, row.blob + row.blobLength), std::vector<unsigned char>(48, 0xbb));
  ASSERT_EQ(RetrieveRecord(kHash, 11, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.table, 1);
  EXPECT_EQ(row.collision, 1);
  EXPECT_EQ(std::vector<unsigned char>(row.blob, row.blob + row.blobLength), std::vector<unsigned char>(24, 0xaa));
  EXPECT_EQ(RetrieveRecord(kHash, 33, &row), IXCAT_NOT_FOUND);
  // The violated key shows again when the insert statement is reset: a
  // failure line at level -2 after a trace header of the storage module.
  EXPECT_NE(ixt::traceLog.find("[header -2 $Id: /src/lib/enhincrdb/ixcatdb.cpp#1 $:"), std::string::npos);
  EXPECT_NE(ixt::traceLog.find("[-2] [ResetStatement] previous sqlite3_step() failed, error code=19\n"),
            std::string::npos);

  // The same directories again update their rows instead of failing.
  ASSERT_EQ(Insert(kHash, 11, 3000, std::vector<unsigned char>(24, 0xcc)), IXCAT_SUCCESS);
  ASSERT_EQ(Insert(kHash, 22, 4000, std::vector<unsigned char>(24, 0xdd)), IXCAT_SUCCESS);
  Db raw(path);
  EXPECT_EQ(raw.Rows("SELECT CRC, Ctime, BlobLength, hex(FileData) FROM ENHINCTABLE"),
            (std::vector<std::vector<std::string>>{{"11", "3000", std::to_string(int32_t(0x80000000u | 24)),
                                                    std::string(48, 'C')}}));
  EXPECT_EQ(raw.Rows("SELECT CRC, Ctime, BlobLength, hex(FileData) FROM OFTABLE"),
            (std::vector<std::vector<std::string>>{{"22", "4000", "24", std::string(48, 'D')}}));
}

// SQLite keeps bindings across a reset: a CRC of 0 must be bound as well, or
// the statement would still select or update the row of the previous CRC.
TEST_F(IxcatRowTest, CrcZeroIsBoundLikeAnyOther) {
  ASSERT_EQ(Insert(kHash, 5, 1000, {}), IXCAT_SUCCESS);
  ASSERT_EQ(Insert(kHash, 0, 1100, std::vector<unsigned char>(24, 0x00)), IXCAT_SUCCESS);
  ASSERT_EQ(Insert(kHash, 7, 1200, std::vector<unsigned char>(24, 0x77)), IXCAT_SUCCESS);
  SRecordFields row = {};
  ASSERT_EQ(RetrieveRecord(kHash, 7, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.CRC, 7u);
  ASSERT_EQ(RetrieveRecord(kHash, 0, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.CRC, 0u);
  EXPECT_EQ(row.Ctime, 1100u);

  ASSERT_EQ(UpdateRecord(kHash, 7, 2222, 2, false, false, nullptr, 0), IXCAT_SUCCESS);
  ASSERT_EQ(UpdateRecord(kHash, 0, 3333, 2, false, false, nullptr, 0), IXCAT_SUCCESS);
  Db raw(path);
  EXPECT_EQ(raw.Rows("SELECT CRC, Ctime FROM OFTABLE ORDER BY CRC"),
            (std::vector<std::vector<std::string>>{{"0", "3333"}, {"7", "2222"}}));
}

TEST_F(IxcatRowTest, CollisionFlagCanBeSetAndCleared) {
  ASSERT_EQ(Insert(kHash, 11, 1000, std::vector<unsigned char>(24, 1)), IXCAT_SUCCESS);
  Db raw(path);
  ASSERT_EQ(UpdateRecordwithCBit(kHash, 1), IXCAT_SUCCESS);
  EXPECT_EQ(raw.Value("SELECT BlobLength & 0xffffffff FROM ENHINCTABLE"), std::to_string(0x80000000u | 24));
  ASSERT_EQ(UpdateRecordwithCBit(kHash, 0), IXCAT_SUCCESS);
  EXPECT_EQ(raw.Value("SELECT BlobLength FROM ENHINCTABLE"), "24");
  EXPECT_EQ(UpdateRecordwithCBit(kHash + 1, 1), IXCAT_NOT_FOUND);
}

TEST_F(IxcatRowTest, MissingConfigurationRowIsNotFound) {
  Db raw(path);
  ASSERT_EQ(raw.Exec("DELETE FROM CONFIGTABLE"), SQLITE_OK);
  SConfigValues config = {};
  EXPECT_EQ(RetrieveConfigTableValues(&config), IXCAT_NOT_FOUND);
  ASSERT_EQ(InitConfigTable(1, 77), IXCAT_SUCCESS);
  ASSERT_EQ(RetrieveConfigTableValues(&config), IXCAT_SUCCESS);
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.lastPurgeTime, 77u);
}

// Another connection holds the database: statements run through
// ExecuteDatabaseQuery try lockTimeout times, one second apart (0 counts as
// 1), and a row select tries once more.  The seconds pass on the simulated
// clock.
TEST_F(IxcatRowTest, LockedDatabaseTimesOutAfterTheLockTimeout) {
  Db other(path);
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  ixcatSettings.lockTimeout = 0;
  EXPECT_EQ(BeginTransaction(0), IXCAT_TIMEOUT);
  EXPECT_EQ(zt::CountOf(ixt::traceLog, "query WAIT for lock!!!"), 1);
  EXPECT_NE(ixt::traceLog.find("lock time-out = 0"), std::string::npos);
  EXPECT_EQ(ixt::FakeClock::sleeps, 1);
  EXPECT_EQ(ixt::FakeClock::now, 1000);
  ixcatSettings.lockTimeout = 1;
  SRecordFields row = {};
  EXPECT_EQ(RetrieveRecord(kHash, 1, &row), IXCAT_TIMEOUT);
  EXPECT_EQ(zt::CountOf(ixt::traceLog, "database is BUSY"), 2);
  EXPECT_EQ(ixt::FakeClock::now, 3000);
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(RetrieveRecord(kHash, 1, &row), IXCAT_NOT_FOUND);
  EXPECT_EQ(ixt::FakeClock::sleeps, 3);
}

// Waits per lock time-out: lockTimeout seconds for a statement, one more for
// a row select.
TEST_F(IxcatRowTest, LockWaitsLastTheLockTimeout) {
  Db other(path);
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  for (uint32_t timeout : {2u, 5u, 30u}) {
    SCOPED_TRACE(timeout);
    ixcatSettings.lockTimeout = timeout;
    ixt::FakeClock::Install();
    ixt::traceLog.clear();
    EXPECT_EQ(ExecuteDatabaseQuery("BEGIN IMMEDIATE TRANSACTION"), IXCAT_TIMEOUT);
    EXPECT_EQ(zt::CountOf(ixt::traceLog, "query try again!!!"), (int)timeout);
    EXPECT_EQ(ixt::FakeClock::now, 1000 * (int64_t)timeout);
    ixt::FakeClock::Install();
    SRecordFields row = {};
    EXPECT_EQ(RetrieveRecord(kHash, 1, &row), IXCAT_TIMEOUT);
    EXPECT_EQ(ixt::FakeClock::now, 1000 * ((int64_t)timeout + 1));
  }
}

// The other connection lets go 1.5 simulated seconds into the wait: the
// attempt after the second one-second step takes the lock.
TEST_F(IxcatRowTest, LockReleasedWhileWaitingIsTaken) {
  Db other(path);
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  ixcatSettings.lockTimeout = 30;
  bool released = false;
  ixt::FakeClock::onSleep = [&] {
    if (!released && ixt::FakeClock::now >= 1500) released = other.Exec("COMMIT") == SQLITE_OK;
  };
  EXPECT_EQ(BeginTransaction(1), IXCAT_SUCCESS);
  EXPECT_TRUE(released);
  EXPECT_GE(zt::CountOf(ixt::traceLog, "query try again!!!"), 1);
  EXPECT_EQ(ixt::FakeClock::sleeps, 2);
  EXPECT_EQ(CommitTransaction(), IXCAT_SUCCESS);
}

// Outside the fixture the real clock is in place: its sleep waits (briefly
// here) and its time moves by as much.
TEST(IxcatClockTest, RealClockSleepsForTheGivenTime) {
  EXPECT_EQ(ixcatClock.nowMs, IxRealClock().nowMs);
  EXPECT_EQ(ixcatClock.sleepMs, IxRealClock().sleepMs);
  auto start = std::chrono::steady_clock::now();
  int64_t before = IxNowMs();
  IxSleepMs(30);
  int64_t after = IxNowMs();
  EXPECT_GE(after - before, 30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  start = std::chrono::steady_clock::now();
  IxSleepMs(0);
  IxSleepMs(-5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(IxcatRowTest, NothingRunsWithoutAConnection) {
  ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
  SRecordFields row = {};
  EXPECT_EQ(ExecuteDatabaseQuery("SELECT 1"), IXCAT_FAILURE);
  EXPECT_EQ(RetrieveRecord(kHash, 1, &row), IXCAT_FAILURE);
  EXPECT_EQ(InsertRecord(SRowValues{}, nullptr, 0), IXCAT_FAILURE);
  EXPECT_EQ(UpdateRecord(kHash, 1, 1, 1, false, false, nullptr, 0), IXCAT_FAILURE);
  EXPECT_EQ(CloseDB(), IXCAT_FAILURE);
}

}  // namespace
