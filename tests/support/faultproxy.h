// A fault-injection proxy for connection tests: a forked loopback forwarder
// that cuts connections at byte counts drawn from a seed.
//
// It listens on 127.0.0.1 on a port the kernel chooses.  Each connection it
// accepts is forwarded to 127.0.0.1:target; once the bytes forwarded on it
// (both directions together) reach the current limit, both sides are reset
// (linger 0, so the ends see ECONNRESET or EPIPE rather than an orderly
// close) and the proxy accepts the next connection with the next limit.
// Limits are drawn uniformly from [minBytes, maxBytes] by a generator seeded
// with `seed` (the same seed cuts at the same places: print it when a test
// fails).  After `maxCuts` cuts connections are forwarded without limit.
// The proxy knows nothing of the IPC library.
//
// A scripted proxy (the constructor without seed) forwards without limit
// until the test tells it, with After(), to cut, end or stall its
// connection once a chosen number of further bytes has gone through; a cut
// resets both sides, an end closes both in order (each side reads the end
// of the stream wherever it falls), a stalled connection is kept open but
// nothing more is forwarded on it; then the proxy goes back to accepting.  A
// hole takes a connection and never connects it on to the target, a black
// hole on the path that holds the client alone (the target sees nothing);
// its byte count is not used.  Offsets are counted from the moment the
// proxy took the command, so a test that gives it while the connection is
// idle hits the same byte on every run.  Then() queues a further fault
// behind it, counted on the connection that follows the fault before (the
// reconnect), so that a second fault falls inside the recovery from the
// first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zt {

// A socket listening on 127.0.0.1 at a port the kernel chose (into *port),
// close-on-exec; -1 when that failed.
int LoopbackListen(int* port, int backlog = 16);

// A blocking socket connected to 127.0.0.1:`port`, close-on-exec; -1 on
// failure.
int LoopbackConnect(int port);

class FaultProxy {
 public:
  enum class Fault { kCut, kStall, kEnd, kHole };

  FaultProxy(int targetPort, uint32_t seed, int64_t minBytes, int64_t maxBytes, int maxCuts);
  // A scripted proxy: no fault until After() asks for one.
  explicit FaultProxy(int targetPort);
  // Kills the forwarder and reaps it.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // False when the listen socket or the forwarder could not be made.
  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  uint32_t seed() const { return seed_; }
  // Cuts made so far (read from the forwarder's report pipe without waiting).
  int Cuts();
  // Scripted proxy: once `bytes` more bytes (both directions together) have
  // gone through the current connection (or the next one, when none is
  // open), `fault` hits it; connections after it are forwarded without limit.
  // Returns when the forwarder has taken the command; false when it did not
  // answer.  Also closes the connections stalled so far.
  bool After(int64_t bytes, Fault fault);
  // Scripted proxy: once the fault given before (by After() or Then()) has
  // hit, `fault` hits the next connection after `bytes` bytes of it (both
  // directions together).  A connection that ends before its fault drops
  // the faults still to come; After() drops them too.  Returns as After().
  bool Then(int64_t bytes, Fault fault);
  // The byte limits the forwarder uses for `seed`, in order.
  static std::vector<int64_t> Limits(uint32_t seed, int64_t minBytes, int64_t maxBytes, int count);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int report_ = -1;  // read end of the pipe on which the forwarder writes one byte per cut
  int command_ = -1;  // write end of the scripted proxy's commands
  int taken_ = -1;    // read end on which it confirms each command
  int cuts_ = 0;
  uint32_t seed_ = 0;

  bool Give(int64_t bytes, Fault fault, bool queued);
};

}  // namespace zt
