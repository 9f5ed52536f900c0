// UTF-16 <-> UTF-8 with raw-byte carriers, marks and classification.
#include "cmn/msg/strutf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"

namespace {

// Checks the UTF-16/UTF-8 converters in both directions against byte sequences written out by
// hand, then whole-text conversion, mark detection and classification. Most tests build their
// input as raw bytes, convert into a zeroed record that grows its own buffer, and read the result
// back by the returned byte count, because the output may hold NULs. Others use fixed arrays to
// pin down how an output is cut, or send bytes out and back and demand the same bytes. Heap
// results are released with safe_free under the name in kSrc.
const char* kSrc = "strutf_test";

// A zeroed record that owns (and so grows) its buffer.
struct OwnedMsg {
  StrMsg msg{};
  // Room refuses to grow a buffer that lacks this flag.
  OwnedMsg() { msg.flags = STRMSG_OWNED; }
  // Runs even when an ASSERT leaves the test early, so the buffer is released on that path too.
  ~OwnedMsg() { StrMsgFreeBuffersL(&msg); }
};

// Takes the length from the caller because the text may contain NULs. `n` must not be negative: -1
// cast to size_t would request an enormous string.
std::string Bytes(const StrMsg& m, int n) { return std::string(m.buf, static_cast<size_t>(n)); }

// Little-endian bytes of UTF-16 units.
std::string Le(const std::vector<uint16_t>& units) {
  // Low byte first on any host: 0x20AC becomes AC 20. No terminator is added, so callers that need
  // one pass a 0 unit; the string's own hidden NUL is only one byte wide.
  std::string out;
  for (uint16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::vector<uint16_t> Units(const StrMsg& m, int bytes) {
  std::vector<uint16_t> v;
  for (int i = 0; i + 1 < bytes; i += 2) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which would
    // spoil the other half of the unit. AC 20 gives 0xAC | 0x2000 = 0x20AC.
    v.push_back(static_cast<uint16_t>(static_cast<unsigned char>(m.buf[i]) | static_cast<unsigned char>(m.buf[i + 1]) << 8));
  }
  return v;
}

// Each row sits on a branch of the encoder. For the pair D83D DE00 the code point is 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600, hence four bytes. A surrogate without its partner takes the
// three-byte form, and the carrier EE9F drops 0xEE00 to become the single byte 9F.
TEST(Utf16ToUtf8, CharacterTable) {
  struct Case {
    std::vector<uint16_t> in;
    std::string out;
  } cases[] = {
      {{0x0041}, "\x41"},
      {{0x007F}, "\x7F"},          // the one/two-byte boundary
      {{0x0080}, "\xC2\x80"},
      {{0x00E9}, "\xC3\xA9"},
      {{0x07FF}, "\xDF\xBF"},      // the two/three-byte boundary
      {{0x0800}, "\xE0\xA0\x80"},
      {{0x20AC}, "\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDC00}, "\xED\xB0\x80"},
      {{0xD83D, 0x0041}, "\xED\xA0\xBD\x41"},  // unpaired high surrogate
      {{0xEE9F}, "\x9F"},
      {{0xEE7F}, "\xEE\xB9\xBF"},  // just below the carriers: an ordinary character
  };
  for (const auto& c : cases) {
    std::string in = Le(c.in) + std::string(2, '\0');
    OwnedMsg m;
    int n = StrUtf16ToUtf8Ex(in.data(), &m.msg, 0, 0);
    // The result counts the final NUL: 20AC gives 3 + 1 = 4. It is an ASSERT because the next
    // check reads `n` bytes from the buffer.
    ASSERT_EQ(n, static_cast<int>(c.out.size()) + 1);
    EXPECT_EQ(Bytes(m.msg, n), c.out + std::string(1, '\0'));
    EXPECT_EQ(m.msg.len, n - 1);
    // Measuring needs no record and must report the same size as the real conversion.
    EXPECT_EQ(StrUtf16ToUtf8Ex(in.data(), nullptr, 0, STRCONV_MEASURE), n);
  }
}

TEST(Utf16ToUtf8, MarksAndByteOrder) {
  OwnedMsg m;
  std::string le = "\xFF\xFE" + Le({0x0041, 0x00E9, 0});
  EXPECT_EQ(StrUtf16ToUtf8Ex(le.data(), &m.msg, 0, 0), 4);
  EXPECT_STREQ(m.msg.buf, "A\xC3\xA9");
  // The explicit length is needed because the literal contains NUL bytes.
  std::string be("\xFE\xFF\x00\x41\x20\xAC\x00\x00", 8);
  // The byte order comes from the flag, not from the mark: the converter reads the first unit in
  // the requested order and skips it only if it equals FEFF. The 5 bytes are 1 for A, 3 for the
  // euro sign and the NUL.
  EXPECT_EQ(StrUtf16ToUtf8Ex(be.data(), &m.msg, 0, STRCONV_BIG_ENDIAN), 5);
  EXPECT_STREQ(m.msg.buf, "A\xE2\x82\xAC");
  // With 0x0020 the mark is an ordinary character.
  EXPECT_EQ(StrUtf16ToUtf8Ex(le.data(), &m.msg, 0, STRCONV_NO_BOM), 7);
  // The literal is split because \xBF followed directly by A would be read as one longer hex
  // escape.
  EXPECT_STREQ(m.msg.buf, "\xEF\xBB\xBF" "A\xC3\xA9");
}

TEST(Utf16ToUtf8, ListAndCountedModes) {
  OwnedMsg m;
  std::string list = Le({'a', 0, 'b', 0, 0, 'z', 0});
  // The second NUL in a row ends the list, so 'z' is not converted and the result is a, NUL, b,
  // NUL, NUL.
  EXPECT_EQ(StrUtf16ToUtf8Ex(list.data(), &m.msg, 0, STRCONV_LIST), 5);
  EXPECT_EQ(Bytes(m.msg, 5), std::string("a\0b\0\0", 5));
  EXPECT_EQ(m.msg.len, 4);
  EXPECT_EQ(StrUtf16ToUtf8Ex(list.data(), &m.msg, 0, 0), 2);  // plain: up to the first NUL
  // The count ends the input after 'b', so no NUL is part of the result; the one checked below is
  // put behind it uncounted.
  EXPECT_EQ(StrUtf16ToUtf8Ex(list.data(), &m.msg, 3, STRCONV_COUNTED), 3);
  EXPECT_EQ(Bytes(m.msg, 3), std::string("a\0b", 3));
  EXPECT_EQ(m.msg.buf[3], '\0');  // kept terminated
  EXPECT_EQ(StrUtf16ToUtf8Ex(list.data(), &m.msg, 0, STRCONV_COUNTED), -1);
  // In counted mode a mark uses one of the units.
  std::string marked = "\xFF\xFE" + Le({'x', 'y'});
  // The mark and 'x' use up the count of 2, leaving 'y' unread. The input has no NUL unit, so only
  // the count bounds it.
  EXPECT_EQ(StrUtf16ToUtf8Ex(marked.data(), &m.msg, 2, STRCONV_COUNTED), 1);
  EXPECT_EQ(m.msg.buf[0], 'x');
}

TEST(Utf16ToUtf8, CutOutputInAFixedBuffer) {
  std::vector<uint16_t> text = {0x20AC, 0x20AC, 0x20AC, 0};
  char dst[8];
  // A filler other than zero makes a missing terminator show up.
  memset(dst, 'q', sizeof dst);
  // Room for 4 bytes plus one: the second euro sign is cut inside.
  EXPECT_EQ(StrUtf16ToUtf8(dst, text.data(), 4), 4);
  // With a capacity of 5, the second character would need 3 + 3 = 6 bytes. The cut falls at 5 - 1
  // = 4, so one of its bytes is copied and the NUL goes to index 4.
  EXPECT_EQ(std::string(dst, 5), std::string("\xE2\x82\xAC\xE2\0", 5));
  StrMsg m{};
  m.buf = dst;
  m.size = 5;
  // A preset buffer without the owned flag cannot grow, so the same cut is reported as -1 here,
  // while StrUtf16ToUtf8 returns the cut length.
  EXPECT_EQ(StrUtf16ToUtf8Ex(text.data(), &m, 0, 0), -1);
  EXPECT_EQ(m.len, 4);
  // Exactly enough room.
  char fits[10];
  // Nine bytes plus the NUL fill the capacity of 9 + 1 exactly, so nothing is cut.
  EXPECT_EQ(StrUtf16ToUtf8(fits, text.data(), 9), 9);
  EXPECT_STREQ(fits, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
}

TEST(Utf16ToUtf8, DupsAndLength) {
  std::vector<uint16_t> text = {'h', 0x00E9, 0xEE80, 0};
  char* dup = StrUtf16ToUtf8Dup(text.data());
  EXPECT_STREQ(dup, "h\xC3\xA9\x80");
  safe_free(dup, kSrc, __LINE__);
  EXPECT_EQ(StrUtf16ToUtf8Dup(nullptr), nullptr);
  // NULL still yields an allocated empty text, which the caller must free.
  char* empty = StrUtf16ToUtf8DupSafe(nullptr);
  EXPECT_STREQ(empty, "");
  safe_free(empty, kSrc, __LINE__);
  // 1 byte for 'h', 2 for E9 and 1 for the carrier EE80; the NUL is left out.
  EXPECT_EQ(StrUtf16Utf8Length(text.data()), 4);
  EXPECT_EQ(StrUtf16Utf8Length(nullptr), 0);
  // This variant allocates three bytes per unit plus one up front, here 3 * 3 + 1 = 10, instead of
  // growing a buffer.
  char* w = WStrToUtf8Dup(text.data());
  EXPECT_STREQ(w, "h\xC3\xA9\x80");
  safe_free(w, kSrc, __LINE__);
}

// A byte that starts no valid sequence becomes one carrier, and decoding resumes at the very next
// byte: in C3 28 only C3 is carried and 28 stays an ordinary character. EE BA 80 would decode to
// the carrier EE80 and return as the lone byte 80, so its three bytes are carried separately.
TEST(Utf8ToUtf16, CharacterTable) {
  struct Case {
    std::string in;
    std::vector<uint16_t> out;
  } cases[] = {
      {"\x41\xFF\xC3\x28\xE2\x82", {0x0041, 0xEEFF, 0xEEC3, 0x0028, 0xEEE2, 0xEE82}},
      {"\xEE\xBA\x80", {0xEEEE, 0xEEBA, 0xEE80}},                  // the UTF-8 form of a carrier
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xED\xA0\x80", {0xEEED, 0xEEA0, 0xEE80}},                  // encoded surrogate
      {"\xC0\x80", {0xEEC0, 0xEE80}},                              // overlong
      {"\xE0\x80\x80", {0xEEE0, 0xEE80, 0xEE80}},                  // overlong
      {"\xF4\x90\x80\x80", {0xEEF4, 0xEE90, 0xEE80, 0xEE80}},      // above U+10FFFF
      {"\xC3\xA9\xE2\x82\xAC", {0x00E9, 0x20AC}},
  };
  for (const auto& c : cases) {
    OwnedMsg m;
    int n = StrUtf8ToUtf16Ex(c.in.c_str(), &m.msg, 0, 0);
    // Sizes are in bytes even on the UTF-16 side: the six units of the first row plus the NUL unit
    // give 14.
    ASSERT_EQ(n, static_cast<int>(c.out.size() + 1) * 2) << c.in;
    std::vector<uint16_t> expected = c.out;
    expected.push_back(0);
    EXPECT_EQ(Units(m.msg, n), expected) << c.in;
    // And back: the same bytes.
    OwnedMsg back;
    int b = StrUtf16ToUtf8Ex(m.msg.buf, &back.msg, 0, 0);
    EXPECT_EQ(Bytes(back.msg, b), c.in + std::string(1, '\0'));
  }
}

TEST(Utf8ToUtf16, MarksByteOrderAndModes) {
  OwnedMsg m;
  EXPECT_EQ(StrUtf8ToUtf16Ex("\xEF\xBB\xBF" "A", &m.msg, 0, 0), 4);  // mark skipped
  EXPECT_EQ(Units(m.msg, 4), (std::vector<uint16_t>{'A', 0}));
  // The mark is written like any other unit, so it follows the requested byte order. Mark, A and
  // NUL make 3 * 2 = 6 bytes.
  EXPECT_EQ(StrUtf8ToUtf16Ex("A", &m.msg, 0, STRCONV_WRITE_BOM | STRCONV_BIG_ENDIAN), 6);
  EXPECT_EQ(Bytes(m.msg, 6), std::string("\xFE\xFF\x00\x41\x00\x00", 6));
  EXPECT_EQ(StrUtf8ToUtf16Ex("a\0b\0\0z", &m.msg, 0, STRCONV_LIST), 10);
  EXPECT_EQ(Units(m.msg, 10), (std::vector<uint16_t>{'a', 0, 'b', 0, 0}));
  EXPECT_EQ(StrUtf8ToUtf16Ex("a\0b", &m.msg, 3, STRCONV_COUNTED), 6);
  // Reads two bytes beyond the result of 6 to check the uncounted NUL unit behind counted output.
  EXPECT_EQ(Units(m.msg, 8), (std::vector<uint16_t>{'a', 0, 'b', 0}));
  // A sequence cut by the count becomes carriers.
  EXPECT_EQ(StrUtf8ToUtf16Ex("\xC3\xA9", &m.msg, 1, STRCONV_COUNTED), 2);
  EXPECT_EQ(Units(m.msg, 2), (std::vector<uint16_t>{0xEEC3}));
  EXPECT_EQ(StrUtf8ToUtf16Ex(nullptr, &m.msg, 0, 0), -1);
  // The four-byte character takes a surrogate pair, so 2 + 1 units.
  EXPECT_EQ(StrUtf8Utf16Length("\xF0\x9F\x98\x80x"), 3);
}

TEST(Utf8ToUtf16, FixedBuffers) {
  uint16_t dst[4];
  EXPECT_EQ(StrUtf8ToUtf16(dst, "abc", 3), 3);
  EXPECT_EQ(dst[3], 0);
  // The capacity is (3 + 1) * 2 = 8 bytes, so 'd' first lands in the last unit. When 'e' finds no
  // room, the converter steps back to offset 6 and overwrites 'd' with the NUL.
  EXPECT_EQ(StrUtf8ToUtf16(dst, "abcdef", 3), 3);  // cut, terminated
  EXPECT_EQ(dst[2], 'c');
  EXPECT_EQ(dst[3], 0);
  EXPECT_EQ(StrUtf8ToUtf16(dst, nullptr, 3), 0);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(StrUtf8ToUtf16N(dst, "xyz", 3, 2), 2);
  EXPECT_EQ(dst[0], 'x');
  EXPECT_EQ(dst[2], 0);
  // Makes the clearing visible: a count of 0 is refused before anything is written, and the
  // wrapper itself then zeroes dst[0].
  dst[0] = 'q';
  EXPECT_EQ(StrUtf8ToUtf16N(dst, "xyz", 3, 0), 0);
  EXPECT_EQ(dst[0], 0);
  uint16_t* dup = StrUtf8ToUtf16Dup("h\xC3\xA9");
  EXPECT_EQ(WStrCharClass(dup, 0), 8);
  safe_free(dup, kSrc, __LINE__);
  EXPECT_EQ(StrUtf8ToUtf16Dup(nullptr), nullptr);
  uint16_t* safe = StrUtf8ToUtf16DupSafe(nullptr);
  EXPECT_EQ(safe[0], 0);
  safe_free(safe, kSrc, __LINE__);
}

TEST(RoundTrip, EverySingleByte) {
  // Starts at 1 because a NUL would end plain text. Bytes from 0x80 up are invalid on their own,
  // so they all take the carrier path.
  for (int b = 1; b < 256; b++) {
    char in[2] = {static_cast<char>(b), 0};
    OwnedMsg w;
    ASSERT_GT(StrUtf8ToUtf16Ex(in, &w.msg, 0, 0), 0);
    OwnedMsg back;
    ASSERT_EQ(StrUtf16ToUtf8Ex(w.msg.buf, &back.msg, 0, 0), 2) << b;
    EXPECT_EQ(static_cast<unsigned char>(back.msg.buf[0]), b);
  }
}

TEST(RoundTrip, RandomByteStringsIncludingNuls) {
  // The fixed seed repeats the same strings on each run, so a failure can be reproduced.
  std::mt19937 gen(20240611);
  for (int round = 0; round < 400; round++) {
    // Gives 1 to 64 bytes; counted mode refuses a length of 0.
    size_t n = 1 + gen() % 64;
    std::string in(n, '\0');
    // Mix of random bytes and valid sequences so that both paths are hit.
    for (size_t i = 0; i < n; i++) {
      unsigned r = gen() % 8;
      in[i] = static_cast<char>(r == 0 ? 0xEE : r == 1 ? 0xC3 : r == 2 ? 0xF0 : gen());
    }
    OwnedMsg w;
    // Despite its name, `units` holds a byte count, hence the halving before the way back. Mark
    // detection is off in both directions so that a random string starting with a mark loses
    // nothing.
    int units = StrUtf8ToUtf16Ex(in.data(), &w.msg, static_cast<int>(n), STRCONV_COUNTED | STRCONV_NO_BOM);
    ASSERT_GT(units, 0);
    OwnedMsg back;
    int bytes = StrUtf16ToUtf8Ex(w.msg.buf, &back.msg, units / 2, STRCONV_COUNTED | STRCONV_NO_BOM);
    ASSERT_EQ(bytes, static_cast<int>(n));
    EXPECT_EQ(Bytes(back.msg, bytes), in);
  }
}

TEST(FromUtf16, MessageInPlaceAndReceived) {
  // Little-endian message "6", "ab" with a mark, attached as the owned buffer.
  std::string le = "\xFF\xFE" + Le({'6', 0, ' ', 'a', 'b', 0, 0});
  StrMsg m{};
  ASSERT_EQ(StrMsgCopyL(le.data(), static_cast<int>(le.size()), &m), 0);
  // The record owns its buffer and has no received text, so the converted text takes the place of
  // the build buffer.
  EXPECT_EQ(StrMsgFromUtf16L(&m), 1);
  EXPECT_EQ(Bytes(m, 7), std::string("6\0 ab\0\0", 7));
  EXPECT_EQ(m.received, nullptr);
  EXPECT_EQ(StrMsgFromUtf16L(&m), 0);  // no mark any more
  StrMsgFreeBuffersL(&m);

  // Big-endian text handed in for parsing: the converted text is received.
  std::string be("\xFE\xFF\x00\x37\x00\x00\x00\x20\x00\x78\x00\x00\x00\x00", 14);
  StrMsg p{};
  EXPECT_EQ(StrParseInitL(&p, be.data()), 7);
  // The caller's bytes are not overwritten: the record points at a converted copy, and the flag
  // checked next makes it the owner of that copy.
  EXPECT_NE(p.received, be.data());
  EXPECT_TRUE(p.flags & STRMSG_RECV_OWNED);
  char* f = StrParseNextL(&p);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f, "x");
  EXPECT_EQ(StrParseNextL(&p), nullptr);
  StrMsgFreeBuffersL(&p);
}

TEST(FromUtf16, FileContents) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xFF\xFE" + Le({'h', 0x00E9, 0xFEFF, 0}), "h\xC3\xA9\xEF\xBB\xBF"},
      {std::string("\xFE\xFF\x00h\x20\xAC\x00\x00", 8), "h\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    // Must come from safe_malloc, since a successful conversion frees the block and stores a new
    // one in `file`.
    char* file = static_cast<char*>(safe_malloc(c.bytes.size(), kSrc, __LINE__));
    memcpy(file, c.bytes.data(), c.bytes.size());
    int64_t size = static_cast<int64_t>(c.bytes.size());
    EXPECT_EQ(CmnFileFromUtf16(&file, &size, 8), 1);
    // Only a leading FEFF is dropped; the one inside the first text becomes EF BB BF. That gives 1
    // + 2 + 3 bytes plus the NUL, which is counted because the file contained it.
    EXPECT_EQ(size, static_cast<int64_t>(c.text.size()) + 1);
    EXPECT_STREQ(file, c.text.c_str());
    safe_free(file, kSrc, __LINE__);
  }
  char plain[] = "plain";
  char* p = plain;
  int64_t size = sizeof plain;
  // Without a mark the function returns before freeing anything, so an array on the stack can be
  // passed here.
  EXPECT_EQ(CmnFileFromUtf16(&p, &size, 0), 0);
  EXPECT_EQ(p, plain);
  size = 0;
  EXPECT_EQ(CmnFileFromUtf16(&p, &size, 0), 0);
}

TEST(Classes, MarksAndClasses) {
  EXPECT_EQ(StrUtf16BomType("\xFF\xFE"), 1);
  EXPECT_EQ(StrUtf16BomType("\xFE\xFF"), 2);
  EXPECT_EQ(StrUtf16BomType("ab"), 0);
  EXPECT_EQ(StrUtf16BomType(nullptr), 0);
  EXPECT_EQ(StrHasUtf8Bom("\xEF\xBB\xBFx"), 1);
  EXPECT_EQ(StrHasUtf8Bom("x"), 0);

  const uint16_t ascii[] = {'a', 'b', 0};
  const uint16_t latin[] = {'a', 0xE9, 0};
  const uint16_t wide[] = {'a', 0x20AC, 0};
  const uint16_t pair[] = {0x20AC, 0xD83D, 0xDE00, 0};
  const uint16_t empty[] = {0};
  EXPECT_EQ(WStrCharClass(ascii, 0), 7);
  EXPECT_EQ(WStrCharClass(latin, 0), 8);
  EXPECT_EQ(WStrCharClass(wide, 0), 16);
  // The euro sign raises the class to 16, which is within the limit of 20, so the scan goes on and
  // meets the high surrogate.
  EXPECT_EQ(WStrCharClass(pair, 0), 20);
  // An empty text keeps the starting class 0 rather than 7.
  EXPECT_EQ(WStrCharClass(empty, 0), 0);
  EXPECT_EQ(WStrCharClass(pair, -1), 16);  // stops at the first unit
  EXPECT_EQ(WStrCharClass(latin, 7), 8);   // exceeds the limit
  EXPECT_EQ(WStrCharClass(ascii, 8), 8);   // starts at the limit

  const uint16_t raw[] = {'a', 0xEE80, 0};
  EXPECT_EQ(WStrHasRawBytes(raw), 1);
  EXPECT_EQ(WStrHasRawBytes(wide), 0);
  EXPECT_EQ(StrIsAscii("abc"), 1);
  EXPECT_EQ(StrIsAscii(""), 1);
  EXPECT_EQ(StrIsAscii("a\x80"), 0);
  // E9 is not ASCII but its high byte is 0, which is all this check looks at.
  EXPECT_EQ(WStrIsNarrow(latin), 1);
  EXPECT_EQ(WStrIsNarrow(wide), 0);
}

}  // namespace
