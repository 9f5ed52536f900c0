#include "enhincrdb/ixcatdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "enhincrdb/ixcat_testenv.h"
#include "enhincrdb/ixcatsys.h"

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

// Wraps SQLite's default file layer: records the mode of every file just
// after SQLite has opened (or created) it, so that a database file that is
// made with a wider mode and narrowed afterwards shows, and makes one chosen
// call fail.  Calls are counted per kind of file (main database, journal)
// and per operation; a fault names the operation, the kind, which of its
// calls fails (1 = the first) and the SQLite code it returns.
enum VfsOp { kNoOp, kOpen, kRead, kWrite, kSync };
struct VfsFault {
  VfsOp op = kNoOp;
  int kind = SQLITE_OPEN_MAIN_DB;  // SQLITE_OPEN_MAIN_DB or SQLITE_OPEN_MAIN_JOURNAL
  int nth = 1;
  int rc = SQLITE_OK;
};

class TestVfs {
 public:
  explicit TestVfs(VfsFault fault = {}) {
    fault_ = fault;
    hits_ = 0;
    counts_.clear();
    seen_.clear();
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "testvfs";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = Open;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~TestVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  TestVfs(const TestVfs&) = delete;
  TestVfs& operator=(const TestVfs&) = delete;

  static const std::vector<std::pair<std::string, mode_t>>& seen() { return seen_; }
  static int hits() { return hits_; }  // faults injected
  static int count(VfsOp op, int kind) { return counts_[{op, kind}]; }

 private:
  // Our file: the real file of the default layer follows it in memory.
  struct File {
    sqlite3_file base;
    int kind;
    sqlite3_file* real;
  };

  // Counts the call; true when it is the one to fail.
  static bool Hit(VfsOp op, int kind) {
    int n = ++counts_[{op, kind}];
    if (fault_.op != op || fault_.kind != kind || fault_.nth != n) return false;
    hits_++;
    return true;
  }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int KindOf(sqlite3_file* f) { return reinterpret_cast<File*>(f)->kind; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    File* our = reinterpret_cast<File*>(file);
    our->base.pMethods = nullptr;
    our->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_TEMP_DB |
                         SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_SUPER_JOURNAL |
                         SQLITE_OPEN_WAL);
    our->real = reinterpret_cast<sqlite3_file*>(our + 1);
    if (Hit(kOpen, our->kind)) return fault_.rc;
    int rc = real_->xOpen(real_, name, our->real, flags, outFlags);
    if (our->real->pMethods != nullptr) our->base.pMethods = &kMethods;
    struct stat st;
    if (rc == SQLITE_OK && name != nullptr && stat(name, &st) == 0) seen_.emplace_back(name, st.st_mode & 07777);
    return rc;
  }
  static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
  static int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    if (Hit(kRead, KindOf(f))) return fault_.rc;
    return Real(f)->pMethods->xRead(Real(f), buf, n, off);
  }
  static int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    if (Hit(kWrite, KindOf(f))) return fault_.rc;
    return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
  static int Sync(sqlite3_file* f, int flags) {
    if (Hit(kSync, KindOf(f))) return fault_.rc;
    return Real(f)->pMethods->xSync(Real(f), flags);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
  static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
  static int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
  static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

  // Version 1: no shared memory (no WAL) and no memory mapping, neither of
  // which the catalogue uses.
  static constexpr sqlite3_io_methods kMethods = {
      1,    Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
      DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_;
  static inline VfsFault fault_;
  static inline int hits_ = 0;
  static inline std::map<std::pair<VfsOp, int>, int> counts_;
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
      TestVfs watch;
      ASSERT_EQ(IXCATInit(file.c_str(), &settings, kNow), IXCAT_SUCCESS);
      ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
      ASSERT_FALSE(TestVfs::seen().empty());
      EXPECT_EQ(TestVfs::seen()[0].first, file);
      for (const auto& [name, mode] : TestVfs::seen()) EXPECT_EQ(mode, 0600u) << name;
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

// Faults of the library's own system calls (ixcatsys.h).  A fault names
// the call, its errno and what happens just before it fails (another
// process making the file, say); the call fails once, the first time it is
// made.  A failed close releases the descriptor as Linux does.
enum SysCall { kNoSys, kSysOpen, kSysFchmod, kSysClose, kSysStat };
struct SysFault {
  SysCall call = kNoSys;
  int err = 0;
  void (*before)(const std::string& path) = nullptr;
};

class FaultySys {
 public:
  FaultySys(SysFault fault, const std::string& path) {
    fault_ = fault;
    path_ = path;
    hits_ = 0;
    ixcatSys = IxSys{Open, Fchmod, Close, Stat};
  }
  ~FaultySys() { ixcatSys = IxRealSys(); }
  FaultySys(const FaultySys&) = delete;
  FaultySys& operator=(const FaultySys&) = delete;
  static int hits() { return hits_; }

 private:
  static bool Hit(SysCall call) {
    if (fault_.call != call || hits_ > 0) return false;
    hits_++;
    if (fault_.before != nullptr) fault_.before(path_);
    return true;
  }
  static int Fail() {
    errno = fault_.err;
    return -1;
  }
  static int Open(const char* path, int flags, mode_t mode) {
    return Hit(kSysOpen) ? Fail() : IxRealSys().open(path, flags, mode);
  }
  static int Fchmod(int fd, mode_t mode) { return Hit(kSysFchmod) ? Fail() : IxRealSys().fchmod(fd, mode); }
  static int Close(int fd) {
    int rc = IxRealSys().close(fd);
    return Hit(kSysClose) ? Fail() : rc;
  }
  static int Stat(const char* path, struct stat* st) { return Hit(kSysStat) ? Fail() : IxRealSys().stat(path, st); }

  static inline SysFault fault_;
  static inline std::string path_;
  static inline int hits_ = 0;
};

// Open descriptors of the process.
int OpenDescriptors() {
  auto fds = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(begin(fds), end(fds)));
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// What another process may do between the library's stat and its create.
void OtherMakesTheDatabase(const std::string& path) {
  Db other(path);
  EXPECT_EQ(other.Exec("CREATE TABLE t (x INTEGER)"), SQLITE_OK);
  EXPECT_EQ(chmod(path.c_str(), 0640), 0);
}
void OtherPlantsADanglingLink(const std::string& path) {
  EXPECT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
}

// The open of a new catalogue under faults of the library's own calls and of
// SQLite's file layer.  Each case: the status IXCATInit returns and the class
// IXCATGetDBErrorMsg makes of it, the line traced (%s stands for the path),
// the database file left behind (its mode, or none) and whether a later
// IXCATInit without faults opens it.  Every case also checks that the fault
// hit once, that a failed start-up leaves no connection, statement, buffer,
// cache, descriptor or SQLite memory behind, and that no file SQLite opened
// was ever wider than 0600.  A "last" write (nth -1) is the last one that a
// start-up without faults makes: the insert of the configuration row.
TEST_F(IxcatDbTest, OpenUnderFaultsReportsAndReleases) {
  constexpr int kNone = -1;
  const int kMainDb = SQLITE_OPEN_MAIN_DB, kJournal = SQLITE_OPEN_MAIN_JOURNAL;
  struct Case {
    const char* name;
    SysFault sys;
    VfsFault vfs;
    int status, errClass;
    const char* trace;
    int fileMode;  // kNone: no file at the path
    bool reopens;
  } cases[] = {
      {"stat fails other than ENOENT: nothing is made", {kSysStat, EACCES}, {}, SQLITE_CANTOPEN, IXCAT_ERR_SQLITE,
       "[100] [OpenDB] stat(%s) failed, errno=13\n", kNone, true},
      {"create refused", {kSysOpen, EACCES}, {}, SQLITE_CANTOPEN, IXCAT_ERR_SQLITE,
       "[-2] [OpenDB] creating %s failed, errno=13\n", kNone, true},
      {"create on a full disk", {kSysOpen, ENOSPC}, {}, SQLITE_CANTOPEN, IXCAT_ERR_SQLITE,
       "[-2] [OpenDB] creating %s failed, errno=28\n", kNone, true},
      {"another process made the database first", {kSysOpen, EEXIST, OtherMakesTheDatabase}, {}, IXCAT_SUCCESS, 0,
       "[100] [OpenDB] %s was made by another process meanwhile\n", 0640, true},
      {"a dangling link appeared in the meantime", {kSysOpen, EEXIST, OtherPlantsADanglingLink}, {},
       SQLITE_CANTOPEN, IXCAT_ERR_SQLITE, "[-2] [OpenDB] sqlite3_open() failed (dbname=%s)!, error code=14\n", kNone,
       false},
      {"fchmod fails: the creation's mode stays", {kSysFchmod, EPERM}, {}, IXCAT_SUCCESS, 0,
       "[-2] [OpenDB] fchmod(%s, 0600) failed, errno=1\n", 0600, true},
      {"close fails", {kSysClose, EIO}, {}, IXCAT_SUCCESS, 0, "[-2] [OpenDB] close(%s) failed, errno=5\n", 0600, true},
      {"SQLite cannot open the file", {}, {kOpen, kMainDb, 1, SQLITE_CANTOPEN}, SQLITE_CANTOPEN, IXCAT_ERR_SQLITE,
       "[-2] [OpenDB] sqlite3_open() failed (dbname=%s)!, error code=14\n", 0600, true},
      {"SQLite's open meets an I/O error", {}, {kOpen, kMainDb, 1, SQLITE_IOERR}, SQLITE_IOERR, IXCAT_ERR_IOERR,
       "[-2] [OpenDB] sqlite3_open() failed (dbname=%s)!, error code=10\n", 0600, true},
      {"SQLite's open meets a full disk", {}, {kOpen, kMainDb, 1, SQLITE_FULL}, SQLITE_FULL, IXCAT_ERR_FULL,
       "[-2] [OpenDB] sqlite3_open() failed (dbname=%s)!, error code=13\n", 0600, true},
      {"reading the header fails", {}, {kRead, kMainDb, 1, SQLITE_IOERR_READ}, SQLITE_IOERR, IXCAT_ERR_IOERR,
       "[-2] [OpenDB] sqlite3_open() failed (dbname=%s)!, error code=10\n", 0600, true},
      {"a read while making the schema fails", {}, {kRead, kMainDb, 3, SQLITE_IOERR_READ}, SQLITE_IOERR,
       IXCAT_ERR_IOERR, "[-2] [CreateTables] while creating CONFIGTABLE table\nerror code = 10\n", 0600, true},
      {"the disk fills while making the schema", {}, {kWrite, kMainDb, 2, SQLITE_FULL}, SQLITE_FULL, IXCAT_ERR_FULL,
       "[-2] [CreateTables] while creating CONFIGTABLE table\nerror code = 13\n", 0600, true},
      {"the disk fills with the configuration row", {}, {kWrite, kMainDb, -1, SQLITE_FULL}, SQLITE_FULL,
       IXCAT_ERR_FULL, "[-2] [ExecuteQuery] sqlite3_step() failed while executing Insert/Update, error code=13",
       0600, true},
      {"the journal cannot be made", {}, {kOpen, kJournal, 2, SQLITE_CANTOPEN}, SQLITE_CANTOPEN, IXCAT_ERR_SQLITE,
       "[-2] [CreateTables] while creating CONFIGTABLE table\nerror code = 14\n", 0600, true},
      {"the journal fills the disk", {}, {kWrite, kJournal, 3, SQLITE_FULL}, SQLITE_FULL, IXCAT_ERR_FULL,
       "[-2] [CreateTables] while creating CONFIGTABLE table\nerror code = 13\n", 0600, true},
      {"syncing the file fails", {}, {kSync, kMainDb, 2, SQLITE_IOERR_FSYNC}, SQLITE_IOERR, IXCAT_ERR_IOERR,
       "[-2] [CreateTables] while creating CONFIGTABLE table\nerror code = 10\n", 0600, true},
  };
  Umask mask(022);  // a creation with a wider mode than 0600 would show
  int caseNo = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file("fault" + std::to_string(caseNo++) + ".db");
    if (c.vfs.nth < 0) {
      TestVfs dry;
      ASSERT_EQ(IXCATInit(dir.file("dry.db").c_str(), &settings, kNow), IXCAT_SUCCESS);
      c.vfs.nth = TestVfs::count(c.vfs.op, c.vfs.kind);
      ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
      ASSERT_EQ(unlink(dir.file("dry.db").c_str()), 0);
    }
    ixt::traceLog.clear();
    int descriptors = OpenDescriptors();
    sqlite3_int64 sqliteMemory = sqlite3_memory_used();
    int rc;
    {
      FaultySys sys(c.sys, file);
      TestVfs vfs(c.vfs);
      rc = IXCATInit(file.c_str(), &settings, kNow);
      EXPECT_EQ(FaultySys::hits() + TestVfs::hits(), 1);
      // Files of our making (not the other process's database and journal).
      if (c.fileMode != 0640) {
        for (const auto& [name, mode] : TestVfs::seen()) EXPECT_EQ(mode & ~0600u, 0u) << name;
      }
    }
    EXPECT_EQ(rc, c.status);
    std::string trace = c.trace;
    for (size_t at; (at = trace.find("%s")) != std::string::npos;) trace.replace(at, 2, file);
    EXPECT_NE(ixt::traceLog.find(trace), std::string::npos) << ixt::traceLog;
    if (c.status == IXCAT_SUCCESS) {
      if (trace.rfind("[-2]", 0) != 0) {
        EXPECT_EQ(ixt::traceLog.find("[-2]"), std::string::npos) << ixt::traceLog;
      }
      ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
    } else {
      EXPECT_EQ(IXCATGetDBErrorMsg(rc), c.errClass);
      EXPECT_NE(ixt::traceLog.find("[-2] [IXCATInit] failed, error code = " + std::to_string(c.status) + "\n"),
                std::string::npos);
      EXPECT_EQ(IxDatabase(), nullptr);
      EXPECT_EQ(IxStmt(insert_into_cftable), nullptr);
      EXPECT_EQ(IxBlobBufferSize(), 0u);
      EXPECT_EQ(DirectoryContainer::dir, nullptr);
      EXPECT_EQ(sqlite3_memory_used(), sqliteMemory);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_FALSE(Exists(file + "-journal"));
    if (c.fileMode == kNone) {
      struct stat st;
      EXPECT_TRUE(lstat(file.c_str(), &st) != 0 || S_ISLNK(st.st_mode));
      EXPECT_FALSE(Exists(file + ".target"));
    } else {
      EXPECT_EQ(ModeOf(file), static_cast<mode_t>(c.fileMode));
    }
    if (c.reopens) {
      ASSERT_EQ(IXCATInit(file.c_str(), &settings, kNow), IXCAT_SUCCESS) << ixt::traceLog;
      ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
      EXPECT_EQ(Db(file).Value("SELECT Version FROM CONFIGTABLE"), "1");
      EXPECT_EQ(ModeOf(file), static_cast<mode_t>(c.fileMode == kNone ? 0600 : c.fileMode));
    }
  }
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
  // No time at all would be asserted on a loaded machine; a zero or negative
  // time taken as a huge unsigned one would sleep for days, which the
  // generous limit still catches.
  start = std::chrono::steady_clock::now();
  IxSleepMs(0);
  IxSleepMs(-5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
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
