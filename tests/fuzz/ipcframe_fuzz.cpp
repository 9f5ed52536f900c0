// Fuzz target for the frame reader of IPC handles: the length word and body
// of every frame a peer sends, received into a caller's buffer or into a
// string message, with and without a peek first.
//
// The first input byte chooses the mode (bit 0: into a string message, bit
// 1: peek before each receive, bit 2: a pipe pair, which reads ahead, in
// place of a socket, bit 3: reconnect enabled on the socket, as the silent
// passive end, so that control frames are filtered and counted, bit 4: the
// wait on the handle before each receive, which reads ahead on such a
// handle), the second the size of the caller's buffer (times 16); the rest
// is what the peer sends before it closes the connection.  Frames are read
// until a receive fails or meets the end, at most 64 of them.  A crash, a
// sanitizer report, a hang or a broken rule (a count beyond the buffer, a
// string message whose length does not match the count, a broken handle
// that still reads, a 0 that is neither an empty frame nor the end, an end
// that does not stay the end, a failure with reconnect on that neither
// broke the handle nor left it waiting for its peer) is a finding.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "fuzzcommon.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcwait.h"

// A TCP entry on one end of a stream socket pair whose other end has sent
// `bytes` and closed; the handle, or -1.
static int PeerThatSent(const uint8_t* bytes, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  int buffer = 1 << 16;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  fz::WriteAll(sv[0], bytes, size);
  close(sv[0]);
  IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
  if (e == nullptr) abort();
  e->type = IPC_TYPE_TCP;
  e->readSock = e->writeSock = sv[1];
  return e->handle;
}

// The parent's side of a pipe pair whose child end has sent `bytes` and
// closed; the handle, or -1.
static int PipeThatSent(const uint8_t* bytes, size_t size) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) abort();
  fz::WriteAll(p[1], bytes, size);
  close(p[1]);
  IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
  if (e == nullptr) abort();
  e->type = IPC_TYPE_PIPE;
  e->pipeSide = IPC_PIPE_PARENT;
  e->pipeA[0] = e->pipeReadFd = p[0];
  e->pipeA[1] = e->pipeB[0] = e->pipeB[1] = e->pipeWriteFd = -1;
  return e->handle;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    fz::QuietLogs();
    if (IpcInit(0) != 0) abort();
    started = true;
  }
  if (size < 2 || size > 8192) return 0;
  const bool intoMessage = (data[0] & 1) != 0;
  const bool peekFirst = (data[0] & 2) != 0;
  const bool pipe = (data[0] & 4) != 0;
  const bool reconnect = !pipe && (data[0] & 8) != 0;
  const bool waitFirst = (data[0] & 16) != 0;
  const int room = data[1] * 16;
  int handle = pipe ? PipeThatSent(data + 2, size - 2) : PeerThatSent(data + 2, size - 2);
  if (reconnect) {
    IpcEntry* e = IpcGetEntry(handle, 1, "fuzz");
    e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK;
    e->reconTimeout = 100;
  }
  StrMsg* msg = StrMsgNew();
  std::vector<char> buffer(room > 0 ? room : 1);
  for (int frame = 0; frame < 64; frame++) {
    if (waitFirst && IpcWaitForReadOnHandle(handle, 0) != handle) break;
    if (peekFirst) {
      int peeked = IpcPeekData(handle, nullptr, 0);
      if (peeked < 0) break;
    }
    int rc = intoMessage ? IpcReceiveStrMsgL(handle, msg) : IpcReceiveDataBase(handle, buffer.data(), room);
    IpcEntry* e = IpcGetEntry(handle, 1, "fuzz");
    if (e == nullptr) abort();
    if (rc < 0) {
      // A broken length word leaves the handle failing from then on; a
      // frame too large for the buffer is dropped (3030) without more; any
      // other failure of a reconnect handle leaves it waiting for its peer.
      if (e->peekSize < 0 && IpcReceiveDataBase(handle, buffer.data(), room) >= 0) abort();
      const bool framing = ErhGetError() == IPC_ERR_LENGTH;
      if (reconnect && !framing && e->peekSize >= 0 && (e->reconFlags & IPC_RECON_ERROR) == 0) abort();
      break;
    }
    if (rc == 0) {
      // An empty frame, or the end of the stream, which stays the end.
      if (e->event != IPC_READ_OK_EVENT && e->event != IPC_CLOSE_EVENT) abort();
      if (e->event == IPC_CLOSE_EVENT) {
        if (IpcReceiveDataBase(handle, buffer.data(), room) != 0 || e->event != IPC_CLOSE_EVENT) abort();
        break;
      }
    }
    if (!intoMessage && rc > room) abort();
    if (intoMessage && rc > 0) {
      if (msg->len != rc - 1) abort();
      // The body is read as a message from the peer would be.
      StrParseInitL(msg, nullptr);
      for (int field = 0; field < 64 && StrParseNextL(msg) != nullptr; field++) {
      }
    }
  }
  StrMsgDelete(&msg);
  IpcCloseConnection(handle);
  fz::Clear();
  return 0;
}
