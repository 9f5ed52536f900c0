// Object names and user@host texts: writing, reading back, limits and malformed input.
#include "cmn/id/obstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// These tests pin down the textual layout of object names and user@host texts by writing them,
// reading them back and feeding in malformed input. Write and Read turn the C buffers of the
// interface into a Parts value, so a table row can state input, text and result side by side. Read
// fills its buffers with junk first, which makes a missing clear visible. The failure reasons
// exist only as trace lines, so the malformed cases run under zt::RunTraced and are searched for
// in its trace.
struct Parts {
  int type;
  std::string host, mountpoint, label;
};

// Pieces are passed with c_str(), so this helper cannot send a NULL piece; the mount point test
// calls the function directly for that.
std::string Write(const Parts& p) {
  char out[OBJNAME_MAX + 1];
  EXPECT_EQ(StrToObjectNameEx(p.type, p.host.c_str(), p.mountpoint.c_str(), p.label.c_str(), out), 0);
  return out;
}

// The buffers start as "x" and the type as -99, so an output that the reader fails to clear or set
// shows up in the compared Parts. They are copied whatever the return code is, because callers
// also check the outputs after a failure.
int Read(const char* name, Parts* p) {
  char host[OBJNAME_HOST_MAX + 1] = "x", mount[OBJNAME_MOUNT_MAX + 1] = "x", label[OBJNAME_LABEL_MAX + 1] = "x";
  p->type = -99;
  int rc = StrFromObjectName(&p->type, host, mount, label, name);
  p->host = host;
  p->mountpoint = mount;
  p->label = label;
  return rc;
}

TEST(ObjectNameTest, WriteAndReadBack) {
  const std::string label100(100, 'L');
  struct Case {
    Parts in;
    const char* name;
    Parts back;
  };
  // The rows exercise the order in which delimiters are taken. "/a:b" survives since the host
  // ended at an earlier ':', and the label "a // b" survives since the first " // " has already
  // closed the mount point. "fe80::1" gains brackets in the text and loses them on reading. The
  // width in %02d is a minimum, so 0 gives "00" while 123 and -1 stay as they are.
  const std::vector<Case> cases = {
      {{3, "hostA", "/data", "my label"}, "03 hostA:/data // my label", {3, "hostA", "/data", "my label"}},
      {{3, "fe80::1", "/data", "x"}, "03 [fe80::1]:/data // x", {3, "fe80::1", "/data", "x"}},
      {{123, "h", "/a:b", ""}, "123 h:/a:b // ", {123, "h", "/a:b", ""}},
      {{0, "", "", ""}, "00 : // ", {0, "", "", ""}},
      {{-1, "h", "/", "a // b"}, "-1 h:/ // a // b", {-1, "h", "/", "a // b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.in), c.name);
    Parts back;
    ASSERT_EQ(Read(c.name, &back), 0) << c.name;
    EXPECT_EQ(back.type, c.back.type) << c.name;
    EXPECT_EQ(back.host, c.back.host) << c.name;
    EXPECT_EQ(back.mountpoint, c.back.mountpoint) << c.name;
    EXPECT_EQ(back.label, c.back.label) << c.name;
  }

  // The label is cut at 80 characters, and reads back so.
  std::string name = Write({3, "h", "/d", label100});
  EXPECT_EQ(name, "03 h:/d // " + label100.substr(0, 80));
  Parts back;
  EXPECT_EQ(Read(name.c_str(), &back), 0);
  EXPECT_EQ(back.label.size(), 80u);

  // The whole text is cut at 1184 characters.
  name = Write({3, "h", std::string(2000, 'm'), "x"});
  // The text in front of the mount point, "03 h:", takes 5 characters, so 1179 of the 2000 'm' fit
  // and the " // " and label are lost. Hence this name is checked for size and not read back.
  EXPECT_EQ(name.size(), (size_t)OBJNAME_MAX);
}

TEST(ObjectNameTest, MountPointSeparatorsAreNormalised) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Runs of either separator collapse to one slash and a trailing one is dropped, as "a//b/"
  // becomes "a/b". A mount point made of separators alone keeps one slash, so "///" stays the root
  // and does not turn into an empty text.
  for (const Case& c : {Case{"c:\\x\\\\y", "c:/x/y"}, Case{"/", "/"}, Case{"///", "/"}, Case{"a//b/", "a/b"},
                        Case{"", ""}, Case{"\\\\srv\\share\\", "/srv/share"}}) {
    char out[OBJNAME_MAX + 1];
    EXPECT_EQ(StrToObjectName(1, "h", c.in, "l", out), 0);
    EXPECT_EQ(std::string(out), std::string("01 h:") + c.out + " // l") << c.in;
  }
  char out[OBJNAME_MAX + 1];
  // NULL pieces still leave every delimiter in place, which keeps the text parsable: blank, ':'
  // and " // " with nothing between them.
  StrToObjectName(1, nullptr, nullptr, nullptr, out);
  EXPECT_STREQ(out, "01 : // ");
}

TEST(ObjectNameTest, OnlyGivenOutputsAreWritten) {
  char host[OBJNAME_HOST_MAX + 1];
  // The type is converted only when its output is given, so "xx" passes here while the same name
  // fails in the malformed cases, where Read asks for the type.
  EXPECT_EQ(StrFromObjectName(nullptr, host, nullptr, nullptr, "xx h:/d // l"), 0);  // type not asked for
  EXPECT_STREQ(host, "h");
  EXPECT_EQ(StrFromObjectName(nullptr, nullptr, nullptr, nullptr, "1 h:/d // l"), 0);
}

TEST(ObjectNameTest, MalformedNamesFailWithTheirReason) {
  // Both texts are exactly at their limit: 64 characters of host, and 1 + 1022 = 1023 of mount
  // point. The table uses them unchanged for accepted rows and with one more character for
  // rejected ones.
  const std::string host64(64, 'h'), mount1023 = "/" + std::string(1022, 'm');
  struct Case {
    std::string name;
    const char* reason;  // nullptr: accepted
  };
  // Each length limit appears as a pair, such as a label of 80 accepted and 81 refused: the reader
  // rejects long parts, whereas the writer cuts them. "/data //x" shows that the blank behind the
  // slashes belongs to the delimiter.
  const std::vector<Case> cases = {
      {"nospace", "no type/host delimiter"},
      {"", "no type/host delimiter"},
      {"03 host/data // x", "no host/mpoint delimiter"},
      {"03 [fe80::1:/data // x", "incorrect IPv6 address"},
      {"03 [fe80::1]/data // x", "no host/mpoint delimiter"},
      {"03 host:/data x", "no mpoint/label delimiter"},
      {"03 host:/data //x", "no mpoint/label delimiter"},
      {"03 " + host64 + "h:/d // x", "hostname to long"},
      {"03 [" + host64 + "h]:/d // x", "hostname to long"},
      {"03 h:" + mount1023 + "m // x", "mpoint to long"},
      {"03 h:/d // " + std::string(81, 'l'), "description to long"},
      {"xx h:/d // l", "type fld not in number fmt"},
      {"03 " + host64 + ":/d // x", nullptr},
      {"03 h:" + mount1023 + " // x", nullptr},
      {"03 h:/d // " + std::string(80, 'l'), nullptr},
  };
  auto r = zt::RunTraced([&] {
    for (const Case& c : cases) {
      Parts p;
      int rc = Read(c.name.c_str(), &p);
      // A reason in the row means -1 is expected; a null reason means the name must be accepted.
      EXPECT_EQ(rc, c.reason != nullptr ? -1 : 0) << c.name;
      if (rc != 0) {  // the given outputs stay cleared
        EXPECT_EQ(p.type, 0);
        EXPECT_EQ(p.host + p.mountpoint + p.label, "");
      }
    }
    Parts p;
    // NULL stands outside the table because a std::string cannot hold it; just its return code is
    // checked.
    EXPECT_EQ(Read(nullptr, &p), -1);
    // Failed expectations inside the traced function are handed out through its return value,
    // which the exit code check below picks up.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  for (const Case& c : cases) {
    if (c.reason == nullptr) continue;
    // The expected line repeats the whole name in quotes, so a reason traced for a different row
    // cannot satisfy this one.
    std::string line = "  StrFromObjectName: \"" + c.name + "\": " + c.reason + "\n";
    EXPECT_NE(zt::Unexpected(r).find(line), std::string::npos) << line << r.trace;
  }
}

TEST(ObjectNameTest, DisplayForm) {
  struct Case {
    const char* name;
    int rc;
    const char* display;
  };
  for (const Case& c : {Case{"03 [fe80::1]:/data // x", 0, "[fe80::1]:/data \"x\""},
                        Case{"03 hostA:/a:b // my label", 0, "hostA:/a:b \"my label\""},
                        Case{"03 hostA/a", -1, ""}}) {
    // The junk content proves that a failed parse empties the buffer.
    char out[OBJNAME_MAX + 1] = "junk";
    EXPECT_EQ(StrObjectNameDisplay(out, c.name), c.rc);
    EXPECT_STREQ(out, c.display);
  }
}

TEST(UserHostTest, FormatAndParseBothForms) {
  struct Case {
    const char* user;
    const char* domain;
    const char* host;
    int backslash;
    const char* text;
  };
  for (const Case& c : {Case{"joe", "corp", "client1", 0, "joe.corp@client1"},
                        Case{"joe", "CORP", "client1.example.com", 1, "CORP\\joe@client1.example.com"},
                        Case{"", "", "h", 0, ".@h"}}) {
    char out[USERHOST_MAX + 1];
    // The return value is the length of the whole text, for example 16 for "joe.corp@client1".
    EXPECT_EQ(StrFormatUserHost(out, c.user, c.domain, c.host, c.backslash), (int)strlen(c.text));
    EXPECT_STREQ(out, c.text);
    char user[61], domain[61], host[65];
    // Here the return value is the host's length alone, 7 for "client1". Since 0 means failure,
    // each row needs a host that is not empty.
    EXPECT_EQ(StrParseUserDomainHost(out, user, domain, host), (int)strlen(c.host));
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(domain, c.domain);
    EXPECT_STREQ(host, c.host);
  }
}

TEST(UserHostTest, LongPartsAreCut) {
  std::string u(70, 'u'), d(70, 'd'), h(70, 'h');
  char out[USERHOST_MAX + 1];
  StrFormatUserHost(out, u.c_str(), d.c_str(), h.c_str(), 0);
  // The cut text has 60 + 1 + 60 + 1 + 64 = 186 characters, well under USERHOST_MAX, so the limits
  // of the parts decide and not that of the whole.
  EXPECT_EQ(std::string(out), u.substr(0, 60) + "." + d.substr(0, 60) + "@" + h.substr(0, 64));
  char user[61], domain[61], host[65];
  // This text keeps all 70 characters per part, so the parser must find the delimiters beyond the
  // limits and cut afterwards. The result is 64, the length stored, not the 70 present.
  std::string text = u + "." + d + "@" + h;
  EXPECT_EQ(StrParseUserDomainHost(text.c_str(), user, domain, host), 64);
  EXPECT_EQ(std::string(user), u.substr(0, 60));
  EXPECT_EQ(std::string(domain), d.substr(0, 60));
  EXPECT_EQ(std::string(host), h.substr(0, 64));
}

TEST(UserHostTest, MissingDelimitersGiveZeroAndEmptyOutputs) {
  for (const char* text : {"joe@host", "joe.corp", "CORP\\joe", "", "joe@host.example", static_cast<const char*>(nullptr)}) {
    char user[61] = "x", domain[61] = "x", host[65] = "x";
    EXPECT_EQ(StrParseUserDomainHost(text, user, domain, host), 0) << (text ? text : "NULL");
    EXPECT_STREQ(user, "");
    EXPECT_STREQ(domain, "");
    EXPECT_STREQ(host, "");
  }
}

}  // namespace
