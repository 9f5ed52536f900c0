// Item names and the integration table.  The table is static and read-only;
// every refusal of a name or type is marked so that the caller can report
// it.
#include "cmn/cell/cmnitem.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"

// Checks item names and types and answers look-ups in a static table of integrations. A typed name
// is cut at its first blank: the front part selects a table row, the kind selects a type code and
// directory of that row, and the rest must pass the name check. Walks over the table and its
// option lists stop at a row whose name or text is null, so those end rows must stay last. Refused
// names and types are marked before -1 is returned, while look-ups that find nothing mark no
// error.
static const char rcsid[] = "$Id: /src/lib/cmn/cmnitem.cpp#1 $";

namespace {

// The second column is the level CmnIntegOptionByCode searches for. The first match wins, so a
// level should occur once per list.
const CmnIntegOption kFsOptions[] = {
    {"-full", 0, 1, 4001, 0, "Full backup"},
    {"-incr", 1, 0, 4002, 0, "Incremental backup"},
    {"-incr1", 2, 0, 4003, 0, "Incremental backup, level 1"},
    {"-enhincr", 10, 0, 4010, 0, "Enhanced incremental backup"},
    {nullptr, 0, 0, 0, 0, nullptr},
};

const CmnIntegOption kDbOptions[] = {
    {"-full", 0, 1, 4001, 0, "Full backup"},
    {"-incr", 1, 0, 4002, 0, "Incremental backup"},
    {"-trans", 20, 0, 4020, 0, "Transaction log backup"},
    {nullptr, 0, 0, 0, 0, nullptr},
};

const CmnIntegOption kCopyOptions[] = {
    {"-copy", 30, 1, 4030, 0, "Object copy"},
    {nullptr, 0, 0, 0, 0, nullptr},
};

// Fills the last four fields of a row in their declared order: DIRS("sap") gives "datalists/sap",
// "schedules/sap", "templates/sap" and "tmplschedules/sap". The argument must be a string literal,
// because the parts are joined by literal concatenation.
#define DIRS(x) "datalists/" x, "schedules/" x, "templates/" x, "tmplschedules/" x

// Fields are positional, with the copy-list and consolidation-list types between the data-list and
// schedule types. Oracle, for example, has data lists (200) and schedules (201), but -1 for both
// copy and consolidation lists. Row order matters to CmnIntegFindOption when it searches all rows.
const CmnInteg kIntegs[] = {
    {"filesystem", 261, -1, -1, 262, 263, 264, kFsOptions, 0, DIRS("filesystem")},
    {"rawdisk", 250, -1, -1, 251, 252, 253, kFsOptions, 1, DIRS("rawdisk")},
    {"hostbackup", 254, -1, -1, 255, 256, 257, kFsOptions, 2, DIRS("hostbackup")},
    {"configuration", 258, -1, -1, 259, -1, -1, kFsOptions, 3, DIRS("configuration")},
    {"oracle", 200, -1, -1, 201, 202, 203, kDbOptions, 10, DIRS("oracle")},
    {"sap", 204, -1, -1, 205, 206, 207, kDbOptions, 11, DIRS("sap")},
    {"saphana", 210, -1, -1, 211, 212, -1, kDbOptions, 12, DIRS("saphana")},
    {"sapmaxdb", 220, -1, -1, 221, 222, 223, kDbOptions, 13, DIRS("sapmaxdb")},
    {"informix", 224, -1, -1, 225, 226, 227, kDbOptions, 14, DIRS("informix")},
    {"sybase", 228, -1, -1, 229, 230, 231, kDbOptions, 15, DIRS("sybase")},
    {"mssql", 232, -1, -1, 233, 234, 235, kDbOptions, 16, DIRS("mssql")},
    {"db2", 236, -1, -1, 237, 238, 239, kDbOptions, 17, DIRS("db2")},
    {"mysql", 240, -1, -1, 241, 242, 243, kDbOptions, 18, DIRS("mysql")},
    {"postgresql", 244, -1, -1, 190, 191, -1, kDbOptions, 19, DIRS("postgresql")},
    {"exchange", 100, -1, -1, 101, 102, 103, kDbOptions, 20, DIRS("exchange")},
    {"sharepoint", 104, -1, -1, 105, 106, 107, kDbOptions, 21, DIRS("sharepoint")},
    {"lotus", 108, -1, -1, 109, 110, 111, kDbOptions, 22, DIRS("lotus")},
    {"vmware", 112, -1, -1, 113, 114, 115, kFsOptions, 30, DIRS("vmware")},
    {"hyperv", 116, -1, -1, 117, 118, 119, kFsOptions, 31, DIRS("hyperv")},
    {"vss", 120, -1, -1, 121, 122, 123, kFsOptions, 32, DIRS("vss")},
    {"ndmp", 130, -1, -1, 131, 132, 133, kFsOptions, 40, DIRS("ndmp")},
    {"netapp", 140, -1, -1, 141, -1, -1, kFsOptions, 41, DIRS("netapp")},
    {"e2010", 150, -1, -1, 151, 152, -1, kDbOptions, 23, DIRS("e2010")},
    {"teradata", 155, -1, -1, 156, 157, 158, kDbOptions, 24, DIRS("teradata")},
    {"copy", -1, 160, -1, 161, 162, 163, kCopyOptions, 50, DIRS("copy")},
    {"consolidation", -1, -1, 165, 166, 167, 168, kCopyOptions, 51, DIRS("consolidation")},
    {"verification", -1, -1, -1, 170, 171, 172, kCopyOptions, 52, DIRS("verification")},
    {"replication", -1, 173, -1, 175, 180, 181, kCopyOptions, 53, DIRS("replication")},
    {nullptr, -1, -1, -1, -1, -1, -1, nullptr, -1, nullptr, nullptr, nullptr, nullptr},
};

#undef DIRS

// Returns -1 so that a caller can mark and refuse in one statement. The line is passed in so that
// the mark points at the check that refused, not at this helper.
int RefuseName(const char* function, int line) {
  ErhMark(CMN_ERR_ITEMNAME, 0, function, ERH_SEV_WARNING, rcsid, line);
  return -1;
}

// Marks carry the name CmnValidItemName on every path, also when the call came through the path
// variant or a typed name.
int CheckName(const char* name, bool pathAllowed) {
  if (name == nullptr || *name == '\0') return RefuseName("CmnValidItemName", __LINE__);
  for (const char* p = name; *p != '\0'; p++) {
    // As unsigned char, bytes from 128 up, such as those of UTF-8 text, are not negative and so do
    // not fall under the control-character test.
    unsigned char c = (unsigned char)*p;
    bool separator = c == '/' || c == '\\';
    if (c < 32 || strchr("\"*<>?|", c) != nullptr || (separator && !pathAllowed)) {
      return RefuseName("CmnValidItemName", __LINE__);
    }
  }
  return 0;
}

// The type code and directory of `kind` in `row`; false for an unknown kind.
bool KindOf(const CmnInteg* row, const char* kind, int* type, const char** dir) {
  // Built anew for each call because the values come from the row. Copy and consolidation lists
  // have type codes of their own but share the data-list directory.
  const struct {
    const char* kind;
    int32_t type;
    const char* dir;
  } kinds[] = {
      {"datalist", row->dataListType, row->dataListDir},
      {"schedule", row->scheduleType, row->scheduleDir},
      {"template", row->templateType, row->templateDir},
      {"tempschedule", row->templateScheduleType, row->templateScheduleDir},
      {"copylist", row->copyListType, row->dataListDir},
      {"conslist", row->consListType, row->dataListDir},
  };
  for (const auto& k : kinds) {
    if (kind != nullptr && strcmp(kind, k.kind) == 0) {
      *type = k.type;
      *dir = k.dir;
      return true;
    }
  }
  return false;
}

// Splits and checks a typed name; `limit` is the room of the result.
int FromTname(int* type, char* out, size_t limit, const char* kind, const char* typedName, bool pathAllowed) {
  // Both public functions end here, so the flag also decides which of them a mark names.
  const char* function = pathAllowed ? "CmnItemRelativePathFromTname" : "CmnItemFromTname";
  if (type == nullptr || out == nullptr || typedName == nullptr) return RefuseName(function, __LINE__);
  // Only the first blank separates: "oracle nightly run" gives "oracle" and "nightly run". A
  // leading blank gives an empty integration name, which matches no row.
  const char* blank = strchr(typedName, ' ');
  if (blank == nullptr) return RefuseName(function, __LINE__);
  const CmnInteg* row = CmnIntegFind(std::string(typedName, (size_t)(blank - typedName)).c_str());
  int code = -1;
  const char* dir = nullptr;
  // A known kind can still have code -1, meaning the integration has no such items, and is refused
  // like an unknown one.
  if (row == nullptr || !KindOf(row, kind, &code, &dir) || code == -1) return RefuseName(function, __LINE__);
  const char* name = blank + 1;
  if (CheckName(name, pathAllowed) != 0) return -1;
  // Only type 261 gets the directory prefix: "filesystem host1/home" as a datalist becomes
  // "datalists/filesystem/host1/home", while "oracle db1" stays "db1".
  std::string result = pathAllowed && code == CMN_ITEM_TYPE_IN_DIR ? std::string(dir) + "/" + name : name;
  // The length is tested with the prefix included and before anything is stored, so a refused name
  // leaves both outputs as they were.
  if (result.size() > limit) return RefuseName(function, __LINE__);
  StrCopy(out, result.c_str(), limit);
  *type = code;
  return 0;
}

// Drops one dash at most, so "full" and "-full" compare equal but "--full" does not match them.
const char* SkipDash(const char* text) { return *text == '-' ? text + 1 : text; }

}  // namespace

const CmnInteg* cmnSuppZR4Integ = kIntegs;

int CmnValidItemName(const char* name) { return CheckName(name, false); }

int CmnValidItemPathName(const char* name) { return CheckName(name, true); }

int CmnItemFromTname(int* type, char* name, const char* kind, const char* typedName) {
  return FromTname(type, name, 255, kind, typedName, false);
}

int CmnItemRelativePathFromTname(int* type, char* path, const char* kind, const char* typedName) {
  return FromTname(type, path, 1023, kind, typedName, true);
}

int CmnValidSingleFile(int type) {
  bool ok = type >= 0 && type <= 31 && type != 4 && type != 7 && type != 10 && type != 13 && type != 14 &&
            type != 25 && type != 29;
  if (ok) return 0;
  ErhMark(CMN_ERR_ITEMTYPE, 0, "CmnValidSingleFile", ERH_SEV_CRITICAL, rcsid, __LINE__);
  return -1;
}

int CmnValidGroup(int type) {
  // Both ends of a range belong to it; numbers in the gaps, such as 1, 3, 8 and 9, are refused.
  static const int kRanges[][2] = {
      {0, 0},     {2, 2},     {4, 7},     {10, 20},   {30, 35},   {38, 69},   {74, 74},   {80, 80},
      {90, 97},   {99, 123},  {130, 133}, {140, 141}, {150, 152}, {155, 158}, {160, 163}, {165, 168},
      {170, 173}, {175, 175}, {180, 183}, {190, 191}, {200, 207}, {210, 212}, {214, 214}, {220, 244},
      {250, 261}, {270, 273},
  };
  for (const auto& r : kRanges) {
    if (type >= r[0] && type <= r[1]) return 0;
  }
  ErhMark(CMN_ERR_ITEMTYPE, 0, "CmnValidGroup", ERH_SEV_WARNING, rcsid, __LINE__);
  return -1;
}

const CmnInteg* CmnIntegFind(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CmnInteg* row = kIntegs; row->name != nullptr; row++) {
    if (strcasecmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

int CmnIntegGetId(const char* name) {
  const CmnInteg* row = CmnIntegFind(name);
  // Ids in the table's named rows start at 0, so -2 cannot be mistaken for one.
  return row != nullptr ? row->id : -2;
}

const CmnInteg* CmnIntegTable(void) { return kIntegs; }

const CmnIntegOption* CmnIntegFindOption(const CmnInteg* row, const char* text) {
  if (text == nullptr) return nullptr;
  // Without a row the search runs through the table in order and the first hit wins: "-trans"
  // passes the four rows with file-system options and is found at oracle.
  const CmnInteg* first = row != nullptr ? row : kIntegs;
  for (const CmnInteg* r = first; r->name != nullptr; r++) {
    for (const CmnIntegOption* o = r->options; o != nullptr && o->text != nullptr; o++) {
      if (strcmp(SkipDash(o->text), SkipDash(text)) == 0) return o;
    }
    if (row != nullptr) break;
  }
  return nullptr;
}

const char* CmnIntegOptionByCode(const CmnInteg* row, int code) {
  if (row == nullptr) return nullptr;
  for (const CmnIntegOption* o = row->options; o != nullptr && o->text != nullptr; o++) {
    // Level 10 gives "-enhincr" for filesystem but null for oracle, whose list has no such level.
    if (o->level == code) return o->text;
  }
  return nullptr;
}

const char* CmnStrListFind(const char* const* list, const char* text) {
  if (list == nullptr || text == nullptr) return nullptr;
  for (; *list != nullptr; list++) {
    // The list's own entry is returned, so the caller gets the list's spelling and no new memory.
    if (strcasecmp(*list, text) == 0) return *list;
  }
  return nullptr;
}
