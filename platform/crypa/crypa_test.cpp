// The encryption library with keys from a test key callback: AES-256-CTR
// that continues across calls for one object and restarts at each refresh
// or when the stream position is zeroed, the buffer modes' keystreams under
// the callers' tweaks, keys by entity and by key id, IVs from the callback
// or made locally, the meta data, FIPS mode, failures, the start record's
// checks and SHA1_encode.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>
#include <string>
#include <vector>

#include "dcdedae.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct StoredKey {
  std::string entity;
  Bytes keyId, storeId, key;
};

struct Call {
  int handle;
  char* buffer;
  int action;
  void* userCtx;
  std::string entity;
  Bytes keyId, storeId;
  int randCount;
};

// The key store the test key callback serves from, and what it was asked.
struct KeyService {
  std::vector<StoredKey> keys;
  Bytes random;        // the next answer to a random-bytes request
  int failAction = -1; // this action answers -1
  int wrongReply = 0;  // non-zero: answer this instead of the reply id
  std::vector<Call> calls;
} gKs;

int TestKeyInfo(int handle, char* buffer, DaeKeyInfo* info, int action, void* userCtx) {
  gKs.calls.push_back({handle, buffer, action, userCtx, info->entity,
                       Bytes(info->keyId, info->keyId + 16), Bytes(info->storeId, info->storeId + 16),
                       info->randCount});
  if (action == gKs.failAction) return -1;
  if (action == DAE_ACTION_RANDOM) {
    memcpy(info, gKs.random.data(), DAE_IV_LEN);
    if (gKs.random.back() != 0xff) ++gKs.random.back();  // a new IV next time
    return gKs.wrongReply ? gKs.wrongReply : DAE_KEYINFO_RANDOM_REPLY;
  }
  for (const StoredKey& k : gKs.keys) {
    bool match = action == DAE_ACTION_BY_KEYID
                     ? memcmp(info->keyId, k.keyId.data(), 16) == 0 &&
                           memcmp(info->storeId, k.storeId.data(), 16) == 0
                     : k.entity == info->entity;
    if (!match) continue;
    info->keyType = 7;
    info->keyFlag = 1;
    memcpy(info->keyId, k.keyId.data(), 16);
    memcpy(info->storeId, k.storeId.data(), 16);
    memcpy(info->key, k.key.data(), DAE_KEY_LEN);
    return gKs.wrongReply ? gKs.wrongReply : DAE_KEYINFO_KEY_REPLY;
  }
  return -1;
}

std::vector<std::string> gTrace;

void TestTrace(int level, const char* format, ...) {
  (void)level;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  gTrace.push_back(line);
}

Bytes RandomBytes(size_t n, std::mt19937& rng) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

std::string Hex(const Bytes& b, bool upper) {
  std::string s;
  char two[3];
  for (unsigned char c : b) {
    snprintf(two, sizeof two, upper ? "%02X" : "%02x", c);
    s += two;
  }
  return s;
}

// AES-256-CTR straight from OpenSSL, the reference.
Bytes Reference(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  Bytes out(plain.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

class Crypa : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(1234);
    gKs = KeyService{};
    gKs.keys.push_back({"client.test", RandomBytes(16, rng), RandomBytes(16, rng), RandomBytes(32, rng)});
    gKs.keys.push_back({"other.test", RandomBytes(16, rng), RandomBytes(16, rng), RandomBytes(32, rng)});
    gKs.random = RandomBytes(16, rng);
    gKs.random.back() = 0x10;
    gTrace.clear();
  }

  void* Init(int mode, int ivLocal = 0, void* user = nullptr) {
    DaeStartRecord s;
    memset(&s, 0, sizeof s);
    s.type = DAE_TYPE_AES256;
    s.version = DAE_START_VERSION;
    s.mode = static_cast<unsigned char>(mode);
    s.ivLocal = static_cast<unsigned char>(ivLocal);
    s.keyInfo = TestKeyInfo;
    s.trace = TestTrace;
    s.userCtx = user;
    void* ctx = DaeInit(&s);
    EXPECT_NE(ctx, nullptr);
    return ctx;
  }

  static DaeEntityRecord Entity(const std::string& name, int type = DAE_ENTITY_TYPE_2) {
    DaeEntityRecord e;
    memset(&e, 0, sizeof e);
    e.type = type;
    memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    e.nameLen = static_cast<int32_t>(name.size());
    return e;
  }

  // Runs `data` through `fn` in pieces of random record-like sizes.
  static void InPieces(int (*fn)(void*, void*, size_t), void* ctx, Bytes& data, std::mt19937& rng) {
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 70000);
      ASSERT_EQ(fn(ctx, data.data() + at, n), DAE_SUCCESS);
      at += n;
    }
  }

  static Bytes Meta(void* ctx) {
    Bytes meta(DAE_META_LEN);
    EXPECT_EQ(DaeRecvEncryptMetaData(ctx, meta.data()), DAE_SUCCESS);
    return meta;
  }

  static Bytes Item(const Bytes& meta, int at, size_t len = DAE_META_ITEM_LEN) {
    return Bytes(meta.begin() + at, meta.begin() + at + len);
  }

  static void ZeroPosition(void* ctx) {
    memset(static_cast<char*>(ctx) + DAE_CTX_POS_OFFSET, 0, DAE_CTX_POS_LEN);
  }

  const StoredKey& key0() const { return gKs.keys[0]; }
};

TEST_F(Crypa, BackupAndRestoreRoundTripAcrossRecordPieces) {
  std::mt19937 rng(99);
  Bytes plain = RandomBytes(3 << 20, rng);
  char buffer[64];
  void* bk = Init(DAE_MODE_BACKUP);
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(bk, 42, buffer, &e), DAE_SUCCESS);
  // The key by entity first, then the IV from the session manager, each on
  // the caller's connection and buffer.
  ASSERT_EQ(gKs.calls.size(), 2u);
  EXPECT_EQ(gKs.calls[0].action, DAE_ACTION_BY_ENTITY);
  EXPECT_EQ(gKs.calls[0].entity, "client.test");
  EXPECT_EQ(gKs.calls[1].action, DAE_ACTION_RANDOM);
  EXPECT_EQ(gKs.calls[1].randCount, DAE_IV_LEN);
  for (const Call& c : gKs.calls) {
    EXPECT_EQ(c.handle, 42);
    EXPECT_EQ(c.buffer, buffer);
    EXPECT_EQ(c.userCtx, nullptr);
  }
  Bytes iv(gKs.random.begin(), gKs.random.end());
  --iv.back();  // the value the callback handed out

  Bytes cipher = plain;
  InPieces(DaeEncryptData, bk, cipher, rng);
  // Real AES-256-CTR whose counter ran on across the pieces.
  EXPECT_TRUE(cipher == Reference(key0().key, iv, plain));

  Bytes meta = Meta(bk);
  EXPECT_EQ(meta[DAE_META_TYPE], DAE_TYPE_AES256);
  EXPECT_TRUE(Item(meta, DAE_META_ITEM1) == key0().keyId);
  EXPECT_TRUE(Item(meta, DAE_META_ITEM2) == key0().storeId);
  EXPECT_TRUE(Item(meta, DAE_META_ITEM3) == iv);
  EXPECT_TRUE(Item(meta, DAE_META_KEY, DAE_KEY_LEN) == key0().key);
  DaeExit(&bk);
  EXPECT_EQ(bk, nullptr);

  // The restore hands back only the type and the items.
  gKs.calls.clear();
  void* rs = Init(DAE_MODE_RESTORE);
  Bytes sent(meta.begin(), meta.begin() + DAE_META_SEND_LEN);
  ASSERT_EQ(DaeSendEncryptMetaData(rs, sent.data()), DAE_SUCCESS);
  ASSERT_EQ(DaeRefreshEncryptCtx(rs, 43, nullptr, nullptr), DAE_SUCCESS);
  ASSERT_EQ(gKs.calls.size(), 1u);
  EXPECT_EQ(gKs.calls[0].action, DAE_ACTION_BY_KEYID);
  EXPECT_TRUE(gKs.calls[0].keyId == key0().keyId);
  EXPECT_TRUE(gKs.calls[0].storeId == key0().storeId);
  EXPECT_TRUE(Item(Meta(rs), DAE_META_KEY, DAE_KEY_LEN) == key0().key);
  InPieces(DaeDecryptData, rs, cipher, rng);
  EXPECT_TRUE(cipher == plain);
  DaeExit(&rs);
}

TEST_F(Crypa, EachRefreshRestartsTheKeystream) {
  void* ctx = Init(DAE_MODE_BACKUP);
  DaeEntityRecord e = Entity("client.test");
  Bytes fixedIv = gKs.random;
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes first(100, 0);
  ASSERT_EQ(DaeEncryptData(ctx, first.data(), first.size()), DAE_SUCCESS);

  // Same IV again: the second object's keystream starts where the first did.
  gKs.random = fixedIv;
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes second(100, 0);
  ASSERT_EQ(DaeEncryptData(ctx, second.data(), second.size()), DAE_SUCCESS);
  EXPECT_TRUE(second == first);

  // A new IV (the callback's next one) gives another keystream.
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes third(100, 0);
  ASSERT_EQ(DaeEncryptData(ctx, third.data(), third.size()), DAE_SUCCESS);
  EXPECT_FALSE(third == first);
  DaeExit(&ctx);
}

TEST_F(Crypa, ZeroedStreamPositionStartsTheKeystreamAgain) {
  // An IV whose low 64 bits are all ones: the counter carries into the high
  // half after the first block, as OpenSSL's counter mode does.
  gKs.random.assign(16, 0xff);
  gKs.random[0] = 0x01;
  Bytes iv = gKs.random;
  void* ctx = Init(DAE_MODE_BACKUP);
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes stream = Reference(key0().key, iv, Bytes(2000, 0));

  Bytes a(100, 0), b(50, 0);
  ASSERT_EQ(DaeEncryptData(ctx, a.data(), a.size()), DAE_SUCCESS);
  ASSERT_EQ(DaeEncryptData(ctx, b.data(), b.size()), DAE_SUCCESS);
  EXPECT_TRUE(Bytes(stream.begin() + 100, stream.begin() + 150) == b);

  ZeroPosition(ctx);
  Bytes again(100, 0);
  ASSERT_EQ(DaeEncryptData(ctx, again.data(), again.size()), DAE_SUCCESS);
  EXPECT_TRUE(again == a);
  // The data of a buffer decrypts after zeroing, as the buffer calls do it.
  ZeroPosition(ctx);
  ASSERT_EQ(DaeDecryptData(ctx, again.data(), again.size()), DAE_SUCCESS);
  EXPECT_TRUE(again == Bytes(100, 0));

  // Any position given there is taken, also inside a block.
  uint32_t at = 1000;
  memcpy(static_cast<char*>(ctx) + DAE_CTX_POS_OFFSET, &at, sizeof at);
  Bytes mid(64, 0);
  ASSERT_EQ(DaeEncryptData(ctx, mid.data(), mid.size()), DAE_SUCCESS);
  EXPECT_TRUE(Bytes(stream.begin() + 1000, stream.begin() + 1064) == mid);
  DaeExit(&ctx);
}

TEST_F(Crypa, LocalIvIsMadeWithoutAskingTheSessionManager) {
  void* ctx = Init(DAE_MODE_BACKUP, 1);
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes iv1 = Item(Meta(ctx), DAE_META_ITEM3);
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes iv2 = Item(Meta(ctx), DAE_META_ITEM3);
  for (const Call& c : gKs.calls) EXPECT_NE(c.action, DAE_ACTION_RANDOM);
  EXPECT_EQ(gKs.calls.size(), 2u);
  EXPECT_FALSE(iv1 == iv2);
  EXPECT_FALSE(iv1 == Bytes(16, 0));
  Bytes plain(5000, 'p'), data = plain;
  ASSERT_EQ(DaeEncryptData(ctx, data.data(), data.size()), DAE_SUCCESS);
  EXPECT_TRUE(data == Reference(key0().key, iv2, plain));
  DaeExit(&ctx);
}

TEST_F(Crypa, BufferModesUseTheUserContextAndNeedNoStoredIv) {
  int user = 0;
  void* enc = Init(DAE_MODE_BUF_ENCRYPT, 0, &user);
  void* dec = Init(DAE_MODE_BUF_DECRYPT, 0, &user);
  DaeEntityRecord e = Entity("other.test", DAE_ENTITY_TYPE_1);
  ASSERT_EQ(DaeRefreshEncryptCtx(enc, 5, nullptr, &e), DAE_SUCCESS);
  ASSERT_EQ(DaeRefreshEncryptCtx(dec, 5, nullptr, &e), DAE_SUCCESS);
  ASSERT_EQ(gKs.calls.size(), 2u);
  for (const Call& c : gKs.calls) {
    EXPECT_EQ(c.action, DAE_ACTION_BY_ENTITY);
    EXPECT_EQ(c.userCtx, &user);
  }
  std::string text = "a password of some length, 40 bytes....";
  Bytes data(text.begin(), text.end());
  ZeroPosition(enc);
  ASSERT_EQ(DaeEncryptData(enc, data.data(), data.size()), DAE_SUCCESS);
  EXPECT_NE(std::string(data.begin(), data.end()), text);
  ZeroPosition(dec);
  ASSERT_EQ(DaeDecryptData(dec, data.data(), data.size()), DAE_SUCCESS);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
  DaeExit(&enc);
  DaeExit(&dec);
}

// Puts `tweak` (at most DAE_CTX_POS_LEN bytes, the rest zero) into a buffer
// context's tweak field.
void SetTweak(void* ctx, const Bytes& tweak) {
  unsigned char field[DAE_CTX_POS_LEN] = {0};
  memcpy(field, tweak.data(), std::min(tweak.size(), sizeof field));
  memcpy(static_cast<char*>(ctx) + DAE_CTX_POS_OFFSET, field, sizeof field);
}

// True when some run of 16 bytes of `a`, at any offset, appears anywhere in
// `b`: a shared (or shifted) keystream.
bool ShareARun(const Bytes& a, const Bytes& b) {
  std::unordered_set<std::string> runs;
  for (size_t i = 0; i + 16 <= a.size(); i++) runs.insert(std::string(a.begin() + i, a.begin() + i + 16));
  for (size_t i = 0; i + 16 <= b.size(); i++)
    if (runs.count(std::string(b.begin() + i, b.begin() + i + 16)) != 0) return true;
  return false;
}

// Each buffer of the buffer modes is encrypted under the tweak its caller
// puts into the context (a record number, a nonce stored beside it): no two
// tweaks share any part of a keystream, not even shifted, and only the
// buffer's own tweak decrypts it.
TEST_F(Crypa, BufferTweaksNeverShareAKeystream) {
  void* enc = Init(DAE_MODE_BUF_ENCRYPT);
  void* dec = Init(DAE_MODE_BUF_DECRYPT);
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(enc, 1, nullptr, &e), DAE_SUCCESS);
  ASSERT_EQ(DaeRefreshEncryptCtx(dec, 1, nullptr, &e), DAE_SUCCESS);
  const std::vector<Bytes> tweaks = {Bytes{0}, Bytes{1}, Bytes{2}, Bytes{16}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1},
                                     Bytes(16, 0xff)};
  std::vector<Bytes> streams;
  for (const Bytes& t : tweaks) {
    Bytes zeros(4096, 0);
    SetTweak(enc, t);
    ASSERT_EQ(DaeEncryptData(enc, zeros.data(), zeros.size()), DAE_SUCCESS);
    streams.push_back(zeros);
  }
  for (size_t i = 0; i < streams.size(); i++) {
    for (size_t j = i + 1; j < streams.size(); j++) {
      EXPECT_FALSE(ShareARun(streams[i], streams[j])) << "tweaks " << i << " and " << j;
    }
  }
  // Equal buffers under two tweaks: the ciphertexts' XOR is not the
  // plaintexts' (zero), and each decrypts only under its own tweak.
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<unsigned char>(i * 13);
  Bytes one = plain, two = plain;
  SetTweak(enc, Bytes{7});
  ASSERT_EQ(DaeEncryptData(enc, one.data(), one.size()), DAE_SUCCESS);
  SetTweak(enc, Bytes{8});
  ASSERT_EQ(DaeEncryptData(enc, two.data(), two.size()), DAE_SUCCESS);
  EXPECT_FALSE(ShareARun(one, two));
  Bytes wrong = one;
  SetTweak(dec, Bytes{8});
  ASSERT_EQ(DaeDecryptData(dec, wrong.data(), wrong.size()), DAE_SUCCESS);
  EXPECT_FALSE(wrong == plain);
  SetTweak(dec, Bytes{7});
  ASSERT_EQ(DaeDecryptData(dec, one.data(), one.size()), DAE_SUCCESS);
  EXPECT_TRUE(one == plain);
  SetTweak(dec, Bytes{8});
  ASSERT_EQ(DaeDecryptData(dec, two.data(), two.size()), DAE_SUCCESS);
  EXPECT_TRUE(two == plain);
  DaeExit(&enc);
  DaeExit(&dec);
}

// The tweak belongs to the caller: a call leaves it as it was, and the same
// tweak under the same key gives the same ciphertext, so the restore finds
// a buffer again by the value both ends know.
TEST_F(Crypa, ABufferIsFoundAgainByItsTweak) {
  void* ctx = Init(DAE_MODE_BUF_ENCRYPT);
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes tweak = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  SetTweak(ctx, tweak);
  Bytes a(100, 'a'), b(100, 'a');
  ASSERT_EQ(DaeEncryptData(ctx, a.data(), a.size()), DAE_SUCCESS);
  EXPECT_TRUE(Bytes(static_cast<unsigned char*>(ctx) + DAE_CTX_POS_OFFSET,
                    static_cast<unsigned char*>(ctx) + DAE_CTX_POS_OFFSET + DAE_CTX_POS_LEN) == tweak);
  ASSERT_EQ(DaeEncryptData(ctx, b.data(), b.size()), DAE_SUCCESS);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Bytes(100, 'a'));
  DaeExit(&ctx);
}

// The data stream carries no integrity check (the record format has no room
// for a tag): a changed ciphertext bit comes back as the same changed
// plaintext bit and the decryption reports success.  The READMEs say so.
TEST_F(Crypa, TheDataStreamHasNoIntegrityCheck) {
  void* bk = Init(DAE_MODE_BACKUP);
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(bk, 1, nullptr, &e), DAE_SUCCESS);
  Bytes plain(256, 'x'), data = plain;
  ASSERT_EQ(DaeEncryptData(bk, data.data(), data.size()), DAE_SUCCESS);
  Bytes meta = Meta(bk);
  DaeExit(&bk);
  data[100] ^= 0x04;
  void* rs = Init(DAE_MODE_RESTORE);
  ASSERT_EQ(DaeSendEncryptMetaData(rs, meta.data()), DAE_SUCCESS);
  ASSERT_EQ(DaeRefreshEncryptCtx(rs, 1, nullptr, nullptr), DAE_SUCCESS);
  EXPECT_EQ(DaeDecryptData(rs, data.data(), data.size()), DAE_SUCCESS);
  Bytes expected = plain;
  expected[100] ^= 0x04;
  EXPECT_TRUE(data == expected);
  DaeExit(&rs);
}

TEST_F(Crypa, FailedRefreshLeavesNoKey) {
  DaeEntityRecord good = Entity("client.test");
  DaeEntityRecord unknown = Entity("nobody.test");
  DaeEntityRecord badType = Entity("client.test", 3);
  DaeEntityRecord empty = Entity("");
  DaeEntityRecord full = Entity(std::string(ENTITY_LEN, 'n'));
  struct Case {
    const char* name;
    const DaeEntityRecord* entity;
    int failAction;
    int wrongReply;
    size_t calls;  // key callback calls expected
  };
  const Case cases[] = {
      {"unknown entity", &unknown, -1, 0, 1},
      {"key request fails", &good, DAE_ACTION_BY_ENTITY, 0, 1},
      {"IV request fails", &good, DAE_ACTION_RANDOM, 0, 2},
      {"reply of the wrong kind", &good, -1, DAE_KEYINFO_RANDOM_REPLY, 1},
      {"no entity and no meta data", nullptr, -1, 0, 0},
      {"entity type 3", &badType, -1, 0, 0},
      {"empty entity name", &empty, -1, 0, 0},
      {"name without its end", &full, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* ctx = Init(DAE_MODE_BACKUP);
    gKs.failAction = -1;
    gKs.wrongReply = 0;
    ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &good), DAE_SUCCESS);
    gKs.calls.clear();
    gKs.failAction = c.failAction;
    gKs.wrongReply = c.wrongReply;
    EXPECT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, c.entity), DAE_FAILURE);
    EXPECT_EQ(gKs.calls.size(), c.calls);
    Bytes data(32, 0);
    EXPECT_EQ(DaeEncryptData(ctx, data.data(), data.size()), DAE_FAILURE);
    EXPECT_TRUE(data == Bytes(32, 0));
    Bytes meta(DAE_META_LEN, 0);
    EXPECT_EQ(DaeRecvEncryptMetaData(ctx, meta.data()), DAE_FAILURE);
    EXPECT_TRUE(meta == Bytes(DAE_META_LEN, 0));
    char* err = DaeGetError(ctx);
    ASSERT_NE(err, nullptr);
    EXPECT_GT(strlen(err), 0u);
    free(err);
    DaeExit(&ctx);
  }
}

TEST_F(Crypa, EntityNameOf511CharactersIsPassedWhole) {
  std::string name(ENTITY_LEN - 1, 'e');
  gKs.keys.push_back({name, Bytes(16, 1), Bytes(16, 2), Bytes(32, 3)});
  void* ctx = Init(DAE_MODE_BACKUP);
  DaeEntityRecord e = Entity(name);
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  EXPECT_EQ(gKs.calls[0].entity, name);
  DaeExit(&ctx);
}

TEST_F(Crypa, SendMetaDataRefusesAnotherType) {
  void* ctx = Init(DAE_MODE_RESTORE);
  Bytes meta(DAE_META_SEND_LEN, 0);
  meta[0] = 1;
  EXPECT_EQ(DaeSendEncryptMetaData(ctx, meta.data()), DAE_FAILURE);
  EXPECT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, nullptr), DAE_FAILURE);
  EXPECT_TRUE(gKs.calls.empty());
  DaeExit(&ctx);
}

TEST_F(Crypa, NoKeyMaterialInTracesOrErrors) {
  gKs.random.assign(16, 0xab);
  void* ctx = Init(DAE_MODE_BACKUP);
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes data(100, 0);
  ASSERT_EQ(DaeEncryptData(ctx, data.data(), data.size()), DAE_SUCCESS);
  gKs.failAction = DAE_ACTION_RANDOM;
  EXPECT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_FAILURE);
  char* err = DaeGetError(ctx);
  ASSERT_NE(err, nullptr);
  gTrace.push_back(err);
  free(err);
  ASSERT_FALSE(gTrace.empty());
  for (const std::string& line : gTrace) {
    for (bool upper : {false, true}) {
      EXPECT_EQ(line.find(Hex(key0().key, upper).substr(0, 8)), std::string::npos) << line;
      EXPECT_EQ(line.find(Hex(Bytes(4, 0xab), upper)), std::string::npos) << line;
    }
  }
  DaeExit(&ctx);
}

TEST_F(Crypa, StartRecordIsChecked) {
  struct Case {
    const char* name;
    void (*spoil)(DaeStartRecord&);
  };
  const Case cases[] = {
      {"type", [](DaeStartRecord& s) { s.type = 2; }},
      {"version", [](DaeStartRecord& s) { s.version = 1; }},
      {"mode", [](DaeStartRecord& s) { s.mode = 3; }},
      {"local IV flag", [](DaeStartRecord& s) { s.ivLocal = 2; }},
      {"key callback", [](DaeStartRecord& s) { s.keyInfo = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaeStartRecord s;
    memset(&s, 0, sizeof s);
    s.type = DAE_TYPE_AES256;
    s.version = DAE_START_VERSION;
    s.mode = DAE_MODE_RESTORE;
    s.keyInfo = TestKeyInfo;
    void* ok = DaeInit(&s);
    EXPECT_NE(ok, nullptr);
    DaeExit(&ok);
    c.spoil(s);
    errno = 0;
    EXPECT_EQ(DaeInit(&s), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(DaeInit(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Crypa, FipsModeIsSetOnlyWhenAFipsProviderLoads) {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* prov = OSSL_PROVIDER_load(lib, "fips");
  bool available = prov != nullptr;
  if (prov != nullptr) OSSL_PROVIDER_unload(prov);
  OSSL_LIB_CTX_free(lib);

  void* ctx = Init(DAE_MODE_BACKUP);
  EXPECT_EQ(DaeFIPSModeSet(ctx), 0);
  int set = DaeSetFIPSMode(ctx);
  EXPECT_EQ(set, available ? 1 : 0);
  EXPECT_EQ(DaeFIPSModeSet(ctx), set);
  if (!set) {
    char* err = DaeGetError(ctx);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("FIPS"), std::string::npos) << err;
    free(err);
  }
  // Either way the context goes on encrypting.
  DaeEntityRecord e = Entity("client.test");
  ASSERT_EQ(DaeRefreshEncryptCtx(ctx, 1, nullptr, &e), DAE_SUCCESS);
  Bytes data(64, 0);
  EXPECT_EQ(DaeEncryptData(ctx, data.data(), data.size()), DAE_SUCCESS);
  DaeExit(&ctx);
}

TEST_F(Crypa, ExitEndsTheContextOnce) {
  void* ctx = Init(DAE_MODE_BACKUP);
  DaeExit(&ctx);
  EXPECT_EQ(ctx, nullptr);
  DaeExit(&ctx);
  DaeExit(nullptr);
  EXPECT_EQ(DaeEncryptData(nullptr, nullptr, 0), DAE_FAILURE);
  EXPECT_EQ(DaeRefreshEncryptCtx(nullptr, 1, nullptr, nullptr), DAE_FAILURE);
  EXPECT_EQ(DaeGetError(nullptr), nullptr);
  EXPECT_EQ(DaeSetFIPSMode(nullptr), 0);
}

TEST(Sha1Encode, DigestsThePiecesAsOneText) {
  unsigned char d[DAE_SHA1_LEN];
  Sha1Piece abc[] = {{"ab", 2}, {"c", 1}};
  ASSERT_EQ(SHA1_encode(abc, 2, d), 1);
  EXPECT_EQ(Hex(Bytes(d, d + DAE_SHA1_LEN), false), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1Piece withEmpty[] = {{"a", 1}, {nullptr, 0}, {"bc", 2}};
  ASSERT_EQ(SHA1_encode(withEmpty, 3, d), 1);
  EXPECT_EQ(Hex(Bytes(d, d + DAE_SHA1_LEN), false), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(SHA1_encode(nullptr, 0, d), 1);
  EXPECT_EQ(Hex(Bytes(d, d + DAE_SHA1_LEN), false), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Sha1Piece missing[] = {{nullptr, 3}};
  EXPECT_EQ(SHA1_encode(missing, 1, d), 0);
}

TEST(CrypaLibrary, ExportsItsEntryPoints) {
  void* lib = dlopen(CRYPA_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"DaeInit", "DaeSetFIPSMode", "DaeFIPSModeSet", "DaeGetError", "DaeRefreshEncryptCtx",
        "DaeEncryptData", "DaeDecryptData", "DaeRecvEncryptMetaData", "DaeSendEncryptMetaData",
        "DaeExit", "SHA1_encode"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // The memory seam is for the library's own tests only.
  EXPECT_EQ(dlsym(lib, "crypaReleaseHook"), nullptr);
  dlclose(lib);
}

}  // namespace
