// Fuzz target for the browse agent's reader of the session manager's
// queries: the id and the path of a FUN_FSLISTDIR message as it arrives
// (DirlstParseQuery), then the test of the path against two mount points
// (DirlstPathOnMount).  A crash, a sanitizer report, a path that overruns
// its buffer, or a path let through that is not at or below the mount point
// as written (or holds a ".." component) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bda/fslistdir.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"

static const char rcsid[] = "$Id: /src/tests/fuzz/dirlstquery_fuzz.cpp#1 $";

static int64_t Quiet(const char*) { return 0; }

static bool HasDotDot(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

static void Check(const char* path, const char* mount) {
  if (DirlstPathOnMount(path, mount) == 0) return;
  std::string p = path;
  std::string m = mount;
  if (p.empty() || p[0] != '/' || HasDotDot(p)) abort();
  if (m != "/" && p != m && p.compare(0, m.size() + 1, m + "/") != 0) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  static bool started = false;
  if (!started) {
    ErhInit(0);
    ErhSetHooks(Quiet, Quiet);
    started = true;
  }
  // An exact-size heap copy: any read past the received bytes is a report.
  std::vector<char> message(data, data + size);
  char path[DIRLST_PATH_SIZE + 1];
  memset(path, 'x', sizeof path);
  path[DIRLST_PATH_SIZE] = '\0';
  int id = DirlstParseQuery(message.empty() ? nullptr : message.data(), (int)message.size(), path);
  if (id == FUN_FSLISTDIR) {
    if (strlen(path) >= DIRLST_PATH_SIZE) abort();
    Check(path, "/");
    Check(path, "/mp");
    Check(path, "/mp/sub");
  }
  ErhClear(rcsid, __LINE__);
  return 0;
}
