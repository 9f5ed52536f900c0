// The test session manager (in-process form): starts an agent in IPC mode
// and plays the session manager's side of its connection, so that a test
// reads as a short script of sent and expected messages.
//
// The agent runs in a session of its own with one end of a socket pair on
// its descriptors 0 and 1 (zt::SessionRun); the other end becomes an IPC
// handle of the test's context, so the test's process must have started
// IPC (IpcInit).  Messages are string messages: an id and text fields.
// Received catalogue reports (MSG_MSGFMT) can be rendered with the test's
// own catalogue (Rendered).
#pragma once

#include <string>
#include <vector>

#include "agentrun.h"

namespace zt {

// One message as it travels: the id and the fields.
struct SmMessage {
  int id = -1;
  std::vector<std::string> fields;
  std::string raw;  // the received body, final NULs included

  // The fields joined by blanks behind the id: "33 1700000000 0 ...".
  std::string Text() const;
  // A MSG_MSGFMT report rendered with the process's catalogue ("" for other
  // messages or when it cannot be rendered).
  std::string Rendered() const;
};

class SessionManager {
 public:
  // Starts `run` in IPC mode.
  explicit SessionManager(const ProgramRun& run);
  // Closes the connection and kills and reaps an agent still running.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Sends `id` with `fields`.  True when the frame went out.
  bool Send(int id, const std::vector<std::string>& fields = {});

  // Receives the agent's next message, waiting at most `timeout` seconds.
  // False when the connection closed or failed, or nothing came in time;
  // when the agent closed it, the connection is closed here too.
  bool Receive(SmMessage* message, int timeout = 30);

  // Receives until the agent closes the connection; every message in order.
  std::vector<SmMessage> ReceiveAll(int timeout = 30);

  // Stops sending: the agent reads the end of the connection but may still
  // send (a half close).
  void ShutdownSend();

  // Drops the connection.
  void Close();

  // Waits for the agent to end (see SessionRun::Wait).
  ChildResult Wait(int timeoutMs = kChildTimeoutMs);

  int handle() const { return handle_; }

 private:
  SessionRun agent_;
  int handle_ = -1;
  int fd_ = -1;
};

}  // namespace zt
