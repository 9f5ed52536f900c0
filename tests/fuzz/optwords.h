// The option words an agent takes from outside, as the option parsers' fuzz
// targets build them from an input: the first byte picks the form; even,
// the rest is an option file read as -read reads it (written to `file`);
// odd, the rest is the body of a MSG_OPTIONS_ADD message, whose fields are
// the words.  The words follow `program`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmn/app/argvfile.h"
#include "cmn/msg/strmsg.h"
#include "fuzzcommon.h"

namespace fz {

inline std::vector<std::string> OptionWords(const uint8_t* data, size_t size, const std::string& file,
                                            const char* program) {
  std::vector<std::string> words{program};
  if (size == 0) return words;
  if ((data[0] & 1) == 0) {
    WriteFile(file, data + 1, size - 1);
    ArgvVector v;
    ArgvInit(&v, 4);
    ArgvRead(&v, file.c_str());
    for (int i = 0; i < v.count; i++) words.push_back(v.items[i]);
    ArgvFree(&v);
  } else {
    Exact body(data + 1, size - 1);
    StrMsg msg{};
    if (StrParseInitL(&msg, body.get(), body.size()) >= 0)
      for (char* f = StrParseNextL(&msg); f != nullptr; f = StrParseNextL(&msg)) words.push_back(f);
    StrMsgFreeBuffersL(&msg);
  }
  return words;
}

}  // namespace fz
