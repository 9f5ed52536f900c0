// The test side of the test media agent (testma.cpp): starts it as a child
// process with the options of a test, reads its log, and removes it and its
// segment again, also when the test fails.
//
// Use: tma::MediaAgent ma(dir, {"--bufnum", "2"});  ma.port() is the port to
// connect to; ma.Log() the lines it wrote; ma.WaitExit() its exit code.  The
// program's path comes from TESTMA_PATH (set by the build).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace tma {

class MediaAgent {
 public:
  // Starts the media agent with its log (and, when `out` is not empty, its
  // block file) in `dir`, and waits until it listens.
  MediaAgent(const std::string& dir, std::vector<std::string> args, const std::string& out = "")
      : log_(dir + "/testma.log") {
    unlink(log_.c_str());
    args.insert(args.begin(), {TESTMA_PATH, "--log", log_});
    if (!out.empty()) {
      args.push_back("--out");
      args.push_back(out);
    }
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0);
    std::string ready = WaitFor("READY ");
    EXPECT_FALSE(ready.empty()) << "the test media agent did not start";
    if (!ready.empty()) port_ = atoi(ready.c_str() + 6);
  }

  ~MediaAgent() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    RemoveSegment();
  }

  MediaAgent(const MediaAgent&) = delete;
  MediaAgent& operator=(const MediaAgent&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The lines of the log so far.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The lines of the log that start with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Log())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // The first log line starting with `prefix`, waiting up to `ms` for it;
  // "" when it did not come.
  std::string WaitFor(const std::string& prefix, int ms = zt::kWaitMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::vector<std::string> found = Lines(prefix);
      if (!found.empty()) return found.front();
      if (std::chrono::steady_clock::now() > end) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The segment's key (once the agent connected), -1 before.
  int Key() const {
    std::vector<std::string> k = Lines("KEY ");
    return k.empty() ? -1 : atoi(k.front().c_str() + 4);
  }

  // Waits up to `ms` for the media agent to end; its exit code, -1 when it
  // is still running (it is then killed), 128 + n for signal n.
  int WaitExit(int ms = zt::kWaitMs) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // True when a segment made by the media agent process still exists.
  bool SegmentExists() const {
    int key = Key();
    if (key == -1) return false;
    int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_cpid == pid_;
  }

 private:
  // Removes the media agent's segment if it is still there (made by its
  // process: another test's segment under the same key is left alone).
  void RemoveSegment() {
    int key = Key();
    if (key == -1) return;
    int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_cpid == pid_) shmctl(id, IPC_RMID, nullptr);
  }

  std::string log_;
  pid_t pid_ = -1;
  int port_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace tma
