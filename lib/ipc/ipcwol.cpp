// Wake-on-LAN magic packets.  The socket, the broadcast option and the send
// go through the system-call table, so tests see the destination, the
// option and the flags of a broadcast without anything leaving the host.
#include "ipc/ipcwol.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipwrap.h"

// Builds the wake-up datagram and sends it over one address family at a time. Send_magic_packet
// opens a socket, has Destination fill in the address, then sets the port, builds the packet and
// sends it, and closes the socket whether or not those steps worked. IpcSendMagicPacket runs this
// for IPv6, then for IPv4, and lets the second run alone decide its result.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcwol.cpp#1 $";

void IpcBuildMagicPacket(uint8_t packet[IPC_WOL_PACKET_SIZE], const uint8_t hwAddr[6]) {
  // Only the first 6 + 16 * 6 = 102 bytes are written again below, so this clearing supplies the
  // 58 zero bytes at the end.
  memset(packet, 0, IPC_WOL_PACKET_SIZE);
  memset(packet, 0xFF, 6);
  for (int i = 0; i < 16; i++) memcpy(packet + 6 + 6 * i, hwAddr, 6);
}

// The destination of the packet into *dest: the broadcast address of the
// family, or the host's first address in it.  0, or -1 (traced).
static int Destination(int sock, int family, const char* host, struct sockaddr_storage* dest, socklen_t* length) {
  // Must stay the same test as in Send_magic_packet, which picks the send flags from it while the
  // address and the socket option are picked here.
  bool broadcast = host == nullptr || host[0] == '\0';
  memset(dest, 0, sizeof *dest);
  if (broadcast) {
    int on = 1;
    if (cmnSys.setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      DbgPlain(60, "[%s] setsockopt(%d, SO_BROADCAST) failed (errno=%d)", "Send_magic_packet", sock, errno);
      return -1;
    }
    if (family == AF_INET) {
      auto* a4 = reinterpret_cast<struct sockaddr_in*>(dest);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_BROADCAST);
      *length = sizeof *a4;
      return 0;
    }
    host = "FF02::1";
  }
  struct addrinfo* list = nullptr;
  // The group address is already numeric, so AI_NUMERICHOST keeps it from being looked up as a
  // name.
  int rc = ipw_getaddrinfo(host, nullptr, family, SOCK_DGRAM, IPPROTO_UDP, broadcast ? AI_NUMERICHOST : 0, &list);
  if (rc != 0 || list == nullptr || list->ai_addr == nullptr || list->ai_addrlen > sizeof *dest) {
    DbgPlain(60, "[%s] getaddrinfo(%s) failed (errno=%d)", "Send_magic_packet", host, rc != 0 ? rc : errno);
    if (list != nullptr) freeaddrinfo(list);
    return -1;
  }
  // Only the first result is used, and it is copied because the list is freed before the caller
  // sends.
  memcpy(dest, list->ai_addr, list->ai_addrlen);
  *length = list->ai_addrlen;
  freeaddrinfo(list);
  return 0;
}

int Send_magic_packet(int family, const uint8_t hwAddr[6], const char* host) {
  bool broadcast = host == nullptr || host[0] == '\0';
  DbgPlain(112, "[%s] af=%s is_broadcast=%s", "Send_magic_packet", family == AF_INET6 ? "AF_INET6" : "AF_INET",
           broadcast ? "TRUE" : "FALSE");
  int sock = cmnSys.socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) {
    // Kept at once, since the logging calls may change errno before ErhMark needs it.
    int err = errno;
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] socket(%d, %d, %d) failed (errno=%d)",
               "Send_magic_packet", family, SOCK_DGRAM, IPPROTO_UDP, err);
    ErhMark(IPC_ERR_MAGICPACKET, err, "Send_magic_packet", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  int result = -1;
  struct sockaddr_storage dest;
  socklen_t length = 0;
  if (Destination(sock, family, host, &dest, &length) == 0) {
    // The discard port: the kernel refuses to send to port 0.
    ipw_setport(reinterpret_cast<struct sockaddr*>(&dest), IPC_WOL_PORT);
    uint8_t packet[IPC_WOL_PACKET_SIZE];
    IpcBuildMagicPacket(packet, hwAddr);
    ssize_t n = cmnSys.sendto(sock, packet, sizeof packet, broadcast ? MSG_DONTROUTE : 0,
                              reinterpret_cast<struct sockaddr*>(&dest), length);
    // A datagram reported shorter, say 159 bytes, counts as a failure just as -1 does.
    if (n == (ssize_t)sizeof packet) {
      result = 0;
    } else {
      DbgPlain(60, "[%s] sendto(%d, size=%d) failed (ret=%d errno=%d)", "Send_magic_packet", sock,
               (int)sizeof packet, (int)n, errno);
    }
  }
  cmnSys.close(sock);
  return result;
}

int IpcSendMagicPacket(const uint8_t hwAddr[6], const char* host) {
  DbgFcnIn(rcsid, __LINE__, "IpcSendMagicPacket", 112, "remote_host=%s", host != nullptr ? host : "<null>");
  if (Send_magic_packet(AF_INET6, hwAddr, host) != 0) ErhClear(rcsid, __LINE__);
  int rc = Send_magic_packet(AF_INET, hwAddr, host);
  DbgFcnOut(rcsid, __LINE__, "IpcSendMagicPacket", 112, "(int) %d", rc);
  return rc;
}
