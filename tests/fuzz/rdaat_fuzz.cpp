// Fuzz target for the restore's walk below its target (rda/rdaat.h): the
// names of the stream and the texts of the links it makes, with links a
// host left in the target, against a jail that also holds an outside folder.
//
// The input is a list of steps: an operation byte, a length byte and that
// many bytes of text.  The name of a step is "/t/" and the text cut at its
// first NUL, restored with -into the jail's target; operations (the byte
// modulo 8): 0 make a directory, 1 make a link as the restore does (the text
// after the first NUL is its target), 2 leave a host's link in the target
// itself (the first component of the name), 3 let the link at the name be
// followed (the conflict resolution kept it; with a text after the NUL,
// the link its look showed, for a folder of the owner its first byte
// picks), 4 make a file, 5 write through the link at the name (-slink;
// with a text after the NUL, a file made through the link its look showed
// and approved), 6 open the directory at the name with the check for a
// swap, 7 forget what is kept for the name.  After the
// steps nothing outside the target has changed: the outside folder holds
// its one file with its contents, the jail holds the target and the
// outside folder only.  A crash, a sanitizer report, a hang or a change
// outside is a finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "fuzzcommon.h"
#include "rda/madelink.h"
#include "rda/rdaat.h"
#include "rda/rdaopt.h"

// Nothing here ends the process; a call would be a finding.
void RdaExit(int) { abort(); }

static int64_t Quiet(const char*) { return 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fz::Jail jail;
  static const std::string& target = jail.target;
  static const bool ready = [] {
    fz::QuietLogs();
    ErhSetHooks(Quiet, Quiet);
    static const char* const args[] = {"fsrs", "-name", "fuzz", nullptr};
    OptInit(3, const_cast<char**>(args));
    const char* words[] = {"fsrs", "-trees", "/t", "-into", target.c_str()};
    OptParseOptionsR(5, words);
    return true;
  }();
  (void)ready;
  jail.Make();
  mkfifo((jail.outside + "/fifo").c_str(), 0644);
  RdaAtEnable(1);

  for (size_t at = 0; at + 2 <= size;) {
    uint8_t op = data[at] % 8, length = data[at + 1];
    at += 2;
    size_t n = length < size - at ? length : size - at;
    std::string text(reinterpret_cast<const char*>(data + at), n);
    at += n;
    size_t nul = text.find('\0');
    std::string rest = nul == std::string::npos ? "" : text.substr(nul + 1);
    std::string name = target + "/t/" + text.substr(0, nul);
    RdaAtName where;
    switch (op) {
      case 0:
        if (RdaAtResolve(name.c_str(), &where)) cmnSys.mkdirat(where.dirfd, where.leaf, 0755);
        break;
      case 1:
        if (RdaAtResolve(name.c_str(), &where) && cmnSys.symlinkat(rest.c_str(), where.dirfd, where.leaf) == 0)
          RdaMadeLinkAdd(name.c_str());
        break;
      case 2: {
        // The host's link: in the target itself, made by name.
        std::string leaf = text.substr(0, text.find_first_of(std::string("/\0", 2)));
        if (!leaf.empty() && leaf != "." && leaf != "..") symlink(rest.c_str(), (target + "/" + leaf).c_str());
        break;
      }
      case 3:
        if (rest.empty()) {
          RdaAtAllowLink(name.c_str());
        } else {
          struct stat link {};
          int f = RdaAtFollow(name.c_str(), O_PATH | O_DIRECTORY, 0, &link);
          if (f >= 0) close(f);
          if (S_ISLNK(link.st_mode)) RdaAtAllowLink(name.c_str(), &link, rest[0] % 2 ? link.st_uid : RDA_ANY_OWNER);
        }
        break;
      case 4: {
        int f = RdaAtOpen(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (f >= 0) close(f);
        break;
      }
      case 5: {
        struct stat link {};
        int f = -1;
        if (rest.empty()) {
          f = RdaAtFollow(name.c_str(), O_WRONLY | O_CREAT, 0600);
        } else if ((f = RdaAtFollow(name.c_str(), O_PATH, 0, &link)) >= 0) {
          close(f);  // a look only
          f = -1;
        } else if (S_ISLNK(link.st_mode)) {
          f = RdaAtFollow(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, nullptr, &link);
        }
        if (f >= 0) {
          struct stat st;
          if (fstat(f, &st) == 0 && S_ISREG(st.st_mode) && write(f, "x", 1) != 1) abort();
          close(f);
        }
        break;
      }
      case 6:
        RdaAtDir(name.c_str(), 1);
        break;
      default:
        RdaAtForget(name.c_str());
        break;
    }
  }
  RdaAtEnable(0);
  RdaMadeLinkFree();
  // Nothing outside the target changed.
  if (!jail.Intact({"victim", "fifo"})) abort();
  fz::Clear();
  return 0;
}
