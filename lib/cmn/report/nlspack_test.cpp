// Packed catalogue messages: packed bytes, arguments, nesting, tokens and rendering.
//
// Tests of packed catalogue messages: the exact packed bytes, each kind of
// argument and conversion, nesting, tokens and their limits, and rendering
// with a catalogue written by the test helper.
#include "cmn/report/nlspack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catwriter.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/nls.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/nlstest.h"
#include "cmn/text/strtime.h"
#include "testsupport.h"

namespace {

const char kTag[] = "$Id: /src/lib/cmn/nlspack_test.cpp#1 $";

// Field ends of packed texts written readably: '|' for 0x03, '^' for 0x07.
std::string P(const std::string& readable) {
  std::string s = readable;
  for (char& c : s) {
    if (c == '|') c = '\x03';
    if (c == '^') c = '\x07';
  }
  return s;
}

std::string Render(const std::string& packed) { return zt::RenderPacked(packed); }

const std::vector<zt::CatEntry> kCatalogue = {
    {11, 2050, "MB"},
    {11, 9101, "%s; %s"},
    {12, 1, "Report: %s"},
    {12, 2, "%s then %s"},
    {12, 8, "(message too long)"},
    {80, 5, "Cannot open %s (error %d)"},
    {80, 6, "%2$s before %1$s"},
    {80, 7, "100%% of %s"},
    {80, 8, "[%5d|%-20s|%x|%u|%c|%.1f]"},
    {80, 9, "value %s"},
    {80, 10, "%1 and %2"},
    {80, 11, "no conversions"},
    {80, 12, "%d"},
    {80, 13, "%s%s%s"},
    {80, 14, "%lx %llu %hx %hhu %o %#lo %x"},
};

class Packed : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::UseTestCatalogue(nls.path(), kCatalogue);
    CmnSetProgName("PACKTEST");
  }
  void TearDown() override { NlsCloseAll(); }
  zt::TempDir nls;
};

TEST_F(Packed, TheReferenceExampleByteForByte) {
  std::string packed = NlsPackMessage(80, 5, "abc", 42);
  const unsigned char expected[] = {0x31, 0x35, 0x03, 0x20, 0x07, 0x01, 0x5B, 0x38, 0x30, 0x3A, 0x35,
                                    0x5D, 0x03, 0x20, 0x61, 0x62, 0x63, 0x03, 0x20, 0x34, 0x32, 0x03};
  EXPECT_EQ(packed, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  EXPECT_EQ(Render(packed), "Cannot open abc (error 42)");
}

TEST_F(Packed, NestedMessagesBecomeOneFieldAndRenderInsideOut) {
  std::string inner = NlsPackMessage(80, 5, "abc", 42);
  std::string outer = NlsPackMessage(12, 1, NlsPackMessage(80, 5, "abc", 42));
  EXPECT_EQ(outer, P("15| ^\x01[12:1]| ^\x01[80:5]| abc| 42|"));
  EXPECT_EQ(Render(outer), "Report: Cannot open abc (error 42)");

  // A nested message followed by a plain argument, and nesting two deep.
  std::string two = NlsPackMessage(12, 2, inner, "tail");
  EXPECT_EQ(two, P("15| ^\x01[12:2]| ^\x01[80:5]| abc| 42| tail|"));
  EXPECT_EQ(Render(two), "Cannot open abc (error 42) then tail");
  std::string deep = NlsPackMessage(12, 1, NlsPackMessage(12, 2, inner, "tail"));
  EXPECT_EQ(Render(deep), "Report: Cannot open abc (error 42) then tail");

  // The argument is the previous result itself: read before it is overwritten.
  char* first = NlsPackMessage(80, 5, "x", 1);
  char* second = NlsPackMessage(12, 1, first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Render(second), "Report: Cannot open x (error 1)");
}

TEST_F(Packed, AMissingEntryCarriesTheFailureTextOnly) {
  // Locale "C" opens no default catalogue: its failure text is the last one.
  std::string packed = NlsPackMessage(80, 99, "lost", 1);
  EXPECT_EQ(packed, P("15| ^\x22PACKTEST: Catalog not loaded, message #99 in set 80\n|"));
  EXPECT_EQ(Render(packed), "PACKTEST: Catalog not loaded, message #99 in set 80\n");
}

TEST_F(Packed, ArgumentsAreConvertedByTheCatalogueConversion) {
  struct Case {
    int number;
    std::vector<NlsArg> args;
    std::string fields;  // packed text after the reference field
    std::string rendered;
  };
  std::vector<Case> cases = {
      {5, {"abc", -1}, " abc| -1|", "Cannot open abc (error -1)"},
      {5, {"abc", 4294967295u}, " abc| -1|", "Cannot open abc (error -1)"},  // low 32 bits, signed
      {5, {"abc", "17"}, " abc| 17|", "Cannot open abc (error 17)"},       // a text read as a number
      {5, {7, 8}, " 7| 8|", "Cannot open 7 (error 8)"},                    // a number read as a text
      {5, {"abc"}, " abc| 0|", "Cannot open abc (error 0)"},               // a missing number
      {5, {}, " (NULL)| 0|", "Cannot open (NULL) (error 0)"},
      {5, {nullptr, 1}, " (NULL)| 1|", "Cannot open (NULL) (error 1)"},
      {6, {"one", "two"}, " one| two|", "two before one"},
      {7, {"all"}, " all|", "100% of all"},
      // An unsigned conversion prints the value with its own width, as
      // printf reads it: 32 bits without a length modifier.
      {8, {42, "pad", -1, -1, 'A', 2.25}, "    42| pad| ffffffff| 4294967295| A| 2.2|",
       "[   42|pad|ffffffff|4294967295|A|2.2]"},
      {14, {-1, -1, -1, -1, 8, 8, 0x100000001ull},
       " ffffffffffffffff| 18446744073709551615| ffff| 255| 10| 010| 1|",
       "ffffffffffffffff 18446744073709551615 ffff 255 10 010 1"},
      {10, {"a", "b"}, " a| b|", "a and b"},
      {11, {"ignored"}, "", "no conversions"},
      {12, {3.99}, " 3|", "3"},
  };
  for (const Case& c : cases) {
    std::string packed = NlsPackMessageVA(80, c.number, NlsArgList{c.args.data(), static_cast<int>(c.args.size())});
    std::string head = P("15| ^\x01[80:" + std::to_string(c.number) + "]|");
    EXPECT_EQ(packed, head + P(c.fields)) << c.number;
    EXPECT_EQ(Render(packed), c.rendered) << c.number;
  }
}

TEST_F(Packed, LongTextsAreCutOrReplaced) {
  std::string fits(4000, 'a');
  std::string packed = NlsPackMessage(80, 9, fits);
  EXPECT_EQ(packed, P("15| ^\x01[80:9]| ") + fits + P("|"));
  // The message area holds 4095 bytes and, as in every string message with a
  // caller's buffer, a field is taken only while len + length + 4 stays below
  // it: after "15" and the reference (len 13) that is 4077 characters.
  std::string largest(4077, 'e');
  EXPECT_EQ(NlsPackMessage(80, 9, largest), P("15| ^\x01[80:9]| ") + largest + P("|"));
  EXPECT_EQ(NlsPackMessage(80, 9, largest + "e"), P("15| ^\x01[80:9]| ...|"));
  std::string tooLong(5000, 'b');
  packed = NlsPackMessage(80, 9, tooLong);
  EXPECT_EQ(packed, P("15| ^\x01[80:9]| ...|"));
  EXPECT_EQ(Render(packed), "value ...");

  // A nested message that does not fit is replaced by (12, 8).
  std::string big = NlsPackMessage(80, 9, std::string(3000, 'c'));
  packed = NlsPackMessage(80, 13, std::string(2000, 'd'), big, "end");
  EXPECT_EQ(packed, P("15| ^\x01[80:13]| ") + std::string(2000, 'd') + P("| ^\x01[12:8]| end|"));
  EXPECT_EQ(Render(packed), std::string(2000, 'd') + "(message too long)end");
}

TEST_F(Packed, TextsLookingLikePackedMessagesAreNested) {
  std::string packed = NlsPackMessage(80, 9, "15ab\x07tail");
  EXPECT_EQ(packed, P("15| ^\x01[80:9]| |"));
  packed = NlsPackMessage(80, 9, "15ab!tail");
  EXPECT_EQ(packed, P("15| ^\x01[80:9]| 15ab!tail|"));
}

TEST_F(Packed, ArgumentsInTheCataloguesOwnBuffersSurviveTheLookUp) {
  std::string packed = NlsPackMessage(80, 5, NlsGetRawMessageText(11, 2050), 1);
  EXPECT_EQ(Render(packed), "Cannot open MB (error 1)");
}

TEST_F(Packed, TokensRenderOnTheReceiverSide) {
  time_t t = 1700000000;
  char timeLong[256], timeShort[256];
  StrFromTimeEx(timeLong, sizeof timeLong, 1, t);
  StrFromTimeEx(timeShort, sizeof timeShort, 0, t);
  EXPECT_EQ(std::string(NlsPackTimeLong(t)), "\x07\x04" "1700000000");
  EXPECT_EQ(std::string(NlsPackTime(t)), "\x07\x05" "1700000000");
  EXPECT_EQ(std::string(NlsPackMessageRef(2050)), "\x07\x02[2050]");
  EXPECT_EQ(std::string(NlsPackDouble("%.2f", 3.5)), "\x07\x06" "3.50S%.2f");

  EXPECT_EQ(Render(NlsPackMessage(80, 13, NlsPackTimeLong(t), " / ", NlsPackMessageRef(2050))),
            std::string(timeLong) + " / MB");
  EXPECT_EQ(Render(NlsPackMessage(80, 9, NlsPackTime(t))), std::string("value ") + timeShort);
  EXPECT_EQ(Render(NlsPackMessage(80, 9, NlsPackDouble("%6.2f", 2.5))), "value   2.50");
  // Times after 2038 keep their value.
  char later[256];
  StrFromTimeEx(later, sizeof later, 0, static_cast<time_t>(4102444800LL));
  EXPECT_EQ(Render(NlsPackMessage(80, 9, NlsPackTime(4102444800LL))), std::string("value ") + later);
}

TEST(DoubleFormat, OnlyOneFloatingPointConversionIsAccepted) {
  struct Case {
    const char* format;
    int ok;
  };
  for (Case c : std::vector<Case>{{"%.2f", 1}, {"%6.2f", 1}, {"%e", 1}, {"%-+ #0G", 1}, {"x %g y", 1},
                                  {"%999.999F", 1}, {"%s", 0}, {"%n", 0}, {"%d", 0}, {"%.2f%s", 0},
                                  {"%%%.2f", 0}, {"%*f", 0}, {"%.*f", 0}, {"%1000f", 0}, {"%.1000f", 0},
                                  {"%lf", 0}, {"%Lf", 0}, {"%1$f", 0}, {"", 0}, {"%.2", 0}, {nullptr, 0}}) {
    EXPECT_EQ(NlsIsDoubleFormat(c.format), c.ok) << (c.format != nullptr ? c.format : "NULL");
  }
}

TEST_F(Packed, ForeignDoubleTokensAreShownAsTheyCame) {
  // Tokens as another sender might write them: only a safe format is used.
  EXPECT_EQ(Render(P("15| ^\x01[80:9]| ^\x06" "3.5S%s%n|")), "value 3.5");
  EXPECT_EQ(Render(P("15| ^\x01[80:9]| ^\x06" "3.5S%.3e|")), "value 3.500e+00");
  EXPECT_EQ(Render(P("15| ^\x01[80:9]| ^\x06" "2,25S%.1f|")), "value 2.2");
  EXPECT_EQ(Render(P("15| ^\x01[80:9]| ^\x06" "7|")), "value 7");
}

TEST_F(Packed, TokensOverTheirLimitsRejectTheMessage) {
  std::vector<std::string> bad = {
      P("15| ^\x01[1234:5]|"),       P("15| ^\x01[12:123456]|"),  P("15| ^\x01[12x5]|"),
      P("15| ^\x02[123456]|"),       P("15| ^\x04" "123456789012|"), P("15| ^\x05" "12ab|"),
      P("15| ^\x06" "1.000000000000000000000000S%f|"),
  };
  for (const std::string& b : bad) EXPECT_EQ(Render(b), "<NULL>") << b;
  EXPECT_EQ(Render(P("15| ^\x01[123:12345]|")), "Catalog not loaded, message #12345 in set 123");
}

TEST_F(Packed, ARejectedTokenDumpsTheWholeInput) {
  auto r = zt::RunTraced([] { return Render(P("15| ^\x01[1234:5]| padding padding|")) == "<NULL>" ? 0 : 1; });
  EXPECT_EQ(r.exitCode, 0);
  // The input with NULs for field ends, 33 bytes, dumped 24 bytes a line.
  EXPECT_NE(r.trace.find("[DbgDumpMem] 33/33 bytes \n"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("\t31 35 00 20 07 01 5B 31 32 33 34 3A 35 5D 00 20 70 61 64 64 69 6E 67 20   "
                         "15. ..[1234:5]. padding \n"),
            std::string::npos)
      << r.trace;
  EXPECT_NE(r.trace.find("[NlsFormatPackedMessage] Token too long. at:[4] "), std::string::npos) << r.trace;
}

TEST_F(Packed, OnlyReportMessagesRender) {
  EXPECT_EQ(Render(P("16| ^\x01[80:11]|")), "<NULL>");
  EXPECT_EQ(Render(P("1068| ^\x01[80:11]|")), "no conversions");
  EXPECT_EQ(Render(P("1070| skipped| ^\x01[80:9]| x|")), "value x");
  EXPECT_EQ(Render(P("15|")), "<NULL>");
  std::string plain("15\0 ^\x01[80:9]\0 y\0\0", 17);
  char* r = SKPrintf(P(plain).c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "\x01[80:9]");  // SKPrintf takes formats already expanded
  safe_free(r, kTag, __LINE__);
  EXPECT_EQ(SKPrintf(nullptr), nullptr);
  EXPECT_EQ(NlsFormatPackedMessage(nullptr), nullptr);
}

TEST_F(Packed, TextMessagesAndKeywordReferences) {
  char* r = NlsFormatTextMessage(P("^\x01[80:5]| abc| 42").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "Cannot open abc (error 42)");
  safe_free(r, kTag, __LINE__);
  r = NlsFormatTextMessageFrom(P("^\x01[80:9]| caf\xE9").c_str(), "ISO-8859-1");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "value caf\xC3\xA9");
  safe_free(r, kTag, __LINE__);

  // The message 1068 is built in a 102400-byte area: "1068", then the text
  // as one field while len + length + 4 stays below the area.
  std::string head = P("^\x01[80:9]| ");
  std::string body(102391 - head.size() - 1, 'z');
  r = NlsFormatTextMessage((head + body).c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), "value " + body);
  safe_free(r, kTag, __LINE__);
  EXPECT_EQ(NlsFormatTextMessage((head + body + "z").c_str()), nullptr);

  char text[] = "unit [2050] of [x]";
  EXPECT_STREQ(NlsKeywordFromRef(text), "MB");
  EXPECT_STREQ(text, "unit [2050");
  char none[] = "no bracket";
  EXPECT_STREQ(NlsKeywordFromRef(none), "MB");  // unchanged from the previous call
}

TEST_F(Packed, MessageToBufferJoinsTheFormerContent) {
  char buffer[64] = "old";
  EXPECT_EQ(NlsMessageToBufferA(buffer, sizeof buffer, 80, 5, "abc", 42), 0);
  EXPECT_STREQ(buffer, "old; Cannot open abc (error 42)");
  char packed[256] = "was";
  EXPECT_EQ(NlsPackMessageToBuffer(packed, sizeof packed, 80, 9, "x"), 0);
  EXPECT_EQ(Render(packed), "was; value x");
  EXPECT_EQ(NlsMessageToBuffer(nullptr, 10, 0, 80, 9, NlsMakeArgs("x")), -1);
}

TEST_F(Packed, PrintingReceivedReportMessages) {
  auto r = zt::RunTraced([] {
    char msg[] = "4\x03 plain text\x03";
    PrintPackedMessageStdout(msg);
    char unbounded[] = "4\0 not read\0\0";  // a text of its own ends at its NUL
    PrintPackedMessageStdout(unbounded);
    char con[] = "9\x03 console\x03";
    PrintPackedMessageStdout(con);
    std::string packed = NlsPackMessage(80, 5, "abc", 42);
    PrintPackedMessageStdout(packed.data());
    char odd[] = "77\x03 what\x03";
    PrintPackedMessageStdout(odd);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, P("plain textconsoleCannot open abc (error 42)77| what|"));
  EXPECT_NE(zt::Unexpected(r).find("PrintPackedMessage: Strange message received: 77"), std::string::npos) << r.trace;
}

// ---- Bodies received from a peer ----------------------------------------

// The bytes of a literal, NULs included.
template <size_t N>
std::string B(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// A heap copy of exactly the bytes of `body`: ASan reports any read behind it.
struct Body {
  explicit Body(const std::string& body) : bytes(new char[body.size()]), size(static_cast<int>(body.size())) {
    memcpy(bytes.get(), body.data(), body.size());
  }
  std::unique_ptr<char[]> bytes;
  int size;
};

// Attaches `body` as the context's received text, the way a peer's message
// is parsed (bounded by its length).
void AttachBody(Body* b) { StrParseInitL(StrMsgGetPtd(), b->bytes.get(), b->size); }

// What PrintPackedMessage writes for the context's current message.
std::string PrintCurrent() {
  char* out = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&out, &size);
  PrintPackedMessage(f, nullptr);
  fclose(f);
  std::string text(out, size);
  free(out);
  return text;
}

// The printer and the renderers read a received body only within its
// received bytes: a body that ends after its id, or in the middle of a field,
// ends there.
TEST_F(Packed, ReceivedBodiesArePrintedWithinTheirBytes) {
  struct Case {
    std::string body;
    std::string printed;
  } cases[] = {
      {B("4\0"), ""},               // MSG_MSG ending after its id
      {B("9\0 x"), "x"},            // MSG_CON without its field's NUL
      {B("4\0 two\0"), "two"},
      {B("15\0"), ""},              // a report without a field
      {B("1070\0"), ""},
      {P("15| ^\x01[80:9]| x"), "value x"},     // packed, without its final field end
      {B("15\0 \x07\x01[80:9]\0 y"), "value y"},
      {B("1070\0 skip\0 \x07\x01[80:9]\0 z"), "value z"},
      {B("77\0 odd"), "77"},      // printed as it came, up to its first NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Body b(c.body);
    AttachBody(&b);
    EXPECT_EQ(PrintCurrent(), c.printed);
    StrMsgDropReceived();
  }
  StrMsgPtdRelease();
}

TEST_F(Packed, CurrentMessageRendersWithinTheReceivedBytes) {
  Body idOnly(B("1\0"));
  AttachBody(&idOnly);
  EXPECT_EQ(NlsFormatCurrentMessage(), nullptr);
  Body digits(B("15"));  // no NUL at all
  AttachBody(&digits);
  EXPECT_EQ(NlsFormatCurrentMessage(), nullptr);
  Body unescaped(B("15\0 \x07\x01[80:5]\0 abc\0 42"));
  AttachBody(&unescaped);
  EXPECT_EQ(zt::Take(NlsFormatCurrentMessage()), "Cannot open abc (error 42)");
  Body nested(P("15| ^\x01[80:9]| x"));
  AttachBody(&nested);
  EXPECT_EQ(zt::Take(NlsFormatNestedMessage(nullptr)), "value x");
  StrMsgPtdRelease();
}

// A message whose field ends are NULs renders as the context's received
// message, whose length is known; given as a text of its own it is the C
// string up to its first NUL, an id alone.
TEST_F(Packed, RendersUnescapedMessagesWhereTheirLengthIsKnown) {
  std::string msg = P("15| ^\x01[80:5]| abc| 42|");
  for (char& c : msg) {
    if (c == '\x03') c = '\0';
  }
  msg.push_back('\0');
  Body received(msg);
  AttachBody(&received);
  EXPECT_EQ(zt::Take(NlsFormatCurrentMessage()), "Cannot open abc (error 42)");
  StrMsgPtdRelease();
  Body given(msg);
  EXPECT_EQ(NlsFormatPackedMessage(given.bytes.get()), nullptr);
}

// A text whose bound is not known (not the context's received message) is
// the C string it was given: a text of digits with a single NUL is an id
// alone, and no byte behind its NUL is read (ASan reports a read behind the
// exact copies).  Fields travel in such a text with 0x03 ends.
TEST_F(Packed, TextsOfUnknownBoundAreNotReadPastTheirNul) {
  for (const std::string& given : {B("1\0"), B("15\0"), B("\0" "1"), B("4\0"), B("15\0 x")}) {
    SCOPED_TRACE(given);
    Body packed(given);
    EXPECT_EQ(NlsFormatPackedMessage(packed.bytes.get()), nullptr);
    Body nested(given);
    EXPECT_EQ(NlsFormatNestedMessage(nested.bytes.get()), nullptr);
    Body printed(given);
    char* out = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&out, &size);
    PrintPackedMessage(f, printed.bytes.get());
    fclose(f);
    EXPECT_EQ(std::string(out, size).find('x'), std::string::npos);
    free(out);
  }
  Body packed(P("15| ^\x01[80:9]| x"));
  packed.bytes[packed.size - 1] = '\0';  // the C string ends where it was cut
  EXPECT_EQ(zt::Take(NlsFormatPackedMessage(packed.bytes.get())), "value ");
}

// A text that starts with a UTF-16 mark is converted into a record of the
// renderer's own, whose buffers are freed on every way out (the leak checker
// of the sanitizer build reports them otherwise).
TEST_F(Packed, ConvertedTextsLeaveNothingBehind) {
  char marked[] = "\xFF\xFE\x03";
  EXPECT_EQ(NlsFormatPackedMessage(marked), nullptr);
  std::string plain("\xFF\xFE\x03\0\0", 5);
  EXPECT_EQ(SKPrintf(plain.c_str()), nullptr);
}

// The token of a double never exceeds what a receiver accepts (it drops the
// whole message otherwise): a value whose text would be longer travels in a
// shorter form and is printed with the format on the receiving side.
TEST_F(Packed, DoubleTokensStayWithinTheReceiversLimit) {
  struct Case {
    const char* format;
    double value;
    const char* rendered;  // NULL: only that it renders
  } cases[] = {
      {"%.2f", 3.5, "value 3.50"},
      {"%.2f", 1e20, "value 100000000000000000000.00"},
      {"%.3f", -123456789012345.678, "value -123456789012345.672"},
      {"%f", -1.7976931348623157e308, nullptr},
      {"%.2e", 1e-300, "value 1.00e-300"},
      {"value is %.2f and that is a long format", 2.5, "value 2.5"},  // no room for the format
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string token = NlsPackDouble(c.format, c.value);
    EXPECT_LE(token.size(), 2u + 28u) << token;
    std::string rendered = Render(NlsPackMessage(80, 9, token));
    EXPECT_NE(rendered, "<NULL>");
    if (c.rendered != nullptr) {
      EXPECT_EQ(rendered, c.rendered);
    }
  }
}

TEST_F(Packed, DoublesRenderWithTheReceiversDecimalPoint) {
  if (!zt::HasLocale(zt::kCommaLocale)) GTEST_SKIP() << zt::NoLocale(zt::kCommaLocale);
  std::string packed = NlsPackMessage(80, 9, NlsPackDouble("%.2f", 3.5));
  auto r = zt::RunInChild([&] {
    setenv("LC_ALL", zt::kCommaLocale, 1);
    NlsCloseAll();
    EXPECT_EQ(NlsOpenCatalog(), 0);  // takes the locale from the environment
    if (strcmp(localeconv()->decimal_point, ",") != 0) return 2;
    EXPECT_EQ(Render(packed), "value 3,50");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (r.exitCode == 2) GTEST_SKIP() << "the locale " << zt::kCommaLocale << " has no decimal comma here";
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
