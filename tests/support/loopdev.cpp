// Loop devices for tests (see loopdev.h): losetup run as a child with its
// output captured.
#include "loopdev.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport.h"

namespace zt {

namespace {

// Runs losetup with `a` and `b` (and `c` when given); its result.
ChildResult Losetup(const char* a, const char* b, const char* c = nullptr) {
  return RunInChild([&]() {
    execlp("losetup", "losetup", a, b, c, static_cast<char*>(nullptr));
    return 127;
  });
}

}  // namespace

LoopDevice::LoopDevice(const std::string& backing, const std::string& contents) {
  WriteFile(backing, contents);
  if (geteuid() != 0) {
    why_ = "loop devices need root (losetup not tried)";
    return;
  }
  // Attaches one at a time across the tests.  losetup -f asks the kernel
  // for a free device (LOOP_CTL_GET_FREE) and then binds it; two at once get
  // the same number, and the one that loses the bind (EBUSY) keeps the
  // winner's device open through a pause of 200 ms before it asks again: a
  // close of the winner's test in that pause is not the device's last, and
  // a detach then waits for the other losetup.  An exclusive lock of
  // /dev/loop-control (every test's helper takes the same one; nothing is
  // written) makes the ask and the bind one step.
  ChildResult r;
  {
    LoopAttachLock lock;
    r = Losetup("-f", "--show", backing.c_str());
  }
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r.exitCode != 0 || out.rfind("/dev/", 0) != 0) {
    why_ = "losetup -f --show failed (exit " + std::to_string(r.exitCode) + "): " + r.err;
    return;
  }
  path_ = out;
}

LoopAttachLock::LoopAttachLock() : control_(open("/dev/loop-control", O_RDONLY | O_CLOEXEC)) {
  while (control_ >= 0 && flock(control_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

LoopAttachLock::~LoopAttachLock() {
  if (control_ >= 0) close(control_);
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) Losetup("-d", path_.c_str());
}

std::string LoopDevice::Contents() const {
  if (path_.empty()) return "";
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string all;
  char buffer[65536];
  for (ssize_t n = read(fd, buffer, sizeof buffer); n > 0; n = read(fd, buffer, sizeof buffer)) all.append(buffer, n);
  close(fd);
  return all;
}

}  // namespace zt
