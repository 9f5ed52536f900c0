// The common per-context record CmnPtd (slot 5): program name, application
// argument, and the result buffers of the common library's modules.  A
// result left in one of these buffers stays valid until the next call of
// the same kind; a rotating scratch text until 16 more have been taken.
//
// Hooks: init names the program "(LibCmn.lib)"; destroy releases what the
// record owns (the scratch texts, the scratch variants and the per-context
// environment table); inherit gives a new context a copy of the environment
// table.  The modules above this one that keep a part here (env, var) store
// the functions that release and copy it next to the part when they make it,
// so the record's hooks call them without standing on those modules.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

#include "cmn/core/ctx.h"
#include "cmn/core/varrec.h"

struct CmnPtd {
  char progName[256];
  char appArg[256];
  char sourceName[512];  // result buffer of DbgSourceName
  // strmsg: overflow hand-off of string messages and its user data
  int (*strMsgOverflowCallback)(struct StrMsg* msg, void* userData, char* rest, int idLength);
  void* strMsgOverflowData;
  // array: the compare function of a running array_sort that has to go
  // through qsort (no qsort_r in the C library).
  int (*arraySortCompare)(const void* a, const void* b);
  // strutil, strtime: scratch results of the number, time and path formatters,
  // each valid until the next call that uses the same buffer.
  char strTimeText[256];        // StrFromTime, StrFromTimeType, StrFromTimeShort, StrFromTimeDefault
  char strInt64Text[21];        // StrFromInt64, StrFromUInt64, StrFromUIntPair
  char strIntRing[16][22];      // StrFromIntRing: sixteen results held at once
  int32_t strIntRingIndex;       // next slot of strIntRing, 0..15
  char strPathConverted[1024];  // StrPathConvert
  char strPathSlash[1024];      // StrPathToSlash
  char strPathDir[1024];        // StrPathDirName
  // obstr: identifier texts and the medium-id counter.
  char guidText[37];            // StrFromGuid without a buffer
  char sessionIdText[256];      // StrToUserSessionId
  char sessionDisplayText[256]; // StrFromUserSessionId
  char deviceLabel[121];        // StrDeviceLabel
  char mediumLabel[165];        // StrMediumLabel
  char mediumId[33];            // StrGenerateMediumId
  uint32_t mediumIdCounter;     // identifiers made so far by StrGenerateMediumId
  // strmode, zeltrc: results of StrModeString and CmnZeltrcPath.
  char modeText[11];
  char zeltrcPath[1024];
  // env: the per-context environment table (name -> value), NULL until used,
  // and how the hooks release it and copy it into a new context's record
  // (set by the env module with the table).
  struct hash_t* envTable;
  void (*envTableRelease)(CmnPtd* ptd);
  void (*envTableInherit)(const CmnPtd* from, CmnPtd* to);
  // var: the 16 rotating scratch strings (CmnVarScratch), the index of the
  // next one, 0..15, and how the destroy hook releases them (set by the var
  // module when it first hands one out).
  Variant varScratch[16];
  int32_t varScratchIndex;
  void (*varScratchRelease)(CmnPtd* ptd);
  // CmnScratchText: 16 rotating tracked text buffers, their capacities in
  // bytes and the index of the next one, 0..15; released by the destroy hook.
  char* textScratch[16];
  int32_t textScratchSize[16];
  int32_t textScratchIndex;
  // nls: catalogue look-up results, each valid until the next call of its kind.
  char nlsRawText[4096];        // getrawmessage (both catalogues)
  char nlsFailText[256];        // failure text of NlsGetRawMessage
  char nlsMessageText[2048];    // NlsGetMessageVA
  char nlsKeywordText[2048];    // NlsGetKeyword149, NlsGetKeyword11
  // nlspack: the packed message and one buffer per token maker.
  char nlsPackedText[4096];     // NlsPackMessage
  char nlsRefToken[32];         // NlsPackMessageRef
  char nlsTimeLongToken[32];    // NlsPackTimeLong
  char nlsTimeToken[32];        // NlsPackTime
  char nlsDoubleToken[64];      // NlsPackDouble
  char nlsKeywordRef[256];      // NlsKeywordFromRef
  // cmninit, cmnresolve, cmntime: the start-up module's flag and results.
  int32_t initialised;      // CmnInit has counted this context in the usage count
  char hostNameBuf[256];    // CmnExpandHostname
  struct tm localTimeBuf;   // CmnLocalTime
  // cli: the result of CliPeriodText and the command-mode alarm flag (set by
  // the SIGALRM handler, cleared before each prompt).
  char cliPeriodText[256];
  volatile sig_atomic_t cliAlarmFlag;
};

extern const PtdDescriptor CmnPtdDescriptor;

// The record of the current context, created on first use.
CmnPtd* CmnGetPtd(void);

// The program name of the context ("(LibCmn.lib)" until CmnInit sets it).
const char* CmnGetProgName(void);

// Sets the program name (at most 255 characters; NULL reads as "").
void CmnSetProgName(const char* name);

// CmnSetProgName returning 0.
int CmnSetProgNameRc(const char* name);

// The application argument of the context (shown in every report frame), ""
// until CmnInit sets it; the record's buffer.
const char* CmnGetAppArg(void);

// Sets the application argument (at most 255 characters; NULL reads as "").
void CmnSetAppArg(const char* text);

// The next of the context's 16 rotating scratch texts, with room for `n`
// characters and a NUL (content not cleared, NUL at n); NULL for negative n
// or one too large for a buffer.
// It stays valid until 16 more have been taken; the caller never frees it.
// The text utilities return their rotating results in these.
char* CmnScratchText(int32_t n);
