// Socket, resolver and resource-limit wrappers.  No state but the resolver
// seam; the retry settings are the common library's, read once per process.
#include "ipc/ipwrap.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/sysfail.h"
#include "ipc/ipcdefs.h"
#include "cmn/core/cmnsys.h"
#include "ipc/ipwpoll.h"

// Socket and descriptor calls go through cmnSys and lookups through ipwResolver, which lets tests
// inject failures or stubs; the two limit calls go straight to the C library. Address helpers look
// at sa_family before they cast, so another family is never read as an IP address.
// ipw_getnumerichost builds on ipw_getnameinfo and shares its retries. Closing a descriptor or
// making it non-blocking also moves ipcFdModeGen, which makes remembered blocking modes stale.
static const char rcsid[] = "$Id: /src/lib/ipc/ipwrap.cpp#1 $";

// The slots are filled by position. getnameinfo does not repeat itself, so ipw_getnameinfo holds a
// retry loop while ipw_getaddrinfo makes a single call.
const IpwResolver ipwResolverDefault = {CmnGetAddrInfo, getnameinfo};
IpwResolver ipwResolver = ipwResolverDefault;

int ipw_errno(void) { return errno; }

void ipw_seterrno(int value) { errno = value; }

int ipw_connect(int sock, const struct sockaddr* address, socklen_t length) {
  return cmnSys.connect(sock, address, length);
}

int ipw_bind(int sock, const struct sockaddr* address, socklen_t length) {
  return cmnSys.bind(sock, address, length);
}

ssize_t ipw_read(int fd, void* buffer, size_t count) { return cmnSys.read(fd, buffer, count); }

ssize_t ipw_write(int fd, const void* bytes, size_t count) { return cmnSys.write(fd, bytes, count); }

uint32_t ipcFdModeGen = 1;

void IpcFdModeChanged(void) {
  // Unsigned overflow is skipped over: after 4294967295 the increment gives 0, which becomes 1.
  if (++ipcFdModeGen == 0) ipcFdModeGen = 1;
}

int ipw_close(int* fd) {
  if (fd == nullptr || *fd == -1) return 0;
  // Moved before the close, so the count changes even when close reports a failure.
  IpcFdModeChanged();
  // The variable is cleared whatever close returns. A second ipw_close on it then does nothing,
  // instead of closing a number that may meanwhile belong to another descriptor.
  int rc = cmnSys.close(*fd);
  *fd = -1;
  return rc;
}

int ipw_getaddrinfo(const char* host, const char* service, int family, int socketType, int protocol, int flags,
                    struct addrinfo** result) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = flags;
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  hints.ai_protocol = protocol;
  *result = nullptr;
  int rc = ipwResolver.getAddrInfo(host, service, &hints, result);
  // A failing resolver may leave any value in the slot; clearing it keeps the caller from freeing
  // something that is not a list.
  if (rc != 0) *result = nullptr;
  return rc;
}

int ipw_getnameinfo(const struct sockaddr* address, socklen_t length, char* host, socklen_t hostSize, char* service,
                    socklen_t serviceSize, int flags) {
  int rc = ipwResolver.getNameInfo(address, length, host, hostSize, service, serviceSize, flags);
  // Only EAI_AGAIN is repeated; success or another code ends the loop. With a count of 2 and a
  // resolver that keeps answering EAI_AGAIN, there are 3 calls and 2 sleeps.
  for (int retry = 0; rc == EAI_AGAIN && retry < CmnDnsRetryCount(); retry++) {
    DbgPlain(60, "[%s] getnameinfo() answered try again; retry %d of %d", "ipw_getnameinfo", retry + 1,
             CmnDnsRetryCount());
    // Sleeping ahead of the repeated call means no time is lost after the last one. The calling
    // thread is blocked meanwhile.
    CmnSleepMs(CmnDnsRetryTimeMs());
    rc = ipwResolver.getNameInfo(address, length, host, hostSize, service, serviceSize, flags);
  }
  return rc;
}

char* ipw_getnumerichost(const struct sockaddr* address, socklen_t length, char* destination) {
  destination[0] = '\0';
  if (address == nullptr) return destination;
  char text[64] = "";
  // The lookup writes to a local buffer, so partial text from a failed call never reaches the
  // caller. NI_NUMERICHOST asks for the address as digits, not for a host name.
  if (ipw_getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
    snprintf(destination, 64, "%s", text);
  }
  return destination;
}

// The caller passes its own line number, so the log entry points at the wrapper that met the
// family.
static void LogFamily(int line, const char* wrapper, int family) {
  DbgLogFull(rcsid, line, CmnGetProgName(), getpid(), 0, nullptr, "[%s] invalid sa_family=%d!", wrapper, family);
}

int ipw_getport(const struct sockaddr* address) {
  if (address == nullptr) return -1;
  if (address->sa_family == AF_INET) {
    // The result lies in 0 to 65535, so it cannot be confused with the -1 for errors.
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_port);
  }
  LogFamily(__LINE__, "ipw_getport", address->sa_family);
  return -1;
}

void ipw_setport(struct sockaddr* address, int port) {
  if (address == nullptr) return;
  if (address->sa_family == AF_INET) {
    reinterpret_cast<struct sockaddr_in*>(address)->sin_port = htons((uint16_t)port);
  } else if (address->sa_family == AF_INET6) {
    reinterpret_cast<struct sockaddr_in6*>(address)->sin6_port = htons((uint16_t)port);
  } else {
    LogFamily(__LINE__, "ipw_setport", address->sa_family);
  }
}

// -1, 0 or 1 by the first differing byte.
static int CompareBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The embedded IPv4 address of an IPv4-mapped (::ffff:a.b.c.d) or
// IPv4-compatible (::a.b.c.d, but neither :: nor ::1) IPv6 address; NULL for
// any other.
static const uint8_t* EmbeddedV4(const struct in6_addr* a6) {
  const uint8_t* b = a6->s6_addr;
  static const uint8_t zeros[12] = {0};
  if (memcmp(b, zeros, 10) != 0) return nullptr;
  if (b[10] == 0xFF && b[11] == 0xFF) return b + 12;
  if (b[10] != 0 || b[11] != 0) return nullptr;
  // The bytes are widened before shifting because a promoted int would overflow for a first byte
  // of 128 or more.
  uint32_t v4 = ((uint32_t)b[12] << 24) | ((uint32_t)b[13] << 16) | ((uint32_t)b[14] << 8) | b[15];
  return v4 > 1 ? b + 12 : nullptr;
}

int ipw_sockaddrcmp(const struct sockaddr* a, const struct sockaddr* b) {
  if (a == nullptr || b == nullptr) return -1;
  if (a->sa_family == AF_INET && b->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const struct sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const struct sockaddr_in*>(b);
    return CompareBytes(reinterpret_cast<const uint8_t*>(&x->sin_addr),
                        reinterpret_cast<const uint8_t*>(&y->sin_addr), 4);
  }
  if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const struct sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const struct sockaddr_in6*>(b);
    // sin6_scope_id takes no part, so the same link-local address on two interfaces compares
    // equal.
    return CompareBytes(x->sin6_addr.s6_addr, y->sin6_addr.s6_addr, 16);
  }
  if (a->sa_family == AF_INET && b->sa_family == AF_INET6) {
    const uint8_t* v4 = EmbeddedV4(&reinterpret_cast<const struct sockaddr_in6*>(b)->sin6_addr);
    if (v4 == nullptr) return -1;
    return CompareBytes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr),
                        v4, 4);
  }
  if (a->sa_family == AF_INET6 && b->sa_family == AF_INET) {
    const uint8_t* v4 = EmbeddedV4(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr);
    if (v4 == nullptr) return -1;
    return CompareBytes(v4,
                        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const struct sockaddr_in*>(b)->sin_addr),
                        4);
  }
  return -1;
}

int ipw_sockaddrlen(const struct sockaddr* address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return (int)sizeof(struct sockaddr_in);
  if (address->sa_family == AF_INET6) return (int)sizeof(struct sockaddr_in6);
  return 0;
}

int ipw_isinet(const struct sockaddr* address) {
  return address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6) ? 1 : 0;
}

int os_getrlimit(int resource, struct rlimit* limits, const char* name) {
  memset(limits, 0, sizeof *limits);
  // In C++ glibc declares the first parameter as an enum, to which an int does not convert by
  // itself.
  int rc = getrlimit((__rlimit_resource_t)resource, limits);
  if (rc != 0) {
    // Formatting and tracing may change errno, so it is saved first and put back for the caller.
    int saved = errno;
    DbgPlain(30, "[%s] %s([%d] %s) failed, errno=%s", "os_getrlimit", "getrlimit", resource, name,
             ErhStrError(saved));
    errno = saved;
  }
  return rc;
}

int os_setrlimit(int resource, const struct rlimit* limits, const char* name) {
  int rc = setrlimit((__rlimit_resource_t)resource, limits);
  if (rc != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s, rlim_cur:%lld, rlim_max:%lld)", "os_setrlimit", "setrlimit",
                       name, (long long)limits->rlim_cur, (long long)limits->rlim_max);
  } else {
    DbgPlain(112, "[%s] set %s to rlim_cur:%lld, rlim_max:%lld", "os_setrlimit", name, (long long)limits->rlim_cur,
             (long long)limits->rlim_max);
  }
  return rc;
}

int IpcUnblockFd(int fd) {
  IpcFdModeChanged();
  // F_SETFL replaces the whole set of status flags, so the present ones are read first; otherwise
  // a flag such as O_APPEND would be lost.
  int flags = cmnSys.fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(fd:%d, F_GETFL)", "IpcUnblockFd", "fcntl", fd);
    return -1;
  }
  if (cmnSys.fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(fd:%d, F_SETFL, O_NONBLOCK)", "IpcUnblockFd", "fcntl", fd);
    return -1;
  }
  return 0;
}

int IpcWaitFd(int fd, int timeoutMs) {
  int rc = ipw_poll_fd(fd, IPW_POLL_READ | IPW_POLL_ERROR, timeoutMs);
  if (rc < 0) return -1;
  // A time-out is not an error to the poll, so errno is set here to let callers report it like
  // one.
  if (rc == 0) errno = ETIMEDOUT;
  return rc;
}
