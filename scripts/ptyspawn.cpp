// The pseudo-terminal runner: forkpty, a raw terminal, the output copied to
// a sink until the terminal's last user is gone, then the exit status.
#include "ptyspawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ptyspawn {

void ApplyEnvironment(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos)
      unsetenv(e.c_str());
    else
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

[[noreturn]] static void Exec(const Spec& spec) {
  ApplyEnvironment(spec.env);
  std::vector<char*> argv;
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (spec.searchPath)
    execvp(argv[0], argv.data());
  else
    execv(argv[0], argv.data());
  // Only async-signal-safe calls from here: the report goes to the terminal.
  const char* what = strerror(errno);
  const char* parts[] = {"cannot execute ", argv[0], ": ", what, "\n"};
  for (const char* p : parts) {
    ssize_t unused = write(2, p, strlen(p));
    (void)unused;
  }
  _exit(127);
}

// The signal to pass on to the program's process group, 0 when none.
static volatile sig_atomic_t pending = 0;
static const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};

static void Note(int sig) { pending = sig; }

// Passes a signal the caller received on to the program's group.
static void Forward(pid_t group) {
  int sig = pending;
  if (sig == 0) return;
  pending = 0;
  kill(-group, sig);
}

// Copies what `fd` delivers to `sink` until it ends (EIO once the terminal's
// last user is gone) or the deadline passes; false when the deadline passed.
// With a `group` above 0 the forwarded signals are blocked but while the
// wait runs (`waitMask`), so one noted is passed on before the next wait.
static bool Drain(int fd, const std::function<void(const char*, size_t)>& sink, int timeoutMs, pid_t group,
                  const sigset_t* waitMask) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    if (group > 0) Forward(group);
    pollfd p{fd, POLLIN, 0};
    struct timespec ts = {wait / 1000, (wait % 1000) * 1000000L};
    int ready = ppoll(&p, 1, wait < 0 ? nullptr : &ts, group > 0 ? waitMask : nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return true;
  }
}

int Run(const Spec& spec, const std::function<void(const char*, size_t)>& sink, Result* r) {
  if (spec.args.empty()) {
    errno = EINVAL;
    return -1;
  }
  struct termios raw {};
  cfmakeraw(&raw);
  int master = -1;
  fflush(stdout);
  fflush(stderr);
  // Noted from before the fork: a signal in between is passed on too.  The
  // program starts with the default actions.
  struct sigaction note = {}, old[3];
  note.sa_handler = Note;
  sigemptyset(&note.sa_mask);
  sigset_t forwarded, before;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  pending = 0;
  if (spec.forwardSignals) {
    sigprocmask(SIG_BLOCK, &forwarded, &before);
    for (int i = 0; i < 3; i++) sigaction(kForwarded[i], &note, &old[i]);
  }
  // The caller's descriptors the program keeps, copied out of the way of
  // the terminal that forkpty puts on 0, 1 and 2 (closed on exec).
  int kept[3] = {-1, -1, -1};
  if (spec.keepStdout) kept[1] = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (spec.keepStderr) kept[2] = fcntl(2, F_DUPFD_CLOEXEC, 3);
  auto closeKept = [&]() {
    for (int fd : kept)
      if (fd >= 0) close(fd);
  };
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid == 0) {
    for (int fd = 1; fd <= 2; fd++)
      if (kept[fd] >= 0 && dup2(kept[fd], fd) < 0) _exit(127);
    if (spec.forwardSignals) {
      for (int sig : kForwarded) signal(sig, SIG_DFL);
      sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    Exec(spec);
  }
  auto restore = [&]() {
    if (!spec.forwardSignals) return;
    for (int i = 0; i < 3; i++) sigaction(kForwarded[i], &old[i], nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  };
  if (pid < 0) {
    int err = errno;
    restore();
    closeKept();
    errno = err;
    return -1;
  }
  closeKept();
  if (spec.started) spec.started(pid);
  *r = Result{};
  sigset_t waitMask = before;
  for (int sig : kForwarded) sigdelset(&waitMask, sig);
  r->timedOut = !Drain(master, sink, spec.timeoutMs, spec.forwardSignals ? pid : 0, &waitMask);
  close(master);
  if (r->timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r->exitCode = -1;
    r->signal = WTERMSIG(status);
  }
  restore();
  return 0;
}

}  // namespace ptyspawn
