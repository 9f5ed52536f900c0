// SIGPIPE and SIGINT actions: what is saved, what is put back, and the
// SIGPIPE that stays ignored after the first pair around a write.
#include "ipc/ipcsignal.h"

#include "ipc/ipctest.h"

namespace {

void (*PipeHandler())(int) {
  struct sigaction now;
  sigaction(SIGPIPE, nullptr, &now);
  return now.sa_handler;
}

TEST(SigPipe, IgnoreSavesTheActionInForceAndEnablePutsItBack) {
  auto r = zt::RunInChild([] {
    signal(SIGPIPE, SIG_DFL);
    IpcIgnoreSigPipe();
    if (PipeHandler() != SIG_IGN || IpcOldSigPipeAction.sa_handler != SIG_DFL) return 1;
    IpcEnableSigPipe();
    if (PipeHandler() != SIG_DFL) return 2;
    // IpcInit ignores it, the pair around a write saves and restores SIG_IGN.
    IpcIgnoreSigPipe();
    IpcIgnoreSigPipe();
    IpcEnableSigPipe();
    if (PipeHandler() != SIG_IGN) return 3;
    IpcEnableSigPipe();
    return PipeHandler() == SIG_IGN ? 0 : 4;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

int NoHook(void) { return 0; }

TEST(SigIntr, InstallKeepsTheOldActionAndTheHookAndRestoreUndoesBoth) {
  auto r = zt::RunInChild([] {
    struct sigaction mine = {};
    mine.sa_handler = SIG_IGN;
    sigaction(SIGINT, &mine, nullptr);
    IpcInstallSigIntr(NoHook);
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != IpcIntrCleanup || IpcOldSigIntrAction.sa_handler != SIG_IGN) return 1;
    if (IpcPeekGlobal() == nullptr || IpcPeekGlobal()->intrHook != NoHook) return 2;
    IpcRestoreSigIntr();
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != SIG_IGN) return 3;
    return IpcPeekGlobal()->intrHook == nullptr ? 0 : 4;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
