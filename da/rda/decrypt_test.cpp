// Decoding and decryption in process: DecodeDecrypt and DispEncrPrevMsg over
// the session's state, the start-up of the encoding and compression
// libraries with their test switches, and AesRestore with library entries
// replaced by recorders (each AesRestore case runs in a child, since the
// first encryption record starts the library once per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/text/crc.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dae.h"
#include "rda/decrypt.h"
#include "rda/rdatest.h"
#include "zr4df/darec.h"

namespace {

// What the replaced library entries saw and answer.
struct Fake {
  int fips = 0;              // DaeFIPSModeSet
  int decrypt = DAE_SUCCESS;  // DaeDecryptData
  int decode = 1;            // DeDecode
  int setFips = 1;           // DaeSetFIPSMode
  const char* fipsError = "no FIPS provider";
  bool initFails = false;
  int refresh = DAE_SUCCESS;
  int recv = DAE_SUCCESS;
  unsigned char key[DAE_KEY_LEN] = {0};
  // Seen:
  int inits = 0, setFipsCalls = 0, refreshes = 0, recvs = 0;
  DaeStartRecord start{};
  std::vector<std::string> sent;  // the meta data handed over, 49 bytes each
  int refreshHandle = 0;
  const DaeEntityRecord* refreshEntity = reinterpret_cast<const DaeEntityRecord*>(1);
};
Fake fake;
char ctxByte;

int FakeFipsSet(void*) { return fake.fips; }
int FakeDecrypt(void*, void* data, size_t len) {
  if (len > 0) static_cast<char*>(data)[0] ^= 1;
  return fake.decrypt;
}
int FakeDecode(void*, size_t) { return fake.decode; }
void* FakeInit(const DaeStartRecord* s) {
  fake.inits++;
  fake.start = *s;
  if (fake.initFails) {
    errno = ENOMEM;
    return nullptr;
  }
  return &ctxByte;
}
int FakeSetFips(void*) {
  fake.setFipsCalls++;
  return fake.setFips;
}
char* FakeGetError(void*) { return fake.fipsError != nullptr ? strdup(fake.fipsError) : nullptr; }
int FakeRefresh(void*, int handle, char*, const DaeEntityRecord* e) {
  fake.refreshes++;
  fake.refreshHandle = handle;
  fake.refreshEntity = e;
  return fake.refresh;
}
int FakeSend(void*, const unsigned char* meta) {
  fake.sent.emplace_back(reinterpret_cast<const char*>(meta), DAE_META_SEND_LEN);
  return DAE_SUCCESS;
}
int FakeRecv(void*, unsigned char* meta) {
  fake.recvs++;
  memset(meta, 0, DAE_META_LEN);
  memcpy(meta + DAE_META_KEY, fake.key, DAE_KEY_LEN);
  return fake.recv;
}

class Decrypt : public rt::Fixture {
 protected:
  void SetUp() override {
    rt::Fixture::SetUp();
    saved = rdaDcLib;
    fake = Fake{};
    rdaDcLib.DaeFIPSModeSet = FakeFipsSet;
    rdaDcLib.DaeDecryptData = FakeDecrypt;
    rdaDcLib.DeDecode = FakeDecode;
    rdaDcLib.DaeInit = FakeInit;
    rdaDcLib.DaeSetFIPSMode = FakeSetFips;
    rdaDcLib.DaeGetError = FakeGetError;
    rdaDcLib.DaeRefreshEncryptCtx = FakeRefresh;
    rdaDcLib.DaeSendEncryptMetaData = FakeSend;
    rdaDcLib.DaeRecvEncryptMetaData = FakeRecv;
    DeType = DcType = 0;
    DeIdShown = DcIdShown = DaeIdShown = 0;
    DeErhFirst = DcErhFirst = 1;
    dontDecrypt = 0;
    daeCtx = &ctxByte;
    snprintf(DeId, sizeof DeId, "test encoding");
    for (const char* v : {"ZR4_AES_COMPATIBILITY_MODE", "ZR4_NO_FIPS_MODE", "ZR4_IS_IV_LOCAL",
                          "ZELT_TEST_ENCO_INIT", "ZELT_TEST_PAKK_INIT"})
      unsetenv(v);
  }
  void TearDown() override {
    rdaDcLib = saved;
    daeCtx = nullptr;
    rt::Fixture::TearDown();
  }
  // The reports so far, "<number>:<arguments>" each.
  std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (const rt::Report& r : rt::Reports()) t.push_back(r.text);
    return t;
  }
  RdaDcLib saved;
};

TEST_F(Decrypt, EncodingZeroIsLeftAlone) {
  DeType = 1;
  char data[] = "plain";
  EXPECT_EQ(DecodeDecrypt(0, data, 5), 0);
  EXPECT_STREQ(data, "plain");
  EXPECT_TRUE(rt::Reports().empty());
}

// Three records of a foreign encoding: one warning, result 1 each time.
TEST_F(Decrypt, AForeignEncodingIsReportedOnce) {
  DeType = 1;
  char data[] = "x";
  for (int i = 0; i < 3; i++) EXPECT_EQ(DecodeDecrypt(50, data, 1), 1);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"119:50"}));
  EXPECT_EQ(rt::Reports()[0].severity, ERH_SEV_WARNING);
  EXPECT_STREQ(data, "x");
}

// The encoding library's encodings 1 and 50 to 200 decode in place with the
// real library; the encoding is named once.
TEST_F(Decrypt, LibraryEncodingsDecodeInPlace) {
  rdaDcLib.DeDecode = DeDecode;
  for (int type : {1, 50, 200}) {
    SCOPED_TRACE(type);
    rt::Reports().clear();
    DeType = type;
    DeIdShown = 0;
    std::string data = "some data";
    std::string stored = data;
    ASSERT_EQ(DeEncode(stored.data(), stored.size()), 1);
    for (int i = 0; i < 2; i++) {
      std::string copy = stored;
      EXPECT_EQ(DecodeDecrypt(type, copy.data(), copy.size()), 0);
      EXPECT_EQ(copy, data);
    }
    EXPECT_EQ(Texts(), (std::vector<std::string>{"1200:test encoding"}));
    EXPECT_EQ(rt::Reports()[0].severity, ERH_SEV_NORMAL);
  }
}

TEST_F(Decrypt, AFailedDecodingIsCritical) {
  DeType = 1;
  fake.decode = 0;
  char data[] = "x";
  EXPECT_EQ(DecodeDecrypt(1, data, 1), 4);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"1200:test encoding", "1201:0"}));
  EXPECT_EQ(rt::Reports()[1].severity, ERH_SEV_CRITICAL);
}

// Types the session cannot have: 2, 49, 201.
TEST_F(Decrypt, AnUnknownSessionTypeFails) {
  for (int type : {2, 49, 201}) {
    DeType = type;
    char data[] = "x";
    EXPECT_EQ(DecodeDecrypt(type, data, 1), 4) << type;
    EXPECT_STREQ(data, "x");
  }
  EXPECT_TRUE(rt::Reports().empty());
}

struct ModeCase {
  int fips;
  const char* compat;  // ZR4_AES_COMPATIBILITY_MODE, nullptr unset
  const char* text;
};

// AES decrypts through the library and names its mode once, chosen from the
// FIPS state and ZR4_AES_COMPATIBILITY_MODE.
TEST_F(Decrypt, AesDecryptsAndNamesItsMode) {
  const ModeCase cases[] = {
      {1, "1", "AES (FIPS mode, compatibility mode)"},
      {1, nullptr, "AES (FIPS mode)"},
      {0, "2", "AES (compatibility mode)"},
      {0, "0", "AES"},
      {0, nullptr, "AES"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.text);
    rt::Reports().clear();
    DaeIdShown = 0;
    DeType = DE_TYPE_AES;
    fake.fips = c.fips;
    if (c.compat != nullptr)
      setenv("ZR4_AES_COMPATIBILITY_MODE", c.compat, 1);
    else
      unsetenv("ZR4_AES_COMPATIBILITY_MODE");
    char data[] = "a";
    EXPECT_EQ(DecodeDecrypt(3, data, 1), 0);
    EXPECT_EQ(DecodeDecrypt(3, data, 1), 0);
    EXPECT_STREQ(data, "a");  // decrypted twice by the recorder
    EXPECT_EQ(Texts(), (std::vector<std::string>{std::string("1303:") + c.text}));
  }
  fake.decrypt = DAE_FAILURE;
  char data[] = "a";
  EXPECT_EQ(DecodeDecrypt(3, data, 1), 4);
}

// ZR4_OLD_AES_ASYNC_RESTORE: the stored bytes stay, nothing is reported.
TEST_F(Decrypt, DontDecryptLeavesAesDataAsItIs) {
  DeType = DE_TYPE_AES;
  dontDecrypt = 1;
  char data[] = "stored";
  EXPECT_EQ(DecodeDecrypt(3, data, 6), 0);
  EXPECT_STREQ(data, "stored");
  EXPECT_TRUE(rt::Reports().empty());
}

TEST_F(Decrypt, APreviewNamesTheEncodingOnce) {
  DispEncrPrevMsg(1);
  EXPECT_TRUE(rt::Reports().empty());  // not a preview
  opt.preview = 1;
  for (uint32_t type : {0u, 1u, 1u, 7u, 3u, 3u}) DispEncrPrevMsg(type);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"1200:test encoding", "1303:AES"}));
  DaeIdShown = 0;
  fake.fips = 1;
  DispEncrPrevMsg(3);
  EXPECT_EQ(Texts().back(), "1303:AES (FIPS mode)");
}

struct StartCase {
  const char* enco;  // ZELT_TEST_ENCO_INIT
  const char* pakk;  // ZELT_TEST_PAKK_INIT
  int deType, dcType;
  std::vector<std::string> reports;
};

// The real libraries with their test switches: an unavailable one is a
// warning and its type stays 0; the session goes on.
TEST_F(Decrypt, TheLibrariesStartWithTheirHandshake) {
  const StartCase cases[] = {
      {nullptr, nullptr, ENCO_HANDSHAKE, PAKK_HANDSHAKE, {}},
      {"unavailable", nullptr, 0, PAKK_HANDSHAKE, {"1270:"}},
      {nullptr, "unavailable", ENCO_HANDSHAKE, 0, {"1271:"}},
      {"unavailable", "unavailable", 0, 0, {"1270:", "1271:"}},
  };
  rdaDcLib = saved;
  for (const StartCase& c : cases) {
    zt::ChildResult r = zt::RunInChild([&] {
      if (c.enco) setenv("ZELT_TEST_ENCO_INIT", c.enco, 1);
      if (c.pakk) setenv("ZELT_TEST_PAKK_INIT", c.pakk, 1);
      RdaStartLibraries();
      printf("types %d %d ids %s|%s\n", DeType, DcType, DeId, DcId);
      return 0;
    });
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::vector<std::string> reports;
    for (const std::string& l : rt::ReportLines(r.out)) reports.push_back(l.substr(l.find('|') + 1));
    EXPECT_EQ(reports, c.reports) << r.out;
    EXPECT_NE(r.out.find("types " + std::to_string(c.deType) + " " + std::to_string(c.dcType)), std::string::npos)
        << r.out;
    if (c.enco == nullptr) {
      EXPECT_NE(r.out.find("ids XOR encoding"), std::string::npos) << r.out;
    }
  }
}

// A library that answers its handshake wrongly ends the process.
TEST_F(Decrypt, ABrokenHandshakeEndsTheProcess) {
  rdaDcLib = saved;
  for (const char* var : {"ZELT_TEST_ENCO_INIT", "ZELT_TEST_PAKK_INIT"}) {
    SCOPED_TRACE(var);
    zt::ChildResult r = zt::RunInChild([&] {
      setenv(var, "wrong", 1);
      RdaStartLibraries();
      printf("went on\n");
      return 0;
    });
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out.find("went on"), std::string::npos) << r.out;
  }
}

// ---- AesRestore ----------------------------------------------------------------

const uint32_t kRecLen = 144;

// An encryption record in host order: items at 96 (key-store id), 112 (key
// id) and 128 (IV), filled with 0x11.., 0x22.., 0x33..; the check value of
// `key`.
std::vector<char> EncryptRec(const unsigned char* key, uint16_t hasThird = 1) {
  std::vector<char> rec(kRecLen, 0);
  unsigned char* r = reinterpret_cast<unsigned char*>(rec.data());
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_ENCRYPT, DA_SUB_ENCRYPT, 7, kRecLen);
  DaRecHeaderPut(r, &h);
  DaEncryptRecord b = {3, hasThird, 96, 16, 112, 16, 128, 16, CmnGenerateCRC(key, DAE_KEY_LEN)};
  DaEncryptRecPut(r, &b);
  memset(r + 96, 0x11, 16);
  memset(r + 112, 0x22, 16);
  memset(r + 128, 0x33, 16);
  return rec;
}

void SetItem(std::vector<char>* rec, int item, uint32_t off, uint32_t len) {
  unsigned char* r = reinterpret_cast<unsigned char*>(rec->data());
  DaEncryptRecord b;
  DaEncryptRecGet(r, &b);
  uint32_t* fields[3][2] = {{&b.item1Off, &b.item1Len}, {&b.item2Off, &b.item2Len}, {&b.item3Off, &b.item3Len}};
  *fields[item][0] = off;
  *fields[item][1] = len;
  DaEncryptRecPut(r, &b);
}

// Runs `body` in a child and returns its report texts joined by blanks,
// followed by what it printed after "=".
std::string InChild(const std::function<void()>& body) {
  zt::ChildResult r = zt::RunInChild([&] {
    body();
    fflush(stdout);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string out;
  for (const std::string& l : rt::ReportLines(r.out)) out += l.substr(l.find('|') + 1) + " ";
  size_t eq = r.out.find("=");
  if (eq != std::string::npos) out += r.out.substr(eq);
  return out;
}

TEST_F(Decrypt, AesRestoreStartsTheLibraryOnceAndFetchesEachKey) {
  std::string got = InChild([] {
    setenv("ZR4_IS_IV_LOCAL", "5", 1);
    fake.setFips = 0;
    daeCtx = nullptr;
    RsmIpcHandle = 12;
    memset(fake.key, 0x5a, sizeof fake.key);
    std::vector<char> rec = EncryptRec(fake.key);
    void* first = AesRestore(rec.data());
    void* second = AesRestore(rec.data());
    const DaeStartRecord& s = fake.start;
    printf("=%d %d %d %d start %d %d %d %d %d %d %d\n", first == &ctxByte, second == &ctxByte, fake.inits,
           fake.refreshes, s.type, s.version, s.mode, s.ivLocal, s.keyInfo == DaeGetKeyInfo,
           reinterpret_cast<void*>(s.trace) == reinterpret_cast<void*>(DbgPlain), s.userCtx == nullptr);
    printf("DeType %d handle %d entity %d recvs %d\n", DeType, fake.refreshHandle, fake.refreshEntity == nullptr,
           fake.recvs);
    // The meta data: type, the item at the second offset, at the first, the
    // third.
    std::string want(1, '\3');
    want += std::string(16, '\x22') + std::string(16, '\x11') + std::string(16, '\x33');
    printf("meta %d %d\n", static_cast<int>(fake.sent.size()), fake.sent.size() == 2 && fake.sent[0] == want &&
                                                                 fake.sent[1] == want);
  });
  // No FIPS provider in the stand-in: a warning, and the restore goes on.
  EXPECT_EQ(got,
            "1305:no FIPS provider =1 1 1 2 start 3 2 2 1 1 1 1\nDeType 3 handle 12 entity 1 recvs 2\nmeta 2 1\n");
}

struct AesFailCase {
  const char* what;
  std::function<void(std::vector<char>*)> setUp;
  std::string reports;  // then "=<result> <inits> <refreshes>"
};

TEST_F(Decrypt, AesRestoreFailures) {
  const AesFailCase cases[] = {
      {"no record", [](std::vector<char>* rec) { rec->clear(); }, "=0 0 0"},
      {"DaeInit fails", [](std::vector<char>*) { fake.initFails = true; },
       "1300:" + std::string(ErhStrError(ENOMEM)) + " =0 1 0"},
      {"the key is refused", [](std::vector<char>*) { fake.refresh = DAE_FAILURE; }, "1301: =0 1 1"},
      {"the key's CRC differs", [](std::vector<char>*) { fake.key[0] ^= 1; }, "1302: =0 1 1"},
      {"no key to check", [](std::vector<char>*) { fake.recv = DAE_FAILURE; }, "1302: =0 1 1"},
      {"no check value: no check",
       [](std::vector<char>* rec) {
         fake.key[0] ^= 1;
         *rec = EncryptRec(fake.key, 0);
         fake.key[0] ^= 1;
         SetItem(rec, 2, 143, 1);  // the third item is not used
       },
       "=1 1 1"},
      {"FIPS mode switched off", [](std::vector<char>*) { setenv("ZR4_NO_FIPS_MODE", "1", 1); }, "=1 1 1"},
      {"FIPS refused without a text", [](std::vector<char>*) { fake.fipsError = nullptr; }, "=1 1 1"},
      // Each item must be 16 bytes inside the record.
      {"an item of length 1 at 143", [](std::vector<char>* rec) { SetItem(rec, 0, 143, 1); }, "=0 0 0"},
      {"a second item of length 17", [](std::vector<char>* rec) { SetItem(rec, 1, 112, 17); }, "=0 0 0"},
      {"a third item of length 15", [](std::vector<char>* rec) { SetItem(rec, 2, 128, 15); }, "=0 0 0"},
      {"an item past the record", [](std::vector<char>* rec) { SetItem(rec, 2, 129, 16); }, "=0 0 0"},
      {"an item in the fields", [](std::vector<char>* rec) { SetItem(rec, 0, 48, 16); }, "=0 0 0"},
  };
  for (const AesFailCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = InChild([&] {
      fake.setFips = 1;  // no FIPS warning unless a case asks
      if (strcmp(c.what, "FIPS refused without a text") == 0) fake.setFips = 0;
      daeCtx = nullptr;
      memset(fake.key, 0x5a, sizeof fake.key);
      std::vector<char> rec = EncryptRec(fake.key);
      c.setUp(&rec);
      void* ctx = AesRestore(rec.empty() ? nullptr : rec.data());
      printf("=%d %d %d\nfips calls %d\n", ctx != nullptr, fake.inits, fake.refreshes, fake.setFipsCalls);
    });
    std::string want = c.reports;
    // Invalid records are refused before anything starts, with one report.
    if (want == "=0 0 0" && c.what != std::string("no record"))
      want = "Invalid encryption record: an item is not 16 bytes long inside the record " + want;
    EXPECT_EQ(got.substr(0, got.find('\n')), want);
    bool fipsOff = c.what == std::string("FIPS mode switched off");
    if (got.find(" =1 ") != std::string::npos || got.find("=1 ") == 0) {
      EXPECT_NE(got.find(fipsOff ? "fips calls 0" : "fips calls 1"), std::string::npos) << got;
    }
  }
}

}  // namespace
