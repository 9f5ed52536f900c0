// The dump slot of the Linux layer: the extended attributes and the POSIX
// access and default ACLs of an object as records of type 2 behind its
// attribute record.  The loading of the libraries, the distribution check
// and the volume probe are the disk-agent library's (dacmn/aclload.h),
// shared with the restore; the functions are reached only through its
// pointers.
//
// Record layouts (bodies little-endian, never converted, lib/zr4df darec.h):
//   - subtype 46, one per attribute: inode, name length with its NUL, 72,
//     value length, 72 + name length; the name with its NUL at 72, then the
//     value; the record is exactly 72 + name length + value length bytes.
//   - subtype 42, one ACL in one or more pieces: inode, the volume's
//     file-system type, the ACL type (0x8000 access, 0x4000 default), the
//     piece's length, 64; the piece of the ACL library's external form at 64.
// Attributes and ACLs are read through a descriptor of the object
// (SysObjFd: the file being read, the directory on top of the stack, or one
// opened with O_PATH and checked against the stat), never by its path.
// Each record is reserved with BmAlloc, numbered from the record counter
// (RmGetRecSeqPtr) and committed with BmWrite; what was committed for an
// object stays in the stream when a later record of it fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "bda/posix.h"
#include "dacmn/aclload.h"

// Dump slot of the Linux layer, called for an object with FLAG_SYS_ATTR
// after its attribute record: its attributes when the volume's attrFlag is
// set, its access ACL (and a directory's default ACL) when aclFlag is set and
// it is not a symbolic link.  A mount point that is not on btrfs gets
// nothing (0).  1 when everything asked for was written; 0 when something
// failed (attributes that cannot be read, or one whose record would not fit
// into an empty block, are reported as (81, 1300) minor; the ACLs and the
// object's other records are still written).
int LinuxDumpAttr(SysObj* obj);

// The attribute records of `obj`, one per name in the order the name list
// gives them (read through a descriptor, as above).  1 written; 0 when the object has no attributes or a block
// could not be sent; -1 with errno set when the list or a value could not be
// read (ERANGE: it grew between the size query and the read) or a record
// found no room (EMSGSIZE: it does not fit into an empty block).
int LinuxDumpxAttr(SysObj* obj);

// The ACL of `type` (LINUX_ACL_ACCESS or LINUX_ACL_DEFAULT) of `obj` in as
// many records as the blocks need.  1 written; 0 when it could not be read
// (reported as (81, 84): a warning when the ACL cannot be got, minor when it
// cannot be copied; a mount point without ACLs is only traced) or a record
// could not be reserved or committed.
int LinuxDumpAcl(SysObj* obj, acl_type_t type);

// Clears the bytes of an ACL's external form (`size` bytes from
// acl_copy_ext) that the ACL library leaves undefined: the padding of its
// entries and the unused half of their object prefixes.  1 done; 0 when the
// bytes are not the form this platform's library writes (a byte count that
// is not `size`, entries that are not whole, an unknown tag): nothing changed.
int LinuxAclClearUndefined(unsigned char* ext, size_t size);

// The next name of an attribute name list of `len` bytes, starting at *pos:
// names end with a NUL, the last one may end at `len` instead; empty names
// are passed over.  Returns the name and its length without the NUL in
// *nameLen, and moves *pos behind it; NULL when no name is left.  Never reads
// outside the `len` bytes.
const char* LinuxNextxAttrName(const char* list, size_t len, size_t* pos, size_t* nameLen);
