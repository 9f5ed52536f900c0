// Variants as files and process-level forms: whole files in the text
// notation (one list, top level without braces, one entry per line), line
// files, INI files, command lines, environment variables and the process
// information record.
//
// Readers convert a UTF-16 file that starts with a byte-order mark to UTF-8
// before they look at it.  Writers build the whole text, write it to a
// temporary file beside the target and rename it over the target (keeping
// the target's owner where the process may and its permission bits, 0644
// less the umask for a new file; a symbolic link stays and the file it points
// to is replaced), so an interrupted save leaves either the old file or the
// new one, never a part.
#pragma once

#include <cstdint>

#include "cmn/os/procinfo.h"
#include "cmn/var/var.h"

// ---- files in the text notation ----

// Writes the value's text (writer flags VAR_TEXT_FILE) as the whole file.  0, or -1
// with error 1012 marked when it cannot be written (the old file is kept).
int CmnVarSaveFile(const Variant* value, const char* path);

// Reads the file with reader flag 4.  A missing or unreadable file reads as
// empty text: an empty list, with the file layer's error left marked.
// Returns result (owned by the caller).
Variant* CmnVarLoadFile(Variant* result, const char* path);
Variant* CmnVarReadFile(Variant* result, const char* path);

// Forms of CmnVarLoadFileAs (bits 8..15 of its format).
#define VAR_FILE_STRING 0x100  // one string holding the text
#define VAR_FILE_LINES 0x200   // an array of the lines
#define VAR_FILE_FORM_MASK 0xFF00

// Reads the file by the form in `format`: VAR_FILE_STRING, VAR_FILE_LINES
// (an empty file gives one empty string), otherwise the text parsed with
// VAR_TEXT_TOPLEVEL (an undefined result without a marked error becomes an
// empty list).  A missing file gives undefined and leaves no error marked.
Variant* CmnVarLoadFileAs(Variant* result, const char* path, int32_t format);

// ---- line files ----

// An array of the file's lines without their line breaks; empty lines are
// dropped and a text ending in a line break gives a last empty string.  A
// missing or empty file gives an empty array.  `flags` change nothing.
Variant* CmnVarLoadLines(Variant* result, const char* path, int32_t flags);

// Writes the text of each owned-string element followed by LF as the whole
// file (other elements skipped; no string element: an empty file).  0, or -1
// for a value that is not an array or a write failure.
int CmnVarSaveLines(const Variant* array, const char* path);

// ---- INI files ----

// A list of the file's entries before the first section, its sections (lists
// of string entries; undefined while empty) and comments (NULL key, the line
// as value).  Lines that do not parse are traced at level 30 and skipped.
// `flags` go to CmnVarLoadLines.  Returns result.
Variant* CmnVarLoadIniFile(Variant* result, const char* path, int32_t flags);

// CmnVarWriteIni into a string, written as the whole file.  0 or -1.
int CmnVarSaveIniFile(const Variant* list, const char* path);

// Appends the list in INI form to the string `out`: list values as sections
// "[key]" with their own entries, string values as "key=value" (or the text
// alone for a NULL key), nothing quoted.  0, or -1 when `list` is not a list
// or `out` not a text kind.
int CmnVarWriteIni(const Variant* list, Variant* out);

// ---- command line and environment ----

// The list as command-line words ("-key value " per string entry, "-key "
// per integer switch, one word per array element); keys beginning with "#"
// and entries without key are skipped.  A new heap text the caller frees with
// safe_free; NULL when not a list or nothing was written.
char* CmnVarToCmdLine(const Variant* list);

// Puts name=text of an integer or owned string into the environment
// (EnvPut); the value is only read.  EnvPut's result, -1 for other kinds.
int CmnVarPutEnv(const char* name, Variant value);

// Puts a string's "name=value" text, or each integer or string entry of a
// list, into the environment.  The number put; 0 for an empty value; -1 for
// other kinds.
int CmnVarExportEnv(const Variant* value);

// Appends `arg` quoted for a command line (double quotes when it is empty or
// holds white space or a double quote; backslashes doubled before a quote).
// A pointer to the start of what was appended; NULL for a NULL string or
// argument, a wrong kind or a fixed buffer without room.
char* CmnVarStrQuoteArg(Variant* string, const char* arg);

// ---- process information ----

// The keyed-list form of `info` in *out (owned by the caller): "pid",
// "ppid", "io.readBytes", "io.writeBytes", "vm.privateBytes" (resident
// bytes), "vm.worksetBytes" (virtual size), "sysTime", "userTime", "cpuFreq"
// (ticks per second of the cpu times), "elapsed", "exited" (0 or 1) as
// integers and "exe" (the command text) as a string.  Returns out.
Variant* CmnProcInfoToVar(Variant* out, const CmnProcInfo* info);

// Reads the keys of the keyed-list form back into `info` (zeroed first;
// missing keys leave 0; the command at most 1023 characters).  Does nothing
// when either argument is NULL.
void CmnProcInfoFromVar(CmnProcInfo* info, const Variant* v);
