// Quoting, name=value lines, separated fields and variable expansion.
#include "cmn/text/strkv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/testing/cmntest.h"

namespace {

// Checks the quoting helpers, both name=value readers, the field splitter and variable expansion
// on small literal texts. The in-place functions get writable arrays or strings, since they write
// NULs into what they read. Heap results pass through zt::Take for the comparison with the
// expected text. Expansion is tested once against a map through Lookup and once against the
// process environment.
const char kTag[] = "$Id: /src/lib/cmn/strkv_test.cpp#1 $";

TEST(QuoteTest, UnquoteAndDouble) {
  EXPECT_EQ(zt::Take(StrDupUnquote("\"a b\"")), "a b");
  EXPECT_EQ(zt::Take(StrDupUnquote("'x'")), "x");
  // Quotes that differ at the two ends are not a pair, so the text keeps both.
  EXPECT_EQ(zt::Take(StrDupUnquote("\"x'")), "\"x'");
  EXPECT_EQ(zt::Take(StrDupUnquote("\"")), "\"");
  EXPECT_EQ(zt::Take(StrDupUnquote("\"\"")), "");
  EXPECT_EQ(StrDupUnquote(nullptr), nullptr);
  char s[] = "'in place'";
  EXPECT_STREQ(StrUnquote(s), "in place");
  char t[] = "plain";
  EXPECT_EQ(StrUnquote(t), t);
  EXPECT_EQ(zt::Take(StrDoubleChar("it's 'x'", '\'')), "it''s ''x''");
  EXPECT_EQ(StrDoubleChar(nullptr, 'x'), nullptr);
}

TEST(KeyValueTest, NextKeyValueKeepsLeadingBlanksOfValues) {
  // Covers a comment, an empty value, a blank line, blanks around '=' and a last line with neither
  // '=' nor line feed.
  char text[] = "A = 1\n# c\nB=\n\n  D  =  x y  \nC";
  char* cursor = text;
  char* name = nullptr;
  char* value = nullptr;
  std::vector<std::pair<std::string, std::string>> got;
  while (StrNextKeyValue(&cursor, &name, &value) == 0) got.push_back({name, value != nullptr ? value : "<NULL>"});
  EXPECT_EQ(
      got, (std::vector<std::pair<std::string, std::string>>{{"A", " 1"}, {"B", ""}, {"D", "  x y"}, {"C", "<NULL>"}}));
  // The outputs are cleared at the start of each call, so the call that ended the loop left no
  // stale name.
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(StrNextKeyValue(&cursor, &name, &value), -1);
  EXPECT_EQ(StrNextKeyValue(nullptr, &name, &value), -1);
}

TEST(KeyValueTest, KvScanTrimsAndRestoresTheText) {
  const std::string original = "# comment\n  name1 = value one  \nx\n=skip\nnovalue\nempty =   \nlast=v";
  std::string text = original;
  KvScan scan;
  KvScanInit(&scan, text.data());
  std::map<std::string, std::string> got;
  while (KvScanNext(&scan)) got[scan.name] = scan.value;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"name1", "value one"}, {"empty", ""}, {"last", "v"}}));
  // The call that returned 0 also restored "last=v"; without that final call the '=' would still
  // be a NUL.
  EXPECT_EQ(text, original);  // byte for byte after the last call
  EXPECT_EQ(KvScanNext(nullptr), 0);

  KvScanInit(&scan, text.data());
  // Set after KvScanInit, which zeroes the flags.
  scan.flags = KV_SCAN_KEEP_NULS;
  while (KvScanNext(&scan)) {
  }
  EXPECT_NE(text, original);  // the NULs stay
}

TEST(KeyValueTest, CsvFields) {
  // Unescaped, the line is a,"b,""c""",,d: the comma inside quotes belongs to the field, and the
  // two adjacent commas give an empty one.
  char line[] = "a,\"b,\"\"c\"\"\",,d";
  char* cursor = line;
  std::vector<std::string> fields;
  for (char* f = StrNextCsvField(&cursor, 0, 0); f != nullptr; f = StrNextCsvField(&cursor, 0, 0)) fields.push_back(f);
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b,\"c\"", "", "d"}));
  EXPECT_EQ(cursor, nullptr);

  char semi[] = "'x;y';z";
  cursor = semi;
  EXPECT_STREQ(StrNextCsvField(&cursor, ';', '\''), "x;y");
  EXPECT_STREQ(StrNextCsvField(&cursor, ';', '\''), "z");
  EXPECT_EQ(StrNextCsvField(&cursor, ';', '\''), nullptr);
  // After a quoted last field the cursor rests on the final NUL instead of being NULL; the next
  // call has to see that as the end.
  char quotedLast[] = "\"q\"";
  cursor = quotedLast;
  EXPECT_STREQ(StrNextCsvField(&cursor, 0, 0), "q");
  EXPECT_EQ(StrNextCsvField(&cursor, 0, 0), nullptr);
  EXPECT_EQ(StrNextCsvField(nullptr, 0, 0), nullptr);
}

char* Lookup(const char* name, void* arg) {
  auto* vars = static_cast<std::map<std::string, std::string>*>(arg);
  auto it = vars->find(name);
  if (it == vars->end()) return nullptr;
  // The expander releases the value with safe_free, so it must be a fresh safe_malloc block and
  // not a pointer into the map.
  char* v = static_cast<char*>(safe_malloc(it->second.size() + 1, kTag, __LINE__));
  memcpy(v, it->second.c_str(), it->second.size() + 1);
  return v;
}

TEST(ExpandTest, References) {
  // "x y" can be reached only as %x y%, because a blank ends a $ name.
  std::map<std::string, std::string> vars = {{"A", "1"}, {"B_2", "two"}, {"x y", "space"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x${A}y", "x1y"}, {"$A$B_2", "1two"},   {"%A%-%x y%", "1-space"},
      {"$", "$"},        {"%%", "%%"},         {"${}", "${}"},
      {"${A", "${A"},    {"a$UNSET.b", "a.b"}, {"%UNSET%", ""},
      {"100%", "100%"},  {"$-", "$-"},         {"${A}}", "1}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::Take(StrExpandVariables(c.in, Lookup, &vars)), c.out) << c.in;
  EXPECT_EQ(StrExpandVariables(nullptr, Lookup, &vars), nullptr);
}

TEST(ExpandTest, Environment) {
  setenv("ZT_EXPAND_HOME", "/home/zt", 1);
  // Removes a value the test process may have inherited, which would otherwise show up between the
  // angle brackets.
  unsetenv("ZT_EXPAND_UNSET");
  EXPECT_EQ(zt::Take(StrExpandEnv("x${ZT_EXPAND_HOME}y")), "x/home/zty");
  EXPECT_EQ(zt::Take(StrExpandEnv("<$ZT_EXPAND_UNSET>")), "<>");
  unsetenv("ZT_EXPAND_HOME");
}

}  // namespace
