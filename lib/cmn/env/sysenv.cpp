// Process environment, working directory and configuration home.  Strings
// handed to putenv become part of the environment and stay allocated for the
// life of the process.
#include "cmn/env/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/text/path.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/sysfail.h"

static const char rcsid[] = "$Id: /src/lib/cmn/sysenv.cpp#1 $";

const char* GetEnv(const char* name) {
  if (name == nullptr) return nullptr;
  const char* value = getenv(name);
  if (value != nullptr) DbgPlain(10, "[GetEnv] %s=%s", name, value);
  return value;
}

int PutEnv(const char* text) {
  // Every copy stays allocated (and listed, so that leak checkers see it
  // reachable) for the life of the process, also once the environment no
  // longer points to it.
  static std::vector<char*>* handedOut = new std::vector<char*>;
  char* copy = StrDup(text);
  int rc = putenv(copy);
  if (rc == 0) {
    handedOut->push_back(copy);
    DbgPlain(10, "[PutEnv] %s", copy);
  } else {
    int err = errno;
    safe_free(copy, rcsid, __LINE__);
    errno = err;
  }
  return rc;
}

int UnsetEnv(const char* name) {
  if (unsetenv(name != nullptr ? name : "") != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "UnsetEnv", "unsetenv", name != nullptr ? name : "<null>");
    return -1;
  }
  DbgPlain(10, "ENV VARIABLE unset: %s", name);
  return 0;
}

char* CmnGetCwd(char* buffer) {
  if (getcwd(buffer, 1023) != nullptr) return buffer;
  CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "CmnGetCwd", "getcwd", "1023");
  return nullptr;
}

char* CmnGetConfigHome(char* buffer) {
  const char* xdg = EnvGetValue("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    snprintf(buffer, 1024, "%.1023s", xdg);
    return buffer;
  }
  const char* home = EnvGetValue("HOME");
  if (home == nullptr || *home == '\0') {
    home = "";
    errno = 0;
    struct passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    } else {
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(uid:%lld)", "CmnGetConfigHome", "getpwuid", (long long)getuid());
    }
  }
  return PathJoin(buffer, home, ".config", 1023);
}
