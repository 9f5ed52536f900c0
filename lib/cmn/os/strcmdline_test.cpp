// Splitting command lines into words and the checks of script command lines.
#include "cmn/os/strcmdline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the splitter and the script command checks over tables of inputs and expected results.
// Split copies the heap vector into strings so that whole word lists can be compared, and on the
// way checks the NULL slot at argv[argc] and the reset done by StrFreeArgv. A NULL argument shows
// up as "<NULL>". The fixture clears the quote setting around the split cases, because the
// splitter consults it on each call.
std::vector<std::string> Split(const char* program, const char* line, int flags = 0) {
  // The start value -1 shows that the splitter sets the count itself.
  int argc = -1;
  char** argv = nullptr;
  EXPECT_EQ(StrSplitCommandLineEx(program, line, &argc, &argv, flags), 0);
  std::vector<std::string> words;
  for (int i = 0; i < argc; i++) words.push_back(argv[i] != nullptr ? argv[i] : "<NULL>");
  EXPECT_EQ(argv[argc], nullptr);
  StrFreeArgv(&argc, &argv);
  EXPECT_EQ(argv, nullptr);
  EXPECT_EQ(argc, 0);
  return words;
}

using Words = std::vector<std::string>;

class SplitTest : public ::testing::Test {
 protected:
  // A value inherited from the calling shell would change the expected words.
  void SetUp() override { unsetenv("ZR4_RETAIN_QUOTES_IN_SCRIPTS"); }
  void TearDown() override { unsetenv("ZR4_RETAIN_QUOTES_IN_SCRIPTS"); }
};

TEST_F(SplitTest, Table) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"  ls  -l \"a b\" ", {"prog", "ls", "-l", "a b"}},
      {"", {"prog"}},
      {"   ", {"prog"}},
      {"a\tb c", {"prog", "a\tb", "c"}},                 // only the blank separates
      {"say 'it''s' x", {"prog", "say", "it''s", "x"}},  // doubled quote stays two characters
      {"\"ab\"cd ef", {"prog", "ab", "cd", "ef"}},       // the closing quote ends the word
      {"x a\"b c", {"prog", "x", "a\"b", "c"}},          // a quote inside a word is ordinary
      {"run \"open ended", {"prog", "run", "open ended"}},
      {"run \"", {"prog", "run"}},  // a quote at the very end stops the scan
      {"tail", {"prog", "tail"}},
      {"'' x", {"prog", "", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split("prog", c.line), c.words) << c.line;
  // The parentheses around Words keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(Split("prog", "ls -l", STR_SPLIT_NO_PROGRAM), (Words{"ls", "-l"}));
  // A NULL program still takes slot 0, so the words of the line keep their positions.
  EXPECT_EQ(Split(nullptr, "ls"), (Words{"<NULL>", "ls"}));
  EXPECT_EQ(Split("prog", nullptr), (Words{"prog"}));
}

TEST_F(SplitTest, RetainedQuotes) {
  setenv("ZR4_RETAIN_QUOTES_IN_SCRIPTS", "1", 1);
  EXPECT_EQ(Split("prog", "  ls  -l \"a b\" "), (Words{"prog", "ls", "-l", "\"a b\""}));
  // Even with the setting on, an unterminated word loses its opening quote.
  EXPECT_EQ(Split("prog", "run \"open ended"), (Words{"prog", "run", "open ended"}));
  // The application-integration agents never keep them.
  EXPECT_EQ(Split("ZELT_ORA.EXE", "x 'a b'"), (Words{"ZELT_ORA.EXE", "x", "a b"}));
  // The value decides, not the mere presence of the variable: "no" reads as 0.
  setenv("ZR4_RETAIN_QUOTES_IN_SCRIPTS", "no", 1);
  EXPECT_EQ(Split("prog", "'a b'"), (Words{"prog", "a b"}));
}

TEST(ScriptCheckTest, ShellMetacharacters) {
  // The pair ".." is refused wherever it stands, even inside a name such as "a..b".
  for (const char* bad : {"a&b", "a;b", "a<b", "a>b", "a`b`", "a|b", "$(id)", "..", "../x", "a/../b", "x/..", "a..b"})
    EXPECT_EQ(StrHasShellMeta(bad), 1) << bad;
  // A dollar sign counts only with "(" right behind it, so "$HOME" and "x$" pass, as do plain
  // parentheses.
  for (const char* ok : {"", "ls", "a b", "$HOME", "a.b", "./x", "-x", "a(b)", "x$"})
    EXPECT_EQ(StrHasShellMeta(ok), 0) << ok;
  EXPECT_EQ(StrHasShellMeta(nullptr), 0);
}

// A backslash separates path parts as well: "sub\run.sh" passes as a relative path, while
// "x\OpenSSL.exe" is refused for its base name. The list needs the full name, so "perlx" passes.
TEST(ScriptCheckTest, PlainCommands) {
  struct Case {
    const char* path;
    int plain;
  } cases[] = {
      {"ls", 1},
      {"bin/ls", 1},
      {"sub\\run.sh", 1},
      {"pre.sh", 1},
      {"/bin/ls", 0},
      {"", 0},
      {"ls;rm", 0},
      {"perl", 0},
      {"PERL.EXE", 0},
      {"tools/openssl", 0},
      {"x\\OpenSSL.exe", 0},
      {"../lbin/x", 0},
      {"a/../../etc", 0},
      {"x|y", 0},
      {"perlx", 1},
      {"$(rm)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StrIsPlainCommand(c.path), c.plain) << c.path;
  EXPECT_EQ(StrIsPlainCommand(nullptr), 0);
}

TEST(ScriptCheckTest, NameLists) {
  EXPECT_EQ(StrIsInterpreterName("Perl"), 1);
  EXPECT_EQ(StrIsInterpreterName("openssl.EXE"), 1);
  EXPECT_EQ(StrIsInterpreterName("python"), 0);
  EXPECT_EQ(StrIsInterpreterName(nullptr), 0);
  EXPECT_EQ(StrIsProductTool(".util"), 1);
  EXPECT_EQ(StrIsProductTool("fsbk"), 1);
  EXPECT_EQ(StrIsProductTool("FSBK"), 0);  // exact comparison
  EXPECT_EQ(StrIsProductTool("sh"), 0);
}

}  // namespace
