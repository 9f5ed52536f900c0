// The signal jump and the command-mode interrupt handler.
#include "cmn/os/cmnsignal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "cmn/app/clicmdmode.h"
#include "cmn/testing/cmntest.h"

namespace {

// Runs each handler in zt::ChildChecks, because both change process-wide signal state. One test
// follows a signal through the jump back to sigsetjmp, the other checks that SIGINT merely sets a
// flag.
TEST(CmnSignal, SignalBecomesAJump) {
  auto r = zt::ChildChecks([] {
    // Returns 0 when called directly and the signal number after the jump; the 1 saves the signal
    // mask, so the jump also unblocks SIGUSR1.
    int got = sigsetjmp(__zr4_exception_env, 1);
    if (got == 0) {
      signal(SIGUSR1, CmnSignalToException);
      raise(SIGUSR1);
      ADD_FAILURE() << "no jump";
    }
    EXPECT_EQ(got, SIGUSR1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("UX Signal received: 10!"), std::string::npos) << r.trace;
}

TEST(CmnSignal, CommandModeInterruptKeepsTheProcessAlive) {
  auto r = zt::ChildChecks([] {
    CliSetCommandModeIntr();
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, CliCommandModeIntr);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
    commandModeSet = 0;
    raise(SIGINT);
    EXPECT_EQ(commandModeSet, 1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
