// Fuzz target for the key exchange: the session manager's replies to the
// key callback DaeGetKeyInfo (random bytes, keys, errors, and the second
// reply of a key created under auto-create).
//
// The first input byte chooses the action (0..3, others are invalid) and
// whether auto-create is on; the rest is what the session manager sends
// before it closes the connection: frames (a 4-byte big-endian length and
// the body).  The requests go into the peer's end, which is never read.  A
// crash, a sanitizer report, a hang or a result other than -1, 1117 and 1124
// is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dacmn/dacmn.h"
#include "dacmn/dae.h"
#include "fuzzpeer.h"
#include "ipc/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::StartIpcOnce();
  if (size < 1 || size > 8192) return 0;
  int action = data[0] & 0x7;
  bool autoCreate = (data[0] & 0x8) != 0;
  int peer = -1;
  int handle = fz::HandleFedWith(data + 1, size - 1, &peer);

  DaeKeyInfo info;
  memset(&info, 0, sizeof info);
  unsigned char key[DAE_KEY_LEN];
  info.key = key;
  info.randCount = DAE_IV_LEN;
  strcpy(info.entity, "fuzz.entity");
  DaePtd* dae = DaeGetPtd();
  dae->autoCreate = autoCreate ? 1 : 0;
  std::vector<char> message(DACMN_SM_BUFFER_SIZE);
  int rc = DaeGetKeyInfo(handle, message.data(), &info, action, dae);
  if (rc != -1 && rc != DAE_KEYINFO_KEY_REPLY && rc != DAE_KEYINFO_RANDOM_REPLY) abort();
  fz::Clear();
  IpcCloseConnection(handle);
  close(peer);
  return 0;
}
