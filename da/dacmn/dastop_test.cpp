// The stop signals of an agent: the handler notes the first signal and
// gives the next one its default action; the agent's look ends it through
// its exit function with 4 (or the code it gave), but not once it is
// ending; a forked child gets the default actions back.  Each case runs in a child process.
#include "dacmn/dastop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport.h"

namespace {

// An exit function: the code it was given as exit status 40 + code.
[[noreturn]] void Leave(int code) { _exit(40 + code); }

void Ignored(int) {}

TEST(DaStop, TheFirstSignalIsNotedAndTheAgentEndsWhereItLooks) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    zt::ChildResult r = zt::RunInChild([sig]() {
      if (DaStopCatch(Leave) != 0) return 1;
      DaStopPoll();  // nothing caught: returns
      if (DaStopSignal() != 0) return 2;
      raise(sig);
      if (DaStopSignal() != sig) return 3;
      DaStopPoll();
      return 4;  // not reached
    });
    EXPECT_EQ(r.exitCode, 44) << r.err;
  }
  EXPECT_STREQ(DaStopSignalName(SIGINT), "SIGINT");
  EXPECT_STREQ(DaStopSignalName(SIGTERM), "SIGTERM");
  EXPECT_STREQ(DaStopSignalName(SIGHUP), ("signal " + std::to_string(SIGHUP)).c_str());
}

// The restore ends with the code of an aborted restore, the code it gave.
TEST(DaStop, TheAgentEndsWithTheCodeItGave) {
  zt::ChildResult r = zt::RunInChild([]() {
    if (DaStopCatch(Leave, 1) != 0) return 1;
    raise(SIGTERM);
    DaStopPoll();
    return 2;
  });
  EXPECT_EQ(r.exitCode, 41) << r.err;
}

TEST(DaStop, ASecondSignalEndsTheProcessAtOnce) {
  zt::ChildResult r = zt::RunInChild([]() {
    if (DaStopCatch(Leave) != 0) return 1;
    raise(SIGINT);
    raise(SIGINT);
    return 2;
  });
  EXPECT_EQ(r.signal, SIGINT);
}

TEST(DaStop, NothingEndsTheAgentOnceItIsEnding) {
  zt::ChildResult r = zt::RunInChild([]() {
    if (DaStopCatch(Leave) != 0) return 1;
    DaStopEnding();
    raise(SIGTERM);
    DaStopPoll();
    return DaStopSignal() == SIGTERM ? 0 : 2;
  });
  EXPECT_EQ(r.exitCode, 0);
}

// The agent's handler goes back to the default in a child; a handler of
// another's is left alone.
TEST(DaStop, AChildGetsTheDefaultActionsBack) {
  zt::ChildResult r = zt::RunInChild([]() {
    if (DaStopCatch(Leave) != 0) return 1;
    signal(SIGHUP, Ignored);
    struct sigaction other = {};
    other.sa_handler = Ignored;
    sigaction(SIGTERM, &other, nullptr);
    DaStopForChild();
    struct sigaction now = {};
    sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler != Ignored) return 2;
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != SIG_DFL) return 3;
    raise(SIGINT);
    return 4;
  });
  EXPECT_EQ(r.signal, SIGINT);
}

}  // namespace
