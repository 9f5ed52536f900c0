// Fuzz target for the accepting side's negotiation of a new connection in
// steps, the reader of what a client sends before anything else.
//
// The first byte of the input chooses the listen flags (bits 0-1:
// IPC_PI_REQUIRED, the plain listen's 0, IPC_PI_OPTIONAL after the open
// probe saw data, IPC_PI_REQUIRED with IPC_PI_PLAIN_ACCEPT), whether the
// rest comes in pieces (bit 2; the second byte, plus 1, is the piece size)
// or at once, and the budget of the first messages' bytes (bits 3-7: 0 the
// default, else that less one in KiB, so that a message above its own
// IPC_NEG_PROTO_MAX bytes meets a budget that is used up).  The rest is
// what the client sends; it reaches the connection through a socket pair,
// a step runs after each piece, and the client's side is shut for writing
// at the end.  The context remembers one connection closed in order (GUID
// 00112233-4455-6677-8899-aabbccddeeff), so a request that names it gets
// that refusal; a socket-passing request is refused (no passing configured,
// no passed connection taken).  Rules: a step never waits; the negotiation
// ends once the stream has ended; the bytes held never exceed the budget
// and none stay held after it; a length word above IPC_NEG_PROTO_MAX where
// MSG_PROTOCOL is required ends the negotiation at once, before its body; a
// connection that comes out negotiated has no state left and the event
// IPC_CONNECT_EVENT; a refused one is gone.  A crash, a sanitizer report, a
// hang or a broken rule is a finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmn/core/ctx.h"
#include "cmn/id/guid.h"
#include "fuzzcommon.h"
#include "ipc/ipc.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnegstep.h"

static void Check(bool ok) {
  if (!ok) abort();
}

// The client's address as the accept leaves it: 127.0.0.1 (a socket pair
// has none), so that the takeover and the memory of closed connections
// compare addresses and ask no resolver.
static void Loopback(IpcEntry* e) {
  sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&e->peerAddr);
  memset(&e->peerAddr, 0, sizeof e->peerAddr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e->peerAddrLen = sizeof(sockaddr_in);
  snprintf(e->peerHost, sizeof e->peerHost, "fuzzclient");
}

// A connection on one end of a new socket pair; the other end into *client.
static IpcEntry* Connection(IpcInstance* inst, int* client) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  IpcEntry* e = IpcEntryCreate(inst);
  if (e == nullptr) abort();
  e->type = IPC_TYPE_TCP;
  e->readSock = e->writeSock = sv[0];
  e->status |= IPC_STATUS_NODELAY;
  Loopback(e);
  *client = sv[1];
  return e;
}

static bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= (size_t)w;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IpcInstance* inst = nullptr;
  if (inst == nullptr) {
    fz::QuietLogs();
    if (IpcInit(0) != 0) abort();
    inst = IpcPeekInstance();
    // A passed connection is never taken over here: the rendezvous path
    // comes from the input.
    if (cmnGlobal != nullptr) cmnGlobal->cmnFirewallMode |= IPC_FIREWALL_NOPUBLISH;
    // One passive reconnect connection, closed in order.
    int client;
    IpcEntry* e = Connection(inst, &client);
    StrToGuid(&e->guid, "00112233-4455-6677-8899-aabbccddeeff");
    e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;
    e->reconTimeout = 1 << 30;
    e->nsent = 3;
    e->nrecv = 2;
    IpcCloseConnection(e->handle);
    close(client);
  }
  if (size < 2) return 0;
  static const int kFlags[] = {IPC_PI_REQUIRED, 0, IPC_PI_OPTIONAL, IPC_PI_REQUIRED | IPC_PI_PLAIN_ACCEPT};
  const int flags = kFlags[data[0] & 3];
  const bool pieces = (data[0] & 4) != 0;
  const size_t piece = pieces ? (size_t)data[1] + 1 : size;
  const uint8_t* stream = data + 2;
  const size_t length = size - 2;
  const int budget = data[0] >> 3;
  inst->negBudget = budget == 0 ? IPC_NEG_BUDGET : (int64_t)(budget - 1) * 1024;
  // A length word that cannot be MSG_PROTOCOL where it must be.
  uint32_t word = 0;
  if (length >= 4) memcpy(&word, stream, 4);
  const bool tooLong = (flags & IPC_PI_REQUIRED) != 0 && length >= 4 && ntohl(word) > IPC_NEG_PROTO_MAX;

  int client;
  IpcEntry* e = Connection(inst, &client);
  e->status |= IPC_STATUS_NOTNEGOT;
  if (flags == IPC_PI_OPTIONAL) e->status |= IPC_STATUS_PEEKDATA;
  int h = e->handle;
  int r = IpcNegStart(&h, flags, 60);
  size_t at = 0;
  while (r == IPC_NEG_MORE && at < length) {
    const size_t n = length - at < piece ? length - at : piece;
    if (!WriteAll(client, stream + at, n)) abort();
    at += n;
    r = IpcNegStep(&h, nullptr);
    Check(IpcNegHeld(inst) <= inst->negBudget);
    // Refused as soon as the length word is whole.
    if (tooLong && at >= 4) Check(r == IPC_NEG_FAILED);
  }
  shutdown(client, SHUT_WR);
  // The stream has ended: the negotiation ends within a step or two.
  for (int steps = 0; r == IPC_NEG_MORE && steps < 4; steps++) r = IpcNegStep(&h, nullptr);
  Check(r != IPC_NEG_MORE);
  if (h != -1) {
    IpcEntry* left = IpcGetEntry(h, 1, "fuzz");
    Check(left != nullptr && left->neg == nullptr);
    if (r == IPC_NEG_DONE) Check(left->event == IPC_CONNECT_EVENT);
    IpcCloseConnection(h);
  }
  Check(IpcNegPending(inst) == 0);
  Check(IpcNegHeld(inst) == 0);
  close(client);
  fz::Clear();
  return 0;
}
