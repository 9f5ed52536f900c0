// The listing readers: 8-bit and UTF-16 names, names cut at a record end,
// growth and the change of directory.
#include "rda/tapedirent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds hand-built records to both listing readers and checks the shared listing after them. The
// fixture empties that listing around each test, because it outlives a single test, and also
// resets the directory number, which freeing leaves alone. Records are given with explicit
// lengths, so a test decides whether a final NUL belongs to the record and thus whether its last
// name is cut.
class TapeDir : public ::testing::Test {
 protected:
  void SetUp() override { TapeDirEntFree(&TapeDirEnt); TapeDirEnt.objID = 0; }
  void TearDown() override { TapeDirEntFree(&TapeDirEnt); }
  static SysActEntry Dir(uint32_t objID) {
    SysActEntry entry{};
    entry.obj.objID = objID;
    entry.obj.type = OBJ_DIR;
    return entry;
  }
  // Copies the texts only; partial marks don't show here, so tests that care about them check the
  // items directly.
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < TapeDirEnt.count; i++) names.push_back(TapeDirEnt.items[i].name);
    return names;
  }
  // UTF-16 little-endian bytes of an ASCII or two-byte UTF-8 text, with or
  // without the final 16-bit NUL.
  static std::string Wide(const std::u16string& text, bool ended = true) {
    std::string bytes;
    // Low byte first, the order the reader expects: U+00FC becomes the bytes fc 00.
    for (char16_t c : text) {
      bytes += static_cast<char>(c & 0xff);
      bytes += static_cast<char>(c >> 8);
    }
    if (ended) bytes += std::string(2, '\0');
    return bytes;
  }
};

TEST_F(TapeDir, EightBitNamesAndANameCutAtTheRecordEnd) {
  SysActEntry dir = Dir(5);
  TapeDirEntFromNames(&dir, nullptr, 0);  // the empty listing of a new directory
  EXPECT_EQ(TapeDirEnt.objID, 5u);
  EXPECT_EQ(TapeDirEnt.count, 0u);
  // The explicit 8 keeps the embedded NULs; without it the string would stop after "a". The record
  // ends inside the third name.
  std::string first("a\0bb\0lon", 8);
  TapeDirEntFromNames(&dir, first.data(), static_cast<uint32_t>(first.size()));
  ASSERT_EQ(TapeDirEnt.count, 3u);
  EXPECT_EQ(TapeDirEnt.items[2].partial, 1u);
  std::string second("gname\0c\0", 8);
  // "gname" joins the partial "lon", so four names result from five pieces.
  TapeDirEntFromNames(&dir, second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "bb", "longname", "c"}));
  for (uint32_t i = 0; i < TapeDirEnt.count; i++) EXPECT_EQ(TapeDirEnt.items[i].partial, 0u) << i;
  EXPECT_EQ(TapeDirEnt.unicode, 0u);
}

TEST_F(TapeDir, ANameOverThreeRecordsStaysPartialUntilItsEnd) {
  SysActEntry dir = Dir(5);
  // Length 2 leaves out the literal's own NUL, so the name is cut.
  TapeDirEntFromNames(&dir, "ab", 2);
  TapeDirEntFromNames(&dir, "cd", 2);
  EXPECT_EQ(TapeDirEnt.items[0].partial, 1u);
  // "e" ends the name begun two records earlier, while "f" meets the record end and becomes a
  // partial item of its own.
  TapeDirEntFromNames(&dir, "e\0f", 3);
  EXPECT_EQ(Names(), (std::vector<std::string>{"abcde", "f"}));
}

TEST_F(TapeDir, AnotherDirectoryStartsAfreshAndTheListingGrowsByFifty) {
  SysActEntry one = Dir(1), two = Dir(2);
  std::string names;
  // The NUL is added as a one-character string, since appending "\0" as a C string would add
  // nothing.
  for (int i = 0; i < 120; i++) names += "n" + std::to_string(i) + std::string(1, '\0');
  TapeDirEntFromNames(&one, names.data(), static_cast<uint32_t>(names.size()));
  EXPECT_EQ(TapeDirEnt.count, 120u);
  // Growth happens when the count is 0, 50 and 100, giving capacities of 50, 100 and 150.
  EXPECT_EQ(TapeDirEnt.capacity, 150u);
  EXPECT_EQ(std::string(TapeDirEnt.items[119].name), "n119");
  // Length 2 takes in the literal's NUL, so "x" is complete. The new directory number alone causes
  // the old listing to be freed, which brings the capacity back to 50.
  TapeDirEntFromNames(&two, "x", 2);
  EXPECT_EQ(TapeDirEnt.objID, 2u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(TapeDirEnt.capacity, 50u);
  TapeDirEntFree(&TapeDirEnt);
  EXPECT_EQ(TapeDirEnt.count, 0u);
  EXPECT_EQ(TapeDirEnt.capacity, 0u);
  EXPECT_EQ(TapeDirEnt.items, nullptr);
}

TEST_F(TapeDir, UnicodeNamesConvertedAndJoinedAcrossRecords) {
  SysActEntry dir = Dir(9);
  // The same directory number is used on purpose: only the change from 8-bit to UTF-16 can drop
  // this listing.
  TapeDirEntFromNames(&dir, "old", 4);
  std::string first = Wide(u"gr\u00fcn") + Wide(u"hal", false);
  TapeDirEntFromUnicode(&dir, first.data(), static_cast<uint32_t>(first.size()));
  EXPECT_EQ(TapeDirEnt.unicode, 1u);
  ASSERT_EQ(TapeDirEnt.count, 2u);  // the 8-bit listing was dropped
  EXPECT_EQ(TapeDirEnt.items[1].partial, 1u);
  std::string second = Wide(u"f") + Wide(u"z");
  // The unit "f" completes "hal". The expected c3 bc is the UTF-8 form of U+00FC.
  TapeDirEntFromUnicode(&dir, second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(Names(), (std::vector<std::string>{"gr\xc3\xbcn", "half", "z"}));
}

TEST_F(TapeDir, AnOddTrailingByteOfAUnicodeRecordIsLeft) {
  SysActEntry dir = Dir(9);
  // Seven bytes: "ab" and its NUL take six, and the one left is too short for a unit, so no
  // further name is started.
  std::string record = Wide(u"ab") + "x";
  TapeDirEntFromUnicode(&dir, record.data(), static_cast<uint32_t>(record.size()));
  EXPECT_EQ(Names(), (std::vector<std::string>{"ab"}));
}

}  // namespace
