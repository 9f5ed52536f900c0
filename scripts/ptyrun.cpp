// ptyrun PROGRAM [ARG...]: runs PROGRAM with a new pseudo-terminal as its
// controlling terminal and its standard input, so an agent started from a
// script, cron or CI works in console mode.  The arguments reach the
// program as they are (no shell).  Its standard output and error are
// ptyrun's own where those are no terminal (a file, a pipe into a
// compressor: `ptyrun fsbk ... -output /dev/stdout | gzip > b.gz` gets the
// stream, not the terminal's text), else the new terminal; what the program
// writes to its terminal is copied to ptyrun's standard output, or to its
// standard error when its standard output is kept for the program.  SIGINT,
// SIGTERM and SIGHUP that ptyrun receives are passed on to the program's
// process group, and ptyrun waits for it to end.  Exit status: the
// program's, 128 + the signal when it was killed, 127 when it could not be
// executed, 125 when ptyrun itself failed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ptyspawn.h"

static bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    fprintf(stderr, "usage: ptyrun PROGRAM [ARG...]\n");
    return argc < 2 ? 125 : 0;
  }
  ptyspawn::Spec spec;
  spec.args.assign(argv + 1, argv + argc);
  spec.searchPath = true;
  // Ctrl-C at the caller's terminal (or a signal to ptyrun) reaches the
  // program as it would on a terminal of its own; its exit status follows.
  spec.forwardSignals = true;
  // A descriptor that is no terminal is where the caller wants the
  // program's output: it gets it directly, never mixed with the terminal's.
  spec.keepStdout = isatty(1) == 0;
  spec.keepStderr = isatty(2) == 0;
  int copyTo = spec.keepStdout ? 2 : 1;
  bool outputLost = false;
  ptyspawn::Result r;
  if (ptyspawn::Run(spec,
                    [&](const char* p, size_t n) {
                      if (!outputLost && !WriteAll(copyTo, p, n)) outputLost = true;
                    },
                    &r) != 0) {
    fprintf(stderr, "ptyrun: cannot start %s on a pseudo-terminal: %s\n", argv[1], strerror(errno));
    return 125;
  }
  if (outputLost) fprintf(stderr, "ptyrun: output of %s could not be written: part of it was lost\n", argv[1]);
  if (r.signal != 0) return 128 + r.signal;
  return r.exitCode;
}
