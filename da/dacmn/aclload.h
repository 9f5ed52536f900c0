// The ACL and extended-attribute libraries that every agent loads at run
// time, the distribution check that decides whether loading is tried, and
// the probe that tells per volume whether ACLs and attributes can be used.
//
// The agents never link these libraries: they reach the nine functions only
// through the pointers below, which are NULL until LinuxDynLinkAclLib found
// all of them and NULL again after LinuxDynUnlinkAclLib, so an agent also
// runs on a host without them.  Either all nine pointers are set or none.
//
// The places the module reads are globals that start at the host's fixed
// paths; tests point them elsewhere (an agent started by a test takes the
// version file from its test seam, shared/daseam.h).  No header of the
// ACL library exists here: the ACL is an opaque pointer.
#pragma once

#include <mntent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// An ACL in the library's working form (opaque; freed with LinuxAclFree).
struct LinuxAclObject;
typedef LinuxAclObject* acl_t;
typedef unsigned int acl_type_t;

// ACL types (the values the stream carries).
#define LINUX_ACL_ACCESS 0x8000u
#define LINUX_ACL_DEFAULT 0x4000u

// Flag of LinuxAttrSetxAttr: fail when the attribute exists already.
#define LINUX_XATTR_CREATE 1

typedef ssize_t (*LinuxGetxAttrFn)(const char* path, const char* name, void* value, size_t size);
typedef int (*LinuxSetxAttrFn)(const char* path, const char* name, const void* value, size_t size, int flags);
typedef ssize_t (*LinuxListxAttrFn)(const char* path, char* list, size_t size);
typedef acl_t (*LinuxAclGetFileFn)(const char* path, acl_type_t type);
typedef ssize_t (*LinuxAclSizeFn)(acl_t acl);
typedef ssize_t (*LinuxAclCopyExtFn)(void* buffer, acl_t acl, ssize_t size);
typedef acl_t (*LinuxAclCopyIntFn)(const void* buffer);
typedef int (*LinuxAclSetFileFn)(const char* path, acl_type_t type, acl_t acl);
typedef int (*LinuxAclFreeFn)(void* object);

// lgetxattr, lsetxattr, llistxattr (never following a final symbolic link).
extern LinuxGetxAttrFn LinuxAttrGetxAttr;
extern LinuxSetxAttrFn LinuxAttrSetxAttr;
extern LinuxListxAttrFn LinuxAttrListxAttr;
// acl_get_file, acl_size, acl_copy_ext, acl_copy_int, acl_set_file, acl_free.
extern LinuxAclGetFileFn LinuxAclGetFile;
extern LinuxAclSizeFn LinuxAclSize;
extern LinuxAclCopyExtFn LinuxAclCopyExt;
extern LinuxAclCopyIntFn LinuxAclCopyInt;
extern LinuxAclSetFileFn LinuxAclSetFile;
extern LinuxAclFreeFn LinuxAclFree;

// The libraries' handles: NULL when not open.  The program's own handle is
// closed again as soon as its functions are taken, so libcHandle stays NULL
// after a load.
extern void* libcHandle;
extern void* libattrHandle;
extern void* libaclHandle;

// The file the distribution check reads: "/proc/version".
extern const char* linuxVersionFile;
// Where the attribute functions are looked for first: NULL, the program
// itself (its standard library).
extern const char* linuxSelfLibrary;
// The candidates of the attribute library and of the ACL library, each tried
// in order: "/lib64/lib{attr,acl}.so.1", "/lib/x86_64-linux-gnu/lib{attr,acl}.so.1".
#define LINUX_LIB_CANDIDATES 2
extern const char* linuxAttrLibraries[LINUX_LIB_CANDIDATES];
extern const char* linuxAclLibraries[LINUX_LIB_CANDIDATES];
// The file-system type code of the agent's current volume, for the probe's
// trace; each agent's Linux layer points it at its volume record (NULL: 0).
extern const uint32_t* linuxVolumeType;

// 1 when the version file names one of the distributions that have the
// libraries ("redhat", "suse", "debian", "gentoo", "ubuntu", looked for in
// its first 1024 bytes with blanks dropped and lower-cased); 0 otherwise,
// also when the file cannot be read.
int LinuxCheckDistribution(void);

// Loads the nine functions: the attribute functions from the program itself
// or else the attribute library, the ACL functions from the ACL library.  1
// when all nine were found; 0 with every pointer and handle NULL otherwise.
int LinuxDynLinkAclLib(void);

// Closes the open handles and sets every pointer and handle to NULL.  May be
// called at any time, also when nothing is loaded.
void LinuxDynUnlinkAclLib(void);

// Probes the volume mounted at the mount entry `mnt` (NULL: nothing probed):
// *aclFlag = 1 when the access ACL of its mount directory can be read,
// *attrFlag = 1 when its attributes can be listed.  Both are 0 when
// `loadFlag` is 0 (the libraries are not loaded).  Out pointers may be NULL.
void SetLinuxEAandACLFlags(const struct mntent* mnt, int loadFlag, int32_t* attrFlag, int32_t* aclFlag);
