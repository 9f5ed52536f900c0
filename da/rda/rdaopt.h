// The option record of the restore agents (fsrs, dvrs), their option
// vocabulary and parser.
//
// One exported record, `opt`, holds every setting; OptInit gives it its
// defaults and decides the mode, OptParseOptions fills it from the command
// line, option files (-read) and, with -msg_begin, from the session
// manager's MSG_OPTIONS_ADD messages until MSG_BEGIN.  Text fields point at
// static defaults, into the argument vector or into words of `readOpts`
// (all alive until OptFree), except where a field's comment says "heap":
// those copies belong to the record and OptFree releases them.  The three
// lists (files, sections, trees) own their entries and every text in them;
// their `count` is the number of entries in use, `limit` the slots
// allocated (-1 after OptFree).
#pragma once

#include <cstdint>

#include "cmn/app/clikeyword.h"
#include "cmn/container/argv.h"
#include "dacmn/avec.h"

// Option ids of `optTab` (the first column of each row).
enum RdaOptId {
  RDA_OPT_HELP = 1,
  RDA_OPT_VERSION = 2,
  RDA_OPT_VOLUME = 3,
  RDA_OPT_SESSION_ID = 4,
  RDA_OPT_MA = 5,
  RDA_OPT_DEBUG = 6,
  RDA_OPT_PREVIEW = 7,
  RDA_OPT_PROFILE = 8,
  RDA_OPT_READ = 9,
  RDA_OPT_REPORT = 10,
  RDA_OPT_LOG = 11,
  RDA_OPT_ERR_LIMIT = 12,
  RDA_OPT_PRE_EXEC = 13,
  RDA_OPT_POST_EXEC = 14,
  RDA_OPT_INPUT = 15,
  RDA_OPT_NAME = 16,
  RDA_OPT_ID = 17,
  RDA_OPT_LOAD = 18,
  RDA_OPT_INET = 19,
  RDA_OPT_CASE_SENSITIVE = 20,
  RDA_OPT_VARIABLES = 24,
  RDA_OPT_MSG_BEGIN = 26,
  RDA_OPT_VERIFY = 27,
  RDA_OPT_AS = 30,
  RDA_OPT_EXCLUDE = 31,
  RDA_OPT_SKIP = 32,
  RDA_OPT_INTO = 34,
  RDA_OPT_ONLY = 35,
  RDA_OPT_SPARSE = 36,
  RDA_OPT_TREES = 37,
  RDA_OPT_FULL = 38,
  RDA_OPT_FLAT = 39,
  RDA_OPT_TIME = 40,
  RDA_OPT_ACL = 41,
  RDA_OPT_CDF = 42,
  RDA_OPT_TRUSTEE = 43,
  RDA_OPT_VSR_ONLY = 44,
  RDA_OPT_SHARE_INFO = 45,
  RDA_OPT_TOUCH = 50,
  RDA_OPT_PROTECT = 51,
  RDA_OPT_OVERWRITE = 52,
  RDA_OPT_MERGE = 53,
  RDA_OPT_MERGE_NEW = 54,
  RDA_OPT_LOCK = 55,
  RDA_OPT_MOVE_BUSY = 56,
  RDA_OPT_SLINK = 57,
  RDA_OPT_FILE = 60,
  RDA_OPT_AS_FILE = 61,
  RDA_OPT_SFR_RAW = 62,
  RDA_OPT_SECTION = 70,
  RDA_OPT_RAW = 71,
  RDA_OPT_READNO = 80,
  RDA_OPT_TYPE = 90,
  RDA_OPT_RESUME = 100,
  RDA_OPT_START_TIME = 101,
  RDA_OPT_PARTIAL = 102,
  RDA_OPT_IDB = 110
};

// Rows of `optTab`.
#define RDA_OPT_COUNT 57

// Conflict modes (`conflictMode`): what happens to an object that exists.
#define RDA_CONFLICT_OLD_MERGE 1  // -merge_new with ZR4OLDMERGE above 0
#define RDA_CONFLICT_OVERWRITE 2  // -overwrite, -full
#define RDA_CONFLICT_KEEP 3       // -no_overwrite
#define RDA_CONFLICT_MERGE 4      // the default, -merge, -merge_new

// Raw modes (`rawMode`).
#define RDA_RAW_SECTIONS 1  // -raw
#define RDA_RAW_SFR 2       // -sfr_raw

// Initial slots of each list and its growth step.
#define RDA_LIST_INITIAL 5
#define RDA_LIST_STEP 10

// Longest file-list word and -as_file value, in bytes.
#define RDA_FILE_NAME_MAX 1023

// Initial capacities of readOpts and of the variables.
#define RDA_READOPTS_INITIAL 20
#define RDA_VARIABLES_INITIAL 10

// Time-out of each receive while waiting for MSG_BEGIN, in seconds.
#define RDA_MSG_BEGIN_TIMEOUT 1200

// Size of the buffer for messages from the session manager.
#define RDA_SM_BUFFER_SIZE 102400

// An entry of the file and section lists.
struct RdaNameEntry {
  char* name;     // heap, path-normalised
  char* newName;  // heap or NULL (-as_file)
  int32_t flag;   // 1 when added
};

struct RdaNameList {
  int32_t limit;
  int32_t count;
  RdaNameEntry* entries;
};

// A tree to restore and its selection.
struct RdaTree {
  char* path;             // heap, path-normalised, always ending in "/"
  char* into;             // heap or NULL
  char* as;               // heap or NULL
  int32_t restFinished;   // times the tree's root must still be met (1, or -readno)
  Avec exclude;           // paths (capacity 5)
  Avec only;              // patterns of the leaf name
  Avec skip;              // patterns of the leaf name
};

struct RdaTreeList {
  int32_t limit;
  int32_t count;
  RdaTree* entries;
};

struct RdaOptRec {
  int32_t ipcMode;            // 1 when "/dev/tty" cannot be opened (started by a session manager)
  const char* name;           // -name: restore object name, "(unnamed)"
  const char* volume;         // -volume: mount point, "/"
  const char* sessionId;      // -session_id, NULL
  const char* resume;         // -resume, NULL
  int32_t startTime;          // -start_time
  int32_t type;               // -type
  int32_t rawMode;            // RDA_RAW_*
  RdaNameList files;          // -file, -as_file
  RdaNameList sections;       // -section
  RdaTreeList trees;          // -trees and the tree-group options
  int32_t agentId;            // -id, default the process id
  const char* maHost;         // -ma host, ""
  int32_t maPort;             // -ma port, -1
  const char* preExec;        // -pre_exec, NULL
  const char* postExec;       // -post_exec, NULL
  int32_t preview;            // -preview (and -verify)
  int32_t verify;             // -verify
  double load;                // -load: network load factor, 1.0
  int32_t msgBegin;           // -msg_begin
  int32_t profile;            // -profile
  int32_t reportLevel;        // -report
  const char* debugPostfix;   // second word of -debug, ""
  const char* debugRanges;    // first word of -debug, ""
  const char* debugSelect;    // third word of -debug, ""
  char* input;                // heap: -input, path-normalised; NULL
  int32_t blockSize;          // device block size, 8192
  int32_t sparseBlockSize;    // granularity of sparse writing, 512
  int32_t conflictMode;       // RDA_CONFLICT_*, 4
  int32_t merge;              // -merge
  int32_t slink;              // -slink
  int32_t noProtection;       // -no_protect
  int32_t touch;              // -touch
  int32_t log;                // -log
  int32_t lock;               // -lock
  int32_t sparse;             // -sparse
  int32_t full;               // -full
  int64_t time;               // -time
  int32_t flat;               // set by nothing (-flat is refused)
  const char* flatDir;        // set by nothing
  int32_t moveBusy;           // -move_busy
  int32_t acl;                // -acl
  int32_t cdf;                // -cdf; 0 when ZR4NOCDF is set, else 1
  int32_t selSection;         // section being restored by the raw-volume agent, -1
  int32_t selTree;            // tree that selected the current object, -1
  ArgvVector variables;       // "name=value" words of -variables
  int32_t configuration;      // configuration-object restore in progress
  int32_t idb;                // -idb
  int32_t partial;            // -partialbackedfile given
  char* partialPath;          // heap: -partialbackedfile with "/" for "\", ""
};

// The option record of the process.
extern RdaOptRec opt;

// The option vocabulary: RDA_OPT_COUNT rows {id, name, negatable}; "[" marks
// the shortest accepted abbreviation.
extern const CliKeyword optTab[RDA_OPT_COUNT];

// The words of option files and MSG_OPTIONS_ADD messages (capacity 20); each
// parse runs over a slice of it, and the fields of `opt` may point into it.
extern ArgvVector readOpts;

// Defaults of `opt`, the mode (console when "/dev/tty" opens, else IPC),
// then: with no argument besides the program name the version text (and, at
// a console, the usage text) and exit 0; with -help or --help the usage
// text and exit 0; with -version the version text
// and exit 0; otherwise the pre-scan of -debug, -report and -name, which the
// common library needs before it starts.  What an earlier OptInit and parse
// left in the record is released first.  `argv` must outlive `opt`.
void OptInit(int argc, char** argv);

// Parses the command line (OptParseOptionsR); with -msg_begin in IPC mode
// then waits for the session manager's MSG_BEGIN, parsing the words of each
// MSG_OPTIONS_ADD and answering MSG_PROTOCOL (any other ending of the wait
// leaves the process through DaQuickExit); finally reads
// ZR4_OLD_AES_ASYNC_RESTORE into `dontDecrypt`.  Returns 0; a bad option
// ends the process through RdaExit(4).
int OptParseOptions(int argc, char** argv);

// One parse over `argv[1..argc-1]` (argv[0] is the program name).  Returns
// 0; a stray word, an unknown, ambiguous or refused option, a path beginning
// with "<" and -as or -readno after a group of several trees report critical
// and end the process through RdaExit(4).  At a console (no session
// manager) so does, before any work, an option without its value (12/1034;
// there a value never begins with "-") or with one it cannot take (12/1032:
// a number that does not parse, "-acl 0x80"; a time, "-time yesterday",
// 81/195, which says what a time is).  Under a session manager the parse
// keeps its older rules for those: it ends, drops the option, takes the
// next word whatever it is, or reads the number as far as it goes.  The
// strings must outlive `opt`.
int OptParseOptionsR(int argc, const char* const* argv);

// Writes a new tree entry for `path` at index list->count (growing the list
// by RDA_LIST_STEP when full): a heap copy of the path ending in "/",
// restFinished 1, empty vectors.  The caller increments list->count.
void OptAddTree(RdaTreeList* list, const char* path);

// Writes the entry {heap copy of `name` path-normalised, no new name, flag
// 1} at index list->count of a file or section list (growing the list by
// RDA_LIST_STEP when full).  The caller increments list->count.
void OptAddFileItem(RdaNameList* list, const char* name);

// 1 in the raw-volume agent (dvrs sets it before parsing): -verify adds a
// section with an empty name instead of the tree "/", and -as names the
// target of the section given last in the same parse (without one its value
// is left as a stray word).  0 (fsrs): the tree handling.
extern int optRawSections;

// Frees readOpts, every entry and text of the three lists (their limits
// become -1, counts 0), the variables and the heap texts of `opt`.  Safe to
// call again; every exit path runs it (RdaExit, DaQuickExit).
void OptFree(void);

// Leaves the process before the agent is fully up: in IPC mode tells the
// session manager MSG_ABORT "<code>" (code not 0) or MSG_STOP and closes
// `handle`; then OptFree, the IPC and common library exits, and exit status
// 0 whatever the code.  `buffer` and `size` name the message buffer of the
// caller (the message is built in the context's own string message).
[[noreturn]] void DaQuickExit(int handle, char* buffer, int size, int ipcMode, int code);

// "//server/volume/rest" as "volume:/rest", normalised with forward slashes,
// in the context's slash-path buffer (valid until the next StrPathToSlash);
// NULL when the path has no "/" after its first two characters or none after
// that.
char* UNCPathToNetware(const char* path);

// Prints the usage text on standard output.
void OptPrintUsage(void);

// Prints the version line of the agent (AppProgname) on standard output.
void OptPrintVersion(void);
