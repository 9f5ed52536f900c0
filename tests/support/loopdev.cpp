// Loop devices for tests (see loopdev.h): losetup run as a child with its
// output captured.
#include "loopdev.h"

#include <fcntl.h>
#include <unistd.h>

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
  ChildResult r = Losetup("-f", "--show", backing.c_str());
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r.exitCode != 0 || out.rfind("/dev/", 0) != 0) {
    why_ = "losetup -f --show failed (exit " + std::to_string(r.exitCode) + "): " + r.err;
    return;
  }
  path_ = out;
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
