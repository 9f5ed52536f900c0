// Test helpers of the data-stream transforms: a key the tests put into the
// test session manager's key store (ids and key as hexadecimal text, made up
// for the tests), hexadecimal text into bytes, the compression of data and
// the decompression of a compressed object's joined data and the decryption of an object's data
// under its encryption record, with the real libraries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dcdedae.h"
#include "zr4df/darec.h"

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

// `n` bytes that do not compress (a linear congruential sequence from
// `seed`).
inline std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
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

// `data` compressed by the compression library, as the data records of a
// compressed object carry it; "<failed>" when the library fails.
inline std::string Deflate(const std::string& data) {
  InflateState& s = Inflating();
  s = InflateState{&data, 0, ""};
  return DcCompress(InflateRead, InflateWrite) == 1 ? s.out : "<failed>";
}

// A key callback that gives the key above for its ids, as the key store
// would; anything else fails.
inline int StoreKey(int, char*, DaeKeyInfo* info, int action, void*) {
  if (action != DAE_ACTION_BY_KEYID || FromHex(kKeyId) != std::string(reinterpret_cast<char*>(info->keyId), 16) ||
      FromHex(kStoreId) != std::string(reinterpret_cast<char*>(info->storeId), 16))
    return -1;
  info->keyType = 1;
  info->keyFlag = 0;
  std::string key = FromHex(kKeyHex);
  memcpy(info->key, key.data(), key.size());
  return DAE_KEYINFO_KEY_REPLY;
}

// `data` decrypted the restore's way: the encryption record's bytes `raw`
// (host order) name the key and initialisation vector, which a restore
// context gets through `keyInfo` on `handle`.
inline std::string Decrypt(const std::string& raw, std::string data, DaeKeyInfoFn keyInfo = StoreKey,
                           int handle = -1) {
  DaEncryptRecord e{};
  if (raw.size() < DA_ENCRYPT_SIZE) return "";
  DaEncryptRecGet(reinterpret_cast<const unsigned char*>(raw.data()), &e);
  unsigned char meta[DAE_META_LEN] = {};
  meta[DAE_META_TYPE] = static_cast<unsigned char>(e.encType);
  memcpy(meta + DAE_META_ITEM1, raw.data() + e.item2Off, DAE_META_ITEM_LEN);
  memcpy(meta + DAE_META_ITEM2, raw.data() + e.item1Off, DAE_META_ITEM_LEN);
  memcpy(meta + DAE_META_ITEM3, raw.data() + e.item3Off, DAE_META_ITEM_LEN);
  DaeStartRecord start{};
  start.type = DAE_TYPE_AES256;
  start.version = DAE_START_VERSION;
  start.mode = DAE_MODE_RESTORE;
  start.keyInfo = keyInfo;
  void* ctx = DaeInit(&start);
  EXPECT_NE(ctx, nullptr);
  if (ctx == nullptr) return "";
  EXPECT_EQ(DaeSendEncryptMetaData(ctx, meta), DAE_SUCCESS);
  EXPECT_EQ(DaeRefreshEncryptCtx(ctx, handle, nullptr, nullptr), DAE_SUCCESS);
  EXPECT_EQ(DaeDecryptData(ctx, data.data(), data.size()), DAE_SUCCESS);
  DaeExit(&ctx);
  return data;
}

}  // namespace dct
