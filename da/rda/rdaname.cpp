// The name check: components are the texts between "/" separators.
#include "rda/rdaname.h"

#include <cstring>

int RdaNameIsSafe(const char* name) {
  if (name == nullptr || name[0] != '/') return 0;
  // The root itself is the one name that ends in "/".
  if (name[1] == '\0') return 1;
  const char* p = name + 1;
  for (;;) {
    size_t n = static_cast<size_t>(strchrnul(p, '/') - p);
    if (n == 0) return 0;  // "//", or a "/" at the end
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return 0;
    if (p[n] == '\0') return 1;
    p += n + 1;
  }
}
