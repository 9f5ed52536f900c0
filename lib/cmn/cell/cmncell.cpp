// Cell files.  cell_server is read whole and walked line by line in place;
// the firewall word is read with readfile so that a short file fills only
// the bytes it has.
#include "cmn/cell/cmncell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/os/cmnfile.h"
#include "cmn/os/cmnfiledir.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/text/path.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cmncell.cpp#1 $";

// Reads the whole file into `text`.  Returns 0, or -1 with errno set.
static int ReadWhole(const char* path, std::string* text) {
  int fd = cmnSys.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  char chunk[4096];
  int rc = 0;
  for (;;) {
    ssize_t n = cmnSys.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n == 0) break;
    text->append(chunk, (size_t)n);
  }
  int err = errno;
  cmnSys.close(fd);
  errno = err;
  return rc;
}

int CliReadCSHost(char** result) {
  DbgFcnIn(rcsid, __LINE__, "CliReadCSHost", 99, "%s", "");
  if (result != nullptr) *result = nullptr;
  char path[1024];
  std::string text;
  int rc = -1;
  if (PathJoin(path, cmnPanConfigClient, "cell_server", 1023) == nullptr) {
    ErhMark(CMN_ERR_CELLSERVER, 0, "CliReadCSHost", ERH_SEV_CRITICAL, rcsid, __LINE__);
  } else if (ReadWhole(path, &text) != 0) {
    int err = errno;
    if (err != ENOENT) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CliReadCSHost", "read", path);
    ErhMark(CMN_ERR_CELLSERVER, err, "CliReadCSHost", ERH_SEV_CRITICAL, rcsid, __LINE__);
  } else {
    // One trailing newline is cut; every other line end separates names.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = 0;
    while (rc != 0 && start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty() || CmnExpandHostname(line.c_str()) == nullptr) continue;
      if (result != nullptr) *result = StrDup(line.c_str());
      rc = 0;
    }
    if (rc != 0) {
      DbgPlain(30, "[%s] no host name of %s resolves", "CliReadCSHost", path);
      ErhMark(CMN_ERR_CELLSERVER, 0, "CliReadCSHost", ERH_SEV_CRITICAL, rcsid, __LINE__);
    }
  }
  DbgFcnOut(rcsid, __LINE__, "CliReadCSHost", 99, "(int) %d", rc);
  return rc;
}

// The firewall file's path; false when it does not fit.
static bool FirewallPath(char* path) { return PathJoin(path, cmnPanConfigClient, "firewall", 1023) != nullptr; }

int CmnReadFirewallFile(int32_t* flags) {
  if (flags == nullptr) return -1;
  *flags = 0;
  char path[1024];
  if (!FirewallPath(path)) return -1;
  char bytes[sizeof(int32_t)];
  int n = readfile(path, bytes, sizeof bytes);
  if (n == -1) return 0;
  if (n < 0) return -1;
  memcpy(flags, bytes, (size_t)n);
  return 0;
}

int CmnWriteFirewallFile(int32_t flags) {
  if (cmnGlobal == nullptr || flags == cmnGlobal->cmnFirewallMode) return 0;
  char path[1024];
  if (!FirewallPath(path) || CmnPutFileSimple(path, &flags, sizeof flags) != 0) return -1;
  cmnGlobal->cmnFirewallMode = flags;
  return 0;
}
