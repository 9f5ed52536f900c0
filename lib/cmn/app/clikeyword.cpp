// Keyword matching for option words and console commands.
//
// A keyword is written in lower case; a "[" in it marks where the required
// prefix ends.  Words match case-insensitively (only the word's letters are
// lowered).  A word "no_<rest>" asks for the negation of a negatable row.
#include <cstring>

#include "cmn/app/clikeyword.h"
#include "cmn/trace/dbg.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/clikeyword.cpp#1 $";

// The word has ended at keyword position k: a match when the keyword has
// ended too or its required prefix is complete.
static int WordEnded(const char* k, bool prefixDone) { return (*k == '\0' || *k == '[' || prefixDone) ? 1 : 0; }

int CliMatchKeyword(const char* word, const char* keyword) {
  const char* w = word != nullptr ? word : "";
  const char* k = keyword != nullptr ? keyword : "";
  bool prefixDone = false;
  char last = '\0';
  for (;;) {
    if (*k == '[') {
      prefixDone = true;
      k++;
      continue;
    }
    if (*w == '\0') return WordEnded(k, prefixDone);
    char c = *w;
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (*k != '\0' && c == *k) {
      last = *w;
      w++;
      k++;
      continue;
    }
    // Behind a ":" the word carries a value.
    if (last == ':') return WordEnded(k, prefixDone);
    return 0;
  }
}

int CliFindOption(const char* word, const CliKeyword* table, int count, int* negated) {
  const char* w = word != nullptr ? word : "";
  bool negate = false;
  // "no_vss" is a keyword of its own in the backup agents' table.
  if (strcmp(w, "no_vss") != 0 && (w[0] == 'n' || w[0] == 'N') && (w[1] == 'o' || w[1] == 'O') && w[2] == '_' &&
      w[3] != '\0') {
    negate = true;
    w += 3;
  }
  int found = -1;
  bool counted = false;
  for (int i = 0; table != nullptr && i < count; i++) {
    if (!CliMatchKeyword(w, table[i].keyword)) continue;
    if (negate && !(table[i].flags & CLI_NEGATABLE)) continue;
    if (counted) {
      DbgPlain(30, "[%s] '%s' is ambiguous", "CliFindOption", w);
      return -2;
    }
    counted = true;
    found = table[i].id;
  }
  if (negated != nullptr) *negated = negate ? 1 : 0;
  return found;
}

int CliFindArgOption(int argc, const char* const* argv, const CliKeyword* table, int count, int id, int* negated) {
  for (int i = 0; argv != nullptr && i < argc; i++) {
    if (argv[i] == nullptr || argv[i][0] != '-') continue;
    int neg = 0;
    if (CliFindOption(argv[i] + 1, table, count, &neg) == id) {
      if (negated != nullptr) *negated = neg;
      return i;
    }
  }
  return -1;
}

int CliHasValue(int index, int argc, const char* const* argv) {
  if (argv == nullptr || index < -1 || index + 1 >= argc || argv[index + 1] == nullptr) return 0;
  return argv[index + 1][0] != '-' ? 1 : 0;
}
