// Chained hash tables.  `buckets` holds nbuckets chain heads; a key lives in
// chain hashfn(key) % nbuckets, new keys at the chain's end, so each chain
// keeps insertion order.  count is the number of nodes over all chains.  A
// position's link always points at the pointer that leads to its node, which
// lets insert and erase work in place without a back pointer.
#include "cmn/container/hash.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cmn/core/safemem.h"

// Maps caller-owned key pointers to caller-owned value pointers through two functions stored in
// the table, one hashing a key and one comparing two keys. Operations share a HashPos: hash_find
// fills it, hash_insert or hash_replace then acts at that spot, and hash_begin, hash_next and
// hash_erase move it over the nodes. A position holds a raw link into the bucket array or into a
// node, so it goes stale once that memory is freed by other means. The string and integer
// functions at the end fit the two function slots.
static const char rcsid[] = "$Id: /src/lib/cmn/hash.cpp#1 $";

// Bucket counts: from 11, each the smallest prime above 1.2 times the one
// before.
static const uint64_t kPrimes[] = {
    11,     17,     23,     29,     37,     47,     59,     71,     89,     107,    131,    163,
    197,    239,    293,    353,    431,    521,    631,    761,    919,    1103,   1327,   1597,
    1931,   2333,   2801,   3371,   4049,   4861,   5839,   7013,   8419,   10103,  12143,  14591,
    17519,  21023,  25229,  30293,  36353,  43627,  52361,  62851,  75431,  90523,  108631, 130363,
    156437, 187751, 225307, 270371, 324449, 389357, 467237, 560689, 672827, 807403, 968897};
static const int kPrimeCount = sizeof kPrimes / sizeof kPrimes[0];
static const uint64_t kDefaultBuckets = 997;

// Zeroed memory from the C library; running out takes the allocation-failure
// path (error 1024, exit) instead of handing back NULL.
static void* SysCalloc(size_t count, size_t size, int line) {
  void* p = calloc(count, size);
  if (p == nullptr) SafememOutOfMemory(count * size, rcsid, line);
  return p;
}

// Binary search that keeps kPrimes[hi] >= n, which the early return for large n establishes. For n
// = 100 the range closes on index 9: 89 is too small, so 107 is returned.
uint64_t hash_prime(uint64_t n) {
  int lo = 0;
  int hi = kPrimeCount - 1;
  if (n >= kPrimes[hi]) return kPrimes[hi];
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (kPrimes[mid] < n) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return kPrimes[lo];
}

// The two functions must agree: keys that cmpfn calls equal must get the same hash, or a lookup
// walks the wrong chain and misses the node. Size 0 and size 997 differ, since 997 is not in the
// prime table and is rounded up to 1103.
hash_t* hash_init(hash_t* table, hash_fn hashfn, hash_cmp_fn cmpfn, uint64_t size) {
  if (table == nullptr) return nullptr;
  table->hashfn = hashfn;
  table->cmpfn = cmpfn;
  table->nbuckets = size == 0 ? kDefaultBuckets : hash_prime(size);
  table->buckets = static_cast<HashNode**>(SysCalloc(table->nbuckets, sizeof(HashNode*), __LINE__));
  table->count = 0;
  return table;
}

hash_t* hash_new(hash_t* table, hash_fn hashfn, hash_cmp_fn cmpfn, uint64_t size) {
  return hash_init(table, hashfn, cmpfn, size);
}

// Leaves the position on the first node of the first non-empty bucket from
// `bucket` on, or invalid when there is none.
static int SeekBucket(HashPos* pos, uint64_t bucket) {
  hash_t* t = pos->table;
  // A NULL table or one without buckets fails the condition at once and so reads as empty.
  for (; t != nullptr && t->buckets != nullptr && bucket < t->nbuckets; bucket++) {
    if (t->buckets[bucket] != nullptr) {
      pos->bucket = bucket;
      pos->link = &t->buckets[bucket];
      pos->found = 1;
      return 1;
    }
  }
  pos->found = 0;
  pos->link = nullptr;
  return 0;
}

// Walks the key's chain: stops at the matching node or at the chain's end.
static int Locate(HashPos* pos, const void* key) {
  hash_t* t = pos->table;
  // The modulo and the bucket access need a non-zero nbuckets and existing buckets, which
  // hash_find checks before calling.
  pos->bucket = t->hashfn(key) % t->nbuckets;
  HashNode** link = &t->buckets[pos->bucket];
  while (*link != nullptr) {
    if (t->cmpfn((*link)->key, key) == 0) {
      pos->link = link;
      pos->found = 1;
      return 1;
    }
    link = &(*link)->next;
  }
  pos->link = link;
  pos->found = 0;
  return 0;
}

int hash_find(HashPos* pos, hash_t* table, const void* key) {
  pos->found = 0;
  pos->bucket = 0;
  pos->link = nullptr;
  // The table is recorded even when the lookup cannot run, because hash_insert takes it from the
  // position to make the buckets again.
  pos->table = table;
  if (table == nullptr || table->buckets == nullptr || table->nbuckets == 0) return 0;
  return Locate(pos, key);
}

int hash_insert(HashPos* pos, const void* key, void* value) {
  hash_t* t = pos->table;
  // An all-zero table, such as hash_copy makes from a NULL source, has no bucket count to allocate
  // from and is refused here.
  if (t == nullptr || t->nbuckets == 0) return -1;
  if (t->buckets == nullptr) {
    t->buckets = static_cast<HashNode**>(SysCalloc(t->nbuckets, sizeof(HashNode*), __LINE__));
    // A link taken before hash_free would point into the old bucket array, so it is dropped and
    // worked out afresh below.
    pos->link = nullptr;
  }
  if (pos->link == nullptr) {
    // Located before the buckets existed: the chain's end is found now.
    pos->bucket = t->hashfn(key) % t->nbuckets;
    HashNode** link = &t->buckets[pos->bucket];
    while (*link != nullptr) link = &(*link)->next;
    pos->link = link;
  }
  HashNode* node = static_cast<HashNode*>(SysCalloc(1, sizeof(HashNode), __LINE__));
  node->key = const_cast<void*>(key);
  node->value = value;
  // Normally NULL, as the link is a chain's end. If another node was appended there after the
  // lookup, it is kept as the successor instead of being lost.
  node->next = *pos->link;
  *pos->link = node;
  t->count++;
  pos->found = 1;
  return 0;
}

void* hash_get(hash_t* table, const void* key) {
  HashPos pos;
  return hash_find(&pos, table, key) ? (*pos.link)->value : nullptr;
}

void* hash_replace(void* value, HashPos* pos) {
  if (pos == nullptr || !pos->found || pos->link == nullptr || *pos->link == nullptr) return nullptr;
  void* old = (*pos->link)->value;
  (*pos->link)->value = value;
  return old;
}

// One lookup serves both outcomes. On replacement the node keeps its old key pointer and the `key`
// passed in is not stored, so the caller still owns it. A NULL result can also mean that the old
// value was NULL.
void* hash_set(hash_t* table, const void* key, void* value) {
  HashPos pos;
  if (hash_find(&pos, table, key)) return hash_replace(value, &pos);
  hash_insert(&pos, key, value);
  return nullptr;
}

int hash_remove(hash_t* table, const void* key) {
  HashPos pos;
  if (!hash_find(&pos, table, key)) return 0;
  hash_erase(&pos);
  return 1;
}

int hash_begin(HashPos* pos, hash_t* table) {
  pos->table = table;
  pos->bucket = 0;
  return SeekBucket(pos, 0);
}

int hash_next(HashPos* pos) {
  if (!pos->found || pos->link == nullptr || *pos->link == nullptr) {
    pos->found = 0;
    return 0;
  }
  HashNode* node = *pos->link;
  if (node->next != nullptr) {
    // The link now lies inside the node just left, so that node must stay allocated while the
    // position is in use.
    pos->link = &node->next;
    return 1;
  }
  return SeekBucket(pos, pos->bucket + 1);
}

// Do not call hash_next after an erase that returned 1, or a node is skipped. In a chain A, B, C,
// erasing at B leaves the link at A's next, which now leads to C.
int hash_erase(HashPos* pos) {
  if (!pos->found || pos->link == nullptr || *pos->link == nullptr) {
    pos->found = 0;
    return 0;
  }
  HashNode* node = *pos->link;
  *pos->link = node->next;
  free(node);
  pos->table->count--;
  if (*pos->link != nullptr) return 1;
  return SeekBucket(pos, pos->bucket + 1);
}

void hash_free(hash_t* table) {
  if (table == nullptr) return;
  if (table->buckets != nullptr) {
    for (uint64_t b = 0; b < table->nbuckets; b++) {
      HashNode* node = table->buckets[b];
      while (node != nullptr) {
        // The successor must be read before the node is freed.
        HashNode* next = node->next;
        free(node);
        node = next;
      }
    }
    free(table->buckets);
  }
  // With buckets NULL, lookups find nothing and a second hash_free has nothing left to release;
  // nbuckets stays so that hash_insert can allocate again.
  table->buckets = nullptr;
  table->count = 0;
}

void hash_destroy(hash_t* table, hash_free_fn keyFree, hash_free_fn valueFree) {
  if (table == nullptr) return;
  if (table->buckets != nullptr) {
    for (uint64_t b = 0; b < table->nbuckets; b++) {
      // Nodes stay allocated during this pass, so next is still readable after the callbacks. A
      // pointer stored in two nodes is handed to its free function twice.
      for (HashNode* node = table->buckets[b]; node != nullptr; node = node->next) {
        if (keyFree != nullptr && node->key != nullptr) keyFree(node->key);
        if (valueFree != nullptr && node->value != nullptr) valueFree(node->value);
      }
    }
  }
  hash_free(table);
}

hash_t* hash_copy(hash_t* out, const hash_t* src, hash_copy_fn keyCopy, hash_copy_fn valueCopy) {
  if (out == nullptr) return nullptr;
  // The old content of `out` is overwritten, not freed, and `out` must not be `src`, which would
  // be wiped before it is read.
  memset(out, 0, sizeof *out);
  if (src == nullptr) return out;
  out->hashfn = src->hashfn;
  out->cmpfn = src->cmpfn;
  out->nbuckets = src->nbuckets;
  if (src->buckets == nullptr || src->nbuckets == 0) return out;
  out->buckets = static_cast<HashNode**>(SysCalloc(src->nbuckets, sizeof(HashNode*), __LINE__));
  for (uint64_t b = 0; b < src->nbuckets; b++) {
    // Appending through the address of the last next pointer keeps the chain order without
    // rescanning the chain.
    HashNode** tail = &out->buckets[b];
    for (const HashNode* node = src->buckets[b]; node != nullptr; node = node->next) {
      // The zeroed node leaves mark at 0; the source node's mark is not carried over.
      HashNode* copy = static_cast<HashNode*>(SysCalloc(1, sizeof(HashNode), __LINE__));
      copy->key = keyCopy != nullptr && node->key != nullptr ? keyCopy(node->key) : node->key;
      copy->value = valueCopy != nullptr && node->value != nullptr ? valueCopy(node->value) : node->value;
      *tail = copy;
      tail = &copy->next;
      out->count++;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hash and compare functions.

// One step of the string hash; c is the byte sign-extended to 64 bits.
static inline uint64_t Mix(uint64_t h, signed char c) { return (h >> 28) ^ (h << 4) ^ (uint64_t)(int64_t)c; }

// The unsigned cast is needed because tolower is undefined for negative values other than EOF,
// which bytes above 127 can be where char is signed.
static inline signed char Lower(char c) { return (signed char)tolower((unsigned char)c); }

// For "ab" the first step gives 97, the second (97 << 4) ^ 98 = 1650, which lands in bucket 0 of
// an 11-bucket table.
uint64_t hashfn_tstring(const void* key) {
  uint64_t h = 0;
  for (const char* p = static_cast<const char*>(key); *p != '\0'; p++) h = Mix(h, (signed char)*p);
  return h;
}

uint64_t hashfn_string(const void* key) { return key != nullptr ? hashfn_tstring(key) : 0; }

uint64_t hashfn_itstring(const void* key) {
  uint64_t h = 0;
  if (key == nullptr) return 0;
  for (const char* p = static_cast<const char*>(key); *p != '\0'; p++) h = Mix(h, Lower(*p));
  return h;
}

uint64_t hashfn_istring(const void* key) { return hashfn_itstring(key); }

uint64_t hashfn_buffer(const void* data, size_t length) {
  uint64_t h = 0;
  const char* p = static_cast<const char*>(data);
  for (size_t i = 0; i < length; i++) h = Mix(h, (signed char)p[i]);
  return h;
}

// The key is never dereferenced, so small integers cast to pointers work as keys. The arithmetic
// is unsigned and wraps on overflow.
uint64_t hashfn_int(const void* key) {
  uint64_t k = (uint64_t)reinterpret_cast<uintptr_t>(key);
  k += ~(k << 15);
  k ^= k >> 10;
  k *= 9;
  k ^= k >> 6;
  k += ~(k << 11);
  k ^= k >> 16;
  return k;
}

// Orders NULL before any string; 2 when both are strings.
static inline int NullOrder(const void* a, const void* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  return 2;
}

int hashcmp_tstring(const void* a, const void* b) {
  int order = NullOrder(a, b);
  // Only 2 from NullOrder lets strcmp run, so it never receives a NULL.
  return order != 2 ? order : strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

int hashcmp_string(const void* a, const void* b) { return hashcmp_tstring(a, b); }

int hashcmp_itstring(const void* a, const void* b) {
  int order = NullOrder(a, b);
  return order != 2 ? order : strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Compares instead of subtracting, since a 64-bit difference could overflow or lose its sign when
// cut to int.
int hashcmp_int(const void* a, const void* b) {
  int64_t x = (int64_t)reinterpret_cast<intptr_t>(a);
  int64_t y = (int64_t)reinterpret_cast<intptr_t>(b);
  return x == y ? 0 : (x > y ? 1 : -1);
}

int hashcmp_int_desc(const void* a, const void* b) {
  int64_t x = (int64_t)reinterpret_cast<intptr_t>(a);
  int64_t y = (int64_t)reinterpret_cast<intptr_t>(b);
  return x == y ? 0 : (x < y ? 1 : -1);
}
