// Module context and data slots: creation on first use, release, exit sweep.
#include "cmn/core/ctx.h"

#include <cstdlib>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"

// Keeps one record for a module in each numbered slot of the context that cmnGlobal points to.
// CmnCtxGet fills an empty slot on demand from the module's descriptor and CmnCtxFreeSlot empties
// it by the same descriptor, which therefore decides how the memory is obtained and given back.
// The sweeps CmnCtxFreeAll and CmnCtxExit are built on CmnCtxFreeSlot. No function here takes a
// lock.
static const char rcsid[] = "$Id: /src/lib/cmn/ctx.cpp#1 $";

static CmnSlot cmnDefaultSlots[CMN_SLOT_COUNT];

// The values are positional: a field added to CmnGlobalRec needs its value at the same place here.
static CmnGlobalRec cmnDefaultGlobal = {
    (int32_t)sizeof(CmnGlobalRec),
    cmnDefaultSlots,
    0,
    0,
    0,
    nullptr,
    "hostname_unknown",
    "hostname_unknown",
    "unnamed",
    "",
    "unnamed",
    "unnamed",
    "C",
    0,
    0,
    0,
    nullptr,
    nullptr,
    nullptr,
};

CmnGlobalRec* cmnGlobal = &cmnDefaultGlobal;

static bool SlotInRange(int slot) { return slot >= 0 && slot < CMN_SLOT_COUNT; }

CmnGlobalRec* CmnGetGlobal(void) { return cmnGlobal; }

void CmnSetGlobal(CmnGlobalRec* record) {
  if (cmnGlobal != nullptr && record != nullptr && cmnGlobal->recordSize != record->recordSize) {
    ErhAssert("CmnSetGlobal", rcsid, __LINE__);
  }
  cmnGlobal = record;
}

void* CmnCtxGet(const PtdDescriptor* descriptor, int slot) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr || !SlotInRange(slot)) return nullptr;
  CmnSlot* s = &cmnGlobal->slots[slot];
  if (s->instance != nullptr) return s->instance;

  s->descriptor = descriptor;
  void* instance;
  if (descriptor->staticBlock != nullptr) {
    // Cleared at each creation, because the block still holds what the last user left in it before
    // the slot was released.
    memset(descriptor->staticBlock, 0, descriptor->size);
    instance = descriptor->staticBlock;
  } else {
    // Heap records stay outside the tracked allocator.  A record of size 0
    // still needs a non-NULL instance; it is never freed, so it is static.
    static char zeroSizedRecord;
    if (descriptor->size == 0) {
      instance = &zeroSizedRecord;
    } else {
      instance = calloc(1, descriptor->size);
      if (instance == nullptr) SafememOutOfMemory(descriptor->size, rcsid, __LINE__);
    }
  }
  // Stored before init runs, so an init hook that asks for its own slot gets this record instead
  // of recursing.
  s->instance = instance;
  if (descriptor->init != nullptr) descriptor->init(instance);
  return instance;
}

void* CmnCtxSlotData(CmnSlot* table, int slot) {
  if (table == nullptr || !SlotInRange(slot)) return nullptr;
  return table[slot].instance;
}

void* CmnCtxSetSlot(const PtdDescriptor* descriptor, int slot, void* instance) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr || !SlotInRange(slot)) return nullptr;
  cmnGlobal->slots[slot].descriptor = descriptor;
  cmnGlobal->slots[slot].instance = instance;
  return instance;
}

void CmnCtxInherit(CmnSlot* other) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr || other == nullptr) return;
  for (int i = 0; i < CMN_SLOT_COUNT; i++) {
    const PtdDescriptor* d = other[i].descriptor;
    if (other[i].instance == nullptr || d == nullptr || d->inherit == nullptr) continue;
    // A record made here has been through init before inherit sees it; one already in the slot is
    // used as it is.
    void* mine = CmnCtxGet(d, i);
    d->inherit(other[i].instance, mine, d);
  }
}

void CmnCtxFreeSlot(CmnSlot* table, int slot) {
  if (table == nullptr || !SlotInRange(slot)) return;
  CmnSlot* s = &table[slot];
  if (s->instance == nullptr || s->descriptor == nullptr) return;
  const PtdDescriptor* d = s->descriptor;
  void* instance = s->instance;
  if (d->destroy != nullptr) d->destroy(instance, slot);
  // The descriptor alone decides, so an instance stored by CmnCtxSetSlot under a heap descriptor
  // of non-zero size must come from malloc or calloc.
  if (d->staticBlock == nullptr && d->size != 0) free(instance);
  s->instance = nullptr;
}

void CmnCtxFreeAll(void) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr) return;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = CMN_SLOT_COUNT - 1; i >= 0; i--) CmnCtxFreeSlot(cmnGlobal->slots, i);
  }
}

void CmnCtxExit(void) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr) return;
  // Set before the loop so that the exit hooks already see the flag. All of them run before the
  // first release, so an exit hook can still use the records of other modules.
  cmnGlobal->flags |= CMN_FLAG_FORKED_CHILD;
  for (int i = 0; i < CMN_SLOT_COUNT; i++) {
    CmnSlot* s = &cmnGlobal->slots[i];
    if (s->instance != nullptr && s->descriptor != nullptr && s->descriptor->exit != nullptr) {
      s->descriptor->exit(s->instance);
    }
  }
  CmnCtxFreeAll();
}

uint32_t CmnSetGlobalFlags(uint32_t bits) {
  if (cmnGlobal == nullptr) return 0;
  uint32_t old = cmnGlobal->flags;
  cmnGlobal->flags |= bits;
  return old;
}
