// ptyrun run as a program: the status it passes on, the output it copies,
// the arguments it hands over untouched, and the terminal the program gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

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

TEST(Ptyrun, CopiesTheTerminalsOutputAsItIs) {
  // Standard output and error both reach the terminal; a raw terminal adds
  // no carriage returns.
  zt::ChildResult r = Ptyrun({"/bin/sh", "-c", "echo one; echo two >&2"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_EQ(r.err, "");
}

TEST(Ptyrun, HandsTheArgumentsOverWithoutAShell) {
  zt::ChildResult r = Ptyrun({"printf", "[%s]", ";true", "a b", "$(echo x)", "'q\"", "*"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[;true][a b][$(echo x)]['q\"][*]");
}

TEST(Ptyrun, GivesTheProgramAControllingTerminal) {
  // The agents pick console mode when /dev/tty opens; RunInChild's own child
  // has no terminal at all, so only ptyrun can have given it one.
  zt::ChildResult r = Ptyrun({"/bin/sh", "-c", "test -t 0 && test -t 1 && : </dev/tty && echo console"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "console\n");
}

TEST(Ptyrun, AProgramThatCannotRunGives127AndAMessage) {
  zt::TempDir dir;
  zt::ChildResult r = Ptyrun({dir.file("missing")});
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_NE(r.out.find("cannot execute " + dir.file("missing")), std::string::npos) << r.out;
}

TEST(Ptyrun, NoProgramIsAUsageError) {
  zt::ChildResult r = Ptyrun({});
  EXPECT_EQ(r.exitCode, 125);
  EXPECT_NE(r.err.find("usage: ptyrun"), std::string::npos);
}

}  // namespace
