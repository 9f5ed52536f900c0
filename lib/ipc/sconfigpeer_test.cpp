// The server security configuration and the peer types: nothing while TLS is
// off, this host, exceptions, the three matching steps with short names and
// addresses, the cache reset by a changed file or after 300 seconds of the
// simulated clock, the changes of exceptions with pruning, the host-list
// answer and the per-host values.  Names resolve through ZELT_HOSTS and a
// table resolver; the host's own name is "thishost".
#include "ipc/sconfigpeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmn/testing/fakeclock.h"
#include "cmn/testing/vartest.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"

namespace {

using vt::Held;
using vt::Int;
using vt::kEnd;

const char kHosts[] =
    "thishost:192.0.2.1,farhost:192.0.2.10,farhost.example.test:192.0.2.10,farhost.other.test:192.0.2.99,"
    "otherhost:192.0.2.20,thirdhost:192.0.2.30,faralias:192.0.2.10";

// The server file's text of one host entry with an exception.
std::string Exception(const std::string& host, int value = 1) {
  return host + "={\n\tencryption={\n\t\texception=" + std::to_string(value) + ";\n\t};\n};\n";
}

void SetMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// Each case runs in a traced child with IPC started (plain), TLS on in the
// client file, the host's name faked and every other name answered by
// ZELT_HOSTS or not at all.
class PeerTest : public ::testing::Test {
 protected:
  zt::TracedResult Run(const std::function<void(Sconfig*)>& body) {
    auto r = ipt::Traced([&] {
      install_.Use();
      setenv("ZELT_HOSTS", kHosts, 1);
      setenv("ZR4_DNSTIMEOUT", "1", 1);
      unsetenv("ZR4SEC_READ_LOCAL_EXCEPTIONS");
      ipt::FakeHost host;
      ipt::StubResolver resolver;
      ASSERT_EQ(IpcInit(0), 0);
      Sconfig* s = IpcGetSSLConfig();
      ASSERT_NE(s, nullptr);
      body(s);
      EXPECT_EQ(ErhGetError(), 0);
      IpcTerminate();
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r;
  }
  void Server(const std::string& text) { zt::WriteFile(install_.serverFile(), text); }
  std::string ServerText() { return zt::ReadFile(install_.serverFile()); }
  void SetUp() override { install_.SetTls(true); }
  st::Install install_;
};

TEST_F(PeerTest, WithTlsOffEveryPeerMayTalkPlainAndNothingIsCached) {
  install_.SetTls(false);
  Server(Exception("otherhost"));
  Run([](Sconfig* s) {
    EXPECT_EQ(Sconfig_peerType(s, "farhost"), 0);
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 0);
    EXPECT_EQ(s->cacheTime, 0);
    EXPECT_EQ(s->peerCache.count, 0u);
    EXPECT_EQ(s->server.doc.cls, nullptr);  // the server file is not even read
    EXPECT_EQ(Sconfig_peerType(nullptr, "farhost"), -1);
    EXPECT_EQ(Sconfig_peerType(s, nullptr), -1);
  });
}

TEST_F(PeerTest, ExceptionsByHost) {
  Server(Exception("farhost") + Exception("otherhost", 0) + "thirdhost={\n};\n");
  auto r = Run([](Sconfig* s) {
    EXPECT_EQ(Sconfig_peerType(s, "farhost"), 0);    // an exception
    EXPECT_EQ(Sconfig_peerType(s, "otherhost"), 1);  // exception 0
    EXPECT_EQ(Sconfig_peerType(s, "thirdhost"), 1);  // an entry without one
    EXPECT_EQ(Sconfig_peerType(s, "unknown"), 1);    // no entry at all, and it does not resolve
    EXPECT_EQ(s->peerCache.count, 4u);
    EXPECT_NE(s->cacheTime, 0);
  });
  EXPECT_NE(r.trace.find("[Sconfig_peerType] Config file not found"), std::string::npos) << r.trace;
}

// This host must talk TLS even with an exception, unless
// ZR4SEC_READ_LOCAL_EXCEPTIONS is 1.
TEST_F(PeerTest, ThisHostIgnoresItsExceptionUnlessTheSettingIsOne) {
  Server(Exception("thishost") + Exception("localhost"));
  Run([](Sconfig* s) {
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 1);
    EXPECT_EQ(Sconfig_peerType(s, "localhost"), 1);
    for (const char* value : {"1", "2", "0"}) {
      Sconfig_free(s);
      setenv("ZR4SEC_READ_LOCAL_EXCEPTIONS", value, 1);
      int expected = std::string(value) == "1" ? 0 : 1;
      EXPECT_EQ(Sconfig_peerType(s, "thishost"), expected) << value;
      EXPECT_EQ(Sconfig_peerType(s, "localhost"), expected) << value;
    }
  });
}

TEST_F(PeerTest, EntriesFoundByExactNameKindFirstLabelAndAddress) {
  struct {
    std::string file;
    const char* host;
    int type;
  } cases[] = {
      // a short name matches the fully qualified name of the same host
      {Exception("farhost"), "farhost.example.test", 0},
      // the same first label on another host does not
      {Exception("farhost"), "farhost.other.test", 1},
      // among names, the same first label goes before another name of the same host
      {Exception("faralias", 0) + Exception("farhost"), "farhost.example.test", 0},
      // which is found when nothing else matches
      {Exception("faralias"), "farhost.example.test", 0},
      // another spelling of the name (ZR4_HOSTCMPINSENSITIVE 2: case ignored)
      {Exception("farhost"), "FARHOST", 0},
      // an entry written as an address matches the host name
      {Exception("192.0.2.20"), "otherhost", 0},
      // and a host name entry matches an address literal
      {Exception("otherhost"), "192.0.2.20", 0},
      // the exact name wins over an earlier entry that is the same host
      {Exception("farhost.example.test", 0) + Exception("farhost"), "farhost", 0},
      // entries that do not resolve are passed over, their errors cleared
      {Exception("nowhere") + Exception("nowhere.example.test") + Exception("farhost"), "farhost.example.test", 0},
      {Exception("nowhere"), "farhost", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.host);
    Server(c.file);
    Run([&](Sconfig* s) { EXPECT_EQ(Sconfig_peerType(s, c.host), c.type); });
  }
}

// A cached type lives until the server file changes or 300 seconds pass.
// What the type depends on besides the file (the setting for this host) shows
// whether it was computed again.
TEST_F(PeerTest, TheCacheLivesUntilTheFileChangesOrFor300Seconds) {
  Server(Exception("thishost"));
  SetMtime(install_.serverFile(), 1600000000);
  Run([&](Sconfig* s) {
    zt::FakeClock clock;
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 1);
    int64_t stamp = s->cacheTime;
    setenv("ZR4SEC_READ_LOCAL_EXCEPTIONS", "1", 1);
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 1);  // cached
    clock.AdvanceMs(300 * 1000);
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 1);  // still cached at 300 s
    EXPECT_EQ(s->cacheTime, stamp);
    clock.AdvanceMs(1000);
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 0);  // computed again
    EXPECT_EQ(s->cacheTime, stamp + 301);

    // An unchanged file keeps the answer; a touched one resets the cache.
    unsetenv("ZR4SEC_READ_LOCAL_EXCEPTIONS");
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 0);
    SetMtime(install_.serverFile(), 1600000010);
    EXPECT_EQ(Sconfig_peerType(s, "thishost"), 1);
  });
}

// ---- changing the exceptions ----

TEST_F(PeerTest, AddingAnExceptionSavesItsShapeInANewFileForItsOwner) {
  mode_t old = umask(022);
  Run([&](Sconfig* s) {
    Held refused;
    EXPECT_EQ(Sconfig_setPeersTypeEx(s, SCONFIG_PEERS_ADD, "farhost  nowhere ", nullptr, &refused), 0);
    EXPECT_EQ(ServerText(), Exception("farhost"));
    EXPECT_EQ(ModeOf(install_.serverFile()), 0600);
    ASSERT_EQ(CmnVarCount(&refused), 1);
    EXPECT_STREQ(CmnVarGetString(CmnVarGetAt(&refused, 0)), "nowhere");
    EXPECT_EQ(Sconfig_peerType(s, "farhost"), 0);
  });
  umask(old);
}

TEST_F(PeerTest, DeletingAHostWithoutEntryLeavesTheFileAsItWas) {
  Run([&](Sconfig* s) {
    ASSERT_EQ(Sconfig_setPeersType(s, SCONFIG_PEERS_ADD, "farhost otherhost", nullptr), 0);
    std::string before = ServerText();
    EXPECT_EQ(Sconfig_setPeersType(s, SCONFIG_PEERS_DELETE, "thirdhost", nullptr), 0);
    EXPECT_EQ(ServerText(), before);
    EXPECT_EQ(Sconfig_setPeersType(s, SCONFIG_PEERS_DELETE, "farhost", nullptr), 0);
    EXPECT_EQ(ServerText(), Exception("otherhost"));
  });
}

TEST_F(PeerTest, RemovingTheLastExceptionOfAHostPrunesItsEntry) {
  Server(Exception("farhost") + "otherhost={\n\tencryption={\n\t\texception=1;\n\t\tcert_generated=1;\n\t};\n};\n");
  auto r = Run([&](Sconfig* s) {
    Held refused;
    EXPECT_EQ(Sconfig_setPeersTypeEx(s, SCONFIG_PEERS_REMOVE, "farhost otherhost thirdhost", nullptr, &refused), 0);
    EXPECT_EQ(ServerText(), "otherhost={\n\tencryption={\n\t\tcert_generated=1;\n\t};\n};\n");
    ASSERT_EQ(CmnVarCount(&refused), 1);
    EXPECT_STREQ(CmnVarGetString(CmnVarGetAt(&refused, 0)), "thirdhost");
    EXPECT_EQ(Sconfig_peerType(s, "farhost"), 1);
    EXPECT_EQ(Sconfig_peerType(s, "otherhost"), 1);
  });
  EXPECT_NE(r.trace.find("[Sconfig_setPeersTypeEx] not in ex.list: thirdhost"), std::string::npos) << r.trace;
}

TEST_F(PeerTest, RemovingWithAValueReplacesTheEntryFirst) {
  Server(Exception("farhost"));
  Run([&](Sconfig* s) {
    Held value;
    Variant enc;
    CmnVarListNew(&enc, "exception", Int(1), "enabled", Int(1), kEnd);
    CmnVarListNew(&value, "encryption", enc, kEnd);
    EXPECT_EQ(Sconfig_setPeersType(s, SCONFIG_PEERS_REMOVE, "farhost", &value), 0);
    EXPECT_EQ(ServerText(), "farhost={\n\tencryption={\n\t\tenabled=1;\n\t};\n};\n");
  });
}

TEST_F(PeerTest, ReplacingAllAndResettingHosts) {
  Server(Exception("farhost") + "otherhost={\n\tencryption={\n\t\texception=1;\n\t\tenabled=1;\n\t};\n};\n");
  auto r = Run([&](Sconfig* s) {
    EXPECT_EQ(Sconfig_setPeersType(s, SCONFIG_PEERS_REPLACE_ALL, "thirdhost", nullptr), 0);
    EXPECT_EQ(ServerText(), "otherhost={\n\tencryption={\n\t\tenabled=1;\n\t};\n};\n" + Exception("thirdhost"));
    EXPECT_EQ(Sconfig_setPeersType(s, SCONFIG_PEERS_RESET, "otherhost farhost", nullptr), 0);
    EXPECT_EQ(ServerText(), Exception("thirdhost") + Exception("otherhost") + Exception("farhost"));
    std::string before = ServerText();
    EXPECT_EQ(Sconfig_setPeersType(s, 0, "farhost", nullptr), -1);
    EXPECT_EQ(Sconfig_setPeersType(s, 6, "farhost", nullptr), -1);
    EXPECT_EQ(Sconfig_setPeersType(s, SCONFIG_PEERS_ADD, nullptr, nullptr), -1);
    EXPECT_EQ(Sconfig_setPeersType(nullptr, SCONFIG_PEERS_ADD, "farhost", nullptr), -1);
    EXPECT_EQ(ServerText(), before);
  });
  EXPECT_NE(r.trace.find("[Sconfig_setPeersTypeEx] Host not found in config file : farhost"), std::string::npos)
      << r.trace;
}

TEST_F(PeerTest, PruningDropsEmptyEncryptionMembersAndEmptyHosts) {
  Server("a={\n\tencryption={\n\t};\n};\nb={\n};\nc={\n\tencryption={\n\t};\n\tnote=1;\n};\n" + Exception("d"));
  Run([&](Sconfig* s) {
    Sconfig_readServerConfig(s);
    EXPECT_EQ(Sconfig_pruneServerConfig(s), 0);
    EXPECT_EQ(ServerText(), "c={\n\tnote=1;\n};\n" + Exception("d"));
    EXPECT_EQ(Sconfig_pruneServerConfig(nullptr), -1);
  });
}

// ---- host lists and per-host values ----

TEST_F(PeerTest, TheTypeOfAHostList) {
  Server(
      "on1={\n\tencryption={\n\t\tenabled=1;\n\t};\n};\non2={\n\tencryption={\n\t\tenabled=1;\n\t};\n};\n"
      "off={\n\tencryption={\n\t\tenabled=0;\n\t};\n};\nbare={\n};\n");
  Run([](Sconfig* s) {
    EXPECT_EQ(Sconfig_getPeersTypeEx(s, "bare none"), -1);
    EXPECT_EQ(Sconfig_getPeersTypeEx(s, ""), -1);
    EXPECT_EQ(Sconfig_getPeersTypeEx(s, "off bare"), 0);
    EXPECT_EQ(Sconfig_getPeersTypeEx(s, " on1  on2 none"), 1);
    EXPECT_EQ(Sconfig_getPeersTypeEx(s, "on1 off"), 2);
    EXPECT_EQ(Sconfig_getPeersTypeEx(s, nullptr), -1);
    EXPECT_EQ(Sconfig_getPeersTypeEx(nullptr, "on1"), -1);
  });
}

TEST_F(PeerTest, PerHostCertificateValues) {
  Server("on={\n\tencryption={\n\t\tenabled=1;\n\t};\n};\noff={\n\tencryption={\n\t\tenabled=0;\n\t};\n};\n");
  Run([&](Sconfig* s) {
    EXPECT_EQ(Sconfig_getCertGenerated(s, "on"), 0);
    EXPECT_EQ(Sconfig_getCertGenerated(s, "off"), 2);
    EXPECT_EQ(Sconfig_getCertGenerated(s, "none"), 2);
    EXPECT_EQ(Sconfig_getCertGenerated(s, nullptr), -1);
    EXPECT_EQ(Sconfig_getCertGeneratedEx(s, "on"), -2);
    EXPECT_EQ(Sconfig_setCertGenerated(s, "on", 5), 0);
    EXPECT_EQ(Sconfig_getCertGenerated(s, "on"), 5);
    EXPECT_EQ(Sconfig_getCertGeneratedEx(s, "on"), 5);
    EXPECT_EQ(Sconfig_setCertGenerated(s, "off", -1), 0);  // nothing done
    EXPECT_EQ(Sconfig_getCertGeneratedEx(s, "off"), -2);
    EXPECT_EQ(Sconfig_setCertGenerated(nullptr, "off", 1), -1);

    EXPECT_EQ(Sconfig_getCertTrustedCA(s, "on"), nullptr);
    EXPECT_EQ(Sconfig_setCertTrustedCA(s, "on", "Test CA"), 0);
    EXPECT_STREQ(Sconfig_getCertTrustedCA(s, "on"), "Test CA");
    EXPECT_EQ(Sconfig_setCertTrustedCA(s, "new", ""), 0);  // nothing done
    EXPECT_EQ(Sconfig_setCertTrustedCA(s, "new", nullptr), -1);
    EXPECT_EQ(Sconfig_setCertTrustedCA(s, nullptr, "x"), -1);
    EXPECT_EQ(ServerText(),
              "on={\n\tencryption={\n\t\tenabled=1;\n\t\tcert_generated=5;\n\t\tcert_trustedca='Test CA';\n\t};\n};\n"
              "off={\n\tencryption={\n\t\tenabled=0;\n\t};\n};\n");
    // The Ex form reads only the document in memory.
    Server("on={\n\tencryption={\n\t\tcert_generated=7;\n\t};\n};\n");
    SetMtime(install_.serverFile(), 1600000000);
    EXPECT_EQ(Sconfig_getCertGeneratedEx(s, "on"), 5);
    EXPECT_EQ(Sconfig_getCertGenerated(s, "on"), 7);
  });
}

}  // namespace
