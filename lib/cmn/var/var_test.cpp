// Variants: kinds, integers, emptiness, comparison, copies, arrays, keyed lists, argv and scratch strings.
#include "cmn/var/var.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/vartest.h"
#include "cmn/var/varstr.h"
#include "testsupport.h"

namespace {

using namespace vt;

// ---- kinds and generic operations ----

TEST(VarValueTest, ConstructorsGiveTheirKinds) {
  Held i, b, s, l, u, n;
  CmnVarNewInt(&i, -5);
  CmnVarNewBool(&b, 7);
  CmnVarNewString(&s, "x");
  // The list class gets no further arguments here and still yields a usable list with no entries.
  CmnVarInit(&l, var_class_list);
  CmnVarInit(&u, nullptr);
  EXPECT_EQ(Kind(&i), var_type_int);
  EXPECT_EQ(Kind(&b), var_type_bool);
  EXPECT_EQ(b.v.data.b, 7);  // stored as given
  EXPECT_EQ(Kind(&s), var_type_string);
  EXPECT_EQ(Kind(&l), var_type_list);
  EXPECT_EQ(CmnVarCount(&l), 0);
  // The class pointer is checked instead of the kind, since kind 0 would also fit a value of the
  // null class.
  EXPECT_EQ(u.v.cls, nullptr);
  // Variants travel by value, also through variable argument lists, so their size is pinned to
  // three words.
  EXPECT_EQ(sizeof(Variant), 3 * sizeof(void*));
}

// Text is read up to the first character that is not part of a number: "4x" gives 4 and "x" gives
// 0. A true boolean gives 0, not 1, because CmnVarGetInt handles only two kinds.
TEST(VarValueTest, GetIntReadsIntegersAndStringsOnly) {
  struct Case {
    Variant v;
    int64_t want;
  } cases[] = {{Int(INT64_MIN), INT64_MIN}, {Str("42"), 42}, {Str("4x"), 4},   {Str("x"), 0},
               {Str(nullptr), 0},           {Bool(1), 0},  {VarUndef, 0}};
  for (auto& c : cases) {
    EXPECT_EQ(CmnVarGetInt(&c.v), c.want) << Text(&c.v);
    CmnVarFree(&c.v);
  }
  EXPECT_EQ(CmnVarGetInt(nullptr), 0);
}

TEST(VarValueTest, IsEmptyPerKind) {
  Held arrayOfUndef;
  CmnVarArrayAppend(&arrayOfUndef, VarUndef);
  char buf[8] = "abc";
  Variant strbuf;
  // The buffer holds "abc", yet the table expects 1: CmnVarIsEmpty has no case for the
  // fixed-buffer kind and its default answers empty.
  CmnVarNewStrBuf(&strbuf, buf, 7);
  struct Case {
    Variant v;
    int want;
  } cases[] = {{Int(0), 1},  {Int(3), 0},     {Bool(0), 1},     {Bool(2), 0},   {Str(""), 1},
               {Str("a"), 0}, {Str(nullptr), 1}, {VarUndef, 1}, {strbuf, 1}};
  for (auto& c : cases) {
    EXPECT_EQ(CmnVarIsEmpty(&c.v), c.want) << Kind(&c.v) << " " << Text(&c.v);
    CmnVarFree(&c.v);
  }
  // The element count decides, so one undefined element is enough to make the array non-empty.
  EXPECT_EQ(CmnVarIsEmpty(&arrayOfUndef), 0);
  EXPECT_EQ(CmnVarIsEmpty(nullptr), 1);
}

TEST(VarValueTest, CompareNeverOrdersDifferentKinds) {
  Held one, oneText, a, b, undefA, undefB;
  CmnVarNewInt(&one, 1);
  CmnVarNewString(&oneText, "1");
  EXPECT_EQ(CmnVarCompare(&one, &oneText), -1);
  EXPECT_EQ(CmnVarCompare(&oneText, &one), -1);
  EXPECT_EQ(CmnVarCompare(&undefA, &undefB), 0);
  // NULL and an undefined value both have kind 0, which CmnVarCompare treats as equal before it
  // touches either class record.
  EXPECT_EQ(CmnVarCompare(nullptr, &undefA), 0);

  // The distance between these two extremes overflows 64 bits, so a comparison by subtraction
  // would give the wrong sign here.
  Variant lo = Int(INT64_MIN), hi = Int(INT64_MAX);
  EXPECT_EQ(CmnVarCompare(&lo, &hi), -1);
  EXPECT_EQ(CmnVarCompare(&hi, &lo), 1);

  // The ending NULL is cast to a pointer type because variable arguments are not converted; a
  // plain 0 would be passed as an int.
  CmnVarListNew(&a, "x", Int(1), "y", Str("v"), static_cast<const char*>(nullptr));
  CmnVarListNew(&b, "Y", Str("v"), "X", Int(1), static_cast<const char*>(nullptr));
  EXPECT_EQ(CmnVarCompare(&a, &b), 0);  // entry order and key case do not matter
  // The key matches "X" and only its value changes from 1 to 2, so both lists still have two
  // entries and the difference must come from the values.
  CmnVarListSet(&b, "x", Int(2));
  EXPECT_NE(CmnVarCompare(&a, &b), 0);
}

TEST(VarValueTest, CopyIsDeepAndOwnedByTheCopy) {
  Held original, copy;
  Variant ids;
  // The array is moved into the list on the next line, so this test must not release `ids` itself.
  CmnVarArrayNew(&ids, Int(1), Int(2), VarUndef);
  CmnVarListNew(&original, "name", Str("data"), "ids", ids, static_cast<const char*>(nullptr));
  CmnVarCopy(&copy, &original);
  EXPECT_EQ(CmnVarCompare(&copy, &original), 0);
  // Changes a nested text and a nested array through the copy. Had the copy shared either one, the
  // checks on the original would see "data!" or three elements.
  CmnVarStrCat(nullptr, CmnVarListGet(&copy, "name"), "!");
  CmnVarArrayAppend(CmnVarListGet(&copy, "ids"), Int(3));
  EXPECT_EQ(Text(CmnVarListGet(&original, "name")), "data");
  EXPECT_EQ(CmnVarCount(CmnVarListGet(&original, "ids")), 2);
  EXPECT_NE(CmnVarCompare(&copy, &original), 0);
}

// ---- arrays ----

TEST(VarArrayTest, SetBeyondTheEndFillsWithUndefined) {
  Held a;
  // An undefined first argument ends the list at once, which gives an array without elements
  // rather than an undefined value.
  CmnVarArrayNew(&a, VarUndef);
  Variant* slot = CmnVarArraySet(&a, 5, Int(9));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(CmnVarCount(&a), 6);
  for (int i = 0; i < 5; i++) EXPECT_EQ(CmnVarGetAt(&a, i)->cls, nullptr) << i;
  // Index 5 needs 6 elements, and the spare room is 16 * 24 = 384, so the capacity is 390.
  EXPECT_EQ(a.v.cap, 6 + 16 * 24);
  Variant* next = CmnVarArrayAppend(&a, Int(10));
  EXPECT_EQ(next, CmnVarGetAt(&a, 6));
  // Negative indices work for reading through CmnVarGetAt but are refused for storing.
  EXPECT_EQ(CmnVarArraySet(&a, -1, Int(1)), nullptr);
}

// Each element equals its own index, so the expected value shows which slot was reached. With
// three elements -4 and -7 land on 2 just as -1 does, while the multiples -3 and -6 give nothing.
TEST(VarArrayTest, NegativeIndicesCountFromTheEndAndWrap) {
  Held a;
  CmnVarArrayNew(&a, Int(0), Int(1), Int(2), VarUndef);
  struct Case {
    int32_t index;
    int64_t want;  // -1: nothing
  } cases[] = {{0, 0}, {2, 2}, {3, -1}, {-1, 2}, {-2, 1}, {-3, -1}, {-4, 2}, {-6, -1}, {-7, 2}};
  for (auto c : cases) {
    Variant* slot = CmnVarGetAt(&a, c.index);
    if (c.want < 0) {
      EXPECT_EQ(slot, nullptr) << c.index;
    } else {
      ASSERT_NE(slot, nullptr) << c.index;
      EXPECT_EQ(CmnVarGetInt(slot), c.want) << c.index;
    }
  }
  Held empty;
  CmnVarArrayNew(&empty, VarUndef);
  // An empty array has no last element to count from, so -1 gives NULL as 0 does.
  EXPECT_EQ(CmnVarGetAt(&empty, -1), nullptr);
  EXPECT_EQ(CmnVarGetAt(&empty, 0), nullptr);
}

TEST(VarArrayTest, SetReleasesTheElementItOverwrites) {
  Held a;
  CmnVarArrayAppend(&a, Str("first, a heap text that must not leak"));
  CmnVarArraySet(&a, 0, Str("second"));
  EXPECT_EQ(Text(CmnVarGetAt(&a, 0)), "second");
  // Storing an element's own words back keeps it alive.
  Variant same = *CmnVarGetAt(&a, 0);
  // The old and the new words hold the same text pointer. Releasing the old element first would
  // free the text that is being stored.
  CmnVarArraySet(&a, 0, same);
  EXPECT_EQ(Text(CmnVarGetAt(&a, 0)), "second");
}

// Asking for index 2 of an undefined value turns it into an array of three elements. The second
// call finds the slot present and returns it without growing.
TEST(VarArrayTest, ArrayAtCreatesMissingElements) {
  Held a;
  Variant* slot = CmnVarArrayAt(&a, 2);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(Kind(&a), var_type_array);
  EXPECT_EQ(CmnVarCount(&a), 3);
  EXPECT_EQ(CmnVarArrayAt(&a, 2), slot);
}

TEST(VarArrayTest, StoringIntoAnotherKindFails) {
  Held i;
  CmnVarNewInt(&i, 1);
  // This value is offered to several calls that refuse it. A refused value is not taken, so it
  // stays valid throughout and is released once at the end.
  Variant s = Str("kept by the caller");
  EXPECT_EQ(CmnVarArrayAppend(&i, s), nullptr);
  EXPECT_EQ(CmnVarArrayAppend(nullptr, s), nullptr);
  // The kind is rejected before any comparison takes place, so the NULL comparison function does
  // no harm.
  EXPECT_EQ(CmnVarArraySort(&i, nullptr), nullptr);
  // An index whose element count would not fit 32 bits is refused, the array
  // unchanged and the value left with the caller.
  Held a;
  CmnVarArrayAppend(&a, Int(1));
  // Storing at INT32_MAX would need 2147483648 elements, one more than a 32-bit signed count can
  // hold.
  EXPECT_EQ(CmnVarArraySet(&a, INT32_MAX, s), nullptr);
  EXPECT_EQ(CmnVarArrayAt(&a, INT32_MAX), nullptr);
  EXPECT_EQ(CmnVarCount(&a), 1);
  CmnVarFree(&s);
}

// The popped text now belongs to `popped` and the array's count drops to 1. Popping from an empty
// array is no error and yields an undefined value.
TEST(VarArrayTest, PopMovesTheLastElementOut) {
  Held a, popped, none;
  CmnVarArrayNew(&a, Str("x"), Str("y"), VarUndef);
  CmnVarArrayPop(&popped, &a);
  EXPECT_EQ(Text(&popped), "y");
  EXPECT_EQ(CmnVarCount(&a), 1);
  Held empty;
  CmnVarArrayNew(&empty, VarUndef);
  CmnVarArrayPop(&none, &empty);
  EXPECT_EQ(none.v.cls, nullptr);
}

// Larger values sort first because b - a is negative when a is larger. The difference must fit an
// int, as it does for the small numbers sorted here.
int ByIntDescending(const Variant* a, const Variant* b) {
  return static_cast<int>(CmnVarGetInt(b) - CmnVarGetInt(a));
}

// The values 2, 9, 4 become 9, 4, 2 after the sort and 2, 4, 9 after the reversal; checking both
// ends is enough to tell the two orders apart.
TEST(VarArrayTest, SortAndReverse) {
  Held a;
  CmnVarArrayNew(&a, Int(2), Int(9), Int(4), VarUndef);
  EXPECT_EQ(CmnVarArraySort(&a, ByIntDescending), &a.v);
  EXPECT_EQ(CmnVarGetInt(CmnVarGetAt(&a, 0)), 9);
  EXPECT_EQ(CmnVarGetInt(CmnVarGetAt(&a, 2)), 2);
  CmnVarArrayReverse(&a);
  EXPECT_EQ(CmnVarGetInt(CmnVarGetAt(&a, 0)), 2);
  EXPECT_EQ(CmnVarGetInt(CmnVarGetAt(&a, 2)), 9);
}

TEST(VarArrayTest, AppendListReturnsTheLastNewSlot) {
  Held a;
  // The undefined value ends the argument list, so Int(7) behind it is not stored. An integer owns
  // no storage, so nothing is lost by leaving it there.
  Variant* last = CmnVarArrayAppendList(&a, Str("p"), Str("q"), VarUndef, Int(7));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Text(last), "q");
  EXPECT_EQ(CmnVarCount(&a), 2);
  EXPECT_EQ(CmnVarArrayAppendList(&a, VarUndef), nullptr);
}

// The destination ends with 1 + 2 = 3 elements and the source is left undefined, so each text
// keeps a single owner. The view shows the same elements but refuses appends and pops.
TEST(VarArrayTest, ConcatMovesElementsAndGivesANonOwningView) {
  Held dst, src, view;
  CmnVarArrayNew(&dst, Str("a"), VarUndef);
  CmnVarArrayNew(&src, Str("b"), Str("c"), VarUndef);
  CmnVarArrayConcat(&view, &dst, &src);
  EXPECT_EQ(CmnVarCount(&dst), 3);
  EXPECT_EQ(Text(CmnVarGetAt(&dst, 2)), "c");
  EXPECT_EQ(src.v.cls, nullptr);
  ASSERT_EQ(Kind(&view), var_type_array);
  EXPECT_EQ(CmnVarCount(&view), 3);
  EXPECT_EQ(Text(CmnVarGetAt(&view, 1)), "b");
  // The view neither owns nor changes the destination's elements.
  EXPECT_EQ(CmnVarArrayAppend(&view, Int(1)), nullptr);
  Held popped;
  CmnVarArrayPop(&popped, &view);
  EXPECT_EQ(popped.v.cls, nullptr);
  // Releasing the view must leave the elements alone; the next check reads the destination again
  // to prove it.
  CmnVarFree(&view);
  EXPECT_EQ(Text(CmnVarGetAt(&dst, 0)), "a");
  // A copy of the view is an owned array.
  Held copy;
  // With a NULL source nothing is moved, and the call serves only to obtain a fresh view of the
  // destination.
  CmnVarArrayConcat(&view, &dst, nullptr);
  CmnVarCopy(&copy, &view);
  CmnVarArrayAppend(&copy, Int(4));
  EXPECT_EQ(CmnVarCount(&copy), 4);
  EXPECT_EQ(CmnVarCount(&dst), 3);
}

TEST(VarArrayTest, ConcatEdgeCases) {
  // The same `view` receives result after result without being released in between, which loses
  // nothing because a view owns no storage.
  Held dst, self, text, view;
  // Undefined destination and source become arrays; the source ends undefined.
  Held undefSource;
  CmnVarArrayConcat(&view, &dst, &undefSource);
  EXPECT_EQ(Kind(&dst), var_type_array);
  EXPECT_EQ(undefSource.v.cls, nullptr);
  // A source of another kind stays untouched.
  CmnVarNewString(&text, "t");
  CmnVarArrayConcat(&view, &dst, &text);
  EXPECT_EQ(Text(&text), "t");
  // Joining an array with itself moves nothing.
  CmnVarArrayNew(&self, Str("s"), VarUndef);
  CmnVarArrayConcat(&view, &self, &self);
  EXPECT_EQ(CmnVarCount(&self), 1);
  // A destination of another kind gives undefined.
  CmnVarArrayConcat(&view, &text, &self);
  EXPECT_EQ(view.v.cls, nullptr);
  // A concatenation that fails must not empty its source, so the element is still there.
  EXPECT_EQ(CmnVarCount(&self), 1);
  CmnVarArrayConcat(&view, nullptr, &self);
  EXPECT_EQ(view.v.cls, nullptr);
}

// An iterator starts before the first element, so it has to be advanced once before a value is
// read. A NULL container and an integer both end the walk at once, the integer because its class
// has no next hook.
TEST(VarArrayTest, IterationVisitsEveryElement) {
  Held a;
  CmnVarArrayNew(&a, Int(5), Int(6), VarUndef);
  VarIter it = CmnVarIterBegin(&a);
  std::vector<int64_t> seen;
  while (CmnVarIterNext(&it)) seen.push_back(CmnVarGetInt(CmnVarIterValue(&it)));
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 6}));
  VarIter none = CmnVarIterBegin(nullptr);
  EXPECT_EQ(CmnVarIterNext(&none), 0);
  Held i;
  CmnVarNewInt(&i, 1);
  VarIter scalar = CmnVarIterBegin(&i);
  EXPECT_EQ(CmnVarIterNext(&scalar), 0);
  EXPECT_EQ(CmnVarIterValue(&scalar), nullptr);
}

// ---- keyed lists ----

TEST(VarListTest, DuplicateKeysLookupAndRemoval) {
  // Appending does not search for the key, so both "Name" entries are kept. Lookup and removal
  // take the first match in any letter case, which uncovers "second" once "first" is gone.
  Held l;
  CmnVarListAppend(&l, "Name", Str("first"));
  CmnVarListAppend(&l, "Name", Str("second"));
  CmnVarListAppend(&l, "other", Str("third"));
  EXPECT_EQ(CmnVarCount(&l), 3);
  EXPECT_EQ(Text(CmnVarListGet(&l, "NAME")), "first");
  EXPECT_EQ(CmnVarListRemove(&l, "name"), 1);
  EXPECT_EQ(CmnVarCount(&l), 2);
  EXPECT_STREQ(CmnVarListKeyAt(&l, 0), "other");  // the last entry moved into the hole
  EXPECT_STREQ(CmnVarListKeyAt(&l, 1), "Name");
  EXPECT_EQ(Text(CmnVarListGet(&l, "name")), "second");
  EXPECT_EQ(CmnVarListKeyAt(&l, 2), nullptr);
  EXPECT_EQ(CmnVarListKeyAt(&l, -1), nullptr);
  EXPECT_EQ(CmnVarListRemove(&l, "missing"), 0);
}

// "KEY" matches the stored "Key", so the value is replaced in place while the count and the key
// text stay as they were.
TEST(VarListTest, SetReplacesTheValueAndKeepsTheFirstSpelling) {
  Held l;
  CmnVarListSet(&l, "Key", Str("old"));
  Variant* slot = CmnVarListSet(&l, "KEY", Str("new"));
  EXPECT_EQ(CmnVarCount(&l), 1);
  EXPECT_STREQ(CmnVarListKeyAt(&l, 0), "Key");
  EXPECT_EQ(Text(slot), "new");
  EXPECT_EQ(CmnVarListGetOrAdd(&l, "key"), slot);
  EXPECT_NE(CmnVarListGetOrAdd(&l, "fresh"), nullptr);
  EXPECT_EQ(CmnVarCount(&l), 2);
}

// A missing key and an empty one have the same hash and match each other in lookups, yet the
// stored key stays NULL and does not turn into an empty text.
TEST(VarListTest, NullAndEmptyKeysAreKeys) {
  Held l;
  CmnVarListAppend(&l, nullptr, Str("null key"));
  EXPECT_EQ(Text(CmnVarListGet(&l, "")), "null key");
  EXPECT_EQ(CmnVarListKeyAt(&l, 0), nullptr);
}

// The first append needs 1 entry and reserves 1 + 16 = 17. The eighteenth no longer fits and
// reserves 18 + 16 = 34, and the copy takes over that capacity rather than just the 18 entries in
// use.
TEST(VarListTest, GrowsBySpareEntries) {
  Held l;
  for (int i = 0; i < 17; i++) CmnVarListAppend(&l, "k", Int(i));
  EXPECT_EQ(l.v.cap, 17);  // room for 1 + 16 at the first append
  CmnVarListAppend(&l, "k", Int(17));
  EXPECT_EQ(l.v.cap, 18 + 16);
  Held c;
  CmnVarCopy(&c, &l);
  EXPECT_EQ(c.v.cap, 18 + 16);
}

// The empty text, the integer 0 and the empty array are dropped. The call releases them itself, so
// `emptyArray` must not be freed here.
TEST(VarListTest, NewNonEmptySkipsAndReleasesEmptyValues) {
  Held l;
  Variant emptyArray;
  CmnVarArrayNew(&emptyArray, VarUndef);
  CmnVarListNewNonEmpty(&l, "a", Str("kept"), "b", Str(""), "c", Int(0), "d", emptyArray, "e", Int(5),
                        static_cast<const char*>(nullptr));
  EXPECT_EQ(CmnVarCount(&l), 2);
  EXPECT_STREQ(CmnVarListKeyAt(&l, 0), "a");
  EXPECT_STREQ(CmnVarListKeyAt(&l, 1), "e");
}

TEST(VarListTest, ListGetIntStoresOnlyWhenFound) {
  Held l;
  // 0x100000002 is 2^32 + 2, so only its low 32 bits, the value 2, reach the output.
  CmnVarListNew(&l, "n", Int(0x100000002LL), "s", Str("17"), static_cast<const char*>(nullptr));
  int32_t v = -1;
  EXPECT_EQ(CmnVarListGetInt(&l, "n", &v), 1);
  EXPECT_EQ(v, 2);  // truncated to 32 bits
  EXPECT_EQ(CmnVarListGetInt(&l, "S", &v), 1);
  EXPECT_EQ(v, 17);
  // Reset to a value no entry holds, so that a store by the failing lookup would show.
  v = -1;
  EXPECT_EQ(CmnVarListGetInt(&l, "x", &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(CmnVarListGetInt(&l, "n", nullptr), 0);
}

// "B" matches the existing "b", so its value is replaced at index 1 and only "c" is added, giving
// three entries.
TEST(VarListTest, MergeDeepCopiesEverySourceEntry) {
  Held dst, src;
  CmnVarListNew(&dst, "a", Int(1), "b", Int(2), static_cast<const char*>(nullptr));
  CmnVarListNew(&src, "B", Str("two"), "c", Str("three"), static_cast<const char*>(nullptr));
  EXPECT_EQ(CmnVarListMerge(&dst, &src), &dst.v);
  EXPECT_EQ(CmnVarCount(&dst), 3);
  EXPECT_STREQ(CmnVarListKeyAt(&dst, 1), "b");
  EXPECT_EQ(Text(CmnVarListGet(&dst, "b")), "two");
  // The source is changed after the merge; the destination keeps "three" because it holds its own
  // copy of the text.
  CmnVarStrCat(nullptr, CmnVarListGet(&src, "c"), "!");
  EXPECT_EQ(Text(CmnVarListGet(&dst, "c")), "three");
  Held i;
  CmnVarNewInt(&i, 1);
  EXPECT_EQ(CmnVarListMerge(&dst, &i), nullptr);
  EXPECT_EQ(CmnVarListMerge(nullptr, &src), nullptr);
}

TEST(VarListTest, PathCreatesLevelsAndFindPathOnlyLooks) {
  Held l;
  // The list is created explicitly because CmnVarListPath refuses an undefined first argument, as
  // the end of this test shows.
  CmnVarInit(&l, var_class_list);
  Variant* b = CmnVarListPath(&l, "a/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cls, nullptr);
  EXPECT_EQ(CmnVarListPath(&l, "a/b"), b);
  EXPECT_EQ(CmnVarListPath(&l, "//a//b"), b);  // runs of slashes separate, leading ones ignored
  EXPECT_EQ(CmnVarListFindPath(&l, "a/b"), b);
  EXPECT_EQ(CmnVarListFindPath(&l, "a/c"), nullptr);
  EXPECT_EQ(Kind(CmnVarListGet(&l, "a")), var_type_list);

  CmnVarListSet(&l, "n", Int(3));
  // "n" exists as an integer and cannot hold a further level. The path fails and adds nothing, so
  // the count stays at 2 for "a" and "n".
  EXPECT_EQ(CmnVarListPath(&l, "n/x"), nullptr);
  EXPECT_EQ(CmnVarCount(&l), 2);
  EXPECT_EQ(CmnVarListPath(&l, ""), nullptr);
  EXPECT_EQ(CmnVarListPath(&l, nullptr), nullptr);
  Held undef;
  EXPECT_EQ(CmnVarListPath(&undef, "a"), nullptr);
  EXPECT_EQ(undef.v.cls, nullptr);
}

TEST(VarListTest, FindValueByTextOrSubPath) {
  Held names, hosts, one;
  CmnVarArrayNew(&names, Int(1), Str("alpha"), Str("beta"), VarUndef);
  EXPECT_EQ(CmnVarFindValue(&names, "beta", nullptr), CmnVarGetAt(&names, 2));
  EXPECT_EQ(CmnVarFindValue(&names, "gamma", nullptr), nullptr);
  EXPECT_EQ(CmnVarFindValue(&names, "1", nullptr), nullptr);  // integers are skipped

  Variant h1, h2;
  // `one` serves only as a place for the inner list's result. Its words are passed on by value, so
  // the storage belongs to `h1` from here on and `one` can be reused for the next host.
  CmnVarListNew(&h1, "id", *CmnVarListNew(&one, "name", Str("x"), static_cast<const char*>(nullptr)),
                static_cast<const char*>(nullptr));
  CmnVarListNew(&h2, "id", *CmnVarListNew(&one, "name", Str("y"), static_cast<const char*>(nullptr)),
                static_cast<const char*>(nullptr));
  // Cleared without a release because the words now belong to the inner list of `h2`; freeing them
  // here would destroy that list.
  one.v = VarUndef;
  CmnVarArrayNew(&hosts, h1, h2, VarUndef);
  // The result is the array element that contains the match, not the inner text that was compared.
  EXPECT_EQ(CmnVarFindValue(&hosts, "y", "id/name"), CmnVarGetAt(&hosts, 1));
  EXPECT_EQ(CmnVarFindValue(&hosts, "z", "id/name"), nullptr);

  Held s;
  CmnVarNewString(&s, "self");
  EXPECT_EQ(CmnVarFindValue(&s, "self", nullptr), &s.v);
  // Texts are compared with case, unlike the keys of a list.
  EXPECT_EQ(CmnVarFindValue(&s, "SELF", nullptr), nullptr);
  Held i;
  CmnVarNewInt(&i, 1);
  EXPECT_EQ(CmnVarFindValue(&i, "1", nullptr), nullptr);
}

// Entries come out in the order in which they were added.
TEST(VarListTest, IterationGivesKeysAndValues) {
  Held l;
  CmnVarListNew(&l, "a", Int(1), "b", Int(2), static_cast<const char*>(nullptr));
  VarIter it = CmnVarIterBegin(&l);
  std::string seen;
  while (CmnVarIterNext(&it)) seen += std::string(CmnVarIterKey(&it)) + "=" + Text(CmnVarIterValue(&it)) + ";";
  EXPECT_EQ(seen, "a=1;b=2;");
}

// ---- scratch strings ----

TEST(VarScratchTest, SixteenRotateAndTheSeventeenthIsTheFirstEmptied) {
  // NULL and the explicit record share one rotation. The test does not depend on where it starts:
  // 15 further calls use up the other slots and the next one returns to `first`.
  CmnPtd* ptd = CmnGetPtd();
  Variant* first = CmnVarScratch(nullptr);
  CmnVarStrCat(nullptr, first, "kept");
  std::vector<Variant*> taken{first};
  for (int i = 1; i < 16; i++) taken.push_back(CmnVarScratch(ptd));
  for (int i = 1; i < 16; i++) EXPECT_NE(taken[i], first);
  EXPECT_EQ(Text(first), "kept");  // still valid after 15 more
  Variant* again = CmnVarScratch(nullptr);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->len, 0);
  EXPECT_EQ(Text(again), "");
  EXPECT_GE(again->cap, 16);  // the buffer was kept

  // Room for 40 characters plus the NUL at index 40. Filling all 40 leaves that NUL in place,
  // which is why strlen stops at exactly 40.
  char* buf = CmnVarScratchBuf(nullptr, 40);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf[40], '\0');
  memset(buf, 'x', 40);
  EXPECT_EQ(strlen(buf), 40u);
  EXPECT_EQ(CmnVarScratchBuf(nullptr, -1), nullptr);
}

TEST(VarScratchTest, DestroyHookReleasesTheScratchStrings) {
  CmnPtd* ptd = CmnGetPtd();
  // Sixteen calls give every slot some text, so the hook has storage to release in each of them.
  for (int i = 0; i < 16; i++) CmnVarStrCat(nullptr, CmnVarScratch(ptd), "some text to be released");
  CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_CMN);
  for (auto& v : ptd->varScratch) EXPECT_EQ(v.cls, nullptr);
  // A fresh record starts the rotation again.
  CmnPtd* fresh = CmnGetPtd();
  // The rotation index belongs to the record, so a new record begins at slot 0.
  EXPECT_EQ(CmnVarScratch(fresh), &fresh->varScratch[0]);
}

// ---- allocation failure ----

// Array and list storage comes from the C library's realloc; a failure ends
// the process through the tracked allocator's failure path.  The limit is set
// in the re-executed death-test child only.
void RunOutOfMemory(const std::function<void()>& grow) { zt::ExpectOutOfMemoryExit(grow, "MALLOC failed"); }

TEST(VarDeathTest, ArrayStorageThatCannotGrowEndsTheProcess) {
  RunOutOfMemory([] {
    Variant a = VarUndef;
    // A single store at this index asks for 1000001 + 384 elements in one step, about 24 MB at 24
    // bytes each.
    CmnVarArraySet(&a, 1000000, VarUndef);
  });
}

TEST(VarDeathTest, ListStorageThatCannotGrowEndsTheProcess) {
  RunOutOfMemory([] {
    int32_t saved = var_realloc_inc;
    // An append adds only one entry, so the spare unit is raised to make that one request large: 1
    // + 1000000 entries. The variable is global, hence the saved value is put back should the
    // append return.
    var_realloc_inc = 1000000;
    Variant l = VarUndef;
    CmnVarListAppend(&l, "k", VarUndef);
    var_realloc_inc = saved;
  });
}

}  // namespace

// The sanitizer must let realloc fail instead of ending the test itself.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
