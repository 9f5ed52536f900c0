// Install-path globals and their build-time defaults.
#include "cmn/panpaths.h"

#ifndef ZELT_ROOT
#define ZELT_ROOT ""
#endif

char cmnPanNls[1024] = ZELT_ROOT "/opt/zelt/lib/nls";
