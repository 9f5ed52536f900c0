// Fuzz target for string-message parsing of a body received from a peer.
//
// The input is one message body as it arrives.  It is parsed twice, the ways
// a receiver does: attached with its length (StrParseInitL with a bound) and
// walked field by field, with the typed readers and the field lists; then
// received into a record's build buffer the way the IPC layer does it and
// read by the readers that take a body without its length (the raw id and
// an unbounded parse of a fresh record).  A crash, a sanitizer report or a
// field that does not end inside the text the record holds is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmn/msg/dynbuf.h"
#include "cmn/msg/strmsg.h"
#include "fuzzcommon.h"

namespace {

volatile size_t sink;

// A field must end (with its NUL) inside the text being parsed: the record's
// bound when it knows one.
void CheckField(StrMsg* m, const char* field) {
  if (field == nullptr) return;
  const char* text = StrMsgTextL(m);
  int bound = StrMsgKnownBoundL(m, text);
  size_t n = strlen(field);
  if (field < text) abort();
  if (bound >= 0 && field + n >= text + bound) abort();
  sink = sink + n;
}

void WalkFields(StrMsg* m) {
  for (char* f = StrParseNextL(m); f != nullptr; f = StrParseNextL(m)) CheckField(m, f);
}

// Every typed item and the field lists, each from the first field on.
void TypedReaders(StrMsg* m, char* text, int length) {
  static const char* const kTypes[] = {"%d%u%O", "%ld%lu%lld%llu", "%f%p%s%ms", "%*d%s%d", "%l%d", "%i", "%x"};
  for (const char* type : kTypes) {
    if (StrParseInitL(m, text, length) < 0) return;
    int d = 0;
    unsigned u = 0;
    int64_t o = 0, ll = 0, llu = 0;
    long l = 0;
    unsigned long lu = 0;
    double f = 0;
    void* p = nullptr;
    char s[16];
    char* ms = nullptr;
    if (strcmp(type, "%d%u%O") == 0) {
      StrParseMessageL(m, type, &d, &u, &o);
    } else if (strcmp(type, "%ld%lu%lld%llu") == 0) {
      StrParseMessageOptL(m, type, &l, &lu, &ll, &llu);
    } else if (strcmp(type, "%f%p%s%ms") == 0) {
      StrParseMessageL(m, type, &f, &p, s, &ms);
      CheckField(m, ms);
    } else if (strcmp(type, "%*d%s%d") == 0) {
      StrParseMessageOptL(m, type, s, &d);
    } else if (strcmp(type, "%l%d") == 0) {
      StrParseMessageL(m, type, &lu, &d);
    } else {
      StrParseMessageL(m, type, &d);
    }
    sink = sink + static_cast<size_t>(d) + u + static_cast<size_t>(o) + static_cast<size_t>(ll) +
           static_cast<size_t>(llu) + static_cast<size_t>(l) + lu;
  }
  if (StrParseInitL(m, text, length) < 0) return;
  char *a = nullptr, *b = nullptr, *c = nullptr;
  StrParseFieldsL(m, 2, &a, &b);
  CheckField(m, a);
  CheckField(m, b);
  StrParseFieldPtrsL(m, &a, &b, &c, static_cast<char**>(nullptr));
  CheckField(m, a);
  CheckField(m, c);
  char* fields[3] = {};
  StrParseArrayL(m, 3, fields);
  for (char* field : fields) CheckField(m, field);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;

  // Attached with its length.
  fz::Exact body(data, size);
  StrMsg m{};
  if (StrParseInitL(&m, body.get(), body.size()) >= 0) WalkFields(&m);
  TypedReaders(&m, body.get(), body.size());
  StrMsgFreeBuffersL(&m);

  // Received into a build buffer, then read without the length.
  StrMsg r{};
  if (DynBufChkSizeL(&r, static_cast<int>(size), DYNBUF_RECEIVE) >= 0) {
    memcpy(r.buf, data, size);
    sink = sink + static_cast<size_t>(StrParseMessageID(r.buf));
    if (StrParseInitL(&r, nullptr) >= 0) WalkFields(&r);
    StrMsg fresh{};
    if (StrParseInitL(&fresh, r.buf) >= 0) {
      for (char* f = StrParseNextL(&fresh); f != nullptr; f = StrParseNextL(&fresh)) sink = sink + strlen(f);
    }
    StrMsgFreeBuffersL(&fresh);
  }
  StrMsgFreeBuffersL(&r);
  fz::Clear();
  return 0;
}
