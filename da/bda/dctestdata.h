// Test helpers of the data-stream transforms: a key the tests put into the
// test session manager's key store (ids and key as hexadecimal text, made up
// for the tests), hexadecimal text into bytes, and the decompression of a
// compressed object's joined data with the real compression library.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "dcdedae.h"

namespace dct {

inline const std::string kKeyId = "00112233445566778899AABBCCDDEEFF";
inline const std::string kStoreId = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
inline const std::string kKeyHex = "8E3C5A0F17D2B64491AA0C3E5F7B9D21C4E6F80A1B2C3D4E5F60718293A4B5C6";

// The bytes of an even-length hexadecimal text.
inline std::string FromHex(const std::string& hex) {
  std::string b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// The state of one Inflate call (the callbacks carry no context).
struct InflateState {
  const std::string* in = nullptr;
  size_t at = 0;
  std::string out;
};
inline InflateState& Inflating() {
  static InflateState state;
  return state;
}
inline long InflateRead(void* buf, size_t len) {
  InflateState& s = Inflating();
  size_t n = std::min(len, s.in->size() - s.at);
  memcpy(buf, s.in->data() + s.at, n);
  s.at += n;
  return static_cast<long>(n);
}
inline long InflateWrite(const void* buf, size_t len) {
  Inflating().out.append(static_cast<const char*>(buf), len);
  return 1;
}

// The decompressed bytes of `z`; "<failed>" when they do not decompress
// completely.
inline std::string Inflate(const std::string& z) {
  InflateState& s = Inflating();
  s = InflateState{&z, 0, ""};
  return DcDecompress(InflateRead, InflateWrite, PAKK_HANDSHAKE) == DC_COMPLETE ? s.out : "<failed>";
}

}  // namespace dct
