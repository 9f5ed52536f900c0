// Packing and rendering catalogue messages.
//
// The packer builds the string message in a local 4095-byte area of its own
// (id, then " field\0" per field, then a final NUL; a field is taken only
// while len + length + 4 stays below the area's size, the rule of a string
// message in a caller's buffer) and
// escapes it into the context's result buffer at the end, so arguments that
// point into earlier results are read first.  The renderer expands tokens into
// a growing text, splits it into fields and replaces each format field, from
// the last to the first, by its text with the fields that follow it as
// arguments: an inner (nested) format is rendered first and becomes one
// argument of the format before it.
#include "cmn/report/nlspack.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/catsets.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strconv.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/cmnout.h"
#include "cmn/report/nls.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/nlspack.cpp#1 $";

#define PACK_LEVEL 100
#define PACK_AREA 4095          // the message being packed
#define PACK_TEXT_MAX 4094      // a plain text argument
#define PACK_FORMAT_MAX 2047    // the catalogue format
#define RENDER_FIELDS_MAX 1000
#define TOKEN_DOUBLE_MAX 28

// ---- Packing ----------------------------------------------------------------
//
// Packing takes no heap memory: the error handler packs its assertion report
// on the way out of an allocation failure.

namespace {

struct PackArea {
  char data[PACK_AREA];
  int len;  // offset of the final NUL
};

void PackStart(PackArea* m, int id) {
  m->len = snprintf(m->data, sizeof m->data, "%d", id) + 1;
  m->data[m->len] = '\0';
}

int PackAppendN(PackArea* m, const char* text, size_t length) {
  if (static_cast<size_t>(m->len) + length + 4 >= sizeof m->data) return -1;
  m->data[m->len++] = ' ';
  memcpy(m->data + m->len, text, length);
  m->len += static_cast<int>(length);
  m->data[m->len++] = '\0';
  m->data[m->len] = '\0';
  return 0;
}

int PackAppend(PackArea* m, const char* text) { return PackAppendN(m, text, strlen(text)); }

// A packed message given as an argument: "15", field end, ..., 0x07 fifth.
bool IsNested(const char* text) {
  return strnlen(text, 5) > 4 && text[0] == '1' && text[1] == '5' && text[4] == NLS_TOKEN;
}

// The fields after the id of a packed message, as one field whose inner field
// ends stay 0x03 and without the final field end: start and length.
const char* NestedField(const char* packed, size_t* length) {
  const char* end = packed + strlen(packed);
  const char* p = strchr(packed, NLS_FIELD_END);
  if (p == nullptr) {
    *length = 0;
    return end;
  }
  p++;
  if (*p == ' ') p++;
  if (end > p && end[-1] == NLS_FIELD_END) end--;
  *length = end > p ? static_cast<size_t>(end - p) : 0;
  return p;
}

// Text arguments that point into the catalogue's own result buffers (which
// the look-up of the format overwrites) are moved to copies of those buffers.
struct AliasCopies {
  char raw[sizeof(CmnPtd::nlsRawText)];
  char fail[sizeof(CmnPtd::nlsFailText)];
};

void Rebase(NlsArg* a, const char* from, size_t size, char* to, bool* copied) {
  if (a->s < from || a->s >= from + size) return;
  if (!*copied) memcpy(to, from, size);
  *copied = true;
  a->s = to + (a->s - from);
}

void KeepAliasedTexts(NlsArg* args, int count, AliasCopies* copies) {
  CmnPtd* ptd = CmnGetPtd();
  bool raw = false, fail = false;
  for (int k = 0; k < count; k++) {
    if (args[k].kind != NLS_ARG_STR || args[k].s == nullptr) continue;
    Rebase(&args[k], ptd->nlsRawText, sizeof ptd->nlsRawText, copies->raw, &raw);
    Rebase(&args[k], ptd->nlsFailText, sizeof ptd->nlsFailText, copies->fail, &fail);
  }
}

const NlsConv* FirstConversionOf(const NlsFormatScan& scan, int argument) {
  for (int k = 0; k < scan.count; k++) {
    if (scan.conv[k].argument == argument) return &scan.conv[k];
  }
  return nullptr;
}

void PackArgument(PackArea* m, const NlsFormatScan& scan, int a, const NlsArg* arg, int set, int number) {
  if (scan.argKind[a] != NLS_CONV_STRING) {
    char num[4200];
    NlsFormatArg(num, sizeof num, FirstConversionOf(scan, a), arg, 0);
    DbgPlain(PACK_LEVEL, "buf[%d] = %s", a, num);
    if (PackAppend(m, num) < 0) PackAppend(m, "...");
    return;
  }
  char scratch[64];
  const char* text = NlsArgText(arg, scratch, sizeof scratch);
  if (text == nullptr) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "[%s] Got NULL parameter ($%d) for [%d:%d]", "NlsPackMessageVA", a + 1, set, number);
    text = "(NULL)";
  }
  if (IsNested(text)) {
    DbgPlain(PACK_LEVEL, "buf[nested] = %s", text);
    size_t length = 0;
    const char* field = NestedField(text, &length);
    if (PackAppendN(m, field, length) == 0) return;
    char full[16];
    snprintf(full, sizeof full, "%c%c[%d:%d]", NLS_TOKEN, NLS_TOKEN_MESSAGE, CMN_MSG_SET, NLS_MSG_TRUNCATED);
    PackAppend(m, full);  // when even this does not fit, the argument is left out
    return;
  }
  size_t length = strnlen(text, PACK_TEXT_MAX);
  DbgPlain(PACK_LEVEL, "Simple message = %.*s", static_cast<int>(length), text);
  if (PackAppendN(m, text, length) < 0) PackAppend(m, "...");
}

}  // namespace

char* NlsPackMessageVA(int set, int number, NlsArgList args) {
  DbgPlain(PACK_LEVEL, "*************** NlsPackMessage [START] ***************");
  DbgPlain(PACK_LEVEL, "Message [%d:%d]", set, number);
  NlsArg list[NLS_MAX_CONVERSIONS];
  int count = args.items != nullptr ? std::min(std::max(args.count, 0), NLS_MAX_CONVERSIONS) : 0;
  for (int k = 0; k < count; k++) list[k] = args.items[k];
  AliasCopies copies;
  KeepAliasedTexts(list, count, &copies);

  int found = 0;
  char format[PACK_FORMAT_MAX + 1];
  StrCopy(format, NlsGetRawMessage(set, number, &found), PACK_FORMAT_MAX);

  PackArea m;
  PackStart(&m, MSG_MSGFMT);
  char field[PACK_FORMAT_MAX + 300];
  if (!found) {
    snprintf(field, sizeof field, "%c%c%s: %s\n", NLS_TOKEN, NLS_TOKEN_TEXT, CmnGetProgName(), format);
    PackAppend(&m, field);
  } else {
    NlsFormatScan scan;
    NlsScanFormat(format, &scan);
    snprintf(field, sizeof field, "%c%c[%d:%d]", NLS_TOKEN, NLS_TOKEN_MESSAGE, set, number);
    PackAppend(&m, field);
    DbgPlain(PACK_LEVEL, "Let's collect data from stack ...");
    for (int a = 0; a < scan.argCount; a++) PackArgument(&m, scan, a, a < count ? &list[a] : nullptr, set, number);
  }

  for (int i = 0; i < m.len; i++) {
    if (m.data[i] == '\0') m.data[i] = NLS_FIELD_END;
  }
  char* result = CmnGetPtd()->nlsPackedText;
  StrCopy(result, m.data, sizeof CmnGetPtd()->nlsPackedText - 1);
  DbgPlain(PACK_LEVEL, "Returned message (RetVal): %s\n", result);
  DbgPlain(PACK_LEVEL, "*************** NlsPackMessage [END] ***************");
  return result;
}

char* NlsPackMessageRef(int n) {
  char* t = CmnGetPtd()->nlsRefToken;
  snprintf(t, sizeof CmnGetPtd()->nlsRefToken, "%c%c[%d]", NLS_TOKEN, NLS_TOKEN_KEYWORD, n);
  return t;
}

static char* TimeToken(char* t, size_t size, int type, int64_t time) {
  snprintf(t, size, "%c%c%lld", NLS_TOKEN, type, static_cast<long long>(time));
  return t;
}

char* NlsPackTimeLong(int64_t time) {
  return TimeToken(CmnGetPtd()->nlsTimeLongToken, sizeof CmnGetPtd()->nlsTimeLongToken, NLS_TOKEN_TIMELONG, time);
}

char* NlsPackTime(int64_t time) {
  return TimeToken(CmnGetPtd()->nlsTimeToken, sizeof CmnGetPtd()->nlsTimeToken, NLS_TOKEN_TIME, time);
}

// The value as text of at most `room` characters, with as many significant
// digits as fit (the receiver reads it back with strtod); empty when not even
// one digit fits.
static std::string ShortestDouble(double value, size_t room) {
  char text[64];
  for (int precision = 17; precision >= 1; precision--) {
    snprintf(text, sizeof text, "%.*g", precision, value);
    if (strlen(text) <= room) return text;
  }
  return std::string();
}

char* NlsPackDouble(const char* format, double value) {
  std::string fmt = format != nullptr ? format : "";
  char printed[1100];
  if (NlsIsDoubleFormat(format)) {
    snprintf(printed, sizeof printed, format, value);
  } else {
    snprintf(printed, sizeof printed, "%g", value);
  }
  // A receiver refuses the whole message when the token's text is longer
  // than it accepts: a value whose printed form does not fit travels in a
  // shorter form, which the receiver prints with the format again; a format
  // that leaves no room travels without it (the receiver shows the value).
  std::string body = std::string(printed) + "S" + fmt;
  if (body.size() > TOKEN_DOUBLE_MAX) {
    std::string shorter;
    if (fmt.size() + 1 < TOKEN_DOUBLE_MAX) shorter = ShortestDouble(value, TOKEN_DOUBLE_MAX - 1 - fmt.size());
    body = !shorter.empty() ? shorter + "S" + fmt : ShortestDouble(value, TOKEN_DOUBLE_MAX);
  }
  std::string token{NLS_TOKEN, NLS_TOKEN_DOUBLE};
  token.append(body);
  char* t = CmnGetPtd()->nlsDoubleToken;
  StrCopy(t, token.c_str(), sizeof CmnGetPtd()->nlsDoubleToken - 1);
  return t;
}

char* NlsGetRawMessageText(int set, int number) { return NlsGetRawMessage(set, number, nullptr); }

// ---- Rendering -------------------------------------------------------------

namespace {

// The number text of a 0x06 token in the receiver's locale, printed with the
// token's format when that is a single floating-point conversion.
std::string DoubleTokenText(const std::string& body) {
  size_t s = body.find('S');
  if (s == std::string::npos) return body;
  std::string number = body.substr(0, s);
  std::string format = body.substr(s + 1);
  if (!NlsIsDoubleFormat(format.c_str())) return number;
  std::string local = number;
  char point = localeconv()->decimal_point[0];
  for (char& c : local) {
    if (c == '.' || c == ',') c = point;
  }
  char out[1200];
  snprintf(out, sizeof out, format.c_str(), strtod(local.c_str(), nullptr));
  return out;
}

// Reads decimal digits (with an optional leading '-' when `sign`) at *p; the
// count of digits, or -1 when there are none.
int ReadDigits(const char** p, bool sign, long long* value) {
  const char* s = *p;
  bool negative = sign && *s == '-';
  if (negative) s++;
  int digits = 0;
  long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); s++, digits++) {
    if (digits < 18) v = v * 10 + (*s - '0');
  }
  *value = negative ? -v : v;
  *p = s;
  return digits > 0 ? digits : -1;
}

enum TokenResult { TOKEN_OK, TOKEN_TOO_LONG, TOKEN_BAD };

// Expands the token at in[i] (0x07 and a token type) into `out`; *next is
// where copying resumes.
TokenResult ExpandToken(const std::string& in, size_t i, std::string* out, size_t* next) {
  char type = in[i + 1];
  size_t bodyStart = i + 2;
  size_t fieldEnd = in.find('\0', bodyStart);
  if (fieldEnd == std::string::npos) fieldEnd = in.size();
  std::string body = in.substr(bodyStart, fieldEnd - bodyStart);
  const char* p = body.c_str();
  long long a = 0, b = 0;
  switch (type) {
    case NLS_TOKEN_MESSAGE: {
      if (*p++ != '[') return TOKEN_BAD;
      int setDigits = ReadDigits(&p, false, &a);
      if (setDigits > 3) return TOKEN_TOO_LONG;
      if (setDigits < 0 || *p++ != ':') return TOKEN_BAD;
      int numberDigits = ReadDigits(&p, false, &b);
      if (numberDigits > 5) return TOKEN_TOO_LONG;
      if (numberDigits < 0 || *p++ != ']') return TOKEN_BAD;
      out->push_back(NLS_TOKEN);
      out->append(NlsGetRawMessageText(static_cast<int>(a), static_cast<int>(b)));
      *next = bodyStart + static_cast<size_t>(p - body.c_str());
      return TOKEN_OK;
    }
    case NLS_TOKEN_KEYWORD: {
      if (*p++ != '[') return TOKEN_BAD;
      int digits = ReadDigits(&p, false, &a);
      if (digits > 5) return TOKEN_TOO_LONG;
      if (digits < 0 || *p++ != ']') return TOKEN_BAD;
      out->append(NlsGetRawMessageText(NLS_KEYWORD_SET, static_cast<int>(a)));
      *next = bodyStart + static_cast<size_t>(p - body.c_str());
      return TOKEN_OK;
    }
    case NLS_TOKEN_TIMELONG:
    case NLS_TOKEN_TIME: {
      int digits = ReadDigits(&p, true, &a);
      if (digits > 11) return TOKEN_TOO_LONG;
      if (digits < 0 || *p != '\0') return TOKEN_BAD;
      char text[256];
      StrFromTimeEx(text, sizeof text, type == NLS_TOKEN_TIMELONG ? 1 : 0, static_cast<time_t>(a));
      out->append(text);
      *next = fieldEnd;
      return TOKEN_OK;
    }
    case NLS_TOKEN_DOUBLE:
      if (body.size() > TOKEN_DOUBLE_MAX) return TOKEN_TOO_LONG;
      out->append(DoubleTokenText(body));
      *next = fieldEnd;
      return TOKEN_OK;
    default:  // NLS_TOKEN_TEXT
      out->append(body);
      *next = fieldEnd;
      return TOKEN_OK;
  }
}

bool IsTokenType(char c) {
  return c == NLS_TOKEN_MESSAGE || c == NLS_TOKEN_KEYWORD || c == NLS_TOKEN_TIMELONG || c == NLS_TOKEN_TIME ||
         c == NLS_TOKEN_DOUBLE || c == NLS_TOKEN_TEXT;
}

void TokenFailed(const std::string& in, size_t at, TokenResult why) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgDumpBuffer(-2, in.data(), static_cast<int>(in.size()));
  DbgPlain(-2, why == TOKEN_TOO_LONG ? "[NlsFormatPackedMessage] Token too long. at:[%lld] %s"
                                     : "[NlsFormatPackedMessage] Bad token. at:[%lld] %s",
           static_cast<long long>(at), in.c_str() + at);
}

// Expands every token of a NUL-separated message of `size` bytes.  False (with
// the failure traced) for a token over its limit or one that cannot be read.
bool Expand(const char* text, size_t size, std::string* out) {
  std::string in(text, size);
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '\0' && i + 1 < in.size() && in[i + 1] == '\0') break;
    if (c == NLS_TOKEN && i + 1 < in.size() && IsTokenType(in[i + 1])) {
      size_t next = i;
      TokenResult r = ExpandToken(in, i, out, &next);
      if (r != TOKEN_OK) {
        TokenFailed(in, i, r);
        return false;
      }
      i = next;
      continue;
    }
    out->push_back(c);
    i++;
  }
  while (!out->empty() && out->back() == '\0') out->pop_back();
  out->append(2, '\0');
  return true;
}

// The format `fmt` with its conversions replaced by the fields after `at`;
// *taken is the number of argument fields it names.
std::string RenderFormat(const std::string& fmt, const std::vector<std::string>& fields, size_t at, int* taken) {
  NlsFormatScan scan;
  *taken = NlsScanFormat(fmt.c_str(), &scan);
  std::string out;
  NlsPiece piece;
  int ordinal = 0;
  for (const char* p = fmt.c_str(); NlsNextPiece(p, ordinal, &piece) > 0; p += piece.consumed) {
    if (!piece.isConversion) {
      out.append(piece.text, static_cast<size_t>(piece.textLength));
      continue;
    }
    ordinal++;
    int a = piece.conv.argument;
    if (a >= 0 && at + 1 + static_cast<size_t>(a) < fields.size()) out += fields[at + 1 + static_cast<size_t>(a)];
  }
  return out;
}

// A parse record on the stack whose buffers (a UTF-16 text is converted into
// one of its own) are freed on every way out.
struct LocalMsg {
  StrMsg m;
  LocalMsg() { StrMsgInitL(&m); }
  ~LocalMsg() { StrMsgFreeBuffersL(&m); }
  LocalMsg(const LocalMsg&) = delete;
  LocalMsg& operator=(const LocalMsg&) = delete;
};

char* RenderFields(char* text, int size) {
  DbgPlain(PACK_LEVEL, "*************** SKPrintf [START] ***************");
  DbgPlain(PACK_LEVEL, "Tokenize the string...");
  LocalMsg local;
  StrMsg& m = local.m;
  int id = StrParseInitL(&m, text, size);
  if (id == RES_LISTPARTOFOBJECT) {
    StrParseNextL(&m);
  } else if (id != MSG_MSGFMT && id != RES_LISTSESMSGS_FMT) {
    DbgPlain(PACK_LEVEL, "Not a valid message number --> %d", id);
    return nullptr;
  }
  std::vector<std::string> fields;
  for (char* f = StrParseNextL(&m); f != nullptr && fields.size() < RENDER_FIELDS_MAX; f = StrParseNextL(&m)) {
    DbgPlain(PACK_LEVEL, "token [%d] = %s", static_cast<int>(fields.size()), f);
    fields.emplace_back(f);
  }
  for (size_t i = fields.size(); i-- > 0;) {
    if (fields[i].empty() || fields[i][0] != NLS_TOKEN) continue;
    int taken = 0;
    std::string rendered = RenderFormat(fields[i].substr(1), fields, i, &taken);
    fields[i] = rendered;
    size_t first = i + 1;
    size_t last = std::min(fields.size(), first + static_cast<size_t>(taken));
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(first), fields.begin() + static_cast<std::ptrdiff_t>(last));
  }
  DbgPlain(PACK_LEVEL, "*************** SKPrintf [END] ***************");
  if (fields.empty()) return nullptr;
  return StrDupLen(fields[0].data(), fields[0].size());
}

// Expands and renders a NUL-separated message of `size` bytes.
char* ExpandAndRender(const char* text, size_t size) {
  std::string expanded;
  if (!Expand(text, size, &expanded)) return nullptr;
  return RenderFields(expanded.data(), static_cast<int>(expanded.size()));
}

}  // namespace

char* SKPrintf(const char* text) {
  if (text == nullptr) return nullptr;
  std::string copy(text, static_cast<size_t>(StrMsgSize(text)));
  return RenderFields(copy.data(), static_cast<int>(copy.size()));
}

namespace {

// How many bytes of `text` may be read: the bound of the context's message
// record when `text` is its received text or build buffer (a body from a peer
// that may lack its final NULs), else -1 (a caller's whole message).
int KnownBound(const char* text) { return StrMsgKnownBoundL(StrMsgGetPtd(), text); }

// The length of the text at `text` up to its NUL, never beyond `limit` bytes
// (limit < 0: no bound).
size_t BoundedLength(const char* text, int limit) {
  return limit < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(limit));
}

bool AllDigits(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Renders a packed message (field ends 0x03, turned into NUL in place) or a
// message whose field ends are already NULs, reading at most `limit` bytes.
// Without a bound (limit < 0) the text is the C string it was given: nothing
// behind its NUL is read.
char* FormatPacked(char* text, int limit) {
  size_t n = BoundedLength(text, limit);
  if (memchr(text, NLS_FIELD_END, n) == nullptr) {
    // Field ends already NUL: the text must be a whole message, starting with
    // its id.  Within a bound it ends at the bound at the latest; an id-only
    // text then has no field to render.  Without a bound its fields cannot
    // be told from what lies behind the given text: an id alone.
    if (n == 0 || !AllDigits(text, n) || limit < 0) return nullptr;
    return ExpandAndRender(text, static_cast<size_t>(StrMsgSizeN(text, limit)));
  }
  for (size_t i = 0; i < n; i++) {
    if (text[i] == NLS_FIELD_END) text[i] = '\0';
  }
  // The text's own NUL is part of it when it lies within the bound.
  bool nulInside = limit < 0 || n < static_cast<size_t>(limit);
  return ExpandAndRender(text, nulInside ? n + 1 : n);
}

}  // namespace

char* NlsFormatPackedMessage(char* text) {
  if (text == nullptr) return nullptr;
  return FormatPacked(text, KnownBound(text));
}

char* NlsFormatCurrentMessage(void) { return NlsFormatPackedMessage(StrMsgText()); }

char* NlsFormatNestedMessage(char* text) {
  if (text == nullptr) text = StrMsgText();
  if (text == nullptr) return nullptr;
  int limit = KnownBound(text);
  if (limit >= 0) {
    // The message's last two bytes (its final NULs) stay as they are.
    int size = StrMsgSizeN(text, limit);
    for (int i = 0; i < size - 2; i++) {
      if (text[i] == NLS_FIELD_END) text[i] = '\0';
    }
  }
  return FormatPacked(text, limit);
}

#define TEXT_MESSAGE_AREA 102400

char* NlsFormatTextMessage(const char* text) {
  if (text == nullptr) return nullptr;
  std::string msg = std::to_string(RES_LISTSESMSGS_FMT);
  msg.push_back('\0');
  // The text becomes one field while len + length + 4 stays below the area.
  size_t length = strlen(text);
  if (msg.size() + length + 4 >= TEXT_MESSAGE_AREA) return nullptr;
  msg.push_back(' ');
  msg.append(text, length);
  msg.append(2, '\0');
  for (char& c : msg) {
    if (c == NLS_FIELD_END) c = '\0';
  }
  return ExpandAndRender(msg.data(), msg.size());
}

char* NlsFormatTextMessageFrom(const char* text, const char* charset) {
  char* utf8 = StrConvToUtf8(text, charset);
  if (utf8 == nullptr) return nullptr;
  char* result = NlsFormatTextMessage(utf8);
  free(utf8);
  return result;
}

// The first field of a message whose field ends are NUL or 0x03, reading at
// most `limit` bytes (limit < 0: up to its ends).  A text that ends after its
// id has an empty first field.
static std::string FirstField(const char* text, int limit) {
  auto inside = [&](size_t k) { return limit < 0 || k < static_cast<size_t>(limit); };
  auto fieldEnd = [](char c) { return c == '\0' || c == NLS_FIELD_END; };
  size_t i = 0;
  while (inside(i) && !fieldEnd(text[i])) i++;
  if (!inside(i)) return std::string();
  // Without a bound the text ends at its NUL: no field follows it.
  if (limit < 0 && text[i] == '\0') return std::string();
  i++;  // the id's field end
  if (inside(i) && text[i] == ' ') i++;
  size_t start = i;
  while (inside(i) && !fieldEnd(text[i])) i++;
  return std::string(text + start, i - start);
}

// The message id at the start of `text` (decimal digits, read as atoi does),
// reading at most `limit` bytes; -1 when the text does not start with a digit.
static int LeadingId(const char* text, int limit) {
  size_t n = BoundedLength(text, limit);
  if (n == 0 || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
  size_t digits = 0;
  while (digits < n && isdigit(static_cast<unsigned char>(text[digits]))) digits++;
  if (digits > 9) return -1;  // no message id is that long
  return atoi(std::string(text, digits).c_str());
}

void PrintPackedMessage(FILE* stream, char* text) {
  if (text == nullptr) text = StrMsgText();
  if (text == nullptr || stream == nullptr) return;
  int limit = KnownBound(text);
  int id = LeadingId(text, limit);
  if (id == MSG_MSG || id == MSG_CON) {
    CmnFPuts(stream, FirstField(text, limit).c_str());
  } else if (id == MSG_MSGFMT || id == RES_LISTPARTOFOBJECT) {
    char* rendered = FormatPacked(text, limit);
    if (rendered != nullptr) {
      CmnFPuts(stream, rendered);
      safe_free(rendered, rcsid, __LINE__);
    }
  } else {
    std::string shown(text, BoundedLength(text, limit));
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "%s: Strange message received: %s", "PrintPackedMessage", shown.c_str());
    CmnFPuts(stream, shown.c_str());
  }
}

void PrintPackedMessageStdout(char* text) { PrintPackedMessage(stdout, text); }

char* NlsKeywordFromRef(char* text) {
  char* buf = CmnGetPtd()->nlsKeywordRef;
  if (text == nullptr) return buf;
  char* open = strchr(text, '[');
  char* close = open != nullptr ? strchr(open, ']') : nullptr;
  if (close == nullptr) return buf;
  *close = '\0';
  int n = atoi(open + 1);
  if (n == 0) return buf;
  StrCopy(buf, NlsGetKeyword11(n), sizeof CmnGetPtd()->nlsKeywordRef - 1);
  return buf;
}

int NlsMessageToBuffer(char* buffer, int size, int packed, int set, int number, NlsArgList args) {
  if (buffer == nullptr || size <= 0) return -1;
  char text[PACK_FORMAT_MAX + 1];
  StrCopy(text, packed ? NlsPackMessageVA(set, number, args) : NlsGetMessageVA(set, number, args), PACK_FORMAT_MAX);
  std::string former(buffer, strnlen(buffer, static_cast<size_t>(size)));
  const char* joined = packed ? NlsPackMessage(NLS_KEYWORD_SET, NLS_MSG_JOIN, former, text)
                              : NlsGetMessageVA(NLS_KEYWORD_SET, NLS_MSG_JOIN, NlsMakeArgs(former, text));
  StrCopy(buffer, joined, static_cast<size_t>(size) - 1);
  return 0;
}
