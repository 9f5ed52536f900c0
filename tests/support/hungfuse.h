// Test helper: a FUSE file system whose server stops answering, as a
// network or FUSE server that hangs leaves its mount.
//
// The server speaks the raw /dev/fuse protocol (no libfuse): it answers the
// kernel's INIT, then the first `answers` requests (a root directory that is
// empty, its attributes never cached, so every stat asks again), and then no
// more: every later request (the stat of the mount's root, its statfs, its
// open) waits in the kernel until the mount goes away.  StopAnswering stops
// it at a moment of the test's choosing (between the two passes of a
// backup, say).  A request the server has not read ends on a fatal signal;
// a server made with `swallow` goes on reading requests without answering
// them, and a caller whose request it read waits beyond any signal (in
// state D) until the server ends.  The mount is made with mount(2), so it
// needs root and /dev/fuse: ok() is false (with why()) where either is
// missing, and the test skips.  Mount it in a mount namespace of the test's
// own (PrivateMounts, in a child process), so that no other process of the
// machine meets it.
#pragma once

#include <sys/types.h>

#include <string>

namespace zt {

// Moves the calling process (a test's child) into a mount namespace of its
// own whose mounts propagate nowhere: true, or false where that is refused.
bool PrivateMounts();

class HungFuse {
 public:
  // Answers every request until StopAnswering.
  static constexpr int kAll = -1;

  // Mounts the file system at the directory `mountPoint` and starts its
  // server; returns once the server answered INIT.  The server answers the
  // first `answers` requests after INIT (kAll: every one until told to
  // stop); requests that want no answer (FORGET) do not count.
  // With `attrError` (an errno) the root's attributes are answered with
  // that error instead, so that every stat of the root fails with it.
  explicit HungFuse(const std::string& mountPoint, int answers = 0, bool swallow = false, int attrError = 0);
  // Unmounts it (detached) and ends the server: every request still waiting
  // for it fails.
  ~HungFuse();
  HungFuse(const HungFuse&) = delete;
  HungFuse& operator=(const HungFuse&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The server's process.
  pid_t server() const { return server_; }

  // From now on the server answers nothing; returns once it has stopped
  // (requests already answered stay answered).
  void StopAnswering();

 private:
  std::string mountPoint_;
  bool ok_ = false;
  bool mounted_ = false;
  std::string why_;
  pid_t server_ = -1;
  int control_ = -1;  // a byte stops the answers; the server ends when it closes
  int stopped_ = -1;  // the server says here that it stopped answering
};

}  // namespace zt
