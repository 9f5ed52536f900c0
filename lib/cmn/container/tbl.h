// Lookups in small static tables that end with a sentinel row, searched from
// the first row: the Tbl family (module tbl) over {id, value}, {id, pointer},
// {id, name}, {name, value} and {key, name} rows, and the CmnIdTable /
// CmnNameTable pair (module cmntable) whose name lookup ignores case.  The
// two families differ in what a missing row gives; each function says.
#pragma once

#include <cstdint>

// {id, value}; ends with id -1.
struct TblIdValue {
  int32_t id;
  int32_t value;
};

// {id, pointer}; ends with id -1.
struct TblIdPtr {
  int32_t id;
  const void* pointer;
};

// {id, name}; ends with id -1.
struct TblIdName {
  int32_t id;
  const char* name;
};

// {name, value}; ends with name NULL.
struct TblNameValue {
  const char* name;
  const void* value;
};

// {key, name}; ends with key NULL.
struct TblKeyName {
  const void* key;
  const char* name;
};

// Value of the first entry with `id`, -1 when there is none.
int TblIdToValue(const TblIdValue* table, int id);

// Id of the first entry with `value`; the end entry's id (-1) when none.
int TblValueToId(const TblIdValue* table, int value);

// Pointer of the first entry with `id`; the end entry's pointer when none.
const void* TblIdToPtr(const TblIdPtr* table, int id);

// Id of the first entry whose name equals `name` (NULL reads as ""), -1 when
// none.
int TblNameToId(const TblIdName* table, const char* name);

// Value of the first entry whose name equals `name`; the end entry's value
// when none.
const void* TblNameToValue(const TblNameValue* table, const char* name);

// Key of the first entry whose name equals `name`; NULL when none.
const void* TblNameToKey(const TblKeyName* table, const char* name);

// ---- Id and name tables of module cmntable ----
//
// An id table is an array of {id, value} rows whose last row has id -1; a
// name table is an array of {name, value} rows whose last row has value -1.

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
