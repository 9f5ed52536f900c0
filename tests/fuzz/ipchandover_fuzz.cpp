// Fuzz target for the checks of a descriptor hand-over: the message a
// rendezvous sends (data and control bytes) and a rendezvous path that
// arrives by message.
//
// The first input byte chooses the check (even: the message, odd: the
// path).  For the message the next byte is the control length given with
// it, the next 16 bytes the data (fewer make a short message) and the rest
// the control bytes, in a buffer of exactly that length.  A crash, a
// sanitizer report or a broken rule (a descriptor taken from a message that
// is not the token with one SOL_SOCKET/SCM_RIGHTS control message of 20
// bytes; a path taken that leaves the temporary folder) is a finding.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cmn/os/panpaths.h"
#include "fuzzcommon.h"
#include "ipc/ipchandover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    fz::QuietLogs();
    snprintf(cmnPanTmp, sizeof cmnPanTmp, "/var/opt/zelt/tmp");
    started = true;
  }
  if (size < 1 || size > 4096) return 0;
  if ((data[0] & 1) != 0) {
    std::vector<char> path = fz::Text(data + 1, size - 1);
    if (IpcPassPipeIsOurs(path.data()) == 1) {
      if (strncmp(path.data(), "/var/opt/zelt/tmp/", 18) != 0 || strstr(path.data(), "..") != nullptr ||
          strchr(path.data() + 18, '/') != nullptr || strlen(path.data()) != 18 + 36 + 3) {
        abort();
      }
    }
    return 0;
  }
  if (size < 2) return 0;
  uint8_t token[IPC_PASS_TOKEN_SIZE];
  IpcPassToken(token);
  size_t n = size - 2 < IPC_PASS_TOKEN_SIZE ? size - 2 : IPC_PASS_TOKEN_SIZE;
  fz::Exact bytes(data + 2, n);
  size_t available = size - 2 - n;
  // The control bytes in a heap buffer of exactly the length given with
  // them (heap blocks are aligned for a control header).
  size_t controlLen = data[1] <= available ? data[1] : available;
  std::unique_ptr<uint8_t[]> room(new uint8_t[controlLen > 0 ? controlLen : 1]);
  memcpy(room.get(), data + 2 + n, controlLen);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_control = controlLen > 0 ? room.get() : nullptr;
  msg.msg_controllen = controlLen;
  int fd = IpcPassCheckMessage(reinterpret_cast<const uint8_t*>(bytes.get()), (long)n, &msg, token);
  if (fd != -1) {
    const struct cmsghdr* c = reinterpret_cast<const struct cmsghdr*>(room.get());
    if (n != IPC_PASS_TOKEN_SIZE || memcmp(bytes.get(), token, n) != 0 || msg.msg_controllen < IPC_PASS_CMSG_LEN ||
        c->cmsg_len != IPC_PASS_CMSG_LEN || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      abort();
    }
  }
  return 0;
}
