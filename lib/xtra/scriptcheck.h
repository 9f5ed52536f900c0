// The check of a script command line before it runs (module scriptcheck).
//
// A command line from a peer or an option names a script and its parameters.
// It may only ever run a program below the installation's lbin directory
// (cmnPanLBin), named by a relative path without shell metacharacters and not
// a script interpreter, with parameters free of shell metacharacters.  Two
// detached forms are understood: "detach <program> ..." and the helper
// "utilns/detach" with its own options.  Every refusal is written to the
// shared log inet.log.
#pragma once

#include "cmn/container/argv.h"
#include "cmn/run/runscript.h"

// Results of removeDetachArgs.
#define SCRIPT_CHECK_RUN 0           // run it as an ordinary script
#define SCRIPT_CHECK_RUN_DETACHED (-1)  // run it in a detached form
#define SCRIPT_CHECK_BAD_NAME 3      // refused: lbin and program name too long together
#define SCRIPT_CHECK_DENIED 7        // refused: a program or parameter that is not allowed

// The program that "utilns/detach" stands for.
#define SCRIPT_DETACH_WORD "detach"
#define SCRIPT_DETACH_HELPER "utilns/detach"

// Builds the argument vector of the command `words` (`count` words, as split
// by ArgvReadFromBuffer) into `out` (initialised by the caller): item 0 the
// full path "<lbin>/<program>", then the vetted parameters; fills the
// delay/time-out and flags of `params` (timeout CMN_RUN_DETACHED and flag
// CMN_RUN_NO_OUTPUT for "detach <program>", 0 for "utilns/detach", else
// `timeout`).  Returns SCRIPT_CHECK_RUN or SCRIPT_CHECK_RUN_DETACHED when the
// command may run, SCRIPT_CHECK_BAD_NAME or SCRIPT_CHECK_DENIED when it is
// refused (the refusal is in inet.log; `out` may then hold parameters, which
// the caller frees with ArgvFree).  A command without a program ("" or
// "detach" alone) is refused with SCRIPT_CHECK_DENIED.
int removeDetachArgs(ArgvVector* out, CmnRunScriptParams* params, char* const* words, int count, int timeout);
