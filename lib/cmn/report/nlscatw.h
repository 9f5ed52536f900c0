// Writing message catalogue files: the bytes of a catalogue in the layout
// that catopen reads (cmn/report/nls.h).  The catalogue generator of the
// build (platform/nls) and the tests make their catalogues with it.
//
// Layout: magic NLS_CAT_MAGIC, the entry count, a reserved word (0), then
// per entry {set, number, text offset} (32-bit little-endian each) sorted by
// set and number, then the text area with each text ended by a NUL.  Texts
// are stored as given: their backslash escapes ("\\n") reach the reader, which
// unescapes them.
#pragma once

#include <cstdint>
#include <string>

// One entry of a catalogue to write.
struct NlsCatEntry {
  uint32_t set;
  uint32_t number;
  std::string text;
};

// The bytes of a catalogue holding the `count` entries at `entries`, sorted
// by set and number (entries of equal set and number keep their order).
// Nothing is checked: a caller that must refuse sets above 255, duplicates
// or texts the reader would cut does so before.  Returns the bytes.
std::string NlsCatBytes(const NlsCatEntry* entries, int count);
