// The text utilities of the common library: comparisons and prefix tests
// (strbase), copies, case, numbers, paths and formatting (strutil), and time
// stamps as text (strtime).
#pragma once

#include "cmn/text/strbase.h"
#include "cmn/text/strtime.h"
#include "cmn/text/strutil.h"
