// The object layer of the restore: attributes, creation and the active
// objects from an output path's first component to the object restored
// (objlayer.cpp), the data path (objdata.cpp) and what both keep for the
// process (rdaobj.cpp).
//
// Each attribute record becomes a chain of entries (rda/sysact.h) from its
// output path's first component to the object, reused by the next object
// as far as the two paths agree.  Every level is decided by the conflict
// resolution (rda/conflict.h) and made where missing; nothing is made below
// a level that was refused or whose creation failed (another object took
// its name), and such a level gets no attributes.  Directories made on the
// way get 0755 less the umask and the owner and times of the object that
// made them.  A directory's owner, mode, ACLs and times come when the
// restore leaves it (deepest first), after its contents, and again at a
// successful end, so directory times survive their contents; at its end
// record it gets only its postponed form (owner-only, its owner untouched,
// no ACL: an access ACL would give it group and other bits while it is
// filled).
//
// An existing folder the restore enters with a directory's record (its own,
// or on resume the record of a directory passed over) is judged through its
// descriptor: one of a third user (neither root, nor the restoring user,
// nor the recorded owner) is neither given away nor filled, and is named;
// one with the mark of a folder being filled (rda/fillmark.h) keeps the
// form it was made in; one of root's or the restoring user's that is to
// get the attributes of a record of another owner (in the modes that give
// an existing directory its record's attributes, and in old merge) is
// given that owner, the owner-only form and no ACL through its descriptor
// when the restore enters it, and its record's attributes when it leaves
// it.  So no other owner's restored files are ever in a folder open to or
// kept by a third user.  A damaged object (rda/rdadamage.h) gets no final
// attributes.
#pragma once

#include <sys/types.h>

#include "rda/objattr.h"
#include "rda/sysact.h"

// Handles the attribute record in curRec (types 1, 8, 10, 12): finishes an
// object still active (status 60; its data was cut), decides by the
// selection whether and where the object is restored and leaves it active
// for its further records (SysActNext), or passes it over.  A name longer
// than 1023 bytes, one outside its record, or one that fails the name check
// (rda/rdaname.h) is not restored and is named (major).  May read one
// record ahead (readNext 0).
void ObjAttrRec(void);

// Makes the object of `info` ready for its data: 1 when an active entry is
// ready (or, with -verify, nothing is to be done), 0 when it is not
// restored (84/79 for a user who may not create it, 84/111 when the stream
// ends at the read-ahead after the first file's attributes; an encryption
// record read there sets up decryption).  A hard-link member takes the
// first name of its group under which it can be restored; the group's
// other names become links of it: a symbolic link's once it exists, a
// file's once it has its own name, at its end, a node's at once.
int CreateObject(const ObjAttrInfo* info);

// Builds the chain of entries for the output path `out` of `info`, each
// level resolved against the disk and created where missing, an existing
// folder judged (see the top): 1 with SysActNext at the object's entry; 0
// when it is not restored (SysActNext then at the level that refused, or -1
// for a refused character device, 84/250 under -type 5).  An object in the
// directory whose volume was looked for last takes that volume, the first
// one too (nothing can be mounted on a name only being restored).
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

// 1 when entry `e` is a level of the chain resolved as a directory on the
// way to an object (no record of its own came for it), or lies outside the
// chain (a hard link's way); 0 for the object's own level.
int RdaIsWayLevel(const SysActEntry* e);
// The owner the directory of entry `e` is made for, which its mark of a
// folder being filled names (rda/fillmark.h): its record's owner for a
// directory of the stream; RDA_ANY_OWNER for a directory on the way
// (RdaIsWayLevel: it takes the owner of whichever object made it).
uid_t RdaMadeForOwner(const SysActEntry* e);

// Ends the restore of the active object: length check (84/113), sparse
// tail, unlock, close, attributes, -log line, statistics.  SysActNext is
// -1 afterwards, except for a file that is not open outside a preview.  A
// file written in place through a kept link gets its attributes only while
// it has no names but the one it was written through and the links this
// restore made of it (else a major report, and it does not count).
void FinishActiveRestore(void);

// At the exit: when files' data could not be written whole (a failed write,
// named where it failed; the file is kept cut and marked unfinished, as one
// the stream cut), says that the restore is not complete (major, under
// `function`) and turns a code of 0 into 1.  Returns the code to end with.
int RdaUnwrittenExitCode(const char* function, int code);

// Applies the postponed attributes of the directories from OldSysActNext
// down to `level`, deepest first, only to levels the restore made or
// entered (not one refused or whose creation failed); OldSysActNext
// becomes `level`.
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
// after them (NULL when the stream ended).  Each record is decoded in place
// (rda/decrypt.h; a failure ends the agent) and its data written through
// the switch, bounded by the object's declared size, or its compressed data
// handed to rda/rdadecode.h; under -preview only DispEncrPrevMsg.  A
// symbolic link's data is its target (the text and its NUL exactly), made
// then after the same conflict question; a directory's data is its listing
// (-full).
void RdaObjDataRec(void);

// Hands the ACL or attribute record in curRec to the switch for entry
// `index` (-1: nothing); a refusal clears the entry's FLAG_SYS_ATTR.
void RdaSysRec(int index);
// The same for the entry `entry` outside the chain (a resumed restore's
// skipped directory, rda/ckprestore.h).
void RdaSysRecInto(SysActEntry* entry);

// Reads the next record into curRec after a status refresh; NULL (reported
// critical 84/111 under `function`) when the stream has ended; an aborted
// buffer manager ends the agent with 1.
char* RdaReadRecord(const char* function);

// Frees what the object layer keeps for the process: the chain of active
// entries, the hard-link groups, the directory listing, the refused name of
// no-overwrite mode and the record of links made.
void RdaObjectLayerFree(void);
