// The test's side of the test session manager (see smpeerctl.h).
#include "smpeerctl.h"

#include <cstdlib>

#include "smline.h"

namespace sm {

// Turns a test's method calls into command lines for a child program, and that program's output
// lines back into fields. Commands all leave through Command as one joined line. Events all come
// in through Next, which logs a line before splitting it, and the Expect methods loop over Next
// and drop what does not match. A dropped event cannot be expected later, so a test must ask for
// events in the order they arrive.
std::string Message::Text() const {
  std::string text = std::to_string(id);
  for (const std::string& f : fields) text += " " + f;
  return text;
}

SmPeer::SmPeer(const std::vector<std::string>& args, const std::vector<std::string>& env)
    : program_(SMPEER_PATH, args, env) {
  port_ = program_.Port();
}

void SmPeer::Command(const std::vector<std::string>& fields) { program_.Write(JoinLine(fields) + "\n"); }

void SmPeer::Send(int handle, int id, const std::vector<std::string>& fields) {
  // Send(3, 66, {"fsbk", "0"}) becomes the fields send, 3, 66, fsbk, 0.
  std::vector<std::string> c = {"send", std::to_string(handle), std::to_string(id)};
  c.insert(c.end(), fields.begin(), fields.end());
  Command(c);
}

void SmPeer::Offer(int handle, const std::vector<std::string>& levels) {
  std::vector<std::string> c = {"offer", std::to_string(handle)};
  c.insert(c.end(), levels.begin(), levels.end());
  Command(c);
}

void SmPeer::Drop(int handle) { Command({"drop", std::to_string(handle)}); }

void SmPeer::Cut(int handle) { Command({"cut", std::to_string(handle)}); }

void SmPeer::Close(int handle) { Command({"close", std::to_string(handle)}); }

void SmPeer::Hold(int handle, int messages) { Command({"hold", std::to_string(handle), std::to_string(messages)}); }

void SmPeer::Answer(int id) { Command({"answer", std::to_string(id)}); }

void SmPeer::Exit() { Command({"exit"}); }

void SmPeer::AddKey(const std::string& entity, const std::string& keyId, const std::string& storeId,
                    const std::string& key, int type, int flag) {
  Command({"key", entity, keyId, storeId, key, std::to_string(type), std::to_string(flag)});
}

void SmPeer::KeyMissing(int code) { Command({"keymissing", std::to_string(code)}); }

void SmPeer::KeyCreate(int code) { Command({"keycreate", std::to_string(code)}); }

void SmPeer::Keys(bool on) { Command({"keys", on ? "on" : "off"}); }

std::vector<std::string> SmPeer::Next(int ms) {
  // smpeer never writes an empty line: "" is the end of its events.
  std::string line = program_.Line(ms);
  if (line.empty()) return {};
  log_.push_back(line);
  return SplitLine(line);
}

std::vector<std::string> SmPeer::Expect(const std::string& kind, int ms) {
  // Each Next gets the full `ms` again, so two skipped lines can stretch the wait to nearly three
  // times `ms`.
  for (std::vector<std::string> e = Next(ms); !e.empty(); e = Next(ms)) {
    if (e[0] == kind) return e;
  }
  return {};
}

int SmPeer::ExpectConnect(int ms) {
  for (std::vector<std::string> e = Next(ms); !e.empty(); e = Next(ms)) {
    // The size check comes before e[1] is read; an event without a handle is skipped like any
    // other kind.
    if ((e[0] == "connect" || e[0] == "agent") && e.size() >= 2) return atoi(e[1].c_str());
  }
  return -1;
}

Message SmPeer::ExpectMessage(int ms) {
  Message m;
  std::vector<std::string> e = Expect("message", ms);
  // A shorter event leaves handle and id at -1. With exactly three fields, e.begin() + 3 is the
  // end and `fields` stays empty.
  if (e.size() >= 3) {
    m.handle = atoi(e[1].c_str());
    m.id = atoi(e[2].c_str());
    m.fields.assign(e.begin() + 3, e.end());
  }
  return m;
}

}  // namespace sm
