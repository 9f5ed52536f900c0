// What the restore programs share around their main: the globals, the report
// and print hooks, the look-up of the restoring user and the change-log
// provider's post-restore hook.
#include "rda/rdamain.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clp/clphandler.h"
#include "cmn/core/product.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strconv.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/cmnout.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipc.h"
#include "dacmn/dacmn.h"
#include "dacmn/ux_dacmn.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"
#include "rda/status.h"
#include "shared/needmanager.h"

// Connects a restore program to its session manager and keeps the identity it restores with.
// RdaStartSession attaches the connection and installs the two hooks; reports and prints then pass
// through them, to RsmIpcHandle in IPC mode and to standard output otherwise. The report hook
// keeps its counts and the highest level in prof. RdaRunPreExec leaves preExecFailed behind for
// RdaRunPostExec. RdaLookupUser fills entries owned here, and a repeated look-up overwrites them
// in place.
static const char rcsid[] = "$Id: /src/da/rda/rdamain.cpp#1 $";

const char* AppProgname = "FSRS";
int RsmIpcHandle = -1;
char* RsmIpcBuffer;
char* curRec = nullptr;
int drCompleted;
int readNext = 1;
int first;
struct passwd* proc_uid;
struct group* proc_grp;
int preExecFailed;
int traverseDirObj;

// The copies proc_uid and proc_grp point to, with the texts they hold.
static struct passwd userEntry;
// Holds the five texts back to back, each with its NUL. The pointers in userEntry lead into this
// storage, so they hold until the next successful look-up refills it.
static std::vector<char> userTexts;
static struct group groupEntry;
static std::vector<char> groupTexts;

int64_t RdaReportHook(const char* packed) {
  int severity = ErhGetSeverity();
  std::vector<char> text;
  // A NULL message becomes an empty one. The copy is also what StrUnescapeFieldEnds changes below,
  // since `packed` is const.
  if (packed != nullptr) text.assign(packed, packed + strlen(packed));
  text.push_back('\0');
  text.push_back('\0');
  DbgPlain(1, "Stat.level : %d - prof.level : %d", severity, prof.level);
  if (!opt.ipcMode) {
    // Printed as packed: a text of its own is read up to its first NUL.
    PrintPackedMessageStdout(text.data());
    return 1;
  }
  // The packed message as a string message: its field ends become NULs.
  int length = StrUnescapeFieldEnds(text.data());
  // Console mode has returned by now, so only IPC mode changes the counts and the level.
  if (severity == ERH_SEV_WARNING) prof.warnings++;
  if (severity >= ERH_SEV_MINOR && severity <= ERH_SEV_CRITICAL) prof.errors++;
  // The level does not fall: a minor report after a major one is counted but sends no new status.
  // The status goes out before the report that raised it.
  if (severity != ERH_SEV_NORMAL && severity > prof.level) {
    prof.level = severity;
    DaUpdateStatus();
  }
  DbgPlain(1, " warnings : %d     errors : %d \n", prof.warnings, prof.errors);
  if (RsmIpcHandle != -1 && IpcSendData(RsmIpcHandle, text.data(), length + 1) <= 0)
    DbgPlain(10, "[%s] the report could not be sent, err=%d", "RdaReportHook", ErhGetError());
  return 1;
}

int64_t RdaConsoleHook(const char* text) {
  if (!opt.ipcMode) {
    CmnPuts(text != nullptr ? text : "");
    return 1;
  }
  StrMsg* msg = StrMsgGetPtd();
  // Evaluated left to right: without a connection nothing is built, and a message that could not
  // be built is not sent.
  if (RsmIpcHandle == -1 || StrMsgBuildL(msg, nullptr, 0, MSG_MSGFMT, text != nullptr ? text : "", nullptr) != 0 ||
      IpcSendStrMsgL(RsmIpcHandle, msg) <= 0)
    DbgPlain(10, "[%s] the text could not be sent, err=%d", "RdaConsoleHook", ErhGetError());
  return 1;
}

static int LookupUser(void);

// Copies the texts of a password or group entry into `store`.  The pointers
// are set only after the whole store is filled, since it may move while it
// grows.
static void CopyUser(const struct passwd* from) {
  // The order must match `fields` below, because text k is assigned to field k.
  const char* texts[] = {from->pw_name, from->pw_passwd, from->pw_gecos, from->pw_dir, from->pw_shell};
  userTexts.clear();
  std::vector<size_t> offsets;
  for (const char* t : texts) {
    // With the name "bob" and the password "x", the first three texts start at 0, 4 and 6.
    offsets.push_back(userTexts.size());
    // A missing text is stored as a lone NUL, so none of the five copied fields is NULL.
    const char* s = t != nullptr ? t : "";
    userTexts.insert(userTexts.end(), s, s + strlen(s) + 1);
  }
  // Brings over the numeric ids together with the library's own pointers; the loop below must come
  // after it to replace those.
  userEntry = *from;
  char** fields[] = {&userEntry.pw_name, &userEntry.pw_passwd, &userEntry.pw_gecos, &userEntry.pw_dir,
                     &userEntry.pw_shell};
  for (size_t k = 0; k < offsets.size(); k++) *fields[k] = userTexts.data() + offsets[k];
}

// The group entry keeps its name and password; its member list is not kept.
static void CopyGroup(const struct group* from) {
  const char* name = from->gr_name != nullptr ? from->gr_name : "";
  const char* password = from->gr_passwd != nullptr ? from->gr_passwd : "";
  groupTexts.assign(name, name + strlen(name) + 1);
  // The password starts right after the name's NUL: at 4 for a group named "adm".
  size_t at = groupTexts.size();
  groupTexts.insert(groupTexts.end(), password, password + strlen(password) + 1);
  groupEntry = *from;
  groupEntry.gr_name = groupTexts.data();
  groupEntry.gr_passwd = groupTexts.data() + at;
  groupEntry.gr_mem = nullptr;
}

// Wraps LookupUser so that each of its several returns is traced at one place with its result.
int RdaLookupUser(void) {
  DbgFcnIn(rcsid, __LINE__, "RdaLookupUser", 10, "%s", "");
  int found = LookupUser();
  DbgFcnOut(rcsid, __LINE__, "RdaLookupUser", 10, "(int) %d", found);
  return found;
}

// The look-up itself: 1 when the user is known.
static int LookupUser(void) {
  // Cleared first, so a failed look-up does not leave an earlier user in place.
  proc_uid = nullptr;
  proc_grp = nullptr;
  uid_t uid = geteuid();
  const char* ruid = EnvGetValue("ZR4RUID");
  if (ruid != nullptr) {
    // Only a whole decimal number names a user: anything else would read as
    // 0 and make the restore run with the rights of root.
    char* end = nullptr;
    errno = 0;
    // strtoul alone would accept leading blanks and a sign. Without a leading digit it is not
    // called and `end` stays NULL, which rejects "", "abc" and "-1" below.
    unsigned long value = ruid[0] >= '0' && ruid[0] <= '9' ? strtoul(ruid, &end, 10) : 0;
    // "12x" stops at the x, and a number too large for strtoul sets errno. The last test refuses
    // (uid_t)-1, 4294967295 for a 32-bit uid_t, and whatever the cast below would cut short.
    if (end == nullptr || *end != '\0' || errno != 0 || value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
      DbgPlain(-2, "[%s] ZR4RUID=%s is not a user id", "RdaLookupUser", ruid);
      return 0;
    }
    uid = static_cast<uid_t>(value);
  }
  struct passwd* user = getpwuid(uid);
  if (user == nullptr) return 0;
  // getpwuid may reuse its storage at the next call, so the entry is copied before proc_uid is
  // published.
  CopyUser(user);
  proc_uid = &userEntry;
  errno = 0;
  struct group* group = getgrgid(userEntry.pw_gid);
  // Still a success: the user is known, and callers must expect proc_grp to be NULL.
  if (group == nullptr) {
    DbgPlain(-2, "getgrgid failed, errno=%d", errno);
    return 1;
  }
  CopyGroup(group);
  proc_grp = &groupEntry;
  return 1;
}

void ClpRestorePostExec(const char* path) {
  DbgPlain(66, "clp_restore_post_exec.c in function %s: post restore will be executed!", "ClpRestorePostExec");
  if (_clp_ctx != nullptr && _clp_restore_post_exec != nullptr) _clp_restore_post_exec(_clp_ctx, path);
}

void RdaSendToManager(const char* function, int id, const char* type, ...) {
  StrMsg* msg = StrMsgGetPtd();
  int built = StrMsgStartL(msg, nullptr, 0, id) == 0;
  // The arguments are read only when `type` describes them; a NULL type sends the bare message id.
  if (built && type != nullptr) {
    va_list args;
    va_start(args, type);
    built = StrMsgVFAppendL(msg, type, args) == 0;
    va_end(args);
  }
  if (!built || IpcSendStrMsgL(RsmIpcHandle, msg) <= 0) {
    DbgPlain(10, "[%s] IpcSendData failed, err=%d", function, ErhGetError());
    ErhClear(rcsid, __LINE__);
  }
}

void RdaRunPreExec(void) {
  if (opt.preExec == nullptr) return;
  RDA_REPORT_SET("main", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_START, opt.preExec);
  int result = DaRunScript(opt.preExec, 0);
  if (result != 0) {
    // Set before RdaExit, which does not return, so that a later RdaRunPostExec sees the failure.
    preExecFailed = 1;
    RDA_REPORT("main", ERH_SEV_CRITICAL, RDA_MSG_PRE_EXEC_FAILED, result);
    RdaExit(result);
  }
  RDA_REPORT_SET("main", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_DONE, opt.preExec);
}

int RdaRunPostExec(int code, int doneAlways) {
  // Any non-zero ZR4FORCEPOSTEXEC lets the post-execution script run in spite of the failure.
  if (preExecFailed && EnvGetInt("ZR4FORCEPOSTEXEC") == 0) {
    RDA_REPORT_SET("RdaExit", ERH_SEV_WARNING, DA_MSG_SET, DA_MSG_POSTEXEC_SKIPPED);
    return 0;
  }
  if (opt.postExec == nullptr) return 0;
  // Large enough: "BDACC=", a 32-bit int of at most 11 characters and the NUL need 18 bytes.
  char variable[32];
  snprintf(variable, sizeof variable, "BDACC=%d", code);
  EnvPut(variable);
  RDA_REPORT_SET("RdaExit", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_START, opt.postExec);
  int result = DaRunScript(opt.postExec, 0);
  if (result != 0) RDA_REPORT("RdaExit", ERH_SEV_CRITICAL, RDA_MSG_POST_EXEC_FAILED, result);
  if (result == 0 || doneAlways)
    RDA_REPORT_SET("RdaExit", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_DONE, opt.postExec);
  return result;
}

void RdaStartSession(int initRc) {
  DaRequireManager(opt.ipcMode, 4);
  if (opt.ipcMode) {
    RsmIpcHandle = IpcAttachConnection(0, 1);
    if (RsmIpcHandle < 0) DbgPlain(-2, "[%s] IpcAttachConnection() failed!, errcode=%d", "main", ErhGetError());
  }
  // Installed after the attach and before the catalogue reports, so that those already go through
  // RdaReportHook with the handle in place.
  ErhSetHooks(RdaReportHook, RdaConsoleHook);
  if (initRc == -1)
    ErhReport("main", ERH_SEV_MAJOR, "\tCannot open message catalog => switching to codes\n", rcsid, __LINE__);
  else if (initRc == 1)
    ErhReport("main", ERH_SEV_MINOR, "\tCannot open message catalog => switching to LANG=C\n", rcsid, __LINE__);
  if (opt.ipcMode) {
    char product[256];
    CmnGetProductString(255, product);
    RdaSendToManager("main", MSG_ID, "%s%s", AppProgname, product);
  }
}
