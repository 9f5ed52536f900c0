// Tests of the handle export, its reader and the reconnect error mark.
#include "ipc/ipcexport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/container/argv.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/testing/fakeclock.h"
#include "ipc/ipctest.h"

namespace {

using ipt::IpcFixture;

// These tests check that the connection state of a TCP handle survives the trip through one line
// of text, and that bad text is refused. The fixture builds an entry with fixed values, the export
// turns it into text in the process environment or in a list, and the reader turns that text back
// into a struct. The fixture tests share that one environment variable, so it is removed before
// and after each of them. The reader tests at the end need no handle: they start from the same
// expected text and change one piece of it per case.
const char kGuidText[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Holds one TCP entry per test, with the socket at its other end in peer_. Tests that never call
// Tcp() leave the defaults nullptr and -1, which TearDown skips.
class ExportTest : public IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    // A value inherited from the shell would otherwise break the check that exporting into a list
    // leaves the variable unset.
    unsetenv(IPC_METADATA_ENV);
  }
  void TearDown() override {
    // Two tests store the made-up pointer 0x1 here to stand for a TLS session. It must be gone
    // before the base teardown handles the entry, since no session lies behind it.
    if (entry_ != nullptr) entry_->ssl = nullptr;
    if (peer_ >= 0) close(peer_);
    unsetenv(IPC_METADATA_ENV);
    IpcFixture::TearDown();
  }
  // A TCP entry with a GUID, a reconnect target and counters.
  IpcEntry* Tcp() {
    entry_ = ipt::TcpPairEntry(&peer_);
    EXPECT_NE(entry_, nullptr);
    EXPECT_EQ(StrToGuid(&entry_->guid, kGuidText), 1);
    snprintf(entry_->reconHost, sizeof entry_->reconHost, "%s", "peerhost.example");
    entry_->reconPort = 5555;
    // Does not fit in 32 signed bits: cut to an int it would be written as -1294967296 and the
    // text comparison would fail.
    entry_->nsent = 3000000000LL;
    entry_->nrecv = 7;
    entry_->peerPid = 4242;
    return entry_;
  }
  IpcEntry* entry_ = nullptr;
  int peer_ = -1;
};

// Must match the values set in Tcp(). It stops after "secure=" so that each user appends the digit
// it expects.
const char kExpected[] =
    "guid=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\";recon.host=\"peerhost.example\";recon.port=5555;"
    "recon.nsent=3000000000;recon.nrecv=7;recon.pid=4242;secure=";

TEST_F(ExportTest, WritesTheTextInOrderIntoTheEnvironment) {
  IpcEntry* e = Tcp();
  ASSERT_EQ(IpcExport(e->handle, nullptr), 0);
  EXPECT_STREQ(getenv(IPC_METADATA_ENV), (std::string(kExpected) + "0").c_str());

  // With a TLS session the text says secure=1; a second export replaces the
  // first.
  e->ssl = reinterpret_cast<ssl_st*>(0x1);
  e->nrecv = 8;
  ASSERT_EQ(IpcExport(e->handle, nullptr), 0);
  std::string second = getenv(IPC_METADATA_ENV);
  EXPECT_NE(second.find("recon.nrecv=8;"), std::string::npos);
  // The last 9 characters are exactly ";secure=1", which also shows that nothing follows the
  // digit.
  EXPECT_EQ(second.substr(second.size() - 9), ";secure=1");
}

TEST_F(ExportTest, WritesIntoAListAndReplacesTheEntry) {
  IpcEntry* e = Tcp();
  ArgvVector list;
  ArgvInit(&list, 4);
  // The two names sort on either side of the exported one, A < ZR < ZZ, so the new entry has to
  // land at index 1.
  CmnEnvAdd(&list, "A_FIRST=1");
  CmnEnvAdd(&list, "ZZ_LAST=2");
  ASSERT_EQ(IpcExport(e->handle, &list), 0);
  e->nsent = 9;
  ASSERT_EQ(IpcExport(e->handle, &list), 0);
  // Two entries of its own plus one exported; a second export that appended instead of replacing
  // would give 4.
  ASSERT_EQ(list.count, 3);
  const char* value = CmnEnvGet(&list, IPC_METADATA_ENV);
  ASSERT_NE(value, nullptr);
  EXPECT_NE(std::string(value).find(";recon.nsent=9;"), std::string::npos);
  EXPECT_EQ(std::string(list.items[1]).rfind(std::string(IPC_METADATA_ENV) + "=guid=\"", 0), 0u);
  // The process environment is left alone.
  EXPECT_EQ(getenv(IPC_METADATA_ENV), nullptr);
  ArgvFree(&list);
}

TEST_F(ExportTest, PipeHandleExportsNothingAndNoGuidFails) {
  IpcEntry* pipe = IpcEntryCreate(inst_);
  ASSERT_NE(pipe, nullptr);
  pipe->type = IPC_TYPE_PIPE;
  // A marker value: return code 0 alone would not tell "nothing written" from "written", but a
  // changed marker does.
  setenv(IPC_METADATA_ENV, "before", 1);
  EXPECT_EQ(IpcExport(pipe->handle, nullptr), 0);
  EXPECT_STREQ(getenv(IPC_METADATA_ENV), "before");

  IpcEntry* e = Tcp();
  memset(&e->guid, 0, sizeof e->guid);
  EXPECT_EQ(IpcExport(e->handle, nullptr), -1);
  EXPECT_STREQ(getenv(IPC_METADATA_ENV), "before");

  EXPECT_EQ(IpcExport(999, nullptr), -1);
  EXPECT_EQ(ErhGetError(), 3001);
}

TEST_F(ExportTest, ReconnectErrorMarkAndItsTime) {
  zt::FakeClock clock(1700000000);
  IpcEntry* e = Tcp();
  // The cases run in order on one entry, so each starts from the state the last one left. The
  // value 2 has bit 0 clear but is non-zero: it drops the flag that 3 had set, yet still stamps
  // the time.
  struct Case {
    int error;
    bool flag;
    int32_t time;
  } cases[] = {{1, true, 1700000000}, {0, false, 0}, {3, true, 1700000000}, {2, false, 1700000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(IpcReconnectSetErrorAt(e, c.error), 0);
    EXPECT_EQ((e->reconFlags & IPC_RECON_ERROR) != 0, c.flag) << c.error;
    EXPECT_EQ(e->reconErrorTime, c.time) << c.error;
  }
  EXPECT_EQ(IpcReconnectSetErrorAt(nullptr, 1), 0);
}

TEST_F(ExportTest, FixHandleForReconnectResetsTheKind) {
  IpcEntry* e = Tcp();
  EXPECT_EQ(IpcFixHandleForReconnect(e->handle), 0);
  EXPECT_EQ(e->type, IPC_TYPE_NONE);
  e->type = IPC_TYPE_TCP;  // so the teardown closes its socket
  EXPECT_EQ(IpcFixHandleForReconnect(999), -1);
  EXPECT_EQ(ErhGetError(), 3001);
}

TEST_F(ExportTest, ReaderTakesBackWhatExportWrote) {
  IpcEntry* e = Tcp();
  e->ssl = reinterpret_cast<ssl_st*>(0x1);
  ASSERT_EQ(IpcExport(e->handle, nullptr), 0);
  IpcHandleMetadata meta;
  ASSERT_EQ(IpcReadHandleMetadata(getenv(IPC_METADATA_ENV), &meta), 0);
  EXPECT_EQ(memcmp(&meta.guid, &e->guid, sizeof meta.guid), 0);
  EXPECT_STREQ(meta.reconHost, "peerhost.example");
  EXPECT_EQ(meta.reconPort, 5555);
  EXPECT_EQ(meta.nsent, 3000000000LL);  // above 2^31: read as 64 bits
  EXPECT_EQ(meta.nrecv, 7);
  EXPECT_EQ(meta.peerPid, 4242);
  EXPECT_EQ(meta.secure, 1);
}

// Returns the valid text with the first occurrence of `replace` exchanged for `with`, or unchanged
// when `replace` is empty. If the piece is not found, the result names it, so a case expecting 0
// fails and prints what was missing.
std::string Meta(const std::string& replace, const std::string& with) {
  std::string text = std::string(kExpected) + "0";
  if (!replace.empty()) {
    size_t at = text.find(replace);
    if (at == std::string::npos) return "missing:" + replace;
    text.replace(at, replace.size(), with);
  }
  return text;
}

// Limits are tested in pairs, the last accepted value and the first refused one: port 2147483647
// and 2147483648, counter 9223372036854775807 and one more, host of 64 and 65 characters. A
// semicolon inside the quoted host is data, not a separator, so "peer;host" passes.
TEST(HandleMetadataTest, ReaderRefusesWhatExportCannotWrite) {
  struct Case {
    std::string text;
    int rc;
  } cases[] = {
      {Meta("", ""), 0},
      {Meta("guid=", "GUID="), 0},                                      // keys without regard to case
      {Meta("secure=0", "secure=0;"), 0},                               // a trailing separator
      {Meta("secure=0", "secure=0;other=\"x\""), 0},                    // unknown keys ignored
      {Meta("recon.port=5555", "recon.port=-1"), 0},                    // no target
      {Meta("recon.port=5555", "recon.port=2147483647"), 0},
      {Meta("recon.nsent=3000000000", "recon.nsent=9223372036854775807"), 0},
      {Meta("recon.port=5555", "recon.port=2147483648"), -1},
      {Meta("recon.nsent=3000000000", "recon.nsent=9223372036854775808"), -1},
      {Meta("recon.nsent=3000000000", "recon.nsent=99999999999999999999"), -1},
      {Meta("recon.nsent=3000000000", "recon.nsent=-1"), -1},
      {Meta("recon.nrecv=7", "recon.nrecv=-7"), -1},
      {Meta("recon.pid=4242", "recon.pid=-1"), -1},
      {Meta("recon.nrecv=7", "recon.nrecv=\"7\""), -1},
      {Meta("recon.nrecv=7", "recon.nrecv=1-2"), -1},
      {Meta("recon.nrecv=7", "recon.nrecv=7x"), -1},
      {Meta("secure=0", "secure=2"), -1},
      {Meta("secure=0", "secure=true"), -1},
      {Meta("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "00000000-0000-0000-0000-000000000000"), -1},
      {Meta("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9ff"), -1},
      {Meta("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0a1b2c3d-4e5f"), -1},
      {Meta("guid=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\";", ""), -1},  // a key missing
      {Meta(";secure=0", ""), -1},
      {Meta("peerhost.example", std::string(64, 'h')), 0},
      {Meta("peerhost.example", std::string(65, 'h')), -1},
      {Meta("peerhost.example", "peer\"host"), -1},
      {Meta("peerhost.example", "peer\\host"), -1},
      {Meta("peerhost.example", "peer\nhost"), -1},
      {Meta("peerhost.example", "peer;host"), 0},
      {Meta("recon.port=5555;", "recon.port=5555;;"), -1},
      {Meta("secure=0", "secure=0;recon.nrecv=-1"), -1},                // a key twice
      {Meta("secure=0", "secure=0;RECON.NRECV=7"), -1},
      {Meta("recon.port=5555;", "recon.port=5555 ;"), -1},
      {"{" + Meta("", "") + "}", -1},
      {Meta("", "") + std::string(1024, ' '), -1},
      {"", -1},
      {";", -1},
      {"guid", -1},
      {"=\"x\"", -1},
  };
  for (const Case& c : cases) {
    IpcHandleMetadata meta;
    // Filled with non-zero bytes so that a refusal which leaves the struct untouched, or half
    // filled, is noticed below.
    memset(&meta, 0x5a, sizeof meta);
    EXPECT_EQ(IpcReadHandleMetadata(c.text.c_str(), &meta), c.rc) << c.text;
    if (c.rc != 0) {
      IpcHandleMetadata zero = {};
      // Compares the whole struct, padding included, so the reader has to clear it as a block and
      // not field by field.
      EXPECT_EQ(memcmp(&meta, &zero, sizeof meta), 0) << c.text;
    }
  }
  IpcHandleMetadata meta;
  EXPECT_EQ(IpcReadHandleMetadata(nullptr, &meta), -1);
  EXPECT_EQ(IpcReadHandleMetadata(Meta("", "").c_str(), nullptr), -1);
}

// The reader gets a pointer into the string's own buffer, so splitting the list in place, for
// example by writing NULs over the separators, would make it differ from the copy.
TEST(HandleMetadataTest, ReaderLeavesTheTextAlone) {
  std::string text = Meta("", "");
  std::string copy = text;
  IpcHandleMetadata meta;
  ASSERT_EQ(IpcReadHandleMetadata(text.c_str(), &meta), 0);
  EXPECT_EQ(text, copy);
  EXPECT_STREQ(meta.reconHost, "peerhost.example");
}

}  // namespace
