// Fuzz target for the restore agents' option parser over the words that come
// from outside: an option file (-read) and the fields of the session
// manager's MSG_OPTIONS_ADD.  The first byte picks the form: even, the rest
// is an option file read as -read reads it; odd, the rest is the body of a
// message; its second bit parses as the raw-volume agent does, its third at
// a console (where an option without its value, or with one it cannot take,
// is refused too).  The parser's exits (RdaExit for a refused word) are caught; words
// that would end the process (-help) or name a file to read are kept out or
// pointed at a scratch file.  A crash, a sanitizer report or a broken rule of
// the record (a tree path not ending in "/", a count beyond its list) is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/app/argvfile.h"
#include "cmn/msg/strmsg.h"
#include "fuzzcommon.h"
#include "optwords.h"
#include "rda/rdamain.h"
#include "rda/rdaopt.h"

namespace {

struct Exit {
  int code;
};

int64_t Quiet(const char*) { return 1; }

// Keeps `words` away from the process's files and from its end; false when
// the input is not to be parsed.
bool Tame(std::vector<std::string>* words, const std::string& scratch) {
  for (size_t i = 1; i < words->size(); i++) {
    const std::string& w = (*words)[i];
    if (w.empty() || w[0] != '-') continue;
    int id = CliFindOption(w.c_str() + 1, optTab, RDA_OPT_COUNT, nullptr);
    if (id == RDA_OPT_HELP) return false;
    if (id == RDA_OPT_READ && i + 1 < words->size()) (*words)[i + 1] = scratch;
  }
  return true;
}

void Check() {
  for (const RdaTreeList* l : {&opt.trees}) {
    if (l->count < 0 || l->count > l->limit) abort();
    for (int i = 0; i < l->count; i++) {
      const RdaTree& t = l->entries[i];
      size_t n = strlen(t.path);
      if (n == 0 || t.path[n - 1] != '/') abort();
      if (t.exclude.count > t.exclude.capacity || t.only.count > t.only.capacity || t.skip.count > t.skip.capacity)
        abort();
    }
  }
  for (const RdaNameList* l : {&opt.files, &opt.sections})
    if (l->count < 0 || l->count > l->limit) abort();
  for (int i = 0; i < opt.sections.count; i++)
    if (opt.sections.entries[i].name == nullptr || opt.sections.entries[i].flag != 1) abort();
  for (int i = 0; i < opt.files.count; i++)
    if (strlen(opt.files.entries[i].name) > RDA_FILE_NAME_MAX) abort();
}

}  // namespace

// The parser leaves here for a refused word; the harness takes the code.
void RdaExit(int code) { throw Exit{code}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string scratch;
  static std::string file;
  if (scratch.empty()) {
    fz::QuietLogs();
    scratch = fz::ScratchDir() + "/read";
    fz::WriteFile(scratch, reinterpret_cast<const uint8_t*>("-lock -trees /r"), 15);
    file = fz::ScratchDir() + "/words";
    ErhSetHooks(Quiet, Quiet);
  }
  if (size == 0) return 0;
  std::vector<std::string> words = fz::OptionWords(data, size, file, "fsrs");
  if (!Tame(&words, scratch)) return 0;
  static const char* const init[] = {"fsrs", "-name", "fuzz", nullptr};
  OptInit(3, const_cast<char**>(init));
  // The raw-volume agent's section words on every other input.
  optRawSections = (data[0] & 2) != 0;
  opt.ipcMode = (data[0] & 4) != 0 ? 0 : 1;
  std::vector<const char*> args;
  for (const std::string& w : words) args.push_back(w.c_str());
  try {
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
  } catch (const Exit& e) {
    if (e.code != 4) abort();
  }
  Check();
  OptFree();
  fz::Clear();
  return 0;
}
