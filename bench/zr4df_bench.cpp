// Cost of the stream-format layer per record, over one 64 KiB block filled
// the way a file-system backup fills it: for each file an attribute record
// (a 24-character name), a data record of 512 bytes and an object end, with a
// start record in front and an ACL record every fourth file.
//   RoundTrip   HostNetRec of every record of the block, then NetHostRec of
//               every record (items: records converted, both directions);
//   Check       DaCheckNetRec of every record of the stream-order block;
//   Read        what the restore buffer manager does per record: check it,
//               convert it to host order, read its header and body fields
//               (the block is converted back to stream order untimed);
//   AttrPutGet  DaObjAttrRecPut then DaObjAttrRecGet of one record (the
//               writer's and the reader's field copies).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

namespace {

constexpr uint32_t kBlkSize = 64 * 1024;

struct Block {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBlkSize, 0);
  std::vector<uint32_t> at;  // offsets of the records
  uint32_t used = DA_BLK_HDR_SIZE;
  uint32_t seq = 0;

  unsigned char* Begin(uint32_t type, uint32_t sub, uint32_t length) {
    if (used + DaAlign8(length) > kBlkSize) return nullptr;
    at.push_back(used);
    unsigned char* rec = bytes.data() + used;
    DaRecHeader h;
    DaRecHeaderInit(&h, type, sub, seq++, length);
    DaRecHeaderPut(rec, &h);
    used += (uint32_t)DaAlign8(length);
    return rec;
  }
};

// The block in host order (records built, not yet converted).
Block MakeHostBlock() {
  Block b;
  unsigned char* r = b.Begin(DA_REC_START, DA_SUB_START, 131);
  DaStartRecord s = {1, 2, 0, 0, 0, 0, 0, 100, 0, 7, 116, 2, 123, 5, 125, 1, 130};
  DaStartRecPut(r, &s);
  memcpy(r + 116, "host:/\0d\0fsbk\0\0", 15);
  for (uint32_t file = 0;; file++) {
    char name[32];
    snprintf(name, sizeof name, "dir/sub/file-%011u", file);
    uint32_t nameSize = (uint32_t)strlen(name) + 1;
    r = b.Begin(DA_REC_OBJ_ATTR, DA_SUB_OBJ_ATTR, DA_OBJATTR_FIXED + nameSize);
    if (r == nullptr) break;
    DaObjAttrRecord a = {};
    a.objId = file;
    a.objType = 2;
    a.mode = 0100644;
    a.sizeLow = 512;
    a.nameSize = (uint16_t)nameSize;
    a.nameOff = DA_OBJATTR_FIXED;
    DaObjAttrRecPut(r, &a);
    memcpy(r + DA_OBJATTR_FIXED, name, nameSize);
    if (file % 4 == 0) {
      r = b.Begin(DA_REC_OBJ_SYS, DA_SUB_SYS_ACL, DA_SYSACL_FIXED + 28);
      if (r == nullptr) break;
      DaSysAclRecord acl = {file, 0xEF53, DA_ACL_ACCESS, 28, DA_SYSACL_FIXED};
      DaSysAclRecPut(r, &acl);
    }
    r = b.Begin(DA_REC_OBJ_DATA, DA_SUB_OBJ_DATA, DA_OBJDATA_FIXED + 512);
    if (r == nullptr) break;
    DaObjDataRecord d = {file, 0, 0, 512, DA_OBJDATA_FIXED, 0, 0, 0, 0};
    DaObjDataRecPut(r, &d);
    r = b.Begin(DA_REC_OBJ_END, DA_SUB_OBJ_END, DA_OBJEND_SIZE);
    if (r == nullptr) break;
    DaObjEndRecord e = {file, 0};
    DaObjEndRecPut(r, &e);
  }
  DaBlockHeader h;
  DaBlockHeaderInit(&h, 1, 0, kBlkSize, b.used);
  DaBlockHeaderPut(b.bytes.data(), &h);
  return b;
}

// The same block in stream order.
Block MakeStreamBlock() {
  Block b = MakeHostBlock();
  for (uint32_t off : b.at) HostNetRec(b.bytes.data() + off);
  DaBlkHeaderToNet(b.bytes.data());
  return b;
}

void BM_RoundTrip(benchmark::State& state) {
  Block b = MakeHostBlock();
  unsigned char* blk = b.bytes.data();
  for (auto _ : state) {
    for (uint32_t off : b.at) HostNetRec(blk + off);
    for (uint32_t off : b.at) NetHostRec(blk + off);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)b.at.size() * 2);
}
BENCHMARK(BM_RoundTrip);

void BM_Check(benchmark::State& state) {
  Block b = MakeStreamBlock();
  const unsigned char* blk = b.bytes.data();
  int sound = 0;
  for (auto _ : state) {
    for (uint32_t off : b.at) sound += DaCheckNetRec(blk, b.used, off);
    benchmark::DoNotOptimize(sound);
  }
  if (sound != (int)(state.iterations() * b.at.size())) state.SkipWithError("a sound record was refused");
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)b.at.size());
}
BENCHMARK(BM_Check);

void BM_Read(benchmark::State& state) {
  Block b = MakeStreamBlock();
  unsigned char* blk = b.bytes.data();
  uint64_t sum = 0;
  for (auto _ : state) {
    for (uint32_t off : b.at) {
      if (DaCheckNetRec(blk, b.used, off) != 1) state.SkipWithError("a sound record was refused");
      NetHostRec(blk + off);
      DaRecHeader h;
      DaRecHeaderGet(blk + off, &h);
      if (h.type == DA_REC_OBJ_ATTR) {
        DaObjAttrRecord a;
        DaObjAttrRecGet(blk + off, &a);
        sum += a.objId + a.nameOff;
      } else if (h.type == DA_REC_OBJ_DATA) {
        DaObjDataRecord d;
        DaObjDataRecGet(blk + off, &d);
        sum += DaObjDataLength(&d);
      }
    }
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    for (uint32_t off : b.at) HostNetRec(blk + off);
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)b.at.size());
}
BENCHMARK(BM_Read);

void BM_AttrPutGet(benchmark::State& state) {
  unsigned char rec[256] = {};
  DaObjAttrRecord a = {};
  a.objId = 7;
  a.nameSize = 6;
  a.nameOff = DA_OBJATTR_FIXED;
  DaObjAttrRecord back;
  for (auto _ : state) {
    a.objId++;
    DaObjAttrRecPut(rec, &a);
    benchmark::ClobberMemory();
    DaObjAttrRecGet(rec, &back);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_AttrPutGet);

}  // namespace

BENCHMARK_MAIN();
