// Set-up shared by the fuzz targets that read what a peer sends on an IPC
// handle: the IPC library started once with quiet logs, and a handle whose
// peer has sent the input and closed its sending side.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzzcommon.h"
#include "ipc/ipc.h"

namespace fz {

// Quiet logs and IpcInit, on the first call only.
inline void StartIpcOnce() {
  static bool started = false;
  if (started) return;
  QuietLogs();
  if (IpcInit(0) != 0) abort();
  started = true;
}

// A handle on one end of a stream socket pair whose other end (*peer, closed
// by the caller after the handle) has sent `size` bytes of `data` and shut
// down its sending side.  What the handle sends goes into the peer's end,
// which has room for it and is never read.
inline int HandleFedWith(const uint8_t* data, size_t size, int* peer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  int buffer = 1 << 18;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  WriteAll(sv[0], data, size);
  shutdown(sv[0], SHUT_WR);
  int handle = IpcAttachConnectionBase(sv[1], sv[1]);
  if (handle < 0) abort();
  *peer = sv[0];
  return handle;
}

}  // namespace fz
