// String-message records: lifecycle, attaching texts, building.
//
// Invariant of a record being built: buf[len] is the final NUL, so the message
// is complete after every call; the first field (the id) is written without a
// blank, every later one overwrites the final NUL with its blank.  The mark
// remembers where the current run of appends began, so that a failed typed or
// list append can remove every field it added.
#include "cmn/msg/strmsg.h"

#include <cinttypes>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/strmsgint.h"
#include "cmn/report/erh.h"
#include "cmn/text/strfmt.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Builds string messages, an id followed by blank-led and NUL-ended fields, and manages the two
// texts a record can hold: the buffer being built and a received text. Start resets the record and
// appends the id; the typed, list and plain appends all end in StrMsgAppendL, which asks
// DynBufChkSizeL for room. When that fails, StrMsgFlushL passes the finished part to the overflow
// callback and moves the rest down behind the id. Ownership is kept in flags, separately for each
// text. Functions without a record argument mostly work on the context record from StrMsgGetPtd.
static const char rcsid[] = "$Id: /src/lib/cmn/strmsg.cpp#1 $";

// ---- Context record -------------------------------------------------------

static StrMsg strMsgBlock;

// The context flag makes StrMsgDelete leave this record alone.
void StrMsgPtdInit(void* instance) { static_cast<StrMsg*>(instance)->flags = STRMSG_CONTEXT; }

// Releases the owned texts but not the record itself.
void StrMsgPtdFree(void* instance, int) { StrMsgFreeBuffersL(static_cast<StrMsg*>(instance)); }

const PtdDescriptor StrMsgPtd = {"StrMsgPtd", &strMsgBlock, sizeof(StrMsg), StrMsgPtdInit, nullptr, StrMsgPtdFree,
                                 nullptr};

// The result is never NULL, so the wrappers below pass it on unchecked.
StrMsg* StrMsgGetPtd(void) {
  StrMsg* msg = static_cast<StrMsg*>(CmnCtxGet(&StrMsgPtd, CMN_SLOT_STRMSG));
  if (msg != nullptr) return msg;
  // Without a slot table there is no context; a process-wide record serves.
  static StrMsg fallback = {STRMSG_CONTEXT, 0, nullptr, 0, 0, nullptr, nullptr, 0};
  return &fallback;
}

void StrMsgPtdRelease(void) {
  if (cmnGlobal != nullptr) CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_STRMSG);
}

// ---- Lifecycle and accessors ----------------------------------------------

StrMsg* StrMsgNew(void) {
  StrMsg* msg = static_cast<StrMsg*>(safe_calloc(1, sizeof(StrMsg), rcsid, __LINE__));
  // The heap flag is what later lets StrMsgDelete free the record itself. No buffer is owned yet;
  // StrMsgResetL sets that flag when building starts without caller data.
  msg->flags = STRMSG_HEAP;
  return msg;
}

// Clears pointers and flags without freeing anything, so it suits a new record, not one that still
// owns texts.
void StrMsgInitL(StrMsg* msg) {
  if (msg != nullptr) memset(msg, 0, sizeof *msg);
}

// The owned flag stays set with a NULL buffer, so a second call does nothing and building can go
// on with a buffer of the record's own.
static void FreeBuf(StrMsg* msg) {
  if ((msg->flags & STRMSG_OWNED) != 0 && msg->buf != nullptr) {
    safe_free(msg->buf, rcsid, __LINE__);
    msg->buf = nullptr;
    msg->size = 0;
    msg->len = 0;
  }
}

void StrMsgFreeBuffersL(StrMsg* msg) {
  if (msg == nullptr) return;
  FreeBuf(msg);
  if ((msg->flags & STRMSG_RECV_OWNED) != 0 && msg->received != nullptr) {
    safe_free(msg->received, rcsid, __LINE__);
    msg->received = nullptr;
    msg->receivedSize = 0;
  }
}

// A context record is left untouched. A record without the heap flag loses its owned texts, but
// neither it nor the holder is cleared.
void StrMsgDelete(StrMsg** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  StrMsg* msg = *holder;
  if ((msg->flags & STRMSG_CONTEXT) != 0) return;
  StrMsgFreeBuffersL(msg);
  if ((msg->flags & STRMSG_HEAP) != 0) {
    safe_free(msg, rcsid, __LINE__);
    *holder = nullptr;
  }
}

// A received text takes precedence over the buffer being built.
char* StrMsgTextL(StrMsg* msg) {
  if (msg == nullptr) return nullptr;
  return msg->received != nullptr ? msg->received : msg->buf;
}
char* StrMsgText(void) { return StrMsgTextL(StrMsgGetPtd()); }

char* StrMsgBufferL(StrMsg* msg) { return msg != nullptr ? msg->buf : nullptr; }
char* StrMsgBuffer(void) { return StrMsgBufferL(StrMsgGetPtd()); }

int StrMsgSendSizeL(StrMsg* msg) {
  if (msg == nullptr || msg->len == 0) return 0;
  // len is the index of the final NUL, so the size is one more: "15", "a" has len 6 and takes 7
  // bytes.
  return msg->len + 1;
}

// Returns the total size including the final NUL, found where a field's NUL is followed directly
// by another. For "15\0 a\0\0" the NUL at 2 is followed by a blank, the one at 5 by a NUL at 6,
// giving 7. A negative limit means the size is unknown and the text must be properly ended.
int StrMsgSizeN(const char* text, int limit) {
  if (text == nullptr) return 0;
  int64_t pos = 0;
  for (;;) {
    const char* nul;
    if (limit < 0) {
      nul = text + pos + strlen(text + pos);
    } else {
      if (pos >= limit) return limit;
      nul = static_cast<const char*>(memchr(text + pos, '\0', static_cast<size_t>(limit - pos)));
      // The byte behind the NUL is read next, so it must lie inside the limit too; without an end
      // inside it, the limit itself is the answer.
      if (nul == nullptr || nul + 1 - text >= limit) return limit;
    }
    int64_t following = nul + 1 - text;
    if (text[following] == '\0') return static_cast<int>(following + 1);
    // Steps over the blank that leads the next field; an empty field then shows its NUL right
    // here.
    pos = following + 1;
  }
}

int StrMsgSize(const char* text) { return StrMsgSizeN(text, -1); }

// The final NUL at len must be inside the bound, hence len + 1. A size of 0 stands for unknown and
// does not cap it.
int StrMsgBufLimit(const StrMsg* msg) {
  if (msg->buf == nullptr) return 0;
  int64_t limit = static_cast<int64_t>(msg->len) + 1;
  if (limit < 1) limit = 1;
  if (msg->size > 0 && limit > msg->size) limit = msg->size;
  return static_cast<int>(limit);
}

int StrMsgTextLimit(const StrMsg* msg) {
  if (msg->received != nullptr) return msg->receivedSize > 0 ? msg->receivedSize : -1;
  return StrMsgBufLimit(msg);
}

// Compares start pointers only: a pointer into the middle of either text gives -1, unknown.
int StrMsgKnownBoundL(StrMsg* msg, const char* text) {
  if (msg == nullptr || text == nullptr) return -1;
  if (text == msg->received) return msg->receivedSize > 0 ? msg->receivedSize : -1;
  if (text == msg->buf) return StrMsgBufLimit(msg);
  return -1;
}

int StrMsgTextSizeL(StrMsg* msg) {
  if (msg == nullptr) return 0;
  return StrMsgSizeN(StrMsgTextL(msg), StrMsgTextLimit(msg));
}

int StrMsgBufferSizeL(StrMsg* msg) {
  if (msg == nullptr) return 0;
  return StrMsgSizeN(msg->buf, StrMsgBufLimit(msg));
}

// dst must hold StrMsgSize(text) bytes, both closing NULs included, and must not overlap the text.
void StrMsgCopyText(char* dst, const char* text) {
  if (dst == nullptr || text == nullptr) return;
  memcpy(dst, text, static_cast<size_t>(StrMsgSize(text)));
}

void StrMsgSetLimitedL(StrMsg* msg, int on) {
  if (msg == nullptr) return;
  if (on) {
    msg->flags |= STRMSG_LIMITED;
  } else {
    msg->flags &= ~STRMSG_LIMITED;
  }
}
void StrMsgSetLimited(int on) { StrMsgSetLimitedL(StrMsgGetPtd(), on); }

// Hands the buffer to the caller, who must release it. A buffer the record does not own is refused
// with NULL and stays attached.
char* StrMsgTakeBufferL(StrMsg* msg) {
  if (msg == nullptr || (msg->flags & STRMSG_OWNED) == 0) return nullptr;
  char* buf = msg->buf;
  msg->buf = nullptr;
  msg->size = 0;
  msg->len = 0;
  return buf;
}

char* StrMsgDetachL(StrMsg* msg) {
  if (msg == nullptr) return nullptr;
  // Without a received text the built buffer is handed over instead. A received text that is not
  // owned gives NULL and is not replaced by the buffer.
  if (msg->received == nullptr) return StrMsgTakeBufferL(msg);
  if ((msg->flags & STRMSG_RECV_OWNED) == 0) return nullptr;
  char* text = msg->received;
  msg->received = nullptr;
  msg->receivedSize = 0;
  msg->flags &= ~STRMSG_RECV_OWNED;
  return text;
}

// Moves the buffer, with its ownership, to the received side without copying. A received text
// already present blocks the move, so it cannot be lost.
void StrMsgKeepAsReceivedL(StrMsg* msg) {
  if (msg == nullptr || msg->received != nullptr || (msg->flags & STRMSG_OWNED) == 0 || msg->buf == nullptr) return;
  msg->received = msg->buf;
  // This is the buffer's capacity, not the message length; it later serves as the upper bound when
  // the text is measured.
  msg->receivedSize = msg->size;
  msg->flags |= STRMSG_RECV_OWNED;
  msg->buf = nullptr;
  msg->size = 0;
  msg->len = 0;
}
void StrMsgKeepAsReceived(void) { StrMsgKeepAsReceivedL(StrMsgGetPtd()); }

// Forgets a text owned by someone else and frees one owned here; the flag goes too, so that a
// later foreign text is not freed.
void StrMsgDropReceivedL(StrMsg* msg) {
  if (msg == nullptr) return;
  if ((msg->flags & STRMSG_RECV_OWNED) != 0 && msg->received != nullptr) safe_free(msg->received, rcsid, __LINE__);
  msg->flags &= ~STRMSG_RECV_OWNED;
  msg->received = nullptr;
  msg->receivedSize = 0;
}
void StrMsgDropReceived(void) { StrMsgDropReceivedL(StrMsgGetPtd()); }

void StrMsgTrimL(StrMsg* msg, int n) {
  if (msg == nullptr) return;
  if ((msg->flags & STRMSG_OWNED) != 0) {
    // The buffer and its contents stay when the size DynBufOptimizeSize gives for n is no smaller
    // than the present one. With n of 0 or less, an owned buffer is always released.
    if (n > 0 && msg->buf != nullptr && DynBufOptimizeSize(n, msg->flags) >= msg->size) return;
    if (msg->buf != nullptr) safe_free(msg->buf, rcsid, __LINE__);
  }
  // Reached for a foreign buffer as well, which is detached but not freed.
  msg->buf = nullptr;
  msg->size = 0;
  msg->len = 0;
}
void StrMsgTrim(int n) { StrMsgTrimL(StrMsgGetPtd(), n); }

void StrMsgSetMarkL(StrMsg* msg) {
  if (msg != nullptr) msg->mark = msg->len;
}
void StrMsgSetMark(void) { StrMsgSetMarkL(StrMsgGetPtd()); }

// Cuts the message back to the mark, which keeps its value. The NUL is stored only inside the
// known size; a size of 0 means unknown and does not prevent it.
void StrMsgRewindL(StrMsg* msg) {
  if (msg == nullptr) return;
  msg->len = msg->mark;
  if (msg->buf != nullptr && (msg->size == 0 || msg->len < msg->size)) msg->buf[msg->len] = '\0';
}
void StrMsgRewind(void) { StrMsgRewindL(StrMsgGetPtd()); }

// The callback is kept in the CmnPtd, not in a record, so it serves whichever record overflows.
void StrMsgSetOverflowCallback(StrMsgOverflowCallback callback, void* userData) {
  CmnPtd* ptd = CmnGetPtd();
  ptd->strMsgOverflowCallback = callback;
  ptd->strMsgOverflowData = userData;
}

// ---- Attaching ------------------------------------------------------------

void StrMsgSetBufferL(StrMsg* msg, char* data, int size, int len, int mode) {
  if (msg == nullptr) return;
  if ((msg->flags & STRMSG_OWNED) != 0) {
    // Attaching the buffer already held must not free it, as it remains in use under the new mode.
    if (msg->buf != nullptr && msg->buf != data) safe_free(msg->buf, rcsid, __LINE__);
    if ((mode & STRMSG_SET_OWNED) == 0) msg->flags &= ~STRMSG_OWNED;
  } else if ((mode & STRMSG_SET_OWNED) != 0) {
    msg->flags |= STRMSG_OWNED;
  }
  if ((mode & STRMSG_SET_LIMITED) != 0) {
    msg->flags |= STRMSG_LIMITED;
  } else {
    msg->flags &= ~STRMSG_LIMITED;
  }
  msg->buf = data;
  msg->size = size;
  if ((mode & STRMSG_SET_MEASURE) != 0) {
    // A measured total of 7 gives len 6, the index of the final NUL.
    int total = StrMsgSizeN(data, size > 0 ? size : -1);
    msg->len = total > 0 ? total - 1 : 0;
  } else {
    msg->len = len;
  }
}

int StrMsgLeadingId(const char* text, int limit, bool* ok) {
  // Every message is parsed from here: the common id, up to nine digits at
  // the start, is read without strtol, to the same value.
  auto digitAt = [text, limit](int i) { return (limit < 0 || i < limit) && text[i] >= '0' && text[i] <= '9'; };
  int quick = 0;
  int digits = 0;
  while (digits < 9 && digitAt(digits)) quick = quick * 10 + (text[digits++] - '0');
  // Nine digits reach at most 999999999, which fits an int. A tenth digit, a sign or a leading
  // blank goes to strtol below.
  if (digits >= 1 && !digitAt(digits)) {
    *ok = true;
    return quick;
  }
  // The copy gives strtol a NUL-ended text even when the limited text has none inside its bounds.
  char head[32];
  size_t n = 0;
  while (n < sizeof head - 1 && (limit < 0 || static_cast<int>(n) < limit) && text[n] != '\0') {
    head[n] = text[n];
    n++;
  }
  head[n] = '\0';
  // strtol returns 0 for "0" and also for text without a number, so a result of 0 counts only if
  // the text begins with '0'.
  long id = strtol(head, nullptr, 10);
  *ok = !(id == 0 && head[0] != '0');
  return static_cast<int>(id);
}

int StrMsgSetTextL(StrMsg* msg, char* text, int size) {
  if (msg == nullptr || text == nullptr) return -1;
  bool ok = false;
  // The id is checked before attaching, so a text without one leaves the record as it was. The
  // record does not take ownership of the text.
  int id = StrMsgLeadingId(text, size > 0 ? size : -1, &ok);
  if (!ok) return -1;
  StrMsgSetBufferL(msg, text, size, 0, STRMSG_SET_MEASURE);
  return id;
}
int StrMsgSetText(char* text, int size) { return StrMsgSetTextL(StrMsgGetPtd(), text, size); }

// NULL means the received text, or the current buffer if nothing was received. For the current
// buffer only len is measured again, leaving size and flags alone. Any other text is attached
// unowned, so a received text keeps a single owner.
void StrMsgAttachL(StrMsg* msg, char* text) {
  if (msg == nullptr) return;
  if ((text != nullptr && text == msg->buf) || (text == nullptr && msg->received == nullptr)) {
    int total = StrMsgSizeN(msg->buf, msg->size > 0 ? msg->size : -1);
    msg->len = total > 0 ? total - 1 : 0;
    return;
  }
  StrMsgSetBufferL(msg, text != nullptr ? text : msg->received, 0, 0, STRMSG_SET_MEASURE);
}
void StrMsgAttach(char* text) { StrMsgAttachL(StrMsgGetPtd(), text); }

int StrMsgCopyL(const char* src, int n, StrMsg* msg) {
  if (msg == nullptr || src == nullptr || src == msg->buf) return -1;
  // n counts the closing NULs; 0 asks for it to be measured.
  if (n == 0) n = StrMsgSize(src);
  // Keeps the sum with the padding within an int.
  if (n <= 0 || n > INT_MAX - DYNBUF_BODY_PAD) return -1;
  if (DynBufChkSizeL(msg, n + DYNBUF_BODY_PAD, DYNBUF_TAKE | DYNBUF_FRESH) < 0) return -1;
  memcpy(msg->buf, src, static_cast<size_t>(n));
  memset(msg->buf + n, 0, DYNBUF_BODY_PAD);
  // The last of the n bytes is taken as the final NUL, so later appends overwrite it with their
  // blank.
  msg->len = n - 1;
  return 0;
}

int StrMsgResetL(StrMsg* msg, char* data, int size, int limited) {
  if (msg == nullptr) return -1;
  StrMsgSetLimitedL(msg, limited == 1);
  if (data != nullptr) {
    // Must come before the owned flag is cleared, because FreeBuf releases only what the flag
    // marks as owned.
    FreeBuf(msg);
    msg->flags &= ~STRMSG_OWNED;
    msg->buf = data;
    msg->size = size;
  } else if ((msg->flags & STRMSG_OWNED) == 0) {
    msg->buf = nullptr;
    msg->size = 0;
    msg->flags |= STRMSG_OWNED;
  }
  msg->len = 0;
  // Two bytes hold the empty message; len stays 0, which tells StrMsgAppendL to write the first
  // field without a blank.
  if (DynBufChkSizeL(msg, 2, DYNBUF_FRESH) < 0) return -1;
  msg->buf[0] = '\0';
  msg->buf[1] = '\0';
  return 0;
}

// The record is returned by value but still refers to the caller's data, which must outlive it.
// The buffer is marked limited.
StrMsg StrMsgInitWithBuffer(char* data, int size) {
  StrMsg msg;
  memset(&msg, 0, sizeof msg);
  StrMsgResetL(&msg, data, size, 1);
  return msg;
}

// ---- Building -------------------------------------------------------------

int StrMsgStartExL(StrMsg* msg, char* data, int size, int id, int limited) {
  if (StrMsgResetL(msg, data, size, limited) < 0) return -1;
  char text[24];
  StrIntText(text, id);
  // With len 0 the id becomes the first field: id 15 gives "15\0\0" and len 3.
  return StrMsgAppendL(msg, text);
}

int StrMsgStartL(StrMsg* msg, char* data, int size, int id) {
  // A buffer supplied by the caller is treated as limited, one of the record's own is not.
  return StrMsgStartExL(msg, data, size, id, data != nullptr ? 1 : 0);
}
int StrMsgStart(char* data, int size, int id) { return StrMsgStartL(StrMsgGetPtd(), data, size, id); }
int StrMsgStartEx(char* data, int size, int id, int limited) {
  return StrMsgStartExL(StrMsgGetPtd(), data, size, id, limited);
}

// Bytes an append of a text of `textLength` needs, or -1 when no int holds it.
static int AppendNeed(const StrMsg* msg, size_t textLength) {
  // Blank, text, its NUL and the final NUL take textLength + 3 bytes, and one is spare: with len
  // 3, "a" asks for 8 and fills indexes up to 6. The 64-bit sum cannot wrap before the check.
  int64_t need = static_cast<int64_t>(msg->len) + static_cast<int64_t>(textLength) + 4;
  return need > INT_MAX ? -1 : static_cast<int>(need);
}

// NULL is appended as an empty field. The text must not lie in the record's own buffer, since a
// flush moves the contents before the copy.
int StrMsgAppendL(StrMsg* msg, const char* text) {
  if (msg == nullptr) return -1;
  if (text == nullptr) text = "";
  size_t length = strlen(text);
  int need = AppendNeed(msg, length);
  if (need < 0) return -1;
  if (DynBufChkSizeL(msg, need, 0) < 0) {
    // No room: hand off the finished part and try once more. A -2, as when there is nothing to
    // hand off, is reported as an overflow; a -1, as when no callback is set, fails without a
    // mark.
    int r = StrMsgFlushL(msg);
    if (r == -2) {
      ErhMark(STRMSG_ERR_OVERFLOW, 0, "DynBufChkSizeL", ERH_SEV_MAJOR, rcsid, __LINE__);
      return -1;
    }
    if (r == -1) return -1;
    // The flush has changed len, so the need is worked out again.
    need = AppendNeed(msg, length);
    if (need < 0 || DynBufChkSizeL(msg, need, 0) < 0) return -1;
  }
  // The blank replaces the old final NUL, whose place is taken by the one stored after the copy.
  if (msg->len > 0) msg->buf[msg->len++] = ' ';
  memcpy(msg->buf + msg->len, text, length + 1);
  msg->len += static_cast<int>(length) + 1;
  msg->buf[msg->len] = '\0';
  return 0;
}
int StrMsgAppend(const char* text) { return StrMsgAppendL(StrMsgGetPtd(), text); }

// Undoes every field appended since `len` and gives the mark back its value.
static void RollBack(StrMsg* msg, int len, int mark) {
  msg->len = len;
  msg->mark = mark;
  if (msg->buf != nullptr) msg->buf[len] = '\0';
}

// The list must end with a null pointer, which is why NULL cannot be passed as an empty field
// here.
int StrMsgAppendVAL(StrMsg* msg, const char* first, va_list args) {
  if (msg == nullptr) return -1;
  int oldLen = msg->len;
  int oldMark = msg->mark;
  // A mark already set is kept, so an overflow hands off only what lies before that earlier point.
  if (msg->mark == 0) msg->mark = msg->len;
  for (const char* text = first; text != nullptr; text = va_arg(args, const char*)) {
    if (StrMsgAppendL(msg, text) < 0) {
      RollBack(msg, oldLen, oldMark);
      return -1;
    }
  }
  return 0;
}

int StrMsgAppendListL(StrMsg* msg, const char* first, ...) {
  va_list ap;
  va_start(ap, first);
  int r = StrMsgAppendVAL(msg, first, ap);
  va_end(ap);
  return r;
}

int StrMsgAppendList(const char* first, ...) {
  va_list ap;
  va_start(ap, first);
  int r = StrMsgAppendVAL(StrMsgGetPtd(), first, ap);
  va_end(ap);
  return r;
}

// Unlike StrMsgAppendList it sets no mark and undoes nothing: fields added before a failure stay
// in the message.
int StrMsgAppendStrings(const char* first, ...) {
  StrMsg* msg = StrMsgGetPtd();
  va_list ap;
  va_start(ap, first);
  int r = 0;
  for (const char* text = first; text != nullptr; text = va_arg(ap, const char*)) {
    r = StrMsgAppendL(msg, text);
    if (r < 0) break;
  }
  va_end(ap);
  return r;
}

// The fields begin with the first variable argument and end at a null pointer. A failure leaves
// the part built so far.
int StrMsgBuildVAL(StrMsg* msg, char* data, int size, int id, va_list args) {
  if (StrMsgStartL(msg, data, size, id) < 0) return -1;
  for (const char* text = va_arg(args, const char*); text != nullptr; text = va_arg(args, const char*)) {
    if (StrMsgAppendL(msg, text) < 0) return -1;
  }
  return 0;
}

int StrMsgBuildL(StrMsg* msg, char* data, int size, int id, ...) {
  va_list ap;
  va_start(ap, id);
  int r = StrMsgBuildVAL(msg, data, size, id, ap);
  va_end(ap);
  return r;
}

int StrMsgBuild(char* data, int size, int id, ...) {
  va_list ap;
  va_start(ap, id);
  int r = StrMsgBuildVAL(StrMsgGetPtd(), data, size, id, ap);
  va_end(ap);
  return r;
}

// "%f" of `value` with '.' as the decimal point whatever the locale.
static std::string FormatDouble(double value) {
  // The longest "%f" text, the largest negative double, has a sign, 309 digits, the point and six
  // decimals: 317 characters.
  char text[400];
  snprintf(text, sizeof text, "%f", value);
  const char* point = localeconv()->decimal_point;
  const char* at = nullptr;
  // Searches for the whole point string, since a locale's decimal point may be longer than one
  // byte.
  if (point != nullptr && *point != '\0' && strcmp(point, ".") != 0) at = strstr(text, point);
  if (at == nullptr) return text;
  std::string out(text, static_cast<size_t>(at - text));
  out += '.';
  out += at + strlen(point);
  return out;
}

static void FormatError(const char* function, const char* type, const char* position) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "[%s] Format error. Format:'%s', position:'%s'", function, type != nullptr ? type : "",
           position != nullptr ? position : "");
}

// Each % item adds one field and white space between items is ignored: "%d %s" with 7 and "a" adds
// the fields "7" and "a". Other literal characters are a format error. On failure the fields
// already added are rolled back.
int StrMsgFAppendVAL(StrMsg* msg, const char* type, va_list args, int flags) {
  if (type == nullptr) return 0;
  if (msg == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "StrMsgFAppendVAL", 120, "type:%s, flags:%d", type, flags);
  int oldLen = msg->len;
  int oldMark = msg->mark;
  if (msg->mark == 0) msg->mark = msg->len;
  // In tolerant mode a NULL string adds no field at all; otherwise it adds an empty one, keeping
  // the field count fixed.
  const bool tolerant = flags == STRMSG_TOLERANT;
  const char* p = type;
  int result = 0;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
    if (*p == '\0') break;
    if (*p != '%') {
      FormatError("StrMsgFAppendVAL", type, p);
      result = -1;
      break;
    }
    p++;
    char text[64];
    std::string owned;
    const char* field = text;
    bool skip = false;
    switch (*p) {
      case 'd':
      case 'i':
        StrIntText(text, va_arg(args, int));
        p++;
        break;
      case 'u':
        StrUIntText(text, va_arg(args, unsigned int));
        p++;
        break;
      case 'O': {
        uint64_t v = static_cast<uint64_t>(va_arg(args, int64_t));
        // One field holds both halves, the low one first: 0x100000002 gives "2 1".
        snprintf(text, sizeof text, "%u %u", static_cast<unsigned>(v & 0xFFFFFFFFu), static_cast<unsigned>(v >> 32));
        p++;
        break;
      }
      case 'l':
        // Each branch must read exactly the argument type its letters name, or the items after it
        // would take wrong values.
        if (p[1] == 'd') {
          StrIntText(text, va_arg(args, long));
          p += 2;
        } else if (p[1] == 'l' && p[2] == 'd') {
          StrIntText(text, va_arg(args, long long));
          p += 3;
        } else if (p[1] == 'l' && p[2] == 'u') {
          StrUIntText(text, va_arg(args, unsigned long long));
          p += 3;
        } else {
          // "%lu", and "%l" followed by anything else: the next character
          // starts the next item.
          StrUIntText(text, va_arg(args, unsigned long));
          p += p[1] == 'u' ? 2 : 1;
        }
        break;
      case 'f':
        // The string is declared outside the switch so that the pointer stays valid until the
        // append below.
        owned = FormatDouble(va_arg(args, double));
        field = owned.c_str();
        p++;
        break;
      case 'p':
        snprintf(text, sizeof text, "%p", va_arg(args, void*));
        p++;
        break;
      case 's':
        field = va_arg(args, const char*);
        if (field == nullptr) {
          if (tolerant) skip = true;
          field = "";
        }
        p++;
        break;
      default:
        FormatError("StrMsgFAppendVAL", type, p);
        result = -1;
        break;
    }
    // The break in the default case leaves only the switch; this one leaves the loop.
    if (result < 0) break;
    if (!skip && StrMsgAppendL(msg, field) < 0) {
      result = -1;
      break;
    }
  }
  if (result < 0) RollBack(msg, oldLen, oldMark);
  DbgFcnOut(rcsid, __LINE__, "StrMsgFAppendVAL", 120, "(int) %d", result);
  return result;
}

int StrMsgVFAppendL(StrMsg* msg, const char* type, va_list args) { return StrMsgFAppendVAL(msg, type, args, 0); }

int StrMsgFAppendL(StrMsg* msg, const char* type, ...) {
  va_list ap;
  va_start(ap, type);
  int r = StrMsgFAppendVAL(msg, type, ap, 0);
  va_end(ap);
  return r;
}

int StrMsgFAppend(const char* type, ...) {
  va_list ap;
  va_start(ap, type);
  int r = StrMsgFAppendVAL(StrMsgGetPtd(), type, ap, 0);
  va_end(ap);
  return r;
}

// The value is compared with STRMSG_TOLERANT, so another nonzero number does not turn tolerance
// on.
int StrMsgVFAppendEx(const char* type, va_list args, int tolerant) {
  return StrMsgFAppendVAL(StrMsgGetPtd(), type, args, tolerant);
}

int StrMsgVFAppend(const char* type, va_list args) { return StrMsgFAppendVAL(StrMsgGetPtd(), type, args, 0); }

// ---- Overflow hand-off ----------------------------------------------------

int StrMsgFlushL(StrMsg* msg) {
  if (msg == nullptr) msg = StrMsgGetPtd();
  // The message is split at the mark, so the current run of appends stays together; without a mark
  // everything so far is handed off.
  int pos = msg->mark != 0 ? msg->mark : msg->len;
  CmnPtd* ptd = CmnGetPtd();
  if (ptd->strMsgOverflowCallback == nullptr) return -1;
  if (msg->buf == nullptr) return -2;
  // The index just behind the id's NUL, 3 for "15", where the kept fields will go.
  int idLength = static_cast<int>(strnlen(msg->buf, static_cast<size_t>(msg->len))) + 1;
  // Only the id before the mark (or not even that): nothing to hand off.
  if (pos <= idLength || pos > msg->len) return -2;

  int oldLen = msg->len;
  // This byte is the blank of the first kept field. Putting a NUL here makes the part before it a
  // complete message for the callback.
  char saved = msg->buf[pos];
  msg->len = pos;
  msg->buf[pos] = '\0';
  int r = ptd->strMsgOverflowCallback(msg, ptd->strMsgOverflowData, msg->buf + pos, idLength);
  msg->buf[pos] = saved;
  int off;
  // An unchanged len means the callback left the message alone, so the rest goes right behind the
  // id. Otherwise it goes behind whatever length the callback set.
  if (msg->len == pos) {
    off = idLength;
    msg->len = oldLen;
  } else {
    off = msg->len;
  }
  if (r < 0) return r;
  // With "15", "a", "b", a mark of 6 and len 9, four bytes move from 6 to 3, the final NUL
  // included, and len becomes 6: "15", "b". The ranges may overlap, hence memmove.
  if (oldLen > pos) memmove(msg->buf + off, msg->buf + pos, static_cast<size_t>(oldLen - pos + 1));
  msg->mark = 0;
  msg->len = oldLen - pos + off;
  msg->buf[msg->len] = '\0';
  return 0;
}
