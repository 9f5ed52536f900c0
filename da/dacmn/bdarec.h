// Record writer of the backup side: builds the records of fixed layout
// (start, object attributes, object data, object error, object end, end,
// filler, encryption) directly in the current block of the buffer manager
// (bdabuf.h), numbers them and commits them.
//
// Every record is written in three steps: reserve its exact length in the
// block (BmAlloc), fill header and body in host order, commit (BmWrite, which
// converts it to stream order).  The record sequence counter lives in the
// buffer manager's BdaPtd; a record takes its value and increments it only
// once its room is granted, so a failed reservation never uses up a number.
// Writers elsewhere that build records themselves (file data, listings, ACL
// pieces) take the counter through RmGetRecSeqPtr and do the same.
//
// Sizes and offsets of texts travel in 16-bit fields: a text (with its NUL)
// or an offset that does not fit is refused before anything is reserved; the
// record is not written and the writer returns 0 with internal error 1007
// marked, so nothing is ever cut or wrapped.
//
// All writers return 1 on success and 0 on failure (no block, no room, a
// full block not handed over, a refused text); the reason is marked in the
// error handler or was reported by BmAlloc.  Texts given as NULL are written
// as empty texts.  A missing object record or data address is an internal
// error that ends the process.
#pragma once

#include <cstdint>

#include "dacmn/sysobj.h"

// Largest size or offset of a 16-bit size field.
#define RM_FIELD16_MAX 0xFFFFu

// The start record (type 0, subtype 7): 116 bytes and the four texts, each
// with its NUL.  Restarts the record numbering: the start record carries 0.
int RmWriteStart(uint32_t agentId, uint32_t startTime, uint32_t sinceTime, uint32_t objType, uint32_t level,
                 uint32_t access1, uint32_t access2, uint32_t protection1, uint32_t protection2, const char* boName,
                 const char* boDesc, const char* appName, const char* appDesc);

// The end record (type 6, subtype 10, 80 bytes); `word44` is written at
// offset 44 (callers pass 0).
int RmWriteEnd(uint32_t agentId, uint32_t startTime, uint32_t endTime, uint32_t word44, uint32_t endStatus);

// An attribute record of type `recType` (subtype 10): 152 bytes and the
// name, which is the object's fakePath when set, else its path.
int RmWriteObjAttribute(uint32_t recType, const SysObj* obj);

// RmWriteObjAttribute with type 1 (DA_REC_OBJ_ATTR).
int RmWriteObjAttr(const SysObj* obj);

// Reserves a data record for up to `size` data bytes (at least one must fit;
// `size` >= 1).  Returns the address of its data area (88 bytes behind the
// record start) and the data room granted in *room, which may be smaller
// than `size` when the block is nearly full; NULL and room 0 when nothing
// could be reserved.  Complete the record with RmWriteObjData.
unsigned char* RmAllocObjData(int size, int* room);

// Completes and commits the data record whose data area `data` came from
// RmAllocObjData, holding `length` data bytes (at most the room granted):
// type 3, subtype 7, the object id, the position words, the data length in
// its two halves and the compression and encoding words.
int RmWriteObjData(unsigned char* data, uint32_t objId, uint32_t length, uint32_t posLow, uint32_t posHigh,
                   uint32_t compressWord, uint32_t encodeWord);

// The object-error record (type 4, subtype 7): 64 bytes and the object's
// path; `errCode` is the system error number.  Also traced at level -2.
int RmWriteObjErr(const SysObj* obj, uint32_t errCode);

// The object-end record (type 5, subtype 7, 64 bytes).
int RmWriteObjEnd(const SysObj* obj, uint32_t status);

// A filler record (type 7, subtype 7) of `size` + 32 bytes, or of what is
// left in the block when that is less (never less than 32); bytes 32 to its
// end are 'x'.
int RmWritePad(int size);

// The encryption record (type 11, subtype 3, 144 bytes) for the current key
// of the encryption library's context `daeCtx`.  Without a context nothing
// is written and the result is 1.
int RmCreateObjEncryptRec(void* daeCtx);

// The record sequence counter of the current context.  A writer that builds
// a record itself takes the value for its header and increments it.
uint32_t* RmGetRecSeqPtr(void);
