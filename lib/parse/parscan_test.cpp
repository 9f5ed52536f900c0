// The token scanner: tokens, keyword and punctuation flags, long strings, compound names, key=value search.
#include "parse/parscan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmn/core/ctx.h"
#include "parse/parserptd.h"
#include "testsupport.h"

namespace {

// Reads from a text through a cursor held in arg1.
void FromText(char* current, void* arg1, void*) {
  // arg1 is the address of the cursor, not the text, so the position is kept between calls.
  const char** cursor = static_cast<const char**>(arg1);
  *current = **cursor;
  // The cursor stays on the NUL, so reading past the end keeps giving NUL.
  if (**cursor != '\0') (*cursor)++;
}

// The scanner ignores case and takes rows in order, so "count" in any spelling gives value 9.
const ParKeyword kKeywords[] = {
    {"backup", 1000, 1, 7},
    {"COUNT", 1001, 0, 9},
    {"count", 1001, 0, 10},  // never reached: the first matching row wins
    {nullptr, 0, 0, 0},
};

// A scanner over a text of its own.
struct Input {
  // The cursor must point into the member text, since the parameter has been moved from. This
  // relies on text being declared before cursor.
  Input(std::string t, const ParKeyword* keywords) : text(std::move(t)), cursor(text.c_str()) {
    // The scanner keeps the addresses of current and cursor, so an Input must stay where it was
    // built. The first character is read here already.
    ParScanInit(&in, FromText, &current, &cursor, nullptr, keywords);
  }
  int32_t Next() { return ParScanToken(&in, &flag, &value); }
  std::string text;
  const char* cursor;
  char current = 0;
  ParScanInput in;
  int32_t flag = -1;
  int64_t value = -1;
};

struct Tok {
  int32_t code;
  std::string text;
  bool operator==(const Tok& o) const { return code == o.code && text == o.text; }
};

// Lets a failed comparison print codes and texts.
std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << "{" << t.code << ", \"" << t.text << "\"}"; }

// Scans `text` in `mode` up to the end (or an error) and lists the tokens.
std::vector<Tok> Scan(int mode, const std::string& text) {
  ParserPtd* ptd = ParserGetPtd();
  ptd->mode = mode;
  Input input(text, kKeywords);
  std::vector<Tok> out;
  // The bound keeps a scanner that fails to advance from looping for ever.
  for (int i = 0; i < 100; i++) {
    int32_t code = input.Next();
    // The text is copied because the next call resets the token buffer.
    out.push_back({code, ptd->token});
    if (code == PAR_TOK_EOF || code == PAR_TOK_ERROR) break;
  }
  // The record is shared by the tests, so the mode goes back to 0.
  ptd->mode = 0;
  return out;
}

TEST(ParScanTest, TokenTable) {
  struct Case {
    int mode;
    std::string input;
    std::vector<Tok> tokens;
  };
  // Mode 0 rows stand before mode 1 rows for a reason: a mode 1 scan sets endAtEqual, endAtComma
  // and endAtParen, and mode 0 does not clear them, so "a=b,c(d)" would afterwards split. '+' is a
  // token only where a token starts, which keeps "a+b" whole.
  const std::vector<Case> cases = {
      {0, "  Backup { host: \"my host\"; count 42 } # note\n + x",
       {{1000, "Backup"}, {53, "{"}, {51, "host"}, {55, ":"}, {72, "my host"}, {64, ";"}, {1001, "count"},
        {49, "42"}, {54, "}"}, {290, "+"}, {51, "x"}, {52, ""}}},
      {0, "a+b c:d 0123 12a", {{51, "a+b"}, {51, "c"}, {55, ":"}, {51, "d"}, {49, "0123"}, {51, "12a"}, {52, ""}}},
      {0, "abc{def}g;h", {{51, "abc"}, {53, "{"}, {51, "def"}, {54, "}"}, {51, "g"}, {64, ";"}, {51, "h"}, {52, ""}}},
      {0, "a=b,c(d)", {{51, "a=b,c(d)"}, {52, ""}}},
      {0, "'it\"s' \"x'y\"", {{72, "it\"s"}, {72, "x'y"}, {52, ""}}},
      {0, "'' 'open", {{72, ""}, {72, "open"}, {52, ""}}},
      {0, "'broken\nline'", {{117, "broken"}}},
      {0, "# only a comment", {{52, ""}}},
      {0, "", {{52, ""}}},
      {1, "a:b=(c,d) # x", {{51, "a:b"}, {360, "="}, {358, "("}, {51, "c"}, {361, ","}, {51, "d"}, {359, ")"},
                           {362, "#"}, {51, "x"}, {52, ""}}},
      {1, "k=v;", {{51, "k"}, {360, "="}, {51, "v"}, {64, ";"}, {52, ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Scan(c.mode, c.input), c.tokens) << "mode " << c.mode << ": " << c.input;
}

TEST(ParScanTest, KeywordAndPunctuationFlags) {
  ParserGetPtd()->mode = 0;
  Input input("BACKUP count { word", kKeywords);
  std::vector<std::pair<int32_t, int64_t>> got;
  for (int i = 0; i < 4; i++) {
    input.Next();
    got.push_back({input.flag, input.value});
  }
  // "BACKUP" and "count" take flag and value from their rows, '{' gets flag 1 with value 0, and a
  // plain word leaves both 0.
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int64_t>>{{1, 7}, {0, 9}, {1, 0}, {0, 0}}));
}

// With the word-ending flags set outside mode 1, '=' ends a word but is no
// token of its own: it starts the next word.
TEST(ParScanTest, WordEndingFlagsOutsideModeOne) {
  ParserPtd* ptd = ParserGetPtd();
  ptd->endAtEqual = 1;
  EXPECT_EQ(Scan(0, "a=b"), (std::vector<Tok>{{51, "a"}, {51, "=b"}, {52, ""}}));
  // Mode 0 leaves this flag as it finds it, so it must be cleared by hand.
  ptd->endAtEqual = 0;
}

TEST(ParScanTest, LongStringsMoveToTheHeapAndLongWordsSplit) {
  // Longer than the 131071 inline characters and the first heap size of 262144, so both the move
  // and one enlargement, to 393216, take place.
  std::string body(300000, 's');
  // Index 130170 would prove nothing; these two marks are the last character held inline and the
  // first one written to the heap, so a loss or repeat at the move shows up.
  body[131070] = 'x';
  body[131071] = 'y';
  std::vector<Tok> tokens = Scan(0, "'" + body + "' next");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].code, PAR_TOK_STRING);
  EXPECT_EQ(tokens[0].text, body);
  EXPECT_EQ(tokens[1], (Tok{51, "next"}));

  ParserPtd* ptd = ParserGetPtd();
  // Scan has read on past its string, which frees the heap buffer. Reading just one token here
  // leaves it in place to look at.
  Input quoted("'" + body + "'", nullptr);
  EXPECT_EQ(quoted.Next(), PAR_TOK_STRING);
  EXPECT_NE(ptd->tokenHeap, nullptr);
  EXPECT_EQ(ptd->token, ptd->tokenHeap);
  // 300000 characters and the NUL.
  EXPECT_GE(ptd->tokenHeapSize, 300001);
  ParserPtdRelease(ptd, CMN_SLOT_PARSER);
  EXPECT_EQ(ptd->tokenHeap, nullptr);
  EXPECT_EQ(ptd->token, ptd->tokenInline);

  // A word stops at the inline limit, and the next call takes the remaining five characters as a
  // word of its own.
  std::string word(131071 + 5, 'w');
  tokens = Scan(0, word);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text.size(), 131071u);
  EXPECT_EQ(tokens[1], (Tok{51, "wwwww"}));
}

// Scans the first token of `text`, then reads a name from it.
std::pair<int32_t, std::string> Name(const std::string& text, int stopAtColon) {
  ParserGetPtd()->mode = 0;
  Input input(text, nullptr);
  // ParScanName starts from the current token's text, so one token must have been read.
  input.Next();
  // Room for 64 characters and the NUL. The old content shows that the name replaces it.
  char out[65] = "junk";
  int32_t token = ParScanName(&input.in, stopAtColon, out);
  return {token, out};
}

TEST(ParScanTest, CompoundNames) {
  using R = std::pair<int32_t, std::string>;
  // The pieces "host", ":", "/data" and "more" are joined without the blank, and the ';' that ends
  // the name is returned.
  EXPECT_EQ(Name("host:/data more;", 0), (R{64, "host:/datamore"}));
  EXPECT_EQ(Name("host:/data", 1), (R{55, "host"}));
  EXPECT_EQ(Name("[fe80 : : 1] next", 1), (R{51, "fe80::1"}));  // colons kept inside brackets
  EXPECT_EQ(Name("[fe80::1] next", 1), (R{51, "fe80::1"}));
  EXPECT_EQ(Name("[abc] ;", 0), (R{64, "abc"}));
  // No piece ends in ']', so ';' is an error, yet the text gathered so far stays in the output.
  EXPECT_EQ(Name("[abc ;", 0), (R{117, "abc"}));
  EXPECT_EQ(Name("plain {", 0), (R{53, "plain"}));
  // 40 + 40 characters are cut to 64.
  EXPECT_EQ(Name(std::string(40, 'a') + " " + std::string(40, 'b'), 0).second.size(), 64u);
}

TEST(ParScanTest, FindKeyValue) {
  // The search compares the value too, so it reaches the row that scanning cannot.
  EXPECT_STREQ(ParFindKeyValue(1001, kKeywords, 10), "count");
  EXPECT_STREQ(ParFindKeyValue(1001, kKeywords, 9), "COUNT");
  EXPECT_EQ(ParFindKeyValue(1001, kKeywords, 7), nullptr);
  EXPECT_EQ(ParFindKeyValue(1000, nullptr, 7), nullptr);
}

TEST(ParScanTest, NoContextGivesError) {
  auto r = zt::RunInChild([] {
    cmnGlobal->slots = nullptr;
    // Setting up the scanner only reads a character and needs no context. The token calls do.
    Input input("word", nullptr);
    EXPECT_EQ(input.Next(), PAR_TOK_ERROR);
    char out[65];
    EXPECT_EQ(ParScanName(&input.in, 0, out), PAR_TOK_ERROR);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
