// The text forms of Variants: the library's own notation (read and written),
// JSON and XML (written), the escapes they use, and the transfer of a value
// as one string-message field.
//
// Own notation: integers as digits, booleans as 1/0 (read: true/false),
// strings in single quotes with the 0x01 escape (or double-quoted JSON
// strings, or bare words), arrays in ( ) or [ ], lists in { } of key=value;
// entries.  The reader works on the caller's writable text in place and
// restores it before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmn/var/var.h"

struct StrMsg;

// Flags of the writer and the reader.
#define VAR_TEXT_NOINDENT 0x1    // writer: no indentation
#define VAR_TEXT_ONELINE 0x2     // writer: no newline after list entries and braces
#define VAR_TEXT_TOPLEVEL 0x4    // writer/reader: the top-level list has no braces
#define VAR_TEXT_BASE64 0x20     // writer: output base64; reader: input base64
#define VAR_TEXT_MASK 0x80       // writer: values of keys containing "pass" masked
#define VAR_TEXT_JSON 0x100      // writer: JSON
#define VAR_TEXT_XML 0x400       // writer: XML (lists only when JSON is set too)
// The writer flags of a variant file: VAR_TEXT_TOPLEVEL and two bits (0x8,
// 0x10) that change nothing.
#define VAR_TEXT_FILE 0x1C

// Flags of the 0x01 escape (CmnVarStrEscape, CmnEncodePath).
#define VAR_ESC_QUOTE 0x1        // "'" escaped
#define VAR_ESC_DQUOTE 0x2       // '"' escaped
#define VAR_ESC_SLASH 0x4        // "/" escaped
#define VAR_ESC_BACKSLASH 0x8    // "\\" escaped
#define VAR_ESC_COLON 0x10       // ":" escaped
#define VAR_ESC_ENCLOSE 0x10000  // single quotes around a result that needs them

// Options of the writer and the reader.
struct VarTextOptions {
  int32_t flags;
  const char* const* indent;  // 16 indentation texts; NULL: chosen by flag 1 on first use
  int32_t status;             // 1 after a syntax error (cleared when a parse starts)
  int32_t column;             // position of the last syntax error, 1-based
  int32_t line;
  const char* token;          // name of the token found at the last syntax error
};

// Reader tokens.
enum VarToken {
  token_eof = 0,
  token_string = 1,
  token_number = 2,
  token_array_begin = 3,
  token_array_end = 4,
  token_list_begin = 5,
  token_list_end = 6,
  token_eq = 7,
  token_comma = 8,
  token_separator = 9,
  token_bool = 10,
  token_null = 11,
  token_error = 12
};

// The reader's scanner over a writable text.
struct VarScanner {
  const char* text;   // the current token's text (NULL for none)
  char* start;        // start of the whole text
  char* pos;          // current position
  int32_t type;       // current token
  char* savedPos;     // character replaced by a NUL behind the token, or NULL
  char savedChar;
  Variant scratch;    // decoded quoted strings
};

// The name of a token in error messages ("EOF", "string", ...).
const char* VarTokenName(int32_t token);

// The indentation text for depth `depth` (15 tabs at most), "0" for a
// negative depth.
const char* CmnVarIndent(int32_t depth);

// ---- writing ----
// The target follows the result convention of string operations: NULL makes a
// new string; a target of another kind gives an undefined result.

// Appends the text of `value` at depth 0, then applies flag 0x20.  Returns
// result (a view of the target, or the new string).  NULL options: flags 0.
Variant* CmnVarSerialize(Variant* result, Variant* target, const Variant* value, VarTextOptions* options);
Variant* CmnVarSerializeEx(Variant* result, Variant* target, const Variant* value, int32_t flags);
Variant* CmnVarSerializeDef(Variant* result, Variant* target, const Variant* value);

// Appends the text of `value` at `depth` to the string `out` (NULL or a
// value without class writes as null).
void CmnVarSerializeValue(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options);

// The text in a new tracked heap buffer the caller frees with safe_free; NULL
// when nothing was written.
char* CmnVarToText(const Variant* value, VarTextOptions* options);
char* CmnVarToTextDef(const Variant* value);
char* CmnVarToTextFlags(const Variant* value, int32_t flags);

// Puts the base64 text of `len` bytes of `data` (flags as CmnBase64Encode of
// cmn/text/encode_base64.h) into the string Variant `target`, replacing what
// it held (`data` may lie in the target's own text); a NULL target gives a
// new string that the result owns, otherwise the result is a non-owning view
// of the target.  Undefined for NULL data, no bytes, a target that is not a
// text kind, or a fixed buffer without the room (each left unchanged).
// Returns result.
Variant* CmnBase64EncodeVar(Variant* result, Variant* target, const void* data, size_t len, int flags);

// Traces "[VarDbgDump] %p" and the value's text with secrets masked when
// `level` is on.
void VarDbgDump(int32_t level, const Variant* value);

// Appends the value's text as one field of `msg` (StrMsgAppendL); its result.
int CmnVarToStr(StrMsg* msg, const Variant* value);
int CmnVarToStrMsg(const Variant* value);

// ---- reading ----

// Parses the writable `text` (restored afterwards).  A syntax error is
// reported (error 1008, options status 1 with its place) and what was read
// before it is returned.  NULL options: flags 0.  Returns result.
Variant* CmnVarParse(Variant* result, char* text, VarTextOptions* options);
Variant* CmnVarParseDef(Variant* result, char* text);
Variant* CmnVarParseFlags(Variant* result, char* text, int32_t flags);

// Scanner start over `text`, and the next token.
void VarScanInit(VarScanner* scanner, char* text);
int32_t VarScanToken(VarScanner* scanner);

// The recursive reader.  Returns result.
Variant* CmnVarDeserialize(Variant* result, VarScanner* scanner, int32_t depth, VarTextOptions* options);

// Reports a syntax error at the scanner's position: trace at level 30, error
// 1008 marked, options status, line, column and token set.
void CmnVarSyntaxError(VarScanner* scanner, VarTextOptions* options, int32_t check, const char* expected);

// The next field of `msg` parsed with flags 0; undefined without a field.
Variant* CmnVarFromStr(Variant* result, StrMsg* msg);
Variant* CmnVarFromStrMsg(Variant* result);

// ---- escapes ----
// Each appends to a string (kind check of text Variants) and returns a
// pointer to the start of what it appended, NULL on failure.  The forms
// without a string write into a scratch string of the context.

// The 0x01 escape: 0x01 always doubled; the VAR_ESC_* flags name the
// characters escaped besides.  VAR_ESC_ENCLOSE single-quotes the result when
// it escaped anything or holds blanks, quotes or notation punctuation.
char* CmnVarStrEscape(Variant* string, const char* text, int32_t flags);
char* CmnEncodePath(const char* text, int32_t flags);

// Decodes the 0x01 escape; *count (optional) gets the source bytes read.  An
// invalid sequence marks error 8002 and gives NULL (the bytes decoded so far
// stay appended).
char* BU_DecodePath(Variant* string, const char* text, int32_t* count);
char* CmnDecodePath(const char* text, int32_t* count);

// JSON string escaping of double quote, backslash, BS, TAB, LF, FF, CR.
char* CmnVarStrEscapeJSON(Variant* string, const char* text);
char* CmnEscapeJSON(const char* text);

// Decodes a JSON string body up to its closing double quote; *count gets the
// bytes before that quote.  A bad escape or a missing quote marks error 8002
// and gives NULL.
char* StrUnescapeJSON(Variant* string, const char* text, int32_t* count);
char* CmnUnescapeJSON(const char* text, int32_t* count);

// XML escaping of < > & ' ".  Result convention of string operations.
Variant* CmnVarStrEscapeXML(Variant* result, Variant* string, const char* text);

// ---- XML attributes ----

// Sets attribute `name` of element `key` to a string copy of `text`.  1, or 0
// when the attribute list cannot be made.
int CmnVarListSetAttr(Variant* list, const char* key, const char* name, const char* text);

// Stores `attributes` (moved) as the attribute list of element `key`; its slot.
Variant* CmnVarListSetAttrList(Variant* list, const char* key, Variant attributes);

// The attribute list of element `key` (lent), NULL when none.
Variant* CmnVarListGetAttrs(const Variant* list, const char* key);
