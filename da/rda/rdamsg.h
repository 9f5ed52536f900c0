// Catalogue messages of the restore agents: set 84 (file-system restore),
// listed once with the kinds of their arguments in rda/rdamsg.def, and the
// set-80 messages of the restore options (RDA_MSG_OPT_* of
// cmn/core/msg80.def).  The texts live in the message catalogue
// (platform/nls/zelt.msg); the agents only pack a reference and its arguments
// (NlsPackMessage) for the receiver to render.  The messages both sides
// share (scripts, the MSG_BEGIN wait) are in the lists of cmn/core.
#pragma once

#include "cmn/core/catsets.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"

#define NLS_SET NLS_SET_NAME
#define NLS_MSG NLS_MSG_NAME
#include "rda/rdamsg.def"
#undef NLS_SET
#undef NLS_MSG

#define RDA_OPT_MSG_SET DA_MSG_SET

// Reports catalogue message (set, number) with its arguments under
// `function` with the module's source tag (`rcsid`) and the line.
#define RDA_REPORT_SET(function, severity, set, number, ...) \
  ErhReport(function, severity, NlsPackMessage(set, number, ##__VA_ARGS__), rcsid, __LINE__)
#define RDA_REPORT(function, severity, number, ...) \
  RDA_REPORT_SET(function, severity, RDA_MSG_SET, number, ##__VA_ARGS__)
