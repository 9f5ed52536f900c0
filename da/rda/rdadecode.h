// Compressed data of the active object: the input and output callbacks of
// the compression library and the data path's compressed branch, record
// after record across blocks.  No object's data goes past the size its
// attribute record declared: the rest is not written, the object is named
// once (84/115) and damaged (rda/rdadamage.h); decompression stops there
// and the object's further records are only read past.  Damaged compressed
// data ends the restore with 4 (84/1251); decompression that ends before
// the object's data does is reported (84/118).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rda/sysact.h"

// The object id, encoding type and data of the data record `rec` (host
// order).  Returns 1; 0 when the data does not lie inside the record (then
// `*data` is left alone).
int RdaDataOf(const char* rec, uint32_t* objId, char** data, uint32_t* length, uint32_t* encodeWord);

// How many of `length` bytes of data the active entry `a` may still take:
// all of them while its restored bytes stay within the size its attribute
// record declared, else what is left up to it (0 past it).  The first time
// an object's data runs past its size, it is reported (84/115 with its name)
// and marked damaged (rdadamage.h).
uint64_t RdaBoundData(SysActEntry* a, uint64_t length);

// Input callback of DcDecompress: copies up to `want` bytes of the active
// object's data into `buffer`, beginning with the data handed over by
// RdaCompressedData (`first` set), then from the records it reads itself,
// each decoded in place.  Returns the count; 0 when the object's data has
// ended: at its object end or error record (left in curRec), or at a record
// that is not its data, after finishing the object (SysActNext -1).  A
// decoding failure ends the agent (RdaExit with DecodeDecrypt's result).
long ReadData(void* buffer, size_t want);

// Output callback of DcDecompress: writes `length` bytes to the active
// object through the switch slot SysRestoreData.  Returns `length`, 0 when
// the slot failed.  Without an active object the bytes are dropped.
long RdaWriteData(const void* buffer, size_t length);

// The compressed branch of the data path for the data record in curRec
// (`data`, `length` already decoded) of the active entry `a`: reports the
// compression once (84/1250); of the session's compression type,
// decompresses the object's data through the library and returns 1 with
// curRec holding the record after it (84/1251 and exit 4 on failure, 84/118
// when the data ended early); of another type writes the data as it is
// (84/114 once) and returns 0.
int RdaCompressedData(SysActEntry* a, uint32_t compressWord, char* data, uint32_t length);
