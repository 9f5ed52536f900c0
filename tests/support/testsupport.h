// Helpers for tests: temporary directories, child processes with captured
// output, small file helpers.
#pragma once

#include <functional>
#include <string>

namespace zt {

// A fresh directory under $ZELT_TEST_TMP (or /tmp), removed with its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folder below which every test's temporary folders lie: $ZELT_TEST_TMP,
// or /tmp when it is not set.
std::string TempRoot();

// True when `path` (which need not exist yet) lies below the build folder of
// the tests or below TempRoot(), after its existing part is resolved: a test
// asserts this before it writes to a path it did not make itself, such as an
// install path of the build.
bool InTestArea(const std::string& path);

// What a child process did.
struct ChildResult {
  int exitCode = -1;      // exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // it did not end in time and was killed
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

// How long a child of RunInChild may run by default: far longer than any
// test's child needs even on a machine loaded many times over (only a real
// hang reaches it), and still well inside CTest's limit of the whole test
// (600 s), so that the child's output is reported.
inline constexpr int kChildTimeoutMs = 300000;

// How long a test waits for something that must come (a peer's next line or
// message, a program's end): as generous, for the same reason.  A wait for
// something that must not come passes a short time of its own: load can only
// make such a check pass, never fail.
inline constexpr int kWaitMs = 120000;

// Runs `body` in a forked child with standard output and error captured; the
// child leaves with exit(the body's result) unless the body ends it itself.
// A child whose output has not ended within `timeoutMs` is killed (SIGKILL),
// reaped and reported as a failure of the calling test (timedOut set).
ChildResult RunInChild(const std::function<int()>& body, int timeoutMs = kChildTimeoutMs);

// Whole-file helpers; ReadFile returns "" for a missing file.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Number of non-overlapping occurrences of `needle` in `text`.
int CountOf(const std::string& text, const std::string& needle);

// The mount point that holds `path` (the longest mount directory above its
// real path in /proc/self/mounts), "/" when none is found.
std::string MountOf(const std::string& path);

}  // namespace zt
