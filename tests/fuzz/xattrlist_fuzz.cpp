// Fuzz target for the backup's reading of an extended-attribute name list:
// names end with a NUL, the last one may end at the list's end, empty names
// are passed over.  The input is the list, in a heap buffer of exactly its
// size, so a read behind it is a sanitizer finding; every name given back
// must lie inside the list and the position must never pass its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bda/acldump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> list(data, data + size);
  const char* base = list.data();
  size_t pos = 0, n = 0, names = 0;
  for (const char* name = LinuxNextxAttrName(base, size, &pos, &n); name != nullptr;
       name = LinuxNextxAttrName(base, size, &pos, &n)) {
    if (name < base || n == 0 || static_cast<size_t>(name - base) + n > size || pos > size) abort();
    if (memchr(name, '\0', n) != nullptr) abort();
    if (++names > size) abort();
  }
  if (pos != size) abort();
  return 0;
}
