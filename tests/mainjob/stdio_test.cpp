// A backup's stream on fsbk's (and dvbk's) standard output and a restore's
// on fsrs's standard input, as an operator pipes a backup to a compressor,
// ssh or a tape tool, at a terminal and from a script: the stream is the
// whole backup and comes back whole, the agents' text stays out of it, and
// a standard descriptor that cannot carry the stream is refused before any
// work.  And when the output is made: where the buffer manager starts,
// after the pre-execution script and the volume check, so that a run that
// fails or is stopped before leaves yesterday's backup as it was, a script
// that prepares the output is not defeated, and a failed append never cuts
// what the file held.  The agents run from this build with its install
// root (ZELT_ROOT), whose scripts folder takes the test's scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agentrun.h"
#include "hungfuse.h"
#include "loopdev.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

const std::string kFsbk = MAIN_JOB_BUILD "/da/bda/fsbk";
const std::string kFsrs = MAIN_JOB_BUILD "/da/rda/fsrs";
const std::string kDvbk = MAIN_JOB_BUILD "/da/bda/dvbk";
const std::string kDvrs = MAIN_JOB_BUILD "/da/rda/dvrs";
const std::string kDirlst = MAIN_JOB_BUILD "/da/bda/dirlst";
const std::string kPtyrun = MAIN_JOB_BUILD "/scripts/ptyrun";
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

// ---- When the output is made ------------------------------------------------------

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

// The restore of the stream in `img` into a new folder of `dir`: "" when
// fsrs ended with 0 and the folder equals the tree, else what differed.
std::string RestoredEqual(const zt::TempDir& dir, const std::string& img, const std::string& name) {
  std::string restore = dir.file(name);
  if (mkdir(restore.c_str(), 0700) != 0) return "no folder " + restore;
  zt::ChildResult r = OnTerminal(kFsrs + " -input " + Quoted(img) + " -trees " + Quoted(dir.file("tree")) + " -as " +
                                 Quoted(restore) + "; echo rc=$?");
  if (r.out.find("rc=0") == std::string::npos) return "fsrs failed: " + r.out;
  return zt::CompareTrees(dir.file("tree"), restore);
}

const std::string kYesterday = "yesterday's backup, which no failed run may touch\n";

// A run that fails or is stopped before its stream begins leaves an existing
// output byte for byte as it was: the volume check fails (exit 1), or Ctrl-C
// comes in the counting pass (here sent by the pre-execution script, taken
// at the pass's first stat: exit 4, and the report says the output was not
// touched).
TEST(Stdio, ARunThatEndsBeforeItsStreamLeavesTheOutputAsItWas) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir), tree = dir.file("tree");
  Script stop("stop.sh", "kill -INT $PPID\n");
  struct Case {
    const char* name;
    std::string command;
    const char* rc;
    const char* says;
  } cases[] = {
      {"the volume check fails",
       kFsbk + " -vol " + Quoted(dir.file("nonexistent")) + " -trees " + Quoted(tree) + " -output last.img", "rc=1",
       "ABORTED or FAILED backup"},
      {"Ctrl-C in the counting pass", backup + " -pre_exec " + stop.With("") + " -output last.img", "rc=4",
       "last.img was not touched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::WriteFile(dir.file("last.img"), kYesterday);
    zt::ChildResult r = OnTerminal("cd " + Quoted(dir.path()) + " || exit 9; " + c.command + "; echo rc=$?");
    EXPECT_NE(r.out.find(c.rc), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(zt::ReadFile(dir.file("last.img")), kYesterday) << r.out;
  }
}

// A pre-execution script that rotates the last backup (renames the output
// away) gets today's stream at the output path, a new file, and the old one
// keeps its bytes under its new name.
TEST(Stdio, APreExecutionScriptThatRotatesTheOutputGetsTodaysStreamAtThePath) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir);
  std::string img = dir.file("etc.img");
  zt::WriteFile(img, kYesterday);
  Script rotate("rotate.sh", "mv -- \"$1\" \"$1.1\"\n");
  zt::ChildResult r = OnTerminal(backup + " -pre_exec " + rotate.With(img) + " -output " + Quoted(img) + "; echo rc=$?");
  EXPECT_NE(r.out.find("rc=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COMPLETED backup"), std::string::npos) << r.out;
  EXPECT_EQ(zt::ReadFile(img + ".1"), kYesterday);
  EXPECT_EQ(RestoredEqual(dir, img, "restore"), "");
}

// A pre-execution script that mounts the target disk on the output's folder
// gets the stream written onto that disk, and the old file under the mount
// point keeps its bytes.  In a child with a mount namespace of its own
// (skipped where that or the mount is refused); the restore runs in the
// child, where the mount is.
TEST(Stdio, APreExecutionScriptThatMountsTheOutputsFolderGetsTheStreamOnTheMount) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir);
  std::string bk = dir.file("bk"), img = dir.file("bk/etc.img");
  ASSERT_EQ(mkdir(bk.c_str(), 0755), 0);
  zt::ChildResult can = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    return mount("zelt-test", bk.c_str(), "tmpfs", 0, "size=64m") == 0 ? 0 : 78;
  });
  if (can.exitCode != 0) GTEST_SKIP() << "no tmpfs mount in a namespace of its own here";
  zt::WriteFile(img, kYesterday);
  Script mounter("mount.sh", "mount -t tmpfs -o size=64m zelt-test \"$1\"\n");
  zt::ChildResult r = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    zt::ChildResult b =
        OnTerminal(backup + " -pre_exec " + mounter.With(bk) + " -output " + Quoted(img) + "; echo rc=$?");
    printf("%s\n", b.out.c_str());
    if (b.out.find("rc=0") == std::string::npos) return 10;
    struct stat below, on;
    if (stat(dir.path().c_str(), &below) != 0 || stat(img.c_str(), &on) != 0) return 11;
    if (below.st_dev == on.st_dev) return 12;  // the stream is not on the mount
    std::string differs = RestoredEqual(dir, img, "restore");
    printf("%s\n", differs.c_str());
    return differs.empty() ? 0 : 13;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::ReadFile(img), kYesterday) << "the file under the mount point changed";
}

// An append of the stream to an archive that fails (the file-size limit:
// EFBIG) keeps every byte the archive held before: the file is cut back to
// the whole blocks of this run, never below where the run began.
TEST(Stdio, AnAppendThatFailsKeepsTheBytesTheFileHeld) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir);
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  zt::WriteFile(dir.file("tree/huge"), big);
  std::string before(5000022, '\0');
  for (size_t i = 0; i < before.size(); i++) before[i] = static_cast<char>('A' + i % 26);
  zt::WriteFile(dir.file("archive"), before);
  zt::ChildResult r = OnTerminal("cd " + Quoted(dir.path()) + " || exit 9; ulimit -f 7000; " + backup +
                                 " -output /dev/stdout >> archive; echo rc=$?");
  EXPECT_NE(r.out.find("rc=4"), std::string::npos) << r.out;
  std::string after = zt::ReadFile(dir.file("archive"));
  ASSERT_GE(after.size(), before.size()) << r.out;
  EXPECT_TRUE(after.compare(0, before.size(), before) == 0) << "the archive's own bytes changed";
  EXPECT_EQ((after.size() - before.size()) % 65536, 0u) << after.size();
}

// dvbk's stream on its standard output into a file: its text goes to the
// standard error from its first word, so the file is the stream alone and
// dvrs restores the section equal onto another device.
TEST(Stdio, DvbksStreamOnStandardOutputRestoresEqual) {
  zt::TempDir dir;
  zt::LoopDevices devices(dir);
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>("raw volume "[i % 11] + i / 4096 % 3);
  const zt::LoopDevice* from = devices.Add(bytes);
  if (from == nullptr) GTEST_SKIP() << devices.why();
  const zt::LoopDevice* to = devices.Add(std::string(bytes.size(), '\0'));
  ASSERT_NE(to, nullptr) << devices.why();
  zt::ChildResult r = OnTerminal("cd " + Quoted(dir.path()) + " || exit 9; " + kDvbk + " -section disk=" +
                                 from->path() + " -output /dev/stdout > so.img; echo bk=$?; " + kDvrs +
                                 " -raw -section disk -as " + to->path() + " -input so.img; echo rs=$?");
  EXPECT_NE(r.out.find("bk=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rs=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COMPLETED"), std::string::npos) << "the text is not on the terminal: " << r.out;
  std::string img = zt::ReadFile(dir.file("so.img"));
  EXPECT_EQ(img.size() % 65536, 0u) << img.size();
  EXPECT_EQ(img.find("COMPLETED"), std::string::npos) << "the agent's text is in the stream";
  EXPECT_TRUE(to->Contents() == bytes) << "the section did not come back equal";
}

// The README's pipe from a script, cron or a service, where there is no
// terminal (setsid, standard input from /dev/null): under ptyrun the agent
// has a terminal, the stream goes through the pipe whole and fsrs restores
// it equal, and the agent's text is on the script's standard error; run
// without ptyrun the agent says on its standard error that it expects a
// session manager or a terminal and ends with 4 before it writes anything.
TEST(Stdio, TheReadmesPipeFromAScriptWithoutATerminal) {
  zt::TempDir dir;
  std::string backup = BackupOfTree(dir);
  struct Case {
    const char* name;
    std::string run;  // the backup's command
    bool works;
  } cases[] = {{"under ptyrun", kPtyrun + " " + backup, true}, {"without ptyrun", backup, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = dir.file(std::string("w") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    std::string pipeline = "cd " + Quoted(work) + " || exit 9; " + c.run +
                           " -output /dev/stdout 2>e | gzip > b.gz; echo \"${PIPESTATUS[0]}\" > bk";
    zt::ChildResult r = zt::RunInChild([&] {
      setsid();
      zt::ApplyEnvironment({"ZR4DABLOCKSIZE=65536", "ZR4DABLOCKSPERDA", zt::AgentSanitizerEnv()});
      int null = open("/dev/null", O_RDONLY);
      if (null < 0 || dup2(null, 0) < 0) return 90;
      execl("/bin/bash", "bash", "-c", pipeline.c_str(), nullptr);
      return 91;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string err = zt::ReadFile(work + "/e"), rc = zt::ReadFile(work + "/bk");
    if (c.works) {
      EXPECT_EQ(rc, "0\n") << err;
      EXPECT_NE(err.find("COMPLETED backup"), std::string::npos) << err;
      zt::ChildResult gz = zt::RunInChild([&] {
        std::string cmd = "gzip -dc " + Quoted(work + "/b.gz") + " > " + Quoted(work + "/b.img");
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        return 91;
      });
      ASSERT_EQ(gz.exitCode, 0) << gz.err;
      EXPECT_EQ(RestoredEqual(dir, work + "/b.img", "restore" + std::to_string(&c - cases)), "");
    } else {
      EXPECT_EQ(rc, "4\n") << err;
      EXPECT_NE(err.find("expects a session manager or a terminal"), std::string::npos) << err;
      zt::ChildResult gz = zt::RunInChild([&] {
        std::string cmd = "gzip -dc " + Quoted(work + "/b.gz") + " | wc -c";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        return 91;
      });
      EXPECT_EQ(gz.out, "0\n") << "the agent wrote into the pipe";
    }
  }
}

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
