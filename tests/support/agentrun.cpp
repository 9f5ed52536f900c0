// Running an agent in console mode (a pseudo-terminal) or in IPC mode (its
// own session and a socket pair).
#include "agentrun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "ptyspawn.h"

namespace zt {

// Runs agent programs as child processes and feeds or collects their streams for a test. A run
// either gets a pseudo-terminal through ptyspawn or a new session with a socket pair and an error
// pipe; in the latter, Wait drains the pipe until it ends and then reaps the child. The two FIFO
// classes each run a thread that stops at a chosen byte count, calls the test back and goes on.
// Atomics carry their progress to the test, and their destructors join the thread before closing
// the descriptor.
std::string AgentSanitizerEnv() {
  return "LSAN_OPTIONS=suppressions=" ZELT_TEST_SUPPORT_DIR "/agent.supp:print_suppressions=0:symbolize=0";
}

void ApplyEnvironment(const std::vector<std::string>& env) { ptyspawn::ApplyEnvironment(env); }

[[noreturn]] static void Exec(const ProgramRun& run) {
  // The environment is changed first because execv passes on the current one. argv only points
  // into run.args, which must stay alive until then. _exit keeps a failed child from running the
  // parent's exit handlers, and 127 becomes its exit code.
  ApplyEnvironment(run.env);
  std::vector<char*> argv;
  for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Collects what `fd` delivers until it ends or the deadline passes; false
// when the deadline passed.
static bool Drain(int fd, std::string* into, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than one left counts as passed. A poll that
    // timed out comes back here to end the loop.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return true;  // end of output (EIO once the terminal's last user is gone)
  }
}

static void Reap(pid_t pid, bool kill_, ChildResult* r) {
  // A child that has already ended keeps its process id until waitpid, so the signal cannot hit
  // another process and the exit status stays as it was.
  if (kill_) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r->exitCode = -1;
    r->signal = WTERMSIG(status);
  }
}

ChildResult RunInPty(const ProgramRun& run, int timeoutMs, const std::function<void(pid_t)>& started) {
  ptyspawn::Spec spec{run.args, run.env, false, timeoutMs, false, started};
  ptyspawn::Result pr;
  ChildResult r;
  if (ptyspawn::Run(spec, [&r](const char* p, size_t n) { r.out.append(p, n); }, &pr) != 0)
    throw std::runtime_error("forkpty failed");
  r.exitCode = pr.exitCode;
  r.signal = pr.signal;
  r.timedOut = pr.timedOut;
  if (r.timedOut)
    ADD_FAILURE() << run.args[0] << " did not end within " << timeoutMs << " ms and was killed; output:\n" << r.out;
  return r;
}

FifoOutput::FifoOutput(const std::string& path, size_t after, std::function<void()> then) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path + " failed");
  // Read and write: the reader never sees an end between two writers, and
  // the writer's open never waits for a reader.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path + " failed");
  reader_ = std::thread([this, after, then]() {
    char buf[65536];
    while (!stop_.load()) {
      // Tested before each read, so `after` 0 calls `then` before any byte is taken. called_ is
      // set once `then` has returned.
      if (!called_.load() && bytes_.load() >= after) {
        if (then) then();
        called_ = true;
      }
      // Reads stop exactly at `after`: with 100000 and 65536 bytes read, the next read takes at
      // most 34464.
      size_t room = called_.load() ? sizeof buf : std::min(sizeof buf, after - bytes_.load());
      ssize_t n = read(fd_, buf, room);
      if (n > 0) {
        bytes_ += static_cast<size_t>(n);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop notice stop_ while no output comes.
      poll(&p, 1, 20);
    }
  });
}

FifoOutput::~FifoOutput() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

FifoInput::FifoInput(const std::string& path, std::string bytes, size_t after, std::function<void()> then) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path + " failed");
  // Read and write: the open never waits for a reader, and a writer is
  // there until the last byte is written.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path + " failed");
  writer_ = std::thread([this, data = std::move(bytes), after, then]() {
    auto wait = [this](short events) {
      pollfd p{fd_, events, 0};
      poll(&p, 1, 20);
    };
    while (!stop_.load() && written_.load() < data.size()) {
      size_t at = written_.load();
      if (!called_.load() && at >= after) {
        int queued = 0;
        // FIONREAD counts the bytes still in the FIFO; `then` must wait until it is 0, or the
        // reader would not yet have taken the first part.
        if (ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) {
          wait(0);  // until the reader has taken every byte
          continue;
        }
        if (then) then();
        called_ = true;
      }
      size_t end = called_.load() ? data.size() : std::min(data.size(), after);
      ssize_t n = write(fd_, data.data() + at, std::min<size_t>(end - at, 65536));
      if (n > 0) {
        written_ += static_cast<size_t>(n);
        continue;
      }
      wait(POLLOUT);
    }
    if (written_.load() == data.size()) {
      // The last byte: the reader sees the end once the FIFO is empty.
      int queued = 1;
      while (!stop_.load() && ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) wait(0);
      close(fd_);
      // Keeps the destructor, which looks at fd_ after the join, from closing it twice.
      fd_ = -1;
    }
  });
}

FifoInput::~FifoInput() {
  stop_ = true;
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) close(fd_);
}

SessionRun::SessionRun(const ProgramRun& run) {
  int sv[2];
  int errPipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("socketpair or pipe failed");
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A new session has no controlling terminal, so the agent cannot open /dev/tty. dup2 leaves
    // close-on-exec off on 0, 1 and 2, while the original descriptors vanish at execv.
    setsid();
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    dup2(errPipe[1], 2);
    Exec(run);
  }
  // The parent must give up its copies of the child's ends; with errPipe[1] still open, Drain
  // would never see the end of standard error.
  close(sv[1]);
  close(errPipe[1]);
  socket_ = sv[0];
  err_ = errPipe[0];
}

SessionRun::~SessionRun() {
  // pid_ is -1 after Wait, so a reaped process id, which the system may reuse, is not signalled.
  if (pid_ > 0) {
    ChildResult r;
    Reap(pid_, true, &r);
  }
  if (socket_ >= 0) close(socket_);
  if (err_ >= 0) close(err_);
}

int SessionRun::TakeSocket() {
  int fd = socket_;
  socket_ = -1;
  return fd;
}

ChildResult SessionRun::Wait(int timeoutMs) {
  ChildResult r;
  if (pid_ <= 0) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Drained before reaping: a child that fills the pipe would block in its write and never exit.
  r.timedOut = !Drain(err_, &errText_, deadline);
  r.err = errText_;
  Reap(pid_, r.timedOut, &r);
  pid_ = -1;
  if (r.timedOut)
    ADD_FAILURE() << "agent did not end within " << timeoutMs << " ms and was killed; standard error:\n" << r.err;
  return r;
}

}  // namespace zt
