// librekv.so, the stand-in system-recovery module.
//
// It does real, small work: collecting reads the host's own data (kernel
// release, host name, the mount table, the disk layout of /proc/partitions)
// into the session; action 10 with kind 1 writes it as recovery.srd to the
// path given, action 10 with kind 4 writes recovery.p1s (the host name, the
// size of the image and a signature over the collected text and the image)
// and recovery.img (a pattern of ZELT_REKV_IMAGE_SIZE bytes, 4096 by default)
// beside the path prefix given.  Collecting kind 4 calls the registered
// callback once with a wide text.
//
// Tests steer it with environment variables read at each call:
//   ZELT_REKV_LOG            file to which every call appends one line: its
//                            name with kind and action ("collect 4",
//                            "action 34 4"; init adds the host name)
//   ZELT_REKV_FAIL           "call=code,call#n=code": the named calls (as
//                            in the log, without the host) return the code;
//                            with "#n" only the n-th call the log counts
//   ZELT_REKV_STATUS         the status that action 34 stores (default 0)
//   ZELT_REKV_IMAGE_SIZE     bytes of recovery.img
//   ZELT_REKV_NO_P1S         set: action 10 with kind 4 writes no recovery.p1s
//   ZELT_REKV_NO_KRVI        set: rekv_has_krvi answers 0
//   ZELT_REKV_MESSAGE_CHARS  length of the callback's text in wide characters
// A session lives from rekv_init to rekv_free; handles are never reused.
#include "rekv.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Errors of the stand-in itself.
const int kErrHandle = -1;   // no such session
const int kErrState = -2;    // nothing collected, or a bad argument block
const int kErrWrite = -3;    // a file could not be written
const long long kDefaultImageSize = 4096;
const char kDefaultMessage[] = "Recovery set collected by the stand-in module.";

struct Session {
  std::string host;
  std::string system;    // kind 1: the host's data as text
  bool extended = false;  // kind 4 collected
  std::string signature;
  RekvCallback callback = nullptr;
};

std::map<int, Session> sessions;
int nextHandle = 1;

void Log(const std::string& line) {
  const char* path = getenv("ZELT_REKV_LOG");
  if (path == nullptr || path[0] == '\0') return;
  FILE* f = fopen(path, "ae");
  if (f == nullptr) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

// How many calls of `call` the log holds (this one included).
int Count(const std::string& call) {
  const char* path = getenv("ZELT_REKV_LOG");
  FILE* f = path != nullptr && path[0] != '\0' ? fopen(path, "re") : nullptr;
  if (f == nullptr) return 0;
  int n = 0;
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l == call || l.rfind(call + " ", 0) == 0) n++;
  }
  fclose(f);
  return n;
}

// The injected result of `call` ("call=code", or "call#n=code" for its n-th
// call as the log counts them), or 0.
int Injected(const std::string& call) {
  const char* list = getenv("ZELT_REKV_FAIL");
  if (list == nullptr) return 0;
  std::string text = list;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    size_t eq = item.rfind('=');
    if (eq != std::string::npos && item.substr(0, eq) == call) return atoi(item.c_str() + eq + 1);
    if (eq != std::string::npos && item.rfind(call + "#", 0) == 0 &&
        atoi(item.c_str() + call.size() + 1) == Count(call))
      return atoi(item.c_str() + eq + 1);
    pos = end + 1;
  }
  return 0;
}

// Logs the call and answers its injected result.
int Enter(const std::string& call, const std::string& extra = "") {
  Log(extra.empty() ? call : call + " " + extra);
  return Injected(call);
}

Session* Find(int handle) {
  auto it = sessions.find(handle);
  return it == sessions.end() ? nullptr : &it->second;
}

[[maybe_unused]] std::string ReadText(const char* path) {
  std::string text;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return "(" + std::string(path) + " not readable)\n";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

long long EnvNumber(const char* name, long long fallback) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' ? atoll(v) : fallback;
}

// FNV-1a over `text`, continuing from `hash`.
uint64_t Fnv(const void* data, size_t n, uint64_t hash) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; i++) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

// Writes `text` to `path` (created with mode 0600, truncated).
bool WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return close(fd) == 0 && done == text.size();
}

// The image: byte i is (i * 31 + i / 65536) mod 256, so pieces differ.
bool WriteImage(const std::string& path, long long size, uint64_t* hash) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  unsigned char buf[65536];
  for (long long off = 0; ok && off < size;) {
    size_t n = static_cast<size_t>(size - off < (long long)sizeof buf ? size - off : (long long)sizeof buf);
    for (size_t i = 0; i < n; i++) {
      long long at = off + static_cast<long long>(i);
      buf[i] = static_cast<unsigned char>(at * 31 + at / 65536);
    }
    *hash = Fnv(buf, n, *hash);
    ok = write(fd, buf, n) == static_cast<ssize_t>(n);
    off += static_cast<long long>(n);
  }
  return close(fd) == 0 && ok;
}

std::string Hex(uint64_t v) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

std::string Kind(int kind) { return std::to_string(kind); }

}  // namespace

extern "C" {

int rekv_init(const char* host, const char* tracePostfix, const char* traceRanges, const char* traceSelect,
              int* handle) {
  (void)tracePostfix;
  (void)traceRanges;
  (void)traceSelect;
  int rc = Enter("init", host != nullptr ? host : "");
  if (rc != 0) return rc;
  if (handle == nullptr) return kErrState;
  Session s;
  s.host = host != nullptr ? host : "";
  *handle = nextHandle++;
  sessions[*handle] = s;
  return 0;
}

int rekv_free(int handle) {
  int rc = Enter("free");
  if (sessions.erase(handle) == 0) return kErrHandle;
  return rc;
}

// Test builds make variants without one entry point each (REKV_LEAVE_OUT_*),
// to show what the agent does when the module lacks a symbol.
#ifndef REKV_LEAVE_OUT_HAS_KRVI
int rekv_has_krvi(int handle) {
  Enter("has_krvi");
  if (Find(handle) == nullptr) return 0;
  return getenv("ZELT_REKV_NO_KRVI") != nullptr ? 0 : 1;
}
#endif

int rekv_register_callback(int handle, RekvCallback callback, int flags) {
  (void)flags;
  int rc = Enter("register");
  Session* s = Find(handle);
  if (s == nullptr) return kErrHandle;
  if (rc == 0) s->callback = callback;
  return rc;
}

#ifndef REKV_LEAVE_OUT_COLLECT
int rekv_collect_recovery_information(int handle, int kind) {
  int rc = Enter("collect " + Kind(kind));
  Session* s = Find(handle);
  if (s == nullptr) return kErrHandle;
  if (rc != 0) return rc;
  if (kind == REKV_KIND_SYSTEM) {
    struct utsname u;
    std::string release = uname(&u) == 0 ? u.release : "unknown";
    std::string node = uname(&u) == 0 ? u.nodename : "unknown";
    s->system = "release " + release + "\nhost " + node + "\ncell manager " + s->host + "\nmounts\n" +
                ReadText("/proc/self/mounts") + "disks\n" + ReadText("/proc/partitions");
    return 0;
  }
  if (kind != REKV_KIND_EXTENDED) return kErrState;
  s->extended = true;
  if (s->callback != nullptr) {
    long long chars = EnvNumber("ZELT_REKV_MESSAGE_CHARS", -1);
    std::wstring text;
    if (chars < 0) {
      for (const char* c = kDefaultMessage; *c != '\0'; c++) text += static_cast<wchar_t>(*c);
    } else {
      for (long long i = 0; i < chars; i++) text += static_cast<wchar_t>(L'a' + i % 26);
    }
    s->callback(text.c_str());
  }
  return 0;
}
#endif

int rekv_verify_recovery_information(int handle, int kind) {
  int rc = Enter("verify " + Kind(kind));
  Session* s = Find(handle);
  if (s == nullptr) return kErrHandle;
  if (rc != 0) return rc;
  if (kind == REKV_KIND_SYSTEM && s->system.empty()) return kErrState;
  return 0;
}

int rekv_recovery_information_action(int handle, int action, RekvActionArgs* args, int kind) {
  int rc = Enter("action " + std::to_string(action) + " " + Kind(kind));
  Session* s = Find(handle);
  if (s == nullptr) return kErrHandle;
  if (rc != 0) return rc;
  if (args == nullptr) return kErrState;
  switch (action) {
    case REKV_ACTION_STATUS:
      if (args->status == nullptr) return kErrState;
      *args->status = static_cast<int32_t>(EnvNumber("ZELT_REKV_STATUS", 0));
      return 0;
    case REKV_ACTION_SIGN:
      s->signature = Hex(Fnv(s->system.data(), s->system.size(), 14695981039346656037ull));
      return 0;
    case REKV_ACTION_DETACH:
      return s->extended ? 0 : kErrState;
    case REKV_ACTION_WRITE:
      break;
    default:
      return kErrState;
  }
  if (args->path == nullptr) return kErrState;
  if (kind == REKV_KIND_SYSTEM) {
    if (s->system.empty()) return kErrState;
    return WriteFile(args->path, s->system) ? 0 : kErrWrite;
  }
  if (kind != REKV_KIND_EXTENDED || !s->extended) return kErrState;
  std::string prefix = args->path;
  long long size = EnvNumber("ZELT_REKV_IMAGE_SIZE", kDefaultImageSize);
  uint64_t hash = Fnv(s->system.data(), s->system.size(), 14695981039346656037ull);
  if (!WriteImage(prefix + "img", size < 0 ? 0 : size, &hash)) return kErrWrite;
  if (getenv("ZELT_REKV_NO_P1S") != nullptr) return 0;
  std::string p1s = "recovery set of " + s->host + "\nimage bytes " + std::to_string(size < 0 ? 0 : size) +
                    "\nset signature " + s->signature + "\nsignature " + Hex(hash) + "\n";
  return WriteFile(prefix + "p1s", p1s) ? 0 : kErrWrite;
}

int rekv_discard_recovery_information(int handle, int kind) {
  int rc = Enter("discard " + Kind(kind));
  Session* s = Find(handle);
  if (s == nullptr) return kErrHandle;
  if (kind == REKV_KIND_SYSTEM) s->system.clear();
  if (kind == REKV_KIND_EXTENDED) s->extended = false;
  return rc;
}

}  // extern "C"
