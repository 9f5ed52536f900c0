// zeltcatgen: turns the catalogue source (zelt.msg) into the catalogue file
// zelt.cat that the programs read.
//
//   zeltcatgen SOURCE OUTPUT
//
// The source is read line by line (its form is described at its top and in
// README.md).  Every problem is named with its line, and then nothing is
// written: a set outside 0..255, a number outside 0..4294967295, a number
// given twice, a text the reader would cut (over 4095 bytes, or a control
// character: a new line ends a text in the file), a text ending in a blank or tab (write "\ " for a blank that
// belongs to it), and a "%" that does not begin a whole conversion (no
// "%%", no bare argument number, no unknown conversion character): the
// packed messages read every "%" of a text as a conversion.  The file is
// written with the common library's catalogue writer to a temporary name,
// opened again with the library's reader, every text compared with what the
// source says, and only then renamed to OUTPUT.
//
// Exit status: 0 written, 1 the source has problems, 2 the source cannot be
// read or the file cannot be written or read back.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmn/report/nls.h"
#include "cmn/report/nlscatw.h"
#include "cmn/report/nlsfmt.h"
#include "cmn/text/strutil.h"

namespace {

const size_t kTextMax = 4095;

struct Source {
  std::vector<NlsCatEntry> entries;
  std::vector<int> lines;  // the source line of each entry
  int problems = 0;
};

void Problem(Source* src, const char* file, int line, const std::string& what) {
  fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
  src->problems++;
}

// Reads an unsigned decimal number at *p (at least one digit, at most
// `max`); advances *p.  False when there is none or it is too large.
bool ReadNumber(const char** p, unsigned long long max, unsigned long long* value) {
  const char* s = *p;
  unsigned long long v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + static_cast<unsigned>(*s - '0');
    if (v > max) return false;
    s++;
  }
  if (s == *p) return false;
  *p = s;
  *value = v;
  return true;
}

// The text as the reader returns it: escapes resolved.
std::string Unescaped(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  StrUnescapeLine(copy.data());
  return copy.data();
}

// Checks one text; names each problem.
void CheckText(Source* src, const char* file, int line, const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      Problem(src, file, line, "a control character in the text: write it as an escape (\\n, \\t)");
      return;
    }
  }
  if (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    size_t backslashes = 0;
    for (size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; i--) backslashes++;
    if (backslashes % 2 == 0) Problem(src, file, line, "the text ends with a blank: write \"\\ \" if it belongs to it");
  }
  if (text.size() > kTextMax) Problem(src, file, line, "the text is longer than 4095 bytes");
  std::string plain = Unescaped(text);
  NlsPiece piece;
  int ordinal = 0;
  for (const char* p = plain.c_str(); NlsNextPiece(p, ordinal, &piece) > 0; p += piece.consumed) {
    if (!piece.isConversion) {
      if (p[0] == '%') Problem(src, file, line, "a \"%\" that begins no conversion (\"%%\", a final \"%\", too many)");
      continue;
    }
    ordinal++;
    char last = p[piece.consumed - 1];
    if (strchr("diouxXcCpsSfFgGeE", last) == nullptr || piece.conv.argument < 0) {
      Problem(src, file, line,
              "the conversion \"" + std::string(p, static_cast<size_t>(piece.consumed)) + "\" has no conversion character");
    }
  }
}

bool ReadSource(const char* file, Source* src) {
  FILE* f = fopen(file, "re");
  if (f == nullptr) {
    fprintf(stderr, "zeltcatgen: %s: %s\n", file, strerror(errno));
    return false;
  }
  std::map<std::pair<uint32_t, uint32_t>, int> seen;
  long long set = -1;
  std::string line;
  int number = 0;
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) break;
    number++;
    if (line.empty() || line[0] == '#') continue;
    const char* p = line.c_str();
    unsigned long long value = 0;
    if (strncmp(p, "$set ", 5) == 0) {
      p += 5;
      if (!ReadNumber(&p, 255, &value) || (*p != '\0' && *p != ' ')) {
        Problem(src, file, number, "a set is a number from 0 to 255");
        set = -1;
        continue;
      }
      set = static_cast<long long>(value);
      continue;
    }
    if (!ReadNumber(&p, 0xFFFFFFFFull, &value) || (*p != '\0' && *p != ' ')) {
      Problem(src, file, number, "a line is \"$set N\", a comment, or a number and its text");
      continue;
    }
    if (set < 0) {
      Problem(src, file, number, "a message before the first valid \"$set\"");
      continue;
    }
    std::string text = *p == ' ' ? std::string(p + 1) : std::string();
    auto key = std::make_pair(static_cast<uint32_t>(set), static_cast<uint32_t>(value));
    auto [it, fresh] = seen.emplace(key, number);
    if (!fresh) {
      Problem(src, file, number,
              "message " + std::to_string(value) + " of set " + std::to_string(set) + " is given already on line " +
                  std::to_string(it->second));
      continue;
    }
    CheckText(src, file, number, text);
    src->entries.push_back(NlsCatEntry{key.first, key.second, text});
    src->lines.push_back(number);
  }
  bool ok = ferror(f) == 0;
  fclose(f);
  if (!ok) fprintf(stderr, "zeltcatgen: %s: read error\n", file);
  return ok;
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = fclose(f) == 0 && ok;
  return ok;
}

// Opens the written file with the library's reader and compares every text.
bool ReadBack(const std::string& path, const Source& src, const char* file) {
  CatDescriptor* h = catopen(path.c_str(), 0);
  if (h == NLS_CAT_NONE) {
    fprintf(stderr, "zeltcatgen: %s: the written catalogue cannot be opened\n", path.c_str());
    return false;
  }
  bool ok = true;
  char missing[] = "\x01missing";
  for (size_t i = 0; i < src.entries.size(); i++) {
    const NlsCatEntry& e = src.entries[i];
    const char* got = getrawmessage(h, static_cast<int>(e.set), static_cast<int>(e.number), missing);
    if (got == missing || Unescaped(e.text) != got) {
      fprintf(stderr, "%s:%d: the catalogue gives back another text for message %u of set %u\n", file, src.lines[i],
              e.number, e.set);
      ok = false;
    }
  }
  catclose(h);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zeltcatgen SOURCE OUTPUT\n");
    return 2;
  }
  Source src;
  if (!ReadSource(argv[1], &src)) return 2;
  if (src.problems > 0) {
    fprintf(stderr, "zeltcatgen: %d problem(s) in %s; nothing written\n", src.problems, argv[1]);
    return 1;
  }
  std::string bytes = NlsCatBytes(src.entries.data(), static_cast<int>(src.entries.size()));
  std::string temporary = std::string(argv[2]) + ".new";
  if (!WriteAll(temporary, bytes)) {
    fprintf(stderr, "zeltcatgen: %s: %s\n", temporary.c_str(), strerror(errno));
    unlink(temporary.c_str());
    return 2;
  }
  if (!ReadBack(temporary, src, argv[1])) {
    unlink(temporary.c_str());
    return 2;
  }
  if (rename(temporary.c_str(), argv[2]) != 0) {
    fprintf(stderr, "zeltcatgen: %s: %s\n", argv[2], strerror(errno));
    unlink(temporary.c_str());
    return 2;
  }
  return 0;
}
