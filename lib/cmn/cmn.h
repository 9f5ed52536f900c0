// Chief header of the common library.
#pragma once

#include "cmn/cmnptd.h"
#include "cmn/ctx.h"
#include "cmn/dbg.h"
#include "cmn/dbglog.h"
#include "cmn/dbgstack.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "cmn/array.h"
#include "cmn/hash.h"
#include "cmn/link.h"
#include "cmn/que.h"
#include "cmn/ivecrec.h"
