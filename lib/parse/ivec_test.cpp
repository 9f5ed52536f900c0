// Index vectors: growth, adding, removing, inserting, sorting and released items.
#include "parse/ivec.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn/testing/cmntest.h"
#include "parse/parserptd.h"
#include "testsupport.h"

namespace {

// Exercises a vector that packs items of varying length into one byte buffer and reaches them
// through a table of 32-bit offsets. Item order lives in the offsets alone, so the tests check
// count, dataUsed and single offsets beside the item texts. Strings builds the vectors, Items
// reads them back up to each NUL, and Release logs dropped items in a list shared by the whole
// process. Tests that abort, change the global context or check trace output run their body
// through a helper and examine the result it returns.
std::string Item(const IVec& v, int i) { return std::string(v.data + v.offsets[i]); }

std::vector<std::string> Items(const IVec& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; i++) out.push_back(Item(v, i));
  return out;
}

// Texts in the order the callback received them. The list outlives a test, so a test that checks
// it must clear it first.
std::vector<std::string> released;
// Copies the text, because the item's bytes lie in the vector's buffer and IVecFree gives that up
// after the callback.
void Release(void* item) { released.push_back(static_cast<const char*>(item)); }

// The vector hands over pointers to the item texts, not to their offsets, so strcmp can be applied
// directly.
int CompareText(const void* a, const void* b) { return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }

// The returned record carries its buffers with it, so the caller is the one to pass it to
// IVecFree.
IVec Strings(std::initializer_list<const char*> texts, IVecReleaseFn release = nullptr) {
  IVec v;
  // Asking for zero leaves room for one item and one byte, so the adds in the loop also go through
  // the growth code.
  IVecInit(&v, 0, 0, release);
  for (const char* t : texts) IVecAddString(&v, t);
  return v;
}

TEST(IVecTest, InitAllocatesOneMoreThanAsked) {
  IVec v;
  IVecInit(&v, 4, 10, nullptr);
  EXPECT_EQ(v.itemCapacity, 5);
  EXPECT_EQ(v.dataCapacity, 11);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.dataUsed, 0);
  ASSERT_NE(v.offsets, nullptr);
  ASSERT_NE(v.data, nullptr);
  IVecFree(&v);
  EXPECT_EQ(v.offsets, nullptr);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.itemCapacity, 0);
  EXPECT_EQ(v.dataCapacity, 0);
}

TEST(IVecTest, AddRemoveAndUpdateMoveOnlyOffsets) {
  IVec v = Strings({"a", "bb", "ccc"});
  EXPECT_EQ(v.count, 3);
  // Each text is stored with its NUL: 2 + 3 + 4 = 9 bytes, which puts the items at offsets 0, 2
  // and 5.
  EXPECT_EQ(v.dataUsed, 9);
  EXPECT_EQ((std::vector<int>{v.offsets[0], v.offsets[1], v.offsets[2]}), (std::vector<int>{0, 2, 5}));

  IVecRemove(&v, 1);
  EXPECT_EQ(v.count, 2);
  EXPECT_EQ(v.dataUsed, 9);  // the bytes of "bb" stay until the vector is cleared
  EXPECT_EQ(Items(v), (std::vector<std::string>{"a", "ccc"}));

  // The new bytes go to the end of the used data, at 9, and only offset 0 changes. The item stays
  // first in order although its bytes now lie last, and the old "a" remains in the buffer as dead
  // space: 9 + 4 = 13.
  char* p = static_cast<char*>(IVecUpdate(&v, 0, "ddd", 4));
  EXPECT_EQ(v.offsets[0], 9);
  EXPECT_EQ(v.dataUsed, 13);
  EXPECT_EQ(p, v.data + 9);
  EXPECT_EQ(Items(v), (std::vector<std::string>{"ddd", "ccc"}));
  IVecFree(&v);
}

TEST(IVecTest, AddReturnsIndicesAndZeroFillsNullBytes) {
  IVec v;
  IVecInit(&v, 0, 0, nullptr);
  EXPECT_EQ(IVecAdd(&v, "xy", 2), 0);
  EXPECT_EQ(IVecAdd(&v, nullptr, 3), 1);
  // Length 0 still takes an index but no bytes: dataUsed stays 2 + 3 = 5, and the item's offset
  // equals that end.
  EXPECT_EQ(IVecAdd(&v, "z", 0), 2);  // an empty item
  EXPECT_EQ(v.dataUsed, 5);
  EXPECT_EQ(memcmp(v.data, "xy\0\0\0", 5), 0);
  EXPECT_EQ(v.offsets[2], 5);
  EXPECT_EQ(IVecAddString(&v, nullptr), 3);  // NULL text adds ""
  EXPECT_EQ(Item(v, 3), "");
  // A negative length is refused with -1, and the count stays at 4.
  EXPECT_EQ(IVecAdd(&v, "q", -1), -1);
  EXPECT_EQ(v.count, 4);
  IVecFree(&v);
}

// An item may be added from the vector's own bytes although the buffer moves.
TEST(IVecTest, AddFromOwnBytesSurvivesTheMove) {
  IVec v;
  // Capacity becomes 4, exactly the size of "abc" with its NUL, so the first add already has to
  // grow the buffer, and later adds do so again.
  IVecInit(&v, 0, 3, nullptr);
  IVecAddString(&v, "abc");
  // The source pointer is computed before the call and points into the buffer that the call may
  // move, so the add must not read through it once the old buffer is gone.
  for (int i = 0; i < 6; i++) IVecAddString(&v, v.data + v.offsets[i]);
  EXPECT_EQ(v.count, 7);
  for (int i = 0; i < 7; i++) EXPECT_EQ(Item(v, i), "abc");
  IVecUpdate(&v, 3, v.data + v.offsets[0], 4);
  EXPECT_EQ(Item(v, 3), "abc");
  IVecFree(&v);
}

TEST(IVecTest, DataGrowsByDoublingThenByEightMegabytes) {
  IVec v;
  IVecInit(&v, 0, 0x800000 - 1, nullptr);
  EXPECT_EQ(v.dataCapacity, 0x800000);
  // Four bytes short of the capacity: 0x7FFFFC is below 0x800000, so the first add fits. The next
  // four bytes reach the capacity exactly, and that already triggers growth.
  std::vector<char> block(0x800000 - 4);
  IVecAdd(&v, block.data(), (int32_t)block.size());
  EXPECT_EQ(v.dataCapacity, 0x800000);
  IVecAdd(&v, nullptr, 4);  // used + length reaches the capacity
  EXPECT_EQ(v.dataCapacity, 0x1000000);
  IVecAdd(&v, block.data(), (int32_t)block.size());
  EXPECT_EQ(v.dataCapacity, 0x1000000);
  // The used bytes reach 0x1000000 here. From 8 MiB upwards doubling has stopped for adds, so the
  // capacity grows by 0x800000 to 0x1800000, not to 0x2000000.
  IVecAdd(&v, nullptr, 4);
  EXPECT_EQ(v.dataCapacity, 0x1800000);
  IVecFree(&v);
}

TEST(IVecTest, ItemCapacityDoublesAndEmptyVectorStartsAtOne) {
  // An all-zero record is a valid empty vector, so adding works without IVecInit.
  IVec v = {};
  EXPECT_EQ(IVecAdd(&v, "a", 1), 0);
  EXPECT_EQ(v.itemCapacity, 1);
  EXPECT_EQ(v.dataCapacity, 2);
  IVecAdd(&v, "b", 1);
  EXPECT_EQ(v.itemCapacity, 2);
  IVecAdd(&v, "c", 1);
  EXPECT_EQ(v.itemCapacity, 4);
  // Three one-byte items: the data capacity went to 2 at the first add and to 4 when the second
  // filled it, while the third uses 3 of 4 and leaves it alone.
  EXPECT_EQ(v.dataCapacity, 4);
  IVecFree(&v);
}

// Insert and update grow the data buffer by doubling alone, also past 8 MiB.
TEST(IVecTest, InsertGrowsByDoublingAlone) {
  IVec v;
  IVecInit(&v, 0, 0x1000000 - 1, nullptr);
  std::vector<char> block(0x1000000);
  // The block fills the capacity exactly. The add rule would give 0x1800000, which also has room,
  // so the expected 0x2000000 tells the two growth rules apart.
  ASSERT_NE(IVecInsert(&v, 0, block.data(), (int32_t)block.size()), nullptr);
  EXPECT_EQ(v.dataCapacity, 0x2000000);
  IVecFree(&v);
}

// Offsets and capacities are 32-bit: growth past INT32_MAX is refused and the
// vector stays as it was.  The records are set up by hand so that no
// gigabyte buffer is needed; nothing is written when growth is refused.
TEST(IVecTest, GrowthPastThirtyTwoBitsIsRefused) {
  char bytes[8] = {};
  int32_t offsets[1] = {0};
  IVec v = {};
  v.data = bytes;
  v.offsets = offsets;
  v.itemCapacity = 1000;
  v.count = 1;
  // Ten more bytes would bring the use to INT32_MAX, above this capacity, so growth is needed, but
  // both a doubling and an 8 MiB step would pass the 32-bit limit.
  v.dataCapacity = INT32_MAX - 4;
  v.dataUsed = INT32_MAX - 10;
  IVec before = v;
  EXPECT_EQ(IVecAdd(&v, "0123456789", 10), -1);
  EXPECT_EQ(IVecInsert(&v, 0, "0123456789", 10), nullptr);
  EXPECT_EQ(IVecUpdate(&v, 0, "0123456789", 10), nullptr);
  // The single item reads as "" and does not match "x", so the call gets past the search and fails
  // at the insertion.
  EXPECT_EQ(IVecFindOrInsert(&v, nullptr, "x", CompareText, 10), nullptr);
  EXPECT_EQ(memcmp(&v, &before, sizeof v), 0);

  v = {};
  v.data = bytes;
  v.offsets = offsets;
  // Here one byte fits easily into the data, 0 + 1 against 8, so the refusal can only come from
  // the offset table, which is full and cannot double.
  v.itemCapacity = INT32_MAX;
  v.count = INT32_MAX;
  v.dataCapacity = 8;
  v.dataUsed = 0;
  before = v;
  EXPECT_EQ(IVecAdd(&v, "a", 1), -1);
  EXPECT_EQ(memcmp(&v, &before, sizeof v), 0);
}

TEST(IVecTest, ReleaseCallbackRunsForDroppedItems) {
  released.clear();
  IVec v = Strings({"one", "two", "three"}, Release);
  // The last argument 0 drops "one" without the callback. IVecRemove, used next, does run it.
  IVecRemoveEx(&v, 0, 0);
  EXPECT_TRUE(released.empty());
  IVecRemove(&v, 0);
  EXPECT_EQ(released, (std::vector<std::string>{"two"}));
  // Replacing an item counts as dropping it: the callback gets the old text "three".
  IVecUpdate(&v, 0, "four", 5);
  EXPECT_EQ(released, (std::vector<std::string>{"two", "three"}));
  IVecAddString(&v, "five");
  // With 0 the clear skips the callback too, so "four" and "five" never reach the list.
  IVecClear(&v, 0);
  EXPECT_EQ(released.size(), 2u);

  v = Strings({"six", "seven"}, Release);
  // IVecFree runs the callback for the items still held, in index order.
  IVecFree(&v);
  EXPECT_EQ(released, (std::vector<std::string>{"two", "three", "six", "seven"}));
}

TEST(IVecTest, ResetKeepsBuffers) {
  IVec v = Strings({"a", "b"});
  char* data = v.data;
  int cap = v.dataCapacity;
  IVecReset(&v);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.dataUsed, 0);
  EXPECT_EQ(v.data, data);
  EXPECT_EQ(v.dataCapacity, cap);
  IVecFree(&v);
}

TEST(IVecTest, InsertAtFrontMiddleAndEnd) {
  IVec v = Strings({"b", "d"});
  IVecInsert(&v, 0, "a", 2);
  IVecInsert(&v, 2, "c", 2);
  IVecInsert(&v, v.count, "e", 2);  // at count: appends
  EXPECT_EQ(Items(v), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  IVecFree(&v);
}

TEST(IVecTest, SortOrdersOffsetsAndKeepsTheComparator) {
  IVec v = Strings({"pear", "apple", "fig", "banana", "apple"});
  int32_t before = v.dataUsed;
  // Sorting rearranges offsets without moving or adding bytes, hence the unchanged dataUsed below.
  IVecSort(&v, CompareText);
  EXPECT_EQ(Items(v), (std::vector<std::string>{"apple", "apple", "banana", "fig", "pear"}));
  EXPECT_EQ(v.compare, CompareText);
  EXPECT_EQ(v.dataUsed, before);
  EXPECT_EQ(ParserGetPtd()->sortVec, nullptr);  // released after the sort

  IVec one = Strings({"x"});
  IVecSort(&one, CompareText);
  EXPECT_EQ(one.compare, nullptr);  // fewer than two items: nothing
  IVecFree(&one);
  IVecFree(&v);
}

TEST(IVecTest, SortWorksWithoutContextSlots) {
  // Clearing the slots would break later tests in this process, so it happens in a child. Failures
  // there reach the parent only through the exit code.
  auto r = zt::RunInChild([] {
    cmnGlobal->slots = nullptr;
    IVec v = Strings({"c", "a", "b"});
    IVecSort(&v, CompareText);
    EXPECT_EQ(Items(v), (std::vector<std::string>{"a", "b", "c"}));
    IVecFree(&v);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The item comes first and the key second. Swapping them would reverse the sign and send the
// binary search the wrong way.
int CompareKey(const void* item, const void* key) { return CompareText(item, key); }

TEST(IVecTest, BinarySearchFindsOrGivesTheInsertionPoint) {
  IVec v = Strings({"b", "d", "f", "h"});
  struct Case {
    const char* key;
    bool found;
    int index;
  };
  for (const Case& c : {Case{"a", false, 0}, Case{"b", true, 0}, Case{"c", false, 1}, Case{"d", true, 1},
                        Case{"e", false, 2}, Case{"f", true, 2}, Case{"h", true, 3}, Case{"z", false, 4}}) {
    // A value no search returns, so the check shows that the index is written on a miss as well.
    // For "e" it becomes 2, the place between "d" and "f".
    int32_t index = -7;
    void* item = IVecBSearch(&v, &index, c.key, CompareKey);
    EXPECT_EQ(item != nullptr, c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
    if (item != nullptr) {
      EXPECT_STREQ(static_cast<char*>(item), c.key);
    }
  }
  // The index pointer is optional.
  EXPECT_EQ(IVecBSearch(&v, nullptr, "e", CompareKey), nullptr);
  IVec empty = {};
  int32_t index = -1;
  EXPECT_EQ(IVecBSearch(&empty, &index, "a", CompareKey), nullptr);
  EXPECT_EQ(index, 0);
  IVecFree(&v);
}

TEST(IVecTest, FindOrInsertAddsOnlyWhenAbsent) {
  IVec v = Strings({"b", "d", "f"});
  int32_t index = -1;
  // The key doubles as the new item's bytes, so the length 2 covers "e" and its NUL.
  char* item = static_cast<char*>(IVecFindOrInsert(&v, &index, "e", CompareKey, 2));
  EXPECT_EQ(index, 2);
  EXPECT_STREQ(item, "e");
  EXPECT_EQ(Items(v), (std::vector<std::string>{"b", "d", "e", "f"}));
  item = static_cast<char*>(IVecFindOrInsert(&v, &index, "d", CompareKey, 2));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(item, v.data + v.offsets[1]);
  EXPECT_EQ(v.count, 4);
  IVecFree(&v);
}

TEST(IVecTest, InsertSortedKeepsDuplicatesBeforeTheEqualItem) {
  IVec v = Strings({"b", "d", "f"});
  int32_t index = -1;
  char* item = static_cast<char*>(IVecInsertSorted(&v, &index, "d", CompareKey, 2));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(item, v.data + v.offsets[1]);
  // "b", "d" and "f" take 2 bytes each, so appended bytes start at 6, while the old "d" sits at 2.
  EXPECT_EQ(v.offsets[1], 6);  // the new bytes, not the old "d"
  EXPECT_EQ(Items(v), (std::vector<std::string>{"b", "d", "d", "f"}));
  IVecInsertSorted(&v, &index, "a", CompareKey, 2);
  EXPECT_EQ(index, 0);
  IVecInsertSorted(&v, &index, "g", CompareKey, 2);
  EXPECT_EQ(index, 5);
  EXPECT_EQ(Items(v), (std::vector<std::string>{"a", "b", "d", "d", "f", "g"}));
  IVecFree(&v);
}

// Gives 0 for every item that starts with the key, so several items can match one key.
int PrefixIs(const void* item, const void* key) {
  return strncmp(static_cast<const char*>(item), static_cast<const char*>(key), strlen(static_cast<const char*>(key)));
}

TEST(IVecTest, FindIsLinearFromTheStart) {
  IVec v = Strings({"zeta", "alpha", "alps"});
  int32_t index = -1;
  // Both "alpha" and "alps" match, and the lower index wins although the vector is unsorted.
  EXPECT_STREQ(static_cast<char*>(IVecFind(&v, &index, "al", PrefixIs)), "alpha");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(IVecFind(&v, &index, "q", PrefixIs), nullptr);
  // A miss sets the index to the count.
  EXPECT_EQ(index, 3);
  IVecFree(&v);
}

TEST(IVecTest, DumpWritesTitleItemsAndNull) {
  auto r = zt::RunTraced([] {
    IVec v = Strings({"x", "yy"});
    IVecDump(-2, "List", &v);
    // Without a vector only the NULL notice is written.
    IVecDump(-2, nullptr, nullptr);
    IVecFree(&v);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(zt::Unexpected(r), "\n\n---\nList:\n\t[0] 'x'\n\t[1] 'yy'\n---\n\n\nCmnVec is NULL\n");
}

// Broken contracts end the process through the assertion, naming the operation.
TEST(IVecTest, ContractViolationsAbortNamingTheOperation) {
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  // Names are matched as the assertion prints them, so "IVecAdd" has no parentheses, and a bad
  // index given to IVecRemove is reported under IVecRemoveEx().
  std::vector<Case> cases = {
      {"IVecAdd", [] { IVecAdd(nullptr, "a", 1); }},
      {"IVecRemoveEx()", [] {
         IVec v = Strings({"a"});
         IVecRemoveEx(&v, 1, 1);
       }},
      {"IVecRemoveEx()", [] {
         IVec v = Strings({"a"});
         IVecRemove(&v, -1);
       }},
      {"IVecInsert()", [] {
         IVec v = Strings({"a"});
         IVecInsert(&v, 2, "b", 2);  // count + 1
       }},
      {"IVecInsert()", [] {
         IVec v = Strings({"a"});
         // A null source is a broken contract for an insert, whereas IVecAdd accepts it and fills
         // with zeros.
         IVecInsert(&v, 0, nullptr, 2);
       }},
      {"IVecUpdate()", [] {
         IVec v = Strings({"a"});
         IVecUpdate(&v, 1, "b", 2);
       }},
      {"IVecUpdate()", [] { IVecUpdate(nullptr, 0, "b", 2); }},
  };
  for (const Case& c : cases) {
    auto r = zt::RunTraced([&] {
      c.body();
      return 0;
    });
    EXPECT_EQ(r.signal, SIGABRT) << c.name;
    EXPECT_NE(zt::Unexpected(r).find(std::string("ErhAssert in ") + c.name + " ["), std::string::npos)
        << c.name << r.trace;
  }
}

}  // namespace
