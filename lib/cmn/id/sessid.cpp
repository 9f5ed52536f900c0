// Session, key and medium identifiers.  Readers go through sscanf with
// bounded conversions and use nothing that a failed scan left unset.
#include "cmn/id/sessid.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Identifiers are converted here between their stored and shown forms, and new medium ids are
// generated. Session ids are a date and a number: ScanSessionId does the strict split for
// conversion and comparison, while StrFromUserSessionId also takes shorter user input. Key ids
// wrap a text or number as "R-date-text", and StrFromKID undoes this. Functions that return a
// pointer write into buffers of the structure from CmnGetPtd, so a caller must copy the text
// before a later call reuses that buffer.
static const char rcsid[] = "$Id: /src/lib/cmn/sessid.cpp#1 $";

// Splits a session id into its date text (11 bytes) and number; false when
// the text does not hold both.
static bool ScanSessionId(const char* text, char* date, unsigned* number) {
  // The width 10 matches the 11-byte buffers of the callers. "2024/05/06 0007" gives the date text
  // and the number 7; the date itself is not checked for being one.
  return text != nullptr && sscanf(text, "%10s %u", date, number) == 2;
}

// Leading zeros are lost on the way through the number: "2024/05/06 0007" becomes "2024/05/06-7".
const char* StrToUserSessionId(const char* text) {
  char date[11];
  unsigned number = 0;
  if (!ScanSessionId(text, date, &number)) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "  StrToUserSessionId: \"%s\": not in correct format", text != nullptr ? text : "<null>");
    return nullptr;
  }
  char* out = CmnGetPtd()->sessionIdText;
  snprintf(out, sizeof CmnGetPtd()->sessionIdText, "%s-%d", date, (int)number);
  return out;
}

const char* StrFromUserSessionId(const char* text) {
  int year = 0, month = 0, day = 0;
  unsigned number = 0;
  char rest;
  // The dash form is tried first; for "2024/05/06 7" it stops after three fields, and the second
  // scan sets all four again.
  bool ok = text != nullptr && (sscanf(text, "%d/%d/%d-%u", &year, &month, &day, &number) == 4 ||
                                sscanf(text, "%d/%d/%d %u", &year, &month, &day, &number) == 4);
  // A bare number means a session of today, in local time. The extra %c is a probe for trailing
  // text: "12" converts one field and is accepted, "12x" converts two and is refused.
  if (!ok && text != nullptr && sscanf(text, "%u %c", &number, &rest) == 1) {
    time_t now = CmnNow();
    struct tm local;
    localtime_r(&now, &local);
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
    ok = true;
  }
  if (!ok) {
    DbgPlain(20, "  StrFromUserSessionId: \"%s\": not in correct format", text != nullptr ? text : "<null>");
    return nullptr;
  }
  // Two-digit years are split at 70: 24 becomes 2024 and 99 becomes 1999. Years from 100 on are
  // left alone.
  if (year < 0) {
    year = 1970;
  } else if (year < 70) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }
  char* out = CmnGetPtd()->sessionDisplayText;
  snprintf(out, sizeof CmnGetPtd()->sessionDisplayText, "%4d/%02d/%02d %04u", year, month, day, number);
  return out;
}

// The result has the sign convention of strcmp, but 0 is also returned for NULL or unreadable ids,
// so it does not prove that two ids are equal. Dates are compared as text, which follows the
// calendar as long as month and day are zero-padded.
int StrCompareSessions(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  char dateA[11], dateB[11];
  unsigned numberA = 0, numberB = 0;
  if (!ScanSessionId(a, dateA, &numberA) || !ScanSessionId(b, dateB, &numberB)) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "  StrCompareSessions: \"%s\" and/or \"%s\" not in correct format", a, b);
    return 0;
  }
  int rc = strcmp(dateA, dateB);
  if (rc != 0) return rc;
  // The numbers are unsigned 32-bit, so their difference may not fit an int: 0 against 4294967295
  // is held at INT_MIN, which keeps the sign right.
  int64_t diff = (int64_t)numberA - (int64_t)numberB;
  return diff > INT_MAX ? INT_MAX : (diff < INT_MIN ? INT_MIN : (int)diff);
}

// The local date of t as "%Y/%m/%d" (11 bytes at least).
static void KidDate(time_t t, char* date, size_t size) {
  struct tm local;
  // A time that cannot be converted gives an empty date, and the key id then starts with "R--".
  if (localtime_r(&t, &local) == nullptr || strftime(date, size, "%Y/%m/%d", &local) == 0) date[0] = '\0';
}

int StrToKID(const char* text, time_t t, char* out) {
  char date[32];
  KidDate(t, date, sizeof date);
  int n = snprintf(out, KID_MAX + 1, "R-%s-%s", date, text != nullptr ? text : "");
  // snprintf returns the length it wanted to write, so the result is capped to what `out` really
  // holds.
  return n > KID_MAX ? KID_MAX : n;
}

int StrToKIDNum(int number, time_t t, char* out) {
  char date[32];
  KidDate(t, date, sizeof date);
  int n = snprintf(out, KID_MAX + 1, "R-%s-%d", date, number);
  return n > KID_MAX ? KID_MAX : n;
}

int StrFromKID(char* out, const char* kid) {
  const char* text = kid != nullptr ? kid : "";
  if (strncmp(text, "R-", 2) != 0) {
    out[0] = '\0';
    DbgPlain(20, "  StrFromKID: \"%s\": not in correct format", text);
    return -1;
  }
  // The date is written with slashes, so the first dash behind "R-" ends it and later dashes stay
  // in the text: "R-2024/05/06-a-b" gives "a-b". With no second dash, everything behind "R-" is
  // taken.
  const char* dash = strchr(text + 2, '-');
  StrCopy(out, dash != nullptr ? dash + 1 : text + 2, KID_MAX);
  return 0;
}

// The last 32 bits of the host's first address, read in host byte order;
// 0 (traced) when the name does not resolve.
static uint32_t HostAddressBits(const char* host) {
  // The family stays zero, which is AF_UNSPEC, so IPv4 and IPv6 entries may both come back and the
  // first of either kind is used.
  struct addrinfo hints = {};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* result = nullptr;
  int rc = CmnGetAddrInfo(host, nullptr, &hints, &result);
  uint32_t bits = 0;
  bool found = false;
  for (struct addrinfo* ai = rc == 0 ? result : nullptr; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      memcpy(&bits, &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      found = true;
    } else if (ai->ai_family == AF_INET6) {
      // An IPv6 address has 16 bytes, so offset 12 selects the last four.
      memcpy(&bits, reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr + 12, 4);
      found = true;
    }
  }
  if (result != nullptr) freeaddrinfo(result);
  if (!found) {
    // The value is saved because the trace calls may change errno, and it is put back for the
    // caller.
    int err = errno;
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgDumpStack(-2);
    DbgPlain(-2, "[%s] %s(%s) failed, errno=%s", "StrGenerateMediumId", "gethostbyname", host, strerror(err));
    errno = err;
  }
  return bits;
}

// An id joins address, time in seconds, process id and a counter. An unresolved host contributes
// 00000000 and does not stop the id from being made.
const char* StrGenerateMediumId(void) {
  CmnPtd* ptd = CmnGetPtd();
  uint32_t counter = ++ptd->mediumIdCounter;
  const char* host = cmnGlobal != nullptr ? cmnGlobal->hostName : "";
  uint32_t address = HostAddressBits(host);
  // The fixed widths give 8 + 8 + 4 + 4 digits and 3 colons, 27 characters. Process id and counter
  // keep their low 16 bits, so process 70000 (0x11170) shows as 1170 and the counter part repeats
  // after 65536 ids.
  snprintf(ptd->mediumId, sizeof ptd->mediumId, "%08x:%08x:%04hx:%04hx", address, (uint32_t)CmnNow(),
           (unsigned short)(getpid() & 0xFFFF), (unsigned short)(counter & 0xFFFF));
  return ptd->mediumId;
}
