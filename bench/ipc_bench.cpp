// Frames of 8 KiB through the IPC library against the plain system calls:
// IpcSendData on one handle and IpcReceiveDataBase on another, over a
// loopback TCP connection and over a pipe, beside one write and a read of
// the same 4 + 8192 bytes on the same descriptors.  Both ends live in this
// process; each iteration moves one frame through the kernel and back out.
// A frame of more than 252 bytes leaves as two writes (the length word, then
// the body straight from the caller's buffer), so the library makes one
// write more per frame than the plain loop; the receive reads the length
// word and the body in two reads where the plain loop reads once.
//
// The reconnect variant runs the same transfer with reconnect enabled on
// both entries: the writer counts each frame and keeps a copy of it, the
// reader counts it and sends MSG_ACK back, and the writer reads that
// acknowledgement and frees the copy, so the cache stays at one frame.
//
// The negotiation of a new connection on the accepting side: a client's
// MSG_PROTOCOL read, decided and answered in the steps of IpcNegStart and
// IpcNegStep (a socket pair made, the request written and the answer read
// in each iteration), alone and at the bound of 64 connections in
// negotiation (from four addresses, 16 each, that sent a byte), where each
// new connection (from those and a fifth address in turn) makes one go.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "ipc/ipcnegstep.h"

namespace {

const int kBody = 8192;

// A connected loopback TCP pair in fds[0] (writer) and fds[1] (reader), both
// with TCP_NODELAY as the library sets it on its first send.
bool TcpPair(int fds[2]) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  fds[1] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  int one = 1;
  setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fds[1] >= 0;
}

bool PipePair(int fds[2]) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  fds[0] = p[1];
  fds[1] = p[0];
  return true;
}

// Two entries of the context on the pair: the first writes, the second reads.
void Entries(int kind, const int fds[2], int* writer, int* reader) {
  IpcEntry* w = IpcEntryCreate(IpcPeekInstance());
  IpcEntry* r = IpcEntryCreate(IpcPeekInstance());
  w->type = r->type = kind;
  if (kind == IPC_TYPE_TCP) {
    w->readSock = w->writeSock = fds[0];
    r->readSock = r->writeSock = fds[1];
  } else {
    w->pipeWriteFd = fds[0];
    r->pipeReadFd = fds[1];
  }
  *writer = w->handle;
  *reader = r->handle;
}

void ReadExactly(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, buf + done, n - done);
    if (got <= 0) abort();
    done += (size_t)got;
  }
}

void Plain(benchmark::State& state, bool (*pair)(int[2])) {
  int fds[2];
  if (!pair(fds)) {
    state.SkipWithError("no descriptors");
    return;
  }
  std::vector<char> out(4 + kBody, 'p'), in(4 + kBody);
  uint32_t word = htonl(kBody);
  memcpy(out.data(), &word, 4);
  for (auto _ : state) {
    if (write(fds[0], out.data(), out.size()) != (ssize_t)out.size()) abort();
    ReadExactly(fds[1], in.data(), in.size());
  }
  state.SetBytesProcessed(state.iterations() * kBody);
  close(fds[0]);
  close(fds[1]);
}

// With `reconnect` both entries have reconnect enabled (passive, so a
// failure never reconnects): the writer counts and keeps each frame, the
// reader counts it and sends MSG_ACK back, and the writer takes the
// acknowledgement in as its receive would (without waiting for a next frame
// behind it) and frees the copy.
void Frames(benchmark::State& state, bool (*pair)(int[2]), int kind, bool reconnect = false) {
  int fds[2];
  if (!pair(fds)) {
    state.SkipWithError("no descriptors");
    return;
  }
  if (IpcInit(0) != 0) {
    state.SkipWithError("IpcInit failed");
    return;
  }
  int writer, reader;
  Entries(kind, fds, &writer, &reader);
  IpcEntry* w = IpcGetEntry(writer, 1, "bench");
  const uint8_t on = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;
  if (reconnect) w->reconFlags = IpcGetEntry(reader, 1, "bench")->reconFlags = on;
  std::vector<char> out(kBody, 'f'), in(kBody);
  char ack[IPC_ACK_BUFFER];
  for (auto _ : state) {
    if (IpcSendData(writer, out.data(), kBody) != kBody) abort();
    if (IpcReceiveDataBase(reader, in.data(), kBody) != kBody) abort();
    if (!reconnect) continue;
    w->reconFlags = IPC_RECON_PASSIVE;
    int n = IpcReceiveDataBase(writer, ack, sizeof ack);
    w->reconFlags = on;
    if (n <= 0 || IpcOOB(w, nullptr, ack, n) != -2 || w->wcache.count != 0) abort();
  }
  state.SetBytesProcessed(state.iterations() * kBody);
  IpcTerminate();
}

// A MSG_PROTOCOL request of plain talk, framed.
std::string Request() {
  static const char kText[] = "267\0 10\0 100\0 900\0 114\0 client\0 0 \0";
  const std::string body(kText, sizeof kText);  // the message's last NUL is the literal's own
  uint32_t n = htonl((uint32_t)body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// A new accepted connection of the context on one end of a socket pair,
// from 127.0.0.`from`; the other end into *client.  Its handle.
int Accepted(int from, int* client) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
  e->type = IPC_TYPE_TCP;
  e->readSock = e->writeSock = sv[0];
  e->status |= IPC_STATUS_NODELAY | IPC_STATUS_NOTNEGOT;
  auto* a = reinterpret_cast<sockaddr_in*>(&e->peerAddr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(0x7f000000u | (uint32_t)from);
  e->peerAddrLen = sizeof(sockaddr_in);
  snprintf(e->peerHost, sizeof e->peerHost, "benchclient");
  *client = sv[1];
  return e->handle;
}

void BM_Negotiate(benchmark::State& state) {
  if (IpcInit(0) != 0) {
    state.SkipWithError("IpcInit failed");
    return;
  }
  const std::string request = Request();
  char reply[4096];
  for (auto _ : state) {
    int client;
    int h = Accepted(1, &client);
    if (write(client, request.data(), request.size()) != (ssize_t)request.size()) abort();
    int r = IpcNegStart(&h, IPC_PI_REQUIRED, 60);
    if (r == IPC_NEG_MORE) r = IpcNegStep(&h, nullptr);
    if (r != IPC_NEG_DONE || read(client, reply, sizeof reply) <= 0) abort();
    IpcCloseConnection(h);
    close(client);
  }
  IpcTerminate();
}

void BM_NegotiateAtTheBound(benchmark::State& state) {
  if (IpcInit(0) != 0) {
    state.SkipWithError("IpcInit failed");
    return;
  }
  std::map<int, int> clients;  // handle in negotiation -> client's end
  auto open = [&](int from) {
    int client;
    int h = Accepted(from, &client);
    if (write(client, "", 1) != 1) abort();
    int r = IpcNegStart(&h, IPC_PI_REQUIRED, 60);
    if (r == IPC_NEG_MORE) r = IpcNegStep(&h, nullptr);
    if (r == IPC_NEG_DROPPED) {
      close(client);
    } else if (r == IPC_NEG_MORE) {
      clients[h] = client;
    } else {
      abort();
    }
  };
  for (int i = 0; i < IPC_NEG_PENDING_MAX; i++) open(2 + i % 4);
  int turn = 0;
  for (auto _ : state) {
    open(2 + turn++ % 5);
    // The one that went.
    for (auto it = clients.begin(); it != clients.end();) {
      IpcEntry* e = IpcGetEntry(it->first, 1, "bench");
      if (e != nullptr && IpcNegInterest(e) != 0) {
        ++it;
        continue;
      }
      close(it->second);
      it = clients.erase(it);
    }
  }
  for (const auto& c : clients) {
    IpcCloseConnection(c.first);
    close(c.second);
  }
  IpcTerminate();
}

void BM_PlainTcp(benchmark::State& state) { Plain(state, TcpPair); }
void BM_FramesTcpReconnect(benchmark::State& state) { Frames(state, TcpPair, IPC_TYPE_TCP, true); }
void BM_FramesTcp(benchmark::State& state) { Frames(state, TcpPair, IPC_TYPE_TCP); }
void BM_PlainPipe(benchmark::State& state) { Plain(state, PipePair); }
void BM_FramesPipe(benchmark::State& state) { Frames(state, PipePair, IPC_TYPE_PIPE); }
BENCHMARK(BM_PlainTcp);
BENCHMARK(BM_FramesTcp);
BENCHMARK(BM_FramesTcpReconnect);
BENCHMARK(BM_PlainPipe);
BENCHMARK(BM_FramesPipe);
BENCHMARK(BM_Negotiate);
BENCHMARK(BM_NegotiateAtTheBound);

}  // namespace

BENCHMARK_MAIN();
