// The stream reader of the tests (see streamread.h).
#include "streamread.h"

#include <fstream>
#include <iterator>

#include "zr4df/dabyte.h"
#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"

namespace zt {

namespace {

// A text of the start record at `off` of `size` bytes (with its NUL), or ""
// when it does not lie inside the record.
std::string Text(const unsigned char* rec, uint32_t length, uint16_t off, uint16_t size) {
  // `size` counts the NUL, so size 5 gives 4 characters. Size 0 must leave early, or size - 1u
  // would wrap to a huge length.
  if (size == 0 || off + static_cast<uint32_t>(size) > length) return "";
  return std::string(reinterpret_cast<const char*>(rec + off), size - 1u);
}

// The `size` bytes at `off` of the record into `out`; false when they do not
// lie inside its `length` bytes.
bool Area(const unsigned char* rec, uint32_t length, uint32_t off, uint32_t size, std::string* out) {
  // Compared by subtraction because off + size could wrap in 32 bits. In a record of 100 bytes,
  // offset 60 takes a size of 40 but not 41.
  if (off > length || size > length - off) return false;
  out->assign(reinterpret_cast<const char*>(rec + off), size);
  return true;
}

}  // namespace

std::vector<std::string> StreamFile::Types() const {
  // Indexed by the record type, so the order must follow the type numbers 0 to 7.
  static const char* const names[] = {"start", "attr", "sys", "data", "err", "objend", "end", "pad"};
  std::vector<std::string> types;
  for (const StreamRecord& r : records) {
    uint32_t t = r.header.type;
    types.push_back(t < 8 ? names[t] : t == DA_REC_ENCRYPT ? "encrypt" : std::to_string(t));
  }
  return types;
}

StreamFile ReadStream(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    StreamFile s;
    s.error = "cannot open " + path;
    return s;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ReadStreamBytes(bytes);
}

StreamFile ReadStreamBytes(const std::vector<unsigned char>& bytes) {
  StreamFile s;
  size_t pos = 0;
  // An early return leaves ok false but keeps the blocks and records read so far. Empty input
  // skips the loop and ends with ok true.
  while (pos < bytes.size()) {
    std::string where = "block " + std::to_string(s.blocks.size());
    if (bytes.size() - pos < DA_BLK_HDR_SIZE) {
      s.error = where + ": short header";
      return s;
    }
    // Read in stream order ahead of the header check, since the size decides how many bytes to
    // copy. The lower bound also makes pos advance with every block.
    uint32_t blkSize = DaGetBe32(&bytes[pos + 28]);
    if (blkSize < DA_BLK_HDR_SIZE || bytes.size() - pos < blkSize) {
      s.error = where + ": block size " + std::to_string(blkSize) + " beyond the file";
      return s;
    }
    // A copy, because the conversions to host order below work in place and the input is const.
    std::vector<unsigned char> blk(bytes.begin() + static_cast<long>(pos),
                                   bytes.begin() + static_cast<long>(pos + blkSize));
    pos += blkSize;
    // The check takes stream-order bytes, so it has to come before the conversion; the same holds
    // for each record below.
    if (DaCheckNetBlock(blk.data(), blkSize) != 1) {
      s.error = where + ": header refused";
      return s;
    }
    DaBlkHeaderToHost(blk.data());
    DaBlockHeader h;
    DaBlockHeaderGet(blk.data(), &h);
    s.blocks.push_back(h);
    uint32_t off = DA_BLK_HDR_SIZE;
    // Fewer used bytes left than a record header end the block without an error.
    while (off + DA_REC_HDR_SIZE <= h.bytesUsed) {
      if (DaCheckNetRec(blk.data(), h.bytesUsed, off) != 1) {
        s.error = where + ": record at " + std::to_string(off) + " refused";
        return s;
      }
      // Without this stop a zero length would leave `off` where it is and the loop would never
      // end. The record itself is not listed.
      if (DaGetBe32(&blk[off + 20]) == 0) break;  // the end of the block's records
      unsigned char* rec = &blk[off];
      NetHostRec(rec);
      StreamRecord r;
      r.block = static_cast<int>(s.blocks.size()) - 1;
      DaRecHeaderGet(rec, &r.header);
      if (r.header.type == DA_REC_START) {
        DaStartRecGet(rec, &r.start);
        r.boName = Text(rec, r.header.length, r.start.boNameOff, r.start.boNameSize);
        r.boDesc = Text(rec, r.header.length, r.start.boDescOff, r.start.boDescSize);
        r.appName = Text(rec, r.header.length, r.start.appNameOff, r.start.appNameSize);
        r.appDesc = Text(rec, r.header.length, r.start.appDescOff, r.start.appDescSize);
      } else if (r.header.type == DA_REC_END) {
        DaEndRecGet(rec, &r.end);
      } else if (r.header.type == DA_REC_OBJ_ATTR) {
        DaObjAttrRecGet(rec, &r.attr);
        // An empty name is refused here as well, since pop_back below needs at least one byte.
        if (!Area(rec, r.header.length, r.attr.nameOff, r.attr.nameSize, &r.name) || r.name.empty()) {
          s.error = where + ": attribute record at " + std::to_string(off) + " names nothing";
          return s;
        }
        r.name.pop_back();  // the NUL
      } else if (r.header.type == DA_REC_OBJ_DATA) {
        DaObjDataRecGet(rec, &r.data);
        // Joins the 16-bit halves: low 4464 and high 1 give 70000.
        uint32_t n = r.data.lenLow | (static_cast<uint32_t>(r.data.lenHigh) << 16);
        // A listing carries one bit per bitCount after its names, rounded up to whole bytes: 9
        // bits take 2. `bytes` gets the names and the bitmap together.
        uint32_t bitmap = r.header.subType == DA_SUB_DIR_LIST ? (r.data.bitCount + 7u) / 8u : 0u;
        if (!Area(rec, r.header.length, r.data.dataOff, n + bitmap, &r.bytes)) {
          s.error = where + ": data record at " + std::to_string(off) + " has its data outside";
          return s;
        }
      } else if (r.header.type == DA_REC_OBJ_ERR) {
        DaObjErrRecGet(rec, &r.err);
        // Unlike an attribute's name, a path outside the record does not end the reading; errPath
        // just stays empty.
        if (Area(rec, r.header.length, r.err.pathOff, r.err.pathSize, &r.errPath) && !r.errPath.empty())
          r.errPath.pop_back();
      } else if (r.header.type == DA_REC_OBJ_END) {
        DaObjEndRecGet(rec, &r.objEnd);
      }
      // Taken after the conversion, so the bytes are in host order, and without the padding that
      // follows the record.
      r.raw.assign(reinterpret_cast<const char*>(rec), r.header.length);
      s.records.push_back(r);
      // Steps over the padding to the next multiple of 8, as the writers lay records out.
      off += static_cast<uint32_t>(DaAlign8(r.header.length));
    }
  }
  s.ok = true;
  return s;
}

}  // namespace zt
