// Checks of blocks and records read from outside.
//
// A restore reads blocks that the media, a relay or a damaged tape may have
// garbled.  Before a block header or a record is converted or read, these
// checks make sure that everything the converters and readers will touch lies
// inside the block: the header inside the block, every record inside the
// block's used bytes, and every text, data area or item a record body points
// to inside the record.  They read the bytes in stream order and never write.
#pragma once

#include <cstdint>

// Checks the block header at `blk` (stream order, before DaBlkHeaderToHost)
// of a block of `blkSize` readable bytes: room for the header, the block
// magic, and bytes used either 0 (an empty block) or between 64 and blkSize.
// Returns 1 when the block may be converted and read, 0 when it is refused
// (internal error 1007 marked, critical).  Version and sequence are left to
// the caller.
int DaCheckNetBlock(const unsigned char* blk, uint32_t blkSize);

// Checks the record at block offset `recOffset` of the block `blk` whose
// used bytes end at `blkEnd` (the host-order bytes-used word; the caller has
// made sure that blkEnd bytes of the block are readable).  The record must
// start on a multiple of 8 behind the block header, its header must lie
// before blkEnd, its magic and type must be known, its length must cover the
// fixed part of its type and end at or before blkEnd, and the texts, data and
// items its body points to must lie inside the record behind its fixed part,
// or in the item space its layout marks (DaItemSpace), texts ending with
// their NUL: an area among the converted fields or the reserved bytes is
// refused, so a reserved byte is never handed out as data.  A length of 0
// (the end of the block's records) passes once the header itself is sound.
// The size of the data of a data record (types 3 and 9) is taken as a reader
// takes it: the low half alone when the record's version is 1001 or lower,
// both halves above.  Returns 1 when NetHostRec may convert the record, 0
// when it is refused (internal error 1007 marked, critical).
int DaCheckNetRec(const unsigned char* blk, uint32_t blkEnd, uint32_t recOffset);

// Faults that a reader may choose to take over instead of having them
// refused (bits of `accept` and `*found` below).
#define DA_CHECK_MAGIC 0x1u         // a wrong block or record magic
#define DA_CHECK_UNKNOWN_TYPE 0x2u  // a record type without a layout (13 and above)

// DaCheckNetBlock and DaCheckNetRec for a reader that reports some faults
// itself and reads on: a fault whose bit is in `accept` is not refused but
// noted in *found (when found is not NULL; cleared first), and every other
// check still applies.  A record of an unknown type that is accepted must be
// sound as a header: its length 0, or at least a header's and within blkEnd;
// only its header may then be converted (its body has no layout).  Returns
// 1 or 0 as the plain forms.
int DaCheckNetBlockEx(const unsigned char* blk, uint32_t blkSize, uint32_t accept, uint32_t* found);
int DaCheckNetRecEx(const unsigned char* blk, uint32_t blkEnd, uint32_t recOffset, uint32_t accept,
                    uint32_t* found);
