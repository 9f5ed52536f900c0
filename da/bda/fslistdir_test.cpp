// FsListDir and the query loop in the test's process (or a forked child for
// the loop, which ends the process): the session-manager connection is one
// end of a socket pair attached as an IPC handle, the test reads the other
// end.  Faults of the file system come through the system-call table:
// vanishing entries, a read of the directory failing part-way, a component
// of the query swapped for a link, other devices and file-system types.
// The loop runs in a forked child with a second connection.  With the
// stand-in module it decides dirlst's configuration state and lists a real
// mount at "/CONFIGURATION" served from a folder (states 2 and 3).  A
// folder holding a mount that stops answering is listed, and queries for
// the root of a dead mount and below it are answered.
#include "bda/fslistdir.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "bda/racetest.h"
#include "bda/configuration.h"
#include "bda/mountwatch.h"
#include "bda/probetest.h"
#include "bda/dirlstlinux.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/codes.h"
#include "cmn/os/panpaths.h"
#include "cmn/core/safemem.h"
#include "cmn/text/strutil.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "dacmn/dacmn.h"
#include "ipc/ipc.h"

namespace {

using Words = std::vector<std::string>;

static const char rcsid[] = "$Id: /src/da/bda/fslistdir_test.cpp#1 $";

// A received message: id and fields.
struct Msg {
  int id = -1;
  Words fields;
};

Msg Receive(int handle) {
  std::vector<char> buffer(BDA_IPC_BUFFER_SIZE + 16);
  Msg m;
  int n = IpcReceiveDataEx(handle, buffer.data(), static_cast<int>(buffer.size()), 5);
  if (n <= 0) return m;
  StrMsg msg{};
  m.id = StrParseInitL(&msg, buffer.data(), n);
  for (char* f = StrParseNextL(&msg); f != nullptr; f = StrParseNextL(&msg)) m.fields.push_back(f);
  return m;
}

int Send(int handle, int id, const Words& fields) {
  char buffer[4096];
  StrMsg msg = StrMsgInitWithBuffer(buffer, sizeof buffer);
  StrMsgStartExL(&msg, buffer, sizeof buffer, id, 1);
  for (const std::string& f : fields) StrMsgAppendL(&msg, f.c_str());
  return IpcSendData(handle, buffer, StrMsgSendSizeL(&msg));
}

class ListDir : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    ASSERT_EQ(IpcInit(0), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    agentEnd = IpcAttachConnectionBase(sv[0], sv[0]);
    testEnd = IpcAttachConnectionBase(sv[1], sv[1]);
    ASSERT_GT(agentEnd, 0);
    ASSERT_GT(testEnd, 0);
    *DaConIpcHandlePtr() = agentEnd;
    zt::WriteFile(dir.file("mtab"), "/dev/fake " + mp() + " ext4 rw 0 0\n/dev/root / ext4 rw 0 0\n");
    std::filesystem::create_directory(mp());
    dirlst::BdaSwitchInit();
    mtab = dir.file("mtab");
    linuxMountTable = mtab.c_str();
    defaultMountPoint = 0;
    Mount(mp());
  }
  void TearDown() override {
    *DaConIpcHandlePtr() = -1;
    IpcTerminate();
    opt.configuration = 0;
    bt::Fixture::TearDown();
  }

  std::string mp() const { return dir.file("mp"); }

  void Mount(const std::string& path) {
    safe_free(opt.browsePath, rcsid, __LINE__);
    opt.browsePath = StrDup(path.c_str());
    ASSERT_EQ(bdaSwitch.SysCheckVol(opt.browsePath), 1);
  }

  // FsListDir of `path`: the names of the replies and the result.
  struct Answer {
    Words names;
    int replies = 0;
    Words result;
  };
  Answer List(const std::string& path) {
    FsListDir(path.c_str());
    Answer a;
    for (Msg m = Receive(testEnd); m.id != -1; m = Receive(testEnd)) {
      if (m.id == MSG_RESULT) {
        a.result = m.fields;
        break;
      }
      EXPECT_EQ(m.id, RES_FSLISTDIR);
      a.replies++;
      for (size_t i = 0; i < m.fields.size(); i += 10) a.names.push_back(m.fields[i]);
    }
    return a;
  }

  // Closes the descriptor of `handle` in this process only (the entry stays,
  // without descriptors): the other process owns that end.
  static void Forget(int handle) {
    IpcEntry* e = IpcLookupEntry(handle, "test");
    ASSERT_NE(e, nullptr);
    close(e->readSock);
    e->readSock = e->writeSock = -1;
  }

  // Runs the loop in a child that keeps the `agent` handles; this process
  // keeps the `test` handles.  The child's process id.
  pid_t ForkServe(const std::vector<int>& agent, const std::vector<int>& test) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int h : test) Forget(h);
      DirlstServe();
    }
    for (int h : agent) Forget(h);
    return pid;
  }

  static int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // The next message is a reply holding only the configuration object's
  // pseudo-entry.
  void ExpectPseudoEntry() {
    Msg reply = Receive(testEnd);
    EXPECT_EQ(reply.id, RES_FSLISTDIR);
    EXPECT_EQ(reply.fields, (Words{"SystemRecoveryData", "0", "26", "-2", "-2", "0", "0", "0", "0", "0"}));
  }

  std::string mtab;
  int agentEnd = -1;
  int testEnd = -1;
};

// ---- The path as written --------------------------------------------------------

TEST(DirlstPathOnMount, AcceptsTheMountPointAndWhatLiesBelowIt) {
  struct Case {
    const char* path;
    const char* mount;
    int want;
  };
  const Case cases[] = {
      {"/mp", "/mp", 1},         {"/mp/sub", "/mp", 1},     {"/mp/sub/x", "/mp", 1},   {"/mpx", "/mp", 0},
      {"/m", "/mp", 0},          {"/etc", "/mp", 0},        {"/mp/../etc", "/mp", 0},  {"/mp/./sub", "/mp", 0},
      {"/mp/..", "/mp", 0},      {"/mp/sub/.", "/mp", 0},   {"/mp/..x", "/mp", 1},     {"/mp/.hidden", "/mp", 1},
      {"/etc", "/", 1},          {"/", "/", 1},             {"/../etc", "/", 0},       {"etc", "/", 0},
      {"", "/", 0},              {"mp/sub", "mp", 0},       {"/mp/sub", "/mp/sub", 1}, {"/mp", "/mp/sub", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DirlstPathOnMount(c.path, c.mount), c.want) << c.path << " on " << c.mount;
  EXPECT_EQ(DirlstPathOnMount(nullptr, "/"), 0);
}

// ---- The query ----------------------------------------------------------------------

TEST(DirlstParseQuery, ReadsTheIdAndTheNormalisedPath) {
  struct Case {
    std::string text;  // the message as it travels, without its final NUL
    int id;
    std::string path;
  };
  const std::string longPath = "/" + std::string(1100, 'a');
  const std::string slashes = "/" + std::string(1500, '/') + "a";
  const Case cases[] = {
      {std::string("1812\0 /mp//sub/\0", 16), FUN_FSLISTDIR, "/mp/sub"},
      {std::string("1812\0", 5), FUN_FSLISTDIR, ""},
      {std::string("1812\0 ", 6) + longPath + '\0', FUN_FSLISTDIR, ""},
      {std::string("1812\0 ", 6) + slashes + '\0', FUN_FSLISTDIR, "/a"},
      {std::string("1813\0 /mp\0", 10), RES_FSLISTDIR, ""},
      {std::string("x\0", 2), -1, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text + '\0';
    std::vector<char> buffer(text.begin(), text.end());
    char path[DIRLST_PATH_SIZE] = "junk";
    EXPECT_EQ(DirlstParseQuery(buffer.data(), static_cast<int>(buffer.size()), path), c.id);
    EXPECT_EQ(std::string(path), c.path);
  }
  // A query sent as UTF-16 (little-endian, with its mark) is read as well;
  // what its conversion allocated is released (the leak check would tell).
  std::string utf8 = std::string("1812\0 /mp/x\0\0", 13);
  std::vector<char> wide = {'\xFF', '\xFE'};
  for (char c : utf8) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  char widePath[DIRLST_PATH_SIZE] = "junk";
  EXPECT_EQ(DirlstParseQuery(wide.data(), static_cast<int>(wide.size()), widePath), FUN_FSLISTDIR);
  EXPECT_STREQ(widePath, "/mp/x");
  // An id or a field that runs to the end of the received bytes is not read.
  std::string id = "1812";
  std::vector<char> idOnly(id.begin(), id.end());
  char none[DIRLST_PATH_SIZE] = "junk";
  EXPECT_EQ(DirlstParseQuery(idOnly.data(), static_cast<int>(idOnly.size()), none), -1);
  std::string cut = std::string("1812\0 /mp", 9);
  std::vector<char> buffer(cut.begin(), cut.end());
  char path[DIRLST_PATH_SIZE] = "junk";
  EXPECT_EQ(DirlstParseQuery(buffer.data(), static_cast<int>(buffer.size()), path), FUN_FSLISTDIR);
  EXPECT_STREQ(path, "");
}

// ---- FsListDir ------------------------------------------------------------------------

// An entry removed between its read and its stat is left out without a
// mark: the result is 0.
TEST_F(ListDir, AnEntryThatVanishesBeforeItsStatIsLeftOut) {
  for (const char* n : {"a", "gone", "z"}) zt::WriteFile(mp() + "/" + n, n);
  zt::SysTableGuard guard;
  std::string gone = mp() + "/gone";
  rt::Install({{"stat", "gone", 1, false, [gone] { unlink(gone.c_str()); }}});
  Answer a = List(mp());
  EXPECT_TRUE(rt::AllRan());
  std::sort(a.names.begin(), a.names.end());
  EXPECT_EQ(a.names, (Words{"a", "z"}));
  ASSERT_FALSE(a.result.empty());
  EXPECT_EQ(a.result[0], "0");
  EXPECT_FALSE(std::filesystem::exists(mp() + "/gone"));
}

// A read of the directory that fails after its first records: what was read
// is sent, and the result carries 1305 (the directory cannot be read), never
// a success.
CmnSysTable gRealDents;
int gDentsCalls;
ssize_t CutDents(int fd, void* buf, size_t count) {
  if (++gDentsCalls > 1) return errno = EIO, -1;
  return gRealDents.getdents64(fd, buf, std::min<size_t>(count, 160));
}

TEST_F(ListDir, ADirectoryReadThatFailsPartWayMarksTheResult) {
  for (int i = 0; i < 10; i++) zt::WriteFile(mp() + "/f" + std::to_string(i), "x");
  zt::SysTableGuard guard;
  gRealDents = cmnSys;
  gDentsCalls = 0;
  cmnSys.getdents64 = CutDents;
  Answer a = List(mp());
  EXPECT_GE(gDentsCalls, 2);
  EXPECT_GT(a.names.size(), 0u);
  EXPECT_LT(a.names.size(), 10u);
  ASSERT_FALSE(a.result.empty());
  EXPECT_EQ(a.result[0], "1305");
}

// Entries whose path would be 1024 bytes or longer cannot be listed: the
// entries that can are sent, and the result says that some were left out
// (1305, the directory cannot be read whole, with ENAMETOOLONG), never "no
// files" and never a success.  A path of exactly 1024 bytes is one of them,
// as is one of 1025.
TEST_F(ListDir, EntriesLeftOutForTheLengthOfTheirPathAreSaid) {
  std::string deep = mp();
  while (deep.size() < DIRLST_PATH_SIZE - 300) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
  }
  for (size_t length : {size_t{DIRLST_PATH_SIZE}, size_t{DIRLST_PATH_SIZE + 1}}) {
    SCOPED_TRACE("a path of " + std::to_string(length) + " bytes");
    std::string longPath = deep + "/" + std::string(length - deep.size() - 1, 'n');
    ASSERT_EQ(longPath.size(), length);
    ASSERT_LE(length - deep.size() - 1, 255u);
    zt::WriteFile(longPath, "x");
    Answer alone = List(deep);
    EXPECT_TRUE(alone.names.empty());
    ASSERT_GE(alone.result.size(), 4u);
    EXPECT_EQ(alone.result[0], "1305");
    EXPECT_NE(alone.result[3].find(strerror(ENAMETOOLONG)), std::string::npos) << alone.result[3];
    zt::WriteFile(deep + "/s", "x");
    Answer mixed = List(deep);
    EXPECT_EQ(mixed.names, Words{"s"});
    ASSERT_FALSE(mixed.result.empty());
    EXPECT_EQ(mixed.result[0], "1305");
    ASSERT_EQ(unlink(longPath.c_str()), 0);
    ASSERT_EQ(unlink((deep + "/s").c_str()), 0);
  }
}

// A directory on another device than the mount point: refused with 1304
// unless ZR4_ALLOW_REMOTE_MOUNT_POINT is set or it is on btrfs; under the
// default mount point only an NFS directory is refused.
int statfsType = 0;
int FakeStatfs(const char* path, struct statfs* fs) {
  (void)path;
  *fs = {};
  fs->f_type = statfsType;
  return 0;
}

TEST_F(ListDir, RemoteDirectoriesAreRefusedUnlessAllowed) {
  zt::WriteFile(mp() + "/f", "x");
  struct Case {
    const char* name;
    int defaultMount;
    const char* allow;  // ZR4_ALLOW_REMOTE_MOUNT_POINT, NULL unset
    long fsType;
    const char* code;
  };
  const Case cases[] = {
      {"another device", 0, nullptr, EXT4_SUPER_MAGIC, "1304"},
      {"allowed", 0, "1", EXT4_SUPER_MAGIC, "0"},
      {"allowed with 0", 0, "0", EXT4_SUPER_MAGIC, "1304"},
      {"btrfs", 0, nullptr, BTRFS_SUPER_MAGIC, "0"},
      {"default mount point, not NFS", 1, nullptr, EXT4_SUPER_MAGIC, "0"},
      {"default mount point, NFS", 1, nullptr, NFS_SUPER_MAGIC, "1304"},
      {"default mount point, NFS allowed", 1, "1", NFS_SUPER_MAGIC, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::SysTableGuard guard;
    cmnSys.statfs = FakeStatfs;
    statfsType = static_cast<int>(c.fsType);
    if (c.allow != nullptr)
      setenv("ZR4_ALLOW_REMOTE_MOUNT_POINT", c.allow, 1);
    else
      unsetenv("ZR4_ALLOW_REMOTE_MOUNT_POINT");
    defaultMountPoint = c.defaultMount;
    SysVolume.dev += 1;  // the mount point now lies elsewhere
    Answer a = List(mp());
    SysVolume.dev -= 1;
    ASSERT_FALSE(a.result.empty());
    EXPECT_EQ(a.result[0], c.code);
    EXPECT_EQ(a.names.size(), std::string(c.code) == "0" ? 1u : 0u);
    if (std::string(c.code) == "1304") {
      EXPECT_EQ(a.result.at(2), "FsListDir: NFS");
    }
  }
  unsetenv("ZR4_ALLOW_REMOTE_MOUNT_POINT");
  defaultMountPoint = 0;
  // On the mount point's own device nothing is remote.
  Answer a = List(mp());
  EXPECT_EQ(a.result.at(0), "0");
}

// A folder holding a FUSE mount whose server answers the requests of one
// probe (the stat, statfs, open and first read of its root) and then no
// more: dirlst makes no call of its own on the mount's root.  The first
// listing shows it with the stat its probe took; the second one's probe
// does not answer within the bound (on the simulated clock) and the entry
// is left out; both listings answer.  The child ends by its own bound: a
// stat of that root by dirlst itself would wait for ever.
TEST_F(ListDir, AFolderHoldingAMountThatStopsAnsweringIsListed) {
  zt::WriteFile(mp() + "/f", "x");
  std::string m = mp() + "/m";
  std::filesystem::create_directory(m);
  std::string why = bt::NoFuseHere(m);
  if (!why.empty()) GTEST_SKIP() << why;
  bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
                      [&] {
                        MountWatchReset();
                        zt::HungFuse fuse(m, 4);
                        ASSERT_TRUE(fuse.ok()) << fuse.why();
                        Answer first = List(mp());
                        std::sort(first.names.begin(), first.names.end());
                        EXPECT_EQ(first.names, (Words{"f", "m"}));
                        ASSERT_FALSE(first.result.empty());
                        EXPECT_EQ(first.result[0], "0");
                        // The first probe answered in real time; the
                        // second one's bound passes on the simulated clock.
                        zt::FakeClock clock;
                        Answer second = List(mp());
                        EXPECT_EQ(second.names, (Words{"f"}));
                        ASSERT_FALSE(second.result.empty());
                        EXPECT_EQ(second.result[0], "0");
                        EXPECT_EQ(clock.SleptMs(), MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS);
                      });
}

// A query for the root of a FUSE mount whose server answers INIT and then
// nothing, or for a folder below that root: dirlst makes no call on the
// root.  It is answered at once as a remote directory (1304); where remote
// directories are allowed, through the root's probe, whose bound passes on
// the simulated clock (invalid, ETIMEDOUT).  The child ends by its own
// bound: a stat of that root, or a lookup in it, would wait for ever.
TEST_F(ListDir, AQueryForTheRootOfAMountThatDoesNotAnswerIsAnsweredWithinTheBound) {
  std::string m = mp() + "/m";
  std::filesystem::create_directory(m);
  std::string why = bt::NoFuseHere(m);
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* query;
    const char* allow;  // ZR4_ALLOW_REMOTE_MOUNT_POINT
    Words result;       // code, then the text
    int sleptMs;
  } cases[] = {
      {"/m", nullptr, {"1304", "FsListDir: NFS"}, 0},
      {"/m/sub", nullptr, {"1304", "FsListDir: NFS"}, 0},
      {"/m", "1", {"1302", "FsListDir: invalid directory"}, MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS},
      {"/m/sub", "1", {"1302", "FsListDir: invalid directory"}, MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + (c.allow != nullptr ? ", remote allowed" : ""));
    bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
                        [&] {
                          MountWatchReset();
                          zt::HungFuse fuse(m);
                          ASSERT_TRUE(fuse.ok()) << fuse.why();
                          if (c.allow != nullptr) setenv("ZR4_ALLOW_REMOTE_MOUNT_POINT", c.allow, 1);
                          zt::FakeClock clock;
                          Answer a = List(mp() + c.query);
                          unsetenv("ZR4_ALLOW_REMOTE_MOUNT_POINT");
                          EXPECT_TRUE(a.names.empty());
                          ASSERT_GE(a.result.size(), 3u);
                          EXPECT_EQ(a.result[0], c.result[0]);
                          EXPECT_EQ(a.result[2], c.result[1]);
                          EXPECT_EQ(clock.SleptMs(), c.sleptMs);
                        });
  }
}

// The configuration object "/CONFIGURATION" under that mount point: in
// states 1 and 2 the pseudo-entry "SystemRecoveryData" (type 26, owner and
// group -2) in a reply of its own; state 1 lists nothing else.
TEST_F(ListDir, TheConfigurationObjectShowsItsPseudoEntry) {
  opt.configuration = 1;
  safe_free(opt.browsePath, rcsid, __LINE__);
  opt.browsePath = StrDup("/CONFIGURATION");
  FsListDir("/CONFIGURATION");
  ExpectPseudoEntry();
  Msg result = Receive(testEnd);
  EXPECT_EQ(result.id, MSG_RESULT);
  ASSERT_FALSE(result.fields.empty());
  EXPECT_EQ(result.fields[0], "0");

  // Another path under state 1: nothing real is listed.
  FsListDir("/CONFIGURATION/other");
  result = Receive(testEnd);
  EXPECT_EQ(result.id, MSG_RESULT);
  EXPECT_EQ(result.fields.at(0), "1303");
}

// The query's directory "b" lies in "a" below the mount point; a folder
// outside holds a directory "b" of its own.  "a" is swapped for a link to
// that folder at the first call that names "b" (the stat of the query's
// directory): the query was opened from the mount point one component at a
// time and holds "a" already, so the real b is listed and nothing of the
// outside folder; a query that meets a link on its way is refused as not on
// the mount point, also one whose target lies below the mount point ("l"
// to the moved folder that holds the real b).
TEST_F(ListDir, AComponentSwappedForALinkListsNothingOutside) {
  zt::TempDir outside;
  std::filesystem::create_directories(outside.file("b"));
  zt::WriteFile(outside.file("b/secret-name"), "x");
  std::filesystem::create_directories(mp() + "/a/b");
  zt::WriteFile(mp() + "/a/b/inner", "y");
  std::string a = mp() + "/a", moved = mp() + "/moved", target = outside.path();
  auto swap = [=] {
    ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), a.c_str()), 0);
  };
  {
    zt::SysTableGuard guard;
    rt::Install({{"stat", "b", 1, false, swap}});
    Answer r = List(mp() + "/a/b");
    EXPECT_TRUE(rt::AllRan());
    EXPECT_EQ(r.names, (Words{"inner"}));
    ASSERT_FALSE(r.result.empty());
    EXPECT_EQ(r.result[0], "0");
  }
  // Now "a" is the link: refused, nothing listed; so is a link to the
  // moved folder, inside the mount point.
  ASSERT_EQ(symlink(moved.c_str(), (mp() + "/l").c_str()), 0);
  for (const char* link : {"a", "l"}) {
    SCOPED_TRACE(link);
    Answer r = List(mp() + "/" + link + "/b");
    EXPECT_TRUE(r.names.empty());
    ASSERT_GE(r.result.size(), 3u);
    EXPECT_EQ(r.result[0], "1302");
    EXPECT_EQ(r.result[2], "FsListDir: dir not on mpoint");
  }
}

// ---- The configuration object with the system-recovery module -----------------------

// "/CONFIGURATION" served from a folder of the test through the system-call
// table (no test creates /CONFIGURATION on the machine).
CmnSysTable gReal;
std::string gConfFolder;

std::string MapConf(const char* path) {
  std::string p = path != nullptr ? path : "";
  if (p.rfind("/CONFIGURATION", 0) == 0 && (p.size() == 14 || p[14] == '/')) return gConfFolder + p.substr(14);
  return p;
}
int MapStat(const char* p, struct stat* st) { return gReal.stat(MapConf(p).c_str(), st); }
int MapLstat(const char* p, struct stat* st) { return gReal.lstat(MapConf(p).c_str(), st); }
int MapOpen(const char* p, int flags, mode_t mode) { return gReal.open(MapConf(p).c_str(), flags, mode); }
char* MapRealpath(const char* p, char* resolved) { return gReal.realpath(MapConf(p).c_str(), resolved); }

class ConfListDir : public ListDir {
 protected:
  // In the child: the install paths with the module `library` (nullptr:
  // none) and zelt_info `info`, a mount table with or without a real mount
  // at "/CONFIGURATION" (served from the folder "conf"), and the switch.
  void Setup(const char* library, const char* info, bool mount, const Words& trees = {}) {
    for (const char* d : {"lib", "client", "conf"}) mkdir(dir.file(d).c_str(), 0755);
    std::filesystem::remove(dir.file("lib/librekv.so"));
    if (library != nullptr) std::filesystem::copy_file(library, dir.file("lib/librekv.so"));
    zt::WriteFile(dir.file("client/zelt_info"), std::string(info) + "\n");
    snprintf(cmnPanLib, sizeof cmnPanLib, "%s", dir.file("lib").c_str());
    snprintf(cmnPanConfigClient, sizeof cmnPanConfigClient, "%s", dir.file("client").c_str());
    zt::WriteFile(dir.file("mtab"), std::string("/dev/root / ext4 rw 0 0\n") +
                                        (mount ? "/dev/sdz1 /CONFIGURATION ext4 rw 0 0\n" : ""));
    gReal = cmnSys;
    gConfFolder = dir.file("conf");
    cmnSys.stat = MapStat;
    cmnSys.lstat = MapLstat;
    cmnSys.open = MapOpen;
    cmnSys.realpath = MapRealpath;
    for (const std::string& t : trees) ArgvAddCopy(&opt.fsTrees, t.c_str());
    bt::Reports().clear();
  }
  // The reports that reached the hook, by number.
  static Words Numbers() {
    Words out;
    for (const bt::Report& r : bt::Reports()) out.push_back(r.text.substr(0, r.text.find(':')));
    return out;
  }
};

// dirlst's decision on "/CONFIGURATION": as a backup's, but nothing is
// reported about trees or a fake directory found on a real mount, trees that
// do not concern the object leave the state as it was, without a real mount
// the state is 1 whatever the trees, and the stat slot is never replaced.
TEST_F(ConfListDir, TheStateIsDecidedWithoutReportsAndTheStatSlotStays) {
  struct Case {
    const char* name;
    const char* library;
    const char* info;
    bool mount, fakeDir;
    Words trees;
    int before, result, state, mntpt;
    Words reports;
  };
  const Case cases[] = {
      {"no module", nullptr, "autokrv", false, false, {}, 0, 0, 0, 0, {"148"}},
      {"the module lacks rekv_has_krvi", REKV_NO_KRVI_PATH, "autokrv", false, false, {}, 0, 0, 0, 0, {"148"}},
      {"no autokrv", REKV_PATH, "component base", false, false, {}, 0, 0, 0, 0, {}},
      {"no mount, no trees", REKV_PATH, "autokrv", false, false, {}, 0, 1, 1, 0, {}},
      {"no mount, other trees", REKV_PATH, "autokrv", false, false, {"/home", "/CONFIGURATION"}, 0, 1, 1, 0, {}},
      {"no mount, only other trees", REKV_PATH, "autokrv", false, false, {"/home"}, 0, 1, 1, 0, {}},
      {"a mount, no trees", REKV_PATH, "autokrv", true, false, {}, 0, 0, 2, 1, {}},
      {"a mount, the recovery directory alone", REKV_PATH, "autokrv", true, false,
       {"/CONFIGURATION/SystemRecoveryData"}, 0, 0, 1, 1, {}},
      {"a mount holding it, named", REKV_PATH, "autokrv", true, true, {"/CONFIGURATION/SystemRecoveryData"}, 0, 0, 3,
       1, {}},
      {"a mount holding it, user trees only", REKV_PATH, "autokrv", true, true, {"/CONFIGURATION/x"}, 2, 0, 2, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ChildRun(
        [&] {
          Setup(c.library, c.info, c.mount, c.trees);
          if (c.fakeDir) mkdir(dir.file("conf/SystemRecoveryData").c_str(), 0755);
          opt.configuration = c.before;
        },
        [&] {
          auto stat = bdaSwitch.SysStatObj;
          char volume[] = "/CONFIGURATION";
          EXPECT_EQ(dirlst::confCheckVol(volume), c.result);
          EXPECT_EQ(opt.configuration, c.state);
          EXPECT_EQ(mntptExists, c.mntpt);
          EXPECT_EQ(Numbers(), c.reports);
          EXPECT_TRUE(bdaSwitch.SysStatObj == stat);
        });
  }
}

// A real mount at "/CONFIGURATION" without the fake directory (state 2): the
// pseudo-entry in a reply of its own, then the mount's own entries, result 0.
TEST_F(ConfListDir, StateTwoShowsThePseudoEntryAndTheMount) {
  zt::ChildRun(
      [&] {
        Setup(REKV_PATH, "component autokrv", true);
        zt::WriteFile(dir.file("conf/data"), "x");
      },
      [&] {
        Mount("/CONFIGURATION");
        EXPECT_EQ(opt.configuration, 2);
        FsListDir("/CONFIGURATION");
        ExpectPseudoEntry();
        Msg real = Receive(testEnd);
        EXPECT_EQ(real.id, RES_FSLISTDIR);
        Words names;
        for (size_t i = 0; i < real.fields.size(); i += 10) names.push_back(real.fields[i]);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (Words{"data"}));
        Msg result = Receive(testEnd);
        EXPECT_EQ(result.id, MSG_RESULT);
        EXPECT_EQ(result.fields.at(0), "0");
      });
}

// A real mount holding "SystemRecoveryData" (state 3): no pseudo-entry; the
// fake directory is listed, but its answer carries the critical 1302 "fake
// directory exists".
TEST_F(ConfListDir, StateThreeMarksTheFakeDirectory) {
  zt::ChildRun(
      [&] {
        Setup(REKV_PATH, "autokrv", true);
        mkdir(dir.file("conf/SystemRecoveryData").c_str(), 0755);
        zt::WriteFile(dir.file("conf/SystemRecoveryData/old.srd"), "x");
      },
      [&] {
        Mount("/CONFIGURATION");
        EXPECT_EQ(opt.configuration, 3);
        Answer top = List("/CONFIGURATION");
        std::sort(top.names.begin(), top.names.end());
        EXPECT_EQ(top.names, (Words{"SystemRecoveryData"}));
        EXPECT_EQ(top.result.at(0), "0");
        Answer fake = List("/CONFIGURATION/SystemRecoveryData");
        std::sort(fake.names.begin(), fake.names.end());
        EXPECT_EQ(fake.names, (Words{"old.srd"}));
        ASSERT_GE(fake.result.size(), 2u);
        EXPECT_EQ(fake.result[0], "1302");
        EXPECT_EQ(atoi(fake.result[1].c_str()), ERH_SEV_CRITICAL);
      });
}

// ---- The loop ---------------------------------------------------------------------

// A message on another connection closes that connection; other ids get no
// answer; a query is answered; the session manager closing ends with 2.
TEST_F(ListDir, TheLoopClosesOtherConnectionsAndEndsWithTheSessionManager) {
  zt::WriteFile(mp() + "/f", "x");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int otherAgent = IpcAttachConnectionBase(sv[0], sv[0]);
  int otherTest = IpcAttachConnectionBase(sv[1], sv[1]);
  ASSERT_GT(otherAgent, 0);
  pid_t pid = ForkServe({agentEnd, otherAgent}, {testEnd, otherTest});
  ASSERT_GT(pid, 0);
  EXPECT_GT(Send(otherTest, FUN_FSLISTDIR, {mp()}), 0);
  Msg closed = Receive(otherTest);
  EXPECT_EQ(closed.id, -1);  // closed without an answer
  EXPECT_GT(Send(testEnd, 4711, {}), 0);
  EXPECT_GT(Send(testEnd, FUN_FSLISTDIR, {mp() + "/"}), 0);
  Msg reply = Receive(testEnd);
  EXPECT_EQ(reply.id, RES_FSLISTDIR);
  EXPECT_EQ(reply.fields.at(0), "f");
  Msg result = Receive(testEnd);
  EXPECT_EQ(result.id, MSG_RESULT);
  EXPECT_EQ(result.fields.at(0), "0");
  IpcCloseConnection(testEnd);
  EXPECT_EQ(ExitCode(pid), 2);
}

// A message whose id cannot be read ends the loop with 3.
TEST_F(ListDir, AMessageWithoutIdEndsWithThree) {
  pid_t pid = ForkServe({agentEnd}, {testEnd});
  ASSERT_GT(pid, 0);
  const char text[] = "x\0\0";
  IpcSendData(testEnd, text, sizeof text);
  IpcCloseConnection(testEnd);
  EXPECT_EQ(ExitCode(pid), 3);
}

}  // namespace
