// The Linux restore layer: thirteen slots of the restore switch
// (rda/posix.h), the file-system type table, symbolic links made as their
// owners, ownership and modes, and the ACLs and extended attributes read
// back from the records that follow an object's attribute record.
//
// Data: the type table; the mount table's path `linuxMountTable`
// ("/etc/mtab"; an agent built with test seams takes it from ZELT_TEST_MTAB
// when LinuxInit runs, and the distribution check's file from
// ZELT_TEST_PROC_VERSION, shared/daseam.h); the process-wide ACL state
// (`aclMsg`, `aclLibLoaded`, `aclMsgShown`, and `xattrOnVolume` /
// `aclOnVolume`, set afresh by every successful LinuxCheckForNFS).  An
// active entry's ACL buffers are owned by the entry: LinuxAclRec replaces
// them, LinuxFreeAcls frees them; so are its extended attributes
// (LinuxXattrs, freed by LinuxFreeXattrs).
//
// Nothing of an object's attribute and ACL records changes it while it is
// made: its extended attributes are kept with its entry as they come and
// set at its attribute step (a directory's when the restore leaves it), so
// that an ACL among them (the attribute records "system.posix_acl_access"
// and "system.posix_acl_default", which a backup holds beside the ACL
// records) never opens a folder being filled or a file being written at
// its name, never changes the mode by which a killed run's leftover is
// known (rda/posix.h, rda/fillmark.h), and never hands down a default ACL
// to what is made in a folder meanwhile.  The ACL comes from its ACL
// records where they are applied to the object; the attribute records of
// the ACL's names are set wherever they are not: for an object that has no
// ACL records (a stream written without them), records of another
// file-system type, an ACL that could not be set, and under -no_protect.
// Where the ACL is not restored after all (the volume takes none), the
// object's mode gives its owning group the rights its ACL entry had within
// the mask, not the mask that the recorded mode's group bits hold: its mode
// is set so before any ACL, and an ACL set afterwards gives the recorded
// mode back.
//
// Nothing here follows a final symbolic link when it changes an object, so
// a link put in the object's place never passes a change on: the owner is
// set through the object's descriptor (rda/attrat.h), by its name only
// through a descriptor opened on it without following, and never on a
// symbolic link this restore did not make; the mode with fchmodat2 (the
// kernel's call; the C library's fchmodat where the kernel lacks it or
// refuses it) and the times with utimensat, both without following,
// relative to its parent's descriptor, where the object has no descriptor
// of its own; ACLs through a descriptor opened without following;
// extended attributes through the object's descriptor, else by its name
// below its parent's descriptor with lsetxattr (create-only: an existing
// one is kept), after its owner (which takes a file capability away) and
// before its mode.  Ownership comes before the mode, so set-id bits
// survive.  The mount table and the
// distribution check's file are read through globals (above).
//
// A root restore makes a symbolic link as its owner's: on a local volume
// root makes it and gives it to its owner through the descriptor that holds
// it; where root may not give it away (its ids mapped), and on NFS, the
// link is made with the owner's ids where the owner may write its
// directory, else by root and then given away.  No directory's mode is
// changed for it, and the process's ids are back before the slot returns.
// Every link made is held right after its making by a descriptor of its
// own, checked to be a link with one link of its maker's (root's when root
// gives it away), so a name someone swaps meanwhile is never given away,
// and not again by its name at its attribute step; the identity it saw is
// recorded as made (rda/madelink.h).  A link that stands at its name
// already with the text to be made, of its maker or its recorded owner
// (left by a restore stopped after it made it), is taken as made, held and
// checked the same way.  A link gets its recorded access and modification
// times without following it: by its name below its folder's descriptor
// where the folder is one this restore made and holds open to its owner
// alone (RdaAtOwnerOnlyFolder), else through its held descriptor's /proc
// name, which stands for the link itself.  Sockets are held as FIFOs are.
//
// ACLs and extended attributes are restored only when the distribution
// check accepts the host (its /proc/version names Red Hat, SUSE, Debian,
// Gentoo or Ubuntu) and the functions load, onto a volume that takes them;
// the ACL records only onto a volume of the file-system type they were
// backed up from (84/96 once otherwise, naming both types; the attribute
// records bring the ACL then).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rda/posix.h"

// One row of the file-system type table.
struct LinuxFsTypeRow {
  const char* name;
  uint32_t code;
};

// 17 rows in lookup order and an end row {"", 0}.
#define LINUX_FS_TYPES 17
extern const LinuxFsTypeRow linuxFsTab[LINUX_FS_TYPES + 1];

// An ACL read from the stream: the joined pieces of one ACL type, in the
// ACL library's external form.
struct AclBuffer {
  uint32_t objID;   // the object the ACL belongs to
  uint32_t length;  // bytes held in data
  char* data;       // heap bytes (safe_malloc)
};

// ZR4ACL_MSG (default 0): non-zero repeats the ACL warnings for each object.
extern int32_t aclMsg;
// 1 when the ACL and attribute functions were loaded.
extern int32_t aclLibLoaded;
// Whether the current output volume takes extended attributes / ACLs.
extern int32_t xattrOnVolume;
extern int32_t aclOnVolume;
// 1 after an ACL warning while aclMsg is 0: no further ACL warnings.
extern int32_t aclMsgShown;
// The mount table read by the volume slots.
extern const char* linuxMountTable;
// True once the kernel answered ENOSYS to fchmodat2: modes are then set
// with the C library's fchmodat alone.  LinuxInit clears it.
extern bool linuxNoFchmodat2;

// Stores the thirteen Linux slots over the POSIX ones (slot 25,
// SysCheckMPoint, included), reads ZR4ACL_MSG and, when the distribution
// check accepts the host, loads the ACL and attribute functions (a failed
// load is warned 84/98).  Returns 1.
int LinuxInit(void);

// The code of the type `name` (first equal row), 0 for a type in no row.
uint32_t LinuxFsTypeCode(const char* name);
// The name of the type `code` (static), "" for a code in no row.
const char* LinuxFsTypeName(uint32_t code);
// The mount table's name of the current volume's type, also of a type in
// no row ("tmpfs"): valid until the next LinuxCheckForNFS; "" before the
// first volume is found.
const char* LinuxVolumeTypeName(void);

// Volume check (filled, not called by the restore programs): PosixCheckVol,
// then `path` must be a mount directory of the table (opened in up to 15
// tries 10 s apart; (81, 71) major when it cannot be).  NFS puts the POSIX
// lock slots back; an iso9660 or read-only volume turns -touch on and -lock
// off ((81, 86) when -lock was on).  1, or 0.
int LinuxCheckVol(char* path);

// Lock slots: 0 with file->flags cleared when the object's path is gone;
// 1 without locking on NFS; otherwise the POSIX lock / unlock.
int LinuxLockFile(SysFileRec* file);
int LinuxUnlockFile(SysFileRec* file);

// lstat of `path` into `obj` (a link describes itself; type by
// LinuxObjType): allocSize = st_blksize * st_blocks, FLAG_SPARSE when the
// size is larger; block devices have both sizes 0.  1, or 0 with (81, 76)
// minor under "lstat".
int LinuxStatObj(const char* path, SysObj* obj);

// Sets the option record's block size to 1024.  Returns 1 when the open
// descriptor of `file` is a block or character device, 0 otherwise.
int LinuxCheckDev(SysFileRec* file);

// 1 when the path of the file's object is the device of a mount-table
// entry, a block device on whose device number a listed mount point lives,
// or a block device the kernel refuses to open exclusively (EBUSY); 0 when
// none holds or the table cannot be opened.
int LinuxIsMounted(SysFileRec* file);

// 1 with *type = LinuxObjType when `path` exists (not following a final
// link), else 0.
int LinuxCheckExist(const char* path, int* type);

// Makes `newPath` a hard link of the entry's path; 0 with (84, 70) minor.
int LinuxCreateHlink(SysActEntry* entry, const char* newPath);

// Creates the entry's object: a symbolic link to entry->linkTarget (as its
// owner, see the top) or a socket here, every other type by
// PosixCreateObject.  1, or 0 (sockets: (84, 71) minor; a link's directory
// that cannot be stat-ed: (84, 81) warning).  Leaves the process's user and
// group ids as it found them.
int LinuxCreateObject(SysActEntry* entry);

// Ownership, mode, ACLs and times of a restored object (see the top for
// what is never followed).  A postponed directory (`postpone`, at its end
// record) gets only the mode it keeps while it is filled
// (RdaPostponedDirMode), its owner untouched and no ACL; a directory given
// its own attributes loses the mark of a folder being filled (root's after
// its owner and mode are set, another user's before).  0 only when the
// process is neither root nor the owner and -acl lacks bit 0x80 ((84, 85)
// minor; a directory is then left in its owner-only form, without the
// mark); otherwise 1, failures being reported or traced.
int LinuxApplyAttributes(SysActEntry* entry, int postpone);

// Sets the entry's ACLs that the volume takes (LinuxSetAcl for the access
// ACL, and the default ACL of a directory).
void LinuxApplyAcl(SysActEntry* entry);

// Sets the entry's ACL of `type` (LINUX_ACL_ACCESS or LINUX_ACL_DEFAULT) on
// its path.  1 when set; 0 for another type, an ACL the library refuses or
// that does not hold its own length, or a failed set: then (84, 99) is
// warned (once, unless aclMsg) and FLAG_SYS_ATTR is cleared in the entry.
int LinuxSetAcl(SysActEntry* entry, uint32_t type);

// Slot SysAclRec: consumes the extended-attribute records (kept with the
// entry for its attribute step, LinuxApplyXattrs; none in a preview) and
// then the ACL records (LinuxAclRec) that follow the entry's attribute
// record, starting at `record` (= curRec), reading on with RbmRead.  1,
// leaving the first record of another kind current; 0 when the stream ends
// inside them ((84, 111) critical) or an ACL record of an unknown ACL type
// comes (the caller then drops FLAG_SYS_ATTR).  Where the volume takes no
// ACL (or no attribute), the record loop passes over those records one by
// one through here: what the access ACL's records (or its attribute record)
// say of the owning group's rights is kept all the same.
int LinuxAttrAclRec(char* record, SysActEntry* entry);

// Joins the ACL records starting at `record` into the entry's two buffers
// (the old ones freed first), and notes that ACL records of the volume's
// file-system type came for it.  Records of another file-system type are
// not applied: a warning ((84, 96), naming both types) and FLAG_SYS_ATTR
// cleared, their pieces joined all the same for LinuxAclGroupRights.
// Records of another subtype are passed over with a warning (84, 95) and
// FLAG_SYS_ATTR cleared.  Warnings once, unless aclMsg.  Returns as
// LinuxAttrAclRec.
int LinuxAclRec(char* record, SysActEntry* entry);

// Frees the entry's ACL buffers and sets both to NULL.
void LinuxFreeAcls(SysActEntry* entry);

// The extended-attribute records of an entry, in the order they came, and
// whether ACL records of the volume's file-system type came for it too
// (then the records of the ACL's own names are not set as attributes where
// the ACL records are applied).
struct LinuxXattrs {
  std::vector<std::pair<std::string, std::string>> items;  // name, value
  bool aclRecords = false;
  // The value of the attribute record "system.posix_acl_access" where the
  // volume keeps no attributes (it is not among the items), for
  // LinuxAclGroupRights.
  std::string accessAcl;
};

// Which of the entry's kept attributes LinuxApplyXattrs sets.
enum LinuxXattrKind {
  LINUX_XATTRS_OTHER,  // every name but the ACL's own
  LINUX_XATTRS_ACL,    // "system.posix_acl_access" and "system.posix_acl_default"
};

// Sets, create-only (an attribute that exists is kept; failures are
// traced), the entry's kept extended attributes of `kind` on the object
// at `place` (rda/attrat.h): through its descriptor, else by its name
// below its parent's descriptor without following it.  The ACL's names
// only where the ACL records are not applied to the object (none came for
// the entry, they are of another file-system type or were refused, its
// ACL could not be set, the volume takes no ACL, or -no_protect); a
// default ACL set so counts for what is made in the directory afterwards
// (RdaAtInheritsNow).  Nothing on a symbolic link, nothing in a preview.
struct RdaAttrPlace;
void LinuxApplyXattrs(SysActEntry* entry, const RdaAttrPlace* place, LinuxXattrKind kind);

// Frees the entry's kept extended attributes and sets `xattrs` to NULL.
void LinuxFreeXattrs(SysActEntry* entry);

// The rights (0 to 7) that the entry's recorded access ACL gives its
// owning group: its entry's within the mask.  From the ACL records (the
// library's external form of this platform), else from the attribute
// record "system.posix_acl_access"; -1 where neither holds an ACL with a
// mask (the mode's group bits are then the group's own).
int LinuxAclGroupRights(const SysActEntry* entry);

// 1 when `path` is the mount directory of a table entry, else 0; when the
// table cannot be opened, (84, 6) major and what PosixCheckForNFS(path)
// says (which makes an existing path the volume).
int LinuxCheckMPoint(const char* path);

// Slot SysCheckForNFS: makes `path` the volume when it is the mount
// directory of a table entry that is not read-only ((84, 51) otherwise):
// SysVolume.path and fsType, and whether the volume takes attributes and
// ACLs.  1, or 0 (the caller tries the parent directory).  A table that
// cannot be opened gives (84, 6) major and PosixCheckForNFS(path).  A table
// the kernel keeps is read again only when it changed, and the volume the
// call before found is taken again, without a look at the disk, while the
// table is the same reading.
int LinuxCheckForNFS(const char* path);
// Starts (1) or ends (0) one volume search (RdaFindVolume): inside it the
// kernel is asked once whether a kept mount table changed, and the other
// folders the search asks about are looked up in the entries kept.  Outside
// a search every lookup asks.
void LinuxVolumeSearch(int starting);

// Hex text of `count` bytes of `data` for traces, in a static area of 9000
// bytes (valid until the next call): a blank before every 4th byte and a
// new line before every 32nd; what does not fit is left out.
char* LinuxHexDump(const void* data, int count);

// Does nothing.
void LinuxNoop(void);
