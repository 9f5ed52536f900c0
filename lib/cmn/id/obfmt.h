// Small identifier formats that the agents carry but do not call: labels of
// devices and media, drive specifications, underscore-joined names, and the
// names of object types and catalogue logging levels.  Results said to be in
// a context buffer stay valid until the next call of the same function.
#pragma once

#define OBFMT_TEXT_MAX 80  // the usual limit of these texts, without the NUL

struct StrMsg;

// Fields of a string message read by StrParseFields10: the ten fields (an
// empty field as NULL); `first` is field 0, or the part behind its first
// blank; `head` the part before that blank (the context's directory-part
// buffer), NULL when field 0 holds no blank.
struct StrFields10 {
  char* field[10];
  char* first;
  char* head;
};

// Fields of a string message read by StrParseFields7 (an empty field as NULL).
struct StrFields7 {
  char* field[7];
};

// "%6s %ld" of `text` and `n` into `out` (81 bytes).  Returns its length.
int StrFormatCountLabel(char* out, const char* text, long n);

// Copies `text` without leading blanks into `name` (81 bytes, at most 80
// characters) and sets *side to -1; then, behind ".fd" (or from the start
// without one), the last blank ends the name and the number behind it
// becomes *side.  Returns 0.
int StrParseDriveSpec(const char* text, char* name, int* side);

// Flag of StrDeviceLabel: the label shows the bracketed text.
#define OBFMT_LABEL_TEXT 0x1

// With OBFMT_LABEL_TEXT: "[text]" (text cut at 39) and, when `s` is not
// empty, a blank and `s`, at most 120 characters; otherwise `s` cut at 80.  Returns
// the context's device-label buffer.
const char* StrDeviceLabel(int flags, const char* text, const char* s);

// With an empty `text`: `s`, or "[name] s" when the cell's global options
// carry a name.  Otherwise "[text: drive" with the drive name of
// StrParseDriveSpec(drive) in at least 5 places, " A" or " B" for side 0 or
// 1, "]", and a blank and `s` when it is not empty.  At most 164 characters,
// in the context's medium-label buffer.
const char* StrMediumLabel(const char* s, const char* drive, const char* text);

// "a_b" into `out` (81 bytes, at most 80 characters).  Returns its length.
int StrJoinUnderscore(char* out, const char* a, const char* b);

// Splits `text` at its last '_' into `left` and `right` (81 bytes each, cut
// at 80).  Returns 1; 0 (both emptied) when there is no '_'.
int StrSplitLastUnderscore(const char* text, char* left, char* right);

// 0 when the part of `path` behind its last '/' equals `name` ignoring case,
// else -1.  NULL texts count as empty.
int StrBaseNameIs(const char* path, const char* name);

// "OBJ_DIR", "OBJ_FILE", ... for object type codes 0..13; "OBJ_UNKNOWN"
// for any other code.
const char* ObjTypeName(int code);

// "ZR4_LOG_NONE", "ZR4_LOG_ALL", "ZR4_LOG_DIRS", "ZR4_LOG_FILENAME" for the
// catalogue logging levels 1..4; "ZR4_LOG_UNKNOWN" for any other.
const char* LogLevelName(int code);

// Reads the next 10 fields of `msg` (the string-message parser's record; NULL
// for the context's) into `rec`, pointers into the message.  Returns 0; -1
// when fields are missing.
int StrParseFields10(StrMsg* msg, StrFields10* rec);

// Reads the next 7 fields of `msg` into `rec`.  Returns 0; -1 when fields
// are missing.
int StrParseFields7(StrMsg* msg, StrFields7* rec);
