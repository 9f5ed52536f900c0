// fsbk's pieces around main: the order in which the buffer manager gets the
// option texts, the object name of the start record, and the exit function
// with directories still open (one whose close fails, one entry holding
// none): the process ends.
#include "bda/fsbkmain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/id/obstr.h"
#include "cmn/testing/sysfault.h"
#include "dacmn/bdabuf.h"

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
        faults.Fail(CmnSysId::closedir, EIO, 2);
        FsbkExit(0);
      },
      5000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
