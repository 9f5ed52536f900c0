// Tests of the key exchange and the buffer operations against the test
// session manager (the program smpeer with its key store): this process is
// the agent, its session-manager connection a real loopback connection, and
// the encryption library the real libcrypa_64bit.
#include "dacmn/dae.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/text/encode_base64.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dacmn.h"
#include "ipc/ipctest.h"
#include "peermsg.h"
#include "smpeerctl.h"

namespace {

using Fields = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// Handed with the line number to safe_free and ErhClear, where the library's own code passes its
// rcsid.
const char kTag[] = "dae_test";
// The ids are 32 digits for 16 bytes. They are in upper case because the request by key id carries
// them that way, so a test can compare these constants directly with the fields received.
const std::string kId = "00112233445566778899AABBCCDDEEFF";
const std::string kStore = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
// 64 digits, so 32 bytes. The cases with a wrong length cut or extend this text two digits at a
// time.
const std::string kKey = "8E3C5A0F17D2B64491AA0C3E5F7B9D21C4E6F80A1B2C3D4E5F60718293A4B5C6";

Bytes FromHex(const std::string& hex) {
  // Two digits make one byte ("8E" gives 142). A single digit left at the end is dropped, and
  // std::stoi throws on a pair that does not start as hexadecimal, so pass whole pairs only.
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return b;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for a negative char other
  // than EOF.
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// A key-information record with its own key buffer, filled with 0x55 so a
// wipe shows.
struct Info {
  DaeKeyInfo info;
  unsigned char key[DAE_KEY_LEN];
  Info() {
    memset(&info, 0, sizeof info);
    memset(key, 0x55, sizeof key);
    // The record points into this same object, so a copied Info would still refer to the key bytes
    // of the original. Use each one where it was constructed.
    info.key = key;
    // The byte count that DAE_ACTION_RANDOM asks for. The callback accepts exactly DAE_IV_LEN
    // bytes in reply, so another count here would not match what it decodes.
    info.randCount = DAE_IV_LEN;
  }
  void Entity(const std::string& name) { snprintf(info.entity, sizeof info.entity, "%s", name.c_str()); }
  Bytes Key() const { return Bytes(key, key + DAE_KEY_LEN); }
};

// Fixture for the exchanges over a real connection. The DaePtd record outlives a single test, so
// it is reset both before and after each one; otherwise a context or an auto-create flag would
// carry over.
class DaeTest : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    CmnSetProgName("fsbk");
    ResetRecord();
    peer_ = std::make_unique<sm::SmPeer>();
    // A failed assertion in SetUp skips the test body but still runs TearDown, which is why
    // TearDown looks at h_ before it closes the connection.
    ASSERT_GT(peer_->port(), 0);
    h_ = IpcConnectToProcess("localhost", peer_->port(), 5);
    ASSERT_GT(h_, 0);
    // The peer's own handle for the same connection. A test needs it to send a prepared reply from
    // the session manager's side.
    ph_ = peer_->ExpectConnect();
    buffer_.assign(DACMN_SM_BUFFER_SIZE, '\0');
  }
  void TearDown() override {
    // The library context is ended while the connection and the base fixture are still up.
    ResetRecord();
    if (h_ > 0) IpcCloseConnection(h_);
    ErhClear(kTag, __LINE__);
    ipt::IpcFixture::TearDown();
  }
  static void ResetRecord() {
    DaePtd* d = DaeGetPtd();
    // The destroy has to come before the memset, which clears the context pointer and the stored
    // DaeExit and would leave the context unreachable. Zeroing `initialised` as well makes the
    // next DaeCreateCtx fill the entry points again.
    DaPtdDestroy(d);
    memset(d, 0, sizeof *d);
  }

  // The next message the session manager received, as id and fields.
  Fields Request() {
    sm::Message m = peer_->ExpectMessage();
    // The id goes in front as decimal text, so one comparison covers the whole message. Field
    // positions therefore start at 1: in a creation request the owner is at index 2 and the entity
    // at index 3.
    Fields f = {std::to_string(m.id)};
    f.insert(f.end(), m.fields.begin(), m.fields.end());
    return f;
  }
  // The requests of one call, up to the marker message the test sends after
  // it: nothing else went out in between.
  std::vector<Fields> RequestsUntilMarker() {
    // The marker travels on the same connection as the requests, so it arrives behind everything
    // the call sent. Reading up to it also empties the queue for the next step of the test.
    EXPECT_TRUE(peers::SendFields(h_, 33, {"marker"}));
    std::vector<Fields> out;
    // An id of -1 stands for no message and ends the loop, so a lost marker is reported as a
    // failure instead of looping on.
    for (Fields f = Request(); f[0] != "-1"; f = Request()) {
      if (f == Fields{"33", "marker"}) return out;
      out.push_back(f);
    }
    ADD_FAILURE() << "no marker";
    return out;
  }
  // True when the buffer holds `hex` in either case.
  bool BufferHolds(const std::string& hex) const {
    // The string is built from the full range of the buffer, not as a C string, so text behind a
    // NUL byte is found too.
    std::string text(buffer_.begin(), buffer_.end());
    return text.find(hex) != std::string::npos || text.find(Lower(hex)) != std::string::npos;
  }

  std::unique_ptr<sm::SmPeer> peer_;
  int h_ = -1;
  int ph_ = -1;
  // The message buffer lent to the callback. It starts zero-filled, so text found in it later was
  // put there by an exchange.
  std::vector<char> buffer_;
};

TEST_F(DaeTest, EachActionSendsItsExactRequestAndTakesTheReply) {
  // The id is stored in lower case while the comparison below works on bytes, which shows that the
  // reply's digits are taken in either case. Type 7 and flag 9 differ so that swapped fields would
  // be noticed.
  peer_->AddKey("client.test", Lower(kId), kStore, kKey, 7, 9);
  CmnGlobalRec* g = CmnGetGlobal();
  // The global record belongs to the whole process. It is put back once the creation request,
  // which reads the owner from it, has been checked; the checks in between are EXPECTs, which do
  // not leave the test early.
  CmnGlobalRec saved = *g;
  // The owner text cuts user and group to 60 and the host to 64 characters.
  snprintf(g->userName, sizeof g->userName, "%s", std::string(70, 'u').c_str());
  snprintf(g->groupName, sizeof g->groupName, "%s", std::string(61, 'g').c_str());
  snprintf(g->hostName, sizeof g->hostName, "%s", std::string(64, 'h').c_str());

  Info random;
  EXPECT_EQ(DaeGetKeyInfo(h_, buffer_.data(), &random.info, DAE_ACTION_RANDOM, nullptr), 1124);
  EXPECT_EQ(Request(), (Fields{"1123", "0", "16"}));

  Info byEntity;
  byEntity.Entity("client.test");
  EXPECT_EQ(DaeGetKeyInfo(h_, buffer_.data(), &byEntity.info, DAE_ACTION_BY_ENTITY, nullptr), 1117);
  EXPECT_EQ(Request(), (Fields{"1116", "0", "1", "3", "client.test", "", ""}));
  EXPECT_EQ(Bytes(byEntity.info.keyId, byEntity.info.keyId + 16), FromHex(kId));
  EXPECT_EQ(Bytes(byEntity.info.storeId, byEntity.info.storeId + 16), FromHex(kStore));
  EXPECT_EQ(byEntity.info.keyType, 7);
  EXPECT_EQ(byEntity.info.keyFlag, 9);
  EXPECT_EQ(byEntity.Key(), FromHex(kKey));

  // The entity stays empty here and both ids are set as raw bytes, so the request must carry an
  // empty entity field and the ids turned into text.
  Info byId;
  memcpy(byId.info.keyId, FromHex(kId).data(), 16);
  memcpy(byId.info.storeId, FromHex(kStore).data(), 16);
  EXPECT_EQ(DaeGetKeyInfo(h_, buffer_.data(), &byId.info, DAE_ACTION_BY_KEYID, nullptr), 1117);
  EXPECT_EQ(Request(), (Fields{"1116", "0", "2", "3", "", kId, kStore}));  // upper case
  EXPECT_EQ(byId.Key(), FromHex(kKey));

  Info create;
  create.Entity("new.test");
  EXPECT_EQ(DaeGetKeyInfo(h_, buffer_.data(), &create.info, DAE_ACTION_CREATE, nullptr), 1117);
  // The longest owner text: 60 + 1 + 60 + 1 + 64 = 186 characters, which with the NUL fills the
  // 187 bytes that BuildRequest sets aside for it.
  EXPECT_EQ(Request(), (Fields{"1112", "3", std::string(60, 'u') + "." + std::string(60, 'g') + "@" + std::string(64, 'h'),
                               "new.test", "Automatic password key creation"}));
  // The peer makes this key itself, so its value is unknown here. The check is only that the 0x55
  // filling was replaced; the return value above tells that the reply was accepted.
  EXPECT_NE(create.Key(), Bytes(DAE_KEY_LEN, 0x55));

  // Without a buffer of the caller's the exchange uses one of its own.
  Info noBuffer;
  noBuffer.Entity("client.test");
  EXPECT_EQ(DaeGetKeyInfo(h_, nullptr, &noBuffer.info, DAE_ACTION_BY_ENTITY, nullptr), 1117);
  EXPECT_EQ(Request()[0], "1116");
  EXPECT_EQ(noBuffer.Key(), FromHex(kKey));
  *g = saved;

  Info invalid;
  // 4 is no known action. BuildRequest refuses it before anything is sent, so the list up to the
  // marker must be empty.
  EXPECT_EQ(DaeGetKeyInfo(h_, buffer_.data(), &invalid.info, 4, nullptr), -1);
  EXPECT_TRUE(RequestsUntilMarker().empty());
}

TEST_F(DaeTest, RepliesAreCheckedFieldByField) {
  // With the peer's key store off, the reply that the test has prepared is the one the callback
  // reads.
  peer_->Keys(false);
  // 62 and 66 digits against the 64 wanted. DecodeExactly compares the length first, so neither
  // text is decoded, not even in part.
  const std::string key31 = kKey.substr(0, 62);
  const std::string key33 = kKey + "AB";
  const std::string iv = "0F0E0D0C0B0A09080706050403020100";
  struct Case {
    const char* what;
    int action;
    int id;
    Fields reply;
    int expected;
  } cases[] = {
      {"a whole key reply", DAE_ACTION_BY_ENTITY, 1117, {kId, kStore, "1", "0", kKey}, 1117},
      {"a key of 31 bytes", DAE_ACTION_BY_ENTITY, 1117, {kId, kStore, "1", "0", key31}, -1},
      {"a key of 33 bytes", DAE_ACTION_BY_ENTITY, 1117, {kId, kStore, "1", "0", key33}, -1},
      {"a key that is no hex text", DAE_ACTION_BY_ENTITY, 1117, {kId, kStore, "1", "0", "Z" + kKey.substr(1)}, -1},
      {"a key id of 15 bytes", DAE_ACTION_BY_KEYID, 1117, {kId.substr(2), kStore, "1", "0", kKey}, -1},
      {"a key-store id of 17 bytes", DAE_ACTION_CREATE, 1117, {kId, kStore + "00", "1", "0", kKey}, -1},
      {"no key field", DAE_ACTION_BY_ENTITY, 1117, {kId, kStore, "1", "0"}, -1},
      {"a key type that is no number", DAE_ACTION_BY_ENTITY, 1117, {kId, kStore, "one", "0", kKey}, -1},
      {"random bytes for a key", DAE_ACTION_BY_ENTITY, 1124, {iv}, -1},
      {"another message", DAE_ACTION_BY_ENTITY, 33, {kKey}, -1},
      {"16 random bytes", DAE_ACTION_RANDOM, 1124, {iv}, 1124},
      {"15 random bytes", DAE_ACTION_RANDOM, 1124, {iv.substr(2)}, -1},
      {"a key for random bytes", DAE_ACTION_RANDOM, 1117, {kId, kStore, "1", "0", kKey}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Info info;
    info.Entity("client.test");
    peer_->Send(ph_, c.id, c.reply);  // waits in the socket for the request's receive
    ASSERT_EQ(peer_->Expect("sent").size(), 3u);
    EXPECT_EQ(DaeGetKeyInfo(h_, buffer_.data(), &info.info, c.action, nullptr), c.expected);
    if (c.expected == 1117) {
      EXPECT_EQ(info.Key(), FromHex(kKey));
    }
    if (c.expected == 1124) {
      // Random bytes are written over the start of the record itself, not into the key buffer. The
      // caller's fields there are gone after a successful DAE_ACTION_RANDOM.
      EXPECT_EQ(Bytes((unsigned char*)&info.info, (unsigned char*)&info.info + 16), FromHex(iv));
    }
    // A refused key reply leaves no key behind, and no reply text stays in
    // the buffer either way.
    if (c.expected == -1 && c.action != DAE_ACTION_RANDOM) {
      // This holds even when the refusal comes before the key field is reached: a key id of 15
      // bytes fails on the first field, and the 0x55 filling is still wiped to zero. Random
      // requests are left out because the callback does not touch the key buffer for them.
      EXPECT_EQ(info.Key(), Bytes(DAE_KEY_LEN, 0));
    }
    for (const std::string& f : c.reply) EXPECT_FALSE(BufferHolds(f)) << f;
    // One request for each case, also after a refusal: a malformed reply is not asked for again.
    // The call also removes the request from the queue before the next case.
    EXPECT_EQ(RequestsUntilMarker().size(), 1u);
  }
}

// A creation follows only when four things meet: a request by entity, one of the two missing-key
// errors, a record handed over, and its flag set. The last four rows each break one of these.
TEST_F(DaeTest, AMissingKeyIsCreatedOnceUnderAutoCreate) {
  struct Case {
    const char* what;
    int missing;     // the store's error for a missing key
    int create;      // the store's answer to a creation (0: a new key)
    int autoCreate;  // the record's flag
    bool withCtx;    // the record handed to the callback
    int action;
    std::vector<std::string> requests;
    int expected;
    int error;  // marked afterwards
  } cases[] = {
      {"1005, created", 1005, 0, 1, true, DAE_ACTION_BY_ENTITY, {"1116", "1112"}, 1117, 0},
      {"17002, created", 17002, 0, 1, true, DAE_ACTION_BY_ENTITY, {"1116", "1112"}, 1117, 0},
      {"creation fails with 1005: no second retry", 1005, 1005, 1, true, DAE_ACTION_BY_ENTITY, {"1116", "1112"}, -1,
       1005},
      {"another error", 1006, 0, 1, true, DAE_ACTION_BY_ENTITY, {"1116"}, -1, 1006},
      {"auto-create off", 1005, 0, 0, true, DAE_ACTION_BY_ENTITY, {"1116"}, -1, 1005},
      {"no user context", 1005, 0, 1, false, DAE_ACTION_BY_ENTITY, {"1116"}, -1, 1005},
      {"by key id", 1005, 0, 1, true, DAE_ACTION_BY_KEYID, {"1116"}, -1, 1005},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->KeyMissing(c.missing);
    peer_->KeyCreate(c.create);
    DaePtd* dae = DaeGetPtd();
    dae->autoCreate = c.autoCreate;
    Info info;
    // Each case needs a name of its own, because a key created for an earlier case would be found
    // in the store and hide the missing-key path.
    info.Entity("entity" + std::to_string(n++));
    EXPECT_EQ(DaeGetKeyInfo(h_, buffer_.data(), &info.info, c.action, c.withCtx ? dae : nullptr), c.expected);
    std::vector<Fields> sent = RequestsUntilMarker();
    std::vector<std::string> ids;
    for (const Fields& f : sent) ids.push_back(f[0]);
    EXPECT_EQ(ids, c.requests);
    if (ids.size() == 2) {
      EXPECT_EQ(sent[1][3], info.info.entity);
      // The flag is cleared before the creation request goes out, so a caller that wants another
      // creation has to set it again.
      EXPECT_EQ(dae->autoCreate, 0);  // one retry per flag
    }
    // After a successful creation nothing stays marked, because the first error is cleared before
    // the second request. When the creation fails, its own error is the one left.
    EXPECT_EQ(ErhGetError(), c.error);
    ErhClear(kTag, __LINE__);
  }
}

TEST_F(DaeTest, KeyTextIsNeverTracedAndLeavesTheBuffer) {
  peer_->AddKey("client.test", kId, kStore, kKey, 7, 0);
  // A key of 31 bytes drives the exchange into its failure trace, so the refused reply's text is
  // searched for as well as the accepted ones.
  peer_->AddKey("short.test", kId, kStore, kKey.substr(0, 62));
  // The traced function returns a different number for each step that fails, so the exit code
  // checked below names the step.
  auto r = zt::RunTraced([&] {
    Info a;
    a.Entity("client.test");
    if (DaeGetKeyInfo(h_, buffer_.data(), &a.info, DAE_ACTION_BY_ENTITY, nullptr) != 1117) return 1;
    if (BufferHolds(kKey)) return 2;
    DaePtd* dae = DaeGetPtd();
    dae->autoCreate = 1;
    Info b;
    b.Entity("made.test");
    if (DaeGetKeyInfo(h_, nullptr, &b.info, DAE_ACTION_BY_ENTITY, dae) != 1117) return 3;
    // The test learns the made key to look for it in the trace.
    for (unsigned char c : b.Key()) printf("%02X", c);
    Info c;
    c.Entity("short.test");
    if (DaeGetKeyInfo(h_, buffer_.data(), &c.info, DAE_ACTION_BY_ENTITY, nullptr) != -1) return 4;
    return 0;
  }, "1-1023");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 32 bytes printed as two digits each. The check also makes sure that there is a real text to
  // search for below.
  ASSERT_EQ(r.out.size(), 64u);
  for (const std::string& key : {kKey, r.out, kKey.substr(0, 62)}) {
    for (const std::string& form : {key, Lower(key)}) {
      EXPECT_EQ(r.trace.find(form), std::string::npos) << form;
      EXPECT_EQ(r.debugLog.find(form), std::string::npos) << form;
    }
  }
  // The keys are searched for as raw bytes too, since a dump of the decoded buffer would not match
  // either text form.
  for (const Bytes& raw : {FromHex(kKey), FromHex(r.out)}) {
    EXPECT_EQ(std::search(r.trace.begin(), r.trace.end(), raw.begin(), raw.end()), r.trace.end());
  }
  // The steps are traced.
  for (const char* line : {"\tSend MSG_KEYGET (DAE_GET_KEY_BY_ENTITY)", "[DaeGetKeyInfo] got msg no. 1117", " keyType = 7",
                           "\tSend MSG_KEYCREATE", "DAE assert! Failed condition: \"retSize == DAE_KEY_LEN\""}) {
    // Finding these lines shows that tracing was on; without them the searches above would also
    // pass on an empty trace.
    EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  }
}

TEST_F(DaeTest, EntityNamesUpTo511CharactersAreAccepted) {
  void* ctx = DaeCreateCtx(0);
  ASSERT_NE(ctx, nullptr);
  const std::string name511(511, 'e');
  // The longest accepted name: 511 characters and the NUL fill the entity field. At 512, strnlen
  // reaches ENTITY_LEN and the name is refused.
  peer_->AddKey(name511, kId, kStore, kKey);
  peer_->AddKey("Quorvan Passwords", kId, kStore, kKey);

  EXPECT_EQ(DaeClientSetEntity(ctx, h_, DAE_ENTITY_TYPE_2, name511.c_str()), 1);
  EXPECT_EQ(Request(), (Fields{"1116", "0", "1", "3", name511, "", ""}));
  EXPECT_EQ(DaeClientSetEntity(ctx, h_, DAE_ENTITY_TYPE_1, nullptr), 1);
  // The request has the same form as the one before although the entity type differs: the type
  // goes to the library only and is not part of the message.
  EXPECT_EQ(Request(), (Fields{"1116", "0", "1", "3", "Quorvan Passwords", "", ""}));

  // Refused without a request.
  const std::string name512(512, 'e');
  EXPECT_EQ(DaeClientSetEntity(ctx, h_, DAE_ENTITY_TYPE_2, name512.c_str()), -1);
  EXPECT_EQ(DaeClientSetEntity(ctx, h_, DAE_ENTITY_TYPE_2, ""), -1);
  EXPECT_EQ(DaeClientSetEntity(nullptr, h_, DAE_ENTITY_TYPE_2, "x"), -1);
  EXPECT_TRUE(RequestsUntilMarker().empty());
  // A key the store does not have fails the refresh.
  EXPECT_EQ(DaeClientSetEntity(ctx, h_, DAE_ENTITY_TYPE_2, "unknown.test"), -1);
  // No creation is tried, because DaeClientSetEntity does not set the auto-create flag itself;
  // DaeEncryptDecryptBufferTweak sets it around the call when it encrypts.
  EXPECT_EQ(ErhGetError(), 1005);
}

TEST_F(DaeTest, BuffersRoundTripUnderKeysFromTheSessionManager) {
  Bytes plain(5000);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = (unsigned char)(i * 7);
  Bytes first = plain;
  // Encrypting creates the entity's key (once); the context is made once.
  ASSERT_EQ(DaeEncryptDecryptBuffer(0, h_, "buf.test", first.data(), first.size()), 1);
  EXPECT_EQ(Request()[0], "1116");
  EXPECT_EQ(Request()[0], "1112");
  EXPECT_EQ(DaeGetPtd()->autoCreate, 0);
  void* ctx = DaeGetPtd()->context;
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(first, plain);

  // Every buffer starts at the beginning of the keystream.
  Bytes second = plain;
  // The entity type changes but the name does not, so the same key comes back. With the tweak zero
  // in both calls the result must equal the first one byte for byte.
  ASSERT_EQ(DaeEncryptDecryptBuffer(DAE_FLAG_ENTITY1, h_, "buf.test", second.data(), second.size()), 1);
  EXPECT_EQ(second, first);
  // The context made by the first encryption serves here too. A context is created only when there
  // is none, so the flags of later calls choose the operation but do not rebuild it.
  ASSERT_EQ(DaeEncryptDecryptBuffer(DAE_FLAG_DECRYPT, h_, "buf.test", second.data(), second.size()), 1);
  EXPECT_EQ(second, plain);
  EXPECT_EQ(DaeGetPtd()->context, ctx);
  EXPECT_EQ(RequestsUntilMarker().size(), 2u);  // 1116 each, no creation

  // Decrypting never creates a key.
  EXPECT_EQ(DaeEncryptDecryptBuffer(DAE_FLAG_DECRYPT, h_, "none.test", second.data(), second.size()), -1);
  EXPECT_EQ(RequestsUntilMarker().size(), 1u);
  // The missing key stops the call before the library gets the buffer, so the bytes stay as they
  // were.
  EXPECT_EQ(second, plain);
}

// The data stream's own contexts use the same callback: a backup context
// gets its key by entity and its IV as random bytes, a restore context the
// key named by the stream's meta data, by key id.
TEST_F(DaeTest, TheDataStreamRoundTripsUnderAKeyFromTheSessionManager) {
  peer_->AddKey("client.test", kId, kStore, kKey);
  // Builds contexts directly, without DaeCreateCtx and the DaePtd record. The user context stays
  // NULL, so the key callback never creates a missing key for them.
  auto context = [](int mode) {
    DaeStartRecord s;
    memset(&s, 0, sizeof s);
    s.type = DAE_TYPE_AES256;
    s.version = DAE_START_VERSION;
    s.mode = (unsigned char)mode;
    s.keyInfo = DaeGetKeyInfo;
    s.trace = DbgPlain;
    return DaeInit(&s);
  };
  void* backup = context(DAE_MODE_BACKUP);
  ASSERT_NE(backup, nullptr);
  DaeEntityRecord e;
  memset(&e, 0, sizeof e);
  e.type = DAE_ENTITY_TYPE_2;
  snprintf(e.name, sizeof e.name, "client.test");
  // The length of "client.test" without its NUL; it has to be changed together with the name.
  e.nameLen = 11;
  ASSERT_EQ(DaeRefreshEncryptCtx(backup, h_, buffer_.data(), &e), DAE_SUCCESS);
  EXPECT_EQ(Request(), (Fields{"1116", "0", "1", "3", "client.test", "", ""}));
  // A single refresh runs the callback twice: first for the key, then for the 16 random bytes of
  // the IV.
  EXPECT_EQ(Request(), (Fields{"1123", "0", "16"}));
  Bytes plain(70000);
  // The pattern repeats every 251 bytes, which does not divide 4000: the second piece starts with
  // 235, not 0. Pieces taken in the wrong order would therefore show.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = (unsigned char)(i % 251);
  Bytes data = plain;
  // Record-sized pieces continue one keystream.
  for (size_t at = 0; at < data.size(); at += 4000) {
    // 70000 bytes make 17 pieces of 4000 and a last one of 2000, hence the minimum.
    ASSERT_EQ(DaeEncryptData(backup, data.data() + at, std::min<size_t>(4000, data.size() - at)), DAE_SUCCESS);
  }
  EXPECT_NE(data, plain);
  unsigned char meta[DAE_META_LEN];
  // The directions are seen from the library: this call copies the meta data out of the backup
  // context, and DaeSendEncryptMetaData below hands it to the restore context.
  ASSERT_EQ(DaeRecvEncryptMetaData(backup, meta), DAE_SUCCESS);
  explicit_bzero(meta + DAE_META_KEY, DAE_KEY_LEN);  // the stream keeps only a check value
  DaeExit(&backup);

  void* restore = context(DAE_MODE_RESTORE);
  ASSERT_NE(restore, nullptr);
  ASSERT_EQ(DaeSendEncryptMetaData(restore, meta), DAE_SUCCESS);
  // No entity is given. The key id and store id come from the meta data, so it has to be set
  // before this refresh.
  ASSERT_EQ(DaeRefreshEncryptCtx(restore, h_, buffer_.data(), nullptr), DAE_SUCCESS);
  EXPECT_EQ(Request(), (Fields{"1116", "0", "2", "3", "", kId, kStore}));
  // Decrypted in one call although it was encrypted in pieces: the keystream depends on the
  // position in the stream, not on how the data was cut.
  ASSERT_EQ(DaeDecryptData(restore, data.data(), data.size()), DAE_SUCCESS);
  EXPECT_EQ(data, plain);
  DaeExit(&restore);
  // The restore asks for no random bytes, unlike the backup.
  EXPECT_TRUE(RequestsUntilMarker().empty());
}

TEST_F(DaeTest, TextsArePaddedTo32BytesAndComeBackTerminated) {
  // Stored: the nonce, then the encrypted bytes.
  const size_t n = DAE_STRING_NONCE_LEN;
  struct Case {
    std::string text;
    // Bytes after base64 decoding. "hello" has 5 characters, is padded to 32 and gets the 16-byte
    // nonce in front: 48.
    size_t encrypted;
  } cases[] = {{"hello", n + 32}, {std::string(31, 'p'), n + 32}, {std::string(32, 'q'), n + 32},
               {std::string(40, 'r'), n + 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* b64 = DaeEncryptString(h_, "text.test", c.text.c_str());
    ASSERT_NE(b64, nullptr);
    size_t len = 0;
    char* raw = base64decode(b64, &len);
    EXPECT_EQ(len, c.encrypted);
    safe_free(raw, kTag, __LINE__);
    char* back = DaeDecryptString(h_, "text.test", b64);
    ASSERT_NE(back, nullptr);
    // Texts of 32 and 40 characters have no zero padding, so their end rests on the NUL that
    // base64decode writes and that DaeDecryptString moves along with the text.
    EXPECT_EQ(std::string(back), c.text);
    safe_free(back, kTag, __LINE__);
    safe_free(b64, kTag, __LINE__);
  }
  EXPECT_EQ(DaeEncryptString(h_, "text.test", nullptr), nullptr);
  EXPECT_EQ(DaeDecryptString(h_, "text.test", nullptr), nullptr);
  for (auto fn : {DaeEncryptString, DaeDecryptString}) {
    char* empty = fn(h_, "text.test", "");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    safe_free(empty, kTag, __LINE__);
  }
  // No key: none.
  peer_->KeyCreate(1006);
  EXPECT_EQ(DaeEncryptString(h_, "refused.test", "secret"), nullptr);
  EXPECT_EQ(DaeDecryptString(h_, "refused.test", "AAAA"), nullptr);
  ErhClear(kTag, __LINE__);
  EXPECT_EQ(DaeDecryptString(h_, "text.test", "not base64!"), nullptr);
  // Under the valid key, a stored text that decodes to no more than its
  // nonce carries no text: none, not an empty one.
  for (size_t size : {size_t{1}, n - 1, n}) {
    SCOPED_TRACE(size);
    Bytes raw(size, 0x5a);
    char* b64 = CmnBase64Encode(raw.data(), raw.size(), 0);
    ASSERT_NE(b64, nullptr);
    EXPECT_EQ(DaeDecryptString(h_, "text.test", b64), nullptr);
    safe_free(b64, kTag, __LINE__);
  }
}

// The encrypted bytes of a text, without what is stored beside them: the
// last `size` bytes of its base64 form.
Bytes Sealed(const char* b64, size_t size) {
  size_t len = 0;
  char* raw = base64decode(b64, &len);
  Bytes all(raw, raw + len);
  safe_free(raw, kTag, __LINE__);
  // For a text of 40 bytes the decoded form has 56, and the last 40 leave out the nonce. The size
  // is cast to a signed type before it is subtracted from the iterator; a shorter form is returned
  // whole.
  return all.size() >= size ? Bytes(all.end() - (long)size, all.end()) : all;
}

// Texts under one key share no keystream: a text encrypted twice comes out
// different each time, and the encrypted bytes of two texts do not XOR to
// the XOR of the texts (which would give one away with the other, and the
// padding of a short text would give the keystream itself).
TEST_F(DaeTest, TextsUnderOneKeyShareNoKeystream) {
  const std::string a = "first secret text, of 40 bytes in all...";
  const std::string b = "second one, also of 40 bytes in all.....";
  // Both texts are longer than the padding limit and equally long, so each byte of one lines up
  // with a byte of the other.
  ASSERT_EQ(a.size(), b.size());
  char* a1 = DaeEncryptString(h_, "text.test", a.c_str());
  char* a2 = DaeEncryptString(h_, "text.test", a.c_str());
  char* b1 = DaeEncryptString(h_, "text.test", b.c_str());
  char* s1 = DaeEncryptString(h_, "text.test", "pin");
  char* s2 = DaeEncryptString(h_, "text.test", "pin");
  for (char* t : {a1, a2, b1, s1, s2}) ASSERT_NE(t, nullptr);
  EXPECT_STRNE(a1, a2);
  EXPECT_STRNE(s1, s2);
  Bytes ca = Sealed(a1, a.size()), cb = Sealed(b1, b.size());
  Bytes xorCipher(a.size()), xorPlain(a.size());
  for (size_t i = 0; i < a.size(); i++) {
    // Under a shared keystream k, (a ^ k) ^ (b ^ k) would be a ^ b in every position, and the two
    // results would be equal.
    xorCipher[i] = ca[i] ^ cb[i];
    xorPlain[i] = (unsigned char)(a[i] ^ b[i]);
  }
  EXPECT_NE(xorCipher, xorPlain);
  // Two short texts: their padding is no shared keystream either.
  Bytes p1 = Sealed(s1, 32), p2 = Sealed(s2, 32);
  // "pin" fills bytes 0 to 2, and the other 29 are zero before encryption, so what stands there is
  // the keystream itself. It must differ between the two texts.
  EXPECT_NE(Bytes(p1.begin() + 3, p1.end()), Bytes(p2.begin() + 3, p2.end()));
  for (char* t : {a1, a2, b1}) {
    char* back = DaeDecryptString(h_, "text.test", t);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), t == b1 ? b : a);
    safe_free(back, kTag, __LINE__);
  }
  for (char* t : {s1, s2}) {
    char* back = DaeDecryptString(h_, "text.test", t);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "pin");
    safe_free(back, kTag, __LINE__);
  }
  for (char* t : {a1, a2, b1, s1, s2}) safe_free(t, kTag, __LINE__);
}

TEST(DaeEncryptionType, OnlyLowerCaseAes256) {
  EXPECT_EQ(DaeEncryptionType("aes256"), DAE_TYPE_AES256);
  // The comparison is exact: "aes2561" would pass a test of the first characters only, and "
  // aes256" one that skips blanks.
  for (const char* v : {"AES256", "Aes256", "aes", "aes2561", " aes256", ""}) EXPECT_EQ(DaeEncryptionType(v), 0) << v;
  EXPECT_EQ(DaeEncryptionType(nullptr), 0);
}

// Entry points of the record that stand in for the library: they record
// what they are given and answer as the test sets.
struct Fake {
  // Copies, because DaeCreateCtx builds the start record on its stack.
  std::vector<DaeStartRecord> starts;
  std::vector<void*> ended;
  bool initFails = false;
  // Real storage, since the code under test writes the tweak into the context at
  // DAE_CTX_POS_OFFSET. Two blocks let a new context have another address than the one it
  // replaces.
  unsigned char contexts[2][1024];
  std::vector<DaeEntityRecord> entities;  // refreshes
  std::vector<char*> refreshBuffers;
  std::vector<int> refreshHandles;
  std::vector<int> autoCreateSeen;        // the record's flag during a refresh
  int refreshResult = DAE_SUCCESS;
  std::vector<std::string> data;          // "encrypt"/"decrypt" calls
  std::vector<Bytes> positions;           // the stream-position bytes at each
  int dataResult = DAE_SUCCESS;
} gFake;

void* FakeInit(const DaeStartRecord* start) {
  gFake.starts.push_back(*start);
  if (gFake.initFails) return nullptr;
  // The call is already counted, so the first context is block 1 and the second is block 0.
  unsigned char* ctx = gFake.contexts[gFake.starts.size() % 2];
  // Filled with 0xff so that position bytes the caller failed to clear would be seen.
  memset(ctx, 0xff, sizeof gFake.contexts[0]);
  return ctx;
}

void FakeExit(void** ctxp) {
  // The pointer is recorded before it is cleared. Clearing it is what makes a second DaPtdDestroy
  // do nothing.
  gFake.ended.push_back(*ctxp);
  *ctxp = nullptr;
}

int FakeRefresh(void*, int handle, char* buffer, const DaeEntityRecord* entity) {
  gFake.entities.push_back(*entity);
  gFake.refreshHandles.push_back(handle);
  gFake.refreshBuffers.push_back(buffer);
  // The flag has to be read here, during the refresh, because it is back to 0 when the operation
  // returns.
  gFake.autoCreateSeen.push_back(DaeGetPtd()->autoCreate);
  return gFake.refreshResult;
}

int FakeData(const char* what, void* ctx, size_t) {
  gFake.data.push_back(what);
  // The position is read at the moment of the call, which shows that it was set before the data
  // operation. The data itself is left unchanged.
  unsigned char* pos = static_cast<unsigned char*>(ctx) + DAE_CTX_POS_OFFSET;
  gFake.positions.push_back(Bytes(pos, pos + DAE_CTX_POS_LEN));
  return gFake.dataResult;
}
int FakeEncrypt(void* ctx, void*, size_t len) { return FakeData("encrypt", ctx, len); }
int FakeDecrypt(void* ctx, void*, size_t len) { return FakeData("decrypt", ctx, len); }

class DaeFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = Fake();
    DaePtd* dae = DaeGetPtd();
    memset(dae, 0, sizeof *dae);
    // Marks the entry points as filled. Without it DaeCreateCtx would put the library's functions
    // over the fakes set below.
    dae->initialised = 1;
    dae->DaeInit = FakeInit;
    dae->DaeExit = FakeExit;
    dae->DaeRefreshEncryptCtx = FakeRefresh;
    dae->DaeEncryptData = FakeEncrypt;
    dae->DaeDecryptData = FakeDecrypt;
  }
  void TearDown() override {
    // The record is cleared without ending its context, which is only a block inside gFake. No
    // pointer to a fake stays behind, and the next DaeCreateCtx fills in the library's functions.
    memset(DaeGetPtd(), 0, sizeof(DaePtd));
    ErhClear(kTag, __LINE__);
  }
};

TEST_F(DaeFakeTest, CreateCtxBuildsTheStartRecordEndsAFormerContextAndTheSlotEndsTheLast) {
  DaePtd* dae = DaeGetPtd();
  void* first = DaeCreateCtx(0);
  ASSERT_EQ(gFake.starts.size(), 1u);
  // A reference into the vector, valid only until the next start is recorded; it is not used after
  // the second DaeCreateCtx.
  const DaeStartRecord& s = gFake.starts[0];
  EXPECT_EQ(s.type, DAE_TYPE_AES256);
  EXPECT_EQ(s.version, DAE_START_VERSION);
  EXPECT_EQ(s.mode, DAE_MODE_BUF_ENCRYPT);
  EXPECT_EQ(s.ivLocal, 0);
  EXPECT_EQ(Bytes(s.reserved, s.reserved + sizeof s.reserved), Bytes(sizeof s.reserved, 0));
  EXPECT_EQ(s.keyInfo, &DaeGetKeyInfo);
  EXPECT_EQ(s.trace, &DbgPlain);
  EXPECT_EQ(s.userCtx, dae);
  EXPECT_EQ(dae->context, first);
  EXPECT_TRUE(gFake.ended.empty());

  void* second = DaeCreateCtx(DAE_FLAG_DECRYPT | DAE_FLAG_IV_LOCAL);
  EXPECT_EQ(gFake.starts[1].mode, DAE_MODE_BUF_DECRYPT);
  EXPECT_EQ(gFake.starts[1].ivLocal, 1);
  EXPECT_EQ(gFake.ended, std::vector<void*>{first});
  EXPECT_EQ(dae->context, second);

  // Releasing the slot ends the context, once.
  CmnCtxFreeSlot(CmnGetGlobal()->slots, CMN_SLOT_DAE);
  // The way goes from the slot's destroy hook through DaPtdDestroy to the stored DaeExit, so the
  // fake sees the call.
  EXPECT_EQ(gFake.ended, (std::vector<void*>{first, second}));
  EXPECT_EQ(dae->context, nullptr);
  DaPtdDestroy(dae);
  DaPtdDestroy(nullptr);
  EXPECT_EQ(gFake.ended.size(), 2u);
}

TEST_F(DaeFakeTest, TheEntityRecordCarriesNamesOfUpTo511Characters) {
  void* ctx = DaeCreateCtx(0);
  const std::string name511(511, 'e');
  ASSERT_EQ(DaeClientSetEntity(ctx, 4, DAE_ENTITY_TYPE_1, name511.c_str()), 1);
  ASSERT_EQ(DaeClientSetEntity(ctx, 4, DAE_ENTITY_TYPE_2, nullptr), 1);
  const std::string name512(512, 'e');
  EXPECT_EQ(DaeClientSetEntity(ctx, 4, DAE_ENTITY_TYPE_2, name512.c_str()), -1);
  EXPECT_EQ(DaeClientSetEntity(ctx, 4, DAE_ENTITY_TYPE_2, ""), -1);
  EXPECT_EQ(DaeClientSetEntity(nullptr, 4, DAE_ENTITY_TYPE_2, "x"), -1);
  // Checked before the entries are indexed.
  ASSERT_EQ(gFake.entities.size(), 2u);  // the refused ones never reach the library
  EXPECT_EQ(gFake.entities[0].type, DAE_ENTITY_TYPE_1);
  EXPECT_EQ(std::string(gFake.entities[0].name), name511);
  EXPECT_EQ(gFake.entities[0].nameLen, 511);
  EXPECT_EQ(gFake.entities[1].type, DAE_ENTITY_TYPE_2);
  EXPECT_STREQ(gFake.entities[1].name, "Quorvan Passwords");
  // "Quorvan Passwords" has 17 characters. The rest of the name field must be zero, which the next
  // check covers up to ENTITY_LEN.
  EXPECT_EQ(gFake.entities[1].nameLen, 17);
  EXPECT_EQ(Bytes(gFake.entities[1].name + 17, gFake.entities[1].name + ENTITY_LEN), Bytes(ENTITY_LEN - 17, 0));
  EXPECT_EQ(gFake.refreshHandles, (std::vector<int>{4, 4}));
  // DaeClientSetEntity passes no message buffer, so the key callback has to provide one for the
  // exchange.
  EXPECT_EQ(gFake.refreshBuffers, (std::vector<char*>{nullptr, nullptr}));
  gFake.refreshResult = DAE_FAILURE;
  EXPECT_EQ(DaeClientSetEntity(ctx, 4, DAE_ENTITY_TYPE_2, "x"), -1);
}

TEST_F(DaeFakeTest, EachBufferStartsAtTheKeystreamsBeginning) {
  struct Case {
    const char* what;
    int flags;
    int refresh;
    int data;
    // 1 for success, 0 when the library's data call failed, -1 when it was not reached because the
    // key refresh failed.
    int expected;
    const char* call;       // "" : none
    int entityType;
    int autoCreate;         // seen during the refresh
  } cases[] = {
      {"encrypt", 0, DAE_SUCCESS, DAE_SUCCESS, 1, "encrypt", DAE_ENTITY_TYPE_2, 1},
      {"decrypt, entity type 1", DAE_FLAG_DECRYPT | DAE_FLAG_ENTITY1, DAE_SUCCESS, DAE_SUCCESS, 1, "decrypt",
       DAE_ENTITY_TYPE_1, 0},
      {"the library fails", 0, DAE_SUCCESS, DAE_FAILURE, 0, "encrypt", DAE_ENTITY_TYPE_2, 1},
      {"no key", 0, DAE_FAILURE, DAE_SUCCESS, -1, "", DAE_ENTITY_TYPE_2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gFake.entities.clear();
    gFake.autoCreateSeen.clear();
    gFake.data.clear();
    gFake.positions.clear();
    gFake.refreshResult = c.refresh;
    gFake.dataResult = c.data;
    unsigned char buf[8] = {};
    void* ctx = DaeGetPtd()->context;
    // Leaves the position as if an earlier buffer had moved it, so each case shows that it is
    // reset. The first case has no context yet and relies on the filling done by FakeInit.
    if (ctx != nullptr) memset(static_cast<unsigned char*>(ctx) + DAE_CTX_POS_OFFSET, 0xff, DAE_CTX_POS_LEN);
    EXPECT_EQ(DaeEncryptDecryptBuffer(c.flags, 4, "e", buf, sizeof buf), c.expected);
    ASSERT_EQ(gFake.entities.size(), 1u);
    EXPECT_EQ(gFake.entities[0].type, c.entityType);
    EXPECT_EQ(gFake.autoCreateSeen, std::vector<int>{c.autoCreate});
    EXPECT_EQ(DaeGetPtd()->autoCreate, 0);
    if (*c.call != '\0') {
      EXPECT_EQ(gFake.data, std::vector<std::string>{c.call});
      EXPECT_EQ(gFake.positions, std::vector<Bytes>{Bytes(DAE_CTX_POS_LEN, 0)});
    } else {
      EXPECT_TRUE(gFake.data.empty());
    }
  }
  // The decrypting case also ran on the context that the first, encrypting case had made.
  EXPECT_EQ(gFake.starts.size(), 1u);  // made on first use only
}

TEST_F(DaeFakeTest, NoContextNoBuffer) {
  gFake.initFails = true;
  unsigned char buf[8] = {};
  EXPECT_EQ(DaeEncryptDecryptBuffer(0, 4, "e", buf, sizeof buf), -1);
  // Without a context the call ends before the entity is set, so no key is asked for.
  EXPECT_TRUE(gFake.entities.empty());
}

}  // namespace
