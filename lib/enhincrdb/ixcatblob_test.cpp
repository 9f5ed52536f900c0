/*
 * Checks the file map and its blob form in memory, without a database. Records are inserted under
 * chosen keys and serialised, then compared byte by byte or parsed into a second map. The edge
 * cases cover lengths that are not whole entries, repeated keys, null pointers and a failing
 * allocator.
 */
#include "enhincrdb/ixcatblob.h"

#include <gtest/gtest.h>

#include <vector>

#include "enhincrdb/ixcat_testenv.h"

namespace {

class IxcatBlobTest : public ::testing::Test {
 protected:
  // Map nodes are allocated through the callbacks in ixcatSettings, so these must be set before
  // the first insert.
  void SetUp() override { ixcatSettings = ixt::Settings(); }
};

SFileRecord Rec(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return SFileRecord{a, b, c, d}; }

// Meant for maps with entries: an empty vector may return a null data(), which GetBlob refuses.
std::vector<unsigned char> Blob(const FileMap& map) {
  std::vector<unsigned char> out(GetBlobLength(map));
  EXPECT_TRUE(GetBlob(map, out.data()));
  return out;
}

TEST_F(IxcatBlobTest, EntryIsKeyHalvesLowFirstThenFourWordsBigEndian) {
  FileMap map;
  // All 24 bytes differ, so any swapped half, word or byte shows.
  SFileRecord r = Rec(0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10);
  ASSERT_TRUE(InsertIntoBlobMap(map, 0x1122334455667788ull, &r));
  std::vector<unsigned char> want = {0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44, 1, 2,  3,  4,
                                     5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16};
  EXPECT_EQ(Blob(map), want);
}

TEST_F(IxcatBlobTest, EntriesFollowUnsignedKeyOrder) {
  FileMap map;
  SFileRecord r = Rec(1, 2, 3, 4);
  // Inserted out of order on purpose. Compared as signed numbers, 2^63 + 1 would be negative and
  // come first.
  InsertIntoBlobMap(map, (1ull << 63) + 1, &r);
  InsertIntoBlobMap(map, 1, &r);
  InsertIntoBlobMap(map, 0x7fffffffffffffffull, &r);
  auto blob = Blob(map);
  ASSERT_EQ(blob.size(), 72u);
  EXPECT_EQ(blob[3], 1);        // key 1 first (low half 00000001)
  EXPECT_EQ(blob[24 + 4], 0x7f);  // then 2^63 - 1 (high half 7fffffff)
  EXPECT_EQ(blob[48 + 4], 0x80);  // 2^63 + 1 last
}

TEST_F(IxcatBlobTest, SecondRecordUnderOneKeyReplacesTheFirst) {
  FileMap map;
  SFileRecord a = Rec(1, 1, 1, 1), b = Rec(2, 2, 2, 2), out = {};
  InsertIntoBlobMap(map, 7, &a);
  InsertIntoBlobMap(map, 7, &b);
  EXPECT_EQ(map.size(), 1u);
  ASSERT_TRUE(BlobLookup(map, 7, &out));
  EXPECT_EQ(out.backupTime, 2u);
  EXPECT_FALSE(BlobLookup(map, 8, &out));
  EXPECT_FALSE(BlobLookup(map, 7, nullptr));
  EXPECT_FALSE(InsertIntoBlobMap(map, 9, nullptr));
}

TEST_F(IxcatBlobTest, ParsingGivesBackTheMap) {
  FileMap map, back;
  for (uint32_t i = 0; i < 50; i++) {
    SFileRecord r = Rec(i, i * 3, i * 5, i * 7);
    // The product wraps modulo 2^64 and spreads the keys over the whole range; as the factor is
    // odd, all 50 stay distinct.
    InsertIntoBlobMap(map, uint64_t(i) * 0x9e3779b97f4a7c15ull, &r);
  }
  auto blob = Blob(map);
  ASSERT_TRUE(PopulateMapFromBlob(back, blob.data(), static_cast<uint32_t>(blob.size())));
  ASSERT_EQ(back.size(), map.size());
  for (const auto& [key, data] : map) {
    SFileRecord out = {};
    ASSERT_TRUE(BlobLookup(back, key, &out));
    EXPECT_EQ(out.backupTime, data.backupTime);
    EXPECT_EQ(out.attrChecksum, data.attrChecksum);
    EXPECT_EQ(out.ctime, data.ctime);
    EXPECT_EQ(out.inode, data.inode);
  }
}

// Table of parsing edge cases: length 0, a trailing partial entry, a
// repeated key (the last values win), no bytes at all.
TEST_F(IxcatBlobTest, ParsingEdgeCases) {
  // Big-endian words keep their lowest byte last: the low key half ends at offset 3 and backupTime
  // at 11; the second entry adds 24, giving 27 and 35.
  std::vector<unsigned char> two(48, 0);
  two[3] = 5;   // key 5, backupTime 1
  two[11] = 1;
  two[27] = 5;  // key 5 again, backupTime 2
  two[35] = 2;
  struct Case {
    const char* name;
    const unsigned char* bytes;
    uint32_t length;
    bool result;
    size_t entries;
  } cases[] = {
      {"empty", two.data(), 0, true, 0},
      {"partial tail", two.data(), 47, true, 1},
      {"short of one entry", two.data(), 23, true, 0},
      {"repeated key", two.data(), 48, true, 1},
      {"no bytes", nullptr, 48, false, 0},
  };
  // An entry is read only if it fits whole: with 47 bytes the second would end at 48 and is
  // dropped, with 23 even the first is.
  for (const auto& t : cases) {
    FileMap map;
    SFileRecord junk = Rec(9, 9, 9, 9);
    InsertIntoBlobMap(map, 99, &junk);  // parsing empties the map first
    EXPECT_EQ(PopulateMapFromBlob(map, t.bytes, t.length), t.result) << t.name;
    EXPECT_EQ(map.size(), t.entries) << t.name;
  }
  FileMap map;
  PopulateMapFromBlob(map, two.data(), 48);
  SFileRecord out = {};
  ASSERT_TRUE(BlobLookup(map, 5, &out));
  EXPECT_EQ(out.backupTime, 2u);
}

TEST_F(IxcatBlobTest, EmptyMapIsEmptyBlobAndNoBufferFails) {
  FileMap map;
  // The marker value shows that an empty map writes nothing, yet still succeeds given a non-null
  // buffer.
  unsigned char byte = 0xab;
  EXPECT_EQ(GetBlobLength(map), 0u);
  EXPECT_TRUE(GetBlob(map, &byte));
  EXPECT_EQ(byte, 0xab);
  EXPECT_FALSE(GetBlob(map, nullptr));
}

TEST_F(IxcatBlobTest, AllocationFailureSurfacesAsBadAlloc) {
  FileMap map;
  SFileRecord r = Rec(1, 2, 3, 4);
  // The insert needs a node and gets none; the map must come out unchanged.
  ixt::failAllocsAfter = 0;
  EXPECT_THROW(InsertIntoBlobMap(map, 1, &r), std::bad_alloc);
  ixt::failAllocsAfter = -1;
  EXPECT_TRUE(map.empty());
}

}  // namespace
