// Shared log files.
//
// Each entry opens its log, assembles header and message in the context's
// DbgLogPtd buffer (4095 characters at most; an append that does not fit
// ends in "..."), writes the buffer with one write and closes the log.  The
// busy bit is set only while a debug.log entry is written: level -2 events
// raised meanwhile (by the open, or by the trace copy of the entry) must not
// write debug.log again.  Only the headed debug.log entry of DbgLogFull is
// copied to the trace; a header-less DbgLog/DbgLogV entry is not, so a level
// -2 trace line handed to debug.log by the trace itself shows up once.
//
// Opening never follows a symbolic link at the log's place and checks the
// opened descriptor, so that no planted link or foreign file makes the
// process append to a file it did not mean to.
#include "cmn/trace/dbglog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/product.h"
#include "cmn/os/cmnfile.h"
#include "cmn/os/panpaths.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/sysfail.h"

static const char rcsid[] = "$Id: /src/lib/cmn/dbglog.cpp#1 $";

#define DBGLOG_MAX 4095

static const char kDefaultLastResort[] = "/tmp";
static const char kDefaultConsole[] = "/dev/console";
// The name of a debug.log entry; the record's name points to this very array
// while such an entry (and its busy bit) is open.
static const char kDebugLogName[] = "debug.log";
static std::string lastResortDir = kDefaultLastResort;
static std::string consolePath = kDefaultConsole;

sigjmp_buf vprintf_saved_env;

static DbgLogPtd dbgLogBlock;

static void DbgLogPtdInit(void* instance) { static_cast<DbgLogPtd*>(instance)->fd = -1; }

const PtdDescriptor DbgLogPtdDescriptor = {"DbgLogPtd", &dbgLogBlock, sizeof(DbgLogPtd), DbgLogPtdInit,
                                           nullptr,     nullptr,      nullptr};

// The record of the context; without a slot table a process-wide one.
static DbgLogPtd* LogRecord(void) {
  DbgLogPtd* log = static_cast<DbgLogPtd*>(CmnCtxGet(&DbgLogPtdDescriptor, CMN_SLOT_DBGLOG));
  if (log != nullptr) return log;
  static DbgLogPtd fallback = {{}, 0, -1, nullptr, 0};
  return &fallback;
}

void DbgLogTestSetPaths(const char* lastResort, const char* console) {
  lastResortDir = lastResort != nullptr ? lastResort : kDefaultLastResort;
  consolePath = console != nullptr ? console : kDefaultConsole;
}

// ---- guarded formatting ----

static void DbgSegvJump(int /*signal*/) { siglongjmp(vprintf_saved_env, 1); }

// vsnprintf with SIGSEGV turned into a jump back here.  Returns vsnprintf's
// result, or -2 after a fault.
static int FormatGuarded(char* buffer, size_t size, const char* format, va_list args) {
  struct sigaction guard = {};
  struct sigaction previous;
  guard.sa_handler = DbgSegvJump;
  sigemptyset(&guard.sa_mask);
  guard.sa_flags = SA_NODEFER;
  sigaction(SIGSEGV, &guard, &previous);
  volatile int n = -2;
  if (sigsetjmp(vprintf_saved_env, 1) == 0) n = vsnprintf(buffer, size, format, args);
  sigaction(SIGSEGV, &previous, nullptr);
  return n;
}

int DbgVsnprintfSafe(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[size - 1] = '\0';
  if (format == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  int n = FormatGuarded(buffer, size, format, args);
  if (n != -2) return n;
  StrCopy(buffer, format, size - 1);
  return (int)strlen(buffer);
}

// ---- the line buffer ----

// Accounts for `n` characters formatted into the `room` left at the end of
// the buffer and ends the line: a text that did not fit ends in "...".
static void EndLine(DbgLogPtd* log, int n, size_t room) {
  if (n < 0) n = 0;
  if ((size_t)n >= room) {
    memcpy(log->buffer + DBGLOG_MAX - 4, "...", 3);
    log->length = DBGLOG_MAX - 1;
  } else {
    log->length += n;
  }
  log->buffer[log->length++] = '\n';
  log->buffer[log->length] = '\0';
}

// Appends one line: the formatted text, then "\n".  Nothing when the buffer
// is full; a text that does not fit ends in "...".
static void DbgLogAppendV(DbgLogPtd* log, const char* format, va_list args) {
  if (log->length >= DBGLOG_MAX) return;
  size_t room = (size_t)(DBGLOG_MAX - log->length);
  EndLine(log, vsnprintf(log->buffer + log->length, room + 1, format, args), room);
}

static void DbgLogAppend(DbgLogPtd* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void DbgLogAppend(DbgLogPtd* log, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  DbgLogAppendV(log, format, ap);
  va_end(ap);
}

// The caller's message, formatted under guard.
static void DbgLogFormatSafe(DbgLogPtd* log, const char* format, va_list args) {
  if (log->length >= DBGLOG_MAX) return;
  char* at = log->buffer + log->length;
  size_t room = (size_t)(DBGLOG_MAX - log->length);
  int n = FormatGuarded(at, room + 1, format, args);
  if (n == -2) {
    *at = '\0';
    DbgLogAppend(log, "Got SIGSEGV while printing debug message.\nThe format string was:\n\"%s\"\n", format);
    return;
  }
  EndLine(log, n, room);
}

// ---- opening ----

// Opens the console device in place of a log that may not be used.
static int OpenConsole(const char* path) {
  DbgPlain(30, "[%s] %s is no regular file of this user; writing to %s", "DbgLogOpenIn", path, consolePath.c_str());
  int fd = cmnSys.open(consolePath.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "DbgLogOpenIn", "open", consolePath.c_str());
  return fd;
}

// Whether `directory` is the last-resort directory (/tmp) under whatever
// name: the log directory itself may be "/tmp" (the fall-back of a start-up
// without install tree) or another spelling of it.
static bool IsLastResortDir(const char* directory) {
  if (lastResortDir == directory) return true;
  struct stat a, b;
  return cmnSys.stat(directory, &a) == 0 && cmnSys.stat(lastResortDir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Opens directory/name for appending.  Returns the descriptor, or -1.
static int DbgLogOpenIn(const char* directory, const char* name) {
  char path[1024];
  int n = snprintf(path, sizeof path, "%s/%s", directory, name);
  if (n < 0 || n > 1023) return -1;
  bool inTmp = IsLastResortDir(directory);
  // O_NONBLOCK keeps a FIFO planted at the log's place from blocking us.
  int fd = cmnSys.open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == EISDIR || err == ENXIO || err == EWOULDBLOCK) return OpenConsole(path);
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "DbgLogOpenIn", "open", path);
    return -1;
  }
  struct stat sb;
  if (cmnSys.fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || (inTmp && sb.st_uid != geteuid())) {
    cmnSys.close(fd);
    return OpenConsole(path);
  }
  cmnSys.fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  if (sb.st_size == 0) {
    if (!inTmp && cmnSys.fchmod(fd, 0666) != 0) {
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "DbgLogOpenIn", "fchmod", path);
    }
    char banner[512];
    int len = snprintf(banner, sizeof banner, "**********************  %s  **********************\n",
                       cmnGlobal != nullptr ? cmnGlobal->hostName : "");
    if (len > 0) CmnPutFileByHandle(fd, path, banner, len < (int)sizeof banner ? len : (int)sizeof banner - 1, 0);
  }
  return fd;
}

// The part of a log name after "server" and a separator (leading separators
// skipped first), or NULL for a name that does not begin so.
static const char* ServerRest(const char* name) {
  const char* p = name + strspn(name, "/\\");
  if (strncasecmp(p, "server", 6) != 0 || (p[6] != '/' && p[6] != '\\')) return nullptr;
  return p + 6;
}

// Opens the log for one entry.  Returns 0, or -1 when nothing is written:
// debug.log already being written in this context, or no directory usable.
static int DbgLogOpen(DbgLogPtd* log, const char* logName) {
  bool debugLog = logName == nullptr;
  const char* name = debugLog ? "debug.log" : logName;
  if (debugLog) {
    if (log->busy & 1u) return -1;
    log->busy |= 1u;
  }
  int fd = -1;
  const char* rest = ServerRest(name);
  if (rest != nullptr) {
    name = rest + strspn(rest, "/\\");
    fd = DbgLogOpenIn(cmnPanLogCM, name);
  }
  if (fd < 0) fd = DbgLogOpenIn(cmnPanLog, name);
  if (fd < 0) fd = DbgLogOpenIn(lastResortDir.c_str(), name);
  if (fd < 0) {
    if (debugLog) log->busy &= ~1u;
    return -1;
  }
  log->fd = fd;
  log->name = debugLog ? kDebugLogName : logName;
  log->length = 0;
  log->buffer[0] = '\0';
  return 0;
}

// ---- header, flush, close ----

static void DbgLogHeader(DbgLogPtd* log, const char* source, int line, const char* program, pid_t pid,
                         unsigned threadId) {
  char stamp[64];
  DbgFormatTime(stamp, sizeof stamp, DBG_TIME_MSEC);
  DbgLogAppend(log, "\n%s  %s.%d.%u [\"%s\":%d] %s b%s", stamp, program != nullptr ? program : "", (int)pid, threadId,
               DbgSourceName(source), line, "A.09.00", bldNoStr);
}

// Writes the buffer to the log and empties it.
static void DbgLogFlush(DbgLogPtd* log) {
  if (log->fd >= 0 && log->length > 0) CmnPutFileByHandle(log->fd, log->name, log->buffer, log->length, 0);
  log->length = 0;
  log->buffer[0] = '\0';
}

// Ends the entry; `copy` also writes it to the trace at level -2 first.  The
// busy bit, still set while the copy is written, keeps the copy's own level
// -2 hand-off from writing debug.log again; it is cleared at the end of every
// debug.log entry, copied or not.
static void DbgLogClose(DbgLogPtd* log, bool copy) {
  bool debugLog = log->name == kDebugLogName;
  if (copy) {
    const char* text = log->buffer + strspn(log->buffer, " \t\r\n");
    DbgPlain(-2, "%s", text);
  }
  // A write failure is traced, and that trace may write a debug.log entry
  // through this record: keep the descriptor to close.
  int fd = log->fd;
  DbgLogFlush(log);
  if (fd >= 0) cmnSys.close(fd);
  log->fd = -1;
  if (debugLog) log->busy &= ~1u;
}

// ---- entry points ----

void DbgLogFull(const char* source, int line, const char* program, pid_t pid, unsigned threadId, const char* logName,
                const char* format, ...) {
  int saved = errno;
  DbgLogPtd* log = LogRecord();
  if (DbgLogOpen(log, logName) == 0) {
    DbgLogHeader(log, source, line, program, pid, threadId);
    if (format != nullptr && *format != '\0') {
      int start = log->length;
      va_list ap;
      va_start(ap, format);
      DbgLogFormatSafe(log, format, ap);
      va_end(ap);
      if (logName != nullptr) {
        DbgPlain(30, "[DbgLogFull] logfile:%s, line:%d, source:%s", logName, line, DbgSourceName(source));
        DbgPlain(30, "%.*s", log->length - start, log->buffer + start);
      }
    }
    DbgLogClose(log, logName == nullptr);
  }
  errno = saved;
}

void DbgLogV(const char* logName, const char* format, va_list args) {
  int saved = errno;
  DbgLogPtd* log = LogRecord();
  if (DbgLogOpen(log, logName) == 0) {
    if (format != nullptr) DbgLogFormatSafe(log, format, args);
    // Only a headed entry is copied to the trace: the level -2 lines that
    // reach debug.log through here are written to the trace by their caller.
    DbgLogClose(log, false);
  }
  errno = saved;
}

void DbgLog(const char* logName, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  DbgLogV(logName, format, ap);
  va_end(ap);
}

char* DbgLogPath(char* buffer, const char* logName) {
  if (buffer == nullptr) return nullptr;
  const char* name = logName != nullptr ? logName : "debug.log";
  const char* rest = ServerRest(name);
  const char* p = name + strspn(name, "/\\");
  int n = rest != nullptr ? snprintf(buffer, 1024, "%s/%s", cmnPanLogCM, rest + strspn(rest, "/\\"))
                          : snprintf(buffer, 1024, "%s/%s", cmnPanLog, p);
  if (n < 0 || n > 1023) buffer[0] = '\0';
  return buffer;
}

const char* DbgSourceName(const char* source) {
  if (source == nullptr) return "";
  const char* blank = strchr(source, ' ');
  if (source[0] != '$' || blank == nullptr) return source;
  const char* p = blank;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
  if (strncmp(p, "/src/", 5) == 0) p += 4;
  CmnPtd* ptd = CmnGetPtd();
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '#' && n < 510) n++;
  memcpy(ptd->sourceName, p, n);
  ptd->sourceName[n] = '\0';
  return ptd->sourceName;
}
