// The settings copy of the catalogue library and the thin adapters from its
// trace and allocation needs to the caller's callbacks.
#include "enhincrdb/ixcattrc.h"

static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcattrc.cpp#1 $";

daZeltrcRec ixcatSettings;

void IxTraceHeader(const char* source, int line, int level) {
  if (ixcatSettings.traceHeaderFn != nullptr) ixcatSettings.traceHeaderFn(source, line, level, "");
}

void* IxMalloc(size_t size, const char* source, int line) {
  if (ixcatSettings.mallocFn == nullptr) return nullptr;
  return ixcatSettings.mallocFn(size, source, line);
}

void IxFree(void* block, const char* source, int line) {
  if (block == nullptr || ixcatSettings.freeFn == nullptr) return;
  ixcatSettings.freeFn(block, source, line);
}

void* IxAllocNode(size_t size) { return IxMalloc(size, rcsid, __LINE__); }

void IxFreeNode(void* block) { IxFree(block, rcsid, __LINE__); }
