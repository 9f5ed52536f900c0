// The test's side of the test session manager (see smpeerctl.h).
#include "smpeerctl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "smline.h"

namespace sm {

std::string Message::Text() const {
  std::string text = std::to_string(id);
  for (const std::string& f : fields) text += " " + f;
  return text;
}

SmPeer::SmPeer(const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> argv;
    static char name[] = SMPEER_PATH;
    argv.push_back(name);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SMPEER_PATH, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // A program that ended must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> first = Next();
  if (first.size() == 2 && first[0] == "port") port_ = atoi(first[1].c_str());
}

SmPeer::~SmPeer() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void SmPeer::Command(const std::vector<std::string>& fields) {
  if (in_ < 0) return;
  std::string line = JoinLine(fields) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(in_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += (size_t)n;
  }
}

void SmPeer::Send(int handle, int id, const std::vector<std::string>& fields) {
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

void SmPeer::Answer(int id) { Command({"answer", std::to_string(id)}); }

void SmPeer::Exit() { Command({"exit"}); }

std::vector<std::string> SmPeer::Next(int ms) {
  while (out_ >= 0) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      log_.push_back(line);
      return SplitLine(line);
    }
    struct pollfd p = {out_, POLLIN, 0};
    char chunk[4096];
    if (poll(&p, 1, ms) != 1) break;
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffered_.append(chunk, (size_t)n);
  }
  return {};
}

std::vector<std::string> SmPeer::Expect(const std::string& kind, int ms) {
  for (std::vector<std::string> e = Next(ms); !e.empty(); e = Next(ms)) {
    if (e[0] == kind) return e;
  }
  return {};
}

int SmPeer::ExpectConnect(int ms) {
  for (std::vector<std::string> e = Next(ms); !e.empty(); e = Next(ms)) {
    if ((e[0] == "connect" || e[0] == "agent") && e.size() >= 2) return atoi(e[1].c_str());
  }
  return -1;
}

Message SmPeer::ExpectMessage(int ms) {
  Message m;
  std::vector<std::string> e = Expect("message", ms);
  if (e.size() >= 3) {
    m.handle = atoi(e[1].c_str());
    m.id = atoi(e[2].c_str());
    m.fields.assign(e.begin() + 3, e.end());
  }
  return m;
}

int SmPeer::Wait() {
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sm
