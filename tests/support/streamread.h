// Reading a stream file as a test sees it: the blocks one after another (each
// of the size its header gives, as the test media agent and the relay's file
// mode write them), every block and record checked with the stream format's
// own checks (lib/zr4df) and converted to host order, and the records listed
// in order with the fields a test looks at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zr4df/dablk.h"
#include "zr4df/darec.h"

namespace zt {

// One record of the stream.
struct StreamRecord {
  int block = 0;  // index of its block in the file
  DaRecHeader header{};
  // Type 0: the fixed fields and the four texts.
  DaStartRecord start{};
  std::string boName, boDesc, appName, appDesc;
  // Type 6.
  DaEndRecord end{};
  // Type 1: the fixed fields and the object's name.
  DaObjAttrRecord attr{};
  std::string name;
  // Type 3: the fixed fields and the data area (subtype 7: file data or a
  // link target; subtype 10: a listing's names and bitmap).
  DaObjDataRecord data{};
  std::string bytes;
  // Type 4: the fixed fields and the path; type 5: the fixed fields.
  DaObjErrRecord err{};
  std::string errPath;
  DaObjEndRecord objEnd{};
  // Every record: all its bytes, header and body in host order (type-2
  // bodies and data as they are stored).
  std::string raw;
};

struct StreamFile {
  bool ok = false;    // every block and record passed its checks
  std::string error;  // what failed, with the block and offset
  std::vector<DaBlockHeader> blocks;
  std::vector<StreamRecord> records;

  // The records' types in order, as names: "start", "attr", "sys", "data",
  // "err", "objend", "end", "pad", "encrypt" or the number.
  std::vector<std::string> Types() const;
};

// Reads the stream file at `path`.  Texts and data areas are taken only
// when they lie inside their record (else the reading fails).  An empty file is a sound stream without
// blocks; a missing file, a short block or a record that fails its checks
// ends the reading with ok false and the reason in `error`.
StreamFile ReadStream(const std::string& path);

// ReadStream of a stream held in memory: the blocks one after another.
StreamFile ReadStreamBytes(const std::vector<unsigned char>& bytes);

}  // namespace zt
