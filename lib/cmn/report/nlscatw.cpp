// The catalogue writer: header, index sorted by set and number, texts.
#include "cmn/report/nlscatw.h"

#include <algorithm>
#include <vector>

#include "cmn/report/nls.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/nlscatw.cpp#1 $";

// Writes the low byte first whatever the byte order of the host: 0xEAEBFCFD becomes FD FC EB EA.
static void PutLe32(std::string* out, uint32_t value) {
  for (int k = 0; k < 4; k++) out->push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

std::string NlsCatBytes(const NlsCatEntry* entries, int count) {
  std::vector<const NlsCatEntry*> order;
  for (int i = 0; i < count; i++) order.push_back(&entries[i]);
  std::stable_sort(order.begin(), order.end(), [](const NlsCatEntry* a, const NlsCatEntry* b) {
    return a->set != b->set ? a->set < b->set : a->number < b->number;
  });
  std::string out;
  PutLe32(&out, NLS_CAT_MAGIC);
  PutLe32(&out, static_cast<uint32_t>(order.size()));
  PutLe32(&out, 0);
  std::string texts;
  for (const NlsCatEntry* e : order) {
    PutLe32(&out, e->set);
    PutLe32(&out, e->number);
    // Offsets count from the start of the text area, which is why the texts are collected apart
    // and appended last. With "one" and "two" the offsets are 0 and 4, the NUL included.
    PutLe32(&out, static_cast<uint32_t>(texts.size()));
    texts += e->text;
    texts.push_back('\0');
  }
  return out + texts;
}
