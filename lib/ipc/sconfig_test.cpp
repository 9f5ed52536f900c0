// Security configuration documents and the client configuration: reading
// again by size and time, saving (a new file readable by its owner only),
// setting and merging members, the client keys with their kinds, the
// certificate-file defaults, the setters and the content trace with masked
// passwords.
#include "ipc/sconfig.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cmn/testing/vartest.h"
#include "cmn/var/varfile.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"

namespace {

using vt::Held;
using vt::Int;
using vt::kEnd;
using vt::Str;

int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// The keys of a list in order, separated by blanks.
std::string Keys(const Variant* list) {
  std::string out;
  VarIter it = CmnVarIterBegin(list);
  while (CmnVarIterNext(&it)) out += std::string(out.empty() ? "" : " ") + CmnVarIterKey(&it);
  return out;
}

// Sets the file's modification time (seconds).
void SetMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A record with the client paths of `install`, freed at the end.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { install_.Use(); }
  void TearDown() override {
    Sconfig_free(&s_);
    ErhClear(st::kTestSource, __LINE__);
  }
  void Write(const std::string& text) { zt::WriteFile(install_.clientFile(), text); }
  st::Install install_;
  Sconfig s_ = sconfigUndef;
};

// ---- documents ----

TEST_F(ClientTest, UpdateReadsAgainOnlyWhenSizeOrTimeChanged) {
  ConfigDoc doc = {};
  std::string dir = install_.root().file("server");
  EXPECT_EQ(Config_updateEx(&doc, nullptr, nullptr), CONFIG_NOPATH);
  EXPECT_EQ(Config_updateEx(nullptr, dir.c_str(), "config"), CONFIG_NOPATH);
  EXPECT_EQ(Config_updateEx(&doc, dir.c_str(), "config"), CONFIG_MISSING);
  EXPECT_EQ(std::string(doc.path), dir + "/config");
  EXPECT_EQ(ErhGetError(), 0);

  zt::WriteFile(dir + "/config", "a=1;\n");
  SetMtime(dir + "/config", 1600000000);
  EXPECT_EQ(Config_updateEx(&doc, nullptr, nullptr), CONFIG_READ);
  EXPECT_EQ(CmnVarGetInt(Config_get(&doc.doc, "a")), 1);
  EXPECT_EQ(Config_updateEx(&doc, nullptr, nullptr), CONFIG_UNCHANGED);

  // Same size and time: not read, the document keeps the old value.
  zt::WriteFile(dir + "/config", "a=2;\n");
  SetMtime(dir + "/config", 1600000000);
  EXPECT_EQ(Config_updateEx(&doc, nullptr, nullptr), CONFIG_UNCHANGED);
  EXPECT_EQ(CmnVarGetInt(Config_get(&doc.doc, "a")), 1);
  // A new time reads it; so does a new size.
  SetMtime(dir + "/config", 1600000001);
  EXPECT_EQ(Config_updateEx(&doc, nullptr, nullptr), CONFIG_READ);
  EXPECT_EQ(CmnVarGetInt(Config_get(&doc.doc, "a")), 2);
  zt::WriteFile(dir + "/config", "a=33;\n");
  SetMtime(dir + "/config", 1600000001);
  EXPECT_EQ(Config_updateEx(&doc, nullptr, nullptr), CONFIG_READ);
  EXPECT_EQ(CmnVarGetInt(Config_get(&doc.doc, "a")), 33);

  // Reading forgets the remembered state.
  zt::WriteFile(dir + "/config", "a=44;\n");
  SetMtime(dir + "/config", 1600000001);
  EXPECT_EQ(CmnVarGetInt(Config_get(Config_readEx(&doc, nullptr, nullptr), "a")), 44);
  EXPECT_EQ(Config_readEx(nullptr, nullptr, nullptr), &VarUndef);

  // A removed file empties the document.
  unlink((dir + "/config").c_str());
  EXPECT_EQ(Config_updateEx(&doc, nullptr, nullptr), CONFIG_MISSING);
  EXPECT_EQ(doc.doc.cls, nullptr);
  EXPECT_EQ(doc.stat.size64, 0);
  Config_free(&doc);
}

// A new file is readable by its owner only (the client file may hold
// passwords); an existing file keeps its mode.
TEST_F(ClientTest, SaveMakesANewFileForItsOwnerOnlyAndKeepsAnExistingMode) {
  mode_t old = umask(022);
  ConfigDoc doc = {};
  CmnVarListNew(&doc.doc, "a", Int(1), kEnd);
  std::string dir = install_.root().file("server");
  EXPECT_EQ(Config_saveEx(&doc, nullptr, nullptr), -1);  // no path yet
  ASSERT_EQ(Config_saveEx(&doc, dir.c_str(), "config"), 0);
  EXPECT_EQ(zt::ReadFile(dir + "/config"), "a=1;\n");
  EXPECT_EQ(ModeOf(dir + "/config"), 0600);
  chmod((dir + "/config").c_str(), 0640);
  CmnVarListSet(&doc.doc, "a", Int(2));
  ASSERT_EQ(Config_saveEx(&doc, nullptr, nullptr), 0);
  EXPECT_EQ(zt::ReadFile(dir + "/config"), "a=2;\n");
  EXPECT_EQ(ModeOf(dir + "/config"), 0640);
  // A directory that does not exist: -1, nothing left behind.
  EXPECT_EQ(Config_saveEx(&doc, install_.root().file("none").c_str(), "config"), -1);
  EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
  Config_free(&doc);
  umask(old);
}

// When the write fails after the empty file was made, the empty file goes.
TEST_F(ClientTest, AFailedSaveOfANewFileLeavesNoFile) {
  std::string path = install_.clientFile();
  auto r = ipt::Traced([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4, 4};
    setrlimit(RLIMIT_FSIZE, &lim);
    ConfigDoc doc = {};
    Variant sub;
    CmnVarListNew(&sub, "enabled", Int(1), kEnd);
    CmnVarListNew(&doc.doc, "encryption", sub, kEnd);
    EXPECT_EQ(Config_saveEx(&doc, install_.root().file("client").c_str(), "config"), -1);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    Config_free(&doc);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(ConfigSet, MembersSetMergedReplacedAndRemoved) {
  Held list, sub, other, five;
  CmnVarListNew(&sub, "x", Int(1), "y", Int(2), kEnd);
  CmnVarListNew(&other, "y", Int(20), "z", Int(30), kEnd);
  CmnVarNewInt(&five, 5);
  EXPECT_EQ(Config_set(nullptr, 0, "k", &sub), nullptr);
  EXPECT_EQ(Config_set(&list, 0, nullptr, &sub), nullptr);

  // Made as a copy.
  Variant* k = Config_set(&list, 0, "k", &sub);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(CmnVarCompare(k, &sub), 0);
  EXPECT_NE(k->data.p, (&sub)->data.p);
  // A defined value that is not a list is refused.
  EXPECT_EQ(Config_set(&list, CONFIG_SET_REPLACE, "k", &five), nullptr);
  EXPECT_EQ(CmnVarCompare(Config_get(&list, "k"), &sub), 0);
  // Neither bit: left as it is.
  Config_set(&list, 0, "k", &other);
  EXPECT_EQ(CmnVarCompare(Config_get(&list, "k"), &sub), 0);
  // Merge without replacing: only z is new.
  Config_set(&list, CONFIG_SET_MERGE, "k", &other);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "k", "y")), 2);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "k", "z")), 30);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "k", "x")), 1);
  // Merge replacing members.
  CmnVarListSet(&other, "y", Int(200));
  Config_set(&list, CONFIG_SET_MERGE | CONFIG_SET_REPLACE, "k", &other);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "k", "y")), 200);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "k", "x")), 1);
  // Replace as a whole.
  Config_set(&list, CONFIG_SET_REPLACE, "k", &other);
  EXPECT_EQ(Config_get2(&list, "k", "x"), nullptr);
  EXPECT_EQ(CmnVarCount(Config_get(&list, "k")), 2);
  // Removed.
  EXPECT_EQ(Config_set(&list, 0, "k", nullptr), nullptr);
  EXPECT_EQ(Config_get(&list, "k"), nullptr);

  // One level deeper: made with its parent, replaced only with the bit.
  EXPECT_NE(Config_set2(&list, 0, "e", "v", &five), nullptr);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "e", "v")), 5);
  Held six;
  CmnVarNewInt(&six, 6);
  Config_set2(&list, 0, "e", "v", &six);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "e", "v")), 5);
  Config_set2(&list, CONFIG_SET_REPLACE, "e", "v", &six);
  EXPECT_EQ(CmnVarGetInt(Config_get2(&list, "e", "v")), 6);
  EXPECT_EQ(Config_set2(&list, 0, "e", "v", nullptr), nullptr);
  EXPECT_EQ(Config_get2(&list, "e", "v"), nullptr);
  EXPECT_EQ(Config_set2(&list, 0, "missing", "v", nullptr), nullptr);
  // A removal keeps the order of the other members (a saved file keeps it).
  Held ordered;
  CmnVarListNew(&ordered, "a", Int(1), "b", Int(2), "c", Int(3), "d", Int(4), kEnd);
  Config_set(&ordered, 0, "B", nullptr);
  EXPECT_EQ(Keys(&ordered), "a c d");
  Config_set(&ordered, 0, "a", nullptr);
  EXPECT_EQ(Keys(&ordered), "c d");
  // Below a member that is not a list nothing is set.
  CmnVarListSet(&list, "n", Int(1));
  EXPECT_EQ(Config_set2(&list, CONFIG_SET_REPLACE, "n", "v", &six), nullptr);
  EXPECT_EQ(Config_get2(&list, "undefined-parent", "v"), nullptr);
}

// ---- client keys ----

TEST_F(ClientTest, EnabledCountsAsAnIntegerANumericTextOrABoolean) {
  struct {
    const char* file;
    int enabled;
  } cases[] = {
      {"encryption={\n\tenabled=1;\n};\n", 1},
      {"encryption={\n\tenabled='1';\n};\n", 1},
      {"encryption={\n\tenabled=true;\n};\n", 1},
      {"encryption={\n\tenabled=0;\n};\n", 0},
      {"encryption={\n\tenabled=false;\n};\n", 0},
      {"encryption={\n\tenabled='yes';\n};\n", 0},
      {"encryption={\n\tother=1;\n};\n", 0},
      {"encryption=1;\n", 0},
      {"encryption=(1,2);\n", 0},
      {"", 0},
      {"encryption={\n\tenabled=(1);\n};\n", 0},
  };
  time_t when = 1600000000;
  for (const auto& c : cases) {
    Write(c.file);
    SetMtime(install_.clientFile(), when++);
    EXPECT_EQ(Sconfig_isSecureEnabled(&s_), c.enabled) << c.file;
  }
  unlink(install_.clientFile().c_str());
  EXPECT_EQ(Sconfig_isSecureEnabled(&s_), 0);
  EXPECT_EQ(Sconfig_isSecureEnabled(nullptr), 0);
}

TEST_F(ClientTest, TlsVersionsByTheirExactTexts) {
  struct {
    const char* value;
    int version;
  } cases[] = {{"'TLSv1'", SCONFIG_TLS1},
               {"'TLSv1.1'", SCONFIG_TLS1_1},
               {"'TLSv1.2'", SCONFIG_TLS1_2},
               {"'tlsv1.2'", 0},
               {"'TLSv1.3'", 0},
               {"771", 0},
               {"' TLSv1'", 0},
               {"''", 0}};
  time_t when = 1600000000;
  for (const auto& c : cases) {
    Write(std::string("encryption={\n\ttls_version_min=") + c.value + ";\n};\n");
    SetMtime(install_.clientFile(), when++);
    EXPECT_EQ(Sconfig_getTlsVersion(&s_, "tls_version_min"), c.version) << c.value;
    EXPECT_EQ(Sconfig_getTlsVersion(&s_, "tls_version_max"), 0) << c.value;  // missing
  }
  EXPECT_EQ(Sconfig_getTlsVersion(nullptr, "tls_version_min"), 0);
  EXPECT_EQ(Sconfig_getTlsVersion(&s_, nullptr), 0);
}

TEST_F(ClientTest, AllowCmdOnlyAsText) {
  Write("encryption={\n\tallow_cmd='backup restore';\n};\n");
  SetMtime(install_.clientFile(), 1600000000);
  ASSERT_NE(Sconfig_getAllowCmd(&s_), nullptr);
  EXPECT_STREQ(Sconfig_getAllowCmd(&s_), "backup restore");
  Write("encryption={\n\tallow_cmd=12;\n};\n");
  SetMtime(install_.clientFile(), 1600000001);
  EXPECT_EQ(Sconfig_getAllowCmd(&s_), nullptr);
  Write("encryption={\n};\n");
  SetMtime(install_.clientFile(), 1600000002);
  EXPECT_EQ(Sconfig_getAllowCmd(&s_), nullptr);
  EXPECT_EQ(Sconfig_getAllowCmd(nullptr), nullptr);
}

// Without the keys, the three files default to one file in the client
// certificates directory; the default stays in memory and the file is not
// written.
TEST_F(ClientTest, CertificateFilesDefaultInMemoryOnly) {
  const std::string def = install_.root().file("client/certificates") + "/qzxjcert.pem";
  using Getter = const char* (*)(Sconfig*);
  struct {
    Getter get;
    const char* key;
  } getters[] = {{Sconfig_getCertificateChainFile, "certificate_chain_file"},
                 {Sconfig_getPrivateKeyFile, "private_key_file"},
                 {Sconfig_getTrustedCertificatesFile, "trusted_certificates_file"}};
  for (const auto& g : getters) {
    const char* first = g.get(&s_);
    ASSERT_NE(first, nullptr) << g.key;
    EXPECT_EQ(std::string(first), def) << g.key;
    const char* second = g.get(&s_);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second), def);
    EXPECT_NE(Config_get2(&s_.client.doc, "encryption", g.key), nullptr) << g.key;
    EXPECT_EQ(g.get(nullptr), nullptr);
  }
  EXPECT_EQ(access(install_.clientFile().c_str(), F_OK), -1);

  // A configured file is returned as it is.
  Sconfig_free(&s_);
  Write("encryption={\n\tprivate_key_file='/k/key.pem';\n};\n");
  Sconfig_updateClientConfig(&s_);
  EXPECT_STREQ(Sconfig_getPrivateKeyFile(&s_), "/k/key.pem");
  EXPECT_EQ(std::string(Sconfig_getCertificateChainFile(&s_)), def);
  EXPECT_EQ(zt::ReadFile(install_.clientFile()), "encryption={\n\tprivate_key_file='/k/key.pem';\n};\n");
}

TEST_F(ClientTest, SettersChangeTheFile) {
  Write("encryption={\n\tenabled=1;\n\tpkcs12_keystore_password='s';\n};\nother=1;\n");
  EXPECT_EQ(Sconfig_setAllowCmd(&s_, "x y"), 0);
  EXPECT_EQ(Sconfig_setTlsVersionMin(&s_, "TLSv1.1"), 0);
  EXPECT_EQ(Sconfig_setTlsVersionMax(&s_, "TLSv1.2"), 0);
  EXPECT_EQ(zt::ReadFile(install_.clientFile()),
            "encryption={\n\tenabled=1;\n\tpkcs12_keystore_password='s';\n\tallow_cmd='x y';\n"
            "\ttls_version_min='TLSv1.1';\n\ttls_version_max='TLSv1.2';\n};\nother=1;\n");
  EXPECT_EQ(Sconfig_getTlsVersion(&s_, "tls_version_max"), SCONFIG_TLS1_2);
  // Replaced on a second call; removed with NULL.
  EXPECT_EQ(Sconfig_setAllowCmd(&s_, "z"), 0);
  EXPECT_STREQ(Sconfig_getAllowCmd(&s_), "z");
  EXPECT_EQ(Sconfig_setAllowCmd(&s_, nullptr), 0);
  EXPECT_EQ(Sconfig_getAllowCmd(&s_), nullptr);
  Held seven;
  CmnVarNewInt(&seven, 7);
  EXPECT_EQ(Sconfig_setEncryptionKey(&s_, "cert_generated", &seven), 0);
  EXPECT_EQ(Sconfig_setEncryptionKey(nullptr, "cert_generated", &seven), 0);
  EXPECT_EQ(Sconfig_setEncryptionKey(&s_, nullptr, &seven), -1);

  EXPECT_EQ(Sconfig_clearPkcs12(&s_), 0);
  EXPECT_EQ(zt::ReadFile(install_.clientFile()).find("pkcs12"), std::string::npos);
  EXPECT_EQ(Sconfig_isSecureEnabled(&s_), 1);
  EXPECT_EQ(Sconfig_clearCertConfig(&s_), 0);
  EXPECT_EQ(zt::ReadFile(install_.clientFile()), "encryption={\n};\nother=1;\n");
  EXPECT_EQ(Sconfig_isSecureEnabled(&s_), 0);

  // "encryption" as a whole: replaced (1), or merged with members replaced.
  Held value;
  CmnVarListNew(&value, "enabled", Int(1), "allow_cmd", Str("a"), kEnd);
  EXPECT_EQ(Sconfig_setEncryption(&s_, &value, 1), 0);
  Held more;
  CmnVarListNew(&more, "allow_cmd", Str("b"), "csr_generated", Int(1), kEnd);
  EXPECT_EQ(Sconfig_setEncryption(&s_, &more, 3), 0);
  EXPECT_EQ(zt::ReadFile(install_.clientFile()),
            "encryption={\n\tenabled=1;\n\tallow_cmd='b';\n\tcsr_generated=1;\n};\nother=1;\n");
  EXPECT_EQ(Sconfig_setEncryption(&s_, &more, 1), 0);
  EXPECT_EQ(zt::ReadFile(install_.clientFile()), "encryption={\n\tallow_cmd='b';\n\tcsr_generated=1;\n};\nother=1;\n");
  EXPECT_EQ(Sconfig_setEncryption(nullptr, &more, 1), -1);
}

// The name of the client file is looked up once per process (a death test of
// the "threadsafe" style runs in a freshly started copy of the program).
TEST(ClientFileName, FromTheEnvironmentOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ZR4_ECC_CLIENTCONFIG", "security.cfg", 1);
        bool first = strcmp(SconfigClientFileName(), "security.cfg") == 0;
        setenv("ZR4_ECC_CLIENTCONFIG", "other.cfg", 1);
        bool kept = strcmp(SconfigClientFileName(), "security.cfg") == 0;
        _exit(first && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("ZR4_ECC_CLIENTCONFIG");
        _exit(strcmp(SconfigClientFileName(), "config") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The content of a file read is traced with its passwords masked.
TEST_F(ClientTest, TheContentTraceMasksPasswords) {
  Write("encryption={\n\tenabled=1;\n\tpkcs12_private_key_password='Secret-77';\n};\n");
  auto r = ipt::Traced([&] {
    install_.Use();
    EXPECT_EQ(Sconfig_readClientConfig(&s_), CONFIG_READ);
    EXPECT_EQ(Sconfig_readClientConfig(nullptr), -1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("[Config_updateEx] content of " + install_.clientFile() + ":"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("pkcs12_private_key_password"), std::string::npos) << r.trace;
  EXPECT_EQ(r.trace.find("Secret-77"), std::string::npos) << r.trace;
}

TEST_F(ClientTest, FreeEmptiesBothDocumentsAndTheCache) {
  Write("encryption={\n\tenabled=1;\n};\n");
  EXPECT_EQ(Sconfig_isSecureEnabled(&s_), 1);
  hash_init(&s_.peerCache, hashfn_string, hashcmp_string, 0);
  char* key = static_cast<char*>(safe_malloc(4, st::kTestSource, __LINE__));
  strcpy(key, "abc");
  hash_set(&s_.peerCache, key, nullptr);
  s_.cacheTime = 5;
  Sconfig_free(&s_);
  EXPECT_EQ(s_.client.doc.cls, nullptr);
  EXPECT_EQ(s_.client.stat.size64, 0);
  EXPECT_EQ(s_.peerCache.count, 0u);
  EXPECT_EQ(s_.cacheTime, 0);
  Sconfig_free(nullptr);
  // Read again after the free.
  EXPECT_EQ(Sconfig_isSecureEnabled(&s_), 1);
}

TEST(SconfigInstance, IpcInitStartsFromTheEmptyRecordAndTheTeardownFreesIt) {
  auto r = ipt::Traced([] {
    st::Install install;
    install.Use();
    install.SetTls(true);
    ASSERT_EQ(IpcInit(0), 0);
    Sconfig* s = IpcGetSSLConfig();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->client.doc.cls, nullptr);
    EXPECT_EQ(s->cacheTime, 0);
    EXPECT_EQ(Sconfig_isSecureEnabled(s), 1);
    EXPECT_NE(s->client.doc.cls, nullptr);
    IpcExit(IpcPeekInstance());
    EXPECT_EQ(s->client.doc.cls, nullptr);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
