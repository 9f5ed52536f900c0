// Product identity: the product record, the build stamp, the product and
// version texts, dotted version comparison and the compatibility checks.
// The version line with the installed patch level is UnpackPatchVersion
// (cmn/app/patchver.h).
//
// Version texts look like "A.09.00": a letter, a two-digit major and a
// two-digit minor field; dotted versions are compared field by field as text.
#pragma once

#include <cstddef>
#include <cstdint>

// The product record; an embedding host reads it through its product
// callback.  Unused space stays zero.
struct ProductID {
  char name[256];     // "QZ Lumaxo Torvane II"
  char version[256];  // "A.09.00"
  char spare[256];
};

extern ProductID productID;

// Build number text ("114") and build date (seconds since 1970).
extern char bldNoStr[4];
extern int64_t bldDate;

// "<name> <version>" of productID into `destination` (at most size - 1
// characters); the empty text when formatting fails or does not fit.
void CmnGetProductString(size_t size, char* destination);

// The product version in dotted numbers, "9.9.1.114"; empty when it does not
// fit in `size` bytes.
void CmnGetProductVersionString(size_t size, char* destination);

// Compares two dotted texts field by field with strcmp.  The first differing
// field decides (its strcmp result); equal texts give 0; when `a` runs out of
// fields first the result is 1, when `b` does, -1.  NULL reads as "".
int CmnCompareVersions(const char* a, const char* b);

// 1 when a caller ("<product> <version>" text of program `callerProg`) and
// a peer may work together: equal product names and both versions at or
// above the minimum of the first matching compatibility row; else 0.
int IsCompatible(const char* callerProg, const char* callerVersion, const char* peerProg, const char* peerVersion);

// IsCompatible with the media-agent table when the peer program name has
// three characters ending in "MA"; a peer version without a blank is taken
// whole as the version (an empty one gives 0).
int IsAmsCompatible(const char* callerProg, const char* callerVersion, const char* peerProg,
                    const char* peerVersion);

// For a text "<name> (<level>)": *version := the version the level stands
// for ("BDL123" -> "A.01.23", "BDL1234" -> "A.12.34", "9.10" -> "A.09.10")
// and *display := "<name> (<version>)"; without parentheses the display is
// the text and the version empty.  Both outputs hold 256 bytes.
void ProductVersionDisplay(const char* text, char* display, char* version);
