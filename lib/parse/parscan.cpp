// Token scanner.  A token's text is collected in the record's inline buffer;
// a quoted string that outgrows it moves to a heap buffer (256 KiB, then
// 128 KiB more at a time), so strings have no length limit, while words stop
// at the inline buffer's size.  The heap buffer lives until the next token.
#include "parse/parscan.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/text/str.h"
#include "parse/parserptd.h"

static const char rcsid[] = "$Id: /src/lib/parse/parscan.cpp#1 $";

static const int32_t kTokenMax = PARSER_TOKEN_INLINE - 1;  // characters held inline
static const int32_t kHeapStart = 262144;
static const int32_t kHeapStep = 131072;
static const size_t kNameMax = 64;

static void Next(ParScanInput* in) { in->getChar(in->current, in->arg1, in->arg2); }

void ParScanInit(ParScanInput* in, ParCharFn getChar, char* current, void* arg1, void* arg2,
                 const ParKeyword* keywords) {
  in->getChar = getChar;
  in->current = current;
  in->arg1 = arg1;
  in->arg2 = arg2;
  in->keywords = keywords;
  Next(in);
}

// Appends one character to the token text, moving a string that outgrows the
// inline buffer to the heap.
static void Append(ParserPtd* ptd, int32_t* len, char c) {
  if (ptd->token == ptd->tokenInline && *len == kTokenMax) {
    ptd->tokenHeap = static_cast<char*>(safe_malloc(kHeapStart, rcsid, __LINE__));
    ptd->tokenHeapSize = kHeapStart;
    memcpy(ptd->tokenHeap, ptd->tokenInline, (size_t)*len);
    ptd->token = ptd->tokenHeap;
  } else if (ptd->token == ptd->tokenHeap && *len + 1 >= ptd->tokenHeapSize) {
    safe_realloct(&ptd->tokenHeap, (size_t)ptd->tokenHeapSize + kHeapStep, rcsid, __LINE__);
    ptd->tokenHeapSize += kHeapStep;
    ptd->token = ptd->tokenHeap;
  }
  ptd->token[(*len)++] = c;
  ptd->token[*len] = '\0';
}

// The single-character token of `c`, 0 when `c` is none.
static int32_t Punctuation(const ParserPtd* ptd, char c) {
  switch (c) {
    case '{': return PAR_TOK_LBRACE;
    case '}': return PAR_TOK_RBRACE;
    case ';': return PAR_TOK_SEMI;
    case '+': return PAR_TOK_PLUS;
    case ':': return ptd->colonInWord ? 0 : PAR_TOK_COLON;
    default: break;
  }
  if (ptd->mode != 1) return 0;
  switch (c) {
    case '(': return PAR_TOK_LPAREN;
    case ')': return PAR_TOK_RPAREN;
    case '=': return PAR_TOK_EQUAL;
    case ',': return PAR_TOK_COMMA;
    default: return 0;
  }
}

static bool EndsWord(const ParserPtd* ptd, char c) {
  if (c == '\0' || isspace(static_cast<unsigned char>(c)) || c == ';' || c == '{' || c == '}') return true;
  if (c == ':') return !ptd->colonInWord;
  if (c == '=') return ptd->endAtEqual != 0;
  if (c == ',') return ptd->endAtComma != 0;
  if (c == '(' || c == ')') return ptd->endAtParen != 0;
  return false;
}

int32_t ParScanToken(ParScanInput* in, int32_t* flag, int64_t* value) {
  ParserPtd* ptd = ParserGetPtd();
  *flag = 0;
  *value = 0;
  if (ptd == nullptr) return PAR_TOK_ERROR;
  if (ptd->tokenHeap != nullptr) safe_free(ptd->tokenHeap, rcsid, __LINE__);
  ptd->tokenHeap = nullptr;
  ptd->tokenHeapSize = 0;
  ptd->token = ptd->tokenInline;
  ptd->tokenInline[0] = '\0';
  ptd->colonInWord = ptd->mode == 1;
  if (ptd->mode == 1) ptd->endAtEqual = ptd->endAtComma = ptd->endAtParen = 1;
  int32_t len = 0;

  for (;;) {
    while (*in->current != '\0' && isspace(static_cast<unsigned char>(*in->current))) Next(in);
    if (*in->current != '#' || ptd->mode == 1) break;
    while (*in->current != '\0' && *in->current != '\n') Next(in);
  }
  char c = *in->current;
  if (c == '\0') return PAR_TOK_EOF;
  int32_t single = c == '#' ? PAR_TOK_HASH : Punctuation(ptd, c);
  if (single != 0) {
    Append(ptd, &len, c);
    Next(in);
    *flag = 1;
    return single;
  }

  if (c == '\'' || c == '"') {
    Next(in);
    for (;;) {
      char s = *in->current;
      if (s == c) {
        Next(in);
        return PAR_TOK_STRING;
      }
      if (s == '\0') return PAR_TOK_STRING;
      if (s == '\n') return PAR_TOK_ERROR;
      Append(ptd, &len, s);
      Next(in);
    }
  }

  // A word takes at least its first character, so every call moves on.
  do {
    Append(ptd, &len, *in->current);
    Next(in);
  } while (len < kTokenMax && !EndsWord(ptd, *in->current));

  for (const ParKeyword* k = in->keywords; k != nullptr && k->text != nullptr; k++) {
    if (strcasecmp(k->text, ptd->token) == 0) {
      *flag = k->flag;
      *value = k->value;
      return k->token;
    }
  }
  for (int32_t i = 0; i < len; i++) {
    if (!isdigit(static_cast<unsigned char>(ptd->token[i]))) return PAR_TOK_WORD;
  }
  return PAR_TOK_NUMBER;
}

int32_t ParScanName(ParScanInput* in, int stopAtColon, char* out) {
  ParserPtd* ptd = ParserGetPtd();
  if (ptd == nullptr) return PAR_TOK_ERROR;
  bool bracketed = ptd->token[0] == '[';
  StrCopy(out, bracketed ? ptd->token + 1 : ptd->token, kNameMax);
  StrCatEnd end = {};
  int32_t flag;
  int64_t value;
  // A bracketed name ends with the piece that ends in ']'; true when `out`
  // got that piece.
  auto closes = [&](const char* piece) {
    size_t n = strlen(piece);
    return bracketed && n > 0 && piece[n - 1] == ']';
  };
  if (closes(out)) {
    out[strlen(out) - 1] = '\0';
    return ParScanToken(in, &flag, &value);
  }
  for (;;) {
    int32_t token = ParScanToken(in, &flag, &value);
    if (token == PAR_TOK_WORD || token == PAR_TOK_NUMBER) {
      if (closes(ptd->token)) {
        ptd->token[strlen(ptd->token) - 1] = '\0';
        StrCatEx(out, ptd->token, kNameMax, &end);
        return ParScanToken(in, &flag, &value);
      }
      StrCatEx(out, ptd->token, kNameMax, &end);
    } else if (token == PAR_TOK_COLON) {
      if (stopAtColon && !bracketed) return PAR_TOK_COLON;
      StrCatEx(out, ":", kNameMax, &end);
    } else {
      return bracketed ? PAR_TOK_ERROR : token;
    }
  }
}

const char* ParFindKeyValue(int32_t token, const ParKeyword* table, int64_t value) {
  for (const ParKeyword* k = table; k != nullptr && k->text != nullptr; k++) {
    if (k->token == token && k->value == value) return k->text;
  }
  return nullptr;
}
