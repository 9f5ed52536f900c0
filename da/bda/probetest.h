// Test helpers for mounts that stop answering (bda/mountwatch.h): a child
// run with a bound of its own, whether this machine lets a test make a FUSE
// mount in a mount namespace of its own, and the children of a process.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmn/testing/cmntest.h"
#include "hungfuse.h"
#include "testsupport.h"

namespace bt {

// How long a child that meets a mount that stops answering may run.  The
// probes' bound passes on the simulated clock, so such a child needs a few
// seconds; one still running then waits for a mount, and the test fails by
// its own check instead of waiting for the suite's time-out.
inline constexpr int kProbeChildMs = 30000;

// Runs `setup`, then `body` (unless `setup` failed fatally), in a child of
// at most `boundMs`: a failure in the child, or a child that does not end
// in time, fails the calling test.
inline zt::ChildResult BoundedChildRun(const std::function<void()>& setup, const std::function<void()>& body,
                                       int boundMs = kProbeChildMs) {
  zt::ChildResult r = zt::RunInChild(
      [&] {
        setup();
        if (!::testing::Test::HasFatalFailure()) body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      boundMs);
  EXPECT_FALSE(r.timedOut) << "the child did not end within " << boundMs << " ms: it waits for a mount";
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r;
}

// zt::ChildRun of `setup` and `body`; with `boundMs` above 0 the child ends
// by that bound of its own (BoundedChildRun): a child that meets mounts that
// stop answering.
inline void ChildRunWithin(const std::function<void()>& setup, const std::function<void()>& body, int boundMs) {
  if (boundMs > 0)
    BoundedChildRun(setup, body, boundMs);
  else
    zt::ChildRun(setup, body);
}

// "" when a child may make a mount namespace of its own and a FUSE mount in
// it at the directory `mountPoint`; else why not.
inline std::string NoFuseHere(const std::string& mountPoint) {
  zt::ChildResult r = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    zt::HungFuse fuse(mountPoint);
    if (!fuse.ok()) {
      fprintf(stdout, "%s", fuse.why().c_str());
      return 78;
    }
    return 0;
  });
  if (r.exitCode == 0) return "";
  if (r.exitCode == 77) return "no mount namespace of its own can be made here";
  return r.out.empty() ? "no FUSE mount here" : r.out;
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  for (struct dirent* e = readdir(proc); e != nullptr; e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = zt::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Field `n` (counted from 1, as proc(5) does: 3 the state, 6 the session)
// of /proc/<pid>/stat; "" when it cannot be read.
inline std::string ProcStatField(pid_t pid, int n) {
  std::string stat = zt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  size_t at = close + 1;
  for (int field = 3; field <= n; field++) {
    while (at < stat.size() && stat[at] == ' ') at++;
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    if (field == n) return stat.substr(at, end - at);
    at = end;
  }
  return "";
}

// What the descriptors of the process `pid` lead to.
inline std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> files;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    files.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  closedir(d);
  return files;
}

}  // namespace bt
