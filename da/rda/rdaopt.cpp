// The restore options: the vocabulary `optTab`, the record `opt` with its
// defaults, the parser of command lines, option files and MSG_OPTIONS_ADD
// words, the wait for MSG_BEGIN, the usage and version texts, and the quick
// exit used before the agent is fully up.
//
// A parse runs over a word vector whose first word is the program name.  It
// keeps three things per call: whether a tree was given, where the current
// tree group starts (the trees that -exclude, -skip, -only and -into apply
// to) and whether a file was given.  Words of option files and messages are
// kept in `readOpts` for as long as `opt` lives, since fields point into
// them; a parse of such words runs over a copy of the word pointers, because
// adding words may move the vector's array.
//
// At a console (no session manager) an option that takes a value and has
// none, or whose value is not what it takes (a number, a time), ends the
// agent with 4 before any work, as an unknown word does, naming the option:
// "fsrs -input" must not restore from a file of no name.  There a value
// never begins with "-", even for the options that a session manager gives
// the next word whatever it begins with.
#include "rda/rdaopt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/app/argvfile.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/dacmn.h"
#include "ipc/ipc.h"
#include "rda/decrypt.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "shared/bdamsg.h"
#include "shared/daversion.h"
#include "shared/optvalue.h"

static const char rcsid[] = "$Id: /src/da/rda/rdaopt.cpp#1 $";

RdaOptRec opt;
ArgvVector readOpts;

const CliKeyword optTab[RDA_OPT_COUNT] = {
    {RDA_OPT_HELP, "help", 0},
    {RDA_OPT_VERSION, "ver[sion", 0},
    {RDA_OPT_VOLUME, "vo[lume", 0},
    {RDA_OPT_SESSION_ID, "session_id", 0},
    {RDA_OPT_MA, "ma", 0},
    {RDA_OPT_DEBUG, "debug", CLI_NEGATABLE},
    {RDA_OPT_PREVIEW, "preview", CLI_NEGATABLE},
    {RDA_OPT_VERIFY, "verify", 0},
    {RDA_OPT_READ, "read", 0},
    {RDA_OPT_MSG_BEGIN, "msg_begin", CLI_NEGATABLE},
    {RDA_OPT_PROFILE, "pro[file", CLI_NEGATABLE},
    {RDA_OPT_REPORT, "report", 0},
    {RDA_OPT_LOG, "log", CLI_NEGATABLE},
    {RDA_OPT_ERR_LIMIT, "err[_limit", 0},
    {RDA_OPT_PRE_EXEC, "pre[_exec", 0},
    {RDA_OPT_POST_EXEC, "post[_exec", 0},
    {RDA_OPT_INPUT, "in[put", 0},
    {RDA_OPT_NAME, "name", 0},
    {RDA_OPT_ID, "id", 0},
    {RDA_OPT_LOAD, "load", 0},
    {RDA_OPT_INET, "inet", 0},
    {RDA_OPT_CASE_SENSITIVE, "case[_sensitive", CLI_NEGATABLE},
    {RDA_OPT_VARIABLES, "var[iables", 0},
    {RDA_OPT_AS, "as", 0},
    {RDA_OPT_EXCLUDE, "exclude", 0},
    {RDA_OPT_SPARSE, "sp[arse", CLI_NEGATABLE},
    {RDA_OPT_SKIP, "skip", 0},
    {RDA_OPT_INTO, "int[o", 0},
    {RDA_OPT_TREES, "tr[ees", 0},
    {RDA_OPT_ONLY, "only", 0},
    {RDA_OPT_FULL, "full", 0},
    {RDA_OPT_FLAT, "flat", 0},
    {RDA_OPT_TIME, "time", 0},
    {RDA_OPT_ACL, "acl", 0},
    {RDA_OPT_CDF, "cdf", CLI_NEGATABLE},
    {RDA_OPT_TRUSTEE, "trustee", 0},
    {RDA_OPT_VSR_ONLY, "vsr_only", 0},
    {RDA_OPT_SHARE_INFO, "share_info", CLI_NEGATABLE},
    {RDA_OPT_TOUCH, "touch", CLI_NEGATABLE},
    {RDA_OPT_PROTECT, "protect", CLI_NEGATABLE},
    {RDA_OPT_OVERWRITE, "ov[erwrite", CLI_NEGATABLE},
    {RDA_OPT_MERGE, "merge", 0},
    {RDA_OPT_MERGE_NEW, "merge_new", 0},
    {RDA_OPT_LOCK, "lock", CLI_NEGATABLE},
    {RDA_OPT_MOVE_BUSY, "move[_busy", 0},
    {RDA_OPT_SLINK, "slink", CLI_NEGATABLE},
    {RDA_OPT_FILE, "file", 0},
    {RDA_OPT_AS_FILE, "as_file", 0},
    {RDA_OPT_SFR_RAW, "sfr_raw", 0},
    {RDA_OPT_SECTION, "sect[ion", 0},
    {RDA_OPT_RAW, "raw", 0},
    {RDA_OPT_READNO, "readno", 0},
    {RDA_OPT_TYPE, "type", 0},
    {RDA_OPT_RESUME, "resume", 0},
    {RDA_OPT_START_TIME, "start_time", 0},
    {RDA_OPT_PARTIAL, "partialbackedfile", 0},
    {RDA_OPT_IDB, "idb", 0},
};

// 1 in the raw-volume agent (see rdaopt.h).
int optRawSections;

// The -read words met by all parses of the process: only the first is read.
static int readCount;

// The empty default of the heap text `partialPath`.
static char kNoPartialPath[] = "";

// ---- Lists ----------------------------------------------------------------------

// Makes room for one more entry at list->count (grown by RDA_LIST_STEP).
template <class List>
static void ListReserve(List* list) {
  if (list->limit < 0) list->limit = 0;
  if (list->count < list->limit) return;
  int limit = list->count + RDA_LIST_STEP;
  auto* entries = static_cast<decltype(list->entries)>(
      safe_calloc(static_cast<size_t>(limit), sizeof list->entries[0], rcsid, __LINE__));
  if (list->entries != nullptr) {
    memcpy(entries, list->entries, static_cast<size_t>(list->count) * sizeof list->entries[0]);
    safe_free(list->entries, rcsid, __LINE__);
  }
  list->entries = entries;
  list->limit = limit;
}

template <class List>
static void ListInit(List* list) {
  list->limit = RDA_LIST_INITIAL;
  list->count = 0;
  list->entries = static_cast<decltype(list->entries)>(
      safe_calloc(RDA_LIST_INITIAL, sizeof list->entries[0], rcsid, __LINE__));
}

static void FreeText(char** text) {
  if (*text != nullptr) safe_free(*text, rcsid, __LINE__);
  *text = nullptr;
}

static void NameListFree(RdaNameList* list) {
  for (int i = 0; i < list->count; i++) {
    FreeText(&list->entries[i].name);
    FreeText(&list->entries[i].newName);
  }
  if (list->entries != nullptr) safe_free(list->entries, rcsid, __LINE__);
  list->entries = nullptr;
  list->count = 0;
  list->limit = -1;
}

static void TreeListFree(RdaTreeList* list) {
  for (int i = 0; i < list->count; i++) {
    RdaTree* t = &list->entries[i];
    FreeText(&t->path);
    FreeText(&t->into);
    FreeText(&t->as);
    AvecFree(&t->exclude);
    AvecFree(&t->only);
    AvecFree(&t->skip);
  }
  if (list->entries != nullptr) safe_free(list->entries, rcsid, __LINE__);
  list->entries = nullptr;
  list->count = 0;
  list->limit = -1;
}

// A heap copy of `word` normalised as a path (separators, doubled
// separators).  Normalised in place, so no length limit cuts it.
static char* PathCopy(const char* word) {
  char* copy = StrDup(word);
  StrPathNormalize(copy, 0, copy);
  return copy;
}

void OptAddTree(RdaTreeList* list, const char* path) {
  ListReserve(list);
  std::string p = path != nullptr ? path : "";
  if (p.empty() || p.back() != '/') p += '/';
  RdaTree* t = &list->entries[list->count];
  *t = RdaTree{};
  t->path = StrDup(p.c_str());
  t->restFinished = 1;
  AvecInit(&t->exclude, RDA_LIST_INITIAL);
  AvecInit(&t->only, RDA_LIST_INITIAL);
  AvecInit(&t->skip, RDA_LIST_INITIAL);
}

void OptAddFileItem(RdaNameList* list, const char* name) {
  ListReserve(list);
  list->entries[list->count] = RdaNameEntry{PathCopy(name), nullptr, 1};
}

static void NameListAdd(RdaNameList* list, const char* word) {
  OptAddFileItem(list, word);
  list->count++;
}

void OptFree(void) {
  ArgvFree(&readOpts);
  NameListFree(&opt.files);
  NameListFree(&opt.sections);
  TreeListFree(&opt.trees);
  ArgvFree(&opt.variables);
  FreeText(&opt.input);
  if (opt.partialPath != kNoPartialPath) FreeText(&opt.partialPath);
  opt.partialPath = kNoPartialPath;
}

// ---- Texts ----------------------------------------------------------------------

void OptPrintUsage(void) {
  static const char* const lines[] = {
      "Options:",
      "\t-help\t\t\t\tprint out option description",
      "\t-ver[sion\t\t\tprint out module build version\n",
      "\t-name <name>\t\t\trestore object name\n",
      "\t-sec[tion NewSection1=OldSection1|Section1 ...",
      "\t\t  NewSectionN=OldSectionN|SectionN]",
      "\t\t\t\t\tname of section - for raw restore\n",
      "\t-vol[ume <pathname>\t\tfilesystem mountpoint",
      "\t-trees {<pathname>}\t\tstarting point(s)",
      "\t-into {<pathname>}\t\twhere to put restored file",
      "\t-as {<pathname>}\t\twhere to put restored file",
      "\t-exclude {<pathname>}\t\texclude",
      "\t-only {<pattern>}\t\tinclusive pattern match",
      "\t-skip {<pattern>}\t\texclusive pattern match\n",
      "\t-var[iable <name=value>\t\tuser defined options\n",
      "\t-[no_]lock\t\t\tforce shared locking during restore",
      "\t-[no_]touch\t\t\tdon't reset files' time attributes",
      "\t-[no_]preview\t\t\tno physical restore, just fake",
      "\t-verify\t\t\tobject verification: -preview + BAR objects support",
      "\t-[no_]profile\t\t\treport profiling statistics",
      "\t-[no_]sparse\t\t\trestore sparse files",
      "\t-merge / [no_]overwrite\t",
      "\t-[no_]slink\t\t\tfollow existing softlinks\t",
      "\t-full \t\t\t\tfull restore",
      "\t-move \t\t\t\tmove busy files\n",
      "\t-err_limit\t\t\terror limit",
      "\t-ma <host> <port>\t\trestore server listen address",
      "\t-report <level>\t\t\treport messages of level and above",
      "\t-debug <range> <suffix>\t\tenable debugging of given range",
      "\t-read <pathname>\t\tmerge options from given file\n",
      "\t-load\t\t\t\tLimit the restore network load",
      "\t-readno <no>\t\t\tNumber of the directory instances",
  };
  for (const char* line : lines) puts(line);
  fflush(stdout);
}

void OptPrintVersion(void) { DaPrintVersion(AppProgname); }

char* UNCPathToNetware(const char* path) {
  if (path == nullptr) return nullptr;
  char* copy = StrDup(path);
  std::string text = copy;
  safe_free(copy, rcsid, __LINE__);
  if (text.size() < 2) return nullptr;
  size_t server = text.find('/', 2);
  if (server == std::string::npos) return nullptr;
  std::string rest = text.substr(server + 1);
  size_t volume = rest.find('/');
  if (volume == std::string::npos) return nullptr;
  rest.replace(volume, 1, ":/");
  return StrPathToSlash(rest.c_str());
}

// ---- Start ----------------------------------------------------------------------

// 1 when the process has no terminal to talk to.  The probe opens the
// terminal for reading only and never makes it the controlling terminal.
static int ProbeIpcMode(void) {
  int fd = cmnSys.open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return 1;
  cmnSys.close(fd);
  return 0;
}

static void SetDefaults(void) {
  OptFree();  // what an earlier start left
  opt = RdaOptRec{};
  ArgvInit(&readOpts, RDA_READOPTS_INITIAL);
  ArgvInit(&opt.variables, RDA_VARIABLES_INITIAL);
  opt.name = "(unnamed)";
  opt.volume = "/";
  ListInit(&opt.files);
  ListInit(&opt.sections);
  ListInit(&opt.trees);
  opt.agentId = static_cast<int32_t>(getpid());
  opt.maHost = "";
  opt.maPort = -1;
  opt.load = 1.0;
  opt.debugPostfix = "";
  opt.debugRanges = "";
  opt.debugSelect = "";
  opt.blockSize = 8192;
  opt.sparseBlockSize = 512;
  opt.conflictMode = RDA_CONFLICT_MERGE;
  opt.cdf = EnvGetValue("ZR4NOCDF") != nullptr ? 0 : 1;
  opt.selSection = -1;
  opt.selTree = -1;
  opt.partialPath = kNoPartialPath;
}

// A number word as the C library reads it, kept within int.
static long long WordToInt64(const char* word) {
  errno = 0;
  long long v = strtoll(word, nullptr, 10);
  return v;
}

static int WordToInt(const char* word) {
  long long v = WordToInt64(word);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// 1 when `word` is one of the arguments.
static int HasWord(int argc, const char* const* argv, const char* word) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], word) == 0) return 1;
  return 0;
}

void OptInit(int argc, char** argv) {
  SetDefaults();
  opt.ipcMode = ProbeIpcMode();
  const char* const* args = argv;
  if (argc == 1) {
    OptPrintVersion();
    // Someone at a terminal who runs the program alone also learns how to
    // use it; a session manager asking for the version gets the line alone.
    if (!opt.ipcMode) OptPrintUsage();
    OptFree();
    exit(0);
  }
  if (CliFindArgOption(argc, args, optTab, RDA_OPT_COUNT, RDA_OPT_HELP, nullptr) >= 0 || HasWord(argc, args, "--help")) {
    OptPrintUsage();
    OptFree();
    exit(0);
  }
  if (CliFindArgOption(argc, args, optTab, RDA_OPT_COUNT, RDA_OPT_VERSION, nullptr) >= 0) {
    OptPrintVersion();
    OptFree();
    IpcTerminate();
    exit(0);
  }
  int i = CliFindArgOption(argc, args, optTab, RDA_OPT_COUNT, RDA_OPT_DEBUG, nullptr);
  if (i >= 0) {
    const char** words[] = {&opt.debugRanges, &opt.debugPostfix, &opt.debugSelect};
    for (int k = 0; k < 3 && CliHasValue(i + k, argc, args); k++) *words[k] = args[i + k + 1];
  }
  i = CliFindArgOption(argc, args, optTab, RDA_OPT_COUNT, RDA_OPT_REPORT, nullptr);
  if (i >= 0 && CliHasValue(i, argc, args)) opt.reportLevel = WordToInt(args[i + 1]);
  i = CliFindArgOption(argc, args, optTab, RDA_OPT_COUNT, RDA_OPT_NAME, nullptr);
  if (i >= 0 && CliHasValue(i, argc, args)) opt.name = args[i + 1];
}

// ---- Parse ----------------------------------------------------------------------

namespace {

bool AtConsole() { return opt.ipcMode == 0; }

using Kind = OptValueKind;

// One parse over a word vector.
class Parse {
 public:
  Parse(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  int Run();

 private:
  // The value word at i_, or NULL when there is none (the parse then ends).
  bool HasWord() const { return i_ < argc_; }
  bool NextIsOption() const { return argv_[i_][0] == '-'; }
  bool InList() const { return i_ < argc_ && argv_[i_][0] != '-'; }
  [[noreturn]] void Refuse(const char* word);
  [[noreturn]] void RefuseGroup(const char* value);
  // At a console: `option` without its value (12/1034), or with `value`
  // that it cannot take (12/1032; a time, 81/195, which says what a time
  // is), ends the agent with 4.
  [[noreturn]] void RefuseValue(const char* option, const char* value, bool time = false);
  // At a console, ends the agent unless a value of `option` is at i_.
  void NeedValue(const char* option) {
    if (AtConsole() && !InList()) RefuseValue(option, nullptr);
  }
  // At a console, ends the agent unless `value` is of `kind`.
  // A time's refusal says what a time is.
  void CheckValue(const char* option, const char* value, Kind kind, bool time = false) {
    if (AtConsole() && !OptValueIs(value, kind)) RefuseValue(option, value[0] != '\0' ? value : nullptr, time);
  }
  void CheckPathWord(const char* word) {
    if (word[0] == '<') Refuse(word);
  }
  void MissingTree(bool moveGroup);
  bool WordGiven(int id, int wantNegated) const;
  int GroupSize() const { return opt.trees.count - groupStart_; }
  void PatternList(int id);
  void ReadFile(const char* path);

  int argc_;
  const char* const* argv_;
  int i_ = 1;
  int treeGiven_ = 0;
  int groupStart_ = 0;
  int fileGiven_ = 0;
  int sectionGiven_ = 0;
};

void Parse::Refuse(const char* word) {
  RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_CRITICAL, RDA_OPT_MSG_SET, RDA_MSG_OPT_INVALID, word);
  RdaExit(4);
}

void Parse::RefuseValue(const char* option, const char* value, bool time) {
  if (value == nullptr)
    RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_CRITICAL, CMN_MSG_SET, CMN_MSG_OPT_NO_VALUE, option);
  else if (time)
    RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_CRITICAL, BDA_MSG_SET, BDA_MSG_OPT_TIME, value, option);
  else
    RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_CRITICAL, CMN_MSG_SET, CMN_MSG_OPT_VALUE, value, option);
  RdaExit(4);
}

void Parse::RefuseGroup(const char* value) {
  RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_CRITICAL, RDA_OPT_MSG_SET, RDA_MSG_OPT_GROUP, value);
  RdaExit(4);
}

// Options that shape a tree group need one: without a tree of this parse
// the tree "/" stands in.  It then counts as given, so that further group
// options of the same parse join it instead of adding more trees "/".
void Parse::MissingTree(bool moveGroup) {
  if (treeGiven_) return;
  DbgPlain(10, "MISSING_TREE !!");
  int index = opt.trees.count;
  OptAddTree(&opt.trees, "/");
  opt.trees.count++;
  if (moveGroup) groupStart_ = index;
  treeGiven_ = 1;
}

// 1 when a word of this parse names option `id` (negated when wantNegated).
bool Parse::WordGiven(int id, int wantNegated) const {
  for (int k = 1; k < argc_; k++) {
    if (argv_[k][0] != '-') continue;
    int neg = 0;
    if (CliFindOption(argv_[k] + 1, optTab, RDA_OPT_COUNT, &neg) == id && (wantNegated < 0 || neg == wantNegated))
      return true;
  }
  return false;
}

void Parse::PatternList(int id) {
  MissingTree(true);
  while (InList()) {
    const char* word = argv_[i_++];
    CheckPathWord(word);
    char* path = PathCopy(word);
    for (int t = groupStart_; t < opt.trees.count; t++) {
      RdaTree* tree = &opt.trees.entries[t];
      Avec* v = id == RDA_OPT_EXCLUDE ? &tree->exclude : id == RDA_OPT_SKIP ? &tree->skip : &tree->only;
      AvecAdd(v, path);
    }
    safe_free(path, rcsid, __LINE__);
  }
}

// Only the first -read of the process is honoured: its words join readOpts
// behind the program name and are parsed as a command line of their own.
void Parse::ReadFile(const char* path) {
  if (++readCount != 1) {
    DbgPlain(10, "[%s] -read %s skipped: only the first -read is read", "OptParseOptionsR", path);
    return;
  }
  int start = readOpts.count;
  ArgvAddCopy(&readOpts, argv_[0]);
  ArgvRead(&readOpts, path);
  std::vector<const char*> words(readOpts.items + start, readOpts.items + readOpts.count);
  OptParseOptionsR(static_cast<int>(words.size()), words.data());
}

int Parse::Run() {
  while (i_ < argc_) {
    const char* word = argv_[i_];
    if (word[0] != '-') Refuse(word);
    int neg = 0;
    int id = CliFindOption(word + 1, optTab, RDA_OPT_COUNT, &neg);
    if (id < 0 || id == RDA_OPT_ERR_LIMIT || id == RDA_OPT_FLAT) Refuse(word);
    i_++;
    switch (id) {
      case RDA_OPT_HELP:
        OptFree();
        CmnExitProcess(0);
      case RDA_OPT_VERSION:
      case RDA_OPT_CASE_SENSITIVE:
      case RDA_OPT_TRUSTEE:
      case RDA_OPT_VSR_ONLY:
      case RDA_OPT_SHARE_INFO:
        break;
      // A value that must not look like an option: such a word is parsed as
      // the next option and the value counts as missing.
      case RDA_OPT_VOLUME:
      case RDA_OPT_REPORT:
      case RDA_OPT_PRE_EXEC:
      case RDA_OPT_POST_EXEC:
      case RDA_OPT_LOAD:
      case RDA_OPT_TYPE: {
        NeedValue(word);
        if (!HasWord()) return 0;
        if (NextIsOption()) break;
        const char* value = argv_[i_++];
        CheckValue(word, value,
                   id == RDA_OPT_REPORT || id == RDA_OPT_TYPE ? Kind::kInt
                   : id == RDA_OPT_LOAD                       ? Kind::kFraction
                                                              : Kind::kText);
        if (id == RDA_OPT_VOLUME) opt.volume = value;
        if (id == RDA_OPT_REPORT) opt.reportLevel = WordToInt(value);
        if (id == RDA_OPT_PRE_EXEC) opt.preExec = value;
        if (id == RDA_OPT_POST_EXEC) opt.postExec = value;
        if (id == RDA_OPT_LOAD) opt.load = strtod(value, nullptr);
        if (id == RDA_OPT_TYPE) opt.type = WordToInt(value);
        break;
      }
      case RDA_OPT_ID:
        NeedValue(word);
        if (!HasWord()) return 0;
        while (InList()) {
          const char* value = argv_[i_++];
          CheckValue(word, value, Kind::kInt);
          opt.agentId = WordToInt(value);
        }
        break;
      case RDA_OPT_MA:
        NeedValue(word);
        if (!HasWord()) return 0;
        if (NextIsOption()) break;
        opt.maHost = argv_[i_++];
        CheckValue(word, opt.maHost, Kind::kText);
        NeedValue(word);
        if (!HasWord()) return 0;
        if (NextIsOption()) break;
        CheckValue(word, argv_[i_], Kind::kInt);
        opt.maPort = WordToInt(argv_[i_++]);
        break;
      case RDA_OPT_VARIABLES: {
        NeedValue(word);
        if (!HasWord()) return 0;
        if (NextIsOption()) break;
        const char* name = argv_[i_++];
        CheckValue(word, name, Kind::kText);
        NeedValue(word);
        if (!HasWord()) return 0;
        const char* value = argv_[i_++];
        std::string joined = std::string(name).substr(0, 2046) + "=" + value;
        ArgvAddCopy(&opt.variables, joined.c_str());
        break;
      }
      // A value taken whatever it begins with.
      case RDA_OPT_SESSION_ID:
      case RDA_OPT_INPUT:
      case RDA_OPT_TIME:
      case RDA_OPT_ACL:
      case RDA_OPT_RESUME:
      case RDA_OPT_START_TIME:
      case RDA_OPT_PARTIAL:
      case RDA_OPT_READ: {
        NeedValue(word);
        if (!HasWord()) return 0;
        const char* value = argv_[i_++];
        CheckValue(word, value,
                   id == RDA_OPT_TIME                              ? Kind::kInt64
                   : id == RDA_OPT_ACL || id == RDA_OPT_START_TIME ? Kind::kInt
                                                                   : Kind::kText,
                   id == RDA_OPT_TIME || id == RDA_OPT_START_TIME);
        switch (id) {
          case RDA_OPT_SESSION_ID:
            opt.sessionId = value;
            break;
          case RDA_OPT_INPUT:
            FreeText(&opt.input);
            opt.input = PathCopy(value);
            break;
          case RDA_OPT_TIME:
            opt.time = WordToInt64(value);
            break;
          case RDA_OPT_ACL:
            opt.acl = WordToInt(value);
            break;
          case RDA_OPT_RESUME:
            opt.resume = value;
            break;
          case RDA_OPT_START_TIME:
            opt.startTime = WordToInt(value);
            break;
          case RDA_OPT_PARTIAL:
            if (opt.partialPath != kNoPartialPath) FreeText(&opt.partialPath);
            opt.partialPath = StrDup(value);
            for (char* p = opt.partialPath; *p != '\0'; p++)
              if (*p == '\\') *p = '/';
            opt.partial = 1;
            break;
          default:
            ReadFile(value);
            break;
        }
        break;
      }
      case RDA_OPT_DEBUG:
      case RDA_OPT_NAME:
      case RDA_OPT_INET:
        if (id != RDA_OPT_INET) NeedValue(word);
        while (InList()) i_++;
        break;
      case RDA_OPT_PREVIEW:
        if (!opt.verify) opt.preview = !neg;
        break;
      case RDA_OPT_VERIFY:
        opt.preview = 1;
        opt.verify = 1;
        if (optRawSections) {
          // The raw-volume agent verifies an unnamed section: it matches no
          // record, so the data is only counted.
          NameListAdd(&opt.sections, "");
          sectionGiven_ = 1;
          break;
        }
        OptAddTree(&opt.trees, "/");
        opt.trees.count++;
        break;
      case RDA_OPT_MSG_BEGIN:
        opt.msgBegin = !neg;
        break;
      case RDA_OPT_PROFILE:
        opt.profile = !neg;
        break;
      case RDA_OPT_LOG:
        opt.log = !neg;
        break;
      case RDA_OPT_SPARSE:
        opt.sparse = !neg;
        break;
      case RDA_OPT_CDF:
        opt.cdf = !neg;
        break;
      case RDA_OPT_TOUCH:
        opt.touch = !neg;
        break;
      case RDA_OPT_PROTECT:
        opt.noProtection = neg ? 1 : 0;
        break;
      case RDA_OPT_OVERWRITE:
        opt.conflictMode = neg ? RDA_CONFLICT_KEEP : RDA_CONFLICT_OVERWRITE;
        break;
      case RDA_OPT_MERGE:
        opt.conflictMode = RDA_CONFLICT_MERGE;
        opt.merge = 1;
        break;
      case RDA_OPT_MERGE_NEW: {
        opt.conflictMode = RDA_CONFLICT_MERGE;
        int oldMerge = 0;
        if (EnvReadInt("ZR4OLDMERGE", &oldMerge))
          opt.conflictMode = oldMerge <= 0 ? RDA_CONFLICT_MERGE : RDA_CONFLICT_OLD_MERGE;
        break;
      }
      case RDA_OPT_LOCK:
        opt.lock = !neg;
        break;
      case RDA_OPT_MOVE_BUSY:
        opt.moveBusy = 1;
        break;
      case RDA_OPT_SLINK:
        opt.slink = !neg;
        break;
      case RDA_OPT_SFR_RAW:
        opt.rawMode = RDA_RAW_SFR;
        break;
      case RDA_OPT_RAW:
        opt.rawMode = RDA_RAW_SECTIONS;
        break;
      case RDA_OPT_IDB:
        opt.idb = 1;
        break;
      case RDA_OPT_FULL:
        opt.full = 1;
        if (!WordGiven(RDA_OPT_MERGE_NEW, -1) && !WordGiven(RDA_OPT_OVERWRITE, 1))
          opt.conflictMode = RDA_CONFLICT_OVERWRITE;
        break;
      case RDA_OPT_TREES: {
        NeedValue(word);
        groupStart_ = opt.trees.count;
        while (InList()) {
          const char* path = argv_[i_++];
          CheckPathWord(path);
          char* copy = PathCopy(path);
          OptAddTree(&opt.trees, copy);
          opt.trees.count++;
          safe_free(copy, rcsid, __LINE__);
          treeGiven_ = 1;
        }
        break;
      }
      case RDA_OPT_EXCLUDE:
      case RDA_OPT_SKIP:
      case RDA_OPT_ONLY:
        NeedValue(word);
        PatternList(id);
        break;
      case RDA_OPT_INTO: {
        NeedValue(word);
        MissingTree(false);
        if (!HasWord()) return 0;
        const char* value = argv_[i_++];
        CheckValue(word, value, Kind::kText);
        for (int t = groupStart_; t < opt.trees.count; t++) {
          RdaTree* tree = &opt.trees.entries[t];
          if (tree->as != nullptr)
            RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_WARNING, RDA_OPT_MSG_SET, RDA_MSG_OPT_AS_AND_INTO, tree->as);
          FreeText(&tree->into);
          tree->into = PathCopy(value);
        }
        break;
      }
      case RDA_OPT_AS: {
        NeedValue(word);
        if (optRawSections) {
          // A new name for the section given last in this parse; without
          // one the value is left to be refused as a stray word.
          if (!HasWord()) return 0;
          if (!sectionGiven_ || opt.sections.count < 1) break;
          CheckValue(word, argv_[i_], Kind::kText);
          RdaNameEntry* last = &opt.sections.entries[opt.sections.count - 1];
          FreeText(&last->newName);
          last->newName = PathCopy(argv_[i_++]);
          break;
        }
        MissingTree(true);
        if (!HasWord()) return 0;
        const char* value = argv_[i_++];
        CheckValue(word, value, Kind::kText);
        if (GroupSize() > 1) RefuseGroup(value);
        if (GroupSize() < 1) break;
        RdaTree* tree = &opt.trees.entries[opt.trees.count - 1];
        if (tree->into != nullptr)
          RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_WARNING, RDA_OPT_MSG_SET, RDA_MSG_OPT_AS_AND_INTO, tree->into);
        FreeText(&tree->as);
        tree->as = PathCopy(value);
        break;
      }
      case RDA_OPT_READNO: {
        NeedValue(word);
        MissingTree(true);
        if (!HasWord()) return 0;
        const char* value = argv_[i_++];
        CheckValue(word, value, Kind::kInt);
        if (GroupSize() > 1) RefuseGroup(value);
        if (GroupSize() < 1) break;
        opt.trees.entries[opt.trees.count - 1].restFinished = WordToInt(value);
        break;
      }
      case RDA_OPT_FILE:
        NeedValue(word);
        while (InList()) {
          const char* name = argv_[i_++];
          CheckPathWord(name);
          int length = static_cast<int>(strlen(name));
          if (length > RDA_FILE_NAME_MAX) {
            RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_WARNING, RDA_OPT_MSG_SET, RDA_MSG_OPT_FILE_TOO_LONG, name,
                           length);
            continue;
          }
          NameListAdd(&opt.files, name);
          fileGiven_ = 1;
        }
        break;
      case RDA_OPT_AS_FILE: {
        NeedValue(word);
        if (!HasWord()) return 0;
        const char* value = argv_[i_++];
        CheckValue(word, value, Kind::kText);
        int length = static_cast<int>(strlen(value));
        if (!fileGiven_ || opt.files.count < 1) {
          RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_WARNING, RDA_OPT_MSG_SET, RDA_MSG_OPT_AS_FILE_ALONE, value);
        } else if (length > RDA_FILE_NAME_MAX) {
          RDA_REPORT_SET("OptParseOptionsR", ERH_SEV_WARNING, RDA_OPT_MSG_SET, RDA_MSG_OPT_FILE_TOO_LONG, value, length);
        } else {
          RdaNameEntry* last = &opt.files.entries[opt.files.count - 1];
          FreeText(&last->newName);
          last->newName = PathCopy(value);
        }
        break;
      }
      case RDA_OPT_SECTION:
        NeedValue(word);
        while (InList()) {
          const char* name = argv_[i_++];
          CheckPathWord(name);
          NameListAdd(&opt.sections, name);
          sectionGiven_ = 1;
        }
        break;
      default:
        // Every row of the table is handled above.
        Refuse(word);
    }
  }
  return 0;
}

}  // namespace

int OptParseOptionsR(int argc, const char* const* argv) {
  DbgFcnIn(rcsid, __LINE__, "OptParseOptionsR", 1, "%d", argc);
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : AppProgname;
  DbgPlain(1, "Agent %s has large files (64 bit) support.\n", program);
  for (int i = 0; i < argc; i++) DbgPlain(1, "%d. %s \n", i, argv[i]);
  int rc = 0;
  if (argc >= 2) rc = Parse(argc, argv).Run();
  DbgFcnOut(rcsid, __LINE__, "OptParseOptionsR", 1, "(int) %d", rc);
  return rc;
}

// ---- The wait for MSG_BEGIN -------------------------------------------------

void DaQuickExit(int handle, char* buffer, int size, int ipcMode, int code) {
  DbgPlain(10, "[%s] code %d", "DaQuickExit", code);
  if (ipcMode) {
    StrMsg* msg = StrMsgGetPtd();
    int built = code != 0 ? StrMsgStartL(msg, buffer, size, MSG_ABORT) == 0 && StrMsgFAppendL(msg, "%d", code) == 0
                          : StrMsgStartL(msg, buffer, size, MSG_STOP) == 0;
    if (!built || IpcSendStrMsgL(handle, msg) < 0) {
      DbgPlain(10, "[%s] the last message could not be sent, err=%d", "DaQuickExit", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
    IpcCloseConnection(handle);
  }
  OptFree();
  IpcTerminate();
  CmnExit();
  CmnExitProcess(0);
}

// Answers the session manager's protocol information.  0, or -1 when the
// answer could not be sent.
static int AnswerProtocol(StrMsg* received, char* buffer, int size) {
  IpcProtocolInfo info{};
  if (IpcParseProtocolInfo(&info, received) != 0) DbgPlain(10, "[%s] short protocol information", "OptParseOptions");
  if (info.reconHost != nullptr) safe_free(info.reconHost, rcsid, __LINE__);
  StrMsg answer = StrMsgInitWithBuffer(buffer, size);
  if (StrMsgStartL(&answer, buffer, size, MSG_PROTOCOL) != 0 ||
      StrMsgFAppendL(&answer, "%d%d%d%s%s%d", 23, 100, 900, bldNoStr, AppProgname, 1) != 0)
    return -1;
  return IpcSendData(RsmIpcHandle, buffer, StrMsgSendSizeL(&answer)) > 0 ? 0 : -1;
}

// Receives the session manager's messages until MSG_BEGIN.  Every other way
// out leaves the process through DaQuickExit.
static void WaitForBegin(void) {
  std::vector<char> buffer(RDA_SM_BUFFER_SIZE);
  char* buf = buffer.data();
  const int size = RDA_SM_BUFFER_SIZE;
  for (;;) {
    int n = IpcReceiveDataEx(RsmIpcHandle, buf, size, RDA_MSG_BEGIN_TIMEOUT);
    if (n <= 0) {
      DbgPlain(-2, "[%s] IPC error while waiting on MSG_BEGIN.", "OptParseOptions");
      RDA_REPORT_SET("OptParseOptions", ERH_SEV_MAJOR, DA_BEGIN_MSG_SET, DA_MSG_BEGIN_IPC_ERROR);
      DaQuickExit(RsmIpcHandle, buf, size, opt.ipcMode, 3);
    }
    // A text in UTF-16 is parsed from a converted copy that the record owns.
    StrMsg msg{};
    int id = StrParseInitL(&msg, buf, n);
    switch (id) {
      case MSG_ABORT:
        DbgPlain(10, "[%s] MSG_ABORT received while waiting on MSG_BEGIN.", "OptParseOptions");
        RDA_REPORT_SET("OptParseOptions", ERH_SEV_WARNING, DA_BEGIN_MSG_SET, DA_MSG_BEGIN_ABORT);
        DaQuickExit(RsmIpcHandle, buf, size, opt.ipcMode, 0);
      case MSG_STOP:
        DbgPlain(10, "[%s] MSG_STOP received while waiting on MSG_BEGIN.", "OptParseOptions");
        RDA_REPORT_SET("OptParseOptions", ERH_SEV_WARNING, DA_BEGIN_MSG_SET, DA_MSG_BEGIN_STOP);
        DaQuickExit(RsmIpcHandle, buf, size, opt.ipcMode, 0);
      case MSG_PROTOCOL:
        if (AnswerProtocol(&msg, buf, size) != 0) {
          DbgPlain(10, "[%s] Failed to send protocol data back to CON.", "OptParseOptions");
          RDA_REPORT_SET("OptParseOptions", ERH_SEV_MAJOR, DA_BEGIN_MSG_SET, DA_MSG_BEGIN_PROTOCOL);
          DaQuickExit(RsmIpcHandle, buf, size, opt.ipcMode, 3);
        }
        break;
      case MSG_OPTIONS_ADD: {
        int start = readOpts.count;
        ArgvAddCopy(&readOpts, AppProgname);
        for (char* field = StrParseNextL(&msg); field != nullptr; field = StrParseNextL(&msg))
          ArgvAddCopy(&readOpts, field);
        std::vector<const char*> words(readOpts.items + start, readOpts.items + readOpts.count);
        OptParseOptionsR(static_cast<int>(words.size()), words.data());
        break;
      }
      case MSG_BEGIN:
        StrMsgFreeBuffersL(&msg);
        return;
      default:
        DbgPlain(-2, "[%s] Invalid/Unsupported message %d received while waiting on MSG_BEGIN.", "OptParseOptions",
                 id);
        RDA_REPORT_SET("OptParseOptions", ERH_SEV_MAJOR, DA_BEGIN_MSG_SET, DA_MSG_BEGIN_INVALID);
        DaQuickExit(RsmIpcHandle, buf, size, opt.ipcMode, 3);
    }
    StrMsgFreeBuffersL(&msg);
  }
}

int OptParseOptions(int argc, char** argv) {
  DbgFcnIn(rcsid, __LINE__, "OptParseOptions", 1, "%d", argc);
  int rc = OptParseOptionsR(argc, argv);
  if (opt.msgBegin && RsmIpcHandle != -1) WaitForBegin();
  EnvReadInt("ZR4_OLD_AES_ASYNC_RESTORE", &dontDecrypt);
  DbgFcnOut(rcsid, __LINE__, "OptParseOptions", 1, "(int) %d", rc);
  return rc;
}
