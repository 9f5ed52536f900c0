// Chief header of the common library.
#pragma once

#include "cmn/cmnptd.h"
#include "cmn/ctx.h"
#include "cmn/dbg.h"
#include "cmn/dbglog.h"
#include "cmn/dbgstack.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "cmn/crc.h"
#include "cmn/dynbuf.h"
#include "cmn/encode_base64.h"
#include "cmn/fake_unicode.h"
#include "cmn/strconv.h"
#include "cmn/strmsg.h"
