// Tracked memory.
//
// All heap memory of the system goes through safe_malloc, safe_calloc,
// safe_realloc and safe_free, each given the caller's source tag and line.
// Every operation is traced at its own level and counted by kind.  With
// ZR4MEMORYTRACING set to a positive number, a table of up to 10000 live
// blocks records who allocated what, so that leaks can be listed by
// safemem_trace_dump (to the trace at its level, and to
// <ZR4MEMORYTRACINGLOGFILE>_memtrace_<pid>.log when that variable is set).
// An allocation never returns NULL: a failure marks error 1024, writes to
// debug.log, runs the failure handler (default: report and exit(3)) and,
// should the handler return, raises a fatal assertion.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of the memory table; an entry whose address is NULL is free.
struct MemTabEntry {
  void* address;
  int64_t size;
  const char* source;
  int32_t line;
};

#define SAFEMEM_TABLE_SIZE 10000

// Counter indices and table-update kinds.
enum SafememKind { SAFEMEM_MALLOC = 0, SAFEMEM_CALLOC = 1, SAFEMEM_REALLOC = 2, SAFEMEM_FREE = 3 };

typedef void (*SafememFailureHandler)(void);

// Returns a block of `size` bytes; never NULL (see the failure path above).
void* safe_malloc(size_t size, const char* source, int line);

// Returns `count` x `elsize` zeroed bytes; never NULL.
void* safe_calloc(size_t count, size_t elsize, const char* source, int line);

// Resizes `block`.  Size 0 frees it and returns NULL; a NULL block is
// safe_malloc(size).  Never returns NULL for a positive size.
void* safe_realloc(void* block, size_t size, const char* source, int line);

// Frees `block`; NULL is only traced (and not counted).
void safe_free(void* block, const char* source, int line);

// Reallocates the block whose address `*holder` holds and stores the new
// address back; returns 1 when a block came back, 0 otherwise (holder left
// unchanged).  Size 0 frees the block and sets *holder to NULL (returns 0).
// A NULL holder is a fatal assertion.
int safe_realloct(void** holder, size_t size, const char* source, int line);

template <class T>
inline int safe_realloct(T** holder, size_t size, const char* source, int line) {
  return safe_realloct(reinterpret_cast<void**>(holder), size, source, line);
}

// Installs the failure handlers; NULL restores the default of either one.
void SafememSetFailureHandlers(SafememFailureHandler allocHandler, SafememFailureHandler reallocHandler);

// Decides memory tracing from ZR4MEMORYTRACING (once; run implicitly by the
// first tracked operation).  `logBase` overrides ZR4MEMORYTRACINGLOGFILE.
// Returns 1 when tracing is on, 0 when off.
int SafememTraceInit(const char* logBase);

// Writes the four counters and every live table entry.
void safemem_trace_dump(void);

// Dumps, frees the table, closes the log and clears the whole module state:
// tracing stays off for the rest of the process.
void SafememTraceEnd(void);

// Finds the table entry holding [address, address+size): its index, -1 when
// no entry holds it, -2 without a table or for size 0.  A range running past
// the end of its block is logged as a leak with a full dump.
int SafememCheckRange(const void* address, size_t size, const char* name, int line);

// Range-checked memset / memcpy; NULL (and nothing done) for NULL pointers or
// a size that is negative as a signed number.
void* safe_memset(void* destination, int value, size_t size, const char* name, int line);
void* safe_memcpy(void* destination, const void* source, size_t size, const char* name, int line);

// One memory-trace line: to the trace at level 509, and to the log file.
void SafememTraceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The allocation-failure path of safe_malloc for memory taken outside the
// tracked allocator (context records): marks 1024 with the caller's place,
// logs, runs the allocation failure handler and never returns.
[[noreturn]] void SafememOutOfMemory(size_t size, const char* source, int line);
