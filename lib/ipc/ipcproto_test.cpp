// The protocol-information message: the defaults of a record, the bytes
// sent for a fixed record, each key only under its condition, the entry's
// counters and reconnect flag around the send, and the reader's table of
// short, odd and cut fields with a round trip of a full record.
#include "ipc/ipcproto.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/testing/fakeclock.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipctest.h"

namespace {

// Checks the writer and the reader of the protocol record first apart and then against each other.
// The sending fixture changes the three sources of the message (record, connection entry and
// owning instance), sends over a connected pair and compares the body that arrives at the other
// end. The parsing fixture needs no connection: it hands a hand-built body to the message parser,
// which must consume the id before the record reader may run. The last test joins both halves, so
// a key renamed on one side only would show up there.
static const char kSrc[] = "$Id: /src/lib/ipc/ipcproto_test.cpp#1 $";

// A record as a peer of ours fills it: levels 10 and 100, version 900.
IpcProtocolInfo Fixed() {
  IpcProtocolInfo r;
  // Zeroes what is not set below, so thread id, error, GUID and counters start out adding no key
  // of their own.
  memset(&r, 0, sizeof r);
  r.level = 10;
  r.levelMax = 100;
  r.version = 900;
  strcpy(r.build, "A12");
  strcpy(r.program, "fsbk");
  r.flags = 4;
  r.pid = 4242;
  // A constant instead of the clock, so the expected bytes can be written out as a literal.
  r.time = 132000000000000000LL;
  return r;
}

class ProtoSend : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    e_ = ipt::TcpPairEntry(&peer_);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests may use e_
    // without checking it.
    ASSERT_NE(e_, nullptr);
  }
  void TearDown() override {
    // The descriptor is -1 when no pair was made or when a test has already closed its end; the
    // check prevents a second close.
    if (peer_ >= 0) close(peer_);
    ipt::IpcFixture::TearDown();
  }
  // Sends `r` and returns the body that arrived.
  std::string Send(IpcProtocolInfo* r) {
    // Not fatal: after a failed send the helper still tries to read, and the caller gets whatever
    // body that leaves.
    EXPECT_EQ(IpcSendProtocolInfo(e_, r), 0);
    std::string body;
    EXPECT_TRUE(ipt::ReadFrame(peer_, &body));
    return body;
  }
  // The last field of what `r` sends.
  std::string Last(IpcProtocolInfo* r) {
    std::vector<std::string> f = ipt::Fields(Send(r));
    // Seven, not six: the message id counts as the first field here, which puts the flags and key
    // list at index 6.
    EXPECT_EQ(f.size(), 7u);
    // The expectation above does not stop the function, so the size is tested again before
    // indexing.
    return f.size() == 7 ? f[6] : "";
  }
  IpcEntry* e_ = nullptr;
  int peer_ = -1;
};

TEST_F(ProtoSend, AFixedRecordGoesOutByteForByte) {
  IpcProtocolInfo r = Fixed();
  // Each field ends in a NUL, and those after the id start with a blank that is part of the bytes
  // compared.
  static const char kBytes[] = "267\0 10\0 100\0 900\0 A12\0 fsbk\0 4 {pid=4242;time=132000000000000000;}\0";
  // The length is passed because the text has NULs inside; built from the pointer alone, the
  // string would end after "267".
  std::string expected(kBytes, sizeof kBytes);  // the literal's own NUL is the final one
  EXPECT_EQ(Send(&r), expected);
}

TEST_F(ProtoSend, TheDefaultsOfARecordCarryOnlyProcessAndTime) {
  // Must outlive the last expectation: the time is read once by the initialiser and twice more
  // below, and the three values agree only while the clock stands.
  zt::FakeClock clock;  // the wall clock stands still
  // Has to come before the initialiser, which copies the program name into the record at that
  // moment.
  CmnSetProgName("dvbk");
  IpcProtocolInfo r;
  // Filled with a non-zero pattern so that the zero fields checked below prove that the
  // initialiser clears the record itself.
  memset(&r, 0x5a, sizeof r);
  IpcInitProtocolInfo(&r, 10, 100, 4);
  EXPECT_EQ(r.level, 10);
  EXPECT_EQ(r.levelMax, 100);
  EXPECT_EQ(r.version, 900);
  EXPECT_STREQ(r.build, bldNoStr);
  EXPECT_STREQ(r.program, "dvbk");
  EXPECT_EQ(r.flags, 4u);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.pid, (int64_t)getpid());
  EXPECT_EQ(r.tid, 0);
  EXPECT_EQ(r.time, (int64_t)CmnGetTicks());
  EXPECT_EQ(r.reconHost, nullptr);
  EXPECT_FALSE(GuidIsValid(&r.guid));
  EXPECT_EQ(r.pass.mode, 0);
  EXPECT_EQ(r.pass.pipe[0], '\0');
  EXPECT_EQ(Last(&r), "4 {pid=" + std::to_string(getpid()) + ";time=" + std::to_string(CmnGetTicks()) + ";}");
}

TEST_F(ProtoSend, WithoutKeysTheLastFieldIsTheFlagsAndOneBlank) {
  IpcProtocolInfo r = Fixed();
  r.pid = 0;
  r.time = 0;
  r.flags = 6;
  // The writer formats the flags as "%d " before it knows whether there are keys, so the blank
  // stays when the list is empty.
  EXPECT_EQ(Last(&r), "6 ");
}

// Each key of the list is written under its own condition only, in the
// fixed order.
#define KEY_HEAD "pid=4242;"
// Kept apart from the head because "tid" is written between "pid" and "time".
#define KEY_TIME "time=132000000000000000;"
TEST_F(ProtoSend, EachKeyOnlyUnderItsCondition) {
  using Set = void (*)(IpcProtocolInfo*, IpcEntry*, IpcInstance*);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas may not capture; all they change comes in through
    // the three arguments.
    Set set;
    const char* keys;  // the whole list between the braces
  };
  const Case cases[] = {
      {"tid 0 and an all-zero GUID add nothing", [](IpcProtocolInfo*, IpcEntry*, IpcInstance*) {},
       KEY_HEAD KEY_TIME},
      {"a thread id", [](IpcProtocolInfo* r, IpcEntry*, IpcInstance*) { r->tid = 77; },
       KEY_HEAD "tid=77;" KEY_TIME},
      {"the entry's counters", [](IpcProtocolInfo*, IpcEntry* e, IpcInstance*) { e->nrecv = 3, e->nsent = 9; },
       KEY_HEAD KEY_TIME "nrecv=3;nsent=9;"},
      {"a GUID",
       [](IpcProtocolInfo* r, IpcEntry*, IpcInstance*) { StrToGuid(&r->guid, "00112233-4455-6677-8899-aabbccddeeff"); },
       KEY_HEAD KEY_TIME "guid='00112233-4455-6677-8899-aabbccddeeff';"},
      {"an error", [](IpcProtocolInfo* r, IpcEntry*, IpcInstance*) { r->error = 88; }, KEY_HEAD KEY_TIME "error=88;"},
      {"the instance's reconnect target",
       [](IpcProtocolInfo*, IpcEntry*, IpcInstance* i) { strcpy(i->ownReconHost, "hostx"), i->ownReconPort = 5555; },
       KEY_HEAD KEY_TIME "recon.host='hostx';recon.port=5555;"},
      {"a target without port", [](IpcProtocolInfo*, IpcEntry*, IpcInstance* i) { strcpy(i->ownReconHost, "hostx"); },
       KEY_HEAD KEY_TIME},
      {"a target port without host", [](IpcProtocolInfo*, IpcEntry*, IpcInstance* i) { i->ownReconPort = 5555; },
       KEY_HEAD KEY_TIME},
      {"passing mode 1, port 7000, no path, no time-out",
       [](IpcProtocolInfo*, IpcEntry* e, IpcInstance*) { e->pass.mode = 1, e->pass.port = 7000; },
       KEY_HEAD KEY_TIME "pass.mode=1;pass.port=7000;"},
      {"passing with path and time-out",
       [](IpcProtocolInfo*, IpcEntry* e, IpcInstance*) {
         // The time-out is set before the path here but is expected after it: the order on the
         // wire is the writer's, not that of the assignments.
         e->pass.mode = 2, e->pass.port = 7000, e->pass.tmout = 30;
         strcpy(e->pass.pipe, "/tmp/p.xj");
       },
       KEY_HEAD KEY_TIME "pass.mode=2;pass.port=7000;pass.pipe='/tmp/p.xj';pass.tmout=30;"},
      {"a path and port without mode",
       [](IpcProtocolInfo*, IpcEntry* e, IpcInstance*) { e->pass.port = 7000, strcpy(e->pass.pipe, "/tmp/p.xj"); },
       KEY_HEAD KEY_TIME},
      {"the record's pass is not sent, the entry's is",
       [](IpcProtocolInfo* r, IpcEntry*, IpcInstance*) { r->pass.mode = 1, r->pass.port = 7000; }, KEY_HEAD KEY_TIME},
      {"every key in its order",
       [](IpcProtocolInfo* r, IpcEntry* e, IpcInstance* i) {
         // The error is set second yet closes the expected list.
         r->tid = 1, r->error = 2, e->nrecv = 3, e->nsent = 4, e->pass.mode = 1, e->pass.port = 5, e->pass.tmout = 6;
         strcpy(e->pass.pipe, "p"), strcpy(i->ownReconHost, "h"), i->ownReconPort = 7;
         StrToGuid(&r->guid, "00000000-0000-0000-0000-000000000001");
       },
       KEY_HEAD "tid=1;" KEY_TIME "nrecv=3;nsent=4;recon.host='h';recon.port=7;"
                "guid='00000000-0000-0000-0000-000000000001';pass.mode=1;pass.port=5;pass.pipe='p';pass.tmout=6;"
                "error=2;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IpcProtocolInfo r = Fixed();
    // Entry and instance are shared by all cases, so what an earlier case set must be undone.
    // Without this, "a target without port" would inherit port 5555 from the case before it and
    // send both recon keys, and "a path and port without mode" would inherit mode 2.
    e_->nrecv = e_->nsent = 0;
    memset(&e_->pass, 0, sizeof e_->pass);
    // An empty first character is enough, since the writer tests only that before it takes the
    // host.
    inst_->ownReconHost[0] = '\0';
    inst_->ownReconPort = 0;
    c.set(&r, e_, inst_);
    EXPECT_EQ(Last(&r), std::string("4 {") + c.keys + "}");
  }
}

TEST_F(ProtoSend, TheRecordTakesTheEntrysCountersAndTheReconnectFlagComesBack) {
  // Two bits are set because the writer masks out just the enabled bit during the send; the whole
  // byte has to be back afterwards.
  e_->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE;
  e_->nsent = 7;
  e_->nrecv = 2;
  IpcProtocolInfo r = Fixed();
  // A stale value that must lose: the writer overwrites it with the entry's 7 before building the
  // list.
  r.nsent = 100;
  EXPECT_EQ(Last(&r), "4 {pid=4242;time=132000000000000000;nrecv=2;nsent=7;}");
  EXPECT_EQ(r.nsent, 7);
  EXPECT_EQ(r.nrecv, 2);
  EXPECT_EQ(e_->nsent, 7);  // never counted
  EXPECT_EQ(e_->reconFlags, IPC_RECON_ENABLED | IPC_RECON_PASSIVE);
}

TEST_F(ProtoSend, AFailedSendIsMinusOneWithTheCountersCopied) {
  close(peer_);
  // Keeps TearDown from closing a descriptor number that is no longer ours.
  peer_ = -1;
  e_->nsent = 5;
  IpcProtocolInfo r = Fixed();
  EXPECT_EQ(IpcSendProtocolInfo(e_, &r), -1);
  EXPECT_NE(ErhGetError(), 0);
  // The counters are copied before the send is tried, so the record changes even when the result
  // is -1.
  EXPECT_EQ(r.nsent, 5);
}

// ---- Reading ------------------------------------------------------------------------

class ProtoParse : public ::testing::Test {
 protected:
  // Parses `body` as received; the result of the reader.
  int Parse(const std::string& body, IpcProtocolInfo* r) {
    // Copied into a member so that the bytes stay in place as long as msg_, which is released only
    // in TearDown.
    text_.assign(body.begin(), body.end());
    StrMsgInitL(&msg_);
    // Reads the id, leaving the six fields for the record reader. The -99 differs from the
    // reader's own 0 and -1, so a body that fails here is not mistaken for a refused one.
    if (StrParseInitL(&msg_, text_.data(), (int)text_.size()) != 267) return -99;
    // Any zero a test finds afterwards was put there by the reader.
    memset(r, 0x5a, sizeof *r);
    return IpcParseProtocolInfo(r, &msg_);
  }
  void TearDown() override { StrMsgFreeBuffersL(&msg_); }
  std::vector<char> text_;
  StrMsg msg_ = {};
};

TEST_F(ProtoParse, TheLastFieldGivesTheFlagsAndTheKeys) {
  struct Case {
    std::string last;
    uint32_t flags;
    int64_t pid;
  };
  // Flags and keys are found independently. For "x {pid=12;}" the number fails and gives 0, but
  // the search for the list skips the "x" up to the blank and still yields pid 12. For "4" there
  // is no white space, so nothing is parsed and each lookup gives 0.
  const Case cases[] = {
      {"4", 4, 0},            // the number alone: no list
      {"4 ", 4, 0},           // a blank and nothing
      {"6 {pid=12;}", 6, 12},  // one key
      {"6\t{pid=12;}", 6, 12},  // any white space starts the list
      {"x {pid=12;}", 0, 12},  // no number: flags 0
      {"2 {PID=12;Time=5;}", 2, 12},  // keys without regard to case
      {"2 {pid='12';}", 2, 12},       // a number in a text
      {"2 {pid=abc;}", 2, 0},         // not a number
      {"2 {pid=12", 2, 0},            // broken list: what was read before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    IpcProtocolInfo r;
    ASSERT_EQ(Parse(ipt::ProtoBody(10, 100, 900, "A12", "fsbk", c.last), &r), 0);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.tid, 0);
    EXPECT_EQ(r.nsent, 0);
    EXPECT_EQ(r.nrecv, 0);
    EXPECT_EQ(r.error, 0);
    // With no host there is no heap text, so the loop has nothing to free.
    EXPECT_EQ(r.reconHost, nullptr);
    EXPECT_EQ(r.reconPort, 0);
    EXPECT_FALSE(GuidIsValid(&r.guid));
    EXPECT_EQ(r.pass.mode, 0);
    EXPECT_EQ(r.pass.pipe[0], '\0');
    EXPECT_EQ(r.level, 10);
    EXPECT_EQ(r.levelMax, 100);
    EXPECT_EQ(r.version, 900);
    EXPECT_STREQ(r.build, "A12");
    EXPECT_STREQ(r.program, "fsbk");
    // Clears the error state so that nothing one case left there reaches the next.
    ErhClear(kSrc, __LINE__);
  }
}

TEST_F(ProtoParse, FewerThanSixFieldsAreRefusedWithAZeroRecord) {
  IpcProtocolInfo r;
  std::string five = ipt::MsgBody(267, {"10", "100", "900", "A12", "fsbk"});
  EXPECT_EQ(Parse(five, &r), -1);
  IpcProtocolInfo zero;
  memset(&zero, 0, sizeof zero);
  // Comparing whole records, padding included, works because both were cleared with memset and the
  // reader returns before it stores a field.
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
  // A sixth field that is cut off by the end of what arrived is missing too.
  std::string cut = ipt::ProtoBody(10, 100, 900, "A12", "fsbk", "4 {pid=1;}");
  // Removes the end of the last field, so its text has begun but is not complete; it is refused,
  // not read as a shorter text.
  cut.resize(cut.size() - 6);
  EXPECT_EQ(Parse(cut, &r), -1);
  EXPECT_EQ(Parse(ipt::MsgBody(267, {}), &r), -1);
}

TEST_F(ProtoParse, NumbersThatAreNotNumbersReadAsZeroAndTextsAreCut) {
  IpcProtocolInfo r;
  // 40 characters would fill the build buffer and leave no room for the NUL; the limit of 32
  // applies first.
  std::string longBuild(40, 'b');
  std::string longProgram(300, 'p');
  std::string longPipe(300, 'x');
  // "ten" has no digits and 99999999999 is beyond the int range (2147483647); both read as 0, so a
  // number too large is not clamped. The sign of "-5" is kept.
  ASSERT_EQ(Parse(ipt::MsgBody(267, {"ten", "99999999999", "-5", longBuild, longProgram,
                                      "1 {pass.mode=1;pass.pipe='" + longPipe + "';recon.host='h1';recon.port=9;}"}),
                  &r),
            0);
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.levelMax, 0);
  EXPECT_EQ(r.version, -5);
  EXPECT_EQ(std::string(r.build), longBuild.substr(0, 32));
  EXPECT_EQ(std::string(r.program), longProgram.substr(0, 255));
  // The pipe path is cut at the program name's limit, 255 characters, which the reader uses for
  // both.
  EXPECT_EQ(std::string(r.pass.pipe), longPipe.substr(0, 255));
  ASSERT_NE(r.reconHost, nullptr);
  EXPECT_STREQ(r.reconHost, "h1");
  EXPECT_EQ(r.reconPort, 9);
  // The reader duplicated the host text, and the caller has to free it.
  safe_free(r.reconHost, kSrc, __LINE__);
}

TEST_F(ProtoParse, ABadGuidTextLeavesTheGuidZero) {
  IpcProtocolInfo r;
  ASSERT_EQ(Parse(ipt::ProtoBody(10, 100, 900, "A12", "fsbk", "0 {guid='0011-not-a-guid';}"), &r), 0);
  EXPECT_FALSE(GuidIsValid(&r.guid));
  // The key is in capitals this time, so the same parse also shows that its case does not matter.
  ASSERT_EQ(Parse(ipt::ProtoBody(10, 100, 900, "A12", "fsbk", "0 {GUID='00112233-4455-6677-8899-aabbccddeeff';}"), &r),
            0);
  char text[GUID_TEXT_LEN + 1];
  EXPECT_STREQ(StrFromGuid(text, &r.guid), "00112233-4455-6677-8899-aabbccddeeff");
}

// What one side sends, the other reads back as it was.
TEST_F(ProtoSend, AFullRecordMakesTheRoundTrip) {
  IpcProtocolInfo r = Fixed();
  r.tid = 31;
  r.error = 88;
  r.flags = 6;
  StrToGuid(&r.guid, "00112233-4455-6677-8899-aabbccddeeff");
  e_->nrecv = 11;
  e_->nsent = 12;
  strcpy(inst_->ownReconHost, "back.example");
  // 0x10000 | 5565 is 71101, more than 16 bits hold, so the comparison below fails if either side
  // narrows the port.
  inst_->ownReconPort = 0x10000 | 5565;
  // Set on the entry, since the writer ignores the record's own pass; the reader returns these
  // values in back.pass.
  e_->pass.mode = 1;
  e_->pass.port = 7000;
  e_->pass.tmout = 30;
  strcpy(e_->pass.pipe, "/var/tmp/r.xj");
  std::string body = Send(&r);

  std::vector<char> text(body.begin(), body.end());
  StrMsg msg;
  StrMsgInitL(&msg);
  ASSERT_EQ(StrParseInitL(&msg, text.data(), (int)text.size()), 267);
  IpcProtocolInfo back;
  ASSERT_EQ(IpcParseProtocolInfo(&back, &msg), 0);
  // Released before the record is examined: the fields are held by value and the host is a copy of
  // its own, so none depends on the message buffers.
  StrMsgFreeBuffersL(&msg);
  EXPECT_EQ(back.level, 10);
  EXPECT_EQ(back.levelMax, 100);
  EXPECT_EQ(back.version, 900);
  EXPECT_STREQ(back.build, "A12");
  EXPECT_STREQ(back.program, "fsbk");
  EXPECT_EQ(back.flags, 6u);
  EXPECT_EQ(back.error, 88);
  EXPECT_EQ(back.pid, 4242);
  EXPECT_EQ(back.tid, 31);
  EXPECT_EQ(back.time, 132000000000000000LL);
  EXPECT_EQ(back.nrecv, 11);
  EXPECT_EQ(back.nsent, 12);
  EXPECT_EQ(memcmp(&back.guid, &r.guid, sizeof r.guid), 0);
  ASSERT_NE(back.reconHost, nullptr);
  EXPECT_STREQ(back.reconHost, "back.example");
  EXPECT_EQ(back.reconPort, 0x10000 | 5565);
  EXPECT_EQ(back.pass.mode, 1);
  EXPECT_EQ(back.pass.port, 7000);
  EXPECT_EQ(back.pass.tmout, 30);
  EXPECT_STREQ(back.pass.pipe, "/var/tmp/r.xj");
  safe_free(back.reconHost, kSrc, __LINE__);
}

}  // namespace
