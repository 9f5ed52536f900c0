// Test helpers of the conflict resolution and what calls it: a fixture over
// the Linux restore layer with a fixture mount table, a tree of options, and
// objects made on disk with a known modification time, with the walk below
// the targets on as in fsrs.  Include once per test program (it includes
// linuxtest.h).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "rda/attrat.h"
#include "rda/conflict.h"
#include "rda/fillmark.h"
#include "rda/linuxtest.h"
#include "rda/madelink.h"
#include "rda/rdaat.h"
#include "rda/rdahlink.h"
#include "rda/rdasel.h"
#include "rda/sysact.h"

namespace ct {

// The modification time every object made here gets.
inline constexpr int64_t kDiskTime = 1000000;

class Conflict : public lt::Layer {
 protected:
  void SetUp() override {
    lt::Layer::SetUp();
    Table({"/dev/sda1 / ext4 rw 0 0"});
    root = dir.path();
    char here[PATH_MAX];
    cwd = getcwd(here, sizeof here) != nullptr ? here : "";
    OldSelTreeNo = -1;
    traverseDirObj = 0;
    // As in fsrs: every object reached below its tree's target.
    RdaAtEnable(1);
  }
  void TearDown() override {
    RdaAtEnable(0);
    traverseDirObj = 0;
    NoOverNameFree();
    RdaMadeLinkFree();
    HardLinkFree();
    SysActFree();
    // What the run noted of its folders (made, refused) goes with it.
    RdaFillMarkReset();
    RdaAttrReset();
    lt::Layer::TearDown();
  }
  // Parses `words` (after the program name) into the option record and
  // makes tree 0 the current one.
  static void Options(std::vector<std::string> words) {
    std::vector<const char*> argv{"fsrs"};
    static std::vector<std::string> kept;
    kept = std::move(words);
    for (const std::string& w : kept) argv.push_back(w.c_str());
    OptParseOptionsR(static_cast<int>(argv.size()), argv.data());
    opt.selTree = 0;
  }
  // The option record of `fsrs words...` alone (no tree of before), the
  // walk and no-overwrite's refused name forgotten.
  static void Only(const std::vector<std::string>& words) {
    OptFree();
    static const char* const args[] = {"fsrs", "-name", "test", nullptr};
    OptInit(3, const_cast<char**>(args));
    Options(words);
    RdaAtFree();
    NoOverNameFree();
  }
  // Sets the modification (and access) time of `path` itself.
  static void Age(const std::string& path, int64_t seconds = kDiskTime) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  void MakeDir(const std::string& path) { mkdir(path.c_str(), 0755); Age(path); }
  void MakeFile(const std::string& path, const std::string& text = "old") { zt::WriteFile(path, text); Age(path); }
  void MakeLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    Age(path);
  }
  // The working directory has not moved.
  void ExpectSameDirectory(const std::string& where) const {
    char here[PATH_MAX];
    EXPECT_EQ(getcwd(here, sizeof here) != nullptr ? std::string(here) : "", cwd) << where;
  }
  // The numbers of the reports so far ("<number>:..."), -1 for a plain text.
  static std::vector<int> ReportNumbers() {
    std::vector<int> numbers;
    for (const rt::Report& r : rt::Reports()) {
      size_t colon = r.text.find(':');
      bool numeric = colon != std::string::npos && colon > 0 &&
                     r.text.find_first_not_of("0123456789") == colon;
      numbers.push_back(numeric ? std::stoi(r.text.substr(0, colon)) : -1);
    }
    return numbers;
  }
  std::string root, cwd;
};

}  // namespace ct
