// The general IPC peer as a program of its own, for the tests that drive it:
// the program started with arguments and environment, its output lines
// read, and the messages a test sends and receives on its connections.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/msg/strmsg.h"
#include "ipc/ipc.h"
#include "ipc/ipcnettest.h"

namespace pt {

// The peer program, started with `args`; killed and reaped when the object
// goes, if it still runs.
class PeerProgram {
 public:
  // `env`: NAME=value settings added to the peer's environment.
  explicit PeerProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      static char name[] = IPCPEER_PATH;
      argv.push_back(name);
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(IPCPEER_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~PeerProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;

  // The next line the peer wrote, "" when none came within `ms`.
  std::string Line(int ms = 5000) {
    while (true) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {out_, POLLIN, 0};
      char chunk[256];
      if (poll(&p, 1, ms) != 1) return "";
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, (size_t)n);
    }
  }
  // The port from the first line ("port N"), 0 when it did not come.
  int Port() {
    std::string line = Line();
    return line.rfind("port ", 0) == 0 ? atoi(line.c_str() + 5) : 0;
  }
  // Waits for the end: the exit code, -1 after a signal.
  int Wait() { return ipt::ReapExit(&pid_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Messages of a test on its connections to the peer.
struct PeerMessages {
  // Sends a message of `id` with the fields on `handle`.
  static bool Send(int handle, int id, const std::vector<std::string>& fields) {
    StrMsg msg;
    StrMsgInitL(&msg);
    bool ok = StrMsgStartExL(&msg, nullptr, 0, id, 0) == 0;
    for (const std::string& f : fields) ok = ok && StrMsgAppendL(&msg, f.c_str()) == 0;
    ok = ok && IpcSendStrMsgL(handle, &msg) > 0;
    StrMsgFreeBuffersL(&msg);
    return ok;
  }
  // The id and fields of the next message on `handle`; empty when none came.
  static std::vector<std::string> Receive(int handle) {
    std::vector<std::string> out;
    int n = IpcReceiveStrMsgExL(handle, IpcGetRecvStrMsg(handle), 5);
    if (n <= 0) return out;
    StrMsg* m = IpcGetRecvStrMsg(handle);
    out.push_back(std::to_string(StrParseInitL(m, StrMsgTextL(m), n)));
    for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) out.push_back(f);
    return out;
  }
  static std::string GuidOf(int handle) {
    char text[GUID_TEXT_LEN + 1];
    return StrFromGuid(text, &IpcLookupEntry(handle, "test")->guid);
  }
};

}  // namespace pt
