// Message-id names and inet-service request type names.
#include "cmn/msg/msgid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  int32_t number;
  const char* name;
};

// The first and last id of each family, the ids with two names, and the ends
// of the table's range.
TEST(MsgIdName, FamilyEdgesAndSpecialRows) {
  const NameCase cases[] = {
      {0, "MSG_ID"},
      {1982, "MSG_RESERVEDEVICELIST"},
      {72, "REP_EMC_DISABLE"},
      {1983, "REP_RESERVEDEVICELIST"},
      {1000, "FUN_FINDSESSION"},
      {2100, "FUN_DRASTART"},
      {1021, "RES_LISTSESSIONS"},
      {2004, "RES_REPORT_RESTORE"},
      {15, "MSG_MSGFMT"},
      {24, "MSG_DATA"},
      {120, "MSG_CRS_MAINTENANCE"},
      {267, "MSG_PROTOCOL"},
      {1050, "FUN_FBLISTALLOVER"},
      {1812, "FUN_FSLISTDIR"},
      {1842, "FUN_CHANGECDBCELL/RES_CHANGECDBCELL"},
      {1943, "REP_UPDATEMEDIUM/MSG_GETUPDATEREQS"},
  };
  for (const NameCase& c : cases) EXPECT_STREQ(c.name, CmnMsgIdName(c.number)) << c.number;
}

TEST(MsgIdName, NumbersWithoutNameGiveDecimalText) {
  const NameCase cases[] = {
      {32, "32"},
      {99, "99"},
      {-1, "-1"},
      {2101, "2101"},
      {2133, "2133"},
      {2134, "2134"},
      {1112, "1112"},
      {1116, "1116"},
      {1123, "1123"},
      {1200, "1200"},
      {119, "119"},
      {1392, "1392"},
      {INT32_MIN, "-2147483648"},
      {INT32_MAX, "2147483647"},
  };
  for (const NameCase& c : cases) EXPECT_STREQ(c.name, CmnMsgIdName(c.number)) << c.number;
}

TEST(MsgIdName, ConstantsMatchTheirNames) {
  EXPECT_EQ(0, MSG_ID);
  EXPECT_EQ(24, MSG_DATA);
  EXPECT_EQ(268, MSG_BEGIN);
  EXPECT_EQ(269, MSG_OPTIONS_ADD);
  EXPECT_EQ(400, MSG_SSL_RECONNECT);
  EXPECT_EQ(1842, FUN_CHANGECDBCELL);
  EXPECT_EQ(1842, RES_CHANGECDBCELL);
  EXPECT_EQ(1943, MSG_GETUPDATEREQS);
  EXPECT_STREQ("MSG_OPTIONS_ADD", CmnMsgIdName(MSG_OPTIONS_ADD));
  EXPECT_STREQ("RES_FSLISTDIR", CmnMsgIdName(RES_FSLISTDIR));
}

// Decimal texts come from a ring of sixteen buffers: the seventeenth
// conversion reuses the buffer of the first.
TEST(MsgIdName, SeventeenthDecimalOverwritesTheFirst) {
  const char* first = CmnMsgIdName(3000);
  std::string firstText = first;
  const char* results[16];
  for (int k = 0; k < 16; k++) results[k] = CmnMsgIdName(3001 + k);
  EXPECT_EQ("3000", firstText);
  EXPECT_EQ(first, results[15]);
  EXPECT_STREQ("3016", first);
  EXPECT_STREQ("3001", results[0]);  // still intact after fifteen more
}

TEST(ExecTypeName, NamedAndUnnamedTypes) {
  const NameCase cases[] = {
      {0, "EXEC_UTIL"}, {3, "EXEC_FSBK"}, {14, "EXEC_DIRLST"}, {37, "EXEC_DVBK_DMP"}, {55, "XJ_INET_PS"}, {10, "10"},
      {1, "1"},         {56, "56"},       {-1, "-1"},
  };
  for (const NameCase& c : cases) EXPECT_STREQ(c.name, CmnExecTypeName(c.number)) << c.number;
  EXPECT_EQ(15, GET_PORT);
  EXPECT_EQ(6, EXEC_DVRS);
}

}  // namespace
