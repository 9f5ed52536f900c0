// What the test media agent's modes share: the restore mode's entry
// (testmarestore.cpp), called by main once the agent connected, the
// segment exists and the buffer parameters went out.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cmn/msg/msgid.h"
#include "ipc/ipcentry.h"
#include "zr4df/dabyte.h"

namespace tma {

// Sends MSG_DATA `number` twice in one write on handle `h`, so that both
// arrive together: a second one that came after the peer handed the buffer
// on could not be told from the next message about that buffer.  True when
// both went out.
inline bool SendDataTwice(int h, long number) {
  std::string frame = std::to_string(MSG_DATA) + '\0' + ' ' + std::to_string(number) + '\0' + '\0';
  unsigned char len[4];
  DaPutBe32(len, (uint32_t)frame.size());
  std::string two = std::string(reinterpret_cast<char*>(len), 4) + frame;
  two += two;
  return write(IpcGetWriteSocket(h), two.data(), two.size()) == (ssize_t)two.size();
}

// Faults of the restore mode: the nth announcement (counted from 1) is
// replaced or changed; 0 is none.
struct RestoreFaults {
  int badNumberAt = 0;  // announce badNumber instead
  int badNumber = 0;
  int dupAt = 0;        // announce the number twice
  int abortAt = 0;      // send MSG_ABORT instead
  int listenAt = 0;     // send MSG_LISTEN instead
  int stopAt = 0;       // send MSG_STOP instead
  int msgAt = 0;        // send MSG_MSG "from the media agent" first
  int silentAt = 0;     // announce nothing from here on
  int closeAt = 0;      // close the connection instead
  bool remote = false;  // each announcement followed by the buffer as a raw frame
  bool reopen = false;  // MSG_CLOSE, or a close while sending, ends only this stream
};

// Serves a restore on handle `h`: takes MSG_OPEN, fills the buffers of the
// segment at `base` (bufNum buffers of bufSize bytes, each block at bufOffset
// rounded up to 8) with the blocks of `in` in order, announces each
// (MSG_DATA n), refills a buffer the agent releases (MSG_DATA "<id> <n>"),
// sends MSG_STOP once the file is used up and every buffer is back, and
// answers MSG_STOP with MSG_STOP.  `log` writes one line of the log.
// 0 when the agent closed the connection or closeAt was reached (the
// caller closes it), 3 on a failed receive; with `reopen`, 1 after
// MSG_CLOSE or after a close that a failed send met.
int ServeRestore(int h, unsigned char* base, int bufNum, int bufSize, int bufOffset, FILE* in,
                 const RestoreFaults& faults, void (*log)(const char* format, ...));

}  // namespace tma
