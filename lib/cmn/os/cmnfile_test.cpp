// Whole-file reading and writing: missing files, UTF-16 conversion, failures marked 1012, appending.
#include "cmn/os/cmnfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

// Checks the file functions against real temporary files and, at the end, against injected
// system-call faults. Calls expected to fail mostly run inside zt::ChildChecks, whose exit code
// and captured trace the parent then examines, so that marks and log output can be tested per
// case. Inside the child the checks look at the marked code, the function that marked it and the
// errno kept with it. The tests share no files: each makes its own temporary directory.
const char kTag[] = "$Id: /src/lib/cmn/cmnfile_test.cpp#1 $";

TEST(CmnFileTest, MissingFileGives1005AndMarks1012Quietly) {
  zt::TempDir dir;
  auto r = zt::ChildChecks([&] {
    // Starts at a value that is neither the 0 stored on entry nor the code for a missing file, so
    // the check below proves that the function wrote it.
    int64_t len = -1;
    EXPECT_EQ(CmnGetFile(dir.file("missing").c_str(), &len, 0), nullptr);
    EXPECT_EQ(len, CMN_ERR_NOFILE);
    EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
    EXPECT_EQ(ErhGetErrorPtr()->sysErrno, ENOENT);
    EXPECT_EQ(CmnGetFileString(dir.file("missing").c_str()), nullptr);
  });
  EXPECT_EQ(r.exitCode, 0);
  // An empty result proves the quiet part: neither of the two failed reads left an unexpected
  // trace.
  EXPECT_EQ(zt::Unexpected(r), "");
}

TEST(CmnFileTest, ReadsWholeFilesWithTwoNuls) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("empty"), "");
  int64_t len = -1;
  // Flag 1 asks for UTF-16 conversion, so this also covers an empty buffer passing through the
  // converter: with no byte-order mark it must come back empty.
  char* buf = CmnGetFile(dir.file("empty").c_str(), &len, 1);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '\0');
  safe_free(buf, kTag, __LINE__);

  // The explicit count keeps the embedded NUL; built from the bare literal, the string would end
  // after "a".
  std::string data("a\0b\nc", 5);
  zt::WriteFile(dir.file("data"), data);
  buf = CmnGetFileLen(dir.file("data").c_str(), &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 5);
  // Compares 7 bytes, the 5 of the file and both terminators, which is exactly the size of the
  // allocated block.
  EXPECT_EQ(std::string(buf, 7), data + std::string(2, '\0'));
  safe_free(buf, kTag, __LINE__);
}

TEST(CmnFileTest, Utf16TextIsConvertedOnlyWhenAsked) {
  zt::TempDir dir;
  // "Aé€" with a byte-order mark, little- and big-endian, and a pair of surrogates.
  std::string le(
      "\xFF\xFE"
      "A\0\xE9\0\xAC\x20"
      "\x3D\xD8\x00\xDE",
      12);
  std::string be(
      "\xFE\xFF"
      "\0A\0\xE9\x20\xAC",
      8);
  zt::WriteFile(dir.file("le"), le);
  zt::WriteFile(dir.file("be"), be);
  char* text = CmnGetFileString(dir.file("le").c_str());
  ASSERT_NE(text, nullptr);
  // The pair D83D DE00 must come out as the single character U+1F600 in four bytes, F0 9F 98 80,
  // not as two separately converted halves.
  EXPECT_STREQ(text, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  safe_free(text, kTag, __LINE__);
  text = CmnGetFileString(dir.file("be").c_str());
  ASSERT_NE(text, nullptr);
  // The same three characters in the other byte order give the same text, so the mark decides how
  // units are read.
  EXPECT_STREQ(text, "A\xC3\xA9\xE2\x82\xAC");
  safe_free(text, kTag, __LINE__);

  int64_t len = 0;
  // Without the flag even a marked file stays as it is, so the length includes the 2-byte mark.
  char* raw = CmnGetFileLen(dir.file("le").c_str(), &len);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(len, 12);
  EXPECT_EQ(std::string(raw, 12), le);
  safe_free(raw, kTag, __LINE__);
}

TEST(CmnFileTest, UnreadablePathMarks1012OverTheFailedStep) {
  zt::TempDir dir;  // a directory opens for reading but cannot be read
  auto r = zt::ChildChecks([&] {
    EXPECT_EQ(CmnGetFile(dir.path().c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
    // Restating 1026 as 1012 changes the code only: the marking function and the errno of the
    // failed read must survive it.
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "CmnGetFile");
    EXPECT_EQ(ErhGetErrorPtr()->sysErrno, EISDIR);
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(zt::Unexpected(r).find("[CmnGetFile] read(" + dir.path() + ") failed, errno=[21] "), std::string::npos)
      << r.err;

  zt::WriteFile(dir.file("f"), "x");
  // Using a regular file as a directory gives ENOTDIR (20), not ENOENT, so this open failure has
  // to be traced, unlike that of a missing file.
  r = zt::ChildChecks([&] { EXPECT_EQ(CmnGetFile((dir.file("f") + "/x").c_str(), nullptr, 0), nullptr); });
  EXPECT_NE(zt::Unexpected(r).find("[CmnGetFile] open(" + dir.file("f") + "/x) failed, errno=[20] "),
            std::string::npos);
}

// Loses the right to read `path` in this (child) process: root gives up its
// rights (the test directory is 0700 and root's), anyone else finds the file
// at mode 0.
bool LoseReadAccess(const std::string& path) {
  // The group goes first: once the user id has been given up, the process may no longer change its
  // group.
  if (geteuid() == 0) return setgid(65534) == 0 && setuid(65534) == 0;
  return chmod(path.c_str(), 0) == 0;
}

TEST(CmnFileTest, PermissionDeniedIsTracedAndMarked) {
  zt::TempDir dir;
  std::string f = dir.file("secret");
  zt::WriteFile(f, "s");
  // Without its rights the child cannot reach the test's own log folder, and
  // the shared log would fall back to the machine's /tmp: give it a folder
  // of its own that anyone may write.
  char logDir[] = "/tmp/zt-log.XXXXXX";
  ASSERT_NE(mkdtemp(logDir), nullptr);
  // mkdtemp creates the folder with mode 0700, which would shut out the child after it changes its
  // user.
  chmod(logDir, 0777);
  auto r = zt::ChildChecks([&] {
    // Set in the child only, and before the rights are dropped, so the parent keeps its own log
    // folder.
    snprintf(cmnPanLog, sizeof cmnPanLog, "%s", logDir);
    // The reads below mean nothing if the rights are still there, so a failure here leaves the
    // lambda at once.
    ASSERT_TRUE(LoseReadAccess(f));
    EXPECT_EQ(ZR4_OpenFile(f.c_str(), 0, 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(CmnGetFile(f.c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
    EXPECT_EQ(ErhGetErrorPtr()->sysErrno, EACCES);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(zt::Unexpected(r).find("[ZR4_OpenFile] open(" + f + ") failed, errno=[13] Permission denied"),
            std::string::npos);
  EXPECT_NE(zt::Unexpected(r).find("[CmnGetFile] open(" + f + ") failed, errno=[13] "), std::string::npos);
  std::error_code ec;
  // The folder lies outside the TempDir and has to be removed by hand; the error_code form reports
  // failure without throwing.
  std::filesystem::remove_all(logDir, ec);
}

TEST(CmnFileTest, ReadByHandleNeedsTheWholeFile) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("f"), "hello");
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  int64_t len = 0;
  // This first read moves the position to 5, the end of the file, which sets up the short read in
  // the child: fstat still says 5 but 0 bytes arrive.
  char* buf = CmnGetFileByHandle(fd, "f", &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(len, 5);
  safe_free(buf, kTag, __LINE__);
  auto r = zt::ChildChecks([&] {
    EXPECT_EQ(CmnGetFileByHandle(fd, "f", &len), nullptr);  // at the end: short read
    EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "CmnGetFileByHandle");
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(zt::Unexpected(r).find("read(size mismatch. stat:5; read:0; path:f) failed"), std::string::npos) << r.err;
  close(fd);
  r = zt::ChildChecks([&] {
    // Descriptor -1 makes fstat fail with EBADF (9) before any buffer exists; the marked name
    // differs from that of the short read above.
    EXPECT_EQ(CmnGetFileByHandle(-1, "gone", &len), nullptr);
    EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "CmnGetAsciiFileByHandle");
  });
  EXPECT_NE(zt::Unexpected(r).find("CmnGetFileByHandle: fstat() failed, errcode=9 [file=gone]"), std::string::npos);
}

TEST(CmnFileTest, PutFileWritesTruncatesAndAppends) {
  zt::TempDir dir;
  std::string f = dir.file("out");
  // Fixes the umask so that the mode check below does not depend on the environment: 0644 with 022
  // masked out stays 0644.
  mode_t old = umask(022);
  // With the option bit, length 0 is replaced by strlen, so 4 bytes are written.
  EXPECT_EQ(CmnPutFile(f.c_str(), "text", 0, 0644 | CMN_PUTFILE_STRLEN), 0);
  EXPECT_EQ(zt::ReadFile(f), "text");
  EXPECT_EQ(CmnPutFile(f.c_str(), "text", 0, 0644), 0);  // length 0 without bit 33
  EXPECT_EQ(zt::ReadFile(f), "");
  // Only the first 3 of 6 characters go out; the append then adds 2 of 3, giving "abc" + "xy".
  EXPECT_EQ(CmnPutFileSimple(f.c_str(), "abcdef", 3), 0);
  EXPECT_EQ(CmnPutFile(f.c_str(), "xyz", 2, CMN_PUTFILE_APPEND), 0);
  EXPECT_EQ(zt::ReadFile(f), "abcxy");
  // Mode 0 needs a file that does not exist yet, because the default of 0644 takes effect only on
  // creation.
  EXPECT_EQ(CmnPutFile(dir.file("m").c_str(), "m", 1, 0), 0);
  umask(old);
  struct stat sb;
  ASSERT_EQ(stat(dir.file("m").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  int fd = CmnPutFileOpen(dir.file("o").c_str(), 0);
  ASSERT_GE(fd, 0);
  // The descriptor must not survive an exec, or child programs would inherit the open file.
  EXPECT_EQ(zt::OpenAfterExec(fd), 0);
  EXPECT_EQ(CmnPutFileByHandle(fd, "o", "12", 2, 0), 0);
  close(fd);

  auto r = zt::ChildChecks([&] {
    // Opening can create a file but not its missing parent directory, so the failure is marked by
    // the open step and nothing is written.
    EXPECT_EQ(CmnPutFile(dir.file("no/such").c_str(), "x", 1, 0), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "CmnPutFileOpen");
  });
  EXPECT_EQ(r.exitCode, 0);
  r = zt::ChildChecks([&] {
    // Nothing was written before the EBADF, so the plain message with errno 9 is expected, not the
    // one with two sizes.
    EXPECT_EQ(CmnPutFileByHandle(-1, "bad", "x", 1, 0), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "CmnPutFileByHandle");
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(zt::Unexpected(r).find("[CmnPutFileByHandle] write(bad) failed, errno=[9] "), std::string::npos);
}

// System-call faults under whole-file reading and writing: the result, the
// file afterwards, the function that marked and the errno it kept, the trace.
struct WholeFileFault {
  const char* what;
  // Arms the faults just before the call under test.
  std::function<void(zt::SysFaults&)> plan;
  bool put;               // CmnPutFile of "abcdef", else CmnGetFile of a file holding it
  bool ok;                // the call succeeds (and the file holds, or the read gave, "abcdef")
  const char* file;       // what the file holds after a failed put (NULL: not checked)
  const char* markedBy;   // the function that marked the failure
  // Compared only when the call is expected to fail, so successful cases leave it at 0.
  int markedErrno;
  const char* trace;      // a level -2 text expected ("": none at all)
};

TEST(CmnFileTest, SystemCallFaults) {
  using Id = CmnSysId;
  // Take the full disk: the first write accepts 2 of 6 bytes and the next fails with ENOSPC, so
  // the file holds "ab" and the trace gives both sizes. In the plain failed write nothing gets
  // through, and the file is empty because the open had already created it.
  const WholeFileFault cases[] = {
      {"interrupted writes are resumed", [](zt::SysFaults& f) { f.Interrupt(Id::write, 2); }, true, true, nullptr,
       nullptr, 0, ""},
      {"short writes are completed", [](zt::SysFaults& f) { f.Short(Id::write, 2, 1, 2); }, true, true, nullptr,
       nullptr, 0, ""},
      {"a full disk after part of the data is reported with its errno",
       [](zt::SysFaults& f) { f.Short(Id::write, 2).Fail(Id::write, ENOSPC, 2); }, true, false, "ab",
       "CmnPutFileByHandle", ENOSPC, "Size mismatch: size=6, writeSize=2"},
      {"a failed write", [](zt::SysFaults& f) { f.Fail(Id::write, EIO); }, true, false, "", "CmnPutFileByHandle", EIO,
       "[CmnPutFileByHandle] write("},
      {"a failed create", [](zt::SysFaults& f) { f.Fail(Id::open, EDQUOT); }, true, false, nullptr, "CmnPutFileOpen",
       EDQUOT, "[CmnPutFileOpen] open("},
      {"interrupted reads are resumed", [](zt::SysFaults& f) { f.Interrupt(Id::read, 2); }, false, true, nullptr,
       nullptr, 0, ""},
      {"a short read is continued, not taken for the whole file",
       [](zt::SysFaults& f) { f.Short(Id::read, 2); }, false, true, nullptr, nullptr, 0, ""},
      {"a failed read", [](zt::SysFaults& f) { f.Short(Id::read, 2).Fail(Id::read, EIO, 2); }, false, false, nullptr,
       "CmnGetFile", EIO, "[CmnGetFile] read("},
      {"a failed fstat", [](zt::SysFaults& f) { f.Fail(Id::fstat, EOVERFLOW); }, false, false, nullptr,
       "CmnGetAsciiFile", EOVERFLOW, "[CmnGetFile] fstat("},
      {"a failed open", [](zt::SysFaults& f) { f.Fail(Id::open, EMFILE); }, false, false, nullptr, "CmnGetFile", EMFILE,
       "[CmnGetFile] open("},
  };
  for (const WholeFileFault& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    std::string f = dir.file("f");
    // Only reads need a file beforehand; a put has to create its own.
    if (!c.put) zt::WriteFile(f, "abcdef");
    auto r = zt::ChildChecks([&] {
      // Taken before the call and compared afterwards, so a descriptor left open on a success or
      // failure path shows up as a difference.
      std::set<int> before = zt::OpenFds();
      bool ok;
      std::string got;
      {
        // Lives in its own block so that the faults are gone before the error and descriptor
        // checks make system calls of their own.
        zt::SysFaults faults;
        c.plan(faults);
        if (c.put) {
          ok = CmnPutFile(f.c_str(), "abcdef", 6, 0) == 0;
        } else {
          int64_t len = -1;
          char* text = CmnGetFile(f.c_str(), &len, 0);
          ok = text != nullptr;
          if (ok) got.assign(text, (size_t)len);
          safe_free(text, kTag, __LINE__);
        }
        // Guards against an empty pass: if the planned fault never struck, a successful call would
        // prove nothing.
        EXPECT_GT(faults.Injected(), 0);
      }
      EXPECT_EQ(ok, c.ok);
      if (ok && !c.put) {
        EXPECT_EQ(got, "abcdef");
      }
      if (!ok) {
        EXPECT_EQ(ErhGetError(), CMN_ERR_FILE);
        EXPECT_STREQ(ErhGetErrorPtr()->markFunction, c.markedBy);
        EXPECT_EQ(ErhGetErrorPtr()->sysErrno, c.markedErrno);
      }
      EXPECT_EQ(zt::OpenFds(), before);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (c.put && c.ok) {
      // Retried writes must neither drop nor repeat bytes, so the whole content is compared, not
      // just the return value.
      EXPECT_EQ(zt::ReadFile(f), "abcdef");
    }
    if (c.file != nullptr) {
      EXPECT_EQ(zt::ReadFile(f), c.file);
    }
    // Needs its own branch, because searching for an empty text succeeds in any output and would
    // hide an unwanted trace.
    if (*c.trace == '\0') {
      EXPECT_EQ(zt::Unexpected(r), "");
    } else {
      EXPECT_NE(zt::Unexpected(r).find(c.trace), std::string::npos) << zt::Unexpected(r);
    }
  }
}

}  // namespace
