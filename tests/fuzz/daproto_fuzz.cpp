// Fuzz target for the disk agents' protocol check: what a peer sends on a
// new data connection, read as MSG_PROTOCOL offers until the check ends.
//
// The input is what the peer sends before it closes the connection: frames
// (a 4-byte big-endian length and the body), the first of which the agent
// holds before the check, as it does on a real connection.  The answers go
// into the peer's end, which is never read.  A crash, a sanitizer report, a
// hang or a result outside -1, 0, 1 is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dacmn/daproto.h"
#include "fuzzpeer.h"
#include "ipc/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::StartIpcOnce();
  if (size > 8192) return 0;
  int peer = -1;
  int handle = fz::HandleFedWith(data, size, &peer);
  if (IpcReceiveStrMsg(handle) > 0) {
    int rc = DaProtocolCheck(handle);
    if (rc < -1 || rc > 1) abort();
  }
  IpcCloseConnection(handle);
  close(peer);
  return 0;
}
