// Ring queues of 32-bit values with a fixed capacity.
//
// A queue of capacity n has n + 1 slots: it is empty when head equals tail and
// full when the slot after the tail is the head.  The values lie in the slots
// after the head up to and including the tail; the head slot itself is unused,
// which is where QuePutFront puts a value that has to come out first.
#pragma once

#include <cstdint>

struct CmnQueue {
  uint32_t* slots;
  uint32_t slotCount;  // capacity + 1
  uint32_t head;
  uint32_t tail;
};

// Allocates capacity + 1 slots (tracked memory) and empties the queue.
// Returns 1, 0 for a NULL queue or a capacity without room for the extra slot.
int QueInit(CmnQueue* queue, uint32_t capacity);

// Appends `value` at the tail.  Returns 1, 0 when the queue is full.
int QuePut(CmnQueue* queue, uint32_t value);

// Takes the value at the head into *value.  Returns 1, 0 when the queue is
// empty (*value untouched).
int QueGet(CmnQueue* queue, uint32_t* value);

// Puts `value` before the head so that the next QueGet returns it.  Returns 1,
// 0 when the queue is full.
int QuePutFront(CmnQueue* queue, uint32_t value);

// Traces the slots at level 25 ("QUE[slot] = value").  Returns 1.
int QueDump(const CmnQueue* queue);

// Frees the slots *slots points to and sets *slots to NULL; called with the
// address of the queue's slots field.
void QueFree(uint32_t** slots);
