// Test helpers of the common library's unit tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testsupport.h"

namespace zt {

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
