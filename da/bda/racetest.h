// Test helper: changes to the tree at a chosen system call, as a local user
// racing the agent would make them.  The interposer sits in the system-call
// table (cmnSys): each call of a kind ("stat", "open", "opendir", "read",
// "fstat", "times", "readlink") is matched by the last component of the
// object it names (for a call on a descriptor, the object behind it), and the
// change of a race runs once, before or after the nth such call.  Calls of
// one kind are counted alike whether the code reaches the object by its path
// or from a directory's descriptor (lstat, fstatat and statx are all "stat";
// open, openat and openat2 all "open"), so a
// race hits the same moment of the walk in either form.  An open of a
// directory to read it (O_DIRECTORY without O_PATH) counts as "open" and as
// "opendir".  The changes use the C library directly, never the table.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <signal.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmn/core/cmnsys.h"

namespace rt {

struct Race {
  Race(std::string kind_, std::string name_, int nth_, bool after_, std::function<void()> change_ = nullptr)
      : kind(std::move(kind_)), name(std::move(name_)), nth(nth_), after(after_), change(std::move(change_)) {}
  std::string kind;  // "stat", "open", "opendir", "read", "fstat", "times", "readlink"
  std::string name;  // last component of the object the call names
  int nth;           // the nth matching call (counted from 1)
  bool after;        // run once the call returned instead of before it
  std::function<void()> change;
  int seen = 0;
  bool done = false;
};

inline std::vector<Race>& Races() {
  static std::vector<Race> races;
  return races;
}

inline CmnSysTable& Real() {
  static CmnSysTable real;
  return real;
}

inline std::string LastName(const char* path) {
  if (path == nullptr) return "";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The last component of what `fd` refers to.
inline std::string FdName(int fd) {
  char link[64], target[PATH_MAX + 1];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, PATH_MAX);
  if (n < 0) return "";
  target[n] = '\0';
  return LastName(target);
}

// Runs the changes due at this call.
inline void Hit(const char* kind, const std::string& name, bool after) {
  for (Race& r : Races()) {
    if (r.done || r.kind != kind || r.name != name || r.after != after) continue;
    if (++r.seen != r.nth) continue;
    r.done = true;
    if (r.change) r.change();
  }
}

// The table's entries that count.
template <typename F>
inline auto Around(const char* kind, const std::string& name, F call) {
  Hit(kind, name, false);
  auto result = call();
  int err = errno;
  Hit(kind, name, true);
  errno = err;
  return result;
}

inline int Stat(const char* p, struct stat* st) {
  return Around("stat", LastName(p), [&] { return Real().stat(p, st); });
}
inline int Lstat(const char* p, struct stat* st) {
  return Around("stat", LastName(p), [&] { return Real().lstat(p, st); });
}
inline int Fstatat(int d, const char* p, struct stat* st, int f) {
  return Around("stat", LastName(p), [&] { return Real().fstatat(d, p, st, f); });
}
inline int Statx(int d, const char* p, int f, unsigned m, struct statx* sx) {
  return Around("stat", LastName(p), [&] { return Real().statx(d, p, f, m, sx); });
}
inline int Fstat(int fd, struct stat* st) {
  return Around("fstat", FdName(fd), [&] { return Real().fstat(fd, st); });
}
inline int Open(const char* p, int f, mode_t m) {
  auto open = [&] { return Around("open", LastName(p), [&] { return Real().open(p, f, m); }); };
  return (f & (O_DIRECTORY | O_PATH)) == O_DIRECTORY ? Around("opendir", LastName(p), open) : open();
}
inline int Openat(int d, const char* p, int f, mode_t m) {
  auto open = [&] { return Around("open", LastName(p), [&] { return Real().openat(d, p, f, m); }); };
  return (f & (O_DIRECTORY | O_PATH)) == O_DIRECTORY ? Around("opendir", LastName(p), open) : open();
}
inline int Openat2(int d, const char* p, const struct open_how* how, size_t size) {
  int f = static_cast<int>(how->flags);
  auto open = [&] { return Around("open", LastName(p), [&] { return Real().openat2(d, p, how, size); }); };
  return (f & (O_DIRECTORY | O_PATH)) == O_DIRECTORY ? Around("opendir", LastName(p), open) : open();
}
inline ssize_t Read(int fd, void* b, size_t n) {
  return Around("read", FdName(fd), [&] { return Real().read(fd, b, n); });
}
inline int Utimensat(int d, const char* p, const struct timespec t[2], int f) {
  return Around("times", LastName(p), [&] { return Real().utimensat(d, p, t, f); });
}
inline int Futimens(int fd, const struct timespec t[2]) {
  return Around("times", FdName(fd), [&] { return Real().futimens(fd, t); });
}
inline ssize_t Readlink(const char* p, char* b, size_t n) {
  return Around("readlink", LastName(p), [&] { return Real().readlink(p, b, n); });
}
inline ssize_t Readlinkat(int d, const char* p, char* b, size_t n) {
  return Around("readlink", LastName(p), [&] { return Real().readlinkat(d, p, b, n); });
}

// Runs `change` as an unprivileged user (nobody) in a forked child, as a
// local user racing the agent makes it: 0 when it ran, 77 when this process
// cannot drop to that user (not root), else the failing step's number.
// `change` returns 0 when it did what it should.
inline int AsNobody(const std::function<int()>& change) {
  if (geteuid() != 0) return 77;
  // The child is collected here even where the agent ignores SIGCHLD (a
  // relay child was started).
  struct sigaction dfl {}, kept {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, &kept);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    _exit(change());
  }
  int status = 0;
  bool collected = pid > 0 && waitpid(pid, &status, 0) == pid;
  sigaction(SIGCHLD, &kept, nullptr);
  if (!collected || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}

// A folder `folder` outside the tree (made, mode 0755) holding the root-only
// file `name` (mode 0600) with the text "SECRET", which no stream may hold;
// the file's path.
inline std::string SecretOutside(const std::string& folder, const std::string& name) {
  mkdir(folder.c_str(), 0755);
  std::string path = folder + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  if (f != nullptr) {
    fputs("SECRET", f);
    fclose(f);
  }
  chmod(path.c_str(), 0600);
  return path;
}

// Puts the interposer into the table (over what it holds now) with `races`.
inline void Install(std::vector<Race> races) {
  Races() = std::move(races);
  Real() = cmnSys;
  cmnSys.stat = Stat;
  cmnSys.lstat = Lstat;
  cmnSys.fstatat = Fstatat;
  cmnSys.statx = Statx;
  cmnSys.fstat = Fstat;
  cmnSys.open = Open;
  cmnSys.openat = Openat;
  cmnSys.openat2 = Openat2;
  cmnSys.read = Read;
  cmnSys.utimensat = Utimensat;
  cmnSys.futimens = Futimens;
  cmnSys.readlink = Readlink;
  cmnSys.readlinkat = Readlinkat;
}

// True when every race ran.
inline bool AllRan() {
  for (const Race& r : Races())
    if (!r.done) return false;
  return true;
}

}  // namespace rt
