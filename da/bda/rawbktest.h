// Test helpers of dvbk's tests: the catalogue with the sections' messages
// (each showing its number and arguments) and device contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bda/bdatest.h"

namespace rbt {

// bt::Catalogue with the messages of the sections and the profile.
inline std::vector<zt::CatEntry> Catalogue() {
  std::vector<zt::CatEntry> c = bt::Catalogue();
  c.insert(c.end(), {{81, 302, "302:%s"},
                     {81, 303, "303:%s"},
                     {81, 304, "304:%s"},
                     {81, 305, "305:%s|%s"},
                     {81, 306, "306:%s"},
                     {81, 314, "314:%d|%s|%s"},
                     {81, 315, "315:%s"},
                     {11, 2052, "MB"}});
  return c;
}

// Device bytes that differ from block to block and within each block; with
// `seed` 0 they compress well, otherwise hardly at all.
inline std::string Pattern(size_t n, uint32_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    if (seed == 0) {
      s[i] = static_cast<char>("raw volume "[i % 11] + i / 4096 % 3);
    } else {
      seed = seed * 1103515245u + 12345u;
      s[i] = static_cast<char>(seed >> 16);
    }
  }
  return s;
}

}  // namespace rbt
