// Error handler.
//
// Every failure is described once, where it happens, in the error record of
// the current context (slot 4): code (a number of catalogue set 12), system
// error, function, severity and place.  The first mark wins; callers restate it
// (promote), report it, pass it to a peer in a string message, or clear it when
// they recover.  Reports go to the report hook (the programs install their
// own; the default writes to standard error): the packed family (ErhReport,
// ErhAssert) hands over packed catalogue messages that the receiver renders,
// the text family (ErhReportText, ...) texts rendered here from the catalogue.
// Codes are stored as marked; a code below 1000 is shown as internal error 1007
// when the marked error's text is built.
#pragma once

#include <cstdint>
#include <ctime>

#include "cmn/core/codes.h"
#include "cmn/core/ctx.h"

struct StrMsg;

typedef int64_t (*ErhHook)(const char* text);

// The severities (ErhSeverity) and every error code are named in
// cmn/core/codes.h.

// The error record of a context (slot 4, static block).
struct ErhPtd {
  ErhHook reportHook;
  ErhHook printHook;
  int32_t code;                // 0: no error marked
  int32_t severity;
  int32_t sysErrno;
  char sysErrText[256];
  time_t time;
  int32_t markLine;
  char markFunction[256];
  char markSource[256];
  int32_t reportLine;
  char reportFunction[256];
  char reportSource[256];
  char info[1024];
  int32_t reportLevel;
  int32_t initialised;
  char errnoText[256];
  char errorText[4096];
  char packedReport[4096];
  int32_t textGuard;
  int32_t packedGuard;
};

// The pair of hooks.
struct ErhHooks {
  ErhHook report;
  ErhHook print;
};

// Module data descriptor of slot 4 (name "ErhPtd"); its init hook installs
// the default hooks.
extern const PtdDescriptor ErhPtdDescriptor;

// ---- Set-up and hooks -------------------------------------------------------

// Once per record: clears the mark, sets the report level, marks the record
// initialised and has ErhExit run at process exit.  Reports pass to the hook
// only after this.
void ErhInit(int reportLevel);

// Releases the record; the next use makes a fresh one (default hooks, not
// initialised).
void ErhExit(void);

// Installs the hooks (NULL: the default of either) and returns the former pair.
ErhHooks ErhSetHooks(ErhHook report, ErhHook print);
ErhHooks ErhGetHooks(void);

// The lowest severity that reaches the report hook.
void ErhSetReportLevel(int level);
int ErhGetReportLevel(void);

// Trace level of severity s: s + 2.
int ErhSeverityLevel(int severity);

// Default report hook: the text (a packed message is rendered first) in the
// frame of catalogue message [12:3] on standard error, flushed.  Returns 0.
int64_t ErhDefaultReportHook(const char* text);

// Default print hook: traces "> %s" at level 199 and writes the text to
// standard output (a NULL text is traced as "<null>", nothing written).  0.
int64_t ErhDefaultPrintHook(const char* text);

// Passes `text` to the print hook; returns the hook's result (0 without record).
int64_t ErhPrint(const char* text);

// ---- Marking and reading ----------------------------------------------------

// Marks an error in the current context; a second mark is only traced.
void ErhMark(int code, int sysErrno, const char* function, int severity, const char* source, int line);

// A caller restates the marked error under its own code and place (severity
// and mark place stay).  Without a mark the code is stored all the same.
void ErhPromoteError(int code, const char* source, int line);

// The code of the marked error, 0 when none.
int ErhGetError(void);

// The error record of the current context (created on demand); NULL only
// when the context has no slot table.
ErhPtd* ErhGetErrorPtr(void);

// The caller has dealt with the failure: code, system error, places and info
// are reset (record looked up without creating it).
void ErhClear(const char* source, int line);

// Fields of the record ("" / 0 without a record).
int ErhGetSysErrno(void);
int ErhGetSeverity(void);
const char* ErhGetSysErrText(void);
const char* ErhGetFunction(void);
const char* ErhGetInfo(void);

// Copies at most 255 (system error text) / 1023 (info) characters; NULL as "".
// The Rc forms return 0.
void ErhSetSysErrText(const char* text);
int ErhSetSysErrTextRc(const char* text);
void ErhSetInfo(const char* text);
int ErhSetInfoRc(const char* text);

// Clears the info, then formats it (at most 1023 characters) unless `format`
// is NULL or empty.
void ErhSetInfoF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "[errno] description" of `err` in the record's errno-text buffer, valid until
// the next call.
const char* ErhStrError(int err);

// The catalogue text of the marked error (text family) in the record's
// error-text buffer, valid until the next call.
const char* ErhGetErrorText(void);

// The marked error as a packed catalogue message, in the same buffer.
const char* ErhGetErrorPacked(void);

// ---- Reporting --------------------------------------------------------------

// Reports `text` (a packed catalogue message, or a plain text) with a
// severity: -1 reaches the report hook unchanged, a severity at or above the
// report level in the report frame, a lower one not at all; always traced
// (except -1).  An empty text reports the marked error, nothing without one.
void ErhReport(const char* function, int severity, const char* text, const char* source, int line);

// Reports the marked error (packed family); nothing when none is marked.
void ErhReportMarked(const char* function, const char* source, int line);

// Text family of ErhReport and ErhReportMarked: texts rendered here.
void ErhReportText(const char* function, int severity, const char* text, const char* source, int line);
void ErhReportMarkedText(const char* function, const char* source, int line);

// Fatal assertion: marks internal error 1007 (critical), reports [12:5] with
// the place (packed, resp. rendered), aborts.
[[noreturn]] void ErhAssert(const char* function, const char* source, int line);
[[noreturn]] void ErhAssertText(const char* function, const char* source, int line);

// The report frame [12:1] around `text` (severity name, time, program, node,
// text, application argument) into `destination` (4096 bytes): rendered, resp.
// packed (the packed one is also kept in the record).  Without a frame in the
// catalogue the text itself is used.  Returns `destination`.
char* ErhFormatReport(char* destination, const char* text, int severity, time_t time);
char* ErhFormatReportPacked(char* destination, const char* text, int severity, time_t time);

// Heap text "Non-recoverable error:\n(%d) %s\nSystem error: %s\n" for the
// marked error; the caller frees it with safe_free.
char* ErhInitErrorText(void);

// ---- Transfer -----------------------------------------------------------------

// Appends the four transfer fields ("%d%s%s%s": code; severity, with a blank
// and the info when marked and the info is set; mark function; system error
// text) and clears a marked error.  0, or -1 when appending fails (the mark
// then stays).  ErhPackToReply: the same on the context's string message.
int ErhPackToMsg(StrMsg* msg);
int ErhPackToReply(void);

// Reads the four transfer fields at the message's parse cursor (the parse is
// started when it is not) and marks the peer's error here with the function
// "<peer function> -> <function>" and the caller's place; an error already
// marked stays whole.  Returns the peer's code, 0 when it had none, -1 when
// the fields cannot be read (nothing changed).
int ErhUnpackFromMsg(StrMsg* msg, const char* function, const char* source, int line);
int ErhUnpackFromReply(const char* function, const char* source, int line);
