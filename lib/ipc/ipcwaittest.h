// Helpers of the tests of the event waits and the asynchronous machines:
// handles on loopback connections with their raw peer ends, frames written
// and read by a peer without the IPC library, and a listen socket of the
// context on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ipc/ipc.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace ipt {

// A handle of the calling context on one end of a loopback TCP pair and the
// raw other end; the peer end is closed with the object.
struct Conn {
  IpcEntry* e = nullptr;
  int h = -1;
  int peer = -1;
  // `smallBuffers`: both ends get small kernel buffers (SmallBuffers), so
  // that a large frame moves in many steps.
  explicit Conn(bool smallBuffers = false);
  ~Conn() { ClosePeer(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
};

// Writes all of `n` bytes, false on failure.
inline bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// Reads exactly `n` bytes, false when the stream ends first or fails.
inline bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// One frame (big-endian length, body) written by a raw peer.
inline bool WriteFrame(int fd, const std::string& body) {
  uint32_t word = htonl((uint32_t)body.size());
  return WriteAll(fd, &word, 4) && WriteAll(fd, body.data(), body.size());
}

// One frame read by a raw peer; false when none could be read.
inline bool ReadFrame(int fd, std::string* body) {
  uint32_t word = 0;
  if (!ReadAll(fd, &word, 4)) return false;
  body->assign(ntohl(word), '\0');
  return body->empty() || ReadAll(fd, &(*body)[0], body->size());
}

// Small kernel buffers on a socket, so that a large frame moves in many
// steps.
inline void SmallBuffers(int fd, int bytes = 16384) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Makes the calling context listen on 127.0.0.1 at a port the kernel
// chooses (IPv4 socket only); the port, or -1.  IpcExit closes the socket.
inline int ListenOnLoopback(IpcInstance* inst) {
  Listener listener;
  if (listener.fd() < 0) return -1;
  inst->listenPort = listener.port();
  inst->listenSock4 = listener.Release();
  return inst->listenPort;
}

inline Conn::Conn(bool smallBuffers) {
  e = LoopbackEntry(&peer);
  if (e == nullptr) return;
  h = e->handle;
  if (smallBuffers) {
    SmallBuffers(e->readSock);
    SmallBuffers(peer);
  }
}

}  // namespace ipt
