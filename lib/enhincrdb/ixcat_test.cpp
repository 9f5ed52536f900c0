/*
 * Drives the catalogue through its public calls against a real SQLite file in a temporary
 * directory. Data goes in through MakeDirectory, which fills the cache, and reaches the tables
 * when a limit is hit, on a flush or at exit. Reopen forces that write and starts again, so that
 * what is read afterwards must come from the stored row. The cases check results in three places:
 * the status and output of the calls, the cache container's counters, and the raw rows seen by a
 * second connection.
 */
#include "enhincrdb/ixcat.h"

#include "enhincrdb/ixcat_testenv.h"
#include "enhincrdb/ixcathash.h"

namespace {

using ixt::Db;
using Rows = std::vector<std::vector<std::string>>;

// Each word differs by field and by n, so Rec(1) is {1001, 2001, 3001, 4001}; a mixed-up field or
// file shows in the value.
SFileRecord Rec(uint32_t n) { return SFileRecord{1000 + n, 2000 + n, 3000 + n, 4000 + n}; }

class IxcatTest : public ixt::CatalogueTest {
 protected:
  // The base fixture has to run first, since it sets the path and the settings that Init passes
  // on. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    CatalogueTest::SetUp();
    ASSERT_EQ(Init(), IXCAT_SUCCESS);
  }

  // Creates a directory with files f0.. and puts its record; returns its key.
  SToken MakeDirectory(const char* path, int files, uint32_t backupTime) {
    // The checks in this helper are EXPECT because gtest's ASSERT macros need a function returning
    // void.
    SToken key = {};
    EXPECT_EQ(IXCATCreateDirectoryRecord(path, &key), IXCAT_SUCCESS) << path;
    for (int i = 0; i < files; i++) {
      SFileRecord r = Rec(i);
      EXPECT_EQ(IXCATPutFileInfo(key, ("f" + std::to_string(i)).c_str(), &r, 0), IXCAT_SUCCESS);
    }
    // The directory record goes in last: under a low limit this put triggers the write-back, and
    // the files must be in the cache by then.
    SDirectoryRecord d = {backupTime, 11, 12, 13};
    EXPECT_EQ(IXCATPutDirectoryRecord(key, &d), IXCAT_SUCCESS);
    return key;
  }

  // Exit writes the cache to the file and Init opens the same file again. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void Reopen() {
    ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
    ASSERT_EQ(Init(), IXCAT_SUCCESS);
  }

  int GetFile(const SToken& key, const std::string& name, SFileRecord* out) {
    return IXCATGetFileInfo(key, name.c_str(), out);
  }

  // A container that does not exist counts as holding nothing.
  size_t Cached() { return DirectoryContainer::dir == nullptr ? 0 : DirectoryContainer::dir->dirMap.size(); }
  // Counts through a connection of its own, so only committed rows are seen, not what is still in
  // the cache.
  size_t RowsIn(const char* table) { return Db(path).Rows(std::string("SELECT * FROM ") + table).size(); }
};

TEST_F(IxcatTest, DirectoryAndFilesSurviveReopening) {
  SToken made = MakeDirectory("/data/a", 3, 500);
  IXCATDirectoryTraversalComplete(made);  // modified: keeps its maps
  Reopen();

  SDirectoryRecord d = {};
  SToken key = {};
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  // A key is the hash plus the CRC of the path, both taken over its 7 characters without the
  // terminator.
  EXPECT_EQ(key.hash, Generate64bitHashValue("/data/a", 7));
  EXPECT_EQ(key.crc, ixt::Crc("/data/a", 7));
  EXPECT_EQ(key.hash, made.hash);
  EXPECT_EQ(d.backupTime, 500u);
  EXPECT_EQ(d.attrChecksum, 11u);
  EXPECT_EQ(d.ctime, 12u);
  EXPECT_EQ(d.inode, 13u);
  for (int i = 0; i < 3; i++) {
    SFileRecord r = {};
    ASSERT_EQ(GetFile(key, "f" + std::to_string(i), &r), IXCAT_SUCCESS);
    EXPECT_EQ(r.backupTime, Rec(i).backupTime);
    EXPECT_EQ(r.inode, Rec(i).inode);
  }
  SFileRecord r = {};
  EXPECT_EQ(GetFile(key, "nope", &r), IXCAT_NOT_FOUND);
  // Non-zero start values show that a miss leaves both the record and the key as they were.
  SDirectoryRecord untouched = {9, 9, 9, 9};
  SToken k2 = {1, 2};
  EXPECT_EQ(IXCATGetDirectoryRecord("/data/none", &untouched, &k2), IXCAT_NOT_FOUND);
  EXPECT_EQ(untouched.backupTime, 9u);
  EXPECT_EQ(k2.hash, 1u);
  EXPECT_EQ(GetFile(SToken{Generate64bitHashValue("/x", 2), 0}, "f0", &r), IXCAT_NOT_FOUND);
}

TEST_F(IxcatTest, RowHoldsTheSortedBigEndianBlob) {
  SToken key = MakeDirectory("/data/a", 2, 500);
  ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
  uint64_t k0 = Generate64bitHashValue("f0", 2), k1 = Generate64bitHashValue("f1", 2);
  // Builds the upper-case text that SQLite's hex() gives for one entry: low key half, high key
  // half, then the four words. Printing each word with %08X matches its big-endian bytes; 6 x 8 =
  // 48 characters plus the terminator fit the buffer.
  auto entry = [](uint64_t k, uint32_t n) {
    char buf[64];
    SFileRecord r = Rec(n);
    snprintf(buf, sizeof buf, "%08X%08X%08X%08X%08X%08X", static_cast<uint32_t>(k), static_cast<uint32_t>(k >> 32),
             r.backupTime, r.attrChecksum, r.ctime, r.inode);
    return std::string(buf);
  };
  // Entries are ordered by name hash, which need not follow the names, so the expected order is
  // worked out here.
  std::string blob = k0 < k1 ? entry(k0, 0) + entry(k1, 1) : entry(k1, 1) + entry(k0, 0);
  Db raw(path);
  // SQLite integers are signed, so a hash of 2^63 or more reads back negative, hence the cast. The
  // Ctime column holds backupTime (500), while the record's ctime (12) is in Value. BlobLength is
  // 2 x 24 = 48.
  EXPECT_EQ(raw.Rows("SELECT DirHash, CRC, Ctime, Checksum, Value, inodeNumber, hex(FileData), BlobLength, "
                     "length(Padding) FROM ENHINCTABLE"),
            (Rows{{std::to_string(static_cast<int64_t>(key.hash)), std::to_string(key.crc), "500", "11", "12", "13",
                   blob, "48", "0"}}));
}

TEST_F(IxcatTest, UpdatesOfALoadedDirectory) {
  MakeDirectory("/data/a", 2, 500);
  Reopen();
  SDirectoryRecord d = {};
  SToken key = {};
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  SFileRecord changed = {7, 7, 7, 7};
  ASSERT_EQ(IXCATPutFileInfo(key, "f1", &changed, 0), IXCAT_SUCCESS);
  ASSERT_EQ(IXCATPutFileInfo(key, "new", &changed, 0), IXCAT_SUCCESS);
  // d still holds the values just loaded, so this changes backupTime alone.
  d.backupTime = 600;
  ASSERT_EQ(IXCATPutDirectoryRecord(key, &d), IXCAT_SUCCESS);
  Reopen();
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  EXPECT_EQ(d.backupTime, 600u);
  SFileRecord r = {};
  ASSERT_EQ(GetFile(key, "f0", &r), IXCAT_SUCCESS);
  EXPECT_EQ(r.backupTime, Rec(0).backupTime);
  ASSERT_EQ(GetFile(key, "f1", &r), IXCAT_SUCCESS);
  EXPECT_EQ(r.backupTime, 7u);
  ASSERT_EQ(GetFile(key, "new", &r), IXCAT_SUCCESS);
  // Three entries of 24 bytes make 72: f1 was replaced under its key and only "new" was added. A
  // second entry for f1 would give 96.
  EXPECT_EQ(Db(path).Value("SELECT BlobLength FROM ENHINCTABLE"), "72");
}

// A directory that was only looked at gets its Ctime refreshed; its blob
// stays, although its maps were freed when its traversal completed.
TEST_F(IxcatTest, UnmodifiedDirectoryKeepsItsBlobAndGetsNewCtime) {
  MakeDirectory("/data/a", 2, 500);
  Reopen();
  SDirectoryRecord d = {};
  SToken key = {};
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  // The cache counts 60 bytes for a file, not the 24 of its blob entry: 2 x 60 = 120.
  EXPECT_EQ(DirectoryContainer::dir->cacheBytes, 120u);
  IXCATDirectoryTraversalComplete(key);
  EXPECT_EQ(DirectoryContainer::dir->cacheBytes, 0u);
  // Still cached, so no reload: the file is simply not there any more.
  SFileRecord r = {};
  EXPECT_EQ(GetFile(key, "f0", &r), IXCAT_NOT_FOUND);
  d.backupTime = 900;
  ASSERT_EQ(IXCATPutDirectoryRecord(key, &d), IXCAT_SUCCESS);
  Reopen();
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  EXPECT_EQ(d.backupTime, 900u);
  // The put was made with the maps already freed. Finding both files shows that it did not store
  // an empty blob over the old one.
  EXPECT_EQ(GetFile(key, "f0", &r), IXCAT_SUCCESS);
  EXPECT_EQ(GetFile(key, "f1", &r), IXCAT_SUCCESS);
}

TEST_F(IxcatTest, CreatedDirectoryIsFoundInCacheBeforeAnyWrite) {
  SToken key = MakeDirectory("/data/a", 1, 500);
  EXPECT_EQ(RowsIn("ENHINCTABLE"), 0u);
  SDirectoryRecord d = {};
  SToken again = {};
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &again), IXCAT_SUCCESS);
  EXPECT_EQ(again.hash, key.hash);
  EXPECT_EQ(d.backupTime, 500u);
  // Creating a path that is already cached fails; the trace text tells this cause from the others
  // that share IXCAT_FAILURE.
  SToken dup = {};
  EXPECT_EQ(IXCATCreateDirectoryRecord("/data/a", &dup), IXCAT_FAILURE);
  EXPECT_NE(ixt::traceLog.find("Directory record already exists in the cache"), std::string::npos);
}

TEST_F(IxcatTest, PurgeModePutKeepsOnlyTheFilesPutAgain) {
  MakeDirectory("/data/a", 3, 500);
  Reopen();
  SDirectoryRecord d = {};
  SToken key = {};
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  SFileRecord again = {8, 8, 8, 8};
  ASSERT_EQ(IXCATPutFileInfo(key, "f1", &again, IXCAT_PUT_PURGE), IXCAT_SUCCESS);
  SFileRecord r = {};
  ASSERT_EQ(GetFile(key, "f0", &r), IXCAT_SUCCESS);  // meanwhile still in the regular map
  // f1 was stored with backupTime 1001. Reading 8 shows that a record put in purge mode wins at
  // once, before any write-back.
  ASSERT_EQ(GetFile(key, "f1", &r), IXCAT_SUCCESS);
  EXPECT_EQ(r.backupTime, 8u);
  ASSERT_EQ(IXCATPutDirectoryRecord(key, &d), IXCAT_SUCCESS);
  Reopen();
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  EXPECT_EQ(GetFile(key, "f0", &r), IXCAT_NOT_FOUND);
  EXPECT_EQ(GetFile(key, "f2", &r), IXCAT_NOT_FOUND);
  ASSERT_EQ(GetFile(key, "f1", &r), IXCAT_SUCCESS);
  EXPECT_EQ(r.backupTime, 8u);
}

TEST_F(IxcatTest, CallsOnUncachedDirectoriesAndMissingArguments) {
  // Puts neither load nor create a directory: for a key that is not cached they fail, and the
  // cache still counts 0 afterwards.
  SToken stranger = {Generate64bitHashValue("/never", 6), 1};
  SFileRecord r = Rec(0);
  SDirectoryRecord d = {};
  SToken key = {};
  EXPECT_EQ(IXCATPutFileInfo(stranger, "f", &r, 0), IXCAT_FAILURE);
  EXPECT_EQ(IXCATPutDirectoryRecord(stranger, &d), IXCAT_FAILURE);
  EXPECT_EQ(Cached(), 0u);
  IXCATDirectoryTraversalComplete(stranger);
  EXPECT_EQ(IXCATGetDirectoryRecord(nullptr, &d, &key), IXCAT_FAILURE);
  EXPECT_EQ(IXCATGetDirectoryRecord("/a", nullptr, &key), IXCAT_FAILURE);
  EXPECT_EQ(IXCATGetDirectoryRecord("/a", &d, nullptr), IXCAT_FAILURE);
  EXPECT_EQ(IXCATCreateDirectoryRecord(nullptr, &key), IXCAT_FAILURE);
  EXPECT_EQ(IXCATCreateDirectoryRecord("/a", nullptr), IXCAT_FAILURE);
  EXPECT_EQ(IXCATPutDirectoryRecord(stranger, nullptr), IXCAT_FAILURE);
  // An unknown directory alone would give IXCAT_NOT_FOUND, so IXCAT_FAILURE here comes from the
  // missing argument.
  EXPECT_EQ(IXCATGetFileInfo(stranger, nullptr, &r), IXCAT_FAILURE);
  EXPECT_EQ(IXCATGetFileInfo(stranger, "f", nullptr), IXCAT_FAILURE);
  EXPECT_EQ(IXCATPutFileInfo(stranger, nullptr, &r, 0), IXCAT_FAILURE);
  EXPECT_EQ(IXCATPutFileInfo(stranger, "f", nullptr, 0), IXCAT_FAILURE);
}

// With maxRows 1 every put of a directory record writes the cache back;
// a later file lookup loads the directory again.
TEST_F(IxcatTest, RowLimitWritesBackAtEveryDirectoryPut) {
  ixcatSettings.maxRows = 1;
  SToken a = MakeDirectory("/data/a", 2, 500);
  EXPECT_EQ(Cached(), 0u);
  EXPECT_EQ(DirectoryContainer::dir->cacheBytes, 0u);
  EXPECT_EQ(RowsIn("ENHINCTABLE"), 1u);
  MakeDirectory("/data/b", 1, 500);
  EXPECT_EQ(RowsIn("ENHINCTABLE"), 2u);
  SFileRecord r = {};
  // The key from before the write-back still works: its hash and CRC are enough to find the row
  // and load it.
  ASSERT_EQ(GetFile(a, "f1", &r), IXCAT_SUCCESS);
  EXPECT_EQ(Cached(), 1u);
  EXPECT_EQ(GetFile(a, "zz", &r), IXCAT_NOT_FOUND);
  // The directory lookup finds the limit reached and writes back first.
  SDirectoryRecord d = {};
  SToken key = {};
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/b", &d, &key), IXCAT_SUCCESS);
  // One, not two: /data/a left the cache before /data/b was loaded.
  EXPECT_EQ(Cached(), 1u);
  EXPECT_NE(ixt::traceLog.find("write all records from cache to database"), std::string::npos);
}

TEST_F(IxcatTest, MemoryLimitWritesBack) {
  // Room for three files at 60 bytes each. After /data/a the count is 120 and the cache stays;
  // /data/b brings it to 180, and reaching the limit, not only passing it, causes the write-back.
  ixcatSettings.memoryLimit = 3 * 60;
  MakeDirectory("/data/a", 2, 500);
  EXPECT_EQ(Cached(), 1u);
  EXPECT_EQ(DirectoryContainer::dir->cacheBytes, 120u);
  MakeDirectory("/data/b", 1, 500);
  EXPECT_EQ(Cached(), 0u);
  EXPECT_EQ(RowsIn("ENHINCTABLE"), 2u);
}

// Two paths with one hash: the second goes to the overflow table at its
// write-back, and each keeps its own files.
TEST_F(IxcatTest, HashCollisionGoesToTheOverflowTable) {
  // Gives every directory path the same hash; file names are still hashed as usual. The fixture
  // clears the seam again for the next test.
  ixcatDirHashSeam = [](const char*, size_t) -> uint64_t { return 0xfeedfacecafebeefull; };
  MakeDirectory("/data/a", 2, 500);
  // While /data/a is cached, its hash would also answer for /data/b. Emptying the cache sends the
  // next lookup to the tables, where an equal hash alone is no match.
  ASSERT_EQ(FlushCacheToDisk(), IXCAT_SUCCESS);
  SDirectoryRecord d = {};
  SToken key = {};
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/b", &d, &key), IXCAT_NOT_FOUND);
  SToken b = {};
  ASSERT_EQ(IXCATCreateDirectoryRecord("/data/b", &b), IXCAT_SUCCESS);
  // Five files with names of their own give a 120-byte blob, easy to tell from the 48 bytes of
  // /data/a.
  for (int i = 10; i < 15; i++) {
    SFileRecord r = Rec(i);
    ASSERT_EQ(IXCATPutFileInfo(b, ("g" + std::to_string(i)).c_str(), &r, 0), IXCAT_SUCCESS);
  }
  SDirectoryRecord bd = {700, 1, 2, 3};
  ASSERT_EQ(IXCATPutDirectoryRecord(b, &bd), IXCAT_SUCCESS);
  Reopen();
  EXPECT_EQ(RowsIn("OFTABLE"), 1u);
  Db raw(path);
  // The main row's BlobLength has its top bit set once the overflow row exists, while the low bits
  // still give 48. The mask yields the same number whether the column holds it as signed or
  // unsigned.
  EXPECT_EQ(raw.Value("SELECT BlobLength & 0xffffffff FROM ENHINCTABLE"), std::to_string(0x80000000u | 48));
  EXPECT_EQ(raw.Value("SELECT BlobLength FROM OFTABLE"), "120");

  ASSERT_EQ(IXCATGetDirectoryRecord("/data/b", &d, &key), IXCAT_SUCCESS);
  EXPECT_EQ(d.backupTime, 700u);
  EXPECT_EQ(key.crc, ixt::Crc("/data/b", 7));
  SFileRecord r = {};
  EXPECT_EQ(GetFile(key, "g12", &r), IXCAT_SUCCESS);
  EXPECT_EQ(GetFile(key, "f0", &r), IXCAT_NOT_FOUND);
  // Directory a is taken for the cached b while b is cached (one hash).
  ASSERT_EQ(FlushCacheToDisk(), IXCAT_SUCCESS);
  ASSERT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
  EXPECT_EQ(d.backupTime, 500u);
  EXPECT_EQ(GetFile(key, "f1", &r), IXCAT_SUCCESS);
  EXPECT_EQ(GetFile(key, "g12", &r), IXCAT_NOT_FOUND);
}

// A reader holds the database during the write-back: the commit times out,
// is rolled back, and the cache stays for the next try.
TEST_F(IxcatTest, FailedCommitKeepsTheCache) {
  ixcatSettings.maxRows = 1;
  Db reader(path);
  // BEGIN alone takes no lock; the SELECT takes a shared one, which lasts until this connection's
  // COMMIT.
  ASSERT_EQ(reader.Exec("BEGIN; SELECT * FROM CONFIGTABLE;"), SQLITE_OK);
  SToken a = {};
  ASSERT_EQ(IXCATCreateDirectoryRecord("/data/a", &a), IXCAT_SUCCESS);
  SFileRecord r = Rec(1);
  ASSERT_EQ(IXCATPutFileInfo(a, "f1", &r, 0), IXCAT_SUCCESS);
  SDirectoryRecord d = {500, 0, 0, 0};
  // The wait for the lock runs on the simulated clock, so the timeout costs no real time.
  EXPECT_EQ(IXCATPutDirectoryRecord(a, &d), IXCAT_TIMEOUT);
  EXPECT_NE(ixt::traceLog.find("timeout occured waiting for the database lock"), std::string::npos);
  EXPECT_EQ(Cached(), 1u);
  EXPECT_EQ(GetFile(a, "f1", &r), IXCAT_SUCCESS);
  ASSERT_EQ(reader.Exec("COMMIT"), SQLITE_OK);
  // No row is there although the reader is gone: the failed attempt was rolled back, and the row
  // appears only with the write at exit.
  EXPECT_EQ(RowsIn("ENHINCTABLE"), 0u);
  ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
  EXPECT_EQ(RowsIn("ENHINCTABLE"), 1u);
}

TEST_F(IxcatTest, ExitReportsAFailedWriteBack) {
  MakeDirectory("/data/a", 1, 500);
  Db writer(path);
  // Takes the write lock at once, so the library cannot become the writer at all; the reader in
  // the case above only held up the commit.
  ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  EXPECT_EQ(IXCATExit(), IXCAT_TIMEOUT);
  EXPECT_NE(ixt::traceLog.find("writetoDB = 204"), std::string::npos);
  // The database is closed even though the write-back failed; the return value carries the
  // timeout.
  EXPECT_EQ(IxDatabase(), nullptr);
}

TEST_F(IxcatTest, StatusCodesAfterExit) {
  SToken a = MakeDirectory("/data/a", 1, 500);
  ASSERT_EQ(IXCATExit(), IXCAT_SUCCESS);
  SDirectoryRecord d = {};
  SToken key = {};
  SFileRecord r = {};
  // A closed catalogue answers IXCAT_FAILURE, not IXCAT_NOT_FOUND, so a caller can tell it from a
  // missing directory.
  EXPECT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_FAILURE);
  EXPECT_EQ(IXCATGetFileInfo(a, "f0", &r), IXCAT_FAILURE);
  EXPECT_EQ(IXCATPutFileInfo(a, "f0", &r, 0), IXCAT_FAILURE);
  EXPECT_EQ(IXCATPutDirectoryRecord(a, &d), IXCAT_FAILURE);
  EXPECT_EQ(IXCATPurgeIXCAT(kNow + 100 * 86400), IXCAT_FAILURE);
  EXPECT_EQ(FlushCacheToDisk(), IXCAT_FAILURE);  // nothing to write into: begin fails
  EXPECT_EQ(IXCATExit(), IXCAT_FAILURE);
  EXPECT_EQ(IxDatabase(), nullptr);
}

TEST_F(IxcatTest, AllocationFailuresAreReportedAs200) {
  SToken a = {};
  // Zero makes the very next request to the malloc callback fail, and -1 switches the failures
  // off. Only memory taken through the callback is affected, not the test's own strings.
  ixt::failAllocsAfter = 0;
  EXPECT_EQ(IXCATCreateDirectoryRecord("/data/a", &a), IXCAT_FAILURE);
  EXPECT_NE(ixt::traceLog.find("DirectoryContainer::CreateDirectoryRecord --> bad_alloc exception"),
            std::string::npos);
  ixt::failAllocsAfter = -1;
  // The failed create left no entry behind, or this one would be refused as a duplicate.
  ASSERT_EQ(IXCATCreateDirectoryRecord("/data/a", &a), IXCAT_SUCCESS);
  SFileRecord r = Rec(0);
  ixt::failAllocsAfter = 0;
  EXPECT_EQ(IXCATPutFileInfo(a, "f0", &r, 0), IXCAT_FAILURE);
  ixt::failAllocsAfter = -1;
  SDirectoryRecord d = {500, 0, 0, 0};
  ASSERT_EQ(IXCATPutDirectoryRecord(a, &d), IXCAT_SUCCESS);
  // The lookups below must load from the database, so the directory has to be stored and out of
  // the cache first.
  ASSERT_EQ(FlushCacheToDisk(), IXCAT_SUCCESS);
  // Loading fails for want of a cache, then for want of a context.
  ixt::failAllocsAfter = 0;
  SToken key = {};
  EXPECT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_FAILURE);
  EXPECT_NE(ixt::traceLog.find("DirectoryContainer::GetInstance --> bad_alloc exception"), std::string::npos);
  // One allocation gets through and serves the cache; the next, inside LoadRecordFromDatabase,
  // fails.
  ixt::failAllocsAfter = 1;
  EXPECT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_FAILURE);
  EXPECT_NE(ixt::traceLog.find("DirectoryContainer::LoadRecordFromDatabase --> bad_alloc exception"),
            std::string::npos);
  ixt::failAllocsAfter = -1;
  EXPECT_EQ(IXCATGetDirectoryRecord("/data/a", &d, &key), IXCAT_SUCCESS);
}

}  // namespace
