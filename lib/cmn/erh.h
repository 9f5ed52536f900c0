// Error handler.
//
// Every failure is described once, where it happens, in the error record of
// the current context (slot 4): code, system error, function, severity and
// place.  The first mark wins; callers restate it (promote), report it, pass
// it to a peer, or clear it when they recover.
#pragma once

#include <cstdint>
#include <ctime>

typedef int64_t (*ErhHook)(const char* text);

// Severities.
enum ErhSeverity {
  ERH_SEV_LISTLINE = -1,
  ERH_SEV_WARNING = 0,
  ERH_SEV_MINOR = 1,
  ERH_SEV_MAJOR = 2,
  ERH_SEV_CRITICAL = 3,
  ERH_SEV_NORMAL = 4
};

// Error codes with fixed roles.
#define ERH_INTERNAL 1007
#define ERH_NOMEM 1024
#define ERH_SYSERR 1026

// The error record of a context (slot 4, static block).
struct ErhPtd {
  ErhHook reportHook;
  ErhHook printHook;
  int32_t code;                // 0: no error marked
  int32_t severity;
  int32_t sysErrno;
  char sysErrText[256];
  time_t time;
  int32_t markLine;
  char markFunction[256];
  char markSource[256];
  int32_t reportLine;
  char reportFunction[256];
  char reportSource[256];
  char info[1024];
  int32_t reportLevel;
  int32_t initialised;
  char errnoText[256];
  char errorText[4096];
  char packedReport[4096];
  int32_t textGuard;
  int32_t packedGuard;
};

// Marks an error in the current context; a second mark is only traced.
void ErhMark(int code, int sysErrno, const char* function, int severity, const char* source, int line);

// The code of the marked error, 0 when none.
int ErhGetError(void);

// The error record of the current context (created on demand).
ErhPtd* ErhGetErrorPtr(void);

// The caller has dealt with the failure: the mark is reset (record looked up
// without creating it).
void ErhClear(const char* source, int line);

// Reports the marked error (text family); nothing when none is marked.
void ErhReportMarkedText(const char* function, const char* source, int line);

// Fatal assertion (packed family): marks internal error 1007, reports, aborts.
[[noreturn]] void ErhAssert(const char* function, const char* source, int line);
