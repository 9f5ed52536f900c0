// Lookups in small sentinel-ended tables; see tbl.h for the row layouts.
#include "cmn/container/tbl.h"

#include <strings.h>

// Linear searches over caller-supplied row arrays, where only the sentinel row stops the scan.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/cmntable.cpp#1 $";

int32_t CmnIdTableFind(const CmnIdTableRow* table, int32_t id) {
  if (table == nullptr) return 0;
  const CmnIdTableRow* row = table;
  while (row->id != -1 && row->id != id) row++;
  return row->value;
}

int32_t CmnNameTableFind(const CmnNameTableRow* table, const char* name) {
  if (table == nullptr || name == nullptr) return -1;
  // The end is recognised by value alone, so a row with value -1 hides the rows behind it,
  // whatever its name.
  for (const CmnNameTableRow* row = table; row->value != -1; row++) {
    if (row->name != nullptr && strcasecmp(row->name, name) == 0) return row->value;
  }
  return -1;
}
