// SIGPIPE and SIGINT actions: what is saved, what is put back, and the
// SIGPIPE that stays ignored after the first pair around a write.
#include "ipc/ipcsignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cmn/report/erh.h"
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

// A program that sets SIGPIPE's action again after IpcInit: a send to a
// peer that went away, on a socket and on a pipe pair, fails with 3019 and
// raises no signal, the SIGPIPE it caused is not left pending, the action
// in force after the sends is still the program's, and IpcTerminate leaves
// the thread's signal mask as it found it.  The program puts the default
// back by itself (unseen by the library), or through the library's own
// pair, which then saves and restores the default around each write and
// puts it back at the end.  The two sends run in either order, each order
// in a process of its own: what the first did to the thread must not stand
// in for the second.
void DefaultByItself() { signal(SIGPIPE, SIG_DFL); }
void DefaultThroughThePair() {
  signal(SIGPIPE, SIG_DFL);
  IpcIgnoreSigPipe();
  IpcEnableSigPipe();
}

TEST(SigPipe, ASendToAVanishedPeerRaisesNoSignalWhateverTheAction) {
  struct Case {
    const char* what;
    void (*program)();
    bool defaultAtExit;  // IpcTerminate leaves the default in force
  } cases[] = {
      {"the default set by the program itself", DefaultByItself, false},
      {"the default put back by the library's pair", DefaultThroughThePair, true},
  };
  // A send to a gone reader on a socket (true) or a pipe pair: -1 with 3019.
  auto sendToGone = [](bool socket) {
    int fds[2];
    const int made = socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC);
    if (made != 0) return false;
    int handle;
    if (socket) {
      close(fds[1]);
      handle = IpcAttachConnectionBase(fds[0], fds[0]);
    } else {
      close(fds[0]);
      IpcEntry* pipeEntry = IpcEntryCreate(IpcPeekInstance());
      pipeEntry->type = IPC_TYPE_PIPE;
      pipeEntry->pipeWriteFd = fds[1];
      handle = pipeEntry->handle;
    }
    ErhClear(ipt::kTestSource, __LINE__);
    return IpcSendData(handle, "x", 1) == -1 && ErhGetError() == IPC_ERR_EPIPE;
  };
  for (const Case& c : cases) {
    for (bool socketFirst : {true, false}) {
      auto r = zt::RunInChild([&c, &sendToGone, socketFirst] {
        sigset_t before;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        if (IpcInit(0) != 0) return 1;
        c.program();
        if (!sendToGone(socketFirst)) return 3;
        if (!sendToGone(!socketFirst)) return 5;
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) return 6;
        if (PipeHandler() != SIG_DFL) return 8;
        IpcTerminate();
        if (c.defaultAtExit && PipeHandler() != SIG_DFL) return 9;
        sigset_t after;
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        return sigismember(&after, SIGPIPE) == sigismember(&before, SIGPIPE) ? 0 : 7;
      });
      const std::string what = std::string(c.what) + (socketFirst ? ", the socket first" : ", the pipe pair first");
      EXPECT_EQ(r.signal, 0) << what;
      EXPECT_EQ(r.exitCode, 0) << what << ": " << r.err;
    }
  }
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
