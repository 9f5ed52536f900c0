// Starting one program with a new pseudo-terminal as its controlling
// terminal.  The agents print to their terminal (console mode) when they can
// open /dev/tty and talk to a session manager otherwise; a program run this
// way is in console mode wherever it is started from (cron, CI, a service).
// Shared by the ptyrun tool and the test support's runner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ptyspawn {

struct Result {
  int exitCode = -1;  // the program's exit status; -1 when it was killed
  int signal = 0;     // the signal that killed it, else 0
  bool timedOut = false;
};

struct Spec {
  std::vector<std::string> args;  // args[0]: the program; passed as they are, no shell
  std::vector<std::string> env;   // "NAME=value" sets NAME, "NAME" alone removes it
  bool searchPath = false;        // look args[0] up in PATH when it holds no "/"
  int timeoutMs = -1;             // kill the program after this long; -1: wait for ever
  // Pass SIGINT, SIGTERM and SIGHUP that the caller receives on to the
  // program's process group (as its own terminal would) and go on waiting
  // for it, so that the program ends as it ends on such a signal.
  bool forwardSignals = false;
  // Called with the program's process id (its process group's too) once it
  // is started, before its output is copied.
  std::function<void(pid_t)> started;
  // The program's standard output (error) stays the caller's own instead of
  // the terminal; its standard input and controlling terminal are still the
  // new terminal.
  bool keepStdout = false;
  bool keepStderr = false;
};

// Runs `spec` on a new raw pseudo-terminal (no echo, no carriage returns
// added; the program's standard output and error too unless `spec` keeps
// the caller's), hands every byte the program writes to its terminal to `sink`, and
// waits for it.  Returns 0 with `*r` filled, or -1 with errno set when the
// terminal or the process could not be made (nothing was started).  A program
// that cannot be executed ends with status 127 and a line on its terminal.
int Run(const Spec& spec, const std::function<void(const char*, size_t)>& sink, Result* r);

// The environment changes `env` applied in the calling process.
void ApplyEnvironment(const std::vector<std::string>& env);

}  // namespace ptyspawn
