// Checkpoints of a restore, so that an interrupted restore can resume.
//
// With -start_time the agent keeps one small file per tree below the
// checkpoint root ("<root>/<object dir>/<session dir>/<file>"), two slots of
// CKP_SLOT_BYTES each, written in turn through shared mappings; the slot with
// the larger `seq` holds the record flushed last.  A slot is flushed at most
// every ckpFlushInterval seconds (ZR4CHECKPOINTFLUSHINTERVAL, 10), a
// finished tree at once, and the session manager hears of the progress
// (message 1200).  The root is "Checkpoint" in the install's tmp folder, or
// ZR4CHECKPOINTDIR, used only as a private directory of the restoring user
// (its own, which neither group nor others may write); it and the folders
// missing above it are made owner-only (DaMakeOwnFolders).  A fresh restore
// removes the other sessions' directories of its object.
//
// A restore killed anywhere and started again with -resume and the same
// -start_time moves the failed session's files into its own session
// directory (a file that cannot be loaded, checked or moved: 84/1400, and
// hard-link groups still pending when it stopped: 84/1402; both end the
// agent with 3), skips the objects before the recorded one, replays the
// recorded conflict decision at the recorded output path, restores again
// what the old session left unfinished after its last flush, lets anything
// a user put there since go through the conflict resolution of the mode,
// and gives the directories on the way below the targets their owners,
// groups, modes and times back (not their ACLs and extended attributes).
// Checkpointing is off without -start_time and after any failure to make
// the directories or the file (one warning 84/1403); the restore itself
// then goes on.
//
// A build with test seams kills the agent where ZELT_TEST_CKP_KILL says
// ("<event>:<n>": the n-th attribute record "object", conflict decision
// "decision", object end "end" or data write "write"; "write:<n>:<text>":
// the n-th data write from the first object whose name ends in <text> on;
// "name:<text>": the first object whose name ends in <text>), or stops it
// there as Ctrl-C (ZELT_TEST_CKP_SIGNAL=INT, to its process group) or
// SIGTERM (=TERM) would; "emfile:<n>:<text>": from the n-th conflict
// decision for a path ending in <text> on, no descriptor is left (an open
// fails with EMFILE unless one was closed since).
#pragma once

#include <cstddef>
#include <cstdint>

struct ObjAttrInfo;

// ---- The slot record (host byte order) ---------------------------------------------

#define CKP_SLOT_BYTES 3568      // one slot record
#define CKP_OBJECT_BYTES 1024    // `object`, NUL included
#define CKP_PRECISE_BYTES 2048   // `objectPrecise`, NUL included (at most 2046 bytes used)
#define CKP_MAX_LEVELS 50        // directory levels whose times a slot keeps

// Offsets of the slot's fields.
#define CKP_OFF_SEQ 0
#define CKP_OFF_STATE 8
#define CKP_OFF_CONFLICT_S 12
#define CKP_OFF_CONFLICT_A 16
#define CKP_OFF_OBJECT 20
#define CKP_OFF_PRECISE 1044
#define CKP_OFF_HARDLINKS 3092
#define CKP_OFF_NUM_TIMESTAMPS 3096
#define CKP_OFF_NUM_SKIPPED 3100
#define CKP_OFF_FLAGS 3104
#define CKP_OFF_TIMESTAMPS 3160
#define CKP_OFF_CRC 3560

// Slot states and the statuses of message 1200.
#define CKP_STATE_OBJECT 1    // after a conflict decision
#define CKP_STATE_ENDED 2     // the object ended
#define CKP_STATE_TREE_DONE 3 // the tree is finished
#define CKP_STATUS_ABORTED 4  // message 1200 only: checkpointing was aborted

// Message 1200 to the session manager: "%d%s%s" status, tree, object.
#define CKP_MSG_UPDATE 1200

// A slot record as the program sees it.
struct CkpSlotRec {
  uint64_t seq;
  int32_t state;
  int32_t conflictS;
  int32_t conflictA;
  char object[CKP_OBJECT_BYTES];
  char objectPrecise[CKP_PRECISE_BYTES];
  int32_t hardlinksPending;
  int32_t numTimestamps;
  int32_t numSkippedTimestamps;
  uint8_t flags[CKP_MAX_LEVELS];
  uint64_t timestamps[CKP_MAX_LEVELS];
};

// Writes `rec` into the CKP_SLOT_BYTES at `out`, field by field, with zero
// between the fields and the CRC at CKP_OFF_CRC.  The texts are cut to fit.
void CkpSlotEncode(const CkpSlotRec* rec, unsigned char* out);

// Reads the CKP_SLOT_BYTES at `in` into `rec` (texts always NUL-terminated).
// Returns 1 when the CRC is right, else 0 (`rec` is filled either way).
int CkpSlotDecode(const unsigned char* in, CkpSlotRec* rec);

// The distance between the two slots of a file: the smallest multiple of the
// page size above CKP_SLOT_BYTES (page size 1024 when unknown).
size_t CkpSlotStride(void);

// ---- The context --------------------------------------------------------------------

// One directory level above the recorded object.
struct CkpLevelRec {
  char* path;         // heap: the output path down to this level
  uint8_t flag;       // always 0
  int64_t timestamp;  // saved modification time, 0 for none
};

// What a resumed restore knows of one tree.
struct CkpResumeRec {
  char* object;         // heap: the recorded object's name, "" for none
  char* objectPrecise;  // heap: the output path recorded with it
  int state;
  int conflictS;
  int conflictA;
  int ckpReached;       // 0 not met yet, 1 met, 2 past it (or from the tree's start)
  int numTimestamps;
  int numSkippedTimestamps;
  CkpLevelRec* levels;  // numTimestamps entries (heap), NULL when none
  // The modification time of the tree's checkpoint file as found at resume
  // (the old session's last flush); seconds and nanoseconds, -1 when there
  // was no file.  Anything written at or after it was written by the old
  // session after its last checkpoint.
  int64_t fileSec;
  int64_t fileNsec;
};

struct CkpCtxRec {
  int resumed;               // 1 when -resume names a session
  CkpResumeRec* trees;       // one per tree of opt (resumed restores), heap
  int aborted;               // checkpointing is off
  char currentObject[CKP_OBJECT_BYTES];
  int hardlinksPending;
};

struct CkpFileCtxRec {
  uint64_t seq;              // slot records produced for the current file
  int fd;                    // -1 none
  unsigned char* slot[2];    // the mapped slots, NULL when not mapped
  int pos;                   // the slot written next
};

extern CkpCtxRec CkpCtx;
extern CkpFileCtxRec CkpFileCtx;
extern int ckpFlushInterval;      // seconds between flushes of a slot (10)
extern int ckpUpdateInterval;     // seconds between messages 1200 (10)
extern const char* ckpCheckpointDir;  // ZR4CHECKPOINTDIR, NULL: "Checkpoint" under cmnPanTmp

// The checkpoint hook: asked before an existing object is replaced whether
// the restore has passed its resume point (CkpResumePointReached at start).
extern int (*fnptr_ckp)(void);

// Clears the checkpoint context (before the options are parsed).
void CkpCtxInit(void);

// Starts checkpointing once the stream is open: names and makes the
// directories, removes other sessions' directories of the object (a fresh
// restore) or loads, checks and moves each tree's file (a resumed one).  A
// resumed restore that cannot do so ends with RdaExit(3).
void CkpInitialisation(void);

// Unmaps and closes the open checkpoint file and frees the resume records.
void CkpFree(void);

// The hook's answer, or 0 when it is unset.
int CkpCallHook(void);

// 1 when the restore is resumed and the first tree's ckpReached is 2.
int CkpResumePointReached(void);

// The index of the first tree (from the tree of the previous hit, going
// round) whose path is a prefix of `name`; opt.trees.count when none.
int CkpFindTree(const char* name);

// ---- What the selection and the conflict resolution ask of the checkpoints ----

// 1 when the current object must not be selected because a resumed restore
// has not yet come to its checkpoint (or restored it already); else 0.
int Ckp_OverrideObjSelected(void);

// 1 when the caller must use the decision given in `status` and `applyAtr`
// for `path` (`overridden` 1 when it is the recorded decision at the
// recorded path); 0 when the normal decision applies.  Before the recorded
// path, objects are passed over as restored (under no-overwrite the way
// down to it is entered).  After it, an object written at or after the old
// session's last flush is made again when it is as the old session leaves
// an object it is making: the restoring user's, not yet with its recorded
// modification time `mtime` (below 0 when unknown), a file still open to
// its owner alone.  Anything else there (finished, or a user's since the
// kill) goes through the conflict resolution of the mode, as at the
// recorded path; under no-overwrite nothing is made again (a fresh
// restore's refusal and report), and a directory the old session made is
// entered.  The parent levels of the recorded object get the attributes
// Ckp_NoteDirectory kept, or only their times (applyAtr 128); nothing at or
// above a target gets any.
int Ckp_OverrideResolveConflict(const char* path, int* overridden, uint32_t* status, uint32_t* applyAtr,
                                int64_t mtime = -1);

// Records a decision for `path` (state 1), so that a resumed restore can replay it.
void CkpWriteObjectState(const char* path, uint32_t status, uint32_t applyAtr);

// One more hard-link group waits for its member / `count` groups still wait.
void Ckp_IncHardlinksPending(void);
void Ckp_SetHardlinksPending(int count);

// The object whose attribute record is being handled (at most 1023 bytes
// kept) / the end of the active object (state 2).
void Ckp_SetCurrentObject(const char* name);
void CkpWriteObjectEnd(void);

// A resumed restore keeps the attributes (owner, group, mode, times) of a
// skipped directory `info` (the current object) that lies above the recorded
// object, so that the directories on its way end as a restore leaves them:
// under overwrite and merge, and for a folder that still has the mark of
// one being filled (rda/fillmark.h) in every mode, all of them; under
// -no_overwrite and old merge only the times.  The owner of the record is
// given only to a folder in the form the old session leaves one (root's,
// the restoring user's, or the recorded owner's); a third user's folder
// renamed in since is named and keeps its own.  Its ACL and attribute
// records that follow go to Ckp_SkippedDirectoryRecords and come with its
// attributes.  A folder the old session made on the way to the tree (no
// record of its own) and left marked gets the attributes an uninterrupted
// restore gives it (the way mode, the owner and times of the tree's own
// record).
void Ckp_NoteDirectory(const ObjAttrInfo* info);
// The entry that takes the ACL and attribute records of the directory
// Ckp_NoteDirectory kept last, until the next attribute record; NULL when
// none was kept.
struct SysActEntry;
SysActEntry* Ckp_SkippedDirectoryRecords(void);

// Turns checkpointing off for the rest of the session (once): warning
// 84/1403, the file closed, message 1200 with status 4.
void AbortCheckpointing(void);

// ---- Names (exposed for tests) ------------------------------------------------------

// The session directory's name for `id`: "/", "\\", ":" and blank become "_";
// an id that is empty or only dots becomes "_" per character ("" -> "_").
// Cut to 1023 bytes.
void CkpSessionDirName(const char* id, char* out, size_t size);

// The checkpoint root ("<ckpCheckpointDir>" or "<cmnPanTmp>/Checkpoint"),
// the object directory below it, and the file of a tree in the session
// directory of `sessionId`.  1, or 0 when the name does not fit `size`.
int CkpRootDirName(char* out, size_t size);
int CheckpointFile_ObjDirname(char* out, size_t size);
int CheckpointFile_DirsFiles(const char* sessionId, const char* tree, const char* asPath, const char* intoPath,
                             char* out, size_t size);

// ---- The loader (exposed for tests and the fuzz target) ----------------------------

// Results of CkpParseFile.
#define CKP_LOAD_OK 0       // `rec` holds the recorded object
#define CKP_LOAD_BLANK 1    // only blanks: the tree restarts
#define CKP_LOAD_SHORT -1   // fewer than 2 x CkpSlotStride() bytes
#define CKP_LOAD_CRC0 -2    // slot 0 has a wrong CRC
#define CKP_LOAD_CRC1 -3    // slot 1 has a wrong CRC
#define CKP_LOAD_BAD -4     // a count out of its range

// Reads the two slots of a checkpoint file's `len` bytes at `data` into `rec`
// (which must be zeroed or freed before; it owns what is filled in, free it
// with CkpResumeRecFree).  `hardlinks` receives the current slot's
// hardlinksPending.  Returns a CKP_LOAD_* value.
int CkpParseFile(const unsigned char* data, size_t len, CkpResumeRec* rec, int* hardlinks);

// Frees the texts and levels of `rec` and zeroes it.
void CkpResumeRecFree(CkpResumeRec* rec);
