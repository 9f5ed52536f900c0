// Test helper: a FUSE file system whose server stops answering, as a
// network or FUSE server that hangs leaves its mount.
//
// The server speaks the raw /dev/fuse protocol (no libfuse): it answers the
// kernel's INIT and then reads nothing more, so every later request (the
// stat of the mount's root, its statfs, its open) waits in the kernel until
// the mount goes away; such a wait ends only on a fatal signal.  The mount
// is made with mount(2), so it needs root and /dev/fuse: ok() is false (with
// why()) where either is missing, and the test skips.  Mount it in a mount
// namespace of the test's own (PrivateMounts, in a child process), so that
// no other process of the machine meets it.
#pragma once

#include <sys/types.h>

#include <string>

namespace zt {

// Moves the calling process (a test's child) into a mount namespace of its
// own whose mounts propagate nowhere: true, or false where that is refused.
bool PrivateMounts();

class HungFuse {
 public:
  // Mounts the file system at the directory `mountPoint` and starts its
  // server; returns once the server answered INIT.
  explicit HungFuse(const std::string& mountPoint);
  // Unmounts it (detached) and ends the server: every request still waiting
  // for it fails.
  ~HungFuse();
  HungFuse(const HungFuse&) = delete;
  HungFuse& operator=(const HungFuse&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  std::string mountPoint_;
  bool ok_ = false;
  bool mounted_ = false;
  std::string why_;
  pid_t server_ = -1;
  int stop_ = -1;  // the server ends when this pipe end closes
};

}  // namespace zt
