// A FUSE mount held while a command runs, for the whole-agent timings
// (bench/fsbk_gate_ab.sh): the tests' FUSE server (tests/support/hungfuse),
// answering every request, at DIR.  Run it in a mount namespace of its own
// (unshare -m), so that no other process of the machine meets the mount.
//
//   fusemount DIR COMMAND [ARG...]
//
// Exits with the command's exit code; 2 when the mount cannot be made.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "hungfuse.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fusemount DIR COMMAND [ARG...]\n");
    return 2;
  }
  zt::HungFuse fuse(argv[1], zt::HungFuse::kAll);
  if (!fuse.ok()) {
    fprintf(stderr, "fusemount: %s\n", fuse.why().c_str());
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
