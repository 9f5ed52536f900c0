// Quick formatting of the plain printf formats that traces and messages use
// on every call (module strfmt).
//
// vsnprintf spends most of its time on set-up that a format like
// "handle:%d, id:%s" does not need; the function argument texts of the trace
// stack and the fields of IPC messages are formatted at every block.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// vsnprintf(buffer, size, format, args) for a format made of plain text,
// "%%" and the conversions d, i, u, x and X (with no length modifier or with
// l, ll or z), c, s and p, without flags, width or precision: the same bytes
// written (cut and NUL-ended as vsnprintf cuts them; nothing with size 0) and
// the same result (the length of the whole text).  For any other format,
// -1 with `args` not read (the buffer may hold a part): the caller formats
// with vsnprintf.
int StrFormatQuick(char* buffer, size_t size, const char* format, va_list args);

// The values of a format's conversions, for a text made later: when every
// conversion of `format` is one StrFormatQuick formats and none is "%s",
// their values are read from `args` (a copy of it) into `values` and their
// count is returned; -1 for any other format or more than `max` of them
// (more than STR_FORMAT_SHAPE_MAX, whatever `max` is).
int StrFormatCapture(const char* format, va_list args, uint64_t* values, int max);

// The conversions of a format StrFormatCapture takes, for taking the values
// of the same format again without reading it: each one's length modifier
// and letter, in order; count -1 for a format it does not take.
#define STR_FORMAT_SHAPE_MAX 8
struct StrFormatShape {
  int count;
  char modifiers[STR_FORMAT_SHAPE_MAX];
  char letters[STR_FORMAT_SHAPE_MAX];
};

// The shape of `format` with at most `max` (at most STR_FORMAT_SHAPE_MAX)
// values: the count, or -1 where StrFormatCapture gives -1.
int StrFormatShapeOf(const char* format, StrFormatShape* shape, int max);

// StrFormatCapture with the shape of the format: the shape's count of values
// read from `args` (a copy of it) into `values`.
void StrFormatCaptureShaped(const StrFormatShape* shape, va_list args, uint64_t* values);

// StrFormatQuick of `format` with the `count` values StrFormatCapture took:
// the same text as from the arguments themselves.  -1 when they do not fit
// the format.
int StrFormatCaptured(char* buffer, size_t size, const char* format, const uint64_t* values, int count);

// The text of an integer as "%lld" and "%llu" write it, into `out` (at least
// 21 bytes), NUL-ended; the length.
int StrIntText(char* out, long long value);
int StrUIntText(char* out, unsigned long long value);

// sscanf(field, "%d") and sscanf(field, "%u") for a field that is only
// digits (after one '-' for "%d"), at most nine: 1 with the value stored; 0
// for any other field, nothing stored: the caller scans with sscanf.
int StrScanQuickInt(const char* field, int* out);
int StrScanQuickUInt(const char* field, unsigned* out);
