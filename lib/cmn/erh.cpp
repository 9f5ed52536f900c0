// Error handler: marking, clearing and the assertion.  Reports pass the
// marked error's code to the report hook until the message catalogue renders
// real texts.
#include "cmn/erh.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn/ctx.h"
#include "cmn/dbg.h"
#include "cmn/dbglog.h"

// Keeps one error record per context and moves it through marking, reporting and clearing. ErhMark
// fills the record only while its code is 0, ErhReportMarkedText passes a short text to the
// record's hook, and ErhClear makes the record ready for the next mark. ErhAssert overwrites the
// code with the internal error, calls the same hook and ends the process.
static const char rcsid[] = "$Id: /src/lib/cmn/erh.cpp#1 $";

static int64_t DefaultReportHook(const char* text) {
  fprintf(stderr, "%s\n", text != nullptr ? text : "");
  // ErhAssert calls abort right after this hook, and abort need not flush streams.
  fflush(stderr);
  return 0;
}

// Unlike the report hook this adds no newline, so the text has to bring its own.
static int64_t DefaultPrintHook(const char* text) {
  if (text == nullptr) return 0;
  fputs(text, stdout);
  return 0;
}

static ErhPtd erhBlock;

static void ErhPtdInit(void* instance) {
  ErhPtd* e = static_cast<ErhPtd*>(instance);
  e->reportHook = DefaultReportHook;
  e->printHook = DefaultPrintHook;
}

const PtdDescriptor ErhPtdDescriptor = {"ErhPtd", &erhBlock, sizeof(ErhPtd), ErhPtdInit, nullptr, nullptr, nullptr};

ErhPtd* ErhGetErrorPtr(void) { return static_cast<ErhPtd*>(CmnCtxGet(&ErhPtdDescriptor, CMN_SLOT_ERH)); }

// Cuts the text to fit and always terminates it; a null source becomes an empty string.
static void CopyText(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src != nullptr ? src : ""); }

// Error 2, for example, gives "[2] No such file or directory" on Linux in the C locale.
static void FormatErrno(char* dst, size_t size, int err) { snprintf(dst, size, "[%d] %s", err, strerror(err)); }

int ErhGetError(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->code : 0;
}

void ErhMark(int code, int sysErrno, const char* function, int severity, const char* source, int line) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return;
  if (e->code != 0) {
    DbgMessageM(rcsid, __LINE__, -1, "");
    DbgPlain(-1,
             "ErhMark twice: in [%s:%d], function %s, errcode=%d\nAlready marked in [%s:%d], function %s, errcode=%d\n",
             DbgSourceName(source), line, function != nullptr ? function : "", code, e->markSource, e->markLine,
             e->markFunction, e->code);
    // The record still describes the first failure; the second one is left only in the trace.
    return;
  }
  CopyText(e->markSource, sizeof e->markSource, DbgSourceName(source));
  CopyText(e->markFunction, sizeof e->markFunction, function);
  e->markLine = line;
  e->code = code;
  e->severity = severity;
  if (sysErrno != 0) {
    e->sysErrno = sysErrno;
    FormatErrno(e->sysErrText, sizeof e->sysErrText, sysErrno);
  } else {
    e->sysErrText[0] = '\0';
  }
  e->time = time(nullptr);
  bool hasSys = sysErrno != 0;
  // The trace level follows the severity: a major error (2) is traced at level 4, a warning (0) at
  // level 2. ErhClear uses the same sum, so a mark and its clearing show up at the same level.
  DbgPlain(severity + 2, "[MARK %d] in %s:%d\n    Code: %d%s%s\n    Info: %s\n", severity, e->markFunction, line,
           code, hasSys ? "  SystemErr: " : "", hasSys ? e->sysErrText : "", e->info);
}

void ErhClear(const char* source, int line) {
  if (cmnGlobal == nullptr) return;
  ErhPtd* e = static_cast<ErhPtd*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_ERH));
  if (e == nullptr) return;
  if (e->code != 0 && DbgIsLevelOn(e->severity + 2)) {
    DbgMessageM(source, line, e->severity + 2, "");
    bool hasSys = e->sysErrText[0] != '\0';
    DbgPlain(e->severity + 2, "[CLEAR %d]\n    Marked: (\"%s\":%d)\n    Code is:%d%s%s\n", e->severity, e->markSource,
             e->markLine, e->code, hasSys ? "  SystemErr: " : "", hasSys ? e->sysErrText : "");
  }
  // Code 0 is what makes the record free again. The hooks stay installed, and severity and time
  // keep their old values until the next mark.
  e->code = 0;
  e->sysErrno = 0;
  e->sysErrText[0] = '\0';
  e->markLine = 0;
  e->markFunction[0] = '\0';
  e->markSource[0] = '\0';
  e->reportLine = 0;
  e->reportFunction[0] = '\0';
  e->reportSource[0] = '\0';
  e->info[0] = '\0';
}

void ErhReportMarkedText(const char* function, const char* source, int line) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr || e->code == 0) return;
  CopyText(e->reportSource, sizeof e->reportSource, DbgSourceName(source));
  e->reportLine = line;
  CopyText(e->reportFunction, sizeof e->reportFunction, function);
  snprintf(e->errorText, sizeof e->errorText, "Marked error: %d", e->code);
  // Reporting does not clear the mark: a second call reports again, and new marks are refused
  // until ErhClear runs.
  if (e->reportHook != nullptr) e->reportHook(e->errorText);
}

void ErhAssert(const char* function, const char* source, int line) {
  const char* path = DbgSourceName(source);
  // Traced before the record is looked up, so the place is noted even when there is no record.
  DbgPlain(-2, "ErhAssert in %s [\"%s\":%d]\n", function != nullptr ? function : "", path, line);
  ErhPtd* e = ErhGetErrorPtr();
  if (e != nullptr) {
    // An earlier mark keeps its place, so the record still shows where the trouble began, although
    // its code and severity are replaced below.
    if (e->code == 0) {
      CopyText(e->markSource, sizeof e->markSource, path);
      e->markLine = line;
      CopyText(e->markFunction, sizeof e->markFunction, function);
    }
    CopyText(e->reportSource, sizeof e->reportSource, path);
    e->reportLine = line;
    e->code = ERH_INTERNAL;
    e->severity = ERH_SEV_CRITICAL;
    e->time = time(nullptr);
    if (e->reportHook != nullptr) {
      char text[1024];
      snprintf(text, sizeof text, "Internal error at \"%s\":%d", e->reportSource, line);
      e->reportHook(text);
    }
  }
  // Reached with or without a record or hook, which keeps the promise that this function does not
  // return.
  abort();
}
