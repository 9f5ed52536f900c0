// String-message parsing: attaching a text, walking its fields, typed parse,
// the raw id and the debug dump.
//
// The parse state is the cursor alone: it points at the byte after the NUL of
// the field read last, so the next byte is either the blank of the next field
// or the message's final NUL.  Every read stays inside the bound the record
// knows for its text (StrMsgTextLimit): a body received from a peer that lacks
// its final NULs ends the message instead of running past the received bytes.
#include <cinttypes>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strconv.h"
#include "cmn/msg/strmsg.h"
#include "cmn/msg/strmsgint.h"
#include "cmn/msg/strutf.h"
#include "cmn/text/strfmt.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/strparse.cpp#1 $";

#define STRMSG_DUMP_LIMIT 80

// ---- Attaching and walking ------------------------------------------------

static int ParseInit(StrMsg* msg, char* text, int length) {
  if (msg == nullptr) return -1;
  if (text != nullptr) {
    if (text == msg->buf && (length < 0 || msg->received != nullptr)) {
      // The build buffer is parsed where it is; while a received text is
      // attached, that text is what a parse reads.  Nothing is dropped, so
      // fields the caller took from the received text stay valid.
    } else if (text == msg->received) {
      if (length >= 0 && (msg->receivedSize <= 0 || length < msg->receivedSize)) msg->receivedSize = length;
    } else {
      StrMsgDropReceivedL(msg);
      msg->received = text;
      msg->receivedSize = length >= 0 ? length : 0;
    }
  }
  msg->cursor = nullptr;
  if (StrMsgFromUtf16L(msg) < 0) return -1;
  char* t = StrMsgTextL(msg);
  if (t == nullptr) return -1;
  int limit = StrMsgTextLimit(msg);
  bool ok = false;
  int id = StrMsgLeadingId(t, limit, &ok);
  if (!ok) return -1;
  const char* nul = limit < 0 ? t + strlen(t)
                              : static_cast<const char*>(memchr(t, '\0', static_cast<size_t>(limit)));
  if (nul == nullptr) return -1;
  msg->cursor = const_cast<char*>(nul) + 1;
  return id;
}

int StrParseInitL(StrMsg* msg, char* text) { return ParseInit(msg, text, -1); }

int StrParseInitL(StrMsg* msg, char* text, int length) {
  // No valid byte holds no id; a bound of 0 would also read as "unbounded".
  if (text == nullptr || length <= 0) {
    if (msg != nullptr) msg->cursor = nullptr;
    return -1;
  }
  return ParseInit(msg, text, length);
}

int StrParseInit(char* text) { return StrParseInitL(StrMsgGetPtd(), text); }

char* StrParseNextL(StrMsg* msg) {
  if (msg == nullptr || msg->cursor == nullptr) return nullptr;
  char* text = StrMsgTextL(msg);
  if (text == nullptr || msg->cursor < text) return nullptr;
  int limit = StrMsgTextLimit(msg);
  char* end = limit < 0 ? nullptr : text + limit;
  if (end != nullptr && msg->cursor >= end) return nullptr;
  if (*msg->cursor == '\0') return nullptr;
  char* start = msg->cursor + 1;
  char* nul;
  if (end == nullptr) {
    nul = start + strlen(start);
  } else {
    if (start >= end) return nullptr;
    nul = static_cast<char*>(memchr(start, '\0', static_cast<size_t>(end - start)));
    if (nul == nullptr) return nullptr;
  }
  msg->cursor = nul + 1;
  return start;
}

char* StrParseNext(void) { return StrParseNextL(StrMsgGetPtd()); }

// ---- Typed parse ----------------------------------------------------------

static int ParseFormatError(const char* type, const char* position) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "[%s] Format error. Format:'%s', position:'%s'", "StrParseMessageImpl", type != nullptr ? type : "",
           position);
  return -1;
}

// "%lf" of a field written with '.' as the decimal point whatever the locale.
static bool ParseDouble(const char* field, double* out) {
  std::string text(field, strnlen(field, 320));
  const char* point = localeconv()->decimal_point;
  if (point != nullptr && *point != '\0' && strcmp(point, ".") != 0) {
    size_t at = text.find('.');
    if (at != std::string::npos) text.replace(at, 1, point);
  }
  return sscanf(text.c_str(), "%lf", out) == 1;
}

// One sscanf conversion of a field into `dst`, or into a scratch place when
// the caller drops the value.
template <class T>
static bool ScanInto(const char* field, const char* format, T* dst) {
  T scratch;
  return sscanf(field, format, dst != nullptr ? dst : &scratch) == 1;
}

static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int StrParseMessageImpl(StrMsg* msg, int flags, const char* type, va_list args) {
  if (msg == nullptr) msg = StrMsgGetPtd();
  const bool tolerant = flags == STRMSG_TOLERANT;
  int count = 0;
  if (type == nullptr) return tolerant ? 0 : 0;
  const char* p = type;
  for (;;) {
    while (IsBlank(*p)) p++;
    if (*p == '\0') break;
    char* field = StrParseNextL(msg);
    if (field == nullptr) {
      if (tolerant) return count;
      return ParseFormatError(type, "StrParseNextL==NULL");
    }
    if (*p != '%') return ParseFormatError(type, p);
    p++;
    if (*p == '*') {
      p = strchr(p, '%');
      if (p == nullptr) p = type + strlen(type);
      continue;
    }
    bool ok = true;
    const char* last = p;  // the item's last letter, named when its conversion fails
    switch (*p) {
      case 'd': {
        int* dst = va_arg(args, int*);
        int value;
        if (StrScanQuickInt(field, &value)) {
          if (dst != nullptr) *dst = value;
        } else {
          ok = ScanInto(field, "%d", dst);
        }
        p++;
        break;
      }
      case 'u': {
        unsigned* dst = va_arg(args, unsigned*);
        unsigned value;
        if (StrScanQuickUInt(field, &value)) {
          if (dst != nullptr) *dst = value;
        } else {
          ok = ScanInto(field, "%u", dst);
        }
        p++;
        break;
      }
      case 'O':
        ok = StrToInt64m(field, va_arg(args, int64_t*)) == 1;
        p++;
        break;
      case 'l':
        if (p[1] == 'd') {
          ok = ScanInto(field, "%ld", va_arg(args, long*));
          last = p + 1;
          p += 2;
        } else if (p[1] == 'l' && (p[2] == 'd' || p[2] == 'u')) {
          ok = StrToInt64m(field, va_arg(args, int64_t*)) == 1;
          last = p + 2;
          p += 3;
        } else {
          // "%lu", and "%l" followed by anything else: the next character
          // starts the next item.
          ok = ScanInto(field, "%lu", va_arg(args, unsigned long*));
          if (p[1] == 'u') last = p + 1;
          p += p[1] == 'u' ? 2 : 1;
        }
        break;
      case 'f': {
        double* dst = va_arg(args, double*);
        double scratch;
        ok = ParseDouble(field, dst != nullptr ? dst : &scratch);
        p++;
        break;
      }
      case 'p':
        ok = ScanInto(field, "%p", va_arg(args, void**));
        p++;
        break;
      case 's': {
        // The destination comes with its capacity: a field that does not fit
        // fails instead of overflowing the caller's buffer.
        char* dst = va_arg(args, char*);
        size_t capacity = va_arg(args, size_t);
        if (dst != nullptr) {
          size_t length = strlen(field);
          if (length >= capacity) {
            ok = false;
          } else {
            memcpy(dst, field, length + 1);
          }
        }
        p++;
        break;
      }
      case 'm':
        if (p[1] != 's') return ParseFormatError(type, p);
        {
          char** dst = va_arg(args, char**);
          if (dst != nullptr) *dst = field;
        }
        last = p + 1;
        p += 2;
        break;
      default:
        return ParseFormatError(type, p);
    }
    if (!ok) return ParseFormatError(type, last);
    count++;
  }
  return tolerant ? count : 0;
}

int StrParseMessageVAL(StrMsg* msg, const char* type, va_list args) { return StrParseMessageImpl(msg, 0, type, args); }

int StrParseMessageArgs(StrMsg* msg, int flags, const char* type, ...) {
  va_list ap;
  va_start(ap, type);
  int r = StrParseMessageImpl(msg, flags, type, ap);
  va_end(ap);
  return r;
}

// ---- Field lists ----------------------------------------------------------

int StrParseFieldsVAL(StrMsg* msg, int n, va_list args) {
  if (msg == nullptr) return -1;
  char* saved = msg->cursor;
  for (int i = 0; i < n; i++) {
    char** dst = va_arg(args, char**);
    char* field = StrParseNextL(msg);
    if (field == nullptr) {
      msg->cursor = saved;
      return -1;
    }
    if (dst != nullptr) *dst = field;
  }
  return 0;
}

int StrParseFieldsL(StrMsg* msg, int n, ...) {
  va_list ap;
  va_start(ap, n);
  int r = StrParseFieldsVAL(msg, n, ap);
  va_end(ap);
  return r;
}

int StrParseFields(int n, ...) {
  va_list ap;
  va_start(ap, n);
  int r = StrParseFieldsVAL(StrMsgGetPtd(), n, ap);
  va_end(ap);
  return r;
}

int StrParseFieldPtrsVAL(StrMsg* msg, char** first, va_list args) {
  int count = 0;
  bool exhausted = msg == nullptr;
  for (char** dst = first; dst != nullptr; dst = va_arg(args, char**)) {
    char* field = exhausted ? nullptr : StrParseNextL(msg);
    if (field == nullptr) exhausted = true;
    *dst = field;
    if (field != nullptr) count++;
  }
  return count;
}

int StrParseFieldPtrsL(StrMsg* msg, char** first, ...) {
  va_list ap;
  va_start(ap, first);
  int r = StrParseFieldPtrsVAL(msg, first, ap);
  va_end(ap);
  return r;
}

int StrParseFieldPtrs(char** first, ...) {
  va_list ap;
  va_start(ap, first);
  int r = StrParseFieldPtrsVAL(StrMsgGetPtd(), first, ap);
  va_end(ap);
  return r;
}

int StrParseArrayL(StrMsg* msg, int n, char** fields) {
  if (fields == nullptr) return -1;
  for (int i = 0; i < n; i++) {
    fields[i] = StrParseNextL(msg);
    if (fields[i] == nullptr) return -1;
  }
  return 0;
}

int StrParseArray(int n, char** fields) { return StrParseArrayL(StrMsgGetPtd(), n, fields); }

// ---- Raw id ---------------------------------------------------------------

int StrParseMessageID(const char* text) {
  DbgFcnIn(rcsid, __LINE__, "StrParseMessageID", 99, "text:%p", static_cast<const void*>(text));
  int id = -1;
  if (text != nullptr) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
    char head[16] = "";
    if (b[0] == 0xFF && b[1] == 0xFE) {
      WStrToStr(head, reinterpret_cast<const uint16_t*>(text + 2), 10);
      id = StrToIntDef(head, -1);
    } else if (!(b[0] == 0xFE && b[1] == 0xFF)) {
      size_t n = strnlen(text, 10);
      memcpy(head, text, n);
      head[n] = '\0';
      id = StrToIntDef(head, -1);
    }
  }
  DbgFcnOut(rcsid, __LINE__, "StrParseMessageID", 99, "(int) %d", id);
  return id;
}

// ---- Debug dump -----------------------------------------------------------

void StrMsgPrintLine(int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

void StrParseMessageToDebugsL(StrMsg* msg, const char* text, int level, const char* title, const char* prefix,
                              int flags) {
  if (cmnGlobal == nullptr || cmnGlobal->traceActive == 0 || !DbgIsLevelOn(level)) return;
  const bool toStdout = (flags & STRMSG_DEBUG_STDOUT) != 0;
  auto print = [&](const char* format, const char* a, const char* b) {
    if (toStdout) {
      StrMsgPrintLine(level, format, a, b);
    } else {
      DbgPlain(level, format, a, b);
    }
  };
  char* t = const_cast<char*>(text);
  int limit = -1;
  if (t == nullptr && msg != nullptr) t = StrMsgTextL(msg);
  if (t != nullptr && msg != nullptr) {
    if (t == msg->received) {
      limit = msg->receivedSize > 0 ? msg->receivedSize : -1;
    } else if (t == msg->buf) {
      limit = StrMsgBufLimit(msg);
    }
  }
  if (t == nullptr) {
    DbgPlain(level, "StrParseMessageToDebugs: strMsg==NULL");
    return;
  }
  // A private record, so that the caller's cursor stays where it is.
  StrMsg priv;
  memset(&priv, 0, sizeof priv);
  int id = limit < 0 ? StrParseInitL(&priv, t) : StrParseInitL(&priv, t, limit);
  int dumpSize;
  if (id == -1) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgDumpStack(-2);
    DbgPlain(-2, "[%s] INVALID MESSAGE (-1)", "StrParseMessageToDebugsL");
    // The end of an unreadable text is unknown: dump up to its first NUL.
    size_t bound = limit < 0 ? STRMSG_DUMP_LIMIT + 1 : static_cast<size_t>(limit);
    size_t n = strnlen(t, bound);
    dumpSize = static_cast<int>(n < bound ? n + 1 : n);
  } else {
    if (flags != 0) print("+===== START [%s] %s", CmnMsgIdName(id), title != nullptr ? title : "");
    for (char* field = StrParseNextL(&priv); field != nullptr; field = StrParseNextL(&priv)) {
      print("%s%s", prefix != nullptr ? prefix : "", field);
    }
    if (flags != 0) print("%s%s", "+===== END", "");
    dumpSize = StrMsgSizeN(t, limit);
  }
  int binaryLevel = level + 300;
  if (DbgIsLevelOn(binaryLevel)) {
    DbgPlain(binaryLevel, "%s", "");
    DbgPlain(binaryLevel, "BINARY MESSAGE DUMP:");
    if (dumpSize > STRMSG_DUMP_LIMIT) {
      DbgPlain(binaryLevel, "Note: Message size exceeds %d bytes => output limited.", STRMSG_DUMP_LIMIT);
      dumpSize = STRMSG_DUMP_LIMIT;
    }
    DbgDumpBuffer(binaryLevel, t, dumpSize);
  }
  StrMsgFreeBuffersL(&priv);
}

void StrParseMessageToDebugs(const char* text, int level, const char* title, const char* prefix, int flags) {
  if (cmnGlobal == nullptr || cmnGlobal->traceActive == 0 || !DbgIsLevelOn(level)) return;
  StrParseMessageToDebugsL(StrMsgGetPtd(), text, level, title, prefix, flags);
}
