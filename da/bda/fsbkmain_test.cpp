// fsbk's pieces around main: the order in which the buffer manager gets the
// option texts, the object name of the start record, and the exit function
// with directories still open (one whose close fails, one entry holding
// none): the process ends.  The exit also runs with a relay child played by
// a thread that never confirms the end of the data flow (exit 4 and 81/15,
// never 0), and the trees of the walk with a -trees path of 1024
// characters.
#include "bda/fsbkmain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bda/bdatest.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/id/obstr.h"
#include "cmn/testing/sysfault.h"
#include "bda/fsbkpass.h"
#include "cmn/msg/msgid.h"
#include "dacmn/bdabuf.h"
#include "dacmn/dacmn.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcprototest.h"

namespace {

// What the relay start was given.
std::vector<std::string> relayArgs;

int CaptureRelayStart(const char* appArg, const char* dbgPostfix, const char* dbgRanges, const char* dbgSelect,
                      int reportLevel) {
  relayArgs = {appArg, dbgPostfix, dbgRanges, dbgSelect, std::to_string(reportLevel)};
  return 0;
}

class FsbkMain : public bt::Fixture {};

// The buffer manager takes the debug ranges before the postfix, the relay
// start the other way round: each reaches its own place.
TEST_F(FsbkMain, TheBufferManagerGetsTheOptionTextsInItsOrder) {
  BmRelayStartFn saved = bmRelayStart;
  bmRelayStart = CaptureRelayStart;
  opt.name = "object";
  opt.debugRange = "1-99";
  opt.debugPostfix = "postfix";
  opt.debugSelect = "select";
  opt.reportLevel = 3;
  opt.maHost = nullptr;  // no media agent: through the relay
  relayArgs.clear();
  EXPECT_EQ(FsbkStartBufferManager(), 0);
  bmRelayStart = saved;
  EXPECT_EQ(relayArgs, (std::vector<std::string>{"object", "postfix", "1-99", "select", "3"}));
}

TEST_F(FsbkMain, TheObjectName) {
  opt.objName = "02 given:/x // y";
  EXPECT_EQ(FsbkObjectName(), "02 given:/x // y");
  opt.objName = "";
  opt.volume = const_cast<char*>("/data");
  opt.name = "label";
  opt.boType = 2;
  char expected[OBJNAME_MAX + 1];
  StrToObjectName(2, cmnGlobal != nullptr ? cmnGlobal->hostName : "", "/data", "label", expected);
  EXPECT_EQ(FsbkObjectName(), expected);
  opt.volume = nullptr;
  std::string longName(5000, 'n');
  opt.objName = longName.c_str();
  EXPECT_EQ(FsbkObjectName().size(), static_cast<size_t>(OBJNAME_MAX));
  opt.objName = "";
}

// Three directories open on the switch's stack and an entry on top that
// holds none; the second close fails.  Each turn takes one entry off the
// stack, so the exit ends (a stack that keeps a failed entry would loop).
TEST_F(FsbkMain, TheExitEndsWithDirectoriesOpenAndAFailingClose) {
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) mkdir(dir.file(d).c_str(), 0700);
  zt::ChildResult r = zt::RunInChild(
      [this]() {
        BdaSwitchInit();
        static SysObj objs[3];
        static std::string paths[3];
        const char* names[] = {"/a", "/a/b", "/a/b/c"};
        for (int i = 0; i < 3; i++) {
          paths[i] = dir.file(names[i]);
          if (bdaSwitch.SysStatObj(paths[i].c_str(), &objs[i]) == 0) return 10 + i;
          if (bdaSwitch.SysOpenDir(&objs[i]) == nullptr) return 20 + i;
        }
        SysDirArray[SysDirNext] = SysDirEntry{};
        SysDirNext++;
        static zt::SysFaults faults;
        faults.Fail(CmnSysId::close, EIO).Fd(SysDirFd(2));
        FsbkExit(0);
      },
      5000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// ---- The trees of the walk -------------------------------------------------------

std::vector<std::string>& Walked() {
  static std::vector<std::string> walked;
  return walked;
}
void RecordRoot(SysObj* obj, int newTree) {
  (void)newTree;
  Walked().push_back(obj->path);
}

// A -trees word of 1024 characters or more is refused with (81, 95) and not
// walked, even where its first 1023 characters name an object (another
// one); a tree of 1023 characters is walked.
TEST_F(FsbkMain, ATreeOf1024CharactersIsRefused) {
  // A file whose path has exactly 1023 characters.
  std::string path = dir.path();
  while (1023 - path.size() > 201) {
    path += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  path += "/" + std::string(1023 - path.size() - 1, 'f');
  ASSERT_EQ(path.size(), 1023u);
  zt::WriteFile(path, "another object");
  BdaSwitchInit();
  std::string longer = path + "tail";
  for (const std::string& tree : {longer, path}) ArgvAddCopy(&opt.fsTrees, tree.c_str());
  Walked().clear();
  bt::Reports().clear();
  FsbkWalkTrees(RecordRoot);
  EXPECT_EQ(Walked(), (std::vector<std::string>{path}));
  ASSERT_EQ(bt::ReportsOf(95).size(), 1u);
  EXPECT_EQ(bt::ReportsOf(95)[0].text, "95:" + longer);
  EXPECT_EQ(bt::ReportsOf(95)[0].severity, ERH_SEV_MINOR);
}

// ---- The end of the data flow -------------------------------------------------------

// Each report as it comes, on standard output: the child's reports reach the
// test after its exit.
int64_t PrintReport(const char* text) {
  zt::CaptureReport(text);
  printf("%s\n", zt::CapturedReports().back().text.c_str());
  fflush(stdout);
  return 1;
}

// The relay child (played by a thread on a socket pair) takes the open,
// answers with a segment of the test's, and never confirms the end of the
// flow: it closes its end, or aborts, at the agent's MSG_STOP.  The exit
// must not end with 0 and the success report: it ends with 4 and 81/15.
TEST_F(FsbkMain, AnUnconfirmedEndOfTheDataFlowEndsWith4) {
  int key = 0x46534000 + (getpid() & 0xFFF) * 16, id = -1;
  for (int tries = 0; id < 0 && tries < 100; tries++) id = shmget(++key, 2 * 2048, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  struct Remove {
    int id;
    ~Remove() { shmctl(id, IPC_RMID, nullptr); }
  } removeSegment{id};
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "the relay aborts" : "the relay closes");
    zt::ChildResult r = zt::RunInChild(
        [&]() {
          static int ends[2] = {-1, -1};
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 10;
          if (IpcInit(0) != 0) return 11;
          ErhSetHooks(PrintReport, nullptr);
          bmRelayStart = [](const char*, const char*, const char*, const char*, int) {
            DacmnGetPtd()->maIpcHandle = IpcAttachConnectionBase(ends[0], ends[0]);
            return DacmnGetPtd()->maIpcHandle > 0 ? 1 : 0;
          };
          int peer = ends[1];
          std::thread relay([peer, key, abort] {
            std::string body;
            if (!ipt::ReadFrame(peer, &body, 60000)) return;  // MSG_OPEN
            ipt::WriteFrame(peer, ipt::MsgBody(MSG_LISTEN, {std::to_string(key), "4096", "0", "2", "2048", "0"}));
            while (ipt::ReadFrame(peer, &body, 60000) && ipt::Fields(body).at(0) != std::to_string(MSG_STOP)) {
            }
            if (abort) ipt::WriteFrame(peer, ipt::MsgBody(MSG_ABORT, {"4"}));
            close(peer);
          });
          relay.detach();
          if (BmInit("n", "", "", "", 0, 0, 1.0, -1, nullptr, 4, "", 0, "", "", "", nullptr) != 1) return 12;
          if (BmFlush() != 1) return 13;
          FsbkExit(0);
        },
        60000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("\n15:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n14:"), std::string::npos) << r.out;
  }
}

}  // namespace
