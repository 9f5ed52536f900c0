// Socket options, the connection test, closing the read socket and the
// orderly shutdown with its drain.  Options go to the descriptors directly
// through the system-call table; none of them changes an entry's kind.
#include "ipc/ipcsockopt.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcint.h"
#include "ipc/ipcio.h"
#include "ipc/ipwrap.h"

// Handed together with __LINE__ to the error marks and full log calls below as the place they come
// from.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcsockopt.cpp#1 $";

// The mode change itself; the caller keeps ipcFdModeGen right.
static int SetFdBlocking(int fd, int nonBlocking) {
  if (fd < 0) return -1;
  int flags = cmnSys.fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  // F_SETFL replaces the whole set of status flags, so the new value is built from the current
  // one; O_APPEND, for example, survives. When the bit already stands as wanted, the second system
  // call is saved.
  int wanted = nonBlocking != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted == flags) return 0;
  return cmnSys.fcntl(fd, F_SETFL, wanted) < 0 ? -1 : 0;
}

int IpcSetBlocking(int fd, int nonBlocking) {
  // A bare descriptor does not tell which entry uses it, so the generation is moved on instead of
  // correcting one entry. Without this, IpcEntrySetMode could trust a remembered mode that the
  // call below has just changed.
  IpcFdModeChanged();
  return SetFdBlocking(fd, nonBlocking);
}

void IpcEntrySetMode(IpcEntry* entry, int nonBlocking) {
  if (entry == nullptr || (entry->type != IPC_TYPE_TCP && entry->type != IPC_TYPE_PIPE)) return;
  // Reduced to 0 or 1 because the value is remembered and compared: a request with 4 must match an
  // earlier one with 1.
  nonBlocking = nonBlocking != 0 ? 1 : 0;
  int readFd = IpcEntryReadFd(entry);
  int writeFd = IpcEntryWriteFd(entry);
  // The system calls are skipped only when the generation, both descriptors and the mode all
  // match. A descriptor that was replaced since, or a change through IpcSetBlocking, therefore
  // leads to a fresh setting.
  if (entry->modeGen == ipcFdModeGen && entry->modeReadFd == readFd && entry->modeWriteFd == writeFd &&
      entry->modeNonBlocking == nonBlocking) {
    return;
  }
  bool ok = true;
  if (readFd >= 0 && SetFdBlocking(readFd, nonBlocking) != 0) ok = false;
  // A socket serving both directions is switched once. The write side is tried even when the read
  // side failed.
  if (writeFd >= 0 && writeFd != readFd && SetFdBlocking(writeFd, nonBlocking) != 0) ok = false;
  entry->modeReadFd = readFd;
  entry->modeWriteFd = writeFd;
  entry->modeNonBlocking = nonBlocking;
  // After a failure the stored generation is 0, so the next call does not match and tries again,
  // as long as ipcFdModeGen itself is not 0.
  entry->modeGen = ok ? ipcFdModeGen : 0;
}

int IpcNoInheritHandle(int fd) { return ZR4_InheritHandle(fd, 0); }

int IpcInheritHandle(int handle, int inherit) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcInheritHandle");
  if (e == nullptr) return -1;
  int rd, wr;
  if (e->type == IPC_TYPE_PIPE) {
    rd = e->pipeReadFd;
    wr = e->pipeWriteFd;
  } else if (e->type == IPC_TYPE_TCP) {
    rd = e->readSock;
    wr = e->writeSock;
  } else {
    return 0;
  }
  // The poll variables are refreshed before the fcntl work, so they hold the current descriptors
  // even when this function then returns -1.
  e->pollReadFd.fd = rd;
  e->pollWriteFd.fd = wr;
  int rc = ZR4_InheritHandle(rd, inherit);
  // One shared descriptor is handled once. With two, the second is still attempted after the first
  // failed, and either failure gives -1.
  if (wr != rd && ZR4_InheritHandle(wr, inherit) != 0) rc = -1;
  return rc != 0 ? -1 : 0;
}

int IpcSocketSetLinger(int sock, int seconds) {
  int setting = EnvGetInt("ZR4IPCLINGER");
  // Leaves before touching the socket, so a linger value set earlier stays in force.
  if (setting == 0) return 0;
  struct linger lg;
  // Setting 5 with seconds 600 lingers 5; setting 1 with 600 lingers 600; setting -1 with 7
  // lingers 7; setting 1 with 0 switches linger off. "On with 0 seconds", which would make close
  // abort the connection, is thus never produced.
  if (setting > 1) {
    lg.l_onoff = 1;
    lg.l_linger = setting;
  } else {
    lg.l_onoff = seconds != 0 ? 1 : 0;
    lg.l_linger = seconds;
  }
  if (cmnSys.setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    int err = errno;
    DbgPlain(9, "[%s] setsockopt(%d, SOL_SOCKET, SO_LINGER, &(linger.l_linger=%d)) failed (errno=%d)",
             "IpcSocketSetLinger", sock, lg.l_linger, err);
    ErhMark(IPC_ERR_SOCKOPT, err, "IpcSocketSetLinger", ERH_SEV_WARNING, rcsid, __LINE__);
    return -1;
  }
  return 0;
}

// Sets one TCP keep-alive number, tracing the old and the new value; a
// failure is only traced.
static void SetTcpNumber(int sock, int name, const char* optName, int value) {
  // Stays 0 when the old value cannot be read, so the trace then shows 0 as the old number; the
  // setting goes ahead regardless.
  int old = 0;
  socklen_t len = sizeof old;
  cmnSys.getsockopt(sock, IPPROTO_TCP, name, &old, &len);
  if (cmnSys.setsockopt(sock, IPPROTO_TCP, name, &value, sizeof value) != 0) {
    DbgPlain(60, "[%s] setsockopt(%d, %s, %s) failed (errno=%d)", "IpcSocketSetKeepAlive", sock, "SOL_TCP", optName,
             errno);
    return;
  }
  DbgPlain(260, "sock:%d %s.%s:%d->%d", sock, "SOL_TCP", optName, old, value);
}

int IpcSocketSetKeepAlive(int sock) {
  IpcGlobal* g = IpcGetGlobal();
  if (g == nullptr || g->keepAlive == 0) return 0;
  struct stat st;
  // Only a successful fstat that reports another kind ends here. If fstat itself fails, the code
  // goes on and lets setsockopt report the bad descriptor.
  if (cmnSys.fstat(sock, &st) == 0 && !S_ISSOCK(st.st_mode)) {
    DbgPlain(60, "[%s] not a socket. fd:%d", "IpcSocketSetKeepAlive", sock);
    return 0;
  }
  // The timings go in before SO_KEEPALIVE is switched on, so probing starts with them. Zero keeps
  // the system's own number.
  if (g->keepAliveTime != 0) SetTcpNumber(sock, TCP_KEEPIDLE, "TCP_KEEPIDLE", g->keepAliveTime);
  if (g->keepAliveInterval != 0) SetTcpNumber(sock, TCP_KEEPINTVL, "TCP_KEEPINTVL", g->keepAliveInterval);
  int on = g->keepAlive;
  if (cmnSys.setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    int err = errno;
    DbgPlain(60, "[%s] setsockopt(%d, %s, %s) failed (errno=%d)", "IpcSocketSetKeepAlive", sock, "SOL_SOCKET",
             "SO_KEEPALIVE", err);
    ErhMark(IPC_ERR_SOCKOPT, err, "IpcSocketSetKeepAlive", ERH_SEV_WARNING, rcsid, __LINE__);
    return -1;
  }
  return 0;
}

int IpcEntrySocketFlush(IpcEntry* entry, int value) {
  if (entry == nullptr || entry->type != IPC_TYPE_TCP) return -1;
  // The flag counts, not the value: after a successful call with 1, a call with 0 returns 0 and
  // leaves the socket as it is.
  if ((entry->status & IPC_STATUS_NODELAY) != 0) return 0;
  if (cmnSys.setsockopt(entry->writeSock, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    int err = errno;
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] setsockopt(%d, IPPROTO_TCP, TCP_NODELAY, &(nodelay=%d)) failed (errno=%d)", "IpcSocketFlush",
               entry->writeSock, value, err);
    ErhMark(IPC_ERR_SOCKOPT, err, "IpcSocketFlush", ERH_SEV_CRITICAL, rcsid, __LINE__);
    // Logging and marking may overwrite errno, so the cause is put back for the caller.
    errno = err;
    return -1;
  }
  // Set only after success, so a failed attempt is repeated by the next call.
  entry->status |= IPC_STATUS_NODELAY;
  return 0;
}

int IpcSocketFlush(int handle, int value) {
  // A failed lookup passes NULL on, which the entry function answers with -1.
  return IpcEntrySocketFlush(IpcLookupEntry(handle, "IpcSocketFlush"), value);
}

// Reads a buffer size of `sock` for the trace; -1 when it cannot be read
// (traced at level -2).
static int ReadBufferSize(int sock, int name) {
  int size = 0;
  socklen_t len = sizeof size;
  if (cmnSys.getsockopt(sock, SOL_SOCKET, name, &size, &len) == 0) return size;
  if (name == SO_SNDBUF) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(sock:%d,SO_SNDBUF)", "IpcSocketMaxTCPBuffers", "getsockopt", sock);
  } else {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(sock:%d,SO_RCVBUF,buffersize:%d)", "IpcSocketMaxTCPBuffers",
                       "getsockopt", sock, size);
  }
  return -1;
}

int IpcSocketMaxTCPBuffers(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSocketMaxTCPBuffers");
  if (e == nullptr) return -1;
  if (e->type != IPC_TYPE_TCP) {
    ErhMark(IPC_ERR_NOTTCP, 0, "IpcSocketMaxTCPBuffers", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  int sock = e->readSock;
  // These two sizes serve the trace only; failing to read them does not fail the call.
  int snd = ReadBufferSize(sock, SO_SNDBUF);
  int rcv = ReadBufferSize(sock, SO_RCVBUF);
  DbgPlain(112, "[%s] sock:%d SO_SNDBUF:%d SO_RCVBUF:%d", "IpcSocketMaxTCPBuffers", sock, snd, rcv);
  int want = EnvGetInt("ZR4IPCSNDBUF");
  if (want != 0) {
    // A failure here returns at once, so the receive size is not attempted and keeps its old
    // value.
    if (cmnSys.setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) != 0) {
      int err = errno;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(sock:%d,SO_SNDBUF,buffersize:%d)", "IpcSocketMaxTCPBuffers",
                         "setsockopt", sock, want);
      ErhMark(IPC_ERR_SOCKOPT, err, "IpcSocketMaxTCPBuffers", ERH_SEV_CRITICAL, rcsid, __LINE__);
      return -1;
    }
    // Read back because the kernel may keep another size than asked: on Linux 65536 normally reads
    // back as 131072.
    DbgPlain(112, "[%s] sock:%d SO_SNDBUF:%d (asked %d)", "IpcSocketMaxTCPBuffers", sock,
             ReadBufferSize(sock, SO_SNDBUF), want);
  }
  want = EnvGetInt("ZR4IPCRCVBUF");
  if (want != 0) {
    if (cmnSys.setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
      int err = errno;
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr,
                 "[%s] setsockopt(%d, SOL_SOCKET, SO_RCVBUF, &(buffersize=%d)) failed (errno=%d)",
                 "IpcSocketMaxTCPBuffers", sock, want, err);
      ErhMark(IPC_ERR_SOCKOPT, err, "IpcSocketMaxTCPBuffers", ERH_SEV_CRITICAL, rcsid, __LINE__);
      return -1;
    }
    DbgPlain(112, "[%s] sock:%d SO_RCVBUF:%d (asked %d)", "IpcSocketMaxTCPBuffers", sock,
             ReadBufferSize(sock, SO_RCVBUF), want);
  }
  return 0;
}

int IpcTestConnection(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcTestConnection");
  if (e == nullptr) return -1;
  if (e->type != IPC_TYPE_TCP) {
    ErhMark(IPC_ERR_NOTTCP, 0, "IpcTestConnection", ERH_SEV_WARNING, rcsid, __LINE__);
    return -1;
  }
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  // The kernel answers from its own state and nothing is sent, so 1 does not prove that the peer
  // still responds. The address itself is not used.
  return cmnSys.getpeername(e->readSock, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 ? 1 : 0;
}

void IpcJustCloseSocket(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcJustCloseSocket");
  if (e == nullptr) return;
  IpcEntryCloseSockets(e);
}

static void SleepSeconds(int seconds) {
  // Keeps the product within int: 2147483 seconds still give 2147483000 ms, while 2147484 would
  // overflow and becomes INT_MAX ms.
  if (seconds > 0) CmnSleepMs(seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
}

int IpcShutdownAndDiscard(IpcEntry* entry, int mode, int seconds) {
  if (entry == nullptr) return -1;
  if (entry->type != IPC_TYPE_TCP) return 0;
  DbgFcnIn(rcsid, __LINE__, "IpcShutdownAndDiscard", 112, "handle:%d, mode:%d, timeout:%d", entry->handle, mode,
           seconds);
  int rc = 0;
  if ((mode & IPC_SHUT_SLEEPBEFORE) != 0 && seconds > 0) {
    DbgPlain(112, "[%s] Entering sleep(%d) before shutdown...", "IpcShutdownAndDiscard", seconds);
    SleepSeconds(seconds);
  }
  int how = mode & IPC_SHUT_HOW;
  if (how != 0) {
    // The numbers are not the system's: IPC_SHUT_RECV is 3 but SHUT_RD is 0, so the mode bits
    // cannot be passed on directly.
    int sysHow = how == IPC_SHUT_SEND ? SHUT_WR : how == IPC_SHUT_BOTH ? SHUT_RDWR : SHUT_RD;
    DbgPlain(112, "[%s] shutdown(%d, %d)", "IpcShutdownAndDiscard", entry->readSock, sysHow);
    if (cmnSys.shutdown(entry->readSock, sysHow) != 0) {
      ErhMark(IPC_ERR_SHUTDOWN, errno, "IpcShutdownAndDiscard", ERH_SEV_WARNING, rcsid, __LINE__);
      // The failure is remembered but does not stop the function: the drain or the sleep below
      // still takes place, and a drain that ends well does not reset rc.
      rc = -1;
    }
  }
  // The drain takes the place of the later sleep: mode 5 (IPC_SHUT_SEND with IPC_SHUT_SLEEPAFTER)
  // drains and does not sleep afterwards.
  if (seconds > 0 && how == IPC_SHUT_SEND) {
    // The drain ends at most about `seconds` after it began, also when the
    // peer never stops sending: it holds the close (and a program's exit).
    char discard[2048];
    int64_t end = CmnMonoMs() + (int64_t)seconds * 1000;
    int n;
    for (;;) {
      // Recomputed in each round. A peer that keeps sending lets every receive succeed, so the
      // receive's own time-out alone would never end the loop.
      int64_t leftMs = end - CmnMonoMs();
      if (leftMs <= 0) {
        ErhMark(IPC_ERR_RECV, ETIMEDOUT, "IpcShutdownAndDiscard", ERH_SEV_MAJOR, rcsid, __LINE__);
        n = -1;
        break;
      }
      // The time left is rounded up to whole seconds: 1500 ms gives 2 and 1 ms gives 1. Rounding
      // down would pass 0 in the last second.
      n = ipcI_receivePacket(entry, entry->readSock, discard, sizeof discard, (int)((leftMs + 999) / 1000),
                             IPC_RECV_PARTIAL);
      if (n <= 0) break;
      DbgPlain(112, "[%s] received %d bytes after shutdown => discarded.", "IpcShutdownAndDiscard", n);
    }
    if (n < 0) rc = -1;
  } else if (seconds > 0 && (mode & IPC_SHUT_SLEEPAFTER) != 0) {
    DbgPlain(112, "[%s] Entering sleep(%d)...", "IpcShutdownAndDiscard", seconds);
    SleepSeconds(seconds);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcShutdownAndDiscard", 112, "(int) %d", rc);
  return rc;
}
