// Doubly linked lists whose elements are named by stable indices.
//
// The elements live in an array_t and are numbered from 1 by their storage
// position; an index never moves, so callers keep indices as handles (the IPC
// handle numbers are such indices).  Unlinked elements go on a free list and
// are reused most recently freed first before the storage grows.  The payload
// is either a copy of a fixed-size block or, in pointer mode, one pointer.
#pragma once

#include <cstdint>

#include "cmn/container/array.h"

// Payload size that selects pointer mode.
#define LINK_POINTER_MODE 0xdeadbeefu

typedef void (*link_fn)(void* payload);

struct link_t {
  array_t elements;  // kind 0, item = {prev, next, payload}
  int32_t head;      // first live element, 0 for none
  int32_t tail;      // last live element, 0 for none
  int32_t freeHead;  // first free element, 0 for none
  int32_t count;     // live elements
  uint32_t mode;     // LINK_POINTER_MODE or 0
};

// One element; a free element has prev -1 and its next links the free list.
struct LinkElem {
  int32_t prev;
  int32_t next;
};

// Iteration kinds.
enum LinkIterKind { LINK_ITER_LIST = 0, LINK_ITER_FREE = 1, LINK_ITER_STORAGE = 2 };

struct LinkIter {
  int32_t kind;
  link_t* list;
  int32_t valid;    // 1: current and payload designate an element
  int32_t next;     // the element the next step goes to, 0 for none
  int32_t current;  // index of the designated element
  void* payload;    // its payload: the stored pointer in pointer mode, else the block's address
};

// Sets up an empty list for payload blocks of `payloadSize` bytes, or for
// pointers with LINK_POINTER_MODE.  Returns 0, -1 for a NULL list or a size
// too large for the element storage.
int link_init(link_t* list, uint32_t payloadSize);

// Inserts a new element after the live element `after` (0: at the head) with a
// copy of `payload` (pointer mode: the pointer itself; NULL stores nothing).
// A freed element is reused first.  Returns the new index and, when `it` is
// given, points it at the new element; 0 for a NULL list or an `after` that is
// not a live element.
int link_insert(LinkIter* it, link_t* list, int after, const void* payload);

// Unlinks a live element and puts it at the head of the free list.  Returns
// the address of its payload place (valid until the element is reused), NULL
// for an index that is not a live element.
void* link_unlink(link_t* list, int index);

// link_unlink that returns the payload: in pointer mode the stored pointer,
// whose slot is then cleared; else the payload's address.
void* link_remove(link_t* list, int index);

// Stores `source` into the payload place `place` of an element: the pointer
// itself in pointer mode, else a copy of the payload size.  A NULL source
// stores nothing.  Returns 1, 0 for a NULL list or place.
int link_setdata(const void* source, link_t* list, void* place);

// Points `it` at element `index`.  Returns 1 when it is a live element, else 0
// (the iterator is then invalid).
int link_iter_at(LinkIter* it, link_t* list, int index);

// Prepares an iteration: LINK_ITER_LIST from the head, LINK_ITER_FREE along the
// free list, LINK_ITER_STORAGE over every element from index 1; other kinds
// visit nothing.  Each link_iter_next then yields one element.
void link_iter_init(LinkIter* it, link_t* list, int kind);

// Steps to the next element.  Returns 1 and designates it, 0 at the end.  The
// step after it is decided now, so the designated element may be unlinked.
int link_iter_next(LinkIter* it);

// Calls fn on every element in storage order, free ones included (pointer
// mode: with the stored pointer, NULL for removed elements; else with the
// payload's address), then link_clear.  fn may be NULL.
void link_free(link_t* list, link_fn fn);

// Frees the element storage and empties the list; the payload mode and size
// stay for reuse.
void link_clear(link_t* list);
