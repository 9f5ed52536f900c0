// The configuration backup itself: the stat slot ConfStatObj, the private
// temporary directory, the transfer of the recovery files to the session
// manager and their backup under fake names.
//
// The temporary directory "<cmnPanTmp>/config_<pid>" and its
// "SystemRecoveryData" are made with mode 0700; one that already exists is
// used only when it is a real directory of this user that no one else may
// write, so no other local user can plant or swap the files the module
// writes and the agent sends and backs up.  It is removed without following
// any link and without a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/configuration.h"
#include "bda/confint.h"
#include "bda/resume.h"
#include "bda/tw_unix.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/codes.h"
#include "cmn/core/ctx.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/zr4dir.h"
#include "cmn/os/zr4file.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/dacmn.h"
#include "ipc/ipc.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/bda/confobj.cpp#1 $";

static const int kLevel = 20;
// The largest file the 32-bit size of the transfer header can announce.
static const int64_t kTransferMax = INT32_MAX;

int ConfMakePrivateDir(const char* path) {
  if (cmnSys.mkdir(path, 0700) == 0) return 0;
  if (errno != EEXIST) {
    DbgPlain(-2, "[%s] mkdir %s failed, errno=%d", "ConfMakePrivateDir", path, errno);
    return -1;
  }
  struct stat st;
  if (cmnSys.lstat(path, &st) != 0) {
    DbgPlain(-2, "[%s] lstat %s failed, errno=%d", "ConfMakePrivateDir", path, errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    DbgPlain(-2, "[%s] %s exists and is not a private directory of this user (mode %o, owner %u): refused",
             "ConfMakePrivateDir", path, static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid));
    return -1;
  }
  return 0;
}

// ---- Transfer -----------------------------------------------------------------

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

static int SendPieces(int fd, int64_t size, const char* path) {
  std::vector<char> buffer(CONF_PIECE_SIZE);
  int64_t pieces = (size + CONF_PIECE_SIZE - 1) / CONF_PIECE_SIZE;
  for (int64_t i = 0; i < pieces; i++) {
    size_t want = i + 1 < pieces ? CONF_PIECE_SIZE : static_cast<size_t>(size - CONF_PIECE_SIZE * (pieces - 1));
    if (CmnReadFull(fd, buffer.data(), want) != static_cast<ssize_t>(want)) {
      DbgPlain(-2, "[%s] Cannot read piece %lld of %s, errno=%d.", "ConfTransferFile", static_cast<long long>(i), path,
               errno);
      return -1;
    }
    if (IpcSendData(ManagerHandle(), buffer.data(), static_cast<int>(want)) <= 0) {
      DbgPlain(-2, "[%s] Cannot send piece %lld of %s.", "ConfTransferFile", static_cast<long long>(i), path);
      return -1;
    }
  }
  return 0;
}

int ConfTransferFile(const char* path, int type) {
  DbgFcnIn(rcsid, __LINE__, "ConfTransferFile", kLevel, "%s %d", path, type);
  int fd = cmnSys.open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    DbgPlain(-2, "Cannot open file %s. Assuming it does not exist.", path);
    return -1;
  }
  struct stat st;
  int result = -1;
  if (cmnSys.fstat(fd, &st) != 0) {
    DbgPlain(-2, "[%s] Cannot stat %s, errno=%d.", "ConfTransferFile", path, errno);
  } else if (static_cast<int64_t>(st.st_size) > kTransferMax) {
    // The header's size is 32 bits: a larger file would be announced with a
    // wrapped size while its pieces followed in full.
    DbgPlain(-2, "[%s] %s has %lld bytes, more than a transfer can announce.", "ConfTransferFile", path,
             static_cast<long long>(st.st_size));
    ErhMark(ERH_INTERNAL, EFBIG, "ConfTransferFile", ERH_SEV_MINOR, rcsid, __LINE__);
  } else {
    int64_t size = st.st_size;
    StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
    if (StrMsgStartL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_DRCOLLECTION) != 0 ||
        StrMsgFAppendL(&msg, "%d%d%d", type, CONF_PIECE_SIZE, static_cast<int>(size)) != 0 ||
        IpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg)) <= 0) {
      DbgPlain(-2, "[%s] Cannot send the header of %s.", "ConfTransferFile", path);
    } else {
      result = SendPieces(fd, size, path);
    }
  }
  cmnSys.close(fd);
  DbgFcnOut(rcsid, __LINE__, "ConfTransferFile", kLevel, "(int) %d", result);
  return result;
}

int ConfRecoveryInfoTransfer(const char* tmpDir) {
  std::string dataDir = std::string(tmpDir) + "/" + CONF_RECOVERY_NAME;
  if (ConfTransferFile((dataDir + "/recovery.srd").c_str(), CONF_TYPE_SRD) != 0) return -1;
  if (ConfTransferFile((dataDir + "/recovery.p1s").c_str(), CONF_TYPE_P1S) != 0) return -1;
  if (opt.storeKRVI && ConfTransferFile((dataDir + "/recovery.img").c_str(), CONF_TYPE_IMG) != 0) return -1;
  return 0;
}

// ---- Backing up ---------------------------------------------------------------

int ConfBackupTmpObject(const char* path, const char* fakeName) {
  SysObj obj{};
  if (bdaSwitch.SysStatObj(path, &obj) == 0) {
    DbgPlain(-2, "[%s] Obj stat failed.", "ConfBackupTmpObject");
    return -1;
  }
  obj.fakePath = fakeName;
  if (strcmp(path, CONF_OBJECT) == 0) {
    // The real mount's user data: walked and descended like any tree.
    int32_t state = opt.configuration;
    opt.configuration = 0;
    TwTraverse(&obj, 0);
    opt.configuration = state;
  } else {
    TwTraverse(&obj, 0);
  }
  return 0;
}

// Backs up the temporary objects in their order; -1 when one failed.
static int Store(const std::string& tmpDir) {
  if (opt.configuration == 2 && ConfBackupTmpObject(CONF_OBJECT, nullptr) != 0) return -1;
  std::string dataDir = tmpDir + "/" + CONF_RECOVERY_NAME;
  if (ConfBackupTmpObject(dataDir.c_str(), CONF_RECOVERY_DIR) != 0) return -1;
  int result = 0;
  for (const char* name : {"recovery.srd", "recovery.p1s", "recovery.img"}) {
    std::string fake = std::string(CONF_RECOVERY_DIR) + "/" + name;
    if (ConfBackupTmpObject((dataDir + "/" + name).c_str(), fake.c_str()) == 0) continue;
    BDA_REPORT("ConfStatObj", ERH_SEV_MAJOR, strcmp(name, "recovery.srd") == 0 ? BDA_MSG_CONF_STORE_SRD : BDA_MSG_CONF_STORE);
    result = -1;
  }
  return result;
}

// Assembles (under the session manager's host name in IPC mode) and
// transfers; -1 with error 1007 marked when either fails.
static int Gather(const std::string& tmpDir) {
  char saved[sizeof cmnGlobal->cellManager];
  bool replaced = false;
  if (opt.ipcMode && cmnGlobal != nullptr) {
    char peer[65];
    if (IpcGetPeer(ManagerHandle(), peer) == 0) {
      memcpy(saved, cmnGlobal->cellManager, sizeof saved);
      StrCopy(cmnGlobal->cellManager, peer, sizeof cmnGlobal->cellManager - 1);
      replaced = true;
    } else {
      ErhClear(rcsid, __LINE__);
    }
  }
  int rc = ConfRecoveryInfoAssemble(tmpDir.c_str());
  if (replaced) memcpy(cmnGlobal->cellManager, saved, sizeof saved);
  if (rc != 0) {
    ErhMark(ERH_INTERNAL, 0, "ConfStatObj", ERH_SEV_MINOR, rcsid, __LINE__);
    return -1;
  }
  if (!opt.ipcMode || opt.preview) {
    DbgPlain(kLevel, "[%s] Skipping transfer, this is preview.", "ConfStatObj");
    return 0;
  }
  if (ConfRecoveryInfoTransfer(tmpDir.c_str()) != 0) {
    ErhMark(ERH_INTERNAL, 0, "ConfStatObj", ERH_SEV_MINOR, rcsid, __LINE__);
    return -1;
  }
  return 0;
}

int ConfStatObj(const char* path, SysObj* obj) {
  (void)obj;
  DbgFcnIn(rcsid, __LINE__, "ConfStatObj", kLevel, "%s", path != nullptr ? path : "");
  if (TwProcSwitch == TwBuildCatalog && !opt.preview) {
    DbgPlain(kLevel, "[%s] TwBuildCatalog --> skipping.", "ConfStatObj");
    return 0;
  }
  char name[64];
  snprintf(name, sizeof name, "%s_%d", "config", static_cast<int>(getpid()));
  std::string tmpDir = std::string(cmnPanTmp) + "/" + name;
  if (ConfMakePrivateDir(tmpDir.c_str()) != 0) {
    DbgPlain(-2, "[%s] Cannot create the temporary directory %s.", "ConfStatObj", tmpDir.c_str());
    return -1;
  }
  // The rest of the session stats as before: the Linux stat does not follow
  // links, so the user data of a real mount is walked as it is.
  bdaSwitch.SysStatObj = confFormerStat != nullptr ? confFormerStat : PosixStatObj;
  opt.boSinceTime = 0;
  int result = Gather(tmpDir);
  if (result == 0) result = Store(tmpDir);
  if (EnvGetValue("CONF_LEAVE_FILES") == nullptr) {
    if (ZR4_DeleteDirectory(tmpDir.c_str(), ZR4_DELDIR_RECURSIVE) != 0) {
      DbgPlain(-2, "[%s] Cannot remove the temporary directory %s.", "ConfStatObj", tmpDir.c_str());
      result = -1;
    }
  }
  DbgFcnOut(rcsid, __LINE__, "ConfStatObj", kLevel, "(int) %d", result);
  return result;
}
