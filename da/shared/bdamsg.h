// Catalogue messages of set 81, listed once with the kinds of their
// arguments in shared/bdamsg.def: the backup-side agents report with them,
// and the restore agents with the few they share (the mount table, stat and
// seek failures).  The texts live in the message catalogue
// (platform/nls/zelt.msg); the agents only pack a reference and its
// arguments (NlsPackMessage) for the receiver to render.
#pragma once

#include "cmn/core/catsets.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"

#define NLS_SET NLS_SET_NAME
#define NLS_MSG NLS_MSG_NAME
#include "shared/bdamsg.def"
#undef NLS_SET
#undef NLS_MSG

// Reports catalogue message (81, number) with its arguments under `function`
// with the module's source tag (`rcsid`) and the line.
#define BDA_REPORT(function, severity, number, ...) \
  ErhReport(function, severity, NlsPackMessage(BDA_MSG_SET, number, ##__VA_ARGS__), rcsid, __LINE__)

// Common-set messages the options report (set 12, cmn/core/msg12.def).
#define BDA_CMN_MSG_SET CMN_MSG_SET
#define BDA_MSG_OPT_VALUE CMN_MSG_OPT_VALUE  // a bad or missing option value: the word, the option
#define BDA_MSG_OPT_FILE CMN_MSG_OPT_FILE    // an option file cannot be read: path, system error
#define BDA_MSG_OPT_NO_VALUE CMN_MSG_OPT_NO_VALUE  // an option without its value: the option

// Reports catalogue message (set, number) with its arguments.
#define BDA_REPORT_SET(function, severity, set, number, ...) \
  ErhReport(function, severity, NlsPackMessage(set, number, ##__VA_ARGS__), rcsid, __LINE__)
