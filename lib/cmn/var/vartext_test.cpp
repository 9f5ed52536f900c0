// The text notation of variants read and written, JSON, XML, escapes and the string-message transfer.
#include "cmn/var/vartext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/vartest.h"
#include "cmn/text/encode_base64.h"
#include "cmn/var/var.h"
#include "cmn/var/varstr.h"
#include "testsupport.h"

namespace {

using namespace vt;

// Pins the text forms of variants to exact bytes: values are parsed, written in the own notation,
// JSON and XML, escaped, decoded and sent through a string message, and the outcome is compared
// with literal text. Reader tests pass their text through Parse, which also checks that the reader
// put the input back, and judge the value by its compact form. Writer tests build a value, often
// the one from MakeExample, and compare its text under several flags. The error state is shared by
// the whole run, so tests that look at it clear it with ErhClear first and again when they are
// done.
const char kTag[] = "$Id: /src/lib/cmn/vartext_test.cpp#1 $";



// Parses a copy of `text`, checks that the copy is unchanged afterwards.
void Parse(Variant* out, const std::string& text, VarTextOptions* options) {
  // The reader puts NULs into the text while it scans, so it needs writable memory; the table's
  // string literals must not be passed to it directly. The comparison below covers the full length
  // of the string, so a NUL left behind shows up as a difference.
  std::string copy = text;
  CmnVarParse(out, copy.data(), options);
  EXPECT_EQ(copy, text) << "the reader must restore its input";
}

// The example list: name (data), port (5555), on (true), ids (1, 2), sub {k}.
void MakeExample(Variant* list) {
  // These are plain Variants, not Held, because their values pass on to the list built from them
  // and nothing here releases them. VarUndef ends the arguments of the array, whereas in a list it
  // is a real value, so `sub` gets the key `k` with an undefined value; lists end with kEnd.
  Variant ids, sub, on;
  CmnVarArrayNew(&ids, Int(1), Int(2), VarUndef);
  CmnVarListNew(&sub, "k", VarUndef, kEnd);
  CmnVarNewBool(&on, 1);
  CmnVarListNew(list, "name", Str("data"), "port", Int(5555), "on", on, "ids", ids, "sub", sub, kEnd);
}

// ---- reader: the grammar as a table ----

struct GrammarCase {
  const char* text;
  // With 4 (VAR_TEXT_TOPLEVEL) the text is a list body, so an empty text gives the empty list {}
  // where flags 0 give undefined.
  int32_t flags;
  // Checked for failing texts too. The array or list in which the error occurs reads as undefined,
  // while a list around it keeps its entries up to and including the key being read: "{a=1;b={c
  // 2};d=3}" gives {a=1;b=;}, and d is not reached.
  const char* want;   // compact form of the value read ("" for undefined)
  int32_t line;       // 0: no syntax error expected
  // The scanner's position after the offending token, not the token's start: in "(1 2)" the 2 is
  // the fourth character and the column is 5. For an error token it is where scanning gave up,
  // such as the opening quote of 'open, column 1.
  int32_t column;
  const char* token;  // token name at the error
};

// Some rows show where a token ends. "12-3" reads as 12 because the number stops at the second
// minus, "1.5" becomes a string as there are no fractions, and "True" is a bare word since the
// boolean words are matched in lower case. Text behind a complete value is ignored, so "x y" gives
// 'x'. "{a=}" fails at EOF, not at the brace: the brace is taken as the missing value, and the
// list then finds no end.
const GrammarCase kGrammar[] = {
    // values
    {"42", 0, "42", 0, 0, nullptr},
    {"-12", 0, "-12", 0, 0, nullptr},
    {"12-3", 0, "12", 0, 0, nullptr},
    {"-", 0, "0", 0, 0, nullptr},
    {"1.5", 0, "'1.5'", 0, 0, nullptr},
    {"word", 0, "'word'", 0, 0, nullptr},
    {"a:b", 0, "'a:b'", 0, 0, nullptr},
    {"a#b", 0, "'a#b'", 0, 0, nullptr},
    {"true", 0, "1", 0, 0, nullptr},
    {"false", 0, "0", 0, 0, nullptr},
    {"True", 0, "'True'", 0, 0, nullptr},
    {"null", 0, "", 0, 0, nullptr},
    {"'it\x01qs'", 0, "'it\x01qs'", 0, 0, nullptr},
    {"\"a\\u0041\"", 0, "'aA'", 0, 0, nullptr},
    {"\"t\\tn\\n\\\"q\\\"\"", 0, "'t\tn\n\x01Qq\x01Q'", 0, 0, nullptr},
    {"x y", 0, "'x'", 0, 0, nullptr},
    {"   # a comment\n  7", 0, "7", 0, 0, nullptr},
    {"", 0, "", 0, 0, nullptr},
    {"}", 0, "", 0, 0, nullptr},
    // arrays
    {"(1,2)", 0, "(1,2)", 0, 0, nullptr},
    {"[1,[2,3]]", 0, "(1,(2,3))", 0, 0, nullptr},
    {"()", 0, "()", 0, 0, nullptr},
    {"(1,)", 0, "(1)", 0, 0, nullptr},
    {"(1 2)", 0, "", 1, 5, "number"},
    {"(null)", 0, "", 1, 6, "undef"},
    {"(1,2", 0, "", 1, 5, "EOF"},
    // lists
    {"{a=1;b='x'}", 0, "{a=1;b='x';}", 0, 0, nullptr},
    {"{a :1,\"b\":2}", 0, "{a=1;b=2;}", 0, 0, nullptr},
    {"{a:1,b:2}", 0, "", 1, 6, "','"},  // ":" inside a bare word is part of it
    {"{;;a=1,,;b=2;}", 0, "{a=1;b=2;}", 0, 0, nullptr},
    {"{k=;}", 0, "{k=;}", 0, 0, nullptr},
    {"{'a b'=1;7=2;\"c\"=3}", 0, "{'a b'=1;7=2;c=3;}", 0, 0, nullptr},
    {"{a={b={c=(1)}}}", 0, "{a={b={c=(1);};};}", 0, 0, nullptr},
    {"{\"k\":[1,2],\"t\":true,\"f\":false,\"n\":null,\"d\":2.5}", 0, "{k=(1,2);t=1;f=0;n=;d='2.5';}", 0, 0,
     nullptr},
    {"{a=1}} trailing", 0, "{a=1;}", 0, 0, nullptr},
    {"{a 1}", 0, "", 1, 5, "number"},
    {"{a=}", 0, "", 1, 5, "EOF"},
    {"{true=1}", 0, "", 1, 6, "bool"},
    {"{a=1;=}", 0, "", 1, 7, "'='"},
    {"{a=1;b=(1 2)}", 0, "{a=1;b=;}", 1, 12, "number"},
    {"{a=1;b={c 2};d=3}", 0, "{a=1;b=;}", 1, 12, "number"},
    {"{\n  a=1;\n  b 2\n}", 0, "", 3, 6, "number"},
    {"{a=\"bad\\x\"}", 0, "{a=;}", 1, 9, "error"},
    {"'open", 0, "", 1, 1, "error"},
    // the top level as a list body
    {"", 4, "{}", 0, 0, nullptr},
    {"a=1;\nb='x';\nc={\n\td=2;\n};\n", 4, "{a=1;b='x';c={d=2;};}", 0, 0, nullptr},
    {"a=1; } b=2", 4, "{a=1;}", 0, 0, nullptr},
    {"a=1;b", 4, "", 1, 6, "EOF"},
};

TEST(VarReadTest, GrammarTable) {
  for (const GrammarCase& c : kGrammar) {
    // Without this a 1008 left by the previous row would fail the next row that expects no error.
    ErhClear(kTag, __LINE__);
    Held v;
    VarTextOptions options = {};
    options.flags = c.flags;
    options.status = 1;  // a parse clears it
    Parse(&v, c.text, &options);
    EXPECT_EQ(Compact(&v), c.want) << c.text;
    if (c.line == 0) {
      EXPECT_EQ(options.status, 0) << c.text;
      EXPECT_NE(ErhGetError(), 1008) << c.text;
    } else {
      EXPECT_EQ(options.status, 1) << c.text;
      EXPECT_EQ(options.line, c.line) << c.text;
      EXPECT_EQ(options.column, c.column) << c.text;
      EXPECT_STREQ(options.token, c.token) << c.text;
      // The first error marked wins. A bad JSON escape has already marked 8002 when the syntax
      // error is reported, so 8002 stays; the unclosed single quote also yields an error token but
      // marks nothing earlier, hence 1008. Comparing with a std::string compares the characters,
      // not the pointers.
      EXPECT_EQ(ErhGetError(), c.token == std::string("error") && c.text[0] != '\'' ? 8002 : 1008) << c.text;
    }
  }
  ErhClear(kTag, __LINE__);
}

TEST(VarReadTest, SyntaxErrorReport) {
  ErhClear(kTag, __LINE__);
  Held v;
  VarTextOptions options = {};
  Parse(&v, "{a 1}", &options);
  EXPECT_EQ(v.v.cls, nullptr);
  EXPECT_EQ(ErhGetError(), 1008);
  ErhPtd* e = ErhGetErrorPtr();
  EXPECT_STREQ(e->markFunction, "CmnVarDeserialize");
  // The near text is empty although "}" follows: it starts at the scanner's position, where the
  // NUL that ends the number token stands in for the brace until the text is restored.
  EXPECT_STREQ(e->sysErrText,
               "Syntax error at line 1, column 5. Expected 'token->type==token_eq', got number. Near: ''");
  ErhClear(kTag, __LINE__);

  // After a punctuation token the near text runs to the end of the line.
  Parse(&v, "{a=1;=} x\nnext line", &options);
  EXPECT_STREQ(ErhGetErrorPtr()->sysErrText,
               "Syntax error at line 1, column 7. Expected 'token->type==token_string || "
               "token->type==token_number', got '='. Near: '} x'");
  ErhClear(kTag, __LINE__);

  // An error marked before stays the marked one and takes the message.
  Parse(&v, "{a=\"bad\\x\"}", &options);
  EXPECT_EQ(ErhGetError(), 8002);
  EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "StrUnescapeJSON::InvalidCharacterSequence");
  EXPECT_STREQ(ErhGetErrorPtr()->sysErrText,
               "Syntax error at line 1, column 9. Expected 'token->type == token_string', got error. Near: 'x\"}'");
  ErhClear(kTag, __LINE__);
}

TEST(VarReadTest, BadSingleQuotedEscapeReadsAsAnEmptyString) {
  ErhClear(kTag, __LINE__);
  Held v;
  VarTextOptions options = {};
  // Unlike a bad escape in a double-quoted string, this does not stop the parse: the string reads
  // as empty, n=1 is still read and the status stays 0. A caller that has to notice it must look
  // at the marked error 8002 as well as the status.
  Parse(&v, "{k='a\x01z';n=1}", &options);
  EXPECT_EQ(options.status, 0);
  EXPECT_EQ(Compact(&v), "{k='';n=1;}");
  EXPECT_EQ(ErhGetError(), 8002);
  EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "BU_DecodePath::InvalidCharacterSequence");
  ErhClear(kTag, __LINE__);
}

TEST(VarReadTest, Base64InputIsDecodedFirst) {
  char* encoded = CmnBase64Encode("{a=1}", 5, 0);
  VarTextOptions options = {};
  options.flags = VAR_TEXT_BASE64;
  Held decoded;
  Parse(&decoded, encoded, &options);
  EXPECT_EQ(Compact(&decoded), "{a=1;}");
  safe_free(encoded, kTag, __LINE__);
  Held bad;
  // Input that does not decode gives undefined; it is not read as plain notation, which would have
  // produced the bare word 'not'.
  Parse(&bad, "not base64!", &options);
  EXPECT_EQ(bad.v.cls, nullptr);
  ErhClear(kTag, __LINE__);
}

TEST(VarReadTest, NestingDeeperThanAThousandLevelsIsASyntaxError) {
  ErhClear(kTag, __LINE__);
  // Each repeat opens one more level, and the reader recurses once per level, so the limit keeps a
  // long run of openers from exhausting the stack. Arrays and lists are tried separately because
  // both recurse.
  for (const char* open : {"(", "{a="}) {
    std::string deep;
    for (int i = 0; i < 100000; i++) deep += open;
    Held v;
    VarTextOptions options = {};
    Parse(&v, deep, &options);
    EXPECT_EQ(options.status, 1) << open;
    EXPECT_EQ(ErhGetError(), 1008) << open;
    ErhClear(kTag, __LINE__);
  }
  // Exactly 1000 levels must still be accepted and come back unchanged, which fixes the lower side
  // of the limit.
  std::string ok;
  for (int i = 0; i < 1000; i++) ok += "(";
  ok += "1";
  for (int i = 0; i < 1000; i++) ok += ")";
  Held v;
  VarTextOptions options = {};
  Parse(&v, ok, &options);
  EXPECT_EQ(options.status, 0);
  EXPECT_EQ(Compact(&v), ok);
}

TEST(VarReadTest, NullTextReadsAsNothing) {
  Held v;
  // A null text behaves like an empty one: undefined with flags 0, the empty list when the top
  // level is a list body.
  CmnVarParseDef(&v, nullptr);
  EXPECT_EQ(v.v.cls, nullptr);
  CmnVarParseFlags(&v, nullptr, 4);
  EXPECT_EQ(Compact(&v), "{}");
}

// ---- writer ----

TEST(VarWriteTest, WorkedExampleInEveryForm) {
  Held list;
  MakeExample(&list);
  EXPECT_EQ(Write(&list, 0),
            "{\n\tname='data';\n\tport=5555;\n\ton=1;\n\tids=(1,2);\n\tsub={\n\t\tk=;\n\t};\n}");
  // 3 is NOINDENT plus ONELINE: the same tokens without any layout, which makes this the handiest
  // form for comparisons elsewhere in these tests.
  EXPECT_EQ(Write(&list, 3), "{name='data';port=5555;on=1;ids=(1,2);sub={k=;};}");
  // Without the outer braces the top-level entries start at depth 0, so `k` inside `sub` has one
  // tab here and two in the form above.
  EXPECT_EQ(Write(&list, 0x1C), "name='data';\nport=5555;\non=1;\nids=(1,2);\nsub={\n\tk=;\n};\n");
  // JSON keeps what the own notation drops: the boolean is written as true rather than 1, and the
  // undefined value as null rather than nothing. Commas stand between entries, with none after the
  // last.
  EXPECT_EQ(Write(&list, 0x100),
            "{\n\t\"name\":\"data\",\n\t\"port\":5555,\n\t\"on\":true,\n\t\"ids\":[1,2],\n\t\"sub\":{\n\t\t\"k\":"
            "null\n\t}\n}");
  EXPECT_EQ(Write(&list, 0x103), "{\"name\":\"data\",\"port\":5555,\"on\":true,\"ids\":[1,2],\"sub\":{\"k\":null}}");
  // Array elements follow one another with no separator in XML, so (1,2) becomes 12 and the
  // element borders cannot be recovered from the text.
  EXPECT_EQ(Write(&list, 0x400),
            "<name>data</name>\n<port>5555</port>\n<on>true</on>\n<ids>\n12</ids>\n<sub>\n\t<k></k>\n</sub>\n");
  // With JSON and XML both set the tags stay XML and the JSON flag changes the scalars inside
  // them: strings get double quotes and undefined is written as null instead of an empty element.
  EXPECT_EQ(Write(&list, 0x500),
            "<name>\"data\"</name>\n<port>5555</port>\n<on>true</on>\n<ids>\n12</ids>\n<sub>\n\t<k>null</k>\n</sub>\n");
}

TEST(VarWriteTest, ScalarsPerForm) {
  Held t, f, s, n, a;
  // Any non-zero number makes a true boolean: 5 is written as 1 or true below, not as 5.
  CmnVarNewBool(&t, 5);
  CmnVarNewBool(&f, 0);
  CmnVarNewString(&s, "<it's \"x\" & y>\n");
  CmnVarArrayNew(&a, Str("p"), Int(1), VarUndef);
  EXPECT_EQ(Write(&t, 0), "1");
  EXPECT_EQ(Write(&f, 0x100), "false");
  EXPECT_EQ(Write(&t, 0x400), "true");
  // Only the quotes are escaped here, ' as 0x01 q and " as 0x01 Q. The line feed stays raw in the
  // own notation and in XML, while JSON turns it into \n.
  EXPECT_EQ(Write(&s, 0), "'<it\x01qs \x01Qx\x01Q & y>\n'");
  EXPECT_EQ(Write(&s, 0x100), "\"<it's \\\"x\\\" & y>\\n\"");
  EXPECT_EQ(Write(&s, 0x400), "&lt;it&apos;s &quot;x&quot; &amp; y&gt;\n");
  EXPECT_EQ(Write(&n, 0), "");
  EXPECT_EQ(Write(&n, 0x100), "null");
  EXPECT_EQ(Write(&a, 0), "('p',1)");
  EXPECT_EQ(Write(&a, 0x100), "[\"p\",1]");
  EXPECT_EQ(Write(&a, 0x400), "p1");
  char buf[8] = "fixed";
  Variant b;
  // The size given is the room for text without the ending NUL, so an 8-byte array is passed as 7.
  // The text already in the buffer becomes the value.
  CmnVarNewStrBuf(&b, buf, 7);
  EXPECT_EQ(Write(&b, 0), "'fixed'");
}

// A key is quoted when its bare word would not read back: white space,
// quotes and punctuation (the escape's own rule), and also the empty key,
// the words the reader takes as a boolean or null, and a first character that
// starts a comment, is "=" to the reader or is skipped as white space.
TEST(VarWriteTest, KeysAreQuotedWhenTheyNeedItAndReadBack) {
  Held l;
  CmnVarListNew(&l, "a b", Int(1), "it's", Int(2), "true", Int(3), "", Int(4), "null", Int(5), "#c", Int(6), ":x",
                Int(7), "\fa", Int(8), "plain", Int(9), "a#b:c", Int(10), "-12", Int(11), kEnd);
  std::string text = Write(&l, 3);
  // a#b:c needs no quotes because # and : matter only as the first character, and -12 needs none
  // because the reader accepts a number token as a key.
  EXPECT_EQ(text, "{'a b'=1;'it\x01qs'=2;'true'=3;''=4;'null'=5;'#c'=6;':x'=7;'\fa'=8;plain=9;a#b:c=10;-12=11;}");
  ErhClear(kTag, __LINE__);
  Held back;
  VarTextOptions options = {};
  Parse(&back, text, &options);
  EXPECT_EQ(options.status, 0);
  EXPECT_EQ(CmnVarCompare(&back, &l), 0) << Write(&back, 3);
  ErhClear(kTag, __LINE__);
}

// A bad escape in a quoted key reads as the empty key, which is written
// quoted and reads back.
TEST(VarReadTest, BadEscapeInAKeyReadsAsTheEmptyKey) {
  ErhClear(kTag, __LINE__);
  Held v;
  VarTextOptions options = {};
  Parse(&v, "{'k\x01'=1;}", &options);
  EXPECT_EQ(options.status, 0);
  ASSERT_EQ(CmnVarCount(&v), 1);
  ASSERT_NE(CmnVarListKeyAt(&v, 0), nullptr);
  EXPECT_STREQ(CmnVarListKeyAt(&v, 0), "");
  EXPECT_EQ(Write(&v, 3), "{''=1;}");
  ErhClear(kTag, __LINE__);
}

TEST(VarWriteTest, NullKeysWriteNoKeyInOwnNotationAndAnEmptyNameInJson) {
  Held l;
  // A null key is not the empty key. The own notation writes nothing before the equals sign,
  // whereas the empty key is written as ''; in JSON a name is required, so "" is written.
  CmnVarListAppend(&l, nullptr, Int(1));
  EXPECT_EQ(Write(&l, 3), "{=1;}");
  EXPECT_EQ(Write(&l, 0x103), "{\"\":1}");
  EXPECT_EQ(Write(&l, 0x400), "<>1</>\n");
}

TEST(VarWriteTest, RoundTripsThroughTheOwnNotation) {
  Held list;
  MakeExample(&list);
  // Holds every character the 0x01 escape can replace, 0x01 itself, and the punctuation of the
  // notation, so a missed escape or an early end of the string breaks the comparison.
  CmnVarListSet(&list, "odd", Str("quote ' dq \" ctl \x01 slash / colon : tab\t{}();=,"));
  CmnVarListSet(&list, "empty", Str(""));
  // Does not fit 32 bits (the limit is about -2.1 billion), so it shows that both writer and
  // reader keep 64-bit integers.
  CmnVarListSet(&list, "neg", Int(-9000000000LL));
  CmnVarListSet(&list, "with space", Str("v"));
  for (int32_t flags : {0, 1, 2, 3}) {
    Held back;
    Parse(&back, Write(&list, flags), nullptr);
    // Everything comes back; booleans come back as the integers 1 and 0.
    Held expected;
    // The expectation is changed on a copy, so that `list` keeps its real boolean for the next
    // round and for the file form below.
    CmnVarCopy(&expected, &list);
    CmnVarListSet(&expected, "on", Int(1));
    EXPECT_EQ(CmnVarCompare(&back, &expected), 0) << flags << "\n" << Write(&back, 0);
  }
  Held file, expected;
  VarTextOptions options = {};
  options.flags = 4;
  // The file form has no outer braces, so it must be read with flag 4; with flags 0 the reader
  // would take the first word as the whole value.
  Parse(&file, Write(&list, 0x1C), &options);
  CmnVarCopy(&expected, &list);
  CmnVarListSet(&expected, "on", Int(1));
  EXPECT_EQ(CmnVarCompare(&file, &expected), 0) << Write(&file, 0);
}

TEST(VarWriteTest, DeepNestingCapsTheIndentationAndStillReadsBack) {
  Held top;
  Variant* level = &top.v;
  for (int i = 0; i < 20; i++) {
    CmnVarInit(level, var_class_list);
    // The new entry's slot becomes the next list in the following round, which gives 20 nested
    // lists; the innermost slot is set to 1 after the loop.
    level = CmnVarListAppend(level, "n", VarUndef);
  }
  *level = Int(1);
  std::string text = Write(&top, 0);
  // The depth goes up to 20 but the indentation stops at 15 tabs, so deeper entries line up with
  // each other. Reading back still works because white space between tokens has no meaning.
  EXPECT_NE(text.find(std::string(15, '\t') + "n="), std::string::npos);
  EXPECT_EQ(text.find(std::string(16, '\t')), std::string::npos);
  Held back;
  Parse(&back, text, nullptr);
  EXPECT_EQ(CmnVarCompare(&back, &top), 0);
  EXPECT_STREQ(CmnVarIndent(3), "\t\t\t");
  EXPECT_STREQ(CmnVarIndent(99), std::string(15, '\t').c_str());
  EXPECT_STREQ(CmnVarIndent(-1), "0");
}

TEST(VarWriteTest, NestedListsWithoutTopLevelBracesLoseOneTab) {
  Held l;
  Variant inner, mid;
  CmnVarListNew(&inner, "y", Int(1), kEnd);
  CmnVarListNew(&mid, "x", inner, kEnd);
  CmnVarListNew(&l, "sub", mid, kEnd);
  // Depth is counted from the missing outer braces: y sits at two tabs here and at three in the
  // braced form below.
  EXPECT_EQ(Write(&l, 0x1C), "sub={\n\tx={\n\t\ty=1;\n\t};\n};\n");
  EXPECT_EQ(Write(&l, 0), "{\n\tsub={\n\t\tx={\n\t\t\ty=1;\n\t\t};\n\t};\n}");
}

// ---- secrets ----

TEST(VarWriteTest, SecretsAreMaskedInAnyLetterCase) {
  Held l, inner;
  CmnVarListNew(&inner, "Password", Str("s3"), kEnd);
  CmnVarListNew(&l, "password", Str("s1"), "PASSPHRASE", Str("s2"), "db_Pass_word", Int(7), "user", Str("u"), "nested",
                inner.v, kEnd);
  // The list now holds the nested value. Resetting `inner` keeps its Held from owning the same
  // value a second time.
  inner.v = VarUndef;
  std::string masked = Write(&l, 0x83);
  // "pass" matches anywhere in the key, at every nesting level, and the value's type does not
  // matter: the integer 7 also becomes a quoted string. The mask has the same eight characters
  // whatever the value, so it does not reveal the length.
  EXPECT_EQ(masked,
            "{password='********';PASSPHRASE='********';db_Pass_word='********';user='u';nested={Password='********';"
            "};}");
  EXPECT_EQ(Write(&l, 0x183).find("s1"), std::string::npos);
  EXPECT_NE(Write(&l, 0x183).find("\"PASSPHRASE\":\"********\""), std::string::npos);
  EXPECT_NE(Write(&l, 3).find("s1"), std::string::npos);  // only the masking flag hides them

  // VarDbgDump takes no flags, so masking must be built into it. Only the 0x of the address is
  // checked, as the address changes between runs.
  std::string err = zt::Unexpected(zt::RunTraced([&] {
    VarDbgDump(-2, &l.v);
    return 0;
  }));
  EXPECT_NE(err.find("[VarDbgDump] 0x"), std::string::npos) << err;
  EXPECT_NE(err.find("password='********'"), std::string::npos) << err;
  EXPECT_EQ(err.find("s1"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3"), std::string::npos) << err;
}

// ---- writer entry points ----

TEST(VarWriteTest, SerializeAppendsAndBase64ReplacesTheWholeText) {
  Held target, view;
  CmnVarNewString(&target, "prefix:");
  Held i;
  CmnVarNewInt(&i, 12);
  CmnVarSerializeDef(&view, &target, &i);
  EXPECT_STREQ(CmnVarGetString(&target), "prefix:12");
  EXPECT_EQ(view.v.data.s, target.v.data.s);
  // The value is appended first and the whole text is encoded afterwards, so the result covers
  // "prefix:1212", 11 bytes, including what the target held before the call. A null result is
  // accepted when the view is not wanted.
  CmnVarSerializeEx(nullptr, &target, &i, VAR_TEXT_BASE64);
  char* expect = CmnBase64Encode("prefix:1212", 11, 0);
  EXPECT_STREQ(CmnVarGetString(&target), expect);
  safe_free(expect, kTag, __LINE__);

  Held fresh;
  CmnVarSerialize(&fresh, nullptr, &i, nullptr);
  EXPECT_STREQ(CmnVarGetString(&fresh), "12");
  Held wrong, result;
  CmnVarInit(&wrong, var_class_list);
  CmnVarSerializeDef(&result, &wrong, &i);
  EXPECT_EQ(result.v.cls, nullptr);
  EXPECT_EQ(CmnVarCount(&wrong), 0);

  Held undef;
  // An undefined value writes no text in the own notation, so there is no buffer to free; JSON
  // writes "null" for the same input and does return one.
  EXPECT_EQ(CmnVarToTextDef(&undef), nullptr);
  EXPECT_EQ(CmnVarToTextDef(nullptr), nullptr);
  char* null = CmnVarToTextFlags(nullptr, VAR_TEXT_JSON);
  EXPECT_STREQ(null, "null");
  safe_free(null, kTag, __LINE__);
}

TEST(VarWriteTest, FixedBufferTargetTakesAllOrNothing) {
  Held list;
  MakeExample(&list);
  char small[16] = "ab";
  Variant b;
  CmnVarNewStrBuf(&b, small, 15);
  Variant r;
  // 13 of the 15 bytes are free, too few for the list. The target must keep "ab" instead of a
  // truncated list, and the undefined result is how the caller learns of it; the single digit
  // afterwards fits.
  CmnVarSerializeEx(&r, &b, &list, 3);
  EXPECT_EQ(r.cls, nullptr);
  EXPECT_STREQ(small, "ab");
  Held i;
  CmnVarNewInt(&i, 5);
  CmnVarSerializeDef(&r, &b, &i);
  EXPECT_STREQ(small, "ab5");
}

// Base64 text replaces what the target held; a fixed buffer takes it when it
// has exactly the room and otherwise stays as it was.
TEST(VarWriteTest, Base64ReplacesTheTargetAndFillsAFixedBufferExactly) {
  Held target, view;
  CmnVarNewString(&target, "old text");
  CmnBase64EncodeVar(&view, &target, "foo", 3, 0);
  EXPECT_STREQ(CmnVarGetString(&target), "Zm9v");
  EXPECT_EQ(view.v.data.s, target.v.data.s);
  // The data may be the target's own text.
  CmnBase64EncodeVar(nullptr, &target, target.v.data.s, static_cast<size_t>(target.v.len), 0);
  // The 4 bytes "Zm9v" are encoded again: three fill one group and the fourth needs a second group
  // with two padding signs, 8 characters in all. The source is overwritten by its own result, so
  // it must be encoded before the target changes.
  EXPECT_STREQ(CmnVarGetString(&target), "Wm05dg==");

  Held i;
  CmnVarNewInt(&i, 5);
  // "5" encodes to the 4 characters NQ==, exactly the room given; the fifth byte is for the NUL.
  char four[5] = "";
  Variant b;
  CmnVarNewStrBuf(&b, four, 4);
  Variant r;
  CmnVarSerializeEx(&r, &b, &i, VAR_TEXT_BASE64);
  EXPECT_NE(r.cls, nullptr);
  EXPECT_STREQ(four, "NQ==");
  char three[4] = "x";
  CmnVarNewStrBuf(&b, three, 3);
  // The appended "5" would fit, as "x5" is 2 of 3 bytes, but its base64 text needs 4. The failure
  // therefore has to take back the append too, leaving "x".
  CmnVarSerializeEx(&r, &b, &i, VAR_TEXT_BASE64);
  EXPECT_EQ(r.cls, nullptr);
  EXPECT_STREQ(three, "x");
  EXPECT_EQ(CmnBase64EncodeVar(&r, &b, "foo", 3, 0)->cls, nullptr);
  EXPECT_STREQ(three, "x");
}

TEST(VarWriteTest, StringMessageFieldsCarryValues) {
  Held list;
  MakeExample(&list);
  StrMsg* msg = StrMsgNew();
  ASSERT_EQ(StrMsgStartExL(msg, nullptr, 0, 267, 0), 0);
  ASSERT_EQ(CmnVarToStr(msg, &list), 0);
  Held undef;
  ASSERT_EQ(CmnVarToStr(msg, &undef), 0);
  // Reading starts only after parsing has been set up over the finished buffer; the call returns
  // the 267 given when the message was started.
  ASSERT_EQ(StrParseInitL(msg, StrMsgBufferL(msg)), 267);
  Held back, second, third;
  CmnVarFromStr(&back, msg);
  Held expected;
  CmnVarCopy(&expected, &list);
  CmnVarListSet(&expected, "on", Int(1));
  EXPECT_EQ(CmnVarCompare(&back, &expected), 0);
  CmnVarFromStr(&second, msg);
  EXPECT_EQ(second.v.cls, nullptr);
  // No field is left. The result is undefined, just as for the second field, which was present but
  // held an undefined value, so the result alone does not tell the two apart.
  CmnVarFromStr(&third, msg);
  EXPECT_EQ(third.v.cls, nullptr);
  StrMsgDelete(&msg);
}

TEST(VarWriteTest, XmlAttributes) {
  Held l;
  CmnVarListNew(&l, "name", Str("data"), "plain", Int(1), kEnd);
  EXPECT_EQ(CmnVarListSetAttr(&l, "name", "lang", "a<b"), 1);
  EXPECT_EQ(CmnVarListSetAttr(&l, "name", "n", "2"), 1);
  EXPECT_EQ(Write(&l, 0x400), "<name lang=\"a&lt;b\" n=\"2\">data</name>\n<plain>1</plain>\n");
  Variant* attrs = CmnVarListGetAttrs(&l, "name");
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(CmnVarCount(attrs), 2);
  Variant replacement;
  CmnVarListNew(&replacement, "id", Int(9), kEnd);
  // The attribute list is moved into `l`, which is why `replacement` is a plain Variant and is not
  // released here.
  CmnVarListSetAttrList(&l, "plain", replacement);
  EXPECT_EQ(Write(&l, 0x400), "<name lang=\"a&lt;b\" n=\"2\">data</name>\n<plain id=\"9\">1</plain>\n");
  EXPECT_EQ(CmnVarListGetAttrs(&l, "none"), nullptr);
  Held i;
  CmnVarNewInt(&i, 1);
  EXPECT_EQ(CmnVarListSetAttr(&i, "k", "a", "b"), 0);
}

// ---- escapes ----

TEST(VarEscapeTest, ZeroOneEscapeFlagsAndQuoting) {
  // With 0x1F each of the five characters becomes 0x01 and a letter: q, Q, s, b, c. 0x01 is
  // doubled even with flags 0, as decoding would be ambiguous otherwise. The split literals in the
  // second row are needed because a C++ hex escape takes every hex digit that follows, so the b
  // after \x01 would become part of it.
  struct Case {
    const char* text;
    int32_t flags;
    const char* want;
  } cases[] = {
      {"a'b\"c/d\\e:f\x01g", 0, "a'b\"c/d\\e:f\x01\x01g"},
      {"a'b\"c/d\\e:f\x01g", 0x1F, "a\x01qb\x01Qc\x01sd\x01" "be\x01" "cf\x01\x01g"},
      {"plain", 0x10000, "plain"},
      {"a b", 0x10000, "'a b'"},
      {"x=y", 0x10000, "'x=y'"},
      {"it's", 0x10001, "'it\x01qs'"},
      {"\x01", 0x10000, "'\x01\x01'"},
      {"caf\xC3\xA9", 0x1F, "caf\xC3\xA9"},
      {"", 0x10000, ""},
  };
  for (auto& c : cases) {
    Held s;
    CmnVarNewString(&s, ">");
    char* start = CmnVarStrEscape(&s, c.text, c.flags);
    ASSERT_NE(start, nullptr) << c.text;
    // The target already holds ">", so the returned pointer is one past its start: it marks the
    // appended part, not the whole string.
    EXPECT_EQ(start, s.v.data.s + 1);
    EXPECT_EQ(std::string(start), c.want) << c.text << " " << c.flags;
  }
  EXPECT_STREQ(CmnEncodePath("a b/c", 0x10004), "a b\x01sc");
}

TEST(VarEscapeTest, DecodeReversesEveryEscapeAndRefusesBadSequences) {
  const char* original = "q' Q\" s/ b\\ c: one\x01 end";
  Held s;
  CmnVarStrEscape(&s, original, 0x1F);
  int32_t count = -1;
  EXPECT_STREQ(CmnDecodePath(s.v.data.s, &count), original);
  EXPECT_EQ(count, s.v.len);

  ErhClear(kTag, __LINE__);
  Held out;
  // The bytes before the bad sequence stay in the target and the count stops at 2, the offset of
  // the 0x01, so a caller can locate the fault. A 0x01 at the end of the text is refused as well.
  EXPECT_EQ(BU_DecodePath(&out, "ab\x01xcd", &count), nullptr);
  EXPECT_STREQ(CmnVarGetString(&out), "ab");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ErhGetError(), 8002);
  EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "BU_DecodePath::InvalidCharacterSequence");
  ErhClear(kTag, __LINE__);
  EXPECT_EQ(BU_DecodePath(&out, "end\x01", nullptr), nullptr);
  EXPECT_EQ(ErhGetError(), 8002);
  ErhClear(kTag, __LINE__);
}

TEST(VarEscapeTest, JsonEscapeAndUnescape) {
  const char* text = "q\" b\\ s/ \b\t\n\f\r \x01 \xC3\xA9";
  Held s;
  CmnVarStrEscapeJSON(&s, text);
  EXPECT_STREQ(CmnVarGetString(&s), "q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \x01 \xC3\xA9");
  std::string quoted = std::string(CmnVarGetString(&s)) + "\" after";
  int32_t count = -1;
  EXPECT_STREQ(CmnUnescapeJSON(quoted.c_str(), &count), text);
  // The count leaves out the closing quote, so it equals the escaped length, and a scanner can
  // step over the body and then the quote.
  EXPECT_EQ(count, s.v.len);
  EXPECT_STREQ(CmnUnescapeJSON("\\/\\u00e9\\u20AC\"", nullptr), "/\xC3\xA9\xE2\x82\xAC");
  EXPECT_STREQ(CmnEscapeJSON("a\"b"), "a\\\"b");

  struct Bad {
    const char* text;
    const char* function;
  } bad[] = {
      {"abc", "StrUnescapeJSON::NoClosingQuote"},
      {"ab\\", "StrUnescapeJSON::NoClosingQuote"},
      {"\\u12G4\"", "StrUnescapeJSON::InvalidUnicodeCharacter"},
      {"\\u12\"", "StrUnescapeJSON::InvalidUnicodeCharacter"},
      {"ok\\x rest\"", "StrUnescapeJSON::InvalidCharacterSequence"},
  };
  for (auto& b : bad) {
    ErhClear(kTag, __LINE__);
    Held out;
    EXPECT_EQ(StrUnescapeJSON(&out, b.text, &count), nullptr) << b.text;
    EXPECT_EQ(ErhGetError(), 8002) << b.text;
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, b.function) << b.text;
  }
  // Relies on the last row of the table being the bad escape, since the loop clears the error
  // before each row and not after it. The info text starts at the character after the backslash.
  EXPECT_STREQ(ErhGetErrorPtr()->info, "x rest\"");
  ErhClear(kTag, __LINE__);
}

TEST(VarEscapeTest, XmlEscapeFollowsTheResultConvention) {
  Held s, r;
  CmnVarNewString(&s, "=");
  CmnVarStrEscapeXML(&r, &s, "<a href='x'>&\"</a>");
  EXPECT_STREQ(CmnVarGetString(&s), "=&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(r.v.data.s, s.v.data.s);
  Held fresh;
  CmnVarStrEscapeXML(&fresh, nullptr, nullptr);
  EXPECT_STREQ(CmnVarGetString(&fresh) != nullptr ? CmnVarGetString(&fresh) : "", "");
}

TEST(VarEscapeTest, EscapesRefuseAFixedBufferWithoutRoom) {
  char buf[6] = "ab";
  Variant b;
  CmnVarNewStrBuf(&b, buf, 5);
  // Each quote takes 2 bytes once escaped, so three need 6 while only 3 of the 5 are free. The two
  // JSON quotes need 4 and fail too; a single one needs 2 and fits, giving 4 bytes in total.
  EXPECT_EQ(CmnVarStrEscape(&b, "'''", 1), nullptr);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(CmnVarStrEscapeJSON(&b, "\"\""), nullptr);
  EXPECT_STREQ(buf, "ab");
  EXPECT_NE(CmnVarStrEscapeJSON(&b, "\""), nullptr);
  EXPECT_STREQ(buf, "ab\\\"");
}

}  // namespace
