// Address patterns, the peer type and port of a handle, and the peer name
// that the security decisions may trust: names answered by the table
// resolver, the peer's address and this host's name through the
// system-call table.
#include "ipc/ipcpeer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ipc/ipcaddrtest.h"
#include "ipc/ipctest.h"

namespace {

TEST(IpcPeer, AddressesInPatterns) {
  struct {
    const char* address;
    const char* pattern;
    int in;
  } cases[] = {
      {"10.1.2.3", "10.*.0-5.3", 1},
      {"10.1.2.3", "10.*.2.4", 0},
      {"10.1.5.3", "10.*.0-5.3", 1},  // the upper end belongs to the range
      {"10.1.0.3", "10.*.0-5.3", 1},  // and the lower end
      {"10.1.6.3", "10.*.0-5.3", 0},
      {"10.1.2.3", "10.*.5-5.3", 0},  // a range whose ends are not ordered does not parse
      {"10.1.2.3", "10.*.5-1.3", 0},
      {"10.1.2.3", "::*", 0},  // another family
      {"10.1.2.3", "*:*:*:*:*:*:*:*", 0},
      {"fe80::1", "10.*.*.*", 0},
      {"fe80::1", "fe80:0:0:0:0:0:0:0-ff", 1},
      {"fe80::1:2", "fe80::1:0-1", 0},
      {"fe80::1:2", "fe80::1:1-2", 1},
      {"::ffff:10.1.2.3", "10.1.2.3", 0},  // a mapped address is IPv6
      {"10.1.2.3", "10.1.2", 0},
      {"10.1.2.3", "", 0},
      {"host.example", "*.*.*.*", 0},
      {"", "*.*.*.*", 0},
      {"300.1.2.3", "*.*.*.*", 0},  // not an address
      {"255.255.255.255", "*.*.*.*", 1},
  };
  auto r = ipt::Traced([&] {
    ASSERT_EQ(IpcInit(0), 0);
    for (const auto& c : cases) EXPECT_EQ(IpcIPIsInRange(c.address, c.pattern), c.in) << c.address << " " << c.pattern;
    EXPECT_EQ(IpcIPIsInRange(nullptr, "*.*.*.*"), 0);
    EXPECT_EQ(IpcIPIsInRange("10.1.2.3", nullptr), 0);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("IpcIPIsInRange {\n[112]   Args: 10.1.2.3, 10.*.0-5.3"), std::string::npos);
  EXPECT_NE(r.trace.find("/* IpcIPIsInRange */\n[112]   RetVal: (int) 1"), std::string::npos);
}

class PeerAttributes : public ipt::IpcFixture {};

TEST_F(PeerAttributes, TypeAndPort) {
  int other;
  IpcEntry* e = ipt::TcpPairEntry(&other);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(IpcGetPeerType(e->handle), 0);
  IpcSetPeerType(e->handle, 7);
  EXPECT_EQ(IpcGetPeerType(e->handle), 7);
  e->reconPort = 0x12345;
  EXPECT_EQ(IpcGetPeerPort(e->handle), 0x12345);
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_EQ(IpcGetPeerType(99), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  EXPECT_STREQ(ErhGetFunction(), "IpcGetPeerType");
  ErhClear("t", 0);
  EXPECT_EQ(IpcGetPeerPort(99), -1);
  EXPECT_STREQ(ErhGetFunction(), "IpcGetPeerPort");
  ErhClear("t", 0);
  IpcSetPeerType(99, 3);
  EXPECT_STREQ(ErhGetFunction(), "IpcSetPeerType");
  close(other);
}

// A remote peer's name from its reverse look-up counts only when it
// resolves back to the connection's address.
class VerifiedPeer : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    inst_->preferredFamily = 0;
    stub_.Answer("thishost", {"127.0.0.1"});
  }
  // A TCP entry whose peer is `peer` (through getpeername).
  IpcEntry* Entry(const char* peer) {
    host_.peer = peer;
    int other;
    IpcEntry* e = ipt::TcpPairEntry(&other);
    close(other);
    return e;
  }
  ipt::StubResolver stub_;
  ipt::FakeHost host_;
};

TEST_F(VerifiedPeer, NamesThatResolveBack) {
  struct {
    const char* peer;
    const char* name;  // the reverse look-up's answer
    std::vector<std::string> forward;
    const char* expected;
  } cases[] = {
      {"192.0.2.7", "far.zelt.test", {"192.0.2.7"}, "far.zelt.test"},
      {"192.0.2.7", "far.zelt.test", {"192.0.2.8", "192.0.2.7"}, "far.zelt.test"},
      {"192.0.2.7", "spoof.zelt.test", {"192.0.2.99"}, "192.0.2.7"},
      {"192.0.2.7", "gone.zelt.test", {}, "192.0.2.7"},  // does not resolve at all
      {"2001:db8::7", "far6.zelt.test", {"2001:db8::7"}, "far6.zelt.test"},
      {"2001:db8::7", "spoof6.zelt.test", {"2001:db8::8"}, "2001:db8::7"},
  };
  for (const auto& c : cases) {
    stub_.names[c.peer] = c.name;
    if (c.forward.empty()) {
      stub_.Fail(c.name, EAI_NONAME);
    } else {
      stub_.Answer(c.name, c.forward);
    }
    IpcEntry* e = Entry(c.peer);
    ASSERT_NE(e, nullptr);
    char out[65] = "untouched";
    ErhClear("t", 0);
    EXPECT_EQ(IpcGetVerifiedPeer(e->handle, out), 0);
    EXPECT_STREQ(out, c.expected) << c.peer << " " << c.name;
    EXPECT_EQ(ErhGetError(), 0) << "a name that does not resolve marks nothing";
    IpcCloseConnection(e->handle);
  }
}

TEST_F(VerifiedPeer, LocalPeersAndFailures) {
  IpcEntry* e = Entry("127.0.0.1");
  char out[65] = "untouched";
  EXPECT_EQ(IpcGetVerifiedPeer(e->handle, out), 0);
  EXPECT_STREQ(out, "thishost") << "this host's own name";

  IpcEntry* p = IpcEntryCreate(inst_);
  p->type = IPC_TYPE_PIPE;
  snprintf(out, sizeof out, "untouched");
  EXPECT_EQ(IpcGetVerifiedPeer(p->handle, out), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTTCP);
  EXPECT_STREQ(out, "untouched");
  ErhClear("t", 0);
  EXPECT_EQ(IpcGetVerifiedPeer(99, out), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
}

}  // namespace
