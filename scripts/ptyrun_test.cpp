// ptyrun run as a program: the status it passes on, the output it copies,
// the arguments it hands over untouched, the terminal the program gets and
// the signals it passes on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "agentrun.h"
#include "testsupport.h"

namespace {

zt::ChildResult Ptyrun(std::vector<std::string> args) {
  args.insert(args.begin(), PTYRUN_PATH);
  return zt::RunInChild([&args]() {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 99;
  });
}

struct StatusCase {
  const char* script;
  int status;
};

TEST(Ptyrun, PassesOnTheProgramsStatus) {
  const StatusCase cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const StatusCase& c : cases) {
    zt::ChildResult r = Ptyrun({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.exitCode, c.status) << c.script << "\n" << r.out << r.err;
  }
}

// Where ptyrun's standard output and error are no terminal (a file, a pipe:
// a script's pipe into a compressor), the program writes to them directly,
// and what it writes to its terminal reaches ptyrun's standard error, never
// the standard output that carries the program's own.
TEST(Ptyrun, KeepsTheCallersOutputAndErrorWhereTheyAreNoTerminal) {
  zt::ChildResult r = Ptyrun({"/bin/sh", "-c", "echo one; echo two >&2; echo three > /dev/tty"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "one\n");
  EXPECT_EQ(r.err, "two\nthree\n");
}

// At a terminal the program's standard output and error are its own new
// terminal, whose output is copied to ptyrun's standard output as it is (a
// raw terminal adds no carriage returns).
TEST(Ptyrun, CopiesTheTerminalsOutputAsItIs) {
  zt::ProgramRun run;
  run.args = {PTYRUN_PATH, "/bin/sh", "-c", "test -t 1 && test -t 2 && echo one; echo two >&2; echo three > /dev/tty"};
  zt::ChildResult r = zt::RunInPty(run);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
}

TEST(Ptyrun, HandsTheArgumentsOverWithoutAShell) {
  zt::ChildResult r = Ptyrun({"printf", "[%s]", ";true", "a b", "$(echo x)", "'q\"", "*"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[;true][a b][$(echo x)]['q\"][*]");
}

TEST(Ptyrun, GivesTheProgramAControllingTerminal) {
  // The agents pick console mode when /dev/tty opens; RunInChild's own child
  // has no terminal at all, so only ptyrun can have given it one.
  zt::ChildResult r = Ptyrun({"/bin/sh", "-c", "test -t 0 && : </dev/tty && echo console"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "console\n");
}

// Ctrl-C at the caller's terminal, or a signal to ptyrun, reaches the
// program on its own terminal: its process group gets the signal, and
// ptyrun waits for it and passes its status on.
TEST(Ptyrun, PassesSignalsOnToTheProgram) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string script = "trap 'echo caught; exit 7' " + std::to_string(sig) + "; echo ready; while :; do :; done";
      execl(PTYRUN_PATH, PTYRUN_PATH, "/bin/sh", "-c", script.c_str(), nullptr);
      _exit(99);
    }
    close(out[1]);
    std::string got;
    bool sent = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zt::kChildTimeoutMs);
    for (;;) {
      if (!sent && got.find("ready\n") != std::string::npos) {
        kill(pid, sig);
        sent = true;
      }
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) {
        if (std::chrono::steady_clock::now() > deadline) break;
        continue;
      }
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << " " << got;
    EXPECT_EQ(got, "ready\ncaught\n");
  }
}

TEST(Ptyrun, AProgramThatCannotRunGives127AndAMessage) {
  zt::TempDir dir;
  zt::ChildResult r = Ptyrun({dir.file("missing")});
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_NE(r.err.find("cannot execute " + dir.file("missing")), std::string::npos) << r.err;
}

TEST(Ptyrun, NoProgramIsAUsageError) {
  zt::ChildResult r = Ptyrun({});
  EXPECT_EQ(r.exitCode, 125);
  EXPECT_NE(r.err.find("usage: ptyrun"), std::string::npos);
}

}  // namespace
