// Fuzz target for the resume points of the backup walk: the marks come from
// the session manager (-resume_point) and are cut into fragments and matched
// against the names the walk meets.
//
// The input is split into lines: the first is the tree root's path; a line
// beginning with '@' is a resume point (its next byte the time, the rest the
// mark); every other line is a path below the root whose components are
// walked as the walk does (push, match, decide, pop).  Every state must stay
// -2, -3 or an offset inside its mark, and the stack must come back to its
// depth; the tree order sort must end.  A crash, a sanitizer report or a
// broken rule is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/resume.h"
#include "cmn/container/argv.h"
#include "cmn/text/strutil.h"
#include "fuzzcommon.h"
#include "parse/ivec.h"

static void CheckStates(const TwFragmentTable& table, const TwResumeLevels& levels) {
  for (const std::vector<int16_t>& level : levels.levels) {
    if (static_cast<int32_t>(level.size()) != table.cols) abort();
    for (int32_t k = 0; k < table.cols; k++) {
      int16_t s = level[k];
      if (s == RESUME_BEFORE || s == RESUME_AFTER) continue;
      if (s < 0 || static_cast<size_t>(s) > strlen(table.paths[k])) abort();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    OptSetDefaults();
    return true;
  }();
  (void)ready;
  std::vector<std::string> lines;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Names end at a NUL as the walk's names do.
  for (std::string& line : lines) line = line.c_str();
  std::string root = lines.empty() ? std::string("/") : lines[0];
  std::vector<std::string> paths;
  for (size_t i = 1; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '@') {
      int64_t time = line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0;
      OptResumePoint p{time, StrDup(line.size() > 2 ? line.c_str() + 2 : "")};
      IVecAdd(&opt.resumePoints, &p, static_cast<int32_t>(sizeof p));
    } else {
      paths.push_back(line);
    }
  }

  TwFragmentTable table;
  TwResumeLevels levels;
  if (ResumeBuildTable(&table) != 0) {
    levels.levels.emplace_back(static_cast<size_t>(table.cols), 0);
    ResumeDescendRoot(root.c_str(), &table, &levels);
    CheckStates(table, levels);
    size_t base = levels.levels.size();
    SysObj rootObj{};
    rootObj.path = root.c_str();
    rootObj.type = OBJ_DIR;
    ResumeMatchLevel(&rootObj, &table, &levels);
    for (const std::string& rel : paths) {
      std::string path = root;
      size_t pushed = 0, from = 0;
      while (from <= rel.size()) {
        size_t slash = rel.find('/', from);
        if (slash == std::string::npos) slash = rel.size();
        path += "/" + rel.substr(from, slash - from);
        ResumePushLevel(&table, &levels);
        pushed++;
        SysObj obj{};
        obj.path = path.c_str();
        obj.type = slash == rel.size() ? OBJ_FILE : OBJ_DIR;
        obj.mtime = static_cast<int64_t>(rel.size() % 300);
        ResumeMatchLevel(&obj, &table, &levels);
        CheckStates(table, levels);
        int skip = IsResumeSkip(&obj, &levels, &table);
        if (skip != 0 && skip != 1) abort();
        if (obj.type == OBJ_DIR && skip != 0) abort();
        from = slash + 1;
      }
      while (pushed-- > 0) ResumePopLevel(&levels);
      if (levels.levels.size() != base) abort();
    }
  }
  ClearResumeInfo();
  if (opt.resumePoints.count != 0) abort();

  ArgvVector trees{};
  for (const std::string& line : lines) ArgvAddCopy(&trees, line.c_str());
  SortTrees(&trees, '/');
  for (int i = 0; i + 1 < trees.count; i++)
    if (SortTreesCmp(trees.items[i], trees.items[i + 1], '/') > 0) abort();
  ArgvFree(&trees);
  return 0;
}
