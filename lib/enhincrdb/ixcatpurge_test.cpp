#include "enhincrdb/ixcat_testenv.h"

namespace {

using ixt::CatalogueTest;
using ixt::Db;
using Rows = std::vector<std::vector<std::string>>;

const int64_t kDay = 86400;

// A catalogue made kNow; rows are placed through the storage layer with
// chosen Ctime values, the purge runs 31 days later (interval and threshold
// 30 days), so its cut-off is kNow + 1 day.
class IxcatPurgeTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    ASSERT_EQ(Init(), IXCAT_SUCCESS);
  }

  static constexpr int64_t kPurgeAt = kNow + 31 * kDay;
  static constexpr uint32_t kOld = static_cast<uint32_t>(kNow);                // below the cut-off
  static constexpr uint32_t kRecent = static_cast<uint32_t>(kNow + 2 * kDay);  // above it

  void Put(uint64_t hash, uint32_t crc, uint32_t ctime, unsigned char fill) {
    SRowValues row = {hash, crc, ctime, 100 + crc, 200 + crc, 300 + crc};
    unsigned char* buffer = GetBlobBuffer(24);
    memset(buffer, fill, 24);
    ASSERT_EQ(InsertRecord(row, buffer, 24), IXCAT_SUCCESS);
  }

  Rows Main() { return Db(path).Rows("SELECT DirHash, CRC, Ctime, BlobLength, hex(FileData) FROM ENHINCTABLE ORDER BY DirHash"); }
  Rows Overflow() { return Db(path).Rows("SELECT DirHash, CRC, Ctime, BlobLength FROM OFTABLE ORDER BY DirHash, CRC"); }
  static std::string Flagged(uint32_t length) { return std::to_string(static_cast<int32_t>(0x80000000u | length)); }
};

TEST_F(IxcatPurgeTest, NotDueBeforeTheIntervalHasPassed) {
  Put(1, 1, kOld, 0x11);
  EXPECT_EQ(IXCATPurgeIXCAT(kNow + 30 * kDay), IXCAT_PURGE_NOT_DUE);  // last + interval not less than now
  EXPECT_EQ(Main().size(), 1u);
  EXPECT_EQ(IXCATPurgeIXCAT(kNow + 30 * kDay + 1), IXCAT_PURGE_DONE);
  EXPECT_TRUE(Main().empty());
}

TEST_F(IxcatPurgeTest, RemovesOldRowsAndRecordsThePurgeTime) {
  Put(1, 1, kOld, 0x11);
  Put(2, 2, kRecent, 0x22);
  ASSERT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_PURGE_DONE);
  EXPECT_EQ(Main(), (Rows{{"2", "2", std::to_string(kRecent), "24", std::string(48, '2')}}));
  EXPECT_EQ(Db(path).Value("SELECT LastPurgingTime FROM CONFIGTABLE"), std::to_string(kPurgeAt));
  // Called again before the interval: nothing changes.
  Put(3, 3, kOld, 0x33);
  EXPECT_EQ(IXCATPurgeIXCAT(kPurgeAt + kDay), IXCAT_PURGE_NOT_DUE);
  EXPECT_EQ(Main().size(), 2u);
}

TEST_F(IxcatPurgeTest, OldOverflowRowThatWasTheOnlyOneClearsTheFlag) {
  Put(7, 1, kRecent, 0x11);
  Put(7, 2, kOld, 0x22);  // overflow, sets the flag
  ASSERT_EQ(Main()[0][3], Flagged(24));
  ASSERT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_PURGE_DONE);
  EXPECT_EQ(Main(), (Rows{{"7", "1", std::to_string(kRecent), "24", std::string(48, '1')}}));
  EXPECT_TRUE(Overflow().empty());
}

TEST_F(IxcatPurgeTest, OldOverflowRowBesideAnotherKeepsTheFlag) {
  Put(7, 1, kRecent, 0x11);
  Put(7, 2, kOld, 0x22);
  Put(7, 3, kRecent, 0x33);
  ASSERT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_PURGE_DONE);
  EXPECT_EQ(Main()[0][3], Flagged(24));
  EXPECT_EQ(Overflow(), (Rows{{"7", "3", std::to_string(kRecent), "24"}}));
}

// Main row purged: a recent overflow row takes its place with its own
// values; an old one is dropped.  With two recent overflow rows the first
// becomes the main row and the second stays overflow under the new flag,
// which needs the overflow rows to be read before the tables change.
TEST_F(IxcatPurgeTest, RecentOverflowRowsReplaceAPurgedMainRow) {
  Put(7, 1, kOld, 0x11);
  Put(7, 2, kRecent, 0x22);
  Put(7, 3, kRecent, 0x33);
  Put(9, 1, kOld, 0x44);
  Put(9, 2, kOld, 0x55);
  ASSERT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_PURGE_DONE);
  EXPECT_EQ(Main(), (Rows{{"7", "2", std::to_string(kRecent), Flagged(24), std::string(48, '2')}}));
  EXPECT_EQ(Overflow(), (Rows{{"7", "3", std::to_string(kRecent), "24"}}));
  Db raw(path);
  EXPECT_EQ(raw.Rows("SELECT Checksum, Value, inodeNumber FROM ENHINCTABLE"), (Rows{{"102", "202", "302"}}));
  // Both are found again by hash and CRC.
  SRecordFields row = {};
  ASSERT_EQ(RetrieveRecord(7, 3, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.table, 2);
  ASSERT_EQ(RetrieveRecord(7, 2, &row), IXCAT_SUCCESS);
  EXPECT_EQ(row.table, 1);
}

TEST_F(IxcatPurgeTest, RecentOverflowRowSetsAMissingFlag) {
  Put(7, 1, kRecent, 0x11);
  Put(7, 2, kRecent, 0x22);
  ASSERT_EQ(UpdateRecordwithCBit(7, 0), IXCAT_SUCCESS);
  ASSERT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_PURGE_DONE);
  EXPECT_EQ(Main()[0][3], Flagged(24));
}

TEST_F(IxcatPurgeTest, MissingConfigurationRowIsRolledBack) {
  Put(1, 1, kOld, 0x11);
  ASSERT_EQ(Db(path).Exec("DELETE FROM CONFIGTABLE"), SQLITE_OK);
  EXPECT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_NOT_FOUND);
  EXPECT_NE(ixt::traceLog.find("LastPurgeTime field not found in the database."), std::string::npos);
  EXPECT_EQ(Main().size(), 1u);
  EXPECT_EQ(BeginTransaction(0), IXCAT_SUCCESS);  // no transaction was left open
  EXPECT_EQ(RollbackTransaction(), IXCAT_SUCCESS);
}

TEST_F(IxcatPurgeTest, LockedDatabaseTimesOut) {
  Put(1, 1, kOld, 0x11);
  Db other(path);
  ASSERT_EQ(other.Exec("BEGIN; SELECT * FROM ENHINCTABLE;"), SQLITE_OK);  // a reader blocks the exclusive lock
  EXPECT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_TIMEOUT);
  EXPECT_NE(ixt::traceLog.find("Failed to start the transaction"), std::string::npos);
  EXPECT_EQ(ixt::FakeClock::sleeps, 1);  // lockTimeout 1, on the simulated clock
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(IXCATPurgeIXCAT(kPurgeAt), IXCAT_PURGE_DONE);
}

}  // namespace
