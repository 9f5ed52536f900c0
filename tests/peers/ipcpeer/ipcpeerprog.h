// The general IPC peer as the tests that drive it see it: the program
// started with arguments and environment, and the messages a test sends and
// receives on its connections to it.
#pragma once

#include <string>
#include <vector>

#include "cmn/msg/strmsg.h"
#include "ipc/ipc.h"
#include "peermsg.h"
#include "peerprog.h"

namespace ipcpeer {

// The peer program, started with `args` (and NAME=value settings `env`).
class PeerProgram : public peers::PeerProgram {
 public:
  explicit PeerProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : peers::PeerProgram(IPCPEER_PATH, args, env) {}
};

// Messages of a test on its connections to the peer.
struct PeerMessages {
  // Sends a message of `id` with the fields on `handle`.
  static bool Send(int handle, int id, const std::vector<std::string>& fields) {
    return peers::SendFields(handle, id, fields);
  }
  // The id and fields of the next message on `handle`; empty when none came.
  static std::vector<std::string> Receive(int handle) { return peers::ReceiveFields(handle, 5); }
  // The GUID text of the connection `handle`.
  static std::string GuidOf(int handle) {
    char text[GUID_TEXT_LEN + 1];
    return StrFromGuid(text, &IpcLookupEntry(handle, "test")->guid);
  }
};

}  // namespace ipcpeer
