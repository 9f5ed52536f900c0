// Trace output.
//
// The DbgStream record (slot 1, heap) exists from DbgInit to DbgExit.  Its
// handle is NULL while nothing is open: the option is then known (children
// get it through the getters) but nothing is written.  Every writer tests the
// handle first, so with tracing off a line costs two pointer tests (level -2
// apart, which always goes to debug.log).  Output goes through the record's
// operation table: stdio (a file or standard error) or gzip.
//
// Trace files live in shared directories such as /tmp and are often written
// by root, so they are opened without following symbolic links, an existing
// file must be a regular file owned by the effective user, new files get mode
// 0600, and every word that becomes part of a file name (program, ID,
// SESSION) has its path separators replaced.
#include "cmn/trace/dbg.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/container/argv.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/procinfo.h"
#include "cmn/os/zr4file.h"
#include "cmn/text/path.h"
#include "cmn/text/strescape.h"
#include "cmn/text/strtime.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/dbg.cpp#1 $";


void (*DbgPlainA)(int level, const char* format, ...) = DbgPlain;

// ---- The record ---------------------------------------------------------

static void DbgStreamInit(void* instance);
static void DbgStreamReset(void* instance);
static void DbgStreamDestroy(void* instance, int slot);

const PtdDescriptor DbgStreamDescriptor = {"DbgStream",      nullptr, sizeof(DbgStream), DbgStreamInit, DbgStreamReset,
                                           DbgStreamDestroy, nullptr};

// The record of the context without creating it.
static inline DbgStream* Stream(void) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr) return nullptr;
  return static_cast<DbgStream*>(cmnGlobal->slots[CMN_SLOT_DBGSTREAM].instance);
}

static inline int LevelOn(const DbgStream* s, int level) {
  if (level <= 0) return 1;
  if (level > DBG_MAX_LEVEL) level = DBG_MAX_LEVEL;
  return (s->levelMask[level >> 5] >> (level & 31)) & 1u;
}

static void SetLevel(DbgStream* s, int level) { s->levelMask[level >> 5] |= 1u << (level & 31); }

// Copies at most size - 1 characters of `src` (NULL as "") and terminates.
static void Copy(char* dst, size_t size, const char* src) {
  if (src == nullptr) src = "";
  size_t n = strnlen(src, size - 1);
  memmove(dst, src, n);
  dst[n] = '\0';
}

// ---- Safe opening of trace files ----------------------------------------

// Opens `path` without following a symbolic link and refuses anything but a
// regular file owned by the effective user; a new file gets mode 0600.  The
// file is truncated only after those checks.  Returns the descriptor
// (close-on-exec) or -1 with errno set.
static int OpenTraceFd(const char* path, int flags) {
  int fd = cmnSys.open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (cmnSys.fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    err = EACCES;
  } else if ((flags & O_TRUNC) && cmnSys.ftruncate(fd, 0) != 0) {
    err = errno;
  }
  if (err == 0) {
    int fl = cmnSys.fcntl(fd, F_GETFL, 0);
    if (fl != -1) cmnSys.fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    ZR4_InheritHandle(fd, 0);
    return fd;
  }
  cmnSys.close(fd);
  errno = err;
  return -1;
}

// ---- stdio operations ---------------------------------------------------

static void* StdioOpen(DbgStream*, char* path, int openFlags, uint32_t) {
  int fd = OpenTraceFd(path, openFlags);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, (openFlags & O_APPEND) ? "a+" : "w");
  if (f == nullptr) {
    int err = errno;
    cmnSys.close(fd);
    errno = err;
  }
  return f;
}

static int StdioClose(DbgStream*, void* handle, int) {
  if (handle == nullptr || handle == stderr) return 0;
  return fclose(static_cast<FILE*>(handle)) == 0 ? 0 : -1;
}

static void StdioVprintf(DbgStream*, void* handle, const char* format, va_list args) {
  if (handle == nullptr || format == nullptr) return;
  vfprintf(static_cast<FILE*>(handle), format, args);
}

static void StdioPrintf(DbgStream* s, void* handle, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StdioVprintf(s, handle, format, ap);
  va_end(ap);
}

static void StdioFlush(DbgStream*, void* handle) {
  if (handle != nullptr) fflush(static_cast<FILE*>(handle));
}

// ---- gzip operations ----------------------------------------------------

struct DbgGzHandle {
  int32_t fd;
  gzFile gz;
};

static void* GzOpen(DbgStream*, char* path, int openFlags, uint32_t) {
  size_t len = strlen(path);
  if (len < 3 || strcasecmp(path + len - 3, ".gz") != 0) {
    if (len + 3 > 1023) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    memcpy(path + len, ".gz", 4);
  }
  int fd = OpenTraceFd(path, openFlags);
  if (fd < 0) return nullptr;
  gzFile gz = gzdopen(fd, "w");
  if (gz == nullptr) {
    int err = errno != 0 ? errno : ENOMEM;
    cmnSys.close(fd);
    errno = err;
    return nullptr;
  }
  DbgGzHandle* h = static_cast<DbgGzHandle*>(safe_malloc(sizeof(DbgGzHandle), rcsid, __LINE__));
  h->fd = fd;
  h->gz = gz;
  return h;
}

static int GzClose(DbgStream*, void* handle, int mode) {
  if (handle == nullptr) return 0;
  DbgGzHandle* h = static_cast<DbgGzHandle*>(handle);
  int rc;
  if (mode & DBG_CLOSE_DROP) {
    // A forked child: the compression state belongs to the parent's stream.
    // With the descriptor closed first, gzclose can write nothing and only
    // releases the child's copy of the state.
    rc = cmnSys.close(h->fd) == 0 ? 0 : -1;
    int saved = errno;
    gzclose(h->gz);
    errno = saved;
  } else {
    rc = gzclose(h->gz) == Z_OK ? 0 : -1;
  }
  safe_free(h, rcsid, __LINE__);
  return rc;
}

static void GzVprintf(DbgStream* s, void* handle, const char* format, va_list args) {
  if (handle == nullptr || format == nullptr) return;
  if (cmnGlobal != nullptr && (cmnGlobal->flags & CMN_FLAG_FORKED_CHILD)) return;
  DbgGzHandle* h = static_cast<DbgGzHandle*>(handle);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(s->formatBuffer, 4095, format, args);
  if (n > 4094) {
    // Longer than the buffer: formatted once more in full, so that nothing
    // is cut and nothing beyond the text reaches the compressor.
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), format, copy);
    gzwrite(h->gz, big.data(), (unsigned)n);
  } else if (n > 0) {
    gzwrite(h->gz, s->formatBuffer, (unsigned)n);
  }
  va_end(copy);
}

static void GzPrintf(DbgStream* s, void* handle, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  GzVprintf(s, handle, format, ap);
  va_end(ap);
}

static void GzFlush(DbgStream*, void* handle) {
  if (handle == nullptr) return;
  if (cmnGlobal != nullptr && (cmnGlobal->flags & CMN_FLAG_FORKED_CHILD)) return;
  gzflush(static_cast<DbgGzHandle*>(handle)->gz, Z_NO_FLUSH);
}

static void UseStdio(DbgStream* s) {
  s->kind = DBG_KIND_STDIO;
  s->open = StdioOpen;
  s->close = StdioClose;
  s->vprintf = StdioVprintf;
  s->printf = StdioPrintf;
  s->flush = StdioFlush;
}

static void UseGzip(DbgStream* s) {
  s->kind = DBG_KIND_GZIP;
  s->open = GzOpen;
  s->close = GzClose;
  s->vprintf = GzVprintf;
  s->printf = GzPrintf;
  s->flush = GzFlush;
}

static void DbgStreamInit(void* instance) {
  DbgStream* s = static_cast<DbgStream*>(instance);
  s->options = (cmnGlobal != nullptr ? cmnGlobal->flags : 0) | DBG_OPT_MSEC;
  UseStdio(s);
}

// ---- Time stamps and the circular trace ---------------------------------

char* DbgFormatTime(char* buffer, int size, int mode) {
  if (buffer == nullptr || size <= 0) return buffer;
  buffer[0] = '\0';
  if (mode == DBG_TIME_NONE) return buffer;
  struct timespec ts = CmnWallNow();
  int n = StrFromTimeEx(buffer, (size_t)size, 3, ts.tv_sec);
  if (mode == DBG_TIME_MSEC && n >= 0 && n + 4 < size)
    snprintf(buffer + n, (size_t)(size - n), ".%03d", (int)(ts.tv_nsec / 1000000));
  return buffer;
}

static const char kEndMarker[] =
    "==================================================================\n"
    "  *** CIRCULAR DEBUG TRACE END MARKER ***\n"
    "  \n"
    "  Debug output continues at \"CIRCULAR DEBUG TRACE START MARKER\"\n"
    "  End of trace is in the middle of the file and is marked by the\n"
    "  \"DEBUGGING ENDED PROPERLY\" banner, unless the process\n"
    "  terminated unexpectedly.\n"
    "==================================================================\n";

static const char kStartMarker[] =
    "==================================================================\n"
    "  *** CIRCULAR DEBUG TRACE START MARKER ***\n"
    "  \n"
    "  Some debug output has already been overwritten. Output just\n"
    "  prior to the output that follows can be found at the end of the\n"
    "  file. End of trace is in the middle of the file and can be found\n"
    "  by searching for the banner or by checking the time stamps.\n"
    "==================================================================\n";

// Keeps a circular trace within its size: once the file position reaches it,
// output goes on from a quarter of the size, so the first quarter (with the
// start banner) stays.  Only lines of level 0 and above get here, and the
// markers are written at level -1, so this never runs recursively.
static void DbgCircularWrap(DbgStream* s) {
  if (s->kind != DBG_KIND_STDIO || s->circularSize == 0 || s->handle == nullptr) return;
  FILE* f = static_cast<FILE*>(s->handle);
  long pos = ftell(f);
  if (pos < 0) {
    s->circularSize = 0;
    return;
  }
  if (pos < s->circularSize) return;
  if (s->circularSize < DBG_CIRCULAR_MIN) {
    s->circularSize = DBG_CIRCULAR_MIN;
    return;
  }
  DbgMessageM(rcsid, __LINE__, -1, "");
  DbgPlain(-1, "%s", kEndMarker);
  fseek(f, (long)(s->circularSize / 4), SEEK_SET);
  DbgPlain(-1, "...\n\n...\n\n...\n\n...\n");
  DbgMessageM(rcsid, __LINE__, -1, "");
  DbgPlain(-1, "%s", kStartMarker);
}

// ---- Trace writing ------------------------------------------------------

int DbgIsLevelOn(int level) {
  if (level == -2) {
    if (!cmnDefine_DISABLE_DBG_UNEXPECTED) return 1;
    level = -1;
  }
  const DbgStream* s = Stream();
  if (s == nullptr || s->handle == nullptr) return 0;
  return LevelOn(s, level);
}

void DbgPlainV(int level, const char* format, va_list args) {
  if (level == -2) {
    if (cmnDefine_DISABLE_DBG_UNEXPECTED) {
      level = -1;
    } else {
      // A header-less debug.log entry; the shared log copies nothing of it
      // back, so the line below is its only trace copy.
      va_list copy;
      va_copy(copy, args);
      DbgLogV(nullptr, format, copy);
      va_end(copy);
    }
  }
  DbgStream* s = Stream();
  if (s == nullptr || s->handle == nullptr || !LevelOn(s, level)) return;
  int saved = errno;
  if (s->circularSize != 0 && level >= 0) DbgCircularWrap(s);
  if (s->handle != nullptr) {
    if (!s->noPrefix && level != -1 && level != 0) s->printf(s, s->handle, "[%3d] ", level);
    s->vprintf(s, s->handle, format, args);
    s->printf(s, s->handle, "\n");
    s->flush(s, s->handle);
  }
  errno = saved;
}

void DbgPlain(int level, const char* format, ...) {
  if (level != -2) {
    // The common cases, tracing off or the level off, return before touching
    // the arguments.
    const DbgStream* s = Stream();
    if (s == nullptr || s->handle == nullptr || !LevelOn(s, level)) return;
  }
  va_list ap;
  va_start(ap, format);
  DbgPlainV(level, format, ap);
  va_end(ap);
}

void DbgMessageM(const char* source, int line, int level, const char* text) {
  bool hasText = text != nullptr && *text != '\0';
  if (level == -2) {
    if (cmnDefine_DISABLE_DBG_UNEXPECTED) {
      level = -1;
    } else if (hasText) {
      DbgLogFull(source, line, CmnGetProgName(), getpid(), 0, nullptr, "%s", text);
    } else {
      // The header alone: an empty format writes no message line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
      DbgLogFull(source, line, CmnGetProgName(), getpid(), 0, nullptr, "");
#pragma GCC diagnostic pop
    }
  }
  DbgStream* s = Stream();
  if (s == nullptr || s->handle == nullptr || !LevelOn(s, level)) return;
  int saved = errno;
  if (s->circularSize != 0 && level >= 0) DbgCircularWrap(s);
  if (s->handle != nullptr) {
    char stamp[64];
    DbgFormatTime(stamp, sizeof stamp, (s->options & DBG_OPT_MSEC) ? DBG_TIME_MSEC : DBG_TIME_SECONDS);
    s->printf(s, s->handle, "\n[%3d] %s (\"%s\":%d)\n", level, stamp, DbgSourceName(source), line);
    if (hasText) {
      if (!s->noPrefix && level != -1) s->printf(s, s->handle, "[%3d] ", level);
      s->printf(s, s->handle, "%s\n", text);
    }
    s->flush(s, s->handle);
  }
  errno = saved;
}

// ---- Ranges -------------------------------------------------------------

// Reads an optionally signed decimal number after optional white space, as
// scanf's %d does, clamping instead of overflowing.  Returns the position
// after it, or NULL when there is none.
static const char* ScanInt(const char* p, long* value) {
  while (isspace((unsigned char)*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit((unsigned char)*p)) return nullptr;
  long long v = 0;
  while (isdigit((unsigned char)*p)) {
    if (v < 100000000000LL) v = v * 10 + (*p - '0');
    p++;
  }
  if (v > 2147483647LL) v = 2147483647LL;
  *value = negative ? -(long)v : (long)v;
  return p;
}

// The two numbers of a ranges word "a" or "a-b": returns how many were read
// (0 for a keyword).
static int ScanRange(const char* word, long* a, long* b) {
  const char* p = ScanInt(word, a);
  if (p == nullptr) return 0;
  if (*p != '-') return 1;
  return ScanInt(p + 1, b) != nullptr ? 2 : 1;
}

// A colon right after the keyword's first letter, then a number.
static bool KeywordNumber(const char* word, long* n) { return word[1] == ':' && ScanInt(word + 2, n) != nullptr; }

static void SetOptionBit(DbgStream* s, long negated) {
  if (negated >= 0 && negated < 32) s->options |= 1u << negated;
}

static void RaiseCoreLimit(void) {
  struct rlimit rl;
  rl.rlim_cur = RLIM_INFINITY;
  rl.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &rl) == 0) return;
  if (getrlimit(RLIMIT_CORE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_CORE, &rl);
  }
}

static void ParseKeyword(DbgStream* s, DbgStack* st, const char* word) {
  long n = 0;
  if (strncasecmp(word, "trace", 5) == 0) {
    st->flags |= DBG_STACK_TIMING;
  } else if (strncasecmp(word, "gz", 2) == 0) {
    s->options |= DBG_OPT_GZIP;
  } else if (strncasecmp(word, "enable_core", 11) == 0) {
    RaiseCoreLimit();
  } else if (strncasecmp(word, "ID:", 3) == 0) {
    if (word[3] != '\0') Copy(s->id, sizeof s->id, word + 3);
  } else if (strncasecmp(word, "SESSION:", 8) == 0) {
    if (word[8] != '\0') Copy(s->session, sizeof s->session, word + 8);
  } else if (toupper((unsigned char)word[0]) == 'C') {
    if (KeywordNumber(word, &n)) {
      long long size = (long long)n * 1024;
      s->circularSize = size <= 0 ? 0 : (size < DBG_CIRCULAR_MIN ? DBG_CIRCULAR_MIN : size);
    } else {
      s->circularSize = DBG_CIRCULAR_DEFAULT;
    }
  } else if (toupper((unsigned char)word[0]) == 'T') {
    if (KeywordNumber(word, &n)) {
      if (n == DBG_TIME_MSEC) {
        s->options |= DBG_OPT_MSEC;
      } else {
        s->options &= ~DBG_OPT_MSEC;
      }
    }
  } else if (toupper((unsigned char)word[0]) == 'U') {
    if (!KeywordNumber(word, &n) || n > 0) s->options |= DBG_OPT_U;
  }
}

int DbgParseRanges(const char* ranges) {
  DbgStream* s = Stream();
  if (s == nullptr) return -1;
  DbgStack* st = static_cast<DbgStack*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DBGSTACK));
  char copy[1024];
  Copy(copy, sizeof copy, ranges);
  int count = 0;
  char* cursor = nullptr;
  for (char* w = StrTokEx(copy, " \t,", &cursor); w != nullptr; w = StrTokEx(nullptr, " \t,", &cursor)) {
    if (*w == '\0') continue;
    long a = 0, b = 0;
    int got = ScanRange(w, &a, &b);
    if (got == 1) {
      if (a > 0) {
        SetLevel(s, a > DBG_MAX_LEVEL ? DBG_MAX_LEVEL : (int)a);
        count++;
      } else {
        SetOptionBit(s, -a);
      }
    } else if (got == 2) {
      if (a <= 0) {
        SetOptionBit(s, -a);
        a = 0;
      }
      if (b < 0) continue;
      if (a > DBG_MAX_LEVEL) a = DBG_MAX_LEVEL;
      if (b > DBG_MAX_LEVEL) b = DBG_MAX_LEVEL;
      for (long l = a; l <= b; l++) {
        SetLevel(s, (int)l);
        count++;
      }
    } else if (st != nullptr) {
      ParseKeyword(s, st, w);
    }
  }
  s->noPrefix = (s->options & DBG_OPT_NOPREFIX) ? 1 : 0;
  if (s->options & DBG_OPT_GZIP) s->circularSize = 0;
  if (s->id[0] == '\0') {
    snprintf(s->id, sizeof s->id, "%d", (int)getpid());
    StrCatEnd end = {};
    StrCatEx(s->ranges, ",ID:", 255, &end);
    StrCatEx(s->ranges, s->id, 255, &end);
  }
  return count > 0 ? 1 : 0;
}

// ---- The -debug words ---------------------------------------------------

// The next word of a ZR4DBG value: a run of non-white characters, or the text
// between a pair of quotes (an unterminated quote runs to the end).  The word
// is ended in place and *cursor moves past it.  NULL at the end, and for an
// empty quoted word, which ends the scan.
static char* DbgNextWord(char** cursor, bool* quoted) {
  char* p = *cursor;
  *quoted = false;
  if (p == nullptr) return nullptr;
  while (isspace((unsigned char)*p)) p++;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* word;
  if (*p == '\'' || *p == '"') {
    char q = *p++;
    word = p;
    *quoted = true;
    char* end = strchr(p, q);
    if (end == nullptr) {
      *cursor = p + strlen(p);
    } else {
      *end = '\0';
      *cursor = end + 1;
    }
    if (*word == '\0') {
      *cursor = nullptr;
      return nullptr;
    }
    return word;
  }
  word = p;
  while (*p != '\0' && !isspace((unsigned char)*p)) p++;
  if (*p != '\0') *p++ = '\0';
  *cursor = p;
  return word;
}

void DbgSplitDebugString(const char* text, char* ranges, char* postfix, char* select) {
  if (ranges != nullptr) ranges[0] = '\0';
  if (postfix != nullptr) postfix[0] = '\0';
  if (select != nullptr) select[0] = '\0';
  std::string buffer = text != nullptr ? text : "";
  char* start = buffer.data();
  char* cursor = start;
  bool quoted = false, quoted2 = false;
  char* first = DbgNextWord(&cursor, &quoted);
  if (first == nullptr) return;
  if (first != start && quoted) {
    char* probe = cursor;
    if (DbgNextWord(&probe, &quoted2) == nullptr) {
      // The whole value was one quoted string: split inside it.
      cursor = first;
      first = DbgNextWord(&cursor, &quoted);
      if (first == nullptr) return;
    }
  }
  char* words[3] = {nullptr, nullptr, nullptr};
  int k = 0;
  if (strcasecmp(first, "-debug") != 0) words[k++] = first;
  while (k < 3) {
    char* w = DbgNextWord(&cursor, &quoted);
    if (w == nullptr) break;
    words[k++] = w;
  }
  if (ranges != nullptr) Copy(ranges, 1024, words[0]);
  if (postfix != nullptr) Copy(postfix, 256, words[1]);
  if (select != nullptr) Copy(select, 256, words[2]);
}

int DbgFindDebugArgs(DbgDebugArgs* args, int argc, const char* const* argv) {
  if (args == nullptr) return 0;
  args->ranges[0] = args->postfix[0] = args->select[0] = '\0';
  if (argv == nullptr) return 0;
  for (int i = 0; i < argc; i++) {
    if (argv[i] == nullptr || strcmp(argv[i], "-debug") != 0) continue;
    auto word = [&](int k) { return i + k < argc && argv[i + k] != nullptr ? argv[i + k] : ""; };
    Copy(args->ranges, sizeof args->ranges, word(1));
    Copy(args->postfix, sizeof args->postfix, word(2));
    Copy(args->select, sizeof args->select, word(3));
    return 1;
  }
  return 0;
}

int DbgParseDebugValue(DbgDebugArgs* args, const char* text) {
  if (args != nullptr) args->ranges[0] = args->postfix[0] = args->select[0] = '\0';
  if (text == nullptr || *text == '\0') return 0;
  ArgvVector words;
  ArgvInit(&words, 8);
  ArgvReadFromBuffer(&words, text);
  int rc = DbgFindDebugArgs(args, words.count, words.items);
  ArgvFree(&words);
  return rc;
}

int DbgGetDebugFromEnv(DbgDebugArgs* args) {
  const char* opts = EnvGetValue("ZR4OPTS");
  if (opts != nullptr && *opts != '\0') return DbgParseDebugValue(args, opts);
  return DbgParseDebugValue(args, EnvGetValue("ZR4DBG"));
}

void DbgGetDebugArgs(DbgDebugArgs* args) {
  if (args == nullptr) return;
  Copy(args->ranges, sizeof args->ranges, DbgGetRanges());
  Copy(args->postfix, sizeof args->postfix, DbgGetPostfix());
  Copy(args->select, sizeof args->select, DbgGetSelect());
}

int DbgExportOptions(const DbgDebugArgs* args) {
  if (args == nullptr || args->ranges[0] == '\0') return 0;
  std::string entry = std::string("ZR4OPTS=-debug ") + args->ranges + " " + args->postfix + " " + args->select;
  EnvPut(entry.c_str());
  return 1;
}

// ---- Getters ------------------------------------------------------------

int DbgIsActive(void) { return Stream() != nullptr ? 1 : 0; }

void* DbgGetStream(void) {
  const DbgStream* s = Stream();
  return s != nullptr ? s->handle : nullptr;
}

const char* DbgGetFileName(void) {
  const DbgStream* s = Stream();
  return s != nullptr ? s->path : nullptr;
}

const char* DbgGetRanges(void) {
  const DbgStream* s = Stream();
  return s != nullptr ? s->ranges : "";
}

const char* DbgGetPostfix(void) {
  const DbgStream* s = Stream();
  return s != nullptr ? s->postfix : "";
}

const char* DbgGetSelect(void) {
  const DbgStream* s = Stream();
  return s != nullptr ? s->select : "";
}

const char* DbgGetId(void) {
  const DbgStream* s = Stream();
  return s != nullptr ? s->id : "";
}

const char* DbgGetSessId(void) {
  const DbgStream* s = Stream();
  return s != nullptr ? s->session : "";
}

int DbgGetInfo(DbgInfo* info) {
  if (info == nullptr) return -1;
  memset(info, 0, sizeof *info);
  const DbgStream* s = Stream();
  if (s == nullptr) return 0;
  info->open = s->handle != nullptr ? 1 : 0;
  info->path = s->path;
  info->ranges = s->ranges;
  info->postfix = s->postfix;
  info->select = s->select;
  info->id = s->id;
  info->session = s->session;
  return 0;
}

void DbgSetDbgSessID(const char* id) {
  DbgMessageM(rcsid, __LINE__, -1, "");
  DbgPlain(-1, "%s(\"%s\")", "DbgSetDbgSessID", id != nullptr ? id : "");
  DbgStream* s = Stream();
  if (s == nullptr) return;
  if (s->session[0] != '\0') {
    DbgPlain(-1, "%s: Debugging session ID already set (\"%s\"), keeping previous.", "DbgSetDbgSessID", s->session);
    return;
  }
  Copy(s->session, sizeof s->session, id);
  for (char* p = s->session; *p != '\0'; p++)
    if (*p == '/') *p = '-';
  StrCatEnd end = {};
  StrCatEx(s->ranges, ",SESSION:", 255, &end);
  StrCatEx(s->ranges, s->session, 255, &end);
  DbgPlain(-1, "%s: Range specification updated to: \"%s\"", "DbgSetDbgSessID", s->ranges);
}

// ---- Directories and file names -----------------------------------------

char* DbgDefaultDir(char* buffer) {
  if (buffer == nullptr) return nullptr;
  Copy(buffer, 1024, cmnDefine_XJ_AGNOSTIC ? cmnPanTmp : "/tmp");
  return buffer;
}

char* DbgGetDir(char* buffer) {
  if (buffer == nullptr) return nullptr;
  const DbgStream* s = Stream();
  if (s != nullptr && s->path[0] != '\0' && strcmp(s->path, "stderr") != 0) {
    Copy(buffer, 1024, s->path);
    char* slash = strrchr(buffer, '/');
    if (slash != nullptr) {
      *(slash == buffer ? slash + 1 : slash) = '\0';
      return buffer;
    }
  }
  return DbgDefaultDir(buffer);
}

static void BackslashesToSlashes(char* s) {
  for (; *s != '\0'; s++)
    if (*s == '\\') *s = '/';
}

// The fall-back directory: ZR4DBG_PATH when set, else the default directory.
static void FallbackDir(char* dir) {
  const char* p = EnvGetValue("ZR4DBG_PATH");
  if (p != nullptr) {
    Copy(dir, 1024, p);
  } else {
    DbgDefaultDir(dir);
  }
}

// "dir/ZR4DBG_<ID>_<SESSION>_<program><extra>_<host>_<pid>_<name>" into
// `path` (1024 bytes).  Every word but the directory and the name part has
// its path separators replaced, so a word taken from the option or the
// environment cannot move the file elsewhere.  Returns the length or -1.
static int BuildTraceName(char* path, const char* dir, const char* id, const char* session, const char* program,
                          const char* extra, const char* name) {
  char words[4][256];
  const char* from[4] = {id, session, program, extra};
  for (int i = 0; i < 4; i++) {
    Copy(words[i], sizeof words[i], from[i]);
    StrReplacePathSeparators(words[i], '~');
  }
  const char* host = cmnGlobal != nullptr ? cmnGlobal->hostName : "";
  return PathFormatVA(path, "%s/ZR4DBG_%s_%s_%s%s_%s_%d_%s", dir, words[0], words[1], words[2], words[3], host,
                      (int)getpid(), name);
}

// The directory part and the name part of a postfix: backslashes become
// slashes and the postfix is cut at its last slash.
static void SplitPostfix(const char* postfix, char* dir, char* name) {
  char copy[1024];
  Copy(copy, sizeof copy, postfix);
  BackslashesToSlashes(copy);
  char* slash = strrchr(copy, '/');
  if (slash == nullptr) {
    dir[0] = '\0';
    Copy(name, 256, copy);
  } else {
    Copy(name, 256, slash + 1);
    *slash = '\0';
    Copy(dir, 1024, copy);
  }
}

int DbgMakeExtraFileName(char* buffer, const char* extra) {
  if (buffer == nullptr) return -1;
  const DbgStream* s = Stream();
  const DbgStack* st = static_cast<const DbgStack*>(
      cmnGlobal != nullptr ? CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DBGSTACK) : nullptr);
  char dir[1024], postDir[1024], name[256];
  DbgGetDir(dir);
  SplitPostfix(s != nullptr ? s->postfix : "", postDir, name);
  const char* program = st != nullptr && st->progName[0] != '\0' ? st->progName : CmnGetProgName();
  return BuildTraceName(buffer, dir, s != nullptr ? s->id : "", s != nullptr ? s->session : "", program, extra, name);
}

static void DbgStreamStderr(DbgStream* s) {
  Copy(s->path, sizeof s->path, "stderr");
  UseStdio(s);
  s->handle = stderr;
  s->circularSize = 0;
  s->options &= ~(DBG_OPT_U | DBG_OPT_GZIP);
}

// Opens the trace file (DbgInit step 10).  Returns 1 to go on with the start
// of the trace (the handle is NULL when every open failed), 0 when the path
// is taken by something that is not a regular file and there is no terminal.
static int OpenTraceFile(DbgStream* s, const char* program) {
  char dir[1024], name[256];
  SplitPostfix(s->postfix, dir, name);
  const char* envDir = EnvGetValue("ZR4DBGDIR");
  if (envDir != nullptr) {
    Copy(dir, sizeof dir, envDir);
    BackslashesToSlashes(dir);
  } else if (s->postfix[0] != '/') {
    s->options |= DBG_OPT_FALLBACK;
    FallbackDir(dir);
  }
  int flags = s->circularSize != 0 ? (O_WRONLY | O_CREAT | O_TRUNC) : (O_RDWR | O_CREAT | O_APPEND);
  for (;;) {
    int err = ENAMETOOLONG;
    if (BuildTraceName(s->path, dir, s->id, s->session, program, "", name) >= 0) {
      struct stat st;
      if (cmnSys.lstat(s->path, &st) == 0 && !S_ISREG(st.st_mode)) {
        if (isatty(2)) {
          DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
                     "File [%s] is not regular file. Redirecting to STDERR.\n", s->path);
          DbgStreamStderr(s);
          return 1;
        }
        DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
                   "File [%s] is not regular file. Debug file not created.\n", s->path);
        return 0;
      }
      s->handle = s->open(s, s->path, flags, s->options);
      if (s->handle != nullptr) return 1;
      err = errno;
    }
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "Debug file cannot be opened, errcode=%d [path=%s]\n", err, s->path);
    if (s->options & DBG_OPT_FALLBACK) return 1;
    s->options |= DBG_OPT_FALLBACK;
    FallbackDir(dir);
  }
}

// ---- Start and end ------------------------------------------------------

// The select words: the process is traced when one of them equals (ignoring
// case) the host name, the program name or "program@host".
static bool SelectMatches(const char* select, const char* program) {
  const char* host = cmnGlobal != nullptr ? cmnGlobal->hostName : "";
  std::string both = std::string(program) + "@" + host;
  char copy[256];
  Copy(copy, sizeof copy, select);
  char* cursor = nullptr;
  for (char* w = StrTokEx(copy, " \t,", &cursor); w != nullptr; w = StrTokEx(nullptr, " \t,", &cursor)) {
    if (*w == '\0') continue;
    if (strcasecmp(w, host) == 0 || strcasecmp(w, program) == 0 || strcasecmp(w, both.c_str()) == 0) return true;
  }
  return false;
}

static const char kBanner[] =
    "==================================================================\n\n"
    "  DEBUGGING STARTED\n"
    "     PROGNAME: %s\n"
    "     VERSION:  %s Build %s\n"
    "     RANGES:   %s\n"
    "     SELECT:   %s\n"
    "     FILE:     %s\n"
    "     PID/TID:  %d.%u\n"
    "     USER:     %s\n"
    "     GROUP:    %s\n"
    "     MACHINE:  %s\n\n"
    "==================================================================\n\n";

void DbgInit(const char* postfix, const char* ranges, const char* select, const char* programName, unsigned threadId) {
  if (cmnGlobal == nullptr || cmnGlobal->slots == nullptr) return;
  if (Stream() != nullptr) return;
  cmnGlobal->flags &= ~CMN_FLAG_FORKED_CHILD;
  DbgStack* st = static_cast<DbgStack*>(CmnCtxGet(&DbgStackDescriptor, CMN_SLOT_DBGSTACK));
  if (st == nullptr) return;
  const char* program = programName != nullptr ? programName : "";
  Copy(st->progName, sizeof st->progName, program);

  char* env = EnvGetString("ZR4DBG");
  bool haveRanges = ranges != nullptr && *ranges != '\0';
  if (!haveRanges && (env == nullptr || *env == '\0')) {
    if (env != nullptr) safe_free(env, rcsid, __LINE__);
    return;
  }
  DbgStream* s = static_cast<DbgStream*>(CmnCtxGet(&DbgStreamDescriptor, CMN_SLOT_DBGSTREAM));
  if (haveRanges) {
    Copy(s->ranges, sizeof s->ranges, ranges);
    Copy(s->postfix, sizeof s->postfix, postfix);
    Copy(s->select, sizeof s->select, select);
  } else {
    DbgSplitDebugString(env, s->ranges, s->postfix, s->select);
  }
  if (env != nullptr) safe_free(env, rcsid, __LINE__);

  bool traced = DbgParseRanges(s->ranges) == 1;
  if (traced && s->select[0] != '\0') traced = SelectMatches(s->select, program);
  if (s->postfix[0] == '\0') {
    s->options &= ~(DBG_OPT_U | DBG_OPT_GZIP);
    s->circularSize = 0;
  }
  if (cmnDefine_MOLTA || cmnDefine_SHARE_CONTEXT) s->options &= ~DBG_OPT_GZIP;
  if (s->options & DBG_OPT_GZIP) {
    UseGzip(s);
    s->circularSize = 0;
  }
  if (!traced) return;

  if (s->postfix[0] == '\0' && isatty(2)) {
    DbgStreamStderr(s);
  } else if (!OpenTraceFile(s, program)) {
    return;
  }

  cmnGlobal->traceActive = 1;
  CmnAtExit(DbgExit);
  char machine[256];
  CmnGetMachineInfoString(machine);
  DbgMessageM(rcsid, __LINE__, -1, "");
  DbgPlain(-1, kBanner, program, productID.version, bldNoStr, s->ranges, s->select, s->path, (int)getpid(), threadId,
           cmnGlobal->userName, cmnGlobal->groupName, machine);
  if (s->session[0] != '\0') {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, "ctrace.log",
               "\nProcess %s for session %s started in debugging mode.\n%s\n", program, s->session, s->path);
  }
}

void DbgInitSimple(const char* postfix, const char* ranges, const char* select) {
  DbgInit(postfix, ranges, select, CmnGetProgName(), 0);
}

static const char kEndBanner[] =
    "==================================================================\n"
    "  DEBUGGING ENDED PROPERLY\n"
    "==================================================================\n";

static void DbgStreamDestroy(void* instance, int) {
  DbgStream* s = static_cast<DbgStream*>(instance);
  DbgTraceDump(-1);
  if (s->handle != nullptr) {
    DbgMessageM(rcsid, __LINE__, 199, "");
    DbgDumpStack(199);
    DbgDumpProcMetrics(-1, -1);
    safemem_trace_dump();
    DbgMessageM(rcsid, __LINE__, -1, "");
    DbgPlain(-1, "%s", kEndBanner);
    void* handle = s->handle;
    s->handle = nullptr;
    if (s->close(s, handle, 0) == -1) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "DbgExit: fclose() failed, errcode=%d\n",
                 errno);
    }
  }
  if (cmnGlobal != nullptr) cmnGlobal->traceActive = 0;
}

static void DbgStreamReset(void* instance) {
  DbgStream* s = static_cast<DbgStream*>(instance);
  if (s->handle == nullptr) return;
  void* handle = s->handle;
  s->handle = nullptr;
  s->close(s, handle, DBG_CLOSE_DROP);
}

void DbgStreamClose(void) {
  if (cmnGlobal == nullptr) return;
  CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_DBGSTREAM);
}

void DbgExit(void) {
  if (cmnGlobal == nullptr) return;
  CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_DBGSTREAM);
  CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_DBGSTACK);
  cmnGlobal->flags &= ~CMN_FLAG_FORKED_CHILD;
}
