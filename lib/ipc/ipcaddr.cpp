// Address texts.  No state of its own but the instance's scratch text that
// IpcSockAddrToStr fills; the resolver is reached through IpcGetAddrInfo so
// that the context's preferred address family applies.
#include "ipc/ipcaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/core/cmntime.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipchost.h"
#include "ipc/ipwrap.h"

// Classifies and parses address literals, lists a host's addresses as numeric text and counts
// through address ranges. Host lookups go through IpcResolveIPAddressList, which filters with
// AddressClass and may rewrite IPv6 with WriteGroups; IpcGetIPAddressList adds tracing to it and
// IpcGetIPAddress keeps its first item. A range request settles the family of its ends with
// IpcGetAddrType, turns them into numbers with IpcIPToGroups and lets EnumerateRange count
// upwards. Both checks are needed there, since the first looks only at the shape of a text and
// inet_pton decides on its values.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcaddr.cpp#1 $";

int IpcGetAddrType(const char* text) {
  if (text == nullptr) return IPC_ADDR_INVALID;
  // The colon is looked for before the letters, because the hexadecimal letters of fe80::1 would
  // otherwise make it a name.
  if (strchr(text, ':') != nullptr) {
    for (const char* p = text; *p != '\0'; p++) {
      if (!isxdigit((unsigned char)*p) && *p != ':' && *p != '.') return IPC_ADDR_INVALID;
    }
    return IPC_ADDR_IPV6;
  }
  for (const char* p = text; *p != '\0'; p++) {
    if (isalpha((unsigned char)*p) || *p == '-' || *p == '_') return IPC_ADDR_NAME;
  }
  int a, b, c, d;
  char rest[2];
  return sscanf(text, "%3d.%3d.%3d.%3d%1s", &a, &b, &c, &d, rest) == 4 ? IPC_ADDR_IPV4 : IPC_ADDR_INVALID;
}

int IpcIPToGroups(const char* text, uint32_t groups[8]) {
  if (text == nullptr) return -1;
  if (strchr(text, ':') != nullptr) {
    struct in6_addr a6;
    if (inet_pton(AF_INET6, text, &a6) != 1) {
      DbgPlain(60, "[%s] inet_pton(AF_INET6, %s) failed", "IpcIPToGroups", text);
      return -1;
    }
    // s6_addr is in network order, so the high byte of each pair comes first: 0x20 and 0x01 join
    // to 0x2001.
    for (int i = 0; i < 8; i++) groups[i] = ((uint32_t)a6.s6_addr[2 * i] << 8) | a6.s6_addr[2 * i + 1];
    return 0;
  }
  struct in_addr a4;
  if (inet_pton(AF_INET, text, &a4) != 1) {
    DbgPlain(60, "[%s] inet_pton(AF_INET, %s) failed", "IpcIPToGroups", text);
    return -1;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&a4.s_addr);
  // s_addr is in network order too, so the bytes come out as written. Elements 4 to 7 of groups
  // keep what the caller had in them.
  for (int i = 0; i < 4; i++) groups[i] = bytes[i];
  return 0;
}

const char* IpcSockAddrToStr(IpcInstance* inst, const struct sockaddr* address, socklen_t length) {
  if (inst == nullptr) return "";
  return ipw_getnumerichost(address, length, inst->addrText);
}

double IpcTimeNow(void) {
  struct timespec now = CmnWallNow();
  // The integer division drops what is below a millisecond before the conversion to double:
  // 234999999 ns counts as 0.234 s.
  return (double)now.tv_sec + (double)(now.tv_nsec / 1000000) / 1000.0;
}

// Loopback (127/8, ::1) and IPv6 link-local (fe80::/10) addresses are the
// local class; everything else the other.
static int AddressClass(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const struct sockaddr_in*>(address);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a4->sin_addr.s_addr);
    return b[0] == 127 ? IPC_IPLIST_LOCAL : IPC_IPLIST_OTHER;
  }
  if (address->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const struct sockaddr_in6*>(address);
    const uint8_t* b = a6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return IPC_IPLIST_LOCAL;
    // The /10 prefix covers the top two bits of the second byte, so fe80 to febf match and fec0
    // does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return IPC_IPLIST_LOCAL;
  }
  return IPC_IPLIST_OTHER;
}

// "%x:%x:%x:%x:%x:%x:%x:%x" of an IPv6 text; the text as it is when it does
// not parse (a scope suffix, for one).
static void WriteGroups(char* text, size_t size) {
  uint32_t g[8];
  // The text is both input and output; it is fully parsed into g before snprintf overwrites it,
  // and a failed parse leaves it untouched.
  if (IpcIPToGroups(text, g) != 0) return;
  snprintf(text, size, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

array_t IpcResolveIPAddressList(const char* host, int flags) {
  array_t out = array_new(ARRAY_STRINGS);
  struct addrinfo* list = nullptr;
  int rc = IpcGetAddrInfo(host, nullptr, 0, SOCK_STREAM, IPPROTO_TCP, 0, &list);
  // Only an unknown name or one without addresses is asked again, this time as a numeric literal;
  // other failures end in the empty array at once.
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    rc = IpcGetAddrInfo(host, nullptr, 0, SOCK_STREAM, IPPROTO_TCP, AI_NUMERICHOST, &list);
  }
  if (rc != 0) return out;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // AddressClass returns one of the two class bits, so flags holding neither of them, such as 0
    // or IPC_IPLIST_GROUPS alone, drop each address.
    if (ai->ai_addr == nullptr || (AddressClass(ai->ai_addr) & flags) == 0) continue;
    char text[80];
    ipw_getnumerichost(ai->ai_addr, ai->ai_addrlen, text);
    if (text[0] == '\0') continue;
    if ((flags & IPC_IPLIST_GROUPS) != 0 && ai->ai_family == AF_INET6) WriteGroups(text, sizeof text);
    array_set(&out, out.count, text);
  }
  if (list != nullptr) freeaddrinfo(list);
  return out;
}

array_t IpcGetIPAddressList(const char* host, int flags) {
  DbgFcnIn(rcsid, __LINE__, "IpcGetIPAddressList", 60, "host:%s, flags:0x%x", host != nullptr ? host : "NULL",
           flags);
  array_t out = IpcResolveIPAddressList(host, flags);
  array_dump(60, "  IP addresses", &out);
  DbgFcnOut(rcsid, __LINE__, "IpcGetIPAddressList", 60, "(array.len) %d", out.count);
  return out;
}

char* IpcGetIPAddress(const char* host, char* destination, int flags) {
  destination[0] = '\0';
  array_t list = IpcResolveIPAddressList(host, flags);
  const char* first = static_cast<const char*>(array_get(&list, 0));
  // The text belongs to the list, so it must be copied out before array_free.
  if (first != nullptr) snprintf(destination, 65, "%.64s", first);
  array_free(&list);
  return destination;
}

// The range's enumeration over `n` groups of at most `max` each.
static void EnumerateRange(array_t* out, uint32_t* cur, const uint32_t* last, bool hasLast, int n, uint32_t max) {
  while (out->count < 255) {
    if (cur[n - 1] > max) {
      for (int i = n - 1; i > 0; i--) {
        if (cur[i] > max) {
          cur[i] = 0;
          cur[i - 1]++;
        }
      }
      // The first group has nothing to carry into, so passing max there means the address space is
      // used up, as after 255.255.255.255.
      if (cur[0] > max) return;
      continue;
    }
    char text[48];
    if (n == 4) {
      snprintf(text, sizeof text, "%d.%d.%d.%d", (int)cur[0], (int)cur[1], (int)cur[2], (int)cur[3]);
    } else {
      snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", cur[0], cur[1], cur[2], cur[3], cur[4], cur[5], cur[6],
               cur[7]);
    }
    array_set(out, out->count, text);
    if (hasLast) {
      bool reached = true;
      for (int i = 0; i < n; i++) reached = reached && cur[i] >= last[i];
      if (reached) return;
    }
    cur[n - 1]++;
  }
}

array_t IpcGetIPRangeList(const char* first, const char* last) {
  DbgFcnIn(rcsid, __LINE__, "IpcGetIPRangeList", 60, "ipfrom=%s, ipto=%s", first != nullptr ? first : "NULL",
           last != nullptr ? last : "NULL");
  array_t out = array_new(ARRAY_STRINGS);
  bool hasLast = last != nullptr && last[0] != '\0';
  if (first == nullptr || first[0] == '\0') {
    ErhMark(IPC_ERR_RESOLVE, 0, "IpcGetIPRangeList", ERH_SEV_MAJOR, rcsid, __LINE__);
  } else {
    int fromType = IpcGetAddrType(first);
    int toType = IpcGetAddrType(last);
    // Without a last address toType is IPC_ADDR_INVALID, which is why it is compared only when
    // hasLast is set.
    if ((fromType != IPC_ADDR_IPV4 && fromType != IPC_ADDR_IPV6) || (hasLast && toType != fromType)) {
      DbgPlain(60, "[%s] invalid address type(s)! from=%d to=%d", "IpcGetIPRangeList", fromType, toType);
      ErhMark(IPC_ERR_RESOLVE, 0, "IpcGetIPRangeList", ERH_SEV_MAJOR, rcsid, __LINE__);
    } else {
      uint32_t from[8] = {0}, to[8] = {0};
      if (IpcIPToGroups(first, from) != 0 || (hasLast && IpcIPToGroups(last, to) != 0)) {
        int err = errno;
        ErhMark(IPC_ERR_RESOLVE, err, "IpcGetIPRangeList", ERH_SEV_MAJOR, rcsid, __LINE__);
        DbgPlain(60, "[%s] failed to expand IP addresses! (errno=%d)", "IpcGetIPRangeList", err);
      } else if (fromType == IPC_ADDR_IPV4) {
        EnumerateRange(&out, from, to, hasLast, 4, 255);
      } else {
        EnumerateRange(&out, from, to, hasLast, 8, 65535);
      }
    }
  }
  DbgFcnOut(rcsid, __LINE__, "IpcGetIPRangeList", 60, "(array.len) %d", out.count);
  return out;
}
