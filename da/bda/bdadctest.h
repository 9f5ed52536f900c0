// Test helpers of the record-writing modules of the backup side (ACL and
// attribute records, compressed and transformed data): the buffer manager on
// memory of the test (dacmn/bdatest.h) read back as a stream with the tests'
// stream reader, and the fields of the records a test looks at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dacmn/bdabuf.h"
#include "dacmn/bdatest.h"
#include "streamread.h"
#include "zr4df/dabyte.h"
#include "zr4df/dablk.h"
#include "zr4df/darec.h"

namespace bdc {

// Sends the open block and reads every block the manager has sent, in the
// order of their sequence numbers, as a stream.  Buffers are never reused
// (the test acknowledges none), so the segment needs one buffer per block.
inline zt::StreamFile SegmentStream(dt::MemSegment& seg) {
  BdaPtd* b = BdaGetPtd();
  if (b->blkPtr != nullptr && b->blkIndex > static_cast<int>(DA_BLK_HDR_SIZE)) BmSendBlock();
  std::map<uint32_t, std::vector<unsigned char>> blocks;
  for (int i = 0; i < b->bufNum; i++) {
    unsigned char* blk = seg.Base() + static_cast<size_t>(i) * static_cast<size_t>(b->bufSize);
    if (DaGetBe32(blk) != DA_BLK_MAGIC) continue;
    blocks[DaGetBe32(blk + 24)] = std::vector<unsigned char>(blk, blk + b->bufSize);
  }
  std::vector<unsigned char> bytes;
  for (auto& [seq, blk] : blocks) bytes.insert(bytes.end(), blk.begin(), blk.end());
  return zt::ReadStreamBytes(bytes);
}

// The records of `type` (and `subType` unless it is -1).
inline std::vector<zt::StreamRecord> Records(const zt::StreamFile& s, uint32_t type, int subType = -1) {
  std::vector<zt::StreamRecord> out;
  for (const zt::StreamRecord& r : s.records)
    if (r.header.type == type && (subType < 0 || r.header.subType == static_cast<uint32_t>(subType)))
      out.push_back(r);
  return out;
}

inline const unsigned char* Bytes(const zt::StreamRecord& r) {
  return reinterpret_cast<const unsigned char*>(r.raw.data());
}

// An attribute record's fields, name and value.
struct Attribute {
  DaSysXattrRecord fields{};
  std::string name, value;
};
inline Attribute AttributeOf(const zt::StreamRecord& r) {
  Attribute a;
  DaSysXattrRecGet(Bytes(r), &a.fields);
  if (a.fields.nameOff + a.fields.nameLen <= r.raw.size() && a.fields.nameLen > 0)
    a.name = r.raw.substr(a.fields.nameOff, a.fields.nameLen - 1);
  if (a.fields.valueOff + a.fields.valueLen <= r.raw.size())
    a.value = r.raw.substr(a.fields.valueOff, a.fields.valueLen);
  return a;
}

// An ACL piece's fields and bytes.
struct AclPiece {
  DaSysAclRecord fields{};
  std::string piece;
};
inline AclPiece AclPieceOf(const zt::StreamRecord& r) {
  AclPiece a;
  DaSysAclRecGet(Bytes(r), &a.fields);
  if (a.fields.aclOff + a.fields.aclLen <= r.raw.size()) a.piece = r.raw.substr(a.fields.aclOff, a.fields.aclLen);
  return a;
}

// The pieces of the ACLs of `type`, joined in order.
inline std::string JoinedAcl(const zt::StreamFile& s, uint32_t type) {
  std::string all;
  for (const zt::StreamRecord& r : Records(s, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL)) {
    AclPiece a = AclPieceOf(r);
    if (a.fields.aclType == type) all += a.piece;
  }
  return all;
}

// A data record's fields and data bytes.
struct Data {
  DaObjDataRecord fields{};
  std::string data;
};
inline Data DataOf(const zt::StreamRecord& r) {
  Data d;
  DaObjDataRecGet(Bytes(r), &d.fields);
  uint32_t n = DaObjDataLength(&d.fields);
  if (d.fields.dataOff + static_cast<size_t>(n) <= r.raw.size()) d.data = r.raw.substr(d.fields.dataOff, n);
  return d;
}

// The data of every data record, joined in order.
inline std::string JoinedData(const zt::StreamFile& s) {
  std::string all;
  for (const zt::StreamRecord& r : Records(s, DA_REC_OBJ_DATA)) all += DataOf(r).data;
  return all;
}

}  // namespace bdc
