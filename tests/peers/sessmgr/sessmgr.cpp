// The test session manager, in-process form.
#include "sessmgr.h"

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/testing/nlstest.h"
#include "ipc/ipc.h"

namespace zt {

static const char rcsid[] = "$Id: /src/tests/peers/sessmgr/sessmgr.cpp#1 $";

// Largest message the test takes from an agent.
static const int kMaxMessage = 1 << 20;

std::string SmMessage::Text() const {
  std::string text = std::to_string(id);
  for (const std::string& f : fields) text += " " + f;
  return text;
}

std::string SmMessage::Rendered() const {
  if (id != MSG_MSGFMT) return "";
  std::string out = zt::RenderPacked(raw);
  // A report that cannot be rendered comes back as the text "<NULL>" and is turned into the empty
  // result.
  return out == "<NULL>" ? "" : out;
}

// One socket serves both directions. If attaching fails, handle_ stays negative, and Send and
// Receive return false from then on.
SessionManager::SessionManager(const ProgramRun& run) : agent_(run) {
  fd_ = agent_.TakeSocket();
  handle_ = IpcAttachConnectionBase(fd_, fd_);
  if (handle_ < 0) ErhClear(rcsid, __LINE__);
}

// The body runs before agent_ is destroyed, so the connection is closed first.
SessionManager::~SessionManager() { Close(); }

bool SessionManager::Send(int id, const std::vector<std::string>& fields) {
  if (handle_ < 0) return false;
  StrMsg msg{};
  if (StrMsgStartExL(&msg, nullptr, 0, id, 0) != 0) return false;
  for (const std::string& f : fields) StrMsgAppendL(&msg, f.c_str());
  bool sent = IpcSendStrMsgL(handle_, &msg) > 0;
  StrMsgFreeBuffersL(&msg);
  if (!sent) ErhClear(rcsid, __LINE__);
  return sent;
}

bool SessionManager::Receive(SmMessage* message, int timeout) {
  if (handle_ < 0) return false;
  std::vector<char> buffer(kMaxMessage);
  int n = ipc_receiveDataExBase(handle_, buffer.data(), kMaxMessage, timeout);
  // Only 0 closes the handle; a negative result leaves it open, so a later call can try again.
  if (n <= 0) {
    // As a session manager does, the connection is closed when the agent
    // closed it (an agent's orderly close waits for that).
    if (n == 0) Close();
    ErhClear(rcsid, __LINE__);
    return false;
  }
  *message = SmMessage{};
  // Copied before the parser gets the buffer, so raw is the body as received. The five bytes "6\0
  // 7\0" give id 6, the field "7" and a raw of length 5.
  message->raw.assign(buffer.data(), static_cast<size_t>(n));
  StrMsg msg{};
  message->id = StrParseInitL(&msg, buffer.data(), n);
  for (char* f = StrParseNextL(&msg); f != nullptr; f = StrParseNextL(&msg)) message->fields.push_back(f);
  StrMsgFreeBuffersL(&msg);
  return true;
}

// The first failed Receive ends the list, a timeout as well as a close. The timeout applies to
// each message anew, not to the whole call.
std::vector<SmMessage> SessionManager::ReceiveAll(int timeout) {
  std::vector<SmMessage> all;
  SmMessage m;
  while (Receive(&m, timeout)) all.push_back(m);
  return all;
}

void SessionManager::ShutdownSend() {
  // Acts on the socket beneath the handle, which stays attached so that Receive still works.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void SessionManager::Close() {
  if (handle_ >= 0) IpcCloseConnection(handle_);
  // Resetting both makes a second Close, such as the destructor's after Receive saw the end, do
  // nothing, and keeps ShutdownSend off a descriptor number that may be reused.
  handle_ = -1;
  fd_ = -1;
}

ChildResult SessionManager::Wait(int timeoutMs) { return agent_.Wait(timeoutMs); }

}  // namespace zt
