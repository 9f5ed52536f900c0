// Name service.  The retry settings and the inet port are read once per
// process and cached in file statics (0 or -1 meaning "not read yet").
#include "cmn/cell/cmnresolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

// Brings host names to a canonical form, compares them and finds the inet port. CmnExpandHostname
// serves both CmnExpandHostName and CmnHostNameCmpExpanded and reaches the resolver through
// CmnGetAddrInfo, which retries temporary failures. Its result lies in a buffer that the next call
// overwrites, so callers copy it first. Settings and port are kept after their first read, so
// later changes to the environment have no effect.
static const char rcsid[] = "$Id: /src/lib/cmn/cmnresolve.cpp#1 $";

#define CMN_DEFAULT_INET_PORT 5555

int glInetPort = 0;

// A setting read once with EnvReadInt; negative values give the default.
static int ReadOnce(int* cache, const char* name, int def) {
  // A stored value is never negative because the defaults passed in are positive, so the
  // environment is read only once per cache.
  if (*cache < 0) {
    int value = def;
    EnvReadInt(name, &value);
    *cache = value < 0 ? def : value;
  }
  return *cache;
}

int CmnDnsRetryCount(void) {
  static int count = -1;
  return ReadOnce(&count, "ZR4_IPC_DNSRETRYCOUNT", 5);
}

int CmnDnsRetryTimeMs(void) {
  static int ms = -1;
  return ReadOnce(&ms, "ZR4_IPC_DNSRETRYTIME", 1000);
}

int CmnGetAddrInfo(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  int rc = cmnSys.getaddrinfo(host, service, hints, result);
  // Other errors return at once. With the defaults there are up to six look-ups and five pauses of
  // 1000 ms, so a caller can be blocked for over five seconds.
  for (int retry = 0; rc == EAI_AGAIN && retry < CmnDnsRetryCount(); retry++) {
    DbgPlain(30, "[%s] getaddrinfo(%s) answered try again; retry %d of %d", "CmnGetAddrInfo",
             host != nullptr ? host : "NULL", retry + 1, CmnDnsRetryCount());
    CmnSleepMs(CmnDnsRetryTimeMs());
    rc = cmnSys.getaddrinfo(host, service, hints, result);
  }
  return rc;
}

char* CmnExpandHostname(const char* shortName) {
  DbgFcnIn(rcsid, __LINE__, "CmnExpandHostname", 99, "shortName:%s", shortName != nullptr ? shortName : "NULL");
  char* out = nullptr;
  if (shortName != nullptr && *shortName != '\0') {
    const char* dot = strchr(shortName, '.');
    const char* name = shortName;
    struct addrinfo* list = nullptr;
    bool resolved = true;
    // "host" and "host." are looked up; "host.dom" is not, so a non-null result for such a name
    // does not prove that it exists.
    if (dot == nullptr || dot[1] == '\0') {
      struct addrinfo hints;
      memset(&hints, 0, sizeof hints);
      hints.ai_flags = AI_CANONNAME;
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      resolved = CmnGetAddrInfo(shortName, nullptr, &hints, &list) == 0;
      for (struct addrinfo* entry = resolved ? list : nullptr; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_canonname != nullptr) {
          name = entry->ai_canonname;
          break;
        }
      }
    }
    if (resolved) {
      char* buf = CmnGetPtd()->hostNameBuf;
      // The name may point into the resolver's list, so it must be copied before freeaddrinfo.
      StrCopy(buf, name, 255);
      out = StrToLower(buf);
    }
    if (list != nullptr) freeaddrinfo(list);
  }
  DbgFcnOut(rcsid, __LINE__, "CmnExpandHostname", 99, "(str) %s", out != nullptr ? out : "NULL");
  return out;
}

// Differs in name from CmnExpandHostname only by the capital N. An empty name gives 0 and an empty
// copy.
int CmnExpandHostName(const char* name, char** result) {
  if (result == nullptr) return -1;
  *result = nullptr;
  if (name == nullptr) return -1;
  const char* expanded = CmnExpandHostname(name);
  int rc = expanded != nullptr ? 1 : 0;
  *result = StrDup(expanded != nullptr ? expanded : name);
  DbgPlain(30, "Hostname after expand: <%s> return value %d\n", *result != nullptr ? *result : "", rc);
  return rc;
}

int CmnGetInetPort(void) {
  if (glInetPort != 0) return glInetPort;
  const char* text = getenv("ZR4INETPORT");
  int port = text != nullptr ? StrToIntDef(text, 0) : 0;
  if (port >= 1 && port <= 65535) {
    glInetPort = port;
    return glInetPort;
  }
  // Set before the services look-up, so that a failed look-up leaves the default in place.
  glInetPort = CMN_DEFAULT_INET_PORT;
  struct servent entry;
  struct servent* found = nullptr;
  char buf[1024];
  errno = 0;
  int rc = getservbyname_r("zelt", "tcp", &entry, buf, sizeof buf, &found);
  if (found != nullptr) {
    // s_port is in network byte order; on a little-endian host 5555 would otherwise read as 45845.
    glInetPort = ntohs((uint16_t)found->s_port);
  } else {
    if (rc != 0) errno = rc;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s, tcp)", "CmnGetInetPort", "getservbyname", "zelt");
  }
  // A services entry with port 0 would look like "not asked yet" in the cache, so the default
  // replaces it.
  if (glInetPort == 0) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "Inet port query yielded an invalid port, reverting to default (%d)", CMN_DEFAULT_INET_PORT);
    glInetPort = CMN_DEFAULT_INET_PORT;
  }
  return glInetPort;
}

// ---- Host-name comparison ----

// 0 exact, 1 ignoring case, anything else: lower-cased up to 64 characters.
static int HostCompareMode(void) {
  static int mode = 2;
  // Any integer is a valid mode, so a separate flag has to record that the setting was read.
  static bool read = false;
  if (!read) {
    EnvReadInt("ZR4_HOSTCMPINSENSITIVE", &mode);
    read = true;
  }
  return mode;
}

int CmnHostNameCmp(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  int mode = HostCompareMode();
  if (mode == 0) return strcmp(a, b);
  if (mode == 1) return strcasecmp(a, b);
  char lowerA[65];
  char lowerB[65];
  // When StrLowerCopyN gives no positive length, the original text is compared, and case then
  // counts.
  const char* left = StrLowerCopyN(lowerA, a, 64) > 0 ? lowerA : a;
  const char* right = StrLowerCopyN(lowerB, b, 64) > 0 ? lowerB : b;
  return strcmp(left, right);
}

int CmnHostNameCmpExpanded(const char* a, const char* b) {
  char expandedA[65];
  char expandedB[65];
  const char* x = CmnExpandHostname(a);
  // Copied before b is expanded, since both expansions use the same buffer. Names that differ only
  // after 64 characters compare as equal.
  StrCopy(expandedA, x != nullptr ? x : a, 64);
  const char* y = CmnExpandHostname(b);
  StrCopy(expandedB, y != nullptr ? y : b, 64);
  return CmnHostNameCmp(expandedA, expandedB);
}
