// Fuzz target for the conversion of the system-recovery module's messages:
// the input's bytes, taken four at a time, are a wide text of any length and
// content (ended by a NUL added here).  The converted text must end inside
// the 2048-byte buffer, which is a heap buffer of exactly that size, so a
// write or read behind it is a sanitizer finding.
#include <wchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bda/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (size >= sizeof(wchar_t)) memcpy(text.data(), data, (size / sizeof(wchar_t)) * sizeof(wchar_t));
  std::vector<char> buffer(CONF_MESSAGE_MAX + 1, 'X');
  const char* shown = ConfMessageText(text.data(), buffer.data());
  if (shown == nullptr) abort();
  if (shown == buffer.data() && memchr(buffer.data(), '\0', buffer.size()) == nullptr) abort();
  if (strlen(shown) > CONF_MESSAGE_MAX) abort();
  return 0;
}
