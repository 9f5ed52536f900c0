// fsrs as a program, in console mode (a pseudo-terminal as its controlling
// terminal) and in IPC mode (under the test session manager): the texts it
// prints, its reports and messages in order, the wait for MSG_BEGIN, and its
// exit codes with pre- and post-execution scripts from its own install tree.
// Each run has an install tree of its own holding the catalogue and the
// scripts; streams come from the stream crafter through the test media
// agent's restore mode.  The round trips back a tree of every kind up with
// fsbk and compare what fsrs made with it (zt::CompareTrees); the IPC round
// trip runs both agents under smpeer.  The Resume tests kill fsrs through
// ZELT_TEST_CKP_KILL at many places (with every record flushed and with the
// default interval, under no-overwrite, in IPC mode under smpeer), resume
// it and compare the target with the source.  ZELT_TEST_FSRS runs them
// against another build (such as the code before a fix).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentrun.h"
#include "catwriter.h"
#include "cmn/core/product.h"
#include "cmn/text/strmode.h"
#include "cmn/msg/msgid.h"
#include "ipc/ipc.h"
#include "dacmn/sysobj.h"
#include "rda/fsrstest.h"
#include "rda/rdatest.h"
#include "sessmgr.h"
#include "streamcraft.h"
#include "streamread.h"
#include "testmaclient.h"
#include "smpeerctl.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

using rt::MessageNumbers;

bool HasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

class Console : public ::testing::Test {
 protected:
  AgentTree tree;
};

// -help and --help print the usage text, -version the version; alone at a
// console the program prints its version and how to use it.
TEST_F(Console, HelpPrintsTheUsageAndNoArgumentTheVersionAndTheUsage) {
  for (const char* word : {"-help", "--help"}) {
    zt::ChildResult help = zt::RunInPty(tree.Run({"-trees", "/a", word}));
    EXPECT_EQ(help.exitCode, 0) << word;
    EXPECT_EQ(help.out, rt::kUsageText) << word;
  }

  zt::ChildResult version = zt::RunInPty(tree.Run({"-name", "x", "-ver"}));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find(" A.09.00: FSRS, internal build 114, built on "), std::string::npos) << version.out;
  EXPECT_EQ(zt::CountOf(version.out, "\n"), 1) << version.out;

  zt::ChildResult alone = zt::RunInPty(tree.Run({}));
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_EQ(alone.out, version.out + rt::kUsageText);
}

TEST_F(Console, AnEmptyStreamEndsWithCode1) {
  zt::ChildResult r = zt::RunInPty(tree.Run(tree.EmptyStream({"-name", "obj", "-vol", "/data", "-trees", "/a"})));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (std::vector<std::string>{"131", "111", "110", "140", "133"})) << r.out;
  EXPECT_NE(r.out.find("|/data|"), std::string::npos) << r.out;
  // Console mode never pauses before its end.
  EXPECT_EQ(tree.Sleeps(), "");
}

TEST_F(Console, WithoutACatalogueReportsTravelAsCodes) {
  unlink((tree.root().path() + "/opt/zelt/lib/nls/C/zelt.cat").c_str());
  zt::ChildResult r = zt::RunInPty(tree.Run(tree.EmptyStream({"-trees", "/a"})));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("\tCannot open message catalog => switching to codes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("message #110 in set 84"), std::string::npos) << r.out;
}

struct ExitCase {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> env;
  int pre;   // exit code of the pre-execution script
  int post;  // exit code of the post-execution script
  int code;  // the agent's exit code
  std::vector<std::string> reports;  // message numbers in order
  const char* preSaw;   // what the pre-execution script saw, NULL: it did not run
  const char* postSaw;  // the same for the post-execution script
};

TEST_F(Console, ExitCodes) {
  const std::vector<ExitCase> cases = {
      {"scripts succeed", {"-trees", "/a", "-pre_exec", "pre.sh", "-post_exec", "post.sh"}, {}, 0, 0, 1,
       {"131", "2026", "2027", "111", "110", "2026", "2027", "140", "133"}, "BDACC=", "BDACC=1"},
      {"post-execution script fails", {"-post_exec", "post.sh", "-trees", "/a"}, {}, 0, 2, 3,
       {"131", "111", "110", "2026", "181", "140", "133"}, nullptr, "BDACC=1"},
      {"pre-execution script fails", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"}, {}, 5, 0, 5,
       {"131", "2026", "180", "50", "140", "133"}, "BDACC=", nullptr},
      {"pre-execution script fails, post forced", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"},
       {"ZR4FORCEPOSTEXEC=1"}, 5, 2, 7, {"131", "2026", "180", "2026", "181", "140", "133"}, "BDACC=", "BDACC=5"},
      {"unknown user", {"-post_exec", "post.sh"}, {"ZR4RUID=987654321"}, 0, 0, 1, {"303", "2026", "2027", "140", "133"},
       nullptr, "BDACC=1"},
      {"a user id that is not a number", {"-trees", "/a"}, {"ZR4RUID=0x"}, 0, 0, 1, {"303", "140", "133"}, nullptr, nullptr},
      {"a bad option", {"-trees", "/a", "-bogus", "-post_exec", "post.sh"}, {}, 0, 0, 4, {"1", "140", "133"}, nullptr,
       nullptr},
      // At a console an option without its value, or with one it cannot
      // take, is refused as a bad option is.
      {"an option without its value (-ma follows)", {"-trees", "/a", "-input"}, {}, 0, 0, 4,
       {"1034", "140", "133"}, nullptr, nullptr},
      {"a time that is no number", {"-trees", "/a", "-time", "yesterday"}, {}, 0, 0, 4, {"195", "140", "133"},
       nullptr, nullptr},
      {"a tree group refused", {"-trees", "/a", "/b", "-as", "/x"}, {}, 0, 0, 4, {"47", "140", "133"}, nullptr,
       nullptr},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    t.Script("pre.sh", c.pre);
    t.Script("post.sh", c.post);
    zt::ChildResult r = zt::RunInPty(t.Run(t.EmptyStream(c.words), c.env));
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), c.reports) << r.out;
    EXPECT_EQ(t.SeenText("pre.sh"), c.preSaw != nullptr ? std::string(c.preSaw) + "\n" : "");
    EXPECT_EQ(t.SeenText("post.sh"), c.postSaw != nullptr ? std::string(c.postSaw) + "\n" : "");
  }
}

TEST_F(Console, TheUserIdComesFromZR4RUID) {
  zt::ChildResult r = zt::RunInPty(tree.Run(tree.EmptyStream({"-trees", "/a"}), {"ZR4RUID=" + std::to_string(geteuid())}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(MessageNumbers(r.out), (std::vector<std::string>{"131", "111", "110", "140", "133"})) << r.out;
  // Root is always known.
  zt::ChildResult root = zt::RunInPty(tree.Run(tree.EmptyStream({"-trees", "/a"}), {"ZR4RUID=0"}));
  EXPECT_EQ(MessageNumbers(root.out)[0], "131") << root.out;
}

TEST_F(Console, TraverseDirObjIsAnnounced) {
  zt::ChildResult r = zt::RunInPty(tree.Run({"-trees", "/a"}, {"ZR4NOOVERWRITE_TRAVERSEDIROBJ=1"}));
  EXPECT_NE(r.out.find("\t Zeltrc Variable ZR4NOOVERWRITE_TRAVERSEDIROBJ is set!!!\n"), std::string::npos) << r.out;
  zt::ChildResult off = zt::RunInPty(tree.Run({"-trees", "/a"}, {"ZR4NOOVERWRITE_TRAVERSEDIROBJ=0"}));
  EXPECT_EQ(off.out.find("ZR4NOOVERWRITE_TRAVERSEDIROBJ"), std::string::npos) << off.out;
}

TEST_F(Console, ProfileReportsTheFigures) {
  zt::ChildResult r = zt::RunInPty(tree.Run(tree.EmptyStream({"-trees", "/a", "-profile"})));
  EXPECT_EQ(MessageNumbers(r.out), (std::vector<std::string>{"131", "111", "110", "140", "136", "137", "133"}))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "136:0|0|0|0|0|0|0|0|0|0|  0.00|KB")) << r.out;
  // No object and no byte; the run's seconds depend on the machine.
  EXPECT_NE(r.out.find("137:0|0|"), std::string::npos) << r.out;
}

// ---- The record loop over a stream from the test media agent ------------------

// The stream of a restore: start (backup-object type `boType`), fillers,
// end, in 8 KiB blocks; `cut` drops the end record.
sc::Stream FsStream(uint32_t boType = 2, bool end = true) {
  sc::Stream s(8192);
  s.Start(boType);
  for (int i = 0; i < 12; i++) s.Pad(1500);
  if (end) s.End();
  return s;
}

struct StreamCase {
  const char* what;
  std::function<void(sc::Stream&)> craft;
  std::vector<std::string> maArgs;
  int code;
  std::vector<std::string> reports;
};

// fsrs -ma against the test media agent on this host: the direct path.
TEST_F(Console, TheRecordLoopOverTheDirectPath) {
  const StreamCase cases[] = {
      {"start, fillers and end", [](sc::Stream&) {}, {}, 0, {"131", "140", "132"}},
      {"a foreign start type", [](sc::Stream& s) { s.Patch(0, 36, 1); }, {}, 4, {"131", "109", "140", "133"}},
      {"type 13 reported per record",
       [](sc::Stream& s) {
         s.Patch(3, 4, 13);
         s.Patch(5, 4, 20);
       },
       {}, 0, {"131", "112", "112", "140", "132"}},
      {"no end record", [](sc::Stream& s) { s.Hook([](auto& b) { b.pop_back(); }); }, {}, 1,
       {"131", "111", "110", "140", "133"}},
      {"a media agent that aborts", [](sc::Stream&) {}, {"--abort-at", "3"}, 1, {"131", "1031", "140", "133"}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    sc::Stream s = FsStream();
    c.craft(s);
    ASSERT_GE(s.BlockCount(), 3u);
    std::string file = t.root().file("stream");
    zt::WriteFile(file, s.Bytes());
    std::vector<std::string> args = {"--restore", file, "--bufnum", "2", "--bufsize", "8192"};
    args.insert(args.end(), c.maArgs.begin(), c.maArgs.end());
    tma::MediaAgent ma(t.root().path(), args);
    zt::ChildResult r =
        zt::RunInPty(t.Run({"-name", "obj", "-trees", "/a", "-id", "9", "-ma", "localhost", std::to_string(ma.port())}));
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), c.reports) << r.out;
    EXPECT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
    EXPECT_EQ(ma.Lines("MSG 27"), (std::vector<std::string>{"MSG 27 9"}));
    EXPECT_TRUE(ma.Lines("BADRELEASE").empty());
  }
}

// ---- The record loop over the relay child ------------------------------------

// A stream of `blocks` blocks of `blkSize` bytes: the start record alone in
// the first, one filler in each block between, the end record alone in the
// last.
sc::Stream BlockStream(uint32_t blkSize, int blocks) {
  sc::Stream s(blkSize);
  s.Start(2);
  for (int i = 1; i < blocks - 1; i++) {
    s.EndBlock();
    s.Pad(blkSize - 64);
  }
  s.EndBlock();
  s.End();
  return s;
}

struct InputCase {
  const char* what;
  std::string bytes;             // the -input file
  std::vector<std::string> env;  // for the agent and its relay child
  int code;
  std::vector<std::string> reports;
};

// fsrs -input: the relay child reads the file and hands its blocks over.
TEST_F(Console, TheRecordLoopOverAnInputFile) {
  const std::string whole = FsStream().Bytes();
  ASSERT_EQ(whole.size(), 3u * 8192);
  sc::Stream foreign = FsStream();
  foreign.Patch(0, 36, 9);
  // A 64 KiB block whose used bytes reach past its first 8 KiB.
  sc::Stream big(65536);
  big.Start(2);
  big.Pad(60000);
  big.End();
  const std::string large = big.Bytes();
  // 16 blocks of 8 KiB: read as 64 KiB the reader sees blocks 0 and 8 only.
  const std::string small = BlockStream(8192, 16).Bytes();
  const std::vector<std::string> ended = {"131", "111", "110", "140", "133"};
  const InputCase cases[] = {
      {"start, fillers and end", whole, {}, 0, {"131", "140", "132"}},
      {"the same in buffers of one block", whole, {"ZR4DABLOCKSPERDA=1"}, 0, {"131", "140", "132"}},
      {"a foreign start type", foreign.Bytes(), {}, 4, {"131", "109", "140", "133"}},
      {"cut at a block boundary", whole.substr(0, 2 * 8192), {}, 1, ended},
      // The relay child names the 3000 bytes of the cut block it does not read.
      {"cut inside a block", whole.substr(0, 2 * 8192 + 3000), {}, 1, {"131", "1006", "111", "110", "140", "133"}},
      // The relay child reads the blocks in the size of the file's first
      // header; a size set otherwise is named (1004) before any block.
      {"64 KiB blocks read in their own size", large, {}, 0, {"131", "140", "132"}},
      {"8 KiB blocks with ZR4DABLOCKSIZE at 64 KiB", small, {"ZR4DABLOCKSIZE=65536"}, 4, {"131", "1004", "140", "133"}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    std::string file = t.root().file("stream");
    zt::WriteFile(file, c.bytes);
    zt::ChildResult r = zt::RunInPty(t.Run({"-name", "obj", "-trees", "/a", "-id", "9", "-input", file}, c.env));
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), c.reports) << r.out;
  }
}

// fsrs -ma with ZR4RDANET=1: the relay child takes the blocks from the
// test media agent over the connection (remote mode), even on this host.
TEST_F(Console, TheRelayAgainstARemoteMediaAgent) {
  struct RemoteCase {
    const char* what;
    bool end;  // the stream has its end record
    int code;
    std::vector<std::string> reports;
  } cases[] = {
      {"a complete stream", true, 0, {"131", "140", "132"}},
      {"no end record: the media agent's stop ends the stream", false, 1, {"131", "111", "110", "140", "133"}},
  };
  for (const RemoteCase& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    std::string file = t.root().file("stream");
    zt::WriteFile(file, FsStream(2, c.end).Bytes());
    tma::MediaAgent ma(t.root().path(), {"--restore", file, "--bufnum", "2", "--bufsize", "8192", "--remote"});
    zt::ChildResult r = zt::RunInPty(
        t.Run({"-name", "obj", "-trees", "/a", "-id", "9", "-ma", "localhost", std::to_string(ma.port())},
              {"ZR4RDANET=1"}));
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_EQ(MessageNumbers(r.out), c.reports) << r.out;
    EXPECT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
    // The relay opened the stream; every block was released back.
    EXPECT_EQ(ma.Lines("MSG 27"), (std::vector<std::string>{"MSG 27 9"}));
    EXPECT_EQ(ma.Lines("RELEASE").size(), 3u) << testing::PrintToString(ma.Log());
    EXPECT_TRUE(ma.Lines("BADRELEASE").empty());
  }
}

// ---- IPC mode ----------------------------------------------------------------

// The messages of an agent in order, each as a short word: "ID", "S" (a
// status), "R<number>" (a report), "STOP", "ABORT <code>", or the id.
std::vector<std::string> Words(const std::vector<zt::SmMessage>& messages) {
  std::vector<std::string> words;
  for (const zt::SmMessage& m : messages) {
    switch (m.id) {
      case MSG_ID:
        words.push_back("ID");
        break;
      case MSG_BDASTATUS:
        words.push_back("S");
        break;
      case MSG_MSGFMT: {
        std::string text = m.Rendered();
        words.push_back("R" + text.substr(0, text.find(':')));
        break;
      }
      case MSG_STOP:
        words.push_back("STOP");
        break;
      case MSG_ABORT:
        words.push_back("ABORT " + (m.fields.empty() ? std::string("-") : m.fields[0]));
        break;
      default:
        words.push_back(std::to_string(m.id));
    }
  }
  return words;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::UseTestCatalogue(nls.path(), rt::Catalogue());
    NlsOpenCatalog();
    ASSERT_EQ(IpcInit(0), 0);
  }
  void TearDown() override {
    IpcTerminate();
    NlsCloseAll();
  }
  zt::TempDir nls;
  AgentTree tree;
};

TEST_F(Ipc, AnEmptyStreamEndsWithAbort1) {
  zt::SessionManager sm(tree.Run(tree.EmptyStream({"-name", "obj", "-trees", "/a"})));
  std::vector<zt::SmMessage> all = sm.ReceiveAll();
  zt::ChildResult r = sm.Wait();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Joined(Words(all)), "ID, R131, S, S, R111, R110, R140, R133, S, ABORT 1");
  // The identification: the program and the product.
  ASSERT_FALSE(all.empty());
  char product[256];
  CmnGetProductString(255, product);
  EXPECT_EQ(all[0].fields, (std::vector<std::string>{"FSRS", product}));
  // The last status counts one error and two warnings at level critical.
  const zt::SmMessage& last = all[all.size() - 2];
  ASSERT_EQ(last.fields.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(last.fields.begin() + 1, last.fields.end()),
            (std::vector<std::string>{"3", "2", "1", "0", "0", "0 0", "0 0", "0", "0", "0 0"}));
  // The level rose at the critical report: the status before it shows it.
  EXPECT_EQ(all[3].fields[1], "3");
  EXPECT_EQ(all[2].fields[1], "0");
  // The pause before the last message went through the time seam.
  EXPECT_EQ(tree.Sleeps(), "7000\n");
}

TEST_F(Ipc, ThePauseBeforeClosingIsConfigurable) {
  zt::SessionManager sm(tree.Run(tree.EmptyStream({"-trees", "/a"}), {"ZR4FSBKSLEEPBEFORECLOSE=3"}));
  std::vector<zt::SmMessage> all = sm.ReceiveAll();
  EXPECT_EQ(sm.Wait().exitCode, 1);
  EXPECT_EQ(tree.Sleeps(), "7000\n3000\n");
}

struct IpcExitCase {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> env;
  int pre, post, code;
  const char* last;     // the last message
  const char* postSaw;  // NULL: the post-execution script did not run
};

TEST_F(Ipc, ExitCodes) {
  const std::vector<IpcExitCase> cases = {
      {"scripts succeed", {"-trees", "/a", "-pre_exec", "pre.sh", "-post_exec", "post.sh"}, {}, 0, 0, 1, "ABORT 1",
       "BDACC=1"},
      {"post-execution script fails", {"-post_exec", "post.sh", "-trees", "/a"}, {}, 0, 2, 3, "ABORT 3", "BDACC=1"},
      {"pre-execution script fails", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"}, {}, 5, 0, 5, "ABORT 5",
       nullptr},
      {"pre-execution script fails, post forced", {"-pre_exec", "pre.sh", "-post_exec", "post.sh"},
       {"ZR4FORCEPOSTEXEC=1"}, 5, 0, 5, "ABORT 5", "BDACC=5"},
      {"unknown user", {"-trees", "/a"}, {"ZR4RUID=987654321"}, 0, 0, 1, "ABORT 1", nullptr},
      {"a bad option", {"-trees", "/a", "-bogus"}, {}, 0, 0, 4, "ABORT 4", nullptr},
      // Under a session manager a number is read as far as it goes: the
      // restore runs (and ends with 1 on its empty stream).
      {"a time that is no number", {"-trees", "/a", "-time", "yesterday"}, {}, 0, 0, 1, "ABORT 1", nullptr},
  };
  for (const IpcExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    t.Script("pre.sh", c.pre);
    t.Script("post.sh", c.post);
    zt::SessionManager sm(t.Run(t.EmptyStream(c.words), c.env));
    std::vector<std::string> words = Words(sm.ReceiveAll());
    zt::ChildResult r = sm.Wait();
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "ID");
    EXPECT_EQ(words.back(), c.last) << Joined(words);
    EXPECT_EQ(t.SeenText("post.sh"), c.postSaw != nullptr ? std::string(c.postSaw) + "\n" : "");
  }
}

// Each message is a parse of its own: a value cannot come in the next one.
TEST_F(Ipc, EachMessageIsParsedOnItsOwn) {
  tree.Script("post.sh", 0);
  zt::SessionManager sm(tree.Run({"-msg_begin"}));
  zt::SmMessage m;
  ASSERT_TRUE(sm.Receive(&m));
  EXPECT_EQ(m.id, MSG_ID);
  EXPECT_TRUE(sm.Send(MSG_OPTIONS_ADD, {"-trees", "/a", "-post_exec"}));
  EXPECT_TRUE(sm.Send(MSG_OPTIONS_ADD, {"post.sh"}));  // a stray word: refused
  EXPECT_TRUE(sm.Send(MSG_BEGIN));
  std::vector<zt::SmMessage> all = sm.ReceiveAll();
  EXPECT_EQ(Joined(Words(all)), "S, R1, R140, R133, S, ABORT 4");
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[1].Rendered(), "1:post.sh");
  EXPECT_EQ(sm.Wait().exitCode, 4);
  EXPECT_EQ(tree.SeenText("post.sh"), "");
}

TEST_F(Ipc, TheTreesOfAMessageFormOneGroup) {
  zt::SessionManager sm(tree.Run({"-msg_begin"}));
  zt::SmMessage m;
  ASSERT_TRUE(sm.Receive(&m));
  EXPECT_TRUE(sm.Send(MSG_OPTIONS_ADD, {"-trees", "/a", "/b", "-as", "/x"}));
  std::vector<zt::SmMessage> all = sm.ReceiveAll();
  EXPECT_EQ(Joined(Words(all)), "S, R47, R140, R133, S, ABORT 4");
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[1].Rendered(), "47:/x");
  EXPECT_EQ(sm.Wait().exitCode, 4);
}

TEST_F(Ipc, TheWaitAnswersTheProtocolAndRunsWithTheOptionsGiven) {
  tree.Script("post.sh", 0);
  zt::SessionManager sm(tree.Run({"-msg_begin"}));
  zt::SmMessage m;
  ASSERT_TRUE(sm.Receive(&m));
  EXPECT_TRUE(sm.Send(MSG_PROTOCOL, {"10", "100", "900", "114", "CON", "0 "}));
  ASSERT_TRUE(sm.Receive(&m));
  EXPECT_EQ(m.Text(), "267 23 100 900 114 FSRS 1");
  EXPECT_TRUE(sm.Send(MSG_OPTIONS_ADD, tree.EmptyStream({"-trees", "/a", "-post_exec", "post.sh"})));
  EXPECT_TRUE(sm.Send(MSG_BEGIN));
  std::vector<std::string> words = Words(sm.ReceiveAll());
  EXPECT_EQ(words.back(), "ABORT 1") << Joined(words);
  EXPECT_EQ(sm.Wait().exitCode, 1);
  EXPECT_EQ(tree.SeenText("post.sh"), "BDACC=1\n");
}

struct WaitEnd {
  const char* name;
  int id;          // sent instead of MSG_BEGIN; -1: a half close
  const char* words;  // what the agent sends then
};

// Every other ending of the wait leaves with status 0.
TEST_F(Ipc, TheWaitEndsWithStatus0) {
  const WaitEnd cases[] = {
      {"abort", MSG_ABORT, "R16001, STOP"},
      {"stop", MSG_STOP, "R16002, STOP"},
      {"unknown message", 999, "S, R16004, ABORT 3"},
      {"closed connection", -1, "S, R16000, ABORT 3"},
  };
  for (const WaitEnd& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    zt::SessionManager sm(t.Run({"-trees", "/a", "-msg_begin"}));
    zt::SmMessage m;
    ASSERT_TRUE(sm.Receive(&m));
    if (c.id >= 0)
      EXPECT_TRUE(sm.Send(c.id));
    else
      sm.ShutdownSend();
    EXPECT_EQ(Joined(Words(sm.ReceiveAll())), c.words);
    zt::ChildResult r = sm.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(t.Sleeps(), "");
  }
}

// The session manager aborts while the agent waits for a block.
TEST_F(Ipc, AnAbortWhileABlockIsAwaitedEndsWith1) {
  std::string file = tree.root().file("stream");
  zt::WriteFile(file, FsStream().Bytes());
  tma::MediaAgent ma(tree.root().path(), {"--restore", file, "--bufnum", "2", "--bufsize", "8192", "--silent-at", "2"});
  zt::SessionManager sm(tree.Run({"-trees", "/a", "-ma", "localhost", std::to_string(ma.port())}));
  // The first block is read once the agent released it (the media agent
  // logs the release); then the agent waits for a block that never comes.
  EXPECT_FALSE(ma.WaitFor("MSG 24").empty());
  EXPECT_TRUE(sm.Send(MSG_ABORT));
  std::vector<std::string> words = Words(sm.ReceiveAll());
  EXPECT_EQ(sm.Wait().exitCode, 1);
  EXPECT_EQ(Joined(words), "ID, R131, S, S, R1026, R140, R133, S, ABORT 1");
  EXPECT_EQ(ma.WaitExit(), 0);
}

// A complete stream through the relay child, from an -input file and from
// a remote media agent: the end is a stop, with no report of the buffer
// manager or the relay on the way.
TEST_F(Ipc, ACompleteStreamThroughTheRelayEndsWithStop) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote media agent" : "-input file");
    AgentTree t;
    std::string file = t.root().file("stream");
    zt::WriteFile(file, FsStream().Bytes());
    std::unique_ptr<tma::MediaAgent> ma;
    std::vector<std::string> words = {"-name", "obj", "-trees", "/a", "-id", "9"}, env;
    if (remote) {
      ma = std::make_unique<tma::MediaAgent>(
          t.root().path(), std::vector<std::string>{"--restore", file, "--bufnum", "2", "--bufsize", "8192", "--remote"});
      words.insert(words.end(), {"-ma", "localhost", std::to_string(ma->port())});
      env.push_back("ZR4RDANET=1");
    } else {
      words.insert(words.end(), {"-input", file});
    }
    zt::SessionManager sm(t.Run(words, env));
    std::vector<std::string> all = Words(sm.ReceiveAll());
    EXPECT_EQ(sm.Wait().exitCode, 0);
    std::vector<std::string> reports;
    for (const std::string& w : all)
      if (w[0] == 'R') reports.push_back(w);
    EXPECT_EQ(reports, (std::vector<std::string>{"R131", "R140", "R132"})) << Joined(all);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "ID");
    EXPECT_EQ(all.back(), "STOP");
    if (ma) {
      EXPECT_EQ(ma->WaitExit(), 0) << testing::PrintToString(ma->Log());
    }
  }
}

// The loop sends a status when more than 4 seconds passed since the last
// one: with the wall clock moving on 4 seconds at every look, that is at
// every second record (at every record were it 4 seconds or more).
TEST_F(Ipc, TheLoopRefreshesTheStatusEveryFourSeconds) {
  sc::Stream s(8192);
  s.Start(2);
  for (int i = 0; i < 20; i++) s.Pad(300);
  s.End();
  ASSERT_EQ(s.BlockCount(), 1u);
  std::string file = tree.root().file("stream");
  zt::WriteFile(file, s.Bytes());
  auto statusInLoop = [&](const std::vector<std::string>& env) {
    zt::SessionManager sm(tree.Run({"-name", "obj", "-trees", "/a", "-input", file}, env));
    std::vector<std::string> words = Words(sm.ReceiveAll());
    EXPECT_EQ(sm.Wait().exitCode, 0) << Joined(words);
    // Between the status after the start-up and the one at the end.
    auto from = std::find(words.begin(), words.end(), "R131");
    auto to = std::find(words.begin(), words.end(), "R140");
    EXPECT_TRUE(from != words.end() && to != words.end() && from < to) << Joined(words);
    return from < to && to - from >= 3 ? std::count(from + 2, to - 1, "S") : -1;
  };
  EXPECT_EQ(statusInLoop({}), 0);
  long n = statusInLoop({"ZELT_TEST_CLOCK_STEP=4"});
  EXPECT_GE(n, 9);
  EXPECT_LE(n, 11);
}

TEST_F(Ipc, AClosedConnectionIsLoggedAsUnexpected) {
  zt::SessionManager sm(tree.Run({"-msg_begin"}));
  zt::SmMessage m;
  ASSERT_TRUE(sm.Receive(&m));
  sm.Close();
  EXPECT_EQ(sm.Wait().exitCode, 0);
  EXPECT_NE(zt::ReadFile(tree.root().path() + "/var/opt/zelt/log/debug.log")
                .find("[OptParseOptions] IPC error while waiting on MSG_BEGIN."),
            std::string::npos);
}

}  // namespace

// ---- Objects from the stream -------------------------------------------------

namespace objects {

// The restore of a crafted stream served by the test media agent, in console
// mode, into the folder "out" of the agent's tree.
struct Restore {
  zt::ChildResult result;
  std::string out;  // the output folder
};

Restore RunStream(AgentTree& t, const sc::Stream& s, std::vector<std::string> words,
                  const std::vector<std::string>& env = {}) {
  std::string file = t.root().file("stream");
  zt::WriteFile(file, s.Bytes());
  std::string out = t.root().file("out");
  mkdir(out.c_str(), 0755);
  tma::MediaAgent ma(t.root().path(), {"--restore", file, "--bufnum", "2", "--bufsize", "8192"});
  words.insert(words.end(), {"-name", "obj", "-id", "9", "-ma", "localhost", std::to_string(ma.port())});
  for (std::string& w : words)
    if (w == "OUT") w = out;
  Restore r{zt::RunInPty(t.Run(words, env)), out};
  EXPECT_EQ(ma.WaitExit(), 0);
  return r;
}

// Attribute record offsets (stream order) that tests set.
const uint32_t kMtime = 60, kAtime = 64;

std::string LinkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, n);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// /t (a directory with its time), /t/f, the link /t/l to "f", /t/sub/g with
// /t/sub made on the way, /t/sub2/h; then the end record unless `cut`.
sc::Stream Tree(bool cut = false) {
  sc::Stream s(8192);
  s.Start(2);
  size_t d = s.ObjAttr(1, OBJ_DIR, "/t");
  s.Patch(d, kMtime, 1500000000);
  s.ObjEnd(1);
  size_t f = s.ObjAttr(2, OBJ_FILE, "/t/f", 0, 5);
  s.Patch(f, kMtime, 1600000000);
  s.Patch(f, kAtime, 1600000100);
  s.Data(2, "hello");
  s.ObjEnd(2);
  s.ObjAttr(3, OBJ_SLINK, "/t/l");
  s.Data(3, std::string("f\0", 2));
  s.ObjEnd(3);
  s.ObjAttr(4, OBJ_FILE, "/t/sub/g", 0, 3);
  s.Data(4, "abc");
  s.ObjEnd(4);
  s.ObjAttr(5, OBJ_FILE, "/t/sub2/h", 0, 0);
  s.ObjEnd(5);
  if (!cut) s.End();
  return s;
}

TEST_F(Console, ObjectsOfTheStreamAreRestoredWithTheirAttributes) {
  Restore r = RunStream(tree, Tree(), {"-trees", "/t", "-into", "OUT", "-log"});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(MessageNumbers(r.result.out), (std::vector<std::string>{"131", "130", "130", "130", "130", "130", "132"}))
      << r.result.out;
  struct stat f = Stat(r.out + "/t/f");  // before a read moves its access time
  EXPECT_EQ(zt::ReadFile(r.out + "/t/f"), "hello");
  EXPECT_EQ(zt::ReadFile(r.out + "/t/sub/g"), "abc");
  EXPECT_TRUE(Exists(r.out + "/t/sub2/h"));
  EXPECT_EQ(LinkOf(r.out + "/t/l"), "f");
  EXPECT_EQ(f.st_mode & 07777, 0644u);
  EXPECT_EQ(f.st_mtime, 1600000000);
  EXPECT_EQ(f.st_atime, 1600000100);
  // The directory's time survives the creation of its contents.
  EXPECT_EQ(Stat(r.out + "/t").st_mtime, 1500000000);
  // Made on the way: never writable by group or others.
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(Stat(r.out + "/t/sub").st_mode & 07777, 0755u & ~mask);
}

TEST_F(Console, APreviewMakesNothing) {
  Restore r = RunStream(tree, Tree(), {"-trees", "/t", "-into", "OUT", "-preview"});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_FALSE(Exists(r.out + "/t")) << r.result.out;
}

// Flags 3 (a member that carries data and is announced) with ZR4IGNORELINK:
// each name is restored as a file of its own.
TEST_F(Console, IgnoreLinkRestoresEachMemberAsAFileOfItsOwn) {
  sc::Stream s(8192);
  s.Start(2);
  s.ObjAttr(1, OBJ_DIR, "/t");
  s.ObjEnd(1);
  for (const char* name : {"/t/h1", "/t/h2"}) {
    s.ObjAttr(20, OBJ_FILE, name, 3, 2);
    s.Data(20, "hh");
    s.ObjEnd(20);
  }
  s.End();
  Restore r = RunStream(tree, s, {"-trees", "/t", "-into", "OUT"}, {"ZR4IGNORELINK=1"});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.out;
  for (const char* name : {"/t/h1", "/t/h2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(zt::ReadFile(r.out + name), "hh");
    EXPECT_EQ(Stat(r.out + name).st_nlink, 1u);
  }
}

// A hard-link group whose member is a symbolic link: its other names are
// made once the link exists (as links of the link), none is refused.
TEST_F(Console, TheOtherNamesOfALinkInAHardLinkGroupAreMade) {
  sc::Stream s(8192);
  s.Start(2);
  s.ObjAttr(1, OBJ_DIR, "/t");
  s.ObjEnd(1);
  for (const char* name : {"/t/l2", "/t/l3"}) {
    s.ObjAttr(20, OBJ_SLINK, name, FLAG_HLINK_ATTR);
    s.ObjEnd(20);
  }
  s.ObjAttr(20, OBJ_SLINK, "/t/l1", FLAG_HLINK_DATA);
  s.Data(20, std::string("target\0", 7));
  s.ObjEnd(20);
  s.End();
  Restore r = RunStream(tree, s, {"-trees", "/t", "-into", "OUT", "-log"});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.out;
  std::vector<std::string> numbers = MessageNumbers(r.result.out);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "70"), 0) << r.result.out;
  EXPECT_NE(r.result.out.find("130:l|2|" + r.out + "/t/l1"), std::string::npos) << r.result.out;
  for (const char* name : {"/t/l1", "/t/l2", "/t/l3"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LinkOf(r.out + name), "target");
    EXPECT_EQ(Stat(r.out + name).st_ino, Stat(r.out + "/t/l1").st_ino);
  }
}

// The other names of a hard-link group are selected and mapped by their
// own trees: two trees with targets of their own.  The member's name is
// the first tree's; a group whose member no tree selects is restored under
// its first selected name.
TEST_F(Console, TheOtherNamesOfAGroupAreMappedByTheirOwnTrees) {
  sc::Stream s(8192);
  s.Start(2);
  s.ObjAttr(1, OBJ_DIR, "/a");
  s.ObjEnd(1);
  s.ObjAttr(2, OBJ_DIR, "/b");
  s.ObjEnd(2);
  s.ObjAttr(20, OBJ_FILE, "/b/h", FLAG_HLINK_ATTR, 2);
  s.ObjEnd(20);
  s.ObjAttr(20, OBJ_FILE, "/a/m", FLAG_HLINK_DATA, 2);
  s.Data(20, "mm");
  s.ObjEnd(20);
  s.ObjAttr(21, OBJ_FILE, "/b/k", FLAG_HLINK_ATTR, 2);
  s.ObjEnd(21);
  // The last object selected before the member is the first tree's.
  s.ObjAttr(22, OBJ_FILE, "/a/f", 0, 1);
  s.Data(22, "f");
  s.ObjEnd(22);
  s.ObjAttr(21, OBJ_FILE, "/c/n", FLAG_HLINK_DATA, 2);
  s.Data(21, "nn");
  s.ObjEnd(21);
  s.End();
  std::string other = tree.root().file("other");
  mkdir(other.c_str(), 0755);
  Restore r = RunStream(tree, s, {"-trees", "/a", "-into", "OUT", "-trees", "/b", "-into", other});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(zt::ReadFile(r.out + "/a/m"), "mm");
  EXPECT_EQ(zt::ReadFile(other + "/b/h"), "mm");
  EXPECT_EQ(Stat(other + "/b/h").st_ino, Stat(r.out + "/a/m").st_ino);
  EXPECT_EQ(zt::ReadFile(other + "/b/k"), "nn");
  EXPECT_EQ(zt::ReadFile(r.out + "/a/f"), "f");
  for (const char* wrong : {"/b/h", "/b/k", "/c/n"}) EXPECT_FALSE(Exists(r.out + wrong)) << wrong;
  EXPECT_FALSE(Exists(other + "/a/m"));
}

// A non-root restore takes objects of type-8 records of subtype 15 (no
// owner of their own) as the restoring user's: made, never refused (84/79).
TEST_F(Console, ANonRootRestoreTakesTheObjectsOfTheRestoringUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  sc::Stream s(8192);
  s.Start(2);
  size_t dir = s.ObjAttr(1, OBJ_DIR, "/t");
  s.Patch(dir, 48, 0777, 2);
  s.ObjEnd(1);
  s.WideAttr(2, OBJ_FILE, "/t/w", 15, 0, 4, 1600000000);
  s.Data(2, "wide");
  s.ObjEnd(2);
  s.End();
  chmod(tree.root().path().c_str(), 0777);
  for (const char* d : {"/var/opt/zelt/log", "/var/opt/zelt/tmp"}) chmod((tree.root().path() + d).c_str(), 0777);
  std::string file = tree.root().file("stream");
  zt::WriteFile(file, s.Bytes());
  chmod(file.c_str(), 0644);
  std::string out = tree.root().file("out");
  mkdir(out.c_str(), 0777);
  chmod(out.c_str(), 0777);
  zt::ProgramRun run = tree.Run({"-trees", "/t", "-into", out, "-name", "obj", "-id", "9", "-input", file, "-log"});
  run.args.insert(run.args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  zt::ChildResult r = zt::RunInPty(run);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> numbers = MessageNumbers(r.out);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "79"), 0) << r.out;
  EXPECT_EQ(zt::ReadFile(out + "/t/w"), "wide");
  EXPECT_EQ(Stat(out + "/t/w").st_uid, 65534u);
}

TEST_F(Console, AfterAFailedRunTheLastDirectoriesLackTheirTimes) {
  Restore r = RunStream(tree, Tree(true), {"-trees", "/t", "-into", "OUT"});
  ASSERT_EQ(r.result.exitCode, 1) << r.result.out;
  EXPECT_EQ(MessageNumbers(r.result.out), (std::vector<std::string>{"131", "111", "110", "133"}));
  EXPECT_EQ(zt::ReadFile(r.out + "/t/sub/g"), "abc");
  EXPECT_NE(Stat(r.out + "/t").st_mtime, 1500000000);
}

TEST_F(Console, HostileRecordsAreRefusedAndTheObjectsBeforeStayIntact) {
  struct Case {
    const char* what;
    std::function<void(sc::Stream&)> craft;
    std::vector<std::string> reports;  // between the start and the end message
    std::vector<std::string> absent;   // below the output folder
    std::string text;                  // a plain-text report, once
  };
  const Case cases[] = {
      {"a climbing name",
       [](sc::Stream& s) {
         s.ObjAttr(10, OBJ_FILE, "/t/../../x", 0, 1);
         s.Data(10, "x");
         s.ObjEnd(10);
       },
       {}, {"/x", "/../x"}, "the backed-up name /t/../../x is not an absolute path"},
      {"a link whose data length differs from its text",
       [](sc::Stream& s) {
         s.ObjAttr(10, OBJ_SLINK, "/t/bad");
         s.Data(10, std::string("target\0more", 11));
         s.ObjEnd(10);
       },
       {"81"}, {"/t/bad"}, ""},
      {"a link without its NUL",
       [](sc::Stream& s) {
         s.ObjAttr(10, OBJ_SLINK, "/t/bad");
         s.Data(10, "target");
         s.ObjEnd(10);
       },
       {"81"}, {"/t/bad"}, ""},
      {"a file below a link this restore made",
       [](sc::Stream& s) {
         s.ObjAttr(10, OBJ_SLINK, "/t/up");
         s.Data(10, std::string("..\0", 3));
         s.ObjEnd(10);
         s.ObjAttr(11, OBJ_FILE, "/t/up/t/g", 0, 1);
         s.Data(11, "g");
         s.ObjEnd(11);
       },
       // The link is never taken as a directory on the way: merge finds it
       // as old as the directory the file's attributes stand for (it has
       // its recorded time), but another kind of object, kept and named.
       {"116"}, {"/t/g"}, ""},
      {"an attribute record while an object is active",
       [](sc::Stream& s) {
         s.ObjAttr(10, OBJ_FILE, "/t/half", 0, 10);
         s.Data(10, "12345");
         s.ObjAttr(11, OBJ_FILE, "/t/next", 0, 1);
         s.Data(11, "n");
         s.ObjEnd(11);
       },
       // Its data was cut: named as incomplete and damaged, and counted.
       {"113", "124", "126"}, {}, ""},
      {"a name offset past its record",
       [](sc::Stream& s) {
         size_t i = s.ObjAttr(10, OBJ_FILE, "/t/off", 0, 1);
         s.Patch(i, 78, 4000, 2);
         s.Data(10, "o");
         s.ObjEnd(10);
       },
       // The stream check refuses the record: the stream ends there.
       {"1007", "111", "110"}, {"/t/off"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    sc::Stream s(8192);
    s.Start(2);
    s.ObjAttr(1, OBJ_DIR, "/t");
    s.ObjEnd(1);
    s.ObjAttr(2, OBJ_FILE, "/t/f", 0, 5);
    s.Data(2, "hello");
    s.ObjEnd(2);
    c.craft(s);
    s.End();
    Restore r = RunStream(t, s, {"-trees", "/t", "-into", "OUT"});
    EXPECT_EQ(zt::ReadFile(r.out + "/t/f"), "hello") << r.result.out;
    std::vector<std::string> numbers = MessageNumbers(r.result.out);
    ASSERT_GE(numbers.size(), 2u) << r.result.out;
    std::vector<std::string> middle(numbers.begin() + 1, numbers.end() - 1);
    EXPECT_EQ(middle, c.reports) << r.result.out;
    for (const std::string& a : c.absent) EXPECT_FALSE(Exists(r.out + a)) << a;
    if (!c.text.empty()) {
      EXPECT_EQ(zt::CountOf(r.result.out, c.text), 1) << r.result.out;
    }
    EXPECT_FALSE(Exists(t.root().path() + "/x"));
  }
}


// Every name below `dir` (recursively), relative to it.
void ListTree(const std::string& dir, const std::string& rel, std::vector<std::string>* names) {
  DIR* d = opendir((dir + rel).c_str());
  if (d == nullptr) return;
  for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names->push_back(rel + "/" + n);
    if (e->d_type == DT_DIR) ListTree(dir, rel + "/" + n, names);
  }
  closedir(d);
}

// Hostile streams restored into OUT (with -into, or -as OUT/as): a folder
// "outside" beside the target holds the file "victim"; after each restore
// it is as it was, no file "x" exists anywhere in the agent's tree or the
// working folder, the object /t/f restored before the hostile part is
// intact, and the refusal shows in the reports.
TEST_F(Console, HostileNamesAndLinksLeaveNothingOutsideTheTarget) {
  struct Case {
    std::string what;
    std::function<void(sc::Stream&, const std::string& outside)> craft;
    std::vector<std::string> words;  // OUT and AS stand for the target and OUT/as
    std::vector<std::string> env;
    std::vector<std::string> reports;  // catalogue numbers between the start and the end
    std::string text;                  // a plain-text report, once ("" none)
    int exitCode;
    std::function<void(const std::string& out)> prepare;
    std::function<void(const std::string& out)> check;
    bool noPrefix = false;  // the stream holds no /t and /t/f before
  };
  const std::vector<std::string> into = {"-trees", "/t", "-into", "OUT"}, as = {"-trees", "/t", "-as", "AS"};
  std::vector<Case> cases;
  // Refused names, as objects of their own and as hard-link announcements
  // (the member that carries the data comes back under its own name only).
  for (const char* name : {"t/x", "/t/./x", "/t/../x", "/..", "/t/.."}) {
    for (bool announced : {false, true}) {
      for (bool underAs : {false, true}) {
        std::string n = name;
        Case c;
        c.what = n + (announced ? " announced" : "") + (underAs ? " -as" : " -into");
        c.craft = [n, announced](sc::Stream& s, const std::string&) {
          if (announced) {
            s.ObjAttr(30, OBJ_FILE, n, FLAG_HLINK_ATTR, 2);
            s.ObjEnd(30);
            s.ObjAttr(30, OBJ_FILE, "/t/m", FLAG_HLINK_DATA, 2);
            s.Data(30, "mm");
            s.ObjEnd(30);
          } else {
            s.ObjAttr(30, OBJ_FILE, n, 0, 1);
            s.Data(30, "x");
            s.ObjEnd(30);
          }
        };
        c.words = underAs ? as : into;
        c.text = "Not restored: the backed-up name " + n + " is not an absolute path";
        c.exitCode = 0;
        if (announced)
          c.check = [underAs](const std::string& out) {
            std::string m = out + (underAs ? "/as/m" : "/t/m");
            EXPECT_EQ(zt::ReadFile(m), "mm");
            EXPECT_EQ(Stat(m).st_nlink, 1u);
          };
        cases.push_back(c);
      }
    }
  }
  // A link to the outside folder, then a file below it.
  struct Mode {
    const char* what;
    std::vector<std::string> words, env;
    std::vector<std::string> below, same;  // the reports of the two cases
    std::string v;                         // what /t/v reads at the end
  };
  // Merge takes the newer directory or file in the link's place; old merge
  // refuses both; overwrite replaces the link (84/69), -slink or not: a
  // link this restore made is never written through.
  const Mode modes[] = {{"merge", {}, {}, {}, {}, "evil"},
                        {"old merge", {"-merge_new"}, {"ZR4OLDMERGE=1"}, {"117"}, {"116"}, "precious"},
                        {"overwrite", {"-overwrite"}, {}, {"69"}, {"69"}, "evil"},
                        {"overwrite slink", {"-overwrite", "-slink"}, {}, {"69"}, {"69"}, "evil"}};
  for (const Mode& m : modes) {
    Case c;
    c.what = std::string("a file below a link to the outside, ") + m.what;
    c.craft = [](sc::Stream& s, const std::string& outside) {
      s.ObjAttr(30, OBJ_SLINK, "/t/up");
      s.Data(30, outside + std::string(1, '\0'));
      s.ObjEnd(30);
      size_t i = s.ObjAttr(31, OBJ_FILE, "/t/up/victim", 0, 4);
      s.Patch(i, kMtime, 2000000000);
      s.Data(31, "evil");
      s.ObjEnd(31);
    };
    c.words = into;
    c.words.insert(c.words.end(), m.words.begin(), m.words.end());
    c.env = m.env;
    c.reports = m.below;
    c.exitCode = 0;
    cases.push_back(c);

    // A link, then a file of the same name with a newer time.
    Case same;
    same.what = std::string("a link, then a file of its name, ") + m.what;
    same.craft = [](sc::Stream& s, const std::string& outside) {
      s.ObjAttr(30, OBJ_SLINK, "/t/v");
      s.Data(30, outside + "/victim" + std::string(1, '\0'));
      s.ObjEnd(30);
      size_t i = s.ObjAttr(31, OBJ_FILE, "/t/v", 0, 4);
      s.Patch(i, kMtime, 2000000000);
      s.Data(31, "evil");
      s.ObjEnd(31);
    };
    same.words = c.words;
    same.env = m.env;
    same.reports = m.same;
    same.exitCode = 0;
    std::string v = m.v;
    same.check = [v](const std::string& out) { EXPECT_EQ(zt::ReadFile(out + "/t/v"), v); };
    cases.push_back(same);
  }
  // The tree root itself arriving as a link to the outside under -as.
  {
    Case c;
    c.what = "the tree root as a link under -as";
    c.craft = [](sc::Stream& s, const std::string& outside) {
      s.ObjAttr(30, OBJ_SLINK, "/t");
      s.Data(30, outside + std::string(1, '\0'));
      s.ObjEnd(30);
      s.ObjAttr(31, OBJ_FILE, "/t/victim", 0, 4);
      s.Data(31, "evil");
      s.ObjEnd(31);
    };
    c.words = as;
    // The link has its recorded time: as old as the file's directory, but
    // another kind of object, kept and named.
    c.reports = {"116"};
    c.exitCode = 0;
    c.noPrefix = true;
    c.check = [](const std::string& out) {
      // The link stands for the tree; the file below it is never written
      // through it.
      EXPECT_EQ(objects::LinkOf(out + "/as"), out.substr(0, out.rfind('/')) + "/outside");
    };
    cases.push_back(c);
  }
  // Names like shell words, restored with -overwrite over directories of
  // those names: removed in-process, nothing run.
  {
    const std::vector<std::string> names = {"a b", "c;d", "$(touch x)", "`touch x`;touch x"};
    Case c;
    c.what = "shell-like names over directories with -overwrite";
    c.craft = [names](sc::Stream& s, const std::string&) {
      uint32_t id = 40;
      for (const std::string& n : names) {
        size_t i = s.ObjAttr(id, OBJ_FILE, "/t/" + n, 0, 2);
        s.Patch(i, kMtime, 2000000000);
        s.Data(id, "ok");
        s.ObjEnd(id++);
      }
    };
    c.words = into;
    c.words.push_back("-overwrite");
    c.reports = {"69", "69", "69", "69"};
    c.exitCode = 0;
    c.prepare = [names](const std::string& out) {
      mkdir((out + "/t").c_str(), 0755);
      for (const std::string& n : names) {
        std::string d = out + "/t/" + n;
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
        zt::WriteFile(d + "/sub/file", "old");
      }
    };
    c.check = [names](const std::string& out) {
      for (const std::string& n : names) EXPECT_EQ(zt::ReadFile(out + "/t/" + n), "ok") << n;
    };
    cases.push_back(c);
  }
  // A data length past its record.
  {
    Case c;
    c.what = "a data length past its record";
    c.craft = [](sc::Stream& s, const std::string&) {
      s.ObjAttr(30, OBJ_FILE, "/t/long", 0, 3);
      size_t i = s.Data(30, "abc");
      s.Patch(i, 44, 60000, 2);
      s.ObjEnd(30);
    };
    // The stream check refuses the record: the stream ends there, and the
    // file it belonged to is named as incomplete and damaged, and counted.
    c.words = into;
    c.reports = {"1007", "111", "113", "124", "110", "126"};
    c.exitCode = 1;
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    std::string outside = t.root().file("outside");
    mkdir(outside.c_str(), 0755);
    zt::WriteFile(outside + "/victim", "precious");
    std::string out = t.root().file("out");
    mkdir(out.c_str(), 0755);
    if (c.prepare) c.prepare(out);
    sc::Stream s(8192);
    s.Start(2);
    if (!c.noPrefix) {
      s.ObjAttr(1, OBJ_DIR, "/t");
      s.ObjEnd(1);
      s.ObjAttr(2, OBJ_FILE, "/t/f", 0, 5);
      s.Data(2, "hello");
      s.ObjEnd(2);
    }
    c.craft(s, outside);
    s.End();
    std::vector<std::string> words = c.words;
    for (std::string& w : words) {
      if (w == "AS") w = out + "/as";
    }
    Restore r = RunStream(t, s, words, c.env);
    bool underAs = std::find(words.begin(), words.end(), "-as") != words.end();
    EXPECT_EQ(r.result.exitCode, c.exitCode) << r.result.out;
    if (!c.noPrefix) {
      EXPECT_EQ(zt::ReadFile(r.out + (underAs ? "/as/f" : "/t/f")), "hello") << r.result.out;
    }
    std::vector<std::string> numbers = MessageNumbers(r.result.out);
    ASSERT_GE(numbers.size(), 2u) << r.result.out;
    EXPECT_EQ(std::vector<std::string>(numbers.begin() + 1, numbers.end() - 1), c.reports) << r.result.out;
    if (!c.text.empty()) {
      EXPECT_EQ(zt::CountOf(r.result.out, c.text), 1) << r.result.out;
    }
    std::vector<std::string> names;
    ListTree(outside, "", &names);
    EXPECT_EQ(names, std::vector<std::string>{"/victim"});
    EXPECT_EQ(zt::ReadFile(outside + "/victim"), "precious");
    names.clear();
    ListTree(t.root().path(), "", &names);
    for (const std::string& n : names) EXPECT_NE(n.substr(n.rfind('/') + 1), "x") << n;
    EXPECT_FALSE(Exists("x"));
    if (c.check) c.check(r.out);
  }
}

// A stream cut inside a file's data, at a block boundary and inside a block:
// the earlier objects are intact, the cut file does not count and is named
// as incomplete (84/113) before 84/110, exit 1, and the agent does not hang.
TEST_F(Console, AStreamCutInsideAFile) {
  for (bool insideBlock : {false, true}) {
    SCOPED_TRACE(insideBlock ? "inside a block" : "at a block boundary");
    AgentTree t;
    sc::Stream s(8192);
    s.Start(2);
    s.ObjAttr(1, OBJ_DIR, "/t");
    s.ObjEnd(1);
    s.ObjAttr(2, OBJ_FILE, "/t/f", 0, 5);
    s.Data(2, "hello");
    s.ObjEnd(2);
    s.ObjAttr(3, OBJ_FILE, "/t/big", 0, 30000);
    std::string piece(6000, 'p');
    size_t cut = 0;
    for (int i = 0; i < 5; i++) {
      s.EndBlock();
      sc::DataOpts o;
      o.pos = 6000u * i;
      size_t d = s.Data(3, piece, o);
      if (i == 2) cut = s.BlockOf(d);
    }
    s.ObjEnd(3);
    s.End();
    s.Hook([cut, insideBlock](std::vector<std::vector<unsigned char>>& blocks) {
      blocks.resize(cut + 1);
      if (insideBlock) blocks.back().resize(blocks.back().size() / 2);
    });
    Restore r = RunStream(t, s, {"-trees", "/t", "-into", "OUT", "-log"});
    EXPECT_EQ(r.result.exitCode, 1) << r.result.out;
    EXPECT_EQ(zt::ReadFile(r.out + "/t/f"), "hello");
    std::vector<std::string> numbers = MessageNumbers(r.result.out);
    auto ended = std::find(numbers.begin(), numbers.end(), "110");
    EXPECT_NE(ended, numbers.end()) << r.result.out;
    EXPECT_NE(std::find(numbers.begin(), ended, "113"), ended) << r.result.out;
    EXPECT_NE(r.result.out.find("113:" + r.out + "/t/big"), std::string::npos) << r.result.out;
    // The log names /t and /t/f, never the cut file.
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "130"), 2) << r.result.out;
  }
}

// Run as the user nobody: a file of another owner is refused with 84/79 and
// does not count (the log names /t and /t/mine only); directories are
// exempt and a file of its own is made.
TEST_F(Console, ANonRootRestoreMakesOnlyItsOwnFiles) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  const uint32_t kNobody = 65534;
  sc::Stream s(8192);
  s.Start(2);
  size_t dir = s.ObjAttr(1, OBJ_DIR, "/t");
  s.Patch(dir, 48, 0755, 2);
  s.ObjEnd(1);
  size_t mine = s.ObjAttr(2, OBJ_FILE, "/t/mine", 0, 4);
  s.Patch(mine, 44, kNobody, 2);
  s.Patch(mine, 46, kNobody, 2);
  s.Data(2, "mine");
  s.ObjEnd(2);
  s.ObjAttr(3, OBJ_FILE, "/t/theirs", 0, 6);
  s.Data(3, "theirs");
  s.ObjEnd(3);
  s.End();
  // The agent's tree open to nobody: it reads its catalogue and writes its
  // logs and the target.
  chmod(tree.root().path().c_str(), 0777);
  for (const char* d : {"/var/opt/zelt/log", "/var/opt/zelt/tmp"}) chmod((tree.root().path() + d).c_str(), 0777);
  std::string file = tree.root().file("stream");
  zt::WriteFile(file, s.Bytes());
  chmod(file.c_str(), 0644);
  std::string out = tree.root().file("out");
  mkdir(out.c_str(), 0777);
  chmod(out.c_str(), 0777);
  zt::ProgramRun run = tree.Run({"-trees", "/t", "-into", out, "-name", "obj", "-id", "9", "-input", file, "-log"});
  run.args.insert(run.args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  zt::ChildResult r = zt::RunInPty(run);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // /t belongs to root: made, but its owner is not set (84/85 when made and
  // when its attributes come).
  EXPECT_EQ(MessageNumbers(r.out), (std::vector<std::string>{"131", "85", "130", "130", "79", "85", "132"})) << r.out;
  EXPECT_EQ(zt::ReadFile(out + "/t/mine"), "mine");
  EXPECT_EQ(Stat(out + "/t").st_uid, kNobody);
  EXPECT_FALSE(Exists(out + "/t/theirs"));
}

}  // namespace objects

// ---- Round trips: fsbk backs a tree up, fsrs restores it ---------------------

namespace roundtrip {

// What the distribution check reads: a release whose ACL and attribute
// libraries the agents load.
const char kDebianVersion[] = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12)\n";

void SetTimes(const std::string& path, time_t mtime) {
  struct timespec ts[2] = {{mtime - 100, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A source tree of every kind of object below src/tree of the agent's tree,
// backed up once by fsbk in console mode to the file F.
class RoundTrip : public Console {
 protected:
  void SetUp() override {
    src = tree.root().file("src");
    top = src + "/tree";
    stream = tree.root().file("F");
    version = tree.root().file("version");
    zt::WriteFile(version, kDebianVersion);
    mkdir(src.c_str(), 0755);
    mkdir(top.c_str(), 0750);
    mkdir((top + "/d").c_str(), 0700);
    mkdir((top + "/d/e").c_str(), 0755);
    zt::WriteFile(top + "/a", "contents of a");
    zt::WriteFile(top + "/d/b", std::string(20000, 'b') + "end");
    zt::WriteFile(top + "/d/e/empty", "");
    zt::WriteFile(top + "/new\nline", "nl");
    zt::WriteFile(top + "/" + std::string(255, 'n'), "long");
    zt::WriteFile(top + "/bytes\xff\xfe", "not utf-8");
    chmod((top + "/a").c_str(), 0640);
    ASSERT_EQ(symlink("d/b", (top + "/l").c_str()), 0);
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(link((top + "/a").c_str(), (top + "/d/hard").c_str()), 0);
    ASSERT_EQ(lchown((top + "/l").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chown((top + "/d/b").c_str(), 4321, 8765), 0);
    // A sparse file: data, a hole of 1 MiB, data, a hole of 2 MiB and data
    // at its end (the restore sets the length by writing the last byte).
    int fd = open((top + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "middle", 6, 1 << 20), 6);
    ASSERT_EQ(pwrite(fd, "tail", 4, (3 << 20) - 4), 4);
    close(fd);
    // A socket's name.
    int so = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::string sock = top + "/sock";
    ASSERT_LT(sock.size(), sizeof sun.sun_path);
    memcpy(sun.sun_path, sock.c_str(), sock.size());
    ASSERT_EQ(bind(so, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun), 0);
    close(so);
    if (getuid() == 0) {
      ASSERT_EQ(mknod((top + "/null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
      ASSERT_EQ(mknod((top + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    }
    // Attributes, and an access and a default ACL (through the system
    // attributes that hold them, in their on-disk form).
    attributes = lsetxattr((top + "/a").c_str(), "user.one", "1", 1, 0) == 0 &&
                 lsetxattr((top + "/d").c_str(), "user.dir", std::string(3000, 'v').data(), 3000, 0) == 0 &&
                 std::system(("setfacl -m u:65534:r-x '" + top + "/d' && setfacl -d -m u:65534:rwx '" + top +
                              "/d' && setfacl -m g:65534:r-- '" + top + "/d/b'")
                                 .c_str()) == 0;
    time_t t = 1500000000;
    for (const char* p : {"/a", "/d/b", "/d/e/empty", "/fifo", "/new\nline", "/sparse", "/sock", "/d/e", "/d", ""})
      SetTimes(top + p, t += 1000);
    if (getuid() == 0)
      for (const char* p : {"/null", "/blk"}) SetTimes(top + p, t += 1000);
    SetTimes(top, t += 1000);

    zt::ProgramRun bk = tree.Run({"-vol", zt::MountOf(top), "-trees", top, "-output", stream, "-id", "5"}, Env());
    bk.args[0] = FSBK_PATH;
    zt::ChildResult b = zt::RunInPty(bk);
    ASSERT_EQ(b.exitCode, 0) << b.out;
    zt::StreamFile f = zt::ReadStream(stream);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_FALSE(f.blocks.empty());
    blkSize = std::to_string(f.blocks[0].blkSize);
  }

  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("ZELT_TEST_PROC_VERSION=" + version);
    return more;
  }

  // fsrs restores the tree from the file F with `words` added.
  zt::ChildResult Restore(std::vector<std::string> words, const std::vector<std::string>& env = {}) {
    words.insert(words.begin(), {"-trees", top, "-name", "obj", "-id", "5", "-input", stream});
    return zt::RunInPty(tree.Run(words, Env(env)));
  }

  zt::TreeCompareOptions Options(bool holes = false) const {
    zt::TreeCompareOptions o;
    o.atime = true;
    o.xattrs = attributes;
    o.holes = holes;
    return o;
  }

  std::string Out(const std::string& name) {
    std::string out = tree.root().file(name);
    mkdir(out.c_str(), 0755);
    return out;
  }

  std::string src, top, stream, version, blkSize;
  bool attributes = false;
};

// One restore into an empty folder per case, compared with the source
// tree: -into, -as (the tree under another name), -sparse (holes again),
// and -log.
TEST_F(RoundTrip, EachWayOfNamingTheTargetGivesTheTreeBack) {
  struct Case {
    const char* what;
    std::vector<std::string> words;  // OUT stands for the empty folder
    std::string restored;            // where the tree comes back, below OUT
    bool holes;
  };
  const Case cases[] = {
      {"-into", {"-into", "OUT"}, "OUT" + top, false},
      {"-as", {"-as", "OUT/x"}, "OUT/x", false},
      {"-into -sparse -log", {"-into", "OUT", "-sparse", "-log"}, "OUT" + top, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = Out(std::string("out") + std::to_string(&c - cases));
    std::vector<std::string> words = c.words;
    for (std::string& w : words)
      if (w.rfind("OUT", 0) == 0) w = out + w.substr(3);
    zt::ChildResult r = Restore(words);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string restored = out + c.restored.substr(3);
    EXPECT_EQ(zt::CompareTrees(top, restored, "", Options(c.holes)), "")
        << zt::DataSegments(top + "/sparse") << " " << zt::DataSegments(restored + "/sparse") << "\n" << r.out;
    // Without -sparse the holes come back as zeros.
    std::string whole = "0-" + std::to_string(3 << 20) + ",";
    EXPECT_EQ(zt::DataSegments(restored + "/sparse") == whole, !c.holes) << zt::DataSegments(restored + "/sparse");
  }
}

// Selection and previews on the same backup: -exclude, -only, -preview and
// -verify make only what they select.
TEST_F(RoundTrip, SelectionAndPreviewsMakeOnlyWhatTheySelect) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::vector<std::string> present, absent;  // below OUT + the tree
  };
  const Case cases[] = {
      // /a's other name is below /d: it comes back with one link.
      {"-exclude", {"-exclude", top + "/d"}, {"/l", "/sparse", "/fifo"}, {"/d"}},
      {"-only", {"-only", "b"}, {"/d/b"}, {"/a", "/d/e", "/d/hard", "/sparse"}},
      {"-preview", {"-preview"}, {}, {""}},
      {"-verify", {"-verify"}, {}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = Out(std::string("sel") + std::to_string(&c - cases));
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-into", out});
    zt::ChildResult r = Restore(words);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const std::string& p : c.present) EXPECT_EQ(zt::CompareTrees(top, out + top, p, Options()), "") << r.out;
    for (const std::string& p : c.absent) EXPECT_FALSE(objects::Exists(out + top + p)) << p << "\n" << r.out;
  }
}

// A second restore onto the first: merge rewrites nothing; -no_overwrite
// adds what is missing and keeps what is there; -overwrite puts the backed-up
// version back; -full -time removes unlisted entries older than the time.
TEST_F(RoundTrip, RestoringOntoAnEarlierRestore) {
  std::string out = Out("out");
  std::string t = out + top;
  ASSERT_EQ(Restore({"-into", out}).exitCode, 0);
  struct stat before = objects::Stat(t + "/d/b");

  zt::ChildResult r = Restore({"-into", out});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  struct stat after = objects::Stat(t + "/d/b");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "merge rewrote an object of the same time";
  EXPECT_EQ(zt::CompareTrees(top, t, "", Options()), "") << r.out;

  // A newer local version of /a and /d/b gone: no-overwrite refuses the
  // existing tree below the target once and restores nothing under it.
  ASSERT_EQ(unlink((t + "/d/b").c_str()), 0);
  ASSERT_EQ(unlink((t + "/a").c_str()), 0);
  zt::WriteFile(t + "/a", "local");
  r = Restore({"-into", out, "-no_overwrite"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (std::vector<std::string>{"131", "116", "140", "132"})) << r.out;
  EXPECT_EQ(zt::ReadFile(t + "/a"), "local");
  EXPECT_FALSE(objects::Exists(t + "/d/b"));

  r = Restore({"-into", out, "-overwrite"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(zt::CompareTrees(top, t, "", Options()), "") << r.out;

  // Two entries the backup does not list.
  zt::WriteFile(t + "/d/old", "old");
  zt::WriteFile(t + "/d/recent", "recent");
  SetTimes(t + "/d/old", 1000000000);
  SetTimes(t + "/d/recent", 1900000000);
  r = Restore({"-into", out, "-full", "-time", "1400000000"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(objects::Exists(t + "/d/old")) << r.out;
  EXPECT_TRUE(objects::Exists(t + "/d/recent")) << r.out;
}

// In IPC mode under the test session manager: fsbk backs the tree up to the
// test media agent, fsrs restores it from one through the relay child (the
// media agent remote) and directly (the media agent on this host, its
// segment attached by fsrs itself: no relay child traces).  An empty
// ZR4RDANET reads as 1 and would send the direct case through a relay child
// that takes the media agent for a remote one, so the direct case sets 0.
TEST_F(RoundTrip, UnderTheSessionManagerDirectAndThroughTheRelay) {
  auto envOf = [&](const zt::ProgramRun& run) {
    std::vector<std::string> env;
    for (const std::string& e : run.env)
      if (e.find('=') != std::string::npos) env.push_back(e);
    return env;
  };
  std::string ipcStream = tree.root().file("ipc-stream");
  {
    tma::MediaAgent ma(tree.root().path(), {}, ipcStream);
    zt::ProgramRun bk = tree.Run({"-vol", zt::MountOf(top), "-trees", top, "-name", "obj", "-ma", "localhost",
                                  std::to_string(ma.port())},
                                 Env());
    std::vector<std::string> args = {"-stop-after", tree.root().file("testma.log"), "-stop-prefix", "MSG 6", "--",
                                     FSBK_PATH};
    args.insert(args.end(), bk.args.begin() + 1, bk.args.end());
    sm::SmPeer peer(args, envOf(bk));
    std::vector<std::string> e;
    for (e = peer.Next(); !e.empty() && e[0] != "exit"; e = peer.Next()) {
    }
    ASSERT_GE(e.size(), 3u) << testing::PrintToString(peer.Log());
    ASSERT_EQ(e[2], "0") << testing::PrintToString(peer.Log());
  }
  zt::StreamFile f = zt::ReadStream(ipcStream);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_FALSE(f.blocks.empty());
  std::string size = std::to_string(f.blocks[0].blkSize);
  for (bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "relay" : "direct");
    std::string out = Out(relay ? "relay" : "direct");
    std::string traces = Out(relay ? "relay-traces" : "direct-traces");
    std::vector<std::string> maArgs = {"--restore", ipcStream, "--bufnum", "2", "--bufsize", size};
    if (relay) maArgs.push_back("--remote");
    tma::MediaAgent ma(tree.root().path(), maArgs);
    zt::ProgramRun rs = tree.Run({"-trees", top, "-into", out, "-name", "obj", "-id", "5", "-ma", "localhost",
                                  std::to_string(ma.port()), "-debug", "1", "rt"},
                                 Env({relay ? "ZR4RDANET=1" : "ZR4RDANET=0", "ZR4DBGDIR=" + traces}));
    std::vector<std::string> args = {"--"};
    args.insert(args.end(), rs.args.begin(), rs.args.end());
    sm::SmPeer peer(args, envOf(rs));
    std::vector<std::string> e, messages;
    for (e = peer.Next(); !e.empty() && e[0] != "exit"; e = peer.Next())
      if (e[0] == "message" && e.size() >= 3) messages.push_back(e[2]);
    ASSERT_GE(e.size(), 3u) << testing::PrintToString(peer.Log());
    EXPECT_EQ(e[2], "0") << testing::PrintToString(peer.Log());
    EXPECT_EQ(ma.WaitExit(), 0);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), std::to_string(MSG_STOP)) << testing::PrintToString(peer.Log());
    EXPECT_EQ(zt::CompareTrees(top, out + top, "", Options()), "") << testing::PrintToString(peer.Log());
    std::vector<std::string> files;
    objects::ListTree(traces, "", &files);
    long relays = std::count_if(files.begin(), files.end(),
                                [](const std::string& f) { return f.find("RDA-NET") != std::string::npos; });
    EXPECT_EQ(relays, relay ? 1 : 0) << testing::PrintToString(files);
  }
}

}  // namespace roundtrip

// ---- Checkpoints: a restore killed part way and resumed ----------------------

namespace resume {

using roundtrip::kDebianVersion;
using roundtrip::SetTimes;

const char kStart[] = "1700000000";

// Two source trees without hard links (a pending hard-link group stops a
// resume): below the first a large file, a chain of 55 directories and
// objects of several kinds; below the second a few files.  Both backed up by
// fsbk to the file F.
class Resume : public Console {
 protected:
  void SetUp() override {
    version = tree.root().file("version");
    zt::WriteFile(version, kDebianVersion);
    src = tree.root().file("src");
    top = src + "/tree";
    top2 = src + "/tree2";
    stream = tree.root().file("F");
    mkdir(src.c_str(), 0755);
    mkdir(top.c_str(), 0750);
    mkdir(top2.c_str(), 0755);
    mkdir((top + "/d").c_str(), 0700);
    mkdir((top + "/d/e").c_str(), 0755);
    zt::WriteFile(top + "/a", "contents of a");
    std::string big;
    for (int i = 0; big.size() < (3u << 20); i++) big += "line " + std::to_string(i) + " of the large file\n";
    zt::WriteFile(top + "/d/big", big);
    zt::WriteFile(top + "/d/e/empty", "");
    for (int i = 0; i < 6; i++) zt::WriteFile(top + "/f" + std::to_string(i), std::string(100 + i, 'x'));
    ASSERT_EQ(symlink("d/big", (top + "/l").c_str()), 0);
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);
    std::string deep = top + "/deep";
    std::vector<std::string> chain;
    for (int i = 0; i < 55; i++) {
      deep += i == 0 ? "" : "/x" + std::to_string(i);
      ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
      chain.push_back(deep);
    }
    zt::WriteFile(deep + "/bottom", "at the bottom");
    for (int i = 0; i < 4; i++) zt::WriteFile(top2 + "/g" + std::to_string(i), "second tree " + std::to_string(i));
    time_t t = 1500000000;
    SetTimes(deep + "/bottom", t += 10);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) SetTimes(*it, t += 10);
    for (const char* p : {"/a", "/d/big", "/d/e/empty", "/fifo", "/f0", "/f1", "/f2", "/f3", "/f4", "/f5", "/d/e", "/d",
                          ""})
      SetTimes(top + p, t += 1000);
    for (const char* p : {"/g0", "/g1", "/g2", "/g3", ""}) SetTimes(top2 + p, t += 1000);
    chain_ = chain;
    Backup();
  }

  // fsbk backs up both trees to F.
  void Backup() {
    zt::ProgramRun bk = tree.Run({"-vol", zt::MountOf(top), "-trees", top, top2, "-output", stream, "-id", "5"}, Env());
    bk.args[0] = FSBK_PATH;
    zt::ChildResult b = zt::RunInPty(bk);
    ASSERT_EQ(b.exitCode, 0) << b.out;
  }

  std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {"ZELT_TEST_PROC_VERSION=" + version, "ZR4CHECKPOINTDIR", "ZELT_TEST_CKP_KILL"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // fsrs restores both trees into `out` in session `session` (resuming
  // `resume` when not empty), with `words` and `env` added.
  zt::ChildResult Restore(const std::string& out, const std::string& session, const std::string& resume,
                          std::vector<std::string> words = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> w = {"-trees",      top,    top2,    "-into", out,    "-name",       "obj", "-id", "5",
                                  "-input",      stream, "-start_time", kStart, "-session_id", session};
    if (!resume.empty()) w.insert(w.end(), {"-resume", resume});
    w.insert(w.end(), words.begin(), words.end());
    return zt::RunInPty(tree.Run(w, Env(env)));
  }

  // The target equals the source: nothing lost, cut, doubled or left aside.
  void ExpectSame(const std::string& out, const std::string& what) {
    zt::TreeCompareOptions o;
    EXPECT_EQ(zt::CompareTrees(top, out + top, "", o), "") << what;
    EXPECT_EQ(zt::CompareTrees(top2, out + top2, "", o), "") << what;
  }

  std::string src, top, top2, stream, version;
  std::vector<std::string> chain_;  // the 55 directories of the chain, top down
};

// Killed at many places (before the first object, inside the large file,
// between objects, deep in the chain of 55 levels, at the start of the
// second tree), with every record flushed and with the default interval,
// each resumed: the target equals the source.
TEST_F(Resume, AKilledRestoreResumedGivesTheSource) {
  const char* const kills[] = {"object:1", "object:3",  "write:2",    "write:7",  "end:4",     "end:9",
                               "object:40", "decision:60", "object:68", "object:72", "decision:78"};
  int n = 0;
  for (const char* interval : {"ZR4CHECKPOINTFLUSHINTERVAL=0", "ZR4CHECKPOINTFLUSHINTERVAL"}) {
    for (const char* kill : kills) {
      std::string what = std::string(kill) + " " + interval;
      SCOPED_TRACE(what);
      std::string out = tree.root().file("out" + std::to_string(n++));
      mkdir(out.c_str(), 0755);
      zt::ChildResult first = Restore(out, "S1/" + std::to_string(n), "", {}, {interval, std::string("ZELT_TEST_CKP_KILL=") + kill});
      ASSERT_EQ(first.signal, SIGKILL) << first.out;
      zt::ChildResult again = Restore(out, "S2/" + std::to_string(n), "S1/" + std::to_string(n), {}, {interval});
      ASSERT_EQ(again.exitCode, 0) << again.out;
      ExpectSame(out, what + "\n" + again.out);
      if (HasFailure()) return;
    }
  }
}

// The directories above the point of the kill (the tree, d, every level of
// the chain, beyond the 50 a checkpoint keeps too, and the deepest one, the
// recorded object when the kill comes at the file below it) have modes,
// owners, groups and old times a restore does not give them on its own:
// after the resume they have them, as after a restore never interrupted.
TEST_F(Resume, DirectoriesAboveTheKillEndAsInTheSource) {
  if (geteuid() != 0) GTEST_SKIP() << "giving objects other owners needs root";
  const mode_t kModes[] = {0750, 0711, 0700, 0751};
  for (size_t i = 0; i < chain_.size(); i++) {
    ASSERT_EQ(chmod(chain_[i].c_str(), kModes[i % 4]), 0);
    ASSERT_EQ(chown(chain_[i].c_str(), 1234 + static_cast<uid_t>(i % 3), 5678), 0);
  }
  for (const char* p : {"", "/d", "/d/e"}) ASSERT_EQ(chown((top + p).c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod((top + "/d/e").c_str(), 0711), 0);
  Backup();
  int n = 0;
  for (const char* interval : {"ZR4CHECKPOINTFLUSHINTERVAL=0", "ZR4CHECKPOINTFLUSHINTERVAL"}) {
    for (const char* kill : {"name:/bottom", "name:/x30", "write:2", "end:4", "decision:78"}) {
      std::string what = std::string(kill) + " " + interval;
      SCOPED_TRACE(what);
      std::string out = tree.root().file("attr" + std::to_string(n++));
      mkdir(out.c_str(), 0755);
      zt::ChildResult first = Restore(out, "A1", "", {}, {interval, std::string("ZELT_TEST_CKP_KILL=") + kill});
      ASSERT_EQ(first.signal, SIGKILL) << first.out;
      zt::ChildResult again = Restore(out, "A2", "A1", {}, {interval});
      ASSERT_EQ(again.exitCode, 0) << again.out;
      ExpectSame(out, what + "\n" + again.out);
      struct stat st;
      ASSERT_EQ(lstat((out + chain_[53]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, kModes[53 % 4]);
      EXPECT_EQ(st.st_uid, 1234u + 53 % 3);
      EXPECT_EQ(st.st_gid, 5678u);
      if (HasFailure()) return;
    }
  }
}

// No-overwrite mode killed and resumed: the directories on the way to the
// recorded object and those the old session made are entered again, so
// the target equals the source; except that a file the killed run wrote
// after its last checkpoint (with the default interval) is anybody's as far
// as the resume can tell: no-overwrite keeps it and names it (84/116).
TEST_F(Resume, NoOverwriteKilledAndResumedGivesTheSource) {
  int n = 0;
  for (const char* interval : {"ZR4CHECKPOINTFLUSHINTERVAL=0", "ZR4CHECKPOINTFLUSHINTERVAL"}) {
    for (const char* kill : {"object:3", "write:4", "end:9", "object:68"}) {
      std::string what = std::string(kill) + " " + interval;
      SCOPED_TRACE(what);
      std::string out = tree.root().file("keep" + std::to_string(n++));
      mkdir(out.c_str(), 0755);
      zt::ChildResult first = Restore(out, "K1", "", {"-no_overwrite"},
                                      {interval, std::string("ZELT_TEST_CKP_KILL=") + kill});
      ASSERT_EQ(first.signal, SIGKILL) << first.out;
      zt::ChildResult again = Restore(out, "K2", "K1", {"-no_overwrite"}, {interval});
      ASSERT_EQ(again.exitCode, 0) << again.out;
      if (std::string(interval).find('=') != std::string::npos) {
        ExpectSame(out, what + "\n" + again.out);
      } else {
        zt::TreeCompareOptions o;
        for (const std::string& t : {top, top2}) {
          std::string diff = zt::CompareTrees(t, out + t, "", o);
          for (size_t at = 0, nl; at < diff.size(); at = nl + 1) {
            nl = diff.find('\n', at);
            if (nl == std::string::npos) nl = diff.size();
            std::string line = diff.substr(at, nl - at);
            std::string path = line.substr(line.find(' ') + 1);
            EXPECT_NE(again.out.find("116:" + out + t + path), std::string::npos) << line << "\n" << again.out;
          }
        }
      }
      if (HasFailure()) return;
    }
  }
}

// A kill while a hard-link group waits for its other names: the resume
// stops with (84, 1402) and code 3; a fresh restore with -overwrite then
// gives the source.
TEST_F(Resume, PendingHardLinksStopTheResume) {
  ASSERT_EQ(link((top + "/a").c_str(), (top + "/d/hard").c_str()), 0);
  zt::ProgramRun bk = tree.Run({"-vol", zt::MountOf(top), "-trees", top, top2, "-output", stream, "-id", "5"}, Env());
  bk.args[0] = FSBK_PATH;
  ASSERT_EQ(zt::RunInPty(bk).exitCode, 0);
  // Killed at the second name of the group met in the stream.
  std::string bytes = zt::ReadFile(stream);
  size_t atA = bytes.find(top + "/a" + std::string(1, '\0'));
  size_t atHard = bytes.find(top + "/d/hard" + std::string(1, '\0'));
  ASSERT_NE(atA, std::string::npos);
  ASSERT_NE(atHard, std::string::npos);
  std::string second = atA > atHard ? "/tree/a" : "/tree/d/hard";
  std::string out = tree.root().file("hl");
  mkdir(out.c_str(), 0755);
  zt::ChildResult first =
      Restore(out, "H1", "", {}, {"ZR4CHECKPOINTFLUSHINTERVAL=0", "ZELT_TEST_CKP_KILL=name:" + second});
  ASSERT_EQ(first.signal, SIGKILL) << first.out;
  zt::ChildResult again = Restore(out, "H2", "H1");
  EXPECT_EQ(again.exitCode, 3) << again.out;
  EXPECT_EQ(MessageNumbers(again.out), (std::vector<std::string>{"131", "1402", "140", "133"})) << again.out;
  zt::ChildResult fresh = Restore(out, "H3", "", {"-overwrite"});
  ASSERT_EQ(fresh.exitCode, 0) << fresh.out;
  ExpectSame(out, fresh.out);
}

// An unusable checkpoint root: one warning (84, 1403), and the restore goes
// on to the end.
TEST_F(Resume, AnUnusableRootWarnsOnceAndTheRestoreGoesOn) {
  zt::WriteFile(tree.root().file("plain"), "");
  std::string out = tree.root().file("ab");
  mkdir(out.c_str(), 0755);
  zt::ChildResult r = Restore(out, "A1", "", {}, {"ZR4CHECKPOINTDIR=" + tree.root().file("plain") + "/below"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(MessageNumbers(r.out), (std::vector<std::string>{"131", "1403", "132"})) << r.out;
  ExpectSame(out, r.out);
}

// In IPC mode under the test session manager: message 1200 tells the
// progress (the first update, a finished tree with status 3); killed part
// way and resumed, the target equals the source.
TEST_F(Resume, UnderTheSessionManager) {
  auto run = [&](const std::string& out, const std::string& session, const std::string& resume,
                 const std::vector<std::string>& env, std::vector<std::vector<std::string>>* updates) {
    std::vector<std::string> w = {"-trees", top, top2, "-into", out, "-name", "obj", "-id", "5", "-input", stream,
                                  "-start_time", kStart, "-session_id", session};
    if (!resume.empty()) w.insert(w.end(), {"-resume", resume});
    zt::ProgramRun rs = tree.Run(w, Env(env));
    std::vector<std::string> args = {"--"};
    args.insert(args.end(), rs.args.begin(), rs.args.end());
    std::vector<std::string> setEnv;
    for (const std::string& e : rs.env)
      if (e.find('=') != std::string::npos) setEnv.push_back(e);
    sm::SmPeer peer(args, setEnv);
    std::vector<std::string> e;
    for (e = peer.Next(); !e.empty() && e[0] != "exit"; e = peer.Next())
      if (e[0] == "message" && e.size() >= 3 && e[2] == "1200") updates->push_back({e.begin() + 3, e.end()});
    EXPECT_GE(e.size(), 3u) << testing::PrintToString(peer.Log());
    return e.size() >= 3 ? e[2] : std::string("none");
  };
  std::string out = tree.root().file("ipc");
  mkdir(out.c_str(), 0755);
  std::vector<std::vector<std::string>> updates;
  EXPECT_EQ(run(out, "I1", "", {"ZELT_TEST_CKP_KILL=name:/tree2/g2"}, &updates), "-1");
  ASSERT_FALSE(updates.empty());
  // The first update goes at once; leaving the first tree forces status 3.
  EXPECT_EQ(updates[0][0], "1");
  EXPECT_EQ(updates[0][1], top + "/");
  bool finished = false;
  for (const auto& u : updates)
    if (u.size() == 3 && u[0] == "3" && u[1] == top + "/" && u[2].empty()) finished = true;
  EXPECT_TRUE(finished) << testing::PrintToString(updates);
  updates.clear();
  EXPECT_EQ(run(out, "I2", "I1", {}, &updates), "0");
  ExpectSame(out, "ipc");
}

}  // namespace resume
