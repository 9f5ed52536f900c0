// Test helper of the tests that run fsrs as a program: an install tree of
// the agent's own and the environment that points the agent at it.  Include
// once per test program (it includes rdatest.h, which defines RdaExit).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agentrun.h"
#include "catwriter.h"
#include "rda/rdatest.h"
#include "streamcraft.h"
#include "testmaclient.h"
#include "testsupport.h"
#include "treecmp.h"

namespace {

// Every object below `root` (not following links), `root` first.
inline std::vector<std::string> Below(const std::string& root) {
  std::vector<std::string> all{root};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    all.push_back(it->path().string());
  return all;
}

// The permissions (0 to 7) of the owning group's entry within the mask of
// the ACL `value` in the form the kernel keeps ("system.posix_acl_access":
// version 2, then tag and permissions of 16 bits and an id of 32 bits per
// entry, little-endian), -1 when it holds no mask.
inline int AclGroupWithinMask(const std::string& value) {
  int group = -1, mask = -1;
  for (size_t at = 4; at + 8 <= value.size(); at += 8) {
    const int tag = static_cast<unsigned char>(value[at]), perm = static_cast<unsigned char>(value[at + 2]) & 7;
    if (tag == 0x04) group = perm;
    if (tag == 0x10) mask = perm;
  }
  return group >= 0 && mask >= 0 ? (group & mask) : -1;
}

// Whether `path` (not following a final link) has an extended attribute
// whose name holds `part`.
inline bool HasAttribute(const std::string& path, const std::string& part) {
  for (const auto& a : zt::PathAttributes(path))
    if (a.first.find(part) != std::string::npos) return true;
  return false;
}

// The program under test: the build's, or the one ZELT_TEST_FSRS names (to
// run the tests once against another build, such as the code before a fix).
inline const char* FsrsUnderTest() {
  const char* other = getenv("ZELT_TEST_FSRS");
  return other != nullptr && other[0] != '\0' ? other : FSRS_PATH;
}

// An install tree of the agent's own: lbin with scripts, a catalogue whose
// texts show each message's number and arguments, logs; and the environment
// that points the agent at it (test seams) and makes its sleeps return at
// once, noting them in the file "sleeps".
class AgentTree {
 public:
  AgentTree() {
    for (const char* d : {"/opt", "/opt/zelt", "/opt/zelt/lbin", "/opt/zelt/lib", "/opt/zelt/lib/nls", "/etc",
                          "/etc/opt", "/etc/opt/zelt", "/etc/opt/zelt/client", "/etc/opt/zelt/server", "/var",
                          "/var/opt", "/var/opt/zelt", "/var/opt/zelt/log", "/var/opt/zelt/tmp"})
      mkdir((root_.path() + d).c_str(), 0755);
    // Each report on a line of its own.
    std::vector<zt::CatEntry> entries = rt::Catalogue();
    for (zt::CatEntry& e : entries)
      if (e.set != 11) e.text += "\\n";
    zt::WriteLocaleCatalogue(root_.path() + "/opt/zelt/lib/nls", "C", entries);
  }

  // A script in lbin: records BDACC and its arguments in "<name>.seen", then
  // exits with `code`.
  void Script(const std::string& name, int code) {
    std::string path = root_.path() + "/opt/zelt/lbin/" + name;
    zt::WriteFile(path, "#!/bin/sh\necho \"BDACC=$BDACC\" > '" + Seen(name) + "'\nexit " + std::to_string(code) + "\n");
    chmod(path.c_str(), 0755);
  }

  // What the script recorded, "" when it did not run.
  std::string Seen(const std::string& name) const { return root_.file(name + ".seen"); }
  std::string SeenText(const std::string& name) const { return zt::ReadFile(Seen(name)); }

  std::string Sleeps() const { return zt::ReadFile(root_.file("sleeps")); }

  zt::ProgramRun Run(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) const {
    zt::ProgramRun run;
    run.args.push_back(FsrsUnderTest());
    run.args.insert(run.args.end(), words.begin(), words.end());
    run.env = {"ZELT_TEST_ROOT=" + root_.path(),
               "ZELT_TEST_SLEEPS=" + root_.file("sleeps"),
               "LC_ALL=C",
               "LANG",
               "ZR4_IPC_DNSRETRYCOUNT=0",
               "ZR4RUID",
               "ZR4FORCEPOSTEXEC",
               "ZR4FSBKSLEEPBEFORECLOSE",
               "ZR4NOOVERWRITE_TRAVERSEDIROBJ",
               "ZR4DBG",
               "ZR4OPTS",
               "ZR4RDANET",
               "ZR4DABLOCKSIZE",
               "ZR4DABLOCKSPERDA",
               zt::AgentSanitizerEnv()};
    run.env.insert(run.env.end(), env.begin(), env.end());
    return run;
  }

  const zt::TempDir& root() const { return root_; }

  // `words` and the -ma words of a test media agent on this host (started
  // here, one per call) that serves a stream of one empty block: the agent
  // finds no record and the stream ends.
  std::vector<std::string> EmptyStream(std::vector<std::string> words = {}) {
    sc::Stream s(8192);
    s.Pad(100);
    s.PatchBlock(0, 32, 0);
    std::string file = root_.file("empty" + std::to_string(media_.size()));
    zt::WriteFile(file, s.Bytes());
    media_.push_back(std::make_unique<tma::MediaAgent>(
        root_.path(), std::vector<std::string>{"--restore", file, "--bufnum", "2", "--bufsize", "8192"}));
    words.insert(words.end(), {"-ma", "localhost", std::to_string(media_.back()->port())});
    return words;
  }

 private:
  zt::TempDir root_;
  std::vector<std::unique_ptr<tma::MediaAgent>> media_;
};

// Runs `run` on a pseudo-terminal, as nobody (65534) when `nobody` (a child
// drops its ids with setresuid first and passes the result on).  A run
// still going after `timeoutMs` is killed, and the test fails saying so.
inline zt::ChildResult RunAs(const zt::ProgramRun& run, bool nobody, int timeoutMs = zt::kChildTimeoutMs) {
  if (!nobody) return zt::RunInPty(run, timeoutMs);
  static const char kResult[] = "AGENT-RESULT";
  const uid_t kNobodyId = 65534;
  zt::ChildResult outer = zt::RunInChild(
      [&] {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
            setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)
          return 99;
        zt::ChildResult r = zt::RunInPty(run, timeoutMs);
        printf("\n%s %d %d %d\n", kResult, r.exitCode, r.signal, r.timedOut ? 1 : 0);
        fwrite(r.out.data(), 1, r.out.size(), stdout);
        return 0;
      },
      timeoutMs + 60000);
  zt::ChildResult r;
  r.timedOut = outer.timedOut;
  if (outer.timedOut) ADD_FAILURE() << "the child running " << run.args[0] << " as nobody did not end; killed";
  EXPECT_EQ(outer.exitCode, 0) << outer.out << outer.err;
  size_t at = outer.out.find(std::string("\n") + kResult + " ");
  int timedOut = 0;
  if (at == std::string::npos ||
      sscanf(outer.out.c_str() + at + 1 + strlen(kResult), "%d %d %d", &r.exitCode, &r.signal, &timedOut) != 3) {
    ADD_FAILURE() << "no result from the child\n" << outer.out;
    return r;
  }
  r.timedOut = r.timedOut || timedOut != 0;
  if (timedOut != 0) ADD_FAILURE() << run.args[0] << " did not end within " << timeoutMs << " ms and was killed";
  size_t nl = outer.out.find('\n', at + 1);
  r.out = nl == std::string::npos ? "" : outer.out.substr(nl + 1);
  return r;
}

}  // namespace
