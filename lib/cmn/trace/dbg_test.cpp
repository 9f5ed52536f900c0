// The trace: ranges, trace files and their directories, levels, gzip and circular traces, the -debug option.
#include "cmn/trace/dbg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cmn/core/ctx.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "cmn/trace/dbgstack.h"
#include "testsupport.h"

namespace {

// DbgMessageM prints only part of this string: the header tests below expect
// "/lib/cmn/dbg_test.cpp", without "$Id: /src" in front and "#1 $" behind. A new path here needs
// new regular expressions in DbgLineTest.
const char rcsid[] = "$Id: /src/lib/cmn/dbg_test.cpp#1 $";

// A child run and the shared log files it wrote.
struct Result : zt::ChildResult {
  std::string debugLog;
  std::string ctraceLog;
};

// Every case runs in a child of its own without a trace of the test
// support (the trace is started once per process), its shared logs in a
// directory of their own.
Result Child(const std::function<void()>& body) {
  // Made in the parent, so that both logs can still be read once the child has ended.
  zt::TempDir logs;
  Result r;
  // Only the ChildResult part of the result is assigned here; the two log texts are filled in
  // after the child has ended.
  static_cast<zt::ChildResult&>(r) = zt::RunInChild([&] {
    // Options and directories inherited from the environment would start a trace or move its file,
    // so a body begins without them and sets the ones it needs.
    unsetenv("ZR4DBG");
    unsetenv("ZR4OPTS");
    unsetenv("ZR4DBGDIR");
    unsetenv("ZR4DBG_PATH");
    zt::LogsInto(logs.path());
    // A fixed host name makes the trace file names and the select words predictable.
    snprintf(cmnGlobal->hostName, sizeof cmnGlobal->hostName, "%s", "host1");
    body();
    // A failed expectation is recorded only in the child's copy of the test framework, so it has
    // to travel as the exit code. A failed ASSERT leaves just the body and still arrives here.
    // This is why the cases check exitCode and print the child's output.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  r.debugLog = zt::ReadFile(logs.file("log/debug.log"));
  r.ctraceLog = zt::ReadFile(logs.file("log/ctrace.log"));
  return r;
}

// Looks the slot up afresh on each call, so the answer is right after a DbgInit or a DbgExit. The
// result points at the live record and must not be kept across DbgExit.
DbgStream* Record() { return static_cast<DbgStream*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DBGSTREAM)); }

// Call it inside the child. In the parent it gives the parent's id, which is not the one in the
// child's trace file name.
std::string Pid() { return std::to_string(getpid()); }

// The trace file name of this process for the program PROG on host1.
std::string TraceName(const std::string& dir, const std::string& name, const std::string& prog = "PROG") {
  // The process id stands twice because it is also the default ID, and the empty session leaves
  // two underscores together. With process id 42 and directory /d, "t.txt" gives
  // /d/ZR4DBG_42__PROG_host1_42_t.txt. The result does not fit a trace started with "ID:" or
  // "SESSION:".
  return dir + "/ZR4DBG_" + Pid() + "__" + prog + "_host1_" + Pid() + "_" + name;
}

// Starts a trace with the files going to `dir` (the fall-back directory).
void Start(const zt::TempDir& dir, const char* ranges, const char* postfix = "t.txt", const char* select = "") {
  // This directory is used only when neither ZR4DBGDIR nor an absolute postfix names one, or when
  // the open there has failed.
  setenv("ZR4DBG_PATH", dir.path().c_str(), 1);
  // DbgInit takes the postfix before the ranges, the reverse of the order of Start's own
  // parameters.
  DbgInit(postfix, ranges, select, "PROG", 0);
}

// Reads the file while the trace may still be open, so the cases using it also rely on each line
// having reached the file when DbgPlain returns. After DbgExit there is no name to ask for and the
// text is empty; such cases keep a copy of the path.
std::string TraceText() {
  const char* path = DbgGetFileName();
  return path != nullptr ? zt::ReadFile(path) : "";
}

// Returns the unpacked text of all gzip members in the file and the zlib state in errnum. The
// value -100 set below stays only when the file could not be opened, so it cannot be mistaken for
// Z_OK.
std::string Gunzip(const std::string& path, int* errnum) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  *errnum = -100;
  if (gz == nullptr) return out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  // Must come before gzclose, which frees the state it reads. A file that ends in the middle of a
  // member gives Z_BUF_ERROR here, so Z_OK also shows that the last member was finished.
  gzerror(gz, errnum);
  gzclose(gz);
  return out;
}

// The upper bits of the level choose the word and the lower five the bit: level 150 is bit 22 of
// word 4, and 1023 is bit 31 of word 31. The level must lie between 0 and 1023, as nothing here
// checks the array bounds.
bool MaskBit(const DbgStream* s, int level) { return (s->levelMask[level >> 5] >> (level & 31)) & 1u; }

TEST(DbgRangesTest, LevelsOptionsAndKeywords) {
  // One ranges word and the record it must produce. Numbers too large for a level count as 1023, a
  // reversed range such as "3-1" sets nothing, "C:2" is raised to the 4096 byte minimum, "C:0"
  // means no limit, and gzip switches the circular size off.
  struct Case {
    const char* ranges;
    // Whether a file is opened. A word that sets no level, such as "C:64", still fills the record
    // but opens nothing.
    bool traced;
    std::vector<int> on;
    std::vector<int> off;
    // All of these option bits must be set, and none of the bits in clear; bits named in neither
    // are not checked.
    uint32_t set;
    uint32_t clear;
    int64_t circular;
  } cases[] = {
      {"1-99", true, {1, 50, 99}, {100, 1023}, DBG_OPT_MSEC, DBG_OPT_NOPREFIX | DBG_OPT_COMPACT, 0},
      {"0-10", true, {0, 10}, {11}, DBG_OPT_NOPREFIX, 0, 0},
      {"150", true, {150}, {149, 151}, 0, 0, 0},
      {"5000", true, {1023}, {1022}, 0, 0, 0},
      {"99999999999999", true, {1023}, {1}, 0, 0, 0},
      {"1 2\t3,4", true, {1, 2, 3, 4}, {5}, 0, 0, 0},
      {"-2-4", true, {0, 4}, {5}, DBG_OPT_FALLBACK, 0, 0},
      {"3-1", false, {}, {1, 2, 3}, 0, 0, 0},
      {"5--1", false, {}, {5}, 0, 0, 0},
      {"C:64", false, {}, {1}, 0, 0, 65536},
      {"1,C:2", true, {1}, {}, 0, 0, 4096},
      {"1,C:0", true, {1}, {}, 0, 0, 0},
      {"1,c", true, {1}, {}, 0, 0, 1048576},
      {"1,C,gz", true, {1}, {}, DBG_OPT_GZIP, 0, 0},
      {"1,T:1000", true, {1}, {}, DBG_OPT_MSEC, 0, 0},
      {"1,T:1", true, {1}, {}, 0, DBG_OPT_MSEC, 0},
      {"1,T", true, {1}, {}, DBG_OPT_MSEC, 0, 0},
      {"1,-3", true, {1}, {}, DBG_OPT_COMPACT, 0, 0},
      {"1,-4", true, {1}, {}, DBG_OPT_MSEC, 0, 0},
      {"1,-1", true, {1}, {}, DBG_OPT_U, 0, 0},
      {"1,U:0", true, {1}, {}, 0, DBG_OPT_U, 0},
      {"1,u", true, {1}, {}, DBG_OPT_U, 0, 0},
      {"1,-40", true, {1}, {}, 0, 0, 0},
      {"1,unknown", true, {1}, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    zt::TempDir dir;
    auto r = Child([&] {
      Start(dir, c.ranges);
      DbgStream* s = Record();
      // The record must exist even for the untraced cases, since the mask and the options are read
      // from it.
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(DbgGetStream() != nullptr, c.traced);
      for (int l : c.on) EXPECT_TRUE(MaskBit(s, l)) << l;
      for (int l : c.off) EXPECT_FALSE(MaskBit(s, l)) << l;
      EXPECT_EQ(s->options & c.set, c.set);
      EXPECT_EQ(s->options & c.clear, 0u);
      // noPrefix repeats one option bit as a number, and the two must agree.
      EXPECT_EQ(s->noPrefix, (s->options & DBG_OPT_NOPREFIX) ? 1 : 0);
      EXPECT_EQ(s->circularSize, c.circular);
      // No word in the table has an "ID:" of its own, so the process id is appended to each.
      EXPECT_EQ(std::string(DbgGetRanges()), std::string(c.ranges) + ",ID:" + Pid());
      EXPECT_EQ(std::string(DbgGetPostfix()), "t.txt");
    });
    EXPECT_EQ(r.exitCode, 0) << c.ranges << "\n" << r.out;
  }
}

TEST(DbgRangesTest, IdSessionAndTimingKeywords) {
  zt::TempDir dir;
  auto r = Child([&] {
    Start(dir, "1,ID:abc,SESSION:s1,trace");
    EXPECT_STREQ(DbgGetRanges(), "1,ID:abc,SESSION:s1,trace");  // an ID of its own: nothing appended
    EXPECT_STREQ(DbgGetId(), "abc");
    EXPECT_STREQ(DbgGetSessId(), "s1");
    // The "trace" keyword has its effect in another slot: the timing flag is in the DbgStack
    // record, which must exist once DbgInit returns.
    const DbgStack* st = static_cast<const DbgStack*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DBGSTACK));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->flags & DBG_STACK_TIMING, DBG_STACK_TIMING);
    EXPECT_STREQ(st->progName, "PROG");
    // An empty ID keeps the process id; the append is bounded at 255 characters.
    EXPECT_EQ(DbgParseRanges("ID:"), 0);
    // The id from the start stays in place, because an empty "ID:" word replaces nothing.
    EXPECT_STREQ(DbgGetId(), "abc");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The start of a trace is also noted in ctrace.log. The comparison stops after the host name
  // because the child's process id, which follows, is unknown here.
  EXPECT_NE(r.ctraceLog.find("\nProcess PROG for session s1 started in debugging mode.\n" + dir.path() +
                             "/ZR4DBG_abc_s1_PROG_host1_"),
            std::string::npos)
      << r.ctraceLog;

  auto r2 = Child([&] {
    // 262 characters, more than the 255 up to which an ID is appended, so the ranges text must
    // stay as given. The long number itself is only a level above 1023.
    std::string longRanges = "1," + std::string(260, '9');
    Start(dir, longRanges.c_str());
    EXPECT_EQ(std::string(DbgGetRanges()).substr(0, longRanges.size()), longRanges);
    EXPECT_EQ(std::string(DbgGetRanges()).find(",ID:"), std::string::npos);
    EXPECT_EQ(DbgParseRanges("1"), 1);
  });
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
  EXPECT_EQ(Child([] { EXPECT_EQ(DbgParseRanges("1-9"), -1); }).exitCode, 0);  // no DbgStream
}

TEST(DbgFileTest, NameOfProgramHostPidPostfixAndBanner) {
  zt::TempDir dir;
  auto r = Child([&] {
    setenv("ZR4DBG_PATH", dir.path().c_str(), 1);
    // The thread id 7 comes back in the banner as the part after the dot in "PID/TID".
    DbgInit("bk.txt", "1-99", "", "FSBK", 7);
    std::string path = TraceName(dir.path(), "bk.txt", "FSBK");
    EXPECT_EQ(std::string(DbgGetFileName()), path);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(cmnGlobal->traceActive, 1);
    std::string t = TraceText();
    // The RANGES line already shows the appended ID, so the record has to be complete before the
    // banner is written.
    EXPECT_NE(t.find("  DEBUGGING STARTED\n     PROGNAME: FSBK\n     VERSION:  A.09.00 Build 114\n"
                     "     RANGES:   1-99,ID:" +
                     Pid() + "\n     SELECT:   \n     FILE:     " + path + "\n     PID/TID:  " + Pid() + ".7\n"),
              std::string::npos)
        << t;
    DbgInfo info;
    // The texts in info point into the trace record and may be used only until the DbgExit below.
    EXPECT_EQ(DbgGetInfo(&info), 0);
    EXPECT_EQ(info.open, 1);
    EXPECT_EQ(std::string(info.path), path);
    EXPECT_EQ(std::string(info.id), Pid());
    EXPECT_EQ(DbgGetInfo(nullptr), -1);
    char buf[1024];
    EXPECT_EQ(std::string(DbgGetDir(buf)), dir.path());
    // The extra text goes directly behind the program name, so FSBK becomes FSBK_X while the other
    // parts of the name stay. A result of -1 would mean that the name did not fit.
    ASSERT_GT(DbgMakeExtraFileName(buf, "_X"), 0);
    EXPECT_EQ(std::string(buf), TraceName(dir.path(), "bk.txt", "FSBK_X"));
    // Ending the trace writes the process metrics, the memory figures and the closing banner, and
    // then the record is gone. The file is therefore read again through the local copy of its
    // path.
    DbgExit();
    EXPECT_EQ(DbgIsActive(), 0);
    EXPECT_EQ(cmnGlobal->traceActive, 0);
    t = zt::ReadFile(path);
    EXPECT_NE(t.find("[DbgDumpProcMetrics] elapsed:"), std::string::npos);
    EXPECT_NE(t.find("[safemem_trace_dump] malloc:"), std::string::npos);
    EXPECT_NE(t.find("==================================================================\n  DEBUGGING ENDED PROPERLY\n"
                     "==================================================================\n"),
              std::string::npos);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgFileTest, WordsOfTheOptionCannotMoveTheFile) {
  zt::TempDir dir;
  auto r = Child([&] {
    setenv("ZR4DBG_PATH", dir.path().c_str(), 1);
    DbgInit("bk.txt", "1,ID:../x,SESSION:a/b:c", "", "a/b\\c<d>", 0);
    std::string expected = dir.path() + "/ZR4DBG_..~x_a~b~c_a~b~c~d~_host1_" + Pid() + "_bk.txt";
    EXPECT_EQ(std::string(DbgGetFileName()), expected);
    EXPECT_TRUE(zt::ReadFile(expected).find("DEBUGGING STARTED") != std::string::npos);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgFileTest, DirectoriesOfPostfixAndEnvironment) {
  zt::TempDir dir, other;
  mkdir((dir.path() + "/sub").c_str(), 0700);
  struct Case {
    std::string postfix;
    // Only null or not null matters: when it is set, the variable gets the path of the directory
    // `other`, not this text.
    const char* zr4dbgdir;
    // A keyword that is turned into a directory below, not a path.
    std::string expected;
  } cases[] = {
      // An absolute postfix names the directory.
      {dir.path() + "/sub/x.txt", nullptr, "sub"},
      // A backslash is a separator too.
      {dir.path() + "\\sub\\y.txt", nullptr, "sub"},
      // ZR4DBGDIR wins over the postfix.
      {"/nonexistent/x.txt", "other", "other"},
      // A relative postfix: the fall-back directory, only the name part.
      {"rel/z.txt", nullptr, "fallback"},
  };
  for (const auto& c : cases) {
    auto r = Child([&] {
      // Set for each case, so the first three also show that the fall-back directory gives way to
      // the postfix and to ZR4DBGDIR.
      setenv("ZR4DBG_PATH", dir.path().c_str(), 1);
      if (c.zr4dbgdir != nullptr) setenv("ZR4DBGDIR", other.path().c_str(), 1);
      DbgInit(c.postfix.c_str(), "1", "", "PROG", 0);
      // The name part begins after the last separator of either kind: "rel/z.txt" leaves "z.txt",
      // and the folder "rel" is dropped.
      std::string name = c.postfix.substr(c.postfix.find_last_of("/\\") + 1);
      std::string d = c.expected == "sub" ? dir.path() + "/sub" : c.expected == "other" ? other.path() : dir.path();
      EXPECT_EQ(std::string(DbgGetFileName()), TraceName(d, name));
      EXPECT_NE(DbgGetStream(), nullptr);
    });
    EXPECT_EQ(r.exitCode, 0) << c.postfix << r.out;
  }
}

TEST(DbgFileTest, DefaultDirectoryIsTmp) {
  auto r = Child([] {
    char buf[1024];
    EXPECT_STREQ(DbgDefaultDir(buf), "/tmp");
    // Without a trace there is no file whose directory could be given, so the default directory is
    // the answer.
    EXPECT_STREQ(DbgGetDir(buf), "/tmp");
    DbgInit("bk.txt", "1-99", "", "FSBK", 0);
    std::string path = "/tmp/ZR4DBG_" + Pid() + "__FSBK_host1_" + Pid() + "_bk.txt";
    EXPECT_EQ(std::string(DbgGetFileName()), path);
    // Using the default directory already counts as taking the fall-back, although no open has
    // failed before it.
    EXPECT_EQ(Record()->options & DBG_OPT_FALLBACK, DBG_OPT_FALLBACK);
    DbgExit();
    // This trace goes into the real /tmp and not into a temporary directory of the test, so the
    // case has to remove it itself.
    EXPECT_EQ(unlink(path.c_str()), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgFileTest, EmptyPostfixWithoutTerminalStillWritesAFile) {
  zt::TempDir dir;
  auto r = Child([&] {
    Start(dir, "1", "");
    // The name simply ends in an underscore. With a terminal as standard error the same empty
    // postfix traces to "stderr" instead; DbgTerminalTest covers that.
    EXPECT_EQ(std::string(DbgGetFileName()), TraceName(dir.path(), ""));
    EXPECT_NE(DbgGetStream(), nullptr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgFileTest, FailedOpenFallsBackOnceThenRunsUntraced) {
  zt::TempDir dir;
  auto r = Child([&] {
    // The first attempt goes to a directory that does not exist and fails with error 2; Start then
    // supplies the fall-back directory for the second.
    setenv("ZR4DBGDIR", (dir.path() + "/missing").c_str(), 1);
    Start(dir, "1");
    EXPECT_EQ(std::string(DbgGetFileName()), TraceName(dir.path(), "t.txt"));
    EXPECT_NE(DbgGetStream(), nullptr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.debugLog.find("Debug file cannot be opened, errcode=2 [path=" + dir.path() + "/missing/ZR4DBG_"),
            std::string::npos)
      << r.debugLog;

  auto r2 = Child([&] {
    setenv("ZR4DBGDIR", (dir.path() + "/missing").c_str(), 1);
    setenv("ZR4DBG_PATH", (dir.path() + "/missing-too").c_str(), 1);
    DbgInit("t.txt", "1", "", "PROG", 0);
    EXPECT_EQ(DbgGetStream(), nullptr);
    // The record stays although nothing is open, which separates this state from "no trace
    // started": a second DbgInit would change nothing.
    EXPECT_EQ(DbgIsActive(), 1);
    EXPECT_EQ(cmnGlobal->traceActive, 1);
    DbgPlain(1, "nowhere");  // nothing open: nothing written, no crash
  });
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
  // One entry for each of the two directories shows that there is no third attempt.
  EXPECT_EQ(zt::CountOf(r2.debugLog, "Debug file cannot be opened, errcode=2"), 2) << r2.debugLog;
}

// System-call faults while the trace file is opened: the trace falls back
// to the second directory once, or runs without a file, and says why in
// debug.log; no descriptor is left behind either way.  Between the two
// attempts debug.log itself is opened (open call 2).
TEST(DbgFileTest, SystemCallFaultsOfTheTraceOpen) {
  using Id = CmnSysId;
  // Each case injects faults into the system calls made by DbgInit and names the outcome. The
  // errcode in the expected log text is the injected errno: 13 for EACCES, 24 for EMFILE, 5 for
  // EIO.
  struct Case {
    const char* what;
    // An optional third argument of Fail is the number of the call to refuse. The second open is
    // the one for debug.log, so refusing both trace files means calls 1 and 3.
    std::function<void(zt::SysFaults&)> plan;
    const char* ranges;
    bool inSecond;  // the trace is in the second directory, else there is none
    const char* logged;
  } cases[] = {
      {"a refused open falls back", [](zt::SysFaults& f) { f.Fail(Id::open, EACCES); }, "1", true,
       "Debug file cannot be opened, errcode=13 [path="},
      {"two refused opens leave the process untraced",
       [](zt::SysFaults& f) { f.Fail(Id::open, EMFILE).Fail(Id::open, EMFILE, 3); }, "1", false,
       "Debug file cannot be opened, errcode=24 [path="},
      {"a failed fstat closes the file and falls back", [](zt::SysFaults& f) { f.Fail(Id::fstat, EIO); }, "1", true,
       "Debug file cannot be opened, errcode=5 [path="},
      {"a failed truncation of a circular trace falls back", [](zt::SysFaults& f) { f.Fail(Id::ftruncate, EIO); },
       "1,C:8", true, "Debug file cannot be opened, errcode=5 [path="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    mkdir(dir.file("a").c_str(), 0700);
    mkdir(dir.file("b").c_str(), 0700);
    auto r = Child([&] {
      setenv("ZR4DBGDIR", dir.file("a").c_str(), 1);
      setenv("ZR4DBG_PATH", dir.file("b").c_str(), 1);
      // Taken before DbgInit, so that a descriptor left open by a failed attempt shows up in the
      // comparison after DbgExit.
      std::set<int> before = zt::OpenFds();
      {
        // The faults live only in this block; the line and the DbgExit after it are outside their
        // scope.
        zt::SysFaults faults;
        c.plan(faults);
        DbgInit("t.txt", c.ranges, "", "PROG", 0);
        // Without this a case could pass although its fault was never reached, for example after
        // the order of the calls has changed.
        EXPECT_GT(faults.Injected(), 0);
      }
      if (c.inSecond) {
        EXPECT_EQ(std::string(DbgGetFileName()), TraceName(dir.file("b"), "t.txt"));
        EXPECT_NE(DbgGetStream(), nullptr);
      } else {
        EXPECT_EQ(DbgGetStream(), nullptr);
      }
      // A marker that the parent looks for in both directories after the child has ended.
      DbgPlain(1, "after the open");
      DbgExit();
      EXPECT_EQ(zt::OpenFds(), before);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.debugLog.find(c.logged), std::string::npos) << r.debugLog;
    // Nothing was traced into the first directory.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("a")))
      EXPECT_EQ(zt::ReadFile(e.path().string()).find("after the open"), std::string::npos) << e.path();
    // The file name holds the child's process id, which is unknown here, so the file is found
    // through its directory.
    if (c.inSecond) {
      EXPECT_EQ(zt::CountOf(zt::ReadFile(zt::TraceFileIn(dir.file("b"))), "after the open"), 1);
    }
  }
}

TEST(DbgFileTest, ExistingFileIsAppendedAndCircularFileTruncated) {
  zt::TempDir dir;
  auto r = Child([&] {
    // Written inside the child because the names contain its process id. Both files must be there
    // before the trace is opened.
    zt::WriteFile(TraceName(dir.path(), "a.txt"), "old text\n");
    zt::WriteFile(TraceName(dir.path(), "c.txt"), "old text\n");
    Start(dir, "1", "a.txt");
    EXPECT_EQ(TraceText().rfind("old text\n", 0), 0u);
    DbgExit();
    // A second start in one process takes effect only because DbgExit has freed the record.
    Start(dir, "1,C:8", "c.txt");
    EXPECT_EQ(TraceText().find("old text"), std::string::npos);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// A planted symbolic link in the trace directory is refused: the file it
// points to is neither written nor created, and the process is not traced.
TEST(DbgSafeFileTest, PlantedSymbolicLinkIsRefused) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("victim"), "precious\n");
  // The two targets cover different damage: an existing file could be written to, and a missing
  // one could be created through the dangling link.
  for (std::string target : {dir.file("victim"), dir.file("created-by-trace")}) {
    auto r = Child([&] {
      std::string path = TraceName(dir.path(), "t.txt");
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      Start(dir, "1-9");
      EXPECT_EQ(DbgGetStream(), nullptr);
      DbgPlain(1, "must not land anywhere");
      // Removes the link itself; the target is left for the checks in the parent.
      unlink(path.c_str());
    });
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.debugLog.find("is not regular file. Debug file not created."), std::string::npos) << r.debugLog;
  }
  EXPECT_EQ(zt::ReadFile(dir.file("victim")), "precious\n");
  EXPECT_EQ(access(dir.file("created-by-trace").c_str(), F_OK), -1);
}

TEST(DbgSafeFileTest, DirectoryAtThePathLeavesTheProcessUntraced) {
  zt::TempDir dir;
  auto r = Child([&] {
    std::string path = TraceName(dir.path(), "t.txt");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Start(dir, "1-9");
    EXPECT_EQ(DbgGetStream(), nullptr);
    EXPECT_STREQ(DbgGetRanges(), ("1-9,ID:" + Pid()).c_str());  // still handed to children
    rmdir(path.c_str());
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.debugLog.find("File [" + dir.path() + "/ZR4DBG_"), std::string::npos) << r.debugLog;
  EXPECT_NE(r.debugLog.find("is not regular file. Debug file not created."), std::string::npos);
}

TEST(DbgSafeFileTest, FileOfAnotherOwnerIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  zt::TempDir dir, other;
  auto r = Child([&] {
    std::string foreign = TraceName(other.path(), "t.txt");
    // Prepared in the child because the name contains its process id. This directory is tried
    // first, through ZR4DBGDIR.
    zt::WriteFile(foreign, "foreign\n");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    setenv("ZR4DBGDIR", other.path().c_str(), 1);
    Start(dir, "1,C:8");  // a circular trace would truncate it
    EXPECT_EQ(std::string(DbgGetFileName()), TraceName(dir.path(), "t.txt"));
    // Unchanged contents show that the owner is checked before a circular trace truncates its
    // file.
    EXPECT_EQ(zt::ReadFile(foreign), "foreign\n");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.debugLog.find("Debug file cannot be opened, errcode=13"), std::string::npos) << r.debugLog;
}

TEST(DbgSafeFileTest, NewGzipFileHasModeSixHundred) {
  zt::TempDir dir;
  auto r = Child([&] {
    // With an ordinary umask the system could strip the group and other bits and hide too wide a
    // mode; with 0 the file shows exactly the mode it was created with.
    umask(0);
    Start(dir, "-5,1-9", "g.txt");
    struct stat sb;
    ASSERT_EQ(stat(DbgGetFileName(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgSelectTest, HostProgramOrBoth) {
  struct Case {
    // Words are separated by commas or blanks and compared without regard to case. A bare word
    // matches the program or the host, and "prog@host1" needs both. "prog@" has an empty host and
    // selects nothing.
    const char* select;
    bool traced;
  } cases[] = {{"other,nohost", false}, {"x prog", true},      {"HOST1", true},
               {"prog@host1", true},    {"prog@other", false}, {"prog@", false}};
  for (const auto& c : cases) {
    zt::TempDir dir;
    auto r = Child([&] {
      Start(dir, "1-9", "t.txt", c.select);
      EXPECT_EQ(DbgGetStream() != nullptr, c.traced);
      // A process that is not selected still keeps the words in its record, with the ID appended
      // to the ranges.
      EXPECT_STREQ(DbgGetSelect(), c.select);
      EXPECT_EQ(std::string(DbgGetRanges()), "1-9,ID:" + Pid());
    });
    EXPECT_EQ(r.exitCode, 0) << c.select << r.out;
  }
}

TEST(DbgInitTest, SecondInitChangesNothing) {
  zt::TempDir dir;
  auto r = Child([&] {
    Start(dir, "1-9", "a.txt");
    // Copied into a string, because DbgGetFileName returns a pointer into the record and a changed
    // record would change both sides of the comparison.
    std::string path = DbgGetFileName();
    Start(dir, "20-30", "b.txt");
    EXPECT_EQ(std::string(DbgGetFileName()), path);
    // Level 20 is in the second ranges only, so the masks must not have been merged either.
    EXPECT_EQ(DbgIsLevelOn(20), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgInitTest, EnvironmentGivesTheWordsWhenTheRangesAreEmpty) {
  zt::TempDir dir;
  auto r = Child([&] {
    setenv("ZR4DBG_PATH", dir.path().c_str(), 1);
    DbgInit("", "", "", "PROG", 0);
    // As this call leaves no record behind, the next DbgInit in the same process can still start
    // the trace.
    EXPECT_EQ(DbgIsActive(), 0);  // no option, no ZR4DBG: nothing at all
    setenv("ZR4DBG", "-debug 1-5 env.txt", 1);
    DbgInit("", "", "", "PROG", 0);
    EXPECT_EQ(std::string(DbgGetFileName()), TraceName(dir.path(), "env.txt"));
    EXPECT_EQ(std::string(DbgGetRanges()), "1-5,ID:" + Pid());
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgInitTest, ForkedChildFlagIsClearedByInitAndExit) {
  zt::TempDir dir;
  auto r = Child([&] {
    CmnSetGlobalFlags(CMN_FLAG_FORKED_CHILD);
    Start(dir, "1");
    EXPECT_EQ(cmnGlobal->flags & CMN_FLAG_FORKED_CHILD, 0u);
    // Set again because the start has just cleared it; DbgExit has to clear it on its own.
    CmnSetGlobalFlags(CMN_FLAG_FORKED_CHILD);
    DbgExit();
    EXPECT_EQ(cmnGlobal->flags & CMN_FLAG_FORKED_CHILD, 0u);
    DbgStreamClose();  // nothing left to close
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgLineTest, PrefixesHeadersAndSelection) {
  zt::TempDir dir;
  int line = 0;
  auto r = Child([&] {
    Start(dir, "1-5");
    DbgPlain(5, "five %d", 5);
    DbgPlain(6, "six");
    DbgPlain(0, "zero");
    DbgPlain(-1, "minus one");
    DbgPlain(5000, "high");  // counts as 1023: off
    // The header carries the line of the DbgMessageM call, so that call must stay directly below
    // this statement.
    line = __LINE__ + 1;
    DbgMessageM(rcsid, __LINE__, 5, "text");
    DbgMessageM(rcsid, __LINE__, 0, "level zero text");
    EXPECT_EQ(DbgIsLevelOn(5), 1);
    EXPECT_EQ(DbgIsLevelOn(6), 0);
    EXPECT_EQ(DbgIsLevelOn(0), 1);
    EXPECT_EQ(DbgIsLevelOn(-1), 1);
    std::string t = TraceText();
    // DbgPlain pads a positive level to three places and writes levels 0 and -1 without a prefix.
    // The header call further down does print "[  0]" for level 0.
    EXPECT_NE(t.find("\n[  5] five 5\nzero\nminus one\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("six"), std::string::npos);
    EXPECT_EQ(t.find("high"), std::string::npos);
    std::regex header("\n\\[  5\\] \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\(\"/lib/cmn/dbg_test.cpp\":" +
                      std::to_string(line) + "\\)\n\\[  5\\] text\n");
    EXPECT_TRUE(std::regex_search(t, header)) << t;
    EXPECT_NE(t.find(")\n[  0] level zero text\n"), std::string::npos);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;

  auto r2 = Child([&] {
    // The leading 0 takes the prefix off DbgPlain lines only; a header keeps its "[  5]". "T:1"
    // removes the milliseconds from its time.
    Start(dir, "0-5,T:1", "p.txt");
    DbgPlain(5, "five");
    DbgMessageM(rcsid, __LINE__, 5, "");
    std::string t = TraceText();
    EXPECT_NE(t.find("\nfive\n"), std::string::npos) << t;
    std::regex header("\n\\[  5\\] \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\"");
    EXPECT_TRUE(std::regex_search(t, header)) << t;
  });
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
}

TEST(DbgLineTest, NothingOpenMeansNothingButLevelMinusTwo) {
  auto r = Child([] {
    EXPECT_EQ(DbgIsLevelOn(-2), 1);
    EXPECT_EQ(DbgIsLevelOn(-1), 0);
    EXPECT_EQ(DbgIsLevelOn(0), 0);
    EXPECT_EQ(DbgIsLevelOn(1), 0);
    DbgPlain(1, "one");
    DbgPlain(-1, "minus one");
    // Goes through the pointer DbgPlainA, so it also shows that the pointer is bound to the same
    // output as DbgPlain.
    DbgPlainA(-2, "unexpected %d", 7);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.debugLog.find("unexpected 7\n"), std::string::npos) << r.debugLog;
  EXPECT_EQ(r.debugLog.find("minus one"), std::string::npos) << r.debugLog;
  // The line breaks on both sides limit the search to a whole line, since "one" could also be part
  // of another.
  EXPECT_EQ(r.debugLog.find("\none\n"), std::string::npos);
}

TEST(DbgLineTest, LevelMinusTwoGoesToTheSharedLogAndTheTrace) {
  zt::TempDir dir;
  auto r = Child([&] {
    Start(dir, "1");
    DbgPlain(-2, "\tunexpected %s", "event");
    DbgPlain(-2, "second %d", 2);
    DbgMessageM(rcsid, __LINE__, -2, "header text");
    std::string t = TraceText();
    // Each line is in the trace once, as given.
    EXPECT_NE(t.find("\n[ -2] \tunexpected event\n"), std::string::npos) << t;
    EXPECT_EQ(zt::CountOf(t, "unexpected event"), 1) << t;
    EXPECT_EQ(zt::CountOf(t, "second 2"), 1) << t;
    // A header: the debug.log entry copied to the trace, then the trace's own.
    std::regex copied(
        "\n\\[ -2\\] [-0-9: .]+  \\(LibCmn.lib\\)\\.\\d+\\.0 \\[\"/lib/cmn/dbg_test.cpp\":\\d+\\] "
        "A\\.09\\.00 b114\nheader text\n");
    EXPECT_TRUE(std::regex_search(t, copied)) << t;
    EXPECT_NE(t.find(")\n[ -2] header text\n"), std::string::npos) << t;
    // A level -2 header stands in the trace twice, once in the copied log entry and once under the
    // trace's own header, but only once in debug.log. Plain level -2 lines appear once in each.
    EXPECT_EQ(zt::CountOf(t, "header text"), 2) << t;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.debugLog.find("\tunexpected event\n"), std::string::npos) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "unexpected event"), 1) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "second 2\n"), 1) << r.debugLog;
  EXPECT_NE(r.debugLog.find("b114\nheader text\n"), std::string::npos) << r.debugLog;
  EXPECT_EQ(zt::CountOf(r.debugLog, "header text"), 1) << r.debugLog;
}

TEST(DbgLineTest, DisabledUnexpectedIsTraceOnly) {
  zt::TempDir dir;
  auto r = Child([&] {
    // With the switch on, level -2 is handled as -1: off while no trace is open, then written
    // without a prefix and kept out of debug.log. The change ends with the child process.
    cmnDefine_DISABLE_DBG_UNEXPECTED = 1;
    EXPECT_EQ(DbgIsLevelOn(-2), 0);
    DbgPlain(-2, "not traced");
    DbgMessageM(rcsid, __LINE__, -2, "not traced either");
    Start(dir, "1");
    DbgPlain(-2, "as minus one");
    std::string t = TraceText();
    EXPECT_NE(t.find("\nas minus one\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("[ -2]"), std::string::npos);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.debugLog, "");
}

TEST(DbgGzipTest, OutputIsReadableByZlibAndChildrenWriteNothing) {
  zt::TempDir dir;
  std::string path;
  auto r = Child([&] {
    Start(dir, "-5,1-9", "g.txt");
    ASSERT_NE(DbgGetStream(), nullptr);
    EXPECT_EQ(Record()->kind, DBG_KIND_GZIP);
    EXPECT_EQ(std::string(DbgGetFileName()), TraceName(dir.path(), "g.txt.gz"));
    DbgPlain(5, "hello %s", "gz");
    // 5000 characters do not fit into the 4096 bytes of formatBuffer, yet the line must come out
    // whole.
    DbgPlain(5, "%s", std::string(5000, 'L').c_str());  // longer than the format buffer
    // The forked child inherits a copy of the unfinished compressed stream. Any output from it
    // would land in the middle of the parent's gzip member, so its lines and the end of its copy
    // must write nothing.
    pid_t pid = fork();
    if (pid == 0) {
      CmnSetGlobalFlags(CMN_FLAG_FORKED_CHILD);
      DbgPlain(5, "from the forked child");
      CmnCtxExit();  // the exit hook drops the child's copy of the stream
      // Leaves without running the exit handlers and static destructors inherited from the parent.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    DbgPlain(5, "after the child");
    // The name contains the child's process id, so it is handed to the parent in a small file.
    zt::WriteFile(dir.file("name"), DbgGetFileName());
    // The gzip member must be finished here; otherwise the parent's check for Z_OK would fail.
    DbgExit();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  int errnum = 0;
  std::string text = Gunzip(zt::ReadFile(dir.file("name")), &errnum);
  EXPECT_EQ(errnum, Z_OK);
  EXPECT_NE(text.find("DEBUGGING STARTED"), std::string::npos);
  EXPECT_NE(text.find("[  5] hello gz\n"), std::string::npos);
  EXPECT_NE(text.find("[  5] " + std::string(5000, 'L') + "\n"), std::string::npos);
  EXPECT_NE(text.find("[  5] after the child\n"), std::string::npos);
  EXPECT_NE(text.find("DEBUGGING ENDED PROPERLY"), std::string::npos);
  EXPECT_EQ(text.find("from the forked child"), std::string::npos);

  // A process whose file exists already appends a gzip member of its own.
  auto r2 = Child([&] {
    std::string path = TraceName(dir.path(), "g.txt.gz");
    gzFile earlier = gzopen(path.c_str(), "wb");
    ASSERT_NE(earlier, nullptr);
    gzputs(earlier, "earlier member\n");
    gzclose(earlier);
    Start(dir, "1,gz", "g.txt");
    EXPECT_EQ(std::string(DbgGetFileName()), path);
    DbgPlain(1, "second member");
    DbgExit();
    int err = 0;
    std::string both = Gunzip(path, &err);
    EXPECT_EQ(err, Z_OK);
    // zlib reads members that follow one another as a single text, so the earlier member must come
    // first and stay complete.
    EXPECT_EQ(both.rfind("earlier member\n", 0), 0u);
    EXPECT_NE(both.find("[  1] second member\n"), std::string::npos);
  });
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
}

TEST(DbgGzipTest, ForkedStdioChildKeepsAppending) {
  zt::TempDir dir;
  auto r = Child([&] {
    Start(dir, "1-9");
    pid_t pid = fork();
    if (pid == 0) {
      CmnSetGlobalFlags(CMN_FLAG_FORKED_CHILD);
      DbgPlain(5, "from the forked child");
      // _exit does not flush stdio buffers, so the line above is in the file only if DbgPlain
      // itself has passed it on.
      _exit(0);
    }
    int status = 0;
    // Waiting for the child fixes the order of the two lines compared below.
    waitpid(pid, &status, 0);
    DbgPlain(5, "after the child");
    std::string t = TraceText();
    EXPECT_NE(t.find("[  5] from the forked child\n[  5] after the child\n"), std::string::npos) << t;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgGzipTest, SwitchesThatKeepTheTracePlain) {
  zt::TempDir dir;
  auto r = Child([&] {
    cmnDefine_MOLTA = 1;
    Start(dir, "1,gz");
    EXPECT_EQ(Record()->kind, DBG_KIND_STDIO);
    // The option bit is cleared along with the kind, so the record does not claim a compressed
    // file.
    EXPECT_EQ(Record()->options & DBG_OPT_GZIP, 0u);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  auto r2 = Child([&] {
    Start(dir, "1,gz,C:8", "");  // an empty postfix clears gzip and circular
    EXPECT_EQ(Record()->kind, DBG_KIND_STDIO);
    EXPECT_EQ(Record()->circularSize, 0);
  });
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
}

TEST(DbgCircularTest, WrapKeepsTheFirstQuarterAndTheSize) {
  zt::TempDir dir;
  auto r = Child([&] {
    Start(dir, "1-9,C:4", "c.txt");
    EXPECT_EQ(Record()->circularSize, 4096);
    // Each line takes 16 bytes, so 2000 lines make 32000 bytes. The first 1024 of the 4096 bytes
    // are kept and only the remaining 3072 are reused, so the output wraps about ten times.
    for (int i = 0; i < 2000; i++) DbgPlain(5, "line %04d", i);
    std::string t = TraceText();
    EXPECT_LT(t.size(), 4096u + 1024u);  // the end marker may stand beyond the size
    size_t banner = t.find("DEBUGGING STARTED");
    // The banner has to lie within the first quarter, the part that a wrap does not overwrite.
    EXPECT_LT(banner, 1024u);
    size_t end = t.find("  *** CIRCULAR DEBUG TRACE END MARKER ***\n");
    size_t start = t.find("  *** CIRCULAR DEBUG TRACE START MARKER ***\n");
    EXPECT_NE(end, std::string::npos) << t;
    EXPECT_NE(start, std::string::npos) << t;
    EXPECT_NE(t.find("...\n\n...\n\n...\n\n...\n"), std::string::npos);
    EXPECT_NE(t.find("[  5] line 1999\n"), std::string::npos);
    EXPECT_EQ(t.find("[  5] line 0150\n"), std::string::npos);  // overwritten long ago
    EXPECT_EQ(zt::CountOf(t, "DEBUGGING STARTED"), 1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgWordsTest, SplitOfTheEnvironmentValue) {
  struct Case {
    // Quotes of either kind group words, an unclosed quote runs to the end, and '' is an empty
    // word that keeps its place. Quotes around the whole value are taken off before it is split.
    // The leading "-debug" is skipped in any case of letters.
    const char* value;
    const char* ranges;
    const char* postfix;
    const char* select;
  } cases[] = {
      {"-debug 1-5 p.txt sel", "1-5", "p.txt", "sel"},
      {"1-5 p.txt", "1-5", "p.txt", ""},
      {"\"1-99 bk.txt\"", "1-99", "bk.txt", ""},
      {"'-DEBUG 3 x'", "3", "x", ""},
      {"1 'a b' c", "1", "a b", "c"},
      {"1 \"unterminated x", "1", "unterminated x", ""},
      {"1 '' x", "1", "", ""},
      {"   ", "", "", ""},
      {"-debug", "", "", ""},
  };
  for (const auto& c : cases) {
    char ranges[1024], postfix[256], select[256];
    DbgSplitDebugString(c.value, ranges, postfix, select);
    EXPECT_STREQ(ranges, c.ranges) << c.value;
    EXPECT_STREQ(postfix, c.postfix) << c.value;
    EXPECT_STREQ(select, c.select) << c.value;
  }
}

TEST(DbgWordsTest, ArgumentVectorsEnvironmentAndExport) {
  DbgDebugArgs a;
  const char* argv1[] = {"prog", "-x", "-debug", "1-9", "p"};
  EXPECT_EQ(DbgFindDebugArgs(&a, 5, argv1), 1);
  EXPECT_STREQ(a.ranges, "1-9");
  EXPECT_STREQ(a.postfix, "p");
  EXPECT_STREQ(a.select, "");
  const char* argv2[] = {"prog", "-DEBUG", "1"};
  // In an argument vector the option must be in lower case, unlike in the ZR4DBG value above. The
  // three words are emptied even when nothing is found.
  EXPECT_EQ(DbgFindDebugArgs(&a, 3, argv2), 0);
  EXPECT_STREQ(a.ranges, "");
  // Only three words after the option are taken, so "extra" is ignored.
  EXPECT_EQ(DbgParseDebugValue(&a, "prog -debug 1 'a b' sel extra"), 1);
  EXPECT_STREQ(a.ranges, "1");
  EXPECT_STREQ(a.postfix, "a b");
  EXPECT_STREQ(a.select, "sel");
  EXPECT_EQ(DbgParseDebugValue(&a, ""), 0);
  EXPECT_EQ(DbgParseDebugValue(&a, nullptr), 0);

  auto r = Child([] {
    DbgDebugArgs b;
    setenv("ZR4DBG", "-debug 8 d.txt", 1);
    EXPECT_EQ(DbgGetDebugFromEnv(&b), 1);
    EXPECT_STREQ(b.ranges, "8");
    // ZR4DBG is still set, so the result shows that ZR4OPTS goes first.
    setenv("ZR4OPTS", "-debug 7 o.txt", 1);
    EXPECT_EQ(DbgGetDebugFromEnv(&b), 1);
    EXPECT_STREQ(b.ranges, "7");
    EXPECT_STREQ(b.postfix, "o.txt");

    DbgDebugArgs c = {"1-9,ID:5", "p", ""};
    EXPECT_EQ(DbgExportOptions(&c), 1);
    // The empty select leaves a blank at the end of the value.
    EXPECT_STREQ(getenv("ZR4OPTS"), "-debug 1-9,ID:5 p ");
    DbgDebugArgs empty = {"", "p", "s"};
    // Without ranges nothing is exported and the earlier value stays.
    EXPECT_EQ(DbgExportOptions(&empty), 0);
    EXPECT_STREQ(getenv("ZR4OPTS"), "-debug 1-9,ID:5 p ");

    // The buffer still holds the words "7" and "o.txt" from above, so the call must overwrite them
    // with empty texts.
    DbgGetDebugArgs(&b);  // no trace record: all empty
    EXPECT_STREQ(b.ranges, "");
    EXPECT_STREQ(DbgGetId(), "");
    EXPECT_STREQ(DbgGetSessId(), "");
    EXPECT_EQ(DbgGetFileName(), nullptr);
    DbgInfo info;
    EXPECT_EQ(DbgGetInfo(&info), 0);
    EXPECT_EQ(info.path, nullptr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgSessionTest, SessionIdIsSetOnce) {
  zt::TempDir dir;
  auto r = Child([&] {
    Start(dir, "1-9");
    std::string path = DbgGetFileName();
    DbgSetDbgSessID("2024/01/01-5");
    EXPECT_STREQ(DbgGetSessId(), "2024-01-01-5");
    // The id is added in its changed form, with "-" for each "/", so that children receive the
    // same text that DbgGetSessId returns.
    EXPECT_EQ(std::string(DbgGetRanges()), "1-9,ID:" + Pid() + ",SESSION:2024-01-01-5");
    DbgSetDbgSessID("other");
    EXPECT_STREQ(DbgGetSessId(), "2024-01-01-5");
    // The file was named when the trace started, so the later session id must not show in its
    // path.
    EXPECT_EQ(std::string(DbgGetFileName()), path);
    std::string t = TraceText();
    EXPECT_NE(t.find("DbgSetDbgSessID(\"2024/01/01-5\")\n"), std::string::npos) << t;
    EXPECT_NE(
        t.find("DbgSetDbgSessID: Range specification updated to: \"1-9,ID:" + Pid() + ",SESSION:2024-01-01-5\"\n"),
        std::string::npos);
    EXPECT_NE(t.find("DbgSetDbgSessID: Debugging session ID already set (\"2024-01-01-5\"), keeping previous.\n"),
              std::string::npos);
    DbgDebugArgs a;
    DbgGetDebugArgs(&a);
    // The words meant for children include the ID and the session appended after the start.
    EXPECT_EQ(std::string(a.ranges), DbgGetRanges());
    EXPECT_STREQ(a.postfix, "t.txt");
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(DbgTimeTest, FormatModes) {
  char buf[64];
  EXPECT_STREQ(DbgFormatTime(buf, sizeof buf, 0), "");
  EXPECT_TRUE(
      std::regex_match(DbgFormatTime(buf, sizeof buf, 1), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  EXPECT_TRUE(std::regex_match(DbgFormatTime(buf, sizeof buf, 1000),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}")));
  // Date and time take 19 characters and the milliseconds four more, which with the end mark needs
  // 24 bytes. In 21 bytes they are left out whole and not cut.
  EXPECT_EQ(strlen(DbgFormatTime(buf, 21, 1000)), 19u);  // no room for the milliseconds
}

// Opens a pseudo-terminal and makes its slave the standard error.  Returns
// the master descriptor.
int StderrToTerminal() {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the process. Any
  // step that fails gives -1, which the callers check.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  dup2(slave, 2);
  // Descriptor 2 keeps the slave open, so the extra one is not needed.
  close(slave);
  // Without this, ReadAll would wait for more output once it had read everything.
  fcntl(master, F_SETFL, O_NONBLOCK);
  return master;
}

// Reads until there is no data or an error, so the descriptor must be non-blocking or have an end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  return out;
}

TEST(DbgTerminalTest, EmptyPostfixOrUnusablePathTracesToTheTerminal) {
  // Tried in the parent first, so that a system without pseudo-terminals skips the case and does
  // not fail in the child.
  int probe = posix_openpt(O_RDWR | O_NOCTTY);
  if (probe < 0) GTEST_SKIP() << "no pseudo-terminals here";
  close(probe);
  zt::TempDir dir;
  auto r = Child([&] {
    // Has to come before Start, because the choice between a file and the terminal is made when
    // the trace is opened.
    int master = StderrToTerminal();
    ASSERT_GE(master, 0);
    Start(dir, "1,gz,C:8", "");
    EXPECT_STREQ(DbgGetFileName(), "stderr");
    // A terminal can be neither compressed nor circular, so "gz" must have no effect on the kind.
    EXPECT_EQ(Record()->kind, DBG_KIND_STDIO);
    DbgPlain(1, "on the terminal");
    // The search leaves out the line end, which a terminal may turn into a carriage return and a
    // line feed.
    EXPECT_NE(ReadAll(master).find("[  1] on the terminal"), std::string::npos);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;

  auto r2 = Child([&] {
    int master = StderrToTerminal();
    ASSERT_GE(master, 0);
    std::string path = TraceName(dir.path(), "t.txt");
    // A directory in place of the file makes the path unusable. Without a terminal this leaves the
    // process untraced, as DbgSafeFileTest shows; here the trace moves to standard error.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Start(dir, "1,gz");
    EXPECT_STREQ(DbgGetFileName(), "stderr");
    DbgPlain(1, "redirected");
    std::string out = ReadAll(master);
    EXPECT_NE(out.find("[  1] redirected"), std::string::npos) << out;
    rmdir(path.c_str());
  });
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
}

}  // namespace
