// The reader of the own text notation: a scanner over the caller's writable
// text and a recursive reader that builds Variants from its tokens.
//
// The scanner cuts tokens in place: it writes a NUL behind a bare word or a
// quoted string and puts the saved character back before it reads on, so the
// text is unchanged once a parse has ended.  Quoted strings are decoded into
// the scanner's scratch string; bare words are read where they stand.
//
// Syntax errors are reported where they are found (trace, error 1008, the
// options' status and position); the level that found one returns undefined,
// enclosing lists keep what they read so far, enclosing arrays apply their
// own closing check.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/text/encode_base64.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"

static const char rcsid[] = "$Id: /src/lib/cmn/vartext.cpp#1 $";

// Error code of a syntax error in variant text.

// Places of the checks, as reported in the trace.
enum { kCheckQuoted = 724, kCheckArrayEnd = 755, kCheckKey = 770, kCheckEq = 774, kCheckDepth = 700 };

// Deepest nesting the reader follows.  Texts come from peers and files; a
// deeper one is a syntax error rather than a stack overflow.
static const int32_t kMaxDepth = 1000;

static const char* const kTokenNames[] = {"EOF",       "string", "number", "'['", "']'",   "'{'",  "'}'",
                                          "'='",       "','",    "separator", "bool", "undef", "error"};

const char* VarTokenName(int32_t token) {
  if (token < 0 || token > token_error) return "unknown";
  return kTokenNames[token];
}

// ---- scanner ----

void VarScanInit(VarScanner* scanner, char* text) {
  memset(scanner, 0, sizeof *scanner);
  scanner->start = text;
  scanner->pos = text;
}

// Puts back the character replaced by the last token's NUL.
static void Restore(VarScanner* sc) {
  if (sc->savedPos != nullptr) {
    *sc->savedPos = sc->savedChar;
    sc->savedPos = nullptr;
  }
}

// Replaces the character at `p` by a NUL, remembering it.
static void Cut(VarScanner* sc, char* p) {
  sc->savedPos = p;
  sc->savedChar = *p;
  *p = '\0';
}

static int32_t SetToken(VarScanner* sc, int32_t type, const char* text) {
  sc->type = type;
  sc->text = text;
  return type;
}

static bool EndsWord(char c) { return c == '\0' || strchr("{}()[]=,; \t\v\r\n'\"", c) != nullptr; }

int32_t VarScanToken(VarScanner* sc) {
  Restore(sc);
  if (sc->pos == nullptr) return SetToken(sc, token_eof, nullptr);
  for (;;) {
    while (*sc->pos != '\0' && isspace(static_cast<unsigned char>(*sc->pos))) sc->pos++;
    if (*sc->pos == '\0') return SetToken(sc, token_eof, nullptr);
    CmnVarStrResize(&sc->scratch, 0);
    char c = *sc->pos;
    switch (c) {
      case '#': {
        char* lf = strchr(sc->pos, '\n');
        sc->pos = lf != nullptr ? lf : sc->pos + strlen(sc->pos);
        continue;
      }
      case '"': {
        int32_t count = 0;
        char* body = sc->pos + 1;
        char* decoded = StrUnescapeJSON(&sc->scratch, body, &count);
        sc->pos = body + count;
        if (decoded == nullptr) return SetToken(sc, token_error, nullptr);
        Cut(sc, sc->pos);
        sc->pos++;
        return SetToken(sc, token_string, sc->scratch.data.s);
      }
      case '\'': {
        char* body = sc->pos + 1;
        char* close = strchr(body, '\'');
        if (close == nullptr) return SetToken(sc, token_error, nullptr);
        Cut(sc, close);
        sc->pos = close + 1;
        // A bad escape leaves error 8002 marked and reads as an empty string
        // (a key too: an empty key, not a missing one).
        const char* decoded = BU_DecodePath(&sc->scratch, body, nullptr);
        return SetToken(sc, token_string, decoded != nullptr ? decoded : "");
      }
      default:
        break;
    }
    // Punctuation: one character, one token.
    static const char kPunct[] = "([)]{}=:,;";
    static const int32_t kPunctToken[] = {token_array_begin, token_array_begin, token_array_end, token_array_end,
                                          token_list_begin,  token_list_end,    token_eq,        token_eq,
                                          token_comma,       token_separator};
    const char* punct = strchr(kPunct, c);
    if (punct != nullptr) {
      sc->pos++;
      return SetToken(sc, kPunctToken[punct - kPunct], nullptr);
    }
    // A bare word, cut at its terminator; the position stays on the terminator.
    char* word = sc->pos;
    char* end = word;
    while (!EndsWord(*end)) end++;
    Cut(sc, end);
    sc->pos = end;
    if (strspn(word, "-0123456789") == static_cast<size_t>(end - word)) return SetToken(sc, token_number, word);
    if (strcmp(word, "true") == 0) return SetToken(sc, token_bool, word);
    if (strcmp(word, "false") == 0) return SetToken(sc, token_bool, nullptr);
    if (strcmp(word, "null") == 0) return SetToken(sc, token_null, nullptr);
    return SetToken(sc, token_string, word);
  }
}

// ---- syntax errors ----

void CmnVarSyntaxError(VarScanner* sc, VarTextOptions* options, int32_t check, const char* expected) {
  int32_t line = 1;
  int32_t column = 1;
  if (sc->start != nullptr && sc->pos != nullptr) {
    for (const char* p = sc->start; p < sc->pos; p++) {
      if (*p == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
  }
  const char* near = sc->pos != nullptr ? sc->pos : "";
  size_t nearLen = strcspn(near, "\n");
  const char* tokenName = VarTokenName(sc->type);
  Variant message = VarUndef;
  CmnVarStrPrintF(nullptr, &message, "Syntax error at line %d, column %d. Expected '%s', got %s. Near: '%.*s'", line,
                  column, expected, tokenName, static_cast<int>(nearLen), near);
  DbgPlain(30, "[%s:%d] %s", "CmnVarDeserialize", check, message.data.s);
  // An error marked before (such as the 8002 of a bad escape) stays the
  // marked one; it gets the place of the syntax error as its text.
  ErhMark(CMN_ERR_SYNTAX, 0, "CmnVarDeserialize", ERH_SEV_MAJOR, rcsid, __LINE__);
  ErhSetSysErrText(message.data.s);
  CmnVarFree(&message);
  if (options != nullptr) {
    options->status = 1;
    options->column = column;
    options->line = line;
    options->token = tokenName;
  }
}

// ---- reader ----

static bool Failed(const VarTextOptions* options) { return options->status == 1; }

// The entries of a list up to `endToken` (or the end of the text too when
// `orEof`).  A syntax error in a key or "=" releases the list; one inside a
// value ends the list, which keeps the entries read so far.
static Variant* ReadListBody(Variant* result, VarScanner* sc, int32_t depth, VarTextOptions* options, bool orEof) {
  Variant list = VarUndef;
  CmnVarInit(&list, var_class_list);
  for (;;) {
    int32_t token = VarScanToken(sc);
    if (token == token_list_end || (orEof && token == token_eof) || Failed(options)) break;
    if (token == token_comma || token == token_separator) continue;
    if (token != token_string && token != token_number) {
      CmnVarSyntaxError(sc, options, kCheckKey, "token->type==token_string || token->type==token_number");
      CmnVarFree(&list);
      break;
    }
    Variant* slot = CmnVarListAppend(&list, sc->text, VarUndef);
    if (VarScanToken(sc) != token_eq) {
      CmnVarSyntaxError(sc, options, kCheckEq, "token->type==token_eq");
      CmnVarFree(&list);
      break;
    }
    // The value is read straight into the entry; reading it changes no other
    // entry of this list, so the slot stays valid.
    CmnVarDeserialize(slot, sc, depth + 1, options);
  }
  *result = list;
  return result;
}

static Variant* ReadArray(Variant* result, VarScanner* sc, int32_t depth, VarTextOptions* options) {
  Variant array;
  CmnVarArrayNew(&array, VarUndef);
  for (;;) {
    Variant value;
    CmnVarDeserialize(&value, sc, depth + 1, options);
    if (!VarIsDefined(&value) || Failed(options)) {
      CmnVarFree(&value);
      break;
    }
    CmnVarArrayAppend(&array, value);
    if (VarScanToken(sc) != token_comma) break;
  }
  if (sc->type != token_array_end) {
    CmnVarSyntaxError(sc, options, kCheckArrayEnd, "token->type==token_array_end");
    CmnVarFree(&array);
  }
  *result = array;
  return result;
}

Variant* CmnVarDeserialize(Variant* result, VarScanner* sc, int32_t depth, VarTextOptions* options) {
  VarTextOptions zero = {};
  if (options == nullptr) options = &zero;
  if (depth == 0) options->status = 0;
  Variant local = VarUndef;
  if (depth > kMaxDepth) {
    CmnVarSyntaxError(sc, options, kCheckDepth, "depth<=1000");
  } else if (depth == 0 && (options->flags & VAR_TEXT_TOPLEVEL) != 0) {
    ReadListBody(&local, sc, depth, options, true);
  } else {
    switch (VarScanToken(sc)) {
      case token_string:
        CmnVarNewString(&local, sc->text);
        break;
      case token_number:
        CmnVarNewInt(&local, StrToInt64(sc->text));
        break;
      case token_bool:
        CmnVarNewBool(&local, sc->text != nullptr ? 1 : 0);
        break;
      case token_array_begin:
        ReadArray(&local, sc, depth, options);
        break;
      case token_list_begin:
        ReadListBody(&local, sc, depth, options, false);
        break;
      case token_error:
        CmnVarSyntaxError(sc, options, kCheckQuoted, "token->type == token_string");
        break;
      default:  // null, the end, and punctuation where a value belongs
        break;
    }
  }
  return VarHandOut(result, &local);
}

Variant* CmnVarParse(Variant* result, char* text, VarTextOptions* options) {
  VarTextOptions zero = {};
  if (options == nullptr) options = &zero;
  char* decoded = nullptr;
  char empty[1] = {'\0'};
  if ((options->flags & VAR_TEXT_BASE64) != 0 && text != nullptr) {
    decoded = CmnBase64Decode(text);
    text = decoded != nullptr ? decoded : empty;
  }
  VarScanner sc;
  VarScanInit(&sc, text);
  CmnVarDeserialize(result, &sc, 0, options);
  Restore(&sc);
  CmnVarFree(&sc.scratch);
  safe_free(decoded, rcsid, __LINE__);
  return result;
}

Variant* CmnVarParseDef(Variant* result, char* text) { return CmnVarParse(result, text, nullptr); }

Variant* CmnVarParseFlags(Variant* result, char* text, int32_t flags) {
  VarTextOptions options = {};
  options.flags = flags;
  return CmnVarParse(result, text, &options);
}

Variant* CmnVarFromStr(Variant* result, StrMsg* msg) {
  char* field = msg != nullptr ? StrParseNextL(msg) : nullptr;
  if (field == nullptr) {
    if (result != nullptr) *result = VarUndef;
    return result;
  }
  return CmnVarParseDef(result, field);
}

Variant* CmnVarFromStrMsg(Variant* result) { return CmnVarFromStr(result, StrMsgGetPtd()); }
