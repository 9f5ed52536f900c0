// Sentinel-table lookups: linear searches from the first entry; names are
// compared with NULL read as the empty text.
#include "cmn/container/tbl.h"

#include "cmn/text/str.h"

int TblIdToValue(const TblIdValue* table, int id) {
  // The end test comes before the compare, so asking for id -1 gives -1 whatever value the end row
  // holds.
  for (const TblIdValue* e = table; e->id != -1; e++)
    if (e->id == id) return e->value;
  return -1;
}

int TblValueToId(const TblIdValue* table, int value) {
  const TblIdValue* e = table;
  for (; e->id != -1; e++)
    if (e->value == value) return e->id;
  return e->id;
}

const void* TblIdToPtr(const TblIdPtr* table, int id) {
  const TblIdPtr* e = table;
  for (; e->id != -1; e++)
    if (e->id == id) return e->pointer;
  // After a miss e stands on the end row, whose pointer serves as the table's own default.
  return e->pointer;
}

int TblNameToId(const TblIdName* table, const char* name) {
  for (const TblIdName* e = table; e->id != -1; e++)
    if (StrCmpA(e->name, name) == 0) return e->id;
  return -1;
}

const void* TblNameToValue(const TblNameValue* table, const char* name) {
  const TblNameValue* e = table;
  // A NULL name ends this table, so a NULL search can match only a row named "".
  for (; e->name != nullptr; e++)
    if (StrCmpA(e->name, name) == 0) return e->value;
  return e->value;
}

const void* TblNameToKey(const TblKeyName* table, const char* name) {
  // The key ends this table, so a row with a key but a NULL name is still compared.
  for (const TblKeyName* e = table; e->key != nullptr; e++)
    if (StrCmpA(e->name, name) == 0) return e->key;
  return nullptr;
}
