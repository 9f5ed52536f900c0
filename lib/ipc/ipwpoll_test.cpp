// The poll set: registration, result bits (hang-up and errors count as
// readable and writable), unregistered variables, growth of the context's
// array, the one-descriptor wait, the repetition after a signal and a failed
// poll (faults through the system-call table).
#include "ipc/ipwpoll.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "ipc/ipctest.h"

namespace {

// Checks the poll set against real pipes and a socket pair, and injects poll faults where a signal
// or a failed call is needed. The tests on the PollSet fixture register variables, call IpcSelect
// and then read each variable's bits, with sets that share the context's array. Pipe owns both its
// descriptors and closes those not set to -1, so a test that closes one early must overwrite it.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    if (fd[0] != -1) close(fd[0]);
    if (fd[1] != -1) close(fd[1]);
  }
};

class PollSet : public ipt::IpcFixture {};

TEST_F(PollSet, ReadyAndIdleDescriptorsAndVariablesNotInTheSet) {
  Pipe a, b;
  IpcPollSet set = {nullptr, 0};
  IpcPollVar va = {a.fd[0], 0}, vb = {b.fd[0], 0}, none = {-1, 0}, outside = {a.fd[0], 0};
  ipw_poll_add(&set, &va, IPW_POLL_READ);
  ipw_poll_add(&set, &none, IPW_POLL_READ);
  ipw_poll_add(&set, &vb, IPW_POLL_READ);
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(va.slot, 1);
  EXPECT_EQ(vb.slot, 2);
  EXPECT_EQ(none.slot, 0);
  ASSERT_EQ(write(b.fd[1], "x", 1), 1);
  EXPECT_EQ(IpcSelect(&set, 1000), 1);
  EXPECT_EQ(ipw_poll_revents(&set, &va), 0);
  EXPECT_EQ(ipw_poll_revents(&set, &vb), IPW_POLL_READ);
  EXPECT_EQ(ipw_poll_isset(&set, &vb, IPW_POLL_READ), 1);
  EXPECT_EQ(ipw_poll_isset(&set, &vb, IPW_POLL_WRITE | IPW_POLL_ERROR), 0);
  // Not registered, or another descriptor in the slot: -1, and not set.
  EXPECT_EQ(ipw_poll_revents(&set, &none), -1);
  EXPECT_EQ(ipw_poll_revents(&set, &outside), -1);
  // Slot 2 is in range but holds the other pipe's descriptor, so the comparison of descriptors
  // rejects it.
  outside.slot = 2;
  EXPECT_EQ(ipw_poll_revents(&set, &outside), -1);
  // One past the count of 2: rejected by the range check before the array is read.
  outside.slot = 3;
  EXPECT_EQ(ipw_poll_revents(&set, &outside), -1);
  EXPECT_EQ(ipw_poll_isset(&set, &outside, IPW_POLL_READ), 0);
}

TEST_F(PollSet, HangUpIsReadableAndWritableAndAnInvalidDescriptorAnError) {
  Pipe a, b;
  close(a.fd[1]);
  a.fd[1] = -1;
  // The number is kept to register a closed descriptor; nothing may open a descriptor before
  // IpcSelect, or the number could be reused and be valid again.
  int closedFd = b.fd[0];
  close(b.fd[0]);
  b.fd[0] = -1;
  IpcPollSet set = {nullptr, 0};
  IpcPollVar hup = {a.fd[0], 0}, nval = {closedFd, 0};
  ipw_poll_add(&set, &hup, IPW_POLL_READ);
  ipw_poll_add(&set, &nval, IPW_POLL_READ);
  // poll reports POLLHUP and POLLNVAL even though only read events were asked for, and both
  // entries count in its result.
  EXPECT_EQ(IpcSelect(&set, 1000), 2);
  EXPECT_EQ(ipw_poll_revents(&set, &hup), IPW_POLL_READ | IPW_POLL_WRITE);
  EXPECT_EQ(ipw_poll_revents(&set, &nval), IPW_POLL_READ | IPW_POLL_WRITE | IPW_POLL_ERROR);
}

TEST_F(PollSet, InterestBitsChooseTheEvents) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  IpcPollSet set = {nullptr, 0};
  IpcPollVar rd = {sv[0], 0}, wr = {sv[0], 0};
  ipw_poll_add(&set, &rd, IPW_POLL_READ);
  ipw_poll_add(&set, &wr, IPW_POLL_WRITE);
  EXPECT_EQ(inst_->pollHolder.fds[0].events, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
  EXPECT_EQ(inst_->pollHolder.fds[1].events, POLLOUT | POLLWRNORM | POLLWRBAND);
  // A fresh socket pair has room to send and nothing to read, so only the second entry is
  // signalled.
  EXPECT_EQ(IpcSelect(&set, 0), 1);
  EXPECT_EQ(ipw_poll_revents(&set, &rd), 0);
  EXPECT_EQ(ipw_poll_revents(&set, &wr), IPW_POLL_WRITE);
  EXPECT_EQ(ipw_poll_fd(sv[0], IPW_POLL_WRITE, 0), IPW_POLL_WRITE);
  EXPECT_EQ(ipw_poll_fd(sv[0], IPW_POLL_READ, 0), 0);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(PollSet, TheContextArrayGrowsByDoublingAndKeepsItsSlots) {
  // Sized once and never grown, because moving elements would copy a Pipe and the old one's
  // destructor would close descriptors still in use.
  std::vector<Pipe> pipes(9);
  std::vector<IpcPollVar> vars;
  for (auto& p : pipes) vars.push_back({p.fd[0], 0});
  IpcPollSet set = {nullptr, 0};
  for (auto& v : vars) ipw_poll_add(&set, &v, IPW_POLL_READ);
  // Growth comes at the 1st, 5th and 9th registration: 0 to 4, 4 to 8, 8 to 16.
  EXPECT_EQ(inst_->pollHolder.capacity, 16);
  ASSERT_EQ(write(pipes[8].fd[1], "x", 1), 1);
  EXPECT_EQ(IpcSelect(&set, 1000), 1);
  for (size_t i = 0; i < vars.size(); i++) {
    EXPECT_EQ(vars[i].slot, (int)i + 1);
    EXPECT_EQ(ipw_poll_isset(&set, &vars[i], IPW_POLL_READ), i == 8 ? 1 : 0) << i;
  }
  // A new set of the same context reuses the array.
  struct pollfd* before = inst_->pollHolder.fds;
  IpcPollSet again = {nullptr, 0};
  // The new count of 0 makes this write entry 0 again, with capacity 16 already there, so nothing
  // is reallocated.
  ipw_poll_add(&again, &vars[0], IPW_POLL_READ);
  EXPECT_EQ(inst_->pollHolder.fds, before);
  EXPECT_EQ(vars[0].slot, 1);
}

TEST(PollSetArgs, CallerErrorsAreTracedAndAddNothing) {
  auto r = ipt::Traced([] {
    IpcPollVar v = {0, 0};
    ipw_poll_add(nullptr, &v, IPW_POLL_READ);
    IpcPollSet set = {nullptr, 0};
    ipw_poll_add(&set, nullptr, IPW_POLL_READ);
    ipw_poll_add(&set, &v, 0);
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(v.slot, 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.unexpected, "invalid arguments: poll:"), 3) << r.unexpected;
  EXPECT_NE(r.unexpected.find("events:0"), std::string::npos) << r.unexpected;
}

TEST(PollSetTrace, Level260ListsTheRegisteredAndTheSignalledDescriptors) {
  auto r = ipt::Traced([] {
    Pipe a;
    // The byte makes poll return 1; the signalled list is traced only for a result above 0.
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    EXPECT_EQ(ipw_poll_fd(a.fd[0], IPW_POLL_READ, 0), IPW_POLL_READ);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("timeoutMsec:0"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[ipc_poll_dump] method:poll, count:1"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[ipc_poll_dump] fds: s:"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[ipc_poll_dump_signalled] fds: s:"), std::string::npos) << r.trace;
}

// IpcSelect on an idle pipe whose first poll is interrupted: "<result>
// <errno> <polls>".
std::string SelectInterrupted(int oracle) {
  Pipe a;
  // An empty private holder: the first registration allocates four entries, which this function
  // must free itself.
  IpcPollHolder holder = {0, nullptr};
  IpcPollSet set = {&holder, 0};
  IpcPollVar v = {a.fd[0], 0};
  ipw_poll_add(&set, &v, IPW_POLL_READ);
  zt::SysFaults faults;
  faults.Interrupt(CmnSysId::poll);
  cmnDefine_ORACLE_SIGNALS = oracle;
  errno = 0;
  int rc = IpcSelect(&set, 0);
  int err = rc < 0 ? errno : 0;
  cmnDefine_ORACLE_SIGNALS = 0;
  safe_free(holder.fds, ipt::kTestSource, __LINE__);
  return std::to_string(rc) + " " + std::to_string(err) + " " + std::to_string(faults.Calls(CmnSysId::poll));
}

TEST(PollSelect, AnInterruptedPollFailsUnlessTheSwitchIsSet) {
  EXPECT_EQ(SelectInterrupted(0), "-1 " + std::to_string(EINTR) + " 1");
  // The first poll is interrupted, the repeated one times out at once and gives 0: two calls.
  EXPECT_EQ(SelectInterrupted(1), "0 0 2");
}

TEST(PollSelect, AFailedPollIsPassedOnWithItsErrno) {
  Pipe a;
  zt::SysFaults faults;
  faults.Fail(CmnSysId::poll, ENOMEM, 1, 2);
  cmnDefine_ORACLE_SIGNALS = 1;  // only EINTR is repeated
  errno = 0;
  // ipw_poll_fd returns before reading result bits, so this -1 is poll's own, and IpcSelect
  // restores errno after its trace output.
  EXPECT_EQ(ipw_poll_fd(a.fd[0], IPW_POLL_READ, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  cmnDefine_ORACLE_SIGNALS = 0;
  EXPECT_EQ(IpcWaitFd(a.fd[0], 0), -1);
  // One call for each of the two waits shows that neither repeated the failed poll.
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 2);
}

}  // namespace
