// Building string messages: bytes, typed append, roll-back, records and the overflow hand-off.
//
// Building string messages: exact bytes, typed append, roll-back, records,
// the context's record and the overflow hand-off.
#include "cmn/msg/strmsg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/msg/strmsgint.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Checks the builder by comparing whole buffers, since a message is full of NULs and a C string
// comparison would stop after the id. Expected texts come from S, actual ones from Wire, and Msg
// frees what a record owns when a test ends. Tests of a local record run in place. Those that use
// the context's record, the overflow callback, the trace or the locale run inside a helper, and
// pass their result out as an exit code.
const char* kSrc = "strmsg_test";

// A string literal with its inner NULs, without the literal's own NUL.
template <size_t N>
std::string S(const char (&literal)[N]) {
  // N counts the literal's own NUL, so the message's final NUL must be written out: S("6\0\0") is
  // three bytes. The blank that opens each field also keeps a digit from joining the octal escape
  // before it.
  return std::string(literal, N - 1);
}

// The bytes that travel: len + 1.
std::string Wire(const StrMsg& m) { return std::string(m.buf, static_cast<size_t>(m.len) + 1); }

// The destructor also runs when an ASSERT leaves the test early. It frees owned buffers only, so a
// record may end its life on a caller's array.
struct Msg {
  StrMsg m{};
  ~Msg() { StrMsgFreeBuffersL(&m); }
};

TEST(Build, ExampleMessageBytes) {
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 33), 0);
  int64_t big = (int64_t{1} << 32) + 5;
  ASSERT_EQ(StrMsgFAppendL(&a.m, "%d%s%O", 7, "abc", big), 0);
  // The id takes 3 bytes, " 7" 3, " abc" 5 and " 5 1" 5, each with its NUL: len is 16 and 17 bytes
  // travel. %O writes the low 32 bits first, then the high ones, so 2^32 + 5 becomes "5 1".
  const unsigned char expected[] = {0x33, 0x33, 0x00, 0x20, 0x37, 0x00, 0x20, 0x61, 0x62,
                                    0x63, 0x00, 0x20, 0x35, 0x20, 0x31, 0x00, 0x00};
  EXPECT_EQ(a.m.len, 16);
  EXPECT_EQ(StrMsgSendSizeL(&a.m), 17);
  EXPECT_EQ(Wire(a.m), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  EXPECT_EQ(StrMsgSize(a.m.buf), 17);
  EXPECT_EQ(StrMsgBufferSizeL(&a.m), 17);
}

TEST(Build, IdOnlyAndEmptyFields) {
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 6), 0);
  EXPECT_EQ(Wire(a.m), S("6\0\0"));
  EXPECT_EQ(a.m.len, 2);
  EXPECT_EQ(StrMsgSendSizeL(&a.m), 3);
  EXPECT_EQ(a.m.size, 2016);
  // NULL and "" both give a blank and a NUL, so a reader cannot tell them apart.
  ASSERT_EQ(StrMsgAppendL(&a.m, nullptr), 0);
  EXPECT_EQ(Wire(a.m), S("6\0 \0\0"));
  ASSERT_EQ(StrMsgAppendL(&a.m, ""), 0);
  EXPECT_EQ(Wire(a.m), S("6\0 \0 \0\0"));
  ASSERT_EQ(StrMsgAppendL(&a.m, "with blank"), 0);
  EXPECT_EQ(Wire(a.m), S("6\0 \0 \0 with blank\0\0"));
  StrMsg none{};
  EXPECT_EQ(StrMsgSendSizeL(nullptr), 0);
  // A record with len 0 has nothing to send, so the result is 0 and not len + 1.
  EXPECT_EQ(StrMsgSendSizeL(&none), 0);
}

TEST(Build, TypedItems) {
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 1), 0);
  int marker = 0;
  // The arguments travel through a va_list, so each needs exactly the width its item reads, hence
  // the suffixes and casts. The blanks in the type string add no fields. For %O, -1 gives two
  // unsigned halves of 4294967295.
  ASSERT_EQ(StrMsgFAppendL(&a.m, "%i %u %ld %lu %lld %llu %O %p", -3, 4000000000u, -5L, 6UL, -7LL, 8ULL,
                           int64_t{-1}, static_cast<void*>(&marker)),
            0);
  char pointer[32];
  // The text of %p depends on the C library, so the expected field is printed the same way instead
  // of being spelled out.
  snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(&marker));
  std::string expected = S("1\0 -3\0 4000000000\0 -5\0 6\0 -7\0 8\0 4294967295 4294967295\0 ") +
                         pointer + S("\0\0");
  EXPECT_EQ(Wire(a.m), expected);
  // "%l" followed by another letter is an unsigned long, the letter starts the
  // next item.
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 2), 0);
  ASSERT_EQ(StrMsgFAppendL(&a.m, "%l%d", 9UL, 10), 0);
  EXPECT_EQ(Wire(a.m), S("2\0 9\0 10\0\0"));
  ASSERT_EQ(StrMsgFAppendL(&a.m, "%f", 2.5), 0);
  EXPECT_EQ(Wire(a.m), S("2\0 9\0 10\0 2.500000\0\0"));
  EXPECT_EQ(StrMsgFAppendL(&a.m, nullptr), 0);
}

TEST(Build, NullTextStrictAndTolerant) {
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 3), 0);
  // Strict mode keeps the place of a NULL text as an empty field, so "x" stays the second field.
  // In the tolerant call below it moves up to first.
  ASSERT_EQ(StrMsgFAppendL(&a.m, "%s%s", static_cast<const char*>(nullptr), "x"), 0);
  EXPECT_EQ(Wire(a.m), S("3\0 \0 x\0\0"));
  auto r = zt::RunTraced([] {
    StrMsg* ctx = StrMsgGetPtd();
    StrMsgStart(nullptr, 0, 3);
    // The tolerant form takes a va_list and works on the context's record, so a variadic lambda
    // supplies the list.
    auto tolerant = [](const char* type, ...) {
      va_list ap;
      va_start(ap, type);
      int rc = StrMsgVFAppendEx(type, ap, 1);
      va_end(ap);
      return rc;
    };
    EXPECT_EQ(tolerant("%s%s", static_cast<const char*>(nullptr), "x"), 0);
    EXPECT_EQ(Wire(*ctx), S("3\0 x\0\0"));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.trace;
}

TEST(Build, UnknownLetterLeavesTheMessageAsItWas) {
  // Each type starts with a valid %d, so a field has already been added when the bad item is met
  // and there is something to roll back. %* and %ms are valid only when parsing.
  for (const char* type : {"%d%x", "%d%i%m", "%d %%", "%d%*", "%dx", "%d%ms"}) {
    Msg a;
    ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 4), 0);
    ASSERT_EQ(StrMsgAppendL(&a.m, "keep"), 0);
    std::string before = Wire(a.m);
    int mark = a.m.mark;
    EXPECT_EQ(StrMsgFAppendL(&a.m, type, 1, 2, 3), -1) << type;
    EXPECT_EQ(Wire(a.m), before) << type;
    EXPECT_EQ(a.m.mark, mark) << type;
  }
  auto r = zt::RunTraced([] {
    Msg a;
    StrMsgStartL(&a.m, nullptr, 0, 4);
    return StrMsgFAppendL(&a.m, "%d%x", 1, 2) == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  // The trace names StrMsgFAppendVAL, where the work is done, not the variadic entry that was
  // called. The position is the letter after the percent sign.
  EXPECT_NE(zt::Unexpected(r).find("[StrMsgFAppendVAL] Format error. Format:'%d%x', position:'x'"),
            std::string::npos)
      << r.trace;
}

TEST(Build, FailedAppendRollsBackEveryFieldOfTheCall) {
  char data[24];
  StrMsg m{};
  ASSERT_EQ(StrMsgStartL(&m, data, sizeof data, 5), 0);
  EXPECT_TRUE(m.flags & STRMSG_LIMITED);
  ASSERT_EQ(StrMsgAppendL(&m, "ab"), 0);
  std::string before = Wire(m);
  // len is 6 here. "cdef" fits (6 + 4 + 4 = 14, below 24) and moves len to 12, then the
  // 30-character text needs 46 and fails. The field already added must go too.
  EXPECT_EQ(StrMsgFAppendL(&m, "%s%s%d", "cdef", "a text too long for the buffer", 1), -1);
  EXPECT_EQ(Wire(m), before);
  // 0 means not set: a failed call must not leave behind the mark it made.
  EXPECT_EQ(m.mark, 0);
  EXPECT_EQ(m.buf, data);
  EXPECT_EQ(StrMsgAppendListL(&m, "x", "a text too long for the buffer", nullptr), -1);
  EXPECT_EQ(Wire(m), before);
  EXPECT_EQ(StrMsgAppendListL(&m, "x", "y", nullptr), 0);
  EXPECT_EQ(Wire(m), S("5\0 ab\0 x\0 y\0\0"));
  // The list append set the mark where it began, and keeps it.
  EXPECT_EQ(m.mark, 6);
  StrMsgRewindL(&m);
  EXPECT_EQ(Wire(m), before);
}

TEST(Build, AppendNeedsRoomForFieldAndEnd) {
  char data[12];
  StrMsg m{};
  ASSERT_EQ(StrMsgStartL(&m, data, sizeof data, 1), 0);  // "1\0\0": len 2
  EXPECT_EQ(StrMsgAppendL(&m, "abcdef"), -1);               // needs 2 + 6 + 4 = 12, not below 12
  // 2 + 5 + 4 = 11 is below 12. The refused "abcdef" would have travelled as 11 bytes, so the
  // check keeps one byte more than the message needs.
  EXPECT_EQ(StrMsgAppendL(&m, "abcde"), 0);
  EXPECT_EQ(Wire(m), S("1\0 abcde\0\0"));
}

TEST(Build, OwnedBufferGrowsThroughTheSteps) {
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 1), 0);
  std::string big(3000, 'z');
  ASSERT_EQ(StrMsgAppendL(&a.m, big.c_str()), 0);
  // 2 + 3000 + 4 = 3006 does not fit the first step of 2016, so the buffer goes to the next one,
  // 16256.
  EXPECT_EQ(a.m.size, 16256);
  EXPECT_EQ(a.m.len, 2 + 1 + 3000 + 1);
  // Limited: not above 102399.
  StrMsgSetLimitedL(&a.m, 1);
  std::string huge(110000, 'h');
  EXPECT_EQ(StrMsgAppendL(&a.m, huge.c_str()), -1);
  StrMsgSetLimitedL(&a.m, 0);
  // The refused append left the message unchanged, so the same call can be repeated once the limit
  // is lifted.
  EXPECT_EQ(StrMsgAppendL(&a.m, huge.c_str()), 0);
  EXPECT_EQ(a.m.size, 204800);
}

TEST(Build, BuildAndContextForms) {
  Msg a;
  ASSERT_EQ(StrMsgBuildL(&a.m, nullptr, 0, 12, "a", "b", nullptr), 0);
  EXPECT_EQ(Wire(a.m), S("12\0 a\0 b\0\0"));
  // The context's record is shared by all code in the process that uses the short forms, so it is
  // exercised in a child.
  zt::ChildResult r = zt::RunInChild([] {
    StrMsg* ctx = StrMsgGetPtd();
    EXPECT_EQ(ctx->flags, STRMSG_CONTEXT);
    EXPECT_EQ(ctx->buf, nullptr);
    EXPECT_EQ(StrMsgStart(nullptr, 0, 40), 0);
    EXPECT_EQ(ctx->size, 2016);
    EXPECT_TRUE(ctx->flags & STRMSG_OWNED);
    EXPECT_EQ(StrMsgAppendStrings("p", "q", nullptr), 0);
    EXPECT_EQ(StrMsgFAppend("%d", 5), 0);
    EXPECT_EQ(StrMsgAppendList("r", nullptr), 0);
    EXPECT_EQ(std::string(StrMsgBuffer(), ctx->len + 1), S("40\0 p\0 q\0 5\0 r\0\0"));
    EXPECT_EQ(StrMsgText(), StrMsgBuffer());
    StrMsg* same = ctx;
    StrMsgDelete(&same);  // the context's record stays
    EXPECT_EQ(same, ctx);
    EXPECT_NE(ctx->buf, nullptr);
    StrMsgPtdRelease();
    // The release ended the life of the old record, so ctx must not be used from here on and the
    // record is fetched again.
    EXPECT_EQ(StrMsgGetPtd()->buf, nullptr);
    EXPECT_EQ(StrMsgBuild(nullptr, 0, 41, "z", nullptr), 0);
    EXPECT_EQ(std::string(StrMsgBuffer(), StrMsgGetPtd()->len + 1), S("41\0 z\0\0"));
    StrMsgPtdRelease();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(Record, NewDeleteTakeDetachKeep) {
  StrMsg* m = StrMsgNew();
  EXPECT_EQ(m->flags, STRMSG_HEAP);
  ASSERT_EQ(StrMsgStartL(m, nullptr, 0, 8), 0);
  char* taken = StrMsgTakeBufferL(m);
  ASSERT_NE(taken, nullptr);
  EXPECT_STREQ(taken, "8");
  EXPECT_EQ(m->buf, nullptr);
  // The flag outlives the buffer it described, so STRMSG_OWNED alone does not mean that buf is
  // set.
  EXPECT_TRUE(m->flags & STRMSG_OWNED);
  safe_free(taken, kSrc, __LINE__);

  ASSERT_EQ(StrMsgStartL(m, nullptr, 0, 9), 0);
  // The buffer moves over with its capacity and is not copied, which leaves buf free for building
  // another message.
  StrMsgKeepAsReceivedL(m);
  EXPECT_EQ(m->buf, nullptr);
  ASSERT_NE(m->received, nullptr);
  EXPECT_EQ(m->receivedSize, 2016);
  EXPECT_STREQ(StrMsgTextL(m), "9");
  char* detached = StrMsgDetachL(m);
  EXPECT_STREQ(detached, "9");
  EXPECT_EQ(m->received, nullptr);
  safe_free(detached, kSrc, __LINE__);

  char external[] = "1\0\0";
  m->received = external;  // not owned: not handed over
  // The detach above must also have cleared the ownership flag, or this stack array would be
  // handed out as something to free.
  EXPECT_EQ(StrMsgDetachL(m), nullptr);
  StrMsgDropReceivedL(m);
  EXPECT_EQ(m->received, nullptr);

  StrMsgDelete(&m);
  EXPECT_EQ(m, nullptr);
  // The first delete set m to NULL, so deleting again does nothing.
  StrMsgDelete(&m);
  StrMsgDelete(nullptr);
}

TEST(Record, TrimSetBufferAttachCopy) {
  Msg a;
  ASSERT_EQ(StrMsgStartL(&a.m, nullptr, 0, 1), 0);
  StrMsgTrimL(&a.m, 100);  // 2016 is the rounded size of 100: kept
  EXPECT_NE(a.m.buf, nullptr);
  StrMsgTrimL(&a.m, 0);
  EXPECT_EQ(a.m.buf, nullptr);

  char text[] = "7\0 x\0";  // the array's NUL ends the message
  // Mode 4 measures the text, so the len argument of 0 is ignored: "7", " x" and their NULs make
  // 5.
  StrMsgSetBufferL(&a.m, text, sizeof text, 0, 4);
  EXPECT_EQ(a.m.len, 5);
  EXPECT_FALSE(a.m.flags & STRMSG_OWNED);
  // Without the measure bit len is taken as given, even though 3 falls inside the text. Attaching
  // the same buffer next computes it again.
  StrMsgSetBufferL(&a.m, text, sizeof text, 3, 2);
  EXPECT_EQ(a.m.len, 3);
  EXPECT_TRUE(a.m.flags & STRMSG_LIMITED);
  StrMsgAttachL(&a.m, text);
  EXPECT_EQ(a.m.len, 5);

  char other[] = "12\0 y\0 z\0";
  StrMsgAttachL(&a.m, other);
  EXPECT_EQ(a.m.buf, other);
  EXPECT_EQ(a.m.size, 0);
  EXPECT_EQ(a.m.len, 9);
  EXPECT_FALSE(a.m.flags & STRMSG_LIMITED);

  EXPECT_EQ(StrMsgSetTextL(&a.m, other, sizeof other), 12);
  EXPECT_EQ(a.m.len, 9);
  char bad[] = "x1\0";
  EXPECT_EQ(StrMsgSetTextL(&a.m, bad, sizeof bad), -1);
  // A text without a leading id is refused before anything changes, so the earlier buffer stays
  // attached.
  EXPECT_EQ(a.m.buf, other);

  EXPECT_EQ(StrMsgCopyL(other, 0, &a.m), -1);  // the text is the buffer itself
  StrMsgTrimL(&a.m, 0);                         // forgets the caller's buffer
  EXPECT_EQ(a.m.buf, nullptr);
  EXPECT_EQ(StrMsgCopyL(other, 0, &a.m), 0);
  EXPECT_NE(a.m.buf, other);
  EXPECT_TRUE(a.m.flags & STRMSG_OWNED);
  EXPECT_EQ(Wire(a.m), std::string(other, sizeof other));
  EXPECT_EQ(StrMsgCopyL(a.m.buf, 0, &a.m), -1);
  EXPECT_EQ(StrMsgCopyL(nullptr, 0, &a.m), -1);

  char copy[16];
  StrMsgCopyText(copy, other);
  EXPECT_EQ(std::string(copy, sizeof other), std::string(other, sizeof other));
}

TEST(Record, InitWithBufferIsLimitedAndEmpty) {
  char data[64];
  StrMsg m = StrMsgInitWithBuffer(data, sizeof data);
  EXPECT_EQ(m.buf, data);
  EXPECT_EQ(m.len, 0);
  EXPECT_TRUE(m.flags & STRMSG_LIMITED);
  EXPECT_FALSE(m.flags & STRMSG_OWNED);
  EXPECT_EQ(std::string(data, 2), S("\0\0"));
}

struct Sent {
  std::vector<std::string> messages;
  int result = 0;
};

int Collect(StrMsg* msg, void* user, char*, int idLength) {
  auto* sent = static_cast<Sent*>(user);
  EXPECT_EQ(idLength, 2);
  // The text is copied because the buffer is reused for the remaining fields after the callback
  // returns.
  sent->messages.emplace_back(msg->buf, static_cast<size_t>(msg->len) + 1);
  return sent->result;
}

TEST(Flush, OverflowHandsOffTheMessageUpToTheMark) {
  zt::ChildResult r = zt::RunInChild([] {
    Sent sent;
    StrMsgSetOverflowCallback(Collect, &sent);
    EXPECT_EQ(CmnGetPtd()->strMsgOverflowData, &sent);
    char data[32];
    StrMsg m{};
    StrMsgStartL(&m, data, sizeof data, 9);
    StrMsgAppendL(&m, "hdr");
    StrMsgSetMarkL(&m);
    EXPECT_EQ(StrMsgAppendL(&m, "aaaaaaaa"), 0);
    // len is 7 at the mark and 17 after the first field, and 17 + 12 + 4 = 33 does not fit 32. The
    // part up to the mark is handed off, the id and the "a" field move down to len 12, and the
    // append then fits with 28.
    EXPECT_EQ(StrMsgAppendL(&m, "bbbbbbbbbbbb"), 0);
    EXPECT_EQ(sent.messages.size(), 1u);
    if (!sent.messages.empty()) {
      EXPECT_EQ(sent.messages[0], S("9\0 hdr\0\0"));
    }
    EXPECT_EQ(std::string(m.buf, m.len + 1), S("9\0 aaaaaaaa\0 bbbbbbbbbbbb\0\0"));
    EXPECT_EQ(m.mark, 0);
    EXPECT_EQ(ErhGetError(), 0);

    // Only the id before the mark: nothing to hand off, error 1247.
    StrMsgStartL(&m, data, sizeof data, 9);
    EXPECT_EQ(StrMsgAppendL(&m, std::string(40, 'c').c_str()), -1);
    EXPECT_EQ(ErhGetError(), 1247);
    // Clears the error so that the last check sees only what the case without a callback reports.
    ErhClear(kSrc, __LINE__);

    // Without a callback the append just fails.
    StrMsgSetOverflowCallback(nullptr, nullptr);
    StrMsgStartL(&m, data, sizeof data, 9);
    StrMsgAppendL(&m, "hdr");
    StrMsgSetMarkL(&m);
    EXPECT_EQ(StrMsgAppendL(&m, std::string(40, 'c').c_str()), -1);
    EXPECT_EQ(StrMsgFlushL(&m), -1);
    EXPECT_EQ(ErhGetError(), 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(Locale, FloatUsesAPointWhateverTheLocale) {
  if (!zt::HasLocale(zt::kCommaLocale)) GTEST_SKIP() << zt::NoLocale(zt::kCommaLocale);
  zt::ChildResult r = zt::RunInChild([&] {
    // setlocale changes the whole process, hence the child. The result 2 tells a locale that
    // cannot be loaded from a failed check.
    if (setlocale(LC_NUMERIC, zt::kCommaLocale) == nullptr) return 2;
    char probe[32];
    snprintf(probe, sizeof probe, "%f", 2.5);
    // Proves that the locale really prints a comma, without which the checks below would show
    // nothing.
    EXPECT_STREQ(probe, "2,500000");
    Msg a;
    StrMsgStartL(&a.m, nullptr, 0, 1);
    EXPECT_EQ(StrMsgFAppendL(&a.m, "%f", 2.5), 0);
    EXPECT_EQ(Wire(a.m), S("1\0 2.500000\0\0"));
    double back = 0;
    // Reads the id and sets the cursor behind it, which the typed parse needs. 2.5 is exact in
    // binary, so comparing with == is sound.
    EXPECT_EQ(StrParseInitL(&a.m, a.m.buf), 1);
    EXPECT_EQ(StrParseMessageL(&a.m, "%f", &back), 0);
    EXPECT_EQ(back, 2.5);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (r.exitCode == 2) GTEST_SKIP() << "the locale " << zt::kCommaLocale << " cannot be loaded";
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The id at the start of a message text, as strtol reads it from the first
// 31 bytes within the limit: a short run of digits, and everything else.
TEST(Record, TheLeadingIdReadsAsStrtolWould) {
  struct {
    const char* text;
    int limit;
    int id;
    bool ok;
  } cases[] = {
      {"24", -1, 24, true},
      {"0", -1, 0, true},
      {"007", -1, 7, true},
      {"12abc", -1, 12, true},
      {"123456789", -1, 123456789, true},
      {"2147483647", -1, 2147483647, true},   // ten digits
      {"99999999999", -1, 1215752191, true},  // a long's value, cut to an int
      {"123", 2, 12, true},                   // the limit ends the digits
      {"123456789012", 9, 123456789, true},
      {"123", 0, 0, false},
      {" 12", -1, 12, true},
      {"+12", -1, 12, true},
      {"-3", -1, -3, true},
      {"abc", -1, 0, false},
      {"", -1, 0, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the check fails if the function never
    // writes ok.
    bool ok = !c.ok;
    int id = StrMsgLeadingId(c.text, c.limit, &ok);
    EXPECT_EQ(ok, c.ok) << c.text << " " << c.limit;
    // A negative id such as -3 is a valid result, so only ok tells failure, and the id is compared
    // only on success.
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text << " " << c.limit;
    }
  }
}

}  // namespace
