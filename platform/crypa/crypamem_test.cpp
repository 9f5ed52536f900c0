// What the encryption library leaves of a key in its own memory: one copy
// while a key is in use, none after a failed refresh, and nothing at all in
// the pages it gives back at DaeExit (seen through the memory seam).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypaint.h"
#include "dcdedae.h"

namespace {

const unsigned char kKey[DAE_KEY_LEN] = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf1, 0xf2,
    0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0x12, 0x13, 0x14, 0x15};

bool gFailRandom = false;

int KeyInfo(int, char*, DaeKeyInfo* info, int action, void*) {
  if (action == DAE_ACTION_RANDOM) {
    if (gFailRandom) return -1;
    memset(info, 0x5c, DAE_IV_LEN);
    return DAE_KEYINFO_RANDOM_REPLY;
  }
  memset(info->keyId, 1, DAE_KEY_ID_LEN);
  memset(info->storeId, 2, DAE_STORE_ID_LEN);
  memcpy(info->key, kKey, DAE_KEY_LEN);
  return DAE_KEYINFO_KEY_REPLY;
}

struct Released {
  const void* mem = nullptr;
  size_t len = 0;
  bool allZero = false;
  int count = 0;
} gReleased;

void Hook(const void* mem, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(mem);
  gReleased.mem = mem;
  gReleased.len = len;
  gReleased.allZero = std::all_of(p, p + len, [](unsigned char b) { return b == 0; });
  ++gReleased.count;
}

size_t KeyCopies(const void* ctx, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(ctx);
  size_t n = 0;
  for (size_t i = 0; i + DAE_KEY_LEN <= len; ++i) n += memcmp(p + i, kKey, DAE_KEY_LEN) == 0;
  return n;
}

void* NewContext() {
  DaeStartRecord s;
  memset(&s, 0, sizeof s);
  s.type = DAE_TYPE_AES256;
  s.version = DAE_START_VERSION;
  s.mode = DAE_MODE_BACKUP;
  s.keyInfo = KeyInfo;
  return DaeInit(&s);
}

// Refreshes `ctx` with the key of the entity "client.test".
int Refresh(void* ctx) {
  DaeEntityRecord e;
  memset(&e, 0, sizeof e);
  e.type = DAE_ENTITY_TYPE_2;
  strcpy(e.name, "client.test");
  e.nameLen = 11;
  return DaeRefreshEncryptCtx(ctx, 1, nullptr, &e);
}

TEST(CrypaMem, OneCopyOfTheKeyWhileInUseNoneAfterAFailedRefresh) {
  void* ctx = NewContext();
  ASSERT_NE(ctx, nullptr);
  gFailRandom = false;
  ASSERT_EQ(Refresh(ctx), DAE_SUCCESS);
  // The span up to the stream position holds all the context's own fields.
  size_t span = DAE_CTX_POS_OFFSET + 2 * DAE_CTX_POS_LEN;
  EXPECT_EQ(KeyCopies(ctx, span), 1u) << "the callback's landing place is wiped";
  gFailRandom = true;
  ASSERT_EQ(Refresh(ctx), DAE_FAILURE);
  EXPECT_EQ(KeyCopies(ctx, span), 0u);
  DaeExit(&ctx);
}

TEST(CrypaMem, ExitGivesBackWipedPages) {
  void* ctx = NewContext();
  ASSERT_NE(ctx, nullptr);
  gFailRandom = false;
  ASSERT_EQ(Refresh(ctx), DAE_SUCCESS);
  void* seen = ctx;
  gReleased = Released{};
  crypaReleaseHook = Hook;
  DaeExit(&ctx);
  crypaReleaseHook = nullptr;
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(gReleased.count, 1);
  EXPECT_EQ(gReleased.mem, seen);
  EXPECT_GE(gReleased.len, static_cast<size_t>(DAE_CTX_POS_OFFSET + DAE_CTX_POS_LEN));
  EXPECT_TRUE(gReleased.allZero);
}

}  // namespace
