// Error handler: the error record of the context (slot 4), marking, promoting
// and clearing, the two report families with their hooks and recursion
// guards, and the transfer of an error through a string message.
//
// Invariants: code 0 means no error is marked; a second mark never changes
// the record; reports reach the hooks only once the record is initialised, and
// each family's guard is set exactly while that family's hook runs.  Marking
// and the text family use no heap memory (they serve the allocation-failure
// path); texts are built in fixed buffers and cut to fit.
#include "cmn/report/erh.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmndefine.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/cmnout.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"

// Carries one error from the place where it was noticed to the place where it is shown. ErhMark
// fills the record, ErhPromoteError replaces its code, and the report functions hand the text
// through PassReport to the installed hook until ErhClear empties the record. ErhInit has to come
// before the first report, because PassReport returns at once on a record that is not initialised;
// marking works without it. The text family builds its report from the catalogue at once, while
// the packed family frames it as a packed message that is rendered later. ErhPackToMsg and
// ErhUnpackFromMsg move a marked error into another record by way of a string message.
static const char rcsid[] = "$Id: /src/lib/cmn/erh.cpp#1 $";

// Also the capacity that the report formatters assume for their destination. Several buffers of
// this size sit on the stack at a time: ErhDefaultReportHook alone uses four times 4096, or 16384
// bytes.
#define ERH_FRAME_SIZE 4096

// ---- The record -------------------------------------------------------------

static ErhPtd erhBlock;

// The default hooks are in place from the creation of the record, so ErhGetHooks and ErhPrint have
// something to work with before ErhInit.
static void ErhPtdInit(void* instance) {
  ErhPtd* e = static_cast<ErhPtd*>(instance);
  e->reportHook = ErhDefaultReportHook;
  e->printHook = ErhDefaultPrintHook;
}

const PtdDescriptor ErhPtdDescriptor = {"ErhPtd", &erhBlock, sizeof(ErhPtd), ErhPtdInit, nullptr, nullptr, nullptr};

// May give null; the callers in here test for it and then do nothing or return a neutral value.
ErhPtd* ErhGetErrorPtr(void) { return static_cast<ErhPtd*>(CmnCtxGet(&ErhPtdDescriptor, CMN_SLOT_ERH)); }

// The record when it exists, without creating it.
static ErhPtd* Existing(void) {
  if (cmnGlobal == nullptr) return nullptr;
  return static_cast<ErhPtd*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_ERH));
}

// Passes one less than the buffer size to leave room for the terminator, so 256 bytes take at most
// 255 characters. The size must be at least 1, as 0 would wrap round to a huge limit.
static void CopyText(char* dst, size_t size, const char* src) { StrCopy(dst, src, size - 1); }

static const char* Safe(const char* s) { return s != nullptr ? s : ""; }

// "  SystemErr: " and the text, or two empty texts.
static const char* SysLabel(const ErhPtd* e) { return e->sysErrText[0] != '\0' ? "  SystemErr: " : ""; }

// Leaves the severity, the time, the hooks and the report level alone. ErhGetSeverity therefore
// still gives the last severity after a clear.
static void ResetMark(ErhPtd* e) {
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

int ErhSeverityLevel(int severity) { return severity + 2; }

void ErhInit(int reportLevel) {
  // Outlives the record: when ErhExit has freed it and ErhInit runs again, the exit handler is not
  // registered a second time.
  static bool exitRegistered = false;
  ErhPtd* e = ErhGetErrorPtr();
  // A repeated call changes nothing, so the report level of the first one stays.
  if (e == nullptr || e->initialised) return;
  // An error marked before this point is dropped here.
  ResetMark(e);
  e->initialised = 1;
  e->reportLevel = reportLevel;
  if (!exitRegistered) {
    exitRegistered = true;
    CmnAtExit(ErhExit);
  }
}

void ErhExit(void) {
  // Tests the context itself and does not ask for the record, which would otherwise be created
  // just to be freed.
  if (cmnGlobal == nullptr) return;
  CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_ERH);
}

ErhHooks ErhGetHooks(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? ErhHooks{e->reportHook, e->printHook} : ErhHooks{nullptr, nullptr};
}

ErhHooks ErhSetHooks(ErhHook report, ErhHook print) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return ErhHooks{nullptr, nullptr};
  // The old pair is read before the change and returned, so a caller can put it back later. A null
  // argument selects the default hook and does not switch reporting off.
  ErhHooks old{e->reportHook, e->printHook};
  e->reportHook = report != nullptr ? report : ErhDefaultReportHook;
  e->printHook = print != nullptr ? print : ErhDefaultPrintHook;
  return old;
}

void ErhSetReportLevel(int level) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e != nullptr) e->reportLevel = level;
}

int ErhGetReportLevel(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->reportLevel : 0;
}

// A packed catalogue message: "15", a field end, and a field.
static bool IsPacked(const char* text) {
  // The order of the tests keeps the reads inside the string: for "1" the second test meets the
  // terminator and the third is not made.
  return text != nullptr && text[0] == '1' && text[1] == '5' && text[2] == NLS_FIELD_END;
}

int64_t ErhDefaultReportHook(const char* text) {
  char shown[ERH_FRAME_SIZE];
  CopyText(shown, sizeof shown, text);
  if (IsPacked(text)) {
    char* rendered = NlsFormatPackedMessage(shown);  // a copy: the caller's text stays as it is
    // Text that cannot be rendered is shown in its packed form, so that the report is not lost.
    CopyText(shown, sizeof shown, rendered != nullptr ? rendered : text);
    if (rendered != nullptr) safe_free(rendered, rcsid, __LINE__);
  }
  int found = 0;
  char frame[ERH_FRAME_SIZE];
  CopyText(frame, sizeof frame, NlsGetRawMessage(CMN_MSG_SET, ERH_MSG_STDERR, &found));
  if (found) {
    // Twice the frame size, because a frame of up to 4095 characters has to take in a text of up
    // to 4095 more.
    char out[2 * ERH_FRAME_SIZE];
    NlsFormatTyped(out, sizeof out, frame, NlsMakeArgs(static_cast<const char*>(shown)));
    fputs(out, stderr);
  } else {
    fputs(shown, stderr);
    size_t n = strlen(shown);
    // Without a frame from the catalogue the line end is supplied here, but not doubled. The
    // length test comes first so that an empty text does not read before the buffer.
    if (n == 0 || shown[n - 1] != '\n') fputc('\n', stderr);
  }
  fflush(stderr);
  return 0;
}

int64_t ErhDefaultPrintHook(const char* text) {
  DbgPlain(199, "> %s", text != nullptr ? text : "<null>");
  if (text != nullptr) CmnFPuts(stdout, text);
  return 0;
}

int64_t ErhPrint(const char* text) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr || e->printHook == nullptr) return 0;
  // No recursion guard and no test for an initialised record apply here, unlike the report hook.
  return e->printHook(text);
}

// ---- Marking ------------------------------------------------------------------

int ErhGetError(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->code : 0;
}

void ErhMark(int code, int sysErrno, const char* function, int severity, const char* source, int line) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return;
  // The first mark names the cause, so later ones are only traced. A caller that wants another
  // code on a marked error uses ErhPromoteError.
  if (e->code != 0) {
    DbgMessageM(rcsid, __LINE__, -1, "");
    DbgPlain(-1,
             "ErhMark twice: in [%s:%d], function %s, errcode=%d\nAlready marked in [%s:%d], function %s, errcode=%d\n",
             DbgSourceName(source), line, Safe(function), code, e->markSource, e->markLine, e->markFunction, e->code);
    return;
  }
  CopyText(e->markSource, sizeof e->markSource, DbgSourceName(source));
  CopyText(e->markFunction, sizeof e->markFunction, function);
  e->markLine = line;
  e->code = code;
  e->severity = severity;
  if (sysErrno != 0) {
    e->sysErrno = sysErrno;
    // Turned into text now, so the wording stays with the record and does not depend on errno
    // later.
    CmnFormatErrno(sysErrno, e->sysErrText, sizeof e->sysErrText);
  } else {
    e->sysErrText[0] = '\0';
  }
  // ErhReportMarked shows this time; ErhReport replaces it with the time of the report.
  e->time = CmnNow();
  // The info text is printed but not set here, so ErhSetInfo has to be called before the mark for
  // the trace to show it.
  DbgPlain(ErhSeverityLevel(severity), "[MARK %d] in %s:%d\n    Code: %d%s%s\n    Info: %s\n", severity,
           e->markFunction, line, code, SysLabel(e), e->sysErrText, e->info);
}

void ErhPromoteError(int code, const char* source, int line) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return;
  char place[512];
  CopyText(place, sizeof place, DbgSourceName(source));
  if (e->code == 0) {
    // Marking with code 0 stores a place but leaves the record unmarked; this is the case named in
    // the longer trace.
    if (e->markSource[0] != '\0') {
      DbgPlain(-1,
               "ErhPromoteError and no ErhMark: in [%s:%d], errcode=%d\n  Possibly marked without error in [%s:%d], "
               "function %s\n",
               place, line, code, e->markSource, e->markLine, e->markFunction);
    } else {
      DbgPlain(-1, "ErhPromoteError and no ErhMark: in [%s:%d], errcode=%d\n", place, line, code);
    }
  }
  CopyText(e->reportSource, sizeof e->reportSource, place);
  e->reportLine = line;
  // Only the code changes. The place of the mark, the severity and the system text still describe
  // the first cause, and with nothing marked before, this alone makes the record count as marked.
  e->code = code;
  DbgPlain(ErhSeverityLevel(e->severity), "[PROMOTE %d]\n    Marked: (\"%s\":%d)\n    Code is:%d%s%s\n", e->severity,
           e->markSource, e->markLine, code, SysLabel(e), e->sysErrText);
}

void ErhClear(const char* source, int line) {
  // Looks for the record without creating it, as a context without one has nothing to clear.
  ErhPtd* e = Existing();
  if (e == nullptr) return;
  if (e->code != 0 && DbgIsLevelOn(ErhSeverityLevel(e->severity))) {
    DbgMessageM(source, line, ErhSeverityLevel(e->severity), "");
    DbgPlain(ErhSeverityLevel(e->severity), "[CLEAR %d]\n    Marked: (\"%s\":%d)\n    Code is:%d%s%s\n", e->severity,
             e->markSource, e->markLine, e->code, SysLabel(e), e->sysErrText);
  }
  // Done whether or not anything was marked or traced, so an info text set in advance goes as
  // well.
  ResetMark(e);
}

int ErhGetSysErrno(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->sysErrno : 0;
}

int ErhGetSeverity(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->severity : 0;
}

const char* ErhGetSysErrText(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->sysErrText : "";
}

const char* ErhGetFunction(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->markFunction : "";
}

const char* ErhGetInfo(void) {
  ErhPtd* e = ErhGetErrorPtr();
  return e != nullptr ? e->info : "";
}

// Belongs after ErhMark, which writes or empties this text itself. The error number is not
// changed.
void ErhSetSysErrText(const char* text) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e != nullptr) CopyText(e->sysErrText, sizeof e->sysErrText, text);
}

int ErhSetSysErrTextRc(const char* text) {
  ErhSetSysErrText(text);
  return 0;
}

void ErhSetInfo(const char* text) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e != nullptr) CopyText(e->info, sizeof e->info, text);
}

int ErhSetInfoRc(const char* text) {
  ErhSetInfo(text);
  return 0;
}

void ErhSetInfoF(const char* format, ...) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return;
  // Emptied first, so a null or empty format simply clears the info. The arguments must not point
  // into the info text, since it is already overwritten when they are read.
  e->info[0] = '\0';
  if (format == nullptr || *format == '\0') return;
  va_list ap;
  va_start(ap, format);
  StrFormatVA(e->info, 0, sizeof e->info - 1, format, ap);
  va_end(ap);
}

const char* ErhStrError(int err) {
  static char noRecord[256];
  ErhPtd* e = ErhGetErrorPtr();
  char* buf = e != nullptr ? e->errnoText : noRecord;
  // One size serves both buffers, so errnoText must hold at least 256 bytes. The next call
  // overwrites the result: two calls in one print statement show the same text twice.
  CmnFormatErrno(err, buf, sizeof noRecord);
  return buf;
}

// ---- Texts of the marked error --------------------------------------------

static const NlsArgList kNoArgs = {nullptr, 0};

// The format must take the source, the line and the code in this order, as %s, %d and %d.
static void BelowThousand(const ErhPtd* e, const char* format) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, format, e->markSource, e->markLine, e->code);
}

const char* ErhGetErrorText(void) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return "";
  // ErhGetErrorPacked uses the same buffer, so a result is good only until the next call of either
  // function.
  char* out = e->errorText;
  if (!e->initialised && e->code != ERH_SYSERR) {
    // Before ErhInit the number alone is shown and no catalogue is asked: code 1200 gives "Marked
    // error: 1200".
    snprintf(out, sizeof e->errorText, "Marked error: %d", e->code);
  } else if ((e->sysErrno == ERH_ERRNO_TEXT_ONLY || e->code == ERH_SYSERR) && e->sysErrText[0] != '\0') {
    // The system text stands alone here and is tested for ahead of code 0, so a text-only error
    // shows even when no code is marked.
    CopyText(out, sizeof e->errorText, e->sysErrText);
  } else if (e->code == 0) {
    CopyText(out, sizeof e->errorText, NlsGetMessageVA(CMN_MSG_SET, ERH_MSG_NO_ERROR, kNoArgs));
  } else if (e->sysErrText[0] != '\0') {
    char codeText[2048];
    // Kept in a buffer of its own while the combined message is built around it.
    CopyText(codeText, sizeof codeText, NlsGetMessageVA(CMN_MSG_SET, e->code, kNoArgs));
    CopyText(out, sizeof e->errorText,
             NlsGetMessageVA(CMN_MSG_SET, ERH_MSG_CODE_SYSERR, NlsMakeArgs(static_cast<const char*>(codeText), e->sysErrText)));
  } else if (e->code <= 999) {
    BelowThousand(e, "Errors below 1000 should not be marked: %s (%d)\nReplacing error message for ERH %d with "
                     "ERH_INTERNAL");
    CopyText(out, sizeof e->errorText, NlsGetMessageVA(CMN_MSG_SET, ERH_INTERNAL, kNoArgs));
  } else {
    CopyText(out, sizeof e->errorText, NlsGetMessageVA(CMN_MSG_SET, e->code, kNoArgs));
  }
  return out;
}

const char* ErhGetErrorPacked(void) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return "";
  char* out = e->errorText;
  const char* packed;
  if (e->code == ERH_SYSERR) {  // initialised or not
    packed = NlsPackMessage(CMN_MSG_SET, ERH_MSG_SYSERR, e->sysErrno, e->sysErrText);
  } else if (!e->initialised) {
    snprintf(out, sizeof e->errorText, "Marked error: %d", e->code);
    // The text has been written straight into the result, so the copy at the end must be passed
    // by.
    return out;
  } else if (e->code == 0) {
    packed = NlsPackMessage(CMN_MSG_SET, ERH_MSG_NO_ERROR);
  } else if (e->code <= 999) {
    // This test comes before the one for a system text, unlike in ErhGetErrorText: code 500 with a
    // system text gives ERH_INTERNAL here, but message 500 together with the text there.
    BelowThousand(e, "Errors below 1000 must not be marked: %s (%d)\nReplacing error message for ERH %d with "
                     "ERH_INTERNAL");
    packed = NlsPackMessage(CMN_MSG_SET, ERH_INTERNAL);
  } else if (e->sysErrText[0] == '\0') {
    packed = NlsPackMessage(CMN_MSG_SET, e->code);
  } else {
    // The message for the code travels as a packed argument inside the outer packed message.
    packed = NlsPackMessage(CMN_MSG_SET, ERH_MSG_CODE_SYSERR, NlsPackMessage(CMN_MSG_SET, e->code), e->sysErrText);
  }
  CopyText(out, sizeof e->errorText, packed);
  return out;
}

// ---- Reporting --------------------------------------------------------------

static const char* NodeName(void) { return cmnGlobal != nullptr ? cmnGlobal->nodeName : ""; }

char* ErhFormatReport(char* destination, const char* text, int severity, time_t time) {
  // The destination must have room for 4096 bytes, which cannot be checked from here.
  if (destination == nullptr) return nullptr;
  char body[ERH_FRAME_SIZE];
  CopyText(body, sizeof body, text);  // the text may live in the destination
  int found = 0;
  char frame[ERH_FRAME_SIZE];
  CopyText(frame, sizeof frame, NlsGetRawMessage(CMN_MSG_SET, ERH_MSG_FRAME, &found));
  if (!found) {
    // Without a frame in the catalogue the report is the bare text, with no severity, time or
    // program name.
    CopyText(destination, ERH_FRAME_SIZE, body);
    return destination;
  }
  char name[256];
  // The names are numbered upwards from ERH_KW_SEVERITY, so severity 2 is found at that number
  // plus 2.
  CopyText(name, sizeof name, NlsGetRawMessage(NLS_KEYWORD_SET, ERH_KW_SEVERITY + severity, nullptr));
  char when[256];
  CopyText(when, sizeof when, StrFromTimeDefault(time));
  NlsFormatTyped(destination, ERH_FRAME_SIZE, frame,
                 NlsMakeArgs(static_cast<const char*>(name), static_cast<const char*>(when), CmnGetProgName(),
                             NodeName(), static_cast<const char*>(body), CmnGetPtd()->appArg));
  return destination;
}

char* ErhFormatReportPacked(char* destination, const char* text, int severity, time_t time) {
  if (destination == nullptr) return nullptr;
  char body[ERH_FRAME_SIZE];
  CopyText(body, sizeof body, text);
  int found = 0;
  // Only the presence of the frame matters here. Its text is not copied, because the packed
  // message refers to it by number.
  NlsGetRawMessage(CMN_MSG_SET, ERH_MSG_FRAME, &found);
  const char* packed = body;
  if (found) {
    packed = NlsPackMessage(CMN_MSG_SET, ERH_MSG_FRAME, NlsPackMessageRef(ERH_KW_SEVERITY + severity), NlsPackTime(time), CmnGetProgName(),
                            NodeName(), static_cast<const char*>(body), CmnGetPtd()->appArg);
  }
  CopyText(destination, ERH_FRAME_SIZE, packed);
  ErhPtd* e = ErhGetErrorPtr();
  // Keeps the last packed report for the trace. When the destination is that very buffer, copying
  // it onto itself is left out.
  if (e != nullptr && destination != e->packedReport) CopyText(e->packedReport, sizeof e->packedReport, destination);
  return destination;
}

// Hands one report to the report hook as the family requires.
static void PassReport(ErhPtd* e, bool packed, const char* function, int severity, const char* text) {
  if (!e->initialised) return;
  int32_t* guard = packed ? &e->packedGuard : &e->textGuard;
  // A hook that reports in its own family ends the process here, but it may use the other family,
  // which has its own guard. The hook must return normally, because the guard is lowered only
  // after it.
  if (*guard) {
    DbgMessageM(rcsid, __LINE__, 90, "Report hook called recursively!!!! Calling abort()!");
    abort();
  }
  *guard = 1;
  CopyText(e->reportFunction, sizeof e->reportFunction, function);
  char body[ERH_FRAME_SIZE];
  // A given text brings its own severity into the record. Without one, the marked error supplies
  // both the words and the severity, and the argument is ignored.
  if (text != nullptr && *text != '\0') {
    e->severity = severity;
    CopyText(body, sizeof body, text);
  } else if (e->code == 0) {
    *guard = 0;
    // The guard is lowered before leaving; left set, it would make the next report of this family
    // abort.
    return;
  } else {
    CopyText(body, sizeof body, ErhGetErrorText());
  }
  // List lines go to the hook bare, without a frame and whatever the report level is.
  if (e->severity == ERH_SEV_LISTLINE) {
    if (e->reportHook != nullptr) e->reportHook(body);
  } else if (e->severity >= e->reportLevel) {
    // The hook gets a copy: hooks may change the text in place.
    char frame[ERH_FRAME_SIZE];
    if (packed) {
      // Built in the record and then copied for the hook, so whatever the hook does to its text,
      // the trace still finds the report unchanged.
      ErhFormatReportPacked(e->packedReport, body, e->severity, e->time);
      CopyText(frame, sizeof frame, e->packedReport);
    } else {
      ErhFormatReport(frame, body, e->severity, e->time);
    }
    if (e->reportHook != nullptr) e->reportHook(frame);
  }
  *guard = 0;
}

static void StoreReportPlace(ErhPtd* e, const char* source, int line) {
  CopyText(e->reportSource, sizeof e->reportSource, DbgSourceName(source));
  e->reportLine = line;
}

// The record's packed report rendered for the trace.
static std::string RenderedPackedReport(ErhPtd* e) {
  if (!IsPacked(e->packedReport)) return e->packedReport;
  // The copy includes the terminator, and the renderer may work on it without harming the stored
  // report.
  std::vector<char> copy(e->packedReport, e->packedReport + strlen(e->packedReport) + 1);
  char* rendered = NlsFormatPackedMessage(copy.data());
  std::string s = rendered != nullptr ? rendered : "";
  if (rendered != nullptr) safe_free(rendered, rcsid, __LINE__);
  return s;
}

static void Report(bool packed, const char* function, int severity, const char* text, const char* source, int line) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr) return;
  StoreReportPlace(e, source, line);
  e->time = CmnNow();
  PassReport(e, packed, function, severity, text);
  // List lines reach the hook but are not traced.
  if (severity == ERH_SEV_LISTLINE) return;
  // Uses the severity in the record, because a report without text keeps the marked one instead of
  // the argument.
  int level = ErhSeverityLevel(e->severity);
  if (!DbgIsLevelOn(level)) return;
  // Rendered only once the level is known to be on, as it takes a copy and another pass through
  // the catalogue.
  std::string rendered = packed ? RenderedPackedReport(e) : std::string();
  DbgPlain(level, "[REPORT %d] in %s\n    Marked: (\"%s\":Line:%d in '%s')\n    Code is:%d%s%s\n%s\n\n", e->severity,
           e->reportFunction, e->markSource, e->markLine, e->markFunction, e->code, SysLabel(e), e->sysErrText,
           packed ? rendered.c_str() : Safe(text));
}

void ErhReport(const char* function, int severity, const char* text, const char* source, int line) {
  Report(true, function, severity, text, source, line);
}

void ErhReportText(const char* function, int severity, const char* text, const char* source, int line) {
  Report(false, function, severity, text, source, line);
}

static void ReportMarked(bool packed, const char* function, const char* source, int line) {
  ErhPtd* e = ErhGetErrorPtr();
  if (e == nullptr || e->code == 0) return;
  StoreReportPlace(e, source, line);
  // The empty text makes PassReport take the marked error, so the warning severity given here has
  // no effect.
  PassReport(e, packed, function, ERH_SEV_WARNING, "");
  DbgPlain(ErhSeverityLevel(e->severity), "[REPORT %d] in %s\n    Marked: (\"%s\":Line:%d in '%s')\n    Code is:%d%s%s\n\n",
           e->severity, e->reportFunction, e->markSource, e->markLine, e->markFunction, e->code, SysLabel(e),
           e->sysErrText);
}

void ErhReportMarked(const char* function, const char* source, int line) { ReportMarked(true, function, source, line); }

void ErhReportMarkedText(const char* function, const char* source, int line) {
  ReportMarked(false, function, source, line);
}

[[noreturn]] static void Assert(bool packed, const char* function, const char* source, int line) {
  char path[512];
  CopyText(path, sizeof path, DbgSourceName(source));
  // Traced before the record is touched, so the place is known even when there is no record or no
  // hook gets to run.
  DbgPlain(-2, "ErhAssert in %s [\"%s\":%d]\n", Safe(function), path, line);
  ErhPtd* e = ErhGetErrorPtr();
  if (e != nullptr) {
    // An error that was already marked keeps its place, which is nearer to the cause than the
    // assertion.
    if (e->code == 0) {
      CopyText(e->markSource, sizeof e->markSource, path);
      e->markLine = line;
      CopyText(e->markFunction, sizeof e->markFunction, function);
    }
    // Set directly, since ErhMark would refuse to change a record that is already marked.
    e->code = ERH_INTERNAL;
    e->severity = ERH_SEV_CRITICAL;
    e->time = CmnNow();
    char text[ERH_FRAME_SIZE];
    const char* where = path;
    CopyText(text, sizeof text,
             packed ? NlsPackMessage(CMN_MSG_SET, ERH_MSG_ASSERT, where, line)
                    : NlsGetMessageVA(CMN_MSG_SET, ERH_MSG_ASSERT, NlsMakeArgs(where, line)));
    // If the assertion fires inside a hook of the same family, the guard aborts in here; otherwise
    // the abort below follows.
    Report(packed, function, ERH_SEV_CRITICAL, text, source, line);
  }
  abort();
}

void ErhAssert(const char* function, const char* source, int line) { Assert(true, function, source, line); }

void ErhAssertText(const char* function, const char* source, int line) { Assert(false, function, source, line); }

char* ErhInitErrorText(void) {
  ErhPtd* e = ErhGetErrorPtr();
  int code = e != nullptr ? e->code : 0;
  // These texts are built in because the catalogue itself may be what failed to open.
  const char* why = code == CMN_ERR_HOMEDIR     ? "Failed to obtain home directory from registry."
                    : code == CMN_ERR_CATALOGUE ? "Failed to open the message catalog."
                    : code == CMN_ERR_LABELR    ? "Failed to load libLabelr shared library."
                                   : "Failed to initialize the working environment.";
  const char* sys = (e != nullptr && e->sysErrText[0] != '\0') ? e->sysErrText : "Unknown.";
  const char* format = "Non-recoverable error:\n(%d) %s\nSystem error: %s\n";
  // The first pass only measures, and one byte is added for the terminator. The result is heap
  // memory that passes to the caller.
  int n = snprintf(nullptr, 0, format, code, why, sys);
  char* text = static_cast<char*>(safe_malloc(static_cast<size_t>(n) + 1, rcsid, __LINE__));
  snprintf(text, static_cast<size_t>(n) + 1, format, code, why, sys);
  return text;
}

// ---- Transfer -----------------------------------------------------------------

int ErhPackToMsg(StrMsg* msg) {
  ErhPtd* e = ErhGetErrorPtr();
  if (msg == nullptr || e == nullptr) return -1;
  char severity[1100];
  if (e->code != 0 && e->info[0] != '\0') {
    // Severity and info share one field: severity 2 with info "disk full" becomes "2 disk full",
    // and the receiver splits it at the first blank.
    snprintf(severity, sizeof severity, "%d %s", e->severity, e->info);
  } else {
    snprintf(severity, sizeof severity, "%d", e->severity);
  }
  // The order of the four fields must match ErhUnpackFromMsg. An unmarked record is sent too, with
  // code 0; the number of the system error is not sent, only its text.
  if (StrMsgFAppendL(msg, "%d%s%s%s", e->code, severity, e->markFunction, e->sysErrText) < 0) return -1;
  // Cleared only after the append has worked, so a failed transfer keeps the error here.
  if (e->code != 0) ErhClear(rcsid, __LINE__);
  return 0;
}

int ErhPackToReply(void) { return ErhPackToMsg(StrMsgGetPtd()); }

// Stops at the first character that is not part of a number: "2 disk full" gives 2. Null or plain
// words give 0, which as a code means no error.
static int LeadingInt(const char* text) { return static_cast<int>(strtol(Safe(text), nullptr, 10)); }

int ErhUnpackFromMsg(StrMsg* msg, const char* function, const char* source, int line) {
  if (msg == nullptr) return -1;
  // Parsing is started only when it has not begun yet, so a message that is already partly read
  // goes on from its cursor.
  if (msg->cursor == nullptr && StrParseInitL(msg, nullptr) < 0) return -1;
  char* f[4] = {nullptr, nullptr, nullptr, nullptr};
  if (StrParseFieldsL(msg, 4, &f[0], &f[1], &f[2], &f[3]) < 0) return -1;
  int code = LeadingInt(f[0]);
  int severity = LeadingInt(f[1]);
  if (code == 0) return 0;
  char name[256];
  // Joins both sides into one name: an error marked in "load" and unpacked in "run" shows as "load
  // -> run".
  snprintf(name, sizeof name, "%s -> %s", Safe(f[2]), Safe(function));
  ErhPtd* e = ErhGetErrorPtr();
  if (e != nullptr && e->code != 0) {
    // The first mark stays whole: only the refused second mark is traced.
    ErhMark(code, 0, name, severity, source, line);
    return code;
  }
  const char* blank = strchr(Safe(f[1]), ' ');
  // Set before the mark so that the trace of the mark shows it.
  if (blank != nullptr && blank[1] != '\0') ErhSetInfo(blank + 1);
  ErhMark(code, 0, name, severity, source, line);
  // Has to follow the mark: ErhMark is given system error 0 and empties this text.
  ErhSetSysErrText(f[3]);
  return code;
}

int ErhUnpackFromReply(const char* function, const char* source, int line) {
  return ErhUnpackFromMsg(StrMsgGetPtd(), function, source, line);
}
