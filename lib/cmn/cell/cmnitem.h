// Item names and the integration table, kept for the product's other
// programs (data lists, schedules and templates of its backup
// integrations).  No agent calls them.
#pragma once

#include <cstdint>

#include "cmn/core/codes.h"

// Item type of a file-system data list that lives in a directory of its own.
#define CMN_ITEM_TYPE_IN_DIR 261

// One backup-level option of an integration.
struct CmnIntegOption {
  const char* text;  // e.g. "-full"
  int32_t level;
  int32_t isDefault;
  int32_t keyword;   // catalogue keyword number
  int32_t flag;
  const char* description;
};

// One backup integration; the table ends with a row whose name is NULL.  A
// type code of -1 means the integration has no items of that kind.
struct CmnInteg {
  const char* name;
  int32_t dataListType;
  int32_t copyListType;
  int32_t consListType;
  int32_t scheduleType;
  int32_t templateType;
  int32_t templateScheduleType;
  const CmnIntegOption* options;  // ended by a row whose text is NULL
  int32_t id;
  const char* dataListDir;
  const char* scheduleDir;
  const char* templateDir;
  const char* templateScheduleDir;
};

extern const CmnInteg* cmnSuppZR4Integ;

// 0 when `name` is not NULL, not empty and holds none of the characters
// 1-31 " * / < > ? \ |; else -1 with error 1620 marked (severity 0).
int CmnValidItemName(const char* name);

// CmnValidItemName with '/' and '\' allowed.
int CmnValidItemPathName(const char* name);

// Splits a typed name "<integration> <item>": *type := the integration's
// type code of `kind` ("datalist", "schedule", "template", "tempschedule",
// "copylist", "conslist"), `name` (256 bytes) := the item name.  Returns 0,
// or -1 with error 1620 marked for an unknown integration or kind, a kind
// the integration lacks, or an invalid or too long name.
int CmnItemFromTname(int* type, char* name, const char* kind, const char* typedName);

// As CmnItemFromTname (the name may hold path separators; `path` 1024
// bytes); for type 261 the result is "<directory of the kind>/<name>".
int CmnItemRelativePathFromTname(int* type, char* path, const char* kind, const char* typedName);

// 0 for types 0-31 except 4, 7, 10, 13, 14, 25 and 29; else -1 with error
// 1001 marked (severity 3).
int CmnValidSingleFile(int type);

// 0 for the group types; else -1 with error 1001 marked (severity 0).
int CmnValidGroup(int type);

// The row of integration `name` (any case), or NULL.
const CmnInteg* CmnIntegFind(const char* name);

// The id of integration `name`, -2 when there is none.
int CmnIntegGetId(const char* name);

// The whole table.
const CmnInteg* CmnIntegTable(void);

// The option of `row` (NULL: of every row) whose text equals `text`, a
// leading '-' ignored on both sides; NULL when none.
const CmnIntegOption* CmnIntegFindOption(const CmnInteg* row, const char* text);

// The text of the option of `row` with level code `code`, or NULL.
const char* CmnIntegOptionByCode(const CmnInteg* row, int code);

// The entry of a NULL-terminated list equal to `text` (any case), or NULL.
const char* CmnStrListFind(const char* const* list, const char* text);
