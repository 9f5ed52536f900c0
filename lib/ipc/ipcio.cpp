// Read and write primitives, exact-count packets with deadlines, the inline
// frame and the asynchronous starters.  The machines that carry an armed
// asynchronous transfer on live elsewhere; here the states only leave 0.
#include "ipc/ipcio.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/core/cmndefine.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipcsignal.h"
#include "ipc/ipcsockopt.h"
#include "ipc/ipwpoll.h"
#include "ipc/ipwrap.h"
#include "ipc/seclog.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcio.cpp#1 $";

// ---- Read and write primitives -----------------------------------------------

static IpcInstance* InstanceOf(IpcEntry* entry) {
  if (entry != nullptr && entry->owner != nullptr) return entry->owner;
  return IpcPeekInstance();
}

// The trace of transferred bytes at level 270.  Bytes that travel before TLS
// starts include key-exchange replies, so by default only their size, the
// frame length (an inline frame or a lone length word) and the leading
// message id are shown; ZR4IPCTRACEDATA non-zero dumps the bytes themselves
// (at most 256).
static void TraceData(const char* title, const void* data, int count) {
  if (count <= 0 || !DbgIsLevelOn(270)) return;
  if (EnvGetInt("ZR4IPCTRACEDATA") != 0) {
    DbgDumpMemDefault(270, title, data, count, count < 256 ? count : 256);
    return;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int body = 0;
  char frame[32] = "";
  if (count >= 4) {
    uint32_t word = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    if (count == 4 || word == (uint32_t)(count - 4)) {
      snprintf(frame, sizeof frame, " frame length:%u", word);
      body = 4;
    }
  }
  // A string message starts with its decimal id ended by a NUL.
  char id[16] = "";
  int n = 0;
  while (body + n < count && n < 11 && (isdigit(p[body + n]) || (n == 0 && p[body] == '-'))) n++;
  if (n > 0 && (body + n == count || p[body + n] == '\0')) {
    memcpy(id, p + body, (size_t)n);
    id[n] = '\0';
  }
  DbgPlain(270, "%s%d bytes%s%s%s", title, count, frame, id[0] != '\0' ? " message id:" : "", id);
}

// The bound table when the entry talks TLS (the descriptor is then not
// used: the TLS connection has its own), else NULL.
static const IpcSslApi* TlsOf(const IpcEntry* entry) {
  if (entry == nullptr || entry->ssl == nullptr) return nullptr;
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr || global->tls.api.SSL_read == nullptr) return nullptr;
  return &global->tls.api;
}

// What the entry learnt of its descriptors that proved to be no socket holds
// only while no descriptor was closed through the library since: a closed
// number may come back as a socket (a reconnect's), which must be read and
// written without waiting again.
static void ForgetPlainIfClosed(IpcEntry* entry) {
  if (entry->plainGen == ipcFdModeGen) return;
  entry->plainReadFd = -1;
  entry->plainWriteFd = -1;
  entry->plainGen = ipcFdModeGen;
}

// A write to a TCP entry's socket that does not wait, whatever the mode of
// its file description (see ReadNoWait): a timed send and the send machine
// must come back to their poll although another holder of the description
// made it blocking.  A descriptor that is no socket answers ENOTSOCK once
// and is written plainly from then on (ForgetPlainIfClosed).  *raises is
// set when the write could raise SIGPIPE (a plain write).
static int WriteNoWait(IpcEntry* entry, int fd, const void* data, int count, bool* raises) {
  ForgetPlainIfClosed(entry);
  *raises = false;
  if (fd != entry->plainWriteFd) {
    ssize_t n = cmnSys.send(fd, data, (size_t)count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return (int)n;
    entry->plainWriteFd = fd;
  }
  *raises = true;
  return (int)ipw_write(fd, data, (size_t)count);
}

// IpcIO_Send; with `noWait` a plain TCP write that never blocks
// (WriteNoWait).
static int Send(IpcEntry* entry, int fd, const void* data, int count, bool noWait) {
  const int pendingBefore = IpcSigPipeShield();
  int handle = entry != nullptr ? entry->handle : -1;
  if (DbgIsLevelOn(112)) {
    DbgPlain(112, "[%s] (%d %d %p %d) [%s]", "IpcIO_Send", handle, fd, data, count,
             entry != nullptr && entry->ssl != nullptr ? "CRYPT" : "PLAIN");
  }
  TraceData("SEND DATA : ", data, count);
  int rc;
  bool raises = true;  // a failed write raises SIGPIPE (but a send with MSG_NOSIGNAL)
  const IpcSslApi* api = TlsOf(entry);
  if (api != nullptr) {
    DbgPlain(260, "[%s] [%d %02x] SSL_write(%p %p %d)", "IpcIO_Send", handle, entry->entryFlags, (void*)entry->ssl,
             data, count);
    errno = 0;
    rc = api->SSL_write(entry->ssl, data, count < 0 ? 0 : count);
    int err = errno;
    if (rc <= 0 && err != EAGAIN) SecIpcLogSslError("IpcIO_Send", "SSL_write", entry->ssl, rc);
    errno = err;
  } else if (noWait && entry != nullptr && entry->type == IPC_TYPE_TCP && count > 0) {
    rc = WriteNoWait(entry, fd, data, count, &raises);
  } else {
    rc = (int)ipw_write(fd, data, (size_t)(count < 0 ? 0 : count));
  }
  int saved = errno;
  if (rc < 0 && saved == EPIPE && raises) IpcSigPipeTake(pendingBefore);
  IpcInstance* inst = InstanceOf(entry);
  if (inst != nullptr) inst->send.count++;
  DbgPlain(260, "[%s] ret=%d", "IpcIO_Send", rc);
  errno = saved;
  return rc;
}

int IpcIO_Send(IpcEntry* entry, int fd, const void* data, int count) { return Send(entry, fd, data, count, false); }

int IpcIO_SendNoWait(IpcEntry* entry, int fd, const void* data, int count) {
  return Send(entry, fd, data, count, true);
}

// A read of a pipe pair's read end.  The messages on a pipe pair are short
// (a buffer number, an acknowledgement) and come several at a time, so a read
// of fewer than IPC_PIPE_AHEAD bytes takes what the pipe holds, up to that,
// and the following reads are served from the entry until it is used up; a
// larger read, or one with bytes still held, goes as asked.  A pipe returns
// what it holds at once, so reading more never waits longer than the read
// asked for.  Nothing else reads the pipe: its descriptors are the entry's
// alone (a pipe pair carries no TLS and passes no descriptors), and the waits
// count held bytes as readable (IpcEntryAhead).
static int ReadAhead(IpcEntry* e, int fd, void* buffer, int size) {
  int held = e->aheadEnd - e->aheadPos;
  if (held > 0) {
    int n = size < held ? size : held;
    memcpy(buffer, e->ahead + e->aheadPos, (size_t)n);
    e->aheadPos += n;
    if (e->aheadPos == e->aheadEnd) IpcEntryDropAhead(e);
    return n;
  }
  if (size >= IPC_PIPE_AHEAD) return (int)ipw_read(fd, buffer, (size_t)size);
  ssize_t got = ipw_read(fd, e->ahead, sizeof e->ahead);
  if (got <= 0) return (int)got;
  int n = size < got ? size : (int)got;
  memcpy(buffer, e->ahead, (size_t)n);
  if (n < got) {
    e->aheadPos = n;
    e->aheadEnd = (int32_t)got;
  }
  return n;
}

// A read of a TCP entry's socket that does not wait, whatever the mode of
// its file description: another holder of the description (a handle on a
// dup of the socket, a process that shares it) may have made it blocking
// since this entry last set it, and a timed receive and the receive machine
// must still come back to their poll.  A descriptor that is no socket (attached descriptors may be
// pipes) answers ENOTSOCK once and is read plainly from then on
// (ForgetPlainIfClosed).
static int ReadNoWait(IpcEntry* entry, int fd, void* buffer, int size) {
  ForgetPlainIfClosed(entry);
  if (fd != entry->plainReadFd) {
    ssize_t n = cmnSys.recv(fd, buffer, (size_t)size, MSG_DONTWAIT);
    if (n >= 0 || errno != ENOTSOCK) return (int)n;
    entry->plainReadFd = fd;
  }
  return (int)ipw_read(fd, buffer, (size_t)size);
}

// IpcIO_Recv; with `noWait` a plain TCP read that never blocks (ReadNoWait).
static int Recv(IpcEntry* entry, int fd, void* buffer, int size, bool noWait) {
  int handle = entry != nullptr ? entry->handle : -1;
  if (DbgIsLevelOn(112)) {
    DbgPlain(112, "[%s] (%d %d %p %d) [%s]", "IpcIO_Recv", handle, fd, buffer, size,
             entry != nullptr && entry->ssl != nullptr ? "CRYPT" : "PLAIN");
  }
  int rc;
  const IpcSslApi* api = TlsOf(entry);
  if (api != nullptr) {
    // A TLS read may write (an alert): it must not raise SIGPIPE either.
    const int pendingBefore = IpcSigPipeShield();
    errno = 0;
    rc = api->SSL_read(entry->ssl, buffer, size < 0 ? 0 : size);
    int err = errno;
    DbgPlain(260, "[%s] [%d %02x] SSL_read(%p %p %d) %d", "IpcIO_Recv", handle, entry->entryFlags,
             (void*)entry->ssl, buffer, size, rc);
    if (rc <= 0 && err != EAGAIN) SecIpcLogSslError("IpcIO_Recv", "SSL_read", entry->ssl, rc);
    if (rc <= 0 && err == EPIPE) IpcSigPipeTake(pendingBefore);
    errno = err;
  } else if (entry != nullptr && entry->type == IPC_TYPE_PIPE && fd == entry->pipeReadFd && size > 0) {
    rc = ReadAhead(entry, fd, buffer, size);
  } else if (noWait && entry != nullptr && entry->type == IPC_TYPE_TCP && size > 0) {
    rc = ReadNoWait(entry, fd, buffer, size);
  } else {
    rc = (int)ipw_read(fd, buffer, (size_t)(size < 0 ? 0 : size));
  }
  int saved = errno;
  TraceData("RECV DATA : ", buffer, rc);
  IpcInstance* inst = InstanceOf(entry);
  if (inst != nullptr) inst->recv.count++;
  DbgPlain(260, "[%s] ret=%d", "IpcIO_Recv", rc);
  errno = saved;
  return rc;
}

int IpcIO_Recv(IpcEntry* entry, int fd, void* buffer, int size) { return Recv(entry, fd, buffer, size, false); }

int IpcIO_RecvNoWait(IpcEntry* entry, int fd, void* buffer, int size) { return Recv(entry, fd, buffer, size, true); }

// ---- Packets -------------------------------------------------------------------

// The descriptors of a TCP entry or a pipe pair blocking (timeout 0 or
// less) or not: a time-out holds only on a descriptor that does not block.
static void SetEntryMode(IpcEntry* entry, int timeout) { IpcEntrySetMode(entry, timeout > 0 ? 1 : 0); }

// A packet without time-out (the descriptors blocking, as the entry
// remembers) met a descriptor that would block: another holder of its file
// description changed the mode since.  The entry forgets the mode it
// remembers (the next packet sets it again) and the packet waits without
// limit, as it asked to, for `interest` on `fd`.  The poll's result.
static int ModeLost(IpcEntry* entry, int fd, int interest, const char* caller) {
  DbgPlain(60, "[%s] descriptor %d does not block: its mode was changed elsewhere", caller, fd);
  if (entry != nullptr) entry->modeGen = 0;
  return ipw_poll_fd(fd, interest, -1);
}

// Marks a send failure and ends the send with -1.
static int SendFails(int code, int sysErr, int severity, int line) {
  ErhMark(code, sysErr, "ipcI_sendPacket", severity, rcsid, line);
  DbgFcnOut(rcsid, line, "ipcI_sendPacket", 260, "(int) %d", -1);
  return -1;
}

// The deadline passed without the descriptor taking more: the socket is cut
// at its close instead of lingering over unsent data (only when linger is
// configured at all), and the send fails with 3018 and ETIMEDOUT.
static int SendTimedOut(int fd, int line) {
  IpcSocketSetLinger(fd, 0);
  ErhClear(rcsid, line);
  return SendFails(IPC_ERR_SEND, ETIMEDOUT, ERH_SEV_MAJOR, line);
}

int ipcI_sendPacket(IpcEntry* entry, int fd, const void* data, int size, int timeout) {
  time_t deadline = CmnTime() + timeout;
  DbgFcnIn(rcsid, __LINE__, "ipcI_sendPacket", 260, "size:%d, timeout:%d", size, timeout);
  SetEntryMode(entry, timeout);
  if (size <= 0) {
    DbgFcnOut(rcsid, __LINE__, "ipcI_sendPacket", 260, "(int) %d", size);
    return size;
  }
  const char* next = static_cast<const char*>(data);
  int left = size;
  for (;;) {
    // A pipe has no TCP_NODELAY: only TCP entries are asked, so a send on a
    // pipe never clears the caller's marked error.
    if (entry != nullptr && entry->type == IPC_TYPE_TCP && IpcEntrySocketFlush(entry, 1) != 0) {
      ErhClear(rcsid, __LINE__);
    }
    int pair = IpcSigPipeAround();
    int sent = Send(entry, fd, next, left, timeout > 0);
    int err = errno;
    if (pair) IpcEnableSigPipe();
    DbgPlain(260, "[%s] bytes_sent=%i", "ipcI_sendPacket", sent);
    if (sent >= 0) {
      IpcEntryDecreaseLoad(entry, sent);
      if (sent >= left) {
        DbgFcnOut(rcsid, __LINE__, "ipcI_sendPacket", 260, "(int) %d", size);
        return size;
      }
      next += sent;
      left -= sent;
      DbgPlain(260, "[%s] bytes_left=%i", "ipcI_sendPacket", left);
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (timeout <= 0) {
        // A blocking send on a descriptor that does not block: see ModeLost.
        if (ModeLost(entry, fd, IPW_POLL_WRITE, "ipcI_sendPacket") < 0) {
          return SendFails(IPC_ERR_POLL, errno, ERH_SEV_MAJOR, __LINE__);
        }
        continue;
      }
      int remaining = (int)(deadline - CmnTime());
      DbgPlain(112, "[%s] can't send data, waiting for %i sec ...", "ipcI_sendPacket", remaining);
      if (remaining <= 0) return SendTimedOut(fd, __LINE__);
      int bits = ipw_poll_fd(fd, IPW_POLL_WRITE, remaining * 1000);
      if (bits < 0) return SendFails(IPC_ERR_POLL, errno, ERH_SEV_MAJOR, __LINE__);
      if ((bits & IPW_POLL_WRITE) == 0) return SendTimedOut(fd, __LINE__);
      continue;
    }
    if (err == EPIPE) return SendFails(IPC_ERR_EPIPE, err, ERH_SEV_CRITICAL, __LINE__);
    if (err == EINTR) {
      if (cmnDefine_ORACLE_SIGNALS != 0) {
        errno = 0;
        continue;
      }
      return SendFails(IPC_ERR_EINTR, err, ERH_SEV_MAJOR, __LINE__);
    }
    return SendFails(IPC_ERR_SEND, err, ERH_SEV_MAJOR, __LINE__);
  }
}

static int RecvFails(int code, int sysErr, int line) {
  ErhMark(code, sysErr, "ipcI_receivePacket", ERH_SEV_MAJOR, rcsid, line);
  DbgFcnOut(rcsid, line, "ipcI_receivePacket", 260, "(int) %d", -1);
  return -1;
}

int ipcI_receivePacket(IpcEntry* entry, int fd, void* buffer, int size, int timeout, int flags) {
  int got = 0;
  return ipcI_receivePacketCount(entry, fd, buffer, size, timeout, flags, &got);
}

int ipcI_receivePacketCount(IpcEntry* entry, int fd, void* buffer, int size, int timeout, int flags, int* taken) {
  *taken = 0;
  DbgFcnIn(rcsid, __LINE__, "ipcI_receivePacket", 260, "socket:%d, size:%d, timeout:%d", fd, size, timeout);
  time_t deadline = CmnTime() + timeout;
  SetEntryMode(entry, timeout);
  const bool partial = (flags & IPC_RECV_PARTIAL) != 0;
  if (size <= 0) {
    DbgFcnOut(rcsid, __LINE__, "ipcI_receivePacket", 260, "(int) %d", 0);
    return 0;
  }
  char* next = static_cast<char*>(buffer);
  int left = size;
  int got = 0;
  for (;;) {
    int n = Recv(entry, fd, next, left, timeout > 0);
    int err = errno;
    if (n > 0) *taken += n;
    DbgPlain(260, "[%s] n=%i", "ipcI_receivePacket", n);
    if (n == 0) {
      DbgFcnOut(rcsid, __LINE__, "ipcI_receivePacket", 260, "(int) %d", 0);
      return 0;
    }
    if (n == left) {
      DbgFcnOut(rcsid, __LINE__, "ipcI_receivePacket", 260, "(int) %d", size);
      return size;
    }
    if (n > 0) {
      left -= n;
      got += n;
      DbgPlain(260, "[%s] bytes_left=%i", "ipcI_receivePacket", left);
      if (partial) {
        DbgFcnOut(rcsid, __LINE__, "ipcI_receivePacket", 260, "(int) %d", got);
        return got;
      }
      next += n;
      continue;
    }
    if (err == EINTR) {
      if (cmnDefine_ORACLE_SIGNALS != 0) {
        errno = 0;
        continue;
      }
      return RecvFails(IPC_ERR_EINTR, err, __LINE__);
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (timeout <= 0) {
        if (ModeLost(entry, fd, IPW_POLL_READ, "ipcI_receivePacket") < 0) {
          return RecvFails(IPC_ERR_POLL, errno, __LINE__);
        }
        continue;
      }
      int remaining = (int)(deadline - CmnTime());
      DbgPlain(112, "[%s] no data, waiting for %d sec ...", "ipcI_receivePacket", remaining);
      if (remaining <= 0) return RecvFails(IPC_ERR_RECV, ETIMEDOUT, __LINE__);
      int bits = ipw_poll_fd(fd, IPW_POLL_READ, remaining * 1000);
      if (bits < 0) return RecvFails(IPC_ERR_POLL, errno, __LINE__);
      if ((bits & IPW_POLL_READ) == 0) return RecvFails(IPC_ERR_RECV, ETIMEDOUT, __LINE__);
      continue;
    }
    return RecvFails(IPC_ERR_RECV, err, __LINE__);
  }
}

int IpcPutFrame(void* out, int room, const void* body, int length) {
  if (out == nullptr || length < 0 || room < 4 || length > room - 4) return -1;
  uint32_t word = htonl((uint32_t)length);
  unsigned char* at = static_cast<unsigned char*>(out);
  memcpy(at, &word, 4);
  if (length > 0) memcpy(at + 4, body, (size_t)length);
  return length + 4;
}

int IpcFillSendBuffer(IpcEntry* entry, const void* data, int length) {
  if (entry == nullptr || length > IPC_INLINE_MAX) return -1;
  return IpcPutFrame(entry->sendInline, (int)sizeof entry->sendInline, data, length) < 0 ? -1 : 0;
}

// ---- Asynchronous starters -------------------------------------------------------

// The entry of a send to arm: none in progress and a length above 0, else
// NULL (marked 3032 or 3030).
static IpcEntry* SendToArm(int handle, int length, const char* caller) {
  IpcEntry* e = IpcLookupEntry(handle, caller);
  if (e == nullptr) return nullptr;
  if (e->sendState != 0) {
    DbgPlain(60, "[%s] handle:%d. send in progress (state:%d)", caller, handle, e->sendState);
    ErhMark(IPC_ERR_SENDBUSY, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return nullptr;
  }
  if (length <= 0) {
    DbgPlain(60, "[%s] handle:%d. invalid length:%d", caller, handle, length);
    ErhMark(IPC_ERR_LENGTH, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return nullptr;
  }
  return e;
}

int IpcSendFramesAsync(int handle, const void* frames, int length) {
  IpcEntry* e = SendToArm(handle, frames != nullptr ? length : 0, "IpcSendFramesAsync");
  if (e == nullptr) return -1;
  e->sendState = 2;
  e->sendPtr = static_cast<const char*>(frames);
  e->sendLeft = length;
  e->sendBodyLeft = length;
  e->sendBody = nullptr;
  e->sendLast = 0;
  e->sendTotal = 0;
  return 0;
}

int IpcSendAsync(int handle, const void* data, int length) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSendAsync");
  if (e == nullptr) return -1;
  if (data == nullptr && e->sendState == 0) {
    StrMsg* msg = e->sendMsg;
    data = msg != nullptr ? msg->buf : nullptr;
    length = msg != nullptr && msg->buf != nullptr ? msg->len + 1 : 0;
  }
  if (SendToArm(handle, length, "IpcSendAsync") == nullptr) return -1;
  const char* body = static_cast<const char*>(data);
  if (IpcFillSendBuffer(e, data, length) == 0) {
    e->sendState = 2;
    e->sendPtr = reinterpret_cast<const char*>(e->sendInline);
    e->sendLeft = length + 4;
    e->sendBodyLeft = length + 4;
    e->sendBody = nullptr;
  } else {
    e->sendState = 1;
    e->sendHeader = htonl((uint32_t)length);
    e->sendPtr = body;
    e->sendLeft = 4;
    e->sendBodyLeft = length;
    e->sendBody = body;
  }
  e->sendLast = 0;
  e->sendTotal = 0;
  return 0;
}

int IpcReceiveAsync(int handle, void* buffer, int capacity) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcReceiveAsync");
  if (e == nullptr) return -1;
  if (e->recvState != 0) {
    DbgPlain(60, "[%s] handle:%d. receive in progress (state:%d)", "IpcReceiveAsync", handle, e->recvState);
    ErhMark(IPC_ERR_RECVBUSY, 0, "IpcReceiveAsync", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  if (e->peekSize < 0) {
    // A frame that did not fit or a failed reconnect left the stream out of
    // step: nothing more is read from it.
    DbgPlain(60, "[%s] handle:%d. the handle is broken", "IpcReceiveAsync", handle);
    ErhMark(IPC_ERR_LENGTH, 0, "IpcReceiveAsync", ERH_SEV_MAJOR, rcsid, __LINE__);
    return -1;
  }
  if (buffer == nullptr) {
    capacity = 4;
  } else if (capacity <= 0) {
    DbgPlain(60, "[%s] handle:%d. invalid size:%d", "IpcReceiveAsync", handle, capacity);
    ErhMark(IPC_ERR_LENGTH, 0, "IpcReceiveAsync", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  e->recvState = 1;
  e->recvLast = 0;
  e->recvTotal = 0;
  e->recvLeft = 4;
  e->recvLength = 0;
  e->recvRoom = capacity;
  e->recvBuf = static_cast<char*>(buffer);
  e->recvPtr = reinterpret_cast<char*>(&e->recvHeader);
  return 0;
}

int IpcCanSendAsync(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcCanSendAsync");
  if (e == nullptr) return -1;
  return e->sendState == 0 ? 1 : 0;
}

int IpcCanReceiveAsync(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcCanReceiveAsync");
  if (e == nullptr) return -1;
  return e->recvState == 0 ? 1 : 0;
}

int IpcReadAheadBytes(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcReadAheadBytes");
  if (e == nullptr) return -1;
  return IpcEntryAhead(e);
}

int IpcGetReceivePacketSize(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetReceivePacketSize");
  return e != nullptr ? e->recvTotal : -1;
}

int IpcGetReadPacketSize(int handle) { return IpcGetReceivePacketSize(handle); }

int IpcGetSendPacketSize(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetSendPacketSize");
  return e != nullptr ? e->sendTotal : -1;
}

int IpcGetWritePacketSize(int handle) { return IpcGetSendPacketSize(handle); }
