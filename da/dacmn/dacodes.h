// Catalogue messages of the disk-agent library: set 80 (the library's own),
// the script set 61 and the common-set numbers it reports.  A report names
// its message by these numbers; the receiver renders the text from its
// catalogue.  The sets are shared with the agents and the common library, so
// their lists stand at the bottom, in cmn/core (msg80.def with DA_MSG_SET,
// msg61.def, msg12.def; see cmn/core/catsets.h).
#pragma once

#include "cmn/core/catsets.h"

#define DA_SCRIPT_MSG_SET RUN_MSG_SET
#define DA_CMN_MSG_SET CMN_MSG_SET

// The input file of the restore's relay child: the message of a relay
// child's file (80/1004).
#define DA_MSG_INPUT_PATH DA_MSG_FILE
