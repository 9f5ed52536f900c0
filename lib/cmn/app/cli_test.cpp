// Command-line helpers: keywords, command output, result protocol, start-up, MCM host, command mode, periods.
#include "cmn/app/cli.h"
#include "cmn/app/clicmdmode.h"
#include "cmn/app/cliexec.h"
#include "cmn/app/clikeyword.h"
#include "cmn/app/cliperiod.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/app/cmninit.h"
#include "cmn/app/patchver.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/nlstest.h"
#include "cmn/var/varstr.h"

namespace {

// Exercises the command-line helpers, from pure look-ups in keyword tables to prompts on a
// terminal. Look-ups run in the test process; tests that mark errors, replace standard input or
// may end the process run their code in a child. Expectations that fail in a child do not reach
// the parent, so such a child turns HasFailure into its exit code and the parent checks that.
// Several tests remove the message catalogue and recognise a message by the set and number in its
// failure text.
struct MatchCase {
  const char* word;
  const char* keyword;
  int match;
};

// The "[" marks the shortest accepted abbreviation: "ver[sion" takes "ver" up to "version", but
// neither "ve" nor "verx". With "[" in front nothing is required, so an empty or null word
// matches. A value is accepted only behind the complete keyword with its colon, which is why
// "sl:30" fails against "sl[eep:".
TEST(CliMatchKeywordTest, AbbreviationsCaseAndValues) {
  const MatchCase cases[] = {
      {"ver", "ver[sion", 1},     {"vers", "ver[sion", 1},     {"VERSION", "ver[sion", 1},
      {"version", "ver[sion", 1}, {"ve", "ver[sion", 0},       {"versions", "ver[sion", 0},
      {"verx", "ver[sion", 0},    {"version", "version", 1},   {"VeRsIoN", "version", 1},
      {"vers", "version", 0},     {"", "[any", 1},             {"", "any", 0},
      {"a", "A[bc", 0},           // an upper-case keyword letter never matches
      {"sleep:30", "sl[eep:", 1},  // behind ":" comes a value
      {"sl:30", "sl[eep:", 0},    {"x:1", "x:", 1},            {"x1", "x:", 0},
      {nullptr, "[a", 1},         {"a", nullptr, 0},
  };
  // Null pointers are replaced in the failure message because streaming a null char pointer is
  // undefined.
  for (const MatchCase& c : cases)
    EXPECT_EQ(CliMatchKeyword(c.word, c.keyword), c.match)
        << (c.word ? c.word : "(null)") << " / " << (c.keyword ? c.keyword : "(null)");
}

// A few rows in the manner of the backup agents' option table.
const CliKeyword kTable[] = {
    {1, "help", 0},         {2, "deb[ug", CLI_NEGATABLE}, {3, "ver[sion", 0}, {4, "no_vss", 0},
    {5, "vss", CLI_NEGATABLE}, {6, "tr[ee", 0},           {6, "trace", 0},   {7, "no_", 0},
};
// The expected ids below depend on the rows: "no_vss" is a keyword of its own beside the negatable
// "vss", two rows share id 6, and "no_" is a complete keyword.
const int kRows = (int)(sizeof kTable / sizeof kTable[0]);

// The literal row wins for "no_vss" (id 4, not negated), while "NO_VSS" comes out as the negated
// "vss" (id 5). "help" lacks CLI_NEGATABLE, so "no_help" is not found, yet the negation is still
// reported.
TEST(CliFindOptionTest, NegationAbbreviationsAndAmbiguity) {
  struct Case {
    const char* word;
    int id;
    int negated;
  } cases[] = {
      {"debug", 2, 0}, {"deb", 2, 0},    {"no_debug", 2, 1}, {"NO_deb", 2, 1}, {"No_DEBUG", 2, 1},
      {"help", 1, 0},  {"no_help", -1, 1}, {"no_vss", 4, 0}, {"NO_VSS", 5, 1}, {"version", 3, 0},
      {"no_", 7, 0},   {"unknown", -1, 0}, {"no_unknown", -1, 1},
  };
  for (const auto& c : cases) {
    // The start value 99 shows that the flag is written even when no row is found: "unknown" must
    // turn it into 0. An ambiguous word, further down, must leave the 99 alone.
    int negated = 99;
    EXPECT_EQ(CliFindOption(c.word, kTable, kRows, &negated), c.id) << c.word;
    EXPECT_EQ(negated, c.negated) << c.word;
  }
  EXPECT_EQ(CliFindOption("tree", kTable, kRows, nullptr), 6);
  EXPECT_EQ(CliFindOption("trace", kTable, kRows, nullptr), 6);
  // "li" reaches only the first row and "liste" only the second, so both give 9. "list" is the
  // first keyword in full but also abbreviates the second, and a full match does not take
  // precedence, hence -2.
  const CliKeyword same[] = {{9, "li[st", 0}, {9, "lis[ten", 0}};
  int negated = 99;
  EXPECT_EQ(CliFindOption("lis", same, 2, &negated), -2);  // two rows, one id: still ambiguous
  EXPECT_EQ(negated, 99);
  EXPECT_EQ(CliFindOption("list", same, 2, nullptr), -2);
  EXPECT_EQ(CliFindOption("liste", same, 2, nullptr), 9);
  EXPECT_EQ(CliFindOption("li", same, 2, nullptr), 9);
  EXPECT_EQ(CliFindOption("x", nullptr, 0, nullptr), -1);
}

// The result is an index into argv. "debug" at 1 has no dash and is passed over, so id 2 is found
// at 3 as "-no_deb", negated, before the plain "-debug" at 4.
TEST(CliFindArgOptionTest, FirstDashedArgumentOfTheId) {
  const char* argv[] = {"fsbk", "debug", "-help", "-no_deb", "-debug", nullptr};
  int negated = 99;
  EXPECT_EQ(CliFindArgOption(5, argv, kTable, kRows, 2, &negated), 3);
  EXPECT_EQ(negated, 1);
  EXPECT_EQ(CliFindArgOption(5, argv, kTable, kRows, 1, &negated), 2);
  EXPECT_EQ(negated, 0);
  EXPECT_EQ(CliFindArgOption(5, argv, kTable, kRows, 3, &negated), -1);
  EXPECT_EQ(CliFindArgOption(0, nullptr, kTable, kRows, 3, nullptr), -1);
}

// The index names the option and the argument after it is examined. Index 4 is the last one, so
// nothing follows and the answer is 0; index -1 looks at argv[0], "prog", which has no dash.
TEST(CliHasValueTest, NextArgumentWithoutDash) {
  const char* argv[] = {"prog", "-tree", "/home", "-debug", "-x", nullptr};
  EXPECT_EQ(CliHasValue(1, 5, argv), 1);
  EXPECT_EQ(CliHasValue(2, 5, argv), 0);
  EXPECT_EQ(CliHasValue(4, 5, argv), 0);
  EXPECT_EQ(CliHasValue(-1, 5, argv), 1);
}

class CliExecuteTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    zt::WriteFile(path, "#!/bin/sh\n" + body);
    // The "#!" line takes effect only when the file has execute permission.
    chmod(path.c_str(), 0755);
    return path;
  }
  zt::TempDir dir;
};

// The script ends its first line with a newline and its second without one, so "one\ntwo" shows
// that the output is passed on unchanged. Both runners return the script's exit status, 3.
TEST_F(CliExecuteTest, CollectsTheOutputAndGivesTheExitCode) {
  Script("two.sh", "echo one\nprintf two\nexit 3\n");
  const char* argv[] = {"two.sh", nullptr};
  char* out = nullptr;
  EXPECT_EQ(CliExecute(dir.path().c_str(), 1, argv, &out), 3);
  EXPECT_EQ(zt::Take(out), "one\ntwo");
  out = nullptr;
  EXPECT_EQ(CliExecuteEx(dir.path().c_str(), 1, argv, &out), 3);
  EXPECT_EQ(zt::Take(out), "one\ntwo");
}

TEST_F(CliExecuteTest, RunnerFailureComesFirst) {
  const char* argv[] = {"missing", nullptr};
  char* out = nullptr;
  EXPECT_EQ(CliExecute(dir.path().c_str(), 1, argv, &out), -3);
  EXPECT_EQ(zt::Take(out), "");  // a text even without output
  Script("quiet.sh", "exit 0\n");
  const char* quiet[] = {"quiet.sh", nullptr};
  // A null output pointer is accepted, and the exit code still comes back.
  EXPECT_EQ(CliExecute(dir.path().c_str(), 1, quiet, nullptr), 0);
}

// Texts are joined just as they come: the newline between "a" and "b" belongs to the first text. A
// null text adds nothing and still counts as success.
TEST(CliOutputToStringTest, AppendsLines) {
  Variant v = {};
  EXPECT_EQ(CliOutputToString(&v, "a\n"), 0);
  EXPECT_EQ(CliOutputToString(&v, nullptr), 0);
  EXPECT_EQ(CliOutputToString(&v, "b"), 0);
  EXPECT_STREQ(CmnVarGetString(&v), "a\nb");
  CmnVarFree(&v);
}

std::string Report(int code, const char* info) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  CliUtilReport(f, code, info);
  // The memory stream settles buf and size only on a flush or close, so it is closed before they
  // are read. The buffer then belongs to the caller, hence the free below.
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

TEST(CliUtilReportTest, ResultProtocol) {
  zt::ChildResult r = zt::RunInChild([] {
    // An error marked earlier in the process would replace the negative code in the next call,
    // which expects 0.
    ErhClear("t", 1);
    EXPECT_EQ(Report(-1, nullptr), "*RETVAL*0\n");
    EXPECT_EQ(Report(5, "done"), "*RETVAL*5\ndone\n");
    ErhMark(1012, ENOENT, "Test", ERH_SEV_MAJOR, "t", 1);
    std::string sys = ErhGetErrorPtr()->sysErrText;
    EXPECT_FALSE(sys.empty());
    // Any negative code, -7 as well as -300, is replaced by the marked 1012. The text of ENOENT
    // comes before the caller's own text, and an empty info adds no line.
    EXPECT_EQ(Report(-7, "more"), "*RETVAL*1012\n" + sys + "\nmore\n");
    EXPECT_EQ(Report(-300, ""), "*RETVAL*1012\n" + sys + "\n");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The null text falls back to ErhGetErrorText, which supplies the second expected line.
TEST(CliPrintErrorTest, TextOrTheMarkedError) {
  zt::ChildResult r = zt::RunInChild([] {
    CliPrintError("plain text");
    ErhMark(2000, 0, "Test", ERH_SEV_MAJOR, "t", 1);
    CliPrintError(nullptr);
    return 0;
  });
  EXPECT_EQ(r.err, "plain text\nMarked error: 2000\n");
}

// Points the catalogue at a folder that holds none (the install root of the
// build has one): every message is then its look-up's failure text, which
// names its set and number.
void WithoutCatalogue() {
  // The folder object is static because cmnPanNls goes on naming it after the return. The path is
  // changed for the whole process and is not set back here.
  static zt::TempDir none;
  snprintf(cmnPanNls, sizeof cmnPanNls, "%s", none.path().c_str());
  NlsCloseAll();
}

TEST(CliAskYesNoTest, NoWithoutACatalogueYesList) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("in"), "y\n");
  zt::ChildResult r = zt::RunInChild([&] {
    WithoutCatalogue();
    int fd = open(dir.file("in").c_str(), O_RDONLY);
    // Descriptor 0 is replaced in the child only, so the parent keeps its own standard input.
    dup2(fd, 0);
    return CliAskYesNo("Sure? ");
  });
  EXPECT_EQ(r.out, "Sure? ");
  EXPECT_EQ(r.exitCode, 0);
}

// With a catalogue the yes-words are found without regard to case; the
// first word of a list (position 0) is not a yes.
TEST(CliAskYesNoTest, AnswersFromTheCatalogueLists) {
  zt::TempDir dir;
  // "Y\r\n" shows that a carriage return before the newline does not spoil the match, and "ja"
  // that the second list, from 4600 on, is searched too. "n" finds position 0 and an empty line
  // finds nothing; both give 0.
  for (auto [answer, yes] : {std::pair<const char*, int>{"yes\n", 1}, {"Y\r\n", 1}, {"ja\n", 1}, {"n\n", 0},
                             {"maybe\n", 0}, {"\n", 0}}) {
    zt::WriteFile(dir.file("in"), answer);
    zt::ChildResult r = zt::RunInChild([&] {
      zt::UseTestCatalogue(dir.file("nls"), {{149, 4400, "N"},
                                             {149, 4401, "Y"},
                                             {149, 4402, "YES"},
                                             {149, 4403, ""},
                                             {149, 4600, "NEIN"},
                                             {149, 4601, "JA"},
                                             {149, 4602, ""}});
      int fd = open(dir.file("in").c_str(), O_RDONLY);
      dup2(fd, 0);
      return CliAskYesNo("? ");
    });
    EXPECT_EQ(r.exitCode, yes) << answer;
  }
}

TEST(CliSmallHelpersTest, ProgressDotAndVersion) {
  zt::ChildResult r = zt::RunInChild([] {
    CliProgressDot();
    CliProgressDot();
    return CliPrintVersion() >= 0 ? 0 : 1;
  });
  char line[256];
  // The expected line is built by the same call CliPrintVersion makes, so the test holds no
  // version text that would have to be kept up to date.
  UnpackPatchVersion(255, line);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("..") + line + "\n");
}

// The library starts in a child with the install tree in a temporary root:
// client configuration, catalogues and logs.
class CliInitTest : public ::testing::Test {
 protected:
  // Only the tree is made here. A test in which CliInit is to succeed must write a locale
  // catalogue as well; without one the process ends.
  void SetUp() override { zt::MakeInstallRoot(root_); }

  zt::TempDir root_;
};

// The "-debug" words of the command line start the trace; the select word
// names this program, so it is traced.
TEST_F(CliInitTest, StartsUnderTheProgramNameAndTracesByTheDebugWords) {
  zt::WriteLocaleCatalogue(root_.file("nls"), "C", {{12, 1, "report"}});
  zt::TempDir traces;
  zt::ChildResult r = zt::RunInChild([&] {
    zt::UseInstallRoot(root_);
    // Drops settings inherited from the environment of the test run, so that they cannot mix with
    // the words on the command line.
    for (const char* name : {"ZR4DBG", "ZR4OPTS", "ZR4DBG_PATH"}) unsetenv(name);
    setenv("ZR4DBGDIR", traces.path().c_str(), 1);
    // The words behind "-debug" are, in order, the ranges, the file postfix and the select word;
    // the getters below return them. The unrelated "-x" is passed over, and the count 6 leaves out
    // the closing null pointer.
    const char* argv[] = {"prog", "-x", "-debug", "1-99", "post", "clitest", nullptr};
    EXPECT_EQ(CliInit(6, argv, "CLITEST"), 0);
    EXPECT_STREQ(CmnGetProgName(), "CLITEST");
    EXPECT_STREQ(CmnGetAppArg(), "");
    EXPECT_EQ(CmnIsInitialized(), 1);
    EXPECT_EQ(ErhGetErrorPtr()->reportLevel, 0);
    // The process id is appended to the ranges given. This runs in the child, so getpid() is the
    // id of the traced process.
    EXPECT_EQ(DbgGetRanges(), "1-99,ID:" + std::to_string(getpid()));
    EXPECT_STREQ(DbgGetPostfix(), "post");
    EXPECT_STREQ(DbgGetSelect(), "clitest");
    EXPECT_NE(DbgGetStream(), nullptr);
    // Ends the trace before the child exits; the parent looks for the closing line in the file
    // afterwards.
    EXPECT_EQ(CmnExit(), 0);
    EXPECT_EQ(DbgIsActive(), 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::string path = zt::TraceFileIn(traces.path());
  // Must stop the test on an empty path: size() - 5 would wrap around and substr would throw.
  ASSERT_NE(path, "");
  EXPECT_EQ(path.substr(path.size() - 5), "_post") << path;
  std::string trace = zt::ReadFile(path);
  EXPECT_NE(trace.find("     PROGNAME: CLITEST\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("DEBUGGING ENDED PROPERLY"), std::string::npos) << trace;
}

// Without a message catalogue the library cannot start: the program says so
// and ends with exit code 3 instead of going on.
TEST_F(CliInitTest, MissingCatalogueEndsTheProcess) {
  zt::ChildResult r = zt::RunInChild([&] {
    zt::UseInstallRoot(root_);
    const char* argv[] = {"prog", nullptr};
    CliInit(1, argv, "CLITEST");
    // Reached only if CliInit returns, and the exit code would then be 0 instead of 3.
    fputs("returned", stdout);
    return 0;
  });
  // Before the message comes the catalogue's own unexpected-event trace.
  const std::string message = "Cannot open desired message catalog!\nAborting!\n";
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_GE(r.err.size(), message.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
  EXPECT_EQ(r.out, "");
}

// The manager-of-managers file lies in the server configuration directory
// of the test install root.
class CliMcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = cmnPanBase;
    const std::string suffix = "/opt/zelt";
    // The base must be longer than the suffix, not equal to it: a plain "/opt/zelt" would leave an
    // empty root, and the path built below would then be the system's own "/etc/opt/zelt". The
    // check also keeps the position passed to compare from wrapping.
    ASSERT_GT(base.size(), suffix.size());
    ASSERT_EQ(base.compare(base.size() - suffix.size(), suffix.size(), suffix), 0) << base;
    // For example, "/r/opt/zelt" gives "/r/etc/opt/zelt/server/cell".
    cell = base.substr(0, base.size() - suffix.size()) + "/etc/opt/zelt/server/cell";
    // Has to come before the first mkdir and unlink, so that nothing outside the test folders is
    // created or removed.
    ASSERT_TRUE(zt::InTestArea(cell)) << cell << " lies outside the build and temporary folders";
    // Creates the parents from the top: for "/r/etc" it tries "/" and "/r", and the mkdir after
    // the loop adds the last part. Results are ignored because folders that exist already make
    // mkdir fail.
    for (size_t k = 1; k != std::string::npos; k = cell.find('/', k + 1)) mkdir(cell.substr(0, k).c_str(), 0755);
    mkdir(cell.c_str(), 0755);
    file = cell + "/mom_server";
    // A file left by an earlier run would spoil the first case, which expects it to be missing.
    unlink(file.c_str());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion stopped SetUp, and file is still empty if
    // that happened early.
    if (!file.empty()) unlink(file.c_str());
  }
  std::string cell, file;
};

TEST_F(CliMcmTest, MissingEmptyAndNamedHost) {
  zt::ChildResult r = zt::RunInChild([&] {
    char* host = nullptr;
    EXPECT_EQ(CliReadMCMHost(&host), -1);
    EXPECT_EQ(ErhGetError(), 1012);
    // CliReadMCMHost clears the file reader's mark and sets its own with system error 0, so the
    // reason for the failed read must not show here.
    EXPECT_EQ(ErhGetErrorPtr()->sysErrno == 0 || ErhGetErrorPtr()->sysErrText[0] == '\0', true);
    EXPECT_EQ(ErhGetErrorPtr()->severity, ERH_SEV_CRITICAL);
    // Each case starts without a marked error. CliReadMCMHost does not clear a mark it finds on
    // entry, so the next check could otherwise see the earlier code.
    ErhClear("t", 1);
    zt::WriteFile(file, "  \n\t\n");
    EXPECT_EQ(CliReadMCMHost(&host), -1);
    EXPECT_EQ(ErhGetError(), 2000);
    ErhClear("t", 1);
    // The blanks and the newline go in StrTrim. The lower case comes from CmnExpandHostname, as
    // the fallback would return the name as written.
    zt::WriteFile(file, "  MoM.Example.COM \n");
    EXPECT_EQ(CliReadMCMHost(&host), 0);
    EXPECT_EQ(zt::Take(host), "mom.example.com");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Command mode on a pseudo-terminal: the child runs the prompt, the test
// types the answers.
struct ModeRun {
  // Stays -1 when the pipe, the fork or the reading of the child's answer fails.
  int result = -1;
  std::string buffer;
  std::string screen;
  // Seconds still pending on the alarm when the prompt returned; 0 when none was left running.
  unsigned alarmLeft = 0;
};

// The child gets the pseudo-terminal as its standard streams and returns its results through a
// separate pipe, so they do not mix with the screen output. The parent types first, drains the
// screen until the child is done, and only then reads the pipe.
ModeRun RunCommandMode(int mode, int seconds, const std::string& typed, bool interrupt = false) {
  ModeRun run;
  int result[2];
  if (pipe(result) != 0) return run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(result[0]);
    WithoutCatalogue();
    CliSetSigintHandler(CliCommandModeIntr);
    // The "x" lets a test see that the prompt empties the buffer when a command has no argument.
    char buf[256] = "x";
    int rc = CliCommandMode("prompt>", mode, buf, seconds);
    // alarm(0) cancels a pending alarm and returns its remaining seconds, so it has to follow the
    // prompt directly.
    unsigned left = alarm(0);
    char out[512];
    int n = snprintf(out, sizeof out, "%d %u %d %s", rc, left, commandModeSet, buf);
    ssize_t w = write(result[1], out, (size_t)n);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(w == n ? 0 : 1);
  }
  // The parent's copy of the write end must be closed, or the read loop on the pipe would never
  // see end of file.
  close(result[1]);
  if (pid < 0) return run;
  if (!typed.empty()) {
    ssize_t w = write(master, typed.data(), typed.size());
    (void)w;
  }
  // Drain the terminal so that the child never blocks on its output.  To
  // interrupt, CTRL-C is sent once the prompt is complete, and again while
  // the child goes on, in case it came before the read.
  char chunk[4096];
  // Both modes allow about 20 seconds of silence: one poll of 20000 ms, or 100 polls of 200 ms
  // when interrupting. The short polls give the signal a chance to be repeated.
  for (int quiet = 0; quiet < 100;) {
    struct pollfd pf = {master, POLLIN, 0};
    int r = poll(&pf, 1, interrupt ? 200 : 20000);
    if (r == 0) {
      if (!interrupt) break;
      quiet++;
    } else {
      ssize_t n = read(master, chunk, sizeof chunk);
      // On Linux, reading the master side fails once the child has closed the terminal, so an
      // error is a normal end here, like 0.
      if (n <= 0) break;
      run.screen.append(chunk, (size_t)n);
    }
    // The child is reaped only after this loop, so its pid cannot have passed to another process
    // even if it has already ended.
    if (interrupt && run.screen.find("message #26 in set 30") != std::string::npos) kill(pid, SIGINT);
  }
  std::string answer;
  ssize_t n;
  while ((n = read(result[0], chunk, sizeof chunk)) > 0) answer.append(chunk, (size_t)n);
  close(result[0]);
  close(master);
  waitpid(pid, nullptr, 0);
  int rc = -1, set = -1;
  unsigned left = 0;
  char buf[257] = "";
  // Three values are enough because %s converts nothing when the buffer is empty. It also stops at
  // white space, so only the first word of an argument arrives; the width 256 leaves room for the
  // terminator in buf.
  if (sscanf(answer.c_str(), "%d %u %d %256s", &rc, &left, &set, buf) >= 3) {
    run.result = rc;
    run.alarmLeft = left;
    run.buffer = buf;
  }
  return run;
}

// A bare "mount" is refused and leads to a second prompt; "mou tape1" is accepted, with the
// argument alone in the buffer.
TEST(CliCommandModeTest, MountNeedsItsArgument) {
  ModeRun r = RunCommandMode(CLI_CMD_MOUNT, 30, "mount\nmou tape1\n");
  EXPECT_EQ(r.result, CLI_CMD_MOUNT);
  EXPECT_EQ(r.buffer, "tape1");
  EXPECT_EQ(r.alarmLeft, 0u);  // no alarm is left behind
  EXPECT_GE(zt::CountOf(r.screen, "message #21 in set 30"), 2);  // prompted twice
}

// "abort" is outside the mode, "bogus" is unknown and the third line is empty, so each prompts
// again. "CON" then succeeds although the mode names only mount, which makes four prompts.
TEST(CliCommandModeTest, KeywordsTheModeDoesNotAllowPromptAgain) {
  ModeRun r = RunCommandMode(CLI_CMD_MOUNT, 30, "abort\nbogus\n\nCON\n");
  EXPECT_EQ(r.result, CLI_CMD_CONTINUE);
  EXPECT_EQ(r.buffer, "");
  EXPECT_GE(zt::CountOf(r.screen, "message #21 in set 30"), 4);
  // Modes combine as bits. Cancel needs an argument like mount, so the bare "can" is passed over.
  r = RunCommandMode(CLI_CMD_ABORT | CLI_CMD_CANCEL, 30, "can\ncancel slot2\n");
  EXPECT_EQ(r.result, CLI_CMD_CANCEL);
  EXPECT_EQ(r.buffer, "slot2");
  r = RunCommandMode(CLI_CMD_ABORT, 30, "abo\n");
  EXPECT_EQ(r.result, CLI_CMD_ABORT);
  r = RunCommandMode(CLI_CMD_DISCONNECT, 30, "dis\n");
  EXPECT_EQ(r.result, CLI_CMD_DISCONNECT);
}

// Nothing is typed, so the one-second limit ends the prompt, with message 27 on the screen.
TEST(CliCommandModeTest, TimeOutContinues) {
  ModeRun r = RunCommandMode(CLI_CMD_MOUNT, 1, "");
  EXPECT_EQ(r.result, CLI_CMD_CONTINUE);
  EXPECT_NE(r.screen.find("message #27 in set 30"), std::string::npos);
  EXPECT_EQ(r.alarmLeft, 0u);
}

TEST(CliCommandModeTest, InterruptDisconnects) {
  ModeRun r = RunCommandMode(CLI_CMD_MOUNT, 30, "", true);
  EXPECT_EQ(r.result, CLI_CMD_DISCONNECT);
  EXPECT_EQ(r.alarmLeft, 0u);  // the prompt's alarm was cancelled
}

// The mode allows "abort" and the file contains it, yet the answer is continue: input that is no
// terminal is not taken as a command. The 1 and the "x" set beforehand show that the mode flag and
// the buffer are both reset.
TEST(CliCommandModeTest, StandardInputFromAFileContinuesAtOnce) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("in"), "abort\n");
  zt::ChildResult r = zt::RunInChild([&] {
    int fd = open(dir.file("in").c_str(), O_RDONLY);
    dup2(fd, 0);
    commandModeSet = 1;
    char buf[256] = "x";
    int rc = CliCommandModeDefault("prompt>", CLI_CMD_ABORT, buf);
    return rc == CLI_CMD_CONTINUE && commandModeSet == 0 && buf[0] == '\0' ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
}

// Without a catalogue every message is its lookup's failure text, which
// names the message number: enough to see which message was chosen.
bool Names(const char* text, int set, int number) {
  std::string want = "message #" + std::to_string(number) + " in set " + std::to_string(set);
  return std::string(text).find(want) != std::string::npos;
}

TEST(CliPeriodTextTest, MessageByType) {
  WithoutCatalogue();
  // The number is the base 100 plus an offset chosen by the type: 2 for type 0, 1 for type 1, 0
  // for type 2 and 12 for type 3. A type 2 period under one day falls back to the message of type
  // 0.
  EXPECT_TRUE(Names(CliPeriodText(40, 100, 0, 0, "a", "", 0, 0), 40, 102));
  EXPECT_TRUE(Names(CliPeriodText(40, 100, 1, 3600, "a", "b", 0, 0), 40, 101));
  EXPECT_TRUE(Names(CliPeriodText(40, 100, 2, 3 * 86400, "a", "", 0, 0), 40, 100));
  EXPECT_TRUE(Names(CliPeriodText(40, 100, 2, 3600, "a", "", 0, 0), 40, 102));  // less than a day
  EXPECT_TRUE(Names(CliPeriodText(40, 100, 3, 0, "a", "b", 0, 0), 40, 112));
  char* flagged = CliPeriodText(40, 100, 0, 0, "a", "", 0, 1);
  EXPECT_TRUE(Names(flagged, 40, 102));
  EXPECT_TRUE(Names(flagged, 30, 37));
  // Another type returns the buffer as it stands.
  std::string before = flagged;
  // The text was copied into a string first because the function returns the same buffer again;
  // comparing two pointers to it would prove nothing.
  EXPECT_EQ(std::string(CliPeriodText(40, 100, 9, 0, "", "", 0, 0)), before);
  EXPECT_LE(strlen(flagged), 255u);
}

TEST(CliPeriodTextTest, TextsCountsAndUnitsFromTheCatalogue) {
  zt::TempDir dir;
  zt::ChildResult r = zt::RunInChild([&] {
    zt::UseTestCatalogue(dir.file("nls"), {{30, 30, "day"},
                                           {30, 31, "days"},
                                           {30, 32, "week"},
                                           {30, 33, "weeks"},
                                           {30, 34, " (expired)"},
                                           {30, 37, " *"},
                                           {40, 100, "<%s:%d %s>"},
                                           {40, 101, "[%s|%s|%s]"},
                                           {40, 102, "[%s]"},
                                           {40, 112, "(%s/%s)"}});
    const int64_t day = 86400;
    EXPECT_STREQ(CliPeriodText(40, 100, 2, day, "a", "", 0, 0), "<a:1 day>");
    // Periods are cut to whole days, so the 5 extra seconds vanish. Multiples of seven days are
    // shown in weeks, as 7 and 14 days below, and a count of 1 takes the singular word.
    EXPECT_STREQ(CliPeriodText(40, 100, 2, 3 * day + 5, "a", "", 0, 0), "<a:3 days>");
    EXPECT_STREQ(CliPeriodText(40, 100, 2, 7 * day, "a", "", 0, 0), "<a:1 week>");
    EXPECT_STREQ(CliPeriodText(40, 100, 2, 14 * day, "a", "", 0, 1), "<a:2 weeks *>");
    // A start 30 days ago plus a period of 2 days lies in the past, which adds the expired text.
    EXPECT_STREQ(CliPeriodText(40, 100, 2, 2 * day, "a", "", time(nullptr) - 30 * day, 0), "<a:2 days (expired)>");
    EXPECT_STREQ(CliPeriodText(40, 100, 2, 3600, "a", "", 0, 0), "[a]");
    EXPECT_STREQ(CliPeriodText(40, 100, 0, 0, "", "b", 0, 1), "[] *");  // both texts when text 2 is given
    EXPECT_STREQ(CliPeriodText(40, 100, 3, 0, "a", "b", 0, 0), "(a/b)");
    std::string t1 = CliPeriodText(40, 100, 1, 0, "a", "b", 0, 0);
    EXPECT_EQ(t1.substr(0, 5), "[a|b|") << t1;
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(CliPeriodTextTest, RecordVariants) {
  WithoutCatalogue();
  CliPeriodRec r;
  CliPeriodRecInit(&r);
  EXPECT_EQ(r.type, -1);
  EXPECT_EQ(r.seconds, -1);
  EXPECT_EQ(r.countOverride, -1);
  EXPECT_STREQ(r.text1, "");
  r.set = 40;
  r.base = 100;
  r.type = 3;
  r.text1 = "a";
  // Without a second text type 3 takes offset 3, not the 12 it has with two texts.
  EXPECT_TRUE(Names(CliPeriodTextRec(r), 40, 103));
  r.type = 2;
  r.seconds = 14 * 86400;
  EXPECT_TRUE(Names(CliPeriodTextRec(r), 40, 100));
  // The variants of type 2 lie below the base: 96 for a count override, 97 for text3, 98 for text4
  // and 99 for both. The same record is changed step by step, so the override must go back to -1
  // before the texts are tried.
  r.countOverride = 2;
  EXPECT_TRUE(Names(CliPeriodTextRec(r), 40, 96));
  r.countOverride = -1;
  r.text3 = "t3";
  EXPECT_TRUE(Names(CliPeriodTextRec(r), 40, 97));
  r.text4 = "t4";
  EXPECT_TRUE(Names(CliPeriodTextRec(r), 40, 99));
  r.text3 = "";
  EXPECT_TRUE(Names(CliPeriodTextRec(r), 40, 98));
  r.text2 = "b";  // with text 2 the plain message again
  EXPECT_TRUE(Names(CliPeriodTextRec(r), 40, 100));
}

}  // namespace
