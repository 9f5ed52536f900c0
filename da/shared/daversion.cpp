// The version line of an agent.
#include "shared/daversion.h"

#include <cstdio>

#include "cmn/app/patchver.h"
#include "cmn/core/cmnptd.h"

void DaPrintVersion(const char* program) {
  CmnSetProgName(program);
  char line[256];
  UnpackPatchVersion(sizeof line, line);
  puts(line);
  fflush(stdout);
}
