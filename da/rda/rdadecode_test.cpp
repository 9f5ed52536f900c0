// Compressed, encoded and encrypted streams restored by the program fsrs:
// trees backed up by fsbk with -compress and -encode come back whole in
// console mode; AES streams come back in IPC mode with their keys from the
// test session manager; crafted streams drive the failures (damaged or cut
// compressed data, foreign encodings, refused or wrong keys, encryption
// records whose items are not what they say).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentrun.h"
#include "catwriter.h"
#include "cmn/id/obstr.h"
#include "cmn/msg/msgid.h"
#include "cmn/text/crc.h"
#include "cmn/text/strmode.h"
#include "dcdedae.h"
#include "rda/rdatest.h"
#include "shared/dctestdata.h"
#include "smpeerctl.h"
#include "streamcraft.h"
#include "streamread.h"
#include "testsupport.h"
#include "treecmp.h"
#include "zr4df/darec.h"

namespace {

using Words = std::vector<std::string>;
using dct::FromHex;
using dct::Noise;

// Keys of the test session manager's key store (made up for the tests).
const std::string kKeyId = "0123456789ABCDEF0123456789ABCDEF";
const std::string kStoreId = "FEDCBA9876543210FEDCBA9876543210";
const std::string kKeyHex = "1F2E3D4C5B6A79880F1E2D3C4B5A69780123456789ABCDEFFEDCBA9876543210";
const std::string kKeyId2 = "AAAABBBBCCCCDDDDEEEEFFFF00001111";
const std::string kKeyHex2 = "5555666677778888999900001111222233334444555566667777888899990000";
const std::string kOtherKeyHex = "0000000000000000000000000000000000000000000000000000000000000001";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return s;
}

// The compression library's own output, for crafted streams.
std::string Compress(const std::string& data) { return dct::Deflate(data); }

// ---- Encryption with the encryption library, for crafted streams ----------------------

// What the key callback of Seal hands out.
struct SealKey {
  std::string keyId, storeId, key, iv;  // bytes
};
SealKey& Sealing() {
  static SealKey k;
  return k;
}
int SealKeyInfo(int, char*, DaeKeyInfo* info, int action, void*) {
  const SealKey& k = Sealing();
  if (action == DAE_ACTION_RANDOM) {
    memcpy(info, k.iv.data(), DAE_IV_LEN);
    return DAE_KEYINFO_RANDOM_REPLY;
  }
  memcpy(info->keyId, k.keyId.data(), DAE_KEY_ID_LEN);
  memcpy(info->storeId, k.storeId.data(), DAE_STORE_ID_LEN);
  memcpy(info->key, k.key.data(), DAE_KEY_LEN);
  info->keyType = 1;
  return DAE_KEYINFO_KEY_REPLY;
}

// `data` encrypted as a backup encrypts an object under the key with
// `keyIdHex` and `keyHex` and the IV `iv`.
std::string Seal(const std::string& keyIdHex, const std::string& keyHex, const std::string& iv, std::string data) {
  Sealing() = SealKey{FromHex(keyIdHex), FromHex(kStoreId), FromHex(keyHex), iv};
  DaeStartRecord start{};
  start.type = DAE_TYPE_AES256;
  start.version = DAE_START_VERSION;
  start.mode = DAE_MODE_BACKUP;
  start.keyInfo = SealKeyInfo;
  void* ctx = DaeInit(&start);
  EXPECT_NE(ctx, nullptr);
  DaeEntityRecord entity{};
  entity.type = DAE_ENTITY_TYPE_2;
  strcpy(entity.name, "host");
  entity.nameLen = 4;
  EXPECT_EQ(DaeRefreshEncryptCtx(ctx, -1, nullptr, &entity), DAE_SUCCESS);
  EXPECT_EQ(DaeEncryptData(ctx, data.data(), data.size()), DAE_SUCCESS);
  DaeExit(&ctx);
  return data;
}

// An encryption record as a backup writes it: the key-store id at 96, the key
// id at 112, the IV at 128, and the key's CRC-32 (word 34 set).
size_t EncryptRec(sc::Stream& s, const std::string& keyIdHex, const std::string& keyHex, const std::string& iv) {
  size_t r = s.Raw(DA_REC_ENCRYPT, DA_SUB_ENCRYPT, DA_ENCRYPT_SIZE);
  s.Patch(r, 32, DAE_TYPE_AES256, 2);
  s.Patch(r, 34, 1, 2);
  const uint32_t fields[] = {96, 16, 112, 16, 128, 16};
  for (int i = 0; i < 6; i++) s.Patch(r, 36 + 4 * i, fields[i]);
  std::string key = FromHex(keyHex);
  s.Patch(r, 60, CmnGenerateCRC(key.data(), key.size()));
  const std::string items[] = {FromHex(kStoreId), FromHex(keyIdHex), iv};
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 16; b++) s.Patch(r, 96 + 16 * i + b, static_cast<unsigned char>(items[i][b]), 1);
  return r;
}

// ---- The agents' install tree and runs --------------------------------------------------

class AgentTree {
 public:
  AgentTree() {
    for (const char* d : {"/opt", "/opt/zelt", "/opt/zelt/lbin", "/opt/zelt/lib", "/opt/zelt/lib/nls", "/etc",
                          "/etc/opt", "/etc/opt/zelt", "/etc/opt/zelt/client", "/etc/opt/zelt/server", "/var",
                          "/var/opt", "/var/opt/zelt", "/var/opt/zelt/log", "/var/opt/zelt/tmp", "/src", "/out",
                          "/trace", "/smlog"})
      mkdir((root_.path() + d).c_str(), 0755);
    std::vector<zt::CatEntry> entries = rt::Catalogue();
    for (zt::CatEntry& e : entries)
      if (e.set != 11) e.text += "\\n";
    zt::WriteLocaleCatalogue(root_.path() + "/opt/zelt/lib/nls", "C", entries);
  }
  std::string File(const std::string& name) const { return root_.file(name); }
  std::string Src() const { return root_.file("src"); }
  std::string Out() const { return root_.file("out"); }

  Words Env(const Words& more = {}) const {
    Words env = {"ZELT_TEST_ROOT=" + root_.path(), "ZELT_TEST_SLEEPS=" + root_.file("sleeps"), "LC_ALL=C",
                 "ZR4_IPC_DNSRETRYCOUNT=0", "ZR4DBGDIR=" + root_.file("trace"), zt::AgentSanitizerEnv()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  zt::ProgramRun Run(const char* program, const Words& words, const Words& env = {}) const {
    zt::ProgramRun run;
    run.args = {program};
    run.args.insert(run.args.end(), words.begin(), words.end());
    run.env = {"LANG", "ZR4DBG", "ZR4OPTS", "ZR4RDANET", "ZR4_OLD_AES_ASYNC_RESTORE", "ZR4_IS_IV_LOCAL"};
    Words set = Env(env);
    run.env.insert(run.env.end(), set.begin(), set.end());
    return run;
  }
  // Every trace file's text, and the session manager's log.
  std::string Traces() const {
    std::string all;
    for (const char* d : {"trace", "smlog"})
      for (const auto& f : std::filesystem::recursive_directory_iterator(root_.file(d)))
        if (f.is_regular_file()) all += zt::ReadFile(f.path().string());
    return all;
  }

 private:
  zt::TempDir root_;
};

// The restore of the -input file `stream` into the folder "out", in console
// mode.
zt::ChildResult Restore(const AgentTree& t, const std::string& stream, const Words& more = {},
                        const Words& env = {}) {
  Words words = {"-trees", "/", "-into", t.Out(), "-name", "obj", "-id", "5", "-input", stream};
  words.insert(words.end(), more.begin(), more.end());
  return zt::RunInPty(t.Run(FSRS_PATH, words, env));
}

// A run under the test session manager: the catalogue messages it got ("84"
// numbers only) and the agent's exit code.
struct SmRun {
  Words reports;
  int exitCode = -2;
  Words lastStatus;  // the fields of the last MSG_BDASTATUS
};

SmRun FollowAgent(sm::SmPeer* peer) {
  SmRun run;
  for (Words e = peer->Next(); !e.empty(); e = peer->Next()) {
    if (e[0] == "exit" && e.size() >= 3) {
      run.exitCode = atoi(e[2].c_str());
      break;
    }
    if (e[0] == "message" && e.size() >= 3 && atoi(e[2].c_str()) == MSG_BDASTATUS)
      run.lastStatus.assign(e.begin() + 3, e.end());
    if (e[0] != "message" || e.size() < 4 || atoi(e[2].c_str()) != MSG_MSGFMT) continue;
    std::string body = "15";
    body += '\0';
    body += ' ';
    body += e[3];
    body += '\0';
    body += '\0';
    std::string text = zt::RenderPacked(body);
    run.reports.push_back(text.substr(0, text.find(':')));
  }
  return run;
}

// fsbk backs the tree "src" up to the file "stream" under the session
// manager, whose key store holds the host's key.
SmRun BackUpUnderSm(const AgentTree& t, const Words& more, const Words& env = {}) {
  char objName[OBJNAME_MAX + 1];
  StrToObjectName(2, "client.test", zt::MountOf(t.Src()).c_str(), "label", objName);
  Words args = {"-stop-after", t.File("stream"), "--", FSBK_PATH, "-vol", zt::MountOf(t.Src()), "-trees", t.Src(),
                "-output", t.File("stream"), "-id", "5", "-objname", objName};
  args.insert(args.end(), more.begin(), more.end());
  Words e = t.Env({"ZR4_NO_FIPS_MODE=1"});
  e.insert(e.end(), env.begin(), env.end());
  sm::SmPeer peer(args, e);
  peer.AddKey("client.test", kKeyId, kStoreId, kKeyHex);
  return FollowAgent(&peer);
}

// fsrs restores the -input file `stream` into "out" under the session manager
// with the keys `keys` (key id, key) in its store.
SmRun RestoreUnderSm(const AgentTree& t, const std::string& stream,
                     const std::vector<std::pair<std::string, std::string>>& keys, const Words& env = {},
                     const Words& more = {}) {
  Words args = {"-log", t.File("smlog")};
  // A traced agent: the session manager traces at its highest level too.
  if (std::find(more.begin(), more.end(), "-debug") != more.end()) args.insert(args.end(), {"-debug", "1-999"});
  args.insert(args.end(), {"--", FSRS_PATH, "-trees", "/", "-into", t.Out(), "-name", "obj", "-id", "5",
                "-input", stream});
  args.insert(args.end(), more.begin(), more.end());
  sm::SmPeer peer(args, t.Env(env));
  for (const auto& [id, key] : keys) peer.AddKey("", id, kStoreId, key);
  return FollowAgent(&peer);
}

int Count(const Words& w, const std::string& x) { return static_cast<int>(std::count(w.begin(), w.end(), x)); }

// The tree the round trips back up: files around the 1024-byte limit, one
// that is compressed over several records and blocks, one that compresses
// well, an empty one, a link and a subdirectory.
void MakeTree(const std::string& root) {
  mkdir((root + "/d").c_str(), 0750);
  zt::WriteFile(root + "/small", "small file");
  zt::WriteFile(root + "/exact1024", Noise(1024, 1));
  zt::WriteFile(root + "/just1025", Noise(1025, 2));
  zt::WriteFile(root + "/big", Noise(3u << 20, 3));
  zt::WriteFile(root + "/d/text", std::string(300000, 'a') + "end");
  zt::WriteFile(root + "/d/empty", "");
  ASSERT_EQ(symlink("just1025", (root + "/ln").c_str()), 0);
}

class Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::UseTestCatalogue(nls.path(), rt::Catalogue());
    NlsOpenCatalog();
  }
  void TearDown() override { NlsCloseAll(); }
  zt::TempDir nls;
  AgentTree tree;
};

struct TripCase {
  const char* name;
  Words words;
  Words reports;  // the restore's reports between its start and its end
};

// fsbk -compress, -encode and both, restored in console mode: the tree comes
// back whole; the big file's compressed data crosses records and blocks.
TEST_F(Decode, CompressedAndEncodedTreesComeBackWhole) {
  const TripCase cases[] = {
      {"-compress", {"-compress"}, {"1250"}},
      {"-encode", {"-encode"}, {"1200"}},
      {"both", {"-compress", "-encode"}, {"1200", "1250"}},
  };
  for (const TripCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    MakeTree(t.Src());
    Words words = {"-vol", zt::MountOf(t.Src()), "-trees", t.Src(), "-output", t.File("stream"), "-id", "5"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    zt::ChildResult b = zt::RunInPty(t.Run(FSBK_PATH, words));
    ASSERT_EQ(b.exitCode, 0) << b.out;
    zt::StreamFile s = zt::ReadStream(t.File("stream"));
    ASSERT_TRUE(s.ok) << s.error;
    if (c.words[0] == "-compress") {
      // The big file's compressed records span more than one block.
      uint32_t big = 0;
      for (const zt::StreamRecord& rec : s.records)
        if (rec.header.type == DA_REC_OBJ_ATTR && rec.name == t.Src() + "/big") big = rec.attr.objId;
      int records = 0;
      std::set<int> blocks;
      for (const zt::StreamRecord& rec : s.records)
        if (rec.header.type == DA_REC_OBJ_DATA && rec.data.objId == big) {
          records++;
          blocks.insert(rec.block);
        }
      EXPECT_GE(records, 2);
      EXPECT_GE(blocks.size(), 2u);
    }
    zt::ChildResult r = Restore(t, t.File("stream"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    Words numbers = rt::MessageNumbers(r.out);
    ASSERT_GE(numbers.size(), 2u) << r.out;
    EXPECT_EQ(Words(numbers.begin() + 1, numbers.end() - 1), c.reports) << r.out;
    EXPECT_EQ(zt::CompareTrees(t.Src(), t.Out() + t.Src()), "") << r.out;
  }
}

// A sparse file compressed, restored with -sparse: its zeros become holes.
TEST_F(Decode, ASparseCompressedFileComesBackWithHoles) {
  std::string f = tree.Src() + "/sparse";
  int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "tail", 4, 8 << 20), 4);
  close(fd);
  zt::ChildResult b = zt::RunInPty(tree.Run(
      FSBK_PATH, {"-vol", zt::MountOf(tree.Src()), "-trees", tree.Src(), "-output", tree.File("stream"), "-compress"}));
  ASSERT_EQ(b.exitCode, 0) << b.out;
  zt::ChildResult r = Restore(tree, tree.File("stream"), {"-sparse"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  zt::TreeCompareOptions holes;
  holes.holes = true;
  EXPECT_EQ(zt::CompareTrees(tree.Src(), tree.Out() + tree.Src(), "", holes), "") << r.out;
  EXPECT_LT(zt::DataSegments(tree.Out() + f).size(), 40u) << zt::DataSegments(tree.Out() + f);
}

// A preview of an encoded stream names the encoding once and writes nothing;
// so does -verify.
TEST_F(Decode, APreviewOfAnEncodedStreamWritesNothing) {
  MakeTree(tree.Src());
  zt::ChildResult b = zt::RunInPty(tree.Run(
      FSBK_PATH, {"-vol", zt::MountOf(tree.Src()), "-trees", tree.Src(), "-output", tree.File("stream"), "-encode",
                  "-compress"}));
  ASSERT_EQ(b.exitCode, 0) << b.out;
  for (const char* mode : {"-preview", "-verify"}) {
    SCOPED_TRACE(mode);
    zt::ChildResult r = Restore(tree, tree.File("stream"), {mode});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    Words n = rt::MessageNumbers(r.out);
    // -verify makes no object active: its data is only counted.
    EXPECT_EQ(Count(n, "1200"), strcmp(mode, "-preview") == 0 ? 1 : 0) << r.out;
    EXPECT_EQ(Count(n, "1250"), 0) << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(tree.Out())) << r.out;
  }
  // -verify counts the data it passes over as stored: the last status shows
  // at least the big file's kilobytes as done.
  SmRun v = RestoreUnderSm(tree, tree.File("stream"), {}, {}, {"-verify"});
  EXPECT_EQ(v.exitCode, 0);
  ASSERT_EQ(v.lastStatus.size(), 11u);
  const std::string& done = v.lastStatus[7];
  long kb = atol(done.c_str());
  EXPECT_GE(kb, 3 << 10) << done;  // the big file does not compress
  EXPECT_TRUE(std::filesystem::is_empty(tree.Out()));
}

// ---- Crafted streams -------------------------------------------------------------------

struct CraftCase {
  const char* what;
  std::function<void(sc::Stream&)> craft;  // objects after the directory /t
  Words env;
  int code;
  Words reports;        // between the start and the end report
  std::string content;  // of /t/c ("-" : absent)
  bool next;            // /t/next restored
};

// The directory /t, what the case crafts (the object 2 "/t/c"), then the
// file /t/next and the end; restored with -log.
// Compressed data `z` of object `id` in records of at most 6000 bytes.
void CompressedRecords(sc::Stream& s, uint32_t id, const std::string& z) {
  sc::DataOpts o;
  o.compress = PAKK_HANDSHAKE;
  for (size_t at = 0; at < z.size(); at += 6000) s.Data(id, z.substr(at, 6000), o);
}

TEST_F(Decode, CraftedStreams) {
  const std::string data = Noise(30000, 7);
  const std::string z = Compress(data);
  const CraftCase cases[] = {
      {"compressed over records in blocks of their own",
       [&](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, data.size());
         for (size_t at = 0; at < z.size(); at += 7000) {
           sc::DataOpts o;
           o.compress = PAKK_HANDSHAKE;
           s.Data(2, z.substr(at, 7000), o);
         }
         s.ObjEnd(2);
       },
       {}, 0, {"130", "1250", "130", "130"}, data, true},
      {"compressed and encoded",
       [&](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, data.size());
         for (size_t at = 0; at < z.size(); at += 5000) {
           sc::DataOpts o;
           o.compress = PAKK_HANDSHAKE;
           o.encode = ENCO_HANDSHAKE;
           std::string piece = z.substr(at, 5000);
           DeEncode(piece.data(), piece.size());
           s.Data(2, piece, o);
         }
         s.ObjEnd(2);
       },
       {}, 0, {"130", "1200", "1250", "130", "130"}, data, true},
      {"a corrupt compressed record",
       [&](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, 100);
         sc::DataOpts o;
         o.compress = PAKK_HANDSHAKE;
         s.Data(2, "this is not what the compression library made", o);
         s.ObjEnd(2);
       },
       {}, 4, {"130", "1250", "1251"}, "", false},
      {"compressed data cut before its object end",
       [&](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, data.size());
         CompressedRecords(s, 2, z.substr(0, z.size() / 2));
         s.ObjEnd(2);
       },
       {}, 0, {"130", "1250", "118", "113", "130"}, "", true},
      {"an error record inside compressed data",
       [&](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, data.size());
         CompressedRecords(s, 2, z.substr(0, z.size() / 2));
         s.ObjErr(2, "/t/c");
         s.ObjEnd(2);
       },
       {}, 0, {"130", "1250", "121", "113", "130"}, "", true},
      {"another object's data inside compressed data",
       [&](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, data.size());
         CompressedRecords(s, 2, z.substr(0, z.size() / 2));
         s.Data(3, "stray");
         s.ObjEnd(2);
       },
       {}, 0, {"130", "1250", "113", "118", "130"}, "", true},
      {"three records of a foreign encoding",
       [](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, 9);
         sc::DataOpts o;
         o.encode = 50;
         for (int i = 0; i < 3; i++) s.Data(2, "abc", o);
         s.ObjEnd(2);
       },
       {}, 1, {"130", "119"}, "", false},
      {"a foreign compression, twice",
       [](sc::Stream& s) {
         sc::DataOpts o;
         o.compress = 77;
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, 6);
         s.Data(2, "plain!", o);
         s.ObjEnd(2);
         s.ObjAttr(4, OBJ_FILE, "/t/d", 0, 6);
         s.Data(4, "plain!", o);
         s.ObjEnd(4);
       },
       {}, 0, {"130", "1250", "114", "130", "130", "130"}, "plain!", true},
      {"no compression library",
       [&](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, z.size());
         CompressedRecords(s, 2, z);
         s.ObjEnd(2);
       },
       {"ZELT_TEST_PAKK_INIT=unavailable"}, 0, {"1271", "130", "114", "130", "130"}, z, true},
      {"no encoding library",
       [](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, 3);
         sc::DataOpts o;
         o.encode = ENCO_HANDSHAKE;
         s.Data(2, "abc", o);
         s.ObjEnd(2);
       },
       {"ZELT_TEST_ENCO_INIT=unavailable"}, 1, {"1270", "130", "119"}, "", false},
      // Each item of an encryption record must be 16 bytes inside it.
      {"an encryption item of length 1 at offset 143",
       [](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, 3);
         size_t e = EncryptRec(s, kKeyId, kKeyHex, std::string(16, 'i'));
         s.Patch(e, 36, 143);
         s.Patch(e, 40, 1);
         s.Data(2, "abc");
         s.ObjEnd(2);
       },
       {}, 4, {"130", "Invalid encryption record"}, "", false},
      {"an encryption item of length 16 at offset 140",
       [](sc::Stream& s) {
         s.ObjAttr(2, OBJ_FILE, "/t/c", 0, 3);
         size_t e = EncryptRec(s, kKeyId, kKeyHex, std::string(16, 'i'));
         s.Patch(e, 36, 140);
         s.Data(2, "abc");
         s.ObjEnd(2);
       },
       {}, 1, {"130", "1007", "111", "110"}, "", false},
  };
  for (const CraftCase& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    sc::Stream s(8192);
    s.Start(2);
    s.ObjAttr(1, OBJ_DIR, "/t");
    s.ObjEnd(1);
    c.craft(s);
    s.ObjAttr(9, OBJ_FILE, "/t/next", 0, 4);
    s.Data(9, "next");
    s.ObjEnd(9);
    s.End();
    zt::WriteFile(t.File("stream"), s.Bytes());
    zt::ChildResult r = Restore(t, t.File("stream"), {"-log"}, c.env);
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    Words n = rt::MessageNumbers(r.out);
    if (r.out.find("Invalid encryption record") != std::string::npos) n.insert(n.end() - 1, "Invalid encryption record");
    ASSERT_GE(n.size(), 2u) << r.out;
    EXPECT_EQ(Words(n.begin() + 1, n.end() - 1), c.reports) << r.out;
    std::string cpath = t.Out() + "/t/c";
    if (c.content != "-" && !c.content.empty()) {
      EXPECT_TRUE(zt::ReadFile(cpath) == c.content) << zt::ReadFile(cpath).size();
    }
    // Not counted: no -log line names it.
    if (c.code == 0 && c.content.empty()) {
      EXPECT_EQ(r.out.find("|/t/c\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(zt::ReadFile(t.Out() + "/t/next") == "next", c.next) << r.out;
  }
}

// ---- Encrypted streams under the session manager -----------------------------------------

struct AesCase {
  const char* name;
  Words backup;   // fsbk's words besides -encode aes256
  Words env;      // of both agents
  Words restoreEnv;
};

// fsbk -encode aes256 with the key of the host's entity, fsrs with the same
// key found by its key id: the tree comes back whole, the cipher is named
// once; also compressed, with IVs made locally, and with FIPS mode asked for
// (the stand-in has no FIPS provider: one warning).
TEST_F(Decode, AesStreamsComeBackWithTheKeyStoresKey) {
  const AesCase cases[] = {
      {"plain", {}, {}, {"ZR4_NO_FIPS_MODE=1"}},
      {"compressed", {"-compress"}, {}, {"ZR4_NO_FIPS_MODE=1"}},
      {"IV local", {"-compress"}, {"ZR4_IS_IV_LOCAL=1"}, {"ZR4_NO_FIPS_MODE=1"}},
      {"FIPS mode asked for", {}, {}, {}},
  };
  for (const AesCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree t;
    MakeTree(t.Src());
    Words words = {"-encode", "aes256"};
    words.insert(words.end(), c.backup.begin(), c.backup.end());
    SmRun b = BackUpUnderSm(t, words, c.env);
    ASSERT_EQ(b.exitCode, 0);
    Words env = c.env;
    env.insert(env.end(), c.restoreEnv.begin(), c.restoreEnv.end());
    SmRun r = RestoreUnderSm(t, t.File("stream"), {{kKeyId, kKeyHex}}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Count(r.reports, "1303"), 1);
    EXPECT_EQ(Count(r.reports, "1305"), c.restoreEnv.empty() ? 1 : 0);
    EXPECT_EQ(zt::CompareTrees(t.Src(), t.Out() + t.Src()), "");
  }
}

struct KeyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> keys;
  Words env;
  int code;
  const char* report;
};

TEST_F(Decode, AesFailuresAndTheStoredBytes) {
  MakeTree(tree.Src());
  SmRun b = BackUpUnderSm(tree, {"-encode", "aes256"});
  ASSERT_EQ(b.exitCode, 0);
  const KeyCase cases[] = {
      {"the key is refused", {}, {}, 4, "1301"},
      {"the key's CRC differs", {{kKeyId, kOtherKeyHex}}, {}, 4, "1302"},
      {"ZR4_OLD_AES_ASYNC_RESTORE", {{kKeyId, kKeyHex}}, {"ZR4_OLD_AES_ASYNC_RESTORE=1"}, 0, nullptr},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree.Out());
    mkdir(tree.Out().c_str(), 0755);
    Words env = c.env;
    env.push_back("ZR4_NO_FIPS_MODE=1");
    SmRun r = RestoreUnderSm(tree, tree.File("stream"), c.keys, env);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(Count(r.reports, "1303"), 0);
    if (c.report != nullptr) {
      EXPECT_EQ(Count(r.reports, c.report), 1);
      EXPECT_FALSE(std::filesystem::exists(tree.Out() + tree.Src() + "/small"));
    } else {
      // The stored bytes, not the file's.
      std::string got = zt::ReadFile(tree.Out() + tree.Src() + "/small");
      EXPECT_EQ(got.size(), strlen("small file"));
      EXPECT_NE(got, "small file");
    }
  }
}

// Two files, each behind an encryption record of its own key; the second
// record has no key check value (word 34 = 0, a check value that would not
// match, no IV item: the IV is zero).  Traced at the highest level, neither
// the agent nor the session manager shows a key.
TEST_F(Decode, EachEncryptionRecordBringsItsKey) {
  const std::string one = Noise(5000, 11), two = Noise(70000, 12);
  const std::string iv1 = Noise(16, 13), zeroIv(16, '\0');
  sc::Stream s(8192);
  s.Start(2);
  s.ObjAttr(1, OBJ_DIR, "/t");
  s.ObjEnd(1);
  s.ObjAttr(2, OBJ_FILE, "/t/one", 0, one.size());
  EncryptRec(s, kKeyId, kKeyHex, iv1);
  sc::DataOpts o;
  o.encode = 3;
  std::string sealedOne = Seal(kKeyId, kKeyHex, iv1, one);
  for (size_t at = 0; at < sealedOne.size(); at += 3000) s.Data(2, sealedOne.substr(at, 3000), o);
  s.ObjEnd(2);
  s.ObjAttr(3, OBJ_FILE, "/t/two", 0, two.size());
  size_t e = EncryptRec(s, kKeyId2, kKeyHex2, Noise(16, 14));
  s.Patch(e, 34, 0, 2);
  s.Patch(e, 60, 12345);
  std::string sealed = Seal(kKeyId2, kKeyHex2, zeroIv, two);
  for (size_t at = 0; at < sealed.size(); at += 7000) s.Data(3, sealed.substr(at, 7000), o);
  s.ObjEnd(3);
  s.End();
  zt::WriteFile(tree.File("stream"), s.Bytes());
  SmRun r = RestoreUnderSm(tree, tree.File("stream"), {{kKeyId, kKeyHex}, {kKeyId2, kKeyHex2}},
                           {"ZR4_NO_FIPS_MODE=1"}, {"-debug", "1-999", "dec"});
  EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(r.reports);
  EXPECT_EQ(Count(r.reports, "1303"), 1);
  EXPECT_TRUE(zt::ReadFile(tree.Out() + "/t/one") == one);
  EXPECT_TRUE(zt::ReadFile(tree.Out() + "/t/two") == two);
  std::string traces = tree.Traces();
  EXPECT_NE(traces.find("CheckSum zr4dfcksum"), std::string::npos);
  for (const std::string& key : {kKeyHex, kKeyHex2}) {
    for (const std::string& form : {key, Lower(key), FromHex(key), FromHex(key).substr(0, 8)})
      EXPECT_EQ(traces.find(form), std::string::npos) << form;
  }
}

}  // namespace

namespace {

// A library that answers its start-up handshake wrongly ends the agent
// before any record is read; an unavailable one only warns.
TEST_F(Decode, TheLibrariesHandshakeAtStartUp) {
  sc::Stream s(8192);
  s.Start(2);
  s.End();
  zt::WriteFile(tree.File("stream"), s.Bytes());
  for (const char* sw : {"ZELT_TEST_ENCO_INIT", "ZELT_TEST_PAKK_INIT"}) {
    SCOPED_TRACE(sw);
    zt::ChildResult r = Restore(tree, tree.File("stream"), {}, {std::string(sw) + "=wrong"});
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_EQ(Count(rt::MessageNumbers(r.out), "132"), 0) << r.out;
    r = Restore(tree, tree.File("stream"), {}, {std::string(sw) + "=unavailable"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
}

}  // namespace
