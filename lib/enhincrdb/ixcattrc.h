// Services the catalogue library takes from its caller: the copy of the
// settings record made by IXCATInit, and trace and allocation helpers built
// on its callbacks.  A missing trace callback silences tracing; a missing or
// failing allocation callback makes allocation return NULL (or throw
// std::bad_alloc through IxAllocator), which the callers report as 200.
#pragma once

#include <cstddef>
#include <new>

#include "enhincrdb/ixcat.h"

// The settings of the open catalogue (all zero before IXCATInit).
extern daZeltrcRec ixcatSettings;

enum { IXCAT_LVL_PROGRESS = 100, IXCAT_LVL_FAIL = -2 };

// A progress line at level 100.
#define IxTrace(...)                                                                   \
  do {                                                                                 \
    if (ixcatSettings.traceFn != nullptr) ixcatSettings.traceFn(IXCAT_LVL_PROGRESS, __VA_ARGS__); \
  } while (0)

// A failure line at level -2: a trace header naming the module's source tag
// and the line, then the text.  Needs `rcsid` of the calling module.
#define IxTraceFail(...)                                                            \
  do {                                                                              \
    IxTraceHeader(rcsid, __LINE__, IXCAT_LVL_FAIL);                                 \
    if (ixcatSettings.traceFn != nullptr) ixcatSettings.traceFn(IXCAT_LVL_FAIL, __VA_ARGS__); \
  } while (0)

// Starts a trace entry through traceHeaderFn with an empty text.
void IxTraceHeader(const char* source, int line, int level);

// Allocates through mallocFn; NULL without a callback or when it fails.
void* IxMalloc(size_t size, const char* source, int line);

// Releases through freeFn; NULL is ignored.
void IxFree(void* block, const char* source, int line);

// Node storage of the library's containers, taken through the callbacks.
void* IxAllocNode(size_t size);
void IxFreeNode(void* block);

// Standard allocator over the callbacks; throws std::bad_alloc when no
// memory comes back, so container operations can be caught and reported.
template <class T>
struct IxAllocator {
  using value_type = T;
  IxAllocator() noexcept = default;
  template <class U>
  IxAllocator(const IxAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = IxAllocNode(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { IxFreeNode(p); }
  template <class U>
  bool operator==(const IxAllocator<U>&) const noexcept { return true; }
};

// Constructs a T in memory from the callbacks; throws std::bad_alloc.
template <class T>
T* IxNew() {
  void* p = IxAllocNode(sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return new (p) T();
}

// Destroys and releases what IxNew made; NULL is ignored.
template <class T>
void IxDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  IxFreeNode(object);
}
