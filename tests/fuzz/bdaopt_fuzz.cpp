// Fuzz target for the backup-side option parser over the words that come
// from outside: an option file and the fields of the session manager's
// MSG_OPTIONS_ADD.  The first byte picks the form: even, the rest is an
// option file read as -read reads it; odd, the rest is the body of a message.
// Its second bit parses at a console (where words and values the parser
// cannot take are refused and counted), else under a session manager.
//
// The parser's file calls stay in a scratch folder: the words that name a
// file for the C library's reader (-read and "<file" lists) are pointed at a
// scratch file, and the calls through the system-call seam (-readrm's open,
// stat and delete, -vol's stat) are redirected to scratch files, so no real
// file is read or deleted.  The parser's exits (-readrm, -resume_point) are
// caught.  A crash, a sanitizer report or a broken rule of the record (the
// section lists out of step, a text of host_mnt not ended) is a finding.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "cmn/app/argvfile.h"
#include "cmn/core/cmnsys.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/nls.h"
#include "fuzzcommon.h"
#include "optwords.h"

namespace {

struct Exit {
  int code;
};

int64_t Quiet(const char*) { return 1; }

std::string scratch;  // option file with a few words
std::string list;     // word file of the lists

// The seam's file calls, redirected to the scratch files.
int (*realOpen)(const char*, int, mode_t);
int (*realStat)(const char*, struct stat*);
int (*realLstat)(const char*, struct stat*);

// The message catalogue is opened for real: read as a catalogue, the
// scratch option file is a damaged one, tried again and traced for every
// warning the parser gives (a few inputs a second instead of thousands).
int ScratchOpen(const char* path, int flags, mode_t mode) {
  size_t n = strlen(path), k = strlen("/" NLS_CAT_FILE);
  if (n >= k && strcmp(path + n - k, "/" NLS_CAT_FILE) == 0) return realOpen(path, flags, mode);
  return realOpen(scratch.c_str(), flags & ~(O_CREAT | O_TRUNC | O_WRONLY | O_RDWR), mode);
}
int ScratchStat(const char* path, struct stat* st) {
  // A path holding "x" counts as existing, any other as missing.
  if (strchr(path, 'x') != nullptr) return realStat(scratch.c_str(), st);
  errno = ENOENT;
  return -1;
}
int ScratchLstat(const char* path, struct stat* st) {
  (void)path;
  return realLstat(scratch.c_str(), st);
}
int NoUnlink(const char* path) {
  (void)path;
  return 0;
}

// Points the words that name a file for the C library's reader at the
// scratch files.
void Tame(std::vector<std::string>* words) {
  for (size_t i = 1; i < words->size(); i++) {
    std::string& w = (*words)[i];
    if (!w.empty() && w[0] == '<') {
      w = w.size() > 1 ? "<" + list : w;
      if (w == "<" && i + 1 < words->size()) (*words)[i + 1] = list;
      continue;
    }
    if (w.empty() || w[0] != '-') continue;
    int id = CliFindOption(w.c_str() + 1, optTab, BDA_OPT_COUNT, nullptr);
    if (id == BDA_OPT_READ && i + 1 < words->size()) (*words)[i + 1] = scratch;
  }
}

void Check() {
  if (opt.sections.count != opt.sectionReal.count) abort();
  if (memchr(host_mnt, '\0', sizeof host_mnt) == nullptr || memchr(hostFromObj, '\0', sizeof hostFromObj) == nullptr)
    abort();
  if (opt.mirror.count % BDA_MIRROR_WORDS != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string file;
  if (scratch.empty()) {
    fz::QuietLogs();
    scratch = fz::ScratchDir() + "/read";
    fz::WriteFile(scratch, reinterpret_cast<const uint8_t*>("-lock -trees /r -sec a=b"), 24);
    list = fz::ScratchDir() + "/list";
    fz::WriteFile(list, reinterpret_cast<const uint8_t*>("/l1 /l2"), 7);
    file = fz::ScratchDir() + "/words";
    ErhSetHooks(Quiet, Quiet);
    optExit = [](int code) { throw Exit{code}; };
    realOpen = cmnSys.open;
    realStat = cmnSys.stat;
    realLstat = cmnSys.lstat;
  }
  if (size == 0) return 0;
  std::vector<std::string> words = fz::OptionWords(data, size, file, "fsbk");
  Tame(&words);
  static const char* const init[] = {"fsbk", "-name", "fuzz", nullptr};
  OptInit(3, const_cast<char**>(init));
  opt.ipcMode = (data[0] & 2) != 0 ? 0 : 1;
  std::vector<const char*> args;
  for (const std::string& w : words) args.push_back(w.c_str());
  CmnSysTable saved = cmnSys;
  cmnSys.open = ScratchOpen;
  cmnSys.stat = ScratchStat;
  cmnSys.lstat = ScratchLstat;
  cmnSys.unlink = NoUnlink;
  try {
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
  } catch (const Exit& e) {
    if (e.code != 3 && e.code != 4) abort();
  }
  // The refusals of a console parse end the run (and are forgotten).
  try {
    if (opt.ipcMode == 0) OptRefuseUnknownWords();
  } catch (const Exit& e) {
    if (e.code != 4) abort();
  }
  cmnSys = saved;
  OptReadEnvironment();
  Check();
  OptFree();
  fz::Clear();
  return 0;
}
