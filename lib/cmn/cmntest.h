// Test helpers of the common library's unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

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
