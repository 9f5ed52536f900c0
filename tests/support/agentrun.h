// Running an agent program in the mode a test picks.  An agent talks to a
// session manager (IPC mode) whenever it cannot open /dev/tty, and prints to
// its terminal (console mode) otherwise; so a test either gives it a new
// pseudo-terminal as its controlling terminal, or starts it in a session of
// its own (no controlling terminal) with one end of a socket pair on
// descriptors 0 and 1, whose other end the test's session manager holds.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace zt {

// A program and the changes to the environment it starts with.
struct ProgramRun {
  std::vector<std::string> args;  // args[0]: the program's path
  std::vector<std::string> env;   // "NAME=value" sets NAME, "NAME" alone removes it
};

// Runs `run` with a new pseudo-terminal as its controlling terminal and as
// its standard input, output and error, and waits for it.  The terminal is
// raw (no echo, no carriage returns added), so `out` holds exactly the bytes
// the program wrote; `err` stays empty.  A program still running after
// `timeoutMs` is killed and reported as a failure of the calling test.
ChildResult RunInPty(const ProgramRun& run, int timeoutMs = kChildTimeoutMs);

// An agent started in IPC mode: in a session of its own (setsid), with one
// end of a socket pair as its descriptors 0 and 1 and its standard error
// captured.  The test holds the other end (socket()).  The destructor kills
// and reaps a program still running, so no child outlives a failed test.
class SessionRun {
 public:
  explicit SessionRun(const ProgramRun& run);
  ~SessionRun();
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;

  pid_t pid() const { return pid_; }

  // The test's end of the socket pair; -1 after TakeSocket.
  int socket() const { return socket_; }

  // Hands the test's end over (the caller closes it, e.g. through the IPC
  // handle that wraps it).
  int TakeSocket();

  // Waits for the program to end; `err` holds its standard error, `out` is
  // empty.  A program still running after `timeoutMs` is killed and reported
  // as a failure of the calling test.
  ChildResult Wait(int timeoutMs = kChildTimeoutMs);

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
  int err_ = -1;
  std::string errText_;
};

// "LSAN_OPTIONS=..." for an agent run by a test: the leak check of an
// address-sanitizer build ignores what OpenSSL (loaded and unloaded at run
// time) keeps for itself, and nothing else.
std::string AgentSanitizerEnv();

// The environment changes of `run` applied in the calling (child) process.
void ApplyEnvironment(const std::vector<std::string>& env);

}  // namespace zt
