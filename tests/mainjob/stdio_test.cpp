// A backup's stream on fsbk's (and dvbk's) standard output and a restore's
// on fsrs's standard input, as an operator pipes a backup to a compressor,
// ssh or a tape tool: whichever name the shell user gives the standard
// descriptor, the stream is the whole backup and comes back whole, the
// agents' text stays out of it, and a standard descriptor that cannot
// carry the stream is refused before any work; without a terminal an agent
// needs a session manager's connection; the restore's input is opened after
// its pre-execution script.  The backup output's life (when it is made,
// what stands at it after each way a run ends, at a terminal and from a
// script) is the table of output_test.cpp.  The agents run from this build
// with its install root (ZELT_ROOT), whose scripts folder takes the test's
// scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agentrun.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

const std::string kFsbk = MAIN_JOB_BUILD "/da/bda/fsbk";
const std::string kFsrs = MAIN_JOB_BUILD "/da/rda/fsrs";
const std::string kDvbk = MAIN_JOB_BUILD "/da/bda/dvbk";
const std::string kDvrs = MAIN_JOB_BUILD "/da/rda/dvrs";
const std::string kDirlst = MAIN_JOB_BUILD "/da/bda/dirlst";
// Where the agents of this build look for the scripts they run.
const std::string kScripts = ZELT_ROOT_DIR "/opt/zelt/lbin";

// `script` run by /bin/sh on a terminal of its own (the agents run in
// console mode); the agents' environment as the main job gives it.
zt::ChildResult OnTerminal(const std::string& script) {
  zt::ProgramRun run;
  run.args = {"/bin/sh", "-c", script};
  run.env = {"ZR4DABLOCKSIZE=65536", "ZR4DABLOCKSPERDA", "ZR4DBG", zt::AgentSanitizerEnv()};
  return zt::RunInPty(run, 60000);
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A small tree with a few kinds of object.
void MakeTree(const std::string& tree);

// The tree `dir`/tree made, and the backup's command line for it without
// its -output.
std::string BackupOfTree(const zt::TempDir& dir) {
  std::string tree = dir.file("tree");
  MakeTree(tree);
  return kFsbk + " -vol " + Quoted(zt::MountOf(tree)) + " -trees " + Quoted(tree);
}

void MakeTree(const std::string& tree) {
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
  zt::WriteFile(tree + "/small", "small file\n");
  std::string big;
  for (int i = 0; i < 300000; i++) big += static_cast<char>('a' + i % 23);
  zt::WriteFile(tree + "/sub/big", big);
  ASSERT_EQ(symlink("sub/big", (tree + "/link").c_str()), 0);
  ASSERT_EQ(link((tree + "/small").c_str(), (tree + "/sub/hard").c_str()), 0);
}

// The backup's stream named as the agent's standard output (or error) in
// the ways a shell user names it, into a file, into a pipe, and straight
// into the restore's standard input: every case ends with 0 on both sides,
// the restored tree equals the tree, and the text of both agents is on the
// terminal, never in the stream (a stream file begins with a block, which
// no text does).
TEST(Stdio, AStreamOnStandardOutputComesBackWhole) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir), tree = dir.file("tree");
  struct Case {
    const char* name;
    std::string output;  // the -output word
    std::string tail;    // what the shell does with the agent's descriptors
    bool pipeToRestore;  // the stream goes straight into fsrs -input /dev/stdin
  } cases[] = {
      {"/dev/stdout into a file", "/dev/stdout", "> img", false},
      {"/dev/fd/1 into a pipe", "/dev/fd/1", "| cat > img", false},
      {"/dev/stderr into a file", "/dev/stderr", "2> img", false},
      {"/proc/self/fd/1 into the restore", "/proc/self/fd/1", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = dir.file(std::string("w") + std::to_string(&c - cases));
    std::string restore = work + "/restore";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(restore.c_str(), 0700), 0);
    std::string restoreFrom = " -trees " + Quoted(tree) + " -as " + Quoted(restore);
    std::string script = "cd " + Quoted(work) + " || exit 9; ";
    if (c.pipeToRestore) {
      script += "{ " + backup + " -output " + c.output + "; echo $? > bk; } | { " + kFsrs +
                " -input /dev/stdin" + restoreFrom + "; echo $? > rs; }";
    } else {
      script += "{ " + backup + " -output " + c.output + " " + c.tail + "; echo $? > bk; } && " + kFsrs +
                " -input img" + restoreFrom + "; echo $? > rs";
    }
    zt::ChildResult r = OnTerminal(script);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(zt::ReadFile(work + "/bk"), "0\n") << r.out;
    EXPECT_EQ(zt::ReadFile(work + "/rs"), "0\n") << r.out;
    EXPECT_NE(r.out.find("COMPLETED backup"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("COMPLETED restore"), std::string::npos) << r.out;
    EXPECT_EQ(zt::CompareTrees(tree, restore), "");
    if (!c.pipeToRestore) {
      std::string img = zt::ReadFile(work + "/img");
      EXPECT_EQ(img.size() % 65536, 0u) << img.size();
      EXPECT_EQ(img.find("COMPLETED"), std::string::npos) << "the agent's text is in the stream";
    }
  }
}

// A standard descriptor that cannot carry the stream is refused before any
// work, with a clear error and 4: the terminal itself (for the backup's
// output and the restore's input), and an output that is both the standard
// output and the standard error (the agent's text would go into the
// stream).  Nothing is written.
TEST(Stdio, AStandardDescriptorThatCannotCarryTheStreamIsRefused) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir), tree = dir.file("tree");
  struct Case {
    const char* name;
    std::string command;
    std::string why;
    std::string textIn;  // the file that takes the agent's text, "" the terminal
  } cases[] = {
      {"the backup's output on the terminal", backup + " -output /dev/stdout",
       "/dev/stdout is a terminal, which cannot hold the stream", ""},
      {"the backup's output with the text", backup + " -output /dev/stdout > both 2>&1",
       "/dev/stdout is both the standard output and the standard error", "both"},
      {"the restore's input from the terminal",
       kFsrs + " -input /dev/stdin -trees " + Quoted(tree) + " -as " + Quoted(dir.file("r")),
       "/dev/stdin is a terminal, which cannot give the stream", ""},
  };
  ASSERT_EQ(mkdir(dir.file("r").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ChildResult r = OnTerminal("cd " + Quoted(dir.path()) + " || exit 9; " + c.command + "; echo rc=$?");
    EXPECT_NE(r.out.find("rc=4"), std::string::npos) << r.out;
    std::string text = c.textIn.empty() ? r.out : zt::ReadFile(dir.file(c.textIn));
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_EQ(text.find("COMPLETED"), std::string::npos) << text;
  }
  EXPECT_EQ(access(dir.file("r/small").c_str(), F_OK), -1) << "the restore ran";
  // The default output /dev/null with all the agent's text thrown away
  // there too is no such case.
  zt::ChildResult quiet = OnTerminal(backup + " > /dev/null 2>&1; echo rc=$?");
  EXPECT_NE(quiet.out.find("rc=0"), std::string::npos) << quiet.out;
}

// A script in the agents' scripts folder of this build's install root, named
// for this process, removed again with the object.
class Script {
 public:
  Script(const std::string& name, const std::string& body) {
    name_ = "stdio-" + std::to_string(getpid()) + "-" + name;
    EXPECT_TRUE(zt::InTestArea(kScripts)) << kScripts;
    std::filesystem::create_directories(kScripts);
    zt::WriteFile(path(), "#!/bin/sh\n" + body);
    chmod(path().c_str(), 0755);
  }
  ~Script() { unlink(path().c_str()); }
  // The -pre_exec value: the script's name and its arguments.
  std::string With(const std::string& args) const { return Quoted(name_ + " " + args); }

 private:
  std::string path() const { return kScripts + "/" + name_; }
  std::string name_;
};

// Without a terminal an agent whose descriptors 0 and 1 cannot be a session
// manager's connection (a file, a pipe, /dev/null: no socket) says so on its
// standard error and ends before it writes anything there: fsbk, dvbk, fsrs
// and dvrs with 4, dirlst with 3.
TEST(Stdio, WithoutATerminalAnAgentNeedsASessionManagersConnection) {
  zt::TempDir dir;
  struct Case {
    std::string program;
    int code;
  } cases[] = {{kFsbk, 4}, {kDvbk, 4}, {kDirlst, 3}, {kFsrs, 4}, {kDvrs, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string out = dir.file("out"), err = dir.file("err");
    zt::ChildResult r = zt::RunInChild([&] {
      setsid();
      zt::ApplyEnvironment({zt::AgentSanitizerEnv()});
      int in = open("/dev/null", O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) return 90;
      execl(c.program.c_str(), c.program.c_str(), "-vol", "/", nullptr);
      return 91;
    });
    EXPECT_EQ(r.exitCode, c.code) << zt::ReadFile(err);
    EXPECT_EQ(zt::ReadFile(out), "") << "the agent wrote on its standard output";
    EXPECT_NE(zt::ReadFile(err).find("expects a session manager or a terminal"), std::string::npos)
        << zt::ReadFile(err);
  }
}

// ---- The restore's input --------------------------------------------------------------

// The restore's input is opened where its buffer manager starts, after its
// pre-execution script: a script that puts the stream in place (from
// yesterday's folder, say) gets it restored.  Without -input the restore
// says that -input FILE is missing.
TEST(Stdio, TheRestoresInputIsOpenedAfterItsPreExecutionScript) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir);
  zt::ChildResult b = OnTerminal(backup + " -output " + Quoted(dir.file("staged")) + "; echo rc=$?");
  ASSERT_NE(b.out.find("rc=0"), std::string::npos) << b.out;
  Script stage("stage.sh", "mv -- \"$1\" \"$2\"\n");
  std::string restore = dir.file("restore");
  ASSERT_EQ(mkdir(restore.c_str(), 0700), 0);
  zt::ChildResult r = OnTerminal(kFsrs + " -pre_exec " + stage.With(dir.file("staged") + " " + dir.file("in.img")) +
                                 " -input " + Quoted(dir.file("in.img")) + " -trees " + Quoted(dir.file("tree")) +
                                 " -as " + Quoted(restore) + "; echo rc=$?");
  EXPECT_NE(r.out.find("rc=0"), std::string::npos) << r.out;
  EXPECT_EQ(zt::CompareTrees(dir.file("tree"), restore), "");

  zt::ChildResult none = OnTerminal(kFsrs + " -trees " + Quoted(dir.file("tree")) + " -as " + Quoted(restore) +
                                    "; echo rc=$?");
  EXPECT_NE(none.out.find("-input FILE is missing"), std::string::npos) << none.out;
  EXPECT_EQ(none.out.find("rc=0"), std::string::npos) << none.out;
}

}  // namespace
