// Set-up shared by the fuzz targets of the common library's readers.
//
// Bad input makes the readers trace at level -2, which also appends to the
// shared log debug.log: the targets give the logs a directory of their own in
// which debug.log is a link to /dev/null (the log refuses to follow a link
// and writes to the console instead, which is /dev/null too), so that a run
// of millions of inputs writes no files and stays fast.  Files a reader takes
// by path are written into a scratch directory that is removed when the
// target exits.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbglog.h"

namespace fz {

// A heap copy of exactly `size` bytes (at least one byte is allocated, none is
// readable past `size`): any read behind the input is a sanitizer report.
struct Exact {
  Exact(const uint8_t* data, size_t size) : bytes(data, data + size) {}
  char* get() { return reinterpret_cast<char*>(bytes.data()); }
  int size() const { return static_cast<int>(bytes.size()); }
  std::vector<uint8_t> bytes;
};

// The input as a NUL-terminated writable text (it ends at its first NUL).
inline std::vector<char> Text(const uint8_t* data, size_t size) {
  std::vector<char> t(data, data + size);
  t.push_back('\0');
  return t;
}

// A directory of this process for the files a reader takes by path.
inline const std::string& ScratchDir() {
  static std::string dir;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
    std::string pattern = std::string(base) + "/zelt-fuzz.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) abort();
    dir = buf.data();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}

// The names in `dir` (without "." and ".."); none when it cannot be read.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

inline void QuietLogs() {
  std::string log = ScratchDir() + "/log";
  std::filesystem::create_directories(log);
  std::error_code ec;
  std::filesystem::create_symlink("/dev/null", log + "/debug.log", ec);
  snprintf(cmnPanLog, sizeof cmnPanLog, "%s", log.c_str());
  snprintf(cmnPanLogCM, sizeof cmnPanLogCM, "%s", log.c_str());
  DbgLogTestSetPaths(log.c_str(), "/dev/null");
}

// Writes all `size` bytes of `data` to `fd` (a short write is continued; a
// failure aborts).
inline void WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
}

// Writes `size` bytes as the whole file `path`.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  WriteAll(fd, data, size);
  close(fd);
}

// A jail for the restore's targets: <scratch>/jail holds the target folder
// and an outside folder with the file "victim"; nothing the restore does may
// reach past the target.
struct Jail {
  std::string root = ScratchDir() + "/jail";
  std::string target = root + "/target";
  std::string outside = root + "/outside";

  // Makes it afresh, the target empty.
  void Make() const {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    mkdir(root.c_str(), 0755);
    mkdir(target.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    WriteFile(outside + "/victim", reinterpret_cast<const uint8_t*>("victim"), 6);
  }

  // Whether nothing outside the target changed: the jail holds the target,
  // still a folder, and the outside folder; that holds `names` (the victim
  // with its contents, and what the caller put there).  What differs is
  // written to stderr.
  bool Intact(std::vector<std::string> names) const {
    std::vector<std::string> top = Names(root), out = Names(outside);
    std::sort(top.begin(), top.end());
    std::sort(out.begin(), out.end());
    std::sort(names.begin(), names.end());
    struct stat st;
    char text[16] = {};
    int fd = open((outside + "/victim").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool victim = fd >= 0 && read(fd, text, sizeof text) == 6 && std::string(text) == "victim";
    if (fd >= 0) close(fd);
    bool intact = top == std::vector<std::string>{"outside", "target"} && out == names && victim &&
                  lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!intact) {
      for (const std::string& name : top) fprintf(stderr, "jail: %s\n", name.c_str());
      for (const std::string& name : out) fprintf(stderr, "jail: outside/%s\n", name.c_str());
    }
    return intact;
  }
};

// Clears what an input left marked, so that every input starts alike.
inline void Clear() { ErhClear("fuzz", __LINE__); }

}  // namespace fz
