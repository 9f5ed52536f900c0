// The option record of the backup-side agents (fsbk, dvbk, dirlst), their
// option vocabulary and parser.
//
// One exported record, `opt`, holds every setting the agents read: defaults
// first (OptInit), then what the command line, option files, MSG_OPTIONS_ADD
// messages of the session manager (while the agent waits for MSG_BEGIN) and
// the environment set.  Text fields either point into the argument vector or
// into words of `readOpts` (both alive until OptFree), or hold a heap copy,
// as each field's comment says; the heap copies (`volume`, `fakeVolume`,
// `browsePath`, an `output` given by option) are released by OptFree.  The
// string vectors start with room for 10 items and own their items.
#pragma once

#include <cstdint>

#include "cmn/container/argv.h"
#include "cmn/app/clikeyword.h"
#include "cmn/container/ivecrec.h"

// One resume point (16 bytes): a time and a heap text mark.
struct OptResumePoint {
  int64_t time;
  char* mark;
};

// The longest mark the parser keeps: the walk matches marks by 16-bit
// offsets (resume.h).
#define OPT_RESUME_MARK_MAX 32766

struct OptRec {
  int32_t ipcMode;            // 1: no controlling terminal, talk to the session manager
  int32_t boType;             // backup type, default 2; 3: the stat follows links
  char* volume;               // mount point: heap copy, or into argv; "/" when none was given
  char* fakeVolume;           // heap: the name the volume is presented under (-vol name=real)
  const char* name;           // into argv: object name ("")
  const char* objName;        // into argv: object name of the session manager ("")
  char* browsePath;           // heap: -browse
  IVec resumePoints;          // OptResumePoint entries, kept sorted
  int32_t resume_disabled;    // resume points off (environment)
  int64_t startTime;          // seconds: start of the backup
  int64_t boSinceTime;        // seconds: incremental since (0: full)
  int64_t origSinceTime;      // seconds: -since as given
  int32_t level;              // backup level
  int32_t access1;            // default 1
  int64_t access2;
  int32_t protection1;
  int64_t protection2;
  ArgvVector fsTrees;         // -trees
  ArgvVector exclude;         // -exclude
  ArgvVector only;            // -only
  ArgvVector skip;            // -skip
  int64_t sizeLow, sizeHigh;  // bytes: -size
  int32_t enhIncr;            // enhanced-incremental mode; -1 off
  int32_t enhIncrFlags;
  int32_t enhIncrLog;
  int32_t catalogPass;        // 1 while the catalogue pass runs
  ArgvVector oldTrees, oldExclude, oldOnly, oldSkip;
  ArgvVector sections;        // -section
  ArgvVector sectionReal;     // one entry per section: the real name, or " "
  int32_t log;                // -log
  int32_t lock;               // -lock; cleared by the volume check on read-only volumes
  int32_t compress;           // -compress
  int32_t encode;             // -encode
  uint8_t encrypt;            // encryption algorithm code (-encode aes256: 3)
  double load;                // network-load limit
  int32_t id;                 // agent id, default the process id
  const char* maHost;         // into argv: media agent host (NULL)
  int32_t maPort;             // media agent port, default -1
  int32_t preview;            // -preview
  int32_t profile;            // -profile, -preview
  int32_t reportLevel;        // -report
  const char* debugPostfix;   // into argv: -debug words ("")
  const char* debugRange;
  const char* debugSelect;
  const char* preExec;        // into argv: scripts (NULL)
  const char* postExec;
  int32_t noExec;             // -no_exec
  const char* output;         // heap: -output, normalised; default the static "/dev/null"
  int32_t touch;              // -touch: access times are not set back; set on read-only volumes
  int32_t hlink;              // -hlink, default 1
  int32_t blkSize;            // block size of devices, default 1024
  int32_t msgBegin;           // -msg_begin
  int32_t configuration;      // configuration object state 0..3
  int32_t storeKRVI;          // -storekrvi
  int32_t eiRequested;        // enhanced incremental was asked for the configuration object
  int32_t clp;                // change-log provider traversal (-enhincr 8)
  int32_t skipDirectory;      // ZR4SKIPDIRECTORY
  int32_t simulateData;       // ZR4SIMULATEDATA
  int32_t simulatedFileSize;  // MiB: ZR4SIMULATEDFILESIZE
  IVec mirror;                // -mirror: five texts per mirror
  ArgvVector variables;       // -var words (consumed, no effect)
};

// The option record of the process.
extern OptRec opt;

// Sets every field of `opt` to its default: startTime := now (time seam),
// id := the process id, maPort -1, access1 1, hlink 1, blkSize 1024,
// output "/dev/null", boType 2, texts "" or NULL, numbers 0, and fresh empty
// vectors (string vectors with room for 10).  What an earlier call or the
// parser left in the record is released first (OptReleaseRecord).
void OptSetDefaults(void);

// Releases the heap fields (volume, fakeVolume, browsePath; set to NULL) and
// every vector of `opt` (resume-point marks through OptResumePointFree).  The
// record may be filled again with OptSetDefaults.
void OptReleaseRecord(void);

// Release callback of `opt.resumePoints`: frees the entry's mark.
void OptResumePointFree(void* entry);

// ---- Vocabulary and parser --------------------------------------------------

// Option ids of `optTab` (the first column of each row).
enum BdaOptId {
  BDA_OPT_VOLUME = 1,
  BDA_OPT_TREES = 2,
  BDA_OPT_EXCLUDE = 3,
  BDA_OPT_ONLY = 4,
  BDA_OPT_SKIP = 5,
  BDA_OPT_LOCK = 6,
  BDA_OPT_TOUCH = 7,
  BDA_OPT_HLINK = 8,
  BDA_OPT_CDF = 9,
  BDA_OPT_SIZE = 10,
  BDA_OPT_ENHINCR = 11,
  BDA_OPT_OLD_TREES = 12,
  BDA_OPT_OLD_EXCLUDE = 13,
  BDA_OPT_OLD_ONLY = 14,
  BDA_OPT_OLD_SKIP = 15,
  BDA_OPT_SES_OWNER = 17,
  BDA_OPT_CLP_ALONE = 18,
  BDA_OPT_SECTION = 21,
  BDA_OPT_BLKSIZE = 22,
  BDA_OPT_SDDF = 23,
  BDA_OPT_FORSECTION = 24,
  BDA_OPT_BROWSE = 41,
  BDA_OPT_DBCHECK = 51,
  BDA_OPT_VSS = 71,
  BDA_OPT_WEMB = 81,
  BDA_OPT_WEMB_CON = 82,
  BDA_OPT_MSG_BEGIN = 100,
  BDA_OPT_HELP = 101,
  BDA_OPT_VERSION = 102,
  BDA_OPT_ID = 103,
  BDA_OPT_MA = 104,
  BDA_OPT_NAME = 105,
  BDA_OPT_LEVEL = 106,
  BDA_OPT_START = 107,
  BDA_OPT_SINCE = 108,
  BDA_OPT_DEBUG = 109,
  BDA_OPT_ACCESS = 110,
  BDA_OPT_PREVIEW = 111,
  BDA_OPT_PROFILE = 112,
  BDA_OPT_PROTECTION = 113,
  BDA_OPT_REPORT = 114,
  BDA_OPT_PRE_EXEC = 115,
  BDA_OPT_POST_EXEC = 116,
  BDA_OPT_EXEC = 117,
  BDA_OPT_COMPRESS = 118,
  BDA_OPT_ENCODE = 119,
  BDA_OPT_OUTPUT = 120,
  BDA_OPT_LOG = 121,
  BDA_OPT_READ = 122,
  BDA_OPT_LOAD = 123,
  BDA_OPT_TYPE = 124,
  BDA_OPT_INET = 125,
  BDA_OPT_BMANAME = 127,
  BDA_OPT_LPORT = 128,
  BDA_OPT_OBJNAME = 129,
  BDA_OPT_ALIGNED = 130,
  BDA_OPT_VARIABLE = 131,
  BDA_OPT_READRM = 132,
  BDA_OPT_MIRROR = 133,
  BDA_OPT_ENCRYPT = 134,
  BDA_OPT_RESUME_POINT = 135,
  BDA_OPT_CASE_SENSITIVE = 201,
  BDA_OPT_ARCHATTR = 207,
  BDA_OPT_NTHLINK = 208,
  BDA_OPT_RETRY = 211,
  BDA_OPT_ON_BUSY = 212,
  BDA_OPT_STOREKRVI = 213,
  BDA_OPT_SHARE_INFO = 214,
  BDA_OPT_ASYNC = 215,
  BDA_OPT_ASYNC_READERS = 216,
  BDA_OPT_ASYNC_SECTORS = 217,
  BDA_OPT_MAX_READ_SIZE = 218,
  BDA_OPT_RETRY_OPEN = 311,
  BDA_OPT_NWUNCOMPRESS = 312,
  BDA_OPT_EXPAND_SPARSE = 313,
  BDA_OPT_NO_VSS = 314
};

// Rows of `optTab` (no end row).
#define BDA_OPT_COUNT 77

// Words a -mirror option takes.
#define BDA_MIRROR_WORDS 5

// Capacity of readOpts when it starts.
#define BDA_READOPTS_INITIAL 20

// Size of host_mnt and hostFromObj (1184 characters and the NUL).
#define BDA_HOST_MNT_SIZE 1185

// Size of maIpcBuffer.
#define BDA_IPC_BUFFER_SIZE 102400

// Time-out of each receive while waiting for MSG_BEGIN, in seconds.
#define BDA_MSG_BEGIN_TIMEOUT 1200

// The option vocabulary: BDA_OPT_COUNT rows {id, name, negatable}; "[" marks
// where the shortest accepted abbreviation ends.
extern const CliKeyword optTab[BDA_OPT_COUNT];

// The words of the option file and of MSG_OPTIONS_ADD messages; each run of
// them starts with a copy of the program's argv[0].  Fields of `opt` may
// point into it, so it lives until OptFree.
extern ArgvVector readOpts;

// "<host>:<mount point>" of the backup (or the host alone), and the host the
// object name names (the local host when there is none); set at the end of
// every parse.
extern char host_mnt[BDA_HOST_MNT_SIZE];
extern char hostFromObj[BDA_HOST_MNT_SIZE];

// The buffer in which every message to the session manager is built
// (BDA_IPC_BUFFER_SIZE bytes, static storage).
extern char* maIpcBuffer;

// The default of opt.output; any other value is a heap copy the record owns.
extern const char optDefaultOutput[];

// The program name the options start the common library with for -version
// ("FSBK"; dvbk and dirlst set theirs before OptInit).
extern const char* BdaProgName;

// What a program that has no console use says at a terminal before its
// usage (dirlst sets it before OptInit); NULL for the agents.
extern const char* BdaConsoleNote;

// How the parser ends the process for a bad -readrm file (4), -resume_point
// (3) or refused words at a console (4): exit() by default; a test harness may replace it (it must not return
// to the parser: it throws or ends the process).
extern void (*optExit)(int code);

// Defaults of `opt`, readOpts, the mode (IPC when "/dev/tty" cannot be opened
// for reading and writing, else console); with no argument besides the
// program name, or with -version, the version line (followed by the usage
// text for a program run alone at a console) and exit 0; with -help or
// --help the usage text and exit 0; otherwise the pre-parse of -debug (up
// to three words), -report, -name and -vol (a heap copy), which the common
// library needs before it starts.  `argv` must outlive `opt`.
void OptInit(int argc, char** argv);

// OptParseOptionsR over the command line; in console mode then
// OptRefuseUnknownWords; in IPC mode with -msg_begin and a session-manager
// connection, AgentIdentificationLoop; then OptReadEnvironment.  Returns 0.
int OptParseOptions(int argc, char** argv);

// One parse over argv[1..argc-1] (argv[0] is the program name), recursive for
// option files.  Unknown, ambiguous and stray words are warned (81/1) and
// skipped (in console mode reported as critical and counted for
// OptRefuseUnknownWords); an option missing its value ends the parse, or is
// dropped when an option follows.  In console mode an option missing its
// value (12/1034: -output last, or before another option) and a value the
// option cannot take (12/1032: a number that does not parse, an unknown
// -encode algorithm; 81/195 for a time that does not parse, such as
// "-since yesterday", which says that a time is seconds since 1970) are
// also reported as critical and counted.  Under a session manager, which may
// pass words of a newer version, unknown words are only warned and each option
// keeps its own rule for a missing or bad value (the parse ends, the option is
// dropped, or a number is read as far as it parses).  A list option also takes
// the words of a file ("<file"); the range of -size is given in KiB and kept
// in bytes.  Only the first option file (-read, or -readrm, which reads a
// regular file without following a link and deletes it only while the path
// still names it) is read.  A -readrm file that cannot be read, and a
// -resume_point without its values or with a mark longer than
// OPT_RESUME_MARK_MAX, end the process through optExit (4 and 3).  Ends with
// host_mnt and hostFromObj set.  Returns 0.  The words must outlive `opt`.
int OptParseOptionsR(int argc, const char* const* argv);

// host_mnt and hostFromObj from the options read so far: the object name's
// host and mount point when -objname was given, else the local host and the
// volume (the host alone without one).  The end of every parse level sets
// them; a report made before the parse calls this first.
void OptSetHostMount(void);

// The -name value as the start and end reports show it: "(unnamed)" when
// none was given.
const char* OptShownName(void);

// 1 when `path` is the volume or lies below it, by the texts of both (for a
// report that tells a tree outside the volume from a mount point below
// it), else 0.  1 without a volume.
int OptPathOnVolume(const char* path);

// In console mode, after the whole parse: when words were refused (each
// reported 81/1, 12/1034, 12/1032 or 81/195, critical), reports that the
// backup does not start (81/190) and ends the process through optExit (4),
// before any work, as a bad -readrm file does.  Under a session manager
// such words are warnings and nothing happens here.
void OptRefuseUnknownWords(void);

// Waits for MSG_BEGIN on the session-manager connection (DaConIpcHandlePtr),
// answering MSG_PROTOCOL and parsing the words of each MSG_OPTIONS_ADD behind
// argv[0]; returns when MSG_BEGIN came.  Every other outcome (MSG_ABORT,
// MSG_STOP, another message, a failed receive or answer) is reported and ends
// the process through DaQuickExit.  Nothing happens without -msg_begin or a
// connection.
void AgentIdentificationLoop(char** argv);

// The environment settings applied after parsing: the volume "/" when none
// was given, ZR4LOGENABLED, ZR4SIMULATEDATA, ZR4SIMULATEDFILESIZE, ZR4ENCODE
// (0 with encryption), ZR4SKIPDIRECTORY, and the enhanced-incremental mode
// and flags (ZR4ENHINCR, ZR4ENHINCRFLAGS, ZR4ENHINCRLOG).
void OptReadEnvironment(void);

// Frees readOpts and everything `opt` holds (OptReleaseRecord).  Safe to call
// again.
void OptFree(void);

// Prints the usage text on standard output.
void OptPrintUsage(void);

// Prints the version line of the program (BdaProgName) on standard output.
void OptPrintVersion(void);

// Leaves the process before the agent is fully up: in IPC mode tells the
// session manager MSG_ABORT "<code>" (code not 0) or MSG_STOP, built in
// `msg` (`size` bytes), and closes `handle`; then OptFree, the IPC and common
// library exits, and exit status 0 whatever the code.
[[noreturn]] void DaQuickExit(int handle, char* msg, int size, int ipcMode, int code);

// Comparator of opt.resumePoints (items are OptResumePoint): ascending by the
// low 32 bits of the time, as a signed 32-bit difference; a missing item
// sorts last.
int OptResumePointCmp(const void* a, const void* b);
