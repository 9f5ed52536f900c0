// The compression library: the DcInit handshake with its test switch,
// round trips through callbacks that serve and take pieces of random sizes,
// and the results for damaged, cut and over-long input.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dcdedae.h"

namespace {

// The callbacks carry no context: they work on these globals.
struct Source {
  // Borrowed, like `rng`: the vector and the generator must outlive the library call that reads
  // through them.
  const std::vector<unsigned char>* data = nullptr;
  // Bytes handed out so far; tests compare it with the input's size to see how far the library
  // pulled.
  size_t at = 0;
  std::mt19937* rng = nullptr;
  int zeros = 0;      // times the callback returned 0
  bool fail = false;  // return -1 instead of data
} gSrc;

struct Sink {
  std::vector<unsigned char> out;
  int mode = 0;  // 0 return the length, 1 return 1, 2 return 0 (failure)
  size_t calls = 0;
} gSink;

// Serves the next piece: a random size up to what was asked, sometimes tiny,
// as record data of any size would come.
long SourceRead(void* buf, size_t len) {
  if (gSrc.fail) return -1;
  size_t left = gSrc.data->size() - gSrc.at;
  if (left == 0) {
    ++gSrc.zeros;
    return 0;
  }
  // Both counts below start at 1, because 0 would tell the library the object has ended. With 1000
  // bytes left and 262144 asked, `cap` is 1000: about one draw in four gives 1 to 100 bytes, the
  // others 1 to 1000.
  size_t cap = std::min(left, len);
  size_t n = (*gSrc.rng)() % 4 == 0 ? 1 + (*gSrc.rng)() % std::min<size_t>(cap, 100)
                                    : 1 + (*gSrc.rng)() % cap;
  memcpy(buf, gSrc.data->data() + gSrc.at, n);
  gSrc.at += n;
  return static_cast<long>(n);
}

long SinkWrite(const void* buf, size_t len) {
  ++gSink.calls;
  // A refused call is still counted but keeps no bytes, so `calls` shows whether the library
  // stopped at the first refusal.
  if (gSink.mode == 2) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  gSink.out.insert(gSink.out.end(), p, p + len);
  // The library treats only 0 as a failure, so a 1 for a whole buffer has to count as success.
  return gSink.mode == 1 ? 1 : static_cast<long>(len);
}

// Replaces the whole source, which also clears `at`, `zeros` and `fail`; a test that wants a
// failing reader must set `fail` after this call.
void Serve(const std::vector<unsigned char>& data, std::mt19937& rng) {
  gSrc = Source{};
  gSrc.data = &data;
  gSrc.rng = &rng;
}

// Drops the bytes of the previous call, so a result needed later must be copied out first.
void Collect(int mode) {
  gSink = Sink{};
  gSink.mode = mode;
}

std::vector<unsigned char> Compressible(size_t n, std::mt19937& rng) {
  static const char* words[] = {"backup ", "restore ", "object ", "record ", "block ", "\n"};
  std::vector<unsigned char> v;
  while (v.size() < n) {
    const char* w = words[rng() % 6];
    v.insert(v.end(), w, w + strlen(w));
  }
  // The loop may overshoot by part of a word; this cuts it to exactly `n` bytes, and `n` of 0
  // gives an empty vector.
  v.resize(n);
  return v;
}

std::vector<unsigned char> Random(size_t n, std::mt19937& rng) {
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Returns a copy, since the next Collect empties the sink. The check is an EXPECT because gtest's
// ASSERT macros need a function returning void.
std::vector<unsigned char> Compress(const std::vector<unsigned char>& data, std::mt19937& rng) {
  Serve(data, rng);
  Collect(0);
  EXPECT_EQ(DcCompress(SourceRead, SinkWrite), 1);
  return gSink.out;
}

// Only the result code is returned; the output stays in `gSink` and the read position in `gSrc`
// for the caller to check.
int Decompress(const std::vector<unsigned char>& packed, std::mt19937& rng, int mode = 0) {
  Serve(packed, rng);
  Collect(mode);
  return DcDecompress(SourceRead, SinkWrite, PAKK_HANDSHAKE);
}

// Sets the test switch for one scope. DcInit reads it at every call, so the effect ends with the
// object; the destructor unsets the variable and does not restore an earlier value.
class EnvSwitch {
 public:
  explicit EnvSwitch(const char* value) {
    if (value != nullptr) setenv("ZELT_TEST_PAKK_INIT", value, 1);
  }
  ~EnvSwitch() { unsetenv("ZELT_TEST_PAKK_INIT"); }
};

TEST(Pakk, HandshakeNamesTheLibraryAndGivesTheAgreedAnswer) {
  char block[DC_PARAM_LEN] = DC_PARAM_TEXT;
  EXPECT_EQ(DcInit(block), PAKK_HANDSHAKE);
  EXPECT_EQ(std::string(block).rfind("zlib ", 0), 0u) << block;
  EXPECT_LT(strlen(block), sizeof block);
  EXPECT_EQ(DcInit(block), PAKK_AGREED);
  // After the answer a new handshake begins.
  EXPECT_EQ(DcInit(block), PAKK_HANDSHAKE);
  // The third call left a handshake pending; without this reset the next DcInit would give
  // PAKK_AGREED.
  DcExit();
  EXPECT_EQ(DcInit(nullptr), PAKK_HANDSHAKE);
  DcExit();
}

TEST(Pakk, TestSwitchMakesCompressionUnavailableOrTheAnswerWrong) {
  char block[DC_PARAM_LEN] = DC_PARAM_TEXT;
  {
    EnvSwitch s("unavailable");
    EXPECT_EQ(DcInit(block), 0);
    // The refusal returns before the block is written, so the caller's text survives.
    EXPECT_STREQ(block, DC_PARAM_TEXT);
  }
  {
    EnvSwitch s("wrong");
    // The first answer is unaffected by "wrong"; only the second call, which completes the
    // handshake, changes.
    EXPECT_EQ(DcInit(block), PAKK_HANDSHAKE);
    int answer = DcInit(block);
    EXPECT_NE(answer, PAKK_AGREED);
    EXPECT_NE(answer, 0);
  }
  DcExit();
}

TEST(Pakk, RoundTripsThroughPiecesOfRandomSizes) {
  struct Case {
    const char* name;
    size_t size;
    bool compressible;
    int outMode;  // what the output callback returns: 0 the length, 1 one
  };
  const Case cases[] = {
      {"empty", 0, true, 0},           {"one byte", 1, true, 1},
      {"text 3 MiB", 3 << 20, true, 0}, {"text 3 MiB, writer gives 1", 3 << 20, true, 1},
      {"random 1 MiB", 1 << 20, false, 0}, {"random 1 MiB, writer gives 1", 1 << 20, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding from the case itself makes the data and piece sizes repeatable from run to run.
    std::mt19937 rng(static_cast<unsigned>(c.size) + c.outMode);
    std::vector<unsigned char> data = c.compressible ? Compressible(c.size, rng) : Random(c.size, rng);
    Serve(data, rng);
    Collect(c.outMode);
    ASSERT_EQ(DcCompress(SourceRead, SinkWrite), 1);
    std::vector<unsigned char> packed = gSink.out;
    EXPECT_EQ(gSrc.at, data.size());
    // Tiny inputs are left out, as the zlib header and check value outweigh any saving there.
    if (c.compressible && c.size > 4096) {
      EXPECT_LT(packed.size(), data.size() / 3);
    }
    // The output is a plain zlib stream.
    std::vector<unsigned char> check(data.size() + 1);
    // On entry the capacity, on return the length produced. The spare byte in `check` keeps the
    // buffer non-empty for the empty case.
    uLongf n = check.size();
    ASSERT_EQ(uncompress(check.data(), &n, packed.data(), packed.size()), Z_OK);
    EXPECT_EQ(n, data.size());

    EXPECT_EQ(Decompress(packed, rng, c.outMode), DC_COMPLETE);
    EXPECT_TRUE(gSink.out == data);
    // Serve reset the count, so this covers decompression alone: it reads on past the stream's end
    // until the callback gives 0, and then asks no more.
    EXPECT_EQ(gSrc.zeros, 1);  // pulled to the end of the object's data
  }
  DcExit();
}

TEST(Pakk, DamagedInputFails) {
  std::mt19937 rng(7);
  std::vector<unsigned char> data = Compressible(200000, rng);
  std::vector<unsigned char> packed = Compress(data, rng);
  struct Case {
    const char* name;
    std::vector<unsigned char> input;
  };
  std::vector<Case> cases;
  cases.push_back({"header", packed});
  // The first two bytes, read as one big-endian number, must be a multiple of 31. Flipping this
  // bit changes that number by 256, which is not a multiple, so the header is refused.
  cases.back().input[0] ^= 0x01;
  cases.push_back({"check value", packed});
  // The last four bytes hold the Adler-32 value, so the data inflates fully and only the final
  // comparison fails.
  cases.back().input[packed.size() - 2] ^= 0x40;
  const char* text = "not compressed data at all";
  cases.push_back({"plain text", std::vector<unsigned char>(text, text + strlen(text))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decompress(c.input, rng), DC_FAILURE);
  }
  DcExit();
}

TEST(Pakk, AFailedObjectLeavesNothingForTheNext) {
  std::mt19937 rng(19);
  std::vector<unsigned char> data = Compressible(300000, rng);
  std::vector<unsigned char> packed = Compress(data, rng);
  std::vector<unsigned char> damaged = packed;
  damaged[0] ^= 0x01;  // refused at once, with the rest of its piece unread
  EXPECT_EQ(Decompress(damaged, rng), DC_FAILURE);
  // Passes only because DcDecompress resets the stream and drops the unread input of the failed
  // object.
  EXPECT_EQ(Decompress(packed, rng), DC_COMPLETE);
  EXPECT_TRUE(gSink.out == data);
  DcExit();
}

TEST(Pakk, CutInputIsIncompleteAndDeliversWhatItHolds) {
  std::mt19937 rng(11);
  std::vector<unsigned char> data = Compressible(500000, rng);
  std::vector<unsigned char> packed = Compress(data, rng);
  // The cuts are no input at all, half a header, the middle of the data, and a check value lacking
  // its last byte.
  for (size_t keep : {size_t{0}, size_t{1}, packed.size() / 2, packed.size() - 1}) {
    SCOPED_TRACE(keep);
    std::vector<unsigned char> cut(packed.begin(), packed.begin() + keep);
    EXPECT_EQ(Decompress(cut, rng), DC_INCOMPLETE);
    // Must stop the test on failure, or the comparison below would run past the end of `data`.
    ASSERT_LE(gSink.out.size(), data.size());
    EXPECT_TRUE(std::equal(gSink.out.begin(), gSink.out.end(), data.begin()));
    if (keep == packed.size() / 2) {
      EXPECT_GT(gSink.out.size(), 0u);
    }
  }
  DcExit();
}

TEST(Pakk, BytesAfterTheEndAreReadAndReported) {
  std::mt19937 rng(13);
  std::vector<unsigned char> data = Compressible(100000, rng);
  std::vector<unsigned char> packed = Compress(data, rng);
  packed.insert(packed.end(), 70000, 'x');
  EXPECT_EQ(Decompress(packed, rng), DC_TRAILING);
  EXPECT_TRUE(gSink.out == data);
  // The extra 70000 bytes were consumed too, though none reached the output.
  EXPECT_EQ(gSrc.at, packed.size());
  EXPECT_EQ(gSrc.zeros, 1);
  DcExit();
}

TEST(Pakk, FailingCallbacksFailTheCall) {
  std::mt19937 rng(17);
  // Random data hardly shrinks, so 300000 bytes overfill the 262144-byte output buffer in both
  // directions and the writer is first refused in mid-stream.
  std::vector<unsigned char> data = Random(300000, rng);
  std::vector<unsigned char> packed = Compress(data, rng);

  Serve(data, rng);
  Collect(2);
  EXPECT_EQ(DcCompress(SourceRead, SinkWrite), 0) << "writer refused";
  EXPECT_EQ(Decompress(packed, rng, 2), DC_FAILURE) << "writer refused";
  // Decompress cleared the sink, so this counts its own writes only: one refusal and no retry.
  EXPECT_EQ(gSink.calls, 1u);

  Serve(data, rng);
  gSrc.fail = true;
  Collect(0);
  EXPECT_EQ(DcCompress(SourceRead, SinkWrite), 0) << "reader failed";
  Serve(packed, rng);
  gSrc.fail = true;
  EXPECT_EQ(DcDecompress(SourceRead, SinkWrite, PAKK_HANDSHAKE), DC_FAILURE) << "reader failed";

  Serve(packed, rng);
  EXPECT_EQ(DcDecompress(SourceRead, SinkWrite, PAKK_HANDSHAKE + 1), DC_FAILURE) << "type";
  // A wrong type is rejected before the first read, leaving the caller's input untouched.
  EXPECT_EQ(gSrc.at, 0u);
  EXPECT_EQ(DcCompress(nullptr, SinkWrite), 0);
  DcExit();
}

TEST(Pakk, ExportsItsEntryPoints) {
  void* lib = dlopen(PAKK_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"DcInit", "DcCompress", "DcDecompress", "DcExit"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // The helper sits in an unnamed namespace, so it has internal linkage and must not be found by
  // name.
  EXPECT_EQ(dlsym(lib, "StartDeflate"), nullptr);
  dlclose(lib);
}

}  // namespace
