// The tests' stream reader over files made here block by block with the
// stream format's own writers: the records in order with their fields, and
// the refusal of a damaged block or record.
#include "streamread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacvt.h"

namespace {

// Checks the reader against blocks built by hand. Block makes one sound block of this size holding
// a start and an end record, Write puts bytes on the disk, and the tests read them back through
// zt::ReadStream. One test joins two sound blocks and looks at the fields of their records; the
// other changes one byte or cuts the file and expects a refusal with a reason.
const uint32_t kBlk = 1024;

// A block with a start record (texts "name", "desc", "FSBK", "prod") and an
// end record, in stream order.
std::vector<unsigned char> Block(uint32_t seq) {
  std::vector<unsigned char> blk(kBlk, 0);
  uint32_t off = DA_BLK_HDR_SIZE;
  const char* texts[] = {"name", "desc", "FSBK", "prod"};
  // Runs along as the offset of the next text and ends as the record's length. Each text takes 5
  // bytes with its NUL, so the record is 20 bytes longer than its fixed part.
  uint32_t len = DA_START_FIXED;
  DaStartRecord s{};
  s.agentId = 7;
  s.objType = 2;
  s.startTime = 100;
  // Pairs of size and offset fields in the order of `texts`; the loop fills both by the same
  // index.
  uint16_t* fields[][2] = {{&s.boNameSize, &s.boNameOff},
                           {&s.boDescSize, &s.boDescOff},
                           {&s.appNameSize, &s.appNameOff},
                           {&s.appDescSize, &s.appDescOff}};
  for (int i = 0; i < 4; i++) {
    *fields[i][0] = static_cast<uint16_t>(strlen(texts[i]) + 1);
    *fields[i][1] = static_cast<uint16_t>(len);
    memcpy(&blk[off + len], texts[i], strlen(texts[i]) + 1);
    len += static_cast<uint32_t>(strlen(texts[i]) + 1);
  }
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_START, DA_SUB_START, 0, len);
  DaRecHeaderPut(&blk[off], &h);
  DaStartRecPut(&blk[off], &s);
  // Converts header and body in place, so it must follow every host-order write to this record.
  HostNetRec(&blk[off]);
  off += static_cast<uint32_t>(DaAlign8(len));
  DaEndRecord e{7, 100, 200, 0, 0};
  DaRecHeaderInit(&h, DA_REC_END, DA_SUB_END, 1, DA_END_SIZE);
  DaRecHeaderPut(&blk[off], &h);
  DaEndRecPut(&blk[off], &e);
  HostNetRec(&blk[off]);
  off += DA_END_SIZE;
  DaBlockHeader bh;
  // Written last because the used bytes, `off`, are known only after both records are laid.
  DaBlockHeaderInit(&bh, 7, seq, kBlk, off);
  DaBlockHeaderPut(blk.data(), &bh);
  DaBlkHeaderToNet(blk.data());
  return blk;
}

void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
  // Built from iterators, so the zero bytes in a block do not cut the string short.
  zt::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

TEST(StreamRead, ListsTheRecordsOfEveryBlock) {
  zt::TempDir dir;
  std::vector<unsigned char> file = Block(0);
  std::vector<unsigned char> second = Block(1);
  file.insert(file.end(), second.begin(), second.end());
  Write(dir.file("s"), file);
  zt::StreamFile s = zt::ReadStream(dir.file("s"));
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.blocks.size(), 2u);
  EXPECT_EQ(s.blocks[1].seqNo, 1u);
  EXPECT_EQ(s.Types(), (std::vector<std::string>{"start", "end", "start", "end"}));
  EXPECT_EQ(s.records[0].boName, "name");
  EXPECT_EQ(s.records[0].boDesc, "desc");
  EXPECT_EQ(s.records[0].appName, "FSBK");
  EXPECT_EQ(s.records[0].appDesc, "prod");
  EXPECT_EQ(s.records[0].start.agentId, 7u);
  EXPECT_EQ(s.records[1].end.endTime, 200u);
  // Block indexes count over the whole file: the fourth record is the end record of the second
  // block.
  EXPECT_EQ(s.records[3].block, 1);
}

TEST(StreamRead, RefusesDamage) {
  // `at` has two meanings: the byte to change, or with `cut` the size to keep. The last case keeps
  // 1023 of 1024 bytes while the header still gives 1024, so the block runs past the end of the
  // file. In the other cases the XOR flips one bit, so the byte surely differs from before.
  struct Case {
    const char* name;
    size_t at;  // byte changed (or the size the file is cut to)
    bool cut;
  } cases[] = {
      {"block magic", 0, false},
      {"record magic", DA_BLK_HDR_SIZE, false},
      {"a text beyond the record", DA_BLK_HDR_SIZE + 32 + 36 + 1, false},
      {"a short block", kBlk - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    std::vector<unsigned char> blk = Block(0);
    if (c.cut)
      blk.resize(c.at);
    else
      blk[c.at] ^= 0x40;
    Write(dir.file("s"), blk);
    zt::StreamFile s = zt::ReadStream(dir.file("s"));
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.error.empty());
  }
  zt::TempDir dir;
  EXPECT_FALSE(zt::ReadStream(dir.file("missing")).ok);
  Write(dir.file("empty"), {});
  // No block means nothing to refuse, so an empty file reads as sound.
  EXPECT_TRUE(zt::ReadStream(dir.file("empty")).ok);
}

}  // namespace
