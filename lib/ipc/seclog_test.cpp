// The OpenSSL failure lines and the BIO trace: the three lines of a failed
// call, the callbacks installed only at trace level 280, the callback's line
// per operation, its dump limit and its return values, and a real handshake
// step traced through it.
#include "ipc/seclog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "ipc/ipctest.h"
#include "ipc/sectest.h"

namespace {

// Runs `body` with the binding loaded in a child traced with `ranges`.
zt::TracedResult Bound(const std::function<void(IpcSslApi*)>& body, const char* ranges = "1-1023") {
  st::Install install;
  // The body's trace output comes back in the result, so each test checks the trace after its body
  // has ended.
  return st::Bound(install, body, ranges);
}

bool Has(const std::string& text, const char* pattern) { return std::regex_search(text, std::regex(pattern)); }

TEST(SecIpcLogSslError, ThreeLinesWithAConnectionTwoWithoutAndErrnoKept) {
  auto r = Bound([](IpcSslApi* api) {
    ssl_ctx_st* ctx = api->SSL_CTX_new(api->SSLv23_client_method());
    ssl_st* ssl = api->SSL_new(ctx);
    int rc = api->SSL_connect(ssl);  // no descriptor: fails with an error queued
    EXPECT_LE(rc, 0);
    // Set after the failed connect, so that the errno line has a known value whatever the connect
    // left behind. ECONNRESET is 104 on Linux, which the pattern below expects.
    errno = ECONNRESET;
    SecIpcLogSslError("TestFn", "SSL_connect", ssl, rc);
    EXPECT_EQ(errno, ECONNRESET);
    // A different errno and function name keep the lines of the second call apart from those of
    // the first.
    errno = EPIPE;
    SecIpcLogSslError("TestFn2", "BIO_new", nullptr, 0);
    api->SSL_free(ssl);
    api->SSL_CTX_free(ctx);
  });
  EXPECT_TRUE(Has(r.trace, R"(\[260\] \[TestFn\] SSL_connect\(0x[0-9a-f]+\) -?\d+ ssl: \d+ 'error:[^']*')")) << r.trace;
  // The queue's code is printed as an int and may come out negative, hence the optional minus
  // sign.
  EXPECT_TRUE(Has(r.trace, R"(\[260\] \[TestFn\] SSL_connect\(0x[0-9a-f]+\) -?\d+ err: -?\d+ 'error:[^']*')"))
      << r.trace;
  EXPECT_TRUE(
      Has(r.trace, R"(\[260\] \[TestFn\] SSL_connect\(0x[0-9a-f]+\) -?\d+ ern: 104 'Connection reset by peer')"))
      << r.trace;
  // Without a connection SSL_get_error is skipped, which leaves the err and ern lines.
  EXPECT_EQ(zt::CountOf(r.trace, "[TestFn2] BIO_new("), 2) << r.trace;
  EXPECT_EQ(r.trace.find("[TestFn2] BIO_new((nil)) 0 ssl:"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[TestFn2] BIO_new((nil)) 0 ern: 32 'Broken pipe'"), std::string::npos) << r.trace;
}

TEST(SecIpcSetBioCallbacks, InstalledOnlyWhenLevel280IsOn) {
  // The first range ends one below the BIO trace level, so it shows that the neighbouring level
  // alone installs nothing.
  for (const char* ranges : {"1-279", "1-1023"}) {
    bool on = std::string(ranges) == "1-1023";
    SCOPED_TRACE(ranges);
    auto r = Bound(
        [&](IpcSslApi* api) {
          int sv[2];
          ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
          // Nobody answers the handshake in this test. On a blocking socket SSL_connect would wait
          // forever for the server's reply.
          fcntl(sv[0], F_SETFL, O_NONBLOCK);
          ssl_ctx_st* ctx = api->SSL_CTX_new(api->SSLv23_client_method());
          ssl_st* ssl = api->SSL_new(ctx);
          // This creates the socket BIO that serves as both read and write BIO, so it has to come
          // before the callbacks are installed.
          ASSERT_EQ(api->SSL_set_fd(ssl, sv[0]), 1);
          SecIpcSetBioCallbacks(ssl, "TestConnect");
          // A new BIO has no callback, so NULL proves that the call left it alone.
          IpcBioCallback expected = on ? SecIpcBioTraceCallback : nullptr;
          EXPECT_EQ(api->BIO_get_callback(api->SSL_get_rbio(ssl)), expected);
          EXPECT_EQ(api->BIO_get_callback(api->SSL_get_wbio(ssl)), expected);
          // The client hello goes out, then the read would block.
          EXPECT_EQ(api->SSL_connect(ssl), -1);
          EXPECT_EQ(api->SSL_get_error(ssl, -1), 2);  // SSL_ERROR_WANT_READ
          char hello[5];
          // Five bytes are the length of a TLS record header. Their arrival shows that the traced
          // write really reached the socket, because the callback returned 1 before it.
          EXPECT_EQ(read(sv[1], hello, sizeof hello), 5);
          EXPECT_EQ(hello[0], 0x16);  // a handshake record
          // SSL_set_fd leaves the descriptor with its owner, so freeing the connection does not
          // close sv[0] and the test closes both ends itself.
          api->SSL_free(ssl);
          api->SSL_CTX_free(ctx);
          close(sv[0]);
          close(sv[1]);
        },
        ranges);
    // Both old callbacks print as (nil) although one BIO serves both sides, which holds only if
    // they are read before the install.
    EXPECT_EQ(Has(r.trace, R"(\[TestConnect\] BIO: 0x[0-9a-f]+\(\(nil\)\) 0x[0-9a-f]+\(\(nil\)\))"), on) << r.trace;
    // The back reference \1 demands the same descriptor number in the argument list and after
    // "fd=".
    EXPECT_EQ(Has(r.trace, R"(BIO\[0x[0-9a-f]+\]:write\((\d+), \d+\) - socket fd=\1)"), on) << r.trace;
    EXPECT_EQ(Has(r.trace, R"(BIO\[0x[0-9a-f]+\]:write return \d+)"), on) << r.trace;
    // The read that found no server reply is traced with the -1 that the BIO returned.
    EXPECT_EQ(Has(r.trace, R"(BIO\[0x[0-9a-f]+\]:read return -1)"), on) << r.trace;
    EXPECT_EQ(r.trace.find("BIO data     :") != std::string::npos, on) << r.trace;
  }
}

// One line per operation on a memory BIO (no descriptor type), the dump of
// at most 256 bytes, and the results: the passed one after an operation, 1
// before it.
TEST(SecIpcBioTraceCallback, LinesAndResults) {
  for (const char* ranges : {"1-279", "1-1023"}) {
    bool on = std::string(ranges) == "1-1023";
    SCOPED_TRACE(ranges);
    auto r = Bound(
        [](IpcSslApi* api) {
          // The callback is called directly and never installed on this BIO, so BIO_free below
          // adds no line of its own.
          bio_st* bio = api->BIO_new(api->BIO_s_mem());
          // 300 bytes exceed the dump limit of 256 and cover the largest length in the table.
          std::string data(300, 'A');
          // Codes below 0x80 expect 1 whatever the result, as in {3, 12, -1, 1}; codes with that
          // bit expect the result itself, as in {0x83, 3, -1, -1}. 0x10 and 0x99 have no case in
          // the callback and check the default branch on both sides of the bit.
          struct {
            int operation;
            int length;
            long result;
            long expected;
          } cases[] = {{1, 0, 0, 1},      {2, 10, 7, 1},     {3, 12, -1, 1},    {4, 0, 0, 1},    {5, 7, 0, 1},
                       {6, 11, 5, 1},     {0x82, 300, 5, 5}, {0x83, 3, -1, -1}, {0x84, 0, 3, 3}, {0x85, 0, 4, 4},
                       {0x86, 0, -2, -2}, {0x10, 0, 9, 1},   {0x99, 0, 9, 9}};
          for (const auto& c : cases) {
            EXPECT_EQ(SecIpcBioTraceCallback(bio, c.operation, data.c_str(), c.length, 0, c.result), c.expected)
                << c.operation;
          }
          // A NULL BIO ends the callback before any BIO call, and the after-operation result 8
          // still comes back.
          EXPECT_EQ(SecIpcBioTraceCallback(nullptr, 0x82, nullptr, 0, 0, 8), 8);
          api->BIO_free(bio);
        },
        ranges);
    // The closing \n pins the end of most lines, so an added "fd=" would fail the match. The two
    // dump patterns show the limit: 300 becomes 256/256, and 3 stays 3/3.
    const char* lines[] = {R"(BIO\[0x[0-9a-f]+\]:Free - memory buffer\n)",
                           R"(BIO\[0x[0-9a-f]+\]:read\(-?\d+, 10\) - memory buffer\n)",
                           R"(BIO\[0x[0-9a-f]+\]:write\(-?\d+, 12\) - memory buffer\n)",
                           R"(BIO\[0x[0-9a-f]+\]:puts\(\) - memory buffer\n)",
                           R"(BIO\[0x[0-9a-f]+\]:gets\(7\) - memory buffer\n)",
                           R"(BIO\[0x[0-9a-f]+\]:ctrl\(11\) - memory buffer\n)",
                           R"(\[DbgDumpMem\] 256/256 bytes BIO data     :)",
                           R"(BIO\[0x[0-9a-f]+\]:read return 5\n)",
                           R"(\[DbgDumpMem\] 3/3 bytes BIO data     :)",
                           R"(BIO\[0x[0-9a-f]+\]:write return -1\n)",
                           R"(BIO\[0x[0-9a-f]+\]:puts return 3\n)",
                           R"(BIO\[0x[0-9a-f]+\]:gets return 4\n)",
                           R"(BIO\[0x[0-9a-f]+\]:ctrl return -2\n)",
                           R"(BIO\[0x[0-9a-f]+\]:bio callback - unknown type \(16\)\n)",
                           R"(BIO\[0x[0-9a-f]+\]:bio callback - unknown type \(153\)\n)"};
    for (const char* line : lines) EXPECT_EQ(Has(r.trace, line), on) << line << "\n" << r.trace;
    // Holds for both ranges: with level 280 off there are no lines, and with it on a memory BIO
    // lacks the descriptor type.
    EXPECT_EQ(r.trace.find("fd="), std::string::npos);
  }
}

}  // namespace
