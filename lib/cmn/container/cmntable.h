// Small lookup tables ended by a sentinel row.
//
// An id table is an array of {id, value} rows whose last row has id -1; a
// name table is an array of {name, value} rows whose last row has value -1.
// Both are searched from the first row.
#pragma once

#include <cstdint>

struct CmnIdTableRow {
  int32_t id;
  int32_t value;
};

struct CmnNameTableRow {
  const char* name;
  int32_t value;
};

// The value of the first row with `id`; the end row's value when there is
// none; 0 for a NULL table.
int32_t CmnIdTableFind(const CmnIdTableRow* table, int32_t id);

// The value of the first row whose name equals `name` regardless of case; -1
// when there is none or an argument is NULL.  Rows with a NULL name never match.
int32_t CmnNameTableFind(const CmnNameTableRow* table, const char* name);
