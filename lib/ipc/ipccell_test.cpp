// Cell-service queries: the local port file, port answers and process
// answers of every shape, and the whole exchanges with a forked inet-service
// stand-in on loopback (names are answered by the table resolver, so nothing
// leaves this host).  Connect time-outs and retries run on the fake clock.
#include "ipc/ipccell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmn/cell/cmnresolve.h"
#include "cmn/cell/globalopt.h"
#include "cmn/core/codes.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "cmn/var/varfile.h"
#include "cmn/var/vartext.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipccelltest.h"
#include "ipc/ipctest.h"
#include "testsupport.h"

namespace {

const int kPass = (int)IPC_PORT_PASSING;

// A 256-byte port file text: `text` padded with blanks.
std::string PortFile(const std::string& text, size_t size = 256) {
  std::string s = text;
  // resize also cuts: a size of 255 gives a file one byte short of what the reader demands, and a
  // text longer than `size` would lose its end.
  s.resize(size, ' ');
  return s;
}

// Gives each test a known identity, a table resolver and a port file path in a temporary folder.
// No port file exists until a test writes one, so a query for "thishost" goes to the inet service
// by default.
class Cells : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    saved_ = *cmnGlobal;
    savedInet_ = glInetPort;
    snprintf(cmnGlobal->hostName, sizeof cmnGlobal->hostName, "thishost");
    snprintf(cmnGlobal->userName, sizeof cmnGlobal->userName, "tester");
    snprintf(cmnGlobal->groupName, sizeof cmnGlobal->groupName, "testers");
    snprintf(cmnGlobal->locale, sizeof cmnGlobal->locale, "C");
    snprintf(cmnGlobal->cellManager, sizeof cmnGlobal->cellManager, "cellhost");
    // Mode 0 leaves the socket-passing flag of a port in force; the firewall case of the connect
    // test sets its own mode.
    cmnGlobal->cmnFirewallMode = 0;
    fakeHost_.peer = "127.0.0.1";
    resolver_.Answer("localhost", {"127.0.0.1"});
    resolver_.Answer("cellhost", {"127.0.0.1"});
    // Another loopback address: this host is not the cell host, and
    // whatever is connected stays on this machine.
    resolver_.Answer("thishost", {"127.0.0.2"});
    IpcTestSetCellPortFile(dir_.file("CRS.pid").c_str());
  }
  void TearDown() override {
    // With nullptr the library goes back to its built-in path under the install root.
    IpcTestSetCellPortFile(nullptr);
    glInetPort = savedInet_;
    // Set to 0 rather than to a saved value, because the time-out table changes it from row to
    // row.
    CmnGlobalOptionsEnsure()->BindTimeout = 0;
    // The fields SetUp wrote go back one by one, not by assigning the whole record, so whatever
    // else changed in cmnGlobal meanwhile stays as it is.
    memcpy(cmnGlobal->hostName, saved_.hostName, sizeof saved_.hostName);
    memcpy(cmnGlobal->userName, saved_.userName, sizeof saved_.userName);
    memcpy(cmnGlobal->groupName, saved_.groupName, sizeof saved_.groupName);
    memcpy(cmnGlobal->locale, saved_.locale, sizeof saved_.locale);
    memcpy(cmnGlobal->cellManager, saved_.cellManager, sizeof saved_.cellManager);
    cmnGlobal->cmnFirewallMode = saved_.cmnFirewallMode;
    ipt::IpcFixture::TearDown();
  }
  // `parse` on a message that holds the answer `body`, as received.
  template <class Parse>
  static int OnAnswer(const std::string& body, Parse parse) {
    // The message is given a writable pointer into this buffer, so the const body is copied, and
    // the copy has to live until the parse is over.
    std::string copy = body;
    StrMsg m;
    StrMsgInitL(&m);
    StrParseInitL(&m, copy.data(), (int)copy.size());
    int rc = parse(&m);
    StrMsgFreeBuffersL(&m);
    return rc;
  }
  static int ParsePorts(const std::string& body, IpcCellPorts* ports) {
    return OnAnswer(body, [&](StrMsg* m) { return IpcParseCellPortsReply(m, ports); });
  }
  static int ParseProcess(const std::string& body, CmnProcInfo* info) {
    return OnAnswer(body, [&](StrMsg* m) { return IpcParseProcessInfoReply(m, info); });
  }
  // Fixes the order used by all expected lists: crs, mmd, kms, the secure flag, then the two web
  // ports.
  static std::vector<int> Ports(const IpcCellPorts& p) {
    return {p.crsPort, p.mmdPort, p.kmsPort, p.wsIsSecurePort, p.wsPort, p.wsSPort};
  }
  zt::TempDir dir_;
  zt::SysTableGuard table_;
  ipt::FakeHost fakeHost_;  // this host is "thishost"
  ipt::StubResolver resolver_;
  CmnGlobalRec saved_;
  int savedInet_ = 0;
};

// ---- the local port file ------------------------------------------------------

TEST_F(Cells, ThePortFileIsReadAsExactly256BytesAndMissingFieldsStayMinusOne) {
  std::string longWord(300, 'w');
  // The words are taken by position: the first (4711) and the fifth (A.10.00) are skipped, and
  // words 2, 3, 4, 6, 7 and 8 fill the record. In the overlong row the first 20 bytes hold four
  // numbers, so only 236 of the 300 letters lie within the 256 bytes and the last three fields are
  // never reached. A text without numbers still returns 0, with every field at -1.
  struct Case {
    const char* name;
    std::string content;  // "" with exists false: no file
    bool exists;
    int rc;
    std::vector<int> ports;
  } cases[] = {
      {"all fields", PortFile("4711 5555 5565 5570 A.10.00 1 7116 7117"), true, 0, {5555, 5565, 5570, 1, 7116, 7117}},
      {"no web fields", PortFile("4711 5555 5565 5570"), true, 0, {5555, 5565, 5570, -1, -1, -1}},
      {"a longer file", PortFile("4711 5555 5565 5570 x 0 7116 7117", 4000), true, 0, {5555, 5565, 5570, 0, 7116, 7117}},
      {"255 bytes", PortFile("4711 5555 5565 5570 A.10.00 1 7116 7117", 255), true, -1, {-1, -1, -1, -1, -1, -1}},
      {"empty", "", true, -1, {-1, -1, -1, -1, -1, -1}},
      {"missing", "", false, -1, {-1, -1, -1, -1, -1, -1}},
      // A word longer than the whole 256 bytes: the scan stops at the end
      // of the 256 bytes, nothing after them is read and nothing overflows.
      {"an overlong word", "4711 5555 5565 5570 " + longWord + " 1 7116 7117", true, 0, {5555, 5565, 5570, -1, -1, -1}},
      {"text", PortFile("not a port file"), true, 0, {-1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the row before, or the "missing" row would read that one.
    unlink(dir_.file("CRS.pid").c_str());
    if (c.exists) zt::WriteFile(dir_.file("CRS.pid"), c.content);
    // The 7s are neither a default nor an expected value, so a field the call leaves untouched
    // shows up in the comparison.
    IpcCellPorts p = {7, 7, 7, 7, 7, 7};
    std::set<int> before = zt::OpenFds();
    EXPECT_EQ(IpcGetLocalCellPorts(&p), c.rc);
    EXPECT_EQ(zt::OpenFds(), before);
    EXPECT_EQ(Ports(p), c.ports);
  }
  // Covers the three rows that return -1 as well: an unusable port file is reported by the return
  // code alone and marks no error.
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(Cells, ThePortFileLivesInTheTemporaryFolderOfTheInstallRoot) {
  // Drops the path SetUp gave, so that the built-in one is what gets checked.
  IpcTestSetCellPortFile(nullptr);
  std::string path = IpcCellPortFile();
  const std::string tail = "/var/opt/zelt/tmp/CRS.pid";
  ASSERT_GE(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  // The test build's root is a folder of the build tree, never the host's
  // /var: nothing is made or written before that holds.
  ASSERT_TRUE(zt::InTestArea(path)) << path << " lies outside the build and temporary folders";
  std::string dir = path.substr(0, path.size() - std::string("/CRS.pid").size());
  // The folder need not exist in a fresh build tree; the quotes keep a path with blanks in one
  // piece.
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  zt::WriteFile(path, PortFile("1 5555 5565 5570 v 0 7116 7117"));
  IpcCellPorts p;
  EXPECT_EQ(IpcGetLocalCellPorts(&p), 0);
  EXPECT_EQ(p.crsPort, 5555);
  // The path is the same for every run, so a file left here would be found by later queries that
  // use the built-in path.
  unlink(path.c_str());
}

// ---- port answers -----------------------------------------------------------------

TEST_F(Cells, APortAnswerIsCheckedFieldByFieldAndFlagsGoWithoutSocketPassing) {
  // The five ports with the passing flag set, as decimal text. A row that expects plain numbers
  // from them proves that the parser removed the flag.
  const std::string c = std::to_string(kPass | 5555), m = std::to_string(kPass | 5565),
                    k = std::to_string(kPass | 5570), w = std::to_string(kPass | 7116),
                    s = std::to_string(kPass | 7117);
  // The flags survive only with socket_pass=1; a 0, another key, no options or options that do not
  // parse all clear them. The web fields count only as a set of three, so "1" and a wsPort without
  // a wsSPort give 0, 0, 0. mmdPort alone may be 0, while a 0 for crsPort or kmsPort fails the
  // whole answer. A failed answer leaves zeros, not the -1 of the port file.
  struct Case {
    const char* name;
    std::string body;
    int rc;
    std::vector<int> ports;
  } cases[] = {
      {"full, passing", ipt::MsgBody(109, {c, m, k, "A.10.00", "1", w, s, "{socket_pass=1;}"}), 0,
       {kPass | 5555, kPass | 5565, kPass | 5570, 1, kPass | 7116, kPass | 7117}},
      {"full, not passing", ipt::MsgBody(109, {c, m, k, "A.10.00", "1", w, s, "{socket_pass=0;}"}), 0,
       {5555, 5565, 5570, 1, 7116, 7117}},
      {"full, no key", ipt::MsgBody(109, {c, m, k, "A.10.00", "0", w, s, "{other=1;}"}), 0, {5555, 5565, 5570, 0, 7116, 7117}},
      {"full, no options", ipt::MsgBody(109, {c, m, k, "A.10.00", "0", w, s}), 0, {5555, 5565, 5570, 0, 7116, 7117}},
      {"options that do not parse", ipt::MsgBody(109, {c, m, k, "v", "0", w, s, "{socket_pass=1"}), 0,
       {5555, 5565, 5570, 0, 7116, 7117}},
      {"without the web fields", ipt::MsgBody(109, {c, m, k}), 0, {5555, 5565, 5570, 0, 0, 0}},
      {"version only", ipt::MsgBody(109, {c, m, k, "A.10.00"}), 0, {5555, 5565, 5570, 0, 0, 0}},
      {"two web fields only", ipt::MsgBody(109, {c, m, k, "v", "1", w}), 0, {5555, 5565, 5570, 0, 0, 0}},
      {"mmdPort 0", ipt::MsgBody(109, {"5555", "0", "5570"}), 0, {5555, 0, 5570, 0, 0, 0}},
      {"crsPort 0", ipt::MsgBody(109, {"0", "5565", "5570"}), -1, {0, 0, 0, 0, 0, 0}},
      {"kmsPort 0", ipt::MsgBody(109, {"5555", "5565", "0"}), -1, {0, 0, 0, 0, 0, 0}},
      {"mmdPort -1", ipt::MsgBody(109, {"5555", "-1", "5570"}), -1, {0, 0, 0, 0, 0, 0}},
      {"two ports", ipt::MsgBody(109, {"5555", "5565"}), -1, {0, 0, 0, 0, 0, 0}},
      {"not a number", ipt::MsgBody(109, {"5555x", "5565", "5570"}), -1, {0, 0, 0, 0, 0, 0}},
      {"too large", ipt::MsgBody(109, {"5555", "5565", "99999999999"}), -1, {0, 0, 0, 0, 0, 0}},
      {"other flag bits", ipt::MsgBody(109, {std::to_string(0x40000 | 5555), "5565", "5570"}), -1, {0, 0, 0, 0, 0, 0}},
      {"wsPort 0", ipt::MsgBody(109, {"5555", "5565", "5570", "v", "0", "0", "7117"}), -1, {0, 0, 0, 0, 0, 0}},
      {"wsSPort -1", ipt::MsgBody(109, {"5555", "5565", "5570", "v", "0", "7116", "-1"}), -1, {0, 0, 0, 0, 0, 0}},
      {"another answer", ipt::MsgBody(5, {"5555", "5565", "5570"}), -1, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Without this the error of a failed row would still be set when the next good row expects 0.
    ErhClear("test", __LINE__);
    IpcCellPorts p = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(ParsePorts(t.body, &p), t.rc);
    EXPECT_EQ(Ports(p), t.ports);
    EXPECT_EQ(ErhGetError(), t.rc == 0 ? 0 : CMN_ERR_BADDATA);
    if (t.rc != 0) {
      EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
    }
  }
}

// ---- exchanges with the stand-in --------------------------------------------------

std::string Last(const std::vector<std::string>& fields) { return fields.empty() ? "" : fields.back(); }

std::string PortAnswer(int crs, int mmd, int kms, bool passing) {
  return ipt::MsgBody(MSG_PORT_GET, {std::to_string(crs), std::to_string(mmd), std::to_string(kms), "A.10.00", "0",
                                     "7116", "7117", passing ? "{socket_pass=1;}" : "{socket_pass=0;}"});
}

TEST_F(Cells, TheInetServiceIsAskedWithTheContextsFieldsAndAnswersThePorts) {
  // The crs port carries the flag but the options deny passing, so 5555 must come out bare, as in
  // the parser table.
  ipt::InetStandIn inet([](const std::string&) { return PortAnswer(kPass | 5555, 5565, 5570, false); });
  ASSERT_TRUE(inet.started());
  int h = IpcConnectToPlain("cellhost", inet.port(), 5);
  ASSERT_GT(h, 0);
  IpcCellPorts p;
  EXPECT_EQ(IpcGetCellPortsByHandle(h, &p), 0);
  EXPECT_EQ(Ports(p), (std::vector<int>{5555, 5565, 5570, 0, 7116, 7117}));
  // Host, user, group and locale are the values from SetUp. The last field, 15, marks the port
  // query; the process query further down ends in 55 and the pid instead.
  EXPECT_EQ(inet.NextRequest(), (std::vector<std::string>{"2", "thishost", "0", "tester", "testers", "C", "15"}));
  IpcCloseConnection(h);
}

TEST_F(Cells, PortsOfThisHostComeFromTheFileWithoutAConnect) {
  zt::WriteFile(dir_.file("CRS.pid"), PortFile("1 5555 5565 5570 v 1 7116 7117"));
  IpcCellPorts p;
  {
    // No fault is set here; the object only counts the connect calls within this block.
    zt::SysFaults faults;
    EXPECT_EQ(IpcGetCellPortsDefault(&p, "thishost"), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::connect), 0);
  }
  EXPECT_EQ(Ports(p), (std::vector<int>{5555, 5565, 5570, 1, 7116, 7117}));
}

TEST_F(Cells, PortsOfAnotherHostOrOfThisOneWithoutTheFileComeFromItsInetService) {
  // An mmdPort of 0 has to pass through the whole exchange unchanged and not be taken for a
  // failure.
  ipt::InetStandIn inet([](const std::string&) { return PortAnswer(5555, 0, 5570, false); });
  ASSERT_TRUE(inet.started());
  glInetPort = inet.port();
  // "thishost" gets here only because this test writes no port file; with one, the query would end
  // without a connect.
  for (const char* host : {"cellhost", "thishost"}) {
    SCOPED_TRACE(host);
    std::set<int> before = zt::OpenFds();
    IpcCellPorts p;
    EXPECT_EQ(IpcGetCellPorts(&p, host, 0, 5), 0);
    EXPECT_EQ(Ports(p), (std::vector<int>{5555, 0, 5570, 0, 7116, 7117}));
    EXPECT_EQ(Last(inet.NextRequest()), "15");
    EXPECT_EQ(zt::OpenFds(), before);  // the query's handle is closed
    EXPECT_EQ(ErhGetError(), 0);
  }
}

// Connects that never complete: every connect is "in progress" and every
// wait for it times out at once, its time-out recorded.
class HangingConnects {
 public:
  // asked_ is shared by all objects of the class, so each one starts by emptying it. guard_ is the
  // first member: it exists before poll is replaced here and is destroyed last.
  HangingConnects() {
    asked_.clear();
    cmnSys.poll = &Poll;
    faults_.Fail(CmnSysId::connect, EINPROGRESS, 1, 1000);
  }
  std::vector<int> asked() const { return asked_; }
  int connects() const { return faults_.Calls(CmnSysId::connect); }

 private:
  // Has to be static to fit the plain function pointer in cmnSys, which is why asked_ is static
  // too. Returning 0 is poll's way of saying that the time ran out.
  static int Poll(struct pollfd*, nfds_t, int timeoutMs) {
    asked_.push_back(timeoutMs);
    errno = ETIMEDOUT;
    return 0;
  }
  zt::SysTableGuard guard_;
  zt::SysFaults faults_;
  static inline std::vector<int> asked_;
};

TEST_F(Cells, AnUnreachableInetServiceIsTriedUntilTheTimeOutThenError1602) {
  // Each wait is the time left plus one second. BindTimeout 15 gives (15 + 1) * 1000 = 16000 ms,
  // and time-out 0 counts as 3600 s, giving 3601000. With time-out 5 the attempts start with 5, 3
  // and 1 seconds left, so they wait 6000, 4000 and 2000 ms; two seconds later nothing is left and
  // the query gives up.
  struct Case {
    const char* name;
    int flags;
    int bindTimeout;
    int timeout;
    std::vector<int> asked;  // connect time-out of each attempt, ms
  } cases[] = {
      {"time-out 0: one attempt of 3600 s + 1", 0, 0, 0, {3601000}},
      {"BindTimeout 0 as in the agents", 1, 0, 0, {3601000}},
      {"BindTimeout 15", 1, 15, 0, {16000}},
      {"time-out 5: attempts 2 s apart", 0, 0, 5, {6000, 4000, 2000}},
  };
  // Any port will do, since no connect reaches the network here.
  glInetPort = 5555;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmnGlobalOptionsEnsure()->BindTimeout = c.bindTimeout;
    zt::FakeClock clock;
    HangingConnects hang;
    IpcCellPorts p = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(IpcGetCellPorts(&p, "cellhost", c.flags, c.timeout), -1);
    EXPECT_EQ(hang.asked(), c.asked);
    EXPECT_EQ(hang.connects(), (int)c.asked.size());
    EXPECT_EQ(ErhGetError(), IPC_ERR_CELLUNREACH);
    // The record is zeroed on failure, so the 7s must be gone.
    EXPECT_EQ(Ports(p), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(Cells, AConnectToACellServiceAsksTheInetServiceForThePortAndConnectsThere) {
  // The cell manager's session service: it only negotiates.
  ipt::InetStandIn crs([](const std::string&) { return std::string(); }, "crs");
  ASSERT_TRUE(crs.started());
  int crsPort = crs.port();
  // The port is captured by value because the function runs in the forked child. The flag it adds
  // must be dropped again, so that the second connect goes straight to crsPort.
  ipt::InetStandIn inet([crsPort](const std::string&) { return PortAnswer(kPass | crsPort, 5565, 5570, false); });
  ASSERT_TRUE(inet.started());
  glInetPort = inet.port();
  struct Case {
    const char* name;
    const char* host;
    int firewall;
  } cases[] = {
      {"through the inet service", "cellhost", 0},
      {"the context's cell manager", nullptr, 0},
      {"firewall: the ports first", "cellhost", IPC_FIREWALL_NOPASS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmnGlobal->cmnFirewallMode = c.firewall;
    int h = IpcConnectToCell(c.host, IPC_CELL_CRS, 5);
    ASSERT_GT(h, 0);
    IpcEntry* e = IpcGetEntry(h, 1, "test");
    // Masked, because reconPort may hold flag bits above the port number.
    EXPECT_EQ(e->reconPort & (int)IPC_PORT_MASK, crsPort);
    EXPECT_STREQ(e->peerProg, "crs");
    EXPECT_EQ(Last(inet.NextRequest()), "15");
    IpcCloseConnection(h);
  }
}

TEST_F(Cells, AnUnknownVirtualPortIsError1001) {
  for (int vport : {0x10000, 0x10004, 1, 0x20001}) {
    ErhClear("test", __LINE__);
    EXPECT_EQ(IpcConnectToCell("cellhost", vport, 5), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_ITEMTYPE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  }
}

// ---- processes ----------------------------------------------------------------------

std::string RunningAnswer() {
  // Builds the process text with the library's own conversion, so the parser is tested against the
  // form the library itself writes. The first four answer fields are the error fields, here all
  // clear, and the process follows as the fifth.
  CmnProcInfo info = {};
  info.pid = 4242;
  info.ppid = 1;
  snprintf(info.command, sizeof info.command, "backupd");
  Variant v;
  CmnProcInfoToVar(&v, &info);
  char* text = CmnVarToTextDef(&v);
  std::string body = ipt::MsgBody(MSG_RESULT, {"0", "0", "", "", text});
  // MsgBody has put the text into the body by now, so the converted string can go.
  safe_free(text, "test", __LINE__);
  CmnVarFree(&v);
  return body;
}

TEST_F(Cells, AProcessAnswerSaysRunsDoesNotRunOrSomethingElse) {
  const std::string running = RunningAnswer();
  // 1 means the process runs, 0 that it does not, and -2 covers everything else. Error 1026 stays
  // set although its result is 0, and it counts only within a MSG_RESULT: the same fields in a
  // port answer are bad data.
  struct Case {
    const char* name;
    std::string answer;
    int rc;
    int error;
  } cases[] = {
      {"runs", running, 1, 0},
      {"does not run", ipt::MsgBody(MSG_RESULT, {"1026", "2", "kill", "No such process"}), 0, 1026},
      {"another remote error", ipt::MsgBody(MSG_RESULT, {"1007", "3", "ps", ""}), -2, 1007},
      {"another answer", ipt::MsgBody(MSG_PORT_GET, {"1026", "2", "kill", "x"}), -2, CMN_ERR_BADDATA},
      {"no error fields", ipt::MsgBody(MSG_RESULT, {"0", "0"}), -2, CMN_ERR_BADDATA},
      {"no process", ipt::MsgBody(MSG_RESULT, {"0", "0", "", ""}), -2, CMN_ERR_BADDATA},
      {"a process that is no list", ipt::MsgBody(MSG_RESULT, {"0", "0", "", "", "42"}), -2, CMN_ERR_BADDATA},
      {"a process text that does not parse", ipt::MsgBody(MSG_RESULT, {"0", "0", "", "", "{pid=1"}), -2,
       CMN_ERR_BADDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErhClear("test", __LINE__);
    CmnProcInfo info = {};
    EXPECT_EQ(ParseProcess(c.answer, &info), c.rc);
    EXPECT_EQ(ErhGetError(), c.error);
    EXPECT_EQ(info.pid, c.rc == 1 ? 4242 : 0);
    EXPECT_STREQ(info.command, c.rc == 1 ? "backupd" : "");
    // A caller that only wants to know whether the process runs may pass no record and gets the
    // same code.
    EXPECT_EQ(ParseProcess(c.answer, nullptr), c.rc);
  }
}

TEST_F(Cells, TheRemoteProcessQueryGoesToTheInetServiceOfTheHost) {
  struct Case {
    const char* name;
    std::string answer;  // "": the stand-in closes without an answer
    int rc;
    int error;
  } cases[] = {
      {"runs", RunningAnswer(), 1, 0},
      {"does not run", ipt::MsgBody(MSG_RESULT, {"1026", "2", "kill", "No such process"}), 0, 1026},
      {"another error", ipt::MsgBody(MSG_RESULT, {"1007", "3", "ps", ""}), -2, 1007},
      {"no answer", "", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErhClear("test", __LINE__);
    std::string answer = c.answer;
    ipt::InetStandIn inet([answer](const std::string&) { return answer; });
    ASSERT_TRUE(inet.started());
    glInetPort = inet.port();
    std::set<int> before = zt::OpenFds();
    CmnProcInfo info = {};
    EXPECT_EQ(IpcGetRemoteProcessInfo("cellhost", 4242, &info), c.rc);
    EXPECT_EQ(ErhGetError(), c.error);
    EXPECT_EQ(zt::OpenFds(), before);
    EXPECT_EQ(inet.NextRequest(),
              (std::vector<std::string>{"2", "thishost", "0", "tester", "testers", "C", "55", "4242"}));
  }
}

// -1 is also the result when the service closes without an answer, but that leaves the error at 0,
// while a refused connect marks one.
TEST_F(Cells, NothingListeningForTheProcessQueryIsMinusOne) {
  glInetPort = ipt::ClosedPort();
  EXPECT_EQ(IpcGetRemoteProcessInfo("cellhost", 4242, nullptr), -1);
  EXPECT_NE(ErhGetError(), 0);
}

}  // namespace
