// dvbk, the raw-volume backup agent: its sections and its exit.
//
// A section is one entry of -section: a name, or "name=device" to read the
// device at that path while the records carry the name (the option parser
// keeps the device in opt.sectionReal, " " when there is none).  Every
// section is one object of the stream: its attribute record (named by the
// section), its encryption record with encryption on, the device's bytes in
// data records, and an end record (an error record when the device could not
// be read).  main (dvbk.cpp) runs two passes over the sections with RawBackup:
// the counting pass with rawSectionProc = DvbkCloseObj (sizes only) and the
// backup pass with rawSectionProc = RawBackupObj.
//
// Only block devices are backed up; their size is measured through the
// switch's capacity slot, which leaves it in the object's size and the file's
// remaining count.  Fatal failures end the agent through BdaExit
// (bda/fsbkmain.h), which dvbk points at DvbkExit.
#pragma once

#include <cstdint>

#include "bda/posix.h"

// The procedure RawBackup calls for an opened, checked and sized section.
typedef void (*RawSectionProc)(SysFileRec* file);
extern RawSectionProc rawSectionProc;

// Largest data record of a section, header included.
#define RAW_RECORD_MAX 1048576

// Checks, opens and sizes section `index` of opt.sections and calls
// rawSectionProc with the open file.  1 when the section was handled (also
// when its data could only be read in part); 0 when it was refused: it cannot
// be stat-ed ((81, 315) critical), is not a block device ((81, 302) major),
// cannot be opened (reported by the open), fails the device check ((81, 303))
// or cannot be measured ((81, 305) critical), or the procedure left the file
// failed.  A mounted device is warned ((81, 304)) and handled all the same.
int RawBackup(int index);

// Counting-pass procedure: counts the section and its size in prof, closes
// the file.
void DvbkCloseObj(SysFileRec* file);

// Backup-pass procedure: attribute record, encryption record, the data from
// offset 0 (compressed above 1024 bytes with -compress), the file closed, then
// the end record (objDone counted) or, when the device could not be positioned
// at its start or read to its measured size (a read that fails, or a device
// that ends early, compressed or not: (81, 306) major), the error record, and
// the section is not counted as done.  A record that cannot be written ends
// the agent with 4 ((81, 33)).
void RawBackupObj(SysFileRec* file);

// Writes the device's remaining bytes as data records of up to 1 MiB
// (88 bytes of header and a whole number of device blocks, 1024 bytes each
// after the device check), each at its position, the room past the data
// zeroed, encoded and encrypted in place as the options say.  Stops with
// (81, 306) major when reading ends early.  No room for a record ((81, 34)),
// a failed commit ((81, 33)), encoding or encryption end the agent with 4.
// After every 8th record of the section a status goes out when the last one
// is more than 9 seconds old.
void RawDumpSection(SysFileRec* file);

// The pause before the session-manager connection is closed at the exit, in
// milliseconds (through the time seam).
#define DVBK_CLOSE_PAUSE_MS 10000

// Ends the agent with `code`: the buffer manager (a failing BmExit turns 0
// into 4), the post-execution script (skipped with (80, 50) after a failed
// pre-execution script unless ZR4FORCEPOSTEXEC; its result OR-ed into the
// code), (81, 14) or (81, 15), the last status, in IPC mode MSG_STOP or
// MSG_ABORT "<code>" and the pause, then the data-stream libraries, the
// options and the libraries' exits.  A call made while the exit runs ends
// the process at once.  Never returns.
[[noreturn]] void DvbkExit(int code);
