// The fault wrappers: one per call of cmnsyslist.h, made from the list.  Each
// counts the call, asks the plans of the live SysFaults whether this call is
// hit, and then fails it, cuts it short or passes it on to the entry saved at
// construction.
#include "cmn/testing/sysfault.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>

namespace zt {

// The live object; the wrappers are plain functions and find it here.
static SysFaults* g_live = nullptr;

struct SysFaultAccess {
  struct Hit {
    bool failed = false, cut = false;
    int err = 0;
    size_t bytes = 0;
  };

  static Hit Decide(CmnSysId id, const char* path, int fd) {
    Hit hit;
    SysFaults* f = g_live;
    int i = (int)id;
    ++f->calls_[i];
    // Every plan counts every call it matches; the first plan that hits wins.
    bool taken = false;
    for (const auto& rule : f->rules_[i]) {
      SysFaults::Rule& r = *rule;
      if (!r.part.empty() && (path == nullptr || strstr(path, r.part.c_str()) == nullptr)) continue;
      if (r.fd >= 0 && fd != r.fd) continue;
      long n = ++r.seen;
      if (taken || n < r.first || n > r.last) continue;
      taken = true;
      ++f->injected_[i];
      if (r.action == SysFaults::Rule::kFail) {
        hit.failed = true;
        hit.err = r.err;
      } else {
        hit.cut = true;
        hit.bytes = r.bytes;
      }
    }
    return hit;
  }

  static const CmnSysTable& Saved() { return g_live->saved_; }
};

namespace {

using Access = SysFaultAccess;

// The first text parameter of a call, for Path(); NULL when it has none.
inline const char* FirstText() { return nullptr; }
template <class T, class... Rest>
const char* FirstText(T first, Rest... rest) {
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return first;
  } else {
    return FirstText(rest...);
  }
}

// The descriptor a call works on, for Fd(): its first parameter when that is
// an int, else -1.
inline int FirstFd() { return -1; }
template <class T, class... Rest>
int FirstFd(T first, Rest...) {
  if constexpr (std::is_same_v<T, int>) {
    return first;
  } else {
    return -1;
  }
}

// The iovecs of `msg` cut to `limit` bytes in all, in `iov`; `cut` is `msg`
// with them.
void CutMsg(const struct msghdr* msg, size_t limit, struct msghdr* cut, std::vector<struct iovec>* iov) {
  *cut = *msg;
  iov->clear();
  for (size_t i = 0; i < (size_t)msg->msg_iovlen && limit > 0; i++) {
    struct iovec v = msg->msg_iov[i];
    if (v.iov_len > limit) v.iov_len = limit;
    limit -= v.iov_len;
    iov->push_back(v);
  }
  cut->msg_iov = iov->data();
  cut->msg_iovlen = iov->size();
}

// What the kernel wrote back into a received message header.
void CopyBack(const struct msghdr*, const struct msghdr&) {}
void CopyBack(struct msghdr* msg, const struct msghdr& cut) {
  msg->msg_namelen = cut.msg_namelen;
  msg->msg_controllen = cut.msg_controllen;
  msg->msg_flags = cut.msg_flags;
}

// What a failed call leaves in its out parameters, where the kernel leaves
// something: an interrupted nanosleep reports the whole time as left.
template <CmnSysId>
struct FaultOut {
  template <class... A>
  static void Fill(A...) {}
};
template <>
struct FaultOut<CmnSysId::nanosleep> {
  static void Fill(const struct timespec* want, struct timespec* left) {
    if (want != nullptr && left != nullptr) *left = *want;
  }
};
// A close that fails still releases the descriptor (Linux does so even when
// it reports EIO or EINTR), and a failed closedir its stream: a fault must
// not leave a descriptor or memory behind that the real call would not.
template <>
struct FaultOut<CmnSysId::close> {
  static void Fill(int fd) { Access::Saved().close(fd); }
};
template <>
struct FaultOut<CmnSysId::closedir> {
  static void Fill(DIR* dir) { Access::Saved().closedir(dir); }
};

#define CMN_SYSCALL(name, R, params, args, fail)      \
  R Fault_##name params {                             \
    Access::Hit hit = Access::Decide(CmnSysId::name, FirstText args, FirstFd args); \
    if (hit.failed) {                                   \
      FaultOut<CmnSysId::name>::Fill args;            \
      errno = hit.err;                                \
      return fail;                                    \
    }                                                 \
    return Access::Saved().name args;                 \
  }
#define CMN_SYSCALL_IO(name, R, params, args, fail, len) \
  R Fault_##name params {                                \
    Access::Hit hit = Access::Decide(CmnSysId::name, FirstText args, FirstFd args);    \
    if (hit.failed) {                                      \
      errno = hit.err;                                   \
      return fail;                                       \
    }                                                    \
    if (hit.cut && len > hit.bytes) len = hit.bytes;     \
    return Access::Saved().name args;                    \
  }
#define CMN_SYSCALL_MSG(name, R, params, args, fail, msg) \
  R Fault_##name params {                                 \
    Access::Hit hit = Access::Decide(CmnSysId::name, FirstText args, FirstFd args);     \
    if (hit.failed) {                                       \
      errno = hit.err;                                    \
      return fail;                                        \
    }                                                     \
    if (!hit.cut) return Access::Saved().name args;       \
    struct msghdr cut;                                    \
    std::vector<struct iovec> iov;                        \
    CutMsg(msg, hit.bytes, &cut, &iov);                   \
    auto whole = msg;                                     \
    msg = &cut;                                           \
    R r = Access::Saved().name args;                      \
    CopyBack(whole, cut);                                 \
    return r;                                             \
  }
#define CMN_SYSCALL_RC(name, R, params, args)          \
  R Fault_##name params {                             \
    Access::Hit hit = Access::Decide(CmnSysId::name, FirstText args, FirstFd args); \
    if (hit.failed) return (R)hit.err;                \
    return Access::Saved().name args;                 \
  }
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL
#undef CMN_SYSCALL_IO
#undef CMN_SYSCALL_MSG
#undef CMN_SYSCALL_RC

constexpr CmnSysTable kWrappers = {
#define CMN_SYSCALL(name, R, params, args, fail) Fault_##name,
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL
};

// Whether the call can be cut short.
constexpr bool kCanBeShort[] = {
#define CMN_SYSCALL(name, R, params, args, fail) false,
#define CMN_SYSCALL_IO(name, R, params, args, fail, len) true,
#define CMN_SYSCALL_MSG(name, R, params, args, fail, msg) true,
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL
#undef CMN_SYSCALL_IO
#undef CMN_SYSCALL_MSG
};

[[noreturn]] void Misuse(const char* what) {
  fprintf(stderr, "zt::SysFaults: %s\n", what);
  abort();
}

}  // namespace

SysFaults::SysFaults() : saved_(cmnSys) {
  if (g_live != nullptr) Misuse("a second SysFaults while one is alive");
  for (int i = 0; i < (int)CmnSysId::count; i++) {
    calls_[i] = 0;
    injected_[i] = 0;
  }
  g_live = this;
  cmnSys = kWrappers;
}

SysFaults::~SysFaults() {
  cmnSys = saved_;
  g_live = nullptr;
}

static void CheckCall(CmnSysId call, int nth, int count) {
  if ((int)call < 0 || (int)call >= (int)CmnSysId::count) Misuse("no such call");
  if (nth < 1 || count < 1) Misuse("nth and count start at 1");
}

SysFaults& SysFaults::Add(CmnSysId call, Rule::Action action, int err, size_t bytes, int nth, int count) {
  CheckCall(call, nth, count);
  auto rule = std::make_unique<Rule>();
  rule->action = action;
  rule->err = err;
  rule->bytes = bytes;
  rule->first = nth;
  rule->last = (long)nth + count - 1;
  last_ = rule.get();
  rules_[(int)call].push_back(std::move(rule));
  return *this;
}

SysFaults& SysFaults::Fail(CmnSysId call, int err, int nth, int count) {
  return Add(call, Rule::kFail, err, 0, nth, count);
}

SysFaults& SysFaults::Interrupt(CmnSysId call, int times, int nth) { return Fail(call, EINTR, nth, times); }

SysFaults& SysFaults::Short(CmnSysId call, size_t bytes, int nth, int count) {
  if ((int)call >= 0 && (int)call < (int)CmnSysId::count && !kCanBeShort[(int)call])
    Misuse("this call cannot be short");
  return Add(call, Rule::kShort, 0, bytes, nth, count);
}

SysFaults& SysFaults::Path(const char* part) {
  if (last_ == nullptr || part == nullptr) Misuse("Path() needs a plan made before it and a text");
  last_->part = part;
  return *this;
}

SysFaults& SysFaults::Fd(int fd) {
  if (last_ == nullptr || fd < 0) Misuse("Fd() needs a plan made before it and a descriptor");
  last_->fd = fd;
  return *this;
}

void SysFaults::Clear() {
  for (auto& rules : rules_) rules.clear();
  last_ = nullptr;
}

int SysFaults::Calls(CmnSysId call) const { return (int)calls_[(int)call]; }

int SysFaults::Injected(CmnSysId call) const { return (int)injected_[(int)call]; }

int SysFaults::Injected() const {
  long sum = 0;
  for (const auto& n : injected_) sum += n;
  return (int)sum;
}

std::set<int> OpenFds() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) fds.insert(std::stoi(name));
  }
  // The directory's own descriptor shows in the listing but is closed by now.
  for (auto it = fds.begin(); it != fds.end();) {
    if (fcntl(*it, F_GETFD) < 0)
      it = fds.erase(it);
    else
      ++it;
  }
  return fds;
}

bool NoChildrenLeft() {
  int status;
  pid_t pid = waitpid(-1, &status, WNOHANG);
  return pid < 0 && errno == ECHILD;
}

}  // namespace zt
