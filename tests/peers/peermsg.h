// String messages as the test peers and their tests handle them: an id and
// a list of text fields, sent on and received from IPC handles.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmn/msg/strmsg.h"
#include "ipc/ipc.h"

namespace peers {

// Breaks the connection on `fd` as a network failure does: the peer sees a
// reset, and the descriptor stays open but carries nothing (an unconnected
// socket takes its place).
inline void BreakConnection(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (other >= 0) {
    dup2(other, fd);
    close(other);
  }
}

// Whether `n` bytes being written are an acknowledgement of reliable
// delivery: it goes out as one inline frame, the length word, then "13".
inline bool IsAckFrame(const void* data, size_t n) {
  return n >= 7 && memcmp(static_cast<const char*>(data) + 4, "13", 3) == 0;
}

// Sends a message of `id` with `fields` on `handle`.  True when it went out;
// a failure stays marked for the caller.
inline bool SendFields(int handle, int id, const std::vector<std::string>& fields) {
  StrMsg msg;
  StrMsgInitL(&msg);
  bool ok = StrMsgStartExL(&msg, nullptr, 0, id, 0) == 0;
  for (const std::string& f : fields) ok = ok && StrMsgAppendL(&msg, f.c_str()) == 0;
  ok = ok && IpcSendStrMsgL(handle, &msg) > 0;
  StrMsgFreeBuffersL(&msg);
  return ok;
}

// The id of the `n` bytes received into `msg`, its fields appended to
// *fields; -1 (no fields) when the body does not start with an id.
inline int ParseFields(StrMsg* msg, int n, std::vector<std::string>* fields) {
  int id = StrParseInitL(msg, StrMsgTextL(msg), n);
  for (char* f = id >= 0 ? StrParseNextL(msg) : nullptr; f != nullptr; f = StrParseNextL(msg)) fields->push_back(f);
  return id;
}

// The id (as text) and the fields of the next message on `handle`,
// received within `timeout` seconds into the handle's receive message;
// empty when none came.
inline std::vector<std::string> ReceiveFields(int handle, int timeout) {
  int n = IpcReceiveStrMsgExL(handle, IpcGetRecvStrMsg(handle), timeout);
  if (n <= 0) return {};
  std::vector<std::string> fields;
  int id = ParseFields(IpcGetRecvStrMsg(handle), n, &fields);
  fields.insert(fields.begin(), std::to_string(id));
  return fields;
}

}  // namespace peers
