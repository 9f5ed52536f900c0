// The stream crafter: records built with the layout writers of lib/zr4df,
// converted, laid into blocks; patches applied when the blocks are taken.
#include "streamcraft.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacvt.h"
#include "zr4df/dalayout.h"
#include "zr4df/darec.h"

namespace sc {

// Builds record streams in memory. The record methods fill a buffer in host order, taking the
// sequence number from Header, and hand it to Add, which converts it to stream order and lays it
// into the current block or a new one. Block headers are not written until Blocks, which works on
// a copy: it fills the headers from used_, applies the patches in the order they were asked for
// and then runs the hook. A stream can therefore be taken, extended and taken again.
Stream::Stream(uint32_t blkSize, uint32_t agentId) : blkSize_(blkSize), agentId_(agentId) {}

// Takes the next sequence number, so the order of calls numbers the records. The buffer holds at
// least a whole header even when `length` says less: length 0 gives a full header whose length
// field is 0.
std::vector<unsigned char> Stream::Header(uint32_t type, uint32_t subType, uint32_t length, uint32_t version) {
  std::vector<unsigned char> rec(length < DA_REC_HDR_SIZE ? DA_REC_HDR_SIZE : length, 0);
  DaRecHeader h;
  DaRecHeaderInit(&h, type, subType, nextSeq_++, length);
  h.version = version;
  DaRecHeaderPut(rec.data(), &h);
  return rec;
}

size_t Stream::Add(std::vector<unsigned char> rec, bool headerOnly) {
  // Read before the conversion below, which leaves the field in stream order.
  uint32_t length = DaGetHost32(rec.data() + 20);
  if (headerOnly)
    DaLayoutToNet<daRecHeaderLayout>(rec.data(), DA_REC_HDR_SIZE);
  else
    HostNetRec(rec.data());
  // Rounded up to 8 so that the next record starts aligned; a record of 61 bytes takes 64. The gap
  // stays zero because blocks start zero-filled.
  uint32_t room = (uint32_t)DaAlign8(rec.size());
  if (room > blkSize_ - DA_BLK_HDR_SIZE) {
    ADD_FAILURE() << "a record of " << rec.size() << " bytes never fits a block of " << blkSize_;
    return records_.size();
  }
  // open_ is false before the first record and after EndBlock, so used_ is not looked at while
  // there is no block. A record that fills the block to its last byte still fits.
  if (!open_ || used_.back() + room > blkSize_) {
    blocks_.emplace_back(blkSize_, 0);
    used_.push_back(DA_BLK_HDR_SIZE);
    open_ = true;
  }
  uint32_t at = used_.back();
  memcpy(blocks_.back().data() + at, rec.data(), rec.size());
  used_.back() = at + room;
  // A record of length 0 still takes up its header, so the block's used bytes cover it and the
  // reader gets far enough to see the zero length.
  if (length == 0) used_.back() = at + DA_REC_HDR_SIZE;
  records_.push_back({blocks_.size() - 1, at});
  return records_.size() - 1;
}

size_t Stream::Start(uint32_t boType, const std::string& boName, const std::string& appName) {
  // The four texts follow the fixed part, each with its NUL. With the default names the sizes are
  // 11, 1, 5 and 1, so the texts start 0, 11, 12 and 17 bytes after the fixed part and the record
  // is 18 bytes longer than it.
  uint32_t length = DA_START_FIXED + (uint32_t)boName.size() + 1 + 1 + (uint32_t)appName.size() + 1 + 1;
  std::vector<unsigned char> rec = Header(DA_REC_START, DA_SUB_START, length);
  DaStartRecord s = {};
  s.agentId = agentId_;
  s.objType = boType;
  uint16_t at = DA_START_FIXED;
  s.boNameSize = (uint16_t)(boName.size() + 1);
  s.boNameOff = at;
  at = (uint16_t)(at + s.boNameSize);
  // An empty description is just its NUL, which the zero-filled buffer already holds, so neither
  // description is copied below.
  s.boDescSize = 1;
  s.boDescOff = at++;
  s.appNameSize = (uint16_t)(appName.size() + 1);
  s.appNameOff = at;
  at = (uint16_t)(at + s.appNameSize);
  s.appDescSize = 1;
  s.appDescOff = at;
  DaStartRecPut(rec.data(), &s);
  memcpy(rec.data() + s.boNameOff, boName.c_str(), boName.size() + 1);
  memcpy(rec.data() + s.appNameOff, appName.c_str(), appName.size() + 1);
  return Add(std::move(rec));
}

size_t Stream::ObjAttr(uint32_t objId, uint32_t objType, const std::string& name, uint32_t flags, uint64_t size) {
  uint32_t length = DA_OBJATTR_FIXED + (uint32_t)name.size() + 1;
  std::vector<unsigned char> rec = Header(DA_REC_OBJ_ATTR, DA_SUB_OBJ_ATTR, length);
  DaObjAttrRecord a = {};
  a.objId = objId;
  a.objType = objType;
  a.objFlags = flags;
  a.mode = 0644;
  // The size travels as two 32-bit halves: 0x100000002 gives low 2 and high 1.
  a.sizeLow = (uint32_t)size;
  a.sizeHigh = (uint32_t)(size >> 32);
  a.nameSize = (uint16_t)(name.size() + 1);
  a.nameOff = DA_OBJATTR_FIXED;
  DaObjAttrRecPut(rec.data(), &a);
  memcpy(rec.data() + DA_OBJATTR_FIXED, name.c_str(), name.size() + 1);
  return Add(std::move(rec));
}

size_t Stream::WideAttr(uint32_t objId, uint32_t objType, const std::string& name, uint32_t subType, uint32_t flags,
                        uint64_t size, uint32_t time) {
  uint32_t length = DA_WIDEATTR_FIXED + 2 * ((uint32_t)name.size() + 1);
  std::vector<unsigned char> rec = Header(DA_REC_TYPE8, subType, length);
  DaWideAttrRecord w = {};
  w.words[DA_WIDE_OBJID] = objId;
  w.words[DA_WIDE_OBJTYPE] = objType;
  w.words[DA_WIDE_FLAGS] = flags;
  w.words[DA_WIDE_TIME] = time;
  w.words[DA_WIDE_SIZELOW] = (uint32_t)size;
  w.words[DA_WIDE_SIZEHIGH] = (uint32_t)(size >> 32);
  w.halves[DA_WIDE_NAMEOFF] = (uint16_t)DA_WIDEATTR_FIXED;
  DaWideAttrRecPut(rec.data(), &w);
  // Low byte first; the high bytes and the two-byte terminator stay zero from the buffer. "ab"
  // becomes 61 00 62 00 00 00.
  for (size_t i = 0; i < name.size(); i++) rec[DA_WIDEATTR_FIXED + 2 * i] = (unsigned char)name[i];
  return Add(std::move(rec));
}

size_t Stream::Data(uint32_t objId, const std::string& data, const DataOpts& o) {
  uint32_t length = DA_OBJDATA_FIXED + (uint32_t)data.size();
  std::vector<unsigned char> rec = Header(o.type, o.subType, length, o.version);
  DaObjDataRecord d = {};
  d.objId = objId;
  d.posLow = (uint32_t)o.pos;
  d.posHigh = (uint32_t)(o.pos >> 32);
  // The length is split into 16-bit halves: 70000 bytes give low 4464 and high 1.
  d.lenLow = (uint16_t)data.size();
  d.lenHigh = (uint16_t)(data.size() >> 16);
  d.dataOff = DA_OBJDATA_FIXED;
  d.compressWord = o.compress;
  d.encodeWord = o.encode;
  DaObjDataRecPut(rec.data(), &d);
  memcpy(rec.data() + DA_OBJDATA_FIXED, data.data(), data.size());
  return Add(std::move(rec));
}

size_t Stream::ObjErr(uint32_t objId, const std::string& path, uint32_t err) {
  uint32_t length = DA_OBJERR_FIXED + (uint32_t)path.size() + 1;
  std::vector<unsigned char> rec = Header(DA_REC_OBJ_ERR, DA_SUB_OBJ_ERR, length);
  DaObjErrRecord e = {objId, err, (uint16_t)(path.size() + 1), (uint16_t)DA_OBJERR_FIXED};
  DaObjErrRecPut(rec.data(), &e);
  memcpy(rec.data() + DA_OBJERR_FIXED, path.c_str(), path.size() + 1);
  return Add(std::move(rec));
}

size_t Stream::ObjEnd(uint32_t objId) {
  std::vector<unsigned char> rec = Header(DA_REC_OBJ_END, DA_SUB_OBJ_END, DA_OBJEND_SIZE);
  DaObjEndRecord e = {objId, 0};
  DaObjEndRecPut(rec.data(), &e);
  return Add(std::move(rec));
}

size_t Stream::End(uint32_t word44) {
  std::vector<unsigned char> rec = Header(DA_REC_END, DA_SUB_END, DA_END_SIZE);
  DaEndRecord e = {agentId_, 100, 200, word44, 0};
  DaEndRecPut(rec.data(), &e);
  return Add(std::move(rec));
}

size_t Stream::Pad(uint32_t length) {
  std::vector<unsigned char> rec = Header(DA_REC_PAD, DA_SUB_PAD, length);
  // Uses the buffer's size, not `length`: for a length below the header size the count is 0
  // instead of wrapping around.
  memset(rec.data() + DA_REC_HDR_SIZE, 'x', rec.size() - DA_REC_HDR_SIZE);
  return Add(std::move(rec));
}

size_t Stream::Raw(uint32_t type, uint32_t subType, uint32_t length) {
  return Add(Header(type, subType, length), type > DA_REC_TYPE12);
}

size_t Stream::ZeroLength() { return Add(Header(DA_REC_PAD, DA_SUB_PAD, 0)); }

// No block is made here, so calling this twice, or before the first record, leaves no empty block
// behind.
void Stream::EndBlock() { open_ = false; }

void Stream::Patch(size_t index, uint32_t offset, uint32_t value, int width) {
  // Only noted here; the index is looked up when Blocks runs, where an unknown one throws.
  patches_.push_back({false, index, offset, value, width});
}

void Stream::PatchBlock(size_t block, uint32_t offset, uint32_t value, int width) {
  patches_.push_back({true, block, offset, value, width});
}

std::vector<std::vector<unsigned char>> Stream::Blocks() const {
  std::vector<std::vector<unsigned char>> out = blocks_;
  for (size_t k = 0; k < out.size(); k++) {
    DaBlockHeader h;
    DaBlockHeaderInit(&h, agentId_, (uint32_t)k, blkSize_, used_[k]);
    DaBlockHeaderPut(out[k].data(), &h);
    // Converted before the patches, so that a patch to a header field lands on stream-order bytes
    // and is not swapped or overwritten afterwards.
    DaBlkHeaderToNet(out[k].data());
  }
  for (const Patched& p : patches_) {
    size_t block = p.isBlock ? p.index : records_.at(p.index).block;
    // A record's patch offset counts from the record: offset 20 of a record placed at 80 is byte
    // 100 of its block.
    uint32_t at = p.offset + (p.isBlock ? 0 : records_.at(p.index).offset);
    unsigned char* where = out.at(block).data() + at;
    if (p.width == 4)
      DaPutBe32(where, p.value);
    else if (p.width == 2)
      DaPutBe16(where, (uint16_t)p.value);
    else
      *where = (unsigned char)p.value;
  }
  if (hook_) hook_(out);
  return out;
}

std::string Stream::Bytes() const {
  std::string s;
  // Each block is appended at its own size, so a hook that shortens a block shortens the file too.
  for (const std::vector<unsigned char>& b : Blocks()) s.append(reinterpret_cast<const char*>(b.data()), b.size());
  return s;
}

}  // namespace sc
