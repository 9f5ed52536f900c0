// A local user racing the restore, for tests: a forked child that has given
// up root for nobody and makes, when asked, one of the changes it was given
// at its start.  A test asks from a hook of the system-call table (hook the
// call, have the change made, let the call go on), and waits until the
// change is done: the race is decided at that call, never by timing.
//
//   race::Racer user({[&] { return mkdir(planted.c_str(), 0777) == 0 ? 0 : errno; }});
//   if (!user.Ready()) GTEST_SKIP() << "ids cannot be dropped";
//   ... a hook calls user.Do(0) ...
//
// The child runs only the given functions and no test assertions; each
// function's result (0-255) comes back from Do.  The child ends when the
// Racer goes out of scope, also when the test fails.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace race {

inline constexpr uid_t kNobody = 65534;

class Racer {
 public:
  explicit Racer(std::vector<std::function<int()>> acts) : acts_(std::move(acts)) {
    int down[2], up[2];
    if (geteuid() != 0 || pipe(down) != 0) return;
    if (pipe(up) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      Serve(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    if (pid_ < 0) {
      close(down[1]);
      close(up[0]);
      return;
    }
    toChild_ = down[1];
    fromChild_ = up[0];
    unsigned char hello = 0;
    ready_ = read(fromChild_, &hello, 1) == 1 && hello == 'R';
  }
  ~Racer() {
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;

  // The child runs as nobody and waits for its orders.
  bool Ready() const { return ready_; }

  // Has the child run act `n`; its result, or -1 when the child is gone.
  int Do(size_t n) {
    if (!ready_) return -1;
    unsigned char order = static_cast<unsigned char>(n), answer = 0;
    if (write(toChild_, &order, 1) != 1 || read(fromChild_, &answer, 1) != 1) return -1;
    return answer;
  }

 private:
  [[noreturn]] void Serve(int in, int out) {
    unsigned char hello = 'R';
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      hello = 'F';
    if (write(out, &hello, 1) != 1 || hello != 'R') _exit(0);
    unsigned char order = 0;
    while (read(in, &order, 1) == 1) {
      unsigned char answer = order < acts_.size() ? static_cast<unsigned char>(acts_[order]() & 0xff) : 255;
      if (write(out, &answer, 1) != 1) break;
    }
    _exit(0);
  }

  std::vector<std::function<int()>> acts_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool ready_ = false;
};

}  // namespace race
