// File-path seams: the environment is consulted only when the build was made
// with ZELT_TEST_SEAMS, so a product build cannot be pointed at another file.
#include "bda/shared/daseam.h"

#include <cstdlib>

#include "cmn/trace/dbg.h"

const char* DaSeamPath(const char* envName, const char* path) {
#ifdef ZELT_TEST_SEAMS
  const char* value = envName != nullptr ? getenv(envName) : nullptr;
  if (value != nullptr && value[0] != '\0') {
    DbgPlain(20, "[%s] %s replaces %s with %s", "DaSeamPath", envName, path, value);
    return value;
  }
#else
  (void)envName;
#endif
  return path;
}

int DaSeamsEnabled(void) {
#ifdef ZELT_TEST_SEAMS
  return 1;
#else
  return 0;
#endif
}
