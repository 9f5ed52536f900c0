// Fuzz target for the mount-table reading of the backup agents' volume check
// and of the mounted-device test.
//
// The input is the whole mount table.  The volume "/" (which always exists)
// is checked against it, and "/dev/sda1" is looked up as a device.  The check
// must answer 0 or 1, leave the volume's path as it was given, find a type
// code of the file-system type table (or none) and never restore a lock on a
// read-only volume; a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bda/bdaopt.h"
#include "bda/linux.h"
#include "bda/posix.h"
#include "fuzzcommon.h"

static bool KnownCode(uint32_t code) {
  if (code == FS_TYPE_NONE) return true;
  for (int i = 0; fsTab[i].name[0] != '\0'; i++)
    if (fsTab[i].fsType == code) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    OptSetDefaults();
    BdaSwitchInit();
    return true;
  }();
  (void)ready;
  static const std::string table = fz::ScratchDir() + "/mtab";
  fz::WriteFile(table, data, size);
  linuxMountTable = table.c_str();
  PosixInit();
  LinuxInit();
  opt.lock = 1;
  opt.touch = 0;
  SysVolume = SysVolumeRec{};
  char volume[] = "/";
  int result = LinuxCheckVol(volume);
  if (result != 0 && result != 1) abort();
  if (strcmp(volume, "/") != 0) abort();
  if (result == 1 && (SysVolume.path != volume || !KnownCode(SysVolume.fsType))) abort();
  if (opt.touch == 1 && opt.lock != 0) abort();

  SysObj device{};
  device.path = "/dev/sda1";
  SysFileRec file{&device, SYS_FILE_OPEN, 0, -1, 0, 0};
  int mounted = LinuxIsMounted(&file);
  if (mounted != 0 && mounted != 1) abort();
  fz::Clear();
  return 0;
}
