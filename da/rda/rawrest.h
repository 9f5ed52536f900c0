// The raw-volume restore agent's section handling (dvrs only; these sources
// are not part of zelt_rda): the restore switch `restSwitch` of the record
// loop, the choice of a section for an attribute record, the device checks,
// the staging of device writes in blocks of opt.blockSize bytes, the input
// of decompression and the end of a section.
//
// One section is written at a time: `opt.selSection` is its index in
// opt.sections (-1 when none), SysFile the device and its object record the
// section's (owned here, freed at the next section or by RawFree).  A
// section entry's flag is 1 while pending, 0 once restored, -1 once refused
// or failed.  `buf` holds `bufLength` staged bytes; it has room beyond the
// block for the padding of a device end.
//
// A section's target must exist (85/20), not be mounted (85/300: the device
// of a mount-table entry, a block device with a listed mount point on its
// device number, or one busy for an exclusive open), be a block or
// character device (85/302; under -type 5 a character device, 85/210) and
// be at least as large as the section (85/60); a refused section is listed
// at the exit (85/148) and the next one is still restored.  The data goes
// out in whole blocks of DVRS_STAGE_BLOCK bytes and the tail in pieces of
// DVRS_TAIL_PIECE.  At a device end (rda/posix.h, PosixWrite) the last
// piece is padded with zeros and written again (85/150), unless
// DVRS_END_LIMIT bytes or more were still expected: then, and for a tail
// that no padding gets onto the device, the section is incomplete (84/113)
// and the agent ends with 4.  A section cut by another object's attributes is
// finished first and counts as damaged (rda/rdadamage.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmn/core/catsets.h"
#include "dacmn/sysobj.h"
#include "zr4df/darec.h"

// Catalogue set 85 of the raw-volume restore and the numbers dvrs reports,
// listed once with the kinds of their arguments in rda/dvrsmsg.def.
#define NLS_SET NLS_SET_NAME
#define NLS_MSG NLS_MSG_NAME
#include "rda/dvrsmsg.def"
#undef NLS_SET
#undef NLS_MSG

// The staging block while a device is written, and the piece size of a tail.
#define DVRS_STAGE_BLOCK 65536
#define DVRS_TAIL_PIECE 1024
// A device end may leave at most this many staged bytes to pad and rewrite.
#define DVRS_END_LIMIT 8192

// The record loop's three slots.
struct RestSwitch {
  int (*RestObjAttr)(void);        // an attribute record in curRec
  int (*RestFinish)(void);         // the end of the section being restored
  int (*RestWrite)(char* block);   // one full staging block (opt.blockSize bytes)
};
extern RestSwitch restSwitch;

// Staging of device writes (see the top comment).  bufPtr/bufEntry: the part
// of the caller's data not yet staged; NewDataBuf/NewBufLength: the chunk of
// the current WriteBlock call.
extern char* buf;
extern uint32_t bufLength;
extern const char* bufPtr;
extern uint32_t bufEntry;
extern const char* NewDataBuf;
extern uint32_t NewBufLength;

// The section's object record, NULL before the first selected section.
extern SysObj* rawSectionObj;

// Fills restSwitch with RawObjAttr, RawFinishRestore and RawMakeRestore.
// Returns 1.
int RawMgrInit(void);

// Handles the attribute record in curRec: selects its section, checks the
// target device and prepares the staging, or refuses the section (flag -1).
// Returns 1 when the device is ready to be written, 0 otherwise.
int RawObjAttr(void);

// Ends the section being restored: writes the staged tail in pieces of
// SysFile.blockSize (padding at a device end), closes the device, sets the
// section's flag and drCompleted once no section is pending.  Returns 1; a
// tail that cannot be written ends the agent with RdaExit(4).
int RawFinishRestore(void);

// Writes the whole staging block `block` (opt.blockSize bytes) to the
// device.  Returns 1; a failure ends the agent with RdaExit(4).
int RawMakeRestore(char* block);

// Stages `length` bytes of `data`, writing each full block through
// RestWrite.  Returns 1 (the output callback of decompression).
long WriteBlock(const void* data, size_t length);

// Serves up to `want` bytes of the section's data into `buffer` (the input
// of decompression, through RawReadData): the record in curRec first when
// `first` is set, then the section's next data records, decoded.  Returns
// the count, 0 when the section's data ended (curRec then holds the record
// that ended it, or NULL).  Its parameters differ from fsrs's ReadData
// (rdadecode.h), so the two never meet at link time.
int ReadData(char* buffer, uint32_t want);

// ReadData in the form of decompression's input callback.
long RawReadData(void* buffer, size_t want);

// The body of the data record `rec` (host order) into *d and its data:
// *data and *length.  Returns 1; 0 when the data would not lie inside the
// record (*data is then NULL).
int RawDataOf(char* rec, DaObjDataRecord* d, char** data, uint32_t* length);

// Forgets the record ReadData serves from (before a decompression starts).
void RawReadReset(void);

// Fills `object` from the attribute record `record` (host order): path a
// heap copy of the selected section's new name or name, its leaf the part
// after the last "/", and the record's fields.  Returns 1; 0 when the
// record is not a readable attribute record.
int FillActiveRestore(SysObj* object, const char* record);

// Selects the section whose name equals the attribute record's name (the
// first in order).  Returns 1 and sets opt.selSection and SysFile.state 1;
// 0 with opt.selSection -1 when no section matches.
int RawSelectSection(const char* record);

// Frees the section's object record and the staging block.
void RawFree(void);

// Sends a status message when more than 4 seconds passed since the last.
void RawRefreshStatus(void);
