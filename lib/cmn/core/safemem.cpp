// Tracked memory: counted, traced allocation with an optional table of live
// blocks.  The table is a flat array searched linearly: an entry with a NULL
// address is free, and a block's entry is found by its address.  It exists
// only while ZR4MEMORYTRACING is on, so the normal cost of an operation is a
// level test, a counter increment and a state test.
#include "cmn/core/safemem.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"

// Wraps the C allocation calls with trace output, counters and a fatal failure path, and can
// record live blocks in a table. Each allocating wrapper calls the C library, goes to FailurePath
// on NULL, and otherwise passes the result to TableUpdate, so callers need no NULL check after a
// nonzero request. All state sits in `sm`; the first counted operation reads the environment to
// decide on tracing unless SafememTraceInit ran earlier. The memset and memcpy wrappers use the
// same table to check their ranges, and SafememTraceEnd dumps and drops it.
static const char rcsid[] = "$Id: /src/lib/cmn/safemem.cpp#1 $";

enum { LVL_MALLOC = 501, LVL_REALLOC = 502, LVL_FREE = 503, LVL_CALLOC = 504, LVL_MEMOP = 505, LVL_TABLE = 509 };

// Declared ahead because the initializer of `sm` already refers to both handlers.
static void DefaultAllocHandler(void);
static void DefaultReallocHandler(void);

static struct {
  int32_t tracing;  // -1 undecided, 0 off, 1 on
  int32_t highest;  // one more than the highest index ever used
  MemTabEntry* table;
  const char* logBase;
  FILE* log;
  // Indexed by the SAFEMEM_ kind. The dump prints the slots as malloc, calloc, realloc and free,
  // so the constants must keep that order.
  int32_t counters[4];
  SafememFailureHandler allocHandler;
  SafememFailureHandler reallocHandler;
} sm = {-1, 0, nullptr, nullptr, nullptr, {0, 0, 0, 0}, DefaultAllocHandler, DefaultReallocHandler};

// Set while the failure path runs: under real exhaustion the report itself
// may allocate and fail again.
static volatile int inFailurePath = 0;

static const char* InnermostFunction(void) { return DbgGetFcnFromStack(0); }

static bool TraceActive(void) { return cmnGlobal != nullptr && cmnGlobal->traceActive; }

void SafememTraceLog(const char* format, ...) {
  va_list ap;
  if (DbgIsLevelOn(LVL_TABLE)) {
    // A va_list is used up by the call that reads it, so each of the two outputs starts its own.
    va_start(ap, format);
    DbgPlainV(LVL_TABLE, format, ap);
    va_end(ap);
  }
  if (sm.log != nullptr) {
    va_start(ap, format);
    vfprintf(sm.log, format, ap);
    va_end(ap);
    fputc('\n', sm.log);
  }
}

// Returns 1 when tracing is on and 0 when it is off. A log file that cannot be opened does not
// turn tracing off; the messages then go just to the trace level.
int SafememTraceInit(const char* logBase) {
  const char* value = getenv("ZR4MEMORYTRACING");
  // atoi gives 0 for text that is not a number, so a value such as "yes" leaves tracing off.
  if (value == nullptr || atoi(value) <= 0) {
    // Storing 0 in place of -1 keeps later operations from reading the environment again.
    sm.tracing = 0;
    return 0;
  }
  sm.tracing = 1;
  sm.logBase = logBase != nullptr ? logBase : getenv("ZR4MEMORYTRACINGLOGFILE");
  if (sm.logBase == nullptr) {
    SafememTraceLog("Tracing started.");
    return 1;
  }
  char path[1024];
  // The process id keeps processes with the same base apart: base "/tmp/x" in process 42 gives
  // "/tmp/x_memtrace_42.log".
  snprintf(path, sizeof path, "%s_memtrace_%d.log", sm.logBase, (int)getpid());
  // Appends to an existing log, and the descriptor is closed on exec so that started programs do
  // not inherit it.
  sm.log = fopen(path, "ae");
  // Without buffering, the lines written before a crash are already in the file.
  if (sm.log != nullptr) setvbuf(sm.log, nullptr, _IONBF, 0);
  SafememTraceLog("Tracing started.");
  return 1;
}

// `oldKey` is the old block's address as a number: after realloc or free it
// is only a key of the table, never a pointer to use.
static void TableUpdate(int kind, uintptr_t oldKey, void* newBlock, size_t size, const char* source, int line) {
  // Counted before the tracing test, so the totals are kept with tracing off as well.
  sm.counters[kind]++;
  if (sm.tracing == -1) SafememTraceInit(nullptr);
  if (sm.tracing != 1) return;
  if (sm.table == nullptr) {
    // Uses plain calloc, since safe_calloc would come back into this function. If it fails, the
    // operation goes on untracked and the next one tries again.
    sm.table = static_cast<MemTabEntry*>(calloc(SAFEMEM_TABLE_SIZE, sizeof(MemTabEntry)));
    if (sm.table == nullptr) return;
  }
  // One search serves both uses: key 0 stops at the first free entry for a new block, and any
  // other key stops at the entry of the old block.
  int i = 0;
  while (i < SAFEMEM_TABLE_SIZE && reinterpret_cast<uintptr_t>(sm.table[i].address) != oldKey) i++;
  // Either the table is full or the old block was never entered, for example because it was
  // allocated before tracing began. The event is logged and the memory operation itself still
  // stands.
  if (i == SAFEMEM_TABLE_SIZE) {
    SafememTraceLog("{i=%d} MEMTAB FAILURE ALLOCATION: oldptr=%p; newptr=%p; size=%lld; name=%s; line=%d; fcn:%s", i,
                    reinterpret_cast<void*>(oldKey), newBlock, (long long)size, source, line, InnermostFunction());
    return;
  }
  MemTabEntry* e = &sm.table[i];
  if (oldKey != 0) {
    SafememTraceLog("{i=%d} MEMTAB REMOVE OLD ENTRY: ptr=%p; size=%lld; name=%s; line=%d; fcn:%s", i, e->address,
                    (long long)e->size, e->source, e->line, InnermostFunction());
  }
  if (newBlock != nullptr) {
    SafememTraceLog("{i=%d} MEMTAB ADD NEW ENTRY: ptr=%p; size=%lld; name=%s; line=%d; fcn:%s", i, newBlock,
                    (long long)size, source, line, InnermostFunction());
  }
  if (TraceActive()) DbgDumpStack(LVL_TABLE);
  // A NULL address is what marks the entry as free, so a release needs no separate step. A realloc
  // overwrites the entry in place and keeps its index.
  e->address = newBlock;
  e->size = newBlock != nullptr ? (int64_t)size : 0;
  // Just the pointer is stored, so the name must outlive the entry, as a __FILE__ literal does.
  e->source = source;
  e->line = line;
  // Grows and does not shrink on release, so it bounds the dump: using index 4 sets it to 5 even
  // if that block is freed later.
  if (i + 1 > sm.highest) sm.highest = i + 1;
}

// Writes the failure to the error record, debug.log and the handler.  `kind`
// selects the texts; the caller's place goes into the mark (malloc, calloc) or
// into the report place (realloc).
[[noreturn]] static void FailurePath(int kind, size_t count, size_t elsize, const char* source, int line) {
  // Must come first, as the trace and report calls below may change errno.
  int err = errno;
  if (inFailurePath) {
    // Re-entered from the report of an earlier failure: nothing more can be
    // trusted to work, so leave with one raw line.
    static const char msg[] = "safemem: allocation failed while reporting an allocation failure\n";
    // A direct write needs no stdio buffer, and _exit skips the exit handlers, which might
    // allocate again.
    ssize_t ignored = cmnSys.write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(3);
  }
  // Not cleared again, because this path does not return.
  inFailurePath = 1;

  const char* fcn = "safe_malloc";
  const char* callName = "MALLOC CALL";
  int markLine = __LINE__;
  if (kind == SAFEMEM_MALLOC) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "MALLOC failed Size=%llu", (unsigned long long)count);
  } else if (kind == SAFEMEM_CALLOC) {
    fcn = "safe_calloc";
    callName = "CALLOC CALL";
    markLine = __LINE__;
    DbgPlain(LVL_CALLOC, "CALLOC failed nelem=%llu elsize=%llu", (unsigned long long)count,
             (unsigned long long)elsize);
  } else {
    fcn = "safe_realloc";
    callName = "REALLOC CALL";
    markLine = __LINE__;
  }
  ErhMark(ERH_NOMEM, err, fcn, ERH_SEV_CRITICAL, rcsid, markLine);

  // The mark was just made with this file's own place. For malloc and calloc it is replaced by the
  // caller's place, so the record leads to the code that asked for the memory; for realloc the
  // mark stays and the caller goes into the report fields.
  ErhPtd* rec = ErhGetErrorPtr();
  if (rec != nullptr) {
    if (kind == SAFEMEM_REALLOC) {
      snprintf(rec->reportSource, sizeof rec->reportSource, "%s", DbgSourceName(source));
      rec->reportLine = line;
      snprintf(rec->reportFunction, sizeof rec->reportFunction, "%s", callName);
    } else {
      snprintf(rec->markSource, sizeof rec->markSource, "%s", DbgSourceName(source));
      rec->markLine = line;
      snprintf(rec->markFunction, sizeof rec->markFunction, "%s", callName);
    }
  }

  const char* prog = CmnGetProgName();
  if (kind == SAFEMEM_MALLOC) {
    DbgLogFull(rcsid, __LINE__, prog, getpid(), 0, nullptr, "MALLOC failed Size=%llu, errcode=%d",
               (unsigned long long)count, err);
  } else if (kind == SAFEMEM_CALLOC) {
    DbgLogFull(rcsid, __LINE__, prog, getpid(), 0, nullptr, "CALLOC failed nelem=%llu elsize=%llu, errcode=%d",
               (unsigned long long)count, (unsigned long long)elsize, err);
  } else {
    DbgLogFull(rcsid, __LINE__, prog, getpid(), 0, nullptr, "REALLOC failed Size=%llu, errcode=%d",
               (unsigned long long)count, err);
  }

  SafememFailureHandler handler = kind == SAFEMEM_REALLOC ? sm.reallocHandler : sm.allocHandler;
  // A handler is expected to end the process. If it returns, the assert below takes over, so no
  // caller continues with a NULL block.
  if (handler != nullptr) handler();
  ErhAssert(fcn, rcsid, __LINE__);
}

static void DefaultAllocHandler(void) {
  ErhReportMarkedText("MALLOC CALL", rcsid, __LINE__);
  // exit runs the registered exit handlers. If one of them fails to allocate, the guard in
  // FailurePath ends the process with its raw line.
  exit(3);
}

static void DefaultReallocHandler(void) {
  ErhReportMarkedText("REALLOC CALL", rcsid, __LINE__);
  exit(3);
}

// For callers that found the exhaustion themselves; it is reported like a failed malloc of `size`
// bytes and does not return.
void SafememOutOfMemory(size_t size, const char* source, int line) {
  FailurePath(SAFEMEM_MALLOC, size, 0, source, line);
}

void* safe_malloc(size_t size, const char* source, int line) {
  // The level is read once, so the place line and the result line are either both written or both
  // left out.
  bool on = DbgIsLevelOn(LVL_MALLOC);
  if (on) DbgMessageM(source, line, LVL_MALLOC, "");
  void* p = malloc(size);
  if (p == nullptr) FailurePath(SAFEMEM_MALLOC, size, 0, source, line);
  if (on) DbgPlain(LVL_MALLOC, "MALLOC Size=%llu  Address=%p", (unsigned long long)size, p);
  TableUpdate(SAFEMEM_MALLOC, 0, p, size, source, line);
  return p;
}

void* safe_calloc(size_t count, size_t elsize, const char* source, int line) {
  bool on = DbgIsLevelOn(LVL_CALLOC);
  if (on) DbgMessageM(source, line, LVL_CALLOC, "");
  void* p = calloc(count, elsize);
  if (p == nullptr) FailurePath(SAFEMEM_CALLOC, count, elsize, source, line);
  if (on) {
    DbgPlain(LVL_CALLOC, "CALLOC nelem=%llu elsize=%llu  Address=%p", (unsigned long long)count,
             (unsigned long long)elsize, p);
  }
  // The product cannot wrap here, since calloc fails when count * elsize does not fit in size_t.
  TableUpdate(SAFEMEM_CALLOC, 0, p, count * elsize, source, line);
  return p;
}

void* safe_realloc(void* block, size_t size, const char* source, int line) {
  bool on = DbgIsLevelOn(LVL_REALLOC);
  if (on) DbgMessageM(source, line, LVL_REALLOC, "");
  // Tested before the NULL block, so a NULL block with size 0 ends in safe_free, which ignores it,
  // and the result is NULL.
  if (size == 0) {
    if (on) DbgPlain(LVL_REALLOC, "REALLOC as FREE");
    safe_free(block, source, line);
    return nullptr;
  }
  if (block == nullptr) {
    if (on) DbgPlain(LVL_REALLOC, "REALLOC as MALLOC");
    // Counted as a malloc and not as a realloc.
    return safe_malloc(size, source, line);
  }
  // The old address is only a key of the memory table after this point;
  // its trace text is made while the block is still ours.
  uintptr_t oldKey = reinterpret_cast<uintptr_t>(block);
  char oldText[32] = "";
  if (on) snprintf(oldText, sizeof oldText, "%p", block);
  void* p = realloc(block, size);
  // A failed realloc leaves the old block valid, but no caller gets to use it because FailurePath
  // does not return.
  if (p == nullptr) FailurePath(SAFEMEM_REALLOC, size, 0, source, line);
  if (on) DbgPlain(LVL_REALLOC, "REALLOC Size=%llu  OldAddress=%s  Address=%p", (unsigned long long)size, oldText, p);
  TableUpdate(SAFEMEM_REALLOC, oldKey, p, size, source, line);
  return p;
}

void safe_free(void* block, const char* source, int line) {
  if (DbgIsLevelOn(LVL_FREE)) {
    DbgMessageM(source, line, LVL_FREE, "");
    DbgPlain(LVL_FREE, "FREE  Address=%p", block);
  }
  // Freeing NULL shows up in the trace but is neither counted nor looked up; key 0 would match a
  // free entry.
  if (block == nullptr) return;
  // The entry is cleared while the block still exists, so a dump, which reads the contents of
  // listed blocks, does not find a released one.
  TableUpdate(SAFEMEM_FREE, reinterpret_cast<uintptr_t>(block), nullptr, 0, source, line);
  free(block);
}

// Resizes the block that `*holder` points to and stores the new address there. The result is 1
// when the holder has a block and 0 after a release with size 0, when it is NULL.
int safe_realloct(void** holder, size_t size, const char* source, int line) {
  if (holder == nullptr) ErhAssert("safe_realloct", rcsid, __LINE__);
  if (size == 0) {
    // The block is released; the holder must not keep pointing at it.
    safe_realloc(*holder, 0, source, line);
    *holder = nullptr;
    return 0;
  }
  void* p = safe_realloc(*holder, size, source, line);
  if (p == nullptr) return 0;
  *holder = p;
  return 1;
}

void SafememSetFailureHandlers(SafememFailureHandler allocHandler, SafememFailureHandler reallocHandler) {
  // NULL brings back the default, so the handler pointers are not empty.
  sm.allocHandler = allocHandler != nullptr ? allocHandler : DefaultAllocHandler;
  sm.reallocHandler = reallocHandler != nullptr ? reallocHandler : DefaultReallocHandler;
}

void safemem_trace_dump(void) {
  // The counters are printed even without a table, as they are kept with tracing off too.
  DbgPlain(-1, "[safemem_trace_dump] malloc:%d, calloc:%d, realloc:%d, free:%d", sm.counters[0], sm.counters[1],
           sm.counters[2], sm.counters[3]);
  if (sm.table == nullptr) return;
  SafememTraceLog("MEMTAB DUMP: safemem_trace.max=%d", sm.highest);
  int live = 0;
  for (int i = 0; i < sm.highest; i++) {
    const MemTabEntry* e = &sm.table[i];
    if (e->address == nullptr) continue;
    live++;
    SafememTraceLog("{i=%d} MEMTAB DUMP: ptr=%p; size=%lld; name=%s; line=%d", i, e->address, (long long)e->size,
                    e->source, e->line);
    // Shows at most the first 100 bytes: a block of 40 bytes is dumped whole, one of 5000 is cut
    // to 100.
    int n = e->size < 100 ? (int)e->size : 100;
    DbgDumpMem(LVL_TABLE, "", e->address, n, n, 24);
  }
  SafememTraceLog("MEMTAB DUMP: current usage=%d", live);
}

void SafememTraceEnd(void) {
  // Has to run before the table and the log are released, because it uses both.
  safemem_trace_dump();
  free(sm.table);
  if (sm.log != nullptr) fclose(sm.log);
  // Set to 0 and not to -1, so later operations do not switch tracing on again by themselves; that
  // takes a call of SafememTraceInit. The failure handlers stay as they are.
  sm.tracing = 0;
  sm.highest = 0;
  sm.table = nullptr;
  sm.logBase = nullptr;
  sm.log = nullptr;
  memset(sm.counters, 0, sizeof sm.counters);
}

// Finds the tracked block that holds the start of the range and returns its index, -1 when no
// block does, or -2 when there is no table or the size is 0.
int SafememCheckRange(const void* address, size_t size, const char* name, int line) {
  if (sm.table == nullptr || size == 0) return -2;
  // Addresses are compared as numbers: the blocks are unrelated objects.
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  for (int i = 0; i < SAFEMEM_TABLE_SIZE; i++) {
    const MemTabEntry* e = &sm.table[i];
    uintptr_t start = reinterpret_cast<uintptr_t>(e->address);
    if (start > a) continue;
    // With a block of 64 bytes at 1000, `end` is 1064. A range of 24 bytes from 1040 fits, and one
    // of 32 bytes runs over and is logged. A range starting at 1064 is outside, so the search goes
    // on. A free entry has start and end 0 and holds nothing.
    uintptr_t end = start + (uintptr_t)e->size;
    if (a + size <= end) return i;
    if (a < end) {
      SafememTraceLog("{i=%d} MEMTAB MEMORY CHECK -  MEMORY LEAK! ptr=%p; size=%lld; name=%s; line=%d; fcn=%s", i,
                      address, (long long)size, name, line, InnermostFunction());
      if (TraceActive()) DbgDumpStack(LVL_TABLE);
      safemem_trace_dump();
      // An overrun returns the index just like a range that fits, so the two differ in the trace
      // and not in the result.
      return i;
    }
  }
  // Buffers on the stack or in static storage end here too, since the table lists just blocks from
  // the wrappers.
  SafememTraceLog("{i=%d} MEMTAB MEMORY CHECK -  BUFFER WITHOUT MALLOC! ptr=%p; size=%lld; name=%s; line=%d; fcn=%s",
                  SAFEMEM_TABLE_SIZE, address, (long long)size, name, line, InnermostFunction());
  return -1;
}

void* safe_memset(void* destination, int value, size_t size, const char* name, int line) {
  // A negative length turned into size_t is huge; seen as signed it is below zero again, so a
  // length of -1 is refused before memory is touched.
  if (destination == nullptr || (int64_t)size < 0) return nullptr;
  if (DbgIsLevelOn(LVL_MEMOP)) {
    DbgMessageM(name, line, LVL_MEMOP, "");
    DbgPlain(LVL_MEMOP, "MEMSET dst=%p; value=%i; size=%llu", destination, value, (unsigned long long)size);
  }
  // The result is not used: the check only reports, and the fill is done in either case.
  SafememCheckRange(destination, size, name, line);
  return memset(destination, value, size);
}

void* safe_memcpy(void* destination, const void* source, size_t size, const char* name, int line) {
  if (destination == nullptr || source == nullptr || (int64_t)size < 0) return nullptr;
  if (DbgIsLevelOn(LVL_MEMOP)) {
    DbgMessageM(name, line, LVL_MEMOP, "");
    DbgPlain(LVL_MEMOP, "MEMCPY dst=%p; src=%p; size=%llu", destination, source, (unsigned long long)size);
  }
  // Both ranges are checked before the copy, so the trace exists even if the copy itself crashes.
  // As with memcpy, the two ranges must not overlap.
  SafememCheckRange(source, size, name, line);
  SafememCheckRange(destination, size, name, line);
  return memcpy(destination, source, size);
}
