// Reader of the global options: defaults, number, text and quoted options, the maintenance message.
#include "cmn/cell/globaldispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cmn/cell/mediatab.h"
#include "cmn/container/hash.h"
#include "cmn/core/ctx.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "testsupport.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A string message: the id, then each field behind a blank, each ended by a
// NUL, and one more NUL at the end.
std::string Message(int id, const std::vector<std::string>& fields) {
  // Example: id 120 with the fields "a" and "b" gives "120\0 a\0 b\0\0". Without fields it is
  // "120\0\0".
  std::string text = std::to_string(id);
  text.push_back('\0');
  for (const std::string& f : fields) {
    text.push_back(' ');
    text += f;
    text.push_back('\0');
  }
  // The message is passed on as a bare pointer without a length, so this second NUL in a row is
  // what marks the end of the fields.
  text.push_back('\0');
  return text;
}

// Key and value alternate in the result, in the order of the pairs, which is how the maintenance
// message carries its options.
std::vector<std::string> Flatten(const Pairs& pairs) {
  std::vector<std::string> fields;
  for (const auto& p : pairs) {
    fields.push_back(p.first);
    fields.push_back(p.second);
  }
  return fields;
}

// The tables end with a row whose id is 0. That row is counted too, so saving and restoring copies
// the end mark along with the data.
int CountRows(const MediaClass* rows) {
  int n = 0;
  while (rows[n].id != 0) n++;
  return n + 1;
}

int CountRows(const DevPolicy* rows) {
  int n = 0;
  while (rows[n].id != 0) n++;
  return n + 1;
}

// Every test starts from the zeroed record and the built-in media tables and
// leaves them that way.
class GlobalDispatchTest : public ::testing::Test {
 protected:
  // The order matters: the record must be saved before it is zeroed. The two tables are saved as
  // well, because the MC_ and DP_ keys write straight into the global arrays.
  void SetUp() override {
    g_ = CmnGlobalOptionsEnsure();
    saved_ = *g_;
    memset(g_, 0, sizeof *g_);
    classes_.assign(mediaClasses, mediaClasses + CountRows(mediaClasses));
    policies_.assign(devPolicies, devPolicies + CountRows(devPolicies));
  }
  void TearDown() override {
    *g_ = saved_;
    // Copied back in place, since other code reads the arrays themselves. The lengths match
    // because SetUp saved every row, the ending one included.
    std::copy(classes_.begin(), classes_.end(), mediaClasses);
    std::copy(policies_.begin(), policies_.end(), devPolicies);
  }

  // Dispatches from a string table holding `pairs`.
  int FromTable(const Pairs& pairs) {
    // The strings in `pairs` outlive the table, which is freed before the return, so the pointers
    // handed to hash_set stay valid for the whole dispatch.
    hash_t table;
    hash_init(&table, hashfn_string, hashcmp_string, 0);
    for (const auto& p : pairs) hash_set(&table, p.first.c_str(), const_cast<char*>(p.second.c_str()));
    int n = GlobalDispatchTable(&table);
    hash_free(&table);
    return n;
  }

  int FromMessage(int id, const std::vector<std::string>& fields) {
    std::string text = Message(id, fields);
    return GlobalDispatchMessage(text.data());
  }

  // Gives the live row rather than a copy, so a check after a dispatch sees what that dispatch
  // wrote.
  MediaClass& Class(int id) { return mediaClasses[MmMediaClassIndex(id)]; }

  GlobalOptions* g_ = nullptr;

 private:
  GlobalOptions saved_{};
  std::vector<MediaClass> classes_;
  std::vector<DevPolicy> policies_;
};

TEST_F(GlobalDispatchTest, NoSourceSetsEveryDefault) {
  // The return value counts only options read from a source, so it is 0 here although the defaults
  // are all stored.
  EXPECT_EQ(0, GlobalDispatch(nullptr, nullptr));
  EXPECT_EQ(1000, g_->MaxSessions);
  EXPECT_EQ(500, g_->MaxBSessions);
  EXPECT_EQ(100000, g_->MaxSessionsPerDay);
  EXPECT_EQ(-1, g_->CrsPort);
  EXPECT_EQ(1, g_->SchedulerGranularity);
  EXPECT_EQ(90, g_->AuditLogRetention);
  EXPECT_EQ(15, g_->BindTimeout);
  EXPECT_EQ(0, g_->SmInetReconnectTimeout);  // default below its low limit is kept
  EXPECT_EQ(-1, g_->DbFn4ExtLimit);
  EXPECT_EQ(-1, g_->DbStoresDatLimit);
  EXPECT_EQ(-1, g_->EnableSANDynamicAddressing);
  EXPECT_EQ(86400, g_->DeleteUnprotectedMediaMinimumAge);
  EXPECT_EQ(3600, g_->MmdLockTimeout);
  EXPECT_EQ(5400, g_->MountDelay);
  EXPECT_EQ(900, g_->ScriptOutputTimeout);
  EXPECT_EQ(7200, g_->SmIdleTimeout);
  EXPECT_EQ(30, g_->SmWaitForNewClient);
  EXPECT_EQ(30, g_->SmWaitForNewRestoreClient);
  EXPECT_EQ(600, g_->SmWaitForFirstBackupClient);
  EXPECT_EQ(7115, g_->ApplicationServerPort);
  EXPECT_EQ(7116, g_->ApplicationServerSecurePort);
  EXPECT_STREQ("torvane", g_->ScriptUser);
  EXPECT_STREQ("CLN", g_->ClnTapeBCPrefix);
  EXPECT_STREQ("/dev", g_->DevDetectTree);
  EXPECT_STREQ("12:30", g_->DailyCheckTime);
  EXPECT_STREQ("02:00", g_->DailyTelemetryTime);
  EXPECT_STREQ("", g_->NonResidentLocation);
  EXPECT_STREQ("vmname", g_->MonVrestoreObj);
  EXPECT_STREQ("Id Space Protection Pool Label", g_->FileLibraryView);
  // These two defaults are not constants: they are built from the context, so the expected text is
  // taken from cmnGlobal too.
  EXPECT_STREQ(cmnGlobal->cellManager, g_->SMTPServer);
  EXPECT_EQ(std::string(cmnGlobal->userName) + "@" + cmnGlobal->hostName, g_->SMTPSenderAddress);
  std::string krvx = g_->KRVXImagePath;
  // Only the tail is compared, so a root directory in front of the path does not matter.
  EXPECT_EQ("/etc/opt/zelt/server/dr/p1s", krvx.substr(krvx.size() - std::strlen("/etc/opt/zelt/server/dr/p1s")));
  std::string sessMsg = g_->SessionMessagesDir;
  EXPECT_NE(std::string::npos, sessMsg.find("/var/opt/zelt/server/db80/msg"));
  EXPECT_EQ(2048u * 1024u, Class(7).defaultSize);
}

TEST_F(GlobalDispatchTest, RecoveryIndexDirKeepsItsTextWithoutKey) {
  // A text is put in first because a zeroed field could not show whether the dispatch left it
  // alone or cleared it.
  strcpy(g_->RecoveryIndexDir, "/kept");
  GlobalDispatch(nullptr, nullptr);
  EXPECT_STREQ("/kept", g_->RecoveryIndexDir);
  EXPECT_EQ(1, FromTable({{"RecoveryIndexDir", "/new"}}));
  EXPECT_STREQ("/new", g_->RecoveryIndexDir);
}

// One row of the number test. The member pointer lets a row check a field other than the one its
// key names, such as MaxBSessions after setting MaxSessions. `pairs` must hold at least one entry,
// as the trace text uses the first.
struct NumberCase {
  Pairs pairs;
  int32_t GlobalOptions::*field;
  int32_t expected;
  int read;  // options read successfully
};

// A value outside the limits is moved to the nearest one and still counts as read: MaxSessions 20
// becomes 25 and 5000 becomes 1000. A value that cannot be used gives the default and counts 0:
// 40000000 minutes would be 2400000000 seconds, above INT32_MAX, so MmdLockTimeout stays 3600.
// BrowseHistoryStart is limited in whole days before the conversion: 100000 becomes 24855, stored
// as 2147472000 seconds.
TEST_F(GlobalDispatchTest, NumberOptionsFromTable) {
  // Several rows fix how keys share a field. SmWaitForNewClientSec gives 45 seconds, but
  // SmWaitForNewClient, in minutes, overrides it with 2 * 60 = 120, and both count. With the two
  // spellings of SessSuccessfulWhenNoObjectsBackedUp present, the first one listed wins and the
  // other is not counted. MaxBSessions never exceeds MaxSessions in these rows, even by default:
  // 500 drops to 300. Keys are case-sensitive, so "maxsessions" is not found.
  const NumberCase cases[] = {
      {{{"MaxSessions", "20"}}, &GlobalOptions::MaxSessions, 25, 1},
      {{{"MaxSessions", "5000"}}, &GlobalOptions::MaxSessions, 1000, 1},
      {{{"MaxSessions", "300"}}, &GlobalOptions::MaxBSessions, 300, 1},
      {{{"MaxSessions", "300"}, {"MaxBSessions", "900"}}, &GlobalOptions::MaxBSessions, 300, 2},
      {{{"MaxSessions", "800"}, {"MaxBSessions", "700"}}, &GlobalOptions::MaxBSessions, 700, 2},
      {{{"MaxBSessions", "0"}}, &GlobalOptions::MaxBSessions, 1, 1},
      {{{"SchedulerGranularity", "5"}}, &GlobalOptions::SchedulerGranularity, 1, 1},
      {{{"SchedulerGranularity", "15"}}, &GlobalOptions::SchedulerGranularity, 15, 1},
      {{{"SmWaitForNewClientSec", "45"}}, &GlobalOptions::SmWaitForNewClient, 45, 1},
      {{{"SmWaitForNewClientSec", "45"}, {"SmWaitForNewClient", "2"}}, &GlobalOptions::SmWaitForNewClient, 120, 2},
      {{{"SmWaitForNewClientSec", "45"}}, &GlobalOptions::SmWaitForNewBackupClient, 45, 1},
      {{{"SmWaitForFirstRestoreClient", "3"}}, &GlobalOptions::SmWaitForFirstRestoreClient, 180, 1},
      {{{"SmDaIdleTimeout", "5"}}, &GlobalOptions::SmIdleTimeout, 300, 1},
      {{{"SmIdleTimeout", "5"}, {"SmConnIdleTimeout", "7"}}, &GlobalOptions::SmIdleTimeout, 420, 2},
      {{{"MmdLockTimeout", "-4"}}, &GlobalOptions::MmdLockTimeout, 3600, 0},
      {{{"MmdLockTimeout", "40000000"}}, &GlobalOptions::MmdLockTimeout, 3600, 0},
      {{{"AuditLogRetention", "0x10"}}, &GlobalOptions::AuditLogRetention, 16, 1},
      {{{"AuditLogRetention", "-7"}}, &GlobalOptions::AuditLogRetention, -7, 1},
      {{{"AuditLogRetention", "abc"}}, &GlobalOptions::AuditLogRetention, 90, 0},
      {{{"AuditLogRetention", ""}}, &GlobalOptions::AuditLogRetention, 90, 0},
      {{{"AuditLogRetention", "99999999999"}}, &GlobalOptions::AuditLogRetention, 90, 0},
      {{{"AuditLogRetention", "0x1FFFFFFFF"}}, &GlobalOptions::AuditLogRetention, 90, 0},
      {{{"CrsPort", "0xFFFFFFFF"}}, &GlobalOptions::CrsPort, -1, 1},
      {{{"BindTimeout", "0"}}, &GlobalOptions::BindTimeout, 1, 1},
      {{{"BindTimeout", "7200"}}, &GlobalOptions::BindTimeout, 3600, 1},
      {{{"SmInetReconnectTimeout", "3"}}, &GlobalOptions::SmInetReconnectTimeout, 10, 1},
      {{{"DbFn2ExtLimit", "40"}}, &GlobalOptions::DbFn2ExtLimit, 32, 1},
      {{{"LogCrsEvents", "1"}}, &GlobalOptions::LogCrsEvents, 1, 1},
      {{{"LogCrsEvents", "2"}}, &GlobalOptions::LogCrsEvents, 1, 1},
      {{{"EnhIncrMaximumTimeSpan", "2"}}, &GlobalOptions::EnhIncrMaximumTimeSpan, 172800, 1},
      {{{"BrowseHistoryStart", "100000"}}, &GlobalOptions::BrowseHistoryStart, (INT32_MAX / 86400) * 86400, 1},
      {{{"SessSuccessfulWhenNoObjectsToCopyOrConsolidate", "1"}},
       &GlobalOptions::SessionStatusWhenNoObjectToCopy,
       1,
       1},
      {{{"SessionStatusWhenNoObjectToConsolidate", "5"}}, &GlobalOptions::SessionStatusWhenNoObjectToConsolidate, 2, 1},
      {{{"SessSucessfulWhenNoObjectsBackedUp", "1"}, {"SessSuccessfulWhenNoObjectsBackedUp", "0"}},
       &GlobalOptions::SessSuccessfulWhenNoObjectsBackedUp,
       1,
       1},
      {{{"SessSuccessfulWhenNoObjectsBackedUp", "1"}}, &GlobalOptions::SessSuccessfulWhenNoObjectsBackedUp, 1, 1},
      {{{"RptDisplayPhysicalPath", "1"}}, &GlobalOptions::RptShowPhysicalDeviceInDeviceFlowReport, 1, 1},
      {{{"capability.hyplink.vcd", "1"}}, &GlobalOptions::capabilityHyplinkVcd, 1, 1},
      {{{"NoSuchOption", "7"}, {"maxsessions", "30"}}, &GlobalOptions::MaxSessions, 1000, 0},
  };
  // The record is not zeroed between rows. That works because a missing number key stores its
  // default over whatever the previous row left.
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.pairs.front().first + "=" + c.pairs.front().second);
    EXPECT_EQ(c.read, FromTable(c.pairs));
    EXPECT_EQ(c.expected, g_->*c.field);
  }
}

TEST_F(GlobalDispatchTest, TextOptionsFromTable) {
  std::string longPrefix(40, 'P');
  // The empty DailyMaintenanceTime counts as read, since for a plain text option a present key is
  // enough. A quoted option treats empty text as missing.
  EXPECT_EQ(3, FromTable({{"ScriptUser", "backup"}, {"ClnTapeBCPrefix", longPrefix}, {"DailyMaintenanceTime", ""}}));
  EXPECT_STREQ("backup", g_->ScriptUser);
  // The 40 characters are cut to the 36 the field takes, and the option still counts as read.
  EXPECT_EQ(std::string(36, 'P'), g_->ClnTapeBCPrefix);
  EXPECT_STREQ("", g_->DailyMaintenanceTime);
}

TEST_F(GlobalDispatchTest, QuotedOptionsNeedQuotesAndText) {
  struct {
    const char* value;
    const char* expected;
    int read;
  } cases[] = {
      {"\"/mnt/nonres\"", "/mnt/nonres", 1},
      {"\"open ended", "open ended", 1},
      {"\"a\" trailing", "a", 1},
      {"/not/quoted", "", 0},
      {"\"\"", "", 0},
  };
  // The unquoted row follows one that stored "a" yet expects an empty text. GlobalGetQuoted alone
  // would leave "a" there, so the dispatch has to reset the field before it reads the key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.read, FromTable({{"NonResidentLocation", c.value}}));
    EXPECT_STREQ(c.expected, g_->NonResidentLocation);
  }
  // An unquoted value leaves the view at its default.
  EXPECT_EQ(0, FromTable({{"MonVrestoreObj", "bare"}}));
  EXPECT_STREQ("vmname", g_->MonVrestoreObj);
  // The closing quote lies behind the cut at 255 characters, so the value ends by length and not
  // by its quote.
  std::string longView = "\"" + std::string(300, 'v') + "\"";
  EXPECT_EQ(1, FromTable({{"MediaView", longView}}));
  EXPECT_EQ(std::string(255, 'v'), g_->MediaView);
}

TEST_F(GlobalDispatchTest, MaintenanceMessageFillsOptions) {
  Pairs pairs = {
      {"MaxSessions", "300"},      {"ScriptUser", "opuser"},     {"BindTimeout", "30"}, {"SmWaitForNewClientSec", "45"},
      {"SmWaitForNewClient", "2"}, {"MonDeviceObj", "\"name\""}, {"Unknown", "1"}};
  // Seven pairs are sent but six counted: no option reads the key "Unknown".
  EXPECT_EQ(6, FromMessage(MSG_CRS_MAINTENANCE, Flatten(pairs)));
  EXPECT_EQ(300, g_->MaxSessions);
  // MaxBSessions was not sent; its default of 500 is held down to the MaxSessions just read.
  EXPECT_EQ(300, g_->MaxBSessions);
  EXPECT_STREQ("opuser", g_->ScriptUser);
  EXPECT_EQ(30, g_->BindTimeout);
  EXPECT_EQ(120, g_->SmWaitForNewClient);
  EXPECT_STREQ("name", g_->MonDeviceObj);
}

TEST_F(GlobalDispatchTest, MaintenanceMessageFieldsWithBlanksAndOddCount) {
  // A value may hold blanks; a last name without a value is ignored.
  EXPECT_EQ(1, FromMessage(120, {"SMTPServer", "mail host", "BindTimeout"}));
  // Only the blank that Message puts before each field is dropped; the one inside the value stays.
  EXPECT_STREQ("mail host", g_->SMTPServer);
  EXPECT_EQ(15, g_->BindTimeout);
  // A message with nothing but its id is still a valid source: no option is read and the defaults
  // are stored.
  EXPECT_EQ(0, FromMessage(120, {}));
  EXPECT_EQ(1000, g_->MaxSessions);
}

// A message that arrives as UTF-16 is converted before its fields are read.
TEST_F(GlobalDispatchTest, MaintenanceMessageInUtf16) {
  std::string narrow = Message(MSG_CRS_MAINTENANCE, {"ScriptUser", "wide", "BindTimeout", "33"});
  // FF FE is the byte order mark of little-endian UTF-16. Each ASCII character then follows as its
  // own byte and a zero byte.
  std::string wide = "\xFF\xFE";
  for (char c : narrow) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  wide.append(2, '\0');
  EXPECT_EQ(2, GlobalDispatchMessage(wide.data()));
  EXPECT_STREQ("wide", g_->ScriptUser);
  EXPECT_EQ(33, g_->BindTimeout);
}

// A UTF-16 body of odd length whose last two bytes are zero, received into a
// record: its final zero unit lies partly behind the body, and a reader that
// takes the body without its length finds the zero bytes the record keeps
// there, also when the body fills the buffer's rounded size.
TEST_F(GlobalDispatchTest, ReceivedUtf16BodyOfOddLength) {
  // Kept as an array so that sizeof sees past the embedded NULs; the last blank already opens the
  // ScriptUser value. The blanks also keep "\0" apart from the digits: "\033" would be read as a
  // single octal escape.
  static const char kHead[] = "120\0 BindTimeout\0 33\0 ScriptUser\0 ";
  std::string head(kHead, sizeof kHead - 1);
  auto widen = [](const std::string& narrow) {
    std::string wide;
    for (char c : narrow) {
      wide.push_back(c);
      wide.push_back('\0');
    }
    return wide;
  };
  for (size_t length : {2013u, 2015u, 16255u}) {
    SCOPED_TRACE(length);
    std::string body = "\xFF\xFE" + widen(head);
    // Fills up to three bytes short of `length`. The mark and the widened head take 2 + 2 * 34 =
    // 70 bytes, so 2013 leaves 1940 bytes, or 970 units. An odd length always makes this division
    // exact.
    body += widen(std::string((length - body.size() - 3) / 2, 'v'));
    body += std::string("v\0\0", 3);  // a last "v" unit and a lone zero byte
    ASSERT_EQ(body.size(), length);
    StrMsg m{};
    ASSERT_GE(DynBufChkSizeL(&m, static_cast<int>(length), DYNBUF_RECEIVE), static_cast<int>(length));
    memcpy(m.buf, body.data(), length);
    EXPECT_EQ(StrParseMessageID(m.buf), MSG_CRS_MAINTENANCE);
    EXPECT_EQ(2, GlobalDispatchMessage(m.buf));
    EXPECT_EQ(33, g_->BindTimeout);
    // Only the start is compared, because the value runs to hundreds of characters and is cut to
    // the field's size.
    EXPECT_EQ(std::string(g_->ScriptUser, 4), "vvvv");
    StrMsgFreeBuffersL(&m);
  }
}

TEST_F(GlobalDispatchTest, OtherMessageLeavesEveryDefault) {
  // Both options are first moved off their defaults, so the checks below prove that another
  // message writes the defaults back and does not merely leave the record untouched.
  EXPECT_EQ(2, FromTable({{"ScriptUser", "someone"}, {"BindTimeout", "99"}}));
  EXPECT_EQ(0, FromMessage(MSG_CRS_MAINTENANCE + 1, {"ScriptUser", "other", "BindTimeout", "40"}));
  EXPECT_STREQ("torvane", g_->ScriptUser);
  EXPECT_EQ(15, g_->BindTimeout);
  std::string notANumber = "abc";
  // The length is given because the text holds NULs: 1 + 11 + 1 + 2 + 1 + 1 = 17 bytes.
  notANumber += std::string("\0 ScriptUser\0 x\0\0", 17);
  EXPECT_EQ(0, GlobalDispatchMessage(notANumber.data()));
  EXPECT_STREQ("torvane", g_->ScriptUser);
}

TEST_F(GlobalDispatchTest, TableWinsOverMessage) {
  hash_t table;
  hash_init(&table, hashfn_string, hashcmp_string, 0);
  hash_set(&table, "BindTimeout", const_cast<char*>("20"));
  std::string text = Message(120, {"BindTimeout", "30"});
  // A count of 1 and the value 20 show that the message is not read at all once a table is given.
  EXPECT_EQ(1, GlobalDispatch(text.data(), &table));
  EXPECT_EQ(20, g_->BindTimeout);
  hash_free(&table);
}

TEST_F(GlobalDispatchTest, NumberReader) {
  hash_t table;
  hash_init(&table, hashfn_string, hashcmp_string, 0);
  // Leading blanks and text behind the number are accepted, while "x12" below fails because it
  // does not start with a number.
  hash_set(&table, "a", const_cast<char*>(" -12 units"));
  hash_set(&table, "b", const_cast<char*>("0x7fffFFFF"));
  hash_set(&table, "c", const_cast<char*>("x12"));
  hash_set(&table, "d", const_cast<char*>("-2147483648"));
  hash_set(&table, "e", const_cast<char*>("2147483648"));
  int32_t v = 5;
  EXPECT_EQ(1, GlobalGetNumber(&table, "a", &v));
  EXPECT_EQ(-12, v);
  EXPECT_EQ(1, GlobalGetNumber(&table, "b", &v));
  EXPECT_EQ(INT32_MAX, v);
  EXPECT_EQ(1, GlobalGetNumber(&table, "d", &v));
  EXPECT_EQ(INT32_MIN, v);
  // Reset to a known value so that the single check at the end proves that none of the four calls
  // without a result touched it.
  v = 5;
  EXPECT_EQ(-1, GlobalGetNumber(&table, "c", &v));
  EXPECT_EQ(-1, GlobalGetNumber(&table, "e", &v));
  EXPECT_EQ(0, GlobalGetNumber(&table, "missing", &v));
  EXPECT_EQ(0, GlobalGetNumber(nullptr, "a", &v));
  EXPECT_EQ(5, v);
  hash_free(&table);
}

TEST_F(GlobalDispatchTest, MediaClassKeys) {
  // The value lists visibility, age limit in months, overwrites, default size and concurrency. A
  // month is 30 days, 2592000 seconds. Concurrency is held to 1..32, so 64 becomes 32 and the 0
  // given for MC_1 below becomes 1.
  EXPECT_EQ(1, FromTable({{"MC_7", "1 12 100 2048 64"}}));
  EXPECT_EQ(12 * 2592000, Class(7).ageLimit);
  EXPECT_EQ(100, Class(7).overwritesLimit);
  EXPECT_EQ(2048u, Class(7).defaultSize);
  EXPECT_EQ(32, Class(7).defaultConc);
  EXPECT_EQ(2, FromTable({{"MC_1", "0 1 2 3 0"}, {"MC_30", "1 1 1 4294967295 5"}}));
  EXPECT_EQ(0, Class(1).visible);
  EXPECT_EQ(1, Class(1).defaultConc);
  EXPECT_EQ(4294967295u, Class(30).defaultSize);
}

TEST_F(GlobalDispatchTest, BadMediaClassEndsTheLoop) {
  // Row 1 comes first in the table, so its bad value stops the rows after it.
  EXPECT_EQ(0, FromTable({{"MC_1", "1 2 x"}, {"MC_7", "1 12 100 2048 4"}}));
  // MC_7 is well formed and would have set 12 months; the built-in 36 show that it was never
  // applied.
  EXPECT_EQ(36 * 2592000, Class(7).ageLimit);
  EXPECT_EQ(2097152u, Class(1).defaultSize);
  // A month count whose seconds do not fit is a bad value too.
  EXPECT_EQ(0, FromTable({{"MC_1", "1 100000 2 3 4"}}));
  // 100000 months would be 259200000000 seconds, far above INT32_MAX, so the row keeps its
  // built-in limit.
  EXPECT_EQ(36 * 2592000, Class(1).ageLimit);
}

TEST_F(GlobalDispatchTest, DevicePolicyKeys) {
  // The value is visibility, then the media-class mask. The mask may be written as a signed
  // number: -1 sets all 32 bits.
  EXPECT_EQ(2, FromTable({{"DP_14", "0 255"}, {"DP_13", "1 -1"}}));
  // Rows are found by id because their position is not the id. The id must exist in the table, as
  // the loop does not stop at the ending row.
  const DevPolicy* b2d = devPolicies;
  while (b2d->id != 14) b2d++;
  EXPECT_EQ(0, b2d->visible);
  EXPECT_EQ(0xFFu, b2d->mediaClasses);
  const DevPolicy* am = devPolicies;
  while (am->id != 13) am++;
  EXPECT_EQ(1, am->visible);
  EXPECT_EQ(0xFFFFFFFFu, am->mediaClasses);
  // Row 1 comes first: its bad value leaves row 14 as it was.
  EXPECT_EQ(0, FromTable({{"DP_1", "1"}, {"DP_14", "1 1"}}));
  EXPECT_EQ(0x004FFFFEu, devPolicies[0].mediaClasses);
  // 0xFF comes from the first dispatch. Unlike the number options, a policy row without a usable
  // key keeps its last contents and does not return to a default.
  EXPECT_EQ(0xFFu, b2d->mediaClasses);
}

TEST_F(GlobalDispatchTest, FileCapacitySizesTheFileClass) {
  // The capacity is multiplied by 1024 for the class size: 10 gives 10240. A negative capacity
  // ends up as size 0.
  EXPECT_EQ(1, FromTable({{"FileMediumCapacity", "10"}}));
  EXPECT_EQ(10240u, Class(7).defaultSize);
  EXPECT_EQ(1, FromTable({{"FileMediumCapacity", "-3"}}));
  EXPECT_EQ(0u, Class(7).defaultSize);
  // MC_7 is applied after the capacity, so its explicit size of 777 replaces the computed 10240;
  // both keys count as read.
  EXPECT_EQ(2, FromTable({{"FileMediumCapacity", "10"}, {"MC_7", "1 36 250 777 3"}}));
  EXPECT_EQ(777u, Class(7).defaultSize);
}

}  // namespace
