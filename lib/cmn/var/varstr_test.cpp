// String variants: growth, views, appending, formatting, editing in place, splitting and URLs.
#include "cmn/var/varstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/vartest.h"
#include "cmn/var/var.h"
#include "testsupport.h"

namespace {

using namespace vt;

// What `body` writes to the level -2 trace, its checks run in a child.
std::string TraceOf(const std::function<void()>& body) {
  // The body runs in a child, so its failed checks show up only through the exit code; the child's
  // output is attached to the message.
  auto r = zt::ChildChecks(body);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return zt::Unexpected(r);
}

// ---- storage and growth ----

TEST(VarStrTest, AppendingGrowsBySixteenThenDoubles) {
  Held s;
  CmnVarStrCat(nullptr, &s, "abc");
  EXPECT_EQ(Kind(&s), var_type_string);
  EXPECT_EQ(s.v.len, 3);
  EXPECT_EQ(s.v.cap, 16);
  // 3 + 14 = 17 characters no longer fit in 16, so the capacity doubles to 32.
  CmnVarStrCat(nullptr, &s, "defghijklmnopq");
  EXPECT_EQ(s.v.len, 17);
  EXPECT_EQ(s.v.cap, 32);
  EXPECT_EQ(Text(&s), "abcdefghijklmnopq");
}

TEST(VarStrTest, ConstructorsAndAccessors) {
  Held a, b, none, attached;
  CmnVarNewString(&a, "text");
  // Four characters still get the minimum capacity of 16.
  EXPECT_EQ(a.v.cap, 16);
  CmnVarNewStrCopy(&b, "a text longer than sixteen characters");
  // The text has 37 characters, above the minimum, so the capacity is exactly its length.
  EXPECT_EQ(b.v.cap, b.v.len);
  CmnVarNewString(&none, nullptr);
  EXPECT_EQ(Kind(&none), var_type_string);
  // A NULL text gives a string that has its kind but no buffer yet.
  EXPECT_EQ(none.v.data.s, nullptr);
  EXPECT_EQ(CmnVarStrLen(&none), 0);

  // The block has to come from the tracked allocator because the string will resize and free it.
  // Six bytes hold five letters and the NUL.
  char* heap = static_cast<char*>(safe_malloc(6, "test", __LINE__));
  memcpy(heap, "owned", 6);
  CmnVarStrAttach(&attached, heap);
  // The same pointer shows that the text was adopted, not copied.
  EXPECT_EQ(attached.v.data.s, heap);
  EXPECT_EQ(attached.v.cap, 5);
  // The adopted capacity of 5 forces a resize: 15 characters are needed, more than the doubled 10.
  CmnVarStrCat(nullptr, &attached, " and grown");
  EXPECT_EQ(Text(&attached), "owned and grown");

  Held i;
  CmnVarNewInt(&i, -12);
  EXPECT_EQ(Text(&i), "-12");
  EXPECT_EQ(CmnVarStrLen(&i), 0);
  Held l;
  CmnVarInit(&l, var_class_list);
  EXPECT_EQ(CmnVarGetString(&l), nullptr);
}

TEST(VarStrTest, NullTargetGivesANewStringHoldingTheInput) {
  Held r;
  CmnVarStrCat(&r, nullptr, "only this");
  EXPECT_EQ(Kind(&r), var_type_string);
  EXPECT_EQ(Text(&r), "only this");
  Held f;
  // With a NULL target the formatted text is owned by the result, not viewed.
  CmnVarStrCatF(&f, nullptr, "%d-%s", 7, "x");
  EXPECT_EQ(Text(&f), "7-x");
}

TEST(VarStrTest, ResultOfAnAppendIsAViewThatNeverOwns) {
  Held s, view;
  CmnVarNewString(&s, "base");
  CmnVarStrCat(&view, &s, "+");
  EXPECT_EQ(Kind(&view), var_type_string);
  // Equal data pointers prove that the result shares the target's buffer.
  EXPECT_EQ(view.v.data.s, s.v.data.s);
  EXPECT_EQ(Text(&view), "base+");
  CmnVarFree(&view);  // releases nothing
  EXPECT_EQ(Text(&s), "base+");
  // Growing through a view is refused: the owner's buffer must not move.
  CmnVarStrCat(&view, &s, "");
  Held refused;
  // The view's class is not the owned one, so the reserve fails for lack of room and the separate
  // result becomes undefined.
  CmnVarStrCat(&refused, &view, "a text that needs far more room than the buffer holds");
  EXPECT_EQ(refused.v.cls, nullptr);
  EXPECT_EQ(Text(&s), "base+");
  // A copy of a view owns its text.
  Held copy;
  // VarStringCopy gives the copy the owned class, so the append below can grow it without touching
  // `s`.
  CmnVarCopy(&copy, &view);
  CmnVarStrCat(nullptr, &copy, "!");
  EXPECT_EQ(Text(&copy), "base+!");
  EXPECT_EQ(Text(&s), "base+");
  // The target as its own result stays the owner.
  CmnVarStrCat(&s, &s, "x");
  // VarStrResult makes no view when result and target are the same Variant, so `s` still owns its
  // buffer.
  EXPECT_EQ(Text(&s), "base+x");
}

TEST(VarStrTest, WrongKindIsTracedAndLeftAlone) {
  std::string err = TraceOf([] {
    Variant i;
    CmnVarNewInt(&i, 5);
    Variant r;
    CmnVarStrCat(&r, &i, "x");
    // The failed append marks the separate result undefined, while the integer target keeps its
    // value.
    EXPECT_EQ(r.cls, nullptr);
    EXPECT_EQ(CmnVarGetInt(&i), 5);
    EXPECT_EQ(CmnVarStrResize(&i, 3), -1);
    EXPECT_EQ(CmnVarStrReplace(&i, "a", "b", 0), -1);
  });
  // The number at the end is the kind of the rejected Variant, here the integer.
  EXPECT_NE(err.find("Invalid Variant type. Expected string, got: 1"), std::string::npos) << err;
  EXPECT_NE(err.find("[VarDbgDump]"), std::string::npos) << err;
}

TEST(VarStrTest, InPlaceAppendCommitsTextWrittenIntoSpareRoom) {
  Held s;
  CmnVarNewString(&s, "ab");
  // Capacity 16 with two characters used leaves room for these bytes. No NUL is copied; the commit
  // writes it.
  memcpy(s.v.data.s + s.v.len, "cd", 2);
  // A source address equal to data + len selects the path that moves only the length, from 2 to 4.
  CmnVarStrCatN(nullptr, &s, s.v.data.s + s.v.len, 2);
  EXPECT_EQ(Text(&s), "abcd");
  // Appending a part of the string itself survives the reallocation.
  for (int i = 0; i < 4; i++) CmnVarStrCat(nullptr, &s, s.v.data.s);
  // The length runs 4, 8, 16, 32, 64. The last two appends exceed the capacity, so the source
  // pointer refers to a buffer that gets resized during the call.
  EXPECT_EQ(s.v.len, 64);
  EXPECT_EQ(Text(&s).substr(60), "abcd");
}

TEST(VarStrTest, CountedAppendKeepsNuls) {
  Held s;
  CmnVarStrCatN(nullptr, &s, "a\0b", 3);
  // 0x141 cut to its low byte is 0x41, the letter A.
  CmnVarStrCatChar(nullptr, &s, 0x141);  // the low byte only
  EXPECT_EQ(s.v.len, 4);
  // The explicit length is needed on both sides, as a plain C string would end at the embedded
  // NUL.
  EXPECT_EQ(std::string(s.v.data.s, 4), std::string("a\0bA", 4));
}

TEST(VarStrTest, PrintFReplacesAndAnEmptyFormatEmpties) {
  Held s, r;
  CmnVarNewString(&s, "old text");
  CmnVarStrPrintF(&r, &s, "%s", "");
  EXPECT_EQ(Kind(&r), var_type_string);
  EXPECT_EQ(s.v.len, 0);
  EXPECT_EQ(Text(&s), "");
  // The NULL result is allowed when a target is given: the text is changed in place and no view is
  // made.
  CmnVarStrPrintF(nullptr, &s, "%05d", 42);
  EXPECT_EQ(Text(&s), "00042");
  // The append form starts behind the five digits, where the print form would have started at 0.
  CmnVarStrCatF(nullptr, &s, "/%s", "x");
  EXPECT_EQ(Text(&s), "00042/x");
}

TEST(VarStrTest, ResizeCharAtAndFindAny) {
  Held s;
  CmnVarNewString(&s, "hello");
  EXPECT_EQ(CmnVarStrResize(&s, 3), 5);
  EXPECT_EQ(Text(&s), "hel");
  // The return value is the previous length, 3. Forty exceeds twice the capacity of 16, so the
  // capacity is taken from the request.
  EXPECT_EQ(CmnVarStrResize(&s, 40), 3);
  EXPECT_EQ(s.v.len, 40);
  EXPECT_GE(s.v.cap, 40);
  // A negative length is refused with -1, and the text keeps its 40 characters.
  EXPECT_EQ(CmnVarStrResize(&s, -1), -1);
  EXPECT_EQ(CmnVarStrResize(nullptr, 1), -1);
  // Bytes 3 to 39 were left uncleared by the resize, so the text is replaced before its characters
  // are examined.
  CmnVarStrPrintF(nullptr, &s, "a/b/c");
  EXPECT_EQ(CmnVarStrCharAt(&s, 0), 'a');
  EXPECT_EQ(CmnVarStrCharAt(&s, -1), 'c');
  EXPECT_EQ(CmnVarStrCharAt(&s, -9), 'a');  // still negative: position 0
  // Position 5 is one past the last character and gives 0, not an error value.
  EXPECT_EQ(CmnVarStrCharAt(&s, 5), 0);
  // Mode 2 searches from the start and finds the slash at 1; mode 1 searches from the end and
  // finds the one at 3.
  EXPECT_EQ(CmnVarStrFindAny(&s, "/", 2), s.v.data.s + 1);
  EXPECT_EQ(CmnVarStrFindAny(&s, "/", 1), s.v.data.s + 3);
  EXPECT_EQ(CmnVarStrFindAny(&s, "x", 1), nullptr);
  // The modes are compared for equality, so both bits together match neither search and give NULL.
  EXPECT_EQ(CmnVarStrFindAny(&s, "/", 3), nullptr);
}

// ---- fixed buffers ----

TEST(VarStrBufTest, LengthIsMeasuredWithinTheSize) {
  char buf[16];
  memset(buf, 'z', sizeof buf);  // no NUL anywhere in the buffer
  Held b;
  // Size 8 in a 16-byte array leaves buf[8] free for the NUL that ends an unterminated text.
  CmnVarNewStrBuf(&b, buf, 8);
  ASSERT_EQ(Kind(&b), var_type_strbuf);
  EXPECT_EQ(b.v.len, 8);
  EXPECT_EQ(Text(&b), "zzzzzzzz");
  Held bad;
  // A size of 0 and a NULL buffer are both refused by the initialiser, leaving the Variant
  // undefined.
  CmnVarNewStrBuf(&bad, buf, 0);
  EXPECT_EQ(bad.v.cls, nullptr);
  CmnVarNewStrBuf(&bad, nullptr, 4);
  EXPECT_EQ(bad.v.cls, nullptr);
}

TEST(VarStrBufTest, OperationsWithoutRoomAreRefusedAndChangeNothing) {
  // Nine bytes hold the eight characters of capacity and the terminator.
  char buf[9] = "abc";
  Variant b;
  CmnVarNewStrBuf(&b, buf, 8);
  // CmnVarStrLen counts only the string kind, so a fixed buffer reports 0 although it holds text.
  EXPECT_EQ(CmnVarStrLen(&b), 0);
  EXPECT_EQ(Text(&b), "abc");

  Variant r;
  // 3 + 5 = 8 equals the capacity, which is still accepted.
  CmnVarStrCat(&r, &b, "defgh");  // exactly fills the buffer
  EXPECT_EQ(Kind(&r), var_type_strbuf);
  EXPECT_STREQ(buf, "abcdefgh");

  // These operations name the target as its own result. Since a fixed buffer owns nothing, a
  // refusal may mark it undefined, which is the sign checked below.
  struct Step {
    const char* name;
    std::function<void(Variant*)> op;
  } steps[] = {
      {"cat", [](Variant* t) { CmnVarStrCat(t, t, "i"); }},
      {"catn", [](Variant* t) { CmnVarStrCatN(t, t, "ij", 2); }},
      {"char", [](Variant* t) { CmnVarStrCatChar(t, t, 'i'); }},
      {"catf", [](Variant* t) { CmnVarStrCatF(t, t, "%d", 1); }},
      {"printf", [](Variant* t) { CmnVarStrPrintF(t, t, "%s", "123456789"); }},
      {"addcr", [](Variant* t) { CmnVarAddCr(t, t, "1234567\n"); }},
  };
  for (auto& step : steps) {
    // Only the words of the Variant are copied; `buf` is shared. A refused step thus wipes the
    // copy and leaves `b` usable for the next one.
    Variant target = b;
    target.len = 8;
    step.op(&target);
    EXPECT_EQ(target.cls, nullptr) << step.name;
    EXPECT_STREQ(buf, "abcdefgh") << step.name;
  }
  // Nine characters exceed the capacity of 8; the returned 8 is the old length, not a sign of
  // success.
  EXPECT_EQ(CmnVarStrResize(&b, 9), 8);  // unchanged, old length returned
  EXPECT_STREQ(buf, "abcdefgh");
  Variant shorter = b;
  // Replacing needs two characters of room regardless of the present length, so it succeeds in the
  // full buffer.
  CmnVarStrPrintF(nullptr, &shorter, "%s", "xy");
  EXPECT_STREQ(buf, "xy");
  CmnVarFree(&b);  // the buffer is the caller's
  EXPECT_STREQ(buf, "xy");
}

// ---- conversions ----

TEST(VarStrTest, Utf32ToUtf8AppendsOrUndoes) {
  Held s, r;
  CmnVarNewString(&s, ">");
  // The code points take three, one and four bytes in UTF-8; the 0 ends the array.
  const uint32_t euro[] = {0x20AC, 0x41, 0x10348, 0};
  UTF32ToUTF8(&r, &s, euro);
  // The literal is split before the A because a hex escape would otherwise take that letter as a
  // further digit.
  EXPECT_EQ(Text(&s), ">\xE2\x82\xAC" "A\xF0\x90\x8D\x88");
  std::string err = TraceOf([] {
    Variant t, res;
    CmnVarNewString(&t, "keep");
    // The valid 0x41 comes first, so the call has to take back a character it could already have
    // appended.
    const uint32_t bad[] = {0x41, 0xD800, 0};
    UTF32ToUTF8(&res, &t, bad);
    EXPECT_EQ(res.cls, nullptr);
    EXPECT_EQ(Text(&t), "keep");
    // 0x110000 is the first value above the Unicode range.
    const uint32_t tooBig[] = {0x110000, 0};
    UTF32ToUTF8(&res, &t, tooBig);
    EXPECT_EQ(Text(&t), "keep");
    CmnVarFree(&t);
  });
  EXPECT_NE(err.find("UTF32ToUTF8: UTF16 surrogate pair is illegal. ch:d800"), std::string::npos) << err;
  EXPECT_NE(err.find("UTF32ToUTF8: codepoint > UTF32MAX. ch:110000"), std::string::npos) << err;
  Held empty;
  const uint32_t none[] = {0};
  UTF32ToUTF8(&empty, nullptr, none);
  ASSERT_NE(empty.v.data.s, nullptr);  // a buffer even for no characters
  EXPECT_EQ(empty.v.len, 0);
}

TEST(VarStrTest, AddCrReplacesTheTargetsContent) {
  Held s;
  CmnVarNewString(&s, "previous content");
  // The first and last LF lack a CR and get one; the LF in the middle already follows a CR. Seven
  // characters become nine.
  CmnVarAddCr(nullptr, &s, "a\nb\r\nc\n");
  EXPECT_EQ(Text(&s), "a\r\nb\r\nc\r\n");
  CmnVarAddCr(nullptr, &s, nullptr);
  EXPECT_EQ(Text(&s), "a\r\nb\r\nc\r\n");
  Held fresh;
  // An LF at the very start has no character before it and so gets a CR too.
  CmnVarAddCr(&fresh, nullptr, "\nx");
  EXPECT_EQ(Text(&fresh), "\r\nx");
}

TEST(VarStrTest, FromUtf16ReplacesAndConvertsAMarkLikeAnyCharacter) {
  Held s;
  CmnVarNewString(&s, "old");
  const uint16_t text[] = {0xFEFF, 'h', 0xE9, 0x20AC, 0};
  CmnVarStrFromUtf16(nullptr, &s, text);
  EXPECT_EQ(Text(&s), "\xEF\xBB\xBFh\xC3\xA9\xE2\x82\xAC");
  // The mark takes 3 bytes, h 1, 0xE9 2 and 0x20AC 3, together 9.
  EXPECT_EQ(s.v.len, 9);
}

// ---- editing ----

TEST(VarStrTest, ReplaceModes) {
  // Flags 1 and 2 select the trailing and the leading match, 0x80 all of them, 0x100 ignores case,
  // and 0 acts like 0x80. Matches do not overlap: "aaaa" holds "aa" at 0 and 2, giving "bb".
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    int32_t flags;
    int32_t count;
    const char* want;
  } cases[] = {
      {"aaaa", "aa", "b", 0, 2, "bb"},
      {"aaaa", "aa", "b", 2, 1, "baa"},
      {"aaaa", "aa", "b", 1, 1, "aab"},
      {"xyz", "aa", "b", 0, 0, "xyz"},
      {"aXaXa", "a", "b", 3, 2, "bXaXb"},
      {"XaXa", "a", "b", 3, 0, "XaXa"},  // no leading match: no trailing one either
      {"aXaXa", "a", "b", 0x82, 3, "bXbXb"},
      {"XaXa", "a", "b", 0x82, 0, "XaXa"},
      {"AbAb", "ab", "c", 0x100, 2, "cc"},
      {"AbAb", "ab", "c", 0, 0, "AbAb"},
      {"a.b.c", ".", "::", 0, 2, "a::b::c"},  // longer replacement: a new buffer
      {"a.b", ".", nullptr, 0, 1, "ab"},
      {"aa", "aa", "b", 3, 1, "b"},  // the trailing one would overlap the leading one
  };
  for (auto& c : cases) {
    Held s;
    CmnVarNewString(&s, c.text);
    EXPECT_EQ(CmnVarStrReplace(&s, c.pattern, c.replacement, c.flags), c.count) << c.text << " " << c.flags;
    EXPECT_EQ(Text(&s), c.want) << c.text << " " << c.flags;
    // The stored length must follow the edit when the replacement is shorter or longer than the
    // pattern.
    EXPECT_EQ(s.v.len, static_cast<int32_t>(strlen(c.want)));
  }
  Held s;
  // An undefined Variant counts as nothing to replace, not as a wrong kind.
  EXPECT_EQ(CmnVarStrReplace(&s, "a", "b", 0), 0);
  EXPECT_EQ(CmnVarStrReplace(nullptr, "a", "b", 0), 0);
  CmnVarNewString(&s, "abc");
  EXPECT_EQ(CmnVarStrReplace(&s, "", "b", 0), -1);
  char buf[8] = "abc";
  Variant b;
  CmnVarNewStrBuf(&b, buf, 7);
  // The fixed buffer is rejected by kind, even though "b" would fit in place of "a".
  EXPECT_EQ(CmnVarStrReplace(&b, "a", "b", 0), -1);
}

TEST(VarStrTest, TrimAndTranslate) {
  Held s;
  CmnVarNewString(&s, "  x  ");
  // Flags 1 and 2 together trim both ends: two blanks in front and two behind make 4.
  EXPECT_EQ(CmnVarStrTrim(&s, " ", 3), 4);
  EXPECT_EQ(Text(&s), "x");
  CmnVarStrPrintF(nullptr, &s, "--a--");
  // The trailing flag alone leaves the leading dashes, which the next call removes with flag 2.
  EXPECT_EQ(CmnVarStrTrim(&s, "-", 1), 2);
  EXPECT_EQ(Text(&s), "--a");
  EXPECT_EQ(CmnVarStrTrim(&s, "-", 2), 2);
  EXPECT_EQ(Text(&s), "a");
  EXPECT_EQ(CmnVarStrTrim(&s, "", 3), -1);
  EXPECT_EQ(CmnVarStrTrim(nullptr, " ", 3), 0);

  CmnVarStrPrintF(nullptr, &s, "a-b_c");
  // The replacement set is shorter than the set, and both characters turn into its single dot.
  EXPECT_EQ(CmnVarStrTranslate(&s, "-_", "."), 2);
  EXPECT_EQ(Text(&s), "a.b.c");
  EXPECT_EQ(CmnVarStrTranslate(&s, ".", ""), 2);
  EXPECT_EQ(Text(&s), "abc");
  // The length must shrink with the two removed characters, from 5 to 3.
  EXPECT_EQ(s.v.len, 3);
  EXPECT_EQ(CmnVarStrTranslate(&s, "", "x"), -1);
}

TEST(VarStrTest, SplitKeepsALastEmptyPiece) {
  // A run of commas cuts once, and a leading comma gives no empty piece, unlike one at the end.
  // NULL splits like the empty text, into one empty piece.
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {{"a,,b,", {"a", "b", ""}}, {",a", {"a"}}, {"", {""}}, {nullptr, {""}}, {"one", {"one"}}};
  for (auto& c : cases) {
    Held a;
    CmnVarStrSplit(&a, c.text, ",");
    ASSERT_EQ(Kind(&a), var_type_array);
    std::vector<std::string> got;
    for (int32_t i = 0; i < CmnVarCount(&a); i++) got.push_back(Text(CmnVarGetAt(&a, i)));
    EXPECT_EQ(got, c.want) << (c.text ? c.text : "(null)");
  }
  Held none;
  CmnVarStrSplit(&none, "a", nullptr);
  EXPECT_EQ(none.v.cls, nullptr);
}

TEST(VarStrTest, UrlSplitGivesTheParts) {
  Held u;
  CmnVarUrlSplit(&u, "web://h:8443/p?x=1&y=2#f");
  ASSERT_EQ(Kind(&u), var_type_list);
  EXPECT_EQ(CmnVarCount(&u), 8);
  // Entries keep insertion order, so the key at index 0 is the first one stored.
  EXPECT_STREQ(CmnVarListKeyAt(&u, 0), "URL");
  EXPECT_EQ(Text(CmnVarListGet(&u, "URL")), "web://h:8443/p?x=1&y=2#f");
  EXPECT_EQ(Text(CmnVarListGet(&u, "Proto")), "web");
  EXPECT_EQ(Text(CmnVarListGet(&u, "Hostname")), "h");
  // The port is kept as text, not as an integer.
  EXPECT_EQ(Kind(CmnVarListGet(&u, "Port")), var_type_string);
  EXPECT_EQ(Text(CmnVarListGet(&u, "Port")), "8443");
  EXPECT_EQ(Text(CmnVarListGet(&u, "Path")), "/p");
  EXPECT_EQ(Text(CmnVarListGet(&u, "Query")), "x=1&y=2");
  // The dot belongs to the key; this is one lookup, not a path. The value is an array of undecoded
  // "name=value" pieces.
  Variant* params = CmnVarListGet(&u, "Query.Params");
  ASSERT_EQ(CmnVarCount(params), 2);
  EXPECT_EQ(Text(CmnVarGetAt(params, 1)), "y=2");
  EXPECT_EQ(Text(CmnVarListGet(&u, "Fragment")), "f");

  Held plain;
  CmnVarUrlSplit(&plain, "web://host/a#b");
  // Without a query the "#b" stays part of the path.
  EXPECT_EQ(Text(CmnVarListGet(&plain, "Path")), "/a#b");
  // The entry exists but its value is undefined; reading `cls` through the pointer relies on the
  // key being present.
  EXPECT_EQ(CmnVarListGet(&plain, "Port")->cls, nullptr);
  EXPECT_EQ(CmnVarListGet(&plain, "Query")->cls, nullptr);
  Held noFragment;
  CmnVarUrlSplit(&noFragment, "web://host/?q");
  EXPECT_EQ(Text(CmnVarListGet(&noFragment, "Path")), "/");
  EXPECT_EQ(Text(CmnVarListGet(&noFragment, "Fragment")), "");

  // Refused here are a bracketed IPv6 host, port 0, a text without a scheme, a missing host and a
  // port that is not a number.
  for (const char* bad : {"web://[::1]:80/p", "web://h:0/p", "no scheme", "web://", "web://h:x/"}) {
    Held f;
    CmnVarUrlSplit(&f, bad);
    EXPECT_EQ(f.v.cls, nullptr) << bad;
  }
}

TEST(VarStrTest, MatchAndCaseInsensitiveSearch) {
  const char* name = "backup.log";
  // 0x101 joins the trailing match with ignoring case; ".log" begins at offset 6 of the ten
  // characters.
  EXPECT_EQ(CmnStrMatch(name, ".LOG", 0x101), name + 6);
  EXPECT_EQ(CmnStrMatch(name, ".LOG", 0x1), nullptr);
  EXPECT_EQ(CmnStrMatch(name, "BACK", 0x102), name);
  EXPECT_EQ(CmnStrMatch(name, "up", 0), name + 4);
  // A pattern longer than the text cannot end it, so the result is NULL.
  EXPECT_EQ(CmnStrMatch(name, "a very long pattern", 1), nullptr);
  EXPECT_EQ(CmnStrMatch(nullptr, "x", 0), nullptr);
  EXPECT_EQ(StrIStr(name, "UP.L"), name + 4);
  EXPECT_EQ(StrIStr(name, ""), name);
  // A NULL pattern matches at the start, whereas CmnStrMatch gives NULL for a NULL argument.
  EXPECT_EQ(StrIStr(name, nullptr), name);
  EXPECT_EQ(StrIStr(name, "x"), nullptr);
  EXPECT_EQ(StrIStr(nullptr, "x"), nullptr);
}

}  // namespace
