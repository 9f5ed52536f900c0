// Install paths of the product.
#include "cmn/panpaths.h"

#ifndef ZELT_ROOT
#define ZELT_ROOT ""
#endif

char cmnPanBase[1024] = ZELT_ROOT "/opt/zelt";
char cmnPanNls[1024] = ZELT_ROOT "/opt/zelt/lib/nls";
