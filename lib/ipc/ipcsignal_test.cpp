// SIGPIPE and SIGINT actions: what is saved, what is put back, and the
// SIGPIPE that stays ignored after the first pair around a write.
#include "ipc/ipcsignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// A send to a gone reader on a socket (true) or a pipe pair: -1 with 3019.
bool SendToGone(bool socket) {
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
  for (const Case& c : cases) {
    for (bool socketFirst : {true, false}) {
      auto r = zt::RunInChild([&c, socketFirst] {
        sigset_t before;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        if (IpcInit(0) != 0) return 1;
        c.program();
        if (!SendToGone(socketFirst)) return 3;
        if (!SendToGone(!socketFirst)) return 5;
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

// The program's own SIGPIPE state is its own.  A SIGPIPE it left pending in
// a thread where it blocks the signal (sent by raise, pthread_kill or kill,
// or raised by a write of its own) stays pending through the library's
// failed sends and IpcTerminate: the library takes back only the one each of
// its own failed writes raised.  A thread that blocked SIGPIPE before
// IpcInit still has it blocked after IpcTerminate.  The default action is in
// force, so a pending SIGPIPE that came through would end the child.
TEST(SigPipe, TheProgramsOwnPendingAndBlockedSigPipeAreLeftAsTheyWere) {
  struct Case {
    const char* what;
    bool left;       // one is left pending
    int (*leave)();  // leaves it; 0 when it did
  } cases[] = {
      {"none pending", false, [] { return 0; }},
      {"raise", true, [] { return raise(SIGPIPE); }},
      {"pthread_kill", true, [] { return pthread_kill(pthread_self(), SIGPIPE); }},
      {"kill", true, [] { return kill(getpid(), SIGPIPE); }},
      {"a write of its own", true,
       [] {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0) return -1;
         close(fds[0]);
         bool failed = write(fds[1], "x", 1) == -1 && errno == EPIPE;
         close(fds[1]);
         return failed ? 0 : -1;
       }},
  };
  for (const Case& c : cases) {
    auto r = zt::RunInChild([&c] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      if (pthread_sigmask(SIG_BLOCK, &pipe, nullptr) != 0) return 1;
      if (IpcInit(0) != 0) return 2;
      signal(SIGPIPE, SIG_DFL);
      const bool left = c.left;
      if (c.leave() != 0) return 3;
      if (!SendToGone(true) || !SendToGone(false) || !SendToGone(true)) return 4;
      sigset_t pending;
      sigpending(&pending);
      if ((sigismember(&pending, SIGPIPE) == 1) != left) return 5;
      IpcTerminate();
      sigpending(&pending);
      if ((sigismember(&pending, SIGPIPE) == 1) != left) return 6;
      sigset_t after;
      pthread_sigmask(SIG_SETMASK, nullptr, &after);
      return sigismember(&after, SIGPIPE) == 1 ? 0 : 7;
    });
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
  }
}

// In a thread where the library blocked SIGPIPE itself (at its first write
// there), a SIGPIPE the program has pending waits for the thread to unblock
// it, and a failed write of the library takes only its own: one sent to the
// process (kill, sigqueue) stays while the write's is taken, and one queued
// to the thread with its value (pthread_sigqueue), into which the write's
// merges, is sent again as it came, also through further failed writes.
// Exactly one SIGPIPE is pending afterwards, the program's.  (raise and
// pthread_kill are left out: current kernels give them the origin of a
// write's SIGPIPE, SI_USER from this process.)
TEST(SigPipe, TheProgramsOwnSigPipeInAThreadTheLibraryShieldedStaysPending) {
  struct Case {
    const char* what;
    int (*send)();
    int code;  // si_code of the program's signal
  } cases[] = {
      {"kill", [] { return kill(getpid(), SIGPIPE); }, SI_USER},
      {"sigqueue", [] { return sigqueue(getpid(), SIGPIPE, sigval{}); }, SI_QUEUE},
      {"pthread_sigqueue", [] { return pthread_sigqueue(pthread_self(), SIGPIPE, sigval{}); }, SI_QUEUE},
  };
  for (const Case& c : cases) {
    auto r = zt::RunInChild([&c] {
      if (IpcInit(0) != 0) return 1;
      if (!SendToGone(true)) return 2;  // the library blocks SIGPIPE in this thread
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      if (sigismember(&mask, SIGPIPE) != 1) return 3;
      if (c.send() != 0) return 4;
      if (!SendToGone(false) || !SendToGone(true) || !SendToGone(false)) return 5;
      siginfo_t info;
      struct timespec none = {0, 0};
      if (sigtimedwait(&pipe, &info, &none) != SIGPIPE) return 6;  // the program's is gone
      if (info.si_code != c.code) return 7;                        // a write's took its place
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) return 8;  // a write's was left
      IpcTerminate();
      return 0;
    });
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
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
