// Option strings: texts of items key='value' that the session manager hands
// to the agents for virtual-machine objects.  A key is searched with its
// opening quote ("vmName='"); the value runs from behind it to a delimiter.
// No reader looks past the end of its text: a value without its delimiter
// runs to the end of the text (or is missing, where a row says so).
#pragma once

// Finds `key` in `opt` and copies the text behind it up to the next
// `delimiter` character (at most `max` characters) into `out` (max + 1
// bytes), with its 0x01 escapes decoded.  Returns the value's position in
// `opt`; NULL (out emptied) when the key is missing or no delimiter follows
// (the latter traced).
const char* StrFindInOptStr(const char* opt, char* out, const char* key, char delimiter, int max);

// Clears the error mark, decodes `opt`, and reads "vmName='" into `name` (64
// + 1 bytes), "vmInventoryPath='" or else "vmPath='" into `path` (1023 + 1)
// and "instanceUUID='" into `uuid` (38 + 1).  A value ends before the quote
// that precedes the next ';' (at the last item: its closing quote or the
// end).  Returns 0; -1 when a key is missing.
int VmOptNamePathUuid(char* name, char* path, char* uuid, const char* opt);

// One value each, read like VmOptNamePathUuid (without decoding): 0, or -1
// (out emptied) when the key is missing.  Output sizes: the limit + 1.
int VmOptUuid(char* uuid, const char* opt);          // "instanceUUID='", 38
int VmOptName(char* name, const char* opt);          // "vmName='", 80
int VmOptDiskName(char* name, const char* opt);      // "name='", 80
int VmOptGuestDns(char* name, const char* opt);      // "guestDNSName='", 64
int VmOptFirstDisk(char* name, const char* opt);     // "disks=({name='", 64

// The text behind "-backupId \"" up to the next double quote that ends a
// line (or the text) into `id` (64 + 1 bytes).  0; -1 (id emptied) when the
// key or the closing quote is missing.
int VmOptBackupId(char* id, const char* opt);

// Alternative name "<machine>:<host><path>[<instance uuid>]" of a
// virtual-machine object into `out` (1184 + 1 bytes), white space turned into
// '_'.  The object's label must name it an integration object and the option
// string a VMWare one.  Returns 0; -1 (traced) when something is missing.
int StrToAltVMObjectName(char* out, const char* objectName, const char* opt);

// The value of "sourceesx='" (at most 64 characters) into `out` (65 bytes).
// 0; -1 (traced) when it is missing.
int EsxiFromOptStr(char* out, const char* opt);
