// Lookups in small static tables that end with a sentinel entry.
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
