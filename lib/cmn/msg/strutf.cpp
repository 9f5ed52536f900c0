// UTF-16 <-> UTF-8 conversion with raw-byte carriers, marks, classification.
//
// Both converters write through a sink onto the build buffer of a StrMsg: an
// owned buffer grows by what the next character needs; a caller buffer (or an
// owned one at its maximum) ends the conversion with the output cut and
// terminated inside the capacity and the result -1.  Input is read byte by
// byte, so UTF-16 text may sit at any address and in either byte order.
#include "cmn/msg/strutf.h"

#include <climits>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/strmsgint.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/strutf.cpp#1 $";

#define CARRIER_BASE 0xEE00u
#define CARRIER_FIRST 0xEE80u
#define CARRIER_LAST 0xEEFFu

static bool IsCarrier(uint32_t u) { return u >= CARRIER_FIRST && u <= CARRIER_LAST; }

// ---- Output sink ----------------------------------------------------------

struct Sink {
  StrMsg* msg;   // NULL when only measuring
  int64_t pos;   // bytes produced so far
  bool full;     // the output was cut
};

// Makes room for `k` more bytes, growing an owned buffer; false when it cannot.
static bool Room(Sink& s, int k) {
  StrMsg* m = s.msg;
  int64_t need = s.pos + k;
  if (m->buf != nullptr && need <= m->size) return true;
  if ((m->flags & STRMSG_OWNED) == 0 || need > INT_MAX) return false;
  return DynBufChkSizeL(m, static_cast<int>(need), 0) >= 0 && m->buf != nullptr && need <= m->size;
}

// UTF-8 output: on a full buffer the bytes that fit before a terminating NUL
// are written (a character may be cut) and the conversion ends.
static bool PutBytes(Sink& s, const unsigned char* bytes, int k) {
  if (s.msg == nullptr) {
    s.pos += k;
    return true;
  }
  if (Room(s, k)) {
    memcpy(s.msg->buf + s.pos, bytes, static_cast<size_t>(k));
    s.pos += k;
    return true;
  }
  StrMsg* m = s.msg;
  if (m->buf != nullptr && m->size > 0) {
    int64_t cut = s.pos + k < m->size - 1 ? s.pos + k : m->size - 1;
    if (cut > s.pos) memcpy(m->buf + s.pos, bytes, static_cast<size_t>(cut - s.pos));
    m->buf[cut] = '\0';
    m->len = static_cast<int>(cut);
  }
  s.full = true;
  return false;
}

// UTF-16 output: on a full buffer a NUL unit goes behind the last complete
// unit that leaves room for it.
static bool PutUnit(Sink& s, uint32_t u, bool bigEndian) {
  unsigned char b[2];
  b[bigEndian ? 0 : 1] = static_cast<unsigned char>(u >> 8);
  b[bigEndian ? 1 : 0] = static_cast<unsigned char>(u);
  if (s.msg == nullptr) {
    s.pos += 2;
    return true;
  }
  if (Room(s, 2)) {
    memcpy(s.msg->buf + s.pos, b, 2);
    s.pos += 2;
    return true;
  }
  StrMsg* m = s.msg;
  int64_t q = s.pos;
  while (q + 2 > m->size && q >= 2) q -= 2;
  if (m->buf != nullptr && q + 2 <= m->size) {
    m->buf[q] = '\0';
    m->buf[q + 1] = '\0';
    m->len = static_cast<int>(q);
  }
  s.full = true;
  return false;
}

static void PrepareTarget(StrMsg* msg, int64_t sizeHint) {
  if (msg->buf == nullptr) msg->flags |= STRMSG_OWNED;
  if ((msg->flags & STRMSG_OWNED) != 0 && sizeHint > 0 && sizeHint <= INT_MAX) {
    DynBufChkSizeL(msg, static_cast<int>(sizeHint), 0);
  }
}

// Counted output need not end with a NUL; one is put behind it (not counted
// in the result, but len points at it) whenever there is room, so that the
// buffer always holds a terminated text.  Returns true when it was put.
static bool TerminateCounted(Sink& s, int width) {
  StrMsg* m = s.msg;
  if (m == nullptr || !Room(s, width)) return false;
  memset(m->buf + s.pos, 0, static_cast<size_t>(width));
  return true;
}

// Converter flags decoded once; false for a call that cannot convert.
struct Mode {
  bool measure;
  bool counted;
  bool list;
  bool bigEndian;
};

static bool ReadMode(int flags, const StrMsg* msg, int count, Mode* mode) {
  mode->measure = (flags & STRCONV_MEASURE) != 0;
  mode->counted = (flags & STRCONV_COUNTED) != 0;
  mode->list = !mode->counted && (flags & STRCONV_LIST) != 0;
  mode->bigEndian = (flags & STRCONV_BIG_ENDIAN) != 0;
  if (!mode->measure && msg == nullptr) return false;
  return !(mode->counted && count <= 0);
}

// Where a text ends: plain text at its first NUL, a list at the second NUL
// in a row, counted input only at its count.
struct Ends {
  bool previousNul = false;
  bool lastNul = false;  // the last output was a NUL

  // After a NUL went out: true when the conversion ends with it.
  bool AfterNul(const Mode& mode) {
    lastNul = true;
    if (mode.counted) return false;
    if (!mode.list || previousNul) return true;
    previousNul = true;
    return false;
  }
  void AfterCharacter() {
    previousNul = false;
    lastNul = false;
  }
};

// Result of a completed conversion: len is the offset of the final NUL (of
// `width` bytes), or of the NUL put behind counted output without one.
static int Finish(Sink& s, StrMsg* msg, const Mode& mode, bool lastNul, int width) {
  if (s.pos > INT_MAX) return -1;
  if (!mode.measure) {
    if (mode.counted && !lastNul && TerminateCounted(s, width)) {
      msg->len = static_cast<int>(s.pos);
    } else {
      msg->len = s.pos >= width ? static_cast<int>(s.pos) - width : 0;
    }
  }
  return static_cast<int>(s.pos);
}

// ---- UTF-16 to UTF-8 ------------------------------------------------------

static uint32_t ReadUnit(const unsigned char* p, int64_t i, bool bigEndian) {
  const unsigned char* q = p + 2 * i;
  return bigEndian ? (uint32_t)q[0] << 8 | q[1] : (uint32_t)q[1] << 8 | q[0];
}

// The converter behind StrUtf16ToUtf8Ex.  `limitUnits` (< 0: none) bounds the
// input of list and plain mode: reaching it ends the text as if its
// terminating NULs had come.
static int Utf16ToUtf8(const void* source, int64_t limitUnits, StrMsg* msg, int count, int flags) {
  if (source == nullptr) return -1;
  const unsigned char* src = static_cast<const unsigned char*>(source);
  Mode mode;
  if (!ReadMode(flags, msg, count, &mode)) return -1;
  const bool counted = mode.counted;
  const bool list = mode.list;
  const bool bigEndian = mode.bigEndian;
  int64_t end = counted ? count : limitUnits;  // < 0: up to the terminating NUL(s)
  Sink s = {mode.measure ? nullptr : msg, 0, false};
  if (!mode.measure) PrepareTarget(msg, counted ? static_cast<int64_t>(count) + 1 : 0);

  int64_t i = 0;
  if ((flags & STRCONV_NO_BOM) == 0 && (end < 0 || end >= 1) && ReadUnit(src, 0, bigEndian) == 0xFEFF) i = 1;
  Ends ends;
  for (;;) {
    if (end >= 0 && i >= end) {
      if (counted) break;
      // Input bound reached without the terminators: supply them.
      static const unsigned char nul = 0;
      if (!PutBytes(s, &nul, 1)) return -1;
      if (list && !ends.previousNul && !PutBytes(s, &nul, 1)) return -1;
      ends.lastNul = true;
      break;
    }
    uint32_t u = ReadUnit(src, i++, bigEndian);
    unsigned char b[4];
    int k;
    if (u == 0) {
      b[0] = 0;
      if (!PutBytes(s, b, 1)) return -1;
      if (ends.AfterNul(mode)) break;
      continue;
    }
    ends.AfterCharacter();
    if (u < 0x80) {
      b[0] = static_cast<unsigned char>(u);
      k = 1;
    } else if (IsCarrier(u)) {
      b[0] = static_cast<unsigned char>(u - CARRIER_BASE);
      k = 1;
    } else if (u < 0x800) {
      b[0] = static_cast<unsigned char>(0xC0 | u >> 6);
      b[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      k = 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && (end < 0 || i < end) && ReadUnit(src, i, bigEndian) >= 0xDC00 &&
               ReadUnit(src, i, bigEndian) <= 0xDFFF) {
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (ReadUnit(src, i, bigEndian) - 0xDC00);
      i++;
      b[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
      b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      k = 4;
    } else {
      b[0] = static_cast<unsigned char>(0xE0 | u >> 12);
      b[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      k = 3;
    }
    if (!PutBytes(s, b, k)) return -1;
  }
  return Finish(s, msg, mode, ends.lastNul, 1);
}

int StrUtf16ToUtf8Ex(const void* src, StrMsg* msg, int count, int flags) {
  return Utf16ToUtf8(src, -1, msg, count, flags);
}

int StrUtf16ToUtf8(char* dst, const uint16_t* src, int size) {
  if (dst == nullptr || size < 0) return 0;
  dst[0] = '\0';
  if (src == nullptr) return 0;
  StrMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.buf = dst;
  msg.size = size + 1;
  Utf16ToUtf8(src, -1, &msg, 0, STRCONV_NO_BOM);
  return msg.len;
}

char* StrUtf16ToUtf8Dup(const uint16_t* src) {
  if (src == nullptr) return nullptr;
  StrMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.flags = STRMSG_OWNED;
  if (Utf16ToUtf8(src, -1, &msg, 0, STRCONV_NO_BOM) < 0) {
    StrMsgFreeBuffersL(&msg);
    return nullptr;
  }
  return msg.buf;
}

char* StrUtf16ToUtf8DupSafe(const uint16_t* src) {
  static const uint16_t empty[1] = {0};
  return StrUtf16ToUtf8Dup(src != nullptr ? src : empty);
}

int StrUtf16Utf8Length(const uint16_t* src) {
  if (src == nullptr) return 0;
  int n = Utf16ToUtf8(src, -1, nullptr, 0, STRCONV_MEASURE | STRCONV_NO_BOM);
  return n > 0 ? n - 1 : 0;
}

char* WStrToUtf8Dup(const uint16_t* src) {
  static const uint16_t empty[1] = {0};
  if (src == nullptr) src = empty;
  int64_t units = 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(src);
  while (b[2 * units] != 0 || b[2 * units + 1] != 0) units++;
  int64_t size = units * 3 + 1;
  if (size > INT_MAX) return nullptr;
  char* out = static_cast<char*>(safe_malloc(static_cast<size_t>(size), rcsid, __LINE__));
  StrUtf16ToUtf8(out, src, static_cast<int>(size - 1));
  return out;
}

char* StrDupEx(const void* s, int wide) {
  if (wide != 0) return WStrToUtf8Dup(static_cast<const uint16_t*>(s));
  return StrDup(static_cast<const char*>(s));
}

// ---- UTF-8 to UTF-16 ------------------------------------------------------

static bool IsContinuation(const unsigned char* s, int64_t i, int64_t end) {
  return (end < 0 || i < end) && (s[i] & 0xC0) == 0x80;
}

int StrUtf8ToUtf16Ex(const char* source, StrMsg* msg, int count, int flags) {
  if (source == nullptr) return -1;
  const unsigned char* src = reinterpret_cast<const unsigned char*>(source);
  Mode mode;
  if (!ReadMode(flags, msg, count, &mode)) return -1;
  const bool counted = mode.counted;
  const bool bigEndian = mode.bigEndian;
  int64_t end = counted ? count : -1;
  Sink s = {mode.measure ? nullptr : msg, 0, false};
  if (!mode.measure) PrepareTarget(msg, (static_cast<int64_t>(count) + 2) / 3 * 2 * 2);

  int64_t i = 0;
  if ((flags & STRCONV_NO_BOM) == 0 && (end < 0 || end >= 3) && src[0] == 0xEF && src[1] == 0xBB && src[2] == 0xBF) {
    i = 3;
  }
  if ((flags & STRCONV_WRITE_BOM) != 0 && !PutUnit(s, 0xFEFF, bigEndian)) return -1;
  Ends ends;
  while (end < 0 || i < end) {
    uint32_t c = src[i];
    if (c == 0) {
      i++;
      if (!PutUnit(s, 0, bigEndian)) return -1;
      if (ends.AfterNul(mode)) break;
      continue;
    }
    ends.AfterCharacter();
    uint32_t cp;
    int used = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && IsContinuation(src, i + 1, end)) {
      cp = (c & 0x1F) << 6 | (src[i + 1] & 0x3F);
      used = 2;
    } else if (c >= 0xE0 && c <= 0xEF && IsContinuation(src, i + 1, end) && IsContinuation(src, i + 2, end) &&
               (cp = (c & 0x0F) << 12 | (src[i + 1] & 0x3Fu) << 6 | (src[i + 2] & 0x3F)) >= 0x800 &&
               !(cp >= 0xD800 && cp <= 0xDFFF) && !IsCarrier(cp)) {
      used = 3;
    } else if (c >= 0xF0 && c <= 0xF7 && IsContinuation(src, i + 1, end) && IsContinuation(src, i + 2, end) &&
               IsContinuation(src, i + 3, end) &&
               (cp = (c & 0x07) << 18 | (src[i + 1] & 0x3Fu) << 12 | (src[i + 2] & 0x3Fu) << 6 | (src[i + 3] & 0x3F)) >=
                   0x10000 &&
               cp <= 0x10FFFF) {
      used = 4;
    } else {
      cp = CARRIER_BASE + c;
    }
    i += used;
    if (cp >= 0x10000) {
      if (!PutUnit(s, 0xD800 + ((cp - 0x10000) >> 10), bigEndian)) return -1;
      if (!PutUnit(s, 0xDC00 + ((cp - 0x10000) & 0x3FF), bigEndian)) return -1;
    } else if (!PutUnit(s, cp, bigEndian)) {
      return -1;
    }
  }
  return Finish(s, msg, mode, ends.lastNul, 2);
}

uint16_t* StrUtf8ToUtf16Dup(const char* src) {
  if (src == nullptr) return nullptr;
  StrMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.flags = STRMSG_OWNED;
  if (StrUtf8ToUtf16Ex(src, &msg, 0, STRCONV_NO_BOM) < 0) {
    StrMsgFreeBuffersL(&msg);
    return nullptr;
  }
  return reinterpret_cast<uint16_t*>(msg.buf);
}

uint16_t* StrUtf8ToUtf16DupSafe(const char* src) { return StrUtf8ToUtf16Dup(src != nullptr ? src : ""); }

int StrUtf8Utf16Length(const char* src) {
  if (src == nullptr) return 0;
  int n = StrUtf8ToUtf16Ex(src, nullptr, 0, STRCONV_MEASURE | STRCONV_NO_BOM);
  return n >= 2 ? n / 2 - 1 : 0;
}

int StrUtf8ToUtf16(uint16_t* dst, const char* src, int units) {
  if (dst == nullptr || units < 0) return 0;
  StrMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.buf = reinterpret_cast<char*>(dst);
  msg.size = (units + 1) * 2;
  StrUtf8ToUtf16Ex(src != nullptr ? src : "", &msg, 0, STRCONV_NO_BOM);
  return msg.len / 2;
}

int StrUtf8ToUtf16N(uint16_t* dst, const char* src, int units, int n) {
  if (dst == nullptr || units < 0) return 0;
  StrMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.buf = reinterpret_cast<char*>(dst);
  msg.size = (units + 1) * 2;
  if (src == nullptr || StrUtf8ToUtf16Ex(src, &msg, n, STRCONV_COUNTED | STRCONV_NO_BOM) < 0) {
    memset(dst, 0, sizeof *dst);
    return 0;
  }
  return msg.len / 2;
}

// ---- Whole texts arriving in UTF-16 ----------------------------------------

int StrMsgFromUtf16L(StrMsg* msg) {
  if (msg == nullptr) return 0;
  char* text = StrMsgTextL(msg);
  if (text == nullptr) return 0;
  int limit = StrMsgTextLimit(msg);
  if (limit >= 0 && limit < 2) return 0;
  int bom = StrUtf16BomType(text);
  if (bom == 0) return 0;
  DbgFcnIn(rcsid, __LINE__, "StrMsgFromUtf16L", 99, "bom:%d", bom);
  StrMsg converted;
  memset(&converted, 0, sizeof converted);
  converted.flags = STRMSG_OWNED;
  int r = Utf16ToUtf8(text, limit < 0 ? -1 : limit / 2, &converted, 0,
                      STRCONV_LIST | (bom == 2 ? STRCONV_BIG_ENDIAN : 0));
  // The converted text is kept like a received body, with zero bytes behind
  // it: it may itself start like a UTF-16 text again (raw-byte carriers
  // U+EEFF U+EEFE give the bytes FF FE), and a reader without its length
  // must find its end inside the buffer.
  if (r >= 0) {
    int64_t end = static_cast<int64_t>(converted.len) + 1;
    if (end + DYNBUF_BODY_PAD > INT_MAX ||
        DynBufChkSizeL(&converted, static_cast<int>(end) + DYNBUF_BODY_PAD, DYNBUF_KEEP) < 0) {
      r = -1;
    } else {
      memset(converted.buf + end, 0, DYNBUF_BODY_PAD);
    }
  }
  if (r < 0) {
    StrMsgFreeBuffersL(&converted);
    DbgFcnOut(rcsid, __LINE__, "StrMsgFromUtf16L", 99, "(int) %d", -1);
    return -1;
  }
  if (msg->received == nullptr && (msg->flags & STRMSG_OWNED) != 0) {
    if (msg->buf != nullptr) safe_free(msg->buf, rcsid, __LINE__);
    msg->buf = converted.buf;
    msg->size = converted.size;
    msg->len = converted.len;
  } else {
    StrMsgDropReceivedL(msg);
    msg->received = converted.buf;
    msg->receivedSize = converted.size;
    msg->flags |= STRMSG_RECV_OWNED;
  }
  DbgFcnOut(rcsid, __LINE__, "StrMsgFromUtf16L", 99, "(int) %d", 1);
  return 1;
}

int CmnFileFromUtf16(char** file, int64_t* size, int flags) {
  if (file == nullptr || *file == nullptr || size == nullptr || *size < 2) return 0;
  int bom = StrUtf16BomType(*file);
  if (bom == 0) return 0;
  if (*size / 2 > INT_MAX) return -1;
  DbgFcnIn(rcsid, __LINE__, "CmnFileFromUtf16", 99, "size:%lld, flags:0x%X", static_cast<long long>(*size), flags);
  StrMsg converted;
  memset(&converted, 0, sizeof converted);
  converted.flags = STRMSG_OWNED;
  int r = Utf16ToUtf8(*file, -1, &converted, static_cast<int>(*size / 2),
                      STRCONV_COUNTED | (bom == 2 ? STRCONV_BIG_ENDIAN : 0));
  if (r < 0) {
    StrMsgFreeBuffersL(&converted);
    DbgFcnOut(rcsid, __LINE__, "CmnFileFromUtf16", 99, "(int) %d", -1);
    return -1;
  }
  safe_free(*file, rcsid, __LINE__);
  if ((flags & CMN_UTF16_SHRINK) != 0) {
    // Keep the terminating NUL that a counted conversion may have put behind.
    size_t keep = static_cast<size_t>(r) + (r > 0 && converted.buf[r - 1] == '\0' ? 0 : 1);
    if (keep < static_cast<size_t>(converted.size)) safe_realloct(&converted.buf, keep, rcsid, __LINE__);
  }
  *file = converted.buf;
  *size = r;
  DbgFcnOut(rcsid, __LINE__, "CmnFileFromUtf16", 99, "(int) %d", 1);
  return 1;
}

// ---- Marks and classification ----------------------------------------------

int StrUtf16BomType(const void* p) {
  if (p == nullptr) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  if (b[0] == 0xFF && b[1] == 0xFE) return 1;
  if (b[0] == 0xFE && b[1] == 0xFF) return 2;
  return 0;
}

int StrHasUtf8Bom(const char* p) {
  if (p == nullptr) return 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 1 : 0;
}

static uint32_t UnitAt(const uint16_t* p, int64_t i) { return ReadUnit(reinterpret_cast<const unsigned char*>(p), i, false); }

int WStrCharClass(const uint16_t* p, int limit) {
  int cls = limit;
  if (limit == 0) {
    limit = 20;
  } else if (limit == -1) {
    cls = 0;
    limit = 0;
  }
  if (p == nullptr) return cls;
  for (int64_t i = 0; cls <= limit; i++) {
    uint32_t u = UnitAt(p, i);
    if (u == 0) break;
    int c = u < 0x80 ? 7 : u < 0x100 ? 8 : (u >= 0xD800 && u <= 0xDBFF) ? 20 : 16;
    if (c > cls) cls = c;
  }
  return cls;
}

int WStrHasRawBytes(const uint16_t* p) {
  if (p == nullptr) return 0;
  for (int64_t i = 0;; i++) {
    uint32_t u = UnitAt(p, i);
    if (u == 0) return 0;
    if (IsCarrier(u)) return 1;
  }
}

int StrIsAscii(const char* p) {
  if (p == nullptr) return 1;
  for (const unsigned char* b = reinterpret_cast<const unsigned char*>(p); *b != 0; b++) {
    if (*b >= 0x80) return 0;
  }
  return 1;
}

int WStrIsNarrow(const uint16_t* p) {
  if (p == nullptr) return 1;
  for (int64_t i = 0;; i++) {
    uint32_t u = UnitAt(p, i);
    if (u == 0) return 1;
    if ((u >> 8) != 0) return 0;
  }
}
