// Error codes and severities: the severities of the error handler, and the
// error codes of every library through the list of set 12.
//
// An error code is a message number of catalogue set 12: a marked code is
// rendered as the text [12:code] (a code below 1000 as [12:1007]).  A module
// marks a code where the failure happens (ErhMark) and returns its failure
// value; callers restate, report, pass on or clear it (cmn/report/erh.h).
#pragma once

// Severities of a marked or reported error.  Severity s is traced at trace
// level s + 2 (ErhSeverityLevel).
enum ErhSeverity {
  ERH_SEV_LISTLINE = -1,  // a list line: passed to the report hook raw, never filtered
  ERH_SEV_WARNING = 0,
  ERH_SEV_MINOR = 1,
  ERH_SEV_MAJOR = 2,
  ERH_SEV_CRITICAL = 3,
  ERH_SEV_NORMAL = 4
};

// ---- Codes ------------------------------------------------------------------

// Every error code has its one name in the list of set 12
// (cmn/core/msg12.def, made into constants by cmn/core/catsets.h): the codes
// with a role in the error handler (ERH_INTERNAL 1007, ERH_NOMEM 1024,
// ERH_SYSERR 1026, rendered with [12:4] and the system error), the start-up
// failures that ErhInitErrorText names (CMN_ERR_HOMEDIR, CMN_ERR_CATALOGUE,
// CMN_ERR_LABELR), the codes the modules mark, and those of the other
// libraries.
#include "cmn/core/catsets.h"

// A system error number (not a code) with which the text family shows the
// system error text alone.
#define ERH_ERRNO_TEXT_ONLY 1037

// Not marked: the length the whole-file reader reports for a missing file
// (CmnGetFileByName and friends), so that a caller can tell "missing" apart.
#define CMN_ERR_NOFILE 1005
