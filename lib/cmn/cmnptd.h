// The common per-context record CmnPtd (slot 5): program name, application
// argument, and the result buffers of the common library's modules.
#pragma once

#include <cstdint>

#include "cmn/ctx.h"

struct CmnPtd {
  char progName[256];
  char appArg[256];
  char sourceName[512];  // result buffer of DbgSourceName
  // strutil, strtime: scratch results of the number, time and path formatters,
  // each valid until the next call that uses the same buffer.
  char strTimeText[256] = {};        // StrFromTime, StrFromTimeType, StrFromTimeShort, StrFromTimeDefault
  char strInt64Text[21] = {};        // StrFromInt64, StrFromUInt64, StrFromUIntPair
  char strIntRing[16][22] = {};      // StrFromIntRing: sixteen results held at once
  int32_t strIntRingIndex = 0;       // next slot of strIntRing, 0..15
  char strPathConverted[1024] = {};  // StrPathConvert
  char strPathSlash[1024] = {};      // StrPathToSlash
  char strPathDir[1024] = {};        // StrPathDirName
};

extern const PtdDescriptor CmnPtdDescriptor;

// The record of the current context, created on first use.
CmnPtd* CmnGetPtd(void);

// The program name of the context ("(LibCmn.lib)" until CmnInit sets it).
const char* CmnGetProgName(void);

// Sets the program name (at most 255 characters).
void CmnSetProgName(const char* name);
