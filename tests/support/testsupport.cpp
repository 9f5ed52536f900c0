// Test helpers: temporary directories, child processes with captured output
// and a time limit, small file helpers.
#include "testsupport.h"

#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zt {

std::string TempRoot() {
  const char* base = getenv("ZELT_TEST_TMP");
  // An empty variable counts as unset; otherwise TempDir would build its template as "/zt.XXXXXX",
  // directly under the root.
  return (base != nullptr && *base != '\0') ? base : "/tmp";
}

bool InTestArea(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return false;
  std::error_code ec;
  // Links in the existing part are resolved and ".." is folded away in the rest, so a path through
  // a link to /var compares as /var/... and not by its spelling.
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  for (const std::string& top : {std::string(ZELT_TEST_BUILD_DIR), TempRoot()}) {
    fs::path t = fs::weakly_canonical(top, ec);
    if (ec) continue;
    fs::path rel = p.lexically_relative(t);
    // The comparison goes by whole components: against /tmp, "/tmp/x" gives "x" and passes,
    // "/tmpx" gives "../tmpx" and fails, and /tmp itself gives "." and fails.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

TempDir::TempDir() {
  std::string root = TempRoot();
  std::filesystem::create_directories(root);
  std::string tmpl = root + "/zt.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every entry removable before removing (tests chmod things away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This must happen before the iterator advances, since advancing opens the directory. Links
    // are left out because chmod would follow them and change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

ChildResult RunInChild(const std::function<int()>& body, int timeoutMs) {
  int outp[2], errp[2];
  if (pipe(outp) != 0 || pipe(errp) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would be copied into the child and turn up in its captured
  // output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    close(outp[0]);
    close(errp[0]);
    close(outp[1]);
    close(errp[1]);
    int rc = body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers and static destructors inherited from the test program; it
    // flushes no stdio either, hence the flushes before it.
    _exit(rc);
  }
  // While the parent holds a write end, read never reports the end of that pipe.
  close(outp[1]);
  close(errp[1]);
  ChildResult r;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The loop waits for both pipes to end, not for the child's exit: a descendant that inherited
  // them keeps it running until the deadline.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A hung child: killed now, so that the test fails in time and leaves
      // no process behind.
      r.timedOut = true;
      kill(pid, SIGKILL);
      for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
        f.fd = -1;
      }
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (auto& f : fds) {
      // A hangup without data also sets revents; the read then returns 0 and closes this end.
      if (f.fd < 0 || f.revents == 0) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n > 0) {
        (f.fd == outp[0] ? r.out : r.err).append(buf, (size_t)n);
      } else {
        close(f.fd);
        // poll ignores negative descriptors, and the closing loop below skips them.
        f.fd = -1;
        open--;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  if (r.timedOut) {
    ADD_FAILURE() << "child process " << pid << " did not end within " << timeoutMs << " ms and was killed; output:\n"
                  << r.out << r.err;
  }
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // Truncation keeps the inode, so other hard links to the file see the new content too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int CountOf(const std::string& text, const std::string& needle) {
  // An empty needle would match at the same position forever.
  if (needle.empty()) return 0;
  int n = 0;
  // Resuming after the whole match makes "aa" count twice in "aaaa", not three times.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) n++;
  return n;
}

std::string MountOf(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return "/";
  std::string r = real, best = "/";
  FILE* t = setmntent("/proc/self/mounts", "r");
  if (t == nullptr) return best;
  for (struct mntent* e = getmntent(t); e != nullptr; e = getmntent(t)) {
    std::string d = e->mnt_dir;
    // The slash test keeps /home from holding /homework; "/" is exempt because its own slash is
    // already part of the prefix.
    bool under = r == d || (r.rfind(d, 0) == 0 && (d == "/" || r[d.size()] == '/'));
    if (under && d.size() > best.size()) best = d;
  }
  endmntent(t);
  return best;
}

}  // namespace zt
