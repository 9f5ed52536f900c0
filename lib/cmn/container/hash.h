// Chained hash tables with caller-supplied hash and compare functions.
//
// The bucket count is fixed when the table is set up (no rehashing); each
// bucket holds a singly linked chain in insertion order.  Keys and values are
// the caller's pointers: the table copies neither, so the caller keeps a key
// alive and unchanged while it is in the table.  Buckets and nodes come from
// the C library's allocator; running out of memory ends the process through
// the allocation-failure path of the tracked allocator.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t (*hash_fn)(const void* key);
// Compares a node's key with a looked-up key: 0 when equal.
typedef int (*hash_cmp_fn)(const void* nodeKey, const void* key);
typedef void (*hash_free_fn)(void* item);
typedef void* (*hash_copy_fn)(const void* item);

struct HashNode {
  HashNode* next;
  void* key;
  void* value;
  intptr_t mark;  // 0 here; free for the owner of the table
};

struct hash_t {
  hash_fn hashfn;
  hash_cmp_fn cmpfn;
  HashNode** buckets;  // nbuckets chain heads; NULL after hash_free until the next insert
  uint64_t nbuckets;
  uint64_t count;
};

// A located position and the iteration cursor.  `link` is the address of the
// pointer that leads to the node: a bucket slot or the previous node's next.
struct HashPos {
  int32_t found;  // 1: *link is a node (found key / current node)
  uint64_t bucket;
  HashNode** link;
  hash_t* table;
};

// Sets up an empty table with 997 buckets for size 0, else hash_prime(size).
// Returns table (NULL for a NULL table).
hash_t* hash_init(hash_t* table, hash_fn hashfn, hash_cmp_fn cmpfn, uint64_t size);
hash_t* hash_new(hash_t* table, hash_fn hashfn, hash_cmp_fn cmpfn, uint64_t size);

// The smallest bucket count of the prime table not below n (968897 above it).
uint64_t hash_prime(uint64_t n);

// Looks `key` up.  Returns 1 and a position on its node when found; else 0
// and the position of the end of the key's chain, ready for hash_insert (no
// link at all for a NULL table or a table without buckets).
int hash_find(HashPos* pos, hash_t* table, const void* key);

// Puts a new node {key, value} at a position hash_find did not find; buckets
// freed by hash_free are made again.  The position then designates the new
// node.  Returns 0, or -1 for a position without a table.
int hash_insert(HashPos* pos, const void* key, void* value);

// The value stored under `key`, NULL when the key is absent.
void* hash_get(hash_t* table, const void* key);

// Replaces the value of `key` and returns the old one, or inserts the key and
// returns NULL.
void* hash_set(hash_t* table, const void* key, void* value);

// Replaces the value at a found position and returns the old one; NULL (and
// nothing changed) for a position that was not found.
void* hash_replace(void* value, HashPos* pos);

// Removes the node of `key` (key and value untouched).  Returns 1 when a node
// was removed, 0 when the key was absent.
int hash_remove(hash_t* table, const void* key);

// Starts an iteration: bucket order, then chain order.  Returns 1 when the
// position designates a node, 0 for an empty table.
int hash_begin(HashPos* pos, hash_t* table);

// Steps to the next node.  Returns 1 when the position designates one, 0 at
// the end.
int hash_next(HashPos* pos);

// Frees the node at the position (key and value untouched); the position then
// designates the node that followed it, so erasing while iterating visits every
// remaining node once.  Returns 1 when that is a node, 0 at the end.
int hash_erase(HashPos* pos);

// Frees every node and the buckets; keys and values are untouched.  The table
// keeps its functions and bucket count and can be filled again.
void hash_free(hash_t* table);

// Calls keyFree on every non-NULL key and valueFree on every non-NULL value
// (either function may be NULL), then hash_free.
void hash_destroy(hash_t* table, hash_free_fn keyFree, hash_free_fn valueFree);

// Makes `out` a copy of `src` with the same functions, bucket count and chain
// order; keys and values pass through keyCopy / valueCopy when given (NULL ones
// stay NULL), else the pointers are shared.  A NULL src gives an all-zero
// table.  Returns out.
hash_t* hash_copy(hash_t* out, const hash_t* src, hash_copy_fn keyCopy, hash_copy_fn valueCopy);

// String hash: h = (h >> 28) ^ (h << 4) ^ c over the sign-extended bytes.  The
// key must not be NULL.
uint64_t hashfn_tstring(const void* key);
// The same; NULL or empty gives 0.
uint64_t hashfn_string(const void* key);
// The same over the lower-case bytes; NULL or empty gives 0.
uint64_t hashfn_itstring(const void* key);
uint64_t hashfn_istring(const void* key);
// The same over `length` bytes; length 0 gives 0.
uint64_t hashfn_buffer(const void* data, size_t length);
// Integer mix of the key's pointer value taken as a number.
uint64_t hashfn_int(const void* key);

// strcmp of two strings; a NULL sorts before any string, two NULLs are equal.
int hashcmp_tstring(const void* a, const void* b);
int hashcmp_string(const void* a, const void* b);
// The same, ignoring case.
int hashcmp_itstring(const void* a, const void* b);
// Keys taken as numbers: 0 equal, 1 when a > b, -1 otherwise.
int hashcmp_int(const void* a, const void* b);
// Keys taken as numbers: 0 equal, 1 when a < b, -1 otherwise.
int hashcmp_int_desc(const void* a, const void* b);
