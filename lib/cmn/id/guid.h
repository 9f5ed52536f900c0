// GUIDs: the 16-byte identifiers of connections, their text form
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" (36 lower-case
// characters) and their generation from the best source the host offers.
#pragma once

#include <cstdint>

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Length of a GUID text without its NUL.
#define GUID_TEXT_LEN 36

// Writes the text of `guid` (NULL as all zero) into `buf` (37 bytes), or into
// the context's GUID-text buffer when `buf` is NULL (valid until the next such
// call).  Returns the text.
char* StrFromGuid(char* buf, const Guid* guid);

// Reads a GUID text (all 11 hexadecimal groups required; text after them is
// ignored).  Returns 1 and stores the GUID; 0 for a NULL record, a NULL or
// empty text or an incomplete one, leaving the record alone.
int StrToGuid(Guid* guid, const char* text);

// 1 when any field of the GUID is not zero; 0 for an all-zero GUID or NULL.
int GuidIsValid(const Guid* guid);

// Flag of CmnGenerateGuid: do not run the uuidgen program.
#define CMN_GUID_NO_PROGRAM 0x1

// Fills `guid` with a new GUID from the first source that works: the kernel's
// uuid file, uuid_generate of the uuid library, the uuidgen program (skipped
// with CMN_GUID_NO_PROGRAM, or after it failed once in this process), else
// the process id and random bytes.  Returns 0; -1 for a NULL record.
int CmnGenerateGuid(Guid* guid, int flags);

// Test hook: replaces the kernel file path, the uuid library name and the
// uuidgen program path (NULL restores a default) and forgets what earlier
// calls learnt about the library and the program.
void CmnGuidTestSetSources(const char* kernelFile, const char* library, const char* program);
