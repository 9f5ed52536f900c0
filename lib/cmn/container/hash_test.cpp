// Chained hash tables: buckets, hashes, compares, chains, iteration, erasing, copies, allocation failure.
#include "cmn/container/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/testing/cmntest.h"

namespace {

// Exercises the chained table from the choice of its size to its release, with string keys,
// integer keys held in the pointer itself, and a constant hash that crowds one chain. A HashPos
// carries the state between calls: hash_find or hash_begin sets it, and hash_insert, hash_replace,
// hash_next and hash_erase work from it. Its link is the address of the pointer that leads to the
// node. Where keys and values are heap text, hash_destroy releases them together with the table.
const char kTag[] = "$Id: /src/lib/cmn/hash_test.cpp#1 $";

TEST(HashTest, BucketCountsComeFromThePrimeTable) {
  struct Case {
    uint64_t size;
    uint64_t buckets;
  };
  // A size is rounded up to the next table prime: 12 gives 17, while 11 is in the table and stays.
  // Size 0 picks the default of 997, and 2000000, past the largest prime, is cut to 968897.
  const Case cases[] = {{0, 997}, {1, 11}, {11, 11}, {12, 17}, {1000, 1103}, {1103, 1103},
                        {672828, 807403}, {968897, 968897}, {2000000, 968897}};
  for (const Case& c : cases) {
    hash_t t;
    hash_init(&t, hashfn_string, hashcmp_string, c.size);
    EXPECT_EQ(t.nbuckets, c.buckets) << c.size;
    EXPECT_EQ(t.count, 0u);
    ASSERT_NE(t.buckets, nullptr);
    hash_free(&t);
  }
  EXPECT_EQ(hash_prime(0), 11u);
}

TEST(HashTest, StringHashes) {
  // Each step computes (h >> 28) ^ (h << 4) ^ byte. For "ab" that is 0x61, then 0x610 ^ 0x62 =
  // 0x672.
  EXPECT_EQ(hashfn_tstring("ab"), 0x672u);
  EXPECT_EQ(hashfn_string("ab"), 0x672u);
  EXPECT_EQ(hashfn_tstring(""), 0u);
  EXPECT_EQ(hashfn_string(nullptr), 0u);
  EXPECT_EQ(hashfn_itstring(nullptr), 0u);
  // Upper case hashes as lower case, so keys that the case-blind compares call equal land in the
  // same bucket.
  EXPECT_EQ(hashfn_istring("AB"), 0x672u);
  EXPECT_EQ(hashfn_itstring("aB"), 0x672u);
  EXPECT_EQ(hashfn_buffer("ab", 2), 0x672u);
  EXPECT_EQ(hashfn_buffer("a\0b", 3), (0x61u << 8) ^ 0x62u);
  EXPECT_EQ(hashfn_buffer("ab", 0), 0u);
  // Bytes above 0x7f count sign-extended.
  EXPECT_EQ(hashfn_tstring("\xff"), UINT64_MAX);
  // The high bits fold back: after 8 steps of 'a' the first one reaches bit 28.
  uint64_t h = 0;
  // Seven steps give 0x67777771, the first value with a digit above bit 27. The eighth folds that
  // 6 back: 0x677777710 ^ 0x61 ^ 0x6 = 0x677777777.
  for (int i = 0; i < 8; i++) h = (h >> 28) ^ (h << 4) ^ 0x61;
  EXPECT_EQ(hashfn_tstring("aaaaaaaa"), h);
  // Integer mix of 1, worked out by hand step by step.
  EXPECT_EQ(hashfn_int(reinterpret_cast<void*>(1)), 0x4636b9c923744b91u);
}

TEST(HashTest, CompareFunctions) {
  EXPECT_EQ(hashcmp_tstring(nullptr, nullptr), 0);
  EXPECT_LT(hashcmp_string(nullptr, ""), 0);
  EXPECT_GT(hashcmp_string("", nullptr), 0);
  EXPECT_LT(hashcmp_string("a", "b"), 0);
  EXPECT_EQ(hashcmp_itstring("Host", "hOST"), 0);
  EXPECT_LT(hashcmp_itstring(nullptr, "x"), 0);
  auto n = [](intptr_t v) { return reinterpret_cast<const void*>(v); };
  EXPECT_EQ(hashcmp_int(n(3), n(3)), 0);
  EXPECT_EQ(hashcmp_int(n(4), n(3)), 1);
  // The comparison is signed: taken as an unsigned pointer value, -1 would be the largest and not
  // below 3.
  EXPECT_EQ(hashcmp_int(n(-1), n(3)), -1);
  EXPECT_EQ(hashcmp_int_desc(n(4), n(3)), -1);
  EXPECT_EQ(hashcmp_int_desc(n(-1), n(3)), 1);
  EXPECT_EQ(hashcmp_int_desc(n(3), n(3)), 0);
}

TEST(HashTest, SetReplacesAndGetFindsValues) {
  hash_t t;
  hash_new(&t, hashfn_string, hashcmp_string, 0);
  int one = 1, two = 2;
  EXPECT_EQ(hash_set(&t, "k", &one), nullptr);
  EXPECT_EQ(hash_set(&t, "k", &two), &one);
  EXPECT_EQ(t.count, 1u);
  EXPECT_EQ(hash_get(&t, "k"), &two);
  EXPECT_EQ(hash_get(&t, "missing"), nullptr);

  HashPos pos;
  EXPECT_EQ(hash_find(&pos, &t, "k"), 1);
  EXPECT_EQ(pos.found, 1);
  EXPECT_STREQ(static_cast<char*>((*pos.link)->key), "k");
  EXPECT_EQ((*pos.link)->mark, 0);
  EXPECT_EQ(hash_replace(&one, &pos), &two);
  EXPECT_EQ(hash_find(&pos, &t, "other"), 0);
  EXPECT_EQ(*pos.link, nullptr);  // the end of the chain
  EXPECT_EQ(hash_replace(&one, &pos), nullptr);
  EXPECT_EQ(hash_insert(&pos, "other", &two), 0);
  EXPECT_EQ(hash_get(&t, "other"), &two);
  EXPECT_EQ(t.count, 2u);

  EXPECT_EQ(hash_remove(&t, "k"), 1);
  EXPECT_EQ(hash_remove(&t, "k"), 0);
  EXPECT_EQ(t.count, 1u);
  hash_free(&t);
  EXPECT_EQ(t.buckets, nullptr);
  EXPECT_EQ(t.count, 0u);
  // Freeing drops the buckets but keeps their number, which a later insert needs to make them
  // again.
  EXPECT_EQ(t.nbuckets, 997u);

  // Emptied tables take new keys: the buckets are made again.
  EXPECT_EQ(hash_find(&pos, &t, "k"), 0);
  // No buckets means no link to point at, so hash_insert has to make the buckets and find the
  // place itself.
  EXPECT_EQ(pos.link, nullptr);
  EXPECT_EQ(hash_insert(&pos, "k", &one), 0);
  EXPECT_EQ(hash_set(&t, "j", &two), nullptr);
  EXPECT_EQ(hash_get(&t, "k"), &one);
  EXPECT_EQ(hash_get(&t, "j"), &two);
  hash_free(&t);

  EXPECT_EQ(hash_find(&pos, nullptr, "k"), 0);
  EXPECT_EQ(hash_insert(&pos, "k", &one), -1);
  EXPECT_EQ(hash_get(nullptr, "k"), nullptr);
}

// Every key in one chain.
uint64_t SameBucket(const void*) { return 42; }

TEST(HashTest, ChainsKeepInsertionOrder) {
  hash_t t;
  // With a single hash value the walk shows the order within one chain: new nodes go to the end.
  // Adding at the front would give "bdac", sorting "abcd".
  hash_init(&t, SameBucket, hashcmp_string, 0);
  const char* keys[] = {"c", "a", "d", "b"};
  for (const char* k : keys) hash_set(&t, k, nullptr);
  HashPos pos;
  std::string order;
  for (int ok = hash_begin(&pos, &t); ok; ok = hash_next(&pos)) order += static_cast<char*>((*pos.link)->key);
  EXPECT_EQ(order, "cadb");
  EXPECT_EQ(pos.found, 0);
  EXPECT_EQ(hash_next(&pos), 0);
  hash_free(&t);
}

TEST(HashTest, IterationVisitsBucketsInOrder) {
  hash_t t;
  hash_init(&t, hashfn_int, hashcmp_int, 1);  // 11 buckets
  // Thirty keys in 11 buckets force at least one chain of three or more, so the walk has to move
  // both along chains and across buckets.
  for (intptr_t k = 1; k <= 30; k++) hash_set(&t, reinterpret_cast<void*>(k), nullptr);
  HashPos pos;
  uint64_t lastBucket = 0;
  int visited = 0;
  for (int ok = hash_begin(&pos, &t); ok; ok = hash_next(&pos)) {
    EXPECT_GE(pos.bucket, lastBucket);
    EXPECT_EQ(hashfn_int((*pos.link)->key) % 11, pos.bucket);
    lastBucket = pos.bucket;
    visited++;
  }
  EXPECT_EQ(visited, 30);
  hash_free(&t);

  hash_t empty;
  hash_init(&empty, hashfn_string, hashcmp_string, 0);
  EXPECT_EQ(hash_begin(&pos, &empty), 0);
  hash_free(&empty);
  EXPECT_EQ(hash_begin(&pos, &empty), 0);
}

TEST(HashTest, EraseWhileIteratingVisitsEachNodeOnce) {
  // Erase every node, and erase every other node; both over crowded chains.
  for (int eraseEvery : {1, 2}) {
    hash_t t;
    hash_init(&t, hashfn_string, hashcmp_string, 1);  // 11 buckets for 200 keys
    std::set<std::string> keys;
    char buffers[200][8];
    for (int i = 0; i < 200; i++) {
      snprintf(buffers[i], sizeof buffers[i], "k%d", i);
      keys.insert(buffers[i]);
      hash_set(&t, buffers[i], buffers[i]);
    }
    std::map<std::string, int> seen;
    HashPos pos;
    int n = 0;
    int ok = hash_begin(&pos, &t);
    while (ok) {
      std::string key = static_cast<char*>((*pos.link)->key);
      seen[key]++;
      // With 2, visits 0, 2, 4 and so on are erased, 100 of the 200; with 1, n % 1 is 0 each time
      // and nothing is left.
      if (n++ % eraseEvery == 0) {
        // hash_erase already moves the position to the following node and reports whether there is
        // one. A hash_next after it would skip that node.
        ok = hash_erase(&pos);
      } else {
        ok = hash_next(&pos);
      }
    }
    EXPECT_EQ(seen.size(), keys.size());
    for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
    EXPECT_EQ(t.count, eraseEvery == 1 ? 0u : 100u);
    int left = 0;
    for (int more = hash_begin(&pos, &t); more; more = hash_next(&pos)) left++;
    EXPECT_EQ((uint64_t)left, t.count);
    hash_free(&t);
  }
}

char* HeapText(const char* s) {
  char* p = static_cast<char*>(safe_malloc(strlen(s) + 1, kTag, __LINE__));
  strcpy(p, s);
  return p;
}
void* CopyText(const void* s) { return HeapText(static_cast<const char*>(s)); }
void FreeText(void* s) { safe_free(s, kTag, __LINE__); }

TEST(HashTest, DestroyFreesKeysAndValuesAndCopyDuplicatesThem) {
  hash_t t;
  hash_init(&t, hashfn_string, hashcmp_string, 5);
  for (const char* k : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"}) {
    // Key and value are separate blocks, so destroying with FreeText for both releases each block
    // once.
    hash_set(&t, HeapText(k), HeapText(k));
  }
  // CopyText cannot take NULL, because strlen would read through it, so this entry checks that
  // hash_copy carries a null value over without calling it.
  hash_set(&t, HeapText("none"), nullptr);

  hash_t c;
  hash_copy(&c, &t, CopyText, CopyText);
  EXPECT_EQ(c.nbuckets, t.nbuckets);
  EXPECT_EQ(c.count, t.count);
  HashPos a, b;
  int okA = hash_begin(&a, &t), okB = hash_begin(&b, &c);
  while (okA && okB) {  // same order, own copies
    EXPECT_STREQ(static_cast<char*>((*a.link)->key), static_cast<char*>((*b.link)->key));
    EXPECT_NE((*a.link)->key, (*b.link)->key);
    EXPECT_EQ((*b.link)->value == nullptr, (*a.link)->value == nullptr);
    okA = hash_next(&a);
    okB = hash_next(&b);
  }
  EXPECT_EQ(okA, okB);
  EXPECT_STREQ(static_cast<char*>(hash_get(&c, "gamma")), "gamma");

  hash_destroy(&t, FreeText, FreeText);
  EXPECT_EQ(t.buckets, nullptr);
  hash_destroy(&c, FreeText, FreeText);

  hash_t z;
  hash_copy(&z, nullptr, nullptr, nullptr);
  EXPECT_EQ(z.buckets, nullptr);
  EXPECT_EQ(z.nbuckets, 0u);
}

TEST(HashTest, CopyWithoutFunctionsSharesPointers) {
  hash_t t, c;
  hash_init(&t, hashfn_string, hashcmp_string, 0);
  int v = 1;
  hash_set(&t, "k", &v);
  hash_copy(&c, &t, nullptr, nullptr);
  HashPos pos;
  ASSERT_EQ(hash_find(&pos, &c, "k"), 1);
  EXPECT_EQ((*pos.link)->value, &v);
  // hash_free suits both tables: the key is a literal and the value a local, shared by the two, so
  // neither may go to a free function.
  hash_free(&t);
  hash_free(&c);
}

// Running out of memory for the buckets ends the process through the tracked
// allocator's failure path.  The memory limit is set for the re-executed death
// test child only: through the sanitizer's options, or an address-space limit.
TEST(HashDeathTest, BucketsThatCannotBeAllocatedEndTheProcess) {
  // The size is cut to 968897 buckets of 8 bytes each, which makes the 7751176 bytes in the
  // message.
  zt::ExpectOutOfMemoryExit(
      [] {
        hash_t t;
        hash_init(&t, hashfn_string, hashcmp_string, 2000000);
      },
      "MALLOC failed Size=7751176");
}

}  // namespace
