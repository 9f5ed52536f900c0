// Parsing string messages: typed parse, bounded fields, peer bodies, field lists, the id and the dump.
//
// Parsing string messages: round trips, strict and tolerant typed parse,
// bounded %s destinations, peer bodies without their final NULs, field lists,
// the raw id and the debug dump.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cmn/core/ctx.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

template <size_t N>
std::string S(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

struct Msg {
  StrMsg m{};
  ~Msg() { StrMsgFreeBuffersL(&m); }
};

// Builds the example message 33: 7, "abc", 2^32 + 5.
void BuildExample(StrMsg* m) {
  ASSERT_EQ(StrMsgStartL(m, nullptr, 0, 33), 0);
  ASSERT_EQ(StrMsgFAppendL(m, "%d%s%O", 7, "abc", (int64_t{1} << 32) + 5), 0);
}

// A heap copy of exactly `bytes`: ASan reports any read beyond them.
std::unique_ptr<char[]> Exact(const std::string& bytes) {
  std::unique_ptr<char[]> p(new char[bytes.size()]);
  memcpy(p.get(), bytes.data(), bytes.size());
  return p;
}

TEST(Parse, ExampleRoundTrip) {
  Msg a;
  BuildExample(&a.m);
  EXPECT_EQ(StrParseInitL(&a.m, a.m.buf), 33);
  int i = 0;
  char s[8];
  int64_t o = 0;
  EXPECT_EQ(StrParseMessageL(&a.m, "%d%s%O", &i, s, &o), 0);
  EXPECT_EQ(i, 7);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(o, (int64_t{1} << 32) + 5);
  EXPECT_EQ(StrParseNextL(&a.m), nullptr);

  // "abc" is no number: the second item fails, the fields read stay consumed.
  EXPECT_EQ(StrParseInitL(&a.m, nullptr), 33);
  int j = 0;
  EXPECT_EQ(StrParseMessageL(&a.m, "%d%d", &i, &j), -1);
  EXPECT_STREQ(StrParseNextL(&a.m), "5 1");
}

TEST(Parse, SixtyFourBitHalves) {
  struct Case {
    const char* field;
    int rc;
    int64_t value;
  } cases[] = {
      {"4294967295 4294967295", 0, -1},
      {"-1", 0, -1},
      {"5 1", 0, (int64_t{1} << 32) + 5},
      {"4294967295 1", 0, 8589934591},
      {"-2", 0, 4294967294},
      {"18446744073709551615", 0, -1},
      {"12", 0, 12},
      {"0 2147483648", -1, 0},
      {"-2147483649", -1, 0},
      {"abc", -1, 0},
  };
  for (const auto& c : cases) {
    Msg a;
    ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 1), 0);
    ASSERT_EQ(StrMsgAppendL(&a.m, c.field), 0);
    ASSERT_EQ(StrParseInitL(&a.m, a.m.buf), 1);
    int64_t v = 0;
    EXPECT_EQ(StrParseMessageL(&a.m, "%O", &v), c.rc) << c.field;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.field;
    }
  }
  // %O of -1 is written as two all-ones halves and reads back as -1.
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 2), 0);
  ASSERT_EQ(StrMsgFAppendL(&a.m, "%O%lld", int64_t{-1}, -1LL), 0);
  EXPECT_EQ(std::string(a.m.buf, a.m.len + 1), S("2\0 4294967295 4294967295\0 -1\0\0"));
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 2);
  int64_t x = 0;
  int64_t y = 0;
  EXPECT_EQ(StrParseMessageL(&a.m, "%O%llu", &x, &y), 0);
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);
}

TEST(Parse, OtherItems) {
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 3), 0);
  int marker = 0;
  ASSERT_EQ(StrMsgFAppendL(&a.m, "%u%ld%lu%p%s%d", 4000000000u, -5L, 6UL, static_cast<void*>(&marker), "text", 9), 0);
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 3);
  unsigned u = 0;
  long l = 0;
  unsigned long ul = 0;
  void* p = nullptr;
  char* inText = nullptr;
  EXPECT_EQ(StrParseMessageL(&a.m, "%u %ld %lu %p %ms %l", &u, &l, &ul, &p, &inText, &ul), 0);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(l, -5);
  EXPECT_EQ(p, &marker);
  ASSERT_NE(inText, nullptr);
  EXPECT_STREQ(inText, "text");
  EXPECT_TRUE(inText > a.m.buf && inText < a.m.buf + a.m.len);  // points into the text
  EXPECT_EQ(ul, 9u);
  // %i is not accepted when parsing.
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 3);
  int i = 0;
  EXPECT_EQ(StrParseMessageL(&a.m, "%i", &i), -1);
}

TEST(Parse, StrictAgainstTolerant) {
  Msg a;
  ASSERT_EQ(StrMsgBuildL(&a.m, nullptr, 0, 5, "1", "2", nullptr), 0);
  int x = 0, y = 0, z = 0;
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 5);
  EXPECT_EQ(StrParseMessageL(&a.m, "%d%d%d", &x, &y, &z), -1);  // more items than fields
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 5);
  EXPECT_EQ(StrParseMessageOptL(&a.m, "%d%d%d", &x, &y, &z), 2);
  EXPECT_EQ(x + y, 3);
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 5);
  EXPECT_EQ(StrParseMessageL(&a.m, "%d", &x), 0);  // fewer items: the rest stays
  EXPECT_STREQ(StrParseNextL(&a.m), "2");
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 5);
  EXPECT_EQ(StrParseMessageOptL(&a.m, "%d", &x), 1);
  EXPECT_STREQ(StrParseNextL(&a.m), "2");
  // A NULL destination drops the value.
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 5);
  EXPECT_EQ(StrParseMessageL(&a.m, "%d%d", static_cast<int*>(nullptr), &y), 0);
  EXPECT_EQ(y, 2);
}

TEST(Parse, SkipItem) {
  Msg a;
  ASSERT_EQ(StrMsgBuildL(&a.m, nullptr, 0, 6, "1", "x", nullptr), 0);
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 6);
  char s[4] = "";
  EXPECT_EQ(StrParseMessageOptL(&a.m, "%*d%s", s), 1);
  EXPECT_STREQ(s, "x");
}

TEST(Parse, StringDestinationsKeepToTheirCapacity) {
  Msg a;
  ASSERT_EQ(StrMsgBuildL(&a.m, nullptr, 0, 7, "abc", "abcd", "tail", nullptr), 0);
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 7);
  char four[4];
  char guard[4] = "zzz";
  EXPECT_EQ(StrParseMessageL(&a.m, "%s", four), 0);
  EXPECT_STREQ(four, "abc");
  // "abcd" needs 5 bytes: the item fails, nothing is written past the array.
  EXPECT_EQ(StrParseMessageL(&a.m, "%s", four), -1);
  EXPECT_STREQ(four, "abc");
  EXPECT_STREQ(guard, "zzz");
  char big[16];
  char* raw = big;
  EXPECT_EQ(StrParseMessageL(&a.m, "%s", StrParseDest{raw, 5}), 0);
  EXPECT_STREQ(big, "tail");
  // A NULL destination takes the field without copying it.
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 7);
  EXPECT_EQ(StrParseMessageL(&a.m, "%s%s", StrParseDest{nullptr, 0}, big), 0);
  EXPECT_STREQ(big, "abcd");
}

TEST(Parse, OverlongFieldTracesTheFormatError) {
  auto r = zt::RunTraced([] {
    Msg a;
    StrMsgBuildL(&a.m, nullptr, 0, 7, "1", "far too long", nullptr);
    StrParseInitL(&a.m, nullptr);
    int n = 0;
    char name[8];
    return StrParseMessageL(&a.m, "%d%s", &n, name) == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(zt::Unexpected(r).find("[StrParseMessageImpl] Format error. Format:'%d%s', position:'s'"),
            std::string::npos)
      << r.trace;
}

TEST(Peer, BodyWithoutFinalNulsEndsTheMessage) {
  struct Case {
    std::string body;
    int id;
    std::vector<std::string> fields;
  } cases[] = {
      {S("5\0 ab\0\0"), 5, {"ab"}},        // well formed
      {S("5\0 ab\0"), 5, {"ab"}},          // final NUL missing
      {S("5\0 ab"), 5, {}},                // the field's NUL missing
      {S("5\0 ab\0 cd"), 5, {"ab"}},       // the last field is incomplete
      {S("5\0"), 5, {}},                   // id only, nothing behind
      {S("5"), -1, {}},                    // the id field has no NUL
      {S("12345678901234567890"), -1, {}},
      {std::string(), -1, {}},             // an empty body: nothing may be read
  };
  for (const auto& c : cases) {
    auto body = Exact(c.body);
    StrMsg m{};
    EXPECT_EQ(StrParseInitL(&m, body.get(), static_cast<int>(c.body.size())), c.id) << c.body;
    std::vector<std::string> fields;
    for (char* f = StrParseNextL(&m); f != nullptr; f = StrParseNextL(&m)) fields.emplace_back(f);
    EXPECT_EQ(fields, c.fields) << c.body;
    EXPECT_EQ(StrMsgTextSizeL(&m) <= static_cast<int>(c.body.size()), true);
    // The typed parse fails cleanly instead of reading on.
    if (c.id >= 0) {
      ASSERT_EQ(StrParseInitL(&m, body.get(), static_cast<int>(c.body.size())), c.id);
      char s[8];
      char t[8];
      EXPECT_EQ(StrParseMessageL(&m, "%s%s", s, t), -1);
    }
    StrMsgFreeBuffersL(&m);
  }
}

TEST(Peer, ReceivedIntoTheBuildBuffer) {
  // The IPC layer sizes the buffer in receive mode and reads the body into it.
  std::string body = S("9\0 field\0 unterminated");
  Msg a;
  ASSERT_GE(DynBufChkSizeL(&a.m, static_cast<int>(body.size()), DYNBUF_RECEIVE), static_cast<int>(body.size()));
  memset(a.m.buf + body.size() + 2, 'X', 64);  // stale bytes behind the body
  memcpy(a.m.buf, body.data(), body.size());
  EXPECT_EQ(a.m.len, static_cast<int>(body.size()) - 1);
  EXPECT_EQ(StrParseInitL(&a.m, nullptr), 9);
  EXPECT_STREQ(StrParseNextL(&a.m), "field");
  EXPECT_EQ(StrParseNextL(&a.m), nullptr);
  EXPECT_EQ(StrMsgTextSizeL(&a.m), static_cast<int>(body.size()));
}

TEST(Peer, Utf16BodyWithoutTerminators) {
  // "4", "x" in UTF-16 little-endian without any final NUL units.
  std::string body = S("\xFF\xFE" "4\0\0\0 \0x\0");
  auto exact = Exact(body);
  StrMsg m{};
  EXPECT_EQ(StrParseInitL(&m, exact.get(), static_cast<int>(body.size())), 4);
  EXPECT_STREQ(StrParseNextL(&m), "x");
  EXPECT_EQ(StrParseNextL(&m), nullptr);
  StrMsgFreeBuffersL(&m);
}

// A body converted from UTF-16 is kept with zero bytes behind it like a
// received one: its UTF-8 form may start like UTF-16 again (the carriers of
// the bytes FF FE), and a reader that takes it without its length converts
// it once more and must find its end inside the buffer.
TEST(Peer, ConvertedUtf16BodyEndsInsideItsBuffer) {
  std::string body = S("\xFE\xFF\xEE\xFF\xEE\xFE\xFF");  // a body of seven bytes, found by fuzzing
  Msg a;
  ASSERT_GE(DynBufChkSizeL(&a.m, static_cast<int>(body.size()), DYNBUF_RECEIVE), 0);
  memcpy(a.m.buf, body.data(), body.size());
  EXPECT_EQ(StrParseInitL(&a.m, nullptr), -1);  // converted: the bytes FF FE, no id
  ASSERT_EQ(std::string(a.m.buf, 2), S("\xFF\xFE"));
  ASSERT_GE(a.m.size, a.m.len + 1 + DYNBUF_BODY_PAD);
  EXPECT_EQ(std::string(a.m.buf + a.m.len + 1, DYNBUF_BODY_PAD), std::string(DYNBUF_BODY_PAD, '\0'));
  StrMsg fresh{};
  EXPECT_EQ(StrParseInitL(&fresh, a.m.buf), -1);
  StrMsgFreeBuffersL(&fresh);
}

// Parsing the build buffer while a received text is attached parses the
// received text and keeps it: fields the caller took from it stay valid.
TEST(Peer, BuildBufferGivenWhileATextIsReceived) {
  Msg a;
  ASSERT_EQ(StrMsgBuildL(&a.m, nullptr, 0, 21, "kept", nullptr), 0);
  StrMsgKeepAsReceivedL(&a.m);  // the record now owns it as its received text
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 21);
  char* field = StrParseNextL(&a.m);
  ASSERT_STREQ(field, "kept");
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 22), 0);
  ASSERT_EQ(StrMsgAppendL(&a.m, "built"), 0);
  EXPECT_EQ(StrParseInitL(&a.m, a.m.buf), 21);
  EXPECT_STREQ(field, "kept");  // a freed text would be a sanitizer report
  EXPECT_STREQ(StrParseNextL(&a.m), "kept");
  EXPECT_EQ(StrParseInitL(&a.m, a.m.buf, a.m.len + 1), 21);
  EXPECT_STREQ(field, "kept");
  // Without the received text the build buffer is what is parsed.
  StrMsgDropReceivedL(&a.m);
  EXPECT_EQ(StrParseInitL(&a.m, a.m.buf), 22);
  EXPECT_STREQ(StrParseNextL(&a.m), "built");
}

TEST(Fields, ListsAndArrays) {
  Msg a;
  ASSERT_EQ(StrMsgBuildL(&a.m, nullptr, 0, 8, "a", "b", "c", nullptr), 0);
  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 8);
  char *f1 = nullptr, *f2 = nullptr, *f3 = nullptr, *f4 = nullptr;
  EXPECT_EQ(StrParseFieldsL(&a.m, 2, &f1, static_cast<char**>(nullptr)), 0);
  EXPECT_STREQ(f1, "a");
  EXPECT_EQ(StrParseFieldsL(&a.m, 2, &f1, &f2), -1);  // only "c" is left
  EXPECT_STREQ(StrParseNextL(&a.m), "c");             // the cursor went back

  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 8);
  f4 = a.m.buf;
  EXPECT_EQ(StrParseFieldPtrsL(&a.m, &f1, &f2, &f3, &f4, static_cast<char**>(nullptr)), 3);
  EXPECT_STREQ(f3, "c");
  EXPECT_EQ(f4, nullptr);

  ASSERT_EQ(StrParseInitL(&a.m, nullptr), 8);
  char* fields[4] = {};
  EXPECT_EQ(StrParseArrayL(&a.m, 2, fields), 0);
  EXPECT_STREQ(fields[1], "b");
  EXPECT_EQ(StrParseArrayL(&a.m, 2, fields), -1);
  EXPECT_STREQ(fields[0], "c");
  EXPECT_EQ(fields[1], nullptr);
}

TEST(Ids, RawIdAgainstInit) {
  EXPECT_EQ(StrParseMessageID(S("27\0\0").c_str()), 27);
  EXPECT_EQ(StrParseMessageID(" 12 "), 12);
  EXPECT_EQ(StrParseMessageID("12x"), -1);
  EXPECT_EQ(StrParseMessageID("2147483648"), -1);
  EXPECT_EQ(StrParseMessageID(nullptr), -1);
  EXPECT_EQ(StrParseMessageID("\xFE\xFF\0" "2"), -1);
  std::string wide = S("\xFF\xFE" "2\0" "7\0\0\0");
  EXPECT_EQ(StrParseMessageID(wide.c_str()), 27);
  char text[] = "12x\0";
  StrMsg m{};
  EXPECT_EQ(StrParseInitL(&m, text), 12);
  char bad[] = "x12\0";
  EXPECT_EQ(StrParseInitL(&m, bad), -1);
  EXPECT_EQ(m.cursor, nullptr);
  EXPECT_EQ(StrParseNextL(&m), nullptr);
  EXPECT_EQ(StrParseInitL(nullptr, text), -1);
}

TEST(Dump, FieldsWithHeaderAndFooter) {
  auto r = zt::RunTraced([] {
    Msg a;
    BuildExample(&a.m);
    StrParseInitL(&a.m, nullptr);
    StrParseNextL(&a.m);
    char* before = a.m.cursor;
    StrParseMessageToDebugsL(&a.m, nullptr, 0, "title", "> ", 0x100);
    EXPECT_EQ(a.m.cursor, before);  // the caller's cursor is untouched
    StrParseMessageToDebugsL(&a.m, "x\0", 0, nullptr, nullptr, 0x100);
    cmnGlobal->traceActive = 0;
    StrParseMessageToDebugsL(&a.m, nullptr, 0, "quiet", "> ", 0x100);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "+===== START [MSG_BDASTATUS] title\n> 7\n> abc\n> 5 1\n+===== END\n");
  EXPECT_NE(zt::Unexpected(r).find("[StrParseMessageToDebugsL] INVALID MESSAGE (-1)"), std::string::npos) << r.trace;
}

}  // namespace
