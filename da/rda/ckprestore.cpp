// Checkpoints of a restore (see ckprestore.h for the files and their slots).
//
// Invariants: at most one checkpoint file is open (CkpFileCtx.fd), the file
// of the tree the current object belongs to (ckpOpenTree); both slots are
// mapped while it is open.  `seq` only grows within a file, so the slot with
// the larger `seq` holds the record flushed last; `pos` turns only after a
// slot was written, so the slot written before stays an older good copy.  In
// a resumed restore nothing is written for a tree until its recorded point
// is passed (ckpReached 2), so the old record survives a second failure.
#include "rda/ckprestore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/zr4dir.h"
#include "cmn/report/erh.h"
#include "cmn/text/crc.h"
#include "cmn/text/path.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "dacmn/linkrule.h"
#include "dacmn/sysobj.h"
#include "dcdedae.h"
#include "ipc/ipcframe.h"
#include "rda/attrat.h"
#include "rda/conflict.h"
#include "rda/fillmark.h"
#include "rda/linux.h"
#include "rda/objattr.h"
#include "rda/outname.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdaids.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/sysact.h"
#include "shared/daseam.h"

static const char rcsid[] = "$Id: /src/da/rda/ckprestore.cpp#1 $";
static const char kProg[] = "CKP";

CkpCtxRec CkpCtx;
CkpFileCtxRec CkpFileCtx = {0, -1, {nullptr, nullptr}, 0};
int ckpFlushInterval = 10;
int ckpUpdateInterval = 10;
const char* ckpCheckpointDir;
int (*fnptr_ckp)(void) = CkpResumePointReached;

static int ckpOpenTree = -1;      // the tree of the open file, -1 none
static int ckpLastHit;            // CkpFindTree starts here
static bool ckpFlushStarted;      // the last-flush time has been set
static time_t ckpLastFlush;
static bool ckpUpdateSent;        // the first update always goes
static time_t ckpLastUpdate;
static std::string ckpPrevPath;   // the path of the previous write (for state 2)
static bool ckpHavePrevPath;
// A resumed restore: the attributes of the skipped directories on the way
// to the recorded object and of the recorded directory itself, by output
// path (`path` NULL).  A restore sets a directory's times again on leaving
// it (and its owner and mode too where they were postponed, on NFS or for
// another owner); the directories the old session was inside when it died
// get them from here.
static std::map<std::string, SysObj> ckpSkippedDirs;
// Their ACL and attribute records, by the same paths (each entry owns its
// buffers and its `obj.path` points at its key), and the entry that takes
// those of the directory kept last, until the next attribute record.
static std::map<std::string, SysActEntry> ckpSkippedSys;
static SysActEntry* ckpSysHolder;

static void FreeSkippedSys(void) {
  for (auto& kept : ckpSkippedSys) {
    LinuxFreeAcls(&kept.second);
    LinuxFreeXattrs(&kept.second);
  }
  ckpSkippedSys.clear();
  ckpSysHolder = nullptr;
}

SysActEntry* Ckp_SkippedDirectoryRecords(void) { return ckpSysHolder; }

// Test seam: in a build with test seams, ZELT_TEST_CKP_KILL="<event>:<n>"
// kills the agent with SIGKILL at the n-th event ("object": an attribute
// record, "decision": a conflict decision, "end": an object end, "write": a
// write of file data), "write:<n>:<text>" at the n-th write from the
// attribute record of the first object whose name ends in <text> on (in the
// middle of that file), and "name:<text>" at the attribute record of the
// first object whose name ends in <text>, so that tests can interrupt a
// restore anywhere.  ZELT_TEST_CKP_SIGNAL="INT" sends SIGINT to the
// agent's process group there instead (as Ctrl-C at its terminal does),
// "TERM" SIGTERM to the agent alone: the restore stops at its next record.
// "emfile:<n>:<text>" kills nothing: from the n-th conflict decision for a
// path ending in <text> on, the process has used up its descriptors: an
// open (openat, openat2) fails with EMFILE unless a descriptor was closed
// since, one open for each.
static char seamEvent[16];
static long seamLeft;
static std::string seamName;
// "write:<n>:<text>": the name, and whether its attribute record came.
static std::string seamAfter;
static bool seamArmed = true;
static ssize_t (*seamRealWrite)(int, const void*, size_t);

// "emfile": the descriptors closed since it fired, each good for one open.
static long seamFreed;
static int (*seamRealOpenat)(int, const char*, int, mode_t);
static int (*seamRealOpenat2)(int, const char*, const struct open_how*, size_t);
static int (*seamRealClose)(int);

static int SeamOpened(int fd) {
  if (fd >= 0) seamFreed--;
  return fd;
}

static int SeamOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  if (seamFreed > 0) return SeamOpened(seamRealOpenat(dirfd, path, flags, mode));
  errno = EMFILE;
  return -1;
}

static int SeamOpenat2(int dirfd, const char* path, const struct open_how* how, size_t size) {
  if (seamFreed > 0) return SeamOpened(seamRealOpenat2(dirfd, path, how, size));
  errno = EMFILE;
  return -1;
}

static int SeamClose(int fd) {
  int rc = seamRealClose(fd);
  if (rc == 0) seamFreed++;
  return rc;
}

static void SeamFire(void) {
  if (strcmp(seamEvent, "emfile") == 0) {
    if (seamRealOpenat != nullptr) return;
    seamRealOpenat = cmnSys.openat;
    seamRealOpenat2 = cmnSys.openat2;
    seamRealClose = cmnSys.close;
    cmnSys.openat = SeamOpenat;
    cmnSys.openat2 = SeamOpenat2;
    cmnSys.close = SeamClose;
    return;
  }
  const char* sig = getenv("ZELT_TEST_CKP_SIGNAL");
  if (sig != nullptr && strcmp(sig, "INT") == 0)
    kill(0, SIGINT);
  else if (sig != nullptr && strcmp(sig, "TERM") == 0)
    raise(SIGTERM);
  else
    raise(SIGKILL);
}

static void SeamCount(const char* event) {
  if (seamLeft <= 0 || !seamArmed || strcmp(event, seamEvent) != 0) return;
  if (--seamLeft == 0) SeamFire();
}

// 1 when `name` ends in `suffix`.
static bool EndsIn(const char* name, const std::string& suffix) {
  return name != nullptr && strlen(name) >= suffix.size() &&
         strcmp(name + strlen(name) - suffix.size(), suffix.c_str()) == 0;
}

static ssize_t SeamWrite(int fd, const void* data, size_t len) {
  SeamCount("write");
  return seamRealWrite(fd, data, len);
}

static void SeamInit(void) {
  const char* text = getenv("ZELT_TEST_CKP_KILL");
  if (!DaSeamsEnabled() || text == nullptr) return;
  const char* colon = strchr(text, ':');
  if (colon == nullptr || static_cast<size_t>(colon - text) >= sizeof seamEvent) return;
  memcpy(seamEvent, text, colon - text);
  seamEvent[colon - text] = '\0';
  if (strcmp(seamEvent, "name") == 0) {
    seamName = colon + 1;
    return;
  }
  seamLeft = atol(colon + 1);
  const char* after = strchr(colon + 1, ':');
  if (strcmp(seamEvent, "emfile") == 0 && after != nullptr && after[1] != '\0') seamName = after + 1;
  if (strcmp(seamEvent, "write") == 0 && after != nullptr && after[1] != '\0') {
    seamAfter = after + 1;
    seamArmed = false;
  }
  if (strcmp(seamEvent, "write") == 0 && seamRealWrite == nullptr) {
    seamRealWrite = cmnSys.write;
    cmnSys.write = SeamWrite;
  }
}

// ---- Slots ----------------------------------------------------------------------------

static void Put32(unsigned char* at, uint32_t v) { memcpy(at, &v, 4); }
static void Put64(unsigned char* at, uint64_t v) { memcpy(at, &v, 8); }
static uint32_t Get32(const unsigned char* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}
static uint64_t Get64(const unsigned char* at) {
  uint64_t v;
  memcpy(&v, at, 8);
  return v;
}

static void CopyText(char* to, size_t size, const char* from) {
  size_t n = from != nullptr ? strnlen(from, size - 1) : 0;
  if (n > 0) memcpy(to, from, n);
  to[n] = '\0';
}

void CkpSlotEncode(const CkpSlotRec* rec, unsigned char* out) {
  memset(out, 0, CKP_SLOT_BYTES);
  Put64(out + CKP_OFF_SEQ, rec->seq);
  Put32(out + CKP_OFF_STATE, static_cast<uint32_t>(rec->state));
  Put32(out + CKP_OFF_CONFLICT_S, static_cast<uint32_t>(rec->conflictS));
  Put32(out + CKP_OFF_CONFLICT_A, static_cast<uint32_t>(rec->conflictA));
  CopyText(reinterpret_cast<char*>(out + CKP_OFF_OBJECT), CKP_OBJECT_BYTES, rec->object);
  // At most 2046 bytes of the path, so the text ends before the field does.
  CopyText(reinterpret_cast<char*>(out + CKP_OFF_PRECISE), CKP_PRECISE_BYTES - 1, rec->objectPrecise);
  Put32(out + CKP_OFF_HARDLINKS, static_cast<uint32_t>(rec->hardlinksPending));
  Put32(out + CKP_OFF_NUM_TIMESTAMPS, static_cast<uint32_t>(rec->numTimestamps));
  Put32(out + CKP_OFF_NUM_SKIPPED, static_cast<uint32_t>(rec->numSkippedTimestamps));
  for (int i = 0; i < CKP_MAX_LEVELS; i++) {
    if (CKP_OFF_FLAGS + i < CKP_OFF_TIMESTAMPS) out[CKP_OFF_FLAGS + i] = rec->flags[i];
    Put64(out + CKP_OFF_TIMESTAMPS + 8 * i, rec->timestamps[i]);
  }
  Put32(out + CKP_OFF_CRC, CmnGenerateCRC(out, CKP_OFF_CRC));
}

int CkpSlotDecode(const unsigned char* in, CkpSlotRec* rec) {
  memset(rec, 0, sizeof *rec);
  rec->seq = Get64(in + CKP_OFF_SEQ);
  rec->state = static_cast<int32_t>(Get32(in + CKP_OFF_STATE));
  rec->conflictS = static_cast<int32_t>(Get32(in + CKP_OFF_CONFLICT_S));
  rec->conflictA = static_cast<int32_t>(Get32(in + CKP_OFF_CONFLICT_A));
  memcpy(rec->object, in + CKP_OFF_OBJECT, CKP_OBJECT_BYTES);
  rec->object[CKP_OBJECT_BYTES - 1] = '\0';
  memcpy(rec->objectPrecise, in + CKP_OFF_PRECISE, CKP_PRECISE_BYTES);
  rec->objectPrecise[CKP_PRECISE_BYTES - 1] = '\0';
  rec->hardlinksPending = static_cast<int32_t>(Get32(in + CKP_OFF_HARDLINKS));
  rec->numTimestamps = static_cast<int32_t>(Get32(in + CKP_OFF_NUM_TIMESTAMPS));
  rec->numSkippedTimestamps = static_cast<int32_t>(Get32(in + CKP_OFF_NUM_SKIPPED));
  for (int i = 0; i < CKP_MAX_LEVELS; i++) {
    // The flag bytes run into the timestamps beyond the 56 bytes kept for them.
    rec->flags[i] = in[CKP_OFF_FLAGS + i];
    rec->timestamps[i] = Get64(in + CKP_OFF_TIMESTAMPS + 8 * i);
  }
  return Get32(in + CKP_OFF_CRC) == CmnGenerateCRC(in, CKP_OFF_CRC) ? 1 : 0;
}

size_t CkpSlotStride(void) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 1024;
  return static_cast<size_t>(page) * (CKP_SLOT_BYTES / static_cast<size_t>(page) + 1);
}

// ---- Names ----------------------------------------------------------------------------

static std::string Sha1Hex(const Sha1Piece* pieces, size_t count) {
  unsigned char digest[DAE_SHA1_LEN];
  if (SHA1_encode(pieces, count, digest) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

static int Fits(const std::string& text, char* out, size_t size) {
  if (text.empty() || text.size() >= size) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

void CkpSessionDirName(const char* id, char* out, size_t size) {
  if (size == 0) return;
  std::string name = id != nullptr ? id : "";
  bool onlyDots = name.find_first_not_of('.') == std::string::npos;
  if (name.empty()) name.assign(1, '_');
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || c == ' ' || onlyDots) c = '_';
  size_t n = name.size() < size - 1 ? name.size() : size - 1;
  if (n > 1023) n = 1023;
  memcpy(out, name.data(), n);
  out[n] = '\0';
}

int CkpRootDirName(char* out, size_t size) {
  std::string root = ckpCheckpointDir != nullptr && *ckpCheckpointDir ? ckpCheckpointDir
                                                                       : std::string(cmnPanTmp) + "/Checkpoint";
  return Fits(root, out, size);
}

int CheckpointFile_ObjDirname(char* out, size_t size) {
  char root[1024];
  if (!CkpRootDirName(root, sizeof root)) return 0;
  const char* volume = opt.volume != nullptr ? opt.volume : "";
  const char* name = opt.name != nullptr ? opt.name : "";
  Sha1Piece pieces[2] = {{volume, strlen(volume)}, {name, strlen(name)}};
  std::string hex = Sha1Hex(pieces, 2);
  if (hex.empty()) return 0;
  return Fits(std::string(root) + "/" + hex, out, size);
}

int CheckpointFile_DirsFiles(const char* sessionId, const char* tree, const char* asPath, const char* intoPath,
                             char* out, size_t size) {
  char objDir[1024];
  char session[1024];
  if (sessionId == nullptr || tree == nullptr || !CheckpointFile_ObjDirname(objDir, sizeof objDir)) return 0;
  CkpSessionDirName(sessionId, session, sizeof session);
  unsigned char start[4];
  int32_t startTime = opt.startTime;
  memcpy(start, &startTime, 4);
  std::string asInto = std::string(asPath != nullptr ? asPath : "") + (intoPath != nullptr ? intoPath : "");
  Sha1Piece pieces[3] = {{start, 4}, {tree, strlen(tree)}, {asInto.data(), asInto.size()}};
  std::string hex = Sha1Hex(pieces, 3);
  if (hex.empty()) return 0;
  return Fits(std::string(objDir) + "/" + session + "/" + hex, out, size);
}

static int TreeFileName(const char* sessionId, int tree, char* out, size_t size) {
  if (tree < 0 || tree >= opt.trees.count) return 0;
  const RdaTree* t = &opt.trees.entries[tree];
  return CheckpointFile_DirsFiles(sessionId, t->path, t->as, t->into, out, size);
}

// ---- Messages and aborting -------------------------------------------------------------

static void SendCheckpointUpdate(int force, const char* tree, const char* object, int status) {
  time_t now = CmnNow();
  if (!force && ckpUpdateSent && !(now - ckpLastUpdate > ckpUpdateInterval)) return;
  DbgPlain(10, "[%s] [CKP] sending update to rsm status=%d", kProg, status);
  if (opt.ipcMode) {
    StrMsg* msg = StrMsgGetPtd();
    if (StrMsgStartL(msg, nullptr, 0, CKP_MSG_UPDATE) != 0 ||
        StrMsgFAppendL(msg, "%d%s%s", status, tree != nullptr ? tree : "", object != nullptr ? object : "") != 0 ||
        IpcSendStrMsgL(RsmIpcHandle, msg) <= 0) {
      DbgPlain(10, "[%s] IpcSendData failed, err=%d", kProg, ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
  }
  ckpUpdateSent = true;
  ckpLastUpdate = now;
}

static void CkpFileClose(void) {
  size_t stride = CkpSlotStride();
  for (unsigned char*& s : CkpFileCtx.slot) {
    if (s != nullptr) cmnSys.munmap(s, stride);
    s = nullptr;
  }
  if (CkpFileCtx.fd >= 0) cmnSys.close(CkpFileCtx.fd);
  CkpFileCtx.fd = -1;
  ckpOpenTree = -1;
}

void AbortCheckpointing(void) {
  if (CkpCtx.aborted) return;
  CkpCtx.aborted = 1;
  DbgPlain(-2, "[%s] [CKP] If restore of this object version fails it will not be possible to resume it.\n", kProg);
  RDA_REPORT("AbortCheckpointing", ERH_SEV_WARNING, RDA_MSG_CKP_ABORTED);
  DbgPlain(10, "[%s] [CKP] Checkpointing aborted - informing RSM.\n", kProg);
  CkpFileClose();
  SendCheckpointUpdate(1, "", "", CKP_STATUS_ABORTED);
}

// ---- The context ---------------------------------------------------------------------

void CkpResumeRecFree(CkpResumeRec* rec) {
  if (rec->levels != nullptr) {
    for (int i = 0; i < rec->numTimestamps; i++) free(rec->levels[i].path);
    free(rec->levels);
  }
  free(rec->object);
  free(rec->objectPrecise);
  memset(rec, 0, sizeof *rec);
}

static void FreeTrees(void) {
  if (CkpCtx.trees == nullptr) return;
  for (int i = 0; i < opt.trees.count; i++) CkpResumeRecFree(&CkpCtx.trees[i]);
  free(CkpCtx.trees);
  CkpCtx.trees = nullptr;
}

void CkpCtxInit(void) {
  FreeTrees();
  CkpCtx.resumed = 0;
  CkpCtx.aborted = 0;
  CkpCtx.currentObject[0] = '\0';
  CkpCtx.hardlinksPending = 0;
}

void CkpFree(void) {
  CkpFileClose();
  FreeTrees();
  ckpPrevPath.clear();
  ckpHavePrevPath = false;
  ckpSkippedDirs.clear();
  FreeSkippedSys();
}

static void BlankTree(CkpResumeRec* rec) {
  CkpResumeRecFree(rec);
  rec->object = strdup("");
  rec->objectPrecise = strdup("");
  rec->ckpReached = 2;
  rec->fileSec = -1;
  rec->fileNsec = 0;
}

int CkpCallHook(void) { return fnptr_ckp != nullptr ? fnptr_ckp() : 0; }

int CkpResumePointReached(void) {
  return CkpCtx.resumed && CkpCtx.trees != nullptr && opt.trees.count > 0 && CkpCtx.trees[0].ckpReached == 2;
}

int CkpFindTree(const char* name) {
  int n = opt.trees.count;
  if (name == nullptr || n <= 0) return n;
  if (ckpLastHit < 0 || ckpLastHit >= n) ckpLastHit = 0;
  for (int k = 0; k < n; k++) {
    int i = (ckpLastHit + k) % n;
    const char* path = opt.trees.entries[i].path;
    if (path == nullptr) continue;
    size_t n = strlen(path);
    // The tree's own directory is named without the separator the tree
    // path ends in; it belongs to the tree too.
    bool root = n > 1 && path[n - 1] == '/' && strlen(name) == n - 1 && strncmp(path, name, n - 1) == 0;
    if (root || strncmp(path, name, n) == 0) {
      ckpLastHit = i;
      return i;
    }
  }
  return n;
}

// ---- Directories ---------------------------------------------------------------------

// Makes `path` (mode 0700) or accepts an existing directory of the effective
// user that neither group nor others may write.  0 otherwise.
static int MakeOwnDirectory(const char* path) {
  if (cmnSys.mkdir(path, 0700) == 0) return 1;
  if (errno != EEXIST) return 0;
  struct stat st;
  if (cmnSys.lstat(path, &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    DbgPlain(-2, "[%s] [CKP] %s is not a private directory of this user", kProg, path);
    errno = EPERM;
    return 0;
  }
  return 1;
}

// Removes every entry of the object directory but this session's.
static void RemoveCheckpoints(const char* objDir, const char* session) {
  DbgPlain(10, "[%s] [CKP] Not resumed restore. Removing Checkpoints", kProg);
  if (opt.preview) return;
  ZR4_FINDDATA search{};
  char name[1024];
  std::string pattern = std::string(objDir) + "/*";
  for (int rc = ZR4_FindFirstFile(&search, pattern.c_str(), name); rc == 0; rc = ZR4_FindNextFile(&search, name)) {
    if (strcmp(name, session) == 0) continue;
    std::string path = std::string(objDir) + "/" + name;
    DbgPlain(10, "[%s] [CKP] removing %s", kProg, path.c_str());
    PosixRemoveQuietly(path.c_str());
  }
  ZR4_FindClose(&search);
}

// ---- The loader ----------------------------------------------------------------------

int CkpParseFile(const unsigned char* data, size_t len, CkpResumeRec* rec, int* hardlinks) {
  size_t stride = CkpSlotStride();
  *hardlinks = 0;
  if (data == nullptr || len < 2 * stride) return CKP_LOAD_SHORT;
  CkpSlotRec* slots = static_cast<CkpSlotRec*>(calloc(2, sizeof(CkpSlotRec)));
  if (slots == nullptr) return CKP_LOAD_BAD;
  int result = CKP_LOAD_OK;
  if (!CkpSlotDecode(data, &slots[0])) result = CKP_LOAD_CRC0;
  if (result == CKP_LOAD_OK && !CkpSlotDecode(data + stride, &slots[1])) result = CKP_LOAD_CRC1;
  const CkpSlotRec* cur = slots[1].seq > slots[0].seq ? &slots[1] : &slots[0];
  if (result == CKP_LOAD_OK && cur->object[0] == '\0' && cur->state != CKP_STATE_TREE_DONE) result = CKP_LOAD_BLANK;
  // A path of CKP_PRECISE_BYTES holds at most half as many levels: a count
  // beyond that is a damaged file, never a level dropped in a loop.
  if (result == CKP_LOAD_OK && (cur->numTimestamps < 0 || cur->numTimestamps > CKP_MAX_LEVELS ||
                                cur->numSkippedTimestamps < 0 || cur->numSkippedTimestamps > CKP_PRECISE_BYTES / 2))
    result = CKP_LOAD_BAD;
  if (result != CKP_LOAD_OK) {
    free(slots);
    return result;
  }
  *hardlinks = cur->hardlinksPending;
  rec->object = strdup(cur->object);
  rec->objectPrecise = strdup(cur->objectPrecise);
  rec->state = cur->state;
  rec->conflictS = cur->conflictS;
  rec->conflictA = cur->conflictA;
  rec->ckpReached = 0;
  rec->numTimestamps = cur->numTimestamps;
  rec->numSkippedTimestamps = cur->numSkippedTimestamps;
  rec->levels = cur->numTimestamps > 0 ? static_cast<CkpLevelRec*>(calloc(cur->numTimestamps, sizeof(CkpLevelRec)))
                                       : nullptr;
  std::string path = cur->objectPrecise;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto dropLast = [&path]() {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      path.clear();  // nothing left to drop
      return;
    }
    path.erase(slash == 0 ? 1 : slash);
    if (slash == 0) path.assign(1, '/');
  };
  for (int i = 0; i < cur->numSkippedTimestamps && path.size() > 1; i++) dropLast();
  for (int i = cur->numTimestamps - 1; i >= 0 && rec->levels != nullptr; i--) {
    rec->levels[i].path = strdup(path.c_str());
    rec->levels[i].flag = cur->flags[i];
    rec->levels[i].timestamp = static_cast<int64_t>(cur->timestamps[i]);
    dropLast();
  }
  free(slots);
  return CKP_LOAD_OK;
}

[[noreturn]] static void LoadFailed(int tree, int err) {
  RDA_REPORT("CheckpointFileLoadAndMove", ERH_SEV_MAJOR, RDA_MSG_CKP_LOAD, tree >= 0 && tree < opt.trees.count
                                                                             ? opt.trees.entries[tree].path
                                                                             : "",
             opt.name != nullptr ? opt.name : "");
  DbgPlain(-2, "[%s] [CKP] failed, errcode=%d", kProg, err);
  RdaExit(3);
  _exit(3);
}

static void CheckpointFileLoadAndMove(void) {
  size_t stride = CkpSlotStride();
  for (int t = 0; t < opt.trees.count; t++) {
    CkpResumeRec* rec = &CkpCtx.trees[t];
    const char* treePath = opt.trees.entries[t].path;
    char source[2048];
    char target[2048];
    if (!TreeFileName(opt.resume, t, source, sizeof source) || !TreeFileName(opt.sessionId, t, target, sizeof target))
      LoadFailed(t, errno);
    struct stat st;
    if (cmnSys.lstat(source, &st) != 0) {
      DbgPlain(10, "[%s] [CKP] Checkpoint file for tree %s doesn't exist. Resuming from start of tree\n", kProg,
               treePath);
      continue;
    }
    int fd = cmnSys.open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) {
      int err = errno;
      DbgPlain(-2, "[%s] [CKP] ERROR opening checkpoint file: %s\n %s\n", kProg, source, strerror(err));
      LoadFailed(t, err);
    }
    std::string bytes(2 * stride, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t r = cmnSys.read(fd, &bytes[got], bytes.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    struct stat opened;
    bool stated = cmnSys.fstat(fd, &opened) == 0;
    cmnSys.close(fd);
    if (got < bytes.size()) {
      DbgPlain(-2, "[%s] [CKP] ERROR reading checkpoint file %s\n", kProg, source);
      LoadFailed(t, errno);
    }
    int hardlinks = 0;
    CkpResumeRec loaded{};
    int rc = CkpParseFile(reinterpret_cast<const unsigned char*>(bytes.data()), got, &loaded, &hardlinks);
    if (rc == CKP_LOAD_CRC0 || rc == CKP_LOAD_CRC1 || rc == CKP_LOAD_BAD || rc == CKP_LOAD_SHORT) {
      if (rc == CKP_LOAD_BAD)
        DbgPlain(-2, "[%s] [CKP] ERROR in the level counts of checkpoint file %s\n", kProg, source);
      else
        DbgPlain(-2, "[%s] [CKP] ERROR in CRC of slot %d\n", kProg, rc == CKP_LOAD_CRC0 ? 0 : 1);
      LoadFailed(t, EINVAL);
    }
    // The old session's last flush: what it wrote at or after this moment
    // is not covered by the record.
    if (stated) {
      rec->fileSec = opened.st_mtim.tv_sec;
      rec->fileNsec = opened.st_mtim.tv_nsec;
    }
    if (rc == CKP_LOAD_BLANK) {
      DbgPlain(10, "[%s] [CKP] CKP file for tree %s had only blanks. Proceeding as a fresh restore", kProg, treePath);
    } else {
      int64_t sec = rec->fileSec, nsec = rec->fileNsec;
      CkpResumeRecFree(rec);
      *rec = loaded;
      rec->fileSec = sec;
      rec->fileNsec = nsec;
      DbgPlain(10,
               "[%s] [CKP] Processed checkpoint for tree %s\n\tobject               %s\n\tobjectPrecise        "
               "%s\n\tstate                %d\n\tconflictS            %d\n\tconflictA            %d\n\tckpReached     "
               "      %d\n\thardlinksPending     %d\n\tnumTimestamps        %d\n\tnumSkippedTimestamps %d\n",
               kProg, treePath, rec->object, rec->objectPrecise, rec->state, rec->conflictS, rec->conflictA,
               rec->ckpReached, hardlinks, rec->numTimestamps, rec->numSkippedTimestamps);
    }
    if (cmnSys.rename(source, target) != 0) {
      int err = errno;
      DbgPlain(-2, "[%s] [CKP] ERROR moving checkpoint file %s\n", kProg, source);
      LoadFailed(t, err);
    }
    if (hardlinks != 0) {
      DbgPlain(-2,
               "[%s] [CKP] At time of crash there were pending hardlinks to be restored. Terminating resume.\n",
               kProg);
      RDA_REPORT("CheckpointFileLoadAndMove", ERH_SEV_MAJOR, RDA_MSG_CKP_HARDLINKS);
      DbgPlain(-2, "[%s] [CKP] failed, errcode=%d", kProg, 0);
      RdaExit(3);
    }
  }
}

void CkpInitialisation(void) {
  CkpFileClose();
  CkpFileCtx.seq = 0;
  CkpFileCtx.pos = 0;
  ckpFlushStarted = false;
  ckpUpdateSent = false;
  ckpLastHit = 0;
  SeamInit();
  CkpCtx.resumed = opt.resume != nullptr && *opt.resume != '\0' ? 1 : 0;
  DbgPlain(10, "[%s] [CKP] Resumed restore == %d\n", kProg, CkpCtx.resumed);
  if (CkpCtx.resumed) {
    FreeTrees();
    CkpCtx.trees = static_cast<CkpResumeRec*>(calloc(opt.trees.count > 0 ? opt.trees.count : 1, sizeof(CkpResumeRec)));
    for (int i = 0; i < opt.trees.count; i++) BlankTree(&CkpCtx.trees[i]);
  }
  if (opt.startTime == 0) {
    if (CkpCtx.resumed) {
      DbgPlain(-2, "Missing parameter startTime which is needed for Resumed Restore.");
      RdaExit(3);
      return;
    }
    DbgPlain(10, "[%s] [CKP] Checkpointing disabled.\n", kProg);
    CkpCtx.aborted = 1;
    return;
  }
  EnvReadInt("ZR4CHECKPOINTFLUSHINTERVAL", &ckpFlushInterval);
  EnvReadInt("ZR4CHECKPOINTUPDATEINTERVAL", &ckpUpdateInterval);
  const char* dir = EnvGetValue("ZR4CHECKPOINTDIR");
  if (dir != nullptr && *dir != '\0') ckpCheckpointDir = dir;

  char root[1024];
  // The root and the folders above it that are missing (on a fresh host the
  // install's tmp folder too) are made owner-only; the root must then be
  // this user's own.
  std::string why;
  if (!CkpRootDirName(root, sizeof root) ||
      (!opt.preview && (!DaMakeOwnFolders(root, 0700, &why) || !MakeOwnDirectory(root)))) {
    if (!why.empty()) DbgPlain(-2, "[%s] [CKP] %s: %s", kProg, root, why.c_str());
    DbgPlain(-2, "[%s] [CKP] Cannot create directory %s. Aborting Checkpointing. Return", kProg, root);
    AbortCheckpointing();
    return;
  }
  char objDir[1024] = "";
  if (!CkpCtx.aborted && !CheckpointFile_ObjDirname(objDir, sizeof objDir)) {
    DbgPlain(-2, "[%s] [CKP] Not ObjDir %s. Aborting Checkpointing. Return", kProg, objDir);
    AbortCheckpointing();
  } else if (!CkpCtx.aborted && !opt.preview && !MakeOwnDirectory(objDir)) {
    DbgPlain(-2, "[%s] [CKP] Cannot create ObjDir %s. Aborting Checkpointing. Return", kProg, objDir);
    AbortCheckpointing();
  }
  char session[1024];
  CkpSessionDirName(opt.sessionId != nullptr ? opt.sessionId : "", session, sizeof session);
  std::string sessionDir = std::string(objDir) + "/" + session;
  if (!CkpCtx.aborted && sessionDir.size() >= 1024) {
    DbgPlain(-2, "[%s] [CKP] Not SessionDir %s. Aborting Checkpointing. Return", kProg, sessionDir.c_str());
    AbortCheckpointing();
  } else if (!CkpCtx.aborted && !opt.preview && !MakeOwnDirectory(sessionDir.c_str())) {
    DbgPlain(-2, "[%s] [CKP] Cannot create sessionDir %s. Aborting Checkpointing. Return", kProg, sessionDir.c_str());
    AbortCheckpointing();
  }
  if (CkpCtx.aborted) return;
  DbgPlain(10, "[%s] [CKP] Loading each tree context", kProg);
  if (!CkpCtx.resumed) {
    RemoveCheckpoints(objDir, session);
    return;
  }
  CheckpointFileLoadAndMove();
}

// ---- Writing -------------------------------------------------------------------------

// Opens (created or truncated, 0600, no link followed) the file of `tree` in
// this session's directory, sized to two slots, and maps both.
static void CheckpointFileInit(int tree) {
  CkpFileCtx.seq = 0;
  CkpFileCtx.pos = 0;
  ckpHavePrevPath = false;
  size_t stride = CkpSlotStride();
  char name[2048];
  int fd = -1;
  if (TreeFileName(opt.sessionId != nullptr ? opt.sessionId : "", tree, name, sizeof name))
    fd = cmnSys.open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    int err = errno;
    DbgPlain(-2, "[%s] [CKP] Error opening checkpoint file during init\n", kProg);
    DbgPlain(-2, "[%s] [CKP] failed, errcode=%d", kProg, err);
    AbortCheckpointing();
    return;
  }
  CkpFileCtx.fd = fd;
  ckpOpenTree = tree;
  unsigned char zero = 0;
  bool ok = cmnSys.pwrite(fd, &zero, 1, static_cast<off_t>(2 * stride - 1)) == 1;
  if (!ok) DbgPlain(-2, "[%s] [CKP] Error writing checkpoint file \n", kProg);
  for (int i = 0; ok && i < 2; i++) {
    void* map = cmnSys.mmap(nullptr, stride, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(i * stride));
    if (map == MAP_FAILED) {
      ok = false;
      break;
    }
    CkpFileCtx.slot[i] = static_cast<unsigned char*>(map);
    DbgPlain(10, "[%s] [CKP] slot[%d]: %p\n", kProg, i, map);
  }
  if (!ok) {
    DbgPlain(-2, "[%s] [CKP] failed, errcode=%d", kProg, errno);
    AbortCheckpointing();
  }
}

static void CheckpointFileWrite(int state, const char* object, const char* path, int conflictS, int conflictA) {
  if (!ckpFlushStarted) {
    ckpFlushStarted = true;
    ckpLastFlush = CmnNow();
  }
  if (CkpCtx.aborted || CkpFileCtx.fd < 0) {
    DbgPlain(10, "[%s] [CKP] Checkpointing aborted. Return", kProg);
    return;
  }
  std::string given = path != nullptr ? path : "";
  const char* recorded = state == CKP_STATE_ENDED && ckpHavePrevPath ? ckpPrevPath.c_str() : given.c_str();
  DbgPlain(10, "[%s] [CKP] Writing: state:%d, object:%s, path:%s, conflictS:%d, conflictA:%d, hardlinks:%d", kProg,
           state, object, recorded, conflictS, conflictA, CkpCtx.hardlinksPending);
  CkpSlotRec* rec = static_cast<CkpSlotRec*>(calloc(1, sizeof(CkpSlotRec)));
  if (rec == nullptr) return;
  rec->seq = ++CkpFileCtx.seq;
  rec->state = state;
  rec->conflictS = conflictS;
  rec->conflictA = conflictA;
  CopyText(rec->object, sizeof rec->object, object);
  CopyText(rec->objectPrecise, sizeof rec->objectPrecise - 1, recorded);
  rec->hardlinksPending = CkpCtx.hardlinksPending;
  int top = SysActNext > OldSysActNext ? SysActNext : OldSysActNext;
  int n = top > 0 ? top + 1 : 0;
  rec->numTimestamps = n < CKP_MAX_LEVELS ? n : CKP_MAX_LEVELS;
  rec->numSkippedTimestamps = n - rec->numTimestamps;
  DbgPlain(10, "[%s] [CKP] Writing: numTimestamps:%d, numSkippedTimestamps:%d\n", kProg, rec->numTimestamps,
           rec->numSkippedTimestamps);
  for (int i = 0; i < rec->numTimestamps && SysActArray != nullptr && i < SysActSize; i++) {
    const SysActEntry* e = &SysActArray[i];
    if (e->obj.type == OBJ_DIR && e->applyAtr != 0) rec->timestamps[i] = static_cast<uint64_t>(e->obj.mtime);
  }
  std::string bytes(CKP_SLOT_BYTES, '\0');
  CkpSlotEncode(rec, reinterpret_cast<unsigned char*>(&bytes[0]));
  free(rec);
  ckpPrevPath = given;
  ckpHavePrevPath = true;
  time_t now = CmnNow();
  // A finished tree is written through at once: a resume must see it.
  if (state == CKP_STATE_TREE_DONE || now - ckpLastFlush >= ckpFlushInterval) {
    ckpLastFlush = now;
    DbgPlain(10, "[%s] About to msync\n", kProg);
    unsigned char* slot = CkpFileCtx.slot[CkpFileCtx.pos];
    memset(slot, 0, CkpSlotStride());
    memcpy(slot, bytes.data(), CKP_SLOT_BYTES);
    if (cmnSys.msync(slot, CKP_SLOT_BYTES, MS_SYNC) != 0)
      DbgPlain(-2, "[%s] [CKP] msync failed, errno=%d", kProg, errno);
    DbgPlain(10, "[%s] Msync done\n", kProg);
    // Only a written slot turns the position, so the other slot keeps the
    // record flushed before.
    CkpFileCtx.pos = 1 - CkpFileCtx.pos;
  }
}

static void WriteCheckpoint(int state, const char* path, int conflictS, int conflictA) {
  if (CkpCtx.aborted || opt.preview) {
    DbgPlain(10, "[%s] [CKP] Checkpointing aborted. Return", kProg);
    return;
  }
  int tree = CkpFindTree(CkpCtx.currentObject);
  if (tree >= opt.trees.count) {
    DbgPlain(10, "[%s] [CKP] No tree found for file %s", kProg, CkpCtx.currentObject);
    return;
  }
  if (CkpCtx.resumed && CkpCtx.trees != nullptr && CkpCtx.trees[tree].ckpReached != 2) {
    DbgPlain(10, "[%s] [CKP] Cant write checkpoint until failed point is reached. Return. ckpReached=%d", kProg,
             CkpCtx.trees[tree].ckpReached);
    return;
  }
  bool opened = false;
  if (tree != ckpOpenTree) {
    if (CkpFileCtx.fd >= 0) {
      int finished = ckpOpenTree;
      CheckpointFileWrite(CKP_STATE_TREE_DONE, "", "", -1, -1);
      CkpFileClose();
      SendCheckpointUpdate(1, opt.trees.entries[finished].path, "", CKP_STATE_TREE_DONE);
    }
    DbgPlain(10, "[%s] [CKP] New tree init started", kProg);
    CheckpointFileInit(tree);
    if (CkpCtx.aborted) return;
    opened = true;
  }
  DbgPlain(10, "[%s] [CKP] Writing checkpoint for fileName %s", kProg, path);
  CheckpointFileWrite(state, CkpCtx.currentObject, path, conflictS, conflictA);
  SendCheckpointUpdate(opened ? 1 : 0, opt.trees.entries[tree].path, CkpCtx.currentObject, state);
}

void CkpWriteObjectState(const char* path, uint32_t status, uint32_t applyAtr) {
  WriteCheckpoint(CKP_STATE_OBJECT, path, static_cast<int>(status), static_cast<int>(applyAtr));
  SeamCount("decision");
  if (strcmp(seamEvent, "emfile") == 0 && seamLeft > 0 && EndsIn(path, seamName) && --seamLeft == 0) SeamFire();
}

void CkpWriteObjectEnd(void) {
  WriteCheckpoint(CKP_STATE_ENDED, "", -1, -1);
  SeamCount("end");
}

void Ckp_IncHardlinksPending(void) {
  CkpCtx.hardlinksPending++;
  DbgPlain(10, "[%s] [CKP] Incrementing hardlinksPending to: '%d'\n", kProg, CkpCtx.hardlinksPending);
}

void Ckp_SetHardlinksPending(int count) {
  CkpCtx.hardlinksPending = count;
  DbgPlain(10, "[%s] [CKP] Setting hardlinksPending to: '%d'\n", kProg, count);
}

void Ckp_SetCurrentObject(const char* name) {
  SeamCount("object");
  // The ACL and attribute records that come now are the new object's.
  ckpSysHolder = nullptr;
  if (!seamName.empty() && strcmp(seamEvent, "name") == 0 && EndsIn(name, seamName)) {
    seamName.clear();
    SeamFire();
  }
  if (!seamArmed && EndsIn(name, seamAfter)) seamArmed = true;
  DbgPlain(10, "[%s] [CKP] Setting current object to: '%s'\n", kProg, name != nullptr ? name : "");
  CopyText(CkpCtx.currentObject, sizeof CkpCtx.currentObject, name);
}

// ---- What a resumed restore decides ---------------------------------------------------

static CkpResumeRec* CurrentTree(void) {
  if (!CkpCtx.resumed || CkpCtx.trees == nullptr) return nullptr;
  int tree = CkpFindTree(CkpCtx.currentObject);
  return tree < opt.trees.count ? &CkpCtx.trees[tree] : nullptr;
}

// 1 when `path` is one of the directory levels above the recorded object.
static bool IsLevelPath(const CkpResumeRec* rec, const char* path) {
  for (int i = 0; i < rec->numTimestamps; i++)
    if (strcmp(rec->levels[i].path, path) == 0) return true;
  return false;
}

// Sets the saved time of the directory at `path` (as access and
// modification time) through the switch.
static void ResetDirTimes(const char* path, int64_t time) {
  SysObj dir{};
  dir.type = OBJ_DIR;
  dir.path = path;
  dir.mtime = time;
  dir.atime = time;
  if (bdaSwitch.SysResetDtx != nullptr) bdaSwitch.SysResetDtx(&dir);
}

// 1 when the conflict mode gives an existing directory the attributes of
// its record (as the conflict resolution does); else only times are set.
static bool FullDirAttributes(void) {
  return opt.conflictMode == RDA_CONFLICT_OVERWRITE || opt.conflictMode == RDA_CONFLICT_MERGE;
}

// What the mark of the folder at `path` says (rda/fillmark.h): one the old
// session made for it and never finished gets all the attributes of its
// record in every mode, as a folder this session makes does; one made for
// another place or owner gets none.
static int FolderMark(const char* path, uid_t owner) {
  struct stat st;
  int fd = RdaAtDir(path, 1, &st);
  return fd >= 0 ? RdaFillMarkHeldAt(fd, &st, path, owner) : RDA_FILL_NONE;
}

static bool UnfinishedFolder(const char* path, uid_t owner) { return FolderMark(path, owner) == RDA_FILL_OWN; }

// The attributes an uninterrupted restore gives a folder it makes on the
// way to a tree (the way mode, the owner and times of the object that made
// it: the tree's own record, the shortest of the skipped ones, which all
// lie on one path) into `obj`; false when no record was kept.
static bool WayAttributes(SysObj* obj) {
  if (ckpSkippedDirs.empty()) return false;
  const SysObj& tree = ckpSkippedDirs.begin()->second;
  obj->type = OBJ_DIR;
  obj->mode = RdaWayDirMode();
  obj->uid = tree.uid;
  obj->gid = tree.gid;
  obj->atime = tree.atime;
  obj->mtime = tree.mtime;
  obj->ctime = tree.ctime;
  return true;
}

// The directory at `path` gets the attributes of its skipped record as a
// restored directory does on leaving, or only the saved time `time` (when
// not 0) where no record was seen.  Its record's owner is given only to a
// folder in the form the old session leaves one: root's or the restoring
// user's (made, or taken over, and not left yet) or the recorded owner's
// (finished); a third user's folder found there (renamed in since) is named
// and keeps its owner.
static void RestoreDirAttributes(const char* path, int64_t time) {
  if (!RdaAtBeneath(path)) return;
  auto it = ckpSkippedDirs.find(path);
  const uid_t owner = it != ckpSkippedDirs.end() ? it->second.uid : RDA_ANY_OWNER;
  if (FolderMark(path, owner) == RDA_FILL_MOVED) {
    // What a stopped restore filled for another place or owner is not
    // given to this one.
    RdaFillMarkReportMoved(path);
    return;
  }
  if (it == ckpSkippedDirs.end() && UnfinishedFolder(path, RDA_ANY_OWNER)) {
    // Made by the old session on the way to the tree and left so.
    SysActEntry dir{};
    if (WayAttributes(&dir.obj)) {
      dir.obj.path = path;
      dir.applyAtr = SYS_ACT_APPLY;
      if (bdaSwitch.SysApplyAttributes != nullptr) bdaSwitch.SysApplyAttributes(&dir, 0);
      return;
    }
  }
  if (it == ckpSkippedDirs.end() || (!FullDirAttributes() && !UnfinishedFolder(path, owner))) {
    if (time == 0 && it != ckpSkippedDirs.end()) time = it->second.mtime;
    if (time != 0) ResetDirTimes(path, time);
    return;
  }
  RdaAttrPlace place{-1, AT_FDCWD, path, 0, {}, 0};
  place.fd = RdaAtDir(path, 1, &place.st);
  if (place.fd < 0) {
    DbgPlain(10, "[%s] [CKP] %s is no directory now: errno %d\n", kProg, path, errno);
    return;
  }
  place.known = 1;
  if (SysVolume.fsType != SYS_FSTYPE_NFS && !RdaAttrMayFill(&place, it->second.uid)) {
    RdaAttrReportForeignFolder(path, &place, it->second.uid);
    return;
  }
  SysActEntry dir{};
  dir.obj = it->second;
  dir.obj.path = path;
  // Its ACL and attribute records, lent for the step.
  auto sys = ckpSkippedSys.find(path);
  if (sys != ckpSkippedSys.end()) {
    dir.obj.objFlags = sys->second.obj.objFlags;
    dir.aclAccess = sys->second.aclAccess;
    dir.aclDefault = sys->second.aclDefault;
    dir.xattrs = sys->second.xattrs;
  } else {
    dir.obj.objFlags = 0;
  }
  dir.applyAtr = SYS_ACT_APPLY;
  uid_t euid = RdaEffectiveUid();
  bool postpone = SysVolume.fsType == SYS_FSTYPE_NFS || (euid != 0 && euid != dir.obj.uid);
  if (bdaSwitch.SysApplyAttributes != nullptr) bdaSwitch.SysApplyAttributes(&dir, postpone ? 1 : 0);
}

// Gives the entry `e` of a directory above the recorded object the
// attributes of its skipped record (all of them) or the saved time `time`
// (when not 0; only the times are applied then).
static void TakeDirAttributes(SysActEntry* e, int64_t time) {
  auto it = ckpSkippedDirs.find(e->obj.path);
  if (it == ckpSkippedDirs.end() && UnfinishedFolder(e->obj.path, RDA_ANY_OWNER) && WayAttributes(&e->obj)) {
    // Made by the old session on the way to the tree and left so.
    e->obj.objFlags = 0;
    e->applyAtr = SYS_ACT_APPLY;
    return;
  }
  if (it != ckpSkippedDirs.end() && !FullDirAttributes() && !UnfinishedFolder(e->obj.path, it->second.uid)) {
    if (time == 0) time = it->second.mtime;
  } else if (it != ckpSkippedDirs.end()) {
    const SysObj& saved = it->second;
    e->obj.uid = saved.uid;
    e->obj.gid = saved.gid;
    e->obj.mode = saved.mode;
    e->obj.atime = saved.atime;
    e->obj.mtime = saved.mtime;
    e->obj.ctime = saved.ctime;
    e->obj.objFlags = 0;
    // Its ACL and attribute records go with it (the first time it is
    // taken; a later call finds the entry holding them).
    auto sys = ckpSkippedSys.find(e->obj.path);
    if (sys != ckpSkippedSys.end()) e->obj.objFlags = sys->second.obj.objFlags;
    if (sys != ckpSkippedSys.end() &&
        (sys->second.aclAccess != nullptr || sys->second.aclDefault != nullptr || sys->second.xattrs != nullptr)) {
      LinuxFreeAcls(e);
      LinuxFreeXattrs(e);
      e->aclAccess = sys->second.aclAccess;
      e->aclDefault = sys->second.aclDefault;
      e->xattrs = sys->second.xattrs;
      sys->second.aclAccess = sys->second.aclDefault = nullptr;
      sys->second.xattrs = nullptr;
    }
    e->applyAtr = SYS_ACT_APPLY;
    return;
  }
  e->applyAtr = SYS_ACT_APPLY_TIMES;
  if (time != 0) e->obj.mtime = time;
}

int Ckp_OverrideObjSelected(void) {
  CkpResumeRec* rec = CurrentTree();
  if (rec == nullptr || rec->ckpReached != 0) return 0;
  if (strcmp(CkpCtx.currentObject, rec->object) != 0) {
    if (rec->state == CKP_STATE_TREE_DONE)
      DbgPlain(10, "[%s] [CKP] NOT SELECTED (Resumed Restore) Already restored in previous session! \n", kProg);
    else
      DbgPlain(10, "[%s] [CKP] NOT SELECTED (Resumed Restore)! \n", kProg);
    return 1;
  }
  rec->ckpReached = 1;
  DbgPlain(10, "[%s] [CKP] : Found checkpoint object in data stream. \n", kProg);
  if (rec->state != CKP_STATE_ENDED) return 0;
  DbgPlain(10, "[%s] [CKP] NOT SELECTED (Resumed Restore) Already restored in previous session! \n", kProg);
  rec->ckpReached = 2;
  // Deepest first: what the kept levels below do not cover, then those.
  int last = rec->numTimestamps - 1;
  for (auto it = ckpSkippedDirs.rbegin(); it != ckpSkippedDirs.rend(); ++it)
    if (!IsLevelPath(rec, it->first.c_str()) || (last >= 0 && it->first == rec->levels[last].path))
      RestoreDirAttributes(it->first.c_str(), 0);
  for (int i = last - 1; i >= 0; i--) RestoreDirAttributes(rec->levels[i].path, rec->levels[i].timestamp);
  return 1;
}

static void Ckp_OverrideParentDirTimestamps(CkpResumeRec* rec) {
  if (SysActArray == nullptr) return;
  int i = 0;
  for (; i < rec->numTimestamps && i <= SysActNext && i < SysActSize; i++) {
    SysActEntry* e = &SysActArray[i];
    if (e->obj.path == nullptr || strcmp(rec->levels[i].path, e->obj.path) != 0 || e->obj.type != OBJ_DIR) return;
    // The folders up to the target are the operator's: a restore never sets
    // their attributes, nor does it when it resumes.
    if (!RdaAtBeneath(e->obj.path)) continue;
    if (e->applyAtr != SYS_ACT_APPLY_TIMES)
      DbgPlain(10, "[%s] [CKP] Resumed Restore: Overriding 'applyAtributes' flag for '%s'\n", kProg, e->obj.path);
    TakeDirAttributes(e, rec->levels[i].timestamp);
  }
  // The levels beyond those the slot kept take their skipped attribute
  // records.
  for (; i <= SysActNext && i < SysActSize && rec->numSkippedTimestamps > 0; i++) {
    SysActEntry* e = &SysActArray[i];
    if (e->obj.path == nullptr || e->obj.type != OBJ_DIR) return;
    if (ckpSkippedDirs.find(e->obj.path) == ckpSkippedDirs.end()) return;
    TakeDirAttributes(e, 0);
  }
}

void Ckp_NoteDirectory(const ObjAttrInfo* info) {
  CkpResumeRec* rec = CurrentTree();
  if (rec == nullptr || rec->ckpReached != 0) return;
  int tree = CkpFindTree(CkpCtx.currentObject);
  int saved = opt.selTree;
  opt.selTree = tree;
  const char* out = GetFullOutputName(CkpCtx.currentObject);
  std::string path = out != nullptr ? out : "";
  opt.selTree = saved;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t n = path.size();
  // The recorded directory itself too: past the 50 levels the slot keeps
  // its time comes only from here.
  if (n == 0 || strncmp(rec->objectPrecise, path.c_str(), n) != 0 ||
      (rec->objectPrecise[n] != '/' && rec->objectPrecise[n] != '\0'))
    return;
  // The values a restore of the directory would apply (FillActiveRestore).
  SysActEntry dir{};
  FillActiveRestore(&dir, info, 1);
  dir.obj.path = nullptr;
  ckpSkippedDirs[path] = dir.obj;
  // Its ACL and attribute records follow, read as the volume of its output
  // path takes them.
  if (SysVolume.path != nullptr) safe_free(SysVolume.path, rcsid, __LINE__);
  SysVolume.path = nullptr;
  RdaFindVolume(path.c_str());
  auto kept = ckpSkippedSys.emplace(path, SysActEntry{}).first;
  LinuxFreeAcls(&kept->second);
  LinuxFreeXattrs(&kept->second);
  kept->second = SysActEntry{};
  kept->second.obj = dir.obj;
  kept->second.obj.path = kept->first.c_str();
  ckpSysHolder = &kept->second;
}

// 1 when the object at `path` changed at or after the old session's last
// flush (so the old session made or wrote it after its last checkpoint).
static int WrittenAfterFlush(const CkpResumeRec* rec, const struct stat& st) {
  if (rec->fileSec < 0) return 0;
  if (st.st_ctim.tv_sec != rec->fileSec) return st.st_ctim.tv_sec > rec->fileSec;
  return st.st_ctim.tv_nsec >= rec->fileNsec;
}

// 1 when the object `st` can be what the old session left of an object it
// was making: the restoring user's, not yet with its recorded modification
// time `mtime` (unknown below 0) and, for a regular file, still open to its
// owner alone, as a file is while it is written.  What a user made or
// changed there since is not (a user cannot make the restoring user's
// files; an object finished has its own time).
static bool LeftByOldSession(const struct stat& st, int64_t mtime) {
  if (st.st_uid != RdaEffectiveUid()) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & 07077) != 0) return false;
  return mtime < 0 || static_cast<int64_t>(st.st_mtime) != mtime;
}

int Ckp_OverrideResolveConflict(const char* path, int* overridden, uint32_t* status, uint32_t* applyAtr,
                                int64_t mtime) {
  CkpResumeRec* rec = CurrentTree();
  if (rec == nullptr) return 0;
  int answer = 0;
  if (rec->ckpReached == 1) {
    if (strcmp(path, rec->objectPrecise) == 0) {
      DbgPlain(10, "[%s] [CKP] Resumed Restore: Hit the precise position where restore failed: '%s'\n", kProg, path);
      *status = static_cast<uint32_t>(rec->conflictS);
      *applyAtr = static_cast<uint32_t>(rec->conflictA);
      *overridden = 1;
      rec->ckpReached = 2;
      answer = 1;
      // A directory the old session had just made is there now: it is used.
      struct stat st;
      bool there = *status == SYS_ACT_RESTORE && RdaAtLstat(path, &st) == 0;
      if (there && S_ISDIR(st.st_mode)) *status = SYS_ACT_KEEP;
      // Anything else there that the old session cannot have left (a user's
      // since the kill) goes through the conflict resolution of the mode.
      if (there && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !LeftByOldSession(st, mtime)) {
        DbgPlain(10, "[%s] [CKP] Resumed Restore: %s changed since the failed session; resolved anew\n", kProg, path);
        *overridden = 0;
        answer = 0;
      }
    } else {
      DbgPlain(10, "[%s] [CKP] NOT SELECTED (Resumed Restore)! Already restored in failed session: '%s'\n", kProg,
               path);
      *status = SYS_ACT_NOT_OVERWRITTEN;
      *applyAtr = 0;
      *overridden = 0;
      answer = opt.conflictMode != RDA_CONFLICT_KEEP ? 1 : 0;
      // Under no-overwrite the way down to the recorded object is entered.
      if (!answer && IsLevelPath(rec, path)) {
        *status = SYS_ACT_KEEP;
        answer = 1;
      }
    }
  } else if (rec->ckpReached == 2) {
    struct stat st;
    if (RdaAtLstat(path, &st) == 0 && WrittenAfterFlush(rec, st)) {
      if (!S_ISDIR(st.st_mode)) {
        // Changed after the old session's last checkpoint, and as the old
        // session leaves an object it was making: it is restored again.
        // Anything else (finished, or a user's since the kill) goes through
        // the conflict resolution of the mode, which keeps a newer file and
        // says so.  Not under no-overwrite: that mode never replaces what
        // stands there (the conflict resolution refuses it with its report).
        if (opt.conflictMode != RDA_CONFLICT_KEEP && LeftByOldSession(st, mtime)) {
          DbgPlain(10, "[%s] [CKP] Resumed Restore: %s was written after the last checkpoint; restored again\n",
                   kProg, path);
          *status = SYS_ACT_RESTORE;
          *applyAtr = SYS_ACT_APPLY;
          *overridden = 0;
          answer = 1;
        }
      } else if (opt.conflictMode == RDA_CONFLICT_KEEP) {
        // A directory the old session made is entered, as the directories
        // a restore makes itself are.
        *status = SYS_ACT_KEEP;
        *applyAtr = SYS_ACT_APPLY;
        *overridden = 0;
        answer = 1;
      }
    } else if (opt.conflictMode == RDA_CONFLICT_KEEP && IsLevelPath(rec, path)) {
      *status = SYS_ACT_KEEP;
      *applyAtr = 0;
      *overridden = 0;
      answer = 1;
    }
  }
  Ckp_OverrideParentDirTimestamps(rec);
  return answer;
}
