// The process model of the relay children: creation by fork without exec,
// the clean-up of what the child inherited, the hooks that carry its reports
// to the agent, its exit; the rings of buffer numbers and the helpers the
// two relay loops share.
//
// Between the fork and the child's own CmnInitA the child still holds the
// agent's context and descriptors: nothing in that stretch may report (the
// agent's hooks would write on the agent's session-manager connection) or
// run exit handlers (they would shut the agent's connections down), so a
// failure there traces and leaves with _exit.  After the clean-up only the
// two descriptors of the child's pipe ends are open, and in file mode the
// file the agent opened for it, plus /dev/null on 0, 1 and 2, so that a
// stray write to standard output cannot land in a socket or in the output
// file.
#include "dacmn/danet.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/codes.h"
#include "cmn/core/ctx.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/strfmt.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdaint.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacodes.h"
#include "dacmn/danetint.h"
#include "dacmn/dastop.h"
#include "dacmn/linkrule.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcfsm.h"
#include "ipc/ipcframe.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcio.h"
#include "ipc/ipcnegwait.h"
#include "ipc/ipcpipe.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcstrmsg.h"
#include "zr4df/dablk.h"

static const char rcsid[] = "$Id: /src/da/dacmn/danet.cpp#1 $";

// ---- Rings --------------------------------------------------------------------------

template <class R, int N>
static void RingInit(R* r) {
  r->idHead = r->idTail = r->idSize = 0;
}

template <class R, int N>
static int RingPut(R* r, int id) {
  if (r->idSize >= N) return -1;
  r->idBuffer[r->idHead] = id;
  r->idHead = (r->idHead + 1) % N;
  r->idSize++;
  return 0;
}

template <class R, int N>
static int RingGet(R* r) {
  if (r->idSize <= 0) return -1;
  int id = r->idBuffer[r->idTail];
  r->idTail = (r->idTail + 1) % N;
  r->idSize--;
  return id;
}

void IdRingInit(IdRing* ring) { RingInit<IdRing, DA_NET_RING_SIZE>(ring); }
int IdRingIsEmpty(const IdRing* ring) { return ring->idSize == 0 ? 1 : 0; }
int IdRingPut(IdRing* ring, int id) { return RingPut<IdRing, DA_NET_RING_SIZE>(ring, id); }
int IdRingGet(IdRing* ring) { return RingGet<IdRing, DA_NET_RING_SIZE>(ring); }

void RIdRingInit(RIdRing* ring) { RingInit<RIdRing, DA_NET_RRING_SIZE>(ring); }
int RIdRingIsEmpty(const RIdRing* ring) { return ring->idSize == 0 ? 1 : 0; }
int RIdRingPut(RIdRing* ring, int id) { return RingPut<RIdRing, DA_NET_RRING_SIZE>(ring, id); }
int RIdRingGet(RIdRing* ring) { return RingGet<RIdRing, DA_NET_RRING_SIZE>(ring); }

// ---- Creating a child ---------------------------------------------------------------

// Copies of the agent's DacmnPtd taken before the inherited context goes.
static DacmnPtd savedCtx;

// The process id of the last relay child this process started; 0 before.
static pid_t relayPid = 0;

static void DaNetSaveCtx(void) { savedCtx = *DacmnGetPtd(); }

// The saved record into the new context, with the child's pipe handle.
static void DaNetRestoreCtx(int handle) {
  DacmnPtd* d = DacmnGetPtd();
  *d = savedCtx;
  d->maIpcHandle = handle;
}

// Closes every descriptor but the two pipe ends `a` and `b` and the relay's
// file `c` (-1: none) (whole ranges, not a loop over the table), then puts
// /dev/null on 0, 1 and 2 where they are free.  0, or -1 when a range could
// not be closed.
static int DaNetCloseFds(int a, int b, int c) {
  int keep[3] = {a, b, c};
  std::sort(keep, keep + 3);
  int rc = 0;
  unsigned from = 0;
  for (int k : keep) {
    if (k < 0) continue;
    if ((unsigned)k > from && cmnSys.close_range(from, (unsigned)k - 1, 0) != 0) rc = -1;
    from = (unsigned)k + 1;
  }
  if (cmnSys.close_range(from, ~0U, 0) != 0) rc = -1;
  for (int fd = 0; fd <= 2; fd++) {
    if (fd == a || fd == b || fd == c) continue;
    int n = cmnSys.open("/dev/null", O_RDWR, 0);
    if (n >= 0 && n != fd) {
      cmnSys.dup2(n, fd);
      cmnSys.close(n);
    }
  }
  return rc;
}

// ---- The relay's file --------------------------------------------------------------

// The file of a relay in file mode (the backup's output, the restore's
// input), held by the agent until the next relay child takes it; -1 while
// none is held.  It is a copy of one of the agent's standard descriptors
// from the look on (heldStd, named by heldPath), or the file opened when
// the relay child is made.
static int relayFile = -1;
static int heldStd = -1;
static std::string heldPath;

// 1 once a relay child in file mode was made: from then on its file may
// hold this run's stream.
static int fileModeStarted = 0;

// The object behind the standard descriptor `fd`, as `st` shows it: true
// when `fd` is open on the same object.
static bool SameAsStd(int fd, const struct stat& st) {
  struct stat s;
  return cmnSys.fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino;
}

// The standard descriptor that `named` is (1 or 2 for an output, 0 for an
// input), or -1.  A device such as /dev/null is opened as ever, whoever
// else writes to it (a terminal is refused where it is opened).
static int StdNamed(const struct stat& named, int output) {
  if (S_ISCHR(named.st_mode)) return -1;
  const int outputs[] = {1, 2}, inputs[] = {0};
  const int* fds = output ? outputs : inputs;
  for (int i = 0; i < (output ? 2 : 1); i++)
    if (SameAsStd(fds[i], named)) return fds[i];
  return -1;
}

// Whether the standard descriptor `std` that `shown` names cannot carry the
// stream: -1 with errno and `*why`, else 0.
static int StdRefused(int std, const struct stat& named, int output, int ipcMode, const std::string& shown,
                      std::string* why) {
  // Under a session manager descriptors 0 and 1 are its connection.
  if (ipcMode && std <= 1) {
    *why = shown + " is the connection to the session manager, which cannot " +
           (output ? "take the stream" : "give the stream");
    errno = EINVAL;
    return -1;
  }
  if (isatty(std)) {
    *why = shown + " is a terminal, which cannot " + (output ? "hold the stream" : "give the stream");
    errno = ENOTTY;
    return -1;
  }
  if (output && !ipcMode && SameAsStd(1, named) && SameAsStd(2, named)) {
    *why = shown + " is both the standard output and the standard error, where the agent's text would be mixed "
           "into the stream";
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Takes the standard descriptor `std` as the relay's file: a copy of it is
// held (its position and append mode stay), and for an output the agent's
// text that went to it goes to the other one of the two from now on (under
// a session manager nowhere), so that it never mixes with the stream; so
// does the text of the scripts the agent runs.  0, or -1 with errno and
// `*why`.
static int TakeStd(int std, int output, int ipcMode, const std::string& shown, std::string* why) {
  int fd = static_cast<int>(cmnSys.fcntl(std, F_DUPFD_CLOEXEC, 3));
  if (fd < 0) {
    *why = shown + ": " + strerror(errno);
    return -1;
  }
  if (output) {
    fflush(nullptr);
    int other = std == 1 ? 2 : 1;
    int into = ipcMode ? cmnSys.open("/dev/null", O_WRONLY | O_CLOEXEC, 0) : other;
    if (into < 0 || cmnSys.dup2(into, std) < 0) {
      int err = errno;
      if (into >= 0 && into != other) cmnSys.close(into);
      cmnSys.close(fd);
      *why = shown + ": the agent's text cannot be moved off it: " + strerror(err);
      errno = err;
      return -1;
    }
    if (into != other) cmnSys.close(into);
    DbgPlain(NET_TRACE, "%s: the stream goes to descriptor %d; the text of descriptor %d goes to %s", shown.c_str(),
             std, std, ipcMode ? "/dev/null" : (other == 1 ? "the standard output" : "the standard error"));
  }
  relayFile = fd;
  heldStd = std;
  heldPath = shown;
  return 0;
}

int DaNetLookRelayFile(const char* path, int output, int ipcMode, std::string* why) {
  why->clear();
  const std::string shown = path != nullptr ? path : "";
  if (relayFile >= 0 && heldStd >= 0 && heldPath == shown) return 0;
  DaNetCloseRelayFile();
  if (shown.empty()) {
    *why = output ? "no file was named (-output names no file: give -output FILE)"
                  : "no file was named (-input FILE is missing: name the file that holds the stream)";
    errno = ENOENT;
    return -1;
  }
  // What the path names, reached by the rule of the open (a link refused
  // there is refused here) and looked at after every link.
  int look = DaLookOperatorPath(path, 0, why);
  if (look < 0) {
    // Nothing there (an output is made at its open), or what the open will
    // say; a link the rule refuses is refused now.
    return why->empty() ? 0 : -1;
  }
  struct stat named {};
  int std = cmnSys.fstat(look, &named) == 0 ? StdNamed(named, output) : -1;
  cmnSys.close(look);
  if (std >= 0) {
    if (StdRefused(std, named, output, ipcMode, shown, why) != 0) return -1;
    return TakeStd(std, output, ipcMode, shown, why);
  }
  if (!output) return 0;
  // A file the open would refuse is refused now, before it is made or cut.
  look = DaLookOperatorPath(path, 1, why);
  if (look >= 0) cmnSys.close(look);
  return look < 0 && !why->empty() ? -1 : 0;
}

// What the agent says when it begins to wait for a FIFO's reader; NULL:
// only a trace.
static void (*readerWaitNotice)(const char* path, int seconds) = nullptr;

void DaNetSetReaderWaitNotice(void (*notice)(const char* path, int seconds)) { readerWaitNotice = notice; }

int DaNetReaderWaitSeconds(void) {
  int seconds = DA_NET_FIFO_WAIT_DEFAULT;
  if (EnvReadInt("ZR4FIFOTIMEOUT", &seconds) != 1 || seconds < 0) seconds = DA_NET_FIFO_WAIT_DEFAULT;
  return seconds;
}

// The type bits (S_IFMT) of what `path` names, reached by the rule of the
// open and only looked at; 0 when nothing is there or it cannot be looked at.
static mode_t NamedType(const char* path) {
  std::string ignored;
  int look = DaLookOperatorPath(path, 0, &ignored);
  struct stat st;
  mode_t type = look >= 0 && cmnSys.fstat(look, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  if (look >= 0) cmnSys.close(look);
  return type;
}

// Whether the FIFO whose reader the output's last open waited for was still
// at its path: DA_NET_FIFO_KEPT (also when there was no wait), or the wait
// ended because it was removed (DA_NET_FIFO_GONE) or replaced by another
// object (DA_NET_FIFO_REPLACED).
enum { DA_NET_FIFO_KEPT, DA_NET_FIFO_GONE, DA_NET_FIFO_REPLACED };
static int readerWaitLost = DA_NET_FIFO_KEPT;

// Whether `path` still names the FIFO `fifo` (its stat): DA_NET_FIFO_KEPT;
// DA_NET_FIFO_GONE when nothing is there (or a folder on the way is
// missing); DA_NET_FIFO_REPLACED when another object is there, or a link or
// object the output's rule refuses.  Only looked at.
static int FifoAtPath(const char* path, const struct stat& fifo) {
  std::string ignored;
  int look = DaLookOperatorPath(path, 1, &ignored);
  if (look < 0) return (errno == ENOENT || errno == ENOTDIR) && ignored.empty() ? DA_NET_FIFO_GONE : DA_NET_FIFO_REPLACED;
  struct stat now;
  bool same = cmnSys.fstat(look, &now) == 0 && now.st_dev == fifo.st_dev && now.st_ino == fifo.st_ino;
  cmnSys.close(look);
  return same ? DA_NET_FIFO_KEPT : DA_NET_FIFO_REPLACED;
}

// The wait for a process to read the FIFO that `path` names, which the
// output's open found without a reader (ENXIO).  The FIFO found at the first
// look is held (as a place, O_PATH) and only it is opened again, through its
// own descriptor (/proc/self/fd), never by the path and never with O_CREAT
// or O_TRUNC: every DA_NET_FIFO_POLL_MS for at most DaNetReaderWaitSeconds,
// looking at the stop signals between the tries.  Before each try the path
// must still name it: a FIFO removed, or replaced by another object (a file,
// a link, another FIFO), ends the wait before a byte is written anywhere
// (readerWaitLost says which).  The descriptor, or -1 with errno and `*why`.
static int WaitForReader(const char* path, int flags, std::string* why) {
  const std::string shown = path;
  readerWaitLost = DA_NET_FIFO_KEPT;
  std::string ignored;
  int held = DaLookOperatorPath(path, 1, &ignored);
  struct stat fifo;
  if (held < 0 || cmnSys.fstat(held, &fifo) != 0 || !S_ISFIFO(fifo.st_mode)) {
    // Not a FIFO (any more): the open's ENXIO stands.
    if (held >= 0) cmnSys.close(held);
    errno = ENXIO;
    return -1;
  }
  const std::string again = "/proc/self/fd/" + std::to_string(held);
  const int reopen = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_CLOEXEC | O_NOCTTY;
  const int seconds = DaNetReaderWaitSeconds();
  DbgPlain(NET_TRACE, "%s is a FIFO without a reader: waiting up to %d seconds for one", path, seconds);
  if (seconds > 0 && readerWaitNotice != nullptr) readerWaitNotice(path, seconds);
  const int64_t until = CmnMonoMs() + static_cast<int64_t>(seconds) * 1000;
  int fd = -1;
  for (;;) {
    if (DaStopSignal() != 0) {
      *why = shown + ": the wait for a process to read the FIFO was ended by " + DaStopSignalName(DaStopSignal());
      errno = EINTR;
      break;
    }
    int64_t left = until - CmnMonoMs();
    if (left <= 0) {
      *why = shown + " is a FIFO that no process opened for reading within " + std::to_string(seconds) +
             " seconds (ZR4FIFOTIMEOUT)";
      errno = ENXIO;
      break;
    }
    // A signal ends the pause at once: the stop is seen at the next turn.
    CmnSleepOrSignalMs(static_cast<int>(std::min<int64_t>(left, DA_NET_FIFO_POLL_MS)));
    why->clear();
    readerWaitLost = FifoAtPath(path, fifo);
    if (readerWaitLost != DA_NET_FIFO_KEPT) {
      *why = shown + (readerWaitLost == DA_NET_FIFO_GONE ? " was removed" : " was replaced by another object") +
             " while the backup waited for a process to read the FIFO";
      errno = readerWaitLost == DA_NET_FIFO_GONE ? ENOENT : EEXIST;
      break;
    }
    fd = cmnSys.open(again.c_str(), reopen, 0);
    if (fd >= 0 || errno != ENXIO) {
      if (fd < 0) *why = shown + ": " + strerror(errno);
      break;
    }
  }
  int err = errno;
  cmnSys.close(held);
  errno = err;
  return fd;
}

// The backup's output opened for writing only, so that a FIFO's reader is
// its only one: when the reader goes, a write fails with EPIPE.  The open
// itself never waits (O_NONBLOCK): a FIFO without a reader (ENXIO) is
// waited for by WaitForReader, within its bound.  A character device (a
// tape drive) is opened as ever, without O_NONBLOCK, whose open may wait
// for the drive to be ready.  The writes of the relay wait as on any
// output.
static int OpenOutput(const char* path, std::string* why) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | (S_ISCHR(NamedType(path)) ? 0 : O_NONBLOCK);
  readerWaitLost = DA_NET_FIFO_KEPT;
  int fd = DaOpenOperatorPath(path, flags, 0600, why);
  if (fd < 0 && errno == ENXIO) fd = WaitForReader(path, flags, why);
  if (fd < 0) return -1;
  int fl = static_cast<int>(cmnSys.fcntl(fd, F_GETFL, 0));
  if (fl < 0 || cmnSys.fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int err = errno;
    *why = std::string(path) + ": " + strerror(err);
    cmnSys.close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int DaNetOpenRelayFile(const char* path, int output, int ipcMode, std::string* why) {
  if (DaNetLookRelayFile(path, output, ipcMode, why) != 0) return -1;
  if (relayFile >= 0) return relayFile;
  int fd = output ? OpenOutput(path, why) : DaOpenOperatorPath(path, O_RDONLY, 0, why);
  if (fd < 0) return -1;
  if (isatty(fd)) {
    *why = std::string(path) + " is a terminal, which cannot " + (output ? "hold the stream" : "give the stream");
    cmnSys.close(fd);
    errno = ENOTTY;
    return -1;
  }
  relayFile = fd;
  return fd;
}

void DaNetCloseRelayFile(void) {
  if (relayFile >= 0 && heldStd >= 0) {
    // The standard descriptor gets its object back (and with it the text
    // that was moved off it).
    fflush(nullptr);
    if (cmnSys.dup2(relayFile, heldStd) < 0)
      DbgPlain(NET_TRACE, "descriptor %d cannot be given back its object: errno %d", heldStd, errno);
  }
  if (relayFile >= 0) cmnSys.close(relayFile);
  relayFile = -1;
  heldStd = -1;
  heldPath.clear();
}

int DaNetTakeRelayFile(void) {
  int fd = relayFile;
  relayFile = -1;
  heldStd = -1;
  heldPath.clear();
  return fd;
}

int DaNetFileModeStarted(void) { return fileModeStarted; }

// Closes the held file as it is: the agent's text stays where it went.
static void DropRelayFile(void) {
  int fd = DaNetTakeRelayFile();
  if (fd >= 0) cmnSys.close(fd);
}

typedef void (*NetMainFn)(void);

// The child's side of the creation: steps after the fork.  Never returns.
[[noreturn]] static void BecomeChild(const char* fn, const char* prog, NetMainFn main, int handle, const char* appArg,
                                     const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                                     int reportLevel) {
  // Copies of the start values: they may live in the context released below.
  std::string app = appArg != nullptr ? appArg : "", postfix = dbgPostfix != nullptr ? dbgPostfix : "",
              ranges = dbgRanges != nullptr ? dbgRanges : "", select = dbgSelect != nullptr ? dbgSelect : "";
  CmnSetGlobalFlags(CMN_FLAG_FORKED_CHILD);
  // The agent's stop handler is the agent's: the child ends with Ctrl-C.
  DaStopForChild();
  if (IpcPrepareChildPipesAfterFork(handle) != 0) {
    DbgPlain(-2, "%s: the child's pipe ends cannot be taken. Exiting.", fn);
    _exit(DA_NET_EXIT_SETUP);
  }
  DaNetSaveCtx();
  IpcEntry* entry = IpcEntryDetach(IpcGetEntry(handle, 1, fn), 1);
  if (entry == nullptr) {
    DbgPlain(-2, "%s: the pipe handle %d cannot be detached. Exiting.", fn, handle);
    _exit(DA_NET_EXIT_SETUP);
  }
  CmnCtxExit();
  if (DaNetCloseFds(entry->pipeReadFd, entry->pipeWriteFd, relayFile) != 0) _exit(DA_NET_EXIT_SETUP);
  // A start-up without a message catalogue still starts everything else:
  // the reports then travel as codes, as the agent's own do.
  if (CmnInitA(prog, app.c_str(), postfix.c_str(), ranges.c_str(), select.c_str(), reportLevel) != 0) {
    DbgPlain(NET_TRACE, "%s: CmnInit failed! Exiting.", fn);
    ErhClear(rcsid, __LINE__);
  }
  if (IpcInitSecure() == -1 && !IpcIsInitialized()) NetExit(DA_NET_EXIT_SETUP);
  ErhClear(rcsid, __LINE__);
  int h = IpcAttachEntryNew(entry);
  if (h < 0) {
    DbgPlain(-2, "%s: the pipe entry cannot be attached. Exiting.", fn);
    CmnExitProcess(DA_NET_EXIT_SETUP);
  }
  DaNetRestoreCtx(h);
  main();
  NetExit(DA_NET_EXIT_PROTOCOL);  // the loops never return
}

static int CreateNetIO(const char* fn, const char* prog, NetMainFn main, const char* appArg, const char* dbgPostfix,
                       const char* dbgRanges, const char* dbgSelect, int reportLevel) {
  DacmnPtd* d = DacmnGetPtd();
  // In file mode the file is the agent's to open: the one the operator
  // named, as the agent's descriptors show it (the child has none of them).
  // It is made or cut here, when the buffer manager starts, after the
  // pre-execution script and the volume check: the agent's look before its
  // work (DaNetLookRelayFile) changed nothing, and a standard descriptor it
  // took then is the one held.
  if (d->maPort == -1 && d->maHost[0] == '\0') {
    std::string why;
    bool output = main == NetMain;
    if (DaNetOpenRelayFile(d->outputPath, output ? 1 : 0, d->ipcMode, &why) < 0) {
      DbgPlain(NET_TRACE, "%s: %s", fn, DaNetFileError(d->outputPath, errno, why).c_str());
      if (output && readerWaitLost != DA_NET_FIFO_KEPT)
        DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_MSG_SET,
                    readerWaitLost == DA_NET_FIFO_GONE ? DA_MSG_FIFO_GONE : DA_MSG_FIFO_REPLACED, d->outputPath);
      else
        DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_MSG_SET, DA_MSG_FILE,
                    DaNetFileError(d->outputPath, errno, why).c_str());
      ErhClear(rcsid, __LINE__);
      return 0;
    }
  }
  int h = IpcOpenPipes();
  if (h < 0) {
    DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_MSG_SET, DA_MSG_RELAY_PIPE, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    DropRelayFile();
    return 0;
  }
  d->maIpcHandle = h;
  DbgPlain(NET_TRACE, "%s: maIpcHandle=%d", fn, h);
  // The child is never waited for.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  cmnSys.sigaction(SIGCHLD, &ignore, nullptr);
  // Buffered output would otherwise be written twice, once by each process.
  fflush(nullptr);
  pid_t pid = cmnSys.fork();
  if (pid < 0) {
    int err = errno;
    DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_MSG_SET, DA_MSG_RELAY_FORK, strerror(err));
    DropRelayFile();
    IpcClosePipes(h);
    ErhClear(rcsid, __LINE__);
    d->maIpcHandle = -1;
    return 0;
  }
  if (pid == 0) BecomeChild(fn, prog, main, h, appArg, dbgPostfix, dbgRanges, dbgSelect, reportLevel);
  // The file is the child's now: a reader of the agent's pipe sees its end
  // when the child ends.  (The agent's text stays where it was moved.)
  if (relayFile >= 0) fileModeStarted = 1;
  DropRelayFile();
  if (IpcPrepareParentPipesAfterFork(h) != 0) {
    DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_MSG_SET, DA_MSG_RELAY_PIPE, ErhGetErrorPacked());
    ErhClear(rcsid, __LINE__);
    IpcClosePipes(h);  // the child sees its pipes close and ends
    ErhClear(rcsid, __LINE__);
    d->maIpcHandle = -1;
    return 0;
  }
  DbgPlain(NET_TRACE, "%s: %s started as process %d", fn, prog, (int)pid);
  relayPid = pid;
  return 1;
}

int ZR4_CreateBDANetIO(const char* appArg, const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                       int reportLevel) {
  return CreateNetIO("ZR4_CreateBDANetIO", DA_NET_BDA_NAME, NetMain, appArg, dbgPostfix, dbgRanges, dbgSelect,
                     reportLevel);
}

int ZR4_CreateRDANetIO(const char* appArg, const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                       int reportLevel) {
  return CreateNetIO("ZR4_CreateRDANetIO", DA_NET_RDA_NAME, RNetMain, appArg, dbgPostfix, dbgRanges, dbgSelect,
                     reportLevel);
}

void DaNetReleaseRelaySegment(int handle) {
  IpcEntry* e = IpcGetEntry(handle, 1, "DaNetReleaseRelaySegment");
  struct shmid_ds ds;
  if (e != nullptr && e->shmAttached && relayPid > 0 && cmnSys.shmctl(e->shmId, IPC_STAT, &ds) == 0 &&
      ds.shm_cpid == relayPid) {
    // Both sides are attached now: nothing needs the key any more.
    if (cmnSys.shmctl(e->shmId, IPC_RMID, nullptr) != 0)
      DbgPlain(NET_TRACE, "shmctl(%d, IPC_RMID) failed (err=%d)", e->shmId, errno);
    else
      DbgPlain(NET_TRACE, "segment %d of process %d marked for removal", e->shmId, (int)relayPid);
  }
  ErhClear(rcsid, __LINE__);
}

void DaNetFreeOwnSegment(int handle) {
  IpcEntry* e = IpcGetEntry(handle, 1, "DaNetFreeOwnSegment");
  if (e == nullptr || !e->shmCreated || !e->shmAttached) {
    ErhClear(rcsid, __LINE__);
    return;
  }
  // Removed first, detached after: while this side is attached the id names
  // this segment and no other, also when the agent has marked it already
  // (marking it again changes nothing).  Once the last attachment is gone
  // the id is free for another segment, so it is never used after the
  // detach.
  if (cmnSys.shmctl(e->shmId, IPC_RMID, nullptr) != 0)
    DbgPlain(NET_TRACE, "shmctl(%d, IPC_RMID) failed (err=%d)", e->shmId, errno);
  if (IpcDetachShmem(handle) != 0) ErhClear(rcsid, __LINE__);
}

static int ClosePipes(void) {
  DacmnPtd* d = DacmnGetPtd();
  int rc = d->maIpcHandle != -1 ? IpcClosePipes(d->maIpcHandle) : 0;
  d->maIpcHandle = -1;
  return rc;
}

void DaNetClosePipes(void) { ClosePipes(); }

int RDaNetClosePipes(void) { return ClosePipes(); }

// ---- Hooks ----------------------------------------------------------------------------

// The frame the hooks send; it stays unchanged while its send is in flight.
static std::string hookFrame;

// Whether `text` is a packed report (a MSG_MSGFMT string message with its
// field ends escaped).
static bool IsPacked(const char* text) { return text[0] == '1' && text[1] == '5' && text[2] == NLS_FIELD_END; }

// One algorithm for the four hooks: `name` in the traces, `async` the
// relay's hooks flag, `id` the message a plain text travels in.
static int64_t HookSend(const char* name, int async, int id, const char* text) {
  int h = DacmnGetPtd()->maIpcHandle;
  if (h == -1) return -1;
  if (text == nullptr) text = "";
  bool flushed = false;
  if (async && IpcCanSendAsync(h) == 0) {
    int f = IpcFlushAsyncHandle(h, 60);
    if (f <= 0) {
      DbgPlain(NET_TRACE, f < 0 ? "%s: maIpcHandle could not be flushed" : "%s: maIpcHandle flush reached timeout",
               name);
      return -1;
    }
    flushed = true;
  }
  if (id == MSG_MSGFMT && IsPacked(text)) {
    hookFrame.assign(text, strlen(text) + 1);
  } else {
    StrMsg m;
    StrMsgInitL(&m);
    int rc = StrMsgBuildL(&m, nullptr, 0, id == MSG_MSGFMT ? MSG_MSG : id, text, nullptr);
    if (rc == 0) hookFrame.assign(StrMsgTextL(&m), (size_t)StrMsgSendSizeL(&m));
    StrMsgFreeBuffersL(&m);
    if (rc != 0) {
      DbgPlain(NET_TRACE, "%s: Could not assemble new message", name);
      return -1;
    }
  }
  if (!async) return IpcSendData(h, hookFrame.data(), (int)hookFrame.size()) < 0 ? -1 : 1;
  if (IpcSendAsync(h, hookFrame.data(), (int)hookFrame.size()) != 0) return -1;
  if (!flushed) {
    int f = IpcFlushAsyncHandle(h, 60);
    if (f <= 0) {
      DbgPlain(NET_TRACE, f < 0 ? "%s: maIpcHandle could not be flushed" : "%s: maIpcHandle flush reached timeout",
               name);
      return -1;
    }
  }
  return 1;
}

int64_t NetReportHook(const char* text) {
  return HookSend("NetReportHook", DacmnGetPtd()->bdaNetHooks, MSG_MSGFMT, text);
}

int64_t NetConsoleHook(const char* text) { return HookSend("NetConsoleHook", DacmnGetPtd()->bdaNetHooks, MSG_CON, text); }

int64_t RNetReportHook(const char* text) {
  return HookSend("RNetReportHook", DacmnGetPtd()->rdaNetHooks, MSG_MSGFMT, text);
}

int64_t RNetConsoleHook(const char* text) {
  return HookSend("RNetConsoleHook", DacmnGetPtd()->rdaNetHooks, MSG_CON, text);
}

// ---- Exit -------------------------------------------------------------------------------

[[noreturn]] static void ExitChild(const char* fn, int code) {
  DbgPlain(NET_TRACE, "%s: exit code %d", fn, code);
  DacmnPtd* d = DacmnGetPtd();
  if (d->maIpcHandle != -1) {
    // The segment the child made goes with it (the agent's attachment keeps
    // it until the agent detaches).
    DaNetFreeOwnSegment(d->maIpcHandle);
    IpcClosePipes(d->maIpcHandle);
  }
  ErhClear(rcsid, __LINE__);
  d->maIpcHandle = -1;
  IpcTerminate();
  CmnExit();
  CmnExitProcess(code);
}

void NetExit(int code) { ExitChild("NetExit", code); }

void RNetExit(int code) { ExitChild("RNetExit", code); }

// ---- Shared helpers of the loops ------------------------------------------------------------

// Writes at once what the handle takes of the send just armed (`rc` 0) as
// `what`.
static int SendArmed(NetSender* s, int what, int rc) {
  if (rc != 0) return NET_SEND_FAILED;
  s->inflight = what;
  // Write now what the handle takes: most frames need no wait at all.
  IpcEntry* e = IpcGetEntry(s->handle, 1, "DaNetSend");
  int r = IpcSendAsyncCallBack(e);
  if (r == -2) return NET_SEND_PENDING;
  if (r == s->handle && e->event == IPC_WRITE_OK_EVENT) return NET_SEND_DONE;
  s->inflight = NET_SENT_NONE;
  return NET_SEND_FAILED;
}

int DaNetSend(NetSender* s, int what, const void* data, int length) {
  return SendArmed(s, what, data != nullptr ? IpcSendAsync(s->handle, data, length) : IpcSendStrMsgAsync(s->handle));
}

int DaNetSendFrames(NetSender* s, int what, const void* frames, int length) {
  return SendArmed(s, what, IpcSendFramesAsync(s->handle, frames, length));
}

int DaNetAddFrame(NetFrames* f, int handle, int id, long n) {
  int size = DaNetPutFrame(handle, id, 1, n, 0, f->bytes + f->used, (int)sizeof f->bytes - f->used);
  if (size == -2) return -1;
  if (size < 0) return 0;
  f->used += size;
  return 1;
}

int DaNetCompleted(NetSender* s) {
  if (s->inflight == NET_SENT_NONE || IpcCanSendAsync(s->handle) != 1) return NET_SENT_NONE;
  int what = s->inflight;
  s->inflight = NET_SENT_NONE;
  return what;
}

StrMsg* DaNetMessage(int handle, int id, int fields, long a, long b) {
  StrMsg* m = IpcGetSendStrMsg(handle);
  if (m == nullptr || StrMsgStartExL(m, nullptr, 0, id, 0) != 0) return nullptr;
  if (fields >= 1 && StrMsgFAppendL(m, "%ld", a) != 0) return nullptr;
  if (fields >= 2 && StrMsgFAppendL(m, "%ld", b) != 0) return nullptr;
  return m;
}

namespace {
// Frames built by DaNetPutFrame, by their numbers.  A slot holds one frame;
// another with the same slot replaces it.
struct KeptFrame {
  int size;  // 0: empty
  int id;
  int fields;
  long a;
  long b;
  unsigned char bytes[60];
};
constexpr int kKeptFrames = 64;
thread_local KeptFrame keptFrames[kKeptFrames];
}  // namespace

int DaNetPutFrame(int handle, int id, int fields, long a, long b, void* out, int room) {
  // The backup's buffer messages differ in their first number, the
  // restore's in their second (the first is the agent's id).
  unsigned long place =
      static_cast<unsigned long>(a) + 7ul * static_cast<unsigned>(id) + 31ul * static_cast<unsigned long>(b);
  KeptFrame* k = &keptFrames[place % kKeptFrames];
  if (k->size == 0 || k->id != id || k->fields != fields || k->a != a || k->b != b) {
    StrMsg* m = DaNetMessage(handle, id, fields, a, b);
    if (m == nullptr) return -2;
    KeptFrame made{0, id, fields, a, b, {}};
    made.size = IpcPutFrame(made.bytes, (int)sizeof made.bytes, StrMsgTextL(m), StrMsgSendSizeL(m));
    if (made.size < 0) {
      k->size = 0;
      return IpcPutFrame(out, room, StrMsgTextL(m), StrMsgSendSizeL(m));  // too long to keep
    }
    *k = made;
  }
  if (out == nullptr || k->size > room) return -1;
  memcpy(out, k->bytes, (size_t)k->size);
  return k->size;
}

int DaNetSendSync(int handle, int id, int fields, long a, long b) {
  if (DaNetMessage(handle, id, fields, a, b) == nullptr) return -1;
  return IpcSendStrMsg(handle);
}

// One setting of the file geometry: `name` read, kept within [lo, hi], else
// `def`; traced with `what` ("BlockSize", "BlocksPerDA", "NumBlocks").  1
// when the value came from the environment, else 0.
static int GeometryValue(const char* name, int lo, int hi, int def, const char* what, const char* outWhat,
                         int* out) {
  *out = def;
  const char* text = EnvGetValue(name);
  if (text == nullptr) return 0;
  DbgPlain(NET_TRACE, "Special env. var. %s=%s", name, text);
  int value = def;
  if (EnvReadInt(name, &value) == 1 && value >= lo && value <= hi) {
    DbgPlain(NET_TRACE, " -> Forced: %s = %d\n", what, value);
    *out = value;
    return 1;
  }
  DbgPlain(NET_TRACE, " -> %s = %d out of range.", outWhat, value);
  DbgPlain(NET_TRACE, " -> Range = <%d,%d>\n", lo, hi);
  return 0;
}

// ZR4DABLOCKSIZE's block size (or the default): 1 when the variable set it.
static int FileBlockSize(int* blockSize) {
  return GeometryValue("ZR4DABLOCKSIZE", DA_NET_FILE_BLOCK_MIN, DA_NET_FILE_BLOCK_MAX, DA_NET_FILE_BLOCK_MIN,
                       "BlockSize", "BlockSize", blockSize);
}

void DaNetFileGeometry(int defBuffers, int* blockSize, int* buffers, int restore) {
  FileBlockSize(blockSize);
  GeometryValue("ZR4DABLOCKSPERDA", 1, DA_NET_FILE_BLOCKS_MAX, defBuffers, "BlocksPerDA",
                restore ? "NumBlocks" : "BlocksPerDA", buffers);
}

std::string DaNetFileError(const char* path, int err, const std::string& why) {
  if (!why.empty()) return why;
  return std::string(path != nullptr ? path : "") + ": " + strerror(err);
}

int DaNetFileHeader(const unsigned char* head, size_t n, int* blockSize) {
  if (head == nullptr || n < DA_BLK_HDR_SIZE) return DA_NET_HEAD_SHORT;
  unsigned char copy[DA_BLK_HDR_SIZE];
  memcpy(copy, head, sizeof copy);
  DaBlkHeaderToHost(copy);
  DaBlockHeader h;
  DaBlockHeaderGet(copy, &h);
  // Only blocks of a size the file modes write are taken: the size decides
  // the segment the relay makes.
  if (h.magic != DA_BLK_MAGIC || h.magic2 != DA_BLK_MAGIC2 || h.blkSize < DA_NET_FILE_BLOCK_MIN ||
      h.blkSize > DA_NET_FILE_BLOCK_MAX)
    return DA_NET_HEAD_FOREIGN;
  *blockSize = static_cast<int>(h.blkSize);
  return DA_NET_HEAD_BLOCK;
}

static const char kNoStream[] = " is not a backup stream: it does not begin with the header of a data block";

int DaNetInputGeometry(int fd, const char* path, int* blockSize, int* buffers, std::string* why) {
  int forced = FileBlockSize(blockSize);
  GeometryValue("ZR4DABLOCKSPERDA", 1, DA_NET_FILE_BLOCKS_MAX, DA_NET_FILE_BLOCKS_RESTORE, "BlocksPerDA", "NumBlocks",
                buffers);
  std::string name = path != nullptr ? path : "";
  // The first header is looked at where it lies, without moving the read
  // position: the relay reads the blocks from the start.
  unsigned char head[DA_BLK_HDR_SIZE];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = cmnSys.pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && got == 0 && (errno == ESPIPE || errno == EINVAL)) {
      // A pipe or FIFO cannot be looked into: its blocks are taken as
      // ZR4DABLOCKSIZE (or the default) says.
      DbgPlain(NET_TRACE, "the input cannot be read ahead (errno %d): block size %d\n", errno, *blockSize);
      return 1;
    }
    if (n < 0) {
      *why = name + ": " + strerror(errno);
      return 0;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  int size = 0;
  switch (DaNetFileHeader(head, got, &size)) {
    case DA_NET_HEAD_SHORT:
      return 1;  // no header to learn from: the read reports what the file lacks
    case DA_NET_HEAD_FOREIGN:
      *why = name + kNoStream;
      return 0;
    default:
      break;
  }
  if (forced && size != *blockSize) {
    *why = name + " holds blocks of " + std::to_string(size) + " bytes, but ZR4DABLOCKSIZE sets " +
           std::to_string(*blockSize) + " bytes: unset ZR4DABLOCKSIZE or set it to " + std::to_string(size);
    return 0;
  }
  DbgPlain(NET_TRACE, " -> BlockSize = %d from the first block of the input\n", size);
  *blockSize = size;
  return 1;
}

std::string DaNetFirstBlockProblem(const char* path, const unsigned char* block, size_t n, int readSize) {
  std::string name = path != nullptr ? path : "";
  int size = 0;
  switch (DaNetFileHeader(block, n, &size)) {
    case DA_NET_HEAD_FOREIGN:
      return name + kNoStream;
    case DA_NET_HEAD_BLOCK:
      if (size == readSize) break;
      return name + " holds blocks of " + std::to_string(size) + " bytes, but a FIFO or pipe is read in blocks of " +
             std::to_string(readSize) + " bytes (ZR4DABLOCKSIZE or the default): set ZR4DABLOCKSIZE to " +
             std::to_string(size);
    default:
      break;
  }
  return "";
}

void DaNetReportPeerEnd(const char* fn, const char* file, int line, int restore, int aborted) {
  const DacmnPtd* d = DacmnGetPtd();
  bool fileMode = d->netIO == 1 && d->maPort == -1 && d->maHost[0] == '\0';
  auto report = [&](const char* packed) { ErhReport(fn, ERH_SEV_CRITICAL, packed, file, line); };
  if (!fileMode) {
    report(aborted ? NlsPackMessage(DA_MSG_SET, DA_MSG_NET_ABORT) : NlsPackMessage(DA_MSG_SET, DA_MSG_NET_CLOSED));
  } else if (restore) {
    report(aborted ? NlsPackMessage(DA_MSG_SET, DA_MSG_INPUT_FAILED, d->outputPath)
                   : NlsPackMessage(DA_MSG_SET, DA_MSG_INPUT_ENDED, d->outputPath));
  } else {
    report(aborted ? NlsPackMessage(DA_MSG_SET, DA_MSG_OUTPUT_FAILED, d->outputPath)
                   : NlsPackMessage(DA_MSG_SET, DA_MSG_OUTPUT_ENDED, d->outputPath));
  }
}

unsigned char* DaNetMakeSegment(int handle, int size) {
  void* base = nullptr;
  // Made 0600 whatever ZR4IPCSHMPERM allows: only this user's media agent
  // attaches it.
  if (IpcAllocShmemEx(handle, &base, size, 0600) != 0) return nullptr;
  return static_cast<unsigned char*>(base);
}

void DaNetViolation(const char* function, int line, const char* what, int value) {
  BmReportInternal(function, line, what, value);
}

void DaNetIgnoreFileSizeSignal(void) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  cmnSys.sigaction(SIGXFSZ, &ignore, nullptr);
}

int DaNetBufferNumber(StrMsg* m, int skip, int bufNum) {
  for (int i = 0; i < skip; i++)
    if (StrParseNextL(m) == nullptr) return -1;
  int n = -1;
  // A field of plain digits (every buffer message has one) is read here; any
  // other goes through the full parse from the same place, which reads it
  // or says what is wrong with it.
  if (m != nullptr) {
    char* at = m->cursor;
    const char* field = StrParseNextL(m);
    if (field != nullptr && StrScanQuickInt(field, &n)) return n < 0 || n >= bufNum ? -1 : n;
    m->cursor = at;
    n = -1;
  }
  if (StrParseMessageL(m, "%d", &n) != 0 || n < 0 || n >= bufNum) return -1;
  return n;
}

const char* DaNetMediaAgentGeometry(StrMsg* m, BdaPtd* g, int restore) {
  if (BmParseListen(m, g, 0) != 1) return "no MSG_LISTEN";
  const char* bad = BmCheckGeometry(restore ? 0 : g->shmemSection, g->bufNum, g->bufSize, g->bufOffset, g->shmemSize);
  if (bad == nullptr && g->bufNum > (restore ? DA_NET_RRING_SIZE : DA_NET_RING_SIZE))
    bad = "more buffers than the relay's ring holds";
  return bad;
}

int DaNetSendListen(int pipe, int key, int size, int section, int bufNum, int bufSize, int bufOffset) {
  StrMsg* m = DaNetMessage(pipe, MSG_LISTEN, 0, 0, 0);
  if (m == nullptr || StrMsgFAppendL(m, "%d%d%d%d%d%d", key, size, section, bufNum, bufSize, bufOffset) != 0)
    return -1;
  return IpcSendStrMsg(pipe);
}

void DaNetAbortAgent(int pipe) {
  if (IpcCanSendAsync(pipe) == 0) IpcFlushAsyncHandle(pipe, 60);
  if (DaNetSendSync(pipe, MSG_ABORT, 0, 0, 0) < 0) DbgPlain(NET_TRACE, "NET -> DA: error sending MSG_ABORT");
  ErhClear(rcsid, __LINE__);
}

int DaNetFileEvent(int pipe, const char* fn) {
  for (;;) {
    int h = IpcWaitForAsyncIpcEvent(-1);
    if (h < 0 && IpcGetLastIpcEvent() == IPC_TIMEOUT) continue;
    if (h < 0) {
      DaNetReport(fn, ERH_SEV_CRITICAL, rcsid, __LINE__, DA_MSG_SET, DA_MSG_WAIT, ErhGetErrorPacked());
    } else if (h != pipe) {
      DbgPlain(-2, "%s: Wrong handle!! %d", fn, h);
      BmReportInternal(fn, __LINE__, "event on an unknown handle", h);
    } else {
      int event = IpcGetLastIpcEvent();
      if (event == IPC_READ_OK_EVENT) return 1;
      if (event == IPC_CLOSE_EVENT || event == IPC_ERROR_EVENT) {
        ErhPrint(event == IPC_CLOSE_EVENT ? "NET close\n" : "NET read error\n");
        return -1;
      }
      return 0;
    }
    DaNetAbortAgent(pipe);
    return -1;
  }
}

int DaNetForwardStop(NetSender* ma, StrMsg* m, const char* fn, const char* to, std::string* why) {
  if (ma->handle == -1) return 1;
  if (IpcCanSendAsync(ma->handle) == 0) IpcFlushAsyncHandle(ma->handle, 60);
  ma->inflight = NET_SENT_NONE;
  if (IpcSendData(ma->handle, StrMsgTextL(m), StrMsgSendSizeL(m)) >= 0) {
    DbgPlain(NET_TRACE, "%s: NET -> %s: MSG_STOP", fn, to);
    return 1;
  }
  DbgPlain(NET_TRACE, "%s: NET -> %s: error sending MSG_STOP", fn, to);
  if (why != nullptr) *why = ErhGetErrorPacked();
  ErhClear(rcsid, __LINE__);
  return 0;
}
