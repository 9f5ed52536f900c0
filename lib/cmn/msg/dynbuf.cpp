// Sizing of the growable string-message buffers.
//
// Rounding to a few fixed steps keeps reallocations rare: small messages live
// in one 2016-byte buffer, bigger ones step through 16256, 102400 and 204800
// bytes, then 64 KiB units.  A fresh start shrinks only buffers above 102400.
#include "cmn/msg/dynbuf.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/trace/dbg.h"

static const char rcsid[] = "$Id: /src/lib/cmn/dynbuf.cpp#1 $";

#define DYNBUF_DEFAULT_OVERSIZE 1
#define DYNBUF_DEFAULT_GRANULARITY 2016
#define DYNBUF_DEFAULT_MAXIMUM 16777215
#define DYNBUF_LARGE_MAXIMUM 268435455
#define DYNBUF_VIEWHUB_MAXIMUM 33554432
#define DYNBUF_LIMITED_SIZE 102400

StrMsgConfig strMsgConfig = {DYNBUF_DEFAULT_OVERSIZE, DYNBUF_DEFAULT_GRANULARITY, DYNBUF_DEFAULT_MAXIMUM};

static StrMsgConfig* Config(void) {
  if (cmnGlobal == nullptr) return &strMsgConfig;
  if (cmnGlobal->strMsgConfig == nullptr) cmnGlobal->strMsgConfig = &strMsgConfig;
  return static_cast<StrMsgConfig*>(cmnGlobal->strMsgConfig);
}

int32_t* DynBufMaxPtr(void) { return &Config()->maximum; }
int32_t* DynBufOptPtr(void) { return &Config()->granularity; }
int32_t* DynBufOversizePtr(void) { return &Config()->oversize; }
int DynBufGetMax(void) { return Config()->maximum; }

static void ReadSetting(const char* name, int32_t* field, int low, int high, int fallback) {
  int value = *field;
  EnvReadInt(name, &value);
  *field = (value >= low && value <= high) ? value : fallback;
}

void DynBufInit(void) {
  if (cmnGlobal != nullptr) cmnGlobal->strMsgConfig = &strMsgConfig;
  StrMsgConfig* c = Config();
  ReadSetting("ZR4_DYNBUFMAX", &c->maximum, DYNBUF_LIMITED_SIZE, DYNBUF_LARGE_MAXIMUM, DYNBUF_DEFAULT_MAXIMUM);
  ReadSetting("ZR4_DYNBUFOPT", &c->granularity, 1, DYNBUF_DEFAULT_MAXIMUM, DYNBUF_DEFAULT_GRANULARITY);
  ReadSetting("ZR4_DYNBUFOVERSIZE", &c->oversize, 1, 16, DYNBUF_DEFAULT_OVERSIZE);
}

// Whether the program is the viewer hub, decided once per process.
static bool IsViewHub(void) {
  static int known = -1;
  if (known < 0) known = strcmp(CmnGetProgName(), "VIEWHUB") == 0 ? 1 : 0;
  return known == 1;
}

static int64_t RoundUp(int64_t n, int64_t unit) { return (n + unit - 1) / unit * unit; }

int DynBufOptimizeSize(int n, uint32_t flags) {
  StrMsgConfig* c = Config();
  int64_t maximum = c->maximum;
  if (IsViewHub()) maximum = DYNBUF_VIEWHUB_MAXIMUM;
  if ((flags & STRMSG_LARGE) != 0) maximum = DYNBUF_LARGE_MAXIMUM;
  if (n < 0) return -1;
  // The maximum is checked before the fixed steps, so that no step hands out
  // more than the configured maximum allows.
  if (n > maximum) {
    DbgPlain(10, "[DynBufOptimizeSize] requested message size:%d larger than maximum:%d", n, (int)maximum);
    return -1;
  }
  int64_t g = c->granularity;
  if (g == 0) {
    g = DYNBUF_DEFAULT_GRANULARITY;
    c->granularity = DYNBUF_DEFAULT_GRANULARITY;
  }
  int64_t s;
  if (g <= 1024) {
    s = n == 0 ? g : RoundUp(n, g);
  } else if (n <= g) {
    s = g;
  } else if (n <= 16256) {
    s = 16256;
  } else if (n <= 102400) {
    s = 102400;
  } else if (n <= 204800) {
    s = 204800;
  } else {
    s = RoundUp(n, 65536);
  }
  if (s > maximum) s = maximum;
  return static_cast<int>(s);
}

static void DropReceived(StrMsg* msg) {
  if ((msg->flags & STRMSG_RECV_OWNED) != 0 && msg->received != nullptr) safe_free(msg->received, rcsid, __LINE__);
  msg->flags &= ~STRMSG_RECV_OWNED;
  msg->received = nullptr;
  msg->receivedSize = 0;
}

int DynBufChkSizeL(StrMsg* msg, int n, int mode) {
  if (msg == nullptr || n < 0) return -1;
  const bool receiving = (mode & DYNBUF_RECEIVE) != 0;
  const int bodySize = n;
  if (receiving) {
    int64_t multiplier = Config()->oversize;
    int64_t grown = static_cast<int64_t>(n) * (multiplier > 1 ? multiplier : 1) + DYNBUF_BODY_PAD;
    n = grown > INT_MAX ? INT_MAX : static_cast<int>(grown);
  } else if ((msg->flags & STRMSG_LIMITED) != 0 && n > DYNBUF_LIMITED_SIZE - 1) {
    return -1;
  }
  if (receiving) {
    DropReceived(msg);
    mode |= DYNBUF_TAKE;
  }
  // A record that has no buffer at all owns the one it is about to get.
  if (msg->buf == nullptr) mode |= DYNBUF_TAKE;
  if ((mode & DYNBUF_TAKE) != 0 && (msg->flags & STRMSG_OWNED) == 0) {
    msg->buf = nullptr;
    msg->size = 0;
    msg->len = 0;
    msg->flags |= STRMSG_OWNED;
  }
  if ((msg->flags & STRMSG_OWNED) == 0) return n < msg->size ? msg->size : -1;

  int s = DynBufOptimizeSize(n, msg->flags);
  if (s < 0) return -1;
  if (s != msg->size || msg->buf == nullptr) {
    if ((mode & DYNBUF_KEEP) != 0 || (mode & (DYNBUF_RECEIVE | DYNBUF_FRESH)) == 0) {
      if (msg->size >= s && msg->buf != nullptr) return msg->size;
      safe_realloct(&msg->buf, static_cast<size_t>(s), rcsid, __LINE__);
      msg->size = s;
    } else if (receiving || s > msg->size || msg->size > DYNBUF_LIMITED_SIZE || msg->buf == nullptr) {
      if (msg->buf != nullptr) safe_free(msg->buf, rcsid, __LINE__);
      msg->buf = static_cast<char*>(safe_malloc(static_cast<size_t>(s), rcsid, __LINE__));
      msg->size = s;
      msg->len = 0;
    }
  }
  if (receiving) {
    // The body about to arrive is the whole text: its last byte is the final
    // NUL.  The zero bytes behind it (the buffer was sized for them) keep a
    // body that lacks its own ends from running into stale bytes or past the
    // buffer, read as UTF-8 or as UTF-16.
    msg->len = bodySize > 0 ? bodySize - 1 : 0;
    memset(msg->buf + bodySize, 0, DYNBUF_BODY_PAD);
  }
  return msg->size;
}
