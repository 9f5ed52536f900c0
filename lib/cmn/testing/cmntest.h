// Test helpers of the common library's unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/os/panpaths.h"
#include "cmn/trace/dbg.h"
#include "testsupport.h"

namespace zt {

// What a traced child left behind besides its output.
struct TracedResult : ChildResult {
  std::string trace;       // the trace file as it stood when the body returned
  std::string unexpected;  // its level -2 text: one line per trace line, prefixes taken off
  std::string debugLog;    // the shared log debug.log the child wrote
};

// Points the shared log directories (log and server log) of the calling
// process into `dir`, where they are made.
inline void LogsInto(const std::string& dir) {
  mkdir((dir + "/log").c_str(), 0700);
  mkdir((dir + "/server").c_str(), 0700);
  snprintf(cmnPanLog, sizeof cmnPanLog, "%s/log", dir.c_str());
  snprintf(cmnPanLogCM, sizeof cmnPanLogCM, "%s/server", dir.c_str());
}

// The first file in `dir` whose name starts with "ZR4DBG_"; "" when none.
inline std::string TraceFileIn(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("ZR4DBG_", 0) == 0) return e.path().string();
  }
  return "";
}

// The level -2 text of a trace: every line written at level -2 ("[ -2] "
// prefix taken off) and the lines that continue it up to the next prefixed
// line.
inline std::string UnexpectedOf(const std::string& trace) {
  std::string out;
  int level = 0;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t nl = trace.find('\n', pos);
    if (nl == std::string::npos) nl = trace.size();
    std::string line = trace.substr(pos, nl - pos);
    pos = nl + 1;
    // A prefix is "[", blanks, an optionally negative number, "] ".
    size_t j = 1;
    while (j < line.size() && line[j] == ' ') j++;
    size_t digits = j < line.size() && line[j] == '-' ? j + 1 : j;
    size_t k = digits;
    while (k < line.size() && isdigit((unsigned char)line[k])) k++;
    if (!line.empty() && line[0] == '[' && k > digits && line.compare(k, 2, "] ") == 0) {
      level = atoi(line.c_str() + j);
      line = line.substr(k + 2);
    }
    if (level == -2) out += line + "\n";
  }
  return out;
}

// Runs `body` in a child that first puts its shared logs and a trace
// (DbgInit with `ranges`) into a fresh directory; level -2 events are always
// in the trace.  Besides the child's output the result holds the trace as it
// stood when the body returned, its level -2 text and the child's debug.log.
inline TracedResult RunTraced(const std::function<int()>& body, const char* ranges = "1023") {
  TempDir dir;
  TracedResult r;
  static_cast<ChildResult&>(r) = RunInChild([&] {
    unsetenv("ZR4DBGDIR");
    LogsInto(dir.path());
    DbgInit((dir.path() + "/trace").c_str(), ranges, "", "TEST", 0);
    int rc = body();
    FILE* f = static_cast<FILE*>(DbgGetStream());
    if (f != nullptr) WriteFile(dir.file("end"), std::to_string(ftell(f)));
    return rc;
  });
  std::string path = TraceFileIn(dir.path());
  if (!path.empty()) r.trace = ReadFile(path);
  std::string end = ReadFile(dir.file("end"));
  if (!end.empty() && std::stoul(end) < r.trace.size()) r.trace.resize(std::stoul(end));
  r.unexpected = UnexpectedOf(r.trace);
  r.debugLog = ReadFile(dir.file("log/debug.log"));
  return r;
}

// The directory of the trace opened by UnexpectedToStderrAtExit.
inline std::string& AtExitTraceDir() {
  static std::string dir;
  return dir;
}

inline void CopyUnexpectedToStderr() {
  std::string u = UnexpectedOf(ReadFile(TraceFileIn(AtExitTraceDir())));
  fwrite(u.data(), 1, u.size(), stderr);
  fflush(stderr);
  std::error_code ec;
  std::filesystem::remove_all(AtExitTraceDir(), ec);
}

// For death tests, whose checks read standard error: opens a trace of the
// dying process in a fresh directory and, when it exits, copies the trace's
// level -2 text to standard error and removes the directory.  Call it first
// in the statement; a process ended by a signal copies nothing.
inline void UnexpectedToStderrAtExit() {
  std::string root = TempRoot();
  // The first test of a fresh build may run before any other made the folder.
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::string tmpl = root + "/zt.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return;
  AtExitTraceDir() = tmpl;
  unsetenv("ZR4DBGDIR");
  DbgInit((tmpl + "/trace").c_str(), "1023", "", "TEST", 0);
  atexit(CopyUnexpectedToStderr);
}

// Runs `grow` in a death-test child whose allocations beyond about 2 MiB
// fail (through the sanitizer's options, or an address-space limit in a build
// without it) and expects the tracked allocator's failure path: exit code 3
// and a level -2 line matching `expected` on standard error.
inline void ExpectOutOfMemoryExit(const std::function<void()>& grow, const char* expected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* old = getenv("ASAN_OPTIONS");
  std::string saved = old != nullptr ? old : "";
  std::string limited = saved + (saved.empty() ? "" : ":") + "allocator_may_return_null=1:max_allocation_size_mb=2";
  setenv("ASAN_OPTIONS", limited.c_str(), 1);
  EXPECT_EXIT(
      {
        UnexpectedToStderrAtExit();
#if !defined(__SANITIZE_ADDRESS__)
        struct rlimit lim;
        getrlimit(RLIMIT_AS, &lim);
        long pages = 0;
        FILE* f = fopen("/proc/self/statm", "r");
        if (f != nullptr && fscanf(f, "%ld", &pages) != 1) pages = 0;
        if (f != nullptr) fclose(f);
        lim.rlim_cur = (rlim_t)pages * 4096 + 2 * 1024 * 1024;
        setrlimit(RLIMIT_AS, &lim);
#endif
        grow();
      },
      ::testing::ExitedWithCode(3), expected);
  if (old != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}

// Runs `body` in a traced child process (for marks and settings kept per
// process); the child's exit code is 1 when a check of the body failed.
inline TracedResult ChildChecks(const std::function<void()>& body) {
  return RunTraced([&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// ChildChecks of `setup` followed by `body`; a failure in the child fails the
// calling case.  Returns the child's result for checks of its output.
inline TracedResult ChildRun(const std::function<void()>& setup, const std::function<void()>& body) {
  auto r = ChildChecks([&] {
    setup();
    body();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r;
}

// Creates the folders of a small install tree below `root`: client
// configuration ("client"), catalogues ("nls") and logs ("log").
inline void MakeInstallRoot(const TempDir& root) {
  for (const char* d : {"client", "nls", "log"}) mkdir(root.file(d).c_str(), 0755);
}

// Points this process's install paths at the tree of MakeInstallRoot (the
// install base at `root`), turns DNS retries off and sets the locale "C":
// the set-up of a library start-up in a child process.
inline void UseInstallRoot(const TempDir& root) {
  snprintf(cmnPanConfigClient, sizeof cmnPanConfigClient, "%s", root.file("client").c_str());
  snprintf(cmnPanNls, sizeof cmnPanNls, "%s", root.file("nls").c_str());
  snprintf(cmnPanLog, sizeof cmnPanLog, "%s", root.file("log").c_str());
  snprintf(cmnPanBase, sizeof cmnPanBase, "%s", root.path().c_str());
  setenv("ZR4_IPC_DNSRETRYCOUNT", "0", 1);
  setenv("LC_ALL", "C", 1);
}

// The message lines of a shared log's text (DbgLogFull entries): every line
// but the banner of a new log ("*****...  <host>  *****...") and the blank
// line and header ("<time>  <program>.<pid>.<thread> [...] A.09.00
// b<build>") that open each entry.
inline std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    bool header = line.find(" A.09.00 b") != std::string::npos && line.find("] ") != std::string::npos &&
                  !line.empty() && isdigit(static_cast<unsigned char>(line[0]));
    bool banner = line.rfind("*****", 0) == 0 && line.size() >= 5 && line.compare(line.size() - 5, 5, "*****") == 0;
    if (!line.empty() && !header && !banner) lines.push_back(line);
  }
  return lines;
}

// The text of a heap result freed with safe_free; "<NULL>" for NULL.
inline std::string Take(char* heap) {
  if (heap == nullptr) return "<NULL>";
  std::string s = heap;
  safe_free(heap, "$Id: /src/lib/cmn/cmntest.h#1 $", __LINE__);
  return s;
}

// The unexpected-event (level -2) text of a traced child run.
inline const std::string& Unexpected(const TracedResult& r) { return r.unexpected; }

// 1 when descriptor `fd` is still open in a freshly exec'd shell, else 0.
inline int OpenAfterExec(int fd) {
  pid_t pid = fork();
  if (pid == 0) {
    char cmd[64];
    snprintf(cmd, sizeof cmd, "test -e /proc/self/fd/%d", fd);
    execl("/bin/sh", "sh", "-c", cmd, (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

// The locales of the tests: one with a decimal comma, and one whose name has
// no codeset.  scripts/test.sh generates both once, before the build; no
// test builds a locale, and a test whose locale is missing skips.
inline constexpr const char* kCommaLocale = "de_DE.UTF-8";
inline constexpr const char* kPlainLocale = "de_DE";

// True when the C library can load the locale `name`.
inline bool HasLocale(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return false;
  freelocale(l);
  return true;
}

// The reason a test gives when it skips for want of the locale `name`.
inline std::string NoLocale(const char* name) {
  return std::string("the locale ") + name + " is not installed here (scripts/test.sh generates it)";
}

}  // namespace zt
