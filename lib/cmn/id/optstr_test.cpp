// Option strings of virtual-machine objects: keys, single values, backup ids and server names.
#include "cmn/id/optstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// These tests feed hand-written option strings to the readers and compare return code and output
// buffers, mostly row by row from tables. Buffers usually start with junk or an earlier value, so
// a reader that forgets to empty its output on failure is caught. The decoder reports bad escapes
// through the process's error mark, which some tests therefore set, check and clear. Where a trace
// line is part of the behaviour, the calls run inside zt::RunTraced.
TEST(OptStrTest, FindInOptStr) {
  struct Case {
    const char* opt;
    const char* key;
    int max;
    int at;  // offset of the value in opt, -1 for NULL
    const char* out;
  };
  // Offsets count from the start of the text: "vmPath='" begins at 15 and is 8 long, so its value
  // is at 23. The rows with a bad escape still return their position, 3, though the output is
  // empty. In these literals \x swallows each hex digit that follows, so the letter behind \x01
  // must not be one; s, q and z are not.
  const std::vector<Case> cases = {
      {"vmName='my vm';vmPath='/dc/vm';", "vmName='", 64, 8, "my vm"},
      {"vmName='my vm';vmPath='/dc/vm';", "vmPath='", 64, 23, "/dc/vm"},
      {"vmName='abcdef';", "vmName='", 3, 8, "abc"},
      {"p='a\x01sb\x01qc\x01\x01';", "p='", 64, 3, "a/b'c\x01"},
      {"p='a\x01zb';", "p='", 64, 3, ""},  // an invalid escape decodes to nothing
      {"p='a\x01';", "p='", 64, 3, ""},
      {"vmName='x';", "vmPath='", 64, -1, ""},
      {"vmName='abc", "vmName='", 64, -1, ""},  // no closing delimiter
      {"", "k='", 64, -1, ""},
      {nullptr, "k='", 64, -1, ""},
  };
  auto r = zt::RunTraced([&] {
    for (const Case& c : cases) {
      char out[256] = "junk";
      const char* at = StrFindInOptStr(c.opt, out, c.key, '\'', c.max);
      // The returned pointer is compared as an offset into the row's own text, with -1 standing
      // for NULL.
      EXPECT_EQ(at == nullptr ? -1 : (int)(at - c.opt), c.at) << (c.opt ? c.opt : "NULL") << " " << c.key;
      EXPECT_STREQ(out, c.out) << (c.opt ? c.opt : "NULL") << " " << c.key;
    }
    // The rows behind the two bad escapes fail before anything is decoded, so the mark survives to
    // this point.
    EXPECT_EQ(ErhGetError(), 8002);  // marked by the decoder for the invalid escapes
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The delimiter, a single quote, is printed as the last character of the line.
  EXPECT_NE(zt::Unexpected(r).find("[StrFindInOptStr] inv_format. src:vmName='abc, delimiter:'\n"),
            std::string::npos)
      << r.trace;
}

TEST(OptStrTest, NamePathUuid) {
  struct Case {
    std::string opt;
    int rc;
    const char* name;
    const char* path;
    const char* uuid;
  };
  // The first rows show that vmInventoryPath wins over vmPath and that the items may come in any
  // order. Of the 50 'u' characters 38 are kept. In the failing rows the outputs read before the
  // missing key keep their values, while a bad escape fails the decoding of the whole text and
  // leaves all three empty.
  const std::vector<Case> cases = {
      {"vmName='vm1';vmInventoryPath='/dc/vm1';vmPath='/x';instanceUUID='5003-aa'", 0, "vm1", "/dc/vm1", "5003-aa"},
      {"instanceUUID='u1';vmPath='/p';vmName='v';", 0, "v", "/p", "u1"},
      {"vmName='a\x01sb';vmPath='\x01sdc';instanceUUID='u'", 0, "a/b", "/dc", "u"},
      {"vmName='v';vmPath='/p';instanceUUID='" + std::string(50, 'u') + "'", 0, "v", "/p",
       "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"},
      {"vmName='v';vmPath='/p';instanceUUID='open", 0, "v", "/p", "open"},  // runs to the end, no further
      {"vmName='v';vmPath='/p';instanceUUID='", 0, "v", "/p", ""},
      {"vmPath='/p';instanceUUID='u'", -1, "", "", ""},
      {"vmName='v';instanceUUID='u'", -1, "v", "", ""},
      {"vmName='v';vmPath='/p'", -1, "v", "/p", ""},
      {"vmName='v\x01z';vmPath='/p';instanceUUID='u'", -1, "", "", ""},
  };
  for (const Case& c : cases) {
    // A foreign mark is set before each call so that the check below can tell whether the function
    // clears it.
    ErhMark(1026, 0, "test", 2, "test", 1);
    char name[65], path[1024], uuid[39];
    EXPECT_EQ(VmOptNamePathUuid(name, path, uuid, c.opt.c_str()), c.rc) << c.opt;
    // The mark is cleared first; an invalid escape leaves the decoder's own mark.
    EXPECT_EQ(ErhGetError(), c.opt.find('\x01') != std::string::npos && c.rc == -1 ? 8002 : 0) << c.opt;
    EXPECT_STREQ(name, c.name) << c.opt;
    EXPECT_STREQ(path, c.path) << c.opt;
    EXPECT_STREQ(uuid, c.uuid) << c.opt;
  }
  // Removes the mark that the last row leaves behind, so that it does not reach later tests.
  ErhClear("test", 1);
}

TEST(OptStrTest, SingleValueReaders) {
  const char* opt =
      "vmName='vm 1';guestDNSName='vm1.example.com';instanceUUID='5003';disks=({name='disk-a';size=1},"
      "{name='disk-b'})";
  // Sized for the largest limit among the readers used here, 80 characters and the NUL.
  char out[81];
  EXPECT_EQ(VmOptName(out, opt), 0);
  EXPECT_STREQ(out, "vm 1");
  EXPECT_EQ(VmOptGuestDns(out, opt), 0);
  EXPECT_STREQ(out, "vm1.example.com");
  EXPECT_EQ(VmOptUuid(out, opt), 0);
  EXPECT_STREQ(out, "5003");
  // This key includes the opening "disks=({", so it is tied to the first entry of the list. The
  // next reader looks for a bare "name='" and arrives at the same disk because that is the first
  // lower-case match in the text.
  EXPECT_EQ(VmOptFirstDisk(out, opt), 0);
  EXPECT_STREQ(out, "disk-a");
  EXPECT_EQ(VmOptDiskName(out, opt), 0);
  EXPECT_STREQ(out, "disk-a");
  EXPECT_EQ(VmOptDiskName(out, "disks=({name='only'})"), 0);  // no ';' behind the value
  EXPECT_STREQ(out, "only");
  // The 100 characters are cut to 80, and they stay in the buffer until the missing key below has
  // to empty it.
  EXPECT_EQ(VmOptName(out, std::string("vmName='" + std::string(100, 'n') + "';").c_str()), 0);
  EXPECT_EQ(std::string(out), std::string(80, 'n'));
  EXPECT_EQ(VmOptUuid(out, "vmName='x';"), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(VmOptName(out, nullptr), -1);
}

TEST(OptStrTest, BackupId) {
  struct Case {
    const char* opt;
    int rc;
    const char* id;
  };
  // The third id contains a quote, which is kept because no line end follows it. In the fifth row
  // a blank and a letter follow the only closing quote, so the id counts as unterminated.
  for (const Case& c : {Case{"run -backupId \"12345\"\n-next", 0, "12345"}, Case{"-backupId \"777\"", 0, "777"},
                        Case{"-backupId \"a\"b\"\n", 0, "a\"b"}, Case{"-backupId \"open", -1, ""},
                        Case{"-backupId \"a\" b", -1, ""}, Case{"-other \"1\"\n", -1, ""}, Case{nullptr, -1, ""}}) {
    char id[65] = "junk";
    EXPECT_EQ(VmOptBackupId(id, c.opt), c.rc) << (c.opt ? c.opt : "NULL");
    EXPECT_STREQ(id, c.id);
  }
}

TEST(OptStrTest, AlternativeVmObjectName) {
  // The label has to contain "Hyplink", and the host esx1 appears behind the ':' of the expected
  // names.
  const char* object = "03 esx1:/vm // Hyplink VM";
  struct Case {
    std::string opt;
    int rc;
    const char* out;
  };
  // The rows that start with this base pass the subtype and UUID checks, so their result depends
  // on the machine name and path items they add.
  const std::string base = "subType='VMWare';instanceUUID='abc-1';";
  const std::vector<Case> cases = {
      {base + "guestDNSName='';guestIPAddress='10.0.0.5';vmName='my vm';displayPath='/dc 1/vm';", 0,
       "10.0.0.5:esx1/dc_1/vm[abc-1]"},
      {base + "guestDNSName='vm.example';guestIPAddress='10.0.0.5';displayPath='/p';", 0, "vm.example:esx1/p[abc-1]"},
      {base + "vmName='';vmPath='/v\tp';", 0, ":esx1/v_p[abc-1]"},  // an empty vmName is accepted
      {base + "displayPath='/p';", -1, ""},
      {base + "vmName='v';", -1, ""},
      {"subType='VMWare';vmName='v';displayPath='/p';", -1, ""},
      {"subType='HyperV';instanceUUID='u';vmName='v';displayPath='/p';", -1, ""},
      {base + "vmName='v';displayPath='/" + std::string(1000, 'p') + "';instanceUUID='" + std::string(300, 'i') +
           "';",
       0, nullptr},  // the first instanceUUID wins: short enough
  };
  for (const Case& c : cases) {
    char out[1185] = "junk";
    EXPECT_EQ(StrToAltVMObjectName(out, object, c.opt.c_str()), c.rc) << c.opt;
    // A null expectation means that the return code alone is compared, which spares writing out
    // the long name.
    if (c.out != nullptr) {
      EXPECT_STREQ(out, c.out) << c.opt;
    }
  }

  // Too long for an object name.
  std::string opt = "subType='VMWare';vmName='v';displayPath='/" + std::string(1000, 'p') + "';instanceUUID='" +
                    std::string(300, 'i') + "';";
  char out[1185];
  // Without the base, the 300-character UUID is the first one found: "v:esx1" with 6, the path
  // with 1001 and the bracketed UUID with 302 make 1309 characters, above the 1184 allowed.
  EXPECT_EQ(StrToAltVMObjectName(out, object, opt.c_str()), -1);
  EXPECT_STREQ(out, "");

  auto r = zt::RunTraced([&] {
    char buf[1185];
    // The option string is complete here, so the label "plain" is the sole reason for the failure,
    // and its trace line is looked for below.
    EXPECT_EQ(StrToAltVMObjectName(buf, "03 esx1:/vm // plain", (base + "vmName='v';displayPath='/p';").c_str()), -1);
    EXPECT_EQ(StrToAltVMObjectName(buf, "not an object name", base.c_str()), -1);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("'plain' is not a virtual environment integration object"),
            std::string::npos)
      << r.trace;
}

TEST(OptStrTest, EsxiServer) {
  char out[65];
  // The item stands between two others, so the value must end at its own closing quote.
  EXPECT_EQ(EsxiFromOptStr(out, "a='1';sourceesx='esx01.example';b='2'"), 0);
  EXPECT_STREQ(out, "esx01.example");
  // The buffer still holds the server name from the call above, which shows that a missing key
  // empties it.
  EXPECT_EQ(EsxiFromOptStr(out, "a='1';"), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
