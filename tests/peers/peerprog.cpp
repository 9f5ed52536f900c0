// A test peer run as a program of its own (see peerprog.h).
#include "peerprog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace peers {

// A failed pipe2 returns with pid_, in_ and out_ still -1, which Write, Line and Wait test before
// they touch anything.
PeerProgram::PeerProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the raw pipe ends out of the program. The dup2 copies on 0 and 1 do not
  // carry the flag and survive. A stray write end would keep it from seeing the end of its input.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // Built before the fork: the child only execs.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execv(path.c_str(), argv.data());
    // Wait() gives 127 when the exec failed; _exit skips the exit handlers and stdio buffers
    // copied from the test.
    _exit(127);
  }
  close(in[0]);
  // While the test held this write end, Line could never read an end of file.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // A program that has gone must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

PeerProgram::~PeerProgram() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool PeerProgram::Write(const std::string& text) {
  size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return in_ >= 0;
}

std::string PeerProgram::Line(int ms) {
  while (out_ >= 0) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      // One read may bring several lines: after "a\nb\nc" two calls return "a" and "b" without a
      // new poll, and "c" stays until its newline comes.
      buffered_.erase(0, nl + 1);
      return line;
    }
    struct pollfd p = {out_, POLLIN, 0};
    char chunk[4096];
    if (poll(&p, 1, ms) != 1) break;
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffered_.append(chunk, (size_t)n);
  }
  return "";
}

int PeerProgram::Port() {
  std::string line = Line();
  bool port = line.size() > 5 && line.rfind("port", 0) == 0 && (line[4] == ' ' || line[4] == '\t');
  return port ? atoi(line.c_str() + 5) : 0;
}

int PeerProgram::Wait() {
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  // Keeps the destructor from killing a reaped pid, whose number may be in use again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace peers
