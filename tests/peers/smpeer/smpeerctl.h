// The test's side of the test session manager: starts the program smpeer
// (see smpeer.cpp for its events and commands), sends it commands and reads
// its events, so that a test reads as a short script:
//
//   sm::SmPeer peer;                                   // listening
//   int h = IpcConnectToProcess("localhost", peer.port(), 5);
//   int ph = peer.ExpectConnect();                     // its handle there
//   peer.Drop(ph);                                     // a broken connection
//   sm::Message m = peer.ExpectMessage();              // what the agent sent
//
// Every event line read is kept (Log), also those an Expect skipped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "peerprog.h"

namespace sm {

// One message the peer received.
struct Message {
  int handle = -1;
  int id = -1;
  std::vector<std::string> fields;
  // The id and fields joined by blanks: "66 fsbk 0 0 0".
  std::string Text() const;
};

class SmPeer {
 public:
  // Starts smpeer with `args` (its options, and "--" with an agent's command
  // line) and `env` (NAME=value settings added to its environment, which an
  // agent it starts inherits) and reads its port.  The program is killed and
  // reaped when the object goes, if it still runs.
  explicit SmPeer(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});

  // The listen port (0 when the program did not start) and process id.
  int port() const { return port_; }
  pid_t pid() const { return program_.pid(); }

  // Commands; each is written at once, the program carries them out in order.
  void Send(int handle, int id, const std::vector<std::string>& fields = {});
  void Offer(int handle, const std::vector<std::string>& levels);
  void Drop(int handle);   // a reset
  void Cut(int handle);    // a reset under the handle, which stays there
  void Close(int handle);  // in order: the agent reads the end of the stream
  // The next `messages` messages of `handle` are read, then no more: what
  // the agent writes after them stays unread (until Close or Drop).
  void Hold(int handle, int messages);
  void Answer(int id);
  void Exit();

  // The key store (see smpeer.cpp): a key for `entity` ("" : by key id
  // only), with its key id, key-store id and key as hexadecimal texts taken
  // as they are; the error for a missing key; the error that answers key
  // creation (0: keys are made); key requests answered by the store or not.
  void AddKey(const std::string& entity, const std::string& keyId, const std::string& storeId,
              const std::string& key, int type = 1, int flag = 0);
  void KeyMissing(int code);
  void KeyCreate(int code);
  void Keys(bool on);

  // The next event line's fields; empty when none came within `ms`.
  std::vector<std::string> Next(int ms = zt::kWaitMs);
  // The next event of `kind` (lines of other kinds are skipped); empty when
  // none came within `ms` of each line.
  std::vector<std::string> Expect(const std::string& kind, int ms = zt::kWaitMs);
  // The handle of the next "connect" (or "agent") event; -1 when none came.
  int ExpectConnect(int ms = zt::kWaitMs);
  // The next received message; id -1 when none came.
  Message ExpectMessage(int ms = zt::kWaitMs);

  // Every event line read so far.
  const std::vector<std::string>& Log() const { return log_; }

  // Waits for the program's end: its exit code, -1 after a signal.
  int Wait() { return program_.Wait(); }

 private:
  void Command(const std::vector<std::string>& fields);
  peers::PeerProgram program_;
  int port_ = 0;
  std::vector<std::string> log_;
};

}  // namespace sm
