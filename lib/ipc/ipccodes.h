// Error codes of the IPC library (catalogue set 12, range 3001..3041 and
// 3068..3069, the general certificate error 1037, and 1602).  Their one
// names are in the list of set 12 (cmn/core/msg12.def), with every other
// library's codes; the severity a mark uses is given where the code is
// marked.  IPC_ERR_CERTIFICATE is marked with system error
// ERH_ERRNO_TEXT_ONLY and the verification text as system error text.
#pragma once

#include "cmn/core/codes.h"
