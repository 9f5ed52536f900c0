// Index-linked lists.  Element i (from 1) is item i-1 of a kind-0 array whose
// items are {prev, next, payload}.  Live elements form a doubly linked chain
// head..tail through prev/next; free elements (prev -1) form a singly linked
// stack through next starting at freeHead.  The storage only grows until
// link_clear, so an index stays valid for its element until it is unlinked,
// and the free stack makes the most recently freed index the next one given
// out.  Element addresses change when the storage grows: code here never
// holds one across an append.
#include "cmn/container/link.h"

#include <cstring>

// Keeps lists in which callers hold an index rather than an address. link_insert takes an element
// from the free stack or appends one to the array, then joins it to its neighbours and stores the
// payload; link_unlink joins the neighbours again and pushes the index on the stack. Live guards
// the functions that take an index from the caller, while Elem reaches free elements as well. A
// LinkIter holds its next step in advance, as set by Designate.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/link.cpp#1 $";

static const int kPayloadOffset = 8;

static LinkElem* Elem(const link_t* list, int index) {
  return static_cast<LinkElem*>(array_get(&list->elements, index - 1));
}

// The head has prev 0 and a free element -1, so the sign alone tells live from free. Index 0 asks
// for array item -1 and counts on a null answer.
static LinkElem* Live(const link_t* list, int index) {
  LinkElem* e = Elem(list, index);
  return e != nullptr && e->prev >= 0 ? e : nullptr;
}

static void* PayloadPlace(LinkElem* e) { return reinterpret_cast<char*>(e) + kPayloadOffset; }

static bool PointerMode(const link_t* list) { return list->mode == LINK_POINTER_MODE; }

static void* PayloadOf(const link_t* list, LinkElem* e) {
  void* place = PayloadPlace(e);
  return PointerMode(list) ? *static_cast<void**>(place) : place;
}

// The next step is settled here because link_unlink overwrites e->next with the free list's link.
// In 1, 2, 3 with 2 designated, next stays 3 even after 2 is unlinked.
static void Designate(LinkIter* it, const link_t* list, int index, LinkElem* e) {
  it->valid = 1;
  it->current = index;
  it->payload = PayloadOf(list, e);
  if (it->kind == LINK_ITER_STORAGE) {
    it->next = index < list->elements.count ? index + 1 : 0;
  } else {
    it->next = e->next;
  }
}

static void Invalidate(LinkIter* it) {
  it->valid = 0;
  it->current = 0;
  it->next = 0;
  it->payload = nullptr;
}

int link_init(link_t* list, uint32_t payloadSize) {
  if (list == nullptr) return -1;
  memset(list, 0, sizeof *list);
  // Adding in 64 bits keeps a huge size from wrapping: 0xffffffff + 8 would be 7 in 32 bits and
  // pass the check.
  uint64_t elementSize = kPayloadOffset + (payloadSize == LINK_POINTER_MODE ? 8 : (uint64_t)payloadSize);
  if (elementSize > INT32_MAX) return -1;
  array_init(&list->elements, ARRAY_INLINE | 0x100, (int)elementSize, static_cast<array_destroy_fn>(nullptr));
  list->mode = payloadSize == LINK_POINTER_MODE ? LINK_POINTER_MODE : 0;
  return 0;
}

int link_insert(LinkIter* it, link_t* list, int after, const void* payload) {
  if (it != nullptr) {
    it->kind = LINK_ITER_LIST;
    it->list = list;
    Invalidate(it);
  }
  if (list == nullptr || (after != 0 && Live(list, after) == nullptr)) return 0;

  int index;
  LinkElem* e;
  if (list->freeHead > 0 && list->freeHead <= list->elements.count) {
    index = list->freeHead;
    e = Elem(list, index);
    // Popping must come before e->next is set below. The old payload bytes stay, so with a NULL
    // payload a reused element still shows them.
    list->freeHead = e->next;
  } else {
    index = list->elements.count + 1;
    e = static_cast<LinkElem*>(array_set(&list->elements, index - 1, nullptr));  // zeroed
    if (e == nullptr) return 0;
  }

  // The append may have moved the storage, so neighbours are looked up by index only now.
  // Inserting 3 after 1 in the list 1, 2 gives next 2, then 1.next = 3 and 2.prev = 3.
  int next = after != 0 ? Elem(list, after)->next : list->head;
  e->prev = after;
  e->next = next;
  if (after != 0) {
    Elem(list, after)->next = index;
  } else {
    list->head = index;
  }
  if (next != 0) {
    Elem(list, next)->prev = index;
  } else {
    list->tail = index;
  }
  link_setdata(payload, list, PayloadPlace(e));
  list->count++;
  // Comes after the payload is stored, because in pointer mode Designate reads the pointer out of
  // the element.
  if (it != nullptr) Designate(it, list, index, e);
  return index;
}

void* link_unlink(link_t* list, int index) {
  if (list == nullptr) return nullptr;
  LinkElem* e = Live(list, index);
  if (e == nullptr) return nullptr;
  if (e->prev != 0) {
    Elem(list, e->prev)->next = e->next;
  } else {
    list->head = e->next;
  }
  if (e->next != 0) {
    Elem(list, e->next)->prev = e->prev;
  } else {
    list->tail = e->prev;
  }
  e->next = list->freeHead;
  // From here Live refuses the index, so a second unlink cannot push it on the free stack twice.
  e->prev = -1;
  list->freeHead = index;
  list->count--;
  return PayloadPlace(e);
}

void* link_remove(link_t* list, int index) {
  void* place = link_unlink(list, index);
  if (place == nullptr || !PointerMode(list)) return place;
  // The slot is cleared once the pointer is read, so link_free later passes NULL for this element
  // and not a pointer the caller now owns.
  void* stored = *static_cast<void**>(place);
  *static_cast<void**>(place) = nullptr;
  return stored;
}

int link_setdata(const void* source, link_t* list, void* place) {
  if (list == nullptr || place == nullptr) return 0;
  if (source == nullptr) return 1;
  if (PointerMode(list)) {
    *static_cast<void**>(place) = const_cast<void*>(source);
  } else {
    memcpy(place, source, (size_t)(list->elements.blksz - kPayloadOffset));
  }
  return 1;
}

int link_iter_at(LinkIter* it, link_t* list, int index) {
  it->kind = LINK_ITER_LIST;
  it->list = list;
  Invalidate(it);
  LinkElem* e = list != nullptr ? Live(list, index) : nullptr;
  if (e == nullptr) return 0;
  Designate(it, list, index, e);
  return 1;
}

void link_iter_init(LinkIter* it, link_t* list, int kind) {
  it->kind = kind;
  it->list = list;
  Invalidate(it);
  if (list == nullptr) return;
  switch (kind) {
    case LINK_ITER_LIST:
      it->next = list->head;
      break;
    case LINK_ITER_FREE:
      it->next = list->freeHead;
      break;
    case LINK_ITER_STORAGE:
      it->next = list->elements.count > 0 ? 1 : 0;
      break;
    default:
      break;
  }
}

int link_iter_next(LinkIter* it) {
  int index = it->next;
  LinkElem* e = it->list != nullptr && index > 0 ? Elem(it->list, index) : nullptr;
  if (e == nullptr) {
    Invalidate(it);
    return 0;
  }
  Designate(it, it->list, index, e);
  return 1;
}

void link_free(link_t* list, link_fn fn) {
  if (list == nullptr) return;
  if (fn != nullptr) {
    // In pointer mode fn must accept NULL, and it also gets pointers that link_unlink left in
    // their slots.
    for (int i = 1; i <= list->elements.count; i++) fn(PayloadOf(list, Elem(list, i)));
  }
  link_clear(list);
}

void link_clear(link_t* list) {
  if (list == nullptr) return;
  array_free(&list->elements);
  list->head = 0;
  list->tail = 0;
  list->freeHead = 0;
  list->count = 0;
}
