// fsrs against damaged streams: blocks lost, skipped or cut, record numbers
// that jump, a data record whose data lies in its own reserved bytes, and
// data past what an object's attribute record declared (plain, compressed,
// and as zeros of a sparse file), through the test media agent and from a
// cut -input file.  Each stream holds a sound file before the damage and
// (where the stream goes on) one after it.  After each run: the sound files
// are exact with their times, the damaged file is named in a report, is no
// larger on disk than its declared size and did not get its backed-up time,
// the count of damaged objects is reported, and the exit code is 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dacmn/sysobj.h"
#include "dcdedae.h"
#include "rda/fsrstest.h"
#include "shared/dctestdata.h"

namespace {

// Attribute record offset (stream order) of the modification time.
const uint32_t kMtime = 60;
// The backed-up modification times of the sound and the damaged file.
const uint32_t kSoundTime = 1500000000, kDamagedTime = 1600000000;
// Record header offset of the record sequence number.
const uint32_t kRecSeq = 16;
// Block header offset of the bytes used.
const uint32_t kBlkUsed = 32;

// ---- The cases ------------------------------------------------------------------------

// The stream as the case sees it: the crafter and where its records lie.
struct Built {
  sc::Stream s{8192};
  std::vector<size_t> data;  // the damaged object's data records
  size_t end = 0;            // the end record
};

struct Case {
  const char* what;
  uint64_t size;                          // the damaged object's declared size
  uint32_t flags;                         // its object flags
  std::function<void(Built&)> data;       // its data records
  std::function<void(Built&)> damage;     // the damage, once the stream is whole
  bool input;                             // restored from a cut -input file
  std::vector<std::string> names;         // reports that must name the damaged file
  std::vector<std::string> reports;       // further reports that must appear
  bool next;                              // the file after the damage is restored
  std::string content;                    // what the damaged file holds ("-": not checked)
};

// Data records of `count` pieces of 6000 bytes `fill`, each in a block of
// its own.
void Pieces(Built& b, int count, char fill) {
  for (int i = 0; i < count; i++) {
    b.s.EndBlock();
    sc::DataOpts o;
    o.pos = 6000u * static_cast<unsigned>(i);
    b.data.push_back(b.s.Data(3, std::string(6000, fill), o));
  }
}

void Big(Built& b) { Pieces(b, 5, 'p'); }

// The restore of one case in console mode into the folder "out".
struct Restored {
  zt::ChildResult result;
  std::string out;
};

Restored Restore(AgentTree& t, const Built& b, bool input) {
  std::string file = t.root().file("stream");
  std::string bytes = b.s.Bytes();
  if (input) {
    // Cut 3000 bytes into the block of the third data record.
    size_t block = b.s.BlockOf(b.data.at(2));
    bytes.resize(block * b.s.blkSize() + 3000);
  }
  zt::WriteFile(file, bytes);
  std::string out = t.root().file("out");
  mkdir(out.c_str(), 0755);
  std::vector<std::string> words = {"-name", "obj", "-id", "9", "-trees", "/t", "-into", out, "-sparse"};
  if (input) {
    words.insert(words.end(), {"-input", file});
    return {zt::RunInPty(t.Run(words)), out};
  }
  tma::MediaAgent ma(t.root().path(), {"--restore", file, "--bufnum", "2", "--bufsize", "8192"});
  words.insert(words.end(), {"-ma", "localhost", std::to_string(ma.port())});
  Restored r{zt::RunInPty(t.Run(words)), out};
  EXPECT_EQ(ma.WaitExit(), 0);
  return r;
}

struct stat StatOf(const std::string& path, bool* exists) {
  struct stat st {};
  *exists = lstat(path.c_str(), &st) == 0;
  return st;
}

bool Has(const std::vector<std::string>& numbers, const std::string& n) {
  return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

TEST(DamagedStream, EndsWith1NamesTheDamagedAndNothingGrowsPastItsSize) {
  const std::string expanding = dct::Deflate(std::string(1 << 20, 'a'));
  ASSERT_LT(expanding.size(), 6000u);
  const Case cases[] = {
      {"a dropped block", 30000, 0, Big,
       [](Built& b) {
         size_t lost = b.s.BlockOf(b.data[2]);
         b.s.Hook([lost](std::vector<std::vector<unsigned char>>& blocks) { blocks.erase(blocks.begin() + lost); });
       },
       false, {"113", "124"}, {"1107", "126"}, true, std::string(24000, 'p')},
      {"a jump in the record numbers", 30000, 0, Big,
       [](Built& b) {
         for (size_t i = b.data[2]; i <= b.end; i++) b.s.Patch(i, kRecSeq, static_cast<uint32_t>(i + 3));
       },
       false, {"124"}, {"1107", "126"}, true, "-"},
      {"a block whose bytes used are 0", 30000, 0, Big,
       [](Built& b) { b.s.PatchBlock(b.s.BlockOf(b.data[2]), kBlkUsed, 0); },
       false, {"113", "124"}, {"1107", "126"}, true, std::string(24000, 'p')},
      // The record runs past the used bytes: the block is refused and the
      // stream ends there.
      {"a block cut in the middle", 30000, 0, Big,
       [](Built& b) { b.s.PatchBlock(b.s.BlockOf(b.data[2]), kBlkUsed, 64 + 3000); },
       false, {"113", "124"}, {"111", "110", "126"}, false, std::string(12000, 'p')},
      // The data would be the record's reserved bytes: the record is refused.
      {"a data record whose data lies in its reserved bytes", 5, 0,
       [](Built& b) { b.data.push_back(b.s.Data(3, "hello")); },
       [](Built& b) { b.s.Patch(b.data[0], 46, 60, 2); },
       false, {"113", "124"}, {"111", "110", "126"}, false, ""},
      {"compressed data that expands past its object", 10, 0,
       [&expanding](Built& b) {
         sc::DataOpts o;
         o.compress = PAKK_HANDSHAKE;
         b.data.push_back(b.s.Data(3, expanding, o));
       },
       [](Built&) {}, false, {"115", "124"}, {"126"}, true, std::string(10, 'a')},
      {"data past the declared size", 5, 0,
       [](Built& b) {
         b.data.push_back(b.s.Data(3, "hello"));
         b.data.push_back(b.s.Data(3, " world"));
       },
       [](Built&) {}, false, {"115", "124"}, {"126"}, true, "hello"},
      {"a sparse file's zeros past its declared size", 5, FLAG_SPARSE,
       [](Built& b) {
         b.data.push_back(b.s.Data(3, "hello"));
         Pieces(b, 20, '\0');
       },
       [](Built&) {}, false, {"115", "124"}, {"126"}, true, "hello"},
      {"a stream file cut inside a block", 30000, 0, Big, [](Built&) {}, true, {"113", "124"},
       {"1006", "111", "110", "126"}, false, std::string(12000, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTree t;
    Built b;
    b.s.Start(2);
    size_t d = b.s.ObjAttr(1, OBJ_DIR, "/t");
    b.s.Patch(d, kMtime, kSoundTime);
    b.s.ObjEnd(1);
    size_t f = b.s.ObjAttr(2, OBJ_FILE, "/t/f", 0, 5);
    b.s.Patch(f, kMtime, kSoundTime);
    b.s.Data(2, "sound");
    b.s.ObjEnd(2);
    size_t a = b.s.ObjAttr(3, OBJ_FILE, "/t/d", c.flags, c.size);
    b.s.Patch(a, kMtime, kDamagedTime);
    c.data(b);
    b.s.ObjEnd(3);
    size_t n = b.s.ObjAttr(4, OBJ_FILE, "/t/next", 0, 4);
    b.s.Patch(n, kMtime, kSoundTime);
    b.s.Data(4, "next");
    b.s.ObjEnd(4);
    b.end = b.s.End();
    c.damage(b);
    Restored r = Restore(t, b, c.input);
    const std::string& out = r.result.out;
    EXPECT_EQ(r.result.exitCode, 1) << out;
    std::vector<std::string> numbers = rt::MessageNumbers(out);
    for (const std::string& report : c.reports) EXPECT_TRUE(Has(numbers, report)) << report << "\n" << out;
    for (const std::string& report : c.names)
      EXPECT_NE(out.find(report + ":" + r.out + "/t/d"), std::string::npos) << report << "\n" << out;
    // The whole objects are exact, with their times.
    bool exists = false;
    struct stat sf = StatOf(r.out + "/t/f", &exists);
    EXPECT_TRUE(exists);
    EXPECT_EQ(zt::ReadFile(r.out + "/t/f"), "sound");
    EXPECT_EQ(sf.st_mtime, kSoundTime);
    if (c.next) {
      struct stat sn = StatOf(r.out + "/t/next", &exists);
      EXPECT_EQ(zt::ReadFile(r.out + "/t/next"), "next") << out;
      EXPECT_EQ(sn.st_mtime, kSoundTime);
    }
    // The damaged object: never past its size, never dressed as sound.
    struct stat sd = StatOf(r.out + "/t/d", &exists);
    if (exists) {
      EXPECT_LE(static_cast<uint64_t>(sd.st_size), c.size);
      EXPECT_NE(sd.st_mtime, kDamagedTime);
      if (c.content != "-") {
        EXPECT_TRUE(zt::ReadFile(r.out + "/t/d") == c.content) << sd.st_size;
      }
    }
  }
}

}  // namespace
