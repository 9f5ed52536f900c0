// The option record of the backup-side agents: its storage, its defaults,
// the vocabulary, the start (OptInit), the environment settings applied after
// parsing, the usage and version texts, and its release.  The parser is in
// bdaoptparse.cpp, the wait for MSG_BEGIN in bdaident.cpp.
#include "bda/bdaopt.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "parse/ivec.h"
#include "shared/daversion.h"

// Fills and empties the one option record that the whole process shares. OptInit clears what an
// earlier call left, lays down the defaults and takes a few settings from the argument vector
// ahead of the real parse; OptReadEnvironment runs after that parse and settles values that depend
// on more than one source. Requests for the version or the help text end the process inside
// OptInit, so its caller goes on only with a real run. The record mixes borrowed pointers with
// heap copies, and OptReleaseRecord decides which to free, so a new heap field has to be added
// there.
static const char rcsid[] = "$Id: /src/da/bda/bdaopt.cpp#1 $";

OptRec opt;
ArgvVector readOpts;
char host_mnt[BDA_HOST_MNT_SIZE];
char hostFromObj[BDA_HOST_MNT_SIZE];
static char ipcBuffer[BDA_IPC_BUFFER_SIZE];
char* maIpcBuffer = ipcBuffer;
const char* BdaProgName = "FSBK";
const char* BdaConsoleNote = nullptr;

static void ExitProcess(int code) { exit(code); }
void (*optExit)(int code) = ExitProcess;

// Rows are found by their id column, so their order need not follow the enum, and one id may have
// two spellings, as enhincr and enh_incr do. BDA_OPT_COUNT must grow with the table: a surplus row
// does not compile, while a count too high leaves zeroed rows at the end.
const CliKeyword optTab[BDA_OPT_COUNT] = {
    {BDA_OPT_MSG_BEGIN, "msg_begin", CLI_NEGATABLE},
    {BDA_OPT_HELP, "help", 0},
    {BDA_OPT_VERSION, "ver[sion", 0},
    {BDA_OPT_ID, "id", 0},
    {BDA_OPT_MA, "ma", 0},
    {BDA_OPT_NAME, "name", 0},
    {BDA_OPT_BMANAME, "bmaname", 0},
    {BDA_OPT_LEVEL, "level", 0},
    {BDA_OPT_START, "start", 0},
    {BDA_OPT_SINCE, "since", 0},
    {BDA_OPT_DEBUG, "debug", CLI_NEGATABLE},
    {BDA_OPT_ACCESS, "acc[ess", 0},
    {BDA_OPT_PREVIEW, "preview", CLI_NEGATABLE},
    {BDA_OPT_PROFILE, "prof[ile", CLI_NEGATABLE},
    {BDA_OPT_PROTECTION, "prot[ection", 0},
    {BDA_OPT_REPORT, "report", 0},
    {BDA_OPT_PRE_EXEC, "pre[_exec", 0},
    {BDA_OPT_POST_EXEC, "post[_exec", 0},
    {BDA_OPT_EXEC, "exec", CLI_NEGATABLE},
    {BDA_OPT_COMPRESS, "compress", CLI_NEGATABLE},
    {BDA_OPT_ENCODE, "encode", CLI_NEGATABLE},
    {BDA_OPT_ENCRYPT, "encrypt", CLI_NEGATABLE},
    {BDA_OPT_OUTPUT, "out[put", 0},
    {BDA_OPT_LOG, "log", CLI_NEGATABLE},
    {BDA_OPT_READ, "read", 0},
    {BDA_OPT_READRM, "readrm", 0},
    {BDA_OPT_LOAD, "load", 0},
    {BDA_OPT_TYPE, "type", 0},
    {BDA_OPT_LPORT, "lport", 0},
    {BDA_OPT_OBJNAME, "objname", 0},
    {BDA_OPT_ALIGNED, "align[ed", CLI_NEGATABLE},
    {BDA_OPT_VARIABLE, "var[iable", 0},
    {BDA_OPT_INET, "inet", 0},
    {BDA_OPT_MIRROR, "mirror", 0},
    {BDA_OPT_VOLUME, "vol[ume", 0},
    {BDA_OPT_TREES, "tree[s", 0},
    {BDA_OPT_EXCLUDE, "ex[clude", 0},
    {BDA_OPT_ONLY, "only", 0},
    {BDA_OPT_SKIP, "skip", 0},
    {BDA_OPT_LOCK, "lock", CLI_NEGATABLE},
    {BDA_OPT_TOUCH, "touch", CLI_NEGATABLE},
    {BDA_OPT_HLINK, "hlink", CLI_NEGATABLE},
    {BDA_OPT_CDF, "cdf", CLI_NEGATABLE},
    {BDA_OPT_SIZE, "size", 0},
    {BDA_OPT_ENHINCR, "enhincr", 0},
    {BDA_OPT_ENHINCR, "enh_incr", 0},
    {BDA_OPT_SES_OWNER, "ses_own[er", 0},
    {BDA_OPT_OLD_TREES, "old_tree[s", 0},
    {BDA_OPT_OLD_EXCLUDE, "old_ex[clude", 0},
    {BDA_OPT_OLD_ONLY, "old_only", 0},
    {BDA_OPT_OLD_SKIP, "old_skip", 0},
    {BDA_OPT_CLP_ALONE, "clp_alone", CLI_NEGATABLE},
    {BDA_OPT_CASE_SENSITIVE, "case[_sensitive", CLI_NEGATABLE},
    {BDA_OPT_RETRY, "retry", 0},
    {BDA_OPT_ON_BUSY, "on_busy", 0},
    {BDA_OPT_ARCHATTR, "archattr", CLI_NEGATABLE},
    {BDA_OPT_NTHLINK, "nthlink", CLI_NEGATABLE},
    {BDA_OPT_STOREKRVI, "storekrvi", CLI_NEGATABLE},
    {BDA_OPT_SHARE_INFO, "share_info", CLI_NEGATABLE},
    {BDA_OPT_ASYNC, "async", CLI_NEGATABLE},
    {BDA_OPT_ASYNC_READERS, "async_readers", 0},
    {BDA_OPT_ASYNC_SECTORS, "async_sectors", 0},
    {BDA_OPT_MAX_READ_SIZE, "max_read[_size", 0},
    {BDA_OPT_VSS, "vss", CLI_NEGATABLE},
    {BDA_OPT_NO_VSS, "no_vss", CLI_NEGATABLE},
    {BDA_OPT_RETRY_OPEN, "retry_open", 0},
    {BDA_OPT_NWUNCOMPRESS, "nwuncompress", CLI_NEGATABLE},
    {BDA_OPT_EXPAND_SPARSE, "expand_sparse", CLI_NEGATABLE},
    {BDA_OPT_SECTION, "sec[tion", 0},
    {BDA_OPT_BLKSIZE, "blk[size", 0},
    {BDA_OPT_SDDF, "sddf", 0},
    {BDA_OPT_FORSECTION, "forsection", 0},
    {BDA_OPT_BROWSE, "browse", 0},
    {BDA_OPT_DBCHECK, "dbcheck", CLI_NEGATABLE},
    {BDA_OPT_WEMB, "wemb", 0},
    {BDA_OPT_WEMB_CON, "wemb_con", 0},
    {BDA_OPT_RESUME_POINT, "resume_point", 0},
};

// Room for items of each string vector of a fresh record.
static const int kListCapacity = 10;

// The address, not the text, marks an output that must not be freed: "-output /dev/null" gives a
// heap copy with equal text that still has to be released.
const char optDefaultOutput[] = "/dev/null";

// Gives the loops below one list of the string vectors, ended by NULL. A vector added to OptRec
// but not here would be neither set up by OptSetDefaults nor freed by OptReleaseRecord.
static ArgvVector* Lists(int i) {
  ArgvVector* lists[] = {&opt.fsTrees,    &opt.exclude, &opt.only,     &opt.skip,        &opt.oldTrees,  &opt.oldExclude,
                         &opt.oldOnly,    &opt.oldSkip, &opt.sections, &opt.sectionReal, &opt.variables};
  return i < static_cast<int>(sizeof lists / sizeof lists[0]) ? lists[i] : nullptr;
}

// Frees the mark but not the entry, whose storage belongs to the vector. The memcpy reads the
// entry without relying on its alignment.
void OptResumePointFree(void* entry) {
  if (entry == nullptr) return;
  OptResumePoint point;
  memcpy(&point, entry, sizeof point);
  if (point.mark != nullptr) safe_free(point.mark, rcsid, __LINE__);
}

int OptResumePointCmp(const void* a, const void* b) {
  if (a == nullptr) return b != nullptr ? 1 : 0;
  if (b == nullptr) return -1;
  OptResumePoint pa, pb;
  memcpy(&pa, a, sizeof pa);
  memcpy(&pb, b, sizeof pb);
  // The low halves are compared as the 32-bit difference, as the stored
  // points of older sessions were ordered.
  uint32_t diff = static_cast<uint32_t>(pa.time) - static_cast<uint32_t>(pb.time);
  // The unsigned subtraction wraps without undefined behaviour and the cast gives it a sign: times
  // 4294967301 and 10 have low halves 5 and 10, so the result is -5 and the first sorts earlier,
  // although its full time is larger.
  return static_cast<int32_t>(diff);
}

// Works on the zeroed record before the first OptSetDefaults as well as on a filled one. Each
// freed pointer is reset, so a second call finds nothing to free twice.
void OptReleaseRecord(void) {
  char** texts[] = {&opt.volume, &opt.fakeVolume, &opt.browsePath};
  for (char** t : texts) {
    if (*t != nullptr) safe_free(*t, rcsid, __LINE__);
    *t = nullptr;
  }
  // NULL occurs here before the first defaults, when the static record is still all zero.
  if (opt.output != nullptr && opt.output != optDefaultOutput) safe_free(const_cast<char*>(opt.output), rcsid, __LINE__);
  opt.output = optDefaultOutput;
  for (int i = 0; Lists(i) != nullptr; i++) ArgvFree(Lists(i));
  IVecFree(&opt.mirror);
  IVecFree(&opt.resumePoints);
}

void OptSetDefaults(void) {
  // Has to come before the assignment below, which overwrites every pointer and would leak the old
  // texts and vectors.
  OptReleaseRecord();
  opt = OptRec{};
  opt.boType = 2;
  opt.name = "";
  opt.objName = "";
  opt.startTime = CmnNow();
  opt.access1 = 1;
  opt.id = static_cast<int32_t>(getpid());
  opt.maPort = -1;
  opt.debugPostfix = "";
  opt.debugRange = "";
  opt.debugSelect = "";
  opt.output = optDefaultOutput;
  opt.hlink = 1;
  opt.blkSize = 1024;
  // The assignment above left the vectors zeroed, so they get their capacity here, after it.
  for (int i = 0; Lists(i) != nullptr; i++) ArgvInit(Lists(i), kListCapacity);
  IVecInit(&opt.mirror, 0, 0, nullptr);
  // With this callback registered, IVecFree in OptReleaseRecord also frees the marks; the mirror
  // vector needs none.
  IVecInit(&opt.resumePoints, 0, 0, OptResumePointFree);
}

// Borrowed fields such as objName keep their old pointers, which may lead into the words of
// readOpts just freed. Read none of them until OptSetDefaults has run again.
void OptFree(void) {
  ArgvFree(&readOpts);
  OptReleaseRecord();
}

// ---- Start --------------------------------------------------------------------

// 1 when the process has no terminal to talk to.  The probe never makes the
// terminal the controlling terminal.
static int ProbeIpcMode(void) {
  // Any failure to open counts as no terminal. Redirected standard streams do not matter: a
  // process that still has a controlling terminal stays in console mode.
  int fd = cmnSys.open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return 1;
  cmnSys.close(fd);
  return 0;
}

// Text without leading digits gives 0 and "12abc" gives 12. Numbers outside the int range are
// clamped, so "99999999999" becomes INT_MAX instead of wrapping.
static int WordToInt(const char* word) {
  long v = strtol(word, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// 1 when `word` is one of the arguments after the program name.
static int HasWord(int argc, const char* const* argv, const char* word) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], word) == 0) return 1;
  return 0;
}

void OptInit(int argc, char** argv) {
  // On the first call this meets zeroed static storage; on a later one it releases the words and
  // fields of the call before.
  OptFree();
  OptSetDefaults();
  ArgvInit(&readOpts, BDA_READOPTS_INITIAL);
  // Must follow OptSetDefaults, which would set the mode back to 0. The version branch below
  // already depends on it.
  opt.ipcMode = ProbeIpcMode();
  const char* const* args = argv;
  // Tested before -help, so a command line with both prints the version.
  if (argc == 1 || CliFindArgOption(argc, args, optTab, BDA_OPT_COUNT, BDA_OPT_VERSION, nullptr) >= 0) {
    CmnInitA(BdaProgName, "SENDING_VERSION", "", "", "", 0);
    OptPrintVersion();
    // Someone at a terminal who runs the program alone also learns how to
    // use it; a session manager asking for the version gets the line alone.
    if (argc == 1 && !opt.ipcMode) {
      if (BdaConsoleNote != nullptr) fputs(BdaConsoleNote, stdout);
      OptPrintUsage();
    }
    // Pairs with CmnInitA above. The help branch never starts the common library and so has
    // nothing to shut down.
    CmnExit();
    OptFree();
    exit(0);
  }
  // The table holds its names without dashes, so the double-dash form is compared as a whole word.
  if (CliFindArgOption(argc, args, optTab, BDA_OPT_COUNT, BDA_OPT_HELP, nullptr) >= 0 || HasWord(argc, args, "--help")) {
    OptPrintUsage();
    OptFree();
    exit(0);
  }
  int i = CliFindArgOption(argc, args, optTab, BDA_OPT_COUNT, BDA_OPT_DEBUG, nullptr);
  if (i >= 0) {
    const char** words[] = {&opt.debugRange, &opt.debugPostfix, &opt.debugSelect};
    // Stops at the first missing value and leaves the remaining fields "". With -debug at index 3
    // followed by two values, args[4] becomes the range, args[5] the postfix, and debugSelect
    // stays empty.
    for (int k = 0; k < 3 && CliHasValue(i + k, argc, args); k++) *words[k] = args[i + k + 1];
  }
  i = CliFindArgOption(argc, args, optTab, BDA_OPT_COUNT, BDA_OPT_REPORT, nullptr);
  if (i >= 0 && CliHasValue(i, argc, args)) opt.reportLevel = WordToInt(args[i + 1]);
  i = CliFindArgOption(argc, args, optTab, BDA_OPT_COUNT, BDA_OPT_NAME, nullptr);
  // The parser skips the values of -name, so this is where the field is set; a -name inside an
  // option file has no effect.
  if (i >= 0 && CliHasValue(i, argc, args)) opt.name = args[i + 1];
  // A copy of its own: the volume is a heap text of the record, which the
  // parse replaces (and OptFree frees) whether or not it ever reaches -vol.
  i = CliFindArgOption(argc, args, optTab, BDA_OPT_COUNT, BDA_OPT_VOLUME, nullptr);
  if (i >= 0 && CliHasValue(i, argc, args)) opt.volume = StrDup(args[i + 1]);
  opt.simulateData = 0;
  opt.simulatedFileSize = 0;
}

int OptPathOnVolume(const char* path) {
  if (path == nullptr || opt.volume == nullptr) return 1;
  size_t n = strlen(opt.volume);
  while (n > 1 && opt.volume[n - 1] == '/') n--;
  if (n <= 1) return 1;  // "/" (or "") holds every path
  // Equal first n characters prove that path[n] can be read. The volume "/data/" is cut to n = 5,
  // so "/data/a" matches at its '/', while "/database" has 'b' there and does not.
  return strncmp(path, opt.volume, n) == 0 && (path[n] == '\0' || path[n] == '/') ? 1 : 0;
}

// ---- Environment ---------------------------------------------------------------

void OptReadEnvironment(void) {
  // A heap copy even for the default, because OptReleaseRecord frees the volume.
  if (opt.volume == nullptr) opt.volume = StrDup("/");
  EnvReadInt("ZR4LOGENABLED", &opt.log);
  EnvReadInt("ZR4SIMULATEDATA", &opt.simulateData);
  EnvReadInt("ZR4SIMULATEDFILESIZE", &opt.simulatedFileSize);
  EnvReadInt("ZR4ENCODE", &opt.encode);
  // Comes after ZR4ENCODE is read, so that encryption wins over encoding asked for by the
  // environment too.
  if (opt.encrypt != 0) opt.encode = 0;
  DbgPlain(10, "encrypt = %d encode = %d \n", opt.encrypt, opt.encode);
  EnvReadInt("ZR4SKIPDIRECTORY", &opt.skipDirectory);

  bool readFlags = false;
  bool decided = false;
  // The environment is asked when the options left the mode at 0, which includes -enhincr 8, since
  // the parser turns that into clp with mode 0. A result of -2 keeps mode 0 but still reads the
  // flag variables; a result of 0 switches the mode off as -1.
  if (opt.enhIncr == 0) {
    EnvReadInt("ZR4ENHINCR", &opt.enhIncr);
    if (opt.enhIncr == -2) {
      opt.enhIncr = 0;
      opt.enhIncrFlags = 0;
      readFlags = true;
      decided = true;
    } else if (opt.enhIncr == 0) {
      opt.enhIncr = -1;
      decided = true;
    }
  }
  if (!decided && opt.enhIncr != -1) {
    // Bits 8 to 27 of the mode value are the flags: 0x300 gives 3, and a plain 2 gives 0.
    // ZR4ENHINCRFLAGS is read afterwards and may replace them.
    opt.enhIncrFlags = (opt.enhIncr >> 8) & 0xFFFFF;
    readFlags = opt.enhIncr >= 0;
  }
  if (readFlags) {
    EnvReadInt("ZR4ENHINCRFLAGS", &opt.enhIncrFlags);
    EnvReadInt("ZR4ENHINCRLOG", &opt.enhIncrLog);
  }
  if ((opt.enhIncrFlags & 0x1000) != 0 && opt.enhIncr == 2) opt.enhIncr = 3;
  // The order of these two steps matters: mode 2 with flags 0x3000 becomes 3 above and then 4
  // here. With 0x2000 alone, mode 2 stays 2.
  if ((opt.enhIncrFlags & 0x2000) != 0 && opt.enhIncr == 3) opt.enhIncr = 4;
  DbgPlain(10, "[%s] enhanced incremental %d, flags 0x%x", "OptReadEnvironment", opt.enhIncr, opt.enhIncrFlags);
}

// ---- Texts ----------------------------------------------------------------------

void OptPrintUsage(void) {
  // Lines ending in "%c\n" are printed with a newline for %c, so an empty
  // line follows them; the others go through puts.
  static const char* const lines[] = {
      "Options:",
      "\t-help\t\t\t\tprint out option description",
      "\t-ver[sion\t\t\tprint out module build version%c\n",
      "\t-name <name>\t\t\tbackup object name\n",
      "\t-vol[ume <pathname>\t\tfilesystem mountpoint",
      "\t-trees {<pathname>}\t\ttraversal starting point(s)",
      "\t-exclude {<pathname>}\t\texclude from traversal",
      "\t-only {<pattern>}\t\tinclusive pattern match",
      "\t-skip {<pattern>}\t\texclusive pattern match%c\n",
      "\t-sec[tions {<pathname>}\t\tsection device files%c\n",
      "\t-size <lower> <upper>\t\tfile size range",
      "\t-since <time_t>\t\t\tincremental backup start time",
      "\t-[no_]lock\t\t\tforce shared locking during backup",
      "\t-[no_]touch\t\t\tdon't reset files' time attributes",
      "\t-[no_]hlink\t\t\tscan filesystem for hardlinks",
      "\t-[no_]preview\t\t\tno physical backup, just fake",
      "\t-[no_]profile\t\t\treport profiling statistics",
      "\t-[no_]encode\t\t\tenable data encoding",
      "\t-[no_]encrypt\t\t\tenable advanced Data Encryption",
      "\t-[no_]compress\t\t\tenable data compression%c\n",
      "\t-ma <host> <port>\t\tbackup server listen address",
      "\t-report <level>\t\t\treport messages of level and above",
      "\t-debug <range> <suffix>\t\tenable debugging of given range",
      "\t-read <pathname>\t\tmerge options from given file",
      "\t-var[iable <name=value>\t\tuser defined options",
  };
  for (const char* line : lines) {
    const char* mark = strstr(line, "%c\n");
    // The marker counts only at the very end of a line. Lines that end in a bare newline also get
    // an empty line after them, as puts adds a second one.
    if (mark != nullptr && mark[3] == '\0') {
      fwrite(line, 1, static_cast<size_t>(mark - line), stdout);
      fputs("\n\n", stdout);
    } else {
      puts(line);
    }
  }
  fflush(stdout);
}

void OptPrintVersion(void) { DaPrintVersion(BdaProgName); }
