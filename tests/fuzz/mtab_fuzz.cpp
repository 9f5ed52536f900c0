// Fuzz target for the mount-table reading of the backup agents' volume check
// and of the mounted-device test.
//
// The input chooses what is looked up and holds the table:
//   - its first byte picks the volume checked against the table among
//     directories every host has (bits 0-2: "/", "/proc", "/dev", "/tmp",
//     "/sys", "/etc", "/usr", "/var"), written with a final '/' (bit 3), and
//     whether -lock is asked (bit 4);
//   - the bytes after it up to the first newline are the device name the
//     mounted-device test looks for;
//   - the rest is the whole mount table.
// The check must answer 0 or 1, leave the volume's path as it was given
// (one final '/' may go), find a type code of the file-system type table (or
// none) and never keep a lock on a read-only volume; the device test must
// answer 0 or 1.  A crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

static const char* const kVolumes[] = {"/", "/proc", "/dev", "/tmp", "/sys", "/etc", "/usr", "/var"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    OptSetDefaults();
    BdaSwitchInit();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  uint8_t choice = data[0];
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;
  const uint8_t* newline = static_cast<const uint8_t*>(memchr(rest, '\n', restSize));
  size_t deviceSize = newline != nullptr ? static_cast<size_t>(newline - rest) : restSize;
  std::string device(reinterpret_cast<const char*>(rest), deviceSize);
  device = device.c_str();  // a path ends at its first NUL
  const uint8_t* table = newline != nullptr ? newline + 1 : rest + restSize;
  size_t tableSize = static_cast<size_t>(rest + restSize - table);

  static const std::string tablePath = fz::ScratchDir() + "/mtab";
  fz::WriteFile(tablePath, table, tableSize);
  linuxMountTable = tablePath.c_str();
  PosixInit();
  LinuxInit();
  opt.lock = (choice & 0x10) != 0 ? 1 : 0;
  opt.touch = 0;
  SysVolume = SysVolumeRec{};
  std::string base = kVolumes[choice & 7];
  std::string given = base + ((choice & 8) != 0 && base != "/" ? "/" : "");
  std::vector<char> volume(given.begin(), given.end());
  volume.push_back('\0');
  int result = LinuxCheckVol(volume.data());
  if (result != 0 && result != 1) abort();
  if (base != volume.data() && given != volume.data()) abort();
  if (result == 1 && (SysVolume.path != volume.data() || !KnownCode(SysVolume.fsType))) abort();
  if (opt.touch == 1 && opt.lock != 0) abort();

  SysObj obj{};
  obj.path = device.c_str();
  SysFileRec file{&obj, SYS_FILE_OPEN, 0, -1, 0, 0};
  int mounted = LinuxIsMounted(&file);
  if (mounted != 0 && mounted != 1) abort();
  fz::Clear();
  return 0;
}
