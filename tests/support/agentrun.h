// Running an agent program in the mode a test picks.  An agent talks to a
// session manager (IPC mode) whenever it cannot open /dev/tty, and prints to
// its terminal (console mode) otherwise; so a test either gives it a new
// pseudo-terminal as its controlling terminal, or starts it in a session of
// its own (no controlling terminal) with one end of a socket pair on
// descriptors 0 and 1, whose other end the test's session manager holds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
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
// `started`, when given, is called with the program's process id (its
// process group's too) as soon as it runs, while its output is still being
// collected: a test signals it from another thread, as a terminal would.
ChildResult RunInPty(const ProgramRun& run, int timeoutMs = kChildTimeoutMs,
                     const std::function<void(pid_t)>& started = nullptr);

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

// A FIFO at `path` that takes an agent's output, read by a thread of its
// own: once `after` bytes have come, `then` is called once, and only then is
// more read, so that an agent writing more than that (and the pipe and its
// buffers hold) is still in the middle of its stream when `then` runs.  The
// reading goes on until the object is destroyed; a stream of fewer than
// `after` bytes never calls `then`.
class FifoOutput {
 public:
  FifoOutput(const std::string& path, size_t after, std::function<void()> then);
  ~FifoOutput();
  FifoOutput(const FifoOutput&) = delete;
  FifoOutput& operator=(const FifoOutput&) = delete;

  size_t bytes() const { return bytes_.load(); }
  bool called() const { return called_.load(); }

 private:
  int fd_ = -1;
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> called_{false};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A FIFO at `path` that feeds `bytes` to an agent's input, written by a
// thread of its own: the first `after` bytes, then, once the reader has
// taken all of them (the FIFO is empty), `then` is called once, and the rest
// is written; the FIFO's writing end is closed after the last byte, so the
// reader sees its end.  A restore agent's relay reads at most its buffers
// ahead of the agent, so an agent given more than that is in the middle of
// the stream, at a known place, when `then` runs.  The writing stops when
// the object is destroyed; fewer than `after` bytes never call `then`.
class FifoInput {
 public:
  FifoInput(const std::string& path, std::string bytes, size_t after, std::function<void()> then);
  ~FifoInput();
  FifoInput(const FifoInput&) = delete;
  FifoInput& operator=(const FifoInput&) = delete;

  size_t written() const { return written_.load(); }
  bool called() const { return called_.load(); }

 private:
  int fd_ = -1;
  std::atomic<size_t> written_{0};
  std::atomic<bool> called_{false};
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// "LSAN_OPTIONS=..." for an agent run by a test: the leak check of an
// address-sanitizer build ignores what OpenSSL (loaded and unloaded at run
// time) keeps for itself, and nothing else.  Its reports name modules and
// offsets, not functions: matching OpenSSL's leaks by module needs no
// symbols, and reading the sanitizer runtime's own debug information to
// name the allocator's frame cost every agent run a third of a second of
// CPU at its exit (addr2line turns an offset into a line where needed).
std::string AgentSanitizerEnv();

// The environment changes of `run` applied in the calling (child) process.
void ApplyEnvironment(const std::vector<std::string>& env);

}  // namespace zt
