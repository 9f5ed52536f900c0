// A backup's stream on fsbk's standard output and a restore's on fsrs's
// standard input, at a terminal, as an operator pipes a backup to a
// compressor, ssh or a tape tool: the stream is the whole backup and comes
// back whole, the agents' text stays on the terminal, and a standard
// descriptor that cannot carry the stream is refused before any work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agentrun.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

const std::string kFsbk = MAIN_JOB_BUILD "/da/bda/fsbk";
const std::string kFsrs = MAIN_JOB_BUILD "/da/rda/fsrs";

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

}  // namespace
