// Fuzz target for the disk agents' protocol check: what a peer sends on a
// new data connection, read as MSG_PROTOCOL offers until the check ends.
//
// The input is what the peer sends before it closes the connection: frames
// (a 4-byte big-endian length and the body), the first of which the agent
// holds before the check, as it does on a real connection.  The answers go
// into the peer's end, which is never read.  A crash, a sanitizer report, a
// hang or a result outside -1, 0, 1 is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dacmn/daproto.h"
#include "fuzzcommon.h"
#include "ipc/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    fz::QuietLogs();
    if (IpcInit(0) != 0) abort();
    started = true;
  }
  if (size > 8192) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  // Room for the input one way and every answer the other way.
  int buffer = 1 << 18;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(sv[0], data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  int handle = IpcAttachConnectionBase(sv[1], sv[1]);
  if (handle < 0) abort();
  if (IpcReceiveStrMsg(handle) > 0) {
    int rc = DaProtocolCheck(handle);
    if (rc < -1 || rc > 1) abort();
  }
  IpcCloseConnection(handle);
  close(sv[0]);
  return 0;
}
