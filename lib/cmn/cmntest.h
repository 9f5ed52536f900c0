// Test helpers of the common library's unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "cmn/panpaths.h"
#include "cmn/safemem.h"
#include "testsupport.h"

namespace zt {

// Runs `body` in a child process (for marks and settings kept per process);
// the child's exit code is 1 when a check of the body failed.
inline ChildResult ChildChecks(const std::function<void()>& body) {
  return RunInChild([&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// ChildChecks of `setup` followed by `body`; a failure in the child fails the
// calling case.  Returns the child's result for checks of its output.
inline ChildResult ChildRun(const std::function<void()>& setup, const std::function<void()>& body) {
  auto r = ChildChecks([&] {
    setup();
    body();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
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

// The text of a heap result freed with safe_free; "<NULL>" for NULL.
inline std::string Take(char* heap) {
  if (heap == nullptr) return "<NULL>";
  std::string s = heap;
  safe_free(heap, "$Id: /src/lib/cmn/cmntest.h#1 $", __LINE__);
  return s;
}

// The unexpected-event (level -2) output of a child run.  Without an open
// trace those lines reach standard error.
inline const std::string& Unexpected(const ChildResult& r) { return r.err; }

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

}  // namespace zt
