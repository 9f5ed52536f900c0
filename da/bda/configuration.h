// The configuration object "/CONFIGURATION": the host's system-recovery
// data, which the system-recovery module librekv.so (platform/rekv/rekv.h)
// collects, verifies and signs.
//
// The volume check calls confCheckVol for the volume "/CONFIGURATION"; it
// decides the configuration state opt.configuration (0 none; 1 the
// configuration object alone; 2 with the user data of a real file system
// mounted at "/CONFIGURATION"; 3 as 2, that file system holding a directory
// "SystemRecoveryData", left out of the user data) and installs ConfStatObj
// in the switch's stat slot.  It does so only when "<cmnPanConfigClient>/
// zelt_info" asks for "autokrv" and the module "<cmnPanLib>/librekv.so"
// says it can make a recovery image.  Main calls that slot once: it has the
// module write the recovery files into "SystemRecoveryData" of the
// temporary directory "<cmnPanTmp>/config_<pid>" (both private to the
// agent's user, confobj.cpp), in IPC mode outside a preview sends them to the
// session manager (MSG_DRCOLLECTION and raw pieces), backs them up as
// "/CONFIGURATION/SystemRecoveryData/recovery.{srd,p1s,img}" with the flag
// FLAG_CONFIG_OBJ (0x8000), and removes the directory without following
// links (CONF_LEAVE_FILES keeps it).  Failures of the module are reported
// and the backup goes on.  Each use of the module is one load, one session
// and one unload.
#pragma once

#include <wchar.h>

#include <cstdint>

#include "bda/posix.h"
#include "rekv.h"

// The configuration object, its fake directory and the tag of the
// temporary directory.
#define CONF_OBJECT "/CONFIGURATION"
#define CONF_RECOVERY_DIR "/CONFIGURATION/SystemRecoveryData"
#define CONF_RECOVERY_NAME "SystemRecoveryData"

// Sets of entry points ConfLoadRekvModule binds.
#define CONF_SET_BACKUP 1  // init, free, the four collection calls, register
#define CONF_SET_CHECK 2   // init, free, has_krvi

// File types of the transfer header.
#define CONF_TYPE_SRD 46
#define CONF_TYPE_P1S 48
#define CONF_TYPE_IMG 49

// Bytes of one transfer piece.
#define CONF_PIECE_SIZE 65536

// The loaded module: the library handle and its entry points (72 bytes),
// then the module's session handle (-1 before rekv_init).  All NULL and -1
// while nothing is loaded.
struct ConfRekvModule {
  void* lib;
  decltype(&rekv_init) init;
  decltype(&rekv_free) free;
  decltype(&rekv_collect_recovery_information) collect;
  decltype(&rekv_discard_recovery_information) discard;
  decltype(&rekv_verify_recovery_information) verify;
  decltype(&rekv_recovery_information_action) action;
  decltype(&rekv_has_krvi) hasKrvi;
  decltype(&rekv_register_callback) registerCallback;
  int session;
};

// 1 when "/CONFIGURATION" is a mount point of the mount table (set by
// confCheckVol).
extern int32_t mntptExists;

// Decides the configuration state for `volume` ("/CONFIGURATION").  1 when
// the configuration object is backed up and "/CONFIGURATION" is not a real
// mount point; 0 otherwise (no module: nothing changes).  For states 1 to 3
// the switch's stat slot becomes ConfStatObj (the slot before it is kept
// for its return).
int confCheckVol(char* volume);

// The stat slot of the configuration object: the whole configuration backup
// (see configuration.h's top).  Fills no record.  0 when done or skipped
// in the catalogue pass outside preview; -1 on a failure (reported, error
// 1007 marked for assembly and transfer); the temporary directory is
// removed in every case unless CONF_LEAVE_FILES is set.
int ConfStatObj(const char* path, SysObj* obj);

// 1 when zelt_info asks for the recovery component (ConfCheckZeltInfo) and
// the module says it can make a recovery image (ConfHasKrvi); else 0.
int ConfKRVMExists(void);

// Loads the module's check set by its absolute path, opens a session, asks
// rekv_has_krvi and closes both: 1 when the module can make a recovery image,
// else 0 (a library or entry point that cannot be loaded reports (81, 148) as
// major; a session that cannot be opened is traced).
int ConfHasKrvi(void);

// 1 when a line of "<cmnPanConfigClient>/zelt_info" contains "autokrv",
// else 0 (also when the file cannot be read).
int ConfCheckZeltInfo(void);

// Loads the module "<cmnPanLib>/librekv.so" (lazy binding) and binds the entry points of `set` into
// `module`, which must be cleared.  0; -1 (traced, the library closed,
// `module` cleared) when the library or one of the symbols is missing.
int ConfLoadRekvModule(ConfRekvModule* module, int set);

// Closes the library of `module` and clears the record.
void ConfUnloadRekvModule(ConfRekvModule* module);

// Has the module write the recovery files into "<tmpDir>/SystemRecoveryData"
// (see confrekv.cpp for the order of calls and their reports).  0 or
// -1.
int ConfRecoveryInfoAssemble(const char* tmpDir);

// Sends recovery.srd, recovery.p1s and, with -storekrvi, recovery.img of
// "<tmpDir>/SystemRecoveryData" to the session manager.  0, or -1 at the
// first failure.
int ConfRecoveryInfoTransfer(const char* tmpDir);

// Sends the file `path` as MSG_DRCOLLECTION with `type`, the piece size and
// its size, then its bytes in raw pieces of CONF_PIECE_SIZE; no
// acknowledgement.  0; -1 when the file cannot be opened or read, a send
// fails, or it is larger than 2^31 - 1 bytes (error 1007 marked, nothing
// sent).
int ConfTransferFile(const char* path, int type);

// Stats `path` through the switch and walks it with TwTraverse under the
// fake name `fakeName` (NULL: none); "/CONFIGURATION" is walked with the
// configuration state 0.  0, or -1 when the stat fails.
int ConfBackupTmpObject(const char* path, const char* fakeName);

// 1 when the mount table has an entry whose mount directory is `path`
// (SysPathCmp); 0 when none, or when the table cannot be opened in 15 tries
// ((81, 71) reported as major).
int ConfMntptExists(const char* path);

// The module's message callback: reports "\t<text>\n" as a normal plain
// text (the wide text converted, at most 2047 bytes, always terminated;
// "Message unknown/invalid." for NULL).
extern "C" void KRVCallback(const wchar_t* text);

// Most bytes of a module message after its conversion.
#define CONF_MESSAGE_MAX 2047

// The module's wide text converted into `buffer` (CONF_MESSAGE_MAX + 1
// bytes), cut and always terminated; "Message unknown/invalid." (static) for
// NULL or a text that cannot be converted.  Returns the text to show.
const char* ConfMessageText(const wchar_t* text, char* buffer);

// Creates `path` as a directory of mode 0700, or accepts an existing one only
// when lstat shows a real directory of the effective user that neither its
// group nor others may write.  0 or -1 (traced; nothing existing is changed).
int ConfMakePrivateDir(const char* path);
