// Fuzz target for the asynchronous receive machine, the reader of a peer's
// frames on the relay children's connections.
//
// The first byte of the input chooses the target and settings: bit 0 the
// handle's receive StrMsg instead of a caller's buffer (whose size is the
// second byte times 64, plus 1), bit 2 ZR4IPCNOSENDRECVLOOP (a step per
// run).  The rest is what the peer sends; it
// reaches the handle through a socket pair whose other end is then closed.
// The machine is armed again after every frame until the stream ends or a
// frame is refused.  Each frame must equal the next bytes of the stream, a
// refused one must not fit its target, and the machine must be idle with
// its event set whenever it returns the handle.  A crash, a sanitizer report
// or a broken rule is a finding.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmn/msg/dynbuf.h"
#include "fuzzcommon.h"
#include "ipc/ipc.h"
#include "ipc/ipcint.h"

static void Check(bool ok) {
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IpcInstance* inst = nullptr;
  if (inst == nullptr) {
    fz::QuietLogs();
    if (IpcInit(0) != 0) abort();
    inst = IpcPeekInstance();
  }
  if (size < 2) return 0;
  const bool intoMsg = (data[0] & 1) != 0;
  const int room = data[1] * 64 + 1;
  IpcGetGlobal()->noSendRecvLoop = (data[0] & 4) != 0 ? 1 : 0;
  const uint8_t* stream = data + 2;
  const size_t length = size - 2;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = write(sv[1], stream + sent, length - sent);
    if (n <= 0) abort();
    sent += (size_t)n;
  }
  close(sv[1]);
  IpcEntry* e = IpcEntryCreate(inst);
  if (e == nullptr) abort();
  e->type = IPC_TYPE_TCP;
  e->readSock = e->writeSock = sv[0];
  e->status |= IPC_STATUS_NODELAY;
  if (intoMsg && IpcNewStrMsgs(e->handle) != 0) abort();

  std::vector<char> buffer((size_t)room);
  size_t at = 0;  // where the next frame starts in the stream
  for (int frames = 0; frames < 100000; frames++) {
    if (IpcReceiveAsync(e->handle, intoMsg ? nullptr : buffer.data(), room) != 0) abort();
    int r = -2;
    for (int steps = 0; r == -2 && steps < 1000000; steps++) r = IpcReceiveAsyncCallBack(e);
    Check(r == e->handle);
    Check(e->recvState == 0 && e->recvRoom == 0);
    if (e->event == IPC_CLOSE_EVENT) break;
    Check(at + 4 <= length);
    uint32_t word;
    memcpy(&word, stream + at, 4);
    const uint32_t n = ntohl(word);
    if (e->event == IPC_ERROR_EVENT) {
      // Refused: larger than the caller's buffer or than any message.
      Check(intoMsg ? (int64_t)n + 16 > DynBufGetMax() : (int64_t)n > room);
      break;
    }
    Check(e->event == IPC_READ_OK_EVENT);
    Check(e->recvLength == (int32_t)n && at + 4 + n <= length);
    const char* got = intoMsg ? StrMsgTextL(e->recvMsg) : buffer.data();
    Check(n == 0 || memcmp(got, stream + at + 4, n) == 0);
    at += 4 + n;
  }
  IpcCloseConnection(e->handle);
  fz::Clear();
  return 0;
}
