// Address patterns.  A pattern is split into its parts first; each part is
// then read on its own as a number, a range of two numbers or a star, so
// that no part can reach into its neighbour.
#include "cmn/cell/cmnaddr.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct PartRules {
  int base;           // 10 or 16
  int maxDigits;      // digits of one number
  uint32_t maxValue;  // 255 or 0xFFFF
};

struct Bounds {
  uint32_t lo;
  uint32_t hi;
  bool star;
};

int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One number of a part: the whole of `text`.
bool ReadNumber(const std::string& text, const PartRules& rules, uint32_t* value) {
  if (text.empty() || (int)text.size() > rules.maxDigits) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = DigitValue(c, rules.base);
    if (d < 0) return false;
    v = v * (uint32_t)rules.base + (uint32_t)d;
  }
  if (v > rules.maxValue) return false;
  *value = v;
  return true;
}

// A number, a range "a-b" with b > a, or "*".
bool ReadPart(const std::string& part, const PartRules& rules, Bounds* out) {
  out->star = false;
  if (part == "*") {
    out->lo = 0;
    out->hi = rules.maxValue;
    out->star = true;
    return true;
  }
  size_t dash = part.find('-');
  if (dash == std::string::npos) {
    if (!ReadNumber(part, rules, &out->lo)) return false;
    out->hi = out->lo;
    return true;
  }
  if (!ReadNumber(part.substr(0, dash), rules, &out->lo)) return false;
  if (!ReadNumber(part.substr(dash + 1), rules, &out->hi)) return false;  // a second '-' fails here
  return out->hi > out->lo;
}

// Splits at every `sep`; empty parts are kept.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

int ParseV4(const std::string& text, uint32_t* lower, uint32_t* upper) {
  static const PartRules rules = {10, 5, 255};
  std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 4) return 0;
  for (size_t i = 0; i < 4; i++) {
    Bounds b;
    if (!ReadPart(parts[i], rules, &b)) return 0;
    if (b.star && lower != nullptr && upper == nullptr) return 0;
    if (lower != nullptr) lower[i] = b.lo;
    if (upper != nullptr) upper[i] = b.hi;
  }
  return 1;
}

// The parts of one side of "::" (empty side: none); false when a part is
// empty, i.e. a single colon at an end or a run of three colons.
bool SplitSide(const std::string& side, std::vector<std::string>* parts) {
  if (side.empty()) return true;
  *parts = Split(side, ':');
  for (const std::string& p : *parts) {
    if (p.empty()) return false;
  }
  return true;
}

int ParseV6(const std::string& text, uint32_t* lower, uint32_t* upper) {
  static const PartRules rules = {16, 4, 0xFFFF};
  std::vector<std::string> parts;
  size_t gap = text.find("::");
  if (gap == std::string::npos) {
    if (!SplitSide(text, &parts) || parts.size() != 8) return 0;
  } else {
    if (text.find("::", gap + 2) != std::string::npos) return 0;
    std::vector<std::string> left, right;
    if (!SplitSide(text.substr(0, gap), &left) || !SplitSide(text.substr(gap + 2), &right)) return 0;
    if (left.size() + right.size() > 7) return 0;
    parts = left;
    parts.resize(8 - right.size(), "0");
    parts.insert(parts.end(), right.begin(), right.end());
  }
  for (size_t i = 0; i < 8; i++) {
    Bounds b;
    if (!ReadPart(parts[i], rules, &b)) return 0;
    if (b.star && (lower == nullptr || upper == nullptr)) continue;
    if (lower != nullptr) lower[i] = b.lo;
    if (upper != nullptr) upper[i] = b.hi;
  }
  return 2;
}

}  // namespace

int CmnParseAddressPattern(const char* pattern, uint32_t* lower, uint32_t* upper, int capacity) {
  if (pattern == nullptr) return 0;
  std::string text = pattern;
  if (text.find('.') != std::string::npos && capacity >= 4) return ParseV4(text, lower, upper);
  bool noOutputs = lower == nullptr && upper == nullptr;
  if (text.find(':') != std::string::npos && (noOutputs || capacity >= 8)) return ParseV6(text, lower, upper);
  return 0;
}
