// Compression, encoding and encryption of the data stream: the records the
// callbacks build in the buffer manager's blocks (on memory of the test),
// read back with the tests' stream reader and turned back with the real
// libraries (libpakk_64bit, libenco_64bit, libcrypa_64bit); keys come from
// the test session manager's key store over a loopback connection.  Library
// failures are injected through the module's table of library functions;
// the paths that end the agent run in death tests whose BdaExit writes the
// reports to standard error before it leaves with the code.
#include "bda/bdadc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bda/bdadctest.h"
#include "bda/bdatest.h"
#include "bda/fsbkmain.h"
#include "cmn/id/obstr.h"
#include "cmn/text/crc.h"
#include "dacmn/dacmn.h"
#include "dacmn/dae.h"
#include "ipc/ipc.h"
#include "shared/dctestdata.h"
#include "smpeerctl.h"
#include "testsupport.h"

namespace {

using bt::ErrText;
using bt::ReportsOf;

using dct::kKeyHex;
using dct::kKeyId;
using dct::kStoreId;

// BdaExit of the death tests: the reports so far on standard error, then the
// code.
void ExitWithReports(int code) {
  for (const bt::Report& r : bt::Reports()) fprintf(stderr, "[%s]\n", r.text.c_str());
  fflush(stderr);
  // Leaving with _exit keeps the death test's child from running the fixture's TearDown or exit
  // handlers, so the code the parent sees is the one the module passed.
  _exit(code);
}

// Byte i is (i * 31 + seed) % 251, so seed 1 gives 1, 32, 63 and so on, wrapping from 249 at i = 8
// to 29 at i = 9. The sequence repeats only every 251 bytes, a prime that fits no block or piece
// size used here, so lost or swapped pieces show up in a comparison.
std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Gives each test a cleared compression state, an open file of object 42 and eight buffers of 64
// KiB. Tests set options or replace library entries, write through the callbacks and read the
// result back from the buffers. What they change is global, so SetUp and TearDown have to reset it
// between tests.
class DataStream : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    ASSERT_EQ(IpcInit(0), 0);
    // Tests overwrite entries of the global table; this copy restores them in TearDown and also
    // supplies the real functions in the middle of a test.
    saved = bdaDcLib;
    dcRec = DcRec{};
    daeCtx = nullptr;
    // The cipher is reported once per process, and the tests share one process, so the flag is
    // raised again for each of them.
    DaeIdShown = 1;
    BdaExit = ExitWithReports;
    BdaSwitchInit();
    obj.objID = 42;
    file = SysFileRec{&obj, SYS_FILE_OPEN, 0, -1, 0, 0};
    dcRec.file = &file;
    Segment(8, 65536);
  }
  void TearDown() override {
    // Ends a context the test left behind. After DcEndLibraries daeCtx is already NULL.
    bdaDcLib.DaeExit(&daeCtx);
    bdaDcLib = saved;
    seg.reset();
    if (handle > 0) IpcCloseConnection(handle);
    *DaConIpcHandlePtr() = -1;
    IpcTerminate();
    unsetenv("ZR4_NO_FIPS_MODE");
    bt::Fixture::TearDown();
  }
  void Segment(int bufNum, int bufSize) {
    // The old segment goes first. With the assignment alone the new one would be built while the
    // old one still existed, and the old destructor would run last, although both serve the same
    // buffer manager.
    seg.reset();
    seg = std::make_unique<dt::MemSegment>(bufNum, bufSize);
    ASSERT_TRUE(seg->opened());
  }
  // Writes `data` in pieces of `piece` bytes through DcWrite, then DcFlush.
  void Write(const std::string& data, size_t piece) {
    // The last piece may be shorter: 100 bytes in pieces of 30 go out as 30, 30, 30 and 10.
    for (size_t at = 0; at < data.size(); at += piece)
      ASSERT_EQ(DcWrite(data.data() + at, std::min(piece, data.size() - at)), 1);
    ASSERT_EQ(DcFlush(), 1);
  }
  // Reading also sends the open block if it holds records, so it belongs after the last write of
  // what is to be checked.
  zt::StreamFile Stream() { return bdc::SegmentStream(*seg); }

  // The session manager with a key for "client.test", the agent connected to
  // it and named as a host of that name.
  void KeyStore() {
    peer = std::make_unique<sm::SmPeer>();
    ASSERT_GT(peer->port(), 0);
    handle = IpcConnectToProcess("localhost", peer->port(), 5);
    ASSERT_GT(handle, 0);
    ASSERT_GE(peer->ExpectConnect(), 0);
    *DaConIpcHandlePtr() = handle;
    // The key is filed under the same host name that goes into objName below. AesBackup takes the
    // key entity's name from there, so the two must stay equal for the key to be found.
    peer->AddKey("client.test", kKeyId, kStoreId, kKeyHex);
    StrToObjectName(2, "client.test", "/data", "label", objName);
    opt.objName = objName;
    // This only sets the option; the test still has to start the library through DcStartLibraries
    // or AesBackup.
    opt.encrypt = DAE_TYPE_AES256;
  }

  BdaDcLib saved{};
  SysObj obj{};
  SysFileRec file{};
  std::unique_ptr<dt::MemSegment> seg;
  std::unique_ptr<sm::SmPeer> peer;
  // TearDown closes the connection only for a positive handle, so tests that never call KeyStore
  // have nothing to close.
  int handle = -1;
  char objName[OBJNAME_MAX + 1] = "";
};

// ---- Compressed records -------------------------------------------------------------------

TEST_F(DataStream, ARecordCarriesItsFieldsAndNothingIsWrittenForNoBytes) {
  dcRec.compressWord = PAKK_HANDSHAKE;
  dcRec.encodeWord = 0;
  // An empty write must not open a record, or the flush that follows would commit one without
  // data.
  ASSERT_EQ(DcWrite("x", 0), 1);
  EXPECT_EQ(dcRec.outRec, nullptr);
  ASSERT_EQ(DcFlush(), 1);
  EXPECT_TRUE(Stream().records.empty());

  Segment(8, 65536);
  std::string data = Pattern(100);
  Write(data, 30);
  EXPECT_EQ(dcRec.outRec, nullptr);
  EXPECT_EQ(dcRec.totalOut, 100u);
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.records.size(), 1u);
  const zt::StreamRecord& r = s.records[0];
  EXPECT_EQ(r.header.type, (uint32_t)DA_REC_OBJ_DATA);
  EXPECT_EQ(r.header.subType, 7u);
  EXPECT_EQ(r.header.version, 1002u);
  // 88 bytes of header plus the 100 data bytes; the four writes ended up in one record.
  EXPECT_EQ(r.header.length, 188u);
  bdc::Data d = bdc::DataOf(r);
  EXPECT_EQ(d.fields.objId, 42u);
  EXPECT_EQ(d.fields.posLow, 0u);
  EXPECT_EQ(d.fields.posHigh, 0u);
  EXPECT_EQ(d.fields.lenLow, 100u);
  EXPECT_EQ(d.fields.dataOff, 88u);
  EXPECT_EQ(d.fields.compressWord, (uint32_t)PAKK_HANDSHAKE);
  EXPECT_EQ(d.fields.encodeWord, 0u);
  EXPECT_EQ(d.fields.lenHigh, 0u);
  EXPECT_EQ(d.data, data);
}

TEST_F(DataStream, OutputLargerThanARecordContinuesInNumberedRecords) {
  // A block of 8192 bytes leaves a record at most 8104 data bytes, so two records hold at most
  // 16208 of the 20000 and a third is needed. Pieces of 777 bytes make writes straddle the record
  // ends.
  Segment(8, 8192);
  std::string data = Pattern(20000);
  Write(data, 777);
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_GE(s.records.size(), 3u);
  for (size_t i = 1; i < s.records.size(); i++) EXPECT_EQ(s.records[i].header.seqNo, s.records[i - 1].header.seqNo + 1);
  EXPECT_EQ(bdc::JoinedData(s), data);
  EXPECT_EQ(dcRec.totalOut, 20000u);
}

TEST_F(DataStream, ARecordHoldsAtMostOneMebibyte) {
  // The buffers are larger than the data, so the record limit and not the block ends the first
  // record. Of 1572864 bytes it takes 1048576 - 88 = 1048488, and the second takes the other
  // 524376.
  Segment(3, 3 << 20);
  std::string data = Pattern((3u << 20) / 2);
  Write(data, 65536);
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].header.length, (uint32_t)DC_RECORD_MAX);
  bdc::Data first = bdc::DataOf(s.records[0]);
  // The length is split into 16-bit halves: 1048488 is 15 * 65536 + 65448, so lenHigh is 15 and
  // lenLow 65448.
  EXPECT_EQ(first.fields.lenLow | (uint32_t)first.fields.lenHigh << 16, DC_RECORD_MAX - 88u);
  EXPECT_EQ(first.fields.lenHigh, (DC_RECORD_MAX - 88u) >> 16) << "the length's high half at 56";
  EXPECT_EQ(bdc::JoinedData(s), data);
}

TEST_F(DataStream, AFileCompressedThroughTheLibraryDecompressesBack) {
  opt.compress = 1;
  ASSERT_EQ(DcStartLibraries(), 1);
  EXPECT_EQ(dcRec.compressWord, (uint32_t)PAKK_HANDSHAKE);
  auto on = ReportsOf(1250);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].severity, ERH_SEV_NORMAL);
  std::string text = Pattern(300000, 3) + std::string(300000, 'z');
  std::string path = dir.file("f");
  zt::WriteFile(path, text);
  SysObj f{};
  ASSERT_EQ(bdaSwitch.SysStatObj(path.c_str(), &f), 1);
  SysFileRec* opened = bdaSwitch.SysOpenFile(&f);
  ASSERT_EQ(opened->state, SYS_FILE_OPEN);
  // Clears the per-file fields but carries over the two session words, which DcStartLibraries has
  // set and the records need.
  dcRec = DcRec{{}, nullptr, nullptr, 0, 0, 0, dcRec.compressWord, dcRec.encodeWord, opened};
  ASSERT_EQ(bdaDcLib.DcCompress(DcRead, DcWrite), 1);
  // The library only calls DcWrite, which leaves the last record open; without this flush the end
  // of the compressed data would be missing.
  ASSERT_EQ(DcFlush(), 1);
  bdaSwitch.SysCloseFile(opened);
  // Rounded up to whole KB: 600000 bytes count as 586.
  EXPECT_EQ(ProfDoneKB(), (int64_t)((text.size() + 1023) / 1024)) << "the bytes read count as transferred";
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  std::string joined = bdc::JoinedData(s);
  EXPECT_LT(joined.size(), text.size());
  EXPECT_EQ(joined.size(), dcRec.totalOut);
  for (const zt::StreamRecord& r : s.records) EXPECT_EQ(bdc::DataOf(r).fields.objId, f.objID);
  EXPECT_EQ(dct::Inflate(joined), text);
  DcEndLibraries();
}

// ---- Encoding -----------------------------------------------------------------------------

TEST_F(DataStream, EncodedRecordsCarryTheEncodingAndDecodeBack) {
  opt.encode = 1;
  ASSERT_EQ(DcStartLibraries(), 1);
  EXPECT_EQ(dcRec.encodeWord, (uint32_t)ENCO_HANDSHAKE);
  auto on = ReportsOf(1200);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].severity, ERH_SEV_NORMAL);
  std::string data = Pattern(5000);
  Write(data, 1000);
  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.records.size(), 1u);
  bdc::Data d = bdc::DataOf(s.records[0]);
  EXPECT_EQ(d.fields.encodeWord, (uint32_t)ENCO_HANDSHAKE);
  EXPECT_NE(d.data, data);
  // Decoding works in place on one record's data, which is why the test first makes sure that
  // there is just one record.
  ASSERT_EQ(DeDecode(d.data.data(), d.data.size()), 1);
  EXPECT_EQ(d.data, data);
  DcEndLibraries();
}

// Library stand-ins for the failures.
int Unavailable(char*) { return 0; }
// Gives the handshake value whatever argument it gets, which DcStartLibraries must not accept.
int AlwaysHandshakeDc(char*) { return PAKK_HANDSHAKE; }
int AlwaysHandshakeDe(char*) { return ENCO_HANDSHAKE; }
int FailEncode(void*, size_t) { return 0; }
int FailEncrypt(void*, void*, size_t) { return DAE_FAILURE; }

TEST_F(DataStream, AnUnavailableLibrarySwitchesItsFeatureOff) {
  bdaDcLib.DeInit = Unavailable;
  bdaDcLib.DcInit = Unavailable;
  opt.encode = 1;
  opt.compress = 1;
  ASSERT_EQ(DcStartLibraries(), 1);
  EXPECT_EQ(opt.encode, 0);
  EXPECT_EQ(opt.compress, 0);
  for (int number : {1270, 1271}) {
    auto r = ReportsOf(number);
    ASSERT_EQ(r.size(), 1u) << number;
    EXPECT_EQ(r[0].severity, ERH_SEV_WARNING);
  }
  EXPECT_TRUE(ReportsOf(1200).empty());
  EXPECT_TRUE(ReportsOf(1250).empty());
}

TEST_F(DataStream, ALibraryThatBreaksItsHandshakeStopsTheAgent) {
  opt.compress = 1;
  bdaDcLib.DcInit = AlwaysHandshakeDc;
  // The empty pattern matches any output, so only the death itself is checked. It happens in a
  // child process, and the test goes on here with its own state unchanged.
  EXPECT_DEATH(DcStartLibraries(), "");
  // With compression off again, the second death can come only from the encoding library.
  opt.compress = 0;
  opt.encode = 1;
  bdaDcLib.DeInit = AlwaysHandshakeDe;
  EXPECT_DEATH(DcStartLibraries(), "");
}

TEST_F(DataStream, AFailingEncodingEndsTheAgentWith4) {
  // Setting the option directly skips DcStartLibraries; the option alone makes the flush call the
  // failing function.
  opt.encode = 1;
  bdaDcLib.DeEncode = FailEncode;
  EXPECT_EXIT(Write(Pattern(10), 10), ::testing::ExitedWithCode(4), "\\[1201:\\]");
}

TEST_F(DataStream, NoRoomForARecordEndsTheAgentWith4) {
  BdaGetPtd()->blkPtr = nullptr;  // no block to write into
  EXPECT_EXIT(DcWrite("abc", 3), ::testing::ExitedWithCode(4), "\\[34:\\]");
}

// ---- Encryption ----------------------------------------------------------------------------

TEST_F(DataStream, EncryptedRecordsDecryptBackWithTheKeyStoresKey) {
  KeyStore();
  // Keeps AesBackup from asking for FIPS mode, so the result does not depend on whether the
  // machine's library supports it.
  setenv("ZR4_NO_FIPS_MODE", "1", 1);
  ASSERT_EQ(DcStartLibraries(), 1);
  ASSERT_NE(daeCtx, nullptr);
  EXPECT_EQ(dcRec.encodeWord, 3u);
  EXPECT_STREQ(inCtx.name, "client.test");
  EXPECT_EQ(inCtx.nameLen, 11);
  EXPECT_EQ(inCtx.type, 2);
  EXPECT_TRUE(ReportsOf(1355).empty()) << "FIPS mode was not asked for";
  ASSERT_EQ(CreateEncryptRec(), 1);
  std::string data = Pattern(70000);
  Write(data, 4000);
  // A second object gets its own encryption record, but DaeIdShown is 0 by now, so the cipher is
  // not reported again.
  ASSERT_EQ(CreateEncryptRec(), 1);
  auto cipher = ReportsOf(1354);
  ASSERT_EQ(cipher.size(), 1u) << "once per run";
  EXPECT_EQ(cipher[0].text, "1354:AES");
  EXPECT_EQ(cipher[0].function, "CreateEncryptRec");
  EXPECT_EQ(DaeIdShown, 0);

  zt::StreamFile s = Stream();
  ASSERT_TRUE(s.ok) << s.error;
  // The data does not fit one block: two records, one keystream.
  ASSERT_EQ(s.Types(), (std::vector<std::string>{"encrypt", "data", "data", "encrypt"}));
  const zt::StreamRecord& enc = s.records[0];
  DaEncryptRecord e{};
  DaEncryptRecGet(bdc::Bytes(enc), &e);
  std::string key = dct::FromHex(kKeyHex);
  // The record carries a CRC over the raw key bytes, not over their hex text.
  EXPECT_EQ(e.keyCheck, CmnGenerateCRC(key.data(), key.size()));
  for (const zt::StreamRecord& r : bdc::Records(s, DA_REC_OBJ_DATA)) EXPECT_EQ(bdc::DataOf(r).fields.encodeWord, 3u);
  std::string joined = bdc::JoinedData(s);
  EXPECT_NE(joined, data);
  EXPECT_EQ(enc.raw.find(std::string(key.begin(), key.end())), std::string::npos) << "no key in the stream";

  // The restore's way: the record's items name the key, which the session
  // manager gives again by its id.
  joined = dct::Decrypt(enc.raw, joined, DaeGetKeyInfo, handle);
  EXPECT_EQ(joined, data);
  DcEndLibraries();
  EXPECT_EQ(daeCtx, nullptr);
}

TEST_F(DataStream, WithoutTheSessionManagerNoKeyComesAndNoRecord) {
  opt.encrypt = DAE_TYPE_AES256;
  setenv("ZR4_NO_FIPS_MODE", "1", 1);
  // Starting the library needs no connection outside preview mode; the key is first asked for in
  // CreateEncryptRec.
  ASSERT_NE(AesBackup(), nullptr);
  EXPECT_EQ(CreateEncryptRec(), 0);
  auto r = ReportsOf(1352);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].severity, ERH_SEV_CRITICAL);
  EXPECT_EQ(r[0].function, "DaeRefreshEncryptCtx");
  EXPECT_TRUE(Stream().records.empty());
  // Data of the object never leaves in clear.
  EXPECT_EXIT(Write(Pattern(10), 10), ::testing::ExitedWithCode(4), "\\[1352:\\]");
}

void* NoContext(const DaeStartRecord*) {
  errno = EIO;
  return nullptr;
}
int NoFips(void*) { return 0; }
char* FipsWhy(void*) { return strdup("no FIPS provider"); }

TEST_F(DataStream, AFailedStartIsReportedAndARefusedFipsModeOnlyWarned) {
  opt.encrypt = DAE_TYPE_AES256;
  bdaDcLib.DaeInit = NoContext;
  EXPECT_EQ(DcStartLibraries(), 0);
  auto r = ReportsOf(1351);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "1351:" + ErrText(EIO));
  EXPECT_EQ(r[0].severity, ERH_SEV_CRITICAL);
  EXPECT_EQ(r[0].function, "AesBackup");

  // The real start is back and only FIPS mode fails, which must still leave a usable context and
  // encodeWord 3.
  bdaDcLib.DaeInit = saved.DaeInit;
  bdaDcLib.DaeSetFIPSMode = NoFips;
  bdaDcLib.DaeGetError = FipsWhy;
  EXPECT_NE(AesBackup(), nullptr);
  auto w = ReportsOf(1355);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "1355:no FIPS provider");
  EXPECT_EQ(w[0].severity, ERH_SEV_WARNING);
  EXPECT_EQ(w[0].function, "OpenSSLSetFIPSModeError");
  EXPECT_EQ(dcRec.encodeWord, 3u);

  bt::Reports().clear();
  opt.encrypt = 0;
  // Called directly because DcStartLibraries skips AesBackup when opt.encrypt is 0.
  EXPECT_EQ(AesBackup(), nullptr);
  ASSERT_EQ(bt::Reports().size(), 1u);
  EXPECT_EQ(bt::Reports()[0].text, "Invaild AES Algorithm type Received from BSM.Aborting Session");
}

TEST_F(DataStream, APreviewTakesItsKeyAtTheStart) {
  KeyStore();
  setenv("ZR4_NO_FIPS_MODE", "1", 1);
  opt.preview = 1;
  ASSERT_NE(AesBackup(), nullptr);
  auto r = ReportsOf(1354);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].function, "Display encryption msg");
  // The key request has reached the session manager although CreateEncryptRec was never called,
  // and no record was written for it.
  sm::Message m = peer->ExpectMessage();
  EXPECT_EQ(m.id, MSG_KEYGET);
  EXPECT_TRUE(Stream().records.empty());
}

TEST_F(DataStream, AFailingEncryptionEndsTheAgentWith4) {
  opt.encrypt = DAE_TYPE_AES256;
  bdaDcLib.DaeEncryptData = FailEncrypt;
  EXPECT_EXIT(Write(Pattern(10), 10), ::testing::ExitedWithCode(4), "\\[1352:\\]");
}

}  // namespace
