// Index-linked lists: stable indices, reuse of freed indices, payload blocks, pointer mode and iteration.
#include "cmn/container/link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmn/core/safemem.h"

namespace {

// Checks the list through small helpers and direct calls, relying on new indices counting up from
// 1 so that the expected numbers can be written down. Walk collects the indices of one iteration
// kind, which lets a test compare the chain, the free stack and the storage; ValueAt reads a
// payload back by index. Pointer mode is checked with heap blocks. The callbacks given to
// link_free record into static variables, because link_fn has no context argument.
const char kTag[] = "$Id: /src/lib/cmn/link_test.cpp#1 $";

// The indices met by an iteration of `kind`.
std::vector<int> Walk(link_t* list, int kind) {
  std::vector<int> out;
  LinkIter it;
  link_iter_init(&it, list, kind);
  while (link_iter_next(&it)) out.push_back(it.current);
  return out;
}

// The address is that of the parameter, which ends with the call, so this serves block mode only,
// where the list copies the int.
int Insert(link_t* list, int after, int value) { return link_insert(nullptr, list, after, &value); }

// Returns -1 for an index that is not live, so a stored -1 could not be told apart from it.
int ValueAt(link_t* list, int index) {
  LinkIter it;
  if (!link_iter_at(&it, list, index)) return -1;
  return *static_cast<int*>(it.payload);
}

TEST(LinkTest, FreedIndicesAreReusedLastInFirstOut) {
  link_t list;
  ASSERT_EQ(link_init(&list, sizeof(int)), 0);
  EXPECT_EQ(Insert(&list, 0, 10), 1);
  EXPECT_EQ(Insert(&list, 1, 20), 2);
  EXPECT_EQ(Insert(&list, 2, 30), 3);
  EXPECT_NE(link_remove(&list, 2), nullptr);
  EXPECT_NE(link_remove(&list, 1), nullptr);
  // Freeing 2 and then 1 leaves 1 on top of the stack with 2 below it. Once both are used, the
  // storage grows to 4.
  EXPECT_EQ(Insert(&list, 0, 11), 1);
  EXPECT_EQ(Insert(&list, 0, 12), 2);
  EXPECT_EQ(Insert(&list, 0, 13), 4);

  // A longer run: the numbers come back in exactly the reverse order of release.
  for (int i = 5; i <= 10; i++) EXPECT_EQ(Insert(&list, 0, i), i);
  for (int index : {7, 3, 9, 5}) link_unlink(&list, index);
  EXPECT_EQ(Walk(&list, LINK_ITER_FREE), (std::vector<int>{5, 9, 3, 7}));
  // Ten elements exist, so after the four freed indices the fifth insert has to append 11.
  for (int expected : {5, 9, 3, 7, 11}) EXPECT_EQ(Insert(&list, list.tail, 0), expected);
  EXPECT_EQ(list.count, 11);
  EXPECT_EQ(list.freeHead, 0);

  // Released and made again at once: the same number.
  link_remove(&list, 6);
  EXPECT_EQ(Insert(&list, 0, 0), 6);
  link_clear(&list);
}

TEST(LinkTest, ElementsAreLinkedAfterTheirPredecessor) {
  link_t list;
  link_init(&list, sizeof(int));
  int a = Insert(&list, 0, 1);   // [a]
  int c = Insert(&list, a, 3);   // [a c]
  int b = Insert(&list, a, 2);   // [a b c]
  int z = Insert(&list, 0, 0);   // [z a b c]
  // The indices are a=1, c=2, b=3 and z=4, so the list order 4, 1, 3, 2 differs from the storage
  // order.
  EXPECT_EQ(Walk(&list, LINK_ITER_LIST), (std::vector<int>{z, a, b, c}));
  EXPECT_EQ(list.head, z);
  EXPECT_EQ(list.tail, c);
  EXPECT_EQ(ValueAt(&list, b), 2);

  link_unlink(&list, z);  // the head
  link_unlink(&list, c);  // the tail
  EXPECT_EQ(list.head, a);
  EXPECT_EQ(list.tail, b);
  EXPECT_EQ(Walk(&list, LINK_ITER_LIST), (std::vector<int>{a, b}));
  EXPECT_EQ(list.count, 2);
  link_unlink(&list, a);
  link_unlink(&list, b);
  EXPECT_EQ(list.head, 0);
  EXPECT_EQ(list.tail, 0);
  EXPECT_EQ(list.count, 0);
  // Unlinking gives no storage back: the four free elements are still met by a storage walk.
  EXPECT_EQ(Walk(&list, LINK_ITER_STORAGE), (std::vector<int>{1, 2, 3, 4}));
  link_clear(&list);
}

TEST(LinkTest, BadIndicesChangeNothing) {
  link_t list;
  link_init(&list, sizeof(int));
  Insert(&list, 0, 1);
  Insert(&list, 1, 2);
  link_unlink(&list, 2);
  // 2 names a freed element, 3 the place just past the storage, and the rest lie outside it.
  for (int index : {0, -1, 2, 3, 99}) {
    EXPECT_EQ(link_unlink(&list, index), nullptr) << index;
    EXPECT_EQ(link_remove(&list, index), nullptr) << index;
    LinkIter it;
    EXPECT_EQ(link_iter_at(&it, &list, index), 0) << index;
    EXPECT_EQ(it.valid, 0);
    // As a predecessor 0 is a good value, meaning the head, so -1 replaces it here.
    EXPECT_EQ(link_insert(&it, &list, index == 0 ? -1 : index, nullptr), 0) << "after " << index;
  }
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.freeHead, 2);
  EXPECT_EQ(link_insert(nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(link_unlink(nullptr, 1), nullptr);
  link_clear(&list);
}

TEST(LinkTest, PayloadBlocksAreCopiesThatSurviveGrowth) {
  struct Payload {
    int id;
    char name[20];
  };
  link_t list;
  link_init(&list, sizeof(Payload));
  // 24 bytes of payload behind the 8 of prev and next make 32.
  EXPECT_EQ(list.elements.blksz, (int)sizeof(Payload) + 8);
  EXPECT_EQ(list.elements.flags, 0x100);
  for (int i = 1; i <= 1000; i++) {
    Payload p = {i, {}};
    snprintf(p.name, sizeof p.name, "n%d", i);
    LinkIter it;
    ASSERT_EQ(link_insert(&it, &list, list.tail, &p), i);
    EXPECT_EQ(it.valid, 1);
    EXPECT_EQ(it.current, i);
    EXPECT_NE(it.payload, &p);
  }
  LinkIter it;
  link_iter_init(&it, &list, LINK_ITER_LIST);
  int expected = 1;
  while (link_iter_next(&it)) {
    Payload* p = static_cast<Payload*>(it.payload);
    ASSERT_EQ(p->id, expected);
    ASSERT_EQ(std::string(p->name), "n" + std::to_string(expected));
    expected++;
  }
  EXPECT_EQ(expected, 1001);

  // link_setdata rewrites a payload in place; a NULL source keeps it.
  ASSERT_EQ(link_iter_at(&it, &list, 500), 1);
  Payload q = {-5, "changed"};
  EXPECT_EQ(link_setdata(&q, &list, it.payload), 1);
  EXPECT_EQ(link_setdata(nullptr, &list, it.payload), 1);
  EXPECT_EQ(link_setdata(&q, nullptr, it.payload), 0);
  // Reads id, the first int of the payload. The NULL source above left the -5 in place.
  EXPECT_EQ(ValueAt(&list, 500), -5);
  link_clear(&list);
  EXPECT_EQ(list.elements.data, nullptr);
  EXPECT_EQ(link_insert(nullptr, &list, 0, &q), 1);  // the same payload size afterwards
  EXPECT_EQ(list.elements.blksz, (int)sizeof(Payload) + 8);
  link_clear(&list);
}

TEST(LinkTest, IterationMayUnlinkTheCurrentElement) {
  link_t list;
  link_init(&list, sizeof(int));
  for (int i = 1; i <= 6; i++) Insert(&list, list.tail, i);
  LinkIter it;
  link_iter_init(&it, &list, LINK_ITER_LIST);
  std::vector<int> seen;
  while (link_iter_next(&it)) {
    seen.push_back(*static_cast<int*>(it.payload));
    // Unlinking the current element is allowed, because the step after it was fixed when it was
    // reached; the walk still sees 1 to 6.
    if (it.current % 2 == 0) link_unlink(&list, it.current);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Walk(&list, LINK_ITER_LIST), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(Walk(&list, LINK_ITER_FREE), (std::vector<int>{6, 4, 2}));
  EXPECT_EQ(Walk(&list, 3), (std::vector<int>{}));
  link_clear(&list);
  EXPECT_EQ(Walk(&list, LINK_ITER_STORAGE), (std::vector<int>{}));
}

int freeCalls = 0;
std::vector<void*> freedPayloads;
void RecordAndFree(void* payload) {
  freeCalls++;
  freedPayloads.push_back(payload);
  safe_free(payload, kTag, __LINE__);
}

TEST(LinkTest, PointerModeStoresAndReturnsThePointer) {
  link_t list;
  ASSERT_EQ(link_init(&list, LINK_POINTER_MODE), 0);
  EXPECT_EQ(list.elements.blksz, 16);
  void* blocks[3];
  for (int i = 0; i < 3; i++) {
    blocks[i] = safe_malloc(8, kTag, __LINE__);
    LinkIter it;
    ASSERT_EQ(link_insert(&it, &list, list.tail, blocks[i]), i + 1);
    EXPECT_EQ(it.payload, blocks[i]);
  }
  LinkIter it;
  link_iter_at(&it, &list, 3);
  EXPECT_EQ(it.payload, blocks[2]);

  EXPECT_EQ(link_remove(&list, 2), blocks[1]);  // now the caller's
  safe_free(blocks[1], kTag, __LINE__);

  freeCalls = 0;
  freedPayloads.clear();
  // Element 2 is free but still visited, with the slot that link_remove cleared, so blocks[1] is
  // not freed again.
  link_free(&list, RecordAndFree);  // the sanitizer reports a double free or a leak
  EXPECT_EQ(freeCalls, 3);
  EXPECT_EQ(freedPayloads, (std::vector<void*>{blocks[0], nullptr, blocks[2]}));
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.mode, LINK_POINTER_MODE);
  // An emptied list may be freed again, and no callback is needed.
  link_free(&list, nullptr);
}

TEST(LinkTest, FreeVisitsPayloadAddressesOfEveryElement) {
  link_t list;
  link_init(&list, sizeof(int));
  // Inserting at the head makes the list order 3, 2, 1, while the storage order is 1, 2, 3.
  for (int i = 1; i <= 3; i++) Insert(&list, 0, i * 100);
  // Unlinking leaves the payload bytes alone, which is why 200 is still read below.
  link_unlink(&list, 2);
  static std::vector<int> values;
  values.clear();
  link_free(&list, [](void* payload) { values.push_back(*static_cast<int*>(payload)); });
  EXPECT_EQ(values, (std::vector<int>{100, 200, 300}));  // storage order, the free one included
}

}  // namespace
