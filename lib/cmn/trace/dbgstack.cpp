// Trace function stack, timing and dumps.
//
// The DbgStack record (slot 0, heap) is made on the first entry.  Entries
// 0..98 are recorded; `depth` keeps counting beyond them so that exits still
// pair up.  An entry's name is the caller's string constant: an exit matches
// by address first, text second.  With tracing off an entry keeps its
// arguments in the stack entry and does nothing more (a format of numbers
// and pointers with its values, to be formatted when the stack is read;
// any other the first 255 characters of its text), and an exit only
// compares and pops: this pair runs in every non-trivial function of the
// system.  Timing records are found by the
// address of the function name and live in a table of 1000 records allocated
// on the first timed entry.
#include "cmn/trace/dbgstack.h"

#include <link.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/procinfo.h"
#include "cmn/os/zr4file.h"
#include "cmn/text/strfmt.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"

extern char** environ;

static const char rcsid[] = "$Id: /src/lib/cmn/dbgstack.cpp#1 $";

// Copies at most size - 1 characters of `src` and terminates.
static void CopyCut(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

static const char kNoStack[] = "#DbgGetParmsFromStack - no stack.#";
static const char kOverflow[] = "#DbgFcnStack overflow#";

// ---- The record ---------------------------------------------------------

static void DbgStackDestroy(void* instance, int) {
  DbgStack* st = static_cast<DbgStack*>(instance);
  if (st->timing != nullptr) safe_free(st->timing, rcsid, __LINE__);
  st->timing = nullptr;
  st->timingCount = 0;
}

const PtdDescriptor DbgStackDescriptor = {"DbgStack", nullptr,         sizeof(DbgStack), nullptr,
                                          nullptr,    DbgStackDestroy, nullptr};

// The stack of the context, made on first use; NULL only without slots.
static inline DbgStack* StackGet(void) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr) return nullptr;
  void* instance = cmnGlobal->slots[CMN_SLOT_DBGSTACK].instance;
  if (instance != nullptr) return static_cast<DbgStack*>(instance);
  return static_cast<DbgStack*>(CmnCtxGet(&DbgStackDescriptor, CMN_SLOT_DBGSTACK));
}

// The stack if it exists, for readers that must not make one.
static inline DbgStack* StackFind(void) {
  if (cmnGlobal == nullptr) return nullptr;
  return static_cast<DbgStack*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DBGSTACK));
}

static const char* Name(const char* s) { return s != nullptr ? s : "(null)"; }

// An entry pushed with its level off may keep its format and values in
// `args` instead of the text, in one of two forms, marked in args[kMarkAt]:
// kKept: the format (NUL-ended) from the start, the values (8 bytes each)
// from the next 8-byte boundary; kKeptAt: the address of a format in the
// program's read-only memory in the first 8 bytes, the values after it.
// The count of values is in args[kCountAt].  A text entry has a NUL at
// args[kMarkAt] (its text is at most 255 characters).
static constexpr size_t kMarkAt = DBG_STACK_ARGS - 1;
static constexpr size_t kCountAt = DBG_STACK_ARGS - 2;
static constexpr int kMaxKept = STR_FORMAT_SHAPE_MAX;
static constexpr char kKept = 1;
static constexpr char kKeptAt = 2;
static constexpr size_t kPointerValuesAt = sizeof(const char*);
static_assert(kPointerValuesAt + kMaxKept * sizeof(uint64_t) <= kCountAt,
              "an entry holds a format address and its values");

// The read-only segments of the program itself (its code and constants):
// what lies there stays as it is while the process lives, so an entry may
// keep the address of a format found there, and its shape may be kept by
// that address.  Formats elsewhere (the heap, the stack, shared libraries,
// which may be unloaded) are copied into the entry.
namespace {
struct ProgramSpans {
  int count;
  uintptr_t from[8];
  uintptr_t to[8];
};

int AddProgramSpans(struct dl_phdr_info* info, size_t, void* data) {
  ProgramSpans* spans = static_cast<ProgramSpans*>(data);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD || (ph->p_flags & PF_W) != 0) continue;
    uintptr_t from = info->dlpi_addr + ph->p_vaddr, to = from + ph->p_memsz;
    // A segment that begins in the last page of the one before (segments
    // come in address order) joins it: the span holds nothing else.
    if (spans->count > 0 && from >= spans->from[spans->count - 1] &&
        from <= (spans->to[spans->count - 1] + page - 1) / page * page) {
      spans->to[spans->count - 1] = std::max(spans->to[spans->count - 1], to);
    } else if (spans->count < 8) {
      spans->from[spans->count] = from;
      spans->to[spans->count] = to;
      spans->count++;
    }
  }
  return 1;  // the first object is the program
}

const ProgramSpans& Spans(void) {
  static const ProgramSpans spans = [] {
    ProgramSpans s{};
    dl_iterate_phdr(AddProgramSpans, &s);
    return s;
  }();
  return spans;
}

bool InProgram(const char* format) {
  const ProgramSpans& spans = Spans();
  uintptr_t p = reinterpret_cast<uintptr_t>(format);
  for (int i = 0; i < spans.count; i++)
    if (p >= spans.from[i] && p < spans.to[i]) return true;
  return false;
}

// The shapes of the formats met in the program's read-only memory, by their
// address (a shape of count -1: a format kept as text).  A signal handler
// that traces while the table is in use (shapesInUse) works out its own
// shape and leaves the table alone: a slot is never half written under a
// reader, nor filled with one format's shape under another's address.
struct ShapeSlot {
  const char* format;
  StrFormatShape shape;
};
constexpr size_t kShapeSlots = 256;
thread_local ShapeSlot shapeSlots[kShapeSlots];
thread_local bool shapesInUse;

void ShapeOf(const char* format, StrFormatShape* shape) {
  if (shapesInUse) {
    StrFormatShapeOf(format, shape, kMaxKept);
    return;
  }
  shapesInUse = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uintptr_t p = reinterpret_cast<uintptr_t>(format);
  ShapeSlot* slot = &shapeSlots[((p >> 3) ^ (p >> 11)) % kShapeSlots];
  if (slot->format != format) {
    StrFormatShapeOf(format, &slot->shape, kMaxKept);
    slot->format = format;
  }
  *shape = slot->shape;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  shapesInUse = false;
}

// The kept shape of `format` when the table holds it.  Only formats in the
// program's constants are ever put there (ShapeOf is asked for no other),
// so a hit also says that the format lies there.
bool KnownShape(const char* format, StrFormatShape* shape) {
  if (shapesInUse) return false;
  shapesInUse = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uintptr_t p = reinterpret_cast<uintptr_t>(format);
  const ShapeSlot* slot = &shapeSlots[((p >> 3) ^ (p >> 11)) % kShapeSlots];
  const bool hit = slot->format == format;
  if (hit) *shape = slot->shape;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  shapesInUse = false;
  return hit;
}
}  // namespace

// Keeps the address of `format` (in the program's read-only memory, of
// shape `shape`) and its values.
static void KeepShaped(DbgStackEntry* e, const char* format, const StrFormatShape& shape, va_list args) {
  uint64_t values[kMaxKept];
  StrFormatCaptureShaped(&shape, args, values);
  memcpy(e->args, &format, sizeof format);
  // EntryText reads the count's values and nothing after them.
  memcpy(e->args + kPointerValuesAt, values, static_cast<size_t>(shape.count) * sizeof(uint64_t));
  e->args[kCountAt] = static_cast<char>(shape.count);
  e->args[kMarkAt] = kKeptAt;
}

// Keeps the address of `format`, a format in the program's read-only
// memory, and its values; false (nothing written) for a format not taken.
static bool KeepAddress(DbgStackEntry* e, const char* format, va_list args) {
  StrFormatShape shape;
  ShapeOf(format, &shape);
  if (shape.count < 0) return false;
  KeepShaped(e, format, shape, args);
  return true;
}

static size_t ValuesAt(size_t formatLength) { return (formatLength + 1 + 7) & ~static_cast<size_t>(7); }

// Keeps `format` and its values in the entry; false (nothing written) when
// the format has other conversions or they do not fit.
static bool KeepArguments(DbgStackEntry* e, const char* format, va_list args) {
  size_t length = strlen(format);
  size_t at = ValuesAt(length);
  if (at >= kCountAt) return false;
  int room = static_cast<int>((kCountAt - at) / sizeof(uint64_t));
  uint64_t values[kMaxKept];
  int count = StrFormatCapture(format, args, values, room < kMaxKept ? room : kMaxKept);
  if (count < 0) return false;
  memcpy(e->args, format, length + 1);
  memcpy(e->args + at, values, static_cast<size_t>(count) * sizeof(uint64_t));
  e->args[kCountAt] = static_cast<char>(count);
  e->args[kMarkAt] = kKept;
  return true;
}

// The argument text of an entry: `args` itself, or the text made into `out`
// (DBG_STACK_ARGS bytes) from what KeepArguments or KeepAddress kept.  The
// entry is only read, so that a dump from a signal handler finds it as it
// was; a kept count or address that cannot be the entry's gives "".
static const char* EntryText(const DbgStackEntry* e, char* out) {
  char mark = e->args[kMarkAt];
  if (mark != kKept && mark != kKeptAt) return e->args;
  int count = static_cast<unsigned char>(e->args[kCountAt]);
  uint64_t values[kMaxKept];
  out[0] = '\0';
  if (count > kMaxKept) return out;
  const char* format = e->args;
  size_t at = kPointerValuesAt;
  if (mark == kKeptAt) {
    memcpy(&format, e->args, sizeof format);
    if (!InProgram(format)) return out;
  } else {
    at = ValuesAt(strnlen(e->args, kCountAt));
    if (at + static_cast<size_t>(count) * sizeof(uint64_t) > kCountAt) return out;
  }
  memcpy(values, e->args + at, static_cast<size_t>(count) * sizeof(uint64_t));
  if (StrFormatCaptured(out, DBG_STACK_ARGS, format, values, count) < 0) out[0] = '\0';
  return out;
}

static bool SameFunction(const char* a, const char* b) {
  return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// A format worth formatting: not NULL, not empty, not one white-space character.
static inline bool UsableFormat(const char* f) {
  return f != nullptr && f[0] != '\0' && !(f[1] == '\0' && isspace((unsigned char)f[0]));
}

static int64_t MonotonicNs(void) { return CmnMonoNs(); }

// The option word of the open trace, 0 without one.
static uint32_t TraceOptions(void) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr) return 0;
  const DbgStream* s = static_cast<const DbgStream*>(cmnGlobal->slots[CMN_SLOT_DBGSTREAM].instance);
  return s != nullptr ? s->options : 0;
}

static char* Stamp(char* buffer, int size, uint32_t options) {
  return DbgFormatTime(buffer, size, (options & DBG_OPT_MSEC) ? DBG_TIME_MSEC : DBG_TIME_SECONDS);
}

// ---- Timing -------------------------------------------------------------

static void StartTiming(DbgStack* st, const char* function, int depth) {
  if (st->timing == nullptr) {
    st->timing = static_cast<DbgFcnTiming*>(safe_calloc(DBG_TIMING_RECORDS, sizeof(DbgFcnTiming), rcsid, __LINE__));
  }
  DbgFcnTiming* rec = nullptr;
  for (int i = 0; i < st->timingCount; i++) {
    if (st->timing[i].name == nullptr) return;
    if (st->timing[i].name == function) {
      rec = &st->timing[i];
      break;
    }
  }
  if (rec == nullptr) {
    if (st->timingCount >= DBG_TIMING_RECORDS) {
      DbgPlain(30, "[trace error] stack too small. function:%s", Name(function));
      return;
    }
    rec = &st->timing[st->timingCount++];
    rec->name = function;
  }
  rec->start = MonotonicNs();
  rec->calls++;
  if (depth < DBG_STACK_LEVELS) st->levels[depth].timing = rec;
}

static void StopTiming(DbgStack* st, const DbgStackEntry* popped, int poppedIndex, const char* function) {
  DbgFcnTiming* rec = popped->timing;
  if (rec == nullptr) {
    DbgPlain(30, "[trace error] No trace info. function:%s", Name(function));
    return;
  }
  if (rec->name != function) {
    DbgPlain(30, "[trace error] Mismatch. function:%s(%p), tracedFunction:%s(%p)", Name(function),
             (const void*)function, Name(rec->name), (const void*)rec->name);
    return;
  }
  int64_t elapsed = MonotonicNs() - rec->start;
  rec->ticks += elapsed;
  if (poppedIndex > 0 && st->levels[poppedIndex - 1].timing != nullptr) {
    st->levels[poppedIndex - 1].timing->cldticks += elapsed;
  }
}

// ---- Entry and exit -----------------------------------------------------

// Entry with the level on, or at the overflow depth: the full argument text,
// the trace lines and the push.
static void EntrySlow(DbgStack* st, const char* source, int line, const char* function, int level, int depth,
                      const char* format, va_list args) {
  char text[5099];
  text[0] = '\0';
  if (UsableFormat(format)) DbgVsnprintfSafe(text, sizeof text, format, args);
  if (DbgIsLevelOn(level)) {
    uint32_t options = TraceOptions();
    if (options & DBG_OPT_COMPACT) {
      char stamp[64];
      DbgPlain(level, "[%s][entry][%s] %s", Name(function), Stamp(stamp, sizeof stamp, options), text);
    } else {
      DbgMessageM(source, line, level, "");
      DbgPlain(level, "===>> (%d) %s {", depth, Name(function));
      if (text[0] != '\0') DbgPlain(level, "  Args: %s", text);
      DbgPlain(level, "%s", "");
    }
  }
  if (depth < DBG_STACK_LEVELS) {
    DbgStackEntry* e = &st->levels[depth];
    e->name = function;
    e->level = level;
    e->timing = nullptr;
    CopyCut(e->args, sizeof e->args, text);
    e->args[kMarkAt] = '\0';
  } else if (depth == DBG_STACK_LEVELS) {
    DbgMessageM(source, line, -2, "");
    DbgPlain(-2, "DbgStack: stack overflow!\n    Function: %s(%s)\n", Name(function), text);
    DbgDumpStack(-2);
  }
}

// DbgIsLevelOn for an entry: without an open trace every level but -2 is
// off, which is asked here without a call.
static inline bool EntryLevelOn(int level) {
  if (level != -2) {
    if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr) return false;
    const DbgStream* s = static_cast<const DbgStream*>(cmnGlobal->slots[CMN_SLOT_DBGSTREAM].instance);
    if (s == nullptr || s->handle == nullptr) return false;
  }
  return DbgIsLevelOn(level) != 0;
}

int DbgFcnIn(const char* source, int line, const char* function, int level, const char* format, ...) {
  DbgStack* st = StackGet();
  if (st == nullptr) return -1;
  int depth = st->depth;
  if (depth < DBG_STACK_LEVELS && !EntryLevelOn(level)) {
    // Tracing off: the arguments go straight into the stack entry.
    DbgStackEntry* e = &st->levels[depth];
    e->name = function;
    e->level = level;
    e->timing = nullptr;
    if (UsableFormat(format)) {
      // Numbers and pointers are kept as they are, with the address of a
      // format in the program's constants or else a copy of the format (the
      // caller's may not outlive the entry), and formatted only when the
      // stack is read (EntryText); anything else is formatted now.
      va_list ap;
      va_start(ap, format);
      StrFormatShape shape;
      bool kept;
      if (KnownShape(format, &shape)) {
        // A shape of count -1: a format with other conversions, as text.
        kept = shape.count >= 0;
        if (kept) KeepShaped(e, format, shape, ap);
      } else {
        kept = InProgram(format) ? KeepAddress(e, format, ap) : KeepArguments(e, format, ap);
      }
      va_end(ap);
      if (!kept) {
        va_start(ap, format);
        int quick = StrFormatQuick(e->args, sizeof e->args, format, ap);
        va_end(ap);
        if (quick < 0) {
          va_start(ap, format);
          vsnprintf(e->args, sizeof e->args, format, ap);
          va_end(ap);
        }
        e->args[kMarkAt] = '\0';
      }
    } else {
      e->args[0] = '\0';
      e->args[kMarkAt] = '\0';
    }
  } else if (depth <= DBG_STACK_LEVELS || DbgIsLevelOn(level)) {
    va_list ap;
    va_start(ap, format);
    EntrySlow(st, source, line, function, level, depth, format, ap);
    va_end(ap);
  }
  if (st->flags & DBG_STACK_TIMING) StartTiming(st, function, depth);
  // The entry is complete before the depth counts it: a dump from a signal
  // handler reads only counted entries.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  st->depth = depth + 1;
  return depth;
}

// Repairs the stack when the exit does not match its top.  Returns 1 with
// the depth adjusted and *level set to the found entry's level, or 0 when the
// function is not on the stack (nothing is popped then).
static int RepairStack(DbgStack* st, const char* source, int line, const char* function, int* level) {
  int top = st->depth - 1;
  DbgMessageM(source, line, -2, "");
  DbgPlain(-2,
           "DbgStack: DbgFcnOut() function does not match function on stack!\n    ExitFcn=\"%s\", StackFcn=\"%s\"\n",
           Name(function), Name(st->levels[top].name));
  DbgDumpStack(-2);
  for (int k = top; k >= 0; k--) {
    if (st->levels[k].name != function) continue;
    DbgPlain(-2, "\"%s\" found on stack, adjusted level to %d (one or more DbgFcnOut() calls missing)\n",
             Name(function), k);
    st->depth = k + 1;
    *level = st->levels[k].level;
    return 1;
  }
  DbgPlain(-2, "\"%s\" not found on stack, this was an excessive DbgFcnOut() call\n", Name(function));
  return 0;
}

static void ExitLines(const char* source, int line, const char* function, int level, int depth, const char* format,
                      va_list args) {
  char result[2039];
  result[0] = '\0';
  if (UsableFormat(format) && DbgGetStream() != nullptr) DbgVsnprintfSafe(result, sizeof result, format, args);
  uint32_t options = TraceOptions();
  if (options & DBG_OPT_COMPACT) {
    char stamp[64];
    Stamp(stamp, sizeof stamp, options);
    if (result[0] != '\0') {
      DbgPlain(level, "[%s][exit][%s] @%d ret:%s\n", Name(function), stamp, line, result);
    } else {
      DbgPlain(level, "[%s][exit][%s] @%d\n", Name(function), stamp, line);
    }
    return;
  }
  DbgMessageM(source, line, level, "");
  DbgPlain(level, "<<=== (%d) }  /* %s */", depth - 1, Name(function));
  if (result[0] != '\0') DbgPlain(level, "  RetVal: %s", result);
  DbgPlain(level, "%s", "");
}

void DbgFcnOut(const char* source, int line, const char* function, int level, const char* format, ...) {
  DbgStack* st = StackGet();
  if (st == nullptr) return;
  if (st->depth <= 0) {
    DbgMessageM(source, line, -2, "");
    DbgPlain(-2, "DbgStack: DbgFcnOut() and level already 0!\n    ExitFcn=\"%s\"\n", Name(function));
    return;
  }
  int useLevel = level;
  if (st->depth <= DBG_STACK_LEVELS) {
    const DbgStackEntry* top = &st->levels[st->depth - 1];
    if (top->name == function || SameFunction(top->name, function)) {
      useLevel = top->level;
    } else if (!RepairStack(st, source, line, function, &useLevel)) {
      return;
    }
  }
  if (EntryLevelOn(useLevel)) {
    va_list ap;
    va_start(ap, format);
    ExitLines(source, line, function, useLevel, st->depth, format, ap);
    va_end(ap);
  }
  int popped = st->depth - 1;
  st->depth = popped;
  if ((st->flags & DBG_STACK_TIMING) && popped < DBG_STACK_LEVELS) {
    StopTiming(st, &st->levels[popped], popped, function);
  }
}

// ---- Stack readers ------------------------------------------------------

void DbgDumpStack(int level) {
  DbgStack* st = StackFind();
  if (st == nullptr) {
    DbgPlain(level, "DbgDumpStack() - no stack.");
    return;
  }
  if (st->dumpGuard > 2) return;
  st->dumpGuard++;
  if (level == -2) {
    char exe[256];
    if (CmnGetOwnExeName(exe) == 0) DbgPlain(-2, "cmd:%s", exe);
  }
  DbgPlain(level, "Function trace (currentLevel=%d):", st->depth - 1);
  int top = st->depth - 1 < DBG_STACK_LEVELS - 1 ? st->depth - 1 : DBG_STACK_LEVELS - 1;
  for (int k = top; k >= 0; k--) {
    char text[DBG_STACK_ARGS];
    DbgPlain(level, "\tLevel %2d: %s(%s)", k, Name(st->levels[k].name), EntryText(&st->levels[k], text));
  }
  DbgPlain(level, "%s", "");
  st->dumpGuard--;
}

void DbgUnwindStack(const char* source, int line, const char* function, int level, int target) {
  DbgStack* st = StackGet();
  if (st == nullptr) return;
  if (target < 0) {
    DbgMessageM(source, line, -2, "");
    DbgPlain(-2, "DbgStack: DbgUnwindStack(): invalid target level %d\n", target);
    return;
  }
  if (st->depth >= DBG_STACK_LEVELS + 1) {
    DbgMessageM(source, line, -2, "");
    DbgPlain(-2, "DbgStack: DbgUnwindStack(): current level %d out of bounds\n", st->depth - 1);
    return;
  }
  if (st->depth - 1 < target) {
    DbgMessageM(source, line, -2, "");
    DbgPlain(-2, "DbgStack: DbgUnwindStack(): level %d already below target level %d\n", st->depth - 1, target);
    return;
  }
  const char* onStack = st->levels[target].name;
  if (!SameFunction(onStack, function)) {
    DbgMessageM(source, line, -2, "");
    DbgPlain(-2,
             "DbgStack: DbgUnwindStack() target function name does not match function name on stack!\n"
             "    TargetFcn=\"%s\", StackFcn=\"%s\"\n",
             Name(function), Name(onStack));
    DbgDumpStack(-2);
    return;
  }
  DbgMessageM(source, line, level, "");
  DbgPlain(level, "Unwinding DbgStack to level %d:", target);
  while (st->depth - 1 > target) {
    DbgPlain(level, "<<=== (%d) }  /* %s */", st->depth - 1, Name(st->levels[st->depth - 1].name));
    st->depth--;
  }
}

const char* DbgGetParmsFromStack(void) {
  const DbgStack* st = StackFind();
  if (st == nullptr) return kNoStack;
  if (st->depth <= 0 || st->depth > DBG_STACK_LEVELS) return kOverflow;
  static thread_local char text[DBG_STACK_ARGS];
  return EntryText(&st->levels[st->depth - 1], text);
}

const char* DbgGetFcnFromStack(int k) {
  const DbgStack* st = StackFind();
  if (st == nullptr) return kNoStack;
  int pos = st->depth - 1 - k;
  if (st->depth <= 0 || st->depth > DBG_STACK_LEVELS || k < 0 || pos < 0) return kOverflow;
  const char* name = st->levels[pos].name;
  return name != nullptr ? name : "";
}

void DbgAddUserValue(int64_t value) {
  DbgStack* st = StackFind();
  if (st == nullptr || st->depth <= 0 || st->depth > DBG_STACK_LEVELS) return;
  DbgFcnTiming* rec = st->levels[st->depth - 1].timing;
  if (rec != nullptr) rec->userValue += value;
}

// ---- Timing dump --------------------------------------------------------

void DbgTraceDump(int level) {
  const DbgStack* st = StackFind();
  if (st == nullptr || st->timing == nullptr || st->timingCount == 0) return;
  const long long freq = 1000000000LL;
  if (DbgIsLevelOn(level)) {
    DbgPlain(level, "============== Trace Dump ================");
    DbgPlain(0, "tickFreq:%lld", freq);
    DbgPlain(0, "%6s %12s %12s %12s %12s %s", "#call", "ticks", "cldticks", "uservalue", "speed", "function");
    for (int i = 0; i < st->timingCount; i++) {
      const DbgFcnTiming* t = &st->timing[i];
      double speed = t->ticks != 0 ? ((double)t->userValue / 1024.0) / ((double)t->ticks / (double)freq) : 0.0;
      DbgPlain(0, "%6lld %12lld %12lld %12lld %12.2f %s", (long long)t->calls, (long long)t->ticks,
               (long long)t->cldticks, (long long)t->userValue, speed, Name(t->name));
    }
    return;
  }
  // Not traced: the table becomes one entry of the shared log fcntrace.txt.
  std::string text = "============== Trace Dump ================\n";
  char row[512];
  snprintf(row, sizeof row, "tickFreq:%lld\n%6s %12s %12s %12s %s", freq, "#call", "ticks", "cldticks", "uservalue",
           "function");
  text += row;
  for (int i = 0; i < st->timingCount; i++) {
    const DbgFcnTiming* t = &st->timing[i];
    snprintf(row, sizeof row, "\n%6lld %12lld %12lld %12lld %s", (long long)t->calls, (long long)t->ticks,
             (long long)t->cldticks, (long long)t->userValue, Name(t->name));
    text += row;
  }
  DbgLogFull(rcsid, __LINE__, st->progName, getpid(), 0, "fcntrace.txt", "%s", text.c_str());
}

// ---- Memory, limits and process dumps -----------------------------------

void DbgDumpMem(int level, const char* title, const void* data, int length, int size, int bytesPerLine) {
  if (!DbgIsLevelOn(level) || data == nullptr || bytesPerLine <= 0) return;
  DbgPlain(level, "[DbgDumpMem] %d/%d bytes %s", length, size, title != nullptr ? title : "");
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int n = length < size ? length : size;
  for (int off = 0; off < n; off += bytesPerLine) {
    std::string hex, chars;
    char cell[4];
    for (int k = 0; k < bytesPerLine; k++) {
      if (off + k < n) {
        unsigned char c = p[off + k];
        snprintf(cell, sizeof cell, "%02X ", c);
        hex += cell;
        chars += (c >= 32 && c <= 126) ? (char)c : '.';
      } else {
        hex += "   ";
      }
    }
    DbgPlain(level, "\t%s  %s", hex.c_str(), chars.c_str());
  }
}

void DbgDumpMemDefault(int level, const char* title, const void* data, int length, int size) {
  DbgDumpMem(level, title, data, length, size, 24);
}

void DbgDumpBuffer(int level, const void* data, int length) { DbgDumpMemDefault(level, "", data, length, length); }

void DbgDumpLimits(int level) {
  if (!DbgIsLevelOn(level)) return;
  static const struct {
    const char* name;
    int resource;
  } limits[] = {{"RLIMIT_AS", RLIMIT_AS},           {"RLIMIT_CORE", RLIMIT_CORE},     {"RLIMIT_CPU", RLIMIT_CPU},
                {"RLIMIT_DATA", RLIMIT_DATA},       {"RLIMIT_FSIZE", RLIMIT_FSIZE},   {"RLIMIT_LOCKS", RLIMIT_LOCKS},
                {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK}, {"RLIMIT_NOFILE", RLIMIT_NOFILE}, {"RLIMIT_NPROC", RLIMIT_NPROC},
                {"RLIMIT_RSS", RLIMIT_RSS},         {"RLIMIT_STACK", RLIMIT_STACK}};
  std::string text;
  char part[128];
  for (const auto& l : limits) {
    struct rlimit rl;
    if (getrlimit((__rlimit_resource_t)l.resource, &rl) == 0) {
      long long soft = rl.rlim_cur == RLIM_INFINITY ? -1 : (long long)rl.rlim_cur;
      long long hard = rl.rlim_max == RLIM_INFINITY ? -1 : (long long)rl.rlim_max;
      snprintf(part, sizeof part, "%s:%lld/%lld, ", l.name, soft, hard);
    } else {
      snprintf(part, sizeof part, "%s:n/a, ", l.name);
    }
    text += part;
  }
  DbgPlain(level, "[DbgDumpLimits] %s", text.c_str());
}

static const int64_t kTicksPerSecond = 10000000;

static int64_t TimevalTicks(const struct timeval& tv) { return (int64_t)tv.tv_sec * kTicksPerSecond + tv.tv_usec * 10; }

int CmnGetProcessTimes(int64_t pid, CmnProcTimes* times) {
  if (pid != -1 || times == nullptr) return 0;
  uint64_t nowTicks = CmnGetTicks();
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    char err[256];
    CmnFormatErrno(errno, err, sizeof err);
    DbgPlain(30, "[%s] %s(RUSAGE_SELF(%d)) failed, errno=%s", "CmnGetProcessTimes", "getrusage", 0, err);
    memset(&ru, 0, sizeof ru);
  }
  times->currentTime = (int64_t)nowTicks;
  times->cpuTicksPerSec = kTicksPerSecond;
  times->ticksPerSec = kTicksPerSecond;
  times->userTime = TimevalTicks(ru.ru_utime);
  times->sysTime = TimevalTicks(ru.ru_stime);
  times->cpuTime = times->userTime + times->sysTime;
  if (times->startTime == 0) {
    times->startTime = cmnGlobal != nullptr ? (int64_t)cmnGlobal->startTime : 0;
    if (times->startTime == 0) return 1;
  }
  if (times->elapsedTime == 0) times->elapsedTime = (int64_t)nowTicks - times->startTime;
  return 1;
}

void CmnGetProcessTimesNow(CmnProcTimes* times) {
  if (times != nullptr) CmnGetProcessTimes(-1, times);
}

void DbgGetProcessTimes(int level, CmnProcTimes* times) {
  if (DbgGetStream() != nullptr && DbgIsLevelOn(level)) CmnGetProcessTimesNow(times);
}

void DbgDumpProcMetrics(int level, int64_t pid) {
  if (!DbgIsLevelOn(level)) return;
  CmnProcInfo info;
  CmnGetProcInfo(pid, CMN_PROC_IO | CMN_PROC_COMMAND | CMN_PROC_OWNER | CMN_PROC_PEAKVM, &info);
  double elapsed = (double)info.times.elapsedTime / (double)kTicksPerSecond;
  double user = (double)info.times.userTime / (double)kTicksPerSecond;
  double system = (double)info.times.sysTime / (double)kTicksPerSecond;
  DbgPlain(level, "[%s] elapsed:%.3f user:%.3f%% system:%.3f%%", "DbgDumpProcMetrics", elapsed,
           elapsed != 0 ? user * 100.0 / elapsed : 0.0, elapsed != 0 ? system * 100.0 / elapsed : 0.0);
  if ((info.valid & CMN_PROC_IO)) {
    DbgPlain(level, "[%s] read:%lld, write:%lld, other:%lld", "DbgDumpProcMetrics", (long long)info.readBytes,
             (long long)info.writtenBytes, 0LL);
  }
  struct rusage ru;
  if (pid == -1 && getrusage(RUSAGE_SELF, &ru) == 0) {
    DbgPlain(level,
             "[%s] utime:%lld, stime:%lld, maxrss:%lld, ixrss:%lld, idrss:%lld, isrss:%lld, minflt:%lld, "
             "majflt:%lld, nswap:%lld, inblock:%lld, oublock:%lld, msgsnd:%lld, msgrcv:%lld, nsignals:%lld, "
             "nvcsw:%lld, nivcsw:%lld ",
             "DbgDumpProcMetrics", (long long)TimevalTicks(ru.ru_utime), (long long)TimevalTicks(ru.ru_stime),
             (long long)ru.ru_maxrss, (long long)ru.ru_ixrss, (long long)ru.ru_idrss, (long long)ru.ru_isrss,
             (long long)ru.ru_minflt, (long long)ru.ru_majflt, (long long)ru.ru_nswap, (long long)ru.ru_inblock,
             (long long)ru.ru_oublock, (long long)ru.ru_msgsnd, (long long)ru.ru_msgrcv, (long long)ru.ru_nsignals,
             (long long)ru.ru_nvcsw, (long long)ru.ru_nivcsw);
  }
}

// ---- Timers -------------------------------------------------------------

void DbgTimerPrint(int level, const CmnProcTimes* start, const char* name) {
  if (DbgGetStream() == nullptr || !DbgIsLevelOn(level) || start == nullptr) return;
  CmnProcTimes now;
  memset(&now, 0, sizeof now);
  CmnGetProcessTimesNow(&now);
  DbgPlain(level, "Timer (%s)\telapsed: %.4fsec, CPU time: %.4fsec", name != nullptr ? name : "<null>",
           (double)(now.currentTime - start->currentTime) / (double)kTicksPerSecond,
           (double)(now.cpuTime - start->cpuTime) / (double)kTicksPerSecond);
}

void DbgTimerAccumulate(DbgTimer* timer) {
  if (timer == nullptr) return;
  CmnProcTimes now;
  memset(&now, 0, sizeof now);
  CmnGetProcessTimesNow(&now);
  timer->total += (double)(now.currentTime - timer->start.currentTime) / (double)kTicksPerSecond;
  timer->count++;
}

void DbgTimerReport(int level, const DbgTimer* timer, const char* title) {
  if (timer == nullptr) return;
  DbgPlain(level, "%s\n\t Total: %.3f seconds\n\t Count: %lld times", title != nullptr ? title : "", timer->total,
           (long long)timer->count);
}

// ---- Other dumps --------------------------------------------------------

void DbgVarExceeded(int level, const char* caller, const char* name, int value, int defaultValue) {
  DbgMessageM(rcsid, __LINE__, level, "");
  DbgPlain(level, "[%s] variable value exceeded, type=%s name=%s value=%d default=%d", Name(caller), "global",
           Name(name), value, defaultValue);
}

static void DumpEnvironment(int level, char** envp) {
  for (int i = 0; envp != nullptr && envp[i] != nullptr; i++) DbgPlain(level, "envp[%d] %s", i, envp[i]);
}

void DbgDumpStartup(int level, int argc, char** argv, char** envp) {
  if (!DbgIsLevelOn(level)) return;
  if (argv != nullptr) {
    DbgPlain(level, "Startup arguments");
    for (int i = 0; i < argc; i++) DbgPlain(level, "argv[%d] %s", i, argv[i] != nullptr ? argv[i] : "<null>");
  }
  DbgPlain(level, "Environment");
  DumpEnvironment(level, envp != nullptr ? envp : environ);
}

void DbgDumpStartupMasked(int level, int argc, char** argv, char** envp, const char* prefix) {
  if (!DbgIsLevelOn(level)) return;
  DbgPlain(level, "Dump startup parameters");
  size_t plen = prefix != nullptr ? strlen(prefix) : 0;
  for (int i = 0; argv != nullptr && i < argc; i++) {
    const char* a = argv[i];
    bool masked = a != nullptr && plen > 0 && strncasecmp(a, prefix, plen) == 0;
    DbgPlain(level, "argv[%d] %s", i, masked ? "****" : (a != nullptr ? a : "<null>"));
  }
  DumpEnvironment(level, envp);
}

void DbgDumpMsg(const char* title, const char* message) {
  if (!DbgIsLevelOn(10)) return;
  const char* text = message != nullptr ? message : StrMsgText();
  if (text == nullptr) return;
  int id = atoi(text);
  const char* name = CmnMsgIdName(id);
  bool named = name != nullptr && !(isdigit((unsigned char)name[0]) || name[0] == '-');
  if (named) {
    DbgPlain(10, "\t+-------------------------------\n\t| %s (msg %s[%i])\n\t|", title != nullptr ? title : "", name,
             id);
  } else {
    DbgPlain(10, "\t+-------------------------------\n\t| %s (msg no. %i)\n\t|", title != nullptr ? title : "", id);
  }
  // Fields end in NUL; a blank after the NUL announces the next field.
  const char* p = text;
  for (;;) {
    DbgPlain(10, "\t| %s\"%s\"", p[0] == '-' ? "" : "  ", p);
    p += strlen(p) + 1;
    if (*p != ' ') break;
    p++;
  }
  DbgPlain(10, "\t+-------------------------------\n");
}
