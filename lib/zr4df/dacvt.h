// Byte-order converters of records.
//
// `cvtTypeTbl` has one row per record type with the converter of its body
// from host to stream order and back; rows that share a layout share
// converters, and types whose body is never converted (2 and 7) still have
// converters that do nothing, so that the look-up succeeds for every known
// type.  An end row of type -1 without converters closes the table.  The
// body converters are those of the layout tables (dalayout.h): each swaps
// only the u32/u16 fields of its layout that lie inside the record's stated
// length, so texts, data and reserved bytes are never altered.
#pragma once

#include <cstdint>

// Converts the body of the record at `rec` in place.  `length` is the
// record's length from its header (host order); fields past it are left alone.
typedef void (*DaCvtFn)(unsigned char* rec, uint32_t length);

struct DaCvtRow {
  int32_t type;
  DaCvtFn hostToNet;
  DaCvtFn netToHost;
};

// Rows in the order 3, 1, 12, 8, 10, 9, 5, 2, 4, 0, 6, 7, 11, end row.
extern const DaCvtRow cvtTypeTbl[];

// Direction of a look-up.
enum DaCvtDir { DA_CVT_TO_NET = 0, DA_CVT_TO_HOST = 1 };

// The body converter of `type` for `dir`: walks the table from its first row
// and takes the first row of that type; a non-matching row without a
// converter ends the walk.  Returns NULL when no row (or an empty slot) is
// found; nothing is marked.
DaCvtFn DaCvtFind(int32_t type, DaCvtDir dir);

// Converts the record at `rec` (host order) to stream order in place: first
// the body through the converter of its type, then header words 0 to 5.  A
// record type without a converter is an internal error (1007) that is
// reported and ends the process.  `rec` must hold the record's stated length.
void HostNetRec(unsigned char* rec);

// Converts the record at `rec` (stream order) to host order in place: first
// header words 0 to 5, then the body through the converter of the now
// host-order type.  A type without a converter ends the process like
// HostNetRec; a reader checks a record from a block with DaCheckNetRec first.
void NetHostRec(unsigned char* rec);
