// The test of an option value's kind (optvalue.h).
#include "shared/optvalue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cmn/text/strutil.h"

bool OptValueIs(const char* value, OptValueKind kind) {
  switch (kind) {
    case OptValueKind::kInt:
      return StrIsInt32(value) != 0;
    case OptValueKind::kInt64:
      return StrIsInt64(value) != 0;
    case OptValueKind::kFraction: {
      char* end = nullptr;
      // strtod does not reset errno, so it is cleared first. "1e999" then shows as ERANGE, "nan"
      // converts but fails isfinite, and "0.5x" leaves `end` on the x.
      errno = 0;
      double v = strtod(value, &end);
      return end != value && *end == '\0' && errno == 0 && std::isfinite(v);
    }
    case OptValueKind::kText:
      break;
  }
  return value[0] != '\0';
}
