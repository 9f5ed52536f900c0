// The listing readers.  Lengths come from the record and are never passed:
// a name runs to its NUL or to the end of the record, whichever is first.
#include "rda/tapedirent.h"

#include <cstring>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/strutf.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"

// Gathers the names of one directory from successive data records into a listing the whole process
// shares. Two readers, one for bytes and one for UTF-16, split a record into names and mark the
// one that meets the record's end before its NUL. The add step joins a name to an unfinished last
// item or opens a new one, so the records of a directory must come in stream order.
static const char rcsid[] = "$Id: /src/da/rda/tapedirent.cpp#1 $";

TapeDirEntRec TapeDirEnt;

void TapeDirEntFromNames(const SysActEntry* entry, const char* data, uint32_t length) {
  // A further record of the same directory keeps the listing, so a name cut in the record before
  // can still be completed.
  if (TapeDirEnt.objID != entry->obj.objID) TapeDirEntFree(&TapeDirEnt);
  TapeDirEnt.objID = entry->obj.objID;
  TapeDirEnt.unicode = 0;
  uint32_t pos = 0;
  while (data != nullptr && pos < length) {
    uint32_t left = length - pos;
    uint32_t n = static_cast<uint32_t>(strnlen(data + pos, left));
    // With no NUL in the rest, strnlen returns `left` and the name counts as cut: in the 8 bytes
    // "a\0bb\0lon" the third name starts at 5, where n and left are both 3.
    TapeDirEntAdd(&TapeDirEnt, data + pos, n == left, n);
    pos += n + 1;
  }
}

void TapeDirEntFromUnicode(const SysActEntry* entry, const char* data, uint32_t length) {
  if (TapeDirEnt.objID != entry->obj.objID || !TapeDirEnt.unicode) TapeDirEntFree(&TapeDirEnt);
  TapeDirEnt.objID = entry->obj.objID;
  TapeDirEnt.unicode = 1;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  uint32_t pos = 0;
  std::vector<uint16_t> units;
  char name[TAPE_DIR_NAME_MAX + 1];
  while (data != nullptr && length - pos >= 2) {
    uint32_t left = (length - pos) / 2;
    units.clear();
    uint32_t n = 0;
    while (n < left) {
      // The unit is put together from single bytes, low byte first, so neither host byte order nor
      // alignment of the record matters.
      uint16_t unit = static_cast<uint16_t>(bytes[pos + 2 * n] | (bytes[pos + 2 * n + 1] << 8));
      if (unit == 0) break;
      units.push_back(unit);
      n++;
    }
    // A cut name has no NUL in the record, so the terminator is added here for the conversion.
    units.push_back(0);
    StrUtf16ToUtf8(name, units.data(), TAPE_DIR_NAME_MAX);
    TapeDirEntAdd(&TapeDirEnt, name, n == left, static_cast<uint32_t>(strlen(name)));
    pos += 2 * n + 2;
    // A cut name puts `pos` two past the units read; without this break the unsigned `length -
    // pos` would wrap and the loop would read on.
    if (pos > length) break;
  }
}

void TapeDirEntAdd(TapeDirEntRec* dirEnt, const char* name, int partial, uint32_t length) {
  if (dirEnt->items == nullptr || dirEnt->count >= dirEnt->capacity) {
    uint32_t capacity = dirEnt->items == nullptr ? TAPE_DIR_STEP : dirEnt->capacity + TAPE_DIR_STEP;
    dirEnt->items = static_cast<TapeDirItem*>(safe_realloc(dirEnt->items, capacity * sizeof(TapeDirItem), rcsid, __LINE__));
    memset(dirEnt->items + dirEnt->count, 0, (capacity - dirEnt->count) * sizeof(TapeDirItem));
    dirEnt->capacity = capacity;
    DbgPlain(201, "dirEnt->argc : %u \n", dirEnt->count);
  }
  size_t n = StrNLen(name, length);
  TapeDirItem* last = dirEnt->count > 0 ? &dirEnt->items[dirEnt->count - 1] : nullptr;
  // An empty piece also completes a partial item: if only the NUL was left for the next record,
  // nothing is appended and the mark is cleared.
  if (last != nullptr && last->partial) {
    size_t have = strlen(last->name);
    last->name = static_cast<char*>(safe_realloc(last->name, have + n + 1, rcsid, __LINE__));
    memcpy(last->name + have, name, n);
    last->name[have + n] = '\0';
    last->partial = partial ? 1 : 0;
  } else {
    last = &dirEnt->items[dirEnt->count++];
    last->name = StrNDup(name, n);
    last->reserved = 0;
    last->partial = partial ? 1 : 0;
  }
  DbgPlain(201, "dirEnt->argc : %u, objName: %s, isPartial: %d\n", dirEnt->count, last->name, last->partial);
}

// `objID` and `unicode` stay as they were. A second call does nothing more, since `items` is null
// by then.
void TapeDirEntFree(TapeDirEntRec* dirEnt) {
  for (uint32_t i = 0; dirEnt->items != nullptr && i < dirEnt->count; i++) safe_free(dirEnt->items[i].name, rcsid, __LINE__);
  if (dirEnt->items != nullptr) safe_free(dirEnt->items, rcsid, __LINE__);
  dirEnt->items = nullptr;
  dirEnt->capacity = 0;
  dirEnt->count = 0;
}
