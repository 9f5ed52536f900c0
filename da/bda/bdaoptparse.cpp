// The parser of the backup-side options: one pass over a word vector (the
// command line, an option file, the words of a MSG_OPTIONS_ADD message),
// dispatched by the option's id in `optTab`.
//
// Rules every option follows: a word that is no option, or an option that
// the table does not know (or knows several times), is warned (81/1) and
// skipped under a session manager, and refused at a console (the run then
// does not start); an option that needs a value ends the whole parse when no word
// follows, and is ignored when the next word is another option (that word is
// then parsed as such).  At a console such an option, and a value that is
// not what the option takes (a number, a time, an algorithm), is refused as
// well, naming the option: a forgotten file name after -output must not
// send the backup elsewhere, nor "-since yesterday" make a full backup of
// an incremental one.  Only the first option file of the process (-read or
// -readrm) is read: readOpts holds its words, and fields of `opt` may point
// into them.  Every level of a parse ends by setting host_mnt and hostFromObj.
//
// Words have no length limit: paths are normalised in heap copies of their
// own, and the host and mount-point texts are cut to their buffers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/enhincr.h"
#include "cmn/app/argvfile.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/id/obstr.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/dacmn.h"
#include "dacmn/dae.h"
#include "parse/ivec.h"
#include "shared/bdamsg.h"
#include "shared/optvalue.h"

static const char rcsid[] = "$Id: /src/da/bda/bdaoptparse.cpp#1 $";

namespace {

// Set by -enhincr 8: the repository test runs once the volume is known.
bool clpRepositoryCheck = false;

// A heap copy of `word` normalised as a path (runs of separators become
// one).  Normalised in place, so no length limit cuts it.
char* PathCopy(const char* word) {
  char* copy = StrDup(word);
  StrPathNormalize(copy, 0, copy);
  return copy;
}

void Replace(char** field, char* value) {
  if (*field != nullptr) safe_free(*field, rcsid, __LINE__);
  *field = value;
}

long long WordToInt64(const char* word) { return strtoll(word, nullptr, 10); }

int WordToInt(const char* word) {
  long v = strtol(word, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Words refused in console mode, over every level of the parse.
int refusedWords = 0;

// A word that is no option, or an option that cannot be taken: a session
// manager may pass words of a newer version, so under one it is a warning
// and skipped; typed at a console it is an error, and the run does not
// start (OptRefuseUnknownWords).
void WarnWord(const char* word) {
  if (!opt.ipcMode) {
    refusedWords++;
    BDA_REPORT("OptParseOptionsR", ERH_SEV_CRITICAL, BDA_MSG_OPT_UNKNOWN, word != nullptr ? word : "");
    return;
  }
  BDA_REPORT("OptParseOptionsR", ERH_SEV_WARNING, BDA_MSG_OPT_UNKNOWN, word != nullptr ? word : "");
}

bool AtConsole() { return opt.ipcMode == 0; }

// At a console: `option` came without its value (12/1034), or with `value`
// that it cannot take (12/1032; for a `time` 81/195, which says what a time
// is); the run does not start (OptRefuseUnknownWords).  Under a session
// manager the option's own rule holds and nothing is reported here.
void RefuseValue(const char* option, const char* value, bool time = false) {
  if (!AtConsole()) return;
  refusedWords++;
  if (value == nullptr)
    BDA_REPORT_SET("OptParseOptionsR", ERH_SEV_CRITICAL, BDA_CMN_MSG_SET, BDA_MSG_OPT_NO_VALUE, option);
  else if (time)
    BDA_REPORT("OptParseOptionsR", ERH_SEV_CRITICAL, BDA_MSG_OPT_TIME, value, option);
  else
    BDA_REPORT_SET("OptParseOptionsR", ERH_SEV_CRITICAL, BDA_CMN_MSG_SET, BDA_MSG_OPT_VALUE, value, option);
}

using Kind = OptValueKind;

// At a console, refuses `value` of `option` unless it is of that kind (a
// `time`: seconds since 1970).  True when it may be taken.
bool CheckValue(const char* option, const char* value, Kind kind, bool time = false) {
  if (!AtConsole() || OptValueIs(value, kind)) return true;
  RefuseValue(option, value[0] != '\0' ? value : nullptr, time);
  return false;
}

// Reads the whole option file of -readrm and deletes it.  The agent runs as
// root on a path given from outside, so the file is opened without following
// a final link, must be a regular file, is read through that descriptor, and
// the path is deleted only while it still names that same file.  Returns the
// heap text; NULL with *err set when it cannot be read.
char* TakeOptionFile(const char* path, int* err) {
  int fd = cmnSys.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  struct stat st;
  int statRc = cmnSys.fstat(fd, &st);
  if (statRc != 0 || !S_ISREG(st.st_mode)) {
    // The mode is known only when the stat worked.
    *err = statRc != 0 ? errno : EINVAL;
    cmnSys.close(fd);
    return nullptr;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = cmnSys.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      cmnSys.close(fd);
      return nullptr;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  struct stat now;
  if (cmnSys.lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino && S_ISREG(now.st_mode)) {
    if (cmnSys.unlink(path) != 0) DbgPlain(-2, "[%s] %s cannot be deleted, errno=%d", "OptParseOptionsR", path, errno);
  } else {
    DbgPlain(-2, "[%s] %s changed while it was read: not deleted", "OptParseOptionsR", path);
  }
  cmnSys.close(fd);
  return StrDup(text.c_str());
}

// What the value of a one-value option must be at a console.
Kind ValueKind(int id) {
  switch (id) {
    case BDA_OPT_LEVEL:
    case BDA_OPT_REPORT:
    case BDA_OPT_TYPE:
    case BDA_OPT_BLKSIZE:
      return Kind::kInt;
    case BDA_OPT_START:
      return Kind::kInt64;
    case BDA_OPT_LOAD:
      return Kind::kFraction;
    default:
      return Kind::kText;
  }
}

// One level of a parse.
class Parse {
 public:
  Parse(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  // Runs the words; false when the parse returned at once (-readrm) and
  // this level's end is left to the recursive level.
  bool Run();

 private:
  bool HasWord() const { return i_ < argc_; }
  bool NextIsOption() const { return argv_[i_][0] == '-'; }
  bool InList() const { return i_ < argc_ && argv_[i_][0] != '-'; }
  void SkipValues() {
    while (InList()) i_++;
  }
  // The value of `option` at i_, taken when one is there and, at a
  // console, is of `kind`; NULL otherwise (at a console refused).  *end is
  // set when no word follows: the parse then ends.
  const char* Value(const char* option, Kind kind, bool* end, bool time = false);
  // -trees, -name and the like followed by no value: refused at a console.
  void NeedValues(const char* option) const {
    if (!InList()) RefuseValue(option, nullptr);
  }
  void List(ArgvVector* list);
  void Sections();
  void Volume(const char* value);
  void Size(const char* word);
  void ResumePoint(const char* word);
  bool ReadFile(const char* path);
  bool ReadFileAndDelete(const char* path);
  bool OptionFileTaken() const { return readOpts.count > 0; }
  void ParseWords(int start);

  int argc_;
  const char* const* argv_;
  int i_ = 1;
  bool faked_ = false;  // a -vol of this level was not found as given
};

const char* Parse::Value(const char* option, Kind kind, bool* end, bool time) {
  *end = !HasWord();
  if (*end || NextIsOption()) {
    RefuseValue(option, nullptr);
    return nullptr;
  }
  const char* value = argv_[i_++];
  return CheckValue(option, value, kind, time) ? value : nullptr;
}

// Appends the values of a list option; "<path" (or "<" and the next word)
// reads the words of a file instead.
void Parse::List(ArgvVector* list) {
  while (InList()) {
    const char* word = argv_[i_++];
    if (word[0] != '<') {
      char* path = PathCopy(word);
      ArgvAdd(list, path);
    } else if (word[1] != '\0') {
      ArgvRead(list, word + 1);
    } else if (InList()) {
      ArgvRead(list, argv_[i_++]);
    } else {
      WarnWord(word);
    }
  }
}

// -section: the values join opt.sections; each new entry "name=real" is cut
// at the '=' and the real name joins opt.sectionReal (" " when there is
// none), so that both lists stay entry for entry.
void Parse::Sections() {
  int first = opt.sections.count;
  for (int k = i_; k < argc_ && argv_[k][0] != '-'; k++) DbgPlain(10, "section = %s", argv_[k]);
  List(&opt.sections);
  for (int k = first; k < opt.sections.count; k++) {
    char* entry = opt.sections.items[k];
    char* eq = strchr(entry, '=');
    if (eq == nullptr) {
      ArgvAddCopy(&opt.sectionReal, " ");
      continue;
    }
    *eq = '\0';
    DbgPlain(10, "Section faking:\nName: %s\nReal name: %s\n", entry, eq + 1);
    ArgvAddCopy(&opt.sectionReal, eq + 1);
  }
}

// -vol: a path that exists is taken as given; otherwise it is normalised and
// "name=real" presents the real mount point under the name.
void Parse::Volume(const char* value) {
  struct stat st;
  if (cmnSys.stat(value, &st) == 0) {
    Replace(&opt.volume, StrDup(value));
    return;
  }
  faked_ = true;
  char* copy = strchr(value, '=') == nullptr ? PathCopy(value) : StrDup(value);
  char* eq = strchr(copy, '=');
  if (eq == nullptr) {
    Replace(&opt.volume, copy);
    return;
  }
  *eq = '\0';
  DbgPlain(10, "Mountpoint faking:\nName: %s\nReal name: %s\n", copy, eq + 1);
  Replace(&opt.fakeVolume, PathCopy(copy));
  Replace(&opt.volume, PathCopy(eq + 1));
  safe_free(copy, rcsid, __LINE__);
}

// -size <lower> <upper> in KiB.  A missing value or a lower bound above a
// non-zero upper one is warned and leaves no size filter.
void Parse::Size(const char* word) {
  const char* bad = nullptr;
  bool missing = false;
  long long low = 0, high = 0;
  if (!InList()) {
    bad = HasWord() ? argv_[i_] : "";
    missing = true;
  } else {
    const char* lower = argv_[i_++];
    low = WordToInt64(lower);
    if (!InList()) {
      bad = HasWord() ? argv_[i_] : "";
      missing = true;
    } else {
      const char* upper = argv_[i_++];
      high = WordToInt64(upper);
      // At a console each bound is a number of KiB whose bytes fit.
      if (AtConsole() && (!OptValueIs(lower, Kind::kInt64) || low > LLONG_MAX / 1024))
        bad = lower;
      else if ((AtConsole() && (!OptValueIs(upper, Kind::kInt64) || high > LLONG_MAX / 1024)) ||
               (low > high && high != 0))
        bad = upper;
    }
  }
  if (bad != nullptr) {
    if (AtConsole())
      RefuseValue(word, missing ? nullptr : bad);
    else
      BDA_REPORT_SET("OptParseOptionsR", ERH_SEV_WARNING, BDA_CMN_MSG_SET, BDA_MSG_OPT_VALUE, bad, word);
    opt.sizeLow = 0;
    opt.sizeHigh = 0;
    return;
  }
  opt.sizeLow = static_cast<int64_t>(static_cast<uint64_t>(low) * 1024u);
  opt.sizeHigh = static_cast<int64_t>(static_cast<uint64_t>(high) * 1024u);
  DbgPlain(10, "Size range: %llu-%llu\n", static_cast<unsigned long long>(opt.sizeLow),
           static_cast<unsigned long long>(opt.sizeHigh));
}

// -resume_point <time> <mark>: kept in time order.  Without both values the
// agent cannot resume as asked and ends with 3.
void Parse::ResumePoint(const char* word) {
  if (!InList()) {
    DbgPlain(-2, "Error! Can not parse checkpoint time!");
    optExit(3);
    return;
  }
  const char* timeWord = argv_[i_++];
  if (!CheckValue(word, timeWord, Kind::kInt64, true)) {
    if (InList()) i_++;  // its mark
    return;
  }
  int64_t time = WordToInt64(timeWord);
  // A mark too long for the walk's 16-bit offsets cannot be matched: it is
  // refused like a missing one.
  if (!InList() || strlen(argv_[i_]) > OPT_RESUME_MARK_MAX) {
    DbgPlain(-2, "Error! Can not parse resume point mark!");
    optExit(3);
    return;
  }
  OptResumePoint point{time, StrDup(argv_[i_++])};
  IVecAdd(&opt.resumePoints, &point, static_cast<int32_t>(sizeof point));
  IVecSort(&opt.resumePoints, OptResumePointCmp);
  DbgPlain(10, "[%s] Parsed resume point: %ld %s ", "OptParseOptionsR", static_cast<long>(point.time), point.mark);
}

// Parses the words of readOpts from `start` on (a copy of their pointers:
// the vector may grow meanwhile).
void Parse::ParseWords(int start) {
  std::vector<const char*> words(readOpts.items + start, readOpts.items + readOpts.count);
  OptParseOptionsR(static_cast<int>(words.size()), words.data());
}

bool Parse::ReadFile(const char* path) {
  int start = readOpts.count;
  ArgvAddCopy(&readOpts, argv_[0]);
  ArgvRead(&readOpts, path);
  ParseWords(start);
  return true;
}

bool Parse::ReadFileAndDelete(const char* path) {
  int err = 0;
  char* text = TakeOptionFile(path, &err);
  if (text == nullptr) {
    std::string sysText = ErhStrError(err);
    BDA_REPORT_SET("OptParseOptionsR", ERH_SEV_MAJOR, BDA_CMN_MSG_SET, BDA_MSG_OPT_FILE, path, sysText.c_str());
    optExit(4);
    return true;
  }
  int start = readOpts.count;
  ArgvAddCopy(&readOpts, argv_[0]);
  ArgvReadFromBuffer(&readOpts, text);
  safe_free(text, rcsid, __LINE__);
  ParseWords(start);
  return false;
}

bool Parse::Run() {
  while (i_ < argc_) {
    const char* word = argv_[i_++];
    if (word[0] != '-') {
      WarnWord(word);
      continue;
    }
    int neg = 0;
    int id = CliFindOption(word + 1, optTab, BDA_OPT_COUNT, &neg);
    switch (id) {
      case BDA_OPT_MSG_BEGIN:
        opt.msgBegin = !neg;
        break;
      case BDA_OPT_HELP:
      case BDA_OPT_VERSION:
      case BDA_OPT_CDF:
      case BDA_OPT_CASE_SENSITIVE:
      case BDA_OPT_ARCHATTR:
      case BDA_OPT_NTHLINK:
      case BDA_OPT_SHARE_INFO:
      case BDA_OPT_NO_VSS:
      case BDA_OPT_NWUNCOMPRESS:
      case BDA_OPT_EXPAND_SPARSE:
      case BDA_OPT_DBCHECK:
        break;
      case BDA_OPT_ID:
        while (InList()) {
          const char* value = argv_[i_++];
          if (CheckValue(word, value, Kind::kInt)) opt.id = WordToInt(value);
        }
        DaSetAgentId(opt.id);
        break;
      // Values consumed without effect (-name and -debug are taken by
      // OptInit from the command line only).
      case BDA_OPT_NAME:
      case BDA_OPT_DEBUG:
        NeedValues(word);
        SkipValues();
        break;
      case BDA_OPT_INET:
      case BDA_OPT_SES_OWNER:
      case BDA_OPT_RETRY:
      case BDA_OPT_ASYNC:
      case BDA_OPT_RETRY_OPEN:
      case BDA_OPT_SDDF:
        SkipValues();
        break;
      case BDA_OPT_ALIGNED:
        if (!neg) SkipValues();
        break;
      case BDA_OPT_ASYNC_READERS:
      case BDA_OPT_ASYNC_SECTORS:
      case BDA_OPT_MAX_READ_SIZE:
        if (HasWord())
          i_++;
        else
          RefuseValue(word, nullptr);
        break;
      case BDA_OPT_VSS:
        if (neg) DbgPlain(10, "-no_vss is selected, turning off VSS & FALLBACK");
        if (HasWord() && (strcmp(argv_[i_], "fallback") == 0 || strcmp(argv_[i_], "no_fallback") == 0)) i_++;
        break;
      // One value.
      case BDA_OPT_BMANAME:
      case BDA_OPT_ON_BUSY:
      case BDA_OPT_LEVEL:
      case BDA_OPT_START:
      case BDA_OPT_REPORT:
      case BDA_OPT_PRE_EXEC:
      case BDA_OPT_POST_EXEC:
      case BDA_OPT_OUTPUT:
      case BDA_OPT_LOAD:
      case BDA_OPT_TYPE:
      case BDA_OPT_OBJNAME:
      case BDA_OPT_VOLUME:
      case BDA_OPT_BLKSIZE:
      case BDA_OPT_BROWSE:
      case BDA_OPT_READ:
      case BDA_OPT_READRM: {
        bool last = false;
        const char* value = Value(word, ValueKind(id), &last, id == BDA_OPT_START);
        if (last) goto end;
        if (value == nullptr) break;
        switch (id) {
          case BDA_OPT_LEVEL:
            opt.level = WordToInt(value);
            break;
          case BDA_OPT_START:
            opt.startTime = WordToInt64(value);
            break;
          case BDA_OPT_REPORT:
            opt.reportLevel = WordToInt(value);
            break;
          case BDA_OPT_PRE_EXEC:
            opt.preExec = value;
            break;
          case BDA_OPT_POST_EXEC:
            opt.postExec = value;
            break;
          case BDA_OPT_OUTPUT: {
            const char* old = opt.output;
            opt.output = PathCopy(value);
            if (old != nullptr && old != optDefaultOutput) safe_free(const_cast<char*>(old), rcsid, __LINE__);
            break;
          }
          case BDA_OPT_LOAD:
            opt.load = strtod(value, nullptr);
            break;
          case BDA_OPT_TYPE:
            opt.boType = WordToInt(value);
            break;
          case BDA_OPT_OBJNAME:
            opt.objName = value;
            break;
          case BDA_OPT_VOLUME:
            Volume(value);
            break;
          case BDA_OPT_BLKSIZE:
            opt.blkSize = WordToInt(value);
            break;
          case BDA_OPT_BROWSE:
            Replace(&opt.browsePath, PathCopy(value));
            break;
          case BDA_OPT_READ:
            if (OptionFileTaken()) {
              SkipValues();
            } else {
              ReadFile(value);
            }
            break;
          case BDA_OPT_READRM:
            if (OptionFileTaken()) {
              SkipValues();
            } else if (!ReadFileAndDelete(value)) {
              return false;
            }
            break;
          default:  // -bmaname, -on_busy: no effect
            break;
        }
        break;
      }
      // Two values.
      case BDA_OPT_MA:
      case BDA_OPT_ACCESS:
      case BDA_OPT_PROTECTION:
      case BDA_OPT_VARIABLE: {
        bool last = false;
        Kind firstKind = id == BDA_OPT_ACCESS || id == BDA_OPT_PROTECTION ? Kind::kInt : Kind::kText;
        Kind secondKind = id == BDA_OPT_VARIABLE ? Kind::kText : id == BDA_OPT_MA ? Kind::kInt : Kind::kInt64;
        const char* first = Value(word, firstKind, &last);
        if (last) goto end;
        if (first == nullptr) {
          if (AtConsole() && InList()) i_++;  // refused: its partner goes with it
          break;
        }
        const char* second = Value(word, secondKind, &last);
        if (last) goto end;
        if (second == nullptr) break;
        if (id == BDA_OPT_MA) {
          opt.maHost = first;
          opt.maPort = WordToInt(second);
        } else if (id == BDA_OPT_ACCESS) {
          opt.access1 = WordToInt(first);
          opt.access2 = WordToInt64(second);
        } else if (id == BDA_OPT_PROTECTION) {
          opt.protection1 = WordToInt(first);
          opt.protection2 = WordToInt64(second);
        }
        break;
      }
      case BDA_OPT_SINCE: {
        bool last = false;
        const char* since = Value(word, Kind::kInt64, &last, true);
        if (last) goto end;
        if (since == nullptr) {
          if (AtConsole() && InList()) i_++;
          break;
        }
        // A second time is taken and has no effect; at a console it must
        // be one too.
        if (InList() && !CheckValue(word, argv_[i_++], Kind::kInt64, true)) break;
        opt.boSinceTime = WordToInt64(since);
        opt.origSinceTime = opt.boSinceTime;
        break;
      }
      case BDA_OPT_LPORT: {
        const char* host = InList() ? argv_[i_++] : nullptr;
        const char* port = host != nullptr && InList() ? argv_[i_++] : nullptr;
        if (port == nullptr) {
          WarnWord("lport");
          break;
        }
        if (!CheckValue(word, port, Kind::kInt)) break;
        DaSetReconnectHost(host);
        DaSetReconnectPort(WordToInt(port));
        break;
      }
      case BDA_OPT_PREVIEW:
        opt.preview = !neg;
        opt.profile = !neg;
        break;
      case BDA_OPT_PROFILE:
        opt.profile = !neg;
        break;
      case BDA_OPT_EXEC:
        opt.noExec = neg;
        break;
      case BDA_OPT_COMPRESS:
        opt.compress = !neg;
        break;
      case BDA_OPT_ENCODE:
        if (InList()) {
          const char* algorithm = argv_[i_++];
          int type = DaeEncryptionType(algorithm);
          // At a console an algorithm that is not known would back up in
          // the clear.
          if (type == 0 && AtConsole()) {
            RefuseValue(word, algorithm);
            break;
          }
          opt.encrypt = static_cast<uint8_t>(type);
          opt.encode = 0;
        } else {
          opt.encode = !neg;
          opt.encrypt = 0;
        }
        break;
      case BDA_OPT_LOG:
        opt.log = !neg;
        break;
      case BDA_OPT_MIRROR:
        if (argc_ - i_ < BDA_MIRROR_WORDS) {
          if (AtConsole())
            RefuseValue(word, nullptr);
          else
            BDA_REPORT_SET("OptParseOptionsR", ERH_SEV_WARNING, BDA_CMN_MSG_SET, BDA_MSG_OPT_VALUE, "", word);
          goto end;
        }
        for (int k = 0; k < BDA_MIRROR_WORDS; k++) IVecAddString(&opt.mirror, argv_[i_++]);
        break;
      case BDA_OPT_TREES:
        if (faked_ && opt.volume != nullptr && strchr(opt.volume, '=') != nullptr) {
          WarnWord(word);
          break;
        }
        NeedValues(word);
        List(&opt.fsTrees);
        break;
      case BDA_OPT_EXCLUDE:
        NeedValues(word);
        List(&opt.exclude);
        break;
      case BDA_OPT_ONLY:
        NeedValues(word);
        List(&opt.only);
        break;
      case BDA_OPT_SKIP:
        NeedValues(word);
        List(&opt.skip);
        break;
      case BDA_OPT_OLD_TREES:
        NeedValues(word);
        List(&opt.oldTrees);
        break;
      case BDA_OPT_OLD_EXCLUDE:
        NeedValues(word);
        List(&opt.oldExclude);
        break;
      case BDA_OPT_OLD_ONLY:
        NeedValues(word);
        List(&opt.oldOnly);
        break;
      case BDA_OPT_OLD_SKIP:
        NeedValues(word);
        List(&opt.oldSkip);
        break;
      case BDA_OPT_SECTION:
        NeedValues(word);
        Sections();
        break;
      case BDA_OPT_LOCK:
        opt.lock = !neg;
        break;
      case BDA_OPT_TOUCH:
        opt.touch = !neg;
        break;
      case BDA_OPT_HLINK:
        opt.hlink = !neg;
        break;
      case BDA_OPT_SIZE:
        Size(word);
        break;
      case BDA_OPT_ENHINCR:
        if (InList()) {
          const char* level = argv_[i_++];
          if (!CheckValue(word, level, Kind::kInt)) break;
          opt.enhIncr = WordToInt(level);
        }
        if (opt.enhIncr == 8) {
          opt.clp = 1;
          opt.enhIncr = 0;
          clpRepositoryCheck = true;
        }
        break;
      case BDA_OPT_CLP_ALONE:
        DbgPlain(10, "clp is not supported on this platform. Ignoring option.");
        break;
      case BDA_OPT_STOREKRVI:
        opt.storeKRVI = !neg;
        break;
      case BDA_OPT_RESUME_POINT:
        ResumePoint(word);
        break;
      default:  // unknown, ambiguous, or a row without a handler
        WarnWord(word);
        break;
    }
  }
end:
  return true;
}

}  // namespace

// host_mnt and hostFromObj of the parse: the object name's host and mount
// point when an object name was given, else the local host and the volume.
void OptSetHostMount(void) {
  const char* local = cmnGlobal != nullptr ? cmnGlobal->hostName : "";
  host_mnt[0] = '\0';
  snprintf(hostFromObj, sizeof hostFromObj, "%s", local);
  const char* mount = opt.volume != nullptr ? opt.volume : "";
  char objMount[OBJNAME_MOUNT_MAX + 1] = "";
  if (opt.objName != nullptr && opt.objName[0] != '\0') {
    char host[OBJNAME_HOST_MAX + 1] = "";
    StrFromObjectName(nullptr, host, objMount, nullptr, opt.objName);
    snprintf(hostFromObj, sizeof hostFromObj, "%s", host);
    DbgPlain(10, "hostFromObject: %s, mountpointFromObject: %s", hostFromObj, objMount);
    mount = objMount;
  }
  // Cut to the buffer: a volume word may be of any length.
  std::string joined = mount[0] != '\0' ? std::string(hostFromObj) + ":" + mount : std::string(hostFromObj);
  size_t n = joined.copy(host_mnt, sizeof host_mnt - 1);
  host_mnt[n] = '\0';
  DbgPlain(10, "host_mnt: %s", host_mnt);
  DbgPlain(10, "hostFromObj: %s", hostFromObj);
}

const char* OptShownName(void) { return opt.name != nullptr && opt.name[0] != '\0' ? opt.name : "(unnamed)"; }

namespace {

// -enhincr 8: the change-log traversal with enhanced incremental at level 0;
// with ZR4_CLP_CREATE_EI_REPOSITORY=1 and no repository of the volume yet,
// level 2 so that the catalogue is created.  The repository is the
// catalogue's own directory (enhincr.h); the volume may follow -enhincr on
// the command line, so the test waits for the end of the parse.
void ClpRepositoryCheck(void) {
  if (!clpRepositoryCheck || opt.volume == nullptr) return;
  clpRepositoryCheck = false;
  char repository[1024];
  CreateOldRepositoryPath(opt.volume, repository);
  DbgPlain(10, "%s: New EI Repository path = %s", "OptParseOptionsR", repository);
  int create = 0;
  EnvReadInt("ZR4_CLP_CREATE_EI_REPOSITORY", &create);
  if (CheckIfOldEIRepositoryExistsForMntPoint(repository) == 1 && create == 1) opt.enhIncr = 2;
}

}  // namespace

void OptRefuseUnknownWords(void) {
  if (refusedWords == 0) return;
  refusedWords = 0;
  BDA_REPORT("OptParseOptions", ERH_SEV_CRITICAL, BDA_MSG_OPT_REFUSED);
  optExit(4);
}

int OptParseOptionsR(int argc, const char* const* argv) {
  DbgFcnIn(rcsid, __LINE__, "OptParseOptionsR", 1, "%d", argc);
  DbgPlain(1, "Agent %s has large files (64 bit) support.\n", argc > 0 ? argv[0] : BdaProgName);
  for (int i = 0; i < argc; i++) DbgPlain(1, "%d. %s \n", i, argv[i]);
  if (Parse(argc, argv).Run()) OptSetHostMount();
  ClpRepositoryCheck();
  DbgFcnOut(rcsid, __LINE__, "OptParseOptionsR", 1, "(int) %d", 0);
  return 0;
}
