// Address patterns: IPv4 or IPv6 addresses whose parts may be ranges or
// stars, as used by the IPC library's host checks.
#pragma once

#include <cstdint>

// Parses `pattern` into per-part bounds.  IPv4 (the pattern holds a '.' and
// `capacity` >= 4): four parts separated by '.', each a decimal number up to
// 255 (at most 5 digits), a range "a-b" with b > a, or "*" (0..255).  IPv6
// (otherwise, the pattern holds a ':' and capacity >= 8 or no outputs):
// eight hexadecimal parts up to FFFF, ranges or stars, with at most one "::"
// standing for the missing zero parts.  `lower` and `upper` (either may be
// NULL) receive 4 or 8 values.  Returns 1 for IPv4, 2 for IPv6, 0 when the
// pattern is invalid (the outputs may then be partly written).
int CmnParseAddressPattern(const char* pattern, uint32_t* lower, uint32_t* upper, int capacity);
