// String messages: the payload of every exchange with the session manager,
// the media agent and the relay children.
//
// Wire layout: the message id as decimal text and a NUL; then per field one
// blank, the field's text and a NUL; then one more NUL.  `len` counts every
// byte before that last NUL, and len + 1 bytes travel.  A `StrMsg` builds such
// a text in its build buffer `buf` (owned and growable, or a caller's fixed
// buffer) and parses either `received` or `buf` with a cursor.
//
// Forms with the suffix L take an explicit record; the forms without it work
// on the record of the current context (slot 3).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cmn/core/ctx.h"

// Record flags.
#define STRMSG_OWNED 0x001u          // buf is owned: tracked allocation, grown and freed here
#define STRMSG_LIMITED 0x002u        // an owned buf stays below 102400 bytes except when receiving
#define STRMSG_RECV_OWNED 0x010u     // received is owned and freed here
#define STRMSG_CONTEXT 0x040u        // the context's own record: StrMsgDelete leaves it alone
#define STRMSG_HEAP 0x080u           // allocated by StrMsgNew: StrMsgDelete frees it
#define STRMSG_LARGE 0x100u          // size maximum 268435455 for this record

// Mode bits of StrMsgSetBufferL.
#define STRMSG_SET_OWNED 0x1    // the record owns the buffer (a tracked allocation)
#define STRMSG_SET_LIMITED 0x2  // the record is limited (STRMSG_LIMITED)
#define STRMSG_SET_MEASURE 0x4  // len is measured from the text, not taken from the argument

// Flags of the typed append and parse (StrMsgFAppendVAL, StrParseMessageImpl,
// StrParseMessageArgs): 0 is strict.
#define STRMSG_TOLERANT 1  // a NULL %s adds no field; a parse counts the items it converted

// Flags of StrParseMessageToDebugsL: any bit adds a header and a footer.
#define STRMSG_DEBUG_STDOUT 0x100  // to standard output instead of the trace

// Buffer-check modes of DynBufChkSizeL.
#define DYNBUF_RECEIVE 1
#define DYNBUF_FRESH 2
#define DYNBUF_KEEP 4
#define DYNBUF_TAKE 8

struct StrMsg {
  uint32_t flags;
  int32_t size;          // capacity of buf in bytes (0 = none)
  char* buf;             // build buffer, or a text attached for parsing
  int32_t len;           // offset of the final NUL in buf
  int32_t mark;          // where the current run of appends began; 0 = not set
  char* cursor;          // byte after the NUL of the field read last; NULL = not parsing
  char* received;        // received text, preferred by parsing; NULL if none
  int32_t receivedSize;  // capacity of received; also the bound a parse keeps to (0 = unknown)
};

// Overflow hand-off: called with the record, the user data, the text after the
// append mark and the byte length of the id field including its NUL.  It is
// expected to send the message up to the mark; a negative result is passed on.
typedef int (*StrMsgOverflowCallback)(StrMsg* msg, void* userData, char* rest, int idLength);

// Module data descriptor of slot 3 (name "StrMsgPtd").
extern const PtdDescriptor StrMsgPtd;

// Init hook: flags STRMSG_CONTEXT.  Destroy hook: frees the owned buffers.
void StrMsgPtdInit(void* instance);
void StrMsgPtdFree(void* instance, int slot);

// The record of the current context, created on first use (a process-wide
// record serves when the context has no slot table).  Never NULL.
StrMsg* StrMsgGetPtd(void);

// Releases slot 3 (owned buffers freed); the next use creates it afresh.
void StrMsgPtdRelease(void);

// ---- Record lifecycle and accessors ------------------------------------

// A new zeroed heap record with flags STRMSG_HEAP; release it with StrMsgDelete.
StrMsg* StrMsgNew(void);

// Zeroes every field (owned buffers are not freed).
void StrMsgInitL(StrMsg* msg);

// Frees buf when owned (buf NULL, size 0, len 0) and received when owned
// (received NULL, receivedSize 0); the flags stay.
void StrMsgFreeBuffersL(StrMsg* msg);

// NULL holder, NULL record or the context's record: nothing.  Otherwise frees
// the buffers and, for a StrMsgNew record, the record itself (*holder = NULL).
void StrMsgDelete(StrMsg** holder);

// The text to parse: received when set, else buf.
char* StrMsgTextL(StrMsg* msg);
char* StrMsgText(void);

// The build buffer.
char* StrMsgBufferL(StrMsg* msg);
char* StrMsgBuffer(void);

// Bytes to send: len + 1, or 0 for a NULL record or len 0.
int StrMsgSendSizeL(StrMsg* msg);

// Total bytes of a message text, final NUL included (len + 1 of a well-formed
// text); 0 for NULL.  The text must be a well-formed message.
int StrMsgSize(const char* text);

// StrMsgSize reading at most `limit` bytes (limit < 0: no limit); a text whose
// end is not found within the limit counts as `limit` bytes.  0 for NULL.
int StrMsgSizeN(const char* text, int limit);

// How many bytes of `text` may be read when it is the received text or the
// build buffer of `msg`: the bound a parse of it keeps to.  -1 for NULL, for
// another text, or when the record knows no bound (its text must then be a
// whole message).
int StrMsgKnownBoundL(StrMsg* msg, const char* text);

// StrMsgSize of the record's text, resp. of buf, never reading past the
// record's knowledge of the text's end.
int StrMsgTextSizeL(StrMsg* msg);
int StrMsgBufferSizeL(StrMsg* msg);

// Copies StrMsgSize(text) bytes to `dst`, which must hold them.
void StrMsgCopyText(char* dst, const char* text);

// Sets (on != 0) or clears the limited flag STRMSG_LIMITED.
void StrMsgSetLimitedL(StrMsg* msg, int on);
void StrMsgSetLimited(int on);

// Hands an owned buf to the caller (who frees it with safe_free); buf NULL,
// size 0, len 0 afterwards.  NULL when buf is not owned.
char* StrMsgTakeBufferL(StrMsg* msg);

// Hands over the received text when the record owns it (NULL when it does not);
// without a received text, as StrMsgTakeBufferL.
char* StrMsgDetachL(StrMsg* msg);

// Without a received text, an owned buf becomes the owned received text.
void StrMsgKeepAsReceivedL(StrMsg* msg);
void StrMsgKeepAsReceived(void);

// Frees an owned received text; received NULL, receivedSize 0.
void StrMsgDropReceivedL(StrMsg* msg);
void StrMsgDropReceived(void);

// Keeps an owned buf when n > 0 and it is not larger than the rounded size of
// n; otherwise frees it (a caller buffer is forgotten): buf NULL, size 0, len 0.
void StrMsgTrimL(StrMsg* msg, int n);
void StrMsgTrim(int n);

// mark = len.
void StrMsgSetMarkL(StrMsg* msg);
void StrMsgSetMark(void);

// len = mark, final NUL written there.
void StrMsgRewindL(StrMsg* msg);
void StrMsgRewind(void);

// Stores the overflow callback and its user data in the context's CmnPtd.
void StrMsgSetOverflowCallback(StrMsgOverflowCallback callback, void* userData);

// ---- Attaching buffers and texts ----------------------------------------

// Installs `data` as buf (an owned buf is freed first).  Mode bits
// STRMSG_SET_*: the record owns `data`, limited, len measured from the text
// (bounded by `size` when it is positive) instead of len = `len`.
void StrMsgSetBufferL(StrMsg* msg, char* data, int size, int len, int mode);

// Attaches `text` (of capacity `size`, 0 = unknown) as a non-owned buf when it
// starts with a decimal id; returns the id, or -1 (nothing attached).
int StrMsgSetTextL(StrMsg* msg, char* text, int size);
int StrMsgSetText(char* text, int size);

// `text` equal to buf, or NULL without a received text: len recomputed from
// buf.  Else attaches `text` (NULL: the received text) as a non-owned,
// unlimited buf of size 0 with its length computed.
void StrMsgAttachL(StrMsg* msg, char* text);
void StrMsgAttach(char* text);

// Copies `n` bytes of `src` (0: StrMsgSize(src)) into an owned buf, with
// zero bytes behind them (DYNBUF_BODY_PAD); len = n - 1.
// -1 for NULL src, src equal to buf, or when the buffer cannot be sized.
int StrMsgCopyL(const char* src, int n, StrMsg* msg);

// Empties the message: limited per `limited` == 1; with `data` that caller
// buffer (of `size` bytes) replaces buf, without it an owned buffer is used;
// len 0 and two NULs.  Mark and cursor stay.  0, or -1 when sizing fails.
int StrMsgResetL(StrMsg* msg, char* data, int size, int limited);

// A zeroed record reset onto the caller's buffer, limited.
StrMsg StrMsgInitWithBuffer(char* data, int size);

// ---- Building --------------------------------------------------------

// StrMsgResetL, then the id as the first field.  0 / -1.
int StrMsgStartExL(StrMsg* msg, char* data, int size, int id, int limited);
int StrMsgStartL(StrMsg* msg, char* data, int size, int id);  // limited with a caller buffer
int StrMsgStart(char* data, int size, int id);
int StrMsgStartEx(char* data, int size, int id, int limited);

// Appends one field (NULL = empty field).  0, or -1 when the buffer cannot
// hold it (the message is then unchanged).
int StrMsgAppendL(StrMsg* msg, const char* text);
int StrMsgAppend(const char* text);

// Appends `first` and the texts of `args` up to a NULL; the first failure
// removes every field of the call and returns -1.
int StrMsgAppendVAL(StrMsg* msg, const char* first, va_list args);
int StrMsgAppendListL(StrMsg* msg, const char* first, ...) __attribute__((sentinel));
int StrMsgAppendList(const char* first, ...) __attribute__((sentinel));

// Appends each text up to a NULL to the context's record; stops at the first
// failure with its result, keeping the fields appended before it.
int StrMsgAppendStrings(const char* first, ...) __attribute__((sentinel));

// StrMsgStartL, then the texts of `args` up to a NULL.  0 / -1.
int StrMsgBuildVAL(StrMsg* msg, char* data, int size, int id, va_list args);
int StrMsgBuildL(StrMsg* msg, char* data, int size, int id, ...) __attribute__((sentinel));
int StrMsgBuild(char* data, int size, int id, ...) __attribute__((sentinel));

// Typed append driven by `type` (items %d %i %u %O %ld %lu %lld %llu %f %p %s,
// white space allowed between them).  `flags` STRMSG_TOLERANT: a NULL %s adds
// no field.  A bad item or a failed append removes every field of the call and
// returns -1; NULL `type` returns 0.
int StrMsgFAppendVAL(StrMsg* msg, const char* type, va_list args, int flags);
int StrMsgVFAppendL(StrMsg* msg, const char* type, va_list args);
int StrMsgFAppendL(StrMsg* msg, const char* type, ...);
int StrMsgFAppend(const char* type, ...);
int StrMsgVFAppendEx(const char* type, va_list args, int tolerant);
int StrMsgVFAppend(const char* type, va_list args);

// Overflow hand-off (NULL record = the context's): sends the message up to the
// mark through the registered callback and keeps the id and the fields after
// the mark.  0; -1 without a callback; -2 when there is nothing to hand off;
// or the callback's negative result.
int StrMsgFlushL(StrMsg* msg);

// ---- Parsing ---------------------------------------------------------

// Attaches `text` for parsing (a text that is neither received nor buf becomes
// the non-owned received text; buf is parsed in place, and while a received
// text is attached that text is parsed and kept; NULL parses what is
// attached), converts UTF-16 text, reads the id and sets the cursor behind the
// id field.  Returns the id, or -1 (cursor NULL) for a NULL record or a text
// that does not start with a complete id field.
int StrParseInitL(StrMsg* msg, char* text);
int StrParseInit(char* text);

// The same for a text of which only `length` bytes are valid (a body received
// from a peer): no parse of this text reads beyond them, final NULs or not.
int StrParseInitL(StrMsg* msg, char* text, int length);

// The next field (pointing into the text), or NULL at the end of the message
// or when the rest of the text holds no complete field.
char* StrParseNextL(StrMsg* msg);
char* StrParseNext(void);

// Typed parse (flags STRMSG_TOLERANT or 0) of the next fields by `type`.  Destinations
// in `args`: %d int*, %u unsigned*, %O %lld %llu int64_t*, %ld long*, %lu
// unsigned long*, %f double*, %p void**, %ms char**, %s a char* followed by
// its capacity as size_t (a field that does not fit fails the item), %* none.
// A NULL destination drops the value.  Strict: 0, or -1 on any failure or a
// missing field.  Tolerant: the number of items converted, -1 on a bad item.
int StrParseMessageImpl(StrMsg* msg, int flags, const char* type, va_list args);
int StrParseMessageVAL(StrMsg* msg, const char* type, va_list args);

// C variadic entries behind the typed-parse templates below; %s takes the pair
// (char*, size_t) here too.
int StrParseMessageArgs(StrMsg* msg, int flags, const char* type, ...);

// A %s destination of known capacity for the typed-parse templates.
struct StrParseDest {
  char* text;
  size_t size;
};

namespace strmsg_detail {
template <class>
inline constexpr bool kAlwaysFalse = false;

// Flattens one typed-parse argument: a char array becomes (pointer, its size),
// a StrParseDest its pair, any other pointer stays one argument.  A raw char*
// has no capacity and a bare nullptr no type: both are refused.
template <class A>
inline auto Flatten(A&& arg) {
  using T = std::remove_reference_t<A>;
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_extent_t<T>, char>, "only char arrays take %s fields");
    return std::tuple<char*, size_t>(arg, std::extent_v<T>);
  } else if constexpr (std::is_same_v<std::remove_cv_t<T>, StrParseDest>) {
    return std::tuple<char*, size_t>(arg.text, arg.text != nullptr ? arg.size : 0);
  } else if constexpr (std::is_same_v<std::remove_cv_t<T>, std::nullptr_t>) {
    static_assert(kAlwaysFalse<A>, "give a NULL destination its pointer type");
  } else {
    static_assert(std::is_pointer_v<std::remove_cv_t<T>>, "typed-parse destinations are pointers");
    static_assert(!std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::remove_cv_t<T>>>, char>,
                  "a %s destination needs its capacity: pass a char array or StrParseDest{pointer, size}");
    return std::tuple<std::remove_cv_t<T>>(arg);
  }
}

template <class... A>
inline int Call(StrMsg* msg, int flags, const char* type, A&&... args) {
  return std::apply([&](auto... flat) { return StrParseMessageArgs(msg, flags, type, flat...); },
                    std::tuple_cat(Flatten(std::forward<A>(args))...));
}
}  // namespace strmsg_detail

// Strict typed parse on `msg`, resp. on the context's record.
template <class... A>
inline int StrParseMessageL(StrMsg* msg, const char* type, A&&... args) {
  return strmsg_detail::Call(msg, 0, type, std::forward<A>(args)...);
}
template <class... A>
inline int StrParseMessage(const char* type, A&&... args) {
  return strmsg_detail::Call(StrMsgGetPtd(), 0, type, std::forward<A>(args)...);
}
// Tolerant typed parse (NULL record = the context's): the number of items.
template <class... A>
inline int StrParseMessageOptL(StrMsg* msg, const char* type, A&&... args) {
  return strmsg_detail::Call(msg, STRMSG_TOLERANT, type, std::forward<A>(args)...);
}

// Stores the next `n` fields through the char** arguments (a NULL pointer
// takes the field without storing it).  0; -1 with the cursor restored when a
// field is missing.
int StrParseFieldsVAL(StrMsg* msg, int n, va_list args);
int StrParseFieldsL(StrMsg* msg, int n, ...);
int StrParseFields(int n, ...);

// Stores the next fields into the listed char** up to a NULL pointer; when the
// fields run out that pointer and the rest get NULL.  Returns the count stored.
int StrParseFieldPtrsVAL(StrMsg* msg, char** first, va_list args);
int StrParseFieldPtrsL(StrMsg* msg, char** first, ...) __attribute__((sentinel));
int StrParseFieldPtrs(char** first, ...) __attribute__((sentinel));

// Stores the next `n` fields in `fields`; a missing one stores NULL at its
// index and gives -1 (the cursor is not restored).  0 otherwise.
int StrParseArrayL(StrMsg* msg, int n, char** fields);
int StrParseArray(int n, char** fields);

// The id of a raw message text (UTF-16 little-endian with a mark too) without
// touching any record: the whole id field must be one 32-bit integer; -1
// otherwise and for NULL.
int StrParseMessageID(const char* text);

// Writes the message (`text`, else the record's text) field by field to the
// trace at `level` (flags STRMSG_DEBUG_STDOUT: to standard output), when
// tracing is on.
// Flags non-zero add a header with the id's name and `title`, and a footer.
void StrParseMessageToDebugsL(StrMsg* msg, const char* text, int level, const char* title, const char* prefix,
                              int flags);
void StrParseMessageToDebugs(const char* text, int level, const char* title, const char* prefix, int flags);

// One line to standard output (newline added, flushed); `level` is not used.
void StrMsgPrintLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
