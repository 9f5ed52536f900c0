// The line format between the test session manager (smpeer) and the test
// that drives it: fields separated by tabs, each field's backslash, tab and
// newline written as "\\", "\t" and "\n", so any field text travels intact.
#pragma once

#include <string>
#include <vector>

namespace sm {

// The fields joined into one line (without its newline).
inline std::string JoinLine(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) line += '\t';
    for (char c : fields[i]) {
      if (c == '\\') {
        line += "\\\\";
      } else if (c == '\t') {
        line += "\\t";
      } else if (c == '\n') {
        line += "\\n";
      } else {
        line += c;
      }
    }
  }
  return line;
}

// The fields of one line; an unknown escape keeps its character.
inline std::vector<std::string> SplitLine(const std::string& line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace sm
