// The name check: components are the texts between "/" separators.
#include "rda/rdaname.h"

#include <cstring>

int RdaNameIsSafe(const char* name) {
  if (name == nullptr || name[0] != '/') return 0;
  const char* p = name;
  while (*p != '\0') {
    while (*p == '/') p++;
    size_t n = strcspn(p, "/");
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return 0;
    p += n;
  }
  return 1;
}
