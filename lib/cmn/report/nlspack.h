// Packed catalogue messages: a report travels as a catalogue reference with
// its arguments as text, never as a finished user text; the receiver renders
// it from its own catalogue, in its own language.
//
// The packed form is the string message MSG_MSGFMT (15) whose field ends are
// the byte 0x03 instead of NUL (one printable text):
//   "15", then 0x07 0x01 "[set:number]", then one field per argument of the
//   catalogue format, printed by the sender with the conversion the format
//   names (a number) or copied (a text, a token, or a nested packed message,
//   which becomes one field whose inner field ends stay 0x03).
// Tokens (0x07, a type byte, text up to the field end) carry what the receiver
// renders itself: 0x02 "[n]" keyword n of set 11, 0x04 / 0x05 a time in
// seconds, 0x06 a double "<value>S<format>", 0x22 plain text (the packer's
// failure text for a missing catalogue entry).
//
// Arguments are typed (NlsArg): NlsPackMessage(80, 5, path, 42).  Results live
// in buffers of the context's CmnPtd record: the packed text until the next
// NlsPackMessage, each token until the next call of its maker.  An argument
// may be an earlier result of either: it is consumed before the result buffer
// is written.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cmn/report/nlsfmt.h"

#define NLS_TOKEN 0x07
#define NLS_TOKEN_MESSAGE 0x01
#define NLS_TOKEN_KEYWORD 0x02
#define NLS_TOKEN_TIMELONG 0x04
#define NLS_TOKEN_TIME 0x05
#define NLS_TOKEN_DOUBLE 0x06
#define NLS_TOKEN_TEXT 0x22
#define NLS_FIELD_END 0x03

// Packs (set, number) with the typed `args`.  Returns the packed text (at most
// 4095 characters) in the context's packed-message buffer; never NULL.
char* NlsPackMessageVA(int set, int number, NlsArgList args);

template <class... A>
inline char* NlsPackMessage(int set, int number, const A&... args) {
  return NlsPackMessageVA(set, number, NlsMakeArgs(args...));
}

// Token makers; each returns its own buffer of the context.
char* NlsPackMessageRef(int n);                         // 0x07 0x02 "[n]"
char* NlsPackTimeLong(int64_t time);                    // 0x07 0x04 seconds
char* NlsPackTime(int64_t time);                        // 0x07 0x05 seconds
char* NlsPackDouble(const char* format, double value);  // 0x07 0x06 value "S" format

// Renders a packed message (field ends 0x03, turned into NUL in place here) or
// a string message whose field ends are already NULs.  The latter only as the
// context's received message, whose length is known: any other text is read
// as the C string it is, never past its NUL, so that digits and a NUL are an
// id alone.  Returns heap text that the caller frees with safe_free, or NULL
// (NULL text, a message id other than 15, 1068 and 1070, no field, or a token
// over its length limit).  The same reading holds for PrintPackedMessage and
// NlsFormatNestedMessage.
char* NlsFormatPackedMessage(char* text);

// Renders a well-formed string message whose catalogue references are already
// expanded (formats as 0x07 followed by the catalogue text).  Heap text or NULL.
char* SKPrintf(const char* text);

// Prints a received report message (NULL: the context's current message
// text): MSG_MSG and MSG_CON print their first field, MSG_MSGFMT and
// RES_LISTPARTOFOBJECT are rendered, anything else is printed as it came.
void PrintPackedMessage(FILE* stream, char* text);
void PrintPackedMessageStdout(char* text);

// NlsFormatPackedMessage of the context's current message text.
char* NlsFormatCurrentMessage(void);

// Turns the 0x03 bytes inside the fields of a string message (NULL: the
// current message text) back into NUL in place and renders it.
char* NlsFormatNestedMessage(char* text);

// Renders the fields of a packed message body (fields separated by 0x03) as
// message 1068.  The second form first converts the text from `charset`.
char* NlsFormatTextMessage(const char* text);
char* NlsFormatTextMessageFrom(const char* text, const char* charset);

// Keyword n of set 11 for the first "[n]" of `text` (cut at its "]" in place),
// at most 255 characters, in a buffer of the context; without a bracket pair
// or for n = 0 the buffer is returned unchanged.
char* NlsKeywordFromRef(char* text);

// Builds the text of (set, number) (packed when `packed` is non-zero, else
// formatted), then replaces `buffer` (`size` bytes) by message (11, 9101) built
// the same way from the buffer's former content and that text.  0, or -1 for
// a NULL buffer.
int NlsMessageToBuffer(char* buffer, int size, int packed, int set, int number, NlsArgList args);

template <class... A>
inline int NlsMessageToBufferA(char* buffer, int size, int set, int number, const A&... args) {
  return NlsMessageToBuffer(buffer, size, 0, set, number, NlsMakeArgs(args...));
}
template <class... A>
inline int NlsPackMessageToBuffer(char* buffer, int size, int set, int number, const A&... args) {
  return NlsMessageToBuffer(buffer, size, 1, set, number, NlsMakeArgs(args...));
}

// The raw catalogue text of (set, number) (NlsGetRawMessage without the flag).
char* NlsGetRawMessageText(int set, int number);
