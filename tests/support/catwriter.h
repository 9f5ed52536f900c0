// Writes message catalogue files for tests: catalogues whose texts show what
// a test wants to see (numbers and arguments), in the layout of
// cmn/report/nlscatw.h (sorted by set and number, texts stored as given, so
// backslash escapes ("\\n") reach the reader unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

struct CatEntry {
  uint32_t set;
  uint32_t number;
  std::string text;
};

// The bytes of a catalogue holding `entries` (sorted here by set and number).
std::string CatalogueBytes(std::vector<CatEntry> entries);

// Writes CatalogueBytes(entries) to `path`, creating its directories.
void WriteCatalogue(const std::string& path, const std::vector<CatEntry>& entries);

// Writes <nlsDir>/<locale>/zelt.cat and returns its path.
std::string WriteLocaleCatalogue(const std::string& nlsDir, const std::string& locale,
                                 const std::vector<CatEntry>& entries);

// Little-endian 32-bit word at `offset` of `bytes` (for damaging a file on purpose).
void PutLe32(std::string& bytes, size_t offset, uint32_t value);

}  // namespace zt
