// Ring queues.  head and tail are slot indices modulo slotCount; the values
// occupy the slots (head, tail] going forward, so one slot always stays free
// and "full" (tail + 1 == head) differs from "empty" (tail == head).
#include "cmn/container/que.h"

#include "cmn/core/safemem.h"
#include "cmn/trace/dbg.h"

static const char rcsid[] = "$Id: /src/lib/cmn/que.cpp#1 $";

int QueInit(CmnQueue* queue, uint32_t capacity) {
  if (queue == nullptr || capacity == UINT32_MAX) return 0;
  queue->slotCount = capacity + 1;
  queue->slots = static_cast<uint32_t*>(safe_malloc((size_t)queue->slotCount * sizeof(uint32_t), rcsid, __LINE__));
  queue->head = 0;
  queue->tail = 0;
  return 1;
}

int QuePut(CmnQueue* queue, uint32_t value) {
  uint32_t next = (queue->tail + 1) % queue->slotCount;
  if (next == queue->head) return 0;
  queue->tail = next;
  queue->slots[next] = value;
  return 1;
}

int QueGet(CmnQueue* queue, uint32_t* value) {
  if (queue->head == queue->tail) return 0;
  queue->head = (queue->head + 1) % queue->slotCount;
  *value = queue->slots[queue->head];
  return 1;
}

int QuePutFront(CmnQueue* queue, uint32_t value) {
  uint32_t before = (queue->head + queue->slotCount - 1) % queue->slotCount;
  if (before == queue->tail) return 0;
  queue->slots[queue->head] = value;
  queue->head = before;
  return 1;
}

int QueDump(const CmnQueue* queue) {
  if (!DbgIsLevelOn(25)) return 1;
  for (uint32_t i = queue->tail; i < queue->head; i++) DbgPlain(25, "QUE[%u] = %u\n", i, queue->slots[i]);
  for (uint32_t i = queue->head + 1; i <= queue->tail; i++) DbgPlain(25, "QUE[%u] = %u\n", i, queue->slots[i]);
  return 1;
}

void QueFree(uint32_t** slots) {
  if (slots == nullptr) return;
  safe_free(*slots, rcsid, __LINE__);
  *slots = nullptr;
}
