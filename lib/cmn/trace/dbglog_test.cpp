// Shared log files: headers, the copy to the trace, limits, directories and their fall-backs.
#include "cmn/trace/dbglog.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "cmn/core/ctx.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

// The cases send entries to the shared logs from a child process and then read the log files, the
// console file and the child's trace back in the parent. The fixture builds the directories first;
// many cases then remove one, or plant a link, FIFO or foreign file, so that the choice of
// destination is tested along with the text. Settings changed inside a child end with it, while
// the files stay, so several children of one case can append to the same log. The path cases
// compare returned strings only.
const char kTag[] = "$Id: /src/lib/cmn/dbglog_test.cpp#1 $";

// Each case writes its logs in a child process below a temporary root: the
// log, server log and last-resort directories and a file that plays the
// console.
class DbgLogTest : public ::testing::Test {
 protected:
  // The directories exist before a child starts, so a case that needs a fall-back removes them
  // between SetUp and Run.
  void SetUp() override {
    mkdir(root_.file("log").c_str(), 0755);
    mkdir(root_.file("server").c_str(), 0755);
    mkdir(root_.file("tmp").c_str(), 0755);
  }

  // Runs in the child, ahead of the case's body, which may therefore still override a setting such
  // as cmnPanLog. The host name is fixed because kBanner contains it.
  void UseRoot() const {
    snprintf(cmnPanLog, sizeof cmnPanLog, "%s", root_.file("log").c_str());
    snprintf(cmnPanLogCM, sizeof cmnPanLogCM, "%s", root_.file("server").c_str());
    DbgLogTestSetPaths(root_.file("tmp").c_str(), root_.file("console").c_str());
    snprintf(cmnGlobal->hostName, sizeof cmnGlobal->hostName, "%s", "testhost");
  }

  // Runs `body` in a child with the root in place; the child's failures fail
  // the case.
  zt::TracedResult Run(const std::function<void()>& body) const {
    return zt::ChildRun([&] { UseRoot(); }, body);
  }

  std::string Log(const std::string& relative) const { return zt::ReadFile(root_.file(relative)); }

  zt::TempDir root_;
};

// The complete first line of a new log file. LongMessageIsCutWithDots also uses its length, so the
// text must match to the byte.
const char kBanner[] = "**********************  testhost  **********************\n";

TEST_F(DbgLogTest, NewDebugLogStartsWithTheBannerAndEachEntryWithItsHeader) {
  Run([] {
    DbgLogFull(kTag, 17, "FSBK", 4242, 0, nullptr, "first %d", 1);
    DbgLogFull(kTag, 18, "FSBK", 4242, 0, nullptr, "second");
  });
  std::string text = Log("log/debug.log");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(text.rfind(kBanner, 0), 0u) << text;
  EXPECT_EQ(zt::CountOf(text, "**********************  testhost"), 1);
  // The pid, thread and line in the header are the arguments of the call (4242, 0, 17), not those
  // of the child. The source comes from kTag without its "$Id: /src" and "#1 $" parts.
  std::regex entry(
      "\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  FSBK\\.4242\\.0 \\[\"/lib/cmn/dbglog_test\\.cpp\":17\\] "
      "A\\.09\\.00 b114\nfirst 1\n");
  EXPECT_TRUE(std::regex_search(text, entry)) << text;
  EXPECT_NE(text.find("\":18] A.09.00 b114\nsecond\n"), std::string::npos) << text;
  struct stat sb;
  ASSERT_EQ(stat(root_.file("log/debug.log").c_str(), &sb), 0);
  // The full 0666 is expected whatever the umask, so that processes of other users can append too;
  // the last-resort directory follows another rule, tested below.
  EXPECT_EQ(sb.st_mode & 0777, 0666u);
}

TEST_F(DbgLogTest, DebugLogEntryIsCopiedToTheTraceAndAnotherLogsAtLevel30) {
  auto r = Run([] {
    DbgLogFull(kTag, 5, "FSBK", 1, 0, nullptr, "to the trace too");
    DbgLogFull(kTag, 6, "FSBK", 1, 0, "inet.log", "only in inet.log");
  });
  EXPECT_EQ(zt::CountOf(zt::Unexpected(r), "to the trace too"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "only in inet.log"), 0) << r.trace;  // level 30 is off
  EXPECT_NE(Log("log/inet.log").find("only in inet.log\n"), std::string::npos);
  // An entry for a named log must not turn up in debug.log as well.
  EXPECT_EQ(Log("log/debug.log").find("only in inet.log"), std::string::npos);
}

TEST_F(DbgLogTest, EmptyFormatWritesOnlyTheHeader) {
  // Passed through a variable because DbgLogFull has the printf format attribute, with which a
  // compiler may warn about an empty literal format.
  const char* empty = "";
  Run([&] { DbgLogFull(kTag, 9, "FSRS", 7, 0, "x.log", "%s", ""); });
  // A second child appends to the file the first one left, so both headers are counted below.
  Run([&] { DbgLogFull(kTag, 9, "FSRS", 7, 0, "x.log", empty); });
  std::string text = Log("log/x.log");
  EXPECT_EQ(zt::CountOf(text, "b114\n"), 2) << text;
  // The file ends right after the header's own newline: an empty message adds no blank line.
  EXPECT_EQ(text.substr(text.size() - 5), "b114\n") << text;
}

TEST_F(DbgLogTest, LongMessageIsCutWithDots) {
  Run([] {
    std::string big(5000, 'y');
    DbgLogFull(kTag, 1, "FSBK", 1, 0, "big.log", "%s", big.c_str());
  });
  std::string text = Log("log/big.log");
  // Without this check a shorter text would make size() - 4 wrap around and substr throw.
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text.substr(text.size() - 4), "...\n");
  // The 4095 characters cover header, message, dots and newline together, so fewer than 4095 of
  // the 5000 'y' survive. The banner does not count towards the limit.
  EXPECT_EQ(text.size(), strlen(kBanner) + 4095u);  // banner, then one full buffer
}

TEST_F(DbgLogTest, BadStringArgumentGivesTheFaultText) {
  Run([] {
    // With PROT_NONE every read of the page faults, so "%s" fails on its first byte.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    DbgLogFull(kTag, 1, "FSBK", 1, 0, "bad.log", "value %s", static_cast<const char*>(page));
    char buffer[64];
    // DbgVsnprintfSafe takes a va_list, which only a variadic function can produce.
    auto call = [&](const char* format, ...) {
      va_list ap;
      va_start(ap, format);
      int n = DbgVsnprintfSafe(buffer, sizeof buffer, format, ap);
      va_end(ap);
      return n;
    };
    // After the fault the result is the length of the raw format: "arg %s" has 6 characters.
    EXPECT_EQ(call("arg %s", static_cast<const char*>(page)), 6);
    EXPECT_STREQ(buffer, "arg %s");
    // A good call straight after a fault must format normally, which shows that the fault handling
    // leaves nothing behind.
    EXPECT_EQ(call("n=%d", 12), 4);
    EXPECT_STREQ(buffer, "n=12");
    munmap(page, 4096);
  });
  std::string text = Log("log/bad.log");
  EXPECT_NE(text.find("Got SIGSEGV while printing debug message.\nThe format string was:\n\"value %s\"\n"),
            std::string::npos)
      << text;
}

TEST_F(DbgLogTest, ServerLogsGoToTheServerLogDirectory) {
  // The prefix matches in any letter case, and in the next call with backslashes and a leading
  // separator.
  Run([] { DbgLogFull(kTag, 1, "BSM", 1, 0, "Server/sm.log", "in server dir"); });
  EXPECT_NE(Log("server/sm.log").find("in server dir"), std::string::npos);
  Run([] { DbgLogFull(kTag, 1, "BSM", 1, 0, "\\server\\sm2.log", "backslashes"); });
  EXPECT_NE(Log("server/sm2.log").find("backslashes"), std::string::npos);
  // Without the server directory the rest of the name goes to the log directory.
  unlink(root_.file("server/sm.log").c_str());
  unlink(root_.file("server/sm2.log").c_str());
  // rmdir removes only an empty directory, hence the two unlinks before it.
  ASSERT_EQ(rmdir(root_.file("server").c_str()), 0);
  Run([] { DbgLogFull(kTag, 1, "BSM", 1, 0, "server/sm3.log", "moved"); });
  // The "server/" part is dropped here, not looked up as a subdirectory of the log directory.
  EXPECT_NE(Log("log/sm3.log").find("moved"), std::string::npos);
}

TEST_F(DbgLogTest, MissingLogDirectoryFallsBackToTheLastResort) {
  rmdir(root_.file("log").c_str());
  Run([] { DbgLogFull(kTag, 1, "FSBK", 1, 0, nullptr, "fallback"); });
  std::string text = Log("tmp/debug.log");
  EXPECT_NE(text.find("fallback"), std::string::npos);
  struct stat sb;
  ASSERT_EQ(stat(root_.file("tmp/debug.log").c_str(), &sb), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back.
  // With a umask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(sb.st_mode & 0777, 0666u & ~(unsigned)[] { mode_t m = umask(0); umask(m); return m; }());
}

// A log directory that is the last-resort directory under another name (as
// "/tmp" is after a start-up without install tree) keeps the rules of that
// directory: a new log keeps the creator's umask, and a file of another user
// is not appended to.
TEST_F(DbgLogTest, LogDirectoryThatIsTheLastResortKeepsItsRules) {
  Run([&] {
    umask(022);
    // The added "/." makes the path a different string for the same directory, so comparing the
    // names would not recognise it.
    snprintf(cmnPanLog, sizeof cmnPanLog, "%s/.", root_.file("tmp").c_str());
    DbgLogFull(kTag, 1, "FSBK", 1, 0, nullptr, "new in tmp");
  });
  struct stat sb;
  ASSERT_EQ(stat(root_.file("tmp/debug.log").c_str(), &sb), 0);
  // 0666 less the umask 022; an ordinary log directory would give 0666.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_NE(Log("tmp/debug.log").find("new in tmp"), std::string::npos);

  // The checks above need no privileges and have already run; only chown to another user needs
  // root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  zt::WriteFile(root_.file("tmp/foreign.log"), "someone else's\n");
  ASSERT_EQ(chown(root_.file("tmp/foreign.log").c_str(), 12345, 12345), 0);
  zt::WriteFile(root_.file("console"), "");
  Run([&] {
    snprintf(cmnPanLog, sizeof cmnPanLog, "%s/.", root_.file("tmp").c_str());
    DbgLogFull(kTag, 1, "FSBK", 1, 0, "foreign.log", "not into a foreign file");
  });
  EXPECT_EQ(zt::ReadFile(root_.file("tmp/foreign.log")), "someone else's\n");
  EXPECT_NE(zt::ReadFile(root_.file("console")).find("not into a foreign file"), std::string::npos);
}

TEST_F(DbgLogTest, NothingWritableDropsTheEntryAndLaterEntriesTryAgain) {
  rmdir(root_.file("log").c_str());
  rmdir(root_.file("tmp").c_str());
  Run([&] {
    // EDOM is a value that file calls do not set, so finding it afterwards shows that errno was
    // restored.
    errno = EDOM;
    DbgLogFull(kTag, 1, "FSBK", 1, 0, nullptr, "dropped");
    EXPECT_EQ(errno, EDOM);
    // Made in the same child, so the second entry shows that a failed open is not remembered.
    mkdir(root_.file("log").c_str(), 0755);
    DbgLogFull(kTag, 1, "FSBK", 1, 0, nullptr, "kept");
  });
  std::string text = Log("log/debug.log");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}

// System-call faults while a shared log is opened and written: where the
// entry lands (the log directory, the last resort, the console or nowhere),
// that errno is kept for the caller and no descriptor is left open.
TEST_F(DbgLogTest, SystemCallFaultsOfTheLogOpen) {
  using Id = CmnSysId;
  // Each row plans its faults and names the one file that must hold the entry. A refused open
  // moves on to the next directory, while a failed fstat, which comes after a successful open,
  // leads to the console.
  struct Case {
    const char* what;
    std::function<void(zt::SysFaults&)> plan;
    const char* landsIn;  // the file that holds the entry; NULL: none does
  } cases[] = {
      {"a refused open falls back to the last resort",
       [](zt::SysFaults& f) { f.Fail(Id::open, EACCES).Path("debug.log"); }, "tmp/debug.log"},
      {"no directory that opens drops the entry",
       [](zt::SysFaults& f) { f.Fail(Id::open, EMFILE, 1, 2).Path("debug.log"); }, nullptr},
      {"a failed fstat sends the entry to the console", [](zt::SysFaults& f) { f.Fail(Id::fstat, EIO); }, "console"},
      {"interrupted and short writes still write the whole entry",
       [](zt::SysFaults& f) { f.Interrupt(Id::write, 2).Short(Id::write, 5, 3); }, "log/debug.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what earlier rows wrote, since the counts below expect exactly one entry.
    for (const char* f : {"log/debug.log", "tmp/debug.log", "console"}) unlink(root_.file(f).c_str());
    zt::WriteFile(root_.file("console"), "");
    Run([&] {
      std::set<int> before = zt::OpenFds();
      {
        zt::SysFaults faults;
        c.plan(faults);
        errno = EDOM;
        DbgLogFull(kTag, 1, "FSBK", 1, 0, nullptr, "the entry %s", "in full");
        EXPECT_EQ(errno, EDOM);
        // Guards against a row that passes only because its fault was never reached.
        EXPECT_GT(faults.Injected(), 0);
      }
      // Compared after the block has ended, when the fault injection object is gone.
      EXPECT_EQ(zt::OpenFds(), before);
    });
    for (const char* f : {"log/debug.log", "tmp/debug.log", "console"}) {
      bool here = c.landsIn != nullptr && strcmp(f, c.landsIn) == 0;
      // Exactly one, not at least one: an entry repeated after an interrupted or short write would
      // fail too. With landsIn NULL all three files must be without it.
      EXPECT_EQ(zt::CountOf(Log(f), "the entry in full"), here ? 1 : 0) << f;
    }
  }
}

TEST_F(DbgLogTest, PlantedSymbolicLinkIsNeverFollowed) {
  zt::WriteFile(root_.file("victim"), "precious\n");
  // The target exists and is writable, so an open that followed the link would succeed and change
  // it.
  ASSERT_EQ(symlink(root_.file("victim").c_str(), root_.file("log/debug.log").c_str()), 0);
  zt::WriteFile(root_.file("console"), "");
  Run([] { DbgLogFull(kTag, 1, "FSBK", 1, 0, nullptr, "not through the link"); });
  EXPECT_EQ(zt::ReadFile(root_.file("victim")), "precious\n");
  EXPECT_NE(zt::ReadFile(root_.file("console")).find("not through the link"), std::string::npos);
}

TEST_F(DbgLogTest, NonRegularFileSendsTheEntryToTheConsole) {
  // Nobody reads this FIFO, and a plain write-only open of one waits for a reader; a log open that
  // waited would hang the case.
  ASSERT_EQ(mkfifo(root_.file("log/fifo.log").c_str(), 0600), 0);
  mkdir(root_.file("log/dir.log").c_str(), 0755);
  zt::WriteFile(root_.file("console"), "");
  Run([] {
    DbgLogFull(kTag, 1, "FSBK", 1, 0, "fifo.log", "not into a fifo");
    DbgLogFull(kTag, 1, "FSBK", 1, 0, "dir.log", "not into a directory");
  });
  std::string console = zt::ReadFile(root_.file("console"));
  EXPECT_NE(console.find("not into a fifo"), std::string::npos) << console;
  EXPECT_NE(console.find("not into a directory"), std::string::npos) << console;
}

TEST_F(DbgLogTest, ForeignFileInTheLastResortDirectoryIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  rmdir(root_.file("log").c_str());
  zt::WriteFile(root_.file("tmp/debug.log"), "someone else's\n");
  // The child runs as root and could write this file, so only the check of the owner keeps the
  // entry out.
  ASSERT_EQ(chown(root_.file("tmp/debug.log").c_str(), 12345, 12345), 0);
  zt::WriteFile(root_.file("console"), "");
  Run([] { DbgLogFull(kTag, 1, "FSBK", 1, 0, nullptr, "not into a foreign file"); });
  EXPECT_EQ(zt::ReadFile(root_.file("tmp/debug.log")), "someone else's\n");
  EXPECT_NE(zt::ReadFile(root_.file("console")).find("not into a foreign file"), std::string::npos);
}

TEST_F(DbgLogTest, AppendWithoutHeader) {
  Run([] {
    DbgLog("plain.log", "line %d", 1);
    DbgLog("plain.log", "line %d", 2);
  });
  // The whole file is compared: a new log gets the banner even without entry headers, and each
  // call adds its own newline.
  EXPECT_EQ(Log("log/plain.log"), std::string(kBanner) + "line 1\nline 2\n");
}

// A header-less debug.log entry is not copied to the trace, and it frees the
// busy bit: the headed entry after it is written (and copied) as usual.
TEST_F(DbgLogTest, HeaderlessDebugLogEntryIsNotCopiedAndFreesTheLog) {
  auto r = Run([] {
    DbgLog(nullptr, "plain %d", 1);
    DbgLogFull(kTag, 3, "FSBK", 1, 0, nullptr, "headed");
    // Shows that the headed entry, too, frees the log for the next one.
    DbgLog(nullptr, "plain %d", 2);
  });
  std::string text = Log("log/debug.log");
  EXPECT_EQ(zt::CountOf(text, "plain 1\n"), 1) << text;
  EXPECT_EQ(zt::CountOf(text, "headed\n"), 1) << text;
  EXPECT_EQ(zt::CountOf(text, "plain 2\n"), 1) << text;
  EXPECT_EQ(zt::CountOf(r.trace, "plain"), 0) << r.trace;
  EXPECT_EQ(zt::CountOf(zt::Unexpected(r), "headed"), 1) << r.trace;
}

TEST_F(DbgLogTest, LogPath) {
  Run([&] {
    char path[1024];
    EXPECT_EQ(std::string(DbgLogPath(path, "inet.log")), root_.file("log") + "/inet.log");
    // Leading slashes are skipped and the prefix matches in any case; the next line shows that
    // "server" without a slash after it is an ordinary name.
    EXPECT_EQ(std::string(DbgLogPath(path, "//SERVER/x.log")), root_.file("server") + "/x.log");
    EXPECT_EQ(std::string(DbgLogPath(path, "serverx.log")), root_.file("log") + "/serverx.log");
  });
}

// Each result is compared before the next call, which reuses the buffer.
TEST(DbgSourceName, RevisionStrings) {
  EXPECT_STREQ(DbgSourceName(nullptr), "");
  // "/src" is dropped from a path that starts with "/src/".
  EXPECT_STREQ(DbgSourceName("$Id: /src/lib/cmn/x.cpp#3 $"), "/lib/cmn/x.cpp");
  // Any keyword is accepted, several blanks are skipped and the path ends at '#'. A path outside
  // "/src/" stays whole.
  EXPECT_STREQ(DbgSourceName("$Header:   /other/y.cpp#1 2020/01/01 $"), "/other/y.cpp");
  EXPECT_STREQ(DbgSourceName("plain"), "plain");
  // Without a blank after the keyword there is no path to cut out, so the tag comes back
  // unchanged.
  EXPECT_STREQ(DbgSourceName("$NoBlank"), "$NoBlank");
}

}  // namespace
