// Resume points and tree order: the start of every tree walk (TwTraverse),
// the fragment table and level stack that the walk keeps while resume
// points are given, the skip decision, and the order of the trees.
//
// Invariants: the table and the stack live for one TwTraverse call; the
// walk pushes a level before it recurses into an entry and pops it after, so
// the top level (depth = its index) always describes the object being
// decided.  A state of 0 or more is an offset into the point's path at which
// the fragment of the top level's depth starts; offsets stay below 32768
// because longer marks are refused by the option parser and cut here.
#include "bda/resume.h"

#include <cctype>
#include <clocale>
#include <cstring>
#include <string>

#include "bda/bdaopt.h"
#include "bda/posix.h"
#include "cmn/os/procinfo.h"
#include "cmn/trace/dbg.h"
#include "parse/ivec.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/bda/resume.cpp#1 $";

// Catalogue message of a session whose resume points are switched off.
static const int kResumeMsgSet = 61;
static const int kResumeMsgDisabled = 1300;

static const int kTraceWalk = 10;
static const int kTraceClear = 99;
static const int kTraceRoot = 101;
static const int kTraceSkip = 170;

static OptResumePoint PointAt(int32_t i) {
  OptResumePoint point;
  memcpy(&point, opt.resumePoints.data + opt.resumePoints.offsets[i], sizeof point);
  return point;
}

static const char* Shown(const SysObj* obj) { return obj->fakePath != nullptr ? obj->fakePath : obj->path; }

// ---- Comparisons --------------------------------------------------------------

int ResumeStrCmp(const char* a, const char* b, int la, int lb) {
  int n = la < lb ? la : lb;
  int rc = n > 0 ? memcmp(a, b, static_cast<size_t>(n)) : 0;
  if (rc != 0) return rc;
  return la - lb;
}

int SortTreesCmp(const char* a, const char* b, char separator) {
  for (size_t i = 0;; i++) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca == '\0' || cb == '\0') return 0;
    if (ca == cb) continue;
    if (ca == static_cast<unsigned char>(separator)) return -1;
    if (cb == static_cast<unsigned char>(separator)) return 1;
    return ca - cb;
  }
}

void SortTrees(ArgvVector* trees, char separator) {
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (int i = 0; i + 1 < trees->count; i++) {
      if (SortTreesCmp(trees->items[i], trees->items[i + 1], separator) > 0) {
        char* left = trees->items[i];
        trees->items[i] = trees->items[i + 1];
        trees->items[i + 1] = left;
        swapped = true;
      }
    }
  }
  for (int i = 0; i < trees->count; i++) DbgPlain(kTraceRoot, "[%s] tree %d: %s", "SortTrees", i, trees->items[i]);
}

int StrNICmpUpper(const char* a, const char* b, int n) {
  for (int i = 0; i < n; i++) {
    int ca = toupper(static_cast<unsigned char>(a[i]));
    int cb = toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == '\0') break;
  }
  return 0;
}

// ---- The table and the stack --------------------------------------------------

void ClearResumeInfo(void) {
  while (opt.resumePoints.count > 0) {
    OptResumePoint point = PointAt(0);
    DbgPlain(kTraceClear, "[%s] removing resume point %lld %s", "ClearResumeInfo", static_cast<long long>(point.time),
             point.mark != nullptr ? point.mark : "");
    IVecRemove(&opt.resumePoints, 0);
  }
}

int ResumeBuildTable(TwFragmentTable* table) {
  int32_t cols = opt.resumePoints.count;
  if (cols <= 0) return 0;
  std::vector<std::vector<uint16_t>> fragments(static_cast<size_t>(cols));
  int32_t rows = 0;
  for (int32_t k = 0; k < cols; k++) {
    OptResumePoint point = PointAt(k);
    const char* path = point.mark != nullptr ? point.mark : "";
    table->paths.push_back(path);
    table->times.push_back(point.time);
    // Only the bytes whose offsets fit a state are cut into fragments.
    size_t length = strnlen(path, RESUME_MARK_MAX);
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
      if (i == length || path[i] == '/') {
        fragments[k].push_back(static_cast<uint16_t>(i - start));
        start = i + 1;
      }
    }
    if (static_cast<int32_t>(fragments[k].size()) > rows) rows = static_cast<int32_t>(fragments[k].size());
  }
  table->rows = rows;
  table->cols = cols;
  table->lengths.assign(static_cast<size_t>(rows) * cols, 0);
  for (int32_t k = 0; k < cols; k++)
    for (size_t j = 0; j < fragments[k].size(); j++) table->lengths[j * cols + k] = fragments[k][j];
  return 1;
}

uint16_t ResumeFragmentLength(const TwFragmentTable* table, int32_t row, int32_t col) {
  if (row < 0 || row >= table->rows || col < 0 || col >= table->cols) return 0;
  return table->lengths[static_cast<size_t>(row) * table->cols + col];
}

// The state of point k one level deeper than `state` at `depth`: the offset
// after this depth's fragment and its '/'.
static int16_t Deeper(const TwFragmentTable* table, int32_t depth, int32_t k, int16_t state) {
  int next = state + ResumeFragmentLength(table, depth, k);
  if (table->paths[k][next] == '/') next++;
  return static_cast<int16_t>(next);
}

void ResumeDescendRoot(const char* path, TwFragmentTable* table, TwResumeLevels* levels) {
  if (path[0] == '\0' || strcmp(path, "/") == 0) return;
  size_t a = 0;
  for (size_t p = 0; path[p] != '\0'; p++) {
    if (path[p] != '/') continue;
    int32_t depth = static_cast<int32_t>(levels->levels.size()) - 1;
    std::vector<int16_t> level = levels->levels.back();
    for (int32_t k = 0; k < table->cols; k++) {
      int16_t b = level[k];
      if (b < 0) continue;
      int rc =
          ResumeStrCmp(path + a, table->paths[k] + b, static_cast<int>(p - a), ResumeFragmentLength(table, depth, k));
      level[k] = rc < 0 ? RESUME_BEFORE : rc > 0 ? RESUME_AFTER : Deeper(table, depth, k, b);
    }
    levels->levels.push_back(std::move(level));
    a = p + 1;
  }
}

void ResumeMatchLevel(SysObj* obj, TwFragmentTable* table, TwResumeLevels* levels) {
  if (levels->levels.empty()) return;
  const char* shown = Shown(obj);
  const char* slash = strrchr(shown, '/');
  const char* name = slash != nullptr ? slash + 1 : shown;
  int nameLength = static_cast<int>(strnlen(name, RESUME_MARK_MAX + 1));
  int32_t depth = static_cast<int32_t>(levels->levels.size()) - 1;
  std::vector<int16_t>& top = levels->levels.back();
  for (int32_t k = 0; k < table->cols; k++) {
    int16_t s = top[k];
    if (s < 0) continue;
    int rc = ResumeStrCmp(table->paths[k] + s, name, ResumeFragmentLength(table, depth, k), nameLength);
    if (rc > 0) top[k] = RESUME_BEFORE;
    if (rc < 0) top[k] = RESUME_AFTER;
  }
}

void ResumePushLevel(TwFragmentTable* table, TwResumeLevels* levels) {
  if (levels->levels.empty()) return;
  int32_t depth = static_cast<int32_t>(levels->levels.size()) - 1;
  std::vector<int16_t> level = levels->levels.back();
  for (int32_t k = 0; k < table->cols; k++)
    if (level[k] >= 0) level[k] = Deeper(table, depth, k, level[k]);
  levels->levels.push_back(std::move(level));
}

void ResumePopLevel(TwResumeLevels* levels) {
  if (!levels->levels.empty()) levels->levels.pop_back();
}

int IsResumeSkip(SysObj* obj, TwResumeLevels* levels, TwFragmentTable* table) {
  if (levels->levels.empty()) return 0;
  if (obj->type == OBJ_DIR || obj->type == OBJ_CDF || obj->type == OBJ_DFSMNTPOINT) return 0;
  int32_t depth = static_cast<int32_t>(levels->levels.size()) - 1;
  const std::vector<int16_t>& top = levels->levels.back();
  for (int32_t k = table->cols - 1; k >= 0; k--) {
    int16_t s = top[k];
    if (s == RESUME_AFTER) continue;
    if (table->times[k] < obj->mtime) continue;
    if (s >= 0) {
      // The point's path ends after this fragment: the object is the point
      // itself, which the interrupted session had not finished.
      const char* end = table->paths[k] + s + ResumeFragmentLength(table, depth, k);
      if (end[0] == '\0' || ((end[0] == '/' || end[0] == '\\') && end[1] == '\0')) continue;
    } else if (s != RESUME_BEFORE) {
      continue;
    }
    DbgPlain(kTraceSkip, "[%s] Resume point: %ld %s\nSession resume is skipping object '%s'", "IsResumeSkip",
             static_cast<long>(table->times[k]), table->paths[k], obj->path);
    return 1;
  }
  return 0;
}

// ---- Starting a tree ----------------------------------------------------------

// The last component of `path`.
static const char* LastName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

void TwTraverse(SysObj* obj, int newTree) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("TwTraverse", rcsid, __LINE__);
  DbgPlain(kTraceWalk, "[%s] Starting point: %s", "TwTraverse", obj->path);
  if (opt.resume_disabled) {
    DbgPlain(kTraceWalk, "Backup resume is explicitly disabled!");
    ClearResumeInfo();
    char machine[256];
    CmnGetMachineInfoString(machine);
    BDA_REPORT_SET("TwTraverse", ERH_SEV_WARNING, kResumeMsgSet, kResumeMsgDisabled, machine);
  }
  // The root's path may lie in SysPathName, which the walk reuses.
  std::string root = obj->path;
  const char* formerPath = obj->path;
  const char* formerName = obj->name;
  obj->path = root.c_str();
  obj->name = LastName(obj->path);
  setlocale(LC_COLLATE, "C");

  TwFragmentTable table;
  TwResumeLevels levels;
  bool resume = ResumeBuildTable(&table) != 0;
  if (resume) {
    levels.levels.emplace_back(static_cast<size_t>(table.cols), 0);
    // The points name objects as they were recorded: under the faked volume
    // when one is given (the walk maps the root the same way).
    char fake[SYS_MAPPED_MAX + 1];
    const char* shown = obj->fakePath;
    if (shown == nullptr && opt.fakeVolume != nullptr)
      shown = SysMapFakeName(obj->path, fake, opt.volume, opt.fakeVolume);
    if (shown == nullptr) shown = obj->path;
    DbgPlain(kTraceRoot, "[%s] resume points matched below %s", "TwTraverse", shown);
    ResumeDescendRoot(shown, &table, &levels);
  }
  TwTraverseWithResume(obj, newTree, resume ? &levels : nullptr, resume ? &table : nullptr);

  setlocale(LC_COLLATE, "");
  obj->path = formerPath;
  obj->name = formerName;
}
