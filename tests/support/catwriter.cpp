// Catalogue files for tests; see catwriter.h for the layout.
#include "catwriter.h"

#include <algorithm>
#include <filesystem>

#include "testsupport.h"

namespace zt {

void PutLe32(std::string& bytes, size_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
  for (int k = 0; k < 4; k++) bytes[offset + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

std::string CatalogueBytes(std::vector<CatEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CatEntry& a, const CatEntry& b) {
    return a.set != b.set ? a.set < b.set : a.number < b.number;
  });
  std::string out;
  PutLe32(out, 0, 0xEAEBFCFDu);
  PutLe32(out, 4, static_cast<uint32_t>(entries.size()));
  PutLe32(out, 8, 0);
  std::string texts;
  for (size_t i = 0; i < entries.size(); i++) {
    size_t at = 12 + 12 * i;
    PutLe32(out, at, entries[i].set);
    PutLe32(out, at + 4, entries[i].number);
    PutLe32(out, at + 8, static_cast<uint32_t>(texts.size()));
    texts += entries[i].text;
    texts.push_back('\0');
  }
  return out + texts;
}

void WriteCatalogue(const std::string& path, const std::vector<CatEntry>& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, CatalogueBytes(entries));
}

std::string WriteLocaleCatalogue(const std::string& nlsDir, const std::string& locale,
                                 const std::vector<CatEntry>& entries) {
  std::string path = nlsDir + "/" + locale + "/zelt.cat";
  WriteCatalogue(path, entries);
  return path;
}

}  // namespace zt
