// The life of a backup's output, whole agents as an operator runs them: one
// table of rows, each an agent (fsbk on a small tree, dvbk on a loop
// device) x the output (a new file; last night's backup at the path; the
// stream appended onto it through `-output /dev/stdout >>`; /dev/stdout into
// a file; /dev/stdout into a pipe whose reader stays, goes away after
// 100000 bytes, or is gone before the start; a FIFO with a reader, whose
// reader goes away after 100000 bytes, with none; /dev/null) x how the
// output is named (the command line, a -read option file) x what happens
// (the run completes; the pre-execution script fails; it rotates the
// output; it mounts the backup disk on the output's folder; the volume
// check fails; Ctrl-C or SIGTERM while the pre-execution script runs;
// Ctrl-C in the counting pass; Ctrl-C in the backup pass; the FIFO whose
// reader is awaited is removed or replaced by a file, a link or another
// FIFO; a write fails at the file-size limit or on a full file system;
// -preview)
// x where it runs (at a terminal; from a script without
// one, setsid and standard input /dev/null, under ptyrun, and without it).
// A row says what stands at the path afterwards (as it was, a whole stream,
// a stream cut to whole blocks that has no end, a part a reader took), the
// exit code and a message.  Every row also holds: no row hangs (each has a
// time-out far above its run); a run that ends with 0 leaves a whole stream
// wherever one was asked for (all rows but -preview and /dev/null); no
// stream holds a word of the agent's text; the wait for a FIFO's reader is
// said only where the backup opens a FIFO that has none.  A whole stream of
// a completed run is restored (fsrs, dvrs -raw) and compared.
//
// Rows that behave alike were merged (one row stands for the others):
// - How it is named: the -read file matters only before the parse, so it has
//   a row for every output with a completed run and with the early text
//   (below); the other events are the command line's (the output is the
//   same once the options are read).
// - The pipe whose reader goes away or is gone, and the FIFO whose reader
//   goes away: only with a run that reaches its stream; a run that ends
//   before writes nothing into any pipe (the rows of a pipe whose reader
//   stays hold for them).
// - Rotation: only where a path is named (last night's backup) and for the
//   append, whose descriptor the shell opened; a rotated pipe, FIFO or
//   /dev/null is no other case.
// - A run that ends before the stream (the volume check, Ctrl-C in the
//   counting pass): the outputs that have something to lose (a file, an
//   append, a FIFO with or without a reader); a new file, a pipe and
//   /dev/null behave as after a failed pre-execution script.
// - A failed write: only outputs that are files (the file-size limit and a
//   full file system do not touch a pipe, a FIFO or /dev/null).
// - dvbk has no volume check: its row is a section that is not there, which
//   ends the run before the stream the same way.
// - From a script the agent runs under ptyrun as at a terminal (its text on
//   standard error): one row per output with a completed run; without ptyrun
//   it refuses to start (81/197) before it writes a byte: one row per agent.
// - The mount by the pre-execution script: last night's backup at the
//   path, fsbk.
// - A stop while the pre-execution script runs: last night's backup at the
//   path (Ctrl-C, both agents) and a FIFO without a reader (SIGTERM to fsbk
//   alone, its script failing after it).
// - The FIFO that goes while its reader is awaited: fsbk with each kind of
//   object in its place, dvbk with the FIFO removed (one open for both).
// Added rows: fsbk with -no_hlink, which has no counting pass, stopped
// before its stream; fsbk's FIFO without a reader with a stream that fits
// the FIFO's buffer; the early text (no message catalogue in the install
// root, an option file of -exclude that cannot be read) and an unknown
// option refused at a terminal, with the output on standard output.  At the file-size limit the agent itself also writes a
// line to a debug.log already past the limit: the write fails and the run
// goes on to report its output's failed write (the signal of the limit
// would end it without a word).
//
// Each row has an install root of its own (ZELT_TEST_ROOT: the build's
// catalogue and libraries, its own scripts and logs, so no row depends on
// the size of a log another test writes) and the sleeps of the time seam
// (ZELT_TEST_SLEEPS), so a wait for a FIFO's reader passes without real
// time; where the FIFO goes during that wait, the seam's file is a FIFO the
// test reads, so the agent's sleeps pass one at a time and the FIFO goes at
// the first (SleepPacer).  Ctrl-C in the backup pass comes through the seam
// ZELT_TEST_CTRL_C at a chosen read; Ctrl-C while the pre-execution script
// runs is the script's own `kill -INT 0` to the terminal's process group.  The full file system and the mount are made in a mount
// namespace of the row's own (root only; skipped otherwise, as dvbk's rows
// are without loop devices).  ZELT_TEST_BACKUP_AGENTS names another folder
// with fsbk and dvbk (an older build's da/bda) to run the table against.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentrun.h"
#include "hungfuse.h"
#include "loopdev.h"
#include "streamread.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

std::string BackupAgent(const char* name) {
  const char* other = getenv("ZELT_TEST_BACKUP_AGENTS");
  return std::string(other != nullptr && other[0] != '\0' ? other : MAIN_JOB_BUILD "/da/bda") + "/" + name;
}

const std::string kFsrs = MAIN_JOB_BUILD "/da/rda/fsrs";
const std::string kDvrs = MAIN_JOB_BUILD "/da/rda/dvrs";
const std::string kPtyrun = MAIN_JOB_BUILD "/scripts/ptyrun";
// The build's install root: its catalogue and libraries.
const std::string kBuildRoot = ZELT_ROOT_DIR;

const int kBlock = 65536;
const std::string kYesterday = "yesterday's backup, which no failed run may touch\n";

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// ---- The table -----------------------------------------------------------------------

enum Agent { FSBK, DVBK };
enum Form { NEW, LAST, APPEND, SO_FILE, PIPE, PIPE_GOES, PIPE_GONE, FIFO, FIFO_GOES, FIFO_NONE, DEVNULL };
enum Named { LINE, READ };
enum Event {
  DONE,          // the run completes
  SMALL,         // the same with a stream of one block (fsbk)
  PRE_FAILS,     // the pre-execution script ends with 5
  ROTATES,       // the pre-execution script renames the output away
  VOL_FAILS,     // fsbk: the volume is not there; dvbk: the section is not there
  CTRLC_COUNT,   // Ctrl-C (from the pre-execution script) taken in the counting pass
  CTRLC_NOPASS,  // the same for fsbk -no_hlink, which has no counting pass
  CTRLC_BACKUP,  // Ctrl-C in the backup pass, at a read of the data
  FSIZE,         // the file-size limit (ulimit -f), with a debug.log already past it
  FULL,          // the output's file system fills up
  MOUNTS,        // the pre-execution script mounts a file system on the output's folder
  PREVIEW,       // -preview
  EARLY_TEXT,    // no message catalogue and an option's warning before the parse
  REFUSED,       // at a console an unknown option: the run does not start
  PRE_CTRLC,     // Ctrl-C while the pre-execution script runs: it ends the script too
  PRE_TERM,      // SIGTERM to the agent from its pre-execution script, which then fails
  FIFO_REMOVED,  // the FIFO is removed while its reader is awaited
  FIFO_TO_FILE,  // the FIFO is replaced by a user's file while its reader is awaited
  FIFO_TO_LINK,  // the FIFO is replaced by a link to a user's file meanwhile
  FIFO_TO_FIFO,  // the FIFO is replaced by another FIFO, which has a reader, meanwhile
};
enum Mode { CONSOLE, SCRIPT, BARE };
enum Stands {
  AS_IT_WAS,  // the path as before (none, yesterday's bytes, the shell's empty file); no byte to a reader
  WHOLE,      // a whole stream (after yesterday's bytes for an append)
  CUT,        // whole blocks of a stream without its end (after yesterday's bytes)
  PART,       // the reader took a part of the stream and went
  NOTHING,    // nothing to look at (no reader, /dev/null)
  ROTATED,    // today's whole stream at the path, yesterday's under path.1
  FOLLOWED,   // the append's descriptor followed the rename: path.1 holds yesterday's bytes and the stream
  ON_MOUNT,   // a whole stream at the path on the mount; yesterday's bytes under the mount point
};

struct Row {
  Agent agent;
  Form form;
  Named named;
  Event event;
  Mode mode;
  int rc;
  Stands stands;
  const char* says;  // a text among the agent's messages
};

const char* const kDone = "COMPLETED backup";
const char* const kPreFailed = "The pre-execution script failed with exit code 5";
const char* const kNoVolume = "cannot be backed up: it is not mounted or not usable";
const char* const kNoSection = "cannot be examined: it is not backed up";
const char* const kUntouched = "before it began its stream: the output file";
const char* const kNotComplete = "is not complete.";
const char* const kTooLarge = "File too large";
const char* const kNoSpace = "No space left on device";
const char* const kBrokenPipe = "Broken pipe";
const char* const kNoReader = "is a FIFO that no process opened for reading within 60 seconds";
const char* const kNoTerminal = "expects a session manager or a terminal";
const char* const kNoCatalogue = "Cannot open message catalog";
const char* const kRefused = "The backup does not start";
const char* const kPreSignal = "The pre-execution script was ended by SIG";
const char* const kFifoRemoved = "a FIFO that no process read yet, was removed while the backup waited for a reader";
const char* const kFifoReplaced =
    "a FIFO that no process read yet, was replaced by another object while the backup waited for a reader";
// What a user keeps where the FIFO stood (FIFO_TO_FILE, FIFO_TO_LINK).
const std::string kUsersFile = "a user's file, which the backup must not write\n";

// The rows of one agent at a terminal, named on the command line.
#define AGENT_ROWS(A, VOLUME_SAYS, VOLUME_RC)                                    \
  {A, NEW, LINE, DONE, CONSOLE, 0, WHOLE, kDone},                                \
  {A, LAST, LINE, DONE, CONSOLE, 0, WHOLE, kDone},                               \
  {A, APPEND, LINE, DONE, CONSOLE, 0, WHOLE, kDone},                             \
  {A, SO_FILE, LINE, DONE, CONSOLE, 0, WHOLE, kDone},                            \
  {A, PIPE, LINE, DONE, CONSOLE, 0, WHOLE, kDone},                               \
  {A, PIPE_GOES, LINE, DONE, CONSOLE, 4, PART, kBrokenPipe},                     \
  {A, PIPE_GONE, LINE, DONE, CONSOLE, 4, NOTHING, kBrokenPipe},                  \
  {A, FIFO, LINE, DONE, CONSOLE, 0, WHOLE, kDone},                               \
  {A, FIFO_GOES, LINE, DONE, CONSOLE, 4, PART, kBrokenPipe},                     \
  {A, FIFO_NONE, LINE, DONE, CONSOLE, 4, NOTHING, kNoReader},                    \
  {A, DEVNULL, LINE, DONE, CONSOLE, 0, NOTHING, kDone},                          \
  {A, NEW, LINE, PRE_FAILS, CONSOLE, 5, AS_IT_WAS, kPreFailed},                  \
  {A, LAST, LINE, PRE_FAILS, CONSOLE, 5, AS_IT_WAS, kPreFailed},                 \
  {A, APPEND, LINE, PRE_FAILS, CONSOLE, 5, AS_IT_WAS, kPreFailed},               \
  {A, SO_FILE, LINE, PRE_FAILS, CONSOLE, 5, AS_IT_WAS, kPreFailed},              \
  {A, PIPE, LINE, PRE_FAILS, CONSOLE, 5, AS_IT_WAS, kPreFailed},                 \
  {A, FIFO, LINE, PRE_FAILS, CONSOLE, 5, AS_IT_WAS, kPreFailed},                 \
  {A, FIFO_NONE, LINE, PRE_FAILS, CONSOLE, 5, AS_IT_WAS, kPreFailed},            \
  {A, DEVNULL, LINE, PRE_FAILS, CONSOLE, 5, NOTHING, kPreFailed},                \
  {A, LAST, LINE, ROTATES, CONSOLE, 0, ROTATED, kDone},                          \
  {A, APPEND, LINE, ROTATES, CONSOLE, 0, FOLLOWED, kDone},                       \
  {A, LAST, LINE, VOL_FAILS, CONSOLE, VOLUME_RC, AS_IT_WAS, VOLUME_SAYS},        \
  {A, APPEND, LINE, VOL_FAILS, CONSOLE, VOLUME_RC, AS_IT_WAS, VOLUME_SAYS},      \
  {A, SO_FILE, LINE, VOL_FAILS, CONSOLE, VOLUME_RC, AS_IT_WAS, VOLUME_SAYS},     \
  {A, FIFO, LINE, VOL_FAILS, CONSOLE, VOLUME_RC, AS_IT_WAS, VOLUME_SAYS},        \
  {A, FIFO_NONE, LINE, VOL_FAILS, CONSOLE, VOLUME_RC, AS_IT_WAS, VOLUME_SAYS},   \
  {A, LAST, LINE, CTRLC_COUNT, CONSOLE, 4, AS_IT_WAS, kUntouched},               \
  {A, APPEND, LINE, CTRLC_COUNT, CONSOLE, 4, AS_IT_WAS, kUntouched},             \
  {A, SO_FILE, LINE, CTRLC_COUNT, CONSOLE, 4, AS_IT_WAS, kUntouched},            \
  {A, FIFO, LINE, CTRLC_COUNT, CONSOLE, 4, AS_IT_WAS, kUntouched},               \
  {A, FIFO_NONE, LINE, CTRLC_COUNT, CONSOLE, 4, AS_IT_WAS, kUntouched},          \
  {A, NEW, LINE, CTRLC_BACKUP, CONSOLE, 4, CUT, kNotComplete},                   \
  {A, LAST, LINE, CTRLC_BACKUP, CONSOLE, 4, CUT, kNotComplete},                  \
  {A, APPEND, LINE, CTRLC_BACKUP, CONSOLE, 4, CUT, kNotComplete},                \
  {A, SO_FILE, LINE, CTRLC_BACKUP, CONSOLE, 4, CUT, kNotComplete},               \
  {A, PIPE, LINE, CTRLC_BACKUP, CONSOLE, 4, CUT, kNotComplete},                  \
  {A, FIFO, LINE, CTRLC_BACKUP, CONSOLE, 4, CUT, kNotComplete},                  \
  {A, NEW, LINE, FSIZE, CONSOLE, 4, CUT, kTooLarge},                             \
  {A, LAST, LINE, FSIZE, CONSOLE, 4, CUT, kTooLarge},                            \
  {A, APPEND, LINE, FSIZE, CONSOLE, 4, CUT, kTooLarge},                          \
  {A, SO_FILE, LINE, FSIZE, CONSOLE, 4, CUT, kTooLarge},                         \
  {A, NEW, LINE, FULL, CONSOLE, 4, CUT, kNoSpace},                               \
  {A, LAST, LINE, FULL, CONSOLE, 4, CUT, kNoSpace},                              \
  {A, APPEND, LINE, FULL, CONSOLE, 4, CUT, kNoSpace},                            \
  {A, SO_FILE, LINE, FULL, CONSOLE, 4, CUT, kNoSpace},                           \
  {A, LAST, LINE, PREVIEW, CONSOLE, 0, AS_IT_WAS, kDone},                        \
  {A, APPEND, LINE, PREVIEW, CONSOLE, 0, AS_IT_WAS, kDone},                      \
  {A, SO_FILE, LINE, PREVIEW, CONSOLE, 0, AS_IT_WAS, kDone},                     \
  {A, PIPE, LINE, PREVIEW, CONSOLE, 0, AS_IT_WAS, kDone},                        \
  {A, FIFO, LINE, PREVIEW, CONSOLE, 0, AS_IT_WAS, kDone},                        \
  {A, FIFO_NONE, LINE, PREVIEW, CONSOLE, 0, AS_IT_WAS, kDone},                   \
  {A, DEVNULL, LINE, PREVIEW, CONSOLE, 0, NOTHING, kDone}

// A completed run of every output named in a -read file, at a terminal;
// and from a script under ptyrun, named on the command line.
#define NAMED_AND_MODE_ROWS(A, NAMED, MODE)                          \
  {A, NEW, NAMED, DONE, MODE, 0, WHOLE, kDone},                      \
  {A, LAST, NAMED, DONE, MODE, 0, WHOLE, kDone},                     \
  {A, APPEND, NAMED, DONE, MODE, 0, WHOLE, kDone},                   \
  {A, SO_FILE, NAMED, DONE, MODE, 0, WHOLE, kDone},                  \
  {A, PIPE, NAMED, DONE, MODE, 0, WHOLE, kDone},                     \
  {A, PIPE_GOES, NAMED, DONE, MODE, 4, PART, kBrokenPipe},           \
  {A, PIPE_GONE, NAMED, DONE, MODE, 4, NOTHING, kBrokenPipe},        \
  {A, FIFO, NAMED, DONE, MODE, 0, WHOLE, kDone},                     \
  {A, FIFO_GOES, NAMED, DONE, MODE, 4, PART, kBrokenPipe},           \
  {A, FIFO_NONE, NAMED, DONE, MODE, 4, NOTHING, kNoReader},          \
  {A, DEVNULL, NAMED, DONE, MODE, 0, NOTHING, kDone}

const Row kRows[] = {
    AGENT_ROWS(FSBK, kNoVolume, 1),
    AGENT_ROWS(DVBK, kNoSection, 4),
    NAMED_AND_MODE_ROWS(FSBK, READ, CONSOLE),
    NAMED_AND_MODE_ROWS(DVBK, READ, CONSOLE),
    NAMED_AND_MODE_ROWS(FSBK, LINE, SCRIPT),
    NAMED_AND_MODE_ROWS(DVBK, LINE, SCRIPT),
    // A pre-execution script that mounts the backup disk on the output's
    // folder (as root, in a mount namespace of the row's own).
    {FSBK, LAST, LINE, MOUNTS, CONSOLE, 0, ON_MOUNT, kDone},
    // fsbk without a counting pass: the stop is still taken before the
    // output is made.
    {FSBK, LAST, LINE, CTRLC_NOPASS, CONSOLE, 4, AS_IT_WAS, kUntouched},
    // A stream that fits the FIFO's buffer, and no reader.
    {FSBK, FIFO_NONE, LINE, SMALL, CONSOLE, 4, NOTHING, kNoReader},
    // What the agent says before it has looked at its output.
    {FSBK, SO_FILE, LINE, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {FSBK, SO_FILE, READ, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {FSBK, APPEND, LINE, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {FSBK, APPEND, READ, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {FSBK, SO_FILE, READ, EARLY_TEXT, SCRIPT, 0, WHOLE, kNoCatalogue},
    {DVBK, SO_FILE, LINE, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {DVBK, SO_FILE, READ, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {DVBK, APPEND, LINE, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {DVBK, APPEND, READ, EARLY_TEXT, CONSOLE, 0, WHOLE, kNoCatalogue},
    {DVBK, SO_FILE, READ, EARLY_TEXT, SCRIPT, 0, WHOLE, kNoCatalogue},
    // Options refused at a terminal: the run ends before it reads more,
    // and says why where its text goes.
    {FSBK, SO_FILE, LINE, REFUSED, CONSOLE, 4, AS_IT_WAS, kRefused},
    {FSBK, SO_FILE, READ, REFUSED, CONSOLE, 4, AS_IT_WAS, kRefused},
    {DVBK, SO_FILE, LINE, REFUSED, CONSOLE, 4, AS_IT_WAS, kRefused},
    {DVBK, SO_FILE, READ, REFUSED, CONSOLE, 4, AS_IT_WAS, kRefused},
    // From a script without ptyrun: refused before a byte is written.
    {FSBK, PIPE, LINE, DONE, BARE, 4, AS_IT_WAS, kNoTerminal},
    {DVBK, PIPE, LINE, DONE, BARE, 4, AS_IT_WAS, kNoTerminal},
    // A stop while the pre-execution script runs: the script ends with it
    // (Ctrl-C) or fails (SIGTERM to the agent alone), and the agent ends as
    // stopped before its stream, never with the script's "code" (1000 + the
    // signal, cut to 234; or its 5).
    {FSBK, LAST, LINE, PRE_CTRLC, CONSOLE, 4, AS_IT_WAS, kUntouched},
    {DVBK, LAST, LINE, PRE_CTRLC, CONSOLE, 4, AS_IT_WAS, kUntouched},
    {FSBK, FIFO_NONE, LINE, PRE_TERM, CONSOLE, 4, AS_IT_WAS, kUntouched},
    // The FIFO whose reader is awaited is removed or replaced meanwhile:
    // nothing is made or written at the path (a removed FIFO was once made
    // a regular file that took the stream, with exit 0).
    {FSBK, FIFO_NONE, LINE, FIFO_REMOVED, CONSOLE, 4, NOTHING, kFifoRemoved},
    {DVBK, FIFO_NONE, LINE, FIFO_REMOVED, CONSOLE, 4, NOTHING, kFifoRemoved},
    {FSBK, FIFO_NONE, LINE, FIFO_TO_FILE, CONSOLE, 4, NOTHING, kFifoReplaced},
    {FSBK, FIFO_NONE, LINE, FIFO_TO_LINK, CONSOLE, 4, NOTHING, kFifoReplaced},
    {FSBK, FIFO_NONE, LINE, FIFO_TO_FIFO, CONSOLE, 4, NOTHING, kFifoReplaced},
};

const char* const kAgentNames[] = {"fsbk", "dvbk"};
const char* const kFormNames[] = {"new",  "last",      "append",    "stdout_file", "pipe",   "pipe_goes",
                                  "pipe_gone", "fifo", "fifo_goes", "fifo_none",   "devnull"};
const char* const kNamedNames[] = {"line", "read"};
const char* const kEventNames[] = {"done",         "small",        "pre_fails", "rotates", "vol_fails",
                                   "ctrlc_count",  "ctrlc_nopass", "ctrlc_backup", "fsize", "full",
                                   "mounts",       "preview",      "early_text", "refused",
                                   "pre_ctrlc",    "pre_term",     "fifo_removed", "fifo_to_file",
                                   "fifo_to_link", "fifo_to_fifo"};
const char* const kModeNames[] = {"console", "script", "bare"};

std::string RowName(const Row& r) {
  return std::string(kAgentNames[r.agent]) + "_" + kFormNames[r.form] + "_" + kNamedNames[r.named] + "_" +
         kEventNames[r.event] + "_" + kModeNames[r.mode];
}

// A row as gtest shows it: its name.
void PrintTo(const Row& r, std::ostream* os) { *os << RowName(r); }

bool OnStdout(Form f) { return f == APPEND || f == SO_FILE || f == PIPE || f == PIPE_GOES || f == PIPE_GONE; }
bool IsFifo(Form f) { return f == FIFO || f == FIFO_GOES || f == FIFO_NONE; }
bool LosesItsFifo(Event e) { return e == FIFO_REMOVED || e == FIFO_TO_FILE || e == FIFO_TO_LINK || e == FIFO_TO_FIFO; }

// ---- A FIFO's reader -------------------------------------------------------------------

// The reader of the FIFO at `path`: opened before the agent runs, read by a
// thread of the test's own from Start on (once the agent's process is
// forked: a fork while another thread holds a lock of the allocator could
// leave the child stuck before its exec), it keeps what comes, and after
// `limit` bytes (0: none) closes its end, so that the writer's next write
// fails.  Bytes() after the object stopped reading (Stop) is everything it
// took.
class FifoReader {
 public:
  FifoReader(const std::string& path, size_t limit) : limit_(limit) {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FifoReader() { Stop(); }
  bool ok() const { return fd_ >= 0; }
  void Start() {
    if (fd_ >= 0 && !thread_.joinable()) thread_ = std::thread([this] { Read(); });
  }
  // Ends the reading once the FIFO holds nothing more.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  void Read() {
    char buffer[65536];
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      int ready = poll(&p, 1, 20);
      ssize_t n = ready > 0 ? read(fd_, buffer, sizeof buffer) : -1;
      if (n > 0) {
        size_t take = limit_ > 0 ? std::min(static_cast<size_t>(n), limit_ - bytes_.size()) : static_cast<size_t>(n);
        bytes_.append(buffer, take);
        if (limit_ > 0 && bytes_.size() >= limit_) {
          // Gone: the writer's next write fails.
          close(fd_);
          fd_ = -1;
          return;
        }
        continue;
      }
      if (stop_ && n <= 0) return;
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no writer (yet, or any more)
    }
  }
  int fd_ = -1;
  size_t limit_;
  std::atomic<bool> stop_{false};
  std::string bytes_;
  std::thread thread_;
};

// ---- The agent's sleeps, one at a time ---------------------------------------------------

// The file of the time seam (ZELT_TEST_SLEEPS) as a FIFO that this object
// reads: the agent opens it for every sleep it skips, and its open waits
// until this object opens it too, so the agent takes no step past a sleep
// before the test has seen it.  At the first pause of the wait for a FIFO's
// reader (a sleep of 100 ms) `then` runs (it removes or replaces the FIFO)
// before the agent's next try; every sleep is let through.  Start after the
// agent's process is forked (as FifoReader); Stop after it ended.
class SleepPacer {
 public:
  SleepPacer(const std::string& path, std::function<void()> then) : path_(path), then_(std::move(then)) {
    ok_ = mkfifo(path.c_str(), 0600) == 0;
  }
  ~SleepPacer() { Stop(); }
  bool ok() const { return ok_; }
  bool acted() const { return acted_; }
  void Start() {
    if (ok_ && !thread_.joinable()) thread_ = std::thread([this] { Serve(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    // The reader's next open takes the last line.
    while (!ended_) {
      int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::yield();
        continue;
      }
      ssize_t ignored = write(fd, "stop\n", 5);
      (void)ignored;
      close(fd);
      break;
    }
    thread_.join();
  }

 private:
  void Serve() {
    for (;;) {
      int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      std::string lines = "\n";
      char buffer[256];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n > 0) lines.append(buffer, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR) break;
      }
      close(fd);
      if (!acted_ && lines.find("\n100\n") != std::string::npos) {
        then_();
        acted_ = true;
      }
      if (lines.find("\nstop\n") != std::string::npos) break;
    }
    ended_ = true;
  }
  std::string path_;
  std::function<void()> then_;
  bool ok_ = false;
  std::atomic<bool> acted_{false}, ended_{false};
  std::thread thread_;
};

// ---- One row's world -------------------------------------------------------------------

// A tree for fsbk: a few kinds of object, and a file of 1 MiB that the
// backup reads in 16 pieces (a SMALL tree has only a small file).
void MakeTree(const std::string& tree, bool small) {
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  zt::WriteFile(tree + "/small", "small file\n");
  if (small) return;
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  zt::WriteFile(tree + "/sub/big", big);
  ASSERT_EQ(symlink("sub/big", (tree + "/link").c_str()), 0);
  ASSERT_EQ(link((tree + "/small").c_str(), (tree + "/sub/hard").c_str()), 0);
}

// The device dvbk backs up: 3 MiB it reads in pieces of up to 1 MiB.
std::string DeviceBytes() {
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>("raw volume "[i % 11] + i / 4096 % 3);
  return bytes;
}

// An install root of the row's own: the build's catalogue (unless
// `catalogue` is false) and libraries, its own scripts and logs.
void MakeRoot(const std::string& root, bool catalogue) {
  std::filesystem::create_directories(root + "/opt/zelt/lbin");
  std::filesystem::create_directories(root + "/var/opt/zelt/log");
  std::filesystem::create_directories(root + "/var/opt/zelt/tmp");
  if (catalogue) {
    ASSERT_EQ(symlink((kBuildRoot + "/opt/zelt/lib").c_str(), (root + "/opt/zelt/lib").c_str()), 0);
  }
  ASSERT_EQ(symlink((kBuildRoot + "/opt/zelt/lib64").c_str(), (root + "/opt/zelt/lib64").c_str()), 0);
  const std::pair<const char*, const char*> scripts[] = {
      {"fail.sh", "exit 5\n"},
      {"rotate.sh", "mv -- \"$1\" \"$1.1\"\n"},
      {"stop.sh", "kill -INT $PPID\n"},
      {"ctrlc.sh", "kill -INT 0\n"},
      {"term.sh", "kill -TERM $PPID\nexit 5\n"},
      {"mount.sh", "mount -t tmpfs -o size=64m zelt-test \"$1\"\n"}};
  for (const auto& s : scripts) {
    std::string path = root + "/opt/zelt/lbin/" + s.first;
    zt::WriteFile(path, std::string("#!/bin/sh\n") + s.second);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
}

// What a run left: its exit code, its messages, the bytes of every place a
// stream may stand.
struct Outcome {
  zt::ChildResult run;
  std::string rc;         // the agent's exit code as the shell saw it
  std::string says;       // the agent's messages
  bool atPath = false;    // the path exists
  bool pathIsFifo = false;
  std::string path;       // its bytes
  bool atRotated = false;  // path.1 exists
  std::string rotated;    // its bytes
  std::string reader;     // what a pipe's or FIFO's reader took
  bool onMount = false;   // the path lay on another file system than its folder's folder
  bool fifoWent = false;  // the FIFO was removed or replaced while its reader was awaited
};

class OutputLife : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row& r = GetParam();
    work_ = dir_.file("work");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    // The output's folder: a tmpfs of 256 KiB in the FULL rows, the folder
    // the script mounts on in the MOUNTS rows.
    out_ = r.event == FULL ? work_ + "/full" : r.event == MOUNTS ? work_ + "/bk" : work_;
    if (out_ != work_) {
      ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    }
    MakeRoot(dir_.file("root"), r.event != EARLY_TEXT);
    if (HasFailure()) return;
    if (r.event == FSIZE) {
      // A log already past the limit: the agent's next line in it would
      // pass it (a hole, no blocks).
      int fd = open(dir_.file("root/var/opt/zelt/log/debug.log").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
      close(fd);
    }
    if (r.agent == FSBK) {
      MakeTree(dir_.file("tree"), r.event == SMALL);
    } else {
      device_ = devices_.Add(DeviceBytes());
      if (device_ == nullptr) GTEST_SKIP() << "no loop device for dvbk: " << devices_.why();
    }
  }

  // The agent's command line without its -output.
  std::string Command() const {
    const Row& r = GetParam();
    std::string cmd;
    if (r.agent == FSBK) {
      std::string tree = dir_.file("tree");
      std::string volume = r.event == VOL_FAILS ? dir_.file("no-volume") : zt::MountOf(tree);
      cmd = BackupAgent("fsbk") + " -vol " + Quoted(volume) + " -trees " + Quoted(tree);
      if (r.event == CTRLC_NOPASS) cmd += " -no_hlink";
      // At the file-size limit the agent's own line in debug.log, which
      // is past the limit: an incremental whose session clock (-start) lies
      // far from this host's traces the difference there.
      if (r.event == FSIZE) cmd += " -start 1700000000 -since 1700000000";
    } else {
      std::string device = r.event == VOL_FAILS ? dir_.file("no-device") : device_->path();
      cmd = BackupAgent("dvbk") + " -section " + Quoted("disk=" + device);
      // The same for dvbk: a section that is not there is traced.
      if (r.event == FSIZE) cmd += " " + Quoted("gone=" + dir_.file("no-device"));
    }
    if (r.event == PRE_FAILS) cmd += " -pre_exec fail.sh";
    if (r.event == ROTATES) cmd += " -pre_exec " + Quoted("rotate.sh " + Path());
    if (r.event == CTRLC_COUNT || r.event == CTRLC_NOPASS) cmd += " -pre_exec stop.sh";
    if (r.event == PRE_CTRLC) cmd += " -pre_exec ctrlc.sh";
    if (r.event == PRE_TERM) cmd += " -pre_exec term.sh";
    if (r.event == MOUNTS) cmd += " -pre_exec " + Quoted("mount.sh " + out_);
    if (r.event == PREVIEW) cmd += " -preview";
    if (r.event == EARLY_TEXT) cmd += " -exclude " + Quoted("<" + dir_.file("no-word-file"));
    if (r.event == REFUSED) cmd += " -no-such-option";
    return cmd;
  }

  // The path a file output names (the append's and the standard output's
  // file too).
  std::string Path() const {
    switch (GetParam().form) {
      case NEW:
        return out_ + "/new.img";
      case LAST:
      case APPEND:
        return out_ + "/last.img";
      case SO_FILE:
        return out_ + "/so.img";
      default:
        return out_ + "/fifo";
    }
  }

  // The file a user puts where the FIFO stood, or where a link put there
  // leads (FIFO_TO_FILE, FIFO_TO_LINK).
  std::string UsersFile() const { return work_ + "/users-file"; }

  // The -output word.
  std::string OutputWord() const {
    switch (GetParam().form) {
      case NEW:
      case LAST:
      case FIFO:
      case FIFO_GOES:
      case FIFO_NONE:
        return Path();
      case DEVNULL:
        return "/dev/null";
      default:
        return "/dev/stdout";
    }
  }

  // The whole script of the row, for bash.
  std::string Script() const {
    const Row& r = GetParam();
    const std::string word = OutputWord();
    std::string output = "-output " + Quoted(word);
    if (r.named == READ) {
      zt::WriteFile(dir_.file("opts"), "-output " + word + "\n");
      output = "-read " + Quoted(dir_.file("opts"));
    }
    std::string tail;
    switch (r.form) {
      case APPEND:
        tail = ">> " + Quoted(Path());
        break;
      case SO_FILE:
        tail = "> " + Quoted(Path());
        break;
      case PIPE:
        tail = "| gzip -c > " + Quoted(work_ + "/piped.gz");
        break;
      case PIPE_GOES:
        tail = "| head -c 100000 > " + Quoted(work_ + "/piped.img");
        break;
      case PIPE_GONE:
        tail = "| true";
        break;
      default:
        break;
    }
    std::string text = Quoted(work_ + "/text");
    std::string redirect;
    if (r.mode != CONSOLE) redirect = OnStdout(r.form) ? "2> " + text : "> " + text + " 2>&1";
    std::string script = "cd " + Quoted(out_) + " || exit 9; ";
    if (r.event == FSIZE) script += "ulimit -f 256; ";
    script += (r.mode == SCRIPT ? kPtyrun + " " : "") + Command() + " " + output + " " + redirect + " " + tail +
              "; echo \"${PIPESTATUS[0]}\" > " + Quoted(work_ + "/rc");
    return script;
  }

  std::vector<std::string> Environment() const {
    const Row& r = GetParam();
    std::vector<std::string> env = {"ZELT_TEST_ROOT=" + dir_.file("root"),
                                    "ZELT_TEST_SLEEPS=" + dir_.file("sleeps"),
                                    "ZR4DABLOCKSIZE=65536",
                                    "ZR4DABLOCKSPERDA",
                                    "ZR4DBG",
                                    "ZR4OPTS",
                                    "ZR4FIFOTIMEOUT",
                                    "ZR4CHKMOUNTRETRY",
                                    "ZR4FORCEPOSTEXEC",
                                    "LC_ALL=C",
                                    "LANG",
                                    zt::AgentSanitizerEnv()};
    // Ctrl-C at the 8th read of fsbk's 16 (half of its big file), at the
    // 2nd of dvbk's 3 (after 1 MiB of its device).
    if (r.event == CTRLC_BACKUP) env.push_back(r.agent == FSBK ? "ZELT_TEST_CTRL_C=8" : "ZELT_TEST_CTRL_C=2");
    else env.push_back("ZELT_TEST_CTRL_C");
    return env;
  }

  // This process's environment with the changes of `env` ("NAME=value"
  // sets, "NAME" alone removes).
  static std::vector<std::string> Environ(const std::vector<std::string>& env) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; e++) all.push_back(*e);
    for (const std::string& change : env) {
      std::string name = change.substr(0, change.find('='));
      all.erase(std::remove_if(all.begin(), all.end(),
                               [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; }),
                all.end());
      if (change.find('=') != std::string::npos) all.push_back(change);
    }
    return all;
  }

  // Runs the row's script where the row says and collects what it left.
  Outcome Run() {
    const Row& r = GetParam();
    if (r.form == LAST || r.form == APPEND) zt::WriteFile(Path(), kYesterday);
    if (IsFifo(r.form)) {
      EXPECT_EQ(mkfifo(Path().c_str(), 0600), 0);
    }
    std::unique_ptr<FifoReader> reader;
    if (r.form == FIFO || r.form == FIFO_GOES) {
      reader = std::make_unique<FifoReader>(Path(), r.form == FIFO_GOES ? 100000 : 0);
      EXPECT_TRUE(reader->ok());
    }
    // While the agent waits for the FIFO's reader, the FIFO goes: what
    // takes its place is made first (another FIFO with a reader of its own).
    std::unique_ptr<SleepPacer> pacer;
    if (LosesItsFifo(r.event)) {
      const std::string other = Path() + ".other", usersFile = UsersFile();
      if (r.event == FIFO_TO_FILE || r.event == FIFO_TO_LINK) zt::WriteFile(usersFile, kUsersFile);
      if (r.event == FIFO_TO_FIFO) {
        EXPECT_EQ(mkfifo(other.c_str(), 0600), 0);
        reader = std::make_unique<FifoReader>(other, 0);
        EXPECT_TRUE(reader->ok());
      }
      const Event event = r.event;
      const std::string fifo = Path();
      pacer = std::make_unique<SleepPacer>(dir_.file("sleeps"), [event, fifo, other, usersFile] {
        if (event == FIFO_TO_FILE) {
          rename(usersFile.c_str(), fifo.c_str());
        } else if (event == FIFO_TO_FIFO) {
          rename(other.c_str(), fifo.c_str());
        } else {
          unlink(fifo.c_str());
          if (event == FIFO_TO_LINK && symlink(usersFile.c_str(), fifo.c_str()) != 0) abort();
        }
      });
      EXPECT_TRUE(pacer->ok());
    }
    const std::string script = Script();
    const std::vector<std::string> env = Environment();
    // Far above a row's run; only a hang reaches it.
    const int timeoutMs = 120000;
    Outcome o;
    if (r.mode == CONSOLE) {
      zt::ProgramRun run;
      run.args = {"/bin/bash", "-c", script};
      run.env = env;
      o.run = zt::RunInPty(run, timeoutMs, [&](pid_t) {
        if (reader) reader->Start();
        if (pacer) pacer->Start();
      });
    } else {
      // The whole environment made here: the child only makes system calls
      // (the reader's thread runs meanwhile).
      std::vector<std::string> all = Environ(env);
      std::vector<char*> envp;
      for (std::string& e : all) envp.push_back(e.data());
      envp.push_back(nullptr);
      const char* argv[] = {"bash", "-c", script.c_str(), nullptr};
      if (reader) reader->Start();
      o.run = zt::RunInChild(
          [&] {
            setsid();
            int null = open("/dev/null", O_RDONLY);
            if (null < 0 || dup2(null, 0) < 0) return 90;
            execve("/bin/bash", const_cast<char* const*>(argv), envp.data());
            return 91;
          },
          timeoutMs);
    }
    if (reader) {
      reader->Stop();
      o.reader = reader->Bytes();
    }
    if (pacer) {
      pacer->Stop();
      o.fifoWent = pacer->acted();
    }
    o.rc = zt::ReadFile(work_ + "/rc");
    o.says = o.run.out + o.run.err + zt::ReadFile(work_ + "/text");
    struct stat st;
    o.atPath = lstat(Path().c_str(), &st) == 0;
    o.pathIsFifo = o.atPath && S_ISFIFO(st.st_mode);
    if (o.atPath && !o.pathIsFifo) o.path = zt::ReadFile(Path());
    o.atRotated = access((Path() + ".1").c_str(), F_OK) == 0;
    if (o.atRotated) o.rotated = zt::ReadFile(Path() + ".1");
    if (r.form == PIPE_GOES) o.reader = zt::ReadFile(work_ + "/piped.img");
    if (r.form == PIPE) o.reader = Gunzip(work_ + "/piped.gz");
    return o;
  }

  // The same in a child with a mount namespace of its own: for FULL its
  // output folder a tmpfs of 256 KiB, for MOUNTS left to the pre-execution
  // script.  What stands at the path is copied out before the namespace
  // goes.  False (with `why`) where that cannot be (it needs root).
  bool RunInAMountNamespace(Outcome* o, std::string* why) {
    const bool full = GetParam().event == FULL;
    zt::ChildResult can = zt::RunInChild([&] {
      if (!zt::PrivateMounts()) return 77;
      return mount("zelt-full", out_.c_str(), "tmpfs", 0, "size=256k") == 0 ? 0 : 78;
    });
    if (can.exitCode != 0) {
      *why = "no tmpfs in a mount namespace of its own here (needs root)";
      return false;
    }
    const std::string kept = work_ + "/kept";
    zt::ChildResult r = zt::RunInChild([&] {
      if (!zt::PrivateMounts()) return 77;
      if (full && mount("zelt-full", out_.c_str(), "tmpfs", 0, "size=256k") != 0) return 78;
      Outcome in = Run();
      mkdir(kept.c_str(), 0755);
      if (in.atPath) zt::WriteFile(kept + "/path", in.path);
      zt::WriteFile(kept + "/says", in.says);
      struct stat folder, at;
      if (stat(work_.c_str(), &folder) == 0 && stat(Path().c_str(), &at) == 0 && folder.st_dev != at.st_dev)
        zt::WriteFile(kept + "/on-mount", "");
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    o->run = r;
    o->rc = zt::ReadFile(work_ + "/rc");
    o->says = zt::ReadFile(kept + "/says");
    o->atPath = access((kept + "/path").c_str(), F_OK) == 0;
    if (o->atPath) o->path = zt::ReadFile(kept + "/path");
    o->onMount = access((kept + "/on-mount").c_str(), F_OK) == 0;
    return true;
  }

  static std::string Gunzip(const std::string& gz) {
    zt::ChildResult r = zt::RunInChild([&] {
      execlp("gzip", "gzip", "-dc", gz.c_str(), nullptr);
      return 91;
    });
    return r.out;
  }

  // "" when `stream` restores equal to what was backed up, else why not.
  std::string RestoresEqual(const std::string& stream) {
    const Row& r = GetParam();
    const std::string file = dir_.file("restore-input");
    zt::WriteFile(file, stream);
    std::string script;
    std::string into;
    const zt::LoopDevice* to = nullptr;
    if (r.agent == FSBK) {
      into = dir_.file("restored");
      if (mkdir(into.c_str(), 0700) != 0) return "no folder " + into;
      script = kFsrs + " -input " + Quoted(file) + " -trees " + Quoted(dir_.file("tree")) + " -as " + Quoted(into);
    } else {
      to = devices_.Add(std::string(3 << 20, '\0'));
      if (to == nullptr) return "no loop device to restore onto: " + devices_.why();
      script = kDvrs + " -raw -section disk -as " + to->path() + " -input " + Quoted(file);
    }
    zt::ProgramRun run;
    run.args = {"/bin/sh", "-c", script + "; echo rc=$?"};
    run.env = {"ZR4DABLOCKSIZE", "ZR4DABLOCKSPERDA", "ZR4DBG", zt::AgentSanitizerEnv()};
    zt::ChildResult res = zt::RunInPty(run);
    if (res.out.find("rc=0") == std::string::npos) return "the restore failed: " + res.out;
    if (r.agent == FSBK) return zt::CompareTrees(dir_.file("tree"), into);
    return to->Contents() == DeviceBytes() ? "" : "the device did not come back equal";
  }

  zt::TempDir dir_;
  zt::LoopDevices devices_{dir_};
  const zt::LoopDevice* device_ = nullptr;
  std::string work_, out_;
};

// What a stream's bytes are: whole (every block and record sound, with its
// end), cut (whole blocks, sound as far as they go, no end), or neither;
// and whether the agent's text is in them.
bool Whole(const std::string& s) {
  if (s.empty() || s.size() % kBlock != 0) return false;
  zt::StreamFile f = zt::ReadStreamBytes(std::vector<unsigned char>(s.begin(), s.end()));
  if (!f.ok) return false;
  std::vector<std::string> types = f.Types();
  while (!types.empty() && types.back() == "pad") types.pop_back();  // the last block's filler
  return !types.empty() && types.front() == "start" && types.back() == "end";
}

bool CutToWholeBlocks(const std::string& s) {
  if (s.size() % kBlock != 0 || Whole(s)) return false;
  // Its blocks begin as blocks do.
  for (size_t at = 0; at < s.size(); at += kBlock)
    if (s.compare(at, 4, "\xbb\xbb\xbb\xbb") != 0) return false;
  return true;
}

bool HoldsText(const std::string& s) {
  for (const char* text : {"backup of", "From: ", "Catalog not loaded", kNoCatalogue, "STARTING", "\tThe "})
    if (s.find(text) != std::string::npos) return true;
  return false;
}

TEST_P(OutputLife, Row) {
  const Row& r = GetParam();
  SCOPED_TRACE(RowName(r));
  Outcome o;
  if (r.event == FULL || r.event == MOUNTS) {
    std::string why;
    if (!RunInAMountNamespace(&o, &why)) GTEST_SKIP() << why;
  } else {
    o = Run();
  }
  ASSERT_FALSE(o.run.timedOut) << "the row hangs: " << o.says;
  EXPECT_EQ(o.rc, std::to_string(r.rc) + "\n") << o.says;
  EXPECT_NE(o.says.find(r.says), std::string::npos) << o.says;
  // A stop names the output it left as it was, or not complete.
  if (r.says == kUntouched || r.says == kNotComplete) {
    EXPECT_NE(o.says.find(OutputWord() + (r.says == kUntouched ? " was not touched." : " is not complete.")),
              std::string::npos)
        << o.says;
  }
  // The end report agrees with the exit code (where the catalogue gives the
  // texts and the agent started).
  if (r.event != EARLY_TEXT && r.event != REFUSED && r.mode != BARE) {
    EXPECT_NE(o.says.find(o.rc == "0\n" ? kDone : "ABORTED or FAILED backup"), std::string::npos) << o.says;
  }
  // The wait for a reader is said only where the backup opens a FIFO that
  // has none.
  bool waits = o.says.find("is a FIFO that no process reads yet") != std::string::npos;
  EXPECT_EQ(waits, r.form == FIFO_NONE && (r.event == DONE || r.event == SMALL || LosesItsFifo(r.event))) << o.says;
  // A stop while the pre-execution script ran: the script's end in words.
  if (r.event == PRE_CTRLC || r.event == PRE_TERM) {
    EXPECT_NE(o.says.find(r.event == PRE_CTRLC ? kPreSignal + std::string("INT") : kPreFailed), std::string::npos)
        << o.says;
  }

  // What stands where the stream goes.
  const bool appended = r.form == APPEND;
  std::string stream;  // the bytes of this run's stream
  switch (r.form) {
    case NEW:
    case LAST:
    case APPEND:
    case SO_FILE:
      if (r.stands == ROTATED || r.stands == FOLLOWED || r.stands == ON_MOUNT) break;
      if (r.stands == AS_IT_WAS) {
        if (r.form == NEW) {
          EXPECT_FALSE(o.atPath) << "the output was made";
        }
        if (r.form == LAST || r.form == APPEND) {
          EXPECT_EQ(o.path, kYesterday) << "yesterday's backup changed";
        }
        if (r.form == SO_FILE) {
          EXPECT_EQ(o.path, "") << "the agent wrote into its standard output";
        }
        break;
      }
      ASSERT_TRUE(o.atPath) << o.says;
      if (appended) {
        ASSERT_GE(o.path.size(), kYesterday.size()) << o.says;
        EXPECT_EQ(o.path.substr(0, kYesterday.size()), kYesterday) << "the archive's own bytes changed";
        stream = o.path.substr(kYesterday.size());
      } else {
        stream = o.path;
      }
      break;
    case PIPE:
    case PIPE_GOES:
    case FIFO:
    case FIFO_GOES:
      stream = o.reader;
      if (r.stands == AS_IT_WAS) {
        EXPECT_EQ(o.reader, "") << "the reader got bytes";
      }
      break;
    case FIFO_NONE:
      if (!LosesItsFifo(r.event)) {
        EXPECT_TRUE(o.pathIsFifo) << "the FIFO was replaced";
        break;
      }
      // Nothing was made or written where the FIFO stood: no file, not
      // the user's file nor where a link leads, not the other FIFO.
      EXPECT_TRUE(o.fifoWent) << "the FIFO stayed: the agent did not wait for its reader";
      if (r.event == FIFO_REMOVED) {
        EXPECT_FALSE(o.atPath) << "something was made at the path: " << o.path.size() << " bytes";
      }
      if (r.event == FIFO_TO_FILE || r.event == FIFO_TO_LINK) {
        EXPECT_TRUE(o.path == kUsersFile) << "the object put at the path was written: " << o.path.size() << " bytes";
        EXPECT_TRUE(zt::ReadFile(r.event == FIFO_TO_FILE ? Path() : UsersFile()) == kUsersFile);
      }
      if (r.event == FIFO_TO_FIFO) {
        EXPECT_TRUE(o.pathIsFifo);
        EXPECT_EQ(o.reader.size(), 0u) << "the other FIFO's reader got bytes";
      }
      break;
    default:
      break;
  }
  switch (r.stands) {
    case WHOLE:
      EXPECT_TRUE(Whole(stream)) << stream.size() << " bytes; " << o.says;
      if (r.event == DONE || r.event == EARLY_TEXT) {
        EXPECT_EQ(RestoresEqual(stream), "");
      }
      break;
    case CUT:
      EXPECT_TRUE(CutToWholeBlocks(stream)) << stream.size() << " bytes; " << o.says;
      break;
    case PART:
      EXPECT_FALSE(Whole(stream)) << "the reader that went got the whole stream";
      break;
    case ROTATED:
      EXPECT_EQ(o.rotated, kYesterday) << "yesterday's backup did not keep its bytes under its new name";
      ASSERT_TRUE(Whole(o.path)) << o.says;
      EXPECT_EQ(RestoresEqual(o.path), "");
      stream = o.path;
      break;
    case FOLLOWED:
      // The shell opened the file before the script renamed it: the stream
      // went where the descriptor leads, after yesterday's bytes.
      EXPECT_FALSE(o.atPath) << "something was made at the path";
      ASSERT_GE(o.rotated.size(), kYesterday.size());
      EXPECT_EQ(o.rotated.substr(0, kYesterday.size()), kYesterday);
      stream = o.rotated.substr(kYesterday.size());
      EXPECT_TRUE(Whole(stream)) << o.says;
      break;
    case ON_MOUNT:
      EXPECT_TRUE(o.onMount) << "the stream is not on the mount";
      ASSERT_TRUE(Whole(o.path)) << o.says;
      EXPECT_EQ(RestoresEqual(o.path), "");
      EXPECT_EQ(zt::ReadFile(Path()), kYesterday) << "the file under the mount point changed";
      stream = o.path;
      break;
    default:
      break;
  }
  EXPECT_FALSE(HoldsText(stream)) << "the agent's text is in the stream: " << stream.substr(0, 400);
  // No run ends with 0 without a whole stream where one was asked for.
  if (o.rc == "0\n" && r.event != PREVIEW && r.form != DEVNULL) {
    EXPECT_TRUE(Whole(stream)) << "ended with 0 without a whole stream";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputLife, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

// The table itself: every row's name is its own, and a row that ends with
// 0 expects a whole stream unless it writes none (-preview, /dev/null).
TEST(OutputLifeTable, RowsAreDistinctAndNoneEndsWithZeroWithoutAWholeStream) {
  std::set<std::string> names;
  for (const Row& r : kRows) {
    EXPECT_TRUE(names.insert(RowName(r)).second) << RowName(r);
    if (r.rc == 0 && r.event != PREVIEW && r.form != DEVNULL) {
      EXPECT_TRUE(r.stands == WHOLE || r.stands == ROTATED || r.stands == FOLLOWED || r.stands == ON_MOUNT)
          << RowName(r);
    }
  }
}

}  // namespace
