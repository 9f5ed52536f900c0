// Hard-link groups of the restore: the selected names under which one
// object was backed up, collected from the name announcements that precede
// the member carrying the data.  When the member is restored under one name
// the others become hard links of it.
//
// The groups form one process-wide array (HARD_LINK_STEP at first, grown by
// HARD_LINK_STEP) kept until HardLinkFree; each is found by a hash of its
// object id, and the groups not done are counted as they become done, so
// the cost grows with the number of names.  A group owns its names (an Avec
// whose flags mark the names already taken); `done` is set once a member
// was restored or the group's names were consulted.
#pragma once

#include <cstdint>

#include "dacmn/avec.h"
#include "rda/objattr.h"
#include "rda/sysact.h"

struct SysFileRec;

#define HARD_LINK_STEP 100   // groups allocated at first and per growth
#define HARD_LINK_NAMES 5    // names a new group has room for

struct HardLinkGroup {
  uint32_t objID;
  uint16_t done;
  Avec names;
};

extern HardLinkGroup* HardLinkGroups;
extern int HardLinkCount;
extern int HardLinkCapacity;

// Adds the selected backed-up `name` to the group of `objID`, creating the
// group (and telling the checkpoints one more group is pending) when there
// is none.
void HardLinkAddName(uint32_t objID, const char* name);

// Index of the group of `objID`, or -1.
int HardLinkFind(uint32_t objID);

// Index of the first group that is not done, or -1.
int HardLinkFirstPending(void);

// The next name of the group of `objID` not yet taken (the group's text),
// taking it when `take` is 1; NULL when there is no group or every name is
// taken.  Marks the group done.
char* HardLinkNextName(uint32_t objID, int take);

// The output path under which the member `info` is restored (the output
// buffer, rda/outname.h), or NULL: its own name when it is selected and
// `retry` is 0, otherwise the first further name of its group that is
// selected, has an output path, lies in no folder the run refuses
// (HardLinkNameRefused) and that the conflict resolution lets it take.
char* HardLinkChooseName(const ObjAttrInfo* info, int retry);

// 1 when the output path `path` of a name of a hard-link group lies in a
// folder the run refuses or is one (rda/fillmark.h, RdaFillMarkRefusedAt):
// the name is named (major) with that folder, and with `member`, the path
// of the object it would be a link of, when given.  0 otherwise.
int HardLinkNameRefused(const char* path, const char* member);

// After the member of `entry` was created at entry->obj.path: makes every
// other untaken, selected name of its group a hard link of it
// (RdaMakeHardLink: from the descriptor of the object made, never its
// name).  The directories on the way go through the conflict resolution;
// the levels of the member's own chain that the restore made or entered
// are taken as decided (not one refused, not entered, failed, a
// placeholder or a link), others made are given 0755 less the umask
// through their descriptors; the times of each link's directory are kept
// around it.  entry->obj.nlink counts
// the links made.  A name in a folder the run refuses is named and passed
// over before anything is asked of its way (HardLinkNameRefused); a name
// whose directory or own path the conflict resolution refuses is passed
// over; a failing link is traced.
void CreateHardLinks(SysActEntry* entry);

// The restore stops (no descriptors left) while CreateHardLinks makes the
// other names of the member open in `file`: none of the group's names made
// stays, its own neither (each taken away only while it holds the file
// made), so that the group is made again whole by the run again, as one
// whose data a stop cut.  The file is closed.  1 when that was the case;
// else 0, and nothing is done.
int HardLinkAbandon(SysFileRec* file);

// Frees every group and the array.
void HardLinkFree(void);
