// Trace output.
//
// One trace per process, opened by DbgInit from the words of the -debug
// option.  DbgPlain writes one line when its level is on: a positive level
// when its bit (levels above 1023 count as 1023) is set by the ranges; -1 and
// 0 whenever a trace is open; -2 always, and it is also appended to the shared
// log debug.log.  The state lives in the DbgStream record of the context
// (slot 1); without that record, or while it has no open handle, nothing but
// level -2 is written.
//
// The option is "-debug <ranges> [postfix] [select]" (or ZR4DBG, ZR4OPTS).
// The ranges are levels and level ranges from 1 to 1023 and option words:
// 0 no prefix, -3 compact entry and exit lines, -5 or "gz" gzip, "T:1000" /
// "T:1" millisecond stamps on or off, "C[:kB]" a circular trace (default
// 1 MiB, at least 4 KiB), "trace" the function timing table, "ID:",
// "SESSION:", "enable_core".  The file is
// <dir>/ZR4DBG_<ID>_<SESSION>_<program>_<host>_<pid>_<postfix>, <dir> being
// ZR4DBGDIR, else an absolute postfix's folder, else ZR4DBG_PATH, else the
// default directory (DbgDefaultDir).  It is opened without following links,
// only when it is a regular file of the effective user, and made with mode
// 0600.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "cmn/core/cmndefine.h"

// Bits of the option word of a DbgStream.
#define DBG_OPT_NOPREFIX 1u  // no "[lvl] " prefix on trace lines (ranges word 0)
#define DBG_OPT_U 2u         // "U" keyword or ranges word -1
#define DBG_OPT_FALLBACK 4u  // the directory fall-back has been taken
#define DBG_OPT_COMPACT 8u   // one-line function entry and exit records
#define DBG_OPT_MSEC 16u     // millisecond time stamps (the default)
#define DBG_OPT_GZIP 32u     // gzip-compressed trace file

// Output kinds of a DbgStream.
#define DBG_KIND_STDIO 1
#define DBG_KIND_GZIP 2

#define DBG_MAX_LEVEL 1023

// Modes of DbgFormatTime; "T:1000" in the ranges turns millisecond stamps on.
#define DBG_TIME_NONE 0
#define DBG_TIME_SECONDS 1
#define DBG_TIME_MSEC 1000

// Size of a circular trace ("C[:kB]" in the ranges) in bytes: without a size,
// and the least a trace keeps.
#define DBG_CIRCULAR_DEFAULT 1048576
#define DBG_CIRCULAR_MIN 4096

struct DbgStream;

// Mode bit of a trace kind's close: a forked child drops its copy of the
// output without writing.
#define DBG_CLOSE_DROP 1

// Output operations of a trace kind.  open returns the handle or NULL; close
// returns 0 or -1 (mode DBG_CLOSE_DROP or 0); the writers do nothing for a
// NULL handle.
typedef void* (*DbgOpenFn)(DbgStream* stream, char* path, int openFlags, uint32_t options);
typedef int (*DbgCloseFn)(DbgStream* stream, void* handle, int mode);
typedef void (*DbgVprintfFn)(DbgStream* stream, void* handle, const char* format, va_list args);
typedef void (*DbgPrintfFn)(DbgStream* stream, void* handle, const char* format, ...);
typedef void (*DbgFlushFn)(DbgStream* stream, void* handle);

// The trace record of the context (heap record of slot 1).
struct DbgStream {
  void* handle;            // open output (FILE* or gzip wrapper); NULL: nothing open
  uint32_t options;        // DBG_OPT_* bits
  int32_t noPrefix;        // 1 when DBG_OPT_NOPREFIX was set by the ranges
  int64_t circularSize;    // bytes; 0: the trace grows without limit
  uint32_t levelMask[32];  // bit n set: level n is traced
  char path[1024];         // trace file path, or "stderr"
  char ranges[1024];       // ranges word as parsed, with ",ID:" appended
  char postfix[256];
  char select[256];
  char id[256];
  char session[256];
  char formatBuffer[4096];  // gzip output formats each piece here
  int32_t kind;             // DBG_KIND_*
  DbgOpenFn open;
  DbgCloseFn close;
  DbgVprintfFn vprintf;
  DbgPrintfFn printf;
  DbgFlushFn flush;
};

// The descriptor of slot 1 (init DbgStreamInit, exit DbgStreamReset,
// destroy DbgStreamDestroy).
extern const struct PtdDescriptor DbgStreamDescriptor;

// The three words of the -debug option.
struct DbgDebugArgs {
  char ranges[1024];
  char postfix[256];
  char select[256];
};

// A view of the trace record; the texts point into the DbgStream.
struct DbgInfo {
  int32_t open;  // 1 when a handle is open
  const char* path;
  const char* ranges;
  const char* postfix;
  const char* select;
  const char* id;
  const char* session;
};

// The switches cmnDefine_DISABLE_DBG_UNEXPECTED (level -2 traced as -1, no
// debug.log), cmnDefine_MOLTA and cmnDefine_SHARE_CONTEXT (no gzip) are
// declared in cmn/core/cmndefine.h.

// ---- Trace writing ------------------------------------------------------

// One trace line at `level`.  Level -2 is also appended to debug.log.  Any
// other level returns at once when no trace is open or the level is off.
void DbgPlain(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// DbgPlain with an argument list.
void DbgPlainV(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// DbgPlain bound by pointer, for callers that take the trace call as data.
extern void (*DbgPlainA)(int level, const char* format, ...);

// A trace record header "[lvl] time (source:line)", then `text` on its own
// line when it is not empty.  The usual pattern is DbgMessageM with an empty
// text followed by DbgPlain lines at the same level.
void DbgMessageM(const char* source, int line, int level, const char* text);

// 1 when `level` would be written: -2 always; otherwise 0 without an open
// trace, 1 for levels 0 and below, else the level's bit of the ranges mask.
int DbgIsLevelOn(int level);

// The current local time "%Y-%m-%d %H:%M:%S" into `buffer` (`size` bytes);
// DBG_TIME_NONE gives "", DBG_TIME_MSEC appends ".%03d" milliseconds when they
// fit.
// Returns `buffer`.
char* DbgFormatTime(char* buffer, int size, int mode);

// ---- Start, state and end -----------------------------------------------

// Starts tracing for this context from the -debug words (or ZR4DBG when
// `ranges` is empty).  Does nothing when the context already has a DbgStream.
// Never fails: without a usable file the process runs untraced.
void DbgInit(const char* postfix, const char* ranges, const char* select, const char* programName, unsigned threadId);

// DbgInit with the context's program name and thread id 0.
void DbgInitSimple(const char* postfix, const char* ranges, const char* select);

// Parses a ranges word into the current DbgStream.  Returns 1 when a level
// bit was set, 0 when none, -1 without a DbgStream.
int DbgParseRanges(const char* ranges);

// Ends tracing: frees the DbgStream slot (writing the end of the trace), then
// the DbgStack slot, and clears the forked-child flag of the context.
void DbgExit(void);

// Frees the DbgStream slot only.
void DbgStreamClose(void);

// 1 when the context has a DbgStream, else 0.
int DbgIsActive(void);

// The open handle, or NULL.
void* DbgGetStream(void);

// The trace path ("stderr" for standard error), or NULL without a DbgStream.
const char* DbgGetFileName(void);

// Texts of the DbgStream, "" without one.  The pointers stay valid until the
// trace ends.
const char* DbgGetRanges(void);
const char* DbgGetPostfix(void);
const char* DbgGetSelect(void);
const char* DbgGetId(void);
const char* DbgGetSessId(void);

// Fills `info` from the DbgStream (all zero without one).  Returns 0, or -1
// for a NULL record.
int DbgGetInfo(DbgInfo* info);

// Sets the session id once (every "/" becomes "-") and appends ",SESSION:id"
// to the ranges text handed to children.  The trace file keeps its name.
void DbgSetDbgSessID(const char* id);

// The directory of the current trace file, else the default directory, into
// `buffer` (1024 bytes).  Returns `buffer`.
char* DbgGetDir(char* buffer);

// The default trace directory into `buffer` (1024 bytes): the install's tmp
// directory for an embedded library, else "/tmp".  Returns `buffer`.
char* DbgDefaultDir(char* buffer);

// The name of a further trace file with `extra` after the program name, into
// `buffer` (1024 bytes).  Returns the length, or -1 when it does not fit.
int DbgMakeExtraFileName(char* buffer, const char* extra);

// ---- The option in argument vectors and the environment -----------------

// Finds the first "-debug" in argv and copies the next three arguments ("" when
// missing) into `args`.  Returns 1 when found, else 0.
int DbgFindDebugArgs(DbgDebugArgs* args, int argc, const char* const* argv);

// Splits `text` into words and runs DbgFindDebugArgs on them.  Returns 1 when
// "-debug" was found, 0 otherwise (also for an empty text).
int DbgParseDebugValue(DbgDebugArgs* args, const char* text);

// DbgParseDebugValue of ZR4OPTS, else of ZR4DBG.  Returns its result.
int DbgGetDebugFromEnv(DbgDebugArgs* args);

// Copies the current ranges, postfix and select into `args`.
void DbgGetDebugArgs(DbgDebugArgs* args);

// Puts "ZR4OPTS=-debug ranges postfix select" into the environment when the
// ranges are not empty.  Returns 1 when set, else 0.
int DbgExportOptions(const DbgDebugArgs* args);

// Splits a ZR4DBG value into ranges (1024 bytes), postfix and select (256
// bytes each); a leading "-debug" is skipped.  Missing words become "".
void DbgSplitDebugString(const char* text, char* ranges, char* postfix, char* select);
