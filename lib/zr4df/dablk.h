// Data blocks of the backup stream.
//
// A block is the 64-byte block header followed by records; the first record
// starts at block offset 64 and every record starts on a multiple of 8.
// Header words 0 to 10 are big-endian in the stream; bytes 44 to 63 are zero.
// The writer fills the header in host order and converts it just before the
// block is handed over (DaBlkHeaderToNet); the reader converts it back when it
// takes the block (DaBlkHeaderToHost).  The header's fields are laid out in
// the block-header table of dalayout.h.
#pragma once

#include <cstdint>

#define DA_BLK_MAGIC 0xBBBBBBBBu
#define DA_BLK_MAGIC2 0x41424344u  // "ABCD" in stream order
#define DA_BLK_VERSION 1001u
#define DA_BLK_HDR_SIZE 64u
#define DA_BLK_WORDS 11  // converted words 0 to 10

// Host-side view of the block header (offsets 0 to 43).
struct DaBlockHeader {
  uint32_t magic;      // DA_BLK_MAGIC
  uint32_t magic2;     // DA_BLK_MAGIC2
  uint32_t agentId;    // the agent's -id
  uint32_t word3;      // 0
  uint32_t word4;      // 1
  uint32_t version;    // DA_BLK_VERSION
  uint32_t seqNo;      // 0 for the first block after connecting, then +1
  uint32_t blkSize;    // size of the block
  uint32_t bytesUsed;  // offset behind the last record
  uint32_t word9;      // 0
  uint32_t word10;     // 0
};

// Fills `h` with the fixed words (magics, 0, 1, version, 0, 0) and the given
// values.  Cannot fail.
void DaBlockHeaderInit(DaBlockHeader* h, uint32_t agentId, uint32_t seqNo, uint32_t blkSize, uint32_t bytesUsed);

// Stores words 0 to 10 of `h` in host order at `blk` (64 writable bytes);
// bytes 44 to 63 are not touched (the writer zeroes the header first).
void DaBlockHeaderPut(unsigned char* blk, const DaBlockHeader* h);

// Reads words 0 to 10 in host order from `blk` (64 readable bytes) into `h`.
void DaBlockHeaderGet(const unsigned char* blk, DaBlockHeader* h);

// Convert words 0 to 10 of the header at `blk` in place, from host to stream
// order and back.  `blk` must hold the 64-byte header; a NULL block is an
// internal error that ends the process.
void DaBlkHeaderToNet(unsigned char* blk);
void DaBlkHeaderToHost(unsigned char* blk);
