// The common per-context record CmnPtd (slot 5): program name, application
// argument, and the result buffers of the common library's modules.
#pragma once

#include <cstdint>

#include "cmn/ctx.h"

struct CmnPtd {
  char progName[256];
  char appArg[256];
  char sourceName[512];  // result buffer of DbgSourceName
  // array: the compare function of a running array_sort that has to go
  // through qsort (no qsort_r in the C library).
  int (*arraySortCompare)(const void* a, const void* b);
  // obstr: identifier texts and the medium-id counter.
  char guidText[37];            // StrFromGuid without a buffer
  char sessionIdText[256];      // StrToUserSessionId
  char sessionDisplayText[256]; // StrFromUserSessionId
  char deviceLabel[121];        // StrDeviceLabel
  char mediumLabel[165];        // StrMediumLabel
  char mediumId[33];            // StrGenerateMediumId
  uint32_t mediumIdCounter;     // identifiers made so far by StrGenerateMediumId
};

extern const PtdDescriptor CmnPtdDescriptor;

// The record of the current context, created on first use.
CmnPtd* CmnGetPtd(void);

// The program name of the context ("(LibCmn.lib)" until CmnInit sets it).
const char* CmnGetProgName(void);

// Sets the program name (at most 255 characters).
void CmnSetProgName(const char* name);
