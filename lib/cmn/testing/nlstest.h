// Test helpers of the catalogue, packed-message and error-handler tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catwriter.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlspack.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace zt {

// Makes `dir` the catalogue directory with a "C" catalogue of `entries`, the
// catalogues closed and the locale "C" for the next NlsOpenCatalog.
inline void UseTestCatalogue(const std::string& dir, const std::vector<CatEntry>& entries) {
  setenv("LC_ALL", "C", 1);
  NlsCloseAll();
  snprintf(cmnPanNls, sizeof cmnPanNls, "%s", dir.c_str());
  WriteLocaleCatalogue(dir, "C", entries);
}

// Renders a copy of a packed message (the renderer works in place); "<NULL>"
// when it cannot be rendered.  A message whose field ends are NULs (a body as
// a peer sends it) is first given its packed form: a text of its own is
// rendered only up to its first NUL.
inline std::string RenderPacked(const std::string& packed) {
  std::vector<char> copy(packed.begin(), packed.end());
  copy.push_back('\0');
  copy.push_back('\0');
  for (size_t i = 0; i + 1 < copy.size(); i++) {
    if (copy[i] == '\0' && copy[i + 1] != '\0') copy[i] = NLS_FIELD_END;
  }
  return Take(NlsFormatPackedMessage(copy.data()));
}

// One report as a capturing report hook received it: the severity and
// function of the error record, and the text rendered with the process's
// catalogue (a plain text, which is no catalogue reference, as it is).
struct CapturedReport {
  int severity;
  std::string function;
  std::string text;
};

// The reports captured so far (by CaptureReport); a test empties it.
inline std::vector<CapturedReport>& CapturedReports() {
  static std::vector<CapturedReport> reports;
  return reports;
}

// A report hook (ErhSetHooks) that keeps each report in CapturedReports.
// Returns 1.
inline int64_t CaptureReport(const char* text) {
  ErhPtd* e = ErhGetErrorPtr();
  std::string rendered = RenderPacked(text != nullptr ? text : "");
  if (rendered == "<NULL>" && text != nullptr) rendered = text;
  CapturedReports().push_back(CapturedReport{e->severity, e->reportFunction, rendered});
  return 1;
}

// The captured reports whose text starts with "<number>:" (the form of the
// test catalogues, whose texts show each message's number).
inline std::vector<CapturedReport> CapturedReportsOf(int number) {
  std::vector<CapturedReport> out;
  std::string prefix = std::to_string(number) + ":";
  for (const CapturedReport& r : CapturedReports())
    if (r.text.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// Starts capturing: the catalogue of `entries` in `nlsDir` opened, the error
// handler started afresh at report level 0 with `hook` as its report hook,
// and CapturedReports emptied.
inline void StartCapturing(const std::string& nlsDir, const std::vector<CatEntry>& entries,
                           ErhHook hook = CaptureReport) {
  UseTestCatalogue(nlsDir, entries);
  NlsOpenCatalog();
  ErhExit();
  ErhInit(0);
  ErhSetHooks(hook, nullptr);
  CapturedReports().clear();
}

}  // namespace zt
