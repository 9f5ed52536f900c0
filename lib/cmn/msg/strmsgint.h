// Internal helpers shared by the files of the string-message module.
#pragma once

#include "cmn/msg/strmsg.h"

// How many bytes of buf may be read: len + 1, and never beyond size when the
// size is known; -1 when nothing bounds it.
int StrMsgBufLimit(const StrMsg* msg);

// The same for the text being parsed (received when set, else buf).
int StrMsgTextLimit(const StrMsg* msg);

// The leading decimal of a message text read as strtol does, looking at no
// more than `limit` bytes (limit < 0: up to the NUL).  Returns 0 and sets *ok
// to false when the text does not start like an id.
int StrMsgLeadingId(const char* text, int limit, bool* ok);
