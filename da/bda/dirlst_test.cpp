// dirlst as a program under the test session manager smpeer: the mount point
// is a folder of the test, made a mount point by a fixture mount table
// (ZELT_TEST_MTAB); queries go out as FUN_FSLISTDIR and the replies and
// results are read back field by field and compared with lstat (also as
// nobody through setpriv).  With the stand-in system-recovery module
// installed the program decides configuration state 1 and lists the
// pseudo-entry; without it "/CONFIGURATION" is an ordinary path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentrun.h"
#include "bda/fslistdir.h"
#include "cmn/core/product.h"
#include "cmn/msg/msgid.h"
#include "smpeerctl.h"
#include "testsupport.h"

namespace {

using Words = std::vector<std::string>;

// One entry record of a RES_FSLISTDIR reply.
struct Entry {
  std::string name;
  long long inode = 0, type = 0, uid = 0, gid = 0, mode = 0;
  unsigned long long sizeLow = 0, sizeHigh = 0;
  long long mtime = 0, flags = 0;
};

// What one query brought: the replies' entries, each reply's size in bytes
// on the wire, and the result's fields (code, severity, function, system
// error text).
struct Answer {
  std::vector<Entry> entries;
  std::vector<size_t> replySizes;
  Words result;
  int Code() const { return result.empty() ? -1 : atoi(result[0].c_str()); }
  std::string Function() const { return result.size() > 2 ? result[2] : ""; }
};

// The bytes of a string message with these fields.
size_t WireSize(const sm::Message& m) {
  size_t n = std::to_string(m.id).size() + 1;
  for (const std::string& f : m.fields) n += 1 + f.size() + 1;
  return n + 1;
}

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/opt/zelt/lib/nls", "/etc/opt/zelt/client", "/var/opt/zelt/log", "/var/opt/zelt/tmp"})
      std::filesystem::create_directories(root.path() + d);
    chmod(mp.path().c_str(), 0755);
    zt::WriteFile(root.file("mtab"), "/dev/fake " + mp.path() + " ext4 rw 0 0\n");
  }

  Words Env(const Words& more = {}) const {
    Words env = {"ZELT_TEST_ROOT=" + root.path(), "ZELT_TEST_MTAB=" + root.file("mtab"), "LC_ALL=C",
                 zt::AgentSanitizerEnv()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // smpeer running dirlst with `words`, `wrapper` in front of the program.
  std::unique_ptr<sm::SmPeer> Start(const Words& words, const Words& env = {}, const Words& wrapper = {}) {
    Words args = {"--"};
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    args.push_back(DIRLST_PATH);
    args.insert(args.end(), words.begin(), words.end());
    return std::make_unique<sm::SmPeer>(args, Env(env));
  }

  // Starts dirlst on the mount point and reads MSG_ID and the ready message.
  std::unique_ptr<sm::SmPeer> StartReady(const Words& words = {}, const Words& env = {},
                                         const Words& wrapper = {}) {
    Words all = {"-browse", mp.path()};
    all.insert(all.end(), words.begin(), words.end());
    auto peer = Start(all, env, wrapper);
    handle = peer->ExpectConnect();
    sm::Message id = peer->ExpectMessage();
    EXPECT_EQ(id.id, MSG_ID);
    sm::Message ready = peer->ExpectMessage();
    EXPECT_EQ(ready.id, MSG_LISTEN);
    EXPECT_EQ(ready.fields, Words{"0"});
    return peer;
  }

  // Sends a query and reads the replies up to the result.
  Answer Query(sm::SmPeer* peer, const std::string& path) {
    peer->Send(handle, FUN_FSLISTDIR, {path});
    Answer a;
    for (sm::Message m = peer->ExpectMessage(); m.id != -1; m = peer->ExpectMessage()) {
      if (m.id == MSG_RESULT) {
        a.result = m.fields;
        break;
      }
      EXPECT_EQ(m.id, RES_FSLISTDIR);
      a.replySizes.push_back(WireSize(m));
      EXPECT_EQ(m.fields.size() % 10, 0u);
      for (size_t i = 0; i + 10 <= m.fields.size(); i += 10) {
        const Words f(m.fields.begin() + static_cast<long>(i), m.fields.begin() + static_cast<long>(i) + 10);
        Entry e;
        e.name = f[0];
        e.inode = atoll(f[1].c_str());
        e.type = atoll(f[2].c_str());
        e.uid = atoll(f[3].c_str());
        e.gid = atoll(f[4].c_str());
        e.mode = atoll(f[5].c_str());
        e.sizeLow = strtoull(f[6].c_str(), nullptr, 10);
        e.sizeHigh = strtoull(f[7].c_str(), nullptr, 10);
        e.mtime = atoll(f[8].c_str());
        e.flags = atoll(f[9].c_str());
        a.entries.push_back(e);
      }
    }
    return a;
  }

  std::string In(const std::string& name) const { return mp.file(name); }

  // A start refused for its mount point: MSG_ID, result 1301, exit 1.
  static void ExpectInvalidMountPoint(sm::SmPeer* peer) {
    peer->ExpectConnect();
    EXPECT_EQ(peer->ExpectMessage().id, MSG_ID);
    sm::Message r = peer->ExpectMessage();
    EXPECT_EQ(r.id, MSG_RESULT);
    EXPECT_EQ(r.fields, (Words{"1301", "2", "FsBrowse: invalid mpoint", ""}));
    Words e = peer->Expect("exit");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2], "1");
  }

  zt::TempDir root;
  zt::TempDir mp;
  int handle = -1;
};

// At a terminal (console mode) there is no session manager to serve: the
// program says so and prints its usage, run alone (as -version: exit 0, the
// version line last) or with options (exit 3, a connection that cannot be
// attached), instead of waiting there.
TEST_F(Browse, AtATerminalItSaysItServesASessionManagerAndEnds) {
  struct Case {
    bool alone;
    int code;
  } cases[] = {{false, 3}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alone ? "alone" : "with options");
    zt::ProgramRun run;
    run.args = {DIRLST_PATH};
    if (!c.alone) run.args.insert(run.args.end(), {"-browse", mp.path()});
    run.env = Env();
    zt::ChildResult r = zt::RunInPty(run, 60000);
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_NE(r.out.find("DIRLST serves a session manager"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("It does not run at a terminal.\n\nOptions:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t-read <pathname>\t\tmerge options from given file\n"), std::string::npos) << r.out;
  }
}

std::set<std::string> Names(const Answer& a) {
  std::set<std::string> names;
  for (const Entry& e : a.entries) names.insert(e.name);
  return names;
}

// Every kind of entry of the mount point with its inode, type, owner, mode,
// both halves of its size (a sparse file above 4 GiB), time and flags; then
// a result with code 0.
TEST_F(Browse, TheMountPointListsEveryEntry) {
  zt::WriteFile(In("plain"), "hello");
  std::filesystem::create_directory(In("sub"));
  symlink("plain", In("link").c_str());
  mkfifo(In("fifo").c_str(), 0640);
  int fd = open(In("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (5LL << 30) + 7), 0);
  close(fd);
  chown(In("plain").c_str(), 1234, 5678);

  auto peer = StartReady();
  Answer a = Query(peer.get(), mp.path());
  EXPECT_EQ(a.Code(), 0) << a.Function();
  ASSERT_EQ(a.entries.size(), 5u);
  std::map<std::string, long long> types = {{"plain", 2}, {"sub", 1}, {"link", 6}, {"fifo", 3}, {"sparse", 2}};
  for (const Entry& e : a.entries) {
    SCOPED_TRACE(e.name);
    struct stat st;
    ASSERT_EQ(lstat(In(e.name).c_str(), &st), 0);
    EXPECT_EQ(e.inode, static_cast<long long>(static_cast<int>(st.st_ino)));
    EXPECT_EQ(e.type, types[e.name]);
    EXPECT_EQ(e.uid, static_cast<long long>(st.st_uid));
    EXPECT_EQ(e.gid, static_cast<long long>(st.st_gid));
    EXPECT_EQ(e.mode, static_cast<long long>(st.st_mode));
    EXPECT_EQ(e.sizeLow, static_cast<unsigned long long>(st.st_size) & 0xffffffffu);
    EXPECT_EQ(e.sizeHigh, static_cast<unsigned long long>(st.st_size) >> 32);
    EXPECT_EQ(e.mtime, static_cast<long long>(static_cast<int>(st.st_mtime)));
    // Sparse: fewer bytes allocated than the size (a short symbolic link
    // stored in its inode counts too).
    bool sparse = st.st_size > static_cast<off_t>(st.st_blksize) * st.st_blocks;
    EXPECT_EQ(e.flags, sparse ? 8 : 0);
  }
  auto sparse = std::find_if(a.entries.begin(), a.entries.end(), [](const Entry& e) { return e.name == "sparse"; });
  EXPECT_EQ(sparse->sizeHigh, 1u);
  EXPECT_EQ(sparse->sizeLow, (1ULL << 30) + 7);
  EXPECT_EQ(sparse->flags, 8);
  auto plain = std::find_if(a.entries.begin(), a.entries.end(), [](const Entry& e) { return e.name == "plain"; });
  EXPECT_EQ(plain->uid, 1234);
  EXPECT_EQ(plain->gid, 5678);
  EXPECT_EQ(plain->sizeLow, 5u);
  peer->Drop(handle);
  EXPECT_EQ(peer->Expect("exit").at(2), "2");
}

// Paths outside the mount point, as written or once resolved, get only a
// result 1302; the mount point's own sub-directory is listed with and
// without a final '/'.
TEST_F(Browse, OnlyPathsOnTheMountPointAreListed) {
  zt::TempDir outside;
  zt::WriteFile(outside.file("secret"), "x");
  std::filesystem::create_directory(In("sub"));
  zt::WriteFile(In("sub/inner"), "y");
  symlink(outside.path().c_str(), In("out").c_str());
  std::filesystem::create_directory(mp.path() + "x");  // a sibling that shares the prefix
  zt::WriteFile(mp.path() + "x/other", "z");

  auto peer = StartReady();
  struct Case {
    std::string path;
    int code;
    size_t entries;
    const char* function;
  };
  const Case cases[] = {
      {outside.path(), 1302, 0, "FsListDir: dir not on mpoint"},
      {mp.path() + "/../" + std::filesystem::path(outside.path()).filename().string(), 1302, 0,
       "FsListDir: dir not on mpoint"},
      {mp.path() + "/sub/../sub", 1302, 0, "FsListDir: dir not on mpoint"},
      {mp.path() + "/./sub", 1302, 0, "FsListDir: dir not on mpoint"},
      {mp.path() + "x", 1302, 0, "FsListDir: dir not on mpoint"},
      {In("out"), 1302, 0, "FsListDir: dir not on mpoint"},
      {In("out") + "/", 1302, 0, "FsListDir: dir not on mpoint"},
      {"relative/sub", 1302, 0, "FsListDir: dir not on mpoint"},
      {In("sub"), 0, 1, ""},
      {In("sub") + "/", 0, 1, ""},
      {mp.path() + "//sub", 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Query(peer.get(), c.path);
    EXPECT_EQ(a.Code(), c.code);
    EXPECT_EQ(a.entries.size(), c.entries);
    EXPECT_TRUE(a.replySizes.size() == (c.entries > 0 ? 1u : 0u));
    if (c.code != 0) {
      EXPECT_EQ(a.Function(), c.function);
    }
    if (c.entries > 0) {
      EXPECT_EQ(a.entries[0].name, "inner");
    }
  }
}

// An empty directory, a file, a missing path: a result only, with 1303
// (normal), 1306 and 1302 with the system error.
TEST_F(Browse, EmptyDirectoriesFilesAndMissingPathsGetOnlyAResult) {
  std::filesystem::create_directory(In("empty"));
  zt::WriteFile(In("file"), "data");
  auto peer = StartReady();
  struct Case {
    std::string path;
    Words result;
  };
  const Case cases[] = {
      {In("empty"), {"1303", "4", "FsListDir: no files", ""}},
      {In("file"), {"1306", "1", "FsListDir: not directory", ""}},
      {In("missing"), {"1302", "1", "FsListDir: invalid directory", "[2] No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Query(peer.get(), c.path);
    EXPECT_TRUE(a.replySizes.empty());
    EXPECT_EQ(a.result, c.result);
  }
  // The next query starts clean: the mount point itself lists its entries.
  Answer a = Query(peer.get(), mp.path());
  EXPECT_EQ(a.Code(), 0);
  EXPECT_EQ(Names(a), (std::set<std::string>{"empty", "file"}));
}

// A directory the process may not read (dirlst runs as nobody): 1305 with
// the system error.
TEST_F(Browse, AnUnreadableDirectoryIsRefused) {
  std::filesystem::create_directory(In("closed"));
  zt::WriteFile(In("closed/x"), "x");
  chmod(In("closed").c_str(), 0700);
  Words wrapper;
  if (geteuid() == 0) {
    wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (access(wrapper[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
    std::filesystem::permissions(root.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  } else {
    chmod(In("closed").c_str(), 0);
  }
  auto peer = StartReady({}, {}, wrapper);
  Answer a = Query(peer.get(), In("closed"));
  EXPECT_EQ(a.result, (Words{"1305", "1", "FsListDir: cannot read dir", "[13] Permission denied"}));
  EXPECT_TRUE(a.entries.empty());
  chmod(In("closed").c_str(), 0700);
}

// 5000 entries with long names: several replies, none above 102400 bytes,
// together exactly the directory, then one result 0.
TEST_F(Browse, ManyEntriesAreSplitIntoReplies) {
  std::filesystem::create_directory(In("many"));
  std::set<std::string> made;
  for (int i = 0; i < 5000; i++) {
    std::string name = std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i);
    zt::WriteFile(In("many/" + name), "");
    made.insert(name);
  }
  auto peer = StartReady();
  Answer a = Query(peer.get(), In("many"));
  EXPECT_EQ(a.Code(), 0);
  EXPECT_GE(a.replySizes.size(), 2u);
  for (size_t s : a.replySizes) EXPECT_LE(s, 102400u);
  EXPECT_EQ(a.entries.size(), 5000u);
  EXPECT_EQ(Names(a), made);
}

// Other ids get no answer; the query after them is answered as usual.
TEST_F(Browse, OtherIdsGetNoAnswer) {
  auto peer = StartReady();
  peer->Send(handle, RES_FSLISTDIR, {mp.path()});
  peer->Send(handle, 4711, {});
  zt::WriteFile(In("seen"), "");
  Answer a = Query(peer.get(), mp.path());
  EXPECT_EQ(a.Code(), 0);
  EXPECT_EQ(a.replySizes.size(), 1u);
  int messages = 0;
  for (const std::string& line : peer->Log())
    if (line.rfind("message\t", 0) == 0) messages++;
  EXPECT_EQ(messages, 4);  // MSG_ID, MSG_LISTEN, the reply, the result
}

// The session manager closing the connection ends dirlst with 2.
TEST_F(Browse, ThePeerClosingEndsWithTwo) {
  auto peer = StartReady();
  peer->Drop(handle);
  Words e = peer->Expect("exit");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2], "2");
}

// A log already past the file-size limit (ulimit -f): dirlst's lines in
// it are lost (a write there fails), never the program itself by the
// limit's signal.  Its start writes there already (here: no catalogue, and
// each message's flush on the socket pair), and so does each reply: it
// answers a query and ends with its own code (2) when the session manager
// closes the connection.
TEST_F(Browse, ALogPastTheFileSizeLimitDoesNotEndIt) {
  int fd = open(root.file("var/opt/zelt/log/debug.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  auto peer = Start({"-browse", mp.path()}, {}, {"/bin/sh", "-c", "ulimit -f 256 && exec \"$0\" \"$@\""});
  // Up to its ready message, or its end (then at once).
  Words line;
  do {
    line = peer->Next();
    if (!line.empty() && line[0] == "agent") handle = atoi(line[1].c_str());
  } while (!line.empty() && line[0] != "exit" && !(line[0] == "message" && line[2] == std::to_string(MSG_LISTEN)));
  ASSERT_FALSE(line.empty());
  ASSERT_EQ(line[0], "message") << "dirlst ended: " << testing::PrintToString(peer->Log());
  Answer a = Query(peer.get(), In("missing"));
  EXPECT_NE(a.Code(), -1);
  peer->Drop(handle);
  Words e = peer->Expect("exit");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2], "2");
}

// A port on 127.0.0.1 where nothing listens.
int RefusingPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

// The connection handed over with reconnect metadata (the agent then has
// reconnect on, towards a target that refuses), on a socket pair and on a
// loopback TCP connection: the session manager closing it in order ends the
// session at once with 2, never a reconnect (which would end with 3 after
// the reconnect time); a reset of the TCP connection is a cut, which the
// agent tries to mend and, the target refusing, ends with 3.
TEST_F(Browse, TheSessionManagerClosingAReconnectConnectionEndsWithTwo) {
  const int port = RefusingPort();
  ASSERT_GT(port, 0);
  const std::string meta =
      "ZR4ATTACHED_HANDLE_METADATA=guid=\"11111111-2222-3333-4444-555555555555\";"
      "recon.host=\"127.0.0.1\";recon.port=" +
      std::to_string(port) + ";recon.nsent=0;recon.nrecv=0;recon.pid=0;secure=0";
  struct Case {
    bool tcp;
    bool reset;
    const char* code;
  } cases[] = {{false, false, "2"}, {true, false, "2"}, {true, true, "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tcp ? "TCP, " : "socket pair, ") + (c.reset ? "reset" : "closed in order"));
    Words args;
    if (c.tcp) args.push_back("-tcp");
    args.insert(args.end(), {"--", DIRLST_PATH, "-browse", mp.path()});
    sm::SmPeer peer(args, Env({meta, "ZR4RECONNECT_RETRY=9"}));
    handle = peer.ExpectConnect();
    EXPECT_EQ(peer.ExpectMessage().Text(), "1296389185 {recon.ack=1;}");  // reconnect is on
    EXPECT_EQ(peer.ExpectMessage().id, MSG_ID);
    EXPECT_EQ(peer.ExpectMessage().id, MSG_LISTEN);
    if (c.reset) {
      peer.Drop(handle);
    } else {
      peer.Close(handle);
    }
    Words e = peer.Expect("exit");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2], c.code);
  }
}

// The session manager hands the connection over for reconnect (its GUID,
// and the session manager's own port as the target), reads the first reply
// of a listing of 30,000 entries and closes the connection in order with
// the other replies unread, while dirlst goes on writing them.  The
// session manager no longer knows the connection: it refuses dirlst's one
// reconnect attempt as such, and dirlst ends with 2 at once, as when it
// reads the close, instead of trying again until its reconnect time (30 s
// here) is up.
TEST_F(Browse, TheSessionManagerClosingWhileAListingIsWrittenEndsWithTwoAtOnce) {
  const std::string big = In("big");
  std::filesystem::create_directory(big);
  const std::string pad(150, 'n');
  for (int i = 0; i < 30000; i++) {
    int fd = open((big + "/" + std::to_string(i) + pad).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  sm::SmPeer peer({"-tcp", "-reconnect", "--", DIRLST_PATH, "-browse", mp.path()}, Env({"ZR4RECONNECT_RETRY=30"}));
  handle = peer.ExpectConnect();
  EXPECT_EQ(peer.ExpectMessage().id, MSG_ID);  // the metadata message, consumed there, turned reconnect on
  EXPECT_EQ(peer.ExpectMessage().id, MSG_LISTEN);
  peer.Hold(handle, 1);
  peer.Send(handle, FUN_FSLISTDIR, {big});
  EXPECT_EQ(peer.ExpectMessage().id, RES_FSLISTDIR);
  peer.Close(handle);
  Words e = peer.Expect("exit");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2], "2");
  EXPECT_EQ(std::count(peer.Log().begin(), peer.Log().end(), "refused"), 1) << testing::PrintToString(peer.Log());
}

// A mount point that the mount table does not list, and one that does not
// exist: result 1301 and exit 1, right after MSG_ID.
TEST_F(Browse, AnInvalidMountPointEndsWithOne) {
  std::filesystem::create_directory(In("notmounted"));
  for (const std::string& path : {In("notmounted"), In("missing")}) {
    SCOPED_TRACE(path);
    auto peer = Start({"-browse", path});
    ExpectInvalidMountPoint(peer.get());
  }
}

// MSG_ID names the program and the product; without -browse the mount
// point is "/", and only NFS directories would be refused there: the test's
// own folder is listed.
TEST_F(Browse, TheDefaultMountPointIsTheRoot) {
  zt::WriteFile(root.file("mtab"), "/dev/fake / ext4 rw 0 0\n");
  zt::WriteFile(In("only"), "1");
  auto peer = Start({"-debug", "1-99", "dirlst"}, {"ZR4DBGDIR=" + root.path()});
  handle = peer->ExpectConnect();
  sm::Message id = peer->ExpectMessage();
  EXPECT_EQ(id.id, MSG_ID);
  char product[256];
  CmnGetProductString(255, product);
  EXPECT_EQ(id.fields, (Words{"DIRLST", product}));
  EXPECT_EQ(peer->ExpectMessage().id, MSG_LISTEN);
  Answer a = Query(peer.get(), mp.path());
  EXPECT_EQ(a.Code(), 0) << a.Function();
  EXPECT_EQ(Names(a), std::set<std::string>{"only"});
}

// ---- The configuration object ------------------------------------------------------

// The stand-in system-recovery module `library` (nullptr: none) in the
// install tree, asked for in zelt_info.
void InstallModule(const zt::TempDir& root, const char* library) {
  if (library != nullptr) std::filesystem::copy_file(library, root.file("opt/zelt/lib/librekv.so"));
  zt::WriteFile(root.file("etc/opt/zelt/client/zelt_info"), "component autokrv 1.0\n");
}

// The module installed and asked for, no mount at "/CONFIGURATION" (state
// 1): the mount point "/CONFIGURATION" is accepted, and its query gets one
// reply holding only the pseudo-entry "SystemRecoveryData", then result 0;
// the module was asked once through its check set.
TEST_F(Browse, TheConfigurationObjectHoldsOnlyItsPseudoEntry) {
  InstallModule(root, REKV_PATH);
  auto peer = Start({"-browse", "/CONFIGURATION"}, {"ZELT_REKV_LOG=" + root.file("calls")});
  handle = peer->ExpectConnect();
  EXPECT_EQ(peer->ExpectMessage().id, MSG_ID);
  sm::Message ready = peer->ExpectMessage();
  ASSERT_EQ(ready.id, MSG_LISTEN);
  Answer a = Query(peer.get(), "/CONFIGURATION");
  EXPECT_EQ(a.Code(), 0) << a.Function();
  EXPECT_EQ(a.replySizes.size(), 1u);
  ASSERT_EQ(a.entries.size(), 1u);
  const Entry& e = a.entries[0];
  EXPECT_EQ(e.name, "SystemRecoveryData");
  EXPECT_EQ(e.type, 26);
  EXPECT_EQ(e.uid, -2);
  EXPECT_EQ(e.gid, -2);
  EXPECT_EQ(e.inode + e.mode + e.mtime + e.flags, 0);
  EXPECT_EQ(e.sizeLow + e.sizeHigh, 0u);
  std::string calls = zt::ReadFile(root.file("calls"));
  EXPECT_EQ(calls.substr(0, 5), "init ");
  EXPECT_NE(calls.find("\nhas_krvi"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("collect"), std::string::npos) << calls;
}

// Without the module (or with one that lacks rekv_has_krvi) the load fails:
// (81, 148) reaches only the trace, and "/CONFIGURATION" is checked as an
// ordinary mount point, which this machine does not have: 1301, exit 1.
TEST_F(Browse, WithoutTheModuleTheConfigurationObjectIsAnOrdinaryPath) {
  for (const char* library : {static_cast<const char*>(nullptr), REKV_NO_KRVI_PATH}) {
    SCOPED_TRACE(library != nullptr ? library : "no module");
    std::filesystem::remove(root.file("opt/zelt/lib/librekv.so"));
    std::filesystem::remove_all(root.file("trace"));
    std::filesystem::create_directory(root.file("trace"));
    InstallModule(root, library);
    auto peer = Start({"-debug", "1-99", "dirlst", "-browse", "/CONFIGURATION"}, {"ZR4DBGDIR=" + root.file("trace")});
    ExpectInvalidMountPoint(peer.get());
    EXPECT_EQ(peer->ExpectMessage(200).id, -1) << "the report reached the session manager";
    std::string traces;
    for (const auto& f : std::filesystem::directory_iterator(root.file("trace")))
      traces += zt::ReadFile(f.path().string());
    size_t report = traces.find("[REPORT 2] in ConfHasKrvi");
    ASSERT_NE(report, std::string::npos);
    EXPECT_NE(traces.find("message #148 in set 81", report), std::string::npos);
  }
}

}  // namespace
