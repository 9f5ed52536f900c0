// What the restore programs share around main: the restoring user, the
// report and print hooks in both modes, and the change-log provider's
// post-restore hook.
#include "rda/rdamain.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clp/clphandler.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "ipc/ipc.h"
#include "rda/rdatest.h"
#include "testsupport.h"

namespace {

// Checks the restoring user's look-up, both hooks and the provider hook against real system calls.
// The IPC test plays both ends of a socket pair in one process: it sends everything, closes the
// sending end and then reads back what arrived, in order. The console and provider tests run in a
// child, whose exit code and output carry the result.
class Main : public rt::Fixture {};

TEST_F(Main, TheRestoringUser) {
  struct Case {
    const char* ruid;  // NULL: unset
    int found;
    uid_t uid;
  };
  // "987654321" is a well-formed number expected to belong to no user; the other failing values
  // are refused before the user database is asked. "4294967295" is (uid_t)-1 and marks the upper
  // limit.
  const Case cases[] = {
      {nullptr, 1, geteuid()}, {"0", 1, 0},   {"987654321", 0, 0}, {"", 0, 0},
      {"abc", 0, 0},           {"12x", 0, 0}, {"-1", 0, 0},        {"4294967295", 0, 0},
  };
  for (const Case& c : cases) {
    if (c.ruid != nullptr)
      setenv("ZR4RUID", c.ruid, 1);
    else
      unsetenv("ZR4RUID");
    EXPECT_EQ(RdaLookupUser(), c.found) << (c.ruid != nullptr ? c.ruid : "unset");
    if (c.found) {
      ASSERT_NE(proc_uid, nullptr);
      EXPECT_EQ(proc_uid->pw_uid, c.uid);
      ASSERT_NE(proc_grp, nullptr);
      EXPECT_EQ(proc_grp->gr_gid, proc_uid->pw_gid);
    } else {
      EXPECT_EQ(proc_uid, nullptr);
    }
  }
  unsetenv("ZR4RUID");
}

// Later look-ups of other users (the owners of restored objects) leave the
// restoring user's entry as it was.
TEST_F(Main, TheUserEntryIsACopy) {
  struct passwd* other = getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no user nobody here";
  // The id is turned into text before RdaLookupUser runs, since its getpwuid call may overwrite
  // what `other` points to.
  setenv("ZR4RUID", std::to_string(other->pw_uid).c_str(), 1);
  ASSERT_EQ(RdaLookupUser(), 1);
  unsetenv("ZR4RUID");
  // Looks up root to make the library reuse its entry; a proc_uid pointing there would now name
  // root.
  ASSERT_NE(getpwuid(0), nullptr);
  EXPECT_STREQ(proc_uid->pw_name, "nobody");
  EXPECT_NE(proc_uid, getpwuid(0));
}

TEST_F(Main, ConsoleModePrintsReportsAndTexts) {
  zt::ChildResult r = zt::RunInChild([] {
    opt.ipcMode = 0;
    ErhSetHooks(RdaReportHook, RdaConsoleHook);
    ErhReport("t", ERH_SEV_WARNING, NlsPackMessage(84, 303, "u"), "rdamain_test", __LINE__);
    ErhPrint("plain\n");
    // The exit code carries the count out of the child, so 0 means the warning was not counted.
    return prof.warnings;  // nothing is counted in console mode
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "303:uplain\n");
}

// In IPC mode the reports reach the session manager unchanged, counted; a
// rising level sends the status first.
TEST_F(Main, IpcModeCountsAndForwards) {
  ASSERT_EQ(IpcInit(0), 0);
  int sv[2];
  // One end acts as the agent, the other as the session manager. Each descriptor serves for both
  // reading and writing.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RsmIpcHandle = IpcAttachConnection(sv[0], sv[0]);
  int peer = IpcAttachConnection(sv[1], sv[1]);
  opt.ipcMode = 1;
  ErhSetHooks(RdaReportHook, RdaConsoleHook);
  ErhReport("t", ERH_SEV_WARNING, NlsPackMessage(84, 110), "rdamain_test", __LINE__);
  ErhReport("t", ERH_SEV_MAJOR, NlsPackMessage(84, 111), "rdamain_test", __LINE__);
  ErhReport("t", ERH_SEV_MINOR, NlsPackMessage(84, 140), "rdamain_test", __LINE__);
  ErhReport("t", ERH_SEV_NORMAL, NlsPackMessage(84, 303, "x"), "rdamain_test", __LINE__);
  ErhPrint("line");
  // The major and the minor report make the two errors; the normal one counts as neither. The
  // level stays at major when the minor report follows.
  EXPECT_EQ(prof.warnings, 1);
  EXPECT_EQ(prof.errors, 2);
  EXPECT_EQ(prof.level, ERH_SEV_MAJOR);
  // Closing the sending end lets the loop below finish: it drains the queued messages and then
  // gets a result of 0 or less.
  IpcCloseConnection(RsmIpcHandle);
  RsmIpcHandle = -1;
  std::vector<std::string> got;
  std::vector<char> buffer(RDA_SM_BUFFER_SIZE);
  for (;;) {
    int n = ipc_receiveDataExBase(peer, buffer.data(), static_cast<int>(buffer.size()), 5);
    if (n <= 0) break;
    // Copied before the parser works on `buffer`; the rendering below uses this untouched copy.
    std::vector<char> copy(buffer.begin(), buffer.begin() + n);
    copy.push_back('\0');
    StrMsg msg{};
    int id = StrParseInitL(&msg, buffer.data(), n);
    if (id == MSG_BDASTATUS) {
      // The first field is stepped over; the second is the level, which gives "S2" for the major
      // report.
      char* now = StrParseNextL(&msg);
      (void)now;
      got.push_back(std::string("S") + StrParseNextL(&msg));
    } else {
      EXPECT_EQ(id, MSG_MSGFMT);
      got.push_back(zt::RenderPacked(std::string(copy.data(), copy.size())));
    }
  }
  // A single status appears, just before 111: the warning did not raise the level, and 140 came
  // when it was already higher.
  EXPECT_EQ(got, (std::vector<std::string>{"110:", "S2", "111:", "140:", "303:x", "line"}));
  IpcCloseConnection(peer);
  IpcTerminate();
}

TEST_F(Main, ThePostRestoreHookOfTheProvider) {
  zt::ChildResult r = zt::RunInChild([] {
    ClpRestorePostExec("/a/b");  // no provider: nothing
    setenv("ZR4_CLP_LIBRARY_PATH", CLP_TEST_PROVIDER_DIR "/libclptest_ok.so", 1);
    if (ClpLoad("/", 0, 1) != CLP_LOAD_ACTIVE) return 9;
    // Drops whatever loading the provider reported, so that a match can come only from the calls
    // after it.
    rt::Reports().clear();
    ClpRestorePostExec("/a/b");
    ClpFree();
    for (const rt::Report& rep : rt::Reports())
      if (rep.text.find("restored /a/b") != std::string::npos) return 0;
    return 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace
