// Wake-on-LAN packets.  Nothing leaves this host: every send goes through a
// fake of the system-call table's sendto that records the destination, the
// flags and the socket's SO_BROADCAST option; only a packet addressed to a
// loopback address is sent for real, with its port 9 replaced by the port of
// a UDP receiver the test opened on that address.  Broadcasts and any other
// destination are answered as sent without a send.
#include "ipc/ipcwol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipctest.h"

namespace {

const uint8_t kHw[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The packet as it must look for kHw, written out independently of the
// builder.
std::string ExpectedPacket() {
  std::string p(6, '\xFF');
  for (int i = 0; i < 16; i++) p += std::string("\x00\x11\x22\x33\x44\x55", 6);
  p += std::string(58, '\0');
  return p;
}

struct Sent {
  int family;
  std::string address;  // numeric text
  int port;
  int flags;
  int broadcastOption;  // SO_BROADCAST of the socket at the send
  std::string bytes;
};

// The fake sendto (see the top).  `answer` >= 0 replaces the count a faked
// send reports.
class SendSeam {
 public:
  SendSeam() {
    sent_.clear();
    forwardPort_ = 0;
    answer_ = -1;
    cmnSys.sendto = &Fake;
  }
  std::vector<Sent>& sent() { return sent_; }
  void ForwardLoopbackTo(int port) { forwardPort_ = port; }
  void Answer(int count) { answer_ = count; }

 private:
  static bool IsLoopback(const struct sockaddr* a) {
    if (a->sa_family == AF_INET) {
      return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    }
    return a->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  }
  static ssize_t Fake(int fd, const void* buf, size_t n, int flags, const struct sockaddr* a, socklen_t len) {
    Sent s;
    s.family = a->sa_family;
    char text[64] = "";
    const void* raw = a->sa_family == AF_INET ? (const void*)&reinterpret_cast<const sockaddr_in*>(a)->sin_addr
                                              : (const void*)&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    inet_ntop(a->sa_family, raw, text, sizeof text);
    s.address = text;
    s.port = ipw_getport(a);
    s.flags = flags;
    int on = 0;
    socklen_t ol = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &ol);
    s.broadcastOption = on;
    s.bytes.assign(static_cast<const char*>(buf), n);
    sent_.push_back(s);
    if (forwardPort_ != 0 && IsLoopback(a) && (flags & MSG_DONTROUTE) == 0) {
      struct sockaddr_storage copy;
      memcpy(&copy, a, len);
      ipw_setport(reinterpret_cast<sockaddr*>(&copy), forwardPort_);
      return sendto(fd, buf, n, flags, reinterpret_cast<sockaddr*>(&copy), len);
    }
    return answer_ >= 0 ? answer_ : (ssize_t)n;
  }
  zt::SysTableGuard guard_;
  static inline std::vector<Sent> sent_;
  static inline int forwardPort_ = 0;
  static inline int answer_ = -1;
};

// A UDP socket bound to a loopback address on a port the kernel chose.
class UdpReceiver {
 public:
  explicit UdpReceiver(int family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ipw_getport(reinterpret_cast<sockaddr*>(&ss));
  }
  ~UdpReceiver() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }
  // One datagram (up to 2048 bytes), "" when none came within a second.
  std::string Receive() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return "";
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class MagicPacket : public ipt::IpcFixture {};

TEST_F(MagicPacket, TheBytesAreSixFFsTheAddressSixteenTimesAndFiftyEightZeros) {
  uint8_t packet[IPC_WOL_PACKET_SIZE];
  memset(packet, 0xAB, sizeof packet);
  IpcBuildMagicPacket(packet, kHw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(packet), sizeof packet), ExpectedPacket());
}

TEST_F(MagicPacket, AUnicastPacketArrivesWholeOverIPv4AndIPv6) {
  struct Case {
    int family;
    const char* host;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    UdpReceiver receiver(c.family);
    if (receiver.fd() < 0 && c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(receiver.fd(), 0);
    SendSeam seam;
    seam.ForwardLoopbackTo(receiver.port());
    std::set<int> before = zt::OpenFds();
    EXPECT_EQ(Send_magic_packet(c.family, kHw, c.host), 0);
    EXPECT_EQ(zt::OpenFds(), before);
    EXPECT_EQ(receiver.Receive(), ExpectedPacket());
    ASSERT_EQ(seam.sent().size(), 1u);
    EXPECT_EQ(seam.sent()[0].port, IPC_WOL_PORT);
    EXPECT_EQ(seam.sent()[0].flags, 0);
    EXPECT_EQ(seam.sent()[0].broadcastOption, 0);
    EXPECT_EQ(ErhGetError(), 0);
  }
}

TEST_F(MagicPacket, BroadcastsGoToTheAllHostsAddressesWithTheOptionAndWithoutRouting) {
  for (const char* host : {(const char*)nullptr, ""}) {
    SendSeam seam;
    std::set<int> before = zt::OpenFds();
    EXPECT_EQ(IpcSendMagicPacket(kHw, host), 0);
    EXPECT_EQ(zt::OpenFds(), before);
    ASSERT_EQ(seam.sent().size(), 2u);
    // IPv6 first, then IPv4.
    const Sent& v6 = seam.sent()[0];
    const Sent& v4 = seam.sent()[1];
    EXPECT_EQ(v6.family, AF_INET6);
    EXPECT_EQ(v6.address, "ff02::1");
    EXPECT_EQ(v4.family, AF_INET);
    EXPECT_EQ(v4.address, "255.255.255.255");
    for (const Sent& s : seam.sent()) {
      EXPECT_EQ(s.port, IPC_WOL_PORT);
      EXPECT_EQ(s.flags, MSG_DONTROUTE);
      EXPECT_EQ(s.broadcastOption, 1);
      EXPECT_EQ(s.bytes, ExpectedPacket());
    }
  }
}

TEST_F(MagicPacket, AHostThatDoesNotResolveGivesMinusOneWithoutMarkOrDescriptor) {
  ipt::StubResolver resolver;  // knows no name
  SendSeam seam;
  std::set<int> before = zt::OpenFds();
  EXPECT_EQ(Send_magic_packet(AF_INET, kHw, "nowhere.invalid"), -1);
  EXPECT_EQ(IpcSendMagicPacket(kHw, "nowhere.invalid"), -1);
  EXPECT_EQ(zt::OpenFds(), before);
  EXPECT_TRUE(seam.sent().empty());
  EXPECT_EQ(ErhGetError(), 0);
  // The resolver was asked in the family of each attempt, for datagrams.
  ASSERT_EQ(resolver.hints.size(), 3u);
  EXPECT_EQ(resolver.hints[0].ai_family, AF_INET);
  EXPECT_EQ(resolver.hints[1].ai_family, AF_INET6);
  EXPECT_EQ(resolver.hints[2].ai_family, AF_INET);
  for (const auto& h : resolver.hints) {
    EXPECT_EQ(h.ai_socktype, SOCK_DGRAM);
    EXPECT_EQ(h.ai_protocol, IPPROTO_UDP);
    EXPECT_EQ(h.ai_flags, 0);
  }
}

TEST_F(MagicPacket, FailuresAfterTheSocketCloseItAndMarkNothing) {
  struct Case {
    const char* name;
    CmnSysId call;
    int answer;  // count the fake send reports, -1: all
  } cases[] = {
      {"broadcast option", CmnSysId::setsockopt, -1},
      {"send fails", CmnSysId::sendto, -1},
      {"short send", CmnSysId::count, 159},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendSeam seam;
    seam.Answer(c.answer);
    std::set<int> before = zt::OpenFds();
    {
      zt::SysFaults faults;
      if (c.call != CmnSysId::count) faults.Fail(c.call, EPERM);
      EXPECT_EQ(Send_magic_packet(AF_INET, kHw, nullptr), -1);
      EXPECT_EQ(faults.Calls(CmnSysId::close), 1);
    }
    EXPECT_EQ(zt::OpenFds(), before);
    EXPECT_EQ(ErhGetError(), 0);
  }
}

TEST_F(MagicPacket, OnlyASocketFailureMarks3007AndIPv4DecidesTheResult) {
  SendSeam seam;
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::socket, EMFILE);  // IPv6 only
    EXPECT_EQ(IpcSendMagicPacket(kHw, nullptr), 0);
    EXPECT_EQ(ErhGetError(), 0);  // cleared before the IPv4 attempt
  }
  ASSERT_EQ(seam.sent().size(), 1u);
  EXPECT_EQ(seam.sent()[0].family, AF_INET);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::socket, EMFILE, 2);  // IPv4 only
    EXPECT_EQ(IpcSendMagicPacket(kHw, nullptr), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_MAGICPACKET);
    EXPECT_EQ(ErhGetSysErrno(), EMFILE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  }
}

TEST(MagicPacketLog, AFailedSocketIsLoggedWithItsArguments) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    zt::SysFaults faults;
    faults.Fail(CmnSysId::socket, EACCES);
    EXPECT_EQ(Send_magic_packet(AF_INET6, kHw, "::1"), -1);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.debugLog.find("[Send_magic_packet] socket(10, 2, 17) failed (errno=13)"), std::string::npos)
      << r.debugLog;
  EXPECT_NE(r.trace.find("[Send_magic_packet] af=AF_INET6 is_broadcast=FALSE"), std::string::npos);
}

}  // namespace
