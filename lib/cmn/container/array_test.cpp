// Growable arrays: growth, ownership, insert and remove, search, sort, join, split, copies, index vectors.
#include "cmn/container/array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmn/container/ivecrec.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

const char kTag[] = "$Id: /src/lib/cmn/array_test.cpp#1 $";

// The constant has the callback's type because it travels through the variadic array_init, which
// converts no arguments. A bare nullptr would arrive as a void*, not as an array_destroy_fn. For
// the same reason the item sizes below are cast from size_t to int.
const array_destroy_fn kNoDestroy = nullptr;

// The strings of a kind-7 array, NULL items as "(null)".
std::vector<std::string> Strings(const array_t& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.count; i++) {
    const char* s = static_cast<const char*>(array_get(&a, i));
    out.push_back(s != nullptr ? s : "(null)");
  }
  return out;
}

// Reads each item's address as an int*, so it suits only arrays whose items are int blocks. It
// must not be given a kind that stores strings.
std::vector<int> Ints(const array_t& a) {
  std::vector<int> out;
  for (int i = 0; i < a.count; i++) out.push_back(*static_cast<int*>(array_get(&a, i)));
  return out;
}

// ---------------------------------------------------------------------------
// Growth.

TEST(ArrayTest, StorageDoublesThenGrowsInWholeMiB) {
  array_t a;
  // With one-byte items a request of n items is also a need of n bytes, so the table can compare
  // the two directly.
  array_init(&a, ARRAY_INLINE, 1, kNoDestroy);
  struct Step {
    int request;
    int alloc;
  };
  // The rows build on each other, since each request meets the storage left by the row before. 450
  // exceeds 200 doubled (400), so the need itself is taken. 10485761 is one byte over 10 MiB and
  // is rounded up to 11 x 1048576 = 11534336.
  const Step steps[] = {
      {100, 100},                 // first allocation: exactly the need
      {101, 200},                 // doubled
      {150, 200},                 // room enough
      {450, 450},                 // doubling is not enough: the need
      {10485760, 10485760},       // the need (900 doubled is less)
      {10485761, 11534336},       // above 10 MiB: the need rounded up to MiB
      {11534336, 11534336},
  };
  for (const Step& s : steps) {
    ASSERT_NE(array_reserve(&a, s.request), nullptr) << s.request;
    EXPECT_EQ(a.alloc, s.alloc) << s.request;
    EXPECT_EQ(a.count, 0);
  }
  array_free(&a);
  EXPECT_EQ(a.alloc, 0);
  EXPECT_EQ(a.data, nullptr);
}

TEST(ArrayTest, PointerKindsUseEightByteSlots) {
  array_t a;
  array_init(&a, ARRAY_STRINGS);
  array_set(&a, 0, "x");
  array_set(&a, 1, "y");
  // The third pointer needs 24 bytes. Doubling the 16 already there gives 32, which is enough, so
  // one slot stays spare.
  array_set(&a, 2, "z");
  EXPECT_EQ(a.alloc, 32);  // 8, 16, then 32
  array_free(&a);
}

TEST(ArrayTest, SizeBeyondTheByteCountFailsAndLeavesTheArray) {
  array_t a;
  array_init(&a, ARRAY_INLINE, 8, kNoDestroy);
  int64_t v = 7;
  ASSERT_NE(array_set(&a, 0, &v), nullptr);
  void* data = a.data;
  // Sizes are kept in an int32_t, so the product of count and item size has to be checked before
  // it is stored. 0x10000000 items of 8 bytes come to 2^31 bytes, just one more than the field can
  // hold, which makes it the smallest failing count for this item size.
  EXPECT_EQ(array_reserve(&a, 0x7fffffff), nullptr);
  EXPECT_EQ(array_set(&a, 0x10000000, &v), nullptr);
  EXPECT_EQ(array_setcount(&a, 0x10000000), nullptr);
  EXPECT_EQ(array_set(&a, INT32_MAX, &v), nullptr);  // no index past the largest count
  // The failed calls must leave both the count and the storage address alone, or the item stored
  // first would be lost or leaked.
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.data, data);
  EXPECT_EQ(array_set(&a, -1, &v), nullptr);
  array_free(&a);
}

TEST(ArrayTest, SetBeyondTheCountZeroesTheGap) {
  array_t a;
  array_init(&a, ARRAY_INLINE, (int)sizeof(int), kNoDestroy);
  // Dirty storage first, so that zeroing is visible.
  memset(array_reserve(&a, 16), 0xAA, 16 * sizeof(int));
  int v = 5;
  // The 16 reserved ints already cover index 5, so nothing is reallocated and items 0 to 4 still
  // lie over 0xAA bytes. The count goes from 0 to 6, which is more than one new item, so the gap
  // has to be cleared.
  array_set(&a, 5, &v);
  EXPECT_EQ(a.count, 6);
  EXPECT_EQ(Ints(a), (std::vector<int>{0, 0, 0, 0, 0, 5}));
  int w = 6;
  array_set(&a, a.count, &w);
  EXPECT_EQ(a.count, 7);
  EXPECT_EQ(*static_cast<int*>(array_get(&a, 6)), 6);
  EXPECT_EQ(array_get(&a, 7), nullptr);
  EXPECT_EQ(array_get(&a, -1), nullptr);
  EXPECT_EQ(array_get(nullptr, 0), nullptr);
  array_free(&a);
}

TEST(ArrayTest, NoZeroFlagKeepsWhatTheStorageHeld) {
  array_t a;
  array_init(&a, ARRAY_INLINE | ARRAY_FLAG_NOZERO, 1, kNoDestroy);
  EXPECT_EQ(a.type, 0);
  EXPECT_EQ(a.flags, 0x200);
  memset(array_reserve(&a, 5), 0xAB, 5);
  // The count rises by five, which would normally clear the new items. The flag alone keeps the
  // 0xAB bytes.
  array_setcount(&a, 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(*static_cast<unsigned char*>(array_get(&a, i)), 0xAB);
  array_setcount(&a, 3);  // never shrinks
  EXPECT_EQ(a.count, 5);
  array_free(&a);
}

TEST(ArrayTest, StoringAnItemOfTheSameArraySurvivesGrowth) {
  array_t a;
  array_init(&a, ARRAY_INLINE, 64, kNoDestroy);
  char block[64];
  memset(block, 'q', sizeof block);
  array_set(&a, 0, block);
  // The source points into the array's own storage. When growth moves that storage the old address
  // goes stale, so array_set has to keep hold of the item's bytes across the move. Starting at 64
  // bytes and doubling, this loop grows the storage several times.
  for (int i = 1; i < 40; i++) array_set(&a, i, array_get(&a, 0));  // storage moves meanwhile
  for (int i = 0; i < 40; i++) EXPECT_EQ(memcmp(array_get(&a, i), block, 64), 0) << i;
  array_insert(&a, 0, array_get(&a, 39));
  EXPECT_EQ(memcmp(array_get(&a, 0), block, 64), 0);
  array_free(&a);
}

// ---------------------------------------------------------------------------
// Ownership per kind.  The sanitizers report any leak, double free or free of
// memory the array does not own.

int destroyCalls = 0;
void CountDestroy(void*) { destroyCalls++; }

// A block that owns heap memory, released by its destroy callback.
struct Holder {
  char* text;
};
// Releases what the block points to but not the block itself, which belongs to the array. It also
// runs on zeroed blocks, where text is null, and counts those too.
void FreeHolder(void* item) {
  Holder* h = static_cast<Holder*>(item);
  safe_free(h->text, kTag, __LINE__);
  h->text = nullptr;
  destroyCalls++;
}
// The Holder is returned by value with a heap text. Once its bytes are stored in an array, the
// array's callback owns that text, and the local Holder must not free it. The length includes the
// terminating NUL.
Holder MakeHolder(const char* s) {
  Holder h;
  h.text = static_cast<char*>(CmnMemDup(s, strlen(s) + 1));
  return h;
}

TEST(ArrayOwnershipTest, StringsAreCopiedReplacedAndFreed) {
  array_t a;
  array_init(&a, ARRAY_STRINGS);
  char text[] = "one";
  char* stored = static_cast<char*>(array_set(&a, 0, text));
  EXPECT_NE(stored, text);  // a copy
  text[0] = 'X';
  EXPECT_STREQ(stored, "one");
  array_set(&a, 0, "uno");                // the old copy is freed
  // Source and replaced string are the same allocation here. The new copy has to be made before
  // the old string is freed, or it would be read after its release.
  array_set(&a, 0, array_get(&a, 0));     // from its own item
  array_set(&a, 2, nullptr);              // NULL stays NULL; item 1 zeroed
  EXPECT_EQ(Strings(a), (std::vector<std::string>{"uno", "(null)", "(null)"}));
  array_free(&a);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.type, ARRAY_STRINGS);  // usable again
  array_set(&a, 0, "again");
  array_free(&a);
}

TEST(ArrayOwnershipTest, BorrowedPointersAreNeverFreed) {
  array_t a;
  array_init(&a, ARRAY_BORROWED);
  int x = 1, y = 2;  // on the stack: freeing them would be reported
  EXPECT_EQ(array_set(&a, 0, &x), &x);
  array_set(&a, 1, &y);
  array_set(&a, 0, &y);  // nothing destroyed
  EXPECT_EQ(array_get(&a, 0), &y);
  // Frees the pointer slots only. x and y stay with the test.
  array_free(&a);
}

TEST(ArrayOwnershipTest, OwnedBlocksAreCopiedDestroyedOnReuseAndFreed) {
  destroyCalls = 0;
  array_t a;
  array_init(&a, ARRAY_OWNED, (int)sizeof(Holder), FreeHolder);
  Holder h1 = MakeHolder("first");
  Holder* b0 = static_cast<Holder*>(array_set(&a, 0, &h1));
  EXPECT_NE(b0, &h1);
  Holder h2 = MakeHolder("second");
  // The returned address equals b0, so pointers to an owned block stay valid across a replacement,
  // although its contents change. The callback has to run before the copy, because it releases
  // "first" through the old bytes.
  EXPECT_EQ(array_set(&a, 0, &h2), b0);  // the block is reused after destroy
  EXPECT_EQ(destroyCalls, 1);
  EXPECT_STREQ(static_cast<Holder*>(array_get(&a, 0))->text, "second");
  array_set(&a, 1, nullptr);  // a zeroed block
  EXPECT_EQ(static_cast<Holder*>(array_get(&a, 1))->text, nullptr);
  array_free(&a);
  // One call came from the replacement. The free adds two, for "second" and for the zeroed block,
  // whose address is not NULL even though its text is.
  EXPECT_EQ(destroyCalls, 3);
}

TEST(ArrayOwnershipTest, InlineBlocksRunTheCallbackOnReplaceAndFree) {
  destroyCalls = 0;
  array_t a = array_new(ARRAY_INLINE, (int)sizeof(Holder), FreeHolder);
  Holder h = MakeHolder("a");
  array_set(&a, 0, &h);
  // Overwriting h loses nothing, because the array's block holds the same text pointer and is now
  // its owner.
  h = MakeHolder("b");
  array_set(&a, 0, &h);
  EXPECT_EQ(destroyCalls, 1);
  h = MakeHolder("c");
  array_set(&a, 1, &h);
  array_free(&a);
  // "a" was destroyed on replacement, "b" and "c" by the free.
  EXPECT_EQ(destroyCalls, 3);
}

TEST(ArrayOwnershipTest, InsertMovesItemsUpWithoutDestroyingTheNewSlot) {
  destroyCalls = 0;
  array_t a;
  array_init(&a, ARRAY_INLINE, (int)sizeof(int), CountDestroy);
  for (int v : {1, 2, 4}) array_set(&a, a.count, &v);
  int three = 3;
  // Moving 4 from index 2 to 3 leaves its old bytes behind in slot 2. Running the callback on them
  // would destroy an item that is still live at index 3, so the insert has to store without
  // destroying.
  array_insert(&a, 2, &three);
  int zero = 0;
  array_insert(&a, 0, &zero);
  int five = 5;
  array_insert(&a, 5, &five);  // at the count: appended
  EXPECT_EQ(Ints(a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(destroyCalls, 0);
  EXPECT_EQ(array_insert(&a, -1, &five), nullptr);
  array_free(&a);

  array_t s;
  array_init(&s, ARRAY_STRINGS);
  // The closing nullptr ends the argument list, so array_push can never store a NULL item. Tests
  // that need one call array_set past the count instead.
  array_push(&s, "b", "d", nullptr);
  // After the move, slot 0 still holds the pointer to "b" that now also sits in slot 1. Freeing it
  // as a previous item would leave slot 1 dangling.
  array_insert(&s, 0, "a");
  array_insert(&s, 2, "c");
  EXPECT_EQ(Strings(s), (std::vector<std::string>{"a", "b", "c", "d"}));
  array_free(&s);
}

TEST(ArrayOwnershipTest, RemovedItemGoesToTheCallerAtAnyIndex) {
  // Strings: the caller frees what it gets, first, middle and last alike.
  array_t s;
  array_init(&s, ARRAY_STRINGS);
  array_push(&s, "a", "b", "c", "d", nullptr);
  // Removing index 1 of a, b, c, d takes "b". Index 2 of a, c, d is then the last item, "d", and
  // index 0 of a, c is "a", which leaves "c".
  for (int index : {1, 2, 0}) {
    // The expected text is copied out first, because the string leaves the array with the removal.
    std::string expected = Strings(s)[index];
    char* removed = static_cast<char*>(array_remove(&s, index));
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(expected, removed);
    safe_free(removed, kTag, __LINE__);
  }
  EXPECT_EQ(Strings(s), (std::vector<std::string>{"c"}));
  EXPECT_EQ(array_remove(&s, 1), nullptr);
  array_free(&s);

  // Inline blocks: the result holds the removed bytes; no callback runs.
  destroyCalls = 0;
  array_t a;
  array_init(&a, ARRAY_INLINE, (int)sizeof(int), CountDestroy);
  for (int v : {10, 20, 30, 40}) array_set(&a, a.count, &v);
  // The value is read at once, since the next array_remove may overwrite the block behind the
  // returned address.
  EXPECT_EQ(*static_cast<int*>(array_remove(&a, 1)), 20);
  EXPECT_EQ(*static_cast<int*>(array_remove(&a, 2)), 40);  // the last one
  EXPECT_EQ(*static_cast<int*>(array_remove(&a, 0)), 10);
  EXPECT_EQ(Ints(a), (std::vector<int>{30}));
  EXPECT_EQ(destroyCalls, 0);
  array_free(&a);
  // Only 30 was still in the array, so the free makes the single call.
  EXPECT_EQ(destroyCalls, 1);

  // Owned blocks: the block is the caller's.
  array_t o;
  array_init(&o, ARRAY_OWNED, (int)sizeof(int), kNoDestroy);
  for (int v : {1, 2, 3}) array_set(&o, o.count, &v);
  int* block = static_cast<int*>(array_remove(&o, 1));
  EXPECT_EQ(*block, 2);
  // array_free below releases blocks 1 and 3 only. The removed block has left the slots, so
  // freeing it here is not a double free.
  safe_free(block, kTag, __LINE__);
  array_free(&o);
}

TEST(ArrayOwnershipTest, PopGivesTheLastItemAndNothingWhenEmpty) {
  array_t s;
  array_init(&s, ARRAY_STRINGS);
  // Popping an empty array must not take the count down to -1, which the next line checks.
  EXPECT_EQ(array_pop(&s), nullptr);
  EXPECT_EQ(s.count, 0);
  array_push(&s, "x", "y", nullptr);
  char* y = static_cast<char*>(array_pop(&s));
  EXPECT_STREQ(y, "y");
  safe_free(y, kTag, __LINE__);
  EXPECT_EQ(s.count, 1);
  array_free(&s);
}

TEST(ArrayOwnershipTest, CopyDuplicatesOwnedItemsAndSharesBorrowedOnes) {
  array_t s, sc;
  array_init(&s, ARRAY_STRINGS);
  array_push(&s, "p", "q", nullptr);
  // The count is 2, so storing at index 3 creates items 2 and 3 together, and item 2 is zeroed to
  // NULL. The copy must carry that NULL over instead of trying to duplicate a string.
  array_set(&s, 3, "s");  // item 2 NULL
  array_copy(&sc, &s);
  EXPECT_EQ(Strings(sc), Strings(s));
  EXPECT_NE(array_get(&sc, 0), array_get(&s, 0));
  EXPECT_EQ(sc.alloc, 32);  // count x slot size
  // Source and copy are both freed. If they shared a string, the second call would free it again.
  array_free(&s);
  array_free(&sc);

  int x = 1;
  array_t b, bc;
  array_init(&b, ARRAY_BORROWED);
  array_set(&b, 0, &x);
  array_copy(&bc, &b);
  EXPECT_EQ(array_get(&bc, 0), &x);
  array_free(&b);
  array_free(&bc);

  array_t o, oc;
  array_init(&o, ARRAY_OWNED, (int)sizeof(int), CountDestroy);
  int v = 9;
  array_set(&o, 0, &v);
  array_copy(&oc, &o);
  EXPECT_NE(array_get(&oc, 0), array_get(&o, 0));
  EXPECT_EQ(*static_cast<int*>(array_get(&oc, 0)), 9);
  EXPECT_EQ(oc.destroy, o.destroy);
  array_free(&o);
  array_free(&oc);

  array_t i, ic;
  array_init(&i, ARRAY_INLINE, (int)sizeof(int), kNoDestroy);
  for (int n : {4, 5, 6}) array_set(&i, i.count, &n);
  array_copy(&ic, &i);
  EXPECT_EQ(Ints(ic), (std::vector<int>{4, 5, 6}));
  // The copy gets exactly 3 x 4 bytes, while the source's own storage had doubled through 4 and 8
  // to 16.
  EXPECT_EQ(ic.alloc, 12);
  array_free(&i);
  array_free(&ic);

  array_t z;
  // z starts uninitialized, so the copy has to write the whole record even without a source. Its
  // storage pointer is then NULL and there is nothing to free.
  array_copy(&z, nullptr);
  EXPECT_EQ(z.type, 0);
  EXPECT_EQ(z.data, nullptr);
  EXPECT_EQ(z.count, 0);
}

// ---------------------------------------------------------------------------
// Search, order and text.

const char* HolderText(const void* item) { return static_cast<const Holder*>(item)->text; }
// Selection is signalled by 0, as with a compare function that reports a match, so the result is
// the reverse of a usual true or false predicate.
int GreaterThan(const void* item, const void* limit) {
  return *static_cast<const int*>(item) > *static_cast<const int*>(limit) ? 0 : 1;
}

TEST(ArrayTest, FindByTextAndByPredicate) {
  array_t s;
  array_init(&s, ARRAY_STRINGS);
  array_push(&s, "alpha", "beta", nullptr);
  array_set(&s, 3, "gamma");  // item 2 is NULL, found as ""
  EXPECT_STREQ(static_cast<char*>(array_find(&s, nullptr, "beta")), "beta");
  EXPECT_EQ(array_find(&s, nullptr, "delta"), nullptr);
  // The empty key does match item 2, but the function returns the item itself, and that is NULL.
  // For arrays of pointers a NULL result therefore cannot tell a found NULL item from no match.
  EXPECT_EQ(array_find(&s, nullptr, ""), nullptr) << "a NULL item matches an empty key";
  array_free(&s);

  array_t h;
  // The texts are string literals, so the array gets no callback that would try to free them.
  array_init(&h, ARRAY_INLINE, (int)sizeof(Holder), kNoDestroy);
  Holder items[] = {{const_cast<char*>("x")}, {nullptr}, {const_cast<char*>("y")}};
  for (Holder& it : items) array_set(&h, h.count, &it);
  EXPECT_EQ(array_find(&h, HolderText, "y"), array_get(&h, 2));
  // A NULL key counts as empty just as a NULL text does, so item 1 matches. With inline blocks the
  // result is the block's address, so this match is visible, unlike the one on the NULL string
  // above.
  EXPECT_EQ(array_find(&h, HolderText, nullptr), array_get(&h, 1));
  array_free(&h);

  array_t n;
  array_init(&n, ARRAY_INLINE, (int)sizeof(int), kNoDestroy);
  for (int v : {1, 5, 9}) array_set(&n, n.count, &v);
  int limit = 4;
  EXPECT_EQ(array_find_if(&n, GreaterThan, &limit), array_get(&n, 1));
  // The largest item equals the limit and the comparison is strict, so none qualifies.
  limit = 9;
  EXPECT_EQ(array_find_if(&n, GreaterThan, &limit), nullptr);
  array_free(&n);
}

// Compares instead of subtracting, because x - y can overflow for ints far apart.
int CompareInts(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
// Receives the stored strings directly, not the addresses of their slots as a plain qsort compare
// would. strcmp accepts no null pointer, so the arrays sorted with it must hold no NULL items.
int CompareTexts(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

TEST(ArrayTest, SortsBlocksAndStoredPointers) {
  array_t n;
  array_init(&n, ARRAY_INLINE, (int)sizeof(int), kNoDestroy);
  for (int v : {3, 1, 2}) array_set(&n, n.count, &v);
  array_sort(&n, CompareInts);
  EXPECT_EQ(Ints(n), (std::vector<int>{1, 2, 3}));
  array_free(&n);

  // Runs the same sort through the run-time lookup first and then through the forced qsort path.
  // Both must give the same order.
  for (int forced : {0, 1}) {
    array_test_force_qsort(forced);
    array_t s;
    array_init(&s, ARRAY_STRINGS);
    array_push(&s, "pear", "apple", "fig", "banana", nullptr);
    array_sort(&s, CompareTexts);
    EXPECT_EQ(Strings(s), (std::vector<std::string>{"apple", "banana", "fig", "pear"})) << forced;
    // qsort passes no user data to its compare function, so the caller's function is parked in
    // this field while the sort runs. It must be null again afterwards.
    EXPECT_EQ(CmnGetPtd()->arraySortCompare, nullptr) << "left parked after the sort";
    array_sort(&s, nullptr);
    array_free(&s);
  }
  // The switch outlives the test, so it is set back here to keep later sorts off the forced path.
  array_test_force_qsort(0);
  array_sort(nullptr, CompareTexts);
}

// A compare function that sorts another array, as a caller's may.
array_t inner;
int CompareWithInnerSort(const void* a, const void* b) {
  // This sort starts while the outer one is still inside qsort, and both use the one parking
  // field. The inner sort has to put the outer compare back when it ends, or the outer sort would
  // carry on with a wrong or null function.
  array_sort(&inner, CompareTexts);
  return CompareTexts(a, b);
}

TEST(ArrayTest, SortWithoutQsortRCanNest) {
  array_test_force_qsort(1);
  array_init(&inner, ARRAY_STRINGS);
  array_push(&inner, "z", "y", nullptr);
  array_t s;
  array_init(&s, ARRAY_STRINGS);
  array_push(&s, "c", "a", "b", nullptr);
  array_sort(&s, CompareWithInnerSort);
  array_test_force_qsort(0);
  EXPECT_EQ(Strings(s), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Strings(inner), (std::vector<std::string>{"y", "z"}));
  array_free(&s);
  array_free(&inner);
}

TEST(ArrayTest, ReverseSwapsItemsInPlace) {
  array_t n;
  array_init(&n, ARRAY_INLINE, (int)sizeof(int), kNoDestroy);
  for (int v : {1, 2, 3, 4, 5}) array_set(&n, n.count, &v);
  // The outer pairs 1 and 5, then 2 and 4, change places, and the middle 3 stays. The two strings
  // below cover an even count, which has no middle item.
  array_reverse(&n);
  EXPECT_EQ(Ints(n), (std::vector<int>{5, 4, 3, 2, 1}));
  array_free(&n);
  array_t s;
  array_init(&s, ARRAY_STRINGS);
  array_push(&s, "a", "b", nullptr);
  array_reverse(&s);
  EXPECT_EQ(Strings(s), (std::vector<std::string>{"b", "a"}));
  array_free(&s);
}

TEST(ArrayTest, JoinBuildsOneHeapText) {
  array_t s;
  array_init(&s, ARRAY_STRINGS);
  EXPECT_EQ(array_join(&s, ","), nullptr);
  array_push(&s, "a", "bc", nullptr);
  // Item 2 becomes NULL. It still counts as an item in the join, so four items give three
  // separators, two of them side by side.
  array_set(&s, 3, "d");
  char* joined = array_join(&s, ", ");
  EXPECT_STREQ(joined, "a, bc, , d");
  safe_free(joined, kTag, __LINE__);
  joined = array_join(&s, nullptr);
  EXPECT_STREQ(joined, "abcd");
  safe_free(joined, kTag, __LINE__);
  array_free(&s);
  array_t n;
  array_init(&n, ARRAY_BORROWED);
  array_set(&n, 0, "x");
  // The stored pointer is a valid string, but the kind decides, not the content.
  EXPECT_EQ(array_join(&n, ","), nullptr);
  array_free(&n);
}

TEST(ArrayTest, SplitCutsAtAnyDelimiter) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> pieces;
  };
  // Leading and repeated delimiters are skipped before a piece starts, while the end of the text
  // still closes a last piece. "  a b " therefore gives "a", "b" and an empty piece, but no empty
  // ones at the front. Empty text gives one piece and NULL text none.
  const Case cases[] = {
      {"a,b;c", ",;", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "b"}},
      {",,a", ",", {"a"}},
      {"a,", ",", {"a", ""}},
      {"  a b ", " ", {"a", "b", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {nullptr, ",", {}},
      {"a,b", nullptr, {}},
  };
  for (const Case& c : cases) {
    // Left uninitialized on purpose of the call below: array_split has to set the record up even
    // when it stores no pieces, or the type check and array_free would work on garbage.
    array_t a;
    EXPECT_EQ(array_split(&a, c.text, c.delims), &a);
    EXPECT_EQ(a.type, ARRAY_STRINGS);
    EXPECT_EQ(Strings(a), c.pieces) << (c.text != nullptr ? c.text : "(null)");
    array_free(&a);
  }
}

TEST(ArrayTest, PushAndPushMultiAppendAtTheCount) {
  array_t s;
  array_init(&s, ARRAY_STRINGS);
  EXPECT_EQ(array_push(&s, "a", "b", nullptr), 2);
  // The two NULs after "dd" form the empty string that ends the list, so "ignored" is not reached.
  // The result is the array's whole count, 2 + 2 = 4, not the number of strings added.
  EXPECT_EQ(array_push_multi(&s, "c\0dd\0\0ignored\0"), 4);
  EXPECT_EQ(Strings(s), (std::vector<std::string>{"a", "b", "c", "dd"}));
  // 0 here reports the missing list, not the state of the array, which still holds four items.
  EXPECT_EQ(array_push_multi(&s, nullptr), 0);
  EXPECT_EQ(array_push_multi(nullptr, "x\0"), 0);
  array_free(&s);
}

// ---------------------------------------------------------------------------
// Unknown kinds and dumps: traced, nothing stored.

TEST(ArrayTest, UnknownKindIsTracedAndStoresNothing) {
  auto r = zt::RunTraced([] {
    array_t a;
    EXPECT_EQ(array_init(&a, 5), nullptr);
    // The unknown kind is recorded although the call fails, which is what lets the later calls
    // recognize it and name it in their traces.
    EXPECT_EQ(a.type, 5);
    int v = 1;
    EXPECT_EQ(array_set(&a, 0, &v), nullptr);
    EXPECT_EQ(a.count, 0);
    // The count is forced to 1 without any storage behind it, so index 0 lies before an item and
    // the insert takes its moving path instead of appending.
    a.count = 1;  // an insert before an item goes through array_set as well
    EXPECT_EQ(array_insert(&a, 0, &v), nullptr);
    EXPECT_EQ(a.count, 1);
    a.count = 0;
    array_t c;
    array_copy(&c, &a);
    EXPECT_EQ(c.data, nullptr);
    // Turns failed expectations inside the lambda into a result of 1, which the exitCode check
    // below picks up.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("array_initva: unknown array type: 5"), std::string::npos) << r.trace;
  // One trace comes from the direct array_set and one from the call made by array_insert, which
  // adds no message of its own.
  EXPECT_EQ(zt::CountOf(zt::Unexpected(r), "array_set: unknown array type: 5"), 2) << r.trace;
  EXPECT_EQ(zt::Unexpected(r).find("array_insert"), std::string::npos);
  EXPECT_NE(zt::Unexpected(r).find("array_copy: unknown array type: 5"), std::string::npos);
}

TEST(ArrayTest, DumpShowsTheHeaderAndEachString) {
  auto r = zt::RunTraced([] {
    array_t s;
    array_init(&s, ARRAY_STRINGS);
    array_push(&s, "one", nullptr);
    array_set(&s, 2, "three");
    array_dump(0, "names", &s);
    array_dump(0, nullptr, &s);
    array_free(&s);
    return 0;
  });
  EXPECT_NE(r.trace.find("names: array_dump(this: 0x"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find(", type: 7, blksz: 0, count: 3, data: 0x"), std::string::npos);
  // Without a title the line starts straight at the colon, so the pattern includes the preceding
  // newline to prove that nothing is printed before it.
  EXPECT_NE(r.trace.find("\n: array_dump(this: "), std::string::npos);
  EXPECT_NE(r.trace.find("\t|array_t[0]='one'\n\t|array_t[1]=''\n\t|array_t[2]='three'"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Index vectors.

TEST(ArrayIVecTest, ArrayAndVectorHandTheirStorageOver) {
  array_t a;
  array_init(&a, ARRAY_INLINE, (int)sizeof(int), CountDestroy);
  for (int v : {7, 8, 9}) array_set(&a, a.count, &v);
  // Noted before the handover, which zeroes the array's record. They show later that the buffer
  // itself moved across without being copied.
  void* storage = a.data;
  int alloc = a.alloc;

  IVec v;
  EXPECT_EQ(array_to_ivec(&v, &a), &v);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(v.count, 3);
  // The capacity counts only the three items, although the buffer has room for a fourth: it grew
  // through 4 and 8 to 16 bytes, of which 12 are used.
  EXPECT_EQ(v.itemCapacity, 3);
  EXPECT_EQ(v.data, storage);
  EXPECT_EQ(v.dataCapacity, alloc);
  EXPECT_EQ(v.dataUsed, 12);
  EXPECT_EQ(v.release, CountDestroy);
  EXPECT_EQ(v.compare, nullptr);
  // An array has no offsets, so they are made from the item size: 0, 4, 8. That even spacing is
  // what array_from_ivec requires on the way back.
  EXPECT_EQ(v.offsets[2], 8);

  array_t back;
  array_from_ivec(&back, &v, (int)sizeof(int));
  EXPECT_EQ(back.type, ARRAY_INLINE);
  EXPECT_EQ(back.data, storage);
  EXPECT_EQ(back.alloc, alloc);
  EXPECT_EQ(back.destroy, CountDestroy);
  EXPECT_EQ(Ints(back), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(v.offsets, nullptr);
  EXPECT_EQ(v.data, nullptr);
  // The callback survived the round trip. With it cleared, array_free releases the storage without
  // touching destroyCalls.
  back.destroy = nullptr;
  array_free(&back);

  array_t s;
  array_init(&s, ARRAY_STRINGS);
  // v can be reused because the handover above left it zeroed and owning nothing. s has stored
  // nothing, so it needs no array_free.
  array_to_ivec(&v, &s);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(s.type, ARRAY_STRINGS);
}

TEST(ArrayIVecTest, UnevenOffsetsGiveAnEmptyArray) {
  // Item i must start at i x 4. The first list breaks the spacing at 9 where 8 is due, and the
  // second is evenly spaced but starts at 4 instead of 0.
  for (std::vector<int32_t> offsets : {std::vector<int32_t>{0, 4, 9}, std::vector<int32_t>{4, 8, 12}}) {
    auto r = zt::RunTraced([&] {
      IVec v = {};
      v.count = 3;
      v.itemCapacity = 3;
      // Neither pointer is a tracked allocation: the offsets belong to the std::vector and the
      // data pointer leads to v itself. A refused conversion must not free or take over either
      // one.
      v.offsets = offsets.data();
      v.data = reinterpret_cast<char*>(&v);
      array_t a;
      array_from_ivec(&a, &v, 4);
      EXPECT_EQ(a.count, 0);
      EXPECT_EQ(a.data, nullptr);
      EXPECT_EQ(v.count, 3);  // left as it was
      EXPECT_EQ(v.offsets, offsets.data());
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(zt::Unexpected(r).find(") incompatible with size:4"), std::string::npos) << r.trace;
    EXPECT_NE(zt::Unexpected(r).find("Internal error: IVec(0x"), std::string::npos) << r.trace;
  }
}

// ---------------------------------------------------------------------------

TEST(ArrayTest, BitSetGrowsInKilobyteSteps) {
  array_bits_t bits = {nullptr, 0};
  array_setbit(&bits, -1);
  EXPECT_EQ(bits.words, nullptr);
  array_setbit(&bits, 0);
  EXPECT_EQ(bits.alloc, 1024);
  array_setbit(&bits, 33);
  // One step of 1024 bytes holds bits 0 to 8191. Bit 8191 is the top bit of word 255 (255 x 32 +
  // 31), and bit 8192 is the first to need a second step, as bit 0 of word 256.
  array_setbit(&bits, 8191);  // byte 1023: still the first step
  EXPECT_EQ(bits.alloc, 1024);
  array_setbit(&bits, 8192);
  EXPECT_EQ(bits.alloc, 2048);
  EXPECT_EQ(bits.words[0], 1u);
  EXPECT_EQ(bits.words[1], 2u);
  EXPECT_EQ(bits.words[255], 0x80000000u);
  EXPECT_EQ(bits.words[256], 1u);
  // Starts after word 256, which holds bit 8192. The rest of the second step must read as zero, or
  // bits nobody set would appear set.
  for (int w = 257; w < 512; w++) ASSERT_EQ(bits.words[w], 0u) << w;
  safe_free(bits.words, kTag, __LINE__);
}

TEST(ArrayTest, MemDupCopiesOrZeroes) {
  char* copy = static_cast<char*>(CmnMemDup("abc", 4));
  EXPECT_STREQ(copy, "abc");
  safe_free(copy, kTag, __LINE__);
  char* zero = static_cast<char*>(CmnMemDup(nullptr, 3));
  // The three bytes combined with OR give 0 only if each of them is 0.
  EXPECT_EQ(zero[0] | zero[1] | zero[2], 0);
  safe_free(zero, kTag, __LINE__);
}

}  // namespace
