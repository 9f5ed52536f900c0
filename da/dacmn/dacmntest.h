// Test helpers of the disk-agent library's tests: reports captured from the
// error handler and rendered with a small catalogue of the library's
// messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cmn/report/erh.h"
#include "cmn/testing/nlstest.h"

namespace dt {

// One report that reached the report hook: the severity's name and the
// rendered text.
struct Report {
  std::string severity;
  std::string text;
  bool operator==(const Report& other) const { return severity == other.severity && text == other.text; }
};

// Shown by the test framework as severity and text.
inline void PrintTo(const Report& r, std::ostream* os) { *os << r.severity << ": " << r.text; }

inline std::vector<Report>& Reports() {
  static std::vector<Report> reports;
  return reports;
}

// The report hook: renders the report frame "<severity>|<time>|<program>|
// <node>|<text>|<application>" and keeps severity and text.
inline int64_t CaptureReport(const char* text) {
  std::string rendered = zt::RenderPacked(text != nullptr ? text : "");
  size_t bar[4];
  size_t pos = 0;
  for (size_t& b : bar) {
    b = rendered.find('|', pos);
    if (b == std::string::npos) {
      Reports().push_back({"?", rendered});
      return 0;
    }
    pos = b + 1;
  }
  size_t last = rendered.rfind('|');
  if (last < pos) last = rendered.size();
  Reports().push_back({rendered.substr(0, bar[0]), rendered.substr(pos, last - pos)});
  return 0;
}

// Writes a catalogue of the severity names, the report frame and `entries`
// into `nlsDir`, starts the error handler at report level 0 with the
// capturing hook and empties the list of reports.
inline void CaptureReports(const std::string& nlsDir, std::vector<zt::CatEntry> entries) {
  entries.push_back({11, 2000, "Warning"});
  entries.push_back({11, 2001, "Minor"});
  entries.push_back({11, 2002, "Major"});
  entries.push_back({11, 2003, "Critical"});
  entries.push_back({11, 2004, "Normal"});
  entries.push_back({12, 1, "%s|%s|%s|%s|%s|%s"});
  zt::UseTestCatalogue(nlsDir, entries);
  ErhExit();
  ErhInit(0);
  ErhSetHooks(CaptureReport, nullptr);
  Reports().clear();
}

}  // namespace dt
