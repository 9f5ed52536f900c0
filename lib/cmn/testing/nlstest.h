// Test helpers of the catalogue, packed-message and error-handler tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catwriter.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlspack.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace zt {

// Makes `dir` the catalogue directory with a "C" catalogue of `entries`, the
// catalogues closed and the locale "C" for the next NlsOpenCatalog.
inline void UseTestCatalogue(const std::string& dir, const std::vector<CatEntry>& entries) {
  setenv("LC_ALL", "C", 1);
  NlsCloseAll();
  snprintf(cmnPanNls, sizeof cmnPanNls, "%s", dir.c_str());
  WriteLocaleCatalogue(dir, "C", entries);
}

// Renders a copy of a packed message (the renderer works in place); "<NULL>"
// when it cannot be rendered.
inline std::string RenderPacked(const std::string& packed) {
  std::vector<char> copy(packed.begin(), packed.end());
  copy.push_back('\0');
  copy.push_back('\0');
  return Take(NlsFormatPackedMessage(copy.data()));
}

// A de_DE.UTF-8 locale (decimal comma) compiled into a temporary directory for
// LOCPATH, also reachable as "de"; empty when this machine cannot build it.
inline std::string GermanLocaleDir() {
  static TempDir dir;
  static int state = 0;  // 0 unknown, 1 ready, 2 unavailable
  if (state == 0) {
    std::string target = dir.file("de_DE.UTF-8");
    RunInChild([&] {
      execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    std::error_code ec;
    std::filesystem::create_directory_symlink("de_DE.UTF-8", dir.file("de"), ec);
    state = access((target + "/LC_NUMERIC").c_str(), R_OK) == 0 ? 1 : 2;
  }
  return state == 1 ? dir.path() : std::string();
}

}  // namespace zt
