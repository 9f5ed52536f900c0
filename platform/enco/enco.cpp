// Encoding library libenco_64bit: every byte is XOR-ed with one constant, so
// the data keeps its length, is changed in place, and any piece of it encodes
// the same wherever it lies in the stream.  The encoding keeps data from
// being read at a glance; it is not encryption and holds no secret.
//
// State: `gHandshakePending` is set between the first DeInit and the second
// one that completes the handshake.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dcdedae.h"

namespace {

constexpr unsigned char kMask = 0x5A;

// Test switch: "unavailable" makes DeInit answer 0, "wrong" makes the second
// call of the handshake give a wrong answer.  Read at every DeInit.
constexpr const char* kTestSwitch = "ZELT_TEST_ENCO_INIT";

bool gHandshakePending = false;

bool SwitchIs(const char* value) {
  const char* v = getenv(kTestSwitch);
  return v != nullptr && strcmp(v, value) == 0;
}

int Transform(void* data, size_t len) {
  if (len == 0) return 1;
  if (data == nullptr) return 0;
  unsigned char* p = static_cast<unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) p[i] ^= kMask;
  return 1;
}

}  // namespace

extern "C" int DeInit(char* block) {
  if (SwitchIs("unavailable")) {
    gHandshakePending = false;
    return 0;
  }
  if (block != nullptr) snprintf(block, DC_PARAM_LEN, "XOR encoding, type %d", ENCO_HANDSHAKE);
  if (gHandshakePending) {
    gHandshakePending = false;
    return SwitchIs("wrong") ? ENCO_AGREED + 1 : ENCO_AGREED;
  }
  gHandshakePending = true;
  return ENCO_HANDSHAKE;
}

extern "C" int DeEncode(void* data, size_t len) { return Transform(data, len); }

extern "C" int DeDecode(void* data, size_t len) { return Transform(data, len); }

extern "C" void DeExit(void) { gHandshakePending = false; }
