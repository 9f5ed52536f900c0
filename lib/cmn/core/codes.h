// Error codes and severities of the common library: every code the library
// marks in the error handler, and the few more that the error handler gives a
// role of its own.  Each code has exactly one name, here.
//
// An error code is a message number of catalogue set 12: a marked code is
// rendered as the text [12:code] (a code below 1000 as [12:1007]).  A module
// marks a code where the failure happens (ErhMark) and returns its failure
// value; callers restate, report, pass on or clear it (cmn/report/erh.h).
// Codes of the other libraries (the IPC range 3001..3041 and 3068..3069, the
// stream checks) are named by those libraries.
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

// ---- Codes with a role in the error handler --------------------------------

#define ERH_INTERNAL 1007  // internal error: a broken invariant, a fatal assertion
#define ERH_NOMEM 1024     // an allocation failed (the process then ends)
#define ERH_SYSERR 1026    // a system call failed; rendered with [12:4] and the system error

// A system error number (not a code) with which the text family shows the
// system error text alone.
#define ERH_ERRNO_TEXT_ONLY 1037

// Start-up failures named by ErhInitErrorText.
#define CMN_ERR_HOMEDIR 1040    // the home directory could not be obtained
#define CMN_ERR_CATALOGUE 1041  // the message catalogue could not be opened
#define CMN_ERR_LABELR 1042     // the branding library could not be loaded

// ---- Codes the modules mark ---------------------------------------------------

#define CMN_ERR_ITEMTYPE 1001     // an item or argument of the wrong type (cmnitem; an unknown virtual port, ipccell)
#define CMN_ERR_SYNTAX 1008       // syntax error in a variant text (vartext)
#define CMN_ERR_BADDATA 1009      // data that cannot be used: text that is not base64 (base64decode), an inet-service
                                  // answer of the wrong kind or with invalid fields (ipccell)
#define CMN_ERR_ENVIRONMENT 1010  // the directories of an embedded library (cmninit)
#define CMN_ERR_FILE 1012         // a whole file could not be read or written (cmnfile, varfile, cli)
#define STRMSG_ERR_OVERFLOW 1247  // a string message outgrew its buffer and no overflow hand-off made room
#define CMN_ERR_ITEMNAME 1620     // an item name that is not allowed (cmnitem)
#define CMN_ERR_MCMHOST 2000      // the manager-of-managers host file names no host (cli)
#define CMN_ERR_CELLSERVER 2001   // cell_server cannot be read or names no host (cmncell)
#define CMN_ERR_ESCAPE 8002       // an invalid escape or JSON string (varescape)

// Not marked: the length the whole-file reader reports for a missing file
// (CmnGetFileByName and friends), so that a caller can tell "missing" apart.
#define CMN_ERR_NOFILE 1005
