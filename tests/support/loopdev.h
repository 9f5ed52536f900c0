// Loop devices for tests of the raw-volume agents: a file of the test's own
// attached as a block device with `losetup -f --show`, and detached again
// when the object goes out of scope, also when the test fails.  The tests
// attach one at a time (an exclusive lock of /dev/loop-control), so that no
// test's losetup holds another's new device open (loopdev.cpp).
//
// Attaching needs root and loop devices, which an unprivileged runner or a
// container may lack; then ok() is false and why() says what failed, so the
// test skips with that message:
//
//   zt::LoopDevice dev(dir.file("disk"), Pattern(2 << 20));
//   if (!dev.ok()) GTEST_SKIP() << dev.why();
//   ... dev.path() is "/dev/loopN" ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zt {

// While it lives, this process alone among the tests attaches a loop
// device: every LoopDevice takes it around its losetup, and a test that
// attaches one another way (`mount -o loop`) takes it around that command.
class LoopAttachLock {
 public:
  LoopAttachLock();
  ~LoopAttachLock();
  LoopAttachLock(const LoopAttachLock&) = delete;
  LoopAttachLock& operator=(const LoopAttachLock&) = delete;

 private:
  int control_;
};

class LoopDevice {
 public:
  // Writes `contents` to the file `backing` (made or replaced) and attaches
  // it to the first free loop device.
  LoopDevice(const std::string& backing, const std::string& contents);
  // Detaches the device (when it was attached) and removes nothing else.
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return !path_.empty(); }
  // "/dev/loopN"; "" when attaching failed.
  const std::string& path() const { return path_; }
  // Why attaching failed (the command's exit status and its error output).
  const std::string& why() const { return why_; }

  // Everything the device reads, from its start to its end ("" on failure).
  std::string Contents() const;

 private:
  std::string path_;
  std::string why_;
};

// The loop devices of one test, files in `dir`, detached with the object; a
// test skips when Add gives NULL (why() says why).
class LoopDevices {
 public:
  explicit LoopDevices(const TempDir& dir) : dir_(dir) {}
  const LoopDevice* Add(const std::string& bytes) {
    devs_.push_back(std::make_unique<LoopDevice>(dir_.file("disk" + std::to_string(devs_.size())), bytes));
    return devs_.back()->ok() ? devs_.back().get() : nullptr;
  }
  std::string why() const { return devs_.empty() ? "" : devs_.back()->why(); }

 private:
  const TempDir& dir_;
  std::vector<std::unique_ptr<LoopDevice>> devs_;
};

}  // namespace zt
