// Catalogue files for tests, written by the common library's catalogue
// writer (cmn/report/nlscatw.h).
#include "catwriter.h"

#include <filesystem>

#include "cmn/report/nlscatw.h"
#include "testsupport.h"

namespace zt {

// Builds message catalogue bytes from a test's entries and writes them to disk, with the locale
// form built on the path form and that on the byte form. PutLe32 works on bytes already in memory.
void PutLe32(std::string& bytes, size_t offset, uint32_t value) {
  // Grows the string with zeros when needed: 2 bytes and offset 4 give 8 bytes.
  if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int k = 0; k < 4; k++) bytes[offset + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

std::string CatalogueBytes(std::vector<CatEntry> entries) {
  std::vector<NlsCatEntry> list;
  for (const CatEntry& e : entries) list.push_back(NlsCatEntry{e.set, e.number, e.text});
  return NlsCatBytes(list.data(), static_cast<int>(list.size()));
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
