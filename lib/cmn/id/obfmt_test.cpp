// Small identifier formats: labels, drive specifications, base names, name tables and field parsing.
#include "cmn/id/obfmt.h"

#include <gtest/gtest.h>

#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/msg/strmsg.h"

namespace {

// Pins down the exact texts, the cut-off lengths and the treatment of NULL and empty input for the
// small formats. Label tests also compare pointers to prove that results lie in the context's
// buffers. The field tests build a real string message through the Message helper, read it with
// the record functions and delete it last, since the records point into the message.
TEST(ObFmtTest, CountLabelAndUnderscores) {
  char out[OBFMT_TEXT_MAX + 1];
  // Six places for the text, one blank and three characters for -12 make 10.
  EXPECT_EQ(StrFormatCountLabel(out, "ab", -12), 10);
  EXPECT_STREQ(out, "    ab -12");
  EXPECT_EQ(StrFormatCountLabel(out, std::string(100, 'x').c_str(), 1), OBFMT_TEXT_MAX);

  EXPECT_EQ(StrJoinUnderscore(out, "pool", "A"), 6);
  EXPECT_STREQ(out, "pool_A");
  // 79 + 1 + 2 = 82 characters are cut to 80, so the separator survives and all of "bc" is lost.
  StrJoinUnderscore(out, std::string(79, 'a').c_str(), "bc");
  EXPECT_EQ(std::string(out), std::string(79, 'a') + "_");

  char left[OBFMT_TEXT_MAX + 1], right[OBFMT_TEXT_MAX + 1];
  EXPECT_EQ(StrSplitLastUnderscore("a_b_c", left, right), 1);
  EXPECT_STREQ(left, "a_b");
  EXPECT_STREQ(right, "c");
  // A separator in first place still counts as found: the result is 1 with an empty left part,
  // unlike the 0 for a text without one.
  EXPECT_EQ(StrSplitLastUnderscore("_x", left, right), 1);
  EXPECT_STREQ(left, "");
  EXPECT_STREQ(right, "x");
  EXPECT_EQ(StrSplitLastUnderscore("plain", left, right), 0);
  EXPECT_STREQ(left, "");
  EXPECT_STREQ(right, "");
  EXPECT_EQ(StrSplitLastUnderscore(nullptr, left, right), 0);
}

TEST(ObFmtTest, DriveSpec) {
  struct Case {
    const char* text;
    const char* name;
    int side;
  };
  // The cases cover a blank before ".fd", a blank inside a plain name, where the last one decides,
  // and a last word that is no number.
  for (const Case& c : {Case{"  a.fd 1", "a.fd", 1}, Case{"drive 0", "drive", 0}, Case{"my drive 1", "my drive", 1},
                        Case{"a b.fd", "a b.fd", -1}, Case{"plain", "plain", -1}, Case{"x y", "x", -1},
                        Case{"", "", -1}, Case{nullptr, "", -1}}) {
    char name[OBFMT_TEXT_MAX + 1];
    // A value the parser never gives for these texts, so a side left unset shows up.
    int side = 99;
    EXPECT_EQ(StrParseDriveSpec(c.text, name, &side), 0);
    EXPECT_STREQ(name, c.name) << (c.text ? c.text : "NULL");
    EXPECT_EQ(side, c.side) << (c.text ? c.text : "NULL");
  }
}

TEST(ObFmtTest, DeviceAndMediumLabels) {
  EXPECT_STREQ(StrDeviceLabel(1, "lib1", "slot 3"), "[lib1] slot 3");
  EXPECT_STREQ(StrDeviceLabel(1, "lib1", ""), "[lib1]");
  EXPECT_STREQ(StrDeviceLabel(0, "lib1", "slot 3"), "slot 3");
  EXPECT_EQ(StrDeviceLabel(0, nullptr, nullptr), CmnGetPtd()->deviceLabel);
  std::string longText(50, 't'), longS(200, 's');
  // Of the 50 characters 39 remain, and the closing bracket and `s` still follow.
  EXPECT_EQ(std::string(StrDeviceLabel(1, longText.c_str(), "s")), "[" + longText.substr(0, 39) + "] s");
  // Here the buffer size sets the limit; without the flag, in the next check, it is the usual 80.
  EXPECT_EQ(std::string(StrDeviceLabel(1, "t", longS.c_str())).size(), 120u);
  EXPECT_EQ(std::string(StrDeviceLabel(0, "t", longS.c_str())).size(), 80u);

  EXPECT_STREQ(StrMediumLabel("tape 1", "a.fd 0", ""), "tape 1");
  // The drive name is right-aligned in five places, so "a.fd" gets one extra blank; in "[P:
  // d]" below, "d" gets four.
  EXPECT_STREQ(StrMediumLabel("tape 1", "a.fd 0", "POOL"), "[POOL:  a.fd A] tape 1");
  EXPECT_STREQ(StrMediumLabel("", "drive1 1", "P"), "[P: drive1 B]");
  EXPECT_STREQ(StrMediumLabel(nullptr, "d", "P"), "[P:     d]");
  EXPECT_EQ(StrMediumLabel("x", "d", nullptr), CmnGetPtd()->mediumLabel);
  EXPECT_EQ(std::string(StrMediumLabel(longS.c_str(), "d", "P")).size(), 164u);
}

TEST(ObFmtTest, BaseNameIs) {
  EXPECT_EQ(StrBaseNameIs("/usr/bin/FSBK", "fsbk"), 0);
  EXPECT_EQ(StrBaseNameIs("fsbk", "FSBK"), 0);
  // The whole base name has to match, not just its beginning.
  EXPECT_EQ(StrBaseNameIs("/usr/bin/fsbk2", "fsbk"), -1);
  EXPECT_EQ(StrBaseNameIs("/usr/bin/", ""), 0);
  EXPECT_EQ(StrBaseNameIs(nullptr, "x"), -1);
}

TEST(ObFmtTest, NameTables) {
  // The names are written out again in code order, so an entry moved or dropped in the real table
  // fails here.
  const char* types[] = {"OBJ_UNKNOWN", "OBJ_DIR",  "OBJ_FILE",    "OBJ_FIFO",        "OBJ_BDEV",
                         "OBJ_CDEV",    "OBJ_SLINK", "OBJ_SOCKET", "OBJ_NETSPEC",     "OBJ_CDF",
                         "OBJ_XNAM",    "OBJ_DFSMNTPOINT", "OBJ_DOOR", "OBJ_ALIAS"};
  for (int i = 0; i < 14; i++) EXPECT_STREQ(ObjTypeName(i), types[i]);
  EXPECT_STREQ(ObjTypeName(14), "OBJ_UNKNOWN");
  EXPECT_STREQ(ObjTypeName(-1), "OBJ_UNKNOWN");
  EXPECT_STREQ(LogLevelName(1), "ZR4_LOG_NONE");
  EXPECT_STREQ(LogLevelName(2), "ZR4_LOG_ALL");
  EXPECT_STREQ(LogLevelName(3), "ZR4_LOG_DIRS");
  EXPECT_STREQ(LogLevelName(4), "ZR4_LOG_FILENAME");
  EXPECT_STREQ(LogLevelName(0), "ZR4_LOG_UNKNOWN");
  EXPECT_STREQ(LogLevelName(5), "ZR4_LOG_UNKNOWN");
}

// A message with id 1 and the given fields, attached for parsing.
StrMsg* Message(std::initializer_list<const char*> fields) {
  // The caller owns the message and must release it with StrMsgDelete. The fields are appended
  // before StrParseInitL sets the message up for reading.
  StrMsg* msg = StrMsgNew();
  StrMsgStartExL(msg, nullptr, 0, 1, 0);
  for (const char* f : fields) StrMsgAppendL(msg, f);
  StrParseInitL(msg, nullptr);
  return msg;
}

TEST(ObFmtTest, ParseFields10SplitsTheFirstField) {
  // Eleven fields for a reader of ten: the surplus one must not turn the result into an error.
  StrMsg* msg = Message({"/data/dir name.txt", "", "b", "c", "d", "e", "f", "g", "h", "i", "extra"});
  StrFields10 rec;
  EXPECT_EQ(StrParseFields10(msg, &rec), 0);
  EXPECT_EQ(rec.field[1], nullptr);  // an empty field
  EXPECT_STREQ(rec.field[2], "b");
  EXPECT_STREQ(rec.field[9], "i");
  // Splitting at the blank leaves the original field complete; only `first` and `head` show the
  // two parts.
  EXPECT_STREQ(rec.field[0], "/data/dir name.txt");
  EXPECT_STREQ(rec.head, "/data/dir");
  EXPECT_EQ(rec.head, CmnGetPtd()->strPathDir);
  EXPECT_STREQ(rec.first, "name.txt");
  StrMsgDelete(&msg);

  msg = Message({"plain", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
  EXPECT_EQ(StrParseFields10(msg, &rec), 0);
  EXPECT_STREQ(rec.first, "plain");
  EXPECT_EQ(rec.head, nullptr);
  StrMsgDelete(&msg);

  msg = Message({"a b", "1", "2"});  // too few
  // Fields that were present stay readable despite the -1. The record still held the previous
  // message's pointers, so the NULL checks below also prove that it is cleared on entry.
  EXPECT_EQ(StrParseFields10(msg, &rec), -1);
  EXPECT_STREQ(rec.field[2], "2");
  EXPECT_EQ(rec.field[3], nullptr);
  EXPECT_EQ(rec.field[9], nullptr);
  StrMsgDelete(&msg);
}

TEST(ObFmtTest, ParseFields7) {
  StrMsg* msg = Message({"a", "b", "", "d", "e", "f", "g"});
  StrFields7 rec;
  EXPECT_EQ(StrParseFields7(msg, &rec), 0);
  EXPECT_STREQ(rec.field[0], "a");
  // Empty and missing fields both read as NULL; only the return value tells them apart.
  EXPECT_EQ(rec.field[2], nullptr);
  EXPECT_STREQ(rec.field[6], "g");
  // Reading goes on where the last call stopped, so the second call finds no fields.
  EXPECT_EQ(StrParseFields7(msg, &rec), -1);  // nothing left
  EXPECT_EQ(rec.field[0], nullptr);
  StrMsgDelete(&msg);
}

}  // namespace
