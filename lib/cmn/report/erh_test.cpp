// The error handler: marks, texts, reports in both families, the assertion and error transfer.
//
// Tests of the error handler: marking, promoting and clearing, the texts of
// the marked error, reports through the hooks in both families (with a
// catalogue written by the test helper), the assertion, and the transfer of an
// error through a string message.
#include "cmn/report/erh.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "catwriter.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlspack.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/nlstest.h"
#include "cmn/text/strtime.h"
#include "testsupport.h"

namespace {

// Passed as the source argument throughout. The record and the trace hold only the path part of
// it: the leading "$Id: /src" and the trailing "#1 $" are gone, which leaves kPath. The tests
// compare with kPath or with that path spelled out in the expected text.
const char kTag[] = "$Id: /src/lib/cmn/erh_test.cpp#1 $";
const char kPath[] = "/lib/cmn/erh_test.cpp";

// An ErhHook is a plain function pointer and can carry no state, so the capturing hooks collect
// into these file-level vectors. SetUp empties them for each test.
std::vector<std::string> reports;
std::vector<std::string> prints;

// A NULL text is recorded as "<null>", because building a std::string from a null pointer is
// undefined.
int64_t CaptureReport(const char* text) {
  reports.emplace_back(text != nullptr ? text : "<null>");
  return 1;
}
// The unusual result 7 lets HooksAndPrinting see that ErhPrint hands back the hook's own result.
int64_t CapturePrint(const char* text) {
  prints.emplace_back(text != nullptr ? text : "<null>");
  return 7;
}

std::string Render(const std::string& packed) { return zt::RenderPacked(packed); }

// Set 11 holds the severity names and set 12 the error texts and frames. The six fields of [12:1]
// are separated by bars so that Frame() can rebuild the line exactly. Code 500 has a text of its
// own, so a test can tell whether that text or the one of 1007 was chosen.
const std::vector<zt::CatEntry> kCatalogue = {
    {11, 2000, "Warning"},
    {11, 2001, "Minor"},
    {11, 2002, "Major"},
    {11, 2003, "Critical"},
    {11, 2004, "Normal"},
    {12, 1, "%s|%s|%s|%s|%s|%s"},
    {12, 3, "ERR> %s\\n"},
    {12, 4, "System error %d: %s"},
    {12, 5, "Assertion at %s:%d"},
    {12, 6, "%s (%s)"},
    {12, 7, "No error"},
    {12, 500, "Code five hundred"},
    {12, 1007, "Internal error"},
    {12, 1024, "Out of memory"},
    {12, 1026, "System call failed"},
    {12, 2001, "Cell manager unknown"},
    {80, 5, "Cannot open %s (error %d)"},
};

// Gives each test a fresh record, its own catalogue directory and capturing hooks. The program
// name, application argument and node name are fixed because they appear in the report frame.
class Erh : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::UseTestCatalogue(nls.path(), kCatalogue);
    CmnSetProgName("ERHTEST");
    snprintf(CmnGetPtd()->appArg, sizeof CmnGetPtd()->appArg, "%s", "app");
    snprintf(cmnGlobal->nodeName, sizeof cmnGlobal->nodeName, "%s", "node1");
    // The order matters: ErhInit works once per record, so an older record has to go first. A new
    // record starts with the default hooks, so the capturing ones are installed last.
    ErhExit();
    ErhInit(0);
    ErhSetHooks(CaptureReport, CapturePrint);
    reports.clear();
    prints.clear();
  }
  // Runs before the member nls is destroyed, so the catalogues are closed while their directory
  // still exists.
  void TearDown() override {
    ErhExit();
    NlsCloseAll();
  }
  // The report frame as the catalogue above renders it.
  std::string Frame(const std::string& severity, const std::string& text) {
    // Takes the time from the record and not from the clock, so a change of second between report
    // and comparison does no harm. Call it after the report and before a later mark or report can
    // store another time.
    return severity + "|" + StrFromTimeDefault(ErhGetErrorPtr()->time) + "|ERHTEST|node1|" + text + "|app";
  }
  zt::TempDir nls;
};

TEST_F(Erh, TheFirstMarkWins) {
  // The two marks differ in every argument, so a field that the second one overwrote would show up
  // below.
  ErhMark(2001, ENOENT, "open", ERH_SEV_MAJOR, kTag, 10);
  ErhMark(3001, 0, "other", ERH_SEV_CRITICAL, kTag, 20);
  ErhPtd* e = ErhGetErrorPtr();
  EXPECT_EQ(ErhGetError(), 2001);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  EXPECT_STREQ(ErhGetFunction(), "open");
  EXPECT_EQ(e->markLine, 10);
  EXPECT_STREQ(e->markSource, kPath);
  EXPECT_EQ(ErhGetSysErrno(), ENOENT);
  EXPECT_STREQ(ErhGetSysErrText(), "[2] No such file or directory");
  EXPECT_NE(e->time, 0);
}

TEST_F(Erh, ASecondMarkIsTraced) {
  // The lambda's result comes back as exitCode, so the check inside it is reduced to 0 or 1; the
  // trace text is examined out here.
  auto r = zt::RunTraced([] {
    ErhMark(2001, 0, "open", 2, kTag, 10);
    ErhMark(3001, 0, "other", 3, kTag, 20);
    return ErhGetError() == 2001 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.trace.find("ErhMark twice: in [/lib/cmn/erh_test.cpp:20], function other, errcode=3001\n"
                         "Already marked in [/lib/cmn/erh_test.cpp:10], function open, errcode=2001"),
            std::string::npos)
      << r.trace;
}

TEST_F(Erh, PromoteRestatesTheCodeAndKeepsTheMark) {
  ErhMark(2001, EACCES, "open", ERH_SEV_MINOR, kTag, 10);
  ErhPromoteError(3002, kTag, 30);
  ErhPtd* e = ErhGetErrorPtr();
  EXPECT_EQ(ErhGetError(), 3002);
  EXPECT_EQ(e->markLine, 10);
  EXPECT_STREQ(ErhGetFunction(), "open");
  EXPECT_EQ(e->reportLine, 30);
  EXPECT_STREQ(e->reportSource, kPath);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MINOR);
  EXPECT_EQ(ErhGetSysErrno(), EACCES);

  ErhClear(kTag, 40);
  ErhPromoteError(3003, kTag, 50);  // no mark: the code is stored all the same
  EXPECT_EQ(ErhGetError(), 3003);
}

// Severity, time, report level and hooks outlive a clear. An old severity therefore says nothing
// about whether an error is marked; only a code other than 0 does.
TEST_F(Erh, ClearResetsTheMarkOnly) {
  ErhSetReportLevel(2);
  ErhMark(2001, EIO, "read", ERH_SEV_MAJOR, kTag, 10);
  ErhSetInfo("some detail");
  time_t when = ErhGetErrorPtr()->time;
  ErhClear(kTag, 11);
  ErhPtd* e = ErhGetErrorPtr();
  EXPECT_EQ(e->code, 0);
  EXPECT_EQ(e->sysErrno, 0);
  EXPECT_STREQ(e->sysErrText, "");
  EXPECT_STREQ(e->markFunction, "");
  EXPECT_STREQ(e->markSource, "");
  EXPECT_EQ(e->markLine, 0);
  EXPECT_STREQ(e->info, "");
  EXPECT_EQ(e->severity, ERH_SEV_MAJOR);
  EXPECT_EQ(e->time, when);
  EXPECT_EQ(ErhGetReportLevel(), 2);
  EXPECT_EQ(ErhGetHooks().report, CaptureReport);
}

TEST_F(Erh, ClearDoesNotCreateTheRecord) {
  auto r = zt::RunInChild([] {
    ErhExit();
    ErhClear(kTag, __LINE__);
    // Looks at the slot directly, because ErhGetErrorPtr would create the record and hide the
    // answer.
    return CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_ERH) == nullptr ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(Erh, TextsOfTheMarkedError) {
  // The two families are listed separately because they do not choose the same text for each code
  // and system error.
  struct Case {
    int code;
    int sysErrno;
    const char* text;
    const char* packedRendering;
  };
  // Code 500 without a system error shows the text of 1007 in both families. With ENOENT the text
  // family looks up 500 itself and adds the system text, while the packed form stays at 1007. For
  // 1026 with ENOSPC the text family gives the system text alone, whereas the packed form fills
  // [12:4] with 28 and that text; with no system error it fills in 0 and an empty string.
  std::vector<Case> cases = {
      {2001, 0, "Cell manager unknown", "Cell manager unknown"},
      {2001, ENOENT, "Cell manager unknown ([2] No such file or directory)",
       "Cell manager unknown ([2] No such file or directory)"},
      {500, 0, "Internal error", "Internal error"},
      {500, ENOENT, "Code five hundred ([2] No such file or directory)", "Internal error"},
      {1026, ENOSPC, "[28] No space left on device", "System error 28: [28] No space left on device"},
      {1026, 0, "System call failed", "System error 0: "},
  };
  for (const Case& c : cases) {
    // Without this clear the first case's mark would win and every later case would be compared
    // with its text.
    ErhClear(kTag, __LINE__);
    ErhMark(c.code, c.sysErrno, "f", ERH_SEV_MINOR, kTag, 1);
    EXPECT_STREQ(ErhGetErrorText(), c.text) << c.code << "/" << c.sysErrno;
    EXPECT_EQ(Render(ErhGetErrorPacked()), c.packedRendering) << c.code << "/" << c.sysErrno;
    EXPECT_EQ(ErhGetError(), c.code);  // stored as marked
  }
  ErhClear(kTag, __LINE__);
  EXPECT_STREQ(ErhGetErrorText(), "No error");
  EXPECT_EQ(Render(ErhGetErrorPacked()), "No error");

  // The packed form of a code with a system error nests the code's message.
  ErhMark(2001, ENOENT, "f", ERH_SEV_MINOR, kTag, 1);
  // The outer message is [12:6], "%s (%s)". Its first argument is itself a packed message,
  // [12:2001], and its second is the plain system text, so the receiver renders the inner message
  // before it can fill the outer one.
  EXPECT_EQ(std::string(ErhGetErrorPacked()),
            "15\x03 \x07\x01[12:6]\x03 \x07\x01[12:2001]\x03 [2] No such file or directory\x03");

  // A system error number of 1037 shows the system text alone.
  ErhClear(kTag, __LINE__);
  ErhMark(2001, 1037, "f", ERH_SEV_MINOR, kTag, 1);
  // Replaces the system text that the mark stored, while code 2001 and number 1037 stay. The
  // catalogue text of 2001 does not appear in the result.
  ErhSetSysErrText("remote failure");
  EXPECT_STREQ(ErhGetErrorText(), "remote failure");

  // Before ErhInit only the code is shown.
  ErhExit();
  ErhMark(2001, 0, "f", ERH_SEV_MINOR, kTag, 1);
  EXPECT_STREQ(ErhGetErrorText(), "Marked error: 2001");
  EXPECT_STREQ(ErhGetErrorPacked(), "Marked error: 2001");
}

TEST_F(Erh, ReportsReachTheHookFramed) {
  ErhReport("main", ERH_SEV_MAJOR, NlsPackMessage(80, 5, "abc", 42), kTag, 60);
  // Stops the test here if nothing arrived, since reports[0] would otherwise be read out of range.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Render(reports[0]), Frame("Major", "Cannot open abc (error 42)"));
  // The severity is stored by the report itself, although no error is marked.
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  ErhPtd* e = ErhGetErrorPtr();
  EXPECT_STREQ(e->reportFunction, "main");
  EXPECT_EQ(e->reportLine, 60);
  // The record keeps the same packed bytes that the hook received.
  EXPECT_EQ(std::string(e->packedReport), reports[0]);
  EXPECT_EQ(ErhGetError(), 0);  // reporting marks nothing

  // Plain texts are framed too, and the text family renders the frame here.
  ErhReport("main", ERH_SEV_NORMAL, "\tplain text\n", kTag, 61);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(Render(reports[1]), Frame("Normal", "\tplain text\n"));
  ErhReportText("main", ERH_SEV_WARNING, "rendered here", kTag, 62);
  ASSERT_EQ(reports.size(), 3u);
  // No Render here: the text family passes the finished line to the hook.
  EXPECT_EQ(reports[2], Frame("Warning", "rendered here"));
}

TEST_F(Erh, ReportLevelsAndListLines) {
  ErhSetReportLevel(2);
  ErhReport("main", ERH_SEV_MINOR, NlsPackMessage(80, 5, "abc", 1), kTag, 1);
  EXPECT_TRUE(reports.empty());
  // The report was held back by the level, but its severity was still stored.
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MINOR);
  std::string line = NlsPackMessage(80, 5, "list", 2);
  // A list line is severity -1, below the level of 2 set above, and is still delivered. It must
  // arrive byte for byte, so the comparison is with the packed string and not with its rendering.
  ErhReport("main", ERH_SEV_LISTLINE, line.c_str(), kTag, 2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], line);  // unframed
  ErhReportText("main", ERH_SEV_LISTLINE, "raw line", kTag, 3);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "raw line");
}

TEST_F(Erh, EmptyTextsReportTheMarkedError) {
  // With no mark there is nothing to fall back on, so both an empty and a NULL text produce no
  // report.
  ErhReport("main", ERH_SEV_MAJOR, "", kTag, 1);
  ErhReport("main", ERH_SEV_MAJOR, nullptr, kTag, 1);
  EXPECT_TRUE(reports.empty());

  ErhMark(2001, 0, "open", ERH_SEV_CRITICAL, kTag, 5);
  // The warning severity passed here is ignored. Once the empty text selects the marked error, the
  // severity of the mark, critical, goes into the frame.
  ErhReport("main", ERH_SEV_WARNING, "", kTag, 6);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Render(reports[0]), Frame("Critical", "Cell manager unknown"));

  ErhReportMarkedText("caller", kTag, 7);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], Frame("Critical", "Cell manager unknown"));
  EXPECT_STREQ(ErhGetErrorPtr()->reportFunction, "caller");
  ErhReportMarked("caller", kTag, 8);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(Render(reports[2]), Frame("Critical", "Cell manager unknown"));

  // The marked severity decides against the report level.
  ErhClear(kTag, __LINE__);
  // Level 3 admits critical only. The minor mark below is held back and the count stays at 3.
  ErhSetReportLevel(3);
  ErhMark(2001, 0, "open", ERH_SEV_MINOR, kTag, 5);
  ErhReportMarked("caller", kTag, 9);
  EXPECT_EQ(reports.size(), 3u);
  ErhClear(kTag, __LINE__);
  ErhReportMarked("caller", kTag, 9);
  ErhReportMarkedText("caller", kTag, 9);
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(Erh, NothingReachesTheHooksBeforeInit) {
  ErhExit();
  // ErhExit has dropped the capturing hooks along with the record. They have to be installed
  // again, or an empty list would prove nothing.
  ErhSetHooks(CaptureReport, CapturePrint);
  ErhMark(2001, 0, "open", ERH_SEV_CRITICAL, kTag, 5);
  ErhReport("main", ERH_SEV_CRITICAL, "text", kTag, 1);
  ErhReportText("main", ERH_SEV_CRITICAL, "text", kTag, 1);
  ErhReportMarked("main", kTag, 1);
  EXPECT_TRUE(reports.empty());
  ErhInit(0);
  EXPECT_EQ(ErhGetError(), 0);  // ErhInit clears what was marked before it
  ErhReport("main", ERH_SEV_CRITICAL, "text", kTag, 1);
  // Shows too that ErhInit keeps hooks installed before it; otherwise this report would have gone
  // to the default hook.
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Erh, WithoutAFrameInTheCatalogueTheTextItselfIsReported) {
  // Replaces the fixture's catalogue with one that has no set 12, so neither the frame nor the
  // severity names can be found. The catalogues are closed next so that the following lookup reads
  // the new content.
  zt::WriteLocaleCatalogue(nls.path(), "C", {{80, 5, "Cannot open %s (error %d)"}});
  NlsCloseAll();
  std::string packed = NlsPackMessage(80, 5, "abc", 42);
  ErhReport("main", ERH_SEV_MAJOR, packed.c_str(), kTag, 1);
  ErhReportText("main", ERH_SEV_MAJOR, "plain", kTag, 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], packed);
  EXPECT_EQ(reports[1], "plain");
}

TEST_F(Erh, HooksAndPrinting) {
  // NULL for either hook selects its default, and the former pair is returned for the caller to
  // restore.
  ErhHooks old = ErhSetHooks(nullptr, nullptr);
  EXPECT_EQ(old.report, CaptureReport);
  EXPECT_EQ(old.print, CapturePrint);
  EXPECT_EQ(ErhGetHooks().report, ErhDefaultReportHook);
  EXPECT_EQ(ErhGetHooks().print, ErhDefaultPrintHook);
  ErhSetHooks(CaptureReport, CapturePrint);
  EXPECT_EQ(ErhPrint("to the console"), 7);
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0], "to the console");

  // The default hooks write to the real output streams, so this part runs in a child whose streams
  // are collected. The NULL print adds nothing, which leaves "hello world". The checks on r.err
  // stop before the time field and resume after it, because the time is not known here.
  auto r = zt::RunInChild([] {
    ErhSetHooks(nullptr, nullptr);
    ErhPrint("hello ");
    ErhPrint(nullptr);
    ErhPrint("world");
    ErhReport("main", ERH_SEV_MAJOR, NlsPackMessage(80, 5, "abc", 42), kTag, 1);
    ErhReportText("main", ERH_SEV_MINOR, "text family", kTag, 2);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "hello world");
  EXPECT_NE(r.err.find("ERR> Major|"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("|ERHTEST|node1|Cannot open abc (error 42)|app\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERR> Minor|"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("|ERHTEST|node1|text family|app\n"), std::string::npos) << r.err;
}

TEST_F(Erh, AllocationFailuresAreReportedInTheTextFamily) {
  auto r = zt::RunInChild([] {
    ErhSetHooks(nullptr, nullptr);
    // 2 to the power of 62 bytes cannot be allocated. safe_malloc does not return NULL to its
    // caller: it reports the failure and ends the process with exit code 3, so the return below is
    // not reached.
    safe_malloc(static_cast<size_t>(1) << 62, kTag, 321);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("ERR> Critical|"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("|ERHTEST|node1|Out of memory ([12] Cannot allocate memory)|app\n"), std::string::npos)
      << r.err;
}

// A report hook that reports again, entering ErhReport while the first call is still waiting for
// its hook.
int64_t ReportAgain(const char* text) {
  ErhReport("hook", ERH_SEV_MAJOR, text, kTag, __LINE__);
  return 0;
}

TEST_F(Erh, AHookThatReportsAborts) {
  ErhSetHooks(ReportAgain, nullptr);
  // EXPECT_EXIT runs the statement in a child process, so the abort does not end the test program.
  // A nested report ends in SIGABRT instead of calling itself without end.
  EXPECT_EXIT(ErhReport("main", ERH_SEV_MAJOR, "once", kTag, 1), ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(Erh, AssertionsReportAndAbort) {
  ErhSetHooks(nullptr, nullptr);
  // The assertion's line goes to the trace at level -2, the report to the
  // console.
  auto a = zt::RunTraced([] {
    ErhAssert("Checker", kTag, 77);
    return 0;
  });
  EXPECT_EQ(a.signal, SIGABRT);
  EXPECT_NE(zt::Unexpected(a).find("ErhAssert in Checker [\"/lib/cmn/erh_test.cpp\":77]"), std::string::npos)
      << a.trace;
  EXPECT_TRUE(std::regex_search(
      a.err, std::regex("ERR> Critical\\|.*\\|ERHTEST\\|node1\\|Assertion at /lib/cmn/erh_test.cpp:77\\|app")))
      << a.err;
  EXPECT_EXIT(ErhAssertText("Checker", kTag, 78), ::testing::KilledBySignal(SIGABRT),
              "ERR> Critical\\|.*Assertion at /lib/cmn/erh_test.cpp:78");
  // An assertion on top of an existing mark overrides code and severity, 1007 and 3, but the
  // function and line stay those of the first mark, "open" and 5. The hook prints the record
  // because the process aborts right after it; stderr is unbuffered, so the line survives the
  // abort.
  auto r = zt::RunInChild([]() -> int {
    ErhSetHooks(CaptureReport, nullptr);
    ErhMark(2001, 0, "open", ERH_SEV_MINOR, kTag, 5);
    ErhSetHooks(+[](const char*) -> int64_t {
      ErhPtd* e = ErhGetErrorPtr();
      fprintf(stderr, "code=%d sev=%d fn=%s line=%d\n", e->code, e->severity, e->markFunction, e->markLine);
      return 0;
    }, nullptr);
    ErhAssert("Checker", kTag, 79);
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("code=1007 sev=3 fn=open line=5"), std::string::npos) << r.err;
}

TEST_F(Erh, SettersAndSmallTexts) {
  EXPECT_STREQ(ErhStrError(ENOENT), "[2] No such file or directory");
  ErhSetInfoF("%d files in %s", 3, "dir");
  EXPECT_STREQ(ErhGetInfo(), "3 files in dir");
  // Held in a variable because a literal "" would draw the compiler's zero-length format warning
  // through the format attribute of ErhSetInfoF.
  const char* empty = "";
  ErhSetInfoF(empty);
  EXPECT_STREQ(ErhGetInfo(), "");
  // Overlong texts are cut without an error: 2000 characters become 1023 and, below, 300 become
  // 255, each one less than its buffer to leave room for the terminating zero.
  EXPECT_EQ(ErhSetInfoRc(std::string(2000, 'i').c_str()), 0);
  EXPECT_EQ(strlen(ErhGetInfo()), 1023u);
  EXPECT_EQ(ErhSetSysErrTextRc(std::string(300, 's').c_str()), 0);
  EXPECT_EQ(strlen(ErhGetSysErrText()), 255u);
  ErhSetSysErrText(nullptr);
  EXPECT_STREQ(ErhGetSysErrText(), "");

  // Neither 1041 nor 1099 is in the test catalogue, so their texts come from ErhInitErrorText
  // itself. With system error 0 and no system text the last line reads "Unknown."
  ErhMark(1041, 0, "NlsOpenCatalog", ERH_SEV_CRITICAL, kTag, 1);
  char* t = ErhInitErrorText();
  EXPECT_STREQ(t, "Non-recoverable error:\n(1041) Failed to open the message catalog.\nSystem error: Unknown.\n");
  safe_free(t, kTag, __LINE__);
  ErhClear(kTag, __LINE__);
  ErhMark(1099, EPERM, "x", ERH_SEV_CRITICAL, kTag, 1);
  t = ErhInitErrorText();
  EXPECT_STREQ(t, "Non-recoverable error:\n(1099) Failed to initialize the working environment.\n"
                  "System error: [1] Operation not permitted\n");
  safe_free(t, kTag, __LINE__);
  EXPECT_EQ(ErhSeverityLevel(ERH_SEV_CRITICAL), 5);
}

// Fields of a message after its id.
std::vector<std::string> Fields(StrMsg* m) {
  // Starting the parse steps over the message id; the loop then reads until NULL. The cursor is
  // left at the end, so a test must start the parse again before it unpacks the same message.
  std::vector<std::string> out;
  StrParseInitL(m, m->buf);
  for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) out.emplace_back(f);
  return out;
}

TEST_F(Erh, AnErrorTravelsThroughAMessage) {
  char buf[512];
  StrMsg m = StrMsgInitWithBuffer(buf, sizeof buf);
  StrMsgStartL(&m, buf, sizeof buf, MSG_RESULT);
  // The info is set before the mark and still travels with it, so marking does not clear the info.
  ErhSetInfo("disk full");
  ErhMark(1026, ENOSPC, "write", ERH_SEV_CRITICAL, kTag, 1);
  ASSERT_EQ(ErhPackToMsg(&m), 0);
  EXPECT_EQ(ErhGetError(), 0);  // packing clears the mark
  // Severity and info share the second field, separated by the first blank: "3 disk full" is
  // severity 3 with the info "disk full".
  EXPECT_EQ(Fields(&m), (std::vector<std::string>{"1026", "3 disk full", "write", "[28] No space left on device"}));

  EXPECT_EQ(StrParseInitL(&m, m.buf), MSG_RESULT);
  EXPECT_EQ(ErhUnpackFromMsg(&m, "DaeGetKeyInfo", kTag, 90), 1026);
  ErhPtd* e = ErhGetErrorPtr();
  EXPECT_EQ(e->code, 1026);
  EXPECT_EQ(e->severity, 3);
  EXPECT_STREQ(e->info, "disk full");
  EXPECT_STREQ(e->markFunction, "write -> DaeGetKeyInfo");
  EXPECT_STREQ(e->sysErrText, "[28] No space left on device");
  // Only the system text is transferred, not its number, so sysErrno is 0 here. The text family
  // still shows the system text for 1026, so it goes by the text and not by the number.
  EXPECT_EQ(e->sysErrno, 0);
  EXPECT_EQ(e->markLine, 90);
  EXPECT_STREQ(ErhGetErrorText(), "[28] No space left on device");

  // Without a mark the fields say so, and nothing is cleared.
  ErhClear(kTag, __LINE__);
  StrMsgStartL(&m, buf, sizeof buf, MSG_RESULT);
  ASSERT_EQ(ErhPackToMsg(&m), 0);
  // The "3" is the severity left over from the earlier error, which ErhClear does not reset. A
  // reader must go by the code 0, not by the severity.
  EXPECT_EQ(Fields(&m), (std::vector<std::string>{"0", "3", "", ""}));
  StrParseInitL(&m, m.buf);
  EXPECT_EQ(ErhUnpackFromMsg(&m, "here", kTag, 1), 0);
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_STREQ(ErhGetFunction(), "");
}

TEST_F(Erh, UnpackingRefusesShortMessagesAndKeepsAnExistingMark) {
  char buf[256];
  StrMsg m = StrMsgInitWithBuffer(buf, sizeof buf);
  StrMsgStartL(&m, buf, sizeof buf, MSG_RESULT);
  // Only two of the four transfer fields are appended, so unpacking has to fail and leave the
  // record unmarked.
  StrMsgAppendL(&m, "2001");
  StrMsgAppendL(&m, "2");
  StrParseInitL(&m, m.buf);
  EXPECT_EQ(ErhUnpackFromMsg(&m, "here", kTag, 1), -1);
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_EQ(ErhUnpackFromMsg(nullptr, "here", kTag, 1), -1);

  // The peer's error does not overwrite one already marked here.
  ErhMark(2001, ENOENT, "local", ERH_SEV_MINOR, kTag, 5);
  ErhSetInfo("local info");
  StrMsgStartL(&m, buf, sizeof buf, MSG_RESULT);
  for (const char* f : {"3001", "3 remote info", "remote", "[5] Input/output error"}) StrMsgAppendL(&m, f);
  StrParseInitL(&m, m.buf);
  // The peer's code is returned even though the local mark, 2001, stays. A caller learns of the
  // remote failure from the result and not from ErhGetError.
  EXPECT_EQ(ErhUnpackFromMsg(&m, "here", kTag, 1), 3001);
  ErhPtd* e = ErhGetErrorPtr();
  EXPECT_EQ(e->code, 2001);
  EXPECT_STREQ(e->markFunction, "local");
  EXPECT_STREQ(e->info, "local info");
  EXPECT_STREQ(e->sysErrText, "[2] No such file or directory");
  EXPECT_EQ(e->severity, ERH_SEV_MINOR);

  // The parse is started when the caller has not started it.
  ErhClear(kTag, __LINE__);
  StrParseInitL(&m, m.buf);
  // A null cursor means that no parse is under way; unpacking then starts one itself and still
  // finds the first transfer field.
  m.cursor = nullptr;
  EXPECT_EQ(ErhUnpackFromMsg(&m, "", kTag, 1), 3001);
  EXPECT_STREQ(ErhGetFunction(), "remote -> ");
}

TEST_F(Erh, RepliesUseTheContextsMessage) {
  StrMsg* m = StrMsgGetPtd();
  StrMsgStart(nullptr, 0, MSG_RESULT);
  ErhMark(2001, 0, "open", ERH_SEV_MAJOR, kTag, 1);
  ASSERT_EQ(ErhPackToReply(), 0);
  // The cleared mark matters for the next step: were it still set, unpacking would keep it and the
  // function would stay "open" instead of becoming "open -> peer".
  EXPECT_EQ(ErhGetError(), 0);
  StrParseInitL(m, m->buf);
  EXPECT_EQ(ErhUnpackFromReply("peer", kTag, 2), 2001);
  EXPECT_STREQ(ErhGetFunction(), "open -> peer");
  // Releases the context's message, so m must not be used after this.
  StrMsgPtdRelease();
}

}  // namespace

// The allocation-failure test needs malloc to return NULL under the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
