// Module context and data slots.
//
// Every module keeps its per-process state in one record that hangs in a
// fixed, numbered slot of the context record `cmnGlobal` points to.  A module
// asks for its record with `CmnCtxGet` (descriptor, slot); the record is made on
// first use and released either by the module itself (`CmnCtxFreeSlot`) or by
// the sweep of the whole context (`CmnCtxFreeAll`, `CmnCtxExit`).  A slot table
// of NULL means "no context": every slot operation then does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Slot numbers; they are the same in every program of the system.
enum CmnSlotNumber {
  CMN_SLOT_DBGSTACK = 0,
  CMN_SLOT_DBGSTREAM = 1,
  CMN_SLOT_DBGLOG = 2,
  CMN_SLOT_STRMSG = 3,
  CMN_SLOT_ERH = 4,
  CMN_SLOT_CMN = 5,
  CMN_SLOT_IPC = 6,
  CMN_SLOT_PARSER = 10,
  CMN_SLOT_RDA = 11,
  CMN_SLOT_BDA = 12,
  CMN_SLOT_DACMN = 13,
  CMN_SLOT_DAE = 30,
  CMN_SLOT_COUNT = 32
};

// Context flags word bits.
#define CMN_FLAG_FORKED_CHILD 0x40u

struct PtdDescriptor;

typedef void (*PtdInitFn)(void* instance);
typedef void (*PtdExitFn)(void* instance);
typedef void (*PtdDestroyFn)(void* instance, int slot);
typedef void (*PtdInheritFn)(void* source, void* instance, const PtdDescriptor* descriptor);

// One exported, constant descriptor per module.  `staticBlock` is a zeroed
// static area of `size` bytes, or NULL for a record allocated on the heap.
struct PtdDescriptor {
  const char* name;
  void* staticBlock;
  size_t size;
  PtdInitFn init;
  PtdExitFn exit;
  PtdDestroyFn destroy;
  PtdInheritFn inherit;
};

struct CmnSlot {
  const PtdDescriptor* descriptor;  // stays recorded after the instance is freed
  void* instance;                   // NULL: the slot is empty
};

// The context record.  Field order is part of the layout contract checked by
// `CmnSetGlobal` through `recordSize`.
struct CmnGlobalRec {
  int32_t recordSize;
  CmnSlot* slots;              // NULL: the context has no slots
  int32_t usageCount;          // raised by CmnInit, lowered by CmnExit
  int32_t initialised;         // 1 after a successful CmnInit
  uint64_t startTime;          // 100-ns ticks since 1601, set by the first CmnInit
  void* strMsgConfig;          // string-message limits, made on demand
  char hostName[65];           // canonical, lower-case local host name
  char nodeName[65];           // the name shown in error reports
  char cellManager[65];        // from the cell_server file
  char cellManagerCanon[65];   // canonical cell manager (or host) name
  char userName[256];          // effective user
  char groupName[256];         // effective group
  char locale[256];            // locale sent with inet-service requests
  int32_t traceActive;         // set by the trace module while tracing is on
  uint32_t flags;              // CMN_FLAG_FORKED_CHILD and friends
  int32_t cmnFirewallMode;     // firewall word of the cell
  void* ipcGlobal;             // IPC library settings
  void* catalogueState;        // open message catalogues
  void* globalOptions;         // the cell's global options record
};

// The current context record; at start a static default record.
extern CmnGlobalRec* cmnGlobal;

// Returns the current context record (never NULL unless a caller set NULL).
CmnGlobalRec* CmnGetGlobal(void);

// Makes `record` current.  Two non-NULL records of different recordSize are a
// broken invariant: fatal assertion (internal error, report, abort).
void CmnSetGlobal(CmnGlobalRec* record);

// Returns the slot's instance in the current context, creating it on first
// use (zeroed static block or zeroed heap block, then init).  NULL only when
// the context has no slot table.  A heap record that cannot be allocated takes
// the allocation-failure path (error 1024, exit 3); init never sees NULL.
void* CmnCtxGet(const PtdDescriptor* descriptor, int slot);

// The instance stored in `slot` of `table` without creating anything; NULL for
// a NULL table, an out-of-range slot or an empty slot.
void* CmnCtxSlotData(CmnSlot* table, int slot);

// Stores the (descriptor, instance) pair in the current context and returns
// the instance; NULL (nothing stored) without a slot table.
void* CmnCtxSetSlot(const PtdDescriptor* descriptor, int slot, void* instance);

// For each set slot of `other` whose descriptor has an inherit hook, gets this
// context's instance (creating it) and calls inherit(other, this, descriptor).
void CmnCtxInherit(CmnSlot* other);

// Releases one slot: destroy hook, free of a heap record of non-zero size,
// instance cleared (descriptor kept).  Nothing for NULL table/instance/descriptor.
void CmnCtxFreeSlot(CmnSlot* table, int slot);

// Releases every slot of the current context, 31 down to 0, in two passes so
// that records re-created by a destroy hook of the first pass are released too.
void CmnCtxFreeAll(void);

// Sets the forked-child flag, runs every exit hook (slot 0 upwards), then
// CmnCtxFreeAll.  Nothing at all without a slot table.
void CmnCtxExit(void);

// ORs bits into the context flags word and returns the former word (0 and no
// change without a context).
uint32_t CmnSetGlobalFlags(uint32_t bits);
