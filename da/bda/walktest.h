// Test helpers for backup sessions run in a child process: the start of the
// switch without a session manager or media agent, and a backup pass whose
// blocks go through the relay child's file mode into a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "bda/fsbkmain.h"
#include "bda/posix.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "ipc/ipcinst.h"

namespace bt {

// The exit function of a walk in a child: the child ends with 10 + code.
inline void ExitInChild(int code) { exit(10 + code); }

// In the child: the IPC library started without peers, the switch started,
// `volume` checked as the volume, BdaExit leaving through ExitInChild.
inline void StartWalkChild(const std::string& volume) {
  ASSERT_EQ(IpcInit(0), 0);
  DacmnPtd* d = DacmnGetPtd();
  d->maIpcHandle = -1;
  d->smIpcHandle = -1;
  d->ipcMode = 0;
  BdaSwitchInit();
  ASSERT_EQ(PosixCheckVol(const_cast<char*>(volume.c_str())), 1);
  BdaExit = ExitInChild;
}

// The buffer manager to the file `out`, the start record, `pass`, the end
// record with `endStatus` as its enhanced-incremental flags, the last blocks.
inline void BackupPassToFile(const std::string& out, const std::function<void()>& pass, uint32_t (*endStatus)(void) = nullptr) {
  ASSERT_EQ(BmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "", -1, out.c_str(), "", "", nullptr), 1);
  ASSERT_EQ(RmWriteStart(7, 0, 0, 2, 0, 1, 0, 0, 0, "n", "d", "FSBK", "p"), 1);
  pass();
  ASSERT_EQ(RmWriteEnd(7, 0, 0, 0, endStatus != nullptr ? endStatus() : 0), 1);
  ASSERT_EQ(BmFlush(), 1);
  ASSERT_EQ(BmExit(0), 1);
}

}  // namespace bt
