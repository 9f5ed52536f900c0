// The object layer of the restore: attributes, creation and the active
// objects from an output path's first component to the object restored.
#pragma once

#include "rda/objattr.h"
#include "rda/sysact.h"

// Handles the attribute record in curRec (types 1, 8, 10, 12): finishes an
// object still active (status 60), decides by the selection whether and
// where the object is restored and leaves it active for its further records
// (SysActNext), or passes it over.  May read one record ahead (readNext 0).
void ObjAttrRec(void);

// Makes the object of `info` ready for its data: 1 when an active entry is
// ready (or, with -verify, nothing is to be done), 0 when it is not
// restored (84/79 for a user who may not create it, 84/111 when the stream
// ends at the read-ahead after the first file's attributes).
int CreateObject(const ObjAttrInfo* info);

// Builds the chain of entries for the output path `out` of `info`, each
// level resolved against the disk and created where missing: 1 with
// SysActNext at the object's entry; 0 when it is not restored (SysActNext
// then at the level that refused, or -1 for a refused character device).
int BuildOutputName(const ObjAttrInfo* info, const char* out);

// Records the chain of a directory that is not restored itself
// (placeholders, which never get attributes); SysActNext ends at -1.  0 when
// it has no output name.
int BuildSkippedDirName(const ObjAttrInfo* info);

// Fills entry `e` from `info`: the object itself when `isLeaf`, else a
// directory on the way (mode 0755 less the umask, the object's owner and
// times).
void FillActiveRestore(SysActEntry* e, const ObjAttrInfo* info, int isLeaf);

// The mode of a directory made on the way to an object: 0755 less the
// process's umask (read once).
uint32_t RdaWayDirMode(void);

// Ends the restore of the active object: length check (84/113), sparse
// tail, unlock, close, attributes, -log line, statistics.  SysActNext is
// -1 afterwards, except for a file that is not open outside a preview.
void FinishActiveRestore(void);

// Applies the postponed attributes of the directories from OldSysActNext
// down to `level`, deepest first; OldSysActNext becomes `level`.
void RdaApplyPendingAttributes(int level);

// A restore that stops before its end (a signal, no descriptors left)
// gives the directories it made on the way to its objects, which no record
// of their own follows, the attributes an uninterrupted restore gives them
// at its end (RdaWayDirMode, the owner and times of the object that made
// them), deepest first; the directories of records stay as they are
// filled.
void RdaApplyWayAttributes(void);

// Makes SysVolume the volume of `path`: the path and then its parents are
// asked through SysCheckForNFS until one is known, "/" at the latest.
void RdaFindVolume(const char* path);

// The data path of the active object: handles the data record in curRec
// and the following ones of the object; on return curRec holds the record
// after them (NULL when the stream ended).
void RdaObjDataRec(void);

// Hands the ACL or attribute record in curRec to the switch for entry
// `index` (-1: nothing); a refusal clears the entry's FLAG_SYS_ATTR.
void RdaSysRec(int index);

// Reads the next record into curRec after a status refresh; NULL (reported
// critical 84/111 under `function`) when the stream has ended; an aborted
// buffer manager ends the agent with 1.
char* RdaReadRecord(const char* function);

// Frees what the object layer keeps for the process: the chain of active
// entries, the hard-link groups, the directory listing, the refused name of
// no-overwrite mode and the record of links made.
void RdaObjectLayerFree(void);
