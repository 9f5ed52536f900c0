// Keyword-driven token scanner.
//
// The scanner pulls characters one at a time through the caller's callback
// into the caller's current-character cell, which always holds the next
// unread character (NUL at the end of the input).  The current token's text
// lives in the context's ParserPtd (parse/parserptd.h); the mode word there
// selects the syntax: in mode 1 ':' belongs to words, '#' is a token, and
// '(' ')' '=' ',' are tokens that end words.
#pragma once

#include <cstdint>

// Token codes.
enum ParToken {
  PAR_TOK_NUMBER = 49,   // a word of decimal digits only
  PAR_TOK_WORD = 51,
  PAR_TOK_EOF = 52,
  PAR_TOK_LBRACE = 53,   // {
  PAR_TOK_RBRACE = 54,   // }
  PAR_TOK_COLON = 55,    // :
  PAR_TOK_SEMI = 64,     // ;
  PAR_TOK_STRING = 72,   // a quoted string (quotes removed)
  PAR_TOK_ERROR = 117,
  PAR_TOK_PLUS = 290,    // +
  PAR_TOK_LPAREN = 358,  // ( in mode 1
  PAR_TOK_RPAREN = 359,  // ) in mode 1
  PAR_TOK_EQUAL = 360,   // = in mode 1
  PAR_TOK_COMMA = 361,   // , in mode 1
  PAR_TOK_HASH = 362     // # in mode 1
};

// Reads the next input character into *current (NUL at the end).
typedef void (*ParCharFn)(char* current, void* arg1, void* arg2);

// One keyword; a table ends with a row whose text is NULL.
struct ParKeyword {
  const char* text;
  int32_t token;
  int32_t flag;
  int64_t value;
};

// The scanner's input.
struct ParScanInput {
  ParCharFn getChar;
  char* current;
  void* arg1;
  void* arg2;
  const ParKeyword* keywords;  // may be NULL
};

// Fills `in` and reads the first character into *current.
void ParScanInit(ParScanInput* in, ParCharFn getChar, char* current, void* arg1, void* arg2,
                 const ParKeyword* keywords);

// The next token's code; its text is the ParserPtd's `token`.  *flag and
// *value are a keyword row's (flag 1 also for punctuation), else 0.  An
// unterminated quoted string that meets a line feed gives PAR_TOK_ERROR, as
// does a context without slots.
int32_t ParScanToken(ParScanInput* in, int32_t* flag, int64_t* value);

// Reads a compound name that starts with the current token (a leading '['
// brackets it) into `out` (65 bytes, at most 64 characters): following words
// and numbers are appended, a ':' token as ":" (with `stopAtColon`, an
// unbracketed name returns PAR_TOK_COLON there).  A bracketed name ends with
// the word that ends in ']' and returns the token after it; any other token
// inside brackets gives PAR_TOK_ERROR.  An unbracketed name returns the first
// token that is not a word, number or ':'.
int32_t ParScanName(ParScanInput* in, int stopAtColon, char* out);

// The text of the first row of `table` with this token code and value; NULL
// when there is none.
const char* ParFindKeyValue(int32_t token, const ParKeyword* table, int64_t value);
