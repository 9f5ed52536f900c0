// The rendezvous, the sender and the receiver of a descriptor hand-over.
// Every step reports by result and trace only; nothing here marks an error,
// since the caller (the socket-passing step of the negotiation) answers its
// peer with the system error itself.
#include "ipc/ipchandover.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipwrap.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipchandover.cpp#1 $";

// The built-in token: the same bytes in every program of the system.
static const uint8_t kDefaultToken[IPC_PASS_TOKEN_SIZE] = {'z', 'e', 'l', 't', '-', 's', 'o', 'c',
                                                           'k', 'p', 'a', 's', 's', '-', 'v', '1'};

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void IpcPassToken(uint8_t token[IPC_PASS_TOKEN_SIZE]) {
  memcpy(token, kDefaultToken, IPC_PASS_TOKEN_SIZE);
  const char* text = EnvGetValue("ZR4IPCPASSTOKEN");
  if (text == nullptr || text[0] == '\0') return;
  uint8_t value[IPC_PASS_TOKEN_SIZE];
  for (int i = 0; i < IPC_PASS_TOKEN_SIZE; i++) {
    int hi = HexValue(text[2 * i]);
    int lo = hi < 0 ? -1 : HexValue(text[2 * i + 1]);
    if (lo < 0) {
      DbgPlain(30, "[%s] ZR4IPCPASSTOKEN is not 32 hexadecimal digits; the built-in token is used", "IpcPassToken");
      return;
    }
    value[i] = (uint8_t)(hi << 4 | lo);
  }
  if (text[2 * IPC_PASS_TOKEN_SIZE] != '\0') {
    DbgPlain(30, "[%s] ZR4IPCPASSTOKEN is not 32 hexadecimal digits; the built-in token is used", "IpcPassToken");
    return;
  }
  memcpy(token, value, IPC_PASS_TOKEN_SIZE);
}

// Non-zero when the rendezvous is open to every user of the host.
static bool AnyUser(void) { return EnvGetInt("ZR4IPCPASSANYUSER") != 0; }

// The rendezvous path of `guid` into `path` (256 bytes); its length.
static int PipePath(char* path, const Guid* guid) {
  char text[GUID_TEXT_LEN + 1];
  std::string whole = std::string(cmnPanTmp) + "/" + StrFromGuid(text, guid) + ".xj";
  // A longer path is cut here and then refused as an address (far above
  // IPC_PASS_PATH_MAX).
  size_t n = std::min(whole.size(), size_t{255});
  memcpy(path, whole.data(), n);
  path[n] = '\0';
  return static_cast<int>(whole.size());
}

// An AF_UNIX address for `path`; false when the path does not fit.
static bool UnixAddress(struct sockaddr_un* a, const char* path) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (strlen(path) > IPC_PASS_PATH_MAX) return false;
  memcpy(a->sun_path, path, strlen(path));
  return true;
}

IpcCommPipe* IpcCreateCommPipe(IpcCommPipe* pipe, char* path) {
  path[0] = '\0';
  pipe->sock = -1;
  memset(&pipe->guid, 0, sizeof pipe->guid);
  bool made = false;
  int sock = cmnSys.socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) {
    DbgPlain(-2, "[%s] %s(AF_UNIX, SOCK_STREAM) failed, errno=%s", "IpcCreateCommPipe", "socket", ErhStrError(errno));
    DbgDumpStack(-2);
  } else if (CmnGenerateGuid(&pipe->guid, 0) == 0) {
    struct sockaddr_un a;
    PipePath(path, &pipe->guid);
    if (!UnixAddress(&a, path)) {
      errno = ENAMETOOLONG;
    } else if (cmnSys.bind(sock, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
      made = true;
    }
    if (!made) {
      DbgPlain(-2, "[%s] %s(handle.sock:%d, sunpath:%s) failed, errno=%s", "IpcCreateCommPipe", "bind", sock, path,
               ErhStrError(errno));
    } else {
      // Only the owner (and root) may connect; the sender also checks the
      // receiver's user, which covers the moment before the mode is set.
      mode_t mode = AnyUser() ? 0666 : 0600;
      if (cmnSys.chmod(path, mode) != 0) {
        DbgPlain(30, "[%s] %s(sunpath:%s) failed, errno=%s", "IpcCreateCommPipe", "chmod", path, ErhStrError(errno));
      }
      if (cmnSys.listen(sock, 1) == 0) {
        pipe->sock = sock;
        DbgPlain(112, "[%s] sock:%d, sunpath:%s", "IpcCreateCommPipe", sock, path);
        return pipe;
      }
      DbgPlain(-2, "[%s] %s(handle.sock:%d) failed, errno=%s", "IpcCreateCommPipe", "listen", sock,
               ErhStrError(errno));
    }
  }
  if (sock >= 0 && cmnSys.close(sock) != 0) {
    DbgPlain(30, "[%s] %s(sock:%d) failed, errno=%s", "IpcCreateCommPipe", "close", sock, ErhStrError(errno));
  }
  if (made && cmnSys.unlink(path) != 0) {
    DbgPlain(30, "[%s] %s(sunpath:%s) failed, errno=%s", "IpcCreateCommPipe", "unlink", path, ErhStrError(errno));
  }
  path[0] = '\0';
  memset(&pipe->guid, 0, sizeof pipe->guid);
  return pipe;
}

void IpcCloseCommPipe(IpcCommPipe* pipe) {
  if (pipe == nullptr) return;
  if (pipe->sock >= 0 && cmnSys.close(pipe->sock) != 0) {
    DbgPlain(30, "[%s] %s(sock:%d) failed, errno=%s", "IpcCloseCommPipe", "close", pipe->sock, ErhStrError(errno));
  }
  pipe->sock = -1;
  if (GuidIsValid(&pipe->guid)) {
    char path[256];
    PipePath(path, &pipe->guid);
    if (cmnSys.unlink(path) != 0) {
      DbgPlain(30, "[%s] %s(sunpath:%s) failed, errno=%s", "IpcCloseCommPipe", "unlink", path, ErhStrError(errno));
    }
  }
  memset(&pipe->guid, 0, sizeof pipe->guid);
}

// Milliseconds left until `deadline` (ticks), 0 when it has passed.
static int MsLeft(uint64_t deadline) {
  uint64_t now = CmnGetTicks();
  if (now >= deadline) return 0;
  uint64_t ms = (deadline - now) / 10000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
}

int IpcTimedRead(int fd, void* buffer, int size, int timeoutMs, int* count) {
  if (count != nullptr) *count = 0;
  if (size <= 0) return 0;
  IpcUnblockFd(fd);
  if (timeoutMs < 0) return -2;
  uint64_t deadline = CmnGetTicks() + (uint64_t)timeoutMs * 10000 + 5000;
  int got = 0;
  int left = timeoutMs;
  for (;;) {
    int w = IpcWaitFd(fd, left);
    if (w < 0) return -1;
    if (w == 0) return -2;
    ssize_t n = ipw_read(fd, static_cast<char*>(buffer) + got, (size_t)(size - got));
    if (n < 0) {
      DbgPlain(-2, "[%s] %s(handle:%d, size:%d) failed, errno=%s", "IpcTimedRead", "read", fd, size - got,
               ErhStrError(errno));
      DbgDumpStack(-2);
      return -1;
    }
    if (n == 0) return 0;
    got += (int)n;
    if (count != nullptr) *count = got;
    if (got >= size) return 0;
    left = MsLeft(deadline);
  }
}

// 1 when the peer of the connected AF_UNIX socket `conn` runs as root or as
// this process's user (or any user is allowed); 0 otherwise (traced).
static int ReceiverAllowed(int conn) {
  if (AnyUser()) return 1;
  struct ucred cred;
  socklen_t len = sizeof cred;
  memset(&cred, 0, sizeof cred);
  if (cmnSys.getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    DbgPlain(-2, "[%s] %s(sock:%d, SO_PEERCRED) failed, errno=%s", "IpcPassSocket", "getsockopt", conn,
             ErhStrError(errno));
    return 0;
  }
  if (cred.uid == 0 || cred.uid == geteuid()) return 1;
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
             "[%s] security alert: receiver pid:%d uid:%d is not allowed to take the socket", "IpcPassSocket",
             (int)cred.pid, (int)cred.uid);
  return 0;
}

// Accepts the receiver's connection on the non-blocking rendezvous socket
// before `deadline`.  The connection, or -1 (traced).
static int AcceptReceiver(int listenSock, uint64_t deadline) {
  IpcUnblockFd(listenSock);
  for (;;) {
    int conn = cmnSys.accept(listenSock, nullptr, nullptr);
    if (conn >= 0) return conn;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      DbgPlain(-2, "[%s] %s(sock:%d) failed, errno=%s", "IpcPassSocket", "accept", listenSock, ErhStrError(errno));
      return -1;
    }
    int w = IpcWaitFd(listenSock, MsLeft(deadline));
    if (w < 0) {
      DbgPlain(-2, "[%s] %s(sock:%d) failed, errno=%s", "IpcPassSocket", "IpcWaitFd", listenSock,
               ErhStrError(errno));
      return -1;
    }
    if (w == 0) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] timeout", "IpcPassSocket");
      return -1;
    }
  }
}

// One message of a rendezvous: the token as data and room for one control
// message carrying one descriptor.  Not to be copied (it points into itself).
struct RendezvousMsg {
  uint8_t data[IPC_PASS_TOKEN_SIZE];
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct iovec iov;
  struct msghdr msg;
  explicit RendezvousMsg(size_t controlLen) {
    memset(data, 0, sizeof data);
    memset(control, 0, sizeof control);
    iov = {data, sizeof data};
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = controlLen;
  }
  RendezvousMsg(const RendezvousMsg&) = delete;
  RendezvousMsg& operator=(const RendezvousMsg&) = delete;
};

// Sends the token and `sock` as one message; 0, or -1 (traced).
static int SendDescriptor(int conn, int sock, const uint8_t token[IPC_PASS_TOKEN_SIZE]) {
  RendezvousMsg m(IPC_PASS_CMSG_LEN);
  memcpy(m.data, token, sizeof m.data);
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = IPC_PASS_CMSG_LEN;
  memcpy(CMSG_DATA(c), &sock, sizeof sock);
  ssize_t n = cmnSys.sendmsg(conn, &m.msg, MSG_NOSIGNAL);
  if (n < (ssize_t)sizeof m.data) {
    DbgPlain(-2, "[%s] %s(n=%d) failed, errno=%s", "IpcPassSocket", "sendmsg", (int)n, ErhStrError(errno));
    return -1;
  }
  return 0;
}

int IpcPassSocket(int targetPid, IpcCommPipe* pipe, int sock, int timeout) {
  DbgFcnIn(rcsid, __LINE__, "IpcPassSocket", 112, "targetPid:%d, sock:%d, timeout:%d", targetPid, sock, timeout);
  uint64_t span = timeout > 0 ? (uint64_t)timeout * CMN_TICKS_PER_SECOND : 86400ULL * CMN_TICKS_PER_SECOND;
  uint64_t deadline = CmnGetTicks() + span + 5000;
  int result = -1;
  int conn = pipe->sock >= 0 ? AcceptReceiver(pipe->sock, deadline) : -1;
  if (conn >= 0 && ReceiverAllowed(conn)) {
    uint8_t token[IPC_PASS_TOKEN_SIZE];
    uint8_t got[IPC_PASS_TOKEN_SIZE];
    IpcPassToken(token);
    int n = 0;
    int rc = IpcTimedRead(conn, got, sizeof got, MsLeft(deadline), &n);
    if (rc != 0) {
      result = rc;
    } else if (n < IPC_PASS_TOKEN_SIZE || memcmp(got, token, sizeof token) != 0) {
      char text[GUID_TEXT_LEN + 1];
      DbgPlain(-2, "[%s] %s(n:%d, guid:%s) failed, errno=%s", "IpcPassSocket", "token", n,
               StrFromGuid(text, &pipe->guid), ErhStrError(errno));
    } else if (SendDescriptor(conn, sock, token) == 0) {
      // Wait for the receiver to close its end: it has the descriptor then.
      char rest[1024];
      result = IpcTimedRead(conn, rest, sizeof rest, MsLeft(deadline), &n);
      if (result != 0 || n > 0) {
        DbgPlain(-2, "[%s] %s(r:%d, n:%d, sock:%d) failed, errno=%s", "IpcPassSocket", "IpcTimedRead", result, n,
                 conn, ErhStrError(errno));
      }
    }
  }
  // The caller learns why a hand-over failed from errno.
  int err = errno;
  if (conn >= 0 && cmnSys.close(conn) != 0) {
    DbgPlain(30, "[%s] %s(sock:%d) failed, errno=%s", "IpcPassSocket", "close", conn, ErhStrError(errno));
  }
  IpcCloseCommPipe(pipe);
  DbgFcnOut(rcsid, __LINE__, "IpcPassSocket", 112, "(int) %d", result);
  errno = err;
  return result;
}

int IpcPassCheckMessage(const uint8_t* data, long n, const struct msghdr* msg,
                        const uint8_t token[IPC_PASS_TOKEN_SIZE]) {
  if (n != IPC_PASS_TOKEN_SIZE || memcmp(data, token, IPC_PASS_TOKEN_SIZE) != 0) {
    DbgPlain(-2, "[%s] wrong token (n:%ld)", "IpcReceiveSocket", n);
    return -1;
  }
  if (msg->msg_control == nullptr || msg->msg_controllen < sizeof(struct cmsghdr)) {
    DbgPlain(-2, "[%s] no control message (controllen:%lu)", "IpcReceiveSocket", (unsigned long)msg->msg_controllen);
    return -1;
  }
  const struct cmsghdr* c = static_cast<const struct cmsghdr*>(msg->msg_control);
  if (c->cmsg_len != IPC_PASS_CMSG_LEN || msg->msg_controllen < IPC_PASS_CMSG_LEN) {
    DbgPlain(-2, "[%s] control length %lu is not %d", "IpcReceiveSocket", (unsigned long)c->cmsg_len,
             IPC_PASS_CMSG_LEN);
    return -1;
  }
  if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    DbgPlain(-2, "[%s] control message level:%d type:%d is not SOL_SOCKET/SCM_RIGHTS", "IpcReceiveSocket",
             c->cmsg_level, c->cmsg_type);
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Closes every descriptor that the received control data carries: a
// refused message must not leave them open in this process.
static void CloseCarried(const struct msghdr* msg) {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(const_cast<struct msghdr*>(msg), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      cmnSys.close(fd);
    }
  }
}

// The process behind the rendezvous must be of this user or root: the
// receiver sends the token first, so a rendezvous that another user made
// would learn it (and could hand over any descriptor).
static bool RendezvousIsTrusted(int sock) {
  struct ucred peer = {};
  socklen_t len = sizeof peer;
  if (cmnSys.getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    DbgPlain(-2, "[%s] %s(sunsock:%d, SO_PEERCRED) failed, errno=%s", "IpcReceiveSocket", "getsockopt", sock,
             ErhStrError(errno));
    return false;
  }
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
             "[%s] security alert: rendezvous of user %u (pid %d) refused", "IpcReceiveSocket", (unsigned)peer.uid,
             (int)peer.pid);
  return false;
}

// A passed descriptor is taken only when it is a stream socket: a
// connection is all that is ever handed over.
static bool IsStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (cmnSys.getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) return true;
  DbgPlain(-2, "[%s] the descriptor received is no stream socket: refused", "IpcReceiveSocket");
  return false;
}

int IpcReceiveSocket(const char* path) {
  DbgFcnIn(rcsid, __LINE__, "IpcReceiveSocket", 112, "path:%s", path != nullptr ? path : "<null>");
  int result = -1;
  int sock = cmnSys.socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  if (sock < 0 || path == nullptr || !UnixAddress(&a, path) ||
      cmnSys.connect(sock, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    if (path != nullptr && sock >= 0 && strlen(path) > IPC_PASS_PATH_MAX) errno = ENAMETOOLONG;
    DbgPlain(-2, "[%s] %s(sunsock:%d, sunpath:%s) failed, errno=%s", "IpcReceiveSocket",
             sock < 0 ? "socket" : "connect", sock, path != nullptr ? path : "<null>", ErhStrError(errno));
  } else if (!RendezvousIsTrusted(sock)) {
    errno = EACCES;
  } else {
    uint8_t token[IPC_PASS_TOKEN_SIZE];
    IpcPassToken(token);
    ssize_t sent = cmnSys.send(sock, token, sizeof token, MSG_NOSIGNAL);
    if (sent != (ssize_t)sizeof token) {
      DbgPlain(-2, "[%s] %s(sunsock:%d, n:%d) failed, errno=%s", "IpcReceiveSocket", "send", sock, (int)sent,
               ErhStrError(errno));
    } else {
      RendezvousMsg m(CMSG_SPACE(sizeof(int)));
      ssize_t n = cmnSys.recvmsg(sock, &m.msg, 0);
      if (n < 0) {
        DbgPlain(-2, "[%s] %s(sock:%d) failed, errno=%s", "IpcReceiveSocket", "recvmsg", sock, ErhStrError(errno));
      } else if (n == 0) {
        DbgPlain(-2, "[%s] %s(closed. sock:%d) failed, errno=%s", "IpcReceiveSocket", "recvmsg", sock,
                 ErhStrError(errno));
      } else {
        result = IpcPassCheckMessage(m.data, (long)n, &m.msg, token);
        if (result < 0) {
          CloseCarried(&m.msg);
        } else if (!IsStreamSocket(result)) {
          cmnSys.close(result);
          result = -1;
          errno = ENOTSOCK;
        }
      }
    }
    int keep = errno;
    if (cmnSys.shutdown(sock, SHUT_RDWR) != 0) {
      DbgPlain(30, "[%s] %s(sock:%d) failed, errno=%s", "IpcReceiveSocket", "shutdown", sock, ErhStrError(errno));
    }
    errno = keep;
  }
  int err = errno;
  if (sock >= 0) cmnSys.close(sock);
  DbgFcnOut(rcsid, __LINE__, "IpcReceiveSocket", 112, "(int) %d", result);
  errno = err;
  return result;
}

int IpcPassPipeIsOurs(const char* path) {
  if (path == nullptr) return 0;
  size_t base = strlen(cmnPanTmp);
  if (base == 0 || strncmp(path, cmnPanTmp, base) != 0 || path[base] != '/') return 0;
  const char* g = path + base + 1;
  for (int i = 0; i < GUID_TEXT_LEN; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = g[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return strcmp(g + GUID_TEXT_LEN, ".xj") == 0 ? 1 : 0;
}
