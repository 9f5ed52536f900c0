// Wake-on-LAN: the magic packet that wakes a sleeping host, one UDP datagram
// of 160 bytes (six 0xFF bytes, the 6-byte hardware address sixteen times,
// 58 zero bytes), sent either as a broadcast on the local network
// (255.255.255.255 for IPv4, the link-local all-nodes group FF02::1 for IPv6,
// with SO_BROADCAST and MSG_DONTROUTE) or to the first address of a named
// host in the family asked for.  The datagram goes to UDP port 9 (discard):
// the kernel refuses to send to port 0.
#pragma once

#include <cstdint>

// Size of the magic packet and the port it is sent to.
#define IPC_WOL_PACKET_SIZE 160
#define IPC_WOL_PORT 9

// Writes the magic packet for the 6-byte hardware address `hwAddr` (bytes in
// the order they appear on the wire) into `packet`.
void IpcBuildMagicPacket(uint8_t packet[IPC_WOL_PACKET_SIZE], const uint8_t hwAddr[6]);

// Sends the magic packet for `hwAddr` over `family` (AF_INET or AF_INET6) to
// `host` (a name or address text; NULL or "" for a broadcast), resolving the
// name through ipw_getaddrinfo.  0 when all 160 bytes left; -1 otherwise.
// Only a socket that cannot be made marks an error (3007 with errno,
// severity 3, and a debug.log line); the socket is always closed.
int Send_magic_packet(int family, const uint8_t hwAddr[6], const char* host);

// Sends the magic packet over IPv6, then (after clearing the error of a
// failed IPv6 attempt) over IPv4.  The IPv4 result: 0 sent, -1 not.
int IpcSendMagicPacket(const uint8_t hwAddr[6], const char* host);
