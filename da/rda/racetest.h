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
//
// A freed inode number that comes back at once on a new object (the link a
// user removes and makes again) is certain only on a volume whose free
// numbers are known: FreshVolume mounts a new ext4 file system (the lowest
// free number of a group is the next one given) in a mount namespace of the
// process's own, and RecycleLink makes the new link until it has the
// number of the one removed, or a higher one (the number is not free).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hungfuse.h"
#include "loopdev.h"
#include "testsupport.h"

namespace race {

inline constexpr uid_t kNobody = 65534;

// A new ext4 file system of 8 MiB on a loop device, mounted at `dir`/mnt in
// a mount namespace of the calling process's own (no other process sees
// it); unmounted and detached at the end.  ok() false (why() says why)
// where root, a loop device, mkfs.ext4 or the mount is missing: the test
// skips.  The namespace stays the process's (the test program's).
class FreshVolume {
 public:
  explicit FreshVolume(const std::string& dir) : mnt_(dir + "/mnt") {
    if (geteuid() != 0) {
      why_ = "needs root";
      return;
    }
    if (!zt::PrivateMounts()) {
      why_ = "no mount namespace of its own";
      return;
    }
    dev_ = std::make_unique<zt::LoopDevice>(dir + "/volume", std::string(8 << 20, '\0'));
    if (!dev_->ok()) {
      why_ = dev_->why();
      return;
    }
    const std::string device = dev_->path();
    zt::ChildResult made = zt::RunInChild([&] {
      setenv("PATH", "/usr/sbin:/sbin:/usr/bin:/bin", 1);
      execlp("mkfs.ext4", "mkfs.ext4", "-q", "-F", "-N", "4096", device.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    if (made.exitCode != 0) {
      why_ = "mkfs.ext4 failed: " + made.err;
      return;
    }
    if (mkdir(mnt_.c_str(), 0755) != 0 || mount(device.c_str(), mnt_.c_str(), "ext4", 0, nullptr) != 0) {
      why_ = "the volume cannot be mounted: errno " + std::to_string(errno);
      return;
    }
    chmod(mnt_.c_str(), 0755);
    mounted_ = true;
  }
  ~FreshVolume() {
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }
  FreshVolume(const FreshVolume&) = delete;
  FreshVolume& operator=(const FreshVolume&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mnt_; }

 private:
  std::string mnt_, why_;
  std::unique_ptr<zt::LoopDevice> dev_;
  bool mounted_ = false;
};

// Removes the symbolic link `path` and makes a link to `text` at its name,
// with the removed link's inode number when the volume gives it back: a
// new link that has a lower number (freed before) is moved aside and the
// next one made.  0 when the number came back, 1 when a higher one came
// (the number is not free: something holds the removed link), else errno;
// the new link stands at `path` in both cases.
inline int RecycleLink(const std::string& path, const std::string& text) {
  struct stat old {};
  if (lstat(path.c_str(), &old) != 0 || unlink(path.c_str()) != 0) return errno;
  for (int i = 0; i < 4096; i++) {
    struct stat st {};
    if (symlink(text.c_str(), path.c_str()) != 0 || lstat(path.c_str(), &st) != 0) return errno;
    if (st.st_ino >= old.st_ino) return st.st_ino == old.st_ino ? 0 : 1;
    if (rename(path.c_str(), (path + ".low" + std::to_string(i)).c_str()) != 0) return errno;
  }
  return EAGAIN;
}

// Whether this process holds a descriptor of the object of `st` (by its
// device and inode): what keeps a freed number from coming back.
inline bool Holds(const struct stat& st) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool held = false;
  for (struct dirent* e = readdir(fds); e != nullptr && !held; e = readdir(fds)) {
    struct stat of {};
    held = e->d_name[0] != '.' && fstat(atoi(e->d_name), &of) == 0 && of.st_dev == st.st_dev && of.st_ino == st.st_ino;
  }
  closedir(fds);
  return held;
}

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
