// The stream crafter: builds record streams for restore tests on the stream
// writers of lib/zr4df, sound or damaged on purpose.
//
// Records are built in host order with the layout writers (DaRecHeaderPut,
// DaStartRecPut, ...), converted to stream order as a backup agent converts
// them, and laid into blocks of a chosen size: a record goes into the current
// block when it fits, else a new block starts.  Sequence numbers count from 0
// per record and per block unless a record says otherwise.  Patch hooks
// overwrite any byte of a record or block after conversion, so a test can
// craft what no writer produces (a wrong magic, a length past the block, a
// repeated number).  The result is a list of blocks, or the plain sequence
// of blocks that an -input file holds and the test media agent serves.
//
// Use:  sc::Stream s(8192);  s.Start(2);  s.Pad(100);  s.End();
//       zt::WriteFile(path, s.Bytes());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sc {

// Fields of a data record (type 3, or 9 for a listing) beyond its data.
struct DataOpts {
  uint64_t pos = 0;            // byte position of the data
  uint32_t compress = 0;       // compression word (offset 48)
  uint32_t encode = 0;         // encoding word (offset 52)
  uint32_t version = 1002;     // record version: 1001 and lower use the low length half only
  uint32_t type = 3;           // 3 data, 9 a listing with 16-bit characters
  uint32_t subType = 7;
};

class Stream {
 public:
  // Blocks of `blkSize` bytes (header included) carrying `agentId`.
  explicit Stream(uint32_t blkSize, uint32_t agentId = 1);

  // Records; each returns its index for the patch hooks.
  size_t Start(uint32_t boType, const std::string& boName = "host:/data", const std::string& appName = "fsbk");
  size_t ObjAttr(uint32_t objId, uint32_t objType, const std::string& name, uint32_t flags = 0, uint64_t size = 0);
  // Object attributes in the layout of type 8: the name in 16-bit characters
  // (each byte of `name` one character), no owner (the reader takes -2).
  size_t WideAttr(uint32_t objId, uint32_t objType, const std::string& name, uint32_t subType = 15,
                  uint32_t flags = 0, uint64_t size = 0, uint32_t time = 0);
  size_t Data(uint32_t objId, const std::string& data, const DataOpts& opts = DataOpts());
  size_t ObjErr(uint32_t objId, const std::string& path, uint32_t err = 5);
  size_t ObjEnd(uint32_t objId);
  size_t End(uint32_t word44 = 0);
  // A filler of `length` bytes (at least 32).
  size_t Pad(uint32_t length);
  // A record of any type, subtype and length (at least 32) whose body is
  // zero; types 13 and above get only their header converted.
  size_t Raw(uint32_t type, uint32_t subType, uint32_t length);
  // A record of length 0: the reader ends its block there; records added
  // after it still go into the same block (and are never read).
  size_t ZeroLength();
  // Closes the current block; the next record starts a new one.
  void EndBlock();

  // Overwrites `width` (1, 2 or 4) bytes at `offset` of record `index` with
  // `value` in stream order (big-endian), after conversion.
  void Patch(size_t index, uint32_t offset, uint32_t value, int width = 4);
  // The same for block `block`'s header or body.
  void PatchBlock(size_t block, uint32_t offset, uint32_t value, int width = 4);
  // Any change to the finished blocks, run last.
  void Hook(std::function<void(std::vector<std::vector<unsigned char>>& blocks)> hook) { hook_ = std::move(hook); }

  // The blocks in stream order, patched.
  std::vector<std::vector<unsigned char>> Blocks() const;
  // All blocks one after the other: what an -input file holds.
  std::string Bytes() const;

  // Block and offset of record `index`.
  size_t BlockOf(size_t index) const { return records_.at(index).block; }
  uint32_t OffsetOf(size_t index) const { return records_.at(index).offset; }
  size_t BlockCount() const { return blocks_.size(); }
  uint32_t blkSize() const { return blkSize_; }

 private:
  struct Placed {
    size_t block;
    uint32_t offset;
  };
  struct Patched {
    bool isBlock;
    size_t index;
    uint32_t offset;
    uint32_t value;
    int width;
  };
  // Lays the host-order record `rec` (its header filled) into a block.
  size_t Add(std::vector<unsigned char> rec, bool headerOnly = false);
  std::vector<unsigned char> Header(uint32_t type, uint32_t subType, uint32_t length, uint32_t version = 1002);

  uint32_t blkSize_;
  uint32_t agentId_;
  uint32_t nextSeq_ = 0;
  bool open_ = false;
  std::vector<std::vector<unsigned char>> blocks_;
  std::vector<uint32_t> used_;
  std::vector<Placed> records_;
  std::vector<Patched> patches_;
  std::function<void(std::vector<std::vector<unsigned char>>&)> hook_;
};

}  // namespace sc
