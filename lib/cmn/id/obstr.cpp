// Object names and user texts: writers with snprintf-bounded pieces, and
// readers that locate every delimiter first, check the piece lengths, and
// only then copy counted pieces into the caller's buffers.
#include "cmn/id/obstr.h"

#include <cstdio>
#include <cstring>

#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"

// Converts object names of the form "type host:mountpoint // label" and user texts with a host
// between their parts and one string. Reading an object name is all or nothing: every delimiter
// and length is checked before the first piece is copied, and a refusal is traced and returned as
// -1. The display form is made by reading a name and printing its pieces anew. User texts are
// handled more leniently, with overlong parts cut and unreadable texts giving empty parts.
static const char rcsid[] = "$Id: /src/lib/cmn/obstr.cpp#1 $";

int StrToObjectNameEx(int type, const char* host, const char* mountpoint, const char* label, char* out) {
  char hostPart[256];
  const char* h = host != nullptr ? host : "";
  // A host with colons is put in brackets, since the reader otherwise ends the host at the first
  // ':'. Type 2, "fe80::1", "/data" and label "x" give "02 [fe80::1]:/data // x".
  snprintf(hostPart, sizeof hostPart, strchr(h, ':') != nullptr ? "[%s]" : "%s", h);
  char labelPart[OBJNAME_LABEL_MAX + 1];
  StrCopy(labelPart, label, OBJNAME_LABEL_MAX);
  StrFormat(out, OBJNAME_MAX, "%02d%s%s%s%s%s%s", type, " ", hostPart, ":", mountpoint != nullptr ? mountpoint : "",
           " // ", labelPart);
  return 0;
}

int StrToObjectName(int type, const char* host, const char* mountpoint, const char* label, char* out) {
  // Working space for the converted mount point; it only has to last until the name is formatted.
  char path[OBJNAME_MOUNT_MAX + 1];
  return StrToObjectNameEx(type, host, StrPathToSlashTo(mountpoint, path), label, out);
}

// Returns -1 in every case, so a check can trace its reason and leave in one statement.
static int ObjectNameFault(const char* name, const char* reason) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "  StrFromObjectName: \"%s\": %s", name, reason);
  return -1;
}

int StrFromObjectName(int* type, char* host, char* mountpoint, char* label, const char* name) {
  // Each output is optional and is reset first, so a failure leaves the texts empty and the type
  // 0. `name` must therefore not lie in one of the output buffers.
  if (type != nullptr) *type = 0;
  if (host != nullptr) *host = '\0';
  if (mountpoint != nullptr) *mountpoint = '\0';
  if (label != nullptr) *label = '\0';
  if (name == nullptr) name = "";

  const char* blank = strchr(name, ' ');
  if (blank == nullptr) return ObjectNameFault(name, "no type/host delimiter");
  const char* hostStart = blank + 1;
  const char* hostEnd;  // one past the host's last character
  const char* colon;
  if (*hostStart == '[') {
    hostStart++;
    hostEnd = strchr(hostStart, ']');
    if (hostEnd == nullptr) return ObjectNameFault(name, "incorrect IPv6 address");
    // Searching from the ']' skips the colons inside the address. In "02 [fe80::1]:/data // x" the
    // host is the 7 characters between the brackets and the mount point the 5 after the outer
    // colon.
    colon = strchr(hostEnd, ':');
  } else {
    colon = strchr(hostStart, ':');
    hostEnd = colon;
  }
  if (colon == nullptr) return ObjectNameFault(name, "no host/mpoint delimiter");
  // The first " // " behind the colon ends the mount point; later ones belong to the label.
  const char* delimiter = strstr(colon, " // ");
  if (delimiter == nullptr) return ObjectNameFault(name, "no mpoint/label delimiter");
  if (hostEnd < hostStart || delimiter < colon) return ObjectNameFault(name, "wrong pos of delimiters in str");

  size_t hostLen = (size_t)(hostEnd - hostStart);
  // The delimiter starts with a blank and so lies behind the colon; an empty mount point gives
  // length 0.
  size_t mountLen = (size_t)(delimiter - (colon + 1));
  const char* labelStart = delimiter + 4;
  if (hostLen > OBJNAME_HOST_MAX) return ObjectNameFault(name, "hostname to long");
  if (mountLen > OBJNAME_MOUNT_MAX) return ObjectNameFault(name, "mpoint to long");
  if (strlen(labelStart) > OBJNAME_LABEL_MAX) return ObjectNameFault(name, "description to long");
  // The number is checked only when the caller asks for the type. %d reads decimal, so a leading
  // zero as in "08" is harmless.
  if (type != nullptr && sscanf(name, "%d ", type) != 1) return ObjectNameFault(name, "type fld not in number fmt");

  if (host != nullptr) StrNCopy(host, hostStart, hostLen, OBJNAME_HOST_MAX);
  if (mountpoint != nullptr) StrNCopy(mountpoint, colon + 1, mountLen, OBJNAME_MOUNT_MAX);
  if (label != nullptr) StrCopy(label, labelStart, OBJNAME_LABEL_MAX);
  return 0;
}

int StrObjectNameDisplay(char* out, const char* name) {
  char host[OBJNAME_HOST_MAX + 1];
  char mountpoint[OBJNAME_MOUNT_MAX + 1];
  char label[OBJNAME_LABEL_MAX + 1];
  out[0] = '\0';
  if (StrFromObjectName(nullptr, host, mountpoint, label, name) != 0) return -1;
  // The host was read without its brackets, so they are put back when it contains a colon.
  StrFormat(out, OBJNAME_MAX, strchr(host, ':') != nullptr ? "[%s]:%s \"%s\"" : "%s:%s \"%s\"", host, mountpoint,
            label);
  return 0;
}

int StrFormatUserHost(char* out, const char* user, const char* domain, const char* host, int backslash) {
  const char* u = user != nullptr ? user : "";
  const char* d = domain != nullptr ? domain : "";
  const char* h = host != nullptr ? host : "";
  int n;
  if (backslash != 0) {
    // Each part has its own limit, so a long user or domain cannot push out the host. User "ann",
    // domain "corp" and host "h1" give "corp\ann@h1" here and "ann.corp@h1" in the other form.
    n = snprintf(out, USERHOST_MAX + 1, "%.*s\\%.*s@%.*s", USERHOST_USER_MAX, d, USERHOST_USER_MAX, u,
                 USERHOST_HOST_MAX, h);
  } else {
    n = snprintf(out, USERHOST_MAX + 1, "%.*s.%.*s@%.*s", USERHOST_USER_MAX, u, USERHOST_USER_MAX, d,
                 USERHOST_HOST_MAX, h);
  }
  return n;
}

int StrParseUserDomainHost(const char* text, char* user, char* domain, char* host) {
  user[0] = '\0';
  domain[0] = '\0';
  host[0] = '\0';
  if (text == nullptr) return 0;
  // The first part runs to the backslash (the domain) or to the first '.'
  // (the user); the second part from there to the '@'.
  const char* backslash = strchr(text, '\\');
  // A backslash wins over any '.', so "a.b\ann@h1" has the domain "a.b". Without one the first '.'
  // splits: "ann.corp.x@h1" gives user "ann" and domain "corp.x".
  const char* split = backslash != nullptr ? backslash : strchr(text, '.');
  if (split == nullptr) return 0;
  // Searched only behind the split, so an '@' in the first part is not taken for the host
  // delimiter.
  const char* at = strchr(split + 1, '@');
  if (at == nullptr) return 0;
  size_t firstLen = (size_t)(split - text);
  size_t secondLen = (size_t)(at - (split + 1));
  StrNCopy(backslash != nullptr ? domain : user, text, firstLen, USERHOST_USER_MAX);
  StrNCopy(backslash != nullptr ? user : domain, split + 1, secondLen, USERHOST_USER_MAX);
  return StrCopy(host, at + 1, USERHOST_HOST_MAX);
}
