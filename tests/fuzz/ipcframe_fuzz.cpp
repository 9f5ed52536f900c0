// Fuzz target for the frame reader of IPC handles: the length word and body
// of every frame a peer sends, received into a caller's buffer or into a
// string message, with and without a peek first.
//
// The first input byte chooses the mode (bit 0: into a string message, bit
// 1: peek before each receive, bit 2: a pipe pair, which reads ahead, in
// place of a socket), the second the size of the caller's buffer
// (times 16); the rest is what the peer sends before it closes the
// connection.  Frames are read until a receive fails, at most 64 of them.
// A crash, a sanitizer report, a hang or a broken rule (a count beyond the
// buffer, a string message whose length does not match the count, a broken
// handle that still reads) is a finding.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cmn/msg/strmsg.h"
#include "fuzzcommon.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"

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
  const int room = data[1] * 16;
  int handle = (data[0] & 4) != 0 ? PipeThatSent(data + 2, size - 2) : PeerThatSent(data + 2, size - 2);
  StrMsg* msg = StrMsgNew();
  std::vector<char> buffer(room > 0 ? room : 1);
  for (int frame = 0; frame < 64; frame++) {
    if (peekFirst) {
      int peeked = IpcPeekData(handle, nullptr, 0);
      if (peeked < 0) break;
    }
    int rc = intoMessage ? IpcReceiveStrMsgL(handle, msg) : IpcReceiveDataBase(handle, buffer.data(), room);
    if (rc < 0) {
      // A broken length word leaves the handle failing from then on.
      IpcEntry* e = IpcGetEntry(handle, 1, "fuzz");
      if (e != nullptr && e->peekSize < 0 && IpcReceiveDataBase(handle, buffer.data(), room) >= 0) abort();
      break;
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
